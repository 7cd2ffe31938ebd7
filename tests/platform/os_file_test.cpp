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

}  // namespace
}  // namespace brn::testing
