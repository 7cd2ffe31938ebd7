// What another process commits between a statement's prepare and its
// execution is what the execution sees: the rows it changed (whichever way
// the query reads them: a live cursor over the table, a built result, an
// aggregate, a join, a view), the keys an INSERT meets, and the catalog
// that the first execution loads. The looks the execution makes leave no
// lock behind: the other process changes the catalog again at once.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "storage/tables/table_manager.h"

namespace brn::testing {
namespace {

using ChangeRows = std::vector<std::vector<std::string>>;

// Items: ID 1 to 40 (primary key), Qty = ID % 7 (indexed); Plain: the
// same rows without any index; the view Low shows the Items up to ID 2.
struct PrepareExecuteChangeTest : QueryTest {
  PrepareExecuteChangeTest() {
    CreateTable("Items", {{"ID", dtInteger}, {"Qty", dtInteger}}, true, {"Qty"});
    CreateTable("Plain", {{"ID", dtInteger}, {"Qty", dtInteger}}, false);
    std::vector<CellRow> rows;
    for (int64_t id = 1; id <= 40; ++id) rows.push_back({id, id % 7});
    Insert("Items", rows);
    Insert("Plain", rows);
    TBRNLocalStatementManager* view =
        Prepare("CREATE VIEW Low AS SELECT ID, Qty FROM Items WHERE ID <= 2");
    view->ExecuteStatement();
    Free(view);
  }
  ~PrepareExecuteChangeTest() override {
    for (TBRNLocalStatementManager*& statement : statements_) {
      try {
        if (statement != nullptr) Free(statement);
      } catch (...) {
      }
    }
  }

  TBRNLocalStatementManager& Kept(const std::string& sql) {
    statements_.push_back(Prepare(sql));
    return *statements_.back();
  }

  // Runs each of sqls, in order, in a forked process with a session of
  // its own; its exit code (0 when every statement ran).
  int RunInOtherProcess(const std::vector<std::string>& sqls) {
    const pid_t pid = Fork([&] {
      try {
        std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Child");
        other->Login("Administrator", "GlenHarbor");
        TBRNDatabaseManager* shop = other->OpenDatabase("Shop", kBRNLockShared);
        for (const std::string& sql : sqls) {
          auto* statement = static_cast<TBRNLocalStatementManager*>(
              static_cast<TBRNLocalDatabaseManager*>(shop)->PrepareStatement(sql));
          statement->ExecuteStatement();
          TBRNLocalStatementManager::FreeStatement(statement);
        }
        other->CloseDatabase(shop);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "other process: %s\n", error.what());
        return 1;
      }
      return 0;
    });
    return Wait(pid);
  }

  bool CatalogHolds(const std::string& table) {
    return Shop->Catalog->DefaultSchema->BaseTables->FindByName(table, false) != nullptr;
  }

 private:
  std::vector<TBRNLocalStatementManager*> statements_;
};

ChangeRows SortedChangeRows(ChangeRows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Every query finds row 1's block cached when the other process changes
// it (the set-up read it, and a join's prepare reads it again). Each case
// prepares alone, so that no other statement's read finds the change
// first; the table is put back after each.
TEST_F(PrepareExecuteChangeTest, AnExecutionSeesTheRowsAnotherProcessChangedSinceThePrepare) {
  struct Case {
    const char* Sql;
    ChangeRows After;  // sorted
  } const cases[] = {
      {"SELECT ID, Qty FROM Items WHERE Qty = 1",
       {{"15", "1"}, {"22", "1"}, {"29", "1"}, {"36", "1"}, {"41", "1"}, {"8", "1"}}},
      // Without an index every row is read from the block the prepare
      // read, unless the execution finds it changed.
      {"SELECT ID, Qty FROM Plain WHERE Qty = 1",
       {{"15", "1"}, {"22", "1"}, {"29", "1"}, {"36", "1"}, {"41", "1"}, {"8", "1"}}},
      {"SELECT ID, Qty FROM Plain WHERE ID = 1 OR ID > 39",
       {{"1", "100"}, {"40", "5"}, {"41", "1"}}},
      {"SELECT ID, Qty FROM Items WHERE ID < 3 OR ID > 39 ORDER BY ID",
       {{"1", "100"}, {"2", "2"}, {"40", "5"}, {"41", "1"}}},
      {"SELECT COUNT(*), SUM(Qty) FROM Items", {{"41", "220"}}},
      {"SELECT A.ID, B.Qty FROM Items A INNER JOIN Items B ON B.ID = A.ID WHERE A.ID <= 1",
       {{"1", "100"}}},
      {"SELECT * FROM Low", {{"1", "100"}, {"2", "2"}}},
  };
  bool live = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    TBRNLocalStatementManager* query = Prepare(c.Sql);
    ASSERT_EQ(RunInOtherProcess(
                  {"UPDATE Items SET Qty = 100 WHERE ID = 1", "INSERT INTO Items VALUES (41, 1)",
                   "UPDATE Plain SET Qty = 100 WHERE ID = 1", "INSERT INTO Plain VALUES (41, 1)"}),
              0);
    ChangeRows rows;
    try {
      TBRNCursor* cursor = query->ExecuteStatement();
      if (cursor != nullptr) rows = CursorRows(*cursor);
      live = live || query->GetSensitive();
    } catch (...) {
      Free(query);
      throw;
    }
    Free(query);
    EXPECT_EQ(SortedChangeRows(rows), c.After);
    for (const char* table : {"Items", "Plain"}) {
      Query(std::string("UPDATE ") + table + " SET Qty = 1 WHERE ID = 1");
      Query(std::string("DELETE FROM ") + table + " WHERE ID = 41");
    }
  }
  EXPECT_TRUE(live) << "a live result over the table is among the cases";
}

// A statement's query of one table holds the table at its prepare without
// a cursor of its own: each execution, live or built, still sees what
// another process changed since the one before, and the same statement
// runs again after each change.
TEST_F(PrepareExecuteChangeTest, EachExecutionOfAOneTableQuerySeesTheOtherProcesssLastChange) {
  struct Case {
    const char* Sql;
    bool Live;
    // After the other process set Qty of ID 1 to 100, then to 200.
    ChangeRows After100;
    ChangeRows After200;
  } const cases[] = {
      {"SELECT * FROM Items WHERE ID = 1", true, {{"1", "100"}}, {{"1", "200"}}},
      {"SELECT ID, Qty FROM Plain WHERE ID <= 2",
       true,
       {{"1", "100"}, {"2", "2"}},
       {{"1", "200"}, {"2", "2"}}},
      {"SELECT COUNT(*), SUM(Qty) FROM Items", false, {{"40", "219"}}, {{"40", "319"}}},
      {"SELECT ID, Qty FROM Plain WHERE ID <= 2 ORDER BY Qty DESC",
       false,
       {{"1", "100"}, {"2", "2"}},
       {{"1", "200"}, {"2", "2"}}},
      {"SELECT DISTINCT Qty FROM Items WHERE ID = 1", false, {{"100"}}, {{"200"}}},
      {"SELECT * FROM Low WHERE ID = 1", true, {{"1", "100"}}, {{"1", "200"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    TBRNLocalStatementManager& query = Kept(c.Sql);
    for (const char* qty : {"100", "200"}) {
      ASSERT_EQ(RunInOtherProcess({std::string("UPDATE Items SET Qty = ") + qty + " WHERE ID = 1",
                                   std::string("UPDATE Plain SET Qty = ") + qty + " WHERE ID = 1"}),
                0);
      TBRNCursor* cursor = query.ExecuteStatement();
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(query.GetSensitive(), c.Live);
      EXPECT_EQ(CursorRows(*cursor), std::string(qty) == "100" ? c.After100 : c.After200)
          << "Qty " << qty;
      query.ReturnCursor(cursor);
    }
    for (const char* table : {"Items", "Plain"})
      Query(std::string("UPDATE ") + table + " SET Qty = 1 WHERE ID = 1");
  }
}

// A live query's prepare holds its table and answers for its first
// execution whether the result can be live (and on which index), which the
// execution takes without asking the catalog again: the hold keeps another
// process from changing the table's definition in between. Once the
// statement is freed the change goes through, and the same query prepared
// anew shows it.
TEST_F(PrepareExecuteChangeTest, NoDefinitionChangeComesBetweenALiveQuerysPrepareAndExecution) {
  struct Case {
    const char* Sql;
    const char* Other;  // tried by another process between prepare and execution
    ChangeRows Rows;    // sorted
    size_t ColumnsAfter;
  } const cases[] = {
      {"SELECT * FROM Items WHERE ID = 3",
       "ALTER TABLE Items ADD COLUMN Note VARCHAR(10)",
       {{"3", "3"}},
       3},
      {"SELECT DISTINCT ID FROM Items WHERE ID <= 2",
       "DROP INDEX ByQty FROM Items",
       {{"1"}, {"2"}},
       1},
      {"SELECT DISTINCT ID FROM Items WHERE ID <= 2",
       "CREATE INDEX ByID ON Items (ID DESC)",
       {{"1"}, {"2"}},
       1},
      {"SELECT ID, Qty FROM Items WHERE Qty = 3",
       "CREATE INDEX ByQty ON Items (Qty DESC)",
       {{"10", "3"}, {"17", "3"}, {"24", "3"}, {"3", "3"}, {"31", "3"}, {"38", "3"}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    TBRNLocalStatementManager* query = Prepare(c.Sql);
    ChangeRows rows;
    bool live = false;
    try {
      EXPECT_NE(RunInOtherProcess({c.Other}), 0) << "the prepare holds the table";
      TBRNCursor* cursor = query->ExecuteStatement();
      ASSERT_NE(cursor, nullptr);
      live = query->GetSensitive();
      rows = CursorRows(*cursor);
      query->ReturnCursor(cursor);
    } catch (...) {
      Free(query);
      throw;
    }
    Free(query);
    EXPECT_TRUE(live);
    EXPECT_EQ(SortedChangeRows(rows), c.Rows);
    ASSERT_EQ(RunInOtherProcess({c.Other}), 0) << "nothing holds the table now";
    const ChangeRows after = Query(c.Sql);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().size(), c.ColumnsAfter);
  }
}

// The target of a prepared INSERT is not read at the prepare: the keys
// another process added meanwhile are met at the execution all the same.
TEST_F(PrepareExecuteChangeTest, APreparedInsertMeetsTheKeysAnotherProcessAddedSince) {
  TBRNLocalStatementManager& clash = Kept("INSERT INTO Items VALUES (50, 1)");
  TBRNLocalStatementManager& fresh = Kept("INSERT INTO Items VALUES (51, 2)");
  ASSERT_EQ(RunInOtherProcess({"INSERT INTO Items VALUES (50, 9)"}), 0);
  int32_t code = 0;
  try {
    clash.ExecuteStatement();
  } catch (const EBRNException& error) {
    code = error.ErrorCode;
  }
  EXPECT_NE(code, 0) << "the key 50 that the other process added";
  fresh.ExecuteStatement();
  EXPECT_EQ(fresh.GetRowsAffected(), 1);
  EXPECT_EQ(Query("SELECT ID, Qty FROM Items WHERE ID >= 50 ORDER BY ID"),
            (ChangeRows{{"50", "9"}, {"51", "2"}}));
}

// The first execution loads the catalog another process changed since the
// prepare, and keeps no lock on it: while its result is open, the other
// process changes the catalog again.
TEST_F(PrepareExecuteChangeTest, TheFirstExecutionLoadsTheCatalogAndLeavesItFree) {
  struct Case {
    const char* Sql;
    const char* Added;  // the table the other process makes meanwhile
  } const cases[] = {{"SELECT ID FROM Items WHERE ID = 1", "AddedW"},
                     {"SELECT ID FROM Items ORDER BY Qty", "AddedO"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    const std::string added = c.Added;
    TBRNLocalStatementManager& query = Kept(c.Sql);
    ASSERT_EQ(RunInOtherProcess({"CREATE TABLE " + added + " (K INTEGER)"}), 0);
    EXPECT_FALSE(CatalogHolds(added)) << "nothing looked at the catalog since the prepare";
    TBRNCursor* cursor = query.ExecuteStatement();
    ASSERT_NE(cursor, nullptr);
    EXPECT_TRUE(CatalogHolds(added));
    EXPECT_EQ(RunInOtherProcess({"CREATE TABLE " + added + "Too (K INTEGER)"}), 0);
    EXPECT_FALSE(CursorRows(*cursor).empty());
    query.ReturnCursor(cursor);
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM AddedWToo"), (ChangeRows{{"0"}}));
}

// Between statements a table's manager stays open, and a statement's
// cursors are built on what the freed cursors of the table leave: each
// shows the table as it is now, never the shape of an earlier cursor (a
// computed select column, another order) nor the columns the table had
// before another process altered it.
TEST_F(PrepareExecuteChangeTest, EachStatementShowsTheTableAsItIsNow) {
  struct Step {
    std::vector<std::string> Other;  // run by another process first
    const char* Sql;
    ChangeRows Rows;  // in the cursor's order
  } const steps[] = {
      {{}, "SELECT ID, Qty * 10 AS Big FROM Items WHERE ID = 3", {{"3", "30"}}},
      {{},
       "SELECT ID FROM Items WHERE ID >= 5 AND ID <= 8 ORDER BY Qty",
       {{"7"}, {"8"}, {"5"}, {"6"}}},
      {{},
       "SELECT * FROM Items WHERE ID >= 5 AND ID <= 8",
       {{"5", "5"}, {"6", "6"}, {"7", "0"}, {"8", "1"}}},
      {{"ALTER TABLE Items ADD COLUMN Note VARCHAR(10)",
        "UPDATE Items SET Note = 'n3' WHERE ID = 3"},
       "SELECT * FROM Items WHERE ID = 3",
       {{"3", "3", "n3"}}},
      {{}, "SELECT ID, Qty * 10 AS Big FROM Items WHERE ID = 3", {{"3", "30"}}},
      {{"ALTER TABLE Items DROP COLUMN Note"}, "SELECT * FROM Items WHERE ID = 3", {{"3", "3"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Sql);
    if (!step.Other.empty()) {
      ASSERT_EQ(RunInOtherProcess(step.Other), 0);
    }
    EXPECT_EQ(Query(step.Sql), step.Rows);
  }
}

// What a cursor opened on a table shows of its definition, with the edit
// stamps of its copies of the table's lists (a stamp moves with every copy
// made into a list).
struct CursorDefinition {
  uint64_t ColumnsStamp = 0;
  uint64_t IndexesStamp = 0;
  std::vector<std::string> Columns;  // the cursor columns' names
  std::vector<std::string> Indexes;
  std::vector<std::string> Origins;  // of the table columns

  explicit CursorDefinition(TBRNCursor& cursor)
      : ColumnsStamp(cursor.GetTableColumns().GetEditStamp()),
        IndexesStamp(cursor.GetIndexes().GetEditStamp()) {
    for (int32_t i = 0; i < cursor.GetCursorColumns().Count(); ++i)
      Columns.push_back(cursor.GetCursorColumns().GetItem(i)->Name);
    for (int32_t i = 0; i < cursor.GetIndexes().Count(); ++i)
      Indexes.push_back(cursor.GetIndexes().GetItem(i)->Name);
    for (int32_t i = 0; i < cursor.GetTableColumns().Count(); ++i)
      Origins.push_back(cursor.GetTableColumns().GetItem(i)->Origin);
  }
};

// The definition a table cursor of Shop's Items shows; the cursor is freed.
CursorDefinition ItemsCursorDefinition(TBRNLocalDatabaseManager& shop) {
  TBRNCursor* cursor = shop.OpenTableCursor("", "Items", false);
  CursorDefinition seen(*cursor);
  shop.Cursors.RemoveObject(cursor, false);
  delete cursor;
  return seen;
}

// A freed cursor's lists go to the next cursor of the table, which keeps
// the copy of the definition they hold while the table's definition is
// the one copied, and copies it anew after any change to it, made by this
// session or by another process, to the columns or to the indexes.
TEST_F(PrepareExecuteChangeTest, ACursorKeepsTheCopiedDefinitionOnlyWhileTheTableStaysAsItIs) {
  const std::vector<std::string> two = {"ID", "Qty"};
  const std::vector<std::string> keys = {"PK", "ByQty"};
  struct Step {
    const char* Title;
    std::vector<std::string> Other;  // run by another process first
    std::vector<std::string> Own;    // then run by this session
    // Whether the previous cursor's copy serves (none: this session's
    // statement had cursors of its own on the table).
    std::optional<bool> Kept;
    std::vector<std::string> Columns;
    std::vector<std::string> Indexes;
  } const steps[] = {
      {"unchanged", {}, {}, true, two, keys},
      {"rows changed", {"UPDATE Items SET Qty = 2 WHERE ID = 1"}, {}, true, two, keys},
      {"rows changed here", {}, {"DELETE FROM Items WHERE ID = 40"}, std::nullopt, two, keys},
      {"after the rows", {}, {}, true, two, keys},
      {"column added elsewhere",
       {"ALTER TABLE Items ADD COLUMN Note VARCHAR(10)"},
       {},
       false,
       {"ID", "Qty", "Note"},
       keys},
      {"after the column", {}, {}, true, {"ID", "Qty", "Note"}, keys},
      {"column dropped here", {}, {"ALTER TABLE Items DROP COLUMN Note"}, false, two, keys},
      {"index added elsewhere",
       {"CREATE INDEX ByBoth ON Items (Qty, ID)"},
       {},
       false,
       two,
       {"PK", "ByQty", "ByBoth"}},
      {"index dropped here", {}, {"DROP INDEX ByBoth FROM Items"}, false, two, keys},
      {"unchanged again", {}, {}, true, two, keys},
  };
  CursorDefinition last = ItemsCursorDefinition(*Shop);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Title);
    if (!step.Other.empty()) {
      ASSERT_EQ(RunInOtherProcess(step.Other), 0);
    }
    for (const std::string& sql : step.Own) Query(sql);
    const CursorDefinition now = ItemsCursorDefinition(*Shop);
    EXPECT_EQ(now.Columns, step.Columns);
    EXPECT_EQ(now.Indexes, step.Indexes);
    if (step.Kept) {
      EXPECT_EQ(now.ColumnsStamp == last.ColumnsStamp && now.IndexesStamp == last.IndexesStamp,
                *step.Kept);
    }
    last = now;
  }
}

// A live result names where its columns come from in its copy of the
// table's columns; those lists go to the next cursors of the table, which
// show the table's own columns all the same.
TEST_F(PrepareExecuteChangeTest, ALiveResultsColumnOriginsStayWithIt) {
  TBRNLocalStatementManager* query = Prepare("SELECT * FROM Items WHERE ID = 3");
  std::optional<CursorDefinition> result;
  try {
    TBRNCursor* cursor = query->ExecuteStatement();
    ASSERT_NE(cursor, nullptr);
    ASSERT_TRUE(query->GetSensitive());
    result.emplace(*cursor);
  } catch (...) {
    Free(query);
    throw;
  }
  Free(query);
  EXPECT_EQ(std::count(result->Origins.begin(), result->Origins.end(), ""), 1)
      << "every column but the row ID names its origin";
  // One of the two cursors takes the lists that the statement's cursor left.
  TBRNCursor* first = Shop->OpenTableCursor("", "Items", false);
  TBRNCursor* second = Shop->OpenTableCursor("", "Items", false);
  std::vector<uint64_t> stamps;
  for (TBRNCursor* cursor : {first, second}) {
    const CursorDefinition seen(*cursor);
    EXPECT_EQ(seen.Origins, std::vector<std::string>(seen.Origins.size()));
    stamps.push_back(seen.ColumnsStamp);
    Shop->Cursors.RemoveObject(cursor, false);
    delete cursor;
  }
  EXPECT_NE(std::find(stamps.begin(), stamps.end(), result->ColumnsStamp), stamps.end())
      << "the result's lists serve one of them";
}

// A query's open of a table reads its first row under the Read lock the
// open took (a join's prepare opens its cursors so), when no mark of a
// stopped swap or rename lies beside the files; a mark is found all the
// same and its recovery runs first, whether the open makes a cursor or
// only holds the table (a one-table query's prepare).
TEST_F(PrepareExecuteChangeTest, AQueryOpeningATableRecoversWhatAStoppedSwapOrRenameLeft) {
  auto* table = static_cast<TBRNBaseTable*>(
      Shop->Catalog->DefaultSchema->BaseTables->FindByName("Items", false));
  ASSERT_NE(table, nullptr);
  auto& manager = *static_cast<TBRNTableManager*>(Shop->TableManagers->GetManager(table));
  ASSERT_FALSE(manager.GetOpen());
  const std::string rows = manager.FileContext().GetFileExtension(TBRNTableFileKind::Rows);
  auto path = [&](const std::string& name, const std::string& suffix) {
    return manager.FileContext().GetFolder() + name + rows + suffix;
  };
  TBRNFileManager& files = *Shop->FileManager;
  struct Case {
    const char* Name;
    std::function<void()> Stop;  // leaves what a stopped change leaves
  } const cases[] = {
      // A swap whose files were complete when its process died.
      {"swap", [&] { manager.FileSwap().BeginFileSwap(); }},
      // A rename that stopped before it moved a file.
      {"rename begun", [&] { manager.FileSwap().BeginFileRename("Moved"); }},
      // A rename that moved the rows file and stopped before the commit.
      {"rename",
       [&] {
         manager.FileSwap().BeginFileRename("Moved");
         files.RenameFile(path("Items", ""), path("Moved", ""));
       }},
  };
  const std::pair<const char*, ChangeRows> queries[] = {
      {"SELECT COUNT(*), SUM(Qty) FROM Items WHERE ID > 0", {{"40", "120"}}},
      {"SELECT ID, Qty FROM Items WHERE ID = 40", {{"40", "5"}}},
      {"SELECT A.ID, B.Qty FROM Items A INNER JOIN Items B ON B.ID = A.ID WHERE A.ID = 39",
       {{"39", "4"}}},
  };
  for (const Case& c : cases) {
    for (const auto& [sql, rows] : queries) {
      SCOPED_TRACE(std::string(c.Name) + ": " + sql);
      c.Stop();
      EXPECT_EQ(Query(sql), rows);
      for (const std::string& left : {path("Items", ".Swap"), path("Items", ".Rename"),
                                      path("Moved", ".Rename"), path("Moved", "")})
        EXPECT_FALSE(files.FileExists(left)) << left;
      EXPECT_FALSE(manager.GetOpen());
    }
  }
}

}  // namespace
}  // namespace brn::testing
