#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/files/buffer_cache.h"
#include "storage/files/header_field_image.h"

namespace brn {

// A block as an operation level first saw it.
struct TBRNBlockImage {
  bool Kept = false;  // Bytes hold the block; else it was clean
  int32_t NextLink = 0;
  // The block's size; Bytes holds its first bytes (GetImageBytes), the
  // rest were zero.
  int32_t Size = 0;
  std::vector<uint8_t> Bytes;
  // Kept without Bytes: the block (dirty, Size long then) is put back by
  // undoing Delta's steps.
  bool ByDelta = false;
  TBRNBlockDelta Delta;
};
// The images of one level, each block once: a flat list whose block
// numbers are scanned while it is short (a row change notes a few
// blocks), with an index by block number (open addressing over the
// list's positions) once it grows past kScannedImages. A record keeps
// its address while it is in the list, so that a delta handed out stays
// valid as others are added; the records past the used ones are spares
// that the next images reuse with their byte buffers. Used by the file's
// thread only.
class TBRNBlockImages {
 public:
  static constexpr size_t kNone = SIZE_MAX;
  size_t Size() const noexcept { return used_; }
  bool Empty() const noexcept { return used_ == 0; }
  int32_t BlockAt(size_t i) const noexcept { return numbers_[i]; }
  TBRNBlockImage& At(size_t i) noexcept { return *records_[i]; }
  // The position of block's image, or kNone.
  size_t IndexOf(int32_t block) const noexcept;
  TBRNBlockImage* Find(int32_t block) noexcept {
    const size_t i = IndexOf(block);
    return i == kNone ? nullptr : records_[i].get();
  }
  // Room for count more images: up to that many TakeOver calls then
  // cannot fail. Nothing changes when it fails.
  void Reserve(size_t count) {
    const size_t needed = used_ + count;
    if (needed > records_.size() || needed > numbers_.capacity() ||
        (needed > kScannedImages && index_.size() < 2 * needed))
      grow(needed);
  }
  // A record for block, which the list lacks: not Kept, no delta. Nothing
  // changes when it fails.
  TBRNBlockImage& Add(int32_t block) {
    Reserve(1);
    std::unique_ptr<TBRNBlockImage>& record = records_[used_];
    if (record == nullptr) record = std::make_unique<TBRNBlockImage>();
    TBRNBlockImage& image = *record;
    image.Kept = false;
    image.NextLink = 0;
    image.ByDelta = false;
    image.Delta.Clear();
    numbers_.push_back(block);
    indexInsert(used_++);
    return image;
  }
  // Moves from's image at i to the end of this list, which lacks its
  // block and has room for it (Reserve). From's position i is left to
  // from's Clear, which the caller makes before it uses from again.
  void TakeOver(TBRNBlockImages& from, size_t i) noexcept;
  // Takes the image at i out; the last one takes its position.
  void RemoveAt(size_t i) noexcept;
  // Empties the list, keeping a few records for the next images.
  void Clear() noexcept {
    // A list of a few images that the scan served (a row change's) only
    // forgets them; a long one gives its memory back.
    if (index_.empty() && records_.size() <= kMaxSpareImages) {
      used_ = 0;
      numbers_.clear();
      return;
    }
    clearSlow();
  }

 private:
  static constexpr size_t kScannedImages = 16;
  // Enough for the blocks of a few row changes; the rest are freed.
  static constexpr size_t kMaxSpareImages = 64;
  static size_t hashOf(int32_t block) noexcept { return size_t(uint32_t(block) * 2654435761u); }
  void grow(size_t needed);
  void clearSlow() noexcept;
  void indexInsert(size_t i) noexcept {
    if (!index_.empty()) indexInsertSlow(i);
  }
  void indexInsertSlow(size_t i) noexcept;
  // The index's entry of position i.
  size_t entryOf(size_t i) const noexcept;
  void indexErase(size_t i) noexcept;
  // Positions [0, used_) hold the images; the rest are spare records or
  // empty pointers.
  std::vector<std::unique_ptr<TBRNBlockImage>> records_;
  // The block of each image, by position.
  std::vector<int32_t> numbers_;
  // Empty while the list is scanned; else a power of two of entries, each
  // a position + 1 or 0 for a free entry, at least twice the images.
  std::vector<uint32_t> index_;
  size_t used_ = 0;
};
struct TBRNOperationLevel {
  TBRNHeaderFieldImage Header;
  bool HeaderModified = false;
  bool TruncatePending = false;
  // The cache was emptied inside the level: nothing left to restore.
  bool Stale = false;
  // Begun while the level below had changed nothing yet: putting that
  // level back puts this one back too, so this one keeps no images of
  // its own (the level below records them).
  bool Shared = false;
  TBRNBlockImages Blocks;
  // NextBlock when the level began. A block at or past it was appended
  // inside the level (or inside a level above it that committed into
  // this one): nothing of it existed before, so it needs no image, only
  // its hold and its place in FreshBlocks, and a rollback takes it out of
  // the cache as it does an appended block with an empty image. Keeping
  // such blocks out of Blocks spares a map node per appended row.
  int32_t FirstNewBlock = 0;
  // The appended blocks the level holds, each once.
  std::vector<int32_t> FreshBlocks;
};

// The operation levels of one table file (see
// TBRNTableFileManager::BeginOperation). Owned by one TBRNTableFileManager
// and used by its thread only.
struct TBRNOperationLevels {
  // Levels 0 .. Depth - 1 are open; the ones above are kept for reuse.
  std::vector<std::unique_ptr<TBRNOperationLevel>> Levels;
  int32_t Depth = 0;
  // The open level that records images: the top one not shared.
  int32_t ImageLevel = 0;
  // A level may hold a delta (cleared when the outermost level ends): a
  // note then looks for the block's deltas in every open level.
  bool DeltasKept = false;
};

}  // namespace brn
