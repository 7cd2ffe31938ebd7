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
#include "storage/rows/row_file.h"
#include "storage/tables/table_constraint_checks.h"
#include "storage/tables/table_file_context.h"
#include "storage/tables/table_file_swap.h"
#include "storage/tables/table_index_build.h"
#include "storage/tables/table_keys.h"
#include "storage/tables/table_locking.h"
#include "storage/tables/table_members.h"
#include "storage/tables/table_publisher.h"
#include "storage/tables/table_recovery.h"
#include "storage/tables/table_row_access.h"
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

// One session's manager of one base table of a local database: it owns the
// table's files (rows and indexes always, BLOBs only with BLOB or CLOB
// columns, published updates only while the table is published) with their
// file set, navigators, key buffers and row-lock lists; it opens and closes
// them under the table's locks in the database lock file, takes part in
// table-level and database-level transactions, and notices changes other
// sessions and processes made. Its files' host is its TBRNTableFileContext.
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
// the lock brackets and change detection (TBRNTableLocking), the members
// made of the definition and what a closed table keeps and trusts of them
// (TBRNTableMembers), the recovery of what a stop left in the files
// (TBRNTableRecovery), the host of its files (TBRNTableFileContext), the
// published-update records (TBRNTablePublisher), the keys of rows and
// their upkeep (TBRNTableKeys), the row locks and row access
// (TBRNTableRowAccess), the swap and rename of its files with their marks
// (TBRNTableFileSwap), the index build (TBRNTableIndexBuild), the
// constraint checks (TBRNTableConstraintChecks), the row changes with the
// values they assign and the batched appender (TBRNTableRowChanges).
// Callers reach each through its accessor below; the overrides of the base
// classes delegate there. VERIFY and REPAIR (TBRNTableVerification) and the
// steps of OPTIMIZE and ALTER (TBRNTableRebuild) stand above the manager:
// their callers make them over it.
//
// Used by the session's thread only.
class TBRNTableManager : public TBRNVirtualTableManager,
                         public TBRNRowsetHost,
                         public TBRNTableManagerFlags,
                         private TBRNTableLockingHost,
                         private TBRNTableRowChangesHost {
 public:
  // Neither is owned; both outlive the manager.
  TBRNTableManager(TBRNTableEnvironment& Environment, TBRNBaseTable* Table);
  ~TBRNTableManager() override;

  TBRNBaseTable* GetBaseTable() const { return static_cast<TBRNBaseTable*>(GetTable()); }
  // The file manager of the table's schema.
  TBRNFileManager* GetFileManager() const;
  bool UsesBlobFile() const;
  bool UsesPublishedUpdatesFile() const;
  // What the manager makes of its definition and keeps across a close
  // (TBRNTableMembers, whose header states what a closed table may keep
  // and trust).
  TBRNTableMembers& Members() { return members_; }
  const TBRNTableMembers& Members() const { return members_; }
  // The recovery of what a stop left in the table's files and the end of
  // its epoch of unsynced writes (TBRNTableRecovery).
  TBRNTableRecovery& Recovery() { return recovery_; }
  // The files in use, rows first; empty while closed.
  const std::vector<TBRNTableFileManager*>& GetFiles() const { return members_.Files(); }
  TBRNTableFileSet& GetFileSet() { return members_.FileSet(); }
  TBRNRowsetNavigator* GetRowNavigator() const { return members_.RowNavigator(); }
  // Index i of the table's indexes (0 <= i < count), while open. A number
  // outside the table's indexes comes from a plan or a file made under
  // another definition than the one open: it raises the structure mismatch
  // (100), never a standard exception.
  TBRNIndexNavigator* GetIndexNavigator(int32_t Index) const {
    return members_.IndexNavigator(Index);
  }
  TBRNIndexLayoutKeyValues* GetIndexKey(int32_t Index) const { return members_.IndexKey(Index); }

  // Set while the engine itself makes the table's files (CREATE TABLE, a
  // working copy): a file created then is not reported as recreated, and
  // ".Old" copies beside missing files are kept ones (CREATE TABLE keeps
  // the files it finds under the name), not the half of a cut swap, unless
  // a swap is pending.
  void SetCreatingFiles(bool Value) { creatingFiles_ = Value; }
  bool GetCreatingFiles() const { return creatingFiles_; }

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
  int32_t KeptRowSize() const { return members_.KeptRowSize(); }

  // ---- TBRNSchemaObjectManager
  bool GetKeepOpen() override;
  // The flush journal a shared close left, when nothing can need it, and
  // the members kept for the next open (see TBRNTableMembers).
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
  void LetGoReplacedFiles() noexcept override;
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
  TBRNRowsetManager* GetRowsetManager() override { return members_.Rows(); }
  TBRNIndexManager* GetIndexManager() override { return members_.Indexes(); }
  TBRNBlobManager* GetBlobManager() override { return members_.Blobs(); }
  TBRNPublishedUpdatesManager* GetPublishedUpdatesManager() override {
    return members_.PublishedUpdates();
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
  TBRNColumns* GetColumns() override { return GetBaseTable()->Columns.get(); }
  TBRNIndexes* GetIndexes() override { return GetBaseTable()->Indexes.get(); }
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
  // See TBRNTableRowAccess::UnlockRows.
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
  // The same for the table-level transaction this manager owns: the file
  // set its CommitTransaction would flush with changes of a stored table
  // in one flush of its own (no flush of the change came before, so that
  // no statement journal holds part of it); null otherwise.
  TBRNTableFileSet* GetTransactionCommitFiles();
  // Renames the selected files (the manager closed); a failure renames the
  // ones done back.
  virtual void RenameFiles(const std::string& NewName, uint8_t Selection);
  // Syncs the selected files that exist (the manager closed), the syncs at
  // once: the files of a working copy, whose flushes never sync, before a
  // swap gives them the table's names. The file error when a sync fails.
  void SyncClosedFiles(uint8_t Selection);
  // ByRename: the manager is closed and each file moves to its ".Old" copy
  // (a failure moves the ones done back); else copies of the open files (a
  // failure deletes the copies made; a copy made inside an open
  // TBRNTableFileSwap::TCopySyncGroup is synced by the group's End).
  virtual void MakeOldCopies(bool ByRename, uint8_t Selection);
  // Puts every selected copy back, going on past a failure and raising the
  // first one at the end.
  virtual void RestoreOldCopies(bool ByRename, uint8_t Selection);
  // Both act on every file in use and ignore failures (clean-up steps);
  // DeleteFiles does nothing for a Transient table, whose files go with
  // their last stream.
  virtual void DeleteOldCopies();
  virtual void DeleteFiles();

  // ---- Row locks, row state and row access: TBRNTableRowAccess, whose
  // header states the contract (LockRowForUpdate, UnlockRow, UnlockRows,
  // CheckRowCurrent, CheckRowVisible and KeepInsertedRowLocked delegate
  // there).
  TBRNTableRowAccess& RowAccess() { return rowAccess_; }

  // ---- The keys of rows and their upkeep: TBRNTableKeys, whose header
  // states the contract.
  TBRNTableKeys& Keys() { return keys_; }
  // ---- The index build, whose header states the contract (AddIndex,
  // ClearIndex, RebuildIndex, CancelIndexChange and DropIndex above
  // delegate there).
  TBRNTableIndexBuild& IndexBuild() { return indexBuild_; }

  // ---- The row changes with the values they assign: TBRNTableRowChanges,
  // whose header states the contract (InsertRow, UpdateRow, DeleteRow,
  // EmptyTable and ComputeColumns delegate there).
  TBRNTableRowChanges& RowChanges() { return rowChanges_; }
  // DEFAULT values of NULL columns.
  void ComputeColumns(TBRNRowValues& Values) override;
  bool EmptyTable(bool SkipScan) override;
  // ---- The constraint checks of row changes: TBRNTableConstraintChecks,
  // whose header states the contract. It keeps no state: each call makes
  // one over this manager.
  TBRNTableConstraintChecks ConstraintChecks() { return TBRNTableConstraintChecks(*this); }
  // The published-update record of a row change (Operation 0 insert, 1
  // update, 2 delete) of a published table, called inside the change's
  // operation before the row file is touched (for update and delete with
  // the row navigator on the stored row); the record format is the
  // publisher's (TBRNTablePublisher).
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

  // ---- Publishing and update records: TBRNTablePublisher, whose header
  // states the record format and the contracts (made at the first need).
  TBRNTablePublisher& Publisher();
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
  // (TBRNTableMembers::Take) stand without a read when the table's change
  // sequence shows no writer since; otherwise every header is read.
  void OpenFiles(bool HeadersMayStand = false);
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

  // ---- The files' host: TBRNTableFileContext, which answers the table's
  // files from the definition, the environment and the locking; the manager
  // hands it to every file manager it makes.
  TBRNTableFileContext& FileContext() { return fileContext_; }
  const TBRNTableFileContext& FileContext() const { return fileContext_; }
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
  // Whether another session or process changed any file of the table since
  // this session last looked; a true answer has emptied the caches of all
  // of them. Asked by the files (through the context) at a cache miss,
  // inside a Read bracket.
  virtual bool TableHasChanged();

  // ---- Verification and repair (BEGIN): callers make
  // TBRNTableVerification over the manager.
  // The verify start stage with the step as its detail; also the files'
  // status line (TBRNTableFileHost::ReportVerifyStatus).
  void ReportVerifyStatus(const std::string& Detail);
  // ---- Verification and repair (END)

  // ---- The file swap and rename (BEGIN): TBRNTableFileSwap, whose header
  // states the contract; the slots MakeOldCopies, RestoreOldCopies and
  // DeleteOldCopies above take part in the swap.
  TBRNTableFileSwap& FileSwap() { return fileSwap_; }
  // Before a swap or rename makes its marks: no mark is known absent, and
  // the change sequence is looked up again at the next look.
  void ForgetMarksAbsent() { members_.SetMarksAbsent(false); }
  void ForgetChangeSequence() { locking_.ForgetSequence(); }
  // ---- The file swap and rename (END)

 protected:
  bool GetLoadingUpdates() override;

 private:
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
  // Frees the members in use with the index build's backup of them.
  void freeMembers() noexcept;
  bool refreshSystemTable(bool Refresh);
  void fillSystemTable();
  // Registers with the row changes.
  friend class TBRNRowAppender;
  // PUBLISH and UNPUBLISH make the members of the closed manager and change
  // its file set; emptying the log takes the Transaction lock.
  friend class TBRNTablePublisher;
  // ---- TBRNTableRowChangesHost (LockTable, UnlockTable and
  // InFileTransaction are the other hosts' too).
  void KeepInsertedRowLocked(int32_t Row) override;
  void ClearCurrentRows() override;
  bool InFileTransaction() const override;

  // Set while the engine itself makes the table's files (SetCreatingFiles).
  bool creatingFiles_ = false;
  // The host of the files: made before them, so that it goes after them.
  // It reads the layouts, the row file and the left statement's recovery.
  friend class TBRNTableFileContext;
  TBRNTableFileContext fileContext_{*this, locking_};
  // The members; declared before the parts that use them, so that those
  // go first.
  TBRNTableMembers members_{*this, *this, locking_};
  TBRNTableRecovery recovery_{*this, locking_, members_};
  // The row locks and the runs of new rows' lock bytes, and the row access.
  TBRNTableRowAccess rowAccess_{*this};
  // The Read, Write and Transaction locks of the table, the counted
  // brackets over them and the detection of other writers' changes.
  TBRNTableLocking locking_{*this};
  // The keys of rows and their upkeep, with the count of row inserts.
  TBRNTableKeys keys_{*this};
  // The row changes, with the count of appenders alive.
  TBRNTableRowChanges rowChanges_{*this, *this};
  // HasChanged(true) when the change sequence moved (RefreshIfChanged).
  bool refreshChanged();
  // Re-entrancy guards of the system-table refresh.
  bool fillingSystemTable = false;
  bool reloadingSystemSource = false;
  // The update records of the table (made at the first need); declared
  // after the files, so that its work rows go before them.
  std::unique_ptr<TBRNTablePublisher> publisher_;
  // The index build, with the backup of the index file that this open
  // took.
  TBRNTableIndexBuild indexBuild_{*this, members_};
  // The swap and rename of the table's files, with what this manager knows
  // of the swap it began.
  TBRNTableFileSwap fileSwap_{*this};
};

inline void TBRNTableFileContext::BeginDeferredRead() {
  manager_.Recovery().RecoverLeftStatement();
  locking_.BeginDeferredRead();
}

}  // namespace brn
