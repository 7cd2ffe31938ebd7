// Local sessions of one engine whose configuration lives in a temporary
// folder, with databases added to a session's configuration in memory and
// tables added to a database's catalog.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/text/exception.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/config/config.h"
#include "metadata/config/databases.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/engine_manager.h"
#include "sessions/local/local_session_manager.h"
#include "storage/files/table_file_test_support.h"
#include "storage/tables/table_manager.h"

namespace brn::testing {

// An engine whose configuration folder is a fresh temporary folder; the
// databases of the tests lie in it too.
struct TestEngine {
  TestEngine() { Engine.Settings->SetConfigPath(Folder.Path); }

  // An open local session named name. In a process forked from the one
  // that made this engine, the session belongs to an engine of the child's
  // own, which opens every file anew as another program would: the copy of
  // Engine that the fork made shares the parent's openings, its lock
  // file's among them, and with them its locks, so the two processes would
  // never wait for each other.
  std::unique_ptr<TBRNLocalSessionManager> OpenSession(const std::string& name = "Tester") {
    TBRNEngineManager* engine = &Engine;
    if (getpid() != owner_) {
      if (childEngine_ == nullptr) {
        childEngine_ = std::make_unique<TBRNEngineManager>();
        childEngine_->Settings->SetConfigPath(Folder.Path);
      }
      engine = childEngine_.get();
    }
    auto session = std::make_unique<TBRNLocalSessionManager>(engine, false, false);
    session->OpenSession("host", name, "");
    return session;
  }

  TempFolder Folder;
  TBRNEngineManager Engine;

 private:
  pid_t owner_ = getpid();
  std::unique_ptr<TBRNEngineManager> childEngine_;
};

// Adds the database name at path (relative to the configuration folder when
// relative) to the session's configuration, in memory only.
inline TBRNDatabaseContainer* AddDatabase(TBRNLocalSessionManager& session, const std::string& name,
                                          const std::string& path) {
  TBRNConfig* config = session.Config.get();
  std::unique_ptr<TBRNDatabaseContainer> database(
      TBRNDatabaseContainer::CreateOwned(config, config->SystemUser));
  database->Name = name;
  database->Path = path;
  config->Databases->AddObject(database.get());
  return database.release();
}

// A table with the columns ID INTEGER and Name CHAR(20) and no index, as a
// base table or a temporary table of the Default schema.
inline TBRNBaseTable* AddTable(TBRNCatalog& catalog, const std::string& name, bool temporary) {
  auto table = std::make_unique<TBRNBaseTable>(&catalog);
  table->Name = name;
  for (auto [columnName, type, length] :
       {std::tuple{"ID", dtInteger, 0}, std::tuple{"Name", dtChar, 20}}) {
    auto column = std::make_unique<TBRNColumn>(&catalog);
    column->Name = columnName;
    column->SetDataType(type);
    if (length != 0) column->SetLength(length);
    table->Columns->AddObject(column.get());
    column.release();
  }
  TBRNSchema* schema = catalog.DefaultSchema;
  if (temporary) {
    table->SetTemporary(true);
    schema->TemporaryTables->AddObject(table.get());
  } else {
    table->SetLockNumber(catalog.NextTableLockNumber());
    schema->BaseTables->AddObject(table.get());
  }
  TBRNBaseTable* added = table.release();
  added->Validate();
  added->UpdateStructureChecksum();
  return added;
}

// The manager of table, a table of database, opened with the Shared lock
// (its files made when missing).
inline TBRNTableManager* OpenSharedTable(TBRNLocalDatabaseManager& database, TBRNBaseTable* table) {
  auto* manager = static_cast<TBRNTableManager*>(database.TableManagers->GetManager(table));
  manager->SetCreatingFiles(true);
  database.TableManagers->OpenManager(table, kBRNLockTypeShared);
  manager->SetCreatingFiles(false);
  return manager;
}

// The same for the base table name of the Default schema.
inline TBRNTableManager* OpenSharedTable(TBRNLocalDatabaseManager& database,
                                         const std::string& name) {
  return OpenSharedTable(database,
                         static_cast<TBRNBaseTable*>(
                             database.Catalog->DefaultSchema->BaseTables->FindByName(name, true)));
}

// The rows of the base table name that the session of database sees
// committed (the table opened for the count and closed again).
inline int32_t CommittedRows(TBRNLocalDatabaseManager& database, const std::string& name) {
  TBRNTableManager* manager = OpenSharedTable(database, name);
  manager->HasChanged(true);
  const int32_t count = manager->GetRowCount();
  manager->Close(false, true);
  return count;
}

// The engine code and message of what call raised; {0, ""} when it passed.
inline std::pair<int32_t, std::string> Outcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const EBRNException& e) {
    return {e.ErrorCode, e.ErrorMessage};
  }
  return {0, std::string()};
}

inline bool PathExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

}  // namespace brn::testing
