#pragma once

#include <cstdint>
#include <vector>

namespace brn {

class TBRNCursor;
class TBRNCursorRow;
class TBRNVirtualTableManager;

// The row locks a local cursor holds in its table manager, with the cursor
// as holder. A lock taken to keep (LockRow) is explicit and is recorded in
// the cursor's own row locks: it stays until it is released as such, the
// row is deleted or the cursor closes. An edit lock (an edit under the
// pessimistic protocol) lasts until the edit ends; an edit never releases
// an explicit lock of the same row.
//
// Threads: used by the thread of the cursor that owns it.
class TBRNCursorLockKeeper {
 public:
  // The cursor and its table outlive the keeper.
  TBRNCursorLockKeeper(TBRNCursor& cursor, TBRNVirtualTableManager& table)
      : cursor_(cursor), table_(table) {}

  // Locks the row the cursor row names, checked against the version and
  // update counter it carries; keep takes an explicit lock, else an edit
  // lock. One lock per row however often it is asked for.
  void Lock(TBRNCursorRow& cursorRow, bool keep);
  // kept releases an explicit lock; otherwise the edit lock the cursor took
  // for the row (an explicit one stays).
  void Release(int32_t row, bool kept);
  // Every lock of the cursor. A failure to release one passes on once that
  // row has left the cursor's list.
  void ReleaseAll();
  // The table manager released the row's lock itself (with a failure): the
  // cursor forgets it too, explicit or not.
  void Forget(int32_t row);
  // Whether the cursor holds no lock at all.
  bool Empty() const;

 private:
  TBRNCursor& cursor_;
  TBRNVirtualTableManager& table_;
  // The rows whose edit lock this cursor took (released when the edit
  // ends); explicit locks are in the cursor's row locks.
  std::vector<int32_t> editLocks_;
};

}  // namespace brn
