#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/filters/filter_test_support.h"
#include "foundation/text/exception.h"

namespace brn::testing {
namespace {

using ConditionSetTest = FilterTable;

std::vector<int32_t> Expected(int32_t count, const std::function<bool(int32_t)>& test) {
  std::vector<int32_t> rows;
  for (int32_t i = 1; i <= count; ++i)
    if (test(i)) rows.push_back(i);
  return rows;
}

TEST_F(ConditionSetTest, IndexResolutionReadsOnlyTheRowsTheIndexLeaves) {
  // Enough rows for an index of several levels; the counts of rows read
  // show the resolution, so more rows only cost time.
  constexpr int32_t kRows = 10000;
  CreateTable(false);
  FillStandard(kRows);
  auto cursor = Cursor();

  // a = 5: one seek and a walk, no row read.
  auto equal = Filter(*cursor, "A = 5");
  EXPECT_EQ(equal->Level, 2);
  int64_t before = RowReads();
  EXPECT_EQ(Build(*equal), Expected(kRows, [](int32_t i) { return i % 100 == 5; }));
  EXPECT_EQ(RowReads() - before, 0);
  EXPECT_EQ(equal->RowsRead, 0);

  // a = 5 AND f(b): f runs on the rows with a = 5 only.
  auto refined = Filter(*cursor, "A = 5 AND ABS(B) = 3");
  EXPECT_EQ(refined->Level, 1);
  EXPECT_EQ(Build(*refined), Expected(kRows, [](int32_t i) { return i % 100 == 5 && i % 7 == 3; }));
  EXPECT_EQ(refined->RowsRead, kRows / 100);

  // a = 5 OR b = 6 without an index on B: every row is read.
  auto either = Filter(*cursor, "A = 5 OR B = 6");
  EXPECT_EQ(either->Level, 0);
  EXPECT_EQ(Build(*either), Expected(kRows, [](int32_t i) { return i % 100 == 5 || i % 7 == 6; }));
  EXPECT_EQ(either->RowsRead, kRows);
}

// Random conditions over indexed, unindexed, descending and NULL-holding
// columns: every filter set equals the row-by-row evaluation of its
// condition, with standard NULLs on and off and estimates on and off.
TEST_F(ConditionSetTest, OracleIndexSetsEqualRowByRowEvaluation) {
  CreateTable(false);
  FillStandard(600);
  for (int32_t row : {7, 50, 333, 599}) Delete(row);
  std::mt19937 random(4242);
  auto pick = [&random](int32_t n) { return int32_t(random() % uint32_t(n)); };
  auto constant = [&]() -> std::string {
    return pick(12) == 0 ? "CAST(NULL AS INTEGER)" : std::to_string(pick(60) - 5);
  };
  const std::vector<std::string> columns = {"A", "B", "D", "N"};
  std::function<std::string(int32_t)> condition = [&](int32_t depth) -> std::string {
    const int32_t shape = depth > 2 ? pick(11) : pick(15);
    const std::string c = columns[size_t(pick(4))];
    switch (shape) {
      case 0:
        return c + " = " + constant();
      case 1:
        return c + " >= " + constant();
      case 2:
        return c + " > " + constant();
      case 3:
        return c + " <= " + constant();
      case 4:
        return c + " < " + constant();
      case 5:
        return c + " <> " + constant();
      case 6:
        return c + " BETWEEN " + constant() + " AND " + constant();
      case 7:
        return c + " IN (" + constant() + ", " + constant() + ", " + constant() + ")";
      case 8:
        return c + " NOT IN (" + constant() + ", " + constant() + ")";
      case 9:
        return c + (pick(2) ? " IS NULL" : " IS NOT NULL");
      case 10: {
        static const char* patterns[] = {"'abc%'", "'a_c%'", "'ab%'",
                                         "'%c'",   "'x%'",   "CAST(NULL AS CHAR(5))"};
        return std::string(pick(2) ? "S" : "L") + (pick(3) ? " LIKE " : " NOT LIKE ") +
               patterns[pick(6)];
      }
      case 11:
        return "NOT (" + condition(depth + 1) + ")";
      case 12:
        return pick(2) ? "1 = 1" : "1 = 0";
      case 13:
        return "(" + condition(depth + 1) + " OR " + condition(depth + 1) + ")";
      default:
        return "(" + condition(depth + 1) + " AND " + condition(depth + 1) + ")";
    }
  };
  // The AND whose left operand has a level-0 left operand of its own.
  std::vector<std::string> conditions = {"((B = 1 AND A = 5) AND N = 5)",
                                         "((B = 1 AND A > 50) AND (N = 1 OR D = 3))",
                                         "(A = 5 AND (B = 2 OR A > 90)) AND D < 20"};
  for (int32_t i = 0; i < 150; ++i) conditions.push_back(condition(0));
  for (bool standard : {true, false}) {
    auto cursor = Cursor(standard);
    for (bool estimates : {true, false}) {
      for (const std::string& text : conditions) {
        SCOPED_TRACE(text + (standard ? " [standard]" : " [non-standard]") +
                     (estimates ? " [estimates]" : ""));
        auto filter = Filter(*cursor, text, estimates);
        const std::vector<int32_t> built = Build(*filter);
        ASSERT_EQ(built, RowByRow(*filter));
        // In Mode 2 over candidates (live odd rows) the set only loses rows.
        filter->Rows->Size = SlotCount();
        filter->Rows->ClearAll();
        for (int32_t n = 1; n <= SlotCount(); n += 2)
          if (n != 7 && n != 333 && n != 599) filter->Rows->SetBit(n);
        filter->Build(2, -1);
        std::vector<int32_t> odd;
        for (int32_t n : built)
          if (n % 2 == 1) odd.push_back(n);
        ASSERT_EQ(Members(*filter->Rows), odd);
      }
    }
  }
}

TEST_F(ConditionSetTest, NullConditionsFollowTheStandardNullSetting) {
  CreateTable(false);
  FillStandard(100);
  auto nullRows = Expected(100, [](int32_t i) { return i % 5 == 0; });
  struct Case {
    const char* Condition;
    bool Standard;
    std::function<bool(int32_t)> Test;
  };
  const std::vector<Case> cases = {
      {"N = CAST(NULL AS INTEGER)", true, [](int32_t) { return false; }},
      {"N = CAST(NULL AS INTEGER)", false, [](int32_t i) { return i % 5 == 0; }},
      {"N BETWEEN CAST(NULL AS INTEGER) AND 5", true, [](int32_t) { return false; }},
      {"S LIKE CAST(NULL AS CHAR(5))", true, [](int32_t) { return false; }},
      {"N NOT IN (1, CAST(NULL AS INTEGER))", true,
       [](int32_t i) { return i % 5 != 0 && i % 10 != 1; }},
      {"N NOT IN (1, CAST(NULL AS INTEGER))", false,
       [](int32_t i) { return i % 5 != 0 && i % 10 != 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Condition) + (c.Standard ? " standard" : " non-standard"));
    auto cursor = Cursor(c.Standard);
    auto filter = Filter(*cursor, c.Condition);
    EXPECT_EQ(Build(*filter), Expected(100, c.Test));
    EXPECT_EQ(Build(*filter), RowByRow(*filter));
  }
}

TEST_F(ConditionSetTest, LikeWithEstimatesWalksAPrefixOnlyOnCollationZeroWithoutUnderscore) {
  CreateTable(false);
  FillStandard(400);
  auto cursor = Cursor();
  struct Case {
    const char* Condition;
    int32_t Variant;
  };
  for (const Case& c :
       {Case{"S LIKE 'abc%'", 1}, Case{"S LIKE 'a_c%'", 0}, Case{"L LIKE 'abc%'", 0}}) {
    SCOPED_TRACE(c.Condition);
    auto filter = Filter(*cursor, c.Condition);
    EXPECT_EQ(filter->Expr->Root->Variant, c.Variant);
    const auto rows = Build(*filter);
    EXPECT_EQ(rows, RowByRow(*filter));
    if (c.Variant == 1)
      EXPECT_LT(filter->KeysVisited, 400) << "a prefix walk visits only the prefix's keys";
    else
      EXPECT_EQ(filter->KeysVisited, 400) << "a key scan visits every key";
  }
  // Without estimates LIKE is always a key scan.
  auto plain = Filter(*cursor, "S LIKE 'abc%'", false);
  EXPECT_EQ(plain->Expr->Root->Variant, 0);
}

TEST_F(ConditionSetTest, KeyCountEstimatesMatchExactCounts) {
  CreateTable(false);
  FillStandard(300);
  auto cursor = Cursor();
  // A ascending, D descending; N holds NULLs.
  for (const char* column : {"A", "D", "N"}) {
    for (const std::string& shape :
         {std::string(" = 7"), std::string(" >= 7"), std::string(" > 7"), std::string(" <= 7"),
          std::string(" < 7"), std::string(" <> 7"), std::string(" BETWEEN 3 AND 9"),
          std::string(" NOT BETWEEN 3 AND 9"), std::string(" IN (1, 4, CAST(NULL AS INTEGER))"),
          std::string(" IS NULL"), std::string(" IS NOT NULL")}) {
      const std::string text = column + shape;
      SCOPED_TRACE(text);
      auto filter = Filter(*cursor, text);
      const int32_t exact = int32_t(Build(*filter).size());
      // NULL keys sort lowest (first ascending, last descending): the
      // counts of <, <=, <> and NOT BETWEEN include them, though NULL rows
      // never satisfy these under standard NULLs.
      const int32_t nulls = std::string(column) == "N" ? 60 : std::string(column) == "D" ? 6 : 0;
      const int32_t estimate = filter->Expr->Root->RowCount;
      const bool countsNulls = shape == " <> 7" || shape == " NOT BETWEEN 3 AND 9" ||
                               shape == " < 7" || shape == " <= 7";
      EXPECT_TRUE(estimate == exact || (countsNulls && estimate == exact + nulls))
          << "estimate " << estimate << " exact " << exact;
    }
  }
}

TEST_F(ConditionSetTest, ConstantConditionsOnATableWithoutIndexes) {
  CreateTable(false, false);
  FillStandard(50);
  Delete(10);
  auto cursor = Cursor();
  auto all = Filter(*cursor, "1 = 1");
  EXPECT_EQ(Build(*all), Expected(50, [](int32_t i) { return i != 10; }));
  auto none = Filter(*cursor, "1 = 0");
  EXPECT_TRUE(Build(*none).empty());
  // An empty set (size 0) is left alone.
  all->Rows->ClearAll();
  all->Rows->Size = 0;
  all->Build(0, -1);
  EXPECT_EQ(all->Rows->CountSet(), 0);
}

TEST_F(ConditionSetTest, TextSearchUsesTheTextIndexWords) {
  CreateTable(true);
  const std::vector<std::string> texts = {"foo bar",      "foo", "bar baz", "qux",
                                          "bar foo quux", "",    "foobar",  "foo bar"};
  for (const std::string& text : texts) {
    TestRow row;
    row.W = text;
    Insert(row);
  }
  Delete(8);
  auto cursor = Cursor();
  struct Case {
    const char* Condition;
    std::vector<int32_t> Rows;
    bool Negated;
  };
  // Row 6 holds NULL: under standard NULLs no text search selects it.
  const std::vector<Case> cases = {
      {"W CONTAINS 'foo bar'", {1, 5}, false},
      {"W CONTAINS ANY 'foo bar'", {1, 2, 3, 5}, false},
      {"W DOES NOT CONTAIN 'foo bar'", {2, 3, 4, 7}, true},
      {"W DOES NOT CONTAIN ANY 'foo bar'", {4, 7}, true},
      {"W CONTAINS 'foo*'", {1, 2, 5, 7}, false},
  };
  for (bool estimates : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Condition) + (estimates ? " [estimates]" : ""));
      auto filter = Filter(*cursor, c.Condition, estimates);
      EXPECT_EQ(filter->Level, 2);
      EXPECT_EQ(Build(*filter), c.Rows);
      if (c.Negated)
        EXPECT_EQ(filter->RowsRead, int64_t(c.Rows.size()) + 1) << "NULL texts are read";
      else
        EXPECT_EQ(filter->RowsRead, 0) << "answered from the text index";
    }
  }
}

TEST_F(ConditionSetTest, MinOverOnlyNullValuesGivesAnEmptySet) {
  CreateTable(false);
  for (int32_t i = 0; i < 5; ++i) {
    TestRow row;
    row.NNull = true;
    row.A = 10 - i;
    Insert(row);
  }
  auto cursor = Cursor();
  auto filter = Filter(*cursor, "N IS NULL");
  // The tree's predicate node stands in for MIN(column) and then MIN(A).
  TBRNExprToken* root = filter->Expr->Root;
  const TBRNExprTokenKind kind = root->Kind;
  const TBRNExprOperation operation = root->Operation;
  root->Kind = tkFunction;
  root->Operation = opMin;
  filter->Rows->Size = SlotCount();
  filter->BuildConditionSet(*filter->Rows, root, 0);
  EXPECT_EQ(filter->Rows->CountSet(), 0);
  // In Mode 2 a set without a non-NULL key is left as it was.
  filter->Rows->SetBit(2);
  filter->BuildConditionSet(*filter->Rows, root, 2);
  EXPECT_EQ(Members(*filter->Rows), (std::vector<int32_t>{2}));
  root->Kind = kind;
  root->Operation = operation;
}

// An AND operand of level above 0 whose own left operand is of level 0 is
// built from nothing (from the candidates in Mode 2), never from an empty
// set.
TEST_F(ConditionSetTest, AndOperandWithARowScanLeftIsNotBuiltFromAnEmptySet) {
  CreateTable(false);
  FillStandard(500);
  auto cursor = Cursor();
  for (const char* text : {"(B = 0 AND A = 5) AND D = 5", "(B = 0 AND A = 5) AND (N = 5 OR D = 5)",
                           "(B = 0 AND A > 5) AND D < 30"}) {
    SCOPED_TRACE(text);
    auto filter = std::make_unique<TBRNExprFilter>(*cursor, cursor->Source());
    filter->SetCondition(text);
    filter->Prepare(-1);
    // Analysed without reordering, so that the left operand keeps its
    // row-scan left operand (cost ordering can leave the same shape).
    filter->Expr->IncludeCosts = false;
    filter->Expr->AnalyzeCondition(filter->Expr->Root);
    TBRNExprToken* left = filter->Expr->Root->Left();
    ASSERT_EQ(left->Operation, opAnd);
    EXPECT_GT(left->OptimizeLevel, 0);
    EXPECT_EQ(left->Left()->OptimizeLevel, 0);
    filter->SetActive(true);
    const auto built = Build(*filter);
    EXPECT_FALSE(built.empty());
    EXPECT_EQ(built, RowByRow(*filter));
  }
}

// A lower bound on an ascending index of integers takes the rest of each
// leaf without a look at each key: over leaves of a unique and of item
// indexes, with keys deleted at leaf edges, NULL keys, a set smaller than
// the table and values of other types, the set is the evaluation's, every
// key is counted and the bounds noted are the set's lowest and highest key.
TEST_F(ConditionSetTest, LowerBoundWalksTakeWholeLeavesAndNoteTheSetsBounds) {
  // Several leaves of each index (about 450 keys of PK a leaf).
  constexpr int32_t kRows = 3000;
  CreateTable(false, true, true);
  FillStandard(kRows);
  const std::vector<int32_t> deleted = {1, 2, 449, 450, 451, 452, 900, 1777, 2999, 3000};
  for (int32_t row : deleted) Delete(row);
  struct Case {
    const char* Condition;
    const char* Index;
    // The lowest key the walk may visit; INT32_MIN where the value is no
    // integer.
    int32_t From;
  };
  const std::vector<Case> cases = {
      {"ID > -5", "PK", -5},
      {"ID >= 1", "PK", 1},
      {"ID > 1", "PK", 1},
      {"ID > 448", "PK", 448},
      {"ID >= 451", "PK", 451},
      {"ID > 2000", "PK", 2000},
      {"ID >= 2998", "PK", 2998},
      {"ID > 2998", "PK", 2998},
      {"ID > 5000", "PK", 5000},
      {"ID > CAST(-5000000000 AS BIGINT)", "PK", INT32_MIN},
      {"ID > 2.5", "PK", INT32_MIN},
      {"A > 50", "IA", 50},
      {"A >= 0", "IA", 0},
      {"A > 98", "IA", 98},
      {"A > 99", "IA", 99},
      {"N >= -1", "IN_N", -1},
      {"N > 3", "IN_N", 3},
      {"N >= 9", "IN_N", 9},
  };
  for (bool standard : {true, false}) {
    auto cursor = Cursor(standard);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Condition) + (standard ? " standard" : " non-standard"));
      auto filter = Filter(*cursor, c.Condition);
      const int64_t visitedBefore = filter->KeysVisited;
      const std::vector<int32_t> built = Build(*filter);
      ASSERT_EQ(built, RowByRow(*filter));
      const int64_t visited = filter->KeysVisited - visitedBefore;
      EXPECT_GE(visited, int64_t(built.size()));
      if (c.From != INT32_MIN) {
        // The walk starts at the first key not below the value and runs to
        // the end of the index: those keys are counted, and at most one
        // more where the seek stands on the last key below the value.
        const std::string index = c.Index;
        int64_t from = 0;
        for (int32_t i = 1; i <= kRows; ++i) {
          const TestRow row = StandardRow(i);
          if (std::count(deleted.begin(), deleted.end(), i) != 0) continue;
          if (index == "IN_N" && row.NNull) continue;
          const int32_t value = index == "PK" ? i : index == "IA" ? row.A : row.N;
          if (value >= c.From) ++from;
        }
        EXPECT_GE(visited, from);
        EXPECT_LE(visited, from + 1);
      }
      if (built.empty()) {
        EXPECT_EQ(filter->KeyBoundsIndex, -1);
        continue;
      }
      ASSERT_GE(filter->KeyBoundsIndex, 0);
      EXPECT_EQ(Manager->GetIndexes()->GetItem(filter->KeyBoundsIndex)->Name, c.Index);
      EXPECT_EQ(filter->KeyBoundsRowCount, int32_t(built.size()));
      const TBRNIndexKeyLayout& layout =
          *Manager->FileContext().GetIndexLayout(filter->KeyBoundsIndex);
      TBRNContainedIndexKeyValues low(layout), high(layout);
      ComputeKeyBounds(*Manager, *filter->Rows, filter->KeyBoundsIndex, low, high);
      EXPECT_EQ(filter->KeyBoundsLow->GetItem(0)->GetAsString(), low.GetItem(0)->GetAsString());
      EXPECT_EQ(filter->GetKeyBoundsHigh().GetItem(0)->GetAsString(),
                high.GetItem(0)->GetAsString());

      // A set smaller than the table holds none of the rows above its size.
      constexpr int32_t kSize = 1500;
      filter->Rows->Size = kSize;
      filter->Build(0, -1);
      std::vector<int32_t> below;
      for (int32_t row : built)
        if (row <= kSize) below.push_back(row);
      EXPECT_EQ(Members(*filter->Rows), below);
      if (!below.empty()) EXPECT_EQ(filter->KeyBoundsRowCount, int32_t(below.size()));
    }
  }
}

}  // namespace
}  // namespace brn::testing
