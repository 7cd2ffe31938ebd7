// Comma joins of 4 to 64 ten-row tables linked by WHERE equalities (the
// shape of comma_join_generator.h), end to end against SQLite on a file with
// the same cache settings as bench_queries (512 MB page cache,
// synchronous=OFF): each iteration prepares, executes, reads every column of
// every row and frees each query of the size, as a script runs them. Before
// measuring, every query's sorted rows are compared between the two: a
// difference stops the program.
//
// BRN_BENCH_JOIN_QUERIES sets the queries per size (5 by default).
//
// Then inner joins of a view (924 rows, itself outer joins of two small
// tables) to a ten-row table and to the view again, once more joined to the
// view by a RIGHT join and once by an inner join: three million
// combinations grouped into three rows, the RIGHT join's driven from the
// view's rows.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "execution/differential/comma_join_generator.h"
#include "execution/execution_test_support.h"
#include "execution/queries/query_manager.h"
#include "sql_bench_host.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"

namespace brn {
namespace {

using Rows = std::vector<std::string>;

const int32_t kSizes[] = {4, 8, 12, 16, 24, 32, 48, 64};

// The tables and the view of the view joins (the same text on both sides
// but for TIME and DATE literals, which SQLite reads as texts).
const char* const kViewJoinSchema[] = {
    "CREATE TABLE VjT0 (c0_0 INTEGER, c0_1 INTEGER, c0_2 TIME, c0_3 INTEGER, c0_4 INTEGER)",
    "CREATE TABLE VjT1 (c1_0 VARCHAR(8), c1_1 DATE)",
    "CREATE TABLE VjT2 (c2_0 INTEGER, c2_1 INTEGER)",
    "INSERT INTO VjT0 VALUES (-6, -7, TIME '00:00:00', 8, 9), (-11, 3, TIME '23:59:59', -11, -10), "
    "(1, 10, TIME '23:59:59', -10, -9), (-12, 1, TIME '23:59:59', NULL, -4), "
    "(-10, 0, TIME '12:30:01', NULL, -10), (5, NULL, TIME '12:30:01', -7, -7), "
    "(0, 4, NULL, 12, 7), (10, -9, NULL, 3, -4), (10, -10, TIME '23:59:59', -7, 7), "
    "(9, 0, TIME '00:00:00', -1, NULL), (12, 4, TIME '00:00:00', -6, 5), "
    "(2, 11, TIME '08:15:30', -8, -6), (10, -1, TIME '23:59:59', NULL, 10), "
    "(10, 3, TIME '23:59:59', 5, NULL), (11, 0, TIME '12:30:01', 9, -9), "
    "(-1, 3, TIME '12:30:00', NULL, -7), (-7, NULL, TIME '12:30:00', 9, -4), "
    "(-5, -8, NULL, -6, -9), (-10, -8, TIME '08:15:30', -6, 9), "
    "(12, -11, TIME '00:00:00', -1, 4), (-12, -4, NULL, -11, -3), "
    "(NULL, -10, TIME '12:30:01', NULL, NULL), (9, 3, TIME '08:15:30', -11, 6), "
    "(10, -10, NULL, -4, -5), (2, -5, TIME '23:59:59', -8, 11), (-5, 8, TIME '00:00:00', NULL, 7), "
    "(-10, 10, TIME '12:30:00', 7, NULL), (12, -10, NULL, 4, 6), (1, -7, TIME '08:15:30', -8, 7), "
    "(NULL, 2, TIME '00:00:00', -2, -4)",
    "INSERT INTO VjT1 VALUES ('ab', DATE '2020-01-01'), ('b', DATE '2024-03-10'), "
    "('zz', DATE '2021-06-15'), ('b', DATE '2020-01-01'), ('Ab', DATE '2020-01-01')",
    "INSERT INTO VjT2 VALUES (NULL, 7), (1, 10), (10, 1), (NULL, -12), (-4, NULL), (1, NULL), "
    "(-12, -11), (-5, -5), (-10, -1), (-10, 1), (-9, 11), (1, -8)",
    "CREATE VIEW VjV0 AS SELECT 5 AS x0, NULLIF(r4.c0_4, r4.c0_3) AS x1, r4.c0_4 AS x2 "
    "FROM VjT1 AS r1 LEFT JOIN VjT1 AS r2 ON (r1.c1_1 = r2.c1_1) "
    "INNER JOIN VjT0 AS r3 ON (r1.c1_0 NOT LIKE '%ca') "
    "LEFT OUTER JOIN VjT0 AS r4 ON (r3.c0_3 <> r4.c0_1) WHERE (r3.c0_4 IS NULL)"};

// The query of the view joins with its last join of the given kind.
std::string viewJoinQuery(const char* lastJoin) {
  return std::string(
             "SELECT r82.c2_0 AS x0, COUNT(*) AS x1 FROM VjT2 AS r82 "
             "JOIN VjV0 AS r83 ON (r82.c2_1 >= r83.x0) JOIN VjV0 AS r84 ON (r83.x0 = r84.x2) ") +
         lastJoin +
         " VjV0 AS r85 ON (r83.x0 = r85.x1) WHERE TRUE GROUP BY r82.c2_0 HAVING (SUM(r85.x1) > (-4))";
}

// SQLite's text of a statement: TIME and DATE literals as texts.
std::string sqliteText(std::string sql) {
  for (const std::string word : {"TIME '", "DATE '"})
    for (size_t at = sql.find(word); at != std::string::npos; at = sql.find(word, at))
      sql.erase(at, word.size() - 1);
  return sql;
}

int32_t queriesPerSize() {
  const char* text = std::getenv("BRN_BENCH_JOIN_QUERIES");
  const int32_t count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 5;
}

struct Fixture {
  Fixture() {
    Db = OpenBenchDatabase(*Session);
    Lite = OpenBenchLite(Env.Folder.Path + "joins.db", 524288);
    testing::CommaJoinGenerator generator(20261213);
    exec("BEGIN");
    for (const std::string& sql : generator.TableStatements()) {
      testing::Execute(*Db, sql);
      exec(sql);
    }
    for (const char* sql : kViewJoinSchema) {
      testing::Execute(*Db, sql);
      exec(sqliteText(sql));
    }
    exec("COMMIT");
    for (int32_t size : kSizes) {
      std::vector<std::string>& queries = Queries[size];
      for (int32_t q = 0; q < queriesPerSize(); ++q) queries.push_back(generator.Query(size));
    }
  }

  void exec(const std::string& sql) { ExecLite(Lite, sql); }

  // The rows of sql on each side, each row's values joined by '|'.
  Rows Brindle(const std::string& sql) {
    auto* statement = static_cast<TBRNLocalStatementManager*>(Db->PrepareStatement(sql));
    Rows rows;
    if (TBRNCursor* cursor = statement->ExecuteStatement()) {
      TBRNCursorColumns& columns = cursor->GetCursorColumns();
      std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
      for (bool on = cursor->FirstRow(); on && !cursor->GetEof(); on = cursor->NextRow()) {
        cursor->ReadRow(*row);
        std::string text;
        for (int32_t i = 0; i < columns.Count(); ++i) {
          const TBRNValue& value = *row->Values.GetItem(columns.GetColumn(i)->GetTableColumn()->Index);
          text += (value.GetNull() ? std::string("NULL") : value.GetAsString()) + "|";
        }
        rows.push_back(std::move(text));
      }
    }
    TBRNLocalStatementManager::FreeStatement(statement);
    return rows;
  }
  Rows SQLite(const std::string& sql) {
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(Lite, sql.c_str(), -1, &select, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(Lite));
    Rows rows;
    const int columns = sqlite3_column_count(select);
    while (sqlite3_step(select) == SQLITE_ROW) {
      std::string text;
      for (int c = 0; c < columns; ++c) {
        const unsigned char* value = sqlite3_column_text(select, c);
        text += (value == nullptr ? std::string("NULL") : reinterpret_cast<const char*>(value)) +
                std::string("|");
      }
      rows.push_back(std::move(text));
    }
    sqlite3_finalize(select);
    return rows;
  }

  testing::ExecutionInstaller Installer;
  testing::TestEngine Env;
  std::unique_ptr<TBRNLocalSessionManager> Session = Env.OpenSession();
  TBRNLocalDatabaseManager* Db = nullptr;
  sqlite3* Lite = nullptr;
  std::map<int32_t, std::vector<std::string>> Queries;
};

Fixture& fixture() {
  static Fixture* instance = new Fixture();
  return *instance;
}

// The rows of sql on one side of the fixture.
using Answer = Rows (Fixture::*)(const std::string&);

// Every query of the size (arg 0) answered on one side.
void CommaJoins(benchmark::State& state, Answer answer) {
  Fixture& f = fixture();
  const std::vector<std::string>& queries = f.Queries[int32_t(state.range(0))];
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (const std::string& sql : queries) rows += int64_t((f.*answer)(sql).size());
  }
  state.SetLabel(std::to_string(queries.size()) + " queries, " + std::to_string(rows) + " rows");
}

void BM_Brindle_CommaJoin(benchmark::State& state) {
  CommaJoins(state, &Fixture::Brindle);
}
void BM_SQLite_CommaJoin(benchmark::State& state) {
  CommaJoins(state, &Fixture::SQLite);
}

// Stops the program when the two sides' rows of sql differ (in any order).
void ExpectSameAnswers(Fixture& f, const std::string& sql) {
  Rows mine = f.Brindle(sql), theirs = f.SQLite(sql);
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  if (mine != theirs) {
    std::fprintf(stderr, "different answers (%zu rows against SQLite's %zu) of\n%s\n", mine.size(),
                 theirs.size(), sql.c_str());
    std::exit(1);
  }
}

// The answers first (outside any measurement), then both engines size by
// size so that each ratio reads off two lines.
void BM_CompareAnswers(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
  }
  int32_t compared = 0;
  for (auto& [size, queries] : f.Queries) {
    if (size > state.range(0)) continue;
    for (const std::string& sql : queries) {
      ExpectSameAnswers(f, sql);
      ++compared;
    }
  }
  state.SetLabel(std::to_string(compared) + " queries answered as SQLite does");
}

// The view joins: arg 1 the RIGHT join, 0 the inner one.
const char* viewJoinKind(const benchmark::State& state) {
  return state.range(0) != 0 ? "RIGHT JOIN" : "JOIN";
}

void ViewJoins(benchmark::State& state, Answer answer) {
  Fixture& f = fixture();
  const std::string sql = viewJoinQuery(viewJoinKind(state));
  for (auto _ : state) benchmark::DoNotOptimize((f.*answer)(sql));
}

void BM_Brindle_ViewJoins(benchmark::State& state) {
  ViewJoins(state, &Fixture::Brindle);
}
void BM_SQLite_ViewJoins(benchmark::State& state) {
  ViewJoins(state, &Fixture::SQLite);
}

void BM_CompareViewJoinAnswers(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
  }
  for (const char* kind : {"RIGHT JOIN", "JOIN"}) ExpectSameAnswers(f, viewJoinQuery(kind));
  state.SetLabel("both view joins answered as SQLite does");
}

void RegisterJoins() {
  benchmark::RegisterBenchmark("BM_CompareAnswers", BM_CompareAnswers)
      ->Arg(kSizes[std::size(kSizes) - 1])
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  for (int32_t size : kSizes) {
    benchmark::RegisterBenchmark("BM_Brindle_CommaJoin", BM_Brindle_CommaJoin)
        ->Arg(size)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SQLite_CommaJoin", BM_SQLite_CommaJoin)
        ->Arg(size)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_CompareViewJoinAnswers", BM_CompareViewJoinAnswers)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  for (int64_t right : {1, 0}) {
    benchmark::RegisterBenchmark("BM_Brindle_ViewJoins", BM_Brindle_ViewJoins)
        ->Arg(right)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SQLite_ViewJoins", BM_SQLite_ViewJoins)
        ->Arg(right)
        ->Unit(benchmark::kMillisecond);
  }
}

[[maybe_unused]] const bool kRegistered = (RegisterJoins(), true);

}  // namespace
}  // namespace brn
