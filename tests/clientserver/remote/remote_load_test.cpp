// Many remote clients at once against one server: transfers in
// transactions, cursor inserts and filtered SELECTs, with the invariants the
// load tool checks while they run and after they log out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/remote/remote_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/values/value.h"
#include "foundation/wait_test_support.h"
#include "storage/cursors/cursor.h"
#include "tools/load_tool.h"
#include "tools/sanitizers.h"

namespace brn {
namespace {

using test::kSanitized;
using test::kThreadSanitizer;

// A structure change with readers about is done within a bound: ten times
// what it needs on a quiet machine (the sanitizers make every step several
// times slower); readers that kept it out would hold it for good.
constexpr int64_t kChangeBoundMs =
    testing::WaitBound(std::chrono::seconds(kSanitized ? 2 : 1)).count();

class RemoteLoadTest : public test::RemoteTest {};

// Sessions share a database's folder: the working tables of their query
// results must not claim the same files.
TEST_F(RemoteLoadTest, SessionsHoldQueryResultsOfOneDatabaseAtOnce) {
  TBRNDatabaseManager* mine = OpenTestDatabase();
  Exec(mine, "CREATE TABLE T (K INTEGER PRIMARY KEY)");
  Exec(mine, "INSERT INTO T VALUES (1)");
  Exec(mine, "INSERT INTO T VALUES (2)");
  std::unique_ptr<TBRNRemoteSessionManager> other = NewSession();
  TBRNDatabaseManager* theirs = other->OpenDatabase("RemoteTest", kBRNLockShared);
  std::vector<std::unique_ptr<TBRNStatementManager>> statements;
  for (TBRNDatabaseManager* database : {mine, theirs, mine, theirs}) {
    statements.emplace_back(database->PrepareStatement("SELECT SUM(K) FROM T"));
    TBRNCursor* cursor = statements.back()->ExecuteStatement();
    ASSERT_NE(cursor, nullptr);
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    ASSERT_TRUE(cursor->FirstRow());
    cursor->GetCurrentRow(*row, false);
    EXPECT_EQ(row->Values.GetItem(row->Values.GetCount() - 1)->GetAsInteger(), 3);
  }
  statements.clear();
  other->Logout();
}

TEST_F(RemoteLoadTest, ManyClientsKeepTheBalancesAndLeaveNothingBehind) {
  test::LoadOptions options;
  options.Port = Port;
  options.OtherSessions = 1;  // the fixture's
  // Under the thread sanitizer every access costs many times more; fewer
  // clients for a shorter time still interleave every kind of request.
  options.Threads = kThreadSanitizer ? 16 : 64;
  options.Duration = std::chrono::seconds(kThreadSanitizer ? 5 : 20);
  const test::LoadReport report = test::RunLoad(ClientEngine, options);
  std::cout << report.Text();
  RecordProperty("throughput", std::to_string(report.Throughput));
  RecordProperty("p99_ms", std::to_string(report.P99Ms));
  EXPECT_TRUE(report.Failures.empty()) << report.Text();
  EXPECT_GT(report.Transfers, 0);
  EXPECT_GT(report.Inserts, 0);
  EXPECT_GT(report.Selects, 0);
  EXPECT_GT(report.SumChecks, 0);
  EXPECT_GE(report.PeakProcessThreads, options.Threads);
  EXPECT_GT(report.PeakDescriptors, options.Threads) << "a connection per client";
  // Sessions end with their clients on the server too.
  int32_t connected = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       (connected = Server->GetConnectedSessionCount()) != 1 &&
       std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(connected, 1) << "only the fixture's session";
}

// Clients that keep reading a table (each a statement after the other, so
// that the catalog's Read lock and the table's Shared lock are never free)
// do not keep a structure change of another client waiting: each change is
// done within kChangeBoundMs, and the readers go on at once after it. A reader that
// meets the change's exclusive hold waits behind it; one that waits longer
// than its lock wait gets the lock error (300), never a time-out or any
// other failure. changes[i] is the SQL of round i; answers the readers'
// lock refusals.
int32_t ChangesFinishWhileClientsKeepReading(test::RemoteTest& fixture,
                                             TBRNDatabaseManager* database,
                                             const std::vector<std::string>& changes,
                                             const char* readSql) {
  const int readers = kThreadSanitizer ? 6 : 16;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int32_t> failures{0};
  std::atomic<int32_t> lockRefusals{0};
  std::mutex failureMutex;
  std::string firstFailure;
  auto fail = [&](const std::exception& error) {
    failures.fetch_add(1);
    std::lock_guard<std::mutex> guard(failureMutex);
    if (firstFailure.empty()) firstFailure = error.what();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      try {
        std::unique_ptr<TBRNRemoteSessionManager> session = fixture.NewSession();
        TBRNDatabaseManager* theirs = session->OpenDatabase("RemoteTest", kBRNLockShared);
        while (!stop.load()) {
          try {
            std::unique_ptr<TBRNStatementManager> statement(theirs->PrepareStatement(readSql));
            statement->ExecuteStatement();
            reads.fetch_add(1);
          } catch (const EBRNException& error) {
            if (error.ErrorCode == 300) {
              lockRefusals.fetch_add(1);
            } else {
              fail(error);
            }
          }
        }
        session->CloseDatabase(theirs);
        session->Logout();
      } catch (const std::exception& error) {
        fail(error);
      }
    });
  }
  while (reads.load() < readers * 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int64_t longestMs = 0;
  for (size_t round = 0; round < changes.size(); ++round) {
    // A refusal (300) after the table's Exclusive retries may be met on a
    // loaded machine, where a reader's statement holds its Shared lock
    // longer: the client tries again, and the change is done within the bound of
    // the first try all the same.
    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    while (!done &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kChangeBoundMs)) {
      try {
        fixture.Exec(database, changes[round]);
        done = true;
      } catch (const EBRNException& error) {
        EXPECT_EQ(error.ErrorCode, 300) << changes[round] << ": " << error.what();
      }
    }
    EXPECT_TRUE(done) << changes[round];
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    longestMs = std::max(longestMs, ms);
    EXPECT_LT(ms, kChangeBoundMs) << changes[round];
    // The readers are back within seconds: more reads done than there are
    // readers.
    const int64_t before = reads.load();
    const auto back = std::chrono::steady_clock::now();
    const auto backBound = testing::WaitBound(std::chrono::milliseconds(kSanitized ? 300 : 100));
    while (reads.load() <= before + readers && std::chrono::steady_clock::now() - back < backBound)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(reads.load(), before + readers) << "reads after " << changes[round];
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  ::testing::Test::RecordProperty("longest_change_ms", std::to_string(longestMs));
  ::testing::Test::RecordProperty("reader_lock_refusals", std::to_string(lockRefusals.load()));
  std::printf("longest change %lld ms, %d reads, %d reader lock refusals\n",
              static_cast<long long>(longestMs), int(reads.load()), int(lockRefusals.load()));
  return lockRefusals.load();
}

TEST_F(RemoteLoadTest, AlterTableFinishesWhileClientsKeepReading) {
  TBRNDatabaseManager* database = OpenTestDatabase();
  Exec(database, "CREATE TABLE T (ID INTEGER PRIMARY KEY, V INTEGER)");
  for (int i = 1; i <= 20; ++i)
    Exec(database, "INSERT INTO T VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ")");
  ChangesFinishWhileClientsKeepReading(
      *this, database,
      {"ALTER TABLE T ADD COLUMN C0 INTEGER", "ALTER TABLE T ADD COLUMN C1 INTEGER",
       "ALTER TABLE T ADD COLUMN C2 INTEGER"},
      "SELECT COUNT(*) FROM T WHERE V > 3");
}

// The same with index changes on a table of 2,000 rows, the readers' point
// selects walking the index that comes and goes. A reader that meets the
// change waits for the table's Shared lock as long as its retries last
// (256 of 3 ms): the refusals are counted and shown, not held to a number,
// since a starved machine stretches the change past that wait.
TEST_F(RemoteLoadTest, IndexChangesFinishWhileClientsKeepReading) {
  TBRNDatabaseManager* database = OpenTestDatabase();
  Exec(database, "CREATE TABLE T (ID INTEGER PRIMARY KEY, V INTEGER, S VARCHAR(20))");
  Exec(database, "CREATE TABLE D (N INTEGER PRIMARY KEY)");
  Exec(database, "INSERT INTO D VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
  Exec(database,
       "INSERT INTO T SELECT a.N * 1000 + b.N * 100 + c.N * 10 + d.N + 1, b.N * 10 + d.N, 'x' "
       "FROM D a, D b, D c, D d WHERE a.N < 2");
  ChangesFinishWhileClientsKeepReading(
      *this, database,
      {"CREATE INDEX ByV ON T (V)", "ALTER INDEX ByV ON T (V DESC)", "DROP INDEX ByV FROM T",
       "CREATE INDEX ByV ON T (V, S)", "DROP INDEX ByV FROM T"},
      "SELECT ID FROM T WHERE V = 7");
}

}  // namespace
}  // namespace brn
