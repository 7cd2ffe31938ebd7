#include "storage/tables/table_recovery.h"

#include <string>
#include <vector>

#include "foundation/files/file_manager.h"
#include "foundation/files/path_helpers.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/tables.h"
#include "storage/files/flush_journal.h"
#include "storage/files/unlocked_file_access.h"
#include "storage/files/unsynced_mark.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_locking.h"
#include "storage/tables/table_manager.h"
#include "storage/tables/table_members.h"

namespace brn {

std::string TBRNTableRecovery::StatementJournalName() const {
  return table_.GetFileName(TBRNTableFileKind::Rows) + kStatementJournalExtension;
}

std::string TBRNTableRecovery::UnsyncedMarkOf(const std::string& TableName) const {
  return UnsyncedMarkName(table_.FileContext().GetFolder() + TableName +
                          table_.FileContext().GetFileExtension(TBRNTableFileKind::Rows));
}

bool TBRNTableRecovery::RecoverStatementAroundRead(bool ReadHeld) {
  if (ReadHeld) locking_.Unlock(kBRNLockTypeRead);
  bool undone = false;
  try {
    locking_.UnderTransactionLocks([&] { undone = RollBackInterruptedStatement(true); });
  } catch (...) {
    if (ReadHeld) {
      try {
        locking_.Lock(kBRNLockTypeRead);
      } catch (...) {  // the recovery's error is the one reported
      }
    }
    throw;
  }
  if (ReadHeld) locking_.Lock(kBRNLockTypeRead);
  return undone;
}

bool TBRNTableRecovery::RollBackInterruptedStatement(bool OnlyGoneOwner) {
  if (table_.FileContext().IsTransient() || table_.FileContext().IsTemporary()) return false;
  const std::string journal = StatementJournalName();
  TBRNFileManager* manager = table_.GetFileManager();
  if (!manager->FileExists(journal)) return false;
  const TBRNStatementUndo undone = brn::RollBackInterruptedStatement(
      *manager, table_.FileContext().GetFolder(), ExtractPathFileName(journal),
      table_.FileContext().IsEncrypted() ? &table_.FileContext().GetEncryptionDigest() : nullptr,
      OnlyGoneOwner);
  if (undone == TBRNStatementUndo::NotKept) {
    // The files stay flagged; REPAIR mends them as they are, and the
    // journal, which cannot put them back, goes then.
    if (!OnlyGoneOwner) DeleteUnlockedFile(*manager, journal);
    return false;
  }
  if (undone != TBRNStatementUndo::Undone) return false;
  table_.FileContext().WriteWarningEvent(FormatText(
      "The interrupted statement on the %s %s was undone: the table is as before that statement",
      {table_.FileContext().GetTableKindName(), table_.FileContext().GetTableName()}));
  return true;
}

void TBRNTableRecovery::PutBackUnsyncedEpoch() {
  unsyncedPutBack_ = false;
  if (table_.FileContext().IsTransient() || table_.FileContext().IsTemporary()) return;
  TBRNFileManager* manager = table_.GetFileManager();
  const std::string mark = UnsyncedMarkName(table_.GetFlushJournalName());
  // Only after a restart: in the boot that wrote them the unsynced writes
  // are all there, and the write flags tell what a dead process cut short.
  if (!UnsyncedMarkOfEarlierBoot(*manager, mark)) return;
  if (!brn::PutBackUnsyncedEpoch(*manager, mark)) return;
  unsyncedPutBack_ = true;
  table_.FileContext().WriteWarningEvent(FormatText(
      "The %s %s was being written without the operating-system flush when the machine "
      "stopped: it was put back as its last synced write left it, and the changes since are lost",
      {table_.FileContext().GetTableKindName(), table_.FileContext().GetTableName()}));
}

void TBRNTableRecovery::RollBackInterruptedFlush() {
  if (table_.FileContext().IsTransient() || table_.FileContext().IsTemporary()) return;
  const std::string journal = table_.GetFlushJournalName();
  TBRNFileManager* manager = table_.GetFileManager();
  if (!manager->FileExists(journal)) return;
  bool completed = false;
  if (brn::RollBackInterruptedFlush(*manager, table_.FileContext().GetFolder(),
                                    ExtractPathFileName(journal), &completed)) {
    table_.FileContext().WriteWarningEvent(FormatText(
        completed ? "The interrupted write of the %s %s was completed: its commit had reached "
                    "the other tables of its transaction"
                  : "The interrupted write of the %s %s was undone: the table is as before that "
                    "write",
        {table_.FileContext().GetTableKindName(), table_.FileContext().GetTableName()}));
  }
}

void TBRNTableRecovery::recoverLeftStatement() {
  if (table_.FileContext().IsTransient() ||
      table_.FileContext().IsTemporary() || members_.Files().empty())
    return;
  const std::string journal = StatementJournalName();
  if (!StatementJournalLeft(journal)) return;
  // Not inside a change of this session: the recovery takes the
  // Transaction and Write locks.
  const uint8_t held = table_.GetBaseTable()->GetHeldLocks();
  if ((held & (LockTypeBit(kBRNLockTypeWrite) | LockTypeBit(kBRNLockTypeTransaction))) != 0) return;
  TBRNFileManager* manager = table_.GetFileManager();
  if (!manager->FileExists(journal)) {
    ForgetStatementJournalLeft(journal);
    return;
  }
  // A live statement's journal under the name waits for its end: readers
  // never wait for a change's Transaction lock.
  if (!StatementJournalOwnerGone(*manager, journal)) return;
  // A Read lock held (a read bracket of the caller) is given back for the
  // recovery's Write lock and taken again after, as an open does.
  const bool readHeld = (held & LockTypeBit(kBRNLockTypeRead)) != 0;
  const bool undone = RecoverStatementAroundRead(readHeld);
  if (!table_.GetFileManager()->FileExists(journal)) ForgetStatementJournalLeft(journal);
  // The counters moved on: the next look at each file empties its cache.
  if (undone) {
    for (TBRNTableFileManager* file : members_.Files()) file->DropCache(false);
  }
}

void TBRNTableRecovery::RecoverStatementOfOthers() {
  // Under the Transaction lock a statement journal is no live statement's
  // (its owner holds that lock until its journal is gone): one left by a
  // statement whose process died after this manager's open (or whose
  // rollback failed) is undone before this change reads the table or its
  // own journal takes the name. One look for the file per change.
  if (table_.FileContext().IsTransient() || table_.FileContext().IsTemporary() ||
      table_.FileContext().HoldsExclusiveLock() || members_.Files().empty() ||
      members_.StatementJournalStillAbsent())
    return;
  if (!table_.GetFileManager()->FileExists(StatementJournalName())) return;
  bool undone = false;
  const bool writeTaken = locking_.Lock(kBRNLockTypeWrite);
  try {
    locking_.AnnounceWrite(false);
    undone = RollBackInterruptedStatement(false);
  } catch (...) {
    if (writeTaken) locking_.UnlockQuietly(kBRNLockTypeWrite);
    throw;
  }
  if (writeTaken) locking_.Unlock(kBRNLockTypeWrite);
  // The counters moved on: the next look at each file empties its cache.
  if (undone) {
    for (TBRNTableFileManager* file : members_.Files()) file->DropCache(false);
  }
}

void TBRNTableRecovery::CheckUnsyncedMark() {
  if (unsyncedMarkChecked_ || table_.FileContext().IsTransient() ||
      table_.FileContext().IsTemporary() || table_.FileContext().SkipWriteCheck())
    return;
  const TBRNUnsyncedMarkBoot boot =
      UnsyncedMarkBoot(*table_.GetFileManager(), UnsyncedMarkName(table_.GetFlushJournalName()));
  if (boot == TBRNUnsyncedMarkBoot::EarlierBoot) table_.RaiseWriteIncomplete();
  // An epoch of this boot that this session may not have written (a
  // process that died left it, or one that let the table go while another
  // held it): the database's close ends it like one of its own.
  if (boot == TBRNUnsyncedMarkBoot::ThisBoot)
    table_.GetEnvironment().NoteUnsyncedWrites(table_.GetBaseTable());
  unsyncedMarkChecked_ = true;
}

void TBRNTableRecovery::SyncAndClearUnsyncedMark() {
  members_.FileSet().SyncAndClearUnsyncedMark();
  unsyncedMarkChecked_ = true;
}

void TBRNTableRecovery::ClearUnsyncedMark() noexcept {
  if (table_.GetOpen() || table_.FileContext().IsTransient() || table_.FileContext().IsTemporary())
    return;
  endEpochUnlessHeld(false);
}

void TBRNTableRecovery::EndUnsyncedEpochLetGo() noexcept {
  if (table_.FileContext().IsTransient() || table_.FileContext().IsTemporary()) return;
  if (table_.GetOpen()) {
    // A statement of the session still has the table: its database's
    // close, which finds the manager closed, ends the epoch.
    try {
      table_.GetEnvironment().NoteUnsyncedWrites(table_.GetBaseTable());
    } catch (...) {
      // Not noted (no memory): the mark stays, which a restart reports.
    }
    return;
  }
  endEpochUnlessHeld(true);
}

void TBRNTableRecovery::endEpochUnlessHeld(bool OnlyThisBoot) noexcept {
  TBRNTableEnvironment& environment = table_.GetEnvironment();
  TBRNBaseTable* table = table_.GetBaseTable();
  // A Transaction lock is counted, and released, also when not taken.
  bool transactionCounted = false, transactionTaken = false, writeTaken = false;
  auto release = [&] {
    if (writeTaken) locking_.UnlockQuietly(kBRNLockTypeWrite);
    if (transactionCounted) locking_.UnlockQuietly(kBRNLockTypeTransaction);
    writeTaken = transactionCounted = transactionTaken = false;
  };
  auto lockBoth = [&] {
    transactionCounted = environment.TryLockObject(table, kBRNLockTypeTransaction, transactionTaken);
    return transactionCounted && environment.TryLockObject(table, kBRNLockTypeWrite, writeTaken);
  };
  try {
    TBRNFileManager* manager = table_.GetFileManager();
    const std::string mark = UnsyncedMarkName(table_.GetFlushJournalName());
    const TBRNUnsyncedMarkBoot boot = manager == nullptr ? TBRNUnsyncedMarkBoot::None
                                      : OnlyThisBoot     ? UnsyncedMarkBoot(*manager, mark)
                                      : manager->FileExists(mark) ? TBRNUnsyncedMarkBoot::ThisBoot
                                                                  : TBRNUnsyncedMarkBoot::None;
    if (boot == TBRNUnsyncedMarkBoot::ThisBoot) {
      std::vector<std::string> names;
      for (TBRNTableFileKind kind : table_.GetFileKindsInUse())
        names.push_back(table_.GetFileName(kind));
      const TBRNChangeSequence changes = environment.GetChangeSequence(table, table->LockNumber);
      if (!EndUnsyncedEpochWhenFree(*manager, names, mark, changes, lockBoth, release)) {
        // Its last holder in this process ends the epoch when it lets go
        // (or the engine's stop, which closes it); one in another process
        // when it lets go, as the moved sequence tells it.
        NoteUnsyncedEpochLeft({mark, environment.GetSchemaFolder(table_.FileContext().SchemaName()),
                               table->Name, names});
      }
    }
  } catch (...) {
    // The mark stays: a restart asks for a repair that finds nothing.
  }
  release();
}

void TBRNTableRecovery::SyncAndEndUnsyncedEpoch(bool FolderInBatch) {
  if (table_.FileContext().IsTransient() || table_.FileContext().IsTemporary()) return;
  if (!members_.Files().empty()) {
    members_.FileSet().SyncAndClearUnsyncedMark(FolderInBatch);
    return;
  }
  std::vector<std::string> names;
  for (TBRNTableFileKind kind : table_.GetFileKindsInUse())
    names.push_back(table_.GetFileName(kind));
  SyncFilesAndRemoveUnsyncedMark(*table_.GetFileManager(), names,
                                 UnsyncedMarkName(table_.GetFlushJournalName()));
}

}  // namespace brn
