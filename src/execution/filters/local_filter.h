#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/sparse_bitmap.h"
#include "foundation/values/value.h"
#include "storage/rows/navigator.h"
#include "storage/indexes/index_keys.h"
#include "storage/indexes/index_navigator.h"
#include "storage/rows/row_file_navigator.h"

namespace brn {

class TBRNCursorColumns;
class TBRNCursorRow;
class TBRNEvaluatorContext;
class TBRNExprProgram;
class TBRNExprToken;
class TBRNIndexes;
class TBRNLocalExprEvaluator;
class TBRNLocalFilter;
class TBRNRangeFilter;
class TBRNRowValues;
class TBRNSeqRangeFilter;
class TBRNTableManager;
class TBRNValues;

// Copies one key column value into a range bound of the same index: a NULL
// key stays NULL, whatever the source's type.
inline void CopyKeyColumnValue(TBRNValue& target, const TBRNValue& source) {
  if (source.GetNull())
    target.SetNull(true);
  else
    target.AssignConverting(source);
}

// What a filter needs of the cursor that owns it. The local cursor
// implements it; tests implement it over a bare table manager. The cursor
// outlives its filters and is used by one thread with them.
class TBRNFilterCursor {
 public:
  virtual ~TBRNFilterCursor() = default;

  // The open table manager of the cursor's table.
  virtual TBRNTableManager& GetFilterTable() = 0;
  // The session's evaluator and the context a filter copies its databases
  // and text-search table from.
  virtual TBRNLocalExprEvaluator& GetFilterEvaluator() = 0;
  virtual TBRNEvaluatorContext& GetFilterSourceContext() = 0;
  // The session's standard NULL behaviour.
  virtual bool GetStandardNulls() = 0;
  // Whether the row with rowValues lies in the key range of filter on index
  // indexNo (base: true).
  virtual bool RowInRange(TBRNLocalFilter& filter, const TBRNRowValues& rowValues, int32_t indexNo);
  // Fills Rows and the range bounds of filter with the rows between its
  // SeqStart and SeqEnd in the order of index indexNo (base: nothing).
  virtual void FillSequenceRange(TBRNSeqRangeFilter& filter, int32_t indexNo);
  // Raises 1001 "A filter error occurred (%s)" with detail.
  [[noreturn]] virtual void RaiseFilterError(const std::string& detail);
  // The columns a filter's condition names: the cursor's own columns, whose
  // table columns give the row positions (an alias or a computed column of
  // a query result is named as the cursor shows it). nullptr (base): the
  // table's columns.
  virtual TBRNCursorColumns* GetFilterColumns();
  // A row of the cursor for a condition that reads values the cursor
  // computes beyond the table's stored columns (a live query result);
  // nullptr (base) when the cursor computes none.
  virtual std::unique_ptr<TBRNCursorRow> CreateFilterRow();
  // Computes those values into row, whose stored values and row number are
  // set (base: nothing): the values at positions, the ones the condition
  // reads, and no other.
  virtual void CompleteFilterRow(TBRNCursorRow& row, const std::vector<int32_t>& positions);
};

class TBRNFilterRowsetNavigator;
class TBRNFilterIndexNavigator;

// low and high become the lowest and highest key of table's index indexNo
// among the non-deleted rows of rows (both untouched when there is none).
// rows is only read; the rows are read through the table's row cache, and
// a restart of the cache computes the bounds again from the start. values,
// when given, are row values of table's columns that the rows are read
// through (a caller computing bounds again and again keeps them), else
// they are made for this call.
void ComputeKeyBounds(TBRNTableManager& table, const TBRNSparseBitmap& rows, int32_t indexNo,
                      TBRNKeyValues& low, TBRNKeyValues& high,
                      TBRNRowsetRowValues* values = nullptr);

// A filter of a local cursor: the set of the row numbers of the cursor's
// table that satisfy it. Rows.Size is the table's slot count when the set
// was last built; rows above it are never in the set. The table must be
// open while the filter builds or reads; index and row reads restart by
// themselves when another writer changed the files. Used by the cursor's
// thread only.
class TBRNLocalFilter : public TBRNFilter {
 public:
  explicit TBRNLocalFilter(TBRNFilterCursor& cursor);
  ~TBRNLocalFilter() override;

  TBRNFilterCursor& GetCursor() const { return Cursor; }

  virtual void SetActive(bool value);
  virtual void SetPosition(int32_t index) { Position = index; }
  virtual void SetRebuildFollowers(bool flag) { RebuildFollowers = flag; }
  // For a filter built again and again (a join filter, once per row of the
  // tables before it): its set keeps the nodes a build empties for the
  // next build instead of freeing and allocating them each time; they stay
  // bounded by the table's row count. Call while the set is empty.
  void KeepEmptiedNodes();
  virtual void Prepare(int32_t indexNo);
  virtual void Unprepare();
  virtual void Optimize();
  virtual void MergeRange(TBRNLocalFilter* filter);
  // mode 2: Rows holds the candidates and only loses rows; any other mode
  // builds Rows from nothing. indexNo: the cursor's active index, -1 none.
  virtual void Build(int32_t mode, int32_t indexNo) = 0;
  virtual bool RowPasses(const TBRNRowValues& rowValues);
  // Whether the condition reads values the cursor computes for its rows (a
  // live query result's select expressions). Such a filter is tested only
  // on the rows its cursor's other conditions keep: its list never builds
  // it (BuildOne only stamps it) and the cursor builds it once those are
  // built (see TBRNCursorFilterLevels).
  virtual bool ComputesValues() const { return false; }
  // For a filter that computes values: builds into rows (rows.Size set)
  // the rows that the parts of its condition computing nothing keep (the
  // operands of its top AND that read no computed value); false, rows
  // unspecified, when it has none.
  virtual bool BuildPartsComputingNothing(TBRNSparseBitmap& /*rows*/) { return false; }
  virtual void UpdateRow(int32_t rowNo, const TBRNRowValues& rowValues);
  virtual void AddRow(int32_t rowNo, const TBRNRowValues& rowValues);
  virtual void RemoveRow(int32_t rowNo);

  // Created on first use and kept until the filter dies.
  TBRNFilterRowsetNavigator& GetScanNavigator();
  // The navigator of index indexNo, created on first use (and again when
  // the table's index at that position was replaced); the index becomes the
  // index file's current one. An index the table does not have raises
  // std::logic_error.
  TBRNFilterIndexNavigator& GetKeyNavigator(int32_t indexNo);
  // The navigator of index indexNo when one was made, else nullptr; makes
  // and selects nothing.
  TBRNFilterIndexNavigator* FindKeyNavigator(int32_t indexNo) const {
    return indexNo >= 0 && size_t(indexNo) < KeyNavigators.size()
               ? KeyNavigators[size_t(indexNo)].get()
               : nullptr;
  }

  int32_t Position = 0;
  bool RebuildFollowers = false;
  bool Active = false;
  // A number no other build asked of any filter had, taken by each build
  // its list asks for (BuildOne); 0 before the first. The cursor tells by
  // them whether the rows that its filters computing values were tested
  // on may have changed.
  uint64_t BuildStamp = 0;
  std::unique_ptr<TBRNSparseBitmap> Rows;
  // The lowest and the highest key, in the order of index KeyBoundsIndex,
  // of the rows the last build put into Rows, noted by a build that walked
  // that index for them; -1 when no build did or Rows changed since. Keys
  // that bound Rows bound every set narrowed from it: an ordered cursor
  // takes them instead of reading each row of its set for its key.
  int32_t KeyBoundsIndex = -1;
  std::unique_ptr<TBRNContainedIndexKeyValues> KeyBoundsLow;
  // The highest key: KeyBoundsLow itself while the walk met one key (a
  // lookup), which is then copied once. Read only while KeyBoundsIndex >= 0.
  const TBRNContainedIndexKeyValues& GetKeyBoundsHigh() const {
    return keyBoundsOneKey_ ? *KeyBoundsLow : *keyBoundsHigh_;
  }
  // How many rows Rows holds, counted by the walk that noted the bounds;
  // -1 when unknown. Goes with the bounds, and before them when a build
  // narrows the walk's rows further: a combination whose set is this
  // filter's rows alone takes it instead of counting the set again.
  int32_t KeyBoundsRowCount = -1;
  void ForgetKeyBounds() {
    KeyBoundsIndex = -1;
    KeyBoundsRowCount = -1;
  }
  // Widens the noted bounds to key of index indexNo, met walking that
  // index in its order (first: the first key of the walk). A range that
  // borrowed the bounds (see TBRNRangeFilter::MergeKeyBoundsOnly) copies
  // them first.
  void NoteKeyBound(int32_t indexNo, const TBRNKeyValues& key, bool first);
  // Has the range that borrowed the noted bounds, if any, copy them now.
  // A list removing the filter calls it, so that the bounds outlive it.
  void HandOverKeyBounds();
  // 0 key range, 1 expression filter, 2 expression range, 3 sequence range.
  int32_t Kind = 0;
  // 0 row by row, 1 partly, 2 entirely from indexes.
  int32_t Level = 0;
  // The table's index count at creation, raised when indexes are added.
  int32_t KeyNavigatorCount = 0;

 protected:
  TBRNFilterCursor& Cursor;
  std::unique_ptr<TBRNFilterRowsetNavigator> ScanNavigator;
  // The highest key noted when it differs from the lowest (see
  // GetKeyBoundsHigh); allocated with KeyBoundsLow.
  std::unique_ptr<TBRNContainedIndexKeyValues> keyBoundsHigh_;
  bool keyBoundsOneKey_ = false;
  std::vector<std::unique_ptr<TBRNFilterIndexNavigator>> KeyNavigators;

 private:
  friend class TBRNRangeFilter;
  // The range that borrowed the noted bounds and has not copied them yet
  // (at most one); the range clears it when it copies or lets them go.
  TBRNRangeFilter* keyBoundsBorrower_ = nullptr;
};

// Reads the filter's table row by row in physical order. Every row read is
// released again, also when evaluating it raises; a restart of the row
// cache starts the scan again (rows already removed stay removed).
class TBRNFilterRowsetNavigator : public TBRNRowsetNavigator {
 public:
  explicit TBRNFilterRowsetNavigator(TBRNLocalFilter& filter);
  ~TBRNFilterRowsetNavigator() override;

  // mode 2: removes from rows each row that is deleted or for which
  // condition is not True. Otherwise rows becomes the non-deleted rows 1 to
  // the slot count for which condition is True. The filter's context must
  // be current in evaluator (the caller swaps it in); each row read is its
  // current row at entry slot. program, when given, is condition's
  // compiled program and tests each row in its place.
  void EvaluateRows(TBRNSparseBitmap& rows, int32_t mode, TBRNLocalExprEvaluator& evaluator,
                    TBRNEvaluatorContext& context, TBRNExprToken* condition, int32_t slot = 0,
                    TBRNExprProgram* program = nullptr);
  // mode 2: removes the deleted rows; otherwise rows becomes every
  // non-deleted row 1 to the slot count (rows.Size is set to it).
  void RemoveDeletedRows(TBRNSparseBitmap& rows, int32_t mode);
  // Removes from rows the deleted rows and those whose column columnIndex
  // is NULL.
  void RemoveNullRows(TBRNSparseBitmap& rows, int32_t columnIndex);
  // (value, row) of every non-deleted row 1 to the slot count whose cell of
  // stored column columnIndex is not NULL, by ascending value and row (the
  // rows a scan would test). False, entries unspecified, when such a cell
  // is not an integer.
  bool ReadIntegerCells(int32_t columnIndex, std::vector<std::pair<int64_t, int32_t>>& entries);

  TBRNLocalFilter& Filter;
  // Rows read by the scans of this navigator (plans and tests).
  int64_t RowsRead = 0;
  // Set when the condition reads values the cursor computes: each row read
  // is copied into CursorRow and completed by the cursor before it is
  // tested.
  bool CompleteRows = false;
  // The positions of the computed values the condition reads, the only ones
  // a completed row gets.
  std::vector<int32_t> CompleteReads;
  // Created on the first scan that completes rows and again when the
  // cursor's columns were edited since, freed with the navigator.
  std::unique_ptr<TBRNCursorRow> CursorRow;

  // CursorRow holding values of row rowNo, completed by the cursor in the
  // computed values at reads (created first when needed or laid out for
  // columns the cursor no longer has; std::logic_error when the cursor
  // makes no rows of its own).
  TBRNCursorRow& CompleteRow(int32_t rowNo, const TBRNValues& values,
                             const std::vector<int32_t>& reads);

 private:
  TBRNTableManager& table_;
};

// Walks one index of the filter's table. KeyValues is a search key of that
// index.
// Its AcceptRow is the base class's (see AcceptsEveryKey): the class is
// final so that no override can slip under that promise.
class TBRNFilterIndexNavigator final : public TBRNIndexNavigator {
 public:
  TBRNFilterIndexNavigator(TBRNLocalFilter& filter, int32_t indexNo);
  ~TBRNFilterIndexNavigator() override;

  TBRNLocalFilter& Filter;
  std::unique_ptr<TBRNContainedIndexKeyValues> KeyValues;
  bool StandardNulls = false;

  // Adds the row of the current key to rows when it does not exceed
  // rows.Size; answers whether it did.
  bool AddCurrentRow(TBRNSparseBitmap& rows);
};

// Which filters of a list an operation takes: all of them, those that
// compute no values, or those that do (TBRNLocalFilter::ComputesValues).
enum class TBRNFilterSelection { All, ComputingNothing, Computing };

inline bool FilterSelected(const TBRNLocalFilter& filter, TBRNFilterSelection selection) {
  return selection == TBRNFilterSelection::All ||
         filter.ComputesValues() == (selection == TBRNFilterSelection::Computing);
}

// The ordered filters of one list of a cursor: ascending Kind, and within a
// kind of filters added with OrderFlag descending Level. Owns its filters.
class TBRNLocalFilters {
 public:
  explicit TBRNLocalFilters(TBRNFilterCursor& cursor);
  ~TBRNLocalFilters();
  TBRNLocalFilters(const TBRNLocalFilters&) = delete;
  TBRNLocalFilters& operator=(const TBRNLocalFilters&) = delete;

  int32_t GetCount() const { return int32_t(Items.size()); }
  TBRNLocalFilter* GetItem(int32_t index) const { return Items[size_t(index)].get(); }
  int32_t GetNextHandle() const { return NextHandle; }
  // For tests of the handle wrap.
  void SetNextHandle(int32_t value) { NextHandle = value; }

  // Takes filter over, gives it the next handle (1 after 2147483647) and
  // answers it.
  TBRNLocalFilter* Add(std::unique_ptr<TBRNLocalFilter> filter, bool orderFlag);
  // Raises 1001 "Filter not found" through the cursor when none has handle.
  TBRNLocalFilter* FindFilter(int32_t handle);
  void Remove(TBRNLocalFilter* filter);
  void Clear();
  bool AnyActive() const;
  // Whether an active filter of the list computes values.
  bool AnyActiveComputing() const;
  // Whether every active filter of the selection accepts rowValues.
  bool RowPassesAll(const TBRNRowValues& rowValues,
                    TBRNFilterSelection selection = TBRNFilterSelection::All);
  void UpdateRowAll(int32_t rowNo, const TBRNRowValues& rowValues);
  void RemoveRowAll(int32_t rowNo);
  // Builds an active filter that computes no values on the rows of the
  // active ones before it that compute none (from nothing when there is
  // none); a filter that computes values only takes a new BuildStamp.
  void BuildOne(TBRNLocalFilter* filter, int32_t size, int32_t indexNo);
  void BuildFrom(int32_t startIndex, int32_t size, int32_t indexNo);
  // ANDs the rows of the active filters of the selection into target (the
  // first one assigns when first is false).
  void Combine(TBRNSparseBitmap& target, TBRNLocalFilter* rangeTarget, bool& first, bool& hasRange,
               bool& hasFilter, TBRNFilterSelection selection = TBRNFilterSelection::All);

 private:
  TBRNFilterCursor& Cursor;
  int32_t NextHandle = 0;
  std::vector<std::unique_ptr<TBRNLocalFilter>> Items;
};

}  // namespace brn
