#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace brn {

// A block of 64-bit counters that every session of every process sharing a
// database reads and advances without a system call or a lock: the pages of
// a small file beside the database's lock file, mapped shared by each
// process (or, for files that live only in this process, plain memory
// shared by its sessions).
//
// A counter only ever grows. What a reader may conclude from one is only
// "equal to what I read before, so nothing was announced since"; a counter
// it cannot trust must make it look at the files, never the other way. So:
// - a file that is lost (deleted while no process maps it, cut by a crash
//   of the machine before its pages reached the disk) starts again from
//   zero, and no reader holds a value of it any longer: a reader keeps
//   values only while it keeps the mapping;
// - a mapping holds the file open with the shared opening every engine
//   file takes, so no process deletes it meanwhile.
//
// Every method may be called from several threads and processes at once.
class TBRNSharedCounters {
 public:
  // Enough for every table's lock number of a database; a table numbered
  // past it has no counter (its readers look at its files instead).
  static constexpr int32_t kCount = 65536;
  // The last counter belongs to the file the lock file guards (a catalog or
  // a configuration file); tables take the others by their lock number.
  static constexpr int32_t kRootIndex = kCount - 1;

  virtual ~TBRNSharedCounters() = default;

  uint64_t Load(int32_t index) const {
    return std::atomic_ref<uint64_t>(base_[index]).load(std::memory_order_acquire);
  }
  // Advances the counter and answers its new value.
  uint64_t Advance(int32_t index) {
    return std::atomic_ref<uint64_t>(base_[index]).fetch_add(1, std::memory_order_acq_rel) + 1;
  }

  // Counters in memory of this process, shared by every caller that names
  // the same owner and name while one of them keeps them.
  static std::shared_ptr<TBRNSharedCounters> InProcess(const void* owner, const std::string& name);
  // The counters of the file at the native path, created when missing;
  // nullptr when the file cannot be opened, grown or mapped.
  static std::shared_ptr<TBRNSharedCounters> MapFile(const std::string& nativePath);

 protected:
  explicit TBRNSharedCounters(uint64_t* base) : base_(base) {}

 private:
  static_assert(std::atomic_ref<uint64_t>::is_always_lock_free,
                "counters shared between processes must be lock-free");
  uint64_t* base_;
};

// One table's counter in a block: its change sequence. Empty (false) for a
// table without one.
struct TBRNChangeSequence {
  std::shared_ptr<TBRNSharedCounters> Counters;
  int32_t Index = 0;

  explicit operator bool() const { return Counters != nullptr; }
  uint64_t Load() const { return Counters->Load(Index); }
  uint64_t Advance() const { return Counters->Advance(Index); }
};

}  // namespace brn
