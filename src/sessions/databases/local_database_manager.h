#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/text/exception.h"
#include "sessions/databases/catalog_manager.h"
#include "sessions/databases/database_lock_manager.h"
#include "sessions/ddl/routine_manager.h"
#include "sessions/ddl/view_manager.h"
#include "sessions/manager_interfaces.h"
#include "sessions/system_tables/system_tables.h"
#include "storage/tables/schema_object_manager.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_managers.h"

namespace brn {

class TBRNBaseTable;
class TBRNCatalog;
class TBRNConfigManager;
class TBRNDatabaseContainer;
class TBRNFileManager;
class TBRNFileStream;
class TBRNIndex;
class TBRNLocalSessionManager;
class TBRNSchema;
class TBRNTrigger;

// The lock error of a table whose lock this session waited for after it
// gave the catalog's Read lock up for the wait (see
// TBRNLocalDatabaseManager::LockObject), when the catalog was written
// meanwhile: what was looked up under the earlier Read lock may be gone or
// changed, and only the catalog's reload, at the next outermost read
// bracket, shows it. The table's lock is given back before it is raised.
// The holder of the outermost read bracket does its work again
// (RetryAfterCatalogChange); to anyone else it is the table's lock error.
class EBRNCatalogChanged : public EBRNException {
 public:
  using EBRNException::EBRNException;
};

// One database of a local session: the catalog (owned), its catalog file
// and lock file managers, the lists of open schema-object managers, and the
// handle tables of the cursors, statements, procedures and scripts opened
// in it (the base's tables, which own those objects; the session only
// indexes them). It is the table environment of its table managers.
//
// Open and close count: OpenDatabase takes the database lock (Shared 1 or
// Exclusive 2) on every call and counts; CloseDatabase counts down and
// closes for real at 0 or when forced. The lock file and the catalog file
// are open exactly while the database is open (and briefly during
// DropDatabase and GetCatalogVersion on a closed database; RenameDatabase
// opens only the lock file).
// Other sessions and processes are kept out only through the lock file.
//
// Used by the thread of the owning session only.
// A prepared statement that gives up what it holds of its database's
// tables when its own session changes a table's structure, and prepares
// itself again at its next execution (SQL execution's statement handles
// are such).
class TBRNReleasableStatement {
 public:
  virtual ~TBRNReleasableStatement() = default;
  // Un-prepares the statement unless it runs now or a result cursor it
  // made is still open; answers whether it did. Never raises.
  virtual bool ReleaseTables() noexcept = 0;
};

class TBRNLocalDatabaseManager : public TBRNDatabaseManager, public TBRNTableEnvironment {
 public:
  // None of the arguments is owned; each outlives the manager. The catalog
  // is made here, named after and linked to database. notCursorCache is
  // false only for the configuration's "__Cursor__Cache" database.
  TBRNLocalDatabaseManager(TBRNDatabaseContainer* database, TBRNFileManager* fileManager,
                           TBRNLocalSessionManager* session, bool notCursorCache);
  // Closes with force (errors are dropped: a destructor cannot report
  // them), then frees the manager lists, the catalog and lock managers and
  // the catalog, and unlinks the catalog from the database entry.
  ~TBRNLocalDatabaseManager() override;

  // ---- The database interface
  // lockType 1 (Shared) or 2 (Exclusive). Creates a missing folder (401 when
  // that fails), opens the lock file, takes the database lock and opens the
  // catalog file (creating an empty catalog when there is none); another
  // session's incompatible lock raises the entry's lock error (300). The
  // count moves only after a fully successful open; a failed first open
  // leaves both files closed.
  //
  // A first open made outside the session's own configuration read or
  // update reads the configuration first and holds that read until it has
  // the database lock: DROP DATABASE keeps its Exclusive lock until the
  // entry's removal is committed, so an open never meets a database whose
  // files are being deleted. When the read finds the entry gone (another
  // session or process dropped it), the read has freed this manager, as it
  // frees the manager of every entry it unloads, and the open raises 401
  // "The database <name> does not exist" having made nothing; the caller
  // must then not use the manager again.
  void OpenDatabase(uint8_t lockType) override;
  // Counts one close down; at 0, or with force, rolls back a database
  // transaction, unprepares and frees every handle, closes every manager,
  // deletes the temporary tables (files included) and views, releases the
  // database lock and closes the catalog and lock files. The release and
  // the closes happen also when an earlier step fails; the failure is
  // logged as operation 34 and passes on.
  void CloseDatabase(bool force) override;
  // Handles and the database transaction: see "Transactions and handles"
  // below. START TRANSACTION locks the tables in ascending lock number (the
  // database entry when every table takes part) with the Transaction lock;
  // COMMIT writes every open table's changes under the Write lock (each
  // table all or nothing or marked for repair; not atomic across tables)
  // and, unless flushOnly, ends the transaction; a failed COMMIT leaves it
  // active. ROLLBACK drops the changes and ends it. Without a transaction
  // COMMIT and ROLLBACK raise 404, inside one START TRANSACTION does.
  TBRNCursor* OpenTable(const std::string& schemaName, const std::string& tableName, bool exclusive,
                        bool readOnly) override;
  TBRNStatementManager* PrepareStatement(const std::string& sql) override;
  TBRNProcedureManager* PrepareProcedure(const std::string& procedureName) override;
  TBRNScriptManager* PrepareScript(const std::string& script) override;
  void StartTransaction(const TBRNStringsList& tables, int32_t lockWaitMs) override;
  void Commit(bool forceFlush, bool flushOnly) override;
  void Rollback() override;

  // ---- Error raisers: code and text as the engine defines them; the entry
  // is named as "database <name>".
  // 402 "The database <name> must be open in order to perform this operation (<operation>)".
  [[noreturn]] virtual void RaiseNotOpenError(const std::string& operation);
  // 403 "The database <name> is read-only and this operation cannot be performed (<operation>)".
  [[noreturn]] virtual void RaiseReadOnlyError(const std::string& operation);
  // 401 "The path specified for the database <name> does not exist (<path>)".
  [[noreturn]] virtual void RaisePathNotFoundError(const std::string& path);
  // 404 "Transaction error: <detail>".
  [[noreturn]] virtual void RaiseTransactionError(const std::string& detail);
  // 404 with "This operation cannot be performed while the database <name>
  // has an active transaction (<operation>)".
  [[noreturn]] virtual void RaiseTransactionActiveError(const std::string& operation);
  // 404 with "This operation cannot be performed without an active
  // transaction on the database <name> (<operation>)".
  [[noreturn]] virtual void RaiseNoTransactionError(const std::string& operation);
  // 1300 "Error backing up the database <name> (<operation>)"; 1301 the same
  // with "restoring". Also the table managers' backup and restore errors.
  [[noreturn]] void RaiseBackupError(const std::string& operation) override;
  [[noreturn]] void RaiseRestoreError(const std::string& operation) override;

  // Deletes the database from disk unless keepContents: every base table's
  // files, the catalog file, the lock file, and the folder when nothing else
  // is left in it (it is never removed with contents it does not know).
  // Needs the Exclusive database lock: when another session has the
  // database open, 300 and nothing is deleted. Nothing is deleted when the
  // folder does not exist. Precondition: this manager has the database
  // closed (std::logic_error otherwise).
  //
  // removeEntry, when given, removes the configuration entry and commits
  // that removal. It runs once every file but the lock file is deleted,
  // while the Exclusive lock is still held (and at once when nothing is to
  // be deleted), so an open that waits for the lock finds the entry gone
  // (see OpenDatabase). It does not run when a delete failed: the entry
  // then stays, as does the lock file, and the first error is raised. An
  // error of removeEntry itself reaches the caller with the lock given back
  // and the lock file kept. It must not free this manager.
  virtual void DropDatabase(bool keepContents, const std::function<void()>& removeEntry = {});
  // Renames the configuration entry (and the catalog in memory) under the
  // Exclusive database lock (300 when another session has it open, the name
  // then unchanged); folder and files keep their names, and a closed
  // database's catalog file is neither opened nor made. A missing folder is
  // made with its lock file, as a first open makes them, so that the lock
  // also meets an opener making them at that moment; nothing happens when
  // the folder cannot be made. Runs inside the caller's configuration
  // update, which read the entry fresh.
  virtual void RenameDatabase(const std::string& newName);

  // The catalog's format version (x10000), read from the file when the
  // database is closed, under the Shared database lock as a first open
  // takes it: 0 when it cannot be read, the folder or the catalog is
  // missing, or another session or process holds the database Exclusive
  // (a drop does; the lock is tried, never waited for); no file is made
  // then.
  int64_t GetCatalogVersion();
  // The entry's path; a relative path is taken relative to the session's
  // configuration path. Ends without a separator.
  std::string GetDatabasePath() const;
  // Full names of the lock file, the catalog file and its safety copy for
  // this database and file manager (in-memory built-in databases are named
  // per session).
  std::string GetLockFileName() const;
  std::string GetCatalogFileName() const;
  std::string GetCatalogBackupFileName() const;

  // Unprepares every script, procedure and statement and closes every
  // cursor; the handles stay allocated. Re-entry does nothing.
  void UnprepareAllHandles();
  // The database lock (Shared 1 or Exclusive 2) without a time limit; lock
  // type 0 does nothing.
  void LockDatabase(uint8_t lockType);
  void UnlockDatabase(uint8_t lockType);
  // The entry is in a database transaction (its state bit 1).
  bool InTransaction() const;
  // Who began the active transaction: the session's TransactionBeginner
  // when it began (0: the client); 0 without one. A script run takes back
  // exactly the transactions marked with its number.
  uint64_t TransactionBegunBy() const { return transactionBegunBy_; }

  // Guards: raise with operation as the text of the statement.
  void RequireOpen(const std::string& operation);
  void RequireWritable(const std::string& operation);
  void RequireNoTransaction(const std::string& operation);
  void RequireTransaction(const std::string& operation);

  // Catalog callbacks: after each load every Information table is marked for
  // a rebuild; before each write the catalog gets the engine's format
  // version.
  void InvalidateInformationTables();
  void StampCatalogVersion();

  // ---- TBRNTableEnvironment
  TBRNCatalog* GetCatalog() override { return Catalog.get(); }
  std::string GetDatabaseName() const override;
  std::string GetSchemaFolder(const std::string& schemaName) override;
  // This database's file manager for "" and "Default"; the Configuration
  // database's for "Information"; nullptr otherwise.
  TBRNFileManager* GetSchemaFileManager(const std::string& schemaName) override;
  TBRNSchemaObjectManagers* GetTableManagers() override { return TableManagers.get(); }
  // Cursors kept by their creators register here; a close closes each one
  // still registered after the database's own handles went, before the
  // managers they read through.
  void AddDependent(TBRNEnvironmentDependent& dependent) override;
  void RemoveDependent(TBRNEnvironmentDependent& dependent) noexcept override;
  // A table's Shared, Exclusive or Read lock that cannot be had at once
  // while this session holds the catalog's Read lock is waited for without
  // that Read lock. A catalog statement holds its table's Exclusive lock
  // until it has written the catalog, which needs every Read lock given
  // back, so a wait that kept it would last until one side gave up; and a
  // table's Read lock waits for the table's writer (a long change holds
  // its Write lock to its end), which neither a catalog statement on
  // another table nor an open of the database has to wait for. The
  // catalog's Read lock is taken again after the wait (the read's level
  // count stays as it was); when another session wrote the catalog
  // meanwhile, the table's lock is given back and EBRNCatalogChanged
  // raised. Any other lock, and a wait outside a catalog read, waits as
  // the lock manager does. A transaction's start waits for its tables'
  // Transaction locks the same way (StartTransaction).
  bool LockObject(TBRNLockable* object, uint8_t lockType) override;
  // Whether this session holds its catalog's Read lock now (a read
  // bracket took it).
  bool HoldsCatalogRead() const;
  bool TryLockObject(TBRNLockable* object, uint8_t lockType, bool& taken) override;
  void NoteUnsyncedWrites(TBRNBaseTable* table) override;
  // Ends each epoch of unsynced writes in this database's tables that a
  // close of another session left because a session held the table
  // (NoteUnsyncedEpochLeft), when the table's Transaction and Write locks
  // can now be had at once: its files synced, its mark removed. Called
  // where this session lets tables go (the end of its transaction, its
  // close). What cannot be ended stays noted, the table's change sequence
  // moved for a holder in another process (see endEpochsLetGo).
  void EndLeftUnsyncedEpochs() noexcept;
  const void* GetLockDomain(const TBRNLockable* object) const override;
  TBRNChangeSequence GetChangeSequence(const TBRNLockable* object, int32_t number) override;
  void UnlockObject(TBRNLockable* object, uint8_t lockType) override;
  const TBRNTableSettings& GetTableSettings() const override;
  // Moves at every load, reload and save of the catalog file; 0 for a
  // catalog that lives only in memory (it is never loaded or saved, so
  // nothing would move with its changes).
  uint64_t GetDefinitionGeneration() const override;
  TBRNExpressionEvaluator& GetEvaluator() override;
  std::unique_ptr<TBRNEvaluationContext> CreateEvaluationContext() override;
  void CheckPrivilege(TBRNPrivilegedConfigObject* object, int32_t kind,
                      const std::string& statementName) override;
  void PushUser(TBRNUser* user) override;
  void PopUser() override;
  TBRNUser* GetCurrentUser() override;
  TBRNUser* GetObjectOwner(TBRNPrivilegedConfigObject* object) override;
  void LogFailedOperation(int32_t operationCode, const EBRNException& error) override;
  void WriteWarningEvent(const std::string& text) override;
  void LogMessage(const std::string& text) override;
  bool UpdateProgress(int32_t percent) override;
  void BeginProgress() override;
  void EndProgress() override;
  void ReportStatus(const std::string& text) override;
  const TBRNDigest& GetSignatureDigest() const override;
  bool IsValidSignature(const TBRNDigest& digest) const override;
  const TBRNDigest& GetEncryptionDigest() const override;
  std::string GetFileExtension(TBRNTableFileKind kind) const override;
  void AdvanceTimestamp(int64_t value) override;
  // System information tables: those of SystemTables. A fill does nothing
  // while the session registers its tables or runs another fill (the table
  // then stays unfilled); the reload reads the log file for "LogEvents",
  // the configuration file for the other Configuration tables and the
  // catalog file for Information tables, whose callbacks mark the tables
  // stale.
  TBRNSystemTableKind GetSystemTableKind(TBRNConfigObject* table) override;
  bool IsSystemTableFilled(TBRNConfigObject* table) override;
  void SetSystemTableFilled(TBRNConfigObject* table, bool filled) override;
  bool IsSystemTableRefreshable(TBRNConfigObject* table) override;
  // Fills a table of either kind; an Information table through
  // FillInformationTable.
  void FillSystemTable(TBRNVirtualTableManager& manager) override;
  void FillInformationTable(TBRNVirtualTableManager& manager);
  void ReloadSystemSource(TBRNConfigObject* table) override;

  // ---- Transactions and handles
  // Handles of a database (RequireOpen first; a failure is logged with the
  // operation code and passes on). OpenTable and OpenTableCursor make their
  // cursor through the process's table object factory (SQL execution
  // registers it); the cursor takes over the manager's user: it closes the
  // manager when it is freed. A failure frees what was made and closes the
  // manager again. The handle is registered in Cursors, which owns it.
  // PrepareStatement and PrepareStatementEx (operation 250, checked with
  // "PREPARE STATEMENT <sql>") make the handle through the installed
  // statement handle factory; without one they raise 9999. PrepareProcedure
  // (operation 260, "PREPARE PROCEDURE <name>") and PrepareScript (360,
  // "PREPARE SCRIPT <text>") do the same with their factories.
  // lineOffset and columnOffset are handed to the factory.
  TBRNStatementManager* PrepareStatementEx(const std::string& sql, int32_t lineOffset,
                                           int32_t columnOffset);
  // Makes, registers and prepares the statement handle of sql on database;
  // a failure leaves no handle behind and passes on. SQL execution installs
  // it (SetStatementHandleFactory).
  using TBRNStatementHandleFactory = std::function<TBRNStatementManager*(
      TBRNLocalDatabaseManager& database, const std::string& sql, int32_t lineOffset,
      int32_t columnOffset)>;
  // Installs factory for every database manager and answers the previous
  // one; an empty factory removes it. May be called from any thread.
  static TBRNStatementHandleFactory SetStatementHandleFactory(TBRNStatementHandleFactory factory);
  // Make, register and prepare the procedure handle of a procedure name, or
  // the script handle of a script text, on database; a failure leaves no
  // handle behind and passes on. SQL execution installs them; without one
  // PrepareProcedure and PrepareScript raise 9999. Each setter answers the
  // previous factory; an empty one removes it. May be called from any thread.
  using TBRNProcedureHandleFactory = std::function<TBRNProcedureManager*(
      TBRNLocalDatabaseManager& database, const std::string& procedureName)>;
  using TBRNScriptHandleFactory = std::function<TBRNScriptManager*(
      TBRNLocalDatabaseManager& database, const std::string& script)>;
  static TBRNProcedureHandleFactory SetProcedureHandleFactory(TBRNProcedureHandleFactory factory);
  static TBRNScriptHandleFactory SetScriptHandleFactory(TBRNScriptHandleFactory factory);
  // As OpenTable, never exclusive, with a plain (not indexed) cursor. With
  // keptRead, a stored table this call opens may keep the Read lock its
  // open read the headers under, for the caller's first read (see
  // TBRNTableManager::KeepReadOfNextOpen): *keptRead is then that table's
  // manager (else nullptr), whose EndOpenRead the caller must call after
  // the read, also when the read fails.
  TBRNCursor* OpenTableCursor(const std::string& schemaName, const std::string& tableName,
                              bool readOnly, TBRNTableManager** keptRead = nullptr);
  // The Default schema for "", else the named schema (not found raises).
  TBRNSchema* FindSchema(const std::string& schemaName);
  // Inside a catalog read bracket: the open manager (one user counted) of
  // the table or view name of the schema visible to the current user,
  // temporary objects first; Shared lock, Exclusive when exclusive. The
  // bracket is left out for a stored table whose Shared lock this session
  // holds already, while the catalog is known current. A
  // working copy of ALTER or OPTIMIZE is opened without a lock. Then, except
  // for Transient views, HasChanged(true) drops what another session
  // changed; when it fails the manager is closed again. Without refresh
  // the caller makes that HasChanged itself, before it reads through the
  // manager (under the table's Read lock, say, where the look also serves
  // the reads that follow it). keepOpenRead: the open of a stored table
  // may keep its Read lock, as for OpenTableCursor (KeptOpenRead of the
  // manager tells; a failed open leaves nothing kept).
  TBRNSchemaObjectManager* OpenSchemaObjectManager(const std::string& schemaName,
                                                   const std::string& name, bool exclusive,
                                                   bool refresh = true, bool keepOpenRead = false);
  // Inside a catalog read bracket: the open manager (Shared) of the routine.
  TBRNSchemaObjectManager* OpenRoutineManager(const std::string& schemaName,
                                              const std::string& routineName);

  // The tables of a database transaction: the Default schema's
  // TransactionTables, sorted by lock number without duplicates. Names
  // empty: every base table. A missing or invisible name raises the
  // catalog's not-found error and leaves the list empty.
  void BuildTransactionTables(const TBRNStringsList& names);
  void ClearTransactionTables();
  // Whether the list covers every base table (then the database entry is
  // locked instead of the tables).
  bool TransactionCoversDatabase() const;
  // Locks the database entry (the list covers every table) or each table
  // in list order; a failure releases the locks already taken, last first,
  // and passes on.
  void LockTransactionTables(uint8_t lockType, int32_t waitMs);
  // The entry when it holds the Transaction lock, else every table of the
  // list, last first.
  void UnlockTransactionTables(uint8_t lockType);

  // ---- Catalog DDL executors: tables, temporary tables, indexes, triggers, EMPTY TABLE, grants
  // Catalog statements on tables, indexes and triggers (sessions/ddl). Each
  // checks the database and the current user's rights with its statement
  // text, changes the catalog inside a catalog update that is committed
  // (the catalog file rewritten) or cancelled (the catalog reloaded, so the
  // catalog in memory equals the file again), and reports status stages
  // 0, 1 and 2. A begin step (CreateTable, CreateIndex, ...) leaves the
  // update open and returns the new or found object for the caller to
  // fill; exactly one of its commit or rollback steps must follow, and
  // both take ownership of a new object not yet added. Temporary tables
  // and the indexes of one never enter the catalog file.
  TBRNBaseTable* CreateTable(const std::string& name);
  // Adds the table, computes its structure checksum, keeps files of that
  // name as ".Old" copies (so the first open makes fresh files) and
  // commits; on failure the ".Old" copies are put back and the error
  // passes on (call RollbackCreateTable).
  void CommitCreateTable(TBRNBaseTable* table);
  void RollbackCreateTable(TBRNBaseTable* table);
  // checked: a user's CREATE TEMPORARY TABLE (flag Temporary, the given
  // name, status texts); else a working table (flag Transient, a unique
  // name from the given prefix, no texts). No catalog update.
  TBRNBaseTable* CreateTemporaryTable(const std::string& name, bool checked);
  void CommitCreateTemporaryTable(TBRNBaseTable* table);
  void RollbackCreateTemporaryTable(TBRNBaseTable* table);
  // Takes a temporary table (or working copy) out of the temporary tables
  // and frees it; its files are left alone.
  void DropTemporaryTable(TBRNBaseTable* table);
  // A working table that never enters the catalog (a query's result, owned
  // by its query): made by CreateTemporaryTable(name, false) and, once its
  // columns are defined, given what joining the temporary tables would give
  // it (a transient ID, the validation) by AdoptDetachedTable instead.
  // OpenDetachedTable opens its manager Exclusive straight through the
  // table managers: no catalog read, no look-up by name, nothing that moves
  // the catalog's change epoch. ReleaseDetachedTable frees that manager and
  // must come before the owner frees the table. No other session or process
  // can name such a table; its files bear this manager's unique prefix.
  // The closed manager of a query's result table is kept by the release
  // for this session's next result (see TBRNTableManagers).
  void AdoptDetachedTable(TBRNBaseTable& table);
  // Called as each statement, procedure, script and table open starts: the
  // files this session's closed table managers keep for their next open are
  // let go where another session or process deleted or replaced them since
  // (TBRNTableManager::LetGoReplacedFiles), so that their space comes back.
  // Never raises.
  void LetGoReplacedFiles() noexcept {
    if (TableManagers != nullptr) TableManagers->LetGoReplacedFiles();
  }
  TBRNSchemaObjectManager* OpenDetachedTable(TBRNBaseTable& table);
  void ReleaseDetachedTable(TBRNBaseTable& table);
  // Refused (300, nothing changed) while another session has the table
  // open. A base table's files are deleted only once the catalog file no
  // longer lists it.
  void DropTable(const std::string& name);
  // Before a change of a table's structure (ALTER, DROP, RENAME, OPTIMIZE
  // and the like) or of a view's or routine's: this session's idle
  // prepared statements and procedure handles on the database let their
  // tables and routines go (TBRNReleasableStatement). Never raises.
  void ReleaseIdleStatements() noexcept;
  // A base table's files are renamed before the commit and renamed back
  // when the commit fails.
  void RenameTable(const std::string& name, const std::string& newName);
  void EmptyTable(const std::string& name, bool skipConstraintCheck);

  TBRNIndex* CreateIndex(const std::string& tableName, TBRNBaseTable*& table,
                         const std::string& indexName);
  // Adds the index, builds it and commits. A build the user cancelled puts
  // the index file back, rolls the statement back itself and answers
  // false; an error (1004 for duplicate keys of a unique index, a failed
  // catalog write) puts the index file back and passes on: call
  // RollbackCreateIndex then.
  bool CommitCreateIndex(TBRNBaseTable* table, TBRNIndex* index);
  void RollbackCreateIndex(TBRNBaseTable* table, TBRNIndex* index);
  TBRNIndex* AlterIndex(const std::string& tableName, TBRNBaseTable*& table,
                        const std::string& indexName);
  void CommitAlterIndex(TBRNBaseTable* table, TBRNIndex* index);
  void RollbackAlterIndex(TBRNBaseTable* table, TBRNIndex* index);
  void DropIndex(const std::string& tableName, const std::string& indexName);
  void RenameIndex(const std::string& tableName, const std::string& indexName,
                   const std::string& newName);

  // The table stays locked Exclusive from the begin to the commit or
  // rollback. position: where the trigger goes (negative counts as 0, at
  // or past the end appends); kKeepTriggerPosition appends a new trigger
  // and leaves an altered one where it is.
  static constexpr int32_t kKeepTriggerPosition = INT32_MIN;
  TBRNTrigger* CreateTrigger(const std::string& tableName, TBRNBaseTable*& table,
                             const std::string& triggerName);
  void CommitCreateTrigger(TBRNBaseTable* table, TBRNTrigger* trigger,
                           int32_t position = kKeepTriggerPosition);
  void RollbackCreateTrigger(TBRNBaseTable* table, TBRNTrigger* trigger);
  TBRNTrigger* AlterTrigger(const std::string& tableName, TBRNBaseTable*& table,
                            const std::string& triggerName);
  void CommitAlterTrigger(TBRNBaseTable* table, TBRNTrigger* trigger,
                          int32_t position = kKeepTriggerPosition);
  void RollbackAlterTrigger(TBRNBaseTable* table, TBRNTrigger* trigger);
  void DropTrigger(const std::string& tableName, const std::string& triggerName);
  void RenameTrigger(const std::string& tableName, const std::string& triggerName,
                     const std::string& newName);
  // In this session's catalog only: the catalog file is not changed, and
  // the next reload of the catalog from the file undoes it.
  void EnableTrigger(const std::string& tableName, const std::string& triggerName);
  void EnableTriggers(const std::string& tableName);
  void DisableTrigger(const std::string& tableName, const std::string& triggerName);
  void DisableTriggers(const std::string& tableName);

  // objectKind 0 table, 1 view, 2 procedure, 3 function; privilege a
  // privilege kind 0 to 10 or 11 (All). The current user must be an
  // administrator.
  void GrantPrivilege(const std::string& grantee, const std::string& objectName,
                      int32_t objectKind, int32_t privilege);
  void RevokePrivilege(const std::string& grantee, const std::string& objectName,
                       int32_t objectKind, int32_t privilege);

  // ---- Catalog DDL executors: views and routines; view and routine managers
  // Catalog statements on views, procedures and functions (sessions/ddl),
  // in the frame of the table statements above: checks with the statement
  // text, a catalog update committed or cancelled (the catalog in memory
  // then equals the file again), status stages 0, 1 and 2. A begin step
  // leaves the update open and returns the new or found object for the
  // caller to fill (query or routine text); exactly one of its commit or
  // rollback steps must follow. A rollback frees a new object not yet
  // added; an ALTER keeps the object locked Exclusive from its begin to its
  // commit or rollback. Temporary views are not found by name here.
  TBRNView* CreateView(const std::string& name);
  void CommitCreateView(TBRNView* view);
  void RollbackCreateView(TBRNView* view);
  TBRNView* AlterView(const std::string& name);
  void CommitAlterView(TBRNView* view);
  void RollbackAlterView(TBRNView* view);
  // Refused (300, nothing changed) while another session has the view open.
  void DropView(const std::string& name);
  // Changes only the catalog; the views and routines that name the view
  // rewrite their text to the new name.
  void RenameView(const std::string& name, const std::string& newName);
  // 405 once the functions and procedures together reach the maximum of
  // the schema's routine list (4096).
  TBRNFunction* CreateFunction(const std::string& name);
  void CommitCreateFunction(TBRNFunction* function);
  void RollbackCreateFunction(TBRNFunction* function);
  TBRNProcedure* CreateProcedure(const std::string& name);
  void CommitCreateProcedure(TBRNProcedure* procedure);
  void RollbackCreateProcedure(TBRNProcedure* procedure);
  TBRNFunction* AlterFunction(const std::string& name);
  void CommitAlterFunction(TBRNFunction* function);
  void RollbackAlterFunction(TBRNFunction* function);
  TBRNProcedure* AlterProcedure(const std::string& name);
  void CommitAlterProcedure(TBRNProcedure* procedure);
  void RollbackAlterProcedure(TBRNProcedure* procedure);
  void DropFunction(const std::string& name);
  void DropProcedure(const std::string& name);
  // Referrers rewrite their text to the new name, and so does the
  // routine's own definition.
  void RenameFunction(const std::string& name, const std::string& newName);
  void RenameProcedure(const std::string& name, const std::string& newName);

  // The Information schema's TemporaryViews table, its rows to be rebuilt
  // at next use; nullptr when the table is not registered.
  TBRNBaseTable* GetTemporaryViewsTable();
  // Drops the temporary view unless its manager is in use (a cursor is
  // open on it): the manager is released, the view taken out of the
  // temporary views and freed, and TemporaryViews invalidated. Answers
  // whether it was dropped. An in-use view is dropped at the latest when
  // the database closes.
  bool DropTemporaryViewIfUnused(TBRNView* view);

  // ---- Backup and restore, comparison, migration, import and export
  // Defined in sessions/backup. Each answers false when the user stopped it
  // through the progress callback (not an error) and true when it ran to
  // the end; errors pass on after the clean-up each describes.
  //
  // BACKUP DATABASE: the Backup privilege on the entry and the Create
  // privilege on the store; the database open Shared and the tables' Transaction
  // locks (writers of other sessions and processes wait) for the whole copy;
  // the file written as "<backupName>.Tmp" and renamed to its final name
  // only when complete. A stopped or failed backup leaves no ".Tmp" file
  // and an earlier backup of that name as it was. tableNames empty: every
  // base table.
  bool BackupDatabase(const std::string& backupName, const std::string& storeName,
                      const TBRNStringsList& tableNames, const std::string& description,
                      int32_t compression, bool includeCatalog, bool catalogOnly,
                      bool includePublishedUpdates);
  // RESTORE DATABASE: the Restore privilege, the database open Exclusive
  // (300 while any other session or process has it open). Every check of
  // the backup (1301) happens before anything changes; a table whose
  // restore fails or is stopped gets its previous files back, and with
  // includeCatalog so does every table restored before it, together with
  // the previous catalog. Restoring the catalog unprepares this session's
  // handles on the database and frees the managers of its stored objects.
  bool RestoreDatabase(const std::string& backupName, const std::string& storeName,
                       const TBRNStringsList& tableNames, bool includeCatalog, bool catalogOnly,
                       bool resetPublished);
  // COMPARE DATABASE: fills this database's schema difference with the
  // statements that turn this schema into target's. Every object of the
  // difference belongs to this catalog. Both databases are closed again,
  // also on failure.
  bool CompareDatabases(TBRNLocalDatabaseManager& target, char terminator);
  // Prepares, executes and frees one statement of this database (through
  // the registered data execution when there is one).
  void RunStatement(const std::string& sql);

  // ---- Publishing and update files
  // PUBLISH and UNPUBLISH DATABASE (sessions/publishing): the Maintain
  // privilege and no transaction (statement "PUBLISH DATABASE <name>" or
  // "UNPUBLISH DATABASE <name>"), the database opened and a catalog update
  // around the work. tables: names, empty = every base table of the Default
  // schema. A Temporary table raises 1302 (1303) with "Cannot publish the
  // %s %s"; PUBLISH refuses a table without a declared primary key (1302
  // with "No primary key constraint present in the %s %s"). A failure
  // cancels the catalog update and puts the tables already done back as
  // they were. Answer true.
  bool PublishDatabase(const TBRNStringsList& tables, int32_t columnMode);
  bool UnpublishDatabase(const TBRNStringsList& tables);
  // SAVE UPDATES: the logs of the tables into the update file
  // updateName + ".BRNUpd" of the store (written as updateName + ".Tmp" and
  // renamed when complete), needing Maintain on the database and Create on
  // the store. The logs are emptied only once the file is complete and
  // renamed; a failure or a cancel leaves no file and every log intact.
  // With skipWhenEmpty and no record nothing is written. Answers false when
  // the user cancelled.
  bool SaveUpdates(const std::string& updateName, const std::string& storeName,
                   const TBRNStringsList& tables, const std::string& description,
                   int32_t compression, bool skipWhenEmpty);
  // LOAD UPDATES: the records of the update file applied by primary key in
  // timestamp order across the tables (a parent before its child on equal
  // timestamps), in one database transaction that a failure or a cancel
  // rolls back (a cancel answers false). The file is untrusted: header,
  // directory and records are checked against the bytes the file holds.
  bool LoadUpdates(const std::string& updateName, const std::string& storeName,
                   const TBRNStringsList& tables, bool ignoreMissing);
  // The records of the update file as rows of updatesTable (open, and in
  // no transaction), one row per record, in timestamp order.
  void ReadUpdateFile(const std::string& updateName, const std::string& storeName,
                      const TBRNStringsList& tables, TBRNVirtualTableManager& updatesTable);
  // 1302 "Error publishing the %s %s (%s)", 1303 "Error unpublishing the
  // %s %s (%s)", 1304 and 1305: the database's kind and name, then detail.
  [[noreturn]] void RaisePublishError(const std::string& detail);
  [[noreturn]] void RaiseUnpublishError(const std::string& detail);
  [[noreturn]] void RaiseSaveUpdatesError(const std::string& detail) override;
  [[noreturn]] void RaiseLoadUpdatesError(const std::string& detail) override;
  int64_t NextTimestamp() override;

  // ---- Table maintenance executors: verification and repair
  // REPAIR TABLE and VERIFY TABLE [STRUCTURE ONLY] of a base table visible
  // to the current user: refused outside an open, writable database (402,
  // 403), inside a database transaction (404) and without the Maintain
  // privilege on the database (503). The table's files verify themselves
  // and, unless structureOnly, every row is checked; the findings go to the
  // session's log output and the answer is whether there were any. VERIFY
  // shares the table with readers (Shared, with the Read lock held
  // throughout, so no writer commits meanwhile) and changes no file; REPAIR
  // holds it Exclusive, opens files whose last flush was cut short, mends
  // what it finds and flushes. Status texts of the verify family: start,
  // then "verified", or the failure text when the user cancelled or an
  // error passes on. An idle manager of the table kept open by this session
  // is closed first, and the manager is closed at the end (forced, unless a
  // cursor of this session uses it).
  bool RepairTable(const std::string& tableName, bool structureOnly);
  bool VerifyTable(const std::string& tableName, bool structureOnly);

  // ---- Table maintenance executors: optimisation and alteration
  // OPTIMIZE TABLE and ALTER TABLE (sessions/databases). Both build new
  // files through a working copy and swap them in, keeping the table's
  // previous files as ".Old" copies; the table is held Exclusive while its
  // files change. A crash at any point leaves the table opening with its
  // old or its new definition and files (see
  // TBRNTableManager::RecoverInterruptedSwap).
  //
  // A copy of table among the temporary tables under a unique name, with
  // the stored table's definition and structure checksum, each column
  // taking its own position's value; the table is marked BeingAltered.
  TBRNBaseTable* CreateWorkingCopy(TBRNBaseTable* table);
  // The live rows of the table rewritten in the order of indexName (the
  // primary key's index when empty; without a primary key the first
  // index, without any index the row order). A missing index fails before
  // anything is copied. Answers false when the user cancelled: the table's
  // files are then untouched and the copy's files gone.
  bool OptimizeTable(const std::string& tableName, const std::string& indexName);
  // The three calls of ALTER TABLE: BeginAlterTable opens a catalog update
  // and answers the table; the caller makes the working copy, changes it,
  // sets its AlterationFlags and calls AlterTable, or RollbackAlterTable
  // when anything fails (AlterTable's errors included). AlterTable answers
  // false when the user cancelled (it has rolled back itself); both free
  // the copy and set it to nullptr. The new structure checksum is in every
  // file before the catalog commits, and a failed commit puts the previous
  // files back.
  TBRNBaseTable* BeginAlterTable(const std::string& tableName);
  bool AlterTable(TBRNBaseTable* table, TBRNBaseTable*& copy);
  void RollbackAlterTable(TBRNBaseTable* table, TBRNBaseTable*& copy);

  TBRNLocalSessionManager* Session;
  TBRNDatabaseContainer* Database;
  std::unique_ptr<TBRNCatalog> Catalog;
  int32_t OpenCount = 0;
  bool Closing = false;
  bool UnpreparingHandles = false;
  bool NotCursorCache;
  std::unique_ptr<TBRNCatalogManager> CatalogManager;
  std::unique_ptr<TBRNDatabaseLockManager> LockManager;
  TBRNFileManager* FileManager;
  std::unique_ptr<TBRNTableManagers> TableManagers;
  std::unique_ptr<TBRNViewManagers> ViewManagers;
  std::unique_ptr<TBRNRoutineManagers> RoutineManagers;
  bool InformationRegistered = false;
  // The system tables registered in this catalog.
  TBRNSystemTableRegistry SystemTables;
  // Set by a successful CREATE TABLE, cleared by a failed one; not owned.
  TBRNBaseTable* LastCreatedTable = nullptr;

  // The start of the stored name of this manager's temporary tables and
  // working copies (TemporaryStoredNamePrefix), made at the first one and
  // kept: a stored name then costs no look at the system. The prefix of
  // every manager of the process is distinct (see TemporaryStoredNamePrefix).
  // From the open of a writable database (and before the prefix is handed
  // out), the manager holds the prefix's owner file (TemporaryOwnerFileName)
  // with its owner lock, until its temporary tables are dropped at the
  // close: other processes' clean-up tells by it
  // that they are not a dead process's. A folder that takes no file (the
  // owner file cannot be made) is asked again at the next call.
  const std::string& GetTemporaryNamePrefix();

 protected:
  // Registers the Information schema's tables once per manager, at the
  // first open; the cursor cache database gets none.
  virtual void RegisterInformationTables();

 private:
  // The lock manager's LockObject with waitMs, except that a lock that
  // cannot be had at once while this session holds the catalog's Read
  // lock is waited for without it, as LockObject says.
  bool lockBesideCatalogRead(TBRNLockable* object, uint8_t lockType, int32_t waitMs);
  // StartTransaction in a catalog read bracket of its own, once.
  void startTransaction(const TBRNStringsList& tables, int32_t lockWaitMs);
  // OpenSchemaObjectManager in a catalog read bracket of its own, once.
  TBRNSchemaObjectManager* openSchemaObjectManager(const std::string& schemaName,
                                                   const std::string& name, bool exclusive,
                                                   bool refresh, bool keepOpenRead);
  // OpenSchemaObjectManager without the catalog's Read lock for a shared
  // open of a stored table whose manager is open with this session's
  // Shared lock, while no session wrote the catalog since this one read
  // it; nullptr (nothing done) in every other case.
  TBRNSchemaObjectManager* openHeldTableManager(const std::string& schemaName,
                                                const std::string& name, bool refresh);
  // Brings a table manager just opened up to date with the files; a
  // failed refresh closes the open it made and reports the refresh's error.
  void refreshOrClose(TBRNSchemaObjectManager* manager);
  // Whether this database lives in memory as one of the configuration's
  // built-in databases, whose files each session keeps to itself.
  bool isSessionPrivateInMemory() const;
  // The folder prefix (ending in a separator) of the lock and catalog files.
  std::string fileFolder() const;
  // The engine keeps the configuration in memory shared by every session.
  bool configInSharedMemory() const;
  // Steps 2 and 3 of a close: rollback, handles, managers, temporary objects.
  void releaseContents();
  // Closes every manager of the list, forced where users remain.
  void closeAllManagers(TBRNSchemaObjectManagers& managers);
  // The catalog's OnObjectDropped: frees this database's idle manager of
  // an object that left the catalog, before the object goes.
  void releaseDroppedObject(TBRNConfigObject* object) noexcept;
  // A table of the running database transaction that another session
  // dropped (only a transaction that has written nothing lets a drop
  // through) leaves the transaction's tables and gives back the
  // Transaction lock it took of its own, before the object goes: the end
  // of the transaction no longer finds it, and the next table made takes
  // its lock number. Nothing for a table outside the transaction.
  void leaveDroppedTransactionTable(TBRNBaseTable& table) noexcept;
  void dropTemporaryObjects();
  // The tables this session wrote without the operating-system flush are
  // synced and lose their marks of unsynced writes where no one else is at
  // them (a step of the close, once the managers are closed).
  void clearUnsyncedMarks() noexcept;
  // A step of the close of a database this session holds exclusively,
  // before clearUnsyncedMarks: no other session or process has it open
  // (nor can a server's stop open it to end its epochs), so each table
  // with a mark of unsynced writes of this boot, whichever process wrote
  // it (one killed earlier on this boot too), is noted as if this session
  // had found the mark, and the close ends each such epoch whose table's
  // locks are free. One listing of the folder; marks of an earlier boot
  // and marks beside no table of the catalog are left alone.
  void noteEpochsOfThisBootWhenExclusive() noexcept;
  // The transaction's tables let go (after their locks and idle managers):
  // ends the epoch of each whose sequence moved since heldSequences_ and
  // that this session did not write unsynced (its close ends those).
  void endEpochsLetGo() noexcept;
  // Steps 4 and 5 of a close: the database lock and the two files.
  void closeFiles();
  // The configuration read of a first open (see OpenDatabase): begun and
  // answered when this session holds neither a read nor an update of the
  // configuration, nullptr otherwise. Raises 401 when the read freed this
  // manager, the read then ended.
  TBRNConfigManager* beginEntryRead();

  mutable TBRNTableSettings tableSettings_;
  // fileFolder's answer for files on disk, with the database path and the
  // configuration path it was made from (empty Folder: none made yet).
  struct TFolderMemo {
    std::string Folder;
    std::string DatabasePath;
    std::string ConfigPath;
  };
  mutable TFolderMemo folderMemo_;
  uint64_t definitionGeneration_ = 1;
  std::string temporaryNamePrefix_;
  // The prefix's owner file, open and locked (null: not made).
  std::unique_ptr<TBRNFileStream> temporaryOwner_;
  std::string temporaryOwnerPath_;
  void dropTemporaryOwner() noexcept;
  // Registered dependents, in registration order.
  std::vector<TBRNEnvironmentDependent*> dependents_;
  // The tables noted by NoteUnsyncedWrites since the open (compared, never
  // followed: a table dropped since is no longer in the catalog).
  std::unordered_set<const TBRNBaseTable*> unsyncedTables_;
  // The change sequence of each table of the running database transaction
  // as it stood before the transaction took the table: a close of another
  // process that could not end the table's epoch of unsynced writes while
  // this session held it moves the sequence (TBRNTableRecovery::
  // ClearUnsyncedMark), and the transaction's end then ends that epoch.
  struct THeldSequence {
    std::string Table;
    TBRNChangeSequence Changes;
    uint64_t Value = 0;
  };
  std::vector<THeldSequence> heldSequences_;
  uint64_t transactionBegunBy_ = 0;
  // Set to false by the destructor: a method that calls into code that may
  // free this manager (a configuration read that unloads its entry) keeps
  // a copy and looks at it before it touches a member again.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brn
