// What a catalog statement costs as the catalog grows: CREATE TABLE,
// CREATE INDEX and DROP TABLE of one small table, in a database that
// already holds 10 and 1,000 tables (each with the columns ID INTEGER and
// Name CHAR(20) and an index on ID). The ratio of the 1,000-table time to
// the 10-table time of the same statement is the result: a catalog commit
// whose cost follows the statement, not the catalog, keeps it near 1.
//
// The tables already there are made by the same statements before the
// timing; each iteration then sends the three statements as text on a
// database opened shared, as an application does, and times each one on
// its own. Two more cases check that what every session does does not
// grow with the catalog either: another session opening and closing the
// database, and preparing and freeing a SELECT of one of the tables.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "execution/execution_test_support.h"
#include "session_bench_host.h"

namespace brn {
namespace {

// A session and a database of tables tables, opened shared.
class CatalogBench {
 public:
  explicit CatalogBench(int32_t tables) {
    session_->Login("Administrator", "GlenHarbor");
    testing::Execute(*session_, "CREATE DATABASE Bench PATH 'bench'");
    db_ = static_cast<TBRNLocalDatabaseManager*>(session_->OpenDatabase("Bench", kBRNLockShared));
    for (int32_t i = 0; i < tables; ++i) {
      const std::string name = "Setup" + std::to_string(i);
      Run("CREATE TABLE " + name + " (ID INTEGER, Name CHAR(20))");
      Run("CREATE INDEX " + name + "ByID ON " + name + " (ID)");
    }
  }
  void Run(const std::string& sql) { testing::Execute(*db_, sql); }
  // Another session of the same engine, logged in.
  std::unique_ptr<TBRNLocalSessionManager> OtherSession() {
    std::unique_ptr<TBRNLocalSessionManager> other = env_.OpenSession("Other");
    other->Login("Administrator", "GlenHarbor");
    return other;
  }
  TBRNLocalDatabaseManager& Database() { return *db_; }

 private:
  testing::ExecutionInstaller installer_;
  testing::TestEngine env_;
  std::unique_ptr<TBRNLocalSessionManager> session_ = env_.OpenSession();
  TBRNLocalDatabaseManager* db_ = nullptr;
};

// One database per size for the whole run.
CatalogBench& BenchOf(int32_t tables) {
  static std::map<int32_t, std::unique_ptr<CatalogBench>> benches;
  std::unique_ptr<CatalogBench>& bench = benches[tables];
  if (!bench) bench = std::make_unique<CatalogBench>(tables);
  return *bench;
}

enum TimedStatement { kCreateTable, kCreateIndex, kDropTable };

// Each iteration runs the three statements; only the one named by which
// is timed.
void RunRound(benchmark::State& state, TimedStatement which) {
  const auto tables = int32_t(state.range(0));
  CatalogBench& bench = BenchOf(tables);
  const std::string statements[] = {"CREATE TABLE Timed (ID INTEGER, Name CHAR(20))",
                                     "CREATE INDEX TimedByID ON Timed (ID)", "DROP TABLE Timed"};
  for (auto _ : state) {
    for (int s = 0; s < 3; ++s) {
      if (s != which) state.PauseTiming();
      bench.Run(statements[s]);
      if (s != which) state.ResumeTiming();
    }
  }
  state.SetLabel(std::to_string(tables) + " tables");
}

void BM_Brindle_CreateTable(benchmark::State& state) {
  RunRound(state, kCreateTable);
}
void BM_Brindle_CreateIndex(benchmark::State& state) {
  RunRound(state, kCreateIndex);
}
void BM_Brindle_DropTable(benchmark::State& state) {
  RunRound(state, kDropTable);
}
BENCHMARK(BM_Brindle_CreateTable)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Brindle_CreateIndex)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Brindle_DropTable)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

// Another session opens the database (shared) and closes it again, while
// the first session keeps it open.
void BM_Brindle_OpenDatabase(benchmark::State& state) {
  const auto tables = int32_t(state.range(0));
  CatalogBench& bench = BenchOf(tables);
  std::unique_ptr<TBRNLocalSessionManager> other = bench.OtherSession();
  for (auto _ : state) {
    TBRNDatabaseManager* db = other->OpenDatabase("Bench", kBRNLockShared);
    other->CloseDatabase(db);
  }
  state.SetLabel(std::to_string(tables) + " tables");
}
BENCHMARK(BM_Brindle_OpenDatabase)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A SELECT by the index of one of the tables prepared and freed.
void BM_Brindle_Prepare(benchmark::State& state) {
  const auto tables = int32_t(state.range(0));
  CatalogBench& bench = BenchOf(tables);
  for (auto _ : state) {
    testing::PreparedStatement statement(bench.Database(), "SELECT Name FROM Setup0 WHERE ID = 1");
    benchmark::DoNotOptimize(statement.Get());
  }
  state.SetLabel(std::to_string(tables) + " tables");
}
BENCHMARK(BM_Brindle_Prepare)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brn
