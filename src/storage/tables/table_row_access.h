#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace brn {

class TBRNHandleObject;
class TBRNRowLocks;
class TBRNRowValues;
class TBRNTableManager;

// The row locks, row state and row access of one table manager.
//
// Row locks are bytes of the row file's lock range, so they exclude other
// sessions and processes alike; a table held exclusively takes none. Each
// lock held is recorded in one of three lists: the plain locks of their
// holders (rowLocks), the locks kept until the database transaction ends
// (transactionRowLocks; a row the transaction inserted is kept under the
// table's own name), and the locks this table's constraint checks took on
// rows of keys that its foreign keys reference (referencedKeyLocks, the
// bytes of the referenced table's lists). Keep 1 marks a lock kept until
// the database transaction ends, 0 a plain one.
//
// Rows a transaction appends keep their lock bytes until it ends. Taking
// one byte per row costs a system call each way, so an append at the end
// of the row file takes the bytes of the rows that may follow it at once,
// as one range (a run). No other session can append to the table while the
// transaction holds its Transaction lock, so the bytes ahead belong to rows
// only this transaction can create. A run's bytes are released together at
// the end of the transaction, or later when a holder still has one of its
// rows then.
//
// The lock lists belong to the manager's members (TBRNTableMembers: made,
// kept across a close and freed with them); the runs are this class's own. It works through the
// public interface of its table's manager (the row file, the navigators,
// the keys and the row errors). Preconditions: the manager is open
// (std::logic_error otherwise, where the method says it checks). Used by
// the manager's (the session's) thread only; it lives as long as its
// manager.
class TBRNTableRowAccess {
 public:
  explicit TBRNTableRowAccess(TBRNTableManager& Table);
  ~TBRNTableRowAccess();
  TBRNTableRowAccess(const TBRNTableRowAccess&) = delete;
  TBRNTableRowAccess& operator=(const TBRNTableRowAccess&) = delete;

  // ---- The lock lists (the members' own, see above).
  TBRNRowLocks* GetRowLocks() const { return rowLocks(); }
  TBRNRowLocks* GetTransactionRowLocks() const { return transactionRowLocks(); }
  TBRNRowLocks* GetReferencedKeyLocks() const { return referencedKeyLocks(); }
  // Whether a run of new rows still holds its bytes.
  bool HoldsNewRowRuns() const { return !newRowRuns_.empty(); }

  // ---- Row locks and row state (the manager open)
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
  // The manager's overrides of the same names (TBRNVirtualTableManager)
  // delegate here.
  void CheckRowCurrent(int32_t Row, int32_t RowVersion, int32_t UpdateCounter, bool SkipDetection,
                       bool ForceDetection);
  bool LockRowForUpdate(TBRNHandleObject* Holder, int32_t Row, int32_t RowVersion,
                        int32_t UpdateCounter, bool SkipDetection, bool ForceDetection,
                        int32_t Keep);
  void CheckRowVisible(int32_t Row, int32_t VisibleRow);
  void UnlockRow(int32_t Row);
  // In a transaction Holder nullptr releases the locks kept for it and
  // another holder releases nothing; outside one (or while the manager
  // closes) the locks of Holder, of every holder for nullptr. 1006 when a
  // lock byte cannot be released.
  void UnlockRows(TBRNHandleObject* Holder);
  // Keeps the row Row, which this transaction just appended, locked until
  // the transaction ends (1005 when its lock byte cannot be taken).
  void KeepInsertedRowLocked(int32_t Row);

  // ---- Row access (the manager open)
  void GotoRowNumber(int32_t Row);
  bool ReadRowByNumber(int32_t Row, TBRNRowValues& Target);
  bool FirstRowByIndex(TBRNRowValues& Target, int32_t Index);
  bool NextRowByIndex(TBRNRowValues& Target, int32_t Index);
  void ReadIndexRow(TBRNRowValues& Target, int32_t Index);
  bool FindRowByKey(TBRNRowValues& Target, const TBRNRowValues& Values, int32_t Index,
                    bool CopyRow);

 private:
  struct TNewRowRun {
    int32_t First;
    int32_t Count;
  };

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
  // The run whose bytes hold Row, or nullptr.
  const TNewRowRun* runOfRow(int32_t Row) const;
  // Gives up Row's byte, whose records are gone; a byte of a run is given up
  // with its run once the transaction is over and no holder has a row of it.
  bool unlockRowByte(int32_t Row);
  // Releases the runs no holder has a row of (every run when All).
  bool releaseNewRowRuns(bool All);
  void releaseRowLockQuietly(int32_t Row) noexcept;

  TBRNTableManager& table_;
  // The three lists, which the table's members own (they are kept with
  // the other members across a close); null while the manager is closed.
  TBRNRowLocks* rowLocks() const;
  TBRNRowLocks* transactionRowLocks() const;
  TBRNRowLocks* referencedKeyLocks() const;
  // Disjoint, in ascending row order.
  std::vector<TNewRowRun> newRowRuns_;
  // The size of the next run of new rows: it doubles with each run of one
  // transaction.
  int32_t nextRunSize_ = 0;
};

}  // namespace brn
