// The row changes of a table (insert, update, delete, EMPTY TABLE), the
// values they assign and the batched appender.
#include "storage/tables/table_row_changes.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "foundation/text/exception.h"
#include "metadata/catalog/catalog_expr.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "sql/tree/expr_token.h"
#include "storage/files/table_file_guards.h"
#include "storage/files/table_file_set.h"
#include "storage/indexes/index_keys.h"
#include "storage/indexes/index_navigator.h"
#include "storage/rows/execution_seam.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/rows/row_locks.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

constexpr int32_t kPublishInsert = 0;
constexpr int32_t kPublishUpdate = 1;
constexpr int32_t kPublishDelete = 2;

void requireOpen(const TBRNTableManager& manager, const char* operation) {
  if (manager.GetFiles().empty()) {
    throw std::logic_error(std::string(operation) + " on a closed table manager");
  }
}

// Puts the row navigator on stored row Row; a row beyond the file or
// deleted raises 1007.
void positionOnStoredRow(TBRNTableManager& manager, int32_t Row) {
  TBRNRowsetNavigator& navigator = *manager.GetRowNavigator();
  navigator.GotoRowNumber(Row);
  if (navigator.GetRowNumber() != Row || navigator.GetCurrentRow()->Status == kRowDeleted) {
    manager.RaiseRowDeleted();
  }
}

bool sharedFiles(const TBRNTableManager& manager) {
  const std::vector<TBRNTableFileManager*>& files = manager.GetFiles();
  return !files.empty() && files.front()->GetAccessMode() == TBRNTableFileAccess::Shared;
}

// Outside a transaction, the headers a row change reads right after it took
// the Transaction lock stay the ones on disk until it lets that lock go, as
// the lock keeps every other writer out: the change's flush keeps them for
// its undo instead of reading them again. (In a transaction the headers
// were read, and are trusted, when it began.)
void refreshForChange(TBRNTableManager& manager) {
  const bool shared = sharedFiles(manager);
  if (shared) {
    for (TBRNTableFileManager* file : manager.GetFiles()) file->ForgetDiskHeader();
  }
  manager.RefreshFilesIfShared();
  if (shared) {
    for (TBRNTableFileManager* file : manager.GetFiles()) file->TrustDiskHeader();
  }
}

void unlockTransaction(TBRNTableManager& manager) {
  if (sharedFiles(manager)) {
    for (TBRNTableFileManager* file : manager.GetFiles()) file->ForgetDiskHeader();
  }
  manager.GetEnvironment().UnlockObject(manager.GetBaseTable(), kBRNLockTypeTransaction);
}

// The end of a change that failed: the navigators stand on nothing (the
// blocks they copied may have been put back by the operation's rollback),
// the referenced keys and the Transaction lock are released. Called while
// the change's error unwinds, so later failures are dropped.
void abandonRowChange(TBRNTableManager& manager) noexcept {
  try {
    manager.GetRowNavigator()->ClearCurrentRow();
    for (int32_t i = 0; i < manager.FileContext().GetIndexCount(); ++i) {
      manager.GetIndexNavigator(i)->ClearCurrentRow();
    }
  } catch (...) {
    // The change's error is the one reported.
  }
  try {
    manager.ConstraintChecks().ReleaseReferencedKeyLocks();
  } catch (...) {
    // The change's error is the one reported.
  }
  try {
    unlockTransaction(manager);
  } catch (...) {
    // The change's error is the one reported.
  }
}

// The end of a change that succeeded. The referenced rows stay locked until
// the change is flushed: a session deleting one of them then sees the
// referring row.
void finishRowChange(TBRNTableManager& manager) {
  try {
    manager.ConstraintChecks().ReleaseReferencedKeyLocks();
  } catch (...) {
    try {
      unlockTransaction(manager);
    } catch (...) {
      // The release's error is the one reported.
    }
    throw;
  }
  unlockTransaction(manager);
}

}  // namespace

void TBRNTableRowChanges::InsertRow(TBRNRowValues& Values, int32_t& RowNumber, int32_t& RowVersion,
                                 int32_t& UpdateCounter, bool Copying) {
  requireOpen(table_, "InsertRow");
  host_.LockTable(kBRNLockTypeTransaction);
  try {
    refreshForChange(table_);
    TBRNIndexes* indexes = table_.GetIndexes();
    int32_t row = 0;
    int32_t version = 0;
    int32_t counter = 0;
    {
      TBRNTableOperation operation(table_.GetRowsetManager());
      version = table_.GetRowsetManager()->NextVersion();
      if (!Copying) Values.GetItem(0)->SetAsInteger(table_.GetRowsetManager()->NextRowID());
      // Generated columns come before DEFAULT values: a DEFAULT never sees a
      // generated column's value of the row being inserted as NULL.
      AssignIdentityValues(Values);
      ComputeGeneratedColumns(Values, true);
      table_.ComputeColumns(Values);
      {
        // One Read bracket for the row's checks, its write and all of its
        // keys: each step's own bracket nests in it instead of asking for
        // the lock again. The Transaction lock held here keeps every other
        // writer's commit out meanwhile.
        TableReadBracket rowRead(&table_.FileContext());
        // No key value changes from the checks to the keys' inserts (the
        // row write only files BLOB values away): a unique key's insert
        // takes the search its check prepared under this number.
        const uint64_t rowInsert = table_.Keys().BeginRowInsert();
        table_.ConstraintChecks().CheckRowConstraints(Values, RowNumber, 0, false);
        if (!Copying && table_.UsesPublishedUpdatesFile())
          table_.WritePublishedUpdate(kPublishInsert, Values);
        table_.GetRowNavigator()->InsertRowInOperation(version, Values, row, counter);
        for (int32_t i = 0; i < indexes->Count(); ++i) {
          if (indexes->GetItem(i)->IsTextIndex()) {
            table_.Keys().InsertTextKeys(Values, row, i);
          } else {
            // The row's operation undoes a key that fails half way.
            table_.Keys().BuildIndexKey(Values, i, true);
            if (appenders_ > 0)
              table_.GetIndexNavigator(i)->AppendKeyInOperation(*table_.GetIndexKey(i), row);
            else
              table_.GetIndexNavigator(i)->InsertKeyInOperation(*table_.GetIndexKey(i), row,
                                                                rowInsert);
          }
        }
      }
      // A row this transaction wrote stays locked until it ends.
      if (table_.GetBaseTable()->IsInTransaction()) host_.KeepInsertedRowLocked(row);
      operation.Commit();
    }
    RowNumber = row;
    RowVersion = version;
    UpdateCounter = counter;
    Values.SetAllModified(false);
    if (!table_.FileContext().HoldsExclusiveLock()) {
      table_.FlushFiles(table_.GetEnvironment().GetTableSettings().ForceBufferFlush);
    }
  } catch (...) {
    abandonRowChange(table_);
    throw;
  }
  finishRowChange(table_);
}

void TBRNTableRowChanges::UpdateRow(TBRNRowValues& Values, int32_t RowNumber, int32_t& UpdateCounter) {
  requireOpen(table_, "UpdateRow");
  host_.LockTable(kBRNLockTypeTransaction);
  try {
    refreshForChange(table_);
    // The stored row as it stands under the lock: index keys are deleted
    // and compared by its values.
    positionOnStoredRow(table_, RowNumber);
    TBRNIndexes* indexes = table_.GetIndexes();
    int32_t counter = 0;
    {
      TBRNTableOperation operation(table_.GetRowsetManager());
      ComputeGeneratedColumns(Values, false);
      table_.ConstraintChecks().CheckRowConstraints(Values, RowNumber, 1, false);
      if (table_.UsesPublishedUpdatesFile() && table_.Keys().RowChanged(Values)) {
        table_.WritePublishedUpdate(kPublishUpdate, Values);
      }
      for (int32_t i = 0; i < indexes->Count(); ++i) {
        if (indexes->GetItem(i)->IsTextIndex()) {
          table_.Keys().UpdateTextKeys(Values, RowNumber, i);
        } else {
          table_.Keys().UpdateKey(Values, RowNumber, i);
        }
      }
      table_.GetRowNavigator()->UpdateRow(Values, RowNumber, counter);
      operation.Commit();
    }
    UpdateCounter = counter;
    Values.SetAllModified(false);
    if (!table_.FileContext().HoldsExclusiveLock()) {
      table_.FlushFiles(table_.GetEnvironment().GetTableSettings().ForceBufferFlush);
    }
  } catch (...) {
    abandonRowChange(table_);
    throw;
  }
  finishRowChange(table_);
}

// The keys deleted are those of the stored row, whatever Values hold.
void TBRNTableRowChanges::DeleteRow(TBRNRowValues& Values, int32_t RowNumber, int32_t& UpdateCounter) {
  requireOpen(table_, "DeleteRow");
  host_.LockTable(kBRNLockTypeTransaction);
  try {
    refreshForChange(table_);
    positionOnStoredRow(table_, RowNumber);
    TBRNRowValues& stored = table_.GetRowNavigator()->GetCurrentValues();
    TBRNIndexes* indexes = table_.GetIndexes();
    int32_t counter = 0;
    {
      TBRNTableOperation operation(table_.GetRowsetManager());
      table_.ConstraintChecks().CheckRowConstraints(Values, RowNumber, 2, false);
      if (table_.UsesPublishedUpdatesFile()) table_.WritePublishedUpdate(kPublishDelete, Values);
      for (int32_t i = 0; i < indexes->Count(); ++i) {
        if (indexes->GetItem(i)->IsTextIndex()) {
          table_.Keys().DeleteTextKeys(stored, RowNumber, i);
        } else {
          table_.Keys().DeleteKey(stored, RowNumber, i);
        }
      }
      table_.GetRowNavigator()->DeleteRow(RowNumber, counter);
      operation.Commit();
    }
    table_.GetRowNavigator()->ClearCurrentRow();
    UpdateCounter = counter;
    Values.SetAllModified(false);
    if (!table_.FileContext().HoldsExclusiveLock()) {
      table_.FlushFiles(table_.GetEnvironment().GetTableSettings().ForceBufferFlush);
    }
  } catch (...) {
    abandonRowChange(table_);
    throw;
  }
  finishRowChange(table_);
}

// ---------------------------------------------------------------------------
// Appending in batches

void TBRNTableRowChanges::BeginAppender() {
  requireOpen(table_, "TBRNRowAppender");
  if (!host_.InFileTransaction() && !table_.FileContext().HoldsExclusiveLock())
    throw std::logic_error("rows appended in batches to a table neither in a transaction nor held");
  // New rows come last: their keys often do too (a result table's order by
  // the row ID, a result in the order of its source key).
  for (int32_t i = 0; i < table_.FileContext().GetIndexCount(); ++i)
    table_.GetIndexNavigator(i)->BeginInOrderKeys();
  ++appenders_;
}

TBRNRowAppender::TBRNRowAppender(TBRNTableManager& Table) : table_(Table) {
  table_.rowChanges_.BeginAppender();
}

TBRNRowAppender::~TBRNRowAppender() {
  table_.rowChanges_.EndAppender();
  try {
    EndBatch();
  } catch (...) {
    // Only a batch in which a change failed refuses to commit; it is
    // rolled back then, and that change's error is the one reported.
  }
}

int32_t TBRNRowAppender::Append(TBRNRowValues& Values) {
  TBRNTableFileSet& set = table_.GetFileSet();
  int32_t row = 0;
  int32_t version = 0;
  int32_t counter = 0;
  if (!open_ && set.InBatch()) {
    // Another appender's batch is open on the table: the row folds into
    // that one, whose owner answers for it.
    table_.InsertRow(Values, row, version, counter, false);
    return row;
  }
  if (!open_) {
    set.BeginBatch();
    open_ = true;
    rowsInBatch_ = 0;
  }
  try {
    table_.InsertRow(Values, row, version, counter, false);
  } catch (...) {
    rollBackBatch();
    throw;
  }
  if (++rowsInBatch_ >= kRowsPerBatch) EndBatch();
  return row;
}

void TBRNRowAppender::EndBatch() {
  if (!open_) return;
  open_ = false;
  try {
    // A change of the caller's that failed inside the batch makes this
    // roll the batch back and raise.
    table_.GetFileSet().CommitOperation();
  } catch (...) {
    clearNavigators();
    throw;
  }
}

void TBRNRowAppender::rollBackBatch() noexcept {
  if (!open_) return;
  open_ = false;
  try {
    table_.GetFileSet().RollbackOperation();
  } catch (...) {
    // The failure that ends the batch is the one reported.
  }
  clearNavigators();
}

void TBRNRowAppender::clearNavigators() noexcept {
  // The navigators may hold copies of blocks the rollback put back.
  try {
    table_.GetRowNavigator()->ClearCurrentRow();
    for (int32_t i = 0; i < table_.FileContext().GetIndexCount(); ++i)
      table_.GetIndexNavigator(i)->ClearCurrentRow();
  } catch (...) {
    // The failure that ends the batch is the one reported.
  }
}

bool TBRNTableRowChanges::EmptyTable(bool SkipScan) {
  requireOpen(table_, "EmptyTable");
  host_.LockTable(kBRNLockTypeTransaction);
  try {
    table_.RefreshFilesIfShared();
    if (!SkipScan && !table_.ConstraintChecks().CheckConstraintsPass(
                         2, "Checking constraints",
                         "The empty could not complete due to an error with the row %s (%s)")) {
      host_.UnlockTable(kBRNLockTypeTransaction);
      return false;
    }
    host_.ClearCurrentRows();
    TBRNRowsetManager* rows = table_.GetRowsetManager();
    rows->Empty();
    for (TBRNTableFileManager* file : table_.GetFiles()) {
      if (file != rows) file->Empty();
    }
    if (!table_.FileContext().HoldsExclusiveLock()) {
      table_.FlushFiles(table_.GetEnvironment().GetTableSettings().ForceBufferFlush);
    }
  } catch (...) {
    unlockTransactionQuietly();
    throw;
  }
  host_.UnlockTable(kBRNLockTypeTransaction);
  return true;
}

void TBRNTableRowChanges::unlockTransactionQuietly() noexcept {
  try {
    host_.UnlockTable(kBRNLockTypeTransaction);
  } catch (...) {
    // Called while another error unwinds: that error is the one reported.
  }
}

// ---------------------------------------------------------------------------
// Values a change assigns

bool TBRNTableRowChanges::fillsColumn(const TBRNColumn* Column) const {
  return !table_.FillingByAlteration ||
         (table_.AlterationFillsNewColumns && Column->AlterSourcePosition == -1);
}

void TBRNTableRowChanges::assignExpression(TBRNExprToken* Root, TBRNRowValues& Values,
                                           int32_t Position) {
  if (Root == nullptr) throw std::logic_error("a column expression that is not compiled");
  EvaluateWithRow(table_.GetEvaluator(), table_.GetContext(), Root, Values);
  if (Root->Value == nullptr) throw std::logic_error("a column expression without a result");
  Values.GetItem(Position)->Assign(*Root->Value);
}

void TBRNTableRowChanges::AssignIdentityValues(TBRNRowValues& Values) {
  if (table_.GetRowNavigator() == nullptr || table_.GetRowsetManager() == nullptr) {
    throw std::logic_error("AssignIdentityValues on a closed table manager");
  }
  TBRNColumns* columns = table_.GetColumns();
  if (table_.KeepGivenValues || !columns->HasIdentityColumns()) return;
  TBRNSelectedColumns* identity = columns->GetIdentityColumns();
  for (int32_t i = 0; i < identity->Count(); ++i) {
    TBRNColumn* column = identity->GetItem(i);
    if (!fillsColumn(column)) continue;
    TBRNValue* value = Values.GetItem(column->Index);
    if (column->IdentityByDefault && !value->GetNull()) continue;
    value->SetAsInteger(table_.GetRowsetManager()->NextIdentityValue(column->Index));
  }
}

void TBRNTableRowChanges::ComputeGeneratedColumns(TBRNRowValues& Values, bool All) {
  TBRNColumns* columns = table_.GetColumns();
  if (!columns->HasGeneratedColumns()) return;
  TBRNSelectedColumns* generated = columns->GetGeneratedColumns();
  // In column order: a generated column assigned here marks the generated
  // columns that read it, which come after it, for recomputing.
  for (int32_t i = 0; i < generated->Count(); ++i) {
    TBRNColumn* column = generated->GetItem(i);
    if (!fillsColumn(column) || !column->GeneratedExpr) continue;
    if (!All && !column->CallsFunctions && !Values.GetRowValue(column->Index)->IsModified()) continue;
    assignExpression(column->GeneratedExpr->Root, Values, column->Index);
  }
}

void TBRNTableRowChanges::ComputeColumns(TBRNRowValues& Values) {
  TBRNColumns* columns = table_.GetColumns();
  if (table_.KeepGivenValues || !columns->HasDefaultColumns()) return;
  TBRNSelectedColumns* defaults = columns->GetDefaultColumns();
  for (int32_t i = 0; i < defaults->Count(); ++i) {
    TBRNColumn* column = defaults->GetItem(i);
    if (!fillsColumn(column) || !column->DefaultExpr) continue;
    if (!Values.GetItem(column->Index)->GetNull()) continue;
    assignExpression(column->DefaultExpr->Root, Values, column->Index);
  }
}

}  // namespace brn
