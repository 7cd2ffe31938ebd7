#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/file_manager.h"

namespace brn {

class TBRNFileStream;
class TBRNCommitRecord;
class TBRNFlushJournal;
class TBRNTableFileManager;

// The files of one table (rows, indexes, BLOBs, published updates), seen
// together for the two brackets that must span all of them. The set views
// its files; whoever owns the files (the table manager) owns the set, and a
// file removes itself when it is destroyed first. Used by the table's
// session thread only.
//
// Operation bracket: one row change, index split or other multi-block
// change, opened by the write path through TBRNTableOperation. While it is
// open, every file of the table keeps the before-image of each block the
// operation pins and the header fields as they stood, and no flush (for
// room or asked for) writes anything: the cache grows instead. Commit
// releases the images (into the enclosing operation when one is open);
// rollback restores exactly those blocks and header fields in every file and
// nothing that earlier operations were told had succeeded. Operations nest:
// a statement holds one around all its row changes, so that a failed
// statement undoes itself and nothing else, in a transaction as well.
//
// Flush bracket: every file with changes gets its write-in-progress header
// before any block of any file is written, and loses it only after the last
// block of every file: a flush cut short (a killed process, a power loss)
// leaves the table marked for repair, and no flushed change stands in one
// file without the rest. A flush that fails with an error puts every file
// back as it stood, flag cleared, and leaves the caches as before it; only
// when that fails too does the table stay marked for repair.
class TBRNTableFileSet {
 public:
  TBRNTableFileSet();
  // Detaches the files that are still members.
  ~TBRNTableFileSet();
  TBRNTableFileSet(const TBRNTableFileSet&) = delete;
  TBRNTableFileSet& operator=(const TBRNTableFileSet&) = delete;

  // A file belongs to one set at a time; std::logic_error while an operation
  // is open or when the file is in another set.
  void Add(TBRNTableFileManager* file);
  void Remove(TBRNTableFileManager* file);
  const std::vector<TBRNTableFileManager*>& GetFiles() const { return files_; }

  // The operation bracket (see above). Every Begin is matched by one Commit
  // or one Rollback; std::logic_error for a Commit or Rollback with nothing
  // open. Rollback restores every file even when one of them fails, then
  // raises the first failure.
  void BeginOperation();
  void CommitOperation();
  void RollbackOperation();
  int32_t GetOperationDepth() const { return depth_; }
  // Opens a level (counted by GetOperationDepth, ended as any other) whose
  // files begin it only with the first operation nested in it: a statement
  // around a single row change then takes the header images once, not
  // once for itself and again for the row. Until then the level holds
  // nothing, so the caller makes every change inside it through nested
  // operations. Inside a batch it begins at once.
  void DeferOperation();

  // A batch: an operation whose nested operations fold into it. A nested
  // operation saves no header fields and notes no block images of its own
  // (the batch's level holds them, each block once), so a run of small
  // changes costs one frame. The price is a coarser undo: a nested
  // operation that rolls back cannot put back only its own part; it marks
  // the batch failed, and from then on a nested Begin raises
  // std::logic_error and CommitOperation of the batch rolls the whole batch
  // back and raises std::logic_error. The caller of BeginBatch therefore
  // rolls the batch back whenever a change inside it fails. A batch is
  // ended by CommitOperation or RollbackOperation at its own depth;
  // std::logic_error for a batch inside a batch.
  void BeginBatch();
  bool InBatch() const { return batchDepth_ != 0; }

  // A journal over the flushes of a long change (a table transaction that
  // flushes every cache-full of rows): from its first flush that is not
  // its commit, every flush of the change goes to the statement journal
  // (see TBRNFlushJournal::BeginStatement) instead of the flush journal,
  // which then keeps how every file stood before the change, on disk,
  // before each write it covers. RollbackJournal puts every file back from
  // it with the steps of a failed flush, under every file's Write bracket,
  // then empties every cache and re-reads every header; when that fails
  // the files keep their write-in-progress flags, the journal stays for
  // the recovery at the next open (RollBackInterruptedStatement), and the
  // error is raised. The caller discards its unflushed changes first.
  // EndJournal marks the journal ended and deletes it (the change stands);
  // the file error, with the journal kept for RollbackJournal, when it can
  // do neither. A stop before the end leaves the journal for the recovery,
  // so that the change is all or nothing after a kill as well. A journal
  // begun while one is open replaces it.
  void BeginJournal() noexcept;
  // The next flush is the change's commit: when no flush of the change
  // came before it, it needs no statement journal (it puts itself back
  // when it fails, and the flush journal covers a stop).
  void SealJournal() noexcept;
  void EndJournal(bool osFlush);
  void RollbackJournal(bool osFlush);
  bool InJournal() const { return journal_; }
  // Whether a flush of the long change went to its statement journal
  // (part of the change is on disk, and its commit is that journal's end).
  bool StatementJournalOpen() const { return statementJournal_ != nullptr; }
  // The statement journal's full name (empty: none, the default);
  // temporary for a scratch table, whose journal only its own rollback
  // reads.
  void SetStatementJournalName(const std::string& name, bool temporary);

  // The flush protocol over every file of the table that has changes (see
  // above); osFlush makes each of the three steps durable before the next.
  // std::logic_error inside an open operation.
  void Flush(bool osFlush);
  // The same over any files (a file without a set flushes this way alone),
  // journaled in journal unless it is null.
  // markWanted false: a flush without the operating-system flush makes
  // no mark of unsynced writes (see SetSwapCovered).
  static void FlushFiles(const std::vector<TBRNTableFileManager*>& files, bool osFlush,
                         TBRNFlushJournal* journal, bool markWanted = true);
  // The flush protocol over the changed files of several stored tables as
  // one flush, atomic across them through record (see commit_record.h):
  // after a stop at any point every table holds the flush or none does,
  // once the flagged ones are recovered. A failure puts every table back
  // as one flush does (or, when the record cannot be taken back, leaves
  // the tables flagged for a recovery that completes them all). With
  // changes in one table only, that table's own flush.
  // Answers true when every table holds the flush. False when the flush
  // stands but some tables stay flagged: the record was written (the
  // commit point passed) and neither the rest of the flush nor taking the
  // record back could be done; REPAIR of each flagged table completes it
  // from the record, which is kept (TBRNCommitRecord::IsKept) and must
  // never be written again. The caches then hold what the flush wrote,
  // dirty, and are to be discarded. Raises the file error when the flush
  // did not stand: every table put back, or flagged for a recovery that
  // undoes them all (the record never held the commit).
  static bool FlushTables(const std::vector<TBRNTableFileSet*>& sets, bool osFlush,
                          TBRNCommitRecord& record);

  // The full name of the table's flush journal (see flush_journal.h);
  // empty (the default) for none. The journal file opens at the first
  // flush that needs it and stays open until CloseJournalFile, a new name
  // or the removal of the set's last file.
  void SetJournalName(const std::string& name);
  const std::string& GetJournalName() const { return journalName_; }
  // Closes the journal file; remove deletes it too, which only the holder
  // of the table's exclusive lock may do (another session or process may
  // have it open otherwise). A failure to delete is left for later.
  // keepHandle (without remove) keeps the file's handle for the journal's
  // next opening by this set, as a closed table keeps its files' (see
  // TBRNKeptHandle): the next statement's flush then takes it up instead
  // of opening the name again. Any other close drops a handle kept.
  void CloseJournalFile(bool remove, bool keepHandle = false) noexcept;
  // Closes the journal's handle kept when its name no longer leads to it
  // (see TBRNKeptHandle::DropWhenReplaced).
  void DropKeptJournalWhenReplaced() noexcept { journalHandle_.DropWhenReplaced(); }
  // Opens the journal file now rather than at the first flush that needs
  // it (so that a new one gets its name in the caller's folder sync
  // batch); nothing without a journal name or files, or when it is open.
  void OpenJournalFile();
  // Whether the journal file is open (a flush of this set needed it).
  bool JournalFileOpen() const { return flushJournal_ != nullptr; }
  // Syncs every open file of the table (at once), then removes its mark of
  // unsynced writes (REPAIR, under the exclusive lock, once the files are
  // mended). The file error when a sync fails (the mark stays).
  // folderInBatch: as for EndUnsyncedEpoch.
  void SyncAndClearUnsyncedMark(bool folderInBatch = false);
  // Whether a flush of this set went without the operating-system flush
  // since the last call (the table may hold a mark of unsynced writes that
  // its owner's last close is to clear); clears the note.
  bool TakeUnsyncedWritten() noexcept { return std::exchange(unsyncedWritten_, false); }
  // While a file swap covers the table (its mark names the new definition
  // and its ".Old" copies are durable, so that until the catalog commit a
  // restart puts the copies back whatever the files hold), its flushes
  // without the operating-system flush make no mark of unsynced writes and
  // keep no images of the epoch: nothing of them needs putting back that
  // the copies do not. The swap's owner then syncs every file
  // (SyncFiles) before the catalog names them, and clears the note.
  void SetSwapCovered(bool covered) noexcept { swapCovered_ = covered; }
  bool SwapCovered() const noexcept { return swapCovered_; }
  // Makes every open file of the set durable, the syncs running at once;
  // the file error when one fails. With folderOf (a name in the folder of
  // the files' manager), that folder syncs at once with them; the caller
  // then holds no folder sync batch open on its thread, so that both are
  // durable when this returns.
  void SyncFiles(const std::string& folderOf = std::string());
  // The streams of the set's open files, in the set's order.
  std::vector<TBRNFileStream*> OpenStreams() const;

 private:
  // Puts the files of a failed flush back as they stood before it; never
  // raises (the flush's error is the one reported); true when every file
  // is back.
  static bool restoreFiles(const std::vector<TBRNTableFileManager*>& files, bool osFlush);
  void openStatementJournal();
  void dropStatementJournal() noexcept;
  // Before a flush without the operating-system flush writes anything: the
  // table's mark of unsynced writes (see unsynced_mark.h); raises the file
  // error when it cannot be made, before anything is written.
  // true when this flush made the mark. Read once per run of this
  // manager's own writes: while no other session or process took the
  // table's Write bracket since a flush of this set found or made the mark
  // (each announces before it writes, and every end of an epoch happens
  // under an announced Write bracket), the mark still stands with the
  // identity found then. Nor is it read when the write announced just
  // before this one was a flush of another session of the process that
  // found it standing (TBRNUnsyncedEpochs::Standing): sessions of one
  // process taking turns at a table read it once between them.
  bool markUnsynced(const std::vector<TBRNTableFileManager*>& changed,
                    const TBRNFlushJournal* journal, std::string& epoch);
  // The mark's standing is no longer known (an epoch ended, a flush failed).
  void forgetMarkEpoch() noexcept {
    markEpoch_.clear();
    markEpochToken_ = 0;
  }
  // Once keepOldBlocks has read what each changed file's flush writes
  // over, before its first write: the epoch's journal keeps what it had
  // not kept of it (see unsynced_mark.h).
  static void keepUnsyncedImages(const std::vector<TBRNTableFileManager*>& changed,
                                 const TBRNFlushJournal* journal, const std::string& epoch);
  // After a failed flush that made the mark was put back: syncs the files
  // it put back and removes the mark (which stays when a sync fails).
  static void unmarkPutBack(const std::vector<TBRNTableFileManager*>& changed,
                            const TBRNFlushJournal* journal) noexcept;
  // Before a flush with it writes anything: when the mark exists, every
  // file of the table is synced and the epoch ended, so that no put-back
  // of the epoch can ever undo what this flush makes durable. The file
  // error when that fails: the flush then writes nothing.
  static void endUnsyncedEpoch(const std::vector<TBRNTableFileManager*>& files,
                               const TBRNFlushJournal* journal);

  std::vector<TBRNTableFileManager*> files_;
  // A flush without the operating-system flush came (TakeUnsyncedWritten).
  bool unsyncedWritten_ = false;
  bool swapCovered_ = false;
  // The mark and its epoch's identity a flush of this set last found or
  // made, under the write the token names (see markUnsynced); empty when
  // not known.
  std::string markName_;
  std::string markEpoch_;
  uint64_t markEpochToken_ = 0;
  int32_t depth_ = 0;
  // The deferred levels that the files have not begun yet: always the top
  // ones of depth_ (a Begin begins them all), never inside a batch.
  int32_t pending_ = 0;
  // Per level that the set began in its files (bottom first): how many of
  // its own levels that one level stands for (a Begin together with the
  // deferred levels it began), the innermost counted first to end.
  std::vector<int32_t> spans_;
  bool journal_ = false;
  // The depth of the open batch's own level (0: none), and whether an
  // operation folded into it rolled back.
  int32_t batchDepth_ = 0;
  bool batchFailed_ = false;
  bool sealed_ = false;
  std::string journalName_;
  std::unique_ptr<TBRNFlushJournal> flushJournal_;
  TBRNKeptHandle journalHandle_;
  std::string statementJournalName_;
  bool statementJournalTemporary_ = false;
  std::unique_ptr<TBRNFlushJournal> statementJournal_;
};

// One operation over a file's table for a scope: opened on the file's set,
// or on the file alone when it has none. Commit ends it as a success; a
// scope left without Commit (an exception) rolls it back, swallowing a
// failure of the rollback itself since another error is already unwinding.
class TBRNTableOperation {
 public:
  explicit TBRNTableOperation(TBRNTableFileManager* file);
  // With deferred, a file in a set begins the level only with the first
  // operation nested in it (see TBRNTableFileSet::DeferOperation).
  TBRNTableOperation(TBRNTableFileManager* file, bool deferred);
  ~TBRNTableOperation();
  TBRNTableOperation(const TBRNTableOperation&) = delete;
  TBRNTableOperation& operator=(const TBRNTableOperation&) = delete;

  void Commit();

 private:
  TBRNTableFileManager* file_;
  TBRNTableFileSet* set_;
  bool open_ = false;
};

}  // namespace brn
