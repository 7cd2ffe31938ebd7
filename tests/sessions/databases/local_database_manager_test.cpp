// The local database manager in one process: its files, the open count,
// what a close gives back, drop and rename, the catalog version, the guards
// and error texts, and the ownership of the handles opened in a database.
#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/locks/lockable.h"
#include "foundation/text/exception.h"
#include "foundation/values/param_value.h"
#include "sessions/databases/database_test_support.h"
#include "storage/tables/table_manager_test_support.h"

namespace brn::testing {
namespace {

// Collects the entry names of one folder, without its subfolders' contents. A folder that cannot
// be opened, such as a missing one, gives an empty set, which the drop checks compare against
// directly.
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

// Puts a small text file at path. It serves two tests: as a plain file where a database folder
// must be made, and as a foreign file inside a database folder.
void WriteFile(const std::string& path) {
  std::ofstream(path) << "not a database file";
}

// Each test gets its own engine and a session of it. Session is declared after Env, so it is built
// after the engine and destroyed before it.
struct DatabaseManagerTest : ::testing::Test {
  TestEngine Env;
  std::unique_ptr<TBRNLocalSessionManager> Session = Env.OpenSession();

  // The session's handle of a new database entry name at path.
  TBRNLocalDatabaseManager* Database(const std::string& name, const std::string& path,
                                     TBRNLocalSessionManager* session = nullptr) {
    // Passing another session gives that session its own entry and handle on the same path, so two
    // sessions can meet in one lock file.
    if (session == nullptr) session = Session.get();
    return session->GetDatabaseManager(AddDatabase(*session, name, path));
  }
  std::string PathOf(const std::string& relative) const { return Env.Folder.Path + relative; }

  // A base or temporary table's manager, opened (its files made) with the
  // Shared lock.
  static TBRNTableManager* OpenTable(TBRNLocalDatabaseManager& database, TBRNBaseTable* table) {
    return OpenSharedTable(database, table);
  }
};

TEST_F(DatabaseManagerTest, OpeningMakesTheFolderTheCatalogAndTheLockFile) {
  struct Case {
    std::string Name;
    std::string Path;    // as configured
    std::string Folder;  // where the files go
  };
  // Three spellings of a path. An absolute one is used as is, a relative one lands under the
  // engine's folder, and backslashes with a trailing separator land in the matching
  // slash-separated folder.
  const std::vector<Case> cases = {
      {"Absolute", PathOf("deep/er/Absolute"), PathOf("deep/er/Absolute")},
      {"Relative", "rel/Relative", PathOf("rel/Relative")},
      {"Backslashes", "win\\Backslashes\\", PathOf("win/Backslashes")},
  };
  for (const Case& c : cases) {
    TBRNLocalDatabaseManager* database = Database(c.Name, c.Path);
    // Before any open the version reads as 0, and the check below shows that reading it creates no
    // folder.
    EXPECT_EQ(database->GetCatalogVersion(), 0) << c.Name << ": no folder yet";
    EXPECT_FALSE(PathExists(c.Folder)) << c.Name << ": reading the version makes nothing";
    database->OpenDatabase(kBRNLockShared);
    EXPECT_TRUE(database->Opened) << c.Name;
    EXPECT_EQ(database->OpenCount, 1) << c.Name;
    EXPECT_TRUE(PathExists(c.Folder + "/BRNDatabase.BRNCat")) << c.Name;
    EXPECT_TRUE(PathExists(c.Folder + "/BRNDatabase.BRNLck")) << c.Name;
    // The first open writes a catalog whose version reads as 20500. After the close the same value
    // comes from the closed file.
    EXPECT_EQ(database->GetCatalogVersion(), 20500) << c.Name;
    database->CloseDatabase(false);
    EXPECT_EQ(database->GetCatalogVersion(), 20500) << c.Name << ": read from the closed file";
    EXPECT_FALSE(database->LockManager->Opened) << c.Name;
    EXPECT_FALSE(database->CatalogManager->Opened) << c.Name;
  }

  // A database whose path changes while it is closed opens in the new
  // folder: its file names follow the path, not an earlier open's.
  TBRNLocalDatabaseManager* moved = Database("Moved", PathOf("before/Moved"));
  moved->OpenDatabase(kBRNLockShared);
  moved->CloseDatabase(false);
  // The path is changed while the database is closed, so the next open must work out its file
  // names again from the new path.
  moved->Database->Path = "after/Moved";
  moved->OpenDatabase(kBRNLockShared);
  EXPECT_TRUE(moved->GetCatalogFileName().starts_with(PathOf("after/Moved")))
      << moved->GetCatalogFileName();
  EXPECT_TRUE(PathExists(PathOf("after/Moved") + "/BRNDatabase.BRNCat"));
  EXPECT_TRUE(PathExists(PathOf("after/Moved") + "/BRNDatabase.BRNLck"));
  moved->CloseDatabase(false);

  // An existing folder without a catalog has no version, and reading it
  // leaves the folder as it is.
  ASSERT_TRUE(CreateDirectoryPath(PathOf("Empty")));
  // A folder that exists but holds no catalog reads as version 0. FilesIn then confirms nothing
  // was written into it.
  EXPECT_EQ(Database("Empty", PathOf("Empty"))->GetCatalogVersion(), 0);
  EXPECT_TRUE(FilesIn(PathOf("Empty")).empty());
}

TEST_F(DatabaseManagerTest, AFolderThatCannotBeMadeRaises401AndTakesNothing) {
  // A plain file named plain stands where the folder plain/D must be made, so creating the folder
  // fails.
  WriteFile(PathOf("plain"));
  std::string path = PathOf("plain/D");
  TBRNLocalDatabaseManager* database = Database("D", path);
  try {
    database->OpenDatabase(kBRNLockShared);
    FAIL() << "opened";
  } catch (const EBRNException& e) {
    EXPECT_EQ(e.ErrorCode, 401);
    EXPECT_EQ(e.ErrorMessage,
              "The path specified for the database D does not exist (" + path + ")");
  }
  // The failed open counts nothing and leaves the lock file closed.
  EXPECT_FALSE(database->Opened);
  EXPECT_EQ(database->OpenCount, 0);
  EXPECT_FALSE(database->LockManager->Opened);
}

TEST_F(DatabaseManagerTest, InMemoryFilesArePerSessionOnlyForTheBuiltInDatabases) {
  TBRNFileManager* internal = Env.Engine.InternalFileManager.get();
  TBRNLocalDatabaseManager* configuration = Session->ConfigurationDatabase;
  ASSERT_NE(configuration, nullptr);
  const std::string folder = Session->GetSessionFolder() + "Configuration\\";
  EXPECT_EQ(configuration->GetLockFileName(), folder + "BRNDatabase.BRNLck");
  EXPECT_EQ(configuration->GetCatalogFileName(), folder + "BRNDatabase.BRNCat");
  EXPECT_TRUE(internal->FileExists(folder + "BRNDatabase.BRNLck"));
  EXPECT_TRUE(internal->FileExists(folder + "BRNDatabase.BRNCat"));

  TBRNDatabaseContainer* entry = AddDatabase(*Session, "M", "");
  // InMemory is set before the manager is fetched. With an empty path, the file names are built
  // from the entry name alone, as "M\\BRNDatabase.BRNCat".
  entry->InMemory = true;
  TBRNLocalDatabaseManager* memory = Session->GetDatabaseManager(entry);
  memory->OpenDatabase(kBRNLockShared);
  EXPECT_EQ(memory->GetCatalogFileName(), "M\\BRNDatabase.BRNCat");
  EXPECT_TRUE(memory->FileManager->GetInMemory());
  EXPECT_TRUE(memory->FileManager->FileExists("M\\BRNDatabase.BRNCat"));
  memory->CloseDatabase(false);
  // The in-memory catalog survives the database's close; only the session's end removes memory
  // files.
  EXPECT_TRUE(memory->FileManager->FileExists("M\\BRNDatabase.BRNCat")) << "shared, kept";

  Session.reset();
  EXPECT_FALSE(internal->FileExists(folder + "BRNDatabase.BRNLck"));
  EXPECT_FALSE(internal->FileExists(folder + "BRNDatabase.BRNCat"));
}

TEST_F(DatabaseManagerTest, OpensAreCountedAndAForcedCloseClosesWhateverTheCount) {
  TBRNLocalDatabaseManager* database = Database("D", PathOf("D"));
  TBRNDatabaseContainer* entry = database->Database;
  const uint8_t shared = LockTypeBit(ltShared);
  const uint8_t exclusive = LockTypeBit(ltExclusive);

  // Two opens and one close take the count from 2 to 1. The Shared lock and both files stay open
  // until the count reaches 0.
  database->OpenDatabase(kBRNLockShared);
  database->OpenDatabase(kBRNLockShared);
  database->CloseDatabase(false);
  EXPECT_TRUE(database->Opened);
  EXPECT_EQ(database->OpenCount, 1);
  EXPECT_TRUE(database->LockManager->Opened);
  EXPECT_EQ(entry->HeldLocks, shared);
  database->CloseDatabase(false);
  EXPECT_FALSE(database->Opened);
  EXPECT_EQ(entry->HeldLocks, 0);
  EXPECT_FALSE(database->LockManager->Opened);
  EXPECT_FALSE(database->CatalogManager->Opened);

  // A Shared open inside an Exclusive one is implied by it.
  database->OpenDatabase(kBRNLockExclusive);
  database->OpenDatabase(kBRNLockShared);
  EXPECT_EQ(database->OpenCount, 2);
  EXPECT_EQ(entry->HeldLocks, exclusive);
  database->CloseDatabase(true);
  EXPECT_FALSE(database->Opened);
  EXPECT_EQ(database->OpenCount, 0);
  EXPECT_EQ(entry->HeldLocks, 0);
  EXPECT_FALSE(database->LockManager->Opened);
  database->CloseDatabase(false);  // closing a closed database does nothing
  EXPECT_EQ(database->OpenCount, 0);
}

TEST_F(DatabaseManagerTest, AnotherSessionsLockKeepsOpensAndRenamesOut) {
  std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Other");
  TBRNLocalDatabaseManager* mine = Database("D", PathOf("D"));
  TBRNLocalDatabaseManager* theirs = Database("D", PathOf("D"), other.get());

  // An Exclusive open in this session blocks the other session's Shared open with 300.
  mine->OpenDatabase(kBRNLockExclusive);
  try {
    theirs->OpenDatabase(kBRNLockShared);
    FAIL() << "opened";
  } catch (const EBRNException& e) {
    EXPECT_EQ(e.ErrorCode, 300);
    EXPECT_EQ(e.ErrorMessage, "Cannot lock the database D for shared access");
  }
  EXPECT_FALSE(theirs->Opened);
  EXPECT_FALSE(theirs->LockManager->Opened) << "a failed first open gives its files back";
  EXPECT_FALSE(theirs->CatalogManager->Opened);
  mine->CloseDatabase(false);

  // The other session's Shared hold refuses a rename, because a rename needs Exclusive access. The
  // name stays D, and the lock file opened for the attempt is closed again.
  theirs->OpenDatabase(kBRNLockShared);
  try {
    mine->RenameDatabase("E");
    FAIL() << "renamed";
  } catch (const EBRNException& e) {
    EXPECT_EQ(e.ErrorCode, 300);
    EXPECT_EQ(e.ErrorMessage, "Cannot lock the database D for exclusive access");
  }
  EXPECT_EQ(mine->Database->Name, "D");
  EXPECT_FALSE(mine->LockManager->Opened);
  theirs->CloseDatabase(false);

  // Once the other session has closed, the rename changes both the entry's name and the catalog's
  // name.
  mine->RenameDatabase("E");
  EXPECT_EQ(mine->Database->Name, "E");
  EXPECT_EQ(mine->Catalog->Name, "E");
  EXPECT_TRUE(PathExists(PathOf("D/BRNDatabase.BRNCat"))) << "folder and files keep their names";
  EXPECT_FALSE(mine->LockManager->Opened);
}

TEST_F(DatabaseManagerTest, ClosingRollsBackTheTransactionAndDeletesTemporaryTables) {
  TBRNLocalDatabaseManager* database = Database("D", PathOf("D"));
  database->OpenDatabase(kBRNLockShared);
  TBRNBaseTable* items = AddTable(*database->Catalog, "Items", false);
  TBRNTableManager* manager = OpenTable(*database, items);
  // A second user is added on the same manager. The close must shut the manager whatever its user
  // count.
  OpenTable(*database, items);  // a second user, as a cursor would be
  InsertRawRow(*manager, 1, false);
  // The true argument makes Scratch a temporary table, so the close below must delete its files.
  TBRNBaseTable* scratch = AddTable(*database->Catalog, "Scratch", true);
  OpenTable(*database, scratch);
  InsertRawRow(*static_cast<TBRNTableManager*>(database->TableManagers->GetManager(scratch)), 1,
               false);
  ASSERT_TRUE(PathExists(PathOf("D/Scratch.BRNTbl")));
  ASSERT_TRUE(PathExists(PathOf("D/Scratch.BRNIdx")));

  // The transaction is set up by hand, in this order: the table's flag, the entry's flag, then the
  // table managers' start. Row 1 was inserted before the start and stays; row 2 is inserted after
  // it and is undone.
  items->SetInTransaction();
  database->Database->SetInTransaction();
  database->TableManagers->StartDatabaseTransaction();
  InsertRawRow(*manager, 2, false);
  ASSERT_EQ(manager->GetRowCount(), 2);

  TBRNDatabaseManager* handle = database;
  // Closing through the session rolls back the transaction, releases every user of Items' manager
  // and removes the temporary table.
  Session->CloseDatabase(handle);
  EXPECT_FALSE(database->Opened);
  EXPECT_FALSE(database->InTransaction());
  EXPECT_FALSE(items->IsInTransaction());
  EXPECT_FALSE(manager->GetOpen()) << "closed with its users: its lock file is closed";
  EXPECT_EQ(database->Catalog->DefaultSchema->TemporaryTables->Count(), 0);
  // The shared change counters stay beside the lock file, as it does.
  EXPECT_EQ(FilesIn(PathOf("D")),
            (std::set<std::string>{"BRNDatabase.BRNCat", "BRNDatabase.BRNLck",
                                   "BRNDatabase.BRNLck.Changes", "Items.BRNIdx", "Items.BRNTbl"}));

  database->OpenDatabase(kBRNLockShared);
  // A fresh open sees only the row inserted before the transaction began.
  EXPECT_EQ(OpenTable(*database, items)->GetRowCount(), 1) << "the row of the transaction is gone";
  database->CloseDatabase(false);
}

TEST_F(DatabaseManagerTest, DropRemovesOnlyWhatTheDatabaseKnows) {
  struct Case {
    std::string Name;
    bool KeepContents;
    bool ForeignFile;
  };
  // Each case crosses keeping or dropping the contents with whether a file the database does not
  // know about sits in its folder.
  const std::vector<Case> cases = {
      {"Kept", true, false},
      {"KeptWithNotes", true, true},
      {"Dropped", false, false},
      {"DroppedWithNotes", false, true},
  };
  for (const Case& c : cases) {
    TBRNLocalDatabaseManager* database = Database(c.Name, PathOf(c.Name));
    database->OpenDatabase(kBRNLockShared);
    database->CatalogManager->BeginUpdate();
    TBRNBaseTable* items = AddTable(*database->Catalog, "Items", false);
    database->CatalogManager->CommitUpdate();
    TBRNTableManager* manager = OpenTable(*database, items);
    InsertRawRow(*manager, 1, false);
    // This adds Items.BRNTbl.Old, so a drop that removes contents must take away the old copy as
    // well.
    manager->MakeOldCopies(false, kTableFileRows);
    database->CloseDatabase(false);
    if (c.ForeignFile) WriteFile(PathOf(c.Name + "/notes.txt"));
    std::set<std::string> before = FilesIn(PathOf(c.Name));
    for (const char* name : {"BRNDatabase.BRNCat", "BRNDatabase.BRNLck", "Items.BRNTbl",
                             "Items.BRNIdx", "Items.BRNTbl.Old"})
      ASSERT_EQ(before.count(name), 1u) << c.Name << " " << name;

    database->DropDatabase(c.KeepContents);
    std::set<std::string> left;
    // With the contents kept, every file stays. When they are dropped, only the foreign file is
    // left, and the folder survives only if that file holds it.
    if (c.KeepContents)
      left = before;
    else if (c.ForeignFile)
      left = {"notes.txt"};
    EXPECT_EQ(PathExists(PathOf(c.Name)), !left.empty()) << c.Name;
    EXPECT_EQ(FilesIn(PathOf(c.Name)), left) << c.Name;
    EXPECT_FALSE(database->LockManager->Opened) << c.Name;
    EXPECT_FALSE(database->CatalogManager->Opened) << c.Name;
  }

  // Without a folder there is nothing to drop.
  TBRNLocalDatabaseManager* missing = Database("Missing", PathOf("Missing"));
  // A drop with no folder makes nothing.
  missing->DropDatabase(false);
  EXPECT_FALSE(PathExists(PathOf("Missing")));
}

// A catalog that cannot be deleted (here held open by another stream of the
// process) fails the drop: the folder still opens as a database, so a
// success would be a lie.
TEST_F(DatabaseManagerTest, ADropWhoseCatalogCannotBeDeletedFails) {
  TBRNLocalDatabaseManager* database = Database("Held", PathOf("Held"));
  database->OpenDatabase(kBRNLockShared);
  database->CloseDatabase(false);
  // A second stream holds the catalog open, so its delete fails. The drop must raise, keep the
  // catalog and still close the lock and catalog managers.
  std::unique_ptr<TBRNFileStream> holder =
      database->FileManager->OpenFile(database->GetCatalogFileName(), false, true, false);
  EXPECT_THROW(database->DropDatabase(false), EBRNException);
  holder.reset();
  EXPECT_EQ(FilesIn(PathOf("Held")).count("BRNDatabase.BRNCat"), 1u);
  EXPECT_FALSE(database->LockManager->Opened);
  EXPECT_FALSE(database->CatalogManager->Opened);
  // Once nothing holds it, the drop goes through.
  database->DropDatabase(false);
  EXPECT_FALSE(PathExists(PathOf("Held")));
}

TEST_F(DatabaseManagerTest, GuardsAndErrorsRaiseTheirCodesAndTexts) {
  TBRNLocalDatabaseManager* database = Database("D", PathOf("D"));
  TBRNDatabaseContainer* entry = database->Database;
  struct Case {
    std::string Name;
    // Prepare and Allow change the database's state, and that state carries over to later cases.
    // RequireOpen's Allow opens the database, so the three cases before it run against a closed
    // database and every case after it against an open one.
    std::function<void()> Prepare;  // puts the database in the state that is refused
    std::function<void()> Call;
    int32_t Code;
    std::string Message;
    std::function<void()> Allow;  // puts it in the state that passes (nullptr: always raises)
  };
  const std::string op = "ALTER DATABASE D";
  const std::string closed = "The database D must be open in order to perform this operation (";
  // Cases whose Allow is nullptr always raise. The first three do so because the database is still
  // closed when they run.
  const std::vector<Case> cases = {
      // The operations run at every statement name themselves only in the
      // error, yet still refuse a closed database.
      {"OpenTable", [] {}, [&] { database->OpenTable("", "T", false, false); }, 402,
       closed + "OPEN TABLE T)", nullptr},
      {"OpenTableCursor", [] {}, [&] { database->OpenTableCursor("", "T", true, nullptr); }, 402,
       closed + "OPEN TABLE T)", nullptr},
      {"PrepareStatement", [] {}, [&] { database->PrepareStatement("DELETE FROM T"); }, 402,
       closed + "PREPARE STATEMENT DELETE FROM T)", nullptr},
      {"RequireOpen", [] {}, [&] { database->RequireOpen(op); }, 402,
       "The database D must be open in order to perform this operation (ALTER DATABASE D)",
       [&] { database->OpenDatabase(kBRNLockShared); }},
      {"RequireWritable", [&] { entry->ReadOnly = true; }, [&] { database->RequireWritable(op); },
       403, "The database D is read-only and this operation cannot be performed (ALTER DATABASE D)",
       [&] { entry->ReadOnly = false; }},
      {"RequireNoTransaction", [&] { entry->SetInTransaction(); },
       [&] { database->RequireNoTransaction(op); }, 404,
       "Transaction error: This operation cannot be performed while the database D has an "
       "active transaction (ALTER DATABASE D)",
       [&] { entry->ClearInTransaction(); }},
      {"RequireTransaction", [] {}, [&] { database->RequireTransaction(op); }, 404,
       "Transaction error: This operation cannot be performed without an active transaction on "
       "the database D (ALTER DATABASE D)",
       [&] { entry->SetInTransaction(); }},
      {"RaisePathNotFoundError", [] {}, [&] { database->RaisePathNotFoundError("/no/D"); }, 401,
       "The path specified for the database D does not exist (/no/D)", nullptr},
      {"RaiseTransactionError", [] {}, [&] { database->RaiseTransactionError("detail"); }, 404,
       "Transaction error: detail", nullptr},
      {"RaiseBackupError", [] {}, [&] { database->RaiseBackupError(op); }, 1300,
       "Error backing up the database D (ALTER DATABASE D)", nullptr},
      {"RaiseRestoreError", [] {}, [&] { database->RaiseRestoreError(op); }, 1301,
       "Error restoring the database D (ALTER DATABASE D)", nullptr},
  };
  for (const Case& c : cases) {
    // Each case is checked twice: once after Prepare, where it must raise the exact code and text,
    // and again after Allow, where the same call must pass.
    c.Prepare();
    try {
      c.Call();
      ADD_FAILURE() << c.Name << " passed";
    } catch (const EBRNException& e) {
      EXPECT_EQ(e.ErrorCode, c.Code) << c.Name;
      EXPECT_EQ(e.ErrorMessage, c.Message) << c.Name;
    }
    if (c.Allow) {
      c.Allow();
      EXPECT_NO_THROW(c.Call()) << c.Name;
    }
  }
  // RequireTransaction's Allow left the entry marked as in a transaction, so the mark is cleared
  // before the forced close.
  entry->ClearInTransaction();
  database->CloseDatabase(true);
}

// Handles of every kind that count their destruction.
struct Counts {
  // One counter shared by all four handle kinds; each destructor adds 1 to it.
  int32_t Freed = 0;
};
struct CountedCursor : TBRNHandleObject {
  explicit CountedCursor(Counts& counts) : counts_(counts) {}
  ~CountedCursor() override { ++counts_.Freed; }
  Counts& counts_;
};
// The overrides return neutral values because only the destruction of these handles is checked.
struct CountedStatement : TBRNStatementManager {
  explicit CountedStatement(Counts& counts) : counts_(counts) {}
  ~CountedStatement() override { ++counts_.Freed; }
  bool GetSensitive() override { return false; }
  void GetPlan(std::string&) override {}
  int32_t GetRowsAffected() override { return 0; }
  int32_t GetExecutionTime() override { return 0; }
  bool GetExecutionResult() override { return false; }
  TBRNCursor* ExecuteStatement() override { return nullptr; }
  Counts& counts_;
};
struct CountedProcedure : TBRNProcedureManager {
  explicit CountedProcedure(Counts& counts) : counts_(counts) {}
  ~CountedProcedure() override { ++counts_.Freed; }
  int32_t GetExecutionTime() override { return 0; }
  TBRNCursor* ExecuteProcedure() override { return nullptr; }
  Counts& counts_;
};
struct CountedScript : TBRNScriptManager {
  explicit CountedScript(Counts& counts) : counts_(counts) {}
  ~CountedScript() override { ++counts_.Freed; }
  int32_t GetExecutionTime() override { return 0; }
  TBRNCursor* ExecuteScript() override { return nullptr; }
  bool SetBreakpoint(int32_t) override { return false; }
  bool HasBreakpoint(int32_t) override { return false; }
  bool RemoveBreakpoint(int32_t) override { return false; }
  void DebugScript() override {}
  TBRNCursor* GetScriptCursor() override { return nullptr; }
  void Pause() override {}
  void StepOver() override {}
  void StepInto() override {}
  void Resume() override {}
  void Stop() override {}
  void GetVariableNames(TBRNStringsList&) override {}
  void GetVariableData(const std::string&, TBRNVariableData&) override {}
  Counts& counts_;
};

// One handle of each kind, registered in the database (which owns it) and
// indexed by the session.
void AddHandles(TBRNLocalSessionManager& session, TBRNLocalDatabaseManager& database,
                Counts& counts) {
  // Each handle is registered in the database, which frees it. The session's four indexes each
  // record the database under handle 1.
  database.Cursors.AddObject(new CountedCursor(counts), false);
  database.Statements.AddObject(new CountedStatement(counts), false);
  database.Procedures.AddObject(new CountedProcedure(counts), false);
  database.Scripts.AddObject(new CountedScript(counts), false);
  session.Cursors.Add(&database, 1);
  session.Statements.Add(&database, 1);
  session.Procedures.Add(&database, 1);
  session.Scripts.Add(&database, 1);
}

// The total of the session's four indexes: 4 after one AddHandles call, 0 once the database has
// cleared them.
int32_t SessionIndexCount(TBRNLocalSessionManager& session) {
  return session.Cursors.GetCount() + session.Statements.GetCount() +
         session.Procedures.GetCount() + session.Scripts.GetCount();
}

TEST_F(DatabaseManagerTest, TheDatabaseOwnsItsHandlesAndItsCloseClearsTheSessionIndex) {
  Counts counts;
  TBRNLocalDatabaseManager* database = Database("D", PathOf("D"));
  database->OpenDatabase(kBRNLockShared);
  // The database is opened twice so that the first close leaves it open and the handles alive.
  database->OpenDatabase(kBRNLockShared);
  AddHandles(*Session, *database, counts);

  database->CloseDatabase(false);
  EXPECT_EQ(counts.Freed, 0) << "still open once";
  EXPECT_EQ(SessionIndexCount(*Session), 4);

  TBRNDatabaseManager* handle = database;
  // The session's close frees all four handles, empties the session index and releases handle 1 in
  // each of the database's tables.
  Session->CloseDatabase(handle);
  EXPECT_EQ(counts.Freed, 4);
  EXPECT_EQ(SessionIndexCount(*Session), 0);
  for (TBRNHandleObjects* table :
       {&database->Cursors, &database->Statements, &database->Procedures, &database->Scripts})
    EXPECT_FALSE(table->IsHandleUsed(1));

  // A forced close that the session does not make (its own shutdown)
  // clears the index too; the session's end frees nothing twice.
  database->OpenDatabase(kBRNLockShared);
  AddHandles(*Session, *database, counts);
  // A forced close made directly on the database frees the second set of handles and also clears
  // the session index.
  database->CloseDatabase(true);
  EXPECT_EQ(counts.Freed, 8);
  EXPECT_EQ(SessionIndexCount(*Session), 0);

  database->OpenDatabase(kBRNLockShared);
  AddHandles(*Session, *database, counts);
  // Ending the session frees only the third set, which brings the total to 12: nothing freed
  // before is freed a second time.
  Session.reset();
  EXPECT_EQ(counts.Freed, 12);
}

}  // namespace
}  // namespace brn::testing
