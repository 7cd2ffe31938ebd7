#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/core/bitmap.h"

namespace brn {

// An engine object that clients refer to by a small number. Handle is 0 while
// the object is not registered, else its number 1..capacity.
class TBRNHandleObject {
 public:
  TBRNHandleObject() = default;
  virtual ~TBRNHandleObject() = default;
  TBRNHandleObject(const TBRNHandleObject&) = delete;
  TBRNHandleObject& operator=(const TBRNHandleObject&) = delete;

  int32_t Handle = 0;
  // Which registration this is: AddObject gives every registration a number
  // no other registration in the process ever gets (0 before the first), so
  // that a holder of (address, stamp) can tell the object it was given from
  // a later one at the same address. AttachObject keeps it.
  uint64_t Stamp = 0;
};

// A table of handle objects that hands out the lowest free handle from 1 up
// to a fixed capacity. It can keep one exclusive lock counter per handle. The
// table has no lock of its own: its owner serialises registration; only the
// per-handle locks may be taken from several threads at once.
//
// The table owns the objects registered in it (Clear and the destructor free
// them); removing or detaching an object hands it back to the caller, who
// then frees it (TakeObject gives it as its owner). An object has one entry
// in one table: adding an object that
// carries a handle, storing a registered object under a second handle, or
// attaching, detaching or removing through a handle that holds another
// object is a misuse and raises std::logic_error, the table unchanged.
class TBRNHandleObjects {
 public:
  // Capacity at least 16 (the arrays grow by a sixteenth of it).
  TBRNHandleObjects(int32_t Capacity, bool WithLocks);
  virtual ~TBRNHandleObjects();
  TBRNHandleObjects(const TBRNHandleObjects&) = delete;
  TBRNHandleObjects& operator=(const TBRNHandleObjects&) = delete;

  void EnsureCapacity(int32_t N);
  void ExtendCount(int32_t N);
  // Stores Obj under Handle (0..capacity) without touching UsedHandles; with
  // FreeOld the object it replaces is freed. Obj nullptr clears the entry.
  void PutObject(int32_t Handle, TBRNHandleObject* Obj, bool FreeOld);
  bool IsValidHandle(int32_t H) const { return H >= 1 && H <= UsedHandles.Size; }
  // Registers Obj (not nullptr, Handle 0: registered nowhere) under the
  // lowest free handle and sets its Handle and a new Stamp; the table takes
  // it over. With Lock
  // (on a table with locks) also locks the new handle.
  void AddObject(TBRNHandleObject* Obj, bool Lock);
  // Registers Obj again under the Handle it carries (after DetachObject),
  // unless another object has been given that handle meanwhile.
  void AttachObject(TBRNHandleObject* Obj);
  // Unregisters Obj but leaves its Handle for AttachObject.
  void DetachObject(TBRNHandleObject* Obj);
  // Unregisters Obj (its Handle becomes 0) without freeing it; with Unlock
  // also releases its handle's lock. Returns whether its handle was in use.
  bool RemoveObject(TBRNHandleObject* Obj, bool Unlock);
  // RemoveObject(Obj, Unlock), then Obj as its owner, to be freed.
  template <typename T>
  std::unique_ptr<T> TakeObject(T* Obj, bool Unlock = false) {
    RemoveObject(Obj, Unlock);
    return std::unique_ptr<T>(Obj);
  }
  bool IsHandleUsed(int32_t H) const;
  TBRNHandleObject* FindObject(int32_t H) const;
  // The next handle in use after H with its object; false at the end.
  bool NextObject(int32_t& H, TBRNHandleObject*& Obj) const {
    Obj = nullptr;
    if (H < 0) H = 0;
    if (!UsedHandles.FindNextSet(H)) return false;
    Obj = H < Count ? Objects[size_t(H)].get() : nullptr;
    return true;
  }
  bool TryLockHandle(TBRNHandleObject* Obj, uint32_t Tries, int32_t WaitMs);
  bool UnlockHandle(TBRNHandleObject* Obj);
  // Frees every registered object, lowest handle first.
  void Clear();

  int32_t Capacity() const { return UsedHandles.Size; }

  TBRNBitmap UsedHandles;
  bool WithLocks = false;
  bool Clearing = false;
  // Entry i holds the object of handle i; an entry whose handle is not in
  // UsedHandles is empty.
  std::vector<std::unique_ptr<TBRNHandleObject>> Objects;
  // 0 free, -1 locked; only with WithLocks. Each on a cache line of its
  // own: the threads of different handles lock and unlock theirs at every
  // request, and would otherwise keep taking one line from each other.
  struct alignas(64) TLockCounter {
    std::atomic<int32_t> Value{0};
  };
  // The counters go by pages of kLockCounterChunk handles, each made when
  // a handle in it is first locked (by whichever thread comes first) and
  // kept, never moved, until the table goes: a thread may take a handle's
  // lock while the owner registers others. An engine's table serves every
  // possible session ID, of which a process mostly uses a few.
  static constexpr int32_t kLockCounterChunk = 64;
  // The counter of a handle (0..capacity), made when missing; may raise
  // std::bad_alloc. Any thread may call it.
  std::atomic<int32_t>& LockCounter(int32_t handle);
  int32_t Count = 0;
  int32_t GrowthStep = 0;
  int32_t AllocatedLength = 0;

 private:
  // Raises unless Obj's handle, which is in use, holds Obj.
  void CheckEntry(const TBRNHandleObject* Obj) const;

  // The counter of a handle when its page was made, else nullptr.
  std::atomic<int32_t>* madeLockCounter(int32_t handle) const;
  // The pages of lock counters by handle / kLockCounterChunk, nullptr
  // until made; only with WithLocks.
  std::unique_ptr<std::atomic<TLockCounter*>[]> lockChunks_;
};

}  // namespace brn
