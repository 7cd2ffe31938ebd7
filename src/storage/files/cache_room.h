#pragma once

#include <cstdint>

namespace brn {

// The room of a table file's cache: how many buffers it keeps before it
// evicts, where the eviction clock's hand stands, and what keeps it from
// evicting or flushing for room. Owned by one TBRNTableFileManager and used
// by its thread only.
//
// What holds: HeldCount is the sum of the holds on the cached buffers (an
// open operation's); while it is above zero a full cache grows past
// Capacity instead of flushing for room.
struct TBRNCacheRoom {
  int32_t Capacity = 0;
  // The eviction clock's hand walks the block table round
  // (TBRNBlockTable::NextAround) from this position.
  uint32_t ClockHand = 0;
  int32_t HeldCount = 0;
  // An exclusive cache grew past its capacity because an open operation
  // kept it from flushing for room: the next outermost operation flushes
  // the table first.
  bool RoomDeferred = false;
  // The last eviction round inside an operation found no victim.
  bool SweptEmpty = false;
};

}  // namespace brn
