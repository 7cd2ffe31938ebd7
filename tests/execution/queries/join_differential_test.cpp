// Random joins of two to four small tables against a nested-loop model
// computed here: INNER chains followed by LEFT OUTER joins, INNER and LEFT
// joins in any order (ON clauses that name one table alone among them), and
// comma joins whose tables meet through WHERE equalities, with single-table
// WHERE conditions on top. The keys repeat and hold NULLs, and each table
// has an index on its join columns or not, so that the same query takes
// index seeks on some tables and row-by-row join filters on others, and
// the optimiser drives from whichever table it finds most selective.
// Some tables lose rows whose slots new rows take, so that row numbers and
// row IDs run in different orders. Each query also runs with the joined
// tables read through their cursors alone: the rows must come in the same
// order. A fixed seed: a failure names its query and repeats.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "execution/queries/execution_manager.h"
#include "execution/queries/query_test_support.h"

namespace brn::testing {
namespace {

using ResultRows = std::vector<std::vector<std::string>>;
using DiffCell = std::optional<int64_t>;

// Columns of every table: 0 ID (the key), 1 K, 2 V.
constexpr const char* kDiffColumnNames[] = {"ID", "K", "V"};

struct DiffTable {
  std::string Name;
  std::vector<std::vector<DiffCell>> Rows;
};

// A condition of a query: an equality of two tables' columns, a comparison
// of a column with a constant, or IS [NOT] NULL.
struct DiffCondition {
  enum class Shape { Equal, Compare, IsNull, NotNull } Kind = Shape::Equal;
  int32_t Left = 0;  // the alias position
  int32_t LeftColumn = 0;
  int32_t Right = 0;  // Equal only
  int32_t RightColumn = 0;
  std::string Operator;  // Compare only
  int64_t Constant = 0;

  std::string Sql() const {
    const std::string left = "a" + std::to_string(Left) + "." + kDiffColumnNames[LeftColumn];
    switch (Kind) {
      case Shape::Equal:
        return left + " = a" + std::to_string(Right) + "." + kDiffColumnNames[RightColumn];
      case Shape::Compare:
        return left + " " + Operator + " " + std::to_string(Constant);
      case Shape::IsNull:
        return left + " IS NULL";
      case Shape::NotNull:
        return left + " IS NOT NULL";
    }
    return {};
  }

  // True, or false for false and unknown; Row[i] is the row of alias i
  // (nullptr for a row made of NULLs).
  bool Holds(const std::vector<const std::vector<DiffCell>*>& Row) const {
    const auto cell = [&](int32_t alias, int32_t column) -> DiffCell {
      const std::vector<DiffCell>* row = Row[size_t(alias)];
      return row == nullptr ? std::nullopt : (*row)[size_t(column)];
    };
    const DiffCell left = cell(Left, LeftColumn);
    switch (Kind) {
      case Shape::IsNull:
        return !left;
      case Shape::NotNull:
        return left.has_value();
      case Shape::Equal: {
        const DiffCell right = cell(Right, RightColumn);
        return left && right && *left == *right;
      }
      case Shape::Compare:
        if (!left) return false;
        if (Operator == "=") return *left == Constant;
        if (Operator == "<>") return *left != Constant;
        if (Operator == "<=") return *left <= Constant;
        if (Operator == ">=") return *left >= Constant;
        if (Operator == "<") return *left < Constant;
        return *left > Constant;
    }
    return false;
  }
};

bool diffAllHold(const std::vector<DiffCondition>& Conditions,
                 const std::vector<const std::vector<DiffCell>*>& Row) {
  return std::all_of(Conditions.begin(), Conditions.end(),
                     [&](const DiffCondition& c) { return c.Holds(Row); });
}

enum class DiffJoinKind { Inner, Left, Comma };

// One query: the tables in FROM order, how each after the first is joined
// and its ON conditions, and the WHERE conditions.
struct DiffQuery {
  std::vector<const DiffTable*> Tables;
  std::vector<DiffJoinKind> Kinds;  // Kinds[i] joins Tables[i]; Kinds[0] unused
  std::vector<std::vector<DiffCondition>> On;
  std::vector<DiffCondition> Where;
  bool NoOptimize = false;

  std::string Sql() const {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < Tables.size(); ++i)
      sql += (i == 0 ? "a" : ", a") + std::to_string(i) + ".ID";
    sql += " FROM " + Tables[0]->Name + " a0";
    for (size_t i = 1; i < Tables.size(); ++i) {
      const std::string alias = Tables[i]->Name + " a" + std::to_string(i);
      if (Kinds[i] == DiffJoinKind::Comma) {
        sql += ", " + alias;
        continue;
      }
      sql +=
          (Kinds[i] == DiffJoinKind::Left ? " LEFT OUTER JOIN " : " INNER JOIN ") + alias + " ON ";
      for (size_t c = 0; c < On[i].size(); ++c) sql += (c == 0 ? "" : " AND ") + On[i][c].Sql();
    }
    for (size_t c = 0; c < Where.size(); ++c)
      sql += (c == 0 ? " WHERE " : " AND ") + Where[c].Sql();
    if (NoOptimize) sql += " NOJOINOPTIMIZE";
    return sql;
  }

  // The rows of the query joined left to right, one table at a time.
  ResultRows Expected() const {
    std::vector<std::vector<const std::vector<DiffCell>*>> partial;
    for (const auto& row : Tables[0]->Rows) {
      std::vector<const std::vector<DiffCell>*> combination(Tables.size(), nullptr);
      combination[0] = &row;
      partial.push_back(std::move(combination));
    }
    for (size_t i = 1; i < Tables.size(); ++i) {
      std::vector<std::vector<const std::vector<DiffCell>*>> next;
      for (auto& combination : partial) {
        bool matched = false;
        for (const auto& row : Tables[i]->Rows) {
          combination[i] = &row;
          if (!diffAllHold(On[i], combination)) continue;
          matched = true;
          next.push_back(combination);
        }
        combination[i] = nullptr;
        if (!matched && Kinds[i] == DiffJoinKind::Left) next.push_back(combination);
      }
      partial = std::move(next);
    }
    ResultRows rows;
    for (const auto& combination : partial) {
      if (!diffAllHold(Where, combination)) continue;
      std::vector<std::string> row;
      for (const auto* tableRow : combination)
        row.push_back(tableRow == nullptr ? "NULL" : std::to_string(*(*tableRow)[0]));
      rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

struct JoinDifferentialTest : QueryTest {
  std::mt19937 Random{20261212};

  int32_t Draw(int32_t Low, int32_t High) {
    return std::uniform_int_distribution<int32_t>(Low, High)(Random);
  }

  // A table of up to 24 rows (sometimes none) whose K and V lie in 0..4
  // with a NULL in about one row of six; K, V or both indexed, or neither.
  DiffTable MakeTable(const std::string& Name) {
    std::vector<std::string> indexes;
    if (Draw(0, 1) == 0) indexes.push_back("K");
    if (Draw(0, 1) == 0) indexes.push_back("V");
    CreateTable(Name, {{"ID", dtInteger}, {"K", dtInteger}, {"V", dtInteger}}, true, indexes);
    DiffTable table{Name, {}};
    const int32_t count = Draw(0, 9) == 0 ? 0 : Draw(1, 24);
    std::vector<CellRow> cells;
    const auto value = [&]() -> DiffCell {
      if (Draw(0, 5) == 0) return std::nullopt;
      return Draw(0, 4);
    };
    // A row of random values under id, kept in the model and queued for
    // the next insert.
    const auto addRow = [&](int32_t id) {
      std::vector<DiffCell> row{int64_t(id), value(), value()};
      CellRow cellRow;
      for (const DiffCell& cell : row)
        cellRow.push_back(cell ? Cell(*cell) : Cell(std::monostate()));
      cells.push_back(std::move(cellRow));
      table.Rows.push_back(std::move(row));
    };
    for (int32_t id = 1; id <= count; ++id) addRow(id);
    if (!cells.empty()) Insert(Name, cells);
    // Now and then rows go and as many new ones take their slots: the rows
    // of an index key then come by row ID in another order than their row
    // numbers, the order a join walk visits them in.
    if (count > 2 && Draw(0, 2) == 0) {
      const int32_t gone = Draw(1, count / 2);
      std::string ids;
      for (int32_t i = 0; i < gone; ++i) {
        const size_t at = size_t(Draw(0, int32_t(table.Rows.size()) - 1));
        ids += (ids.empty() ? "" : ", ") + std::to_string(*table.Rows[at][0]);
        table.Rows.erase(table.Rows.begin() + std::ptrdiff_t(at));
      }
      Query("DELETE FROM " + Name + " WHERE ID IN (" + ids + ")");
      cells.clear();
      for (int32_t id = count + 1; id <= count + gone; ++id) addRow(id);
      Insert(Name, cells);
    }
    return table;
  }

  // Mostly K and V; now and then the unique ID.
  int32_t JoinColumn() { return Draw(0, 5) == 0 ? 0 : Draw(1, 2); }

  DiffCondition Equality(int32_t Earlier, int32_t Joined) {
    DiffCondition c;
    c.Kind = DiffCondition::Shape::Equal;
    c.Left = Joined;
    c.LeftColumn = JoinColumn();
    c.Right = Earlier;
    c.RightColumn = JoinColumn();
    // Either side first: the optimiser turns comparisons around.
    if (Draw(0, 1) == 0) {
      std::swap(c.Left, c.Right);
      std::swap(c.LeftColumn, c.RightColumn);
    }
    return c;
  }

  DiffCondition SingleTable(int32_t Alias) {
    static const char* const kOperators[] = {"=", "<>", "<=", ">=", "<", ">"};
    DiffCondition c;
    c.Left = Alias;
    c.LeftColumn = Draw(1, 2);
    const int32_t shape = Draw(0, 7);
    if (shape == 0) {
      c.Kind = DiffCondition::Shape::IsNull;
    } else if (shape == 1) {
      c.Kind = DiffCondition::Shape::NotNull;
    } else {
      c.Kind = DiffCondition::Shape::Compare;
      c.Operator = kOperators[Draw(0, 5)];
      c.Constant = Draw(0, 4);
    }
    return c;
  }

  DiffQuery MakeQuery(const std::vector<DiffTable>& Tables) {
    DiffQuery query;
    std::vector<int32_t> picks(Tables.size());
    for (size_t i = 0; i < picks.size(); ++i) picks[i] = int32_t(i);
    std::shuffle(picks.begin(), picks.end(), Random);
    const int32_t count = Draw(2, int32_t(Tables.size()));
    for (int32_t i = 0; i < count; ++i) query.Tables.push_back(&Tables[size_t(picks[size_t(i)])]);
    query.Kinds.assign(size_t(count), DiffJoinKind::Inner);
    query.On.assign(size_t(count), {});
    const bool comma = Draw(0, 2) == 0;
    // Mostly INNER joins before the LEFT ones; in a third of the queries the
    // kinds mix, so that an INNER join reads a table that may stand for a
    // row of NULLs.
    const bool mixed = !comma && Draw(0, 2) == 0;
    const int32_t firstLeft = comma ? count : Draw(1, count);
    for (int32_t i = 1; i < count; ++i) {
      const int32_t earlier = Draw(0, i - 1);
      if (comma) {
        query.Kinds[size_t(i)] = DiffJoinKind::Comma;
        // Now and then a table meets the others through no equality at
        // all: its rows multiply the rest.
        if (Draw(0, 4) != 0) query.Where.push_back(Equality(earlier, i));
        continue;
      }
      const bool left = mixed ? Draw(0, 1) == 0 : i >= firstLeft;
      query.Kinds[size_t(i)] = left ? DiffJoinKind::Left : DiffJoinKind::Inner;
      std::vector<DiffCondition>& on = query.On[size_t(i)];
      // Now and then no equality: the ON clause names one table alone.
      if (Draw(0, 5) != 0) on.push_back(Equality(earlier, i));
      if (Draw(0, 3) == 0) on.push_back(Equality(Draw(0, i - 1), i));
      // A condition on the joined table alone, or on any table before it
      // (also one that an outer join reaches: the condition must not
      // filter that table's rows before its own join).
      if (Draw(0, 3) == 0) on.push_back(SingleTable(i));
      if (Draw(0, 3) == 0) on.push_back(SingleTable(Draw(0, i - 1)));
      if (on.empty()) on.push_back(SingleTable(Draw(0, 1) == 0 ? i : Draw(0, i - 1)));
    }
    const int32_t where = Draw(0, 2);
    for (int32_t c = 0; c < where; ++c) query.Where.push_back(SingleTable(Draw(0, count - 1)));
    query.NoOptimize = Draw(0, 4) == 0;
    return query;
  }

  // The rows of Sql in the order the engine gives them, with the joined
  // tables read through index seeks or through their cursors alone.
  ResultRows Walked(const std::string& Sql, bool Seeks) {
    struct SeeksBack {
      ~SeeksBack() { TBRNExecutionManager::SetJoinSeeksEnabled(true); }
    } back;
    TBRNExecutionManager::SetJoinSeeksEnabled(Seeks);
    return Query(Sql);
  }
};

TEST_F(JoinDifferentialTest, RandomJoinsMatchTheNestedLoopModel) {
  constexpr int32_t kWorlds = 8;
  constexpr int32_t kQueriesPerWorld = 60;
  int32_t nonEmpty = 0;
  for (int32_t world = 0; world < kWorlds; ++world) {
    std::vector<DiffTable> tables;
    for (int32_t t = 0; t < 4; ++t)
      tables.push_back(MakeTable("W" + std::to_string(world) + "T" + std::to_string(t)));
    for (int32_t q = 0; q < kQueriesPerWorld; ++q) {
      const DiffQuery query = MakeQuery(tables);
      const std::string sql = query.Sql();
      const ResultRows expected = query.Expected();
      if (!expected.empty()) ++nonEmpty;
      ResultRows actual, byCursors;
      ASSERT_NO_THROW(actual = Walked(sql, true)) << sql;
      ASSERT_NO_THROW(byCursors = Walked(sql, false)) << sql;
      // Seeking the joined rows changes neither the rows nor their order.
      ASSERT_EQ(actual, byCursors) << sql;
      std::sort(actual.begin(), actual.end());
      ASSERT_EQ(actual, expected) << sql;
    }
  }
  // The draws must leave a good share of the queries with rows to compare.
  EXPECT_GT(nonEmpty, kWorlds * kQueriesPerWorld / 3);
}

// Joins of a few thousand rows, so that the result's order index spans
// many leaves, read back in the order asked for: keys that arrive in order
// (repeating, NULLs first), descending and scattered keys, several keys,
// and no ORDER BY at all. The rows must be the model's, in the order the
// cursor walk gives them, and the ORDER BY keys of consecutive rows in
// order (NULL below every value).
TEST_F(JoinDifferentialTest, LargeJoinResultsComeInTheOrderAsked) {
  using Row = std::vector<DiffCell>;  // a0.ID, a0.W, a1.ID, a1.V
  const auto nullable = [](bool isNull, int64_t value) {
    return isNull ? DiffCell() : DiffCell(value);
  };
  // OP (ID, K, W): K = ID % 6, NULL for every tenth; W NULL up to 6, then
  // ID / 5, so that W ascends in row order. OC (ID, K, V): K = ID % 6, NULL
  // for every 13th; V = ID % 7, NULL for every 17th.
  std::vector<Row> parents, children;
  std::vector<CellRow> cells;
  const auto cell = [](const DiffCell& c) { return c ? Cell(*c) : Cell(std::monostate()); };
  CreateTable("OP", {{"ID", dtInteger}, {"K", dtInteger}, {"W", dtInteger}}, true, {"K"});
  for (int64_t id = 1; id <= 60; ++id) {
    parents.push_back({id, nullable(id % 10 == 0, id % 6), nullable(id <= 6, id / 5)});
    cells.push_back({Cell(id), cell(parents.back()[1]), cell(parents.back()[2])});
  }
  Insert("OP", cells);
  cells.clear();
  CreateTable("OC", {{"ID", dtInteger}, {"K", dtInteger}, {"V", dtInteger}}, true, {"K"});
  for (int64_t id = 1; id <= 400; ++id) {
    children.push_back({id, nullable(id % 13 == 0, id % 6), nullable(id % 17 == 0, id % 7)});
    cells.push_back({Cell(id), cell(children.back()[1]), cell(children.back()[2])});
  }
  Insert("OC", cells);

  ResultRows expected;
  for (const Row& p : parents)
    for (const Row& c : children)
      if (p[1] && c[1] && *p[1] == *c[1]) {
        std::vector<std::string> row;
        for (const DiffCell& value : {p[0], p[2], c[0], c[2]})
          row.push_back(value ? std::to_string(*value) : "NULL");
        expected.push_back(std::move(row));
      }
  std::sort(expected.begin(), expected.end());
  ASSERT_GT(expected.size(), 2000u);

  struct OrderCase {
    const char* OrderBy;
    std::vector<std::pair<int32_t, bool>> Keys;  // result column, descending
  };
  const OrderCase cases[] = {
      {"", {}},
      {" ORDER BY a0.ID", {{0, false}}},
      {" ORDER BY a0.W", {{1, false}}},
      {" ORDER BY a0.W, a1.ID", {{1, false}, {2, false}}},
      {" ORDER BY a0.ID DESC", {{0, true}}},
      {" ORDER BY a1.V DESC, a0.ID", {{3, true}, {0, false}}},
      {" ORDER BY a1.V, a0.W DESC", {{3, false}, {1, true}}},
  };
  // A result cell as an order key: NULL below every value.
  const auto key = [](const std::string& text) {
    return text == "NULL" ? DiffCell() : DiffCell(std::stoll(text));
  };
  for (const OrderCase& order : cases) {
    const std::string sql =
        "SELECT a0.ID, a0.W, a1.ID, a1.V FROM OP a0 INNER JOIN OC a1 ON a1.K = a0.K" +
        std::string(order.OrderBy);
    ResultRows actual, byCursors;
    ASSERT_NO_THROW(actual = Walked(sql, true)) << sql;
    ASSERT_NO_THROW(byCursors = Walked(sql, false)) << sql;
    ASSERT_EQ(actual, byCursors) << sql;
    for (size_t i = 1; i < actual.size(); ++i) {
      int32_t c = 0;
      for (const auto& [column, descending] : order.Keys) {
        const DiffCell before = key(actual[i - 1][size_t(column)]);
        const DiffCell here = key(actual[i][size_t(column)]);
        if (before != here) {
          c = (before < here) != descending ? -1 : 1;
          break;
        }
      }
      ASSERT_LE(c, 0) << sql << ": rows " << i - 1 << " and " << i;
    }
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected) << sql;
  }
}

}  // namespace
}  // namespace brn::testing
