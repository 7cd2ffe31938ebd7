// SQL workloads against SQLite in the same run, with equal settings, and
// the ratio of each (Brindle's time over SQLite's):
//
//   bulk insert       100,000 executions of a prepared INSERT with
//                     parameters in one transaction, into an emptied table
//   point select      10,000 executions of a prepared SELECT * ... WHERE
//                     ID = ? inside one transaction (and again without one)
//   range by key      1,000 executions of WHERE ID BETWEEN ? AND ?, 100 rows
//   range by index    1,000 executions of WHERE K BETWEEN ? AND ?, 100 rows
//                     through a secondary index whose rows' IDs are scattered
//   5-term scan       a whole-table walk with a WHERE of five conditions
//   GROUP BY          10,000 groups with a WHERE on a range of the key, with
//                     one on a column no index answers, and without a WHERE
//   joins             Regions -> Shops -> Sales with a selective WHERE on
//                     Regions (100 regions, 10,000 result rows), and with
//                     one on Shops that no index answers (100 shops, 1,000
//                     result rows); Shops -> Sales with a WHERE selective on
//                     both tables
//   ORDER BY          the first 100 rows by a non-indexed column with a WHERE
//                     on a range of the key, with one on a column no index
//                     answers, and without a WHERE; by the text column S
//                     with the key's range and without a WHERE
//   after DDL         the range by a secondary index and the ORDER BY with a
//   elsewhere         WHERE above, each run right after a catalog statement
//                     on another table (CREATE INDEX on D, or its DROP INDEX,
//                     in turn; untimed), as a session that also changes its
//                     schema meets them
//   computed column   a whole-table walk answering C * 2 + 1 of every row
//   trigger's cursor  10,000 executions of a prepared INSERT into TG in one
//                     transaction, whose AFTER INSERT trigger adds the row
//                     to its group's summary row in TS (Brindle through a
//                     cursor of the trigger's own that it fetches and
//                     updates, SQLite by an UPDATE of the row); the checksum
//                     is that of TS, read back after the timed run
//   unprepared        1,000 statements each given as text, prepared,
//                     executed, read to its end and freed, as a SQL console
//                     or a script runs them (autocommit): a point SELECT by
//                     ID, a single-row INSERT into an emptied table U, and
//                     an UPDATE of one row by ID; the checksum of a DML
//                     workload is that of the rows it changed, read back
//                     after the timed run
//
// Fairness: both sides keep their files in a temporary folder of their own
// (SQLite on a file, not in memory); SQLite runs with synchronous=OFF as the
// engine flushes without syncing, and a 128 MB page cache against the
// engine's 64 MB row and 64 MB index buffers per table (every table of the
// run fits in either). Every statement is prepared once on each side and
// only executed in the timed loop; both sides read every column of every
// result row and free it as an application does (Brindle's result cursor
// taken out of its database's cursors and freed, SQLite's statement
// reset); transactions are started and committed alike. A query without
// parameters builds its result again at every execution, as SQLite
// recomputes it. Each side computes a checksum of the values it read (the
// sum over the rows of a hash of the row's values, so that rows in another
// order give the same sum); the two must agree.
//
// T (ID INTEGER primary key, A INTEGER indexed, B, C, G INTEGER, S CHAR(12),
// K INTEGER indexed): row i has A = i % 1000, B = i % 7, C = i % 997,
// G = i % 10000, S = "k" + (i % 9973), K = i * 7919 % rows (a permutation,
// so that a range of K reads rows whose IDs are scattered). W has T's
// columns without the index on K. SQLite's tables have their ID as the
// row ID (INTEGER PRIMARY KEY), as an application would declare them.
// Regions (ID key, Grp) 1,000 rows; Shops (ID key, Region indexed)
// 10,000 rows in region ID % 1000 + 1; Sales (ID key, Shop indexed, Amount)
// 100,000 rows in shop ID % 10000 + 1. D (ID key, X) stays empty: the
// catalog statements of "after DDL elsewhere" change it.
//
// Memory (--memory): for each side in a child process of its own, so that
// the peaks do not mix, one table T as above (its key and its indexes on A
// and K) filled with --rows rows in one transaction, then every row read
// through the row order and every index read through a range query, so
// that the caches hold all of it; the peak resident memory (ru_maxrss) of
// the child, and what it held before the load (the program and the
// engine's setup).
//
// Corpus (--corpus, or --corpus=GROUPS, default 30 groups): the records of
// corpus_records.h, each given as text on both sides, prepared, executed,
// read to its end and freed in autocommit, as a logic test runner runs
// them; each side in a new database per run, the sides alternating; a
// record's time is its fastest of the runs. Prints the median of the
// per-record ratios per kind (DDL, INSERT, simple SELECT, SELECT with a
// subquery, join, aggregate), over every SELECT and over all records, and
// every record whose rows or checksum differ between the sides or that
// either side refuses (--records lists the records instead of running
// them).
//
// Usage: bench_workloads [--rows=N] [--repeat=N] [--only=TEXT] [--plans] [--memory]
//        [--corpus[=GROUPS]] [--records] [--marks]
// (the workloads whose label holds TEXT, or one of the texts TEXT lists
// apart with '|', for a profile; the engine's plan
// of each query after its runs); other arguments (those
// scripts/bench hands to every program) are ignored. Each workload runs
// --repeat times per side (default 3), alternating the sides; the fastest
// run counts; only the executions are timed (a workload's statements are
// prepared before its first run and kept until its last, on both sides).
// --marks writes "@@brindle", "@@sqlite" and "@@end" to /dev/null around
// each side's timed run of the unprepared statements, so that a system
// call trace (strace -f) gives the calls per statement of each side.
// The folders are removed at the end.
#include <fcntl.h>
#include <sqlite3.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus_records.h"
#include "execution/execution_test_support.h"
#include "execution/queries/query_manager.h"
#include "foundation/text/string_list.h"
#include "foundation/values/param_value.h"
#include "session_bench_host.h"
#include "sql_bench_host.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"
#include "storage/rows/row_file_navigator.h"

namespace brn {
namespace {

constexpr int64_t kBufferBytes = 64 * 1024 * 1024;
constexpr int64_t kLiteCacheKiB = 131072;  // 128 MB
// The summary rows of TS that the trigger's cursor updates.
constexpr int64_t kTriggerGroups = 100;

// A parameter of one execution: an integer or a text.
struct Arg {
  int64_t Number = 0;
  const char* Text = nullptr;
};

// Binds args to a SQLite statement's parameters, in order.
void BindLite(sqlite3_stmt* statement, const std::vector<Arg>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].Text != nullptr)
      sqlite3_bind_text(statement, int(i) + 1, args[i].Text, int(std::strlen(args[i].Text)),
                        SQLITE_STATIC);
    else
      sqlite3_bind_int64(statement, int(i) + 1, args[i].Number);
  }
}

// Sets args as the values of a Brindle statement's parameters, in order.
void BindBrindle(TBRNLocalStatementManager& statement, const std::vector<Arg>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    TBRNValue* param = statement.Params->GetItem(int32_t(i));
    if (args[i].Text != nullptr)
      param->SetAsString(args[i].Text);
    else
      param->SetAsBigInt(args[i].Number);
  }
}

// The texts of T's column S: "k0" to "k9972".
std::vector<std::string> RowTexts() {
  std::vector<std::string> texts(9973);
  for (size_t k = 0; k < texts.size(); ++k) texts[k] = "k" + std::to_string(k);
  return texts;
}

// The values of row i of T (of rows rows), S taken from texts (RowTexts).
std::vector<Arg> RowArgs(int64_t i, int64_t rows, const std::vector<std::string>& texts) {
  return {{i, nullptr},
          {i % 1000, nullptr},
          {i % 7, nullptr},
          {i % 997, nullptr},
          {i % 10000, nullptr},
          {0, texts[size_t(i % int64_t(texts.size()))].c_str()},
          {i * 7919 % rows, nullptr}};
}

// The checksum of the values read: each row's values are hashed in
// column order and the rows' hashes added, so that it does not depend on
// the order of the rows. Integers hash by value, texts by their characters
// without trailing blanks (a CHAR column may pad), a null alike on both
// sides.
uint64_t HashInteger(int64_t value) {
  uint64_t h = uint64_t(value) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}
uint64_t HashText(const char* text, size_t size) {
  while (size > 0 && text[size - 1] == ' ') --size;
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ uint8_t(text[i])) * 1099511628211ull;
  return h;
}
constexpr uint64_t kNullHash = 0x5bd1e995ull;
uint64_t MixColumn(uint64_t row, uint64_t value) { return row * 1000003ull + value; }

uint64_t HashValue(const TBRNValue& value) {
  if (value.GetNull()) return kNullHash;
  switch (value.GetDataType()) {
    case dtSmallInt:
    case dtInteger:
    case dtBigInt:
      return HashInteger(value.GetAsBigInt());
    default: {
      const std::string text = value.GetAsString();
      return HashText(text.data(), text.size());
    }
  }
}

// Reads every row of a result cursor into sum (each row's values hashed in
// the cursor's column order), then frees the cursor as an application
// does: taken out of its database's cursors and deleted (a prepared
// statement takes it back and may re-key it for its next execution, as
// SQLite resets its statement). The rows read.
int64_t ReadBrindleResult(TBRNLocalDatabaseManager& db, TBRNCursor& cursor, uint64_t& sum) {
  TBRNCursorColumns& columns = cursor.GetCursorColumns();
  // Sized once: growing it column by column would charge the engine's side
  // with a few allocations per read that SQLite's side never makes.
  std::vector<int32_t> positions;
  positions.reserve(size_t(columns.Count()));
  for (int32_t i = 0; i < columns.Count(); ++i)
    positions.push_back(columns.GetColumn(i)->GetTableColumn()->Index);
  std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
  int64_t rows = 0;
  for (bool on = cursor.FirstRow(); on && !cursor.GetEof(); on = cursor.NextRow()) {
    cursor.ReadRow(*row);
    uint64_t hash = 0;
    for (int32_t position : positions)
      hash = MixColumn(hash, HashValue(*row->Values.GetItem(position)));
    sum += hash;
    ++rows;
  }
  row.reset();
  db.Cursors.TakeObject(&cursor).reset();
  return rows;
}

// The hash of the row SQLite's statement stands on, as HashValue hashes
// Brindle's values.
uint64_t HashLiteRow(sqlite3_stmt* statement, int columns) {
  uint64_t hash = 0;
  for (int c = 0; c < columns; ++c) {
    uint64_t value = kNullHash;
    switch (sqlite3_column_type(statement, c)) {
      case SQLITE_NULL:
        break;
      case SQLITE_INTEGER:
        value = HashInteger(sqlite3_column_int64(statement, c));
        break;
      default: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        value = HashText(text, size_t(sqlite3_column_bytes(statement, c)));
      }
    }
    hash = MixColumn(hash, value);
  }
  return hash;
}

class Workbench {
 public:
  explicit Workbench(int64_t rows) : rows_(rows) {
    db_ = OpenBenchDatabase(*session_);
    lite_ = OpenBenchLite(liteFolder_.Path + "bench.db", kLiteCacheKiB);

    const std::string buffers = " MAX ROW BUFFER SIZE " + std::to_string(kBufferBytes) +
                                " MAX INDEX BUFFER SIZE " + std::to_string(kBufferBytes);
    for (const char* name : {"T", "W"}) {
      brindleRun(std::string("CREATE TABLE ") + name +
                 " (ID INTEGER PRIMARY KEY, A INTEGER, B INTEGER, C INTEGER, G INTEGER, "
                 "S CHAR(12), K INTEGER)" +
                 buffers);
      brindleRun(std::string("CREATE INDEX By") + name + "A ON " + name + " (A)");
      liteExec(std::string("CREATE TABLE ") + name +
               " (ID INTEGER PRIMARY KEY, A INTEGER, B INTEGER, C INTEGER, G INTEGER, S TEXT, "
               "K INTEGER)");
      liteExec(std::string("CREATE INDEX By") + name + "A ON " + name + " (A)");
    }
    brindleRun("CREATE INDEX ByTK ON T (K)");
    liteExec("CREATE INDEX ByTK ON T (K)");
    brindleRun("CREATE TABLE Regions (ID INTEGER PRIMARY KEY, Grp INTEGER)" + buffers);
    brindleRun("CREATE TABLE Shops (ID INTEGER PRIMARY KEY, Region INTEGER)" + buffers);
    brindleRun("CREATE INDEX ByRegion ON Shops (Region)");
    brindleRun("CREATE TABLE Sales (ID INTEGER PRIMARY KEY, Shop INTEGER, Amount INTEGER)" +
               buffers);
    brindleRun("CREATE INDEX ByShop ON Sales (Shop)");
    brindleRun("CREATE TABLE U (ID INTEGER PRIMARY KEY, A INTEGER, S CHAR(12))" + buffers);
    liteExec("CREATE TABLE U (ID INTEGER PRIMARY KEY, A INTEGER, S TEXT)");
    liteExec("CREATE TABLE Regions (ID INTEGER PRIMARY KEY, Grp INTEGER)");
    liteExec("CREATE TABLE Shops (ID INTEGER PRIMARY KEY, Region INTEGER)");
    liteExec("CREATE INDEX ByRegion ON Shops (Region)");
    liteExec("CREATE TABLE Sales (ID INTEGER PRIMARY KEY, Shop INTEGER, Amount INTEGER)");
    liteExec("CREATE INDEX ByShop ON Sales (Shop)");
    brindleRun("CREATE TABLE D (ID INTEGER PRIMARY KEY, X INTEGER)");
    liteExec("CREATE TABLE D (ID INTEGER PRIMARY KEY, X INTEGER)");
    brindleRun("CREATE TABLE TG (ID INTEGER PRIMARY KEY, G INTEGER, V INTEGER)" + buffers);
    brindleRun("CREATE TABLE TS (G INTEGER PRIMARY KEY, N INTEGER, S INTEGER)" + buffers);
    brindleRun(
        "CREATE TRIGGER TGSum AFTER INSERT ON TG BEGIN DECLARE c CURSOR FOR st; "
        "DECLARE gg, nn, ss INTEGER; PREPARE st FROM 'SELECT G, N, S FROM TS WHERE G = ?'; "
        "OPEN c USING NEWROW.G; FETCH FIRST FROM c INTO gg, nn, ss; "
        "UPDATE c SET 'N' = nn + 1, 'S' = ss + NEWROW.V; CLOSE c; END");
    liteExec("CREATE TABLE TG (ID INTEGER PRIMARY KEY, G INTEGER, V INTEGER)");
    liteExec("CREATE TABLE TS (G INTEGER PRIMARY KEY, N INTEGER, S INTEGER)");
    liteExec(
        "CREATE TRIGGER TGSum AFTER INSERT ON TG BEGIN UPDATE TS SET N = N + 1, S = S + NEW.V "
        "WHERE G = NEW.G; END");

    bulkInsert(true, "T");
    bulkInsert(false, "T");
    fillJoinTables();
  }

  ~Workbench() {
    try {
      FreeStatements();
    } catch (...) {
    }
    if (lite_ != nullptr) sqlite3_close(lite_);
    if (markFile_ >= 0) ::close(markFile_);
  }
  Workbench(const Workbench&) = delete;
  Workbench& operator=(const Workbench&) = delete;

  // The rows of T into the table name in one transaction through one
  // prepared INSERT with parameters; the side is Brindle's when brindle.
  void bulkInsert(bool brindle, const std::string& name) {
    const std::string sql = "INSERT INTO " + name + " VALUES (?, ?, ?, ?, ?, ?, ?)";
    sums_[brindle ? 0 : 1] = 0;
    const std::vector<std::string> texts = RowTexts();
    auto args = [&](int64_t i) { return RowArgs(i, rows_, texts); };
    if (brindle) {
      TBRNLocalStatementManager* insert = brindleStatement(sql);
      const Clock clock(lastSeconds_);
      db_->StartTransaction(TBRNStringsList(), -1);
      for (int64_t i = 1; i <= rows_; ++i) {
        BindBrindle(*insert, args(i));
        insert->ExecuteStatement();
      }
      db_->Commit(false, false);
    } else {
      sqlite3_stmt* insert = liteStatement(sql);
      const Clock clock(lastSeconds_);
      liteExec("BEGIN");
      for (int64_t i = 1; i <= rows_; ++i) {
        BindLite(insert, args(i));
        CheckLite(sqlite3_step(insert), lite_, SQLITE_DONE);
        sqlite3_reset(insert);
      }
      liteExec("COMMIT");
    }
  }

  // Empties W on the side (untimed part of the bulk insert).
  void emptyW(bool brindle) {
    if (brindle)
      db_->EmptyTable("W", false);
    else
      liteExec("DELETE FROM W");
  }

  // Runs the prepared query sql on the side once per element of args (once
  // without parameters when args is empty), inside one transaction when
  // inTransaction; reads every column of every row into the side's
  // checksum, which starts again at 0. The rows read.
  int64_t query(bool brindle, const std::string& sql, const std::vector<std::vector<Arg>>& args,
                bool inTransaction) {
    int64_t rows = 0;
    sums_[brindle ? 0 : 1] = 0;
    const size_t runs = std::max<size_t>(args.size(), 1);
    if (brindle) {
      TBRNLocalStatementManager* statement = brindleStatement(sql);
      if (statement->Query != nullptr) statement->Query->RebuildPerCursor = true;
      const Clock clock(lastSeconds_);
      if (inTransaction) db_->StartTransaction(TBRNStringsList(), -1);
      for (size_t run = 0; run < runs; ++run) {
        if (!args.empty()) BindBrindle(*statement, args[run]);
        rows += readBrindle(*statement, statement->ExecuteStatement());
      }
      if (inTransaction) db_->Commit(false, false);
      if (ShowPlans && statement->Query != nullptr) {
        statement->RequestPlan = true;
        if (!args.empty()) BindBrindle(*statement, args[0]);
        readBrindle(*statement, statement->ExecuteStatement());
        statement->RequestPlan = false;
        std::string plan;
        statement->GetPlan(plan);
        std::printf("%s\n%s\n", sql.c_str(), plan.c_str());
      }
    } else {
      sqlite3_stmt* statement = liteStatement(sql);
      const int columns = sqlite3_column_count(statement);
      const Clock clock(lastSeconds_);
      (void)columns;
      if (inTransaction) liteExec("BEGIN");
      for (size_t run = 0; run < runs; ++run) {
        if (!args.empty()) BindLite(statement, args[run]);
        rows += readLite(statement);
        sqlite3_reset(statement);
      }
      if (inTransaction) liteExec("COMMIT");
    }
    return rows;
  }

  // Runs each text of sqls on the side as a statement of its own: prepared,
  // executed, read to its end into the side's checksum (which starts again
  // at 0) and freed, in autocommit. The rows read.
  int64_t unprepared(bool brindle, const std::vector<std::string>& sqls) {
    int64_t rows = 0;
    sums_[brindle ? 0 : 1] = 0;
    mark(brindle ? "@@brindle\n" : "@@sqlite\n");
    const Clock clock(lastSeconds_);
    for (const std::string& sql : sqls) {
      if (brindle) {
        auto* statement = static_cast<TBRNLocalStatementManager*>(db_->PrepareStatement(sql));
        try {
          TBRNCursor* cursor = statement->ExecuteStatement();
          if (cursor != nullptr) rows += readBrindle(*statement, cursor);
        } catch (...) {
          TBRNLocalStatementManager::FreeStatement(statement);
          throw;
        }
        TBRNLocalStatementManager::FreeStatement(statement);
      } else {
        sqlite3_stmt* statement = litePrepare(sql);
        rows += readLite(statement);
        sqlite3_finalize(statement);
      }
    }
    mark("@@end\n");
    return rows;
  }

  // Writes text to the marks' /dev/null (--marks), for a system call trace.
  void mark(const char* text) const {
    if (markFile_ < 0) return;
    if (::write(markFile_, text, std::strlen(text)) < 0) throw std::runtime_error("mark");
  }
  void OpenMarks() { markFile_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

  // A catalog statement on D on the side: its index made, or dropped when
  // the last one made it (untimed part of "after DDL elsewhere").
  void ddlElsewhere(bool brindle) {
    bool& indexed = dIndexed_[brindle ? 0 : 1];
    const std::string sql = indexed ? (brindle ? "DROP INDEX ByDX FROM D" : "DROP INDEX ByDX")
                                    : "CREATE INDEX ByDX ON D (X)";
    if (brindle)
      brindleRun(sql);
    else
      liteExec(sql);
    indexed = !indexed;
  }

  // Empties TG and sets every summary row of TS to zero on the side
  // (untimed part of the trigger's cursor).
  void resetTriggerTables(bool brindle) {
    for (const std::string& sql : {std::string("DELETE FROM TG"), std::string("DELETE FROM TS")})
      brindle ? brindleRun(sql) : liteExec(sql);
    for (int64_t g = 0; g < kTriggerGroups; ++g) {
      const std::string sql = "INSERT INTO TS VALUES (" + std::to_string(g) + ", 0, 0)";
      brindle ? brindleRun(sql) : liteExec(sql);
    }
  }

  // count executions of a prepared INSERT into TG in one transaction, each
  // firing TG's trigger; then TS read back into the side's checksum (not
  // timed). The rows inserted.
  int64_t triggerInserts(bool brindle, int64_t count) {
    const std::string sql = "INSERT INTO TG VALUES (?, ?, ?)";
    auto args = [](int64_t i) {
      return std::vector<Arg>{{i, nullptr}, {i % kTriggerGroups, nullptr}, {i % 13, nullptr}};
    };
    double seconds = 0;
    if (brindle) {
      TBRNLocalStatementManager* insert = brindleStatement(sql);
      const Clock clock(seconds);
      db_->StartTransaction(TBRNStringsList(), -1);
      for (int64_t i = 1; i <= count; ++i) {
        BindBrindle(*insert, args(i));
        insert->ExecuteStatement();
      }
      db_->Commit(false, false);
    } else {
      sqlite3_stmt* insert = liteStatement(sql);
      const Clock clock(seconds);
      liteExec("BEGIN");
      for (int64_t i = 1; i <= count; ++i) {
        BindLite(insert, args(i));
        CheckLite(sqlite3_step(insert), lite_, SQLITE_DONE);
        sqlite3_reset(insert);
      }
      liteExec("COMMIT");
    }
    query(brindle, "SELECT G, N, S FROM TS", {}, false);
    lastSeconds_ = seconds;
    return count;
  }

  // Empties U on the side (untimed part of the unprepared INSERTs).
  void emptyU(bool brindle) {
    if (brindle)
      db_->EmptyTable("U", false);
    else
      liteExec("DELETE FROM U");
  }

  // Frees the statements the workloads kept prepared.
  void FreeStatements() {
    for (auto& [sql, statement] : brindleStatements_)
      TBRNLocalStatementManager::FreeStatement(statement);
    brindleStatements_.clear();
    for (auto& [sql, statement] : liteStatements_) sqlite3_finalize(statement);
    liteStatements_.clear();
  }

  // The time of the last run's executions (its statement prepared before).
  double LastSeconds() const { return lastSeconds_; }
  void SetLastSeconds(double seconds) { lastSeconds_ = seconds; }
  int64_t Rows() const { return rows_; }
  // Prints the engine's plan of each query after its timed run.
  bool ShowPlans = false;
  // The checksum of the values the side's last query read.
  uint64_t Sum(bool brindle) const { return sums_[brindle ? 0 : 1]; }

 private:
  void fillJoinTables() {
    struct Fill {
      const char* Sql;
      int64_t Count;
      std::function<std::vector<Arg>(int64_t)> Args;
    };
    const int64_t regions = 1000, shops = 10000, sales = rows_;
    const Fill fills[] = {
        {"INSERT INTO Regions VALUES (?, ?)", regions,
         [](int64_t i) {
           return std::vector<Arg>{{i, nullptr}, {i % 17, nullptr}};
         }},
        {"INSERT INTO Shops VALUES (?, ?)", shops,
         [&](int64_t i) {
           return std::vector<Arg>{{i, nullptr}, {i % regions + 1, nullptr}};
         }},
        {"INSERT INTO Sales VALUES (?, ?, ?)", sales,
         [&](int64_t i) {
           return std::vector<Arg>{{i, nullptr}, {i % shops + 1, nullptr}, {i % 23, nullptr}};
         }},
    };
    for (const Fill& fill : fills) {
      auto* insert = static_cast<TBRNLocalStatementManager*>(db_->PrepareStatement(fill.Sql));
      sqlite3_stmt* liteInsert = litePrepare(fill.Sql);
      db_->StartTransaction(TBRNStringsList(), -1);
      liteExec("BEGIN");
      for (int64_t i = 1; i <= fill.Count; ++i) {
        const std::vector<Arg> args = fill.Args(i);
        BindBrindle(*insert, args);
        insert->ExecuteStatement();
        BindLite(liteInsert, args);
        CheckLite(sqlite3_step(liteInsert), lite_, SQLITE_DONE);
        sqlite3_reset(liteInsert);
      }
      db_->Commit(false, false);
      liteExec("COMMIT");
      sqlite3_finalize(liteInsert);
      TBRNLocalStatementManager::FreeStatement(insert);
    }
  }

  // Sets seconds to the time from its construction to its destruction.
  struct Clock {
    explicit Clock(double& seconds) : Seconds(seconds) {}
    ~Clock() {
      Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    }
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    double& Seconds;
    std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
  };

  // The statement of sql, prepared at the first call and kept (with its
  // tables open, as SQLite keeps its cache) until FreeStatements.
  TBRNLocalStatementManager* brindleStatement(const std::string& sql) {
    auto found = brindleStatements_.find(sql);
    if (found != brindleStatements_.end()) return found->second;
    auto* statement = static_cast<TBRNLocalStatementManager*>(db_->PrepareStatement(sql));
    brindleStatements_[sql] = statement;
    return statement;
  }
  sqlite3_stmt* liteStatement(const std::string& sql) {
    auto found = liteStatements_.find(sql);
    if (found != liteStatements_.end()) return found->second;
    return liteStatements_[sql] = litePrepare(sql);
  }

  // Reads every row of the result cursor and frees it (ReadBrindleResult).
  int64_t readBrindle(TBRNLocalStatementManager& statement, TBRNCursor* cursor) {
    (void)statement;
    if (cursor == nullptr) throw std::logic_error("no result cursor");
    return ReadBrindleResult(*db_, *cursor, sums_[0]);
  }

  // Steps the statement to its end, every column of every row into
  // SQLite's checksum; the rows read. A statement that fails raises.
  int64_t readLite(sqlite3_stmt* statement) {
    const int columns = sqlite3_column_count(statement);
    int64_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      sums_[1] += HashLiteRow(statement, columns);
      ++rows;
    }
    CheckLite(rc, lite_, SQLITE_DONE);
    return rows;
  }

  void brindleRun(const std::string& sql) { testing::Execute(*db_, sql); }

  sqlite3_stmt* litePrepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    CheckLite(sqlite3_prepare_v2(lite_, sql.c_str(), -1, &statement, nullptr), lite_);
    return statement;
  }

  void liteExec(const std::string& sql) { ExecLite(lite_, sql); }

  int64_t rows_;
  bool dIndexed_[2] = {false, false};
  uint64_t sums_[2] = {0, 0};
  double lastSeconds_ = 0;
  int markFile_ = -1;
  std::map<std::string, TBRNLocalStatementManager*> brindleStatements_;
  std::map<std::string, sqlite3_stmt*> liteStatements_;
  testing::ExecutionInstaller installer_;
  testing::TestEngine env_;
  std::unique_ptr<TBRNLocalSessionManager> session_ = env_.OpenSession();
  TBRNLocalDatabaseManager* db_ = nullptr;
  BenchFolder liteFolder_{"workloads_sqlite"};
  sqlite3* lite_ = nullptr;
};

// One workload: the run of one side (Brindle's when brindle), the untimed
// preparation before it, and the rows it answers.
struct Workload {
  std::string Label;
  std::function<int64_t(bool brindle)> Run;
  std::function<void(bool brindle)> Before;
};

// Whether the label holds one of the texts only lists apart with '|' (an
// empty text is in every label). Workloads run together show what one
// leaves behind for the next.
bool LabelWanted(const std::string& label, const std::string& only) {
  size_t from = 0;
  for (;;) {
    const size_t bar = only.find('|', from);
    const std::string part = only.substr(from, bar == std::string::npos ? bar : bar - from);
    if (label.find(part) != std::string::npos) return true;
    if (bar == std::string::npos) return false;
    from = bar + 1;
  }
}

int RunWorkloads(int64_t rowCount, int repeat, const std::string& only, bool plans, bool marks) {
  Workbench bench(rowCount);
  if (marks) bench.OpenMarks();
  bench.ShowPlans = plans;
  const int64_t n = bench.Rows();

  std::vector<std::vector<Arg>> points, ranges;
  for (int64_t k = 0; k < 10000; ++k) points.push_back({{(k * 7919) % n + 1, nullptr}});
  for (int64_t k = 0; k < 1000; ++k) {
    const int64_t first = (k * 7919) % (n - 100) + 1;
    ranges.push_back({{first, nullptr}, {first + 99, nullptr}});
  }
  auto select = [&bench](std::string sql, const std::vector<std::vector<Arg>>* args,
                         bool inTransaction) {
    return [&bench, sql, args, inTransaction](bool brindle) {
      static const std::vector<std::vector<Arg>> none;
      return bench.query(brindle, sql, args != nullptr ? *args : none, inTransaction);
    };
  };
  // The first 100 rows of sql's ordered rows, as each side limits them.
  auto first100 = [&bench](const std::string& sql) {
    return
        [&bench, brindleSql = sql + " RANGE 1 TO 100", liteSql = sql + " LIMIT 100"](bool brindle) {
          return bench.query(brindle, brindle ? brindleSql : liteSql, {}, false);
        };
  };

  const std::vector<Workload> workloads = {
      {"bulk insert, one transaction",
       [&](bool brindle) {
         bench.bulkInsert(brindle, "W");
         return n;
       },
       [&](bool brindle) { bench.emptyW(brindle); }},
      {"point select x10000, in a transaction",
       select("SELECT * FROM T WHERE ID = ?", &points, true), nullptr},
      {"point select x10000, autocommit", select("SELECT * FROM T WHERE ID = ?", &points, false),
       nullptr},
      {"range of 100 rows by key x1000",
       select("SELECT ID, B, S FROM T WHERE ID BETWEEN ? AND ?", &ranges, false), nullptr},
      {"range of 100 rows by sec. index x1000",
       select("SELECT ID, B, S FROM T WHERE K BETWEEN ? AND ?", &ranges, false), nullptr},
      {"scan, 5-term WHERE",
       select("SELECT ID, S FROM T WHERE B = 3 AND C < 500 AND G >= 100 AND S <> 'k77' AND "
              "C <> G",
              nullptr, false),
       nullptr},
      {"GROUP BY with a WHERE",
       select("SELECT G, COUNT(*), SUM(B) FROM T WHERE ID > 20000 GROUP BY G", nullptr, false),
       nullptr},
      {"GROUP BY, WHERE without an index",
       select("SELECT G, COUNT(*), SUM(B) FROM T WHERE C < 500 GROUP BY G", nullptr, false),
       nullptr},
      {"GROUP BY without a WHERE",
       select("SELECT G, COUNT(*), SUM(B) FROM T GROUP BY G", nullptr, false), nullptr},
      {"3-table selective join",
       select("SELECT r.Grp, h.ID, s.Amount FROM Sales s INNER JOIN Shops h ON s.Shop = h.ID "
              "INNER JOIN Regions r ON h.Region = r.ID WHERE r.ID <= 100",
              nullptr, false),
       nullptr},
      {"3-table join, WHERE without an index",
       select("SELECT r.Grp, h.ID, s.Amount FROM Sales s INNER JOIN Shops h ON s.Shop = h.ID "
              "INNER JOIN Regions r ON h.Region = r.ID WHERE h.Region + 0 <= 10",
              nullptr, false),
       nullptr},
      {"2-table join, selective on both",
       select("SELECT h.ID, s.ID, s.Amount FROM Sales s INNER JOIN Shops h ON s.Shop = h.ID "
              "WHERE h.Region <= 100 AND s.Amount = 5",
              nullptr, false),
       nullptr},
      {"ORDER BY with a WHERE, first 100",
       first100("SELECT ID, C, S FROM T WHERE ID > 20000 ORDER BY C DESC, ID"), nullptr},
      {"ORDER BY, WHERE without an index, 100",
       first100("SELECT ID, C, S FROM T WHERE B = 3 ORDER BY C DESC, ID"), nullptr},
      {"ORDER BY text with a WHERE, first 100",
       first100("SELECT ID, C, S FROM T WHERE ID > 20000 ORDER BY S, ID"), nullptr},
      {"ORDER BY text without a WHERE, first 100",
       first100("SELECT ID, C, S FROM T ORDER BY S DESC, ID"), nullptr},
      {"ORDER BY without a WHERE, first 100",
       first100("SELECT ID, C, S FROM T ORDER BY C DESC, ID"), nullptr},
      {"computed column, C * 2 + 1", select("SELECT C * 2 + 1 FROM T", nullptr, false), nullptr},
      {"INSERT x10000, trigger's cursor update",
       [&](bool brindle) { return bench.triggerInserts(brindle, 10000); },
       [&](bool brindle) { bench.resetTriggerTables(brindle); }},
  };

  // The unprepared statements: the texts differ by their literals, as a
  // script's do. Their DML's checksum is that of the rows it changed.
  constexpr int64_t kUnprepared = 1000;
  std::vector<std::string> pointTexts, insertTexts, updateTexts;
  for (int64_t k = 0; k < kUnprepared; ++k) {
    const int64_t id = (k * 7919) % n + 1;
    pointTexts.push_back("SELECT * FROM T WHERE ID = " + std::to_string(id));
    insertTexts.push_back("INSERT INTO U VALUES (" + std::to_string(k + 1) + ", " +
                          std::to_string(k % 97) + ", 'u" + std::to_string(k) + "')");
    updateTexts.push_back("UPDATE T SET C = C + 1 WHERE ID = " + std::to_string(id));
  }
  auto changed = [&bench](bool brindle, const std::vector<std::string>& texts,
                             const std::string& check) {
    const int64_t rows = bench.unprepared(brindle, texts);
    const double seconds = bench.LastSeconds();
    bench.query(brindle, check, {}, false);
    // Kept prepared, the check would keep its table open for the next run.
    bench.FreeStatements();
    bench.SetLastSeconds(seconds);
    return rows + int64_t(texts.size());
  };
  const std::vector<Workload> unpreparedWorkloads = {
      {"unprepared point select x1000",
       [&](bool brindle) { return bench.unprepared(brindle, pointTexts); }, nullptr},
      {"unprepared INSERT x1000",
       [&](bool brindle) { return changed(brindle, insertTexts, "SELECT * FROM U"); },
       [&](bool brindle) { bench.emptyU(brindle); }},
      {"unprepared UPDATE x1000",
       [&](bool brindle) {
         return changed(brindle, updateTexts, "SELECT COUNT(*), SUM(C) FROM T");
       },
       nullptr},
  };
  // The same queries right after a catalog statement on another table.
  const auto ddlElsewhere = [&bench](bool brindle) { bench.ddlElsewhere(brindle); };
  const std::vector<Workload> afterDdlWorkloads = {
      {"after DDL elsewhere: range by sec. index",
       select("SELECT ID, B, S FROM T WHERE K BETWEEN ? AND ?", &ranges, false), ddlElsewhere},
      {"after DDL elsewhere: ORDER BY, WHERE",
       first100("SELECT ID, C, S FROM T WHERE ID > 20000 ORDER BY C DESC, ID"), ddlElsewhere},
  };
  std::vector<Workload> all = workloads;
  all.insert(all.end(), afterDdlWorkloads.begin(), afterDdlWorkloads.end());
  all.insert(all.end(), unpreparedWorkloads.begin(), unpreparedWorkloads.end());

  std::printf("%lld rows; fastest of %d runs per side\n", static_cast<long long>(n), repeat);
  std::printf("%-40s %12s %12s %8s %10s %s\n", "workload", "Brindle ms", "SQLite ms", "ratio",
              "rows", "checksums");
  int failures = 0;
  for (const Workload& workload : all) {
    if (!LabelWanted(workload.Label, only)) continue;
    double best[2] = {1e30, 1e30};
    int64_t rows[2] = {0, 0};
    uint64_t sums[2] = {0, 0};
    for (int r = 0; r < repeat; ++r)
      for (int side = 0; side < 2; ++side) {
        const bool brindle = side == 0;
        if (workload.Before) workload.Before(brindle);
        rows[side] = workload.Run(brindle);
        sums[side] = bench.Sum(brindle);
        best[side] = std::min(best[side], bench.LastSeconds());
      }
    bench.FreeStatements();
    const bool sameRows = rows[0] == rows[1];
    const bool sameSums = sums[0] == sums[1];
    if (!sameRows || !sameSums) ++failures;
    std::printf("%-40s %12.2f %12.2f %7.2fx %10lld %s%s\n", workload.Label.c_str(),
                best[0] * 1e3, best[1] * 1e3, best[0] / best[1], static_cast<long long>(rows[1]),
                sameSums ? "same" : "DIFFER", sameRows ? "" : "  ROW COUNTS DIFFER");
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}

// ---- The corpus of records, each run as text on both sides ----

// One side's outcome of a record: its rows, their checksum, its time, and
// the error it raised (empty when none).
struct CorpusOutcome {
  int64_t Rows = 0;
  uint64_t Sum = 0;
  double Seconds = 0;
  std::string Error;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs the records on Brindle in a new database of its own: each text
// prepared, executed, read to its end and freed, in autocommit, timed alone.
std::vector<CorpusOutcome> CorpusBrindle(TBRNLocalSessionManager& session, int run,
                                         const std::vector<CorpusRecord>& records) {
  const std::string name = "Corpus" + std::to_string(run);
  testing::Execute(session,
                   "CREATE DATABASE " + name + " PATH 'corpus" + std::to_string(run) + "'");
  auto* db = static_cast<TBRNLocalDatabaseManager*>(session.OpenDatabase(name, kBRNLockShared));
  std::vector<CorpusOutcome> outcomes(records.size());
  for (size_t r = 0; r < records.size(); ++r) {
    CorpusOutcome& outcome = outcomes[r];
    const auto start = std::chrono::steady_clock::now();
    try {
      auto* statement =
          static_cast<TBRNLocalStatementManager*>(db->PrepareStatement(records[r].Sql));
      try {
        if (TBRNCursor* cursor = statement->ExecuteStatement())
          outcome.Rows = ReadBrindleResult(*db, *cursor, outcome.Sum);
      } catch (...) {
        TBRNLocalStatementManager::FreeStatement(statement);
        throw;
      }
      TBRNLocalStatementManager::FreeStatement(statement);
    } catch (const EBRNException& e) {
      outcome.Error = std::to_string(e.ErrorCode) + " " + e.ErrorMessage;
    }
    outcome.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return outcomes;
}

// The same on SQLite, on a new file with the workloads' settings.
std::vector<CorpusOutcome> CorpusLite(const std::string& folder, int run,
                                      const std::vector<CorpusRecord>& records) {
  sqlite3* lite = OpenBenchLite(folder + "corpus" + std::to_string(run) + ".db", kLiteCacheKiB);
  std::vector<CorpusOutcome> outcomes(records.size());
  for (size_t r = 0; r < records.size(); ++r) {
    CorpusOutcome& outcome = outcomes[r];
    const auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(lite, records[r].Sql.c_str(), -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
      const int columns = sqlite3_column_count(statement);
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        outcome.Sum += HashLiteRow(statement, columns);
        ++outcome.Rows;
      }
    }
    if (rc != SQLITE_DONE) outcome.Error = sqlite3_errmsg(lite);
    sqlite3_finalize(statement);
    outcome.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  sqlite3_close(lite);
  return outcomes;
}

// Runs the corpus --repeat times per side, each run in a new database,
// alternating the sides; a record's time is its fastest run. Prints the
// median ratio per record, overall and per kind, and every record whose
// rows differ between the sides or that a side refuses (a fault to mend,
// not to hide).
int RunCorpus(int repeat, int groups, bool listRecords) {
  const std::vector<CorpusRecord> records = CorpusGenerator(20261214).Generate(groups);
  if (listRecords) {
    for (const CorpusRecord& record : records)
      std::printf("%-20s %s\n", CorpusKindName(record.Kind), record.Sql.c_str());
    return 0;
  }
  testing::ExecutionInstaller installer;
  testing::TestEngine env;
  std::unique_ptr<TBRNLocalSessionManager> session = env.OpenSession();
  session->Login("Administrator", "GlenHarbor");
  BenchFolder liteFolder{"corpus_sqlite"};
  std::vector<double> best[2];
  best[0].assign(records.size(), 1e30);
  best[1].assign(records.size(), 1e30);
  std::vector<CorpusOutcome> first[2];
  for (int run = 0; run < repeat; ++run)
    for (int side = 0; side < 2; ++side) {
      std::vector<CorpusOutcome> outcomes = side == 0 ? CorpusBrindle(*session, run, records)
                                                      : CorpusLite(liteFolder.Path, run, records);
      for (size_t r = 0; r < records.size(); ++r)
        best[side][r] = std::min(best[side][r], outcomes[r].Seconds);
      if (run == 0) first[side] = std::move(outcomes);
    }

  // A record both sides refuse is the generator's fault: it counts as a
  // difference too, so that the corpus stays what it claims to measure.
  int mismatches = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    const CorpusOutcome& b = first[0][r];
    const CorpusOutcome& l = first[1][r];
    if (b.Rows == l.Rows && b.Sum == l.Sum && b.Error.empty() && l.Error.empty()) continue;
    if (++mismatches <= 20)
      std::printf("DIFFER %s\n  Brindle %lld rows %s\n  SQLite  %lld rows %s\n",
                  records[r].Sql.c_str(), static_cast<long long>(b.Rows), b.Error.c_str(),
                  static_cast<long long>(l.Rows), l.Error.c_str());
  }

  std::printf("%zu records; fastest of %d runs per side and record\n", records.size(), repeat);
  std::printf("%-22s %8s %12s %12s %14s %10s\n", "kind", "records", "Brindle ms", "SQLite ms",
              "median ratio", "rows");
  // kind -1 stands for every record, -2 for every SELECT.
  auto line = [&](const char* label, int kind) {
    std::vector<double> ratios;
    double seconds[2] = {0, 0};
    int64_t rows = 0;
    for (size_t r = 0; r < records.size(); ++r) {
      const CorpusKind of = records[r].Kind;
      if (kind == -2 ? of == CorpusKind::Ddl || of == CorpusKind::Insert
                     : kind >= 0 && int(of) != kind)
        continue;
      ratios.push_back(best[0][r] / best[1][r]);
      seconds[0] += best[0][r];
      seconds[1] += best[1][r];
      rows += first[1][r].Rows;
    }
    std::printf("%-22s %8zu %12.2f %12.2f %13.2fx %10lld\n", label, ratios.size(), seconds[0] * 1e3,
                seconds[1] * 1e3, Median(ratios), static_cast<long long>(rows));
  };
  for (int kind = 0; kind < kCorpusKinds; ++kind) line(CorpusKindName(CorpusKind(kind)), kind);
  line("every SELECT", -2);
  line("every record", -1);
  std::printf("%d records differ\n", mismatches);
  return mismatches == 0 ? 0 : 1;
}

// ---- Peak resident memory of one table held in each side's cache ----

int64_t PeakResidentKB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int64_t CurrentResidentKB();

// The resident memory now and the heap's bytes in use at a stage of a
// side's run, for a profile (BRN_MEMORY_STAGES set).
void PrintStage(const char* side, const char* stage) {
  if (std::getenv("BRN_MEMORY_STAGES") == nullptr) return;
  const struct mallinfo2 heap = mallinfo2();
  if (std::getenv("BRN_MEMORY_SIGNAL") != nullptr) raise(SIGUSR1);
  std::printf("  %-8s %-22s resident %8.1f MB  heap in use %8.1f MB\n", side, stage,
              double(CurrentResidentKB()) / 1024, double(heap.uordblks + heap.hblkhd) / 1048576);
  std::fflush(stdout);
}

// The bytes of the files under path, as the side's data on disk.
void PrintFiles(const char* side, const std::string& path) {
  int64_t bytes = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error))
    if (entry.is_regular_file(error)) {
      bytes += int64_t(entry.file_size(error));
      if (std::getenv("BRN_MEMORY_STAGES") != nullptr)
        std::printf("  %-8s   %s %.2f MB\n", side, entry.path().filename().c_str(),
                    double(entry.file_size(error)) / 1048576);
    }
  std::printf("  %-8s files %.1f MB\n", side, double(bytes) / 1048576);
  std::fflush(stdout);
}

int64_t CurrentResidentKB() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return int64_t(resident) * (sysconf(_SC_PAGESIZE) / 1024);
}

// The queries that read every row and every index of T on either side.
const char* const kMemoryReads[] = {
    "SELECT * FROM T",
    "SELECT ID FROM T WHERE ID BETWEEN 0 AND 2000000000",
    "SELECT ID FROM T WHERE A BETWEEN 0 AND 2000000000",
    "SELECT ID FROM T WHERE K BETWEEN 0 AND 2000000000",
};

// Loads and reads T on Brindle's side; rows read (as a check that it ran).
int64_t MemoryBrindle(int64_t rows) {
  testing::ExecutionInstaller installer;
  testing::TestEngine env;
  std::unique_ptr<TBRNLocalSessionManager> session = env.OpenSession();
  TBRNLocalDatabaseManager* db = OpenBenchDatabase(*session);
  auto run = [db](const std::string& sql) { testing::Execute(*db, sql); };
  run("CREATE TABLE T (ID INTEGER PRIMARY KEY, A INTEGER, B INTEGER, C INTEGER, G INTEGER, "
      "S CHAR(12), K INTEGER) MAX ROW BUFFER SIZE " + std::to_string(kBufferBytes) +
      " MAX INDEX BUFFER SIZE " + std::to_string(kBufferBytes));
  run("CREATE INDEX ByTA ON T (A)");
  run("CREATE INDEX ByTK ON T (K)");
  const std::vector<std::string> texts = RowTexts();
  auto* insert = static_cast<TBRNLocalStatementManager*>(
      db->PrepareStatement("INSERT INTO T VALUES (?, ?, ?, ?, ?, ?, ?)"));
  db->StartTransaction(TBRNStringsList(), -1);
  for (int64_t i = 1; i <= rows; ++i) {
    BindBrindle(*insert, RowArgs(i, rows, texts));
    insert->ExecuteStatement();
  }
  PrintStage("Brindle", "loaded");
  db->Commit(false, false);
  TBRNLocalStatementManager::FreeStatement(insert);
  PrintStage("Brindle", "committed");
  // The statements stay prepared to the end, so that the table stays open
  // with its caches as SQLite's connection keeps its own.
  int64_t read = 0;
  std::vector<TBRNLocalStatementManager*> reads;
  for (const char* sql : kMemoryReads) {
    auto* statement = static_cast<TBRNLocalStatementManager*>(db->PrepareStatement(sql));
    reads.push_back(statement);
    TBRNCursor* cursor = statement->ExecuteStatement();
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    for (bool on = cursor->FirstRow(); on && !cursor->GetEof(); on = cursor->NextRow()) {
      cursor->ReadRow(*row);
      ++read;
    }
    PrintStage("Brindle", sql);
    row.reset();
    db->Cursors.TakeObject(cursor).reset();
  }
  PrintStage("Brindle", "read");
  PrintFiles("Brindle", env.Folder.Path);
  for (TBRNLocalStatementManager* statement : reads) TBRNLocalStatementManager::FreeStatement(statement);
  return read;
}

// The same on SQLite's side, on a file with the workloads' cache size.
int64_t MemoryLite(int64_t rows) {
  BenchFolder folder{"memory_sqlite"};
  sqlite3* lite = OpenBenchLite(folder.Path + "bench.db", kLiteCacheKiB);
  auto exec = [lite](const std::string& sql) { ExecLite(lite, sql); };
  exec("CREATE TABLE T (ID INTEGER PRIMARY KEY, A INTEGER, B INTEGER, C INTEGER, G INTEGER, "
       "S TEXT, K INTEGER)");
  exec("CREATE INDEX ByTA ON T (A)");
  exec("CREATE INDEX ByTK ON T (K)");
  const std::vector<std::string> texts = RowTexts();
  sqlite3_stmt* insert = nullptr;
  CheckLite(sqlite3_prepare_v2(lite, "INSERT INTO T VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &insert,
                               nullptr),
            lite);
  exec("BEGIN");
  for (int64_t i = 1; i <= rows; ++i) {
    BindLite(insert, RowArgs(i, rows, texts));
    CheckLite(sqlite3_step(insert), lite, SQLITE_DONE);
    sqlite3_reset(insert);
  }
  PrintStage("SQLite", "loaded");
  exec("COMMIT");
  sqlite3_finalize(insert);
  PrintStage("SQLite", "committed");
  int64_t read = 0;
  for (const char* sql : kMemoryReads) {
    sqlite3_stmt* statement = nullptr;
    CheckLite(sqlite3_prepare_v2(lite, sql, -1, &statement, nullptr), lite);
    const int columns = sqlite3_column_count(statement);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) (void)sqlite3_column_text(statement, c);
      ++read;
    }
    CheckLite(rc, lite, SQLITE_DONE);
    sqlite3_finalize(statement);
    PrintStage("SQLite", sql);
  }
  PrintFiles("SQLite", folder.Path);
  sqlite3_close(lite);
  return read;
}

// Each side in a child process; prints its peak and its resident memory
// before the load. With BRN_MEMORY_SIDE set to brindle or sqlite, that
// side alone runs in this process, for a heap profiler that does not
// follow a fork (heaptrack).
int RunMemory(int64_t rows) {
  if (const char* only = std::getenv("BRN_MEMORY_SIDE")) {
    const bool lite = std::strcmp(only, "sqlite") == 0;
    if (!lite && std::strcmp(only, "brindle") != 0) {
      std::fprintf(stderr, "BRN_MEMORY_SIDE is brindle or sqlite\n");
      return 2;
    }
    const int64_t read = lite ? MemoryLite(rows) : MemoryBrindle(rows);
    std::printf("%s peak %8.1f MB (%lld rows read)\n", lite ? "SQLite" : "Brindle",
                double(PeakResidentKB()) / 1024, static_cast<long long>(read));
    return 0;
  }
  std::printf("%lld rows; peak resident memory per side, each in a process of its own\n",
              static_cast<long long>(rows));
  int64_t peaks[2] = {0, 0};
  for (int side = 0; side < 2; ++side) {
    std::fflush(stdout);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return 2;
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
      close(pipeEnds[0]);
      int64_t result[3] = {CurrentResidentKB(), 0, 0};
      try {
        result[1] = side == 0 ? MemoryBrindle(rows) : MemoryLite(rows);
        result[2] = PeakResidentKB();
      } catch (const EBRNException& e) {
        std::fprintf(stderr, "engine error %d: %s\n", e.ErrorCode, e.ErrorMessage.c_str());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
      }
      const bool written = write(pipeEnds[1], result, sizeof result) == ssize_t(sizeof result);
      _exit(written && result[2] > 0 ? 0 : 1);
    }
    close(pipeEnds[1]);
    int64_t result[3] = {0, 0, 0};
    const bool got = read(pipeEnds[0], result, sizeof result) == ssize_t(sizeof result);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 2;
    peaks[side] = result[2];
    std::printf("%-8s peak %8.1f MB  (before the load %6.1f MB; %lld rows read)\n",
                side == 0 ? "Brindle" : "SQLite", double(result[2]) / 1024,
                double(result[0]) / 1024, static_cast<long long>(result[1]));
    std::fflush(stdout);
  }
  std::printf("ratio    %.2fx\n", double(peaks[0]) / double(peaks[1]));
  return 0;
}

}  // namespace
}  // namespace brn

int main(int argc, char** argv) {
  int64_t rows = 100000;
  int repeat = 3;
  std::string only;
  bool plans = false;
  bool memory = false;
  bool marks = false;
  bool corpus = false;
  bool listRecords = false;
  int groups = 30;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0)
      rows = std::max<int64_t>(std::atoll(argv[i] + 7), 1000);
    if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::max(std::atoi(argv[i] + 9), 1);
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    if (std::strcmp(argv[i], "--plans") == 0) plans = true;
    if (std::strcmp(argv[i], "--memory") == 0) memory = true;
    if (std::strcmp(argv[i], "--marks") == 0) marks = true;
    if (std::strcmp(argv[i], "--corpus") == 0) corpus = true;
    if (std::strncmp(argv[i], "--corpus=", 9) == 0) {
      corpus = true;
      groups = std::max(std::atoi(argv[i] + 9), 1);
    }
    if (std::strcmp(argv[i], "--records") == 0) listRecords = corpus = true;
  }
  try {
    if (memory) return brn::RunMemory(rows);
    if (corpus) return brn::RunCorpus(repeat, groups, listRecords);
    return brn::RunWorkloads(rows, repeat, only, plans, marks);
  } catch (const brn::EBRNException& e) {
    std::fprintf(stderr, "engine error %d: %s\n", e.ErrorCode, e.ErrorMessage.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 2;
}
