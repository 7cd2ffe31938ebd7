#pragma once

// Comma joins of many small tables, as applications and test corpora write
// them: up to 64 ten-row tables Tn (An, Bn, Cn, Dn, En INTEGER, Xn
// VARCHAR(30)) and queries
//   SELECT X3, X9, ... FROM T9, T3, T17, ... WHERE A3 = B9 AND C17 = E3 ...
// whose equalities link every table to one other (a random tree, written in
// random order, with the FROM order random too; now and then an equality
// more closes a cycle) and whose other conditions
// compare a column with a constant. Each column holds the values 1 to 10 in
// a random order, so that an equality keeps about one row in ten and the
// answers stay small; a column of NULLs now and then (a third of the rows of
// a table's E column) keeps NULL out of every match.
//
// The same SQL runs on the engine and on SQLite. Deterministic for a seed.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace brn::testing {

class CommaJoinGenerator {
 public:
  static constexpr int32_t kTables = 64;
  static constexpr int32_t kRows = 10;

  explicit CommaJoinGenerator(uint32_t seed) : random_(seed) {}

  // CREATE TABLE and INSERT statements of T1 to Tcount.
  std::vector<std::string> TableStatements(int32_t count = kTables) {
    std::vector<std::string> statements;
    for (int32_t t = 1; t <= count; ++t) {
      const std::string n = std::to_string(t);
      statements.push_back("CREATE TABLE T" + n + " (A" + n + " INTEGER, B" + n + " INTEGER, C" +
                           n + " INTEGER, D" + n + " INTEGER, E" + n + " INTEGER, X" + n +
                           " VARCHAR(30))");
      std::vector<std::vector<int32_t>> columns(5);
      for (std::vector<int32_t>& column : columns) {
        for (int32_t v = 1; v <= kRows; ++v) column.push_back(v);
        std::shuffle(column.begin(), column.end(), random_);
      }
      const bool nulls = draw(0, 3) == 0;
      for (int32_t r = 0; r < kRows; ++r) {
        std::string values;
        for (int32_t c = 0; c < 5; ++c) {
          const bool null = nulls && c == 4 && r % 3 == 0;
          values += (null ? std::string("NULL") : std::to_string(columns[size_t(c)][size_t(r)])) +
                    ", ";
        }
        statements.push_back("INSERT INTO T" + n + " VALUES (" + values + "'table t" + n +
                             " row " + std::to_string(r + 1) + "')");
      }
    }
    return statements;
  }

  // A query over count distinct tables of the first available ones.
  std::string Query(int32_t count, int32_t available = kTables) {
    std::vector<int32_t> tables;
    for (int32_t t = 1; t <= available; ++t) tables.push_back(t);
    std::shuffle(tables.begin(), tables.end(), random_);
    tables.resize(size_t(count));
    // The tree: each table after the first (in this order) links to one
    // before it.
    std::vector<std::string> conditions;
    for (size_t i = 1; i < tables.size(); ++i) {
      const int32_t other = tables[size_t(draw(0, int32_t(i) - 1))];
      std::string left = column(tables[i]);
      std::string right = column(other);
      if (draw(0, 1) == 0) std::swap(left, right);
      conditions.push_back(left + " = " + right);
    }
    // Now and then an equality more, between any two tables (a cycle, or
    // a second link of two linked tables).
    const int32_t extras = draw(0, 2);
    for (int32_t e = 0; e < extras; ++e) {
      const int32_t a = tables[size_t(draw(0, count - 1))];
      const int32_t b = tables[size_t(draw(0, count - 1))];
      if (a != b) conditions.push_back(column(a) + " = " + column(b));
    }
    // Constant conditions on a few tables.
    const int32_t constants = draw(1, 3);
    for (int32_t c = 0; c < constants; ++c) {
      const std::string target = column(tables[size_t(draw(0, count - 1))]);
      switch (draw(0, 3)) {
        case 0:
          conditions.push_back(target + " = " + std::to_string(draw(1, kRows)));
          break;
        case 1:
          conditions.push_back(target + " < " + std::to_string(draw(3, kRows)));
          break;
        case 2:
          conditions.push_back(target + " IN (" + std::to_string(draw(1, kRows)) + ", " +
                               std::to_string(draw(1, kRows)) + ", " +
                               std::to_string(draw(1, kRows)) + ")");
          break;
        default:
          conditions.push_back(target + " BETWEEN " + std::to_string(draw(1, 4)) + " AND " +
                               std::to_string(draw(5, kRows)));
          break;
      }
    }
    std::shuffle(conditions.begin(), conditions.end(), random_);
    std::shuffle(tables.begin(), tables.end(), random_);
    // The selected columns: the X of up to five tables and one number.
    std::string select;
    const int32_t shown = std::min(count, 5);
    for (int32_t i = 0; i < shown; ++i)
      select += (i == 0 ? "" : ", ") + std::string("X") + std::to_string(tables[size_t(i)]);
    select += ", " + column(tables[size_t(count - 1)]);
    std::string sql = "SELECT " + select + " FROM ";
    for (size_t i = 0; i < tables.size(); ++i)
      sql += (i == 0 ? "T" : ", T") + std::to_string(tables[i]);
    sql += " WHERE ";
    for (size_t i = 0; i < conditions.size(); ++i)
      sql += (i == 0 ? "" : " AND ") + conditions[i];
    return sql;
  }

 private:
  int32_t draw(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random_);
  }
  std::string column(int32_t table) {
    static const char kNames[] = {'A', 'B', 'C', 'D', 'E'};
    return std::string(1, kNames[draw(0, 4)]) + std::to_string(table);
  }

  std::mt19937 random_;
};

}  // namespace brn::testing
