#include "execution/cursors/cursor_lock_keeper.h"

#include <algorithm>
#include <stdexcept>

#include "storage/cursors/cursor.h"
#include "storage/rows/row_locks.h"
#include "storage/tables/virtual_table_manager.h"

namespace brn {

void TBRNCursorLockKeeper::Lock(TBRNCursorRow& cursorRow, bool keep) {
  const int32_t row = cursorRow.RowNumber;
  TBRNRowLocks& locks = cursor_.GetRowLocks();
  if (locks.IsLocked(row)) return;
  if (keep && row < 1) throw std::out_of_range("LockRow: the row is not stored");
  // The edit lock is kept until a database transaction ends; an explicit
  // lock goes with UnlockRow, transaction or not.
  const bool took = table_.LockRowForUpdate(&cursor_, row, cursorRow.RowVersion,
                                            cursorRow.UpdateCounter, false, false, keep ? 0 : 1);
  if (!keep) {
    if (took) editLocks_.push_back(row);
    return;
  }
  try {
    locks.AddLock(&cursor_, row, 1);
  } catch (...) {
    if (took) {
      try {
        table_.UnlockRow(row);
      } catch (...) {  // the first failure is the one reported
      }
    }
    throw;
  }
  // The lock of an edit in progress is explicit from now on: ending the
  // edit must not release it.
  editLocks_.erase(std::remove(editLocks_.begin(), editLocks_.end(), row), editLocks_.end());
}

void TBRNCursorLockKeeper::Release(int32_t row, bool kept) {
  TBRNRowLocks& locks = cursor_.GetRowLocks();
  if (kept) {
    if (!locks.IsLocked(row)) return;
    table_.UnlockRow(row);
    locks.RemoveLock(row);
    return;
  }
  if (locks.IsLocked(row)) return;
  // Only a lock this cursor's edit took is released: a row read for an
  // edit under another protocol, or never locked, holds none.
  auto edit = std::find(editLocks_.begin(), editLocks_.end(), row);
  if (edit == editLocks_.end()) return;
  editLocks_.erase(edit);
  table_.UnlockRow(row);
}

void TBRNCursorLockKeeper::ReleaseAll() {
  TBRNRowLocks& locks = cursor_.GetRowLocks();
  int32_t row = 0;
  while (!locks.Empty() && locks.NextLockedRow(row)) {
    try {
      table_.UnlockRow(row);
    } catch (...) {
      locks.RemoveLock(row);
      throw;
    }
    locks.RemoveLock(row);
  }
  editLocks_.clear();
  table_.UnlockRows(&cursor_);
}

void TBRNCursorLockKeeper::Forget(int32_t row) {
  editLocks_.erase(std::remove(editLocks_.begin(), editLocks_.end(), row), editLocks_.end());
  if (row >= 1) cursor_.GetRowLocks().RemoveLock(row);
}

bool TBRNCursorLockKeeper::Empty() const {
  return editLocks_.empty() && cursor_.GetRowLocks().Empty();
}

}  // namespace brn
