#pragma once

#include <string>
#include <utility>

#include "storage/files/flush_journal.h"

namespace brn {

class TBRNTableLocking;
class TBRNTableManager;
class TBRNTableMembers;

// The recovery of what a stop left in a table's files, at the open and
// before a read or a change: a flush cut short (its flush journal), a
// statement whose process is gone (its statement journal, see
// storage/files/flush_journal.h), and writes made without the
// operating-system flush when the machine stopped (the mark of unsynced
// writes, see storage/files/unsynced_mark.h); and the end of an epoch of
// unsynced writes.
//
// Each recovery runs under the table's Transaction and Write locks (taken
// here unless the method says the caller holds them), with the files closed
// or their caches dropped after it, and logs what it put back as a warning
// event. A Transient or Temporary table has no journal or mark: every
// method does nothing for it. Used by the manager's (the session's) thread
// only; it lives as long as its manager, which it reaches through its
// public interface.
class TBRNTableRecovery {
 public:
  // None is used before the first call.
  TBRNTableRecovery(TBRNTableManager& Table, TBRNTableLocking& Locking, TBRNTableMembers& Members)
      : table_(Table), locking_(Locking), members_(Members) {}
  TBRNTableRecovery(const TBRNTableRecovery&) = delete;
  TBRNTableRecovery& operator=(const TBRNTableRecovery&) = delete;

  // The table's statement journal (the one journal of a long change's
  // flushes), beside the rows file.
  std::string StatementJournalName() const;
  // The name of the mark of unsynced writes of this table's files under
  // the table name given.
  std::string UnsyncedMarkOf(const std::string& TableName) const;

  // ---- At the open of REPAIR (the caller holds the Transaction and Write
  // locks; the files are closed)
  // The epoch of unsynced writes put back from its journal after a restart;
  // noted for TakeUnsyncedPutBack.
  void PutBackUnsyncedEpoch();
  // A flush cut short undone (or completed, when its commit had reached the
  // other tables of its transaction) from its journal.
  void RollBackInterruptedFlush();

  // ---- A statement that a stop cut short
  // With OnlyGoneOwner only when its process is gone (an open), else
  // whenever the journal applies (under the Transaction lock, which its
  // owner would hold). Under the Transaction and Write locks, held by the
  // caller. True when the table was put back.
  bool RollBackInterruptedStatement(bool OnlyGoneOwner);
  // RollBackInterruptedStatement(true) under the table's Transaction and
  // Write locks; a Read lock the caller holds (ReadHeld) is given back for
  // the recovery and taken again after, also when the recovery fails.
  // Whether it undid a statement.
  bool RecoverStatementAroundRead(bool ReadHeld);
  // At the start of a table transaction, under its Transaction lock.
  void RecoverStatementOfOthers();
  // A manager that stays open between statements (KeepTablesOpen, a
  // cursor) opens no more: at its look for changes it puts back a
  // statement journal that a statement of this process left (see
  // StatementJournalLeft), before it reads what that statement flushed.
  // Asked for at every read bracket: while this process left no journal
  // (nearly always) that is one load here.
  void RecoverLeftStatement() {
    if (AnyStatementJournalLeft()) recoverLeftStatement();
  }

  // ---- The mark of unsynced writes
  // The interrupted write of a table that a machine restart stopped while
  // its files held unsynced writes: error 100 at the first open of this
  // manager, as for a write-in-progress flag. A mark of this boot is
  // noted for the database's close (TBRNTableEnvironment::NoteUnsyncedWrites)
  // as if this session had written the table: the epoch of a process that
  // died, or that left it to a holder, ends at a clean close of a process
  // that found it.
  void CheckUnsyncedMark();
  // Whether the mark was looked at (it cannot come from an earlier boot
  // later on).
  bool UnsyncedMarkChecked() const { return unsyncedMarkChecked_; }
  // REPAIR's end: the mended files are synced and the table's mark of
  // unsynced writes goes.
  void SyncAndClearUnsyncedMark();
  // The database's close of a table its session wrote without the
  // operating-system flush (TBRNTableEnvironment::NoteUnsyncedWrites), on
  // the closed manager: when the table's mark of unsynced writes exists
  // and its Transaction and Write locks are free at once (no other session
  // or process is writing or reading it), syncs its files and then removes
  // the mark, so that a clean stop leaves nothing for a restart to report.
  // When another session holds either lock the table's change sequence
  // moves (telling a holder in another process, EndUnsyncedEpochLetGo),
  // the locks are tried once more, and failing that the epoch is noted as
  // left (NoteUnsyncedEpochLeft) for the database's session that lets the
  // table go last to end; when a sync fails the mark stays.
  void ClearUnsyncedMark() noexcept;
  // A session lets the table go (its database transaction ended) after
  // the table's change sequence moved while it held it, which a close in
  // another process that left the epoch to it does: when a mark of this
  // boot stands and nobody holds the table, syncs its files and ends the
  // epoch, as ClearUnsyncedMark, whether or not this session wrote it. An
  // open manager (a statement of the session still has the table) notes
  // the table for its database's close instead (NoteUnsyncedWrites).
  void EndUnsyncedEpochLetGo() noexcept;
  // Syncs every file of the table and ends its epoch of unsynced writes;
  // the caller holds the table's Write or Exclusive lock. The file error
  // when a sync or the removal fails. FolderInBatch: as for
  // EndUnsyncedEpoch (storage/files/unsynced_mark.h).
  void SyncAndEndUnsyncedEpoch(bool FolderInBatch = false);
  // Whether this manager's repair open put the table back from its journal
  // of unsynced writes since the last call (which forgets it).
  bool TakeUnsyncedPutBack() { return std::exchange(unsyncedPutBack_, false); }
  // What a new manager starts with (the manager takes another table).
  void Forget() {
    unsyncedMarkChecked_ = false;
    unsyncedPutBack_ = false;
  }

 private:
  // ClearUnsyncedMark's work, for a mark of any boot or (OnlyThisBoot)
  // of this boot only.
  void endEpochUnlessHeld(bool OnlyThisBoot) noexcept;
  // RecoverLeftStatement once some journal is left.
  void recoverLeftStatement();

  TBRNTableManager& table_;
  TBRNTableLocking& locking_;
  TBRNTableMembers& members_;
  bool unsyncedMarkChecked_ = false;
  // REPAIR's open put the table back to the start of its epoch of unsynced
  // writes: the repair reports the lost changes.
  bool unsyncedPutBack_ = false;
};

}  // namespace brn
