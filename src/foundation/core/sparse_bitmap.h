#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brn {

// The base of objects attached to rows of a sparse bitmap (a row's lock
// object, an aggregate group): an owning bitmap frees them through the
// virtual destructor.
class TBRNBitmapObject {
 public:
  virtual ~TBRNBitmapObject() = default;
};

// The 256 bits of a node of the sparse bitmap, bit n (1-based) in bit
// (n - 1) mod 32 of word (n - 1) div 32. A fixed size needs no size fields
// nor a word pointer: a table of a million rows holds thousands of nodes,
// and each one's bits cost their 32 bytes only. The searches answer as
// TBRNBitmap's do over 256 bits.
class TBRNNodeBits {
 public:
  static constexpr int32_t Size = 256;
  static constexpr int32_t WordCount = Size / 32;

  // N must lie in 1..256 (std::out_of_range otherwise).
  bool IsBitSet(int32_t N) const {
    const uint32_t index = CheckedIndex(N);
    return (Words[index >> 5] >> (index & 31)) & 1u;
  }
  void SetBit(int32_t N) {
    const uint32_t index = CheckedIndex(N);
    Words[index >> 5] |= 1u << (index & 31);
  }
  void ClearBit(int32_t N) {
    const uint32_t index = CheckedIndex(N);
    Words[index >> 5] &= ~(1u << (index & 31));
  }
  void ClearAll() {
    for (uint32_t& word : Words) word = 0;
  }
  int32_t CountSet() const;
  // The first set bit after N (N = 0 searches from the start).
  bool FindNextSet(int32_t& N) const;
  // The first clear bit after N.
  bool FindNextClear(int32_t& N) const;
  // The last set bit before N (N up to 257); false when N <= 1 or none.
  bool FindPriorSet(int32_t& N) const;
  // Walks the run of set bits after N: N becomes the last bit counted and
  // Count grows by the run's length, never beyond Limit. true when at least
  // one bit was counted.
  bool CountSetRun(int32_t& N, int32_t& Count, int32_t Limit) const;

  uint32_t Words[WordCount] = {};

 private:
  static uint32_t CheckedIndex(int32_t N);
};

// One node of the four-level tree of a sparse bitmap. Levels 0-2 hold 256
// children of 2^24, 2^16 and 2^8 rows; a node of level 3 (or above) is a leaf
// whose bits are rows. A child marked in Bits holds at least one row; an
// unmarked child is absent or an emptied node kept for reuse.
//
// A node is owned by its parent's Children (the root by its bitmap) and freed
// there only. Whether the objects of a leaf are owned is fixed when the node
// is created: an owning leaf is the one place that frees them, a non-owning
// leaf (a view) never frees any.
class TBRNSparseBitmapNode {
 public:
  TBRNSparseBitmapNode(TBRNSparseBitmapNode* Parent, int32_t Level, bool FreeEmptyNodes,
                       bool OwnsObjects);
  ~TBRNSparseBitmapNode();
  TBRNSparseBitmapNode(const TBRNSparseBitmapNode&) = delete;
  TBRNSparseBitmapNode& operator=(const TBRNSparseBitmapNode&) = delete;

  bool IsLeaf() const { return Level > 2; }

  int32_t Level;
  TBRNNodeBits Bits;             // marked children, or the rows of a leaf
  TBRNSparseBitmapNode* Parent;  // not owned; nullptr for the root
  bool FreeEmptyNodes;
  const bool OwnsObjects;
  // Indexed 1..256; entry 0 stays nullptr. Both tables are plain arrays
  // of ChildCapacity (ObjectCapacity) entries: their capacity is kept here
  // already, and a leaf, which has no children, pays a pointer for them.
  std::unique_ptr<std::unique_ptr<TBRNSparseBitmapNode>[]> Children;
  int32_t ChildCount = 0;                     // highest child number + 1
  int32_t ChildCapacity = 0;                  // a multiple of 32
  std::unique_ptr<TBRNBitmapObject*[]> Objects;  // leaf only, indexed by row 1..256
  int32_t ObjectCount = 0;
  int32_t ObjectCapacity = 0;
};

// A set of 1-based row numbers over the whole int32 range, so that a set of a
// few rows of a huge table costs a few nodes. Searches and set operations are
// bounded by Size, which the owner sets directly (the table's row count, or
// 2147483647 for row locks). Rows outside 1..2147483647 are never members;
// setting one is a misuse (std::out_of_range).
class TBRNSparseBitmap {
 public:
  // Callers pass true, true, 0; FreeEmptyNodes false keeps emptied nodes for
  // reuse instead of freeing them. OwnsObjects false makes a view: it refers
  // to objects owned elsewhere and frees none, valid while their owner keeps
  // them.
  TBRNSparseBitmap(bool FreeEmptyNodes, bool OwnsObjects, int32_t Level);
  ~TBRNSparseBitmap();
  TBRNSparseBitmap(const TBRNSparseBitmap&) = delete;
  TBRNSparseBitmap& operator=(const TBRNSparseBitmap&) = delete;

  bool IsBitSet(int32_t N) const;
  // true when row N is in the set; Obj is its object (nullptr when none).
  bool GetBitObject(int32_t N, TBRNBitmapObject*& Obj) const;
  void SetBit(int32_t N);
  // Sets rows[0] .. rows[count - 1] as SetBit would one by one, in that
  // order (a row outside the set raises std::out_of_range, the rows before
  // it set). A row in the same leaf (256 rows) as the row before it is
  // marked there without a descent from the root: a walk that meets its
  // rows mostly in ascending order pays one descent per leaf.
  void SetBits(const int32_t* rows, size_t count);
  // Attaches Obj to row N; an object already attached is freed first when
  // FreeOld is true and the bitmap owns objects, else merely replaced (and
  // the caller takes it back). An owning bitmap takes Obj over: the caller
  // passes an object that no other owner holds, or one it just detached with
  // ClearBit(N, false) from another set. A view only refers to Obj.
  void SetBitObject(int32_t N, TBRNBitmapObject* Obj, bool FreeOld);
  // Removes row N, freeing its object when FreeObject and the bitmap owns
  // objects; nodes left empty are released up the tree.
  void ClearBit(int32_t N, bool FreeObject);
  int32_t CountSet() const;
  // Whether no row is in the set, as CountSet() == 0 answers, without a
  // walk of the tree: a marked child always holds a row.
  bool Empty() const;

  // The first row after N in the set, at most Size.
  bool FindNextSet(int32_t& N) const;
  bool FindNextSetObject(int32_t& N, TBRNBitmapObject*& Obj) const;
  // The last row before N in the set (rows above Size are not searched).
  bool FindPriorSet(int32_t& N) const;
  // The first row after N not in the set; false when N >= Size. The result
  // can exceed Size when every row from N + 1 to Size is set.
  bool FindNextClear(int32_t& N) const;
  // Consecutive rows N + 1, N + 2, ... (N - 1, N - 2, ...) in the set within
  // 1..Size, at most Limit; 1 when there are none (the read-ahead minimum).
  int32_t CountNextRun(int32_t N, int32_t Limit) const;
  int32_t CountPriorRun(int32_t N, int32_t Limit) const;

  // Set operations over rows 1..Size; rows beyond Size are removed with their
  // nodes. They return true when rows remain.
  bool AndBitmap(const TBRNSparseBitmap& Other);
  bool OrBitmap(const TBRNSparseBitmap& Other);
  bool Invert();
  void ClearAll();
  void SetAll();
  // Copies Size, the rows and the object references (not the objects). A
  // bitmap that owns objects would become a second owner of Other's, whoever
  // owns them: it accepts rows only, and Other carrying any object raises
  // std::logic_error, leaving this bitmap unchanged.
  void Assign(const TBRNSparseBitmap& Other);

  int32_t Size = 0;
  // The tree of the rows; it holds none while the set is one row kept
  // apart (see sole_), which only CountSet() == 0 rules out.
  std::unique_ptr<TBRNSparseBitmapNode> Root;

 private:
  // A row set into a set whose tree is unused (see treeUsed_) is kept here
  // instead of in nodes (0: none), until a second row, an object or a set
  // operation moves it into the tree. A key lookup's set is emptied and
  // given its one row at every execution of a statement: four nodes marked
  // and released each time otherwise. While it is not 0 the tree holds no
  // row and treeUsed_ is false.
  int32_t sole_ = 0;
  // False only while the tree is known to hold no row: from the set's
  // making or its last ClearAll until anything puts a row into the tree. A
  // row is kept apart only then, so that building a set of many rows pays
  // no look at the tree per row.
  bool treeUsed_ = false;
  // Moves the row kept apart into the tree; on a failed allocation the set
  // is unchanged.
  void spill();
  // The tree of bitmap's rows: its own, or one made in apart for a row it
  // keeps apart.
  static const TBRNSparseBitmapNode* treeOf(const TBRNSparseBitmap& bitmap,
                                            std::unique_ptr<TBRNSparseBitmap>& apart);
};

}  // namespace brn
