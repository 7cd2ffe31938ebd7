// Correlated subqueries against SQLite: scalar (aggregate and single row),
// EXISTS, NOT EXISTS, IN and NOT IN, nested two levels, in the select
// list, WHERE and HAVING, over outer tables whose referenced columns repeat
// their values and hold NULLs, so that rows with equal inputs follow one
// another and NULL inputs meet subqueries with and without rows. Then
// UPDATE and DELETE statements whose subqueries read the table they change,
// and the queries again over the changed tables. Then statements prepared
// once and executed again after each round of changes. Rows are compared
// as multisets. Last, scalar subqueries of single values (no aggregate)
// that yield several rows for some outer rows: SQLite answers the first
// of them, this engine fails the statement with 1011 when any outer row
// the statement evaluates meets two rows, which SQLite counts.
//
// Left out where the two define them differently: NULLs among the rows of
// an IN subquery (the dialect skips them; the subqueries select
// COALESCE(...)), division, AVG and texts other than lowercase letters.
// SQLite runs an UPDATE's WHERE subquery for a row after writing the rows
// before it, so raising B where B < (SELECT MAX(x.B) ... x.A = t.A) lets a
// raised row lift its group's maximum for the rows after it; this engine
// tests every row against the table as it stood before the statement. So
// SQLite gets that UPDATE with the rows chosen first (ID IN (SELECT ID
// ...): IDs are unique), which it runs before it writes a row.
//
// Fixed seeds; BRN_CORRELATED_WORLDS sets the number of worlds.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"

namespace brn::testing {
namespace {

using CorrelatedRows = std::vector<std::vector<std::string>>;

int32_t correlatedWorldCount() {
  const char* text = std::getenv("BRN_CORRELATED_WORLDS");
  const int32_t count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 4;
}

// Draws the tables and the queries of one world.
class CorrelatedWorld {
 public:
  // The tables are named W<world>O (outer), W<world>S (inner) and
  // W<world>U (nested).
  explicit CorrelatedWorld(int32_t world)
      : O("W" + std::to_string(world) + "O"),
        S("W" + std::to_string(world) + "S"),
        U("W" + std::to_string(world) + "U"),
        random_(uint32_t(world) * 104729u + 7u) {}

  const std::string O, S, U;

  int32_t Draw(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random_);
  }
  bool Chance(int32_t percent) { return Draw(1, 100) <= percent; }
  std::string Number(int32_t low, int32_t high) { return std::to_string(Draw(low, high)); }

  // A table of rows with few distinct values of A (0-4) and C ('a'-'c'),
  // NULLs among A, B and C, and an index on A unless not indexed.
  std::vector<std::string> Table(const std::string& name, int32_t rows, bool indexed = true) {
    std::vector<std::string> statements{"CREATE TABLE " + name +
                                        " (ID INTEGER, A INTEGER, B INTEGER, C VARCHAR(4))"};
    for (int32_t id = 1; id <= rows; ++id) {
      const std::string a = Chance(15) ? "NULL" : Number(0, 4);
      const std::string b = Chance(10) ? "NULL" : Number(0, 20);
      const std::string c = Chance(10) ? "NULL" : std::string("'") + char('a' + Draw(0, 2)) + "'";
      statements.push_back("INSERT INTO " + name + " (ID, A, B, C) VALUES (" + std::to_string(id) +
                           ", " + a + ", " + b + ", " + c + ")");
    }
    if (indexed) statements.push_back("CREATE INDEX " + name + "ByA ON " + name + " (A)");
    return statements;
  }

  // The inner condition tying s to the outer row o.
  std::string Correlation() {
    switch (Draw(0, 4)) {
      case 0:
        return "s.A = o.A";
      case 1:
        return "s.C = o.C";
      case 2:
        return "s.A = o.A AND s.C = o.C";
      case 3:
        return "s.B > o.B";
      default:
        return "(s.A = o.A OR s.B < o.A)";
    }
  }
  std::string Extra() { return Chance(50) ? " AND s.B < " + Number(3, 18) : ""; }
  std::string Comparison() {
    static const char* const comparisons[] = {" = ", " < ", " > ", " <= ", " >= ", " <> "};
    return comparisons[Draw(0, 5)];
  }
  std::string Aggregate(const std::string& of) {
    static const char* const aggregates[] = {"MAX", "MIN", "SUM", "COUNT"};
    return std::string(aggregates[Draw(0, 3)]) + "(" + of + ")";
  }

  std::string Query() {
    const std::string inner = S + " s WHERE " + Correlation() + Extra();
    switch (Draw(0, 11)) {
      case 0:
        return "SELECT o.ID FROM " + O + " o WHERE o.B" + Comparison() + "(SELECT " +
               Aggregate("s.B") + " FROM " + inner + ")";
      case 1:
        return "SELECT o.ID, (SELECT " + Aggregate("s.B") + " FROM " + inner + ") FROM " + O + " o";
      case 2:
        // At most one row: ID is unique.
        return "SELECT o.ID, (SELECT s.B FROM " + S + " s WHERE s.ID = o.A + " + Number(0, 10) +
               ") FROM " + O + " o";
      case 3:
        return "SELECT o.ID FROM " + O + " o WHERE " + std::string(Chance(40) ? "NOT " : "") +
               "EXISTS (SELECT 1 FROM " + inner + ")";
      case 4:
        return "SELECT o.ID FROM " + O + " o WHERE o.B " + std::string(Chance(50) ? "NOT " : "") +
               "IN (SELECT COALESCE(s.B, -1) FROM " + inner + ")";
      case 5:
        return "SELECT o.ID FROM " + O + " o WHERE EXISTS (SELECT 1 FROM " + S +
               " s WHERE s.A = o.A AND "
               "s.B > (SELECT MIN(u.B) FROM " +
               U + " u WHERE u.C = s.C AND u.A = o.A))";
      case 6:
        return "SELECT o.ID, (SELECT COUNT(*) FROM " + S +
               " s WHERE s.C = o.C AND EXISTS (SELECT 1 "
               "FROM " +
               U + " u WHERE u.A = s.A AND u.B < o.B)) FROM " + O + " o";
      case 7:
        return "SELECT o.A, COUNT(*) FROM " + O + " o GROUP BY o.A HAVING COUNT(*)" + Comparison() +
               "(SELECT COUNT(*) FROM " + S + " s WHERE s.A = o.A" + Extra() + ")";
      case 8:
        return "SELECT o.A, MAX(o.B) FROM " + O + " o GROUP BY o.A HAVING " +
               std::string(Chance(40) ? "NOT " : "") + "EXISTS (SELECT 1 FROM " + S +
               " s WHERE s.A = o.A" + Extra() + ")";
      case 9:
        return "SELECT o.ID, (SELECT MAX(s.B + o.B) FROM " + S + " s WHERE s.C = o.C) FROM " + O +
               " o";
      case 10:
        return "SELECT o.ID, u.ID FROM " + O + " o, " + U +
               " u WHERE o.A = u.A AND EXISTS (SELECT 1 FROM " + S +
               " s WHERE s.C = u.C AND s.B < o.B)";
      default:
        return "SELECT o.ID, o.C FROM " + O + " o WHERE (SELECT COUNT(*) FROM " + inner + ")" +
               Comparison() + Number(0, 4);
    }
  }

  // A change and the statement SQLite runs for it: the same one unless
  // SQLite would see the change's own rows.
  struct Change {
    std::string Sql;
    std::string Reference;
  };

  // Changes whose subqueries read the table they change.
  std::vector<Change> Changes() {
    const std::string raised =
        "B < (SELECT MAX(x.B) - " + Number(1, 3) + " FROM " + S + " x WHERE x.A = " + S + ".A)";
    const std::string raise = "UPDATE " + S + " SET B = B + " + Number(1, 4) + " WHERE ";
    std::vector<Change> changes{
        {raise + raised, raise + "ID IN (SELECT ID FROM " + S + " WHERE " + raised + ")"},
        {"UPDATE " + S + " SET C = 'c' WHERE B < (SELECT MAX(x.B) - " + Number(1, 3) + " FROM " +
             S + " x WHERE x.A = " + S + ".A)",
         ""},
        {"UPDATE " + O + " SET B = (SELECT COUNT(*) FROM " + S + " s WHERE s.A = " + O +
             ".A AND s.C = " + O + ".C)",
         ""},
        {"DELETE FROM " + S + " WHERE B > (SELECT MIN(x.B) + " + Number(2, 6) + " FROM " + S +
             " x WHERE x.C = " + S + ".C)",
         ""},
        {"DELETE FROM " + U + " WHERE NOT EXISTS (SELECT 1 FROM " + S + " s WHERE s.A = " + U +
             ".A)",
         ""}};
    for (Change& change : changes)
      if (change.Reference.empty()) change.Reference = change.Sql;
    return changes;
  }

 private:
  std::mt19937 random_;
};

class CorrelatedSubqueryDifferentialTest : public QueryTest {
 protected:
  CorrelatedSubqueryDifferentialTest() {
    if (sqlite3_open(":memory:", &lite_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  }
  ~CorrelatedSubqueryDifferentialTest() override { sqlite3_close(lite_); }

  // Runs sql here and reference (sql when empty) in SQLite.
  void Everywhere(const std::string& sql, const std::string& reference = {}) {
    const std::string& lite = reference.empty() ? sql : reference;
    char* message = nullptr;
    if (sqlite3_exec(lite_, lite.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error("sqlite: " + text + " in " + lite);
    }
    Query(sql);
  }

  CorrelatedRows Reference(const std::string& sql) {
    CorrelatedRows rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(lite_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(lite_) + " in " + sql);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.push_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  void Compare(const std::string& sql) {
    const CorrelatedRows expected = Reference(sql);
    CorrelatedRows actual;
    try {
      actual = Query(sql);
    } catch (const EBRNException& error) {
      ADD_FAILURE() << sql << "\n" << error.what();
      return;
    }
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected) << sql;
  }

  // Prepares queries once; at each of rounds rounds runs every one, compares
  // its rows with SQLite's, then calls change (which changes the tables on
  // both sides).
  void RunPreparedRounds(const std::vector<std::string>& queries, int32_t rounds,
                         const std::function<void()>& change) {
    std::vector<TBRNLocalStatementManager*> statements;
    for (const std::string& sql : queries) statements.push_back(Prepare(sql));
    for (int32_t round = 0; round < rounds && !HasFailure(); ++round) {
      for (size_t q = 0; q < queries.size(); ++q) {
        CorrelatedRows actual = RunPrepared(*statements[q]);
        std::sort(actual.begin(), actual.end());
        EXPECT_EQ(actual, Reference(queries[q])) << "round " << round << ": " << queries[q];
      }
      change();
    }
    for (TBRNLocalStatementManager*& statement : statements) Free(statement);
  }

  sqlite3* lite_ = nullptr;
};

TEST_F(CorrelatedSubqueryDifferentialTest, CorrelatedSubqueriesMatchSQLite) {
  constexpr int32_t kQueries = 60;
  for (int32_t world = 0; world < correlatedWorldCount() && !HasFailure(); ++world) {
    SCOPED_TRACE("world " + std::to_string(world));
    CorrelatedWorld draws(world);
    for (const auto& [table, rows] : {std::pair{draws.O, 40}, {draws.S, 30}, {draws.U, 20}})
      for (const std::string& sql : draws.Table(table, rows)) Everywhere(sql);
    for (int32_t round = 0; round < 2 && !HasFailure(); ++round) {
      for (int32_t q = 0; q < kQueries && !HasFailure(); ++q) Compare(draws.Query());
      if (round == 1) break;
      for (const CorrelatedWorld::Change& change : draws.Changes()) {
        Everywhere(change.Sql, change.Reference);
        for (const std::string& table : {draws.O, draws.S, draws.U})
          Compare("SELECT ID, A, B, C FROM " + table);
      }
    }
  }
}

// Statements prepared once and executed again after changes to the tables
// their subqueries read: each execution builds the subqueries' filters
// again on the cursors the last one left, which must catch up with the
// changes. The subqueries read one table through one to three conditions
// (a nested subquery among them), as scalar aggregates (COUNT(*) answered
// by the filtered row count too), EXISTS and IN.
TEST_F(CorrelatedSubqueryDifferentialTest, StatementsRunAgainAfterChangesMatchSQLite) {
  constexpr int32_t kRounds = 4;
  for (int32_t world = 0; world < correlatedWorldCount() && !HasFailure(); ++world) {
    SCOPED_TRACE("world " + std::to_string(world));
    CorrelatedWorld draws(world + 100);
    const std::string& O = draws.O;
    const std::string& S = draws.S;
    for (const auto& [table, rows] : {std::pair{O, 30}, {S, 25}})
      for (const std::string& sql : draws.Table(table, rows)) Everywhere(sql);
    const std::string n = draws.Number(4, 16);
    const std::vector<std::string> queries{
        "SELECT o.ID FROM " + O + " o WHERE EXISTS (SELECT 1 FROM " + S +
            " s WHERE s.A = o.A AND s.B < o.B AND s.C <> 'b')",
        "SELECT o.ID, (SELECT COUNT(*) FROM " + S + " s WHERE s.A = o.A) FROM " + O + " o",
        "SELECT o.ID, (SELECT COUNT(*) FROM " + S + " s WHERE s.A = o.A AND s.B > " + n +
            ") FROM " + O + " o",
        "SELECT o.ID, (SELECT MAX(s.B) FROM " + S + " s WHERE s.C = o.C AND s.A >= o.A) FROM " + O +
            " o",
        "SELECT o.ID, (SELECT MIN(s.B) FROM " + S + " s WHERE s.A = o.A AND s.B > o.B) FROM " + O +
            " o WHERE o.C <> 'a'",
        "SELECT o.ID, (SELECT SUM(s.B) FROM " + S + " s WHERE s.A = o.A AND s.C = o.C AND s.B < " +
            n + ") FROM " + O + " o",
        "SELECT o.ID FROM " + O + " o WHERE o.B IN (SELECT COALESCE(s.B, -1) FROM " + S +
            " s WHERE s.A = o.A AND s.C = o.C)",
        "SELECT o.ID FROM " + O + " o WHERE NOT EXISTS (SELECT 1 FROM " + S +
            " s WHERE s.A = o.A AND s.B > (SELECT MIN(u.B) FROM " + S + " u WHERE u.C = s.C))"};
    int32_t nextId = 1000;
    RunPreparedRounds(queries, kRounds, [&] {
      // Rows come, change their keys and values, and go.
      for (int32_t i = 0; i < 3; ++i)
        Everywhere("INSERT INTO " + S + " (ID, A, B, C) VALUES (" + std::to_string(nextId++) +
                   ", " + draws.Number(0, 4) + ", " + draws.Number(0, 20) + ", '" +
                   char('a' + draws.Draw(0, 2)) + "')");
      Everywhere("UPDATE " + S + " SET B = B + " + draws.Number(1, 5) +
                 " WHERE A = " + draws.Number(0, 4));
      Everywhere("UPDATE " + S + " SET A = " + draws.Number(0, 4) + " WHERE C = '" +
                 char('a' + draws.Draw(0, 2)) + "' AND B < " + draws.Number(5, 15));
      Everywhere("DELETE FROM " + S + " WHERE B > " + draws.Number(14, 22));
      Everywhere("UPDATE " + O + " SET B = B - 1 WHERE A = " + draws.Number(0, 4));
    });
  }
}

// As above over tables without indexes: a subquery run again looks the
// rows of an integer equality with the outer row up by value, from a list
// each execution reads anew, alone or beside other conditions, with an
// operand computed from the outer row.
TEST_F(CorrelatedSubqueryDifferentialTest, UnindexedEqualitiesRunAgainAfterChangesMatchSQLite) {
  constexpr int32_t kRounds = 4;
  for (int32_t world = 0; world < correlatedWorldCount() && !HasFailure(); ++world) {
    SCOPED_TRACE("world " + std::to_string(world));
    CorrelatedWorld draws(world + 200);
    const std::string& O = draws.O;
    const std::string& S = draws.S;
    for (const auto& [table, rows] : {std::pair{O, 40}, {S, 30}})
      for (const std::string& sql : draws.Table(table, rows, false)) Everywhere(sql);
    const std::string n = draws.Number(4, 16);
    const std::vector<std::string> queries{
        "SELECT o.ID, (SELECT COUNT(*) FROM " + S + " s WHERE s.A = o.A) FROM " + O + " o",
        "SELECT o.ID, (SELECT SUM(s.ID) FROM " + S + " s WHERE s.B = o.B AND s.C <> 'b') FROM " +
            O + " o",
        "SELECT o.ID FROM " + O + " o WHERE EXISTS (SELECT 1 FROM " + S +
            " s WHERE s.C = o.C AND s.A = o.A + 1)",
        "SELECT o.ID FROM " + O + " o WHERE NOT EXISTS (SELECT 1 FROM " + S + " s WHERE s.B < " +
            n + " AND s.A = o.A)",
        "SELECT o.ID FROM " + O + " o WHERE o.B IN (SELECT COALESCE(s.B, -1) FROM " + S +
            " s WHERE s.A = o.A)",
        "SELECT o.ID, (SELECT MAX(s.B) FROM " + S + " s WHERE s.A = o.B - 10) FROM " + O + " o"};
    int32_t nextId = 1000;
    RunPreparedRounds(queries, kRounds, [&] {
      // Rows come, change the values looked up, and go.
      for (int32_t i = 0; i < 3; ++i)
        Everywhere("INSERT INTO " + S + " (ID, A, B, C) VALUES (" + std::to_string(nextId++) +
                   ", " + (draws.Chance(20) ? "NULL" : draws.Number(0, 4)) + ", " +
                   draws.Number(0, 20) + ", '" + char('a' + draws.Draw(0, 2)) + "')");
      Everywhere("UPDATE " + S + " SET A = " + draws.Number(0, 5) + " WHERE B < " +
                 draws.Number(3, 12));
      Everywhere("UPDATE " + S + " SET B = B + 1 WHERE A = " + draws.Number(0, 4));
      Everywhere("DELETE FROM " + S + " WHERE B > " + draws.Number(14, 22));
    });
  }
}

// Scalar subqueries without an aggregate whose correlation leaves one row
// for some outer rows and several, or none, for others, in the select list
// (of the rows an outer WHERE keeps), in an expression, in WHERE and in
// ORDER BY. Where SQLite counts two inner rows for an outer row the
// statement evaluates, the statement fails with 1011; elsewhere the rows
// match SQLite's.
TEST_F(CorrelatedSubqueryDifferentialTest, ScalarSubqueriesOfSeveralRowsFailWhereAnyRowMeetsTwo) {
  constexpr int32_t kQueries = 50;
  int32_t failed = 0;
  int32_t answered = 0;
  for (int32_t world = 0; world < correlatedWorldCount() && !HasFailure(); ++world) {
    SCOPED_TRACE("world " + std::to_string(world));
    CorrelatedWorld draws(world + 300);
    const std::string& O = draws.O;
    const std::string& S = draws.S;
    for (const auto& [table, rows] : {std::pair{O, 30}, {S, 25}})
      for (const std::string& sql : draws.Table(table, rows, draws.Chance(50))) Everywhere(sql);
    for (int32_t q = 0; q < kQueries && !HasFailure(); ++q) {
      static const char* const kCorrelations[] = {
          "s.B = o.B", "s.B = o.B AND s.C = o.C", "s.ID = o.B", "s.A = o.A AND s.B = o.B",
          "s.B = o.A + o.B", "s.ID = o.ID + o.A"};
      const std::string correlation = kCorrelations[draws.Draw(0, 5)];
      const std::string inner = "(SELECT s.ID FROM " + S + " s WHERE " + correlation + ")";
      // The rows whose subquery the statement evaluates.
      const std::string kept = "o.ID <= " + draws.Number(3, 30);
      std::string sql;
      std::string evaluated = "1 = 1";
      switch (draws.Draw(0, 3)) {
        case 0:
          sql = "SELECT o.ID, " + inner + " FROM " + O + " o WHERE " + kept;
          evaluated = kept;
          break;
        case 1:
          sql = "SELECT o.ID, COALESCE(" + inner + ", -1) + o.ID FROM " + O + " o WHERE " + kept;
          evaluated = kept;
          break;
        case 2:
          sql = "SELECT o.ID FROM " + O + " o WHERE " + inner + " > " + draws.Number(0, 20);
          break;
        default:
          sql = "SELECT o.ID, o.B FROM " + O + " o ORDER BY " + inner + ", o.ID";
          break;
      }
      const CorrelatedRows several =
          Reference("SELECT COUNT(*) FROM " + O + " o WHERE " + evaluated +
                    " AND (SELECT COUNT(*) FROM " + S + " s WHERE " + correlation + ") > 1");
      if (several.at(0).at(0) == "0") {
        ++answered;
        Compare(sql);
        continue;
      }
      ++failed;
      try {
        Query(sql);
        ADD_FAILURE() << sql << "\nanswered where " << several.at(0).at(0)
                      << " outer rows meet several rows";
      } catch (const EBRNException& error) {
        EXPECT_EQ(error.ErrorCode, 1011) << sql << "\n" << error.what();
        EXPECT_NE(error.ErrorMessage.find("A scalar query can only return a single value"),
                  std::string::npos)
            << sql << "\n" << error.what();
      }
    }
  }
  // Both kinds of statement were drawn.
  EXPECT_GT(failed, 0);
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace brn::testing
