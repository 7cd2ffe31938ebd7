#pragma once

#include <atomic>

namespace brn {

// A stop request that the lock waits of a thread give up on. While a scope
// lives on a thread, every retrying wait of that thread for a lock of a lock
// file, and for a row's lock, looks at the scope's flag before each sleep
// between tries and, once the flag is set, gives up as a wait that ran out
// does: its caller raises the lock error (300). A server's threads wait
// under the engine's stop flag, so that a stop never waits for their lock
// waits (up to about 98 s for a table's Transaction lock) to run out; the
// first try of a lock is made whatever the flag, so that work which finds
// its locks free (the clean-up of a stopping server) is not refused.
//
// Scopes nest: the innermost counts, and its end brings the one it hid
// back. A scope belongs to the thread that made it; the flag outlives it
// and may be set from any thread.
class TBRNLockWaitStopScope {
 public:
  explicit TBRNLockWaitStopScope(const std::atomic<bool>& stop);
  ~TBRNLockWaitStopScope();
  TBRNLockWaitStopScope(const TBRNLockWaitStopScope&) = delete;
  TBRNLockWaitStopScope& operator=(const TBRNLockWaitStopScope&) = delete;

 private:
  const std::atomic<bool>* hidden_;
};

// Whether the flag of the calling thread's innermost scope is set (false
// without a scope).
bool LockWaitStopRequested();

}  // namespace brn
