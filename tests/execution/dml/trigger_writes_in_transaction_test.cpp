// A statement that fails inside a transaction the client began takes back
// what its triggers wrote into other tables, and nothing else: the
// transaction goes on, and its COMMIT keeps exactly the statements that
// succeeded, whether the trigger's table takes part in the transaction or
// is written outside it, and whether they write through statements or
// through a cursor of their own.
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

// The same for triggers that write through a cursor of their own (UPDATE,
// INSERT INTO and DELETE of a cursor): the rows they wrote belong to the
// statement that fired them. With only the statement's table in the
// transaction, the trigger's table is written outside it, and a failure
// of the statement still takes those rows back.
TEST_F(TriggerWritesInTransactionTest, AFailedStatementTakesBackItsTriggersCursorWrites) {
  struct Listing {
    const char* Name;
    std::vector<std::string> Tables;  // empty: every table
  };
  const Listing listings[] = {
      {"every table", {}},
      {"the statement's table and the trigger's", {"T", "S", "Q"}},
      {"the statement's table only", {"T"}},
      {"the trigger's tables only", {"S", "Q"}},
      {"no transaction", {"-"}},
  };
  for (const Listing& listing : listings) {
    SCOPED_TRACE(listing.Name);
    Query("CREATE TABLE T (id INTEGER NOT NULL PRIMARY KEY, g INTEGER)");
    Query("CREATE TABLE S (g INTEGER NOT NULL PRIMARY KEY, n INTEGER)");
    Query("CREATE TABLE Q (id INTEGER NOT NULL PRIMARY KEY)");
    Query("INSERT INTO S VALUES (1, 0), (2, 0)");
    Query("INSERT INTO Q VALUES (1), (2), (3), (4), (5), (6)");
    // Counts by a cursor UPDATE, logs by INSERT INTO a cursor (ids above
    // 100 in Q) and takes the id off Q by DELETE of a cursor.
    Query(
        "CREATE TRIGGER Count AFTER INSERT ON T BEGIN DECLARE c CURSOR FOR sc; DECLARE nn "
        "INTEGER; PREPARE sc FROM 'SELECT n FROM S WHERE g = ?'; OPEN c USING NEWROW.g; FETCH "
        "FIRST FROM c INTO nn; UPDATE c SET 'n' = nn + 1; CLOSE c; END");
    Query(
        "CREATE TRIGGER Take AFTER INSERT ON T BEGIN DECLARE c CURSOR FOR sq; DECLARE l "
        "CURSOR FOR sl; PREPARE sq FROM 'SELECT id FROM Q WHERE id = ?'; PREPARE sl FROM "
        "'SELECT id FROM Q'; OPEN c USING NEWROW.id; FETCH FIRST FROM c; DELETE FROM c; CLOSE "
        "c; OPEN l; INSERT INTO l ('id') VALUES (NEWROW.id + 100); CLOSE l; END");
    const bool inTransaction = listing.Tables.empty() || listing.Tables[0] != "-";
    TBRNStringsList tables;
    if (inTransaction) {
      for (const std::string& name : listing.Tables) tables.Add(name);
      Shop->StartTransaction(tables, -1);
    }
    try {
      Query("INSERT INTO T VALUES (1, 1), (2, 2)");
      // The third row repeats a key: the rows before it and what their
      // triggers wrote go.
      EXPECT_THROW(Query("INSERT INTO T VALUES (3, 1), (4, 2), (1, 1)"), EBRNException);
      EXPECT_EQ(Query("SELECT g, n FROM S ORDER BY g"),
                (std::vector<std::vector<std::string>>{{"1", "1"}, {"2", "1"}}));
      EXPECT_EQ(
          Query("SELECT id FROM Q ORDER BY id"),
          (std::vector<std::vector<std::string>>{{"3"}, {"4"}, {"5"}, {"6"}, {"101"}, {"102"}}));
      Query("INSERT INTO T VALUES (5, 2)");
      if (inTransaction) Shop->Commit(false, false);
    } catch (...) {
      if (inTransaction) Shop->Rollback();
      throw;
    }
    EXPECT_EQ(Query("SELECT g, n FROM S ORDER BY g"),
              (std::vector<std::vector<std::string>>{{"1", "1"}, {"2", "2"}}));
    EXPECT_EQ(
        Query("SELECT id FROM Q ORDER BY id"),
        (std::vector<std::vector<std::string>>{{"3"}, {"4"}, {"6"}, {"101"}, {"102"}, {"105"}}));
    EXPECT_EQ(Query("SELECT id FROM T ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"5"}}));
    Query("DROP TABLE T");
    Query("DROP TABLE S");
    Query("DROP TABLE Q");
  }
}

}  // namespace
}  // namespace brn::testing
