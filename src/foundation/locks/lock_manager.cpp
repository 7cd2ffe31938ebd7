#include "foundation/locks/lock_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/files/file_manager.h"
#include "foundation/locks/lock_wait_stop.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"

namespace brn {

namespace {

// The sessions of this process that wait between two tries for ranges of a
// lock file, so that one tries again as soon as another session of this
// process gives up a range overlapping what it waits for, rather than at
// the end of its pause (a range another process gives up is still found at
// the next counted try). Any thread may call each operation; the mutex
// guards the list and the waiters' marks, and no other lock is ever taken
// under it.
class TRangeReleases {
 public:
  // A waiting session: its lock file (the opening this process's managers
  // of the file share) and up to two ranges [Offsets[i], Ends[i]) whose
  // release may let it in (an empty one: Ends[i] == Offsets[i]).
  struct TWaiter {
    const void* Domain = nullptr;
    int64_t Offsets[2] = {0, 0};
    int64_t Ends[2] = {0, 0};
    bool Marked = false;
    std::condition_variable Changed;
  };

  void Register(TWaiter& waiter) {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiters_.push_back(&waiter);
    // After the entry, before the waiter's next try (all in one total
    // order with a releaser's look below): a release that finds no waiter
    // came before that try, which sees the range free.
    count_.fetch_add(1);
  }

  void Unregister(TWaiter& waiter) {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
    count_.fetch_sub(1);
  }

  // Called after the range is given up in the lock file.
  void Released(const void* domain, int64_t offset, int64_t length) {
    if (count_.load() == 0) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (TWaiter* waiter : waiters_) {
      if (waiter->Domain != domain) continue;
      for (int i = 0; i < 2; ++i) {
        if (offset < waiter->Ends[i] && waiter->Offsets[i] < offset + length) {
          waiter->Marked = true;
          waiter->Changed.notify_one();
          break;
        }
      }
    }
  }

  // Waits until waiter is marked or deadline passes; true when it was
  // marked (the mark is cleared).
  bool Wait(TWaiter& waiter, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool marked = waiter.Changed.wait_until(lock, deadline, [&] { return waiter.Marked; });
    waiter.Marked = false;
    return marked;
  }

 private:
  std::mutex mutex_;
  std::vector<TWaiter*> waiters_;
  std::atomic<int32_t> count_{0};
};

// Never destroyed: a thread may still wait or give a range up while the
// process ends.
TRangeReleases& RangeReleases() {
  static TRangeReleases* const releases = new TRangeReleases;
  return *releases;
}

// A wait of the retry rule registered as a waiter for its ranges from its
// first failed try to its end. The pause after a counted try (delayMs
// milliseconds) makes an extra try (attempt) whenever a session of this
// process gives up a range the wait may want; extra tries count neither as
// retries nor as time slept, so the rule's count and time-out end the wait
// when they would without them.
class TRangeWait {
 public:
  TRangeWait(const void* domain, int64_t offset, int64_t length, int64_t markOffset,
             int64_t markLength) {
    waiter_.Domain = domain;
    waiter_.Offsets[0] = offset;
    waiter_.Ends[0] = offset + length;
    waiter_.Offsets[1] = markOffset;
    waiter_.Ends[1] = markOffset + markLength;
    RangeReleases().Register(waiter_);
  }
  ~TRangeWait() { RangeReleases().Unregister(waiter_); }
  TRangeWait(const TRangeWait&) = delete;
  TRangeWait& operator=(const TRangeWait&) = delete;

  // True when an extra try took the lock. The first pause starts with an
  // extra try, for a range given up between the first try and the
  // registration.
  template <typename Attempt>
  bool Pause(int32_t delayMs, Attempt attempt) {
    if (first_) {
      first_ = false;
      if (attempt()) return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
    while (RangeReleases().Wait(waiter_, deadline)) {
      if (attempt()) return true;
    }
    return false;
  }

 private:
  TRangeReleases::TWaiter waiter_;
  bool first_ = true;
};

}  // namespace

const char* LockTypeName(uint8_t lockType) {
  static const char* const names[] = {"none", "shared", "exclusive",
                                      "read", "write",  "transaction"};
  return lockType <= ltTransaction ? names[lockType] : "";
}

TBRNLockManager::TBRNLockManager(TBRNLockable* owner, TBRNFileManager* fileManager)
    : Owner(owner), FileManager(fileManager) {}

TBRNLockManager::~TBRNLockManager() {
  // The slot number lives in the descendant, which is gone by now; the held
  // list still names the slot byte, so closing the file releases everything.
  try {
    closeFile();
  } catch (...) {
    // A destructor cannot report; a lock file left open is released with
    // the process's descriptors, and no data lives in it.
  }
  Opened = false;
}

std::string TBRNLockManager::GetLockFileName() {
  return LockFileName;
}

void TBRNLockManager::SetLockFileName(const std::string& name) {
  if (!Opened) LockFileName = name;
}

int32_t TBRNLockManager::GetMaxSessionSlots() {
  return 4096;
}

bool TBRNLockManager::SkipsLocking() const {
  return Owner == nullptr || Owner->GetReadOnly() || Owner->GetTransient();
}

bool TBRNLockManager::SkipsObjectLocking(const TBRNLockable* object) const {
  return SkipsLocking() || object->GetTransient() || object->GetTemporary();
}

const void* TBRNLockManager::GetLockDomain(const TBRNLockable* object) const {
  if (!Opened || LockFile == nullptr || SkipsObjectLocking(object)) return nullptr;
  return LockFile->File;
}

TBRNChangeSequence TBRNLockManager::GetChangeSequence(const TBRNLockable* object,
                                                     int32_t number) {
  if (number < 1 || number > TBRNSharedCounters::kRootIndex) return {};
  return changeSequenceAt(object, number - 1);
}

TBRNChangeSequence TBRNLockManager::GetRootChangeSequence(const TBRNLockable* object) {
  return changeSequenceAt(object, TBRNSharedCounters::kRootIndex);
}

TBRNChangeSequence TBRNLockManager::changeSequenceAt(const TBRNLockable* object, int32_t index) {
  if (!Opened || changes_ == nullptr || SkipsObjectLocking(object)) return {};
  return {changes_, index};
}

void TBRNLockManager::openChanges() {
  if (LockFile == nullptr || SkipsLocking()) return;
  changes_ = FileManager->OpenSharedCounters(GetChangesFileName());
}

void TBRNLockManager::OpenLockFile() {
  if (Owner->GetTransient()) return;
  std::string name = GetLockFileName();
  // Another process closing its last session deletes the file: between our
  // check and our opening the file can vanish, or be held for the moment of
  // its deletion. Such failures pass as soon as the other process is
  // scheduled again, so they are retried for up to about a second (a loaded
  // machine can keep the deleter waiting that long) before they count.
  constexpr int32_t kOpenAttempts = 1000;
  for (int32_t attempt = 1;; ++attempt) {
    bool exists = FileManager->FileExists(name);
    try {
      LockFile = exists ? FileManager->OpenFile(name, false, false, true)
                        : FileManager->CreateFile(name, false, false, true);
      break;
    } catch (const EBRNException&) {
      if (attempt < kOpenAttempts) {
        SleepMilliseconds(1);
        continue;
      }
      if (exists) throw;
      // Nowhere to lock: the owner becomes read-only, which switches all
      // locking off.
      Owner->SetReadOnly(true);
      return;
    }
  }
  if (!Owner->GetReadOnly() && LockFile->IsFileReadOnly()) Owner->SetReadOnly(true);
}

void TBRNLockManager::CloseLockFile() {
  closeFile();
}

void TBRNLockManager::closeFile() {
  if (LockFile) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      LockFile->SetRangeLock(false, it->Offset, it->Length);
      RangeReleases().Released(LockFile->File, it->Offset, it->Length);
    }
  }
  held_.clear();
  LockFile.reset();
  changes_.reset();
}

bool TBRNLockManager::lockRange(int64_t offset, int64_t length, const ByteGroup* group) {
  if (length <= 0 || offset < 0) return true;
  if (!LockFile) return true;
  const bool locked =
      group != nullptr && length == 1
          ? LockFile->LockGroupedByte(offset, group->Offset, group->Length, group->Owner)
          : LockFile->SetRangeLock(true, offset, length);
  if (!locked) return false;
  held_.push_back({offset, length});
  return true;
}

bool TBRNLockManager::unlockRange(int64_t offset, int64_t length, bool wakeWaiters) {
  if (length <= 0 || offset < 0) return true;
  if (!LockFile) return true;
  auto it = std::find_if(held_.begin(), held_.end(), [&](const HeldRange& r) {
    return r.Offset == offset && r.Length == length;
  });
  if (it == held_.end()) return false;
  if (!LockFile->SetRangeLock(false, offset, length)) return false;
  held_.erase(it);
  if (wakeWaiters) RangeReleases().Released(LockFile->File, offset, length);
  return true;
}

void TBRNLockManager::AllocateSessionSlot() {
  int32_t maxSlots = GetMaxSessionSlots();
  for (int32_t slot = 1; slot <= maxSlots; ++slot) {
    if (LockSlot(slot)) {
      SetSessionSlot(slot);
      return;
    }
  }
  throw EBRNException(kNoFreeSlotError,
                      FormatText("All %s session slots in the lock file %s are in use",
                                 {IntegerToString(maxSlots), GetLockFileName()}));
}

void TBRNLockManager::ReleaseSessionSlot() {
  UnlockSlot(GetSessionSlot());
}

bool TBRNLockManager::LockSlot(int32_t slot) {
  if (SkipsLocking()) return true;
  if (slot < 1) return false;
  return lockRange(int64_t(slot) - 1, 1);
}

bool TBRNLockManager::UnlockSlot(int32_t slot) {
  if (SkipsLocking()) return true;
  if (slot < 1) return false;
  return unlockRange(int64_t(slot) - 1, 1);
}

bool TBRNLockManager::lockWithRetries(TBRNLockable* object, uint8_t lockType, int64_t offset,
                                      int64_t length, int32_t timeoutMs, const ByteGroup* group) {
  int32_t retryCount = object->GetLockRetryCount(lockType);
  int32_t retryDelay = object->GetLockRetryDelay(lockType);
  int32_t retries = 0;
  int64_t slept = 0;
  auto attempt = [&] { return lockRange(offset, length, group); };
  if (attempt()) return true;
  TRangeWait wait(LockFile->File, offset, length, 0, 0);
  for (;;) {
    ++retries;
    if (retries > retryCount) return false;
    if (timeoutMs != -1 && slept >= timeoutMs) return false;
    if (LockWaitStopRequested()) return false;
    if (wait.Pause(retryDelay, attempt)) return true;
    slept += retryDelay;
    if (attempt()) return true;
  }
}

bool TBRNLockManager::writerWaits(TBRNLockable* object, uint8_t lockType) {
  const uint8_t writerType = lockType == ltRead ? ltWrite : ltExclusive;
  return LockFile->IsRangeLocked(kWritePendingBase + object->GetLockOffset(writerType), 1);
}

bool TBRNLockManager::lockBehindWriters(TBRNLockable* object, uint8_t lockType, int64_t offset,
                                        int32_t timeoutMs, const ByteGroup* group) {
  const int32_t retryCount = object->GetLockRetryCount(lockType);
  const int32_t retryDelay = object->GetLockRetryDelay(lockType);
  int32_t retries = 0;
  int64_t slept = 0;
  bool waitedBehindWriter = false;
  auto attempt = [&] {
    // Once behind a writer, the byte is taken again only after it has gone:
    // taking and dropping it meanwhile would only make the writer wait.
    if (waitedBehindWriter && writerWaits(object, lockType)) return false;
    if (!lockRange(offset, 1, group)) return false;
    // Taken first and looked at after, so that a writer that marks its
    // wait in between finds this reader and waits for it, and one that
    // marked it before is found here.
    if (!writerWaits(object, lockType)) return true;
    unlockRange(offset, 1);
    waitedBehindWriter = true;
    return false;
  };
  if (attempt()) return true;
  // The wait also ends with the writer's: its range given up, or its mark.
  const uint8_t writerType = lockType == ltRead ? ltWrite : ltExclusive;
  TRangeWait wait(LockFile->File, offset, 1, kWritePendingBase + object->GetLockOffset(writerType),
                  1);
  for (;;) {
    ++retries;
    if (retries > retryCount) return false;
    if (timeoutMs != -1 && slept >= timeoutMs) return false;
    if (LockWaitStopRequested()) return false;
    if (wait.Pause(retryDelay, attempt)) return true;
    slept += retryDelay;
    if (attempt()) return true;
  }
}

bool TBRNLockManager::LockObjectShared(TBRNLockable* object, uint8_t lockType, int32_t timeoutMs) {
  if (SkipsObjectLocking(object)) return true;
  if (object->GetLockLength(lockType) <= 0) return true;
  const int64_t rangeOffset = object->GetLockOffset(lockType);
  const int64_t offset = rangeOffset + GetSessionSlot() - 1;
  // A Read byte is taken around every statement. No holder of any process
  // ever takes another session's: only the byte of its own slot, while it
  // holds the slot, or (for its Write lock) the whole range. So the
  // sessions of this process that read at once can share one lock of the
  // system, which spares the system calls of all but the first and the
  // last of them, and their contention on the lock file.
  const int64_t slotByte = int64_t(GetSessionSlot()) - 1;
  const bool holdsSlot =
      slotByte >= 0 && std::any_of(held_.begin(), held_.end(), [slotByte](const HeldRange& r) {
        return r.Offset == slotByte && r.Length == 1;
      });
  if (!LockFile || (lockType != ltRead && lockType != ltShared)) {
    return lockWithRetries(object, lockType, offset, 1, timeoutMs);
  }
  const ByteGroup group{rangeOffset, object->GetLockLength(lockType), slotByte};
  return lockBehindWriters(object, lockType, offset, timeoutMs,
                           lockType == ltRead && holdsSlot ? &group : nullptr);
}

bool TBRNLockManager::UnlockObjectShared(TBRNLockable* object, uint8_t lockType) {
  if (SkipsObjectLocking(object)) return true;
  if (object->GetLockLength(lockType) <= 0) return true;
  return unlockRange(int64_t(object->GetLockOffset(lockType)) + GetSessionSlot() - 1, 1);
}

bool TBRNLockManager::LockObjectExclusive(TBRNLockable* object, uint8_t lockType,
                                          int32_t timeoutMs) {
  if (SkipsObjectLocking(object)) return true;
  const int64_t offset = object->GetLockOffset(lockType);
  const int64_t length = object->GetLockLength(lockType);
  if ((lockType != ltWrite && lockType != ltExclusive) || !LockFile || length <= 0) {
    return lockWithRetries(object, lockType, offset, length, timeoutMs);
  }
  // A Write request comes only from the holder of the object's Transaction
  // range, so no other writer ever waits for this range: when no reader
  // holds a byte of it now, it is taken at once and the mark (there only
  // to hold new readers off while this one waits for the old) is spared.
  if (lockType == ltWrite && lockRange(offset, length)) return true;
  const int32_t waitMs =
      timeoutMs == -1 || timeoutMs > kMaxWriteWaitMs ? kMaxWriteWaitMs : timeoutMs;
  // Readers only look at the mark, and one writer at a time holds an
  // object's Transaction range, which Write needs: it is taken at once
  // unless another Exclusive request waits (then this one waits for it).
  const int64_t pending = kWritePendingBase + offset;
  if (!lockWithRetries(object, lockType, pending, 1, waitMs)) return false;
  bool locked = false;
  try {
    locked = lockWithRetries(object, lockType, offset, length, waitMs);
  } catch (...) {
    unlockRange(pending, 1);
    throw;
  }
  // Taken or given up, the wait is over: readers come in again (a taken
  // range keeps them out by itself). Only the readers of this process
  // waiting behind the mark of a Write range are woken by its release,
  // and a taken Write range lets none of them in before it goes itself,
  // which wakes them (it overlaps each one's byte): woken now, each would
  // only fail once more and take processor time from the writer that
  // holds them all back. A given-up range, or a taken Exclusive one (whose
  // mark another Exclusive request may wait for), wakes them.
  unlockRange(pending, 1, !(locked && lockType == ltWrite));
  return locked;
}

bool TBRNLockManager::UnlockObjectExclusive(TBRNLockable* object, uint8_t lockType) {
  if (SkipsObjectLocking(object)) return true;
  return unlockRange(object->GetLockOffset(lockType), object->GetLockLength(lockType));
}

void TBRNLockManager::Open() {
  if (Opened) return;
  try {
    OpenLockFile();
    openChanges();
    if (GetSessionSlot() != 0) {
      // A slot handed over by the session: it must be ours, never shared
      // with a session that already holds it.
      if (!LockSlot(GetSessionSlot())) {
        throw EBRNException(
            kNoFreeSlotError,
            FormatText("The session slot %s in the lock file %s is held by another session",
                       {IntegerToString(GetSessionSlot()), GetLockFileName()}));
      }
    } else {
      AllocateSessionSlot();
    }
  } catch (...) {
    CloseLockFile();
    throw;
  }
  Opened = true;
}

void TBRNLockManager::Close() {
  if (!Opened) return;
  ReleaseSessionSlot();
  CloseLockFile();
  Opened = false;
}

void TBRNLockManager::CloseAndDelete() {
  if (Owner->GetTransient()) return;
  try {
    Close();
    FileManager->DeleteFile(GetLockFileName());
    // Refused while another process maps it; a file left behind starts
    // whoever opens the database next from its counters, which only grow.
    if (FileManager->FileExists(GetChangesFileName()))
      FileManager->DeleteFile(GetChangesFileName());
  } catch (const EBRNException&) {
    // Best effort: a lock file that stays is reused by the next open.
  }
}

bool TBRNLockManager::LockObject(TBRNLockable* object, uint8_t lockType, int32_t timeoutMs) {
  uint8_t held = object->GetHeldLocks();
  auto has = [held](uint8_t type) { return (held & LockTypeBit(type)) != 0; };
  switch (lockType) {
    case ltShared:
      if (has(ltShared)) return false;
      if (has(ltExclusive) || !LockObjectShared(object, lockType, timeoutMs)) {
        object->RaiseCannotLock(lockType);
      }
      break;
    case ltExclusive:
      if (has(ltExclusive) || has(ltShared) || !LockObjectExclusive(object, lockType, timeoutMs)) {
        object->RaiseCannotLock(lockType);
      }
      break;
    case ltRead:
      if (object->GetReadOnly() || has(ltExclusive) || has(ltRead) || has(ltWrite) ||
          has(ltTransaction)) {
        return false;
      }
      if (!LockObjectShared(object, lockType, timeoutMs)) object->RaiseCannotLock(lockType);
      break;
    case ltWrite:
      if (object->GetReadOnly() || has(ltExclusive) || object->GetTransactionLockCount() != 1 ||
          has(ltWrite)) {
        return false;
      }
      if (!LockObjectExclusive(object, lockType, timeoutMs)) object->RaiseCannotLock(lockType);
      break;
    case ltTransaction:
      if (object->GetReadOnly() || has(ltExclusive)) return false;
      object->IncTransactionLockCount();
      if (has(ltTransaction)) return false;
      if (!LockObjectExclusive(object, lockType, timeoutMs)) {
        object->DecTransactionLockCount();
        object->RaiseCannotLock(lockType);
      }
      break;
    default:
      return false;
  }
  object->MarkLocked(lockType);
  return true;
}

void TBRNLockManager::UnlockObject(TBRNLockable* object, uint8_t lockType) {
  uint8_t held = object->GetHeldLocks();
  auto has = [held](uint8_t type) { return (held & LockTypeBit(type)) != 0; };
  switch (lockType) {
    case ltShared:
      if (has(ltShared)) {
        if (!UnlockObjectShared(object, lockType)) object->RaiseCannotUnlock(lockType);
        object->MarkUnlocked(lockType);
      }
      break;
    case ltExclusive:
      if (has(ltExclusive)) {
        if (!UnlockObjectExclusive(object, lockType)) object->RaiseCannotUnlock(lockType);
        object->MarkUnlocked(lockType);
      }
      break;
    case ltRead:
      if (!object->GetReadOnly() && !has(ltExclusive) && has(ltRead)) {
        if (!UnlockObjectShared(object, lockType)) object->RaiseCannotUnlock(lockType);
        object->MarkUnlocked(lockType);
      }
      break;
    case ltWrite:
      if (!object->GetReadOnly() && !has(ltExclusive) && has(ltWrite)) {
        if (!UnlockObjectExclusive(object, lockType)) object->RaiseCannotUnlock(lockType);
        object->MarkUnlocked(lockType);
      }
      break;
    case ltTransaction:
      if (!object->GetReadOnly() && !has(ltExclusive)) {
        if (has(ltTransaction) && object->GetTransactionLockCount() == 1) {
          if (!UnlockObjectExclusive(object, lockType)) {
            object->DecTransactionLockCount();
            object->RaiseCannotUnlock(lockType);
          }
          object->MarkUnlocked(lockType);
        }
        object->DecTransactionLockCount();
      }
      break;
    default:
      break;
  }
}

}  // namespace brn
