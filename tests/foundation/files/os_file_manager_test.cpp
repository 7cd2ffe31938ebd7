#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file_test_support.h"
#include "foundation/files/engine_services.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/types/date_time.h"
#include "tools/sanitizers.h"

namespace brn {
namespace {

using ::testing::ElementsAre;
using testing::FileError;
using ::testing::HasSubstr;
using testing::OtherProcess;
using testing::ReadWholeFile;
using testing::TempDirectory;
using testing::WriteWholeFile;

class FakeEngine : public TBRNEngineServices {
 public:
  bool GetExclusiveFileAccess() const override { return ExclusiveFileAccess; }
  bool ExclusiveFileAccess = false;
};

class OSFileManagerTest : public ::testing::Test {
 protected:
  TempDirectory dir;
  FakeEngine engine;
  TBRNEngineOSFileManager manager{nullptr, &engine};

  std::unique_ptr<TBRNFileStream> Create(const std::string& name, bool exclusive = false) {
    return manager.CreateFile(dir / name, exclusive, false, false);
  }
  std::unique_ptr<TBRNFileStream> Open(const std::string& name, bool exclusive = false) {
    return manager.OpenFile(dir / name, exclusive, false, false);
  }
};

TEST_F(OSFileManagerTest, ARangeHeldByAnotherProcessIsRefusedUntilItIsKilled) {
  auto stream = Create("a.dat");
  OtherProcess other;
  ASSERT_TRUE(other.Open(dir / "a.dat", false));
  ASSERT_TRUE(other.Lock(100, 10));
  EXPECT_FALSE(stream->SetRangeLock(true, 105, 1));
  EXPECT_FALSE(stream->SetRangeLock(true, 90, 11));
  EXPECT_TRUE(stream->SetRangeLock(true, 110, 5));  // adjacent ranges do not conflict
  EXPECT_TRUE(stream->SetRangeLock(true, 90, 10));
  EXPECT_FALSE(other.Lock(110, 1));
  // A refused range leaves nothing behind in this process either.
  EXPECT_EQ(stream->File->LockCount(), 2);

  other.Kill();
  EXPECT_TRUE(stream->SetRangeLock(true, 100, 10));
}

TEST_F(OSFileManagerTest, RowLocksFarBeyondTheEndConflictBetweenProcesses) {
  const int64_t rowLock = 128000000000 + 7;
  auto stream = Create("a.dat");
  ASSERT_TRUE(stream->SetRangeLock(true, rowLock, 1));
  OtherProcess other;
  ASSERT_TRUE(other.Open(dir / "a.dat", false));
  EXPECT_FALSE(other.Lock(rowLock, 1));
  EXPECT_TRUE(other.Lock(rowLock + 1, 1));
  EXPECT_FALSE(stream->SetRangeLock(true, rowLock + 1, 1));
  EXPECT_TRUE(stream->SetRangeLock(false, rowLock, 1));
  EXPECT_TRUE(other.Lock(rowLock, 1));
}

TEST_F(OSFileManagerTest, UnlockingARangeNeverFreesItsNeighbour) {
  auto stream = Create("a.dat");
  ASSERT_TRUE(stream->SetRangeLock(true, 0, 10));
  ASSERT_TRUE(stream->SetRangeLock(true, 10, 10));
  EXPECT_FALSE(stream->SetRangeLock(true, 5, 10));  // overlaps both
  // Released by its first byte: exactly the range locked there goes.
  EXPECT_TRUE(stream->SetRangeLock(false, 0, 20));
  OtherProcess other;
  ASSERT_TRUE(other.Open(dir / "a.dat", false));
  EXPECT_TRUE(other.Lock(0, 10));
  EXPECT_FALSE(other.Lock(10, 1));
  EXPECT_FALSE(other.Lock(19, 1));
  EXPECT_TRUE(other.Lock(20, 1));
}

// A range narrowed to single bytes: the kept bytes stay held against
// other processes and in this one, each released on its own; the rest is
// free at once. A bad narrowing changes nothing.
TEST_F(OSFileManagerTest, ANarrowedRangeKeepsOnlyItsKeptBytes) {
  auto stream = Create("a.dat");
  ASSERT_TRUE(stream->SetRangeLock(true, 100, 20));
  EXPECT_FALSE(stream->NarrowRangeLock(101, {105}));       // no range starts there
  EXPECT_FALSE(stream->NarrowRangeLock(100, {105, 120}));  // outside it
  EXPECT_FALSE(stream->NarrowRangeLock(100, {107, 105}));  // not ascending
  ASSERT_TRUE(stream->NarrowRangeLock(100, {100, 105, 119}));
  OtherProcess other;
  ASSERT_TRUE(other.Open(dir / "a.dat", false));
  for (const int64_t kept : {100, 105, 119}) EXPECT_FALSE(other.Lock(kept, 1)) << kept;
  for (const int64_t freed : {101, 104, 106, 118}) EXPECT_TRUE(other.Lock(freed, 1)) << freed;
  EXPECT_EQ(stream->File->LockCount(), 3);
  EXPECT_FALSE(stream->SetRangeLock(true, 105, 1));
  EXPECT_TRUE(stream->SetRangeLock(false, 105, 1));
  EXPECT_TRUE(other.Lock(105, 1));
  EXPECT_FALSE(other.Lock(119, 1));
}

TEST_F(OSFileManagerTest, LocksBelongToTheOpeningNotToTheProcess) {
  // Two managers in one process hold two openings of the file.
  TBRNOSFileManager second(nullptr);
  auto mine = Create("a.dat");
  auto theirs = second.OpenFile(dir / "a.dat", false, false, false);
  ASSERT_TRUE(mine->SetRangeLock(true, 0, 10));
  EXPECT_FALSE(theirs->SetRangeLock(true, 5, 1));
  ASSERT_TRUE(theirs->SetRangeLock(true, 10, 1));
  // Closing one opening drops its own locks only.
  theirs.reset();
  EXPECT_TRUE(mine->SetRangeLock(true, 10, 1));
  auto again = second.OpenFile(dir / "a.dat", false, false, false);
  EXPECT_FALSE(again->SetRangeLock(true, 0, 1));
}

// A test for a lock sees the opening's own locks in its list and another
// opening's through the system; a range the system found free is not asked
// about again for a moment, and is after it.
TEST_F(OSFileManagerTest, ARangeTestSeesOwnAndOtherOpeningsLocks) {
  TBRNOSFileManager second(nullptr);
  auto mine = Create("a.dat");
  auto theirs = second.OpenFile(dir / "a.dat", false, false, false);
  EXPECT_FALSE(mine->IsRangeLocked(100, 1));
  EXPECT_FALSE(theirs->IsRangeLocked(200, 1));
  ASSERT_TRUE(mine->SetRangeLock(true, 95, 10));
  EXPECT_TRUE(mine->IsRangeLocked(100, 1));    // its own list
  EXPECT_TRUE(theirs->IsRangeLocked(100, 1));  // the system
  EXPECT_TRUE(theirs->IsRangeLocked(104, 3));
  EXPECT_FALSE(theirs->IsRangeLocked(105, 1));
  ASSERT_TRUE(mine->SetRangeLock(false, 95, 10));
  EXPECT_FALSE(theirs->IsRangeLocked(100, 1));
  // Found free, the range counts as free for a moment without a system
  // call, then the system is asked again. The moment is short, and a slow
  // or busy machine (a thread sanitizer) may let it pass between the two
  // tests: only a round that took less than it may expect the reuse, and
  // rounds are tried until one does.
  const auto elapsedNs = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now() - since)
        .count();
  };
  bool quickRound = false;
  for (int round = 0; round < 50 && !quickRound; ++round) {
    if (round > 0) {
      ASSERT_TRUE(mine->SetRangeLock(false, 100, 1));
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(2 * TBRNOSFile::kFreeTestReuseNs));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(theirs->IsRangeLocked(100, 1));
    ASSERT_TRUE(mine->SetRangeLock(true, 100, 1));
    const bool reused = !theirs->IsRangeLocked(100, 1);
    if (elapsedNs(start) < TBRNOSFile::kFreeTestReuseNs) {
      quickRound = true;
      EXPECT_TRUE(reused);
    }
  }
  EXPECT_TRUE(quickRound) << "no round was quicker than the reuse time";
  std::this_thread::sleep_for(std::chrono::nanoseconds(2 * TBRNOSFile::kFreeTestReuseNs));
  EXPECT_TRUE(theirs->IsRangeLocked(100, 1));
  // Nothing of the test is a lock: the other opening locks elsewhere freely.
  EXPECT_TRUE(theirs->SetRangeLock(true, 101, 1));
}

// The sessions of a process share one opening of a lock file: each locks
// and unlocks its own byte of an object's range while others try for the
// whole range, all at once. The whole range is granted only while no byte of
// it is held, another process sees it held all the while, a byte held by
// that process is refused every time, and in the end the system holds
// exactly the ranges that the process lists.
TEST_F(OSFileManagerTest, ThreadsLockingThroughOneOpeningAtOnceAgreeWithTheSystem) {
  constexpr int kThreads = 8, kRounds = 2000;
  constexpr int64_t kRange = 1000;    // thread t's byte is kRange + t
  constexpr int64_t kForeign = 2000;  // the other process's byte
  auto keeper = Create("a.lck");
  OtherProcess other;
  ASSERT_TRUE(other.Open(dir / "a.lck", false));
  ASSERT_TRUE(other.Lock(kForeign, 1));
  std::mutex otherMutex;  // one command at a time to the other process
  std::atomic<int> readers{0}, writers{0}, faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto stream = Open("a.lck");
      for (int i = 0; i < kRounds; ++i) {
        if (stream->SetRangeLock(true, kForeign, 1)) ++faults;
        if (stream->SetRangeLock(true, kRange, kThreads)) {
          if (++writers != 1 || readers.load() != 0) ++faults;
          {
            std::lock_guard<std::mutex> lock(otherMutex);
            for (int64_t probe = kRange; probe < kRange + kThreads; ++probe) {
              if (other.Lock(probe, 1)) {
                ++faults;
                other.Unlock(probe, 1);
              }
            }
          }
          --writers;
          if (!stream->SetRangeLock(false, kRange, kThreads)) ++faults;
        }
        if (stream->SetRangeLock(true, kRange + t, 1)) {
          ++readers;
          if (writers.load() != 0) ++faults;
          --readers;
          if (!stream->SetRangeLock(false, kRange + t, 1)) ++faults;
        }
      }
      // The even threads end holding their bytes; the locks belong to the
      // file, which the keeper keeps open after this stream has gone.
      // A refusal in the process costs no system call, so the tries are
      // bounded by time, not by count: on a busy machine a thread holding
      // the whole range may be off the processor for a while.
      if (t % 2 == 0) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool locked = false;
        while (!(locked = stream->SetRangeLock(true, kRange + t, 1)) &&
               std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::yield();
        }
        if (!locked) ++faults;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(keeper->File->LockCount(), kThreads / 2);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(other.Lock(kRange + t, 1), t % 2 == 1) << t;
}

// Single bytes of a group (each the byte of one holder, which holds its
// owner byte outside the group) share the system's lock among the holders
// of this process: another process finds the whole group taken exactly
// while one of them holds, its own byte of the group free all along, and
// a holder's byte free again once its owner byte has gone, even while the
// others still hold.
TEST_F(OSFileManagerTest, GroupedBytesOfOneProcessKeepTheWholeGroupTakenWhileAnyHolds) {
  constexpr int64_t kGroup = 1000, kLength = 16, kForeign = kGroup + 12;
  auto stream = Create("a.lck");
  OtherProcess other;
  ASSERT_TRUE(other.Open(dir / "a.lck", false));
  ASSERT_TRUE(other.Lock(kForeign, 1));
  for (int64_t owner = 1; owner <= 3; ++owner) ASSERT_TRUE(stream->SetRangeLock(true, owner, 1));
  auto holds = [&](int64_t owner) {
    return stream->LockGroupedByte(kGroup + owner, kGroup, kLength, owner);
  };
  auto groupTaken = [&] {
    if (!other.Lock(kGroup, kLength)) return true;
    other.Unlock(kGroup, kLength);
    return false;
  };

  // Refused: the byte of a group that is not its own, the owner inside the
  // group, a byte the process holds already.
  EXPECT_FALSE(stream->LockGroupedByte(kGroup + kLength, kGroup, kLength, 1));
  EXPECT_FALSE(stream->LockGroupedByte(kGroup + 1, kGroup, kLength, kGroup + 2));
  EXPECT_FALSE(groupTaken());
  ASSERT_TRUE(holds(1));
  EXPECT_FALSE(holds(1));
  ASSERT_TRUE(holds(2));
  EXPECT_TRUE(groupTaken());
  EXPECT_FALSE(stream->SetRangeLock(true, kGroup, kLength)) << "in the process as well";
  // The first holder leaves, and then its owner goes: the group stays taken,
  // and the first holder's byte is free for whoever holds its owner next.
  ASSERT_TRUE(stream->SetRangeLock(false, kGroup + 1, 1));
  EXPECT_TRUE(groupTaken());
  ASSERT_TRUE(stream->SetRangeLock(false, 1, 1));
  EXPECT_TRUE(groupTaken());
  EXPECT_TRUE(other.Lock(kGroup + 1, 1));
  EXPECT_TRUE(other.Unlock(kGroup + 1, 1));
  ASSERT_TRUE(holds(3));
  ASSERT_TRUE(stream->SetRangeLock(false, kGroup + 2, 1));
  EXPECT_TRUE(groupTaken());
  ASSERT_TRUE(stream->SetRangeLock(false, kGroup + 3, 1));
  EXPECT_FALSE(groupTaken());
  EXPECT_TRUE(stream->SetRangeLock(true, kGroup, kLength));
  EXPECT_TRUE(stream->SetRangeLock(false, kGroup, kLength));
  EXPECT_EQ(stream->File->LockCount(), 2);  // the owners 2 and 3
}

// Threads of one process hold their bytes of a group on and off through one
// opening, each now and then giving up its owner byte and taking it again
// (a session ending and another starting in its slot), while one of them
// also takes the whole group in the process and another process looks for
// it. The whole group is never granted in the process or to the other
// process while a holder is known to have held throughout the look, and in
// the end the system holds nothing of the group.
TEST_F(OSFileManagerTest, ThreadsHoldingGroupedBytesAgreeWithAnotherProcess) {
  constexpr int kThreads = 8, kRounds = 3000;
  constexpr int64_t kGroup = 1000, kLength = 16, kForeign = kGroup + 12;
  auto keeper = Create("a.lck");
  OtherProcess other;
  ASSERT_TRUE(other.Open(dir / "a.lck", false));
  ASSERT_TRUE(other.Lock(kForeign, 1));
  // Per thread: odd while it holds its byte; the count of its holds.
  std::vector<std::atomic<uint64_t>> phase(kThreads);
  std::atomic<int> inside{0}, writers{0}, faults{0}, finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto stream = Open("a.lck");
      const int64_t owner = t + 1;
      if (!stream->SetRangeLock(true, owner, 1)) ++faults;
      for (int i = 0; i < kRounds; ++i) {
        if (stream->LockGroupedByte(kGroup + owner, kGroup, kLength, owner)) {
          ++phase[size_t(t)];
          ++inside;
          if (writers.load() != 0) ++faults;
          std::this_thread::yield();
          --inside;
          ++phase[size_t(t)];
          if (!stream->SetRangeLock(false, kGroup + owner, 1)) ++faults;
        }
        if (i % 97 == 0) {
          if (!stream->SetRangeLock(false, owner, 1)) ++faults;
          if (!stream->SetRangeLock(true, owner, 1)) ++faults;
        }
        if (t == 0 && i % 13 == 0 && stream->SetRangeLock(true, kGroup, kLength)) {
          if (++writers != 1 || inside.load() != 0) ++faults;
          --writers;
          if (!stream->SetRangeLock(false, kGroup, kLength)) ++faults;
        }
      }
      if (!stream->SetRangeLock(false, owner, 1)) ++faults;
      ++finished;
    });
  }
  int looks = 0;
  while (finished.load() < kThreads) {
    // A holder seen inside before and after the look, with the same count,
    // held all through it.
    std::vector<uint64_t> before(kThreads);
    for (int t = 0; t < kThreads; ++t) before[size_t(t)] = phase[size_t(t)].load();
    const bool granted = other.Lock(kGroup, kLength);
    if (granted) other.Unlock(kGroup, kLength);
    ++looks;
    for (int t = 0; t < kThreads; ++t) {
      if (before[size_t(t)] % 2 == 1 && phase[size_t(t)].load() == before[size_t(t)] && granted)
        ++faults;
    }
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(looks, 0);
  EXPECT_EQ(keeper->File->LockCount(), 0);
  EXPECT_TRUE(other.Lock(kGroup, kLength)) << "the system still holds a byte of the group";
}

TEST_F(OSFileManagerTest, AnExclusiveOpeningKeepsOtherProcessesOut) {
  Create("a.dat")->Write("keep", 4);
  {
    auto exclusive = Open("a.dat", true);
    OtherProcess other;
    EXPECT_FALSE(other.Open(dir / "a.dat", false));
    EXPECT_FALSE(other.Open(dir / "a.dat", true));
  }
  OtherProcess other;
  ASSERT_TRUE(other.Open(dir / "a.dat", true));
  std::string cannotOpen = "File manager error (Cannot open file " + (dir / "a.dat") +
                           " (OS Error: " + OSErrorMessage(EBUSY) + "))";
  EXPECT_EQ(FileError([&] { Open("a.dat"); }), cannotOpen);
  EXPECT_THAT(FileError([&] { Create("a.dat"); }), HasSubstr("Cannot create file"));
  // Neither the refused creation nor deleting and renaming touch the file.
  EXPECT_THAT(FileError([&] { manager.DeleteFile(dir / "a.dat"); }),
              HasSubstr("Cannot delete the file " + (dir / "a.dat")));
  EXPECT_THAT(FileError([&] { manager.RenameFile(dir / "a.dat", dir / "b.dat"); }),
              HasSubstr("Cannot rename the file " + (dir / "a.dat") + " to " + (dir / "b.dat")));
  EXPECT_EQ(ReadWholeFile(dir / "a.dat"), "keep");
  EXPECT_EQ(manager.Count(), 0);
  ASSERT_TRUE(other.Close());
  // A shared opening elsewhere is enough to keep the file from going away.
  ASSERT_TRUE(other.Open(dir / "a.dat", false));
  EXPECT_THAT(FileError([&] { manager.DeleteFile(dir / "a.dat"); }), HasSubstr("Cannot delete"));
  ASSERT_TRUE(other.Close());
  manager.DeleteFile(dir / "a.dat");
  EXPECT_FALSE(manager.FileExists(dir / "a.dat"));
}

// A handle kept between two openings by one user is taken up only for the
// very file the name leads to, holds nothing another opening waits for, and
// is kept only from a lone shared opening that holds no range.
TEST_F(OSFileManagerTest, AKeptHandleServesOnlyTheFileTheNameStillLeadsTo) {
  const std::string name = dir / "a.dat";
  Create("a.dat")->Write("old", 3);
  auto reopen = [&](TBRNKeptHandle& kept, bool& takenUp) {
    auto stream = manager.OpenFile(name, false, kept);
    takenUp = kept.TakenUp();
    EXPECT_FALSE(kept.Held()) << "taken up or closed";
    char text[4] = {};
    stream->Read(text, 3);
    manager.CloseKeepingHandle(std::move(stream), kept);
    return std::string(text);
  };
  TBRNKeptHandle kept;
  manager.CloseKeepingHandle(Open("a.dat"), kept);
  ASSERT_TRUE(kept.Held());
  EXPECT_EQ(manager.Count(), 0) << "a kept handle is no open file";
  bool takenUp = false;
  EXPECT_EQ(reopen(kept, takenUp), "old");
  EXPECT_TRUE(takenUp) << "the unchanged file";
  {
    OtherProcess other;
    EXPECT_TRUE(other.Open(name, true)) << "no share lock is kept";
    EXPECT_TRUE(other.Close());
  }
  for (const char* change : {"replaced", "renamed away"}) {
    SCOPED_TRACE(change);
    ASSERT_TRUE(kept.Held());
    if (std::string(change) == "replaced") {
      manager.DeleteFile(name);
    } else {
      manager.RenameFile(name, dir / "a.Old");
    }
    WriteWholeFile(name, "new");
    EXPECT_EQ(reopen(kept, takenUp), "new");
    EXPECT_FALSE(takenUp);
    WriteWholeFile(name, "old");
  }
  // An opening the process holds besides, a range locked: nothing kept.
  auto other = Open("a.dat");
  manager.CloseKeepingHandle(Open("a.dat"), kept);
  EXPECT_FALSE(kept.Held()) << "another stream has the file";
  other.reset();
  auto locked = Open("a.dat");
  ASSERT_TRUE(locked->SetRangeLock(true, 100, 1));
  manager.CloseKeepingHandle(std::move(locked), kept);
  EXPECT_FALSE(kept.Held()) << "a range lock goes only with its opening";
  OtherProcess checker;
  ASSERT_TRUE(checker.Open(name, false));
  EXPECT_TRUE(checker.Lock(100, 1)) << "the range went with the close";
}

TEST_F(OSFileManagerTest, RenamingOntoAnExistingFileFailsAndBothKeepTheirContents) {
  WriteWholeFile(dir / "a.dat", "first");
  WriteWholeFile(dir / "b.dat", "second");
  EXPECT_EQ(FileError([&] { manager.RenameFile(dir / "a.dat", dir / "b.dat"); }),
            "File manager error (Cannot rename the file " + (dir / "a.dat") + " to " +
                (dir / "b.dat") + " (OS Error: " + OSErrorMessage(EEXIST) + "))");
  EXPECT_EQ(ReadWholeFile(dir / "a.dat"), "first");
  EXPECT_EQ(ReadWholeFile(dir / "b.dat"), "second");
}

TEST_F(OSFileManagerTest, MissingFilesGiveTheSystemsText) {
  EXPECT_EQ(FileError([&] { Open("none.dat"); }),
            "File manager error (Cannot open file " + (dir / "none.dat") +
                " (OS Error: " + OSErrorMessage(ENOENT) + "))");
  EXPECT_THAT(FileError([&] { manager.DeleteFile(dir / "none.dat"); }),
              HasSubstr("Cannot delete the file"));
  EXPECT_THAT(FileError([&] { manager.CreateFile(dir / "no/such/dir.dat", false, false, false); }),
              HasSubstr("Cannot create file"));
}

// OpenFileIfThere answers a missing name with no stream and leaves nothing
// behind; every other failure is the opening's error, as from OpenFile.
TEST_F(OSFileManagerTest, OpeningIfThereTellsAMissingFileFromAFailure) {
  EXPECT_EQ(manager.OpenFileIfThere(dir / "none.dat", false, false, false), nullptr);
  EXPECT_FALSE(manager.FileExists(dir / "none.dat"));
  EXPECT_EQ(manager.Count(), 0);

  WriteWholeFile(dir / "there.dat", "data");
  auto stream = manager.OpenFileIfThere(dir / "there.dat", false, false, false);
  ASSERT_NE(stream, nullptr);
  EXPECT_FALSE(stream->ReadOnly);
  char buffer[4];
  EXPECT_EQ(stream->Read(buffer, 4), 4);
  // A second opening of a file the process has open goes through its entry.
  EXPECT_NE(manager.OpenFileIfThere(dir / "there.dat", false, true, false), nullptr);
  EXPECT_EQ(FileError([&] { manager.OpenFileIfThere(dir / "there.dat", true, false, false); }),
            "File manager error (Access denied to the file " + (dir / "there.dat") + ")");

  // A path through a file is no missing file.
  EXPECT_EQ(FileError([&] { manager.OpenFileIfThere(dir / "there.dat/x", false, false, false); }),
            "File manager error (Cannot open file " + (dir / "there.dat/x") +
                " (OS Error: " + OSErrorMessage(ENOTDIR) + "))");
  // Nor is a file another process holds exclusively.
  OtherProcess other;
  WriteWholeFile(dir / "busy.dat", "");
  ASSERT_TRUE(other.Open(dir / "busy.dat", true));
  EXPECT_EQ(FileError([&] { manager.OpenFileIfThere(dir / "busy.dat", false, false, false); }),
            "File manager error (Cannot open file " + (dir / "busy.dat") +
                " (OS Error: " + OSErrorMessage(EBUSY) + "))");
}

TEST_F(OSFileManagerTest, AFileWithoutWriteBitsOpensReadOnly) {
  WriteWholeFile(dir / "r.dat", "data");
  chmod((dir / "r.dat").c_str(), 0444);
  auto stream = Open("r.dat");
  EXPECT_TRUE(stream->IsFileReadOnly());
  EXPECT_TRUE(stream->ReadOnly);
  EXPECT_THAT(FileError([&] { stream->Write("x", 1); }),
              HasSubstr("Cannot write to the file " + (dir / "r.dat") + " (OS Error: "));
  char buffer[4];
  EXPECT_EQ(stream->Read(buffer, 4), 4);
  // Range locks still work on a read-only opening.
  EXPECT_TRUE(stream->SetRangeLock(true, 0, 1));
  auto writable = Create("w.dat");
  EXPECT_FALSE(writable->IsFileReadOnly());
  EXPECT_FALSE(manager.OpenFile(dir / "w.dat", false, false, false)->ReadOnly);
  EXPECT_TRUE(manager.OpenFile(dir / "w.dat", false, true, false)->ReadOnly);
}

TEST_F(OSFileManagerTest, SizesAreSixtyFourBit) {
  const int64_t size = 5000000000;  // sparse on disk
  auto stream = Create("big.dat");
  stream->SetSize(size);
  EXPECT_EQ(stream->GetSize(), size);
  stream->SetPosition(size - 1);
  ASSERT_EQ(stream->Write("z", 1), 1);
  stream->SetPosition(size - 2);
  char bytes[3] = {};
  EXPECT_EQ(stream->Read(bytes, 3), 2);
  EXPECT_EQ(std::string(bytes, 2), std::string("\0z", 2));
  EXPECT_EQ(manager.GetFileSize(dir / "big.dat"), size);
}

TEST_F(OSFileManagerTest, ExclusiveAccessKeepsFilesAndLocksInTheProcess) {
  engine.ExclusiveFileAccess = true;
  EXPECT_TRUE(manager.GetExclusiveAccess());
  auto stream = Create("a.dat");
  OtherProcess other;
  // Share mode none: another process cannot even open it.
  EXPECT_FALSE(other.Open(dir / "a.dat", false));
  ASSERT_TRUE(stream->SetRangeLock(true, 0, 10));
  stream.reset();
  // The closed file stays registered with its locks...
  EXPECT_EQ(manager.Count(), 1);
  EXPECT_FALSE(Open("a.dat")->SetRangeLock(true, 5, 1));
  // ...which the system never saw.
  ASSERT_TRUE(other.Open(dir / "a.dat", false));
  EXPECT_TRUE(other.Lock(0, 10));
  ASSERT_TRUE(other.Close());

  // The setting is read at every call: files opened afterwards are shared.
  engine.ExclusiveFileAccess = false;
  auto b = Create("b.dat");
  EXPECT_TRUE(other.Open(dir / "b.dat", false));
}

TEST_F(OSFileManagerTest, AFailedRenameOfARegisteredFileKeepsItInTheTable) {
  engine.ExclusiveFileAccess = true;
  Create("a.dat").reset();  // closed, but registered
  WriteWholeFile(dir / "b.dat", "on disk only");
  EXPECT_THAT(FileError([&] { manager.RenameFile(dir / "a.dat", dir / "b.dat"); }),
              HasSubstr("Cannot rename the file"));
  int32_t index;
  EXPECT_TRUE(manager.FindFile(dir / "a.dat", index));
  EXPECT_EQ(manager.Count(), 1);
  EXPECT_NE(Open("a.dat"), nullptr);
}

TEST_F(OSFileManagerTest, LimitsOfTheManagers) {
  TBRNOSFileManager plain(nullptr);
  TBRNEngineLargeOSFileManager large(nullptr, &engine);
  EXPECT_EQ(plain.GetMaxTableFileSize(), 2000000000);
  EXPECT_EQ(manager.GetMaxRowsetFileSize(), 4000000000);
  EXPECT_EQ(large.GetMaxRowsetFileSize(), 128000000000);
  EXPECT_EQ(large.GetMaxTableFileSize(), 1000000000000);
  EXPECT_FALSE(plain.GetExclusiveAccess());
}

TEST_F(OSFileManagerTest, DirectoriesAreCreatedAndRemoved) {
  std::string deep = dir.Path + "\\a\\b\\c\\";
  EXPECT_TRUE(manager.ForceDirectory(deep));
  EXPECT_TRUE(manager.DirectoryExists(dir.Path + "/a/b/c"));
  EXPECT_TRUE(manager.ForceDirectory(deep));  // existing
  EXPECT_TRUE(manager.ForceDirectory(""));
  EXPECT_TRUE(manager.ForceDirectory("/"));
  EXPECT_FALSE(manager.RemoveDirectory(dir.Path + "/a"));  // not empty
  EXPECT_TRUE(manager.RemoveDirectory(dir.Path + "/a/b/c/"));
  EXPECT_FALSE(manager.DirectoryExists(dir.Path + "/a/b/c"));
  EXPECT_TRUE(manager.RemoveDirectory(""));
  WriteWholeFile(dir / "file", "x");
  EXPECT_FALSE(manager.ForceDirectory(dir.Path + "/file/sub"));
}

TEST_F(OSFileManagerTest, ARelativeDirectoryWithoutSeparatorIsCreated) {
  // Only "/" and drives count as roots; a bare name is a directory to make.
  std::string previous = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.Path.c_str()), 0);
  bool created = manager.ForceDirectory("rel");
  bool exists = std::filesystem::is_directory(dir / "rel");
  ASSERT_EQ(chdir(previous.c_str()), 0);
  EXPECT_TRUE(created);
  EXPECT_TRUE(exists);
}

TEST_F(OSFileManagerTest, NamesOnTheDisk) {
  WriteWholeFile(dir / "f.dat", "12345");
  std::filesystem::create_directory(dir / "sub.dat");
  EXPECT_TRUE(manager.FileExists(dir / "f.dat"));
  EXPECT_TRUE(manager.FileExists(dir / "sub.dat"));  // a directory counts
  EXPECT_EQ(manager.GetFileSize(dir / "f.dat"), 5);
  EXPECT_EQ(manager.GetFileSize(dir / "sub.dat"), 0);
  EXPECT_EQ(manager.GetFileSize(dir / "none"), 0);
  EXPECT_EQ(manager.GetFileModified(dir / "none"), 0);
  int64_t now = CurrentTimestamp(false);
  int64_t modified = manager.GetFileModified(dir / "f.dat");
  EXPECT_LE(std::abs(now - modified), 60000) << now << " " << modified;
  EXPECT_LE(std::abs(Open("f.dat")->GetFileModified() - modified), 1000);
}

TEST_F(OSFileManagerTest, MasksMatchAsOnThePlatform) {
  for (const char* file : {"a.dat", "B.DAT", "c.txt", "noext", "ab.dat"}) {
    WriteWholeFile(dir / file, "x");
  }
  std::filesystem::create_directory(dir / "d.dat");
  struct Case {
    const char* mask;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"*.dat", {"B.DAT", "a.dat", "ab.dat"}},
      {"?.dat", {"B.DAT", "a.dat"}},
      {"*.*", {"B.DAT", "a.dat", "ab.dat", "c.txt", "noext"}},
      {"noext.*", {"noext"}},
      {"A*", {"a.dat", "ab.dat"}},
  };
  for (const Case& c : cases) {
    TBRNStringsList list;
    manager.ListFiles(dir.Path + "\\" + c.mask, true, list);
    EXPECT_EQ(list.GetItems(), c.names) << c.mask;
  }
  TBRNStringsList missing;
  manager.ListFiles(dir / "none/*", true, missing);
  EXPECT_EQ(missing.GetCount(), 0);
}

// The folder sync shows itself only where it cannot be done: with the
// folder moved away, the flush that owes it fails, and once it is done no
// later flush syncs the folder again.
TEST_F(OSFileManagerTest, TheFirstFlushOfANewFileAlsoSyncsItsFolder) {
  std::filesystem::create_directory(dir / "sub");
  auto stream = manager.CreateFile(dir / "sub/a.dat", false, false, false);
  auto temporary = manager.CreateFile(dir / "sub/t.tmp", false, true, false);
  auto building = manager.CreateFile(dir / "sub/b.New", false, false, false);
  ASSERT_EQ(stream->Write("x", 1), 1);
  std::filesystem::rename(dir / "sub", dir / "moved");
  EXPECT_EQ(FileError([&] { stream->Flush(); }),
            "File manager error (Cannot flush the file " + (dir / "sub/a.dat") +
                " (OS Error: " + OSErrorMessage(ENOENT) + "))");
  temporary->Flush();  // a temporary file never needs its name after a crash
  // Nor does one that gets its name by a rename, which syncs the folder.
  building->LeaveNameToRename();
  building->Flush();
  std::filesystem::rename(dir / "moved", dir / "sub");
  stream->Flush();
  std::filesystem::rename(dir / "sub", dir / "moved");
  stream->Flush();
  std::filesystem::rename(dir / "moved", dir / "sub");
}

// The folder syncs a batch puts off: each noted folder synced once, at the
// outermost End, through the manager; a folder gone by then fails the End
// with the flush error of the first name noted there.
class FolderSyncCountingManager : public TBRNEngineOSFileManager {
 public:
  using TBRNEngineOSFileManager::TBRNEngineOSFileManager;
  void SyncFolderOf(const std::string& name) override {
    Synced.push_back(name);
    TBRNEngineOSFileManager::SyncFolderOf(name);
  }
  std::vector<std::string> Synced;
};

// Three new files of three bytes each, two in folder "sub" and one in
// "other", made in the calling thread's batch (if any) by `manager`.
struct ThreeNewFiles {
  ThreeNewFiles(TBRNFileManager& manager, const TempDirectory& dir) {
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_directory(dir / "other");
    a = manager.CreateFile(dir / "sub/a.dat", false, false, false);
    b = manager.CreateFile(dir / "sub/b.dat", false, false, false);
    c = manager.CreateFile(dir / "other/c.dat", false, false, false);
    for (auto* stream : All()) EXPECT_EQ(stream->Write("xyz", 3), 3);
  }
  std::vector<TBRNFileStream*> All() const { return {a.get(), b.get(), c.get()}; }
  std::unique_ptr<TBRNFileStream> a, b, c;
};

// Files flushed together sync on threads of their own, but the names of
// new files still go to the calling thread's batch (a worker thread has
// none and would sync each folder at once); a sync that fails on a worker
// reaches the caller as the file error, once every sync returned.
TEST_F(OSFileManagerTest, FilesFlushedTogetherLeaveTheirNamesToTheCallersBatch) {
  FolderSyncCountingManager counting{nullptr, &engine};
  {
    TBRNFolderSyncBatch batch;
    ThreeNewFiles files{counting, dir};
    FlushFilesTogether(files.All());
    EXPECT_TRUE(counting.Synced.empty());
    batch.End();
    EXPECT_THAT(counting.Synced, ElementsAre(dir / "sub/a.dat", dir / "other/c.dat"));
    // Synced once: neither a later flush nor a later group owes them.
    FlushFilesTogether({files.a.get(), files.c.get()});
    EXPECT_EQ(counting.Synced.size(), 2u);
  }
  // A device that cannot be synced, on a worker thread between two files.
  auto a = counting.OpenFile(dir / "sub/a.dat", false, false, false);
  auto device = counting.OpenFile("/dev/null", false, false, false);
  auto c = counting.OpenFile(dir / "other/c.dat", false, false, false);
  EXPECT_EQ(FileError([&] { FlushFilesTogether({a.get(), device.get(), c.get()}); }),
            "File manager error (Cannot flush the file /dev/null (OS Error: " +
                OSErrorMessage(EINVAL) + "))");
  FlushFilesTogether({});
}

// Flushed together with their batch, the names' folder syncs run beside
// the contents' and end the batch: each folder once; a name made after
// it is synced at once, not noted in a batch that is done; an
// inner batch leaves its names to the outer one; a folder that cannot be
// synced reaches the caller.
TEST_F(OSFileManagerTest, FilesFlushedTogetherWithTheirBatchEndIt) {
  FolderSyncCountingManager counting{nullptr, &engine};
  {
    TBRNFolderSyncBatch batch;
    ThreeNewFiles files{counting, dir};
    FlushFilesTogether(files.All(), batch);
    EXPECT_THAT(counting.Synced, ElementsAre(dir / "sub/a.dat", dir / "other/c.dat"));
    // The thread has no batch open any more: a name made now is synced
    // by its own flush, never noted in the batch that is done.
    EXPECT_FALSE(TBRNFolderSyncBatch::Defer(&counting, dir / "sub/late.dat"));
    batch.End();
    EXPECT_EQ(counting.Synced.size(), 2u);
  }
  counting.Synced.clear();
  {
    TBRNFolderSyncBatch outer;
    auto e = counting.CreateFile(dir / "sub/e.dat", false, false, false);
    {
      TBRNFolderSyncBatch inner;
      auto f = counting.CreateFile(dir / "other/f.dat", false, false, false);
      FlushFilesTogether({e.get(), f.get()}, inner);
      EXPECT_TRUE(counting.Synced.empty());
    }
    outer.End();
    EXPECT_THAT(counting.Synced, ElementsAre(dir / "sub/e.dat", dir / "other/f.dat"));
  }
  {
    TBRNFolderSyncBatch batch;
    auto g = counting.CreateFile(dir / "sub/g.dat", false, false, false);
    std::filesystem::rename(dir / "sub", dir / "moved");
    EXPECT_EQ(FileError([&] { FlushFilesTogether({g.get()}, batch); }),
              "File manager error (Cannot flush the file " + (dir / "sub/g.dat") +
                  " (OS Error: " + OSErrorMessage(ENOENT) + "))");
    std::filesystem::rename(dir / "moved", dir / "sub");
  }
}

// Groups flushed from many threads at once share the process's sync
// workers (more groups and syncs than there are workers): every caller
// returns only once each of its own syncs did, with its own group's
// failure and no other's.
TEST_F(OSFileManagerTest, GroupsFlushedFromManyThreadsAtOnceEachGetTheirOwnOutcome) {
  constexpr int kThreads = 24;
  constexpr int kRounds = 4;
  std::vector<std::vector<std::unique_ptr<TBRNFileStream>>> files(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int f = 0; f < 1 + t % 5; ++f) {
      files[t].push_back(Create("g" + std::to_string(t) + "_" + std::to_string(f) + ".dat"));
      ASSERT_EQ(files[t].back()->Write("xyz", 3), 3);
    }
  const std::string deviceError =
      "600 File manager error (Cannot flush the file /dev/null (OS Error: " + OSErrorMessage(EINVAL) +
      "))";
  std::vector<std::string> outcomes(size_t(kThreads * kRounds));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Every third thread's group holds a device that cannot be synced,
      // last, where a worker takes it.
      auto device = t % 3 == 0 ? manager.OpenFile("/dev/null", false, false, false) : nullptr;
      for (int round = 0; round < kRounds; ++round) {
        std::vector<TBRNFileStream*> group;
        for (const auto& file : files[t]) group.push_back(file.get());
        if (device != nullptr) group.push_back(device.get());
        std::string& outcome = outcomes[size_t(t * kRounds + round)];
        try {
          FlushFilesTogether(group);
        } catch (const EBRNException& e) {
          outcome = std::to_string(e.ErrorCode) + " " + e.ErrorMessage;
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t)
    for (int round = 0; round < kRounds; ++round)
      EXPECT_EQ(outcomes[size_t(t * kRounds + round)], t % 3 == 0 ? deviceError : "")
          << "thread " << t << ", round " << round;
}

// A fork after groups were flushed here, the sync workers kept and
// waiting, leaves a child that flushes groups of its own: it has no
// workers (threads are not copied) and holds no lock of theirs. An alarm
// ends a child that hangs. (No thread of this process runs at the fork:
// under the sanitizers a thread allocating then leaves the child without
// its allocator.)
TEST_F(OSFileManagerTest, AForkAfterGroupsWereFlushedLeavesAChildThatFlushesGroups) {
  // The thread sanitizer refuses thread starts in a forked child of a
  // process with threads; the other sanitized pass runs this case.
  if (brn::test::kThreadSanitizer) GTEST_SKIP() << "no threads in a forked child under TSan";
  std::vector<std::unique_ptr<TBRNFileStream>> parent;
  for (int f = 0; f < 3; ++f) parent.push_back(Create("parent" + std::to_string(f) + ".dat"));
  constexpr int kChildren = 8;
  for (int i = 0; i < kChildren; ++i) {
    FlushFilesTogether({parent[0].get(), parent[1].get(), parent[2].get()});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);
      int rc = 1;
      try {
        TBRNFolderSyncBatch names;
        std::vector<std::unique_ptr<TBRNFileStream>> own;
        std::vector<TBRNFileStream*> group;
        for (int f = 0; f < 3; ++f) {
          own.push_back(Create("child" + std::to_string(i) + "_" + std::to_string(f) + ".dat"));
          group.push_back(own.back().get());
        }
        FlushFilesTogether(group, names);
        FlushFilesTogether(group);
        rc = 0;
      } catch (...) {
      }
      _exit(rc);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << i << " status " << status;
    // The parent's workers serve it as before.
    FlushFilesTogether({parent[0].get(), parent[1].get(), parent[2].get()});
  }
}

TEST_F(OSFileManagerTest, ABatchSyncsEachFolderOnceWhenItEnds) {
  FolderSyncCountingManager counting{nullptr, &engine};
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_directory(dir / "other");
  {
    TBRNFolderSyncBatch batch;
    auto a = counting.CreateFile(dir / "sub/a.dat", false, false, false);
    auto b = counting.CreateFile(dir / "sub/b.dat", false, false, false);
    auto building = counting.CreateFile(dir / "sub/c.New", false, false, false);
    auto d = counting.CreateFile(dir / "other/d.dat", false, false, false);
    building->LeaveNameToRename();
    building->Flush();
    building.reset();
    {
      TBRNFolderSyncBatch inner;  // joins the outer batch
      // With the folder moved away, nothing put off can fail yet.
      std::filesystem::rename(dir / "sub", dir / "moved");
      a->Flush();
      b->Flush();
      std::filesystem::rename(dir / "moved", dir / "sub");
      counting.RenameFile(dir / "sub/c.New", dir / "sub/c.dat");
      d->Flush();
      inner.End();
      EXPECT_TRUE(counting.Synced.empty());
    }
    EXPECT_TRUE(counting.Synced.empty());
    batch.End();
    EXPECT_THAT(counting.Synced, ElementsAre(dir / "sub/a.dat", dir / "other/d.dat"));
    batch.End();  // nothing the second time
    EXPECT_EQ(counting.Synced.size(), 2u);
    // The names noted were flushed: later flushes sync nothing.
    a->Flush();
    d->Flush();
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "sub/c.dat"));

  counting.Synced.clear();
  {
    TBRNFolderSyncBatch batch;
    auto e = counting.CreateFile(dir / "sub/e.dat", false, false, false);
    auto f = counting.CreateFile(dir / "other/f.dat", false, false, false);
    e->Flush();
    f->Flush();
    std::filesystem::rename(dir / "sub", dir / "moved");
    EXPECT_EQ(FileError([&] { batch.End(); }),
              "File manager error (Cannot flush the file " + (dir / "sub/e.dat") +
                  " (OS Error: " + OSErrorMessage(ENOENT) + "))");
    // The other folder was synced all the same.
    EXPECT_THAT(counting.Synced, ElementsAre(dir / "sub/e.dat", dir / "other/f.dat"));
    std::filesystem::rename(dir / "moved", dir / "sub");
  }

  // A batch left without End syncs what it noted and reports nothing; the
  // thread then syncs at once again.
  counting.Synced.clear();
  auto g = counting.CreateFile(dir / "sub/g.dat", false, false, false);
  {
    TBRNFolderSyncBatch batch;
    auto h = counting.CreateFile(dir / "other/h.dat", false, false, false);
    h->Flush();
    std::filesystem::rename(dir / "other", dir / "gone");
  }
  EXPECT_THAT(counting.Synced, ElementsAre(dir / "other/h.dat"));
  std::filesystem::rename(dir / "sub", dir / "moved");
  EXPECT_THAT(FileError([&] { g->Flush(); }), HasSubstr(dir / "sub/g.dat"));
  std::filesystem::rename(dir / "moved", dir / "sub");
  std::filesystem::rename(dir / "gone", dir / "other");
}

// A temporary file goes with its last stream, held exclusively or not; a
// file that is not temporary stays, and the name of a deleted temporary
// file takes a new file again.
TEST_F(OSFileManagerTest, ATemporaryFileGoesWithItsLastStream) {
  struct Case {
    const char* name;
    bool exclusive, temporary;
  };
  const Case cases[] = {
      {"held.tmp", true, true}, {"shared.tmp", false, true}, {"kept.dat", true, false}};
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      auto stream = manager.CreateFile(dir / c.name, c.exclusive, c.temporary, false);
      ASSERT_EQ(stream->Write("abc", 3), 3) << c.name;
      EXPECT_EQ(ReadWholeFile(dir / c.name), "abc") << c.name;
      stream.reset();
      EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.temporary) << c.name << " " << round;
      EXPECT_EQ(manager.FileExists(dir / c.name), !c.temporary) << c.name << " " << round;
    }
  }
}

// A scratch file keeps off the disk until it outgrows the memory it may
// take; either way it reads as a file would and goes with its stream.
TEST_F(OSFileManagerTest, AScratchFileReachesTheDiskOnlyWhenItOutgrowsMemory) {
  constexpr int64_t kLimit = TBRNFileManager::kScratchBytesInMemory;
  struct Case {
    const char* name;
    int64_t size;
    bool onDisk;
  };
  const Case cases[] = {
      {"small.tmp", 96, false}, {"full.tmp", kLimit, false}, {"large.tmp", kLimit + 1, true}};
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    auto stream = manager.CreateScratchFile(path);
    std::string bytes(size_t(c.size - 1), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 23);
    ASSERT_EQ(stream->Write(bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name << ": one byte short of its size";
    ASSERT_EQ(stream->Write("!", 1), 1);
    bytes += '!';
    EXPECT_EQ(std::filesystem::exists(path), c.onDisk) << c.name;
    if (c.onDisk) {
      EXPECT_EQ(ReadWholeFile(path), bytes) << c.name;
    }
    EXPECT_TRUE(manager.FileExists(path)) << c.name;
    EXPECT_EQ(manager.GetFileSize(path), c.size) << c.name;
    EXPECT_EQ(stream->GetSize(), c.size) << c.name;
    std::string back(bytes.size(), ' ');
    stream->SetPosition(0);
    ASSERT_EQ(stream->Read(back.data(), int32_t(back.size())), int32_t(back.size())) << c.name;
    EXPECT_EQ(back, bytes) << c.name;
    char tail[4] = {};
    EXPECT_EQ(stream->ReadAt(c.size - 2, tail, 4), 2) << c.name;
    EXPECT_EQ(std::string(tail, 2), bytes.substr(bytes.size() - 2)) << c.name;
    // No other opening shares it, in this process or another.
    EXPECT_THAT(FileError([&] { manager.OpenFile(path, false, true, false); }),
                HasSubstr("Access denied"))
        << c.name;
    // Its range locks are the process's own.
    EXPECT_TRUE(stream->SetRangeLock(true, 128000000010, 16)) << c.name;
    EXPECT_FALSE(stream->SetRangeLock(true, 128000000012, 1)) << c.name;
    stream->Flush();
    stream.reset();
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    EXPECT_FALSE(manager.FileExists(path)) << c.name;
  }
}

// Where the file cannot be made on disk, the write that outgrows the memory
// fails with the file error and the file stays as it was, in memory.
TEST_F(OSFileManagerTest, AScratchFileThatCannotReachTheDiskFailsTheWriteThatOutgrowsMemory) {
  const std::string path = dir / "missing-folder/scratch.tmp";
  auto stream = manager.CreateScratchFile(path);
  ASSERT_EQ(stream->Write("header", 6), 6);
  const std::string big(size_t(TBRNFileManager::kScratchBytesInMemory), 'x');
  EXPECT_THAT(FileError([&] { stream->Write(big.data(), int32_t(big.size())); }),
              HasSubstr("scratch.tmp"));
  EXPECT_EQ(stream->GetSize(), 6);
  char back[6] = {};
  EXPECT_EQ(stream->ReadAt(0, back, 6), 6);
  EXPECT_EQ(std::string(back, 6), "header");
  EXPECT_THAT(FileError([&] { stream->SetSize(TBRNFileManager::kScratchBytesInMemory + 1); }),
              HasSubstr("scratch.tmp"));
  EXPECT_EQ(stream->GetSize(), 6);
}

// The same random writes, size changes, seeks and reads on a scratch file
// and on a plain file give the same bytes, before and after the scratch
// file leaves memory.
TEST_F(OSFileManagerTest, AScratchFileReadsAsAPlainFileUnderRandomChanges) {
  constexpr int64_t kLimit = TBRNFileManager::kScratchBytesInMemory;
  std::mt19937 random(20261212);
  for (int round = 0; round < 6; ++round) {
    const std::string scratchPath = dir / ("scratch" + std::to_string(round));
    auto scratch = manager.CreateScratchFile(scratchPath);
    auto plain = manager.CreateFile(dir / ("plain" + std::to_string(round)), true, true, false);
    // Later rounds reach further, so that some cross the limit.
    const int64_t reach = kLimit / 4 * (round + 1);
    int64_t peak = 0;  // the furthest end any change asked for
    for (int step = 0; step < 200; ++step) {
      const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
      const int64_t offset = int64_t(random() % uint64_t(reach));
      const int32_t length = int32_t(random() % 9000);
      switch (random() % 5) {
        case 0:
        case 1: {
          std::string bytes(size_t(length), '\0');
          for (char& b : bytes) b = char(random());
          scratch->SetPosition(offset);
          plain->SetPosition(offset);
          ASSERT_EQ(scratch->Write(bytes.data(), length), plain->Write(bytes.data(), length))
              << where;
          peak = std::max(peak, offset + length);
          break;
        }
        case 2:
          scratch->SetSize(offset);
          plain->SetSize(offset);
          peak = std::max(peak, offset);
          break;
        case 3: {
          std::string a(size_t(length), 'a'), b(size_t(length), 'a');
          ASSERT_EQ(scratch->ReadAt(offset, a.data(), length),
                    plain->ReadAt(offset, b.data(), length))
              << where;
          EXPECT_TRUE(a == b) << where;
          break;
        }
        default: {
          std::string a(size_t(length), 'a'), b(size_t(length), 'a');
          ASSERT_EQ(scratch->Seek(0, offset), plain->Seek(0, offset)) << where;
          ASSERT_EQ(scratch->Read(a.data(), length), plain->Read(b.data(), length)) << where;
          EXPECT_TRUE(a == b) << where;
          ASSERT_EQ(scratch->GetPosition(), plain->GetPosition()) << where;
          break;
        }
      }
      ASSERT_EQ(scratch->GetSize(), plain->GetSize()) << where;
    }
    const int64_t size = plain->GetSize();
    std::string a(size_t(size), 'a'), b(size_t(size), 'b');
    ASSERT_EQ(scratch->ReadAt(0, a.data(), int32_t(size)), size);
    ASSERT_EQ(plain->ReadAt(0, b.data(), int32_t(size)), size);
    EXPECT_TRUE(a == b) << "round " << round;
    EXPECT_EQ(std::filesystem::exists(scratchPath), peak > kLimit)
        << "round " << round << " peak " << peak;
  }
}

TEST(OSFileLayerTest, FolderSyncFindsTheFolderOfAnyPath) {
  TempDirectory dir;
  struct Case {
    std::string path;
    bool synced;
  };
  const Case cases[] = {{dir / "a.dat", true},
                        {"a.dat", true},  // the current folder
                        {"/a.dat", true},
                        {dir / "none/a.dat", false}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(OSSyncDirectoryOf(c.path.c_str()), c.synced) << c.path;
    if (!c.synced) {
      EXPECT_EQ(errno, ENOENT) << c.path;
    }
  }
}

TEST(OSFileLayerTest, EmptyRangesAndBadRangesNeverReachTheSystem) {
  TempDirectory dir;
  std::string path = dir / "a.dat";
  TOSFileHandle handle = OSOpenFile(path.c_str(), true, false, false);
  ASSERT_NE(handle, InvalidOSFileHandle);
  // A length of 0 would lock to infinity.
  EXPECT_TRUE(OSLockFileRange(handle, 5, 0));
  OtherProcess other;
  ASSERT_TRUE(other.Open(path, false));
  EXPECT_TRUE(other.Lock(5, 1000));
  EXPECT_FALSE(OSLockFileRange(handle, -1, 1));
  EXPECT_FALSE(OSLockFileRange(handle, INT64_MAX, 2));
  EXPECT_TRUE(OSLockFileRange(handle, INT64_MAX, 1));
  EXPECT_TRUE(OSCloseFile(handle));
}

// Creating cuts an existing file to nothing (an empty one is left as it
// is), and still refuses a folder and a file another process holds
// exclusively, whose contents stay.
TEST(OSFileLayerTest, CreatingEmptiesTheFileButNeverAFolderOrAHeldFile) {
  TempDirectory dir;
  std::string full = dir / "full.dat", empty = dir / "empty.dat", held = dir / "held.dat";
  WriteWholeFile(full, "old contents");
  WriteWholeFile(empty, "");
  WriteWholeFile(held, "kept");
  for (const std::string& path : {full, empty}) {
    TOSFileHandle handle = OSOpenFile(path.c_str(), true, false, false);
    ASSERT_NE(handle, InvalidOSFileHandle) << path;
    EXPECT_EQ(OSGetFileSize(handle), 0) << path;
    EXPECT_EQ(OSWriteFileAt(handle, "new", 3, 0), 3) << path;
    EXPECT_TRUE(OSCloseFile(handle));
    EXPECT_EQ(ReadWholeFile(path), "new") << path;
  }
  errno = 0;
  EXPECT_EQ(OSOpenFile(dir.Path.c_str(), false, true, false), InvalidOSFileHandle);
  EXPECT_EQ(errno, EISDIR);
  OtherProcess other;
  ASSERT_TRUE(other.Open(held, true));
  errno = 0;
  EXPECT_EQ(OSOpenFile(held.c_str(), true, false, false), InvalidOSFileHandle);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(ReadWholeFile(held), "kept");
}

// A read-only opening holds a shared lock, a writable one an exclusive lock;
// a closed handle locks nothing.
TEST(OSFileLayerTest, ReadOnlyOpeningsShareARangeAndWritableOnesExcludeThem) {
  TempDirectory dir;
  std::string path = dir / "a.dat";
  TOSFileHandle writable = OSOpenFile(path.c_str(), true, false, false);
  TOSFileHandle reader = OSOpenFile(path.c_str(), false, true, false);
  TOSFileHandle otherReader = OSOpenFile(path.c_str(), false, true, false);
  ASSERT_NE(writable, InvalidOSFileHandle);
  ASSERT_NE(reader, InvalidOSFileHandle);
  ASSERT_NE(otherReader, InvalidOSFileHandle);
  EXPECT_TRUE(OSLockFileRange(reader, 0, 10));
  EXPECT_TRUE(OSLockFileRange(otherReader, 5, 10));
  EXPECT_FALSE(OSLockFileRange(writable, 9, 1));
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(OSLockFileRange(writable, 15, 5));
  EXPECT_FALSE(OSLockFileRange(reader, 19, 1));
  EXPECT_TRUE(OSUnlockFileRange(reader, 0, 10));
  EXPECT_TRUE(OSUnlockFileRange(otherReader, 5, 10));
  EXPECT_TRUE(OSLockFileRange(writable, 0, 10));
  EXPECT_TRUE(OSCloseFile(otherReader));
  EXPECT_FALSE(OSLockFileRange(otherReader, 30, 1));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(OSCloseFile(reader));
  EXPECT_TRUE(OSCloseFile(writable));
}

}  // namespace
}  // namespace brn
