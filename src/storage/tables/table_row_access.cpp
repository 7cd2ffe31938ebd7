// The row locks, row state and row access of a table manager.
#include "storage/tables/table_row_access.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/locks/lock_wait_stop.h"
#include "foundation/text/exception.h"
#include "metadata/catalog/tables.h"
#include "storage/indexes/index_keys.h"
#include "storage/indexes/index_navigator.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/rows/row_locks.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// Answers of CheckRowState.
constexpr int32_t kRowCurrent = 0;
constexpr int32_t kRowReplaced = 1;
constexpr int32_t kRowModified = 3;

}  // namespace

// ---------------------------------------------------------------------------
// Construction and the lock lists of the members

TBRNTableRowAccess::TBRNTableRowAccess(TBRNTableManager& Table) : table_(Table) {}

TBRNTableRowAccess::~TBRNTableRowAccess() = default;

TBRNRowLocks* TBRNTableRowAccess::rowLocks() const { return table_.Members().RowLocks(); }

TBRNRowLocks* TBRNTableRowAccess::transactionRowLocks() const {
  return table_.Members().TransactionRowLocks();
}

TBRNRowLocks* TBRNTableRowAccess::referencedKeyLocks() const {
  return table_.Members().ReferencedKeyLocks();
}

void TBRNTableRowAccess::requireFiles(const char* Operation) const {
  if (!table_.GetRowsetManager() || !table_.GetRowNavigator()) {
    throw std::logic_error(std::string(Operation) + " on a closed table manager");
  }
}

// ---------------------------------------------------------------------------
// Row locks

bool TBRNTableRowAccess::LockRow(TBRNHandleObject* Holder, int32_t Row, int32_t Keep) {
  if (table_.FileContext().HoldsExclusiveLock()) return true;
  requireFiles("LockRow");
  if (table_.GetBaseTable()->IsInTransaction()) {
    // A row kept for the transaction: its byte is held already.
    std::unique_ptr<TBRNRowLock> kept(transactionRowLocks()->DetachLock(Row));
    if (kept) {
      // The lock now serves whoever asked for it (a row the transaction
      // inserted is kept under the table's own name).
      kept->Holder = Holder;
      if (Keep != 0) kept->Value = Keep;
      try {
        rowLocks()->PutLock(Row, kept.release());
      } catch (...) {
        // The record is gone: its byte must not outlive it.
        unlockRowByte(Row);
        throw;
      }
      return true;
    }
  }
  if (Row < 1) return false;
  if (runOfRow(Row) != nullptr && !rowLocks()->IsLocked(Row)) {
    // Its byte is held by this manager already, in a run of new rows.
    rowLocks()->AddLock(Holder, Row, Keep);
    return true;
  }
  const TBRNTableSettings& settings = table_.GetEnvironment().GetTableSettings();
  int32_t failures = 0;
  while (!table_.GetRowsetManager()->LockRow(Row)) {
    if (++failures > settings.RecordLockRetryCount || LockWaitStopRequested()) return false;
    if (settings.RecordLockWaitTime > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(settings.RecordLockWaitTime));
    }
  }
  try {
    rowLocks()->AddLock(Holder, Row, Keep);
  } catch (...) {
    table_.GetRowsetManager()->UnlockRow(Row);
    throw;
  }
  return true;
}

bool TBRNTableRowAccess::ReleaseRowLock(int32_t Row) {
  std::unique_ptr<TBRNRowLock> lock(rowLocks() ? rowLocks()->DetachLock(Row) : nullptr);
  if (!lock) return table_.FileContext().HoldsExclusiveLock();
  if (lock->Value != 0 && table_.GetBaseTable()->IsInTransaction()) {
    // Kept until the transaction ends, byte and all.
    transactionRowLocks()->PutLock(Row, lock.release());
    return true;
  }
  return unlockRowByte(Row);
}

void TBRNTableRowAccess::KeepInsertedRowLocked(int32_t Row) {
  if (table_.FileContext().HoldsExclusiveLock() || transactionRowLocks()->IsLocked(Row)) return;
  // Searched once: only the run made below can change the answer.
  const TNewRowRun* run = runOfRow(Row);
  if (run == nullptr && Row == table_.GetRowsetManager()->GetBlockCount()) {
    // An append: the run takes the bytes of the rows that may follow too.
    constexpr int32_t kFirstRunSize = 16;
    constexpr int32_t kLargestRunSize = 4096;
    const int32_t size = std::clamp(nextRunSize_, kFirstRunSize, kLargestRunSize);
    const int32_t count = std::min(size, INT32_MAX - Row + 1);
    auto at = std::upper_bound(newRowRuns_.begin(), newRowRuns_.end(), Row,
                               [](int32_t row, const TNewRowRun& run) { return row < run.First; });
    // A byte ahead that this manager or someone else holds already (a row
    // number that another session keeps from before) leaves this row to
    // its single lock below.
    if ((at == newRowRuns_.end() || at->First - Row >= count) &&
        table_.GetRowsetManager()->LockRows(Row, count)) {
      try {
        run = &*newRowRuns_.insert(at, TNewRowRun{Row, count});
      } catch (...) {
        table_.GetRowsetManager()->UnlockRows(Row, count);
        throw;
      }
      nextRunSize_ = std::min(size * 2, kLargestRunSize);
    }
  }
  if (run != nullptr && !rowLocks()->IsLocked(Row)) {
    // The byte is the run's: the record alone keeps the row (absent from
    // the set, as asked first: the plain record adds it without a search).
    transactionRowLocks()->AddLock(&table_, Row, 1);
    return;
  }
  if (!LockRow(&table_, Row, 1)) table_.RaiseCannotLockRow();
  ReleaseRowLock(Row);
}

const TBRNTableRowAccess::TNewRowRun* TBRNTableRowAccess::runOfRow(int32_t Row) const {
  auto at = std::upper_bound(newRowRuns_.begin(), newRowRuns_.end(), Row,
                             [](int32_t row, const TNewRowRun& run) { return row < run.First; });
  if (at == newRowRuns_.begin()) return nullptr;
  --at;
  return Row - at->First < at->Count ? &*at : nullptr;
}

bool TBRNTableRowAccess::unlockRowByte(int32_t Row) {
  if (runOfRow(Row) == nullptr) return table_.GetRowsetManager()->UnlockRow(Row);
  // Inside the transaction the run stays whole; after it, the run goes with
  // the last row a holder kept.
  if (table_.GetBaseTable()->IsInTransaction()) return true;
  return releaseNewRowRuns(false);
}

bool TBRNTableRowAccess::releaseNewRowRuns(bool All) {
  bool released = true;
  std::vector<int32_t> held;
  for (size_t i = newRowRuns_.size(); i-- > 0;) {
    const TNewRowRun run = newRowRuns_[i];
    held.clear();
    if (!All) {
      int32_t row = run.First - 1;
      while (rowLocks()->NextLockedRow(row) && row - run.First < run.Count)
        held.push_back(row);
    }
    if (!held.empty()) {
      // Rows a holder keeps past the transaction keep their own bytes; the
      // rest of the run goes now, so that other sessions can lock the rows
      // the transaction wrote. Should the narrowing fail, the run stays
      // whole and goes with the last of them.
      if (!table_.GetRowsetManager()->NarrowRowsLock(run.First, held)) continue;
    } else if (!table_.GetRowsetManager()->UnlockRows(run.First, run.Count)) {
      released = false;
    }
    newRowRuns_.erase(newRowRuns_.begin() + std::ptrdiff_t(i));
  }
  if (newRowRuns_.empty()) nextRunSize_ = 0;
  return released;
}

void TBRNTableRowAccess::releaseRowLockQuietly(int32_t Row) noexcept {
  try {
    ReleaseRowLock(Row);
  } catch (...) {
    // Called while another error unwinds: that error is the one reported.
  }
}

bool TBRNTableRowAccess::IsRowLocked(int32_t Row, bool WithTransaction) {
  if (!rowLocks()) return false;
  if (rowLocks()->IsLocked(Row)) return true;
  return WithTransaction && table_.GetBaseTable()->IsInTransaction() &&
         transactionRowLocks()->IsLocked(Row);
}

bool TBRNTableRowAccess::ReleaseHandleRowLocks(TBRNHandleObject* Holder) {
  // Every cursor's close asks, and a reading one holds no row: the empty
  // set is told by its root alone, without a walk for the first row.
  if (!rowLocks() || rowLocks()->Empty()) return true;
  int32_t row = 0;
  TBRNRowLock* lock = nullptr;
  while (rowLocks()->NextLock(row, lock)) {
    if (Holder != nullptr && lock->Holder != Holder) continue;
    if (!ReleaseRowLock(row)) return false;
  }
  return true;
}

bool TBRNTableRowAccess::ReleaseTransactionRowLocks() {
  if (!transactionRowLocks()) return true;
  bool released = true;
  int32_t row = 0;
  while (transactionRowLocks()->NextLockedRow(row)) {
    transactionRowLocks()->RemoveLock(row);
    if (runOfRow(row) == nullptr && !table_.GetRowsetManager()->UnlockRow(row)) released = false;
  }
  if (!releaseNewRowRuns(false)) released = false;
  return released;
}

bool TBRNTableRowAccess::releaseAllRowLocks() {
  bool released = true;
  for (TBRNRowLocks* locks : {rowLocks(), transactionRowLocks()}) {
    if (locks == nullptr) continue;
    int32_t row = 0;
    while (locks->NextLockedRow(row)) {
      locks->RemoveLock(row);
      if (runOfRow(row) != nullptr) continue;
      if (!table_.FileContext().HoldsExclusiveLock() && !table_.GetRowsetManager()->UnlockRow(row))
        released = false;
    }
  }
  if (!releaseNewRowRuns(true)) released = false;
  if (referencedKeyLocks()) referencedKeyLocks()->Clear();
  return released;
}

// ---------------------------------------------------------------------------
// Row state

int32_t TBRNTableRowAccess::CheckRowState(int32_t Row, int32_t RowVersion, int32_t UpdateCounter,
                                          bool SkipDetection, bool ForceDetection) {
  requireFiles("CheckRowState");
  table_.HasChanged(false);
  if (!gotoRow(Row)) return kRowReplaced;
  const TBRNRowsetRow* stored = table_.GetRowNavigator()->GetCurrentRow();
  if (stored->Status == kRowDeleted || stored->GetVersion() != RowVersion) return kRowReplaced;
  bool detect = ForceDetection || table_.GetEnvironment().GetTableSettings().RecordChangeDetection;
  if (!SkipDetection && detect && stored->GetUpdateCounter() != UpdateCounter) return kRowModified;
  return kRowCurrent;
}

void TBRNTableRowAccess::CheckRowCurrent(int32_t Row, int32_t RowVersion, int32_t UpdateCounter,
                                         bool SkipDetection, bool ForceDetection) {
  int32_t state = CheckRowState(Row, RowVersion, UpdateCounter, SkipDetection, ForceDetection);
  if (state == kRowReplaced) table_.RaiseRowDeleted();
  if (state == kRowModified) table_.RaiseRowModified();
}

bool TBRNTableRowAccess::LockRowForUpdate(TBRNHandleObject* Holder, int32_t Row, int32_t RowVersion,
                                          int32_t UpdateCounter, bool SkipDetection,
                                          bool ForceDetection, int32_t Keep) {
  requireFiles("LockRowForUpdate");
  if (const TBRNRowLock* held = rowLocks()->FindLock(Row)) {
    if (held->Holder != Holder) table_.RaiseCannotLockRow();
    return false;
  }
  if (!LockRow(Holder, Row, Keep)) table_.RaiseCannotLockRow();
  int32_t state = kRowCurrent;
  try {
    state = CheckRowState(Row, RowVersion, UpdateCounter, SkipDetection, ForceDetection);
  } catch (...) {
    releaseRowLockQuietly(Row);
    throw;
  }
  if (state == kRowCurrent) return true;
  ReleaseRowLock(Row);
  if (state == kRowReplaced) table_.RaiseRowDeleted();
  table_.RaiseRowModified();
  // An override that returned broke its contract.
  throw std::logic_error("RaiseRowModified returned");
}

void TBRNTableRowAccess::CheckRowVisible(int32_t Row, int32_t VisibleRow) {
  if (Row == VisibleRow) return;
  ReleaseRowLock(Row);
  table_.RaiseRowNotVisible();
}

void TBRNTableRowAccess::UnlockRow(int32_t Row) {
  if (!ReleaseRowLock(Row)) table_.RaiseCannotUnlockRow();
}

void TBRNTableRowAccess::UnlockRows(TBRNHandleObject* Holder) {
  if (!rowLocks()) return;
  bool inTransaction = table_.GetBaseTable()->IsInTransaction();
  bool released = true;
  if (Holder == nullptr && (!inTransaction || table_.GetClosing())) {
    released = releaseAllRowLocks();
  } else if (inTransaction) {
    if (Holder == nullptr) released = ReleaseTransactionRowLocks();
  } else {
    released = ReleaseHandleRowLocks(Holder);
  }
  if (!released) table_.RaiseCannotUnlockRow();
}

// ---------------------------------------------------------------------------
// Row access

bool TBRNTableRowAccess::gotoRow(int32_t Row) {
  for (;;) {
    bool restart = false;
    bool inside = table_.GetRowNavigator()->GotoRowNumber(Row, kDirectionForward, restart);
    // A restart emptied the cache: the next read sees the other writer's rows.
    if (!restart) return inside;
  }
}

void TBRNTableRowAccess::copyCurrentRow(TBRNRowValues& Target) {
  auto* rowValues = dynamic_cast<TBRNRowsetRowValues*>(&Target);
  if (rowValues != nullptr && rowValues->GetRow() != nullptr &&
      rowValues->GetRow()->GetDetachedFile() == table_.GetRowsetManager()) {
    // A detached row of this file takes the header too: the row version
    // names the owner of the row's BLOB chains.
    TBRNRowsetRow* row = rowValues->GetRow();
    row->AssignRow(*table_.GetRowNavigator()->GetCurrentRow());
    rowValues->SetRow(row);
    return;
  }
  Target.Assign(table_.GetRowNavigator()->GetCurrentValues());
}

void TBRNTableRowAccess::GotoRowNumber(int32_t Row) {
  requireFiles("GotoRowNumber");
  gotoRow(Row);
}

bool TBRNTableRowAccess::ReadRowByNumber(int32_t Row, TBRNRowValues& Target) {
  requireFiles("ReadRowByNumber");
  if (Row < 1 || Row > table_.GetRowsetManager()->GetBlockCount()) return false;
  if (!gotoRow(Row)) return false;
  copyCurrentRow(Target);
  return true;
}

bool TBRNTableRowAccess::FirstRowByIndex(TBRNRowValues& Target, int32_t Index) {
  requireFiles("FirstRowByIndex");
  TBRNIndexNavigator* navigator = table_.GetIndexNavigator(Index);
  bool restart = false;
  do {
    navigator->First(restart);
  } while (restart);
  int32_t row = navigator->GetRowNumber();
  return row != 0 && ReadRowByNumber(row, Target);
}

bool TBRNTableRowAccess::NextRowByIndex(TBRNRowValues& Target, int32_t Index) {
  requireFiles("NextRowByIndex");
  TBRNIndexNavigator* navigator = table_.GetIndexNavigator(Index);
  bool restart = false;
  bool moved = false;
  do {
    moved = navigator->Next(restart);
  } while (restart);
  return moved && ReadRowByNumber(navigator->GetRowNumber(), Target);
}

void TBRNTableRowAccess::ReadIndexRow(TBRNRowValues& Target, int32_t Index) {
  requireFiles("ReadIndexRow");
  int32_t row = table_.GetIndexNavigator(Index)->GetRowNumber();
  if (row == 0) throw std::logic_error("ReadIndexRow without a current key");
  ReadRowByNumber(row, Target);
}

bool TBRNTableRowAccess::FindRowByKey(TBRNRowValues& Target, const TBRNRowValues& Values,
                                      int32_t Index, bool CopyRow) {
  requireFiles("FindRowByKey");
  table_.Keys().BuildIndexKey(Values, Index, false);
  TBRNIndexNavigator* navigator = table_.GetIndexNavigator(Index);
  bool restart = false;
  int32_t found = 1;
  do {
    found = navigator->FindKey(*table_.GetIndexKey(Index), 0, restart, false);
  } while (restart);
  if (found != 0) return false;
  if (CopyRow) ReadRowByNumber(navigator->GetRowNumber(), Target);
  return true;
}

}  // namespace brn
