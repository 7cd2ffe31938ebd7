#include "storage/files/table_file_set.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

#include "foundation/files/file_manager.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/files/path_helpers.h"
#include "foundation/runtime/interlocked.h"
#include "foundation/text/string_helpers.h"
#include "storage/files/flush_journal.h"
#include "storage/files/unsynced_mark.h"
#include "storage/files/table_file.h"
#include "storage/files/table_file_guards.h"

namespace brn {

// ---- Operation levels of one file ----

TBRNOperationLevel& TBRNTableFileManager::resetNextLevel() {
  if (operations_.Depth == int32_t(operations_.Levels.size())) {
    operations_.Levels.push_back(std::make_unique<TBRNOperationLevel>());
  }
  TBRNOperationLevel& level = *operations_.Levels[size_t(operations_.Depth)];
  level.Blocks.Clear();
  level.FreshBlocks.clear();
  level.FirstNewBlock = NextBlock;
  level.Stale = false;
  level.TruncatePending = truncatePending_;
  return level;
}

void TBRNTableFileManager::BeginOperation() {
  TBRNOperationLevel& level = resetNextLevel();
  level.HeaderModified = headerModified_;
  level.Header.Clear();
  KeepHeaderFields(level.Header);
  level.Shared = false;
  if (operations_.Depth > 0) {
    // Nothing changed since the level below began when it holds no image
    // and the header reads as it did then.
    const TBRNOperationLevel& below = imageLevel();
    level.Shared = !below.Stale && below.Blocks.Empty() && below.FreshBlocks.empty() &&
                   below.TruncatePending == level.TruncatePending &&
                   below.HeaderModified == level.HeaderModified && below.Header == level.Header;
  }
  if (!level.Shared) operations_.ImageLevel = operations_.Depth;
  ++operations_.Depth;
}

void TBRNTableFileManager::CommitOperation() {
  if (operations_.Depth == 0) throw std::logic_error("commit without an open operation");
  const int32_t depth = operations_.Depth - 1;
  TBRNOperationLevel& level = *operations_.Levels[size_t(depth)];
  // A shared level's images are the level below's already.
  if (level.Shared) {
    operations_.Depth = depth;
    return;
  }
  int32_t below = depth > 0 ? depth - 1 : 0;
  while (below > 0 && operations_.Levels[size_t(below)]->Shared) --below;
  // The enclosing level keeps the image it saw first (the older one) with
  // its hold; the images it has no use for let their blocks go. Its room
  // comes first, so that nothing fails once the level is being ended.
  TBRNOperationLevel* outer = depth > 0 ? operations_.Levels[size_t(below)].get() : nullptr;
  if (outer != nullptr) {
    outer->Blocks.Reserve(level.Blocks.Size());
    std::vector<int32_t>& fresh = outer->FreshBlocks;
    const size_t needed = fresh.size() + level.FreshBlocks.size();
    if (needed > fresh.capacity()) fresh.reserve(std::max(needed, 2 * fresh.capacity()));
  }
  operations_.Depth = depth;
  operations_.ImageLevel = below;
  // Blocks appended here were appended inside the enclosing level too
  // (its NextBlock at its start was no greater): it takes them over with
  // their holds.
  if (outer != nullptr) {
    outer->FreshBlocks.insert(outer->FreshBlocks.end(), level.FreshBlocks.begin(),
                              level.FreshBlocks.end());
  } else {
    for (const int32_t block : level.FreshBlocks)
      if (TBRNTableFileBuffer* buffer = FindBuffer(block)) UnholdBuffer(buffer);
  }
  level.FreshBlocks.clear();
  TBRNBlockImages& images = level.Blocks;
  for (size_t i = 0; i < images.Size(); ++i) {
    const int32_t block = images.BlockAt(i);
    if (outer != nullptr && outer->Blocks.IndexOf(block) == TBRNBlockImages::kNone) {
      outer->Blocks.TakeOver(images, i);
      continue;
    }
    if (TBRNTableFileBuffer* buffer = FindBuffer(block)) UnholdBuffer(buffer);
  }
  images.Clear();
  if (operations_.Depth == 0) operations_.DeltasKept = false;
}

void TBRNTableFileManager::RollbackOperation() {
  if (operations_.Depth == 0) throw std::logic_error("rollback without an open operation");
  TBRNOperationLevel& level = *operations_.Levels[size_t(--operations_.Depth)];
  if (level.Shared) {
    // The level below stood where this one began: putting back its images
    // puts this level back, and the level below goes on from there.
    restoreImageLevel();
    return;
  }
  restoreImageLevel();
  operations_.ImageLevel = operations_.Depth > 0 ? operations_.Depth - 1 : 0;
  while (operations_.ImageLevel > 0 && operations_.Levels[size_t(operations_.ImageLevel)]->Shared)
    --operations_.ImageLevel;
  if (operations_.Depth == 0) operations_.DeltasKept = false;
}

void TBRNTableFileManager::restoreImageLevel() {
  TBRNOperationLevel& level = imageLevel();
  if (level.Stale) {
    // The blocks pinned since the cache was emptied are let go as they are.
    for (size_t i = 0; i < level.Blocks.Size(); ++i) {
      if (TBRNTableFileBuffer* buffer = FindBuffer(level.Blocks.BlockAt(i))) UnholdBuffer(buffer);
    }
    for (const int32_t block : level.FreshBlocks)
      if (TBRNTableFileBuffer* buffer = FindBuffer(block)) UnholdBuffer(buffer);
    level.FreshBlocks.clear();
    level.Blocks.Clear();
    return;
  }
  // The header first: blocks appended inside the level lie at or beyond the
  // restored NextBlock and leave the cache with the rest.
  level.Header.Rewind();
  PutBackHeaderFields(level.Header);
  headerModified_ = level.HeaderModified;
  truncatePending_ = level.TruncatePending;
  for (size_t i = 0; i < level.Blocks.Size(); ++i) {
    const int32_t block = level.Blocks.BlockAt(i);
    TBRNBlockImage& image = level.Blocks.At(i);
    TBRNTableFileBuffer* buffer = FindBuffer(block);
    if (buffer == nullptr) continue;
    if (!image.Kept) {
      if (buffer->Modified || block >= NextBlock) {
        forgetBuffer(buffer);
      } else {
        UnholdBuffer(buffer);
      }
      continue;
    }
    UnholdBuffer(buffer);
    if (image.ByDelta) {
      const int32_t size = buffer->GetSize();
      if (size < image.Size) {
        buffer->SetBlockSize(image.Size);
        std::memset(buffer->Data() + size, 0, size_t(image.Size - size));
      }
      image.Delta.Undo(buffer->Data(), buffer->GetSize());
      buffer->SetBlockSize(image.Size);
    } else {
      buffer->SetBlockSize(image.Size);
      std::memcpy(buffer->Data(), image.Bytes.data(), image.Bytes.size());
      std::memset(buffer->Data() + image.Bytes.size(), 0,
                  size_t(image.Size) - image.Bytes.size());
    }
    buffer->ReadHeader();
    buffer->PutNextLink(image.NextLink);
    buffer->HeaderRead = true;
    buffer->Modified = true;
  }
  level.Blocks.Clear();
  // Appended inside the level, as an empty image above would be.
  for (const int32_t block : level.FreshBlocks) {
    TBRNTableFileBuffer* buffer = FindBuffer(block);
    if (buffer == nullptr) continue;
    if (buffer->Modified || block >= NextBlock) {
      forgetBuffer(buffer);
    } else {
      UnholdBuffer(buffer);
    }
  }
  level.FreshBlocks.clear();
}

std::vector<uint8_t> TBRNTableFileManager::GetHeaderFieldBytes() {
  // Encoding the record sets the held checksum and encryption flag to the
  // host's: they are put back after.
  const uint32_t checksum = Checksum;
  const bool encrypted = EncryptedFlag;
  TBRNMemoryStream stream;
  stream.SetSize(GetHeaderRecordSize());
  stream.SetPosition(0);
  keepWriteTime_ = true;
  try {
    WriteHeaderFields(stream, false);
  } catch (...) {
    keepWriteTime_ = false;
    Checksum = checksum;
    EncryptedFlag = encrypted;
    throw;
  }
  keepWriteTime_ = false;
  Checksum = checksum;
  EncryptedFlag = encrypted;
  const auto* bytes = static_cast<const uint8_t*>(stream.GetMemory());
  return std::vector<uint8_t>(bytes, bytes + stream.GetSize());
}

TBRNBlockImage& TBRNTableFileManager::addImage(TBRNOperationLevel& level,
                                                                  TBRNTableFileBuffer* buffer) {
  TBRNBlockImage& image = level.Blocks.Add(buffer->BlockNumber);
  HoldBuffer(buffer);
  return image;
}

void TBRNTableFileManager::imageFromDelta(const TBRNTableFileBuffer& buffer,
                                          TBRNBlockImage& image) {
  // Gaps only ever grew the block: its bytes now are at least as long as
  // the image, and every byte past either end is zero.
  const size_t size = std::max(size_t(buffer.GetSize()), size_t(image.Size));
  image.Bytes.assign(buffer.Data(), buffer.Data() + buffer.GetSize());
  image.Bytes.resize(size, 0);
  image.Delta.Undo(image.Bytes.data(), int32_t(size));
  image.Bytes.resize(size_t(image.Size));
  image.ByDelta = false;
  image.Delta.Clear();
}

void TBRNTableFileManager::settleDeltas(TBRNTableFileBuffer* buffer, int32_t levels) {
  for (int32_t i = 0; i < levels; ++i) {
    TBRNOperationLevel& level = *operations_.Levels[size_t(i)];
    TBRNBlockImage* image = level.Blocks.Find(buffer->BlockNumber);
    if (image != nullptr && image->ByDelta) imageFromDelta(*buffer, *image);
  }
}

TBRNBlockDelta* TBRNTableFileManager::NoteChangeByDelta(TBRNTableFileBuffer* buffer) {
  if (operations_.Depth == 0) return nullptr;
  TBRNOperationLevel& level = imageLevel();
  if (level.Stale || !buffer->Modified || buffer->BlockNumber >= level.FirstNewBlock) {
    notePinned(buffer);
    return nullptr;
  }
  // A level below the one that records may hold the block's delta: the
  // change to come is not among its steps.
  if (operations_.DeltasKept) settleDeltas(buffer, operations_.ImageLevel);
  if (TBRNBlockImage* kept = level.Blocks.Find(buffer->BlockNumber)) {
    // Its image or the note that it was clean covers any change.
    if (!kept->ByDelta) return nullptr;
    kept->Delta.Reserve();
    return &kept->Delta;
  }
  TBRNBlockImage& image = addImage(level, buffer);
  buffer->WriteHeader();
  image.Kept = true;
  image.NextLink = buffer->GetNextLink();
  image.Size = buffer->GetSize();
  image.ByDelta = true;
  operations_.DeltasKept = true;
  // An empty delta until the room is there: nothing changed yet.
  image.Delta.Reserve();
  return &image.Delta;
}

void TBRNTableFileManager::notePinned(TBRNTableFileBuffer* buffer) {
  if (operations_.DeltasKept) settleDeltas(buffer, operations_.Depth);
  TBRNOperationLevel& level = imageLevel();
  if (!level.Stale && buffer->BlockNumber >= level.FirstNewBlock) {
    // Appended inside the level: every hold of such a block is the one it
    // took when first pinned here (a level above that held it has
    // committed into this one or rolled it out of the cache).
    if (buffer->HoldCount > 0) return;
    level.FreshBlocks.push_back(buffer->BlockNumber);
    HoldBuffer(buffer);
    return;
  }
  if (level.Blocks.IndexOf(buffer->BlockNumber) != TBRNBlockImages::kNone) return;
  TBRNBlockImage& image = addImage(level, buffer);
  if (!buffer->Modified) return;
  // A clean block's image is on disk; a dirty one's is kept here, with its
  // header fields written into its bytes.
  buffer->WriteHeader();
  image.Kept = true;
  image.NextLink = buffer->GetNextLink();
  image.Size = buffer->GetSize();
  const int32_t kept = std::clamp(GetImageBytes(*buffer), 0, image.Size);
  image.Bytes.assign(buffer->Data(), buffer->Data() + kept);
}

void TBRNTableFileManager::noteReleased(TBRNTableFileBuffer* buffer) {
  // Released unchanged: nothing of it to restore.
  if (buffer->PinCount != 0 || buffer->Modified) return;
  TBRNBlockImages& blocks = imageLevel().Blocks;
  const size_t image = blocks.IndexOf(buffer->BlockNumber);
  if (image == TBRNBlockImages::kNone) return;
  blocks.RemoveAt(image);
  UnholdBuffer(buffer);
}

void TBRNTableFileManager::staleOperations() {
  for (int32_t i = 0; i < operations_.Depth; ++i) {
    TBRNOperationLevel& level = *operations_.Levels[size_t(i)];
    level.Stale = true;
    for (size_t k = 0; k < level.Blocks.Size(); ++k) {
      if (TBRNTableFileBuffer* buffer = FindBuffer(level.Blocks.BlockAt(k))) UnholdBuffer(buffer);
    }
    for (const int32_t block : level.FreshBlocks)
      if (TBRNTableFileBuffer* buffer = FindBuffer(block)) UnholdBuffer(buffer);
    level.FreshBlocks.clear();
    level.Blocks.Clear();
  }
}

void TBRNTableFileManager::forgetBuffer(TBRNTableFileBuffer* buffer) {
  if (buffer->Queued) {
    if (!dirty_.Walk) {
      auto it = std::find(dirty_.List.begin(), dirty_.List.end(), buffer);
      if (it != dirty_.List.end()) dirty_.List.erase(it);
    }
    if (dirty_.Count > 0) --dirty_.Count;
    buffer->Queued = false;
  }
  buffer->Modified = false;
  discardBuffer(buffer);
}

// ---- The flush protocol of one file, step by step ----

bool TBRNTableFileManager::flushBracketed() const {
  return !host_->IsTransient() && !host_->IsTemporary();
}

void TBRNTableFileManager::prepareBeginFlush() {
  if (stream_ == nullptr) throw std::logic_error("flush of a closed table file");
  flush_.Undo.Touched = true;
  if (!flushBracketed()) return;
  WriteInProgress = true;
  flush_.JournaledEndHeader.clear();
  flush_.PreparedHeaderSize = makeHeaderRecord(true);
  // The flagged record keeps the bytes before the flag as the file holds
  // them (the old counter and links): a write of it that lands in part
  // leaves the file as it was, or flagged. The record that clears the flag
  // brings the rest.
  const std::vector<uint8_t>& onDisk = flush_.Undo.Header;
  if (plainHeaderRecords() && onDisk.size() == size_t(flush_.PreparedHeaderSize))
    std::copy(onDisk.begin(), onDisk.begin() + kWriteFlagOffset, headerStream_.GetMemory());
  if (flush_.Journal == nullptr) return;
  flush_.Journal->NoteHeader(GetFileName(), true, headerStream_.GetMemory(),
                             flush_.PreparedHeaderSize);
  // The header without the flag, made after the flagged one (whose counter
  // and write time it carries) and noted with it; the flagged one is then
  // put back in headerStream_ for beginFlush.
  const std::vector<uint8_t> flagged(headerStream_.GetMemory(),
                                     headerStream_.GetMemory() + flush_.PreparedHeaderSize);
  WriteInProgress = false;
  keepWriteTime_ = true;
  int32_t size = 0;
  try {
    size = prepareHeaderRecord(false);
  } catch (...) {
    keepWriteTime_ = false;
    WriteInProgress = true;
    throw;
  }
  keepWriteTime_ = false;
  flush_.JournaledEndHeader.assign(headerStream_.GetMemory(), headerStream_.GetMemory() + size);
  WriteInProgress = true;
  headerStream_.SetSize(flush_.PreparedHeaderSize);
  std::copy(flagged.begin(), flagged.end(), headerStream_.GetMemory());
}

void TBRNTableFileManager::beginFlush(bool sync) {
  if (!flushBracketed()) return;
  TableFileHold hold(stream_.get());
  putHeaderRecord(flush_.PreparedHeaderSize);
  // The flag must be durable before any block can be: a power loss then
  // never leaves torn blocks under a header that says all is well.
  if (sync) stream_->Flush();
}

void TBRNTableFileManager::flushBlocks(bool sync) {
  TableFileHold hold(stream_.get());
  const int64_t writes = DiskWrites;
  FlushBuffers();
  // The sync that puts the blocks ahead of the cleared flag; a file whose
  // flush changes only its header has nothing to put ahead, as the flagged
  // header before is synced already.
  if (sync && flushBracketed() && DiskWrites != writes) stream_->Flush();
}

void TBRNTableFileManager::prepareEndFlush() {
  WriteInProgress = false;
  // The write time of the flagged record: the cleared one differs from it
  // only before the flag.
  keepWriteTime_ = flushBracketed();
  try {
    flush_.PreparedHeaderSize = makeHeaderRecord(false);
  } catch (...) {
    keepWriteTime_ = false;
    throw;
  }
  keepWriteTime_ = false;
  const uint8_t* made = headerStream_.GetMemory();
  if (flush_.Journal != nullptr &&
      (flush_.JournaledEndHeader.size() != size_t(flush_.PreparedHeaderSize) ||
       !std::equal(flush_.JournaledEndHeader.begin(), flush_.JournaledEndHeader.end(), made)))
    flush_.Journal->NoteHeader(GetFileName(), false, made, flush_.PreparedHeaderSize);
  flush_.JournaledEndHeader.clear();
}

void TBRNTableFileManager::endFlush(bool sync) {
  TableFileHold hold(stream_.get());
  if (!flushBracketed()) {
    putHeaderRecord(flush_.PreparedHeaderSize);
  } else {
    if (flush_.Journal != nullptr) flush_.Journal->WriteRecords();
    flush_.Undo.Cleared = true;
    putClearingHeaderRecord(flush_.PreparedHeaderSize, sync);
    if (sync) stream_->Flush();
  }
  headerModified_ = false;
}

// ---- The way back from a failed flush ----

void TBRNTableFileManager::openFlushUndo() {
  TBRNFlushUndo& undo = flush_.Undo;
  undo.Touched = undo.Cleared = undo.Whole = undo.Lost = undo.Taken = undo.Kept = false;
  undo.Walked = false;
  undo.Ranges.clear();
  undo.Written.clear();
  undo.WrittenRuns.clear();
  undo.ChangeCounter = ChangeCounter;
  undo.DirtyCount = dirty_.Count;
  undo.WriteInProgress = WriteInProgress;
  undo.HeaderModified = headerModified_;
  undo.TruncatePending = truncatePending_;
  TableFileHold hold(stream_.get());
  undo.Size = stream_->GetSize();
  undo.Header.resize(size_t(std::min<int64_t>(undo.Size, GetHeaderRecordSize())));
  // A header record read under the lock that keeps every other writer out
  // (TrustDiskHeader) is the one on disk: no second read for it.
  const bool trusted = diskHeader_.Trusted() && diskHeader_.GetBytes().size() == undo.Header.size();
  ForgetDiskHeader();
  if (trusted) {
    std::copy(diskHeader_.GetBytes().begin(), diskHeader_.GetBytes().end(), undo.Header.begin());
  } else if (!undo.Header.empty()) {
    stream_->Seek(0, 0);
    int32_t got = stream_->Read(undo.Header.data(), int32_t(undo.Header.size()));
    if (got != int32_t(undo.Header.size())) RaiseCorrupt("Error reading header from disk");
  }
  if (flush_.Journal != nullptr) flush_.Journal->NoteFile(GetFileName(), undo.Size, undo.Header);
  undo.Active = true;
}

void TBRNTableFileManager::keepOldBytes(int64_t offset, int64_t length) {
  TBRNFlushUndo& undo = flush_.Undo;
  if (!undo.Active || undo.Whole || undo.Kept) return;
  int64_t end = std::min(offset + length, undo.Size);
  if (offset >= end) return;
  TBRNFlushUndo::Range range;
  range.Offset = offset;
  range.Length = size_t(end - offset);
  range.Bytes.reset(new uint8_t[range.Length]);
  stream_->Seek(0, offset);
  int32_t got = stream_->Read(range.Bytes.get(), int32_t(range.Length));
  if (got != int32_t(range.Length)) {
    RaiseCorrupt(FormatText("Error reading %ss from disk", {GetBlockKindName()}));
  }
  if (flush_.Journal != nullptr)
    flush_.Journal->NoteOldBytes(GetFileName(), offset, range.Bytes.get(), range.Length);
  undo.Ranges.push_back(std::move(range));
}

void TBRNTableFileManager::keepTail() {
  TBRNFlushUndo& undo = flush_.Undo;
  if (!undo.Active || undo.Whole || undo.Lost) return;
  const int64_t headerArea = GetHeaderAreaSize();
  if (undo.Size - headerArea <= kMaxKeptTailBytes) {
    keepOldBytes(headerArea, undo.Size - headerArea);
    undo.Whole = true;
  } else {
    undo.Lost = true;
    if (flush_.Journal != nullptr) flush_.Journal->NoteLost(GetFileName());
  }
}

void TBRNTableFileManager::truncateToHeaderArea() {
  keepTail();
  if (flush_.Journal != nullptr) flush_.Journal->WriteRecords();
  stream_->SetSize(GetHeaderAreaSize());
  truncatePending_ = false;
}

void TBRNTableFileManager::keepOldBlocks() {
  TBRNFlushUndo& undo = flush_.Undo;
  if (!undo.Active) return;
  TableFileHold hold(stream_.get());
  if (truncatePending_) {
    keepTail();
    return;
  }
  // The blocks the flush will write, in its order: the sorted list, or the
  // walk of the block table that the flush will make (never a copy of the
  // block numbers: a transaction's million rows would cost one each at the
  // flush's peak).
  const bool walk = access_ == TBRNTableFileAccess::Exclusive || dirty_.Walk;
  std::optional<TBRNQueuedWalk> queued;
  if (walk) {
    queued.emplace(blocks_, false);
  } else {
    const auto byNumber = [](const TBRNTableFileBuffer* a, const TBRNTableFileBuffer* b) {
      return a->BlockNumber < b->BlockNumber;
    };
    if (!std::is_sorted(dirty_.List.begin(), dirty_.List.end(), byNumber))
      std::sort(dirty_.List.begin(), dirty_.List.end(), byNumber);
    dirty_.List.erase(std::unique(dirty_.List.begin(), dirty_.List.end()), dirty_.List.end());
  }
  size_t listed = 0;
  const int64_t headerArea = GetHeaderAreaSize();
  const int64_t blockSize = GetBlockSize();
  // The first block that starts at or past the file's old end is the last
  // one that can matter: it may close a run reaching into the old bytes,
  // while every block after it has none (keepOldBytes keeps nothing there).
  // A transaction's appended rows so cost no second walk of their buffers.
  bool pastEnd = false;
  // The next block number, 0 past the last.
  const auto next = [&]() -> int32_t {
    if (pastEnd) return 0;
    int32_t block = 0;
    if (walk) {
      const TBRNTableFileBuffer* buffer = queued->Next();
      block = buffer != nullptr ? buffer->BlockNumber : 0;
    } else {
      block = listed < dirty_.List.size() ? dirty_.List[listed++]->BlockNumber : 0;
    }
    pastEnd = block != 0 && headerArea + int64_t(block - 1) * blockSize >= undo.Size;
    return block;
  };
  // The blocks the runs will write, in reads of up to a run's length that
  // span short gaps as the runs do: a gap block read along is only kept,
  // never needed, as a run writes it unchanged or not at all.
  int32_t first = next();
  int32_t last = first;
  while (first != 0) {
    const int32_t block = next();
    if (block != 0 && int64_t(block - first + 1) * blockSize <= kMaxRunBytes &&
        int64_t(block - last - 1) * blockSize <= kMaxGapBytes) {
      last = block;
      continue;
    }
    keepOldBytes(headerArea + int64_t(first - 1) * blockSize,
                 int64_t(last - first + 1) * blockSize);
    first = last = block;
  }
  undo.Kept = true;
}

void TBRNTableFileManager::reflagHeader(bool sync) {
  if (!flush_.Undo.Active || !flush_.Undo.Cleared) return;
  TableFileHold hold(stream_.get());
  WriteInProgress = true;
  putWriteFlag();
  if (sync) stream_->Flush();
}

void TBRNTableFileManager::restoreBlocks(bool sync) {
  TBRNFlushUndo& undo = flush_.Undo;
  if (!undo.Active || !undo.Touched) return;
  if (undo.Lost) throw std::runtime_error("the old blocks were not kept");
  TableFileHold hold(stream_.get());
  ForgetDiskHeader();
  for (const TBRNFlushUndo::Range& range : undo.Ranges) {
    stream_->Seek(0, range.Offset);
    stream_->Write(range.Bytes.get(), int32_t(range.Length));
  }
  if (stream_->GetSize() != undo.Size) stream_->SetSize(undo.Size);
  if (sync && flushBracketed()) stream_->Flush();
}

void TBRNTableFileManager::restoreHeader(bool sync) {
  TBRNFlushUndo& undo = flush_.Undo;
  if (!undo.Active || !undo.Touched) return;
  TableFileHold hold(stream_.get());
  ForgetDiskHeader();
  if (!undo.Header.empty()) {
    const int32_t size = int32_t(undo.Header.size());
    headerStream_.SetSize(size);
    std::copy(undo.Header.begin(), undo.Header.end(), headerStream_.GetMemory());
    putClearingHeaderRecord(size, sync && flushBracketed());
  }
  if (sync && flushBracketed()) stream_->Flush();
}

void TBRNTableFileManager::restoreFlushState(bool restored) {
  TBRNFlushUndo& undo = flush_.Undo;
  if (!undo.Active) return;
  // The blocks are on disk as before (or in doubt): all of them are dirty
  // again, so that the caller may discard them or flush them once more.
  if (undo.Taken) {
    for (TBRNTableFileBuffer* buffer : undo.Written) {
      buffer->Modified = true;
      buffer->Queued = true;
    }
    // A flush that walked the table leaves its buffers cached (nothing
    // evicts between the flush and its undo) and found again by the walk.
    for (const auto& [first, last] : undo.WrittenRuns) {
      for (int32_t n = first; n <= last; ++n) {
        if (TBRNTableFileBuffer* buffer = blocks_.Find(n)) {
          buffer->Modified = true;
          buffer->Queued = true;
        }
      }
    }
    if (access_ == TBRNTableFileAccess::Exclusive) {
      dirty_.List.clear();
    } else if (undo.Walked) {
      ReleaseLargeList(dirty_.List);
      dirty_.Walk = true;
    } else {
      dirty_.List = undo.Written;
    }
  }
  dirty_.Count = undo.DirtyCount;
  truncatePending_ = undo.TruncatePending;
  // The kept runs may hold bytes that the disk no longer has.
  aheadRuns_.DropKept();
  if (restored || !undo.Touched) {
    ChangeCounter = undo.ChangeCounter;
    WriteInProgress = undo.WriteInProgress;
    headerModified_ = undo.HeaderModified;
  } else {
    // The header on disk is in doubt: the next flush writes it in any case.
    headerModified_ = true;
  }
}

void TBRNTableFileManager::closeFlushUndo() {
  TBRNFlushUndo& undo = flush_.Undo;
  undo.Active = false;
  ReleaseLargeList(undo.Written);
  if (undo.WrittenRuns.capacity() > kKeptBufferListEntries)
    std::vector<std::pair<int32_t, int32_t>>().swap(undo.WrittenRuns);
  else
    undo.WrittenRuns.clear();
  undo.Ranges.clear();
}

// ---- The rollback of a long change ----

void TBRNTableFileManager::flagForJournal(bool sync) {
  TableFileHold hold(stream_.get());
  WriteInProgress = true;
  // The record on disk, one the statement wrote, stays one it knows.
  putWriteFlag();
  if (sync) stream_->Flush();
}

void TBRNTableFileManager::restoreJournalBlocks(const TBRNFlushJournal::StatementFile& kept,
                                                bool sync) {
  if (kept.Lost) throw std::runtime_error("the old blocks were not kept");
  TableFileHold hold(stream_.get());
  ForgetDiskHeader();
  for (const auto& [offset, bytes] : kept.Runs) {
    if (offset < GetHeaderAreaSize() || bytes.empty() || bytes.size() > size_t(INT32_MAX))
      RaiseCorrupt(FormatText("Error reading %ss from disk", {GetBlockKindName()}));
    stream_->Seek(0, offset);
    stream_->Write(bytes.data(), int32_t(bytes.size()));
  }
  if (stream_->GetSize() != kept.Size) stream_->SetSize(kept.Size);
  if (sync && flushBracketed()) stream_->Flush();
}

void TBRNTableFileManager::restoreJournalHeader(const TBRNFlushJournal::StatementFile& kept,
                                                bool sync) {
  TableFileHold hold(stream_.get());
  ForgetDiskHeader();
  if (!kept.Header.empty()) {
    // The old record, but with the change counter moved on from the last
    // one the files carried (ChangeCounter: the rollback read it back) and
    // not back to the old value: a reader that saw the flushed rows holds
    // a counter that later commits could bring the file back to, and would
    // then take its cached rows of the rolled-back change as current.
    const int32_t size = int32_t(kept.Header.size());
    headerStream_.SetSize(size);
    std::memcpy(headerStream_.GetMemory(), kept.Header.data(), size_t(size));
    const bool enciphered = host_->IsEncrypted() && !isPlainHeader();
    if (enciphered) {
      headerStream_.SetPosition(0);
      headerStream_.Decrypt(size);
    }
    int32_t counter = ChangeCounter;
    IncrementCounter(counter, 1);
    std::memcpy(headerStream_.GetMemory() + kChangeCounterOffset, &counter, sizeof counter);
    if (enciphered) {
      headerStream_.SetPosition(0);
      headerStream_.Encrypt(size);
    }
    putClearingHeaderRecord(size, sync && flushBracketed());
  }
  if (sync && flushBracketed()) stream_->Flush();
}

void TBRNTableFileManager::Flush(bool osFlush) {
  if (fileSet_ != nullptr) {
    fileSet_->Flush(osFlush);
  } else {
    TBRNTableFileSet::FlushFiles({this}, osFlush, nullptr);
  }
}

// ---- TBRNTableFileSet ----

TBRNTableFileSet::TBRNTableFileSet() = default;

TBRNTableFileSet::~TBRNTableFileSet() {
  for (TBRNTableFileManager* file : files_) file->fileSet_ = nullptr;
}

void TBRNTableFileSet::SetJournalName(const std::string& name) {
  if (name == journalName_) return;
  CloseJournalFile(false);
  journalName_ = name;
}

void TBRNTableFileSet::CloseJournalFile(bool remove, bool keepHandle) noexcept {
  if (!keepHandle || remove) journalHandle_.Drop();
  if (flushJournal_ == nullptr) return;
  try {
    flushJournal_->Close(remove, keepHandle && !remove ? &journalHandle_ : nullptr);
  } catch (...) {
    // A journal left behind holds a flush that ended: it never applies.
  }
  flushJournal_.reset();
}

void TBRNTableFileSet::Add(TBRNTableFileManager* file) {
  if (file == nullptr) throw std::invalid_argument("no table file");
  if (file->fileSet_ == this) return;
  if (file->fileSet_ != nullptr) throw std::logic_error("table file already in a set");
  if (depth_ > 0 || file->operations_.Depth > 0) {
    throw std::logic_error("table file added inside an open operation");
  }
  files_.push_back(file);
  file->fileSet_ = this;
}

void TBRNTableFileSet::Remove(TBRNTableFileManager* file) {
  auto it = std::find(files_.begin(), files_.end(), file);
  if (it == files_.end()) return;
  files_.erase(it);
  file->fileSet_ = nullptr;
  // A closed table's set loses its files until the next open, whose flush
  // takes up the journal's handle that its close kept.
  if (files_.empty()) CloseJournalFile(false, true);
}

void TBRNTableFileSet::BeginOperation() {
  if (batchDepth_ != 0) {
    if (batchFailed_) throw std::logic_error("operation inside a failed batch");
    ++depth_;
    return;
  }
  // The deferred levels begin now, at the same instant as this one: one
  // level of each file stands for all of them, as they would all put back
  // the same state.
  spans_.push_back(pending_ + 1);
  size_t begun = 0;
  try {
    for (; begun < files_.size(); ++begun) files_[begun]->BeginOperation();
  } catch (...) {
    // Every level begun here is empty: committing it ends it.
    while (begun > 0) files_[--begun]->CommitOperation();
    spans_.pop_back();
    throw;
  }
  pending_ = 0;
  ++depth_;
}

void TBRNTableFileSet::DeferOperation() {
  if (batchDepth_ != 0) {
    BeginOperation();
    return;
  }
  ++pending_;
  ++depth_;
}

void TBRNTableFileSet::BeginBatch() {
  if (batchDepth_ != 0) throw std::logic_error("batch inside a batch");
  BeginOperation();
  batchDepth_ = depth_;
  batchFailed_ = false;
}

void TBRNTableFileSet::CommitOperation() {
  if (depth_ == 0) throw std::logic_error("commit without an open operation");
  if (pending_ > 0) {
    // A deferred level that nothing began: there is nothing to end.
    --pending_;
    --depth_;
    return;
  }
  if (batchDepth_ != 0 && depth_ > batchDepth_) {
    --depth_;
    return;
  }
  if (batchDepth_ == depth_ && batchFailed_) {
    RollbackOperation();
    throw std::logic_error("commit of a batch in which a change failed");
  }
  if (batchDepth_ == depth_) batchDepth_ = 0;
  --depth_;
  // The files' level goes on for the levels around this one that began
  // with it.
  if (spans_.back() > 1) {
    --spans_.back();
    return;
  }
  spans_.pop_back();
  for (TBRNTableFileManager* file : files_) file->CommitOperation();
}

void TBRNTableFileSet::RollbackOperation() {
  if (depth_ == 0) throw std::logic_error("rollback without an open operation");
  if (pending_ > 0) {
    --pending_;
    --depth_;
    return;
  }
  if (batchDepth_ != 0 && depth_ > batchDepth_) {
    // Only the whole batch can be put back.
    --depth_;
    batchFailed_ = true;
    return;
  }
  if (batchDepth_ == depth_) {
    batchDepth_ = 0;
    batchFailed_ = false;
  }
  --depth_;
  // The levels around this one that began with it stand where they began
  // once the files' level is put back: they are deferred again, the top
  // ones of depth_ as this one was.
  pending_ += spans_.back() - 1;
  spans_.pop_back();
  std::exception_ptr first;
  for (TBRNTableFileManager* file : files_) {
    try {
      file->RollbackOperation();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void TBRNTableFileSet::Flush(bool osFlush) {
  if (!osFlush && !journalName_.empty() && !swapCovered_) unsyncedWritten_ = true;
  const bool markWanted = !swapCovered_;
  // The flushes of a long change go to its statement journal, from the
  // first one that is not its commit on: a change that commits within one
  // flush is all or nothing through the flush journal alone.
  if (journal_ && (statementJournal_ != nullptr || !sealed_) && !statementJournalName_.empty() &&
      !files_.empty() && std::any_of(files_.begin(), files_.end(), [](const TBRNTableFileManager* file) {
        return file->flushNeeded();
      })) {
    openStatementJournal();
    FlushFiles(files_, osFlush, statementJournal_.get(), markWanted);
    return;
  }
  if (journalName_.empty() || files_.empty() ||
      std::none_of(files_.begin(), files_.end(), [](const TBRNTableFileManager* file) {
        return file->flushBracketed() && file->flushNeeded();
      })) {
    FlushFiles(files_, osFlush, flushJournal_.get(), markWanted);
    return;
  }
  OpenJournalFile();
  FlushFiles(files_, osFlush, flushJournal_.get(), markWanted);
}

void TBRNTableFileSet::OpenJournalFile() {
  if (flushJournal_ != nullptr || journalName_.empty() || files_.empty()) return;
  // Opened under the Write lock of the table's files, as every journal
  // write happens: no other writer of the table makes or cuts it meanwhile.
  struct WriteBracket {
    TBRNTableFileHost* Host;
    ~WriteBracket() { Host->EndWrite(); }
  };
  files_.front()->host_->BeginWrite();
  WriteBracket bracket{files_.front()->host_};
  flushJournal_ = std::make_unique<TBRNFlushJournal>(*files_.front()->GetFileManager(),
                                                     journalName_, false, &journalHandle_);
}

void TBRNTableFileSet::FlushFiles(const std::vector<TBRNTableFileManager*>& files, bool osFlush,
                                  TBRNFlushJournal* journal, bool markWanted) {
  std::vector<TBRNTableFileManager*> changed;
  for (TBRNTableFileManager* file : files) {
    if (file->flushNeeded()) changed.push_back(file);
  }
  if (changed.empty()) return;
  for (TBRNTableFileManager* file : changed) {
    if (file->operations_.Depth > 0) throw std::logic_error("flush inside an open operation");
    if (file->stream_ == nullptr) throw std::logic_error("flush of a closed table file");
  }
  // Every file's Write bracket for the whole flush: no other session or
  // process reads a header of the table in between.
  struct WriteBrackets {
    std::vector<TBRNTableFileHost*> Hosts;
    ~WriteBrackets() {
      for (auto it = Hosts.rbegin(); it != Hosts.rend(); ++it) (*it)->EndWrite();
    }
  } brackets;
  brackets.Hosts.reserve(changed.size());
  for (TBRNTableFileManager* file : changed) {
    file->host_->BeginWrite();
    brackets.Hosts.push_back(file->host_);
  }
  // A failed flush puts every file back as it stood, blocks before headers
  // (the same order as the flush, so that no header without the flag ever
  // stands over new blocks), and leaves the cache as before the flush. Only
  // when putting back fails too do the flags stay set.
  // The same record goes to the table's journal first, so that a flush
  // that a kill cuts short can be undone as well (by REPAIR).
  // A statement's journal serves a scratch table as well: its rollback
  // reads the old blocks back from it.
  if (journal != nullptr && !journal->InStatement() &&
      std::none_of(changed.begin(), changed.end(),
                   [](const TBRNTableFileManager* file) { return file->flushBracketed(); })) {
    journal = nullptr;
  }
  struct UndoRecords {
    const std::vector<TBRNTableFileManager*>& Files;
    ~UndoRecords() {
      for (TBRNTableFileManager* file : Files) {
        file->closeFlushUndo();
        file->flush_.Journal = nullptr;
      }
    }
  } undo{changed};
  // A flush that was put back is marked ended too; one whose putting back
  // failed leaves its records unmarked for REPAIR.
  auto endJournal = [journal]() noexcept {
    if (journal == nullptr) return;
    try {
      journal->End();
    } catch (...) {
      // Without the mark the journal still never applies: no file carries
      // a flagged header of a flush that ended or was put back.
    }
  };
  // A flush that no sync orders marks the table first (see
  // unsynced_mark.h): it is the one thing a power loss cannot take away.
  // A flush with the operating-system flush first ends an epoch of
  // unsynced writes.
  std::string epoch;
  const bool durable = journal != nullptr && !journal->IsTemporary();
  TBRNTableFileSet* const set = changed.front()->fileSet_;
  auto forgetMark = [set, journal]() noexcept {
    if (set != nullptr) set->forgetMarkEpoch();
    if (journal != nullptr)
      TBRNUnsyncedEpochs::OfProcess().ForgetStanding(UnsyncedMarkName(journal->GetName()));
  };
  if (durable && osFlush) {
    forgetMark();
    endUnsyncedEpoch(files, journal);
  }
  const bool marked =
      durable && !osFlush && markWanted &&
      (set != nullptr ? set->markUnsynced(changed, journal, epoch)
                      : EnsureUnsyncedMark(*changed.front()->GetFileManager(),
                                           UnsyncedMarkName(journal->GetName()), &epoch));
  try {
    if (journal != nullptr) journal->Begin(osFlush);
    for (TBRNTableFileManager* file : changed) {
      file->flush_.Journal = journal;
      file->openFlushUndo();
    }
    // With a journal, the old bytes of every run are read and noted before
    // the first header is written, so that the journal takes them with the
    // headers in one write rather than one write per run.
    if (journal != nullptr) {
      for (TBRNTableFileManager* file : changed) file->keepOldBlocks();
    }
    if (!epoch.empty()) keepUnsyncedImages(changed, journal, epoch);
    for (TBRNTableFileManager* file : changed) file->prepareBeginFlush();
    for (TBRNTableFileManager* file : changed) file->beginFlush(osFlush);
    for (TBRNTableFileManager* file : changed) file->flushBlocks(osFlush);
    for (TBRNTableFileManager* file : changed) file->prepareEndFlush();
    for (TBRNTableFileManager* file : changed) file->endFlush(osFlush);
    // The mark belongs to the flush: when it cannot be written the flush
    // is put back, so that a change never stands that its caller was told
    // had failed.
    if (journal != nullptr) journal->End();
  } catch (...) {
    forgetMark();
    if (restoreFiles(changed, osFlush)) {
      endJournal();
      if (marked) unmarkPutBack(changed, journal);
    }
    throw;
  }
}

std::vector<TBRNFileStream*> TBRNTableFileSet::OpenStreams() const {
  std::vector<TBRNFileStream*> streams;
  streams.reserve(files_.size());
  for (TBRNTableFileManager* file : files_)
    if (file->stream_ != nullptr) streams.push_back(file->stream_.get());
  return streams;
}

void TBRNTableFileSet::SyncFiles(const std::string& folderOf) {
  const std::vector<TBRNFileStream*> streams = OpenStreams();
  if (folderOf.empty() || files_.empty()) {
    FlushFilesTogether(streams);
    return;
  }
  TBRNFolderSyncBatch folder;
  if (!TBRNFolderSyncBatch::Defer(files_.front()->GetFileManager(), folderOf) || !folder.Detach())
    throw std::logic_error("SyncFiles of a folder inside a folder sync batch");
  FlushFilesTogether(streams, folder);
}

void TBRNTableFileSet::SyncAndClearUnsyncedMark(bool folderInBatch) {
  if (journalName_.empty() || files_.empty()) return;
  TBRNFileManager& manager = *files_.front()->GetFileManager();
  const std::string mark = UnsyncedMarkName(journalName_);
  forgetMarkEpoch();
  if (!manager.FileExists(mark)) return;
  SyncFiles();
  EndUnsyncedEpoch(manager, mark, folderInBatch);
}

bool TBRNTableFileSet::markUnsynced(const std::vector<TBRNTableFileManager*>& changed,
                                    const TBRNFlushJournal* journal, std::string& epoch) {
  const TBRNTableFileHost& host = *changed.front()->host_;
  std::string mark = UnsyncedMarkName(journal->GetName());
  TBRNUnsyncedEpochs& epochs = TBRNUnsyncedEpochs::OfProcess();
  const uint64_t token = host.OwnWriteToken();
  const TBRNChangeSequence changes = host.OwnWriteSequence();
  if (!markEpoch_.empty() && mark == markName_ && host.OnlyOwnWritesSince(markEpochToken_)) {
    epoch = markEpoch_;
    epochs.NoteStanding(mark, epoch, changes, token);
    return false;
  }
  forgetMarkEpoch();
  bool made = false;
  epoch = epochs.Standing(mark, changes, token);
  if (epoch.empty()) made = EnsureUnsyncedMark(*changed.front()->GetFileManager(), mark, &epoch);
  // A mark without an identity (an older engine's) names a new epoch at
  // every read, which a later flush must not take for this one.
  if (token != 0 && UnsyncedEpochLasts(epoch)) {
    epochs.NoteStanding(mark, epoch, changes, token);
    markName_ = std::move(mark);
    markEpoch_ = epoch;
    markEpochToken_ = token;
  }
  return made;
}

void TBRNTableFileSet::keepUnsyncedImages(const std::vector<TBRNTableFileManager*>& changed,
                                          const TBRNFlushJournal* journal,
                                          const std::string& epoch) {
  std::vector<TBRNUnsyncedFileWrites> writes;
  writes.reserve(changed.size());
  for (TBRNTableFileManager* file : changed) {
    if (!file->flushBracketed()) continue;
    const TBRNFlushUndo& undo = file->flush_.Undo;
    TBRNUnsyncedFileWrites& each = writes.emplace_back();
    each.Name = file->GetFileName();
    each.Size = undo.Size;
    each.Header = &undo.Header;
    each.HeaderArea = file->GetHeaderAreaSize();
    each.BlockSize = file->GetBlockSize();
    for (const auto& range : undo.Ranges)
      each.Runs.push_back({range.Offset, range.Bytes.get(), range.Length});
    // An emptied file too long to keep in memory: its blocks are read
    // here, a megabyte at a time, before the cut. Otherwise Read supplies
    // the blocks around those the flush writes over.
    each.CutUnread = undo.Lost;
    each.Read = [file](int64_t offset, uint8_t* bytes, size_t length) {
      file->stream_->Seek(0, offset);
      if (file->stream_->Read(bytes, int32_t(length)) != int32_t(length))
        file->RaiseCorrupt(FormatText("Error reading %ss from disk", {file->GetBlockKindName()}));
    };
  }
  if (writes.empty()) return;
  KeepUnsyncedImages(*changed.front()->GetFileManager(), UnsyncedMarkName(journal->GetName()),
                     epoch, writes);
}

void TBRNTableFileSet::unmarkPutBack(const std::vector<TBRNTableFileManager*>& changed,
                                     const TBRNFlushJournal* journal) noexcept {
  // Without the mark before the flush every earlier write was synced; once
  // the writes that put the files back are too, the files are the durable
  // state they were, and the failed statement leaves nothing behind.
  try {
    for (TBRNTableFileManager* file : changed)
      if (file->stream_ != nullptr) file->stream_->Flush();
  } catch (...) {
    // The mark stays: the put-back bytes may not be durable.
    return;
  }
  RemoveUnsyncedMark(journal->GetFiles(), UnsyncedMarkName(journal->GetName()));
}

void TBRNTableFileSet::endUnsyncedEpoch(const std::vector<TBRNTableFileManager*>& files,
                                        const TBRNFlushJournal* journal) {
  if (files.empty()) return;
  TBRNFileManager& manager = *files.front()->GetFileManager();
  const std::string mark = UnsyncedMarkName(journal->GetName());
  if (!manager.FileExists(mark)) return;
  // Every file, the ones this flush does not change too: they may hold
  // unsynced writes of earlier flushes. The syncs run at once.
  std::vector<TBRNFileStream*> streams;
  streams.reserve(files.size());
  for (TBRNTableFileManager* file : files)
    if (file->stream_ != nullptr) streams.push_back(file->stream_.get());
  FlushFilesTogether(streams);
  EndUnsyncedEpoch(manager, mark);
}

bool TBRNTableFileSet::restoreFiles(const std::vector<TBRNTableFileManager*>& files, bool osFlush) {
  std::vector<bool> restored(files.size(), false);
  try {
    for (TBRNTableFileManager* file : files) file->reflagHeader(osFlush);
    for (TBRNTableFileManager* file : files) file->restoreBlocks(osFlush);
    for (size_t i = 0; i < files.size(); ++i) {
      files[i]->restoreHeader(osFlush);
      restored[i] = true;
    }
  } catch (...) {
    // The flush's own error is the one reported; the files not put back
    // keep their flags and ask for repair.
  }
  for (size_t i = 0; i < files.size(); ++i) files[i]->restoreFlushState(restored[i]);
  return std::all_of(restored.begin(), restored.end(), [](bool done) { return done; });
}

void TBRNTableFileSet::SetStatementJournalName(const std::string& name, bool temporary) {
  if (statementJournal_ != nullptr && name != statementJournalName_) statementJournal_.reset();
  statementJournalName_ = name;
  statementJournalTemporary_ = temporary;
}

void TBRNTableFileSet::BeginJournal() noexcept {
  dropStatementJournal();
  journal_ = true;
  sealed_ = false;
}

void TBRNTableFileSet::SealJournal() noexcept { sealed_ = true; }

void TBRNTableFileSet::dropStatementJournal() noexcept {
  if (statementJournal_ == nullptr) return;
  try {
    statementJournal_->Close(true);
  } catch (...) {
    // Left behind, it holds no statement's records (its first record was
    // never written) or is a scratch file: nothing applies it.
  }
  statementJournal_.reset();
}

void TBRNTableFileSet::EndJournal(bool osFlush) {
  journal_ = false;
  sealed_ = false;
  if (statementJournal_ == nullptr) return;
  // The statement stands: its journal is marked ended (synced with the
  // operating-system flush, so that a power loss cannot take the mark and
  // leave the journal to undo a confirmed statement), then deleted. When
  // neither can be done, the journal stays for the rollback that the
  // raised error leads to.
  try {
    statementJournal_->EndStatement(osFlush);
  } catch (...) {
    try {
      statementJournal_->Close(true);
    } catch (...) {
      journal_ = true;
      throw;
    }
    statementJournal_.reset();
    return;
  }
  dropStatementJournal();
}

void TBRNTableFileSet::RollbackJournal(bool osFlush) {
  if (!journal_) return;
  struct Close {
    TBRNTableFileSet& Set;
    ~Close() {
      Set.journal_ = Set.sealed_ = false;
      Set.dropStatementJournal();
    }
  } close{*this};
  if (statementJournal_ == nullptr || !statementJournal_->InStatement()) return;
  std::vector<std::pair<std::string, TBRNFlushJournal::StatementFile>> kept;
  bool read = false;
  try {
    read = statementJournal_->ReadStatement(kept);
  } catch (...) {
    statementJournal_.reset();
    throw;
  }
  if (!read) {
    // The journal stays on disk for the recovery at the next open.
    statementJournal_.reset();
    throw std::runtime_error("the statement journal does not read back");
  }
  std::vector<std::pair<TBRNTableFileManager*, const TBRNFlushJournal::StatementFile*>> started;
  for (TBRNTableFileManager* file : files_) {
    const std::string name = ExtractPathFileName(file->GetFileName());
    for (const auto& entry : kept) {
      if (entry.first == name) started.emplace_back(file, &entry.second);
    }
  }
  if (started.empty()) return;
  for (const auto& [file, record] : started) {
    if (file->operations_.Depth > 0) throw std::logic_error("journal rollback inside an operation");
    if (file->stream_ == nullptr) throw std::logic_error("journal rollback of a closed file");
  }
  struct WriteBrackets {
    std::vector<TBRNTableFileHost*> Hosts;
    ~WriteBrackets() {
      for (auto it = Hosts.rbegin(); it != Hosts.rend(); ++it) (*it)->EndWrite();
    }
  } brackets;
  for (const auto& [file, record] : started) {
    file->host_->BeginWrite();
    brackets.Hosts.push_back(file->host_);
  }
  // Every file flagged before any old block goes back, every block back
  // before any header loses its flag: a stop half way leaves the flags and
  // the journal, and the next open (or REPAIR) puts the table back from it.
  try {
    for (const auto& [file, record] : started) file->flagForJournal(osFlush);
    for (const auto& [file, record] : started) file->restoreJournalBlocks(*record, osFlush);
    for (const auto& [file, record] : started) file->restoreJournalHeader(*record, osFlush);
  } catch (...) {
    // The journal stays on disk, unended, for that recovery.
    statementJournal_.reset();
    throw;
  }
  // Every block cached since may hold what the journal took back.
  for (const auto& [file, record] : started) {
    file->DropCache(false);
    file->truncatePending_ = false;
    file->ReadHeader(false);
  }
}

void TBRNTableFileSet::openStatementJournal() {
  if (statementJournal_ != nullptr) return;
  struct WriteBracket {
    TBRNTableFileHost* Host;
    ~WriteBracket() { Host->EndWrite(); }
  };
  files_.front()->host_->BeginWrite();
  WriteBracket bracket{files_.front()->host_};
  statementJournal_ = std::make_unique<TBRNFlushJournal>(
      *files_.front()->GetFileManager(), statementJournalName_, statementJournalTemporary_);
  statementJournal_->BeginStatement();
}

// ---- TBRNTableOperation ----

void TBRNTableFileManager::flushDeferredRoom() {
  bool deferred = room_.RoomDeferred;
  if (fileSet_ != nullptr) {
    for (const TBRNTableFileManager* file : fileSet_->GetFiles()) {
      deferred = deferred || file->room_.RoomDeferred;
    }
  }
  if (!deferred) return;
  Flush(false);
  // Back to the capacity: the buffers the operations added are clean now.
  room_.RoomDeferred = false;
  TrimCache(false);
  if (fileSet_ != nullptr) {
    for (TBRNTableFileManager* file : fileSet_->GetFiles()) {
      file->room_.RoomDeferred = false;
      file->TrimCache(false);
    }
  }
}

TBRNTableOperation::TBRNTableOperation(TBRNTableFileManager* file)
    : TBRNTableOperation(file, false) {}

TBRNTableOperation::TBRNTableOperation(TBRNTableFileManager* file, bool deferred)
    : file_(file), set_(file->GetFileSet()) {
  // A cache that grew because earlier operations could not flush for room
  // is flushed before this one changes anything: without it an exclusive
  // cache would grow with every operation and never write.
  if ((set_ != nullptr ? set_->GetOperationDepth() : file_->GetOperationDepth()) == 0) {
    file_->flushDeferredRoom();
  }
  if (set_ != nullptr && deferred) {
    set_->DeferOperation();
  } else if (set_ != nullptr) {
    set_->BeginOperation();
  } else {
    file_->BeginOperation();
  }
  open_ = true;
}

TBRNTableOperation::~TBRNTableOperation() {
  if (!open_) return;
  try {
    if (set_ != nullptr) {
      set_->RollbackOperation();
    } else {
      file_->RollbackOperation();
    }
  } catch (...) {
    // The error that left the scope is the one reported.
  }
}

void TBRNTableOperation::Commit() {
  if (!open_) return;
  open_ = false;
  if (set_ != nullptr) {
    set_->CommitOperation();
  } else {
    file_->CommitOperation();
  }
}

}  // namespace brn
