// The database commands of the local session and the frame they share with
// the other configuration commands: the checks and their texts, the
// configuration bracket undoing a failed change, the status stages, and
// CREATE, ALTER, OPEN, DROP and RENAME DATABASE, also against a forked
// process that holds a database open.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "metadata/config/users_roles.h"
#include "sessions/config/config_command_frame.h"
#include "sessions/databases/database_test_support.h"
#include "sessions/holding_child_test_support.h"
#include "sessions/local/config_manager.h"
#include "storage/tables/table_manager_test_support.h"

namespace brn::testing {
namespace {

using ::testing::HasSubstr;

// The code and text of what call raised; code 0 when it passed.
std::string ReadBytes(const std::string& path) {
  // Reads the whole file as raw bytes so that tests can compare it byte for byte before and after
  // a command; a missing or unreadable file gives an empty string, which is why callers check that
  // a snapshot is not empty.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A forked process with an engine and session of its own on the same
// configuration folder, which logs in and opens the database name by name
// (Shared), then waits to be killed.
class Holder {
 public:
  // The lambda is the child's work: log in, then open the database Shared; the pid that
  // StartHoldingChild answers is kept so that Kill can end the child.
  Holder(const std::string& configPath, const std::string& name)
      : pid_(StartHoldingChild(configPath, [&](TBRNLocalSessionManager& session) {
          session.Login("Administrator", "GlenHarbor");
          session.OpenDatabase(name, kBRNLockShared);
        })) {}
  ~Holder() { Kill(); }
  // True only when a pid was obtained; it says nothing about whether the child's open succeeded.
  bool IsOpen() const { return pid_ > 0; }
  void Kill() {
    // After the first call pid_ is -1, so a second Kill, including the one from the destructor
    // after an explicit Kill, does nothing.
    if (pid_ <= 0) return;
    KillHoldingChild(pid_);
    pid_ = -1;
  }

 private:
  // -1 marks "no child", the state Kill leaves behind.
  pid_t pid_ = -1;
};

struct DatabaseCommandsTest : ::testing::Test {
  TestEngine Env;
  // Env is declared before Session, so it is built first and OpenSession can be called in this
  // initializer; swapping the two fields would call it on an unbuilt engine.
  std::unique_ptr<TBRNLocalSessionManager> Session = Env.OpenSession();
  std::vector<std::string> Statuses;

  void SetUp() override {
    // Every stage message is kept in order; tests read Statuses.back() to see the last stage that
    // a command reported.
    Session->Events.OnStatusMessage = [this](const std::string& text) { Statuses.push_back(text); };
    Session->Login("Administrator", "GlenHarbor");
  }

  // No separator is added: relative is appended to Folder.Path exactly as it stands.
  std::string PathOf(const std::string& relative) const { return Env.Folder.Path + relative; }

  // CREATE DATABASE name at the path given relative to the configuration
  // folder, committed.
  TBRNDatabaseContainer* Create(const std::string& name) {
    TBRNDatabaseContainer* database = Session->BeginCreateDatabase(name);
    // The path is set between Begin and End, so End commits the entry with that path.
    database->Path = PathOf(name);
    Session->EndCreateDatabase(database);
    return database;
  }

  // A separate container with database's definition, for ALTER.
  std::unique_ptr<TBRNDatabaseContainer> DefinitionOf(TBRNDatabaseContainer* database) {
    // The copy is built on the session's configuration and filled by Assign, so the change can be
    // made on it without touching the stored entry.
    auto definition = std::make_unique<TBRNDatabaseContainer>(Session->Config.get());
    definition->Assign(database, false);
    return definition;
  }

  // ALTER DATABASE name with change applied to its definition: End, and
  // Cancel when End fails; the outcome of End.
  std::pair<int32_t, std::string> Alter(const std::string& name,
                                        const std::function<void(TBRNDatabaseContainer&)>& change) {
    TBRNDatabaseContainer* database = Session->BeginAlterDatabase(name);
    std::unique_ptr<TBRNDatabaseContainer> definition = DefinitionOf(database);
    change(*definition);
    // From here the helper no longer deletes the definition; the raw pointer is handed to
    // EndAlterDatabase and, on failure, to CancelAlterDatabase.
    TBRNDatabaseContainer* given = definition.release();
    // Outcome turns a raised error into its code and text, with code 0 when End passed, so a
    // failure does not escape the helper.
    auto outcome = Outcome([&] { Session->EndAlterDatabase(database, given); });
    // Cancel runs only when End raised, which closes the open update; tests then expect InUpdate
    // to be false.
    if (outcome.first != 0) Session->CancelAlterDatabase(database, given);
    return outcome;
  }

  // The database's entry as another session reads it from the file.
  std::unique_ptr<TBRNLocalSessionManager> Reader() { return Env.OpenSession("Reader"); }

  // Creates the table Items with a row in database name, so that its
  // rows and index files exist; the database is closed afterwards.
  void AddItemsTable(const std::string& name) {
    auto* database =
        static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase(name, kBRNLockShared));
    // The table is added inside a catalog update and committed before it is opened, so that
    // OpenSharedTable finds it in the catalog.
    database->CatalogManager->BeginUpdate();
    TBRNBaseTable* items = AddTable(*database->Catalog, "Items", false);
    database->CatalogManager->CommitUpdate();
    TBRNTableManager* manager = OpenSharedTable(*database, items);
    InsertRawRow(*manager, 1, false);
    // CloseDatabase takes the pointer by reference and sets it to null, as OpenByNameAndDrop
    // shows, so it needs a TBRNDatabaseManager* variable rather than the local manager pointer.
    TBRNDatabaseManager* opened = database;
    Session->CloseDatabase(opened);
  }
};

// ---- Checks

TEST_F(DatabaseCommandsTest, ChecksRefuseWithTheStatementText) {
  // One refusal case: Prepare puts the session in the state to refuse, and Command must then raise
  // Code with exactly Message.
  struct Case {
    std::string Name;
    std::function<void(TBRNLocalSessionManager&)> Prepare;
    std::function<void(TBRNLocalSessionManager&)> Command;
    int32_t Code;
    std::string Message;
  };
  // The read-only text is built from the configuration's object type name, and each case appends
  // its statement and the closing parenthesis.
  const std::string readOnly = "The " + Session->Config->GetObjectTypeName() +
                               " BRNConfig is read-only and this operation cannot be performed (";
  const std::vector<Case> cases = {
      {"not logged in", [](auto& s) { s.Logout(); },
       [](auto& s) { s.BeginCreateDatabase("Books"); }, 500,
       "A user must be logged in in order to perform this operation (CREATE DATABASE Books)"},
      {"not an administrator",
       [](auto& s) {
         // The user is added inside a configuration update and committed, so that the Clerk login
         // that follows can find it.
         s.ConfigManager->BeginUpdate();
         auto user = std::make_unique<TBRNUser>(s.Config.get());
         user->SetName("Clerk");
         user->SetPassword("clerk");
         user->SetLockNumber(s.Config->NextUserLockNumber());
         s.Config->Users->AddObject(user.get());
         // The user is released only after AddObject, so if AddObject raises, the unique_ptr still
         // deletes it.
         user.release();
         s.ConfigManager->CommitUpdate();
         s.Logout();
         // Clerk is logged in but is not an administrator, which gives code 502 rather than 500.
         s.Login("Clerk", "clerk");
       },
       [](auto& s) { s.BeginCreateDatabase("Books"); }, 502,
       "Administrator privileges are required to perform this operation (CREATE DATABASE Books)"},
      {"read-only configuration", [](auto& s) { s.Config->SetReadOnly(true); },
       [](auto& s) { s.BeginCreateDatabase("Books"); }, 403, readOnly + "CREATE DATABASE Books)"},
      {"read-only, rename", [](auto& s) { s.Config->SetReadOnly(true); },
       [](auto& s) { s.RenameDatabase("Sales", "Books"); }, 403,
       readOnly + "RENAME DATABASE Sales TO Books)"},
      {"built-in, alter", [](auto&) {}, [](auto& s) { s.BeginAlterDatabase("configuration"); }, 200,
       "This operation cannot be performed on the system database Configuration or any "
       "privileges granted to it"},
      {"built-in, drop", [](auto&) {}, [](auto& s) { s.DropDatabase("Configuration", true); }, 200,
       "This operation cannot be performed on the system database Configuration or any "
       "privileges granted to it"},
      {"built-in, rename", [](auto&) {},
       [](auto& s) { s.RenameDatabase("Configuration", "Books"); }, 200,
       "This operation cannot be performed on the system database Configuration or any "
       "privileges granted to it"},
      {"unknown database", [](auto&) {}, [](auto& s) { s.DropDatabase("Nowhere", false); }, 401,
       "The database Nowhere does not exist"},
  };
  // Each case gets its own engine and session, so a logout, a read-only flag or the added user
  // does not carry over into the next case.
  for (const Case& c : cases) {
    TestEngine env;
    auto session = env.OpenSession();
    session->Login("Administrator", "GlenHarbor");
    // Sales is created first so the rename case has a real source, and the final check can show
    // that no refusal removed it.
    TBRNDatabaseContainer* sales = session->BeginCreateDatabase("Sales");
    session->EndCreateDatabase(sales);
    c.Prepare(*session);
    EXPECT_EQ(Outcome([&] { c.Command(*session); }), std::make_pair(c.Code, c.Message)) << c.Name;
    // Each refusal must leave no configuration update open, create no Books, and keep Sales.
    EXPECT_FALSE(session->ConfigManager->InUpdate) << c.Name << ": the update was ended";
    EXPECT_EQ(session->Config->Databases->FindByName("Books", false), nullptr) << c.Name;
    EXPECT_NE(session->Config->Databases->FindByName("Sales", false), nullptr) << c.Name;
  }
}

// ---- The frame of the database-wide commands, with a stand-in operation

TEST_F(DatabaseCommandsTest, DatabaseWideCommandsReportStagesAndStopQuietly) {
  // The frame's name lookup needs Sales to exist; the cases then reach it under different
  // spellings.
  Create("Sales");
  struct Case {
    std::string Name;
    std::string Database;
    std::function<bool()> Operation;
    int32_t Code;  // 0: no error
    bool Result;
    bool Called;
    // The last status text is compared as a whole, and the empty string stands for a case that
    // reported no stage at all.
    std::string LastStatus;  // "" for none
  };
  const std::vector<Case> cases = {
      {"completes", "sales", [] { return true; }, 0, true, true,
       "The database Sales was backed up successfully"},
      {"stopped by the user", "Sales", [] { return false; }, 0, false, true,
       "The back up of the database Sales did not complete"},
      {"fails", "Sales",
       []() -> bool { throw EBRNException(1300, "Error backing up the database Sales"); }, 1300,
       false, true, "The back up of the database Sales did not complete"},
      {"built-in database", "Configuration", [] { return true; }, 200, false, false,
       "The back up of the database Configuration did not complete"},
      {"unknown database", "Nowhere", [] { return true; }, 401, false, false, ""},
  };
  for (const Case& c : cases) {
    // Cleared before each case, so Statuses.back() belongs to this case only.
    Statuses.clear();
    bool called = false;
    bool result = false;
    auto outcome = Outcome([&] {
      // The second argument is the writability flag: with a read-only configuration, false still
      // runs while true is refused with 403, as the checks after the loop show.
      result = Session->RunDatabaseCommand(
          ConfigStatementText("BACKUP DATABASE %s", c.Database), false, c.Database,
          &TBRNLocalSessionManager::ReportBackupStatus, [&](TBRNLocalDatabaseManager& database) {
            called = true;
            EXPECT_EQ(database.Database->Name, "Sales");
            return c.Operation();
          });
    });
    EXPECT_EQ(outcome.first, c.Code) << c.Name << ": " << outcome.second;
    EXPECT_EQ(result, c.Result) << c.Name;
    EXPECT_EQ(called, c.Called) << c.Name;
    EXPECT_EQ(Statuses.empty() ? "" : Statuses.back(), c.LastStatus) << c.Name;
    // ReadCount must be back to 0 on every path, including a raise from the operation, so the
    // frame always ends the configuration read it opened.
    EXPECT_EQ(Session->ConfigManager->ReadCount, 0) << c.Name << ": the read was ended";
  }

  // Login is the only check (the operation checks privileges); PUBLISH and
  // UNPUBLISH also need a writable configuration.
  Session->Config->SetReadOnly(true);
  // With a read-only configuration and the flag false, the command still runs and answers true.
  EXPECT_TRUE(Session->RunDatabaseCommand("BACKUP DATABASE Sales", false, "Sales",
                                          &TBRNLocalSessionManager::ReportBackupStatus,
                                          [](TBRNLocalDatabaseManager&) { return true; }));
  EXPECT_EQ(Outcome([&] {
              Session->RunDatabaseCommand("PUBLISH DATABASE Sales", true, "Sales",
                                          &TBRNLocalSessionManager::ReportPublishStatus,
                                          [](TBRNLocalDatabaseManager&) { return true; });
            }).first,
            403);
  Session->Logout();
  // After Logout the login check refuses with 500, and the text ends with the statement in
  // parentheses.
  EXPECT_EQ(Outcome([&] {
              Session->RunDatabaseCommand("BACKUP DATABASE Sales", false, "Sales",
                                          &TBRNLocalSessionManager::ReportBackupStatus,
                                          [](TBRNLocalDatabaseManager&) { return true; });
            }),
            std::make_pair(500, std::string("A user must be logged in in order to perform this "
                                            "operation (BACKUP DATABASE Sales)")));
}

// ---- CREATE DATABASE

TEST_F(DatabaseCommandsTest, CreateAddsOnlyTheEntryAndACancelLeavesNothing) {
  Create("Sales");
  EXPECT_EQ(Statuses.back(), "The database Sales was created successfully");
  // Creation only writes the configuration entry; the database folder does not exist yet.
  EXPECT_FALSE(PathExists(PathOf("Sales"))) << "the catalog waits for the first open";
  auto reader = Reader();
  // A separate session looks the entry up by the uppercase name, so the name lookup does not
  // depend on case.
  auto* seen =
      static_cast<TBRNDatabaseContainer*>(reader->Config->Databases->FindByName("SALES", false));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->Path, PathOf("Sales"));
  // The owner recorded is the user who was logged in when CREATE ran.
  EXPECT_EQ(seen->OwnerName, "Administrator");

  // Byte snapshot of the configuration file, used to show that neither a cancel nor a failed End
  // writes it.
  const std::string configFile = ReadBytes(Session->ConfigManager->GetFileName());
  struct Case {
    std::string Name;
    std::string DatabaseName;
    bool CallEnd;  // End fails on the definition, then Cancel
  };
  for (const Case& c :
       std::vector<Case>{{"cancelled", "Books", false}, {"name taken", "sales", true}}) {
    TBRNDatabaseContainer* database = Session->BeginCreateDatabase(c.DatabaseName);
    database->Path = PathOf("Books");
    if (c.CallEnd) {
      EXPECT_NE(Outcome([&] { Session->EndCreateDatabase(database); }).first, 0) << c.Name;
    }
    Session->CancelCreateDatabase(database);
    EXPECT_EQ(Statuses.back(),
              "The creation of the database " + c.DatabaseName + " did not complete")
        << c.Name;
    // The count stays what it was after Sales was created, so neither case left an entry behind.
    EXPECT_EQ(Session->Config->Databases->Count(), 3) << c.Name;
    EXPECT_FALSE(Session->ConfigManager->InUpdate) << c.Name;
    EXPECT_FALSE(PathExists(PathOf("Books"))) << c.Name;
    // The configuration file is unchanged byte for byte after each case.
    EXPECT_TRUE(ReadBytes(Session->ConfigManager->GetFileName()) == configFile) << c.Name;
  }
}

// ---- ALTER DATABASE

TEST_F(DatabaseCommandsTest, AlterWaitsUntilNoOtherProcessHasTheDatabaseOpen) {
  Create("Sales");
  // The table makes the catalog and table files exist, so the child process can open the database.
  AddItemsTable("Sales");
  {
    // The holder lives only inside this block; its destructor kills the child at the closing
    // brace, so the second Alter runs with no other process holding the database.
    Holder holder(Env.Folder.Path, "Sales");
    ASSERT_TRUE(holder.IsOpen());
    auto outcome = Alter("Sales", [](auto& d) { d.Description = "Quarterly"; });
    // Code 300 is the refusal while another process has the database open.
    EXPECT_EQ(outcome.first, 300) << outcome.second;
    EXPECT_EQ(Statuses.back(), "The alteration of the database Sales did not complete");
    // The description is still empty in this session's configuration, so the failed End left the
    // stored entry unchanged.
    EXPECT_EQ(Session->Config->Databases->FindByName("Sales", true)->Description, "");
    EXPECT_FALSE(Session->ConfigManager->InUpdate);
  }
  EXPECT_EQ(Alter("Sales", [](auto& d) { d.Description = "Quarterly"; }).first, 0);
  EXPECT_EQ(Statuses.back(), "The database Sales was altered successfully");
  EXPECT_EQ(Reader()->Config->Databases->FindByName("Sales", true)->Description, "Quarterly");
  auto* sales =
      static_cast<TBRNDatabaseContainer*>(Session->Config->Databases->FindByName("Sales", true));
  // ALTER opens the database Exclusive while it works and closes it again afterwards, so the
  // manager is not left open.
  EXPECT_FALSE(Session->GetDatabaseManager(sales)->Opened) << "the Exclusive open was given back";
}

TEST_F(DatabaseCommandsTest, AlterOfTheEncryptionRewritesOnlyTheCatalog) {
  Create("Sales");
  AddItemsTable("Sales");
  const std::string catalog = PathOf("Sales/BRNDatabase.BRNCat");
  // The table's row and index files are snapshotted once; no toggle of the encryption may change
  // them.
  const std::string rows = ReadBytes(PathOf("Sales/Items.BRNTbl"));
  const std::string indexes = ReadBytes(PathOf("Sales/Items.BRNIdx"));
  // A non-empty row snapshot proves the file exists, so the equality checks below are not
  // comparing two empty strings.
  ASSERT_FALSE(rows.empty());
  // Encryption is turned on and then back off, and each step must rewrite the catalog file.
  for (bool encrypted : {true, false}) {
    const std::string before = ReadBytes(catalog);
    EXPECT_EQ(Alter("Sales", [&](auto& d) { d.EncryptedCatalog = encrypted; }).first, 0);
    EXPECT_TRUE(ReadBytes(catalog) != before) << encrypted;
    EXPECT_TRUE(ReadBytes(PathOf("Sales/Items.BRNTbl")) == rows) << encrypted;
    EXPECT_TRUE(ReadBytes(PathOf("Sales/Items.BRNIdx")) == indexes) << encrypted;

    // Another session reads the rewritten catalog with its table.
    auto reader = Reader();
    reader->Login("Administrator", "GlenHarbor");
    auto* database =
        static_cast<TBRNLocalDatabaseManager*>(reader->OpenDatabase("Sales", kBRNLockShared));
    EXPECT_EQ(database->Database->EncryptedCatalog, encrypted);
    EXPECT_EQ(database->CatalogManager->Encrypted, encrypted);
    EXPECT_NE(database->Catalog->DefaultSchema->BaseTables->FindByName("Items", false), nullptr);
  }
}

TEST_F(DatabaseCommandsTest, AlterToAnotherPathNeedsTheTableFilesThere) {
  Create("Sales");
  AddItemsTable("Sales");
  const std::string rows = ReadBytes(PathOf("Sales/Items.BRNTbl"));
  // ASSERT because the Alter calls below need Moved to exist as a directory.
  ASSERT_EQ(mkdir(PathOf("Moved").c_str(), 0755), 0);

  // The new folder has no table files yet, so End refuses with 401, and the message names the
  // missing Items.BRNTbl.
  auto outcome = Alter("Sales", [&](auto& d) { d.Path = PathOf("Moved"); });
  EXPECT_EQ(outcome.first, 401);
  EXPECT_THAT(outcome.second, HasSubstr("The path specified for the database Sales does not "
                                        "exist ("));
  EXPECT_THAT(outcome.second, HasSubstr("Items.BRNTbl)"));
  // The refused Alter writes no catalog at the new path and moves no table files there.
  EXPECT_FALSE(PathExists(PathOf("Moved/BRNDatabase.BRNCat")));
  EXPECT_FALSE(PathExists(PathOf("Moved/Items.BRNTbl"))) << "table files are not moved";
  EXPECT_EQ(
      static_cast<TBRNDatabaseContainer*>(Session->Config->Databases->FindByName("Sales", true))
          ->Path,
      PathOf("Sales"));

  // With the table files copied there by hand, the catalog follows.
  for (const char* name : {"Items.BRNTbl", "Items.BRNIdx"})
    std::ofstream(PathOf(std::string("Moved/") + name), std::ios::binary)
        << ReadBytes(PathOf(std::string("Sales/") + name));
  // With the table files present, the Alter succeeds and the catalog is written into Moved.
  EXPECT_EQ(Alter("Sales", [&](auto& d) { d.Path = PathOf("Moved"); }).first, 0);
  EXPECT_TRUE(PathExists(PathOf("Moved/BRNDatabase.BRNCat")));
  // The old folder's table files are left as they were.
  EXPECT_TRUE(ReadBytes(PathOf("Sales/Items.BRNTbl")) == rows) << "the old files stay";
  auto reader = Reader();
  reader->Login("Administrator", "GlenHarbor");
  auto* database =
      static_cast<TBRNLocalDatabaseManager*>(reader->OpenDatabase("Sales", kBRNLockShared));
  EXPECT_EQ(database->GetDatabasePath(), PathOf("Moved"));
  EXPECT_NE(database->Catalog->DefaultSchema->BaseTables->FindByName("Items", false), nullptr);
}

// ---- OPEN, DROP and RENAME DATABASE

TEST_F(DatabaseCommandsTest, RenameToATakenNameChangesNothing) {
  Create("Sales");
  Create("Books");
  const std::string configFile = ReadBytes(Session->ConfigManager->GetFileName());
  // "BOOKS" collides with Books regardless of case, and the message uses the stored name.
  EXPECT_EQ(Outcome([&] { Session->RenameDatabase("Sales", "BOOKS"); }),
            std::make_pair(400, std::string("The database Books already exists")));
  EXPECT_EQ(Statuses.back(), "The rename of the database Sales did not complete");
  EXPECT_NE(Session->Config->Databases->FindByName("Sales", false), nullptr);
  // The refused rename does not write the configuration file.
  EXPECT_TRUE(ReadBytes(Session->ConfigManager->GetFileName()) == configFile);

  // A free name succeeds, and a new session sees only the new name.
  Session->RenameDatabase("Sales", "Revenue");
  auto reader = Reader();
  EXPECT_EQ(reader->Config->Databases->FindByName("Sales", false), nullptr);
  EXPECT_NE(reader->Config->Databases->FindByName("Revenue", false), nullptr);
}

TEST_F(DatabaseCommandsTest, OpenByNameAndDrop) {
  Create("Sales");
  AddItemsTable("Sales");
  // Opening by name ignores case.
  TBRNDatabaseManager* database = Session->OpenDatabase("sales", kBRNLockShared);
  EXPECT_TRUE(database->Opened);
  Session->CloseDatabase(database);
  // CloseDatabase sets the caller's pointer to null.
  EXPECT_EQ(database, nullptr);
  EXPECT_EQ(Outcome([&] { Session->OpenDatabase("Nowhere", kBRNLockShared); }).first, 401);

  // DROP removes the database folder as well as the configuration entry.
  Session->DropDatabase("Sales", false);
  EXPECT_EQ(Statuses.back(), "The database Sales was dropped successfully");
  EXPECT_FALSE(PathExists(PathOf("Sales")));
  EXPECT_EQ(Reader()->Config->Databases->FindByName("Sales", false), nullptr);
}

TEST_F(DatabaseCommandsTest, DropOfADatabaseThisSessionHasOpenIsRefusedAsLocked) {
  Create("Sales");
  AddItemsTable("Sales");
  // This session itself holds the database open, and that alone makes the drop fail as locked.
  TBRNDatabaseManager* database = Session->OpenDatabase("Sales", kBRNLockShared);
  const auto refused = Outcome([&] { Session->DropDatabase("Sales", false); });
  // Code 300 is the same refusal that another process's open gives, and the message names the
  // database.
  EXPECT_EQ(refused.first, 300) << refused.second;
  EXPECT_NE(refused.second.find("Sales"), std::string::npos) << refused.second;
  EXPECT_EQ(Statuses.back(), "The drop of the database Sales did not complete");
  EXPECT_FALSE(Session->ConfigManager->InUpdate);
  EXPECT_NE(Session->Config->Databases->FindByName("Sales", false), nullptr);
  // The refused drop leaves the session's open database, its entry and its folder in place.
  EXPECT_TRUE(database->Opened);
  EXPECT_TRUE(PathExists(PathOf("Sales")));

  Session->CloseDatabase(database);
  // Once the session has closed it, the same drop succeeds and removes the folder.
  Session->DropDatabase("Sales", false);
  EXPECT_FALSE(PathExists(PathOf("Sales")));
}

// PUBLISH and UNPUBLISH change the catalog and are refused, before the
// database is touched, when the configuration is read-only.
TEST_F(DatabaseCommandsTest, PublishAndUnpublishNeedAWritableConfiguration) {
  Create("Sales");
  Session->Config->SetReadOnly(true);
  const std::string readOnly = "The " + Session->Config->GetObjectTypeName() +
                               " BRNConfig is read-only and this operation cannot be performed (";
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { Session->PublishDatabase("Sales", {}, 0); }, "PUBLISH DATABASE Sales)"},
      {[&] { Session->UnpublishDatabase("Sales", {}); }, "UNPUBLISH DATABASE Sales)"},
  };
  for (const auto& [command, statement] : cases) {
    // Each command raises 403, and the text ends with its own statement.
    EXPECT_EQ(Outcome(command), std::make_pair(403, readOnly + statement));
  }
  Session->Config->SetReadOnly(false);
  // With the configuration writable again, both commands go through and answer true.
  EXPECT_TRUE(Session->PublishDatabase("Sales", {}, 0));
  EXPECT_TRUE(Session->UnpublishDatabase("Sales", {}));
}

}  // namespace
}  // namespace brn::testing
