// The file swap (OPTIMIZE, ALTER TABLE, a change that rebuilds files in
// place) and the file rename (RENAME TABLE) of one table manager, with the
// marks that make either all or nothing across a crash and the open-time
// recovery of either when a crash cut it short.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brn {

class TBRNFileStream;
class TBRNFolderSyncBatch;
class TBRNTableFileManager;
class TBRNTableManager;

// The swap and rename of one table manager's files, owned by the manager
// (TBRNTableManager::FileSwap).
//
// The swap mark: a file next to the table's files (the rows file's name
// with ".Swap") that exists from before the first file of a swap is
// touched until the change is complete; while it exists the ".Old" copies
// of the table are exactly its files before the change. It may hold a
// digest of the new definition (NoteSwapDefinition). The rename marks: one
// file beside each name's files (the rows file's name with ".Rename")
// holding the other name. Mark contents are read as untrusted bytes (a
// length is checked against the file's size).
//
// Its state is what this manager knows of the swap it began (the copies
// whose sync waits for an open TCopySyncGroup, the whole ".Old" copies,
// the epoch of unsynced writes left to the copies and the folder sync owed
// for it); the marks are looked at on disk at each call. It reaches the
// manager through its public interface only.
//
// Used by the manager's (the session's) thread only; it lives as long as
// its manager.
class TBRNTableFileSwap {
 public:
  explicit TBRNTableFileSwap(TBRNTableManager& Table) : table_(Table) {}
  TBRNTableFileSwap(const TBRNTableFileSwap&) = delete;
  TBRNTableFileSwap& operator=(const TBRNTableFileSwap&) = delete;

  // ---- The swap
  // The swap mark of a table exists from before the first file of an
  // OPTIMIZE or ALTER swap is touched until the change is complete (for
  // ALTER, committed to the catalog). While it exists, the ".Old" copies of
  // the table are exactly its files before the change; without it they may
  // be older than the files and are never put back by themselves. Begin
  // makes it durable before returning (inside a folder sync batch, its name
  // when the batch ends: before any file of the table changes); without
  // Durable the caller makes it so later, with NoteSwapDefinition, before
  // any file of the table changes. The manager may be closed.
  // The swapping session holds the table's Exclusive lock from before
  // Begin until End (or the swap's undo) has returned, its catalog commit
  // included: every open holds the Shared or Exclusive lock, so an open
  // only ever meets the mark of a swap whose process stopped (or whose
  // undo failed), never one that a live session is still making. The
  // table's change sequence advances before the mark is made: an open whose
  // kept members saw no mark and an unchanged sequence need not look.
  // Begin ends the table's epoch of unsynced writes first (its files
  // synced), except without Durable on an open manager: a TCopySyncGroup
  // that copies the files follows, and its End syncs the files at once with
  // the copies and ends the epoch after them (see TCopySyncGroup::End).
  void BeginFileSwap(bool Durable = true);
  // For BeginFileSwap without Durable: true when the manager is open and
  // the table holds a mark of unsynced writes, which the copy group that
  // follows is then to end.
  bool LeaveUnsyncedEpochToCopies();
  // For a change that rebuilds files in place under a definition whose
  // structure checksum may equal the old one (an index key made
  // descending): writes into the mark a digest of the table's definition
  // as it now stands, the new one, including what the checksum leaves out.
  // Called once every ".Old" copy is complete, before any file carries the
  // new definition. While the mark holds a digest that is not the
  // catalog's, the catalog commit never happened, and the open puts the
  // copies back even though the files pass the header checks. A mark
  // without a digest (every other swap, and marks written before digests
  // existed) is read as a plain swap mark.
  void NoteSwapDefinition();
  // Whether the mark holds a definition digest that is not the catalog's.
  bool SwapDefinitionDiffers();
  // Ends the swap: every ".Old" copy of the table goes (the previous files
  // are no longer needed once the change is complete, or once they were
  // put back), then the mark. Nothing without a mark. The manager may be
  // open (an open that finds the mark of a swap that ended).
  void EndFileSwap();
  bool FileSwapPending();
  // Puts the table's files back together after a swap that a crash cut
  // short (its mark still there): every ".Old" copy is put back when a
  // file in use is missing, or when Mismatch (the files fail the header
  // checks against the catalog definition, structure checksum or
  // encryption: an ALTER whose catalog commit never happened), and the
  // mark goes. Answers whether anything was put back, and logs it as a
  // warning event. The manager is closed; the caller holds the table's
  // Transaction lock.
  bool RecoverInterruptedSwap(bool Mismatch);
  // This manager began the swap that is under way.
  bool BegunHere() const { return notes_.BegunHere; }
  // The name of the mark of unsynced writes whose removal the copy group
  // left without its folder sync (empty: none owed). Synced before any
  // later write of the table is made durable; EpochFolderSynced once it
  // was.
  const std::string& EpochFolderOwed() const { return notes_.EpochFolderOwed; }
  void EpochFolderSynced() { notes_.EpochFolderOwed.clear(); }
  // The end of the manager's RestoreOldCopies, every copy put back: an
  // epoch begun inside the swap has images of the files the copies
  // replaced, so it ends here, synced, or its journal goes after a
  // restart; the folder sync of the epoch the copy group ended runs (with
  // the renames) before the table's next write. The swap is no longer this
  // manager's.
  void SettleRestoredCopies();
  // What a new manager starts from (a manager kept for another working
  // table takes it again): no swap begun, no epoch left to copies, no
  // folder sync owed.
  void ForgetNotes() { notes_ = TNotes{}; }

  // ---- The ".Old" copies of a swap
  // While open, copies made without rename (the manager's MakeOldCopies,
  // BackupIndexFileForAdd) are written but not synced: End syncs them all
  // at once, so that several copies cost about one sync. Left without End
  // (an error unwinding), the copies are closed unsynced; the caller's
  // undo deletes or puts them back. One group per manager at a time; the
  // manager outlives it.
  class TCopySyncGroup {
   public:
    explicit TCopySyncGroup(TBRNTableManager& manager);
    ~TCopySyncGroup();
    TCopySyncGroup(const TCopySyncGroup&) = delete;
    TCopySyncGroup& operator=(const TCopySyncGroup&) = delete;
    // The file error when a sync fails; every copy's sync was tried.
    // With names (the folder sync batch that the copies' names and the
    // swap's mark were noted in), the batch ends meanwhile, its folder
    // syncs running at once with the copies': nothing may count on a copy
    // until both are done (see FlushFilesTogether). When the swap's Begin
    // left the table's epoch of unsynced writes to this group, the table's
    // open files sync at once with the copies too, and the epoch ends once
    // all are durable; the folder sync of its mark and journal is then
    // owed: the close that ends the swap's flushes runs it at once with
    // its files' syncs, before the caller's catalog commit, and a put-back
    // of the copies runs it after its renames.
    void End(TBRNFolderSyncBatch* names = nullptr);
    // For a swap begun without Durable, once every ".Old" copy was made in
    // this group: writes into the mark the digest of the definition as it
    // now stands (see NoteSwapDefinition) with the length and CRC-32 of
    // each copy, and syncs the mark with the copies. Until then the open
    // reads the mark as holding no digest unless every copy checks out, so
    // no part of a copy a power loss cut short is ever put back: nothing
    // of the table changes before End has returned. End then leaves the
    // swap's flushes to its copies, as NoteSwapDefinition does.
    void StageSwapDefinition();

   private:
    friend class TBRNTableFileSwap;
    TBRNTableManager& manager_;
    TBRNTableFileSwap& swap_;
    bool definition_ = false;
    std::vector<std::unique_ptr<TBRNFileStream>> copies_;
    // The files whose copies wait for End's sync.
    uint8_t kinds_ = 0;
  };
  // Where a copy made now leaves its sync: the open group's list, else
  // nullptr (the copy syncs itself).
  std::vector<std::unique_ptr<TBRNFileStream>>* DeferredCopySyncs() const { return copySyncs_; }
  // The files (kTableFile bits) whose ".Old" copy of the swap begun by this
  // manager is whole and durable: moved there by rename, or written whole
  // and synced (a copy of an open group once its End has synced them all).
  // The undo of a failed swap puts back only these, never a copy that a
  // failed write cut short or whose sync failed; as the files change only
  // after their copies are whole, a file without one is as it was.
  // BeginFileSwap clears it; so do the put-back and the end of the swap.
  uint8_t WholeOldCopies() const { return wholeCopies_; }
  // A ".Old" copy of file was made (by rename, or written whole): durable
  // at once, or at the End of the open copy group that its sync was left
  // to. Its removal (Forget) takes the bit away again.
  void NoteOldCopy(const TBRNTableFileManager* file);
  void ForgetOldCopy(const TBRNTableFileManager* file);

  // ---- The rename
  // The rename marks of RENAME TABLE: one file beside each name's files
  // holding the other name. Both exist, durable, from before the first
  // file moves until the catalog holds the new name (or, after a failed
  // commit, the files are back). While the mark of the catalog's name
  // exists, each file of the table is under one of the two names, and an
  // open gathers them under the catalog's name: that finishes a committed
  // rename and undoes one that was not. Begin runs while the table has its
  // old name; End, with the table under the name it keeps, deletes the
  // other name's mark (when it names this one) and then this name's. The
  // manager is closed. Begin advances the table's change sequence first,
  // as BeginFileSwap does.
  void BeginFileRename(const std::string& NewName);
  void EndFileRename(const std::string& OtherName);
  bool FileRenamePending();
  // The other name the rename mark beside TableName's files holds (any
  // table of the same database answers for any name); empty without a
  // complete mark.
  std::string RenameMarkPartner(const std::string& TableName);
  // Moves every file in use that is missing under the table's name from
  // the name its mark holds, unless the catalog holds a table of that name
  // too (the mark is then left alone); then ends the marks. Answers whether
  // a file moved, and logs it as a warning event. The files are not open
  // and the caller holds the table's Transaction lock, unless every file is
  // in place (an open that succeeded: only the marks go).
  bool RecoverInterruptedRename();

 private:
  // What a new manager starts from (ForgetNotes).
  struct TNotes {
    // This manager began the file swap that is under way.
    bool BegunHere = false;
    // BeginFileSwap left the epoch of unsynced writes to the copy group.
    bool EpochLeftToCopies = false;
    // See EpochFolderOwed.
    std::string EpochFolderOwed;
  };

  // Advances the table's change sequence before a swap or rename makes its
  // marks, so that a manager whose kept sequence is unchanged knows that no
  // mark appeared since it last looked; a process stopped after the
  // advance leaves it advanced, and the next open looks again.
  void announceFileMarks();
  // Once the swap's mark durably names the new definition beside complete
  // copies: the swap's flushes need no mark of unsynced writes.
  void coverSwapFlushes();
  // Syncs the folder owed, if any.
  void syncEpochFolderOwed();
  // At the end of a swap (live: the one this manager began, under its
  // exclusive lock) or a put-back of its copies: an epoch that a swap's
  // own flushes began is ended in this boot (live), or its journal dropped
  // after a restart.
  void settleUnsyncedEpochOfSwap(bool live);
  // The kTableFile bit of one of the manager's file managers (0: none).
  uint8_t fileBitOf(const TBRNTableFileManager* file) const;
  // The mark's own steps: made (durable with Durable), its definition
  // written (Staged: with the copies' checks, into the copy group), and
  // removed with every ".Old" copy.
  void makeSwapMark(bool Durable);
  void writeSwapDefinition();
  void stageSwapDefinition(std::vector<std::unique_ptr<TBRNFileStream>>& group);
  void removeSwapMark();
  // The rename marks of both names, the files' journals gone first.
  void makeRenameMarks(const std::string& NewName);
  std::string swapMark() const;
  // The rename mark beside the files of the table named TableName.
  std::string renameMarkOf(const std::string& TableName) const;

  TBRNTableManager& table_;
  TNotes notes_;
  // The open TCopySyncGroup's list of copies to sync.
  std::vector<std::unique_ptr<TBRNFileStream>>* copySyncs_ = nullptr;
  TCopySyncGroup* copyGroup_ = nullptr;
  // See WholeOldCopies.
  uint8_t wholeCopies_ = 0;
};

}  // namespace brn
