#include "foundation/runtime/handle_objects.h"

#include <stdexcept>

#include "foundation/core/numeric_helpers.h"
#include "foundation/runtime/interlocked.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"

namespace brn {

namespace {

// Out of line, so that the checks leave the common paths lean.
[[noreturn, gnu::noinline, gnu::cold]] void RaiseMisuse(const char* prefix, int32_t handle,
                                                        const char* suffix) {
  throw std::logic_error(prefix + IntegerToString(handle) + suffix);
}

}  // namespace

TBRNHandleObjects::TBRNHandleObjects(int32_t Capacity, bool WithLocks) : WithLocks(WithLocks) {
  if (Capacity < 16) throw std::invalid_argument("Handle objects container capacity below 16");
  UsedHandles.SetSize(Capacity);
  GrowthStep = Capacity / 16;
  // Other threads lock and unlock handles while the owner registers
  // objects, so the counters must never move when the object array grows:
  // the table of their pages is made once for every possible handle.
  if (WithLocks)
    lockChunks_ =
        std::make_unique<std::atomic<TLockCounter*>[]>(size_t(Capacity / kLockCounterChunk) + 1);
}

TBRNHandleObjects::~TBRNHandleObjects() {
  Clear();
  if (lockChunks_ != nullptr) {
    for (int32_t i = 0; i <= UsedHandles.Size / kLockCounterChunk; ++i)
      delete[] lockChunks_[size_t(i)].load(std::memory_order_acquire);
  }
}

std::atomic<int32_t>& TBRNHandleObjects::LockCounter(int32_t handle) {
  std::atomic<TLockCounter*>& chunk = lockChunks_[size_t(handle / kLockCounterChunk)];
  TLockCounter* counters = chunk.load(std::memory_order_acquire);
  if (counters == nullptr) {
    // Two threads may make the page at once: the first one published
    // stays, the other is freed.
    auto made = std::make_unique<TLockCounter[]>(size_t(kLockCounterChunk));
    if (chunk.compare_exchange_strong(counters, made.get(), std::memory_order_acq_rel,
                                      std::memory_order_acquire))
      counters = made.release();
  }
  return counters[handle % kLockCounterChunk].Value;
}

std::atomic<int32_t>* TBRNHandleObjects::madeLockCounter(int32_t handle) const {
  TLockCounter* counters =
      lockChunks_[size_t(handle / kLockCounterChunk)].load(std::memory_order_acquire);
  return counters == nullptr ? nullptr : &counters[handle % kLockCounterChunk].Value;
}

void TBRNHandleObjects::EnsureCapacity(int32_t N) {
  if (N <= AllocatedLength) return;
  int32_t length = RoundUpToMultiple(N, GrowthStep);
  Objects.resize(size_t(length));
  AllocatedLength = length;
}

void TBRNHandleObjects::ExtendCount(int32_t N) {
  if (N <= Count) return;
  EnsureCapacity(N);
  Count = N;
}

void TBRNHandleObjects::PutObject(int32_t Handle, TBRNHandleObject* Obj, bool FreeOld) {
  if (Handle < 0 || Handle > UsedHandles.Size) {
    throw std::out_of_range("Handle out of range: " + IntegerToString(Handle));
  }
  if (Obj != nullptr && Obj->Handle != Handle && FindObject(Obj->Handle) == Obj)
    RaiseMisuse("Handle object already registered under handle ", Obj->Handle, "");
  if (Handle < Count && FreeOld && Objects[size_t(Handle)].get() != Obj) {
    // Cleared before the old object's destructor runs, which may look here.
    std::unique_ptr<TBRNHandleObject> old = std::move(Objects[size_t(Handle)]);
    old.reset();
  }
  if (Obj != nullptr) {
    ExtendCount(Handle + 1);
    // An entry that holds Obj already keeps it (the table owns it once).
    if (Objects[size_t(Handle)].get() != Obj) {
      (void)Objects[size_t(Handle)].release();
      Objects[size_t(Handle)].reset(Obj);
    }
  } else if (Handle < Count) {
    // Without FreeOld the entry's object is the caller's from here.
    (void)Objects[size_t(Handle)].release();
  }
}

namespace {
// Registrations happen on many threads (each table's owner serialises only
// its own); the number only has to be unique, not ordered.
std::atomic<uint64_t> nextStamp{1};
}  // namespace

void TBRNHandleObjects::AddObject(TBRNHandleObject* Obj, bool Lock) {
  if (Obj == nullptr) throw std::invalid_argument("No handle object to add");
  if (Obj->Handle != 0) RaiseMisuse("Handle object already carries handle ", Obj->Handle, "");
  int32_t handle = 0;
  if (!UsedHandles.FindNextClear(handle)) {
    throw std::runtime_error(FormatText("Handle objects container capacity (%s) exceeded",
                                        {IntegerToString(UsedHandles.Size)}));
  }
  // A stale object left in the entry goes before the handle is marked, so
  // that its destructor, removing itself, finds its handle free. An empty
  // entry (as RemoveObject leaves it) has nothing to free.
  if (handle < Count && Objects[size_t(handle)] != nullptr) PutObject(handle, nullptr, true);
  UsedHandles.SetBit(handle);
  // PutObject(handle, Obj, false) without its checks, which cannot fail
  // here: the handle came from the bitmap (1 to capacity) and Obj carries
  // none, so no other entry can hold it.
  ExtendCount(handle + 1);
  (void)Objects[size_t(handle)].release();
  Objects[size_t(handle)].reset(Obj);
  Obj->Handle = handle;
  Obj->Stamp = nextStamp.fetch_add(1, std::memory_order_relaxed);
  if (Lock && WithLocks && !TryLockHandle(Obj, 1, 0)) {
    throw std::runtime_error(
        FormatText("Cannot lock new handle object (%s)", {IntegerToString(handle)}));
  }
}

void TBRNHandleObjects::AttachObject(TBRNHandleObject* Obj) {
  if (!IsValidHandle(Obj->Handle)) return;
  if (IsHandleUsed(Obj->Handle)) CheckEntry(Obj);
  UsedHandles.SetBit(Obj->Handle);
  PutObject(Obj->Handle, Obj, false);
}

void TBRNHandleObjects::DetachObject(TBRNHandleObject* Obj) {
  if (!IsHandleUsed(Obj->Handle)) return;
  CheckEntry(Obj);
  UsedHandles.ClearBit(Obj->Handle);
  PutObject(Obj->Handle, nullptr, false);
}

bool TBRNHandleObjects::RemoveObject(TBRNHandleObject* Obj, bool Unlock) {
  int32_t handle = Obj->Handle;
  if (handle == 0) return false;
  bool used = IsHandleUsed(handle);
  if (used) {
    CheckEntry(Obj);
    UsedHandles.ClearBit(handle);
    // CheckEntry found Obj in the entry: it is the caller's from here (what
    // PutObject(handle, nullptr, false) does, without its range checks).
    (void)Objects[size_t(handle)].release();
    if (Unlock && !Clearing && WithLocks) UnlockHandle(Obj);
  }
  Obj->Handle = 0;
  return used;
}

void TBRNHandleObjects::CheckEntry(const TBRNHandleObject* Obj) const {
  int32_t handle = Obj->Handle;
  if ((handle < Count ? Objects[size_t(handle)].get() : nullptr) != Obj)
    RaiseMisuse("Handle ", handle, " belongs to another handle object");
}

bool TBRNHandleObjects::IsHandleUsed(int32_t H) const {
  return IsValidHandle(H) && UsedHandles.IsBitSet(H);
}

TBRNHandleObject* TBRNHandleObjects::FindObject(int32_t H) const {
  return IsHandleUsed(H) && H < Count ? Objects[size_t(H)].get() : nullptr;
}

bool TBRNHandleObjects::TryLockHandle(TBRNHandleObject* Obj, uint32_t Tries, int32_t WaitMs) {
  // Counters exist only for handles that have been stored.
  int32_t handle = Obj->Handle;
  if (!WithLocks || !IsValidHandle(handle)) return false;
  return TryBeginWriteCounter(LockCounter(handle), Tries, WaitMs);
}

bool TBRNHandleObjects::UnlockHandle(TBRNHandleObject* Obj) {
  int32_t handle = Obj->Handle;
  if (!WithLocks || !IsValidHandle(handle)) return false;
  // A handle whose counter was never made was never locked.
  std::atomic<int32_t>* counter = madeLockCounter(handle);
  return counter != nullptr && EndWriteCounter(*counter);
}

void TBRNHandleObjects::Clear() {
  struct ClearingFlag {
    bool& flag;
    explicit ClearingFlag(bool& flag) : flag(flag) { flag = true; }
    ~ClearingFlag() { flag = false; }
  } clearing(Clearing);
  int32_t handle = 0;
  while (UsedHandles.FindNextSet(handle)) {
    std::unique_ptr<TBRNHandleObject> object;
    if (handle < Count) object = std::move(Objects[size_t(handle)]);
    UsedHandles.ClearBit(handle);
    // A freed object's lock goes with it, so that the next object given this
    // handle starts unlocked.
    if (std::atomic<int32_t>* counter = WithLocks ? madeLockCounter(handle) : nullptr)
      counter->store(0, std::memory_order_release);
    object.reset();
  }
}

}  // namespace brn
