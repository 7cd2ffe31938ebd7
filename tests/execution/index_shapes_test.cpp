// Conditions on the leading column of an index answer the same rows as a
// scan of the same rows without any index, for every index shape: one to
// three columns, each ascending or descending, over values with NULLs and
// many duplicates (so that keys equal on the leading column differ on the
// next ones and spread over several pages). Random rows and bounds from a
// fixed seed; some bounds lie beyond the columns' range.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/execution_test_support.h"
#include "execution/script_driver.h"
#include "storage/files/table_file_test_support.h"

namespace brn::testing {
namespace {

std::vector<int64_t> sortedIds(ScriptExecutor& executor, const std::string& sql) {
  std::vector<int64_t> ids;
  for (const ScriptRow& row : executor.ExecuteQuery(sql)) ids.push_back(row.at(0).IntegerValue);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(IndexShapes, LeadingColumnConditionsMatchAScan) {
  InstallExecution();
  TempFolder folder;
  SessionScriptExecutor sql(folder.Path);
  std::mt19937 random(20261211);
  auto draw = [&random](int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random);
  };
  auto cell = [&]() { return draw(0, 6) == 0 ? std::string("NULL") : std::to_string(draw(0, 9)); };

  sql.ExecuteStatement("CREATE TABLE t (id INTEGER, a INTEGER, b INTEGER, c INTEGER)");
  sql.ExecuteStatement("CREATE TABLE s (id INTEGER, a INTEGER, b INTEGER, c INTEGER)");
  std::string values;
  for (int32_t id = 1; id <= 700; ++id) {
    if (!values.empty()) values += ", ";
    values += "(" + std::to_string(id) + ", " + cell() + ", " + cell() + ", " + cell() + ")";
  }
  sql.ExecuteStatement("INSERT INTO t VALUES " + values);
  sql.ExecuteStatement("INSERT INTO s VALUES " + values);

  const std::vector<std::string> columns = {"a", "b", "c"};
  int32_t shapes = 0;
  for (size_t width = 1; width <= 3; ++width) {
    for (uint32_t directions = 0; directions < (1u << width); ++directions) {
      std::string shape;
      for (size_t i = 0; i < width; ++i)
        shape += (i > 0 ? ", " : "") + columns[i] + ((directions >> i) & 1 ? " DESC" : "");
      sql.ExecuteStatement("CREATE INDEX shape ON t (" + shape + ")");
      ++shapes;
      for (int32_t round = 0; round < 3; ++round) {
        const std::string v = std::to_string(draw(-1, 10));
        const std::string w = std::to_string(draw(-1, 10));
        const std::string low = std::to_string(draw(-1, 5));
        const std::string high = std::to_string(draw(4, 10));
        // A value beyond the column's range, above or below it.
        const std::string far = round % 2 == 0 ? "6442450943" : "-6442450943";
        const std::vector<std::string> conditions = {
            "a = " + v,
            "a <> " + v,
            "a < " + v,
            "a <= " + v,
            "a > " + v,
            "a >= " + v,
            "a BETWEEN " + low + " AND " + high,
            "a NOT BETWEEN " + low + " AND " + high,
            "a IN (" + v + ", " + w + ", " + high + ")",
            "a NOT IN (" + v + ", " + w + ")",
            "a IS NULL",
            "a IS NOT NULL",
            "a = " + v + " AND b >= " + w,
            "a >= " + low + " AND a <= " + high + " AND c IS NULL",
            "a < " + v + " OR a > " + w,
            "a = " + far,
            "a < " + far,
            "a >= " + far,
            "a BETWEEN -1e300 AND " + high,
            "a IN (" + v + ", " + far + ")",
            "a = " + v + " AND b <= " + far,
        };
        for (const std::string& condition : conditions) {
          const std::string tail = " WHERE " + condition;
          EXPECT_EQ(sortedIds(sql, "SELECT id FROM t" + tail),
                    sortedIds(sql, "SELECT id FROM s" + tail))
              << "index (" << shape << "), WHERE " << condition;
          // The same through an ordered query that may walk the index.
          EXPECT_EQ(sortedIds(sql, "SELECT id FROM t" + tail + " ORDER BY " + shape),
                    sortedIds(sql, "SELECT id FROM s" + tail))
              << "index (" << shape << "), WHERE " << condition << " ORDER BY " << shape;
        }
      }
      sql.ExecuteStatement("DROP INDEX shape FROM t");
    }
  }
  EXPECT_EQ(shapes, 14);
}

}  // namespace
}  // namespace brn::testing
