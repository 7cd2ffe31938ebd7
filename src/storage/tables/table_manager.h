#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/memory_stream.h"
#include "foundation/files/shared_counters.h"
#include "storage/files/commit_record.h"
#include "storage/files/table_file_host.h"
#include "storage/files/table_file_set.h"
#include "storage/indexes/index_file.h"
#include "storage/maintenance/table_rebuild.h"
#include "storage/rows/row_file.h"
#include "storage/tables/table_keys.h"
#include "storage/tables/table_locking.h"
#include "storage/tables/table_publisher.h"
#include "storage/tables/table_row_changes.h"
#include "storage/tables/virtual_table_manager.h"

namespace brn {

class TBRNFolderSyncBatch;

class TBRNBaseTable;

class TBRNColumn;
class TBRNConstraint;
class TBRNCompressionManager;
class TBRNFileManager;
class TBRNIndexKeyLayout;
class TBRNIndexLayoutKeyValues;
class TBRNIndexNavigator;
class TBRNRowLocks;
class TBRNRowsetNavigator;
class TBRNTableFileManager;
class TBRNWordList;

// A selection of a table's files for the maintenance operations; a file
// not in use (BLOBs without BLOB or CLOB columns, published updates of an
// unpublished table) is left out whatever the selection says.
inline constexpr uint8_t kTableFileRows = 1;
inline constexpr uint8_t kTableFileIndexes = 2;
inline constexpr uint8_t kTableFileBlobs = 4;
inline constexpr uint8_t kTableFilePublishedUpdates = 8;
inline constexpr uint8_t kTableFilesAll = 15;

// What callers set on a table manager for the table it serves, each for
// the work its comment names. A new manager starts from these values, and a
// manager kept for another working table takes them again as a whole
// (TBRNTableManager::TakeDefinition): a flag of this kind belongs here, so
// that nothing said of the earlier table can reach the next.
struct TBRNTableManagerFlags {
  // Opening does not open the tables linked by foreign keys.
  bool SuppressReferences = false;
  // The linked table that DoOpenReferences opens with an exclusive lock
  // (the target of a foreign key being added); nullptr: none.
  TBRNBaseTable* ExclusiveReference = nullptr;
  // Set by a Repair build that deleted rows; the caller clears it.
  bool RebuildDeletedRows = false;
  // A cached-updates copy keeps the identity and DEFAULT values it is given.
  bool KeepGivenValues = false;
  // Set while table alteration fills the table: no identity, generated or
  // DEFAULT value is assigned, except to new columns (AlterSourcePosition
  // -1) when AlterationFillsNewColumns.
  bool FillingByAlteration = false;
  bool AlterationFillsNewColumns = false;
  // Set when a row inserted while this table was being filled had a
  // foreign key to this same table: its target row may come later, so the
  // check waits for a pass over every row once the filling is done.
  bool UncheckedForeignKeys = false;
  // Set by a repair that deleted rows; cleared when a verification starts.
  bool RowsDeleted = false;
};

// What a table manager notes of its table's files beyond its members (the
// marks and epochs it looked at, the runs it writes): a new manager's
// start, taken again as a whole by a manager kept for another working
// table, like TBRNTableManagerFlags. Only the manager uses it.
struct TBRNTableManagerNotes {
  // Set while the engine itself makes the table's files (SetCreatingFiles).
  bool creatingFiles = false;
  // The mark of unsynced writes was looked at (it cannot come from an
  // earlier boot later on).
  bool unsyncedMarkChecked_ = false;
  // REPAIR's open put the table back to the start of its epoch of unsynced
  // writes: the repair reports the lost changes.
  bool unsyncedPutBack_ = false;
  // This manager began the file swap that is under way.
  bool swapBegunHere_ = false;
  // No swap or rename mark lies beside the table's files: looked at by
  // this open under its Shared lock (the marks are static while it is
  // held), or known from the members kept at the last close when no change
  // was announced since (a swap and a rename announce one before making
  // their marks: announceFileMarks). Cleared when this manager makes marks.
  bool marksAbsent_ = false;
  // BeginFileSwap left the epoch of unsynced writes to the copy group.
  bool epochLeftToCopies_ = false;
  // The name of the mark of unsynced writes whose removal the copy group
  // left without its folder sync (empty: none owed). Synced before any
  // later write of the table is made durable.
  std::string epochFolderOwed_;
  // Set by this open when no statement journal of a dead process can lie
  // beside the files while the change sequence keeps this value: a look
  // found none after the sequence, with this value, was noted under a Read
  // lock. Handed to the kept members at the close.
  std::optional<uint64_t> journalAbsentAt_;
  // The size of the next run of new rows: it doubles with each run of one
  // transaction.
  int32_t nextRunSize_ = 0;
};

// One session's manager of one base table of a local database: it owns the
// table's files (rows and indexes always, BLOBs only with BLOB or CLOB
// columns, published updates only while the table is published) with their
// file set, navigators, key buffers and row-lock lists; it opens and closes
// them under the table's locks in the database lock file, takes part in
// table-level and database-level transactions, and notices changes other
// sessions and processes made. It is the host of its own files.
//
// Locks on the table: Shared while open (taken by whoever opens the
// manager), Read while opening existing files and while checking for
// changes, Transaction while creating files and around every table-level
// transaction and row change, Write while flushing. Every bracket taken
// here is released here, also when the work inside fails.
//
// Files exist only while the manager is open (or for the length of one
// maintenance call). A manager of a Temporary table deletes the table's
// files when it is destroyed.
//
// Its responsibilities are parts of their own, each with its contract:
// the lock brackets and change detection (TBRNTableLocking), the
// published-update records (TBRNTablePublisher), the keys of rows and
// their upkeep on row changes (TBRNTableKeys), the swap and rename marks
// (TBRNTableFileMarks), VERIFY and REPAIR (TBRNTableVerification), the
// index build with the steps of OPTIMIZE and ALTER (TBRNTableRebuild), the
// constraint checks (TBRNTableConstraintChecks), the row changes with the
// values they assign and the batched appender (TBRNTableRowChanges); the
// methods below delegate.
//
// Used by the session's thread only.
class TBRNTableManager : public TBRNVirtualTableManager,
                         public TBRNTableFileHost,
                         public TBRNRowsetHost,
                         public TBRNIndexFileHost,
                         public TBRNTableManagerFlags,
                         private TBRNTableManagerNotes,
                         private TBRNTableLockingHost,
                         private TBRNTableRebuildHost,
                         private TBRNTableRowChangesHost {
 public:
  // Neither is owned; both outlive the manager.
  TBRNTableManager(TBRNTableEnvironment& Environment, TBRNBaseTable* Table);
  ~TBRNTableManager() override;

  TBRNBaseTable* GetBaseTable() const;
  // The file manager of the table's schema.
  TBRNFileManager* GetFileManager() const;
  bool UsesBlobFile() const;
  bool UsesPublishedUpdatesFile() const;
  // The files in use, rows first; empty while closed.
  const std::vector<TBRNTableFileManager*>& GetFiles() const { return files; }
  TBRNTableFileSet& GetFileSet() { return fileSet; }
  TBRNRowsetNavigator* GetRowNavigator() const { return rowNavigator.get(); }
  // Index i of the table's indexes (0 <= i < count), while open. A number
  // outside the table's indexes comes from a plan or a file made under
  // another definition than the one open: it raises the structure mismatch
  // (100), never a standard exception.
  TBRNIndexNavigator* GetIndexNavigator(int32_t Index) const;
  TBRNIndexLayoutKeyValues* GetIndexKey(int32_t Index) const;
  TBRNRowLocks* GetRowLocks() const { return rowLocks.get(); }
  TBRNRowLocks* GetTransactionRowLocks() const { return transactionRowLocks.get(); }
  TBRNRowLocks* GetReferencedKeyLocks() const { return referencedKeyLocks.get(); }

  // Set while the engine itself makes the table's files (CREATE TABLE, a
  // working copy): a file created then is not reported as recreated, and
  // ".Old" copies beside missing files are kept ones (CREATE TABLE keeps
  // the files it finds under the name), not the half of a cut swap, unless
  // a swap is pending.
  void SetCreatingFiles(bool Value) { creatingFiles = Value; }

  // ---- A working table's manager kept for the next working table
  // A query's result table is defined anew for each result, and making its
  // manager with its members costs more than the rest of a small result's
  // build. A closed manager of a Transient table can instead be kept by its
  // session for the next one: ForgetDefinition before its table is freed,
  // TakeDefinition when it takes the next. Its files are made new at each
  // open (a Transient file dies with its last stream), so nothing of an
  // earlier table's rows, BLOB chains, blocks or locks can reach the next.
  //
  // Frees what the members kept from the last open made of the definition
  // (the navigators, key buffers and layouts; the files, lock lists and
  // buffers stay) and binds the manager to no table. The manager closed
  // without users, of a Transient table; std::logic_error otherwise, and a
  // failure leaves it to be freed.
  void ForgetDefinition();
  // Binds the forgotten manager to Table, a Transient table's definition,
  // validated: the members kept take its columns, indexes and layouts in
  // place when they fit it (the same file manager and row size, the same
  // buffer and block sizes, encryption and BLOB use, no change of the
  // catalog's definitions since they were made), else they go and the next
  // open makes new ones. Every other state of the manager is as a new
  // manager's. A failure (std::invalid_argument for a table that is not
  // Transient) leaves no member kept; the caller frees the manager.
  virtual void TakeDefinition(TBRNBaseTable* Table);
  // The row size the kept members were made for; 0 when none are kept.
  int32_t KeptRowSize() const;

  // ---- TBRNSchemaObjectManager
  bool GetKeepOpen() override;
  // The flush journal a shared close left (leftJournal_), when nothing can
  // need it, and the members kept for the next open (keptMembers_).
  void DropKeptFiles() noexcept override;
  // Empties the blocks the members kept for the next open hold, so that the
  // open reads the files as they are on disk (VERIFY and REPAIR look at the
  // disk, not at what this session read of it before).
  void DropKeptCaches() noexcept;
  // On a closed manager: closes each handle of a file kept for the next
  // open whose name no longer leads to it (another session or process
  // dropped, altered or optimized the table since), so that the deleted
  // file's space comes back; the next open opens the names afresh. Looks
  // at the names only when the table's change sequence moved since the
  // last look (always for a table without one).
  void LetGoReplacedFiles() noexcept;
  // Also drops the members kept for the next open: a forced close comes
  // before the table's files or definition change under the manager.
  void ForceClose() override;
  void DoOpen() override;
  void DoRefresh() override;
  void DoOpenReferences() override;
  void DoPrepare() override;
  void DoUnprepare() override;
  void DoCloseReferences() override;
  void DoClose() override;

  // ---- TBRNVirtualTableManager
  TBRNRowsetManager* GetRowsetManager() override { return rowsetFile.get(); }
  TBRNIndexManager* GetIndexManager() override { return indexFile.get(); }
  TBRNBlobManager* GetBlobManager() override { return blobFile.get(); }
  TBRNPublishedUpdatesManager* GetPublishedUpdatesManager() override {
    return publishedUpdatesFile.get();
  }
  // The answers of the row file (0 while closed).
  int32_t GetRowCount() override;
  int32_t GetPhysicalRowCount() override;
  int32_t GetRowSize() override;
  // The change counters of the row and index files, plus the BLOB file's
  // when in use; each counter wraps within int32, the sum never does.
  int64_t GetChangeCount() override;
  int32_t GetRowCacheCapacity() override;
  bool GetEncrypted() override;
  TBRNColumns* GetColumns() override;
  TBRNIndexes* GetIndexes() override;
  void InsertRow(TBRNRowValues& Values, int32_t& RowNumber, int32_t& RowVersion,
                 int32_t& UpdateCounter, bool Copying) override;
  void UpdateRow(TBRNRowValues& Values, int32_t RowNumber, int32_t& UpdateCounter) override;
  void DeleteRow(TBRNRowValues& Values, int32_t RowNumber, int32_t& UpdateCounter) override;
  // A system information table is filled (or refilled) here and answers
  // true then. Otherwise: whether another session or process changed the
  // row, index or BLOB file; each changed file has dropped its cache, the
  // others keep theirs. The Read lock it takes is released before it
  // returns, also on failure.
  bool HasChanged(bool Refresh) override;
  // HasChanged(true) for a live cursor's move: whether another session or
  // process wrote the table since this manager last found its caches
  // current, the changed files' caches emptied then. When nothing was
  // written it costs one load of the table's change sequence, no system
  // call; only after a write does it look at the files, under the Read
  // lock, which it takes if the caller's bracket has not (and keeps for a
  // deferred bracket, as a miss would). A table without a sequence (a
  // Transient or temporary one, or one whose locks are skipped) and one
  // in this session's transaction answer false without a look.
  bool RefreshIfChanged() {
    if (locking_.NothingWrittenSince()) return false;
    return refreshChanged();
  }
  // The refresh check of a system table of the "Configuration" database
  // (RefreshConfigurationTable) or of a database's "Information" schema
  // (RefreshInformationTable): false for any other table; otherwise fills
  // the table when it is stale (with Force, also when its source moved or
  // it is refilled at every read) and answers whether it did.
  bool RefreshConfigurationTable(bool Force);
  bool RefreshInformationTable(bool Force);
  // Table-level transaction (no database transaction runs): nothing when
  // the table is in one already. A failure leaves no lock, no state bit and
  // the keep-open flag as it was.
  void StartTransaction() override;
  void FlushTransaction() override;
  // A failing flush leaves the transaction open (the caller rolls back).
  void CommitTransaction() override;
  void RollbackTransaction() override;
  // FlushFiles(true).
  void Flush() override;
  void CheckRowCurrent(int32_t Row, int32_t RowVersion, int32_t UpdateCounter, bool SkipDetection,
                       bool ForceDetection) override;
  bool LockRowForUpdate(TBRNHandleObject* Holder, int32_t Row, int32_t RowVersion,
                        int32_t UpdateCounter, bool SkipDetection, bool ForceDetection,
                        int32_t Keep) override;
  void CheckRowVisible(int32_t Row, int32_t VisibleRow) override;
  void UnlockRow(int32_t Row) override;
  // In a transaction Holder nullptr releases the locks kept for it and
  // another holder releases nothing; outside one (or while the manager
  // closes) the locks of Holder, of every holder for nullptr. 1006 when a
  // lock byte cannot be released.
  void UnlockRows(TBRNHandleObject* Holder) override;
  std::unique_ptr<TBRNRowsetRow> NewRowBuffer() override;
  TBRNRowsetRow* GetRow(int32_t Row, bool ReadAhead) override;
  void ReleaseRow(TBRNRowsetRow* Buffer) override;
  bool AddIndex(TBRNIndex* Index, bool LeaveEmpty) override;
  void ClearIndex(TBRNIndex* Index) override;
  void RebuildIndex(TBRNIndex* Index, bool Repair) override;
  void CancelIndexChange() override;
  bool DropIndex(TBRNIndex* Index, bool WithBackup) override;
  // Compression 0 or less, or an empty stream, stores the bytes as they
  // are; otherwise the zlib stream at that level. Nothing without a BLOB
  // file (reads answer an empty stream).
  void ReadBlob(int32_t RowVersion, int32_t BlockRef, TBRNMemoryStream& Stream,
                bool Compressed) override;
  void WriteBlob(int32_t RowVersion, int32_t& BlockRef, TBRNMemoryStream& Stream,
                 int32_t Compression, int32_t& StoredLength) override;
  // The same rule around the published-updates log; std::logic_error when
  // the table is not published.
  void ReadPublishedUpdate(int32_t& Block, TBRNMemoryStream& Stream, bool Compressed) override;
  void AppendPublishedUpdate(TBRNMemoryStream& Stream, int32_t Compression) override;

  // ---- Added, in slot order
  // 100 "There is an error in the metadata for the %s %s (%s)".
  [[noreturn]] virtual void RaiseMetadataError(const std::string& Detail);
  // The same with "A write operation did not complete and a repair is
  // required": a file of the table holds an interrupted flush.
  [[noreturn]] virtual void RaiseWriteIncomplete();
  // Inside a transaction only each file's change counter moves (nothing is
  // written); otherwise the flush bracket over every file with changes,
  // under the Transaction lock when the caller holds none. A failure
  // discards every file's unflushed changes and passes on.
  virtual void FlushFiles(bool OSFlush);
  // Joins the database transaction the table is in (state bit 1 set by the
  // database, this manager not its owner); OnlyIfOpen skips a closed
  // manager. A failure leaves the files out of the transaction.
  virtual void StartDatabaseTransaction(bool OnlyIfOpen);
  virtual void CommitDatabaseTransaction();
  virtual void RollbackDatabaseTransaction();
  // The file set that CommitDatabaseTransaction would flush with changes
  // of a stored table; null when it would write nothing of one.
  TBRNTableFileSet* GetDatabaseCommitFiles();
  // Renames the selected files (the manager closed); a failure renames the
  // ones done back.
  virtual void RenameFiles(const std::string& NewName, uint8_t Selection);
  // Syncs the selected files that exist (the manager closed), the syncs at
  // once: the files of a working copy, whose flushes never sync, before a
  // swap gives them the table's names. The file error when a sync fails.
  void SyncClosedFiles(uint8_t Selection);
  // ByRename: the manager is closed and each file moves to its ".Old" copy
  // (a failure moves the ones done back); else copies of the open files (a
  // failure deletes the copies made).
  virtual void MakeOldCopies(bool ByRename, uint8_t Selection);
  // While open, copies made without rename (MakeOldCopies,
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
    friend class TBRNTableManager;
    TBRNTableManager& manager_;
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
  // Puts every selected copy back, going on past a failure and raising the
  // first one at the end.
  virtual void RestoreOldCopies(bool ByRename, uint8_t Selection);
  // Both act on every file in use and ignore failures (clean-up steps);
  // DeleteFiles does nothing for a Transient table, whose files go with
  // their last stream.
  virtual void DeleteOldCopies();
  virtual void DeleteFiles();

  // ---- Row locks and row state (the manager open). Row locks are bytes of
  // the row file's lock range, so they exclude other sessions and processes
  // alike; a table held exclusively takes none. Keep 1 marks a lock kept
  // until the database transaction ends, 0 a plain one.
  // Tries at most RecordLockRetryCount + 1 times, sleeping RecordLockWaitTime
  // between tries (no sleep at a count of 0), fewer once the thread's lock
  // waits are asked to stop (TBRNLockWaitStopScope); answers success.
  bool LockRow(TBRNHandleObject* Holder, int32_t Row, int32_t Keep);
  bool ReleaseRowLock(int32_t Row);
  bool IsRowLocked(int32_t Row, bool WithTransaction);
  // Holder nullptr: every holder.
  bool ReleaseHandleRowLocks(TBRNHandleObject* Holder);
  bool ReleaseTransactionRowLocks();
  // 0 current, 1 deleted or replaced, 3 modified; positions the row
  // navigator on Row.
  int32_t CheckRowState(int32_t Row, int32_t RowVersion, int32_t UpdateCounter, bool SkipDetection,
                        bool ForceDetection);

  // ---- Row access (the manager open)
  void GotoRowNumber(int32_t Row);
  bool ReadRowByNumber(int32_t Row, TBRNRowValues& Target);
  bool FirstRowByIndex(TBRNRowValues& Target, int32_t Index);
  bool NextRowByIndex(TBRNRowValues& Target, int32_t Index);
  void ReadIndexRow(TBRNRowValues& Target, int32_t Index);
  bool FindRowByKey(TBRNRowValues& Target, const TBRNRowValues& Values, int32_t Index,
                    bool CopyRow);

  // ---- Keys and index upkeep (Index: the position in the table's indexes)
  void BuildIndexKey(const TBRNRowValues& Values, int32_t Index, bool WithRowID);
  bool KeyHasNull(int32_t Index);
  bool KeyAllNull(int32_t Index);
  bool IndexKeyChanged(const TBRNRowValues& Values, int32_t Index);
  bool RowChanged(const TBRNRowValues& Values);
  std::vector<std::string> TextIndexWords(const TBRNRowValues& Values, int32_t Index);
  void InsertKey(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  void InsertTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  void DeleteKey(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  void DeleteTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  void UpdateKey(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  void UpdateTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  bool HasRowKey(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  // Whether the index holds the key of every word of the row.
  bool HasRowTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  bool KeyExists(TBRNIndexLayoutKeyValues& Key, int32_t Index, int32_t ExceptRow);
  // Numbers the row inserts of this manager (InsertRow begins each with a
  // new number). A unique key's check of an insert hands the current
  // number to its index navigator, whose insert of the same row's key then
  // takes the check's search (see TBRNIndexNavigator::ContainsKey).
  uint64_t BeginRowInsert() { return ++rowInserts_; }
  uint64_t GetRowInsert() const { return rowInserts_; }
  bool LockReferencedKey(int32_t Index);
  void ReleaseReferencedKeyLocks();
  // ---- The index build: TBRNTableRebuild, whose header states the
  // contract (AddIndex, ClearIndex, RebuildIndex, CancelIndexChange and
  // DropIndex above delegate there too).
  bool BuildIndex(int32_t Index, bool StopOnCancel, bool Repair);
  void BackupIndexFile();
  void BackupIndexFileForAdd();
  void RestoreIndexFile();

  // ---- Column values (Values: row values of the table's columns), the
  // assignment delegated to TBRNTableRowChanges
  void AssignIdentityValues(TBRNRowValues& Values);
  // Generated columns that All, a function call in their expression or a
  // modified value (a source column changed) asks for.
  void ComputeGeneratedColumns(TBRNRowValues& Values, bool All);
  // DEFAULT values of NULL columns.
  void ComputeColumns(TBRNRowValues& Values) override;

  // ---- Constraints and row changes. The checks are the table's constraint
  // checks (TBRNTableConstraintChecks), whose header states their contract
  // (check types: 0 insert, 1 update, 2 delete, 4 a stored row); the row
  // changes (InsertRow, UpdateRow, DeleteRow, EmptyTable and the value
  // assignment above) are TBRNTableRowChanges', whose header states theirs.
  void CheckRowConstraints(TBRNRowValues& Values, int32_t Row, int32_t Type, bool ForeignKeysOnly);
  void CheckConstraint(TBRNConstraint* Constraint, TBRNRowValues& Values, int32_t Row, int32_t Type,
                       bool ForeignKeysOnly);
  // Answers false when the user cancelled.
  bool CheckConstraintsPass(int32_t Mode, const std::string& Detail,
                            const std::string& ErrorPattern);
  bool EmptyTable(bool SkipScan) override;
  // The published-update record of a row change (Operation 0 insert, 1
  // update, 2 delete) of a published table, called inside the change's
  // operation before the row file is touched (for update and delete with
  // the row navigator on the stored row). See the publishing section below.
  virtual void WritePublishedUpdate(int32_t Operation, TBRNRowValues& Values);
  // 1004 "The %s %s in the %s %s cannot be NULL", or the column's own code
  // and message.
  [[noreturn]] virtual void RaiseColumnNotNull(TBRNColumn* Column);
  // 1004 "The %s %s for the %s %s has been violated (%s)", or the
  // constraint's own code and message.
  [[noreturn]] virtual void RaiseConstraintViolation(TBRNConstraint* Constraint,
                                                     const std::string& Detail);
  // 402 "The %s %s must be open in order to perform this operation (%s)"
  // with "CHECK CONSTRAINT".
  [[noreturn]] virtual void RaiseReferencedTableNotOpen(TBRNBaseTable* Table);

  // ---- Publishing and update records (BEGIN)
  // A published table logs every row change as a record in its
  // published-updates file (little-endian; a string is an int32 length and
  // the characters):
  //   int32 site count N, N site IDs (the PublishIDs of the tables the
  //   change passed through, this table's last), int32 operation (1
  //   insert, 2 update, 3 delete), int64 timestamp, for update and delete
  //   the key block (the primary-key columns of the stored row before the
  //   change), for insert and update the column block (the new values:
  //   with PublishColumnMode 0 the modified columns, with 1 every column;
  //   Internal columns never). A block is an int32 count, then per column
  //   its name, int32 data type, int32 subtype and the value's stream form.
  // Records read from an update file are untrusted: every count and length
  // is checked against the bytes that remain before it is used; damage
  // raises RaiseUpdateFileReadError.
  //
  // Publishes the table (the manager closed): Published with a new
  // PublishID, the published-updates file created, the column mode set, the
  // structure checksum recomputed. The catalog update is the caller's.
  void PublishTable(int32_t ColumnMode);
  // Unpublishes the table (the manager closed): the published-updates file
  // kept as its ".Old" copy and deleted, Published cleared.
  void UnpublishTable();
  // Empties the published-updates file and flushes it (OS flush); the
  // manager open.
  void EmptyPublishedUpdates();
  // Writes every record of the log as an int32 length and the record
  // (deflated at Compression when above 0) through Write, which answers
  // whether it wrote all it was given (false raises
  // RaiseUpdateFileWriteError). Counter grows by the log bytes each record
  // used; progress is Counter / Total. Answers false when the user
  // cancelled. LastTimestamp: the last record's timestamp (unchanged with
  // no record). Failures other than 1304 become RaiseSaveUpdatesUnknownError.
  using TBRNUpdateWriter = TBRNTablePublisher::TBRNUpdateWriter;
  bool WriteUpdateRecords(const TBRNUpdateWriter& Write, int64_t& Counter, int64_t Total,
                          int64_t& LastTimestamp, int32_t Compression);
  // Reads one int32-length-prefixed record from Source's position into the
  // update record (inflated when Compression is above 0, at most
  // MaxInflated bytes, beyond which RaiseUpdatesBufferExceeded); Counter
  // grows by the bytes consumed, which are answered. A length that is
  // negative or runs past Source's end raises RaiseUpdateFileReadError.
  // Failures other than 1305 become RaiseLoadUpdatesUnknownError.
  static constexpr int32_t kMaxUpdateRecordSize = TBRNTablePublisher::kMaxUpdateRecordSize;
  int64_t ReadUpdateRecord(TBRNMemoryStream& Source, int64_t& Counter, int32_t Compression,
                           int32_t MaxInflated = kMaxUpdateRecordSize);
  // The update record read last (for a caller that fills it itself).
  TBRNMemoryStream& GetUpdateRecord();
  // The timestamp of the update record (read error when damaged).
  int64_t ReadRecordTimestamp();
  // Remembers the position of the table's declared primary-key index;
  // none (or only the internal "__PrimaryKey" on the row identifier)
  // raises RaiseNoPrimaryKey.
  void CheckPrimaryKey();
  // Applies the update record by primary key (CheckPrimaryKey first; the
  // manager open). A record whose sites include this table's PublishID is
  // skipped. Answers whether the record changed a row.
  bool ApplyUpdateRecord(bool IgnoreMissing);
  // The same, 1305 errors passing unchanged and any other failure wrapped
  // by RaiseLoadUpdatesUnknownError.
  bool ApplyUpdateRecordSafe(bool IgnoreMissing);
  // Applies the int32-length-prefixed records of Stream (from its
  // position) while fewer than ByteCount bytes are consumed; a record that
  // runs past ByteCount or Stream's end raises RaiseUpdateFileReadError.
  void ApplyUpdateRecords(TBRNMemoryStream& Stream, bool IgnoreMissing, int64_t ByteCount);
  // The update record as rows of an updates table (columns: row ID,
  // TableName, UpdateType, UpdateTimeStamp, Manifest, KeyData, RowData),
  // inserted through InsertRowWithTriggers of UpdatesTable: one row per
  // record, KeyData for update and delete, RowData for insert and update.
  void RecordToRow(TBRNVirtualTableManager& UpdatesTable);
  // Reads one block of the update record at its position as
  // "<column>: <value>" lines (CR LF after each).
  void FormatColumnValues(TBRNMemoryStream& Record, std::string& Text);
  // Error details (1304 through the environment's RaiseSaveUpdatesError,
  // 1305 through RaiseLoadUpdatesError), the table named by kind and name.
  [[noreturn]] void RaiseNotPublished();
  [[noreturn]] void RaiseUpdateFileWriteError();
  [[noreturn]] void RaiseSaveUpdatesUnknownError(const std::string& Message);
  [[noreturn]] void RaiseNoPrimaryKey();
  [[noreturn]] void RaiseUpdatesBufferExceeded();
  [[noreturn]] void RaiseUpdateFileReadError();
  [[noreturn]] void RaiseUpdateMetadataMismatch(TBRNColumn* Column);
  [[noreturn]] void RaiseUpdateRowNotFound(const std::string& KeyText);
  [[noreturn]] void RaiseLoadUpdatesUnknownError(const std::string& Message);
  // ---- Publishing and update records (END)

  // ---- Helpers of the maintenance and session Parts (the manager open
  // unless said otherwise)
  // The name of the table's file of Kind (folder included), of its flush
  // journal (storage/files/flush_journal.h), and the kinds of the files in
  // use, rows first; the manager may be closed.
  std::string GetFileName(TBRNTableFileKind Kind) const;
  std::string GetFlushJournalName() const;
  std::vector<TBRNTableFileKind> GetFileKindsInUse() const;
  // Sizes on disk of the row, index and BLOB files, plus the
  // published-updates file when asked and published; the manager may be
  // closed.
  int64_t GetFilesSize(bool WithPublished);
  // Block size times block count of the published-updates file; 0 when not
  // published.
  int64_t GetPublishedUpdatesSize();
  // Every file in use exists on disk; the manager may be closed.
  bool FilesExist();
  bool OldCopiesExist();
  // Opens every file in use. HeadersMayStand: the caller holds the Read
  // lock (or a lock covering it), so the headers kept from the last close
  // (takeKeptMembers) stand without a read when the table's change
  // sequence shows no writer since; otherwise every header is read.
  void OpenFiles(bool HeadersMayStand = false);
  // Opens every file through its kept handle with its kept header, without
  // the Read lock, when the change sequence still has the value the kept
  // headers belong to; false (every file closed again, kept as before)
  // when it cannot, and the caller opens them under the lock.
  bool openKeptFilesUnlocked();
  // REPAIR's end: the mended files are synced and the table's mark of
  // unsynced writes goes (see storage/files/unsynced_mark.h).
  void SyncAndClearUnsyncedMark();
  // The database's close of a table its session wrote without the
  // operating-system flush (TBRNTableEnvironment::NoteUnsyncedWrites), on
  // the closed manager: when the table's mark of unsynced writes exists
  // and its Transaction and Write locks are free at once (no other session
  // or process is writing or reading it), syncs its files and then removes
  // the mark, so that a clean stop leaves nothing for a restart to report;
  // otherwise, or when a sync fails, the mark stays.
  void ClearUnsyncedMark() noexcept;
  void OpenOrCreateFiles();
  void InitFileHeaders();
  // Closes every file, going on past a failure and raising the first one.
  void CloseFiles();
  void RefreshFiles();
  // Outside a transaction, re-reads the headers of shared files.
  void RefreshFilesIfShared();
  void ReloadFileHeaders();
  void MarkFilesChanged();
  // Takes over the header counters of Other's files (a rebuilt table).
  void CopyFileHeaders(TBRNTableManager& Other);

  // ---- TBRNTableFileHost
  std::string GetTableName() const override;
  std::string GetFileTableName() const override;
  std::string GetTableKindName() const override;
  std::string GetFolder() const override;
  std::string FolderPathOf(std::string_view name, std::string_view extension) const override;
  uint32_t GetStructureChecksum() const override;
  bool IsEncrypted() const override;
  bool IsTransient() const override;
  bool IsTemporary() const override;
  bool IsReadOnly() const override;
  void SetReadOnly() override;
  bool SkipWriteCheck() const override;
  bool SkipStructureCheck() const override;
  bool IsCreatedByEngine() const override { return creatingFiles; }
  bool HoldsExclusiveLock() const override;
  bool HoldsTransactionLock() const override;
  void BeginRead() override;
  void BeginDeferredRead() override;
  void EndRead() override;
  // Asks the next open (DoOpen) of this manager to keep the Read lock under
  // which it read every file's header, as a read bracket of the caller's
  // (BeginRead once, the counters known current), so that a first read
  // right after the open needs neither the lock nor the counters again.
  // The open keeps it only where it took the lock itself, finds no mark of
  // a swap or a rename to recover (those are looked at under the lock
  // then) and no database transaction runs. Any open clears the request.
  // EndOpenRead ends the kept bracket (nothing when none was kept); a close
  // ends it too.
  void KeepReadOfNextOpen() { locking_.RequestOpenRead(); }
  bool KeptOpenRead() const { return locking_.KeptOpenRead(); }
  void EndOpenRead();
  void BeginWrite() override;
  void EndWrite() override;
  bool TableHasChanged() override;
  const TBRNDigest& GetSignatureDigest() const override;
  bool IsValidSignature(const TBRNDigest& digest) const override;
  const TBRNDigest& GetEncryptionDigest() const override;
  std::string GetFileExtension(TBRNTableFileKind kind) const override;
  void LogMessage(const std::string& text) override;
  void WriteWarningEvent(const std::string& text) override;
  bool UpdateProgress(int32_t percent) override;
  [[noreturn]] void RaiseBackupError(const std::string& text) override;
  [[noreturn]] void RaiseRestoreError(const std::string& text) override;
  void BeginProgress() override;
  void EndProgress() override;
  void AdvanceTimestamp(int64_t timestamp) override;

  // ---- TBRNIndexFileHost
  int32_t GetIndexCount() override;
  const TBRNIndexKeyLayout* GetIndexLayout(int32_t i) override;
  void SetRebuildNeeded(int32_t i, bool value) override;
  int32_t GetIndexPageSize() const override;
  int32_t GetMaxIndexBufferSize() const override;
  bool IsSystemTable() const override;
  int32_t GetRowFileLastBlock() override;

  // ---- Verification and repair (BEGIN): TBRNTableVerification, whose
  // header states the contract.
  bool VerifyTable(bool& ErrorsFound, bool Repair, bool StructureOnly);
  bool VerifyFiles(bool& ErrorsFound, bool Repair);
  // Whether this manager's repair open put the table back from its journal
  // of unsynced writes since the last call (which forgets it).
  bool TakeUnsyncedPutBack() { return std::exchange(unsyncedPutBack_, false); }
  void LogVerificationError(const std::string& Message, const std::string& SubObjectKind,
                            const std::string& SubObjectName, bool Repair);
  void ReportVerifyStatus(const std::string& Detail) override;
  // ---- Verification and repair (END)

  // ---- Optimisation, working copies and alteration (BEGIN): the steps
  // are TBRNTableRebuild's, whose header states their contracts.
  bool OptimizeTable(TBRNTableManager& Target, int32_t Index);
  bool CopyPublishedUpdates(TBRNTableManager& Target);
  bool AlterRowsFull(TBRNTableManager& Target);
  bool AlterRowsInPlace(TBRNTableManager& Target);
  bool CheckAlteredConstraints(TBRNBaseTable* NewDefinition);
  bool RebuildIndexes(TBRNTableManager& Target);
  bool CopyIndexFile(TBRNTableManager& Target);
  bool AlterConstraintIndexes(TBRNTableManager& Target, const std::vector<int32_t>& Kept);
  void ApplyIdentityRestarts(TBRNBaseTable* NewDefinition);
  void StampStructureChecksum(uint32_t Checksum, uint8_t Selection = kTableFilesAll);
  bool BuildIndexFromRows(TBRNTableManager& Source, int32_t Index);
  void BuildConstraintIndex(TBRNConstraint* Constraint, TBRNIndex* Index);
  TBRNIndex* NewConstraintIndex(TBRNConstraint* Constraint);
  bool AddConstraintFromRows(TBRNTableManager& Source, TBRNConstraint* Constraint);
  void CheckRequiredColumns(TBRNBaseTable* Definition, TBRNRowValues& Row);
  void CheckChangedChecks(TBRNBaseTable* Definition, TBRNRowValues& Row);
  // The swap mark of a table: a file next to the table's files (the rows
  // file's name with ".Swap") that exists from before the first file of an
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
  // existed) is read as before.
  void NoteSwapDefinition();
  // Whether the mark holds a definition digest that is not the catalog's.
  bool SwapDefinitionDiffers();
  // Ends the swap: every ".Old" copy of the table goes (the previous files
  // are no longer needed once the change is complete, or once they were
  // put back), then the mark. Nothing without a mark. The manager may be
  // open (an open that finds the mark of a swap that ended).
  void EndFileSwap();
  bool FileSwapPending();
  // Syncs every file of the table and ends its epoch of unsynced writes
  // (storage/files/unsynced_mark.h); the caller holds the table's Write or
  // Exclusive lock. The file error when a sync or the removal fails.
  // folderInBatch: as for EndUnsyncedEpoch (storage/files/unsynced_mark.h).
  void SyncAndEndUnsyncedEpoch(bool folderInBatch = false);
  // Puts the table's files back together after a swap that a crash cut
  // short (its mark still there): every ".Old" copy is put back when a
  // file in use is missing, or when Mismatch (the files fail the header
  // checks against the catalog definition, structure checksum or
  // encryption: an ALTER whose catalog commit never happened), and the
  // mark goes. Answers whether anything was put back, and logs it as a
  // warning event. The manager is closed; the caller holds the table's
  // Transaction lock.
  bool RecoverInterruptedSwap(bool Mismatch);
  // The rename marks of RENAME TABLE: one file beside each name's files
  // (the rows file's name with ".Rename") holding the other name. Both
  // exist, durable, from before the first file moves until the catalog
  // holds the new name (or, after a failed commit, the files are back).
  // While the mark of the catalog's name exists, each file of the table is
  // under one of the two names, and an open gathers them under the
  // catalog's name: that finishes a committed rename and undoes one that
  // was not. Begin runs while the table has its old name; End, with the
  // table under the name it keeps, deletes the other name's mark (when it
  // names this one) and then this name's. The manager is closed. Begin
  // advances the table's change sequence first, as BeginFileSwap does.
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
  // ---- Optimisation, working copies and alteration (END)

 protected:
  bool GetLoadingUpdates() override;

 private:
  // The file managers of one table, in use or made for one call.
  struct FileManagers {
    std::unique_ptr<TBRNRowsetManager> Rows;
    std::unique_ptr<TBRNIndexManager> Indexes;
    std::unique_ptr<TBRNBlobManager> Blobs;
    std::unique_ptr<TBRNPublishedUpdatesManager> PublishedUpdates;
    // Rows, indexes, BLOBs, published updates: those made.
    std::vector<TBRNTableFileManager*> All;
    std::vector<TBRNTableFileManager*> Selected(uint8_t Selection) const;
  };

  std::string schemaName() const;
  // GetFileTableName without a copy: the definition's name, valid while
  // the definition is.
  const std::string& fileTableName() const;
  // The flush journal's use by the repair open.
  // The name of the mark of unsynced writes (storage/files/unsynced_mark.h)
  // of this table's files under the table name given.
  std::string unsyncedMarkOf(const std::string& TableName) const;
  void rollBackInterruptedFlush();
  // REPAIR's open after a restart: the epoch of unsynced writes put back
  // from its journal (storage/files/unsynced_mark.h); notes it in
  // unsyncedPutBack_.
  void putBackUnsyncedEpoch();
  // At the end of a swap (live: the one this manager began, under its
  // exclusive lock) or a put-back of its copies: see the definition.
  void settleUnsyncedEpochOfSwap(bool live);
  // The interrupted write of a table that a machine restart stopped while
  // its files held unsynced writes (storage/files/unsynced_mark.h): error
  // 100 at the first open of this manager, as for a write-in-progress flag.
  void checkUnsyncedMark();
  // The table's statement journal (the one journal of a long change's
  // flushes), and the recovery of a statement that a stop cut short: with
  // onlyGoneOwner only when its process is gone (an open), else whenever
  // the journal applies (under the Transaction lock, which its owner
  // would hold). Under the Transaction and Write locks, the files closed
  // or their caches dropped after it. True when the table was put back.
  std::string statementJournalName() const;
  bool rollBackInterruptedStatement(bool onlyGoneOwner);
  // rollBackInterruptedStatement(true) under the table's Transaction and
  // Write locks; a Read lock the caller holds (readHeld) is given back for
  // the recovery and taken again after, also when the recovery fails.
  // Whether it undid a statement.
  bool recoverStatementAroundRead(bool readHeld);
  // Whether a statement journal whose owner is gone (no opening holds its
  // owner lock, see owner_lock.h) lies beside the files (one look for the
  // file; read only when it is there).
  // rowsFileName: GetFileName(Rows), of which the journal's name derives.
  // The look is spared while the members kept at the last close know that
  // none lies there (see TKeptMembers::JournalAbsentSequence), and its
  // finding is noted for the next close (journalAbsentAt_).
  bool statementLeftByGoneProcess(const std::string& rowsFileName);
  // At the start of a table transaction, under its Transaction lock.
  void recoverStatementOfOthers();
  // A manager that stays open between statements (KeepTablesOpen, a
  // cursor) opens no more: at its look for changes it puts back a
  // statement journal that a statement of this process left (see
  // StatementJournalLeft), before it reads what that statement flushed.
  void recoverLeftStatement();
  // Runs written under the table's Transaction and Write locks, then
  // afterWrite (when given) under the Transaction lock alone; each lock is
  // given back however the work ends.
  void underTransactionLocks(const std::function<void()>& written,
                             const std::function<void()>& afterWrite = nullptr);
  void buildLayouts();
  FileManagers makeFileManagers();
  void createMembers();
  void freeMembers() noexcept;
  // A closed manager of a stored table keeps what createMembers made (the
  // file managers with their files closed and caches emptied, the
  // navigators, key buffers, lock lists and work buffers) for its next
  // open, which would otherwise make them all again: that costs more than
  // the rest of a small statement's open. They are taken again only while
  // they still fit the table: the environment's definition generation has
  // not moved since they were made (no catalog load, reload or save in
  // between) and the definition's storage facts are still the ones they
  // were made from; otherwise they go and the open makes new ones.
  struct TDefinitionFacts {
    const void* Columns = nullptr;
    const void* Indexes = nullptr;
    const TBRNFileManager* Files = nullptr;
    uint32_t StructureChecksum = 0;
    int32_t ColumnCount = 0;
    int32_t IndexCount = 0;
    int32_t RowSize = 0;
    int32_t MaxRowBufferSize = 0;
    int32_t IndexPageSize = 0;
    int32_t MaxIndexBufferSize = 0;
    int32_t BlobBlockSize = 0;
    int32_t MaxBlobBufferSize = 0;
    int32_t PublishBlockSize = 0;
    int32_t MaxPublishBufferSize = 0;
    bool System = false;
    bool Encrypted = false;
    bool Published = false;
    bool Blobs = false;
    bool operator==(const TDefinitionFacts&) const = default;
  };
  struct TKeptMembers;
  TDefinitionFacts definitionFacts() const;
  // Whether the members in use may be kept at this close: made in the
  // present generation from the present facts, and none of them changed
  // in place since (an index added, dropped or replaced while open).
  bool membersKeepable() const;
  // Moves the members in use into keptMembers_ (the files are closed);
  // frees them when they cannot be kept.
  void keepMembers() noexcept;
  // Moves the kept members back into use when they still fit; false (and
  // nothing kept any more) otherwise. rowsFileName: GetFileName(Rows).
  bool takeKeptMembers(const std::string& rowsFileName);
  // Exchanges the members in use (and what they were made from) with
  // kept's: one list of the members for keeping and taking.
  void swapMembers(TKeptMembers& kept) noexcept;
  void dropKeptMembers() noexcept;
  // Whether the kept members, freed of the definition (ForgetDefinition),
  // can serve the definition now bound (see TakeDefinition).
  bool keptMembersFit(const TKeptMembers& kept) const;
  // ---- TBRNTableLockingHost: the table's locks through the environment,
  // its change sequence, and the counters of the row, index and BLOB files.
  bool LockTable(uint8_t LockType) override;
  void UnlockTable(uint8_t LockType) override;
  TBRNChangeSequence LookUpChangeSequence() override;
  bool HeldCountersCurrent() override;
  bool ReadChangedHeaders() override;
  // Runs Work; the file layer's bare write-incomplete error becomes this
  // table's RaiseWriteIncomplete.
  template <typename Work>
  void surfacingWriteIncomplete(Work&& Work_);
  bool refreshSystemTable(bool Refresh);
  void fillSystemTable();
  TBRNCompressionManager& compression();
  bool inFileTransaction() const;
  // Registers with the row changes.
  friend class TBRNRowAppender;
  // ---- Per-row services
  // std::logic_error unless the files are open.
  void requireFiles(const char* Operation) const;
  // Positions the row navigator on Row, repeating a read another writer
  // restarted; false when Row lies outside the row file.
  bool gotoRow(int32_t Row);
  // Copies the navigator's current row into Target (with the row header
  // when Target is bound to a row of this file).
  void copyCurrentRow(TBRNRowValues& Target);
  // Releases both lock lists' bytes, going on past a failure.
  bool releaseAllRowLocks();
  // Rows a transaction appends keep their lock bytes until it ends. Taking
  // one byte per row costs a system call each way, so an append at the end
  // of the row file takes the bytes of the rows that may follow it at once,
  // as one range (a run). No other session can append to the table while
  // the transaction holds its Transaction lock, so the bytes ahead belong to
  // rows only this transaction can create. A run's bytes are released
  // together at the end of the transaction, or later when a holder still
  // has one of its rows then.
  struct TNewRowRun {
    int32_t First;
    int32_t Count;
  };
  // ---- TBRNTableRowChangesHost (LockTable, UnlockTable and
  // InFileTransaction are the other hosts' too).
  void KeepInsertedRowLocked(int32_t Row) override;
  void ClearCurrentRows() override;
  // The run whose bytes hold Row, or nullptr.
  const TNewRowRun* runOfRow(int32_t Row) const;
  // Gives up Row's byte, whose records are gone; a byte of a run is given up
  // with its run once the transaction is over and no holder has a row of it.
  bool unlockRowByte(int32_t Row);
  // Releases the runs no holder has a row of (every run when All).
  bool releaseNewRowRuns(bool All);
  // A shared close leaves a journal that nothing can need on disk instead
  // of deleting it (each delete and the next flush's making of it again
  // cost more than the rest of a small statement): its name and the
  // change counter of every file as this manager saw them last. The
  // manager deletes it when it goes or its database closes, unless another
  // flush reached the files since (deleteLeftJournal).
  struct TLeftJournal {
    std::string Name;
    std::vector<std::pair<std::string, int32_t>> Counters;
  };
  std::unique_ptr<TLeftJournal> leftJournal_;
  void leaveJournal() noexcept;
  void deleteLeftJournal() noexcept;
  void releaseRowLockQuietly(int32_t Row) noexcept;
  // A new navigator and key buffer for index i over its layout.
  void makeIndexMembers(int32_t i);
  // Keeps a layout that pages may still name alive until the manager goes.
  void retireLayout(std::unique_ptr<TBRNIndexKeyLayout> Layout);
  // ---- TBRNTableRebuildHost: the index members as the index build
  // changes them.
  bool InFileTransaction() const override;
  std::vector<const TBRNIndexKeyLayout*> LayoutsInForce() const override;
  void PutBackLayouts(const std::vector<const TBRNIndexKeyLayout*>& InForce) override;
  void AddIndexMembers(TBRNIndex* Index, int32_t i, bool Known) override;
  void ForgetIndexMembers(int32_t i) noexcept override;
  void MakeIndexMembers(int32_t i) override;
  void RenewLayout(int32_t i, TBRNIndex* Index) override;
  void ReserveRetiredLayout() override;
  void RemoveIndexMembers(int32_t i) override;
  TBRNTableRebuild& RebuildOf(TBRNTableManager& Other) override;

  // GetFolder's answer from the open to the close; empty while closed.
  std::string openFolder_;
  // Advances the table's change sequence before a swap or rename makes its
  // marks, so that a manager whose kept sequence is unchanged knows that no
  // mark appeared since it last looked; a process stopped after the
  // advance leaves it advanced, and the next open looks again.
  void announceFileMarks();
  // Once the swap's mark durably names the new definition beside complete
  // copies: the swap's flushes need no mark of unsynced writes.
  void coverSwapFlushes();
  // The open TCopySyncGroup's list of copies to sync.
  std::vector<std::unique_ptr<TBRNFileStream>>* copySyncs_ = nullptr;
  TCopySyncGroup* copyGroup_ = nullptr;
  // See WholeOldCopies.
  uint8_t wholeCopies_ = 0;
  // The kTableFile bit of one of this manager's file managers (0: none).
  uint8_t fileBitOf(const TBRNTableFileManager* file) const;
  // Syncs the folder owed, if any.
  void syncEpochFolderOwed();
  // What the members in use were made from (see TKeptMembers).
  uint64_t membersGeneration_ = 0;
  // Given by takeKeptMembers to the open's OpenFiles, then cleared: the
  // sequence value the kept files' headers belong to (see TKeptMembers).
  struct TKeptHeaders {
    TBRNChangeSequence Changes;
    uint64_t Sequence = 0;
  };
  TKeptHeaders keptHeaders_;
  TDefinitionFacts membersFacts_;
  std::unique_ptr<TKeptMembers> keptMembers_;
  std::vector<std::unique_ptr<TBRNIndexKeyLayout>> layouts;
  // layouts[Index], or the structure mismatch (100) for a number outside
  // them.
  TBRNIndexKeyLayout& layoutAt(int32_t Index) const;
  [[noreturn]] void raiseNoSuchIndex(int32_t Index) const;
  std::unique_ptr<TBRNRowsetManager> rowsetFile;
  std::unique_ptr<TBRNIndexManager> indexFile;
  std::unique_ptr<TBRNBlobManager> blobFile;
  std::unique_ptr<TBRNPublishedUpdatesManager> publishedUpdatesFile;
  std::vector<TBRNTableFileManager*> files;
  TBRNTableFileSet fileSet;
  std::unique_ptr<TBRNRowsetNavigator> rowNavigator;
  std::vector<std::unique_ptr<TBRNIndexNavigator>> indexNavigators;
  std::vector<std::unique_ptr<TBRNIndexLayoutKeyValues>> indexKeys;
  std::unique_ptr<TBRNRowLocks> rowLocks;
  std::unique_ptr<TBRNRowLocks> transactionRowLocks;
  std::unique_ptr<TBRNRowLocks> referencedKeyLocks;
  // Disjoint, in ascending row order.
  std::vector<TNewRowRun> newRowRuns_;
  // Work buffers: the compressed form of BLOB data, and a published-update
  // record with its compressed form.
  std::unique_ptr<TBRNMemoryStream> blobBuffer;
  std::unique_ptr<TBRNMemoryStream> updateBuffer;
  std::unique_ptr<TBRNMemoryStream> compressedUpdateBuffer;
  std::unique_ptr<TBRNCompressionManager> compressor;
  // The Read, Write and Transaction locks of the table, the counted
  // brackets over them and the detection of other writers' changes.
  TBRNTableLocking locking_{*this};
  // The keys of rows and their upkeep (no state of its own).
  TBRNTableKeys keys_{*this};
  // The row changes, with the count of appenders alive.
  TBRNTableRowChanges rowChanges_{*this, *this};
  // HasChanged(true) when the change sequence moved (RefreshIfChanged).
  bool refreshChanged();
  int32_t progressDepth = 0;
  // BeginRowInsert's count.
  uint64_t rowInserts_ = 0;
  // Re-entrancy guards of the system-table refresh.
  bool fillingSystemTable = false;
  bool reloadingSystemSource = false;
  // Layouts replaced or dropped while open (cached pages may still name
  // them).
  std::vector<std::unique_ptr<TBRNIndexKeyLayout>> retiredLayouts_;
  // The update records of the table (made at the first need); declared
  // after the files, so that its work rows go before them.
  std::unique_ptr<TBRNTablePublisher> publisher_;
  TBRNTablePublisher& publisher();
  // The index build, with the backup of the index file that this open
  // took.
  TBRNTableRebuild rebuild_{*this, *this};
};

// The table managers of one database. CreateManager makes the manager of
// a query-result table through the registered table object factory, and a
// TBRNTableManager for every other base table. Used by the session's thread
// only.
class TBRNTableManagers : public TBRNSchemaObjectManagers {
 public:
  using TBRNSchemaObjectManagers::TBRNSchemaObjectManagers;
  ~TBRNTableManagers() override;

  std::unique_ptr<TBRNSchemaObjectManager> CreateManager(
      TBRNPrivilegedSchemaObject* CatalogObject) override;
  int32_t GetCapacity() const override { return 4096; }

  // Whether Table holds the result of a query: a Transient table, not a
  // System one, whose first column is the Internal row-ID column (what
  // DefineResultTable makes).
  static bool IsQueryResultTable(const TBRNBaseTable* Table);

  // The managers of query result tables, kept for the next results of this
  // list's session (see TBRNTableManager::TakeDefinition); no other
  // session's list ever holds them.
  // Releases Table's manager as ReleaseManager does, unless Table is a
  // query result table whose manager is closed without users: that one is
  // kept (bound to no table) among the last few so kept. Call it before
  // Table is freed. A failure to keep it frees it; never raises.
  void ReleaseResultManager(TBRNBaseTable* Table) noexcept;
  // Before GetManager or OpenManager of Table, a query result table without
  // a manager: registers a kept manager for it (preferring one whose kept
  // members fit its row size). A kept manager that cannot take Table is
  // freed and nothing is registered, so that a new one is made; never
  // raises.
  void ReuseResultManager(TBRNBaseTable* Table) noexcept;
  // Frees the kept managers (the database closes).
  void DropKeptResultManagers() noexcept;
  // TBRNTableManager::LetGoReplacedFiles on every registered manager.
  void LetGoReplacedFiles() noexcept;
  // How many managers are kept now.
  size_t KeptResultManagerCount() const { return keptResults_.size(); }

  // The database transaction over every registered table manager. Start
  // joins the open ones; a failure rolls back the ones that joined.
  // Commit writes the changes of every stored table as one flush, atomic
  // across the tables (see commit_record.h); when that fails every table
  // is as before and the transaction goes on. Then each manager ends its
  // part. Commit's end and rollback go on past a failing manager and raise
  // the first failure.
  void StartDatabaseTransaction();
  void CommitDatabaseTransaction();
  void RollbackDatabaseTransaction();

 private:
  // Made at the first commit over several tables, deleted with the
  // managers.
  std::unique_ptr<TBRNCommitRecord> commitRecord_;
  // The kept result managers, the latest last.
  std::vector<std::unique_ptr<TBRNTableManager>> keptResults_;
};

}  // namespace brn
