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
#include "storage/cursors/cursor.h"
#include "tools/load_tool.h"

namespace brn {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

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

// Clients that keep reading a table (a statement every few milliseconds
// each, so that the catalog's Read lock and the table's Shared lock are
// never free) do not keep an ALTER TABLE of another client waiting: it is
// done within 2 s, and the readers go on at once after it. A reader that
// meets the ALTER's exclusive hold longer than its lock wait gets the lock
// error (300), never a time-out or any other failure.
TEST_F(RemoteLoadTest, AlterTableFinishesWhileClientsKeepReading) {
  TBRNDatabaseManager* database = OpenTestDatabase();
  Exec(database, "CREATE TABLE T (ID INTEGER PRIMARY KEY, V INTEGER)");
  for (int i = 1; i <= 20; ++i)
    Exec(database, "INSERT INTO T VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ")");
  const int readers = kThreadSanitizer ? 6 : 16;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int32_t> failures{0};
  std::atomic<int32_t> lockRefusals{0};
  std::atomic<int32_t> alterRefusals{0};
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
        std::unique_ptr<TBRNRemoteSessionManager> session = NewSession();
        TBRNDatabaseManager* theirs = session->OpenDatabase("RemoteTest", kBRNLockShared);
        while (!stop.load()) {
          try {
            std::unique_ptr<TBRNStatementManager> statement(
                theirs->PrepareStatement("SELECT COUNT(*) FROM T WHERE V > 3"));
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
  for (int round = 0; round < 3; ++round) {
    // A refusal (300) after the table's Exclusive retries may be met on a
    // loaded machine, where a reader's statement holds its Shared lock
    // longer: the client tries again, and the ALTER is done within 2 s of
    // the first try all the same (before, it waited as long as the readers
    // came, then failed).
    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
      try {
        Exec(database, "ALTER TABLE T ADD COLUMN C" + std::to_string(round) + " INTEGER");
        done = true;
      } catch (const EBRNException& error) {
        EXPECT_EQ(error.ErrorCode, 300) << error.what();
        alterRefusals.fetch_add(1);
      }
    }
    EXPECT_TRUE(done) << "ALTER " << round;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    longestMs = std::max(longestMs, ms);
    EXPECT_LT(ms, 2000) << "ALTER " << round;
    // The readers are back within a second.
    const int64_t before = reads.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(kThreadSanitizer ? 1000 : 300));
    EXPECT_GT(reads.load(), before + readers) << "reads after ALTER " << round;
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  RecordProperty("longest_alter_ms", std::to_string(longestMs));
  RecordProperty("reader_lock_refusals", std::to_string(lockRefusals.load()));
  std::printf("longest ALTER %lld ms (%d refused tries), %d reads, %d reader lock refusals\n",
              static_cast<long long>(longestMs), int(alterRefusals.load()), int(reads.load()),
              int(lockRefusals.load()));
}

}  // namespace
}  // namespace brn
