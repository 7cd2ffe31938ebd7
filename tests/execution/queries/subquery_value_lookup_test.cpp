// A subquery run again for new outer rows answers an equality of an
// integer column no index serves from the table's rows sorted by the
// column's value instead of testing every row. Its rows must be the ones a
// test of every row gives: each case runs in two spellings, the second one
// (the column inside an expression) always tested row by row, and a list
// read by one execution of the statement is never used by a later one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/string_list.h"

namespace brn::testing {
namespace {

using ResultRows = std::vector<std::vector<std::string>>;

struct SubqueryValueLookupTest : QueryTest {
  void SetUp() override {
    // Outer: K runs through 0-5 and NULL, so that a subquery runs again
    // often enough to read its list. Inner: K repeats, is NULL or out of
    // Outer's range; no index on either.
    CreateTable("Outer", {{"ID", dtInteger}, {"K", dtInteger}});
    std::vector<CellRow> outer;
    for (int64_t id = 1; id <= 21; ++id) outer.push_back({id, id % 7 == 6 ? Cell{} : Cell{id % 7}});
    Insert("Outer", outer);
    CreateTable("Inner", {{"ID", dtInteger}, {"K", dtInteger}, {"V", dtInteger}});
    std::vector<CellRow> inner;
    for (int64_t id = 1; id <= 30; ++id)
      inner.push_back({id, id % 9 == 8 ? Cell{} : Cell{(id * 5) % 8}, id * 10});
    Insert("Inner", inner);
  }

  // The rows of sql with each "{K}" read as the column i.K (looked up by
  // value) and as i.K + 0 (tested on every row), both non-empty.
  void ExpectSameRows(const std::string& sql) {
    auto spell = [&sql](const std::string& column) {
      std::string text = sql;
      for (size_t at = text.find("{K}"); at != std::string::npos; at = text.find("{K}"))
        text.replace(at, 3, column);
      return text;
    };
    const ResultRows looked = Query(spell("i.K"));
    const ResultRows tested = Query(spell("i.K + 0"));
    EXPECT_FALSE(tested.empty());
    EXPECT_EQ(looked, tested);
  }
};

TEST_F(SubqueryValueLookupTest, AnswersAsATestOfEveryRow) {
  const char* const cases[] = {
      "SELECT o.ID, (SELECT SUM(i.V) FROM Inner i WHERE {K} = o.K) FROM Outer o ORDER BY o.ID",
      "SELECT o.ID, (SELECT COUNT(*) FROM Inner i WHERE {K} = o.K + 1) FROM Outer o ORDER BY o.ID",
      // The equality as either operand of an AND, the other one tested on
      // its rows only.
      "SELECT o.ID FROM Outer o WHERE EXISTS (SELECT 1 FROM Inner i WHERE {K} = o.K AND i.V > 150)"
      " ORDER BY o.ID",
      "SELECT o.ID FROM Outer o WHERE EXISTS (SELECT 1 FROM Inner i WHERE i.V > 150 AND {K} = o.K)"
      " ORDER BY o.ID",
      "SELECT o.ID FROM Outer o WHERE NOT EXISTS (SELECT 1 FROM Inner i WHERE {K} = o.K AND "
      "i.ID < 20) ORDER BY o.ID",
      "SELECT o.ID FROM Outer o WHERE o.ID * 10 IN (SELECT i.V FROM Inner i WHERE {K} = o.K) "
      "ORDER BY o.ID",
      // An operand of another type: not looked up, but the same rows.
      "SELECT o.ID, (SELECT MAX(i.V) FROM Inner i WHERE {K} = o.K + 0.0) FROM Outer o ORDER BY "
      "o.ID",
  };
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    ExpectSameRows(sql);
  }
  // Deleted rows and rows changed since the first run stay out of the
  // lists of later statements.
  Query("DELETE FROM Inner WHERE ID IN (4, 8, 12, 16, 20, 24, 28)");
  Query("UPDATE Inner SET K = 3 WHERE ID IN (5, 10, 15, 25)");
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    ExpectSameRows(sql);
  }
}

// A statement that changes the table its subquery reads while it runs:
// the rows changed so far are read by the next run as a test of every row
// reads them.
TEST_F(SubqueryValueLookupTest, ARunAfterAChangeOfTheSameStatementReadsTheRowsAsTheyAreThen) {
  ResultRows changed[2];
  for (int spelling = 0; spelling < 2; ++spelling) {
    const std::string name = "Copy" + std::to_string(spelling);
    CreateTable(name, {{"ID", dtInteger}, {"K", dtInteger}, {"V", dtInteger}});
    std::vector<CellRow> rows;
    for (int64_t id = 1; id <= 30; ++id) rows.push_back({id, Cell{id % 4}, int64_t(0)});
    Insert(name, rows);
    const std::string column = spelling == 0 ? "j.K" : "j.K + 0";
    Query("UPDATE " + name + " SET V = (SELECT COUNT(*) FROM " + name + " j WHERE " + column +
          " = " + name + ".K), K = K + 1");
    changed[spelling] = Query("SELECT ID, K, V FROM " + name + " ORDER BY ID");
  }
  EXPECT_EQ(changed[0], changed[1]);
}

// A routine the statement calls for each outer row may change the table
// its subquery, or the table it joins, reads: the runs and joined rows
// after each change read the rows as they are then, as a test of every row
// does, not a list read before the change. Each spelling runs in a
// transaction taken back after it, so that both start from the same rows;
// the rows of a join are compared in any order.
TEST_F(SubqueryValueLookupTest, ARoutineOfTheStatementChangingTheTableIsSeenByTheNextRun) {
  // A row of the K the next outer rows look for comes, moves or goes.
  const char* const changes[] = {
      ("EXECUTE IMMEDIATE 'INSERT INTO Inner VALUES ((SELECT MAX(ID) FROM Inner) + 1, ?, 1)' "
       "USING n + 1"),
      "EXECUTE IMMEDIATE 'UPDATE Inner SET K = ? WHERE ID = ?' USING n + 1, n",
      "EXECUTE IMMEDIATE 'DELETE FROM Inner WHERE K = ? AND ID > ?' USING n + 1, n",
      // All rows of K n but the first move away, within a join's walk of
      // the rows of n.
      ("EXECUTE IMMEDIATE 'UPDATE Inner SET K = K + 100 WHERE K = ? AND ID > (SELECT MIN(ID) FROM "
       "Inner WHERE K = ?)' USING n, n"),
  };
  const char* const queries[] = {
      ("SELECT o.ID, (SELECT COUNT(*) FROM Inner i WHERE {K} = o.K) + Touch(o.ID) FROM Outer o "
       "ORDER BY o.ID"),
      // The joined table's rows for each outer row: the call of the select
      // list runs between them.
      "SELECT o.ID, i.ID, Touch(o.ID) FROM Outer o INNER JOIN Inner i ON {K} = o.K",
      "SELECT o.ID, i.ID, Touch(o.ID) FROM Outer o LEFT JOIN Inner i ON {K} = o.K",
      "SELECT o.ID, i.ID, Touch(o.K) FROM Outer o INNER JOIN Inner i ON {K} = o.K",
  };
  const TBRNStringsList tables;
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    Query(std::string("CREATE FUNCTION Touch(IN n INTEGER) RETURNS INTEGER BEGIN ") + change +
          "; RETURN 0; END");
    for (const char* sql : queries) {
      SCOPED_TRACE(sql);
      ResultRows rows[2];
      for (int spelling = 0; spelling < 2; ++spelling) {
        std::string text = sql;
        text.replace(text.find("{K}"), 3, spelling == 0 ? "i.K" : "i.K + 0");
        Shop->StartTransaction(tables, -1);
        try {
          rows[spelling] = Query(text);
        } catch (const EBRNException& error) {
          ADD_FAILURE() << error.what();
        }
        Shop->Rollback();
        std::sort(rows[spelling].begin(), rows[spelling].end());
      }
      EXPECT_FALSE(rows[1].empty());
      EXPECT_EQ(rows[0], rows[1]);
    }
    Query("DROP FUNCTION Touch");
  }
}

// The change counts of a table come back with a rollback: a list read
// inside a transaction that was taken back would match the table's count
// again after the next change, with other rows. Each execution reads its
// own lists.
TEST_F(SubqueryValueLookupTest, AnExecutionNeverUsesTheListsOfAnEarlierOne) {
  TBRNLocalStatementManager* statement = Prepare(
      "SELECT o.ID, (SELECT COUNT(*) FROM Inner i WHERE i.K = o.K) FROM Outer o "
      "WHERE o.ID <= 7 ORDER BY o.ID");
  try {
    const ResultRows before = RunPrepared(*statement);
    ASSERT_EQ(before.size(), 7u);
    const TBRNStringsList tables;
    Shop->StartTransaction(tables, -1);
    Query("INSERT INTO Inner (ID, K, V) VALUES (31, 2, 1)");
    ResultRows inside = before;
    inside[1][1] = std::to_string(std::stoi(before[1][1]) + 1);
    EXPECT_EQ(RunPrepared(*statement), inside);
    Shop->Rollback();
    Shop->StartTransaction(tables, -1);
    Query("INSERT INTO Inner (ID, K, V) VALUES (31, 4, 1)");
    ResultRows after = before;
    after[3][1] = std::to_string(std::stoi(before[3][1]) + 1);
    EXPECT_EQ(RunPrepared(*statement), after);
    Shop->Rollback();
    EXPECT_EQ(RunPrepared(*statement), before);
  } catch (const EBRNException& error) {
    ADD_FAILURE() << error.what();
  }
  Free(statement);
}

// As above with the change after the rollback made by another session of
// this process, or by another process: the next execution sees it (the
// new execution's lists and the table's moved count each keep the list
// read inside the transaction out).
TEST_F(SubqueryValueLookupTest, AnExecutionAfterAnotherWritersChangeSeesIt) {
  const std::vector<CellRow> added{{int64_t(31), int64_t(4), int64_t(1)}};
  const std::pair<const char*, std::function<void()>> writers[] = {
      {"another session",
       [&] {
         std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Other");
         other->Login("Administrator", "GlenHarbor");
         TBRNDatabaseManager* shop = other->OpenDatabase("Shop", kBRNLockShared);
         InsertInto(*static_cast<TBRNLocalDatabaseManager*>(shop), "Inner", added);
         other->CloseDatabase(shop);
       }},
      {"another process", [&] { ASSERT_EQ(InsertFromChild("Inner", added), 0); }},
  };
  TBRNLocalStatementManager* statement = Prepare(
      "SELECT o.ID, (SELECT COUNT(*) FROM Inner i WHERE i.K = o.K) FROM Outer o "
      "WHERE o.ID <= 7 ORDER BY o.ID");
  try {
    const ResultRows before = RunPrepared(*statement);
    ASSERT_EQ(before.size(), 7u);
    for (const auto& [writer, insert] : writers) {
      SCOPED_TRACE(writer);
      Shop->StartTransaction(TBRNStringsList(), -1);
      Query("INSERT INTO Inner (ID, K, V) VALUES (31, 2, 1)");
      ResultRows inside = before;
      inside[1][1] = std::to_string(std::stoi(before[1][1]) + 1);
      EXPECT_EQ(RunPrepared(*statement), inside);
      Shop->Rollback();
      insert();
      ResultRows after = before;
      after[3][1] = std::to_string(std::stoi(before[3][1]) + 1);
      EXPECT_EQ(RunPrepared(*statement), after);
      Query("DELETE FROM Inner WHERE ID = 31");
      EXPECT_EQ(RunPrepared(*statement), before);
    }
  } catch (const EBRNException& error) {
    ADD_FAILURE() << error.what();
  }
  Free(statement);
}

}  // namespace
}  // namespace brn::testing
