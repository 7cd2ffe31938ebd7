// One suite run against the disk manager, the in-memory manager and the
// fault-injecting manager with nothing armed: all must behave alike for
// everything they share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/file_test_support.h"
#include "foundation/files/fault_file_manager.h"
#include "foundation/files/memory_file_manager.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"

namespace brn {
namespace {

using testing::FileError;
using ::testing::HasSubstr;
using testing::TempDirectory;

// Typed fixture run once per manager. Each run gets its own temporary directory and a manager
// built with a null argument, and names are placed under that directory so the disk manager works
// on real files.
template <typename Manager>
class FileManagerTest : public ::testing::Test {
 protected:
  TempDirectory dir;
  Manager manager{nullptr};

  std::string Name(const std::string& file) { return dir / file; }

  // The two flags given are exclusive and temporary; the third is always off here.
  std::unique_ptr<TBRNFileStream> Create(const std::string& file, bool exclusive = false,
                                         bool temporary = false) {
    return manager.CreateFile(Name(file), exclusive, temporary, false);
  }
  std::unique_ptr<TBRNFileStream> Open(const std::string& file, bool exclusive = false) {
    return manager.OpenFile(Name(file), exclusive, false, false);
  }
  void CreateWith(const std::string& file, const std::string& contents) {
    auto stream = Create(file);
    Put(*stream, contents);
  }
  static void Put(TBRNFileStream& stream, const std::string& text) {
    ASSERT_EQ(stream.Write(text.data(), int32_t(text.size())), int32_t(text.size()));
  }
  // Trims the buffer to what Read returned. A negative result counts as nothing read, so a failed
  // read gives "".
  static std::string Get(TBRNFileStream& stream, int32_t count) {
    std::string text(size_t(count), '\0');
    int32_t done = stream.Read(text.data(), count);
    text.resize(size_t(done < 0 ? 0 : done));
    return text;
  }
  // Opens shared, so this fails while another stream holds the file exclusively.
  std::string Contents(const std::string& file) {
    auto stream = Open(file);
    return Get(*stream, int32_t(stream->GetSize()));
  }
};

using Managers = ::testing::Types<TBRNOSFileManager, TBRNMemoryFileManager, TBRNFaultFileManager>;
// Every test below runs three times, once for each manager in Managers.
TYPED_TEST_SUITE(FileManagerTest, Managers);

TYPED_TEST(FileManagerTest, WrittenBytesAreReadBackAfterReopening) {
  this->CreateWith("a.dat", "hello world");
  EXPECT_EQ(this->Contents("a.dat"), "hello world");
  EXPECT_EQ(this->manager.GetFileSize(this->Name("a.dat")), 11);
  EXPECT_TRUE(this->manager.FileExists(this->Name("a.dat")));
  EXPECT_FALSE(this->manager.FileExists(this->Name("b.dat")));
}

TYPED_TEST(FileManagerTest, StreamsKeepTheirOwnPositions) {
  this->CreateWith("a.dat", "0123456789");
  auto first = this->Open("a.dat");
  auto second = this->Open("a.dat");
  EXPECT_EQ(this->Get(*first, 3), "012");
  EXPECT_EQ(this->Get(*second, 2), "01");
  EXPECT_EQ(this->Get(*first, 2), "34");
  // A relative seek starts from the stream's own position, not from where
  // the other stream left the file.
  EXPECT_EQ(second->Seek(1, 3), 5);
  EXPECT_EQ(this->Get(*second, 1), "5");
  // Origin 2 counts from the end: 10−1 = 9. The 5-byte read that follows returns only the last
  // byte.
  EXPECT_EQ(first->Seek(2, -1), 9);
  EXPECT_EQ(this->Get(*first, 5), "9");
  // Writing through one stream is seen by the other.
  second->SetPosition(0);
  this->Put(*second, "AB");
  first->SetPosition(0);
  // Shows both written bytes and the untouched third byte.
  EXPECT_EQ(this->Get(*first, 3), "AB2");
}

TYPED_TEST(FileManagerTest, ReadsStopAtTheEndAndWritesBeyondLeaveZeros) {
  this->CreateWith("a.dat", "abc");
  auto stream = this->Open("a.dat");
  stream->SetPosition(3);
  // A read at the end returns 0 bytes rather than failing.
  EXPECT_EQ(this->Get(*stream, 4), "");
  stream->SetPosition(1);
  EXPECT_EQ(this->Get(*stream, 10), "bc");
  stream->SetPosition(6);
  // Writing at 6 in a 3-byte file grows it to 7 and fills bytes 3..5 with zeros.
  this->Put(*stream, "z");
  EXPECT_EQ(stream->GetSize(), 7);
  stream->SetPosition(0);
  EXPECT_EQ(this->Get(*stream, 7), std::string("abc\0\0\0z", 7));
}

TYPED_TEST(FileManagerTest, ShrinkingMovesThePositionAndGrowingAgainGivesZeros) {
  this->CreateWith("a.dat", "abcdefgh");
  auto stream = this->Open("a.dat");
  stream->SetPosition(8);
  // Shrinking below the position pulls it back to the new end, 8 to 2. Growing again yields zeros,
  // not the old "cdef".
  stream->SetSize(2);
  EXPECT_EQ(stream->GetPosition(), 2);
  stream->SetSize(6);
  stream->SetPosition(0);
  EXPECT_EQ(this->Get(*stream, 6), std::string("ab\0\0\0\0", 6));
}

TYPED_TEST(FileManagerTest, ArrayTransfersUseTheGivenPartOfTheArray) {
  auto stream = this->Create("a.dat");
  TBRNBytes out = {'x', 'a', 'b', 'c', 'y'};
  EXPECT_EQ(stream->WriteFromArray(out, 1, 3), 3);
  stream->SetPosition(0);
  TBRNBytes in(5, '-');
  // Offset 2 with count 3 fills indices 2..4. Offset 3 would need index 5 of a 5-byte array and
  // throws, as do negative offsets and counts.
  EXPECT_EQ(stream->ReadIntoArray(in, 2, 3), 3);
  EXPECT_EQ(in, (TBRNBytes{'-', '-', 'a', 'b', 'c'}));
  EXPECT_THROW(stream->ReadIntoArray(in, 3, 3), std::out_of_range);
  EXPECT_THROW(stream->WriteFromArray(out, -1, 1), std::out_of_range);
  EXPECT_THROW(stream->Read(in.data(), -1), std::out_of_range);
}

TYPED_TEST(FileManagerTest, CreatingOverAClosedFileTruncatesIt) {
  this->CreateWith("a.dat", "old contents");
  this->CreateWith("a.dat", "new");
  EXPECT_EQ(this->Contents("a.dat"), "new");
}

TYPED_TEST(FileManagerTest, SharingRules) {
  auto shared = this->Create("a.dat");
  // A second shared opening is fine; an exclusive one, or creating the open
  // file anew, is refused naming the file.
  EXPECT_NE(this->Open("a.dat"), nullptr);
  std::string denied = "File manager error (Access denied to the file " + this->Name("a.dat") + ")";
  EXPECT_EQ(FileError([&] { this->Open("a.dat", true); }), denied);
  EXPECT_EQ(FileError([&] { this->Create("a.dat"); }), denied);
  shared.reset();

  // Possible only once the shared stream is gone. While it is held, even shared opens are refused.
  auto exclusive = this->Open("a.dat", true);
  EXPECT_TRUE(exclusive->Exclusive);
  EXPECT_EQ(FileError([&] { this->Open("a.dat"); }), denied);
  exclusive.reset();
  EXPECT_NE(this->Open("a.dat"), nullptr);
}

// A name held by any open stream can be neither renamed nor deleted, and the file stays.
TYPED_TEST(FileManagerTest, OpenFilesCannotBeRenamedOrDeleted) {
  auto stream = this->Create("a.dat");
  EXPECT_THAT(
      FileError([&] { this->manager.RenameFile(this->Name("a.dat"), this->Name("b.dat")); }),
      HasSubstr("Access denied to the file " + this->Name("a.dat")));
  EXPECT_THAT(FileError([&] { this->manager.DeleteFile(this->Name("a.dat")); }),
              HasSubstr("Access denied to the file " + this->Name("a.dat")));
  EXPECT_TRUE(this->manager.FileExists(this->Name("a.dat")));
}

TYPED_TEST(FileManagerTest, RenamingKeepsTheContentsUnderTheNewName) {
  this->CreateWith("a.dat", "payload");
  this->manager.RenameFile(this->Name("a.dat"), this->Name("b.dat"));
  EXPECT_FALSE(this->manager.FileExists(this->Name("a.dat")));
  EXPECT_EQ(this->Contents("b.dat"), "payload");
}

TYPED_TEST(FileManagerTest, RenamingOntoAnOpenNameIsRefusedForTheNewName) {
  auto target = this->Create("b.dat");
  this->Put(*target, "target");
  // Even when the old name is not known at all.
  for (const char* source : {"a.dat", "missing.dat"}) {
    if (std::string(source) == "a.dat") this->CreateWith("a.dat", "source");
    // The refusal names b.dat even when the old name does not exist, so the new name is checked
    // before the old one is looked up.
    EXPECT_EQ(FileError([&] { this->manager.RenameFile(this->Name(source), this->Name("b.dat")); }),
              "File manager error (Access denied to the file " + this->Name("b.dat") + ")");
  }
  target.reset();
  EXPECT_EQ(this->Contents("a.dat"), "source");
  EXPECT_EQ(this->Contents("b.dat"), "target");
}

TYPED_TEST(FileManagerTest, DeletedFilesAreGone) {
  this->CreateWith("a.dat", "x");
  this->manager.DeleteFile(this->Name("a.dat"));
  EXPECT_FALSE(this->manager.FileExists(this->Name("a.dat")));
  // Each call must raise a file error. Count then shows that neither failure left a registration
  // behind.
  FileError([&] { this->Open("a.dat"); });
  FileError([&] { this->manager.DeleteFile(this->Name("a.dat")); });
  // A failed opening leaves nothing registered.
  EXPECT_EQ(this->manager.Count(), 0);
}

// The file is created temporary but also opened plainly. It goes only when the last stream closes.
TYPED_TEST(FileManagerTest, TemporaryFilesDisappearWithTheirLastStream) {
  auto first = this->Create("t.tmp", false, true);
  auto second = this->Open("t.tmp");
  first.reset();
  EXPECT_TRUE(this->manager.FileExists(this->Name("t.tmp")));
  second.reset();
  EXPECT_FALSE(this->manager.FileExists(this->Name("t.tmp")));
  EXPECT_EQ(this->manager.Count(), 0);
}

TYPED_TEST(FileManagerTest, NamesCompareAsTheFileSystemDoes) {
  this->CreateWith("Upper.dat", "U");
  this->CreateWith("upper.dat", "l");
  EXPECT_EQ(this->Contents("Upper.dat"), "U");
  EXPECT_EQ(this->Contents("upper.dat"), "l");
  // Both separators name the same file.
  auto slash = this->manager.OpenFile(this->dir.Path + "/Upper.dat", true, false, false);
  EXPECT_THROW(this->manager.OpenFile(this->dir.Path + "\\Upper.dat", false, false, false),
               EBRNException);
}

TYPED_TEST(FileManagerTest, ListingMatchesTheMask) {
  for (const char* file : {"b.dat", "a.dat", "c.txt"}) this->CreateWith(file, "x");
  TBRNStringsList withExtensions, withoutExtensions;
  this->manager.ListFiles(this->Name("*.dat"), true, withExtensions);
  this->manager.ListFiles(this->Name("*.dat"), false, withoutExtensions);
  // ElementsAre needs sorted order, not creation order; b was made first.
  EXPECT_THAT(withExtensions.GetItems(), ::testing::ElementsAre("a.dat", "b.dat"));
  EXPECT_THAT(withoutExtensions.GetItems(), ::testing::ElementsAre("a", "b"));
  // Both separators name the same folder in a mask, as they do in names.
  TBRNStringsList backslashed;
  this->manager.ListFiles(this->dir.Path + "\\*.txt", true, backslashed);
  EXPECT_THAT(backslashed.GetItems(), ::testing::ElementsAre("c.txt"));
}

TYPED_TEST(FileManagerTest, RangeLocksRefuseOverlapsOnly) {
  auto stream = this->Create("a.dat");
  struct Case {
    int64_t offset, length;
    bool granted;
  };
  // Each tried alone against a lock of bytes 100..109.
  const Case cases[] = {{105, 1, false}, {110, 5, true},  {90, 10, true},
                        {90, 11, false}, {100, 1, false}, {109, 20, false}};
  // The held lock covers bytes 100..109. So 110,5 and 90,10 (bytes 90..99) just miss it, while
  // 90,11 reaches byte 100 and 109,20 reaches byte 109.
  ASSERT_TRUE(stream->SetRangeLock(true, 100, 10));
  for (const Case& c : cases) {
    EXPECT_EQ(stream->SetRangeLock(true, c.offset, c.length), c.granted)
        << c.offset << "," << c.length;
    if (c.granted) {
      // Granted probes are released at once, so each case meets only the first lock.
      EXPECT_TRUE(stream->SetRangeLock(false, c.offset, c.length));
    }
  }
  // A release must name the offset a lock starts at; 101 lies inside the lock but starts none.
  EXPECT_FALSE(stream->SetRangeLock(false, 101, 1));
  EXPECT_TRUE(stream->SetRangeLock(false, 100, 1));  // the length is not compared
  EXPECT_TRUE(stream->SetRangeLock(true, 105, 1));
  // Negative offsets and lengths give false rather than throwing.
  EXPECT_FALSE(stream->SetRangeLock(true, -1, 1));
  EXPECT_FALSE(stream->SetRangeLock(true, 0, -1));
}

TYPED_TEST(FileManagerTest, RangeLocksBelongToTheFileAndWorkFarBeyondItsEnd) {
  auto first = this->Create("a.dat");
  auto second = this->Open("a.dat");
  // An offset far past 32 bits and past the empty file's end. Locks belong to the file, so the
  // second stream is refused the first stream's byte.
  const int64_t rowLock = 128000000000 + 42;
  ASSERT_TRUE(first->SetRangeLock(true, rowLock, 1));
  EXPECT_FALSE(second->SetRangeLock(true, rowLock, 1));
  EXPECT_TRUE(second->SetRangeLock(true, rowLock + 1, 1));
  EXPECT_TRUE(second->SetRangeLock(false, rowLock, 1));  // any stream may release it
  EXPECT_TRUE(first->SetRangeLock(true, rowLock, 1));
  // Locking never grows the file.
  EXPECT_EQ(first->GetSize(), 0);
}

// Random locks, unlocks and narrowings of ranges in a small span, each
// checked against a plain list of the ranges held: the answer, the count of
// ranges, and at the end that every held byte is refused and every other one
// granted. Ranges come and go at the same offsets again and again, as the
// sessions' bytes of a lock file do.
TYPED_TEST(FileManagerTest, RangeLocksAgreeWithAListOfTheRangesHeld) {
  auto stream = this->Create("a.lck");
  // A lock overlaps a held range when it starts no later than the range's last byte and ends no
  // earlier than its first.
  std::map<int64_t, int64_t> held;  // first byte -> last byte
  auto overlaps = [&](int64_t first, int64_t last) {
    for (const auto& [start, end] : held) {
      if (start <= last && end >= first) return true;
    }
    return false;
  };
  // A fixed seed makes every run replay the same 4000 steps.
  std::mt19937 random(20261212);
  constexpr int64_t kSpan = 40;
  for (int step = 0; step < 4000; ++step) {
    const int64_t offset = int64_t(random() % kSpan);
    const int choice = int(random() % 8);
    if (choice < 4) {
      // Only choice 0 draws lengths 1..6; for choices 1..3, random() % 1 is 0, so the length is 1.
      const int64_t length = 1 + int64_t(random() % (choice == 0 ? 6 : 1));
      const bool expected = !overlaps(offset, offset + length - 1);
      ASSERT_EQ(stream->SetRangeLock(true, offset, length), expected)
          << "lock " << offset << "," << length << " at step " << step;
      if (expected) held[offset] = offset + length - 1;
    } else if (choice < 7) {
      // An unlock succeeds only at an offset where a held range starts, whatever that range's
      // length; erase is harmless when nothing starts there.
      const bool expected = held.count(offset) != 0;
      ASSERT_EQ(stream->SetRangeLock(false, offset, 1), expected)
          << "unlock " << offset << " at step " << step;
      held.erase(offset);
    } else {
      const auto found = held.find(offset);
      std::vector<int64_t> keep;
      if (found != held.end()) {
        for (int64_t byte = found->first; byte <= found->second; ++byte) {
          if (random() % 2 == 0) keep.push_back(byte);
        }
      }
      // Narrowing replaces the range starting at offset with one-byte locks on the kept bytes. For
      // example, 10..13 keeping {10,12} becomes 10 and 12. It fails when no range starts at
      // offset.
      ASSERT_EQ(stream->NarrowRangeLock(offset, keep), found != held.end())
          << "narrow " << offset << " at step " << step;
      if (found != held.end()) {
        held.erase(found);
        for (int64_t byte : keep) held[byte] = byte;
      }
    }
    // LockCount counts ranges, not bytes.
    ASSERT_EQ(stream->File->LockCount(), int32_t(held.size())) << "at step " << step;
  }
  // Sweeps past kSpan by 6 because a range starting at 39 can reach byte 44.
  for (int64_t byte = 0; byte < kSpan + 6; ++byte) {
    const bool free = !overlaps(byte, byte);
    EXPECT_EQ(stream->SetRangeLock(true, byte, 1), free) << byte;
    if (free) {
      EXPECT_TRUE(stream->SetRangeLock(false, byte, 1)) << byte;
    }
  }
}

TYPED_TEST(FileManagerTest, AcquiredStreamWritesARunFromOnePositioning) {
  auto stream = this->Create("a.dat");
  auto other = this->Open("a.dat");
  // Once acquired, the stream is positioned once and consecutive writes run on from there: "ab" at
  // 4..5, then "cd" at 6..7.
  stream->Acquire();
  stream->SetPosition(4);
  this->Put(*stream, "ab");
  this->Put(*stream, "cd");
  stream->Release();
  stream->Release();  // more releases than acquires do nothing
  EXPECT_EQ(stream->GetPosition(), 8);
  other->SetPosition(4);
  EXPECT_EQ(this->Get(*other, 4), "abcd");
}

// A read at an offset moves no position: not the reading stream's, and not
// the file's that an acquired stream writes its run from.
TYPED_TEST(FileManagerTest, AReadAtAnOffsetLeavesEveryPositionWhereItWas) {
  this->CreateWith("a.dat", "0123456789");
  auto writer = this->Open("a.dat");
  auto reader = this->Open("a.dat");
  reader->SetPosition(2);
  writer->Acquire();
  writer->SetPosition(4);
  this->Put(*writer, "ab");
  char bytes[8] = {};
  // Reads bytes 3..6 as they stand after the writer's "ab", giving "3ab6". The fault manager
  // refuses ReadAt outright with -1 and errno ENOTSUP.
  const int32_t got = reader->ReadAt(3, bytes, 4);
  this->Put(*writer, "cd");
  writer->Release();
  if (std::is_same_v<TypeParam, TBRNFaultFileManager>) {
    // Every read of a fault file goes through Read, where faults are set.
    EXPECT_EQ(got, -1);
    EXPECT_EQ(errno, ENOTSUP);
  } else {
    ASSERT_EQ(got, 4);
    EXPECT_EQ(std::string(bytes, 4), "3ab6");
    // Only bytes 6..9 exist, so 4 of 8 come back, and at offset 20 nothing does.
    EXPECT_EQ(reader->ReadAt(6, bytes, 8), 4) << "short at the end";
    EXPECT_EQ(std::string(bytes, 4), "cd89");
    EXPECT_EQ(reader->ReadAt(20, bytes, 8), 0);
  }
  EXPECT_EQ(reader->GetPosition(), 2);
  // Still at 2, the reader sees everything the writer put in: "23abcd89".
  EXPECT_EQ(this->Get(*reader, 8), "23abcd89");
  EXPECT_EQ(this->Contents("a.dat"), "0123abcd89");
}

TYPED_TEST(FileManagerTest, ThreadsWritingThroughTheirOwnStreamsDoNotMixUp) {
  constexpr int kThreads = 4, kPieces = 200, kPiece = 16;
  // Closed at once, leaving an empty file for the shared streams below.
  this->Create("a.dat");
  std::vector<std::unique_ptr<TBRNFileStream>> streams;
  for (int t = 0; t < kThreads; ++t) streams.push_back(this->Open("a.dat"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TBRNFileStream& stream = *streams[size_t(t)];
      std::string piece(kPiece, char('A' + t));
      for (int i = 0; i < kPieces; ++i) {
        // Thread t owns slots i*4+t, so 16-byte pieces interleave A, B, C, D. Each positioning and
        // write must stay on its own stream even while the others move theirs.
        stream.SetPosition(int64_t(i * kThreads + t) * kPiece);
        stream.Write(piece.data(), kPiece);
        // Every offset i*4+t is distinct, so all 800 one-byte locks are granted and counted at
        // 717.
        stream.SetRangeLock(true, i * kThreads + t, 1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  streams[0]->SetPosition(0);
  std::string all = this->Get(*streams[0], kThreads * kPieces * kPiece);
  ASSERT_EQ(all.size(), size_t(kThreads * kPieces * kPiece));
  for (size_t i = 0; i < all.size(); ++i) {
    // Byte i lies in slot i/16, which thread (i/16)%4 wrote.
    ASSERT_EQ(all[i], char('A' + (i / kPiece) % kThreads)) << i;
  }
  EXPECT_EQ(streams[0]->File->LockCount(), kThreads * kPieces);
}

TYPED_TEST(FileManagerTest, AStreamOutlivingItsManagerIsRefusedNotAUseAfterFree) {
  auto manager = std::make_unique<TypeParam>(nullptr);
  auto stream = manager->CreateFile(this->Name("a.dat"), false, false, false);
  auto pinned = manager->OpenFile(this->Name("a.dat"), false, false, false);
  this->Put(*stream, "abc");
  pinned->Acquire();
  pinned->Release();
  // Destroying the manager detaches its streams: File becomes null, and every call that needs the
  // file throws logic_error instead of touching freed memory.
  manager.reset();
  EXPECT_EQ(stream->File, nullptr);
  char byte;
  EXPECT_THROW(stream->Write("x", 1), std::logic_error);
  EXPECT_THROW(stream->Read(&byte, 1), std::logic_error);
  EXPECT_THROW(stream->GetSize(), std::logic_error);
  EXPECT_THROW(stream->SetRangeLock(true, 0, 1), std::logic_error);
  EXPECT_THROW(stream->Flush(), std::logic_error);
  EXPECT_THROW(pinned->Acquire(), std::logic_error);
  // The position is kept in the stream itself, so it still reads 3 after the three-byte write.
  EXPECT_EQ(stream->GetPosition(), 3);
  stream.reset();  // nothing left to release
  pinned.reset();
}

}  // namespace
}  // namespace brn
