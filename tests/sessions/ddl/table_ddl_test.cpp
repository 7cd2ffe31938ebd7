#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/fault_file_manager.h"
#include "foundation/files/os_file_manager.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/triggers.h"
#include "metadata/config/privileges.h"
#include "metadata/config/users_roles.h"
#include "sessions/config/config_command_test_support.h"
#include "sessions/databases/database_test_support.h"
#include "sessions/ddl/ddl_frame.h"
#include "storage/rows/row_values.h"
#include "storage/tables/child_process.h"
#include "storage/tables/table_manager.h"
#include "storage/tables/table_manager_test_support.h"

namespace brn {
namespace {

using testing::ErrorCodeOf;
using testing::TestEngine;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The columns ID INTEGER and Name CHAR(20) of a new table.
void DefineColumns(TBRNCatalog& catalog, TBRNBaseTable* table) {
  for (auto [columnName, type, length] :
       {std::tuple{"ID", dtInteger, 0}, std::tuple{"Name", dtChar, 20}}) {
    auto column = std::make_unique<TBRNColumn>(&catalog);
    column->Name = columnName;
    column->SetDataType(type);
    if (length != 0) column->SetLength(length);
    table->Columns->AddObject(column.get());
    column.release();
  }
}

// An index of kind type on the ID column.
void DefineIdIndex(TBRNBaseTable* table, TBRNIndex* index, int32_t type) {
  index->SetIndexType(type);
  std::unique_ptr<TBRNIndexColumn> entry(static_cast<TBRNIndexColumn*>(index->Columns->NewItem()));
  entry->SetColumn(static_cast<TBRNColumn*>(table->Columns->FindByName("ID", true)));
  index->Columns->AddObject(entry.get());
  entry.release();
}

// The database entry name at path with the grants of a new database.
TBRNDatabaseContainer* AddDatabase(TBRNLocalSessionManager& session, const std::string& name,
                                   const std::string& path) {
  TBRNDatabaseContainer* database = testing::AddDatabase(session, name, path);
  database->ApplyDefaultGrants();
  return database;
}

// Run once, on the thread that gives back the Transaction lock of a
// catalog whose lock file lies in gCatalogUnlockFolder, right after it gave
// it back: the moment another session's catalog update may begin.
std::atomic<bool> gCatalogUnlockArmed{false};
std::function<void()> gAfterCatalogUnlock;
std::string gCatalogUnlockFolder;

// Run once, on the thread that gives back the Exclusive lock of the
// database whose lock file lies in gDatabaseUnlockFolder, right after it.
std::atomic<bool> gDatabaseUnlockArmed{false};
std::function<void()> gAfterDatabaseUnlock;
std::string gDatabaseUnlockFolder;

// Run once, before the delete of the file named gDeleteHookName (a full
// path), on the deleting thread.
std::atomic<bool> gDeleteHookArmed{false};
std::function<void()> gBeforeDelete;
std::string gDeleteHookName;
// Set in a forked child: its process ends right after its first rename of
// a file, as a crash would end it.
bool gExitAfterRename = false;

// Run once, right after a look for the file named gLookHookName (a full
// path) found it, on the looking thread.
std::atomic<bool> gLookHookArmed{false};
std::function<void()> gAfterLook;
std::string gLookHookName;

class CatalogUnlockFile : public TBRNOSFile {
 public:
  using TBRNOSFile::TBRNOSFile;
  void Delete() override {
    if (Name == gDeleteHookName && gDeleteHookArmed.exchange(false)) gBeforeDelete();
    TBRNOSFile::Delete();
  }
  void Rename(const std::string& newName) override {
    TBRNOSFile::Rename(newName);
    if (gExitAfterRename) _exit(0);
  }
  bool UnlockRange(int64_t offset, int64_t length) override {
    const bool released = TBRNOSFile::UnlockRange(offset, length);
    if (released && offset == kDatabaseSharedLockOffset && length > 1 &&
        Name.starts_with(gDatabaseUnlockFolder) && gDatabaseUnlockArmed.exchange(false)) {
      gAfterDatabaseUnlock();
    }
    if (released && offset == kCatalogTransactionLockOffset &&
        length == kCatalogTransactionLockLength && Name.starts_with(gCatalogUnlockFolder) &&
        gCatalogUnlockArmed.exchange(false)) {
      gAfterCatalogUnlock();
    }
    return released;
  }
};

template <typename Base>
class CatalogUnlockFiles : public Base {
 public:
  using Base::Base;
  TBRNFile* CreateFileObject() override { return new CatalogUnlockFile(this); }
  bool FileExists(const std::string& name) override {
    const bool found = Base::FileExists(name);
    if (found && name == gLookHookName && gLookHookArmed.exchange(false)) gAfterLook();
    return found;
  }
};

// A session of engine in, logged in as name.
std::unique_ptr<TBRNLocalSessionManager> LoginSession(TBRNEngineManager& in,
                                                      const std::string& name) {
  auto session = std::make_unique<TBRNLocalSessionManager>(&in, false, false);
  session->OpenSession("host", name, "");
  session->Login("Administrator", "GlenHarbor");
  return session;
}

// The manager of a new database Shop at path, made by session (no grants
// applied), not yet open.
TBRNLocalDatabaseManager* CreateShop(TBRNLocalSessionManager& session, const std::string& path) {
  TBRNDatabaseContainer* entry = session.BeginCreateDatabase("Shop");
  entry->Path = path;
  session.EndCreateDatabase(entry);
  return session.GetDatabaseManager(entry);
}

// A session of engine in, logged in as name, with Shop (at path) open
// shared; db is its database manager.
std::unique_ptr<TBRNLocalSessionManager> OpenShopSession(TBRNEngineManager& in,
                                                         const std::string& name,
                                                         const std::string& path,
                                                         TBRNLocalDatabaseManager*& db) {
  std::unique_ptr<TBRNLocalSessionManager> session = LoginSession(in, name);
  db = session->GetDatabaseManager(AddDatabase(*session, "Shop", path));
  db->OpenDatabase(kBRNLockShared);
  return session;
}

class CatalogUnlockEngine : public TBRNEngineManager {
 public:
  explicit CatalogUnlockEngine(const std::string& configPath) {
    CreateFileManagers();
    Settings->SetConfigPath(configPath);
  }
  std::unique_ptr<TBRNFileManager> CreateFileManager() override {
    return std::make_unique<CatalogUnlockFiles<TBRNEngineOSFileManager>>(Environment.get(), this);
  }
  std::unique_ptr<TBRNFileManager> CreateLargeFileManager() override {
    return std::make_unique<CatalogUnlockFiles<TBRNEngineLargeOSFileManager>>(Environment.get(),
                                                                              this);
  }
};

struct DdlTest : ::testing::Test {
  void SetUp() override {
    Session->Login("Administrator", "GlenHarbor");
    Session->Events.OnStatusMessage = [this](const std::string& text) { Texts.push_back(text); };
    Db = Session->GetDatabaseManager(AddDatabase(*Session, "Shop", Env.Folder.Path + "shop"));
    Db->OpenDatabase(kBRNLockShared);
  }

  TBRNBaseTable* CreateTable(TBRNLocalDatabaseManager& db, const std::string& name) {
    TBRNBaseTable* table = db.CreateTable(name);
    try {
      DefineColumns(*db.Catalog, table);
      db.CommitCreateTable(table);
    } catch (...) {
      db.RollbackCreateTable(table);
      throw;
    }
    return table;
  }
  TBRNBaseTable* CreateTemporaryTable(const std::string& name) {
    TBRNBaseTable* table = Db->CreateTemporaryTable(name, true);
    DefineColumns(*Db->Catalog, table);
    Db->CommitCreateTemporaryTable(table);
    return table;
  }
  bool CreateIndex(const std::string& tableName, const std::string& name, int32_t type) {
    TBRNBaseTable* table = nullptr;
    TBRNIndex* index = Db->CreateIndex(tableName, table, name);
    try {
      DefineIdIndex(table, index, type);
      return Db->CommitCreateIndex(table, index);
    } catch (...) {
      Db->RollbackCreateIndex(table, index);
      throw;
    }
  }
  void CreateTrigger(const std::string& tableName, const std::string& name) {
    TBRNBaseTable* table = nullptr;
    TBRNTrigger* trigger = Db->CreateTrigger(tableName, table, name);
    try {
      Db->CommitCreateTrigger(table, trigger);
    } catch (...) {
      Db->RollbackCreateTrigger(table, trigger);
      throw;
    }
  }
  // Rows with the given IDs, written through the table's manager.
  void InsertRows(TBRNBaseTable* table, const std::vector<int32_t>& ids) {
    TBRNTableManager* manager = testing::OpenSharedTable(*Db, table);
    for (int32_t id : ids) testing::InsertRawRow(*manager, id, false);
    manager->Close(false, true);
  }
  std::string CatalogBytes() { return ReadBytes(Db->GetCatalogFileName()); }
  std::string TablePath(const std::string& name, const std::string& extension) {
    return Env.Folder.Path + "shop/" + name + extension;
  }
  std::unique_ptr<TBRNLocalSessionManager> UserSession(const std::string& user) {
    TBRNUser* entry = Session->BeginCreateUser(user);
    entry->SetPassword("pw");
    Session->EndCreateUser(entry);
    std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Other");
    other->Login(user, "pw");
    other->Events.OnStatusMessage = [this](const std::string& text) { Texts.push_back(text); };
    return other;
  }

  TestEngine Env;
  std::unique_ptr<TBRNLocalSessionManager> Session = Env.OpenSession();
  TBRNLocalDatabaseManager* Db = nullptr;
  std::vector<std::string> Texts;
};

TEST_F(DdlTest, RefusedStatementsReportAsTheirFrameSays) {
  CreateTable(*Db, "Items");
  std::unique_ptr<TBRNLocalSessionManager> ann = UserSession("Ann");
  TBRNLocalDatabaseManager* annDb = ann->GetDatabaseManager(
      static_cast<TBRNDatabaseContainer*>(ann->Config->Databases->FindByName("Shop", true)));
  annDb->OpenDatabase(kBRNLockShared);
  const std::string before = CatalogBytes();

  // A creation checks before anything: no stage, the file untouched.
  Texts.clear();
  EXPECT_NE(ErrorCodeOf([&] { annDb->CreateTable("Mine"); }), 0);
  EXPECT_TRUE(Texts.empty());
  EXPECT_EQ(CatalogBytes(), before);

  // A drop finds its table first: start stage, then failure stage.
  Texts.clear();
  EXPECT_NE(ErrorCodeOf([&] { annDb->DropTable("Items"); }), 0);
  ASSERT_EQ(Texts.size(), 2u);
  EXPECT_NE(Texts[0].find("Dropping"), std::string::npos) << Texts[0];
  EXPECT_NE(Texts[1].find("did not complete"), std::string::npos) << Texts[1];
  EXPECT_EQ(CatalogBytes(), before);
  EXPECT_NE(Db->Catalog->DefaultSchema->BaseTables->FindByName("Items", false), nullptr);
}

TEST_F(DdlTest, InATransactionOnlyTemporaryTablesChange) {
  CreateTable(*Db, "Items");
  Db->Database->StateBits |= TBRNPrivilegedConfigObject::kInTransaction;
  EXPECT_EQ(ErrorCodeOf([&] { Db->CreateTable("Other"); }), 404);
  EXPECT_EQ(ErrorCodeOf([&] { Db->DropTable("Items"); }), 404);
  EXPECT_EQ(ErrorCodeOf([&] { CreateIndex("Items", "ByID", kIndexOrdinary); }), 404);

  CreateTemporaryTable("Scratch");
  EXPECT_TRUE(CreateIndex("Scratch", "ByID", kIndexOrdinary));
  Db->RenameTable("Scratch", "Scratch2");
  TBRNBaseTable* renamed = static_cast<TBRNBaseTable*>(
      Db->Catalog->DefaultSchema->TemporaryTables->FindByName("Scratch2", true));
  EXPECT_EQ(renamed->Indexes->Count(), 1);
  Db->DropTable("Scratch2");
  EXPECT_EQ(Db->Catalog->DefaultSchema->TemporaryTables->Count(), 0);
  Db->Database->StateBits &= uint8_t(~TBRNPrivilegedConfigObject::kInTransaction);
}

// The new table starts with empty files of its own, which open: a missing
// file beside its ".Old" copy would look like a cut swap and be refused.
TEST_F(DdlTest, CreateTableKeepsFilesOfItsNameAsOldCopies) {
  std::ofstream(TablePath("Items", ".BRNTbl")) << "left behind";
  TBRNBaseTable* table = CreateTable(*Db, "Items");
  EXPECT_EQ(ReadBytes(TablePath("Items", ".BRNTbl.Old")), "left behind");
  EXPECT_TRUE(testing::PathExists(TablePath("Items", ".BRNTbl")));
  EXPECT_TRUE(testing::PathExists(TablePath("Items", ".BRNIdx")));
  auto* manager = static_cast<TBRNTableManager*>(
      Db->TableManagers->OpenManager(table, kBRNLockTypeShared));
  EXPECT_EQ(testing::ReadRowIDs(*manager), std::vector<int32_t>{});
  for (int32_t id : {1, 2}) testing::InsertRawRow(*manager, id, false);
  EXPECT_EQ(testing::ReadRowIDs(*manager), (std::vector<int32_t>{1, 2}));
  manager->Close(false, true);
}

// The ".Old" copies an earlier table of the name kept (a DROP leaves them)
// do not stop a new table of that name from making its files.
TEST_F(DdlTest, ATableMadeAgainAfterADropIgnoresTheOldCopiesOfTheDroppedOne) {
  InsertRows(CreateTable(*Db, "Items"), {1, 2});
  for (const char* extension : {".BRNTbl.Old", ".BRNIdx.Old"})
    std::ofstream(TablePath("Items", extension)) << "kept by an alteration";
  Db->DropTable("Items");
  TBRNBaseTable* table = CreateTable(*Db, "Items");
  EXPECT_NO_THROW(InsertRows(table, {3}));
  EXPECT_FALSE(testing::PathExists(TablePath("Items", ".BRNTbl.Old")));
  EXPECT_FALSE(testing::PathExists(TablePath("Items", ".BRNIdx.Old")));
}

// The building file of a mark of unsynced writes that a process killed
// while it made the mark left behind goes with its table: a drop deletes
// it, a rename leaves nothing under the old name, and DROP DATABASE then
// finds the folder empty and removes it.
TEST_F(DdlTest, ALeftoverBuildingFileOfAnUnsyncedMarkGoesWithItsTable) {
  const std::string building = ".BRNTbl.Unsynced.New";
  InsertRows(CreateTable(*Db, "Dropped"), {1});
  InsertRows(CreateTable(*Db, "Renamed"), {2});
  for (const char* name : {"Dropped", "Renamed"})
    std::ofstream(TablePath(name, building)) << "left by a kill";
  Db->DropTable("Dropped");
  EXPECT_FALSE(testing::PathExists(TablePath("Dropped", building)));
  Db->RenameTable("Renamed", "Moved");
  EXPECT_FALSE(testing::PathExists(TablePath("Renamed", building)));
  EXPECT_TRUE(testing::PathExists(TablePath("Moved", ".BRNTbl")));
  std::ofstream(TablePath("Moved", building)) << "left by a kill";

  const std::string folder = Env.Folder.Path + "shop";
  Db->CloseDatabase(false);
  Session->DropDatabase("Shop", false);
  EXPECT_FALSE(testing::PathExists(folder)) << "the dropped database's folder stays";
}

TEST_F(DdlTest, UniqueIndexOverDuplicatesChangesNothing) {
  TBRNBaseTable* table = CreateTable(*Db, "Items");
  InsertRows(table, {1, 2, 2});
  const std::string catalog = CatalogBytes();
  const std::string indexFile = ReadBytes(TablePath("Items", ".BRNIdx"));
  Texts.clear();
  try {
    CreateIndex("Items", "ByID", kIndexUnique);
    ADD_FAILURE() << "the build took the duplicate";
  } catch (const EBRNException& e) {
    EXPECT_EQ(e.ErrorCode, 1004);
    EXPECT_EQ(e.ErrorMessage, "Duplicate key 2 found");
  }
  EXPECT_EQ(CatalogBytes(), catalog);
  EXPECT_EQ(ReadBytes(TablePath("Items", ".BRNIdx")), indexFile);
  EXPECT_FALSE(testing::PathExists(TablePath("Items", ".BRNIdx.Old")));
  table = static_cast<TBRNBaseTable*>(
      Db->Catalog->DefaultSchema->BaseTables->FindByName("Items", true));
  EXPECT_EQ(table->Indexes->Count(), 0);
  ASSERT_FALSE(Texts.empty());
  EXPECT_EQ(Texts.back(), "The creation of the index ByID did not complete");
  // Without the duplicate the same index builds.
  EXPECT_TRUE(CreateIndex("Items", "ByID", kIndexOrdinary));
  EXPECT_EQ(table->Indexes->Count(), 1);
}

TEST_F(DdlTest, DisablingTriggersStaysInItsSession) {
  CreateTable(*Db, "Items");
  CreateTrigger("Items", "Audit");
  std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Other");
  other->Login("Administrator", "GlenHarbor");
  TBRNLocalDatabaseManager* otherDb =
      other->GetDatabaseManager(AddDatabase(*other, "Shop", Env.Folder.Path + "shop"));
  otherDb->OpenDatabase(kBRNLockShared);
  const std::string before = CatalogBytes();
  Texts.clear();
  Db->DisableTriggers("Items");
  auto enabled = [](TBRNLocalDatabaseManager& db) {
    auto* table = static_cast<TBRNBaseTable*>(
        db.Catalog->DefaultSchema->BaseTables->FindByName("Items", true));
    return static_cast<TBRNTrigger*>(table->Triggers->FindByName("Audit", true))->Enabled;
  };
  EXPECT_FALSE(enabled(*Db));
  EXPECT_TRUE(enabled(*otherDb));
  EXPECT_EQ(CatalogBytes(), before);
  ASSERT_EQ(Texts.size(), 1u);
  EXPECT_NE(Texts[0].find("disabled successfully"), std::string::npos) << Texts[0];
}

TEST_F(DdlTest, DropTableWhileAnotherProcessHasItOpenChangesNothing) {
  CreateTable(*Db, "Items");
  InsertRows(static_cast<TBRNBaseTable*>(
                 Db->Catalog->DefaultSchema->BaseTables->FindByName("Items", true)),
             {1});
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const std::string folder = Env.Folder.Path;
  pid_t child = testing::Fork([&] {
    close(ready[0]);
    close(release[1]);
    TBRNEngineManager engine;
    engine.Settings->SetConfigPath(folder);
    TBRNLocalSessionManager session(&engine, false, false);
    session.OpenSession("host", "Child", "");
    session.Login("Administrator", "GlenHarbor");
    TBRNLocalDatabaseManager* db =
        session.GetDatabaseManager(AddDatabase(session, "Shop", folder + "shop"));
    db->OpenDatabase(kBRNLockShared);
    db->TableManagers->OpenManager(
        static_cast<TBRNBaseTable*>(db->Catalog->DefaultSchema->BaseTables->FindByName("Items", true)),
        kBRNLockTypeShared);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) return 2;
    if (read(release[0], &byte, 1) < 0) return 3;
    return 0;
  });
  close(ready[1]);
  close(release[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  Session->RecordLockRetryCount = 0;
  const std::string catalog = CatalogBytes();
  const std::string rows = ReadBytes(TablePath("Items", ".BRNTbl"));
  EXPECT_EQ(ErrorCodeOf([&] { Db->DropTable("Items"); }), 300);
  EXPECT_EQ(CatalogBytes(), catalog);
  EXPECT_EQ(ReadBytes(TablePath("Items", ".BRNTbl")), rows);
  EXPECT_NE(Db->Catalog->DefaultSchema->BaseTables->FindByName("Items", false), nullptr);
  close(release[1]);
  close(ready[0]);
  EXPECT_EQ(testing::Wait(child), 0);
  Db->DropTable("Items");
  EXPECT_FALSE(testing::PathExists(TablePath("Items", ".BRNTbl")));
}

// A CREATE TABLE of a dropped table's name that another session or process
// runs as soon as the drop gives back the catalog's Transaction lock keeps
// its files and rows: the drop's deletes never reach them. The dropped
// table's lock number is not the smallest free one (a gap is left before
// it), so the new table gets another and no table lock orders the two.
TEST_F(DdlTest, ATableMadeAgainRightAfterADropKeepsItsFiles) {
  for (const bool inProcess : {true, false}) {
    SCOPED_TRACE(inProcess ? "another session" : "another process");
    testing::TempFolder folder;
    const std::string path = folder.Path + "shop";
    CatalogUnlockEngine engine(folder.Path);
    auto open = [&](TBRNEngineManager& in, const std::string& name, TBRNLocalDatabaseManager*& db) {
      return OpenShopSession(in, name, path, db);
    };
    // CREATE TABLE Items with the row id, in db.
    auto createWithRow = [&](TBRNLocalDatabaseManager& db, int32_t id) {
      TBRNBaseTable* table = CreateTable(db, "Items");
      auto* manager =
          static_cast<TBRNTableManager*>(db.TableManagers->OpenManager(table, kBRNLockTypeShared));
      testing::InsertRawRow(*manager, id, false);
      manager->Close(false, true);
    };
    TBRNLocalDatabaseManager* dropperDb = nullptr;
    std::unique_ptr<TBRNLocalSessionManager> dropper = open(engine, "Dropper", dropperDb);
    TBRNLocalDatabaseManager& db = *dropperDb;
    CreateTable(db, "Gap");
    createWithRow(db, 1);
    db.DropTable("Gap");

    std::unique_ptr<TBRNLocalSessionManager> creator;
    TBRNLocalDatabaseManager* creatorDb = nullptr;
    pid_t child = -1;
    int go[2] = {-1, -1};
    if (inProcess) {
      creator = open(engine, "Creator", creatorDb);
      gAfterCatalogUnlock = [&] {
        std::thread run([&] { createWithRow(*creatorDb, 7); });
        run.join();
      };
    } else {
      ASSERT_EQ(pipe(go), 0);
      child = testing::Fork([&] {
        close(go[1]);
        TBRNEngineManager own;
        own.Settings->SetConfigPath(folder.Path);
        std::unique_ptr<TBRNLocalSessionManager> session = open(own, "Creator", creatorDb);
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) return 2;
        createWithRow(*creatorDb, 7);
        return 0;
      });
      close(go[0]);
      gAfterCatalogUnlock = [&] {
        char byte = 1;
        EXPECT_EQ(write(go[1], &byte, 1), 1);
        EXPECT_EQ(testing::Wait(child), 0);
      };
    }
    gCatalogUnlockFolder = path;
    gCatalogUnlockArmed = true;
    db.DropTable("Items");
    const bool seen = !gCatalogUnlockArmed.exchange(false);
    gAfterCatalogUnlock = nullptr;
    EXPECT_TRUE(seen) << "the drop gave back no catalog Transaction lock";
    if (!inProcess) {
      close(go[1]);
      if (!seen) testing::Wait(child);
    }

    // Read by a session that opens the database afresh, the others closed.
    creator.reset();
    db.CloseDatabase(false);
    TBRNLocalDatabaseManager* readerDb = nullptr;
    std::unique_ptr<TBRNLocalSessionManager> reader = open(engine, "Reader", readerDb);
    auto* table = static_cast<TBRNBaseTable*>(
        readerDb->Catalog->DefaultSchema->BaseTables->FindByName("Items", false));
    ASSERT_NE(table, nullptr);
    try {
      auto* manager = static_cast<TBRNTableManager*>(
          readerDb->TableManagers->OpenManager(table, kBRNLockTypeShared));
      EXPECT_EQ(testing::ReadRowIDs(*manager), std::vector<int32_t>{7});
      manager->Close(false, true);
    } catch (const EBRNException& e) {
      ADD_FAILURE() << e.ErrorMessage;
    }
  }
}

// An open that meets DROP DATABASE, from another session or another
// process, by the database's name or through the handle it had before the
// drop, makes no file: while the drop holds its Exclusive lock (the
// catalog already deleted) it fails as locked, and as soon as the drop
// gives the lock back it fails as an open of an unknown database does. No
// file of the dropped database stays or is made anew.
TEST_F(DdlTest, AnOpenMeetingADropFailsAndMakesNoFile) {
  // What the opener met; a child's exit code.
  enum TOutcome : int { kNoDatabase = 1, kLocked = 2, kOtherError = 3, kOpened = 4 };
  struct Moment {
    const char* Name;
    bool AfterUnlock;  // else before the delete of the catalog's backup copy
    TOutcome Expected;
  };
  for (const Moment& moment : {Moment{"while the drop holds its lock", false, kLocked},
                               Moment{"right after it gives its lock back", true, kNoDatabase}}) {
    for (const bool inProcess : {true, false}) {
      // The delete runs inside the file manager's critical section, which
      // another session of this process would wait for.
      if (inProcess && !moment.AfterUnlock) continue;
      for (const bool byName : {true, false}) {
        SCOPED_TRACE(std::string(moment.Name) +
                     (inProcess ? ", another session" : ", another process") +
                     (byName ? ", by name" : ", through its handle"));
        testing::TempFolder folder;
        const std::string path = folder.Path + "shop";
        CatalogUnlockEngine engine(folder.Path);
        std::unique_ptr<TBRNLocalSessionManager> dropper = LoginSession(engine, "Dropper");
        TBRNLocalDatabaseManager* db = CreateShop(*dropper, path);
        db->OpenDatabase(kBRNLockShared);
        TBRNBaseTable* table = CreateTable(*db, "Items");
        auto* manager = static_cast<TBRNTableManager*>(
            db->TableManagers->OpenManager(table, kBRNLockTypeShared));
        testing::InsertRawRow(*manager, 1, false);
        manager->Close(false, true);
        db->CloseDatabase(false);

        // The handle is looked up before the drop, as a session that used
        // the database before keeps it.
        auto openShop = [byName](TBRNLocalSessionManager& session) {
          auto* known = static_cast<TBRNDatabaseContainer*>(
              session.Config->Databases->FindByName("Shop", true));
          TBRNLocalDatabaseManager* handle = session.GetDatabaseManager(known);
          return [&session, handle, byName] {
            try {
              TBRNLocalDatabaseManager* opened = handle;
              if (byName)
                opened = static_cast<TBRNLocalDatabaseManager*>(
                    session.OpenDatabase("Shop", kBRNLockShared));
              else
                handle->OpenDatabase(kBRNLockShared);
              opened->CloseDatabase(false);
              return kOpened;
            } catch (const EBRNException& e) {
              if (e.ErrorCode == kObjectNotFoundError) return kNoDatabase;
              return e.ErrorCode == 300 ? kLocked : kOtherError;
            }
          };
        };
        int outcome = -1;
        std::unique_ptr<TBRNLocalSessionManager> opener;
        std::function<TOutcome()> open;
        std::function<void()> meet;
        pid_t child = -1;
        int go[2] = {-1, -1};
        int ready[2] = {-1, -1};
        if (inProcess) {
          opener = LoginSession(engine, "Opener");
          open = openShop(*opener);
          meet = [&] {
            std::thread run([&] { outcome = open(); });
            run.join();
          };
        } else {
          ASSERT_EQ(pipe(go), 0);
          ASSERT_EQ(pipe(ready), 0);
          child = testing::Fork([&] {
            close(go[1]);
            close(ready[0]);
            TBRNEngineManager own;
            own.Settings->SetConfigPath(folder.Path);
            std::unique_ptr<TBRNLocalSessionManager> mine = LoginSession(own, "Opener");
            std::function<TOutcome()> openMine = openShop(*mine);
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1) return 0;
            if (read(go[0], &byte, 1) != 1) return 0;
            return int(openMine());
          });
          close(go[0]);
          close(ready[1]);
          // The child knows the database before the drop begins.
          char byte = 0;
          EXPECT_EQ(read(ready[0], &byte, 1), 1);
          close(ready[0]);
          meet = [&] {
            char byte = 1;
            EXPECT_EQ(write(go[1], &byte, 1), 1);
            outcome = testing::Wait(child);
          };
        }
        std::atomic<bool>& armed = moment.AfterUnlock ? gDatabaseUnlockArmed : gDeleteHookArmed;
        if (moment.AfterUnlock) {
          gDatabaseUnlockFolder = path;
          gAfterDatabaseUnlock = meet;
        } else {
          gDeleteHookName = db->GetCatalogBackupFileName();
          ASSERT_TRUE(testing::PathExists(gDeleteHookName));
          gBeforeDelete = meet;
        }
        armed = true;
        EXPECT_NO_THROW(dropper->DropDatabase("Shop", false));
        const bool seen = !armed.exchange(false);
        gAfterDatabaseUnlock = nullptr;
        gBeforeDelete = nullptr;
        if (!inProcess) {
          close(go[1]);
          if (!seen) testing::Wait(child);
        }
        ASSERT_TRUE(seen) << "the drop never came to that moment";
        EXPECT_EQ(outcome, moment.Expected);
        EXPECT_FALSE(testing::PathExists(path)) << "files of the dropped database stay";
        EXPECT_EQ(dropper->Config->Databases->FindByName("Shop", false), nullptr);
      }
    }
  }
}

// A closed database's catalog version read by another process that found
// the catalog just before a drop deleted it, and reads on while the drop
// holds its Exclusive lock, is 0 and makes no file: the drop then removes
// the whole folder.
TEST_F(DdlTest, ACatalogVersionReadMeetingADropMakesNoFile) {
  testing::TempFolder folder;
  const std::string path = folder.Path + "shop";
  CatalogUnlockEngine engine(folder.Path);
  std::unique_ptr<TBRNLocalSessionManager> dropper = LoginSession(engine, "Dropper");
  TBRNLocalDatabaseManager* db = CreateShop(*dropper, path);
  db->OpenDatabase(kBRNLockShared);
  CreateTable(*db, "Items");
  db->CloseDatabase(false);

  // The child's exit code: 1 when it read version 0, 2 when another.
  int go[2] = {-1, -1};
  int ready[2] = {-1, -1};
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = testing::Fork([&] {
    close(go[1]);
    close(ready[0]);
    CatalogUnlockEngine own(folder.Path);
    std::unique_ptr<TBRNLocalSessionManager> reader = LoginSession(own, "Reader");
    reader->RecordLockRetryCount = 0;
    TBRNLocalDatabaseManager* handle = reader->GetDatabaseManager(
        static_cast<TBRNDatabaseContainer*>(reader->Config->Databases->FindByName("Shop", true)));
    gLookHookName = handle->GetCatalogFileName();
    gAfterLook = [&] {
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(3);
    };
    gLookHookArmed = true;
    return handle->GetCatalogVersion() == 0 ? 1 : 2;
  });
  close(go[0]);
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the reader never looked for the catalog";
  close(ready[0]);
  int outcome = -1;
  gDeleteHookName = db->GetCatalogBackupFileName();
  ASSERT_TRUE(testing::PathExists(gDeleteHookName));
  gBeforeDelete = [&] {
    char go1 = 1;
    EXPECT_EQ(write(go[1], &go1, 1), 1);
    outcome = testing::Wait(child);
  };
  gDeleteHookArmed = true;
  EXPECT_NO_THROW(dropper->DropDatabase("Shop", false));
  const bool seen = !gDeleteHookArmed.exchange(false);
  gBeforeDelete = nullptr;
  close(go[1]);
  if (!seen) testing::Wait(child);
  ASSERT_TRUE(seen) << "the drop never deleted the catalog's backup copy";
  EXPECT_EQ(outcome, 1);
  EXPECT_FALSE(testing::PathExists(path)) << "files of the dropped database stay";
}

// A rename to a name that another rename has just given up, run in
// another process as soon as it can, keeps its marks under that name: the
// first rename's end, which deletes its own mark there, never takes the
// second one's. The second rename is cut short after moving one file (its
// process ends there, as in a crash), so its marks are all that lead that
// file back: a CREATE TABLE of the name then settles the cut rename first
// instead of keeping the file as its own ".Old" copy. Only a cut rename
// leaves its marks behind, hence another process and no other session.
TEST_F(DdlTest, ARenameToANameJustGivenUpKeepsItsMarks) {
  testing::TempFolder folder;
  const std::string path = folder.Path + "shop";
  CatalogUnlockEngine engine(folder.Path);
  auto open = [&](TBRNEngineManager& in, const std::string& name, TBRNLocalDatabaseManager*& db) {
    return OpenShopSession(in, name, path, db);
  };
  TBRNLocalDatabaseManager* db = nullptr;
  std::unique_ptr<TBRNLocalSessionManager> renamer = open(engine, "Renamer", db);
  CreateTable(*db, "Items");
  TBRNBaseTable* other = CreateTable(*db, "Other");
  auto rowsOf = [&](TBRNBaseTable* table) {
    auto* manager =
        static_cast<TBRNTableManager*>(db->TableManagers->OpenManager(table, kBRNLockTypeShared));
    std::vector<int32_t> rows = testing::ReadRowIDs(*manager);
    manager->Close(false, true);
    return rows;
  };
  {
    auto* manager =
        static_cast<TBRNTableManager*>(db->TableManagers->OpenManager(other, kBRNLockTypeShared));
    testing::InsertRawRow(*manager, 7, false);
    manager->Close(false, true);
  }

  int go[2] = {-1, -1};
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = testing::Fork([&] {
    close(go[1]);
    CatalogUnlockEngine own(folder.Path);
    TBRNLocalDatabaseManager* childDb = nullptr;
    std::unique_ptr<TBRNLocalSessionManager> session = open(own, "Competitor", childDb);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) return 2;
    gExitAfterRename = true;
    childDb->RenameTable("Other", "Items");
    return 3;  // the rename moved no file
  });
  close(go[0]);
  int code = -2;  // -2: the child is not waited for yet
  // The child gets its go as the first rename deletes the old name's
  // mark, and up to two seconds to end before the delete goes on: while
  // the first rename holds the catalog's Transaction lock it waits for
  // the lock, and renames once the first rename has ended.
  gBeforeDelete = [&] {
    char byte = 1;
    EXPECT_EQ(write(go[1], &byte, 1), 1);
    int status = 0;
    for (int waited = 0; waited < 200; ++waited) {
      if (waitpid(child, &status, WNOHANG) == child) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return;
      }
      usleep(10000);
    }
  };
  gDeleteHookName = path + "/Items.BRNTbl.Rename";
  gDeleteHookArmed = true;
  db->RenameTable("Items", "Goods");
  EXPECT_FALSE(gDeleteHookArmed.exchange(false)) << "the rename's mark was not deleted";
  close(go[1]);
  if (code == -2) code = testing::Wait(child);
  ASSERT_EQ(code, 0) << "the competing rename was not cut short after a file";

  CreateTable(*db, "Items");
  EXPECT_EQ(rowsOf(other), std::vector<int32_t>{7});
}

}  // namespace
}  // namespace brn
