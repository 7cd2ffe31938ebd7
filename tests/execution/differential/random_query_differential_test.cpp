// Random queries of the common subset of the dialect and SQLite, run on
// both with the same tables and compared as multisets of rows (SQLite is
// the reference), plus two oracles that need no reference: the same query
// split into WHERE p, WHERE NOT (p) and WHERE (p) IS NULL must give the whole
// (ternary logic partitioning), and every query gives the same rows over
// tables with indexes and over copies of them without any.
//
// Each world has three tables with NULLs and duplicates (a fourth left
// empty now and then), indexes of one and two columns, ascending and
// descending, and views over them: computed columns, a renamed column
// named like another base column, DISTINCT, GROUP BY, a view naming the
// columns of a DISTINCT derived table crosswise, a correlated EXISTS in a
// view's WHERE, a view over a view. Queries join two to four sources (tables, views, derived
// tables, nested ones among them) with comma, INNER, LEFT and RIGHT joins;
// their predicates nest comparisons under IS NULL and = FALSE, BETWEEN
// with bounds of several tables, IN lists with NULLs, IN and EXISTS
// subqueries (correlated too); some group by a column or an expression,
// or by a scalar subquery (correlated or not) or an expression around one,
// selected or not, with HAVING (IN and EXISTS subqueries too, correlated
// with the group's key, an IN one also testing an aggregate; conditions
// on a subquery key), some are set operations;
// each world ends with UPDATE, DELETE and INSERT ... SELECT followed by a
// comparison of the tables.
// A second test joins views in chains of inner joins (a view to itself
// too) ended by a RIGHT, LEFT or inner join of a view.
//
// Left out, because the two define them differently:
// - division and modulo (integer division and its errors differ), and
//   arithmetic that mixes text with numbers (SQLite converts silently,
//   the engine refuses or converts by its own rules);
// - AVG and other aggregates whose result type differs (SQLite's float
//   against the engine's exact numbers), and the text form of booleans;
// - comparisons of text with numbers, and texts other than lower-case
//   ASCII letters (collations order case and accents by their own rules);
// - NULL members of IN lists and IN subqueries: the dialect ignores them
//   (5 NOT IN (1, NULL) is TRUE, standard SQL's answer is unknown); they
//   are drawn for the partitioning oracle only;
// - NULL bounds of BETWEEN: the dialect answers unknown for any NULL
//   bound (1 BETWEEN NULL AND 0 and its NOT BETWEEN are both unknown,
//   standard SQL says FALSE and TRUE); the bounds compared with SQLite go
//   through COALESCE;
// - the empty string, which the engine may store as NULL;
// - a RIGHT join after a comma: a comma binds looser than a join, so in
//   standard SQL and the dialect a, b RIGHT JOIN c keeps every row of a
//   for each row of b RIGHT JOIN c, where SQLite joins (a, b) RIGHT JOIN c;
// - a join after a comma whose ON reads a table before the comma: a comma
//   binds looser than a join, so standard SQL and the dialect refuse it
//   (700, not in scope yet) where SQLite takes it;
// - a term without a column (-2 IN (3, 0, 2), (3) IS NULL) in the ON of an
//   inner join that a RIGHT join follows: SQLite (3.40) loses the RIGHT
//   join's rows whose partner such a term rejects; the engine's answer is
//   standard SQL's (a script holds those shapes);
// - LIMIT and ORDER BY of rows whose keys tie (the order of ties is open;
//   rows are compared as multisets).
//
// Fixed seeds: a failure names its world, its query and repeats.
// BRN_DIFF_WORLDS sets the number of worlds (each about 150 queries),
// BRN_DIFF_FIRST_WORLD the first one, BRN_DIFF_KEEP_GOING=1 surveys every
// mismatch instead of stopping at the first world that fails,
// BRN_DIFF_SHOW_WORLD=1 prints the statements of each world's tables and
// views.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "execution/differential/reference_database.h"
#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"

namespace brn::testing {
namespace {

using DiffRows = ReferenceRows;

// A column a query can name: its qualified text and whether it is a text.
struct ScopeColumn {
  std::string Sql;
  bool Text = false;
};

// One FROM item: its SQL (with the alias) and its columns.
struct FromSource {
  std::string Sql;
  std::vector<ScopeColumn> Columns;
};

class RandomQueryWorld {
 public:
  explicit RandomQueryWorld(uint32_t seed)
      : random_(seed), grouping_(seed ^ 0x5bd1e995u), keys_(seed ^ 0x27d4eb2fu) {}

  int32_t Draw(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random_);
  }
  bool Chance(int32_t oneIn) { return Draw(1, oneIn) == 1; }
  // The grouped queries' keys and HAVING subqueries draw from a stream of
  // their own, so that the rest of each world stays as it was drawn before
  // they were added.
  int32_t DrawGrouping(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(grouping_);
  }
  // The grouping keys of subqueries draw from a third stream, for the same
  // reason.
  int32_t DrawKey(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(keys_);
  }

  // --- Values ---------------------------------------------------------
  std::string IntConstant() { return std::to_string(Draw(-3, 4)); }
  std::string TextConstant() {
    static const char* const kTexts[] = {"'a'", "'b'", "'ab'", "'c'", "'ba'"};
    return kTexts[Draw(0, 4)];
  }

  // --- Tables ---------------------------------------------------------
  // The DDL and rows of table i, for the engine and SQLite alike; prefix
  // "T" names the indexed tables, "N" their copies without indexes.
  struct TableData {
    std::vector<std::vector<std::string>> Rows;  // ID, A, B, C as SQL literals
    std::vector<std::string> Indexes;            // column lists
  };

  TableData MakeTable(bool empty) {
    TableData data;
    const int32_t rows = empty ? 0 : Draw(1, 9);
    for (int32_t r = 0; r < rows; ++r) {
      const auto number = [&] { return Chance(5) ? std::string("NULL") : IntConstant(); };
      data.Rows.push_back({std::to_string(r + 1), number(), number(),
                           Chance(5) ? std::string("NULL") : TextConstant()});
    }
    static const char* const kIndexes[] = {"A", "B", "A DESC", "B, A", "A, B DESC", "C", "C DESC, A"};
    const int32_t indexes = Draw(0, 2);
    for (int32_t i = 0; i < indexes; ++i) data.Indexes.push_back(kIndexes[Draw(0, 6)]);
    return data;
  }

  static std::vector<std::string> TableStatements(const std::string& name, const TableData& data,
                                                  bool withIndexes) {
    std::vector<std::string> statements;
    statements.push_back("CREATE TABLE " + name + " (ID INTEGER, A INTEGER, B INTEGER, C VARCHAR(4))");
    for (const auto& row : data.Rows)
      statements.push_back("INSERT INTO " + name + " (ID, A, B, C) VALUES (" + row[0] + ", " +
                           row[1] + ", " + row[2] + ", " + row[3] + ")");
    if (withIndexes)
      for (size_t i = 0; i < data.Indexes.size(); ++i)
        statements.push_back("CREATE INDEX " + name + "I" + std::to_string(i) + " ON " + name +
                             " (" + data.Indexes[i] + ")");
    return statements;
  }

  static std::vector<ScopeColumn> TableColumns(const std::string& alias) {
    return {{alias + ".ID", false}, {alias + ".A", false}, {alias + ".B", false}, {alias + ".C", true}};
  }
  static std::vector<ScopeColumn> ViewColumns(const std::string& alias) {
    return {{alias + ".X", false}, {alias + ".Y", false}, {alias + ".Z", true}};
  }

  // --- Expressions over a scope ----------------------------------------
  const ScopeColumn& PickColumn(const std::vector<ScopeColumn>& scope, bool text) {
    std::vector<const ScopeColumn*> matching;
    for (const ScopeColumn& column : scope)
      if (column.Text == text) matching.push_back(&column);
    return *matching[size_t(Draw(0, int32_t(matching.size()) - 1))];
  }
  bool HasText(const std::vector<ScopeColumn>& scope) {
    return std::any_of(scope.begin(), scope.end(), [](const ScopeColumn& c) { return c.Text; });
  }

  std::string IntOperand(const std::vector<ScopeColumn>& scope) {
    switch (Draw(0, 5)) {
      case 0:
        return IntConstant();
      case 1:
        return PickColumn(scope, false).Sql + " + " + std::to_string(Draw(1, 2));
      default:
        return PickColumn(scope, false).Sql;
    }
  }

  // The operand a test (BETWEEN, IN, IS NULL) is applied to: a constant
  // makes the whole term constant, which an inner join's ON before a RIGHT
  // join may not hold (see the list of what is left out).
  std::string TestedOperand(const std::vector<ScopeColumn>& scope) {
    return constantTermsBarred_ ? PickColumn(scope, false).Sql : IntOperand(scope);
  }

  std::string Comparison(const std::vector<ScopeColumn>& scope) {
    static const char* const kOperators[] = {"=", "<>", "<", "<=", ">", ">="};
    const std::string op = kOperators[Draw(0, 5)];
    if (HasText(scope) && Chance(4)) {
      const std::string left = PickColumn(scope, true).Sql;
      return left + " " + op + " " + (Chance(2) ? TextConstant() : PickColumn(scope, true).Sql);
    }
    return PickColumn(scope, false).Sql + " " + op + " " + IntOperand(scope);
  }

  // A predicate over scope; outerTables name the tables a correlated
  // subquery may draw from.
  std::string Predicate(const std::vector<ScopeColumn>& scope, int32_t depth) {
    const int32_t shape = Draw(0, depth > 0 ? 15 : 9);
    switch (shape) {
      case 0:
      case 1:
      case 2:
        return Comparison(scope);
      case 3:
        return PickColumn(scope, Chance(4) && HasText(scope)).Sql +
               (Chance(2) ? " IS NULL" : " IS NOT NULL");
      case 4:
        return "(" + Comparison(scope) + (Chance(2) ? ") IS NULL" : ") IS NOT NULL");
      case 5:
        return "(" + Comparison(scope) + (Chance(2) ? ") = FALSE" : ") = TRUE");
      case 6: {
        // A NULL bound makes BETWEEN and NOT BETWEEN unknown in the
        // dialect, whatever the other bound says (standard SQL answers
        // FALSE for 1 BETWEEN NULL AND 0): the bounds compared with SQLite
        // are never NULL.
        const auto bound = [&] {
          const std::string operand = IntOperand(scope);
          return nullMembers_ ? operand : "COALESCE(" + operand + ", " + IntConstant() + ")";
        };
        const std::string tested = TestedOperand(scope);
        const std::string negated = Chance(3) ? " NOT" : "";
        const std::string low = bound();
        return tested + negated + " BETWEEN " + low + " AND " + bound();
      }
      case 7: {
        std::string list;
        const int32_t count = Draw(1, 3);
        for (int32_t i = 0; i < count; ++i)
          list += (i > 0 ? ", " : "") +
                  (nullMembers_ && Chance(3) ? std::string("CAST(NULL AS INTEGER)") : IntConstant());
        return TestedOperand(scope) + (Chance(2) ? " NOT" : "") + " IN (" + list + ")";
      }
      case 8: {
        // Members that are columns: NULL members only where the dialect's
        // own answers are compared (see nullMembers_).
        const std::string member = PickColumn(scope, false).Sql;
        return IntConstant() + (Chance(2) ? " NOT" : "") + " IN (" +
               (nullMembers_ ? member : "COALESCE(" + member + ", 9)") + ", " + IntConstant() + ")";
      }
      case 9:
        return Comparison(scope);
      case 10:
        return "NOT (" + Predicate(scope, depth - 1) + ")";
      case 11:
      case 12:
        return "(" + Predicate(scope, depth - 1) + (Chance(2) ? " AND " : " OR ") +
               Predicate(scope, depth - 1) + ")";
      case 13: {
        // IN over a subquery, correlated now and then.
        const std::string inner = "u" + std::to_string(++subqueryCount_);
        const std::string member = inner + (Chance(2) ? ".A" : ".B");
        std::string sql = PickColumn(scope, false).Sql + (Chance(3) ? " NOT" : "") + " IN (SELECT " +
                          member + " FROM " + TableName(Draw(0, 2)) + " AS " + inner;
        if (nullMembers_) sql += " WHERE 1 = 1";
        else sql += " WHERE " + member + " IS NOT NULL";
        if (Chance(2)) sql += " AND " + inner + ".ID <> " + PickColumn(scope, false).Sql;
        return sql + ")";
      }
      case 14: {
        const std::string inner = "u" + std::to_string(++subqueryCount_);
        std::vector<ScopeColumn> innerScope = TableColumns(inner);
        std::string sql = std::string(Chance(3) ? "NOT " : "") + "EXISTS (SELECT 1 FROM " +
                          TableName(Draw(0, 2)) + " AS " + inner + " WHERE " + inner +
                          (Chance(2) ? ".A" : ".B") + " = " + PickColumn(scope, false).Sql;
        if (Chance(2)) sql += " AND " + Predicate(innerScope, 0);
        return sql + ")";
      }
      default:
        return "(" + TestedOperand(scope) + (Chance(2) ? ") IS NULL" : ") IS NOT NULL");
    }
  }

  // --- Sources ---------------------------------------------------------
  std::string TableName(int32_t i) const { return prefix_ + std::to_string(i); }
  std::string ViewName(int32_t i) const { return prefix_ + "V" + std::to_string(i); }

  static constexpr int32_t kViews = 7;

  // The views of one prefix; the same draws give the same views for both
  // prefixes (the caller resets the generator between them).
  std::vector<std::string> ViewStatements() {
    std::vector<std::string> statements;
    const auto where = [&](const std::string& alias) {
      return Chance(3) ? std::string() : " WHERE " + Predicate(TableColumns(alias), 1);
    };
    // 0: computed columns with a WHERE of its own.
    statements.push_back("CREATE VIEW " + ViewName(0) + " AS SELECT w.A + 1 AS X, w.B AS Y, w.C AS Z FROM " +
                         TableName(0) + " AS w" + where("w"));
    // 1: DISTINCT.
    statements.push_back("CREATE VIEW " + ViewName(1) + " AS SELECT DISTINCT w.A AS X, w.B AS Y, w.C AS Z FROM " +
                         TableName(1) + " AS w" + where("w"));
    // 2: GROUP BY.
    statements.push_back("CREATE VIEW " + ViewName(2) +
                         " AS SELECT w.A AS X, COUNT(*) AS Y, MAX(w.C) AS Z FROM " + TableName(2) +
                         " AS w" + where("w") + " GROUP BY w.A");
    // 3: over a DISTINCT derived table, its columns named crosswise (the
    // derived table's result is indexed by its columns' names).
    statements.push_back("CREATE VIEW " + ViewName(3) +
                         " AS SELECT d.Y AS X, d.X AS Y, d.Z AS Z FROM (SELECT DISTINCT w.B AS X, w.A AS Y, "
                         "w.C AS Z FROM " +
                         TableName(0) + " AS w) AS d" + (Chance(2) ? " WHERE d.X IS NOT NULL" : ""));
    // 4: a correlated EXISTS in its WHERE.
    statements.push_back("CREATE VIEW " + ViewName(4) + " AS SELECT o.A AS X, o.B AS Y, o.C AS Z FROM " +
                         TableName(1) + " AS o WHERE EXISTS (SELECT 1 FROM " + TableName(2) +
                         " AS i WHERE i.A = o.B)");
    // 5: over a view, a column renamed like another of the base.
    statements.push_back("CREATE VIEW " + ViewName(5) + " AS SELECT v.Y AS X, v.X AS Y, v.Z AS Z FROM " +
                         ViewName(0) + " AS v" + (Chance(2) ? " WHERE v.X > 0" : ""));
    // 6: a base column named like another base column.
    statements.push_back("CREATE VIEW " + ViewName(6) + " AS SELECT w.B AS X, w.A AS Y, w.C AS Z FROM " +
                         TableName(2) + " AS w" + where("w"));
    return statements;
  }

  // A derived table (nested now and then), its columns X, Y, Z.
  std::string DerivedTable(int32_t depth) {
    const std::string inner = "e" + std::to_string(++derivedCount_);
    std::string from;
    std::vector<ScopeColumn> scope;
    bool isTable = true;
    if (depth > 0 && Chance(3)) {
      from = "(" + DerivedTable(depth - 1) + ") AS " + inner;
      scope = ViewColumns(inner);
      isTable = false;
    } else if (Chance(3)) {
      from = ViewName(Draw(0, kViews - 1)) + " AS " + inner;
      scope = ViewColumns(inner);
      isTable = false;
    } else {
      from = TableName(Draw(0, 2)) + " AS " + inner;
      scope = TableColumns(inner);
    }
    // The columns in any order: X may come from the source's Y.
    const bool crosswise = Chance(2);
    const std::string x = crosswise ? PickColumn(scope, false).Sql : scope[scope.size() - 3].Sql,
                      y = crosswise ? PickColumn(scope, false).Sql : scope[scope.size() - 2].Sql,
                      z = PickColumn(scope, true).Sql;
    std::string sql;
    switch (Draw(0, 3)) {
      case 0:
        sql = "SELECT DISTINCT " + x + " AS X, " + y + " AS Y, " + z + " AS Z FROM " + from;
        break;
      case 1:
        sql = "SELECT " + x + " AS X, COUNT(*) AS Y, MIN(" + z + ") AS Z FROM " + from;
        if (Chance(2)) sql += " WHERE " + Predicate(scope, 1);
        return sql + " GROUP BY " + x;
      default:
        sql = "SELECT " + x + (Chance(2) ? " + 1" : "") + " AS X, " + y + " AS Y, " + z + " AS Z FROM " + from;
        break;
    }
    (void)isTable;
    if (Chance(2)) sql += " WHERE " + Predicate(scope, 1);
    return sql;
  }

  FromSource Source() {
    const std::string alias = "s" + std::to_string(++sourceCount_);
    const int32_t kind = Draw(0, 9);
    if (kind < 5) return {TableName(Draw(0, 3)) + " AS " + alias, TableColumns(alias)};
    if (kind < 8) return {ViewName(Draw(0, kViews - 1)) + " AS " + alias, ViewColumns(alias)};
    return {"(" + DerivedTable(1) + ") AS " + alias, ViewColumns(alias)};
  }

  // A chain of inner joins of views (a view joined to itself too) and
  // now and then a table, ended by a RIGHT, LEFT or inner join of a view:
  // the RIGHT join's view drives the rows of the whole chain. Each ON
  // compares a column of the new source with one of an earlier source (an
  // equality mostly, a range comparison now and then); grouped by a column
  // now and then.
  std::string MakeViewChain() {
    const auto view = [&] {
      const std::string alias = "s" + std::to_string(++sourceCount_);
      return FromSource{ViewName(Draw(0, kViews - 1)) + " AS " + alias, ViewColumns(alias)};
    };
    FromSource first;
    if (Chance(3)) {
      const std::string alias = "s" + std::to_string(++sourceCount_);
      first = {TableName(Draw(0, 2)) + " AS " + alias, TableColumns(alias)};
    } else {
      first = view();
    }
    std::string from = first.Sql;
    std::vector<ScopeColumn> scope = first.Columns;
    const int32_t count = Draw(3, 4);
    for (int32_t i = 1; i < count; ++i) {
      FromSource next = view();
      static const char* const kComparisons[] = {" = ", " = ", " = ", " >= ", " < "};
      std::string on = PickColumn(next.Columns, false).Sql + kComparisons[Draw(0, 4)] +
                       PickColumn(scope, false).Sql;
      const bool last = i == count - 1;
      static const char* const kLastJoins[] = {" RIGHT JOIN ", " RIGHT JOIN ", " LEFT JOIN ", " INNER JOIN "};
      const std::string kind = last ? kLastJoins[Draw(0, 3)] : " INNER JOIN ";
      // A term on the new source alone, in the last join only.
      if (last && Chance(4))
        on += " AND " + PickColumn(next.Columns, false).Sql + " IS NOT NULL";
      from += kind + next.Sql + " ON " + on;
      scope.insert(scope.end(), next.Columns.begin(), next.Columns.end());
    }
    if (Chance(2)) {
      const std::string key = PickColumn(scope, false).Sql, value = PickColumn(scope, false).Sql;
      return "SELECT " + key + ", COUNT(*), SUM(" + value + ") FROM " + from + " GROUP BY " + key;
    }
    std::string select;
    for (int32_t c = 0; c < 3; ++c) select += (c > 0 ? ", " : "") + PickColumn(scope, c == 2 && HasText(scope)).Sql;
    return "SELECT " + select + " FROM " + from;
  }

  // --- Queries ---------------------------------------------------------
  struct Query {
    std::string From;  // the FROM clause's text (without FROM)
    std::vector<ScopeColumn> Scope;
    std::string Where;  // empty: none
    std::string SelectList;
    std::string Tail;  // GROUP BY, HAVING
    std::string Sql() const {
      return "SELECT " + SelectList + " FROM " + From + (Where.empty() ? "" : " WHERE " + Where) + Tail;
    }
  };

  // A grouping key that reads the scope only inside a subquery, or inside
  // an expression around one, or reads no column at all: single values
  // only (an aggregate, or a row found by its unique ID), the tables 0-3
  // (3 is empty) as the subquery's source.
  std::string SubqueryKey(const std::vector<ScopeColumn>& scope) {
    const auto column = [&]() -> const std::string& {
      std::vector<const ScopeColumn*> numbers;
      for (const ScopeColumn& c : scope)
        if (!c.Text) numbers.push_back(&c);
      return numbers[size_t(DrawKey(0, int32_t(numbers.size()) - 1))]->Sql;
    };
    const std::string inner = "k" + std::to_string(++keyCount_);
    const std::string from = " FROM " + TableName(DrawKey(0, 3)) + " AS " + inner + " ";
    const std::string outer = column();
    switch (DrawKey(0, 6)) {
      case 0:
        return "(SELECT MAX(" + inner + ".B)" + from + "WHERE " + inner + ".A = " + outer + ")";
      case 1:
        return "(SELECT " + inner + ".B" + from + "WHERE " + inner + ".ID = " + outer + ")";
      case 2:
        return "COALESCE((SELECT MIN(" + inner + ".A)" + from + "WHERE " + inner + ".B > " + outer +
               "), -1) + " + column();
      case 3:
        return "(SELECT COUNT(*)" + from + "WHERE " + inner + ".B = " + outer + ")";
      case 4:
        return "(SELECT MAX(" + inner + ".A)" + from + ")";
      case 5:
        return "CASE WHEN EXISTS (SELECT 1" + from + "WHERE " + inner + ".A = " + outer +
               ") THEN 1 ELSE 0 END";
      default:
        return outer + " + (SELECT COUNT(*)" + from + "WHERE " + inner + ".A < " + outer + ")";
    }
  }

  Query MakeQuery() {
    Query query;
    int32_t count = Draw(1, 4);
    FromSource first = Source();
    query.From = first.Sql;
    query.Scope = first.Columns;
    std::vector<std::string> commaConditions;
    // What an ON condition may read: a comma binds looser than a join, so
    // a join after a comma sees only the sources from that comma on
    // (standard SQL and the dialect refuse the others as out of scope,
    // SQLite takes them).
    std::vector<ScopeColumn> onScope = first.Columns;
    // The kinds of the joins are drawn first: an inner join's ON is drawn
    // differently when a RIGHT join follows it (see TestedOperand).
    std::vector<int32_t> kinds;
    for (int32_t i = 1; i < count; ++i) {
      int32_t kind = Draw(0, 4);
      // A RIGHT join after a comma: see the list of what is left out.
      if (kind == 2 && std::find(kinds.begin(), kinds.end(), 0) != kinds.end()) kind = 3;
      kinds.push_back(kind);
    }
    for (int32_t i = 1; i < count; ++i) {
      FromSource next = Source();
      std::vector<ScopeColumn> joined = query.Scope;
      joined.insert(joined.end(), next.Columns.begin(), next.Columns.end());
      std::vector<ScopeColumn> onJoined = onScope;
      onJoined.insert(onJoined.end(), next.Columns.begin(), next.Columns.end());
      // Most joins link the new source to an earlier one by an equality.
      const int32_t kind = kinds[i - 1];
      constantTermsBarred_ = kind >= 3 && std::find(kinds.begin() + i, kinds.end(), 2) != kinds.end();
      // A comma's condition goes to the WHERE, which sees every source.
      const std::vector<ScopeColumn>& before = kind == 0 ? query.Scope : onScope;
      const std::vector<ScopeColumn>& both = kind == 0 ? joined : onJoined;
      std::string on = PickColumn(next.Columns, false).Sql + " = " + PickColumn(before, false).Sql;
      if (Chance(4)) on = Predicate(both, 1);
      else if (Chance(3)) on += " AND " + Predicate(both, 1);
      constantTermsBarred_ = false;
      switch (kind) {
        case 0:
          query.From += ", " + next.Sql;
          if (!Chance(4)) commaConditions.push_back(on);
          break;
        case 1:
          query.From += " LEFT JOIN " + next.Sql + " ON " + on;
          break;
        case 2:
          query.From += " RIGHT JOIN " + next.Sql + " ON " + on;
          break;
        default:
          query.From += " INNER JOIN " + next.Sql + " ON " + on;
          break;
      }
      query.Scope = std::move(joined);
      if (kind == 0) onScope = next.Columns;
      else onScope = std::move(onJoined);
    }
    std::vector<std::string> where = commaConditions;
    if (!Chance(4)) where.push_back(Predicate(query.Scope, 2));
    for (size_t i = 0; i < where.size(); ++i) query.Where += (i > 0 ? " AND " : "") + where[i];

    if (Chance(5)) {
      // Grouped: a key (a column or an expression of one, whose NULLs are
      // one group; half the time a subquery or an expression around one,
      // selected or not), aggregates and now and then a HAVING, an IN or
      // EXISTS subquery among its conditions, a condition on the key.
      std::string key = PickColumn(query.Scope, false).Sql;
      if (DrawGrouping(1, 3) == 1) key += " + " + std::to_string(DrawGrouping(1, 2));
      const std::string value = PickColumn(query.Scope, false).Sql;
      const bool subqueryKey = DrawKey(1, 2) == 1;
      if (subqueryKey) key = SubqueryKey(query.Scope);
      const bool keySelected = !subqueryKey || DrawKey(1, 3) != 1;
      query.SelectList = (keySelected ? key + ", " : std::string()) + "COUNT(*), SUM(" + value +
                         "), MAX(" + value + ")";
      query.Tail = " GROUP BY " + key;
      if (Chance(2)) {
        static const char* const kHaving[] = {"COUNT(*) > 1", "SUM(%) IS NULL", "MAX(%) > 0",
                                              "MIN(%) <= 1", "NOT (COUNT(%) >= 2)"};
        // The last three are correlated with the key and test a value that
        // holds an aggregate: the test needs the group's aggregates and its
        // key at once.
        static const char* const kHavingSubqueries[] = {
            "# IN (@)",          "# NOT IN (@)", "MAX(%) IN (@)", "EXISTS (@) AND COUNT(*) > 1",
            "NOT EXISTS (@ AND $ = #)", "COUNT(*) + 1 IN (@ AND $ >= #)",
            "MAX(%) NOT IN (@ AND $ > #)", "SUM(%) - # IN (@ AND # < $ + 2)"};
        std::string having = kHaving[Draw(0, 4)];
        if (DrawGrouping(1, 2) == 1) having = kHavingSubqueries[DrawGrouping(0, 7)];
        // Correlated with the key only where the key is a column: a column
        // under an expression key is no group column.
        const bool plainKey = key.find(' ') == std::string::npos;
        if (!plainKey && having.find('$') != std::string::npos) having = "NOT EXISTS (@)";
        if (const size_t at = having.find('%'); at != std::string::npos) having.replace(at, 1, value);
        for (size_t at = having.find('#'); at != std::string::npos; at = having.find('#', at + key.size()))
          having.replace(at, 1, key);
        if (const size_t at = having.find('@'); at != std::string::npos) {
          // Without NULL members: see the list of what is left out.
          const std::string inner = "u" + std::to_string(++subqueryCount_);
          const std::string member = inner + (DrawGrouping(1, 2) == 1 ? ".A" : ".B");
          having.replace(at, 1, "SELECT " + member + " FROM " + TableName(DrawGrouping(0, 2)) + " AS " + inner +
                                    " WHERE " + member + " IS NOT NULL");
          if (const size_t dollar = having.find('$'); dollar != std::string::npos)
            having.replace(dollar, 1, inner + ".ID");
        }
        query.Tail += " HAVING " + having;
      }
      if (subqueryKey && DrawKey(1, 3) == 1) {
        static const char* const kKeyConditions[] = {"# > 0", "# IS NULL",
                                                     "COALESCE(#, 0) + COUNT(*) > 2"};
        std::string condition = kKeyConditions[DrawKey(0, 2)];
        condition.replace(condition.find('#'), 1, key);
        query.Tail += (query.Tail.find(" HAVING ") == std::string::npos ? " HAVING " : " AND ") +
                      condition;
      }
    } else {
      // Up to five columns of the scope, or an expression of them.
      const int32_t columns = Draw(1, 5);
      for (int32_t i = 0; i < columns; ++i) {
        const ScopeColumn& column = query.Scope[size_t(Draw(0, int32_t(query.Scope.size()) - 1))];
        query.SelectList += (i > 0 ? ", " : "") + column.Sql;
      }
      if (Chance(8)) query.SelectList = "DISTINCT " + query.SelectList;
    }
    return query;
  }

  // A set operation of two single-table queries of one integer and one
  // text column.
  std::string SetOperation() {
    const auto side = [&] {
      const std::string alias = "s" + std::to_string(++sourceCount_);
      FromSource source = Chance(3) ? FromSource{ViewName(Draw(0, kViews - 1)) + " AS " + alias,
                                                 ViewColumns(alias)}
                                    : FromSource{TableName(Draw(0, 2)) + " AS " + alias,
                                                 TableColumns(alias)};
      std::string sql = "SELECT " + PickColumn(source.Columns, false).Sql + ", " +
                        PickColumn(source.Columns, true).Sql + " FROM " + source.Sql;
      if (Chance(2)) sql += " WHERE " + Predicate(source.Columns, 1);
      return sql;
    };
    static const char* const kOperators[] = {" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "};
    return side() + kOperators[Draw(0, 3)] + side();
  }

  // A change of table i and its text, the same for both prefixes.
  std::string Change(int32_t i) {
    const std::string table = TableName(i);
    const std::vector<ScopeColumn> scope = {{"ID", false}, {"A", false}, {"B", false}, {"C", true}};
    switch (Draw(0, 2)) {
      case 0:
        // Two assignments reading each other's column: both read the row
        // as it was before the UPDATE.
        return "UPDATE " + table + " SET A = B + 1, B = A WHERE " + Predicate(scope, 1);
      case 1:
        return "DELETE FROM " + table + " WHERE " + Predicate(scope, 1);
      default: {
        const std::string alias = "w";
        return "INSERT INTO " + table + " (ID, A, B, C) SELECT w.ID + 100, w.B, w.A, w.C FROM " +
               TableName((i + 1) % 3) + " AS w WHERE " + Predicate(TableColumns(alias), 1);
      }
    }
  }

  void SetPrefix(const std::string& prefix) { prefix_ = prefix; }
  // Lets IN lists and IN subqueries hold NULL members: the dialect ignores
  // a NULL member (5 NOT IN (1, NULL) is TRUE) where standard SQL answers
  // unknown, so only the partitioning oracle, which compares the engine
  // with itself, draws them.
  void SetNullMembers(bool on) { nullMembers_ = on; }

  // The generator's state, so that one draw can be written for both
  // prefixes with the same aliases.
  struct Mark {
    std::mt19937 Random, Grouping, Keys;
    int32_t Subqueries, Derived, Sources, KeyCount;
  };
  Mark Save() const {
    return {random_, grouping_, keys_, subqueryCount_, derivedCount_, sourceCount_, keyCount_};
  }
  void Restore(const Mark& mark) {
    random_ = mark.Random;
    grouping_ = mark.Grouping;
    keys_ = mark.Keys;
    keyCount_ = mark.KeyCount;
    subqueryCount_ = mark.Subqueries;
    derivedCount_ = mark.Derived;
    sourceCount_ = mark.Sources;
  }

 private:
  std::mt19937 random_;
  std::mt19937 grouping_;
  std::mt19937 keys_;
  std::string prefix_ = "T";
  bool nullMembers_ = false;
  bool constantTermsBarred_ = false;
  int32_t subqueryCount_ = 0;
  int32_t derivedCount_ = 0;
  int32_t sourceCount_ = 0;
  int32_t keyCount_ = 0;
};

bool showWorld();

class RandomQueryDifferentialTest : public QueryTest {
 protected:
  // The engine's rows of sql, sorted; the engine's message on failure.
  bool EngineRows(const std::string& sql, DiffRows& rows, std::string& error) {
    try {
      rows = Query(sql);
    } catch (const EBRNException& e) {
      error = std::to_string(e.ErrorCode) + " " + e.what();
      return false;
    }
    std::sort(rows.begin(), rows.end());
    return true;
  }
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
  void ExecuteEverywhere(ReferenceDatabase& reference, const std::vector<std::string>& statements) {
    for (const std::string& sql : statements) {
      if (showWorld()) std::printf("%s\n", sql.c_str());
      reference.Execute(sql);
      ASSERT_NO_THROW(EngineExecute(sql)) << sql;
    }
  }

  // World w's tables and views, in the engine and in reference: tables 0-2
  // with rows, table 3 empty, the same data under w + "T" (with indexes)
  // and w + "N" (without); the views one draw for both prefixes.
  void MakeWorld(ReferenceDatabase& reference, RandomQueryWorld& draws, const std::string& w) {
    for (int32_t t = 0; t < 4; ++t) {
      const RandomQueryWorld::TableData data = draws.MakeTable(t == 3);
      for (const bool indexed : {true, false}) {
        const std::string name = w + (indexed ? "T" : "N") + std::to_string(t);
        ExecuteEverywhere(reference, RandomQueryWorld::TableStatements(name, data, indexed));
      }
    }
    const RandomQueryWorld::Mark atViews = draws.Save();
    for (const char* prefix : {"T", "N"}) {
      draws.Restore(atViews);
      draws.SetPrefix(w + prefix);
      ExecuteEverywhere(reference, draws.ViewStatements());
    }
  }

  // Compares sql on the engine (over the indexed tables and their copies
  // without indexes) with SQLite; false when SQLite refuses it.
  bool Compare(ReferenceDatabase& reference, const std::string& indexedSql,
               const std::string& plainSql) {
    DiffRows expected;
    if (!reference.Query(indexedSql, expected)) return false;
    std::sort(expected.begin(), expected.end());
    DiffRows actual, plain;
    std::string error;
    EXPECT_TRUE(EngineRows(indexedSql, actual, error)) << indexedSql << "\n" << error;
    EXPECT_EQ(actual, expected) << indexedSql;
    EXPECT_TRUE(EngineRows(plainSql, plain, error)) << plainSql << "\n" << error;
    EXPECT_EQ(plain, expected) << plainSql;
    return true;
  }
};

// BRN_DIFF_SHOW_WORLD=1 prints the statements that make each world's
// tables and views (to shrink a mismatch into a script).
bool showWorld() {
  const char* text = std::getenv("BRN_DIFF_SHOW_WORLD");
  return text != nullptr && text[0] == '1';
}

// BRN_DIFF_KEEP_GOING=1 runs every world whatever fails (to survey).
bool keepGoing() {
  const char* text = std::getenv("BRN_DIFF_KEEP_GOING");
  return text != nullptr && text[0] == '1';
}

// The number of worlds: 10 by default (about 1,500 queries, a minute or
// so of processor time under the sanitizers), BRN_DIFF_WORLDS for more.
int32_t worldCount() {
  const char* text = std::getenv("BRN_DIFF_WORLDS");
  const int32_t count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 10;
}

// BRN_DIFF_FIRST_WORLD starts at a later world, so that a long run can be
// split over several processes (each world's seed is its number).
int32_t firstWorld() {
  const char* text = std::getenv("BRN_DIFF_FIRST_WORLD");
  const int32_t first = text != nullptr ? std::atoi(text) : 0;
  return first > 0 ? first : 0;
}

TEST_F(RandomQueryDifferentialTest, QueriesMatchSQLiteAndTheirOwnPartitions) {
  constexpr int32_t kQueriesPerWorld = 120;
  constexpr int32_t kSetOperations = 15;
  constexpr int32_t kPartitioned = 15;
  int32_t compared = 0, refused = 0;
  const int32_t first = firstWorld();
  for (int32_t world = first; world < first + worldCount() && (keepGoing() || !HasFailure()); ++world) {
    ReferenceDatabase reference;
    RandomQueryWorld draws(uint32_t(world) * 7919u + 17u);
    const std::string w = "W" + std::to_string(world);
    MakeWorld(reference, draws, w);
    if (HasFailure() && !keepGoing()) break;

    // Each query drawn once and written for both prefixes.
    const auto both = [&](const std::function<std::string()>& make) {
      const RandomQueryWorld::Mark at = draws.Save();
      draws.SetPrefix(w + "T");
      const std::string indexed = make();
      draws.Restore(at);
      draws.SetPrefix(w + "N");
      const std::string plain = make();
      return std::pair(indexed, plain);
    };
    for (int32_t q = 0; q < kQueriesPerWorld && (keepGoing() || !HasFailure()); ++q) {
      const auto [indexed, plain] = both([&] { return draws.MakeQuery().Sql(); });
      (Compare(reference, indexed, plain) ? compared : refused) += 1;
    }
    for (int32_t q = 0; q < kSetOperations && (keepGoing() || !HasFailure()); ++q) {
      const auto [indexed, plain] = both([&] { return draws.SetOperation(); });
      (Compare(reference, indexed, plain) ? compared : refused) += 1;
    }
    // Ternary logic partitioning: WHERE p, WHERE NOT (p) and WHERE (p) IS
    // NULL together give the rows without the WHERE.
    draws.SetPrefix(w + "T");
    for (int32_t q = 0; q < kPartitioned && (keepGoing() || !HasFailure()); ++q) {
      RandomQueryWorld::Query query = draws.MakeQuery();
      query.Tail.clear();
      if (query.SelectList.rfind("DISTINCT ", 0) == 0 || query.SelectList.find("COUNT(") != std::string::npos)
        query.SelectList = query.Scope.front().Sql;
      draws.SetNullMembers(true);
      const std::string p = draws.Predicate(query.Scope, 2);
      draws.SetNullMembers(false);
      const std::string base = query.Where.empty() ? "" : "(" + query.Where + ") AND ";
      DiffRows whole, part;
      std::string error;
      if (!EngineRows(query.Sql(), whole, error)) {
        ADD_FAILURE() << query.Sql() << "\n" << error;
        continue;
      }
      DiffRows parts;
      bool answered = true;
      for (const std::string& piece : {"(" + p + ")", "NOT (" + p + ")", "(" + p + ") IS NULL"}) {
        RandomQueryWorld::Query split = query;
        split.Where = base + piece;
        if (!EngineRows(split.Sql(), part, error)) {
          ADD_FAILURE() << split.Sql() << "\n" << error;
          answered = false;
          break;
        }
        parts.insert(parts.end(), part.begin(), part.end());
      }
      if (!answered) continue;
      std::sort(parts.begin(), parts.end());
      EXPECT_EQ(parts, whole) << query.Sql() << "\nsplit by " << p;
      ++compared;
    }
    // Changes, each followed by a comparison of every table.
    for (int32_t c = 0; c < 4 && (keepGoing() || !HasFailure()); ++c) {
      const int32_t table = draws.Draw(0, 2);
      const auto [indexed, plain] = both([&] { return draws.Change(table); });
      reference.Execute(indexed);
      reference.Execute(plain);
      ASSERT_NO_THROW(EngineExecute(indexed)) << indexed;
      ASSERT_NO_THROW(EngineExecute(plain)) << plain;
      for (int32_t t = 0; t < 3; ++t)
        for (const char* prefix : {"T", "N"}) {
          const std::string sql = "SELECT ID, A, B, C FROM " + w + prefix + std::to_string(t);
          Compare(reference, sql, sql);
        }
    }
  }
  std::printf("random queries: %d compared, %d refused by SQLite\n", compared, refused);
  // The generator must stay mostly inside what SQLite takes.
  EXPECT_GT(compared, refused * 10);
}

// Chains of inner joins of views ended by a RIGHT, LEFT or inner join of a
// view (MakeViewChain), over the indexed tables and their copies.
TEST_F(RandomQueryDifferentialTest, ViewJoinChainsMatchSQLite) {
  constexpr int32_t kQueriesPerWorld = 40;
  int32_t compared = 0, refused = 0;
  const int32_t first = firstWorld();
  for (int32_t world = first; world < first + worldCount() && (keepGoing() || !HasFailure()); ++world) {
    ReferenceDatabase reference;
    RandomQueryWorld draws(uint32_t(world) * 6271u + 29u);
    const std::string w = "W" + std::to_string(world);
    MakeWorld(reference, draws, w);
    if (HasFailure() && !keepGoing()) break;
    for (int32_t q = 0; q < kQueriesPerWorld && (keepGoing() || !HasFailure()); ++q) {
      const RandomQueryWorld::Mark at = draws.Save();
      draws.SetPrefix(w + "T");
      const std::string indexed = draws.MakeViewChain();
      draws.Restore(at);
      draws.SetPrefix(w + "N");
      const std::string plain = draws.MakeViewChain();
      (Compare(reference, indexed, plain) ? compared : refused) += 1;
    }
  }
  std::printf("view join chains: %d compared, %d refused by SQLite\n", compared, refused);
  EXPECT_GT(compared, refused * 10);
}

}  // namespace
}  // namespace brn::testing
