#pragma once

#include <cstdint>
#include <vector>

#include "foundation/core/memory_stream.h"

namespace brn {

// The reads of a table file's cache around its missed blocks: the walk the
// last read-ahead served (its direction, where a miss that continues it
// lands, and its run, which doubles as the walk goes on), the bytes of the
// run being read, and the runs kept as bytes around missed blocks of a kind
// whose blocks are small and read at random. Owned by one
// TBRNTableFileManager and used by its thread only.
//
// What holds: a kept run holds the blocks as they stand on disk (every block
// write of the owner updates it, and dropping the cache drops the runs); the
// blocks of the run being read are known (Reading) only between BeginRead
// and EndRead.
class TBRNReadAheadRuns {
 public:
  // A miss that starts a walk reads this many bytes.
  static constexpr int32_t kFirstReadAheadBytes = 64 * 1024;
  static constexpr int32_t kKeptRuns = 16;

  struct KeptRun {
    int32_t First = 0;
    int32_t Count = 0;  // blocks held, 0 when none
    std::vector<uint8_t> Bytes;
  };

  // The blocks to read for a miss at blockNumber walking in direction (1
  // forward, 2 backward; no other), at most readAheadCount and none past
  // the file (nextBlock): kFirstReadAheadBytes for a miss that starts a
  // walk, twice the last run for one that continues the last read in its
  // direction. A lone positioning read (an open's first row, a statement's
  // seek) so reads kFirstReadAheadBytes, not a quarter of the cache, which
  // on a table opened per statement would be the whole table each time.
  int32_t WalkRun(uint8_t direction, int32_t blockNumber, int32_t readAheadCount,
                  int32_t blockSize, int32_t nextBlock);
  // A read of count blocks (more than one) at blockNumber walking in
  // direction: the block a miss that continues it meets.
  void NoteWalk(uint8_t direction, int32_t blockNumber, int32_t count) {
    direction_ = direction;
    next_ = direction == 2 ? blockNumber - count : blockNumber + count;
  }
  // The next miss starts a walk of its own.
  void ForgetWalk() {
    direction_ = 0;
    run_ = 0;
  }

  // The slot of the run that would hold a block for runs of span blocks,
  // nullptr when none are kept (span 1).
  KeptRun* RunOf(int32_t blockNumber, int32_t span);
  // The kept bytes of a block, or nullptr.
  uint8_t* KeptBlock(int32_t blockNumber, int32_t span, int32_t blockSize);
  void DropKept();

  // The stream a run is read into; enciphered with the file's key.
  TBRNMemoryStream& GetStream() { return stream_; }
  // A read of count blocks from first, bytes long, begins: the stream holds
  // at least bytes (what it held is read over).
  void BeginRead(int32_t first, int32_t count, int64_t bytes);
  // The read ended: a large stream is given back, a small one stays for the
  // next run.
  void EndRead() noexcept;
  // The block is in the run being read.
  bool Reading(int32_t blockNumber) const {
    return first_ != 0 && blockNumber >= first_ && blockNumber <= last_;
  }

 private:
  // The largest read stream kept between runs.
  static constexpr int64_t kKeptReadBytes = 262144;

  TBRNMemoryStream stream_;
  int32_t first_ = 0;
  int32_t last_ = 0;
  uint8_t direction_ = 0;
  int32_t next_ = 0;
  int32_t run_ = 0;
  std::vector<KeptRun> kept_;
};

}  // namespace brn
