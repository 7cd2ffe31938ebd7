#include "foundation/core/sparse_bitmap.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

#include "foundation/core/bit_words.h"
#include "foundation/core/numeric_helpers.h"
#include "foundation/core/thread_instance.h"

namespace brn {

using TNode = TBRNSparseBitmapNode;

// ---------------------------------------------------------------------------
// TBRNNodeBits

uint32_t TBRNNodeBits::CheckedIndex(int32_t N) {
  if (N < 1 || N > Size)
    throw std::out_of_range("bit " + std::to_string(N) + " outside 1.." + std::to_string(Size));
  return static_cast<uint32_t>(N - 1);
}

int32_t TBRNNodeBits::CountSet() const {
  int32_t count = 0;
  for (uint32_t word : Words) count += std::popcount(word);
  return count;
}

bool TBRNNodeBits::FindNextSet(int32_t& N) const {
  return bitwords::FindNextSet(Words, WordCount, Size, N);
}

bool TBRNNodeBits::FindNextClear(int32_t& N) const {
  return bitwords::FindNextClear(Words, WordCount, Size, N);
}

bool TBRNNodeBits::FindPriorSet(int32_t& N) const {
  return bitwords::FindPriorSet(Words, Size, N);
}

bool TBRNNodeBits::CountSetRun(int32_t& N, int32_t& Count, int32_t Limit) const {
  return bitwords::CountSetRun(Words, WordCount, N, Count, Limit);
}

namespace {

constexpr int32_t kNodeBits = 256;
constexpr int32_t kNodeWords = kNodeBits / 32;

// Rows covered by one child of a node: 2^24, 2^16, 2^8 at levels 0-2, one row
// per bit at a leaf.
inline int32_t ChildShift(const TNode* node) {
  return node->IsLeaf() ? 0 : 8 * (3 - node->Level);
}
inline int64_t ChildSpan(const TNode* node) {
  return int64_t{1} << ChildShift(node);
}
inline int64_t NodeRange(const TNode* node) {
  return ChildSpan(node) * kNodeBits;
}

// Unchecked access to bit `index` (0-based) of a node's 256 bits.
inline bool TestBit(const TNode* node, uint32_t index) {
  return (node->Bits.Words[index >> 5] >> (index & 31)) & 1u;
}
inline void MarkBit(TNode* node, uint32_t index) {
  node->Bits.Words[index >> 5] |= 1u << (index & 31);
}

inline bool IsEmpty(const TNode* node) {
  const uint32_t* words = node->Bits.Words;
  for (int32_t i = 0; i < kNodeWords; ++i)
    if (words[i] != 0) return false;
  return true;
}

inline TNode* ChildAt(const TNode* node, int32_t c) {
  return c < node->ChildCount ? node->Children[c].get() : nullptr;
}

// The child that holds rows, or nullptr when child c is not marked.
inline const TNode* MarkedChild(const TNode* node, int32_t c) {
  return TestBit(node, static_cast<uint32_t>(c - 1)) ? node->Children[c].get() : nullptr;
}

inline TBRNBitmapObject* ObjectAt(const TNode* leaf, int32_t r) {
  return r < leaf->ObjectCount ? leaf->Objects[r] : nullptr;
}

// Both tables grow in steps of 32 entries, exactly. Precondition: index is
// a child's or an object's place in one node, 0 to kNodeBits.
template <typename T>
void GrowTable(std::unique_ptr<T[]>& table, int32_t& count, int32_t& capacity, int32_t index) {
  if (index < 0 || index > kNodeBits) throw std::out_of_range("sparse bitmap: node table index");
  if (index >= capacity) {
    const int32_t newCapacity = (index / 32 + 1) * 32;  // index + 1 rounded up
    // New entries are value-initialised (nullptr); a failed allocation
    // leaves the table as it was.
    auto grown = std::make_unique<T[]>(static_cast<size_t>(newCapacity));
    std::move(table.get(), table.get() + capacity, grown.get());
    table = std::move(grown);
    capacity = newCapacity;
  }
  if (index >= count) count = index + 1;
}

void SetObject(TNode* leaf, int32_t r, TBRNBitmapObject* obj) {
  if (obj == nullptr && r >= leaf->ObjectCount) return;
  GrowTable(leaf->Objects, leaf->ObjectCount, leaf->ObjectCapacity, r);
  leaf->Objects[r] = obj;
}

// Detaches the objects of the leaf rows whose bit is set in `removed` (one
// word per 32 rows), freeing them when the bitmap owns objects.
void DropObjects(TNode* leaf, const uint32_t* removed) {
  if (leaf->ObjectCount == 0) return;
  for (int32_t w = 0; w < kNodeWords; ++w) {
    uint32_t bits = removed[w];
    while (bits != 0) {
      int32_t r = w * 32 + std::countr_zero(bits) + 1;
      bits &= bits - 1;
      if (r >= leaf->ObjectCount) return;
      TBRNBitmapObject* obj = leaf->Objects[r];
      leaf->Objects[r] = nullptr;
      if (leaf->OwnsObjects) delete obj;
    }
  }
}

void ReleaseChild(TNode* node, int32_t c);

// Nodes freed by the bitmaps of one thread, kept for the next node of the
// same level and ownership that thread makes. A set rebuilt again and again
// (a cursor's filter set re-keyed for each execution of a statement) then
// takes its nodes and their child tables from here instead of from the
// heap. Bounded per level, so a thread keeps a few dozen nodes at most; a
// node moved to another thread with its bitmap simply lands in that
// thread's spares.
class TSpareNodes {
 public:
  // A cleared node of level and ownership, or nullptr when none is kept.
  std::unique_ptr<TNode> Take(TNode* parent, int32_t level, bool freeEmptyNodes,
                              bool ownsObjects) {
    std::vector<std::unique_ptr<TNode>>* list = listOf(level, ownsObjects);
    if (list == nullptr || list->empty()) return nullptr;
    std::unique_ptr<TNode> node = std::move(list->back());
    list->pop_back();
    node->Parent = parent;
    node->FreeEmptyNodes = freeEmptyNodes;
    return node;
  }

  // Keeps node, emptied, when there is room; frees it otherwise. Its
  // children must be gone already.
  void Give(std::unique_ptr<TNode> node) {
    std::vector<std::unique_ptr<TNode>>* list = listOf(node->Level, node->OwnsObjects);
    if (list == nullptr || list->size() >= limitOf(node->Level)) return;
    std::fill_n(node->Objects.get(), node->ObjectCount, nullptr);
    node->ObjectCount = 0;
    node->ChildCount = 0;
    node->Bits.ClearAll();
    node->Parent = nullptr;
    list->push_back(std::move(node));
  }

 private:
  // Inner nodes carry a table of up to 257 children: fewer of them are
  // kept than leaves.
  static size_t limitOf(int32_t level) { return level >= 3 ? 64 : 8; }
  std::vector<std::unique_ptr<TNode>>* listOf(int32_t level, bool ownsObjects) {
    if (level < 1 || level > 3) return nullptr;
    return &lists_[ownsObjects ? 1 : 0][level - 1];
  }

  std::vector<std::unique_ptr<TNode>> lists_[2][3];
};

// The thread's spares; nullptr once they are destroyed (thread exit): a
// bitmap cleared after that frees its nodes.
TSpareNodes* SpareNodes() {
  return TBRNThreadInstance<TSpareNodes>::Get();
}

// Whether every child slot of an inner node is empty.
bool HasNoChildren(const TNode* node) {
  for (int32_t c = 0; c < node->ChildCount; ++c)
    if (node->Children[c] != nullptr) return false;
  return true;
}

// Calls visit(c) for each marked child c of an inner node, in order, from
// the marks as they were on entry (visit may unmark c). A set of a few rows
// marks one child per level: a look at each word finds it at less cost
// than a search that starts again after every child.
template <typename Visit>
void ForEachMarkedChild(const TNode* node, Visit&& visit) {
  for (int32_t w = 0; w < kNodeWords; ++w) {
    for (uint32_t bits = node->Bits.Words[w]; bits != 0; bits &= bits - 1)
      visit(w * 32 + std::countr_zero(bits) + 1);
  }
}

// Empties a node kept for reuse: rows, objects and marked children go.
void ClearNode(TNode* node) {
  if (node->IsLeaf()) {
    DropObjects(node, node->Bits.Words);
  } else {
    ForEachMarkedChild(node, [node](int32_t c) { ReleaseChild(node, c); });
  }
  node->Bits.ClearAll();
}

// Takes child c out of the set: freed, or cleared and kept for reuse.
void ReleaseChild(TNode* node, int32_t c) {
  node->Bits.ClearBit(c);
  if (c >= node->ChildCount || node->Children[c] == nullptr) return;
  if (!node->FreeEmptyNodes) {
    ClearNode(node->Children[c].get());
    return;
  }
  std::unique_ptr<TNode> child = std::move(node->Children[c]);
  ClearNode(child.get());
  if (!child->IsLeaf() && !HasNoChildren(child.get())) return;
  if (TSpareNodes* spares = SpareNodes()) spares->Give(std::move(child));
}

// Child c ready to receive rows: an emptied node kept for reuse, or a new one
// with this node's flags. The caller marks it.
TNode* ProvideChild(TNode* node, int32_t c) {
  if (TNode* child = ChildAt(node, c)) return child;
  GrowTable(node->Children, node->ChildCount, node->ChildCapacity, c);
  if (TSpareNodes* spares = SpareNodes())
    node->Children[c] = spares->Take(node, node->Level + 1, node->FreeEmptyNodes, node->OwnsObjects);
  if (node->Children[c] == nullptr)
    node->Children[c] =
        std::make_unique<TNode>(node, node->Level + 1, node->FreeEmptyNodes, node->OwnsObjects);
  return node->Children[c].get();
}

// The leaf that holds 0-based row `index` of the tree below `node`, nullptr when a
// node on the way is not marked. `index` lies within the node's range.
const TNode* FindLeaf(const TNode* node, uint32_t index) {
  while (!node->IsLeaf()) {
    uint32_t c = (index >> ChildShift(node)) & 255u;
    if (!TestBit(node, c)) return nullptr;
    node = node->Children[c + 1].get();
  }
  return node;
}

// First set position after p (p = 0: from the start) below `node`, 0 when
// none; positions are 1-based within the node.
int64_t FindNext(const TNode* node, int64_t p, const TNode** leafOut) {
  if (p >= NodeRange(node)) return 0;
  if (node->IsLeaf()) {
    int32_t n = static_cast<int32_t>(p);
    if (!node->Bits.FindNextSet(n)) return 0;
    *leafOut = node;
    return n;
  }
  int32_t shift = ChildShift(node);
  int64_t span = ChildSpan(node);
  int32_t c = p == 0 ? 1 : static_cast<int32_t>(((p - 1) >> shift) + 1);
  if (const TNode* child = MarkedChild(node, c)) {
    int64_t q = FindNext(child, p - (c - 1) * span, leafOut);
    if (q != 0) return q + (c - 1) * span;
  }
  while (node->Bits.FindNextSet(c)) {
    int64_t q = FindNext(node->Children[c].get(), 0, leafOut);
    if (q != 0) return q + (c - 1) * span;
  }
  return 0;
}

// Last set position before p (p up to the node's range + 1) below `node`, 0
// when none.
int64_t FindPrior(const TNode* node, int64_t p) {
  if (node->IsLeaf()) {
    int32_t n = static_cast<int32_t>(p);
    return node->Bits.FindPriorSet(n) ? n : 0;
  }
  int32_t shift = ChildShift(node);
  int64_t span = ChildSpan(node);
  int32_t c = kNodeBits + 1;
  if (p <= NodeRange(node)) {
    c = static_cast<int32_t>(((p - 1) >> shift) + 1);
    if (const TNode* child = MarkedChild(node, c)) {
      int64_t q = FindPrior(child, p - (c - 1) * span);
      if (q != 0) return q + (c - 1) * span;
    }
  }
  while (node->Bits.FindPriorSet(c)) {
    int64_t q = FindPrior(node->Children[c].get(), span + 1);
    if (q != 0) return q + (c - 1) * span;
  }
  return 0;
}

// First clear position after p below `node`, 0 when every later one is set.
// Unmarked children count as entirely clear.
int64_t FindNextClearIn(const TNode* node, int64_t p) {
  if (p >= NodeRange(node)) return 0;
  if (node->IsLeaf()) {
    int32_t n = static_cast<int32_t>(p);
    return node->Bits.FindNextClear(n) ? n : 0;
  }
  int32_t shift = ChildShift(node);
  int64_t span = ChildSpan(node);
  int32_t c = p == 0 ? 1 : static_cast<int32_t>(((p - 1) >> shift) + 1);
  int64_t q = p - (c - 1) * span;
  for (; c <= kNodeBits; ++c, q = 0) {
    if (const TNode* child = MarkedChild(node, c)) {
      int64_t r = FindNextClearIn(child, q);
      if (r != 0) return r + (c - 1) * span;
    } else if (q < span) {
      return (c - 1) * span + q + 1;
    }
  }
  return 0;
}

// Consecutive set bits of a leaf from 0-based bit `from` downwards, at most
// `limit`.
int32_t CountRunDown(const TNode* leaf, int32_t from, int32_t limit) {
  const uint32_t* words = leaf->Bits.Words;
  int32_t counted = 0;
  int32_t pos = from;
  while (counted < limit) {
    int32_t bit = pos & 31;
    int32_t ones = std::countl_one(words[pos >> 5] << (31 - bit));
    int32_t take = MinInteger(ones, limit - counted);
    counted += take;
    if (ones < bit + 1 || pos < 32) break;  // a clear bit, or bit 1 reached
    pos -= take;
  }
  return counted;
}

enum class TSetOp { And, Or, Truncate, Invert, SetAll };

// Combines `node` with `other` (nullptr: no rows) over its first `limit`
// positions; positions beyond the limit are removed. true when rows remain.
bool Combine(TNode* node, const TNode* other, int64_t limit, TSetOp op) {
  if (node->IsLeaf()) {
    uint32_t* words = node->Bits.Words;
    const uint32_t* otherWords = other != nullptr ? other->Bits.Words : nullptr;
    uint32_t removed[kNodeWords];
    bool any = false;
    for (int32_t w = 0; w < kNodeWords; ++w) {
      int64_t below = limit - int64_t{w} * 32;  // positions of this word inside the limit
      uint32_t mask = below >= 32 ? ~0u : below <= 0 ? 0u : (1u << below) - 1u;
      uint32_t old = words[w];
      uint32_t theirs = otherWords != nullptr ? otherWords[w] : 0u;
      uint32_t result = 0;
      switch (op) {
        case TSetOp::And:
          result = old & theirs;
          break;
        case TSetOp::Or:
          result = old | theirs;
          break;
        case TSetOp::Truncate:
          result = old;
          break;
        case TSetOp::Invert:
          result = ~old;
          break;
        case TSetOp::SetAll:
          result = ~0u;
          break;
      }
      result &= mask;
      removed[w] = old & ~result;
      words[w] = result;
      any = any || result != 0;
    }
    DropObjects(node, removed);
    return any;
  }
  if (limit <= 0) {
    ClearNode(node);
    return false;
  }
  int64_t span = ChildSpan(node);
  int32_t last = static_cast<int32_t>((limit - 1) / span + 1);
  auto visit = [&](int32_t c) {
    int64_t childLimit = c < last ? span : limit - (c - 1) * span;
    bool marked = TestBit(node, static_cast<uint32_t>(c - 1));
    const TNode* theirs = other != nullptr ? MarkedChild(other, c) : nullptr;
    switch (op) {
      case TSetOp::And:
        if (!marked) return;
        if (theirs == nullptr) {
          ReleaseChild(node, c);
          return;
        }
        break;
      case TSetOp::Or:
      case TSetOp::Truncate:
        // A whole child of ours with nothing to add stays as it is.
        if (theirs == nullptr && (!marked || childLimit == span)) return;
        break;
      case TSetOp::Invert:
      case TSetOp::SetAll:
        break;
    }
    TNode* child = marked ? node->Children[c].get() : ProvideChild(node, c);
    if (Combine(child, theirs, childLimit, op))
      MarkBit(node, static_cast<uint32_t>(c - 1));
    else
      ReleaseChild(node, c);
  };
  if (op == TSetOp::And || op == TSetOp::Truncate) {
    // Only our marked children can change: a set of a few rows is combined
    // at the cost of its own nodes, not of every child slot up to the limit
    // (a re-keyed point lookup combines such sets at every execution).
    uint32_t marked[kNodeWords];
    std::copy_n(node->Bits.Words, kNodeWords, marked);
    for (int32_t w = 0; w < kNodeWords && w * 32 < last; ++w) {
      for (uint32_t bits = marked[w]; bits != 0; bits &= bits - 1) {
        const int32_t c = w * 32 + std::countr_zero(bits) + 1;
        if (c > last) break;
        visit(c);
      }
    }
  } else {
    for (int32_t c = 1; c <= last; ++c) visit(c);
  }
  int32_t c = last;
  while (node->Bits.FindNextSet(c)) ReleaseChild(node, c);
  return !IsEmpty(node);
}

// Makes `node` a copy of `other`, sharing the object references.
void CopyNode(TNode* node, const TNode* other) {
  if (node->IsLeaf()) {
    std::copy_n(other->Bits.Words, kNodeWords, node->Bits.Words);
    int32_t count = MaxInteger(node->ObjectCount, other->ObjectCount);
    for (int32_t r = 1; r < count; ++r) {
      TBRNBitmapObject* old = ObjectAt(node, r);
      TBRNBitmapObject* theirs = ObjectAt(other, r);
      if (old == theirs) continue;
      SetObject(node, r, theirs);
      if (node->OwnsObjects) delete old;
    }
    return;
  }
  // Only the children marked in either node change: a set of a few rows
  // is copied at the cost of its own nodes, not of 256 children per level.
  for (int32_t w = 0; w < kNodeWords; ++w) {
    uint32_t pending = other->Bits.Words[w] | node->Bits.Words[w];
    while (pending != 0) {
      const int32_t c = w * 32 + std::countr_zero(pending) + 1;
      pending &= pending - 1;
      if (const TNode* theirs = MarkedChild(other, c)) {
        CopyNode(ProvideChild(node, c), theirs);
        MarkBit(node, static_cast<uint32_t>(c - 1));
      } else {
        ReleaseChild(node, c);
      }
    }
  }
}

bool HasObjects(const TNode* node) {
  if (node->IsLeaf()) {
    for (int32_t r = 1; r < node->ObjectCount; ++r)
      if (node->Objects[r] != nullptr) return true;
    return false;
  }
  int32_t c = 0;
  while (node->Bits.FindNextSet(c))
    if (HasObjects(node->Children[c].get())) return true;
  return false;
}

int64_t CountRows(const TNode* node) {
  if (node->IsLeaf()) return node->Bits.CountSet();
  int64_t count = 0;
  ForEachMarkedChild(node, [&](int32_t c) { count += CountRows(node->Children[c].get()); });
  return count;
}

}  // namespace

TBRNSparseBitmapNode::TBRNSparseBitmapNode(TBRNSparseBitmapNode* Parent, int32_t Level,
                                           bool FreeEmptyNodes, bool OwnsObjects)
    : Level(Level), Parent(Parent), FreeEmptyNodes(FreeEmptyNodes), OwnsObjects(OwnsObjects) {}

// Children go with their table; a leaf has none, only objects.
TBRNSparseBitmapNode::~TBRNSparseBitmapNode() {
  if (OwnsObjects)
    for (int32_t r = 0; r < ObjectCount; ++r) DisposeAndNil(Objects[r]);
}

TBRNSparseBitmap::TBRNSparseBitmap(bool FreeEmptyNodes, bool OwnsObjects, int32_t Level) {
  if (Level < 0 || Level > 3)
    throw std::invalid_argument("TBRNSparseBitmap: level " + std::to_string(Level) +
                                " outside 0..3");
  Root = std::make_unique<TNode>(nullptr, Level, FreeEmptyNodes, OwnsObjects);
}

TBRNSparseBitmap::~TBRNSparseBitmap() = default;

namespace {

// 0-based index of row N inside the root, or false when the row cannot be a
// member.
inline bool RowIndex(const TNode* root, int64_t N, uint32_t& index) {
  if (N < 1 || N > NodeRange(root)) return false;
  index = static_cast<uint32_t>(N - 1);
  return true;
}

// Positions at or below this bound are searched: Size, never beyond the tree.
inline int64_t SearchBound(const TBRNSparseBitmap& bitmap) {
  return std::min<int64_t>(MaxInteger(bitmap.Size, 0), NodeRange(bitmap.Root.get()));
}

}  // namespace

bool TBRNSparseBitmap::IsBitSet(int32_t N) const {
  uint32_t index;
  if (!RowIndex(Root.get(), N, index)) return false;
  const TNode* leaf = FindLeaf(Root.get(), index);
  if (leaf != nullptr && TestBit(leaf, index & 255u)) return true;
  // Asked only when the tree does not hold N: a row in the tree pays
  // nothing for the row kept apart (0 while there is none, never a row).
  return N == sole_;
}

bool TBRNSparseBitmap::GetBitObject(int32_t N, TBRNBitmapObject*& Obj) const {
  Obj = nullptr;
  if (sole_ != 0) return N == sole_;
  uint32_t index;
  if (!RowIndex(Root.get(), N, index)) return false;
  const TNode* leaf = FindLeaf(Root.get(), index);
  if (leaf == nullptr || !TestBit(leaf, index & 255u)) return false;
  Obj = ObjectAt(leaf, static_cast<int32_t>(index & 255u) + 1);
  return true;
}

namespace {

// The leaf for row N with every node on the way marked, and room for the
// row's object when asked. Everything is allocated before anything is marked,
// so a failed allocation leaves no empty marked child.
TNode* ProvideLeaf(TNode* root, int32_t N, bool objectSlot) {
  uint32_t index;
  if (!RowIndex(root, N, index))
    throw std::out_of_range("TBRNSparseBitmap: row " + std::to_string(N) + " outside the set");
  TNode* path[4];
  uint32_t childBits[4];
  int32_t depth = 0;
  TNode* node = root;
  while (!node->IsLeaf()) {
    uint32_t c = (index >> ChildShift(node)) & 255u;
    path[depth] = node;
    childBits[depth++] = c;
    node = ProvideChild(node, static_cast<int32_t>(c + 1));
  }
  if (objectSlot)
    GrowTable(node->Objects, node->ObjectCount, node->ObjectCapacity,
              static_cast<int32_t>(index & 255u) + 1);
  for (int32_t i = 0; i < depth; ++i) MarkBit(path[i], childBits[i]);
  return node;
}

}  // namespace

void TBRNSparseBitmap::spill() {
  if (sole_ == 0) return;
  TNode* leaf = ProvideLeaf(Root.get(), sole_, false);
  MarkBit(leaf, static_cast<uint32_t>(sole_ - 1) & 255u);
  treeUsed_ = true;
  sole_ = 0;
}

const TBRNSparseBitmapNode* TBRNSparseBitmap::treeOf(const TBRNSparseBitmap& bitmap,
                                                     std::unique_ptr<TBRNSparseBitmap>& apart) {
  if (bitmap.sole_ == 0) return bitmap.Root.get();
  // A view: the row kept apart carries no object.
  apart = std::make_unique<TBRNSparseBitmap>(true, false, bitmap.Root->Level);
  apart->Size = bitmap.Size;
  apart->sole_ = bitmap.sole_;
  apart->spill();
  return apart->Root.get();
}

void TBRNSparseBitmap::SetBit(int32_t N) {
  // A set of many rows takes every row but its first into the tree.
  if (!treeUsed_) [[unlikely]] {
    if (sole_ == 0) {
      uint32_t index;
      if (!RowIndex(Root.get(), N, index))
        throw std::out_of_range("TBRNSparseBitmap: row " + std::to_string(N) + " outside the set");
      sole_ = N;
      return;
    }
    if (sole_ == N) return;
    spill();
  }
  // A row whose leaf is marked already (the rows that follow one another,
  // as a transaction's new rows do) is marked in it without the walk that
  // provides and marks the path.
  uint32_t index;
  if (RowIndex(Root.get(), N, index)) {
    if (const TNode* found = FindLeaf(Root.get(), index)) {
      MarkBit(const_cast<TNode*>(found), index & 255u);
      return;
    }
  }
  TNode* leaf = ProvideLeaf(Root.get(), N, false);
  MarkBit(leaf, static_cast<uint32_t>(N - 1) & 255u);
}

void TBRNSparseBitmap::SetBits(const int32_t* rows, size_t count) {
  // The leaf of the last row marked and the rows it covers ((N - 1) >> 8);
  // nothing below frees a node, so it stays valid through the call.
  TNode* leaf = nullptr;
  uint32_t leafGroup = 0;
  for (size_t i = 0; i < count; ++i) {
    const int32_t N = rows[i];
    if (!treeUsed_) [[unlikely]] {
      // The first row may be kept apart, as SetBit keeps it.
      SetBit(N);
      continue;
    }
    const uint32_t group = static_cast<uint32_t>(N - 1) >> 8;
    if (leaf == nullptr || group != leafGroup || N < 1) {
      leaf = ProvideLeaf(Root.get(), N, false);
      leafGroup = group;
    }
    MarkBit(leaf, static_cast<uint32_t>(N - 1) & 255u);
  }
}

void TBRNSparseBitmap::SetBitObject(int32_t N, TBRNBitmapObject* Obj, bool FreeOld) {
  spill();
  treeUsed_ = true;
  TNode* leaf = ProvideLeaf(Root.get(), N, true);
  uint32_t bit = static_cast<uint32_t>(N - 1) & 255u;
  int32_t r = static_cast<int32_t>(bit) + 1;
  TBRNBitmapObject* old = ObjectAt(leaf, r);
  SetObject(leaf, r, Obj);
  MarkBit(leaf, bit);
  if (old != Obj && FreeOld && leaf->OwnsObjects) delete old;
}

void TBRNSparseBitmap::ClearBit(int32_t N, bool FreeObject) {
  if (sole_ != 0) {
    if (N == sole_) sole_ = 0;
    return;
  }
  uint32_t index;
  if (!RowIndex(Root.get(), N, index)) return;
  TNode* node = Root.get();
  int32_t childNumbers[4];
  int32_t depth = 0;
  while (!node->IsLeaf()) {
    uint32_t c = (index >> ChildShift(node)) & 255u;
    if (!TestBit(node, c)) return;
    childNumbers[depth++] = static_cast<int32_t>(c + 1);
    node = node->Children[c + 1].get();
  }
  int32_t r = static_cast<int32_t>(index & 255u) + 1;
  if (!TestBit(node, static_cast<uint32_t>(r - 1))) return;
  if (TBRNBitmapObject* obj = ObjectAt(node, r)) {
    node->Objects[r] = nullptr;
    if (FreeObject && node->OwnsObjects) delete obj;
  }
  node->Bits.ClearBit(r);
  while (depth > 0 && IsEmpty(node)) {
    TNode* parent = node->Parent;
    ReleaseChild(parent, childNumbers[--depth]);
    node = parent;
  }
}

int32_t TBRNSparseBitmap::CountSet() const {
  if (sole_ != 0) return 1;
  return static_cast<int32_t>(CountRows(Root.get()));
}

bool TBRNSparseBitmap::Empty() const {
  return sole_ == 0 && IsEmpty(Root.get());
}

bool TBRNSparseBitmap::FindNextSet(int32_t& N) const {
  TBRNBitmapObject* obj;
  return FindNextSetObject(N, obj);
}

bool TBRNSparseBitmap::FindNextSetObject(int32_t& N, TBRNBitmapObject*& Obj) const {
  Obj = nullptr;
  int64_t bound = SearchBound(*this);
  if (N >= bound) return false;
  if (sole_ != 0) {
    if (sole_ <= N || sole_ > bound) return false;
    N = sole_;
    return true;
  }
  int32_t from = MaxInteger(N, 0);
  // A walk mostly finds the next row in the leaf of the previous one.
  int64_t found = 0;
  const TNode* leaf = FindLeaf(Root.get(), static_cast<uint32_t>(from));
  int32_t bit = from & 255;
  if (leaf != nullptr && leaf->Bits.FindNextSet(bit)) found = from - (from & 255) + bit;
  if (found == 0) found = FindNext(Root.get(), from, &leaf);
  if (found == 0 || found > bound) return false;
  N = static_cast<int32_t>(found);
  Obj = ObjectAt(leaf, static_cast<int32_t>((found - 1) & 255) + 1);
  return true;
}

bool TBRNSparseBitmap::FindPriorSet(int32_t& N) const {
  if (N <= 0) return false;
  int64_t from = std::min<int64_t>(N, SearchBound(*this) + 1);
  if (from <= 1) return false;
  if (sole_ != 0) {
    if (sole_ >= from) return false;
    N = sole_;
    return true;
  }
  int64_t found = FindPrior(Root.get(), from);
  if (found == 0) return false;
  N = static_cast<int32_t>(found);
  return true;
}

bool TBRNSparseBitmap::FindNextClear(int32_t& N) const {
  if (N >= Size) return false;
  int64_t found = FindNextClearIn(Root.get(), MaxInteger(N, 0));
  // The tree holds no row then: the row kept apart is the only one to pass.
  if (sole_ != 0 && found == sole_) found = FindNextClearIn(Root.get(), sole_);
  // Past the last int32 row nothing can be clear that a caller could name.
  if (found == 0 || found > INT32_MAX) return false;
  N = static_cast<int32_t>(found);
  return true;
}

int32_t TBRNSparseBitmap::CountNextRun(int32_t N, int32_t Limit) const {
  // A run of one row counts as none would.
  if (sole_ != 0) return 1;
  int64_t bound = SearchBound(*this);
  int64_t row = int64_t{N} + 1;
  if (row < 1 || row > bound) return 1;
  int32_t limit = static_cast<int32_t>(std::min<int64_t>(Limit, bound - N));
  int32_t count = 0;
  while (count < limit) {
    const TNode* leaf = FindLeaf(Root.get(), static_cast<uint32_t>(row - 1));
    if (leaf == nullptr) break;
    int32_t bit = static_cast<int32_t>((row - 1) & 255);
    int32_t last = bit;
    if (!leaf->Bits.CountSetRun(last, count, limit) || last < kNodeBits) break;
    row += last - bit;  // the first row of the next leaf
    if (row > bound) break;
  }
  return MaxInteger(count, 1);
}

int32_t TBRNSparseBitmap::CountPriorRun(int32_t N, int32_t Limit) const {
  if (sole_ != 0) return 1;
  int64_t row = int64_t{N} - 1;
  if (row < 1 || row > SearchBound(*this)) return 1;
  int32_t limit = static_cast<int32_t>(std::min<int64_t>(Limit, row));
  int32_t count = 0;
  while (count < limit) {
    const TNode* leaf = FindLeaf(Root.get(), static_cast<uint32_t>(row - 1));
    if (leaf == nullptr) break;
    int32_t bit = static_cast<int32_t>((row - 1) & 255);
    int32_t run = CountRunDown(leaf, bit, limit - count);
    count += run;
    if (run <= bit) break;  // stopped inside this leaf
    row -= run;             // the last row of the previous leaf
    if (row < 1) break;
  }
  return MaxInteger(count, 1);
}

bool TBRNSparseBitmap::AndBitmap(const TBRNSparseBitmap& Other) {
  if (Other.Root->Level != Root->Level)
    throw std::invalid_argument("TBRNSparseBitmap.AndBitmap: trees of different levels");
  if (sole_ != 0) {
    // One row: it stays when within Size and in Other.
    if (sole_ > SearchBound(*this) || (&Other != this && !Other.IsBitSet(sole_))) sole_ = 0;
    return sole_ != 0;
  }
  std::unique_ptr<TBRNSparseBitmap> apart;
  const TNode* other = &Other == this ? nullptr : treeOf(Other, apart);
  return Combine(Root.get(), other, SearchBound(*this), other ? TSetOp::And : TSetOp::Truncate);
}

bool TBRNSparseBitmap::OrBitmap(const TBRNSparseBitmap& Other) {
  if (Other.Root->Level != Root->Level)
    throw std::invalid_argument("TBRNSparseBitmap.OrBitmap: trees of different levels");
  if (&Other != this && Other.sole_ != 0) {
    // Other's one row joins the rows of this set within Size.
    const int64_t bound = SearchBound(*this);
    if (sole_ > bound) sole_ = 0;
    if (sole_ == 0) Combine(Root.get(), nullptr, bound, TSetOp::Truncate);
    if (Other.sole_ <= bound) SetBit(Other.sole_);
    return !Empty();
  }
  spill();
  treeUsed_ = true;
  const TNode* other = &Other == this ? nullptr : Other.Root.get();
  return Combine(Root.get(), other, SearchBound(*this), other ? TSetOp::Or : TSetOp::Truncate);
}

bool TBRNSparseBitmap::Invert() {
  spill();
  treeUsed_ = true;
  return Combine(Root.get(), nullptr, SearchBound(*this), TSetOp::Invert);
}

void TBRNSparseBitmap::ClearAll() {
  sole_ = 0;
  // A tree unused since it was last cleared holds no mark to clear: a key
  // lookup's set, one row kept apart, is emptied at every execution.
  if (!treeUsed_) return;
  ClearNode(Root.get());
  treeUsed_ = false;
}

void TBRNSparseBitmap::SetAll() {
  spill();
  treeUsed_ = true;
  Combine(Root.get(), nullptr, SearchBound(*this), TSetOp::SetAll);
}

void TBRNSparseBitmap::Assign(const TBRNSparseBitmap& Other) {
  if (&Other == this) return;
  if (Other.Root->Level != Root->Level)
    throw std::invalid_argument("TBRNSparseBitmap.Assign: trees of different levels");
  // Other's objects are owned by Other or, when it is a view, by the bitmap it
  // was copied from: taking the references would free them a second time.
  if (Root->OwnsObjects && HasObjects(Other.Root.get()))
    throw std::logic_error("TBRNSparseBitmap.Assign: an owner cannot share another set's objects");
  // The tree is replaced: a row kept apart here goes with it.
  sole_ = 0;
  treeUsed_ = true;
  Size = Other.Size;
  CopyNode(Root.get(), Other.Root.get());
  if (Other.sole_ != 0) {
    // Other's tree is empty, and so is this one now: its row kept apart is
    // kept apart here too.
    sole_ = Other.sole_;
    treeUsed_ = false;
  }
}

}  // namespace brn
