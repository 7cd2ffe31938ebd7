// Join order and condition placement.
//
// Query execution works from this shape: each join entry hangs in the join
// list of the FROM item its condition starts from, RIGHT joins are LEFT
// joins driven from the other table, no table is the target of two join
// entries, and every condition that concerns one table alone sits in that
// table's own condition list (it filters the table's rows before any join).
// Conditions relating two tables stay in WHERE or with their join entry. The
// ON condition of a LEFT join stays with its join, but for the parts that
// concern the joined table alone (they only narrow its rows), and a WHERE
// condition on the inner side never moves into the table: it must see the
// NULL rows the outer join adds.
//
// Condition trees can be deep through left-deep AND chains; the column walks
// here are iterative, the splitting of AND nodes follows the nesting the
// parser bounds.

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sql/tree/expr_token.h"
#include "sql/tree/expr_tree_algorithms.h"
#include "sql/tree/query_layout.h"
#include "sql/validator/expr_validator.h"
#include "sql/validator/validation_helpers.h"

namespace brn {

namespace {

using validation::argumentOrNil;

bool isOperator(const TBRNExprToken* Node, TBRNExprOperation Operation) {
  return Node && Node->Kind == tkOperator && Node->Operation == Operation;
}

bool isComparison(const TBRNExprToken* Node) {
  return Node && Node->Kind == tkOperator && validation::isComparisonOperation(Node->Operation);
}

// The column references of an expression (queries are not entered).
std::vector<const TBRNExprToken*> columnsOf(const TBRNExprToken* Node) {
  std::vector<const TBRNExprToken*> columns;
  std::vector<const TBRNExprToken*> stack;
  if (Node) stack.push_back(Node);
  while (!stack.empty()) {
    const TBRNExprToken* node = stack.back();
    stack.pop_back();
    switch (node->Kind) {
      case tkColumnReference:
        columns.push_back(node);
        break;
      case tkOperator:
        if (node->Right()) stack.push_back(node->Right());
        if (node->Left()) stack.push_back(node->Left());
        break;
      case tkUnaryOperator:
        if (node->Left()) stack.push_back(node->Left());
        break;
      case tkPredicate:
      case tkFunction:
      case tkRowValue: {
        const auto arguments = node->Arguments();
        for (auto it = arguments.rbegin(); it != arguments.rend(); ++it)
          if (*it) stack.push_back(*it);
      } break;
      default:
        break;
    }
  }
  return columns;
}

// Whether Table is one of Query's FROM items.
bool isFromItemOf(const TBRNExprToken* Query, const TBRNExprToken* Table) {
  const TBRNExprToken* from = argumentOrNil(Query, qpFrom);
  if (!from || !Table) return false;
  for (const TBRNExprToken* item : from->Arguments())
    if (item == Table) return true;
  return false;
}

void appendTo(TBRNExprToken* Owner, int32_t Position, TBRNExprToken* Condition) {
  if (Owner->ArgumentCount() <= Position) Owner->SetArgumentCount(Position + 1);
  TBRNExprToken* list = Owner->Argument(Position);
  if (!list) {
    list = new TBRNExprToken;
    list->Kind = tkList;
    list->CopyPosition(Condition);
    Owner->SetArgument(Position, list);
  }
  list->AddArgument(Condition);
}

int32_t joinEntryCount(const TBRNExprToken* Query) {
  int32_t count = 0;
  if (const TBRNExprToken* from = argumentOrNil(Query, qpFrom))
    for (const TBRNExprToken* item : from->Arguments())
      if (const TBRNExprToken* joins = argumentOrNil(item, trJoins))
        count += joins->ArgumentCount();
  return count;
}

int32_t positionIn(const TBRNExprToken* List, const TBRNExprToken* Node) {
  if (List)
    for (int32_t i = 0; i < List->ArgumentCount(); ++i)
      if (List->Argument(i) == Node) return i;
  return -1;
}

// The AND node Condition after its operands were tried: both gone, it goes
// too (freed; true); one gone, it becomes the other one in place; none gone,
// it stays (false).
bool mergeSplit(TBRNExprToken* Condition, bool LeftMoved, bool RightMoved) {
  if (LeftMoved && RightMoved) {
    Condition->SetLeft(nullptr);
    Condition->SetRight(nullptr);
    FreeExprTree(Condition);
    return true;
  }
  if (!LeftMoved && !RightMoved) return false;
  TBRNExprToken* remaining = LeftMoved ? Condition->Right() : Condition->Left();
  const TBRNExprToken* const source = Condition->Source;
  // The moved operand belongs to its new place: it leaves Condition before
  // the takeover, which frees the operands it replaces.
  if (LeftMoved)
    Condition->SetLeft(nullptr);
  else
    Condition->SetRight(nullptr);
  Condition->Assign(remaining, true);
  // The operand node is freed below: nothing may keep pointing at it.
  Condition->Source = source;
  FreeExprTree(remaining);
  return false;
}

// Facts of every node of the region of Condition that InRegion selects
// (AND or OR nodes reached from it through such nodes) and of the nodes
// right below the region: LeafFacts of those, Both of a region node's two
// operands for the region. One pass without recursion, so a chain of n
// links costs O(n) however deep it is.
template <typename Facts, typename InRegion, typename LeafFacts, typename Both>
std::unordered_map<const TBRNExprToken*, Facts> sumUpRegion(const TBRNExprToken* Condition,
                                                            InRegion inRegion, LeafFacts leafFacts,
                                                            Both both) {
  std::unordered_map<const TBRNExprToken*, Facts> facts;
  std::vector<std::pair<const TBRNExprToken*, bool>> stack{{Condition, false}};
  while (!stack.empty()) {
    auto [node, expanded] = stack.back();
    if (!node || !inRegion(node)) {
      stack.pop_back();
      facts[node] = leafFacts(node);
      continue;
    }
    if (!expanded) {
      stack.back().second = true;
      stack.push_back({node->Right(), false});
      stack.push_back({node->Left(), false});
      continue;
    }
    stack.pop_back();
    facts[node] = both(facts[node->Left()], facts[node->Right()]);
  }
  return facts;
}

bool isAndOr(const TBRNExprToken* Node) {
  return isOperator(Node, opAnd) || isOperator(Node, opOr);
}

// Whether no condition of a join entry names a table of the query other
// than the joined one.
bool namesJoinedTableOnly(const TBRNExprToken* Query, const TBRNExprToken* Join) {
  for (const TBRNExprToken* condition : Join->Arguments())
    for (const TBRNExprToken* column : columnsOf(condition))
      if (column->Link != Join->JoinTable && isFromItemOf(Query, column->Link)) return false;
  return true;
}

// The join entry that brings Table in, and the table it hangs from.
TBRNExprToken* entryJoining(const TBRNExprToken* From, const TBRNExprToken* Table,
                            TBRNExprToken** Holder) {
  for (TBRNExprToken* item : From->Arguments()) {
    const TBRNExprToken* joins = argumentOrNil(item, trJoins);
    if (!item || !joins) continue;
    for (TBRNExprToken* join : joins->Arguments())
      if (join && join->Operation != opCrossJoin && join->JoinTable == Table) {
        *Holder = item;
        return join;
      }
  }
  return nullptr;
}

// Whether join entry First was written before join entry Second. Joins
// nest from the left: an entry written before an outer join is part of
// that join's operand (after a RIGHT join is turned, of the branch that
// turns to NULLs as a whole), one written after it joins the outer join's
// result.
bool writtenBefore(const TBRNExprToken* First, const TBRNExprToken* Second) {
  return First->Position < Second->Position;
}

// The nearest LEFT join above Table through INNER joins, or nullptr.
const TBRNExprToken* nearestLeftJoinAbove(const TBRNExprToken* Query, TBRNExprToken* Table) {
  const TBRNExprToken* from = argumentOrNil(Query, qpFrom);
  if (!from) return nullptr;
  const int32_t limit = from->ArgumentCount() + 1;
  for (int32_t steps = 0; Table && steps < limit; ++steps) {
    TBRNExprToken* holder = nullptr;
    const TBRNExprToken* entry = entryJoining(from, Table, &holder);
    if (!entry || entry->Operation == opLeftJoin) return entry;
    if (entry->Operation != opInnerJoin) return nullptr;
    Table = holder;
  }
  return nullptr;
}

// Whether Table is below a LEFT join written after join entry Join (the
// operand of a RIGHT join turned into a LEFT join of that operand).
bool insideLaterOuterJoin(const TBRNExprToken* Query, TBRNExprToken* Table,
                          const TBRNExprToken* Join) {
  const TBRNExprToken* from = argumentOrNil(Query, qpFrom);
  if (!from) return false;
  const int32_t limit = from->ArgumentCount() + 1;
  for (int32_t steps = 0; Table && steps < limit; ++steps) {
    TBRNExprToken* holder = nullptr;
    const TBRNExprToken* entry = entryJoining(from, Table, &holder);
    if (!entry) return false;
    if (entry->Operation == opLeftJoin && writtenBefore(Join, entry)) return true;
    Table = holder;
  }
  return false;
}

// Whether a condition of a join entry is never true while one of Tables
// stands for a row of NULLs: an AND of its parts where some part compares a
// plain column of one of them (a comparison with NULL is never true).
bool rejectsNullRowsOf(const TBRNExprToken* Join,
                       const std::vector<const TBRNExprToken*>& Tables) {
  const auto isNulledColumn = [&Tables](const TBRNExprToken* Node) {
    if (!Node || Node->Kind != tkColumnReference) return false;
    for (const TBRNExprToken* table : Tables)
      if (Node->Link == table) return true;
    return false;
  };
  std::vector<const TBRNExprToken*> stack;
  for (const TBRNExprToken* condition : Join->Arguments())
    if (condition) stack.push_back(condition);
  while (!stack.empty()) {
    const TBRNExprToken* node = stack.back();
    stack.pop_back();
    if (isOperator(node, opAnd)) {
      if (node->Left()) stack.push_back(node->Left());
      if (node->Right()) stack.push_back(node->Right());
    } else if (isComparison(node) &&
               (isNulledColumn(node->Left()) || isNulledColumn(node->Right()))) {
      return true;
    }
  }
  return false;
}

// An INNER join hanging below a LEFT join's table drops the rows in which
// that table stands for NULLs whenever its condition cannot hold on NULLs.
// The walk would keep such a row (the whole branch below a LEFT join turns
// to NULLs together), so that LEFT join is an INNER join in truth and is
// made one. Repeated: the newly inner join may in turn reject the NULL rows
// of the LEFT join above it.
void innerJoinsRejectingNullRows(TBRNExprToken* Query) {
  TBRNExprToken* from = argumentOrNil(Query, qpFrom);
  if (!from) return;
  const int32_t limit = from->ArgumentCount() + 1;
  for (bool changed = true; changed;) {
    changed = false;
    for (TBRNExprToken* item : from->Arguments()) {
      const TBRNExprToken* joins = argumentOrNil(item, trJoins);
      if (!item || !joins) continue;
      for (const TBRNExprToken* join : joins->Arguments()) {
        if (!join || join->Operation != opInnerJoin) continue;
        // The tables from this one up to the nearest LEFT join through
        // INNER joins: all of them are NULLs when that join finds no row.
        std::vector<const TBRNExprToken*> chain;
        std::vector<const TBRNExprToken*> entries;
        TBRNExprToken* outer = nullptr;
        TBRNExprToken* table = item;
        for (int32_t steps = 0; table && steps < limit; ++steps) {
          TBRNExprToken* holder = nullptr;
          TBRNExprToken* entry = entryJoining(from, table, &holder);
          if (!entry) break;
          chain.push_back(table);
          entries.push_back(entry);
          if (entry->Operation == opLeftJoin) {
            outer = entry;
            break;
          }
          if (entry->Operation != opInnerJoin) break;
          table = holder;
        }
        if (!outer) continue;
        // The tables that are surely NULLs when the outer join finds no
        // row: its own table, and from there down those an INNER join of
        // its operand brings in, or one whose condition cannot hold on
        // those NULLs (one that can joins real rows to them: it is lifted
        // out of the branch below).
        std::vector<const TBRNExprToken*> nulled{chain.back()};
        for (size_t k = chain.size() - 1; k-- > 0;) {
          const TBRNExprToken* entry = entries[k];
          if (!writtenBefore(entry, outer) && !rejectsNullRowsOf(entry, nulled)) break;
          nulled.push_back(chain[k]);
        }
        // An INNER join inside the outer join's operand drops only rows of
        // that operand, never the outer join's NULL rows.
        if (!writtenBefore(join, outer) && rejectsNullRowsOf(join, nulled)) {
          outer->Operation = opInnerJoin;
          changed = true;
        }
      }
    }
  }
}

// An INNER join whose condition may hold on a row of NULLs (or that stays
// below a LEFT join after the step above) must still see that row: it joins
// the combinations of rows of the tables before it, NULL rows included. It
// hangs, after the joins it reads from, from the nearest table that no
// outer join reaches; there the walk feeds it every such combination. An
// INNER join written before an outer join above it belongs to that join's
// operand: it stays below that join, whose NULL rows it shares. A LEFT join
// written after the outer join is lifted the same way unless its condition
// cannot hold on the branch's NULL rows (it would join rows to them).
void liftInnerJoinsOutOfOuterBranches(TBRNExprToken* Query) {
  TBRNExprToken* from = argumentOrNil(Query, qpFrom);
  if (!from) return;
  const int32_t limit = from->ArgumentCount() + 1;
  // The table the INNER join Join of Item hangs from once lifted.
  const auto anchorOf = [&](TBRNExprToken* Item, const TBRNExprToken* Join) {
    TBRNExprToken* anchor = Item;
    TBRNExprToken* table = Item;
    std::vector<const TBRNExprToken*> chain;
    for (int32_t steps = 0; steps < limit; ++steps) {
      TBRNExprToken* holder = nullptr;
      const TBRNExprToken* entry = entryJoining(from, table, &holder);
      if (!entry) break;
      chain.push_back(table);
      if (entry->Operation == opLeftJoin) {
        if (writtenBefore(Join, entry)) break;
        // A LEFT join whose condition cannot hold on the NULL rows of the
        // branch finds no row for them either: it may stay in the branch.
        if (Join->Operation == opLeftJoin && rejectsNullRowsOf(Join, chain)) break;
        anchor = holder;
      } else if (entry->Operation != opInnerJoin) {
        break;
      }
      table = holder;
    }
    return anchor;
  };
  for (TBRNExprToken* item : from->Arguments()) {
    TBRNExprToken* joins = argumentOrNil(item, trJoins);
    if (!item || !joins || !IsJoinedThroughInnerJoins(Query, opLeftJoin, item)) continue;
    for (int32_t j = 0; j < joins->ArgumentCount();) {
      TBRNExprToken* join = joins->Argument(j);
      TBRNExprToken* anchor =
          join && (join->Operation == opInnerJoin || join->Operation == opLeftJoin)
              ? anchorOf(item, join)
              : item;
      if (anchor == item) {
        ++j;
        continue;
      }
      joins->DeleteArgument(j);
      TBRNExprToken* anchorJoins = argumentOrNil(anchor, trJoins);
      if (!anchorJoins) {
        anchorJoins = new TBRNExprToken;
        anchorJoins->Kind = tkList;
        if (anchor->ArgumentCount() <= trJoins) anchor->SetArgumentCount(trJoins + 1);
        anchor->SetArgument(trJoins, anchorJoins);
      }
      anchorJoins->AddArgument(join);
    }
  }
}

// A comma joins the tables after it to every row of those before it. Its
// entry hangs from the first table of the comma's group; once a RIGHT join
// of that group is turned, that table is the joined side of a LEFT join,
// whose branch turns to NULLs as a whole when it finds no row: the tables
// after the comma would turn with it (and an empty one would no longer
// empty the result). The entry then hangs from the table on top of that
// branch, the one no join entry brings in.
void hangCommasFromGroupTops(TBRNExprToken* Query) {
  TBRNExprToken* from = argumentOrNil(Query, qpFrom);
  if (!from) return;
  const int32_t limit = from->ArgumentCount() + 1;
  const auto fromItems = from->Arguments();
  const std::vector<TBRNExprToken*> items(fromItems.begin(), fromItems.end());
  for (TBRNExprToken* item : items) {
    TBRNExprToken* joins = argumentOrNil(item, trJoins);
    if (!item || !joins) continue;
    TBRNExprToken* top = item;
    for (int32_t steps = 0; steps < limit; ++steps) {
      TBRNExprToken* holder = nullptr;
      if (!entryJoining(from, top, &holder)) break;
      top = holder;
    }
    if (top == item) continue;
    for (int32_t j = 0; j < joins->ArgumentCount();) {
      TBRNExprToken* join = joins->Argument(j);
      if (!join || join->Operation != opCrossJoin) {
        ++j;
        continue;
      }
      joins->DeleteArgument(j);
      appendTo(top, trJoins, join);
    }
  }
}

// The walk starts from the first FROM item and reaches every other one from
// the item whose join list brings it in. Turning a join can leave a table
// before the table that now joins it (turning "a JOIN b" when a RIGHT join
// already made b the joined table of c): the items are then placed again,
// depth first from those nothing joins, each after the item it hangs from.
void placeTablesAfterTheirHolders(TBRNExprToken* Query) {
  TBRNExprToken* from = argumentOrNil(Query, qpFrom);
  if (!from) return;
  const auto fromItems = from->Arguments();
  const std::vector<TBRNExprToken*> items(fromItems.begin(), fromItems.end());
  std::unordered_map<const TBRNExprToken*, const TBRNExprToken*> holderOf;
  for (const TBRNExprToken* item : items) {
    if (!item) return;
    if (const TBRNExprToken* joins = argumentOrNil(item, trJoins))
      for (const TBRNExprToken* join : joins->Arguments())
        if (join && join->JoinTable) holderOf.emplace(join->JoinTable, item);
  }
  std::unordered_set<const TBRNExprToken*> placed;
  bool inOrder = true;
  for (const TBRNExprToken* item : items) {
    const auto holder = holderOf.find(item);
    if (holder != holderOf.end() && placed.count(holder->second) == 0) inOrder = false;
    placed.insert(item);
  }
  if (inOrder) return;
  std::vector<TBRNExprToken*> order;
  std::unordered_set<const TBRNExprToken*> seen;
  for (TBRNExprToken* root : items) {
    if (holderOf.count(root) != 0) continue;
    std::vector<TBRNExprToken*> stack{root};
    while (!stack.empty()) {
      TBRNExprToken* table = stack.back();
      stack.pop_back();
      if (!seen.insert(table).second) continue;
      order.push_back(table);
      if (const TBRNExprToken* joins = argumentOrNil(table, trJoins))
        for (int32_t j = joins->ArgumentCount() - 1; j >= 0; --j)
          if (const TBRNExprToken* join = joins->Argument(j); join && join->JoinTable)
            stack.push_back(join->JoinTable);
    }
  }
  // Items in a cycle of joins stay in their order (the checks refuse them).
  for (TBRNExprToken* item : items)
    if (seen.count(item) == 0) order.push_back(item);
  from->SetArgumentCount(0);
  for (TBRNExprToken* item : order) from->AddArgument(item);
}

// The tables of Query that the join entries below Table (its joins and
// theirs, all the way down) read in their conditions, subqueries included,
// and the tables those entries bring in. Bounded by the FROM item count: a
// table is the target of one join entry at most.
void readsAndBringsIn(const TBRNExprToken* Query, const TBRNExprToken* Join,
                      std::unordered_set<const TBRNExprToken*>& Reads,
                      std::unordered_set<const TBRNExprToken*>& Brings) {
  std::vector<const TBRNExprToken*> joins{Join};
  const size_t limit = size_t(argumentOrNil(Query, qpFrom)->ArgumentCount()) + 1;
  while (!joins.empty()) {
    const TBRNExprToken* join = joins.back();
    joins.pop_back();
    if (!join || !join->JoinTable || !Brings.insert(join->JoinTable).second ||
        Brings.size() > limit)
      continue;
    for (const TBRNExprToken* condition : join->Arguments())
      WalkExprTree(
          condition,
          [&](const TBRNExprToken* Node, int32_t) {
            if ((Node->Kind == tkColumnReference || Node->Kind == tkOuterColumnReference) &&
                isFromItemOf(Query, Node->Link))
              Reads.insert(Node->Link);
            return TBRNWalkStep::Descend;
          },
          [](const TBRNExprToken*) {});
    if (const TBRNExprToken* below = argumentOrNil(join->JoinTable, trJoins))
      for (const TBRNExprToken* entry : below->Arguments()) joins.push_back(entry);
  }
}

// The walk gives the join entries of a table their rows in list order, each
// entry's tables whole before the next entry's. An entry whose conditions
// (or those below it) read a table that a later entry of the same list
// brings in would read that table's row of the combination before: such
// entries move after the ones they read, keeping the order otherwise.
void orderJoinEntriesByReads(TBRNExprToken* Query) {
  TBRNExprToken* from = argumentOrNil(Query, qpFrom);
  if (!from) return;
  for (TBRNExprToken* item : from->Arguments()) {
    TBRNExprToken* joins = argumentOrNil(item, trJoins);
    if (!item || !joins || joins->ArgumentCount() < 2) continue;
    const int32_t count = joins->ArgumentCount();
    std::vector<TBRNExprToken*> pending(joins->Arguments().begin(), joins->Arguments().end());
    using TableSet = std::unordered_set<const TBRNExprToken*>;
    std::vector<TableSet> reads(static_cast<size_t>(count));
    std::vector<TableSet> brings(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
      readsAndBringsIn(Query, pending[size_t(i)], reads[size_t(i)], brings[size_t(i)]);
    const auto readsFrom = [&](size_t A, size_t B) {
      for (const TBRNExprToken* table : reads[A])
        if (brings[B].count(table) != 0 && brings[A].count(table) == 0) return true;
      return false;
    };
    std::vector<size_t> left(static_cast<size_t>(count));
    for (size_t i = 0; i < left.size(); ++i) left[i] = i;
    std::vector<size_t> order;
    while (!left.empty()) {
      // The first entry that reads none of the entries still to place; a
      // cycle (none such) keeps the rest as they are.
      size_t pick = 0;
      bool found = false;
      for (size_t k = 0; k < left.size() && !found; ++k) {
        bool free = true;
        for (size_t other : left)
          if (other != left[k] && readsFrom(left[k], other)) free = false;
        if (free) {
          pick = k;
          found = true;
        }
      }
      order.push_back(left[pick]);
      left.erase(left.begin() + std::ptrdiff_t(pick));
    }
    bool moved = false;
    for (size_t i = 0; i < order.size(); ++i) moved = moved || order[i] != i;
    if (!moved) continue;
    joins->SetArgumentCount(0);
    for (size_t i : order) joins->AddArgument(pending[i]);
  }
}

// A RIGHT join joins the result of everything written before it since the
// last comma. When that result is more than one table, or a comma precedes
// it, turning the RIGHT join around table by table would join its table
// twice, cut the comma's link or let the conditions of the result's own
// joins filter the RIGHT join's rows: the RIGHT join
// becomes a LEFT join from its own table to the first table of that
// result, whose joins stay below it (the walk tests its condition on each
// combination of their rows when it reads more than that first table), and
// the comma, if any, joins the RIGHT join's table instead. Works on the
// parsed shape, where each comma's group of joins is a chain from its
// first table. Answers the operands so turned.
template <typename TTurned>
std::vector<TTurned> turnRightJoinsOfResultsImpl(TBRNExprToken* Query) {
  std::vector<TTurned> turned;
  TBRNExprToken* from = argumentOrNil(Query, qpFrom);
  if (!from) return turned;
  // The comma entry that brings each group in.
  std::unordered_map<const TBRNExprToken*, TBRNExprToken*> commaTo;
  for (TBRNExprToken* item : from->Arguments())
    if (const TBRNExprToken* joins = argumentOrNil(item, trJoins))
      for (TBRNExprToken* join : joins->Arguments())
        if (join && join->Operation == opCrossJoin && join->JoinTable) commaTo[join->JoinTable] = join;
  std::vector<TBRNExprToken*> roots;
  if (from->ArgumentCount() > 0 && from->Argument(0)) roots.push_back(from->Argument(0));
  for (const auto& [table, join] : commaTo) roots.push_back(join->JoinTable);
  std::sort(roots.begin(), roots.end(), [](const TBRNExprToken* A, const TBRNExprToken* B) {
    return A->Index < B->Index;
  });
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  const size_t limit = size_t(from->ArgumentCount()) + 1;
  for (TBRNExprToken* root : roots) {
    std::vector<TBRNExprToken*> chain;
    std::vector<TBRNExprToken*> holders;
    for (TBRNExprToken* table = root; table && chain.size() < limit;) {
      TBRNExprToken* next = nullptr;
      if (const TBRNExprToken* joins = argumentOrNil(table, trJoins))
        for (TBRNExprToken* join : joins->Arguments())
          if (join && join->Operation != opCrossJoin && join->JoinTable) {
            next = join;
            break;
          }
      if (!next) break;
      chain.push_back(next);
      holders.push_back(table);
      table = next->JoinTable;
    }
    const bool afterComma = commaTo.count(root) != 0;
    bool needed = false;
    for (size_t k = 0; k < chain.size(); ++k)
      if (chain[k]->Operation == opRightJoin && (afterComma || k > 0)) needed = true;
    if (!needed) continue;
    TBRNExprToken* first = root;
    std::vector<const TBRNExprToken*> operand{root};
    for (size_t k = 0; k < chain.size(); ++k) {
      TBRNExprToken* join = chain[k];
      TBRNExprToken* table = join->JoinTable;
      if (join->Operation == opRightJoin) {
        TBRNExprToken* holderJoins = argumentOrNil(holders[k], trJoins);
        holderJoins->DeleteArgument(positionIn(holderJoins, join));
        join->Operation = opLeftJoin;
        join->JoinTable = first;
        for (TBRNExprToken* condition : join->Arguments())
          if (condition) MirrorConditions(condition);
        if (table->ArgumentCount() <= trJoins) table->SetArgumentCount(trJoins + 1);
        TBRNExprToken* tableJoins = table->Argument(trJoins);
        if (!tableJoins) {
          tableJoins = new TBRNExprToken;
          tableJoins->Kind = tkList;
          table->SetArgument(trJoins, tableJoins);
        }
        tableJoins->InsertArgument(0, join);
        turned.push_back(TTurned{operand, join->Position});
        first = table;
      }
      operand.push_back(table);
    }
    if (afterComma) commaTo[root]->JoinTable = first;
  }
  return turned;
}

}  // namespace

std::vector<TBRNExprValidator::TTurnedOperand> TBRNExprValidator::turnRightJoinsOfResults(
    TBRNExprToken* Query) {
  return turnRightJoinsOfResultsImpl<TTurnedOperand>(Query);
}

// ---- Join order ----------------------------------------------------------------

void TBRNExprValidator::NormalizeJoins(TBRNExprToken* Query) {
  TBRNExprToken* from = argumentOrNil(Query, qpFrom);
  if (!from) return;
  // Every step below moves, turns or checks join entries, and a comma is an
  // entry too: a FROM list without any (a query of one table, a point
  // SELECT by key) has nothing to normalise but its numbering.
  if (joinEntryCount(Query) == 0) {
    NumberFromItems(Query, true);
    return;
  }

  // A join condition may read the tables written before its joined table
  // since the last comma. With RIGHT joins this is checked on the joins as
  // written: turning them moves the tables so that the checks below, made
  // on the positions in the FROM list, would refuse conditions in scope.
  bool hasRightJoin = false;
  for (const TBRNExprToken* item : from->Arguments())
    if (const TBRNExprToken* joins = argumentOrNil(item, trJoins))
      for (const TBRNExprToken* join : joins->Arguments())
        if (join && join->Operation == opRightJoin) hasRightJoin = true;
  if (hasRightJoin) {
    std::unordered_map<const TBRNExprToken*, int32_t> groupStart;
    int32_t start = 0;
    std::unordered_set<const TBRNExprToken*> commaTargets;
    for (const TBRNExprToken* item : from->Arguments())
      if (const TBRNExprToken* joins = argumentOrNil(item, trJoins))
        for (const TBRNExprToken* join : joins->Arguments())
          if (join && join->Operation == opCrossJoin) commaTargets.insert(join->JoinTable);
    for (int32_t i = 0; i < from->ArgumentCount(); ++i) {
      if (commaTargets.count(from->Argument(i)) != 0) start = i;
      groupStart[from->Argument(i)] = start;
    }
    for (const TBRNExprToken* item : from->Arguments()) {
      const TBRNExprToken* joins = argumentOrNil(item, trJoins);
      if (!joins) continue;
      for (const TBRNExprToken* join : joins->Arguments()) {
        if (!join || join->Operation == opCrossJoin || !join->JoinTable) continue;
        const int32_t last = positionIn(from, join->JoinTable);
        const int32_t first = groupStart[join->JoinTable];
        for (int32_t i = 0; i < from->ArgumentCount(); ++i)
          if ((i < first || i > last) && JoinReferencesTable(join, from->Argument(i)))
            RaiseInvalid(argumentOrNil(join, 0) ? argumentOrNil(join, 0) : join,
                         "this expression refers to a table or column that is not in scope yet");
      }
    }
  }

  turnedOperands_ = turnRightJoinsOfResults(Query);

  // 1. Each join entry goes to the table its condition starts from.
  for (int32_t i = from->ArgumentCount() - 1; i >= 0; --i) ReorderJoins(Query, from->Argument(i));
  turnedOperands_.clear();

  // 2. RIGHT joins become LEFT joins; conditions may only look back.
  const auto fromItems = from->Arguments();
  const std::vector<TBRNExprToken*> items(fromItems.begin(), fromItems.end());
  for (TBRNExprToken* item : items) {
    const TBRNExprToken* joins = argumentOrNil(item, trJoins);
    if (!joins) continue;
    const auto joinEntries = joins->Arguments();
    const std::vector<TBRNExprToken*> entries(joinEntries.begin(), joinEntries.end());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      TBRNExprToken* join = *it;
      if (!join || join->Operation == opCrossJoin) continue;
      if (join->Operation == opRightJoin) ReverseJoin(Query, opRightJoin, join->JoinTable, false);
      if (!hasRightJoin && !JoinConditionsAreLocal(Query))
        RaiseInvalid(argumentOrNil(join, 0) ? argumentOrNil(join, 0) : join,
                     "this expression refers to a table or column that is not in scope yet");
    }
  }

  // 3. A table joined twice: its inner joins are turned around. Each turn
  // moves a join entry; a set of joins that keeps turning without settling
  // is refused once every entry could have been turned, instead of looping.
  const int32_t turnLimit = joinEntryCount(Query) + 1;
  for (int32_t i = 0; i < from->ArgumentCount(); ++i) {
    TBRNExprToken* item = from->Argument(i);
    int32_t turns = 0;
    for (bool turned = true; turned;) {
      turned = false;
      const TBRNExprToken* joins = argumentOrNil(item, trJoins);
      if (!joins) break;
      for (TBRNExprToken* join : joins->Arguments()) {
        if (!join || !TableIsJoinedElsewhere(Query, join, join->JoinTable)) continue;
        TBRNExprToken* target = join->JoinTable;
        turned = ReverseJoin(Query, opInnerJoin, target, false);
        if (turned && ++turns > turnLimit)
          RaiseInvalid(target, "this table is the target of multiple join conditions");
        break;
      }
    }
  }
  for (const TBRNExprToken* item : from->Arguments())
    if (const TBRNExprToken* joins = argumentOrNil(item, trJoins))
      for (const TBRNExprToken* join : joins->Arguments())
        if (join && TableIsJoinedElsewhere(Query, join, join->JoinTable))
          RaiseInvalid(join->JoinTable, "this table is the target of multiple join conditions");

  hangCommasFromGroupTops(Query);
  innerJoinsRejectingNullRows(Query);
  liftInnerJoinsOutOfOuterBranches(Query);
  orderJoinEntriesByReads(Query);
  placeTablesAfterTheirHolders(Query);

  // 4.
  NumberFromItems(Query, true);
}

void TBRNExprValidator::ReorderJoins(TBRNExprToken* Query, TBRNExprToken* FromItem) {
  TBRNExprToken* joins = argumentOrNil(FromItem, trJoins);
  if (!joins) return;
  // Entries may come back into this same list at another place: walk a copy.
  const auto joinEntries = joins->Arguments();
  const std::vector<TBRNExprToken*> entries(joinEntries.begin(), joinEntries.end());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    TBRNExprToken* join = *it;
    if (!join || join->Operation == opCrossJoin) continue;
    TBRNExprToken* source = FindConditionSource(Query, join);
    if (!source) continue;
    bool sealed = false;
    for (const TTurnedOperand& operand : turnedOperands_) {
      const auto in = [&operand](const TBRNExprToken* Table) {
        return std::find(operand.Tables.begin(), operand.Tables.end(), Table) != operand.Tables.end();
      };
      if (join->Position > operand.Position && in(source) && !in(join->JoinTable)) sealed = true;
    }
    if (sealed) continue;
    const int32_t position = positionIn(joins, join);
    if (position < 0) continue;
    joins->DeleteArgument(position);
    if (source->ArgumentCount() <= trJoins) source->SetArgumentCount(trJoins + 1);
    TBRNExprToken* target = source->Argument(trJoins);
    if (!target) {
      target = new TBRNExprToken;
      target->Kind = tkList;
      source->SetArgument(trJoins, target);
    }
    target->InsertArgument(JoinInsertPosition(source, join), join);
  }
}

TBRNExprToken* TBRNExprValidator::FindConditionSource(const TBRNExprToken* Query,
                                                      const TBRNExprToken* Join) {
  const TBRNExprToken* from = argumentOrNil(Query, qpFrom);
  if (!from || !Join->JoinTable) return nullptr;
  for (int32_t i = from->ArgumentCount() - 1; i >= 0; --i) {
    TBRNExprToken* item = from->Argument(i);
    if (item && JoinReferencesTable(Join, item) && item->Index < Join->JoinTable->Index)
      return item;
  }
  return nullptr;
}

// ---- Condition placement ---------------------------------------------------------

bool TBRNExprValidator::ComparesTwoTables(const TBRNExprToken* Condition,
                                          const TBRNExprToken* Query) {
  const TBRNExprToken* query = Query ? Query : EnclosingQuery(Condition);
  std::vector<const TBRNExprToken*> stack{Condition};
  while (!stack.empty()) {
    const TBRNExprToken* node = stack.back();
    stack.pop_back();
    if (!node) continue;
    if (isOperator(node, opAnd) || isOperator(node, opOr)) {
      stack.push_back(node->Left());
      stack.push_back(node->Right());
    } else if (node->Kind == tkUnaryOperator && node->Operation == opNot) {
      stack.push_back(node->Left());
    } else if (isComparison(node)) {
      const auto tablesOf = [query](const TBRNExprToken* Side) {
        TBRNTablePair tables;
        for (const TBRNExprToken* column : columnsOf(Side))
          if (isFromItemOf(query, column->Link)) tables.Add(column->Link);
        return tables;
      };
      if (tablesOf(node->Left()).Relates(tablesOf(node->Right()))) return true;
    }
  }
  return false;
}

void TBRNExprValidator::DistributeWhereConditions(TBRNExprToken* Query) {
  TBRNExprToken* where = argumentOrNil(Query, qpWhere);
  if (!where || !argumentOrNil(Query, qpFrom)) return;
  for (int32_t i = 0; i < where->ArgumentCount();) {
    TBRNExprToken* condition = where->Argument(i);
    // A moved condition now belongs elsewhere (or was freed): only its slot
    // here is dropped.
    if (condition && MoveWhereCondition(Query, condition))
      where->DeleteArgument(i);
    else
      ++i;
  }
}

bool TBRNExprValidator::MoveWhereCondition(TBRNExprToken* Query, TBRNExprToken* Condition) {
  if (!isOperator(Condition, opAnd)) return moveWherePart(Query, Condition);
  // An AND goes to one table as a whole when it can, else its two sides go
  // on their own. The facts that decide are summed up for every AND node of
  // the chain from its parts in one pass (a long chain would otherwise be
  // examined again at each of its links), and the chain is walked with a
  // list instead of the stack.
  struct Facts {
    bool Columns = false;
    bool Correlated = false;
    bool TwoTables = false;
  };
  const auto facts = sumUpRegion<Facts>(
      Condition, [](const TBRNExprToken* Node) { return isOperator(Node, opAnd); },
      [Query](const TBRNExprToken* Node) {
        return Facts{ContainsColumnReference(Node), ContainsCorrelatedQuery(Node),
                     ComparesTwoTables(Node, Query)};
      },
      [](const Facts& Left, const Facts& Right) {
        return Facts{Left.Columns || Right.Columns, Left.Correlated || Right.Correlated,
                     Left.TwoTables || Right.TwoTables};
      });
  const std::unordered_map<const TBRNExprToken*, bool> combines =
      CombinesTableColumnsOfEach(Condition, Query);
  struct Step {
    TBRNExprToken* Node;
    int32_t Stage;  // 0 decide, 1 left side done, 2 right side done
    bool LeftMoved;
  };
  std::vector<Step> steps{{Condition, 0, false}};
  bool moved = false;  // the answer of the step last finished
  while (!steps.empty()) {
    Step& step = steps.back();
    TBRNExprToken* node = step.Node;
    if (!isOperator(node, opAnd)) {
      steps.pop_back();
      moved = moveWherePart(Query, node);
      continue;
    }
    if (step.Stage == 0) {
      const Facts& f = facts.at(node);
      const auto found = combines.find(node);
      const bool combined = found != combines.end() && found->second;
      if ((!f.Columns && !f.Correlated) || (!f.TwoTables && !f.Correlated && !combined)) {
        steps.pop_back();
        moved = AttachCondition(Query, node, nullptr);
        continue;
      }
      step.Stage = 1;
      steps.push_back({node->Left(), 0, false});
    } else if (step.Stage == 1) {
      step.Stage = 2;
      step.LeftMoved = moved;
      steps.push_back({node->Right(), 0, false});
    } else {
      const bool leftMoved = step.LeftMoved;
      steps.pop_back();
      moved = mergeSplit(node, leftMoved, moved);
    }
  }
  return moved;
}

bool TBRNExprValidator::moveWherePart(TBRNExprToken* Query, TBRNExprToken* Condition) {
  if (!ContainsColumnReference(Condition) && !ContainsCorrelatedQuery(Condition))
    return AttachCondition(Query, Condition, nullptr);
  // The columns of a query of one table (a point SELECT by key) name that
  // table or an outer query's (a joined table is an item of the FROM list
  // too): no condition of it can tie two of its tables, and the walks that
  // would find none are left out.
  const TBRNExprToken* from = argumentOrNil(Query, qpFrom);
  const bool oneTable = from != nullptr && from->ArgumentCount() == 1;
  const auto twoTables = [&] { return !oneTable && ComparesTwoTables(Condition, Query); };
  const auto combines = [&] { return !oneTable && CombinesTableColumns(Condition, Query); };
  if (isOperator(Condition, opOr)) {
    if (!twoTables() && !ContainsCorrelatedQuery(Condition) && !combines())
      return AttachCondition(Query, Condition, nullptr);
    return false;
  }
  if (isComparison(Condition)) {
    if (!ContainsColumnReference(Condition->Left()) && ContainsColumnReference(Condition->Right()))
      MirrorComparison(Condition);
    if (twoTables()) return false;
  }
  if (isComparison(Condition) || Condition->Kind == tkPredicate || Condition->Kind == tkFunction ||
      Condition->Kind == tkRowValue) {
    if (!ContainsCorrelatedQuery(Condition) && !combines())
      return AttachCondition(Query, Condition, nullptr);
  }
  return false;
}

void TBRNExprValidator::DistributeJoinConditions(TBRNExprToken* Query) {
  TBRNExprToken* from = argumentOrNil(Query, qpFrom);
  if (!from) return;
  for (TBRNExprToken* item : from->Arguments()) {
    TBRNExprToken* joins = argumentOrNil(item, trJoins);
    if (!joins) continue;
    for (int32_t j = 0; j < joins->ArgumentCount();) {
      TBRNExprToken* join = joins->Argument(j);
      if (!join || join->Operation == opCrossJoin) {
        ++j;
        continue;
      }
      // A LEFT join whose conditions name its joined table alone keeps them:
      // moved away, they would leave the join nothing to match by.
      const bool outer = join->Operation == opLeftJoin;
      if (outer && namesJoinedTableOnly(Query, join)) {
        ++j;
        continue;
      }
      for (int32_t k = 0; k < join->ArgumentCount();) {
        TBRNExprToken* condition = join->Argument(k);
        if (condition && MoveJoinCondition(Query, condition, join, false))
          join->DeleteArgument(k);
        else
          ++k;
      }
      bool empty = true;
      for (const TBRNExprToken* condition : join->Arguments())
        if (condition) empty = false;
      if (!empty || outer) {
        // An emptied LEFT join still adds its NULL row: it stays.
        ++j;
      } else {
        // An emptied INNER join joins every row its table keeps, where it
        // stands: removed, it would leave its table (and the tables below
        // it) joined from nothing, outside the outer join whose operand
        // it may belong to.
        join->SetArgumentCount(0);
        join->Operation = opCrossJoin;
        ++j;
      }
    }
  }
}

bool TBRNExprValidator::MoveJoinCondition(TBRNExprToken* Query, TBRNExprToken* Condition,
                                          TBRNExprToken* Origin, bool InOr) {
  if (!isAndOr(Condition)) return moveJoinPart(Query, Condition, Origin, InOr);
  // An AND, or an OR that relates no two tables, goes to one table as a
  // whole when it can, else its sides go on their own (the parts of an OR
  // never move alone). As for the WHERE conditions, what decides is summed
  // up in one pass and the chain is walked with a list.
  const auto twoTables = sumUpRegion<bool>(
      Condition, isAndOr,
      [Query](const TBRNExprToken* Node) { return ComparesTwoTables(Node, Query); },
      [](bool Left, bool Right) { return Left || Right; });
  // A correlated subquery may read any table in scope, whatever the
  // columns around it name: the part holding it stays with its join.
  const auto correlated = sumUpRegion<bool>(
      Condition, isAndOr, [](const TBRNExprToken* Node) { return ContainsCorrelatedQuery(Node); },
      [](bool Left, bool Right) { return Left || Right; });
  const std::unordered_map<const TBRNExprToken*, bool> combines =
      CombinesTableColumnsOfEach(Condition, Query);
  const auto combined = [&combines](const TBRNExprToken* Node) {
    const auto found = combines.find(Node);
    return found != combines.end() && found->second;
  };
  struct Step {
    TBRNExprToken* Node;
    bool InOr;
    int32_t Stage;  // 0 decide, 1 left side done, 2 right side done
    bool LeftMoved;
  };
  std::vector<Step> steps{{Condition, InOr, 0, false}};
  bool moved = false;  // the answer of the step last finished
  while (!steps.empty()) {
    Step& step = steps.back();
    TBRNExprToken* node = step.Node;
    if (!isAndOr(node)) {
      const bool inOr = step.InOr;
      steps.pop_back();
      moved = moveJoinPart(Query, node, Origin, inOr);
      continue;
    }
    const bool isOr = isOperator(node, opOr);
    if (step.Stage == 0) {
      if (isOr && combined(node)) {
        steps.pop_back();
        moved = false;
        continue;
      }
      if (!step.InOr && !combined(node) && !correlated.at(node) && !twoTables.at(node->Left()) &&
          !twoTables.at(node->Right())) {
        steps.pop_back();
        moved = AttachCondition(Query, node, Origin);
        continue;
      }
      step.Stage = 1;
      steps.push_back({node->Left(), step.InOr || isOr, 0, false});
    } else if (step.Stage == 1) {
      step.Stage = 2;
      step.LeftMoved = moved;
      steps.push_back({node->Right(), step.InOr || isOr, 0, false});
    } else {
      const bool leftMoved = step.LeftMoved;
      steps.pop_back();
      moved = mergeSplit(node, leftMoved, moved);
    }
  }
  return moved;
}

bool TBRNExprValidator::moveJoinPart(TBRNExprToken* Query, TBRNExprToken* Condition,
                                     TBRNExprToken* Origin, bool InOr) {
  // The table a condition is attached to is chosen by its own columns,
  // never by those a correlated subquery reads: such a condition stays.
  if (ContainsCorrelatedQuery(Condition)) return false;
  if (isComparison(Condition)) {
    const bool left = ContainsColumnReference(Condition->Left());
    const bool right = ContainsColumnReference(Condition->Right());
    if (left == right) return false;
    if (right) MirrorComparison(Condition);
    if (InOr || CombinesTableColumns(Condition, Query)) return false;
    return AttachCondition(Query, Condition, Origin);
  }
  if (Condition->Kind == tkPredicate || Condition->Kind == tkRowValue) {
    if (InOr || CombinesTableColumns(Condition, Query)) return false;
    return AttachCondition(Query, Condition, Origin);
  }
  return false;
}

bool TBRNExprValidator::AttachCondition(TBRNExprToken* Query, TBRNExprToken* Condition,
                                        TBRNExprToken* Origin) {
  // The table of the condition's first column (in source order) that is one
  // of this query's tables. Without one (a constant, or columns of an outer
  // query only), a join's condition goes to the join's own table, inside
  // whatever outer join holds that join (on the first table it would
  // filter the rows an outer join keeps); a WHERE condition goes to the
  // first table.
  TBRNExprToken* table = nullptr;
  const TBRNExprToken* first = nullptr;
  for (const TBRNExprToken* column : columnsOf(Condition)) {
    if (!isFromItemOf(Query, column->Link)) continue;
    if (!first || column->Line < first->Line ||
        (column->Line == first->Line && column->Column < first->Column))
      first = column;
  }
  if (first)
    table = first->Link;
  else if (Origin && Origin->JoinTable && isFromItemOf(Query, Origin->JoinTable))
    table = Origin->JoinTable;
  else
    table = argumentOrNil(argumentOrNil(Query, qpFrom), 0);
  if (!table) return false;

  if (Origin && Origin->Operation != opInnerJoin) {
    // The ON condition of a LEFT join decides only which rows match: it may
    // narrow the joined table's own rows, but never filter the rows of any
    // other table (an outer row stays, NULL-extended, when nothing matches).
    if (table != Origin->JoinTable) return false;
    appendTo(table, trConditions, Condition);
    return true;
  }
  if (IsJoinedThroughInnerJoins(Query, opLeftJoin, table)) {
    // The inner side of a LEFT join: a WHERE condition must see the NULL
    // rows the join adds, so it stays; an INNER join's condition filters the
    // joined rows as a whole, NULL rows included. An INNER join written
    // before that LEFT join (a RIGHT join's operand) is inside its branch:
    // its condition narrows the table's own rows.
    if (!Origin) return false;
    if (const TBRNExprToken* outer = nearestLeftJoinAbove(Query, table);
        outer && writtenBefore(Origin, outer)) {
      appendTo(table, trConditions, Condition);
      return true;
    }
    // Inside the operand of an outer join written after it (a turned RIGHT
    // join), the condition filters that operand only, never the rows the
    // outer join extends with NULLs: it stays with its join.
    if (insideLaterOuterJoin(Query, table, Origin)) return false;
    appendTo(Query, qpWhere, Condition);
    return true;
  }
  appendTo(table, trConditions, Condition);
  return true;
}

}  // namespace brn
