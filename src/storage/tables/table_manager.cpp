#include "storage/tables/table_manager.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/files/file_manager.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/files/path_helpers.h"
#include "foundation/locks/compression.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/table_differences.h"
#include "metadata/catalog/tables.h"
#include "storage/files/commit_record.h"
#include "storage/files/flush_journal.h"
#include "storage/files/table_file_guards.h"
#include "storage/files/unlocked_file_access.h"
#include "storage/files/unsynced_mark.h"
#include "storage/indexes/index_keys.h"
#include "storage/indexes/index_navigator.h"
#include "storage/rows/blob_file.h"
#include "storage/rows/published_updates_file.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/rows/row_locks.h"
#include "storage/tables/table_environment.h"

namespace brn {

namespace {

constexpr int32_t kMetadataErrorCode = 100;
// Header checks that fail when a table's files and its catalog definition
// come from the two sides of an ALTER TABLE (an encrypted header read as a
// plain one fails on its character set).
constexpr const char* kDefinitionMismatchTexts[] = {
    "The internal structure does not match the structure in the catalog",
    "The encryption status does not match the encryption status in the configuration or catalog",
    "The character set does not match the character set in use by the engine"};

bool isDefinitionMismatch(const EBRNException& error) {
  if (error.ErrorCode != kMetadataErrorCode) return false;
  for (const char* text : kDefinitionMismatchTexts) {
    if (error.ErrorMessage.find(text) != std::string::npos) return true;
  }
  return false;
}
constexpr const char* kWriteIncompleteText =
    "A write operation did not complete and a repair is required";
constexpr const char* kInformationSchemaName = "Information";
bool isWriteIncomplete(const EBRNException& error) {
  return error.ErrorCode == kMetadataErrorCode && error.ErrorMessage == kWriteIncompleteText;
}

// Runs Step on every file, going on past a failure; the first failure is
// raised at the end.
template <typename Step>
void forEachFile(const std::vector<TBRNTableFileManager*>& files, Step&& step) {
  std::exception_ptr first;
  for (TBRNTableFileManager* file : files) {
    try {
      step(file);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// The same where another error is unwinding: failures are dropped.
template <typename Step>
void forEachFileQuietly(const std::vector<TBRNTableFileManager*>& files, Step&& step) noexcept {
  for (TBRNTableFileManager* file : files) {
    try {
      step(file);
    } catch (...) {
      // The error that is unwinding is the one reported.
    }
  }
}

// Takes back the file transactions of a failed start, where its error is
// unwinding. Only the files that began have anything of it to take back: a
// file whose begin failed in exclusive mode still holds blocks committed
// before (a Transient file keeps them in its cache alone), and discarding
// them would lose what earlier commits were told was done.
void rollBackBegunFiles(const std::vector<TBRNTableFileManager*>& files) noexcept {
  forEachFileQuietly(files, [](TBRNTableFileManager* file) {
    if (file->GetAccessMode() != TBRNTableFileAccess::Exclusive) file->RollbackTransaction();
  });
}

bool tableHoldsLock(const TBRNBaseTable* table, uint8_t lockType) {
  return (table->GetHeldLocks() & LockTypeBit(lockType)) != 0;
}

// The environment's save and load errors; an override that returned broke
// its contract.
[[noreturn]] void raiseSave(TBRNTableEnvironment& environment, const std::string& detail) {
  environment.RaiseSaveUpdatesError(detail);
  throw std::logic_error("RaiseSaveUpdatesError returned");
}

[[noreturn]] void raiseLoad(TBRNTableEnvironment& environment, const std::string& detail) {
  environment.RaiseLoadUpdatesError(detail);
  throw std::logic_error("RaiseLoadUpdatesError returned");
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TBRNTableManager::TBRNTableManager(TBRNTableEnvironment& Environment, TBRNBaseTable* Table)
    : TBRNVirtualTableManager(Environment, Table) {}

TBRNTableManager::~TBRNTableManager() {
  // The base cannot close through these hooks once this part is gone.
  if (GetOpen()) {
    try {
      ForceClose();
    } catch (...) {
      // A destructor has no caller to tell; the files are closed and freed
      // whatever the close raised.
    }
  }
  members_.Free();
  members_.DropKept();
  members_.DeleteLeftJournal();
  // A manager kept for a later working table is bound to none.
  if (GetTable() != nullptr && fileContext_.IsTemporary()) DeleteFiles();
}

TBRNFileManager* TBRNTableManager::GetFileManager() const {
  return GetEnvironment().GetSchemaFileManager(fileContext_.SchemaName());
}

bool TBRNTableManager::UsesBlobFile() const {
  TBRNColumns* columns = GetBaseTable()->Columns.get();
  for (int32_t i = 0; i < columns->Count(); ++i) {
    if (columns->GetItem(i)->DataType == dtLob) return true;
  }
  return false;
}

bool TBRNTableManager::UsesPublishedUpdatesFile() const {
  return GetBaseTable()->Published;
}

std::string TBRNTableManager::GetFileName(TBRNTableFileKind Kind) const {
  return fileContext_.FolderPathOf(fileContext_.FileTableName(),
                                   fileContext_.GetFileExtension(Kind));
}

std::vector<TBRNTableFileKind> TBRNTableManager::GetFileKindsInUse() const {
  std::vector<TBRNTableFileKind> kinds{TBRNTableFileKind::Rows, TBRNTableFileKind::Indexes};
  if (UsesBlobFile()) kinds.push_back(TBRNTableFileKind::Blobs);
  if (UsesPublishedUpdatesFile()) kinds.push_back(TBRNTableFileKind::PublishedUpdates);
  return kinds;
}

void TBRNTableManager::ForgetDefinition() {
  if (GetOpen() || GetUserCount() > 0 || !fileContext_.IsTransient())
    throw std::logic_error("only a closed working table's manager is kept for another table");
  members_.ForgetKeptDefinition();
  // Its work rows were made over the table's columns.
  publisher_.reset();
  RebindTable(nullptr);
}

void TBRNTableManager::TakeDefinition(TBRNBaseTable* Table) {
  if (Table == nullptr || !Table->Transient)
    throw std::invalid_argument("a kept manager takes a working table's definition only");
  if (members_.InUse() || rowAccess_.HoldsNewRowRuns() || rowChanges_.Appending() ||
      indexBuild_.HoldsBackup()) {
    members_.DropKept();
    throw std::logic_error("a manager with members in use cannot take another table");
  }
  try {
    RebindTable(Table);
  } catch (...) {
    members_.DropKept();
    throw;
  }
  // What a new manager starts with; the earlier table's looks and flags
  // say nothing of this one.
  static_cast<TBRNTableManagerFlags&>(*this) = TBRNTableManagerFlags{};
  creatingFiles_ = false;
  fileSwap_.ForgetNotes();
  recovery_.Forget();
  // The kept members go unless they fit the new definition.
  members_.TakeKeptForDefinition();
}

// ---------------------------------------------------------------------------
// Locks and errors

bool TBRNTableManager::LockTable(uint8_t LockType) {
  return GetEnvironment().LockObject(GetBaseTable(), LockType);
}

void TBRNTableManager::UnlockTable(uint8_t LockType) {
  GetEnvironment().UnlockObject(GetBaseTable(), LockType);
}

template <typename Work>
void TBRNTableManager::surfacingWriteIncomplete(Work&& Work_) {
  try {
    Work_();
  } catch (const EBRNException& error) {
    if (isWriteIncomplete(error)) RaiseWriteIncomplete();
    throw;
  }
}

void TBRNTableManager::RaiseMetadataError(const std::string& Detail) {
  throw EBRNException(
      kMetadataErrorCode,
      FormatText("There is an error in the metadata for the %s %s (%s)",
                 {fileContext_.GetTableKindName(), fileContext_.GetTableName(), Detail}));
}

void TBRNTableManager::RaiseWriteIncomplete() {
  RaiseMetadataError(kWriteIncompleteText);
  // An override that returned broke its contract.
  throw std::logic_error("RaiseMetadataError returned");
}

// ---------------------------------------------------------------------------
// Lifecycle

bool TBRNTableManager::GetKeepOpen() {
  return GetEnvironment().GetTableSettings().KeepTablesOpen && !fileContext_.IsTransient() &&
         !fileContext_.HoldsExclusiveLock();
}

std::string TBRNTableManager::GetFlushJournalName() const {
  return GetFileName(TBRNTableFileKind::Rows) + kFlushJournalExtension;
}

void TBRNTableManager::DoOpen() {
  // Asked for this open only, whichever way it goes.
  const bool keepRead = locking_.TakeOpenReadRequest();
  members_.TakeKeptHeaders();
  // Every file name asks for the folder; it stays while the table is open
  // (a database's path cannot change while it is open).
  fileContext_.HoldFolder();
  // The journals' names derive from it; made once for the open's looks.
  const std::string rowsFileName = GetFileName(TBRNTableFileKind::Rows);
  GetBaseTable()->Compile();
  // Known only from the kept members this open takes, or from its own look.
  members_.ForgetOpenFindings();
  // The open of REPAIR (the only one that skips the write check) first
  // undoes a flush cut short, whole, from its journal: every file then
  // holds the table as the last completed flush left it, and the repair
  // that follows finds a consistent table rather than part of a change.
  if (fileContext_.SkipWriteCheck()) {
    members_.DropKept();
    // A statement cut short first: its journal puts back every flush of
    // it, the one that was cut short included, after which the flush
    // journal no longer applies.
    locking_.UnderTransactionLocks([this] {
      recovery_.PutBackUnsyncedEpoch();
      recovery_.RollBackInterruptedStatement(false);
      recovery_.RollBackInterruptedFlush();
    });
  } else if (members_.StatementLeftByGoneProcess(rowsFileName)) {
    // A statement whose process died between (or during) its flushes: the
    // table goes back to how it stood before it, before anyone reads the
    // part of it that was flushed. A live statement's journal is left
    // alone: the open waits only for the statement's Write lock (the Read
    // lock of its files), never for its Transaction lock.
    members_.DropKept();
    const uint8_t held = GetBaseTable()->GetHeldLocks();
    const bool readHeld = (held & LockTypeBit(kBRNLockTypeRead)) != 0 &&
                          (held & LockTypeBit(kBRNLockTypeTransaction)) == 0;
    // A caller that holds the Read lock (VERIFY) gives it back for the
    // recovery's Write lock and takes it again after.
    recovery_.RecoverStatementAroundRead(readHeld);
  }
  const bool keptTaken = members_.Take(rowsFileName);
  if (!keptTaken) members_.Make();
  // A Transient table's files are made new below, each with its header set
  // up as it is made. Kept files know their names from the open that made
  // them (the definition is unchanged) and each sets its header up as it
  // opens.
  if (!fileContext_.IsTransient() && !keptTaken) InitFileHeaders();
  // The files of an interrupted swap are put back (under the Transaction
  // and Write locks, with the files closed) before they are opened.
  auto openRecovered = [this] {
    members_.Make();
    InitFileHeaders();
    if (!FilesExist()) {
      RaiseMetadataError(
          "A table file is missing and its previous copy (.Old) exists; the copy must be "
          "restored");
    }
    OpenFiles();
  };
  auto recoverSwapAndOpen = [this, &openRecovered](bool mismatch) {
    forEachFileQuietly(members_.Files(), [](TBRNTableFileManager* file) { file->Close(); });
    freeMembers();
    const uint8_t held = GetBaseTable()->GetHeldLocks();
    if ((held & LockTypeBit(kBRNLockTypeRead)) == 0 ||
        (held & LockTypeBit(kBRNLockTypeTransaction)) != 0) {
      locking_.UnderTransactionLocks([this, mismatch] { fileSwap_.RecoverInterruptedSwap(mismatch); },
                                     openRecovered);
      return;
    }
    // The caller holds the Read lock already (VERIFY takes it before the
    // open): the Write lock of the recovery would wait for it, that is for
    // itself. It is given back for the recovery and taken again before the
    // files open, so that it covers their headers as before.
    locking_.Unlock(kBRNLockTypeRead);
    try {
      locking_.UnderTransactionLocks([this, mismatch] { fileSwap_.RecoverInterruptedSwap(mismatch); });
    } catch (...) {
      try {
        locking_.Lock(kBRNLockTypeRead);
      } catch (...) {  // the recovery's error is the one reported
      }
      throw;
    }
    locking_.Lock(kBRNLockTypeRead);
    openRecovered();
  };
  // The files of a table that has them are opened under the Read lock
  // straight away: a file found missing (the open fails and the file is
  // not there) sends the open to the creating path instead, with every
  // file closed and the lock given back. Otherwise taken tells whether the
  // lock was held; a mismatch leaves it released already. While the engine
  // makes the files on purpose they are usually not there yet: it looks
  // first rather than pay for a failed open.
  bool taken = false;
  bool mismatch = false;
  // An open whose caller does not read right away, of files kept with
  // their headers and marks while no writer announced a change since,
  // reads nothing of them: it takes their handles up without the Read
  // lock (the Shared lock, held, keeps swaps out).
  const bool unlockedKeptOpen =
      !keepRead && members_.MarksAbsent() && !GetBaseTable()->IsInTransaction();
  auto openExisting = [&]() -> bool {
    try {
      if (unlockedKeptOpen && members_.OpenKeptFilesUnlocked(recovery_.UnsyncedMarkChecked()))
        return true;
      taken = locking_.Lock(kBRNLockTypeRead);
      OpenFiles(true);
    } catch (const EBRNException& error) {
      if (taken) locking_.UnlockQuietly(kBRNLockTypeRead);
      if (!FilesExist()) {
        forEachFileQuietly(members_.Files(), [](TBRNTableFileManager* file) { file->Close(); });
        return false;
      }
      // Files of a swap whose catalog commit never happened (see
      // RecoverInterruptedSwap): put back under the Transaction lock below.
      // A write cut short under the mark is the swap's own (a change that
      // builds in the table's files, CREATE INDEX): the catalog was not
      // committed yet, as the files are flushed whole before it is.
      mismatch = (isDefinitionMismatch(error) ||
                  (error.ErrorCode == kMetadataErrorCode &&
                   error.ErrorMessage.find(kWriteIncompleteText) != std::string::npos)) &&
                 fileSwap_.FileSwapPending() && OldCopiesExist();
      if (!mismatch) throw;
    } catch (...) {
      if (taken) locking_.UnlockQuietly(kBRNLockTypeRead);
      throw;
    }
    return true;
  };
  if (fileContext_.IsTransient()) {
    // A Transient table's files die with their last stream and bear a name
    // no other process or session makes: there is nothing to find on disk,
    // no swap or rename of it to recover, and its files are always made new.
    locking_.UnderTransactionLocks([this] { OpenOrCreateFiles(); });
  } else if (creatingFiles_ ? FilesExist() && openExisting() : openExisting()) {
    // Whether a swap's mark lies beside the files, looked at once: only
    // this open's own recovery or its end of the swap removes it.
    bool swapPending = mismatch;
    // Whether the rename mark was looked at already, and what it showed.
    bool renameLooked = false;
    bool renamePending = false;
    if (!mismatch) {
      // A caller about to read keeps the lock when no mark asks for a
      // recovery (which takes the Transaction and Write locks, so the Read
      // lock goes first). The marks are static while the table is open
      // shared (a swap or rename needs it exclusively): looked at under
      // the lock, they show what they show after it.
      // Members kept while no mark stood, with no change announced since,
      // tell without a look (announceFileMarks).
      const bool known = members_.MarksAbsent();
      if (keepRead && taken && !GetBaseTable()->IsInTransaction()) {
        swapPending = !known && fileSwap_.FileSwapPending();
        renamePending = !known && fileSwap_.FileRenamePending();
        renameLooked = true;
        if (!swapPending && !renamePending) {
          locking_.KeepOpenReadBracket();
          taken = false;
        }
      } else {
        swapPending = !known && fileSwap_.FileSwapPending();
        renameLooked = known;
        // The same finding as a kept lock's, made under this lock: no
        // writer can have flushed between the header reads and now, and
        // no mark sends the open on to a recovery that writes.
        if (taken && known && !GetBaseTable()->IsInTransaction()) locking_.NoteOpenHeadersCurrent();
      }
      if (taken) locking_.Unlock(kBRNLockTypeRead);
      // Files that pass the header checks may still hold a definition the
      // catalog never committed when it keeps the checksum (an index key
      // made descending): the mark's definition digest tells.
      mismatch = swapPending && fileSwap_.SwapDefinitionDiffers() && OldCopiesExist();
    }
    if (mismatch) {
      recoverSwapAndOpen(true);
    } else {
      // The files open with the catalog's definition: a mark left by a
      // swap that was complete when its process died has done its work.
      try {
        if (swapPending) fileSwap_.EndFileSwap();
      } catch (const EBRNException&) {
        // It stays for the next open to try again.
      }
      // Likewise the marks of a rename that either never moved a file or
      // moved them all and committed.
      if (!renameLooked || swapPending) renamePending = fileSwap_.FileRenamePending();
      try {
        if (renamePending) fileSwap_.RecoverInterruptedRename();
      } catch (const EBRNException&) {
        // They stay for the next open to try again.
      }
      // Looked at under the Shared lock, which the open holds: none
      // appears while the table stays open.
      members_.SetMarksAbsent(!swapPending && !renamePending);
    }
  } else {
    // Creating: one session at a time, and it checks again under the lock
    // (another may have made the files meanwhile).
    locking_.Lock(kBRNLockTypeTransaction);
    try {
      // Files that an interrupted rename left under the other name come
      // back first: a file made empty here would hide them.
      if (fileSwap_.FileRenamePending()) {
        bool written = locking_.Lock(kBRNLockTypeWrite);
        try {
          locking_.AnnounceWrite(false);
          fileSwap_.RecoverInterruptedRename();
        } catch (...) {
          if (written) locking_.UnlockQuietly(kBRNLockTypeWrite);
          throw;
        }
        if (written) locking_.Unlock(kBRNLockTypeWrite);
      }
      if (FilesExist()) {
        OpenFiles();
      } else {
        // A missing file whose ".Old" copy is there is the half of an
        // interrupted swap: recreating it empty would lose the copy's rows.
        // Not so while the engine makes the files on purpose (CREATE TABLE
        // keeps the files it finds under the name as ".Old" copies) and no
        // swap is pending.
        if (OldCopiesExist() && (!creatingFiles_ || fileSwap_.FileSwapPending())) {
          // Only the copies of a swap that was cut short are put back;
          // older ones may predate later changes of the table.
          if (!fileSwap_.FileSwapPending()) {
            RaiseMetadataError(
                "A table file is missing and its previous copy (.Old) exists; the copy must be "
                "restored");
          }
          recoverSwapAndOpen(false);
        } else {
          bool written = locking_.Lock(kBRNLockTypeWrite);
          try {
            // A file made again under the name of one a closed manager
            // keeps the handle of: announced, as that manager takes its
            // handles up without a look at the names while nothing is.
            locking_.AnnounceWrite(false);
            OpenOrCreateFiles();
          } catch (...) {
            if (written) locking_.UnlockQuietly(kBRNLockTypeWrite);
            throw;
          }
          if (written) locking_.Unlock(kBRNLockTypeWrite);
        }
      }
    } catch (...) {
      locking_.UnlockQuietly(kBRNLockTypeTransaction);
      throw;
    }
    locking_.Unlock(kBRNLockTypeTransaction);
  }
  StartDatabaseTransaction(false);
}

void TBRNTableManager::EndOpenRead() {
  locking_.EndOpenRead();
}

void TBRNTableManager::DoRefresh() {
  if (members_.Files().empty() || GetBaseTable()->IsInTransaction()) return;
  bool taken = locking_.Lock(kBRNLockTypeRead);
  try {
    RefreshFiles();
  } catch (...) {
    if (taken) locking_.UnlockQuietly(kBRNLockTypeRead);
    throw;
  }
  if (taken) locking_.Unlock(kBRNLockTypeRead);
}

void TBRNTableManager::DoOpenReferences() {
  TBRNBaseTable* table = GetBaseTable();
  if (SuppressReferences || !table->HasReferencedTables()) return;
  TBRNSchemaObjectManagers* managers = GetEnvironment().GetTableManagers();
  if (managers == nullptr) throw std::logic_error("the database has no table managers");
  TBRNReferencedTables* linked = table->GetReferencedTables();
  std::vector<TBRNSchemaObjectManager*> opened;
  GetEnvironment().PushUser(nullptr);
  try {
    for (int32_t i = 0; i < linked->Count(); ++i) {
      auto* other = static_cast<TBRNBaseTable*>(linked->GetItem(i));
      // A foreign key to the table itself needs no second user of this
      // manager: its re-entered open would count one that the guarded
      // close never gives back, and the table would stay in use.
      if (other == table) continue;
      TBRNSchemaObjectManager* manager = managers->GetManager(other);
      bool exclusive = other == ExclusiveReference;
      uint8_t lockType = exclusive ? kBRNLockTypeExclusive : kBRNLockTypeShared;
      bool locking = !manager->GetOpening() && !(exclusive && manager->GetUserCount() > 0 &&
                                                 tableHoldsLock(other, ltExclusive));
      if (locking) manager->LockObject(lockType);
      try {
        manager->Open(false);
      } catch (...) {
        if (locking && manager->GetUserCount() == 0) {
          try {
            manager->UnlockObject(lockType);
          } catch (...) {
            // The open's error is the one reported.
          }
        }
        throw;
      }
      opened.push_back(manager);
    }
  } catch (...) {
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
      try {
        (*it)->Close(false, false);
      } catch (...) {
        // The open's error is the one reported.
      }
    }
    GetEnvironment().PopUser();
    throw;
  }
  GetEnvironment().PopUser();
}

void TBRNTableManager::DoCloseReferences() {
  TBRNBaseTable* table = GetBaseTable();
  if (SuppressReferences || !table->HasReferencedTables()) return;
  TBRNSchemaObjectManagers* managers = GetEnvironment().GetTableManagers();
  if (managers == nullptr) return;
  TBRNReferencedTables* linked = table->GetReferencedTables();
  std::exception_ptr first;
  for (int32_t i = linked->Count() - 1; i >= 0; --i) {
    auto* other = static_cast<TBRNBaseTable*>(linked->GetItem(i));
    if (other == table) continue;  // not opened, see DoOpenReferences
    try {
      managers->GetManager(other)->Close(false, false);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// The DEFAULT, generated-column and check expressions were compiled with
// the table (DoOpen); the evaluator prepares each tree at its first
// evaluation in this manager's context, so preparing them here is only the
// referenced-table list and the triggers.
void TBRNTableManager::DoPrepare() {
  if (!SuppressReferences) GetBaseTable()->RebuildReferencedTables();
  CompileTriggers();
}

void TBRNTableManager::DoUnprepare() {
  UncompileTriggers();
  GetBaseTable()->ResetReferencedTables();
}

void TBRNTableManager::DoClose() {
  TBRNBaseTable* table = GetBaseTable();
  std::exception_ptr first;
  auto step = [&first](auto&& work) {
    try {
      work();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  step([&] {
    if (fileContext_.SchemaName() == kInformationSchemaName &&
        GetEnvironment().GetSystemTableKind(table) == TBRNSystemTableKind::Information) {
      GetEnvironment().SetSystemTableFilled(table, false);
    }
  });
  step([&] { table->Uncompile(); });
  step([&] { UnlockRows(nullptr); });
  // A Read lock the open kept for a caller that never ended it (its work
  // failed first) is given back, never left held past the close.
  step([&] {
    locking_.ReleaseOpenRead();
  });
  // Likewise the Write lock of a flushed change that never ended.
  step([&] { locking_.EndChangeWrite(false); });
  // Only a journal this manager opened is closed here. Under the Exclusive
  // lock nothing in it can be needed and it goes with the close. Under the
  // shared lock it is left for the next statement (the members' LeaveJournal,
  // which notes the counters held now): whether another process's flush
  // reached the files since is asked only when the journal is to be
  // deleted, as the delete reads every file's counter and flag then anyway.
  const bool journalOpen = members_.FileSet().JournalFileOpen();
  const bool exclusive = fileContext_.HoldsExclusiveLock();
  if (journalOpen && !exclusive) members_.LeaveJournal();
  // A flush of this open went without the operating-system flush: the
  // database's close is to sync the files and take their mark away.
  step([&] {
    if (members_.FileSet().TakeUnsyncedWritten() && !fileContext_.IsTransient() &&
        !fileContext_.IsTemporary())
      GetEnvironment().NoteUnsyncedWrites(table);
  });
  // A swap's flushes went without a mark of unsynced writes (its copies
  // cover them): the rest is flushed and every file synced here, before
  // the caller's catalog commit names the files. The syncs run together.
  step([&] {
    if (!members_.FileSet().SwapCovered()) return;
    try {
      if (first == nullptr) {
        members_.FileSet().Flush(false);
        // The removal of the epoch that the copy group ended syncs with
        // the files: both before the catalog names them.
        members_.FileSet().SyncFiles(fileSwap_.EpochFolderOwed());
        fileSwap_.EpochFolderSynced();
      }
    } catch (...) {
      members_.FileSet().SetSwapCovered(false);
      throw;
    }
    members_.FileSet().SetSwapCovered(false);
  });
  // Any other swap begun by this manager commits its catalog after this
  // close: the rest is flushed here, and when a flush of the swap went
  // without the operating-system flush (its mark stands) every file is
  // synced and that epoch ended, so that no mark can come back beside the
  // committed catalog with a journal of files it no longer describes. The
  // files' own close below would flush too late: its mark would outlive
  // the commit.
  step([&] {
    if (first != nullptr || !fileSwap_.BegunHere() || members_.Files().empty() ||
        fileContext_.IsTransient() || fileContext_.IsTemporary())
      return;
    members_.FileSet().Flush(GetEnvironment().GetTableSettings().ForceBufferFlush);
    recovery_.SyncAndEndUnsyncedEpoch();
  });
  // Members kept for the next open keep their files' cached blocks too;
  // that open takes them only for files left as they were (see
  // TBRNTableFileManager::Open).
  step([&] {
    bool keepCaches = false;
    try {
      keepCaches = members_.Keepable(!indexBuild_.HoldsBackup() && !rowChanges_.Appending());
    } catch (const EBRNException&) {
      // Not kept, then: the members go too (see TBRNTableMembers::Keep).
    }
    forEachFile(members_.Files(),
                [keepCaches](TBRNTableFileManager* file) { file->Close(keepCaches); });
  });
  // The flush journal stays open with the table until the close.
  // A shared close keeps its handle for the next statement's flush.
  step([&] { members_.FileSet().CloseJournalFile(journalOpen && exclusive, true); });
  if (first == nullptr) {
    members_.Keep(!indexBuild_.HoldsBackup() && !rowChanges_.Appending());
  } else {
    members_.Free();
  }
  indexBuild_.ForgetBackup();
  locking_.Reset();
  fileContext_.ReleaseFolder();
  if (first) std::rethrow_exception(first);
}

void TBRNTableManager::DropKeptFiles() noexcept {
  if (GetOpen()) return;
  members_.DeleteLeftJournal();
  members_.DropKept();
}

void TBRNTableManager::LetGoReplacedFiles() noexcept {
  if (!GetOpen()) members_.LetGoReplacedFiles();
}

void TBRNTableManager::DropKeptCaches() noexcept {
  members_.DropKeptCaches();
}

void TBRNTableManager::ForceClose() {
  try {
    TBRNVirtualTableManager::ForceClose();
  } catch (...) {
    members_.DropKept();
    throw;
  }
  members_.DropKept();
}

// ---------------------------------------------------------------------------
// Accessors

int32_t TBRNTableManager::GetRowCount() {
  return members_.Rows() ? members_.Rows()->RowCount : 0;
}

int32_t TBRNTableManager::GetPhysicalRowCount() {
  return members_.Rows() ? members_.Rows()->GetBlockCount() : 0;
}

int32_t TBRNTableManager::GetRowSize() {
  return members_.Rows() ? members_.Rows()->GetBlockSize() : GetBaseTable()->RowSize;
}

int64_t TBRNTableManager::GetChangeCount() {
  int64_t sum = 0;
  if (members_.Rows()) sum += int64_t(members_.Rows()->ChangeCounter);
  if (members_.Indexes()) sum += int64_t(members_.Indexes()->ChangeCounter);
  if (members_.Blobs()) sum += int64_t(members_.Blobs()->ChangeCounter);
  return sum;
}

int32_t TBRNTableManager::GetRowCacheCapacity() {
  return members_.Rows() ? members_.Rows()->GetCapacity() : 0;
}

bool TBRNTableManager::GetEncrypted() {
  return GetBaseTable()->Encrypted;
}

bool TBRNTableManager::GetLoadingUpdates() {
  return GetBaseTable()->PendingUpdatePosition != 0;
}

// ---------------------------------------------------------------------------
// Row buffers

std::unique_ptr<TBRNRowsetRow> TBRNTableManager::NewRowBuffer() {
  if (!members_.Rows()) throw std::logic_error("NewRowBuffer on a closed table manager");
  return members_.Rows()->NewRowBuffer();
}

TBRNRowsetRow* TBRNTableManager::GetRow(int32_t Row, bool ReadAhead) {
  if (!members_.Rows()) throw std::logic_error("GetRow on a closed table manager");
  return members_.Rows()->GetRow(Row, ReadAhead, 1, members_.Rows()->GetReadAheadCount());
}

void TBRNTableManager::ReleaseRow(TBRNRowsetRow* Buffer) {
  if (members_.Rows()) members_.Rows()->ReleaseRow(Buffer);
}

// ---------------------------------------------------------------------------
// BLOBs and published updates

void TBRNTableManager::ReadBlob(int32_t RowVersion, int32_t BlockRef, TBRNMemoryStream& Stream,
                                bool Compressed) {
  if (!members_.Blobs()) {
    Stream.SetSize(0);
    return;
  }
  if (!Compressed) {
    members_.Blobs()->ReadBlob(RowVersion, BlockRef, Stream);
    return;
  }
  members_.BlobBuffer()->SetSize(0);
  members_.Blobs()->ReadBlob(RowVersion, BlockRef, *members_.BlobBuffer());
  Stream.SetSize(0);
  if (members_.BlobBuffer()->GetSize() == 0) return;
  members_.BlobBuffer()->SetPosition(0);
  members_.Compression().DecompressStream(*members_.BlobBuffer(), Stream);
  Stream.SetPosition(0);
}

void TBRNTableManager::WriteBlob(int32_t RowVersion, int32_t& BlockRef, TBRNMemoryStream& Stream,
                                 int32_t Compression, int32_t& StoredLength) {
  if (!members_.Blobs()) return;
  if (Stream.GetSize() == 0 || Compression <= 0) {
    members_.Blobs()->WriteBlob(RowVersion, BlockRef, Stream);
    StoredLength = int32_t(Stream.GetSize());
    return;
  }
  members_.Compression().SetCompressionLevel(Compression);
  int64_t position = Stream.GetPosition();
  members_.BlobBuffer()->SetSize(0);
  Stream.SetPosition(0);
  members_.Compression().CompressStream(Stream, *members_.BlobBuffer());
  Stream.SetPosition(position);
  members_.Blobs()->WriteBlob(RowVersion, BlockRef, *members_.BlobBuffer());
  StoredLength = int32_t(members_.BlobBuffer()->GetSize());
}

void TBRNTableManager::ReadPublishedUpdate(int32_t& Block, TBRNMemoryStream& Stream,
                                           bool Compressed) {
  if (!members_.PublishedUpdates()) throw std::logic_error("the table is not published");
  if (!Compressed) {
    members_.PublishedUpdates()->ReadEntry(Block, Stream);
    return;
  }
  members_.CompressedUpdateBuffer()->SetSize(0);
  members_.PublishedUpdates()->ReadEntry(Block, *members_.CompressedUpdateBuffer());
  Stream.SetSize(0);
  if (members_.CompressedUpdateBuffer()->GetSize() == 0) return;
  members_.CompressedUpdateBuffer()->SetPosition(0);
  members_.Compression().DecompressStream(*members_.CompressedUpdateBuffer(), Stream);
  Stream.SetPosition(0);
}

void TBRNTableManager::AppendPublishedUpdate(TBRNMemoryStream& Stream, int32_t Compression) {
  if (!members_.PublishedUpdates()) throw std::logic_error("the table is not published");
  if (Stream.GetSize() == 0 || Compression <= 0) {
    members_.PublishedUpdates()->AppendEntry(Stream);
    return;
  }
  members_.Compression().SetCompressionLevel(Compression);
  int64_t position = Stream.GetPosition();
  members_.CompressedUpdateBuffer()->SetSize(0);
  Stream.SetPosition(0);
  members_.Compression().CompressStream(Stream, *members_.CompressedUpdateBuffer());
  Stream.SetPosition(position);
  members_.PublishedUpdates()->AppendEntry(*members_.CompressedUpdateBuffer());
}

// ---------------------------------------------------------------------------
// Change detection

bool TBRNTableManager::HeldCountersCurrent() {
  return members_.Rows()->HeldCounterCurrent() && members_.Indexes()->HeldCounterCurrent() &&
         (!members_.Blobs() || members_.Blobs()->HeldCounterCurrent());
}

TBRNChangeSequence TBRNTableManager::LookUpChangeSequence() {
  // A Transient table's files are this manager's alone.
  TBRNBaseTable* table = GetBaseTable();
  if (members_.Rows() && !fileContext_.IsTransient() && table != nullptr)
    return GetEnvironment().GetChangeSequence(table, table->LockNumber);
  return {};
}

bool TBRNTableManager::refreshChanged() {
  // Under the exclusive lock no other writer reaches the files.
  if (!members_.Rows() || !locking_.HasChangeSequence() || InFileTransaction() ||
      fileContext_.HoldsExclusiveLock())
    return false;
  fileContext_.BeginRead();
  bool changed = false;
  try {
    changed = HasChanged(true);
  } catch (...) {
    fileContext_.EndRead();
    throw;
  }
  fileContext_.EndRead();
  return changed;
}

bool TBRNTableManager::ReadChangedHeaders() {
  bool changed = false;
  surfacingWriteIncomplete([&] {
    changed = members_.Rows()->HasChanged();
    changed = members_.Indexes()->HasChanged() || changed;
    if (members_.Blobs()) changed = members_.Blobs()->HasChanged() || changed;
  });
  return changed;
}

bool TBRNTableManager::HasChanged(bool Refresh) {
  TBRNTableEnvironment& environment = GetEnvironment();
  if (environment.GetSystemTableKind(GetBaseTable()) != TBRNSystemTableKind::None)
    return RefreshConfigurationTable(Refresh) || RefreshInformationTable(Refresh);
  if (!members_.Rows()) return false;
  // In a transaction the table's Transaction lock keeps every other writer
  // out, and the change counters move without a write: a re-read would
  // take this session's own changes for another's and drop them.
  if (InFileTransaction()) return false;
  // A Transient table's files are held exclusively under a name no one
  // else makes: their headers are only ever this manager's.
  if (fileContext_.IsTransient()) return false;
  recovery_.RecoverLeftStatement();
  // Most looks find nothing changed: each file's counter and write flag,
  // read in one small positional read, say so without the Read lock and
  // without a header re-read; a moved counter or a flagged write re-reads
  // the headers under the Read lock, which sees the other writer's flush
  // whole.
  return locking_.ChangedUnderRead();
}

bool TBRNTableManager::RefreshConfigurationTable(bool Force) {
  if (GetEnvironment().GetSystemTableKind(GetBaseTable()) != TBRNSystemTableKind::Configuration)
    return false;
  return refreshSystemTable(Force);
}

bool TBRNTableManager::RefreshInformationTable(bool Force) {
  if (GetEnvironment().GetSystemTableKind(GetBaseTable()) != TBRNSystemTableKind::Information)
    return false;
  return refreshSystemTable(Force);
}

bool TBRNTableManager::refreshSystemTable(bool Refresh) {
  TBRNTableEnvironment& environment = GetEnvironment();
  TBRNBaseTable* table = GetBaseTable();
  if (fillingSystemTable || reloadingSystemSource) return false;
  if (!environment.IsSystemTableFilled(table)) {
    fillSystemTable();
    return true;
  }
  if (!Refresh) return false;
  if (environment.IsSystemTableRefreshable(table)) {
    fillSystemTable();
    return true;
  }
  reloadingSystemSource = true;
  try {
    environment.ReloadSystemSource(table);
  } catch (...) {
    reloadingSystemSource = false;
    throw;
  }
  reloadingSystemSource = false;
  // The reload marks the table stale when its source moved (another
  // process changed the configuration or the catalog): this read already
  // sees the new rows.
  if (!environment.IsSystemTableFilled(table)) {
    fillSystemTable();
    return true;
  }
  return false;
}

void TBRNTableManager::fillSystemTable() {
  TBRNTableEnvironment& environment = GetEnvironment();
  fillingSystemTable = true;
  environment.PushUser(nullptr);
  try {
    StartTransaction();
    try {
      EmptyTable(true);
      environment.FillSystemTable(*this);
      CommitTransaction();
    } catch (...) {
      try {
        RollbackTransaction();
      } catch (...) {
        // The fill's error is the one reported.
      }
      throw;
    }
  } catch (...) {
    environment.PopUser();
    fillingSystemTable = false;
    throw;
  }
  environment.PopUser();
  fillingSystemTable = false;
  environment.SetSystemTableFilled(GetBaseTable(), true);
}

// ---------------------------------------------------------------------------
// Transactions

void TBRNTableManager::freeMembers() noexcept {
  indexBuild_.ForgetBackup();
  members_.Free();
}

bool TBRNTableManager::InFileTransaction() const {
  return members_.InFileTransaction();
}

void TBRNTableManager::StartTransaction() {
  TBRNBaseTable* table = GetBaseTable();
  if (table->IsInTransaction()) return;
  SaveKeepOpen();
  locking_.Lock(kBRNLockTypeTransaction);
  try {
    recovery_.RecoverStatementOfOthers();
  } catch (...) {
    RestoreKeepOpen();
    locking_.UnlockQuietly(kBRNLockTypeTransaction);
    throw;
  }
  table->SetTransactionOwner();
  table->SetInTransaction();
  // Under the Transaction lock, with no write announced since this manager
  // last found the files current (its open's header reads, or its own last
  // flush), the header records it holds are still the files': the open's
  // reads are not made a second time. Looked at after the recovery above,
  // which announces its own write.
  const bool headersCurrent =
      locking_.NothingWrittenSince() &&
      std::all_of(members_.Files().begin(), members_.Files().end(),
                  [](const TBRNTableFileManager* file) { return file->HoldsDiskHeader(); });
  if (!headersCurrent)
    for (TBRNTableFileManager* file : members_.Files()) file->ForgetDiskHeader();
  try {
    surfacingWriteIncomplete([&] {
      for (TBRNTableFileManager* file : members_.Files()) file->BeginTransaction(headersCurrent);
    });
  } catch (...) {
    rollBackBegunFiles(members_.Files());
    RestoreKeepOpen();
    table->ClearTransactionOwner();
    table->ClearInTransaction();
    locking_.UnlockQuietly(kBRNLockTypeTransaction);
    throw;
  }
  // The headers just read stay the ones on disk while the Transaction lock
  // keeps every other writer out: the transaction's first flush keeps them
  // for its undo instead of reading them again.
  for (TBRNTableFileManager* file : members_.Files()) file->TrustDiskHeader();
  // The transaction flushes every cache-full of its rows (FlushTransaction);
  // the journal keeps what those flushes write over, so that a rollback
  // takes back the flushed rows too and the transaction stays all or
  // nothing at any size, in bounded memory.
  members_.FileSet().BeginJournal();
  SetKeepOpenFlag(true);
}

void TBRNTableManager::FlushTransaction() {
  if (!GetBaseTable()->IsTransactionOwner()) return;
  // The change's first flush takes the Write lock and keeps it until the
  // change has committed or rolled back: the rows flushed before its end
  // may still be taken back, so no other session or process may read them
  // meanwhile (readers that come wait behind it, as for any flush). When
  // it cannot be had, nothing of the change was written yet and the lock
  // error rolls it back whole.
  locking_.HoldChangeWrite();
  {
    TableWriteBracket bracket(&fileContext_);
    members_.FileSet().Flush(GetEnvironment().GetTableSettings().ForceBufferFlush);
    for (TBRNTableFileManager* file : members_.Files()) file->TrimCache(false);
  }
  UnlockRows(nullptr);
}

void TBRNTableManager::CommitTransaction() {
  TBRNBaseTable* table = GetBaseTable();
  if (!table->IsTransactionOwner()) return;
  {
    TableWriteBracket bracket(&fileContext_);
    bool osFlush = GetEnvironment().GetTableSettings().ForceBufferFlush;
    // A commit's flush with no flush of the change before it puts itself
    // back when it fails and needs no statement journal.
    members_.FileSet().SealJournal();
    for (TBRNTableFileManager* file : members_.Files()) file->CommitTransaction(osFlush, true);
    // The change stands once its journal is ended; when that fails, the
    // error leads to the rollback, which still has the journal.
    members_.FileSet().EndJournal(osFlush);
  }
  locking_.EndChangeWrite(false);
  // The records stay held (the commit's own, or the ones read at the
  // start): the next transaction of a manager that stays open may take
  // them while the change sequence shows no other writer.
  for (TBRNTableFileManager* file : members_.Files()) file->DistrustDiskHeader();
  locking_.Unlock(kBRNLockTypeTransaction);
  UnlockRows(nullptr);
  RestoreKeepOpen();
  table->ClearTransactionOwner();
  table->ClearInTransaction();
}

void TBRNTableManager::RollbackTransaction() {
  TBRNBaseTable* table = GetBaseTable();
  if (!table->IsTransactionOwner()) return;
  std::exception_ptr first;
  try {
    surfacingWriteIncomplete([&] {
      forEachFile(members_.Files(),
                  [](TBRNTableFileManager* file) { file->RollbackTransaction(); });
    });
  } catch (...) {
    first = std::current_exception();
  }
  // The rows flushed before the failure go back as well; the journal ends
  // in any case.
  try {
    surfacingWriteIncomplete([&] {
      members_.FileSet().RollbackJournal(GetEnvironment().GetTableSettings().ForceBufferFlush);
    });
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  // Readers come in again only now that the flushed rows are back.
  try {
    locking_.EndChangeWrite(first != nullptr);
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  for (TBRNTableFileManager* file : members_.Files()) file->ForgetDiskHeader();
  UnlockRows(nullptr);
  RestoreKeepOpen();
  table->ClearTransactionOwner();
  table->ClearInTransaction();
  if (first) {
    locking_.UnlockQuietly(kBRNLockTypeTransaction);
    std::rethrow_exception(first);
  }
  locking_.Unlock(kBRNLockTypeTransaction);
}

void TBRNTableManager::StartDatabaseTransaction(bool OnlyIfOpen) {
  TBRNBaseTable* table = GetBaseTable();
  if (OnlyIfOpen && !GetOpen()) return;
  if (!table->IsInTransaction() || table->IsTransactionOwner()) return;
  // Joined already (a re-open of a kept-open manager, or the database's
  // start after this manager's own open).
  if (members_.Files().empty() || InFileTransaction()) return;
  SaveKeepOpen();
  for (TBRNTableFileManager* file : members_.Files()) file->ForgetDiskHeader();
  try {
    surfacingWriteIncomplete([&] {
      for (TBRNTableFileManager* file : members_.Files()) file->BeginTransaction();
    });
  } catch (...) {
    rollBackBegunFiles(members_.Files());
    RestoreKeepOpen();
    throw;
  }
  // The headers just read stay the ones on disk until the transaction ends:
  // its Transaction lock keeps every other writer out (which is also why
  // nothing re-reads them meanwhile). The commit's flush keeps them for its
  // undo instead of reading them again.
  if (fileContext_.HoldsTransactionLock()) {
    for (TBRNTableFileManager* file : members_.Files()) file->TrustDiskHeader();
  }
  SetKeepOpenFlag(true);
}

void TBRNTableManager::CommitDatabaseTransaction() {
  TBRNBaseTable* table = GetBaseTable();
  if (!GetOpen() || !InFileTransaction() || table->IsTransactionOwner()) return;
  {
    struct ForgetHeaders {
      const std::vector<TBRNTableFileManager*>& Files;
      ~ForgetHeaders() {
        for (TBRNTableFileManager* file : Files) file->ForgetDiskHeader();
      }
    } forget{members_.Files()};
    TableWriteBracket bracket(&fileContext_);
    bool osFlush = GetEnvironment().GetTableSettings().ForceBufferFlush;
    for (TBRNTableFileManager* file : members_.Files()) file->CommitTransaction(osFlush, false);
  }
  UnlockRows(nullptr);
  RestoreKeepOpen();
}

TBRNTableFileSet* TBRNTableManager::GetDatabaseCommitFiles() {
  TBRNBaseTable* table = GetBaseTable();
  if (!GetOpen() || !InFileTransaction() || table->IsTransactionOwner() ||
      fileContext_.IsTransient() || fileContext_.IsTemporary() ||
      members_.FileSet().GetJournalName().empty())
    return nullptr;
  for (const TBRNTableFileManager* file : members_.Files()) {
    if (file->HasChangesToFlush()) return &members_.FileSet();
  }
  return nullptr;
}

TBRNTableFileSet* TBRNTableManager::GetTransactionCommitFiles() {
  TBRNTableFileSet& set = members_.FileSet();
  if (!GetBaseTable()->IsTransactionOwner() || fileContext_.IsTransient() ||
      fileContext_.IsTemporary() || set.GetJournalName().empty() || set.StatementJournalOpen())
    return nullptr;
  for (const TBRNTableFileManager* file : members_.Files()) {
    if (file->HasChangesToFlush()) return &set;
  }
  return nullptr;
}

void TBRNTableManager::RollbackDatabaseTransaction() {
  TBRNBaseTable* table = GetBaseTable();
  if (!GetOpen() || !InFileTransaction() || table->IsTransactionOwner()) return;
  for (TBRNTableFileManager* file : members_.Files()) file->ForgetDiskHeader();
  std::exception_ptr first;
  try {
    surfacingWriteIncomplete([&] {
      forEachFile(members_.Files(),
                  [](TBRNTableFileManager* file) { file->RollbackTransaction(); });
    });
  } catch (...) {
    first = std::current_exception();
  }
  UnlockRows(nullptr);
  RestoreKeepOpen();
  if (first) std::rethrow_exception(first);
}

void TBRNTableManager::FlushFiles(bool OSFlush) {
  if (members_.Files().empty()) return;
  if (InFileTransaction()) {
    for (TBRNTableFileManager* file : members_.Files()) file->IncrementChangeCounter();
    return;
  }
  // A row change holds the Transaction lock already; a flush of its own
  // takes it, so that the Write lock of the flush can be had.
  bool locking = !fileContext_.HoldsTransactionLock();
  if (locking) locking_.Lock(kBRNLockTypeTransaction);
  try {
    members_.FileSet().Flush(OSFlush);
  } catch (...) {
    // A flush that could not be put back leaves flags that only the files
    // show: look at them again.
    locking_.ForgetSequence();
    forEachFileQuietly(members_.Files(),
                       [](TBRNTableFileManager* file) { file->DiscardChanges(); });
    if (locking) locking_.UnlockQuietly(kBRNLockTypeTransaction);
    throw;
  }
  if (locking) locking_.Unlock(kBRNLockTypeTransaction);
}

void TBRNTableManager::Flush() {
  FlushFiles(true);
}

// ---------------------------------------------------------------------------
// Files

bool TBRNTableManager::FilesExist() {
  TBRNFileManager* manager = GetFileManager();
  for (TBRNTableFileKind kind : GetFileKindsInUse()) {
    if (!manager->FileExists(GetFileName(kind))) return false;
  }
  return true;
}

bool TBRNTableManager::OldCopiesExist() {
  TBRNFileManager* manager = GetFileManager();
  for (TBRNTableFileKind kind : GetFileKindsInUse()) {
    if (manager->FileExists(GetFileName(kind) + ".Old")) return true;
  }
  return false;
}

int64_t TBRNTableManager::GetFilesSize(bool WithPublished) {
  TBRNFileManager* manager = GetFileManager();
  int64_t size = 0;
  for (TBRNTableFileKind kind : GetFileKindsInUse()) {
    if (kind == TBRNTableFileKind::PublishedUpdates && !WithPublished) continue;
    std::string name = GetFileName(kind);
    if (manager->FileExists(name)) size += manager->GetFileSize(name);
  }
  return size;
}

int64_t TBRNTableManager::GetPublishedUpdatesSize() {
  if (!members_.PublishedUpdates()) return 0;
  return int64_t(members_.PublishedUpdates()->GetBlockSize()) *
         members_.PublishedUpdates()->GetBlockCount();
}

void TBRNTableManager::OpenFiles(bool HeadersMayStand) {
  // Asked once: the kept headers serve this open only.
  const TBRNTableMembers::TKeptHeaders kept = members_.TakeKeptHeaders();
  recovery_.CheckUnsyncedMark();
  // Loaded under the Read lock the caller holds: no writer is between its
  // announcement and the end of its flush, so an unchanged value means the
  // files are as the kept headers say.
  const bool headersCurrent =
      HeadersMayStand && kept.Changes && kept.Changes.Load() == kept.Sequence;
  surfacingWriteIncomplete([&] {
    for (TBRNTableFileManager* file : members_.Files()) file->Open(headersCurrent);
  });
}

void TBRNTableManager::OpenOrCreateFiles() {
  surfacingWriteIncomplete([&] {
    // The new files of a table get their names in one folder sync, before
    // anything (the catalog) names them. Their contents sync at once.
    TBRNFolderSyncBatch names;
    std::vector<TBRNTableFileManager*> building;
    try {
      for (TBRNTableFileManager* file : members_.Files())
        if (file->StartOpenOrCreate()) building.push_back(file);
      std::vector<TBRNFileStream*> streams;
      auto finish = [&] {
        while (!building.empty()) {
          TBRNTableFileManager* file = building.front();
          building.erase(building.begin());
          file->FinishCreate();
          streams.push_back(file->GetBuildingStream());
        }
      };
      if (creatingFiles_) {
        // CREATE TABLE, whose catalog names the files only after this
        // returns: they are renamed into place whole (a kill leaves no
        // part of a file under its name) and then the contents and the
        // folder sync at once. A power loss before both ended may leave
        // files under these names that no catalog lists, which the next
        // CREATE TABLE of the name keeps as copies.
        finish();
        FlushFilesTogether(streams, names);
        return;
      }
      // A file missing under a table the catalog lists: whole and durable
      // before its name is.
      for (TBRNTableFileManager* file : building) streams.push_back(file->GetBuildingStream());
      FlushFilesTogether(streams);
      streams.clear();
      finish();
    } catch (...) {
      for (TBRNTableFileManager* file : building) file->AbandonCreate();
      throw;
    }
    names.End();
  });
}

void TBRNTableManager::InitFileHeaders() {
  for (TBRNTableFileManager* file : members_.Files()) TBRNTableMembers::InitHeaderOf(file);
}

void TBRNTableManager::CloseFiles() {
  forEachFile(members_.Files(), [](TBRNTableFileManager* file) { file->Close(); });
}

void TBRNTableManager::RefreshFiles() {
  surfacingWriteIncomplete([&] {
    for (TBRNTableFileManager* file : members_.Files()) file->Refresh();
  });
}

void TBRNTableManager::RefreshFilesIfShared() {
  if (InFileTransaction()) return;
  surfacingWriteIncomplete([&] {
    for (TBRNTableFileManager* file : members_.Files()) file->RefreshIfShared();
  });
}

void TBRNTableManager::ReloadFileHeaders() {
  surfacingWriteIncomplete([&] {
    for (TBRNTableFileManager* file : members_.Files()) TBRNTableMembers::ReadHeaderOf(file);
  });
}

void TBRNTableManager::MarkFilesChanged() {
  for (TBRNTableFileManager* file : members_.Files()) file->SetHeaderModified();
}

void TBRNTableManager::CopyFileHeaders(TBRNTableManager& Other) {
  auto copy = [](TBRNTableFileManager* target, TBRNTableFileManager* source) {
    if (target != nullptr && source != nullptr) TBRNTableMembers::CopyHeaderOf(target, *source);
  };
  copy(members_.Rows(), Other.members_.Rows());
  copy(members_.Indexes(), Other.members_.Indexes());
  copy(members_.Blobs(), Other.members_.Blobs());
  copy(members_.PublishedUpdates(), Other.members_.PublishedUpdates());
}

// The maintenance of a closed manager's files below drops what the last
// close kept: those members describe the files as they were.
void TBRNTableManager::RenameFiles(const std::string& NewName, uint8_t Selection) {
  members_.DropKept();
  if (!members_.Files().empty()) throw std::logic_error("RenameFiles on an open table manager");
  TBRNTableMembers::FileManagers made = members_.MakeFileManagers();
  std::vector<TBRNTableFileManager*> selected = made.Selected(Selection);
  std::string oldName = fileContext_.GetFileTableName();
  // The mark of unsynced writes goes with the table's files, ahead of
  // them: a stop between the moves leaves it under the name the files are
  // gathered to by the next open (RecoverInterruptedRename), or under both
  // the old and the new name never without it. A building file of the
  // mark that a killed process left goes first, before anything moves:
  // under the old name it would belong to no table.
  const std::string oldMark = recovery_.UnsyncedMarkOf(oldName),
                    newMark = recovery_.UnsyncedMarkOf(NewName);
  const bool wholeTable =
      Selection == kTableFilesAll && !fileContext_.IsTransient() && !fileContext_.IsTemporary();
  if (wholeTable) DeleteUnsyncedMarkLeftover(*GetFileManager(), oldMark);
  const bool moveMark = wholeTable && GetFileManager()->FileExists(oldMark);
  if (moveMark) {
    TBRNUnsyncedEpochs::OfProcess().ForgetStanding(oldMark);
    TBRNUnsyncedEpochs::OfProcess().ForgetStanding(newMark);
    GetFileManager()->RenameFile(oldMark, newMark);
  }
  size_t done = 0;
  try {
    for (; done < selected.size(); ++done) selected[done]->Rename(NewName);
  } catch (...) {
    // Back under the old name: the file managers now name the new one.
    for (size_t i = done; i-- > 0;) {
      try {
        selected[i]->Rename(oldName);
      } catch (...) {
        // The rename's error is the one reported.
      }
    }
    if (moveMark) {
      try {
        GetFileManager()->RenameFile(newMark, oldMark);
      } catch (...) {
        // Left under the new name, where no file of the table is.
      }
    }
    members_.ForgetLayouts();
    throw;
  }
  members_.ForgetLayouts();
}

void TBRNTableManager::MakeOldCopies(bool ByRename, uint8_t Selection) {
  members_.DropKept();
  TBRNTableMembers::FileManagers made;
  std::vector<TBRNTableFileManager*> selected;
  if (ByRename) {
    if (!members_.Files().empty())
      throw std::logic_error("MakeOldCopies by rename on an open table manager");
    made = members_.MakeFileManagers();
    selected = made.Selected(Selection);
  } else {
    selected = members_.SelectedInUse(Selection);
  }
  size_t done = 0;
  try {
    for (; done < selected.size(); ++done) {
      selected[done]->MakeOldCopy(ByRename, ByRename ? nullptr : fileSwap_.DeferredCopySyncs());
      fileSwap_.NoteOldCopy(selected[done]);
    }
  } catch (...) {
    size_t moved = done;
    if (ByRename) {
      // A rename whose folder sync failed has moved the file all the same:
      // the file is then under its copy's name, whole, and goes back as
      // the ones before it.
      try {
        TBRNFileManager& names = *GetFileManager();
        if (done < selected.size() && names.FileExists(selected[done]->GetOldFileName()) &&
            !names.FileExists(selected[done]->GetFileName())) {
          fileSwap_.NoteOldCopy(selected[done]);
          moved = done + 1;
        }
      } catch (...) {
        // The rename's error is the one reported.
      }
    } else {
      // The copy the failure cut short goes too: it is never put back.
      try {
        selected[done]->DeleteOldCopy();
      } catch (...) {
        // The copy's error is the one reported; WholeOldCopies excludes it.
      }
    }
    for (size_t i = moved; i-- > 0;) {
      try {
        if (ByRename) {
          selected[i]->RestoreOldCopy(true);
        } else {
          selected[i]->DeleteOldCopy();
        }
        fileSwap_.ForgetOldCopy(selected[i]);
      } catch (...) {
        // The copy's error is the one reported. A file moved to its copy's
        // name stays noted as a whole copy, which the swap's put-back
        // moves back; a written copy that stays is not noted (its file
        // never changed) and goes with the put-back.
        if (!ByRename) fileSwap_.ForgetOldCopy(selected[i]);
      }
    }
    if (ByRename) members_.ForgetLayouts();
    throw;
  }
  if (ByRename) members_.ForgetLayouts();
}

// A restore is itself the way back from a failed swap: it cannot undo a
// file put back, so it puts back every copy it can.
void TBRNTableManager::RestoreOldCopies(bool ByRename, uint8_t Selection) {
  members_.DropKept();
  TBRNTableMembers::FileManagers made;
  std::vector<TBRNTableFileManager*> selected;
  if (ByRename) {
    if (!members_.Files().empty()) {
      throw std::logic_error("RestoreOldCopies by rename on an open table manager");
    }
    made = members_.MakeFileManagers();
    selected = made.Selected(Selection);
  } else {
    selected = members_.SelectedInUse(Selection);
  }
  try {
    forEachFile(selected,
                [ByRename](TBRNTableFileManager* file) { file->RestoreOldCopy(ByRename); });
  } catch (...) {
    if (ByRename) members_.ForgetLayouts();
    throw;
  }
  if (ByRename) members_.ForgetLayouts();
  fileSwap_.SettleRestoredCopies();
}

void TBRNTableManager::DeleteOldCopies() {
  members_.DropKept();
  try {
    if (!members_.Files().empty()) {
      forEachFileQuietly(members_.Files(),
                         [](TBRNTableFileManager* file) { file->DeleteOldCopy(); });
      return;
    }
    TBRNTableMembers::FileManagers made = members_.MakeFileManagers();
    forEachFileQuietly(made.All, [](TBRNTableFileManager* file) { file->DeleteOldCopy(); });
    members_.ForgetLayouts();
  } catch (const EBRNException&) {
    // A clean-up step after the change stands: what cannot be deleted stays
    // (a later clean-up or the next creation of the name removes it).
  }
}

void TBRNTableManager::DeleteFiles() {
  // A Transient table's files went with their last stream: the members
  // kept for its next open (or the next working table) hold none.
  if (fileContext_.IsTransient() && members_.Files().empty()) return;
  members_.DropKept();
  try {
    if (!members_.Files().empty()) return;  // open files cannot be deleted
    // A Transient table's files went with their last stream.
    if (fileContext_.IsTransient()) return;
    TBRNTableMembers::FileManagers made = members_.MakeFileManagers();
    forEachFileQuietly(made.All, [](TBRNTableFileManager* file) { file->DeleteFile(); });
    members_.ForgetLayouts();
    // Transient and temporary tables never keep a flush journal.
    if (fileContext_.IsTransient() || fileContext_.IsTemporary()) return;
    for (const std::string& journal : {GetFlushJournalName(), recovery_.StatementJournalName()}) {
      if (GetFileManager()->FileExists(journal)) GetFileManager()->DeleteFile(journal);
    }
    const std::string mark = UnsyncedMarkName(GetFlushJournalName());
    RemoveUnsyncedMark(*GetFileManager(), mark);
    DeleteUnsyncedMarkLeftover(*GetFileManager(), mark);
  } catch (const EBRNException&) {
    // A clean-up step after the change stands: what cannot be deleted stays
    // (a later clean-up or the next creation of the name removes it).
  }
}

// ---------------------------------------------------------------------------
// The files' host

bool TBRNTableManager::TableHasChanged() {
  // Asked at every cache miss of a shared reader: the counters alone
  // answer the usual "nothing changed" without re-reading the headers.
  // No other writer ever reaches a Transient table's files.
  if (fileContext_.IsTransient()) return false;
  return locking_.ChangedInBracket();
}

// ---------------------------------------------------------------------------
// The index build

bool TBRNTableManager::AddIndex(TBRNIndex* Index, bool LeaveEmpty) {
  return indexBuild_.AddIndex(Index, LeaveEmpty);
}

void TBRNTableManager::ClearIndex(TBRNIndex* Index) {
  indexBuild_.ClearIndex(Index);
}

void TBRNTableManager::RebuildIndex(TBRNIndex* Index, bool Repair) {
  indexBuild_.RebuildIndex(Index, Repair);
}

void TBRNTableManager::CancelIndexChange() {
  indexBuild_.CancelIndexChange();
}

bool TBRNTableManager::DropIndex(TBRNIndex* Index, bool WithBackup) {
  return indexBuild_.DropIndex(Index, WithBackup);
}

// ---------------------------------------------------------------------------
// The status of a verification

void TBRNTableManager::ReportVerifyStatus(const std::string& Detail) {
  GetEnvironment().ReportStatus(
      FormatText("Verifying the %s %s - %s...",
                 {fileContext_.GetTableKindName(), fileContext_.GetTableName(), Detail}));
}

// ---------------------------------------------------------------------------

void TBRNTableManager::SyncClosedFiles(uint8_t Selection) {
  if (!members_.Files().empty()) throw std::logic_error("SyncClosedFiles on an open table manager");
  TBRNFileManager& manager = *GetFileManager();
  std::vector<std::unique_ptr<TBRNFileStream>> opened;
  for (auto [kind, bit] :
       {std::pair{TBRNTableFileKind::Rows, kTableFileRows},
        std::pair{TBRNTableFileKind::Indexes, kTableFileIndexes},
        std::pair{TBRNTableFileKind::Blobs, kTableFileBlobs},
        std::pair{TBRNTableFileKind::PublishedUpdates, kTableFilePublishedUpdates}}) {
    if ((Selection & bit) == 0) continue;
    const std::string name = GetFileName(kind);
    if (manager.FileExists(name)) opened.push_back(manager.OpenFile(name, false, true, false));
  }
  std::vector<TBRNFileStream*> streams;
  streams.reserve(opened.size());
  for (const auto& stream : opened) streams.push_back(stream.get());
  FlushFilesTogether(streams);
}

// ---------------------------------------------------------------------------
// Publishing: the errors of the update files, the record of each row
// change, and the table's publisher

void TBRNTableManager::RaiseNotPublished() {
  raiseSave(GetEnvironment(),
            FormatText("The %s %s is not published",
                       {fileContext_.GetTableKindName(), fileContext_.GetTableName()}));
}

void TBRNTableManager::RaiseUpdateFileWriteError() {
  raiseSave(GetEnvironment(),
            FormatText("Error writing the %s %s to the update file",
                       {fileContext_.GetTableKindName(), fileContext_.GetTableName()}));
}

void TBRNTableManager::RaiseSaveUpdatesUnknownError(const std::string& Message) {
  raiseSave(GetEnvironment(),
            FormatText("Unknown error occurred with the %s %s (%s)",
                       {fileContext_.GetTableKindName(), fileContext_.GetTableName(), Message}));
}

void TBRNTableManager::RaiseNoPrimaryKey() {
  raiseLoad(GetEnvironment(),
            FormatText("No primary key constraint present in the %s %s",
                       {fileContext_.GetTableKindName(), fileContext_.GetTableName()}));
}

void TBRNTableManager::RaiseUpdatesBufferExceeded() {
  raiseLoad(GetEnvironment(), FormatText("Updates buffer size of %s exceeded in the %s %s",
                                         {"2147483647", fileContext_.GetTableKindName(),
                                          fileContext_.GetTableName()}));
}

void TBRNTableManager::RaiseUpdateFileReadError() {
  raiseLoad(GetEnvironment(),
            FormatText("Error reading the %s %s from the update file",
                       {fileContext_.GetTableKindName(), fileContext_.GetTableName()}));
}

void TBRNTableManager::RaiseUpdateMetadataMismatch(TBRNColumn* Column) {
  raiseLoad(
      GetEnvironment(),
      FormatText("Invalid or mismatched metadata for the %s %s in the %s %s in the update file",
                 {Column->GetObjectTypeName(), Column->Name, fileContext_.GetTableKindName(),
                  fileContext_.GetTableName()}));
}

void TBRNTableManager::RaiseUpdateRowNotFound(const std::string& KeyText) {
  raiseLoad(GetEnvironment(),
            FormatText("No row found in the %s %s with the primary key values of %s",
                       {fileContext_.GetTableKindName(), fileContext_.GetTableName(), KeyText}));
}

void TBRNTableManager::RaiseLoadUpdatesUnknownError(const std::string& Message) {
  raiseLoad(GetEnvironment(),
            FormatText("Unknown error occurred with the %s %s (%s)",
                       {fileContext_.GetTableKindName(), fileContext_.GetTableName(), Message}));
}

TBRNTablePublisher& TBRNTableManager::Publisher() {
  if (!publisher_) publisher_ = std::make_unique<TBRNTablePublisher>(*this);
  return *publisher_;
}

void TBRNTableManager::WritePublishedUpdate(int32_t Operation, TBRNRowValues& Values) {
  Publisher().WriteChangeRecord(Operation, Values, GetLoadingUpdates());
}

// ---------------------------------------------------------------------------
// Row changes (TBRNTableRowChanges) and the row locks (TBRNTableRowAccess)

void TBRNTableManager::InsertRow(TBRNRowValues& Values, int32_t& RowNumber, int32_t& RowVersion,
                                 int32_t& UpdateCounter, bool Copying) {
  rowChanges_.InsertRow(Values, RowNumber, RowVersion, UpdateCounter, Copying);
}

void TBRNTableManager::UpdateRow(TBRNRowValues& Values, int32_t RowNumber, int32_t& UpdateCounter) {
  rowChanges_.UpdateRow(Values, RowNumber, UpdateCounter);
}

void TBRNTableManager::DeleteRow(TBRNRowValues& Values, int32_t RowNumber, int32_t& UpdateCounter) {
  rowChanges_.DeleteRow(Values, RowNumber, UpdateCounter);
}

bool TBRNTableManager::EmptyTable(bool SkipScan) {
  return rowChanges_.EmptyTable(SkipScan);
}

void TBRNTableManager::ComputeColumns(TBRNRowValues& Values) {
  rowChanges_.ComputeColumns(Values);
}

void TBRNTableManager::ClearCurrentRows() {
  members_.ClearCurrentRows();
}

void TBRNTableManager::KeepInsertedRowLocked(int32_t Row) {
  rowAccess_.KeepInsertedRowLocked(Row);
}

void TBRNTableManager::CheckRowCurrent(int32_t Row, int32_t RowVersion, int32_t UpdateCounter,
                                       bool SkipDetection, bool ForceDetection) {
  rowAccess_.CheckRowCurrent(Row, RowVersion, UpdateCounter, SkipDetection, ForceDetection);
}

bool TBRNTableManager::LockRowForUpdate(TBRNHandleObject* Holder, int32_t Row, int32_t RowVersion,
                                        int32_t UpdateCounter, bool SkipDetection,
                                        bool ForceDetection, int32_t Keep) {
  return rowAccess_.LockRowForUpdate(Holder, Row, RowVersion, UpdateCounter, SkipDetection,
                                     ForceDetection, Keep);
}

void TBRNTableManager::CheckRowVisible(int32_t Row, int32_t VisibleRow) {
  rowAccess_.CheckRowVisible(Row, VisibleRow);
}

void TBRNTableManager::UnlockRow(int32_t Row) {
  rowAccess_.UnlockRow(Row);
}

void TBRNTableManager::UnlockRows(TBRNHandleObject* Holder) {
  rowAccess_.UnlockRows(Holder);
}

}  // namespace brn
