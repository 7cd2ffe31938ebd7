/*
 * Rewrites and answers questions over expression trees: negating, mirroring and swapping
 * comparisons, pushing NOT down to the leaves, locating enclosing queries and routines, and
 * reading and rearranging a query's FROM entries and their join lists. Most questions share one
 * pre-order expression walk, findInWalk over pushWalkChildren. That walk descends only through
 * operators, predicates, functions and row values, so it never enters a subquery.
 * UsesInputParameters instead follows a query's HAVING, WHERE, derived tables and join conditions
 * explicitly. The join routines read fixed argument positions (qpFrom, trJoins, trConditions) and
 * keep entry Index fields numbered through NumberFromItems. ReverseJoin with KeepPosition depends
 * on that numbering. Tree walks use explicit stacks; the only recursion, in reverseJoin, is
 * bounded by the FROM entry count.
 */
#include "sql/tree/expr_tree_algorithms.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/core/freed_blocks.h"
#include "foundation/text/collation.h"
#include "foundation/types/data_types.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/query_layout.h"

namespace brn {

namespace {

// A walk's first block of frames (a node pointer and a slot each). Walks
// nest (a Leave that frees a view walks its tree), a few deep at most.
constexpr size_t kWalkFrameBytes = kWalkFramesInPlace * 2 * sizeof(void*);
using TWalkFrameBlocks = TBRNFreedBlocks<kWalkFrameBytes, 8>;

}  // namespace

// Frame blocks come from the freed-block pool sized for kWalkFramesInPlace frames. FreeWalkFrames
// must be given the same byte count that was allocated.
void* AllocateWalkFrames(size_t Bytes) {
  return TWalkFrameBlocks::AllocateBytes(Bytes);
}

void FreeWalkFrames(void* Frames, size_t Bytes) noexcept {
  TWalkFrameBlocks::FreeBytes(Frames, Bytes);
}

namespace {

// Returns nil both for a nil node and for a position past the end of the argument list. Callers
// can therefore read an optional trailing clause of a short list without checking the count.
TBRNExprToken* argumentOrNil(const TBRNExprToken* Node, int32_t Index) {
  return Node && Index < Node->ArgumentCount() ? Node->Argument(Index) : nullptr;
}

TBRNExprToken* fromList(const TBRNExprToken* Query) {
  return argumentOrNil(Query, qpFrom);
}

TBRNExprToken* joinList(const TBRNExprToken* Entry) {
  return argumentOrNil(Entry, trJoins);
}

// A linear search that returns the first position holding Node. It returns -1 when List is nil or
// does not hold Node.
int32_t positionIn(const TBRNExprToken* List, const TBRNExprToken* Node) {
  if (!List) return -1;
  const auto arguments = List->Arguments();
  const auto found = std::find(arguments.begin(), arguments.end(), Node);
  return found == arguments.end() ? -1 : int32_t(found - arguments.begin());
}

// Relies on opEqual through opLess forming one contiguous run of the enumeration; opNotEqual is
// tested on its own.
bool isComparison(TBRNExprOperation Operation) {
  return (Operation >= opEqual && Operation <= opLess) || Operation == opNotEqual;
}

bool isComparisonNode(const TBRNExprToken* Node) {
  return Node->Kind == tkOperator && isComparison(Node->Operation);
}

bool isAndOr(const TBRNExprToken* Node) {
  return Node->Kind == tkOperator && (Node->Operation == opAnd || Node->Operation == opOr);
}

bool isNot(const TBRNExprToken* Node) {
  return Node->Kind == tkUnaryOperator && Node->Operation == opNot;
}

// Pushes the children of Node that the expression walk visits, last first,
// so that popping yields them in walk order.
template <typename Stack>
void pushWalkChildren(const TBRNExprToken* Node, Stack& stack) {
  // Only these kinds have walked children. Column references, constants, queries and every other
  // kind are leaves. This is why a walk never looks inside a subquery. Nil operands and nil
  // arguments are skipped.
  switch (Node->Kind) {
    case tkOperator:
      if (Node->Right()) stack.push_back(Node->Right());
      if (Node->Left()) stack.push_back(Node->Left());
      break;
    case tkUnaryOperator:
      if (Node->Left()) stack.push_back(Node->Left());
      break;
    case tkPredicate:
    case tkFunction:
    case tkRowValue: {
      const auto arguments = Node->Arguments();
      for (auto it = arguments.rbegin(); it != arguments.rend(); ++it)
        if (*it) stack.push_back(*it);
      break;
    }
    default:
      break;
  }
}

// The stack of findInWalk. The validation asks a walk of every select item
// and condition, most of them a node or a few: their walk fits in place,
// and only a larger one takes room on the heap. The room in place fills
// first and empties last, so that popping still yields the last node
// pushed.
template <typename Node>
class WalkStack {
 public:
  bool empty() const { return count_ == 0; }
  // While anything is spilled, count_ stays at kInPlace because pop drains spilled_ first. New
  // pushes then keep going to spilled_, which preserves last-in-first-out order. For example, with
  // 17 pushes the 17th is spilled and is the first one popped.
  void push_back(Node* node) {
    if (count_ < kInPlace)
      inPlace_[count_++] = node;
    else
      spilled_.push_back(node);
  }
  // Precondition: !empty().
  Node* pop() {
    if (spilled_.empty()) return inPlace_[--count_];
    Node* node = spilled_.back();
    spilled_.pop_back();
    return node;
  }

 private:
  static constexpr size_t kInPlace = 16;
  Node* inPlace_[kInPlace];
  size_t count_ = 0;
  std::vector<Node*> spilled_;
};

// Visits the nodes of the expression walk in pre-order, left to right, until
// Visit answers true; answers the node it stopped at (nullptr: none), as
// writable as the root it was given.
template <typename Node, typename Visit>
Node* findInWalk(Node* Root, Visit visit) {
  // Children are pushed last first, so the left operand and argument 0 are visited before their
  // siblings. The walk returns on the first match and does not visit the rest of the tree.
  WalkStack<Node> stack;
  if (Root) stack.push_back(Root);
  while (!stack.empty()) {
    Node* node = stack.pop();
    if (visit(node)) return node;
    pushWalkChildren(node, stack);
  }
  return nullptr;
}

bool containsKind(const TBRNExprToken* Node, TBRNExprTokenKind Kind) {
  return findInWalk(Node, [Kind](const TBRNExprToken* n) { return n->Kind == Kind; }) != nullptr;
}

// Only column references whose Link is Table itself count. References inside a subquery are never
// reached.
bool referencesTableDirectly(const TBRNExprToken* Node, const TBRNExprToken* Table) {
  return findInWalk(Node, [Table](const TBRNExprToken* n) {
           return n->Kind == tkColumnReference && n->Link == Table;
         }) != nullptr;
}

// The slot of Parent that holds Child: -1 Left, -2 Right, else the argument.
int32_t slotOf(const TBRNExprToken* Parent, const TBRNExprToken* Child) {
  // Left is checked before Right. A node held in both operand slots therefore reports -1.
  if (Parent->Left() == Child) return -1;
  if (Parent->Right() == Child) return -2;
  const int32_t index = positionIn(Parent, Child);
  if (index < 0) throw std::invalid_argument("SwapNodes: node not held by its parent");
  return index;
}

void setSlot(TBRNExprToken* Parent, int32_t Slot, TBRNExprToken* Child) {
  if (Slot == -1)
    Parent->SetLeft(Child);
  else if (Slot == -2)
    Parent->SetRight(Child);
  else
    Parent->SetArgument(Slot, Child);
}

// Starts at Node's Parent, so a node is never its own ancestor.
bool isAncestor(const TBRNExprToken* Ancestor, const TBRNExprToken* Node) {
  for (const TBRNExprToken* p = Node->Parent; p; p = p->Parent)
    if (p == Ancestor) return true;
  return false;
}

// Frees a NOT node alone; its operand is detached first and survives.
void freeNotNode(TBRNExprToken* NotNode) {
  // The operand is detached first, so FreeExprTree frees only the NOT node and not the operand
  // under it.
  NotNode->SetLeft(nullptr);
  FreeExprTree(NotNode);
}

bool reverseJoin(TBRNExprToken* Query, TBRNExprOperation Code, TBRNExprToken* Table,
                 bool KeepPosition, int32_t DepthLeft) {
  // The join that brings Table in is turned around so that Table becomes the entry that joins its
  // former source. DepthLeft starts at the FROM count plus one in ReverseJoin, which bounds the
  // climb through sources.
  if (DepthLeft <= 0) return false;  // a cycle of joins: nothing sensible to reverse
  TBRNExprToken* source = FindJoinSource(Query, Code, Table);
  if (!source) source = FindJoinSource(Query, opCrossJoin, Table);
  if (!source) return false;
  // The join that brought source in is reversed first, from the outermost source inward. Its
  // result is ignored: a source that nothing joins stays where it is.
  reverseJoin(Query, Code, source, false, DepthLeft - 1);

  TBRNExprToken* sourceJoins = joinList(source);
  const int32_t count = sourceJoins->ArgumentCount();
  // A comma's entry brings in a table written after every table of the
  // source's own joins: it needs no moving.
  int32_t joined = 0;
  // The count is taken before the reversed join is removed, so it includes that join unless it is
  // a comma.
  for (const TBRNExprToken* entry : sourceJoins->Arguments())
    if (entry && entry->Operation != opCrossJoin) ++joined;
  TBRNExprToken* join = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    TBRNExprToken* entry = sourceJoins->Argument(i);
    if (entry && entry->JoinTable == Table) {
      join = entry;
      sourceJoins->DeleteArgument(i);
      break;
    }
  }
  if (!join) return false;  // the inner reversal moved it: nothing left to turn
  // The join is now held by no list until the InsertArgument below.
  join->Parent = nullptr;

  // A right join seen from the other side becomes a left join. Mirroring makes the conditions read
  // from Table's side: a.x < b.y becomes b.y > a.x.
  if (join->Operation == opRightJoin) join->Operation = opLeftJoin;
  join->JoinTable = source;
  for (TBRNExprToken* condition : join->Arguments())
    if (condition) MirrorConditions(condition);

  // Table may lack a join list, or even the trJoins position. The list is grown and made here so
  // the insert below always has a target.
  if (Table->ArgumentCount() <= trJoins) Table->SetArgumentCount(trJoins + 1);
  TBRNExprToken* tableJoins = Table->Argument(trJoins);
  if (!tableJoins) {
    tableJoins = new TBRNExprToken;
    tableJoins->Kind = tkList;
    Table->SetArgument(trJoins, tableJoins);
  }
  // KeepPosition reuses the join's Index as numbered by NumberFromItems. The clamp keeps a stale
  // or unnumbered Index (-1) inside the list.
  int32_t position = KeepPosition ? join->Index : JoinInsertPosition(Table, join);
  position = std::clamp(position, 0, tableJoins->ArgumentCount());
  tableJoins->InsertArgument(position, join);

  // With at least two real joins on source, Table is moved just before source in FROM. Every other
  // table Table now joins is moved before it as well. Otherwise the two FROM entries simply trade
  // places.
  MoveFromItem(Query, source, Table, joined > 1);
  if (joined > 1) {
    std::vector<TBRNExprToken*> others;
    for (TBRNExprToken* entry : tableJoins->Arguments())
      if (entry && entry->JoinTable && entry->JoinTable != source)
        others.push_back(entry->JoinTable);
    for (TBRNExprToken* other : others) MoveFromItem(Query, source, other, true);
  }
  return true;
}

}  // namespace

// ---- Comparisons and NOT -------------------------------------------------

void ReverseComparison(TBRNExprToken* Node) {
  // Only the four ordered comparisons change. Equal and not-equal read the same with their
  // operands swapped.
  switch (Node->Operation) {
    case opGreaterOrEqual:
      Node->Operation = opLessOrEqual;
      break;
    case opLessOrEqual:
      Node->Operation = opGreaterOrEqual;
      break;
    case opGreater:
      Node->Operation = opLess;
      break;
    case opLess:
      Node->Operation = opGreater;
      break;
    default:
      break;
  }
}

void SwapOperands(TBRNExprToken* Node) {
  TBRNExprToken* left = Node->Left();
  Node->SetLeft(Node->Right());
  Node->SetRight(left);
}

// Reversing and then swapping keeps the meaning: a < 5 becomes 5 > a.
void MirrorComparison(TBRNExprToken* Node) {
  ReverseComparison(Node);
  SwapOperands(Node);
}

// For AND and OR only the connective is swapped, which is one half of De Morgan's rule. The caller
// must negate the operands too, as PushDownNot does.
void NegateComparison(TBRNExprToken* Node) {
  switch (Node->Operation) {
    case opAnd:
      Node->Operation = opOr;
      break;
    case opOr:
      Node->Operation = opAnd;
      break;
    case opEqual:
      Node->Operation = opNotEqual;
      break;
    case opNotEqual:
      Node->Operation = opEqual;
      break;
    case opGreaterOrEqual:
      Node->Operation = opLess;
      break;
    case opLess:
      Node->Operation = opGreaterOrEqual;
      break;
    case opGreater:
      Node->Operation = opLessOrEqual;
      break;
    case opLessOrEqual:
      Node->Operation = opGreater;
      break;
    default:
      break;
  }
}

// Each pair is matched in both directions, so IS NULL becomes IS NOT NULL and back again.
// Operations outside the table are left unchanged.
void NegatePredicate(TBRNExprToken* Node) {
  static constexpr std::pair<TBRNExprOperation, TBRNExprOperation> kPairs[] = {
      {opBetween, opNotBetween}, {opContains, opNotContain}, {opContainsAny, opNotContainAny},
      {opIn, opNotIn},           {opIsNotNull, opIsNull},    {opLike, opNotLike},
  };
  for (const auto& [a, b] : kPairs) {
    if (Node->Operation == a) {
      Node->Operation = b;
      return;
    }
    if (Node->Operation == b) {
      Node->Operation = a;
      return;
    }
  }
}

namespace {

// Whether Member is a constant that is not NULL, or the negation of one
// (-3 is the minus operator over the constant 3).
bool isValueConstant(const TBRNExprToken* Member) {
  if (Member && Member->Kind == tkUnaryOperator && Member->Operation == opNegate)
    Member = Member->Left();
  return Member && Member->Kind == tkConstant && Member->DataType != dtNull &&
         !TextEqualsIgnoreCase(Member->Text, "NULL");
}

// Whether IN and NOT IN of Node are each other's negation. They are but
// for a member list of nothing but NULLs, over which both are FALSE: the
// exchange is kept for a subquery and for a list with a constant that is
// not NULL.
bool inListNegates(const TBRNExprToken* Node) {
  // Argument 0 is the tested value, and members start at position 1. For example, x IN (NULL, 5)
  // answers true because 5 counts. x IN (NULL) and x IN (y) with y a column answer false, because
  // neither has a constant other than NULL.
  if (Node->ArgumentCount() < 2) return false;
  const TBRNExprToken* first = Node->Argument(1);
  if (first && first->Kind == tkQuery) return true;
  for (int32_t i = 1; i < Node->ArgumentCount(); ++i)
    if (isValueConstant(Node->Argument(i))) return true;
  return false;
}

}  // namespace

bool CanTakeNegation(const TBRNExprToken* Node) {
  if (!Node) return false;
  if (Node->Kind == tkOperator) return isAndOr(Node) || isComparison(Node->Operation);
  // Relies on the predicate operations from opBetween to opNotLike forming a contiguous run of the
  // enumeration.
  if (Node->Kind != tkPredicate || Node->Operation < opBetween || Node->Operation > opNotLike)
    return false;
  if (Node->Operation == opIn || Node->Operation == opNotIn) return inListNegates(Node);
  return true;
}

// Applies NOT (when Negate, or from NOT nodes in the tree) down through AND and OR to the
// comparisons and predicates that can take it. Peeled NOT nodes are freed. For example, NOT (a < 1
// AND b IS NULL) becomes a >= 1 OR b IS NOT NULL. Only the root's Parent is set, so the caller
// must store the result where Node was.
TBRNExprToken* PushDownNot(TBRNExprToken* Node, bool Negate) {
  if (!Node) return nullptr;
  // Node's Parent is read up front because Node itself may be freed, or wrapped in a new NOT,
  // before the end.
  TBRNExprToken* const parent = Node->Parent;
  TBRNExprToken* result = nullptr;

  // A work item: the node in Holder's Left (Slot -1) or Right (-2) slot, or
  // the root (no Holder), to be rewritten under Negate.
  struct Work {
    TBRNExprToken* Holder;
    int32_t Slot;
    TBRNExprToken* Node;
    bool Negate;
  };
  std::vector<Work> work{{nullptr, 0, Node, Negate}};
  while (!work.empty()) {
    auto [holder, slot, node, negate] = work.back();
    work.pop_back();

    // Peel NOT nodes as long as the negation can go further down.
    while (isNot(node) && node->Left()) {
      TBRNExprToken* operand = node->Left();
      // Without a pending negation, a NOT over something that cannot take it stays as it is, and
      // its subtree is not entered. A double NOT is always peeled: NOT NOT f(x) becomes f(x).
      if (!negate && !CanTakeNegation(operand) && !isNot(operand)) break;
      freeNotNode(node);
      node = operand;
      negate = !negate;
    }

    TBRNExprToken* out = node;
    if (isAndOr(node)) {
      // Both operands inherit the same Negate. Right is pushed first so that Left is rewritten
      // first.
      if (negate) NegateComparison(node);
      if (node->Right()) work.push_back({node, -2, node->Right(), negate});
      if (node->Left()) work.push_back({node, -1, node->Left(), negate});
    } else if (CanTakeNegation(node)) {
      if (negate) {
        if (node->Kind == tkOperator)
          NegateComparison(node);
        else
          NegatePredicate(node);
      }
    } else if (negate) {
      // No operation expresses the negation: keep it as a NOT node.
      out = new TBRNExprToken;
      out->Kind = tkUnaryOperator;
      out->Operation = opNot;
      out->SetDataType(dtBoolean);
      out->CopyPosition(node);
      out->SetLeft(node);
    }

    // The slot is refilled after peeling, because the holder may still hold a NOT node that was
    // just freed or a node that was just wrapped.
    if (!holder)
      result = out;
    else
      setSlot(holder, slot, out);
  }
  result->Parent = parent;
  return result;
}

// Each node takes the other's slot under the other's parent; the subtrees go along with them.
// Nested nodes would form a cycle and are rejected.
void SwapNodes(TBRNExprToken* A, TBRNExprToken* B) {
  if (A == B) return;
  if (!A->Parent || !B->Parent) throw std::invalid_argument("SwapNodes: a node has no parent");
  if (isAncestor(A, B) || isAncestor(B, A))
    throw std::invalid_argument("SwapNodes: one node lies inside the other");
  TBRNExprToken* parentA = A->Parent;
  TBRNExprToken* parentB = B->Parent;
  // Both slots are found before any change, so a slotOf failure leaves both trees untouched. This
  // also works when both nodes share one parent.
  const int32_t slotA = slotOf(parentA, A);
  const int32_t slotB = slotOf(parentB, B);
  setSlot(parentA, slotA, B);
  setSlot(parentB, slotB, A);
}

// Mirrors every comparison reachable through binary and unary operators. Comparisons inside
// predicate, function or row-value arguments are left as they are.
void MirrorConditions(TBRNExprToken* Node) {
  std::vector<TBRNExprToken*> stack;
  if (Node) stack.push_back(Node);
  while (!stack.empty()) {
    TBRNExprToken* node = stack.back();
    stack.pop_back();
    if (node->Kind == tkOperator) {
      if (isComparison(node->Operation)) MirrorComparison(node);
      if (node->Left()) stack.push_back(node->Left());
      if (node->Right()) stack.push_back(node->Right());
    } else if (node->Kind == tkUnaryOperator && node->Left()) {
      stack.push_back(node->Left());
    }
  }
}

// Equal levels carry over; for example, AND of levels 2 and 0 gives 1.
int32_t CombineAndLevels(int32_t A, int32_t B) {
  return A == B ? A : 1;
}

int32_t CombineOrLevels(int32_t A, bool AIsTextSearch, int32_t B, bool BIsTextSearch) {
  if (A == B) return A;
  // OR of 2 (text search) and 0 gives 1. OR of 2 (not text search) and 1 gives 0.
  if ((A == 2 && AIsTextSearch) || (B == 2 && BIsTextSearch)) return 1;
  return 0;
}

bool IsTextSearchPredicate(const TBRNExprToken* Node) {
  if (!Node || Node->Kind != tkPredicate) return false;
  switch (Node->Operation) {
    case opContains:
    case opContainsAny:
    case opNotContain:
    case opNotContainAny:
      return true;
    default:
      return false;
  }
}

// ---- Expression questions -------------------------------------------------

bool ContainsUserFunctionCall(const TBRNExprToken* Node) {
  return findInWalk(Node, [](const TBRNExprToken* n) {
           return n->Kind == tkFunction && n->Operation == opUserFunction;
         }) != nullptr;
}

bool ContainsColumnReference(const TBRNExprToken* Node) {
  return containsKind(Node, tkColumnReference);
}

// A row value with no members answers true, because the loop finds no member that fails.
bool IsColumnOrColumnRow(const TBRNExprToken* Node) {
  if (!Node) return false;
  if (Node->Kind == tkColumnReference) return true;
  if (Node->Kind != tkRowValue) return false;
  for (const TBRNExprToken* member : Node->Arguments())
    if (!member || member->Kind != tkColumnReference) return false;
  return true;
}

// For each column reference, answers true when its Link is not the first FROM entry of its own
// enclosing query, or when that FROM list is empty. A reference with no enclosing query or no FROM
// list does not count.
bool ReferencesOtherTable(const TBRNExprToken* Node) {
  return findInWalk(Node, [](const TBRNExprToken* n) {
           if (n->Kind != tkColumnReference) return false;
           const TBRNExprToken* from = fromList(EnclosingQuery(n));
           return from && (from->ArgumentCount() == 0 || n->Link != from->Argument(0));
         }) != nullptr;
}

// Answers whether the walk reaches any tkOrderItem node.
bool ContainsSelectColumnReference(const TBRNExprToken* Node) {
  return containsKind(Node, tkOrderItem);
}

bool IsAggregateOperation(TBRNExprOperation Operation) {
  switch (Operation) {
    case opAvg:
    case opCount:
    case opList:
    case opMax:
    case opMin:
    case opRunSum:
    case opStdDev:
    case opSum:
    case opSumSquare:
      return true;
    default:
      return false;
  }
}

bool IsAggregateCall(const TBRNExprToken* Node) {
  return Node != nullptr && Node->Kind == tkFunction && IsAggregateOperation(Node->Operation);
}

bool ContainsAggregate(const TBRNExprToken* Node) {
  return findInWalk(Node, [](const TBRNExprToken* n) { return IsAggregateCall(n); }) != nullptr;
}

bool ContainsQuery(const TBRNExprToken* Node) {
  return containsKind(Node, tkQuery);
}

bool ContainsCorrelatedQuery(const TBRNExprToken* Node) {
  return findInWalk(Node, [](const TBRNExprToken* n) {
           return n->Kind == tkQuery && n->Operation == opCorrelated;
         }) != nullptr;
}

// Unlike the shared walk, this one enters subqueries. A reference counts when its Link is an IN or
// INOUT parameter; OUT-only parameters do not count.
bool UsesInputParameters(const TBRNExprToken* Node) {
  std::vector<const TBRNExprToken*> stack;
  if (Node) stack.push_back(Node);
  while (!stack.empty()) {
    const TBRNExprToken* node = stack.back();
    stack.pop_back();
    if (node->Kind == tkDynamicParamReference && node->Link &&
        (node->Link->Operation == opParamIn || node->Link->Operation == opParamInOut))
      return true;
    if (node->Kind != tkQuery) {
      pushWalkChildren(node, stack);
      continue;
    }
    // From a query it follows HAVING, each WHERE condition, derived-table queries, each entry's
    // trConditions and each join's arguments. Select items are not examined.
    if (const TBRNExprToken* having = argumentOrNil(node, qpHaving)) stack.push_back(having);
    if (const TBRNExprToken* where = argumentOrNil(node, qpWhere))
      for (const TBRNExprToken* condition : where->Arguments())
        if (condition) stack.push_back(condition);
    if (const TBRNExprToken* from = fromList(node)) {
      for (const TBRNExprToken* entry : from->Arguments()) {
        if (!entry) continue;
        if (entry->Operation == opDerivedTable)
          if (const TBRNExprToken* derived = argumentOrNil(entry, trDerivedQuery))
            stack.push_back(derived);
        if (const TBRNExprToken* conditions = argumentOrNil(entry, trConditions))
          for (const TBRNExprToken* condition : conditions->Arguments())
            if (condition) stack.push_back(condition);
        if (const TBRNExprToken* joins = joinList(entry))
          for (const TBRNExprToken* join : joins->Arguments())
            if (join)
              for (const TBRNExprToken* condition : join->Arguments())
                if (condition) stack.push_back(condition);
      }
    }
  }
  return false;
}

namespace {

// CombinesTableColumns, for Node alone (Each nil: stops at the first node
// that relates two tables) or for every node (into Each). Post-order over
// the expression walk: each node's tables come from its children's, so the
// pass is linear in the size of the tree.
bool combinesTableColumns(const TBRNExprToken* Node, const TBRNExprToken* Query,
                          std::unordered_map<const TBRNExprToken*, bool>* Each) {
  if (!Node) return false;
  const TBRNExprToken* query = Query ? Query : EnclosingQuery(Node);
  struct Facts {
    TBRNTablePair Tables;
    bool Combines = false;
  };
  std::unordered_map<const TBRNExprToken*, Facts> facts;
  // The flag is false on the first visit, which pushes the children. On the second visit all the
  // children's facts are known, giving a post-order walk without recursion.
  std::vector<std::pair<const TBRNExprToken*, bool>> stack{{Node, false}};
  std::vector<const TBRNExprToken*> children;
  while (!stack.empty()) {
    auto [n, expanded] = stack.back();
    if (!expanded) {
      stack.back().second = true;
      children.clear();
      pushWalkChildren(n, children);
      for (const TBRNExprToken* child : children) stack.push_back({child, false});
      continue;
    }
    stack.pop_back();
    Facts own;
    // Only AND, OR and NOT leave a comparison of two tables plain: as the
    // operand of anything else ((a.x <> b.y) IS NULL, (a.x < b.y) = FALSE)
    // it ties that node to both tables.
    const bool keepsPlain = isAndOr(n) || isNot(n);
    // Reads a child's facts, which are already computed. A comparison child spanning two tables
    // ties its parent to both, unless the parent is AND, OR or NOT.
    const auto take = [&](const TBRNExprToken* Child) {
      if (!Child) return TBRNTablePair();
      const Facts& child = facts[Child];
      own.Combines = own.Combines || child.Combines;
      if (!keepsPlain && Child->Kind == tkOperator && isComparison(Child->Operation) &&
          child.Tables.Second)
        own.Combines = true;
      return child.Tables;
    };
    // Only columns of tables in this same query count; outer references are ignored.
    if (n->Kind == tkColumnReference && n->Link && EnclosingQuery(n->Link) == query)
      own.Tables.Add(n->Link);
    if (n->Kind == tkOperator) {
      const TBRNTablePair left = take(n->Left());
      const TBRNTablePair right = take(n->Right());
      // A comparison itself never sets Combines. So a.x = b.y alone answers false, while (a.x =
      // b.y) = FALSE answers true through take.
      if (!isComparison(n->Operation) && left.Relates(right)) own.Combines = true;
      own.Tables.Add(left);
      own.Tables.Add(right);
    } else if (n->Kind == tkUnaryOperator) {
      own.Tables.Add(take(n->Left()));
    } else if (n->Kind == tkPredicate || n->Kind == tkFunction || n->Kind == tkRowValue) {
      // Any two of the arguments from two tables tie the node to both
      // (4 BETWEEN a.x AND b.y as much as a.x BETWEEN b.y AND 9).
      for (int32_t i = 0; i < n->ArgumentCount(); ++i) own.Tables.Add(take(n->Argument(i)));
      if (own.Tables.Second) own.Combines = true;
    }
    // Without Each, the first node found to combine ends the walk.
    if (own.Combines && !Each) return true;
    if (Each) (*Each)[n] = own.Combines;
    facts[n] = own;
  }
  // Without Each, reaching here means no node combined.
  return Each && (*Each)[Node];
}

}  // namespace

bool CombinesTableColumns(const TBRNExprToken* Node, const TBRNExprToken* Query) {
  return combinesTableColumns(Node, Query, nullptr);
}

std::unordered_map<const TBRNExprToken*, bool> CombinesTableColumnsOfEach(
    const TBRNExprToken* Node, const TBRNExprToken* Query) {
  std::unordered_map<const TBRNExprToken*, bool> each;
  combinesTableColumns(Node, Query, &each);
  return each;
}

// ---- Query questions -------------------------------------------------------

bool QueryHasSeveralTables(const TBRNExprToken* Query) {
  // Counts FROM entries only. Tables brought in through an entry's join list do not count.
  const TBRNExprToken* from = fromList(Query);
  return from && from->ArgumentCount() > 1;
}

bool QueryHasConditions(const TBRNExprToken* Query) {
  // Any WHERE node answers true, even an empty list. Only entry-level trConditions are checked;
  // join-list conditions are not.
  if (argumentOrNil(Query, qpWhere)) return true;
  if (const TBRNExprToken* from = fromList(Query))
    for (const TBRNExprToken* entry : from->Arguments()) {
      const TBRNExprToken* conditions = argumentOrNil(entry, trConditions);
      if (conditions && conditions->ArgumentCount() > 0) return true;
    }
  return false;
}

static bool queryHasOption(const TBRNExprToken* Query, TBRNExprOperation Option) {
  if (!Query) return false;
  // Options sit after the fixed clause positions and are told apart by Operation.
  for (int32_t i = qpFixedCount; i < Query->ArgumentCount(); ++i) {
    const TBRNExprToken* argument = Query->Argument(i);
    if (argument && argument->Operation == Option) return true;
  }
  return false;
}

bool QueryHasNoJoinOptimize(const TBRNExprToken* Query) {
  return queryHasOption(Query, opNoJoinOptimize);
}

bool QueryHasJoinOptimizeCosts(const TBRNExprToken* Query) {
  return queryHasOption(Query, opJoinOptimizeCosts);
}

// ---- Lookups ---------------------------------------------------------------

static TBRNExprToken* enclosingOfKind(const TBRNExprToken* Node,
                                      std::initializer_list<TBRNExprTokenKind> Kinds) {
  // The search starts at Node's Parent, so a query's EnclosingQuery is the query around it, never
  // itself.
  for (TBRNExprToken* p = Node ? Node->Parent : nullptr; p; p = p->Parent)
    if (std::find(Kinds.begin(), Kinds.end(), p->Kind) != Kinds.end()) return p;
  return nullptr;
}

static bool isSetOperand(const TBRNExprToken* Query) {
  const TBRNExprToken* setOperation = argumentOrNil(Query, qpSetOperation);
  return setOperation && setOperation->Operation != opNone;
}

TBRNExprToken* EnclosingQuery(const TBRNExprToken* Node) {
  return enclosingOfKind(Node, {tkQuery});
}

// Climbs past every query marked as a set operand to the first enclosing query that is not one.
TBRNExprToken* EnclosingBaseQuery(const TBRNExprToken* Node) {
  TBRNExprToken* query = EnclosingQuery(Node);
  while (query && isSetOperand(query)) query = EnclosingQuery(query);
  return query;
}

// The first enclosing query with Operation opNone that is not a set operand and is not the body of
// a derived table. Answers nil when none qualifies.
TBRNExprToken* EnclosingTopQuery(const TBRNExprToken* Node) {
  for (TBRNExprToken* query = EnclosingQuery(Node); query; query = EnclosingQuery(query)) {
    const TBRNExprToken* parent = query->Parent;
    if (query->Operation == opNone && !isSetOperand(query) &&
        (!parent || parent->Operation != opDerivedTable))
      return query;
  }
  return nullptr;
}

TBRNExprToken* EnclosingRoutine(const TBRNExprToken* Node) {
  return enclosingOfKind(Node, {tkFunctionName, tkProcedureName, tkScript});
}

TBRNExprToken* EnclosingBlock(const TBRNExprToken* Node) {
  return enclosingOfKind(Node, {tkBlock});
}

namespace {

template <typename Node>
Node* leftmostOperand(Node* Root) {
  // The nested minimum (ties to the right one) equals the minimum over all
  // operands in left-to-right order where a later operand wins a tie.
  Node* best = nullptr;
  std::vector<Node*> stack{Root};
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    // Leaves are the nodes this does not descend into: non-operators and operators without
    // operands. Pushing Right before Left pops leaves in left-to-right order, so the <= comparison
    // hands ties to the later leaf. Root is dereferenced without a nil test.
    const bool descend = (node->Kind == tkOperator && (node->Left() || node->Right())) ||
                         (node->Kind == tkUnaryOperator && node->Left());
    if (descend) {
      if (node->Right()) stack.push_back(node->Right());
      if (node->Left()) stack.push_back(node->Left());
      continue;
    }
    if (!best || node->Line < best->Line ||
        (node->Line == best->Line && node->Column <= best->Column))
      best = node;
  }
  return best;
}

}  // namespace

TBRNExprToken* LeftmostOperand(TBRNExprToken* Node) {
  return leftmostOperand(Node);
}

const TBRNExprToken* LeftmostOperand(const TBRNExprToken* Node) {
  return leftmostOperand(Node);
}

TBRNExprToken* NextColumnReference(TBRNExprToken* Node, const TBRNExprToken* After) {
  return findInWalk(Node, [After](const TBRNExprToken* n) {
    if (n->Kind != tkColumnReference) return false;
    // Returns the first match in walk order that is strictly after After by (Line, Column). This
    // need not be the nearest such reference by position. A nil After gives the first column
    // reference.
    return !After || n->Line > After->Line || (n->Line == After->Line && n->Column > After->Column);
  });
}

// ---- Join lists --------------------------------------------------------------

TBRNExprToken* FindJoinSource(const TBRNExprToken* Query, TBRNExprOperation Code,
                              const TBRNExprToken* Table) {
  // Answers the first FROM entry, in FROM order, whose join list holds a join of type Code
  // targeting Table.
  const TBRNExprToken* from = fromList(Query);
  if (!from) return nullptr;
  for (TBRNExprToken* entry : from->Arguments()) {
    const TBRNExprToken* joins = joinList(entry);
    if (!joins) continue;
    for (const TBRNExprToken* join : joins->Arguments())
      if (join && join->Operation == Code && join->JoinTable == Table) return entry;
  }
  return nullptr;
}

// Entry Index becomes its FROM position. With WithJoins, each join's Index becomes its position in
// its own join list; reverseJoin reads that as KeepPosition.
void NumberFromItems(TBRNExprToken* Query, bool WithJoins) {
  TBRNExprToken* from = fromList(Query);
  if (!from) return;
  for (int32_t i = 0; i < from->ArgumentCount(); ++i) {
    TBRNExprToken* entry = from->Argument(i);
    if (!entry) continue;
    entry->Index = i;
    if (!WithJoins) continue;
    if (TBRNExprToken* joins = joinList(entry))
      for (int32_t j = 0; j < joins->ArgumentCount(); ++j)
        if (TBRNExprToken* join = joins->Argument(j)) join->Index = j;
  }
}

bool ReferencesTable(const TBRNExprToken* Condition, const TBRNExprToken* Table) {
  std::vector<const TBRNExprToken*> stack;
  if (Condition) stack.push_back(Condition);
  while (!stack.empty()) {
    const TBRNExprToken* node = stack.back();
    stack.pop_back();
    if (isAndOr(node)) {
      if (node->Left()) stack.push_back(node->Left());
      if (node->Right()) stack.push_back(node->Right());
    } else if (isNot(node)) {
      if (node->Left()) stack.push_back(node->Left());
    } else if (isComparisonNode(node) || node->Kind == tkPredicate || node->Kind == tkFunction ||
               node->Kind == tkRowValue) {
      if (referencesTableDirectly(node, Table)) return true;
    }
  }
  return false;
}

bool JoinReferencesTable(const TBRNExprToken* Join, const TBRNExprToken* Table) {
  for (const TBRNExprToken* condition : Join->Arguments())
    if (condition && ReferencesTable(condition, Table)) return true;
  return false;
}

int32_t JoinInsertPosition(const TBRNExprToken* TableReference, const TBRNExprToken* Join) {
  const TBRNExprToken* joins = joinList(TableReference);
  if (!joins) return 0;
  // A join goes after the last existing join whose table its conditions use. For example, with
  // joins [B inner, C left], an inner join referencing C goes to 2. If it references neither, it
  // goes to 1, before the first outer join. Anything else goes to 0.
  for (int32_t i = joins->ArgumentCount() - 1; i >= 0; --i) {
    const TBRNExprToken* entry = joins->Argument(i);
    if (entry && entry->JoinTable && JoinReferencesTable(Join, entry->JoinTable)) return i + 1;
  }
  if (Join->Operation == opInnerJoin)
    for (int32_t i = 0; i < joins->ArgumentCount(); ++i) {
      const TBRNExprToken* entry = joins->Argument(i);
      if (entry && (entry->Operation == opLeftJoin || entry->Operation == opRightJoin)) return i;
    }
  return 0;
}

// Nil entries and Join itself are skipped, so only a second join targeting Table counts.
bool TableIsJoinedElsewhere(const TBRNExprToken* Query, const TBRNExprToken* Join,
                            const TBRNExprToken* Table) {
  const TBRNExprToken* from = fromList(Query);
  if (!from) return false;
  for (const TBRNExprToken* entry : from->Arguments()) {
    const TBRNExprToken* joins = joinList(entry);
    if (!joins) continue;
    for (const TBRNExprToken* join : joins->Arguments())
      if (join && join != Join && join->JoinTable == Table) return true;
  }
  return false;
}

bool IsInnerJoined(const TBRNExprToken* Query, const TBRNExprToken* Table) {
  return FindJoinSource(Query, opInnerJoin, Table) != nullptr;
}

bool IsJoinedThroughInnerJoins(const TBRNExprToken* Query, TBRNExprOperation Code,
                               const TBRNExprToken* Table) {
  const TBRNExprToken* from = fromList(Query);
  // A chain visits each FROM entry at most once; a longer one is a cycle.
  int32_t stepsLeft = from ? from->ArgumentCount() + 1 : 0;
  for (const TBRNExprToken* table = Table; table && stepsLeft-- > 0;
       table = FindJoinSource(Query, opInnerJoin, table))
    if (FindJoinSource(Query, Code, table)) return true;
  return false;
}

bool ReverseJoin(TBRNExprToken* Query, TBRNExprOperation Code, TBRNExprToken* Table,
                 bool KeepPosition) {
  const TBRNExprToken* from = fromList(Query);
  if (!from) return false;
  // A query without a FROM list has nothing to reverse.
  return reverseJoin(Query, Code, Table, KeepPosition, from->ArgumentCount() + 1);
}

void MoveFromItem(TBRNExprToken* Query, TBRNExprToken* Anchor, TBRNExprToken* Item, bool Insert) {
  TBRNExprToken* from = fromList(Query);
  const int32_t anchorPosition = positionIn(from, Anchor);
  const int32_t itemPosition = positionIn(from, Item);
  if (anchorPosition < 0 || itemPosition < 0 || Anchor == Item) return;
  if (Insert) {
    from->DeleteArgument(itemPosition);
    // Anchor's position is looked up again because deleting Item may shift it. For example, with
    // [A,B,C], Insert of C before A gives [C,A,B]; a swap gives [C,B,A]. Only FROM entries are
    // renumbered afterward, not joins.
    from->InsertArgument(positionIn(from, Anchor), Item);
  } else {
    from->SetArgument(anchorPosition, Item);
    from->SetArgument(itemPosition, Anchor);
  }
  NumberFromItems(Query, false);
}

bool JoinConditionIsLocal(const TBRNExprToken* Query, const TBRNExprToken* TableReference,
                          const TBRNExprToken* Join) {
  const TBRNExprToken* from = fromList(Query);
  if (!from) return true;
  int32_t position = positionIn(from, TableReference);
  if (position < 0) position = TableReference->Index;
  // An entry not found in FROM uses its Index instead; an unnumbered -1 starts the scan at 1.
  // Entries up to position+1 are allowed. Any later entry, other than the joined table, that the
  // join's conditions reference makes the condition non-local.
  for (int32_t i = std::max(position + 2, 0); i < from->ArgumentCount(); ++i) {
    const TBRNExprToken* entry = from->Argument(i);
    if (entry && entry != Join->JoinTable && JoinReferencesTable(Join, entry)) return false;
  }
  return true;
}

bool JoinConditionsAreLocal(const TBRNExprToken* Query) {
  const TBRNExprToken* from = fromList(Query);
  if (!from) return true;
  for (const TBRNExprToken* entry : from->Arguments()) {
    const TBRNExprToken* joins = joinList(entry);
    if (!joins) continue;
    for (const TBRNExprToken* join : joins->Arguments())
      if (join && !JoinConditionIsLocal(Query, entry, join)) return false;
  }
  return true;
}

}  // namespace brn
