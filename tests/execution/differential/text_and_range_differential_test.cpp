// Random queries against SQLite over tables with a VARCHAR and a CHAR
// column: text functions whose results outgrow their arguments (REPLACE,
// REPEAT, QUOTEDSTR, ||, CAST to text) as select items, in UNION ALL, in
// WHERE, in derived tables and in GROUP BY; text and CHAR values in IN
// subqueries and comparisons (tested values longer than the column among
// them); grouped queries with HAVING and a RANGE of their ordered groups,
// aggregates of CASTs to different types in the select list and in
// HAVING, and derived tables with a RANGE read by aggregates, groupings,
// joins and conditions. Rows are compared as multisets, the rows of a RANGE in order.
//
// SQLite gets the dialect's functions as functions of its own, written
// from their definitions (REPLACE(find, replacement, text), REPEAT,
// QUOTEDSTR), and a RANGE first TO last as LIMIT and OFFSET. Left out,
// where the two define them differently:
// - CHAR values shorter than the column (the dialect pads them with
//   blanks) and texts with blanks: the CHAR(2) column holds two letters;
// - the empty string, which the engine may store as NULL: no function
//   here makes one (counts and replacements are never empty);
// - texts other than lower-case ASCII letters and digits (collations);
// - CASTs to a text shorter than the value (the dialect cuts it, SQLite
//   keeps it whole): only one-digit numbers go to VARCHAR(1) or CHAR(1);
// - NULL members of IN subqueries (the dialect ignores them).
//
// Fixed seeds: a failure names its query (the tables are X<world>T0..2).
// BRN_TEXT_RANGE_WORLDS sets the number of worlds (3 by default, each
// 130 queries, about a second together under the sanitizers);
// BRN_DIFF_KEEP_GOING=1 surveys every mismatch instead of stopping at the
// first world that fails.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "execution/differential/reference_database.h"
#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"

namespace brn::testing {
namespace {

using TextRows = ReferenceRows;

// BRN_DIFF_KEEP_GOING=1 runs every world whatever fails (to survey).
bool keepGoingOnFailure() {
  const char* text = std::getenv("BRN_DIFF_KEEP_GOING");
  return text != nullptr && text[0] == '1';
}

int32_t textRangeWorldCount() {
  const char* text = std::getenv("BRN_TEXT_RANGE_WORLDS");
  const int32_t count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 3;
}

// --- The dialect's text functions for SQLite --------------------------------

std::string argumentText(sqlite3_value* value) {
  const unsigned char* text = sqlite3_value_text(value);
  return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

bool anyNull(int count, sqlite3_value** values) {
  for (int i = 0; i < count; ++i)
    if (sqlite3_value_type(values[i]) == SQLITE_NULL) return true;
  return false;
}

void resultText(sqlite3_context* context, const std::string& text) {
  sqlite3_result_text(context, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
}

// REPLACE(find, replacement, text): every occurrence of find, from the
// left and without overlaps, replaced; an empty find changes nothing.
void replaceFunction(sqlite3_context* context, int count, sqlite3_value** values) {
  if (anyNull(count, values)) return sqlite3_result_null(context);
  const std::string find = argumentText(values[0]);
  const std::string replacement = argumentText(values[1]);
  const std::string text = argumentText(values[2]);
  if (find.empty()) return resultText(context, text);
  std::string result;
  size_t at = 0;
  for (size_t found = text.find(find); found != std::string::npos; found = text.find(find, at)) {
    result += text.substr(at, found - at) + replacement;
    at = found + find.size();
  }
  resultText(context, result + text.substr(at));
}

// REPEAT(text, count): count copies, none for a count below 1.
void repeatFunction(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const std::string text = argumentText(values[0]);
  std::string result;
  for (int64_t i = 0; i < sqlite3_value_int64(values[1]); ++i) result += text;
  resultText(context, result);
}

// QUOTEDSTR(text): the text between single quotes, each quote doubled.
void quotedFunction(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  std::string result = "'";
  for (char c : argumentText(values[0])) result += c == '\'' ? std::string("''") : std::string(1, c);
  resultText(context, result + "'");
}

// SQLite in memory with the dialect's functions.
class TextReference : public ReferenceDatabase {
 public:
  TextReference() {
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    if (sqlite3_create_function(Handle(), "replace", 3, flags, nullptr, replaceFunction, nullptr,
                                nullptr) != SQLITE_OK ||
        sqlite3_create_function(Handle(), "repeat", 2, flags, nullptr, repeatFunction, nullptr,
                                nullptr) != SQLITE_OK ||
        sqlite3_create_function(Handle(), "quotedstr", 1, flags, nullptr, quotedFunction, nullptr,
                                nullptr) != SQLITE_OK)
      throw std::runtime_error("sqlite3_create_function");
  }
};

// --- The world ---------------------------------------------------------------

// One query for both: the engine's text, SQLite's (they differ in a RANGE
// only) and whether the order of the rows counts.
struct TextQuery {
  std::string Engine;
  std::string Reference;
  bool Ordered = false;
};

// Tables X<world>T0 .. T2 of ID, A, B (integers), C VARCHAR(4) and
// D CHAR(2), with NULLs and duplicates, and the queries over them.
class TextRangeWorld {
 public:
  explicit TextRangeWorld(int32_t world)
      : prefix_("X" + std::to_string(world) + "T"),
        random_(uint32_t(world) * 6271u + 29u),
        derived_(uint32_t(world) * 7727u + 3u) {}

  static constexpr int32_t kTables = 3;
  std::string Table(int32_t i) const { return prefix_ + std::to_string(i); }

  int32_t Draw(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random_);
  }
  bool Chance(int32_t oneIn) { return Draw(1, oneIn) == 1; }
  template <size_t N>
  const char* Pick(const char* const (&choices)[N]) {
    return choices[size_t(Draw(0, int32_t(N) - 1))];
  }

  std::vector<std::string> TableStatements(int32_t i) {
    static const char* const kTexts[] = {"'a'", "'b'", "'ab'", "'ba'", "'abc'", "'bab'", "'abcb'"};
    static const char* const kChars[] = {"'ab'", "'ba'", "'aa'", "'bb'", "'ca'"};
    static const char* const kIndexes[] = {"A", "D", "C", "D, A", "C DESC", "B, D"};
    std::vector<std::string> statements;
    statements.push_back("CREATE TABLE " + Table(i) +
                         " (ID INTEGER, A INTEGER, B INTEGER, C VARCHAR(4), D CHAR(2))");
    const int32_t rows = Draw(1, 9);
    for (int32_t r = 0; r < rows; ++r) {
      const auto number = [&] { return Chance(5) ? std::string("NULL") : std::to_string(Draw(-3, 4)); };
      const std::string a = number();
      const std::string b = number();
      const std::string c = Chance(5) ? "NULL" : Pick(kTexts);
      const std::string d = Chance(5) ? "NULL" : Pick(kChars);
      statements.push_back("INSERT INTO " + Table(i) + " (ID, A, B, C, D) VALUES (" +
                           std::to_string(r + 1) + ", " + a + ", " + b + ", " + c + ", " + d + ")");
    }
    for (int32_t k = Draw(0, 2); k > 0; --k)
      statements.push_back("CREATE INDEX " + Table(i) + "I" + std::to_string(k) + " ON " + Table(i) +
                           " (" + Pick(kIndexes) + ")");
    return statements;
  }

  // --- Expressions over one alias ---------------------------------------
  std::string TextConstant() {
    static const char* const kTexts[] = {"'a'", "'b'", "'ab'", "'ba'", "'abc'", "'bab'", "'abcb'"};
    return Pick(kTexts);
  }

  // A text expression of alias's columns; depth bounds the nesting. Up to
  // depth 2 and without wide, its size stays within the 1024 characters of
  // a VARCHAR result (a longer one is a CLOB, which is neither grouped nor
  // compared); wide lets REPEAT take a count known only at run time, whose
  // result has no bound.
  std::string TextExpr(const std::string& alias, int32_t depth, bool wide = false) {
    switch (Draw(0, depth > 0 ? 8 : 2)) {
      case 0:
        return alias + ".C";
      case 1:
        return alias + ".D";
      case 2:
        return TextConstant();
      case 3:
      case 4: {
        static const char* const kFinds[] = {"'a'", "'b'", "'ab'", "'ca'"};
        static const char* const kReplacements[] = {"'yy'", "'xyz'", "'b'", "'ba'", "'q'"};
        const std::string find = Chance(4) ? TextExpr(alias, depth - 1, wide) : Pick(kFinds);
        const std::string replacement =
            Chance(4) ? TextExpr(alias, depth - 1, wide) : Pick(kReplacements);
        return "REPLACE(" + find + ", " + replacement + ", " + TextExpr(alias, depth - 1, wide) +
               ")";
      }
      case 5:
        return "(" + TextExpr(alias, depth - 1, wide) + " || " + TextExpr(alias, depth - 1, wide) +
               ")";
      case 6: {
        // A count known only at run time too, never NULL nor below 1.
        const std::string count = !wide || Chance(2) ? std::to_string(Draw(1, 3))
                                                     : "COALESCE(ABS(" + alias + ".A), 0) + 1";
        return "REPEAT(" + TextExpr(alias, depth - 1, wide) + ", " + count + ")";
      }
      case 7:
        return "QUOTEDSTR(" + TextExpr(alias, depth - 1, wide) + ")";
      default:
        return "(" + TextConstant() + " || CAST(" + alias + (Chance(2) ? ".A" : ".B") +
               " AS VARCHAR(8)))";
    }
  }

  std::string IntPredicate(const std::string& alias) {
    static const char* const kOperators[] = {"=", "<>", "<", "<=", ">", ">="};
    const std::string column = alias + (Chance(2) ? ".A" : ".B");
    if (Chance(4)) return column + (Chance(2) ? " IS NULL" : " IS NOT NULL");
    return column + " " + Pick(kOperators) + " " + std::to_string(Draw(-1, 3));
  }

  // A condition on text and CHAR values of alias (the other alias joined
  // in, when given).
  std::string TextPredicate(const std::string& alias, const std::string& other) {
    static const char* const kOperators[] = {"=", "<>", "<", "<=", ">", ">="};
    switch (Draw(0, 4)) {
      case 0:
        return TextExpr(alias, 2) + " " + Pick(kOperators) + " " + TextConstant();
      case 1:
        return "LENGTH(" + TextExpr(alias, 2) + ") > " + std::to_string(Draw(1, 6));
      case 2:
        return TextExpr(alias, 1) + (Chance(3) ? " NOT" : "") + " IN (" + TextConstant() + ", " +
               TextConstant() + ")";
      case 3:
        if (!other.empty())
          return alias + (Chance(2) ? ".D " : ".C ") + Pick(kOperators) + " " + other +
                 (Chance(2) ? ".C" : ".D");
        [[fallthrough]];
      default:
        return alias + ".D " + Pick(kOperators) + " " + TextExpr(alias, 1);
    }
  }

  // A value tested against a subquery's CHAR or VARCHAR column: often one
  // that starts like the column's values and goes on.
  std::string TestedText(const std::string& alias) {
    switch (Draw(0, 4)) {
      case 0:
        return "(" + alias + ".D || " + TextConstant() + ")";
      case 1:
        return "(" + alias + ".C || 'b')";
      case 2:
        return TextConstant();
      default:
        return TextExpr(alias, 1);
    }
  }

  // --- Queries ----------------------------------------------------------
  TextQuery Next() {
    const std::string o = "o" + std::to_string(++aliases_);
    const std::string p = "p" + std::to_string(aliases_);
    const std::string table = Table(Draw(0, kTables - 1));
    const std::string other = Table(Draw(0, kTables - 1));
    const auto where = [&](const std::string& alias) {
      if (Chance(3)) return std::string();
      return " WHERE " + (Chance(2) ? IntPredicate(alias) : TextPredicate(alias, ""));
    };
    const auto unordered = [](const std::string& sql) { return TextQuery{sql, sql, false}; };
    switch (Draw(0, 9)) {
      case 0:
        // Text results as select items.
        return unordered("SELECT " + o + ".ID, " + TextExpr(o, 3, true) + ", " +
                         TextExpr(o, 2, true) + " FROM " + table + " AS " + o + where(o));
      case 1:
        // Two such results in one column.
        return unordered("SELECT " + TextExpr(o, 3, true) + " FROM " + table + " AS " + o +
                         where(o) + " UNION ALL SELECT " + TextExpr(p, 3, true) + " FROM " + other +
                         " AS " + p + where(p));
      case 2: {
        // Through a derived table, grouped by the text.
        const std::string inner = "i" + std::to_string(aliases_);
        return unordered("SELECT " + inner + ".X, COUNT(*) FROM (SELECT " + TextExpr(o, 2) +
                         " AS X FROM " + table + " AS " + o + where(o) + ") AS " + inner +
                         " GROUP BY " + inner + ".X");
      }
      case 3:
        return unordered("SELECT " + o + ".ID, " + o + ".C FROM " + table + " AS " + o +
                         " WHERE " + TextPredicate(o, ""));
      case 4: {
        // IN over a CHAR or VARCHAR column, correlated now and then.
        const std::string member = p + (Chance(3) ? ".C" : ".D");
        std::string sql = "SELECT " + o + ".ID, " + o + ".D FROM " + table + " AS " + o +
                          " WHERE " + TestedText(o) + (Chance(3) ? " NOT" : "") + " IN (SELECT " +
                          member + " FROM " + other + " AS " + p + " WHERE " + member +
                          " IS NOT NULL";
        if (Chance(3)) sql += " AND " + p + ".ID <> " + o + ".ID";
        return unordered(sql + ")");
      }
      case 5:
        // CHAR and VARCHAR values compared across a join.
        return unordered("SELECT " + o + ".ID, " + p + ".ID FROM " + table + " AS " + o + ", " +
                         other + " AS " + p + " WHERE " + TextPredicate(o, p));
      case 6:
      case 7:
        return Grouped(o, table, where(o));
      case 8:
        return CastAggregates(o, table, where(o));
      default: {
        // RANGE after DISTINCT.
        const std::string column = o + Pick({".A", ".C", ".D"});
        TextQuery query = unordered("SELECT DISTINCT " + column + " AS K FROM " + table + " AS " +
                                    o + where(o));
        AddRange(query, "K");
        return query;
      }
    }
  }

  // A grouped query with a HAVING now and then, mostly with a RANGE of its
  // groups ordered by their (unique) key.
  TextQuery Grouped(const std::string& o, const std::string& table, const std::string& where) {
    static const char* const kKeys[] = {".A", ".B", ".C", ".D"};
    std::string key = o + Pick(kKeys);
    if (Chance(4)) key = o + ".A + 1";
    const std::string value = o + (Chance(2) ? ".A" : ".B");
    std::string sql = "SELECT " + key + " AS K, COUNT(*) AS N, SUM(" + value + ") AS S, MAX(" + o +
                      ".C) AS M FROM " + table + " AS " + o + where + " GROUP BY " + key;
    if (!Chance(3)) {
      const std::string havings[] = {"COUNT(*) > 1",
                                     "SUM(" + value + ") IS NULL",
                                     "MAX(" + value + ") > 0",
                                     "MIN(" + value + ") <= 1",
                                     "COUNT(" + value + ") < 2",
                                     "MIN(CAST(" + value + " AS INTEGER)) >= (-1)",
                                     "MAX(" + o + ".D) > 'ab'",
                                     key + " IS NOT NULL"};
      sql += " HAVING " + havings[size_t(Draw(0, 7))];
    }
    TextQuery query{sql, sql, false};
    if (!Chance(5)) AddRange(query, "K");
    return query;
  }

  // Aggregates of CASTs of one column to different types, in the select
  // list and in HAVING. The column plus 3 is one digit (0 to 7), whose
  // text orders as the number does.
  TextQuery CastAggregates(const std::string& o, const std::string& table,
                           const std::string& where) {
    static const char* const kTexts[] = {"VARCHAR(8)", "VARCHAR(1)", "CHAR(1)"};
    const std::string column = o + (Chance(2) ? ".A" : ".B");
    const std::string shifted = "(" + column + " + 3)";
    const std::string key = o + (Chance(2) ? ".C" : ".D");
    const std::string item = std::string(Chance(2) ? "MIN" : "MAX") + "(CAST(" + shifted + " AS " +
                             Pick(kTexts) + "))";
    std::string sql = "SELECT " + key + " AS K, " + item + " AS T";
    if (Chance(2)) sql += ", MAX(CAST(" + column + " AS INTEGER)) AS I";
    sql += " FROM " + table + " AS " + o + where + " GROUP BY " + key;
    const std::string aggregate = Chance(2) ? "MIN" : "MAX";
    switch (Draw(0, 2)) {
      case 0:
        sql += " HAVING " + aggregate + "(CAST(" + column + " AS INTEGER)) >= (-" +
               std::to_string(Draw(0, 3)) + ")";
        break;
      case 1:
        sql += " HAVING " + aggregate + "(CAST(" + shifted + " AS " + Pick(kTexts) + ")) > '" +
               std::to_string(Draw(0, 6)) + "'";
        break;
      default:
        sql += " HAVING " + item + " IS NOT NULL";
        break;
    }
    TextQuery query{sql, sql, false};
    if (Chance(2)) AddRange(query, "K");
    return query;
  }

  // A derived table with a RANGE (of rows ordered by their unique ID, or
  // of groups by their key) read by an aggregate, a grouping, a DISTINCT,
  // a join or a condition. Drawn from a stream of its own, so that the
  // other queries of each world stay as they were drawn before.
  TextQuery NextDerivedRange() {
    std::swap(random_, derived_);
    const std::string o = "o" + std::to_string(++aliases_);
    const std::string p = "p" + std::to_string(aliases_);
    const std::string d = "d" + std::to_string(aliases_);
    const std::string table = Table(Draw(0, kTables - 1));
    std::string inner;
    if (Chance(3)) {
      inner = "SELECT " + o + ".A AS K, COUNT(*) AS V, MAX(" + o + ".C) AS W FROM " + table +
              " AS " + o + " GROUP BY " + o + ".A";
      if (Chance(2)) inner += Chance(2) ? " HAVING COUNT(*) < 2" : " HAVING " + o + ".A > 0";
    } else {
      inner = "SELECT " + o + ".ID AS K, " + o + (Chance(2) ? ".A" : ".B") + " AS V, " + o +
              (Chance(2) ? ".C" : ".D") + " AS W FROM " + table + " AS " + o;
      if (Chance(2)) inner += " WHERE " + IntPredicate(o);
    }
    TextQuery derived{inner, inner, false};
    AddRange(derived, "K");
    const std::string from = " FROM (";
    const std::string as = ") AS " + d;
    std::string head, tail;
    switch (Draw(0, 6)) {
      case 0:
        head = "SELECT COUNT(*), SUM(" + d + ".V), MIN(" + d + ".K), MAX(" + d + ".W)";
        break;
      case 1:
        head = "SELECT " + std::string(Chance(2) ? "MAX(" : "MIN(") + d + (Chance(2) ? ".V)" : ".K)");
        break;
      case 2:
        head = "SELECT COUNT(*)";
        tail = " WHERE " + d + ".V > " + std::to_string(Draw(-1, 2));
        break;
      case 3:
        head = "SELECT " + d + ".V, COUNT(*)";
        tail = " GROUP BY " + d + ".V";
        break;
      case 4:
        head = "SELECT DISTINCT " + d + ".W";
        break;
      case 5:
        head = "SELECT " + d + ".K, " + p + ".ID";
        tail = " JOIN " + Table(Draw(0, kTables - 1)) + " AS " + p + " ON " + p + ".A = " + d + ".V";
        break;
      default:
        head = "SELECT " + d + ".K, " + d + ".W";
        tail = " WHERE " + d + ".W IS NOT NULL";
        break;
    }
    std::swap(random_, derived_);
    return {head + from + derived.Engine + as + tail, head + from + derived.Reference + as + tail,
            false};
  }

  // Orders query by key (ascending or descending) and keeps its rows
  // first to last: RANGE for the engine, LIMIT and OFFSET for SQLite.
  void AddRange(TextQuery& query, const std::string& key) {
    const std::string order = " ORDER BY " + key + (Chance(3) ? " DESC" : "");
    const int32_t first = Draw(1, 4);
    const int32_t last = first + Draw(0, 3);
    query.Engine += order + " RANGE " + std::to_string(first) + " TO " + std::to_string(last);
    query.Reference += order + " LIMIT " + std::to_string(last - first + 1) + " OFFSET " +
                       std::to_string(first - 1);
    query.Ordered = true;
  }

 private:
  std::string prefix_;
  std::mt19937 random_;
  std::mt19937 derived_;
  int32_t aliases_ = 0;
};

class TextAndRangeDifferentialTest : public QueryTest {
 protected:
  void Everywhere(TextReference& reference, const std::string& sql) {
    reference.Execute(sql);
    TBRNLocalStatementManager* statement = Prepare(sql);
    try {
      statement->ExecuteStatement();
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
  }

  // false when SQLite refuses the query.
  bool Compare(TextReference& reference, const TextQuery& query) {
    TextRows expected;
    if (!reference.Query(query.Reference, expected)) return false;
    TextRows actual;
    try {
      actual = Query(query.Engine);
    } catch (const EBRNException& e) {
      ADD_FAILURE() << query.Engine << "\n" << e.ErrorCode << " " << e.what();
      return true;
    }
    if (!query.Ordered) {
      std::sort(expected.begin(), expected.end());
      std::sort(actual.begin(), actual.end());
    }
    EXPECT_EQ(actual, expected) << query.Engine;
    return true;
  }
};

TEST_F(TextAndRangeDifferentialTest, QueriesMatchSQLite) {
  constexpr int32_t kQueriesPerWorld = 100;
  constexpr int32_t kDerivedRangesPerWorld = 30;
  int32_t compared = 0, refused = 0;
  const bool keepGoing = keepGoingOnFailure();
  for (int32_t world = 0; world < textRangeWorldCount() && (keepGoing || !HasFailure()); ++world) {
    TextReference reference;
    TextRangeWorld draws(world);
    for (int32_t t = 0; t < TextRangeWorld::kTables; ++t)
      for (const std::string& sql : draws.TableStatements(t))
        ASSERT_NO_THROW(Everywhere(reference, sql)) << sql;
    for (int32_t q = 0; q < kQueriesPerWorld && (keepGoing || !HasFailure()); ++q)
      (Compare(reference, draws.Next()) ? compared : refused) += 1;
    for (int32_t q = 0; q < kDerivedRangesPerWorld && (keepGoing || !HasFailure()); ++q)
      (Compare(reference, draws.NextDerivedRange()) ? compared : refused) += 1;
  }
  std::printf("text and range queries: %d compared, %d refused by SQLite\n", compared, refused);
  // The generator must stay inside what SQLite takes.
  EXPECT_GT(compared, refused * 10);
}

}  // namespace
}  // namespace brn::testing
