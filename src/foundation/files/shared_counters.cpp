/*
 * Supplies the two backings of TBRNSharedCounters: a heap array owned by TMemoryCounters for
 * counters within this process, and a shared mapping of a file owned by TMappedCounters. Each
 * derived object hands its base a pointer into storage it owns, so the words stay valid until that
 * object is destroyed.
 */
#include "foundation/files/shared_counters.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/os_file.h"

namespace brn {

namespace {

// 65536 counters of 8 bytes: 524288 bytes, the size both mapped and unmapped.
constexpr int64_t kBytes = int64_t(TBRNSharedCounters::kCount) * int64_t(sizeof(uint64_t));

class TMemoryCounters final : public TBRNSharedCounters {
 public:
  explicit TMemoryCounters(std::unique_ptr<uint64_t[]> words)
      : TBRNSharedCounters(words.get()), words_(std::move(words)) {}

 private:
  std::unique_ptr<uint64_t[]> words_;
};

class TMappedCounters final : public TBRNSharedCounters {
 public:
  TMappedCounters(void* address, TOSFileHandle handle)
      : TBRNSharedCounters(static_cast<uint64_t*>(address)), address_(address), handle_(handle) {}
  ~TMappedCounters() override {
    // The view goes before the handle that keeps the file in use.
    OSUnmapFile(address_, kBytes);
    OSCloseFile(handle_);
  }

 private:
  void* address_;
  // Kept open: its shared opening keeps every engine process from deleting
  // the file while it is mapped here.
  TOSFileHandle handle_;
};

}  // namespace

std::shared_ptr<TBRNSharedCounters> TBRNSharedCounters::InProcess(const void* owner,
                                                                  const std::string& name) {
  using TKey = std::pair<const void*, std::string>;
  static std::mutex mutex;
  static std::map<TKey, std::weak_ptr<TBRNSharedCounters>> blocks;
  std::lock_guard<std::mutex> guard(mutex);
  const TKey key{owner, name};
  // Under the static mutex, a block still held elsewhere is handed back, so callers naming the
  // same owner and name share one block.
  if (auto found = blocks.find(key); found != blocks.end()) {
    if (std::shared_ptr<TBRNSharedCounters> block = found->second.lock()) return block;
  }
  // Expired entries are swept only on a miss, so the map holds the live blocks plus those that
  // died since.
  for (auto it = blocks.begin(); it != blocks.end();)
    it = it->second.expired() ? blocks.erase(it) : std::next(it);
  std::shared_ptr<TBRNSharedCounters> block =
      std::make_shared<TMemoryCounters>(std::make_unique<uint64_t[]>(size_t(kCount)));
  blocks[key] = block;
  return block;
}

std::shared_ptr<TBRNSharedCounters> TBRNSharedCounters::MapFile(const std::string& nativePath) {
  TOSFileHandle handle = InvalidOSFileHandle;
  void* address = OSMapFileShared(nativePath.c_str(), kBytes, handle);
  // Only a successful mapping is wrapped; the wrapper then owns both the address and the handle.
  if (address == nullptr) return nullptr;
  return std::make_shared<TMappedCounters>(address, handle);
}

}  // namespace brn
