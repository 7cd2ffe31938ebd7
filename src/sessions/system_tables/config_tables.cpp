// The tables of the "Configuration" database: their definitions (one per
// collection class) and the producers that fill their rows.
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/locks/log_manager.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/values/param_value.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/schemas.h"
#include "metadata/config/config.h"
#include "metadata/config/databases.h"
#include "metadata/config/jobs.h"
#include "metadata/config/privileges.h"
#include "metadata/config/stores.h"
#include "metadata/config/users_roles.h"
#include "metadata/core/type_lists.h"
#include "metadata/modules/migrators.h"
#include "metadata/modules/module.h"
#include "metadata/modules/text_filters.h"
#include "sessions/databases/catalog_manager.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/engine_manager.h"
#include "sessions/engine_settings.h"
#include "sessions/local/local_log_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sessions/manager_interfaces.h"
#include "sessions/system_tables/system_table_rows.h"
#include "sessions/system_tables/system_tables.h"
#include "storage/rows/row_file.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/virtual_table_manager.h"

namespace brn {

namespace {

// Shared column definitions reused by several tables below; a writer addresses columns by their
// position from 1 in a definition's list.
constexpr TBRNSystemTableColumn nameColumn{"Name", dtChar, stDefault, 40, 0, true};
constexpr TBRNSystemTableColumn descriptionColumn{"Description", dtLob, stClob};
constexpr TBRNSystemTableColumn attributesColumn{"Attributes", dtLob, stClob};
constexpr TBRNSystemTableColumn createSqlColumn{"CreateSQL", dtLob, stClob, 0, 0, true};
constexpr TBRNSystemTableColumn dropSqlColumn{"DropSQL", dtLob, stClob, 0, 0, true};

// Writer columns 1 to 7 follow this order: Name 1, Password 2, PasswordLastChanged 3, Description
// 4, Attributes 5, CreateSQL 6, DropSQL 7. The table is indexed on Name.
const TBRNSystemTableDefinition usersTable{"Users",
                                           {nameColumn,
                                            {"Password", dtChar, stDefault, 40},
                                            {"PasswordLastChanged", dtTimestamp},
                                            descriptionColumn,
                                            attributesColumn,
                                            createSqlColumn,
                                            dropSqlColumn},
                                           {{"Name", {"Name"}}}};

// Five columns, the same as the users table without Password and PasswordLastChanged, so
// produceRoles writes positions 1 to 5.
const TBRNSystemTableDefinition rolesTable{
    "Roles",
    {nameColumn, descriptionColumn, attributesColumn, createSqlColumn, dropSqlColumn},
    {{"Name", {"Name"}}}};

// Sits at position 4 in the text filters table, after Type, and at position 3 in the word
// generator and migrator tables.
constexpr TBRNSystemTableColumn moduleNameColumn{"ModuleName", dtChar, stDefault, 255, 0, true};

// BinarySize is column 3, filled from each data type's GetBinarySize.
const TBRNSystemTableDefinition dataTypesTable{
    "DataTypes", {nameColumn, descriptionColumn, {"BinarySize", dtInteger}}, {{"Name", {"Name"}}}};

const TBRNSystemTableDefinition collationsTable{
    "Collations", {nameColumn, descriptionColumn}, {{"Name", {"Name"}}}};

// Nine columns. produceModules sets 1 to 3 before anything that needs the loaded library, and 4 to
// 9 only as far as the module answers.
const TBRNSystemTableDefinition modulesTable{"Modules",
                                             {nameColumn,
                                              descriptionColumn,
                                              {"FilePath", dtChar, stDefault, 255, 0, true},
                                              {"FileVersion", dtChar, stDefault, 15, 0, true},
                                              {"FileDescription", dtLob, stClob},
                                              {"Type", dtChar, stDefault, 30, 0, true},
                                              {"CharacterSet", dtChar, stDefault, 30, 0, true},
                                              createSqlColumn,
                                              dropSqlColumn},
                                             {{"Name", {"Name"}}}};

// Type (3) holds the filter's FilterType and ModuleName (4) the module it names.
const TBRNSystemTableDefinition textFiltersTable{"TextFilters",
                                                 {nameColumn,
                                                  descriptionColumn,
                                                  {"Type", dtChar, stDefault, 15, 0, true},
                                                  moduleNameColumn,
                                                  createSqlColumn,
                                                  dropSqlColumn},
                                                 {{"Name", {"Name"}}}};

// Same layout as the migrators table, so produceModuleBound fills both by position.
const TBRNSystemTableDefinition wordGeneratorsTable{
    "WordGenerators",
    {nameColumn, descriptionColumn, moduleNameColumn, createSqlColumn, dropSqlColumn},
    {{"Name", {"Name"}}}};

const TBRNSystemTableDefinition migratorsTable{
    "Migrators",
    {nameColumn, descriptionColumn, moduleNameColumn, createSqlColumn, dropSqlColumn},
    {{"Name", {"Name"}}}};

// Path (4) stays null for system databases, and CatalogVersion (8) is filled only when the session
// setting asks for it.
const TBRNSystemTableDefinition databasesTable{
    "Databases",
    {nameColumn,
     descriptionColumn,
     attributesColumn,
     {"Path", dtChar, stDefault, 255, 0, true},
     {"InMemory", dtBoolean},
     {"EncryptedCatalog", dtBoolean},
     {"DefaultCollation", dtChar, stDefault, 40, 0, true},
     {"CatalogVersion", dtDecimal, stDefault, 0, 2},
     createSqlColumn,
     dropSqlColumn},
    {{"Name", {"Name"}}}};

// Columns 10 to 14 (Interval, Days, DayNumber, DayOfMonth, Months) are filled according to the
// schedule type; the rest follow the job's fields.
const TBRNSystemTableDefinition jobsTable{"Jobs",
                                          {nameColumn,
                                           descriptionColumn,
                                           attributesColumn,
                                           {"Version", dtDecimal, stDefault, 0, 2},
                                           {"Category", dtChar, stDefault, 15, 0, true},
                                           {"UserName", dtChar, stDefault, 40, 0, true},
                                           {"StartDate", dtDate},
                                           {"EndDate", dtDate},
                                           {"Type", dtChar, stDefault, 15, 0, true},
                                           {"Interval", dtInteger},
                                           {"Days", dtChar, stDefault, 60, 0, true},
                                           {"DayNumber", dtInteger},
                                           {"DayOfMonth", dtChar, stDefault, 15, 0, true},
                                           {"Months", dtChar, stDefault, 60, 0, true},
                                           {"StartTime", dtTime},
                                           {"EndTime", dtTime},
                                           {"Definition", dtLob, stClob},
                                           {"LastRun", dtTimestamp},
                                           {"Enabled", dtBoolean},
                                           createSqlColumn,
                                           dropSqlColumn},
                                          {{"Name", {"Name"}}}};

// A local store fills Type and Path (4, 5); a remote store fills Type and 6 to 19. Password,
// Signature, EncryptionPassword and CreateSQL are left null for non-administrators.
const TBRNSystemTableDefinition storesTable{"Stores",
                                            {nameColumn,
                                             descriptionColumn,
                                             attributesColumn,
                                             {"Type", dtChar, stDefault, 15, 0, true},
                                             {"Path", dtChar, stDefault, 255, 0, true},
                                             {"Address", dtChar, stDefault, 16, 0, true},
                                             {"Host", dtChar, stDefault, 60, 0, true},
                                             {"Port", dtInteger},
                                             {"Service", dtChar, stDefault, 60, 0, true},
                                             {"UserName", dtChar, stDefault, 40, 0, true},
                                             {"Password", dtChar, stDefault, 60},
                                             {"RemoteStore", dtChar, stDefault, 40, 0, true},
                                             {"Signature", dtChar, stDefault, 60},
                                             {"Encrypted", dtBoolean},
                                             {"EncryptionPassword", dtChar, stDefault, 60},
                                             {"Compression", dtInteger},
                                             {"Timeout", dtInteger},
                                             {"Ping", dtBoolean},
                                             {"PingInterval", dtInteger},
                                             createSqlColumn,
                                             dropSqlColumn},
                                            {{"Name", {"Name"}}}};

// No Name column; the table is indexed on Category, Version, User and Process instead.
const TBRNSystemTableDefinition logEventsTable{"LogEvents",
                                               {{"Category", dtChar, stDefault, 15, 0, true},
                                                {"Function", dtChar, stDefault, 40, 0, true},
                                                {"ErrorCode", dtInteger},
                                                descriptionColumn,
                                                {"LogTimeStamp", dtTimestamp},
                                                {"Version", dtDecimal, stDefault, 0, 2},
                                                {"Build", dtInteger},
                                                {"ProductType", dtChar, stDefault, 40, 0, true},
                                                {"User", dtChar, stDefault, 40, 0, true},
                                                {"Process", dtChar, stDefault, 40, 0, true},
                                                {"ThreadID", dtInteger},
                                                {"SessionID", dtInteger},
                                                {"SessionName", dtChar, stDefault, 40, 0, true},
                                                {"SessionDescription", dtLob, stClob},
                                                {"IPAddress", dtChar, stDefault, 16, 0, true},
                                                {"Encrypted", dtBoolean}},
                                               {{"Category", {"Category"}},
                                                {"Version", {"Version"}},
                                                {"User", {"User"}},
                                                {"Process", {"Process"}}}};

// A store's backup or update files: the fields of their headers.
const TBRNSystemTableDefinition backupsTable{"Backups",
                                             {{"Name", dtChar, stDefault, 255, 0, true},
                                              descriptionColumn,
                                              {"DatabaseName", dtChar, stDefault, 40, 0, true},
                                              {"DatabasePath", dtChar, stDefault, 255, 0, true},
                                              {"CreatedOn", dtTimestamp},
                                              {"CreatedBy", dtChar, stDefault, 40},
                                              {"CompressionLevel", dtInteger},
                                              {"Size", dtBigInt},
                                              {"IncludesCatalog", dtBoolean},
                                              {"CatalogVersion", dtDecimal, stDefault, 0, 2},
                                              {"NumTables", dtInteger},
                                              {"Tables", dtLob, stClob}},
                                             {{"Name", {"Name"}}, {"CreatedOn", {"CreatedOn"}}}};

// Like the backups table without IncludesCatalog and CatalogVersion, so NumTables and Tables move
// to positions 9 and 10.
const TBRNSystemTableDefinition updatesTable{"Updates",
                                             {{"Name", dtChar, stDefault, 255, 0, true},
                                              descriptionColumn,
                                              {"DatabaseName", dtChar, stDefault, 40, 0, true},
                                              {"DatabasePath", dtChar, stDefault, 255, 0, true},
                                              {"CreatedOn", dtTimestamp},
                                              {"CreatedBy", dtChar, stDefault, 40},
                                              {"CompressionLevel", dtInteger},
                                              {"Size", dtBigInt},
                                              {"NumTables", dtInteger},
                                              {"Tables", dtLob, stClob}},
                                             {{"Name", {"Name"}}, {"CreatedOn", {"CreatedOn"}}}};

// Filled from a store listing; ModifiedOn (3) is read from each file's Modified field.
const TBRNSystemTableDefinition filesTable{
    "Files",
    {{"Name", dtChar, stDefault, 255, 0, true},
     {"CreatedOn", dtTimestamp},
     {"ModifiedOn", dtTimestamp},
     {"Size", dtBigInt}},
    {{"Name", {"Name"}}, {"CreatedOn", {"CreatedOn"}}, {"ModifiedOn", {"ModifiedOn"}}}};

// OrdinalPos (9) is the parameter's index from 0. Length, Precision and Scale (5 to 7) are set
// only for the data types that use them.
const TBRNSystemTableDefinition migratorParamsTable{"MigratorParams",
                                                    {nameColumn,
                                                     {"Mode", dtChar, stDefault, 15, 0, true},
                                                     {"Type", dtChar, stDefault, 30, 0, true},
                                                     {"Collation", dtChar, stDefault, 40, 0, true},
                                                     {"Length", dtInteger},
                                                     {"Precision", dtInteger},
                                                     {"Scale", dtInteger},
                                                     {"DefaultValue", dtChar, stDefault, 60},
                                                     {"OrdinalPos", dtInteger}},
                                                    {{"Name", {"Name"}}}};

// The four migrator object tables hold only a name column, each filled from one of the migrator's
// name lists.
const TBRNSystemTableDefinition migratorTablesTable{
    "MigratorTables", {nameColumn}, {{"Name", {"Name"}}}};
const TBRNSystemTableDefinition migratorViewsTable{
    "MigratorViews", {nameColumn}, {{"Name", {"Name"}}}};
const TBRNSystemTableDefinition migratorFunctionsTable{
    "MigratorFunctions", {nameColumn}, {{"Name", {"Name"}}}};
const TBRNSystemTableDefinition migratorProceduresTable{
    "MigratorProcedures", {nameColumn}, {{"Name", {"Name"}}}};

// Shared by the user-role and privilege tables. GrantedTo names the user or role that holds the
// grant, and GrantedBy names the grantor.
constexpr TBRNSystemTableColumn grantedToColumn{"GrantedTo", dtChar, stDefault, 40, 0, true};
constexpr TBRNSystemTableColumn grantedByColumn{"GrantedBy", dtChar, stDefault, 40, 0, true};

// Name holds the granted role and GrantedTo the user who holds it.
const TBRNSystemTableDefinition userRolesTable{
    "UserRoles",
    {nameColumn, grantedToColumn, grantedByColumn, createSqlColumn, dropSqlColumn},
    {{"Name", {"Name"}}, {"GrantedTo", {"GrantedTo"}}}};

// Same layout as the store privileges table, so addGrantRows writes either one: object name,
// privilege kind, grantee, grantor.
const TBRNSystemTableDefinition databasePrivilegesTable{
    "DatabasePrivileges",
    {nameColumn, {"Privilege", dtChar, stDefault, 15, 0, true}, grantedToColumn, grantedByColumn},
    {{"Name", {"Name"}}, {"GrantedTo", {"GrantedTo"}}}};

const TBRNSystemTableDefinition storePrivilegesTable{
    "StorePrivileges",
    {nameColumn, {"Privilege", dtChar, stDefault, 15, 0, true}, grantedToColumn, grantedByColumn},
    {{"Name", {"Name"}}, {"GrantedTo", {"GrantedTo"}}}};

// The tables whose collection class names them (GetSystemTableName); the
// module-bound lists name none and are registered by their definitions.
const TBRNSystemTableDefinition* const definitions[] = {
    &dataTypesTable, &collationsTable, &usersTable,  &rolesTable, &userRolesTable,
    &databasesTable, &jobsTable,       &storesTable, &filesTable};

using RowWriter = TBRNSystemTableRowWriter;

// True only when the calling user is an administrator; the session answers even for a null caller.
bool isAdministrator(TBRNLocalSessionManager& session) {
  return session.IsAdministratorUser(session.GetCallingUser());
}

// Administrators see every object; other callers the objects they hold
// Select or Execute on.
bool isVisible(TBRNLocalSessionManager& session, TBRNPrivilegedConfigObject* object) {
  // A non-administrator with no calling user sees nothing.
  if (isAdministrator(session)) return true;
  TBRNUser* caller = session.GetCallingUser();
  return caller != nullptr && object->IsVisibleTo(caller);
}

// Administrators get a row for every user, anyone else only their own row; a session with no
// calling user therefore gets no rows unless it is an administrator.
void produceUsers(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  TBRNUser* caller = session.GetCallingUser();
  const bool administrator = session.IsAdministratorUser(caller);
  const bool showPasswords = session.SessionSettings->GetShowUserPasswords();
  TBRNUsers* users = session.Config->Users.get();
  RowWriter writer(manager, usersTable);
  for (int32_t i = 0; i < users->Count(); ++i) {
    TBRNUser* user = static_cast<TBRNUser*>(users->GetItem(i));
    // With a null caller, no user equals it, so a non-administrator session skips every row.
    if (!administrator && user != caller) continue;
    writer.Start();
    writer.Text(1, user->Name);
    // Whether the Password column is filled depends only on the session setting.
    if (showPasswords) writer.Text(2, user->Password);
    // A PasswordChanged of 0 leaves the column null.
    if (user->PasswordChanged != 0) writer.Column(3)->SetAsTimestamp(user->PasswordChanged);
    writer.TextOrNull(4, user->Description);
    writer.TextOrNull(5, user->Attributes);
    writer.Text(6, user->GetCreateSQL(true, false));
    writer.Text(7, user->GetDropSQL(true, false));
    writer.Insert();
  }
}

void produceRoles(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  TBRNUser* caller = session.GetCallingUser();
  const bool administrator = session.IsAdministratorUser(caller);
  TBRNRoles* roles = session.Config->Roles.get();
  RowWriter writer(manager, rolesTable);
  for (int32_t i = 0; i < roles->Count(); ++i) {
    TBRNRole* role = roles->GetRole(i);
    // A non-administrator sees only the roles the caller holds.
    if (!administrator && (caller == nullptr || !caller->HasRole(role))) continue;
    writer.Start();
    writer.Text(1, role->Name);
    writer.TextOrNull(2, role->Description);
    writer.TextOrNull(3, role->Attributes);
    writer.Text(4, role->GetCreateSQL(true, false));
    writer.Text(5, role->GetDropSQL(true, false));
    writer.Insert();
  }
}

void produceDataTypes(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  TBRNDataTypes* types = session.Config->DataTypes.get();
  RowWriter writer(manager, dataTypesTable);
  for (int32_t i = 0; i < types->Count(); ++i) {
    TBRNDataType* type = types->GetItem(i);
    writer.Start();
    writer.Text(1, type->Name);
    writer.TextOrNull(2, type->Description);
    // Every data type gets a row; no visibility filter applies here.
    writer.Column(3)->SetAsInteger(type->GetBinarySize());
    writer.Insert();
  }
}

void produceCollations(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  TBRNCollations* collations = session.Config->Collations.get();
  RowWriter writer(manager, collationsTable);
  for (int32_t i = 0; i < collations->Count(); ++i) {
    TBRNCollation* collation = collations->GetItem(i);
    writer.Start();
    writer.Text(1, collation->Name);
    writer.TextOrNull(2, collation->Description);
    writer.Insert();
  }
}

// Every module is loaded for its row so that the file's version texts and
// the library's answers are current; a module that cannot be loaded or
// answered still gets the columns set before the failure.
void produceModules(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  TBRNModules* modules = session.Config->Modules.get();
  RowWriter writer(manager, modulesTable);
  for (int32_t i = 0; i < modules->Count(); ++i) {
    // A module whose load fails gets its row anyway, and loaded stays false so that Release is
    // never called for it.
    auto* module = static_cast<TBRNModule*>(modules->GetItem(i));
    bool loaded = false;
    try {
      module->LoadModule();
      loaded = true;
    } catch (const EBRNException&) {
      // The row shows what can be read without the library.
    }
    try {
      writer.Start();
      writer.Text(1, module->Name);
      writer.TextOrNull(2, module->Description);
      writer.Text(3, module->Path);
      // Columns are set in order, so a module error at column 6 keeps columns 4 and 5 and leaves 6
      // to 9 null; the row is still inserted.
      try {
        writer.Text(4, module->FileVersion);
        writer.Text(5, module->FileDescription);
        writer.Text(6, module->GetModuleTypeName());
        writer.Text(7, module->GetCharacterSetName());
        writer.Text(8, module->GetCreateSQL(true, false));
        writer.Text(9, module->GetDropSQL(true, false));
      } catch (const EBRNException&) {
        // Module errors never fail the fill.
      }
      writer.Insert();
    } catch (...) {
      // Any other error from the writer releases a loaded module before passing on, so a failing
      // insert does not keep the library loaded.
      if (loaded) module->Release();
      throw;
    }
    if (loaded) module->Release();
  }
}

void produceTextFilters(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  TBRNTextFilters* filters = session.Config->TextFilters.get();
  RowWriter writer(manager, textFiltersTable);
  for (int32_t i = 0; i < filters->Count(); ++i) {
    auto* filter = static_cast<TBRNTextFilter*>(filters->GetItem(i));
    writer.Start();
    writer.Text(1, filter->Name);
    writer.TextOrNull(2, filter->Description);
    writer.Text(3, filter->FilterType);
    writer.Text(4, filter->ModuleName);
    writer.Text(5, filter->GetCreateSQL(true, false));
    writer.Text(6, filter->GetDropSQL(true, false));
    writer.Insert();
  }
}

// Word generators and migrators: a System object (the built-in "Default"
// word generator) has no module.
void produceModuleBound(TBRNConfigObjects& objects, const TBRNSystemTableDefinition& definition,
                        TBRNVirtualTableManager& manager) {
  RowWriter writer(manager, definition);
  for (int32_t i = 0; i < objects.Count(); ++i) {
    auto* object = static_cast<TBRNModuleBoundObject*>(objects.GetItem(i));
    writer.Start();
    writer.Text(1, object->Name);
    writer.TextOrNull(2, object->Description);
    // System objects leave ModuleName null; CreateSQL and DropSQL move to positions 4 and 5
    // regardless.
    if (!object->System) writer.Text(3, object->ModuleName);
    writer.Text(4, object->GetCreateSQL(true, false));
    writer.Text(5, object->GetDropSQL(true, false));
    writer.Insert();
  }
}

// The two built-in databases are the session's own and never listed.
bool isListedDatabase(const TBRNDatabaseContainer* database) {
  // Compared without regard to case, so "configuration" is hidden as well as the exact name.
  return !TextEqualsIgnoreCase(database->Name, kConfigurationDatabaseName) &&
         !TextEqualsIgnoreCase(database->Name, kCursorCacheDatabaseName);
}

// The catalog version of database as its session handle reads it; a handle
// made only for this is freed again.
int64_t catalogVersionOf(TBRNLocalSessionManager& session, TBRNDatabaseContainer* database) {
  // A non-zero handle means the session already had this database open; only in the other case is
  // the handle released afterwards.
  const bool hadHandle = session.GetDatabaseHandle(database) != 0;
  int64_t version = 0;
  try {
    version = session.GetDatabaseManager(database)->GetCatalogVersion();
  } catch (...) {
    // The handle that the version read may have made is released before the error passes on.
    if (!hadHandle) session.ReleaseObjectHandles(database);
    throw;
  }
  if (!hadHandle) session.ReleaseObjectHandles(database);
  return version;
}

void produceDatabases(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  const bool showVersions = session.SessionSettings->GetShowDatabaseCatalogVersions();
  TBRNDatabaseContainers* databases = session.Config->Databases.get();
  RowWriter writer(manager, databasesTable);
  for (int32_t i = 0; i < databases->Count(); ++i) {
    TBRNDatabaseContainer* database = databases->GetDatabase(i);
    // The built-in databases are always skipped, and the others are shown only if isVisible
    // allows.
    if (!isListedDatabase(database) || !isVisible(session, database)) continue;
    writer.Start();
    writer.Text(1, database->Name);
    writer.TextOrNull(2, database->Description);
    writer.TextOrNull(3, database->Attributes);
    // System databases leave Path null.
    if (!database->System) writer.Text(4, database->Path);
    writer.Column(5)->SetAsBoolean(database->InMemory);
    writer.Column(6)->SetAsBoolean(database->EncryptedCatalog);
    std::string collation;
    // GetCollationName turns the collation id into its name in collation.
    session.GetCollationName(database->DefaultCollation, collation);
    writer.Text(7, collation);
    // catalogVersionOf reads each database's catalog, so versions are produced only when the
    // session setting asks for them.
    if (showVersions) writer.Column(8)->SetAsDecimal(catalogVersionOf(session, database));
    writer.Text(9, database->GetCreateSQL(true, false));
    writer.Text(10, database->GetDropSQL(true, false));
    writer.Insert();
  }
}

// Passwords, signature and the CREATE text (which carries them) are shown
// to administrators only.
void produceStores(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  const bool administrator = isAdministrator(session);
  TBRNStores* stores = session.Config->Stores.get();
  RowWriter writer(manager, storesTable);
  for (int32_t i = 0; i < stores->Count(); ++i) {
    TBRNStore* store = stores->GetStore(i);
    if (!isVisible(session, store)) continue;
    writer.Start();
    writer.Text(1, store->Name);
    writer.TextOrNull(2, store->Description);
    writer.TextOrNull(3, store->Attributes);
    // Stores of any other type get only the common columns.
    if (store->StoreType == kLocalStore) {
      writer.Text(4, StoreTypeName(kLocalStore));
      if (!store->System) writer.Text(5, store->Path);
    } else if (store->StoreType == kRemoteStore) {
      writer.Text(4, StoreTypeName(kRemoteStore));
      writer.Text(6, store->Address);
      writer.Text(7, store->Host);
      writer.Column(8)->SetAsInteger(store->Port);
      writer.Text(9, store->Service);
      writer.Text(10, store->UserName);
      // Password, Signature and EncryptionPassword stay null for non-administrators.
      if (administrator) writer.Text(11, store->Password);
      writer.Text(12, store->RemoteStore);
      if (administrator) writer.Text(13, store->Signature);
      writer.Column(14)->SetAsBoolean(store->Encrypted);
      if (administrator) writer.Text(15, store->EncryptionPassword);
      writer.Column(16)->SetAsInteger(store->Compression);
      writer.Column(17)->SetAsInteger(store->Timeout);
      writer.Column(18)->SetAsBoolean(store->Ping);
      writer.Column(19)->SetAsInteger(store->PingInterval);
    }
    // DropSQL is shown to every caller who can see the store, and CreateSQL to administrators
    // only.
    if (administrator) writer.Text(20, store->GetCreateSQL(true, false));
    writer.Text(21, store->GetDropSQL(true, false));
    writer.Insert();
  }
}

// Only administrators get rows.
void produceJobs(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  // Non-administrators return before any writer is made, so they see an empty table.
  if (!isAdministrator(session)) return;
  TBRNJobs* jobs = session.Config->Jobs.get();
  RowWriter writer(manager, jobsTable);
  for (int32_t i = 0; i < jobs->Count(); ++i) {
    TBRNJob* job = jobs->GetJob(i);
    writer.Start();
    writer.Text(1, job->Name);
    writer.TextOrNull(2, job->Description);
    writer.TextOrNull(3, job->Attributes);
    writer.Column(4)->SetAsDecimal(job->Version);
    writer.Text(5, job->Category);
    TBRNUser* runAs = job->GetRunAsUser();
    // A job with no run-as user shows "System".
    writer.Text(6, runAs != nullptr ? runAs->Name : std::string("System"));
    writer.Column(7)->SetAsDate(job->StartDate);
    writer.Column(8)->SetAsDate(job->EndDate);
    writer.Text(9, JobTypeName(job->ScheduleType));
    // Schedule columns: Interval 10, Days 11, DayNumber 12, DayOfMonth 13, Months 14. A daily job
    // fills only 11, and an every-X-minutes job fills 10 and 11.
    switch (job->ScheduleType) {
      case jsDaily:
      case jsWeekly:
      case jsHourly:
        writer.Text(11, job->GetDaysText());
        break;
      case jsMonthly:
        // A monthly job with an ordinal shows it as text in DayOfMonth; otherwise DayNumber holds
        // the day, so a job on the 15th gives DayNumber 15 and a null DayOfMonth.
        if (job->Ordinal != 0) {
          writer.Text(13, job->GetOrdinalText());
        } else {
          writer.Column(12)->SetAsInteger(job->DayNumber);
        }
        writer.Text(14, job->GetMonthsText());
        break;
      case jsEveryXDays:
        writer.Column(10)->SetAsInteger(job->Interval);
        break;
      case jsEveryXWeeks:
      case jsEveryXHours:
      case jsEveryXMinutes:
        writer.Column(10)->SetAsInteger(job->Interval);
        writer.Text(11, job->GetDaysText());
        break;
      // Other schedule types leave columns 10 to 14 null.
      default:
        break;
    }
    writer.Column(15)->SetAsTime(job->StartTime);
    writer.Column(16)->SetAsTime(job->EndTime);
    // A job without a body leaves Definition null.
    if (job->Body != nullptr) writer.Text(17, job->Body->SQL);
    if (job->LastRun != 0) writer.Column(18)->SetAsTimestamp(job->LastRun);
    // The enabled mark comes from the engine at read time, not from the configuration.
    writer.Column(19)->SetAsBoolean(session.Engine->IsJobEnabled(job->Name));
    writer.Text(20, job->GetCreateSQL(true, false));
    writer.Text(21, job->GetDropSQL(true, false));
    writer.Insert();
  }
}

// The classes that name the log, backup, update-file, privilege and
// migrator tables: each gives its table's definition and
// produces its rows.
struct TBRNLogEvents {
  // Each of these types pairs a definition with its producer, so registration takes both from the
  // same name.
  static const TBRNSystemTableDefinition& Definition() { return logEventsTable; }
  static void Produce(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager);
};
struct TBRNBackups {
  static const TBRNSystemTableDefinition& Definition() { return backupsTable; }
  static void Produce(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager);
};
struct TBRNUpdates {
  static const TBRNSystemTableDefinition& Definition() { return updatesTable; }
  static void Produce(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager);
};
struct TBRNDatabasePrivileges {
  static const TBRNSystemTableDefinition& Definition() { return databasePrivilegesTable; }
  static void Produce(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager);
};
struct TBRNStorePrivileges {
  static const TBRNSystemTableDefinition& Definition() { return storePrivilegesTable; }
  static void Produce(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager);
};
struct TBRNMigratorParams {
  static const TBRNSystemTableDefinition& Definition() { return migratorParamsTable; }
  static void Produce(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager);
};

// The source objects of one kind that the current migrator's module names,
// one row each in the order received; Names is the migrator's question.
template <const TBRNSystemTableDefinition& Table, void (TBRNMigrator::*Names)(TBRNStringsList&)>
struct TBRNMigratorObjectNames {
  // One instantiation per object kind; Table and Names are fixed at compile time by the using
  // lines below.
  static const TBRNSystemTableDefinition& Definition() { return Table; }
  static void Produce(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager);
};
using TBRNMigratorTables =
    TBRNMigratorObjectNames<migratorTablesTable, &TBRNMigrator::GetTableNames>;
using TBRNMigratorViews = TBRNMigratorObjectNames<migratorViewsTable, &TBRNMigrator::GetViewNames>;
using TBRNMigratorFunctions =
    TBRNMigratorObjectNames<migratorFunctionsTable, &TBRNMigrator::GetFunctionNames>;
using TBRNMigratorProcedures =
    TBRNMigratorObjectNames<migratorProceduresTable, &TBRNMigrator::GetProcedureNames>;

// Every event of the log file, oldest first, under one read of the log so
// that no writer changes it during the walk. Only errors show their code.
void TBRNLogEvents::Produce(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  TBRNLocalLogManager* log = session.LogManager.get();
  // No log manager, or one not opened, gives an empty table without starting a read.
  if (log == nullptr || !log->Opened) return;
  RowWriter writer(manager, logEventsTable);
  // BeginRead runs before the try, so EndRead is paired with it on both the normal and the error
  // path.
  log->BeginRead();
  try {
    TBRNLogEvent event;
    // If ReadFirstEvent answers false, the log is empty and no rows are written.
    for (bool more = log->ReadFirstEvent(event); more; more = log->ReadNextEvent(event)) {
      writer.Start();
      writer.Text(1, event.GetKindName());
      writer.Text(2, event.GetOperationName());
      // Events of other categories leave ErrorCode null.
      if (event.Category == lcError) writer.Column(3)->SetAsInteger(event.ErrorCode);
      writer.TextOrNull(4, event.Description);
      writer.Column(5)->SetAsTimestamp(event.LogTimeStamp);
      writer.Column(6)->SetAsDecimal(event.Version);
      writer.Column(7)->SetAsInteger(event.Build);
      writer.Text(8, event.ProductType);
      writer.TextOrNull(9, event.User);
      writer.Text(10, event.Process);
      writer.Column(11)->SetAsInteger(event.ThreadID);
      writer.Column(12)->SetAsInteger(event.SessionID);
      writer.TextOrNull(13, event.SessionName);
      writer.TextOrNull(14, event.SessionDescription);
      writer.TextOrNull(15, event.IPAddress);
      writer.Column(16)->SetAsBoolean(event.Encrypted);
      writer.Insert();
    }
  } catch (...) {
    try {
      // A failing EndRead must not replace the error that stopped the walk.
      log->EndRead();
    } catch (...) {
      // The walk's error is the one reported.
    }
    throw;
  }
  log->EndRead();
}

// One row per role granted to each listed user, in grant order; a grant
// whose role is gone is left out.
void produceUserRoles(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  TBRNUser* caller = session.GetCallingUser();
  const bool administrator = session.IsAdministratorUser(caller);
  TBRNUsers* users = session.Config->Users.get();
  RowWriter writer(manager, userRolesTable);
  for (int32_t i = 0; i < users->Count(); ++i) {
    TBRNUser* user = static_cast<TBRNUser*>(users->GetItem(i));
    // Same filter as produceUsers: administrators see every user's grants, anyone else only their
    // own.
    if (!administrator && user != caller) continue;
    for (int32_t j = 0; j < user->Roles->Count(); ++j) {
      auto* grant = static_cast<TBRNUserRole*>(user->Roles->GetItem(j));
      // FindRole answers nullptr when the granted role no longer exists, and such grants are
      // skipped.
      TBRNRole* role = grant->FindRole();
      if (role == nullptr) continue;
      writer.Start();
      writer.Text(1, role->Name);
      writer.Text(2, user->Name);
      // Column 3 names the user who granted the role.
      writer.Text(3, grant->GetGrantor()->Name);
      writer.Text(4, grant->GetCreateSQL(true, false));
      writer.Text(5, grant->GetDropSQL(true, false));
      writer.Insert();
    }
  }
}

// The grants of object, one row each, in list order. A grant whose grantee
// is gone is left out; a non-administrator sees only the grants to himself
// and to the roles he holds.
void addGrantRows(RowWriter& writer, TBRNPrivilegedConfigObject* object, TBRNUser* caller,
                  bool administrator) {
  TBRNPrivileges* grants = object->Privileges.get();
  for (int32_t i = 0; i < grants->Count(); ++i) {
    TBRNPrivilege* grant = grants->GetPrivilege(i);
    TBRNAuthorization* grantee = grant->GetGrantee();
    // Grants whose grantee no longer exists are skipped.
    if (grantee == nullptr) continue;
    if (!administrator) {
      // A grantee that is a role counts as the caller's own when the caller holds that role; a
      // user grantee counts only when it is the caller. caller is non-null here because both
      // producers return early for a non-administrator without a caller.
      auto* role = dynamic_cast<TBRNRole*>(grantee);
      const bool own = grantee == caller || (role != nullptr && caller->HasRole(role));
      if (!own) continue;
    }
    writer.Start();
    writer.Text(1, object->Name);
    // PrivilegeName turns the grant's kind into the Privilege text.
    writer.Text(2, PrivilegeName(grant->Kind));
    writer.Text(3, grantee->Name);
    writer.Text(4, grant->GetGrantor()->Name);
    writer.Insert();
  }
}

void TBRNDatabasePrivileges::Produce(TBRNLocalSessionManager& session,
                                     TBRNVirtualTableManager& manager) {
  TBRNUser* caller = session.GetCallingUser();
  const bool administrator = session.IsAdministratorUser(caller);
  // A non-administrator with no calling user gets no rows; this also keeps caller non-null inside
  // addGrantRows.
  if (!administrator && caller == nullptr) return;
  TBRNDatabaseContainers* databases = session.Config->Databases.get();
  RowWriter writer(manager, databasePrivilegesTable);
  for (int32_t i = 0; i < databases->Count(); ++i) {
    TBRNDatabaseContainer* database = databases->GetDatabase(i);
    // Same filter as produceDatabases, so privileges appear only for databases that the Databases
    // table lists.
    if (!isListedDatabase(database) || !isVisible(session, database)) continue;
    addGrantRows(writer, database, caller, administrator);
  }
}

void TBRNStorePrivileges::Produce(TBRNLocalSessionManager& session,
                                  TBRNVirtualTableManager& manager) {
  TBRNUser* caller = session.GetCallingUser();
  const bool administrator = session.IsAdministratorUser(caller);
  if (!administrator && caller == nullptr) return;
  TBRNStores* stores = session.Config->Stores.get();
  RowWriter writer(manager, storePrivilegesTable);
  for (int32_t i = 0; i < stores->Count(); ++i) {
    TBRNStore* store = stores->GetStore(i);
    // Stores have no built-in exclusion, only the visibility check.
    if (!isVisible(session, store)) continue;
    addGrantRows(writer, store, caller, administrator);
  }
}

// The current store of a kind (SET BACKUPS / UPDATES / FILES STORE), open
// for the enclosing scope and listed with mask; no store named gives no
// files. The store is closed when the scope ends, also through an
// exception (a failing close then gives way to the error that left).
class ListedStore {
 public:
  ListedStore(TBRNLocalSessionManager& session, const std::string& storeName,
              const std::string& mask)
      : session_(session) {
    // With no store set, manager_ stays null: Count is 0 and the destructor has nothing to close.
    if (storeName.empty()) return;
    // Opened with a shared lock; ListFiles then fills the manager's Files list, which File reads
    // by index.
    manager_ = session.OpenStore(storeName, kBRNLockShared, false);
    manager_->ListFiles(mask);
  }
  ~ListedStore() {
    if (manager_ == nullptr) return;
    // A close that fails here gives way to whatever error is already leaving the scope.
    try {
      session_.CloseStore(manager_);
    } catch (...) {
      // See the class comment.
    }
  }
  ListedStore(const ListedStore&) = delete;
  ListedStore& operator=(const ListedStore&) = delete;

  // Gives 0 when no store is set, so the producers' loops write no rows.
  int32_t Count() const { return manager_ == nullptr ? 0 : manager_->Files.GetCount(); }
  // Valid only for index below Count; with no store set, Count is 0 and this is never reached.
  const TBRNStoreFile& File(int32_t index) const { return manager_->Files.GetItem(index); }
  // Closes now, so that a failing close fails the fill.
  void Close() {
    // manager_ is cleared after the close, so the destructor does not close a second time.
    if (manager_ != nullptr) session_.CloseStore(manager_);
    manager_ = nullptr;
  }

 private:
  TBRNLocalSessionManager& session_;
  TBRNStoreManager* manager_ = nullptr;
};

// name without a trailing extension (compared without regard to case).
std::string withoutExtension(const std::string& name, const std::string& extension) {
  // "Weekly.BKP" with ".bkp" gives "Weekly". An empty extension, or one longer than the name,
  // returns the name unchanged, and so does a tail that differs, such as "Weekly.zip".
  if (extension.empty() || name.size() < extension.size()) return name;
  const std::string tail = name.substr(name.size() - extension.size());
  return TextEqualsIgnoreCase(tail, extension) ? name.substr(0, name.size() - extension.size())
                                               : name;
}

// The table names of a backup or update file joined with CR LF (the
// listing keeps each name with a tab and the table's size).
std::string joinedTables(const TBRNStoreFile& file) {
  std::string text;
  for (size_t i = 0; i < file.Tables.size(); ++i) {
    if (i > 0) text += "\r\n";
    const std::string& entry = file.Tables[i];
    // {"Orders\t1024", "Items\t88"} gives "Orders\r\nItems"; an entry without a tab is kept whole,
    // because find answers npos and substr then takes the rest.
    text += entry.substr(0, entry.find('\t'));
  }
  return text;
}

void TBRNBackups::Produce(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  const std::string extension = session.SessionSettings->GetBackupExtension();
  // The mask is "*" followed by the configured extension, so a ".bkp" setting lists "*.bkp".
  ListedStore store(session, session.BackupsStore, "*" + extension);
  RowWriter writer(manager, backupsTable);
  for (int32_t i = 0; i < store.Count(); ++i) {
    const TBRNStoreFile& file = store.File(i);
    writer.Start();
    // The Name column shows the backup without the extension that the mask matched.
    writer.Text(1, withoutExtension(file.Name, extension));
    writer.TextOrNull(2, file.Description);
    writer.Text(3, file.DatabaseName);
    writer.TextOrNull(4, file.DatabasePath);
    writer.Column(5)->SetAsTimestamp(file.CreatedOn);
    writer.Text(6, file.CreatedBy);
    writer.Column(7)->SetAsInteger(file.CompressionLevel);
    writer.Column(8)->SetAsBigInt(file.Size);
    writer.Column(9)->SetAsBoolean(file.IncludesCatalog);
    writer.Column(10)->SetAsDecimal(file.CatalogVersion);
    // NumTables counts the entries of the file's Tables list, whose names make up column 12.
    writer.Column(11)->SetAsInteger(static_cast<int32_t>(file.Tables.size()));
    writer.Text(12, joinedTables(file));
    writer.Insert();
  }
  // Closed explicitly so that a failing close fails the fill; the destructor alone would swallow
  // that error.
  store.Close();
}

void TBRNUpdates::Produce(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  const std::string extension = session.SessionSettings->GetUpdateExtension();
  // Built like the backups listing, with the update-file extension setting and the UpdatesStore
  // name.
  ListedStore store(session, session.UpdatesStore, "*" + extension);
  RowWriter writer(manager, updatesTable);
  for (int32_t i = 0; i < store.Count(); ++i) {
    const TBRNStoreFile& file = store.File(i);
    writer.Start();
    writer.Text(1, withoutExtension(file.Name, extension));
    writer.TextOrNull(2, file.Description);
    writer.Text(3, file.DatabaseName);
    writer.TextOrNull(4, file.DatabasePath);
    writer.Column(5)->SetAsTimestamp(file.CreatedOn);
    writer.Text(6, file.CreatedBy);
    writer.Column(7)->SetAsInteger(file.CompressionLevel);
    writer.Column(8)->SetAsBigInt(file.Size);
    writer.Column(9)->SetAsInteger(static_cast<int32_t>(file.Tables.size()));
    writer.Text(10, joinedTables(file));
    writer.Insert();
  }
  // Closed here for the same reason as in TBRNBackups::Produce.
  store.Close();
}

void produceFiles(TBRNLocalSessionManager& session, TBRNVirtualTableManager& manager) {
  // Lists every file of the current files store, without stripping any extension.
  ListedStore store(session, session.FilesStore, "*.*");
  RowWriter writer(manager, filesTable);
  for (int32_t i = 0; i < store.Count(); ++i) {
    const TBRNStoreFile& file = store.File(i);
    writer.Start();
    writer.Text(1, file.Name);
    writer.Column(2)->SetAsTimestamp(file.CreatedOn);
    writer.Column(3)->SetAsTimestamp(file.Modified);
    writer.Column(4)->SetAsBigInt(file.Size);
    writer.Insert();
  }
  store.Close();
}

// The current migrator (SET MIGRATOR), opened for the enclosing scope;
// nullptr when none is set. An unknown name raises the not-found error.
class OpenedMigrator {
 public:
  explicit OpenedMigrator(TBRNLocalSessionManager& session) {
    // No migrator set leaves migrator_ null, and the producers then write no rows.
    if (session.Migrator.empty()) return;
    auto* migrator =
        static_cast<TBRNMigrator*>(session.Config->Migrators->FindByName(session.Migrator, true));
    migrator->Open();
    // Stored only after Open succeeds, so the destructor closes only a migrator that was opened.
    migrator_ = migrator;
  }
  ~OpenedMigrator() {
    if (migrator_ != nullptr) migrator_->Close();
  }
  OpenedMigrator(const OpenedMigrator&) = delete;
  OpenedMigrator& operator=(const OpenedMigrator&) = delete;

  TBRNMigrator* Get() const { return migrator_; }

 private:
  TBRNMigrator* migrator_ = nullptr;
};

// Direction codes 0 to 3 map to mode names; any other code gives nullptr, which leaves the Mode
// column null.
const char* parameterModeName(int32_t direction) {
  switch (direction) {
    case 0:
      return "Unknown";
    case 1:
      return "In";
    case 2:
      return "Out";
    case 3:
      return "InOut";
    default:
      return nullptr;
  }
}

// OrdinalPos holds the parameter's position from 0, as the other ordinal
// positions of parameters do.
void TBRNMigratorParams::Produce(TBRNLocalSessionManager& session,
                                 TBRNVirtualTableManager& manager) {
  OpenedMigrator migrator(session);
  if (migrator.Get() == nullptr) return;
  // Parameters are loaded before Params is read, on each fill.
  migrator.Get()->LoadParams();
  TBRNParamValues* params = migrator.Get()->Params.get();
  RowWriter writer(manager, migratorParamsTable);
  for (int32_t i = 0; i < params->GetCount(); ++i) {
    auto* param = static_cast<TBRNParamValue*>(params->GetItem(i));
    const TBRNDataTypeCode type = param->GetDataType();
    const TBRNDataSubType subType = param->GetSubType();
    writer.Start();
    writer.Text(1, param->GetName());
    if (const char* mode = parameterModeName(param->GetDirection())) writer.Text(2, mode);
    writer.Text(3, DataTypeName(type, subType));
    // Collation is filled only for character and CLOB parameters.
    if (type == dtChar || (type == dtLob && subType == stClob)) {
      std::string collation;
      session.GetCollationName(param->GetCollation(), collation);
      writer.Text(4, collation);
    }
    // Length is filled only for character and byte parameters.
    if (type == dtChar || type == dtBytes)
      writer.Column(5)->SetAsInteger(param->GetDeclaredLength());
    // Integer types fill only Scale; Precision stays null.
    if (type == dtSmallInt || type == dtInteger || type == dtBigInt)
      writer.Column(7)->SetAsInteger(param->GetScale());
    // Float and Decimal report fixed Precision values that are not read from the parameter;
    // Decimal also fills Scale.
    if (type == dtFloat) writer.Column(6)->SetAsInteger(16);
    if (type == dtDecimal) {
      writer.Column(6)->SetAsInteger(19);
      writer.Column(7)->SetAsInteger(param->GetScale());
    }
    // A null default value leaves DefaultValue null.
    if (!param->GetNull()) writer.Text(8, param->GetAsString());
    // The first parameter gets 0, the second 1, and so on.
    writer.Column(9)->SetAsInteger(i);
    writer.Insert();
  }
}

template <const TBRNSystemTableDefinition& Table, void (TBRNMigrator::*Names)(TBRNStringsList&)>
void TBRNMigratorObjectNames<Table, Names>::Produce(TBRNLocalSessionManager& session,
                                                    TBRNVirtualTableManager& manager) {
  OpenedMigrator migrator(session);
  if (migrator.Get() == nullptr) return;
  TBRNStringsList list;
  (migrator.Get()->*Names)(list);
  RowWriter writer(manager, Table);
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    writer.Start();
    writer.Text(1, list.GetItem(i));
    writer.Insert();
  }
}

}  // namespace

// Maps a collection to its table through the name the collection gives. An empty name answers
// nullptr, and the name is compared with == against the nine definitions and then the ODBC types
// table.
const TBRNSystemTableDefinition* FindSystemTableDefinition(const TBRNConfigObjects& collection) {
  const std::string name = collection.GetSystemTableName();
  // Collections that name no table, such as the module-bound lists, answer nullptr.
  if (name.empty()) return nullptr;
  for (const TBRNSystemTableDefinition* definition : definitions) {
    if (name == definition->Name) return definition;
  }
  if (name == ODBCTypesTableDefinition().Name) return &ODBCTypesTableDefinition();
  return nullptr;
}

namespace {

void registerEachConfigurationTable(TBRNLocalSessionManager& session);

}  // namespace

void RegisterConfigurationTables(TBRNLocalSessionManager& session) {
  TBRNLocalDatabaseManager* database = session.ConfigurationDatabase;
  // The tables are added to the Configuration database's catalog, so that database must already be
  // open.
  if (database == nullptr)
    throw std::logic_error("RegisterConfigurationTables: the Configuration database is not open");
  // One catalog write for all of them: the catalog file is rewritten whole
  // at each commit, so a commit per table made every session's open slow.
  TBRNConfigObjectManager& catalog = *database->CatalogManager;
  TBRNConfigObjects& tables = *database->Catalog->DefaultSchema->BaseTables;
  // The table count before registration marks where the tables added by this call begin, which is
  // what the rollback removes.
  const int32_t before = tables.Count();
  // All the registrations run inside one catalog update, committed once at the end.
  catalog.BeginUpdate();
  try {
    registerEachConfigurationTable(session);
    catalog.CommitUpdate();
  } catch (...) {
    // Removes from the end back to before: with 3 tables before and 5 added, indexes 7 down to 3
    // go. Each is dropped from SystemTables first, then taken out of the list and deleted by the
    // unique_ptr.
    for (int32_t i = tables.Count() - 1; i >= before; --i) {
      database->SystemTables.Remove(tables.GetItem(i));
      std::unique_ptr<TBRNConfigObject> removed(tables.RemoveObject(i));
    }
    try {
      // The update is cancelled only after the added tables are gone.
      catalog.CancelUpdate();
    } catch (...) {
      // The registration's error is the one reported.
    }
    throw;
  }
}

namespace {

void registerEachConfigurationTable(TBRNLocalSessionManager& session) {
  TBRNConfig* config = session.Config.get();
  // The producers capture this pointer, and each fill calls its producer with the session through
  // it.
  TBRNLocalSessionManager* owner = &session;
  using TProducer = void (*)(TBRNLocalSessionManager&, TBRNVirtualTableManager&);
  // Wraps a plain producer function into the callback RegisterSystemTable takes; alwaysRefresh
  // defaults to false for tables that change only with the configuration.
  auto add = [&session, owner](const TBRNSystemTableDefinition& definition, TProducer produce,
                               bool alwaysRefresh = false) {
    RegisterSystemTable(
        session, definition, alwaysRefresh,
        [owner, produce](TBRNVirtualTableManager& manager) { produce(*owner, manager); });
  };
  // FindSystemTableDefinition is dereferenced directly, so each of these collections must give a
  // name found in definitions.
  add(*FindSystemTableDefinition(*config->DataTypes), produceDataTypes);
  add(*FindSystemTableDefinition(*config->Collations), produceCollations);
  add(modulesTable, produceModules);
  add(textFiltersTable, produceTextFilters);
  // Registered directly rather than through add, because the producer also needs the collection
  // and the definition, which a TProducer cannot carry.
  RegisterSystemTable(
      session, wordGeneratorsTable, false, [owner](TBRNVirtualTableManager& manager) {
        produceModuleBound(*owner->Config->WordGenerators, wordGeneratorsTable, manager);
      });
  RegisterSystemTable(session, migratorsTable, false, [owner](TBRNVirtualTableManager& manager) {
    produceModuleBound(*owner->Config->Migrators, migratorsTable, manager);
  });
  add(TBRNMigratorParams::Definition(), TBRNMigratorParams::Produce);
  add(TBRNMigratorTables::Definition(), TBRNMigratorTables::Produce);
  add(TBRNMigratorViews::Definition(), TBRNMigratorViews::Produce);
  add(TBRNMigratorFunctions::Definition(), TBRNMigratorFunctions::Produce);
  add(TBRNMigratorProcedures::Definition(), TBRNMigratorProcedures::Produce);
  add(TBRNLogEvents::Definition(), TBRNLogEvents::Produce);
  // The stores' files, the server's state and the jobs' last runs and
  // enabled marks change without a configuration change: those tables are
  // filled at every read.
  add(TBRNBackups::Definition(), TBRNBackups::Produce, true);
  // These three tables are registered by their own functions, between the backups and updates
  // tables.
  RegisterServerSessionsTable(session);
  RegisterServerSessionLocksTable(session);
  RegisterServerStatisticsTable(session);
  add(TBRNUpdates::Definition(), TBRNUpdates::Produce, true);
  add(*FindSystemTableDefinition(*config->Users), produceUsers);
  add(*FindSystemTableDefinition(*config->Roles), produceRoles);
  add(userRolesTable, produceUserRoles);
  add(*FindSystemTableDefinition(*config->Databases), produceDatabases);
  add(TBRNDatabasePrivileges::Definition(), TBRNDatabasePrivileges::Produce);
  // Jobs are refreshed at every read, because LastRun and the engine's enabled mark change outside
  // the configuration.
  add(*FindSystemTableDefinition(*config->Jobs), produceJobs, true);
  add(*FindSystemTableDefinition(*config->Stores), produceStores);
  // The files store's listing is read again at every fill.
  add(filesTable, produceFiles, true);
  add(TBRNStorePrivileges::Definition(), TBRNStorePrivileges::Produce);
  // The ODBC types table is registered last, with its definition and producer taken from outside
  // this list.
  add(ODBCTypesTableDefinition(), ProduceODBCTypes);
}

}  // namespace

}  // namespace brn
