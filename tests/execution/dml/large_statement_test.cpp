// A statement that changes more rows than the table's cache holds flushes
// them in cache-fulls; when its last row fails, the rows flushed before
// must go back too: the table reads and verifies exactly as before, and
// the next statement works on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"

namespace brn::testing {

namespace {

// T(ID INTEGER key, Qty INTEGER CHECK (Qty < count)) holding ID 1..count
// with Qty = ID - 1, and R whose one row refers to T's last row, so that
// each statement below fails on the last row it reaches.
struct LargeStatementTest : QueryTest {
  explicit LargeStatementTest(int64_t Count) : count(Count) {
    const std::string n = std::to_string(count);
    Run("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, Qty INTEGER CHECK (Qty < " + n + "))");
    Run("CREATE TABLE R (ID INTEGER NOT NULL PRIMARY KEY, Ref INTEGER, "
        "FOREIGN KEY (Ref) REFERENCES T (ID))");
    std::vector<CellRow> rows;
    rows.reserve(size_t(count));
    for (int64_t i = 1; i <= count; ++i) rows.push_back({i, i - 1});
    Insert("T", rows);
    Run("INSERT INTO R VALUES (1, " + n + ")");
  }

  // The error code of sql (0: none).
  int32_t Fails(const std::string& sql) {
    try {
      Run(sql);
    } catch (const EBRNException& error) {
      return error.ErrorCode;
    }
    return 0;
  }
  std::string Summary() {
    const auto rows = Query("SELECT COUNT(*), SUM(ID), SUM(Qty), MAX(Qty) FROM T");
    return rows.at(0).at(0) + "/" + rows.at(0).at(1) + "/" + rows.at(0).at(2) + "/" +
           rows.at(0).at(3);
  }
  std::string Expected(int64_t rows, int64_t idSum, int64_t qtySum, int64_t maxQty) const {
    return std::to_string(rows) + "/" + std::to_string(idSum) + "/" + std::to_string(qtySum) + "/" +
           std::to_string(maxQty);
  }

  int64_t count;
};

// Each statement fails on the last row it reaches: on the check, on the
// foreign key or on the check of the row it inserts. The first three are
// the statements of every size; the table then takes the next statements.
void FailingLastRowLeavesTheTableAsItWas(LargeStatementTest& test, size_t statementCount,
                                         bool verifyEach) {
  const int64_t n = test.count;
  const std::string before = test.Expected(n, n * (n + 1) / 2, n * (n - 1) / 2, n - 1);
  ASSERT_EQ(test.Summary(), before);
  const std::string next = std::to_string(n);
  const std::vector<std::string> statements = {
      "UPDATE T SET Qty = Qty + 1",
      "DELETE FROM T",
      "INSERT INTO T SELECT ID + " + next + ", Qty + 1 FROM T",
      "UPDATE T SET Qty = Qty + 1 WHERE ID > 1",
      "DELETE FROM T WHERE ID > 1",
  };
  for (size_t i = 0; i < statementCount && i < statements.size(); ++i) {
    const std::string& sql = statements[i];
    SCOPED_TRACE(sql);
    EXPECT_NE(test.Fails(sql), 0) << "the last row fails";
    EXPECT_EQ(test.Summary(), before);
    if (verifyEach) {
      EXPECT_FALSE(test.Shop->VerifyTable("T", false)) << "errors found";
    }
  }
  EXPECT_FALSE(test.Shop->VerifyTable("T", false)) << "errors found";
  EXPECT_EQ(test.Fails("UPDATE T SET Qty = Qty - 1 WHERE ID > " + std::to_string(n - 2)), 0);
  EXPECT_EQ(test.Summary(), test.Expected(n, n * (n + 1) / 2, n * (n - 1) / 2 - 2, n - 2));
}

struct ThreeThousandRows : LargeStatementTest {
  ThreeThousandRows() : LargeStatementTest(3000) {}
};

// The largest case costs about ten seconds a statement under the
// sanitizers: it runs the three statements once.
struct HundredThousandRows : LargeStatementTest {
  HundredThousandRows() : LargeStatementTest(100000) {}
};

TEST_F(ThreeThousandRows, AStatementFailingOnItsLastRowLeavesNothingOfItself) {
  FailingLastRowLeavesTheTableAsItWas(*this, 5, true);
  // Large statements that succeed stand whole.
  EXPECT_EQ(Fails("UPDATE T SET Qty = Qty - 1 WHERE ID > 1"), 0);
  EXPECT_EQ(Fails("DELETE FROM T WHERE ID < 3000"), 0);
  EXPECT_EQ(Summary(), Expected(1, 3000, 2997, 2997));
  EXPECT_FALSE(Shop->VerifyTable("T", false)) << "errors found";
}

TEST_F(HundredThousandRows, AStatementFailingOnItsLastRowLeavesNothingOfItself) {
  FailingLastRowLeavesTheTableAsItWas(*this, 3, false);
}

}  // namespace
}  // namespace brn::testing
