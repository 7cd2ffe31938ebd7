/*
 * Keeps each thread's innermost stop in two thread-local pointers: each scope saves the pair it
 * hides and installs its own, its destructor restores the saved pair, and LockWaitStopRequested
 * reads whatever is installed.
 */
#include "foundation/locks/lock_wait_stop.h"

namespace brn {

namespace {
// The innermost scope's stop: a flag or a check, never both.
thread_local const std::atomic<bool>* currentFlag = nullptr;
thread_local TBRNWaitStopCheck* currentCheck = nullptr;
}  // namespace

TBRNLockWaitStopScope::TBRNLockWaitStopScope(const std::atomic<bool>& stop)
    : hiddenFlag_(currentFlag), hiddenCheck_(currentCheck) {
  currentFlag = &stop;
  // LockWaitStopRequested asks a check before the flag, so an outer check left set here would
  // override this scope's flag.
  currentCheck = nullptr;
}

TBRNLockWaitStopScope::TBRNLockWaitStopScope(TBRNWaitStopCheck& check)
    : hiddenFlag_(currentFlag), hiddenCheck_(currentCheck) {
  currentFlag = nullptr;
  currentCheck = &check;
}

TBRNLockWaitStopScope::~TBRNLockWaitStopScope() {
  currentFlag = hiddenFlag_;
  currentCheck = hiddenCheck_;
}

bool LockWaitStopRequested() {
  if (currentCheck != nullptr) return currentCheck->WaitStopRequested();
  // Acquire pairs with a release store of the flag made on another thread.
  return currentFlag != nullptr && currentFlag->load(std::memory_order_acquire);
}

}  // namespace brn
