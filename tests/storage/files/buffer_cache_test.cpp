#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/core/byte_order.h"
#include "foundation/files/memory_file_manager.h"
#include "storage/files/buffer_cache.h"
#include "storage/files/recording_file_manager.h"
#include "storage/files/table_file_test_support.h"
#include "storage/rows/row_file.h"

namespace brn::testing {
namespace {

// The cache against a plain model: pins, changes, releases, reads with and
// without read-ahead, appends, holds, flushes and closes in random order on
// small caches, each block's expected bytes kept in a map. Every read is
// checked, and after each run the file is reopened and every block read
// back. A shared-mode close drops what was not flushed, so the model keeps
// the flushed state beside the current one.
class CacheModel {
 public:
  CacheModel(uint32_t seed, int32_t capacity, bool exclusive)
      : random_(seed), seed_(seed), capacity_(capacity), exclusive_(exclusive) {}

  void Run(int32_t steps) {
    host_.ExclusiveLock = exclusive_;
    open(true);
    for (int32_t step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      switch (pick(0, 9)) {
        case 0:
        case 1:
          pin(pick(1, blockCount_ + 1));
          break;
        case 2:
          if (!pinned_.empty()) change(pinned_[size_t(pick(0, int32_t(pinned_.size()) - 1))]);
          break;
        case 3:
        case 4:
          if (!pinned_.empty()) unpin(size_t(pick(0, int32_t(pinned_.size()) - 1)));
          break;
        case 5:
          // Shared mode reads whole runs only inside the file's flushed end.
          if (blockCount_ > 0 && (exclusive_ || blockCount_ == flushedCount_)) {
            read(pick(1, blockCount_), uint8_t(pick(0, 2)));
          }
          break;
        case 6:
          hold();
          break;
        case 7:
          flush();
          break;
        case 8: {
          const int32_t choice = pick(0, 4);
          if (choice == 0) reopen();
          if (choice == 1) dropCache();
          break;
        }
        default:
          if (blockCount_ > 0) read(pick(1, blockCount_), 0);
          break;
      }
    }
    closeAll();
    host_.ExclusiveLock = false;
    open(false);
    checkEveryBlock();
    file_.reset();
  }

 private:
  using Contents = std::map<int32_t, std::vector<uint8_t>>;

  int32_t pick(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random_);
  }

  void open(bool create) {
    file_ = std::make_unique<TestBlockFile>(&host_, &files_, kBlockSize, capacity_);
    // Half of the runs read the neighbours of a missed block with it.
    file_->MissRunBytes = seed_ % 2 == 0 ? 4 * kBlockSize : 0;
    if (create) {
      file_->OpenOrCreate();
    } else {
      file_->Open();
    }
    ASSERT_EQ(file_->NextBlock, blockCount_ + 1);
  }

  void expectContents(const TBRNTableFileBuffer* buffer) {
    const std::vector<uint8_t>& expected = current_[buffer->BlockNumber];
    std::vector<uint8_t> actual(buffer->Data() + 4, buffer->Data() + kBlockSize);
    EXPECT_EQ(actual, expected) << "block " << buffer->BlockNumber;
  }

  // Pins a block, or appends one past the end.
  void pin(int32_t n) {
    TBRNTableFileBuffer* buffer = nullptr;
    if (n > blockCount_) {
      buffer = file_->Allocate();
      ++blockCount_;
      current_[blockCount_].assign(kBlockSize - 4, 0);
    } else {
      buffer = file_->Get(n);
    }
    ASSERT_NE(buffer, nullptr);
    expectContents(buffer);
    pinned_.push_back(buffer);
  }

  void change(TBRNTableFileBuffer* buffer) {
    int32_t at = pick(4, kBlockSize - 1);
    auto value = uint8_t(pick(0, 255));
    buffer->Data()[at] = value;
    buffer->MarkModified();
    current_[buffer->BlockNumber][size_t(at - 4)] = value;
  }

  void unpin(size_t index) {
    file_->ReleaseBuffer(pinned_[index]);
    pinned_.erase(pinned_.begin() + std::ptrdiff_t(index));
  }

  void read(int32_t n, uint8_t direction) {
    bool restart = false;
    TBRNTableFileBuffer* buffer = file_->GetBuffer(n, direction != 0, direction, 4, restart);
    ASSERT_NE(buffer, nullptr);
    EXPECT_FALSE(restart);
    expectContents(buffer);
    file_->ReleaseBuffer(buffer);
  }

  // Holds a pinned buffer until it is unheld at random later, in exclusive
  // mode, where holds keep the cache from flushing for room.
  void hold() {
    if (!held_.empty() && pick(0, 1) == 0) {
      size_t index = size_t(pick(0, int32_t(held_.size()) - 1));
      file_->UnholdBuffer(held_[index]);
      held_.erase(held_.begin() + std::ptrdiff_t(index));
    } else if (exclusive_ && !pinned_.empty()) {
      TBRNTableFileBuffer* buffer = pinned_[size_t(pick(0, int32_t(pinned_.size()) - 1))];
      file_->HoldBuffer(buffer);
      held_.push_back(buffer);
    }
  }

  // A shared-mode flush finds every listed block released, as its callers
  // guarantee; in exclusive mode pinned blocks wait for the next flush.
  void flush() {
    if (!exclusive_ && !pinned_.empty()) return;
    file_->Flush(false);
    if (pinned_.empty()) {
      flushed_ = current_;
      flushedCount_ = blockCount_;
    }
  }

  // A flushed cache dropped whole (as emptying a table does): the buffers
  // it had serve the blocks read and appended next, which must show their
  // own bytes, never those of the block a buffer held before.
  void dropCache() {
    if (!pinned_.empty() || !held_.empty()) return;
    file_->Flush(false);
    flushed_ = current_;
    flushedCount_ = blockCount_;
    file_->DropCache(false);
    EXPECT_EQ(file_->GetBufferCount(), 0);
  }

  void closeAll() {
    while (!pinned_.empty()) unpin(pinned_.size() - 1);
    for (TBRNTableFileBuffer* buffer : held_) file_->UnholdBuffer(buffer);
    held_.clear();
    file_->Close();
    if (exclusive_) {
      flushed_ = current_;
      flushedCount_ = blockCount_;
    } else {
      current_ = flushed_;
      blockCount_ = flushedCount_;
    }
    file_.reset();
  }

  void reopen() {
    closeAll();
    open(false);
  }

  void checkEveryBlock() {
    for (int32_t n = 1; n <= blockCount_; ++n) {
      TBRNTableFileBuffer* buffer = file_->Get(n);
      ASSERT_NE(buffer, nullptr);
      expectContents(buffer);
      file_->ReleaseBuffer(buffer);
    }
  }

  static constexpr int32_t kBlockSize = 32;
  std::mt19937 random_;
  uint32_t seed_;
  int32_t capacity_;
  bool exclusive_;
  TBRNMemoryFileManager files_{nullptr};
  FakeHost host_{"/mem/", "Model"};
  std::unique_ptr<TestBlockFile> file_;
  std::vector<TBRNTableFileBuffer*> pinned_;
  std::vector<TBRNTableFileBuffer*> held_;
  Contents current_;
  Contents flushed_;
  int32_t blockCount_ = 0;
  int32_t flushedCount_ = 0;
};

TEST(BufferCacheModel, RandomOperationsKeepEveryBlocksLatestBytes) {
  for (bool exclusive : {true, false}) {
    for (int32_t capacity : {2, 4, 8, 16}) {
      for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE((exclusive ? "exclusive" : "shared") + std::string(", capacity ") +
                     std::to_string(capacity) + ", seed " + std::to_string(seed));
        CacheModel(seed, capacity, exclusive).Run(300);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// The blocks a shared cache's flush writes against a model of its dirty
// blocks (a std::set): rounds of a few changes (the flush takes them from
// its list) and of thousands (past the list's bound: it walks the block
// table), spread over a cached file, appended at its end and beside clean
// blocks evicted for room, each followed by a flush. Every flush writes
// exactly the model's blocks, each once, in ascending order, with their
// latest bytes, and its next round starts from an empty list. The file
// (12,000 blocks at first) is larger than the cache (9,000).
TEST(BufferCacheModel, AFlushWritesExactlyTheDirtyBlocksInBlockOrder) {
  constexpr int32_t kBlockSize = 32;
  constexpr int32_t kHeaderArea = 1024;
  RecordingFiles files;
  FakeHost host("/mem/", "Dirty");
  TestBlockFile file(&host, &files, kBlockSize, 9000);
  file.OpenOrCreate();
  std::mt19937 random(11);
  auto pick = [&](int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random);
  };
  auto setBlock = [&](int32_t n, uint8_t value) {
    TBRNTableFileBuffer* buffer = n == file.NextBlock ? file.Allocate() : file.Get(n);
    FillBlock(buffer, value);
    file.ReleaseBuffer(buffer);
  };
  std::map<int32_t, uint8_t> contents;
  // A file of 12,000 blocks, more than the cache holds.
  for (int32_t n = 1; n <= 12000; ++n) {
    setBlock(n, uint8_t(n % 255 + 1));
    contents[n] = uint8_t(n % 255 + 1);
  }
  file.Flush(false);
  int32_t largeRounds = 0;
  for (int32_t round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool large = round % 3 != 0;
    const int32_t changes = large ? pick(6000, 9000) : pick(1, 40);
    std::set<int32_t> dirty;
    for (int32_t i = 0; i < changes; ++i) {
      const bool append = pick(0, 9) == 0;
      const int32_t n = append ? file.NextBlock : pick(1, file.NextBlock - 1);
      const auto value = uint8_t(pick(1, 255));
      setBlock(n, value);
      contents[n] = value;
      dirty.insert(n);
      // Reads of clean blocks, some not cached: room is made by evicting
      // others, never a dirty one.
      if (pick(0, 7) == 0) {
        const int32_t m = pick(1, file.NextBlock - 1);
        TBRNTableFileBuffer* buffer = file.Get(m);
        ASSERT_EQ(BlockValue(buffer), contents[m]) << "block " << m;
        file.ReleaseBuffer(buffer);
      }
    }
    // The list holds up to 4096 blocks (a cache of fewer than 16 times as
    // many buffers, as here, drops it at the next).
    const bool walks = dirty.size() > 4096;
    largeRounds += walks ? 1 : 0;
    EXPECT_EQ(file.WalksForDirtyBlocks(), walks);
    EXPECT_EQ(file.GetDirtyCount(), int32_t(dirty.size()));
    files.Log.clear();
    file.Flush(false);
    std::vector<int32_t> written;
    for (const RecordingFiles::Entry& entry : files.Log) {
      if (entry.Sync || entry.Name != file.GetFileName() || entry.Offset < kHeaderArea) continue;
      ASSERT_EQ((entry.Offset - kHeaderArea) % kBlockSize, 0);
      ASSERT_EQ(entry.Bytes.size() % kBlockSize, 0u);
      for (size_t k = 0; k < entry.Bytes.size() / kBlockSize; ++k) {
        const int32_t n = int32_t((entry.Offset - kHeaderArea) / kBlockSize) + int32_t(k) + 1;
        EXPECT_EQ(entry.Bytes[k * kBlockSize + 4], contents[n]) << "block " << n;
        written.push_back(n);
      }
    }
    ASSERT_EQ(written, std::vector<int32_t>(dirty.begin(), dirty.end()));
    EXPECT_FALSE(file.WalksForDirtyBlocks());
    EXPECT_EQ(file.GetDirtyCount(), 0);
  }
  EXPECT_GE(largeRounds, 10);
  file.Close();
  file.Open();
  for (const auto& [n, value] : contents) {
    TBRNTableFileBuffer* buffer = file.Get(n);
    EXPECT_EQ(BlockValue(buffer), value) << "block " << n;
    file.ReleaseBuffer(buffer);
  }
}

}  // namespace
}  // namespace brn::testing

namespace brn::testing {
namespace {

// A block's bytes through every size change, whether the buffer keeps them
// in its own array, in a stream or in a slot of its file's buffer runs (a
// cached row, 96 bytes of room from the end of its fields on, where a
// larger block keeps the pointer to an array of its own and a smaller one
// comes back over it): the bytes kept stay, new ones read as zero, and
// Data() and GetSize() follow every move (a stale view would be a read of
// freed memory under the sanitizers). A copy takes the bytes.
TEST(TableFileBuffer, BlockBytesFollowEverySizeChange) {
  struct Step {
    const char* Name;
    int32_t Size;       // SetBlockSize, or -1: the header is written
    int32_t Reserve;    // a stream buffer's room, 0 none
  };
  const Step steps[] = {
      {"first size", 64, 0},      {"grown", 200, 0},         {"shrunk", 10, 0},
      {"emptied", 0, 0},          {"header on an empty block", -1, 0},
      {"grown again", 96, 4096},  {"same size", 96, 0},      {"shrunk inside room", 40, 0},
      {"grown inside room", 90, 0}, {"grown past the room", 97, 0},
      {"back to the room", 96, 0},
  };
  enum Kind { kPlain, kStream, kSlot };
  TBRNMemoryFileManager files(nullptr);
  FakeHost host("/mem/", "Slots");
  TestBlockFile owner(&host, &files, 96);
  for (Kind kind : {kPlain, kStream, kSlot}) {
    const bool stream = kind == kStream;
    SCOPED_TRACE(kind == kPlain ? "plain buffer" : stream ? "stream buffer" : "row in a slot");
    TBRNOwnedBuffer buffer(nullptr, TBRNBufferDisposer{&owner.GetBufferRuns()});
    if (kind == kPlain)
      buffer.reset(new TBRNTableFileBuffer());
    else if (stream)
      buffer.reset(new TBRNStreamBlockBuffer());
    else
      buffer.reset(TBRNRowsetRow::NewCached(&owner, 96));
    std::vector<uint8_t> model;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.Name);
      if (stream && step.Reserve > 0)
        static_cast<TBRNStreamBlockBuffer*>(buffer.get())->ReserveBlockBytes(step.Reserve);
      if (step.Size >= 0) {
        buffer->SetBlockSize(step.Size);
        model.resize(size_t(step.Size), 0);
      } else {
        // The common header, whatever the kind's own.
        buffer->SetNextLink(0x01020304);
        if (stream)
          static_cast<TBRNStreamBlockBuffer*>(buffer.get())->TBRNStreamBlockBuffer::WriteHeader();
        if (model.size() < 4) model.resize(4, 0);
        model[0] = 4, model[1] = 3, model[2] = 2, model[3] = 1;
      }
      ASSERT_EQ(buffer->GetSize(), int32_t(model.size()));
      if (stream) {
        EXPECT_EQ(static_cast<TBRNStreamBlockBuffer*>(buffer.get())->BlockStream.GetMemory(),
                  buffer->Data());
      }
      if (kind == kSlot && buffer->GetSize() > 0) {
        // Inside the slot exactly while the block fits the room.
        const uint8_t* behind =
            reinterpret_cast<const uint8_t*>(buffer.get()) + TBRNTableFileBuffer::RoomOffset();
        EXPECT_EQ(buffer->Data() == behind, buffer->GetSize() <= 96);
      }
      for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(buffer->Data()[i], model[i]) << i;
      }
      // Fill every byte so that the next step shows which ones it kept.
      for (size_t i = 0; i < model.size(); ++i) buffer->Data()[i] = model[i] = uint8_t(i * 7 + 1);
      if (stream)
        static_cast<TBRNStreamBlockBuffer*>(buffer.get())->TBRNStreamBlockBuffer::ReadHeader();
      if (model.size() >= 4) {
        EXPECT_EQ(buffer->GetNextLink(), LoadLittleEndian<int32_t>(model.data()));
      }
      TBRNTableFileBuffer copy;
      copy.Assign(*buffer);
      ASSERT_EQ(copy.GetSize(), buffer->GetSize());
      EXPECT_TRUE(std::equal(model.begin(), model.end(), copy.Data()));
    }
    if (kind == kSlot) {
      EXPECT_EQ(owner.GetBufferRuns().GetTakenCount(), 1u);
    }
    buffer.reset();
    EXPECT_EQ(owner.GetBufferRuns().GetTakenCount(), 0u);
  }
}

// A cached row pays its object's 24 bytes in front of its block, the block
// rounded up to 8 in the slot behind them; a block too large for the room
// keeps its bytes apart and its slot holds the object alone.
TEST(TableFileBuffer, ARowSlotHoldsItsObjectAndItsBlockOnly) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "slot sizes of a 64-bit host";
  struct Case {
    int32_t Block;
    size_t Slot;
    bool InSlot;
  };
  const Case cases[] = {
      {72, 96, true},
      {17, 48, true},
      {int32_t(TBRNTableFileBuffer::kMaxRoomBytes), 24 + TBRNTableFileBuffer::kMaxRoomBytes, true},
      {int32_t(TBRNTableFileBuffer::kMaxRoomBytes) + 1, sizeof(TBRNRowsetRow), false},
  };
  TBRNMemoryFileManager files(nullptr);
  FakeHost host("/mem/", "Slots");
  TestBlockFile owner(&host, &files, 96);
  for (const Case& c : cases) {
    SCOPED_TRACE("block of " + std::to_string(c.Block));
    TBRNOwnedBuffer row(TBRNRowsetRow::NewCached(&owner, c.Block),
                        TBRNBufferDisposer{&owner.GetBufferRuns()});
    row->SetBlockSize(c.Block);
    EXPECT_EQ(owner.GetBufferRuns().GetSlotSize(), c.Slot);
    const uint8_t* behind =
        reinterpret_cast<const uint8_t*>(row.get()) + TBRNTableFileBuffer::RoomOffset();
    EXPECT_EQ(row->Data() == behind, c.InSlot);
    // Every byte of the block is its own: the link and the last byte.
    row->SetNextLink(0x01020304);
    row->Data()[c.Block - 1] = 0xA5;
    EXPECT_EQ(row->GetNextLink(), 0x01020304);
    EXPECT_EQ(LoadLittleEndian<int32_t>(row->Data()), 0x01020304);
    EXPECT_EQ(row->Data()[c.Block - 1], 0xA5);
    row.reset();
    EXPECT_EQ(owner.GetBufferRuns().GetTakenCount(), 0u);
  }
}

// A cached block takes at most kMaxPins pins: one more is refused through
// the cache as on the buffer, the count left as it was, and the block
// serves again once a pin goes.
TEST(TableFileBuffer, APinPastTheMostIsRefusedWithNothingChanged) {
  TBRNMemoryFileManager files(nullptr);
  FakeHost host("/mem/", "Pins");
  TestBlockFile file(&host, &files, 32, 8);
  file.OpenOrCreate();
  TBRNTableFileBuffer* block = file.Allocate();
  ASSERT_NE(block, nullptr);
  const int32_t n = block->BlockNumber;
  block->PinCount = TBRNTableFileBuffer::kMaxPins;
  EXPECT_THROW(block->Pin(), std::overflow_error);
  bool restart = false;
  EXPECT_THROW(file.GetBuffer(n, false, 0, 0, restart), std::overflow_error);
  EXPECT_EQ(block->PinCount, TBRNTableFileBuffer::kMaxPins);
  file.ReleaseBuffer(block);
  EXPECT_EQ(file.Get(n), block);
  EXPECT_EQ(block->PinCount, TBRNTableFileBuffer::kMaxPins);
  block->PinCount = 1;
  file.ReleaseBuffer(block);
  file.Flush(false);
  file.Close();
}

// Slots taken and given back in random order against a model: no two
// taken slots overlap (each keeps the pattern written into it until it is
// given back), freed slots are taken again before a run is added, the
// runs grow geometrically, and once every slot is back only the first run
// stays; another size is refused while slots are taken.
TEST(BufferRuns, SlotsNeverOverlapAndRunsGoBackWhenAllAreFree) {
  for (size_t slotSize : {size_t(8), size_t(144), size_t(20000)}) {
    SCOPED_TRACE("slot size " + std::to_string(slotSize));
    TBRNBufferRuns runs;
    std::mt19937 random{uint32_t(slotSize)};
    std::vector<std::pair<uint8_t*, uint8_t>> taken;
    uint8_t next = 0;
    auto fill = [&](uint8_t* slot, uint8_t value) { std::fill(slot, slot + slotSize, value); };
    auto intact = [&](const std::pair<uint8_t*, uint8_t>& entry) {
      return std::all_of(entry.first, entry.first + slotSize,
                         [&](uint8_t b) { return b == entry.second; });
    };
    size_t most = 0;
    for (int32_t step = 0; step < 3000; ++step) {
      // Mostly growing at first, then mostly shrinking to empty.
      const bool grow = taken.empty() || (random() % 100) < (step < 1500 ? 70u : 25u);
      if (grow) {
        auto* slot = static_cast<uint8_t*>(runs.Take(slotSize));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(slot) % 8, 0u);
        fill(slot, ++next);
        taken.emplace_back(slot, next);
      } else {
        const size_t at = random() % taken.size();
        ASSERT_TRUE(intact(taken[at])) << "a slot was overwritten while taken";
        runs.Give(taken[at].first);
        taken[at] = taken.back();
        taken.pop_back();
      }
      most = std::max(most, taken.size());
      ASSERT_EQ(runs.GetTakenCount(), taken.size());
    }
    for (const auto& entry : taken) ASSERT_TRUE(intact(entry));
    ASSERT_GT(most, 100u);
    // Runs double from the first one's slots: never more than a few more
    // slots than the most taken at once.
    const size_t perRunMost = std::max<size_t>(1, TBRNBufferRuns::kMaxRunBytes / slotSize);
    size_t capacity = 0;
    for (size_t r = 0, slots = std::min(TBRNBufferRuns::kFirstRunSlots, perRunMost);
         r < runs.GetRunCount(); ++r, slots = std::min(perRunMost, slots * 2))
      capacity += slots;
    EXPECT_LT(capacity, std::max(2 * most, most + perRunMost) + TBRNBufferRuns::kFirstRunSlots);
    if (taken.empty()) taken.emplace_back(static_cast<uint8_t*>(runs.Take(slotSize)), 0);
    EXPECT_THROW(runs.Take(slotSize + 8), std::logic_error);
    for (const auto& entry : taken) runs.Give(entry.first);
    EXPECT_EQ(runs.GetTakenCount(), 0u);
    EXPECT_LE(runs.GetRunCount(), 1u);
    // Empty again: another size starts afresh.
    void* other = runs.Take(slotSize + 8);
    EXPECT_EQ(runs.GetTakenCount(), 1u);
    runs.Give(other);
  }
}

// The block table grows while a transaction fills the cache and shrinks as
// the blocks leave; every remaining block stays findable through both.
TEST(BlockTable, FindsEveryBlockWhileGrowingAndShrinking) {
  constexpr int32_t kBlocks = 50000;
  std::vector<std::unique_ptr<TBRNTableFileBuffer>> buffers;
  TBRNBlockTable table;
  for (int32_t n = 1; n <= kBlocks; ++n) {
    buffers.push_back(std::make_unique<TBRNTableFileBuffer>());
    buffers.back()->BlockNumber = n;
    ASSERT_TRUE(table.Insert(buffers.back().get()));
  }
  EXPECT_FALSE(table.Insert(buffers[7].get()));
  std::vector<int32_t> order(kBlocks);
  for (int32_t i = 0; i < kBlocks; ++i) order[size_t(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  std::vector<bool> present(kBlocks, true);
  for (int32_t step = 0; step < kBlocks; ++step) {
    int32_t gone = order[size_t(step)];
    ASSERT_TRUE(table.Erase(buffers[size_t(gone)].get()));
    present[size_t(gone)] = false;
    // A full check at a few points, the erased block at every step.
    ASSERT_EQ(table.Find(gone + 1), nullptr);
    if (step % 5000 == 0 || kBlocks - step < 40) {
      for (int32_t i = 0; i < kBlocks; ++i) {
        ASSERT_EQ(table.Find(i + 1), present[size_t(i)] ? buffers[size_t(i)].get() : nullptr)
            << "block " << i + 1 << " after " << step + 1 << " erasures";
      }
    }
  }
  EXPECT_EQ(table.Count(), 0);
  EXPECT_FALSE(table.Erase(buffers[0].get()));
}

// Emptied with more slots than kept by default (a table emptied and filled
// again), then by default: nothing is found after either, and every block
// goes in again and is found.
TEST(BlockTable, EmptiedLargeTableTakesItsBlocksAgain) {
  constexpr int32_t kBlocks = 100000;
  std::vector<std::unique_ptr<TBRNTableFileBuffer>> buffers;
  for (int32_t n = 1; n <= kBlocks; ++n) {
    buffers.push_back(std::make_unique<TBRNTableFileBuffer>());
    buffers.back()->BlockNumber = n;
  }
  TBRNBlockTable table;
  for (const uint32_t kept : {uint32_t(1) << 20, TBRNBlockTable::kKeptSlots}) {
    SCOPED_TRACE("kept slots " + std::to_string(kept));
    for (const auto& buffer : buffers) ASSERT_TRUE(table.Insert(buffer.get()));
    EXPECT_EQ(table.Count(), kBlocks);
    table.Empty(kept);
    EXPECT_EQ(table.Count(), 0);
    for (const auto& buffer : buffers) ASSERT_EQ(table.Find(buffer->BlockNumber), nullptr);
    for (int32_t i = 0; i < kBlocks; i += 2) ASSERT_TRUE(table.Insert(buffers[size_t(i)].get()));
    for (int32_t i = 0; i < kBlocks; ++i) {
      ASSERT_EQ(table.Find(i + 1), i % 2 == 0 ? buffers[size_t(i)].get() : nullptr)
          << "block " << i + 1;
    }
    for (int32_t i = 0; i < kBlocks; i += 2) ASSERT_TRUE(table.Erase(buffers[size_t(i)].get()));
    EXPECT_EQ(table.Count(), 0);
  }
}

// Consecutive blocks share adjacent slots: the number shapes that could
// crowd one probe run (a window far above the slot count, strides that
// land every block on the same place of its group, groups interleaved with
// gaps) stay findable, absent neighbours stay absent, through growth,
// shrinking and an empty that keeps the slots.
TEST(BlockTable, FindsBlocksOfEveryNumberShape) {
  struct Shape {
    const char* Name;
    int32_t First;
    int32_t Stride;
    int32_t Count;
  };
  const Shape shapes[] = {
      {"window far above the slots", 1000001, 1, 20000},
      {"stride of one group", 5, 16, 6000},
      {"stride of a power of two", 16, 4096, 3000},
      {"every other group", 1, 32, 8000},
      {"top of the range", 2147483647 - 5000 * 17, 17, 5000},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.Name);
    std::vector<std::unique_ptr<TBRNTableFileBuffer>> buffers;
    TBRNBlockTable table;
    for (int32_t i = 0; i < shape.Count; ++i) {
      buffers.push_back(std::make_unique<TBRNTableFileBuffer>());
      buffers.back()->BlockNumber = shape.First + i * shape.Stride;
      ASSERT_TRUE(table.Insert(buffers.back().get()));
    }
    auto check = [&](int32_t from) {
      for (int32_t i = from; i < shape.Count; i += 7) {
        const int32_t n = buffers[size_t(i)]->BlockNumber;
        ASSERT_EQ(table.Find(n), buffers[size_t(i)].get()) << "block " << n;
        if (shape.Stride > 1) {
          ASSERT_EQ(table.Find(n + 1), nullptr) << "block " << n + 1;
        }
      }
    };
    check(0);
    // All but the last eighth go in random order, so that the array
    // shrinks; the rest stays findable.
    const int32_t kept = shape.Count / 8;
    std::vector<size_t> order(size_t(shape.Count - kept));
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (size_t gone : order) {
      ASSERT_TRUE(table.Erase(buffers[gone].get()));
      ASSERT_EQ(table.Find(buffers[gone]->BlockNumber), nullptr);
    }
    check(shape.Count - kept);
    EXPECT_EQ(table.Count(), kept);
    // Emptied at once (the slots kept), nothing is found; every block
    // goes in again and is found, and leaves again one by one.
    table.Empty();
    EXPECT_EQ(table.Count(), 0);
    for (const auto& buffer : buffers) ASSERT_EQ(table.Find(buffer->BlockNumber), nullptr);
    for (const auto& buffer : buffers) ASSERT_TRUE(table.Insert(buffer.get()));
    check(0);
    for (size_t gone : order) ASSERT_TRUE(table.Erase(buffers[gone].get()));
    check(shape.Count - kept);
    EXPECT_EQ(table.Count(), kept);
  }
}

// Blocks go by groups of consecutive numbers, each group a chunk of slots:
// the numbers at a group's edges, across two groups and at the widest file
// each land in their own slot, their neighbours stay absent, a group's
// chunk goes when its last block does and an emptied group takes blocks
// again.
TEST(BlockTable, FilesBlocksAtTheEdgesOfTheirGroups) {
  constexpr int32_t kGroup = int32_t(TBRNBlockTable::kGroupBlocks);
  constexpr int32_t kTop = 2147483647;
  struct Case {
    const char* Name;
    std::vector<int32_t> Blocks;
    int32_t Groups;
  };
  std::vector<int32_t> wholeGroup;
  for (int32_t n = 2 * kGroup; n < 3 * kGroup; ++n) wholeGroup.push_back(n);
  const Case cases[] = {
      {"first and last slot of a group", {kGroup, 2 * kGroup - 1}, 1},
      {"first group, which has no block 0", {1, kGroup - 1}, 1},
      {"last of one group and first of the next", {kGroup - 1, kGroup}, 2},
      {"a whole group", wholeGroup, 1},
      {"the widest number and its group's first", {kTop, kTop - kGroup + 1, kTop - kGroup}, 2},
      {"the first and the widest number", {1, kTop}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::unique_ptr<TBRNTableFileBuffer>> buffers;
    TBRNBlockTable table;
    for (int32_t n : c.Blocks) {
      buffers.push_back(std::make_unique<TBRNTableFileBuffer>());
      buffers.back()->BlockNumber = n;
      ASSERT_TRUE(table.Insert(buffers.back().get()));
    }
    EXPECT_EQ(table.GetGroupCount(), c.Groups);
    auto filed = [&](int32_t n) {
      return std::find(c.Blocks.begin(), c.Blocks.end(), n) != c.Blocks.end();
    };
    for (size_t i = 0; i < buffers.size(); ++i) {
      const int32_t n = c.Blocks[i];
      EXPECT_EQ(table.Find(n), buffers[i].get()) << "block " << n;
      if (!filed(n - 1)) EXPECT_EQ(table.Find(n - 1), nullptr) << "block " << n - 1;
      if (n < kTop && !filed(n + 1)) EXPECT_EQ(table.Find(n + 1), nullptr) << "block " << n + 1;
      EXPECT_EQ(table.FirstCandidate(n), buffers[i].get()) << "block " << n;
    }
    // Numbers below 1 are never found, whatever group their bits suggest.
    for (int32_t n : {0, -1, -kGroup, int32_t(-2147483647 - 1)})
      EXPECT_EQ(table.Find(n), nullptr) << n;
    // Another buffer of a filed number neither goes in nor takes it out.
    TBRNTableFileBuffer other;
    other.BlockNumber = c.Blocks.front();
    EXPECT_FALSE(table.Insert(&other));
    EXPECT_FALSE(table.Erase(&other));
    EXPECT_EQ(table.Find(c.Blocks.front()), buffers.front().get());
    // Out again, the last first: each group's chunk goes with its last
    // block; the first block then takes its emptied group again.
    for (size_t i = buffers.size(); i-- > 1;) {
      ASSERT_TRUE(table.Erase(buffers[i].get()));
      EXPECT_EQ(table.Find(c.Blocks[i]), nullptr);
    }
    EXPECT_EQ(table.GetGroupCount(), 1);
    ASSERT_TRUE(table.Erase(buffers.front().get()));
    EXPECT_EQ(table.GetGroupCount(), 0);
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(table.Find(c.Blocks.front()), nullptr);
    ASSERT_TRUE(table.Insert(buffers.back().get()));
    EXPECT_EQ(table.Find(c.Blocks.back()), buffers.back().get());
    EXPECT_EQ(table.GetGroupCount(), 1);
  }
}

// The table against a std::map, fixed seeds: blocks filed and taken out
// in runs (a transaction filling the cache, eviction thinning it), singly
// across the whole range and near its top, the table emptied and cleared
// now and then; every step checks the counts and the blocks touched, and
// a walk in block order over a window checks every number in it, filed or
// not. The table grows to tens of thousands of groups and shrinks to a few.
TEST(BlockTable, AgreesWithAnOrderedMap) {
  constexpr int32_t kGroup = int32_t(TBRNBlockTable::kGroupBlocks);
  for (const uint32_t seed : {3u, 17u, 2024u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](int64_t low, int64_t high) {
      return int32_t(std::uniform_int_distribution<int64_t>(low, high)(random));
    };
    std::map<int32_t, std::unique_ptr<TBRNTableFileBuffer>> owned;
    auto bufferOf = [&](int32_t n) {
      std::unique_ptr<TBRNTableFileBuffer>& buffer = owned[n];
      if (buffer == nullptr) {
        buffer = std::make_unique<TBRNTableFileBuffer>();
        buffer->BlockNumber = n;
      }
      return buffer.get();
    };
    std::map<int32_t, TBRNTableFileBuffer*> model;
    TBRNBlockTable table;
    auto someNumber = [&]() {
      switch (pick(0, 3)) {
        case 0:
          return pick(1, 2147483647);
        case 1:
          return pick(2147483647 - 4 * kGroup, 2147483647);
        default:
          return pick(1, 300000);
      }
    };
    auto insert = [&](int32_t n) {
      const bool fresh = model.count(n) == 0;
      ASSERT_EQ(table.Insert(bufferOf(n)), fresh) << "insert " << n;
      model[n] = bufferOf(n);
    };
    auto erase = [&](int32_t n) {
      const bool present = model.count(n) != 0;
      ASSERT_EQ(table.Erase(bufferOf(n)), present) << "erase " << n;
      model.erase(n);
      ASSERT_EQ(table.Find(n), nullptr) << "erased " << n;
    };
    // The first filed block from a number on (wrapping round to the first).
    auto filedNear = [&](int32_t n) {
      auto at = model.lower_bound(n);
      return (at == model.end() ? model.begin() : at)->first;
    };
    auto walk = [&](int32_t from, int32_t span) {
      for (int64_t n = from; n < int64_t(from) + span && n <= 2147483647; ++n) {
        const auto at = model.find(int32_t(n));
        ASSERT_EQ(table.Find(int32_t(n)), at == model.end() ? nullptr : at->second) << "walk " << n;
      }
    };
    for (int32_t step = 0; step < 4000 && !HasFailure(); ++step) {
      const int32_t kind = pick(0, 99);
      if (kind < 30) {
        // A run of consecutive blocks in, as a load or a read-ahead files.
        const int32_t first = someNumber();
        const int32_t length = pick(1, step < 2000 ? 400 : 40);
        for (int64_t n = first; n < int64_t(first) + length && n <= 2147483647; ++n)
          insert(int32_t(n));
      } else if (kind < 55 && !model.empty()) {
        // A run out from a filed block on: some filed, some not.
        const int32_t first = filedNear(someNumber());
        const int32_t length = pick(1, step < 2000 ? 100 : 600);
        for (int64_t n = first; n < int64_t(first) + length && n <= 2147483647; ++n)
          erase(int32_t(n));
      } else if (kind < 70) {
        insert(someNumber());
      } else if (kind < 80) {
        erase(someNumber());
      } else if (kind < 98) {
        const int32_t from = model.empty() || kind % 2 == 0
                                 ? someNumber()
                                 : std::max(1, filedNear(someNumber()) - pick(0, kGroup));
        walk(from, 3 * kGroup);
      } else if (pick(0, 19) == 0) {
        if (kind == 98)
          table.Empty();
        else
          table.Clear();
        model.clear();
      }
      ASSERT_EQ(table.Count(), int32_t(model.size()));
      if (step % 64 == 0) {
        std::map<int32_t, int32_t> groups;
        for (const auto& [n, buffer] : model) ++groups[n / kGroup];
        ASSERT_EQ(table.GetGroupCount(), int32_t(groups.size()));
      }
      if (step % 256 == 0) {
        // A walk round from any position meets every filed buffer once in
        // Count() steps (the eviction clock), as does a visit of them all.
        std::multiset<const TBRNTableFileBuffer*> filed, met, visited;
        for (const auto& [n, buffer] : model) filed.insert(buffer);
        uint32_t position = uint32_t(pick(0, 2147483647));
        for (int32_t k = 0; k < table.Count(); ++k) met.insert(table.NextAround(position));
        table.ForEach([&](TBRNTableFileBuffer* buffer) { visited.insert(buffer); });
        ASSERT_EQ(met, filed);
        ASSERT_EQ(visited, filed);
        if (model.empty()) ASSERT_EQ(table.NextAround(position), nullptr);
      }
    }
    // Every filed block found in order, then out in random order to empty.
    for (const auto& [n, buffer] : model) ASSERT_EQ(table.Find(n), buffer);
    std::vector<int32_t> left;
    for (const auto& [n, buffer] : model) left.push_back(n);
    std::shuffle(left.begin(), left.end(), random);
    for (int32_t n : left) erase(n);
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(table.GetGroupCount(), 0);
  }
}

}  // namespace
}  // namespace brn::testing
