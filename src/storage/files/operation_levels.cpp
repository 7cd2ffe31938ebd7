/*
 * Keeps each block's image once per level in a flat list, found by scanning block numbers while
 * short and by an open-addressing index over positions once grow builds one past kScannedImages.
 * TakeOver and RemoveAt keep the index in step with positions; clearing drops the index, so the
 * next list starts scanned.
 */
#include "storage/files/operation_levels.h"

#include <algorithm>
#include <cstring>

namespace brn {

// ---- The block images of an operation level ----

size_t TBRNBlockImages::IndexOf(int32_t block) const noexcept {
  if (index_.empty()) {
    for (size_t i = 0; i < used_; ++i)
      if (numbers_[i] == block) return i;
    return kNone;
  }
  // The index size is a power of two, so the mask wraps each probe, and grow keeps at least half
  // the entries free, so a probe always reaches a 0 that ends the chain.
  const size_t mask = index_.size() - 1;
  for (size_t at = hashOf(block) & mask; index_[at] != 0; at = (at + 1) & mask) {
    const size_t i = index_[at] - 1;
    if (numbers_[i] == block) return i;
  }
  return kNone;
}

void TBRNBlockImages::grow(size_t needed) {
  if (records_.size() < needed) records_.resize(needed);
  if (numbers_.capacity() < needed) numbers_.reserve(std::max(needed, 2 * numbers_.capacity()));
  // Example: needed 17 with no index starts at 2 * 16 = 32, which is below 34, so it doubles to 64
  // entries.
  if (needed <= kScannedImages || index_.size() >= 2 * needed) return;
  size_t size = std::max<size_t>(index_.size(), 2 * kScannedImages);
  while (size < 2 * needed) size *= 2;
  std::vector<uint32_t> index(size, 0);
  index_.swap(index);
  // The fresh index starts empty, so every used position is hashed in again.
  for (size_t i = 0; i < used_; ++i) indexInsertSlow(i);
}

void TBRNBlockImages::TakeOver(TBRNBlockImages& from, size_t i) noexcept {
  // Swapping moves the record itself, so its address (and any delta handed out) stays valid; from
  // gets this list's spare record, or null.
  std::swap(records_[used_], from.records_[i]);
  numbers_.push_back(from.numbers_[i]);
  indexInsert(used_++);
}

void TBRNBlockImages::RemoveAt(size_t i) noexcept {
  const size_t last = used_ - 1;
  indexErase(i);
  if (i != last) {
    // The last image moves into position i, so its index entry is repointed to i + 1.
    if (!index_.empty()) index_[entryOf(last)] = uint32_t(i + 1);
    std::swap(records_[i], records_[last]);
    numbers_[i] = numbers_[last];
  }
  numbers_.pop_back();
  used_ = last;
}

void TBRNBlockImages::clearSlow() noexcept {
  // A list that grew past a few thousand images (a statement over many
  // rows) gives its memory back.
  constexpr size_t kKeptCapacity = 4096;
  used_ = 0;
  if (records_.size() > kMaxSpareImages) records_.resize(kMaxSpareImages);
  numbers_.clear();
  if (numbers_.capacity() > kKeptCapacity) {
    std::vector<int32_t>().swap(numbers_);
    records_.shrink_to_fit();
  }
  if (index_.capacity() > kKeptCapacity)
    std::vector<uint32_t>().swap(index_);
  else
    index_.clear();
}

void TBRNBlockImages::indexInsertSlow(size_t i) noexcept {
  const size_t mask = index_.size() - 1;
  size_t at = hashOf(numbers_[i]) & mask;
  while (index_[at] != 0) at = (at + 1) & mask;
  index_[at] = uint32_t(i + 1);
}

size_t TBRNBlockImages::entryOf(size_t i) const noexcept {
  const size_t mask = index_.size() - 1;
  size_t at = hashOf(numbers_[i]) & mask;
  while (index_[at] != uint32_t(i + 1)) at = (at + 1) & mask;
  return at;
}

void TBRNBlockImages::indexErase(size_t i) noexcept {
  if (index_.empty()) return;
  // Linear probing without tombstones: each entry after the hole that may
  // sit in it (the hole lies between its home and where it is) moves back.
  const size_t mask = index_.size() - 1;
  size_t hole = entryOf(i);
  for (size_t at = (hole + 1) & mask; index_[at] != 0; at = (at + 1) & mask) {
    const size_t home = hashOf(numbers_[index_[at] - 1]) & mask;
    // The entry moves back when the hole lies on its probe path: e.g. mask 63, home 10, hole 11,
    // at 12 gives 2 >= 1, so it fills 11.
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      index_[hole] = index_[at];
      hole = at;
    }
  }
  index_[hole] = 0;
}

}  // namespace brn
