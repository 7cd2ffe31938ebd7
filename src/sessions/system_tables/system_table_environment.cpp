// The system-table part of the database manager's table environment.
#include "foundation/locks/log_manager.h"
#include "foundation/text/collation.h"
#include "metadata/catalog/tables.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/local/config_manager.h"
#include "sessions/local/local_log_manager.h"
#include "sessions/local/local_session_manager.h"
#include "storage/tables/virtual_table_manager.h"

namespace brn {

// An entry in SystemTables is what makes a table a system table; a table without one reports the
// kind None.
TBRNSystemTableKind TBRNLocalDatabaseManager::GetSystemTableKind(TBRNConfigObject* table) {
  TBRNSystemTableRegistry::Entry* entry = SystemTables.Find(table);
  return entry == nullptr ? TBRNSystemTableKind::None : entry->Kind;
}

// An unregistered table counts as already filled, so callers never try to fill an ordinary table.
bool TBRNLocalDatabaseManager::IsSystemTableFilled(TBRNConfigObject* table) {
  TBRNSystemTableRegistry::Entry* entry = SystemTables.Find(table);
  return entry == nullptr || entry->Filled;
}

void TBRNLocalDatabaseManager::SetSystemTableFilled(TBRNConfigObject* table, bool filled) {
  TBRNSystemTableRegistry::Entry* entry = SystemTables.Find(table);
  if (entry == nullptr) return;
  // A fill refused by produceSystemRows absorbs one request to mark the table filled: the refusal
  // flag is cleared and Filled stays as it was. The table therefore still reads as unfilled and is
  // filled on the next attempt.
  if (filled && entry->FillRefused) {
    entry->FillRefused = false;
    return;
  }
  entry->Filled = filled;
}

bool TBRNLocalDatabaseManager::IsSystemTableRefreshable(TBRNConfigObject* table) {
  TBRNSystemTableRegistry::Entry* entry = SystemTables.Find(table);
  return entry != nullptr && entry->AlwaysRefresh;
}

namespace {

// Runs the producer of entry into manager, unless the session registers its
// tables or runs another fill (the table then stays unfilled).
void produceSystemRows(TBRNLocalSessionManager& session, TBRNSystemTableRegistry::Entry* entry,
                       TBRNVirtualTableManager& manager) {
  // The fill is refused while the session registers its tables, while another fill runs, or when
  // the entry has no producer. The refusal is recorded in FillRefused for SetSystemTableFilled to
  // see.
  if (session.RegisteringTables || session.FillingTable || !entry->Producer) {
    entry->FillRefused = true;
    return;
  }
  entry->FillRefused = false;
  session.FillingTable = true;
  // The guard clears FillingTable when the function leaves, even if the producer throws, so later
  // fills are not refused forever.
  struct Clear {
    bool& Flag;
    ~Clear() { Flag = false; }
  } clear{session.FillingTable};
  entry->Producer(manager);
}

}  // namespace

void TBRNLocalDatabaseManager::FillSystemTable(TBRNVirtualTableManager& manager) {
  TBRNSystemTableRegistry::Entry* entry = SystemTables.Find(manager.GetCatalogObject());
  if (entry == nullptr) return;
  // Information tables are routed through FillInformationTable, which looks the entry up again and
  // checks its kind before producing rows.
  if (entry->Kind == TBRNSystemTableKind::Information) {
    FillInformationTable(manager);
    return;
  }
  produceSystemRows(*Session, entry, manager);
}

void TBRNLocalDatabaseManager::FillInformationTable(TBRNVirtualTableManager& manager) {
  TBRNSystemTableRegistry::Entry* entry = SystemTables.Find(manager.GetCatalogObject());
  if (entry == nullptr || entry->Kind != TBRNSystemTableKind::Information) return;
  produceSystemRows(*Session, entry, manager);
}

void TBRNLocalDatabaseManager::ReloadSystemSource(TBRNConfigObject* table) {
  TBRNSystemTableRegistry::Entry* entry = SystemTables.Find(table);
  if (entry == nullptr) return;
  if (entry->Kind == TBRNSystemTableKind::Information) {
    // Each branch only begins and then ends a read on the manager behind the table. The log and
    // config branches do nothing when their manager is null.
    CatalogManager->BeginRead();
    CatalogManager->EndRead();
  } else if (TextEqualsIgnoreCase(table->Name, "LogEvents")) {
    if (Session->LogManager == nullptr) return;
    Session->LogManager->BeginRead();
    Session->LogManager->EndRead();
  } else {
    if (Session->ConfigManager == nullptr) return;
    Session->ConfigManager->BeginRead();
    Session->ConfigManager->EndRead();
  }
}

}  // namespace brn
