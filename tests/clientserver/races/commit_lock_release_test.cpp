// A transaction of one session (B) meets a catalog statement of another
// (A) on a table it lists, in one process and over the wire: A changes the
// table while B's transaction has written nothing, B reads another table
// and ends its transaction; the next catalog statement of A then goes
// ahead at once, whatever B's transaction listed and however it ended. A
// lock that the end of B's transaction kept would hold the catalog
// statement for the whole of the catalog lock's wait (about 100 s) and
// then fail with 300.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "clientserver/races/race_party.h"
#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/scripts/wire_script_driver.h"
#include "execution/execution_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/wait_test_support.h"
#include "sessions/databases/local_database_manager.h"

namespace brn::testing {
namespace {

// What a statement of the test answered: "ok", or the engine's code.
std::string CommitLockAnswer(TBRNDatabaseManager& database, const std::string& sql) {
  try {
    RunRaceSql(database, sql);
    return "ok";
  } catch (const EBRNException& error) {
    return std::to_string(error.ErrorCode) + " " + error.ErrorMessage;
  }
}

struct CommitLockCase {
  const char* Name;
  const char* Change;  // A's catalog statement while B's transaction runs
  const char* Lists;   // the tables B's transaction lists, comma-separated
  bool RollsBack;      // B ends with ROLLBACK, else COMMIT
};

// The database holds T, U and V; B reads U inside its transaction.
const CommitLockCase kCommitLockCases[] = {
    {"DROP of the listed table, COMMIT", "DROP TABLE T", "T", false},
    {"DROP of the listed table, ROLLBACK", "DROP TABLE T", "T", true},
    {"DROP of one of two listed tables", "DROP TABLE T", "T,U", false},
    {"DROP of one of all tables listed", "DROP TABLE T", "T,U,V", false},
    {"DROP of a table not listed, which leaves every table listed", "DROP TABLE V", "T,U",
     false},
    {"ALTER of the listed table", "ALTER TABLE T ADD COLUMN C INTEGER", "T", false},
    {"RENAME of the listed table", "RENAME TABLE T TO T2", "T", false},
};

// The cases on two sessions of one database, each case on tables made
// anew. closeB ends B's hold of the database (its close), which lets a
// statement held by a lock that B's transaction left go on.
void RunCommitLockCases(TBRNDatabaseManager& a, TBRNDatabaseManager& b,
                        const std::function<void()>& closeB) {
  int round = 0;
  for (const CommitLockCase& c : kCommitLockCases) {
    SCOPED_TRACE(c.Name);
    ++round;
    for (const char* drop : {"T", "T2", "U", "V"})
      CommitLockAnswer(a, std::string("DROP TABLE ") + drop);
    for (const char* create : {"T", "U", "V"})
      ASSERT_EQ(CommitLockAnswer(a, std::string("CREATE TABLE ") + create + " (ID INTEGER)"), "ok");
    ASSERT_EQ(CommitLockAnswer(a, "INSERT INTO U VALUES (1)"), "ok");

    TBRNStringsList tables;
    std::string lists = c.Lists;
    for (size_t comma; (comma = lists.find(',')) != std::string::npos; lists.erase(0, comma + 1))
      tables.Add(lists.substr(0, comma));
    tables.Add(lists);
    b.StartTransaction(tables, 2000);
    // A transaction that wrote nothing does not hold the catalog
    // statement off.
    EXPECT_EQ(CommitLockAnswer(a, c.Change), "ok");
    EXPECT_EQ(CommitLockAnswer(b, "SELECT COUNT(*) FROM U"), "ok");
    if (c.RollsBack)
      b.Rollback();
    else
      b.Commit(false, false);

    // A's next catalog statement and writes go ahead: run in a thread, and
    // given far longer than they need; when one is still held, B's close
    // lets it end.
    const std::string name = "N" + std::to_string(round);
    std::future<std::string> after = std::async(std::launch::async, [&] {
      for (const std::string& sql :
           {"CREATE TABLE " + name + " (ID INTEGER)", "INSERT INTO " + name + " VALUES (1)",
            std::string("INSERT INTO U VALUES (2)")}) {
        const std::string answer = CommitLockAnswer(a, sql);
        if (answer != "ok") return sql + ": " + answer;
      }
      return std::string("ok");
    });
    const bool ended =
        after.wait_for(WaitBound(std::chrono::milliseconds(2000))) == std::future_status::ready;
    EXPECT_TRUE(ended) << "A waits for a lock that the end of B's transaction left";
    if (!ended) {
      closeB();
      EXPECT_EQ(after.get(), "ok");
      return;
    }
    EXPECT_EQ(after.get(), "ok");
    EXPECT_EQ(CommitLockAnswer(a, "DROP TABLE " + name), "ok");
  }
}

struct CommitLockReleaseTest : ::testing::Test {
  CommitLockReleaseTest() { InstallExecution(); }
};

TEST_F(CommitLockReleaseTest, InOneProcess) {
  TestEngine env;
  auto sessionA = env.OpenSession("A");
  sessionA->Login("Administrator", "GlenHarbor");
  RunRaceSql(*sessionA->ConfigurationDatabase, "CREATE DATABASE Shop PATH 'shop'");
  TBRNDatabaseManager* a = sessionA->OpenDatabase("Shop", kBRNLockShared);
  auto sessionB = env.OpenSession("B");
  sessionB->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* b = sessionB->OpenDatabase("Shop", kBRNLockShared);
  RunCommitLockCases(*a, *b, [&] {
    sessionB->CloseDatabase(b);
  });
  if (b != nullptr) sessionB->CloseDatabase(b);
  sessionA->CloseDatabase(a);
}

TEST_F(CommitLockReleaseTest, OverTheWire) {
  TempFolder folder;
  ScriptServer server(folder.Path);
  const ScriptServerAddress address = server.Address();
  TBRNEngineManager clientEngine;
  auto sessionA = ConnectScriptClient(clientEngine, address, "commit:A", "A");
  TBRNDatabaseManager* configuration = sessionA->OpenDatabase("Configuration", kBRNLockShared);
  RunRaceSql(*configuration, "CREATE DATABASE Shop PATH 'shop'");
  sessionA->CloseDatabase(configuration);
  TBRNDatabaseManager* a = sessionA->OpenDatabase("Shop", kBRNLockShared);
  auto sessionB = ConnectScriptClient(clientEngine, address, "commit:B", "B");
  TBRNDatabaseManager* b = sessionB->OpenDatabase("Shop", kBRNLockShared);
  RunCommitLockCases(*a, *b, [&] {
    sessionB->CloseDatabase(b);
  });
  if (b != nullptr) sessionB->CloseDatabase(b);
  sessionA->CloseDatabase(a);
  sessionB->Logout();
  sessionA->Logout();
}

}  // namespace
}  // namespace brn::testing
