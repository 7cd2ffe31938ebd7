// Comma joins of 2 to 64 ten-row tables linked by WHERE equalities in
// random order (comma_join_generator.h) against SQLite, rows compared as
// multisets. The equalities must join each table whatever its place in
// FROM (a table written before every table it links to is no cross
// product), and every join filter, re-keyed once per combination of the
// rows before it, must keep the rows the WHERE keeps.
//
// Fixed seed; BRN_COMMA_JOIN_QUERIES sets the number of queries per size.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "execution/differential/comma_join_generator.h"
#include "execution/queries/query_test_support.h"

namespace brn::testing {
namespace {

using Rows = std::vector<std::vector<std::string>>;

int32_t queriesPerSize() {
  const char* text = std::getenv("BRN_COMMA_JOIN_QUERIES");
  const int32_t count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 3;
}

class CommaJoinDifferentialTest : public QueryTest {
 protected:
  CommaJoinDifferentialTest() {
    if (sqlite3_open(":memory:", &lite_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  }
  ~CommaJoinDifferentialTest() override { sqlite3_close(lite_); }

  void Everywhere(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(lite_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error("sqlite: " + text + " in " + sql);
    }
    TBRNLocalStatementManager* statement = Prepare(sql);
    try {
      statement->ExecuteStatement();
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
  }

  Rows Reference(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(lite_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(lite_));
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.push_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  sqlite3* lite_ = nullptr;
};

TEST_F(CommaJoinDifferentialTest, ManyTableCommaJoinsMatchSQLite) {
  CommaJoinGenerator generator(20261213);
  for (const std::string& sql : generator.TableStatements()) Everywhere(sql);
  int32_t compared = 0;
  for (const int32_t size : {2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64}) {
    for (int32_t q = 0; q < queriesPerSize() && !HasFailure(); ++q) {
      const std::string sql = generator.Query(size);
      const Rows expected = Reference(sql);
      const auto start = std::chrono::steady_clock::now();
      Rows actual = Query(sql);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::sort(actual.begin(), actual.end());
      EXPECT_EQ(actual, expected) << sql;
      // Far above the time of a join that uses its equalities (milliseconds
      // even under the sanitizers), far below that of a cross product.
      EXPECT_LT(seconds, 10.0) << sql;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 11 * queriesPerSize());
}

}  // namespace
}  // namespace brn::testing
