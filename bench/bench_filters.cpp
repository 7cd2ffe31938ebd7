// Filter sets of a 1,000,000-row table built through index walks, a row
// scan, AND and OR of two index sets, and a walk of the rows of a set,
// against SQLite answering the same condition with the same indexes and
// stepping its rows (SELECT rowid ... WHERE ...). Both tables are built once
// per process; the page caches are warm and equal: SQLite's 256 MB page
// cache on a file (synchronous=OFF) against the engine's 128 MB row and
// 128 MB index buffers.
//
// Table T (ID INTEGER, A INTEGER, B INTEGER, C INTEGER, S CHAR(12)): A =
// i % 1000, B = i % 7 (no index), C = i % 997, S = "k" + (i % 10000); indexes
// on A, C and S.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include "execution/evaluator/evaluator_context.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/filters/filter_expr.h"
#include "execution/handlers/statement_handlers.h"
#include "metadata/catalog/indexes.h"
#include "sessions/databases/database_test_support.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_manager.h"

namespace brn {
namespace {

// Both tables hold this many rows, with IDs from 1 to kRows, so each value of A from 0 to 999
// occurs exactly 1000 times.
constexpr int32_t kRows = 1000000;

// Gives TBRNExprFilter the table, evaluator, evaluator context and null mode it asks its cursor
// for, with no query or dataset behind them.
class BenchCursor : public TBRNFilterCursor {
 public:
  BenchCursor(TBRNTableManager& table, TBRNLocalSessionManager& session,
              TBRNLocalDatabaseManager& database)
      : table_(table), evaluator_(true, &session, nullptr) {
    // Current and default database both point at the bench database, so names in a condition
    // resolve against it.
    source_.CurrentDatabase = &database;
    source_.DefaultDatabase = &database;
  }
  TBRNTableManager& GetFilterTable() override { return table_; }
  TBRNLocalExprEvaluator& GetFilterEvaluator() override { return evaluator_; }
  TBRNEvaluatorContext& GetFilterSourceContext() override { return source_; }
  bool GetStandardNulls() override { return true; }

 private:
  TBRNTableManager& table_;
  TBRNLocalExprEvaluator evaluator_;
  TBRNEvaluatorContext source_;
};

struct Fixture {
  // Order matters here: the table takes its buffer sizes before CommitCreateTable, the indexes are
  // created only after the table is committed, and rows are inserted through a manager opened
  // exclusively, so every insert also fills IA, IC and IS.
  Fixture() {
    InstallLocalEvaluatorFactory(&FillStatementHandlers);
    Session->Login("Administrator", "GlenHarbor");
    TBRNDatabaseContainer* database =
        testing::AddDatabase(*Session, "Bench", Env.Folder.Path + "bench");
    database->ApplyDefaultGrants();
    Db = Session->GetDatabaseManager(database);
    Db->OpenDatabase(kBRNLockShared);
    TBRNBaseTable* table = Db->CreateTable("T");
    // For example, i = 12345 gives A = 345, B = 4, C = 381 and S = "k2345".
    for (auto [name, type, length] :
         {std::tuple{"ID", dtInteger, 0}, std::tuple{"A", dtInteger, 0},
          std::tuple{"B", dtInteger, 0}, std::tuple{"C", dtInteger, 0},
          std::tuple{"S", dtChar, 12}}) {
      auto column = std::make_unique<TBRNColumn>(Db->Catalog.get());
      column->Name = name;
      column->SetDataType(type);
      // Only the CHAR column gets a length; the integer columns keep their type's default.
      if (length != 0) column->SetLength(length);
      table->Columns->AddObject(column.get());
      // AddObject has taken the column by now, so release stops the unique_ptr from freeing it; if
      // AddObject throws, the unique_ptr still frees it.
      column.release();
    }
    table->SetMaxRowBufferSize(128 * 1024 * 1024);
    table->SetMaxIndexBufferSize(128 * 1024 * 1024);
    Db->CommitCreateTable(table);
    for (const char* column : {"A", "C", "S"}) {
      TBRNBaseTable* owner = nullptr;
      // CreateIndex sets owner, the table that holds column "A", "C" or "S", which the next lines
      // use to find the column and to commit the index.
      TBRNIndex* index = Db->CreateIndex("T", owner, std::string("I") + column);
      std::unique_ptr<TBRNIndexColumn> entry(
          static_cast<TBRNIndexColumn*>(index->Columns->NewItem()));
      entry->SetColumn(static_cast<TBRNColumn*>(owner->Columns->FindByName(column, true)));
      index->Columns->AddObject(entry.get());
      entry.release();
      // A failed commit throws, so the fixture is never left with fewer than three indexes.
      if (!Db->CommitCreateIndex(owner, index)) throw std::runtime_error("index");
    }
    Manager = static_cast<TBRNTableManager*>(Db->TableManagers->GetManager(table));
    Db->TableManagers->OpenManager(table, kBRNLockTypeExclusive);
    auto buffer = Manager->NewRowBuffer();
    TBRNRowsetRowValues values(Manager->GetColumns(), Manager);
    values.SetRow(buffer.get());
    for (int32_t i = 1; i <= kRows; ++i) {
      values.SetAllNull();
      values.GetItem(0)->SetAsInteger(i);
      values.GetItem(1)->SetAsInteger(i % 1000);
      values.GetItem(2)->SetAsInteger(i % 7);
      values.GetItem(3)->SetAsInteger(i % 997);
      values.GetItem(4)->SetAsString("k" + std::to_string(i % 10000));
      // These receive the new row's number, version and counter, which the benchmarks never read.
      int32_t row = 0, version = 0, counter = 0;
      Manager->InsertRow(values, row, version, counter, false);
    }
    Cursor = std::make_unique<BenchCursor>(*Manager, *Session, *Db);

    // On a file in the engine's folder, removed with it.
    sqlite3_open((Env.Folder.Path + "filters.db").c_str(), &Lite);
    exec("PRAGMA synchronous=OFF");
    // A negative cache_size counts KiB: 262144 KiB is 256 MB, the sum of the engine's two buffers.
    exec("PRAGMA cache_size=-262144");
    exec("CREATE TABLE t (id INTEGER, a INTEGER, b INTEGER, c INTEGER, s TEXT)");
    // All million inserts run in one transaction, and the indexes are created only after the load,
    // so each is built in one pass over the stored rows.
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Lite, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr);
    for (int32_t i = 1; i <= kRows; ++i) {
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_int(insert, 2, i % 1000);
      sqlite3_bind_int(insert, 3, i % 7);
      sqlite3_bind_int(insert, 4, i % 997);
      const std::string s = "k" + std::to_string(i % 10000);
      // SQLITE_TRANSIENT makes SQLite copy the text, because s is destroyed at the end of each
      // loop pass.
      sqlite3_bind_text(insert, 5, s.c_str(), int(s.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
    exec("CREATE INDEX ia ON t(a)");
    exec("CREATE INDEX ic ON t(c)");
    exec("CREATE INDEX is_ ON t(s)");
    // With LIKE case-sensitive, SQLite can answer S LIKE 'k12%' as a range on index is_ instead of
    // scanning t.
    exec("PRAGMA case_sensitive_like = ON");
  }
  void exec(const char* sql) {
    if (sqlite3_exec(Lite, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(Lite));
  }

  testing::TestEngine Env;
  std::unique_ptr<TBRNLocalSessionManager> Session = Env.OpenSession();
  TBRNLocalDatabaseManager* Db = nullptr;
  TBRNTableManager* Manager = nullptr;
  std::unique_ptr<BenchCursor> Cursor;
  sqlite3* Lite = nullptr;
};

// Built on the first call and never deleted, so both tables are loaded once and shared by every
// benchmark for the rest of the process.
Fixture& fixture() {
  static Fixture* instance = new Fixture();
  return *instance;
}

// Builds "A IN (0, 7, 14, ..., 693)": 100 values, all below 1000, so the set has 100 × 1000 =
// 100,000 rows.
const std::string kIn100 = [] {
  std::string text = "A IN (";
  for (int32_t i = 0; i < 100; ++i) text += (i ? ", " : "") + std::to_string(i * 7);
  return text + ")";
}();

// Entry k pairs with kLabels[k] and with DenseRange(0, 6). Worked counts: "A = 5" gives 1000 rows
// and BETWEEN gives 5000. The LIKE matches 12, 120–129 and 1200–1299, 111 values with 100 rows
// each, or 11,100 rows.
const char* kConditions[] = {"A = 5", "A BETWEEN 10 AND 14", "S LIKE 'k12%'", kIn100.c_str(),
                             "B = 3 AND ID < 100000", "A = 5 AND C = 7", "A = 5 OR C = 7"};
const char* kLabels[] = {"equal", "between", "like prefix", "in 100", "row scan", "and", "or"};

void BM_Brindle_FilterSet(benchmark::State& state) {
  Fixture& f = fixture();
  const char* condition = kConditions[state.range(0)];
  // The filter is parsed, optimized and activated once, outside the timed loop, so only Build is
  // timed.
  auto filter = std::make_unique<TBRNExprFilter>(*f.Cursor, f.Cursor->GetFilterSourceContext());
  filter->SetCondition(condition);
  filter->Optimize();
  filter->SetActive(true);
  int64_t rows = 0;
  for (auto _ : state) {
    // The set is resized to the table's block count before every Build, so each pass covers every
    // row.
    filter->Rows->Size = f.Manager->GetRowsetManager()->GetBlockCount();
    filter->Build(0, -1);
    // Only the last pass's count reaches the label.
    rows = filter->Rows->CountSet();
  }
  state.SetLabel(std::string(kLabels[state.range(0)]) + ", " + std::to_string(rows) + " rows");
}
BENCHMARK(BM_Brindle_FilterSet)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

void BM_SQLite_FilterSet(benchmark::State& state) {
  Fixture& f = fixture();
  // The engine's text is passed to SQLite unchanged; column names such as A and S still match
  // because SQLite ignores case in identifiers.
  std::string condition = kConditions[state.range(0)];
  sqlite3_stmt* select = nullptr;
  const std::string sql = "SELECT rowid FROM t WHERE " + condition;
  if (sqlite3_prepare_v2(f.Lite, sql.c_str(), -1, &select, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(f.Lite));
  int64_t rows = 0;
  for (auto _ : state) {
    // Cleared on each pass, so the label shows the rows of one pass.
    rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) ++rows;
    // Reset rewinds the prepared statement so the next pass runs it again without preparing it
    // anew.
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  state.SetLabel(std::string(kLabels[state.range(0)]) + ", " + std::to_string(rows) + " rows");
}
BENCHMARK(BM_SQLite_FilterSet)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// The rows of the set of A = 5 read one by one.
void BM_Brindle_WalkSet(benchmark::State& state) {
  Fixture& f = fixture();
  auto filter = std::make_unique<TBRNExprFilter>(*f.Cursor, f.Cursor->GetFilterSourceContext());
  filter->SetCondition("A = 5");
  filter->Optimize();
  filter->SetActive(true);
  // The set is built once before timing; only the walk below is timed.
  filter->Rows->Size = f.Manager->GetRowsetManager()->GetBlockCount();
  filter->Build(0, -1);
  int64_t sum = 0;
  for (auto _ : state) {
    TBRNRowsetRowValues values(f.Manager->GetColumns(), f.Manager);
    // The loop has no step of its own: FindNextSet moves n to the next row in the set, and the
    // walk stops when it finds none or n passes Size.
    for (int32_t n = 0; filter->Rows->FindNextSet(n) && n <= filter->Rows->Size;) {
      // Each GetRow is matched by a ReleaseRow, and values is detached first so it never points at
      // a released row.
      TBRNRowsetRow* row = f.Manager->GetRow(n, false);
      values.SetRow(row);
      // Item 2 is B, the same column SQLite reads; the running sum keeps the reads from being
      // optimized away.
      sum += values.GetItem(2)->GetAsInteger();
      values.SetRow(nullptr);
      f.Manager->ReleaseRow(row);
    }
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Brindle_WalkSet)->Unit(benchmark::kMillisecond);

void BM_SQLite_WalkSet(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3_stmt* select = nullptr;
  // Same condition through SQLite's index ia, summing b over the same 1000 rows.
  sqlite3_prepare_v2(f.Lite, "SELECT b FROM t WHERE a = 5", -1, &select, nullptr);
  int64_t sum = 0;
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) sum += sqlite3_column_int(select, 0);
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SQLite_WalkSet)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brn

