// Counters shared through a mapped file: what one process advances the
// other reads at once, a file is never cut by a second opening, and the
// engine cannot delete it while a process maps it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/file_test_support.h"
#include "foundation/files/shared_counters.h"
#include "foundation/wait_test_support.h"
#include "platform/os_file.h"

namespace brn::testing {
namespace {

TEST(SharedCountersTest, AnotherProcessSeesEveryAdvanceAndAReopeningKeepsThem) {
  TempDirectory folder;
  const std::string name = folder / "brn.lock.Changes";
  std::shared_ptr<TBRNSharedCounters> counters = TBRNSharedCounters::MapFile(name);
  ASSERT_NE(counters, nullptr);
  EXPECT_EQ(counters->Load(0), 0u);
  EXPECT_EQ(counters->Advance(7), 1u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Plain calls only: the same mapping, inherited, and a new one.
    std::shared_ptr<TBRNSharedCounters> own = TBRNSharedCounters::MapFile(name);
    const bool seen = own != nullptr && own->Load(7) == 1;
    for (int i = 0; i < 1000 && own != nullptr; ++i) own->Advance(7);
    _exit(seen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(counters->Load(7), 1001u) << "the other process's advances";
  EXPECT_EQ(counters->Load(6), 0u);
  // A second mapping in this process opens the file without cutting it.
  std::shared_ptr<TBRNSharedCounters> again = TBRNSharedCounters::MapFile(name);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Load(7), 1001u);
  EXPECT_EQ(again->Advance(7), 1002u);
  EXPECT_EQ(counters->Load(7), 1002u);
  // Mapped, the file is held: the engine's delete is refused.
  EXPECT_FALSE(OSDeleteFile(name.c_str()));
  counters.reset();
  again.reset();
  EXPECT_TRUE(OSDeleteFile(name.c_str()));
}

// The last process to close a database deletes the counters file without
// a lock in common with one that opens the database, and holds the file
// exclusively while its delete examines it. A process that failed to map
// the file then would keep the database open without the counters, and
// its writes would not advance them: the mapping waits such a holder out,
// for a bounded time.
TEST(SharedCountersTest, AMappingWaitsOutAnotherProcessHoldingTheFileForAMoment) {
  TempDirectory folder;
  const std::string name = folder / "brn.lock.Changes";
  ASSERT_NE(TBRNSharedCounters::MapFile(name), nullptr);
  struct Case {
    int32_t HoldMs;
    bool Mapped;
  };
  // The second holder keeps the file far past the bound (it is killed
  // after): a wait that were not bounded would trip it.
  for (const Case c : {Case{150, true}, Case{120000, false}}) {
    SCOPED_TRACE(c.HoldMs);
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = open(name.c_str(), O_RDONLY);
      if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(2);
      if (write(held[1], "y", 1) != 1) _exit(3);
      usleep(useconds_t(c.HoldMs) * 1000);
      _exit(0);
    }
    char yes = 0;
    ASSERT_EQ(read(held[0], &yes, 1), 1) << "the child holds the file";
    close(held[0]);
    close(held[1]);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(TBRNSharedCounters::MapFile(name) != nullptr, c.Mapped);
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              WaitBound(std::chrono::milliseconds(2500)))
        << "the wait is bounded";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

// A write through the mapping to a page without a block on the disk ends
// the process with SIGBUS when the disk is full: the mapping allocates
// every block first, for a new file and for one left sparse, and keeps
// what the file holds.
TEST(SharedCountersTest, AMappingHasEveryBlockOnTheDisk) {
  TempDirectory folder;
  const int64_t bytes = int64_t(TBRNSharedCounters::kCount) * int64_t(sizeof(uint64_t));
  const std::string fresh = folder / "fresh.Changes", sparse = folder / "sparse.Changes";
  {
    const int fd = open(sparse.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const uint64_t seven = 7;
    ASSERT_EQ(pwrite(fd, &seven, sizeof seven, 5 * sizeof(uint64_t)), ssize_t(sizeof seven));
    ASSERT_EQ(ftruncate(fd, off_t(bytes)), 0);
    close(fd);
  }
  for (const std::string& name : {fresh, sparse}) {
    SCOPED_TRACE(name);
    std::shared_ptr<TBRNSharedCounters> counters = TBRNSharedCounters::MapFile(name);
    ASSERT_NE(counters, nullptr);
    struct stat data {};
    ASSERT_EQ(stat(name.c_str(), &data), 0);
    EXPECT_EQ(data.st_size, bytes);
    EXPECT_GE(int64_t(data.st_blocks) * 512, bytes);
  }
  EXPECT_EQ(TBRNSharedCounters::MapFile(sparse)->Load(5), 7u);
}

TEST(SharedCountersTest, InProcessCountersAreSharedPerOwnerAndName) {
  int owner = 0, other = 0;
  std::shared_ptr<TBRNSharedCounters> a = TBRNSharedCounters::InProcess(&owner, "x");
  std::shared_ptr<TBRNSharedCounters> b = TBRNSharedCounters::InProcess(&owner, "x");
  std::shared_ptr<TBRNSharedCounters> c = TBRNSharedCounters::InProcess(&other, "x");
  a->Advance(3);
  EXPECT_EQ(b->Load(3), 1u);
  EXPECT_EQ(c->Load(3), 0u);
  EXPECT_EQ(a->Load(TBRNSharedCounters::kCount - 1), 0u);
}

}  // namespace
}  // namespace brn::testing
