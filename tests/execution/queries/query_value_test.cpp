// Subqueries through their run-time values, views stacked on views, and
// the query step of CREATE TABLE ... AS.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/queries/create_table_query.h"
#include "execution/queries/query_test_support.h"
#include "metadata/catalog/views.h"

namespace brn::testing {
namespace {

using ResultRows = std::vector<std::vector<std::string>>;

struct SubqueryTest : QueryTest {
  void SetUp() override {
    CreateTable("Items", {{"ID", dtInteger}, {"Kind", dtChar, 4}, {"Qty", dtInteger}});
    Insert("Items", {{int64_t(1), std::string("a"), int64_t(5)},
                     {int64_t(2), std::string("b"), int64_t(7)},
                     {int64_t(3), std::string("a"), int64_t(5)},
                     {int64_t(4), std::string("b"), std::monostate{}},
                     {int64_t(5), std::string("c"), int64_t(1)}});
    CreateTable("Empty", {{"ID", dtInteger}, {"Qty", dtInteger}});
  }

  void CreateView(const std::string& name, const std::string& query) {
    TBRNView* view = Shop->CreateView(name);
    try {
      view->Definition->SetText(query);
      // Compiling gives the view its columns, as CREATE VIEW does.
      view->Compile();
      view->Uncompile();
      Shop->CommitCreateView(view);
    } catch (...) {
      Shop->RollbackCreateView(view);
      throw;
    }
  }
};

TEST_F(SubqueryTest, SubqueriesAnswerPerOuterRow) {
  const struct {
    const char* sql;
    ResultRows expected;
  } cases[] = {
      {"SELECT ID, (SELECT MAX(Qty) FROM Items) FROM Items WHERE ID < 3 ORDER BY ID",
       {{"1", "7"}, {"2", "7"}}},
      // No row: the scalar subquery is NULL.
      {"SELECT (SELECT Qty FROM Items WHERE ID = 99)", {{"NULL"}}},
      {"SELECT COUNT(*) FROM Items WHERE EXISTS (SELECT ID FROM Empty)", {{"0"}}},
      {"SELECT COUNT(*) FROM Items WHERE EXISTS (SELECT ID FROM Items WHERE Qty > 6)", {{"5"}}},
      // Correlated: the subquery's one result is rebuilt for each outer row.
      {"SELECT ID, (SELECT COUNT(*) FROM Items AS i WHERE i.Kind = o.Kind) FROM Items AS o "
       "ORDER BY ID",
       {{"1", "2"}, {"2", "2"}, {"3", "2"}, {"4", "2"}, {"5", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      EXPECT_EQ(Query(c.sql), c.expected);
    } catch (const EBRNException& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// IN looks the left value up in the subquery's cursor (TBRNCursor::
// LocateRow, which the local cursor does not implement in this tree yet:
// enable the test together with it).
TEST_F(SubqueryTest, DISABLED_InLooksUpTheVisibleColumns) {
  const struct {
    const char* sql;
    ResultRows expected;
  } cases[] = {
      {"SELECT ID FROM Items WHERE ID IN (SELECT ID FROM Items WHERE Qty > 4) ORDER BY ID",
       {{"1"}, {"2"}, {"3"}}},
      {"SELECT ID FROM Items WHERE ID NOT IN (SELECT ID FROM Items WHERE Qty > 4) ORDER BY ID",
       {{"4"}, {"5"}}},
      // The ORDER BY column is an internal select column the lookup skips.
      {"SELECT ID FROM Items WHERE Kind IN (SELECT Kind FROM Items WHERE ID > 4 ORDER BY Qty)",
       {{"5"}}},
      {"SELECT ID FROM Items WHERE (ID, Qty) IN (SELECT ID, Qty FROM Items WHERE Kind = 'a') "
       "ORDER BY ID",
       {{"1"}, {"3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      EXPECT_EQ(Query(c.sql), c.expected);
    } catch (const EBRNException& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

TEST_F(SubqueryTest, AScalarSubqueryOfTwoRowsRaises) {
  const auto outcome = Outcome([&] { Query("SELECT (SELECT ID FROM Items WHERE Qty = 5)"); });
  EXPECT_EQ(outcome.first, 1011);
  EXPECT_NE(outcome.second.find("A scalar query can only return a single value"),
            std::string::npos)
      << outcome.second;
}

TEST_F(SubqueryTest, EmptyAggregates) {
  EXPECT_EQ(Query("SELECT COUNT(*), SUM(Qty), COUNT(Qty), MAX(Qty) FROM Empty"),
            (ResultRows{{"0", "NULL", "0", "NULL"}}));
}

// A cursor seen through views stacked 6 deep works; a 7th level raises 902.
TEST_F(SubqueryTest, ViewsNestSixLevelsDeep) {
  CreateView("V1", "SELECT ID, Qty FROM Items");
  for (int level = 2; level <= 7; ++level)
    CreateView("V" + std::to_string(level),
               "SELECT ID, Qty FROM V" + std::to_string(level - 1));
  EXPECT_EQ(Query("SELECT ID FROM V6 WHERE Qty > 5"), (ResultRows{{"2"}}));
  const auto outcome = Outcome([&] { Query("SELECT ID FROM V7"); });
  EXPECT_EQ(outcome.first, 902);
  EXPECT_EQ(outcome.second,
            "An error occurred with the view V7 (Views cannot be nested more than 6 levels deep)");
  // The failure leaves the shallower views usable.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM V6"), (ResultRows{{"5"}}));
}

// A view whose query is materialised (grouped) is read through the view,
// and follows a change of its source.
TEST_F(SubqueryTest, MaterialisedViewsFollowTheirSources) {
  CreateView("ByKind", "SELECT Kind, COUNT(*) AS N FROM Items GROUP BY Kind");
  EXPECT_EQ(Query("SELECT Kind, N FROM ByKind ORDER BY Kind"),
            (ResultRows{{"a", "2"}, {"b", "2"}, {"c", "1"}}));
  Insert("Items", {{int64_t(6), std::string("c"), int64_t(2)}});
  EXPECT_EQ(Query("SELECT N FROM ByKind WHERE Kind = 'c'"), (ResultRows{{"2"}}));
}

}  // namespace
}  // namespace brn::testing

namespace brn::testing {
namespace {

// The query step of CREATE TABLE ... AS fills the table whose columns
// were defined from the query with the query's rows.
TEST_F(SubqueryTest, CreateTableAsFillsTheTable) {
  CreateView("Source", "SELECT ID, Qty * 2 AS Twice FROM Items WHERE Qty IS NOT NULL");
  TBRNView* view = static_cast<TBRNView*>(
      Shop->Catalog->FindTableOrView(nullptr, "Source", Session->Config->SystemUser, true));
  ASSERT_NE(view, nullptr);
  view->Compile();
  TBRNExprToken* query = view->Definition->Root;
  TBRNBaseTable* table = Shop->CreateTable("Copy");
  try {
    Shop->Catalog->DefineResultTable(query, table, false, false);
    Shop->CommitCreateTable(table);
  } catch (...) {
    Shop->RollbackCreateTable(table);
    throw;
  }
  auto& evaluator = dynamic_cast<TBRNLocalExprEvaluator&>(*Session->Evaluator);
  EXPECT_TRUE(RunCreateTableQuery(evaluator, *Shop, table, query));
  evaluator.Unprepare(query);
  view->Uncompile();
  EXPECT_EQ(Query("SELECT ID, Twice FROM Copy ORDER BY ID"),
            (ResultRows{{"1", "10"}, {"2", "14"}, {"3", "10"}, {"5", "2"}}));
}

// CREATE TABLE ... AS reports the progress of its fill; a stop asked for
// through the callback drops the table with its files, and the statement
// ends without an error.
TEST_F(SubqueryTest, CreateTableAsReportsProgressAndAStopLeavesNothing) {
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Shop->GetDatabasePath()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto copy = [&] {
    return Shop->Catalog->FindTableOrView(nullptr, "Copy", Session->Config->SystemUser, false);
  };
  auto run = [&] {
    TBRNLocalStatementManager* statement =
        Prepare("CREATE TABLE Copy AS SELECT ID, Qty FROM Items WITH DATA");
    auto outcome = Outcome([&] { EXPECT_EQ(statement->ExecuteStatement(), nullptr); });
    Free(statement);
    return outcome;
  };
  const std::vector<std::string> before = files();
  std::vector<int32_t> reports;
  bool stop = true;
  Session->SetProgressTimeInterval(0);
  Session->Events.OnProgress = [&](int32_t percent, bool& proceed) {
    reports.push_back(percent);
    if (stop && percent > 0 && percent < 100) proceed = false;
  };
  auto outcome = run();
  EXPECT_EQ(outcome.first, 0) << outcome.second;
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](int32_t percent) { return percent > 0 && percent < 100; }),
            1);
  EXPECT_EQ(copy(), nullptr);
  EXPECT_EQ(files(), before);

  stop = false;
  reports.clear();
  outcome = run();
  Session->Events.OnProgress = nullptr;
  EXPECT_EQ(outcome.first, 0) << outcome.second;
  EXPECT_GT(std::count_if(reports.begin(), reports.end(),
                          [](int32_t percent) { return percent > 0 && percent < 100; }),
            1);
  EXPECT_NE(copy(), nullptr);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM Copy"), (ResultRows{{"5"}}));
}

}  // namespace
}  // namespace brn::testing
