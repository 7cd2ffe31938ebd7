/*
 * Collects the tables a query reads and records, for each, its change count, catalog object and
 * object ID, so that later calls can tell whether the query's result is stale. Collect walks the
 * query's clause trees with an explicit stack. FROM sources are resolved to base tables, or to the
 * queries of views and live results. Nested query nodes get their managers prepared, and those
 * managers' recorded tables are copied in. RecordChangeCounts and AnyChanged compare the recorded
 * state with the tables' current state and move the generation when it differs.
 */
#include "execution/queries/referenced_table_tracker.h"

#include <typeinfo>

#include "execution/cursors/indexed_local_cursor.h"
#include "execution/cursors/local_cursor.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/queries/cursor_value.h"
#include "execution/queries/query_manager.h"
#include "execution/queries/view_query_manager.h"
#include "foundation/core/likely_cast.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "sessions/ddl/view_manager.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/query_layout.h"
#include "sql/validator/validation_helpers.h"
#include "storage/tables/schema_object_manager.h"
#include "storage/tables/table_manager.h"

namespace brn {

// Answers nullptr for a null manager, for a manager of exactly the base table class, for one that
// is no view, and for a view whose query manager is not a TBRNViewQuery. Otherwise it answers that
// view query's own query manager.
TBRNQueryManager* ViewQueryOf(TBRNVirtualTableManager* manager) {
  // A sensitive cursor asks at every row; a base table answers at once,
  // without a walk of the class hierarchy.
  if (manager == nullptr || typeid(*manager) == typeid(TBRNTableManager)) return nullptr;
  auto* view = dynamic_cast<TBRNViewManager*>(manager);
  if (view == nullptr) return nullptr;
  auto* query = dynamic_cast<TBRNViewQuery*>(view->GetQueryManager());
  return query != nullptr ? query->GetQueryManager() : nullptr;
}

// The duplicate check is a linear scan by manager pointer. A manager without a catalog object is
// kept with a null identity and ObjectID 0, the same values RecordChangeCounts derives for it.
void TBRNReferencedTableTracker::Add(TBRNVirtualTableManager* table) {
  if (table == nullptr) return;
  for (const TReferencedTable& known : tables_)
    if (known.Manager == table) return;
  TReferencedTable entry;
  entry.Manager = table;
  entry.Identity = table->GetCatalogObject();
  if (auto* object = table->GetCatalogObject()) entry.ObjectID = object->ID;
  entry.ChangeCount = table->GetChangeCount();
  tables_.push_back(entry);
}

void TBRNReferencedTableTracker::Collect(TBRNQueryManager& query,
                                         TBRNQueryManager* ownedFollowing) {
  // The receiver may be an enclosing query's: every table found here goes
  // there too, and to this manager's own list.
  auto report = [this](TBRNVirtualTableManager* table) {
    Add(table);
    if (OnTableReferenced) OnTableReferenced(table);
  };
  // Skipping query itself keeps a self-reference from preparing the manager being collected.
  // Prepare fills the nested manager's ReferencedTables, which are then copied in, and its unfixed
  // reads carry over to this one.
  auto walkQueryManager = [&](TBRNQueryManager* nested) {
    if (nested == nullptr || nested == &query) return;
    nested->Prepare();
    if (nested->ReadsUnfixedValues()) readsUnfixed_ = true;
    for (const TReferencedTable& table : nested->ReferencedTables) report(table.Manager);
  };
  // Resolves one FROM or table-reference source. A sensitive live result is walked as its query. A
  // base table is reported directly. A view is walked through its query, or reported as its base
  // table. Anything else is reported as the manager it opened.
  auto walkSource = [&](TBRNCursorValue& value) {
    // A live result's cursor (a view's or a derived table's) is a cursor on
    // the table its query reads, while the query's conditions may read
    // other tables through their subqueries: the tables are the query's.
    if (auto* cursor = dynamic_cast<TBRNLocalCursor*>(value.GetCursor()))
      if (auto* live = dynamic_cast<TBRNQueryManager*>(cursor->QueryLink);
          live != nullptr && live != &query && live->Sensitive) {
        walkQueryManager(live);
        return;
      }
    TBRNVirtualTableManager* opened = value.GetTableManager();
    if (opened == nullptr) return;
    TBRNVirtualTableManager& manager = *opened;
    // A base table's manager is no view: no walk of the classes for it.
    if (typeid(manager) == typeid(TBRNTableManager)) {
      report(&manager);
      return;
    }
    // The order matters: a view with a query is walked as that query, and only a view without one
    // falls back to its base table.
    if (auto* view = dynamic_cast<TBRNViewManager*>(&manager)) {
      if (TBRNQueryManager* viewQuery = ViewQueryOf(view)) {
        walkQueryManager(viewQuery);
        return;
      }
      if (TBRNTableManager* base = view->GetBaseTableManager()) {
        report(base);
        return;
      }
    }
    report(&manager);
  };
  // The select list, WHERE, GROUP BY, HAVING and ORDER BY seed the stack. FROM items are resolved
  // at once, and their conditions and joins are pushed to be searched for nested queries.
  TBRNExprToken* const queryNode = query.Node;
  std::vector<TBRNExprToken*> pending;
  pending.reserve(32);
  auto push = [&](TBRNExprToken* node) {
    if (node != nullptr) pending.push_back(node);
  };
  push(validation::argumentOrNil(queryNode, qpSelectList));
  push(validation::argumentOrNil(queryNode, qpWhere));
  push(validation::argumentOrNil(queryNode, qpGroupBy));
  push(validation::argumentOrNil(queryNode, qpHaving));
  push(validation::argumentOrNil(queryNode, qpOrderBy));
  if (TBRNExprToken* from = TBRNQueryManager::FromList(queryNode)) {
    for (TBRNExprToken* table : from->Arguments()) {
      if (table == nullptr) continue;
      if (auto* value = LikelyCast<TBRNCursorValue>(table->GetOwnValue())) walkSource(*value);
      push(validation::argumentOrNil(table, trConditions));
      push(validation::argumentOrNil(table, trJoins));
    }
  }
  while (!pending.empty()) {
    TBRNExprToken* node = pending.back();
    pending.pop_back();
    // A nested query node is not descended into. Its manager is prepared and reports the tables it
    // found, so its subtree is covered that way.
    if (node->Kind == tkQuery) {
      // The token value is created under an evaluation scope when it does not exist yet, so that a
      // query manager holder can be found on it.
      if (node->Value == nullptr) {
        TBRNEvaluationScope scope(query.Evaluator, *query.Context);
        query.Evaluator.CreateTokenValue(node);
      }
      if (auto* holder = dynamic_cast<TBRNQueryManagerHolder*>(node->GetOwnValue()))
        walkQueryManager(holder->GetQueryManager());
      continue;
    }
    if (node->Kind == tkTableReference) {
      if (auto* value = LikelyCast<TBRNCursorValue>(node->GetOwnValue())) walkSource(*value);
    }
    push(node->Left());
    push(node->Right());
    for (TBRNExprToken* argument : node->Arguments()) push(argument);
  }
  // The following member's manager is not prepared here. Its ReferencedTables are read as they
  // stand.
  if (ownedFollowing != nullptr) {
    if (ownedFollowing->ReadsUnfixedValues()) readsUnfixed_ = true;
    for (const TReferencedTable& table : ownedFollowing->ReferencedTables) report(table.Manager);
  }
  RecordChangeCounts();
}

// The generation moves at most once per call, and only when some table's count, identity or ID
// differs. For example, a recorded count of 5 that is now 6 moves it by one; calling again at once
// finds 6 recorded and leaves it unchanged.
void TBRNReferencedTableTracker::RecordChangeCounts() {
  bool changed = false;
  for (TReferencedTable& table : tables_) {
    const int64_t count = table.Manager->GetChangeCount();
    const void* identity = table.Manager->GetCatalogObject();
    const int32_t id = identity != nullptr ? table.Manager->GetCatalogObject()->ID : 0;
    if (count != table.ChangeCount || identity != table.Identity || id != table.ObjectID)
      changed = true;
    table.ChangeCount = count;
    table.Identity = identity;
    table.ObjectID = id;
  }
  if (changed) ++generation_;
}

// Sums the current counts, not the recorded ones, so the result can differ from the sum recorded
// at the last build.
int64_t TBRNReferencedTableTracker::ChangeCountSum() const {
  int64_t sum = 0;
  for (const TReferencedTable& table : tables_) sum += table.Manager->GetChangeCount();
  return sum;
}

// HasChanged(true) runs for every table, even after a change was already found, so each table gets
// refreshed. With record false, both the recorded values and the generation stay as they were.
bool TBRNReferencedTableTracker::AnyChanged(bool record) {
  bool changed = false;
  for (TReferencedTable& table : tables_) {
    // HasChanged releases the Read lock it takes before it returns.
    if (table.Manager->HasChanged(true)) changed = true;
    const int64_t count = table.Manager->GetChangeCount();
    const void* identity = table.Manager->GetCatalogObject();
    const int32_t id = identity != nullptr ? table.Manager->GetCatalogObject()->ID : 0;
    if (count != table.ChangeCount || identity != table.Identity || id != table.ObjectID)
      changed = true;
    if (!record) continue;
    table.ChangeCount = count;
    table.Identity = identity;
    table.ObjectID = id;
  }
  if (changed && record) ++generation_;
  return changed;
}

}  // namespace brn
