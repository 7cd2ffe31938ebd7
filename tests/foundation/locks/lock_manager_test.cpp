#include "foundation/locks/lock_manager.h"
#include "foundation/locks/lock_wait_stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/file_test_support.h"
#include "foundation/files/fault_file_manager.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/test_lockable.h"
#include "foundation/test_support.h"
#include "foundation/text/environment.h"
#include "foundation/wait_test_support.h"

namespace brn {
namespace {

using testing::CaughtError;
using testing::ConfigurationObject;
using testing::TestLockable;
using testing::TestLockManager;

// A forked process with its own file manager (and so its own open file):
// it runs its part, reports one integer through a pipe and then waits to be
// told to exit or to be killed.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int32_t()>& body) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      // The child never returns into the test runner, also when its part
      // throws: it would run the remaining tests a second time.
      int32_t result = -1;
      try {
        result = body();
      } catch (...) {
        _exit(3);
      }
      if (write(up[1], &result, sizeof result) != sizeof result) _exit(2);
      char c;
      while (read(down[0], &c, 1) < 0) {
      }
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    fromChild_ = up[0];
    toChild_ = down[1];
  }
  ~ChildProcess() {
    Finish();
    close(fromChild_);
    close(toChild_);
  }
  int32_t Result() {
    int32_t result = -1;
    if (read(fromChild_, &result, sizeof result) != sizeof result) return -1;
    return result;
  }
  void Finish() {
    if (pid_ <= 0) return;
    char c = 'x';
    (void)!write(toChild_, &c, 1);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fromChild_ = -1, toChild_ = -1;
};

// Opens a session in a forked child with its own file manager, and so its own
// open file. The objects stay alive until the child exits (it leaves with
// _exit, so nothing is freed or reported).
TestLockManager* openInChild(const std::string& lockFile) {
  auto* environment = new TBRNEnvironment;
  auto* files = new TBRNOSFileManager(environment);
  auto* owner = new TestLockable(ConfigurationObject());
  auto* manager = new TestLockManager(owner, files);
  manager->SetLockFileName(lockFile);
  manager->Open();
  return manager;
}

class LockManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { lockFile_ = temp_ / "config.BRNLck"; }

  std::unique_ptr<TestLockManager> openManager(TBRNFileManager& files, TestLockable& owner) {
    auto manager = std::make_unique<TestLockManager>(&owner, &files);
    manager->SetLockFileName(lockFile_);
    manager->Open();
    return manager;
  }

  TBRNEnvironment environment_;
  TBRNOSFileManager files_{&environment_};
  TestLockable config_ = ConfigurationObject();
  // An object with a shared range and a one-byte transaction range.
  TestLockable table_{"table", "Orders", 20000, 4096, 30000, 1};
  testing::TempDirectory temp_;
  std::string dir_ = temp_.Path, lockFile_;
};

TEST_F(LockManagerTest, SlotsAreHandedOutLowestFreeAcrossProcesses) {
  auto first = openManager(files_, config_);
  EXPECT_EQ(first->Slot, 1);
  EXPECT_TRUE(std::filesystem::exists(lockFile_));

  auto slotInChild = [this] { return openInChild(lockFile_)->Slot; };
  {
    ChildProcess second(slotInChild);
    EXPECT_EQ(second.Result(), 2);
    // Within this process too: a second session never shares a slot.
    auto third = openManager(files_, config_);
    EXPECT_EQ(third->Slot, 3);
    first->Close();
    ChildProcess fourth(slotInChild);
    EXPECT_EQ(fourth.Result(), 1);
  }
  // Both children are gone: their slots are free again without any clean-up.
  ChildProcess fifth(slotInChild);
  EXPECT_EQ(fifth.Result(), 1);
}

TEST_F(LockManagerTest, ASlotOfADeadProcessIsFreeAfterSigkill) {
  ChildProcess holder([this] {
    TestLockManager* manager = openInChild(lockFile_);
    auto* table = new TestLockable("table", "Orders", 20000, 4096, 30000, 1);
    manager->LockObject(table, ltExclusive, 0);
    return manager->Slot;
  });
  EXPECT_EQ(holder.Result(), 1);
  auto mine = openManager(files_, config_);
  EXPECT_EQ(mine->Slot, 2);
  table_.RetryCount = 0;
  EXPECT_THROW(mine->LockObject(&table_, ltShared, 0), EBRNException);
  holder.Kill();
  EXPECT_TRUE(mine->LockObject(&table_, ltShared, 0));
  auto again = openManager(files_, config_);
  EXPECT_EQ(again->Slot, 1);
}

TEST_F(LockManagerTest, HandedOverSlotThatIsTakenFailsInsteadOfSharing) {
  auto first = openManager(files_, config_);
  TestLockManager second(&config_, &files_);
  second.SetLockFileName(lockFile_);
  second.Slot = first->Slot;
  EXPECT_EQ(CaughtError([&] { second.Open(); }).ErrorCode, TBRNLockManager::kNoFreeSlotError)
      << "opened on a slot held by another session";
  EXPECT_FALSE(second.Opened);
  EXPECT_FALSE(second.LockFile);
}

TEST_F(LockManagerTest, AllSlotsTakenRaisesTheSessionsError) {
  auto first = openManager(files_, config_);
  first->MaxSlots = 2;
  auto second = std::make_unique<TestLockManager>(&config_, &files_);
  second->MaxSlots = 2;
  second->SetLockFileName(lockFile_);
  second->Open();
  TestLockManager third(&config_, &files_);
  third.MaxSlots = 2;
  third.SetLockFileName(lockFile_);
  EBRNException e = CaughtError([&] { third.Open(); });
  EXPECT_EQ(e.ErrorCode, 507);
  EXPECT_EQ(e.ErrorMessage, "All 2 session slots in the lock file " + lockFile_ + " are in use");
}

TEST_F(LockManagerTest, SharedHoldersBlockAnExclusiveRequestWithTheLockError) {
  auto a = openManager(files_, config_);
  auto b = openManager(files_, config_);
  auto c = openManager(files_, config_);
  TestLockable tableA = table_, tableB = table_, tableC = table_;  // each session's copy
  EXPECT_TRUE(a->LockObject(&tableA, ltShared, -1));
  EXPECT_TRUE(b->LockObject(&tableB, ltShared, -1));
  EXPECT_FALSE(a->LockObject(&tableA, ltShared, -1)) << "already held: nothing needed";
  EBRNException e = CaughtError([&] { c->LockObject(&tableC, ltExclusive, -1); });
  EXPECT_EQ(e.ErrorCode, 300);
  EXPECT_EQ(e.ErrorMessage, "Cannot lock the table Orders for exclusive access");
  EXPECT_EQ(tableC.HeldLocks, 0);
  a->UnlockObject(&tableA, ltShared);
  b->UnlockObject(&tableB, ltShared);
  EXPECT_TRUE(c->LockObject(&tableC, ltExclusive, -1));
  EXPECT_EQ(tableC.HeldLocks, LockTypeBit(ltExclusive));
  // Exclusive covers read, write and transaction.
  EXPECT_FALSE(c->LockObject(&tableC, ltRead, -1));
  EXPECT_FALSE(c->LockObject(&tableC, ltTransaction, -1));
  EXPECT_EQ(tableC.TransactionLockCount, 0);
  // A shared request of the holder itself is refused while it holds exclusive.
  EXPECT_THROW(c->LockObject(&tableC, ltShared, -1), EBRNException);
}

TEST_F(LockManagerTest, TransactionLocksNestAndWriteNeedsDepthOne) {
  auto a = openManager(files_, config_);
  auto b = openManager(files_, config_);
  TestLockable tableA = table_, tableB = table_;
  EXPECT_TRUE(a->LockObject(&tableA, ltTransaction, -1));
  EXPECT_TRUE(a->LockObject(&tableA, ltWrite, -1));
  a->UnlockObject(&tableA, ltWrite);
  EXPECT_FALSE(a->LockObject(&tableA, ltTransaction, -1));
  EXPECT_EQ(tableA.TransactionLockCount, 2);
  EXPECT_FALSE(a->LockObject(&tableA, ltWrite, -1)) << "write only at nesting depth 1";
  EXPECT_EQ(tableA.HeldLocks, LockTypeBit(ltTransaction));

  EXPECT_THROW(b->LockObject(&tableB, ltTransaction, 0), EBRNException);
  EXPECT_EQ(tableB.TransactionLockCount, 0) << "the count goes back down on failure";

  a->UnlockObject(&tableA, ltTransaction);
  EXPECT_EQ(tableA.TransactionLockCount, 1);
  EXPECT_THROW(b->LockObject(&tableB, ltTransaction, 0), EBRNException) << "still held";
  a->UnlockObject(&tableA, ltTransaction);
  EXPECT_EQ(tableA.TransactionLockCount, 0);
  EXPECT_EQ(tableA.HeldLocks, 0);
  EXPECT_TRUE(b->LockObject(&tableB, ltTransaction, 0));
}

TEST_F(LockManagerTest, WriteWaitsForReadersOfOtherSessions) {
  auto reader = openManager(files_, config_);
  auto writer = openManager(files_, config_);
  TestLockable readerCopy = table_, writerCopy = table_;
  EXPECT_TRUE(reader->LockObject(&readerCopy, ltRead, -1));
  EXPECT_TRUE(writer->LockObject(&writerCopy, ltTransaction, -1));
  EXPECT_THROW(writer->LockObject(&writerCopy, ltWrite, -1), EBRNException);
  // A writer that gave up leaves no mark behind: readers come in at once.
  auto another = openManager(files_, config_);
  TestLockable anotherCopy = table_;
  EXPECT_TRUE(another->LockObject(&anotherCopy, ltRead, 0));
  another->UnlockObject(&anotherCopy, ltRead);
  reader->UnlockObject(&readerCopy, ltRead);
  EXPECT_TRUE(writer->LockObject(&writerCopy, ltWrite, -1));
}

// The mark of an Exclusive request that waits (another process's, held
// here by a child) keeps later Exclusive requests behind it, so that the
// waiting one is not overtaken; a Write request, which only the holder of
// the Transaction range makes, takes a range no reader holds at once.
TEST_F(LockManagerTest, AWaitingExclusiveRequestHoldsOffLaterOnesButNotTheWriter) {
  const std::string lockFile = lockFile_;
  // Write and Exclusive share the range, and so the mark.
  ASSERT_EQ(table_.GetLockOffset(ltWrite), table_.GetLockOffset(ltExclusive));
  const int64_t mark = TBRNLockManager::kWritePendingBase + table_.GetLockOffset(ltExclusive);
  // The lock file exists before the child opens it.
  auto manager = openManager(files_, config_);
  ChildProcess waiting([lockFile, mark] {
    auto* files = new TBRNOSFileManager(new TBRNEnvironment);
    TBRNFileStream* stream = files->OpenFile(lockFile, false, false, true).release();
    return stream->SetRangeLock(true, mark, 1) ? 1 : 0;
  });
  ASSERT_EQ(waiting.Result(), 1);
  TestLockable table = table_;
  table.RetryCount = 0;
  EXPECT_TRUE(manager->LockObject(&table, ltTransaction, 0));
  EXPECT_TRUE(manager->LockObject(&table, ltWrite, 0));
  manager->UnlockObject(&table, ltWrite);
  manager->UnlockObject(&table, ltTransaction);
  EXPECT_THROW(manager->LockObject(&table, ltExclusive, 0), EBRNException);
  waiting.Finish();
  EXPECT_TRUE(manager->LockObject(&table, ltExclusive, 0));
}

// The Read locks of the sessions of one process are held in the system
// together: another process's writer waits until the last of them has
// gone, also when the first reader's session ended meanwhile; and a session
// of another process that takes the ended session's slot reads at once.
TEST_F(LockManagerTest, ReadersOfOneProcessKeepAnotherProcessesWriterOutUntilTheLastLeaves) {
  auto a = openManager(files_, config_);
  auto b = openManager(files_, config_);
  ASSERT_EQ(a->Slot, 1);
  TestLockable tableA = table_, tableB = table_;
  ASSERT_TRUE(a->LockObject(&tableA, ltRead, -1));
  ASSERT_TRUE(b->LockObject(&tableB, ltRead, -1));
  a->UnlockObject(&tableA, ltRead);
  a.reset();
  // Bit 1: the child read in slot 1; bit 2: its writer was kept out.
  const std::string lockFile = lockFile_;
  const TestLockable table = table_;
  auto readThenTryWrite = [lockFile, table] {
    TestLockManager* manager = openInChild(lockFile);
    int32_t result = manager->Slot == 1 ? 0 : 8;
    auto* reader = new TestLockable(table);
    reader->RetryCount = 0;
    try {
      if (manager->LockObject(reader, ltRead, 0)) result |= 1;
      manager->UnlockObject(reader, ltRead);
    } catch (const EBRNException&) {
    }
    auto* writer = new TestLockable(table);
    writer->RetryCount = 0;
    try {
      manager->LockObject(writer, ltTransaction, 0);
      manager->LockObject(writer, ltWrite, 0);
    } catch (const EBRNException&) {
      result |= 2;
    }
    return result;
  };
  {
    ChildProcess child(readThenTryWrite);
    EXPECT_EQ(child.Result(), 1 | 2);
  }
  b->UnlockObject(&tableB, ltRead);
  ChildProcess child(readThenTryWrite);
  EXPECT_EQ(child.Result(), 1);
}

// Reader sessions (each its own manager on files) that hold the object's
// Read (or Shared) lock 3 ms and come back at once, staggered so that one of them holds
// it at every moment, until stop; reads counts the finished ones.
class ReaderStream {
 public:
  ReaderStream(TBRNFileManager& files, const std::string& lockFile, const TestLockable& object,
               int sessions, uint8_t lockType = ltRead) {
    for (int i = 0; i < sessions; ++i) {
      auto manager = std::make_unique<TestLockManager>(&owner_, &files);
      manager->SetLockFileName(lockFile);
      manager->Open();
      managers_.push_back(std::move(manager));
    }
    for (int i = 0; i < sessions; ++i) {
      threads_.emplace_back([this, i, object, lockType] {
        TestLockable copy = object;
        copy.RetryCount = 1000000;
        copy.RetryDelay = 1;
        std::this_thread::sleep_for(std::chrono::microseconds(500 * i));
        while (!stop_.load()) {
          managers_[size_t(i)]->LockObject(&copy, lockType, -1);
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          managers_[size_t(i)]->UnlockObject(&copy, lockType);
          reads.fetch_add(1);
        }
      });
    }
  }
  ~ReaderStream() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  std::atomic<int64_t> reads{0};

 private:
  TestLockable owner_ = ConfigurationObject();
  std::vector<std::unique_ptr<TestLockManager>> managers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// Milliseconds a writer waits for the Write (or Exclusive) lock, holding
// it 5 ms, or -1 when it gets none; it may wait 5 s.
int64_t timedWrite(TestLockManager& manager, const TestLockable& object,
                   uint8_t lockType = ltWrite) {
  TestLockable writer = object;
  // Retries far past the bound the tests put on the wait (a minute).
  writer.RetryCount = 60000;
  writer.RetryDelay = 1;
  if (lockType == ltWrite) manager.LockObject(&writer, ltTransaction, -1);
  const auto start = std::chrono::steady_clock::now();
  int64_t waited = -1;
  try {
    manager.LockObject(&writer, lockType, -1);
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    manager.UnlockObject(&writer, lockType);
  } catch (const EBRNException&) {
  }
  if (lockType == ltWrite) manager.UnlockObject(&writer, ltTransaction);
  return waited;
}

// A writer waits only for the readers that came before it, however many
// keep arriving after it, of its own process or another; and the readers
// go on once it is done.
TEST_F(LockManagerTest, WaitingWriterIsNotKeptOutByAStreamOfReaders) {
  auto writer = openManager(files_, config_);
  for (uint8_t readType : {ltRead, ltShared}) {
    const uint8_t writeType = readType == ltRead ? ltWrite : ltExclusive;
    ReaderStream readers(files_, lockFile_, table_, 6, readType);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int round = 0; round < 5; ++round) {
      const int64_t waited = timedWrite(*writer, table_, writeType);
      EXPECT_GE(waited, 0) << LockTypeName(writeType) << " round " << round;
      EXPECT_LT(waited, testing::WaitBound(std::chrono::seconds(1)).count())
          << LockTypeName(writeType) << " round " << round;
      const int64_t before = readers.reads.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_GT(readers.reads.load(), before) << "readers go on after the writer";
    }
  }

  // The readers in another process: it reports how many reads it made.
  const std::string lockFile = lockFile_;
  const TestLockable table = table_;
  ChildProcess child([lockFile, table] {
    auto* environment = new TBRNEnvironment;
    auto* files = new TBRNOSFileManager(environment);
    auto* readers = new ReaderStream(*files, lockFile, table, 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int64_t reads = readers->reads.load();
    delete readers;
    return int32_t(reads);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int round = 0; round < 3; ++round) {
    const int64_t waited = timedWrite(*writer, table_);
    EXPECT_GE(waited, 0) << "round " << round;
    EXPECT_LT(waited, testing::WaitBound(std::chrono::seconds(1)).count()) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_GT(child.Result(), 100);
}

TEST_F(LockManagerTest, RetriesFollowCountDelayAndTimeout) {
  auto a = openManager(files_, config_);
  auto b = openManager(files_, config_);
  TestLockable tableA = table_, tableB = table_;
  ASSERT_TRUE(a->LockObject(&tableA, ltExclusive, -1));
  // A retry delay far above one attempt's time, even a sanitized one on a
  // busy machine, tells one attempt from two.
  tableB.RetryDelay = 60000;
  tableB.RetryCount = 1000;

  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  EXPECT_FALSE(b->LockObjectExclusive(&tableB, ltExclusive, 0)) << "timeout 0 tries once";
  EXPECT_LT(clock::now() - start, testing::WaitBound(std::chrono::seconds(1)));

  tableB.RetryDelay = 20;
  start = clock::now();
  EXPECT_FALSE(b->LockObjectExclusive(&tableB, ltExclusive, 60));
  auto waited = clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(60));
  EXPECT_LT(waited, testing::WaitBound(std::chrono::milliseconds(500)));

  tableB.RetryCount = 2;
  start = clock::now();
  EXPECT_FALSE(b->LockObjectExclusive(&tableB, ltExclusive, -1)) << "three attempts, two sleeps";
  waited = clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(40));
  EXPECT_LT(waited, testing::WaitBound(std::chrono::milliseconds(500)));
}

// A wait of every shape ends as soon as the session of this process that
// holds what it waits for gives it up, not at the end of its pause between
// tries (set here to a minute, far past the bound).
TEST_F(LockManagerTest, ARangeGivenUpInThisProcessEndsTheWaitersPause) {
  struct Case {
    const char* Name;
    uint8_t Held;    // what the holder takes (after Transaction for Write)
    uint8_t Wanted;  // what the waiter asks for
  };
  const Case cases[] = {
      {"transaction behind transaction", ltTransaction, ltTransaction},
      {"exclusive behind shared", ltShared, ltExclusive},
      {"shared behind exclusive", ltExclusive, ltShared},
      {"write behind read", ltRead, ltWrite},
      {"read behind write", ltWrite, ltRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto holder = openManager(files_, config_);
    auto waiter = openManager(files_, config_);
    TestLockable held = table_, wanted = table_;
    wanted.RetryCount = 1;
    wanted.RetryDelay = 60000;
    if (c.Held == ltWrite) {
      ASSERT_TRUE(holder->LockObject(&held, ltTransaction, -1));
    }
    ASSERT_TRUE(holder->LockObject(&held, c.Held, -1));
    if (c.Wanted == ltWrite) {
      ASSERT_TRUE(waiter->LockObject(&wanted, ltTransaction, -1));
    }
    std::atomic<bool> ended{false};
    std::atomic<int32_t> code{-1};
    std::thread wait([&] {
      try {
        waiter->LockObject(&wanted, c.Wanted, -1);
        code = 0;
      } catch (const EBRNException& e) {
        code = e.ErrorCode;
      }
      ended = true;
    });
    // Most often in its pause by now; a waiter that comes later finds the
    // lock free, which this test cannot tell from a pause cut short.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ended.load()) << "the wait ended while the lock was held";
    holder->UnlockObject(&held, c.Held);
    if (c.Held == ltWrite) holder->UnlockObject(&held, ltTransaction);
    EXPECT_TRUE(testing::WaitUntil([&] { return ended.load(); },
                                   int32_t(testing::WaitBound(std::chrono::seconds(2)).count())));
    wait.join();
    EXPECT_EQ(code.load(), 0);
    waiter->UnlockObject(&wanted, c.Wanted);
    if (c.Wanted == ltWrite) waiter->UnlockObject(&wanted, ltTransaction);
  }
}

// OS files that count the looks at one byte of the lock file (a writer's
// mark, which only a reader waiting behind it looks at).
class MarkLookCountingFiles : public TBRNOSFileManager {
 public:
  using TBRNOSFileManager::TBRNOSFileManager;
  int64_t Mark = -1;
  std::atomic<int32_t> Looks{0};

  TBRNFile* CreateFileObject() override { return new CountingFile(this); }

 private:
  class CountingFile : public TBRNOSFile {
   public:
    explicit CountingFile(MarkLookCountingFiles* owner) : TBRNOSFile(owner), owner_(owner) {}
    bool IsRangeLocked(int64_t offset, int64_t length) override {
      if (offset == owner_->Mark) ++owner_->Looks;
      return TBRNOSFile::IsRangeLocked(offset, length);
    }

   private:
    MarkLookCountingFiles* owner_;
  };
};

// A reader waiting behind a writer's mark is woken when the writer's Write
// range goes, not when the writer takes it and drops its mark: it could
// not get in then, and each such reader would only try once more while the
// writer holds them all back. Its looks at the mark, in order: its first
// try, the try that starts its pause, and the try at the range's release
// (twice: before and after it takes its byte).
TEST_F(LockManagerTest, AReaderBehindAWriterIsWokenByTheWritersReleaseNotByItsTakingTheRange) {
  MarkLookCountingFiles files{&environment_};
  files.Mark = TBRNLockManager::kWritePendingBase + table_.GetLockOffset(ltWrite);
  auto first = openManager(files, config_);
  auto writer = openManager(files, config_);
  auto second = openManager(files, config_);
  TestLockable firstCopy = table_, writerCopy = table_, secondCopy = table_;
  writerCopy.RetryCount = 1;
  writerCopy.RetryDelay = 60000;
  secondCopy.RetryCount = 1;
  secondCopy.RetryDelay = 60000;
  ASSERT_TRUE(first->LockObject(&firstCopy, ltRead, -1));
  ASSERT_TRUE(writer->LockObject(&writerCopy, ltTransaction, -1));
  std::atomic<bool> written{false};
  std::thread write([&] {
    written = writer->LockObject(&writerCopy, ltWrite, -1);
  });
  // The writer waits for the first reader behind its mark.
  ASSERT_TRUE(testing::WaitUntil([&] { return first->LockFile->IsRangeLocked(files.Mark, 1); }));
  files.Looks = 0;
  std::atomic<bool> read{false};
  std::thread wait([&] { read = second->LockObject(&secondCopy, ltRead, -1); });
  // Its first try and the one that starts its pause found the mark: the
  // second reader waits behind the writer.
  ASSERT_TRUE(testing::WaitUntil([&] { return files.Looks.load() >= 2; }));
  first->UnlockObject(&firstCopy, ltRead);
  write.join();
  ASSERT_TRUE(written.load());
  // A reader woken by the dropped mark would look at it once more now.
  // (Not a bound of anything that must happen: a reader slower than this
  // only lets the check pass.)
  testing::WaitUntil([&] { return files.Looks.load() > 2; }, 300);
  writer->UnlockObject(&writerCopy, ltWrite);
  wait.join();
  EXPECT_TRUE(read.load());
  EXPECT_EQ(files.Looks.load(), 4);
  second->UnlockObject(&secondCopy, ltRead);
  writer->UnlockObject(&writerCopy, ltTransaction);
}

// A wait of every shape (a Transaction or Exclusive range, a Write range
// behind a reader, a Read or Shared byte behind a writer's hold) on a
// thread under a stop scope gives up with the lock error soon after the
// scope's flag is set, long before its retries run out; a lock that is free
// is taken whatever the flag.
TEST_F(LockManagerTest, AWaitGivesUpOnceItsThreadIsAskedToStop) {
  struct Case {
    const char* Name;
    uint8_t Held;    // what the holder takes (after Transaction for Write)
    uint8_t Wanted;  // what the waiter asks for
  };
  const Case cases[] = {
      {"transaction behind transaction", ltTransaction, ltTransaction},
      {"exclusive behind shared", ltShared, ltExclusive},
      {"shared behind exclusive", ltExclusive, ltShared},
      {"write behind read", ltRead, ltWrite},
      {"read behind write", ltWrite, ltRead},
  };
  using clock = std::chrono::steady_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto holder = openManager(files_, config_);
    auto waiter = openManager(files_, config_);
    TestLockable held = table_, wanted = table_;
    // Retries that would take a minute, far past the bound on the stop.
    wanted.RetryCount = 20000;
    wanted.RetryDelay = 3;
    if (c.Held == ltWrite) {
      ASSERT_TRUE(holder->LockObject(&held, ltTransaction, -1));
    }
    ASSERT_TRUE(holder->LockObject(&held, c.Held, -1));
    if (c.Wanted == ltWrite) {
      ASSERT_TRUE(waiter->LockObject(&wanted, ltTransaction, -1));
    }
    std::atomic<bool> stop{false};
    std::atomic<int32_t> code{0};
    clock::time_point ended;
    std::thread wait([&] {
      TBRNLockWaitStopScope scope(stop);
      code = CaughtError([&] { waiter->LockObject(&wanted, c.Wanted, -1); }).ErrorCode;
      ended = clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(code.load(), 0) << "the wait ended before the stop";
    const auto stopped = clock::now();
    stop = true;
    wait.join();
    EXPECT_EQ(code.load(), 300);
    EXPECT_LT(ended - stopped, testing::WaitBound(std::chrono::milliseconds(500)));
    // The stop refuses no free lock.
    holder->UnlockObject(&held, c.Held);
    if (c.Held == ltWrite) holder->UnlockObject(&held, ltTransaction);
    TBRNLockWaitStopScope scope(stop);
    EXPECT_TRUE(waiter->LockObject(&wanted, c.Wanted, -1));
  }
}

// A stop that only a check can tell (a client gone) ends a wait as a flag
// does, asked once before each sleep; an inner scope hides the outer stop
// until it ends.
TEST_F(LockManagerTest, AStopCheckEndsAWaitAndAnInnerScopeHidesTheOuterStop) {
  struct CountingCheck : TBRNWaitStopCheck {
    explicit CountingCheck(int32_t stopAfter) : StopAfter(stopAfter) {}
    bool WaitStopRequested() override { return ++Asked > StopAfter; }
    int32_t StopAfter;
    int32_t Asked = 0;
  };
  auto holder = openManager(files_, config_);
  auto waiter = openManager(files_, config_);
  TestLockable held = table_, wanted = table_;
  wanted.RetryCount = 2000;
  wanted.RetryDelay = 3;
  ASSERT_TRUE(holder->LockObject(&held, ltExclusive, -1));
  CountingCheck check(5);
  {
    TBRNLockWaitStopScope scope(check);
    EXPECT_EQ(CaughtError([&] { waiter->LockObject(&wanted, ltShared, -1); }).ErrorCode, 300);
  }
  EXPECT_EQ(check.Asked, 6) << "asked once a try";
  holder->UnlockObject(&held, ltExclusive);

  std::atomic<bool> flag{false};
  CountingCheck never(INT32_MAX);
  {
    TBRNLockWaitStopScope outer(flag);
    {
      TBRNLockWaitStopScope inner(never);
      flag = true;
      EXPECT_FALSE(LockWaitStopRequested());
    }
    EXPECT_TRUE(LockWaitStopRequested());
  }
  EXPECT_FALSE(LockWaitStopRequested());
}

// A lock the system refuses for a reason other than a holder (here a
// descriptor that cannot carry locks: EBADF, as after a fork handler or a
// file system without locks gives ENOLCK) is no conflict: waiting would not
// end it. Every shape of lock fails at its first try with the file error
// naming the lock file and the system's text, and its wait never starts
// (the stop check, asked before each sleep, is never asked).
TEST_F(LockManagerTest, ALockTheSystemCannotTakeFailsAtOnceWithTheFileError) {
  struct NeverStop : TBRNWaitStopCheck {
    bool WaitStopRequested() override {
      ++Asked;
      return Asked > 3;
    }
    int32_t Asked = 0;
  };
  const uint8_t types[] = {ltShared, ltExclusive, ltTransaction, ltRead};
  for (uint8_t type : types) {
    SCOPED_TRACE(int(type));
    auto manager = openManager(files_, config_);
    TestLockable wanted = table_;
    // A schedule of a minute: one that is followed shows in the count.
    wanted.RetryCount = 20000;
    wanted.RetryDelay = 3;
    auto* file = dynamic_cast<TBRNOSFile*>(manager->LockFile->File);
    ASSERT_NE(file, nullptr);
    const int unlockable = ::open(lockFile_.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(unlockable, 0);
    const TOSFileHandle kept = std::exchange(file->Handle, unlockable);
    NeverStop check;
    EBRNException error(0, "");
    {
      TBRNLockWaitStopScope scope(check);
      error = CaughtError([&] { manager->LockObject(&wanted, type, -1); });
    }
    file->Handle = kept;
    ::close(unlockable);
    EXPECT_EQ(error.ErrorCode, 600);
    EXPECT_NE(error.ErrorMessage.find(lockFile_), std::string::npos) << error.ErrorMessage;
    EXPECT_NE(error.ErrorMessage.find(OSErrorMessage(EBADF)), std::string::npos)
        << error.ErrorMessage;
    EXPECT_EQ(check.Asked, 0) << "no wait";
    // The failed try left nothing held: the same lock is granted now.
    EXPECT_TRUE(manager->LockObject(&wanted, type, -1));
  }
}

TEST_F(LockManagerTest, ReadOnlyOrUnstoredObjectsTakeNoLocks) {
  auto a = openManager(files_, config_);
  auto b = openManager(files_, config_);
  TestLockable transient = table_, temporary = table_, readOnly = table_, other = table_;
  transient.Transient = true;
  temporary.Temporary = true;
  readOnly.ReadOnly = true;
  EXPECT_TRUE(a->LockObject(&transient, ltExclusive, 0));
  EXPECT_TRUE(a->LockObject(&temporary, ltExclusive, 0));
  EXPECT_EQ(transient.HeldLocks, LockTypeBit(ltExclusive));
  EXPECT_FALSE(a->LockObject(&readOnly, ltRead, 0));
  EXPECT_FALSE(a->LockObject(&readOnly, ltTransaction, 0));
  // None of that touched the file.
  EXPECT_TRUE(b->LockObject(&other, ltExclusive, 0));

  // A read-only owner switches every lock off.
  TestLockable readOnlyConfig = config_;
  readOnlyConfig.ReadOnly = true;
  auto c = openManager(files_, readOnlyConfig);
  TestLockable table = table_;
  EXPECT_TRUE(c->LockObject(&table, ltShared, 0));
  EXPECT_EQ(table.HeldLocks, LockTypeBit(ltShared));
}

TEST_F(LockManagerTest, LockFileThatCannotBeCreatedMakesTheOwnerReadOnly) {
  TestLockable owner = config_;
  TestLockManager manager(&owner, &files_);
  manager.SetLockFileName(dir_ + "/missing/folder/config.BRNLck");
  manager.Open();
  EXPECT_TRUE(owner.ReadOnly);
  EXPECT_TRUE(manager.Opened);
  TestLockable table = table_;
  EXPECT_TRUE(manager.LockObject(&table, ltShared, 0));
  EXPECT_EQ(table.HeldLocks, LockTypeBit(ltShared));
}

TEST_F(LockManagerTest, ReadOnlyLockFileMakesTheOwnerReadOnly) {
  { auto first = openManager(files_, config_); }
  ASSERT_EQ(chmod(lockFile_.c_str(), 0444), 0);
  TestLockable owner = config_;
  auto manager = openManager(files_, owner);
  EXPECT_TRUE(owner.ReadOnly);
}

// A process without the change counters would write without advancing
// them, and every other process would trust caches its writes made stale:
// a session whose counters file cannot be mapped does not open, gives its
// slot back, and says which file failed. A read-only owner, which takes no
// locks and writes nothing, opens all the same.
TEST_F(LockManagerTest, CountersThatCannotBeMappedFailTheOpen) {
  TestLockable owner = config_;
  TestLockManager manager(&owner, &files_);
  manager.SetLockFileName(lockFile_);
  // A folder where the counters file belongs cannot be opened as a file.
  std::filesystem::create_directory(manager.GetChangesFileName());
  const EBRNException failure = CaughtError([&] { manager.Open(); });
  EXPECT_EQ(failure.ErrorCode, 600);
  EXPECT_NE(failure.ErrorMessage.find(manager.GetChangesFileName()), std::string::npos)
      << failure.ErrorMessage;
  EXPECT_FALSE(manager.Opened);
  TestLockable readOnly = config_;
  readOnly.ReadOnly = true;
  EXPECT_TRUE(openManager(files_, readOnly)->Opened);
  std::filesystem::remove(manager.GetChangesFileName());
  manager.Open();
  EXPECT_EQ(manager.Slot, 1) << "the failed open kept no slot";
  TestLockable table = table_;
  EXPECT_TRUE(manager.GetChangeSequence(&table, 1));
}

TEST_F(LockManagerTest, ClosingASessionReleasesItsLocksButNotItsNeighbours) {
  auto a = openManager(files_, config_);
  auto b = openManager(files_, config_);
  TestLockable tableA = table_, tableB = table_;
  ASSERT_TRUE(a->LockObject(&tableA, ltShared, -1));
  ASSERT_TRUE(b->LockObject(&tableB, ltShared, -1));
  // The file stays open in this process for b; a's locks must still go.
  a.reset();
  TestLockable probe = table_;
  auto c = openManager(files_, config_);
  EXPECT_EQ(c->Slot, 1);
  EXPECT_THROW(c->LockObject(&probe, ltExclusive, 0), EBRNException) << "b still shares it";
  b->UnlockObject(&tableB, ltShared);
  EXPECT_TRUE(c->LockObject(&probe, ltExclusive, 0));
}

TEST_F(LockManagerTest, CloseAndDeleteRemovesTheFile) {
  auto a = openManager(files_, config_);
  a->CloseAndDelete();
  EXPECT_FALSE(std::filesystem::exists(lockFile_));
  EXPECT_FALSE(a->Opened);
}

// True when the manager's open lock file is the file its name leads to.
bool holdsTheNamedFile(const TBRNLockManager& manager, const std::string& name) {
  const auto* file = dynamic_cast<const TBRNOSFile*>(manager.LockFile->File);
  struct stat held, named;
  if (file == nullptr || fstat(file->Handle, &held) != 0) return false;
  if (stat(name.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Two processes open sessions on one configuration while each closes its
// last session and deletes the lock file. Opening between the other's open
// and delete must never end with a session holding a deleted file: it would
// take slot 1 of a file nobody else can see, beside the slot 1 of the next
// file under the name.
TEST_F(LockManagerTest, OpeningRacingADeleteAlwaysHoldsTheNamedFile) {
  auto race = [this]() -> int32_t {
    TBRNEnvironment environment;
    TBRNOSFileManager files(&environment);
    int32_t wrong = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
      TestLockable owner = ConfigurationObject();
      TestLockManager manager(&owner, &files);
      manager.SetLockFileName(lockFile_);
      try {
        manager.Open();
      } catch (const EBRNException&) {
        ++wrong;
        continue;
      }
      if (owner.ReadOnly || !holdsTheNamedFile(manager, lockFile_)) ++wrong;
      manager.CloseAndDelete();
    }
    return wrong;
  };
  ChildProcess other(race);
  EXPECT_EQ(race(), 0) << "sessions of this process";
  EXPECT_EQ(other.Result(), 0) << "sessions of the other process";
}

// Lock files are only ever locked, never written: with every write, flush
// and size change failing, sessions still get their slots and locks, and
// closing the last one deletes the file.
TEST(LockManagerFaultTest, DiskFaultsNeverReachALockFile) {
  TBRNFaultFileManager files(nullptr);
  files.FailWrite(1, ENOSPC, true);
  files.FailFlush(1, EIO, true);
  files.Arm({TBRNFaultAction::FailSetSize, 1, true, EFBIG, 0, ""});
  const std::string name = "/memory/config.BRNLck";
  TestLockable configA = ConfigurationObject(), configB = ConfigurationObject();
  TestLockable tableA("table", "Orders", 20000, 4096, 30000, 1), tableB = tableA;
  TestLockManager a(&configA, &files), b(&configB, &files);
  a.SetLockFileName(name);
  b.SetLockFileName(name);
  a.Open();
  b.Open();
  EXPECT_EQ(a.Slot, 1);
  EXPECT_EQ(b.Slot, 2);
  EXPECT_FALSE(configA.ReadOnly);
  EXPECT_TRUE(a.LockObject(&tableA, ltShared, 0));
  tableB.RetryCount = 0;
  EXPECT_EQ(CaughtError([&] { b.LockObject(&tableB, ltExclusive, 0); }).ErrorCode, 300);
  a.UnlockObject(&tableA, ltShared);
  EXPECT_TRUE(b.LockObject(&tableB, ltExclusive, 0));
  a.CloseAndDelete();
  EXPECT_TRUE(files.FileExists(name)) << "still open for b";
  b.CloseAndDelete();
  EXPECT_FALSE(files.FileExists(name));
  EXPECT_EQ(files.InjectedCount(), 0);
}

}  // namespace
}  // namespace brn
