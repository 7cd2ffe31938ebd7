// The FROM sources of a statement: opening their cursors, the query
// filters of their conditions and joins, the order of the joins and the
// nested-loop walk over the joined rows.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "execution/cursors/local_cursor.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/filters/filter_expr.h"
#include "execution/queries/cursor_value.h"
#include "execution/queries/execution_manager.h"
#include "foundation/text/string_helpers.h"
#include "sessions/local/local_session_manager.h"
#include "sql/builder/sql_builder.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/expr_tree_algorithms.h"
#include "sql/tree/query_layout.h"
#include "storage/cursors/cursor.h"
#include "storage/rows/execution_seam.h"
#include "storage/tables/virtual_table_manager.h"

namespace brn {

namespace {

TBRNExprToken* argumentOrNil(const TBRNExprToken* node, int32_t index) {
  if (node == nullptr || index >= node->ArgumentCount()) return nullptr;
  return node->Argument(index);
}

// The join entries of a FROM item, nullptr when it has none.
TBRNExprToken* joinList(const TBRNExprToken* table) {
  return argumentOrNil(table, trJoins);
}

// The join list of a FROM item, made when it has none (the item owns it).
TBRNExprToken* ensureJoinList(TBRNExprToken* table) {
  if (table->ArgumentCount() <= trJoins) table->SetArgumentCount(trJoins + 1);
  TBRNExprToken* list = table->Argument(trJoins);
  if (list == nullptr) {
    list = new TBRNExprToken;
    list->Kind = tkList;
    table->SetArgument(trJoins, list);
  }
  return list;
}

std::vector<TBRNExprToken*> joinsOf(const TBRNExprToken* table) {
  std::vector<TBRNExprToken*> joins;
  if (const TBRNExprToken* list = joinList(table))
    for (TBRNExprToken* join : list->Arguments())
      if (join != nullptr && join->JoinTable != nullptr) joins.push_back(join);
  return joins;
}

std::vector<TBRNExprToken*> conditionsOf(const TBRNExprToken* table) {
  std::vector<TBRNExprToken*> conditions;
  if (const TBRNExprToken* list = argumentOrNil(table, trConditions))
    for (TBRNExprToken* condition : list->Arguments())
      if (condition != nullptr) conditions.push_back(condition);
  return conditions;
}

// The residual conditions: those evaluated on the generated rows.
std::vector<TBRNExprToken*> residualConditionsOf(const TBRNExprToken* query) {
  std::vector<TBRNExprToken*> conditions;
  if (const TBRNExprToken* list = argumentOrNil(query, qpWhere))
    for (TBRNExprToken* condition : list->Arguments())
      if (condition != nullptr) conditions.push_back(condition);
  return conditions;
}

TBRNExprToken* joinCondition(const TBRNExprToken* join) {
  return argumentOrNil(join, 0);
}

bool isCommaJoin(const TBRNExprToken* join) {
  return join->Operation == opCrossJoin || joinCondition(join) == nullptr;
}

bool hasMarker(const TBRNExprToken* query, TBRNExprOperation marker) {
  for (int32_t i = qpFixedCount; i < query->ArgumentCount(); ++i) {
    const TBRNExprToken* node = query->Argument(i);
    if (node != nullptr && node->Operation == marker) return true;
  }
  return false;
}

const char* joinKindText(const TBRNExprToken* join) {
  switch (join->Operation) {
    case opLeftJoin:
      return "left outer join";
    case opRightJoin:
      return "right outer join";
    default:
      return "inner join";
  }
}

// Every comparison of an ON condition turned around (a < b becomes b > a);
// subqueries keep theirs.
void mirrorComparisons(TBRNExprToken* condition) {
  WalkExprTree(
      condition,
      [](TBRNExprToken* node, int32_t) {
        if (node->Kind == tkQuery) return TBRNWalkStep::Skip;
        if (node->Kind == tkOperator && isComparisonOperation(node->Operation))
          MirrorComparison(node);
        return TBRNWalkStep::Descend;
      },
      [](TBRNExprToken*) {});
}

// The FROM items condition reads columns of; the outer references of its
// subqueries only when asked for.
std::vector<const TBRNExprToken*> tablesReadBy(const TBRNExprToken* condition,
                                               bool inSubqueries = false) {
  std::vector<const TBRNExprToken*> tables;
  WalkExprTree(
      condition,
      [&tables, inSubqueries](const TBRNExprToken* node, int32_t) {
        if (node->Kind == tkQuery && !inSubqueries) return TBRNWalkStep::Skip;
        if ((node->Kind == tkColumnReference || node->Kind == tkOuterColumnReference) &&
            node->Link != nullptr && node->Link->Kind == tkTableReference)
          tables.push_back(node->Link);
        return TBRNWalkStep::Descend;
      },
      [](const TBRNExprToken*) {});
  return tables;
}

// A comma join of tables that meet only through WHERE equalities (every
// join entry from the driver on is a comma join): its tables are walked in
// an order in which each one, as far as the equalities allow, is linked to
// a table before it, so that an equality joins it instead of leaving it a
// cross product of the tables before. The tables then form one chain from
// the driver, which keeps the walk's order of combinations (the first table
// slowest); the order of FROM is kept otherwise: the first table linked to
// those already placed comes next.
void connectCommaJoins(TBRNExprToken* from, const std::vector<TBRNExprToken*>& equalities) {
  TBRNExprToken* driver = from->Argument(0);
  // The tables after the driver in walk order, and the join entries.
  std::vector<TBRNExprToken*> left;
  std::vector<TBRNExprToken*> entries;
  std::unordered_set<const TBRNExprToken*> seen{driver};
  std::vector<TBRNExprToken*> walk{driver};
  while (!walk.empty()) {
    TBRNExprToken* table = walk.back();
    walk.pop_back();
    const std::vector<TBRNExprToken*> joins = joinsOf(table);
    for (auto it = joins.rbegin(); it != joins.rend(); ++it) {
      TBRNExprToken* join = *it;
      if (join->Operation != opCrossJoin || joinCondition(join) != nullptr ||
          !seen.insert(join->JoinTable).second)
        return;
      entries.push_back(join);
      walk.push_back(join->JoinTable);
    }
    if (table != driver) left.push_back(table);
  }
  if (left.size() < 2 || left.size() + 1 != size_t(from->ArgumentCount())) return;
  // Each equality's tables, once.
  std::vector<std::vector<const TBRNExprToken*>> reads;
  reads.reserve(equalities.size());
  for (const TBRNExprToken* equality : equalities) {
    std::vector<const TBRNExprToken*> tables = tablesReadBy(equality);
    std::sort(tables.begin(), tables.end());
    tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
    reads.push_back(std::move(tables));
  }
  std::unordered_set<const TBRNExprToken*> placed{driver};
  // Whether an equality reads table and, besides it, placed tables alone.
  const auto linked = [&](const TBRNExprToken* table) {
    for (const std::vector<const TBRNExprToken*>& tables : reads) {
      bool readsTable = false;
      bool readsPlaced = false;
      bool readsOther = false;
      for (const TBRNExprToken* read : tables) {
        if (read == table)
          readsTable = true;
        else if (placed.count(read) != 0)
          readsPlaced = true;
        else
          readsOther = true;
      }
      if (readsTable && readsPlaced && !readsOther) return true;
    }
    return false;
  };
  std::vector<TBRNExprToken*> order;
  order.reserve(left.size());
  bool moved = false;
  while (!left.empty()) {
    size_t pick = 0;
    for (size_t i = 0; i < left.size(); ++i)
      if (linked(left[i])) {
        pick = i;
        break;
      }
    if (pick != 0) moved = true;
    order.push_back(left[pick]);
    placed.insert(left[pick]);
    left.erase(left.begin() + std::ptrdiff_t(pick));
  }
  if (!moved) return;
  // One chain: each table holds the entry of the next.
  ensureJoinList(driver)->SetArgumentCount(0);
  for (TBRNExprToken* table : order) ensureJoinList(table)->SetArgumentCount(0);
  TBRNExprToken* holder = driver;
  for (size_t i = 0; i < order.size(); ++i) {
    TBRNExprToken* join = entries[i];
    join->JoinTable = order[i];
    ensureJoinList(holder)->AddArgument(join);
    holder = order[i];
  }
}

// Whether condition of join reads a table joined below join's table: one
// that stands on a row only once the joined table does.
bool readsBelowJoinedTable(const TBRNExprToken* join, const TBRNExprToken* condition) {
  std::unordered_set<const TBRNExprToken*> below;
  std::vector<const TBRNExprToken*> walk{join->JoinTable};
  while (!walk.empty()) {
    const TBRNExprToken* table = walk.back();
    walk.pop_back();
    for (const TBRNExprToken* next : joinsOf(table))
      if (below.insert(next->JoinTable).second) walk.push_back(next->JoinTable);
  }
  if (below.empty()) return false;
  for (const TBRNExprToken* table : tablesReadBy(condition))
    if (table != join->JoinTable && below.count(table) != 0) return true;
  return false;
}

// Whether a join below join's table was written before join: it belongs to
// the operand join joins (a RIGHT join of a result of several joins turned
// into a LEFT join of its first table), which turns to NULLs as a whole.
bool joinsWrittenBefore(const TBRNExprToken* join) {
  std::vector<const TBRNExprToken*> walk{join->JoinTable};
  std::unordered_set<const TBRNExprToken*> seen;
  while (!walk.empty()) {
    const TBRNExprToken* table = walk.back();
    walk.pop_back();
    if (!seen.insert(table).second) continue;
    for (const TBRNExprToken* next : joinsOf(table)) {
      if (next->Position < join->Position) return true;
      walk.push_back(next->JoinTable);
    }
  }
  return false;
}

// The tables join brings in: its joined table and those below it.
std::vector<const TBRNExprToken*> branchOf(const TBRNExprToken* join) {
  std::vector<const TBRNExprToken*> tables{join->JoinTable};
  std::unordered_set<const TBRNExprToken*> seen{join->JoinTable};
  for (size_t i = 0; i < tables.size(); ++i)
    for (const TBRNExprToken* next : joinsOf(tables[i]))
      if (seen.insert(next->JoinTable).second) tables.push_back(next->JoinTable);
  return tables;
}

// The tables the conditions of join and of the joins below it read, the
// outer references of their subqueries included.
std::vector<const TBRNExprToken*> tablesReadByBranch(const TBRNExprToken* join) {
  std::vector<const TBRNExprToken*> tables;
  const auto read = [&tables](const TBRNExprToken* condition) {
    WalkExprTree(
        condition,
        [&tables](const TBRNExprToken* node, int32_t) {
          if ((node->Kind == tkColumnReference || node->Kind == tkOuterColumnReference) &&
              node->Link != nullptr && node->Link->Kind == tkTableReference)
            tables.push_back(node->Link);
          return TBRNWalkStep::Descend;
        },
        [](const TBRNExprToken*) {});
  };
  read(joinCondition(join));
  for (const TBRNExprToken* table : branchOf(join))
    for (const TBRNExprToken* below : joinsOf(table)) read(joinCondition(below));
  return tables;
}

// The temporary join filters one join order search may make.
constexpr int32_t kJoinOrderFilterBudget = 256;

int32_t combineLevels(int32_t a, int32_t b) {
  return a == b ? a : 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening the sources

TBRNExprToken* TBRNExecutionManager::FromList(TBRNExprToken* queryNode) {
  TBRNExprToken* from = argumentOrNil(queryNode, qpFrom);
  if (from == nullptr || from->ArgumentCount() == 0) return nullptr;
  return from;
}

TBRNCursorValue& TBRNExecutionManager::SourceValue(TBRNExprToken* table) {
  TBRNValue* own = table->GetOwnValue();
  // Asked for at every step of the join walk: the exact type spares the
  // cast's search.
  if (own != nullptr && typeid(*own) == typeid(TBRNCursorValue))
    return static_cast<TBRNCursorValue&>(*own);
  if (auto* value = dynamic_cast<TBRNCursorValue*>(own)) return *value;
  auto value = std::make_unique<TBRNCursorValue>(&Evaluator, table);
  TBRNCursorValue& result = *value;
  table->SetOwnValue(std::move(value));
  return result;
}

TBRNCursorValue& TBRNExecutionManager::OpenSource(TBRNExprToken* table, bool position) {
  if (table->RowSource < 0) throw std::logic_error("a FROM item of an unprepared tree");
  TBRNCursorValue& value = SourceValue(table);
  value.ReadReferencedColumnsOnly();
  {
    TBRNEvaluationScope scope(Evaluator, *Context);
    value.OpenTableReference(position);
  }
  TBRNCurrentRows& rows = Context->CurrentRows;
  if (rows.size() <= size_t(table->RowSource)) rows.resize(size_t(table->RowSource) + 1);
  rows[size_t(table->RowSource)] = value.GetRowValues();
  return value;
}

TBRNCursorValue& TBRNExecutionManager::HoldSource(TBRNExprToken* table) {
  if (table->RowSource < 0) throw std::logic_error("a FROM item of an unprepared tree");
  TBRNCursorValue& value = SourceValue(table);
  value.ReadReferencedColumnsOnly();
  {
    TBRNEvaluationScope scope(Evaluator, *Context);
    value.HoldTableReference();
  }
  TBRNCurrentRows& rows = Context->CurrentRows;
  if (rows.size() <= size_t(table->RowSource)) rows.resize(size_t(table->RowSource) + 1);
  rows[size_t(table->RowSource)] = value.GetRowValues();
  return value;
}

TBRNLocalCursor& TBRNExecutionManager::SourceCursor(TBRNExprToken* table) {
  auto* cursor = dynamic_cast<TBRNLocalCursor*>(SourceValue(table).GetCursor());
  if (cursor == nullptr) throw std::logic_error("a FROM item without a local cursor");
  return *cursor;
}

// ---------------------------------------------------------------------------
// Query filters of the sources

TBRNQueryFilter& TBRNExecutionManager::AddSourceFilter(TBRNExprToken* owner, TBRNExprToken* table,
                                                       TBRNExprToken* condition, bool estimateCosts,
                                                       bool rekeyed) {
  TBRNCursorValue& value = SourceValue(table);
  TBRNLocalCursor& cursor = SourceCursor(table);
  auto found = sourceFilters_.find(owner);
  if (found != sourceFilters_.end()) {
    // Made again: the earlier filter goes first.
    TSourceFilter previous = found->second;
    sourceFilters_.erase(found);
    if (!previous.CursorToken.expired()) previous.Cursor->DropQueryFilter(previous.Handle);
  }
  TBRNQueryFilter* filter =
      cursor.AddQueryFilter(*Context, condition, !rekeyed, table, estimateCosts, true, false);
  sourceFilters_[owner] = TSourceFilter{&cursor, value.GetCursorToken(), filter->Handle, filter};
  return *filter;
}

TBRNQueryFilter* TBRNExecutionManager::FindSourceFilter(const TBRNExprToken* owner) const {
  auto found = sourceFilters_.find(owner);
  if (found == sourceFilters_.end() || found->second.CursorToken.expired()) return nullptr;
  return found->second.Filter;
}

void TBRNExecutionManager::ActivateSourceFilter(const TBRNExprToken* owner) {
  auto found = sourceFilters_.find(owner);
  if (found == sourceFilters_.end() || found->second.CursorToken.expired()) return;
  found->second.Cursor->ActivateQueryFilter(found->second.Handle);
}

void TBRNExecutionManager::RekeySourceFilter(const TBRNExprToken* owner, uint64_t valueListEpoch) {
  auto found = sourceFilters_.find(owner);
  if (found == sourceFilters_.end() || found->second.CursorToken.expired()) return;
  found->second.Cursor->RekeyQueryFilter(found->second.Handle, valueListEpoch);
}

void TBRNExecutionManager::DropSourceFilter(const TBRNExprToken* owner) {
  auto found = sourceFilters_.find(owner);
  if (found == sourceFilters_.end()) return;
  TSourceFilter filter = found->second;
  sourceFilters_.erase(found);
  if (!filter.CursorToken.expired()) filter.Cursor->DropQueryFilter(filter.Handle);
}

void TBRNExecutionManager::DropSourceFilters() {
  // A seek reads its join's filter.
  releaseJoinSeeks();
  walkConditions_.clear();
  std::unordered_map<const TBRNExprToken*, TSourceFilter> filters;
  filters.swap(sourceFilters_);
  std::exception_ptr first;
  for (auto& [owner, filter] : filters) {
    // A cursor that went with its value (the tree was unprepared or freed)
    // took its filters along.
    if (filter.CursorToken.expired()) continue;
    try {
      filter.Cursor->DropQueryFilter(filter.Handle);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// ---------------------------------------------------------------------------
// Preparing the sources of a build

void TBRNExecutionManager::attachLooseSources(TBRNExprToken* queryNode) {
  TBRNExprToken* from = FromList(queryNode);
  if (from == nullptr) return;
  std::unordered_set<const TBRNExprToken*> reached;
  std::vector<const TBRNExprToken*> stack{from->Argument(0)};
  while (!stack.empty()) {
    const TBRNExprToken* table = stack.back();
    stack.pop_back();
    if (table == nullptr || !reached.insert(table).second) continue;
    for (const TBRNExprToken* join : joinsOf(table)) stack.push_back(join->JoinTable);
  }
  // A table whose join conditions all went to its own condition list is
  // walked as the comma form: once per combination of the tables before.
  // The tables joined to it come along: they hang from it still (a table
  // some join brings in is reached through that join's table).
  std::unordered_set<const TBRNExprToken*> joined;
  for (const TBRNExprToken* item : from->Arguments())
    for (const TBRNExprToken* join : joinsOf(item)) joined.insert(join->JoinTable);
  for (int32_t pass = 0; pass < 2; ++pass)
    for (TBRNExprToken* item : from->Arguments()) {
      if (item == nullptr || reached.count(item) != 0) continue;
      if (pass == 0 && joined.count(item) != 0) continue;
      auto* cross = new TBRNExprToken;
      cross->Kind = tkJoin;
      cross->Operation = opCrossJoin;
      cross->JoinTable = item;
      ensureJoinList(from->Argument(0))->AddArgument(cross);
      stack.push_back(item);
      while (!stack.empty()) {
        const TBRNExprToken* table = stack.back();
        stack.pop_back();
        if (table == nullptr || !reached.insert(table).second) continue;
        for (const TBRNExprToken* join : joinsOf(table)) stack.push_back(join->JoinTable);
      }
    }
}

void TBRNExecutionManager::joinOnWhereEqualities(TBRNExprToken* queryNode) {
  TBRNExprToken* from = FromList(queryNode);
  const std::vector<TBRNExprToken*> residual = residualConditionsOf(queryNode);
  if (from == nullptr || residual.empty()) return;
  // The equalities among the WHERE conjuncts that read exactly two FROM
  // tables and no subquery.
  std::vector<TBRNExprToken*> equalities;
  std::vector<TBRNExprToken*> stack(residual.rbegin(), residual.rend());
  while (!stack.empty()) {
    TBRNExprToken* node = stack.back();
    stack.pop_back();
    if (node == nullptr) continue;
    if (node->Kind == tkOperator && node->Operation == opAnd) {
      stack.push_back(node->Right());
      stack.push_back(node->Left());
      continue;
    }
    if (node->Kind != tkOperator || node->Operation != opEqual || ContainsQuery(node)) continue;
    equalities.push_back(node);
  }
  if (equalities.empty()) return;
  connectCommaJoins(from, equalities);
  // Each equality's tables, read once: every join looks at every equality.
  std::vector<std::vector<const TBRNExprToken*>> equalityReads;
  equalityReads.reserve(equalities.size());
  for (const TBRNExprToken* equality : equalities) equalityReads.push_back(tablesReadBy(equality));
  // The tables in the order the walk positions them: each after the table
  // it hangs from, a table's joins in their order.
  std::vector<TBRNExprToken*> order;
  std::unordered_set<const TBRNExprToken*> seen;
  std::vector<TBRNExprToken*> walk{from->Argument(0)};
  while (!walk.empty()) {
    TBRNExprToken* table = walk.back();
    walk.pop_back();
    if (table == nullptr || !seen.insert(table).second) continue;
    order.push_back(table);
    const std::vector<TBRNExprToken*> joins = joinsOf(table);
    for (auto it = joins.rbegin(); it != joins.rend(); ++it) walk.push_back((*it)->JoinTable);
  }
  std::unordered_map<const TBRNExprToken*, size_t> position;
  for (size_t i = 0; i < order.size(); ++i) position.emplace(order[i], i);
  for (TBRNExprToken* holder : order) {
    for (TBRNExprToken* join : joinsOf(holder)) {
      if (join->Operation != opCrossJoin || joinCondition(join) != nullptr) continue;
      const TBRNExprToken* joined = join->JoinTable;
      const auto at = position.find(joined);
      if (at == position.end()) continue;
      TBRNExprToken* on = nullptr;
      for (size_t e = 0; e < equalities.size(); ++e) {
        TBRNExprToken* equality = equalities[e];
        // Both tables read, the joined one and one positioned before it:
        // the join filter then sees the rows the WHERE would see.
        bool readsJoined = false;
        bool readsOther = false;
        bool readsLater = false;
        for (const TBRNExprToken* table : equalityReads[e]) {
          const auto found = position.find(table);
          if (table == joined)
            readsJoined = true;
          else if (found == position.end() || found->second > at->second)
            readsLater = true;
          else
            readsOther = true;
        }
        if (!readsJoined || !readsOther || readsLater) continue;
        TBRNExprToken* copy = CopyExprTree(equality);
        if (on == nullptr) {
          on = copy;
          continue;
        }
        auto* both = new TBRNExprToken;
        both->Kind = tkOperator;
        both->Operation = opAnd;
        both->DataType = dtBoolean;
        both->CopyPosition(equality);
        both->SetLeft(on);
        both->SetRight(copy);
        on = both;
      }
      if (on == nullptr) continue;
      join->SetArgumentCount(0);
      join->AddArgument(on);
      join->Operation = opInnerJoin;
      Evaluator.PrepareTree(on);
    }
  }
}

bool TBRNExecutionManager::rekeyAloneSource(TBRNExprToken* from) {
  // Joins, their order and their filters are planned again at every build;
  // one table has none, and its conditions stay what they were.
  if (declaredJoins_.From != from || from->ArgumentCount() != 1) return false;
  TBRNExprToken* item = from->Argument(0);
  if (item == nullptr || !joinsOf(item).empty()) return false;
  const std::vector<TBRNExprToken*> conditions = conditionsOf(item);
  if (conditions.empty() || conditions.size() != sourceFilters_.size()) return false;
  // A view's or a derived table's cursor is refreshed through its query,
  // which may remake what the filters read.
  auto* cursor = dynamic_cast<TBRNLocalCursor*>(SourceValue(item).GetCursor());
  if (cursor == nullptr || cursor->GetClosed() || cursor->QueryLink != nullptr) return false;
  for (const TBRNExprToken* condition : conditions) {
    auto found = sourceFilters_.find(condition);
    if (found == sourceFilters_.end() || found->second.CursorToken.expired() ||
        found->second.Cursor != cursor)
      return false;
  }
  OpenSource(item);
  EncryptResult = cursor->GetTableManager().GetEncrypted();
  // Built in the order they were added, as the first build activated them;
  // each re-key catches up with the table's changes first.
  for (const TBRNExprToken* condition : conditions) RekeySourceFilter(condition, ValueListEpoch);
  return true;
}

void TBRNExecutionManager::PrepareSources(TBRNExprToken* queryNode, bool writePlan) {
  TBRNExprToken* from = FromList(queryNode);
  if (from == nullptr) return;
  if (!writePlan && rekeyAloneSource(from)) return;
  attachLooseSources(queryNode);
  // Once, before the declared order is recorded: later builds find the
  // joins already made.
  if (declaredJoins_.From != from) joinOnWhereEqualities(queryNode);
  // The last build's filters go before its join order is undone.
  DropSourceFilters();
  restoreDeclaredJoins(from);
  const std::vector<TBRNExprToken*> items(from->Arguments().begin(), from->Arguments().end());

  // 1. Open every source.
  EncryptResult = false;
  for (TBRNExprToken* item : items) {
    TBRNCursorValue& value = OpenSource(item);
    if (auto* cursor = dynamic_cast<TBRNLocalCursor*>(value.GetCursor()))
      if (cursor->GetTableManager().GetEncrypted()) EncryptResult = true;
    if (writePlan) WriteSourceTablePlan(item);
  }
  // 2.
  if (writePlan) WriteResultPlan();
  // 3.
  DropSourceFilters();

  // 4. The table filters, inactive for now.
  const std::vector<TBRNExprToken*> residual = residualConditionsOf(queryNode);
  bool hasConditions = !residual.empty();
  for (TBRNExprToken* item : items)
    if (!conditionsOf(item).empty()) hasConditions = true;
  const bool useCosts = hasMarker(queryNode, opJoinOptimizeCosts);
  std::vector<std::pair<TBRNExprToken*, TBRNExprToken*>> tableFilters;  // (item, condition)
  if (hasConditions) {
    if (writePlan) AddSectionTitle("Filtering");
    for (TBRNExprToken* item : items) {
      for (TBRNExprToken* condition : conditionsOf(item)) {
        TBRNQueryFilter& filter = AddSourceFilter(condition, item, condition, useCosts);
        tableFilters.emplace_back(item, condition);
        if (writePlan) WriteFilterPlan(TablePlanTitle(item), filter);
      }
    }
    if (writePlan)
      for (TBRNExprToken* condition : residual) WriteResidualConditionPlan(condition);
  }
  auto activateTableFilters = [&](int32_t minLevel) {
    for (auto& [item, condition] : tableFilters) {
      TBRNQueryFilter* filter = FindSourceFilter(condition);
      if (filter != nullptr && !filter->Active && filter->Level >= minLevel)
        ActivateSourceFilter(condition);
    }
  };

  // 6. A single source: its filters are all there is.
  if (items.size() == 1) {
    activateTableFilters(0);
    return;
  }

  // 5. Several sources: every table filter before the ordering, so that
  // the row counts it compares are those left after each table's own
  // conditions, also those no index answers (their rows are read once
  // either way). The index-resolved ones first: the others are then
  // evaluated only on the rows those keep.
  activateTableFilters(1);
  activateTableFilters(0);
  if (writePlan) {
    AddSectionTitle("Joins");
    writeJoinDescription(queryNode);
  }
  if (!hasMarker(queryNode, opNoJoinOptimize)) {
    if (writePlan) {
      AddPlanLine("The optimizer attempted to re-order the joins to a more optimal order");
      AddPlanLine("");
    }
    const bool changed = OptimizeJoinOrder(queryNode);
    if (writePlan) {
      if (changed) {
        AddPlanLine(
            "The optimizer successfully re-ordered the joins into this more optimal order:");
        AddPlanLine("");
        writeJoinDescription(queryNode);
        AddPlanLine("");
      } else {
        AddPlanLine("The joins were already in the most optimal order");
        AddPlanLine("");
      }
    }
  } else if (writePlan) {
    AddPlanLine(
        "The NOJOINOPTIMIZE clause was used and the optimizer left the joins in their declared "
        "order");
    AddPlanLine("");
  }
  makeJoinFilters(queryNode, writePlan, useCosts);
}

void TBRNExecutionManager::writeJoinDescription(TBRNExprToken* queryNode) {
  TBRNExprToken* from = FromList(queryNode);
  if (from == nullptr) return;
  AddPlanLine(FormatText("The driver table was the %s table", {TablePlanTitle(from->Argument(0))}));
  for (TBRNExprToken* item : from->Arguments()) {
    for (TBRNExprToken* join : joinsOf(item)) {
      if (isCommaJoin(join)) continue;
      AddPlanLine("");
      AddPlanLine(
          FormatText("The %s table was joined to the %s table with the %s expression:",
                     {TablePlanTitle(item), TablePlanTitle(join->JoinTable), joinKindText(join)}));
      AddPlanLine("");
      TBRNExprBuilder builder;
      builder.MultiLine = true;
      builder.ParameterValues = true;
      builder.BuildSQL(joinCondition(join));
      AddPlanLine(builder.GetText());
    }
  }
  AddPlanLine("");
}

void TBRNExecutionManager::makeJoinFilters(TBRNExprToken* queryNode, bool writePlan,
                                           bool estimateCosts) {
  TBRNExprToken* from = FromList(queryNode);
  walkConditions_.clear();
  readsEarlierJoins_.clear();
  branchFilters_.clear();
  filteringBelow_.clear();
  // The join that brings table in; nullptr for the driver.
  const auto joinInto = [from](const TBRNExprToken* table) -> TBRNExprToken* {
    for (const TBRNExprToken* item : from->Arguments())
      for (TBRNExprToken* join : joinsOf(item))
        if (join->JoinTable == table) return join;
    return nullptr;
  };
  const auto parentOf = [from](const TBRNExprToken* join) -> const TBRNExprToken* {
    for (const TBRNExprToken* item : from->Arguments())
      for (const TBRNExprToken* entry : joinsOf(item))
        if (entry == join) return item;
    return nullptr;
  };
  // The one table below join's table that condition reads, reached from
  // it through inner joins alone; nullptr when there is none such.
  const auto filteredBelow = [&](const TBRNExprToken* join,
                                 TBRNExprToken* condition) -> TBRNExprToken* {
    if (ContainsCorrelatedQuery(condition)) return nullptr;
    const std::vector<const TBRNExprToken*> branch = branchOf(join);
    const TBRNExprToken* target = nullptr;
    for (const TBRNExprToken* table : tablesReadBy(condition)) {
      if (std::find(branch.begin(), branch.end(), table) == branch.end() || table == target)
        continue;
      if (target != nullptr || table == join->JoinTable) return nullptr;
      target = table;
    }
    if (target == nullptr) return nullptr;
    TBRNExprToken* into = joinInto(target);
    for (const TBRNExprToken* step = into; step != nullptr;) {
      if (step->Operation == opLeftJoin) return nullptr;
      const TBRNExprToken* parent = parentOf(step);
      if (parent == nullptr) return nullptr;
      if (parent == join->JoinTable) return into;
      step = joinInto(parent);
    }
    return nullptr;
  };
  for (const TBRNExprToken* item : from->Arguments()) {
    const std::vector<TBRNExprToken*> joins = joinsOf(item);
    if (joins.size() < 2) continue;
    std::unordered_set<const TBRNExprToken*> brought;
    for (const TBRNExprToken* join : joins) {
      const std::vector<const TBRNExprToken*> branch = branchOf(join);
      if (!brought.empty())
        for (const TBRNExprToken* table : tablesReadByBranch(join))
          if (brought.count(table) != 0) {
            readsEarlierJoins_.insert(join);
            break;
          }
      brought.insert(branch.begin(), branch.end());
    }
  }
  for (TBRNExprToken* item : from->Arguments()) {
    for (TBRNExprToken* join : joinsOf(item)) {
      if (isCommaJoin(join)) continue;
      TBRNExprToken* condition = joinCondition(join);
      const bool readsBelow = readsBelowJoinedTable(join, condition);
      const bool walked = readsBelow || ContainsCorrelatedQuery(condition);
      const bool operand =
          join->Operation == opLeftJoin && (readsBelow || joinsWrittenBefore(join));
      TBRNExprToken* below = readsBelow ? filteredBelow(join, condition) : nullptr;
      if ((walked && below == nullptr) || operand)
        walkConditions_.emplace(
            join, TWalkCondition{walked && below == nullptr ? condition : nullptr, operand, false});
      if (below != nullptr) {
        // Tested on the rows of the one table it reads in the branch: the
        // inner joins above that table keep just the combinations whose row
        // of it passes.
        TBRNQueryFilter& filter =
            AddSourceFilter(join, below->JoinTable, condition, estimateCosts, true);
        filter.KeepEmptiedNodes();
        filter.KeepProgramsAcrossBuilds();
        branchFilters_[below].push_back(join);
        filteringBelow_.insert(join);
        if (writePlan) {
          AddPlanLine(FormatText("The following join condition was applied to the %s table:",
                                 {TablePlanTitle(below->JoinTable)}));
          AddPlanLine("");
          AddPlanLine(FilterPlanText(filter));
          AddPlanLine("");
        }
        continue;
      }
      if (walked) {
        if (writePlan) {
          WriteConditionPlan(FormatText("The following join condition was tested on the rows of "
                                        "the %s table and the tables joined to it:",
                                        {TablePlanTitle(join->JoinTable)}),
                             condition);
        }
        continue;
      }
      TBRNQueryFilter& filter =
          AddSourceFilter(join, join->JoinTable, joinCondition(join), estimateCosts, true);
      // Built again for every combination of rows of the tables before;
      // the tree stays prepared and unchanged until the filter goes with
      // this build's filters.
      filter.KeepEmptiedNodes();
      filter.KeepProgramsAcrossBuilds();
      if (!writePlan) continue;
      AddPlanLine(FormatText("The following join condition was applied to the %s table:",
                             {TablePlanTitle(join->JoinTable)}));
      AddPlanLine("");
      AddPlanLine(FilterPlanText(filter));
      AddPlanLine("");
    }
  }
}

// ---------------------------------------------------------------------------
// Join order

namespace {

// The join structure of a FROM list, kept to be put back when a new order
// is refused.
struct TJoinSnapshot {
  std::vector<TBRNExprToken*> Items;
  std::vector<int32_t> Indexes;
  std::vector<std::vector<TBRNExprToken*>> Joins;
};

TJoinSnapshot takeSnapshot(TBRNExprToken* from) {
  TJoinSnapshot snapshot;
  for (TBRNExprToken* item : from->Arguments()) {
    snapshot.Items.push_back(item);
    snapshot.Indexes.push_back(item->Index);
    std::vector<TBRNExprToken*> joins;
    if (TBRNExprToken* list = joinList(item))
      joins.assign(list->Arguments().begin(), list->Arguments().end());
    snapshot.Joins.push_back(std::move(joins));
  }
  return snapshot;
}

void setArguments(TBRNExprToken* list, const std::vector<TBRNExprToken*>& nodes) {
  list->SetArgumentCount(0);
  for (TBRNExprToken* node : nodes) list->AddArgument(node);
}

void restoreSnapshot(TBRNExprToken* from, const TJoinSnapshot& snapshot) {
  setArguments(from, snapshot.Items);
  for (size_t i = 0; i < snapshot.Items.size(); ++i) {
    TBRNExprToken* item = snapshot.Items[i];
    item->Index = snapshot.Indexes[i];
    if (TBRNExprToken* list = joinList(item)) setArguments(list, snapshot.Joins[i]);
  }
}

// The join whose joined table is table, and the FROM item it hangs from.
TBRNExprToken* parentJoin(TBRNExprToken* from, const TBRNExprToken* table, TBRNExprToken** holder) {
  for (TBRNExprToken* item : from->Arguments()) {
    for (TBRNExprToken* join : joinsOf(item)) {
      if (join->JoinTable == table) {
        *holder = item;
        return join;
      }
    }
  }
  return nullptr;
}

// The joins from the driver down to table when every one of them is an
// INNER join (a table behind an outer or comma join never drives); empty
// otherwise. Ordered from the driver.
std::vector<TBRNExprToken*> innerChainTo(TBRNExprToken* from, TBRNExprToken* table) {
  std::vector<TBRNExprToken*> chain;
  const TBRNExprToken* driver = from->Argument(0);
  TBRNExprToken* current = table;
  for (size_t guard = 0; current != driver; ++guard) {
    if (guard > size_t(from->ArgumentCount())) return {};
    TBRNExprToken* holder = nullptr;
    TBRNExprToken* join = parentJoin(from, current, &holder);
    if (join == nullptr || join->Operation != opInnerJoin || joinCondition(join) == nullptr)
      return {};
    chain.push_back(join);
    current = holder;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Makes the last table of chain the driver: each join of the chain now
// hangs from the table it joined and joins the table it hung from, with
// its comparisons turned around.
void reverseChain(TBRNExprToken* from, const std::vector<TBRNExprToken*>& chain) {
  std::vector<TBRNExprToken*> holders;
  TBRNExprToken* previous = from->Argument(0);
  for (TBRNExprToken* join : chain) {
    holders.push_back(previous);
    previous = join->JoinTable;
  }
  for (size_t i = chain.size(); i-- > 0;) {
    TBRNExprToken* join = chain[i];
    TBRNExprToken* holder = holders[i];
    TBRNExprToken* joined = join->JoinTable;
    TBRNExprToken* list = joinList(holder);
    for (int32_t k = 0; k < list->ArgumentCount(); ++k) {
      if (list->Argument(k) == join) {
        list->DeleteArgument(k);
        break;
      }
    }
    join->JoinTable = holder;
    if (join->Operation == opRightJoin) join->Operation = opLeftJoin;
    mirrorComparisons(joinCondition(join));
    ensureJoinList(joined)->AddArgument(join);
  }
}

// The FROM list in the order of the join tree from driver, depth first
// (each table after the one it hangs from), numbered again.
void orderFromList(TBRNExprToken* from, TBRNExprToken* driver) {
  std::vector<TBRNExprToken*> order;
  std::unordered_set<const TBRNExprToken*> seen;
  std::vector<TBRNExprToken*> stack{driver};
  while (!stack.empty()) {
    TBRNExprToken* table = stack.back();
    stack.pop_back();
    if (!seen.insert(table).second) continue;
    order.push_back(table);
    const std::vector<TBRNExprToken*> joins = joinsOf(table);
    for (auto it = joins.rbegin(); it != joins.rend(); ++it) stack.push_back((*it)->JoinTable);
  }
  for (TBRNExprToken* item : from->Arguments())
    if (seen.count(item) == 0) order.push_back(item);
  setArguments(from, order);
  for (size_t i = 0; i < order.size(); ++i) order[i]->Index = int32_t(i);
}

// Whether an ON condition reads a FROM table placed two or more positions
// after the table its join hangs from, other than the joined table. A
// correlated subquery of the condition reads its outer tables' rows as
// much as a column of the condition does.
bool readsTableTooFarAhead(const TBRNExprToken* from) {
  for (int32_t p = 0; p < from->ArgumentCount(); ++p) {
    const TBRNExprToken* item = from->Argument(p);
    for (const TBRNExprToken* join : joinsOf(item)) {
      if (isCommaJoin(join)) continue;
      for (const TBRNExprToken* table : tablesReadBy(joinCondition(join), true)) {
        if (table == join->JoinTable) continue;
        for (int32_t q = p + 2; q < from->ArgumentCount(); ++q)
          if (from->Argument(q) == table) return true;
      }
    }
  }
  return false;
}

}  // namespace

void TBRNExecutionManager::restoreDeclaredJoins(TBRNExprToken* from) {
  TDeclaredJoins& declared = declaredJoins_;
  if (declared.From != from) {
    declared = TDeclaredJoins();
    const TJoinSnapshot snapshot = takeSnapshot(from);
    for (TBRNExprToken* item : from->Arguments())
      for (TBRNExprToken* join : joinsOf(item)) {
        declared.Joins.push_back(join);
        declared.JoinTables.push_back(join->JoinTable);
        declared.Operations.push_back(int32_t(join->Operation));
      }
    declared.Items = snapshot.Items;
    declared.Indexes = snapshot.Indexes;
    declared.JoinLists = snapshot.Joins;
    declared.From = from;
    return;
  }
  for (size_t i = 0; i < declared.Joins.size(); ++i) {
    TBRNExprToken* join = declared.Joins[i];
    if (join->JoinTable != declared.JoinTables[i]) mirrorComparisons(joinCondition(join));
    join->JoinTable = declared.JoinTables[i];
    join->Operation = TBRNExprOperation(declared.Operations[i]);
  }
  restoreSnapshot(from, TJoinSnapshot{declared.Items, declared.Indexes, declared.JoinLists});
}

void TBRNExecutionManager::estimateJoinCost(TBRNExprToken* table, bool useCosts, int32_t& level,
                                            double& cost, int32_t& budget) {
  level = 2;
  cost = 0;
  const bool hasRows = SourceCursor(table).GetRowCount() > 0;
  for (TBRNExprToken* join : joinsOf(table)) {
    if (isCommaJoin(join)) continue;
    TBRNExprToken* joined = join->JoinTable;
    TBRNLocalCursor& cursor = SourceCursor(joined);
    --budget;
    TBRNQueryFilter* filter =
        cursor.AddQueryFilter(*Context, joinCondition(join), true, joined, useCosts, true, false);
    const int32_t filterLevel = filter->Level;
    const double estimate =
        filter->Expr && filter->Expr->Root ? double(filter->Expr->Root->RowCount) : 0.0;
    cursor.DropQueryFilter(filter->Handle);
    if (joinsOf(joined).empty()) {
      level = combineLevels(level, filterLevel);
      if (hasRows && useCosts) cost += estimate;
    } else {
      int32_t joinedLevel = 2;
      double joinedCost = 0;
      estimateJoinCost(joined, useCosts, joinedLevel, joinedCost, budget);
      level = combineLevels(level, joinedLevel);
      if (hasRows && useCosts) cost += joinedCost * estimate;
    }
  }
}

bool TBRNExecutionManager::OptimizeJoinOrder(TBRNExprToken* queryNode) {
  TBRNExprToken* from = FromList(queryNode);
  if (from == nullptr) return false;
  const bool useCosts = hasMarker(queryNode, opJoinOptimizeCosts);
  bool changed = false;
  // Every estimate makes a temporary filter per join, and every accepted
  // order starts the search again: a long chain of joins would take time
  // that grows with the cube of its length. The search keeps the best order
  // found when its filters are spent.
  int32_t budget = kJoinOrderFilterBudget;
  for (bool again = true; again && budget > 0;) {
    again = false;
    TBRNExprToken* driver = from->Argument(0);
    int32_t best = SourceCursor(driver).GetRowCount();
    const std::vector<TBRNExprToken*> items(from->Arguments().begin(), from->Arguments().end());
    for (size_t i = 1; i < items.size() && !again && budget > 0; ++i) {
      TBRNExprToken* candidate = items[i];
      const std::vector<TBRNExprToken*> chain = innerChainTo(from, candidate);
      if (chain.empty()) continue;
      const int32_t count = SourceCursor(candidate).GetRowCount();
      if (count >= best) continue;
      int32_t currentLevel = 2;
      double currentCost = 0;
      estimateJoinCost(driver, useCosts, currentLevel, currentCost, budget);
      const TJoinSnapshot snapshot = takeSnapshot(from);
      std::vector<TBRNExprToken*> joinedTables;
      for (TBRNExprToken* join : chain) joinedTables.push_back(join->JoinTable);
      auto restore = [&] {
        for (size_t k = 0; k < chain.size(); ++k) {
          if (chain[k]->JoinTable != joinedTables[k]) mirrorComparisons(joinCondition(chain[k]));
          chain[k]->JoinTable = joinedTables[k];
        }
        restoreSnapshot(from, snapshot);
      };
      try {
        reverseChain(from, chain);
        orderFromList(from, candidate);
        int32_t newLevel = 2;
        double newCost = 0;
        estimateJoinCost(candidate, useCosts, newLevel, newCost, budget);
        if (currentCost >= newCost && newLevel >= currentLevel && !readsTableTooFarAhead(from)) {
          changed = true;
          again = true;
          continue;
        }
      } catch (...) {
        restore();
        throw;
      }
      restore();
    }
  }
  return changed;
}

// ---------------------------------------------------------------------------
// The nested-loop walk

namespace {

// The join entries of a table, without a vector: the walk runs per row.
int32_t joinCount(const TBRNExprToken* table) {
  const TBRNExprToken* list = joinList(table);
  return list == nullptr ? 0 : list->ArgumentCount();
}

// nullptr for an empty slot.
TBRNExprToken* joinAt(const TBRNExprToken* table, int32_t index) {
  TBRNExprToken* join = joinList(table)->Argument(index);
  return join != nullptr && join->JoinTable != nullptr ? join : nullptr;
}

bool isDriver(const TBRNExprToken* table) {
  const TBRNExprToken* from = table->Parent;
  return from != nullptr && from->ArgumentCount() > 0 && from->Argument(0) == table;
}

}  // namespace

namespace {

std::atomic<bool> joinSeeksEnabled{true};

}  // namespace

void TBRNExecutionManager::SetJoinSeeksEnabled(bool enabled) {
  joinSeeksEnabled.store(enabled, std::memory_order_relaxed);
}

void TBRNExecutionManager::BeginJoinSeeks() {
  EndJoinSeeks();
  joinSeeksOn_ = joinSeeksEnabled.load(std::memory_order_relaxed);
}

void TBRNExecutionManager::EndJoinSeeks() noexcept {
  joinSeeksOn_ = false;
  releaseJoinSeeks();
}

void TBRNExecutionManager::releaseJoinSeeks() noexcept {
  for (auto& seek : joinSeeks_)
    if (seek != nullptr) seek->Release();
  joinSeeks_.clear();
  joinSeeksTried_.clear();
}

TBRNJoinSeek* TBRNExecutionManager::seekOf(const TBRNExprToken* table) const {
  const int32_t slot = table->RowSource;
  return slot >= 0 && size_t(slot) < joinSeeks_.size() ? joinSeeks_[size_t(slot)].get() : nullptr;
}

TBRNJoinSeek* TBRNExecutionManager::seekFor(TBRNExprToken* join) {
  const int32_t slot = join->JoinTable->RowSource;
  if (!joinSeeksOn_ || slot < 0) return nullptr;
  const size_t at = size_t(slot);
  if (at >= joinSeeks_.size()) {
    joinSeeks_.resize(at + 1);
    joinSeeksTried_.resize(at + 1, false);
  }
  if (!joinSeeksTried_[at]) {
    joinSeeksTried_[at] = true;
    if (TBRNQueryFilter* filter = FindSourceFilter(join))
      joinSeeks_[at] = TBRNJoinSeek::For(join, SourceValue(join->JoinTable), *filter, *Context);
  }
  return joinSeeks_[at].get();
}

bool TBRNExecutionManager::cursorRow(TBRNExprToken* table, bool first, int32_t after) {
  TBRNCursorValue& value = SourceValue(table);
  TBRNCursor& cursor = *value.GetCursor();
  if (first)
    cursor.FirstRow();
  else
    cursor.NextRow();
  // A cursor past its end stands on its last row, which is not read: a
  // change of the walk may have written it, and the values of a live view
  // are computed only for the rows the statement reads.
  // A row another session deleted while the walk stood before it; the
  // rows a seek gave before it handed the table back.
  while (!cursor.GetEof()) {
    value.ReadCurrentRow();
    if (value.GetRow()->RowStatus == 0 && (after <= 0 || cursor.GetRowNumber() > after)) break;
    cursor.NextRow();
  }
  if (cursor.GetEof()) {
    // A cursor past its end still stands on its last row: the table reads
    // NULL, like a seek at its end. A joined table whose rows all failed its
    // own joins is then NULL under the outer join that reached it, not the
    // last row it tried.
    value.ReadEndRow();
    return false;
  }
  ++RowsVisited;
  return true;
}

bool TBRNExecutionManager::readableRow(TBRNExprToken* table, bool first) {
  TBRNJoinSeek* seek = joinSeeksOn_ ? seekOf(table) : nullptr;
  if (seek == nullptr || seek->Idle()) return cursorRow(table, first, 0);
  switch (seek->Step(first)) {
    case TBRNJoinSeek::TStep::Row:
      ++RowsVisited;
      return true;
    case TBRNJoinSeek::TStep::End:
      return false;
    case TBRNJoinSeek::TStep::HandedBack:
      break;
  }
  // The table changed under the seek: its cursor catches up and goes on
  // after the rows already given.
  RekeySourceFilter(seek->Join());
  return cursorRow(table, true, seek->LastRow());
}

bool TBRNExecutionManager::atEnd(TBRNExprToken* table) {
  TBRNJoinSeek* seek = joinSeeksOn_ ? seekOf(table) : nullptr;
  if (seek != nullptr && !seek->Idle()) return seek->AtEnd();
  return SourceValue(table).GetCursor()->GetEof();
}

bool TBRNExecutionManager::checkProgress() {
  TBRNLocalSessionManager* session = Evaluator.GetSession();
  if (session == nullptr) return true;
  return session->CheckProgress();
}

bool TBRNExecutionManager::joinTable(TBRNExprToken* join, bool reportProgress, bool& proceed) {
  // FirstJoinedRow starts the joined table from its first row: the filter
  // needs no position kept.
  if (const auto pushed = branchFilters_.find(join); pushed != branchFilters_.end()) {
    // The conditions of joins above that read this table are keyed first,
    // its own join's then combines with them; no seek, which would pass
    // over them.
    for (const TBRNExprToken* owner : pushed->second) RekeySourceFilter(owner, ValueListEpoch);
    if (!isCommaJoin(join)) RekeySourceFilter(join, ValueListEpoch);
  } else if (!isCommaJoin(join) && filteringBelow_.count(join) == 0) {
    TBRNJoinSeek* seek = joinSeeksOn_ ? seekFor(join) : nullptr;
    // A table no seek serves (a view's rows, a table a walk of its cursor
    // must serve) answers an equality of an integer column from its rows
    // sorted by that column, read at the second re-key of the execution,
    // instead of testing every row again for every outer row.
    if (seek == nullptr || !seek->Start()) RekeySourceFilter(join, ValueListEpoch);
  }
  return joinedBranchRow(join, true, reportProgress, proceed);
}

bool TBRNExecutionManager::walkConditionHolds(const TBRNExprToken* join) {
  const auto found = walkConditions_.find(join);
  if (found == walkConditions_.end()) return true;
  TBRNExprToken* condition = found->second.Condition;
  if (condition == nullptr) return true;
  TBRNEvaluationScope scope(Evaluator, *Context);
  Evaluator.Evaluate(condition);
  return condition->Value != nullptr && !condition->Value->GetNull() &&
         condition->Value->GetAsBoolean();
}

bool TBRNExecutionManager::joinedBranchRow(TBRNExprToken* join, bool first, bool reportProgress,
                                           bool& proceed) {
  const auto walked = walkConditions_.empty() ? walkConditions_.end() : walkConditions_.find(join);
  if (walked == walkConditions_.end()) {
    const bool found = first ? FirstJoinedRow(join->JoinTable, reportProgress, proceed)
                             : NextJoinedRow(join->JoinTable, reportProgress, proceed);
    return found || (first && join->Operation == opLeftJoin);
  }
  TWalkCondition& walk = walked->second;
  if (first)
    walk.Nulled = false;
  else if (walk.Nulled)
    return false;
  bool found = first ? FirstJoinedRow(join->JoinTable, reportProgress, proceed)
                     : NextJoinedRow(join->JoinTable, reportProgress, proceed);
  while (found && proceed && !walkConditionHolds(join))
    found = NextJoinedRow(join->JoinTable, reportProgress, proceed);
  if (found || !first) return found;
  if (join->Operation != opLeftJoin) return false;
  // No combination: the joined table stands at its end (its columns read
  // NULL).
  if (walk.WholeBranch) {
    // The tables below it belong to the operand the condition tests: they
    // read NULL with it, and the join has no further combination.
    walk.Nulled = true;
    std::vector<TBRNExprToken*> tables{join->JoinTable};
    for (size_t i = 0; i < tables.size(); ++i) {
      // A seek binds the row it stands on in place of the cursor's: it lets
      // go first, or the columns would go on reading that row. It keeps the
      // rows of its key: the branch may be walked again from its first row
      // without being keyed again.
      if (TBRNJoinSeek* seek = joinSeeksOn_ ? seekOf(tables[i]) : nullptr) seek->StandAtEnd();
      SourceValue(tables[i]).ReadEndRow();
      for (TBRNExprToken* below : joinsOf(tables[i])) tables.push_back(below->JoinTable);
    }
    return true;
  }
  // The tables joined to it are positioned for that row, as when the table
  // has no rows at all.
  const int32_t count = joinCount(join->JoinTable);
  for (int32_t i = 0; i < count; ++i)
    if (TBRNExprToken* below = joinAt(join->JoinTable, i))
      joinTable(below, reportProgress, proceed);
  return true;
}

bool TBRNExecutionManager::joinsFrom(TBRNExprToken* table, int32_t joinIndex, bool reportProgress,
                                     bool& proceed) {
  const int32_t count = joinCount(table);
  // From the first join on, the table stands on a new row: every join
  // filter is built for it. A join started again after earlier joins of the
  // list moved on keeps its filter unless it reads them.
  const auto start = [&](TBRNExprToken* join) {
    if (joinIndex == 0 || readsEarlierJoins_.count(join) != 0)
      return joinTable(join, reportProgress, proceed);
    return joinedBranchRow(join, true, reportProgress, proceed);
  };
  for (int32_t i = joinIndex; i < count && proceed;) {
    TBRNExprToken* join = joinAt(table, i);
    if (join == nullptr || start(join)) {
      ++i;
      continue;
    }
    // Another combination of the earlier joins can give this one rows only
    // when it reads them.
    int32_t moved = -1;
    if (i > 0 && readsEarlierJoins_.count(join) != 0)
      moved = advanceJoins(table, i - 1, reportProgress, proceed);
    if (moved < 0) {
      // Every joined table is positioned, also after one found nothing.
      for (int32_t k = i + 1; k < count && proceed; ++k)
        if (TBRNExprToken* next = joinAt(table, k)) start(next);
      return false;
    }
    i = moved + 1;
  }
  return proceed;
}

bool TBRNExecutionManager::joinAll(TBRNExprToken* table, bool reportProgress, bool& proceed) {
  return joinsFrom(table, 0, reportProgress, proceed);
}

int32_t TBRNExecutionManager::advanceJoins(TBRNExprToken* table, int32_t joinIndex,
                                           bool reportProgress, bool& proceed) {
  for (int32_t i = joinIndex; i >= 0 && proceed; --i) {
    TBRNExprToken* join = joinAt(table, i);
    if (join != nullptr && joinedBranchRow(join, false, reportProgress, proceed)) return i;
  }
  return -1;
}

bool TBRNExecutionManager::scanForJoinedRow(TBRNExprToken* table, bool reportProgress,
                                            bool& proceed) {
  while (proceed && !atEnd(table)) {
    if (joinAll(table, reportProgress, proceed)) return true;
    readableRow(table, false);
    if (reportProgress) proceed = checkProgress();
  }
  return false;
}

bool TBRNExecutionManager::FirstJoinedRow(TBRNExprToken* table, bool reportProgress,
                                          bool& proceed) {
  if (!readableRow(table, true)) {
    if (!isDriver(table)) {
      // The joined tables stand at their ends too: their columns read NULL.
      const int32_t count = joinCount(table);
      for (int32_t i = 0; i < count; ++i)
        if (TBRNExprToken* join = joinAt(table, i)) joinTable(join, reportProgress, proceed);
    }
    return false;
  }
  if (joinCount(table) == 0) return true;
  return scanForJoinedRow(table, reportProgress, proceed);
}

bool TBRNExecutionManager::NextJoinedRow(TBRNExprToken* table, bool reportProgress, bool& proceed) {
  const int32_t count = joinCount(table);
  if (count == 0) return readableRow(table, false);
  if (advanceJoin(table, count - 1, reportProgress, proceed)) return true;
  if (!readableRow(table, false)) return false;
  if (reportProgress) proceed = checkProgress();
  return scanForJoinedRow(table, reportProgress, proceed);
}

bool TBRNExecutionManager::advanceJoin(TBRNExprToken* table, int32_t joinIndex, bool reportProgress,
                                       bool& proceed) {
  // The next combination: the latest join that can move on does, the ones
  // after it start again (and turn the earlier ones on further where they
  // read them).
  const int32_t moved = advanceJoins(table, joinIndex, reportProgress, proceed);
  if (moved < 0 || !proceed) return false;
  return joinsFrom(table, moved + 1, reportProgress, proceed);
}

}  // namespace brn
