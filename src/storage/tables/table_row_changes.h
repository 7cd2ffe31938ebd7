#pragma once

#include <cstdint>

namespace brn {

class TBRNColumn;
class TBRNExprToken;
class TBRNRowValues;
class TBRNTableManager;

// What the row changes need of their manager beyond its public interface.
class TBRNTableRowChangesHost {
 public:
  // Takes a lock of the table (kBRNLockType...) / gives it back; a
  // Transaction lock is counted and always taken.
  virtual bool LockTable(uint8_t LockType) = 0;
  virtual void UnlockTable(uint8_t LockType) = 0;
  // The manager takes part in a table-level or database transaction.
  virtual bool InFileTransaction() const = 0;
  // Keeps the row Row, which this transaction just appended, locked until
  // the transaction ends (1005 when its lock byte cannot be taken).
  virtual void KeepInsertedRowLocked(int32_t Row) = 0;
  // The row navigator and every index navigator stand on nothing.
  virtual void ClearCurrentRows() = 0;

 protected:
  ~TBRNTableRowChangesHost() = default;
};

// The row changes of one table manager: insert, update and delete of one
// row, EMPTY TABLE, and the identity, generated and DEFAULT values a change
// assigns. The manager's methods of the same names delegate here.
//
// Locks: each change takes the table's Transaction lock itself and holds it
// from its first step to its last (the flush outside a transaction
// included); it is given back however the change ends. Outside a
// transaction the change re-reads the headers of shared files right after
// taking it and trusts them until it lets go (no other writer can flush in
// between).
//
// All or nothing: everything InsertRow, UpdateRow and DeleteRow do to the
// files (counters, the row, every index key, the published-update record)
// is one operation over the table's file set; a change that fails undoes
// exactly itself, inside a transaction as well, and the transaction goes
// on. The navigators then stand on nothing and the referenced-key locks
// are given back. The referenced rows of a change that succeeded stay
// locked until it is flushed. EMPTY TABLE empties every file and, unless
// the table is held exclusively, flushes them (a failing flush discards
// every file's unflushed changes, see TBRNTableManager::FlushFiles).
//
// Preconditions of every method: the manager is open (std::logic_error
// otherwise). Values are row values of the table's columns; for update and
// delete, RowNumber names a stored live row (1007 otherwise). Used by the
// manager's (the session's) thread only; it lives as long as its manager.
class TBRNTableRowChanges {
 public:
  TBRNTableRowChanges(TBRNTableManager& Table, TBRNTableRowChangesHost& Host)
      : table_(Table), host_(Host) {}
  TBRNTableRowChanges(const TBRNTableRowChanges&) = delete;
  TBRNTableRowChanges& operator=(const TBRNTableRowChanges&) = delete;

  // Copying keeps the row ID Values hold and writes no published-update
  // record (a copy of a row of another file of the table). Identity,
  // generated and DEFAULT values are assigned, in that order, before the
  // constraints are checked. Inside a transaction the new row stays locked
  // until the transaction ends.
  void InsertRow(TBRNRowValues& Values, int32_t& RowNumber, int32_t& RowVersion,
                 int32_t& UpdateCounter, bool Copying);
  // Index keys are replaced where the modified values move them, compared
  // with the stored row as it stands under the lock.
  void UpdateRow(TBRNRowValues& Values, int32_t RowNumber, int32_t& UpdateCounter);
  // The keys deleted are those of the stored row, whatever Values hold.
  void DeleteRow(TBRNRowValues& Values, int32_t RowNumber, int32_t& UpdateCounter);
  // Unless SkipScan, every row first passes the delete checks (answers
  // false, nothing emptied, when the user cancelled).
  bool EmptyTable(bool SkipScan);

  // ---- Values a change assigns; the manager's KeepGivenValues,
  // FillingByAlteration and AlterationFillsNewColumns say which.
  void AssignIdentityValues(TBRNRowValues& Values);
  // Generated columns that All, a function call in their expression or a
  // modified value (a source column changed) asks for.
  void ComputeGeneratedColumns(TBRNRowValues& Values, bool All);
  // DEFAULT values of NULL columns.
  void ComputeColumns(TBRNRowValues& Values);

  // ---- Appenders (TBRNRowAppender) alive on the table: their rows' keys
  // are appended in order where they come in order (see
  // TBRNIndexNavigator::AppendKeyInOperation). BeginAppender checks the
  // appender's preconditions (std::logic_error).
  void BeginAppender();
  void EndAppender() noexcept { --appenders_; }
  bool Appending() const { return appenders_ != 0; }

 private:
  // Whether a value is assigned to Column under the alteration rule.
  bool fillsColumn(const TBRNColumn* Column) const;
  void assignExpression(TBRNExprToken* Root, TBRNRowValues& Values, int32_t Position);
  void unlockTransactionQuietly() noexcept;

  TBRNTableManager& table_;
  TBRNTableRowChangesHost& host_;
  int32_t appenders_ = 0;
};

// Appends rows to one table in batches: the rows of a batch are one
// operation over the table's files (see TBRNTableFileSet::BeginBatch), so a
// row pays no operation frame of its own (no header fields saved and no
// block images noted per row and per file; the last row block and index
// leaf are noted once per batch). Each row is stored exactly as
// InsertRow(Values, ..., false) stores it, its keys, BLOBs, generated and
// DEFAULT values and constraint checks included.
//
// A batch begins with the first Append after construction or EndBatch and
// ends with EndBatch, after kRowsPerBatch rows, or in the destructor; the
// rows of an ended batch stay. When an Append fails, the whole open batch
// is rolled back (the rows appended since it began leave every file with
// their keys and BLOBs, the header counters return) and the failure passes
// on: the table holds whole rows only, those of earlier batches.
//
// Preconditions: the manager is open and the table is in a transaction or
// held exclusively, so that no row change flushes; the files stay open for
// the appender's life. Between Appends the caller may read the table (it
// sees every row appended so far) and change rows (each change nests in
// the batch), but it ends the batch before it flushes, commits or rolls
// back. Used by the table manager's thread only.
class TBRNRowAppender {
 public:
  static constexpr int32_t kRowsPerBatch = 1024;

  // std::logic_error when the preconditions do not hold.
  explicit TBRNRowAppender(TBRNTableManager& Table);
  // Ends an open batch, keeping its rows.
  ~TBRNRowAppender();
  TBRNRowAppender(const TBRNRowAppender&) = delete;
  TBRNRowAppender& operator=(const TBRNRowAppender&) = delete;

  // Answers the new row's number.
  int32_t Append(TBRNRowValues& Values);
  void EndBatch();

 private:
  void rollBackBatch() noexcept;
  void clearNavigators() noexcept;

  TBRNTableManager& table_;
  int32_t rowsInBatch_ = 0;
  bool open_ = false;
};

}  // namespace brn
