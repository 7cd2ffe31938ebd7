// A prepared query that calls a stored function, or a function whose value
// is not fixed by its arguments, answers at each execution what a fresh
// prepare of the same text answers then: its result is built again even
// when no table it names changed, while the function reads a table that
// did (changed by this session, another session or another process), writes,
// or gives another value by itself.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/wait_test_support.h"

namespace brn::testing {
namespace {

using KeptRows = std::vector<std::vector<std::string>>;

// one (k) holds one row, M (n) starts empty; G() counts M's rows through a
// cursor in its body, W() writes a row of Calls at each call.
struct KeptFunctionResultTest : QueryTest {
  KeptFunctionResultTest() {
    for (const char* sql : {
             "CREATE TABLE one (k INTEGER)",
             "INSERT INTO one VALUES (1)",
             "CREATE TABLE M (n INTEGER)",
             "CREATE TABLE Calls (n INTEGER)",
             "CREATE FUNCTION G() RETURNS INTEGER BEGIN DECLARE c CURSOR FOR s; DECLARE n "
             "INTEGER; PREPARE s FROM 'SELECT COUNT(*) FROM M'; OPEN c; FETCH FIRST FROM c INTO "
             "n; CLOSE c; RETURN n; END",
             "CREATE FUNCTION W() RETURNS INTEGER BEGIN EXECUTE IMMEDIATE 'INSERT INTO Calls "
             "VALUES (1)'; RETURN 7; END",
             "CREATE VIEW GDistinct AS SELECT DISTINCT G() AS v FROM one",
             "CREATE VIEW GLive AS SELECT k, G() AS v FROM one",
             "CREATE VIEW GWhere AS SELECT k FROM one WHERE k <= G()",
             "CREATE VIEW GOver AS SELECT v FROM GDistinct",
         })
      Run(sql);
  }
  ~KeptFunctionResultTest() override {
    for (TBRNLocalStatementManager*& statement : kept_) {
      try {
        Free(statement);
      } catch (...) {
      }
    }
  }
  TBRNLocalStatementManager* Keep(const std::string& sql, bool sensitive = false) {
    TBRNLocalStatementManager* statement = Prepare(sql);
    kept_.push_back(statement);
    statement->RequestSensitive = sensitive;
    return statement;
  }
  // Executes a kept statement, reads its rows and gives the cursor back.
  static KeptRows Again(TBRNLocalStatementManager& statement) {
    TBRNCursor* cursor = statement.ExecuteStatement();
    if (cursor == nullptr) return {};
    KeptRows rows;
    try {
      rows = CursorRows(*cursor);
    } catch (...) {
      statement.ReturnCursor(cursor);
      throw;
    }
    statement.ReturnCursor(cursor);
    return rows;
  }
  KeptRows Fresh(const std::string& sql, bool sensitive) {
    TBRNLocalStatementManager* statement = Prepare(sql);
    statement->RequestSensitive = sensitive;
    KeptRows rows;
    try {
      rows = Again(*statement);
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    return rows;
  }

 private:
  std::vector<TBRNLocalStatementManager*> kept_;
};

struct KeptCase {
  const char* Sql;
  // The rows while M holds n rows: "N" stands for n, "B" for 1 when n > 0
  // (0 otherwise); a case with Counted has its rows only while n > 0.
  std::vector<std::vector<std::string>> Rows;
  bool Counted = false;
};

// Each shape whose result is built (DISTINCT, ORDER BY, GROUP BY, an
// aggregate, a set operation), through a view, a derived table and a
// subquery, and the shapes that read their rows live.
const std::vector<KeptCase>& KeptCases() {
  static const std::vector<KeptCase> cases = {
      {"SELECT DISTINCT G() FROM one", {{"N"}}},
      {"SELECT G() AS v FROM one ORDER BY v", {{"N"}}},
      {"SELECT k, MAX(G()) FROM one GROUP BY k", {{"1", "N"}}},
      {"SELECT MAX(G()) FROM one", {{"N"}}},
      {"SELECT G() FROM one", {{"N"}}},
      {"SELECT G() FROM one UNION SELECT G() FROM one", {{"N"}}},
      {"SELECT v FROM GDistinct", {{"N"}}},
      {"SELECT DISTINCT v FROM GLive", {{"N"}}},
      {"SELECT v FROM GLive ORDER BY v", {{"N"}}},
      {"SELECT k FROM GWhere", {{"1"}}, true},
      {"SELECT COUNT(*) FROM GWhere", {{"B"}}},
      {"SELECT v FROM GOver", {{"N"}}},
      {"SELECT DISTINCT v FROM GOver", {{"N"}}},
      {"SELECT d.k FROM (SELECT k FROM one WHERE k <= G()) AS d", {{"1"}}, true},
      {"SELECT d.v FROM (SELECT DISTINCT G() AS v FROM one) AS d", {{"N"}}},
      {"SELECT DISTINCT d.v FROM (SELECT k, G() AS v FROM one) AS d", {{"N"}}},
      {"SELECT k, (SELECT MAX(G()) FROM one) AS v FROM one ORDER BY v", {{"1", "N"}}},
      {"SELECT COUNT(*) FROM one WHERE k <= G()", {{"B"}}},
      {"SELECT k, G() FROM one WHERE G() > 0 ORDER BY k", {{"1", "N"}}, true},
      {"SELECT k, (SELECT MAX(v) FROM GDistinct) AS v FROM one ORDER BY v", {{"1", "N"}}},
      {"SELECT one.k, (SELECT MAX(g.v) FROM GLive AS g WHERE g.k = one.k) AS v FROM one "
       "ORDER BY v",
       {{"1", "N"}}},
      {"SELECT COUNT(*) FROM M", {{"N"}}},
  };
  return cases;
}

KeptRows RowsFor(const KeptCase& c, int32_t n) {
  if (c.Counted && n == 0) return {};
  KeptRows rows = c.Rows;
  for (auto& row : rows)
    for (auto& value : row) {
      if (value == "N") value = std::to_string(n);
      if (value == "B") value = n > 0 ? "1" : "0";
    }
  return rows;
}

TEST_F(KeptFunctionResultTest, AKeptQueryCallingAFunctionAnswersAsAFreshOne) {
  std::unique_ptr<TBRNLocalSessionManager> other = OtherSession("Administrator", "GlenHarbor");
  TBRNDatabaseManager* otherShop = other->OpenDatabase("Shop", kBRNLockShared);
  // Who writes M's next row: this session, another one, another process.
  enum Writer { kSameSession, kOtherSession, kOtherProcess };
  struct Round {
    Writer Writes;
    bool Sensitive;  // the statements ask for a live result
  };
  for (const Round round : {Round{kSameSession, false}, Round{kSameSession, true},
                            Round{kOtherSession, false}, Round{kOtherProcess, true}}) {
    const Writer writer = round.Writes;
    const bool sensitive = round.Sensitive;
    {
      SCOPED_TRACE("writer " + std::to_string(writer) + (sensitive ? " (live asked)" : ""));
      Run("DELETE FROM M");
      std::vector<TBRNLocalStatementManager*> kept;
      for (const KeptCase& c : KeptCases()) kept.push_back(Keep(c.Sql, sensitive));
      for (int32_t n = 0; n < 3; ++n) {
        for (size_t i = 0; i < kept.size(); ++i) {
          const KeptCase& c = KeptCases()[i];
          const KeptRows expected = RowsFor(c, n);
          EXPECT_EQ(Fresh(c.Sql, sensitive), expected) << c.Sql << " fresh, n = " << n;
          EXPECT_EQ(Again(*kept[i]), expected) << c.Sql << " kept, n = " << n;
        }
        const std::string row = std::to_string(n + 1);
        switch (writer) {
          case kSameSession:
            Run("INSERT INTO M VALUES (" + row + ")");
            break;
          case kOtherSession:
            Execute(*otherShop, "INSERT INTO M VALUES (" + row + ")");
            break;
          case kOtherProcess:
            ASSERT_EQ(InsertFromChild("M", {{int64_t(n + 1)}}), 0);
            break;
        }
      }
    }
  }
  other->CloseDatabase(otherShop);
}

// A kept query whose function writes runs it at each execution.
TEST_F(KeptFunctionResultTest, AWritingFunctionRunsAtEveryExecution) {
  const std::vector<const char*> texts = {
      "SELECT DISTINCT W() FROM one",
      "SELECT W() AS v FROM one ORDER BY v",
      "SELECT k, MAX(W()) FROM one GROUP BY k",
      "SELECT SUM(W()) FROM one",
  };
  for (const char* sql : texts) {
    SCOPED_TRACE(sql);
    Run("DELETE FROM Calls");
    TBRNLocalStatementManager* statement = Keep(sql);
    for (int32_t i = 0; i < 3; ++i) Again(*statement);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM Calls"), (KeptRows{{"3"}}));
  }
}

// The time moves by itself: a kept ordered query shows the time of its own
// execution (two executions a little apart answer two times; the wait for
// the second is bounded, not timed).
TEST_F(KeptFunctionResultTest, AKeptQueryOfTheTimeShowsTheTimeOfEachExecution) {
  for (const char* sql :
       {"SELECT CURRENT_TIMESTAMP AS t FROM one ORDER BY t",
        "SELECT DISTINCT CURRENT_TIMESTAMP FROM one", "SELECT MAX(CURRENT_TIMESTAMP) FROM one"}) {
    SCOPED_TRACE(sql);
    TBRNLocalStatementManager* statement = Keep(sql);
    const KeptRows first = Again(*statement);
    ASSERT_EQ(first.size(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + WaitBound(std::chrono::seconds(2));
    KeptRows later = first;
    while (later == first && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      later = Again(*statement);
    }
    EXPECT_NE(later, first) << "the time stood at " << first[0][0];
  }
}

}  // namespace
}  // namespace brn::testing
