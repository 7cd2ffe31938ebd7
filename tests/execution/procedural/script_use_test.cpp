// USE in a script or job body: the statements after it work on the
// database it names, USE without a name (or with the script's own database)
// returns to the script's database, and the script ends on its own database
// again. A stored procedure's body still may not contain USE.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execution/handles/local_script_manager.h"
#include "execution/queries/query_test_support.h"
#include "metadata/config/jobs.h"

namespace brn::testing {
namespace {

using UseRows = std::vector<std::vector<std::string>>;

struct ScriptUseTest : ::testing::Test, QueryWorkspace {
  void SetUp() override {
    CreateTable("Items", {{"ID", dtInteger}}, false);
    Execute(*Session, "CREATE DATABASE Depot PATH 'depot'");
    Depot =
        static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Depot", kBRNLockShared));
    RunOn(*Depot, "CREATE TABLE Stock (ID INTEGER)");
  }
  void TearDown() override {
    TBRNDatabaseManager* depot = Depot;
    if (depot != nullptr) Session->CloseDatabase(depot);
  }

  static void RunOn(TBRNLocalDatabaseManager& database, const std::string& sql) {
    auto* statement = static_cast<TBRNLocalStatementManager*>(database.PrepareStatement(sql));
    try {
      statement->ExecuteStatement();
    } catch (...) {
      TBRNLocalStatementManager::FreeStatement(statement);
      throw;
    }
    TBRNLocalStatementManager::FreeStatement(statement);
  }
  UseRows QueryOn(TBRNLocalDatabaseManager& database, const std::string& sql) {
    auto* statement = static_cast<TBRNLocalStatementManager*>(database.PrepareStatement(sql));
    UseRows rows;
    try {
      if (TBRNCursor* cursor = statement->ExecuteStatement()) rows = CursorRows(*cursor);
    } catch (...) {
      TBRNLocalStatementManager::FreeStatement(statement);
      throw;
    }
    TBRNLocalStatementManager::FreeStatement(statement);
    return rows;
  }

  // Prepares the script on Shop and runs it (twice: a second run starts
  // from the script's own database again).
  void RunScript(const std::string& body, int32_t runs = 1) {
    auto* script = static_cast<TBRNLocalScriptManager*>(
        Shop->PrepareScript("SCRIPT () BEGIN " + body + " END"));
    try {
      for (int32_t i = 0; i < runs; ++i) script->ExecuteScript();
    } catch (...) {
      TBRNLocalScriptManager::FreeScript(script);
      throw;
    }
    TBRNLocalScriptManager::FreeScript(script);
  }

  TBRNLocalDatabaseManager* Depot = nullptr;
};

TEST_F(ScriptUseTest, StatementsAfterUseWorkOnTheNamedDatabase) {
  RunScript(
      "USE Depot; EXECUTE IMMEDIATE 'INSERT INTO Stock VALUES (1)'; "
      "EXECUTE IMMEDIATE 'INSERT INTO Stock VALUES (2)';",
      2);
  EXPECT_EQ(QueryOn(*Depot, "SELECT ID FROM Stock ORDER BY ID"),
            (UseRows{{"1"}, {"1"}, {"2"}, {"2"}}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM Items"), (UseRows{{"0"}}));
}

TEST_F(ScriptUseTest, UseWithoutANameOrTheOwnNameReturnsToTheScriptsDatabase) {
  // After the first run the script is on Shop again: its second run's
  // first INSERT goes to Shop's Items, not to the Depot it ended in.
  RunScript(
      "EXECUTE IMMEDIATE 'INSERT INTO Items VALUES (1)'; USE Depot; "
      "EXECUTE IMMEDIATE 'INSERT INTO Stock VALUES (2)'; USE; "
      "EXECUTE IMMEDIATE 'INSERT INTO Items VALUES (3)'; USE Depot; USE Shop; "
      "EXECUTE IMMEDIATE 'INSERT INTO Items VALUES (4)'; USE Depot;",
      2);
  EXPECT_EQ(Query("SELECT ID FROM Items ORDER BY ID"),
            (UseRows{{"1"}, {"1"}, {"3"}, {"3"}, {"4"}, {"4"}}));
  EXPECT_EQ(QueryOn(*Depot, "SELECT ID FROM Stock ORDER BY ID"), (UseRows{{"2"}, {"2"}}));
}

// A run that fails after USE leaves the database it switched to as a
// completed run does: the next run starts on the script's own database, and
// the run's open of the other database is given back.
TEST_F(ScriptUseTest, AFailedRunLeavesTheDatabaseItSwitchedTo) {
  const int32_t opens = Depot->OpenCount;
  auto* script = static_cast<TBRNLocalScriptManager*>(Shop->PrepareScript(
      "SCRIPT () BEGIN EXECUTE IMMEDIATE 'INSERT INTO Items VALUES (1)'; USE Depot; "
      "EXECUTE IMMEDIATE 'INSERT INTO Stock VALUES (2)'; "
      "RAISE ERROR CODE 20008 MESSAGE 'fails in Depot'; END"));
  for (int32_t run = 0; run < 2; ++run) {
    try {
      script->ExecuteScript();
      ADD_FAILURE() << "the script completed";
    } catch (const EBRNException& error) {
      EXPECT_EQ(error.ErrorCode, 20008);
    }
    EXPECT_EQ(Depot->OpenCount, opens) << "run " << run + 1;
  }
  TBRNLocalScriptManager::FreeScript(script);
  EXPECT_EQ(Query("SELECT ID FROM Items ORDER BY ID"), (UseRows{{"1"}, {"1"}}));
  EXPECT_EQ(QueryOn(*Depot, "SELECT ID FROM Stock ORDER BY ID"), (UseRows{{"2"}, {"2"}}));
}

TEST_F(ScriptUseTest, AnUnknownDatabaseFailsTheScriptAndAProcedureMayNotUse) {
  EXPECT_THROW(RunScript("USE Nowhere; EXECUTE IMMEDIATE 'INSERT INTO Items VALUES (1)';"),
               EBRNException);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM Items"), (UseRows{{"0"}}));
  try {
    auto* statement = Prepare("CREATE PROCEDURE Hop() BEGIN USE Depot; END");
    statement->ExecuteStatement();
    FAIL() << "a procedure body took USE";
  } catch (const EBRNException& error) {
    EXPECT_EQ(error.ErrorCode, 700);
    EXPECT_NE(error.ErrorMessage.find("database operations not allowed"), std::string::npos)
        << error.ErrorMessage;
  }
}

TEST_F(ScriptUseTest, AJobBodyUsesAnotherDatabase) {
  Execute(*Session,
          "CREATE JOB Restock RUN AS Administrator FROM DATE '2026-01-01' TO DATE '2026-12-31' "
          "DAILY BETWEEN TIME '01:00:00' AND TIME '02:00:00' BEGIN USE Depot; "
          "EXECUTE IMMEDIATE 'INSERT INTO Stock VALUES (9)'; END");
  TBRNJob* job = Session->PrepareJob("Restock");
  ASSERT_NE(job, nullptr);
  Session->ExecuteJob(job);
  EXPECT_EQ(QueryOn(*Depot, "SELECT ID FROM Stock"), (UseRows{{"9"}}));
}

}  // namespace
}  // namespace brn::testing
