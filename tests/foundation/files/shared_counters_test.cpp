// Counters shared through a mapped file: what one process advances the
// other reads at once, a file is never cut by a second opening, and the
// engine cannot delete it while a process maps it.
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/files/shared_counters.h"
#include "foundation/file_test_support.h"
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
