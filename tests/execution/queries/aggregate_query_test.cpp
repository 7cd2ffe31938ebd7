// Every aggregate through a query: the hooks fold the rows of each group
// into the result row in the order the rows arrive.

#include <gtest/gtest.h>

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
