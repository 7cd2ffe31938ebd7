// Comma joins of 2 to 64 ten-row tables linked by WHERE equalities in
// random order (comma_join_generator.h) against SQLite, rows compared as
// multisets. The equalities must join each table whatever its place in
// FROM (a table written before every table it links to is no cross
// product), and every join filter, re-keyed once per combination of the
// rows before it, must keep the rows the WHERE keeps. Then joins of three
// small tables prepared once and executed again after changes to them.
//
// Fixed seeds; BRN_COMMA_JOIN_QUERIES sets the number of queries per size.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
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
      int64_t reads = 0;
      Rows actual = QueryReading(sql, reads);
      std::sort(actual.begin(), actual.end());
      EXPECT_EQ(actual, expected) << sql;
      // A join that uses its equalities reads a few rows and index entries
      // per table and table before it (under 270 per table at 64 tables); a
      // cross product of even five of the ten-row tables reads 100,000 rows.
      EXPECT_LE(reads, int64_t(10) * (size * size + 10 * size)) << sql;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 11 * queriesPerSize());
}

// Joins prepared once and executed again after rounds of changes, over
// small tables whose join columns repeat their values and hold NULLs: some
// joined on an indexed column, most on columns no index serves (SMALLINT
// against INTEGER too), with the joined table's own conditions beside the
// join's, an operand computed from the outer row, an outer join, a self
// join and a join inside a correlated subquery. Each execution reads the
// tables as the changes before it left them.
TEST_F(CommaJoinDifferentialTest, PreparedJoinsRunAgainAfterChangesMatchSQLite) {
  std::mt19937 random(20261214);
  const auto draw = [&random](int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random);
  };
  // A join column's value: 0 to 5, NULL one time in eight.
  const auto key = [&draw]() {
    return draw(0, 7) == 0 ? std::string("NULL") : std::to_string(draw(0, 5));
  };
  Everywhere("CREATE TABLE P (ID INTEGER, A INTEGER, B INTEGER, C INTEGER)");
  Everywhere("CREATE TABLE Q (ID INTEGER, A INTEGER, B INTEGER, C INTEGER)");
  Everywhere("CREATE TABLE R (ID INTEGER, A SMALLINT, B INTEGER, C INTEGER)");
  Everywhere("CREATE INDEX QA ON Q (A)");
  int32_t nextId = 1;
  const auto insert = [&](const std::string& table) {
    Everywhere("INSERT INTO " + table + " (ID, A, B, C) VALUES (" + std::to_string(nextId++) +
               ", " + key() + ", " + std::to_string(draw(0, 20)) + ", " + key() + ")");
  };
  for (const auto& [table, rows] : {std::pair{"P", 25}, {"Q", 20}, {"R", 15}})
    for (int32_t r = 0; r < rows; ++r) insert(table);
  const std::vector<std::string> queries{
      "SELECT p.ID, q.ID FROM P p, Q q WHERE q.C = p.A",
      "SELECT p.ID, q.ID FROM P p, Q q WHERE q.C = p.A AND q.B BETWEEN 3 AND 15",
      "SELECT p.ID, r.ID FROM P p INNER JOIN R r ON r.A = p.A WHERE r.B < 12",
      "SELECT p.ID, r.ID, q.ID FROM P p, R r, Q q WHERE r.C = p.C AND q.A = r.A AND p.B > 5",
      "SELECT p.ID, r.ID FROM P p LEFT JOIN R r ON r.A = p.A + 1",
      "SELECT p.ID, r.ID FROM P p LEFT JOIN R r ON r.C = p.C AND r.B > 8",
      "SELECT COUNT(*), SUM(r.B) FROM P p, R r WHERE r.A = p.C",
      "SELECT r1.ID, r2.ID FROM R r1, R r2 WHERE r2.A = r1.C",
      "SELECT p.ID, (SELECT COUNT(*) FROM Q q, R r WHERE q.C = p.A AND r.C = q.A) FROM P p"};
  std::vector<TBRNLocalStatementManager*> statements;
  for (const std::string& sql : queries) statements.push_back(Prepare(sql));
  for (int32_t round = 0; round < 4 && !HasFailure(); ++round) {
    for (size_t q = 0; q < queries.size(); ++q) {
      TBRNCursor* cursor = statements[q]->ExecuteStatement();
      Rows actual = cursor != nullptr ? CursorRows(*cursor) : Rows{};
      std::sort(actual.begin(), actual.end());
      EXPECT_EQ(actual, Reference(queries[q])) << "round " << round << ": " << queries[q];
    }
    // Rows come, change their join values, and go.
    for (const char* table : {"P", "Q", "R"}) {
      insert(table);
      Everywhere(std::string("UPDATE ") + table + " SET A = " + key() + " WHERE B < " +
                 std::to_string(draw(2, 8)));
      Everywhere(std::string("UPDATE ") + table + " SET C = " + key() + " WHERE B > " +
                 std::to_string(draw(12, 18)));
      Everywhere(std::string("DELETE FROM ") + table + " WHERE B = " + std::to_string(draw(0, 20)));
    }
  }
  for (TBRNLocalStatementManager*& statement : statements) Free(statement);
}

}  // namespace
}  // namespace brn::testing
