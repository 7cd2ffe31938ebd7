#include "foundation/locks/lock_wait_stop.h"

namespace brn {

namespace {
thread_local const std::atomic<bool>* currentStop = nullptr;
}  // namespace

TBRNLockWaitStopScope::TBRNLockWaitStopScope(const std::atomic<bool>& stop) : hidden_(currentStop) {
  currentStop = &stop;
}

TBRNLockWaitStopScope::~TBRNLockWaitStopScope() {
  currentStop = hidden_;
}

bool LockWaitStopRequested() {
  return currentStop != nullptr && currentStop->load(std::memory_order_acquire);
}

}  // namespace brn
