// Comma joins of 4 to 64 ten-row tables linked by WHERE equalities (the
// shape of comma_join_generator.h), end to end against SQLite on a file with
// the same cache settings as bench_queries (512 MB page cache,
// synchronous=OFF): each iteration prepares, executes, reads every column of
// every row and frees each query of the size, as a script runs them. Before
// measuring, every query's sorted rows are compared between the two: a
// difference stops the program.
//
// BRN_BENCH_JOIN_QUERIES sets the queries per size (5 by default).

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
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"

namespace brn {
namespace {

using Rows = std::vector<std::string>;

const int32_t kSizes[] = {4, 8, 12, 16, 24, 32, 48, 64};

int32_t queriesPerSize() {
  const char* text = std::getenv("BRN_BENCH_JOIN_QUERIES");
  const int32_t count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 5;
}

struct Fixture {
  Fixture() {
    Session->Login("Administrator", "GlenHarbor");
    testing::Execute(*Session, "CREATE DATABASE Bench PATH 'bench'");
    Db = static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Bench", kBRNLockShared));
    sqlite3_open((Env.Folder.Path + "joins.db").c_str(), &Lite);
    exec("PRAGMA synchronous=OFF");
    exec("PRAGMA cache_size=-524288");
    testing::CommaJoinGenerator generator(20261213);
    exec("BEGIN");
    for (const std::string& sql : generator.TableStatements()) {
      auto* statement = static_cast<TBRNLocalStatementManager*>(Db->PrepareStatement(sql));
      statement->ExecuteStatement();
      TBRNLocalStatementManager::FreeStatement(statement);
      exec(sql);
    }
    exec("COMMIT");
    for (int32_t size : kSizes) {
      std::vector<std::string>& queries = Queries[size];
      for (int32_t q = 0; q < queriesPerSize(); ++q) queries.push_back(generator.Query(size));
    }
  }

  void exec(const std::string& sql) {
    if (sqlite3_exec(Lite, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(Lite));
  }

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

void BM_Brindle_CommaJoin(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<std::string>& queries = f.Queries[int32_t(state.range(0))];
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (const std::string& sql : queries) rows += int64_t(f.Brindle(sql).size());
  }
  state.SetLabel(std::to_string(queries.size()) + " queries, " + std::to_string(rows) + " rows");
}

void BM_SQLite_CommaJoin(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<std::string>& queries = f.Queries[int32_t(state.range(0))];
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (const std::string& sql : queries) rows += int64_t(f.SQLite(sql).size());
  }
  state.SetLabel(std::to_string(queries.size()) + " queries, " + std::to_string(rows) + " rows");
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
      Rows mine = f.Brindle(sql), theirs = f.SQLite(sql);
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
      if (mine != theirs) {
        std::fprintf(stderr, "different answers (%zu rows against SQLite's %zu) of\n%s\n",
                     mine.size(), theirs.size(), sql.c_str());
        std::exit(1);
      }
      ++compared;
    }
  }
  state.SetLabel(std::to_string(compared) + " queries answered as SQLite does");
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
}

[[maybe_unused]] const bool kRegistered = (RegisterJoins(), true);

}  // namespace
}  // namespace brn
