// What a change's crash safety costs, as an application makes its changes:
//
//   single INSERT       one row by a prepared INSERT in autocommit;
//   10-insert txn       a transaction on one table of ten prepared INSERTs;
//   transfer txn        a transaction on two tables moving an amount from a
//                       row of A to a row of B (two prepared UPDATEs);
//   transfer, flushed   the same, committed with the operating-system flush;
//   INSERT ... SELECT   every row of A copied into an empty table in one
//                       statement (far larger than one flush);
//   spread UPDATE       one UPDATE in autocommit of about 1,000 rows of A
//                       spread evenly over it (every (rows/1000)th row),
//                       each statement other rows than the last.
//
// Statements are prepared once per workload and executed with parameters;
// commits are made without the operating-system flush unless the label says
// so (the engine's default). The database is opened shared, in a temporary
// folder of its own, on the disk the tests use. Each workload runs --repeat
// times (default 3); the fastest run counts. Times per operation.
//
// Usage: bench_commits [--count=N] [--rows=N] [--repeat=N]: N operations of
// each small workload (default 2,000), N rows in A for INSERT ... SELECT
// (default 1,000,000). Other arguments (those scripts/bench hands to every
// program) are ignored.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "execution/execution_test_support.h"
#include "foundation/text/string_list.h"
#include "foundation/values/param_value.h"
#include "session_bench_host.h"
#include "storage/cursors/cursor.h"

namespace brn {
namespace {

using Clock = std::chrono::steady_clock;

class Bench {
 public:
  explicit Bench(int64_t rows) : rows_(rows) {
    session_->Login("Administrator", "GlenHarbor");
    testing::Execute(*session_, "CREATE DATABASE Commits PATH 'commits'");
    db_ = static_cast<TBRNLocalDatabaseManager*>(
        session_->OpenDatabase("Commits", kBRNLockShared));
    run("CREATE TABLE A (ID INTEGER PRIMARY KEY, Amount INTEGER, Name VARCHAR(20))");
    run("CREATE TABLE B (ID INTEGER PRIMARY KEY, Amount INTEGER, Name VARCHAR(20))");
    run("CREATE TABLE C (ID INTEGER PRIMARY KEY, Amount INTEGER, Name VARCHAR(20))");
    run("CREATE TABLE Added (ID INTEGER PRIMARY KEY, Amount INTEGER, Name VARCHAR(20))");
    // A and B hold the rows the transfers move amounts between; A also the
    // rows INSERT ... SELECT copies.
    for (const char* table : {"A", "B"}) {
      TBRNStringsList tables;
      tables.Add(table);
      Prepared insert(*db_, std::string("INSERT INTO ") + table + " VALUES (?, 1000, ?)");
      db_->StartTransaction(tables, -1);
      const int64_t count = table[0] == 'A' ? rows_ : 1000;
      for (int64_t id = 1; id <= count; ++id) {
        insert->Params->GetItem(0)->SetAsInteger(int32_t(id));
        insert->Params->GetItem(1)->SetAsString("name " + std::to_string(id));
        execute(insert);
        if (id % 50000 == 0) {
          db_->Commit(false, false);
          db_->StartTransaction(tables, -1);
        }
      }
      db_->Commit(false, false);
    }
  }

  // A statement prepared on the database, freed the ordinary way at the
  // end of its scope; each execution's result is freed right after it.
  using Prepared = testing::PreparedStatement;
  static void execute(Prepared& statement) {
    std::unique_ptr<TBRNCursor> result(statement->ExecuteStatement());
  }

  // Seconds per operation of count single-row INSERTs in autocommit.
  double SingleInserts(int count) {
    Prepared insert(*db_, "INSERT INTO Added VALUES (?, 1, 'added')");
    return timed(count, [&](int) {
      insert->Params->GetItem(0)->SetAsInteger(nextId_++);
      execute(insert);
    });
  }

  // Seconds per transaction of count transactions of ten INSERTs each.
  double TenInsertTransactions(int count) {
    Prepared insert(*db_, "INSERT INTO Added VALUES (?, 1, 'added')");
    TBRNStringsList tables;
    tables.Add("Added");
    return timed(count, [&](int) {
      db_->StartTransaction(tables, -1);
      for (int i = 0; i < 10; ++i) {
        insert->Params->GetItem(0)->SetAsInteger(nextId_++);
        execute(insert);
      }
      db_->Commit(false, false);
    });
  }

  // Seconds per transfer of count transfers between A and B.
  double Transfers(int count, bool flushed) {
    Prepared take(*db_, "UPDATE A SET Amount = Amount - 1 WHERE ID = ?");
    Prepared give(*db_, "UPDATE B SET Amount = Amount + 1 WHERE ID = ?");
    TBRNStringsList tables;
    tables.Add("A");
    tables.Add("B");
    return timed(count, [&](int i) {
      db_->StartTransaction(tables, -1);
      take->Params->GetItem(0)->SetAsInteger(1 + (i * 7) % 1000);
      execute(take);
      give->Params->GetItem(0)->SetAsInteger(1 + (i * 13) % 1000);
      execute(give);
      db_->Commit(flushed, false);
    });
  }

  // Seconds per statement of count UPDATEs of about 1,000 rows of A each,
  // spread over it, each statement rows that no earlier one changed (as
  // long as there are such rows).
  double SpreadUpdates(int count) {
    Prepared update(*db_, "UPDATE A SET Amount = Amount + 1 WHERE ID MOD ? = ?");
    const int32_t step = int32_t(std::max<int64_t>(1, rows_ / 1000));
    return timed(count, [&](int) {
      update->Params->GetItem(0)->SetAsInteger(step);
      update->Params->GetItem(1)->SetAsInteger(spreadNext_++ % step);
      execute(update);
    });
  }

  // Seconds of one INSERT ... SELECT of every row of A into the emptied C.
  double InsertSelect() {
    run("DELETE FROM C");
    Prepared copy(*db_, "INSERT INTO C SELECT ID, Amount, Name FROM A");
    return timed(1, [&](int) { execute(copy); });
  }

 private:
  void run(const std::string& sql) {
    Prepared statement(*db_, sql);
    execute(statement);
  }

  static double timed(int count, const std::function<void(int)>& step) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) step(i);
    return std::chrono::duration<double>(Clock::now() - start).count() / count;
  }

  int64_t rows_;
  int32_t nextId_ = 1;
  int32_t spreadNext_ = 0;
  testing::ExecutionInstaller installer_;
  testing::TestEngine env_;
  std::unique_ptr<TBRNLocalSessionManager> session_ = env_.OpenSession();
  TBRNLocalDatabaseManager* db_ = nullptr;
};

int RunCommits(int count, int64_t rows, int repeat) {
  Bench bench(rows);
  struct Workload {
    const char* Label;
    std::function<double()> Run;
    double Unit;  // printed per operation in microseconds, or in seconds
  };
  const std::vector<Workload> workloads = {
      {"single INSERT, autocommit", [&] { return bench.SingleInserts(count); }, 1e6},
      {"10-insert transaction", [&] { return bench.TenInsertTransactions(count / 10); }, 1e6},
      {"transfer transaction, two tables", [&] { return bench.Transfers(count, false); }, 1e6},
      {"transfer transaction, flushed", [&] { return bench.Transfers(count / 10, true); }, 1e6},
      {"1,000-row UPDATE spread over A", [&] { return bench.SpreadUpdates(count / 100); }, 1e6},
      {"INSERT ... SELECT of every row of A", [&] { return bench.InsertSelect(); }, 1},
  };
  std::printf("%d operations per small workload, %lld rows copied; fastest of %d runs\n", count,
              static_cast<long long>(rows), repeat);
  for (const Workload& workload : workloads) {
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) best = std::min(best, workload.Run());
    std::printf("%-38s %12.2f %s\n", workload.Label, best * workload.Unit,
                workload.Unit == 1 ? "s" : "us per operation");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace brn

int main(int argc, char** argv) {
  int count = 2000;
  int64_t rows = 1000000;
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--count=", 8) == 0) count = std::max(10, std::atoi(argv[i] + 8));
    if (std::strncmp(argv[i], "--rows=", 7) == 0) rows = std::max(1LL, std::atoll(argv[i] + 7));
    if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::max(1, std::atoi(argv[i] + 9));
  }
  return brn::RunCommits(count, rows, repeat);
}
