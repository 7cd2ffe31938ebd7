// Views and derived tables whose computed column fails for some rows,
// against a model that computes the answers again: X is CAST(A * 1000 AS
// SMALLINT), out of range for |A| > 32, Y is X + 1, Z is A + B (never
// failing). Views stack up to three deep with WHERE clauses on stored
// columns or on X; statements read them with conditions on other columns
// and on X, alone, ordered, grouped, counted, joined, in subqueries and
// through UPDATE, DELETE and INSERT (a view WITH CHECK OPTION among them),
// and prepared statements run again after each change.
//
// The rule the model holds the engine to: the conditions that compute no
// value (every view's own WHERE, the statement's conditions on other
// columns) run first; X is computed only for the rows they keep. So a
// statement that reads X (in a condition, its result, a SET) fails exactly
// when such a row's X fails; otherwise its rows are the model's. A change
// never computes the X of the row it wrote, except for a view's CHECK
// OPTION. A join may drive from either side: where only a row that no
// outer row matches fails, either outcome is taken (the rows must match
// when there is no failure).
//
// Fixed seeds: a failure prints its world's statements.
// BRN_COMPUTED_VIEW_WORLDS sets the number of worlds (3 by default).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"

namespace brn::testing {
namespace {

using CvValue = std::optional<int64_t>;

// A row of the model's table.
struct CvRow {
  int64_t Id = 0;
  CvValue A, B;
};

enum class CvCol { Id, A, B, X, Y, Z };

const char* cvColumnName(CvCol column) {
  static const char* const kNames[] = {"ID", "A", "B", "X", "Y", "Z"};
  return kNames[int(column)];
}

bool cvReadsComputed(CvCol column) {
  return column == CvCol::X || column == CvCol::Y;
}

bool cvXFails(const CvRow& row) {
  return row.A && (*row.A * 1000 > 32767 || *row.A * 1000 < -32768);
}

// The column's value; X and Y must not fail for the row.
CvValue cvValueOf(const CvRow& row, CvCol column) {
  switch (column) {
    case CvCol::Id:
      return row.Id;
    case CvCol::A:
      return row.A;
    case CvCol::B:
      return row.B;
    case CvCol::X:
      return row.A ? CvValue(*row.A * 1000) : CvValue();
    case CvCol::Y:
      return row.A ? CvValue(*row.A * 1000 + 1) : CvValue();
    case CvCol::Z:
      return row.A && row.B ? CvValue(*row.A + *row.B) : CvValue();
  }
  return CvValue();
}

std::string cvText(const CvValue& value) {
  return value ? std::to_string(*value) : "NULL";
}

// A condition on one column, or an OR of two conditions on stored columns.
struct CvCond {
  enum Op { Eq, Ne, Lt, Ge, Between, IsNull, NotNull, In2, Or } Kind = Eq;
  CvCol Column = CvCol::Id;
  int64_t C1 = 0, C2 = 0;
  std::vector<CvCond> Either;

  bool ReadsComputed() const {
    if (Kind == Or) return Either[0].ReadsComputed() || Either[1].ReadsComputed();
    return cvReadsComputed(Column);
  }
  std::string Sql(const std::string& prefix) const {
    const std::string c = prefix + cvColumnName(Column);
    const std::string a = std::to_string(C1), b = std::to_string(C2);
    switch (Kind) {
      case Eq:
        return c + " = " + a;
      case Ne:
        return c + " <> " + a;
      case Lt:
        return c + " < " + a;
      case Ge:
        return c + " >= " + a;
      case Between:
        return c + " BETWEEN " + a + " AND " + b;
      case IsNull:
        return c + " IS NULL";
      case NotNull:
        return c + " IS NOT NULL";
      case In2:
        return c + " IN (" + a + ", " + b + ")";
      case Or:
        return "(" + Either[0].Sql(prefix) + " OR " + Either[1].Sql(prefix) + ")";
    }
    return "";
  }
  // True only when the condition holds (unknown is false).
  bool Holds(const CvRow& row) const {
    if (Kind == Or) return Either[0].Holds(row) || Either[1].Holds(row);
    const CvValue v = cvValueOf(row, Column);
    switch (Kind) {
      case IsNull:
        return !v;
      case NotNull:
        return v.has_value();
      default:
        break;
    }
    if (!v) return false;
    switch (Kind) {
      case Eq:
        return *v == C1;
      case Ne:
        return *v != C1;
      case Lt:
        return *v < C1;
      case Ge:
        return *v >= C1;
      case Between:
        return *v >= C1 && *v <= C2;
      case In2:
        return *v == C1 || *v == C2;
      default:
        return false;
    }
  }
};

// A FROM item: its SQL (with the alias S), the columns it shows and the
// conditions of the views and derived tables it reads through.
struct CvSource {
  std::string Sql;
  std::vector<CvCol> Columns;
  std::vector<CvCond> Conditions;
  std::string View;  // the view a change may name ("" for a derived table)
  bool Checked = false;
};

// What the model expects of a statement.
struct CvExpectation {
  bool MustFail = false;
  bool MayFail = false;
  std::vector<std::vector<std::string>> Rows;
};

class ComputedViewWorld {
 public:
  explicit ComputedViewWorld(int32_t world)
      : prefix_("CV" + std::to_string(world)), random_(uint32_t(world) * 2654435761u + 7u) {}

  int32_t Draw(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random_);
  }
  bool Chance(int32_t oneIn) { return Draw(1, oneIn) == 1; }

  std::string T() const { return prefix_ + "T"; }
  std::string K() const { return prefix_ + "K"; }
  std::string V(int32_t i) const { return prefix_ + "V" + std::to_string(i); }

  std::vector<CvRow> Rows;
  std::vector<int64_t> Keys;
  std::vector<CvSource> Views;

  CvValue drawA() { return Chance(8) ? CvValue() : CvValue(Draw(-40, 40)); }
  CvValue drawB() { return Chance(6) ? CvValue() : CvValue(Draw(-3, 6)); }

  std::vector<std::string> Setup() {
    std::vector<std::string> sql;
    sql.push_back("CREATE TABLE " + T() + " (ID INTEGER, A INTEGER, B INTEGER)");
    const int32_t count = Draw(6, 18);
    for (int32_t i = 1; i <= count; ++i) {
      CvRow row{i, drawA(), drawB()};
      Rows.push_back(row);
      sql.push_back("INSERT INTO " + T() + " VALUES (" + std::to_string(i) + ", " + cvText(row.A) +
                    ", " + cvText(row.B) + ")");
    }
    if (Chance(2)) sql.push_back("CREATE INDEX " + T() + "I ON " + T() + " (ID)");
    if (Chance(3)) sql.push_back("CREATE INDEX " + T() + "B ON " + T() + " (B)");
    sql.push_back("CREATE TABLE " + K() + " (KID INTEGER)");
    for (int32_t i = Draw(1, 4); i > 0; --i) {
      Keys.push_back(Draw(1, count + 2));
      sql.push_back("INSERT INTO " + K() + " VALUES (" + std::to_string(Keys.back()) + ")");
    }
    // V0 over the table, V1 over V0, V2 over V1 (showing Y), V3 over V0
    // with the check option.
    const std::vector<CvCol> all = {CvCol::Id, CvCol::A, CvCol::B, CvCol::X, CvCol::Z};
    CvSource v0{V(0), all, {}, V(0)};
    std::string where = optionalWhere(v0.Conditions, all, false, "");
    sql.push_back("CREATE VIEW " + V(0) + " AS SELECT ID, A, B, CAST(A * 1000 AS SMALLINT) AS X, " +
                  "A + B AS Z FROM " + T() + where);
    Views.push_back(v0);
    CvSource v1{V(1), all, v0.Conditions, V(1)};
    where = optionalWhere(v1.Conditions, all, true, "");
    sql.push_back("CREATE VIEW " + V(1) + " AS SELECT ID, A, B, X, Z FROM " + V(0) + where);
    Views.push_back(v1);
    const std::vector<CvCol> shown = {CvCol::Id, CvCol::B, CvCol::Y, CvCol::X};
    CvSource v2{V(2), shown, v1.Conditions, ""};
    where = optionalWhere(v2.Conditions, all, true, "");
    sql.push_back("CREATE VIEW " + V(2) + " AS SELECT ID, B, X + 1 AS Y, X FROM " + V(1) + where);
    Views.push_back(v2);
    CvSource v3{V(3), all, v0.Conditions, V(3), true};
    CvCond check;
    check.Kind = CvCond::Lt;
    check.Column = CvCol::X;
    check.C1 = Draw(-5, 25) * 1000;
    v3.Conditions.push_back(check);
    sql.push_back("CREATE VIEW " + V(3) + " AS SELECT ID, A, B, X, Z FROM " + V(0) + " WHERE " +
                  v3.Conditions.back().Sql("") + " WITH CHECK OPTION");
    Views.push_back(v3);
    return sql;
  }

  std::vector<std::string> Teardown() const {
    std::vector<std::string> sql;
    for (int32_t i = 3; i >= 0; --i) sql.push_back("DROP VIEW " + V(i));
    sql.push_back("DROP TABLE " + K());
    sql.push_back("DROP TABLE " + T());
    return sql;
  }

  CvCond DrawCond(const std::vector<CvCol>& columns, bool computed) {
    std::vector<CvCol> pick;
    for (CvCol c : columns)
      if (cvReadsComputed(c) == computed && (computed || c != CvCol::Z)) pick.push_back(c);
    if (pick.empty()) pick.push_back(CvCol::Id);
    CvCond cond;
    cond.Column = pick[size_t(Draw(0, int32_t(pick.size()) - 1))];
    const int64_t scale = cvReadsComputed(cond.Column) ? 1000 : 1;
    auto constant = [&] {
      if (cond.Column == CvCol::Id) return int64_t(Draw(0, int32_t(Rows.size()) + 1));
      if (cond.Column == CvCol::B) return int64_t(Draw(-3, 6));
      return int64_t(Draw(-35, 35)) * scale;
    };
    cond.Kind = CvCond::Op(Draw(0, 7));
    cond.C1 = constant();
    cond.C2 = constant();
    if (cond.Kind == CvCond::Between && cond.C2 < cond.C1) std::swap(cond.C1, cond.C2);
    if (!computed && Chance(6)) {
      CvCond either;
      either.Kind = CvCond::Or;
      either.Either = {cond, DrawCond(columns, false)};
      return either;
    }
    return cond;
  }

  // " WHERE ..." with one to two conditions on stored columns and, when
  // computed, maybe one on X; "" for none.
  std::string optionalWhere(std::vector<CvCond>& into, const std::vector<CvCol>& columns,
                            bool computed, const std::string& prefix) {
    if (Chance(3)) return "";
    std::vector<CvCond> drawn;
    for (int32_t i = Draw(1, 2); i > 0; --i) drawn.push_back(DrawCond(columns, false));
    if (computed && Chance(2))
      drawn.insert(drawn.begin() + Draw(0, int32_t(drawn.size())), DrawCond(columns, true));
    std::string sql;
    for (const CvCond& cond : drawn) {
      sql += (sql.empty() ? " WHERE " : " AND ") + cond.Sql(prefix);
      into.push_back(cond);
    }
    return sql;
  }

  // A FROM item named S: a view, or a derived table over the table or V0.
  CvSource DrawSource() {
    const int32_t kind = Draw(0, 4);
    if (kind <= 2) {
      CvSource s = Views[size_t(kind)];
      s.Sql += " AS S";
      return s;
    }
    const std::vector<CvCol> all = {CvCol::Id, CvCol::A, CvCol::B, CvCol::X, CvCol::Z};
    CvSource s;
    s.Columns = all;
    if (kind == 3) {
      const std::string where = optionalWhere(s.Conditions, all, false, "");
      s.Sql = "(SELECT ID, A, B, CAST(A * 1000 AS SMALLINT) AS X, A + B AS Z FROM " + T() + where +
              ") AS S";
    } else {
      s.Conditions = Views[0].Conditions;
      const std::string where = optionalWhere(s.Conditions, all, true, "");
      s.Sql = "(SELECT ID, A, B, X, Z FROM " + V(0) + where + ") AS S";
    }
    return s;
  }

  // The rows of source whose conditions that compute nothing hold, and
  // whether one of them fails X.
  bool anyPlainRowFails(const std::vector<CvCond>& conditions,
                        const std::function<bool(const CvRow&)>& also) const {
    for (const CvRow& row : Rows) {
      bool plain = also(row);
      for (const CvCond& cond : conditions)
        if (plain && !cond.ReadsComputed()) plain = cond.Holds(row);
      if (plain && cvXFails(row)) return true;
    }
    return false;
  }
  static bool allHold(const std::vector<CvCond>& conditions, const CvRow& row) {
    for (const CvCond& cond : conditions)
      if (!cond.Holds(row)) return false;
    return true;
  }
  static bool anyComputed(const std::vector<CvCond>& conditions) {
    for (const CvCond& cond : conditions)
      if (cond.ReadsComputed()) return true;
    return false;
  }

  // A query with what the model expects of it.
  std::pair<std::string, CvExpectation> MakeQuery() {
    CvSource source = DrawSource();
    std::vector<CvCond> own;
    std::string where;
    for (int32_t i = Draw(0, 2); i > 0; --i) own.push_back(DrawCond(source.Columns, false));
    if (Chance(2))
      own.insert(own.begin() + Draw(0, int32_t(own.size())), DrawCond(source.Columns, true));
    for (const CvCond& cond : own) where += (where.empty() ? " WHERE " : " AND ") + cond.Sql("S.");
    std::vector<CvCond> conditions = source.Conditions;
    conditions.insert(conditions.end(), own.begin(), own.end());
    CvExpectation e;
    const int32_t shape = Draw(0, 6);
    // The columns a plain select returns.
    std::vector<CvCol> select;
    for (CvCol c : source.Columns)
      if (Chance(2)) select.push_back(c);
    if (select.empty()) select.push_back(CvCol::Id);
    bool readsX = anyComputed(conditions);
    auto rowsPassing = [&] {
      std::vector<CvRow> kept;
      for (const CvRow& row : Rows)
        if (allHold(conditions, row)) kept.push_back(row);
      return kept;
    };
    auto fails = [&](bool reads) {
      return reads && anyPlainRowFails(conditions, [](const CvRow&) { return true; });
    };
    std::string sql;
    switch (shape) {
      case 0:
      case 1: {
        std::string list;
        for (CvCol c : select) {
          list += (list.empty() ? "" : ", ") + std::string("S.") + cvColumnName(c);
          readsX = readsX || cvReadsComputed(c);
        }
        sql = "SELECT " + list + " FROM " + source.Sql + where;
        if (shape == 1) sql += " ORDER BY S." + std::string(cvColumnName(select.back()));
        e.MustFail = e.MayFail = fails(readsX);
        if (!e.MustFail)
          for (const CvRow& row : rowsPassing()) {
            std::vector<std::string> out;
            for (CvCol c : select) out.push_back(cvText(cvValueOf(row, c)));
            e.Rows.push_back(out);
          }
        break;
      }
      case 2: {
        sql = "SELECT COUNT(*) FROM " + source.Sql + where;
        e.MustFail = e.MayFail = fails(readsX);
        if (!e.MustFail) e.Rows.push_back({std::to_string(rowsPassing().size())});
        break;
      }
      case 3: {
        const CvCol key = select.front();
        sql = "SELECT S." + std::string(cvColumnName(key)) + ", COUNT(*) FROM " + source.Sql +
              where + " GROUP BY S." + cvColumnName(key);
        readsX = readsX || cvReadsComputed(key);
        e.MustFail = e.MayFail = fails(readsX);
        if (!e.MustFail) {
          std::vector<std::pair<std::string, int64_t>> groups;
          for (const CvRow& row : rowsPassing()) {
            const std::string k = cvText(cvValueOf(row, key));
            auto at = std::find_if(groups.begin(), groups.end(),
                                   [&](const auto& g) { return g.first == k; });
            if (at == groups.end())
              groups.emplace_back(k, 1);
            else
              ++at->second;
          }
          for (const auto& [k, n] : groups) e.Rows.push_back({k, std::to_string(n)});
        }
        break;
      }
      case 4: {
        // MAX of a computed column the source shows.
        const CvCol column = std::find(source.Columns.begin(), source.Columns.end(), CvCol::Y) !=
                                     source.Columns.end()
                                 ? CvCol::Y
                                 : CvCol::X;
        sql = "SELECT MAX(S." + std::string(cvColumnName(column)) + ") FROM " + source.Sql + where;
        e.MustFail = e.MayFail = fails(true);
        if (!e.MustFail) {
          CvValue best;
          for (const CvRow& row : rowsPassing()) {
            const CvValue v = cvValueOf(row, column);
            if (v && (!best || *v > *best)) best = v;
          }
          e.Rows.push_back({cvText(best)});
        }
        break;
      }
      case 5: {
        // EXISTS per key row: the subquery's condition on ID keeps the
        // rows its others are tested on.
        sql = "SELECT KID FROM " + K() + " WHERE EXISTS (SELECT S.ID FROM " + source.Sql +
              (where.empty() ? " WHERE " : where + " AND ") + "S.ID = " + K() + ".KID)";
        const bool reads = anyComputed(conditions);
        for (int64_t key : Keys)
          if (reads &&
              anyPlainRowFails(conditions, [key](const CvRow& row) { return row.Id == key; }))
            e.MustFail = e.MayFail = true;
        if (!e.MustFail)
          for (int64_t key : Keys)
            for (const CvRow& row : rowsPassing())
              if (row.Id == key) {
                e.Rows.push_back({std::to_string(key)});
                break;
              }
        break;
      }
      default: {
        // An inner join on ID: either side may drive.
        const bool withX = std::find(source.Columns.begin(), source.Columns.end(), CvCol::X) !=
                               source.Columns.end() &&
                           Chance(2);
        sql = "SELECT " + K() + ".KID" + (withX ? ", S.X" : "") + " FROM " + K() + " JOIN " +
              source.Sql + " ON S.ID = " + K() + ".KID" + where;
        readsX = readsX || withX;
        for (int64_t key : Keys)
          if (readsX &&
              anyPlainRowFails(conditions, [key](const CvRow& row) { return row.Id == key; }))
            e.MustFail = true;
        e.MayFail = fails(readsX);
        if (!e.MustFail)
          for (int64_t key : Keys)
            for (const CvRow& row : rowsPassing())
              if (row.Id == key) {
                std::vector<std::string> out{std::to_string(key)};
                if (withX) out.push_back(cvText(cvValueOf(row, CvCol::X)));
                e.Rows.push_back(out);
              }
        break;
      }
    }
    return {sql, e};
  }

  // A change through V0, V1 or the checked V3, applied to the model when
  // it succeeds (Apply), with what the model expects of it.
  struct Change {
    std::string Sql;
    bool MustFail = false;
    std::function<void()> Apply;
  };
  Change MakeChange() {
    const int32_t pick = Draw(0, 3);
    const CvSource& view = Views[size_t(pick == 2 ? 3 : pick == 3 ? 0 : pick)];
    const std::vector<CvCol>& columns = view.Columns;
    std::vector<CvCond> own;
    for (int32_t i = Draw(1, 2); i > 0; --i) own.push_back(DrawCond(columns, false));
    if (Chance(2)) own.push_back(DrawCond(columns, true));
    std::vector<CvCond> conditions = view.Conditions;
    conditions.insert(conditions.end(), own.begin(), own.end());
    std::string where;
    for (const CvCond& cond : own) where += (where.empty() ? " WHERE " : " AND ") + cond.Sql("");
    Change change;
    const int32_t kind = Draw(0, 3);
    if (kind == 3) {
      // INSERT: a checked view tests its condition on the new row.
      CvRow row{int64_t(Rows.size()) + 1, drawA(), drawB()};
      change.Sql = "INSERT INTO " + view.View + " (ID, A, B) VALUES (" + std::to_string(row.Id) +
                   ", " + cvText(row.A) + ", " + cvText(row.B) + ")";
      if (view.Checked) change.MustFail = cvXFails(row) || !allHold(view.Conditions, row);
      change.Apply = [this, row] { Rows.push_back(row); };
      return change;
    }
    bool readsX = anyComputed(conditions);
    if (kind == 0) {
      change.Sql = "DELETE FROM " + view.View + where;
      change.MustFail = readsX && anyPlainRowFails(conditions, [](const CvRow&) { return true; });
      change.Apply = [this, conditions] {
        std::erase_if(Rows, [&](const CvRow& row) { return allHold(conditions, row); });
      };
      return change;
    }
    // UPDATE: B from X (read from the row as it was), or A moved so that
    // the new row's X may fail.
    const bool setFromX = kind == 1;
    const int64_t delta = Draw(-30, 30);
    change.Sql = "UPDATE " + view.View +
                 (setFromX ? " SET B = X / 1000 + B" : " SET A = A + " + std::to_string(delta)) +
                 where;
    if (setFromX) readsX = true;
    change.MustFail = readsX && anyPlainRowFails(conditions, [](const CvRow&) { return true; });
    auto updated = [setFromX, delta](CvRow row) {
      if (setFromX) {
        row.B = row.A && row.B ? CvValue(*row.A + *row.B) : CvValue();
      } else if (row.A) {
        row.A = *row.A + delta;
      }
      return row;
    };
    if (!change.MustFail && view.Checked)
      for (const CvRow& row : Rows)
        if (allHold(conditions, row)) {
          const CvRow after = updated(row);
          if (cvXFails(after) || !allHold(view.Conditions, after)) change.MustFail = true;
        }
    change.Apply = [this, conditions, updated] {
      for (CvRow& row : Rows)
        if (allHold(conditions, row)) row = updated(row);
    };
    return change;
  }

 private:
  std::string prefix_;
  std::mt19937 random_;
};

class ComputedViewErrorDifferentialTest : public QueryTest {
 protected:
  // Runs sql; false when it failed with an engine error.
  bool Succeeds(const std::string& sql, std::vector<std::vector<std::string>>& rows) {
    try {
      rows = Query(sql);
      return true;
    } catch (const EBRNException& e) {
      last_ = std::to_string(e.ErrorCode) + " " + e.what();
      return false;
    }
  }
  void Check(const std::string& sql, CvExpectation expected, const char* what = "") {
    log_.push_back("-- " + sql);
    std::vector<std::vector<std::string>> rows;
    const bool ran = Succeeds(sql, rows);
    Compare(what, sql, ran, rows, std::move(expected));
  }
  void Compare(const char* what, const std::string& sql, bool ran,
               std::vector<std::vector<std::string>> rows, CvExpectation expected) {
    ++compared_;
    if (!ran) {
      ++failed_;
      EXPECT_TRUE(expected.MayFail) << what << sql << "\n" << last_;
      return;
    }
    EXPECT_FALSE(expected.MustFail) << what << sql << " should fail";
    if (expected.MustFail) return;
    std::sort(rows.begin(), rows.end());
    std::sort(expected.Rows.begin(), expected.Rows.end());
    EXPECT_EQ(rows, expected.Rows) << what << sql;
  }
  void ShowLogOnFailure(int32_t world) {
    if (!HasFailure() || shown_) return;
    shown_ = true;
    std::printf("world %d:\n", world);
    for (const std::string& sql : log_) std::printf("%s\n", sql.c_str());
  }

  std::vector<std::string> log_;
  std::string last_;
  bool shown_ = false;
  int32_t compared_ = 0;
  int32_t failed_ = 0;
};

// Statements kept from one execution to the next over a view whose own
// WHERE reads X: an execution that failed for a row's X leaves nothing
// behind, so that the next answers as the same text prepared afresh (the
// error again while such a row is kept, the rows once none is).
TEST_F(ComputedViewErrorDifferentialTest, AKeptStatementAfterAFailedExecutionAnswersAsAFreshOne) {
  // Row 1's X fails while its A is out of range and B >= 1 keeps it; row 3's
  // always fails but B >= 1 removes it; row 4's X is NULL.
  for (const char* sql :
       {"CREATE TABLE KT (ID INTEGER, A INTEGER, B INTEGER)",
        "INSERT INTO KT VALUES (1, 35, 4), (2, 5, 1), (3, 40, -3), (4, NULL, 2)",
        "CREATE VIEW KV0 AS SELECT ID, A, B, CAST(A * 1000 AS SMALLINT) AS X FROM KT",
        "CREATE VIEW KV1 AS SELECT ID, A, B, X FROM KV0 WHERE X IS NOT NULL AND B >= 1",
        "CREATE VIEW KV2 AS SELECT ID, B, X + 1 AS Y, X FROM KV1"})
    Run(sql);
  const std::vector<std::string> kept = {"SELECT S.ID, COUNT(*) FROM KV2 AS S GROUP BY S.ID",
                                         "SELECT COUNT(*) FROM KV1 AS S",
                                         "SELECT S.ID FROM KV2 AS S"};
  std::vector<TBRNLocalStatementManager*> held;
  for (const std::string& sql : kept) held.push_back(Prepare(sql));
  struct Step {
    const char* Change;                       // "" for none
    std::optional<std::vector<int64_t>> Ids;  // the IDs shown; none when X fails
  };
  const std::vector<Step> steps = {
      {"", std::nullopt},
      {"", std::nullopt},
      {"UPDATE KT SET A = 6 WHERE ID = 1", std::vector<int64_t>{1, 2}},
      {"UPDATE KT SET A = 36 WHERE ID = 1", std::nullopt},
      {"", std::nullopt},
      {"UPDATE KT SET B = 0 WHERE ID = 1", std::vector<int64_t>{2}},
  };
  for (const Step& step : steps) {
    if (*step.Change != 0) Run(step.Change);
    for (size_t i = 0; i < kept.size(); ++i) {
      const std::string context = std::string("after \"") + step.Change + "\": " + kept[i];
      std::vector<std::vector<std::string>> rows, fresh;
      bool executed = true;
      try {
        rows = RunPrepared(*held[i]);
      } catch (const EBRNException&) {
        executed = false;
      }
      const bool freshRan = Succeeds(kept[i], fresh);
      EXPECT_EQ(freshRan, step.Ids.has_value()) << context;
      EXPECT_EQ(executed, freshRan) << context;
      if (!executed || !step.Ids) continue;
      std::vector<std::vector<std::string>> expected;
      for (int64_t id : *step.Ids)
        if (i == 0)
          expected.push_back({std::to_string(id), "1"});
        else if (i == 2)
          expected.push_back({std::to_string(id)});
      if (i == 1) expected.push_back({std::to_string(step.Ids->size())});
      std::sort(rows.begin(), rows.end());
      std::sort(fresh.begin(), fresh.end());
      EXPECT_EQ(rows, expected) << context;
      EXPECT_EQ(fresh, expected) << context;
    }
  }
  for (TBRNLocalStatementManager* statement : held) Free(statement);
  for (const char* sql : {"DROP VIEW KV2", "DROP VIEW KV1", "DROP VIEW KV0", "DROP TABLE KT"})
    Run(sql);
}

TEST_F(ComputedViewErrorDifferentialTest, FailingComputedColumnsFailOnlyForRowsTheOthersKeep) {
  const char* env = std::getenv("BRN_COMPUTED_VIEW_WORLDS");
  const int32_t worlds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 3;
  constexpr int32_t kQueries = 30;
  constexpr int32_t kChanges = 8;
  constexpr int32_t kHeld = 3;
  for (int32_t world = 1; world <= worlds && !HasFailure(); ++world) {
    log_.clear();
    ComputedViewWorld draws(world);
    for (const std::string& sql : draws.Setup()) {
      log_.push_back(sql);
      Run(sql);
    }
    for (int32_t q = 0; q < kQueries && !HasFailure(); ++q) {
      auto [sql, expected] = draws.MakeQuery();
      Check(sql, expected);
    }
    // Prepared once, run again after each change: its filters are built
    // again for the rows as they are then.
    std::vector<std::pair<std::string, TBRNLocalStatementManager*>> held;
    for (int32_t q = 0; q < kHeld; ++q) {
      const std::string sql = draws.MakeQuery().first;
      log_.push_back("-- prepared " + sql);
      held.emplace_back(sql, Prepare(sql));
    }
    for (int32_t c = 0; c < kChanges && !HasFailure(); ++c) {
      ComputedViewWorld::Change change = draws.MakeChange();
      log_.push_back(change.Sql);
      std::vector<std::vector<std::string>> none;
      const bool ran = Succeeds(change.Sql, none);
      EXPECT_EQ(ran, !change.MustFail) << change.Sql << "\n" << (ran ? "" : last_);
      if (ran) change.Apply();
      CvExpectation table;
      for (const CvRow& row : draws.Rows)
        table.Rows.push_back({std::to_string(row.Id), cvText(row.A), cvText(row.B)});
      Check("SELECT ID, A, B FROM " + draws.T(), table);
      for (auto& [sql, statement] : held) {
        // The same cvText prepared afresh now.
        std::vector<std::vector<std::string>> rows;
        bool executed = true;
        try {
          rows = RunPrepared(*statement);
        } catch (const EBRNException& e) {
          executed = false;
          last_ = std::to_string(e.ErrorCode) + " " + e.what();
        }
        std::vector<std::vector<std::string>> fresh;
        const bool freshRan = Succeeds(sql, fresh);
        log_.push_back("-- prepared again " + sql);
        CvExpectation expected;
        expected.MustFail = !freshRan;
        expected.MayFail = !freshRan;
        expected.Rows = fresh;
        Compare("prepared ", sql, executed, rows, expected);
      }
    }
    for (auto& [sql, statement] : held) Free(statement);
    ShowLogOnFailure(world);
    for (const std::string& sql : draws.Teardown()) Run(sql);
  }
  std::printf("computed view columns: %d statements compared, %d failed as expected\n", compared_,
              failed_);
  EXPECT_GT(failed_, 0);
  EXPECT_GT(compared_ - failed_, failed_);
}

}  // namespace
}  // namespace brn::testing
