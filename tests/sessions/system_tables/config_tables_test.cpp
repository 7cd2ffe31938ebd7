// The tables of the Configuration database that list grants, the stores'
// files, the current migrator and the server's sessions with their locks
// and statistics.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/text/exception.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/config/privileges.h"
#include "metadata/config/stores.h"
#include "metadata/config/users_roles.h"
#include "metadata/modules/migrators.h"
#include "metadata/modules/module.h"
#include "sessions/databases/database_test_support.h"
#include "sessions/stores/store_test_support.h"
#include "sessions/system_tables/system_tables.h"
#include "storage/files/table_file.h"
#include "storage/indexes/index_navigator.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_manager.h"

namespace brn::testing {
namespace {

constexpr const char* kAdminPassword = "GlenHarbor";

using Values = std::vector<std::optional<std::string>>;

// A session of a server's client: its client fields are set as the
// connection sets them.
class ClientSession : public TBRNLocalSessionManager {
 public:
  // Client sessions in these tests are always built with registerTables false. The base
  // constructor gets a fourth argument, true, that the fixture's own session does not pass.
  ClientSession(TBRNEngineManager* engine, bool registerTables)
      : TBRNLocalSessionManager(engine, false, registerTables, true) {}

  // Both fields are set before PublishSessionFields, so a reader of ServerSessions sees the name
  // and description change as one pair. The threaded test depends on never seeing a name with
  // another round's description.
  void Rename(const std::string& name, const std::string& description) {
    SessionName = name;
    SessionDescription = description;
    PublishSessionFields();
  }
  void Connect(const std::string& address) {
    // The address and the connected flag are changed inside one Update callback on the shared
    // session info. ServerSessions then shows them together, as the address and TRUE in Connected.
    SessionInfo->Update([&address](TBRNSessionInfo& info) {
      info.IPAddress = address;
      info.Connected = true;
    });
  }
};

// Each test gets a fresh engine and a session that is opened and then logged in as Administrator.
// That is why every table here can be read without further setup.
struct ConfigTablesTest : ::testing::Test {
  ConfigTablesTest() {
    Session->OpenSession("host", "Tester", "");
    Session->Login("Administrator", kAdminPassword);
  }

  // This is the Configuration database that holds all the system tables these tests read.
  TBRNLocalDatabaseManager& Db() { return *Session->ConfigurationDatabase; }
  // The cast assumes every entry of the default schema's base tables is a TBRNBaseTable.
  TBRNBaseTable* Table(const std::string& name) {
    return static_cast<TBRNBaseTable*>(
        Db().Catalog->DefaultSchema->BaseTables->FindByName(name, true));
  }

  // Opens the table as a statement does (which runs the refresh check) and
  // answers the named columns (empty: the first defined one) of its rows in
  // primary-key order, nullopt for NULL.
  std::vector<Values> ReadRows(const std::string& name, const std::vector<std::string>& columns) {
    // The table is opened through the database manager, not found in the catalog. That open is
    // what fills or refreshes a system table before its rows are walked.
    auto* manager = dynamic_cast<TBRNTableManager*>(Db().OpenSchemaObjectManager("", name, false));
    std::vector<int32_t> indexes;
    for (const std::string& column : columns) {
      // Index 1 stands for the first defined column. It is used for an empty name, and also for a
      // name that is not found, after the EXPECT has recorded the failure.
      int32_t index = 1;
      if (!column.empty()) {
        const TBRNConfigObject* found = Table(name)->Columns->FindByName(column, true);
        EXPECT_NE(found, nullptr) << column;
        if (found != nullptr) index = found->Index;
      }
      indexes.push_back(index);
    }
    std::vector<Values> rows;
    // Navigator 0 is walked, which gives the primary-key order that callers compare their lists
    // against.
    TBRNIndexNavigator* keys = manager->GetIndexNavigator(0);
    TBRNRowsetRowValues values(manager->GetColumns(), manager);
    bool restart = false;
    for (bool more = keys->First(restart); more; more = keys->Next(restart)) {
      // Each key yields a row number, and the row is fetched by that number and released again
      // before the next key.
      TBRNRowsetRow* row = manager->GetRow(keys->GetRowNumber(), false);
      values.SetRow(row);
      Values fields;
      for (int32_t index : indexes) {
        TBRNValue* value = values.GetItem(index);
        fields.push_back(value->GetNull() ? std::nullopt
                                          : std::optional<std::string>(value->GetAsString()));
      }
      rows.push_back(std::move(fields));
      // The values are detached before ReleaseRow, so they never refer to a row that has been
      // given back.
      values.SetRow(nullptr);
      manager->ReleaseRow(row);
    }
    manager->Close(false, true);
    return rows;
  }
  Values ReadColumn(const std::string& name, const std::string& column) {
    Values result;
    // Each single-field row is flattened into one list. Primary-key order is kept, and nullopt
    // stands for NULL.
    for (Values& row : ReadRows(name, {column})) result.push_back(std::move(row.front()));
    return result;
  }
  // The error code of reading the table, 0 when the read passes.
  int32_t ReadError(const std::string& name) {
    // Only EBRNException is caught, so any other exception still ends the test. A code such as
    // 401, for a store that cannot be opened, comes from the exception's ErrorCode.
    try {
      ReadColumn(name, "");
    } catch (const EBRNException& e) {
      return e.ErrorCode;
    }
    return 0;
  }

  // The session works for the named user until UseSelf.
  void UseUser(const std::string& name) {
    // The current user is pushed so that UseSelf can restore it. The Configuration tables are
    // invalidated afterwards because their rows depend on who reads them; without that, a read
    // could still show the previous user's rows.
    Session->PushCurrentUser();
    Session->CurrentUser = static_cast<TBRNUser*>(Session->Config->Users->FindByName(name, true));
    Db().SystemTables.Invalidate(TBRNSystemTableKind::Configuration);
  }
  void UseSelf() {
    // The Configuration tables are invalidated again so the next read is filled for the restored
    // user, not for the borrowed one.
    Session->PopCurrentUser();
    Db().SystemTables.Invalidate(TBRNSystemTableKind::Configuration);
  }
  void AddUser(const std::string& name) {
    // Users, stores, roles and databases are created with a Begin/End pair. The object is
    // configured between the two calls.
    TBRNUser* user = Session->BeginCreateUser(name);
    user->SetPassword("pw");
    Session->EndCreateUser(user);
  }
  void AddLocalStore(const std::string& name, const std::string& path) {
    // The path is relative; the files test writes into Env.Folder.Path plus this path to reach the
    // store's folder.
    TBRNStore* store = Session->BeginCreateStore(name);
    store->SetStoreType(kLocalStore);
    store->SetPath(path);
    Session->EndCreateStore(store);
  }
  void WriteFile(const std::string& path, const std::string& bytes) {
    // Missing parent folders are made first, so a file can go into a store's folder before
    // anything else has created it. The stream is a temporary, so it is flushed and closed at the
    // end of the statement.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // Env is declared before Session, so the engine exists before the session that points to it and
  // is destroyed after it.
  TestEngine Env;
  std::unique_ptr<TBRNLocalSessionManager> Session =
      std::make_unique<TBRNLocalSessionManager>(&Env.Engine, false, true);
};

TEST_F(ConfigTablesTest, TheTablesAreRegisteredInOrderWithTheirRefreshMarks) {
  struct Case {
    const char* name;
    bool alwaysRefresh;
  };
  const Case cases[] = {
      {"DataTypes", false},
      {"Collations", false},
      {"Modules", false},
      {"TextFilters", false},
      {"WordGenerators", false},
      {"Migrators", false},
      {"MigratorParams", false},
      {"MigratorTables", false},
      {"MigratorViews", false},
      {"MigratorFunctions", false},
      {"MigratorProcedures", false},
      {"LogEvents", false},
      {"Backups", true},
      {"ServerSessions", true},
      {"ServerSessionLocks", true},
      {"ServerSessionStatistics", true},
      {"Updates", true},
      {"Users", false},
      {"Roles", false},
      {"UserRoles", false},
      {"Databases", false},
      {"DatabasePrivileges", false},
      {"Jobs", true},
      {"Stores", false},
      {"Files", true},
      {"StorePrivileges", false},
      {"SQLTypes", false},
  };
  TBRNConfigObjects* tables = Db().Catalog->DefaultSchema->BaseTables.get();
  // The count is checked first so the indexed loop cannot run past the schema's list.
  ASSERT_EQ(tables->Count(), int32_t(std::size(cases)));
  // Position matters: table i of the default schema must be cases[i], so inserting a table shifts
  // every later case. The tables marked true list files, sessions, backups, updates or jobs, which
  // can change without any configuration change.
  for (int32_t i = 0; i < int32_t(std::size(cases)); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    TBRNConfigObject* table = tables->GetItem(i);
    EXPECT_EQ(table->Name, c.name);
    EXPECT_EQ(Db().IsSystemTableRefreshable(table), c.alwaysRefresh);
    EXPECT_EQ(Db().GetSystemTableKind(table), TBRNSystemTableKind::Configuration);
  }
}

TEST_F(ConfigTablesTest, GrantListingsShowAPlainUserOnlyHisOwnGrants) {
  AddUser("Ann");
  AddUser("Bob");
  TBRNRole* clerks = Session->BeginCreateRole("Clerks");
  Session->EndCreateRole(clerks);
  Session->GrantRole("Clerks", "Ann");
  TBRNDatabaseContainer* sales = Session->BeginCreateDatabase("Sales");
  sales->InMemory = true;
  Session->EndCreateDatabase(sales);
  // The third argument is 0 for the database grants and 1 for the store grants in these calls.
  Session->GrantPrivilege("Clerks", "Sales", 0, pkSelect);
  Session->GrantPrivilege("Bob", "Sales", 0, pkSelect);
  AddLocalStore("Archive", "archive");
  Session->GrantPrivilege("Ann", "Archive", 1, pkSelect);
  Session->GrantPrivilege("Bob", "Archive", 1, pkSelect);

  // An administrator sees every grant, in grant order.
  const Values userRoleNames = ReadColumn("UserRoles", "Name");
  const Values grantedTo = ReadColumn("UserRoles", "GrantedTo");
  ASSERT_EQ(userRoleNames.size(), grantedTo.size());
  // The two columns are read separately but in the same primary-key order, so index i of both
  // lists is the same row. The loop looks for the row that pairs Clerks with the plain user.
  bool annIsClerk = false;
  for (size_t i = 0; i < userRoleNames.size(); ++i)
    annIsClerk = annIsClerk || (userRoleNames[i] == "Clerks" && grantedTo[i] == "Ann");
  EXPECT_TRUE(annIsClerk);
  const Values grantees = ReadColumn("DatabasePrivileges", "GrantedTo");
  EXPECT_NE(std::find(grantees.begin(), grantees.end(), "Bob"), grantees.end());
  EXPECT_NE(std::find(grantees.begin(), grantees.end(), "Administrators"), grantees.end());

  // Ann sees her own roles and the grants to her and her roles only.
  UseUser("Ann");
  // After the switch, only rows whose grantee is this user or one of the user's roles remain. The
  // user's two rows are the Public and Clerks memberships.
  EXPECT_EQ(ReadColumn("UserRoles", "GrantedTo"), (Values{"Ann", "Ann"}));
  EXPECT_EQ(ReadColumn("UserRoles", "Name"), (Values{"Public", "Clerks"}));
  EXPECT_EQ(ReadColumn("UserRoles", "GrantedBy"), (Values{"Administrator", "Administrator"}));
  EXPECT_EQ(ReadColumn("UserRoles", "CreateSQL"),
            (Values{"GRANT \"Public\" TO \"Ann\"", "GRANT \"Clerks\" TO \"Ann\""}));
  // Public holds the default grant, which Ann holds through her role.
  EXPECT_EQ(ReadRows("DatabasePrivileges", {"Name", "Privilege", "GrantedTo", "GrantedBy"}),
            (std::vector<Values>{{"Sales", "Select", "Public", "System"},
                                 {"Sales", "Select", "Clerks", "Administrator"}}));
  // Bob's grant on the store is hidden, while Public's and the user's own grant still show.
  EXPECT_EQ(ReadRows("StorePrivileges", {"Name", "GrantedTo"}),
            (std::vector<Values>{{"Archive", "Public"}, {"Archive", "Ann"}}));
  // This balances UseUser's push so the fixture's session is back to Administrator.
  UseSelf();
}

TEST_F(ConfigTablesTest, StoreFileTablesListTheCurrentStoresFiles) {
  AddLocalStore("Vault", "vault");
  const std::string vault = Env.Folder.Path + "/vault/";
  // Only Monday's file gets the extra argument, and only Monday's row later reads IncludesCatalog
  // TRUE with a catalog version.
  WriteFile(vault + "Monday.BRNBkp", BackupFile({{"Customers", 8192}, {"Orders", 4096}}, 20500));
  WriteFile(vault + "Tuesday.BRNBkp", BackupFile({{"Customers", 8192}}));
  WriteFile(vault + "Weekly.BRNUpd", UpdateFile({{"Orders", 100}}));
  // notes.txt has neither store extension. It appears only in Files, with Size 5 for its five
  // bytes.
  WriteFile(vault + "notes.txt", "plain");

  // Before any store is set, the three tables list nothing, even though the folder already holds
  // files.
  for (const char* table : {"Backups", "Updates", "Files"}) {
    SCOPED_TRACE(table);
    EXPECT_TRUE(ReadColumn(table, "Name").empty());
  }
  Session->SetBackupsStore("Vault");
  // Backups lists only the .BRNBkp files, named without their extension.
  EXPECT_EQ(ReadColumn("Backups", "Name"), (Values{"Monday", "Tuesday"}));
  EXPECT_EQ(ReadColumn("Backups", "DatabaseName"), (Values{"Sales", "Sales"}));
  EXPECT_EQ(ReadColumn("Backups", "Description"), (Values{"Nightly", "Nightly"}));
  EXPECT_EQ(ReadColumn("Backups", "NumTables"), (Values{"2", "1"}));
  // The table names of one backup are joined with CRLF.
  EXPECT_EQ(ReadColumn("Backups", "Tables"), (Values{"Customers\r\nOrders", "Customers"}));
  EXPECT_EQ(ReadColumn("Backups", "IncludesCatalog"), (Values{"TRUE", "FALSE"}));
  EXPECT_EQ(ReadColumn("Backups", "CatalogVersion"), (Values{"2.05", "0.00"}));

  Session->SetUpdatesStore("Vault");
  EXPECT_EQ(ReadColumn("Updates", "Name"), (Values{"Weekly"}));
  // DatabasePath reads as NULL here, not as an empty string.
  EXPECT_EQ(ReadColumn("Updates", "DatabasePath"), (Values{std::nullopt}));
  EXPECT_EQ(ReadColumn("Updates", "CreatedBy"), (Values{"Clerk"}));

  Session->SetFilesStore("Vault");
  std::vector<Values> files = ReadRows("Files", {"Name", "Size"});
  // The rows are sorted by name here. Byte order puts the lowercase notes.txt after Monday,
  // Tuesday and Weekly, so it is the fourth entry.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0][0], "Monday.BRNBkp");
  EXPECT_EQ(files[3], (Values{"notes.txt", "5"}));

  // Always refreshed: a new file shows at the next read.
  WriteFile(vault + "Wednesday.BRNBkp", BackupFile({{"Orders", 4096}}));
  // No Invalidate is called: Backups is always refreshed, so the read itself picks up the new
  // file.
  EXPECT_EQ(ReadColumn("Backups", "Name"), (Values{"Monday", "Tuesday", "Wednesday"}));
}

TEST_F(ConfigTablesTest, AStoreThatCannotBeOpenedFailsTheReadUntilItCan) {
  // The store's folder would lie below a plain file, so it cannot be made.
  const std::string blocker = Env.Folder.Path + "/blocked";
  // A plain file takes the name of the store's parent folder, so the store's own folder cannot be
  // created.
  WriteFile(blocker, "x");
  AddLocalStore("Blocked", "blocked/backups");
  Session->SetBackupsStore("Blocked");
  // The failed open surfaces as error 401 and leaves the table unfilled, so the next read tries
  // the store again.
  EXPECT_EQ(ReadError("Backups"), 401);
  EXPECT_FALSE(Db().IsSystemTableFilled(Table("Backups")));

  std::filesystem::remove(blocker);
  // Once the blocking file is gone, the same read succeeds. The folder check below shows that this
  // read created the store's folder.
  EXPECT_EQ(ReadError("Backups"), 0);
  EXPECT_TRUE(ReadColumn("Backups", "Name").empty());
  EXPECT_TRUE(std::filesystem::is_directory(Env.Folder.Path + "/blocked/backups"));
}

// Without a module that loads, the tables show only that SET MIGRATOR
// makes them stale and that a migrator that cannot be opened fails the read.
TEST_F(ConfigTablesTest, MigratorTablesFollowTheCurrentMigrator) {
  TBRNModule* module = Session->BeginCreateModule("Missing");
  module->SetPath("libmissing.so");
  Session->EndCreateModule(module);
  TBRNMigrator* migrator = Session->BeginCreateMigrator("Legacy");
  migrator->ModuleName = "Missing";
  Session->EndCreateMigrator(migrator);
  const char* const tables[] = {"MigratorParams", "MigratorTables", "MigratorViews",
                                "MigratorFunctions", "MigratorProcedures"};
  // With no current migrator, the tables read as empty and count as filled.
  for (const char* table : tables) {
    SCOPED_TRACE(table);
    EXPECT_TRUE(ReadColumn(table, "Name").empty());
    EXPECT_TRUE(Db().IsSystemTableFilled(Table(table)));
  }
  // Setting the migrator makes the tables stale. Each next read tries to open the module, fails
  // with a nonzero code and leaves its table unfilled.
  Session->SetMigrator("Legacy");
  for (const char* table : tables) {
    SCOPED_TRACE(table);
    EXPECT_NE(ReadError(table), 0);
    EXPECT_FALSE(Db().IsSystemTableFilled(Table(table)));
  }
  // An empty name clears the migrator, and the empty, successful reads come back.
  Session->SetMigrator("");
  for (const char* table : tables) {
    SCOPED_TRACE(table);
    EXPECT_TRUE(ReadColumn(table, "Name").empty());
  }
}

// The test migrator module of the module tests.
std::string TestMigratorModule() { return BRN_TEST_MIGRATOR_MODULE; }

// The module has one input parameter "Source" CHAR(64) holding "demo.db",
// one source table, two functions, one procedure and no view names (that
// export is missing).
TEST_F(ConfigTablesTest, MigratorTablesListTheCurrentMigratorsParametersAndObjects) {
  // The path comes from a build-time macro naming the migrator module built for the module tests.
  const std::string path = TestMigratorModule();
  TBRNModule* module = Session->BeginCreateModule("Importer");
  module->SetPath(path);
  Session->EndCreateModule(module);
  TBRNMigrator* migrator = Session->BeginCreateMigrator("FromDemo");
  migrator->ModuleName = "Importer";
  Session->EndCreateMigrator(migrator);
  Session->SetMigrator("FromDemo");

  // Precision and Scale are NULL for the CHAR parameter, and OrdinalPos counts from 0.
  EXPECT_EQ(ReadRows("MigratorParams", {"Name", "Mode", "Length", "Precision", "Scale",
                                        "DefaultValue", "OrdinalPos"}),
            (std::vector<Values>{
                {"Source", "In", "64", std::nullopt, std::nullopt, "demo.db", "0"}}));
  // The whole single-row list is compared, so this fails only if the parameter's collation reads
  // as NULL.
  EXPECT_NE(ReadColumn("MigratorParams", "Collation"), (Values{std::nullopt}));
  EXPECT_EQ(ReadColumn("MigratorTables", "Name"), (Values{"Customers"}));
  EXPECT_EQ(ReadColumn("MigratorFunctions", "Name"), (Values{"Total", "Discount"}));
  EXPECT_EQ(ReadColumn("MigratorProcedures", "Name"), (Values{"Reprice"}));
  // Only MigratorViews fails. The other tables of the same migrator still read their objects.
  EXPECT_NE(ReadError("MigratorViews"), 0);
}

// ---- The server's state

// A table with an ID column opened (Shared) in database, whose files are
// made at the open.
TBRNTableManager* OpenTable(TBRNLocalDatabaseManager& database, const std::string& name) {
  TBRNCatalog& catalog = *database.Catalog;
  // The table gets one INTEGER column named ID and a fresh lock number from the catalog.
  auto table = std::make_unique<TBRNBaseTable>(&catalog);
  table->Name = name;
  auto column = std::make_unique<TBRNColumn>(&catalog);
  column->Name = "ID";
  column->SetDataType(dtInteger);
  table->Columns->AddObject(column.release());
  table->SetLockNumber(catalog.NextTableLockNumber());
  catalog.DefaultSchema->BaseTables->AddObject(table.get());
  // release comes after AddObject, so the unique_ptr no longer deletes the table once the schema
  // list has it.
  TBRNBaseTable* added = table.release();
  // Validate and the checksum run after the table is added. OpenSharedTable then opens it in
  // Shared mode, which creates its files.
  added->Validate();
  added->UpdateStructureChecksum();
  return OpenSharedTable(database, added);
}

TEST_F(ConfigTablesTest, AnEngineWithoutServerSessionsShowsNoServerState) {
  // Env.OpenSession gives an ordinary session, not a ClientSession. Its Shared database and table
  // therefore appear in none of the three server tables.
  auto other = Env.OpenSession("Other");
  other->Login("Administrator", kAdminPassword);
  TBRNLocalDatabaseManager* shop = other->GetDatabaseManager(AddDatabase(*other, "Shop", "Shop"));
  shop->OpenDatabase(1);
  OpenTable(*shop, "Items");
  for (const char* table : {"ServerSessions", "ServerSessionLocks", "ServerSessionStatistics"}) {
    SCOPED_TRACE(table);
    EXPECT_TRUE(ReadColumn(table, "").empty());
  }
}

TEST_F(ConfigTablesTest, ServerSessionsListsTheClientSessionsAtEveryRead) {
  ClientSession first(&Env.Engine, false);
  first.OpenSession("client-a:17", "Reports", "Nightly reports");
  first.Connect("10.0.0.7");
  first.Login("Administrator", kAdminPassword);
  ClientSession second(&Env.Engine, false);
  second.OpenSession("client-b:9", "Entry", "");

  // The IDs are the sessions' Handles, in the order the sessions were opened.
  EXPECT_EQ(ReadColumn("ServerSessions", "ID"),
            (Values{std::to_string(first.Handle), std::to_string(second.Handle)}));
  EXPECT_EQ(ReadColumn("ServerSessions", "Name"), (Values{"Reports", "Entry"}));
  // An empty description reads as NULL, while the unset IP address of the unconnected session
  // reads as an empty string.
  EXPECT_EQ(ReadColumn("ServerSessions", "Description"), (Values{"Nightly reports", std::nullopt}));
  // User is NULL until the session logs in.
  EXPECT_EQ(ReadColumn("ServerSessions", "User"), (Values{"Administrator", std::nullopt}));
  EXPECT_EQ(ReadColumn("ServerSessions", "Process"), (Values{"client-a:17", "client-b:9"}));
  EXPECT_EQ(ReadColumn("ServerSessions", "IPAddress"), (Values{"10.0.0.7", ""}));
  EXPECT_EQ(ReadColumn("ServerSessions", "Connected"), (Values{"TRUE", "FALSE"}));

  // No change of the configuration, yet the next read shows the login.
  second.Login("Administrator", kAdminPassword);
  // No Invalidate is needed: ServerSessions is always refreshed, so the second session's login
  // shows at once.
  EXPECT_EQ(ReadColumn("ServerSessions", "User"), (Values{"Administrator", "Administrator"}));

  // A busy session (its request holds its lock) neither delays nor fails
  // the read.
  ASSERT_TRUE(first.TryLockSession(1, 0));
  EXPECT_EQ(ReadColumn("ServerSessions", "Name"), (Values{"Reports", "Entry"}));
  first.UnlockSession();
}

TEST_F(ConfigTablesTest, LockAndStatisticsTablesSnapshotEachServerSessionUnderItsLock) {
  ClientSession client(&Env.Engine, false);
  client.OpenSession("client-a:17", "Reports", "");
  client.Login("Administrator", kAdminPassword);
  TBRNLocalDatabaseManager* shop = client.GetDatabaseManager(AddDatabase(client, "Shop", "Shop"));
  shop->OpenDatabase(1);
  TBRNTableManager* items = OpenTable(*shop, "Items");
  // Three hits and one miss on every file of the table give a hit ratio of 3/(3+1) = 0.75 in each
  // statistics row.
  for (TBRNTableFileManager* file : items->GetFiles()) {
    file->CacheHits = 3;
    file->CacheMisses = 1;
  }

  const std::string id = std::to_string(client.Handle);
  // There are two lock rows, one for the database opened Shared and one for its table. Both belong
  // to the client's Handle.
  EXPECT_EQ(ReadColumn("ServerSessionLocks", "SessionID"), (Values{id, id}));
  EXPECT_EQ(ReadColumn("ServerSessionLocks", "SessionName"), (Values{"Reports", "Reports"}));
  EXPECT_EQ(ReadColumn("ServerSessionLocks", "ObjectName"), (Values{"Shop", "Items"}));
  EXPECT_EQ(ReadColumn("ServerSessionLocks", "ObjectType"), (Values{"Database", "Table"}));
  EXPECT_EQ(ReadColumn("ServerSessionLocks", "LockType"), (Values{"Shared", "Shared"}));
  EXPECT_EQ(ReadColumn("ServerSessionLocks", "Number"), (Values{std::nullopt, std::nullopt}));
  // The client's LockList is empty after the read, so the listing left nothing behind in the
  // client's session.
  EXPECT_EQ(client.LockList.Count(), 0);

  EXPECT_EQ(ReadColumn("ServerSessionStatistics", "TableName"), (Values{"Items", "Items"}));
  // There is one statistics row for each buffer manager of the table, one for rows and one for
  // indexes.
  EXPECT_EQ(ReadColumn("ServerSessionStatistics", "BufferMgr"), (Values{"Rows", "Indexes"}));
  EXPECT_EQ(ReadColumn("ServerSessionStatistics", "HitRatio"), (Values{"0.75", "0.75"}));
  EXPECT_EQ(client.StatisticsList.Count(), 0);

  // The reads released exactly the lock they took.
  ASSERT_TRUE(client.TryLockSession(1, 0));
  client.UnlockSession();
}

// Client sessions change their name, description and user on their own
// threads while this session reads "ServerSessions": every row read is one
// that a session published, never a torn one.
TEST_F(ConfigTablesTest, ServerSessionsIsReadWhileTheSessionsChangeOnOtherThreads) {
  constexpr int kClients = 3;
  std::vector<std::unique_ptr<ClientSession>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<ClientSession>(&Env.Engine, false));
    clients.back()->OpenSession("client:" + std::to_string(i), "Idle", "");
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Each thread repeats Rename, Login, Rename and Logout until stop is set. The tag cycles
    // through 0 to 6, so a busy row pairs BusyN with the description Working on N.
    threads.emplace_back([&stop, client = clients[size_t(i)].get()] {
      for (int round = 0; !stop.load(); ++round) {
        const std::string tag = std::to_string(round % 7);
        client->Rename("Busy" + tag, "Working on " + tag);
        client->Login("Administrator", kAdminPassword);
        client->Rename("Idle", "");
        client->Logout();
      }
    });
  }
  // Thirty reads race the threads. Each row must be one of the two published pairs, never a name
  // from one Rename with a description from another.
  for (int read = 0; read < 30; ++read) {
    const std::vector<Values> rows = ReadRows("ServerSessions", {"Name", "Description"});
    ASSERT_EQ(rows.size(), size_t(kClients));
    for (const Values& row : rows) {
      ASSERT_TRUE(row[0].has_value());
      const std::string& name = *row[0];
      if (name == "Idle") {
        // The empty description of Idle reads as NULL.
        EXPECT_EQ(row[1], std::nullopt);
      } else {
        // rfind at position 0 tests the prefix. substr(4) drops Busy to leave the tag that the
        // description must end with.
        ASSERT_EQ(name.rfind("Busy", 0), 0u) << name;
        EXPECT_EQ(row[1], std::optional<std::string>("Working on " + name.substr(4)));
      }
    }
  }
  // stop is set before the joins, so each thread finishes its current round and exits.
  stop = true;
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace brn::testing
