// Row editing, row locks, locate and find of the local cursor, its table
// transactions and the server's position sync.
#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "execution/cursors/indexed_local_cursor.h"
#include "execution/cursors/local_cursor.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "storage/rows/row_file.h"
#include "storage/tables/table_environment.h"

namespace brn {

namespace {

constexpr int32_t kConstraintErrorCode = 1009;
constexpr int32_t kLocateErrorCode = 1002;

bool pessimistic(TBRNVirtualTableManager& manager) {
  return manager.GetEnvironment().GetTableSettings().RecordLockProtocol ==
         kBRNRecordLockPessimistic;
}

int32_t indexPosition(TBRNIndexes& indexes, const TBRNIndex* index) {
  for (int32_t i = 0; i < indexes.Count(); ++i) {
    if (indexes.GetItem(i) == index) return i;
  }
  throw std::logic_error("the index is not one of the cursor's indexes");
}

// The chosen columns as key columns, each compared under its own
// collation.
void fillKeyColumns(TBRNBookmarkColumns& target, TBRNMappedCursorColumns& columns) {
  for (int32_t k = 0; k < columns.Count(); ++k) {
    TBRNColumn* column = columns.GetColumn(k)->GetTableColumn();
    std::unique_ptr<TBRNConfigObject> item(target.NewItem());
    auto* keyColumn = static_cast<TBRNBookmarkColumn*>(item.get());
    keyColumn->SetColumn(column);
    if (column != nullptr) keyColumn->SetCollation(column->Collation);
    target.AddObject(item.get());
    item.release();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Row locks

void TBRNLocalCursor::LockRow(TBRNCursorRow& row, int32_t, int32_t) {
  runOperation(kOpLockRow, [&] { locks_.Lock(row, true); });
}

void TBRNLocalCursor::UnlockRow(TBRNCursorRow& row) {
  runOperation(kOpUnlockRow, [&] { locks_.Release(row.RowNumber, true); });
}

void TBRNLocalCursor::UnlockAllRows() {
  // CloseCursor calls this while closing, outside the operation frame.
  if (closing_) {
    locks_.ReleaseAll();
  } else {
    runOperation(kOpUnlockAllRows, [&] { locks_.ReleaseAll(); });
  }
}

// ---------------------------------------------------------------------------
// Reading and writing rows

void TBRNLocalCursor::InitializeRow(TBRNCursorRow& row) {
  runOperation(kOpInitializeRow, [&] {
    row.Clear();
    tableManager_.ComputeColumns(row.Values);
  });
}

void TBRNLocalCursor::GetCurrentRow(TBRNCursorRow& cursorRow, bool forUpdate) {
  runOperation(kOpGetCurrentRow, [&] {
    if (!forUpdate) {
      ReadRow(cursorRow);
      return;
    }
    const int32_t row = cursorRow.RowNumber;
    if (pessimistic(tableManager_)) {
      locks_.Lock(cursorRow, false);
    } else {
      tableManager_.CheckRowCurrent(row, cursorRow.RowVersion, cursorRow.UpdateCounter, false,
                                    false);
    }
    if (CheckTableChanged()) RestorePosition();
    ReadRow(cursorRow);
    try {
      tableManager_.CheckRowVisible(row, cursorRow.RowNumber);
    } catch (...) {
      // The table manager released the row's lock with its failure: the
      // cursor forgets it too, explicit or not.
      locks_.Forget(row);
      throw;
    }
  });
  if (!forUpdate) afterMove(kDirectionNone);
}

void TBRNLocalCursor::checkConstraint(const TBRNRowValues& values) {
  if (constrainedLevels_ == 0 || !GetFiltered()) return;
  if (!levels_.RowPassesAll(values, constrainedLevels_)) RaiseConstraintError();
}

void TBRNLocalCursor::loadWrittenRow(int32_t row) {
  untilSettled([&](bool& restart) { rowNavigator_->GotoWrittenRow(row, restart); });
}

bool TBRNLocalCursor::InsertRow(TBRNCursorRow& row) {
  const bool inserted = runOperation(kOpInsertRow, [&] {
    // An insert reads no row of the set: the filters computing values still
    // to be built stay so.
    TDeferComputing defer(*this);
    CheckReadOnly();
    checkConstraint(row.Values);
    int32_t rowNumber = 0;
    int32_t version = 0;
    int32_t counter = 0;
    if (!tableManager_.InsertRowWithTriggers(row.Values, rowNumber, version, counter)) return false;
    // The cursor's own write: its filters follow it row by row below
    // instead of being rebuilt.
    lastChangeCount_ = tableManager_.GetChangeCount();
    loadWrittenRow(rowNumber);
    row.RowNumber = rowNumber;
    row.RowStatus = 0;
    row.RowVersion = version;
    row.UpdateCounter = counter;
    UpdateFiltersForRow(rowNumber, 0, row.Values);
    RestorePositionOnWrittenRow();
    return true;
  });
  afterMove(kDirectionNone);
  return inserted;
}

bool TBRNLocalCursor::UpdateRow(TBRNCursorRow& row) {
  const bool written = runOperation(kOpUpdateRow, [&] {
    CheckReadOnly();
    // A refused row keeps its edit open: the caller may correct it.
    checkConstraint(row.Values);
    int32_t counter = row.UpdateCounter;
    bool done = false;
    // Written or not, the edit ends here. Only the pessimistic protocol
    // takes edit locks; the cursor releases just the one its edit took.
    try {
      done = tableManager_.UpdateRowWithTriggers(this, row.Values, row.RowNumber, row.RowVersion,
                                                 counter);
    } catch (...) {
      try {
        locks_.Release(row.RowNumber, false);
      } catch (...) {  // the update's failure is the one reported
      }
      throw;
    }
    locks_.Release(row.RowNumber, false);
    if (!done) return false;
    lastChangeCount_ = tableManager_.GetChangeCount();
    loadWrittenRow(row.RowNumber);
    row.UpdateCounter = counter;
    UpdateFiltersForRow(row.RowNumber, row.RowStatus, row.Values);
    RestorePosition();
    return true;
  });
  afterMove(kDirectionNone);
  return written;
}

bool TBRNLocalCursor::DeleteRow(TBRNCursorRow& row) {
  const bool deleted = runOperation(kOpDeleteRow, [&] {
    CheckReadOnly();
    int32_t counter = row.UpdateCounter;
    const bool done = tableManager_.DeleteRowWithTriggers(this, row.Values, row.RowNumber,
                                                          row.RowVersion, counter);
    locks_.Release(row.RowNumber, true);
    // A delete also ends an edit of the row: a lock byte left on a freed
    // block would refuse edits of whatever row reuses it.
    locks_.Release(row.RowNumber, false);
    if (!done) return false;
    lastChangeCount_ = tableManager_.GetChangeCount();
    loadWrittenRow(row.RowNumber);
    row.RowStatus = kRowDeleted;
    row.UpdateCounter = counter;
    UpdateFiltersForRow(row.RowNumber, kRowDeleted, row.Values);
    RestorePosition();
    return true;
  });
  afterMove(kDirectionNone);
  return deleted;
}

void TBRNLocalCursor::CancelRow(TBRNCursorRow& row) {
  runOperation(kOpCancelRow, [&] {
    locks_.Release(row.RowNumber, false);
    row.Values.SetAllModified(false);
  });
}

void TBRNLocalCursor::FlushCursor() {
  runOperation(kOpFlushCursor, [&] { tableManager_.Flush(); });
}

void TBRNLocalCursor::EmptyCursor(bool skipScan) {
  runOperation(kOpEmptyCursor, [&] {
    CheckReadOnly();
    if (!tableManager_.EmptyTable(skipScan)) return;
    // The rows the filters and the position referred to are gone.
    CheckTableChanged(true);
    RestorePosition();
  });
  afterMove(kDirectionNone);
}

void TBRNLocalCursor::UpdateFiltersForRow(int32_t row, uint8_t status,
                                          const TBRNRowValues& values) {
  if (fixedRowSet_) return;
  sizeFilterSet();
  if (filtered_) levels_.UpdateRow(row, status == kRowDeleted, values);
  // Filters computing values still to be built stay so: their build, on
  // the rows as they are then, takes this row in.
  std::optional<TDeferComputing> defer;
  if (computingPending_) defer.emplace(*this);
  BuildFilterSet();
}

void TBRNLocalCursor::RaiseConstraintError() {
  throw EBRNException(kConstraintErrorCode,
                      "The cursor is constrained and this row violates the current cursor "
                      "constraint condition(s)");
}

void TBRNLocalCursor::RaiseLocateError(const std::string& reason) {
  throw EBRNException(kLocateErrorCode, FormatText("A locate error occurred (%s)", {reason}));
}

// ---------------------------------------------------------------------------
// Table transactions

void TBRNLocalCursor::StartTableTransaction() {
  CheckReadOnly();
  tableManager_.StartTransaction();
  CheckTableChanged();
}

void TBRNLocalCursor::FlushTableTransaction() {
  tableManager_.FlushTransaction();
}

void TBRNLocalCursor::CommitTableTransaction() {
  tableManager_.CommitTransaction();
}

void TBRNLocalCursor::RollbackTableTransaction() {
  tableManager_.RollbackTransaction();
  CheckTableChanged();
}

// ---------------------------------------------------------------------------
// The search window, locate and find

bool TBRNLocalCursor::SearchKeyActiveFor(int32_t indexNumber) const {
  return searchWindow_ != nullptr && searchWindow_->GetIndexNumber() == indexNumber;
}

int32_t TBRNLocalCursor::CompareWithSearchKey(const TBRNKeyValues& key) const {
  return searchWindow_ != nullptr ? searchWindow_->Compare(key) : 0;
}

bool TBRNLocalCursor::findThroughIndex(int32_t indexNumber, const TBRNValues& values,
                                       int32_t partialLength, bool caseInsensitive, bool window) {
  TBRNCursorIndexNavigator& navigator = GetIndexNavigator(indexNumber);
  bool matched = false;
  untilSettled([&](bool& restart) {
    if (window)
      searchWindow_ = std::make_unique<TBRNCursorSearchWindow>(
          indexNumber, navigator.GetLayout(), values, caseInsensitive, partialLength);
    try {
      matched = navigator.FindKey(values, partialLength, restart, caseInsensitive) == 0;
    } catch (...) {
      searchWindow_.reset();
      throw;
    }
    searchWindow_.reset();
    if (restart) return;
    PositionOnRow(navigator.GetRowNumber(), kDirectionNone, restart);
  });
  return matched;
}

bool TBRNLocalCursor::currentRowMatches(TBRNMappedCursorColumns& columns, const TBRNValues& values,
                                        int32_t partialLength, bool caseInsensitive) {
  TBRNBookmarkColumns keyColumns(this);
  fillKeyColumns(keyColumns, columns);
  return CurrentRowMatchesKey(keyColumns, values, partialLength, caseInsensitive);
}

bool TBRNLocalCursor::LocateRow(TBRNMappedCursorColumns& columns, TBRNValues& keyValues,
                                int32_t partialLength, bool caseInsensitive) {
  const bool found = runOperation(kOpLocateRow, [&] {
    bool matched = false;
    if (TBRNIndex* index = FindIndexForColumns(columns, caseInsensitive)) {
      CheckTableChanged();
      matched = findThroughIndex(indexPosition(GetIndexes(), index), keyValues, partialLength,
                                 caseInsensitive, true);
    } else {
      TBRNBookmarkColumns keyColumns(this);
      fillKeyColumns(keyColumns, columns);
      std::unique_ptr<TBRNCursorRow> scratch = CreateRow();
      // The cursor's own order: the first match met is the one wanted.
      FirstRow();
      while (!GetEof()) {
        ReadRow(*scratch);
        if (scratch->Values.CompareWithKey(keyValues, partialLength, caseInsensitive, keyColumns) ==
            0) {
          matched = true;
          break;
        }
        NextRow();
      }
    }
    RestorePosition();
    return matched;
  });
  const bool accepted = afterMove(kDirectionNone);
  if (found || !accepted)
    return currentRowMatches(columns, keyValues, partialLength, caseInsensitive);
  return false;
}

bool TBRNLocalCursor::FindRowByKey(TBRNContainedCursorKeyValues&, bool, bool) {
  return false;
}

bool TBRNIndexedLocalCursor::FindRowByKey(TBRNContainedCursorKeyValues& keyValues, bool partial,
                                          bool caseInsensitive) {
  const int32_t partialLength = partial ? GetPartialKeyLength(keyValues) : 0;
  const bool found = runOperation(kOpFindRowByKey, [&] {
    TBRNCursorIndexNavigator& navigator = GetActiveNavigator();
    navigator.SelectIndex();
    CheckTableChanged();
    // Nearest: the first key not below the values; else only equal keys.
    return findThroughIndex(activeIndex_, keyValues, partialLength, caseInsensitive, !partial);
  });
  if (afterMove(kDirectionNone)) return found;
  TBRNIndex* index = GetCursorActiveIndex();
  return index != nullptr &&
         CurrentRowMatchesKey(*index->Columns, keyValues, partialLength, caseInsensitive);
}

// ---------------------------------------------------------------------------
// The server's position

void TBRNLocalCursor::syncToRowID(int32_t id, bool clientBof, bool clientEof) {
  CheckTableChanged();
  TBRNCursorRowsetNavigator& rows = *rowNavigator_;
  if (id <= 0) {
    // As namesNoRow: a client that has not stood on a row yet.
    rows.ClearCurrentRow();
    rows.SetBof(clientBof);
    rows.SetEof(clientEof);
    UpdateBofEof();
    return;
  }
  // A step towards the edge and back: the edge flag holds when the step
  // found no row to stand on; the other flag is kept.
  auto probeEdge = [&](bool forward, bool& restart) {
    auto step = [&](bool ahead) {
      if (ahead) {
        rows.Next(restart);
      } else {
        rows.Prior(restart);
      }
    };
    const bool other = forward ? rows.GetBof() : rows.GetEof();
    step(forward);
    if (restart) return;
    if (!(forward ? rows.GetEof() : rows.GetBof())) {
      step(!forward);
      if (restart) return;
    }
    if (forward) {
      rows.SetBof(other);
    } else {
      rows.SetEof(other);
    }
  };
  untilSettled([&](bool& restart) {
    if (!gotoRowID(id, restart)) {
      if (restart) return;
      // The row is gone: the nearest row shown after its place.
      rows.GotoRowNumber(id, kDirectionForward, restart);
      if (restart) return;
      bool stop = false;
      if (rows.GetRowNumber() == 0 || !rows.AcceptRow(rows.GetRowNumber(), kDirectionForward, stop))
        rows.SeekAcceptedRow(kDirectionForward, restart);
      if (restart || rows.GetRowNumber() == 0) return;
    }
    // The client's BOF and EOF where they still hold.
    rows.SetBof(false);
    rows.SetEof(false);
    if (clientBof) probeEdge(false, restart);
    if (!restart && clientEof && !rows.GetBof()) probeEdge(true, restart);
  });
  UpdateBofEof();
}

bool TBRNLocalCursor::namesNoRow(const TBRNContainedBookmarkValues& bookmark, int32_t index) {
  // A primary key is never NULL, and the keys of the other indexes carry the
  // row's identifier, which is never 0; a text index's key may be NULL
  // throughout, so its bookmark is always looked up.
  const int32_t kind = GetIndexes().GetItem(index)->IndexType;
  if (kind != kIndexPrimaryKey && !IndexKeyHasRowID(kind)) return false;
  if (bookmark.GetRowID() != 0) return false;
  for (int32_t i = 0; i < bookmark.GetCount(); ++i)
    if (!bookmark.GetItem(i)->GetNull()) return false;
  return true;
}

void TBRNLocalCursor::SyncToBookmark(TBRNContainedBookmarkValues& bookmark, bool clientBof,
                                     bool clientEof) {
  if (positionSynced_) return;
  struct TSynced {
    bool& flag;
    ~TSynced() { flag = true; }
  } synced{positionSynced_};
  const int32_t index = GetActiveIndex();
  if (closed_ || closing_) throw std::logic_error("operation on a closed cursor");
  if (index < 0) {
    syncToRowID(bookmark.GetRowID(), clientBof, clientEof);
    return;
  }
  TBRNCursorIndexNavigator& navigator = GetIndexNavigator(index);
  CheckTableChanged();
  if (namesNoRow(bookmark, index)) {
    // Looking the NULL key up would place the cursor on the first key, and
    // the client's next step would then skip that row.
    navigator.ClearCurrentRow();
    navigator.SetBof(clientBof);
    navigator.SetEof(clientEof);
    rowNavigator_->ClearCurrentRow();
    rowNavigator_->SetBof(clientBof);
    rowNavigator_->SetEof(clientEof);
    UpdateBofEof();
    return;
  }
  untilSettled([&](bool& restart) {
    navigator.GotoKey(bookmark, restart);
    if (restart) return;
    // A key gone, outside the range or of a row the cursor does not show:
    // the nearest visible key (before the range the first, after it the
    // last).
    bool stop = false;
    if (navigator.GetRowNumber() == 0 ||
        !navigator.AcceptRow(navigator.GetRowNumber(), kDirectionForward, stop)) {
      navigator.SeekAcceptedRow(kDirectionForward, restart);
      if (restart) return;
    }
    navigator.Resynchronize(clientBof, clientEof, restart);
    if (restart) return;
    PositionOnRow(navigator.GetRowNumber(), kDirectionNone, restart);
  });
  UpdateBofEof();
}

}  // namespace brn
