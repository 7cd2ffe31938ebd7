#include "execution/filters/local_filter.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <utility>

#include "execution/evaluator/evaluator_context.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/filters/range_filters.h"
#include "foundation/core/forward_run_counter.h"
#include "foundation/runtime/interlocked.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/indexes.h"
#include "sql/evaluator/expr_program.h"
#include "storage/cursors/cursor.h"
#include "storage/indexes/index_file.h"
#include "storage/rows/row_file.h"
#include "storage/tables/table_manager.h"

namespace brn {

// ---------------------------------------------------------------------------
// TBRNFilterCursor

bool TBRNFilterCursor::RowInRange(TBRNLocalFilter&, const TBRNRowValues&, int32_t) {
  return true;
}

void TBRNFilterCursor::FillSequenceRange(TBRNSeqRangeFilter&, int32_t) {}

void TBRNFilterCursor::RaiseFilterError(const std::string& detail) {
  throw EBRNException(kFilterErrorCode, FormatText("A filter error occurred (%s)", {detail}));
}

TBRNCursorColumns* TBRNFilterCursor::GetFilterColumns() {
  return nullptr;
}

std::unique_ptr<TBRNCursorRow> TBRNFilterCursor::CreateFilterRow() {
  return nullptr;
}

void TBRNFilterCursor::CompleteFilterRow(TBRNCursorRow&, const std::vector<int32_t>&) {}

// ---------------------------------------------------------------------------
// TBRNLocalFilter

TBRNLocalFilter::TBRNLocalFilter(TBRNFilterCursor& cursor)
    : Rows(std::make_unique<TBRNSparseBitmap>(true, true, 0)), Cursor(cursor) {
  TBRNTableManager& table = cursor.GetFilterTable();
  KeyNavigatorCount = table.GetIndexes() != nullptr ? table.GetIndexes()->Count() : 0;
  KeyNavigators.resize(size_t(KeyNavigatorCount));
}

TBRNLocalFilter::~TBRNLocalFilter() {
  // Its list handed the bounds over before it let the filter go (Remove,
  // Clear); a range still borrowing here is one going with the filter's
  // level, whose ranges go first: only the link remains to cut.
  if (keyBoundsBorrower_ != nullptr) keyBoundsBorrower_->lender_ = nullptr;
}

void TBRNLocalFilter::HandOverKeyBounds() {
  if (keyBoundsBorrower_ != nullptr) keyBoundsBorrower_->settleBounds();
}

void TBRNLocalFilter::SetActive(bool value) {
  if (Active == value) return;
  Active = value;
  if (!Active) {
    Rows->ClearAll();
    ForgetKeyBounds();
  }
}

void TBRNLocalFilter::NoteKeyBound(int32_t indexNo, const TBRNKeyValues& key, bool first) {
  HandOverKeyBounds();
  if (first) {
    const TBRNIndexKeyLayout* layout =
        indexNo >= 0 && indexNo < Cursor.GetFilterTable().FileContext().GetIndexCount()
            ? Cursor.GetFilterTable().FileContext().GetIndexLayout(indexNo)
            : nullptr;
    KeyBoundsIndex = -1;
    if (layout == nullptr) return;
    if (!KeyBoundsLow || &KeyBoundsLow->GetLayout() != layout) {
      KeyBoundsLow = std::make_unique<TBRNContainedIndexKeyValues>(*layout);
      keyBoundsHigh_ = std::make_unique<TBRNContainedIndexKeyValues>(*layout);
    }
    // A key without every column of the index bounds nothing: a missing
    // column would stand lowest or highest depending on its direction.
    if (key.GetCount() < KeyBoundsLow->GetCount()) return;
    for (int32_t i = 0; i < KeyBoundsLow->GetCount(); ++i)
      CopyKeyColumnValue(*KeyBoundsLow->GetItem(i), *key.GetItem(i));
    KeyBoundsIndex = indexNo;
    // The one key met so far is both bounds.
    keyBoundsOneKey_ = true;
    return;
  }
  if (KeyBoundsIndex != indexNo) return;
  for (int32_t i = 0; i < keyBoundsHigh_->GetCount(); ++i)
    CopyKeyColumnValue(*keyBoundsHigh_->GetItem(i), *key.GetItem(i));
  keyBoundsOneKey_ = false;
}

void TBRNLocalFilter::KeepEmptiedNodes() {
  if (Rows->CountSet() != 0)
    throw std::logic_error("KeepEmptiedNodes: the filter's set already holds rows");
  ForgetKeyBounds();
  // A set without nodes below its root (a new filter's) only needs its root
  // to choose: each node passes the choice on to the nodes made below it.
  if (Rows->Root->ChildCount == 0) {
    Rows->Root->FreeEmptyNodes = false;
    return;
  }
  const int32_t size = Rows->Size;
  Rows = std::make_unique<TBRNSparseBitmap>(false, true, 0);
  Rows->Size = size;
}

void TBRNLocalFilter::Prepare(int32_t) {}
void TBRNLocalFilter::Unprepare() {}
void TBRNLocalFilter::Optimize() {}
void TBRNLocalFilter::MergeRange(TBRNLocalFilter*) {}

bool TBRNLocalFilter::RowPasses(const TBRNRowValues&) {
  return true;
}

void TBRNLocalFilter::UpdateRow(int32_t rowNo, const TBRNRowValues& rowValues) {
  ForgetKeyBounds();
  if (Rows->Size < rowNo) Rows->Size = rowNo;
  if (RowPasses(rowValues))
    Rows->SetBit(rowNo);
  else
    Rows->ClearBit(rowNo, true);
}

void TBRNLocalFilter::AddRow(int32_t rowNo, const TBRNRowValues&) {
  ForgetKeyBounds();
  if (Rows->Size < rowNo) Rows->Size = rowNo;
  Rows->SetBit(rowNo);
}

void TBRNLocalFilter::RemoveRow(int32_t rowNo) {
  ForgetKeyBounds();
  if (Rows->Size < rowNo) Rows->Size = rowNo;
  Rows->ClearBit(rowNo, true);
}

TBRNFilterRowsetNavigator& TBRNLocalFilter::GetScanNavigator() {
  if (!ScanNavigator) ScanNavigator = std::make_unique<TBRNFilterRowsetNavigator>(*this);
  return *ScanNavigator;
}

TBRNFilterIndexNavigator& TBRNLocalFilter::GetKeyNavigator(int32_t indexNo) {
  TBRNTableManager& table = Cursor.GetFilterTable();
  const int32_t count = table.GetIndexes() != nullptr ? table.GetIndexes()->Count() : 0;
  if (indexNo < 0 || indexNo >= count)
    throw std::logic_error("GetKeyNavigator: the table has no index " + std::to_string(indexNo));
  // Indexes added since the filter was created get navigators too; a
  // navigator whose index was replaced (its layout is gone) is made anew.
  if (count > KeyNavigatorCount) {
    KeyNavigatorCount = count;
    KeyNavigators.resize(size_t(count));
  }
  auto& navigator = KeyNavigators[size_t(indexNo)];
  if (navigator && &navigator->GetLayout() != table.FileContext().GetIndexLayout(indexNo))
    navigator.reset();
  if (!navigator) navigator = std::make_unique<TBRNFilterIndexNavigator>(*this, indexNo);
  navigator->SelectIndex();
  return *navigator;
}

// ---------------------------------------------------------------------------
// TBRNFilterRowsetNavigator

namespace {

// Reads rows through the row cache with read-ahead and releases each one.
// A restart of the cache calls the scan again from the beginning.
class RowReader {
 public:
  explicit RowReader(TBRNTableManager& table)
      : file_(*table.GetRowsetManager()),
        own_(std::in_place, table.GetColumns(), &table),
        values_(*own_) {
    values_.Evaluator = &table.GetEvaluator();
    values_.Context = &table.GetContext();
  }
  // Reads through values, made by the caller for table's columns and kept
  // between scans.
  RowReader(TBRNTableManager& table, TBRNRowsetRowValues& values)
      : file_(*table.GetRowsetManager()), values_(values) {
    values_.Evaluator = &table.GetEvaluator();
    values_.Context = &table.GetContext();
  }
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;

  // Pins row n; nullptr with restart set when the file changed meanwhile.
  TBRNRowsetRow* Read(int32_t n, int32_t readAhead, bool& restart) {
    return file_.GetRowChecked(n, readAhead > 1, 1, readAhead, restart);
  }
  // The values stay bound to the released block until the next Bind (each
  // binding costs a pass over the values); nothing reads them in between.
  ~RowReader() { values_.SetRow(nullptr); }
  void Release(TBRNRowsetRow* row) { file_.ReleaseRow(row); }
  TBRNRowsetRowValues& Bind(TBRNRowsetRow* row) {
    values_.SetRow(row);
    return values_;
  }
  int32_t SlotCount() const { return file_.GetBlockCount(); }
  // Asks the memory for the rows ahead of row n (see
  // TBRNTableFileManager::PrefetchAhead).
  [[gnu::always_inline]] void PrefetchAhead(int32_t n, int32_t span) const {
    file_.PrefetchAhead(n, span);
  }
  int32_t DefaultReadAhead() const { return std::max(1, file_.GetReadAheadCount()); }

 private:
  TBRNRowsetManager& file_;
  std::optional<TBRNRowsetRowValues> own_;
  TBRNRowsetRowValues& values_;
};

// Releases a pinned row when the scope ends.
struct RowPin {
  RowReader& Reader;
  TBRNRowsetRow* Row;
  ~RowPin() {
    if (Row != nullptr) Reader.Release(Row);
  }
};

// Visits the rows Rows holds (setOnly) or every slot 1..count; visit answers
// whether the row stays (Mode 2) or is added. A restart begins again.
template <typename Visit>
void scanRows(TBRNTableManager& table, TBRNSparseBitmap& rows, bool setOnly, Visit visit) {
  RowReader reader(table);
  for (int32_t attempt = 0;; ++attempt) {
    const int32_t count = reader.SlotCount();
    // Rows above the set's size (rows added since it was sized) stay out.
    const int32_t limit = std::min(count, rows.Size);
    bool restart = false;
    if (!setOnly) rows.ClearAll();
    int32_t n = 0;
    // Only bits at or below the current row are cleared: the run ahead stays.
    TBRNForwardRunCounter run;
    while (true) {
      int32_t readAhead = reader.DefaultReadAhead();
      if (setOnly) {
        if (!rows.FindNextSet(n) || n > limit) break;
        readAhead = std::min(readAhead, run.Count(rows, n, readAhead));
      } else {
        if (++n > limit) break;
        readAhead = std::min(readAhead, limit - n + 1);
        // Each row's buffer and bytes are allocated apart from their
        // neighbours': the rows ahead are asked of the memory while this
        // one is tested.
        reader.PrefetchAhead(n, limit - n + 1);
      }
      TBRNRowsetRow* row = reader.Read(n, readAhead, restart);
      if (row == nullptr) {
        if (!restart) throw std::logic_error("row scan: row not found");
        break;
      }
      RowPin pin{reader, row};
      const bool deleted = row->Status == kRowDeleted;
      const bool keep = !deleted && visit(n, reader.Bind(row));
      if (setOnly) {
        if (!keep) rows.ClearBit(n, true);
      } else if (keep) {
        rows.SetBit(n);
      }
    }
    if (!restart) return;
    if (attempt > 1000) throw std::runtime_error("row scan: the table keeps changing");
  }
}

}  // namespace

TBRNFilterRowsetNavigator::TBRNFilterRowsetNavigator(TBRNLocalFilter& filter)
    : TBRNRowsetNavigator(filter.GetCursor().GetFilterTable().GetRowsetManager()),
      Filter(filter),
      table_(filter.GetCursor().GetFilterTable()) {}

TBRNFilterRowsetNavigator::~TBRNFilterRowsetNavigator() = default;

TBRNCursorRow& TBRNFilterRowsetNavigator::CompleteRow(int32_t rowNo, const TBRNValues& values,
                                                      const std::vector<int32_t>& reads) {
  // A query over the cursor may add the values it computes to the
  // cursor's row after this filter was built (a view's select items over
  // the cursor of the view it reads): a row made before holds no place for
  // them and is made again.
  if (!CursorRow || !CursorRow->FitsCursorColumns()) {
    CursorRow.reset();
    CursorRow = Filter.GetCursor().CreateFilterRow();
    if (!CursorRow) throw std::logic_error("the filter's cursor computes no values of its rows");
  }
  TBRNCursorRow& row = *CursorRow;
  row.Values.Assign(values);
  row.RowNumber = rowNo;
  Filter.GetCursor().CompleteFilterRow(row, reads);
  return row;
}

void TBRNFilterRowsetNavigator::EvaluateRows(TBRNSparseBitmap& rows, int32_t mode,
                                             TBRNLocalExprEvaluator& evaluator,
                                             TBRNEvaluatorContext& context,
                                             TBRNExprToken* condition, int32_t slot,
                                             TBRNExprProgram* program) {
  const size_t entry = size_t(slot);
  if (context.CurrentRows.size() <= entry) context.CurrentRows.resize(entry + 1);
  const TBRNValues* previous = context.CurrentRows[entry];
  struct RestoreRow {
    TBRNEvaluatorContext& Context;
    size_t Slot;
    const TBRNValues* Previous;
    ~RestoreRow() { Context.CurrentRows[Slot] = Previous; }
  } restore{context, entry, previous};
  scanRows(table_, rows, mode == 2, [&](int32_t rowNo, TBRNRowsetRowValues& values) {
    ++RowsRead;
    const TBRNValues* tested = &values;
    if (CompleteRows) tested = &CompleteRow(rowNo, values, CompleteReads).Values;
    context.CurrentRows[entry] = tested;
    if (program != nullptr) return program->Test(evaluator);
    evaluator.Evaluate(condition);
    const TBRNValue* result = condition->Value;
    return result != nullptr && !result->GetNull() && result->GetAsBoolean();
  });
}

void ComputeKeyBounds(TBRNTableManager& table, const TBRNSparseBitmap& rows, int32_t indexNo,
                      TBRNKeyValues& low, TBRNKeyValues& high, TBRNRowsetRowValues* values) {
  TBRNIndexLayoutKeyValues* key = table.GetIndexKey(indexNo);
  const TBRNIndexKeyLayout& layout = key->GetLayout();
  const int32_t columns = layout.GetColumnCount();
  // key against bound in index order: negative below, positive above.
  auto compare = [&](const TBRNKeyValues& bound) {
    for (int32_t i = 0; i < columns; ++i) {
      const int32_t c =
          key->GetItem(i)->Compare(*bound.GetItem(i), 0, false, layout.GetColumn(i).Collation);
      const int32_t ordered = layout.GetColumn(i).Descending ? -c : c;
      if (ordered != 0) return ordered;
    }
    return 0;
  };
  // rows is walked in place (no copy of the set): a row is only read, and
  // a deleted one is passed over.
  std::optional<RowReader> readerHolder;
  if (values != nullptr)
    readerHolder.emplace(table, *values);
  else
    readerHolder.emplace(table);
  RowReader& reader = *readerHolder;
  for (int32_t attempt = 0;; ++attempt) {
    const int32_t limit = std::min(reader.SlotCount(), rows.Size);
    bool first = true;
    bool restart = false;
    int32_t n = 0;
    TBRNForwardRunCounter run;
    while (rows.FindNextSet(n) && n <= limit) {
      const int32_t readAhead =
          std::min(reader.DefaultReadAhead(), run.Count(rows, n, reader.DefaultReadAhead()));
      TBRNRowsetRow* row = reader.Read(n, readAhead, restart);
      if (row == nullptr) {
        if (!restart) throw std::logic_error("key bounds: row not found");
        break;
      }
      RowPin pin{reader, row};
      if (row->Status == kRowDeleted) continue;
      table.Keys().BuildIndexKey(reader.Bind(row), indexNo, false);
      const bool below = first || compare(low) < 0;
      const bool above = first || compare(high) > 0;
      for (int32_t i = 0; i < columns; ++i) {
        if (below) CopyKeyColumnValue(*low.GetItem(i), *key->GetItem(i));
        if (above) CopyKeyColumnValue(*high.GetItem(i), *key->GetItem(i));
      }
      first = false;
    }
    if (!restart) return;
    if (attempt > 1000) throw std::runtime_error("key bounds: the table keeps changing");
  }
}

void TBRNFilterRowsetNavigator::RemoveDeletedRows(TBRNSparseBitmap& rows, int32_t mode) {
  if (mode != 2) rows.Size = table_.GetRowsetManager()->GetBlockCount();
  scanRows(table_, rows, mode == 2, [](int32_t, TBRNRowsetRowValues&) { return true; });
}

void TBRNFilterRowsetNavigator::RemoveNullRows(TBRNSparseBitmap& rows, int32_t columnIndex) {
  scanRows(table_, rows, true, [this, columnIndex](int32_t, TBRNRowsetRowValues& values) {
    ++RowsRead;
    return columnIndex >= 0 && columnIndex < values.GetCount() &&
           !values.GetItem(columnIndex)->GetNull();
  });
}

bool TBRNFilterRowsetNavigator::ReadIntegerCells(
    int32_t columnIndex, std::vector<std::pair<int64_t, int32_t>>& entries) {
  entries.clear();
  TBRNSparseBitmap rows(true, true, 0);
  rows.Size = table_.GetRowsetManager()->GetBlockCount();
  bool integers = true;
  int32_t last = 0;
  scanRows(table_, rows, false, [&](int32_t rowNo, TBRNRowsetRowValues& values) {
    // A restart of the scan begins again from the first row.
    if (rowNo <= last) entries.clear();
    last = rowNo;
    ++RowsRead;
    const TBRNValue* cell =
        columnIndex >= 0 && columnIndex < values.GetCount() ? values.GetItem(columnIndex) : nullptr;
    if (cell == nullptr || cell->GetNull()) return false;
    const TBRNDataTypeCode type = cell->GetDataType();
    if (type != dtSmallInt && type != dtInteger && type != dtBigInt) {
      integers = false;
      return false;
    }
    entries.emplace_back(cell->GetAsBigInt(), rowNo);
    return false;
  });
  std::sort(entries.begin(), entries.end());
  return integers;
}

// ---------------------------------------------------------------------------
// TBRNFilterIndexNavigator

TBRNFilterIndexNavigator::TBRNFilterIndexNavigator(TBRNLocalFilter& filter, int32_t indexNo)
    : TBRNIndexNavigator(filter.GetCursor().GetFilterTable().GetIndexManager(), indexNo),
      Filter(filter),
      KeyValues(std::make_unique<TBRNContainedIndexKeyValues>(GetLayout())),
      StandardNulls(filter.GetCursor().GetStandardNulls()) {
  AcceptsEveryKey = true;
}

TBRNFilterIndexNavigator::~TBRNFilterIndexNavigator() = default;

bool TBRNFilterIndexNavigator::AddCurrentRow(TBRNSparseBitmap& rows) {
  const int32_t row = GetRowNumber();
  if (row <= 0 || row > rows.Size) return false;
  rows.SetBit(row);
  return true;
}

// ---------------------------------------------------------------------------
// TBRNLocalFilters

TBRNLocalFilters::TBRNLocalFilters(TBRNFilterCursor& cursor) : Cursor(cursor) {}

TBRNLocalFilters::~TBRNLocalFilters() {
  // No hand-over of borrowed bounds here (Clear's copy could throw): the
  // ranges of the list's level go before its lists, and a filter going
  // cuts the link of a range that outlives it.
  std::vector<std::unique_ptr<TBRNLocalFilter>> gone;
  gone.swap(Items);
}

TBRNLocalFilter* TBRNLocalFilters::Add(std::unique_ptr<TBRNLocalFilter> filter, bool orderFlag) {
  if (!filter) throw std::invalid_argument("TBRNLocalFilters::Add: no filter");
  filter->Handle = IncrementCounter(NextHandle, 1);
  size_t at = Items.size();
  while (at > 0 && Items[at - 1]->Kind > filter->Kind) --at;
  if (orderFlag) {
    while (at > 0 && Items[at - 1]->Kind == filter->Kind && Items[at - 1]->Level < filter->Level)
      --at;
  }
  TBRNLocalFilter* result = filter.get();
  Items.reserve((Items.size() + 8) / 8 * 8);
  Items.insert(Items.begin() + std::ptrdiff_t(at), std::move(filter));
  return result;
}

TBRNLocalFilter* TBRNLocalFilters::FindFilter(int32_t handle) {
  for (size_t i = 0; i < Items.size(); ++i) {
    TBRNLocalFilter* filter = Items[i].get();
    if (filter->Handle != handle) continue;
    filter->SetRebuildFollowers(false);
    filter->SetPosition(int32_t(i));
    for (size_t j = i; j < Items.size(); ++j) {
      if (Items[j]->Active && Items[j]->Level < 2) {
        filter->SetRebuildFollowers(true);
        break;
      }
    }
    return filter;
  }
  Cursor.RaiseFilterError("Filter not found");
  throw std::logic_error("RaiseFilterError returned");
}

void TBRNLocalFilters::Remove(TBRNLocalFilter* filter) {
  for (auto it = Items.begin(); it != Items.end(); ++it) {
    if (it->get() == filter) {
      filter->HandOverKeyBounds();
      std::unique_ptr<TBRNLocalFilter> gone = std::move(*it);
      Items.erase(it);
      return;
    }
  }
}

void TBRNLocalFilters::Clear() {
  for (const auto& filter : Items) filter->HandOverKeyBounds();
  std::vector<std::unique_ptr<TBRNLocalFilter>> gone;
  gone.swap(Items);
}

bool TBRNLocalFilters::AnyActive() const {
  return std::any_of(Items.begin(), Items.end(), [](const auto& f) { return f->Active; });
}

bool TBRNLocalFilters::AnyActiveComputing() const {
  return std::any_of(Items.begin(), Items.end(),
                     [](const auto& f) { return f->Active && f->ComputesValues(); });
}

bool TBRNLocalFilters::RowPassesAll(const TBRNRowValues& rowValues,
                                    TBRNFilterSelection selection) {
  for (const auto& filter : Items)
    if (filter->Active && FilterSelected(*filter, selection) && !filter->RowPasses(rowValues))
      return false;
  return true;
}

void TBRNLocalFilters::UpdateRowAll(int32_t rowNo, const TBRNRowValues& rowValues) {
  for (const auto& filter : Items)
    if (filter->Active) filter->UpdateRow(rowNo, rowValues);
}

void TBRNLocalFilters::RemoveRowAll(int32_t rowNo) {
  for (const auto& filter : Items)
    if (filter->Active) filter->RemoveRow(rowNo);
}

namespace {

// The numbers of the builds that filters were asked for: one sequence for
// every filter of every cursor, so that a filter made where another was
// freed never shows that one's number.
std::atomic<uint64_t> lastBuildStamp{0};

}  // namespace

void TBRNLocalFilters::BuildOne(TBRNLocalFilter* filter, int32_t size, int32_t indexNo) {
  if (size <= 0 || filter == nullptr || !filter->Active) return;
  filter->BuildStamp = lastBuildStamp.fetch_add(1, std::memory_order_relaxed) + 1;
  // Its cursor builds it once the conditions that compute nothing are
  // built, on the rows they keep.
  if (filter->ComputesValues()) return;
  filter->Rows->Size = size;
  int32_t mode = 0;
  if (filter->Level != 2) {
    // The rows come from the filters before it: bounds noted for the
    // filter's own rows before need not bound these.
    filter->ForgetKeyBounds();
    bool first = true;
    for (const auto& other : Items) {
      if (other.get() == filter) break;
      if (!other->Active || other->ComputesValues()) continue;
      if (first) {
        filter->Rows->Assign(*other->Rows);
        first = false;
      } else {
        filter->Rows->AndBitmap(*other->Rows);
      }
    }
    filter->Rows->Size = size;
    if (!first) mode = 2;
  }
  filter->Build(mode, indexNo);
}

void TBRNLocalFilters::BuildFrom(int32_t startIndex, int32_t size, int32_t indexNo) {
  for (int32_t i = std::max(0, startIndex); i < GetCount(); ++i)
    BuildOne(GetItem(i), size, indexNo);
}

void TBRNLocalFilters::Combine(TBRNSparseBitmap& target, TBRNLocalFilter* rangeTarget, bool& first,
                               bool& hasRange, bool& hasFilter, TBRNFilterSelection selection) {
  for (const auto& filter : Items) {
    if (!filter->Active || !FilterSelected(*filter, selection)) continue;
    if (filter->Kind == 0) {
      if (rangeTarget != nullptr) rangeTarget->MergeRange(filter.get());
      hasRange = true;
    } else {
      hasFilter = true;
    }
    if (!first) {
      target.Assign(*filter->Rows);
      first = true;
    } else {
      target.AndBitmap(*filter->Rows);
    }
  }
}

}  // namespace brn
