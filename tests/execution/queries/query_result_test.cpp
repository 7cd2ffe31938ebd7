// Query results over tables filled directly: the shapes of the result
// builder, edge results, INTO and the scalar check.
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "execution/queries/query_manager.h"
#include "execution/queries/query_test_support.h"
#include "foundation/values/param_value.h"

namespace brn::testing {
namespace {

using ResultRows = std::vector<std::vector<std::string>>;

struct ResultTest : QueryTest {
  ResultTest() {
    CreateTable("Items", {{"ID", dtInteger}, {"Kind", dtChar, 10}, {"Qty", dtInteger}});
    Insert("Items", {{int64_t(1), std::string("a"), int64_t(5)},
                     {int64_t(2), std::string("b"), int64_t(7)},
                     {int64_t(3), std::string("a"), int64_t(5)},
                     {int64_t(4), std::string("c"), Cell()},
                     {int64_t(5), std::string("b"), int64_t(1)}});
    CreateTable("Empty", {{"ID", dtInteger}, {"Qty", dtInteger}});
  }
};

TEST_F(ResultTest, EachShapeOfTheBuilderGivesItsRows) {
  struct Case {
    std::string Sql;
    ResultRows Expected;
  };
  const std::vector<Case> cases = {
      {"SELECT ID FROM Items WHERE Qty > 4 ORDER BY ID DESC", {{"3"}, {"2"}, {"1"}}},
      {"SELECT Kind, COUNT(*), SUM(Qty) FROM Items GROUP BY Kind ORDER BY Kind",
       {{"a", "2", "10"}, {"b", "2", "8"}, {"c", "1", "NULL"}}},
      {"SELECT Kind FROM Items GROUP BY Kind HAVING COUNT(*) > 1 ORDER BY Kind", {{"a"}, {"b"}}},
      {"SELECT DISTINCT Kind, Qty FROM Items ORDER BY Kind, Qty",
       {{"a", "5"}, {"b", "1"}, {"b", "7"}, {"c", "NULL"}}},
      {"SELECT COUNT(*), MIN(Qty), MAX(Qty) FROM Items", {{"5", "1", "7"}}},
      {"SELECT COUNT(*), SUM(Qty) FROM Empty", {{"0", "NULL"}}},
      {"SELECT COUNT(*) FROM Items WHERE ID > 100", {{"0"}}},
      {"SELECT ID FROM Items WHERE Qty IS NULL", {{"4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(Query(c.Sql), c.Expected);
  }
}

// A live result computes its expression columns row by row from the
// table's current row.
TEST_F(ResultTest, ALiveResultComputesItsExpressionColumns) {
  TBRNLocalStatementManager* statement =
      Prepare("SELECT ID, Qty * 2, Kind FROM Items WHERE ID >= 2");
  TBRNCursor* cursor = statement->ExecuteStatement();
  EXPECT_TRUE(statement->GetSensitive());
  EXPECT_EQ(CursorRows(*cursor),
            (ResultRows{{"2", "14", "b"}, {"3", "10", "a"}, {"4", "NULL", "c"}, {"5", "2", "b"}}));
  Free(statement);
}

// The columns of a live result name the table column they come from
// (expressions name none), whatever their alias; naming the current
// database leaves it out of the origin.
TEST_F(ResultTest, ALiveResultsColumnsCarryTheirOrigins) {
  for (const std::string from : {"Items", "Shop.Items"}) {
    SCOPED_TRACE(from);
    TBRNLocalStatementManager* statement =
        Prepare("SELECT ID AS Number, Qty * 2, Kind FROM " + from + " WHERE ID >= 2");
    TBRNCursor* cursor = statement->ExecuteStatement();
    EXPECT_TRUE(statement->GetSensitive());
    std::vector<std::string> origins;
    TBRNCursorColumns& columns = cursor->GetCursorColumns();
    for (int32_t i = 0; i < columns.Count(); ++i)
      origins.push_back(columns.GetColumn(i)->GetTableColumn()->Origin);
    EXPECT_EQ(origins, (std::vector<std::string>{"Items.ID", "", "Items.Kind"}));
    EXPECT_EQ(columns.GetColumn(0)->Name, "Number");
    Free(statement);
  }
}

// A live result shows exactly its select list: its columns, in the list's
// order and under its names, each reading its own table column, whether
// or not the list is the table's columns as they stand.
TEST_F(ResultTest, ALiveResultShowsItsSelectListInItsOrder) {
  struct Case {
    std::string List;
    std::vector<std::string> Names;
    std::vector<std::string> Origins;
    ResultRows Rows;
  };
  const std::vector<Case> cases = {
      {"*", {"ID", "Kind", "Qty"}, {"Items.ID", "Items.Kind", "Items.Qty"}, {{"2", "b", "7"}}},
      {"ID, Kind, Qty",
       {"ID", "Kind", "Qty"},
       {"Items.ID", "Items.Kind", "Items.Qty"},
       {{"2", "b", "7"}}},
      {"Qty, Kind, ID",
       {"Qty", "Kind", "ID"},
       {"Items.Qty", "Items.Kind", "Items.ID"},
       {{"7", "b", "2"}}},
      {"ID, Qty", {"ID", "Qty"}, {"Items.ID", "Items.Qty"}, {{"2", "7"}}},
      {"ID, Kind AS Sort, Qty",
       {"ID", "Sort", "Qty"},
       {"Items.ID", "Items.Kind", "Items.Qty"},
       {{"2", "b", "7"}}},
      {"ID, Qty AS Kind, Kind AS Qty",
       {"ID", "Kind", "Qty"},
       {"Items.ID", "Items.Qty", "Items.Kind"},
       {{"2", "7", "b"}}},
      {"ID, Kind, Qty + 1", {"ID", "Kind", ""}, {"Items.ID", "Items.Kind", ""}, {{"2", "b", "8"}}},
  };
  for (const Case& c : cases) {
    const std::string sql = "SELECT " + c.List + " FROM Items WHERE ID = 2";
    SCOPED_TRACE(sql);
    TBRNLocalStatementManager* statement = Prepare(sql);
    TBRNCursor* cursor = statement->ExecuteStatement();
    ASSERT_NE(cursor, nullptr);
    EXPECT_TRUE(statement->GetSensitive());
    std::vector<std::string> names;
    std::vector<std::string> origins;
    TBRNCursorColumns& columns = cursor->GetCursorColumns();
    for (int32_t i = 0; i < columns.Count(); ++i) {
      // An expression's column has a made-up name: only its place counts.
      const bool computed = columns.GetColumn(i)->ID < 0;
      names.push_back(computed ? "" : columns.GetColumn(i)->Name);
      origins.push_back(columns.GetColumn(i)->GetTableColumn()->Origin);
    }
    EXPECT_EQ(names, c.Names);
    EXPECT_EQ(origins, c.Origins);
    EXPECT_EQ(CursorRows(*cursor), c.Rows);
    Free(statement);
  }
}

// "*" stands for the columns of what each FROM item reads, in its order:
// a table's, a view's and a derived table's own (which may list the
// table's columns in another order), every item's in a join.
TEST_F(ResultTest, AStarReadsTheColumnsOfWhatItsFromItemShows) {
  Query("CREATE VIEW Turned AS SELECT Qty, Kind, ID FROM Items");
  struct Case {
    std::string Sql;
    ResultRows Rows;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM Items WHERE ID = 2", {{"2", "b", "7"}}},
      {"SELECT * FROM Turned WHERE ID = 2", {{"7", "b", "2"}}},
      {"SELECT * FROM (SELECT Qty, ID FROM Items) AS D WHERE ID = 2", {{"7", "2"}}},
      {"SELECT T.* FROM Turned T WHERE T.ID = 2", {{"7", "b", "2"}}},
      {"SELECT * FROM Items I INNER JOIN Turned T ON T.ID = I.ID WHERE I.ID = 2",
       {{"2", "b", "7", "7", "b", "2"}}},
      {"SELECT ID FROM Items WHERE EXISTS (SELECT * FROM Turned WHERE Qty = 1) AND ID = 2",
       {{"2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(Query(c.Sql), c.Rows);
  }
}

// Groups a and b both sum to 10: DISTINCT leaves one row, after HAVING
// dropped group c.
TEST_F(ResultTest, DistinctWithGroupByRemovesDuplicatesAfterHaving) {
  Insert("Items", {{int64_t(6), std::string("b"), int64_t(2)}});
  EXPECT_EQ(Query("SELECT DISTINCT SUM(Qty) FROM Items GROUP BY Kind HAVING SUM(Qty) > 4"),
            (ResultRows{{"10"}}));
}

}  // namespace
}  // namespace brn::testing

namespace brn::testing {
namespace {

std::vector<std::string> sortedColumn(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> values;
  for (const auto& row : rows) values.push_back(row.at(0));
  std::sort(values.begin(), values.end());
  return values;
}

// M holds 1 three times, 2 twice, 3 once and NULL twice; N holds 1 once, 2
// three times, 4 once and NULL once.
TEST_F(QueryTest, SetOperationsKeepTheMultiplicitiesTheyDefine) {
  CreateTable("M", {{"ID", dtInteger}, {"V", dtInteger}});
  CreateTable("N", {{"ID", dtInteger}, {"V", dtInteger}});
  Insert("M", {{int64_t(1), int64_t(1)},
               {int64_t(2), int64_t(1)},
               {int64_t(3), int64_t(1)},
               {int64_t(4), int64_t(2)},
               {int64_t(5), int64_t(2)},
               {int64_t(6), int64_t(3)},
               {int64_t(7), Cell()},
               {int64_t(8), Cell()}});
  Insert("N", {{int64_t(1), int64_t(1)},
               {int64_t(2), int64_t(2)},
               {int64_t(3), int64_t(2)},
               {int64_t(4), int64_t(2)},
               {int64_t(5), int64_t(4)},
               {int64_t(6), Cell()}});
  struct Case {
    const char* Operation;
    std::vector<std::string> Expected;
  };
  const std::vector<Case> cases = {
      {"UNION ALL",
       {"1", "1", "1", "1", "2", "2", "2", "2", "2", "3", "4", "NULL", "NULL", "NULL"}},
      {"UNION", {"1", "2", "3", "4", "NULL"}},
      {"EXCEPT ALL", {"1", "1", "3", "NULL"}},
      {"EXCEPT", {"3"}},
      // min(m, n) copies of each row.
      {"INTERSECT ALL", {"1", "2", "2", "NULL"}},
      {"INTERSECT", {"1", "2", "NULL"}},
  };
  for (const Case& c : cases) {
    const std::string sql = std::string("SELECT V FROM M WHERE ID > 0 ") + c.Operation +
                            " SELECT V FROM N WHERE ID > 0";
    SCOPED_TRACE(sql);
    EXPECT_EQ(sortedColumn(Query(sql)), c.Expected);
  }
}

// Rows equal on the 128 columns that the duplicate index keys differ only
// beyond them: both stay; a row equal on every column is a duplicate.
TEST_F(QueryTest, DistinctComparesEveryColumnBeyondTheIndexedOnes) {
  std::vector<ColumnSpec> columns{{"ID", dtInteger}};
  std::string list;
  for (int32_t i = 1; i <= 130; ++i) {
    columns.push_back({"C" + std::to_string(i), dtInteger});
    list += (i > 1 ? ", C" : "C") + std::to_string(i);
  }
  CreateTable("Wide", columns);
  std::vector<CellRow> rows;
  for (int64_t id = 1; id <= 3; ++id) {
    // Every cell holds an integer from the start: GCC 12 at -O2 takes a
    // copied Cell for a possibly uninitialised string otherwise.
    CellRow row(131, Cell(int64_t{0}));
    row.front() = id;
    row.back() = int64_t{id == 2 ? 2 : 1};
    rows.push_back(std::move(row));
  }
  Insert("Wide", rows);
  const auto result = Query("SELECT DISTINCT " + list + " FROM Wide WHERE ID > 0");
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].back() == "1" ? result[1].back() : result[0].back(), "2");
  EXPECT_EQ(Query("SELECT " + list + " FROM Wide WHERE ID = 1 UNION SELECT " + list +
                  " FROM Wide WHERE ID > 1")
                .size(),
            2u);
}

// SELECT ... INTO assigns the first row of the result to its targets (the
// statement's dynamic parameters), in order, and answers no cursor: none
// stays registered in the database, whether the result was live or
// materialised. Without a row the targets become NULL.
TEST_F(ResultTest, IntoTakesTheFirstRowAndReturnsNoCursor) {
  const auto cursorCount = [this] {
    int32_t count = 0;
    int32_t handle = 0;
    TBRNHandleObject* object = nullptr;
    while (Shop->Cursors.NextObject(handle, object)) ++count;
    return count;
  };
  struct Case {
    std::string Sql;
    std::vector<std::string> Targets;
  };
  const std::vector<Case> cases = {
      {"SELECT ID, Qty INTO ?, ? FROM Items WHERE ID >= 2", {"2", "7"}},
      {"SELECT ID, Qty INTO ?, ? FROM Items WHERE Qty IS NOT NULL ORDER BY Qty, ID DESC",
       {"5", "1"}},
      {"SELECT Kind, COUNT(*) INTO ?, ? FROM Items GROUP BY Kind ORDER BY Kind DESC", {"c", "1"}},
      {"SELECT Qty, ID INTO ?, ? FROM Items WHERE ID > 100", {"NULL", "NULL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    const int32_t before = cursorCount();
    TBRNLocalStatementManager* statement = Prepare(c.Sql);
    ASSERT_EQ(statement->Params->GetCount(), 2);
    for (int repeat = 0; repeat < 2; ++repeat) {
      EXPECT_EQ(statement->ExecuteStatement(), nullptr);
      EXPECT_EQ(cursorCount(), before);
      std::vector<std::string> targets;
      for (int32_t i = 0; i < 2; ++i) targets.push_back(CellText(*statement->Params->GetItem(i)));
      EXPECT_EQ(targets, c.Targets) << "execution " << repeat + 1;
    }
    Free(statement);
  }
  // A subquery never takes INTO.
  EXPECT_THROW(Prepare("SELECT ID FROM Items WHERE ID IN (SELECT ID INTO ? FROM Items)"),
               EBRNException);
}

// Each referenced table's own change count and identity are compared: two
// recorded counts that sum as before but belong to other tables still
// rebuild.
TEST_F(QueryTest, SourcesChangeByEachTablesOwnCountAndIdentity) {
  CreateTable("A", {{"ID", dtInteger}});
  CreateTable("B", {{"ID", dtInteger}});
  Insert("A", {{int64_t(1)}});
  Insert("B", {{int64_t(1)}, {int64_t(2)}});
  TBRNLocalStatementManager* statement = Prepare("SELECT A.ID FROM A, B WHERE A.ID = B.ID");
  statement->ExecuteStatement();
  TBRNQueryManager& query = *statement->Query;
  ASSERT_EQ(query.ReferencedTables.size(), 2u);
  EXPECT_FALSE(query.SourcesChanged());

  auto& first = query.ReferencedTables[0];
  auto& second = query.ReferencedTables[1];
  ASSERT_NE(first.ChangeCount, second.ChangeCount);
  std::swap(first.ChangeCount, second.ChangeCount);
  EXPECT_TRUE(query.SourcesChanged()) << "equal sums of other tables' counts";
  EXPECT_FALSE(query.SourcesChanged());

  first.ObjectID += 1000;
  EXPECT_TRUE(query.SourcesChanged()) << "another table under the same manager";
  Free(statement);
}

}  // namespace
}  // namespace brn::testing

namespace brn::testing {
namespace {

// A table made without any index (not even the internal key) reads in
// physical row order, whatever shape the query takes.
TEST_F(QueryTest, ATableWithoutAnyIndexReadsInRowOrder) {
  CreateTable("Loose", {{"A", dtInteger}, {"B", dtChar, 10}}, false);
  Insert("Loose", {{int64_t(3), std::string("c")},
                   {int64_t(1), std::string("a")},
                   {int64_t(2), std::string("b")}});
  const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> cases = {
      {"SELECT A, B FROM Loose", {{"3", "c"}, {"1", "a"}, {"2", "b"}}},
      {"SELECT * FROM Loose", {{"3", "c"}, {"1", "a"}, {"2", "b"}}},
      {"SELECT B FROM Loose WHERE A >= 2", {{"c"}, {"b"}}},
      {"SELECT A FROM Loose ORDER BY A", {{"1"}, {"2"}, {"3"}}},
  };
  for (const auto& [sql, rows] : cases) {
    try {
      EXPECT_EQ(Query(sql), rows) << sql;
    } catch (const std::exception& error) {
      ADD_FAILURE() << sql << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace brn::testing

namespace brn::testing {
namespace {

// Restores the process-wide build memory limit when a test ends.
struct BuildMemoryLimitScope {
  explicit BuildMemoryLimitScope(int64_t bytes) : saved(TBRNQueryManager::GetBuildMemoryLimit()) {
    TBRNQueryManager::SetBuildMemoryLimit(bytes);
  }
  ~BuildMemoryLimitScope() { TBRNQueryManager::SetBuildMemoryLimit(saved); }
  BuildMemoryLimitScope(const BuildMemoryLimitScope&) = delete;
  BuildMemoryLimitScope& operator=(const BuildMemoryLimitScope&) = delete;
  int64_t saved;
};

// Groups are gathered in memory until the limit, then the build goes on in
// the result table: the groups' rows and what their aggregates saw (the
// DISTINCT values are kept per group row) must not depend on where the
// switch falls.
TEST_F(QueryTest, GroupsAreTheSameWhereverTheBuildKeepsThem) {
  CreateTable("Sales",
              {{"ID", dtInteger}, {"Shop", dtInteger}, {"Qty", dtInteger}, {"Tag", dtChar, 4}});
  std::vector<CellRow> rows;
  struct Group {
    int64_t count = 0;
    int64_t sum = 0;
    std::set<int64_t> quantities;
    std::set<std::string> tags;
  };
  std::map<int64_t, Group> oracle;
  for (int64_t id = 1; id <= 300; ++id) {
    const int64_t shop = id * 7 % 23;
    // Values each group sees again later (a group that lost or borrowed
    // DISTINCT values counts wrong), tags that differ by group.
    const int64_t qty = id % 5;
    const std::string tag = "t" + std::to_string(id % 3 + shop % 4);
    rows.push_back({id, shop, qty, tag});
    Group& group = oracle[shop];
    ++group.count;
    group.sum += qty;
    group.quantities.insert(qty);
    group.tags.insert(tag);
  }
  Insert("Sales", rows);
  ResultRows expected;
  for (const auto& [shop, group] : oracle) {
    expected.push_back({std::to_string(shop), std::to_string(group.count),
                        std::to_string(group.sum), std::to_string(group.quantities.size()),
                        std::to_string(group.tags.size()), *group.tags.rbegin()});
  }
  const std::string sql =
      "SELECT Shop, COUNT(*), SUM(Qty), COUNT(DISTINCT Qty), COUNT(DISTINCT Tag), MAX(Tag) "
      "FROM Sales GROUP BY Shop ORDER BY Shop";
  // No group in memory beyond the first, a few, and all of them.
  for (int64_t limit :
       {int64_t(0), int64_t(400), int64_t(2000), TBRNQueryManager::GetBuildMemoryLimit()}) {
    SCOPED_TRACE(limit);
    BuildMemoryLimitScope scope(limit);
    EXPECT_EQ(Query(sql), expected);
  }
}

// Groups of two key columns, a text whose trailing blanks do not count and
// an integer, both with NULLs, over many groups whose rows interleave: the
// key the build looks a group up by must join exactly the rows that are
// equal, in memory and in the result table alike.
TEST_F(QueryTest, GroupsOfTwoKeysMatchAModelOfThem) {
  CreateTable("Visits",
              {{"ID", dtInteger}, {"Name", dtChar, 6}, {"Zone", dtInteger}, {"Qty", dtInteger}});
  const std::vector<Cell> names = {Cell("a"),  Cell("a "),  Cell("b"), Cell("bb"),
                                   Cell(),     Cell("c  "), Cell("ab")};
  struct Group {
    int64_t count = 0;
    int64_t counted = 0;
    std::optional<int64_t> sum;
    std::optional<int64_t> least;
  };
  auto trimmed = [](std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  };
  auto nameText = [&](const Cell& cell) {
    return std::holds_alternative<std::string>(cell) ? trimmed(std::get<std::string>(cell))
                                                     : std::string("NULL");
  };
  std::map<std::pair<std::string, std::string>, Group> oracle;
  std::vector<CellRow> rows;
  for (int64_t id = 1; id <= 900; ++id) {
    const Cell& name = names[size_t(id * 5 % 7)];
    const Cell zone = id % 11 == 0 ? Cell() : Cell(int64_t(id * 13 % 47));
    const Cell qty = id % 6 == 0 ? Cell() : Cell(int64_t(id % 9));
    rows.push_back({id, name, zone, qty});
    Group& group = oracle[{nameText(name), std::holds_alternative<int64_t>(zone)
                                               ? std::to_string(std::get<int64_t>(zone))
                                               : std::string("NULL")}];
    ++group.count;
    if (std::holds_alternative<int64_t>(qty)) {
      const int64_t value = std::get<int64_t>(qty);
      ++group.counted;
      group.sum = group.sum.value_or(0) + value;
      group.least = std::min(group.least.value_or(value), value);
    }
  }
  Insert("Visits", rows);
  auto text = [](const std::optional<int64_t>& value) {
    return value ? std::to_string(*value) : std::string("NULL");
  };
  ResultRows expected;
  for (const auto& [key, group] : oracle)
    expected.push_back({key.first, key.second, std::to_string(group.count),
                        std::to_string(group.counted), text(group.sum), text(group.least)});
  std::sort(expected.begin(), expected.end());
  ASSERT_GT(expected.size(), size_t(200));
  const std::string sql =
      "SELECT Name, Zone, COUNT(*), COUNT(Qty), SUM(Qty), MIN(Qty) FROM Visits GROUP BY Name, Zone";
  for (int64_t limit : {int64_t(0), int64_t(3000), TBRNQueryManager::GetBuildMemoryLimit()}) {
    SCOPED_TRACE(limit);
    BuildMemoryLimitScope scope(limit);
    ResultRows actual = Query(sql);
    // A group shows the name as one of its rows has it.
    for (auto& row : actual) row[0] = trimmed(row[0]);
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);
  }
}

// The first rows of an ordered RANGE are kept in memory when they fit;
// otherwise every row goes into the result table. The rows shown are the
// same.
TEST_F(QueryTest, AnOrderedRangeShowsTheSameRowsWhetherOrNotItsRowsFit) {
  CreateTable("Ranked", {{"ID", dtInteger}, {"Score", dtInteger}});
  std::vector<CellRow> rows;
  for (int64_t id = 1; id <= 60; ++id) rows.push_back({id, id % 4});
  Insert("Ranked", rows);
  // Score descending, equal scores in the order the rows are read.
  ResultRows expected;
  for (int64_t score = 3; score >= 0 && expected.size() < 25; --score)
    for (int64_t id = 1; id <= 60 && expected.size() < 25; ++id)
      if (id % 4 == score) expected.push_back({std::to_string(id), std::to_string(score)});
  expected.erase(expected.begin(), expected.begin() + 9);
  const struct {
    int64_t limit;
    int32_t resultRows;
  } cases[] = {{0, 60}, {TBRNQueryManager::GetBuildMemoryLimit(), 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    BuildMemoryLimitScope scope(c.limit);
    TBRNLocalStatementManager* statement =
        Prepare("SELECT ID, Score FROM Ranked ORDER BY Score DESC RANGE 10 TO 25");
    TBRNCursor* cursor = statement->ExecuteStatement();
    EXPECT_EQ(CursorRows(*cursor), expected);
    EXPECT_EQ(dynamic_cast<TBRNTableManager*>(statement->Query->ResultTable)->GetRowCount(),
              c.resultRows);
    Free(statement);
  }
}

// The first rows of an ordered RANGE against a model: the rows the WHERE
// leaves, in the order they were inserted (the order the build reads them,
// which breaks ties), stable-sorted by the ORDER BY and cut to the RANGE.
// The rows are inserted in a shuffled key order, so that a WHERE on the key
// walks its index in another order than the rows' own; NULLs, ties and
// texts differing only in case take part. Each query runs with the rows
// kept in memory and with every row written, and is read forward, backward
// and counted.
TEST_F(QueryTest, OrderedRangesMatchAStableSortOfTheRowsRead) {
  CreateTable("Draws", {{"ID", dtInteger}, {"A", dtInteger}, {"T", dtChar, 8}});
  std::mt19937 random(20261215);
  constexpr int64_t kRows = 700;
  std::vector<int64_t> ids(kRows);
  for (int64_t i = 0; i < kRows; ++i) ids[size_t(i)] = i + 1;
  std::shuffle(ids.begin(), ids.end(), random);
  const char* const texts[] = {"a", "A", "b", "B", "c", "C", "ab", "Ab"};
  struct TModelRow {
    int64_t Id;
    std::optional<int64_t> A;
    std::optional<std::string> T;
  };
  std::vector<TModelRow> model;
  std::vector<CellRow> cells;
  for (int64_t id : ids) {
    TModelRow row{id, std::nullopt, std::nullopt};
    if (random() % 7 != 0) row.A = int64_t(random() % 10);
    if (random() % 9 != 0) row.T = texts[random() % 8];
    model.push_back(row);
    cells.push_back({id, row.A ? Cell(*row.A) : Cell(), row.T ? Cell(*row.T) : Cell()});
  }
  Insert("Draws", cells);

  auto lower = [](std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // -1, 0, 1 with NULL lowest, as an ascending ORDER BY places it.
  auto compareA = [](const TModelRow& x, const TModelRow& y) {
    if (!x.A || !y.A) return int(bool(x.A)) - int(bool(y.A));
    return *x.A < *y.A ? -1 : *x.A > *y.A ? 1 : 0;
  };
  auto compareText = [&](const TModelRow& x, const TModelRow& y) {
    if (!x.T || !y.T) return int(bool(x.T)) - int(bool(y.T));
    const std::string a = lower(*x.T), b = lower(*y.T);
    return a < b ? -1 : a > b ? 1 : 0;
  };
  auto compareId = [](const TModelRow& x, const TModelRow& y) {
    return x.Id < y.Id ? -1 : x.Id > y.Id ? 1 : 0;
  };
  // The exact text order (bytes, upper case first).
  auto compareExact = [](const TModelRow& x, const TModelRow& y) {
    if (!x.T || !y.T) return int(bool(x.T)) - int(bool(y.T));
    return *x.T < *y.T ? -1 : *x.T > *y.T ? 1 : 0;
  };
  using TCompare = std::function<int(const TModelRow&, const TModelRow&)>;
  // Plain: the columns selected as they are, so that every result column
  // is copied from the row read (the text's exact order).
  struct TOrder {
    const char* Sql;
    std::vector<std::pair<TCompare, bool>> Keys;  // comparison, descending
    bool Plain = false;
  };
  const std::vector<TOrder> orders = {
      {"A", {{compareA, false}}},
      {"A DESC", {{compareA, true}}},
      {"A, ID DESC", {{compareA, false}, {compareId, true}}},
      {"N DESC, A", {{compareText, true}, {compareA, false}}},
      {"N", {{compareText, false}}},
      {"T DESC, ID", {{compareExact, true}, {compareId, false}}, true},
      {"A, T", {{compareA, false}, {compareExact, false}}, true},
      {"T", {{compareExact, false}}, true},
  };
  struct TWhere {
    const char* Sql;
    std::function<bool(const TModelRow&)> Keeps;
  };
  const std::vector<TWhere> wheres = {
      {"", [](const TModelRow&) { return true; }},
      {"WHERE ID > 150", [](const TModelRow& r) { return r.Id > 150; }},
      {"WHERE ID < 420", [](const TModelRow& r) { return r.Id < 420; }},
      {"WHERE ID BETWEEN 90 AND 610", [](const TModelRow& r) { return r.Id >= 90 && r.Id <= 610; }},
      {"WHERE A = 3", [](const TModelRow& r) { return r.A && *r.A == 3; }},
      {"WHERE ID > 5000", [](const TModelRow&) { return false; }},
  };
  const std::pair<int32_t, int32_t> ranges[] = {{1, 0},  {1, 1},    {1, 5},     {1, 100},
                                                {7, 30}, {1, 1000}, {640, 720}, {1, 700}};
  auto text = [](const TModelRow& r) {
    return std::vector<std::string>{std::to_string(r.Id), r.A ? std::to_string(*r.A) : "NULL",
                                    r.T ? *r.T : "NULL"};
  };
  for (const TOrder& order : orders)
    for (const TWhere& where : wheres) {
      std::vector<TModelRow> kept;
      for (const TModelRow& row : model)
        if (where.Keeps(row)) kept.push_back(row);
      std::stable_sort(kept.begin(), kept.end(), [&](const TModelRow& x, const TModelRow& y) {
        for (const auto& [compare, descending] : order.Keys) {
          const int c = compare(x, y);
          if (c != 0) return descending ? c > 0 : c < 0;
        }
        return false;
      });
      for (const auto& [start, end] : ranges) {
        ResultRows expected;
        for (int32_t n = start; n <= end && size_t(n) <= kept.size(); ++n)
          expected.push_back(text(kept[size_t(n) - 1]));
        ResultRows backward(expected.rbegin(), expected.rend());
        const std::string sql = std::string(order.Plain ? "SELECT ID, A, T FROM Draws "
                                                        : "SELECT ID, A, T COLLATE ANSI_CI AS N "
                                                          "FROM Draws ") +
                                std::string(where.Sql) + " ORDER BY " + order.Sql + " RANGE " +
                                std::to_string(start) + " TO " + std::to_string(end);
        for (int64_t limit : {TBRNQueryManager::GetBuildMemoryLimit(), int64_t(0)}) {
          SCOPED_TRACE(sql + (limit == 0 ? " (every row written)" : " (rows kept)"));
          BuildMemoryLimitScope scope(limit);
          TBRNLocalStatementManager* statement = Prepare(sql);
          TBRNCursor* cursor = statement->ExecuteStatement();
          ASSERT_NE(cursor, nullptr);
          EXPECT_EQ(CursorRows(*cursor), expected);
          EXPECT_EQ(cursor->GetRowCount(), int32_t(expected.size()));
          ResultRows read;
          std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
          for (bool on = cursor->LastRow(); on && !cursor->GetBof(); on = cursor->PriorRow()) {
            cursor->ReadRow(*row);
            std::vector<std::string> values;
            for (int32_t i = 0; i < cursor->GetCursorColumns().Count(); ++i)
              values.push_back(CellText(*row->Values.GetItem(
                  cursor->GetCursorColumns().GetColumn(i)->GetTableColumn()->Index)));
            read.push_back(std::move(values));
          }
          EXPECT_EQ(read, backward);
          Free(statement);
        }
      }
    }
}

}  // namespace
}  // namespace brn::testing
