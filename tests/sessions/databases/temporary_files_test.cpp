// The stored names of temporary tables and working copies, and the removal
// of the files a dead process left: only files named for this computer and
// database, whose owner's lock no opening holds, and not a table of the
// catalog, go.
#include "sessions/databases/temporary_files.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/os_file_manager.h"
#include "foundation/text/identifiers.h"
#include "foundation/text/string_list.h"
#include "platform/system_info.h"
#include "storage/files/owner_lock.h"
#include "storage/files/table_file_test_support.h"

namespace brn {
namespace {

// The ID of a process that has ended (and been waited for).
uint32_t endedProcess() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return uint32_t(child);
}

// A stored name as another process of this computer would make it.
std::string nameOf(uint32_t process, const std::string& database, int32_t counter) {
  return MakeIdentifier(SystemComputerName() + "_" + std::to_string(process) + "_41_99_" +
                        database + "_" + std::to_string(counter));
}

TEST(TemporaryFilesTest, AStoredNameTellsItsProcessOnlyInItsOwnForm) {
  const std::string own = TemporaryStoredNamePrefix("Shop");
  const uint32_t self = SystemProcessId();
  struct Case {
    std::string Name;
    uint32_t Process;
  };
  const Case cases[] = {
      {own + "1", self},
      {own + "2147483647", self},
      {nameOf(4242, "Shop", 3), 4242},
      {own, 0},                                                              // no counter
      {own + "1x", 0},                                                       // not a counter
      {nameOf(4242, "Shop2", 3), 0},                                         // another database's
      {nameOf(4242, "Sho", 3), 0},                                           // another database's
      {"Items", 0},                                                          // a table's own name
      {"Other_" + std::to_string(self) + "_1_2_Shop1", 0},                   // another computer's
      {MakeIdentifier(SystemComputerName() + "_99999999999_1_2_Shop1"), 0},  // no process ID
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TemporaryStoredNameProcess(c.Name, "Shop"), c.Process) << c.Name;
  }
  // Two prefixes of one thread differ by their tick count at most; another
  // database never shares one.
  EXPECT_NE(TemporaryStoredNamePrefix("Shop"), TemporaryStoredNamePrefix("Shop2"));
}

// A stored name's prefix as another process of this computer would make it.
std::string prefixOf(uint32_t process, const std::string& database, uint32_t thread = 41) {
  return MakeIdentifier(SystemComputerName() + "_" + std::to_string(process) + "_" +
                        std::to_string(thread) + "_99_" + database + "_");
}

// The files of a temporary table go when the owner of their prefix is gone
// (its owner file there but not locked, or not there), whatever process
// number the name bears: this process's, one that runs, one that ended.
// They stay while an opening holds the owner file's lock (a live session,
// here or in another process, also one whose number this process cannot
// see run: another PID namespace), and so do another database's files, a
// table of the catalog and files of another form. The owner files of gone
// owners go too.
TEST(TemporaryFilesTest, OnlyTheFilesOfAGoneOwnerGo) {
  testing::TempFolder folder;
  TBRNOSFileManager files(nullptr);
  // Another opening of the folder's files, as another process holds them.
  TBRNOSFileManager other(nullptr);
  const uint32_t ended = endedProcess();
  const std::string deadOwner = prefixOf(ended, "Shop");
  const std::string ownerless = prefixOf(ended + 1, "Shop");
  const std::string numberTaken = prefixOf(uint32_t(getppid()), "Shop");
  const std::string ownNumber = prefixOf(SystemProcessId(), "Shop");
  const std::string liveElsewhere = prefixOf(ended, "Shop", 42);
  const std::string liveHere = TemporaryStoredNamePrefix("Shop");
  const std::string catalogName = deadOwner + "2";
  const std::vector<std::string> gone = {deadOwner + "1.dat",
                                         deadOwner + "1.idx",
                                         deadOwner + "1.dat.Old",
                                         TemporaryOwnerFileName(deadOwner),
                                         ownerless + "1.dat",
                                         numberTaken + "1.dat",
                                         TemporaryOwnerFileName(numberTaken),
                                         ownNumber + "3.dat"};
  const std::vector<std::string> kept = {
      liveElsewhere + "1.dat",             // a live owner in another process
      liveHere + "1.dat",                  // a live owner of this process
      prefixOf(ended, "Other") + "1.dat",  // another database's
      catalogName + ".dat",                // a table of the catalog
      "Items.dat"};
  for (const auto* list : {&gone, &kept}) {
    for (const std::string& name : *list) files.CreateFile(folder.Path + name, false, false, false);
  }
  std::unique_ptr<TBRNFileStream> ownerElsewhere =
      other.CreateFile(folder.Path + TemporaryOwnerFileName(liveElsewhere), false, false, false);
  ASSERT_TRUE(TakeOwnerLock(*ownerElsewhere));
  std::unique_ptr<TBRNFileStream> ownerHere =
      files.CreateFile(folder.Path + TemporaryOwnerFileName(liveHere), false, false, false);
  ASSERT_TRUE(TakeOwnerLock(*ownerHere));

  const int32_t deleted = RemoveDeadProcessTemporaryFiles(
      files, folder.Path, "Shop", [&](const std::string& stem) { return stem == catalogName; });
  EXPECT_EQ(deleted, int32_t(gone.size()));
  for (const std::string& name : gone) EXPECT_FALSE(files.FileExists(folder.Path + name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(files.FileExists(folder.Path + name)) << name;
  EXPECT_TRUE(files.FileExists(folder.Path + TemporaryOwnerFileName(liveElsewhere)));
  EXPECT_TRUE(files.FileExists(folder.Path + TemporaryOwnerFileName(liveHere)));
  ReleaseOwnerLock(*ownerElsewhere);
  ReleaseOwnerLock(*ownerHere);
}

}  // namespace
}  // namespace brn
