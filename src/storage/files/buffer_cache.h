#pragma once

#include <cstdint>
#include <stdexcept>
#include <memory>
#include <vector>

#include "foundation/core/memory_stream.h"

namespace brn {

class TBRNTableFileManager;

// One cached block of a table file. Its bytes hold the block as it stands on
// disk (plain, header included) and are always one block long. The header
// fields are parsed from them on first use and written back into them when
// the block is flushed. The next link, the first field of every block
// header, lives in the bytes alone (their first 4) unless a kind keeps it
// as a field (TBRNStreamBlockBuffer). A buffer is used by its file
// manager's thread only; the manager owns it.
//
// The bytes are a plain array of the buffer's own unless a kind keeps them
// elsewhere (TBRNStreamBlockBuffer: in a stream that grows past a block) or
// in the room the object ends with (a cached row: see RoomOffset). A row
// file caches one buffer per row, so every byte of this object is paid once
// per cached row.
//
// It names no manager: a kind that needs its file keeps it (an index page),
// and the cache frees its buffers through TBRNBufferDisposer, which knows
// the runs a slot goes back to.
class TBRNTableFileBuffer {
 public:
  TBRNTableFileBuffer() = default;
  virtual ~TBRNTableFileBuffer();
  TBRNTableFileBuffer(const TBRNTableFileBuffer&) = delete;
  TBRNTableFileBuffer& operator=(const TBRNTableFileBuffer&) = delete;

  // The numbers first, the flags together one bit each and the room last:
  // no padding is paid a million times, and bytes kept in the room start
  // right after the fields (24 bytes from the object's start on a 64-bit
  // host).
 private:
  int32_t size_ = 0;

 public:
  // Callers working on it, at most kMaxPins (Pin).
  int16_t PinCount = 0;
  // Open operation brackets holding it (TBRNTableFileManager::HoldBuffer):
  // like a pin, a hold keeps it from being evicted or trimmed. At most one
  // per open operation level.
  int16_t HoldCount = 0;
  int32_t BlockNumber = 0;
  bool Modified : 1 = false;     // differs from disk
  bool Queued : 1 = false;       // counted or listed as dirty since its last write
  bool SkipRefresh : 1 = false;  // written while a read-ahead filled the cache
  bool HeaderRead : 1 = false;   // header fields parsed from the block bytes
  // Dropped from the cache while pinned: freed when its last pin goes.
  bool Dead : 1 = false;
  // Used since the eviction clock last passed it: the clock passes it once
  // more before it is chosen.
  bool Referenced : 1 = false;
  // Owned by its manager's cache: filed in its block table, or taken from
  // the cache to be filed again at once. Not so when detached, dead or
  // kept as a spare.
  bool Cached : 1 = false;

 protected:
  // Lives in a slot of its owner's buffer runs (set by the kind that put
  // it there, which also frees it there).
  bool inRuns_ : 1 = false;

 private:
  // The far array is this buffer's own (else a view of a descendant's).
  bool ownsBytes_ : 1 = true;
  // The bytes are in the room rather than at room_.Far.
  bool bytesInRoom_ : 1 = false;

 protected:
  // The kind keeps the next link as a field (GetNextLink and PutNextLink
  // overridden), not in the bytes.
  bool linkField_ : 1 = false;

 public:
  // A row's status (TBRNRowsetRow keeps it in the block bytes as well);
  // other kinds leave it alone. It is declared here because only fields
  // in front of the room cost a cached row nothing more.
  uint8_t Status = 0;

 private:
  // The bytes the room holds for the block, in units of 8: 0 unless a kind
  // whose objects add no fields puts one in a slot with room behind it
  // (SetRoomBytes).
  uint8_t roomUnits_ = 0;
  // The object's last 8 bytes: the pointer to the bytes, or, while the
  // block fits its room (roomUnits_), the first of the bytes themselves, which run on
  // past the object's end into its slot.
  union Room {
    uint8_t* Far = nullptr;
    uint8_t Near[8];
  } room_;
  // The bytes in the room, as a pointer into the slot rather than into
  // Near: they run on past its 8.
  uint8_t* nearBytes() const {
    return reinterpret_cast<uint8_t*>(const_cast<Room*>(&room_));
  }

 public:
  // The bytes of the block header (4: the next link).
  virtual int32_t GetHeaderSize() const { return 4; }
  // Copies modified flag, block number, next link and the block bytes.
  void Assign(const TBRNTableFileBuffer& source);
  bool IsSameBlock(const TBRNTableFileBuffer& other) const;
  // The next link: the block's first 4 bytes (0 while it is shorter), or
  // the field of a kind that keeps it so.
  virtual int32_t GetNextLink() const;
  // Makes the next link link without marking the block modified or
  // changing its size: a block shorter than 4 bytes keeps no link in its
  // bytes (it reads 0).
  virtual void PutNextLink(int32_t link);
  // Writes the header fields into the block bytes and appends the block to
  // target; modified and queued are cleared.
  void FlushToStream(TBRNMemoryStream& target);
  // Writes the header fields at the start of the block bytes.
  virtual void WriteHeader();
  // Reads them from the start of the block bytes.
  virtual void ReadHeader();
  // A fresh block: next link 0, flags cleared, header fields current.
  virtual void Reset();
  void EnsureHeaderRead() {
    if (!HeaderRead) {
      ReadHeader();
      HeaderRead = true;
    }
  }
  // Makes the block size bytes long (at least 0): the bytes it had stay,
  // new ones are zero. Data() may move. Bytes that fit the room go there;
  // larger ones take an array of their own.
  virtual void SetBlockSize(int32_t size);

  // Lives in a slot of its manager's buffer runs: only TBRNBufferDisposer
  // with those runs frees it.
  bool InRuns() const { return inRuns_; }
  uint8_t* Data() const { return bytesInRoom_ ? nearBytes() : room_.Far; }
  int32_t GetSize() const { return size_; }
  // The next link, the block grown to 4 bytes if shorter, marked modified.
  void SetNextLink(int32_t link) {
    if (size_ < 4) SetBlockSize(4);
    PutNextLink(link);
    Modified = true;
  }
  // The most pins a buffer takes at once.
  static constexpr int16_t kMaxPins = INT16_MAX;
  // One more pin: std::overflow_error (nothing changed) past kMaxPins.
  void Pin() {
    if (PinCount == kMaxPins) throw std::overflow_error("too many pins on one cached block");
    ++PinCount;
  }
  void MarkModified() { Modified = true; }
  // Where the room starts in every buffer: its bytes are the object's last
  // 8 and, for a kind that gives it more (SetRoomBytes), those behind it.
  static constexpr size_t RoomOffset();

 protected:
  // For a kind that keeps the bytes itself: they are now at bytes, size
  // long (the buffer's own array, if any, is freed). Called after every
  // change that may move or resize them.
  void ViewBytes(uint8_t* bytes, int32_t size);
  // Data() of a kind that keeps the bytes itself (and so never in the
  // room), without the test of where they are.
  uint8_t* ViewedBytes() const { return room_.Far; }
  // For a kind whose objects add no fields to these and live where the
  // roomBytes bytes from RoomOffset on are their own (a slot): blocks up
  // to that size keep their bytes there. roomBytes is a multiple of 8 and
  // at most kMaxRoomBytes (std::invalid_argument otherwise). Before the
  // first SetBlockSize.
  void SetRoomBytes(size_t roomBytes) {
    if (roomBytes % 8 != 0 || roomBytes > kMaxRoomBytes) throw std::invalid_argument("room bytes");
    roomUnits_ = uint8_t(roomBytes / 8);
  }

 public:
  static constexpr size_t kMaxRoomBytes = 8 * size_t(UINT8_MAX);
};

constexpr size_t TBRNTableFileBuffer::RoomOffset() {
  return sizeof(TBRNTableFileBuffer) - sizeof(Room);
}

// A block whose bytes live in a stream: for kinds that read and write their
// header through the stream or let the block grow past its size while they
// work on it (an index page's transient entry). Every change of the
// stream's size or capacity is followed by SyncBlockStream, so that Data()
// and GetSize() see where the bytes are.
class TBRNStreamBlockBuffer : public TBRNTableFileBuffer {
 public:
  TBRNMemoryStream BlockStream;
  TBRNStreamBlockBuffer() { linkField_ = true; }
  // The next link as a field: parsed by ReadHeader, written by WriteHeader.
  int32_t NextLink = 0;

  int32_t GetNextLink() const override { return NextLink; }
  void PutNextLink(int32_t link) override { NextLink = link; }
  // The next link into the block's first 4 bytes (grown to 4 if shorter).
  void WriteHeader() override;
  // The next link from them (0 while the block is shorter).
  void ReadHeader() override;
  void Reset() override;

  void SetBlockSize(int32_t size) override {
    BlockStream.SetSize(size);
    SyncBlockStream();
  }
  // Room for capacity bytes without a move on later growth.
  void ReserveBlockBytes(int32_t capacity) {
    if (BlockStream.GetCapacity() < capacity) BlockStream.SetCapacity(capacity);
    SyncBlockStream();
  }
  void SyncBlockStream() { ViewBytes(BlockStream.GetMemory(), int32_t(BlockStream.GetSize())); }
  // The bytes are never in the room: an index page's every key read
  // comes here, so it skips the test.
  uint8_t* Data() const { return ViewedBytes(); }
};

using TBRNTableFileBuffers = std::vector<TBRNTableFileBuffer*>;

// The undo of changes to one block's bytes made only of gaps opened (the
// bytes from the gap on moved up, the block's last bytes pushed out being
// zero) and of a few bytes written over, kept in the order they were made:
// an open operation keeps it instead of the block's image when the change
// is a key put into a leaf with room (see
// TBRNTableFileManager::NoteChangeByDelta). Undo is exact only while every
// change of the block since the first step was recorded here.
class TBRNBlockDelta {
 public:
  // Most bytes one Overwrite keeps.
  static constexpr int32_t kMaxOverwrite = 8;
  // Most steps one change may record after NoteChangeByDelta handed the
  // delta out: room for them is reserved then, so that recording never
  // allocates (and never fails) between a change and its record.
  static constexpr size_t kStepsPerChange = 8;

  // Called right after the gap of size bytes opened at offset.
  void Gap(int32_t offset, int32_t size) noexcept {
    steps_.push_back(Step{offset, size, true, {}});
  }
  // Called right before size (at most kMaxOverwrite) bytes at offset of
  // data change.
  void Overwrite(const uint8_t* data, int32_t offset, int32_t size) noexcept;
  // Puts bytes (size long, at least as long as the block was when the
  // first step was recorded) back as they stood before the first step.
  void Undo(uint8_t* bytes, int32_t size) const noexcept;
  // Room for one more change's steps (may allocate).
  void Reserve() { steps_.reserve(steps_.size() + kStepsPerChange); }
  void Clear() noexcept { steps_.clear(); }
  bool Empty() const noexcept { return steps_.empty(); }

 private:
  struct Step {
    int32_t Offset;
    int32_t Size;
    bool Gap;
    uint8_t Old[kMaxOverwrite];
  };
  std::vector<Step> steps_;
};

// Memory for the cached buffers of a kind whose blocks are small (a row
// file caches a buffer per row): slots of one size, each holding a buffer
// object with its block bytes right behind it, carved out of runs that
// grow from kFirstRunSlots slots to about kMaxRunBytes. A cached row so
// costs its object and its bytes, without an allocation header for each,
// and a row read finds its bytes on the lines after its buffer's. Freed
// slots are reused by the next buffer; the runs go back (all but the
// first) once no slot is taken, as when the cache is dropped. Used by the
// owning manager's thread only; every slot is given back before the
// manager destroys it.
class TBRNBufferRuns {
 public:
  static constexpr size_t kFirstRunSlots = 16;
  static constexpr size_t kMaxRunBytes = 65536;

  TBRNBufferRuns() = default;
  ~TBRNBufferRuns();
  TBRNBufferRuns(const TBRNBufferRuns&) = delete;
  TBRNBufferRuns& operator=(const TBRNBufferRuns&) = delete;

  // A slot of slotSize bytes (a multiple of 8), aligned for any buffer.
  // The size is the one of every slot taken: another size is taken only
  // while no slot is (std::logic_error otherwise).
  void* Take(size_t slotSize);
  // Gives a slot taken here back.
  void Give(void* slot) noexcept;
  size_t GetTakenCount() const { return taken_; }
  // The size of every slot taken (0 before the first).
  size_t GetSlotSize() const { return slotSize_; }
  size_t GetRunCount() const { return runs_.size(); }

 private:
  struct FreeSlot {
    FreeSlot* Next;
  };
  // Frees every run but the first and makes the first's slots all free.
  void restart() noexcept;
  void releaseAll() noexcept;

  std::vector<void*> runs_;
  std::vector<size_t> runSlots_;
  FreeSlot* free_ = nullptr;
  // The untouched slots of the last run.
  uint8_t* next_ = nullptr;
  size_t left_ = 0;
  size_t slotSize_ = 0;
  size_t taken_ = 0;
};

// Frees a buffer of a manager's cache: one in a slot of the manager's runs
// (TBRNTableFileBuffer::InRuns) is destroyed and its slot given back to
// Runs, any other deleted. Runs must be the runs the slot came from.
struct TBRNBufferDisposer {
  TBRNBufferRuns* Runs = nullptr;
  void operator()(TBRNTableFileBuffer* buffer) const noexcept;
};
using TBRNOwnedBuffer = std::unique_ptr<TBRNTableFileBuffer, TBRNBufferDisposer>;

// The cached buffers of one file by block number. Blocks go by groups of
// kGroupBlocks consecutive numbers: a group with a cached block has a chunk
// of its own, one slot per block of the group (nullptr while the block is
// not cached), found through an index of groups (open addressing with
// linear probing over a power-of-two array never more than half full, so
// that every probe ends at an empty entry). A file's block numbers are
// dense (a row file's are its rows), so a cache holding a file whole pays
// about one 8-byte slot per block and a sixteenth of that for the index,
// where a hash of the blocks themselves, at most half full, paid 16 to 32
// bytes (a fifth of a cached row); a cache spread thinly over a large file
// pays up to a chunk per cached block (about 270 bytes of heap, small
// beside the block or row it files, and the cache is small then). A lookup
// reads the group's index entry and the block's slot, never the buffer.
// Block numbers are positive. Views its buffers. Used by the owning
// manager's thread only.
class TBRNBlockTable {
 public:
  TBRNBlockTable();
  TBRNBlockTable(const TBRNBlockTable&) = delete;
  TBRNBlockTable& operator=(const TBRNBlockTable&) = delete;

  // The buffer of a block, or nullptr (also for numbers below 1: their
  // groups lie above every positive number's).
  TBRNTableFileBuffer* Find(int32_t blockNumber) const {
    const uint32_t group = uint32_t(blockNumber) >> kGroupShift;
    for (uint32_t i = entryOf(group);; i = (i + 1) & mask_) {
      const Entry& entry = entries_[i];
      if (entry.Items == nullptr) return nullptr;
      if (entry.Group == group) return entry.Items->Slots[uint32_t(blockNumber) & kBlockMask];
    }
  }
  // The buffer of a block when its group's entry is the first its probe
  // reads (most often so), else nullptr: for a prefetch, which looks no
  // further than the slot PrefetchSlot asked for.
  const TBRNTableFileBuffer* FirstCandidate(int32_t blockNumber) const {
    const uint32_t group = uint32_t(blockNumber) >> kGroupShift;
    const Entry& entry = entries_[entryOf(group)];
    if (entry.Items == nullptr || entry.Group != group) return nullptr;
    return entry.Items->Slots[uint32_t(blockNumber) & kBlockMask];
  }
  // Asks the memory for a block's slot, so that a walk through the blocks
  // in order or a lookup some work ahead finds it at hand: reads the index
  // entry where its group's probe starts (the index is small, about a byte
  // per cached block) and, when that entry is the group's, asks for the
  // slot in its chunk; changes nothing.
  void PrefetchSlot(int32_t blockNumber) const {
    const uint32_t group = uint32_t(blockNumber) >> kGroupShift;
    const Entry& entry = entries_[entryOf(group)];
    if (entry.Items != nullptr && entry.Group == group)
      __builtin_prefetch(&entry.Items->Slots[uint32_t(blockNumber) & kBlockMask]);
  }
  // Files the buffer under its block number (which is at least 1); false
  // when that block is already filed. A failed allocation leaves the table
  // as it was.
  bool Insert(TBRNTableFileBuffer* buffer);
  // Takes the buffer out; false when it is not filed under its number. The
  // chunk of a group left empty goes back at once.
  bool Erase(const TBRNTableFileBuffer* buffer);
  // The filed buffer at position or the first one after it in the index's
  // order (not block order), going round past the end; position moves past
  // it. nullptr only when nothing is filed. Count() calls while the table
  // does not change meet every filed buffer once; a change between calls
  // may make the next round miss or meet again a few (enough for an
  // eviction clock's hand).
  TBRNTableFileBuffer* NextAround(uint32_t& position) const;
  // Calls visit(buffer) for every filed buffer in the index's order; visit
  // must not change the table.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const Entry& entry : entries_) {
      if (entry.Items == nullptr) continue;
      for (TBRNTableFileBuffer* buffer : entry.Items->Slots)
        if (buffer != nullptr) visit(buffer);
    }
  }
  void Clear();
  // Clear, keeping the index (when it serves up to keptSlots blocks, or
  // kKeptSlots when that is more): as many blocks again go in without
  // growing it.
  void Empty(uint32_t keptSlots = kKeptSlots);
  static constexpr uint32_t kKeptSlots = uint32_t(1) << 17;
  int32_t Count() const { return count_; }
  // The groups holding a cached block, each with its chunk.
  int32_t GetGroupCount() const { return groups_; }
  // The numbers of the groups holding a cached block, ascending, into
  // groups (its old content goes): with GroupSlots, a walk of the cached
  // blocks in block order.
  void ListGroups(std::vector<uint32_t>& groups) const;
  // The kGroupBlocks slots of a group (block group * kGroupBlocks + i at
  // [i], nullptr where none is cached), or nullptr when the group holds no
  // cached block. Valid until the table next changes.
  TBRNTableFileBuffer* const* GroupSlots(uint32_t group) const {
    const uint32_t i = probe(group);
    return entries_[i].Items == nullptr ? nullptr : entries_[i].Items->Slots;
  }

  static constexpr uint32_t kGroupShift = 5;
  static constexpr uint32_t kGroupBlocks = uint32_t(1) << kGroupShift;

 private:
  static constexpr uint32_t kBlockMask = kGroupBlocks - 1;
  struct Chunk {
    TBRNTableFileBuffer* Slots[kGroupBlocks] = {};
  };
  // An empty entry has no chunk; a chunk's count is that of its filed
  // blocks (at least 1).
  struct Entry {
    uint32_t Group = 0;
    uint32_t Count = 0;
    std::unique_ptr<Chunk> Items;
  };
  // The group number is Fibonacci-hashed (the top bits of the product), so
  // that runs of groups spread over the whole array.
  uint32_t entryOf(uint32_t group) const { return (group * 0x9E3779B1u) >> shift_; }
  // The entry of a group, or the empty entry where its probe ends.
  uint32_t probe(uint32_t group) const {
    uint32_t i = entryOf(group);
    while (entries_[i].Items != nullptr && entries_[i].Group != group) i = (i + 1) & mask_;
    return i;
  }
  // Moves every entry to an array of entryCount (a power of two above
  // twice the groups); raises before anything changes.
  void resize(uint32_t entryCount);

  std::vector<Entry> entries_;
  uint32_t mask_ = 0;
  uint32_t shift_ = 32;
  int32_t groups_ = 0;
  int32_t count_ = 0;
};

// The queued buffers of a block table (see TBRNTableFileBuffer::Queued) in
// block order, found by walking the chunks of its groups: a flush of many
// blocks so needs no list of them. The table must not change while the
// walk lasts (its buffers' flags may). Used by the owning manager's
// thread only.
class TBRNQueuedWalk {
 public:
  // With skipPinned, a pinned queued buffer is not given but counted in
  // PinnedCount. May raise std::bad_alloc (the list of groups).
  TBRNQueuedWalk(const TBRNBlockTable& table, bool skipPinned);
  // The next queued buffer above the last one given, or nullptr at the end.
  TBRNTableFileBuffer* Next();
  int32_t PinnedCount = 0;

 private:
  const TBRNBlockTable& table_;
  std::vector<uint32_t> groups_;
  size_t group_ = 0;
  uint32_t slot_ = 0;
  TBRNTableFileBuffer* const* slots_ = nullptr;
  bool skipPinned_;
};

}  // namespace brn
