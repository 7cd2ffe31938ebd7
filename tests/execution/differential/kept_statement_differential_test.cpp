// Statements kept across catalog changes: each text is prepared once and
// executed after every step of a random walk of catalog statements on the
// tables and the view it reads (columns added at a place and dropped, a
// column's type changed, indexes made and dropped, a table dropped and made
// again under its name with its columns in another order, the view altered),
// and each execution must answer what a fresh prepare of the same text
// answers then: the same rows, the same count of changed rows, or the
// same error code. Some of the texts call stored functions that read
// another table (a count of H through a cursor, a sum of H's rows for a
// key), which the walk writes too: such a text answers the functions'
// values of its own execution even where the tables it names stayed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"

namespace brn::testing {
namespace {

// What one execution answered: its rows (or count of changed rows), or its
// error code.
struct KeptAnswer {
  bool Failed = false;
  int32_t ErrorCode = 0;
  std::vector<std::vector<std::string>> Rows;
  int32_t RowsAffected = 0;
  bool operator==(const KeptAnswer& other) const {
    return Failed == other.Failed && ErrorCode == other.ErrorCode && Rows == other.Rows &&
           RowsAffected == other.RowsAffected;
  }
};

std::string KeptAnswerText(const KeptAnswer& answer) {
  if (answer.Failed) return "error " + std::to_string(answer.ErrorCode);
  std::string text = std::to_string(answer.RowsAffected) + " changed:";
  for (const auto& row : answer.Rows) {
    text += " [";
    for (size_t i = 0; i < row.size(); ++i) text += (i > 0 ? "," : "") + row[i];
    text += "]";
  }
  return text;
}

// The texts kept: they read K (ID, A, B, C and the columns the walk adds),
// L (ID, KID, W in some order) and the view KV over K, which filters on A
// only (C changes its type). The UPDATE writes what is there already, so
// that kept and fresh executions leave the same rows.
const char* const kKeptTexts[] = {
    "SELECT * FROM K ORDER BY ID",
    "SELECT ID, C, B FROM K WHERE C > 5 ORDER BY ID",
    "SELECT K.ID, L.W FROM K JOIN L ON L.KID = K.ID ORDER BY K.ID, L.W",
    "SELECT * FROM KV ORDER BY 1",
    "SELECT COUNT(*), SUM(A) FROM K WHERE A < 50",
    "SELECT ID FROM K WHERE ID IN (SELECT KID FROM L WHERE W > 3) ORDER BY ID",
    "SELECT A, B FROM K WHERE ID = 7",
    "UPDATE K SET A = ID * 3 WHERE ID <= 10",
    "SELECT DISTINCT HC() FROM K WHERE ID <= 3",
    "SELECT ID, HS(ID) AS S FROM K WHERE ID <= 6 ORDER BY S, ID",
    "SELECT B, MAX(HS(ID)), COUNT(*) FROM K WHERE ID <= 8 GROUP BY B ORDER BY B",
    "SELECT SUM(HS(ID)) + HC() FROM K WHERE ID <= 5",
    "SELECT ID FROM K WHERE ID <= 10 AND HS(ID) > 0 ORDER BY ID",
    "SELECT K.ID, L.W + HC() FROM K JOIN L ON L.KID = K.ID WHERE K.ID <= 6 ORDER BY K.ID, 2",
    "SELECT ID, (SELECT MAX(HS(ID)) FROM L) AS X FROM K WHERE ID < 4 ORDER BY ID",
    "SELECT * FROM KH ORDER BY 1",
};

// The catalog walks: BRN_KEPT_WALKS (4 by default) of 25 steps each.
int32_t keptWalks() {
  const char* text = std::getenv("BRN_KEPT_WALKS");
  const int32_t walks = text != nullptr ? std::atoi(text) : 0;
  return walks > 0 ? walks : 4;
}

struct KeptStatementDifferentialTest : QueryTest {
  static KeptAnswer Execute(TBRNLocalStatementManager& statement) {
    KeptAnswer answer;
    try {
      // The cursor goes back to the statement: held, it would keep the
      // table from the next catalog change.
      if (TBRNCursor* cursor = statement.ExecuteStatement()) {
        try {
          answer.Rows = CursorRows(*cursor);
        } catch (...) {
          statement.ReturnCursor(cursor);
          throw;
        }
        statement.ReturnCursor(cursor);
      }
      answer.RowsAffected = statement.GetRowsAffected();
    } catch (const EBRNException& e) {
      answer.Failed = true;
      answer.ErrorCode = e.ErrorCode;
    }
    return answer;
  }
  KeptAnswer Fresh(const std::string& sql) {
    TBRNLocalStatementManager* statement = nullptr;
    KeptAnswer answer;
    try {
      statement = Prepare(sql);
    } catch (const EBRNException& e) {
      answer.Failed = true;
      answer.ErrorCode = e.ErrorCode;
      return answer;
    }
    answer = Execute(*statement);
    Free(statement);
    return answer;
  }
  // L made (again) with its columns in the order drawn.
  void MakeL(std::mt19937& random) {
    static const char* const kOrders[] = {"ID INTEGER, KID INTEGER, W INTEGER",
                                          "W INTEGER, ID INTEGER, KID INTEGER",
                                          "KID INTEGER, W INTEGER, ID INTEGER"};
    Run(std::string("CREATE TABLE L (") + kOrders[random() % 3] + ")");
    for (int32_t id = 1; id <= 12; ++id)
      Run("INSERT INTO L (ID, KID, W) VALUES (" + std::to_string(id) + ", " +
          std::to_string(1 + random() % 20) + ", " + std::to_string(random() % 8) + ")");
  }
};

TEST_F(KeptStatementDifferentialTest, KeptStatementsAnswerAsFreshOnesAfterEachCatalogChange) {
  for (int32_t walk = 0; walk < keptWalks(); ++walk) {
    SCOPED_TRACE("walk " + std::to_string(walk));
    std::mt19937 random(uint32_t(walk) * 7919u + 1u);
    Run("CREATE TABLE K (ID INTEGER NOT NULL PRIMARY KEY, A INTEGER, B VARCHAR(10), C INTEGER)");
    for (int32_t id = 1; id <= 20; ++id)
      Run("INSERT INTO K VALUES (" + std::to_string(id) + ", " + std::to_string(random() % 100) +
          ", 'b" + std::to_string(random() % 5) + "', " + std::to_string(random() % 10) + ")");
    MakeL(random);
    Run("CREATE VIEW KV AS SELECT ID, A, C FROM K WHERE A > 20");
    // H is read by the functions only; the walk writes it between
    // executions.
    Run("CREATE TABLE H (KID INTEGER, V INTEGER)");
    Run("CREATE FUNCTION HC() RETURNS INTEGER BEGIN DECLARE c CURSOR FOR s; DECLARE n INTEGER; "
        "PREPARE s FROM 'SELECT COUNT(*) FROM H'; OPEN c; FETCH FIRST FROM c INTO n; CLOSE c; "
        "RETURN n; END");
    Run("CREATE FUNCTION HS(IN k INTEGER) RETURNS INTEGER BEGIN RETURN (SELECT "
        "COALESCE(SUM(V), 0) FROM H WHERE KID = k); END");
    Run("CREATE VIEW KH AS SELECT DISTINCT B, HS(1) + HC() AS N FROM K WHERE ID <= 4");
    int32_t nextH = 0;
    std::vector<TBRNLocalStatementManager*> kept;
    for (const char* text : kKeptTexts) kept.push_back(Prepare(text));
    // The walk's state: the columns added (X<n>), whether C is a VARCHAR,
    // whether the index on C stands.
    std::vector<std::string> added;
    int32_t nextColumn = 0;
    bool textC = false;
    bool indexed = false;
    for (int32_t step = 0; step < 25 && !HasFailure(); ++step) {
      std::string change;
      switch (random() % 9) {
        case 0: {
          const std::string name = "X" + std::to_string(nextColumn++);
          change = "ALTER TABLE K ADD COLUMN " + name + " INTEGER DEFAULT " +
                   std::to_string(random() % 9) + " AT " + std::to_string(1 + random() % 4);
          added.push_back(name);
          break;
        }
        case 1:
          if (added.empty()) continue;
          change = "ALTER TABLE K DROP COLUMN " + added.back();
          added.pop_back();
          break;
        case 2:
          change = std::string("ALTER TABLE K ALTER COLUMN C AS ") +
                   (textC ? "INTEGER" : "VARCHAR(10)");
          textC = !textC;
          break;
        case 3:
          change = indexed ? "DROP INDEX KC FROM K" : "CREATE INDEX KC ON K (C)";
          indexed = !indexed;
          break;
        case 4:
          change = "DROP TABLE L";
          break;
        case 5:
          change = std::string("ALTER VIEW KV AS SELECT ") +
                   (random() % 2 == 0 ? "C, ID, A" : "ID, A, C") + " FROM K WHERE A > " +
                   std::to_string(random() % 60);
          break;
        case 6:
          change = "ALTER TABLE K ALTER COLUMN A MOVE TO " + std::to_string(1 + random() % 4);
          break;
        case 7:
          change = "INSERT INTO H VALUES (" + std::to_string(1 + random() % 10) + ", " +
                   std::to_string(++nextH) + ")";
          break;
        default:
          change = nextH % 3 == 0 ? "DELETE FROM H WHERE V MOD 2 = 1"
                                  : "UPDATE H SET V = V + 1 WHERE KID <= 5";
          break;
      }
      SCOPED_TRACE("step " + std::to_string(step) + ": " + change);
      ASSERT_NO_THROW(Run(change));
      if (change == "DROP TABLE L") {
        ASSERT_NO_THROW(MakeL(random));
      }
      for (size_t i = 0; i < kept.size(); ++i) {
        const KeptAnswer fresh = Fresh(kKeptTexts[i]);
        const KeptAnswer again = Execute(*kept[i]);
        EXPECT_EQ(again, fresh) << kKeptTexts[i] << "\n  kept:  " << KeptAnswerText(again)
                                << "\n  fresh: " << KeptAnswerText(fresh);
      }
    }
    for (TBRNLocalStatementManager*& statement : kept) Free(statement);
    Run("DROP VIEW KV");
    Run("DROP VIEW KH");
    Run("DROP FUNCTION HS");
    Run("DROP FUNCTION HC");
    Run("DROP TABLE H");
    Run("DROP TABLE L");
    Run("DROP TABLE K");
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace brn::testing
