#include "storage/tables/shared_read_state.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace brn {

void TBRNSharedReadState::Join() {
  const uint64_t before = holders_.fetch_add(1);
  if ((before & kHolderMask) == kHolderMask) {
    holders_.fetch_sub(1);
    throw std::logic_error("too many holders of one Read range");
  }
}

void TBRNSharedReadState::Leave() {
  uint64_t word = holders_.load();
  for (;;) {
    const uint64_t count = word & kHolderMask;
    if (count == 0) throw std::logic_error("Leave without Join");
    // The last holder leaving opens a new generation: a writer may get in
    // from here on, and no record of the old one is trusted again.
    const uint64_t next =
        count == 1 ? ((word >> kHolderBits) + 1) << kHolderBits : word - 1;
    if (holders_.compare_exchange_weak(word, next)) return;
  }
}

uint64_t TBRNSharedReadState::packFirst(const TCounters& counters) {
  return (uint64_t(uint32_t(counters.Rows)) << 32) | uint32_t(counters.Indexes);
}

uint64_t TBRNSharedReadState::packSecond(const TCounters& counters) {
  return (uint64_t(counters.HasBlobs ? 1 : 0) << 32) | uint32_t(counters.Blobs);
}

void TBRNSharedReadState::Record(const TCounters& counters) {
  // The caller holds: the generation cannot move while it reads it.
  const uint64_t generation = holders_.load() >> kHolderBits;
  uint64_t sequence = sequence_.load();
  if ((sequence & 1) != 0 || !sequence_.compare_exchange_strong(sequence, sequence + 1)) return;
  stamp_.store(generation + 1);
  first_.store(packFirst(counters));
  second_.store(packSecond(counters));
  sequence_.store(sequence + 2);
}

bool TBRNSharedReadState::Confirms(const TCounters& counters) {
  const uint64_t generation = holders_.load() >> kHolderBits;
  const uint64_t before = sequence_.load();
  if ((before & 1) != 0) return false;
  const uint64_t stamp = stamp_.load();
  const uint64_t first = first_.load();
  const uint64_t second = second_.load();
  if (sequence_.load() != before) return false;
  return stamp == generation + 1 && first == packFirst(counters) &&
         second == packSecond(counters);
}

std::shared_ptr<TBRNSharedReadState> TBRNSharedReadState::ForRange(const void* domain,
                                                                  int64_t offset,
                                                                  const std::string& rowsFile) {
  using TKey = std::tuple<const void*, int64_t, std::string>;
  static std::mutex mutex;
  static std::map<TKey, std::weak_ptr<TBRNSharedReadState>> states;
  std::lock_guard<std::mutex> guard(mutex);
  const TKey key{domain, offset, rowsFile};
  if (auto found = states.find(key); found != states.end()) {
    if (std::shared_ptr<TBRNSharedReadState> state = found->second.lock()) return state;
  }
  // Asked once per table open: a sweep of the states nobody holds any
  // longer keeps the map as small as the tables open.
  for (auto it = states.begin(); it != states.end();) {
    it = it->second.expired() ? states.erase(it) : std::next(it);
  }
  auto state = std::make_shared<TBRNSharedReadState>();
  states[key] = state;
  return state;
}

}  // namespace brn
