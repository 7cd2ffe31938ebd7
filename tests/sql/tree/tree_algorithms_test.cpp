/*
 * Tests the tree algorithms over TBRNExprToken trees: the walk with Enter and Leave callbacks and
 * slot numbers, copying, comparing and freeing of very deep chains, pushing NOT down, mirroring
 * and negating comparisons, swapping nodes, questions asked of expressions, and FROM and join
 * rewrites on a query built in the parser's layout. Trees come from ParseExpressionText or are
 * built by hand with newNode, and a TreeHolder owns each root. A function that may replace the
 * root gets the tree through Release, and the holder takes the result back through Reset.
 * parentsConsistent checks the Parent links after each rewrite.
 */
#include "sql/tree/expr_tree_algorithms.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sql/tree/expr_token.h"
#include "sql/tree_printer.h"

namespace brn {
namespace {

using testing::ParseExpressionText;
using testing::PrintTree;
using testing::TreeHolder;

// The condition texts below use CONTAINS, row values, ? markers and qualified columns such as A.x,
// and are parsed with these flags.
constexpr TBRNParseFlags kConditionFlags =
    pcContains | pcRowValues | pcDynamicParams | pcColumnQualifier;

// Every operand and argument names its holder as Parent.
bool parentsConsistent(const TBRNExprToken* node) {
  // A null node counts as consistent, and nil argument slots are skipped. The check recurses once
  // per level, so it is only used on shallow trees, never on the 200000-node chain.
  if (!node) return true;
  for (const TBRNExprToken* child : {node->Left(), node->Right()})
    if (child && (child->Parent != node || !parentsConsistent(child))) return false;
  for (const TBRNExprToken* child : node->Arguments())
    if (child && (child->Parent != node || !parentsConsistent(child))) return false;
  return true;
}

// Uses a bare new. Ownership passes to whatever takes the node next: a parent through SetLeft,
// SetRight or AddArgument, or a TreeHolder.
TBRNExprToken* newNode(TBRNExprTokenKind kind, TBRNExprOperation operation, std::string name = "") {
  auto* node = new TBRNExprToken;
  node->Kind = kind;
  node->Operation = operation;
  node->Name = std::move(name);
  return node;
}

// ---- The whole-tree walk ------------------------------------------------------

// f(a, <nil>, -b) + c: a function with a nil argument, a unary operator and
// every slot kind; names mark the nodes.
TBRNExprToken* walkFixture() {
  // The nil second argument checks that the walk skips empty slots without calling Enter for them.
  TBRNExprToken* call = newNode(tkFunction, opConcat, "f");
  call->AddArgument(newNode(tkColumnReference, opNone, "a"));
  call->AddArgument(nullptr);
  TBRNExprToken* negate = newNode(tkUnaryOperator, opNegate, "-");
  negate->SetLeft(newNode(tkColumnReference, opNone, "b"));
  call->AddArgument(negate);
  TBRNExprToken* plus = newNode(tkOperator, opAdd, "+");
  plus->SetLeft(call);
  plus->SetRight(newNode(tkColumnReference, opNone, "c"));
  return plus;
}

TEST(WalkExprTree, EntersAndLeavesEveryNodeWithItsSlot) {
  TreeHolder tree(walkFixture());
  struct Case {
    const char* SkipName;  // Enter answers Skip for this node
    const char* StopName;  // Enter answers Stop for this node
    bool Completed;
    // The slot is -3 for the root, -2 for a Left operand, -1 for a Right operand, and the argument
    // index otherwise. That is why the unary minus enters at 2 after the skipped nil at index 1,
    // and its operand b enters at -2.
    const char* Trace;  // >name@slot on entering, <name on leaving
  };
  // Skip on f enters and leaves f but none of its children. Stop on b ends at once: no Leave for
  // b, -, f or +, and the walk returns false. Stop on the root shows only its Enter.
  const Case cases[] = {
      {"", "", true, ">+@-3 >f@-2 >a@0 <a >-@2 >b@-2 <b <- <f >c@-1 <c <+"},
      {"f", "", true, ">+@-3 >f@-2 <f >c@-1 <c <+"},
      {"", "b", false, ">+@-3 >f@-2 >a@0 <a >-@2 >b@-2"},
      {"", "+", false, ">+@-3"},
  };
  for (const Case& c : cases) {
    std::string trace;
    const bool completed = WalkExprTree(
        tree.Get(),
        [&](TBRNExprToken* node, int32_t slot) {
          trace += " >" + node->Name + "@" + std::to_string(slot);
          if (node->Name == c.StopName) return TBRNWalkStep::Stop;
          return node->Name == c.SkipName ? TBRNWalkStep::Skip : TBRNWalkStep::Descend;
        },
        [&](TBRNExprToken* node) { trace += " <" + node->Name; });
    EXPECT_EQ(completed, c.Completed) << c.Trace;
    EXPECT_EQ(trace.substr(1), c.Trace);
  }
  std::string pre, post;
  // ForEachNode visits in pre-order and ForEachNodePostOrder in post-order; both are checked here
  // on the same fixture.
  ForEachNode(tree.Get(), [&](const TBRNExprToken* node) { pre += node->Name; });
  ForEachNodePostOrder(tree.Get(), [&](const TBRNExprToken* node) { post += node->Name; });
  EXPECT_EQ(pre, "+fa-bc");
  EXPECT_EQ(post, "ab-fc+");
}

TEST(WalkExprTree, NilRootAndDeepTrees) {
  int visits = 0;
  // A null root returns true (completed) without calling either callback.
  EXPECT_TRUE(WalkExprTree(
      static_cast<TBRNExprToken*>(nullptr),
      [&](TBRNExprToken*, int32_t) {
        ++visits;
        return TBRNWalkStep::Descend;
      },
      [](TBRNExprToken*) {}));
  EXPECT_EQ(visits, 0);
  // A chain far deeper than any stack of recursive calls would take, walked,
  // copied, compared and freed (each frees its nodes in Leave or walks them).
  TBRNExprToken* root = newNode(tkConstant, opNone, "x");
  // Each round puts a new unary negate above the root, giving 200001 nodes in a single left chain.
  for (int i = 0; i < 200000; ++i) {
    TBRNExprToken* node = newNode(tkUnaryOperator, opNegate);
    node->SetLeft(root);
    root = node;
  }
  ForEachNode(root, [&](const TBRNExprToken*) { ++visits; });
  EXPECT_EQ(visits, 200001);
  TreeHolder copy(CopyExprTree(root));
  EXPECT_TRUE(ExprTreesEqual(root, copy.Get()));
  // Renaming the deepest leaf of the copy makes the trees differ. So the comparison reaches the
  // bottom of the chain and takes Name into account.
  TBRNExprToken* leaf = copy.Get();
  while (leaf->Left()) leaf = leaf->Left();
  leaf->Name = "y";
  EXPECT_FALSE(ExprTreesEqual(root, copy.Get()));
  // The tree's memory size must be at least one TBRNExprToken per node.
  EXPECT_GE(root->MemorySize(), int64_t(200001 * sizeof(TBRNExprToken)));
  // FreeExprTree also sets the caller's pointer to null, as the next line checks.
  FreeExprTree(root);
  EXPECT_EQ(root, nullptr);
}

// Every walk has frames of its own: one run from within another's Enter or
// Leave (a Leave that frees a view walks the view's tree), deep or not, and
// one that an exception ends, leave the walks around and after them whole.
TEST(WalkExprTree, WalksWithinWalksAndAfterAnException) {
  TreeHolder tree(walkFixture());
  // Builds 100 negates above x, so the inner walk over this chain counts 101 nodes.
  TBRNExprToken* chain = newNode(tkConstant, opNone, "x");
  for (int i = 0; i < 100; ++i) {
    TBRNExprToken* node = newNode(tkUnaryOperator, opNegate);
    node->SetLeft(chain);
    chain = node;
  }
  TreeHolder deep(chain);
  const std::string expected = ">+ >f >a <a >- >b <b <- <f >c <c <+";
  // Returns the post-order names for the fixture and the node count for any other root, so each
  // case gives a short expected string.
  auto inner = [&](const TBRNExprToken* root) {
    std::string post;
    int32_t visits = 0;
    ForEachNodePostOrder(root, [&](const TBRNExprToken* node) {
      post += node->Name;
      ++visits;
    });
    return root == tree.Get() ? post : std::to_string(visits);
  };
  struct Case {
    const char* Name;
    bool InEnter;
    bool InLeave;
    const TBRNExprToken* Inner;
    std::string InnerResult;
  };
  const Case cases[] = {
      {"a shallow walk in Enter", true, false, tree.Get(), "ab-fc+"},
      {"a shallow walk in Leave", false, true, tree.Get(), "ab-fc+"},
      {"a deep walk in both", true, true, deep.Get(), "101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string trace;
    WalkExprTree(
        tree.Get(),
        [&](TBRNExprToken* node, int32_t) {
          trace += " >" + node->Name;
          // A full walk run from inside the outer walk's Enter must leave the outer walk's own
          // trace unchanged.
          if (c.InEnter) EXPECT_EQ(inner(c.Inner), c.InnerResult);
          return TBRNWalkStep::Descend;
        },
        [&](TBRNExprToken* node) {
          if (c.InLeave) EXPECT_EQ(inner(c.Inner), c.InnerResult);
          trace += " <" + node->Name;
        });
    EXPECT_EQ(trace.substr(1), expected);
  }
  // Three rounds in a row show that a walk ended by an exception leaves nothing behind: the next
  // walk starts fresh and the inner walk still sees the whole tree.
  for (int round = 0; round < 3; ++round) {
    std::string trace;
    EXPECT_THROW(WalkExprTree(
                     tree.Get(),
                     [&](TBRNExprToken* node, int32_t) {
                       // Thrown from Enter at b, so the trace holds only the nodes entered before
                       // it, "+fa-".
                       if (node->Name == "b") throw std::runtime_error("stop");
                       trace += node->Name;
                       return TBRNWalkStep::Descend;
                     },
                     [](TBRNExprToken*) {}),
                 std::runtime_error);
    EXPECT_EQ(trace, "+fa-");
    EXPECT_EQ(inner(tree.Get()), "ab-fc+");
  }
}

// ---- PushDownNot -------------------------------------------------------------

struct NotCase {
  const char* Text;
  const char* Expected;
};

// De Morgan's laws swap AND with OR, and each comparison or predicate takes its negated form. ORs
// parse left-deep, so NOT (a >= 1 OR b > 2 OR c <= 3) becomes ((a < 1 AND b <= 2) AND c > 3).
TEST(PushDownNot, RemovesEveryNotThatAnOperationCanExpress) {
  const NotCase cases[] = {
      {"NOT (a = 1 AND b IN (1, 2))", "((a <> 1) OR (b NOT IN (1, 2)))"},
      {"NOT (NOT (a < 1))", "(a < 1)"},
      {"NOT (x IS NULL)", "(x IS NOT NULL)"},
      {"NOT (x IS NOT NULL)", "(x IS NULL)"},
      {"NOT (a >= 1 OR b > 2 OR c <= 3)", "(((a < 1) AND (b <= 2)) AND (c > 3))"},
      {"NOT (a BETWEEN 1 AND 2)", "(a NOT BETWEEN 1 AND 2)"},
      {"NOT (a NOT LIKE 'x%')", "(a LIKE 'x%')"},
      {"NOT (a CONTAINS 'w')", "(a DOES NOT CONTAIN 'w')"},
      {"NOT (a DOES NOT CONTAIN ANY 'w')", "(a CONTAINS ANY 'w')"},
      {"a = 1 AND NOT (b = 2 OR c <> 3)", "((a = 1) AND ((b <> 2) AND (c = 3)))"},
      {"NOT (a + 1 < b * 2)", "((a + 1) >= (b * 2))"},
      {"a = 1", "(a = 1)"},
  };
  for (const NotCase& c : cases) {
    TreeHolder tree = ParseExpressionText(c.Text, kConditionFlags);
    // PushDownNot may free or replace the root, so the holder gives it up first and then takes the
    // returned root.
    TBRNExprToken* root = PushDownNot(tree.Release(), false);
    tree.Reset(root);
    EXPECT_EQ(PrintTree(root), c.Expected) << c.Text;
    EXPECT_TRUE(parentsConsistent(root)) << c.Text;
  }
}

// A NOT over an operand that no operation can negate must stay: dropping it
// would turn WHERE NOT TRUE into WHERE TRUE.
TEST(PushDownNot, KeepsNotOverOperandsThatCannotTakeTheNegation) {
  // NOT stays over TRUE, ?, a bare column and a function call. Two NOTs stacked directly cancel
  // even over such an operand, so NOT (NOT TRUE) gives TRUE.
  const NotCase cases[] = {
      {"NOT TRUE", "(NOT TRUE)"},
      {"NOT ?", "(NOT ?)"},
      {"NOT flag", "(NOT flag)"},
      {"NOT IsValid(a)", "(NOT IsValid(a))"},
      {"NOT (a = 1 AND flag)", "((a <> 1) OR (NOT flag))"},
      {"NOT (TRUE OR ?)", "((NOT TRUE) AND (NOT ?))"},
      {"NOT (NOT TRUE)", "TRUE"},
      {"NOT (NOT (NOT flag))", "(NOT flag)"},
      {"NOT (NOT (a = 1 OR flag))", "((a = 1) OR flag)"},
  };
  for (const NotCase& c : cases) {
    TreeHolder tree = ParseExpressionText(c.Text, kConditionFlags);
    TBRNExprToken* root = PushDownNot(tree.Release(), false);
    tree.Reset(root);
    // When a NOT remains at the top, its data type must be dtBoolean.
    if (root->Kind == tkUnaryOperator) {
      EXPECT_EQ(root->DataType, dtBoolean) << c.Text;
    }
    EXPECT_EQ(PrintTree(root), c.Expected) << c.Text;
    EXPECT_TRUE(parentsConsistent(root)) << c.Text;
  }

  // A CAST and a subquery are no conditions either.
  TreeHolder cast(newNode(tkUnaryOperator, opNot));
  cast->SetLeft(newNode(tkFunction, opCast));
  cast->Left()->AddArgument(newNode(tkColumnReference, opNone, "b"));
  // With false, a NOT over CAST(b) is kept. Called again with true on that result, the tree is
  // negated as a whole: the NOT cancels and CAST(b) is left.
  cast.Reset(PushDownNot(cast.Release(), false));
  EXPECT_EQ(PrintTree(cast.Get()), "(NOT CAST(b))");
  cast.Reset(PushDownNot(cast.Release(), true));
  EXPECT_EQ(PrintTree(cast.Get()), "CAST(b)");
  // With true, a bare query has nothing to negate into, so it gets a NOT node of its own.
  TreeHolder query(newNode(tkQuery, opNone));
  query.Reset(PushDownNot(query.Release(), true));
  EXPECT_EQ(PrintTree(query.Get()), "(NOT Query)");
}

// Rewrites a subtree that sits under a list. The result is stored back with SetArgument, and then
// its Parent must be the list.
TEST(PushDownNot, ResultTakesTheParentOfTheReplacedNode) {
  TreeHolder holder(newNode(tkList, opNone));
  TreeHolder tree = ParseExpressionText("NOT (a = 1)", kConditionFlags);
  holder->AddArgument(tree.Release());
  TBRNExprToken* root = PushDownNot(holder->Argument(0), false);
  holder->SetArgument(0, root);
  EXPECT_EQ(root->Parent, holder.Get());
  EXPECT_EQ(PrintTree(holder.Get()), "List((a <> 1))");
  EXPECT_TRUE(parentsConsistent(holder.Get()));
}

// 20000 ORs make a left chain far deeper than the stack would allow for recursion. The top turns
// into AND, and the last comparison written (a = 19999) becomes <>.
TEST(PushDownNot, HandlesVeryLongConditionsWithoutRecursion) {
  std::string text = "NOT (a = 0";
  for (int i = 1; i < 20000; ++i) text += " OR a = " + std::to_string(i);
  text += ")";
  TreeHolder tree = ParseExpressionText(text, kConditionFlags);
  tree.Reset(PushDownNot(tree.Release(), false));
  // Only the shape near the top is checked; the chain is too deep to print.
  EXPECT_EQ(tree->Operation, opAnd);
  EXPECT_EQ(tree->Right()->Operation, opNotEqual);
}

// ---- Comparisons -----------------------------------------------------------

TEST(Comparisons, MirrorTurnsTheComparisonAround) {
  // Mirroring swaps the two operands and turns the operator around: 5 < a becomes a > 5, a >= 1
  // becomes 1 <= a, and = and <> keep their operator.
  const NotCase cases[] = {
      {"5 < a", "(a > 5)"},   {"a = b", "(b = a)"}, {"a >= 1", "(1 <= a)"},
      {"a <= 1", "(1 >= a)"}, {"a > 1", "(1 < a)"}, {"a <> b + 1", "((b + 1) <> a)"},
  };
  for (const NotCase& c : cases) {
    TreeHolder tree = ParseExpressionText(c.Text, kConditionFlags);
    MirrorComparison(tree.Get());
    EXPECT_EQ(PrintTree(tree.Get()), c.Expected) << c.Text;
    EXPECT_TRUE(parentsConsistent(tree.Get())) << c.Text;
  }
}

TEST(Comparisons, MirrorConditionsReachesThroughOperatorsAndNot) {
  TreeHolder tree =
      ParseExpressionText("a < 1 AND NOT (b >= c) OR d = 1 + e AND x IN (1)", kConditionFlags);
  // Each comparison under AND, OR and NOT is mirrored, a comparison with arithmetic on one side
  // included (d = 1 + e becomes (1 + e) = d). The IN predicate is left as written.
  MirrorConditions(tree.Get());
  EXPECT_EQ(PrintTree(tree.Get()),
            "(((1 > a) AND (NOT (c <= b))) OR (((1 + e) = d) AND (x IN (1))))");
}

// NegateComparison also swaps AND with OR. Each pair must map both ways, so negating twice gives
// back the starting operation.
TEST(Comparisons, NegationsArePairs) {
  const TBRNExprOperation comparisons[][2] = {
      {opAnd, opOr}, {opEqual, opNotEqual}, {opGreaterOrEqual, opLess}, {opGreater, opLessOrEqual}};
  for (const auto& pair : comparisons)
    for (int i = 0; i < 2; ++i) {
      TBRNExprToken node;
      node.Operation = pair[i];
      NegateComparison(&node);
      EXPECT_EQ(node.Operation, pair[1 - i]);
    }
  const TBRNExprOperation predicates[][2] = {
      {opBetween, opNotBetween}, {opContains, opNotContain}, {opContainsAny, opNotContainAny},
      {opIn, opNotIn},           {opIsNotNull, opIsNull},    {opLike, opNotLike}};
  for (const auto& pair : predicates)
    for (int i = 0; i < 2; ++i) {
      TBRNExprToken node;
      node.Operation = pair[i];
      NegatePredicate(&node);
      EXPECT_EQ(node.Operation, pair[1 - i]);
    }
  // Operations with no negated or reversed form stay as they are under both NegateComparison and
  // ReverseComparison.
  for (TBRNExprOperation unchanged : {opAdd, opMod, opNegate}) {
    TBRNExprToken node;
    node.Operation = unchanged;
    NegateComparison(&node);
    ReverseComparison(&node);
    EXPECT_EQ(node.Operation, unchanged);
  }
}

// The recorded results: AND of levels 2 and 0 gives 1. OR of two 2s gives 2. OR of 2 and 0 gives 1
// or 0 depending on which side's flag is set.
TEST(Comparisons, CombinedOptimisationLevels) {
  EXPECT_EQ(CombineAndLevels(2, 2), 2);
  EXPECT_EQ(CombineAndLevels(2, 0), 1);
  EXPECT_EQ(CombineOrLevels(2, false, 2, false), 2);
  EXPECT_EQ(CombineOrLevels(2, true, 0, false), 1);
  EXPECT_EQ(CombineOrLevels(0, false, 2, true), 1);
  EXPECT_EQ(CombineOrLevels(2, false, 0, true), 0);
  TreeHolder search = ParseExpressionText("a CONTAINS ANY 'w'", kConditionFlags);
  TreeHolder like = ParseExpressionText("a LIKE 'w'", kConditionFlags);
  EXPECT_TRUE(IsTextSearchPredicate(search.Get()));
  EXPECT_FALSE(IsTextSearchPredicate(like.Get()));
}

TEST(SwapNodes, ExchangesSlotsBetweenParents) {
  TreeHolder tree = ParseExpressionText("a + b * c", kConditionFlags);
  TBRNExprToken* a = tree->Left();
  TBRNExprToken* c = tree->Right()->Right();
  // a and c sit under different parents (the + root and the * node). After the swap each hangs
  // where the other was, with Parent updated.
  SwapNodes(a, c);
  EXPECT_EQ(PrintTree(tree.Get()), "(c + (b * a))");
  EXPECT_TRUE(parentsConsistent(tree.Get()));
  SwapNodes(tree->Left(), tree->Right());
  EXPECT_EQ(PrintTree(tree.Get()), "((b * a) + c)");
  // Swapping a node with one of its own descendants throws std::invalid_argument, and the tree
  // stays as it was.
  EXPECT_THROW(SwapNodes(tree->Left(), tree->Left()->Left()), std::invalid_argument);
  EXPECT_TRUE(parentsConsistent(tree.Get()));
}

// ---- Expression questions ----------------------------------------------------

TEST(ExpressionQuestions, Search) {
  TreeHolder tree = ParseExpressionText("a + b * c", kConditionFlags);
  std::vector<std::string> names;
  // Pass nullptr to get the first column, then the previous result to get the next; null ends the
  // walk. Columns come in written order.
  for (TBRNExprToken* column = NextColumnReference(tree.Get(), nullptr); column;
       column = NextColumnReference(tree.Get(), column))
    names.push_back(column->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));

  // Walks that hold more nodes at once than the walk keeps in place: every
  // operand is still met, in the order written.
  auto columns = [](const std::string& separator, int32_t count) {
    std::string text;
    for (int32_t i = 1; i <= count; ++i) text += (i > 1 ? separator : "") + "c" + std::to_string(i);
    return text;
  };
  // 40 operands, both as a left chain of + and as the arguments of one call, must all be met in
  // order.
  for (const std::string& text : {columns(" + ", 40), "F(" + columns(", ", 40) + ")"}) {
    SCOPED_TRACE(text);
    TreeHolder many = ParseExpressionText(text, kConditionFlags);
    std::vector<std::string> found;
    for (TBRNExprToken* column = NextColumnReference(many.Get(), nullptr); column;
         column = NextColumnReference(many.Get(), column))
      found.push_back(column->Name);
    std::vector<std::string> expected;
    for (int32_t i = 1; i <= 40; ++i) expected.push_back("c" + std::to_string(i));
    EXPECT_EQ(found, expected);
    EXPECT_FALSE(ContainsAggregate(many.Get()));
  }
  // An aggregate met first (the walk holding every other operand) and last.
  for (bool first : {true, false}) {
    TreeHolder chain = ParseExpressionText(columns(" + ", 40), kConditionFlags);
    // In the left chain the leftmost operand is c1, deepest down, and the root's Right is c40, the
    // last operand. The aggregate is found in both places.
    TBRNExprToken* operand = first ? LeftmostOperand(chain.Get()) : chain->Right();
    operand->Kind = tkFunction;
    operand->Operation = opSum;
    EXPECT_TRUE(ContainsAggregate(chain.Get())) << first;
  }

  TreeHolder product = ParseExpressionText("(x + y) * z", kConditionFlags);
  EXPECT_EQ(LeftmostOperand(product.Get())->Name, "x");
  // After mirroring, the operand written first sits on the right.
  TreeHolder comparison = ParseExpressionText("x\n <\n -y", kConditionFlags);
  MirrorComparison(comparison.Get());
  EXPECT_EQ(LeftmostOperand(comparison.Get())->Name, "x");
  EXPECT_EQ(LeftmostOperand(comparison->Left())->Name, "y");

  // A user function call and a row-value IN; there are columns, but no aggregate.
  TreeHolder calls = ParseExpressionText("F(a) > 1 AND (b, 2) IN ((1, 2))", kConditionFlags);
  EXPECT_TRUE(ContainsUserFunctionCall(calls.Get()));
  EXPECT_TRUE(ContainsColumnReference(calls.Get()));
  EXPECT_FALSE(ContainsAggregate(calls.Get()));
  // Constants and a ? marker contain neither a user function call nor a column.
  TreeHolder constants = ParseExpressionText("1 + 2 = ?", kConditionFlags);
  EXPECT_FALSE(ContainsUserFunctionCall(constants.Get()));
  EXPECT_FALSE(ContainsColumnReference(constants.Get()));

  // A row counts only if every element is a column, qualified or not; (a, 1) does not.
  TreeHolder row = ParseExpressionText("(a, T.b)", kConditionFlags);
  TreeHolder mixed = ParseExpressionText("(a, 1)", kConditionFlags);
  EXPECT_TRUE(IsColumnOrColumnRow(row.Get()));
  EXPECT_TRUE(IsColumnOrColumnRow(row->Argument(0)));
  EXPECT_FALSE(IsColumnOrColumnRow(mixed.Get()));
}

TEST(ExpressionQuestions, AggregatesAndQueriesAreFoundButQueriesAreNotEntered) {
  // SUM(a) + (query holding COUNT and a correlated query)
  TreeHolder tree(newNode(tkOperator, opAdd));
  tree->SetLeft(newNode(tkFunction, opSum));
  tree->Left()->AddArgument(newNode(tkColumnReference, opNone, "a"));
  TBRNExprToken* query = newNode(tkQuery, opNone);
  tree->SetRight(query);
  query->AddArgument(newNode(tkFunction, opCount));
  query->AddArgument(newNode(tkQuery, opCorrelated));
  query->AddArgument(newNode(tkOrderItem, opNone));

  // The COUNT inside the query is not seen: the query node is found (ContainsQuery), but its
  // arguments are not searched.
  EXPECT_TRUE(ContainsAggregate(tree.Get()));
  EXPECT_FALSE(ContainsAggregate(tree->Right()));
  EXPECT_TRUE(ContainsQuery(tree.Get()));
  // A correlated query inside another query is not seen either. Only once the outer query itself
  // is correlated does ContainsCorrelatedQuery answer true.
  EXPECT_FALSE(ContainsCorrelatedQuery(tree.Get()));
  EXPECT_FALSE(ContainsSelectColumnReference(tree.Get()));
  query->Operation = opCorrelated;
  EXPECT_TRUE(ContainsCorrelatedQuery(tree.Get()));

  // Nine aggregate codes are each found in the function slot; opAbs, a plain function, is not.
  for (TBRNExprOperation aggregate :
       {opAvg, opCount, opList, opMax, opMin, opRunSum, opStdDev, opSum, opSumSquare}) {
    tree->Left()->Operation = aggregate;
    EXPECT_TRUE(ContainsAggregate(tree.Get())) << int(aggregate);
  }
  tree->Left()->Operation = opAbs;
  EXPECT_FALSE(ContainsAggregate(tree.Get()));
}

// ---- Queries and join lists ----------------------------------------------------

// A query built by hand in the layout of the query grammar: positions 0-11,
// FROM entries with their condition and join lists, ON conditions parsed and
// their qualified columns linked to the FROM entries of the same name.
class QueryFixture : public ::testing::Test {
 protected:
  // Twelve argument slots as in the query grammar. Only slots 0, 1, 2 and the FROM list at 6 are
  // filled; the rest, WHERE at 7 included, start nil.
  QueryFixture() : Query(newNode(tkQuery, opNone)) {
    Query->SetArgumentCount(12);
    Query->SetArgument(0, newNode(tkList, opNone));
    Query->SetArgument(1, newNode(tkList, opNone));
    Query->SetArgument(2, newNode(tkList, opAll));
    Query->SetArgument(6, newNode(tkList, opNone));
  }

  TBRNExprToken* From() const { return Query->Argument(6); }

  // Each FROM entry has three arguments: a nil slot that a derived table fills with its query, a
  // condition list at 1, and a join list at 2.
  TBRNExprToken* AddTable(const std::string& name) {
    TBRNExprToken* table = newNode(tkTableReference, opNone, name);
    table->AddArgument(nullptr);
    table->AddArgument(newNode(tkList, opNone));
    table->AddArgument(newNode(tkList, opNone));
    From()->AddArgument(table);
    return table;
  }

  // A linear search by name over the FROM entries; it returns null for an unknown name.
  TBRNExprToken* Table(const std::string& name) const {
    for (TBRNExprToken* table : From()->Arguments())
      if (table->Name == name) return table;
    return nullptr;
  }

  // Sets each column's Link to the FROM entry named by its qualifier (SchemaName), or null when no
  // entry has that name.
  void Link(TBRNExprToken* condition) const {
    for (TBRNExprToken* column = NextColumnReference(condition, nullptr); column;
         column = NextColumnReference(condition, column))
      column->Link = Table(column->SchemaName);
  }

  TBRNExprToken* Parse(const std::string& text) const {
    TreeHolder condition = ParseExpressionText(text, kConditionFlags);
    Link(condition.Get());
    return condition.Release();
  }

  // Puts the join into the source's join list and points JoinTable at the target. An empty ON text
  // adds no condition argument.
  TBRNExprToken* Join(const std::string& source, TBRNExprOperation code, const std::string& target,
                      const std::string& on) {
    TBRNExprToken* join = newNode(tkJoin, code);
    join->JoinTable = Table(target);
    if (!on.empty()) join->AddArgument(Parse(on));
    Table(source)->Argument(2)->AddArgument(join);
    return join;
  }

  void Where(const std::string& text) {
    TBRNExprToken* old = Query->Argument(7);
    // The first call frees slot 7 while it is still nil, so FreeExprTree must accept null.
    FreeExprTree(old);
    TBRNExprToken* where = newNode(tkList, opNone);
    Query->SetArgument(7, where);
    where->AddArgument(Parse(text));
  }

  // "B{LEFT A ON (B.x = A.x)}, A{}"
  std::string FromText() const {
    std::string text;
    for (const TBRNExprToken* table : From()->Arguments()) {
      if (!text.empty()) text += ", ";
      text += table->Name + "{";
      bool first = true;
      for (const TBRNExprToken* join : table->Argument(2)->Arguments()) {
        if (!first) text += ", ";
        first = false;
        // Any other join code prints as CROSS.
        text += join->Operation == opLeftJoin    ? "LEFT "
                : join->Operation == opRightJoin ? "RIGHT "
                : join->Operation == opInnerJoin ? "INNER "
                                                 : "CROSS ";
        text += join->JoinTable->Name;
        for (const TBRNExprToken* on : join->Arguments()) text += " ON " + PrintTree(on);
      }
      text += "}";
    }
    return text;
  }

  // The holder owns the whole query; tests that move the query elsewhere Release it first.
  TreeHolder Query;
};

// A right join from A to B is rewritten as a left join from B to A.
TEST_F(QueryFixture, ReverseJoinTurnsRightJoinIntoLeftJoin) {
  AddTable("A");
  AddTable("B");
  Join("A", opRightJoin, "B", "A.x = B.y AND A.z < B.z");
  ASSERT_EQ(FromText(), "A{RIGHT B ON ((A.x = B.y) AND (A.z < B.z))}, B{}");

  // A is the source, not the target, of the right join, so nothing changes and false is returned.
  EXPECT_FALSE(ReverseJoin(Query.Get(), opRightJoin, Table("A"), false));
  EXPECT_TRUE(ReverseJoin(Query.Get(), opRightJoin, Table("B"), false));
  // Each ON comparison is mirrored so B's column comes first: A.z < B.z becomes B.z > A.z. B moves
  // in front, and the Index values are renumbered to match.
  EXPECT_EQ(FromText(), "B{LEFT A ON ((B.y = A.x) AND (B.z > A.z))}, A{}");
  EXPECT_EQ(Table("B")->Index, 0);
  EXPECT_EQ(Table("A")->Index, 1);
  EXPECT_TRUE(parentsConsistent(Query.Get()));
}

// A joins B, and B joins C. Reversing at C turns every link of the chain around, and the order of
// the FROM entries follows.
TEST_F(QueryFixture, ReverseJoinReversesTheChainAboveTheSourceFirst) {
  AddTable("A");
  AddTable("B");
  AddTable("C");
  Join("A", opInnerJoin, "B", "A.x = B.x");
  Join("B", opInnerJoin, "C", "B.y = C.y");
  EXPECT_TRUE(ReverseJoin(Query.Get(), opInnerJoin, Table("C"), false));
  EXPECT_EQ(FromText(), "C{INNER B ON (C.y = B.y)}, B{INNER A ON (B.x = A.x)}, A{}");
  EXPECT_TRUE(parentsConsistent(Query.Get()));
}

// A still has its INNER join to C, so only B moves in front with a LEFT join back to A, and A
// keeps joining C.
TEST_F(QueryFixture, ReverseJoinMovesTheTableInFrontWhenTheSourceKeepsOtherJoins) {
  AddTable("A");
  AddTable("B");
  AddTable("C");
  Join("A", opRightJoin, "B", "A.x = B.x");
  Join("A", opInnerJoin, "C", "A.y = C.y");
  EXPECT_TRUE(ReverseJoin(Query.Get(), opRightJoin, Table("B"), false));
  EXPECT_EQ(FromText(), "B{LEFT A ON (B.x = A.x)}, A{INNER C ON (A.y = C.y)}, C{}");
}

// The join is a CROSS join while opInnerJoin is asked for. With the last argument true, the
// reversal still happens and the join stays CROSS.
TEST_F(QueryFixture, ReverseJoinFallsBackToACrossJoin) {
  AddTable("A");
  AddTable("B");
  Join("A", opCrossJoin, "B", "");
  EXPECT_TRUE(ReverseJoin(Query.Get(), opInnerJoin, Table("B"), true));
  EXPECT_EQ(FromText(), "B{CROSS A}, A{}");
}

// The same rewrite on a query as the parser builds it.
TEST(ReverseJoin, ParsedRightJoinBecomesLeftJoin) {
  TreeHolder in =
      ParseExpressionText("x IN (SELECT a FROM A RIGHT JOIN B ON A.x = B.y AND A.z <= 1)",
                          pcQueries | pcColumnQualifier);
  // In the parsed IN, argument 1 holds the query and its FROM list sits at 6, as in the fixture.
  TBRNExprToken* query = in->Argument(1);
  TBRNExprToken* from = query->Argument(6);
  TBRNExprToken* a = from->Argument(0);
  TBRNExprToken* b = from->Argument(1);
  TBRNExprToken* join = a->Argument(2)->Argument(0);
  // Links are set here by hand, each column to the entry named by its qualifier, so that
  // ReverseJoin can tell the tables apart.
  for (TBRNExprToken* column = NextColumnReference(join->Argument(0), nullptr); column;
       column = NextColumnReference(join->Argument(0), column))
    column->Link = column->SchemaName == "A" ? a : b;

  EXPECT_EQ(PrintTree(from),
            "List(TableReference A(nil, List, List(Join:RightJoin -> B(((A.x = B.y) AND (A.z <= "
            "1))))), TableReference B(nil, List, List))");
  EXPECT_TRUE(ReverseJoin(query, opRightJoin, b, false));
  // A comparison with a constant is mirrored too: A.z <= 1 becomes 1 >= A.z.
  EXPECT_EQ(PrintTree(from),
            "List(TableReference B(nil, List, List(Join:LeftJoin -> A(((B.y = A.x) AND (1 >= "
            "A.z))))), TableReference A(nil, List, List))");
  EXPECT_TRUE(parentsConsistent(in.Get()));
}

TEST_F(QueryFixture, JoinListQuestions) {
  TBRNExprToken* a = AddTable("A");
  TBRNExprToken* b = AddTable("B");
  TBRNExprToken* c = AddTable("C");
  TBRNExprToken* ab = Join("A", opLeftJoin, "B", "B.x = C.y");
  TBRNExprToken* bc = Join("B", opInnerJoin, "C", "B.x = C.x");

  // The source is the entry holding a join of the asked kind to the table; asking for the wrong
  // kind gives null.
  EXPECT_EQ(FindJoinSource(Query.Get(), opLeftJoin, b), a);
  EXPECT_EQ(FindJoinSource(Query.Get(), opInnerJoin, b), nullptr);
  // C is reached through B's INNER join; B only through A's LEFT join.
  EXPECT_TRUE(IsInnerJoined(Query.Get(), c));
  EXPECT_FALSE(IsInnerJoined(Query.Get(), b));
  // C is reached from B through an inner join, and B through a LEFT join.
  EXPECT_TRUE(IsJoinedThroughInnerJoins(Query.Get(), opLeftJoin, c));
  EXPECT_FALSE(IsJoinedThroughInnerJoins(Query.Get(), opRightJoin, c));
  // Asks whether a join other than the given one targets the table: only bc targets C, but from
  // ab's side bc counts as another.
  EXPECT_FALSE(TableIsJoinedElsewhere(Query.Get(), bc, c));
  EXPECT_TRUE(TableIsJoinedElsewhere(Query.Get(), ab, c));

  // Looks through the ON condition: B.x = C.y refers to C, while A appears nowhere in it.
  EXPECT_TRUE(JoinReferencesTable(ab, c));
  EXPECT_FALSE(JoinReferencesTable(ab, a));
  // A JOIN B ON B.x = C.y refers to C, two places after A.
  EXPECT_FALSE(JoinConditionIsLocal(Query.Get(), a, ab));
  EXPECT_TRUE(JoinConditionIsLocal(Query.Get(), b, bc));
  EXPECT_FALSE(JoinConditionsAreLocal(Query.Get()));
  // With ab's condition removed, nothing refers ahead any more and all conditions are local.
  TBRNExprToken* condition = ab->Argument(0);
  ab->SetArgument(0, nullptr);
  FreeExprTree(condition);
  EXPECT_TRUE(JoinConditionsAreLocal(Query.Get()));
}

TEST_F(QueryFixture, JoinInsertPosition) {
  TBRNExprToken* a = AddTable("A");
  AddTable("B");
  AddTable("C");
  AddTable("D");
  Join("A", opInnerJoin, "B", "A.x = B.x");
  Join("A", opLeftJoin, "C", "A.x = C.x");
  // Referring to B: right after B's entry; to nothing: an inner join goes in
  // front of the first outer join, anything else first.
  TreeHolder refersToB(newNode(tkJoin, opLeftJoin));
  refersToB->AddArgument(Parse("D.x = B.x"));
  // A's join list is [INNER B, LEFT C]. A join whose condition refers to B goes right after B's
  // join, at 1.
  EXPECT_EQ(JoinInsertPosition(a, refersToB.Get()), 1);
  TreeHolder inner(newNode(tkJoin, opInnerJoin));
  inner->AddArgument(Parse("D.x = 1"));
  // With no reference, an inner join goes before the first outer join (index 1), and an outer join
  // goes first (index 0).
  EXPECT_EQ(JoinInsertPosition(a, inner.Get()), 1);
  TreeHolder outer(newNode(tkJoin, opLeftJoin));
  outer->AddArgument(Parse("D.x = 1"));
  EXPECT_EQ(JoinInsertPosition(a, outer.Get()), 0);
  TreeHolder refersToC(newNode(tkJoin, opInnerJoin));
  refersToC->AddArgument(Parse("D.x IN (C.x, 1)"));
  // A reference to C, even inside an IN list, puts the join after C's join, at 2.
  EXPECT_EQ(JoinInsertPosition(a, refersToC.Get()), 2);
}

TEST_F(QueryFixture, ReferencesTableFollowsConditionsOnly) {
  AddTable("A");
  AddTable("B");
  const NotCase cases[] = {
      {"A.x = 1 OR B.y = 2", "B"},
      {"NOT (B.y LIKE 'x')", "B"},
      {"F(B.y)", "B"},
      {"(A.x, B.y) = (1, 2)", "B"},
      {"A.x = 1 AND A.y = 2", ""},
      {"B.y + 1", ""},  // arithmetic is no condition
  };
  for (const NotCase& c : cases) {
    TreeHolder condition(Parse(c.Text));
    // Followed through OR, NOT, function arguments and row values, but not into arithmetic that
    // stands alone.
    EXPECT_EQ(ReferencesTable(condition.Get(), Table("B")), std::string(c.Expected) == "B")
        << c.Text;
  }
}

TEST_F(QueryFixture, MoveFromItemAndNumbering) {
  AddTable("A");
  AddTable("B");
  AddTable("C");
  Join("A", opInnerJoin, "B", "");
  Join("A", opInnerJoin, "C", "");
  // The FROM order goes from A, B, C to C, A, B; the join lists stay with their entries.
  MoveFromItem(Query.Get(), Table("A"), Table("C"), true);
  EXPECT_EQ(FromText(), "C{}, A{INNER B, INNER C}, B{}");
  // From C, A, B this call gives B, A, C, and C's Index is renumbered to 2.
  MoveFromItem(Query.Get(), Table("C"), Table("B"), false);
  EXPECT_EQ(FromText(), "B{}, A{INNER B, INNER C}, C{}");
  EXPECT_EQ(Table("C")->Index, 2);
  // The join nodes keep Index -1 after the move. NumberFromItems with true also numbers the joins,
  // and INNER C, second in A's list, gets 1.
  EXPECT_EQ(Table("A")->Argument(2)->Argument(1)->Index, -1);
  NumberFromItems(Query.Get(), true);
  EXPECT_EQ(Table("A")->Argument(2)->Argument(1)->Index, 1);
}

TEST_F(QueryFixture, QueryQuestions) {
  AddTable("A");
  EXPECT_FALSE(QueryHasSeveralTables(Query.Get()));
  EXPECT_FALSE(QueryHasConditions(Query.Get()));
  // A condition in a FROM entry's condition list (argument 1) already counts as a query condition.
  Table("A")->Argument(1)->AddArgument(Parse("A.x = 1"));
  EXPECT_TRUE(QueryHasConditions(Query.Get()));
  AddTable("B");
  EXPECT_TRUE(QueryHasSeveralTables(Query.Get()));

  // The markers count whether or not a RANGE clause precedes them.
  EXPECT_FALSE(QueryHasNoJoinOptimize(Query.Get()));
  // The markers are lists appended after the twelve fixed slots.
  Query->AddArgument(newNode(tkList, opNoJoinOptimize));
  EXPECT_TRUE(QueryHasNoJoinOptimize(Query.Get()));
  EXPECT_FALSE(QueryHasJoinOptimizeCosts(Query.Get()));
  // The RANGE list inserted at 12 pushes the NoJoinOptimize marker to 13; both markers must still
  // be found.
  Query->InsertArgument(12, newNode(tkList, opRange));
  Query->AddArgument(newNode(tkList, opJoinOptimizeCosts));
  EXPECT_TRUE(QueryHasNoJoinOptimize(Query.Get()));
  EXPECT_TRUE(QueryHasJoinOptimizeCosts(Query.Get()));
}

TEST_F(QueryFixture, ColumnsOfSeveralTables) {
  AddTable("A");
  AddTable("B");
  Where("A.x = 1");
  const TBRNExprToken* where = Query->Argument(7)->Argument(0);
  // A condition on A alone refers to no other table.
  EXPECT_FALSE(ReferencesOtherTable(where));

  const NotCase cases[] = {
      {"A.x = B.y", "no"},
      {"A.x + B.y > 1", "yes"},
      {"A.x BETWEEN B.y AND 1", "yes"},
      {"F(A.x, B.y)", "yes"},
      {"A.x + A.y = B.z", "no"},
      {"B.y IN (1, 2)", "no"},
      {"NOT (A.x * B.y = 1)", "yes"},
  };
  for (const NotCase& c : cases) {
    Where(c.Text);
    const TBRNExprToken* condition = Query->Argument(7)->Argument(0);
    // Columns of two tables combined by arithmetic, a function call or BETWEEN count. A plain
    // comparison between tables does not, nor does A.x + A.y = B.z, where each side uses one
    // table.
    EXPECT_EQ(CombinesTableColumns(condition), std::string(c.Expected) == "yes") << c.Text;
    // Each case names B, and every one must be reported as referring to another table.
    EXPECT_TRUE(ReferencesOtherTable(condition)) << c.Text;
  }
}

TEST_F(QueryFixture, EnclosingQueries) {
  TBRNExprToken* derivedEntry = AddTable("D");
  derivedEntry->Operation = opDerivedTable;
  TBRNExprToken* derived = newNode(tkQuery, opNone);
  derivedEntry->SetArgument(0, derived);
  derived->AddArgument(newNode(tkList, opNone));
  derived->AddArgument(newNode(tkList, opNone));
  // The derived table's query holds a query operand with an opUnion list; the column c sits inside
  // that operand.
  TBRNExprToken* operand = newNode(tkQuery, opNone);
  derived->AddArgument(operand);
  operand->AddArgument(newNode(tkList, opNone));
  operand->AddArgument(newNode(tkList, opUnion));
  TBRNExprToken* column = newNode(tkColumnReference, opNone, "c");
  operand->AddArgument(column);

  // The nearest query is the operand. The base query skips past it to the derived table's query.
  // The top query climbs through the derived-table entry to the fixture's query.
  EXPECT_EQ(EnclosingQuery(column), operand);
  EXPECT_EQ(EnclosingBaseQuery(column), derived);
  EXPECT_EQ(EnclosingTopQuery(column), Query.Get());
  EXPECT_EQ(EnclosingQuery(Query.Get()), nullptr);
  EXPECT_EQ(EnclosingRoutine(column), nullptr);

  TreeHolder routine(newNode(tkProcedureName, opNone, "P"));
  TBRNExprToken* block = newNode(tkBlock, opBeginBlock);
  routine->AddArgument(block);
  // Ownership of the fixture's query passes to the block, so the routine holder frees everything
  // from here on.
  block->AddArgument(Query.Release());
  EXPECT_EQ(EnclosingBlock(column), block);
  EXPECT_EQ(EnclosingRoutine(column), routine.Get());
}

TEST_F(QueryFixture, InputParametersAreFoundInConditionsAndDerivedTables) {
  TreeHolder inParam(newNode(tkRoutineParam, opParamIn));
  TreeHolder outParam(newNode(tkRoutineParam, opParamOut));
  AddTable("A");
  Where("A.x = ?");
  // The Right of the WHERE comparison is the ? marker; its Link decides which parameter it stands
  // for.
  TBRNExprToken* marker = Query->Argument(7)->Argument(0)->Right();
  marker->Link = outParam.Get();
  EXPECT_FALSE(UsesInputParameters(Query.Get()));
  marker->Link = inParam.Get();
  // Only a marker linked to an In parameter counts as a use; an Out parameter does not.
  EXPECT_TRUE(UsesInputParameters(Query.Get()));

  // Nested: the query of a derived table, inside a condition of an outer
  // expression; the select list is not looked at.
  TreeHolder outer(newNode(tkOperator, opAnd));
  outer->SetLeft(newNode(tkConstant, opNone));
  TBRNExprToken* exists = newNode(tkFunction, opExists);
  outer->SetRight(exists);
  TBRNExprToken* outerQuery = newNode(tkQuery, opNone);
  exists->AddArgument(outerQuery);
  outerQuery->SetArgumentCount(12);
  outerQuery->SetArgument(6, newNode(tkList, opNone));
  TBRNExprToken* entry = newNode(tkTableReference, opDerivedTable, "D");
  outerQuery->Argument(6)->AddArgument(entry);
  // The fixture's query becomes a derived table reached through EXISTS inside an AND, and its
  // marker is still found.
  entry->AddArgument(Query.Release());
  EXPECT_TRUE(UsesInputParameters(outer.Get()));
  // Linking the marker back to the Out parameter makes the answer false, so this marker is the one
  // that was found.
  marker->Link = outParam.Get();
  EXPECT_FALSE(UsesInputParameters(outer.Get()));
}

}  // namespace
}  // namespace brn
