// A script of small statements as a SQL test corpus runs them, one record
// at a time, against SQLite in the same run with equal settings, and the
// time per statement of each kind (Brindle's over SQLite's):
//
//   setup: ten tables (an INTEGER key, two INTEGER and one VARCHAR column),
//   each with an index, so that the catalog holds some objects;
//   per round: CREATE TABLE, 30 INSERTs of one row each (autocommit),
//   10 SELECTs (a filter, an ORDER BY, a COUNT, a join with a setup
//   table), 10 UPDATEs of one row each by the key, CREATE INDEX, 5 SELECTs
//   answered by it, CREATE VIEW, a SELECT
//   from the view, DROP VIEW, DROP TABLE; at the end the setup tables are
//   dropped too.
//
// Then the statements a console user sends to a table that is already on
// disk: a table of --mixed-rows rows (default 20,000) loaded in one
// transaction and given an index by CREATE INDEX (neither timed), then
// --mixed statements (default 600) in turn: a SELECT by the key, an UPDATE
// of one row by the key, an INSERT of a new row, a SELECT by the index,
// each kind timed as "mixed ..." (the rows written lie in the files the
// CREATE INDEX rewrote, as after any reopening of the table).
//
// Every statement is prepared, executed, read to its last row and freed on
// each side, as a corpus runner does with each record's text. Both sides
// keep their files in a temporary folder of their own (SQLite on a file,
// not in memory); SQLite runs with synchronous=OFF as the engine flushes
// without syncing, with its default rollback journal (each change all or
// nothing, as the engine's). The engine's database is opened shared, as a
// corpus runner opens it, so that each change is flushed at its end.
//
// Usage: bench_statements [--rounds=N] [--repeat=N] [--side=brindle|sqlite]
// [--mixed-rows=N] [--mixed=N] [--marks]. Each side runs the whole script
// --repeat times (default 3), alternating the sides; the fastest total per
// kind counts. --mixed=0 leaves the mix out. --side runs one side only;
// --marks writes "@@<kind>" to /dev/null before each statement,
// so that a system call trace (strace -f -e trace=all) can be split by
// statement kind: every call after a mark belongs to that mark's kind.
// --weigh-selects runs each SELECT 20 times in a row (the only kind that
// can run again unchanged), so that a profile of one side is mostly their
// work. The folders are removed at the end.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "execution/execution_test_support.h"
#include "foundation/text/string_list.h"
#include "session_bench_host.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"

namespace brn {
namespace {

enum Kind { kCreateTable, kInsert, kSelect, kUpdate, kCreateIndex, kCreateView, kDropView,
            kDropTable, kMixedSelect, kMixedInsert, kMixedUpdate, kKinds, kUntimed = kKinds };
constexpr std::array<const char*, kKinds> kKindNames = {
    "CREATE TABLE", "INSERT", "SELECT", "UPDATE", "CREATE INDEX", "CREATE VIEW", "DROP VIEW",
    "DROP TABLE", "mixed SELECT", "mixed INSERT", "mixed UPDATE"};

struct Statement {
  Kind Type;
  std::string Sql;
};

// The script both sides run; the same text on each side.
std::vector<Statement> BuildScript(int rounds, bool weighSelects) {
  std::vector<Statement> script;
  constexpr int kSetupTables = 10;
  for (int s = 0; s < kSetupTables; ++s) {
    const std::string name = "s" + std::to_string(s);
    script.push_back({kCreateTable, "CREATE TABLE " + name +
                                        " (k INTEGER PRIMARY KEY, a INTEGER, b INTEGER, "
                                        "c VARCHAR(30))"});
    script.push_back({kCreateIndex, "CREATE INDEX " + name + "_a ON " + name + " (a)"});
    for (int i = 1; i <= 5; ++i)
      script.push_back({kInsert, "INSERT INTO " + name + " VALUES (" + std::to_string(i) + ", " +
                                     std::to_string(i * 3) + ", " + std::to_string(i % 2) +
                                     ", 'setup " + std::to_string(i) + "')"});
  }
  for (int r = 0; r < rounds; ++r) {
    const std::string t = "t" + std::to_string(r);
    const std::string setup = "s" + std::to_string(r % kSetupTables);
    script.push_back({kCreateTable, "CREATE TABLE " + t +
                                        " (k INTEGER PRIMARY KEY, a INTEGER, b INTEGER, "
                                        "c VARCHAR(30))"});
    for (int i = 1; i <= 30; ++i)
      script.push_back({kInsert, "INSERT INTO " + t + " VALUES (" + std::to_string(i) + ", " +
                                     std::to_string((i * 7) % 11) + ", " + std::to_string(i % 5) +
                                     ", 'row " + std::to_string(i) + "')"});
    for (int q = 0; q < 10; ++q) {
      const std::string n = std::to_string(q);
      switch (q % 4) {
        case 0:
          script.push_back({kSelect, "SELECT k, c FROM " + t + " WHERE b = " + std::to_string(q % 5)});
          break;
        case 1:
          script.push_back(
              {kSelect, "SELECT a, b, k FROM " + t + " WHERE k > " + n + " ORDER BY a, k"});
          break;
        case 2:
          script.push_back({kSelect, "SELECT COUNT(*), SUM(a) FROM " + t + " WHERE a < " + n});
          break;
        default:
          script.push_back({kSelect, "SELECT x.k, y.c FROM " + t + " x INNER JOIN " + setup +
                                         " y ON x.b = y.b WHERE x.k < " + n});
          break;
      }
    }
    for (int u = 1; u <= 10; ++u)
      script.push_back({kUpdate, "UPDATE " + t + " SET b = b + " + std::to_string(u) +
                                     ", c = 'updated " + std::to_string(u) + "' WHERE k = " +
                                     std::to_string(u * 3)});
    script.push_back({kCreateIndex, "CREATE INDEX " + t + "_a ON " + t + " (a)"});
    for (int q = 0; q < 5; ++q)
      script.push_back(
          {kSelect, "SELECT k, a FROM " + t + " WHERE a = " + std::to_string(q * 2)});
    script.push_back(
        {kCreateView, "CREATE VIEW v" + std::to_string(r) + " AS SELECT k, c FROM " + t +
                          " WHERE a > 5"});
    script.push_back({kSelect, "SELECT * FROM v" + std::to_string(r)});
    script.push_back({kDropView, "DROP VIEW v" + std::to_string(r)});
    script.push_back({kDropTable, "DROP TABLE " + t});
  }
  for (int s = 0; s < kSetupTables; ++s)
    script.push_back({kDropTable, "DROP TABLE s" + std::to_string(s)});
  if (!weighSelects) return script;
  constexpr int kWeight = 20;
  std::vector<Statement> weighted;
  for (const Statement& statement : script)
    for (int i = 0; i < (statement.Type == kSelect ? kWeight : 1); ++i)
      weighted.push_back(statement);
  return weighted;
}

// The statements on a table already on disk: the load (one transaction)
// and the CREATE INDEX untimed, then the mix.
struct MixedScript {
  std::vector<std::string> Load;
  std::vector<Statement> Statements;
};

MixedScript BuildMixed(int rows, int statements) {
  MixedScript mixed;
  mixed.Statements.push_back(
      {kUntimed, "CREATE TABLE m (k INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c VARCHAR(30))"});
  for (int i = 1; i <= rows; ++i)
    mixed.Load.push_back("INSERT INTO m VALUES (" + std::to_string(i) + ", " +
                         std::to_string((i * 7919) % 1000) + ", " + std::to_string(i % 13) +
                         ", 'loaded row " + std::to_string(i) + "')");
  mixed.Statements.push_back({kUntimed, "CREATE INDEX m_a ON m (a)"});
  // Keys spread over the whole table, so that the UPDATEs meet rows in
  // many blocks, as a user's do.
  uint32_t seed = 12345;
  auto next = [&seed](int range) {
    seed = seed * 1103515245u + 12345u;
    return int((seed >> 8) % uint32_t(range)) + 1;
  };
  for (int s = 0; s < statements; ++s) {
    switch (s % 4) {
      case 0:
        mixed.Statements.push_back(
            {kMixedSelect, "SELECT k, a, b, c FROM m WHERE k = " + std::to_string(next(rows))});
        break;
      case 1:
        mixed.Statements.push_back({kMixedUpdate, "UPDATE m SET b = b + 1, c = 'changed " +
                                                      std::to_string(s) + "' WHERE k = " +
                                                      std::to_string(next(rows))});
        break;
      case 2:
        mixed.Statements.push_back({kMixedInsert, "INSERT INTO m VALUES (" +
                                                      std::to_string(rows + s) + ", " +
                                                      std::to_string(s % 1000) + ", " +
                                                      std::to_string(s % 13) + ", 'new row " +
                                                      std::to_string(s) + "')"});
        break;
      default:
        mixed.Statements.push_back(
            {kMixedSelect, "SELECT k, b FROM m WHERE a = " + std::to_string(next(1000) - 1)});
        break;
    }
  }
  mixed.Statements.push_back({kUntimed, "DROP TABLE m"});
  return mixed;
}

using Seconds = std::array<double, kKinds>;

class Bench {
 public:
  Bench(bool marks) : marks_(marks) {
    session_->Login("Administrator", "GlenHarbor");
    testing::Execute(*session_, "CREATE DATABASE Bench PATH 'bench'");
    db_ = static_cast<TBRNLocalDatabaseManager*>(session_->OpenDatabase("Bench", kBRNLockShared));
    if (sqlite3_open((liteFolder_.Path + "bench.db").c_str(), &lite_) != SQLITE_OK)
      throw std::runtime_error("cannot open the SQLite file");
    liteRun("PRAGMA synchronous=OFF");
    if (marks_) markFile_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  ~Bench() {
    if (lite_ != nullptr) sqlite3_close(lite_);
    if (markFile_ >= 0) ::close(markFile_);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Runs the script on one side; the time of each kind, and the rows read.
  Seconds Run(bool brindle, const std::vector<Statement>& script, const MixedScript& mixed,
              int64_t& rows) {
    Seconds spent{};
    rows = 0;
    auto run = [&](const std::vector<Statement>& statements) {
      for (const Statement& statement : statements) {
        mark(statement.Type);
        const auto start = std::chrono::steady_clock::now();
        rows += brindle ? brindleRun(statement.Sql) : liteRun(statement.Sql);
        if (statement.Type == kUntimed) continue;
        spent[statement.Type] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    };
    run(script);
    if (!mixed.Statements.empty()) {
      run({mixed.Statements.front()});
      if (brindle) {
        db_->StartTransaction(TBRNStringsList(), -1);
        for (const std::string& sql : mixed.Load) brindleRun(sql);
        db_->Commit(false, false);
      } else {
        liteRun("BEGIN");
        for (const std::string& sql : mixed.Load) liteRun(sql);
        liteRun("COMMIT");
      }
      run({mixed.Statements.begin() + 1, mixed.Statements.end()});
    }
    mark(kKinds);
    return spent;
  }

  // The bytes of the values each side read (Brindle's first), over all runs.
  int64_t Sum(int side) const { return sums_[side]; }

 private:
  void mark(int kind) {
    if (markFile_ < 0) return;
    const std::string text =
        std::string("@@") + (kind < kKinds ? kKindNames[size_t(kind)] : "untimed");
    if (::write(markFile_, text.data(), text.size()) < 0) throw std::runtime_error("mark");
  }

  int64_t brindleRun(const std::string& sql) {
    auto* statement = static_cast<TBRNLocalStatementManager*>(db_->PrepareStatement(sql));
    int64_t rows = 0;
    try {
      TBRNCursor* cursor = statement->ExecuteStatement();
      if (cursor != nullptr) {
        TBRNCursorColumns& columns = cursor->GetCursorColumns();
        std::vector<int32_t> positions;
        for (int32_t i = 0; i < columns.Count(); ++i)
          positions.push_back(columns.GetColumn(i)->GetTableColumn()->Index);
        std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
        for (bool on = cursor->FirstRow(); on && !cursor->GetEof(); on = cursor->NextRow()) {
          cursor->ReadRow(*row);
          for (int32_t position : positions) {
            const TBRNValue& value = *row->Values.GetItem(position);
            if (!value.GetNull()) sums_[0] += int64_t(value.GetAsString().size());
          }
          ++rows;
        }
      }
    } catch (...) {
      TBRNLocalStatementManager::FreeStatement(statement);
      throw;
    }
    TBRNLocalStatementManager::FreeStatement(statement);
    return rows;
  }

  int64_t liteRun(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(lite_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(lite_));
    const int columns = sqlite3_column_count(statement);
    int64_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c)
        if (sqlite3_column_type(statement, c) != SQLITE_NULL)
          sums_[1] += sqlite3_column_bytes(statement, c);
      ++rows;
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(lite_));
    return rows;
  }

  bool marks_;
  int markFile_ = -1;
  int64_t sums_[2] = {0, 0};
  testing::ExecutionInstaller installer_;
  testing::TestEngine env_;
  std::unique_ptr<TBRNLocalSessionManager> session_ = env_.OpenSession();
  TBRNLocalDatabaseManager* db_ = nullptr;
  BenchFolder liteFolder_{"statements_sqlite"};
  sqlite3* lite_ = nullptr;
};

int RunStatements(int rounds, int repeat, int sides, bool marks, bool weighSelects,
                  int mixedRows, int mixedStatements) {
  const std::vector<Statement> script = BuildScript(rounds, weighSelects);
  const MixedScript mixed =
      mixedStatements > 0 ? BuildMixed(mixedRows, mixedStatements) : MixedScript{};
  std::array<int64_t, kKinds> counts{};
  int64_t timed = 0;
  for (const std::vector<Statement>* list : {&script, &mixed.Statements})
    for (const Statement& statement : *list)
      if (statement.Type != kUntimed) {
        ++counts[statement.Type];
        ++timed;
      }
  Bench bench(marks);
  Seconds best[2];
  best[0].fill(1e30);
  best[1].fill(1e30);
  int64_t rows[2] = {0, 0};
  for (int r = 0; r < repeat; ++r)
    for (int side = 0; side < 2; ++side) {
      if ((sides & (1 << side)) == 0) continue;
      const Seconds spent = bench.Run(side == 0, script, mixed, rows[side]);
      for (size_t k = 0; k < kKinds; ++k) best[side][k] = std::min(best[side][k], spent[k]);
    }
  std::printf("%d rounds; fastest of %d runs per side; microseconds per statement\n", rounds,
              repeat);
  std::printf("%-14s %8s %12s %12s %8s\n", "statement", "count", "Brindle us", "SQLite us",
              "ratio");
  double total[2] = {0, 0};
  for (size_t k = 0; k < kKinds; ++k) {
    if (counts[k] == 0) continue;
    const double each[2] = {best[0][k] * 1e6 / double(counts[k]),
                            best[1][k] * 1e6 / double(counts[k])};
    total[0] += best[0][k];
    total[1] += best[1][k];
    std::printf("%-14s %8lld %12.1f %12.1f %7.2fx\n", kKindNames[k],
                static_cast<long long>(counts[k]), sides & 1 ? each[0] : 0.0,
                sides & 2 ? each[1] : 0.0, sides == 3 ? each[0] / each[1] : 0.0);
  }
  std::printf("%-14s %8lld %12.1f %12.1f %7.2fx\n", "all", static_cast<long long>(timed),
              total[0] * 1e6 / double(timed), total[1] * 1e6 / double(timed),
              sides == 3 ? total[0] / total[1] : 0.0);
  std::printf("(rows %lld / %lld, checksums %lld / %lld)\n", static_cast<long long>(rows[0]),
              static_cast<long long>(rows[1]), static_cast<long long>(bench.Sum(0)),
              static_cast<long long>(bench.Sum(1)));
  return sides == 3 && (rows[0] != rows[1] || bench.Sum(0) != bench.Sum(1)) ? 1 : 0;
}

}  // namespace
}  // namespace brn

int main(int argc, char** argv) {
  int rounds = 40;
  int repeat = 3;
  int sides = 3;
  bool marks = false;
  bool weighSelects = false;
  int mixedRows = 20000;
  int mixedStatements = 600;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(std::atoi(argv[i] + 9), 1);
    if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::max(std::atoi(argv[i] + 9), 1);
    if (std::strcmp(argv[i], "--side=brindle") == 0) sides = 1;
    if (std::strcmp(argv[i], "--side=sqlite") == 0) sides = 2;
    if (std::strcmp(argv[i], "--marks") == 0) marks = true;
    if (std::strncmp(argv[i], "--mixed-rows=", 13) == 0)
      mixedRows = std::max(std::atoi(argv[i] + 13), 1);
    if (std::strncmp(argv[i], "--mixed=", 8) == 0)
      mixedStatements = std::max(std::atoi(argv[i] + 8), 0);
    if (std::strcmp(argv[i], "--weigh-selects") == 0) weighSelects = true;
  }
  try {
    return brn::RunStatements(rounds, repeat, sides, marks, weighSelects, mixedRows,
                              mixedStatements);
  } catch (const brn::EBRNException& e) {
    std::fprintf(stderr, "engine error %d: %s\n", e.ErrorCode, e.ErrorMessage.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 2;
}
