// Deleted files: the name is gone when the deletion returns, their last
// close may come later on the process's closing worker, and a fork while
// that worker has work leaves a child that runs (allocates, deletes, closes)
// as any other.
#include "platform/os_file.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/file_test_support.h"

namespace brn::testing {
namespace {

// The descriptors of this process that lead to a file of the folder,
// deleted or not.
int DescriptorsInto(const std::string& folder) {
  int found = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (dirent* entry = readdir(fds)) {
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    if (std::string(target, size_t(length)).rfind(folder + "/", 0) == 0) ++found;
  }
  closedir(fds);
  return found;
}

bool MakeFile(const std::string& path) {
  const TOSFileHandle handle = OSOpenFile(path.c_str(), true, false, false);
  return handle != InvalidOSFileHandle && OSCloseFile(handle);
}

TEST(DeletedFileCloseTest, NameGoesAtOnceAndFinishLeavesNoDescriptor) {
  TempDirectory folder;
  const std::string native = std::filesystem::canonical(folder.Path).string();
  // More files than the worker's queue holds, so some deletions close the
  // file themselves.
  for (int i = 0; i < 600; ++i) {
    const std::string path = native + "/f" + std::to_string(i);
    ASSERT_TRUE(MakeFile(path));
    ASSERT_TRUE(OSDeleteFile(path.c_str())) << path;
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
    // A new file under the same name is another file, deletable at once.
    ASSERT_TRUE(MakeFile(path));
    ASSERT_TRUE(OSDeleteFile(path.c_str())) << path;
  }
  OSFinishDeletedFileCloses();
  EXPECT_EQ(DescriptorsInto(native), 0);
}

// A child of this process: deletes a file of its own (closed on its own
// thread), waits for its close and exits with 0 when no descriptor is left
// on it. An alarm ends a child that hangs.
[[noreturn]] void RunChild(const std::string& native, int number) {
  alarm(20);
  const std::string path = native + "/child" + std::to_string(number);
  bool good = MakeFile(path) && OSDeleteFile(path.c_str());
  OSFinishDeletedFileCloses();
  std::vector<std::string> allocated(64, path);
  good = good && DescriptorsInto(path) == 0 && allocated.back() == path;
  _exit(good ? 0 : 1);
}

TEST(DeletedFileCloseTest, ForksWhileTheWorkerClosesLeaveChildrenThatRun) {
  TempDirectory folder;
  const std::string native = std::filesystem::canonical(folder.Path).string();
  std::atomic<bool> stop{false};
  std::atomic<int> deleted{0};
  std::thread deleter([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string path = native + "/d" + std::to_string(i % 50);
      if (MakeFile(path) && OSDeleteFile(path.c_str())) deleted.fetch_add(1);
    }
  });
  constexpr int kChildren = 60;
  int exitedWell = 0;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) RunChild(native, i);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t waited = 0;
    while ((waited = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (waited == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << i << " status " << status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++exitedWell;
  }
  stop = true;
  deleter.join();
  EXPECT_EQ(exitedWell, kChildren);
  EXPECT_GT(deleted.load(), 0);
  OSFinishDeletedFileCloses();
  EXPECT_EQ(DescriptorsInto(native), 0);
}

// A process holding a file exclusively with a byte range locked forks a
// child that lives on without exec, and is killed: the file is free for
// another process at once, while the child still runs (the locks belong
// to the open file description, which the child shares, unless the
// child gives its descriptors up). While the parent lived its locks held.
TEST(ForkedChildTest, AChildOutlivingItsKilledParentKeepsNoneOfItsLocks) {
  TempDirectory folder;
  const std::string native = std::filesystem::canonical(folder.Path).string();
  const std::string path = native + "/locked";
  ASSERT_TRUE(MakeFile(path));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    alarm(60);
    close(ready[0]);
    const TOSFileHandle handle = OSOpenFile(path.c_str(), false, false, true);
    if (handle == InvalidOSFileHandle || !OSLockFileRange(handle, 10, 5)) _exit(2);
    const pid_t child = fork();
    if (child < 0) _exit(3);
    if (child == 0) {
      // Outlives the parent; ended by the test (or its alarm). It reports
      // itself once its fork has returned here, that is after the engine's
      // fork handler ran in it: the parent's own report could come first.
      alarm(60);
      const pid_t self = getpid();
      if (write(ready[1], &self, sizeof self) != sizeof self) _exit(4);
      for (;;) pause();
    }
    close(ready[1]);
    for (;;) pause();
  }
  close(ready[1]);
  pid_t child = 0;
  ASSERT_EQ(read(ready[0], &child, sizeof child), ssize_t(sizeof child));
  close(ready[0]);
  // Held while the parent lives.
  EXPECT_EQ(OSOpenFile(path.c_str(), false, false, false), InvalidOSFileHandle);
  EXPECT_EQ(errno, EBUSY);
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  ASSERT_EQ(kill(child, 0), 0) << "the child runs on";
  const TOSFileHandle handle = OSOpenFile(path.c_str(), false, false, true);
  EXPECT_NE(handle, InvalidOSFileHandle) << "the child keeps the parent's share lock";
  if (handle != InvalidOSFileHandle) {
    EXPECT_TRUE(OSLockFileRange(handle, 10, 5)) << "the child keeps the parent's range lock";
    OSCloseFile(handle);
  }
  // An orphan: the system's reaper of orphans collects it.
  kill(child, SIGKILL);
}

}  // namespace
}  // namespace brn::testing
