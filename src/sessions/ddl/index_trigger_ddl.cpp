// CREATE, ALTER, DROP and RENAME of indexes and triggers, and ENABLE and
// DISABLE of triggers, of a local database.
#include <memory>
#include <stdexcept>

#include "foundation/files/file_manager.h"
#include "foundation/text/exception.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/catalog/triggers.h"
#include "metadata/config/config_file.h"
#include "metadata/config/databases.h"
#include "metadata/config/privileges.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/ddl/ddl_frame.h"
#include "sessions/ddl/ddl_lookups.h"
#include "sessions/local/local_session_manager.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

TBRNIndex* findIndex(TBRNBaseTable* table, const std::string& name) {
  return static_cast<TBRNIndex*>(table->Indexes->FindByName(name, true));
}

TBRNTrigger* findTrigger(TBRNBaseTable* table, const std::string& name) {
  return static_cast<TBRNTrigger*>(table->Triggers->FindByName(name, true));
}

// Opens the table's manager Exclusive for the enclosing scope; the
// destructor closes it (errors dropped), Close closes it with errors, and
// Discard frees the manager so that the next open starts from the catalog.
class ExclusiveTableOpen {
 public:
  ExclusiveTableOpen(TBRNLocalDatabaseManager& database, TBRNBaseTable* table)
      : database_(database), table_(table) {
    CloseIdleTableManager(database_, table_);
    manager_ = &dynamic_cast<TBRNTableManager&>(
        *database_.TableManagers->OpenManager(table_, kBRNLockTypeExclusive));
  }
  ~ExclusiveTableOpen() {
    if (manager_ == nullptr) return;
    try {
      manager_->Close(false, true);
    } catch (...) {  // still open only when an error left the scope: that error is reported
    }
  }
  ExclusiveTableOpen(const ExclusiveTableOpen&) = delete;
  ExclusiveTableOpen& operator=(const ExclusiveTableOpen&) = delete;

  TBRNTableManager& operator*() const { return *manager_; }
  TBRNTableManager* operator->() const { return manager_; }
  void Close() {
    TBRNTableManager* manager = manager_;
    manager_ = nullptr;
    manager->Close(false, true);
  }
  // Closes with errors, the Exclusive lock kept in hold.
  void Close(TBRNSwapHold& hold) {
    TBRNTableManager* manager = manager_;
    manager_ = nullptr;
    hold.Close(*manager);
  }
  // Leaves the manager open past the scope (for a later step to close).
  void Keep() noexcept { manager_ = nullptr; }
  // Frees the manager; one still open is closed first with its Exclusive
  // lock kept in hold, so that the undo that follows runs under it.
  void Discard(TBRNSwapHold& hold) noexcept {
    if (manager_ != nullptr) hold.CloseQuietly(*manager_);
    Discard();
  }
  void Discard() noexcept {
    manager_ = nullptr;
    try {
      database_.TableManagers->ReleaseManager(table_);
    } catch (...) {  // an undo step: the change's error is the one reported
    }
  }

 private:
  TBRNLocalDatabaseManager& database_;
  TBRNBaseTable* table_;
  TBRNTableManager* manager_ = nullptr;
};

// Puts back the whole ".Old" copies of a table whose index change is
// undone (its manager closed, its Exclusive lock still held), removes the
// swap's mark and gives the manager back; a failure leaves copies and mark
// for the next open, which puts the copies back. Answers whether the undo
// completed.
bool putBackIndexSwap(TBRNLocalDatabaseManager& database, TBRNBaseTable* table,
                      uint8_t whole) noexcept {
  const bool putBack = RestoreOldTableCopiesQuietly(database, table, whole);
  try {
    database.TableManagers->ReleaseManager(table);
  } catch (...) {
    // The undo's own error is the one reported.
  }
  return putBack;
}

// Moves the trigger at from to position (negative counts as 0, at or past
// the end appends).
void placeTrigger(TBRNTriggers& triggers, int32_t from, int32_t position) {
  std::unique_ptr<TBRNConfigObject> trigger(triggers.RemoveObject(from));
  if (position < 0) position = 0;
  if (position >= triggers.Count())
    triggers.AddObject(trigger.get());
  else
    triggers.InsertObject(position, trigger.get());
  trigger.release();
}

}  // namespace

// ---------------------------------------------------------------------------
// CREATE INDEX

TBRNIndex* TBRNLocalDatabaseManager::CreateIndex(const std::string& tableName,
                                                 TBRNBaseTable*& table,
                                                 const std::string& indexName) {
  const std::string statement = DdlStatementText("CREATE INDEX %s ON %s", {indexName, tableName});
  RequireOpenAndWritable(*this, statement);
  TBRNCatalogUpdateBracket update(*this);
  TBRNBaseTable* found = FindDdlTable(*this, tableName);
  const bool sessionOnly = IsSessionOnly(found);
  if (sessionOnly) update.Cancel();
  CheckNotSystemUnlessSystemUser(*this, found);
  if (!sessionOnly) {
    RequireNoTransaction(statement);
    CheckDdlPrivilege(*this, found, pkCreate, statement);
  }
  std::unique_ptr<TBRNIndex> index(static_cast<TBRNIndex*>(found->Indexes->NewItem()));
  index->Name = indexName;
  Session->ReportCreateStatus(osStarting, index.get());
  update.Release();
  table = found;
  return index.release();
}

bool TBRNLocalDatabaseManager::CommitCreateIndex(TBRNBaseTable* table, TBRNIndex* index) {
  if (table == nullptr || index == nullptr)
    throw std::invalid_argument("CommitCreateIndex without a table and an index");
  // A stored table's change runs as a file swap (see RecoverInterruptedSwap):
  // the swap's mark, then ".Old" copies of all its files from the disk,
  // then the build, the headers with the new checksum, the catalog commit
  // and last the mark's removal. A process killed at any point leaves
  // either files that match the catalog, or a mark beside copies that are
  // exactly the files the catalog describes, which the next open puts back.
  const bool swapped = !IsSessionOnly(table);
  const uint32_t oldChecksum = table->StructureChecksum;
  // Open before the index joins the table: the index file lists the
  // indexes the catalog had, and the build adds the new one to it.
  ExclusiveTableOpen manager(*this, table);
  // The Exclusive lock from the files' close to the mark's removal (or to
  // the end of the undo).
  TBRNSwapHold hold(*this, table);
  bool marked = false;
  bool putBack = true;
  auto undo = [&]() noexcept {
    table->SetStructureChecksum(oldChecksum);
    const uint8_t whole = WholeOldTableCopies(*this, table);
    manager.Discard(hold);
    if (marked) putBack = putBackIndexSwap(*this, table, whole);
  };
  bool built = false;
  try {
    if (swapped) {
      // The mark and the copies get their names in one folder sync, before
      // the first file changes. Nothing is flushed inside the batch: the
      // table was just opened and holds no change.
      TBRNFolderSyncBatch names;
      // Made durable with the definition below.
      manager->FileSwap().BeginFileSwap(false);
      marked = true;
      DeleteOldTableCopies(*this, table);
      {
        // The copies' syncs run at once with the folder sync of their
        // names (and the mark's) and with the mark's definition.
        // From their end on (every copy complete
        // and durable, the copies of an earlier swap gone for good) the
        // mark names the new definition, so that until the catalog holds
        // it the open puts the copies back, whatever a stop left of the
        // build; before, the mark holds a definition only while every copy
        // it names checks out, and the files have not changed. The build's
        // flushes therefore need no operating-system flush of their own.
        TBRNTableFileSwap::TCopySyncGroup copies(*manager);
        manager->MakeOldCopies(false, uint8_t(kTableFilesAll & ~kTableFileIndexes));
        // The index file's copy, which the build takes (and puts back when
        // the build fails).
        manager->IndexBuild().BackupIndexFileForAdd();
        table->Indexes->AddObject(index);
        table->UpdateStructureChecksum();
        copies.StageSwapDefinition();
        copies.End(&names);
      }
      names.End();
    } else {
      table->Indexes->AddObject(index);
      // Before the build: a flush for room writes headers that the old
      // catalog does not match, never an index file the old catalog takes
      // for its own.
      table->UpdateStructureChecksum();
    }
    // A failed build (a duplicate key of a unique index among them) has
    // put the index file back already.
    built = manager->AddIndex(index, false);
  } catch (...) {
    undo();
    if (marked) RethrowSwapFailure(table->Name, putBack);
    throw;
  }
  if (!built) {
    undo();
    RollbackCreateIndex(table, index);
    return false;
  }
  try {
    // The files' headers carry the new checksum before the catalog does.
    manager.Close(hold);
    CommitCatalogUpdate(*this);
  } catch (...) {
    if (marked && HandlingCommitOutcomeUnknown()) {
      // Whether the catalog holds the index is not known: the mark (naming
      // the new definition) and the copies stay, and the next open puts the
      // copies back unless the catalog holds that definition.
      manager.Discard(hold);
      throw;
    }
    undo();
    if (!swapped) {
      // A session-only table keeps no copies but the index file's.
      try {
        TableManagerOf(*this, table).RestoreOldCopies(true, kTableFileIndexes);
      } catch (...) {  // the change's error is the one reported
      }
    }
    if (marked) RethrowSwapFailure(table->Name, putBack);
    throw;
  }
  if (marked) {
    try {
      TableManagerOf(*this, table).FileSwap().EndFileSwap();
    } catch (const EBRNException&) {
      // The change stands: the next open finds the files matching the catalog and ends the mark.
    }
  }
  hold.Release();
  Session->ReportCreateStatus(osCompleted, index);
  return true;
}

void TBRNLocalDatabaseManager::RollbackCreateIndex(TBRNBaseTable* table, TBRNIndex* index) {
  if (index != nullptr) {
    ReportStageQuietly(ReportDdlCreate(*this, index), osNotCompleted);
    if (index->Index >= 0 && table != nullptr && index->Index < table->Indexes->Count() &&
        table->Indexes->GetItem(index->Index) == index) {
      // Added but not committed: a temporary table keeps no file copy to
      // reload from, so the index leaves its table here.
      if (IsSessionOnly(table)) delete table->Indexes->RemoveObject(index->Index);
    } else {
      delete index;
    }
  }
  CancelCatalogUpdate(*this);
}

// ---------------------------------------------------------------------------
// ALTER INDEX

TBRNIndex* TBRNLocalDatabaseManager::AlterIndex(const std::string& tableName,
                                                TBRNBaseTable*& table,
                                                const std::string& indexName) {
  const std::string statement = DdlStatementText("ALTER INDEX %s ON %s", {indexName, tableName});
  RequireOpenAndWritable(*this, statement);
  TBRNCatalogUpdateBracket update(*this);
  TBRNBaseTable* found = FindStoredTable(*this, tableName);
  RequireNoTransaction(statement);
  CheckDdlPrivilege(*this, found, pkAlter, statement);
  TBRNIndex* index = findIndex(found, indexName);
  CheckNotSystemUnlessSystemUser(*this, index);
  TBRNStatusStages stages(ReportDdlAlter(*this, index));
  // The table stays open Exclusive until the commit or the rollback, under
  // the index's old definition: the commit clears the index and rebuilds it
  // as one file swap, so that no other process meets it cleared and a kill
  // never leaves it so. Nothing changes on disk before the commit.
  ExclusiveTableOpen manager(*this, found);
  manager.Keep();
  stages.Release();
  update.Release();
  table = found;
  return index;
}

void TBRNLocalDatabaseManager::CommitAlterIndex(TBRNBaseTable* table, TBRNIndex* index) {
  if (table == nullptr || index == nullptr)
    throw std::invalid_argument("CommitAlterIndex without a table and an index");
  TBRNTableManager& manager = TableManagerOf(*this, table);
  if (!manager.GetOpen()) throw std::logic_error("CommitAlterIndex without its AlterIndex");
  // The swap of CREATE INDEX: the mark, ".Old" copies of all files (the
  // index file's made by the clear), the clear under the old layout and the
  // build under the new one, the files closed with the new checksum, the
  // catalog commit, and last the mark's removal.
  const uint32_t oldChecksum = table->StructureChecksum;
  // The Exclusive lock the begin took, from the files' close to the mark's
  // removal (or to the end of the undo).
  TBRNSwapHold hold(*this, table);
  bool marked = false;
  bool putBack = true;
  auto undo = [&]() noexcept {
    table->SetStructureChecksum(oldChecksum);
    const uint8_t whole = manager.FileSwap().WholeOldCopies();
    hold.CloseQuietly(manager);
    try {
      TableManagers->ReleaseManager(table);
    } catch (...) {  // an undo step: the change's error is the one reported
    }
    if (marked) putBack = putBackIndexSwap(*this, table, whole);
  };
  try {
    manager.FileSwap().BeginFileSwap();
    marked = true;
    DeleteOldTableCopies(*this, table);
    manager.MakeOldCopies(false, uint8_t(kTableFilesAll & ~kTableFileIndexes));
    // Every flush before the close (the clear's own, one for room) writes
    // a checksum that neither catalog holds: a new definition may keep the
    // checksum (a key column made descending), and a cleared or half-built
    // index must not pass for the old catalog's after a kill.
    const uint32_t newChecksum = table->GetStructureChecksum();
    uint32_t changing = newChecksum + 1;
    if (changing == oldChecksum) ++changing;
    table->SetStructureChecksum(changing);
    manager.ClearIndex(index);
    // The clear made the index file's copy, the last one: from here the
    // mark names the new definition, so that files closed under a checksum
    // the old catalog shares are still put back when the commit never
    // happens.
    manager.FileSwap().NoteSwapDefinition();
    manager.RebuildIndex(index, false);
    table->SetStructureChecksum(newChecksum);
    hold.Close(manager);
    CommitCatalogUpdate(*this);
  } catch (...) {
    if (marked && HandlingCommitOutcomeUnknown()) {
      // As for CREATE INDEX: the next open decides by the catalog.
      hold.CloseQuietly(manager);
      try {
        TableManagers->ReleaseManager(table);
      } catch (...) {  // the commit's error is the one reported
      }
      throw;
    }
    undo();
    if (marked) RethrowSwapFailure(table->Name, putBack);
    throw;
  }
  try {
    manager.FileSwap().EndFileSwap();
  } catch (const EBRNException&) {
    // The change stands: the next open finds the files matching the catalog and ends the mark.
  }
  hold.Release();
  Session->ReportAlterStatus(osCompleted, index);
}

void TBRNLocalDatabaseManager::RollbackAlterIndex(TBRNBaseTable* table, TBRNIndex* index) {
  if (index != nullptr) ReportStageQuietly(ReportDdlAlter(*this, index), osNotCompleted);
  if (table != nullptr) {
    // Open since the begin with nothing changed, or already given back by a
    // commit that undid itself.
    try {
      TableManagers->ReleaseManager(table);
    } catch (...) {
      // The cancel of the catalog update must happen all the same.
    }
  }
  CancelCatalogUpdate(*this);
}

// ---------------------------------------------------------------------------
// DROP INDEX, RENAME INDEX

void TBRNLocalDatabaseManager::DropIndex(const std::string& tableName,
                                         const std::string& indexName) {
  const std::string statement = DdlStatementText("DROP INDEX %s FROM %s", {indexName, tableName});
  RequireOpenAndWritable(*this, statement);
  TBRNCatalogUpdateBracket update(*this);
  TBRNBaseTable* table = FindDdlTable(*this, tableName);
  const bool sessionOnly = IsSessionOnly(table);
  if (sessionOnly) update.Cancel();
  TBRNIndex* index = findIndex(table, indexName);
  TBRNStatusStages stages(ReportDdlDrop(*this, index));
  if (!sessionOnly) {
    RequireNoTransaction(statement);
    CheckDdlPrivilege(*this, table, pkDrop, statement);
  }
  CheckNotSystemUnlessSystemUser(*this, index);
  index->CheckNotReferenced("dropped");
  // A stored table's drop runs as a file swap, like CREATE INDEX: the
  // swap's mark, ".Old" copies of all its files (the index file's made by
  // the drop itself), the drop, the headers with the new checksum, the
  // catalog commit and last the mark's removal. Flushing the files only
  // after the catalog commit would leave, after a kill between the two,
  // files whose checksum no catalog holds, or a flush cut short with no
  // copies to go back to: a table that asks for REPAIR.
  const bool swapped = !sessionOnly;
  const uint32_t oldChecksum = table->StructureChecksum;
  const int32_t position = index->Index;
  ExclusiveTableOpen manager(*this, table);
  // The Exclusive lock from the files' close to the mark's removal (or to
  // the end of the undo).
  TBRNSwapHold hold(*this, table);
  bool marked = false;
  bool putBack = true;
  std::unique_ptr<TBRNConfigObject> owned;
  // The definition in memory as before the drop.
  auto undoDefinition = [&]() noexcept {
    table->SetStructureChecksum(oldChecksum);
    if (owned != nullptr && !sessionOnly) {
      // Back in its place before the reload, so that it stays this object.
      try {
        table->Indexes->InsertObject(
            position < 0 || position > table->Indexes->Count() ? table->Indexes->Count() : position,
            owned.get());
        owned.release();
      } catch (...) {  // an undo step: the reload below puts the index back
      }
    }
  };
  auto undo = [&]() noexcept {
    undoDefinition();
    const uint8_t whole = WholeOldTableCopies(*this, table);
    manager.Discard(hold);
    if (marked) putBack = putBackIndexSwap(*this, table, whole);
  };
  bool dropped = false;
  try {
    if (swapped) {
      manager->FileSwap().BeginFileSwap();
      marked = true;
      DeleteOldTableCopies(*this, table);
      manager->MakeOldCopies(false, uint8_t(kTableFilesAll & ~kTableFileIndexes));
    }
    // The drop flushes the index file itself: that flush already writes
    // the checksum of the definition without the index, so that files it
    // reached never pass for the old catalog's.
    owned.reset(table->Indexes->RemoveObject(position));
    const uint32_t newChecksum = table->GetStructureChecksum();
    table->Indexes->InsertObject(position, owned.get());
    owned.release();
    table->SetStructureChecksum(newChecksum);
    dropped = manager->DropIndex(index, true);
  } catch (...) {
    undo();
    if (marked) RethrowSwapFailure(table->Name, putBack);
    throw;
  }
  if (!dropped) {
    // The drop has put the index file back already.
    undo();
    stages.Fail();
    return;
  }
  try {
    owned.reset(table->Indexes->RemoveObject(position));
    table->UpdateStructureChecksum();
    if (swapped) {
      // The files' headers carry the new checksum before the catalog does.
      manager.Close(hold);
    }
    update.Commit();
  } catch (...) {
    if (marked && HandlingCommitOutcomeUnknown()) {
      // As for CREATE INDEX: the mark and the copies stay for the next
      // open, which decides by the catalog; the catalog's reload decides
      // about the definition in memory.
      undoDefinition();
      manager.Discard(hold);
      throw;
    }
    if (!swapped) {
      // A session-only table keeps no copies but the index file's.
      try {
        manager->IndexBuild().RestoreIndexFile();
      } catch (...) {  // the change's error is the one reported
      }
    }
    undo();
    if (marked) RethrowSwapFailure(table->Name, putBack);
    throw;
  }
  if (marked) {
    try {
      TableManagerOf(*this, table).FileSwap().EndFileSwap();
    } catch (const EBRNException&) {
      // The change stands: the next open finds the files matching the catalog and ends the mark.
    }
  }
  manager.Discard();
  hold.Release();
  stages.Complete();
}

void TBRNLocalDatabaseManager::RenameIndex(const std::string& tableName,
                                           const std::string& indexName,
                                           const std::string& newName) {
  const std::string statement =
      DdlStatementText("RENAME INDEX %s ON %s TO %s", {indexName, tableName, newName});
  RequireOpenAndWritable(*this, statement);
  TBRNCatalogUpdateBracket update(*this);
  TBRNBaseTable* table = FindDdlTable(*this, tableName);
  const bool sessionOnly = IsSessionOnly(table);
  if (sessionOnly) update.Cancel();
  TBRNIndex* index = findIndex(table, indexName);
  TBRNStatusStages stages(ReportDdlRename(*this, index));
  if (!sessionOnly) {
    RequireNoTransaction(statement);
    CheckDdlPrivilege(*this, table, pkAlter, statement);
  }
  CheckNotSystemUnlessSystemUser(*this, index);
  ExclusiveTableOpen manager(*this, table);
  table->Indexes->CheckNewName(index, newName);
  const std::string oldName = index->Name;
  index->Name = newName;
  index->SetModified(true);
  try {
    update.Commit();
  } catch (...) {
    // The failure stage names the index as the catalog file still does.
    index->Name = oldName;
    throw;
  }
  manager.Close();
  stages.Complete();
}

// ---------------------------------------------------------------------------
// Triggers

TBRNTrigger* TBRNLocalDatabaseManager::CreateTrigger(const std::string& tableName,
                                                     TBRNBaseTable*& table,
                                                     const std::string& triggerName) {
  const std::string statement =
      DdlStatementText("CREATE TRIGGER %s ON %s", {triggerName, tableName});
  RequireOpenAndWritable(*this, statement);
  RequireNoTransaction(statement);
  TBRNCatalogUpdateBracket update(*this);
  TBRNBaseTable* found = FindStoredTable(*this, tableName);
  CheckNotSystemUnlessSystemUser(*this, found);
  CheckDdlPrivilege(*this, found, pkCreate, statement);
  TBRNObjectLockScope lock(*this, found, kBRNLockTypeExclusive);
  std::unique_ptr<TBRNTrigger> trigger(static_cast<TBRNTrigger*>(found->Triggers->NewItem()));
  trigger->Name = triggerName;
  Session->ReportCreateStatus(osStarting, trigger.get());
  lock.Release();
  update.Release();
  table = found;
  return trigger.release();
}

void TBRNLocalDatabaseManager::CommitCreateTrigger(TBRNBaseTable* table, TBRNTrigger* trigger,
                                                   int32_t position) {
  if (table == nullptr || trigger == nullptr)
    throw std::invalid_argument("CommitCreateTrigger without a table and a trigger");
  TBRNTriggers& triggers = *table->Triggers;
  triggers.AddObject(trigger);
  if (position != kKeepTriggerPosition) placeTrigger(triggers, trigger->Index, position);
  CommitCatalogUpdate(*this);
  UnlockObject(table, kBRNLockTypeExclusive);
  Session->ReportCreateStatus(osCompleted, trigger);
}

void TBRNLocalDatabaseManager::RollbackCreateTrigger(TBRNBaseTable* table, TBRNTrigger* trigger) {
  if (trigger != nullptr) {
    ReportStageQuietly(ReportDdlCreate(*this, trigger), osNotCompleted);
    if (trigger->Index < 0) delete trigger;
  }
  try {
    CancelCatalogUpdate(*this);
  } catch (...) {
    if (table != nullptr) UnlockObject(table, kBRNLockTypeExclusive);
    throw;
  }
  if (table != nullptr) UnlockObject(table, kBRNLockTypeExclusive);
}

TBRNTrigger* TBRNLocalDatabaseManager::AlterTrigger(const std::string& tableName,
                                                    TBRNBaseTable*& table,
                                                    const std::string& triggerName) {
  const std::string statement =
      DdlStatementText("ALTER TRIGGER %s ON %s", {triggerName, tableName});
  RequireOpenAndWritable(*this, statement);
  RequireNoTransaction(statement);
  TBRNCatalogUpdateBracket update(*this);
  TBRNBaseTable* found = FindStoredTable(*this, tableName);
  CheckDdlPrivilege(*this, found, pkAlter, statement);
  TBRNTrigger* trigger = findTrigger(found, triggerName);
  TBRNObjectLockScope lock(*this, found, kBRNLockTypeExclusive);
  Session->ReportAlterStatus(osStarting, trigger);
  lock.Release();
  update.Release();
  table = found;
  return trigger;
}

void TBRNLocalDatabaseManager::CommitAlterTrigger(TBRNBaseTable* table, TBRNTrigger* trigger,
                                                  int32_t position) {
  if (table == nullptr || trigger == nullptr)
    throw std::invalid_argument("CommitAlterTrigger without a table and a trigger");
  TBRNTriggers& triggers = *table->Triggers;
  if (position != kKeepTriggerPosition)
    placeTrigger(triggers, trigger->Index, position);
  else
    triggers.RebuildEventLists();
  trigger->SetModified(true);
  CommitCatalogUpdate(*this);
  UnlockObject(table, kBRNLockTypeExclusive);
  Session->ReportAlterStatus(osCompleted, trigger);
}

void TBRNLocalDatabaseManager::RollbackAlterTrigger(TBRNBaseTable* table, TBRNTrigger* trigger) {
  if (trigger != nullptr) ReportStageQuietly(ReportDdlAlter(*this, trigger), osNotCompleted);
  try {
    CancelCatalogUpdate(*this);
  } catch (...) {
    if (table != nullptr) UnlockObject(table, kBRNLockTypeExclusive);
    throw;
  }
  if (table != nullptr) UnlockObject(table, kBRNLockTypeExclusive);
}

void TBRNLocalDatabaseManager::DropTrigger(const std::string& tableName,
                                           const std::string& triggerName) {
  const std::string statement =
      DdlStatementText("DROP TRIGGER %s FROM %s", {triggerName, tableName});
  RequireOpenAndWritable(*this, statement);
  RequireNoTransaction(statement);
  TBRNCatalogUpdateBracket update(*this);
  TBRNBaseTable* table = FindStoredTable(*this, tableName);
  TBRNTrigger* trigger = findTrigger(table, triggerName);
  TBRNStatusStages stages(ReportDdlDrop(*this, trigger));
  CheckDdlPrivilege(*this, table, pkDrop, statement);
  CheckNotSystemUnlessSystemUser(*this, table);
  TBRNObjectLockScope lock(*this, table, kBRNLockTypeExclusive);
  trigger->CheckNotReferenced("dropped");
  const int32_t position = trigger->Index;
  std::unique_ptr<TBRNConfigObject> owned(table->Triggers->RemoveObject(position));
  try {
    update.Commit();
  } catch (...) {
    try {
      table->Triggers->InsertObject(position, owned.get());
      owned.release();
    } catch (...) {  // the commit's error is the one reported
      try {
        stages.Fail();
      } catch (...) {  // the commit's error is the one reported
      }
    }
    throw;
  }
  lock.Unlock();
  stages.Complete();
}

void TBRNLocalDatabaseManager::RenameTrigger(const std::string& tableName,
                                             const std::string& triggerName,
                                             const std::string& newName) {
  const std::string statement =
      DdlStatementText("RENAME TRIGGER %s ON %s TO %s", {triggerName, tableName, newName});
  RequireOpenAndWritable(*this, statement);
  RequireNoTransaction(statement);
  TBRNCatalogUpdateBracket update(*this);
  TBRNBaseTable* table = FindStoredTable(*this, tableName);
  TBRNTrigger* trigger = findTrigger(table, triggerName);
  TBRNStatusStages stages(ReportDdlRename(*this, trigger));
  CheckDdlPrivilege(*this, table, pkAlter, statement);
  CheckNotSystemUnlessSystemUser(*this, table);
  TBRNObjectLockScope lock(*this, table, kBRNLockTypeExclusive);
  table->Triggers->CheckNewName(trigger, newName);
  const std::string oldName = trigger->Name;
  trigger->Name = newName;
  trigger->SetModified(true);
  try {
    update.Commit();
  } catch (...) {
    // The failure stage names the trigger as the catalog file still does.
    trigger->Name = oldName;
    throw;
  }
  lock.Unlock();
  stages.Complete();
}

namespace {

void setTriggersEnabled(TBRNLocalDatabaseManager& database, const std::string& statement,
                        const std::string& tableName, const std::string* triggerName,
                        bool enabled) {
  database.RequireOpen(statement);
  TBRNCatalogReadBracket read(database);
  TBRNBaseTable* table = FindStoredTable(database, tableName);
  TBRNTrigger* only =
      triggerName != nullptr
          ? static_cast<TBRNTrigger*>(table->Triggers->FindByName(*triggerName, true))
          : nullptr;
  CheckDdlPrivilege(database, table, pkAlter, statement);
  CheckNotSystemUnlessSystemUser(database, table);
  TBRNTriggers& triggers = *table->Triggers;
  for (int32_t i = 0; i < triggers.Count(); ++i) {
    TBRNTrigger* trigger = triggers.GetItem(i);
    if (only != nullptr && trigger != only) continue;
    trigger->Enabled = enabled;
  }
  triggers.RebuildEventLists();
  InvalidateInformationTable(database, "Triggers");
  for (int32_t i = 0; i < triggers.Count(); ++i) {
    TBRNTrigger* trigger = triggers.GetItem(i);
    if (only != nullptr && trigger != only) continue;
    if (enabled)
      database.Session->ReportEnabled(trigger);
    else
      database.Session->ReportDisabled(trigger);
  }
}

}  // namespace

void TBRNLocalDatabaseManager::EnableTrigger(const std::string& tableName,
                                             const std::string& triggerName) {
  setTriggersEnabled(*this, DdlStatementText("ENABLE TRIGGER %s ON %s", {triggerName, tableName}),
                     tableName, &triggerName, true);
}

void TBRNLocalDatabaseManager::EnableTriggers(const std::string& tableName) {
  setTriggersEnabled(*this, DdlStatementText("ENABLE TRIGGERS ON %s", {tableName}), tableName,
                     nullptr, true);
}

void TBRNLocalDatabaseManager::DisableTrigger(const std::string& tableName,
                                              const std::string& triggerName) {
  setTriggersEnabled(*this,
                     DdlStatementText("DISABLE TRIGGER %s ON %s", {triggerName, tableName}),
                     tableName, &triggerName, false);
}

void TBRNLocalDatabaseManager::DisableTriggers(const std::string& tableName) {
  setTriggersEnabled(*this, DdlStatementText("DISABLE TRIGGERS ON %s", {tableName}), tableName,
                     nullptr, false);
}

}  // namespace brn
