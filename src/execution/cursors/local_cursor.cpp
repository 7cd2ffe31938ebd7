#include "execution/cursors/local_cursor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "execution/cursors/cursor_read_scope.h"
#include "execution/evaluator/evaluator_context.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/filters/filter_expr.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/tables.h"
#include "metadata/core/config_root.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/ddl/view_manager.h"
#include "storage/rows/execution_seam.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// The code a failure of the cursor's destruction is logged with.
constexpr TBRNOperationCode kOpFreeCursor = 184;

}  // namespace

// ---------------------------------------------------------------------------
// Construction and closing

TBRNLocalCursor::TBRNLocalCursor(TBRNVirtualTableManager& tableManager, bool flag, bool readOnly,
                                 const std::string& name)
    : TBRNCursor(name, readOnly, flag, tableManager.TakeSpareCursorLists()),
      tableManager_(tableManager),
      baseTable_(dynamic_cast<TBRNTableManager*>(&tableManager)),
      levels_(*this),
      indexNavigators_(*this, tableManager),
      locks_(*this, tableManager) {
  copyDefinition();
  rowNavigator_ =
      std::make_unique<TBRNCursorRowsetNavigator>(*this, tableManager_.GetRowsetManager());
  rowNavigator_->GetCurrentValues().Evaluator = &tableManager_.GetEvaluator();
  rowNavigator_->GetCurrentValues().Context = &tableManager_.GetContext();
  indexNavigators_.Reset();
  filterSet_ = std::make_unique<TBRNSparseBitmap>(false, false, 0);
  filterSetView_ = filterSet_.get();
  AddFilterLevel();
  lastChangeCount_ = tableManager_.GetChangeCount();
  environment_ = &tableManager_.GetEnvironment();
  environment_->AddDependent(*this);
}

TBRNDefinitionCopy TBRNLocalCursor::currentDefinition() const {
  TBRNDefinitionCopy now;
  // Only a base table's cursors hand their lists on. Edits of a Transient
  // or Temporary table's definition mark no catalog modified, and the
  // engine makes a system table's: their copies are always made anew.
  if (baseTable_ == nullptr || baseTable_->FileContext().IsTransient() ||
      baseTable_->FileContext().IsTemporary())
    return now;
  if (tableManager_.GetEnvironment().GetSystemTableKind(baseTable_->GetBaseTable()) !=
      TBRNSystemTableKind::None)
    return now;
  TBRNColumns* columns = tableManager_.GetColumns();
  TBRNIndexes* indexes = tableManager_.GetIndexes();
  if (columns == nullptr || indexes == nullptr || columns->Config == nullptr) return now;
  // Edits not saved yet may have changed members in place, which moves no
  // stamp; a save moves the generation.
  if (columns->Config->GetRootModified()) return now;
  for (int32_t i = 0; i < columns->Count(); ++i) {
    const TBRNColumn* column = columns->GetItem(i);
    if (column->Generated || column->Computed || column->HasDefault) return now;
  }
  now.Columns = columns;
  now.Indexes = indexes;
  now.Epoch = columns->Config->GetChangeEpoch();
  now.ColumnsStamp = columns->GetEditStamp();
  now.IndexesStamp = indexes->GetEditStamp();
  now.CopyColumnsStamp = GetTableColumns().GetEditStamp();
  now.CopyIndexesStamp = GetIndexes().GetEditStamp();
  now.Generation = tableManager_.GetEnvironment().GetDefinitionGeneration();
  return now;
}

void TBRNLocalCursor::copyDefinition() {
  TBRNDefinitionCopy now = currentDefinition();
  if (now.Known() && now == DefinitionCopy) return;
  DefinitionCopy = TBRNDefinitionCopy();
  // Kept cursor columns point into the copy about to be replaced: they go
  // first (BuildColumns makes them anew).
  if (GetCursorColumns().Count() > 0) GetCursorColumns().Clear();
  GetTableColumns().Assign(tableManager_.GetColumns(), true);
  GetIndexes().Assign(tableManager_.GetIndexes(), true);
  if (!now.Known()) return;
  now.CopyColumnsStamp = GetTableColumns().GetEditStamp();
  now.CopyIndexesStamp = GetIndexes().GetEditStamp();
  DefinitionCopy = now;
}

void TBRNLocalCursor::putBackOrigins() noexcept {
  try {
    // The copies hold what the table's columns hold but the Origins while
    // the source is still what was copied.
    const TBRNDefinitionCopy now = currentDefinition();
    if (now.Known() && now == DefinitionCopy) {
      TBRNColumns& copies = GetTableColumns();
      const TBRNColumns& source = *tableManager_.GetColumns();
      for (int32_t i = 0; i < copies.Count(); ++i)
        copies.GetItem(i)->Origin = source.GetItem(i)->Origin;
      return;
    }
  } catch (...) {
    // Then the lists are not taken for a copy.
  }
  DefinitionCopy = TBRNDefinitionCopy();
}

void TBRNLocalCursor::EnvironmentClosing() noexcept {
  try {
    CloseCursor();
  } catch (const EBRNException& error) {
    logFailure(kOpFreeCursor, error);
  } catch (...) {
    // The database's close goes on.
  }
  environment_ = nullptr;
}

TBRNLocalCursor::~TBRNLocalCursor() {
  // The derived parts are gone: once closed, nothing reads the lists any
  // more, so they may go to the next cursor of the table.
  destroying_ = true;
  try {
    CloseCursor();
  } catch (const EBRNException& error) {
    logFailure(kOpFreeCursor, error);
  } catch (...) {
    // A destructor passes nothing on.
  }
}

void TBRNLocalCursor::operator delete(TBRNLocalCursor* cursor, std::destroying_delete_t) {
  // Only a cursor its database no longer holds may go back to its query:
  // a table that frees what it holds (its Clear) frees it for good.
  if (cursor->QueryLink != nullptr && cursor->Handle == 0 && !cursor->closed_ &&
      cursor->QueryLink->TakeBackFreedCursor(*cursor))
    return;
  // The complete object's address, taken while its type is still known.
  void* whole = dynamic_cast<void*>(cursor);
  cursor->~TBRNLocalCursor();
  ::operator delete(whole);
}

void TBRNLocalCursor::CloseCursor() {
  if (closed_ || closing_) return;
  if (readScopes_ > 0) throw std::logic_error("a cursor closed inside its read scope");
  closing_ = true;
  // Closed, or failed to close, the cursor is nothing the database must
  // close any more.
  if (TBRNTableEnvironment* environment = std::exchange(environment_, nullptr))
    environment->RemoveDependent(*this);
  if (TBRNQueryCursorLink* link = std::exchange(QueryLink, nullptr)) link->CursorClosed(*this);
  // The cache goes first: it is a cursor of the session's private cache
  // session, independent of this cursor's table.
  std::exception_ptr cacheFailure;
  try {
    endCachedUpdates();
  } catch (...) {
    cacheFailure = std::current_exception();
  }
  struct TDone {
    TBRNLocalCursor& cursor;
    ~TDone() {
      cursor.closing_ = false;
      cursor.closed_ = true;
    }
  } done{*this};
  // A lock that cannot be released must not keep the cursor's table user
  // and filters alive: the failure passes on once the cursor is closed.
  std::exception_ptr unlockFailure;
  try {
    UnlockAllRows();
  } catch (...) {
    unlockFailure = std::current_exception();
  }
  filterSetView_ = nullptr;
  levels_.Clear();
  filterSet_.reset();
  indexNavigators_.Clear();
  rowNavigator_.reset();
  // The users go in the reverse order of their making: first the table
  // the cursor reads, then each view it reads through, from the innermost
  // out. A view's last close frees its query and the derived tables its
  // definition holds; a table read under it must have been let go by then,
  // or its own close would run in a table the outer view's close already
  // handed on (kept, then dropped by a later release while still closing).
  std::vector<TBRNSchemaObjectManager*> views = std::move(referencedViews_);
  referencedViews_.clear();
  if (destroying_ && originsEdited_) putBackOrigins();
  std::exception_ptr closeFailure;
  try {
    tableManager_.Close(false, true);
  } catch (...) {
    closeFailure = std::current_exception();
  }
  for (TBRNSchemaObjectManager* view : views) {
    try {
      view->Close(false, true);
    } catch (...) {
      if (!closeFailure) closeFailure = std::current_exception();
    }
  }
  if (closeFailure) std::rethrow_exception(closeFailure);
  if (unlockFailure) std::rethrow_exception(unlockFailure);
  if (cacheFailure) std::rethrow_exception(cacheFailure);
  if (destroying_) donateLists();
}

void TBRNLocalCursor::donateLists() noexcept {
  // Only a base table's cursors hand theirs on: the manager outlives them
  // (its Close keeps the object), and its lists are what they copy.
  if (baseTable_ == nullptr) return;
  try {
    TBRNCursorLists lists;
    if (!TakeLists(lists)) return;
    // What the next cursor builds for itself starts empty, as in a new one:
    // its active index's bookmark, and its cursor columns unless they go
    // with the unedited copy they were built from (BuildColumns then keeps
    // them while their stamps hold). Bookmark columns built for an index
    // of that copy wait aside as the spare: the next cursor shows none
    // until it takes an index, and shows them only for that same index
    // while their build holds (SetActiveIndex).
    if (!lists.Copy.Known()) {
      lists.CursorColumns->Clear();
      lists.ColumnsBuiltStamp = 0;
      lists.SpareBookmarkColumns.reset();
      lists.SpareBookmarkBuilt = TBRNBookmarkBuild();
    } else if (lists.BookmarkBuilt.Index != nullptr) {
      std::swap(lists.BookmarkColumns, lists.SpareBookmarkColumns);
      std::swap(lists.BookmarkBuilt, lists.SpareBookmarkBuilt);
    }
    lists.BookmarkBuilt = TBRNBookmarkBuild();
    if (!lists.BookmarkColumns)
      lists.BookmarkColumns = std::make_unique<TBRNBookmarkColumns>(nullptr);
    else if (lists.BookmarkColumns->Count() > 0)
      lists.BookmarkColumns->Clear();
    lists.ActiveIndexName.clear();
    lists.BookmarkHasRowID = true;
    tableManager_.KeepSpareCursorLists(std::move(lists));
  } catch (...) {
    // The lists go with the cursor; the next one makes its own.
  }
}

void TBRNLocalCursor::AddFilterLevel() {
  levels_.Add(GetActiveIndex());
}

void TBRNLocalCursor::AddReferencedView(TBRNSchemaObjectManager* viewManager) {
  if (int32_t(referencedViews_.size()) >= kMaxReferencedViews) {
    std::string name;
    if (auto* object = viewManager->GetCatalogObject()) name = object->Name;
    RaiseViewNestingError(name);
  }
  referencedViews_.push_back(viewManager);
}

void TBRNLocalCursor::RaiseViewNestingError(const std::string& viewName) {
  throw EBRNException(
      kViewErrorCode,
      FormatText("An error occurred with the view %s (%s)",
                 {viewName, FormatText("Views cannot be nested more than %s levels deep",
                                       {std::to_string(kMaxReferencedViews)})}));
}

TBRNRangeFilter& TBRNLocalCursor::GetKeyRange() const {
  return *topLevel().KeyRange;
}

TBRNRangeFilter& TBRNLocalCursor::GetCombinedRange() const {
  return *topLevel().CombinedRange;
}

// ---------------------------------------------------------------------------
// The operation frame

void TBRNLocalCursor::logFailure(TBRNOperationCode code, const EBRNException& error) {
  try {
    tableManager_.GetEnvironment().LogFailedOperation(code, error);
  } catch (...) {
    // The failure being reported matters more than its log entry.
  }
}

void TBRNLocalCursor::reloadIndexes() {
  GetIndexes().Assign(tableManager_.GetIndexes(), true);
  const std::vector<int32_t> moved = indexNavigators_.Renew();
  levels_.FollowIndexes(moved);
  indexesReloaded(moved);
  updateFilteredFlag();
}

void TBRNLocalCursor::indexesReloaded(const std::vector<int32_t>&) {}

bool TBRNLocalCursor::CheckTableChanged(bool force) {
  if (fixedRowSet_) return false;
  // Another session's or process's confirmed write shows at the next move:
  // the cached blocks are checked against the table's change sequence
  // (one load from shared memory) and dropped when it moved.
  if (baseTable_ != nullptr) baseTable_->RefreshIfChanged();
  // A changed index list (an index added or dropped) makes every filter
  // stale, whatever the change count says.
  if (indexNavigators_.IndexesChanged()) {
    reloadIndexes();
    force = true;
  }
  int64_t count = tableManager_.GetChangeCount();
  if (!force && count == lastChangeCount_) return false;
  if (!force) changeTakenByMove_ = true;
  lastChangeCount_ = count;
  // Noted before the rebuild: a change found while it runs stays unseen.
  NoteQuerySourcesSeen();
  RebuildFilterSet();
  return true;
}

void TBRNLocalCursor::NoteQuerySourcesSeen() {
  if (QueryLink != nullptr && QueryLink->IsSensitiveResult())
    querySourcesSeen_ = QueryLink->SourcesGeneration(false);
}

bool TBRNLocalCursor::IsStale() {
  if (tableManager_.GetChangeCount() != lastChangeCount_) return true;
  // A live query result also goes stale when a table its conditions read
  // changed after its filters were built.
  return QueryLink != nullptr && QueryLink->IsSensitiveResult() &&
         QueryLink->SourcesGeneration(true) != querySourcesSeen_;
}

void TBRNLocalCursor::RestorePosition() {
  untilSettled([&](bool& restart) {
    int32_t row = GetRowNumber();
    if (row < 1) {
      rowNavigator_->ClearCurrentRow();
      return;
    }
    rowNavigator_->GotoRowNumber(row, kDirectionNone, restart);
    if (restart) return;
    // The row may have been deleted or left the filter set meanwhile: the
    // cursor then moves on to the nearest row it shows, never staying on a
    // row it does not.
    bool stop = false;
    if (!rowNavigator_->AcceptRow(row, kDirectionForward, stop))
      rowNavigator_->SeekAcceptedRow(kDirectionForward, restart);
  });
}

void TBRNLocalCursor::RestorePositionOnWrittenRow() {
  const int32_t row = GetRowNumber();
  bool stop = false;
  // The same question RestorePosition asks after reading the row again:
  // a row outside the filter set must not stay current.
  if (row >= 1 && rowNavigator_->AcceptRow(row, kDirectionForward, stop)) return;
  RestorePosition();
}

void TBRNLocalCursor::PositionOnRow(int32_t row, TBRNDirection direction, bool& restart) {
  restart = false;
  if (row <= 0) {
    rowNavigator_->ClearCurrentRow();
    return;
  }
  rowNavigator_->GotoRowNumber(row, direction, restart);
  if (restart) CheckTableChanged();
}

int32_t TBRNLocalCursor::GetOrderReadAhead(int32_t, TBRNDirection, int32_t defaultCount) {
  return defaultCount;
}

// ---------------------------------------------------------------------------
// Position and counts

bool TBRNLocalCursor::GetBof() {
  return rowNavigator_ == nullptr || rowNavigator_->GetBof();
}

bool TBRNLocalCursor::GetEof() {
  return rowNavigator_ == nullptr || rowNavigator_->GetEof();
}

int32_t TBRNLocalCursor::GetRowNumber() {
  return rowNavigator_ != nullptr ? rowNavigator_->GetRowNumber() : 0;
}

int32_t TBRNLocalCursor::GetRowCount() {
  // The filters computing values are built for the count.
  if (computingPending_ && deferComputing_ == 0)
    runOperation(kOpActivateFilter, [&] { buildPendingComputing(); });
  return GetFiltered() ? filteredRowCount_ : tableManager_.GetRowCount();
}

int32_t TBRNLocalCursor::GetTotalRowCount() {
  return tableManager_.GetRowCount();
}

bool TBRNLocalCursor::RowInFilterSet(int32_t row) const {
  if (!(fixedRowSet_ || filtered_)) return true;
  if (row < 1 || row > filterSetView_->Size) return false;
  return filterSetView_->IsBitSet(row);
}

bool TBRNLocalCursor::RowPassesFilters(const TBRNRowValues& values) {
  if (!GetFiltered()) return true;
  return levels_.RowPassesAll(values);
}

void TBRNLocalCursor::ReadRow(TBRNCursorRow& row) {
  if (GetRowNumber() != 0) {
    TBRNRowsetRow* current = rowNavigator_->GetCurrentRow();
    row.RowNumber = current->BlockNumber;
    row.RowStatus = current->Status;
    row.RowVersion = current->GetVersion();
    row.UpdateCounter = current->GetUpdateCounter();
    row.RowReserved = current->GetReserved();
    row.Values.Assign(rowNavigator_->GetCurrentValues());
  } else {
    row.Clear();
    row.RowNumber = 0;
    row.RowStatus = 0;
    row.RowVersion = 0;
    row.UpdateCounter = 0;
    row.RowReserved = 0;
  }
  if (QueryLink != nullptr && QueryLink->IsSensitiveResult())
    QueryLink->LoadQueryRow(row, readMask(row.Values.GetCount()));
}

TBRNLocalCursor::TReadState& TBRNLocalCursor::readState() {
  if (!readState_) readState_ = std::make_unique<TReadState>();
  return *readState_;
}

void TBRNLocalCursor::SetReadPositions(const std::vector<int32_t>& positions) {
  TReadState& state = readState();
  if (state.PositionsSet && state.Positions == positions) return;
  state.Positions = positions;
  state.PositionsSet = true;
  state.MaskBuilt = false;
}

void TBRNLocalCursor::ReadShownColumns() {
  if (!readState_) return;
  readState_->Positions.clear();
  readState_->PositionsSet = false;
  readState_->MaskBuilt = false;
}

const std::vector<bool>& TBRNLocalCursor::readMask(int32_t count) {
  TReadState& state = readState();
  const size_t size = size_t(std::max(count, 0));
  // The mask stands while what it was built from does: the row's size, the
  // positions set, and (without them) both column lists, whose edits move
  // their stamps.
  uint64_t shownStamp = 0, tableStamp = 0;
  if (!state.PositionsSet) {
    shownStamp = GetCursorColumns().GetEditStamp();
    tableStamp = GetTableColumns().GetEditStamp();
  }
  if (state.MaskBuilt && state.MaskSize == size && state.MaskShownStamp == shownStamp &&
      state.MaskTableStamp == tableStamp)
    return state.Mask;
  state.MaskBuilt = false;
  std::vector<bool>& mask = state.Mask;
  mask.assign(size, false);
  if (state.PositionsSet) {
    for (int32_t position : state.Positions)
      if (position >= 0 && size_t(position) < size) mask[size_t(position)] = true;
  } else {
    TBRNCursorColumns& columns = GetCursorColumns();
    for (int32_t i = 0; i < columns.Count(); ++i) {
      TBRNColumn* column = columns.GetColumn(i)->GetTableColumn();
      // A column whose place in the row is not known: every value is read.
      if (column == nullptr || column->Index < 0 || size_t(column->Index) >= size) {
        mask.clear();
        break;
      }
      mask[size_t(column->Index)] = true;
    }
  }
  state.MaskSize = size;
  state.MaskShownStamp = shownStamp;
  state.MaskTableStamp = tableStamp;
  state.MaskBuilt = true;
  return mask;
}

// ---------------------------------------------------------------------------
// Moves

bool TBRNLocalCursor::FirstRow() {
  const bool onFirst = onFirstRow_;
  runMove(kOpFirstRow, [&] {
    if (!CheckTableChanged() && stillOnFirstRow(onFirst)) return;
    untilSettled([&](bool& restart) { rowNavigator_->First(restart); });
  });
  return afterOwnMove(kDirectionForward);
}

bool TBRNLocalCursor::LastRow() {
  runMove(kOpLastRow, [&] {
    CheckTableChanged();
    untilSettled([&](bool& restart) { rowNavigator_->Last(restart); });
  });
  return afterOwnMove(kDirectionBackward);
}

void TBRNLocalCursor::StepNext() {
  runMove(kOpStepNext, [&] {
    if (CheckTableChanged()) RestorePosition();
    untilSettled([&](bool& restart) { rowNavigator_->Next(restart); });
  });
}

void TBRNLocalCursor::StepPrior() {
  runMove(kOpStepPrior, [&] {
    if (CheckTableChanged()) RestorePosition();
    untilSettled([&](bool& restart) { rowNavigator_->Prior(restart); });
  });
}

bool TBRNLocalCursor::NextRow() {
  StepNext();
  return afterOwnMove(kDirectionForward);
}

bool TBRNLocalCursor::PriorRow() {
  StepPrior();
  return afterOwnMove(kDirectionBackward);
}

bool TBRNLocalCursor::SetToRowNumber(int32_t rowNumber) {
  runOperation(kOpSetToRowNumber, [&] {
    untilSettled([&](bool& restart) {
      rowNavigator_->GotoRowNumber(rowNumber, kDirectionForward, restart);
    });
  });
  return afterMove(kDirectionNone);
}

bool TBRNLocalCursor::SetToSequenceNumber(int32_t sequence) {
  runOperation(kOpSetToSequenceNumber, [&] {
    CheckTableChanged();
    // A row file has no sequence numbers of its own: the N-th visible row
    // is counted from the first (at least the first, at most the last).
    untilSettled([&](bool& restart) {
      rowNavigator_->First(restart);
      for (int32_t n = 2; n <= sequence && !restart && !rowNavigator_->GetEof(); ++n) {
        rowNavigator_->Next(restart);
      }
    });
  });
  return afterMove(kDirectionNone);
}

bool TBRNLocalCursor::SetToRowValues(TBRNCursorRow& row) {
  bool found = runOperation(kOpSetToRowValues, [&] {
    CheckTableChanged();
    bool matched = false;
    untilSettled([&](bool& restart) {
      matched = rowNavigator_->FindKey(row.Values, 0, restart, false) == 0;
      if (restart) return;
      PositionOnRow(rowNavigator_->GetRowNumber(), kDirectionNone, restart);
    });
    return matched;
  });
  bool accepted = afterMove(kDirectionNone);
  return found && accepted;
}

bool TBRNLocalCursor::gotoRowID(int32_t id, bool& restart) {
  restart = false;
  if (id <= 0) return false;
  TBRNCursorRowsetNavigator& rows = *rowNavigator_;
  auto holdsRow = [&] {
    const int32_t row = rows.GetRowNumber();
    bool stop = false;
    if (row == 0 || !rows.AcceptRow(row, kDirectionNone, stop)) return false;
    const TBRNValue* rowID = rows.GetCurrentValues().GetItem(0);
    return rowID != nullptr && !rowID->GetNull() && rowID->GetAsInteger() == id;
  };
  if (rows.GotoRowNumber(id, kDirectionNone, restart) && holdsRow()) return true;
  if (restart) return false;
  for (bool more = rows.First(restart); more && !restart; more = rows.Next(restart))
    if (holdsRow()) return true;
  return false;
}

bool TBRNLocalCursor::SetToBookmark(TBRNContainedBookmarkValues& bookmark) {
  bool found = runOperation(kOpSetToBookmark, [&] {
    CheckTableChanged();
    if (bookmark.GetCount() != 0) return false;
    const int32_t before = GetRowNumber();
    bool matched = false;
    untilSettled([&](bool& restart) {
      matched = gotoRowID(bookmark.GetRowID(), restart);
      if (!restart && !matched) PositionOnRow(before, kDirectionNone, restart);
    });
    return matched;
  });
  bool accepted = afterMove(kDirectionNone);
  return found && accepted;
}

bool TBRNLocalCursor::RefreshCursor() {
  bool refreshed = runOperation(kOpRefreshCursor, [&] {
    if (!tableManager_.HasChanged(true) && !IsStale()) return false;
    CheckTableChanged(true);
    RestorePosition();
    return true;
  });
  afterMove(kDirectionNone);
  // A move since the last refresh (the server's sync of the client's
  // position among them) may have taken the change in already.
  return std::exchange(changeTakenByMove_, false) || refreshed;
}

bool TBRNLocalCursor::RefilterCurrentRow() {
  return afterMove(kDirectionNone);
}

bool TBRNLocalCursor::SetRange(TBRNContainedCursorKeyValues&, TBRNContainedCursorKeyValues&) {
  return afterMove(kDirectionNone);
}

bool TBRNLocalCursor::CancelRange() {
  return afterMove(kDirectionNone);
}

bool TBRNLocalCursor::SetSequenceRange(int32_t, int32_t) {
  return afterMove(kDirectionNone);
}

bool TBRNLocalCursor::SetLevelSequenceRange(int32_t, int32_t, int32_t) {
  return afterMove(kDirectionNone);
}

bool TBRNLocalCursor::CancelSequenceRange() {
  return afterMove(kDirectionNone);
}

// ---------------------------------------------------------------------------
// BLOBs and computed columns

void TBRNLocalCursor::ReadBlob(int32_t rowVersion, int32_t blockRef, TBRNMemoryStream& stream,
                               bool compressed) {
  runOperation(kOpReadBlob,
               [&] { tableManager_.ReadBlob(rowVersion, blockRef, stream, compressed); });
}

void TBRNLocalCursor::WriteBlob(int32_t rowVersion, int32_t& blockRef, TBRNMemoryStream& stream,
                                int32_t compression, int32_t& storedLength) {
  runOperation(kOpWriteBlob, [&] {
    tableManager_.WriteBlob(rowVersion, blockRef, stream, compression, storedLength);
  });
}

void TBRNLocalCursor::ComputeColumn(TBRNExprToken* expressionRoot, TBRNRowValues& rowValues) {
  EvaluateWithRow(tableManager_.GetEvaluator(), tableManager_.GetContext(), expressionRoot,
                  rowValues);
}

}  // namespace brn
