#include "execution/queries/cursor_value.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "execution/cursors/indexed_local_cursor.h"
#include "execution/cursors/local_cursor.h"
#include "execution/evaluator/evaluator_context.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/queries/query_manager.h"
#include "execution/queries/view_query_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/views.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/ddl/view_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/expr_tree_algorithms.h"
#include "storage/cursors/cursor.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// The query of the derived table whose result cursor shows; nullptr for
// any other cursor.
TBRNLocalViewQueryManager* derivedQueryOf(const TBRNLocalCursor& cursor) {
  auto* query = dynamic_cast<TBRNLocalViewQueryManager*>(cursor.QueryLink);
  if (query == nullptr) return nullptr;
  const TBRNView* view = query->ViewManager.GetView();
  return view != nullptr && view->Transient ? query : nullptr;
}

// The cursor of a derived table shows what its query read when the cursor
// was opened: the values of the statement's "?" parameters of then. A live
// result runs its query again when its rebuild policy asks for a run at
// this use (at every use, or at the first one of a statement execution),
// counting the run, and builds its filters again for the values of now;
// with a RANGE it runs to evaluate the range again. The range goes on the
// cursor again either way (a materialised result evaluated it in the
// refresh), on the level of the query's own rows, below the level the view
// manager stacked for the reader: the reader's filters and aggregates see
// the range's rows, and the range counts the query's rows only once.
void refreshDerivedTable(TBRNLocalViewQueryManager& query, TBRNLocalCursor& cursor) {
  if (query.Sensitive) {
    const bool runs =
        query.RebuildAlways || (query.RebuildOncePerStatement && query.ExecutionCount == 0);
    if (runs || query.HasRange) {
      bool built = false;
      TBRNCursor* none = nullptr;
      query.ExecuteQuery(false, std::string(), false, built, none, false, false);
    }
    if (runs) cursor.CheckTableChanged(true);
  }
  if (query.HasRange)
    cursor.SetLevelSequenceRange(std::max(cursor.GetFilterLevelCount() - 2, 0), query.Range.Start,
                                 query.Range.SequenceEnd());
}

// The query of the named view whose live cursor shows, when its rows
// depend on more than its tables (a routine or a function its arguments do
// not fix); nullptr for any other cursor.
TBRNLocalViewQueryManager* unfixedLiveViewOf(const TBRNLocalCursor& cursor) {
  auto* query = dynamic_cast<TBRNLocalViewQueryManager*>(cursor.QueryLink);
  return query != nullptr && query->Sensitive && query->ReadsUnfixedValues() ? query : nullptr;
}

// A statement's cursor on such a view, kept from one execution to the
// next: the first use in an execution (the reading query restarted the
// view query's count) runs the query again, counting the run, and builds
// the cursor's filters again, as a fresh cursor would.
void refreshUnfixedLiveView(TBRNLocalViewQueryManager& query, TBRNLocalCursor& cursor) {
  if (!query.RebuildAlways && !(query.RebuildOncePerStatement && query.ExecutionCount == 0)) return;
  bool built = false;
  TBRNCursor* none = nullptr;
  query.ExecuteQuery(false, std::string(), false, built, none, false, false);
  cursor.CheckTableChanged(true);
}

}  // namespace

TBRNCursorValue::TBRNCursorValue(TBRNLocalExprEvaluator* evaluator, TBRNExprToken* node)
    : Evaluator(evaluator), Node(node) {}

TBRNCursorValue::~TBRNCursorValue() {
  try {
    closeCursor();
    closeDatabase();
  } catch (...) {
    // A destructor reports nothing; the database's own close logs it.
  }
}

void TBRNCursorValue::closeCursor() {
  cursorToken_.reset();
  Row.reset();
  Cursor.reset();
  if (TBRNVirtualTableManager* held = std::exchange(held_, nullptr)) held->Close(false, true);
}

void TBRNCursorValue::closeDatabase() {
  TBRNLocalDatabaseManager* database = std::exchange(database_, nullptr);
  if (database != nullptr) database->CloseDatabase(false);
}

void TBRNCursorValue::SetCursor(std::unique_ptr<TBRNCursor> newCursor) {
  closeCursor();
  Cursor = std::move(newCursor);
  if (!Cursor) return;
  Row = std::make_unique<TBRNCursorRow>(*Cursor);
  cursorToken_ = std::make_shared<int>(0);
  noteReadPositions();
}

void TBRNCursorValue::noteReadPositions() {
  if (!referencedOnly_ || !Cursor) return;
  auto* local = dynamic_cast<TBRNLocalCursor*>(Cursor.get());
  if (local == nullptr || local->QueryLink == nullptr || !local->QueryLink->IsSensitiveResult())
    return;
  const int32_t slot = Node->RowSource;
  if (slot < 0) return;
  if (!readPositionsFound_) {
    // Every column reference of the statement that reads this row source:
    // its own query's items and conditions and those of the subqueries
    // inside it that correlate with it. The condition of another FROM
    // item's filter marks its references to this row as outer ones.
    const TBRNExprToken* root = Node;
    while (root->Parent != nullptr) root = root->Parent;
    ForEachNode(root, [&](const TBRNExprToken* node) {
      if ((node->Kind == tkColumnReference || node->Kind == tkOuterColumnReference) &&
          node->RowSource == slot && node->Index >= 0)
        readPositions_.push_back(node->Index);
    });
    std::sort(readPositions_.begin(), readPositions_.end());
    readPositions_.erase(std::unique(readPositions_.begin(), readPositions_.end()),
                         readPositions_.end());
    readPositionsFound_ = true;
  }
  local->SetReadPositions(readPositions_);
}

void TBRNCursorValue::OpenTableReference(bool position) {
  if (!Cursor && held_ != nullptr) {
    // The cursor takes the held user over: its close gives it back.
    std::unique_ptr<TBRNCursor> cursor = held_->CreateCursor(Node->Name, false, false, false);
    held_ = nullptr;
    SetCursor(std::move(cursor));
  } else if (Cursor) {
    // Asked at every execution: the exact type spares the cast's search.
    TBRNCursor* cursor = Cursor.get();
    auto* local = typeid(*cursor) == typeid(TBRNLocalCursor)
                      ? static_cast<TBRNLocalCursor*>(cursor)
                      : dynamic_cast<TBRNLocalCursor*>(cursor);
    // A materialised derived table runs its query again in the refresh. A
    // live view's conditions that compute values wait for the statement's
    // own conditions, which its execution adds next; so does the rebuild of
    // a live view whose values are not fixed by its tables.
    if (local != nullptr) {
      TBRNLocalCursor::TDeferComputing defer(*local);
      Cursor->RefreshCursor();
      if (derivedQueryOf(*local) == nullptr)
        if (TBRNLocalViewQueryManager* view = unfixedLiveViewOf(*local))
          refreshUnfixedLiveView(*view, *local);
    } else {
      Cursor->RefreshCursor();
    }
    if (local != nullptr)
      if (TBRNLocalViewQueryManager* derived = derivedQueryOf(*local))
        refreshDerivedTable(*derived, *local);
  } else {
    TBRNEvaluatorContext* context = Evaluator->GetEvaluatorContext();
    if (context == nullptr || context->CurrentDatabase == nullptr)
      throw std::logic_error("a table reference is opened in an evaluator context with a database");
    TBRNLocalDatabaseManager* database = openDatabase(*context);
    // The first row is read right after the open: the open's Read lock,
    // under which it read every header, is kept for that read, which then
    // takes neither the lock nor the change counters again.
    TBRNTableManager* keptRead = nullptr;
    auto endKeptReadQuietly = [&keptRead] {
      try {
        if (keptRead != nullptr) keptRead->EndOpenRead();
      } catch (...) {
        // The open's or the read's failure is the one reported.
      }
    };
    try {
      TBRNCursor* cursor = database->OpenTableCursor(Node->SchemaName, Node->Name, false,
                                                     position ? &keptRead : nullptr);
      // The value is the cursor's one owner: the database's handle table
      // forgets it.
      database->Cursors.RemoveObject(cursor, false);
      SetCursor(std::unique_ptr<TBRNCursor>(cursor));
    } catch (...) {
      endKeptReadQuietly();
      closeCursor();
      try {
        closeDatabase();
      } catch (...) {
        // The open's failure is the one reported.
      }
      throw;
    }
    if (keptRead != nullptr) {
      try {
        readFirstRow();
      } catch (...) {
        endKeptReadQuietly();
        throw;
      }
      keptRead->EndOpenRead();
      return;
    }
  }
  if (!position) return;
  readFirstRow();
}

void TBRNCursorValue::readFirstRow() {
  // The row of a live view or derived table is computed as it is read, and
  // a value may fail for it. The statement reads its rows once its filters
  // are in place; read now, the first stored row would be computed even
  // where the statement's WHERE removes it. Nor does such a cursor move
  // now: its conditions that compute values are tested at its first move,
  // on the rows the statement's own conditions keep.
  TBRNCursor* cursor = Cursor.get();
  auto* local = typeid(*cursor) == typeid(TBRNLocalCursor)
                    ? static_cast<TBRNLocalCursor*>(cursor)
                    : dynamic_cast<TBRNLocalCursor*>(cursor);
  if (local != nullptr && local->QueryLink != nullptr && local->QueryLink->IsSensitiveResult()) {
    ReadEndRow();
    return;
  }
  Cursor->FirstRow();
  ReadCurrentRow();
}

TBRNLocalDatabaseManager* TBRNCursorValue::openDatabase(TBRNEvaluatorContext& context) {
  TBRNLocalDatabaseManager* database = nullptr;
  if (!Node->GetDatabaseName().empty()) {
    TBRNLocalSessionManager* session = Evaluator->GetSession();
    if (session == nullptr) throw std::logic_error("another database needs the session");
    database = dynamic_cast<TBRNLocalDatabaseManager*>(
        session->OpenDatabase(Node->GetDatabaseName(), kBRNLockShared));
    if (database == nullptr) throw std::logic_error("the session opened no local database");
  } else {
    database = context.CurrentDatabase;
    database->OpenDatabase(kBRNLockShared);
  }
  database_ = database;
  return database;
}

void TBRNCursorValue::HoldTableReference() {
  if (Cursor || held_ != nullptr) throw std::logic_error("a table reference is opened once");
  TBRNEvaluatorContext* context = Evaluator->GetEvaluatorContext();
  if (context == nullptr || context->CurrentDatabase == nullptr)
    throw std::logic_error("a table reference is opened in an evaluator context with a database");
  if (Node->Operation == opDerivedTable) {
    OpenTableReference(true);
    return;
  }
  TBRNLocalDatabaseManager* database = openDatabase(*context);
  TBRNSchemaObjectManager* manager = nullptr;
  try {
    manager = database->OpenSchemaObjectManager(Node->SchemaName, Node->Name, false, true);
  } catch (...) {
    try {
      closeDatabase();
    } catch (...) {
      // The open's failure is the one reported.
    }
    throw;
  }
  // Only a base table's manager is held: a view's cursor may run its query.
  if (typeid(*manager) == typeid(TBRNTableManager)) {
    held_ = static_cast<TBRNTableManager*>(manager);
    return;
  }
  try {
    manager->Close(false, true);
    closeDatabase();
  } catch (...) {
    try {
      closeDatabase();
    } catch (...) {
      // The close's failure is the one reported.
    }
    throw;
  }
  OpenTableReference(true);
}

TBRNVirtualTableManager* TBRNCursorValue::GetTableManager() const {
  if (!Cursor) return held_;
  // Asked at every execution: the exact types spare the casts' search.
  TBRNCursor* cursor = Cursor.get();
  if (typeid(*cursor) == typeid(TBRNIndexedLocalCursor))
    return &static_cast<TBRNIndexedLocalCursor*>(cursor)->GetTableManager();
  if (typeid(*cursor) == typeid(TBRNLocalCursor))
    return &static_cast<TBRNLocalCursor*>(cursor)->GetTableManager();
  auto* local = dynamic_cast<TBRNLocalCursor*>(cursor);
  return local != nullptr ? &local->GetTableManager() : nullptr;
}

void TBRNCursorValue::ReadCurrentRow() {
  if (!Cursor) return;
  Cursor->ReadRow(*Row);
}

void TBRNCursorValue::ReadEndRow() {
  if (!Row) return;
  Row->Clear();
  Row->RowNumber = 0;
  Row->RowStatus = 0;
  Row->RowVersion = 0;
  Row->UpdateCounter = 0;
  Row->RowReserved = 0;
}

const TBRNValues* TBRNCursorValue::GetRowValues() const {
  return Row ? &Row->Values : nullptr;
}

TBRNValue* TBRNCursorValue::GetReferencedValue() const {
  if (!Cursor) {
    throw EBRNException(
        kCursorErrorCode,
        FormatText("An error occurred with the cursor %s at line %s and column %s (%s)",
                   {Node->Name, std::to_string(Node->Line), std::to_string(Node->Column),
                    "An attempt was made to access a closed cursor"}));
  }
  return Row->Values.GetItem(0);
}

TBRNQueryManager* DerivedTableQueryOf(const TBRNExprToken* node) {
  auto* value = dynamic_cast<TBRNCursorValue*>(node->GetOwnValue());
  auto* cursor = value != nullptr ? dynamic_cast<TBRNLocalCursor*>(value->GetCursor()) : nullptr;
  return cursor != nullptr ? derivedQueryOf(*cursor) : nullptr;
}

void RestartQueryExecutions(TBRNExprToken* root) {
  std::vector<TBRNExprToken*> pending{root};
  while (!pending.empty()) {
    TBRNExprToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (node != root && (node->Kind == tkBlock || node->Kind == tkRoutineStatement)) continue;
    if (node->Kind == tkQuery) {
      if (auto* holder = dynamic_cast<TBRNQueryManagerHolder*>(node->GetOwnValue()))
        if (TBRNQueryManager* query = holder->GetQueryManager()) query->ExecutionCount = 0;
    } else if (node->Kind == tkTableReference) {
      // A derived table's query is run by its view, not by a value of the
      // tree: it is reached through the cursor on that view.
      if (TBRNQueryManager* derived = DerivedTableQueryOf(node)) derived->ExecutionCount = 0;
    }
    pending.push_back(node->Left());
    pending.push_back(node->Right());
    for (TBRNExprToken* argument : node->Arguments()) pending.push_back(argument);
  }
}

}  // namespace brn
