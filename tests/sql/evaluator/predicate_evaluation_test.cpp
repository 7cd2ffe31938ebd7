// Predicate evaluation over hand-typed trees, under both NULL behaviours.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/text/collation.h"
#include "sql/evaluator/typed_tree_builder.h"
#include "sql/tree/expr_tree_algorithms.h"

namespace brn::testing {
namespace {

// Each case holds the expected text twice because one tree can answer differently by NULL
// behaviour: Standard is checked with standard NULLs on, Engine with them off.
struct PredicateCase {
  std::string Expression;
  // A factory rather than a tree, so each of the two runs in ExpectCases evaluates nodes of its
  // own.
  std::function<TBRNExprToken*()> Build;
  std::string Standard;
  std::string Engine;
};

// Builds and evaluates every case twice, once per NULL behaviour; EXPECT_EQ lets later cases run
// after a mismatch, and the message names the expression and the behaviour that failed.
void ExpectCases(const std::vector<PredicateCase>& Cases) {
  for (const PredicateCase& c : Cases) {
    EXPECT_EQ(EvaluateTree(c.Build(), true), c.Standard) << c.Expression << " (standard)";
    EXPECT_EQ(EvaluateTree(c.Build(), false), c.Engine) << c.Expression << " (engine)";
  }
}

// Both bounds are inclusive (1 BETWEEN 1 AND 1 is TRUE), the operands may mix Decimal, Integer and
// Float, and a case-insensitive tested value makes 'B' fall between 'a' and 'c'.
TEST(PredicateEvaluationTest, Between) {
  ExpectCases({
      {"5 BETWEEN 1 AND 10",
       [] {
         return Pred(opBetween, {Int(5), Int(1), Int(10)});
       },
       "TRUE", "TRUE"},
      {"1 BETWEEN 1 AND 1",
       [] {
         return Pred(opBetween, {Int(1), Int(1), Int(1)});
       },
       "TRUE", "TRUE"},
      {"0 BETWEEN 1 AND 10",
       [] {
         return Pred(opBetween, {Int(0), Int(1), Int(10)});
       },
       "FALSE", "FALSE"},
      {"'b' BETWEEN 'a' AND 'c'",
       [] {
         return Pred(opBetween, {Str("b"), Str("a"), Str("c")});
       },
       "TRUE", "TRUE"},
      {"'B' BETWEEN 'a' AND 'c' case-insensitive",
       [] {
         return Pred(opBetween, {Str("B", 1 << CaseInsensitiveBit), Str("a"), Str("c")});
       },
       "TRUE", "TRUE"},
      {"Decimal 1.5 BETWEEN 1 AND Float 2",
       [] {
         return Pred(opBetween, {Dec("1.5"), Int(1), Flt("2")});
       },
       "TRUE", "TRUE"},
      {"0 NOT BETWEEN 1 AND 10",
       [] {
         return Pred(opNotBetween, {Int(0), Int(1), Int(10)});
       },
       "TRUE", "TRUE"},
      {"5 NOT BETWEEN 1 AND 10",
       [] {
         return Pred(opNotBetween, {Int(5), Int(1), Int(10)});
       },
       "FALSE", "FALSE"},
      // Without standard NULLs a NULL sorts below every value.
      {"5 BETWEEN NULL AND 10",
       [] {
         // Engine trace: the NULL lower bound sorts below 5, so 5 >= NULL holds, and 5 <= 10
         // holds: TRUE.
         return Pred(opBetween, {Int(5), NullOf(dtInteger), Int(10)});
       },
       "NULL", "TRUE"},
      {"NULL BETWEEN 1 AND 10",
       [] {
         // Engine trace: the NULL tested value sorts below the lower bound 1, so the range fails
         // (FALSE), and NOT BETWEEN over it gives TRUE.
         return Pred(opBetween, {NullOf(dtInteger), Int(1), Int(10)});
       },
       "NULL", "FALSE"},
      {"NULL NOT BETWEEN 1 AND 10",
       [] {
         return Pred(opNotBetween, {NullOf(dtInteger), Int(1), Int(10)});
       },
       "NULL", "TRUE"},
  });
}

// IN compares the first argument with each later one in turn; the members may mix types and follow
// the tested value's collation.
TEST(PredicateEvaluationTest, In) {
  ExpectCases({
      {"5 IN (1, 5)",
       [] {
         return Pred(opIn, {Int(5), Int(1), Int(5)});
       },
       "TRUE", "TRUE"},
      {"5 IN (1, 2)",
       [] {
         return Pred(opIn, {Int(5), Int(1), Int(2)});
       },
       "FALSE", "FALSE"},
      {"5 IN (1, NULL)",
       [] {
         // A NULL member does not turn a failed match into NULL here: 5 IN (1, NULL) is FALSE
         // under both behaviours, and its NOT IN is TRUE.
         return Pred(opIn, {Int(5), Int(1), Null()});
       },
       "FALSE", "FALSE"},
      {"5 NOT IN (1, NULL)",
       [] {
         return Pred(opNotIn, {Int(5), Int(1), Null()});
       },
       "TRUE", "TRUE"},
      {"5 NOT IN (1, 5)",
       [] {
         return Pred(opNotIn, {Int(5), Int(1), Int(5)});
       },
       "FALSE", "FALSE"},
      // Every member NULL: FALSE, whatever the NULL behaviour.
      {"5 NOT IN (NULL)",
       [] {
         return Pred(opNotIn, {Int(5), Null()});
       },
       "FALSE", "FALSE"},
      {"5 NOT IN (NULL, NULL)",
       [] {
         return Pred(opNotIn, {Int(5), Null(), Null()});
       },
       "FALSE", "FALSE"},
      {"NULL IN (1)",
       [] {
         return Pred(opIn, {NullOf(dtInteger), Int(1)});
       },
       "NULL", "FALSE"},
      {"NULL IN (NULL)",
       [] {
         // Under engine NULLs a NULL tested value equals a NULL member, so this is TRUE, while
         // under standard NULLs any NULL tested value gives NULL.
         return Pred(opIn, {NullOf(dtInteger), Null()});
       },
       "NULL", "TRUE"},
      {"NULL NOT IN (1)",
       [] {
         return Pred(opNotIn, {NullOf(dtInteger), Int(1)});
       },
       "NULL", "TRUE"},
      {"'a' IN ('A') case-insensitive",
       [] {
         return Pred(opIn, {Str("a", 1 << CaseInsensitiveBit), Str("A")});
       },
       "TRUE", "TRUE"},
      {"'a' IN ('A') binary",
       [] {
         return Pred(opIn, {Str("a"), Str("A")});
       },
       "FALSE", "FALSE"},
      {"Integer 2 IN (Float 2.0, BigInt 7)",
       [] {
         return Pred(opIn, {Int(2), Flt("2.0"), Big(7)});
       },
       "TRUE", "TRUE"},
      {"5 IN () (no members)", [] { return Pred(opIn, {Int(5)}); }, "FALSE", "FALSE"},
      {"5 NOT IN () (no members)", [] { return Pred(opNotIn, {Int(5)}); }, "TRUE", "TRUE"},
      // The first match ends the loop: the failing member is never evaluated.
      {"5 IN (5, <failing>)",
       [] {
         // The third argument is a constant that cannot be read as an Integer, so its evaluation
         // fails; the case passes only because the match on the second argument stops the loop
         // first.
         return Pred(opIn, {Int(5), Int(5), Constant(dtInteger, "x")});
       },
       "TRUE", "TRUE"},
  });
}

// NOT IN is NOT of IN, so a NOT pushed into an IN (or kept above it) gives
// the same answer in the select list and in WHERE -- except for a list of
// nothing but NULLs, which NOT IN answers FALSE just as IN does, so that a
// NOT over it is never pushed into it.
TEST(PredicateEvaluationTest, NotInAgreesWithNotOfIn) {
  using Members = std::vector<std::function<TBRNExprToken*()>>;
  // Tested and List are factories so that each of the three trees built per case gets nodes of its
  // own; AllNull marks lists of nothing but NULLs, where the pushed-down form must keep its NOT.
  struct Case {
    std::function<TBRNExprToken*()> Tested;
    Members List;
    bool AllNull;
  };
  const std::vector<Case> cases = {
      {[] { return Int(5); }, {[] { return Null(); }}, true},
      {[] { return Int(5); }, {[] { return Null(); }, [] { return Null(); }}, true},
      {[] { return Int(5); }, {[] { return Int(1); }, [] { return Null(); }}, false},
      {[] { return Int(5); }, {[] { return Int(5); }, [] { return Null(); }}, false},
      {[] { return NullOf(dtInteger); }, {[] { return Null(); }}, true},
      {[] { return NullOf(dtInteger); }, {[] { return Int(1); }}, false},
      {[] { return Int(5); }, {[] { return Int(1); }, [] { return Int(2); }}, false},
  };
  // Builds an IN or NOT IN node with the tested value as the first argument and the members
  // appended after it in list order.
  auto build = [](TBRNExprOperation op, const std::function<TBRNExprToken*()>& tested,
                  const Members& members) {
    TBRNExprToken* node = Pred(op, {tested()});
    for (const auto& member : members) node->AddArgument(member());
    return node;
  };
  for (bool standard : {true, false}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string where = "case " + std::to_string(i) + (standard ? " standard" : " engine");
      // The direct NOT IN, the form that the two other trees are compared with.
      std::string notIn = EvaluateTree(build(opNotIn, c.Tested, c.List), standard);
      // NOT kept above IN, as the select list evaluates it.
      std::string notOfIn = EvaluateTree(Not(build(opIn, c.Tested, c.List)), standard);
      // The WHERE clause form: the NOT pushed down into the predicate where
      // NOT IN is its negation; over a list that may hold nothing but
      // NULLs the NOT stays. Either way the answer is NOT (IN)'s.
      TBRNExprToken* pushed = PushDownNot(Not(build(opIn, c.Tested, c.List)), false);
      // With at least one non-NULL member, PushDownNot turns NOT over IN into a single opNotIn
      // node; with only NULL members the root stays opNot.
      ASSERT_EQ(pushed->Operation, c.AllNull ? opNot : opNotIn) << where;
      std::string pushedDown = EvaluateTree(pushed, standard);
      // Whichever form the push-down chose, its answer must be NOT of IN's.
      EXPECT_EQ(pushedDown, notOfIn) << where;
      // Only lists holding a non-NULL member let the direct NOT IN match NOT of IN; for 5 IN
      // (NULL), IN and NOT IN both give FALSE, so NOT of IN differs from NOT IN.
      if (!c.AllNull) {
        EXPECT_EQ(notIn, notOfIn) << where;
      } else {
        // FALSE, as IN is; a NULL tested value stays NULL under standard
        // NULLs.
        EXPECT_TRUE(notIn == "FALSE" || (standard && notIn == "NULL")) << where << ": " << notIn;
      }
    }
  }
}

TEST(PredicateEvaluationTest, LikeWithEscape) {
  // Captured by copy only in the case-insensitive lambda; the other lambdas capture nothing.
  const int32_t ci = 1 << CaseInsensitiveBit;
  ExpectCases({
      {"'abc' LIKE 'a%'",
       [] {
         return Pred(opLike, {Str("abc"), Str("a%")});
       },
       "TRUE", "TRUE"},
      {"'abc' LIKE 'a_c'",
       [] {
         return Pred(opLike, {Str("abc"), Str("a_c")});
       },
       "TRUE", "TRUE"},
      {"'abc' LIKE 'a_'",
       [] {
         return Pred(opLike, {Str("abc"), Str("a_")});
       },
       "FALSE", "FALSE"},
      {"'ABC' LIKE 'a%' binary",
       [] {
         return Pred(opLike, {Str("ABC"), Str("a%")});
       },
       "FALSE", "FALSE"},
      {"'ABC' LIKE 'a%' case-insensitive",
       [=] {
         return Pred(opLike, {Str("ABC", ci), Str("a%")});
       },
       "TRUE", "TRUE"},
      {"'a%c' LIKE 'a!%c' ESCAPE '!'",
       [] {
         // '!' makes the following '%' a literal percent sign, so only the text 'a%c' matches and
         // 'abc' does not.
         return Pred(opLike, {Str("a%c"), Str("a!%c"), Str("!")});
       },
       "TRUE", "TRUE"},
      {"'abc' LIKE 'a!%c' ESCAPE '!'",
       [] {
         return Pred(opLike, {Str("abc"), Str("a!%c"), Str("!")});
       },
       "FALSE", "FALSE"},
      {"'a_' LIKE '%#_' ESCAPE '#'",
       [] {
         // With '#' as the escape, '%#_' means any text ending in a literal underscore: 'a_'
         // matches, while 'ab' ends in 'b' and fails.
         return Pred(opLike, {Str("a_"), Str("%#_"), Str("#")});
       },
       "TRUE", "TRUE"},
      {"'ab' LIKE '%#_' ESCAPE '#'",
       [] {
         return Pred(opLike, {Str("ab"), Str("%#_"), Str("#")});
       },
       "FALSE", "FALSE"},
      // An empty escape text means no escape character.
      {"'a!b' LIKE 'a!b' ESCAPE ''",
       [] {
         return Pred(opLike, {Str("a!b"), Str("a!b"), Str("")});
       },
       "TRUE", "TRUE"},
      {"'abc' NOT LIKE 'a%'",
       [] {
         return Pred(opNotLike, {Str("abc"), Str("a%")});
       },
       "FALSE", "FALSE"},
      {"'abc' NOT LIKE 'b%'",
       [] {
         return Pred(opNotLike, {Str("abc"), Str("b%")});
       },
       "TRUE", "TRUE"},
      // Without standard NULLs a NULL reads as empty text.
      {"NULL LIKE '%'",
       [] {
         // Engine trace: the NULL reads as '', and '' LIKE '%' is TRUE because '%' also matches an
         // empty run.
         return Pred(opLike, {NullOf(dtChar), Str("%")});
       },
       "NULL", "TRUE"},
      {"'a' LIKE NULL",
       [] {
         // Engine trace: the NULL pattern reads as '', which matches only the empty text, so 'a'
         // fails: FALSE.
         return Pred(opLike, {Str("a"), NullOf(dtChar)});
       },
       "NULL", "FALSE"},
      {"NULL NOT LIKE 'a'",
       [] {
         return Pred(opNotLike, {NullOf(dtChar), Str("a")});
       },
       "NULL", "TRUE"},
  });
}

// Every node here carries a second Null() argument after the tested value, and every case answers
// the same under both NULL behaviours.
TEST(PredicateEvaluationTest, IsNull) {
  ExpectCases({
      {"NULL IS NULL",
       [] {
         return Pred(opIsNull, {Null(), Null()});
       },
       "TRUE", "TRUE"},
      {"Integer NULL IS NULL",
       [] {
         return Pred(opIsNull, {NullOf(dtInteger), Null()});
       },
       "TRUE", "TRUE"},
      {"1 IS NULL",
       [] {
         return Pred(opIsNull, {Int(1), Null()});
       },
       "FALSE", "FALSE"},
      {"1 IS NOT NULL",
       [] {
         return Pred(opIsNotNull, {Int(1), Null()});
       },
       "TRUE", "TRUE"},
      {"'' IS NOT NULL",
       [] {
         // Empty text is a value, not NULL, so IS NOT NULL holds.
         return Pred(opIsNotNull, {Str(""), Null()});
       },
       "TRUE", "TRUE"},
      {"NULL IS NOT NULL",
       [] {
         return Pred(opIsNotNull, {Null(), Null()});
       },
       "FALSE", "FALSE"},
      {"(1 / 0) IS NULL",
       [] {
         // Division by zero gives NULL rather than an error, so the test on its result is TRUE
         // under both behaviours.
         return Pred(opIsNull, {Op(opDivide, dtFloat, Int(1), Int(0)), Null()});
       },
       "TRUE", "TRUE"},
  });
}

TEST(PredicateEvaluationTest, ContainsWithoutTextIndexIsNull) {
  // The base evaluator has no text indexes: the answer is NULL (NOT of it
  // follows NOT's rule), never whatever the node held before.
  ExpectCases({
      {"'a b' CONTAINS 'a'",
       [] {
         return Pred(opContains, {Str("a b"), Str("a")});
       },
       "NULL", "NULL"},
      {"'a b' DOES NOT CONTAIN 'a'",
       [] {
         // NOT over the NULL stays NULL under standard NULLs but gives TRUE under engine NULLs.
         return Pred(opNotContain, {Str("a b"), Str("a")});
       },
       "NULL", "TRUE"},
  });
}

}  // namespace
}  // namespace brn::testing
