/*
 * Sizes the blocks each cache miss reads ahead, finds the ring slot and kept bytes for a block,
 * and marks which blocks the run being read holds. A miss's run starts at kFirstReadAheadBytes and
 * doubles while it continues the walk noted last.
 */
#include "storage/files/read_ahead_runs.h"

#include <algorithm>

namespace brn {

int32_t TBRNReadAheadRuns::WalkRun(uint8_t direction, int32_t blockNumber, int32_t readAheadCount,
                                   int32_t blockSize, int32_t nextBlock) {
  const bool continues = direction == direction_ && blockNumber == next_;
  const int32_t first = std::max(1, kFirstReadAheadBytes / std::max(1, blockSize));
  // Doubling happens in 64 bits so a large run cannot overflow before the readAheadCount cap. With
  // 4096-byte blocks a walk reads 16, then 32, then 64 blocks.
  run_ = continues ? int32_t(std::min<int64_t>(int64_t(run_) * 2, readAheadCount))
                   : std::min(first, readAheadCount);
  // Forward, the run stops at the file's end; backward, it stops at blockNumber.
  return std::min(run_, direction == 1 ? nextBlock - blockNumber : blockNumber);
}

TBRNReadAheadRuns::KeptRun* TBRNReadAheadRuns::RunOf(int32_t blockNumber, int32_t span) {
  if (span <= 1 || blockNumber <= 0) return nullptr;
  if (kept_.empty()) kept_.resize(kKeptRuns);
  // Slot = ((blockNumber - 1) / span) % kKeptRuns; span 8, block 20 gives 19 / 8 = 2, so slot 2.
  return &kept_[size_t((blockNumber - 1) / span % kKeptRuns)];
}

uint8_t* TBRNReadAheadRuns::KeptBlock(int32_t blockNumber, int32_t span, int32_t blockSize) {
  KeptRun* run = RunOf(blockNumber, span);
  if (run == nullptr || run->Count == 0 || blockNumber < run->First ||
      blockNumber >= run->First + run->Count) {
    return nullptr;
  }
  return run->Bytes.data() + size_t(blockNumber - run->First) * size_t(blockSize);
}

void TBRNReadAheadRuns::DropKept() {
  for (KeptRun& run : kept_) run.Count = 0;
}

void TBRNReadAheadRuns::BeginRead(int32_t first, int32_t count, int64_t bytes) {
  if (stream_.GetSize() < bytes) stream_.SetSize(bytes);
  first_ = first;
  last_ = first + count - 1;
}

void TBRNReadAheadRuns::EndRead() noexcept {
  first_ = last_ = 0;
  // A stream above kKeptReadBytes is emptied.
  if (stream_.GetSize() > kKeptReadBytes) stream_.SetSize(0);
}

}  // namespace brn
