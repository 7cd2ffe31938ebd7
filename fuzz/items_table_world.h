// The set-up the fuzzers over one keyed table share: an engine whose files
// live in memory, a session logged in, the database "Fuzz" and its table
// Items (Code INTEGER primary key, Name CHAR(20), Notes CLOB, Amount
// DECIMAL), empty, its manager open. Built once per fuzzer process and used
// from its one thread.
#pragma once

#include <memory>

#include "foundation/files/memory_file_manager.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/constraints.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/config/config.h"
#include "metadata/config/databases.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/engine_manager.h"
#include "session_fuzz_support.h"
#include "sessions/local/local_session_manager.h"
#include "storage/tables/table_manager.h"

namespace brn::fuzz {

// An engine that keeps the files of each of its file managers in memory, with its configuration
// path set to "/config".
class MemoryEngine : public TBRNEngineManager {
 public:
  MemoryEngine() {
    // This runs in the derived constructor's body, so the CreateFileManager override below is the
    // one dispatched, not the base class's.
    CreateFileManagers();
    Settings->SetConfigPath("/config");
  }
  std::unique_ptr<TBRNFileManager> CreateFileManager() override {
    return std::make_unique<TBRNMemoryFileManager>(Environment.get());
  }
};

struct ItemsTableWorld {
  // Engine is declared before Session, so it is built before Session, which gets its address, and
  // is destroyed after it.
  MemoryEngine Engine;
  std::unique_ptr<TBRNLocalSessionManager> Session;
  TBRNLocalDatabaseManager* Database = nullptr;
  TBRNTableManager* Manager = nullptr;

  ItemsTableWorld() {
    Session = std::make_unique<TBRNLocalSessionManager>(&Engine, false, false);
    OpenAsAdministrator(*Session, "host", "Fuzz");
    TBRNConfig* config = Session->Config.get();
    std::unique_ptr<TBRNDatabaseContainer> entry(
        TBRNDatabaseContainer::CreateOwned(config, config->SystemUser));
    entry->Name = "Fuzz";
    entry->Path = "/config/Fuzz";
    config->Databases->AddObject(entry.get());
    Database = Session->GetDatabaseManager(entry.release());
    Database->OpenDatabase(kBRNLockShared);
    TBRNCatalog& catalog = *Database->Catalog;
    // The whole table definition is assembled between BeginUpdate and CommitUpdate, so the catalog
    // takes it in one update.
    Database->CatalogManager->BeginUpdate();
    auto table = std::make_unique<TBRNBaseTable>(&catalog);
    table->Name = "Items";
    // The row ID column comes ahead of the four named columns.
    table->AddRowIDColumn();
    TBRNColumn* code = addColumn(catalog, table.get(), "Code", dtInteger, 0);
    addColumn(catalog, table.get(), "Name", dtChar, 20);
    TBRNColumn* notes = addColumn(catalog, table.get(), "Notes", dtLob, 0);
    notes->SetSubType(stClob);
    addColumn(catalog, table.get(), "Amount", dtDecimal, 0);
    // The primary key is both a constraint and an index on Code; each is built from its own list's
    // NewItem and then added to that list.
    std::unique_ptr<TBRNConstraint> key(static_cast<TBRNConstraint*>(table->Constraints->NewItem()));
    key->Name = "PK_Items";
    key->SetConstraintType(kConstraintPrimaryKey);
    std::unique_ptr<TBRNConstraintColumn> keyColumn(
        static_cast<TBRNConstraintColumn*>(key->Columns->NewItem()));
    keyColumn->SetColumn(code);
    key->Columns->AddObject(keyColumn.release());
    std::unique_ptr<TBRNIndex> index(static_cast<TBRNIndex*>(table->Indexes->NewItem()));
    index->Name = "PK_Items";
    index->SetIndexType(kIndexPrimaryKey);
    std::unique_ptr<TBRNIndexColumn> indexColumn(
        static_cast<TBRNIndexColumn*>(index->Columns->NewItem()));
    indexColumn->SetColumn(code);
    index->Columns->AddObject(indexColumn.release());
    // Raw pointers are kept before release because the unique_ptrs are empty afterwards, and the
    // links at 495 and 496 need both objects.
    TBRNConstraint* keyAdded = key.get();
    table->Constraints->AddObject(key.release());
    TBRNIndex* indexAdded = index.get();
    table->Indexes->AddObject(index.release());
    // The index and the constraint are linked in both directions only after both have been added
    // to the table.
    indexAdded->SetOwnerConstraint(keyAdded);
    keyAdded->SetEnforcingIndex(indexAdded);
    table->SetLockNumber(catalog.NextTableLockNumber());
    TBRNBaseTable* added = table.get();
    catalog.DefaultSchema->BaseTables->AddObject(table.release());
    // Validate and UpdateStructureChecksum run once the table is in the default schema and before
    // the update is committed.
    added->Validate();
    added->UpdateStructureChecksum();
    Database->CatalogManager->CommitUpdate();
    Manager = static_cast<TBRNTableManager*>(Database->TableManagers->GetManager(added));
    // Creating files is switched on only while this new table's manager is opened, then switched
    // off again.
    Manager->SetCreatingFiles(true);
    Database->TableManagers->OpenManager(added, kBRNLockTypeShared);
    Manager->SetCreatingFiles(false);
    // The primary key is checked only after the manager is open.
    Manager->Publisher().CheckPrimaryKey();
  }

 private:
  // A length of 0 skips SetLength, as for Code, Notes and Amount; only Name gets a length of 20.
  static TBRNColumn* addColumn(TBRNCatalog& catalog, TBRNBaseTable* table, const char* name,
                               TBRNDataTypeCode type, int32_t length) {
    auto column = std::make_unique<TBRNColumn>(&catalog);
    column->Name = name;
    column->SetDataType(type);
    if (length != 0) column->SetLength(length);
    table->Columns->AddObject(column.get());
    return column.release();
  }
};

}  // namespace brn::fuzz
