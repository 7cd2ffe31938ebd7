// OPTIMIZE, ALTER TABLE, CREATE, ALTER and DROP INDEX, DROP TABLE and
// RENAME TABLE in a forked process that is killed (SIGKILL) right after its
// n-th file operation, for the n of a KillWalk until the statement
// completes (a seeded sample; every n with BRN_KILL_WALK_ALL).
// After every kill the table opens with its old or its new definition and
// files (under the name the catalog holds, none left under the other),
// never empty or mixed, and verifies clean. CREATE TABLE killed the same
// way leaves the new table listed with its files, or not listed and free to
// be made again.
// Another process that opens the table right after an ALTER commits opens
// it without error. A power loss during CREATE INDEX, which builds without
// syncing, may lose the build's header writes: the table still opens with
// its old definition.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/wait_test_support.h"
#include "sessions/databases/killing_engine.h"
#include "sessions/maintenance/maintenance_test_support.h"
#include "storage/tables/child_process.h"

namespace brn {
namespace {

using testing::KillingEngine;
using testing::StoredRow;

// A session of engine on the database Shop in folder, logged in as the
// administrator.
struct ShopSession {
  ShopSession(TBRNEngineManager& engine, const std::string& folder) {
    Session = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
    Session->OpenSession("host", "Tester", "");
    Session->Login("Administrator", "GlenHarbor");
    TBRNDatabaseContainer* entry = testing::AddDatabase(*Session, "Shop", folder + "shop");
    entry->ApplyDefaultGrants();
    Db = Session->GetDatabaseManager(entry);
    Db->OpenDatabase(kBRNLockShared);
  }
  TBRNBaseTable* Table(const std::string& name = "T") {
    return static_cast<TBRNBaseTable*>(
        Db->Catalog->DefaultSchema->BaseTables->FindByName(name, false));
  }
  std::unique_ptr<TBRNLocalSessionManager> Session;
  TBRNLocalDatabaseManager* Db = nullptr;
};

// The live rows as (ID, Name), by ID.
std::vector<std::pair<int32_t, std::string>> LiveRows(const std::vector<StoredRow>& rows) {
  std::vector<std::pair<int32_t, std::string>> live;
  for (const StoredRow& row : rows) {
    if (!row.Deleted) live.emplace_back(row.ID, row.Name);
  }
  std::sort(live.begin(), live.end());
  return live;
}

struct Statement {
  const char* Name;
  std::function<void(TBRNLocalDatabaseManager&)> Run;
  // The column count of the new definition; 0: the table is gone.
  int32_t NewColumns;
  // The table's name afterwards.
  std::string NewName = "T";
  // The index count the statement adds to the table's (negative: drops);
  // 0: it leaves the indexes alone.
  int32_t AddedIndexes = 0;
};

class SwapCrashTest : public ::testing::TestWithParam<Statement> {};

void CreateIndexByID(TBRNLocalDatabaseManager& db) {
  TBRNBaseTable* found = nullptr;
  TBRNIndex* index = db.CreateIndex("T", found, "ByID");
  index->SetIndexType(kIndexOrdinary);
  std::unique_ptr<TBRNIndexColumn> column(static_cast<TBRNIndexColumn*>(index->Columns->NewItem()));
  column->SetColumn(static_cast<TBRNColumn*>(found->Columns->FindByName("ID", true)));
  index->Columns->AddObject(column.get());
  column.release();
  if (!db.CommitCreateIndex(found, index)) throw std::runtime_error("not built");
}

const char* const kTableExtensions[] = {".BRNTbl", ".BRNIdx"};

// Makes table T of eight names in folder, deletes three of them around an
// OPTIMIZE, with ".Old" copies of T's files from before the last delete
// beside them (as files a CREATE TABLE kept, or a swap's clean-up that a
// crash cut short in an earlier version, leave them): a later swap must
// not bring them back (the row deleted after them would come back), and
// copies the folder to pristine, from which every kill point starts (in the
// same folder, so that the paths the configuration holds stay right).
// Answers T's index count.
int32_t MakeSwapFixture(const std::string& folder, const std::string& pristine) {
  CreateDirectoryPath(folder);
  int32_t indexes = 0;
  {
    TBRNEngineManager engine;
    engine.Settings->SetConfigPath(folder);
    ShopSession shop(engine, folder);
    TBRNBaseTable* table = shop.Db->CreateTable("T");
    testing::DefineTable(*shop.Db->Catalog, table, true);
    shop.Db->CommitCreateTable(table);
    testing::InsertNames(*shop.Db, table, {"n7", "n6", "n5", "n4", "n3", "n2", "n1", "n0"});
    testing::DeleteRows(*shop.Db, table, {2, 5});
    EXPECT_TRUE(shop.Db->OptimizeTable("T", ""));
    for (const char* extension : kTableExtensions) {
      const std::string file = folder + "shop/T" + extension;
      EXPECT_FALSE(std::filesystem::exists(file + ".Old")) << "the swap left its copy behind";
      std::filesystem::copy_file(file, file + ".Old");
    }
    testing::DeleteRows(*shop.Db, table, {6});
    indexes = table->Indexes->Count();
  }
  std::filesystem::copy(folder, pristine, std::filesystem::copy_options::recursive);
  return indexes;
}

// Runs statement in a child process on the files of pristine (copied to
// folder again, except for the first kill point), killed after its n-th
// file operation; answers the child's code: 0 when the statement completed
// first, -1 when the kill came.
int RunKilledAfter(int32_t n, const std::string& folder, const std::string& pristine,
                   const std::function<void(TBRNLocalDatabaseManager&)>& statement) {
  if (n > 1) {
    std::filesystem::remove_all(folder);
    std::filesystem::copy(pristine, folder, std::filesystem::copy_options::recursive);
  }
  pid_t child = testing::Fork([&] {
    KillingEngine engine(folder);
    ShopSession shop(engine, folder);
    testing::KillAfterFileOperations = n;
    statement(*shop.Db);
    testing::KillAfterFileOperations = 0;
    return 0;
  });
  return testing::Wait(child);
}

const std::vector<std::pair<int32_t, std::string>> kLive = {
    {1, "n7"}, {3, "n5"}, {4, "n4"}, {6, "n2"}, {7, "n1"}};

// The first statement after a kill is a read, VERIFY TABLE or REPAIR
// TABLE in turn: each finds the swap the kill cut short and must answer
// within seconds (VERIFY holds the table's Read lock when its open puts the
// copies back). Once the table opened, no mark of the swap is left, and no
// ".Old" copy but the fixture's older ones: the copies of a swap go when
// the swap ends, or when the open ends it for a process that died.
TEST_P(SwapCrashTest, TheTableOpensOldOrNewAfterAKillAtAnyFileOperation) {
  const Statement& statement = GetParam();
  testing::TempFolder root;
  testing::KillWalk walk(statement.Name);
  int32_t sawOld = 0, sawNew = 0;
  const std::string folder = root.Path + "run/";
  const std::string pristine = root.Path + "pristine";
  const int32_t indexes = MakeSwapFixture(folder, pristine);
  for (int32_t n = walk.Next(); n > 0; n = walk.Next()) {
    const int rc = RunKilledAfter(n, folder, pristine, statement.Run);
    ASSERT_TRUE(rc == 0 || rc == -1) << "the statement failed in the child (" << rc << ") at " << n;
    walk.Ran(rc == 0);

    TBRNEngineManager engine;
    engine.Settings->SetConfigPath(folder);
    ShopSession shop(engine, folder);
    TBRNBaseTable* table = shop.Table();
    const bool renamed = statement.NewName != "T";
    if (table == nullptr && renamed) table = shop.Table(statement.NewName);
    if (table == nullptr) {
      ASSERT_EQ(statement.NewColumns, 0) << "the table is gone after a kill at " << n;
      ++sawNew;
      continue;
    }
    if (n % 3 != 0) {
      const bool repair = n % 3 == 2;
      const auto start = std::chrono::steady_clock::now();
      try {
        if (repair)
          shop.Db->RepairTable(table->Name, false);
        else
          shop.Db->VerifyTable(table->Name, false);
      } catch (const EBRNException& e) {
        ADD_FAILURE() << (repair ? "REPAIR" : "VERIFY") << " after a kill at " << n << ": "
                      << e.ErrorCode << " " << e.ErrorMessage;
      }
      // Far below the wait for a lock the killed process would have left.
      ASSERT_LT(std::chrono::steady_clock::now() - start,
                testing::WaitBound(std::chrono::seconds(3)))
          << (repair ? "REPAIR" : "VERIFY") << " after a kill at " << n;
    }
    ASSERT_NO_THROW(testing::ReadRows(*shop.Db, table)) << "kill at " << n;
    if (!renamed) {
      EXPECT_FALSE(std::filesystem::exists(folder + "shop/T.BRNTbl.Swap")) << "kill at " << n;
      for (const char* extension : kTableExtensions) {
        const std::string copy = std::string("/shop/T") + extension + ".Old";
        if (!std::filesystem::exists(folder + copy)) continue;
        EXPECT_TRUE(testing::ReadFileBytes(folder + copy) == testing::ReadFileBytes(pristine + copy))
            << copy << " is not the fixture's after a kill at " << n;
      }
    }
    ASSERT_FALSE(renamed && shop.Table() != nullptr && shop.Table(statement.NewName) != nullptr)
        << n;
    const int32_t columns = table->Columns->Count();
    ASSERT_TRUE(columns == 2 || columns == statement.NewColumns) << n;
    std::vector<StoredRow> rows;
    ASSERT_NO_THROW(rows = testing::ReadRows(*shop.Db, table)) << "kill at " << n;
    ASSERT_EQ(LiveRows(rows), kLive) << "kill at " << n;
    const int32_t indexCount = table->Indexes->Count();
    ASSERT_TRUE(indexCount == indexes || indexCount == indexes + statement.AddedIndexes)
        << "kill at " << n;
    for (int32_t i = 0; i < indexCount; ++i) {
      ASSERT_EQ(testing::NamesByIndex(*shop.Db, table, i).size(), kLive.size())
          << "index " << i << " after a kill at " << n;
    }
    EXPECT_FALSE(shop.Db->VerifyTable(table->Name, false)) << "kill at " << n;
    if (renamed) {
      // Every file (and mark) under the name the catalog does not hold is
      // gone; only the earlier OPTIMIZE's copies stay with the old name.
      const std::string other = table->Name == "T" ? statement.NewName : "T";
      TBRNStringsList left;
      shop.Db->FileManager->ListFiles(folder + "shop/" + other + ".*", true, left);
      for (const std::string& name : left.GetItems()) {
        EXPECT_TRUE(other == "T" && name.size() > 4 && name.substr(name.size() - 4) == ".Old")
            << name << " left after a kill at " << n;
      }
      TBRNStringsList marks;
      shop.Db->FileManager->ListFiles(folder + "shop/*.Rename", true, marks);
      EXPECT_EQ(marks.GetCount(), 0) << "kill at " << n;
      (table->Name == statement.NewName ? sawNew : sawOld) += 1;
      continue;
    }
    const bool changed = statement.AddedIndexes != 0
                             ? indexCount != indexes
                             : columns == statement.NewColumns && statement.NewColumns != 2;
    (changed ? sawNew : sawOld) += 1;
  }
  EXPECT_TRUE(walk.Completed());
  EXPECT_GT(sawOld, 0);
  if (statement.NewName != "T" || statement.AddedIndexes != 0) {
    EXPECT_GT(sawNew, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statements, SwapCrashTest,
    ::testing::Values(
        Statement{"Optimize",
                  [](TBRNLocalDatabaseManager& db) { db.OptimizeTable("T", "NameIdx"); }, 2},
        Statement{
            "AlterIndexPageSize",
            [](TBRNLocalDatabaseManager& db) {
              testing::Alter(
                  db, [](TBRNBaseTable* copy) { copy->SetIndexPageSize(copy->IndexPageSize * 2); },
                  0x19);
            },
            2},
        Statement{"AlterAddColumnInPlace",
                  [](TBRNLocalDatabaseManager& db) {
                    testing::Alter(
                        db,
                        [](TBRNBaseTable* copy) {
                          auto column = std::make_unique<TBRNColumn>(copy->Catalog);
                          column->Name = "Extra";
                          column->SetDataType(dtInteger);
                          copy->Columns->AddObject(column.get());
                          column.release()->AlterSourcePosition = -1;
                        },
                        0x5);
                  },
                  3},
        Statement{"AlterEncryptFull",
                  [](TBRNLocalDatabaseManager& db) {
                    testing::Alter(
                        db, [](TBRNBaseTable* copy) { copy->SetEncrypted(true); }, 0x3);
                  },
                  2},
        Statement{"AlterRenameColumnWithoutSwap",
                  [](TBRNLocalDatabaseManager& db) {
                    testing::Alter(
                        db, [](TBRNBaseTable* copy) { copy->Columns->GetItem(1)->Name = "Label"; },
                        0x80);
                  },
                  2},
        Statement{"CreateIndex", CreateIndexByID, 2, "T", 1},
        Statement{"AlterIndex",
                  [](TBRNLocalDatabaseManager& db) {
                    TBRNBaseTable* found = nullptr;
                    TBRNIndex* index = db.AlterIndex("T", found, "NameIdx");
                    index->SetIndexType(kIndexUnique);
                    db.CommitAlterIndex(found, index);
                  },
                  2},
        Statement{"DropIndex", [](TBRNLocalDatabaseManager& db) { db.DropIndex("T", "NameIdx"); },
                  2, "T", -1},
        Statement{"Drop", [](TBRNLocalDatabaseManager& db) { db.DropTable("T"); }, 0},
        Statement{"Rename", [](TBRNLocalDatabaseManager& db) { db.RenameTable("T", "U"); }, 2,
                  "U"}),
    [](const ::testing::TestParamInfo<Statement>& info) { return std::string(info.param.Name); });

// CREATE TABLE in a child killed right after its n-th file operation, for
// n = 1, 2, ... until it completes: after every kill the catalog and the
// folder agree. The new table is listed with files that take rows and
// verify clean, or it is not listed and a CREATE TABLE of the same name
// succeeds over whatever files the kill left; T keeps its rows either way.
TEST(CreateTableCrashTest, TheTableIsListedWithItsFilesOrNotAtAllAfterAKillAtAnyFileOperation) {
  testing::TempFolder root;
  const std::string folder = root.Path + "run/";
  const std::string pristine = root.Path + "pristine";
  MakeSwapFixture(folder, pristine);
  auto create = [](TBRNLocalDatabaseManager& db) {
    TBRNBaseTable* table = db.CreateTable("N");
    testing::DefineTable(*db.Catalog, table, true);
    db.CommitCreateTable(table);
  };
  testing::KillWalk walk("CREATE TABLE");
  int32_t sawListed = 0, sawMissing = 0;
  for (int32_t n = walk.Next(); n > 0; n = walk.Next()) {
    const int rc = RunKilledAfter(n, folder, pristine, create);
    ASSERT_TRUE(rc == 0 || rc == -1) << "the statement failed in the child (" << rc << ") at " << n;
    const bool completed = rc == 0;
    walk.Ran(completed);

    TBRNEngineManager engine;
    engine.Settings->SetConfigPath(folder);
    ShopSession shop(engine, folder);
    std::vector<StoredRow> rows;
    ASSERT_NO_THROW(rows = testing::ReadRows(*shop.Db, shop.Table())) << "kill at " << n;
    ASSERT_EQ(LiveRows(rows), kLive) << "kill at " << n;
    TBRNBaseTable* made = shop.Table("N");
    if (made == nullptr) {
      ASSERT_FALSE(completed);
      ++sawMissing;
      ASSERT_NO_THROW(create(*shop.Db)) << "CREATE TABLE again after a kill at " << n;
      made = shop.Table("N");
      ASSERT_NE(made, nullptr) << "kill at " << n;
    } else {
      ++sawListed;
    }
    ASSERT_NO_THROW(testing::InsertNames(*shop.Db, made, {"x1", "x0"})) << "kill at " << n;
    ASSERT_NO_THROW(rows = testing::ReadRows(*shop.Db, made)) << "kill at " << n;
    EXPECT_EQ(LiveRows(rows).size(), 2u) << "kill at " << n;
    EXPECT_FALSE(shop.Db->VerifyTable("N", false)) << "kill at " << n;
  }
  EXPECT_TRUE(walk.Completed());
  EXPECT_GT(sawMissing, 0);
  EXPECT_GT(sawListed, 0);
}

// A power loss keeps any part of the writes that were not synced. CREATE
// INDEX syncs its copies and the mark naming the new definition, then builds
// without syncing until its catalog commit. So at every kill point before
// the commit, the statement's writes to the first sector of the table's
// files (their headers) are lost as well: the table must open with its old
// definition, whole, and verify clean.
TEST(SwapPowerLossTest, CreateIndexThatLosesItsUnsyncedHeadersOpensTheOldTable) {
  testing::TempFolder root;
  const std::string folder = root.Path + "run/";
  const std::string pristine = root.Path + "pristine";
  // Its ".Old" copies are the ones the swap must replace with its own.
  const int32_t indexes = MakeSwapFixture(folder, pristine);
  const std::string base = folder + "shop/T";
  testing::KillWalk walk("CREATE INDEX losing its headers");
  int32_t lost = 0;
  for (int32_t n = walk.Next(); n > 0; n = walk.Next()) {
    const int rc = RunKilledAfter(n, folder, pristine, CreateIndexByID);
    ASSERT_TRUE(rc == 0 || rc == -1) << "the statement failed in the child (" << rc << ") at " << n;
    walk.Ran(rc == 0);
    bool committed = true;
    {
      TBRNEngineManager engine;
      engine.Settings->SetConfigPath(folder);
      ShopSession shop(engine, folder);
      committed = shop.Table()->Indexes->Count() != indexes;
    }
    if (!committed) {
      // The headers as they stood before the statement: nothing was synced
      // over them before the commit but the copies and the mark.
      for (const char* extension : {".BRNTbl", ".BRNIdx"}) {
        const std::string live = base + extension;
        std::ifstream in(pristine + "/shop/T" + extension, std::ios::binary);
        std::string sector(512, '\0');
        in.read(sector.data(), std::streamsize(sector.size()));
        sector.resize(size_t(in.gcount()));
        std::fstream out(live, std::ios::binary | std::ios::in | std::ios::out);
        out.write(sector.data(), std::streamsize(sector.size()));
        ASSERT_TRUE(out.good()) << n;
      }
      ++lost;
    }
    TBRNEngineManager engine;
    engine.Settings->SetConfigPath(folder);
    ShopSession shop(engine, folder);
    TBRNBaseTable* table = shop.Table();
    std::vector<StoredRow> rows;
    ASSERT_NO_THROW(rows = testing::ReadRows(*shop.Db, table)) << "kill at " << n;
    ASSERT_EQ(LiveRows(rows), kLive) << "kill at " << n;
    ASSERT_EQ(table->Indexes->Count(), committed ? indexes + 1 : indexes) << "kill at " << n;
    for (int32_t i = 0; i < table->Indexes->Count(); ++i) {
      ASSERT_EQ(testing::NamesByIndex(*shop.Db, table, i).size(), kLive.size())
          << "index " << i << " after a kill at " << n;
    }
    EXPECT_FALSE(shop.Db->VerifyTable(table->Name, false)) << "kill at " << n;
  }
  EXPECT_TRUE(walk.Completed());
  EXPECT_GT(lost, 0);
}

// A session that keeps the database open between statements reads the
// table after each kill of a swap in another process, the kills one after
// the other on the same files. Its table manager keeps its file managers
// and navigators from one read to the next while the catalog stays as it
// was (OPTIMIZE never changes it; an ALTER changes it only at its commit):
// whatever a kill left, old files put back by the open or the swap's new
// ones, the next read must find every live row, through the table and
// through every index. The read must also end what the kill left: a mark
// made before any file of the table changed is seen only by looking for
// it, which a session keeping its members does only when the table's
// change sequence moved since its last look; a RENAME TABLE killed at each
// point (and back, once completed) is read through the name the catalog
// holds.
TEST(SwapCrashTest, ASessionKeepingItsTableMembersReadsTheTableWholeAfterEachKill) {
  struct Swap {
    const char* Name;
    std::function<void(TBRNLocalDatabaseManager&)> Run;
  };
  std::string name = "T";
  const std::vector<Swap> swaps = {
      {"Optimize", [](TBRNLocalDatabaseManager& db) { db.OptimizeTable("T", "NameIdx"); }},
      {"AlterIndexPageSize", [](TBRNLocalDatabaseManager& db) {
         testing::Alter(
             db,
             [](TBRNBaseTable* copy) {
               copy->SetIndexPageSize(copy->IndexPageSize == 4096 ? 8192 : 4096);
             },
             0x19);
       }},
      {"Rename", [&name](TBRNLocalDatabaseManager& db) {
         db.RenameTable(name, name == "T" ? "R" : "T");
       }}};
  testing::TempFolder root;
  TBRNEngineManager engine;
  engine.Settings->SetConfigPath(root.Path);
  ShopSession shop(engine, root.Path);
  {
    TBRNBaseTable* table = shop.Db->CreateTable("T");
    testing::DefineTable(*shop.Db->Catalog, table, true);
    shop.Db->CommitCreateTable(table);
    testing::InsertNames(*shop.Db, table, {"n4", "n3", "n2", "n1", "n0"});
    testing::DeleteRows(*shop.Db, table, {2});
  }
  const std::vector<std::pair<int32_t, std::string>> live = {
      {1, "n4"}, {3, "n2"}, {4, "n1"}, {5, "n0"}};
  // What a statement of the session sees: the catalog as the last commit
  // left it, then the table's rows and keys.
  auto readWhole = [&](const std::string& when) {
    shop.Db->CatalogManager->BeginRead();
    shop.Db->CatalogManager->EndRead();
    if (shop.Table(name) == nullptr) name = name == "T" ? "R" : "T";
    TBRNBaseTable* table = shop.Table(name);
    ASSERT_NE(table, nullptr) << when;
    std::vector<StoredRow> rows;
    ASSERT_NO_THROW(rows = testing::ReadRows(*shop.Db, table)) << when;
    ASSERT_EQ(LiveRows(rows), live) << when;
    for (int32_t i = 0; i < table->Indexes->Count(); ++i) {
      ASSERT_EQ(testing::NamesByIndex(*shop.Db, table, i).size(), live.size())
          << "index " << i << " " << when;
    }
    TBRNStringsList marks;
    shop.Db->FileManager->ListFiles(root.Path + "shop/*.Swap", true, marks);
    shop.Db->FileManager->ListFiles(root.Path + "shop/*.Rename", true, marks);
    EXPECT_EQ(marks.GetCount(), 0) << (marks.GetCount() > 0 ? marks.GetItems()[0] : "") << " "
                                   << when;
  };
  readWhole("before the first kill");
  for (const Swap& swap : swaps) {
    bool completed = false;
    int32_t kills = 0;
    std::string before;
    for (int32_t n = 1; n < 2000 && !completed; ++n) {
      before = name;
      pid_t child = testing::Fork([&] {
        KillingEngine other(root.Path);
        ShopSession killed(other, root.Path);
        testing::KillAfterFileOperations = n;
        swap.Run(*killed.Db);
        testing::KillAfterFileOperations = 0;
        return 0;
      });
      const int rc = testing::Wait(child);
      ASSERT_TRUE(rc == 0 || rc == -1) << swap.Name << " failed in the child at " << n;
      completed = rc == 0;
      if (!completed) ++kills;
      readWhole(std::string(swap.Name) + " killed at " + std::to_string(n));
      readWhole(std::string(swap.Name) + " read again after " + std::to_string(n));
    }
    EXPECT_TRUE(completed) << swap.Name;
    EXPECT_GT(kills, 3) << swap.Name;
    // The rename that completed took the table to the other name. (A kill
    // after a rename's catalog commit leaves it renamed too, and the next
    // one renames it back, so which name it ends under depends on how many
    // steps follow the commit.)
    if (std::string(swap.Name) == "Rename") EXPECT_NE(name, before);
  }
  EXPECT_FALSE(shop.Db->VerifyTable(name, false));
}

TEST(AlterProcessTest, AnotherProcessOpensTheTableRightAfterTheCommit) {
  testing::TempFolder root;
  TBRNEngineManager engine;
  engine.Settings->SetConfigPath(root.Path);
  ShopSession shop(engine, root.Path);
  TBRNBaseTable* table = shop.Db->CreateTable("T");
  testing::DefineTable(*shop.Db->Catalog, table, true);
  shop.Db->CommitCreateTable(table);
  testing::InsertNames(*shop.Db, table, {"a", "b"});
  testing::Alter(
      *shop.Db,
      [](TBRNBaseTable* copy) {
        auto column = std::make_unique<TBRNColumn>(copy->Catalog);
        column->Name = "Extra";
        column->SetDataType(dtInteger);
        copy->Columns->AddObject(column.get());
        column.release()->AlterSourcePosition = -1;
      },
      0x5);
  pid_t child = testing::Fork([&] {
    TBRNEngineManager other;
    other.Settings->SetConfigPath(root.Path);
    ShopSession reader(other, root.Path);
    TBRNBaseTable* found = reader.Table();
    if (found == nullptr || found->Columns->Count() != 3) return 1;
    return testing::ReadRows(*reader.Db, found).size() == 2 ? 0 : 2;
  });
  EXPECT_EQ(testing::Wait(child), 0);
}

}  // namespace
}  // namespace brn
