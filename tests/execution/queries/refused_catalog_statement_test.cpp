// A catalog statement that is refused puts back its own changes only: the
// column list a view took from an earlier change of its table stays, for
// statements given as text and for statements kept prepared from before,
// whether the view was in use, compiled by the refused statement's own
// look at its dependents, or neither.
#include <memory>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"

namespace brn::testing {
namespace {

using RefusalRows = std::vector<std::vector<std::string>>;

// t0 (6, 20) with the view v0 over all its columns; other1 read by v2;
// then a column added to t0, so that v0's columns are no longer those
// that the catalog file held when v0 was last written.
struct RefusedCatalogStatementTest : QueryTest {
  RefusedCatalogStatementTest() {
    for (const char* sql :
         {"CREATE TABLE t0 (a INTEGER, id INTEGER)", "INSERT INTO t0 VALUES (6, 20)",
          "CREATE VIEW v0 AS SELECT * FROM t0",
          "CREATE TABLE other1 (id INTEGER, a INTEGER, CONSTRAINT OneA UNIQUE (a))",
          "CREATE VIEW v2 AS SELECT id FROM other1", "ALTER TABLE t0 ADD COLUMN z1 INTEGER"})
      Run(sql);
  }

  // The engine's code of sql's failure; 0 when it ran.
  int32_t Refusal(const std::string& sql) {
    try {
      Run(sql);
    } catch (const EBRNException& error) {
      return error.ErrorCode;
    }
    return 0;
  }
};

const RefusalRows kThreeColumns = {{"6", "20", "NULL"}};

TEST_F(RefusedCatalogStatementTest, ViewColumnsStayAfterEachRefusal) {
  struct Case {
    const char* Name;
    const char* Sql;
    int32_t Code;
  };
  const std::vector<Case> cases = {
      {"drop of a table a view reads", "DROP TABLE other1", 201},
      {"drop of a column a key names", "ALTER TABLE other1 DROP COLUMN a", 0},
      {"drop of the view's own table, which a kept statement holds", "DROP TABLE t0", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Kept from before: one prepared and run, one only prepared.
    TBRNLocalStatementManager* run = Prepare("SELECT * FROM v0");
    TBRNLocalStatementManager* prepared = Prepare("SELECT * FROM v0");
    EXPECT_EQ(RunPrepared(*run), kThreeColumns);
    const int32_t code = Refusal(c.Sql);
    EXPECT_NE(code, 0);
    if (c.Code != 0) {
      EXPECT_EQ(code, c.Code);
    }
    EXPECT_EQ(Query("SELECT * FROM v0"), kThreeColumns);
    EXPECT_EQ(RunPrepared(*run), kThreeColumns);
    EXPECT_EQ(RunPrepared(*prepared), kThreeColumns);
    Free(run);
    Free(prepared);
  }
}

// ALTER VIEW of a view that a kept statement's open cursor reads cannot
// have its lock (300).
TEST_F(RefusedCatalogStatementTest, ViewColumnsStayAfterAnAlterViewThatCannotLock) {
  TBRNLocalStatementManager* open = Prepare("SELECT * FROM v0");
  TBRNCursor* cursor = open->ExecuteStatement();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(Refusal("ALTER VIEW v0 AS SELECT a FROM t0"), 300);
  EXPECT_EQ(CursorRows(*cursor), kThreeColumns);
  EXPECT_EQ(Query("SELECT * FROM v0"), kThreeColumns);
  EXPECT_EQ(RunPrepared(*open), kThreeColumns);
  Free(open);
  EXPECT_EQ(Query("SELECT * FROM v0"), kThreeColumns);
}

}  // namespace
}  // namespace brn::testing
