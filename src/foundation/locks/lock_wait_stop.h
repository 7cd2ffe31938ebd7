#pragma once

#include <atomic>

namespace brn {

// A stop asked of whatever a thread waits for or loops on, where a flag
// alone cannot tell: a server's connection thread stops its work once its
// client has gone as well as when the server stops. Asked only on the thread
// whose scope holds it, before each sleep of a wait and at each turn of a
// loop that looks; an answer may cost a system call, so a check spaces its
// looks out in time itself.
class TBRNWaitStopCheck {
 public:
  virtual ~TBRNWaitStopCheck() = default;
  virtual bool WaitStopRequested() = 0;
};

// A stop request that the lock waits of a thread give up on. While a scope
// lives on a thread, every retrying wait of that thread for a lock of a lock
// file, and for a row's lock, looks at the scope's flag (or asks its check)
// before each sleep between tries and, once the stop is asked, gives up as a
// wait that ran out does: its caller raises the lock error (300). A server's
// threads wait under the engine's stop flag, so that a stop never waits for
// their lock waits (up to about 98 s for a table's Transaction lock) to run
// out; a connection thread's check also stops them once its client has gone.
// The first try of a lock is made whatever the flag, so that work which
// finds its locks free (the clean-up of a stopping server) is not refused.
// The procedural language's loops and statements look at the same stop
// (LockWaitStopRequested), so that a routine that never returns ends too.
//
// Scopes nest: the innermost counts, and its end brings the one it hid
// back. A scope belongs to the thread that made it; the flag (or check)
// outlives it, and a flag may be set from any thread.
class TBRNLockWaitStopScope {
 public:
  explicit TBRNLockWaitStopScope(const std::atomic<bool>& stop);
  explicit TBRNLockWaitStopScope(TBRNWaitStopCheck& check);
  ~TBRNLockWaitStopScope();
  TBRNLockWaitStopScope(const TBRNLockWaitStopScope&) = delete;
  TBRNLockWaitStopScope& operator=(const TBRNLockWaitStopScope&) = delete;

 private:
  const std::atomic<bool>* hiddenFlag_;
  TBRNWaitStopCheck* hiddenCheck_;
};

// Whether the stop of the calling thread's innermost scope is asked (false
// without a scope).
bool LockWaitStopRequested();

}  // namespace brn
