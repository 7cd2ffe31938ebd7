// A client process killed (SIGKILL) in the middle of a transaction with
// locked rows: the server never shows its uncommitted changes, and once its
// session is swept or removed another session locks those rows.
//
// The client is this test executable started again with BRN_KILLED_CLIENT
// set ("port fd"): it runs only RemoteKilledClientChild.HoldsLocksUntilKilled, which holds
// the locks, writes its session ID to descriptor fd and waits to be killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRN_HAS_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef BRN_HAS_ADDRESS_SANITIZER
#define BRN_HAS_ADDRESS_SANITIZER 0
#endif
#if defined(__SANITIZE_ADDRESS__) || BRN_HAS_ADDRESS_SANITIZER
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clientserver/remote/remote_test_support.h"
#include "clientserver/server/server_engine_manager.h"
#include "clientserver/server/server_session.h"
#include "clientserver/server/wire_client.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/values/value.h"
#include "foundation/wait_test_support.h"
#include "sessions/local/session_snapshots.h"
#include "storage/cursors/cursor.h"

namespace brn {
namespace {

// In a child about to run this executable again for one case: a CTest
// entry that runs a shard of the cases would otherwise shard the child's
// one case away.
// Starts this program again as a client process that runs the one case
// filter names, with variable set to setting, its output to /dev/null and
// closeInChild closed; its pid, or -1. The child execs at once: this test
// process runs the server's threads, and a child that went on in the test's
// code after the fork could find the allocator locked by one of them, so
// everything it needs is made before the fork and only async-signal-safe
// calls come between the fork and the exec. The child runs its one case
// whatever shard the test is in.
pid_t ExecClientProcess(const char* variable, const std::string& setting, const char* filter,
                        int closeInChild) {
  std::vector<std::string> environment;
  const std::string assigned = std::string(variable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("GTEST_TOTAL_SHARDS=") || text.starts_with("GTEST_SHARD_INDEX=") ||
        text.starts_with(assigned))
      continue;
    environment.emplace_back(text);
  }
  environment.push_back(assigned + setting);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filterArgument = std::string("--gtest_filter=") + filter;
  char* argv[] = {program.data(), filterArgument.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    close(closeInChild);
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  return pid;
}

constexpr const char* kChildVariable = "BRN_KILLED_CLIENT";
constexpr int32_t kAccounts = 5;
constexpr int32_t kBalance = 100;

int32_t columnOf(TBRNCursor& cursor, const std::string& name) {
  TBRNColumns& columns = cursor.GetTableColumns();
  for (int32_t i = 0; i < columns.Count(); ++i)
    if (columns.GetItem(i)->Name == name) return i;
  throw std::invalid_argument("no column " + name);
}

void usePrimaryKey(TBRNCursor& cursor) {
  TBRNCursorIndexes& indexes = cursor.GetIndexes();
  for (int32_t i = 0; i < indexes.Count(); ++i)
    if (indexes.GetItem(i)->IndexType == kIndexPrimaryKey) cursor.SetActiveIndex(i);
}

void exec(TBRNDatabaseManager* database, const std::string& sql) {
  std::unique_ptr<TBRNStatementManager> statement(database->PrepareStatement(sql));
  statement->ExecuteStatement();
}

// The child side; skipped unless started by the parent below.
TEST(RemoteKilledClientChild, HoldsLocksUntilKilled) {
  const char* setting = std::getenv(kChildVariable);
  if (setting == nullptr) GTEST_SKIP() << "runs only in the killed client's process";
  int port = 0;
  int fd = -1;
  ASSERT_EQ(std::sscanf(setting, "%d %d", &port, &fd), 2);
  TBRNEngineManager engine;
  auto session = std::make_unique<TBRNRemoteSessionManager>(&engine);
  session->RemoteAddress = "127.0.0.1";
  session->RemotePort = uint16_t(port);
  session->SetRemotePing(false);
  session->OpenSession("killed:" + std::to_string(getpid()), "killed", "killed client");
  session->Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword);
  TBRNDatabaseManager* database = session->OpenDatabase("RemoteTest", kBRNLockShared);
  TBRNStringsList tables;
  tables.Add("Accounts");
  database->StartTransaction(tables, 5000);
  exec(database, "UPDATE Accounts SET Balance = 0 WHERE ID <= 2");
  exec(database, "INSERT INTO Accounts VALUES (100, 1)");
  // Row 3 locked through a cursor as well.
  TBRNCursor* cursor = database->OpenTable("", "Accounts", false, false);
  usePrimaryKey(*cursor);
  std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
  const int32_t id = columnOf(*cursor, "ID");
  bool locked = false;
  for (cursor->FirstRow(); !locked && !cursor->GetEof(); cursor->NextRow()) {
    cursor->GetCurrentRow(*row, false);
    if (row->Values.GetItem(id)->GetAsInteger() == 3) {
      cursor->GetCurrentRow(*row, true);
      locked = true;
    }
  }
  ASSERT_TRUE(locked);
  const std::string sessionId = std::to_string(session->GetSessionID()) + "\n";
  ASSERT_EQ(write(fd, sessionId.data(), sessionId.size()), ssize_t(sessionId.size()));
  // Killed long before; bounded all the same.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  _exit(3);
}

constexpr const char* kHoldingClientVariable = "BRN_HOLDING_CLIENT";

// What a killed client holds when it dies.
// WaitingTransaction: a transaction with a changed row, then an UPDATE that
// waits for a table another session's transaction holds.
enum class Hold {
  ExclusiveTable,
  RowLock,
  PreparedStatement,
  Transaction,
  ExclusiveDatabase,
  WaitingTransaction
};

// The table the UPDATE of a WaitingTransaction client waits for.
constexpr const char* kWaitedTable = "Waited";

// The database a client of ExclusiveDatabase opens exclusively.
constexpr const char* kHeldDatabase = "Elsewhere";

const char* holdName(Hold hold) {
  switch (hold) {
    case Hold::ExclusiveTable: return "a table opened exclusively";
    case Hold::RowLock: return "a row locked through a cursor";
    case Hold::PreparedStatement: return "a prepared statement";
    case Hold::Transaction: return "a transaction";
    case Hold::ExclusiveDatabase: return "a database opened exclusively";
    case Hold::WaitingTransaction: return "a transaction waiting for a lock";
  }
  return "";
}

// The child side of EachKindOfHoldComesBackWithinSeconds; skipped unless
// started by it. Holds one kind ("port fd kind"), writes its session ID to
// descriptor fd and waits to be killed.
TEST(RemoteKilledClientChild, HoldsOneKindUntilKilled) {
  const char* setting = std::getenv(kHoldingClientVariable);
  if (setting == nullptr) GTEST_SKIP() << "runs only in a holding client's process";
  int port = 0, fd = -1, kind = 0;
  ASSERT_EQ(std::sscanf(setting, "%d %d %d", &port, &fd, &kind), 3);
  TBRNEngineManager engine;
  auto session = std::make_unique<TBRNRemoteSessionManager>(&engine);
  session->RemoteAddress = "127.0.0.1";
  session->RemotePort = uint16_t(port);
  session->SetRemotePing(false);
  session->OpenSession("holding:" + std::to_string(getpid()), "holding", "holding client");
  session->Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword);
  TBRNDatabaseManager* database = session->OpenDatabase("RemoteTest", kBRNLockShared);
  std::unique_ptr<TBRNStatementManager> statement;
  switch (Hold(kind)) {
    case Hold::ExclusiveTable:
      database->OpenTable("", "Accounts", true, false);
      break;
    case Hold::RowLock: {
      TBRNCursor* cursor = database->OpenTable("", "Accounts", false, false);
      std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
      cursor->FirstRow();
      cursor->GetCurrentRow(*row, true);
      break;
    }
    case Hold::PreparedStatement:
      statement.reset(database->PrepareStatement("SELECT Balance FROM Accounts WHERE ID = 1"));
      break;
    case Hold::Transaction:
    case Hold::WaitingTransaction: {
      TBRNStringsList tables;
      tables.Add("Accounts");
      database->StartTransaction(tables, 5000);
      exec(database, "UPDATE Accounts SET Balance = 0 WHERE ID = 1");
      break;
    }
    case Hold::ExclusiveDatabase:
      session->OpenDatabase(kHeldDatabase, kBRNLockExclusive);
      break;
  }
  const std::string sessionId = std::to_string(session->GetSessionID()) + "\n";
  ASSERT_EQ(write(fd, sessionId.data(), sessionId.size()), ssize_t(sessionId.size()));
  if (Hold(kind) == Hold::WaitingTransaction) {
    // Whatever ends the wait, the parent hears of it.
    try {
      exec(database, std::string("UPDATE ") + kWaitedTable + " SET ID = ID + 1");
    } catch (const EBRNException&) {
    }
    if (write(fd, "w", 1) != 1) _exit(4);
  }
  // Killed long before; bounded all the same.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  _exit(3);
}

constexpr const char* kDebuggingClientVariable = "BRN_DEBUGGING_CLIENT";

// The table a debugging client's run writes a row to before it loops, and
// the function a run of the second kind loops in.
constexpr const char* kStartedTable = "Started";
const char* const kLoopingScript =
    "SCRIPT ()\n"
    "BEGIN DECLARE n INTEGER DEFAULT 0;\n"
    "  EXECUTE IMMEDIATE 'INSERT INTO Started (ID) VALUES (1)';\n"
    "  WHILE n >= 0 DO SET n = n + 1; END WHILE;\n"
    "END";
const char* const kScriptInALoopingFunction =
    "SCRIPT ()\n"
    "BEGIN DECLARE n INTEGER DEFAULT 0;\n"
    "  EXECUTE IMMEDIATE 'INSERT INTO Started (ID) VALUES (1)';\n"
    "  SET n = LoopsForever();\n"
    "END";

// The child side of ADebugRunOfAKilledClientEndsOnceItsSessionExpires;
// skipped unless started by it ("port fd inFunction"). Runs a looping
// script under the debugger (in a looping function when inFunction is 1),
// its session ID written to descriptor fd first, until killed.
TEST(RemoteKilledClientChild, DebugsALoopUntilKilled) {
  const char* setting = std::getenv(kDebuggingClientVariable);
  if (setting == nullptr) GTEST_SKIP() << "runs only in a debugging client's process";
  int port = 0, fd = -1, inFunction = 0;
  ASSERT_EQ(std::sscanf(setting, "%d %d %d", &port, &fd, &inFunction), 3);
  TBRNEngineManager engine;
  auto session = std::make_unique<TBRNRemoteSessionManager>(&engine);
  session->RemoteAddress = "127.0.0.1";
  session->RemotePort = uint16_t(port);
  session->SetRemotePing(false);
  session->OpenSession("debugging:" + std::to_string(getpid()), "debugging", "debugging client");
  session->Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword);
  TBRNDatabaseManager* database = session->OpenDatabase("RemoteTest", kBRNLockShared);
  std::unique_ptr<TBRNScriptManager> script(
      database->PrepareScript(inFunction != 0 ? kScriptInALoopingFunction : kLoopingScript));
  const std::string sessionId = std::to_string(session->GetSessionID()) + "\n";
  ASSERT_EQ(write(fd, sessionId.data(), sessionId.size()), ssize_t(sessionId.size()));
  // Answered only when the run ends, which it does not before the kill.
  try {
    script->DebugScript();
  } catch (const EBRNException&) {
  }
  _exit(3);
}

constexpr const char* kBusyClientVariable = "BRN_BUSY_CLIENT";
// The sessions of one busy client process.
constexpr int32_t kBusySessions = 8;

// The child side of AKilledClientsMemoryIsGivenBack; skipped unless started
// by it ("port fd"). Opens kBusySessions sessions that each hold what a
// working client holds (a database, a prepared statement with its result,
// a cursor with rows read and one locked, a transaction with a change),
// writes one byte to descriptor fd and waits to be killed.
TEST(RemoteKilledClientChild, BusyUntilKilled) {
  const char* setting = std::getenv(kBusyClientVariable);
  if (setting == nullptr) GTEST_SKIP() << "runs only in a busy client's process";
  int port = 0, fd = -1;
  ASSERT_EQ(std::sscanf(setting, "%d %d", &port, &fd), 2);
  TBRNEngineManager engine;
  std::vector<std::unique_ptr<TBRNRemoteSessionManager>> sessions;
  std::vector<std::unique_ptr<TBRNStatementManager>> statements;
  for (int32_t i = 0; i < kBusySessions; ++i) {
    auto session = std::make_unique<TBRNRemoteSessionManager>(&engine);
    session->RemoteAddress = "127.0.0.1";
    session->RemotePort = uint16_t(port);
    session->SetRemotePing(false);
    session->OpenSession("busy:" + std::to_string(getpid()), "busy" + std::to_string(i), "busy");
    session->Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword);
    TBRNDatabaseManager* database = session->OpenDatabase("RemoteTest", kBRNLockShared);
    statements.emplace_back(database->PrepareStatement(
        "SELECT a.ID, b.Balance FROM Accounts a, Accounts b ORDER BY 2, 1"));
    TBRNCursor* result = statements.back()->ExecuteStatement();
    for (result->FirstRow(); !result->GetEof(); result->NextRow()) {
    }
    TBRNCursor* cursor = database->OpenTable("", "Accounts", false, false);
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    cursor->LastRow();
    if (i == 0) cursor->GetCurrentRow(*row, true);
    if (i == 1) {
      TBRNStringsList tables;
      tables.Add("Accounts");
      database->StartTransaction(tables, 5000);
      exec(database, "UPDATE Accounts SET Balance = Balance + 1 WHERE ID = 2");
    }
    sessions.push_back(std::move(session));
  }
  // The other sessions work on in transactions until the kill: each moves
  // an amount and appends to a list, so that the kill finds requests on
  // their way.
  std::vector<std::thread> workers;
  for (int32_t i = 2; i < kBusySessions; ++i) {
    workers.emplace_back([&sessions, i] {
      TBRNDatabaseManager* database = sessions[size_t(i)]->OpenDatabase("RemoteTest", kBRNLockShared);
      TBRNStringsList tables;
      tables.Add("Appended");
      for (int32_t turn = 0; turn < 100000; ++turn) {
        try {
          database->StartTransaction(tables, 2000);
          exec(database, "INSERT INTO Appended VALUES (" + std::to_string(i) + ", " +
                             std::to_string(turn) + ", 'a line of text to append')");
          exec(database, "SELECT COUNT(*), MAX(Turn) FROM Appended WHERE Session = " +
                             std::to_string(i));
          database->Commit(false, false);
        } catch (const EBRNException&) {
          try {
            database->Rollback();
          } catch (const EBRNException&) {
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(write(fd, "b", 1), 1);
  // Killed long before; bounded all the same.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  _exit(3);
}

constexpr const char* kTransferClientVariable = "BRN_TRANSFER_CLIENT";

// The child side of the load below; skipped unless started by it. Moves
// amounts between the accounts in transactions, one byte to descriptor fd
// per commit, until killed (bounded all the same).
TEST(RemoteKilledClientChild, TransfersUntilKilled) {
  const char* setting = std::getenv(kTransferClientVariable);
  if (setting == nullptr) GTEST_SKIP() << "runs only in a load client's process";
  int port = 0, fd = -1;
  unsigned seed = 0;
  ASSERT_EQ(std::sscanf(setting, "%d %d %u", &port, &fd, &seed), 3);
  TBRNEngineManager engine;
  auto session = std::make_unique<TBRNRemoteSessionManager>(&engine);
  session->RemoteAddress = "127.0.0.1";
  session->RemotePort = uint16_t(port);
  session->SetRemotePing(false);
  session->OpenSession("load:" + std::to_string(getpid()), "load", "load client");
  session->Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword);
  TBRNDatabaseManager* database = session->OpenDatabase("RemoteTest", kBRNLockShared);
  std::srand(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    const int from = 1 + std::rand() % kAccounts, to = 1 + std::rand() % kAccounts;
    if (from == to) continue;
    TBRNStringsList tables;
    tables.Add("Accounts");
    try {
      database->StartTransaction(tables, 2000);
    } catch (const EBRNException&) {
      continue;  // the table stayed locked for the whole wait
    }
    try {
      exec(database,
           "UPDATE Accounts SET Balance = Balance - 1 WHERE ID = " + std::to_string(from));
      exec(database, "UPDATE Accounts SET Balance = Balance + 1 WHERE ID = " + std::to_string(to));
      database->Commit(false, false);
    } catch (const EBRNException&) {
      try {
        database->Rollback();
      } catch (const EBRNException&) {
      }
      continue;
    }
    if (write(fd, "c", 1) != 1) break;
  }
  _exit(0);
}

class RemoteKilledClientTest : public test::RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    Direct = OpenTestDatabase();
    Exec(Direct, "CREATE TABLE Accounts (ID INTEGER PRIMARY KEY, Balance INTEGER)");
    for (int32_t id = 1; id <= kAccounts; ++id)
      Exec(Direct, "INSERT INTO Accounts VALUES (" + std::to_string(id) + ", " +
                       std::to_string(kBalance) + ")");
  }

  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    RemoteTest::TearDown();
  }

  // Starts the client process and waits until it holds its locks; its
  // session ID. Without a hold the client holds a transaction with rows
  // changed, inserted and locked through a cursor
  // (HoldsLocksUntilKilled); with one, that hold alone.
  // With readEnd the pipe the client wrote its ID to stays open there.
  int32_t StartKilledClient(std::optional<Hold> hold = std::nullopt, int* readEnd = nullptr) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    std::string setting = std::to_string(Port) + " " + std::to_string(pipeEnds[1]);
    if (hold) setting += " " + std::to_string(int(*hold));
    child_ = ExecClientProcess(hold ? kHoldingClientVariable : kChildVariable, setting,
                               hold ? "RemoteKilledClientChild.HoldsOneKindUntilKilled"
                                    : "RemoteKilledClientChild.HoldsLocksUntilKilled",
                               pipeEnds[0]);
    close(pipeEnds[1]);
    if (child_ < 0) throw std::runtime_error("fork");
    // The child writes its ID once it holds the locks; EOF means it failed.
    std::string text;
    char c = 0;
    while (read(pipeEnds[0], &c, 1) == 1 && c != '\n') text += c;
    if (readEnd != nullptr) {
      *readEnd = pipeEnds[0];
    } else {
      close(pipeEnds[0]);
    }
    if (text.empty()) throw std::runtime_error("the killed client failed before locking");
    return std::stoi(text);
  }

  void KillClient() {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = -1;
  }

  // The balances as this session reads them: their sum, and the rows.
  void ReadBalances(int64_t& sum, int32_t& rows) {
    std::unique_ptr<TBRNStatementManager> statement(
        Direct->PrepareStatement("SELECT SUM(Balance), COUNT(*) FROM Accounts"));
    TBRNCursor* cursor = statement->ExecuteStatement();
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    cursor->FirstRow();
    cursor->GetCurrentRow(*row, false);
    const int32_t count = row->Values.GetCount();
    sum = row->Values.GetItem(count - 2)->GetAsBigInt();
    rows = row->Values.GetItem(count - 1)->GetAsInteger();
  }

  // Whether this session can lock every row of Accounts (each let go
  // again); stops at the first row locked elsewhere, since each such
  // attempt waits out the lock retries.
  bool AllRowsLockable() {
    TBRNCursor* cursor = Direct->OpenTable("", "Accounts", false, false);
    usePrimaryKey(*cursor);
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    int32_t locked = 0;
    try {
      for (cursor->FirstRow(); !cursor->GetEof(); cursor->NextRow()) {
        cursor->GetCurrentRow(*row, false);
        cursor->GetCurrentRow(*row, true);
        cursor->CancelRow(*row);
        ++locked;
      }
    } catch (const EBRNException&) {
      // Locked by another session.
    }
    delete cursor;
    return locked == kAccounts;
  }

  // Creates kHeldDatabase (in memory) through Session.
  void CreateHeldDatabase() {
    TBRNDatabaseManager* configuration = Session->OpenDatabase("Configuration", kBRNLockShared);
    Exec(configuration, std::string("CREATE DATABASE ") + kHeldDatabase + " IN MEMORY");
    Session->CloseDatabase(configuration);
  }

  // Whether another client opens kHeldDatabase (and closes it again).
  bool HeldDatabaseOpens() {
    std::unique_ptr<TBRNRemoteSessionManager> other = NewSession();
    try {
      TBRNDatabaseManager* database = other->OpenDatabase(kHeldDatabase, kBRNLockShared);
      other->CloseDatabase(database);
      return true;
    } catch (const EBRNException& error) {
      if (error.ErrorCode != 300) throw;
      return false;
    }
  }

  // Starts a busy client process (BusyUntilKilled), waits until its
  // sessions are busy and kills it.
  void KillBusyClient() {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string setting = std::to_string(Port) + " " + std::to_string(ends[1]);
    const pid_t pid = ExecClientProcess(kBusyClientVariable, setting,
                                        "RemoteKilledClientChild.BusyUntilKilled", ends[0]);
    close(ends[1]);
    ASSERT_GT(pid, 0);
    char byte = 0;
    const bool ready = read(ends[0], &byte, 1) == 1;
    close(ends[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(ready) << "the busy client failed before it was ready";
  }

  TBRNDatabaseManager* Direct = nullptr;

 private:
  pid_t child_ = -1;
};

TEST_F(RemoteKilledClientTest, ItsChangesNeverShowAndItsLocksAreFreed) {
  enum class Release { Sweep, RemoveServerSession };
  for (Release release : {Release::Sweep, Release::RemoveServerSession}) {
    SCOPED_TRACE(release == Release::Sweep ? "sweep" : "REMOVE SERVER SESSION");
    const int32_t sessionId = StartKilledClient();
    EXPECT_FALSE(AllRowsLockable()) << "the client holds row locks";
    KillClient();

    // Before the session is freed: its uncommitted changes do not show (or
    // the table cannot be read at all while its transaction holds it).
    try {
      int64_t sum = 0;
      int32_t rows = 0;
      ReadBalances(sum, rows);
      EXPECT_EQ(sum, kAccounts * kBalance);
      EXPECT_EQ(rows, kAccounts);
    } catch (const EBRNException&) {
      // Still locked by the dead session's transaction.
    }

    if (release == Release::RemoveServerSession) {
      Exec(Direct, "REMOVE SERVER SESSION " + std::to_string(sessionId));
    } else {
      // Any dead session is one too many. The server notices the killed
      // process's connection on its own thread, so the sweep is repeated.
      Server->ServerMaxDeadSessions = 0;
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
           !AllRowsLockable() && std::chrono::steady_clock::now() < end;) {
        Server->SweepDeadSessions();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    EXPECT_TRUE(AllRowsLockable()) << "every row lockable again";
    int64_t sum = 0;
    int32_t rows = 0;
    ReadBalances(sum, rows);
    EXPECT_EQ(sum, kAccounts * kBalance) << "the updates were rolled back";
    EXPECT_EQ(rows, kAccounts) << "the insert was rolled back";
    // And the table can be taken into a transaction of this session.
    TBRNStringsList tables;
    tables.Add("Accounts");
    Direct->StartTransaction(tables, 1000);
    Exec(Direct, "UPDATE Accounts SET Balance = Balance + 1 WHERE ID = 1");
    Direct->Commit(false, false);
    Exec(Direct, "UPDATE Accounts SET Balance = Balance - 1 WHERE ID = 1");
  }
}

// With the dead-session settings as shipped (64 dead sessions kept, 300 s
// to reconnect) a killed client's transaction is rolled back and its locks
// freed within seconds by the sweep, while a dead session that holds no
// transaction keeps waiting for its client to reconnect.
TEST_F(RemoteKilledClientTest, ADeadSessionInATransactionGoesWithinSecondsOneWithoutStays) {
  ASSERT_EQ(Server->ServerMaxDeadSessions, 64);
  ASSERT_EQ(Server->ServerDeadSessionExpiration, 300);
  test::WireClient idle;
  idle.Open(Port);
  const test::WireConnectReply reply = idle.ConnectSession();
  ASSERT_EQ(reply.Code, 0);
  ASSERT_EQ(idle.Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword), 0);
  idle.Close();

  const int32_t holder = StartKilledClient();
  EXPECT_FALSE(AllRowsLockable()) << "the client holds row locks";
  KillClient();
  const auto killedAt = std::chrono::steady_clock::now();
  // The sweep as its timer runs it: every kDeadLocksSweepMs.
  bool freed = false;
  while (!freed && std::chrono::steady_clock::now() - killedAt <
                       testing::WaitBound(std::chrono::seconds(3))) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(TBRNServerEngineManager::kDeadLocksSweepMs));
    Server->SweepDeadSessions();
    freed = AllRowsLockable();
  }
  const auto took = std::chrono::steady_clock::now() - killedAt;
  EXPECT_TRUE(freed);
  EXPECT_LT(took, testing::WaitBound(std::chrono::seconds(2)));
  int64_t sum = 0;
  int32_t rows = 0;
  ReadBalances(sum, rows);
  EXPECT_EQ(sum, kAccounts * kBalance) << "the updates were rolled back";
  EXPECT_EQ(rows, kAccounts) << "the insert was rolled back";

  TBRNEngineSessionManager* found = nullptr;
  EXPECT_FALSE(Server->FindSession(holder, found, false, 1, 0, false));
  ASSERT_TRUE(Server->FindSession(reply.SessionID, found, false, 1, 0, false))
      << "a dead session without a transaction waits for its client";
  test::WireClient back;
  back.Open(Port);
  EXPECT_EQ(back.ReconnectSession(reply.SessionID), 0);
}

// What the dead server sessions of the engine hold: how many there are,
// how many of them still hold locks, and the managers they keep open.
struct DeadSessionHolds {
  int32_t Dead = 0;
  int32_t HoldingLocks = 0;
  int32_t Managers = 0;
};

DeadSessionHolds deadSessionHolds(TBRNServerEngineManager& server) {
  DeadSessionHolds holds;
  int32_t position = 0;
  TBRNEngineSessionManager* found = nullptr;
  while (server.NextServerSession(position, found, 0, true, 300, 10)) {
    if (found->IsServerSession()) {
      auto* session = static_cast<TBRNServerSessionManager*>(found);
      if (!session->IsConnected()) {
        ++holds.Dead;
        if (session->HoldsLocks()) ++holds.HoldingLocks;
        holds.Managers += session->CountManagers();
      }
    }
    server.UnlockSessionEntry(found);
  }
  return holds;
}

// Whether the server session sessionId holds locks (false when it is gone).
bool serverSessionHoldsLocks(TBRNServerEngineManager& server, int32_t sessionId) {
  TBRNEngineSessionManager* found = nullptr;
  if (!server.FindSession(sessionId, found, true, 300, 10, false)) return false;
  const bool holds = static_cast<TBRNServerSessionManager*>(found)->HoldsLocks();
  server.UnlockSessionEntry(found);
  return holds;
}

// A killed client's hold of each kind comes back within seconds, with the
// dead-session settings as shipped (64 dead sessions kept, 300 s to
// reconnect) and the sweep run as its timer runs it: another client then
// gets through (reads and writes the table, locks every row, alters the
// table, opens the database). Only a session in a transaction goes; the
// others stay for their client's reconnect.
TEST_F(RemoteKilledClientTest, EachKindOfHoldComesBackWithinSeconds) {
  ASSERT_EQ(Server->ServerMaxDeadSessions, 64);
  ASSERT_EQ(Server->ServerDeadSessionExpiration, 300);
  CreateHeldDatabase();
  for (Hold hold : {Hold::ExclusiveTable, Hold::RowLock, Hold::PreparedStatement,
                    Hold::Transaction, Hold::ExclusiveDatabase}) {
    SCOPED_TRACE(holdName(hold));
    const int32_t holder = StartKilledClient(hold);
    if (hold == Hold::ExclusiveDatabase) {
      ASSERT_FALSE(HeldDatabaseOpens()) << "the database is not held";
    }
    ASSERT_TRUE(serverSessionHoldsLocks(*Server, holder));
    KillClient();
    const auto killedAt = std::chrono::steady_clock::now();
    bool held = true;
    while (held && std::chrono::steady_clock::now() - killedAt <
                       testing::WaitBound(std::chrono::seconds(2))) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(TBRNServerEngineManager::kDeadLocksSweepMs));
      Server->SweepDeadSessions();
      held = serverSessionHoldsLocks(*Server, holder);
    }
    ASSERT_FALSE(held) << "still held 20 s after the kill";
    // Another client gets through.
    EXPECT_TRUE(AllRowsLockable());
    TBRNStringsList tables;
    tables.Add("Accounts");
    Direct->StartTransaction(tables, 1000);
    Exec(Direct, "UPDATE Accounts SET Balance = " + std::to_string(kBalance) + " WHERE ID = 1");
    Direct->Commit(false, false);
    Exec(Direct, hold == Hold::PreparedStatement ? "ALTER TABLE Accounts ADD COLUMN Note INTEGER"
                                                 : "SELECT COUNT(*) FROM Accounts");
    if (hold == Hold::ExclusiveDatabase) {
      EXPECT_TRUE(HeldDatabaseOpens());
    }
    const auto took = std::chrono::steady_clock::now() - killedAt;
    EXPECT_LT(took, testing::WaitBound(std::chrono::seconds(2)));
    int64_t sum = 0;
    int32_t rows = 0;
    ReadBalances(sum, rows);
    EXPECT_EQ(sum, kAccounts * kBalance);
    TBRNEngineSessionManager* found = nullptr;
    EXPECT_EQ(Server->FindSession(holder, found, false, 1, 0, false), hold != Hold::Transaction)
        << "only a session in a transaction goes";
  }
}

// A client in a transaction with a changed row dies while its UPDATE waits
// for a table that another session's transaction holds (a wait of well
// over a minute): the wait ends with its connection, as it ends when the server
// stops, so that the sweep rolls the transaction back and its table comes
// back within seconds.
TEST_F(RemoteKilledClientTest, ADeadClientWaitingForALockIsSweptWithinSeconds) {
  Exec(Direct, std::string("CREATE TABLE ") + kWaitedTable + " (ID INTEGER PRIMARY KEY)");
  Exec(Direct, std::string("INSERT INTO ") + kWaitedTable + " VALUES (1)");
  // The holder's transaction on the waited table: its own session.
  std::unique_ptr<TBRNRemoteSessionManager> holder = NewSession();
  TBRNDatabaseManager* held = holder->OpenDatabase("RemoteTest", kBRNLockShared);
  TBRNStringsList heldTables;
  heldTables.Add(kWaitedTable);
  held->StartTransaction(heldTables, 1000);
  Exec(held, std::string("UPDATE ") + kWaitedTable + " SET ID = 2");
  int heard = -1;
  StartKilledClient(Hold::WaitingTransaction, &heard);
  // The client's UPDATE waits.
  pollfd waiting{heard, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 1000), 0) << "the client's UPDATE did not wait";
  KillClient();
  close(heard);
  // The dead client's wait would run out by itself only after its lock
  // schedule (about 98 s), far past the bound.
  const auto killedAt = std::chrono::steady_clock::now();
  bool freed = false;
  TBRNStringsList tables;
  tables.Add("Accounts");
  const auto bound = testing::WaitBound(std::chrono::seconds(3));
  while (!freed && std::chrono::steady_clock::now() - killedAt < bound) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(TBRNServerEngineManager::kDeadLocksSweepMs));
    Server->SweepDeadSessions();
    try {
      Direct->StartTransaction(tables, 0);
      freed = true;
    } catch (const EBRNException&) {
      // Still held by the dead client's transaction.
    }
  }
  ASSERT_TRUE(freed) << "Accounts still held past the bound: the dead client's wait went on";
  Direct->Rollback();
  int64_t sum = 0;
  int32_t rows = 0;
  ReadBalances(sum, rows);
  EXPECT_EQ(sum, kAccounts * kBalance) << "the update was rolled back";
  held->Rollback();
}

// A client whose connection was cut while it held a cursor, a prepared
// statement and a database opened exclusively reconnects after the sweep
// freed them: its login and its database opened shared work on, and each
// of its stale handles answers an error, also after a new cursor and
// statement were given out, never another object's rows; the database it
// held exclusively answers an error until the client opens it again.
TEST_F(RemoteKilledClientTest, AReconnectAfterItsLocksWereFreedErrsOnItsStaleHandles) {
  Exec(Direct, "CREATE TABLE Messages (ID INTEGER PRIMARY KEY)");
  Exec(Direct, "INSERT INTO Messages VALUES (7)");
  CreateHeldDatabase();
  std::unique_ptr<TBRNRemoteSessionManager> client = NewSession();
  TBRNDatabaseManager* held = client->OpenDatabase(kHeldDatabase, kBRNLockExclusive);
  Exec(held, "CREATE TABLE Notes (ID INTEGER PRIMARY KEY)");
  TBRNDatabaseManager* database = client->OpenDatabase("RemoteTest", kBRNLockShared);
  std::unique_ptr<TBRNCursor> cursor(database->OpenTable("", "Accounts", true, false));
  std::unique_ptr<TBRNStatementManager> statement(
      database->PrepareStatement("SELECT COUNT(*) FROM Messages"));
  const int32_t sessionId = client->GetSessionID();
  ASSERT_TRUE(Server->DisconnectServerSession(sessionId));
  std::this_thread::sleep_for(
      std::chrono::milliseconds(TBRNServerEngineManager::kDeadLocksGraceMs + 100));
  Server->SweepDeadSessions();
  ASSERT_FALSE(serverSessionHoldsLocks(*Server, sessionId));
  EXPECT_EQ(deadSessionHolds(*Server).Managers, 0) << "its idle table managers went";
  EXPECT_TRUE(AllRowsLockable()) << "the exclusive open went";
  EXPECT_TRUE(HeldDatabaseOpens()) << "the database held exclusively went";

  // The reconnect keeps the session, its login and its database.
  EXPECT_EQ(Exec(database, "UPDATE Accounts SET Balance = Balance WHERE ID = 2"), 1);
  EXPECT_EQ(client->GetSessionID(), sessionId);
  // New objects take new handles; the stale ones lead nowhere.
  std::unique_ptr<TBRNCursor> fresh(database->OpenTable("", "Messages", false, false));
  std::unique_ptr<TBRNStatementManager> freshStatement(
      database->PrepareStatement("SELECT ID FROM Messages"));
  EXPECT_THROW(cursor->FirstRow(), EBRNException);
  EXPECT_THROW(statement->ExecuteStatement(), EBRNException);
  fresh->FirstRow();
  EXPECT_FALSE(fresh->GetEof());
  EXPECT_NE(freshStatement->ExecuteStatement(), nullptr);
  // The closed database's handle leads nowhere; a new open gives it back.
  EXPECT_THROW(Exec(held, "INSERT INTO Notes VALUES (1)"), EBRNException);
  TBRNDatabaseManager* reopened = client->OpenDatabase(kHeldDatabase, kBRNLockShared);
  EXPECT_EQ(Exec(reopened, "INSERT INTO Notes VALUES (2)"), 1);
}

// The bytes this process has allocated and not freed.
int64_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || BRN_HAS_ADDRESS_SANITIZER
  return int64_t(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return int64_t(info.uordblks + info.hblkhd);
#endif
}

// The server sessions of the engine, live and dead.
int32_t serverSessionCount(TBRNServerEngineManager& server) {
  int32_t count = 0;
  int32_t position = 0;
  TBRNEngineSessionManager* session = nullptr;
  while (server.NextServerSession(position, session, 0, false, 1, 0))
    if (session->IsServerSession()) ++count;
  return count;
}

// Clients killed while their debug runs run (a looping script, and one in
// a looping function): each session is found dead as any other request's
// client is, waits the expiration for its client's reconnect, and then its
// run ends and the sweep frees the session (and the run's thread with it).
TEST_F(RemoteKilledClientTest, ADebugRunOfAKilledClientEndsOnceItsSessionExpires) {
  constexpr int32_t kClients = 2;
  Exec(Direct, std::string("CREATE TABLE ") + kStartedTable + " (ID INTEGER)");
  Exec(Direct,
       "CREATE FUNCTION LoopsForever() RETURNS INTEGER BEGIN DECLARE i INTEGER DEFAULT 0; "
       "WHILE i >= 0 DO SET i = i + 1; END WHILE; RETURN i; END");
  Server->ServerDeadSessionExpiration = 2;
  auto started = [&] {
    std::unique_ptr<TBRNStatementManager> statement(
        Direct->PrepareStatement(std::string("SELECT ID FROM ") + kStartedTable));
    return statement->ExecuteStatement()->GetRowCount();
  };
  // Whether session sessionId is listed, and whether as connected. Only
  // this test's sweep frees a server session here.
  auto listed = [&](int32_t sessionId, bool& connected) {
    TBRNEngineSessionManager* found = nullptr;
    if (!Server->FindSession(sessionId, found, false, 1, 0, false)) return false;
    connected = FindSessionInfo(found)->Get().Connected;
    return true;
  };
  for (const int inFunction : {0, 1}) {
    SCOPED_TRACE(inFunction != 0 ? "in a looping function" : "a looping script");
    Exec(Direct, std::string("DELETE FROM ") + kStartedTable);
    std::vector<pid_t> pids;
    std::vector<int32_t> sessionIds;
    for (int32_t i = 0; i < kClients; ++i) {
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      const std::string setting = std::to_string(Port) + " " + std::to_string(ends[1]) + " " +
                                  std::to_string(inFunction);
      const pid_t pid = ExecClientProcess(kDebuggingClientVariable, setting,
                                          "RemoteKilledClientChild.DebugsALoopUntilKilled",
                                          ends[0]);
      close(ends[1]);
      ASSERT_GT(pid, 0);
      pids.push_back(pid);
      std::string text;
      char c = 0;
      while (read(ends[0], &c, 1) == 1 && c != '\n') text += c;
      close(ends[0]);
      ASSERT_FALSE(text.empty()) << "the debugging client failed before its run";
      sessionIds.push_back(std::stoi(text));
    }
    const bool running = testing::WaitUntil([&] { return started() == kClients; }, testing::LongWaitMs);
    for (const pid_t pid : pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(running) << "the runs began";

    // Found dead, and kept for a reconnect meanwhile.
    for (const int32_t sessionId : sessionIds) {
      bool connected = true;
      EXPECT_TRUE(testing::WaitUntil(
          [&] { return listed(sessionId, connected) && !connected; }, testing::LongWaitMs))
          << "session " << sessionId << " is still listed as connected";
    }
    // Then the runs end and the sweep, as its timer runs it, frees them.
    const auto gone = [&] {
      bool connected = false;
      for (const int32_t sessionId : sessionIds)
        if (listed(sessionId, connected)) return false;
      return true;
    };
    const auto end = std::chrono::steady_clock::now() + testing::WaitBound(std::chrono::seconds(30));
    while (!gone() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(TBRNServerEngineManager::kDeadLocksSweepMs));
      Server->SweepDeadSessions();
    }
    EXPECT_TRUE(gone()) << "a killed client's run outlived its session's expiration";
  }
}

// Busy client processes of eight sessions each are killed one after the
// other, and each one's dead sessions are swept and expired (none is kept
// for a reconnect here): what the server holds then is what it held before
// the client came, so the server's heap does not grow with the kills.
TEST_F(RemoteKilledClientTest, AKilledClientsMemoryIsGivenBack) {
  // Each dead session is first freed of what it holds and kept for its
  // client's reconnect, then expired.
  Server->ServerDeadSessionExpiration = 2;
  Exec(Direct, "CREATE TABLE Appended (Session INTEGER, Turn INTEGER, Line VARCHAR(40))");
  const int32_t sessionsBefore = serverSessionCount(*Server);
  auto killOne = [&] {
    // The test's own session sends no pings: a request per round keeps the
    // server from ending its idle connection on a slow machine, where the
    // rounds may outlast the server's session time-out.
    Exec(Direct, "DELETE FROM Appended WHERE Session < 0");
    KillBusyClient();
    if (HasFatalFailure()) return;
    int32_t left = -1;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         left != sessionsBefore && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Server->SweepDeadSessions();
      left = serverSessionCount(*Server);
    }
    ASSERT_EQ(left, sessionsBefore) << "the killed client's sessions are not all gone";
  };
  // The first kills fill what the server keeps for any client (threads,
  // buffers, cached table parts).
  for (int round = 0; round < 2; ++round) {
    killOne();
    if (HasFatalFailure()) return;
  }
  const int64_t before = liveHeapBytes();
  constexpr int kKills = 6;
  for (int round = 0; round < kKills; ++round) {
    killOne();
    if (HasFatalFailure()) return;
  }
  const int64_t grown = liveHeapBytes() - before;
  std::printf("the heap grew by %lld bytes over %d kills\n", static_cast<long long>(grown), kKills);
  // A kill that left its sessions' memory behind would leave far more
  // than this (the sessions' buffers, cursors and tables).
  EXPECT_LT(grown, int64_t(kKills) * 64 * 1024);
}

// A killed client's sessions kept for its reconnect (the settings as
// shipped: 64 dead sessions kept, 300 s to reconnect) give back, with their
// locks, the table managers (and their file buffers) that their statements
// and cursors opened: a dead session holds none once the sweep has been
// through, and its client's next statement after a reconnect opens them
// again (see AReconnectAfterItsLocksWereFreedErrsOnItsStaleHandles).
TEST_F(RemoteKilledClientTest, ADeadSessionKeptForAReconnectHoldsNoTableManagers) {
  ASSERT_EQ(Server->ServerMaxDeadSessions, 64);
  ASSERT_EQ(Server->ServerDeadSessionExpiration, 300);
  Exec(Direct, "CREATE TABLE Appended (Session INTEGER, Turn INTEGER, Line VARCHAR(40))");
  KillBusyClient();
  if (HasFatalFailure()) return;
  DeadSessionHolds holds;
  for (auto end = std::chrono::steady_clock::now() + testing::WaitBound(std::chrono::seconds(10));
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(TBRNServerEngineManager::kDeadLocksSweepMs));
    Server->SweepDeadSessions();
    holds = deadSessionHolds(*Server);
    if (holds.Dead > 0 && holds.HoldingLocks == 0 && holds.Managers == 0) break;
  }
  ASSERT_GT(holds.Dead, 0) << "the sessions without a transaction wait for their client";
  EXPECT_EQ(holds.HoldingLocks, 0);
  EXPECT_EQ(holds.Managers, 0) << "over " << holds.Dead << " dead sessions";
}

// Many client processes run transfers over loopback, and a third of them
// are killed, each in the middle of a transaction that holds the table.
// The dead sessions' locks are freed by the sweep (run here as the sweep
// timer runs it, with the dead-session settings as shipped) although every
// live session keeps busy: the transfers of the others go on within seconds
// of each kill, and the total holds. BRN_LOAD_CLIENTS raises the client
// count.
TEST_F(RemoteKilledClientTest, TransfersGoOnWithinSecondsOfEachKilledClient) {
  const char* countText = std::getenv("BRN_LOAD_CLIENTS");
  const int clients = countText != nullptr && std::atoi(countText) > 2 ? std::atoi(countText) : 32;
  std::atomic<bool> sweeping{true};
  std::thread sweeper([&] {
    while (sweeping.load()) {
      Server->SweepDeadSessions();
      std::this_thread::sleep_for(
          std::chrono::milliseconds(TBRNServerEngineManager::kDeadLocksSweepMs));
    }
  });
  struct Client {
    pid_t Pid = -1;
    int Fd = -1;
    bool Alive = true;
  };
  std::vector<Client> started;
  for (int i = 0; i < clients; ++i) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string setting =
        std::to_string(Port) + " " + std::to_string(ends[1]) + " " + std::to_string(i + 1);
    const pid_t pid = ExecClientProcess(kTransferClientVariable, setting,
                                        "RemoteKilledClientChild.TransfersUntilKilled", ends[0]);
    close(ends[1]);
    ASSERT_GT(pid, 0);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    started.push_back({pid, ends[0], true});
  }
  // Commits seen from any client since a moment.
  auto commitsWithin = [&](std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (Client& client : started) {
        char bytes[256];
        if (client.Alive && read(client.Fd, bytes, sizeof bytes) > 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(commitsWithin(std::chrono::seconds(60))) << "the clients got going";
  const int kills = clients / 3;
  int64_t longestMs = 0;
  for (int k = 0; k < kills; ++k) {
    Client& victim = started[size_t(k * 3)];
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(victim.Pid, SIGKILL);
    waitpid(victim.Pid, nullptr, 0);
    victim.Alive = false;
    close(victim.Fd);
    // Commits that were on their way before the kill are drained first.
    for (Client& client : started) {
      char bytes[256];
      while (client.Alive && read(client.Fd, bytes, sizeof bytes) > 0) {
      }
    }
    const auto killedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(commitsWithin(std::chrono::seconds(15))) << "no transfer within 15 s of kill " << k;
    longestMs = std::max<int64_t>(longestMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - killedAt)
                                                 .count());
  }
  for (Client& client : started) {
    if (client.Alive) kill(client.Pid, SIGKILL);
  }
  for (Client& client : started) {
    if (client.Alive) {
      waitpid(client.Pid, nullptr, 0);
      close(client.Fd);
    }
  }
  // Every client is dead now: the sweep frees them all. The sweeping
  // thread stops first, since the setting is not shared between threads;
  // the sweep goes on from here.
  sweeping.store(false);
  sweeper.join();
  Server->ServerMaxDeadSessions = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !AllRowsLockable() && std::chrono::steady_clock::now() < end;) {
    Server->SweepDeadSessions();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  int64_t sum = 0;
  int32_t rows = 0;
  ReadBalances(sum, rows);
  EXPECT_EQ(sum, kAccounts * kBalance) << "the total holds";
  EXPECT_EQ(rows, kAccounts);
  RecordProperty("longest_pause_ms", int(longestMs));
}

}  // namespace
}  // namespace brn
