// Statement handles: registration in the database's table and the
// session's index, failures of prepare, execute and free, the status texts
// of queries and data changes, the parameters they expose, and what a
// handle leaves behind.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "execution/execution_test_support.h"
#include "foundation/values/param_value.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/tables.h"
#include "metadata/config/config.h"
#include "metadata/config/users_roles.h"
#include "sessions/local/evaluator_factory.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"

namespace brn::testing {
namespace {

// The objects registered in table.
int32_t Registered(const TBRNHandleObjects& table) {
  // NextObject walks the table by advancing handle from 0 and filling object, so the count is the
  // number of registered objects, whatever their handles are.
  int32_t count = 0;
  int32_t handle = 0;
  TBRNHandleObject* object = nullptr;
  while (table.NextObject(handle, object)) ++count;
  return count;
}

// Every handle here is prepared on the session's Configuration database, so HandleCount looks only
// at that database's table, not at the session's index.
struct StatementHandleTest : StatementTest {
  TBRNLocalDatabaseManager& Database() { return *Session->ConfigurationDatabase; }
  int32_t HandleCount() { return Registered(Database().Statements); }
};

TEST_F(StatementHandleTest, ASyntaxErrorReportsItsPositionLogs250AndLeavesNoHandle) {
  const size_t logged = ReadLog(*Session).size();
  const std::string sql = "CREATE ROLE Clerks\n    DESCRIPTON 'Office'";
  try {
    Database().PrepareStatement(sql);
    FAIL() << "the statement was prepared";
  } catch (const EBRNException& error) {
    EXPECT_EQ(error.ErrorCode, kSQLTextErrorCode);
    EXPECT_EQ(error.ErrorLine, 2);
    EXPECT_EQ(error.ErrorColumn, 5);
    EXPECT_NE(error.ErrorMessage.find("line 2 and column 5"), std::string::npos)
        << error.ErrorMessage;
  }
  // Only events logged after the count taken above are inspected, so earlier activity of the
  // fixture's session does not disturb the check.
  std::vector<TBRNLogEvent> errors = ErrorsAfter(*Session, logged);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Function, kBRNOperationPrepareStatement);
  EXPECT_EQ(errors[0].ErrorCode, kSQLTextErrorCode);
  // A failed prepare must leave nothing behind: neither the database's table nor the session's
  // index holds a handle.
  EXPECT_EQ(HandleCount(), 0);
  EXPECT_EQ(Session->Statements.GetCount(), 0);
}

TEST_F(StatementHandleTest, AStatementOfALargerTextReportsItsOwnPosition) {
  // The 7 and 3 give the statement's place inside a larger text; the message must name that line
  // and column.
  auto outcome = Outcome([&] { Database().PrepareStatementEx("CREATE ROLE 12", 7, 3); });
  EXPECT_EQ(outcome.first, kSQLTextErrorCode);
  EXPECT_NE(outcome.second.find("line 7 and column 3"), std::string::npos) << outcome.second;
  EXPECT_EQ(HandleCount(), 0);
}

TEST_F(StatementHandleTest, DmlStatementsPrepareRegisterAndRun) {
  Execute(*Session, "CREATE DATABASE Shop PATH 'shop'");
  auto* shop =
      static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Shop", kBRNLockShared));
  // The table is built through the catalog API rather than SQL, so the DML statements below run
  // against a table that no DDL statement of this test created.
  TBRNBaseTable* table = shop->CreateTable("Items");
  auto column = std::make_unique<TBRNColumn>(shop->Catalog.get());
  column->Name = "ID";
  column->SetDataType(dtInteger);
  table->Columns->AddObject(column.get());
  // Releasing only after AddObject hands the column to the list; releasing first would leak it if
  // AddObject threw.
  column.release();
  shop->CommitCreateTable(table);
  for (const char* sql :
       {"DELETE FROM Items", "UPDATE Items SET ID = 1", "INSERT INTO Items (ID) VALUES (?)"}) {
    SCOPED_TRACE(sql);
    auto* statement = static_cast<TBRNLocalStatementManager*>(shop->PrepareStatement(sql));
    // Each prepared handle is counted once in the database's table and once in the session's
    // index.
    EXPECT_EQ(Registered(shop->Statements), 1);
    EXPECT_EQ(Session->Statements.GetCount(), 1);
    // Only the INSERT has a "?", so only it exposes a parameter to fill; DELETE and UPDATE expose
    // none.
    if (statement->Params->GetCount() > 0) statement->Params->GetItem(0)->SetAsInteger(7);
    auto outcome = Outcome([&] { statement->ExecuteStatement(); });
    EXPECT_EQ(outcome.first, 0) << outcome.second;
    TBRNLocalStatementManager::FreeStatement(statement);
    // Freeing removes the handle from the database's table, so every iteration starts again from
    // zero registered handles.
    EXPECT_EQ(Registered(shop->Statements), 0);
  }
  // The derived pointer is copied into a base-class variable before it is handed to CloseDatabase,
  // the same pattern used at every close in this file.
  TBRNDatabaseManager* opened = shop;
  Session->CloseDatabase(opened);
}

// Statements left prepared, with the cursors their execution opened, go
// with the database before the tables they read close under them.
TEST_F(StatementHandleTest, ClosingTheDatabaseFreesExecutedStatementsBeforeItsTables) {
  Execute(*Session, "CREATE DATABASE Depot PATH 'depot'");
  auto* depot =
      static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Depot", kBRNLockShared));
  auto* create = static_cast<TBRNLocalStatementManager*>(
      depot->PrepareStatement("CREATE TABLE Items (ID INTEGER)"));
  create->ExecuteStatement();
  // The CREATE TABLE handle is freed at once, so the four handles counted below are only those
  // left prepared after executing.
  TBRNLocalStatementManager::FreeStatement(create);
  for (const char* sql : {"INSERT INTO Items (ID) VALUES (1)", "UPDATE Items SET ID = 2",
                          "SELECT ID FROM Items WHERE ID > 0", "DELETE FROM Items WHERE ID = 5"}) {
    SCOPED_TRACE(sql);
    auto* statement = static_cast<TBRNLocalStatementManager*>(depot->PrepareStatement(sql));
    auto outcome = Outcome([&] { statement->ExecuteStatement(); });
    EXPECT_EQ(outcome.first, 0) << outcome.second;
  }
  EXPECT_EQ(Registered(depot->Statements), 4);
  TBRNDatabaseManager* opened = depot;
  // The close must free those four handles, with their cursors, before it closes the table they
  // read; the test checks that this order raises nothing.
  EXPECT_NO_THROW(Session->CloseDatabase(opened));
  // Freeing through the database's close also removes each handle from the session's index.
  EXPECT_EQ(Session->Statements.GetCount(), 0);
}

TEST_F(StatementHandleTest, AHandleIsInBothTablesUntilItIsFreed) {
  auto* first =
      static_cast<TBRNLocalStatementManager*>(Database().PrepareStatement("CREATE ROLE A"));
  auto* second =
      static_cast<TBRNLocalStatementManager*>(Database().PrepareStatement("CREATE ROLE B"));
  EXPECT_EQ(HandleCount(), 2);
  // The two tables use different keys: the database's table is looked up by Handle, the session's
  // index by the registration's session handle.
  EXPECT_EQ(Database().Statements.FindObject(first->Handle), first);
  EXPECT_EQ(Session->Statements.Find(second->Registration.GetSessionHandle()), second);
  EXPECT_EQ(first->CursorName, "Query");
  EXPECT_EQ(first->Params->GetCount(), 0);
  TBRNLocalStatementManager::FreeStatement(first);
  // FreeStatement takes the pointer by reference and sets it to null, so the caller cannot use the
  // freed handle.
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(HandleCount(), 1);
  // The second handle is left registered on purpose, to be freed when the session ends.
  EXPECT_EQ(Session->Statements.GetCount(), 1);
  // The handle still registered goes with the session.
}

TEST_F(StatementHandleTest, ClosingItsDatabaseFreesTheHandle) {
  Execute(*Session, "CREATE DATABASE Sales PATH 'sales'");
  TBRNDatabaseManager* sales = Session->OpenDatabase("Sales", kBRNLockShared);
  sales->PrepareStatement("CREATE ROLE A");
  EXPECT_EQ(Registered(sales->Statements), 1);
  EXPECT_EQ(Session->Statements.GetCount(), 1);
  Session->CloseDatabase(sales);
  EXPECT_EQ(Session->Statements.GetCount(), 0);
  // Reopening shows that a handle freed by the close does not reappear in the database's table.
  TBRNDatabaseManager* again = Session->OpenDatabase("Sales", kBRNLockShared);
  EXPECT_EQ(Registered(again->Statements), 0);
  Session->CloseDatabase(again);
}

// A session evaluator that cannot run the handle's tree makes its
// un-prepare fail.
struct BrokenEvaluator {
  explicit BrokenEvaluator(TBRNLocalSessionManager& session)
      : session_(session),
        saved_(std::exchange(session.Evaluator, std::make_unique<TBRNSessionStubEvaluator>())) {}
  // Restoring in the destructor brings back the real evaluator even when an expectation inside the
  // scope fails.
  ~BrokenEvaluator() { session_.Evaluator = std::move(saved_); }
  TBRNLocalSessionManager& session_;
  std::unique_ptr<TBRNExpressionEvaluator> saved_;
};

TEST_F(StatementHandleTest, AFailedFreeIsLoggedAs252AndLeavesNoHandle) {
  auto* statement =
      static_cast<TBRNLocalStatementManager*>(Database().PrepareStatement("CREATE ROLE A"));
  const size_t logged = ReadLog(*Session).size();
  {
    // The block scope restores the evaluator before the checks below and before the fixture's
    // teardown, which need the real one.
    BrokenEvaluator broken(*Session);
    EXPECT_THROW(TBRNLocalStatementManager::FreeStatement(statement), std::exception);
  }
  // Even when the free throws, the pointer is cleared and the handle has left both tables, so a
  // failed free never leaves a dangling registration.
  EXPECT_EQ(statement, nullptr);
  EXPECT_EQ(HandleCount(), 0);
  EXPECT_EQ(Session->Statements.GetCount(), 0);
  std::vector<TBRNLogEvent> errors = ErrorsAfter(*Session, logged);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Function, kBRNOperationFreeStatement);
}

TEST_F(StatementHandleTest, TheDestructorLogsAFailureAndNeverRaises) {
  Execute(*Session, "CREATE DATABASE Sales PATH 'sales'");
  TBRNDatabaseManager* sales = Session->OpenDatabase("Sales", kBRNLockShared);
  sales->PrepareStatement("CREATE ROLE A");
  const size_t logged = ReadLog(*Session).size();
  {
    BrokenEvaluator broken(*Session);
    // Here the handle is freed by the database's close rather than by FreeStatement, and the
    // failure must be logged as a free without escaping the close.
    EXPECT_NO_THROW(Session->CloseDatabase(sales));
  }
  EXPECT_EQ(Session->Statements.GetCount(), 0);
  std::vector<TBRNLogEvent> errors = ErrorsAfter(*Session, logged);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Function, kBRNOperationFreeStatement);
}

TEST_F(StatementHandleTest, ExecutingAgainRunsTheStatementAgain) {
  Execute(*Session, "CREATE ROLE Clerks");
  PreparedStatement drop(*Session, "DROP ROLE Clerks");
  drop->ExecuteStatement();
  // The first execution removes the role.
  EXPECT_EQ(Config().Roles->FindByName("Clerks", false), nullptr);
  auto outcome = Outcome([&] { drop->ExecuteStatement(); });
  // The second execution runs the statement again against a database where the role no longer
  // exists and fails with 401, so the handle does not replay a cached result.
  EXPECT_EQ(outcome.first, 401) << outcome.second;
  Execute(*Session, "CREATE ROLE Clerks");
  drop->ExecuteStatement();
  EXPECT_EQ(Config().Roles->FindByName("Clerks", false), nullptr);
}

// A database with a keyed table "Items" (ID, Name) holding 1, 2 and 3, and
// the session's status texts.
struct StatementStatusTest : StatementTest {
  void SetUp() override {
    Execute(*Session, "CREATE DATABASE Shop PATH 'shop'");
    Shop = static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Shop", kBRNLockShared));
    for (const char* sql :
         {"CREATE TABLE Items (ID INTEGER NOT NULL PRIMARY KEY, Name VARCHAR(10))",
          "INSERT INTO Items (ID, Name) VALUES (1, 'a')",
          "INSERT INTO Items (ID, Name) VALUES (2, 'b')",
          "INSERT INTO Items (ID, Name) VALUES (3, 'c')"})
      Run(sql);
    // The hook is installed only after the rows are inserted, so setup statements add no status
    // texts.
    Session->Events.OnStatusMessage = [this](const std::string& text) { Status.push_back(text); };
  }
  void TearDown() override {
    TBRNDatabaseManager* shop = Shop;
    Session->CloseDatabase(shop);
  }

  TBRNLocalStatementManager* Prepare(const std::string& sql) {
    return static_cast<TBRNLocalStatementManager*>(Shop->PrepareStatement(sql));
  }
  static void Free(TBRNLocalStatementManager*& statement) {
    TBRNLocalStatementManager::FreeStatement(statement);
  }
  // Prepares, executes and frees sql (a result cursor goes with the handle).
  void Run(const std::string& sql) {
    // Free comes before the ASSERT so a failed statement still releases its handle before the test
    // stops.
    TBRNLocalStatementManager* statement = Prepare(sql);
    auto outcome = Outcome([&] { statement->ExecuteStatement(); });
    Free(statement);
    ASSERT_EQ(outcome.first, 0) << sql << ": " << outcome.second;
  }
  // The rows of a query, each value as text.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    TBRNLocalStatementManager* statement = Prepare(sql);
    std::vector<std::vector<std::string>> rows;
    // A statement that is not a query returns no cursor, and then no rows are collected.
    if (TBRNCursor* cursor = statement->ExecuteStatement()) {
      std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
      for (bool on = cursor->FirstRow(); on && !cursor->GetEof(); on = cursor->NextRow()) {
        cursor->ReadRow(*row);
        std::vector<std::string> values;
        TBRNCursorColumns& columns = cursor->GetCursorColumns();
        for (int32_t i = 0; i < columns.Count(); ++i)
          values.push_back(
              row->Values.GetItem(columns.GetColumn(i)->GetTableColumn()->Index)->GetAsString());
        rows.push_back(std::move(values));
      }
    }
    // The cursor belongs to the handle, so the rows are copied into text before the handle is
    // freed.
    Free(statement);
    return rows;
  }

  // The status texts of one execution of sql (the handle freed after it)
  // and its failure code (0 when it ran).
  std::pair<std::vector<std::string>, int32_t> Statuses(const std::string& sql) {
    TBRNLocalStatementManager* statement = Prepare(sql);
    // Cleared after the prepare, so only the execution's texts are returned.
    Status.clear();
    // A result cursor goes with the handle.
    auto outcome = Outcome([&] { statement->ExecuteStatement(); });
    Free(statement);
    return {Status, outcome.first};
  }

  TBRNLocalDatabaseManager* Shop = nullptr;
  std::vector<std::string> Status;
};

// The text without the seconds, which depend on the machine.
std::string WithoutSeconds(const std::string& text) {
  // The last " in " marks the timing: "..., 2 rows were affected in 0.01 seconds" becomes "..., 2
  // rows were affected".
  const size_t at = text.rfind(" in ");
  return at == std::string::npos ? text : text.substr(0, at);
}

TEST_F(StatementStatusTest, QueriesAndDataChangesReportTheirStartRowsAndEnd) {
  struct StatusCase {
    std::string Sql;
    std::string End;
  };
  // The cases share one table and run in order: IDs 2 and 3 exceed 1 (2 rows); 4 is added (1); IDs
  // 1, 2 and 3 are below 4 (3); 3 and 4 are deleted (2); ID 1 then already exists (0).
  const std::vector<StatusCase> cases = {
      {"SELECT ID FROM Items WHERE ID > 1",
       "The statement was executed successfully, 2 rows were affected"},
      {"INSERT INTO Items (ID, Name) VALUES (4, 'd')",
       "The statement was executed successfully, 1 rows were affected"},
      {"UPDATE Items SET Name = 'z' WHERE ID < 4",
       "The statement was executed successfully, 3 rows were affected"},
      {"DELETE FROM Items WHERE ID >= 3",
       "The statement was executed successfully, 2 rows were affected"},
      // A duplicate key stops the insert: the end is reported all the same.
      {"INSERT INTO Items (ID, Name) VALUES (1, 'x')",
       "The execution of the statement did not complete, 0 rows were affected"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    const auto [texts, code] = Statuses(c.Sql);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Executing the statement...");
    EXPECT_EQ(WithoutSeconds(texts[1]), c.End);
    EXPECT_TRUE(texts[1].ends_with(" seconds")) << texts[1];
    // A failure code is expected exactly when the end text says the execution did not complete.
    EXPECT_EQ(code != 0, c.End.find("did not complete") != std::string::npos);
  }
  // Other statements report through their handlers, never as "statement".
  for (const std::string sql :
       {"CREATE INDEX ByName ON Items (Name)", "DROP INDEX ByName FROM Items"}) {
    for (const std::string& text : Statuses(sql).first)
      EXPECT_EQ(text.find("statement"), std::string::npos) << text;
  }
}

// Only the statements run by their handlers (VERIFY TABLE, REPAIR TABLE)
// set an execution result; a data change leaves it false.
TEST_F(StatementStatusTest, ADataChangeLeavesTheExecutionResultFalse) {
  for (const char* sql : {"INSERT INTO Items (ID, Name) VALUES (4, 'd')",
                          "UPDATE Items SET Name = 'z' WHERE ID < 4", "DELETE FROM Items WHERE ID >= 3"}) {
    SCOPED_TRACE(sql);
    TBRNLocalStatementManager* statement = Prepare(sql);
    auto outcome = Outcome([&] { statement->ExecuteStatement(); });
    EXPECT_EQ(outcome.first, 0) << outcome.second;
    // The rows-affected count is positive, so a false execution result cannot be blamed on a
    // statement that changed nothing.
    EXPECT_GT(statement->GetRowsAffected(), 0);
    EXPECT_FALSE(statement->GetExecutionResult());
    Free(statement);
  }
}

// A privilege taken away reaches a statement prepared before: its next
// execution is refused, and a grant given back lets it run again.
TEST_F(StatementStatusTest, ARevokeReachesAStatementPreparedBeforeIt) {
  Run("CREATE USER Clerk PASSWORD 'c1'");
  Run("GRANT SELECT, UPDATE ON TABLE Items TO Clerk");
  std::unique_ptr<TBRNLocalSessionManager> clerk = OtherSession("Clerk", "c1");
  // The clerk's own session opens Shop and prepares the queries once, before any privilege
  // changes.
  auto* shop =
      static_cast<TBRNLocalDatabaseManager*>(clerk->OpenDatabase("Shop", kBRNLockShared));
  struct ReadCase {
    const char* Sql;
    int32_t Rows;
  };
  // With the parameter set to 2 over IDs 1, 2 and 3, the plain query and the join each answer IDs
  // 2 and 3, and COUNT answers one row.
  const ReadCase reads[] = {
      {"SELECT ID, Name FROM Items WHERE ID >= ?", 2},
      {"SELECT I.ID FROM Items I INNER JOIN Items J ON J.ID = I.ID WHERE I.ID >= ?", 2},
      {"SELECT COUNT(*) FROM Items WHERE ID >= ?", 1},
  };
  std::vector<TBRNLocalStatementManager*> statements;
  for (const ReadCase& c : reads)
    statements.push_back(static_cast<TBRNLocalStatementManager*>(shop->PrepareStatement(c.Sql)));
  // The parameter is set before each run; ReturnCursor hands the cursor back so the handle can run
  // again, and a refused execution throws before reaching it.
  auto runAll = [&](int32_t expectedCode) {
    for (size_t i = 0; i < statements.size(); ++i) {
      SCOPED_TRACE(reads[i].Sql);
      statements[i]->Params->GetItem(0)->SetAsInteger(2);
      auto outcome = Outcome([&] {
        TBRNCursor* cursor = statements[i]->ExecuteStatement();
        EXPECT_EQ(cursor->GetRowCount(), reads[i].Rows);
        statements[i]->ReturnCursor(cursor);
      });
      EXPECT_EQ(outcome.first, expectedCode) << outcome.second;
    }
  };
  runAll(0);
  // A new table grants Public its default set, Select among it.
  Run("REVOKE SELECT ON TABLE Items FROM Clerk, Public");
  // The refusal must repeat on a second execution of the same handles, not only on the first after
  // the revoke.
  runAll(503);
  runAll(503);
  // Select is granted back only to Clerk; Public still lacks it, so these runs rely on the grant
  // to Clerk alone.
  Run("GRANT SELECT ON TABLE Items TO Clerk");
  runAll(0);
  for (TBRNLocalStatementManager*& statement : statements)
    TBRNLocalStatementManager::FreeStatement(statement);
  TBRNDatabaseManager* opened = shop;
  clerk->CloseDatabase(opened);
}

TEST_F(StatementStatusTest, AFailureIsLoggedAsExecuteStatementAfterTheHandlersOwnEvent) {
  struct LogCase {
    std::string Sql;
    std::vector<int32_t> Operations;
  };
  const std::vector<LogCase> cases = {
      // The insert logs its own failure first.
      {"INSERT INTO Items (ID, Name) VALUES (2, 'x')", {235, kBRNOperationExecuteStatement}},
      {"SELECT SUM(CAST(Name AS INTEGER)) FROM Items", {kBRNOperationExecuteStatement}},
      // CREATE TABLE logs its own failure first.
      {"CREATE TABLE Items (A INTEGER)", {120, kBRNOperationExecuteStatement}},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    const size_t logged = ReadLog(*Session).size();
    EXPECT_NE(Statuses(c.Sql).second, 0);
    std::vector<int32_t> operations;
    for (const TBRNLogEvent& event : ErrorsAfter(*Session, logged))
      operations.push_back(event.Function);
    EXPECT_EQ(operations, c.Operations);
  }
}

TEST_F(StatementStatusTest, CreateTableAsExposesTheParametersOfItsQuery) {
  TBRNLocalStatementManager* create = Prepare(
      "CREATE TABLE Picked AS SELECT ID, Name FROM Items WHERE ID >= ? AND Name <> ? "
      "WITH DATA");
  // Each "?" of the inner query becomes a parameter of the CREATE TABLE handle: two here.
  ASSERT_EQ(create->Params->GetCount(), 2);
  create->Params->GetItem(0)->SetAsInteger(2);
  // ID >= 2 keeps 2 and 3, and Name <> 'c' drops 3, so Picked must hold only (2, b).
  create->Params->GetItem(1)->SetAsString("c");
  // CREATE TABLE ... AS returns no cursor even though it runs a query.
  auto outcome = Outcome([&] { EXPECT_EQ(create->ExecuteStatement(), nullptr); });
  EXPECT_EQ(outcome.first, 0) << outcome.second;
  Free(create);
  EXPECT_EQ(Rows("SELECT ID, Name FROM Picked"),
            (std::vector<std::vector<std::string>>{{"2", "b"}}));
  // Other definition statements expose none.
  for (const char* sql :
       {"CREATE TABLE Plain (A INTEGER)", "CREATE INDEX ByName ON Items (Name)"}) {
    SCOPED_TRACE(sql);
    TBRNLocalStatementManager* statement = Prepare(sql);
    // Definitions without a query, such as a plain CREATE TABLE or a CREATE INDEX, expose no
    // parameters.
    EXPECT_EQ(statement->Params->GetCount(), 0);
    Free(statement);
  }
}

}  // namespace
}  // namespace brn::testing
