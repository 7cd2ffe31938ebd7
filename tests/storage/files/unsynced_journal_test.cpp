// The journal of an epoch of unsynced writes: whatever a power loss keeps of
// the writes since the last sync, the put-back brings a file back exactly as
// the epoch's start left it, also when the journal itself was torn or holds
// a block twice; a journal without its mark never applies.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/core/stream.h"
#include "storage/files/recording_file_manager.h"
#include "storage/files/unsynced_mark.h"

namespace brn::testing {
namespace {

const char kEpochMark[] = "/mem/db/Items.dat.Unsynced";
const char kEpochJournal[] = "/mem/db/Items.dat.Before";
const char kEpochFile[] = "/mem/db/Items.dat";
constexpr int64_t kEpochHeaderArea = 16;
constexpr int64_t kEpochBlock = 32;

std::vector<uint8_t> EpochFilled(size_t size, uint8_t value) { return std::vector<uint8_t>(size, value); }

std::vector<uint8_t> EpochContents(TBRNFileManager& files, const std::string& name) {
  std::unique_ptr<TBRNFileStream> stream = files.OpenFile(name, false, true, false);
  std::vector<uint8_t> bytes(size_t(stream->GetSize()));
  if (!bytes.empty()) stream->Read(bytes.data(), int32_t(bytes.size()));
  return bytes;
}

// A flush as the table's files make it: the mark, the images of what it
// writes over, then its writes (blocks by number, a new length, a header).
struct EpochFlush {
  std::map<int64_t, uint8_t> Blocks;  // block number -> the byte it is filled with
  int64_t NewBlocks = -1;             // the file's block count after it (-1: as the writes leave it)
  uint8_t Header = 0;
};

// readAround gives the flush the file's bytes, so that it may keep the
// blocks around those it writes over.
// process: what the flushing process knows of the epoch's kept blocks.
void RunEpochFlush(RecordingFiles& files, TBRNUnsyncedEpochs& process, const EpochFlush& flush,
                   bool readAround = false, int64_t blockSize = kEpochBlock) {
  std::string epoch;
  EnsureUnsyncedMark(files, kEpochMark, &epoch);
  std::vector<uint8_t> before = EpochContents(files, kEpochFile);
  TBRNUnsyncedFileWrites writes;
  writes.Name = kEpochFile;
  writes.Size = int64_t(before.size());
  std::vector<uint8_t> header(before.begin(), before.begin() + kEpochHeaderArea);
  writes.Header = &header;
  writes.HeaderArea = kEpochHeaderArea;
  writes.BlockSize = blockSize;
  for (const auto& [block, value] : flush.Blocks) {
    const int64_t at = kEpochHeaderArea + block * blockSize;
    if (at < writes.Size)
      writes.Runs.push_back({at, before.data() + at, size_t(std::min(blockSize, writes.Size - at))});
  }
  const bool cut = flush.NewBlocks >= 0 && kEpochHeaderArea + flush.NewBlocks * blockSize < writes.Size;
  writes.CutUnread = cut;
  if (cut || readAround) {
    writes.Read = [&before](int64_t offset, uint8_t* bytes, size_t length) {
      ASSERT_LE(offset + int64_t(length), int64_t(before.size()));
      std::memcpy(bytes, before.data() + offset, length);
    };
  }
  KeepUnsyncedImages(files, kEpochMark, epoch, {writes}, process);
  std::unique_ptr<TBRNFileStream> stream = files.OpenFile(kEpochFile, false, false, false);
  stream->Seek(0, 0);
  stream->Write(EpochFilled(size_t(kEpochHeaderArea), flush.Header).data(), int32_t(kEpochHeaderArea));
  if (cut) stream->SetSize(kEpochHeaderArea + flush.NewBlocks * blockSize);
  for (const auto& [block, value] : flush.Blocks) {
    stream->Seek(0, kEpochHeaderArea + block * blockSize);
    stream->Write(EpochFilled(size_t(blockSize), value).data(), int32_t(blockSize));
  }
}

// The file as the epoch starts: a header and eight blocks (or count, of
// blockSize bytes), synced.
std::vector<uint8_t> StartEpochFile(RecordingFiles& files, int count = 8,
                                    int64_t blockSize = kEpochBlock) {
  std::vector<uint8_t> bytes = EpochFilled(size_t(kEpochHeaderArea), 0xEE);
  for (int block = 0; block < count; ++block) {
    const std::vector<uint8_t> fill = EpochFilled(size_t(blockSize), uint8_t(0x10 + block));
    bytes.insert(bytes.end(), fill.begin(), fill.end());
  }
  std::unique_ptr<TBRNFileStream> stream = files.CreateFile(kEpochFile, false, false, false);
  stream->Write(bytes.data(), int32_t(bytes.size()));
  stream->Flush();
  return bytes;
}

// A power loss after any call of a run of flushes, each write kept,
// dropped or torn: after the put-back the file is the epoch's start,
// byte for byte (or, with no mark on the disk, nothing was written yet).
// With the file's bytes at hand the flushes also keep the blocks around
// theirs, which later flushes then find kept.
TEST(UnsyncedJournal, APowerLossAnywhereInAnEpochPutsTheFileBackAsItsStart) {
  for (bool readAround : {false, true})
    for (const std::vector<EpochFlush>& run : std::vector<std::vector<EpochFlush>>{
           {
               {{{1, 0xA1}, {2, 0xA2}, {8, 0xA8}}, -1, 0x01},  // over two blocks, one appended
               {{{2, 0xB2}, {3, 0xB3}, {8, 0xB8}}, -1, 0x02},  // a kept block, a new one, an appended one
               {{}, 2, 0x03},                                  // cut to two blocks: the rest kept first
               {{{5, 0xC5}}, -1, 0x04},                        // grown again over a cut block
           },
           {
               // One block at a time over the file (the first flush keeps
               // the blocks around it too), then past its end and back.
               {{{6, 0xA6}}, -1, 0x01},
               {{{0, 0xA0}}, -1, 0x02},
               {{{3, 0xA3}, {9, 0xA9}}, -1, 0x03},
               {{{5, 0xA5}}, -1, 0x04},
               {{{7, 0xA7}, {1, 0xB1}}, -1, 0x05},
               {{{2, 0xA2}, {4, 0xA4}}, -1, 0x06},
           }}) {
    SCOPED_TRACE(readAround ? "keeping around" : "keeping what is written over");
    TBRNUnsyncedEpochs process;
    RecordingFiles files;
    const std::vector<uint8_t> start = StartEpochFile(files);
    const size_t durable = files.Events.size();
    for (const EpochFlush& flush : run) RunEpochFlush(files, process, flush, readAround);
    std::mt19937 random(84);
    int32_t putBack = 0;
    for (size_t cut = durable; cut <= files.Events.size(); ++cut) {
      for (int lossMode : {0, 1, 2, 2, 2}) {
        SCOPED_TRACE("cut after event " + std::to_string(cut) + ", loss mode " +
                     std::to_string(lossMode));
        RecordingFiles restarted;
        for (const auto& [name, bytes] : PowerLossImage(files.Events, cut, durable, lossMode, random))
          restarted.Load(name, bytes);
        if (!restarted.FileExists(kEpochMark)) {
          EXPECT_EQ(EpochContents(restarted, kEpochFile), start) << "a write without its mark";
          continue;
        }
        // A mark without a journal: no write of the epoch came yet.
        const bool done = PutBackUnsyncedEpoch(restarted, kEpochMark);
        putBack += done ? 1 : 0;
        EXPECT_EQ(EpochContents(restarted, kEpochFile), start);
        EXPECT_EQ(restarted.FileExists(kEpochMark), !done);
        EXPECT_FALSE(restarted.FileExists(kEpochJournal));
        if (::testing::Test::HasFailure()) return;
      }
    }
    EXPECT_GT(putBack, 0);
  }
}

// Statements that each write over one block of a table already on disk
// (after a swap or a reopening every block lies below the epoch's start)
// sync the journal a few times per epoch, not once per statement: once for
// a small file, a few times and then once per megabyte for a larger one.
// The journal still puts the file back as the epoch's start.
TEST(UnsyncedJournal, FlushesOverOneBlockEachSyncTheJournalAFewTimesPerEpoch) {
  struct Case {
    int Blocks;
    int64_t BlockSize;
    int32_t MostSyncs;
  };
  for (const Case& test : {Case{256, kEpochBlock, 1}, Case{320, 4096, 6}}) {
    SCOPED_TRACE(std::to_string(test.Blocks) + " blocks of " + std::to_string(test.BlockSize));
    TBRNUnsyncedEpochs process;
    RecordingFiles files;
    const std::vector<uint8_t> start = StartEpochFile(files, test.Blocks, test.BlockSize);
    std::vector<int64_t> order(size_t(test.Blocks));
    for (size_t i = 0; i < order.size(); ++i) order[i] = int64_t(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    files.Events.clear();
    for (int64_t block : order)
      RunEpochFlush(files, process, {{{block, uint8_t(block ^ 0x5A)}}, -1, 0x01}, true, test.BlockSize);
    int32_t journalSyncs = 0;
    for (const DiskEvent& event : files.Events)
      if (event.What == DiskEvent::Sync && event.Name == kEpochJournal) ++journalSyncs;
    EXPECT_LE(journalSyncs, test.MostSyncs) << "flushes " << test.Blocks;
    // Each block kept about once.
    EXPECT_LE(files.GetFileSize(kEpochJournal), int64_t(start.size()) * 3);
    ASSERT_TRUE(PutBackUnsyncedEpoch(files, kEpochMark));
    EXPECT_EQ(EpochContents(files, kEpochFile), start);
  }
}

// A flush that writes over blocks far apart in a large file keeps at most
// a megabyte around them in all, not a region around each.
TEST(UnsyncedJournal, AFlushKeepsAtMostAMegabyteAroundWhatItWrites) {
  constexpr int kBlocks = 1024;
  constexpr int64_t kBlockSize = 4096;
  TBRNUnsyncedEpochs process;
  RecordingFiles files;
  const std::vector<uint8_t> start = StartEpochFile(files, kBlocks, kBlockSize);
  EpochFlush spread{{}, -1, 0x01};
  for (int64_t block = 0; block < kBlocks; block += 64) spread.Blocks[block] = 0xA5;
  RunEpochFlush(files, process, spread, true, kBlockSize);
  const int64_t written = int64_t(spread.Blocks.size()) * kBlockSize;
  EXPECT_LE(files.GetFileSize(kEpochJournal), written + (int64_t(1) << 20) + 64 * 1024);
  ASSERT_TRUE(PutBackUnsyncedEpoch(files, kEpochMark));
  EXPECT_EQ(EpochContents(files, kEpochFile), start);
}

// The put-back takes the first image of a block that a process which did
// not know it kept kept again, and stops at the first record that does not
// check out: a record torn or damaged, and everything after it.
TEST(UnsyncedJournal, ThePutBackTakesFirstImagesAndStopsAtADamagedRecord) {
  struct Case {
    const char* What;
    int64_t CutTail;    // bytes cut off the journal's end
    int64_t FlipAt;     // a byte of the journal flipped (from its end; 0: none)
    bool SecondApplies; // the second flush's images are put back
  };
  for (const Case& test : {Case{"whole", 0, 0, true}, Case{"last record torn", 5, 0, false},
                           Case{"last record's checksum damaged", 0, 2, false},
                           Case{"last record's body damaged", 0, 20, false}}) {
    SCOPED_TRACE(test.What);
    TBRNUnsyncedEpochs process;
    RecordingFiles files;
    const std::vector<uint8_t> start = StartEpochFile(files);
    RunEpochFlush(files, process, {{{1, 0xA1}}, -1, 0x01});
    // A second process: it keeps block 1 again, with the first flush's bytes.
    TBRNUnsyncedEpochs second;
    const int64_t journalBefore = files.GetFileSize(kEpochJournal);
    RunEpochFlush(files, second, {{{1, 0xB1}, {4, 0xB4}}, -1, 0x02});
    ASSERT_GT(files.GetFileSize(kEpochJournal), journalBefore);
    {
      std::unique_ptr<TBRNFileStream> journal = files.OpenFile(kEpochJournal, false, false, false);
      const int64_t size = journal->GetSize();
      if (test.CutTail > 0) journal->SetSize(size - test.CutTail);
      if (test.FlipAt > 0) {
        uint8_t byte = 0;
        journal->Seek(0, size - test.FlipAt);
        journal->Read(&byte, 1);
        byte = uint8_t(byte ^ 0x5A);
        journal->Seek(0, size - test.FlipAt);
        journal->Write(&byte, 1);
      }
    }
    // The writes of both flushes all reached the disk, save that a torn
    // record's write never came: the block it covers is as it was.
    if (!test.SecondApplies) {
      std::unique_ptr<TBRNFileStream> file = files.OpenFile(kEpochFile, false, false, false);
      file->Seek(0, kEpochHeaderArea + 4 * kEpochBlock);
      file->Write(start.data() + kEpochHeaderArea + 4 * kEpochBlock, int32_t(kEpochBlock));
    }
    ASSERT_TRUE(PutBackUnsyncedEpoch(files, kEpochMark));
    EXPECT_EQ(EpochContents(files, kEpochFile), start);
  }
}

// An append to the journal that failed part way and could not be cut
// leaves a torn record in the middle: the records that later flushes
// append after it are read all the same, so the put-back still brings the
// file back as the epoch's start.
TEST(UnsyncedJournal, ATornRecordLeftByAFailedAppendHidesNoLaterRecord) {
  for (const int64_t torn : {int64_t(3), int64_t(11), int64_t(40)}) {
    SCOPED_TRACE("torn after " + std::to_string(torn) + " bytes");
    TBRNUnsyncedEpochs process;
    RecordingFiles files;
    const std::vector<uint8_t> start = StartEpochFile(files);
    RunEpochFlush(files, process, {{{1, 0xA1}}, -1, 0x01});
    // The append of a flush over block 4 lands its first bytes and fails;
    // its cut fails too, and the flush writes nothing.
    const int64_t before = files.GetFileSize(kEpochJournal);
    {
      RecordingFiles scratch;
      StartEpochFile(scratch);
      TBRNUnsyncedEpochs other;
      std::string epoch;
      EnsureUnsyncedMark(files, kEpochMark, &epoch);
      RunEpochFlush(scratch, other, {{{4, 0xEE}}, -1, 0x0E});
      const std::vector<uint8_t> record = EpochContents(scratch, kEpochJournal);
      std::unique_ptr<TBRNFileStream> journal = files.OpenFile(kEpochJournal, false, false, false);
      journal->Seek(0, before);
      journal->Write(record.data(), int32_t(std::min<int64_t>(torn, int64_t(record.size()))));
    }
    RunEpochFlush(files, process, {{{4, 0xB4}, {6, 0xB6}}, -1, 0x02});
    ASSERT_TRUE(PutBackUnsyncedEpoch(files, kEpochMark));
    EXPECT_EQ(EpochContents(files, kEpochFile), start);
  }
}

// Ending an epoch deletes the mark before the journal and syncs the folder
// after both; a new epoch deletes a journal left behind before it makes its
// mark, so a mark never stands beside a journal of an ended epoch.
TEST(UnsyncedJournal, AnEpochEndsMarkFirstAndANewOneNeverMeetsAnOldJournal) {
  TBRNUnsyncedEpochs process;
  RecordingFiles files;
  StartEpochFile(files);
  RunEpochFlush(files, process, {{{1, 0xA1}}, -1, 0x01});
  ASSERT_TRUE(files.FileExists(kEpochJournal));
  files.Events.clear();
  EndUnsyncedEpoch(files, kEpochMark);
  std::vector<std::string> order;
  for (const DiskEvent& event : files.Events) {
    if (event.What == DiskEvent::Delete) order.push_back("delete " + event.Name);
    if (event.What == DiskEvent::SyncFolder) order.push_back("sync folder");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"delete " + std::string(kEpochMark),
                                            "delete " + std::string(kEpochJournal), "sync folder"}));
  // A journal left by an epoch whose end stopped after the mark went: no
  // mark, no put-back; the next epoch starts without it.
  files.Load(kEpochJournal, {1, 2, 3});
  EXPECT_FALSE(PutBackUnsyncedEpoch(files, kEpochMark));
  files.Load(kEpochJournal, {1, 2, 3});
  const std::vector<uint8_t> now = EpochContents(files, kEpochFile);
  RunEpochFlush(files, process, {{{2, 0xC2}}, -1, 0x05});
  ASSERT_TRUE(PutBackUnsyncedEpoch(files, kEpochMark));
  EXPECT_EQ(EpochContents(files, kEpochFile), now);
}

// A process killed at any point of a mark's making (every call it made
// reaches the disk, as after a kill) leaves no mark or a whole one: never
// one that reads as an earlier boot's, which would send a table that
// nothing was written to to REPAIR. What a kill left does not stop the
// next flush of the boot from making its mark, which reads as this boot's
// and, after a restart of the machine, as an earlier one's.
TEST(UnsyncedJournal, AKillWhileTheMarkIsMadeLeavesNoneOrAWholeOne) {
  RecordingFiles files;
  StartEpochFile(files);
  const size_t durable = files.Events.size();
  ASSERT_TRUE(EnsureUnsyncedMark(files, kEpochMark));
  std::mt19937 random(85);
  for (size_t cut = durable; cut <= files.Events.size(); ++cut) {
    SCOPED_TRACE("killed after event " + std::to_string(cut));
    RecordingFiles restarted;
    for (const auto& [name, bytes] : PowerLossImage(files.Events, cut, durable, 0, random))
      restarted.Load(name, bytes);
    EXPECT_FALSE(UnsyncedMarkOfEarlierBoot(restarted, kEpochMark));
    const bool marked = restarted.FileExists(kEpochMark);
    EXPECT_EQ(EnsureUnsyncedMark(restarted, kEpochMark), !marked);
    EXPECT_FALSE(UnsyncedMarkOfEarlierBoot(restarted, kEpochMark));
    restarted.BootId = "boot 2";
    EXPECT_TRUE(UnsyncedMarkOfEarlierBoot(restarted, kEpochMark));
  }
}

// An epoch is named by the identity its mark holds, drawn at random when
// it began: a process that kept blocks in one epoch keeps them again in
// the next, also when the file system gives the new mark the old one's
// device, inode and change time (a reused inode within one tick of a
// coarse clock). A mark of an older engine, which holds the boot id
// alone, names no epoch: every flush under it keeps its images again.
// Either way the put-back brings the file back as the second epoch's
// start; and a mark reads as of this boot or an earlier one by the boot
// id it starts with.
TEST(UnsyncedJournal, AnEpochBegunAgainNeverTakesTheLastOnesImagesAsItsOwn) {
  // A disk whose every mark shows the same device, inode and change time.
  class SameIdentityFiles : public RecordingFiles {
   public:
    std::string GetFileIdentity(const std::string& name) override {
      return FileExists(name) ? std::string("2049:1234:1700000000.0") : std::string();
    }
  };
  for (const bool olderEngine : {false, true}) {
    SCOPED_TRACE(olderEngine ? "marks of an older engine" : "marks of this engine");
    SameIdentityFiles files;
    StartEpochFile(files);
    TBRNUnsyncedEpochs process;
    if (olderEngine) files.Load(kEpochMark, {'b', 'o', 'o', 't', ' ', '1'});
    RunEpochFlush(files, process, {{{1, 0xA1}}, -1, 0x01});
    EXPECT_FALSE(UnsyncedMarkOfEarlierBoot(files, kEpochMark));
    // Another process ends the epoch, and a flush begins the next one.
    files.OpenFile(kEpochFile, false, false, false)->Flush();
    EndUnsyncedEpoch(files, kEpochMark);
    const std::vector<uint8_t> second = EpochContents(files, kEpochFile);
    if (olderEngine) files.Load(kEpochMark, {'b', 'o', 'o', 't', ' ', '1'});
    RunEpochFlush(files, process, {{{1, 0xB1}, {2, 0xB2}}, -1, 0x02});
    RunEpochFlush(files, process, {{{1, 0xC1}}, -1, 0x03});
    files.BootId = "boot 2";
    EXPECT_TRUE(UnsyncedMarkOfEarlierBoot(files, kEpochMark));
    ASSERT_TRUE(PutBackUnsyncedEpoch(files, kEpochMark));
    EXPECT_EQ(EpochContents(files, kEpochFile), second);
  }
}

// A journal is read from the disk and so untrusted: a record that checks
// out but names another table's file, a path, or a length the file could
// not grow back to from what it holds and the journal keeps ends the
// journal there; nothing of it reaches any file.
TEST(UnsyncedJournal, ARecordNamingAnotherFileOrAnImpossibleLengthEndsTheJournal) {
  // A record as the journal writes one: tag, body length, body, checksum.
  auto record = [](uint8_t kind, const std::string& name, int64_t value,
                   const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> body;
    auto put = [&body](const void* data, size_t size) {
      const auto* begin = static_cast<const uint8_t*>(data);
      body.insert(body.end(), begin, begin + size);
    };
    const uint16_t nameLength = uint16_t(name.size());
    const uint32_t byteCount = uint32_t(bytes.size());
    put(&kind, 1);
    put(&nameLength, 2);
    put(name.data(), name.size());
    put(&value, 8);
    put(&byteCount, 4);
    put(bytes.data(), bytes.size());
    std::vector<uint8_t> out;
    const uint32_t tag = 0x42454652;
    const uint32_t length = uint32_t(body.size());
    const uint32_t checksum = UpdateCRC32Register(kCRC32Start, body.data(), body.size());
    for (const auto& [data, size] : {std::pair<const void*, size_t>{&tag, 4}, {&length, 4}})
      out.insert(out.end(), static_cast<const uint8_t*>(data),
                 static_cast<const uint8_t*>(data) + size);
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&checksum),
               reinterpret_cast<const uint8_t*>(&checksum) + 4);
    return out;
  };
  constexpr uint8_t kFile = 1, kImage = 2;
  const std::vector<uint8_t> header(size_t(kEpochHeaderArea), 0xEE);
  const std::vector<uint8_t> image(size_t(kEpochBlock), 0x77);
  struct Case {
    const char* What;
    std::string Name;
    int64_t Length;
  };
  for (const Case& test : {Case{"another table's file", "Other.dat", 16 + 8 * 32},
                           Case{"a path", "../Items.dat", 16 + 8 * 32},
                           Case{"another table whose name starts alike", "Items2.dat", 16 + 8 * 32},
                           Case{"a length far beyond the file", "Items.dat", int64_t(1) << 40}}) {
    SCOPED_TRACE(test.What);
    RecordingFiles files;
    const std::vector<uint8_t> start = StartEpochFile(files);
    for (const char* other : {"/mem/db/Other.dat", "/mem/db/Items2.dat"}) {
      std::unique_ptr<TBRNFileStream> stream = files.CreateFile(other, false, false, false);
      stream->Write(start.data(), int32_t(start.size()));
    }
    files.Load(kEpochMark, {'b', 'o', 'o', 't'});
    std::vector<uint8_t> journal = record(kFile, test.Name, test.Length, header);
    const std::vector<uint8_t> next = record(kImage, test.Name, kEpochHeaderArea, image);
    journal.insert(journal.end(), next.begin(), next.end());
    files.Load(kEpochJournal, journal);
    EXPECT_TRUE(PutBackUnsyncedEpoch(files, kEpochMark));
    EXPECT_EQ(EpochContents(files, kEpochFile), start);
    EXPECT_EQ(EpochContents(files, "/mem/db/Other.dat"), start);
    EXPECT_EQ(EpochContents(files, "/mem/db/Items2.dat"), start);
  }
}

}  // namespace
}  // namespace brn::testing
