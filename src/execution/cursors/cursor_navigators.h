#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/core/forward_run_counter.h"
#include "storage/indexes/index_keys.h"
#include "storage/indexes/index_navigator.h"
#include "storage/rows/row_file_navigator.h"

namespace brn {

class TBRNIndex;
class TBRNIndexes;
class TBRNLocalCursor;
class TBRNRangeFilter;
class TBRNVirtualTableManager;

// Walks a local cursor's table in physical row order, visiting only the
// rows the cursor shows: live rows (a deleted row's block is never current
// after a move) that are in the cursor's filter set while the cursor is
// filtered. Filtered moves jump through the filter set instead of reading
// the rows in between, and read ahead only along runs of visible rows.
//
// Restart requests of the row cache reach the caller at once, the
// navigator's position unchanged. Used by the cursor's thread.
class TBRNCursorRowsetNavigator : public TBRNRowsetNavigator {
 public:
  // The cursor outlives the navigator.
  TBRNCursorRowsetNavigator(TBRNLocalCursor& cursor, TBRNRowsetManager* rowsetManager);

  TBRNLocalCursor& GetCursor() const { return cursor_; }

  // The cursor's row count.
  int32_t GetRowCount() override;
  // A live row that the cursor's filter set holds.
  bool AcceptRow(int32_t row, TBRNDirection direction, bool& stop) override;
  // Unfiltered: the cursor's order read-ahead; filtered: the run of visible
  // rows next to row in direction, at most defaultCount (1 without direction).
  int32_t GetReadAheadCount(int32_t row, TBRNDirection direction, int32_t defaultCount) override;
  // Filtered: only rows of the filter set are compared; 0 with the matching
  // row current, else 1 with the last row read current and EOF set.
  int32_t FindKey(const TBRNValues& values, int32_t partialLength, bool& restart,
                  bool caseInsensitive) override;
  bool First(bool& restart) override;
  bool Next(bool& restart) override;
  bool Prior(bool& restart) override;
  bool Last(bool& restart) override;

 private:
  bool filtered() const;
  // Reads row n in direction and makes it current, leaving the flags to
  // the caller; false on a restart.
  bool readRow(int32_t n, TBRNDirection direction, bool& restart);
  // From row n exclusive, the nearest live row of the filter set in
  // direction, read and current; false when there is none or on a restart.
  bool seekVisible(int32_t n, TBRNDirection direction, bool& restart);

  TBRNLocalCursor& cursor_;
  // The forward run of visible rows counted last, for the filter set of
  // generation runGeneration_.
  TBRNForwardRunCounter forwardRun_;
  uint64_t runGeneration_ = 0;
};

// Walks one index of a local cursor's table in key order, visiting only
// keys inside the cursor's range (when this is the cursor's active index)
// whose rows the cursor shows. Used by the cursor's thread.
class TBRNCursorIndexNavigator : public TBRNIndexNavigator {
 public:
  // The cursor outlives the navigator.
  TBRNCursorIndexNavigator(TBRNLocalCursor& cursor, int32_t indexNumber,
                           TBRNIndexManager* indexManager);

  // A statement's cursor makes the navigator of its index and frees it
  // again: the blocks are kept by each thread, as the object is over a
  // kilobyte, a size whose allocation has the allocator merge all its lists
  // of small freed blocks (and the next small allocations pay for that).
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;

  TBRNLocalCursor& GetCursor() const { return cursor_; }

  int32_t GetRowCount() override;
  // The index navigator's own answer (range and search window), then the
  // cursor's filter set.
  bool AcceptRow(int32_t row, TBRNDirection direction, bool& stop) override;
  bool GetRanged() override;
  const TBRNKeyValues* GetRangeStartValues() override;
  const TBRNKeyValues* GetRangeEndValues() override;
  // The bound as CompareWithRange weighs keys against it: a range seek and
  // the keys it then weighs share one preparation.
  const TBRNIndexSearchKey* GetPreparedRangeBound(bool end) override;
  // 0 without a range or when this is not the cursor's active index;
  // otherwise -1 before the range start, 1 after its end, else 0.
  int32_t CompareWithRange(const TBRNKeyValues& key) override;
  bool GetSearchKeyActive() override;
  int32_t CompareWithSearchKey(const TBRNKeyValues& key) override;
  // The cursor's filter set while it is filtered.
  const TBRNSparseBitmap* GetAcceptedRows() override;
  void NotePassedKeys(int32_t count) override { KeysVisited += count; }
  // Next when the move ends on the next key of the copied leaf and weighs
  // nothing there: the cursor shows every row (no filter, no fixed row
  // set), no range or search window applies to this index, and the
  // navigator stands on a key before EOF. The position, flags and
  // statistics then end as Next leaves them and the answer is true. Any
  // other case answers false with nothing changed: Next then. Reads no
  // page, so it cannot ask for a restart.
  bool NextInLeafShowingAll();

  // Keys weighed by AcceptRow or passed over as outside the filter set
  // since the navigator was made: how far the cursor's moves walked the
  // index (statistics).
  int64_t KeysVisited = 0;
  // Times CompareWithRange prepared the range bounds as search keys:
  // once per range, however many keys a walk weighs against it.
  int64_t RangeKeysPrepared = 0;

 private:
  // The range bounds prepared for comparison with stored keys, valid while
  // the combined range keeps the stamp and the navigator the layout they
  // were prepared with (a changed range, active index or index list changes
  // one of them, or makes the navigator anew).
  void prepareRangeKeys(TBRNRangeFilter& range);

  TBRNLocalCursor& cursor_;
  uint64_t preparedStamp_ = 0;
  const TBRNIndexKeyLayout* preparedLayout_ = nullptr;
  bool hasRangeStart_ = false;
  bool hasRangeEnd_ = false;
  TBRNIndexSearchKey rangeStartKey_;
  TBRNIndexSearchKey rangeEndKey_;
};

// The index navigators of a local cursor, one slot per index of its table,
// and the table's index list they were made for. A navigator is made on
// first use (most cursors move by one index at most). Used by the cursor's
// thread.
class TBRNCursorIndexNavigators {
 public:
  // The cursor and its table outlive the navigators.
  TBRNCursorIndexNavigators(TBRNLocalCursor& cursor, TBRNVirtualTableManager& table);
  ~TBRNCursorIndexNavigators();

  // The navigator of index; std::logic_error for an index the list does not
  // have.
  // Inline for the navigators already made: a cursor asks for its active
  // index's navigator many times per row it moves to.
  TBRNCursorIndexNavigator& Get(int32_t index) const {
    if (index >= 0 && size_t(index) < navigators_.size() && navigators_[size_t(index)])
      return *navigators_[size_t(index)];
    return make(index);
  }
  // Empty slots for the table's index list as it is now.
  void Reset();
  // Whether the table's index list is no longer the one the slots are for.
  bool IndexesChanged() const;
  // Reset, answering where each index of the previous list stands in the
  // new one (-1: dropped).
  std::vector<int32_t> Renew();
  void Clear();

 private:
  // Get for a slot without a navigator (or an index out of range).
  TBRNCursorIndexNavigator& make(int32_t index) const;

  TBRNLocalCursor& cursor_;
  TBRNVirtualTableManager& table_;
  mutable std::vector<std::unique_ptr<TBRNCursorIndexNavigator>> navigators_;
  std::vector<TBRNIndex*> snapshot_;
  // The list the snapshot was last found equal to and its edit stamp then.
  mutable const TBRNIndexes* snapshotList_ = nullptr;
  mutable uint64_t snapshotStamp_ = 0;
};

}  // namespace brn
