#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/files/buffer_cache.h"

namespace brn {

// Empties a list of buffers; one that grew past kKeptBufferListEntries (a
// transaction's million appended rows) gives its memory back, as the next
// flush of an ordinary statement needs a few entries, not a pointer per row
// the table ever wrote at once.
inline constexpr size_t kKeptBufferListEntries = 4096;
inline void ReleaseLargeList(TBRNTableFileBuffers& list) {
  if (list.capacity() > kKeptBufferListEntries)
    TBRNTableFileBuffers().swap(list);
  else
    list.clear();
}

// The dirty blocks a table file's cache queued for its next flush. Owned by
// one TBRNTableFileManager and used by its thread only.
//
// What holds: Count counts the queued buffers (each flagged Queued), as they
// are queued. The buffers of a shared or transaction-locked cache are listed,
// unsorted, while they are few (Walk false). Past kMaxListed entries and a
// kWalkShare-th of the cached buffers the list goes and Walk is set: the
// flush then finds them by walking the block table in block order
// (TBRNQueuedWalk), which an exclusive cache always does. A transaction's
// million rows so cost no pointer each, and a commit of a few blocks of a
// large cached file no walk of its table.
struct TBRNDirtyBlocks {
  static constexpr size_t kMaxListed = 4096;
  static constexpr size_t kWalkShare = 16;

  TBRNTableFileBuffers List;
  bool Walk = false;
  int32_t Count = 0;
  // The most buffers queued at a flush so far.
  int32_t HighWater = 0;

  // Lists a buffer just queued of a cache of cached buffers, or drops the
  // list past its bound.
  void Add(TBRNTableFileBuffer* buffer, int32_t cached) {
    if (List.size() >= kMaxListed && List.size() * kWalkShare >= size_t(cached)) {
      // Every queued buffer is flagged: the flush finds them without the list.
      Walk = true;
      ReleaseLargeList(List);
      return;
    }
    List.push_back(buffer);
  }
  // Nothing queued (the cache dropped them).
  void Clear() {
    List.clear();
    Walk = false;
    Count = 0;
  }
};

}  // namespace brn
