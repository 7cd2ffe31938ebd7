// One prepared query executed again and again with other parameter values,
// its result cursors given back to the statement in between (which may
// re-key a live cursor instead of making a new one): every execution shows
// the rows of its own values and of the table as it stands then, a cursor
// the caller keeps goes on showing its own execution's rows, and a cursor
// carrying its user's state is never handed to the next execution.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "execution/cursors/indexed_local_cursor.h"
#include "execution/queries/query_test_support.h"
#include "foundation/values/param_value.h"
#include "metadata/catalog/indexes.h"
#include "storage/cursors/cursor_columns.h"
#include "storage/cursors/key_values.h"

namespace brn::testing {
namespace {

using RerunRows = std::vector<std::vector<std::string>>;

// Items: ID 1 to 40 (primary key), Qty = ID % 7 (indexed).
constexpr int64_t kRerunItems = 40;

struct ReexecutionTest : QueryTest {
  ReexecutionTest() {
    CreateTable("Items", {{"ID", dtInteger}, {"Qty", dtInteger}}, true, {"Qty"});
    std::vector<CellRow> rows;
    for (int64_t id = 1; id <= kRerunItems; ++id) rows.push_back({id, id % 7});
    Insert("Items", rows);
  }
  ~ReexecutionTest() override {
    for (TBRNLocalStatementManager*& statement : statements_) {
      try {
        if (statement != nullptr) Free(statement);
      } catch (...) {
      }
    }
  }

  TBRNLocalStatementManager* Statement(const std::string& sql) {
    TBRNLocalStatementManager* statement = Prepare(sql);
    statements_.push_back(statement);
    return statement;
  }
  static void Bind(TBRNLocalStatementManager& statement, const std::vector<int64_t>& values) {
    ASSERT_EQ(statement.Params->GetCount(), int32_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
      statement.Params->GetItem(int32_t(i))->SetAsBigInt(values[i]);
  }
  // Executes with values, reads every row and gives the cursor back.
  static RerunRows Run(TBRNLocalStatementManager& statement, const std::vector<int64_t>& values) {
    Bind(statement, values);
    TBRNCursor* cursor = statement.ExecuteStatement();
    if (cursor == nullptr) return {};
    RerunRows rows = CursorRows(*cursor);
    statement.ReturnCursor(cursor);
    return rows;
  }
  // Frees a cursor the way a caller that does not give it back does.
  void FreeCursor(TBRNCursor* cursor) {
    Shop->Cursors.RemoveObject(cursor, false);
    delete cursor;
  }

 private:
  std::vector<TBRNLocalStatementManager*> statements_;
};

RerunRows RerunIds(const std::vector<int64_t>& ids) {
  RerunRows rows;
  for (int64_t id : ids) rows.push_back({std::to_string(id)});
  return rows;
}

RerunRows SortedRerunRows(RerunRows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

struct RerunCase {
  const char* Sql;
  bool Ordered;  // the query fixes the order of its rows
  std::vector<std::vector<int64_t>> Runs;
  std::function<RerunRows(const std::vector<int64_t>&)> Oracle;
};

TEST_F(ReexecutionTest, EveryExecutionShowsTheRowsOfItsOwnParameters) {
  const RerunCase cases[] = {
      {"SELECT ID, Qty FROM Items WHERE ID = ?",
       true,
       {{5}, {12}, {99}, {5}},
       [](const std::vector<int64_t>& p) {
         if (p[0] < 1 || p[0] > kRerunItems) return RerunRows{};
         return RerunRows{{std::to_string(p[0]), std::to_string(p[0] % 7)}};
       }},
      {"SELECT ID FROM Items WHERE ID BETWEEN ? AND ?",
       true,
       {{3, 6}, {30, 45}, {8, 7}, {3, 6}},
       [](const std::vector<int64_t>& p) {
         std::vector<int64_t> ids;
         for (int64_t id = std::max<int64_t>(p[0], 1); id <= std::min(p[1], kRerunItems); ++id)
           ids.push_back(id);
         return RerunIds(ids);
       }},
      // Ordered by the index on Qty; equal Qty in the order the rows were
      // stored, which is ID order.
      {"SELECT ID, Qty FROM Items WHERE Qty BETWEEN ? AND ? ORDER BY Qty",
       true,
       {{2, 3}, {5, 6}, {2, 3}},
       [](const std::vector<int64_t>& p) {
         RerunRows rows;
         for (int64_t qty = p[0]; qty <= p[1]; ++qty)
           for (int64_t id = 1; id <= kRerunItems; ++id)
             if (id % 7 == qty) rows.push_back({std::to_string(id), std::to_string(qty)});
         return rows;
       }},
      // An equality on one index while the rows show in the order of the
      // same index (every row of the key is shown) or of another one (the
      // keys the lookup met bound nothing in that order).
      {"SELECT ID, Qty FROM Items WHERE Qty = ? ORDER BY Qty",
       true,
       {{2}, {0}, {9}, {2}},
       [](const std::vector<int64_t>& p) {
         RerunRows rows;
         for (int64_t id = 1; id <= kRerunItems; ++id)
           if (id % 7 == p[0]) rows.push_back({std::to_string(id), std::to_string(p[0])});
         return rows;
       }},
      {"SELECT ID, Qty FROM Items WHERE Qty = ? ORDER BY ID DESC",
       true,
       {{4}, {6}, {4}},
       [](const std::vector<int64_t>& p) {
         RerunRows rows;
         for (int64_t id = kRerunItems; id >= 1; --id)
           if (id % 7 == p[0]) rows.push_back({std::to_string(id), std::to_string(p[0])});
         return rows;
       }},
      {"SELECT ID, Qty FROM Items WHERE ID = ? ORDER BY Qty",
       true,
       {{13}, {40}, {0}, {13}},
       [](const std::vector<int64_t>& p) {
         if (p[0] < 1 || p[0] > kRerunItems) return RerunRows{};
         return RerunRows{{std::to_string(p[0]), std::to_string(p[0] % 7)}};
       }},
      {"SELECT A.ID, B.ID FROM Items A INNER JOIN Items B ON B.ID = A.ID + 1 WHERE A.Qty = ?",
       false,
       {{3}, {6}, {3}},
       [](const std::vector<int64_t>& p) {
         RerunRows rows;
         for (int64_t id = 1; id < kRerunItems; ++id)
           if (id % 7 == p[0]) rows.push_back({std::to_string(id), std::to_string(id + 1)});
         return rows;
       }},
      {"SELECT COUNT(*), SUM(ID) FROM Items WHERE Qty = ?",
       true,
       {{1}, {4}, {9}, {1}},
       [](const std::vector<int64_t>& p) {
         int64_t count = 0, sum = 0;
         for (int64_t id = 1; id <= kRerunItems; ++id)
           if (id % 7 == p[0]) ++count, sum += id;
         return RerunRows{{std::to_string(count), count == 0 ? "NULL" : std::to_string(sum)}};
       }},
      // Conditions read row by row, their compiled form kept from one
      // execution to the next: each still reads its own execution's values.
      {"SELECT ID FROM Items WHERE ID + Qty > ?",
       true,
       {{40}, {44}, {10}, {40}},
       [](const std::vector<int64_t>& p) {
         std::vector<int64_t> ids;
         for (int64_t id = 1; id <= kRerunItems; ++id)
           if (id + id % 7 > p[0]) ids.push_back(id);
         return RerunIds(ids);
       }},
      {"SELECT ID FROM Items WHERE Qty * 2 = ? AND ID < ?",
       true,
       {{4, 20}, {12, 41}, {4, 41}, {5, 41}},
       [](const std::vector<int64_t>& p) {
         std::vector<int64_t> ids;
         for (int64_t id = 1; id < std::min(p[1], kRerunItems + 1); ++id)
           if ((id % 7) * 2 == p[0]) ids.push_back(id);
         return RerunIds(ids);
       }},
      // A subquery inside the condition, prepared for each execution.
      {"SELECT ID FROM Items WHERE Qty = (SELECT MAX(Qty) FROM Items WHERE ID < ?)",
       true,
       {{4}, {7}, {2}, {4}},
       [](const std::vector<int64_t>& p) {
         int64_t most = -1;
         for (int64_t id = 1; id < p[0] && id <= kRerunItems; ++id) most = std::max(most, id % 7);
         std::vector<int64_t> ids;
         for (int64_t id = 1; id <= kRerunItems; ++id)
           if (id % 7 == most) ids.push_back(id);
         return RerunIds(ids);
       }},
      {"SELECT Qty, COUNT(*) FROM Items WHERE ID > ? GROUP BY Qty",
       false,
       {{30}, {36}, {30}},
       [](const std::vector<int64_t>& p) {
         RerunRows rows;
         for (int64_t qty = 0; qty < 7; ++qty) {
           int64_t count = 0;
           for (int64_t id = p[0] + 1; id <= kRerunItems; ++id) count += id % 7 == qty ? 1 : 0;
           if (count > 0) rows.push_back({std::to_string(qty), std::to_string(count)});
         }
         return rows;
       }},
  };
  for (const RerunCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TBRNLocalStatementManager& statement = *Statement(c.Sql);
    for (const std::vector<int64_t>& values : c.Runs) {
      SCOPED_TRACE("first value " + std::to_string(values[0]));
      const RerunRows rows = Run(statement, values);
      if (c.Ordered)
        EXPECT_EQ(rows, c.Oracle(values));
      else
        EXPECT_EQ(SortedRerunRows(rows), SortedRerunRows(c.Oracle(values)));
    }
  }
}

TEST_F(ReexecutionTest, ACursorTheCallerKeepsShowsItsOwnExecutionsRows) {
  TBRNLocalStatementManager& statement =
      *Statement("SELECT ID FROM Items WHERE ID BETWEEN ? AND ?");
  Bind(statement, {1, 3});
  TBRNCursor* kept = statement.ExecuteStatement();
  ASSERT_NE(kept, nullptr);
  // Two executions whose cursors go back to the statement: the second one
  // may be the first one re-keyed, never the kept one.
  EXPECT_EQ(Run(statement, {10, 11}), RerunIds({10, 11}));
  Bind(statement, {20, 21});
  TBRNCursor* second = statement.ExecuteStatement();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, kept);
  EXPECT_EQ(CursorRows(*second), RerunIds({20, 21}));
  EXPECT_EQ(CursorRows(*kept), RerunIds({1, 2, 3}));
  statement.ReturnCursor(second);
  EXPECT_EQ(Run(statement, {2, 5}), RerunIds({2, 3, 4, 5}));
  EXPECT_EQ(CursorRows(*kept), RerunIds({1, 2, 3}));
  FreeCursor(kept);
  EXPECT_EQ(Run(statement, {39, 41}), RerunIds({39, 40}));
}

TEST_F(ReexecutionTest, AWriteBetweenExecutionsIsSeenByTheNext) {
  TBRNLocalStatementManager& point = *Statement("SELECT ID, Qty FROM Items WHERE ID = ?");
  TBRNLocalStatementManager& range = *Statement("SELECT ID FROM Items WHERE ID BETWEEN ? AND ?");
  // The inner table is walked by its join filter alone, its rows read in
  // place from the filter: a write must reach the next execution's walk.
  TBRNLocalStatementManager& join = *Statement(
      "SELECT A.ID, B.ID FROM Items A INNER JOIN Items B ON B.ID = A.ID + 1 "
      "WHERE A.ID BETWEEN ? AND ?");
  auto joined = [&] { return SortedRerunRows(Run(join, {37, 45})); };
  EXPECT_EQ(Run(point, {41}), RerunRows{});
  EXPECT_EQ(Run(range, {39, 45}), RerunIds({39, 40}));
  EXPECT_EQ(joined(), (RerunRows{{"37", "38"}, {"38", "39"}, {"39", "40"}}));

  // This session writes.
  Insert("Items", {{int64_t(41), int64_t(6)}});
  EXPECT_EQ(Run(point, {41}), (RerunRows{{"41", "6"}}));
  EXPECT_EQ(Run(range, {39, 45}), RerunIds({39, 40, 41}));
  EXPECT_EQ(joined(), (RerunRows{{"37", "38"}, {"38", "39"}, {"39", "40"}, {"40", "41"}}));
  TBRNLocalStatementManager& remove = *Statement("DELETE FROM Items WHERE ID = ?");
  Bind(remove, {40});
  remove.ExecuteStatement();
  EXPECT_EQ(Run(range, {39, 45}), RerunIds({39, 41}));
  EXPECT_EQ(joined(), (RerunRows{{"37", "38"}, {"38", "39"}}));

  // Another process writes.
  ASSERT_EQ(InsertFromChild("Items", {{int64_t(42), int64_t(0)}, {int64_t(43), int64_t(1)}}), 0);
  EXPECT_EQ(Run(point, {43}), (RerunRows{{"43", "1"}}));
  EXPECT_EQ(Run(range, {39, 45}), RerunIds({39, 41, 42, 43}));
  EXPECT_EQ(joined(), (RerunRows{{"37", "38"}, {"38", "39"}, {"41", "42"}, {"42", "43"}}));
}

// A view over a derived table filters by the value the derived table
// computes; a view over that one computes a value of its own over the same
// cursor, which lays out a longer row. A write to the table makes the join
// build that filter again at the next execution: it must read rows of the
// cursor's layout as it stands.
TEST_F(ReexecutionTest, AFilterOnAComputedValueBuiltAgainReadsTheOuterViewsRow) {
  for (const char* sql :
       {"CREATE VIEW Kept AS SELECT d.ID AS ID, d.Q AS Q FROM "
        "(SELECT ID, Qty + 0 AS Q FROM Items) AS d WHERE d.Q = d.Q",
        "CREATE VIEW Next AS SELECT k.ID AS ID, k.Q + 1 AS N FROM Kept AS k"}) {
    Execute(*Shop, sql);
  }
  struct Case {
    const char* Change;
    RerunRows Expected;  // ID 1 to 3 and Next's N
  };
  const std::vector<Case> cases = {
      {"UPDATE Items SET Qty = Qty + 10 WHERE ID = 2", {{"1", "2"}, {"2", "13"}, {"3", "4"}}},
      {"DELETE FROM Items WHERE ID = 3", {{"1", "2"}, {"2", "13"}}},
      {"INSERT INTO Items (ID, Qty) VALUES (0, 5)", {{"0", "6"}, {"1", "2"}, {"2", "13"}}},
  };
  for (const char* join : {"INNER", "LEFT"}) {
    TBRNLocalStatementManager& statement =
        *Statement(std::string("SELECT i.ID, n.N FROM Items AS i ") + join +
                   " JOIN Next AS n ON n.ID = i.ID WHERE i.ID <= 3");
    EXPECT_EQ(SortedRerunRows(Run(statement, {})),
              (RerunRows{{"1", "2"}, {"2", "3"}, {"3", "4"}}));
    for (const Case& c : cases) {
      Execute(*Shop, c.Change);
      EXPECT_EQ(SortedRerunRows(Run(statement, {})), c.Expected) << join << " after " << c.Change;
    }
    // The next join starts from the table as the fixture made it.
    for (const char* undo : {"DELETE FROM Items WHERE ID = 0",
                             "INSERT INTO Items (ID, Qty) VALUES (3, 3)",
                             "UPDATE Items SET Qty = 2 WHERE ID = 2"}) {
      Execute(*Shop, undo);
    }
  }
}

// A view over a derived table that is a live result over an aggregate
// view: the derived table's condition reads two other tables through an IN
// subquery and a NOT EXISTS inside it. A prepared query that builds its
// result over the view builds it again after a change to either of them.
TEST_F(ReexecutionTest, AResultOverALiveDerivedTableFollowsTheTablesItsConditionsRead) {
  for (const char* sql :
       {"CREATE TABLE Counted (ID INTEGER, C VARCHAR(4))",
        "INSERT INTO Counted (ID, C) VALUES (1, 'ab')",
        "CREATE TABLE Wanted (A INTEGER, B INTEGER)",
        "INSERT INTO Wanted (A, B) VALUES (1, 2)",
        "CREATE TABLE Blocking (B INTEGER)",
        "INSERT INTO Blocking (B) VALUES (2)",
        "CREATE VIEW Totals AS SELECT COUNT(*) AS N, MAX(u.C) AS Z FROM Counted AS u",
        "CREATE VIEW Allowed AS SELECT d.N AS N, d.Z AS Z FROM (SELECT s.N AS N, s.Z AS Z "
        "FROM Totals AS s WHERE s.N IN (SELECT w.A FROM Wanted AS w WHERE NOT EXISTS "
        "(SELECT b.B FROM Blocking AS b WHERE b.B = w.B GROUP BY b.B))) AS d"}) {
    Execute(*Shop, sql);
  }
  const auto change = [&](const char* sql) { Execute(*Shop, sql); };
  for (const char* sql : {"SELECT COUNT(*) FROM Allowed",
                          "SELECT COUNT(*) FROM (SELECT DISTINCT a.Z AS Z FROM Allowed AS a) AS g"}) {
    TBRNLocalStatementManager& statement = *Statement(sql);
    EXPECT_EQ(Run(statement, {}), RerunRows{{"0"}}) << sql;
    change("DELETE FROM Blocking");
    EXPECT_EQ(Run(statement, {}), RerunRows{{"1"}}) << sql << " after the NOT EXISTS table";
    change("UPDATE Wanted SET A = 5");
    EXPECT_EQ(Run(statement, {}), RerunRows{{"0"}}) << sql << " after the IN table";
    change("UPDATE Wanted SET A = 1");
    change("INSERT INTO Blocking (B) VALUES (2)");
    EXPECT_EQ(Run(statement, {}), RerunRows{{"0"}}) << sql << " after the NOT EXISTS table";
  }
}

// Several prepared statements read one live view, whose query (and the
// record of the tables it read) is the view's, shared by all of them: a
// change to a table only the view's conditions read reaches every
// statement, whichever of them runs first after it.
TEST_F(ReexecutionTest, EveryStatementOverOneLiveViewSeesWhatItsConditionsRead) {
  for (const char* sql :
       {"CREATE TABLE Counted (ID INTEGER, C VARCHAR(4))",
        "INSERT INTO Counted (ID, C) VALUES (1, 'ab')",
        "CREATE TABLE Wanted (A INTEGER, B INTEGER)",
        "INSERT INTO Wanted (A, B) VALUES (1, 2)",
        "CREATE TABLE Blocking (B INTEGER)",
        "INSERT INTO Blocking (B) VALUES (2)",
        "CREATE VIEW Allowed AS SELECT s.ID AS N, s.C AS Z FROM Counted AS s WHERE s.ID IN "
        "(SELECT w.A FROM Wanted AS w WHERE NOT EXISTS "
        "(SELECT b.B FROM Blocking AS b WHERE b.B = w.B))",
        "CREATE VIEW Derived AS SELECT d.N AS N, d.Z AS Z FROM (SELECT s.ID AS N, s.C AS Z "
        "FROM Counted AS s WHERE s.ID IN (SELECT w.A FROM Wanted AS w WHERE NOT EXISTS "
        "(SELECT b.B FROM Blocking AS b WHERE b.B = w.B))) AS d"}) {
    Execute(*Shop, sql);
  }
  const auto change = [&](const char* sql) { Execute(*Shop, sql); };
  // Two statements of each text, and each view read by two texts.
  std::vector<std::pair<std::string, TBRNLocalStatementManager*>> statements;
  for (const char* view : {"Allowed", "Derived"})
    for (const std::string& sql :
         {std::string("SELECT COUNT(*) FROM ") + view,
          std::string("SELECT COUNT(*) FROM (SELECT DISTINCT a.Z AS Z FROM ") + view +
              " AS a) AS g"})
      for (int copy = 0; copy < 2; ++copy) statements.emplace_back(sql, Statement(sql));
  const auto runAll = [&](const std::string& expected, bool reversed, const char* after) {
    std::vector<std::pair<std::string, TBRNLocalStatementManager*>> order = statements;
    if (reversed) std::reverse(order.begin(), order.end());
    for (const auto& [sql, statement] : order)
      EXPECT_EQ(Run(*statement, {}), RerunRows{{expected}}) << sql << " after " << after;
  };
  runAll("0", false, "nothing");
  struct Step {
    const char* Change;
    const char* Expected;
  };
  const Step steps[] = {
      {"DELETE FROM Blocking", "1"},
      {"UPDATE Wanted SET A = 5", "0"},
      {"UPDATE Wanted SET A = 1", "1"},
      {"INSERT INTO Blocking (B) VALUES (2)", "0"},
  };
  for (bool reversed : {false, true})
    for (const Step& step : steps) {
      change(step.Change);
      runAll(step.Expected, reversed, step.Change);
    }
}

// A view's correlated subquery keeps its results per outer value while the
// tables it reads stay unchanged; a statement that keeps the view open keeps
// them past its own execution. After a change the first outer value run
// again finds the change: the results kept for the other values are of the
// tables before it and must go too.
TEST_F(ReexecutionTest, AViewsSubqueryKeepsNoResultOfTheTablesBeforeAChange) {
  for (const char* sql : {"CREATE TABLE Kinds (ID INTEGER, A INTEGER)",
                          "INSERT INTO Kinds (ID, A) VALUES (2, -2)",
                          "INSERT INTO Kinds (ID, A) VALUES (3, -2)",
                          "CREATE VIEW Same AS SELECT k.A AS X FROM Kinds AS k",
                          "CREATE VIEW FromTable AS SELECT s.A AS X, (SELECT COUNT(*) FROM Kinds "
                          "AS u WHERE u.A = s.A) AS N FROM Kinds AS s",
                          "CREATE VIEW FromView AS SELECT s.A AS X, (SELECT COUNT(*) FROM Same "
                          "AS u WHERE u.X = s.A) AS N FROM Kinds AS s"}) {
    Execute(*Shop, sql);
  }
  const auto change = [&](const char* sql) { Execute(*Shop, sql); };
  for (const char* view : {"FromTable", "FromView"}) {
    const std::string sql = std::string("SELECT X, N FROM ") + view;
    TBRNLocalStatementManager& held = *Statement(sql);
    EXPECT_EQ(Run(held, {}), (RerunRows{{"-2", "2"}, {"-2", "2"}})) << view;
    // The row of ID 2 comes first and runs the subquery for -1.
    change("UPDATE Kinds SET A = -1 WHERE ID = 2");
    EXPECT_EQ(SortedRerunRows(Query(sql)), (RerunRows{{"-1", "1"}, {"-2", "1"}})) << view;
    EXPECT_EQ(SortedRerunRows(Run(held, {})), (RerunRows{{"-1", "1"}, {"-2", "1"}})) << view;
    change("UPDATE Kinds SET A = -2 WHERE ID = 2");
    EXPECT_EQ(SortedRerunRows(Run(held, {})), (RerunRows{{"-2", "2"}, {"-2", "2"}})) << view;
  }
}

// Among many rows a key lookup's row is a small share of the table: the
// ordered live cursor then bounds its index walk by the keys of its rows,
// which the lookup's own index walk met. Those keys are the ones of this
// execution's value and of the table as it stands now, and they bound
// nothing in the order of another index.
TEST_F(ReexecutionTest, AKeyLookupAmongManyRowsShowsTheRowOfItsOwnValue) {
  std::vector<CellRow> more;
  for (int64_t id = kRerunItems + 1; id <= 200; ++id) more.push_back({id, id % 7});
  Insert("Items", more);
  auto oracle = [](int64_t id) {
    return id < 1 || id > 200 ? RerunRows{}
                              : RerunRows{{std::to_string(id), std::to_string(id % 7)}};
  };
  TBRNLocalStatementManager& byId = *Statement("SELECT ID, Qty FROM Items WHERE ID = ?");
  TBRNLocalStatementManager& byQty =
      *Statement("SELECT ID, Qty FROM Items WHERE ID = ? ORDER BY Qty");
  for (TBRNLocalStatementManager* statement : {&byId, &byQty}) {
    for (int64_t id : {13, 150, 0, 13, 200, 201}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(Run(*statement, {id}), oracle(id));
    }
  }
  // Rows written between executions, by this session and by another
  // process, are found by the next lookup.
  Insert("Items", {{int64_t(201), int64_t(3)}});
  EXPECT_EQ(Run(byId, {201}), (RerunRows{{"201", "3"}}));
  EXPECT_EQ(Run(byQty, {201}), (RerunRows{{"201", "3"}}));
  ASSERT_EQ(InsertFromChild("Items", {{int64_t(202), int64_t(5)}}), 0);
  EXPECT_EQ(Run(byId, {202}), (RerunRows{{"202", "5"}}));
  EXPECT_EQ(Run(byQty, {202}), (RerunRows{{"202", "5"}}));
  EXPECT_EQ(Run(byId, {13}), oracle(13));
}

// A range on a secondary index whose rows lie scattered in the order of the
// primary key, in a query without ORDER BY: the result cursor walks the
// range in that index's order, never hunting the rows one by one in key
// order (no order of the visible keys is made). Every execution shows the
// rows of its own range and of the table as it stands then, whether its
// cursor was given back to the statement or freed by the caller.
TEST_F(ReexecutionTest, ARangeOnASecondaryIndexWalksThatIndex) {
  constexpr int64_t kRows = 2000;
  CreateTable("Scattered", {{"ID", dtInteger}, {"K", dtInteger}}, true, {"K"});
  std::vector<CellRow> rows;
  for (int64_t id = 1; id <= kRows; ++id) rows.push_back({id, id * 7919 % kRows});
  Insert("Scattered", rows);
  std::vector<std::pair<int64_t, int64_t>> present;  // (K, ID)
  for (int64_t id = 1; id <= kRows; ++id) present.push_back({id * 7919 % kRows, id});
  auto oracle = [&](int64_t low, int64_t high) {
    RerunRows expected;
    for (const auto& [k, id] : present)
      if (k >= low && k <= high) expected.push_back({std::to_string(id), std::to_string(k)});
    return SortedRerunRows(expected);
  };
  TBRNLocalStatementManager& range =
      *Statement("SELECT ID, K FROM Scattered WHERE K BETWEEN ? AND ?");
  // Executes, reads, checks the walk and frees the cursor one way or the
  // other.
  auto run = [&](int64_t low, int64_t high, bool giveBack) {
    Bind(range, {low, high});
    TBRNCursor* cursor = range.ExecuteStatement();
    EXPECT_NE(cursor, nullptr);
    if (cursor == nullptr) return RerunRows{};
    RerunRows result = SortedRerunRows(CursorRows(*cursor));
    auto* indexed = dynamic_cast<TBRNIndexedLocalCursor*>(cursor);
    EXPECT_NE(indexed, nullptr);
    if (indexed != nullptr) {
      EXPECT_EQ(indexed->VisibleOrdersMade, 0);
    }
    if (giveBack) {
      range.ReturnCursor(cursor);
    } else {
      FreeCursor(cursor);
    }
    return result;
  };
  for (bool giveBack : {true, false}) {
    SCOPED_TRACE(giveBack ? "given back" : "freed");
    for (auto [low, high] : {std::pair<int64_t, int64_t>{100, 119}, {0, 9}, {1990, 2005},
                             {500, 499}, {100, 119}}) {
      SCOPED_TRACE(low);
      EXPECT_EQ(run(low, high, giveBack), oracle(low, high));
    }
  }
  // Rows written between executions reach the next one.
  Insert("Scattered", {{int64_t(kRows + 1), int64_t(105)}});
  present.push_back({105, kRows + 1});
  EXPECT_EQ(run(100, 119, true), oracle(100, 119));
  ASSERT_EQ(InsertFromChild("Scattered", {{int64_t(kRows + 2), int64_t(110)}}), 0);
  present.push_back({110, kRows + 2});
  EXPECT_EQ(run(100, 119, true), oracle(100, 119));
}

// The execution leaves its result cursor on the first row, and the caller's
// first move is FirstRow again: that move stays put only while the cursor
// still stands there over an unchanged table. A row written since in front
// of the first, or a move away, takes it to the new first row.
TEST_F(ReexecutionTest, TheCallersFirstRowAfterTheExecutionSeesWhatChangedSince) {
  TBRNLocalStatementManager& range = *Statement("SELECT ID FROM Items WHERE ID BETWEEN ? AND ?");
  auto firstId = [](TBRNCursor& cursor) -> std::string {
    if (!cursor.FirstRow() || cursor.GetEof()) return "none";
    std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
    cursor.ReadRow(*row);
    return CellText(
        *row->Values.GetItem(cursor.GetCursorColumns().GetColumn(0)->GetTableColumn()->Index));
  };
  struct {
    int64_t Written;  // written between the execution and the first move; 0: none
    const char* First;
  } const cases[] = {{0, "1"}, {-1, "-1"}, {0, "-1"}, {-2, "-2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Written);
    Bind(range, {-10, 2});
    TBRNCursor* cursor = range.ExecuteStatement();  // a new cursor, then the re-keyed one
    ASSERT_NE(cursor, nullptr);
    if (c.Written != 0) Insert("Items", {{c.Written, int64_t(0)}});
    EXPECT_EQ(firstId(*cursor), c.First);
    ASSERT_TRUE(cursor->NextRow());
    EXPECT_EQ(firstId(*cursor), c.First);
    range.ReturnCursor(cursor);
  }
  EXPECT_EQ(Run(range, {-10, 2}), RerunIds({-2, -1, 1, 2}));
}

TEST_F(ReexecutionTest, ACursorCarryingItsUsersStateIsNotReKeyed) {
  TBRNLocalStatementManager& statement =
      *Statement("SELECT ID, Qty FROM Items WHERE ID BETWEEN ? AND ?");
  struct StateCase {
    const char* What;
    std::function<void(TBRNCursor&)> Change;
  };
  const StateCase cases[] = {
      {"a user filter",
       [](TBRNCursor& cursor) {
         cursor.ActivateFilter(cursor.CreateFilter("Qty = 1", false, false, false));
       }},
      {"a key range",
       [](TBRNCursor& cursor) {
         TBRNContainedCursorKeyValues start(&cursor), end(&cursor);
         start.GetItem(0)->SetAsInteger(15);
         end.GetItem(0)->SetAsInteger(15);
         cursor.SetRange(start, end);
       }},
      {"a sequence range", [](TBRNCursor& cursor) { cursor.SetSequenceRange(2, 2); }},
      {"a locked row",
       [](TBRNCursor& cursor) {
         auto row = cursor.CreateRow();
         cursor.FirstRow();
         cursor.GetCurrentRow(*row, false);
         cursor.LockRow(*row);
       }},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.What);
    Bind(statement, {1, 20});
    TBRNCursor* cursor = statement.ExecuteStatement();
    ASSERT_NE(cursor, nullptr);
    c.Change(*cursor);
    statement.ReturnCursor(cursor);
    Bind(statement, {1, 20});
    TBRNCursor* next = statement.ExecuteStatement();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(CursorRows(*next).size(), 20u) << "no filter or range went on";
    next->FirstRow();
    EXPECT_FALSE(next->IsRowLocked()) << "no lock went on";
    statement.ReturnCursor(next);
  }
}

// However its owner frees a result cursor, the statement takes it back for
// its next execution, and a cursor its caller switched to another index
// never comes back in that order: the next execution shows the query's own.
TEST_F(ReexecutionTest, EveryWayOfFreeingGivesTheCursorBackAndTheNextStartsAsNew) {
  TBRNLocalStatementManager& statement =
      *Statement("SELECT ID, Qty FROM Items WHERE ID >= ? ORDER BY ID");
  struct FreeCase {
    const char* How;
    std::function<void(TBRNCursor*)> Free;
  };
  const FreeCase frees[] = {
      {"ReturnCursor", [&](TBRNCursor* cursor) { statement.ReturnCursor(cursor); }},
      {"TakeObject", [&](TBRNCursor* cursor) { Shop->Cursors.TakeObject(cursor).reset(); }},
      {"RemoveObject and delete", [&](TBRNCursor* cursor) { FreeCursor(cursor); }},
  };
  auto byQtyIndex = [](TBRNCursor& cursor) {
    TBRNCursorIndexes& indexes = cursor.GetIndexes();
    for (int32_t i = 0; i < indexes.Count(); ++i)
      if (indexes.GetItem(i)->IndexType != kIndexPrimaryKey) return i;
    return -1;
  };
  // ID 30 to 40 by ID; by the index on Qty they would come 35, 36, 30, ...
  RerunRows expected;
  for (int64_t id = 30; id <= kRerunItems; ++id)
    expected.push_back({std::to_string(id), std::to_string(id % 7)});
  for (const FreeCase& c : frees) {
    for (const bool switched : {false, true}) {
      SCOPED_TRACE(std::string(c.How) + (switched ? ", switched to Qty" : ""));
      Bind(statement, {30});
      TBRNCursor* cursor = statement.ExecuteStatement();
      ASSERT_NE(cursor, nullptr);
      if (switched) {
        const int32_t byQty = byQtyIndex(*cursor);
        ASSERT_GE(byQty, 0);
        cursor->SetActiveIndex(byQty);
        ASSERT_EQ(CursorRows(*cursor).front(), (std::vector<std::string>{"35", "0"}));
      }
      c.Free(cursor);
      EXPECT_EQ(statement.Query->HasSpareCursor(), !switched) << "kept for the next execution";
      Bind(statement, {30});
      TBRNCursor* next = statement.ExecuteStatement();
      ASSERT_NE(next, nullptr);
      EXPECT_FALSE(statement.Query->HasSpareCursor());
      EXPECT_EQ(CursorRows(*next), expected);
      statement.ReturnCursor(next);
    }
  }
}

// A cursor given back serves the next execution only under the name that
// execution asks for: a new name, the statement's or one its caller gave
// the cursor, makes a new cursor of the asked name.
TEST_F(ReexecutionTest, AKeptCursorServesOnlyTheNameAskedFor) {
  TBRNLocalStatementManager& statement = *Statement("SELECT ID FROM Items WHERE ID = ?");
  struct RenameCase {
    const char* How;
    std::function<void(TBRNCursor&)> Rename;
  };
  const RenameCase renames[] = {
      {"the statement's", [&](TBRNCursor&) { statement.CursorName += "X"; }},
      {"the caller's", [](TBRNCursor& cursor) { cursor.Name += "Y"; }},
  };
  int64_t id = 3;
  for (const RenameCase& c : renames) {
    SCOPED_TRACE(c.How);
    Bind(statement, {id});
    TBRNCursor* cursor = statement.ExecuteStatement();
    ASSERT_NE(cursor, nullptr);
    c.Rename(*cursor);
    statement.ReturnCursor(cursor);
    Bind(statement, {++id});
    TBRNCursor* next = statement.ExecuteStatement();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->Name, statement.CursorName);
    EXPECT_EQ(CursorRows(*next), RerunIds({id}));
    statement.ReturnCursor(next);
  }
}

TEST_F(ReexecutionTest, GivingBackAForeignCursorIsRefusedAndLeavesItOpen) {
  TBRNLocalStatementManager& first = *Statement("SELECT ID FROM Items WHERE ID = ?");
  TBRNLocalStatementManager& other = *Statement("SELECT ID FROM Items WHERE ID = ?");
  Bind(other, {7});
  TBRNCursor* cursor = other.ExecuteStatement();
  ASSERT_NE(cursor, nullptr);
  Bind(first, {8});
  first.ReturnCursor(first.ExecuteStatement());
  EXPECT_THROW(first.ReturnCursor(cursor), std::invalid_argument);
  EXPECT_EQ(CursorRows(*cursor), RerunIds({7}));
  other.ReturnCursor(cursor);
  EXPECT_THROW(other.ReturnCursor(cursor), std::invalid_argument) << "given back twice";
}

// A structure change from the session that prepared statements on the
// table goes through: the statements let the table go and prepare again
// at their next execution, which shows the table as it is then (the
// parameter values set before the change still hold). A result cursor
// that its caller still holds keeps the table in use.
TEST_F(ReexecutionTest, AStructureChangeReachesTheSessionsPreparedStatements) {
  struct StructureCase {
    const char* Table;
    std::string Change;
    // Every column of ID 5 after the change; empty: the table is gone.
    RerunRows Changed;
  };
  const StructureCase cases[] = {
      {"Added", "ALTER TABLE Added ADD COLUMN Label VARCHAR(30) DEFAULT 'x' AT 1",
       {{"x", "5", "5"}}},
      {"Widened", "ALTER TABLE Widened ALTER COLUMN Qty AS VARCHAR(40)", {{"5", "5"}}},
      {"Optimized", "OPTIMIZE TABLE Optimized", {{"5", "5"}}},
      // Fewer columns than the statement was prepared with.
      {"Narrowed", "ALTER TABLE Narrowed DROP COLUMN Qty", {{"5"}}},
      {"Dropped", "DROP TABLE Dropped", {}},
  };
  for (const StructureCase& c : cases) {
    SCOPED_TRACE(c.Change);
    const std::string table = c.Table;
    CreateTable(table, {{"ID", dtInteger}, {"Qty", dtInteger}}, true,
                table == "Narrowed" ? std::vector<std::string>{} : std::vector<std::string>{"Qty"});
    Insert(table, {{int64_t(4), int64_t(4)}, {int64_t(5), int64_t(5)}, {int64_t(6), int64_t(6)}});
    TBRNLocalStatementManager* point = Prepare("SELECT * FROM " + table + " WHERE ID = ?");
    TBRNLocalStatementManager* range =
        Prepare("SELECT ID FROM " + table + " WHERE ID BETWEEN ? AND ?");
    TBRNLocalStatementManager* insert =
        Prepare("INSERT INTO " + table + " (ID) VALUES (?)");
    EXPECT_EQ(Run(*point, {5}), (RerunRows{{"5", "5"}}));
    EXPECT_EQ(Run(*range, {4, 6}), RerunIds({4, 5, 6}));
    Bind(*insert, {7});
    insert->ExecuteStatement();
    Bind(*insert, {8});
    EXPECT_NO_THROW(Query(c.Change));
    if (c.Changed.empty()) {
      EXPECT_THROW(Run(*point, {5}), EBRNException);
      EXPECT_THROW(insert->ExecuteStatement(), EBRNException);
    } else {
      for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(Run(*point, {5}), c.Changed) << "run " << run;
        EXPECT_EQ(Run(*range, {4, 9}), RerunIds({4, 5, 6, 7})) << "run " << run;
      }
      // The value bound before the change.
      EXPECT_NO_THROW(insert->ExecuteStatement());
      EXPECT_EQ(Run(*range, {4, 9}), RerunIds({4, 5, 6, 7, 8}));
    }
    Free(point);
    Free(range);
    Free(insert);
  }
  // A cursor the caller holds keeps the table; given back, it no longer does.
  TBRNLocalStatementManager& held = *Statement("SELECT ID FROM Items WHERE ID = ?");
  Bind(held, {3});
  TBRNCursor* cursor = held.ExecuteStatement();
  ASSERT_NE(cursor, nullptr);
  try {
    Query("ALTER TABLE Items ADD COLUMN Note VARCHAR(10)");
    ADD_FAILURE() << "the table was changed under an open cursor";
  } catch (const EBRNException& error) {
    EXPECT_EQ(error.ErrorCode, 300) << error.ErrorMessage;
  }
  EXPECT_EQ(CursorRows(*cursor), RerunIds({3}));
  held.ReturnCursor(cursor);
  EXPECT_NO_THROW(Query("ALTER TABLE Items ADD COLUMN Note VARCHAR(10)"));
  EXPECT_EQ(Run(held, {3}), (RerunRows{{"3"}}));
}

// An index change from the session that prepared statements on the table
// goes through as a table change does: the statements let the table go and
// prepare again at their next execution. A result cursor the caller still
// holds keeps the table in use, and the change is refused with 300.
TEST_F(ReexecutionTest, AnIndexChangeReachesTheSessionsPreparedStatements) {
  CreateTable("Stock", {{"ID", dtInteger}, {"Qty", dtInteger}}, true, {});
  Insert("Stock", {{int64_t(4), int64_t(40)}, {int64_t(5), int64_t(50)}, {int64_t(6), int64_t(60)}});
  TBRNLocalStatementManager* point = Prepare("SELECT * FROM Stock WHERE ID = ?");
  TBRNLocalStatementManager* byQty = Prepare("SELECT ID FROM Stock WHERE Qty >= ?");
  TBRNLocalStatementManager* insert = Prepare("INSERT INTO Stock (ID, Qty) VALUES (?, ?)");
  int64_t next = 7;
  RerunRows ids = RerunIds({5, 6});
  const char* const changes[] = {"CREATE INDEX ByQty ON Stock (Qty)",
                                 "ALTER INDEX ByQty ON Stock (Qty DESC)",
                                 "DROP INDEX ByQty FROM Stock",
                                 "CREATE INDEX ByQty ON Stock (Qty, ID)"};
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    EXPECT_EQ(Run(*point, {5}), (RerunRows{{"5", "50"}}));
    EXPECT_EQ(SortedRerunRows(Run(*byQty, {50})), SortedRerunRows(ids));
    Bind(*insert, {next, next * 10});
    insert->ExecuteStatement();
    ids.push_back({std::to_string(next)});
    ++next;
    EXPECT_NO_THROW(Query(change));
    EXPECT_EQ(SortedRerunRows(Run(*byQty, {50})), SortedRerunRows(ids));
  }
  // A cursor the caller holds keeps the table; given back, it no longer does.
  Bind(*point, {4});
  TBRNCursor* cursor = point->ExecuteStatement();
  ASSERT_NE(cursor, nullptr);
  try {
    Query("DROP INDEX ByQty FROM Stock");
    ADD_FAILURE() << "the index was dropped under an open cursor";
  } catch (const EBRNException& error) {
    EXPECT_EQ(error.ErrorCode, 300) << error.ErrorMessage;
  }
  EXPECT_EQ(CursorRows(*cursor), (RerunRows{{"4", "40"}}));
  point->ReturnCursor(cursor);
  EXPECT_NO_THROW(Query("DROP INDEX ByQty FROM Stock"));
  EXPECT_EQ(Run(*point, {4}), (RerunRows{{"4", "40"}}));
  Free(point);
  Free(byQty);
  Free(insert);
}

// The statement keeps a given-back cursor on the table: the database's
// close must free it before the table goes (ASan watches).
TEST_F(ReexecutionTest, ClosingTheDatabaseFreesAKeptCursor) {
  TBRNLocalStatementManager* statement = Prepare("SELECT ID FROM Items WHERE ID = ?");
  EXPECT_EQ(Run(*statement, {3}), RerunIds({3}));
  TBRNDatabaseManager* shop = Shop;
  Shop = nullptr;
  EXPECT_NO_THROW(Session->CloseDatabase(shop));
}

}  // namespace
}  // namespace brn::testing
