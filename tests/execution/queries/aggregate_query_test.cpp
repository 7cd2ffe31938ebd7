// Every aggregate through a query: the hooks fold the rows of each group
// into the result row in the order the rows arrive.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "execution/queries/query_test_support.h"

namespace brn::testing {
namespace {

using ResultRows = std::vector<std::vector<std::string>>;

struct AggregateQueryTest : QueryTest {
  void SetUp() override {
    CreateTable("Letters", {{"ID", dtInteger}, {"G", dtInteger}, {"L", dtChar, 4},
                            {"N", dtSmallInt}, {"Big", dtBigInt}});
    Insert("Letters", {{int64_t(1), int64_t(1), std::string("b"), int64_t(200), int64_t(1)},
                       {int64_t(2), int64_t(1), std::string("a"), std::monostate{},
                        int64_t(9223372036854775807)},
                       {int64_t(3), int64_t(1), std::string("b"), int64_t(0), std::monostate{}},
                       {int64_t(4), int64_t(2), std::string("c"), int64_t(7), std::monostate{}},
                       {int64_t(5), int64_t(2), std::monostate{}, int64_t(7), std::monostate{}}});
  }
};

TEST_F(AggregateQueryTest, EveryAggregate) {
  const struct {
    const char* sql;
    ResultRows expected;
  } cases[] = {
      {"SELECT LIST(L), LIST(DISTINCT L), LIST(ORDERED L), LIST(DISTINCT ORDERED L) "
       "FROM Letters WHERE G = 1",
       {{"b,a,b", "b,a", "a,b,b", "a,b"}}},
      {"SELECT LIST(L, ' | ') FROM Letters WHERE G = 1", {{"b | a | b"}}},
      {"SELECT COUNT(*), COUNT(N), COUNT(L), COUNT(DISTINCT L) FROM Letters", {{"5", "4", "4", "3"}}},
      {"SELECT SUM(N), MIN(N), MAX(N), AVG(N) FROM Letters WHERE G = 1",
       {{"200", "0", "200", "100"}}},
      // The squares of SmallInt values are summed in floating point.
      {"SELECT ROUND(STDDEV(N), 3) FROM Letters WHERE G = 1", {{"141.421"}}},
      {"SELECT MIN(L), MAX(L) FROM Letters", {{"a", "c"}}},
      // Groups whose rows interleave keep their own DISTINCT values.
      {"SELECT G, COUNT(DISTINCT N), LIST(DISTINCT ORDERED L), SUM(N) FROM Letters "
       "GROUP BY G ORDER BY G",
       {{"1", "2", "a,b", "200"}, {"2", "1", "c", "14"}}},
      // A group whose values are all NULL: COUNT 0, SUM and LIST NULL.
      {"SELECT COUNT(N), SUM(N), LIST(L) FROM Letters WHERE ID = 2 OR ID = 5",
       {{"1", "7", "a"}}},
      {"SELECT COUNT(Big), SUM(Big), MAX(Big) FROM Letters WHERE G = 2",
       {{"0", "NULL", "NULL"}}},
      {"SELECT LIST(L), COUNT(L) FROM Letters WHERE ID = 5", {{"NULL", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      EXPECT_EQ(Query(c.sql), c.expected);
    } catch (const EBRNException& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// A BigInt sum that leaves its type raises the range error instead of
// wrapping.
TEST_F(AggregateQueryTest, SumOutOfRangeRaises) {
  EXPECT_EQ(Outcome([&] { Query("SELECT SUM(Big) FROM Letters"); }).first, kConversionErrorCode);
}

// COUNT(*), and COUNT and SUM of a column, add each row to a group gathered
// in memory in the group's own bytes, and a grouped column's cell is copied
// into the group's (when no item reads another, as AVG reads its hidden
// SUM and COUNT); the same aggregates over a CAST of the column
// (COUNT(ID + 0) for COUNT(*)), with an AVG, go through the evaluator. Both
// give the same groups (a text equal but for trailing blanks shows as the
// group's last row has it), NULLs and range errors on random rows, with
// and without a WHERE, whether the groups stay in memory or move to the
// result table on the way.
TEST_F(QueryTest, AggregatesAddedInPlaceMatchTheEvaluator) {
  CreateTable("Tally", {{"ID", dtInteger},
                        {"G", dtSmallInt},
                        {"H", dtChar, 2},
                        {"N", dtSmallInt},
                        {"I", dtInteger},
                        {"B", dtBigInt}});
  std::mt19937 random(2027);
  auto pick = [&random](uint32_t count) { return uint32_t(random() % count); };
  const int64_t bigMax = std::numeric_limits<int64_t>::max();
  std::vector<CellRow> rows;
  for (int64_t id = 1; id <= 400; ++id) {
    CellRow row;
    row.push_back(id);
    row.push_back(pick(8) == 0 ? Cell(std::monostate{}) : Cell(int64_t(pick(6))));
    const char* texts[] = {"x", "y", "x "};
    row.push_back(pick(5) == 0 ? Cell(std::monostate{}) : Cell(std::string(texts[pick(3)])));
    const int64_t smallValues[] = {-32768, 32767, -1, 0, 7};
    row.push_back(pick(4) == 0 ? Cell(std::monostate{}) : Cell(smallValues[pick(5)]));
    const int64_t values[] = {-2147483647 - 1, 2147483647, -3, 12, 1000};
    row.push_back(pick(4) == 0 ? Cell(std::monostate{}) : Cell(values[pick(5)]));
    // Extremes only past row 300: a WHERE below it sums without leaving
    // the range, the whole table leaves it in some group.
    const int64_t wide[] = {-5, 40, bigMax, -bigMax - 1, bigMax / 2};
    const uint32_t wideCount = id > 300 ? 5 : 2;
    row.push_back(pick(4) == 0 ? Cell(std::monostate{}) : Cell(wide[pick(wideCount)]));
    rows.push_back(std::move(row));
  }
  Insert("Tally", rows);

  const std::string inPlace =
      "SELECT G, H, COUNT(*), COUNT(N), SUM(N), COUNT(I), SUM(I), COUNT(H), SUM(B)%s "
      "FROM Tally %s GROUP BY G, H ORDER BY G, H";
  const std::string evaluated =
      "SELECT G, H, COUNT(ID + 0), COUNT(CAST(N AS SMALLINT)), SUM(CAST(N AS SMALLINT)), "
      "COUNT(CAST(I AS INTEGER)), SUM(CAST(I AS INTEGER)), COUNT(CAST(H AS CHAR(2))), "
      "SUM(CAST(B AS BIGINT)), AVG(CAST(N AS SMALLINT)) FROM Tally %s GROUP BY G, H "
      "ORDER BY G, H";
  auto format = [](std::string sql, const std::vector<std::string>& parts) {
    for (const std::string& part : parts) sql.replace(sql.find("%s"), 2, part);
    return sql;
  };
  int32_t answered = 0;
  int32_t raised = 0;
  for (const int64_t limit : {int64_t(64) * 1024 * 1024, int64_t(600)}) {
    const int64_t saved = TBRNQueryManager::GetBuildMemoryLimit();
    TBRNQueryManager::SetBuildMemoryLimit(limit);
    for (const char* where :
         {"", "WHERE ID <= 300", "WHERE N > 0 AND ID <= 300", "WHERE ID > 200"}) {
      ResultRows expected;
      const auto expectedOutcome = Outcome([&] { expected = Query(format(evaluated, {where})); });
      for (const bool average : {true, false}) {
        const std::string fast = format(inPlace, {average ? ", AVG(N)" : "", where});
        SCOPED_TRACE(fast + " / limit " + std::to_string(limit));
        ResultRows actual;
        const auto actualOutcome = Outcome([&] { actual = Query(fast); });
        EXPECT_EQ(actualOutcome.first, expectedOutcome.first) << actualOutcome.second;
        ResultRows compared = expected;
        if (!average)
          for (std::vector<std::string>& row : compared) row.pop_back();
        EXPECT_EQ(actual, compared);
      }
      if (expectedOutcome.first == 0) {
        ++answered;
        EXPECT_GT(expected.size(), size_t(10));
      } else {
        ++raised;
      }
    }
    TBRNQueryManager::SetBuildMemoryLimit(saved);
  }
  EXPECT_GT(answered, 2);
  EXPECT_GT(raised, 1);
}

// COUNT(*), MIN and MAX over one table whose column has an index: the
// count comes from the cursor and the extreme from an index walk that
// passes over NULL keys, so the plan counts no row read for the count and
// one for the extreme; a column without an index is still read row by row.
struct IndexedAggregateTest : QueryTest {
  void SetUp() override {
    CreateTable("Readings", {{"ID", dtInteger}, {"N", dtInteger}, {"M", dtInteger}}, true, {"N"});
    Insert("Readings", {{int64_t(1), int64_t(40), int64_t(3)},
                        {int64_t(2), std::monostate{}, int64_t(9)},
                        {int64_t(3), int64_t(-7), std::monostate{}},
                        {int64_t(4), int64_t(12), int64_t(1)},
                        {int64_t(5), std::monostate{}, int64_t(4)}});
    CreateTable("Blank", {{"ID", dtInteger}, {"N", dtInteger}}, true, {"N"});
    Insert("Blank", {{int64_t(1), std::monostate{}}, {int64_t(2), std::monostate{}}});
    CreateTable("Empty", {{"ID", dtInteger}, {"N", dtInteger}}, true, {"N"});
  }

  // The value of the one-row result and the rows its plan says were visited.
  std::pair<std::string, std::string> Run(const std::string& sql) {
    TBRNLocalStatementManager* statement = Prepare(sql);
    statement->RequestPlan = true;
    std::pair<std::string, std::string> outcome;
    try {
      if (TBRNCursor* cursor = statement->ExecuteStatement()) {
        const ResultRows rows = CursorRows(*cursor);
        outcome.first = rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "?";
      }
      std::string plan;
      statement->GetPlan(plan);
      const std::string title = "Total rows visited: ";
      const size_t at = plan.find(title);
      if (at != std::string::npos)
        outcome.second = plan.substr(at + title.size(), plan.find('\r', at) - at - title.size());
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    return outcome;
  }
};

TEST_F(IndexedAggregateTest, CountMinAndMaxReadTheIndexNotTheRows) {
  const struct {
    const char* sql;
    std::string value;
    std::string visited;
  } cases[] = {
      {"SELECT COUNT(*) FROM Readings", "5", "0"},
      {"SELECT MIN(N) FROM Readings", "-7", "1"},
      {"SELECT MAX(N) FROM Readings", "40", "1"},
      {"SELECT MAX(ID) FROM Readings", "5", "1"},
      // Without an index every row is read.
      {"SELECT MIN(M) FROM Readings", "1", "5"},
      // The table's conditions filter the cursor the count and the walk use.
      {"SELECT COUNT(*) FROM Readings WHERE N > 0", "2", "0"},
      {"SELECT MIN(N) FROM Readings WHERE ID > 1", "-7", "1"},
      {"SELECT MAX(N) FROM Readings WHERE ID <> 1", "12", "1"},
      {"SELECT MIN(N) FROM Readings WHERE M < 4", "12", "1"},
      // The one row that passes has no value: the walk leaves the row set
      // as it was, and that row's NULL is the answer.
      {"SELECT MAX(N) FROM Readings WHERE M = 9", "NULL", "1"},
      {"SELECT COUNT(*) FROM Readings WHERE ID > 100", "0", "0"},
      // Only NULL keys, or none at all.
      {"SELECT MIN(N) FROM Blank", "NULL", "0"},
      {"SELECT MAX(N) FROM Blank", "NULL", "0"},
      {"SELECT COUNT(*) FROM Empty", "0", "0"},
      {"SELECT MAX(N) FROM Empty", "NULL", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      EXPECT_EQ(Run(c.sql), std::make_pair(c.value, c.visited));
    } catch (const EBRNException& error) {
      ADD_FAILURE() << error.what();
    }
  }
  // The same statement again after a change sees the new extreme.
  Insert("Readings", {{int64_t(6), int64_t(-20), int64_t(0)}});
  EXPECT_EQ(Run("SELECT MIN(N) FROM Readings").first, "-20");
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Readings").first, "6");
}

}  // namespace
}  // namespace brn::testing
