#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/rows/navigator.h"
#include "storage/indexes/index_keys.h"

namespace brn {

class TBRNIndexManager;
class TBRNIndexPage;
class TBRNSparseBitmap;

// One level of a root-to-leaf path: the page pinned at that level (nullptr
// when none) and a key positioned in it.
struct TBRNIndexLevel {
  explicit TBRNIndexLevel(const TBRNIndexKeyLayout& layout) : Key(layout) {}
  TBRNIndexPage* Page = nullptr;
  TBRNIndexKey Key;
};

using TBRNIndexLevels = std::vector<std::unique_ptr<TBRNIndexLevel>>;

// Walks one index of a table in key order and keeps its B-tree in shape:
// seeks keys, moves first, last, next and prior, estimates key positions and
// counts, and inserts and deletes keys with page splits, merges and root
// changes.
//
// Every public operation makes its index the file's current index, builds a
// path from the root, and releases the path before it returns, also when an
// exception passes: no cache page stays pinned between calls. Between calls
// only a private copy of the current leaf and the current key's position in
// it survive. A move whose page read finds that another writer changed the
// index file releases the path and sets Restart; the caller then
// repositions. Page numbers and types read from the file are checked before
// they are followed: damage raises 601, never a loop or a read outside the
// file.
//
// Ranges and search windows are supplied by derived navigators through the
// six virtual range operations; this class has neither. One navigator is
// used by one thread.
class TBRNIndexNavigator : public TBRNNavigator {
 public:
  // The layout of IndexNumber is the index host's; it must outlive the
  // navigator.
  TBRNIndexNavigator(TBRNIndexManager* IndexFile, int32_t IndexNumber);
  ~TBRNIndexNavigator() override;

  TBRNIndexManager* GetIndexFile() const { return IndexFile; }
  int32_t GetIndexNumber() const { return IndexNumber; }
  const TBRNIndexKeyLayout& GetLayout() const { return *Layout; }
  // The key the navigator stands on (not positioned when there is none).
  const TBRNIndexKey& GetCurrentKey() const { return CurrentKey; }

  // TBRNNavigator.
  int32_t GetRowCount() override;
  void ClearCurrentRow() override;
  bool AcceptRow(int32_t Row, TBRNDirection Direction, bool& Stop) override;
  int32_t GetRowNumber() override;
  int32_t GetReadAheadCount(int32_t Row, TBRNDirection Direction, int32_t Default) override;
  // Stands on the first key not below Values (Values before the range:
  // First; after it: Last) and answers its comparison with Values (1 when
  // there is none).
  int32_t FindKey(const TBRNValues& Values, int32_t PartialLength, bool& Restart,
                  bool CaseInsensitive) override;
  // Stands where FindKey stands, without weighing the key found against
  // Values: for the callers that compare the keys they walk themselves.
  // With Lookup the caller reads the key found and moves no further, or
  // hands the position to another navigator's FirstNear: only the entries
  // around the key (and the leaf's first and last) are copied, not the
  // whole leaf; a later move that needs the rest finds the key again first.
  void SeekKey(const TBRNValues& Values, int32_t PartialLength, bool& Restart,
               bool CaseInsensitive, bool Lookup = false);
  // Row numbers have no place in key order: answers false, nothing moves.
  bool GotoRowNumber(int32_t Row) override;
  // Stands on the Sequence-th key (1-based) from the nearer end; a restart
  // repeats the whole move.
  bool GotoSequenceNumber(int32_t Sequence) override;
  bool First(bool& Restart) override;
  bool Next(bool& Restart) override;
  bool Prior(bool& Restart) override;
  // Next from the last item of the current key's entry: the first key of
  // the next entry, the other rows of the current key passed over without
  // a look at each.
  bool NextEntry(bool& Restart);
  // For a walk forward that accepts every key from the current one on:
  // appends the row pointers of the keys after the current one in the
  // copied leaf to Rows, in key order (leaving out numbers outside
  // 1 .. Limit), and stands on the leaf's last key, as that many Next calls
  // would; answers how many keys it passed. Passes none (0) where Next
  // could refuse or stop at one of them, or would read the tree again: a
  // range, a search window or accepted rows (GetAcceptedRows), an
  // AcceptRow of a derived navigator (AcceptsEveryKey unset), a partial
  // copy, no current key. The next Next leaves the leaf as usual.
  int32_t TakeRowsToLeafEnd(std::vector<int32_t>& Rows, int32_t Limit);
  bool Last(bool& Restart) override;
  // First, except that the copied leaf of Other (another navigator of the
  // same index of the same file) stands in for the descent when it still
  // shows the tree as it is (no tree change since Other copied it) and the
  // first key of the range lies in it after its first entry, or the leaf
  // is the first one: an earlier leaf then holds no key of the range. The
  // leaf is then taken over, and Other stands on no key (as after
  // ClearCurrentRow). Any other case descends as First does and leaves
  // Other as it was. SoleRow (when above 0) is the caller's promise that
  // the only key the move may show is that of row SoleRow, inside every
  // range and window: when Other stands on it, it is taken without a look
  // at the bounds.
  bool FirstNear(TBRNIndexNavigator& Other, bool& Restart, int32_t SoleRow = 0);
  // Times FirstNear found its key in the other navigator's leaf
  // (statistics).
  int64_t LeavesTakenOver = 0;
  // Times FirstNear took the caller's one key as Other stood on it
  // (statistics).
  int64_t SoleKeysTaken = 0;
  // Whether the copied leaf holds only the entries around the current key
  // (see SeekKey with Lookup); every move past them finds the key again
  // and copies its whole leaf.
  bool GetLeafCopyPartial() const { return partialCopy_; }

  // Ranges and search windows (none in this class). CompareWithRange
  // answers -1 for a key before the range start, 1 after its end, else 0;
  // CompareWithSearchKey likewise for the search window.
  virtual bool GetRanged() { return false; }
  virtual const TBRNKeyValues* GetRangeStartValues() { return nullptr; }
  virtual const TBRNKeyValues* GetRangeEndValues() { return nullptr; }
  // The range start (end) as prepared for comparison with stored keys
  // (whole values, case sensitive), when the navigator keeps it prepared;
  // nullptr (base) has the caller prepare GetRangeStartValues (End) itself.
  // Valid until the range changes.
  virtual const TBRNIndexSearchKey* GetPreparedRangeBound(bool) { return nullptr; }
  virtual int32_t CompareWithRange(const TBRNKeyValues&) { return 0; }
  virtual bool GetSearchKeyActive() { return false; }
  virtual int32_t CompareWithSearchKey(const TBRNKeyValues&) { return 0; }
  // A set holding the row of every key that AcceptRow may accept (nullptr:
  // none). While no range or search window is active, Next and Prior pass
  // over the keys of the copied leaf whose rows it lacks without weighing
  // each one, and tell NotePassedKeys how many. The set lives at least
  // until the move ends.
  virtual const TBRNSparseBitmap* GetAcceptedRows() { return nullptr; }
  virtual void NotePassedKeys(int32_t) {}

  // Whether a plain step from the current key ends within Count keys: one
  // of the Count keys next to it (after it when Forward, else before it)
  // has a row that Rows holds, or lies beyond
  // the range or search window (where the walk stops). Looks in the copied
  // leaf and, when that ends first, in the neighbour leaf (one page read);
  // the position stays as it was. False when it cannot tell without a
  // search (the tree changed since the leaf was copied); Restart as a page
  // read sets it.
  bool StepEndsWithin(bool Forward, const TBRNSparseBitmap& Rows, int32_t Count, bool& Restart);
  // Stands on the exact (key, row ID) of Values, or on where it would be;
  // answers the comparison (row ID included) of the key found with Values.
  int32_t GotoKey(const TBRNKeyValues& Values, bool& Restart);
  // Whether the exact (key, row ID) of Values with RowNumber is present.
  bool HasKey(const TBRNKeyValues& Values, int32_t RowNumber);
  // Whether a key equal to Values in every key column (the row ID aside)
  // is present, as FindKey with the whole key would answer 0: one descent
  // that only reads, without copying the leaf or moving the current key.
  // In a unique index the leaf reached is kept for the next
  // InsertKeyInOperation, which goes straight into it while nothing in the
  // file's trees changed since, the key sorts inside that leaf and the leaf
  // has room (a row's key check and then its insert descend once). A key
  // after the last key of the index, while the last leaf is known (the
  // last insert or descent ended there), is answered from that leaf alone.
  // RowInsert (above 0) numbers the row insert whose check this is: that
  // insert's InsertKeyInOperation of the same key then takes the key's
  // search as this call prepared it (see InsertKeyInOperation).
  bool ContainsKey(const TBRNKeyValues& Values, uint64_t RowInsert = 0);
  // Estimated number of keys before the first key matching Values, and up
  // to the last one (exact for a tree of one page).
  int32_t CountKeysBelow(const TBRNValues& Values, int32_t PartialLength, bool CaseInsensitive,
                         bool& Restart);
  int32_t CountKeysUpTo(const TBRNValues& Values, int32_t PartialLength, bool CaseInsensitive,
                        bool& Restart);
  // Index upkeep; Key carries the row ID for item indexes. InsertKey raises
  // 601 for a duplicate (a text index ignores the same word of one row);
  // DeleteKey raises 601 for a missing key, except in a text index. Each is
  // one operation of the index file's table (see TBRNTableFileSet): a
  // failure, a split's included, leaves every page and count as before.
  void InsertKey(const TBRNKeyValues& Key, int32_t RowNumber);
  // InsertKey inside the caller's open operation of the index file's table
  // (std::logic_error without one), which takes the place of the key's
  // own: a failure leaves the key half inserted until the caller rolls
  // that operation back, as a row change that fails does. Right after a
  // key that went to the end of the index, a key that sorts after it and
  // fits into the last leaf is appended there without a descent.
  // RowInsert (above 0) numbers the caller's row insert, whose values have
  // not changed since its check: when this navigator's last preparation
  // of a search was that check's ContainsKey with the same RowInsert, of a
  // key of one integer value (a copy, which points into no value), the
  // search is taken as it stands, with Key's row ID, instead of being
  // prepared again.
  void InsertKeyInOperation(const TBRNKeyValues& Key, int32_t RowNumber, uint64_t RowInsert = 0);
  // InsertKeyInOperation for keys that mostly arrive in index order (the
  // rows of a query result in the order they are built): a key after every
  // key of the index goes straight into the last leaf while that leaf has
  // room, without a descent from the root. Any other key, or a full last
  // leaf, takes InsertKeyInOperation's way; the first key out of order
  // stops the shortcut until BeginInOrderKeys. The tree and the counts end
  // exactly as InsertKeyInOperation leaves them.
  void AppendKeyInOperation(const TBRNKeyValues& Key, int32_t RowNumber);
  void BeginInOrderKeys();
  void DeleteKey(const TBRNKeyValues& KeyValues);
  void SelectIndex();
  // Re-establishes BOF and EOF around the current key after the index
  // changed.
  void Resynchronize(bool CheckBof, bool CheckEof, bool& Restart);

 protected:
  enum class Seek : uint8_t { First, Last, Lower, LowerInPage, Exact, Upper, WithRowID };

  TBRNIndexLevel& levelAt(int32_t depth);
  void releasePath();
  // Pins the page numbered number to be read and makes it the path's only
  // level, without a descent (the caller released the path before);
  // nullptr when it cannot be had. The caller checks that it is the leaf
  // it expects, as every page read is checked.
  TBRNIndexPage* pinAsOnlyLevel(int32_t number);
  // Builds the path from the root to a leaf by mode; false (path released)
  // on a restart. Lower and Exact continue into the next leaf when every
  // key of the leaf is below the values. cmp: the leaf's search result.
  // With viaRootCopy (a read-only descent: nothing of the path is noted
  // for change) an internal root is taken from the navigator's copy of it
  // while that copy is current (see rootCopy_), else read and copied; the
  // path's level 0 then holds the copy, which is not pinned.
  bool descend(Seek mode, const TBRNIndexSearchKey* search, bool& restart, int32_t& cmp,
               bool viaRootCopy = false);
  // Descends to search as mode seeks it, again after each restart (corrupt
  // after too many); false when the index is (or became) empty. Precondition:
  // the index is selected and not empty; the caller holds the read bracket.
  bool descendRetrying(Seek mode, const TBRNIndexSearchKey& search, int32_t& cmp);
  // The same for index upkeep: a restart before anything changed is
  // repeated. The path's pages are pinned to be read (descend never changes
  // a page); with wholePath every page of the path is then noted for
  // change, else none (the insert notes its leaf as its change needs). Any
  // other page of the path is noted (notePathChange, or
  // IndexFile->NotePageChange for one page) before it changes.
  void descendForUpdate(const TBRNIndexSearchKey& search, bool wholePath);
  void notePathChange();
  // A page read in the middle of a change: a restart there means another
  // writer ignored the table's locks.
  TBRNIndexPage* readPageForUpdate(int32_t n);
  void checkLeaf(TBRNIndexPage* page, int32_t number) const;
  // page is the leaf after (forward) or before the current copy, with
  // scratchKey() on its item next to the copy.
  void checkNeighbour(TBRNIndexPage* page, bool forward);
  // Reads the leaf link names (the one after the current copy when
  // forward, else the one before) as the path's only page and checks it,
  // leaving scratchKey() on its item next to the copy; nullptr with restart
  // set when the read must start over. The caller holds a read bracket and
  // releases the path.
  TBRNIndexPage* openNeighbourLeaf(int32_t link, bool forward, bool& restart);
  void copyLeaf();
  // copyLeaf of the entries next to the path's leaf key only (see SeekKey
  // with Lookup).
  void copyLeafAroundKey();
  bool hasCurrent() const;
  bool afterWindow(const TBRNKeyValues& key);
  bool beforeWindow(const TBRNKeyValues& key);
  // Selects the index; when it is empty, clears the current key, sets BOF
  // and EOF and answers true.
  bool selectEmpty();
  bool moveToEnd(bool last, bool& restart);
  // Resynchronize: steps toward one edge (forward: EOF) and, unless it was
  // reached, back again; the other edge's flag keeps its value. false on a
  // restart.
  bool probeEdge(bool forward, bool& restart);
  // Next (forward) or Prior.
  bool step(bool forward, bool& restart);
  // Within the copied leaf, from the current key on towards forward, the
  // first key whose row GetAcceptedRows holds, else the leaf's edge key;
  // nothing while a range or search window is active.
  void skipUnacceptedInLeaf(bool forward);
  // Descends to the current key's (key, row ID) and copies that leaf; cmp:
  // the leaf search's answer. false (path released) on a restart.
  bool refindCurrent(bool& restart, int32_t& cmp);
  bool sameKey(const TBRNIndexKey& a, const TBRNIndexKey& b) const;
  // The bodies of InsertKey and DeleteKey inside their operation.
  // prepared: Key prepared for its search (nullptr: prepared here).
  void insertKey(const TBRNKeyValues& Key, int32_t RowNumber,
                 const TBRNIndexSearchKey* prepared = nullptr);
  void deleteKey(const TBRNKeyValues& KeyValues);
  void splitPath(int32_t level);
  void splitRoot(TBRNIndexPage* root, TBRNIndexPage* newPage);
  void refreshFirstKeys(int32_t level);
  int32_t countKeys(const TBRNValues& values, int32_t partialLength, bool caseInsensitive,
                    bool upTo, bool& restart);

  TBRNIndexManager* IndexFile;
  int32_t IndexNumber;
  const TBRNIndexKeyLayout* Layout;
  // Set by a derived navigator whose AcceptRow is this class's: outside a
  // range and a search window it then accepts every key it stands on, and
  // a lookup (SeekKey with Lookup) that stands on a key skips the walk
  // that would only confirm it.
  bool AcceptsEveryKey = false;
  std::unique_ptr<TBRNIndexPage> CurrentPage;
  TBRNIndexKey CurrentKey;
  // The second key over a page (a neighbour leaf, a split's halves, a
  // merge's check), made on first use: a lookup or a walk inside one leaf
  // never needs it. Every member that reads or writes it goes through
  // here; scratchKeyIfMade answers it only when made (nullptr before).
  TBRNIndexKey& scratchKey() {
    if (scratchKey_ == nullptr) scratchKey_ = std::make_unique<TBRNIndexKey>(*Layout);
    return *scratchKey_;
  }
  const TBRNIndexKey* scratchKeyIfMade() const { return scratchKey_.get(); }
  // The file's tree change count when the current leaf was copied.
  uint64_t CopyChanges = 0;
  int32_t Depth = 0;
  TBRNIndexLevels Levels;

 private:
  // SeekKey's work inside the caller's read bracket, on the values as keys;
  // false when it ended before standing anywhere (an empty index, or a
  // restart during the descent).
  bool seekKey(const TBRNKeyValues& keys, int32_t PartialLength, bool& Restart,
               bool CaseInsensitive, bool lookup = false);
  // The copy holds the header, the first and last entries and those next
  // to the key it was made for, nothing else (copyLeafAroundKey).
  bool partialCopy_ = false;
  // See scratchKey (nullptr until first used).
  std::unique_ptr<TBRNIndexKey> scratchKey_;
  // A copy of the index's root, an internal page, as the last lookup's
  // descent read it (only once rootCopied_ says the copy is whole). It
  // stands for the root while the index's tree stamp is still
  // rootCopyStamp_ and the root keeps its number: every change of this tree (a key of this index inserted or
  // deleted by any navigator, splits and merges included) and every
  // change of the whole file (the header read again after another session
  // or process wrote, a rollback) moves the stamp. A lookup repeated with
  // other keys so searches the copy without pinning the root; only the
  // pages below it are read.
  std::unique_ptr<TBRNIndexPage> rootCopy_;
  uint64_t rootCopyStamp_ = 0;
  bool rootCopied_ = false;
  // No lookup has gone through the root yet: the first one reads it
  // without copying it (the copy pays from the second lookup on).
  bool firstRootLookup_ = true;
  // Inserts Key into the last leaf when it sorts after the last item there
  // and fits; false (nothing changed) otherwise, with outOfOrder set when
  // the key sorts before the last item. The last leaf is the one noted
  // (appendLeaf_) while still valid, else found by a descent when
  // findLeaf (else false). search is key prepared for its search.
  bool appendToLastLeaf(const TBRNKeyValues& key, const TBRNIndexSearchKey& search,
                        int32_t rowNumber, bool findLeaf, bool& outOfOrder);
  // Notes leaf (pinned) as the index's last leaf as the tree stands now,
  // with its last key.
  void noteLastLeaf(const TBRNIndexPage* leaf);
  // A leaf of the navigator's index noted under the index's tree stamp
  // (TBRNIndexManager::GetIndexTreeStamp) as it stood then. The memo
  // stands for the leaf while that stamp stays: no key of this index
  // inserted or deleted since by any navigator (splits and merges
  // included) and no change of the whole file (the header read again after
  // another session or process wrote, a rollback). Whatever else a memo's
  // owner notes of the leaf is valid with the memo. Valid and Note take
  // the stamp of the file's current index: the navigator's index must be
  // selected.
  class TLeafMemo {
   public:
    // Whether a leaf is noted and the stamp it was noted under is still
    // file's index tree stamp.
    bool Valid(const TBRNIndexManager& file) const;
    // The leaf noted, 0 when none; it stands for the leaf only while Valid.
    int32_t Leaf() const { return leaf_; }
    // Notes leaf (not 0) under file's index tree stamp as it is now.
    void Note(int32_t leaf, const TBRNIndexManager& file);
    void Forget() { leaf_ = 0; }

   private:
    int32_t leaf_ = 0;
    uint64_t stamp_ = 0;
  };

  // Whether the noted last leaf is still valid and search sorts after its
  // last key, and so after every key of the index (one page read, no
  // descent); false when it cannot tell. Leaves no page pinned.
  bool afterLastKey(const TBRNIndexSearchKey& search);
  // Inserts key into the leaf leafNumber when it sorts there after the
  // first key and fits; false (nothing changed) otherwise. Notes the leaf
  // as insertLeaf_. search is key prepared for its search. With placed the
  // caller found the key's place in the leaf from insertLeaf_'s noted keys
  // (insertLeafHolds, insertLeaf_ valid), and the leaf's keys
  // are not weighed again. Precondition: the navigator's index is selected
  // (InsertKeyInOperation selects it).
  bool insertIntoKnownLeaf(int32_t leafNumber, const TBRNKeyValues& key,
                           const TBRNIndexSearchKey& search, int32_t rowNumber,
                           bool placed = false);
  // Notes leaf (pinned, holding a key) as the leaf the last insert went
  // into, with its keys and room (see insertLeafFirst_), as the tree
  // stands now.
  void noteInsertLeaf(const TBRNIndexPage* leaf);
  // Whether, by the keys noted with insertLeaf_, search sorts inside that
  // leaf after its first key (and before its last one, unless it is the
  // last leaf) and the leaf has room for it. Precondition: insertLeaf_ is
  // valid. Defined here to be
  // inlined into the insert that asks it for every key.
  bool insertLeafHolds(const TBRNIndexSearchKey& search) const {
    // (CompareStored weighs the stored key against the search key.)
    return insertLeafRoom_ && search.CompareStored(insertLeafFirst_.data()) < 0 &&
           (insertLeafIsLast_ || search.CompareStored(insertLeafLast_.data()) > 0);
  }

  // The last leaf of the index as the last change or search that ended
  // there left it (an append, an insert at the end of the index, a descent
  // to it).
  TLeafMemo appendLeaf_;
  // The stored bytes of the last key of appendLeaf_, noted with it when
  // lastKeyNoted_ (every noting of appendLeaf_ notes them again or clears
  // lastKeyNoted_): they stand for the leaf's last key while appendLeaf_
  // is valid.
  std::vector<uint8_t> lastKey_;
  bool lastKeyNoted_ = false;
  bool keysInOrder_ = false;
  // The key being inserted, prepared once for every way an insert tries,
  // the key ContainsKey looks for, or the one a seek descends to; kept so
  // that its storage is made once. Valid only inside the call that
  // prepared it, except for checkedRowInsert_'s insert.
  TBRNIndexSearchKey keySearch_;
  // The row insert whose check (ContainsKey) prepared keySearch_ last, of
  // one integer value; 0 when another preparation came since, the key was
  // not of one integer value, or an insert took it.
  uint64_t checkedRowInsert_ = 0;
  // Prepares keySearch_ (every preparation of it goes through here, which
  // forgets checkedRowInsert_).
  TBRNIndexSearchKey& prepareKeySearch(const TBRNKeyValues& values, int32_t partialLength,
                                       bool caseInsensitive);
  // The leaf the last ContainsKey of a unique index reached; the insert
  // that follows takes (and forgets) it.
  TLeafMemo knownLeaf_;
  // The leaf the last insert through this navigator went into without a
  // split. Keys that cycle through a range of values (a value of each row
  // modulo a count) go next into a neighbouring entry, most often of the
  // same leaf.
  TLeafMemo insertLeaf_;
  // insertLeaf_ as the insert left it, valid with it: the stored bytes of
  // its first key and (when it is not the index's last leaf) of its last
  // key, whether it is the last leaf and whether another entry fits. A
  // random key (most often of another leaf) is so turned away without the
  // leaf being pinned.
  std::vector<uint8_t> insertLeafFirst_;
  std::vector<uint8_t> insertLeafLast_;
  bool insertLeafIsLast_ = false;
  bool insertLeafRoom_ = false;
};

}  // namespace brn
