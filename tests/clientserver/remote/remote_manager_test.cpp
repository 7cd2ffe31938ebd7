#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clientserver/remote/remote_test_support.h"
#include "execution/handles/local_statement_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/values/param_value.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/local/local_session_manager.h"
#include "metadata/catalog/columns.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"

namespace brn {
namespace {

// What one execution shows, remote or local.
struct ExecutionView {
  int32_t ErrorCode = 0;
  std::string Message;
  int32_t Line = 0;
  int32_t Column = 0;
  std::string Plan;
  bool Sensitive = false;
  int32_t RowsAffected = 0;
  int32_t RowCount = -1;  // -1: no cursor
};

// The remote test database with a table Items (ID primary key, Name) of
// 40 rows, and a local session of the server engine on the same database,
// so that a remote execution can be compared with the local one.
class RemoteManagerTest : public test::RemoteTest {
 public:
  void SetUp() override {
    test::RemoteTest::SetUp();
    Database = OpenTestDatabase();
    Exec(Database, "CREATE TABLE Items (ID INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))");
    std::unique_ptr<TBRNStatementManager> insert(
        Database->PrepareStatement("INSERT INTO Items (ID, Name) VALUES (?, ?)"));
    for (int32_t id = 1; id <= 40; ++id) {
      insert->Params->GetItem(0)->SetAsInteger(id);
      insert->Params->GetItem(1)->SetAsString("Item " + std::to_string(id));
      insert->ExecuteStatement();
    }
    OpenLocalTwin();
  }

  void TearDown() override {
    CloseLocalTwin();
    if (Database != nullptr) Session->CloseDatabase(Database);
    test::RemoteTest::TearDown();
  }

  // Prepares and executes sql with the integer parameters params; the plan
  // is asked for.
  static ExecutionView Run(TBRNDatabaseManager* database, const std::string& sql,
                           const std::vector<int32_t>& params, bool requestSensitive,
                           bool remote) {
    ExecutionView view;
    TBRNStatementManager* statement = nullptr;
    try {
      statement = database->PrepareStatement(sql);
      if (remote)
        static_cast<TBRNRemoteStatementManager*>(statement)->RequestPlan = true;
      else
        static_cast<TBRNLocalStatementManager*>(statement)->RequestPlan = true;
      statement->RequestSensitive = requestSensitive;
      for (size_t i = 0; i < params.size(); ++i)
        statement->Params->GetItem(int32_t(i))->SetAsInteger(params[i]);
      TBRNCursor* cursor = statement->ExecuteStatement();
      statement->GetPlan(view.Plan);
      // The time it took is the one line that may differ.
      const size_t timing = view.Plan.find(" returned in ");
      if (timing != std::string::npos)
        view.Plan.erase(timing, view.Plan.find('\r', timing) - timing);
      view.Sensitive = statement->GetSensitive();
      view.RowsAffected = statement->GetRowsAffected();
      if (cursor != nullptr) view.RowCount = cursor->GetRowCount();
    } catch (const EBRNException& e) {
      view.ErrorCode = e.ErrorCode;
      view.Message = e.ErrorMessage;
      view.Line = e.ErrorLine;
      view.Column = e.ErrorColumn;
    }
    Free(statement, remote);
    return view;
  }

  static void Free(TBRNStatementManager* statement, bool remote) {
    if (statement == nullptr) return;
    if (remote) {
      delete statement;
    } else {
      auto* local = static_cast<TBRNLocalStatementManager*>(statement);
      TBRNLocalStatementManager::FreeStatement(local);
    }
  }

  int32_t CountItems(TBRNDatabaseManager* database, bool remote) {
    return Run(database, "SELECT * FROM Items", {}, true, remote).RowCount;
  }

  TBRNDatabaseManager* Database = nullptr;
};

// The remote execution shows what the local one shows: plan text, rows and
// sensitivity, and a compile error's code, message, line and column.
TEST_F(RemoteManagerTest, ExecutionsMatchTheLocalSession) {
  struct Case {
    const char* Sql;
    std::vector<int32_t> Params;
    bool RequestSensitive;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM Items WHERE ID > ?", {30}, true},
      {"SELECT * FROM Items WHERE ID > ?", {30}, false},
      {"SELECT Name, COUNT(*) AS N FROM Items WHERE ID BETWEEN ? AND ? GROUP BY Name",
       {5, 14},
       true},
      {"SELECT *\nFROM Items\nWHERE Nothing = ?", {1}, true},
      {"SELECT * FROM\n  Missing", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql + std::string(c.RequestSensitive ? " (sensitive)" : ""));
    const ExecutionView remote = Run(Database, c.Sql, c.Params, c.RequestSensitive, true);
    const ExecutionView local = Run(LocalDatabase, c.Sql, c.Params, c.RequestSensitive, false);
    EXPECT_EQ(remote.ErrorCode, local.ErrorCode) << remote.Message;
    EXPECT_EQ(remote.Message, local.Message);
    EXPECT_EQ(remote.Line, local.Line);
    EXPECT_EQ(remote.Column, local.Column);
    EXPECT_EQ(remote.Plan, local.Plan);
    EXPECT_EQ(remote.Sensitive, local.Sensitive);
    EXPECT_EQ(remote.RowCount, local.RowCount);
    EXPECT_EQ(remote.RowsAffected, local.RowsAffected);
  }
  // The error cases did carry a position.
  const ExecutionView error = Run(Database, "SELECT * FROM\n  Missing", {}, true, true);
  EXPECT_NE(error.ErrorCode, 0);
  EXPECT_EQ(error.Line, 2);
  EXPECT_GT(error.Column, 0);
}

TEST_F(RemoteManagerTest, CommitWithFlushOnlyLeavesTheTransactionOpen) {
  TBRNStringsList all;
  Database->StartTransaction(all, -1);
  Exec(Database, "INSERT INTO Items (ID, Name) VALUES (100, 'flushed')");
  Database->Commit(false, true);
  // Still in the transaction: what follows the flush is rolled back, what
  // it wrote stays.
  Exec(Database, "INSERT INTO Items (ID, Name) VALUES (101, 'rolled back')");
  EXPECT_NO_THROW(Database->Rollback());
  EXPECT_EQ(CountItems(Database, true), 41);

  // A whole commit ends the transaction: there is nothing left to roll back.
  Database->StartTransaction(all, -1);
  Exec(Database, "INSERT INTO Items (ID, Name) VALUES (102, 'committed')");
  Database->Commit(false, false);
  EXPECT_THROW(Database->Rollback(), EBRNException);
  EXPECT_EQ(CountItems(Database, true), 42);
  EXPECT_EQ(CountItems(LocalDatabase, false), 42);
}

// An INSERT ... SELECT of the table it writes, prepared once and executed
// with new parameter values, over the wire and in the server's own process:
// each execution reads its own value, also after one that wrote nothing.
TEST_F(RemoteManagerTest, AKeptInsertSelectOfItsTargetRunsWithEachExecutionsValue) {
  struct Execution {
    int32_t Key;
    int32_t Rows;
  };
  // The local side reads the key after the remote one's (its rows go in
  // one key higher).
  const std::vector<Execution> runs = {{99, 0}, {8, 1}, {77, 0}, {3, 1}};
  int32_t items = 40;
  for (const bool remote : {true, false}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    TBRNDatabaseManager* database = remote ? Database : LocalDatabase;
    TBRNStatementManager* statement = database->PrepareStatement(
        "INSERT INTO Items SELECT ID + 500, Name FROM Items WHERE ID = ?");
    for (const Execution& run : runs) {
      SCOPED_TRACE("key " + std::to_string(run.Key));
      statement->Params->GetItem(0)->SetAsInteger(run.Key + (remote ? 0 : 1));
      try {
        statement->ExecuteStatement();
      } catch (...) {
        Free(statement, remote);
        throw;
      }
      EXPECT_EQ(statement->GetRowsAffected(), run.Rows);
      items += run.Rows;
    }
    Free(statement, remote);
    EXPECT_EQ(CountItems(database, remote), items);
  }
}

// Freeing a statement never raises, even when its server is gone.
TEST_F(RemoteManagerTest, FreeingAStatementOfALostServerIsQuiet) {
  std::unique_ptr<TBRNStatementManager> statement(
      Database->PrepareStatement("SELECT * FROM Items"));
  Local->CloseDatabase(LocalDatabase);
  Local->Logout();
  Local->CloseSession();
  Local.reset();
  StopServer();
  EXPECT_NO_THROW(statement.reset());
  EXPECT_NO_THROW(Session->CloseDatabase(Database));
  EXPECT_EQ(Database, nullptr);
}

}  // namespace
}  // namespace brn

namespace brn {
namespace {

// The first row of cursor as "Name=value;..." over its cursor columns, in
// their order ("none" without a row).
std::string ShowFirstRow(TBRNCursor& cursor) {
  std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
  if (!cursor.FirstRow() || cursor.GetEof()) return "none";
  cursor.ReadRow(*row);
  std::string text;
  TBRNColumns& columns = cursor.GetTableColumns();
  TBRNCursorColumns& shown = cursor.GetCursorColumns();
  for (int32_t i = 0; i < shown.Count(); ++i) {
    TBRNColumn* column = shown.GetColumn(i)->GetTableColumn();
    int32_t position = 0;
    while (position < columns.Count() && columns.GetItem(position) != column) ++position;
    if (position == columns.Count()) return "column " + shown.GetColumn(i)->Name + " not found";
    const TBRNValue& value = *row->Values.GetItem(position);
    text += (text.empty() ? "" : ";") + shown.GetColumn(i)->Name + "=" +
            (value.GetNull() ? std::string("null") : value.GetAsString());
  }
  return text;
}

// Statements that call a stored function reading another table, prepared
// once and executed again over the wire and in the server's own process,
// with a row written to that table between executions by the same side or
// the other: each execution answers what a fresh prepare answers then.
TEST_F(RemoteManagerTest, AKeptQueryCallingAFunctionAnswersAsAFreshOne) {
  Exec(Database, "CREATE TABLE one (k INTEGER)");
  Exec(Database, "INSERT INTO one VALUES (1)");
  Exec(Database, "CREATE TABLE M (n INTEGER)");
  Exec(Database,
       "CREATE FUNCTION G() RETURNS INTEGER BEGIN DECLARE c CURSOR FOR s; DECLARE n INTEGER; "
       "PREPARE s FROM 'SELECT COUNT(*) FROM M'; OPEN c; FETCH FIRST FROM c INTO n; CLOSE c; "
       "RETURN n; END");
  const std::vector<std::string> texts = {
      "SELECT DISTINCT G() AS v FROM one",
      "SELECT G() AS v FROM one ORDER BY v",
      "SELECT MAX(G()) AS v FROM one GROUP BY k",
      "SELECT G() AS v FROM one",
  };
  // The first row of one execution of statement, its cursor given back.
  auto answer = [](TBRNStatementManager& statement, bool remote) {
    TBRNCursor* cursor = statement.ExecuteStatement();
    if (cursor == nullptr) return std::string("no cursor");
    std::string shown;
    try {
      shown = ShowFirstRow(*cursor);
    } catch (...) {
      shown = "failed";
    }
    if (remote)
      delete cursor;
    else
      static_cast<TBRNLocalStatementManager&>(statement).ReturnCursor(cursor);
    return shown;
  };
  int32_t rows = 0;
  for (const bool remote : {true, false}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    TBRNDatabaseManager* database = remote ? Database : LocalDatabase;
    Exec(database, "DELETE FROM M");
    rows = 0;
    std::vector<std::unique_ptr<TBRNStatementManager>> kept;
    for (const std::string& text : texts) kept.emplace_back(database->PrepareStatement(text));
    for (int32_t run = 0; run < 4; ++run) {
      const std::string expected = "v=" + std::to_string(rows);
      for (size_t i = 0; i < texts.size(); ++i) {
        std::unique_ptr<TBRNStatementManager> fresh(database->PrepareStatement(texts[i]));
        EXPECT_EQ(answer(*fresh, remote), expected) << texts[i] << " fresh, run " << run;
        if (!remote) {
          // A local statement is freed through its handle table.
          auto* local = static_cast<TBRNLocalStatementManager*>(fresh.release());
          TBRNLocalStatementManager::FreeStatement(local);
        }
        EXPECT_EQ(answer(*kept[i], remote), expected) << texts[i] << " kept, run " << run;
      }
      // This side writes at even runs, the other side at odd ones.
      const bool here = run % 2 == 0;
      Exec(here == remote ? Database : LocalDatabase,
           "INSERT INTO M VALUES (" + std::to_string(run) + ")");
      ++rows;
    }
    if (!remote)
      for (std::unique_ptr<TBRNStatementManager>& statement : kept) {
        auto* local = static_cast<TBRNLocalStatementManager*>(statement.release());
        TBRNLocalStatementManager::FreeStatement(local);
      }
  }
}

// Repeated executions of prepared statements on one database, each result
// read and freed before the next, while the descriptors they answer stay
// the same, change with the table (altered by another session, after which
// the same texts are prepared again) or alternate between statements of
// different columns: every result shows its own columns and values.
TEST_F(RemoteManagerTest, RepeatedResultsShowTheirOwnDescriptor) {
  const std::vector<std::string> sqls = {
      "SELECT * FROM Items WHERE ID = ?",
      "SELECT Name, ID FROM Items WHERE ID = ?",
      "SELECT ID FROM Items WHERE ID = ?",
  };
  std::vector<std::unique_ptr<TBRNStatementManager>> statements;
  auto prepare = [&] {
    for (const std::string& sql : sqls) statements.emplace_back(Database->PrepareStatement(sql));
  };
  prepare();
  struct Step {
    const char* Alter;  // run by the local session first ("" none)
    int32_t Statement;
    int32_t Key;
    const char* Expected;
  };
  const Step steps[] = {
      {"", 0, 3, "ID=3;Name=Item 3"},
      {"", 0, 4, "ID=4;Name=Item 4"},
      {"", 0, 4, "ID=4;Name=Item 4"},
      {"ALTER TABLE Items ADD COLUMN Price INTEGER", 0, 5, "ID=5;Name=Item 5;Price=null"},
      {"UPDATE Items SET Price = 7 WHERE ID = 6", 0, 6, "ID=6;Name=Item 6;Price=7"},
      {"", 1, 6, "Name=Item 6;ID=6"},
      {"", 0, 6, "ID=6;Name=Item 6;Price=7"},
      {"", 2, 8, "ID=8"},
      {"", 1, 8, "Name=Item 8;ID=8"},
      {"", 1, 9, "Name=Item 9;ID=9"},
      {"ALTER TABLE Items DROP COLUMN Price", 0, 9, "ID=9;Name=Item 9"},
      {"ALTER TABLE Items ALTER COLUMN Name AS VARCHAR(30)", 0, 10, "ID=10;Name=Item 10"},
      {"UPDATE Items SET Name = 'a longer name than twenty' WHERE ID = 11", 0, 11,
       "ID=11;Name=a longer name than twenty"},
      {"", 2, 41, "none"},
      {"", 0, 11, "ID=11;Name=a longer name than twenty"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    if (*step.Alter != '\0') {
      // Prepared statements keep the table open on the server.
      statements.clear();
      Exec(LocalDatabase, step.Alter);
      prepare();
    }
    TBRNStatementManager& statement = *statements[size_t(step.Statement)];
    statement.Params->GetItem(0)->SetAsInteger(step.Key);
    std::unique_ptr<TBRNCursor> cursor(statement.ExecuteStatement());
    ASSERT_NE(cursor, nullptr) << "step " << i;
    EXPECT_EQ(ShowFirstRow(*cursor), step.Expected) << "step " << i;
  }
  // A result still open while the same statement runs again keeps its
  // lists; the two show their own rows.
  statements[0]->Params->GetItem(0)->SetAsInteger(12);
  std::unique_ptr<TBRNCursor> first(statements[0]->ExecuteStatement());
  statements[0]->Params->GetItem(0)->SetAsInteger(13);
  std::unique_ptr<TBRNCursor> second(statements[0]->ExecuteStatement());
  EXPECT_EQ(ShowFirstRow(*second), "ID=13;Name=Item 13");
  EXPECT_EQ(ShowFirstRow(*first), "ID=12;Name=Item 12");
}

}  // namespace
}  // namespace brn
