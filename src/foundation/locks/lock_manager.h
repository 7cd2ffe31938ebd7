#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/shared_counters.h"
#include "foundation/locks/lockable.h"

namespace brn {

class TBRNFileManager;
class TBRNFileStream;

// Slots and object locks in a lock file. The file's bytes are never written,
// only locked: session slot N is the byte at N - 1, and every lockable object
// has a byte range per lock type above the slots. A shared-style lock is the
// session's own byte of the range (range start + slot - 1), an
// exclusive-style lock the whole range. The locks belong to the open file, so
// a process that dies loses them without any clean-up.
//
// Descendants supply the file name and keep the session's slot number.
// One manager is used by one thread at a time.
class TBRNLockManager {
 public:
  // The error raised when every session slot of a lock file is taken.
  static constexpr int32_t kNoFreeSlotError = 507;
  // A writer waiting for an object's Write (or Exclusive) range marks it by
  // holding the byte at this base + the range's offset (above every range
  // an object lays out, so it overlaps none), in every process alike. A
  // Read (or Shared) request that finds the mark waits behind the writer: a
  // stream of readers, each arriving before the last one leaves, can no
  // longer keep a writer out.
  static constexpr int64_t kWritePendingBase = int64_t(1) << 31;
  // The longest a Write or Exclusive request waits for its range, whatever
  // its timeout and retry count: with readers held back it waits only for
  // those that came before it, and its caller gets the lock error well
  // before a client gives up on the request.
  static constexpr int32_t kMaxWriteWaitMs = 20000;

  TBRNLockManager(TBRNLockable* owner, TBRNFileManager* fileManager);
  virtual ~TBRNLockManager();
  TBRNLockManager(const TBRNLockManager&) = delete;
  TBRNLockManager& operator=(const TBRNLockManager&) = delete;

  TBRNLockable* Owner;
  TBRNFileManager* FileManager;
  std::string LockFileName = "brn.lock";
  std::unique_ptr<TBRNFileStream> LockFile;
  bool Opened = false;

  virtual std::string GetLockFileName();
  // Ignored while the manager is open.
  void SetLockFileName(const std::string& name);
  // The session's slot (0 = none yet).
  virtual int32_t GetSessionSlot() = 0;
  virtual void SetSessionSlot(int32_t slot) = 0;
  virtual int32_t GetMaxSessionSlots();

  virtual void OpenLockFile();
  virtual void CloseLockFile();
  // Takes the lowest free slot; raises 507 when every slot is taken.
  virtual void AllocateSessionSlot();
  virtual void ReleaseSessionSlot();
  virtual bool LockSlot(int32_t slot);
  virtual bool UnlockSlot(int32_t slot);
  // Byte-range locks with the object's retry count and delay; timeoutMs -1
  // waits without a time limit, 0 tries once. A wait also ends, not locked,
  // once the calling thread's stop request is set (TBRNLockWaitStopScope).
  // During a pause between two tries, a range that a session of this
  // process gives up and that overlaps what the wait wants (or, for a Read
  // or Shared byte, the mark of the writer it waits behind) brings an extra
  // try at once (another process's is found at the next counted try);
  // extra tries count neither as retries nor as time slept, so a wait that
  // cannot have its lock ends when the count and time-out say.
  virtual bool LockObjectShared(TBRNLockable* object, uint8_t lockType, int32_t timeoutMs);
  virtual bool UnlockObjectShared(TBRNLockable* object, uint8_t lockType);
  virtual bool LockObjectExclusive(TBRNLockable* object, uint8_t lockType, int32_t timeoutMs);
  virtual bool UnlockObjectExclusive(TBRNLockable* object, uint8_t lockType);

  void Open();
  void Close();
  // Closes and deletes the lock file, ignoring errors.
  void CloseAndDelete();

  // The rules of the lock types: true when a lock was taken, false when none
  // was needed; the object raises its lock error (300) when a needed lock
  // cannot be had and its unlock error (301) when one cannot be released.
  bool LockObject(TBRNLockable* object, uint8_t lockType, int32_t timeoutMs);
  void UnlockObject(TBRNLockable* object, uint8_t lockType);
  // The opening of the lock file through which the object's locks are
  // taken (the one this process's managers of the file share), or nullptr
  // while the manager is closed or skips the object's locks.
  const void* GetLockDomain(const TBRNLockable* object) const;
  // The change sequence of the object numbered number (a table by its lock
  // number, from 1), one counter of a file beside the lock file (its name
  // + ".Changes") that every session of every process opening the lock
  // file shares; empty while the manager is closed or skips the object's
  // locks (a read-only or transient owner), and for a number past the
  // file's counters. The file is mapped by Open and kept until Close; an
  // Open that cannot map it fails with the file error, for a process
  // writing without advancing the counters would leave every other
  // process trusting caches its writes made stale.
  TBRNChangeSequence GetChangeSequence(const TBRNLockable* object, int32_t number);
  // The same for the root object whose file the lock file guards (the
  // catalog or the configuration): the file's writers advance it before
  // they write.
  TBRNChangeSequence GetRootChangeSequence(const TBRNLockable* object);
  std::string GetChangesFileName() { return GetLockFileName() + ".Changes"; }

 protected:
  // Locking is off for a read-only or transient owner, and for object locks
  // also on a transient or temporary object.
  bool SkipsLocking() const;
  bool SkipsObjectLocking(const TBRNLockable* object) const;

 private:
  struct HeldRange {
    int64_t Offset;
    int64_t Length;
  };

  // A group of single bytes (TBRNFile::LockGroupedByte).
  struct ByteGroup {
    int64_t Offset;
    int64_t Length;
    int64_t Owner;
  };

  // A range, or with a group the single byte offset as one of its bytes.
  bool lockRange(int64_t offset, int64_t length, const ByteGroup* group = nullptr);
  // wakeWaiters false: no waiting session of this process is woken by
  // the release (the caller knows none of them can get in by it).
  bool unlockRange(int64_t offset, int64_t length, bool wakeWaiters = true);
  bool lockWithRetries(TBRNLockable* object, uint8_t lockType, int64_t offset, int64_t length,
                       int32_t timeoutMs, const ByteGroup* group = nullptr);
  // A Read or Shared byte taken only while no writer waits for the
  // object's Write or Exclusive range; the retry rule as lockWithRetries',
  // a wait behind a writer counting as a retry.
  bool lockBehindWriters(TBRNLockable* object, uint8_t lockType, int64_t offset,
                         int32_t timeoutMs, const ByteGroup* group);
  // Whether another session marks the range that excludes a lockType
  // (Read or Shared) holder as waited for.
  bool writerWaits(TBRNLockable* object, uint8_t lockType);
  void closeFile();
  // Maps the counters file beside an open lock file unless locking is off;
  // raises the file's open error when it cannot be mapped.
  void openChanges();
  // The counter at index of the file beside the lock file, empty as
  // GetChangeSequence says.
  TBRNChangeSequence changeSequenceAt(const TBRNLockable* object, int32_t index);

  // Every range this manager holds. The lock file may be shared with other
  // managers of this process, so closing our stream does not by itself drop
  // our locks: they are released one by one.
  std::vector<HeldRange> held_;
  std::shared_ptr<TBRNSharedCounters> changes_;
};

}  // namespace brn
