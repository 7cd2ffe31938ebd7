// A correlated subquery runs once per distinct combination of the values it
// reads from the enclosing rows within one execution of its statement, and
// an uncorrelated one once, unless its result may differ for equal inputs;
// a later execution and a change to the tables it reads never see an
// earlier result.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "execution/queries/query_value.h"
#include "foundation/text/collation.h"
#include "foundation/text/string_list.h"
#include "foundation/values/contained_value.h"
#include "sql/tree/expr_token.h"

namespace brn::testing {
namespace {

using ResultRows = std::vector<std::vector<std::string>>;

struct CorrelatedCacheTest : QueryTest {
  void SetUp() override {
    // Outer: 24 rows; K takes the values 0, 1, 2 and NULL (6 rows each),
    // T 'p' for the first 12 and 'P' for the others.
    CreateTable("Outer", {{"ID", dtInteger}, {"K", dtInteger}, {"T", dtChar, 4}});
    std::vector<CellRow> rows;
    for (int64_t id = 1; id <= 24; ++id) {
      const Cell k = id % 4 == 0 ? Cell{} : Cell{id % 4 - 1};
      rows.push_back({id, k, std::string(id <= 12 ? "p" : "P")});
    }
    Insert("Outer", rows);
    CreateTable("Inner", {{"ID", dtInteger}, {"K", dtInteger}, {"V", dtInteger}});
    Insert("Inner", {{int64_t(1), int64_t(0), int64_t(10)},
                     {int64_t(2), int64_t(0), int64_t(20)},
                     {int64_t(3), int64_t(1), int64_t(30)},
                     {int64_t(4), std::monostate{}, int64_t(40)}});
  }

  // The runs of every subquery of statement's last execution, summed.
  static int32_t SubqueryRuns(TBRNLocalStatementManager& statement) {
    int32_t runs = 0;
    std::vector<TBRNExprToken*> pending{statement.Statement->Root};
    while (!pending.empty()) {
      TBRNExprToken* node = pending.back();
      pending.pop_back();
      if (node == nullptr) continue;
      if (node->Kind == tkQuery && node != statement.Statement->Root)
        if (auto* holder = dynamic_cast<TBRNQueryManagerHolder*>(node->GetOwnValue()))
          if (TBRNQueryManager* manager = holder->GetQueryManager())
            runs += manager->ExecutionCount;
      pending.push_back(node->Left());
      pending.push_back(node->Right());
      for (TBRNExprToken* argument : node->Arguments()) pending.push_back(argument);
    }
    return runs;
  }
};

TEST_F(CorrelatedCacheTest, RunsOncePerDistinctOuterValueUnlessTheResultMayDiffer) {
  const struct {
    const char* sql;
    int32_t runs;
  } cases[] = {
      // Four distinct values of K (NULL one of them) among 24 rows.
      {"SELECT o.ID, (SELECT SUM(i.V) FROM Inner i WHERE i.K = o.K) FROM Outer o", 4},
      {"SELECT o.ID FROM Outer o WHERE EXISTS (SELECT 1 FROM Inner i WHERE i.K = o.K)", 4},
      {"SELECT o.ID FROM Outer o WHERE NOT EXISTS (SELECT 1 FROM Inner i WHERE i.K = o.K)", 4},
      {"SELECT o.ID FROM Outer o WHERE o.K + 1 IN (SELECT i.ID FROM Inner i WHERE i.K = o.K)", 4},
      // Two inputs: K and T give 8 combinations ('p' and 'P' differ).
      {"SELECT o.ID, (SELECT COUNT(*) FROM Inner i WHERE i.K = o.K AND o.T = 'p') FROM Outer o", 8},
      // A non-deterministic function: every row runs the subquery.
      {"SELECT o.ID, (SELECT SUM(i.V) + 0 * RAND() FROM Inner i WHERE i.K = o.K) FROM Outer o", 24},
      {"SELECT o.ID FROM Outer o WHERE EXISTS (SELECT 1 FROM Inner i WHERE i.K = o.K AND "
       "CURRENT_TIMESTAMP IS NOT NULL)",
       24},
      // Uncorrelated: one result serves every outer row.
      {"SELECT o.ID FROM Outer o WHERE o.K IN (SELECT i.K FROM Inner i WHERE i.V > 15)", 1},
      {"SELECT o.ID FROM Outer o WHERE o.K NOT IN (SELECT i.K FROM Inner i WHERE i.V < 35 AND "
       "i.K IS NOT NULL)",
       1},
      {"SELECT o.ID FROM Outer o WHERE EXISTS (SELECT 1 FROM Inner i WHERE i.V = 40)", 1},
      {"SELECT o.ID FROM Outer o WHERE o.ID > (SELECT MAX(i.V) - 20 FROM Inner i)", 1},
      {"SELECT o.ID, (SELECT COUNT(*) FROM Inner i WHERE i.K IS NULL) FROM Outer o", 1},
      // ... unless it may answer another way for the same row.
      {"SELECT o.ID, (SELECT i.ID FROM Outer i WHERE i.ID = 1 AND RAND() < 0.5) FROM Outer o",
       24},
      {"SELECT o.ID, (SELECT COUNT(*) FROM Inner i WHERE CURRENT_TIME IS NOT NULL) FROM Outer o",
       24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    TBRNLocalStatementManager* statement = Prepare(c.sql);
    try {
      RunPrepared(*statement);
      EXPECT_EQ(SubqueryRuns(*statement), c.runs);
    } catch (const EBRNException& error) {
      ADD_FAILURE() << error.what();
    }
    Free(statement);
  }
}

TEST_F(CorrelatedCacheTest, ALaterExecutionSeesTheTablesAsTheyAreThen) {
  TBRNLocalStatementManager* statement = Prepare(
      "SELECT o.ID, (SELECT SUM(i.V) FROM Inner i WHERE i.K = o.K) FROM Outer o "
      "WHERE o.ID <= 4 ORDER BY o.ID");
  try {
    EXPECT_EQ(RunPrepared(*statement),
              (ResultRows{{"1", "30"}, {"2", "30"}, {"3", "NULL"}, {"4", "NULL"}}));
    Query("UPDATE Inner SET V = V + 1 WHERE K = 0");
    Query("INSERT INTO Inner (ID, K, V) VALUES (5, 2, 7)");
    EXPECT_EQ(RunPrepared(*statement),
              (ResultRows{{"1", "32"}, {"2", "30"}, {"3", "7"}, {"4", "NULL"}}));
  } catch (const EBRNException& error) {
    ADD_FAILURE() << error.what();
  }
  Free(statement);
}

// An uncorrelated subquery of one table, run again for every outer row,
// keeps the rows its filters found at the statement's first run while its
// table does not change: each answer per outer row must still be the one
// its conditions give, also when an IN lookup left the cursor elsewhere.
TEST_F(CorrelatedCacheTest, AnUncorrelatedSubqueryAnswersEveryOuterRowAlike) {
  const struct {
    const char* sql;
    const char* count;
  } cases[] = {
      // Inner rows 2, 3 and 4: K 0, 1 and NULL; the outer rows of K 0 and 1.
      {"SELECT COUNT(*) FROM Outer o WHERE o.K IN (SELECT i.K FROM Inner i WHERE i.V > 15)", "12"},
      {"SELECT o.ID FROM Outer o WHERE o.K IN (SELECT i.K FROM Inner i WHERE i.V > 15)", "12"},
      // K 0 and 1 taken out; NULL is not NOT IN anything.
      {"SELECT o.ID FROM Outer o WHERE o.K NOT IN (SELECT i.K FROM Inner i WHERE i.V < 35 AND "
       "i.K IS NOT NULL)",
       "6"},
      {"SELECT o.ID FROM Outer o WHERE EXISTS (SELECT 1 FROM Inner i WHERE i.V = 40) AND o.K = 2",
       "6"},
      {"SELECT o.ID FROM Outer o WHERE o.ID > (SELECT i.V FROM Inner i WHERE i.ID = 2)", "4"},
      {"SELECT o.ID, (SELECT i.V FROM Inner i WHERE i.K = 1) FROM Outer o WHERE o.ID <= 5", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    TBRNLocalStatementManager* statement = Prepare(c.sql);
    try {
      const ResultRows rows = RunPrepared(*statement);
      const std::string count = rows.size() == 1 && rows.front().size() == 1
                                    ? rows.front().front()
                                    : std::to_string(rows.size());
      EXPECT_EQ(count, c.count);
    } catch (const EBRNException& error) {
      ADD_FAILURE() << error.what();
    }
    Free(statement);
  }
}

// A condition that may answer another way for the same row (RAND) keeps
// nothing: each outer row reads a subquery built for it. Kept rows would
// give all 24 outer rows one answer; built anew, two answers show but
// once in 2^23 runs.
TEST_F(CorrelatedCacheTest, AnUncorrelatedSubqueryOfRandomRowsIsBuiltPerOuterRow) {
  TBRNLocalStatementManager* statement =
      Prepare("SELECT o.ID, (SELECT i.ID FROM Outer i WHERE i.ID = 1 AND RAND() < 0.5) "
              "FROM Outer o");
  try {
    std::set<std::string> answers;
    for (const std::vector<std::string>& row : RunPrepared(*statement)) answers.insert(row.at(1));
    EXPECT_EQ(answers, (std::set<std::string>{"1", "NULL"}));
  } catch (const EBRNException& error) {
    ADD_FAILURE() << error.what();
  }
  Free(statement);
}

// What an uncorrelated subquery kept for the outer rows of one execution
// is never read by the next: another process's insert into its table and
// a rolled back change to the table a query in its conditions reads both
// show.
TEST_F(CorrelatedCacheTest, AnUncorrelatedSubquerySeesItsTablesAsTheyAreAtTheNextExecution) {
  // The nested query gives 15 (Outer's least ID above 14).
  TBRNLocalStatementManager* statement =
      Prepare("SELECT o.ID FROM Outer o WHERE o.K IN (SELECT i.K FROM Inner i WHERE i.V > "
              "(SELECT MIN(x.ID) FROM Outer x WHERE x.ID > 14)) AND o.ID <= 8 ORDER BY o.ID");
  try {
    EXPECT_EQ(RunPrepared(*statement), (ResultRows{{"1"}, {"2"}, {"5"}, {"6"}}));
    ASSERT_EQ(InsertFromChild("Inner", {{int64_t(6), int64_t(2), int64_t(60)}}), 0);
    EXPECT_EQ(RunPrepared(*statement), (ResultRows{{"1"}, {"2"}, {"3"}, {"5"}, {"6"}, {"7"}}));
    // 21 now: Inner's rows of K 0 (V 10 and 20) drop out.
    Shop->StartTransaction(TBRNStringsList(), -1);
    Query("DELETE FROM Outer WHERE ID BETWEEN 15 AND 20");
    EXPECT_EQ(RunPrepared(*statement), (ResultRows{{"2"}, {"3"}, {"6"}, {"7"}}));
    Shop->Rollback();
    EXPECT_EQ(RunPrepared(*statement), (ResultRows{{"1"}, {"2"}, {"3"}, {"5"}, {"6"}, {"7"}}));
  } catch (const EBRNException& error) {
    ADD_FAILURE() << error.what();
  }
  Free(statement);
}

// A subquery inside a view that a prepared statement keeps open is not
// restarted by the statement's executions: its kept result is ended by the
// change to its table alone, and the run that follows builds again instead
// of handing back its last build. Statements over the view read the table
// as it is, the kept statement's next execution and a new one alike.
TEST_F(CorrelatedCacheTest, AKeptResultInAHeldViewEndsWithAChangeToItsTable) {
  Query("CREATE VIEW Matched AS SELECT o.ID AS ID FROM Outer o WHERE o.K IN (SELECT i.V FROM Inner i "
        "WHERE NOT EXISTS (SELECT 1 FROM Inner x WHERE x.V = 7))");
  TBRNLocalStatementManager* held = Prepare("SELECT ID FROM Matched");
  try {
    EXPECT_EQ(RunPrepared(*held), ResultRows{});
    Query("INSERT INTO Inner VALUES (5, 3, 1)");
    const ResultRows matched = {{"2"}, {"6"}, {"10"}, {"14"}, {"18"}, {"22"}};
    ResultRows rows = RunPrepared(*held);
    std::sort(rows.begin(), rows.end());
    ResultRows expected = matched;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
    rows = Query("SELECT ID FROM Matched");
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
  } catch (const EBRNException& error) {
    ADD_FAILURE() << error.what();
  }
  Free(held);
}

// Inputs share a result only when they are the same value of the same
// type: a comparison that calls two values equal is not enough.
TEST(SubqueryInputTest, OnlyTheSameValueOfTheSameTypeSharesAResult) {
  constexpr int32_t kCaseBlind = BinaryCollation | (1 << CaseInsensitiveBit);
  auto integer = [](int64_t n) {
    auto value = std::make_unique<TBRNContainedValue>();
    value->SetDataType(dtInteger);
    value->SetAsBigInt(n);
    return value;
  };
  auto decimal = [](int64_t scaled) {
    auto value = std::make_unique<TBRNContainedValue>();
    value->SetDataType(dtDecimal);
    value->SetScale(2);
    value->SetAsDecimal(scaled);
    return value;
  };
  auto text = [](const char* s, int32_t collation) {
    auto value = std::make_unique<TBRNContainedValue>();
    value->SetDataType(dtChar);
    value->SetLength(10);
    value->SetCollation(collation);
    value->SetAsString(s);
    return value;
  };
  auto floating = [](double d) {
    auto value = std::make_unique<TBRNContainedValue>();
    value->SetDataType(dtFloat);
    value->SetAsFloat(d);
    return value;
  };
  auto null = [](TBRNDataTypeCode type) {
    auto value = std::make_unique<TBRNContainedValue>();
    value->SetDataType(type);
    value->SetNull(true);
    return value;
  };
  const struct {
    const char* what;
    std::unique_ptr<TBRNContainedValue> a, b;
    bool same;
  } cases[] = {
      {"equal integers", integer(7), integer(7), true},
      {"other integers", integer(7), integer(8), false},
      {"1 and 1.00", integer(1), decimal(10000), false},
      {"NULL and NULL", null(dtInteger), null(dtInteger), true},
      {"NULL and 0", null(dtInteger), integer(0), false},
      {"one text", text("ab", 0), text("ab", 0), true},
      // Equal under the case-blind collation they are compared by.
      {"texts by case", text("ab", kCaseBlind), text("AB", kCaseBlind), false},
      {"texts by trailing blank", text("ab", kCaseBlind), text("ab ", kCaseBlind), false},
      {"0 and -0", floating(0.0), floating(-0.0), false},
      {"equal floats", floating(0.5), floating(0.5), true},
  };
  for (const auto& c : cases) EXPECT_EQ(TBRNSubqueryCache::SameInput(*c.a, *c.b), c.same) << c.what;
}

}  // namespace
}  // namespace brn::testing
