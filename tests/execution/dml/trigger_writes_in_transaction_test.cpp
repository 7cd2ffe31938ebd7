// A statement that fails inside a transaction the client began takes back
// what its triggers wrote into other tables, and nothing else: the
// transaction goes on, and its COMMIT keeps exactly the statements that
// succeeded, whether the trigger's table takes part in the transaction or
// is written outside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"

namespace brn::testing {
namespace {

struct TriggerWritesInTransactionTest : QueryTest {};

TEST_F(TriggerWritesInTransactionTest, AFailedStatementTakesBackItsTriggersWritesOnly) {
  struct Case {
    const char* Name;
    std::vector<std::string> Listed;  // empty: every table
  };
  const Case cases[] = {
      {"every table", {}},
      {"the statement's table and the trigger's", {"T", "S"}},
      {"the statement's table only", {"T"}},
      {"the trigger's table only", {"S"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Query("CREATE TABLE T (id INTEGER NOT NULL PRIMARY KEY, g INTEGER)");
    Query("CREATE TABLE S (g INTEGER NOT NULL PRIMARY KEY, n INTEGER)");
    Query("INSERT INTO S VALUES (1, 0), (2, 0)");
    Query("CREATE TRIGGER Count AFTER INSERT ON T BEGIN EXECUTE IMMEDIATE "
          "'UPDATE S SET n = n + 1 WHERE g = ?' USING NEWROW.g; END");
    TBRNStringsList tables;
    for (const std::string& name : c.Listed) tables.Add(name);
    Shop->StartTransaction(tables, -1);
    try {
      Query("INSERT INTO T VALUES (1, 1), (2, 2)");
      // The third row repeats a key: the rows before it and their counts go.
      EXPECT_THROW(Query("INSERT INTO T VALUES (3, 1), (4, 2), (1, 1)"), EBRNException);
      EXPECT_EQ(Query("SELECT g, n FROM S ORDER BY g"),
                (std::vector<std::vector<std::string>>{{"1", "1"}, {"2", "1"}}));
      Query("INSERT INTO T VALUES (5, 2)");
      Shop->Commit(false, false);
    } catch (...) {
      Shop->Rollback();
      throw;
    }
    EXPECT_EQ(Query("SELECT g, n FROM S ORDER BY g"),
              (std::vector<std::vector<std::string>>{{"1", "1"}, {"2", "2"}}));
    EXPECT_EQ(Query("SELECT id FROM T ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"5"}}));
    Query("DROP TABLE T");
    Query("DROP TABLE S");
  }
}

}  // namespace
}  // namespace brn::testing
