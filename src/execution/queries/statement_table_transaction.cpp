#include "execution/queries/statement_table_transaction.h"

#include <typeinfo>

#include "execution/cursors/local_cursor.h"
#include "execution/evaluator/statement_frames.h"
#include "metadata/catalog/tables.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// The cursor's stored table manager, nullptr for any other table (a view,
// a system table, a result in memory). Most targets are exactly a stored
// table's manager: telling the exact class costs one comparison where the
// cast searches the class graph, and one-row statements ask at every run.
TBRNTableManager* storedTableOf(TBRNLocalCursor& cursor) {
  TBRNVirtualTableManager* manager = &cursor.GetTableManager();
  auto* table = typeid(*manager) == typeid(TBRNTableManager)
                    ? static_cast<TBRNTableManager*>(manager)
                    : dynamic_cast<TBRNTableManager*>(manager);
  if (table != nullptr && table->GetRowsetManager() == nullptr) return nullptr;
  return table;
}

}  // namespace

TBRNStatementTableTransaction::TBRNStatementTableTransaction(TBRNLocalCursor& cursor,
                                                             TBRNStatementFrames& frames,
                                                             bool fixRows, bool rowsOnly)
    : cursor_(cursor), frames_(frames), fixed_(fixRows) {
  TBRNTableManager* table = storedTableOf(cursor_);
  joined_ = table != nullptr && table->GetBaseTable()->IsInTransaction();
  cursor_.StartTableTransaction();
  if (table != nullptr) {
    if (joined_) {
      frames_.EnterTable(*table);
      table_ = table;
      try {
        statement_.emplace(table->GetRowsetManager(), rowsOnly);
      } catch (...) {
        frames_.Leave(*table, false);
        throw;
      }
    } else if (table->GetBaseTable()->IsTransactionOwner()) {
      frames_.HoldTable(*table);
      table_ = table;
    }
  }
  if (fixed_) cursor_.SetFixedRowSet(true);
}

TBRNStatementTableTransaction::~TBRNStatementTableTransaction() {
  if (fixed_) cursor_.SetFixedRowSet(false);
  if (done_) return;
  // The statement's rows go first, then the table transaction.
  statement_.reset();
  if (table_ != nullptr) frames_.Leave(*table_, false);
  try {
    if (joined_)
      cursor_.CheckTableChanged();
    else
      cursor_.RollbackTableTransaction();
  } catch (...) {
    // Only reached while the statement's own error unwinds.
  }
}

void TBRNStatementTableTransaction::Commit() {
  if (fixed_) {
    fixed_ = false;
    cursor_.SetFixedRowSet(false);
  }
  if (statement_.has_value()) statement_->Commit();
  // A table transaction of its own inside an enclosing statement stays
  // open for that statement's frame; so does the outermost statement's
  // when its routines wrote other tables, which its frame commits with
  // it as one.
  const bool handed =
      !joined_ && table_ != nullptr && (frames_.Nested() || frames_.HoldsOthers(*table_));
  // A commit whose write failed is still rolled back by the destructor,
  // so that the table reads as before the statement.
  if (!joined_ && !handed) cursor_.CommitTableTransaction();
  if (table_ != nullptr) frames_.Leave(*table_, handed);
  done_ = true;
}

}  // namespace brn
