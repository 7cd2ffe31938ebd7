// Views over views over derived tables, three levels deep, against SQLite:
// each level joins, takes DISTINCT rows, groups, wraps a derived table or
// filters by subqueries (IN, EXISTS, NOT EXISTS, a scalar aggregate) over
// the level below, over tables with NULLs and duplicates, some of them
// empty. Queries read the top levels alone, joined, grouped and as derived
// tables; every statement that reads a view is freed again, so that the
// cursors and results of every level go in whatever order the nesting
// makes. Then DELETE, UPDATE and INSERT ... SELECT whose WHERE (and SET)
// read the changed table through those views and through aggregates over
// it, each followed by a comparison of every table and a few queries, and
// by a run of statements prepared before the first change.
//
// The engine tests every row of a statement against the table as it stood
// before the statement; SQLite may run a subquery of an UPDATE after
// writing earlier rows, so it gets each change computed first into a
// temporary table (the rows by their rowid, the new values, the rows to
// insert), then written.
//
// Left out where the two define them differently: NOT IN (the dialect
// passes over NULL members), division, AVG, and texts other than
// lower-case letters. Rows are compared as multisets.
//
// Fixed seeds: a failure names its world and prints the world's statements
// (tables, views, changes so far) to reduce it from. BRN_NESTED_VIEW_WORLDS
// sets the number of worlds (2 by default, a few seconds under the
// sanitizers), BRN_NESTED_VIEW_FIRST_WORLD the first one.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "execution/differential/reference_database.h"
#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"

namespace brn::testing {
namespace {

int32_t environmentNumber(const char* name, int32_t fallback) {
  const char* text = std::getenv(name);
  const int32_t value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// The columns a source shows, as the SQL that reads them: an integer X and
// Y and a text Z (a table's A, B and C).
struct Scope {
  std::string X, Y, Z;
};

// A FROM item and its columns.
struct Source {
  std::string Sql;
  Scope Columns;
  uint32_t Reads = 0;  // the tables it reads, a bit per table
};

// A view of the world: its name, its level (1 over tables, 2 and 3 over
// the levels below) and the tables it reads.
struct ViewInfo {
  std::string Name;
  int32_t Level = 0;
  uint32_t Reads = 0;
};

constexpr int32_t kTables = 4;  // the last one always empty

class NestedViewWorld {
 public:
  explicit NestedViewWorld(int32_t world)
      : prefix_("W" + std::to_string(world)), random_(uint32_t(world) * 48271u + 11u) {}

  int32_t Draw(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random_);
  }
  bool Chance(int32_t oneIn) { return Draw(1, oneIn) == 1; }

  std::string Table(int32_t i) const { return prefix_ + "T" + std::to_string(i); }

  // --- Tables ----------------------------------------------------------
  std::vector<std::string> TableStatements() {
    std::vector<std::string> statements;
    for (int32_t t = 0; t < kTables; ++t) {
      const std::string name = Table(t);
      statements.push_back("CREATE TABLE " + name +
                           " (ID INTEGER, A INTEGER, B INTEGER, C VARCHAR(4))");
      const int32_t rows = t == kTables - 1 || Chance(5) ? 0 : Draw(1, 7);
      for (int32_t r = 0; r < rows; ++r)
        statements.push_back("INSERT INTO " + name + " (ID, A, B, C) VALUES (" +
                             std::to_string(r + 1) + ", " + Number() + ", " + Number() + ", " +
                             Text() + ")");
      if (Chance(2))
        statements.push_back("CREATE INDEX " + name + "I ON " + name +
                             (Chance(2) ? " (A)" : " (B, A)"));
    }
    return statements;
  }

  // --- Values and predicates --------------------------------------------
  std::string Constant() { return std::to_string(Draw(-2, 4)); }
  std::string Number() { return Chance(5) ? "NULL" : Constant(); }
  std::string TextConstant() {
    static const char* const kTexts[] = {"'a'", "'b'", "'ab'", "'c'"};
    return kTexts[Draw(0, 3)];
  }
  std::string Text() { return Chance(5) ? "NULL" : TextConstant(); }

  std::string IntColumn(const Scope& scope) { return Chance(2) ? scope.X : scope.Y; }

  // A predicate over scope; with subqueryLevel >= 0 it may hold a subquery
  // over the sources up to that level.
  std::string Predicate(const Scope& scope, int32_t depth, int32_t subqueryLevel) {
    static const char* const kOperators[] = {"=", "<>", "<", "<=", ">", ">="};
    const int32_t shape = Draw(0, subqueryLevel >= 0 ? 11 : 7);
    switch (shape) {
      case 0:
      case 1:
        return IntColumn(scope) + " " + kOperators[Draw(0, 5)] + " " +
               (Chance(3) ? IntColumn(scope) : Constant());
      case 2:
        return scope.Z + (Chance(2) ? " = " : " <> ") + TextConstant();
      case 3:
        return (Chance(2) ? IntColumn(scope) : scope.Z) + (Chance(2) ? " IS NULL" : " IS NOT NULL");
      case 4: {
        const std::string low = Constant();
        return IntColumn(scope) + (Chance(3) ? " NOT" : "") + " BETWEEN " + low + " AND " +
               Constant();
      }
      case 5:
        return IntColumn(scope) + " IN (" + Constant() + ", " + Constant() + ")";
      case 6:
        if (depth > 0) return "NOT (" + Predicate(scope, depth - 1, subqueryLevel) + ")";
        return IntColumn(scope) + " > " + Constant();
      case 7:
        if (depth > 0)
          return "(" + Predicate(scope, depth - 1, subqueryLevel) + (Chance(2) ? " AND " : " OR ") +
                 Predicate(scope, depth - 1, subqueryLevel) + ")";
        return scope.X + " IS NOT NULL";
      default:
        return Subquery(scope, subqueryLevel);
    }
  }

  // IN, EXISTS, NOT EXISTS or a comparison with a scalar aggregate over a
  // source up to level, correlated with scope now and then.
  std::string Subquery(const Scope& scope, int32_t level) {
    const std::string alias = "u" + std::to_string(++aliases_);
    const Source inner = SourceUpTo(level, alias);
    const Scope& u = inner.Columns;
    std::string where = Chance(2) ? "" : " WHERE " + Predicate(u, 0, -1);
    const auto also = [&](const std::string& term) {
      return where.empty() ? " WHERE " + term : where + " AND " + term;
    };
    switch (Draw(0, 4)) {
      case 0:
        return IntColumn(scope) + " IN (SELECT " + u.X + " FROM " + inner.Sql +
               also(u.X + " IS NOT NULL") + ")";
      case 1:
        return "EXISTS (SELECT 1 FROM " + inner.Sql + also(u.X + " = " + IntColumn(scope)) + ")";
      case 2:
        return "NOT EXISTS (SELECT 1 FROM " + inner.Sql +
               (Chance(2) ? where : also(u.Y + " = " + IntColumn(scope))) + ")";
      case 3:
        return IntColumn(scope) + (Chance(2) ? " < " : " >= ") + "(SELECT MAX(" + u.X + ") FROM " +
               inner.Sql + where + ")";
      default:
        return "(SELECT COUNT(*) FROM " + inner.Sql + also(u.Y + " = " + IntColumn(scope)) +
               ") > " + std::to_string(Draw(0, 1));
    }
  }

  // --- Sources ---------------------------------------------------------
  Source TableSource(int32_t table, const std::string& alias) {
    return {Table(table) + " AS " + alias, {alias + ".A", alias + ".B", alias + ".C"}, 1u << table};
  }
  Source ViewSource(const ViewInfo& view, const std::string& alias) {
    return {view.Name + " AS " + alias, {alias + ".X", alias + ".Y", alias + ".Z"}, view.Reads};
  }
  // A table (level 0) or a view of the given level.
  Source SourceAt(int32_t level, const std::string& alias) {
    if (level <= 0) return TableSource(Draw(0, kTables - 1), alias);
    std::vector<const ViewInfo*> matching;
    for (const ViewInfo& view : views_)
      if (view.Level == level) matching.push_back(&view);
    if (matching.empty()) return TableSource(Draw(0, kTables - 1), alias);
    return ViewSource(*matching[size_t(Draw(0, int32_t(matching.size()) - 1))], alias);
  }
  // Mostly the level itself, now and then one below it.
  Source SourceUpTo(int32_t level, const std::string& alias) {
    return SourceAt(level > 0 && Chance(3) ? level - 1 : level, alias);
  }

  // The query of a view of level (or of a derived table standing for
  // one): columns X, Y, Z over the sources of the level below.
  Source Body(int32_t level, bool derivedAllowed) {
    const int32_t below = level - 1;
    const std::string s = "s" + std::to_string(++aliases_);
    const int32_t shape = Draw(0, derivedAllowed ? 7 : 4);
    switch (shape) {
      case 0:
      case 1: {
        // Plain or DISTINCT, with a WHERE of its own now and then.
        const Source from = SourceUpTo(below, s);
        const Scope& c = from.Columns;
        std::string y = Chance(3) ? c.X + " + 1" : c.Y;
        uint32_t reads = from.Reads;
        if (Chance(4)) {
          // A correlated count in the select list.
          const Source counted = SourceUpTo(below, "u" + std::to_string(++aliases_));
          y = "(SELECT COUNT(*) FROM " + counted.Sql + " WHERE " + counted.Columns.X + " = " + c.X +
              ")";
          reads |= counted.Reads;
        }
        std::string sql = std::string("SELECT ") + (shape == 1 ? "DISTINCT " : "") + c.X +
                          " AS X, " + y + " AS Y, " + c.Z + " AS Z FROM " + from.Sql;
        if (Chance(2)) sql += " WHERE " + Predicate(c, 1, Chance(2) ? below : -1);
        return {sql, {}, reads};
      }
      case 2: {
        // Grouped by X: the rows per group and the greatest text.
        const Source from = SourceUpTo(below, s);
        const Scope& c = from.Columns;
        std::string sql = "SELECT " + c.X + " AS X, " +
                          (Chance(2) ? "COUNT(*)" : "SUM(" + c.Y + ")") + " AS Y, MAX(" + c.Z +
                          ") AS Z FROM " + from.Sql;
        if (Chance(3)) sql += " WHERE " + Predicate(c, 1, -1);
        sql += " GROUP BY " + c.X;
        if (Chance(3))
          sql += Chance(2) ? " HAVING COUNT(*) >= 1" : " HAVING MIN(" + c.Y + ") IS NOT NULL";
        return {sql, {}, from.Reads};
      }
      case 3:
      case 4: {
        // An inner or LEFT join of two sources on X (or X to Y).
        const std::string t = "s" + std::to_string(++aliases_);
        const Source left = SourceUpTo(below, s);
        const Source right = SourceUpTo(below, t);
        const Scope& l = left.Columns;
        const Scope& r = right.Columns;
        std::string on = l.X + " = " + (Chance(3) ? r.Y : r.X);
        if (Chance(3)) on += " AND " + Predicate(r, 0, -1);
        std::string sql = "SELECT " + l.X + " AS X, " + r.Y + " AS Y, " + (Chance(2) ? l.Z : r.Z) +
                          " AS Z FROM " + left.Sql + (shape == 4 ? " LEFT JOIN " : " JOIN ") +
                          right.Sql + " ON " + on;
        if (Chance(3)) sql += " WHERE " + Predicate(l, 0, -1);
        return {sql, {}, left.Reads | right.Reads};
      }
      case 5: {
        // Over a derived table of the same level's shapes (a DISTINCT or
        // grouped join among them).
        const Source inner = Body(level, false);
        const std::string d = "d" + std::to_string(++aliases_);
        const Scope c{d + ".X", d + ".Y", d + ".Z"};
        std::string sql = "SELECT " + c.X + " AS X, " + c.Y + " AS Y, " + c.Z + " AS Z FROM (" +
                          inner.Sql + ") AS " + d;
        if (Chance(2)) sql += " WHERE " + Predicate(c, 1, -1);
        return {sql, {}, inner.Reads};
      }
      case 6: {
        // DISTINCT or GROUP BY over a derived table of a join.
        const std::string t = "s" + std::to_string(++aliases_);
        const Source left = SourceUpTo(below, s);
        const Source right = SourceUpTo(below, t);
        const Scope& l = left.Columns;
        const Scope& r = right.Columns;
        const std::string d = "d" + std::to_string(++aliases_);
        const std::string join = "SELECT " + l.X + " AS X, " + l.Y + " AS Y, " + r.Z +
                                 " AS Z FROM " + left.Sql + " JOIN " + right.Sql + " ON (" + r.Z +
                                 " = " + l.Z + (Chance(2) ? " OR " + l.X + " = " + r.X + ")" : ")");
        std::string sql = Chance(2) ? "SELECT DISTINCT " + d + ".X AS X, " + d + ".Y AS Y, " + d +
                                          ".Z AS Z FROM (" + join + ") AS " + d
                                    : "SELECT " + d + ".X AS X, COUNT(*) AS Y, MIN(" + d +
                                          ".Z) AS Z FROM (" + join + ") AS " + d + " GROUP BY " +
                                          d + ".X";
        return {sql, {}, left.Reads | right.Reads};
      }
      default: {
        // A derived table whose WHERE holds an IN subquery that reads
        // sources with NOT EXISTS and GROUP BY.
        const Source from = SourceUpTo(below, s);
        const Scope& c = from.Columns;
        const std::string u = "u" + std::to_string(++aliases_);
        const std::string w = "u" + std::to_string(++aliases_);
        const Source member = SourceUpTo(below, u);
        const Source other = SourceUpTo(below, w);
        const std::string d = "d" + std::to_string(++aliases_);
        const std::string inner =
            "SELECT " + c.X + " AS X, " + c.Y + " AS Y, " + c.Z + " AS Z FROM " + from.Sql +
            " WHERE " + IntColumn(c) + " IN (SELECT " + member.Columns.X + " FROM " + member.Sql +
            " WHERE " + member.Columns.X + " IS NOT NULL AND NOT EXISTS (SELECT " +
            other.Columns.X + " FROM " + other.Sql + " WHERE " + other.Columns.Y + " = " +
            member.Columns.Y + " GROUP BY " + other.Columns.X + ")" +
            (Chance(2) ? " AND " + c.Z + " IS NOT NULL" : "") + ")";
        return {"SELECT " + d + ".X AS X, " + d + ".Y AS Y, " + d + ".Z AS Z FROM (" + inner +
                    ") AS " + d,
                {},
                from.Reads | member.Reads | other.Reads};
      }
    }
  }

  // The views: for each table one over an aggregate of it and one over a
  // derived table with a computed column; then four views over tables,
  // three over those and three over the second level.
  // Drops the world's views, the last made first, then its tables: the
  // next world starts with the catalog it had.
  std::vector<std::string> DropStatements() const {
    std::vector<std::string> statements;
    for (auto view = views_.rbegin(); view != views_.rend(); ++view)
      statements.push_back("DROP VIEW " + view->Name);
    for (int32_t t = 0; t < kTables; ++t) statements.push_back("DROP TABLE " + Table(t));
    return statements;
  }

  std::vector<std::string> ViewStatements() {
    std::vector<std::string> statements;
    const auto add = [&](const std::string& sql, int32_t level, uint32_t reads) {
      const std::string name = prefix_ + "V" + std::to_string(views_.size());
      statements.push_back("CREATE VIEW " + name + " AS " + sql);
      views_.push_back({name, level, reads});
    };
    for (int32_t t = 0; t < kTables - 1; ++t) {
      const std::string table = Table(t);
      add("SELECT SUM(u.A) AS X, COUNT(*) AS Y, MAX(u.C) AS Z FROM " + table + " AS u", 1, 1u << t);
      add("SELECT d.X AS X, d.Y AS Y, d.Z AS Z FROM (SELECT u.A AS X, u.B + 0 AS Y, u.C AS Z "
          "FROM " +
              table + " AS u) AS d WHERE d.Y = d.Y",
          1, 1u << t);
    }
    for (const auto& [level, count] : {std::pair(1, 4), std::pair(2, 3), std::pair(3, 3)})
      for (int32_t i = 0; i < count; ++i) {
        const Source body = Body(level, true);
        add(body.Sql, level, body.Reads);
      }
    return statements;
  }

  // --- Queries -----------------------------------------------------------
  std::string MakeQuery() {
    const std::string q = "q" + std::to_string(++aliases_);
    const int32_t level = Chance(4) ? 2 : 3;
    switch (Draw(0, 5)) {
      case 0:
      case 1: {
        const Source from = SourceAt(level, q);
        const Scope& c = from.Columns;
        std::string sql = "SELECT " + c.X + ", " + c.Y + ", " + c.Z + " FROM " + from.Sql;
        if (Chance(2)) sql += " WHERE " + Predicate(c, 1, Chance(2) ? level - 1 : -1);
        return sql;
      }
      case 2: {
        const std::string r = "r" + std::to_string(++aliases_);
        const Source left = SourceAt(level, q);
        const Source right = SourceUpTo(level, r);
        return std::string("SELECT ") + (Chance(2) ? "DISTINCT " : "") + left.Columns.X + ", " +
               right.Columns.Z + " FROM " + left.Sql + (Chance(2) ? " LEFT JOIN " : " JOIN ") +
               right.Sql + " ON " + left.Columns.X + " = " + right.Columns.X;
      }
      case 3: {
        const Source from = SourceAt(level, q);
        const Scope& c = from.Columns;
        return "SELECT " + c.X + ", COUNT(*), MAX(" + c.Z + "), SUM(" + c.Y + ") FROM " + from.Sql +
               " GROUP BY " + c.X;
      }
      case 4: {
        const Source body = Body(3, true);
        const std::string f = "f" + std::to_string(++aliases_);
        return "SELECT " + f + ".X, " + f + ".Y, " + f + ".Z FROM (" + body.Sql + ") AS " + f;
      }
      default: {
        const Source from = SourceAt(level, q);
        return "SELECT COUNT(*) FROM (SELECT DISTINCT " + from.Columns.Z + " AS Z FROM " +
               from.Sql + ") AS " + "g" + std::to_string(++aliases_);
      }
    }
  }

  // --- Changes -----------------------------------------------------------
  // A change of a table whose conditions read the table through views and
  // aggregates: the engine's statement and SQLite's steps, which compute
  // the change before writing it.
  struct Change {
    std::string Engine;
    std::vector<std::string> Reference;
  };

  // A view that reads table now and then any other.
  const ViewInfo& ViewOver(int32_t table) {
    std::vector<const ViewInfo*> reading;
    for (const ViewInfo& view : views_)
      if ((view.Reads & (1u << table)) != 0) reading.push_back(&view);
    if (reading.empty() || Chance(4)) return views_[size_t(Draw(0, int32_t(views_.size()) - 1))];
    return *reading[size_t(Draw(0, int32_t(reading.size()) - 1))];
  }

  std::string ChangeCondition(int32_t table) {
    const std::string t = Table(table);
    const Scope target{t + ".A", t + ".B", t + ".C"};
    const std::string v = "v" + std::to_string(++aliases_);
    const Source view = ViewSource(ViewOver(table), v);
    const Scope& c = view.Columns;
    std::string condition;
    switch (Draw(0, 5)) {
      case 0:
        condition = "EXISTS (SELECT 1 FROM " + view.Sql + " WHERE " + c.X + " = " + t + ".A)";
        break;
      case 1:
        condition = "NOT EXISTS (SELECT 1 FROM " + view.Sql + " WHERE " + c.Y + " = " + t + ".B)";
        break;
      case 2:
        condition = t + ".B < (SELECT MAX(" + c.X + ") FROM " + view.Sql + ")";
        break;
      case 3:
        condition = "(SELECT COUNT(*) FROM " + view.Sql + " WHERE " + c.X + " = " + t + ".A) > 0";
        break;
      case 4:
        condition = t + ".A IN (SELECT " + c.X + " FROM " + view.Sql + " WHERE " + c.X +
                    " IS NOT NULL AND " + t + ".ID = " + t + ".ID)";
        break;
      default:
        condition = t + ".A >= (SELECT SUM(" + c.Y + ") FROM " + view.Sql + ") - " +
                    std::to_string(Draw(0, 6));
        break;
    }
    if (Chance(3))
      condition = "(" + condition + (Chance(2) ? " AND " : " OR ") + Predicate(target, 0, -1) + ")";
    return condition;
  }

  Change MakeChange(int32_t table) {
    const std::string t = Table(table);
    const std::string condition = ChangeCondition(table);
    switch (Draw(0, 2)) {
      case 0:
        return {"DELETE FROM " + t + " WHERE " + condition,
                {"DELETE FROM " + t + " WHERE rowid IN (SELECT rowid FROM " + t + " WHERE " +
                 condition + ")"}};
      case 1: {
        const std::string v = "v" + std::to_string(++aliases_);
        const Source view = ViewSource(ViewOver(table), v);
        std::string value;
        switch (Draw(0, 2)) {
          case 0:
            value = "B + 1";
            break;
          case 1:
            value = "(SELECT COUNT(*) FROM " + view.Sql + " WHERE " + view.Columns.X + " = " + t +
                    ".A)";
            break;
          default:
            value = "(SELECT MAX(" + view.Columns.Y + ") FROM " + view.Sql + ")";
            break;
        }
        return {"UPDATE " + t + " SET A = " + value + ", B = A WHERE " + condition,
                {"CREATE TEMP TABLE Changed AS SELECT rowid AS R, " + value +
                     " AS NA, A AS NB FROM " + t + " WHERE " + condition,
                 "UPDATE " + t + " SET A = (SELECT NA FROM Changed WHERE R = " + t +
                     ".rowid), B = (SELECT NB "
                     "FROM Changed WHERE R = " +
                     t + ".rowid) WHERE rowid IN (SELECT R FROM Changed)",
                 "DROP TABLE Changed"}};
      }
      default: {
        const std::string v = "v" + std::to_string(++aliases_);
        const Source view = ViewSource(ViewOver(table), v);
        const std::string select = "SELECT " + std::to_string(100 + Draw(0, 9)) + ", " +
                                   view.Columns.X + ", " + view.Columns.Y + ", " + view.Columns.Z +
                                   " FROM " + view.Sql + " WHERE " + Predicate(view.Columns, 0, -1);
        return {"INSERT INTO " + t + " (ID, A, B, C) " + select,
                {"CREATE TEMP TABLE Added AS " + select,
                 "INSERT INTO " + t + " (ID, A, B, C) SELECT * FROM Added", "DROP TABLE Added"}};
      }
    }
  }

 private:
  std::string prefix_;
  std::mt19937 random_;
  std::vector<ViewInfo> views_;
  int32_t aliases_ = 0;
};

class NestedViewDifferentialTest : public QueryTest {
 protected:
  void EngineExecute(const std::string& sql) {
    TBRNLocalStatementManager* statement = Prepare(sql);
    try {
      statement->ExecuteStatement();
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
  }
  // Runs sql on both; the statement goes to the world's log.
  void Both(ReferenceDatabase& reference, const std::string& sql) {
    log_.push_back(sql);
    reference.Execute(sql);
    try {
      EngineExecute(sql);
    } catch (const EBRNException& e) {
      ADD_FAILURE() << sql << "\n" << e.ErrorCode << " " << e.what();
    }
  }
  // Compares sql's rows on both as multisets; false when SQLite refuses it.
  bool Compare(ReferenceDatabase& reference, const std::string& sql) {
    log_.push_back("-- " + sql);
    ReferenceRows expected, actual;
    if (!reference.Query(sql, expected)) return false;
    try {
      actual = Query(sql);
    } catch (const EBRNException& e) {
      ADD_FAILURE() << sql << "\n" << e.ErrorCode << " " << e.what();
      return true;
    }
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected) << sql;
    return true;
  }
  // The statements and queries (as comments) of a world that failed, to
  // reduce it from.
  void ShowLogOnFailure(int32_t world) {
    if (!HasFailure() || shown_) return;
    shown_ = true;
    std::printf("world %d:\n", world + 1);
    for (const std::string& sql : log_) std::printf("%s\n", sql.c_str());
  }

  std::vector<std::string> log_;
  bool shown_ = false;
};

TEST_F(NestedViewDifferentialTest, NestedViewsAndChangesThroughThemMatchSQLite) {
  constexpr int32_t kQueries = 24;
  constexpr int32_t kChanges = 6;
  constexpr int32_t kHeld = 3;
  const int32_t first = environmentNumber("BRN_NESTED_VIEW_FIRST_WORLD", 1) - 1;
  const int32_t worlds = environmentNumber("BRN_NESTED_VIEW_WORLDS", 2);
  int32_t compared = 0, refused = 0;
  for (int32_t world = first; world < first + worlds && !HasFailure(); ++world) {
    const auto start = std::chrono::steady_clock::now();
    log_.clear();
    ReferenceDatabase reference;
    NestedViewWorld draws(world);
    for (const std::string& sql : draws.TableStatements()) Both(reference, sql);
    for (const std::string& sql : draws.ViewStatements()) Both(reference, sql);
    for (int32_t q = 0; q < kQueries && !HasFailure(); ++q)
      (Compare(reference, draws.MakeQuery()) ? compared : refused) += 1;
    // Statements prepared once and run again after every change, each
    // twice: the two share the views' queries, and a change the first
    // finds must reach the second as well.
    std::vector<std::pair<std::string, TBRNLocalStatementManager*>> held;
    for (int32_t q = 0; q < kHeld; ++q) {
      const std::string sql = draws.MakeQuery();
      try {
        log_.push_back("-- prepared twice " + sql);
        for (int32_t copy = 0; copy < 2; ++copy) held.emplace_back(sql, Prepare(sql));
      } catch (const EBRNException& e) {
        ADD_FAILURE() << sql << "\n" << e.ErrorCode << " " << e.what();
      }
    }
    const auto compareHeld = [&] {
      for (auto& [sql, statement] : held) {
        ReferenceRows expected, actual;
        if (!reference.Query(sql, expected)) continue;
        try {
          actual = RunPrepared(*statement);
        } catch (const EBRNException& e) {
          ADD_FAILURE() << "prepared " << sql << "\n" << e.ErrorCode << " " << e.what();
          continue;
        }
        std::sort(expected.begin(), expected.end());
        std::sort(actual.begin(), actual.end());
        EXPECT_EQ(actual, expected) << "prepared " << sql;
        ++compared;
      }
    };
    compareHeld();
    for (int32_t c = 0; c < kChanges && !HasFailure(); ++c) {
      const int32_t table = draws.Draw(0, kTables - 2);
      const NestedViewWorld::Change change = draws.MakeChange(table);
      log_.push_back(change.Engine);
      for (const std::string& step : change.Reference) reference.Execute(step);
      try {
        EngineExecute(change.Engine);
      } catch (const EBRNException& e) {
        ADD_FAILURE() << change.Engine << "\n" << e.ErrorCode << " " << e.what();
      }
      for (int32_t t = 0; t < kTables - 1; ++t)
        Compare(reference, "SELECT ID, A, B, C FROM " + draws.Table(t));
      (Compare(reference, draws.MakeQuery()) ? compared : refused) += 1;
      compareHeld();
    }
    for (auto& [sql, statement] : held) Free(statement);
    ShowLogOnFailure(world);
    for (const std::string& sql : draws.DropStatements()) EngineExecute(sql);
    // A long run names each world as it ends, so that a slow one shows.
    if (worlds > 2)
      std::printf("world %d: %lld ms\n", world + 1,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count()));
    std::fflush(stdout);
  }
  std::printf("nested views: %d queries compared, %d refused by SQLite\n", compared, refused);
  EXPECT_GT(compared, refused * 10);
}

}  // namespace
}  // namespace brn::testing
