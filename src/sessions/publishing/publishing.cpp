// PUBLISH DATABASE and UNPUBLISH DATABASE, the database's publishing and
// update-file errors, and the session's commands that run them.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/text/string_list.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/config/databases.h"
#include "metadata/config/privileges.h"
#include "sessions/ddl/ddl_frame.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/engine_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sessions/publishing/publishing_tables.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// Whether table has a primary key of its own, not only the internal one
// on the row identifier.
bool hasDeclaredPrimaryKey(TBRNBaseTable* table) {
  // An index counts unless it is both internal and named like the internal primary key, so only
  // those two together mark the row-identifier key.
  for (int32_t i = 0; i < table->Indexes->Count(); ++i) {
    TBRNIndex* index = table->Indexes->GetItem(i);
    if (index->IndexType == kIndexPrimaryKey &&
        !(index->Internal && index->Name == kInternalPrimaryKeyName)) {
      return true;
    }
  }
  return false;
}

// The manager of table, closed (a kept-open idle manager is closed
// completely), for PublishTable or UnpublishTable.
TBRNTableManager& closedManager(TBRNLocalDatabaseManager& database, TBRNBaseTable* table) {
  // Only a manager with files open and no users is force-closed; a manager that still has users is
  // returned as it is.
  auto* manager = static_cast<TBRNTableManager*>(database.TableManagers->GetManager(table));
  if (!manager->GetFiles().empty() && manager->GetUserCount() == 0) manager->ForceClose();
  return *manager;
}

}  // namespace

// ---------------------------------------------------------------------------
// The table lists

TOpenDatabase::TOpenDatabase(TBRNLocalDatabaseManager& database) : database_(database) {
  // Opened with a shared lock; the destructor's CloseDatabase ends it.
  database_.OpenDatabase(kBRNLockShared);
}

TOpenDatabase::~TOpenDatabase() {
  // A close error is dropped, since this destructor may run while the command's own exception is
  // unwinding, and a second throw would end the program.
  try {
    database_.CloseDatabase(false);
  } catch (...) {
    // The command's own error (if any) is the one reported.
  }
}

// Only the default schema is searched. With no names, every base table is taken. Otherwise each
// name is tried first as a temporary table, which goes to temporary and never into the list, then
// as a base table; repeated names are kept once. The result is sorted by ID, so work goes in ID
// order whatever the order of the names. Example: names B, A, B with IDs 7 and 3 give A(3), B(7).
std::vector<TBRNBaseTable*> PublishingTables(TBRNLocalDatabaseManager& database,
                                             const TBRNStringsList& names,
                                             const std::function<void(TBRNBaseTable*)>& temporary) {
  TBRNSchema* schema = database.Catalog->DefaultSchema;
  std::vector<TBRNBaseTable*> tables;
  if (names.GetCount() == 0) {
    for (int32_t i = 0; i < schema->BaseTables->Count(); ++i) {
      tables.push_back(static_cast<TBRNBaseTable*>(schema->BaseTables->GetItem(i)));
    }
  } else {
    for (const std::string& name : names.GetItems()) {
      auto* table = static_cast<TBRNBaseTable*>(schema->TemporaryTables->FindByName(name, false));
      if (table != nullptr) {
        // With an empty temporary, a temporary table is skipped without notice; both callers here
        // pass one that raises.
        if (temporary) temporary(table);
        continue;
      }
      table = static_cast<TBRNBaseTable*>(schema->BaseTables->FindByName(name, true));
      if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
    }
  }
  std::sort(tables.begin(), tables.end(),
            [](const TBRNBaseTable* a, const TBRNBaseTable* b) { return a->ID < b->ID; });
  return tables;
}

// ---------------------------------------------------------------------------
// Errors

void TBRNLocalDatabaseManager::RaisePublishError(const std::string& detail) {
  // Each of the four operations has its own error code (1302 to 1305); the message names the
  // database's object type and name, then the detail.
  throw EBRNException(1302, FormatText("Error publishing the %s %s (%s)",
                                       {Database->GetObjectTypeName(), Database->Name, detail}));
}

void TBRNLocalDatabaseManager::RaiseUnpublishError(const std::string& detail) {
  throw EBRNException(1303, FormatText("Error unpublishing the %s %s (%s)",
                                       {Database->GetObjectTypeName(), Database->Name, detail}));
}

void TBRNLocalDatabaseManager::RaiseSaveUpdatesError(const std::string& detail) {
  throw EBRNException(1304, FormatText("Error saving updates for the %s %s (%s)",
                                       {Database->GetObjectTypeName(), Database->Name, detail}));
}

void TBRNLocalDatabaseManager::RaiseLoadUpdatesError(const std::string& detail) {
  throw EBRNException(1305, FormatText("Error loading the updates for the %s %s (%s)",
                                       {Database->GetObjectTypeName(), Database->Name, detail}));
}

// Timestamps come from the engine that owns the session.
int64_t TBRNLocalDatabaseManager::NextTimestamp() {
  return Session->Engine->NextTimestamp();
}

// ---------------------------------------------------------------------------
// PUBLISH and UNPUBLISH DATABASE

bool TBRNLocalDatabaseManager::PublishDatabase(const TBRNStringsList& tables, int32_t columnMode) {
  // The statement text goes into the privilege and transaction checks, which run before the
  // database is opened.
  const std::string statement = FormatText("PUBLISH DATABASE %s", {Database->Name});
  Session->CheckPrivilege(Database, pkMaintain, statement);
  RequireNoTransaction(statement);
  TOpenDatabase open(*this);
  // Made after open, so it is destroyed before the database is closed.
  TBRNCatalogUpdateBracket update(*this);
  std::vector<TBRNBaseTable*> list =
      PublishingTables(*this, tables, [this](TBRNBaseTable* table) {
        RaisePublishError(FormatText("Cannot publish the %s %s",
                                     {table->GetObjectTypeName(), table->Name}));
      });
  // A table published here gets new file headers (its structure checksum
  // counts the publishing state): when a later step fails, it is
  // unpublished again, so that its files match the catalog that the
  // cancelled update reloads.
  std::vector<TBRNBaseTable*> done;
  try {
    for (TBRNBaseTable* table : list) {
      // Already published tables are skipped and never enter done, so a failure never unpublishes
      // them.
      if (table->Published) continue;
      // Records are applied by primary key; the row identifier names a row
      // only inside this table's files.
      if (!hasDeclaredPrimaryKey(table)) {
        // Tables earlier in the list that were already published are unpublished again by the
        // catch.
        RaisePublishError(FormatText("No primary key constraint present in the %s %s",
                                     {table->GetObjectTypeName(), table->Name}));
      }
      // The manager is closed before the exclusive lock is taken; the lock lasts until the end of
      // this iteration.
      TBRNTableManager& manager = closedManager(*this, table);
      TBRNObjectLockScope lock(*this, table, kBRNLockTypeExclusive);
      manager.Publisher().PublishTable(columnMode);
      // Recorded only once PublishTable returns, so a table whose publishing threw is not
      // unpublished.
      done.push_back(table);
    }
    // Commit is inside the try: when it throws, every table in done is unpublished too.
    update.Commit();
  } catch (...) {
    // Undone in reverse order, each under its own exclusive lock; a failing undo is dropped so
    // that every other table still gets its turn.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      try {
        TBRNTableManager& manager = closedManager(*this, *it);
        TBRNObjectLockScope lock(*this, *it, kBRNLockTypeExclusive);
        manager.Publisher().UnpublishTable();
      } catch (...) {
        // The publishing error is the one reported.
      }
    }
    // The first error is rethrown unchanged.
    throw;
  }
  // Success always answers true; failure comes as an exception.
  return true;
}

bool TBRNLocalDatabaseManager::UnpublishDatabase(const TBRNStringsList& tables) {
  const std::string statement = FormatText("UNPUBLISH DATABASE %s", {Database->Name});
  Session->CheckPrivilege(Database, pkMaintain, statement);
  RequireNoTransaction(statement);
  TOpenDatabase open(*this);
  TBRNCatalogUpdateBracket update(*this);
  std::vector<TBRNBaseTable*> list =
      PublishingTables(*this, tables, [this](TBRNBaseTable* table) {
        RaiseUnpublishError(FormatText("Cannot publish the %s %s",
                                       {table->GetObjectTypeName(), table->Name}));
      });
  for (TBRNBaseTable* table : list) {
    // Tables that are not published are skipped, so naming one is not an error.
    if (!table->Published) continue;
    TBRNTableManager& manager = closedManager(*this, table);
    TBRNObjectLockScope lock(*this, table, kBRNLockTypeExclusive);
    manager.Publisher().UnpublishTable();
  }
  // Reached only when every table was unpublished.
  update.Commit();
  return true;
}

// ---------------------------------------------------------------------------
// The session's commands

bool TBRNLocalSessionManager::PublishDatabase(const std::string& databaseName,
                                              const TBRNStringsList& tables, int32_t columnMode) {
  // RunDatabaseCommand gets the statement text, a flag (true here and for UNPUBLISH, false for the
  // update commands), the database name, the status reporter and the work to run on the database's
  // manager.
  return RunDatabaseCommand(FormatText("PUBLISH DATABASE %s", {databaseName}), true, databaseName,
                            &TBRNLocalSessionManager::ReportPublishStatus,
                            [&](TBRNLocalDatabaseManager& database) {
                              return database.PublishDatabase(tables, columnMode);
                            });
}

bool TBRNLocalSessionManager::UnpublishDatabase(const std::string& databaseName,
                                                const TBRNStringsList& tables) {
  return RunDatabaseCommand(
      FormatText("UNPUBLISH DATABASE %s", {databaseName}), true, databaseName,
      &TBRNLocalSessionManager::ReportUnpublishStatus,
      [&](TBRNLocalDatabaseManager& database) { return database.UnpublishDatabase(tables); });
}

bool TBRNLocalSessionManager::SaveUpdates(const std::string& databaseName,
                                          const std::string& updateName,
                                          const std::string& storeName,
                                          const TBRNStringsList& tables,
                                          const std::string& description, int32_t compression,
                                          bool skipWhenEmpty) {
  // The lambda captures the arguments by reference and passes them on unchanged.
  return RunDatabaseCommand(FormatText("SAVE UPDATES TO DATABASE %s", {databaseName}), false,
                            databaseName, &TBRNLocalSessionManager::ReportSaveUpdatesStatus,
                            [&](TBRNLocalDatabaseManager& database) {
                              return database.SaveUpdates(updateName, storeName, tables,
                                                          description, compression, skipWhenEmpty);
                            });
}

bool TBRNLocalSessionManager::LoadUpdates(const std::string& databaseName,
                                          const std::string& updateName,
                                          const std::string& storeName,
                                          const TBRNStringsList& tables, bool ignoreMissing) {
  return RunDatabaseCommand(FormatText("LOAD UPDATES FOR DATABASE %s", {databaseName}), false,
                            databaseName, &TBRNLocalSessionManager::ReportLoadUpdatesStatus,
                            [&](TBRNLocalDatabaseManager& database) {
                              return database.LoadUpdates(updateName, storeName, tables,
                                                          ignoreMissing);
                            });
}

}  // namespace brn
