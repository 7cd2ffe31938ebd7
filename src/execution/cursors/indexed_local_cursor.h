#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "execution/cursors/local_cursor.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/indexes/index_keys.h"

namespace brn {

// The local cursor in the key order of an active index: every move goes
// through that index's navigator and then places the row navigator on the
// key's row, so reading rows works as in row order. Bookmarks are index
// keys; a key range (SetRange) and a range of sequence numbers
// (SetSequenceRange) narrow the visible rows.
//
// Moving while no index is active, or with an index the table no longer
// has, is a misuse (std::logic_error).
//
// Threads: as the local cursor.
class TBRNIndexedLocalCursor : public TBRNLocalCursor {
 public:
  TBRNIndexedLocalCursor(TBRNVirtualTableManager& tableManager, bool flag, bool readOnly,
                         const std::string& name);
  ~TBRNIndexedLocalCursor() override;

  int32_t GetActiveIndex() const override { return activeIndex_; }
  // 200: another index (-1 for none) becomes the order; the key range of
  // the top level is cancelled. The same index changes nothing. An index
  // outside the cursor's indexes is a misuse (std::out_of_range).
  void SetActiveIndex(int32_t index) override;
  bool GetRanged() override;
  // The bounds of the top level's combined range in the active index's
  // columns; nullptr without a range. Each call makes the answer anew: it
  // is valid until the next call of either.
  TBRNContainedCursorKeyValues* GetRangeStartValues() override;
  TBRNContainedCursorKeyValues* GetRangeEndValues() override;
  // Final: UpdateBofEof below takes the same flags without asking them.
  bool GetBof() final;
  bool GetEof() final;
  // Both flags from one look at the active navigator.
  void UpdateBofEof() override;
  int32_t GetRowNumber() override;
  bool FirstRow() override;   // 210
  bool LastRow() override;    // 211
  void StepNext() override;   // 212
  void StepPrior() override;  // 213
  // 215: the row in row order; the index navigator then stands on its key.
  bool SetToRowNumber(int32_t rowNumber) override;
  bool SetToSequenceNumber(int32_t sequence) override;  // 214
  bool SetToRowValues(TBRNCursorRow& row) override;     // 216
  // 217: true when the bookmark's exact key is present; the cursor then
  // stands on its row, else on the nearest key.
  bool SetToBookmark(TBRNContainedBookmarkValues& bookmark) override;
  // 220: the visible keys from the first not below startValues to the last
  // not after endValues.
  bool SetRange(TBRNContainedCursorKeyValues& startValues,
                TBRNContainedCursorKeyValues& endValues) override;
  bool CancelRange() override;  // 221
  // 226: the start-th to the end-th visible row in key order (1-based).
  bool SetSequenceRange(int32_t start, int32_t end) override;
  bool SetLevelSequenceRange(int32_t level, int32_t start, int32_t end) override;
  bool CancelSequenceRange() override;  // 227

  // ---- Row editing
  // 219 on the active index: with partial the first key not below
  // keyValues (the last value a prefix of its own length), else only a key
  // equal to them. True when the cursor then stands on a row whose key
  // matches; without partial a missing key leaves the cursor on no row.
  bool FindRowByKey(TBRNContainedCursorKeyValues& keyValues, bool partial,
                    bool caseInsensitive) override;

  void RestorePosition() override;
  // With an active index the key order decides: RestorePosition.
  void RestorePositionOnWrittenRow() override;
  int32_t GetOrderReadAhead(int32_t row, TBRNDirection direction, int32_t fallback) override;
  void FillSequenceRange(TBRNSeqRangeFilter& filter, int32_t indexNo) override;

  // The active index's navigator (std::logic_error without one). Inline:
  // every move and every Bof, Eof and row number question asks for it.
  TBRNCursorIndexNavigator& GetActiveNavigator() const {
    if (activeIndex_ < 0) raiseNoActiveIndex();
    return GetIndexNavigator(activeIndex_);
  }

  // Times the visible rows' keys were put in order for jumping steps (each
  // time every visible row is read): statistics.
  int64_t VisibleOrdersMade = 0;

 protected:
  // The active index follows its index; a dropped one leaves none.
  void indexesReloaded(const std::vector<int32_t>& moved) override;

 private:
  // The key of values on index index, with its row ID, in the cursor's own
  // buffer of that index.
  TBRNContainedIndexKeyValues& fillIndexKey(const TBRNRowValues& values, int32_t index);
  // One index move, then the row navigator follows it; a restart of the
  // positioning repeats only the positioning.
  void moveAndPosition(TBRNDirection direction, const std::function<void(bool&)>& move);
  // A key that GotoKey found may lie outside the range or belong to a row
  // the cursor does not show: the navigator then moves on to the nearest
  // visible key. Answers whether the key found was visible.
  bool settleOnVisibleKey(TBRNCursorIndexNavigator& navigator, bool& restart);
  // target's values converted from source's leading values (the rest
  // NULL), row ID 0.
  void copyKey(TBRNKeyValues& target, const TBRNKeyValues& source);

  TBRNContainedCursorKeyValues* rangeBound(bool start);

  // A filter set much smaller than the table leaves long runs of keys
  // whose rows the cursor does not show. A step then goes straight to the
  // next (forward) or previous visible key in the order of the visible
  // rows' keys instead of weighing every key in between; answers false
  // where it does not apply (the caller steps as usual): no current key,
  // no visible key beyond it, a search window, or keys that do not order
  // strictly. restart as the navigator's moves.
  bool jumpToVisibleKey(bool forward, bool& restart);
  // Whether the active navigator stands on the filter set's only row (a
  // key looked up): a step either way finds no other visible key, and the
  // navigator stays where it is with the edge of the step's direction set.
  bool onOnlyVisibleKey() { return onlyVisibleKeyRow() > 0; }
  // The row of that key when the active navigator stands on it, else 0.
  // Every step asks: a set of any other size is told apart here, before
  // any navigator is asked.
  int32_t onlyVisibleKeyRow() {
    if (!filtered_ || filteredRowCount_ != 1 || fixedRowSet_ || searchWindow_ != nullptr ||
        activeIndex_ < 0)
      return 0;
    return visibleKeyRow();
  }
  // The active navigator's row when the filter set holds it, else 0.
  int32_t visibleKeyRow();
  // A forward step from the filter set's only row, on an unchanged table
  // (the caller caught up with it first), while the row navigator still
  // holds that row: the index navigator is put at Eof and the row stays
  // as it was read, with no walk and no second read of the row (the step
  // past a key lookup's one row). False, with nothing done, otherwise.
  bool stepPastOnlyVisibleKey();
  // The visible rows' keys on the active index in key order, made again
  // whenever the filter set, the table or the active index changed;
  // nullptr when they do not order strictly (equal keys of a unique index).
  struct TVisibleKey {
    std::unique_ptr<TBRNContainedIndexKeyValues> Key;  // with its row ID
    int32_t Row = 0;
  };
  const std::vector<TVisibleKey>* visibleOrder();

  int32_t activeIndex_ = -1;
  [[noreturn]] static void raiseNoActiveIndex();
  std::unique_ptr<TBRNContainedCursorKeyValues> rangeStart_;
  std::unique_ptr<TBRNContainedCursorKeyValues> rangeEnd_;
  std::vector<std::unique_ptr<TBRNContainedIndexKeyValues>> indexKeys_;
  std::vector<TVisibleKey> visibleOrder_;
  bool visibleOrderBuilt_ = false;
  bool visibleOrderStrict_ = false;
  uint64_t visibleOrderGeneration_ = 0;
  int64_t visibleOrderChangeCount_ = 0;
  const TBRNIndex* visibleOrderIndex_ = nullptr;
  // What visibleOrder reads the rows with and the keys it made before,
  // kept from one making to the next (a cursor re-keyed at every execution
  // of a statement makes the order each time) while the table's structure
  // and the index layout stay.
  std::unique_ptr<TBRNRowsetRow> visibleOrderBuffer_;
  std::unique_ptr<TBRNRowsetRowValues> visibleOrderValues_;
  uint32_t visibleOrderStructure_ = 0;
  std::vector<std::unique_ptr<TBRNContainedIndexKeyValues>> visibleKeySpares_;
  const TBRNIndexKeyLayout* visibleKeyLayout_ = nullptr;
  // The key a jump left, to go back to when the key it found was not the
  // one expected.
  std::unique_ptr<TBRNContainedIndexKeyValues> jumpFrom_;
};

}  // namespace brn
