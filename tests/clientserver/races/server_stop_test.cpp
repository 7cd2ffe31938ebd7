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
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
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

// A client process of these tests is this program run again for the one
// case ServerStopChild.RunsItsRole, told its role, the server's port and
// the pipe to report on through this variable. It is started by exec, not
// by a fork that goes on in the test's code: the test process runs the
// server's threads, and a fork taken while one of them allocates leaves
// the child's allocator locked for good.
constexpr const char* kChildVariable = "BRN_SERVER_STOP_CHILD";

// Starts the client process of role; report is the write end of a pipe it
// writes one byte to once it holds what its role holds.
pid_t StartClient(const std::string& role, const ScriptServerAddress& address, int report) {
  // Everything the child needs is made before the fork: between the fork
  // and the exec only async-signal-safe calls.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The child runs its one case, whatever shard the test is in.
    if (text.starts_with("GTEST_TOTAL_SHARDS=") || text.starts_with("GTEST_SHARD_INDEX=") ||
        text.starts_with(std::string(kChildVariable) + "="))
      continue;
    environment.emplace_back(text);
  }
  environment.push_back(std::string(kChildVariable) + "=" + role + " " +
                        std::to_string(address.Port) + " " + std::to_string(report));
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=ServerStopChild.RunsItsRole";
  char* argv[] = {program.data(), filter.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

// The work of a client process: "Killed" runs a long request (ten million
// rows: a minute and more); "Dead" holds what a session can hold (a
// transaction over D with a changed row, a row of T locked through a
// cursor, a statement prepared on T); "Holder" holds a transaction over T
// with a changed row. Each reports on report once it is there; the test
// kills it.
int RunClientRole(const std::string& role, const ScriptServerAddress& address, int report) {
  const char byte = 1;
  TBRNEngineManager engine;
  auto session = ConnectScriptClient(engine, address, "stop:" + role, role);
  TBRNDatabaseManager* shop = session->OpenDatabase("Shop", kBRNLockShared);
  if (role == "Killed") {
    if (write(report, &byte, 1) != 1) return 2;
    Exec(*shop,
         "INSERT INTO Big SELECT a.n * 1000000 + b.n * 100000 + c.n * 10000 + d.n * 1000 + "
         "e.n * 100 + f.n * 10 + g.n, a.n FROM D a, D b, D c, D d, D e, D f, D g");
    return 0;
  }
  TBRNStringsList listed;
  if (role == "Dead") {
    listed.Add("D");
    shop->StartTransaction(listed, -1);
    Exec(*shop, "UPDATE D SET n = n WHERE n = 1");
    TBRNStatementManager* kept = shop->PrepareStatement("SELECT V FROM T WHERE ID = 2");
    (void)kept;
    TBRNCursor* cursor = shop->OpenTable("", "T", false, false);
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    cursor->FirstRow();
    cursor->GetCurrentRow(*row, true);
  } else if (role == "Holder") {
    listed.Add("T");
    shop->StartTransaction(listed, -1);
    Exec(*shop, "UPDATE T SET V = 20 WHERE ID = 2");
  } else {
    return 4;
  }
  if (write(report, &byte, 1) != 1) return 2;
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 3;
}

TEST(ServerStopChild, RunsItsRole) {
  const char* setting = std::getenv(kChildVariable);
  if (setting == nullptr) GTEST_SKIP() << "a client process of ServerStopTest";
  InstallExecution();
  std::istringstream fields(setting);
  std::string role;
  int port = 0, report = -1;
  fields >> role >> port >> report;
  ScriptServerAddress address;
  address.Port = uint16_t(port);
  int rc = 99;
  try {
    rc = RunClientRole(role, address, report);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "client %s threw: %s\n", role.c_str(), error.what());
  }
  std::_Exit(rc);
}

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
  const pid_t killed = StartClient("Killed", address, started[1]);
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
  const pid_t holderKilled = StartClient("Dead", address, holding[1]);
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
  const pid_t holder = StartClient("Holder", address, holding[1]);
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
