// A server asked to stop while clients are connected: idle clients, a
// client killed in the middle of a long request, and clients waiting
// without a time limit for a table another client holds in a transaction.
// The stop ends within seconds, and the database's tables then open and
// verify clean.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/scripts/wire_script_driver.h"
#include "execution/execution_test_support.h"
#include "foundation/text/string_list.h"
#include "foundation/wait_test_support.h"
#include "sessions/databases/local_database_manager.h"
#include "storage/cursors/cursor.h"
#include "storage/tables/child_process.h"

namespace brn::testing {
namespace {

// The longest a stop may take here: seconds, well below every lock wait a
// request may be in (a table's transaction lock waits about 98 s).
constexpr int64_t kStopWithinMs = WaitBound(std::chrono::seconds(1)).count();

void Exec(TBRNDatabaseManager& database, const std::string& sql) {
  std::unique_ptr<TBRNStatementManager> statement(database.PrepareStatement(sql));
  std::unique_ptr<TBRNCursor> cursor(statement->ExecuteStatement());
}

struct ServerStopTest : ::testing::Test {
  ServerStopTest() { InstallExecution(); }
};

// Stops the server and expects the stop to end within kStopWithinMs.
void ExpectStopWithinSeconds(std::unique_ptr<ScriptServer>& server) {
  const auto stopStart = std::chrono::steady_clock::now();
  server.reset();
  const int64_t stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - stopStart)
                             .count();
  std::printf("the server stopped in %lld ms\n", static_cast<long long>(stopMs));
  EXPECT_LT(stopMs, kStopWithinMs);
}

// A session of a fresh in-process engine over the stopped server's
// configuration, logged in as the administrator.
std::unique_ptr<TBRNLocalSessionManager> OpenChecker(TBRNEngineManager& engine,
                                                     const std::string& configPath) {
  engine.Settings->SetConfigPath(configPath);
  auto session = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
  session->OpenSession("host", "Checker", "");
  session->Login("Administrator", "GlenHarbor");
  return session;
}

TEST_F(ServerStopTest, EndsWithinSecondsWithIdleKilledAndWaitingClients) {
  TempFolder folder;
  auto server = std::make_unique<ScriptServer>(folder.Path);
  const ScriptServerAddress address = server->Address();
  TBRNEngineManager clientEngine;
  auto connect = [&](const std::string& name) {
    return ConnectScriptClient(clientEngine, address, "stop:" + name, name);
  };
  auto holder = connect("Holder");
  {
    TBRNDatabaseManager* configuration = holder->OpenDatabase("Configuration", kBRNLockShared);
    Exec(*configuration, "CREATE DATABASE Shop PATH 'shop'");
    holder->CloseDatabase(configuration);
  }
  TBRNDatabaseManager* held = holder->OpenDatabase("Shop", kBRNLockShared);
  Exec(*held, "CREATE TABLE D (n INTEGER NOT NULL PRIMARY KEY)");
  Exec(*held, "INSERT INTO D VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
  Exec(*held, "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
  Exec(*held, "INSERT INTO T VALUES (1, 1), (2, 2)");
  Exec(*held, "CREATE TABLE Big (ID INTEGER NOT NULL, V INTEGER)");

  // Idle clients, each with the database open.
  std::vector<std::unique_ptr<TBRNRemoteSessionManager>> idle;
  for (int32_t i = 0; i < 3; ++i) {
    idle.push_back(connect("Idle" + std::to_string(i)));
    idle.back()->OpenDatabase("Shop", kBRNLockShared);
  }

  // A client process killed while the server runs its long request (ten
  // million rows: a minute and more).
  int started[2];
  ASSERT_EQ(pipe(started), 0);
  const pid_t killed = Fork([&] {
    close(started[0]);
    TBRNEngineManager engine;
    auto session = ConnectScriptClient(engine, address, "stop:Killed", "Killed");
    TBRNDatabaseManager* shop = session->OpenDatabase("Shop", kBRNLockShared);
    const char byte = 1;
    if (write(started[1], &byte, 1) != 1) return 2;
    Exec(*shop,
         "INSERT INTO Big SELECT a.n * 1000000 + b.n * 100000 + c.n * 10000 + d.n * 1000 + "
         "e.n * 100 + f.n * 10 + g.n, a.n FROM D a, D b, D c, D d, D e, D f, D g");
    return 0;
  });
  close(started[1]);
  char byte = 0;
  ASSERT_EQ(read(started[0], &byte, 1), 1);
  close(started[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(killed, SIGKILL);
  Wait(killed);

  // A client process killed while it holds what a session can hold: a
  // transaction over D with a changed row, a row of T locked through a
  // cursor, and a statement prepared on T.
  int holding[2];
  ASSERT_EQ(pipe(holding), 0);
  const pid_t holderKilled = Fork([&] {
    close(holding[0]);
    TBRNEngineManager engine;
    auto session = ConnectScriptClient(engine, address, "stop:Dead", "Dead");
    TBRNDatabaseManager* shop = session->OpenDatabase("Shop", kBRNLockShared);
    TBRNStringsList listed;
    listed.Add("D");
    shop->StartTransaction(listed, -1);
    Exec(*shop, "UPDATE D SET n = n WHERE n = 1");
    TBRNStatementManager* kept = shop->PrepareStatement("SELECT V FROM T WHERE ID = 2");
    (void)kept;
    TBRNCursor* cursor = shop->OpenTable("", "T", false, false);
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    cursor->FirstRow();
    cursor->GetCurrentRow(*row, true);
    const char byte = 1;
    if (write(holding[1], &byte, 1) != 1) return 2;
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 3;
  });
  close(holding[1]);
  ASSERT_EQ(read(holding[0], &byte, 1), 1);
  close(holding[0]);
  kill(holderKilled, SIGKILL);
  Wait(holderKilled);

  // A client that waits, without a time limit, for the table that another
  // client's transaction holds.
  TBRNStringsList tables;
  tables.Add("T");
  held->StartTransaction(tables, -1);
  Exec(*held, "UPDATE T SET V = 10 WHERE ID = 2");
  auto waiter = connect("Waiter");
  TBRNDatabaseManager* waiting = waiter->OpenDatabase("Shop", kBRNLockShared);
  std::atomic<bool> waitEnded{false};
  std::thread wait([&] {
    try {
      waiting->StartTransaction(tables, -1);
    } catch (const std::exception&) {
      // The stop ends the wait with the connection.
    }
    waitEnded = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(waitEnded.load()) << "the waiting client got the table";

  ExpectStopWithinSeconds(server);
  wait.join();

  // The tables were closed cleanly: a fresh engine opens the database, the
  // holder's uncommitted change is gone and both tables verify clean.
  TBRNEngineManager engine;
  auto session = OpenChecker(engine, folder.Path);
  auto* shop =
      static_cast<TBRNLocalDatabaseManager*>(session->OpenDatabase("Shop", kBRNLockShared));
  ASSERT_NE(shop, nullptr);
  for (const char* table : {"T", "D", "Big"}) {
    bool errors = true;
    EXPECT_NO_THROW(errors = shop->VerifyTable(table, false)) << table;
    EXPECT_FALSE(errors) << table;
  }
  TBRNDatabaseManager* closing = shop;
  session->CloseDatabase(closing);
}

// A client waits, without a time limit, for a table whose Transaction lock
// a killed client's session holds (the sweep is off here, so nothing frees
// it before the stop): its connection thread waits in the lock for about
// 98 s unless the stop ends the wait. The stop ends within seconds, the
// waiter gets an error, and the tables verify clean afterwards.
TEST_F(ServerStopTest, EndsWithinSecondsWhileAClientWaitsForADeadClientsTable) {
  TempFolder folder;
  auto server = std::make_unique<ScriptServer>(folder.Path);
  const ScriptServerAddress address = server->Address();
  TBRNEngineManager clientEngine;
  auto owner = ConnectScriptClient(clientEngine, address, "stop:Owner", "Owner");
  {
    TBRNDatabaseManager* configuration = owner->OpenDatabase("Configuration", kBRNLockShared);
    Exec(*configuration, "CREATE DATABASE Shop PATH 'shop'");
    owner->CloseDatabase(configuration);
  }
  TBRNDatabaseManager* shop = owner->OpenDatabase("Shop", kBRNLockShared);
  Exec(*shop, "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
  Exec(*shop, "INSERT INTO T VALUES (1, 1), (2, 2)");

  int holding[2];
  ASSERT_EQ(pipe(holding), 0);
  const pid_t holder = Fork([&] {
    close(holding[0]);
    TBRNEngineManager engine;
    auto session = ConnectScriptClient(engine, address, "stop:Holder", "Holder");
    TBRNDatabaseManager* database = session->OpenDatabase("Shop", kBRNLockShared);
    TBRNStringsList listed;
    listed.Add("T");
    database->StartTransaction(listed, -1);
    Exec(*database, "UPDATE T SET V = 20 WHERE ID = 2");
    const char byte = 1;
    if (write(holding[1], &byte, 1) != 1) return 2;
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 3;
  });
  close(holding[1]);
  char byte = 0;
  ASSERT_EQ(read(holding[0], &byte, 1), 1);
  close(holding[0]);
  kill(holder, SIGKILL);
  Wait(holder);

  std::atomic<bool> waitEnded{false};
  std::atomic<bool> waitFailed{false};
  std::thread wait([&] {
    try {
      TBRNStringsList tables;
      tables.Add("T");
      shop->StartTransaction(tables, -1);
    } catch (const std::exception&) {
      waitFailed = true;
    }
    waitEnded = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(waitEnded.load()) << "the waiting client got the table";

  ExpectStopWithinSeconds(server);
  wait.join();
  EXPECT_TRUE(waitFailed.load()) << "the wait ended without the lock";

  TBRNEngineManager engine;
  auto session = OpenChecker(engine, folder.Path);
  auto* checked =
      static_cast<TBRNLocalDatabaseManager*>(session->OpenDatabase("Shop", kBRNLockShared));
  ASSERT_NE(checked, nullptr);
  bool errors = true;
  EXPECT_NO_THROW(errors = checked->VerifyTable("T", false));
  EXPECT_FALSE(errors);
  {
    std::unique_ptr<TBRNStatementManager> statement(
        checked->PrepareStatement("SELECT V FROM T WHERE ID = 2"));
    TBRNCursor* cursor = statement->ExecuteStatement();
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    cursor->FirstRow();
    cursor->GetCurrentRow(*row, false);
    EXPECT_EQ(row->Values.GetItem(0)->GetAsInteger(), 2) << "the killed client's change stays out";
  }
  TBRNDatabaseManager* closing = checked;
  session->CloseDatabase(closing);
}

}  // namespace
}  // namespace brn::testing
