// CREATE INDEX, ALTER INDEX, DROP INDEX and ALTER TABLE on a 2,000-row table while
// another party touches the table: a SELECT, an INSERT or a kept prepared
// statement, started 0 to 10 ms after the DDL, from another session of the
// same process, from another (forked) process, and over the wire (two
// remote sessions of a server on an ephemeral port of 127.0.0.1). Each side
// waits for the other and answers (a statement that meets the DDL runs after
// it, never failing on the locks they take in turn); after every round both
// answer a fresh statement, the row count is the inserts
// that succeeded, and at the end the index is there or gone as the DDL that
// succeeded left it, and the table verifies clean.
//
// The DDL's file swap ended, before, by giving the table back before its
// catalog commit and the removal of its mark: an open in that window took
// the swap for one a crash cut short and put the previous files back, and
// the catalog commit then left a table that no statement could read.
//
// The rounds: each DDL meets each statement once per pass, the delay moving
// by one millisecond a round; BRN_SWAP_RACE_ROUNDS passes (1 by default).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientserver/races/race_party.h"
#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/scripts/wire_script_driver.h"
#include "execution/execution_test_support.h"
#include "foundation/text/string_list.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "sessions/databases/local_database_manager.h"
#include "storage/cursors/cursor.h"
#include "storage/tables/child_process.h"

namespace brn::testing {
namespace {

constexpr int32_t kRows = 2000;

// The least time a statement waits for a table's shared lock before it
// fails: 256 tries 3 ms apart.
constexpr int64_t kSharedLockWaitMs = 256 * 3;

int32_t racePasses() {
  const char* text = std::getenv("BRN_SWAP_RACE_ROUNDS");
  const int32_t passes = text == nullptr ? 1 : std::atoi(text);
  return passes > 0 ? passes : 1;
}

// What a statement came to: done, refused with an engine error, or failed
// otherwise (a standard exception: never allowed).
enum Outcome : char { kDone = 'd', kEngineError = 'e', kOtherError = 'x' };

Outcome Attempt(const std::function<void()>& work, std::string* message = nullptr) {
  try {
    work();
    return kDone;
  } catch (const EBRNException& e) {
    if (message != nullptr) *message = std::to_string(e.ErrorCode) + " " + e.ErrorMessage;
    return kEngineError;
  } catch (const std::exception& e) {
    if (message != nullptr) *message = e.what();
    return kOtherError;
  }
}

// The other party's statements: 0 SELECT, 1 INSERT, 2 the kept prepared
// statement (prepared and run while the DDL runs); 3 is the check after
// the round: a fresh SELECT, which must answer, and the kept statement run
// again, which may be refused but never fails otherwise.
struct OtherParty {
  explicit OtherParty(TBRNDatabaseManager& database) : Database(database) {}
  ~OtherParty() {
    try {
      freeKept();
    } catch (...) {
      // A remote free that fails leaves nothing of this party to undo: the
      // connection ends with the test.
    }
  }
  void freeKept() { FreeRaceStatement(Kept); }
  Outcome Do(int32_t op, std::string& message) {
    switch (op) {
      case 0:
        return Attempt([&] { RunRaceSql(Database, "SELECT V FROM T WHERE ID = 2"); }, &message);
      case 1:
        return Attempt(
            [&] {
              RunRaceSql(Database, "INSERT INTO T (ID, V, S) VALUES (" + std::to_string(NextID++) +
                                       ", 1, 'more')");
            },
            &message);
      case 2:
        return Attempt(executeKept, &message);
      default: {
        Outcome fresh = Attempt(
            [&] {
              const std::vector<ScriptRow> rows = RunRaceSql(Database, "SELECT COUNT(*) FROM T");
              if (rows.size() != 1) throw std::logic_error("no count");
            },
            &message);
        if (fresh != kDone) return kOtherError;
        // The statement kept from the round, prepared while the DDL ran,
        // runs again after it: it may be refused (its table's definition
        // changed), never damaged. Then it goes, so that it does not hold
        // the table against the next round's DDL.
        if (Kept == nullptr) return kDone;
        Outcome kept = Attempt(executeKept, &message);
        freeKept();
        return kept == kOtherError ? kOtherError : kDone;
      }
    }
  }
  // The kept statement's result is read and given up, as a client does
  // between two executions: the statement stays prepared, its cursor does
  // not hold the table.
  std::function<void()> executeKept = [this] {
    if (Kept == nullptr) Kept = Database.PrepareStatement("SELECT V FROM T WHERE ID = 3");
    ExecuteRaceStatement(*Kept);
  };

  TBRNDatabaseManager& Database;
  TBRNStatementManager* Kept = nullptr;
  int64_t NextID = 1000000;
};

// A statement of the other party (OtherParty's op) and the delay before
// it, counted from Start.
struct PartyCommand {
  int32_t Op = 0;
  int32_t DelayMs = 0;
};

// The other party in a thread of this process.
class ThreadParty {
 public:
  explicit ThreadParty(TBRNDatabaseManager& database)
      : statements_(database), thread_([this](const PartyCommand& command, std::string& message) {
          return statements_.Do(command.Op, message);
        }) {}
  void Start(int32_t op, int32_t delayMs) { thread_.Start(PartyCommand{op, delayMs}); }
  Outcome Finish(std::string& message) { return thread_.Finish(message); }

 private:
  OtherParty statements_;
  RaceThreadParty<PartyCommand, Outcome> thread_;
};

// The DDL of a round, by the step of its cycle: the index made, altered
// and gone, then a column added to the table and dropped again (each ALTER
// TABLE rebuilds the table's files).
struct IndexState {
  int32_t Step = 0;
  bool Present = false;  // the index
  bool Widened = false;  // the column W
  std::string NextDdl() const {
    static const char* const kDdl[] = {"CREATE INDEX IX ON T (V)", "ALTER INDEX IX ON T (V DESC)",
                                       "DROP INDEX IX FROM T", "ALTER TABLE T ADD COLUMN W INTEGER",
                                       "ALTER TABLE T DROP COLUMN W"};
    return kDdl[Step];
  }
  void Applied() {
    if (Step == 0) Present = true;
    if (Step == 2) Present = false;
    if (Step == 3) Widened = true;
    if (Step == 4) Widened = false;
    Step = (Step + 1) % 5;
  }
};

// The rounds: ddl runs the DDL party's statements, start and finish the
// other party's. Answers the index state the successful DDL left and the
// count of rows the table must hold.
struct RaceResult {
  IndexState Index;
  int64_t Rows = kRows;
  int32_t DdlDone = 0;
  int32_t OtherDone = 0;
  int64_t DdlMsTotal = 0;
  int64_t DdlMsLongest = 0;
};

RaceResult RunRounds(TBRNDatabaseManager& ddl, const std::function<void(int32_t, int32_t)>& start,
                     const std::function<Outcome(std::string&)>& finish) {
  RaceResult result;
  const int32_t rounds = 15 * racePasses();
  for (int32_t round = 0; round < rounds; ++round) {
    const int32_t op = (round / 5) % 3;
    const int32_t delay = round % 11;
    const std::string sql = result.Index.NextDdl();
    start(op, delay);
    std::string ddlMessage;
    const auto ddlStart = std::chrono::steady_clock::now();
    const Outcome ddlOutcome = Attempt([&] { RunRaceSql(ddl, sql); }, &ddlMessage);
    const int64_t ddlMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - ddlStart)
                              .count();
    result.DdlMsTotal += ddlMs;
    result.DdlMsLongest = std::max(result.DdlMsLongest, ddlMs);
    std::string otherMessage;
    const Outcome otherOutcome = finish(otherMessage);
    const std::string where = sql + ", statement " + std::to_string(op) + " after " +
                              std::to_string(delay) + " ms, round " + std::to_string(round);
    // Each side waits for the other and answers: the statement that meets
    // the DDL runs after it, and the DDL waits for a statement that holds
    // the table. Only the kept statement, prepared before the DDL came,
    // holds the table past the DDL's lock wait (until it is freed).
    const bool keptFirst = op == 2 && ddlMessage.rfind("300 ", 0) == 0;
    if (!keptFirst) {
      EXPECT_EQ(ddlOutcome, kDone) << where << ": " << ddlMessage;
    }
    // A statement waits for a table's shared lock for a bounded time and
    // then fails with 300: a DDL that held the table longer than that (a
    // sanitizer's slowness on a busy machine) may outlast its wait. A DDL
    // that ended within the wait never may.
    const bool outwaited = ddlMs >= kSharedLockWaitMs &&
                           otherMessage.rfind("300 Cannot lock the table T ", 0) == 0;
    if (!outwaited) {
      EXPECT_EQ(otherOutcome, kDone) << where << ": " << otherMessage;
    }
    if (ddlOutcome == kDone) {
      result.Index.Applied();
      ++result.DdlDone;
    }
    if (otherOutcome == kDone) {
      ++result.OtherDone;
      if (op == 1) ++result.Rows;
    }
    // Both sides answer afterwards, and the table holds what succeeded.
    std::vector<ScriptRow> count;
    std::string message;
    EXPECT_EQ(Attempt([&] { count = RunRaceSql(ddl, "SELECT COUNT(*) FROM T"); }, &message), kDone)
        << "the table after " << where << ": " << message;
    if (count.size() == 1) {
      EXPECT_EQ(count[0][0].IntegerValue, result.Rows) << where;
    }
    start(3, 0);
    EXPECT_EQ(finish(message), kDone) << "the other party after " << where << ": " << message;
    if (::testing::Test::HasFailure()) break;
  }
  std::printf(
      "%d rounds: %d DDL and %d other statements done; DDL %lld ms on average, "
      "%lld ms at most\n",
      rounds, result.DdlDone, result.OtherDone,
      static_cast<long long>(result.DdlMsTotal / std::max(rounds, 1)),
      static_cast<long long>(result.DdlMsLongest));
  return result;
}

// A database Shop of the engine's configuration with T (ID primary key, V,
// S) of kRows rows.
void MakeTable(TBRNDatabaseManager& shop) {
  RunRaceSql(shop, "CREATE TABLE D (n INTEGER NOT NULL PRIMARY KEY)");
  RunRaceSql(shop, "INSERT INTO D VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
  RunRaceSql(shop, "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER, S VARCHAR(20))");
  RunRaceSql(shop,
             "INSERT INTO T SELECT a.n * 1000 + b.n * 100 + c.n * 10 + e.n + 1, "
             "c.n * 10 + e.n, 'row' FROM D a, D b, D c, D e "
             "WHERE a.n < 2");
}

// Makes the database Shop through the client's Configuration database and
// answers it open on the client, with T made (MakeTable).
TBRNDatabaseManager* MakeShopOverTheWire(TBRNRemoteSessionManager& client) {
  TBRNDatabaseManager* configuration = client.OpenDatabase("Configuration", kBRNLockShared);
  RunRaceSql(*configuration, "CREATE DATABASE Shop PATH 'shop'");
  client.CloseDatabase(configuration);
  TBRNDatabaseManager* shop = client.OpenDatabase("Shop", kBRNLockShared);
  MakeTable(*shop);
  return shop;
}

// The database at its path, opened by a fresh engine of this process: the
// index as the DDL left it, every row there, the table clean.
void CheckAfterwards(const std::string& configFolder, const RaceResult& result) {
  TBRNEngineManager engine;
  engine.Settings->SetConfigPath(configFolder);
  auto session = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
  session->OpenSession("host", "Checker", "");
  session->Login("Administrator", "GlenHarbor");
  auto* shop =
      static_cast<TBRNLocalDatabaseManager*>(session->OpenDatabase("Shop", kBRNLockShared));
  ASSERT_NE(shop, nullptr);
  {
    std::vector<ScriptRow> count;
    ASSERT_NO_THROW(count = RunRaceSql(*shop, "SELECT COUNT(*) FROM T WHERE V >= 0"));
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(count[0][0].IntegerValue, result.Rows);
    auto* table = static_cast<TBRNBaseTable*>(
        shop->Catalog->DefaultSchema->BaseTables->FindByName("T", false));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->Indexes->FindByName("IX", false) != nullptr, result.Index.Present);
    EXPECT_EQ(table->Columns->FindByName("W", false) != nullptr, result.Index.Widened);
    bool errors = true;
    ASSERT_NO_THROW(errors = shop->VerifyTable("T", false));
    EXPECT_FALSE(errors);
  }
  TBRNDatabaseManager* closing = shop;
  session->CloseDatabase(closing);
}

struct IndexDdlRaceTest : ::testing::Test {
  IndexDdlRaceTest() { InstallExecution(); }
};

TEST_F(IndexDdlRaceTest, AgainstAnotherSessionOfTheProcess) {
  TestEngine env;
  RaceResult result;
  {
    auto ddlSession = env.OpenSession("Ddl");
    ddlSession->Login("Administrator", "GlenHarbor");
    RunRaceSql(*ddlSession->ConfigurationDatabase, "CREATE DATABASE Shop PATH 'shop'");
    TBRNDatabaseManager* ddl = ddlSession->OpenDatabase("Shop", kBRNLockShared);
    MakeTable(*ddl);
    auto otherSession = env.OpenSession("Other");
    otherSession->Login("Administrator", "GlenHarbor");
    TBRNDatabaseManager* other = otherSession->OpenDatabase("Shop", kBRNLockShared);
    {
      ThreadParty party(*other);
      result = RunRounds(
          *ddl, [&](int32_t op, int32_t delay) { party.Start(op, delay); },
          [&](std::string& message) { return party.Finish(message); });
    }
    otherSession->CloseDatabase(other);
    ddlSession->CloseDatabase(ddl);
  }
  EXPECT_GT(result.DdlDone, 0);
  CheckAfterwards(env.Folder.Path, result);
}

TEST_F(IndexDdlRaceTest, AgainstAnotherProcess) {
  TestEngine env;
  auto ddlSession = env.OpenSession("Ddl");
  ddlSession->Login("Administrator", "GlenHarbor");
  RunRaceSql(*ddlSession->ConfigurationDatabase, "CREATE DATABASE Shop PATH 'shop'");
  {
    TBRNDatabaseManager* shop = ddlSession->OpenDatabase("Shop", kBRNLockShared);
    MakeTable(*shop);
    // Closed before the fork: a child would share this process's opening
    // of the lock file, and its locks with it.
    ddlSession->CloseDatabase(shop);
  }
  // The child runs each command it reads (statement, delay) and answers
  // its outcome; it ends at the end of its input.
  int commands[2], answers[2];
  ASSERT_EQ(pipe(commands), 0);
  ASSERT_EQ(pipe(answers), 0);
  pid_t child = Fork([&] {
    close(commands[1]);
    close(answers[0]);
    auto session = env.OpenSession("Child");
    session->Login("Administrator", "GlenHarbor");
    TBRNDatabaseManager* shop = session->OpenDatabase("Shop", kBRNLockShared);
    {
      OtherParty party(*shop);
      char command[2];
      while (read(commands[0], command, 2) == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(command[1]));
        std::string message;
        char answer = party.Do(command[0], message);
        if (answer == kOtherError) std::fprintf(stderr, "child: %s\n", message.c_str());
        if (write(answers[1], &answer, 1) != 1) return 2;
      }
    }
    session->CloseDatabase(shop);
    return 0;
  });
  close(commands[0]);
  close(answers[1]);
  TBRNDatabaseManager* ddl = ddlSession->OpenDatabase("Shop", kBRNLockShared);
  RaceResult result = RunRounds(
      *ddl,
      [&](int32_t op, int32_t delay) {
        const char command[2] = {char(op), char(delay)};
        ASSERT_EQ(write(commands[1], command, 2), 2);
      },
      [&](std::string& message) {
        char answer = kOtherError;
        if (read(answers[0], &answer, 1) != 1) message = "the child is gone";
        return Outcome(answer);
      });
  close(commands[1]);
  EXPECT_EQ(Wait(child), 0);
  close(answers[0]);
  ddlSession->CloseDatabase(ddl);
  EXPECT_GT(result.DdlDone, 0);
  CheckAfterwards(env.Folder.Path, result);
}

TEST_F(IndexDdlRaceTest, OverTheWire) {
  TempFolder folder;
  RaceResult result;
  {
    ScriptServer server(folder.Path);
    const ScriptServerAddress address = server.Address();
    TBRNEngineManager clientEngine;
    auto connect = [&](const std::string& name) {
      return ConnectScriptClient(clientEngine, address, "race:" + name, name);
    };
    auto ddlSession = connect("Ddl");
    TBRNDatabaseManager* ddl = MakeShopOverTheWire(*ddlSession);
    auto otherSession = connect("Other");
    TBRNDatabaseManager* other = otherSession->OpenDatabase("Shop", kBRNLockShared);
    {
      ThreadParty party(*other);
      result = RunRounds(
          *ddl, [&](int32_t op, int32_t delay) { party.Start(op, delay); },
          [&](std::string& message) { return party.Finish(message); });
    }
    otherSession->CloseDatabase(other);
    ddlSession->CloseDatabase(ddl);
    otherSession->Logout();
    ddlSession->Logout();
  }
  EXPECT_GT(result.DdlDone, 0);
  CheckAfterwards(folder.Path, result);
}

// The reading sessions or clients beside the DDL: BRN_BUSY_READERS (8 by
// default).
int32_t busyReaders() {
  const char* text = std::getenv("BRN_BUSY_READERS");
  const int32_t readers = text == nullptr ? 8 : std::atoi(text);
  return readers > 0 ? readers : 8;
}

// Readers that keep the table busy: each of its sessions runs SELECTs on T
// until told to stop, counting what answered and what failed.
class BusyReaders {
 public:
  explicit BusyReaders(const std::vector<TBRNDatabaseManager*>& databases) {
    for (TBRNDatabaseManager* database : databases)
      threads_.emplace_back([this, database] {
        while (!stop_.load()) {
          std::string message;
          if (Attempt([&] { RunRaceSql(*database, "SELECT COUNT(*) FROM T WHERE V = 7"); },
                      &message) == kDone) {
            ++answered_;
          } else {
            std::lock_guard<std::mutex> guard(mutex_);
            failures_.push_back(message);
          }
        }
      });
  }
  ~BusyReaders() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  int64_t Answered() const { return answered_.load(); }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> guard(mutex_);
    return failures_;
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> answered_{0};
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

// Index DDL and ALTER TABLE while many sessions read the table without a
// pause (see busyReaders): every DDL waits for the readers before it and
// every reader for the DDL before it; none gives up.
void RaceBusyReaders(TBRNDatabaseManager& ddl, const std::vector<TBRNDatabaseManager*>& readers) {
  IndexState state;
  BusyReaders busy(readers);
  int64_t longestMs = 0;
  for (int32_t round = 0; round < 5; ++round) {
    const std::string sql = state.NextDdl();
    std::string message;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Attempt([&] { RunRaceSql(ddl, sql); }, &message), kDone) << sql << ": " << message;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    longestMs = std::max(longestMs, ms);
    std::printf("%s beside %zu readers: %lld ms\n", sql.c_str(), readers.size(),
                static_cast<long long>(ms));
    state.Applied();
  }
  busy.Stop();
  std::vector<std::string> failures = busy.Failures();
  // Only a DDL that held the table past a reader's bounded lock wait may
  // make that reader give up, and then only with the lock error.
  if (longestMs >= kSharedLockWaitMs)
    std::erase_if(failures, [](const std::string& failure) {
      return failure.rfind("300 Cannot lock the table T ", 0) == 0;
    });
  EXPECT_TRUE(failures.empty()) << failures.size() << " reads failed, the first: " << failures[0];
  EXPECT_GT(busy.Answered(), 0);
}

TEST_F(IndexDdlRaceTest, BesideManyReadingSessionsOfTheProcess) {
  TestEngine env;
  auto ddlSession = env.OpenSession("Ddl");
  ddlSession->Login("Administrator", "GlenHarbor");
  RunRaceSql(*ddlSession->ConfigurationDatabase, "CREATE DATABASE Shop PATH 'shop'");
  TBRNDatabaseManager* ddl = ddlSession->OpenDatabase("Shop", kBRNLockShared);
  MakeTable(*ddl);
  std::vector<std::unique_ptr<TBRNLocalSessionManager>> sessions;
  std::vector<TBRNDatabaseManager*> readers;
  for (int32_t i = 0; i < busyReaders(); ++i) {
    sessions.push_back(env.OpenSession("Reader" + std::to_string(i)));
    sessions.back()->Login("Administrator", "GlenHarbor");
    readers.push_back(sessions.back()->OpenDatabase("Shop", kBRNLockShared));
  }
  RaceBusyReaders(*ddl, readers);
  for (size_t i = 0; i < sessions.size(); ++i) sessions[i]->CloseDatabase(readers[i]);
  ddlSession->CloseDatabase(ddl);
}

TEST_F(IndexDdlRaceTest, BesideManyReadingClients) {
  TempFolder folder;
  ScriptServer server(folder.Path);
  const ScriptServerAddress address = server.Address();
  TBRNEngineManager clientEngine;
  auto ddlSession = ConnectScriptClient(clientEngine, address, "race:Ddl", "Ddl");
  TBRNDatabaseManager* ddl = MakeShopOverTheWire(*ddlSession);
  std::vector<std::unique_ptr<TBRNRemoteSessionManager>> sessions;
  std::vector<TBRNDatabaseManager*> readers;
  for (int32_t i = 0; i < busyReaders(); ++i) {
    const std::string name = "Reader" + std::to_string(i);
    sessions.push_back(ConnectScriptClient(clientEngine, address, "race:" + name, name));
    readers.push_back(sessions.back()->OpenDatabase("Shop", kBRNLockShared));
  }
  RaceBusyReaders(*ddl, readers);
  for (size_t i = 0; i < sessions.size(); ++i) {
    sessions[i]->CloseDatabase(readers[i]);
    sessions[i]->Logout();
  }
  ddlSession->CloseDatabase(ddl);
  ddlSession->Logout();
}

// A catalog statement while one transaction holds T and another waits to
// start on T: the waiting start holds no lock of the catalog, so the
// statement (on another table) runs at once, and the start follows the
// holder's commit.
void PassAWaitingTransaction(TBRNDatabaseManager& holder, TBRNDatabaseManager& waiter,
                             TBRNDatabaseManager& ddl) {
  TBRNStringsList tables;
  tables.Add("T");
  holder.StartTransaction(tables, -1);
  RunRaceSql(holder, "UPDATE T SET V = V + 1 WHERE ID = 1");
  std::string waitMessage;
  std::atomic<bool> started{false};
  Outcome waited = kOtherError;
  std::thread wait([&] {
    waited = Attempt([&] { waiter.StartTransaction(tables, -1); }, &waitMessage);
    started = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(started.load()) << "the second transaction did not wait for T";
  std::string message;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Attempt([&] { RunRaceSql(ddl, "CREATE INDEX DN ON D (n DESC)"); }, &message), kDone)
      << message;
  std::printf("CREATE INDEX beside a waiting transaction start: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  holder.Commit(false, false);
  wait.join();
  EXPECT_EQ(waited, kDone) << waitMessage;
  if (waited == kDone) waiter.Rollback();
}

TEST_F(IndexDdlRaceTest, CatalogStatementBesideATransactionWaitingForItsTable) {
  TestEngine env;
  auto ddlSession = env.OpenSession("Ddl");
  ddlSession->Login("Administrator", "GlenHarbor");
  RunRaceSql(*ddlSession->ConfigurationDatabase, "CREATE DATABASE Shop PATH 'shop'");
  TBRNDatabaseManager* ddl = ddlSession->OpenDatabase("Shop", kBRNLockShared);
  MakeTable(*ddl);
  auto holderSession = env.OpenSession("Holder");
  holderSession->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* holder = holderSession->OpenDatabase("Shop", kBRNLockShared);
  auto waiterSession = env.OpenSession("Waiter");
  waiterSession->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* waiter = waiterSession->OpenDatabase("Shop", kBRNLockShared);
  PassAWaitingTransaction(*holder, *waiter, *ddl);
  waiterSession->CloseDatabase(waiter);
  holderSession->CloseDatabase(holder);
  ddlSession->CloseDatabase(ddl);
}

TEST_F(IndexDdlRaceTest, CatalogStatementBesideAClientWaitingForItsTable) {
  TempFolder folder;
  ScriptServer server(folder.Path);
  const ScriptServerAddress address = server.Address();
  TBRNEngineManager clientEngine;
  auto ddlSession = ConnectScriptClient(clientEngine, address, "race:Ddl", "Ddl");
  TBRNDatabaseManager* ddl = MakeShopOverTheWire(*ddlSession);
  auto holderSession = ConnectScriptClient(clientEngine, address, "race:Holder", "Holder");
  TBRNDatabaseManager* holder = holderSession->OpenDatabase("Shop", kBRNLockShared);
  auto waiterSession = ConnectScriptClient(clientEngine, address, "race:Waiter", "Waiter");
  TBRNDatabaseManager* waiter = waiterSession->OpenDatabase("Shop", kBRNLockShared);
  PassAWaitingTransaction(*holder, *waiter, *ddl);
  for (auto* session : {waiterSession.get(), holderSession.get(), ddlSession.get()}) {
    TBRNDatabaseManager* shop = session == waiterSession.get()   ? waiter
                                : session == holderSession.get() ? holder
                                                                 : ddl;
    session->CloseDatabase(shop);
    session->Logout();
  }
}

// How long the tests below let the catalog side run before they give the
// written table back themselves: far past what CREATE INDEX on a 10-row
// table and a database open need on a loaded machine (well under a second
// each), and well within the Read lock's own wait (over 90 s), so that an
// open still waiting for the table then is one the catalog side passed.
constexpr auto kCatalogSideBound = std::chrono::seconds(30);

// T held as a long change holds it, by its Transaction and Write locks to
// the change's end, while a session's SELECT opens T in a thread of its own
// and waits for T's Read lock there.
class OpenWaitingForAWrittenTable {
 public:
  OpenWaitingForAWrittenTable(TBRNDatabaseManager& holder, TBRNDatabaseManager& waiter)
      : holder_(static_cast<TBRNLocalDatabaseManager&>(holder)) {
    RunRaceSql(holder_, "SELECT COUNT(*) FROM T WHERE V >= 0");
    table_ = static_cast<TBRNBaseTable*>(
        holder_.Catalog->DefaultSchema->BaseTables->FindByName("T", false));
    inTransaction_ = holder_.LockObject(table_, kBRNLockTypeTransaction);
    written_ = holder_.LockObject(table_, kBRNLockTypeWrite);
    EXPECT_TRUE(written_);
    thread_ = std::thread([this, &waiter] {
      std::vector<ScriptRow> rows;
      outcome_ = Attempt([&] { rows = RunRaceSql(waiter, "SELECT COUNT(*) FROM T"); }, &message_);
      if (outcome_ == kDone && rows.size() == 1) count_ = rows[0][0].IntegerValue;
      ended_ = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ended_.load()) << "the open did not wait for the written table";
  }
  ~OpenWaitingForAWrittenTable() {
    if (thread_.joinable()) End();
  }
  bool Ended() const { return ended_.load(); }
  // Ends the change (its Write lock given back) and checks that the open
  // then read the whole table.
  void End() {
    if (std::exchange(written_, false)) holder_.UnlockObject(table_, kBRNLockTypeWrite);
    if (std::exchange(inTransaction_, false)) holder_.UnlockObject(table_, kBRNLockTypeTransaction);
    thread_.join();
    EXPECT_EQ(outcome_, kDone) << message_;
    EXPECT_EQ(count_, kRows);
  }

 private:
  TBRNLocalDatabaseManager& holder_;
  TBRNBaseTable* table_ = nullptr;
  bool inTransaction_ = false;
  bool written_ = false;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  Outcome outcome_ = kOtherError;
  std::string message_;
  int64_t count_ = -1;
};

// The catalog side: CREATE INDEX on the 10-row table D, then a fresh
// session's open of the database. "" when both were done, else what failed.
std::string IndexAnotherTableAndOpen(TBRNDatabaseManager& ddl,
                                     const std::function<TBRNDatabaseManager*()>& openFresh,
                                     const std::function<void(TBRNDatabaseManager*)>& closeFresh) {
  std::string message;
  const auto start = std::chrono::steady_clock::now();
  if (Attempt([&] { RunRaceSql(ddl, "CREATE INDEX DN ON D (n DESC)"); }, &message) != kDone)
    return "CREATE INDEX: " + message;
  const auto indexed = std::chrono::steady_clock::now();
  TBRNDatabaseManager* fresh = nullptr;
  if (Attempt([&] { fresh = openFresh(); }, &message) != kDone) return "the open: " + message;
  const auto opened = std::chrono::steady_clock::now();
  closeFresh(fresh);
  auto ms = [](std::chrono::steady_clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("beside an open waiting for a written table: CREATE INDEX %lld ms, open %lld ms\n",
              ms(indexed - start), ms(opened - indexed));
  return "";
}

// A catalog statement on another table and a new open of the database
// while a session's open waits for a table a long change writes: the
// waiting open holds no lock of the catalog, so both are done while it
// still waits (against a bound far past their time alone), and the open
// follows the change's end, T looked up again in the changed catalog.
TEST_F(IndexDdlRaceTest, CatalogStatementAndOpenBesideAnOpenWaitingForAWrittenTable) {
  TestEngine env;
  auto ddlSession = env.OpenSession("Ddl");
  ddlSession->Login("Administrator", "GlenHarbor");
  RunRaceSql(*ddlSession->ConfigurationDatabase, "CREATE DATABASE Shop PATH 'shop'");
  TBRNDatabaseManager* ddl = ddlSession->OpenDatabase("Shop", kBRNLockShared);
  MakeTable(*ddl);
  auto holderSession = env.OpenSession("Holder");
  holderSession->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* holder = holderSession->OpenDatabase("Shop", kBRNLockShared);
  auto waiterSession = env.OpenSession("Waiter");
  waiterSession->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* waiter = waiterSession->OpenDatabase("Shop", kBRNLockShared);
  auto freshSession = env.OpenSession("Fresh");
  freshSession->Login("Administrator", "GlenHarbor");
  {
    OpenWaitingForAWrittenTable waiting(*holder, *waiter);
    std::promise<std::string> done;
    std::future<std::string> catalogSide = done.get_future();
    bool waitingThen = false;
    std::thread side([&] {
      std::string failure = IndexAnotherTableAndOpen(
          *ddl, [&] { return freshSession->OpenDatabase("Shop", kBRNLockShared); },
          [&](TBRNDatabaseManager* fresh) { freshSession->CloseDatabase(fresh); });
      waitingThen = !waiting.Ended();
      done.set_value(failure);
    });
    const bool inTime = catalogSide.wait_for(kCatalogSideBound) == std::future_status::ready;
    waiting.End();
    side.join();
    EXPECT_TRUE(inTime) << "the catalog side waited for the written table";
    EXPECT_EQ(catalogSide.get(), "");
    EXPECT_TRUE(waitingThen) << "the catalog side ended only after the open";
  }
  waiterSession->CloseDatabase(waiter);
  holderSession->CloseDatabase(holder);
  ddlSession->CloseDatabase(ddl);
}

// The same with the catalog side in another process: its catalog
// statement and its first open of the database there.
TEST_F(IndexDdlRaceTest,
       CatalogStatementAndOpenOfAnotherProcessBesideAnOpenWaitingForAWrittenTable) {
  TestEngine env;
  {
    auto ddlSession = env.OpenSession("Ddl");
    ddlSession->Login("Administrator", "GlenHarbor");
    RunRaceSql(*ddlSession->ConfigurationDatabase, "CREATE DATABASE Shop PATH 'shop'");
    TBRNDatabaseManager* shop = ddlSession->OpenDatabase("Shop", kBRNLockShared);
    MakeTable(*shop);
    // Closed before the fork: a child would share this process's opening
    // of the lock file, and its locks with it.
    ddlSession->CloseDatabase(shop);
  }
  // The child waits for a byte, does the catalog side and answers 'd', or
  // 'e' with what failed on its error output.
  int go[2], answer[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(answer), 0);
  pid_t child = Fork([&] {
    close(go[1]);
    close(answer[0]);
    auto ddlSession = env.OpenSession("Ddl");
    ddlSession->Login("Administrator", "GlenHarbor");
    TBRNDatabaseManager* ddl = ddlSession->OpenDatabase("Shop", kBRNLockShared);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) return 2;
    auto freshSession = env.OpenSession("Fresh");
    freshSession->Login("Administrator", "GlenHarbor");
    std::string failure = IndexAnotherTableAndOpen(
        *ddl, [&] { return freshSession->OpenDatabase("Shop", kBRNLockShared); },
        [&](TBRNDatabaseManager* fresh) { freshSession->CloseDatabase(fresh); });
    if (!failure.empty()) std::fprintf(stderr, "child: %s\n", failure.c_str());
    byte = failure.empty() ? kDone : kEngineError;
    if (write(answer[1], &byte, 1) != 1) return 2;
    ddlSession->CloseDatabase(ddl);
    return 0;
  });
  close(go[0]);
  close(answer[1]);
  auto holderSession = env.OpenSession("Holder");
  holderSession->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* holder = holderSession->OpenDatabase("Shop", kBRNLockShared);
  auto waiterSession = env.OpenSession("Waiter");
  waiterSession->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* waiter = waiterSession->OpenDatabase("Shop", kBRNLockShared);
  {
    OpenWaitingForAWrittenTable waiting(*holder, *waiter);
    const char byte = 1;
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    pollfd ready{answer[0], POLLIN, 0};
    const int boundMs = int(std::chrono::milliseconds(kCatalogSideBound).count());
    const bool inTime = poll(&ready, 1, boundMs) == 1;
    const bool waitingThen = !waiting.Ended();
    waiting.End();
    char outcome = kOtherError;
    EXPECT_EQ(read(answer[0], &outcome, 1), 1);
    EXPECT_TRUE(inTime) << "the catalog side waited for the written table";
    EXPECT_EQ(outcome, kDone);
    EXPECT_TRUE(waitingThen) << "the catalog side ended only after the open";
  }
  close(go[1]);
  close(answer[0]);
  EXPECT_EQ(Wait(child), 0);
  waiterSession->CloseDatabase(waiter);
  holderSession->CloseDatabase(holder);
}

}  // namespace
}  // namespace brn::testing
