#include "storage/files/buffer_cache.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <new>
#include <optional>

#include <stdexcept>
#include <cstring>
#include <string>

#include "foundation/core/poisoning.h"
#include "foundation/files/file_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "storage/files/flush_journal.h"
#include "storage/files/table_file.h"
#include "storage/files/table_file_guards.h"

namespace brn {

// ---- TBRNTableFileBuffer ----

TBRNTableFileBuffer::~TBRNTableFileBuffer() {
  if (!bytesInRoom_ && ownsBytes_) delete[] room_.Far;
}

void TBRNBlockDelta::Overwrite(const uint8_t* data, int32_t offset, int32_t size) noexcept {
  Step step{offset, size, false, {}};
  std::memcpy(step.Old, data + offset, size_t(std::clamp(size, 0, kMaxOverwrite)));
  steps_.push_back(step);
}

void TBRNBlockDelta::Undo(uint8_t* bytes, int32_t size) const noexcept {
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    if (it->Gap) {
      // Every byte past the block's used end is zero: moving the whole
      // rest down and zeroing the end puts back what the gap pushed up.
      std::memmove(bytes + it->Offset, bytes + it->Offset + it->Size,
                   size_t(size - it->Offset - it->Size));
      std::memset(bytes + size - it->Size, 0, size_t(it->Size));
    } else {
      std::memcpy(bytes + it->Offset, it->Old, size_t(std::clamp(it->Size, 0, kMaxOverwrite)));
    }
  }
}

void TBRNTableFileBuffer::SetBlockSize(int32_t size) {
  if (size < 0) throw std::length_error("negative block size");
  if (roomUnits_ != 0 && size <= 8 * int32_t(roomUnits_)) {
    const int32_t kept = std::min(size, size_);
    if (!bytesInRoom_) {
      // The bytes move over the pointer to them: it is read first.
      uint8_t* far = room_.Far;
      if (kept > 0) std::memcpy(nearBytes(), far, size_t(kept));
      if (ownsBytes_) delete[] far;
      bytesInRoom_ = true;
      ownsBytes_ = false;
    }
    // The bytes the block did not have are zero, as a new array gives them.
    if (size > kept) std::memset(nearBytes() + kept, 0, size_t(size - kept));
    size_ = size;
    return;
  }
  if (size == size_ && ownsBytes_ && !bytesInRoom_) return;
  uint8_t* bytes = size > 0 ? new uint8_t[size_t(size)]() : nullptr;
  if (size_ > 0 && size > 0) std::memcpy(bytes, Data(), size_t(std::min(size, size_)));
  if (!bytesInRoom_ && ownsBytes_) delete[] room_.Far;
  room_.Far = bytes;
  bytesInRoom_ = false;
  size_ = size;
  ownsBytes_ = true;
}

void TBRNTableFileBuffer::ViewBytes(uint8_t* bytes, int32_t size) {
  if (!bytesInRoom_ && ownsBytes_ && room_.Far != bytes) delete[] room_.Far;
  room_.Far = bytes;
  bytesInRoom_ = false;
  size_ = size;
  ownsBytes_ = false;
}

void TBRNTableFileBuffer::Assign(const TBRNTableFileBuffer& source) {
  Modified = source.Modified;
  BlockNumber = source.BlockNumber;
  // A kind that keeps the link as a field may not have written it into
  // its bytes yet; between two that keep it in the bytes it comes with
  // them.
  const bool field = linkField_ || source.linkField_;
  const int32_t link = field ? source.GetNextLink() : 0;
  SetBlockSize(source.GetSize());
  if (source.GetSize() > 0) std::memcpy(Data(), source.Data(), size_t(source.GetSize()));
  if (field) PutNextLink(link);
}

bool TBRNTableFileBuffer::IsSameBlock(const TBRNTableFileBuffer& other) const {
  return BlockNumber == other.BlockNumber && GetNextLink() == other.GetNextLink();
}

int32_t TBRNTableFileBuffer::GetNextLink() const {
  return size_ >= 4 ? LoadLittleEndian<int32_t>(Data()) : 0;
}

void TBRNTableFileBuffer::PutNextLink(int32_t link) {
  if (size_ >= 4) StoreLittleEndian<int32_t>(Data(), link);
}

void TBRNTableFileBuffer::WriteHeader() {
  // The link is in the bytes already.
  if (size_ < 4) SetBlockSize(4);
}

void TBRNTableFileBuffer::ReadHeader() {}

void TBRNTableFileBuffer::Reset() {
  if (linkField_)
    PutNextLink(0);
  else if (size_ >= 4)
    StoreLittleEndian<int32_t>(Data(), 0);
  SkipRefresh = false;
  // Queued is the cache's note that the buffer is counted and listed for
  // the next flush; a block reset while listed (freed and allocated again
  // before a flush) stays listed, so its next release must not list it a
  // second time.
  Modified = false;
  HeaderRead = true;
}

void TBRNTableFileBuffer::FlushToStream(TBRNMemoryStream& target) {
  EnsureHeaderRead();
  WriteHeader();
  target.Write(Data(), GetSize());
  Modified = false;
  Queued = false;
}

void TBRNStreamBlockBuffer::WriteHeader() {
  if (GetSize() < 4) SetBlockSize(4);
  StoreLittleEndian<int32_t>(Data(), NextLink);
}

void TBRNStreamBlockBuffer::ReadHeader() {
  NextLink = GetSize() >= 4 ? LoadLittleEndian<int32_t>(Data()) : 0;
}

void TBRNStreamBlockBuffer::Reset() {
  TBRNTableFileBuffer::Reset();
  NextLink = 0;
}

// ---- TBRNBufferRuns ----

// Under the address sanitizer a free slot is poisoned, so that a buffer
// used after it was freed is caught as it would be in a heap of its own.
TBRNBufferRuns::~TBRNBufferRuns() {
  releaseAll();
}

void TBRNBufferRuns::releaseAll() noexcept {
  for (size_t i = 0; i < runs_.size(); ++i) {
    ASAN_UNPOISON_MEMORY_REGION(runs_[i], runSlots_[i] * slotSize_);
    ::operator delete(runs_[i]);
  }
  runs_.clear();
  runSlots_.clear();
  free_ = nullptr;
  next_ = nullptr;
  left_ = 0;
  taken_ = 0;
}

void TBRNBufferRuns::restart() noexcept {
  for (size_t i = 1; i < runs_.size(); ++i) {
    ASAN_UNPOISON_MEMORY_REGION(runs_[i], runSlots_[i] * slotSize_);
    ::operator delete(runs_[i]);
  }
  runs_.resize(std::min<size_t>(runs_.size(), 1));
  runSlots_.resize(runs_.size());
  free_ = nullptr;
  next_ = runs_.empty() ? nullptr : static_cast<uint8_t*>(runs_[0]);
  left_ = runs_.empty() ? 0 : runSlots_[0];
  if (!runs_.empty()) ASAN_POISON_MEMORY_REGION(runs_[0], runSlots_[0] * slotSize_);
}

void* TBRNBufferRuns::Take(size_t slotSize) {
  if (slotSize == 0 || slotSize % 8 != 0) throw std::invalid_argument("buffer slot size");
  if (slotSize != slotSize_) {
    if (taken_ != 0) throw std::logic_error("buffer slot size changed while slots are taken");
    releaseAll();
    slotSize_ = slotSize;
  }
  void* slot;
  if (free_ != nullptr) {
    slot = free_;
    ASAN_UNPOISON_MEMORY_REGION(slot, slotSize_);
    free_ = free_->Next;
  } else {
    if (left_ == 0) {
      // Each run twice the last, up to the largest run.
      const size_t most = std::max<size_t>(1, kMaxRunBytes / slotSize);
      const size_t slots = runs_.empty()
                               ? std::min(kFirstRunSlots, most)
                               : std::min(most, std::max<size_t>(runSlots_.back() * 2, 1));
      runs_.reserve(runs_.size() + 1);
      runSlots_.reserve(runs_.size() + 1);
      void* run = ::operator new(slots * slotSize);
      ASAN_POISON_MEMORY_REGION(run, slots * slotSize);
      runs_.push_back(run);
      runSlots_.push_back(slots);
      next_ = static_cast<uint8_t*>(run);
      left_ = slots;
    }
    slot = next_;
    ASAN_UNPOISON_MEMORY_REGION(slot, slotSize);
    next_ += slotSize;
    --left_;
    // A run's slots go out in address order, one per new block, with a
    // whole row change between two of them: the next slot is asked for
    // now, so that its first writes do not wait for the memory. A prefetch
    // reads nothing the program sees and never faults.
    constexpr size_t kCacheLineBytes = 64;
    if (left_ != 0) {
      for (size_t at = 0; at < slotSize; at += kCacheLineBytes)
        __builtin_prefetch(next_ + at, 1, 3);
    }
  }
  ++taken_;
  return slot;
}

void TBRNBufferRuns::Give(void* slot) noexcept {
  if (slot == nullptr) return;
  if (--taken_ == 0) {
    restart();
    return;
  }
  free_ = new (slot) FreeSlot{free_};
  ASAN_POISON_MEMORY_REGION(slot, slotSize_);
}

void TBRNBufferDisposer::operator()(TBRNTableFileBuffer* buffer) const noexcept {
  if (buffer == nullptr) return;
  if (!buffer->InRuns()) {
    delete buffer;
    return;
  }
  // The destructor is virtual: the kind's own members go as well.
  buffer->~TBRNTableFileBuffer();
  Runs->Give(buffer);
}

// ---- TBRNBlockTable ----

namespace {

constexpr uint32_t kMinEntries = 16;

}  // namespace

TBRNBlockTable::TBRNBlockTable() {
  resize(kMinEntries);
}

void TBRNBlockTable::resize(uint32_t entryCount) {
  std::vector<Entry> grown(entryCount);
  const uint32_t mask = entryCount - 1;
  const uint32_t shift = 32 - uint32_t(std::countr_zero(entryCount));
  // Nothing below raises: the array is made, the chunks only move.
  entries_.swap(grown);
  mask_ = mask;
  shift_ = shift;
  for (Entry& entry : grown) {
    if (entry.Items == nullptr) continue;
    entries_[probe(entry.Group)] = std::move(entry);
  }
}

bool TBRNBlockTable::Insert(TBRNTableFileBuffer* buffer) {
  if (buffer->BlockNumber <= 0) throw std::logic_error("block number below 1 in the cache");
  const uint32_t group = uint32_t(buffer->BlockNumber) >> kGroupShift;
  uint32_t i = probe(group);
  if (entries_[i].Items == nullptr) {
    // The chunk and the grown index are made before anything changes.
    auto items = std::make_unique<Chunk>();
    if (uint64_t(groups_ + 1) * 2 > entries_.size()) {
      resize(uint32_t(entries_.size() * 2));
      i = probe(group);
    }
    entries_[i].Group = group;
    entries_[i].Items = std::move(items);
    ++groups_;
  }
  Entry& entry = entries_[i];
  TBRNTableFileBuffer*& slot = entry.Items->Slots[uint32_t(buffer->BlockNumber) & kBlockMask];
  if (slot != nullptr) return false;
  slot = buffer;
  ++entry.Count;
  ++count_;
  return true;
}

bool TBRNBlockTable::Erase(const TBRNTableFileBuffer* buffer) {
  const uint32_t group = uint32_t(buffer->BlockNumber) >> kGroupShift;
  const uint32_t i = probe(group);
  if (entries_[i].Items == nullptr) return false;
  TBRNTableFileBuffer*& slot = entries_[i].Items->Slots[uint32_t(buffer->BlockNumber) & kBlockMask];
  if (slot != buffer) return false;
  slot = nullptr;
  --count_;
  if (--entries_[i].Count > 0) return true;
  entries_[i] = Entry();
  --groups_;
  // Backward shift: every entry of the probe run after the hole that may
  // live in the hole moves into it, so that no run is ever broken.
  uint32_t hole = i;
  for (uint32_t j = (hole + 1) & mask_; entries_[j].Items != nullptr; j = (j + 1) & mask_) {
    const uint32_t home = entryOf(entries_[j].Group);
    // The entry at j stays when its home lies cyclically in (hole, j].
    const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!stays) {
      entries_[hole] = std::move(entries_[j]);
      entries_[j] = Entry();
      hole = j;
    }
  }
  // A transaction can fill the cache with a million blocks; once they are
  // gone, a sparse index would make every lookup a cache miss. A failed
  // shrink leaves the index as it was, which serves as well.
  if (entries_.size() > kMinEntries && uint64_t(groups_) * 8 < entries_.size()) {
    try {
      resize(uint32_t(entries_.size() / 2));
    } catch (const std::bad_alloc&) {
    }
  }
  return true;
}

TBRNTableFileBuffer* TBRNBlockTable::NextAround(uint32_t& position) const {
  if (count_ == 0) return nullptr;
  const uint64_t positions = uint64_t(entries_.size()) * kGroupBlocks;
  for (;;) {
    if (position >= positions) position = 0;
    const Entry& entry = entries_[position >> kGroupShift];
    if (entry.Items == nullptr) {
      position = (position | kBlockMask) + 1;
      continue;
    }
    TBRNTableFileBuffer* buffer = entry.Items->Slots[position & kBlockMask];
    ++position;
    if (buffer != nullptr) return buffer;
  }
}

void TBRNBlockTable::Clear() {
  if (entries_.size() > kMinEntries) {
    // The small index is made before the large one goes with its chunks:
    // a failure changes nothing.
    std::vector<Entry> small(kMinEntries);
    entries_.swap(small);
    mask_ = kMinEntries - 1;
    shift_ = 32 - uint32_t(std::countr_zero(kMinEntries));
  } else {
    for (Entry& entry : entries_) entry = Entry();
  }
  groups_ = 0;
  count_ = 0;
}

void TBRNBlockTable::Empty(uint32_t keptSlots) {
  // A very large index goes back all the same: the table may stay small.
  if (uint64_t(entries_.size()) * kGroupBlocks > std::max(keptSlots, kKeptSlots)) {
    Clear();
    return;
  }
  for (Entry& entry : entries_) entry = Entry();
  groups_ = 0;
  count_ = 0;
}

void TBRNBlockTable::ListGroups(std::vector<uint32_t>& groups) const {
  groups.clear();
  groups.reserve(size_t(groups_));
  for (const Entry& entry : entries_)
    if (entry.Items != nullptr) groups.push_back(entry.Group);
  std::sort(groups.begin(), groups.end());
}

TBRNQueuedWalk::TBRNQueuedWalk(const TBRNBlockTable& table, bool skipPinned)
    : table_(table), skipPinned_(skipPinned) {
  table.ListGroups(groups_);
}

TBRNTableFileBuffer* TBRNQueuedWalk::Next() {
  for (;;) {
    if (slots_ == nullptr) {
      if (group_ >= groups_.size()) return nullptr;
      slots_ = table_.GroupSlots(groups_[group_++]);
      slot_ = 0;
      continue;
    }
    if (slot_ >= TBRNBlockTable::kGroupBlocks) {
      slots_ = nullptr;
      continue;
    }
    TBRNTableFileBuffer* buffer = slots_[slot_++];
    if (buffer == nullptr || !buffer->Queued) continue;
    if (skipPinned_ && buffer->PinCount > 0) {
      ++PinnedCount;
      continue;
    }
    return buffer;
  }
}

// ---- The cache of TBRNTableFileManager ----

void TBRNTableFileManager::addToTable(TBRNTableFileBuffer* buffer) {
  if (!blocks_.Insert(buffer)) {
    RaiseCorrupt(FormatText("Cannot find %s during retrieval from cache", {GetBlockKindName()}));
  }
}

void TBRNTableFileManager::removeFromTable(TBRNTableFileBuffer* buffer) {
  if (!blocks_.Erase(buffer)) {
    RaiseCorrupt(FormatText("Cannot find %s during ejection from cache", {GetBlockKindName()}));
  }
}

bool TBRNTableFileManager::isEvictable(const TBRNTableFileBuffer* buffer) {
  // A queued buffer is listed for the next flush, even when a reset cleared
  // its modified flag: reused for another block, it would be written there.
  return !buffer->Modified && !buffer->Queued && buffer->PinCount == 0 && buffer->HoldCount == 0;
}

TBRNTableFileBuffer* TBRNTableFileManager::findEvictable() {
  // Inside an operation every block it pins to change is held, so a round
  // that found nothing stays fruitless until a hold ends (or a block pinned
  // only to read is let go, which the next hold's end finds): the cache
  // grows without sweeping again, else a long operation would cost a sweep
  // per block.
  if (operations_.Depth > 0 && room_.SweptEmpty) return nullptr;
  // The clock: a buffer used since the hand last passed it loses its mark
  // and is passed once more; two rounds visit every buffer unmarked (the
  // table does not change while they last).
  const int32_t count = blocks_.Count();
  for (int64_t step = 0; step < 2 * int64_t(count); ++step) {
    TBRNTableFileBuffer* buffer = blocks_.NextAround(room_.ClockHand);
    if (!isEvictable(buffer)) continue;
    if (buffer->Referenced) {
      buffer->Referenced = false;
      continue;
    }
    return buffer;
  }
  room_.SweptEmpty = operations_.Depth > 0;
  return nullptr;
}

TBRNTableFileBuffer* TBRNTableFileManager::newBuffer(int32_t blockNumber, bool* zeroed) {
  TBRNOwnedBuffer buffer = own(nullptr);
  bool fresh = false;
  if (!spare_.empty()) {
    // Taken as an evicted buffer is: Reset below makes it a fresh block.
    buffer = std::move(spare_.back());
    spare_.pop_back();
  } else {
    buffer.reset(CreateBuffer());
    fresh = buffer->GetSize() == 0;
  }
  buffer->SetBlockSize(GetBufferSize());
  // Grown from no bytes, every byte is a new one and so zero.
  if (zeroed != nullptr) *zeroed = fresh;
  buffer->Reset();
  buffer->BlockNumber = blockNumber;
  buffer->Referenced = true;
  buffer->Cached = true;
  return buffer.release();
}

TBRNTableFileBuffer* TBRNTableFileManager::reuseBuffer(int32_t blockNumber, bool* zeroed) {
  TBRNTableFileBuffer* victim = nullptr;
  if (access_ == TBRNTableFileAccess::Exclusive) {
    victim = findEvictable();
    // Never flush for room while an operation is open or holds blocks: its
    // half-done change would reach the disk. The cache grows instead. The
    // flush covers every file of the table.
    if (victim == nullptr && room_.HeldCount == 0 && operations_.Depth == 0) {
      Flush(false);
      victim = findEvictable();
    } else if (victim == nullptr) {
      room_.RoomDeferred = true;
    }
  } else if (room_.Capacity / 4 + (dirty_.Walk ? dirty_.Count : int32_t(dirty_.List.size())) <
             GetBufferCount()) {
    victim = findEvictable();
  }
  if (victim == nullptr) return newBuffer(blockNumber, zeroed);
  if (zeroed != nullptr) *zeroed = false;
  removeFromTable(victim);
  victim->Reset();
  victim->BlockNumber = blockNumber;
  victim->Referenced = true;
  return victim;
}

TBRNTableFileBuffer* TBRNTableFileManager::acquireBuffer(int32_t blockNumber, bool* zeroed) {
  if (GetBufferCount() < room_.Capacity) return newBuffer(blockNumber, zeroed);
  return reuseBuffer(blockNumber, zeroed);
}

TBRNTableFileBuffer* TBRNTableFileManager::cacheBuffer(int32_t blockNumber, bool* zeroed) {
  TBRNTableFileBuffer* buffer = acquireBuffer(blockNumber, zeroed);
  try {
    addToTable(buffer);
  } catch (...) {
    // Filed nowhere, it is this call's alone: an unpinned, unheld and
    // clean buffer (new, spare or evicted) goes with the failure.
    buffer->Cached = false;
    own(buffer).reset();
    throw;
  }
  return buffer;
}

void TBRNTableFileManager::HoldBuffer(TBRNTableFileBuffer* buffer) {
  if (buffer->HoldCount == INT16_MAX) throw std::logic_error("block held by too many operations");
  ++buffer->HoldCount;
  ++room_.HeldCount;
}

void TBRNTableFileManager::UnholdBuffer(TBRNTableFileBuffer* buffer) {
  if (buffer->HoldCount == 0) return;
  --buffer->HoldCount;
  --room_.HeldCount;
  room_.SweptEmpty = false;
}

TBRNTableFileBuffer* TBRNTableFileManager::getBufferSlow(int32_t blockNumber, bool readAhead,
                                                         uint8_t direction,
                                                         int32_t readAheadCount, bool& restart,
                                                         bool note) {
  if (stream_ == nullptr) throw std::logic_error("block access to a closed table file");
  if (blockNumber <= 0) {
    RaiseCorrupt(
        FormatText("Invalid %s number specified for retrieval from cache", {GetBlockKindName()}));
  }
  restart = false;
  if (blockNumber == NextBlock) {
    CheckFileFull();
    // An appended block starts all zero (its callers rely on it); a buffer
    // made for it now is zero already, a recycled one holds another
    // block's bytes.
    bool zeroed = false;
    TBRNTableFileBuffer* buffer = cacheBuffer(blockNumber, &zeroed);
    if (!zeroed) std::memset(buffer->Data(), 0, size_t(buffer->GetSize()));
    buffer->Pin();
    AllocateBlockNumber();
    ++CacheHits;
    if (operations_.Depth > 0) notePinned(buffer);
    return buffer;
  }
  TBRNTableFileBuffer* buffer = blocks_.Find(blockNumber);
  if (buffer != nullptr) {
    buffer->Referenced = true;
    ++CacheHits;
  } else {
    // Going to the file: change detection and the read run inside the
    // table's Read bracket (nested in the caller's when it holds one).
    TableReadBracket bracket(host_);
    // Only a shared reader can meet another writer's change; in the other
    // modes the header held may carry changes not yet flushed, which a
    // re-read would lose.
    if (access_ == TBRNTableFileAccess::Shared && host_->TableHasChanged()) {
      restart = true;
      return nullptr;
    }
    // A number beyond the file comes from a damaged link: never read or
    // write outside the blocks the header accounts for.
    if (blockNumber > NextBlock) {
      RaiseCorrupt(
          FormatText("Invalid %s number specified for retrieval from cache", {GetBlockKindName()}));
    }
    int32_t count = 1;
    if (readAhead && readAheadCount > 1 && (direction == 1 || direction == 2)) {
      // The read-ahead grows with the walk (see TBRNReadAheadRuns::WalkRun).
      count = aheadRuns_.WalkRun(direction, blockNumber, readAheadCount, GetBlockSize(), NextBlock);
    }
    int32_t maxCount = std::max(1, (1 << 28) / std::max(1, GetBlockSize()));
    count = std::clamp(count, 1, maxCount);
    if (count > 1) aheadRuns_.NoteWalk(direction, blockNumber, count);
    int32_t span = missSpan();
    if (count > 1) {
      int32_t first = direction == 2 ? blockNumber - count + 1 : blockNumber;
      this->readAhead(blockNumber, first, count, count, false);
    } else if (const uint8_t* kept = keptBlock(blockNumber)) {
      ++CacheMisses;
      installBlock(blockNumber, kept);
    } else if (span > 1) {
      // The aligned run of the kind's miss-run bytes around the block is
      // read and kept; only the block itself must be in the file.
      int32_t first = (blockNumber - 1) / span * span + 1;
      int32_t run = std::min(span, NextBlock - first);
      this->readAhead(blockNumber, first, run, blockNumber - first + 1, true);
    } else {
      this->readAhead(blockNumber, blockNumber, 1, 1, false);
    }
    buffer = blocks_.Find(blockNumber);
  }
  if (buffer == nullptr || buffer->BlockNumber != blockNumber) {
    RaiseCorrupt(FormatText("Cannot find %s during retrieval from cache", {GetBlockKindName()}));
  }
  buffer->Pin();
  buffer->EnsureHeaderRead();
  if (note && operations_.Depth > 0) notePinned(buffer);
  return buffer;
}

int32_t TBRNTableFileManager::missSpan() const {
  return std::clamp(GetMissRunBytes() / std::max(1, GetBlockSize()), 1,
                    std::max(1, GetReadAheadCount()));
}

void TBRNTableFileManager::installBlock(int32_t blockNumber, const uint8_t* bytes) {
  TBRNTableFileBuffer* buffer = cacheBuffer(blockNumber);
  std::memcpy(buffer->Data(), bytes, size_t(GetBlockSize()));
  buffer->HeaderRead = false;
}

void TBRNTableFileManager::readAhead(int32_t blockNumber, int32_t first, int32_t count,
                                     int32_t needed, bool keep) {
  ++CacheMisses;
  int32_t blockSize = GetBlockSize();
  int32_t requested = count * blockSize;
  int64_t offset = int64_t(GetHeaderAreaSize()) + int64_t(first - 1) * blockSize;
  // The run's bytes are read over whatever the stream held: a small stream
  // stays for the next run instead of being freed and cleared again at
  // every miss; a large one is given back.
  struct RunGuard {
    TBRNReadAheadRuns& runs;
    ~RunGuard() { runs.EndRead(); }
  } guard{aheadRuns_};
  aheadRuns_.BeginRead(first, count, requested);
  TBRNMemoryStream& readStream = aheadRuns_.GetStream();
  // A positional read leaves the file's critical section to others: the
  // sessions sharing the file fill their caches side by side. A file that
  // cannot read at an offset, or a read that failed, goes the held way,
  // which raises the file error when the failure stays.
  int32_t got = stream_->ReadAt(offset, readStream.GetMemory(), requested);
  if (got < 0) {
    TableFileHold hold(stream_.get());
    stream_->Seek(0, offset);
    got = stream_->Read(readStream.GetMemory(), requested);
  }
  // Under the exclusive or transaction lock blocks appended in the cache
  // may not be on disk yet.
  bool partialAllowed = host_->HoldsExclusiveLock() || host_->HoldsTransactionLock();
  if (got == 0 || (!partialAllowed && got < needed * blockSize)) {
    // The file size only words the message: asked for on failure alone.
    int64_t fileSize = 0;
    {
      TableFileHold hold(stream_.get());
      fileSize = stream_->GetSize();
    }
    RaiseCorrupt(
        FormatText("Error reading %ss into cache - Size: %s Offset: %s Requested: %s Actual: %s",
                   {GetBlockKindName(), std::to_string(fileSize), std::to_string(offset),
                    std::to_string(requested), std::to_string(got)}));
  }
  ++DiskReads;
  BytesRead += got;
  int32_t whole = got / blockSize;
  if (host_->IsEncrypted()) {
    for (int32_t i = 0; i < whole; ++i) {
      readStream.SetPosition(int64_t(i) * blockSize);
      readStream.Decrypt(blockSize);
    }
  }
  if (keep) {
    // The neighbours stay as bytes until they are asked for: a random read
    // pays for one buffer, not for a run of them.
    TBRNReadAheadRuns::KeptRun* run = aheadRuns_.RunOf(blockNumber, missSpan());
    run->First = first;
    run->Count = whole;
    run->Bytes.assign(readStream.GetMemory(), readStream.GetMemory() + int64_t(whole) * blockSize);
    if (blockNumber >= first + whole) return;
    installBlock(blockNumber, run->Bytes.data() + size_t(blockNumber - first) * size_t(blockSize));
    return;
  }
  auto distribute = [&](int32_t block) {
    const uint8_t* bytes = readStream.GetMemory() + int64_t(block - first) * blockSize;
    TBRNTableFileBuffer* buffer = blocks_.Find(block);
    if (buffer != nullptr) {
      buffer->Referenced = true;
      if (buffer->PinCount > 0 || buffer->Modified) return;
      if (buffer->SkipRefresh) {
        buffer->SkipRefresh = false;
        return;
      }
    } else {
      buffer = cacheBuffer(block);
    }
    std::memcpy(buffer->Data(), bytes, size_t(blockSize));
    buffer->HeaderRead = false;
  };
  // The block asked for comes last, so that no other block of the run can
  // take its buffer.
  for (int32_t block = first; block < first + whole; ++block) {
    if (block != blockNumber) distribute(block);
  }
  if (blockNumber < first + whole) distribute(blockNumber);
}

void TBRNTableFileManager::releaseSlow(TBRNTableFileBuffer* buffer) {
  if (buffer->Dead) {
    if (buffer->PinCount == 0) {
      auto it = std::find_if(dead_.begin(), dead_.end(),
                             [&](const auto& owned) { return owned.get() == buffer; });
      if (it != dead_.end()) dead_.erase(it);
    }
    return;
  }
  if (buffer->Modified && !buffer->Queued) {
    buffer->Queued = true;
    if (access_ != TBRNTableFileAccess::Exclusive && !dirty_.Walk)
      dirty_.Add(buffer, GetBufferCount());
    ++dirty_.Count;
  }
  if (operations_.Depth > 0) noteReleased(buffer);
}

void TBRNTableFileManager::FlushBuffers() {
  int32_t blockSize = GetBlockSize();
  room_.RoomDeferred = false;
  room_.SweptEmpty = false;
  // An exclusive cache keeps no list, a shared one past its bound dropped
  // it: the queued buffers are found by a walk of the block table in block
  // order. In exclusive mode a queued buffer that is pinned stays queued
  // and counted: its release will not count it again, so the next flush
  // must find it.
  const bool exclusive = access_ == TBRNTableFileAccess::Exclusive;
  const bool walk = exclusive || dirty_.Walk;
  std::optional<TBRNQueuedWalk> queued;
  TBRNTableFileBuffer* pending = nullptr;
  if (walk && dirty_.Count > 0) {
    queued.emplace(blocks_, exclusive);
    pending = queued->Next();
  }
  if (walk ? pending == nullptr : dirty_.List.empty()) {
    dirty_.Count = queued ? queued->PinnedCount : 0;
    dirty_.Walk = false;
    ReleaseLargeList(dirty_.List);
    if (truncatePending_) {
      TableFileHold hold(stream_.get());
      truncateToHeaderArea();
      ++DiskWrites;
    }
    return;
  }
  const auto byNumber = [](const TBRNTableFileBuffer* a, const TBRNTableFileBuffer* b) {
    return a->BlockNumber < b->BlockNumber;
  };
  if (walk) {
    dirty_.HighWater = std::max(dirty_.HighWater, dirty_.Count);
    if (flush_.Undo.Active) {
      flush_.Undo.Taken = true;
      flush_.Undo.Walked = true;
      flush_.Undo.WrittenRuns.clear();
    }
  } else {
    dirty_.HighWater = std::max(dirty_.HighWater, int32_t(dirty_.List.size()));
    // Blocks appended one after another are listed in order already.
    if (!std::is_sorted(dirty_.List.begin(), dirty_.List.end(), byNumber))
      std::sort(dirty_.List.begin(), dirty_.List.end(), byNumber);
    // A buffer listed twice would be written twice into one run and shift
    // the blocks after it out of place.
    dirty_.List.erase(std::unique(dirty_.List.begin(), dirty_.List.end()), dirty_.List.end());
    // A flush that can be undone hands the list to its undo record, which
    // keeps it to the flush's end, instead of a copy of a pointer per block.
    if (flush_.Undo.Active) {
      flush_.Undo.Written.swap(dirty_.List);
      flush_.Undo.Taken = true;
    }
  }
  TBRNTableFileBuffers& list = flush_.Undo.Active ? flush_.Undo.Written : dirty_.List;
  // Under the exclusive or transaction lock no other writer changes the
  // file, so a clean cached block holds what is on disk and may fill the
  // gap between two dirty blocks: one write instead of two.
  bool fillGaps = exclusive || host_->HoldsTransactionLock();
  auto gapCached = [&](int32_t from, int32_t to) {
    if (!fillGaps || int64_t(to - from + 1) * blockSize > kMaxGapBytes) return false;
    for (int32_t n = from; n <= to; ++n) {
      const TBRNTableFileBuffer* buffer = blocks_.Find(n);
      if (buffer == nullptr ? keptBlock(n) == nullptr
                            : buffer->Modified || buffer->PinCount > 0) {
        return false;
      }
    }
    return true;
  };
  // Writes the run of count dirty blocks in block order (bytes long with
  // the clean blocks filling its gaps) as one write.
  auto writeRun = [&](TBRNTableFileBuffer* const* run, size_t count, int64_t bytes) {
    for (size_t k = 0; k < count; ++k) {
      if (run[k]->PinCount > 0) {
        RaiseCorrupt(FormatText("Attempted to flush a %s from the cache while it is in use",
                                {GetBlockKindName()}));
      }
    }
    const int32_t first = run[0]->BlockNumber;
    const int32_t last = run[count - 1]->BlockNumber;
    flush_.Stream.SetSize(0);
    flush_.Stream.SetCapacity(int32_t(bytes));
    flush_.Stream.SetPosition(0);
    for (size_t k = 0; k < count; ++k) {
      TBRNTableFileBuffer* buffer = run[k];
      if (k > 0) {
        for (int32_t n = run[k - 1]->BlockNumber + 1; n < buffer->BlockNumber; ++n) {
          const TBRNTableFileBuffer* clean = blocks_.Find(n);
          flush_.Stream.Write(clean != nullptr ? clean->Data() : keptBlock(n), blockSize);
        }
      }
      buffer->FlushToStream(flush_.Stream);
      if (aheadRuns_.Reading(buffer->BlockNumber)) buffer->SkipRefresh = true;
    }
    // Kept runs follow the disk (dropped below when the write fails).
    for (int32_t n = first; n <= last; ++n) {
      if (uint8_t* kept = keptBlock(n)) {
        std::memcpy(kept, flush_.Stream.GetMemory() + int64_t(n - first) * blockSize,
                    size_t(blockSize));
      }
    }
    if (host_->IsEncrypted()) {
      for (int64_t k = 0; k < bytes / blockSize; ++k) {
        flush_.Stream.SetPosition(int64_t(k) * blockSize);
        flush_.Stream.Encrypt(blockSize);
      }
    }
    {
      TableFileHold hold(stream_.get());
      if (truncatePending_) truncateToHeaderArea();
      int64_t offset = int64_t(GetHeaderAreaSize()) + int64_t(first - 1) * blockSize;
      keepOldBytes(offset, bytes);
      if (flush_.Journal != nullptr) flush_.Journal->WriteRecords();
      stream_->Seek(0, offset);
      stream_->Write(flush_.Stream.GetMemory(), int32_t(bytes));
    }
    ++DiskWrites;
    BytesWritten += bytes;
  };
  if (walk) {
    flush_.Run.clear();
    try {
      while (pending != nullptr) {
        flush_.Run.clear();
        flush_.Run.push_back(pending);
        int64_t bytes = blockSize;
        pending = queued->Next();
        while (pending != nullptr && bytes <= kMaxRunBytes) {
          int32_t last = flush_.Run.back()->BlockNumber;
          int32_t next = pending->BlockNumber;
          if (next != last + 1 && !gapCached(last + 1, next - 1)) break;
          flush_.Run.push_back(pending);
          bytes += int64_t(next - last) * blockSize;
          pending = queued->Next();
        }
        writeRun(flush_.Run.data(), flush_.Run.size(), bytes);
        if (flush_.Undo.Active) {
          auto& runs = flush_.Undo.WrittenRuns;
          for (const TBRNTableFileBuffer* buffer : flush_.Run) {
            if (!runs.empty() && runs.back().second + 1 == buffer->BlockNumber)
              runs.back().second = buffer->BlockNumber;
            else
              runs.emplace_back(buffer->BlockNumber, buffer->BlockNumber);
          }
        }
      }
    } catch (...) {
      // The blocks of the failed run are dirty again; those after it were
      // never taken: all stay queued for the next flush's walk.
      for (TBRNTableFileBuffer* buffer : flush_.Run) {
        buffer->Modified = true;
        buffer->Queued = true;
      }
      int32_t stillQueued = 0;
      blocks_.ForEach([&](const TBRNTableFileBuffer* buffer) { stillQueued += buffer->Queued; });
      dirty_.Count = stillQueued;
      dirty_.Walk = !exclusive;
      ReleaseLargeList(dirty_.List);
      flush_.Run.clear();
      flush_.Stream.SetSize(0);
      aheadRuns_.DropKept();
      throw;
    }
    ReleaseLargeList(flush_.Run);
    ReleaseLargeList(dirty_.List);
    dirty_.Walk = false;
    dirty_.Count = queued->PinnedCount;
    flush_.Stream.SetSize(0);
    return;
  }
  size_t i = 0;
  try {
    while (i < list.size()) {
      size_t j = i;
      int64_t bytes = blockSize;
      while (j + 1 < list.size() && bytes <= kMaxRunBytes) {
        int32_t last = list[j]->BlockNumber;
        int32_t next = list[j + 1]->BlockNumber;
        if (next != last + 1 && !gapCached(last + 1, next - 1)) break;
        ++j;
        bytes += int64_t(next - last) * blockSize;
      }
      writeRun(list.data() + i, j - i + 1, bytes);
      i = j + 1;
    }
  } catch (...) {
    // The blocks of the failed run and of the runs after it stay modified
    // and listed, so that the next flush writes them again.
    TBRNTableFileBuffers rest(list.begin() + std::ptrdiff_t(i), list.end());
    for (TBRNTableFileBuffer* buffer : rest) {
      buffer->Modified = true;
      buffer->Queued = true;
    }
    dirty_.List = std::move(rest);
    dirty_.Count = int32_t(dirty_.List.size());
    flush_.Stream.SetSize(0);
    aheadRuns_.DropKept();
    throw;
  }
  ReleaseLargeList(dirty_.List);
  dirty_.Count = 0;
  flush_.Stream.SetSize(0);
}

void TBRNTableFileManager::discardBuffer(TBRNTableFileBuffer* buffer, bool keepSpare, bool filed,
                                         int32_t cachedLeft) {
  // A pinned buffer is kept until its last pin goes: the room for it is
  // made before anything changes, so that it is never freed under its pin.
  if (buffer->PinCount > 0 && dead_.size() == dead_.capacity())
    dead_.reserve(std::max<size_t>(8, dead_.capacity() * 2));
  if (filed) {
    removeFromTable(buffer);
    cachedLeft = blocks_.Count();
  }
  room_.HeldCount -= buffer->HoldCount;
  buffer->HoldCount = 0;
  TBRNOwnedBuffer owned = own(buffer);
  owned->Cached = false;
  if (owned->PinCount > 0) {
    owned->Dead = true;
    dead_.push_back(std::move(owned));
  } else if (keepSpare &&
             size_t(cachedLeft) + spare_.size() < size_t(std::max(room_.Capacity, 0))) {
    owned->Modified = false;
    owned->Queued = false;
    // A spare is only kept for speed: without room it is freed.
    try {
      spare_.push_back(std::move(owned));
    } catch (const std::bad_alloc&) {
    }
  }
}

template <typename Choose>
void TBRNTableFileManager::discardChosen(Choose&& choose, bool keepSpare, int32_t limit) {
  // Each group's chosen buffers are gathered before any goes, as taking
  // one out may move the table's entries; the next group is looked up by
  // its number again.
  std::vector<uint32_t> groups;
  blocks_.ListGroups(groups);
  for (const uint32_t group : groups) {
    if (limit >= 0 && GetBufferCount() <= limit) return;
    TBRNTableFileBuffer* const* slots = blocks_.GroupSlots(group);
    if (slots == nullptr) continue;
    TBRNTableFileBuffer* chosen[TBRNBlockTable::kGroupBlocks];
    uint32_t count = 0;
    for (uint32_t i = 0; i < TBRNBlockTable::kGroupBlocks; ++i)
      if (slots[i] != nullptr && choose(slots[i])) chosen[count++] = slots[i];
    for (uint32_t i = 0; i < count && (limit < 0 || GetBufferCount() > limit); ++i)
      discardBuffer(chosen[i], keepSpare);
  }
}

void TBRNTableFileManager::TrimCache(bool toHighWater) {
  const int32_t limit = std::max(toHighWater ? dirty_.HighWater : room_.Capacity, 0);
  if (GetBufferCount() <= limit) return;
  // Buffers not used since the clock last passed them go first.
  for (bool anyReferenced : {false, true}) {
    discardChosen(
        [&](const TBRNTableFileBuffer* buffer) {
          return isEvictable(buffer) && (anyReferenced || !buffer->Referenced);
        },
        false, limit);
  }
}

void TBRNTableFileManager::DropCache(bool onlyModified) {
  // A block reset while queued (freed and allocated again since its last
  // write) is not marked modified yet holds bytes the file does not: it
  // goes with the discarded changes, so that neither a read nor a later
  // walk of the queued blocks meets it.
  if (onlyModified) {
    discardChosen(
        [](const TBRNTableFileBuffer* buffer) { return buffer->Modified || buffer->Queued; }, true,
        -1);
  } else {
    // Every buffer going, the block table is emptied at once after them;
    // it keeps its size for the blocks that come next (a query result
    // emptied and built again at every execution, a table emptied and
    // filled again, does not grow it anew) up to what a full cache takes:
    // the buffers kept as spares come under the same bound, and each
    // weighs far more than its slots.
    // The walk frees buffers the table still names until its Empty below,
    // so nothing in it may throw: the room for every pinned buffer is made
    // first (a spare without room is freed, never raised).
    size_t pinned = 0;
    blocks_.ForEach([&](const TBRNTableFileBuffer* buffer) { pinned += buffer->PinCount > 0; });
    dead_.reserve(dead_.size() + pinned);
    int32_t left = GetBufferCount();
    blocks_.ForEach(
        [&](TBRNTableFileBuffer* buffer) { discardBuffer(buffer, true, false, --left); });
    const uint64_t full = std::bit_ceil(uint64_t(std::max(room_.Capacity, 1)) * 2);
    blocks_.Empty(uint32_t(std::min<uint64_t>(full, uint64_t(1) << 30)));
  }
  dirty_.Clear();
  room_.SweptEmpty = false;
  staleOperations();
  aheadRuns_.DropKept();
  // The next miss starts a walk of its own: a run doubled on blocks that
  // are gone would read far ahead for what may be a single seek.
  aheadRuns_.ForgetWalk();
}

void TBRNTableFileManager::TrimSpareBuffers(size_t keep) noexcept {
  if (spare_.size() > keep) spare_.resize(keep);
}

void TBRNTableFileManager::freeAllBuffers() {
  // Called from the destructor: no check that could raise.
  blocks_.ForEach([&](TBRNTableFileBuffer* buffer) { own(buffer).reset(); });
  blocks_.Clear();
  dead_.clear();
  spare_.clear();
  dirty_.Clear();
  room_.HeldCount = 0;
}

void TBRNTableFileManager::SetCacheCapacity(int32_t capacity) {
  capacity = std::max(capacity, 2);
  if (capacity % 2 != 0) ++capacity;
  room_.Capacity = capacity;
  // The span of a kept run depends on the capacity.
  aheadRuns_.DropKept();
}

}  // namespace brn
