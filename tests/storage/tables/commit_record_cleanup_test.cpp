// The commit records of sessions whose process is gone are removed at the
// next clean-up of the folder, except one that an interrupted flush still
// names (the recovery of its table reads it): that one goes once the
// journal no longer applies. A live process's record, and one of an older
// engine (no owner in its name), stay. The session's owner lock tells, not
// the name: a gone session's record that names a running process (its
// number taken again) or another computer goes too.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/os_file_manager.h"
#include "platform/system_info.h"
#include "storage/files/commit_record.h"
#include "storage/files/flush_journal.h"
#include "storage/tables/child_process.h"
#include "storage/tables/table_manager_test_support.h"

namespace brn::testing {
namespace {

// A record made by a process that is killed at once, as a session's record
// is left behind by a kill: its path.
std::string RecordOfKilledProcess(TestDatabaseFiles& database) {
  int channel[2];
  if (pipe(channel) != 0) throw std::runtime_error("pipe");
  const pid_t child = Fork([&] {
    TBRNOSFileManager files(&database.Environment);
    TBRNCommitRecord record(files, database.Folder.Path);
    record.Write(record.NextCommit(), false);
    const std::string& path = record.GetPath();
    const uint32_t length = uint32_t(path.size());
    if (write(channel[1], &length, sizeof length) != ssize_t(sizeof length) ||
        write(channel[1], path.data(), path.size()) != ssize_t(path.size()))
      return 3;
    raise(SIGKILL);
    return 0;
  });
  Wait(child);
  uint32_t length = 0;
  std::string path;
  if (read(channel[0], &length, sizeof length) == ssize_t(sizeof length) && length < 4096) {
    path.resize(length);
    if (read(channel[0], path.data(), length) != ssize_t(length)) path.clear();
  }
  close(channel[0]);
  close(channel[1]);
  return path;
}

TEST(CommitRecordCleanup, RecordsOfGoneProcessesGoOnceNoInterruptedFlushNamesThem) {
  TestDatabaseFiles database;
  TBRNOSFileManager files(&database.Environment);
  const std::string folder = database.Folder.Path;
  const std::string gone = RecordOfKilledProcess(database);
  const std::string named = RecordOfKilledProcess(database);
  ASSERT_FALSE(gone.empty());
  ASSERT_FALSE(named.empty());
  ASSERT_TRUE(files.FileExists(gone));
  TBRNCommitRecord live(files, folder);
  live.Write(live.NextCommit(), false);
  const std::string older = folder + "0123456789abcdef.Commit";
  files.CreateFile(older, false, false, false);
  // A flush of a commit over several tables, cut short: its journal names
  // the record.
  auto journal = std::make_unique<TBRNFlushJournal>(files, folder + "Items.Undo");
  journal->Begin(false);
  journal->NoteCommit(7, named);
  journal->NoteFile(folder + "Items.BRNDat", 0, {});
  journal->WriteRecords();

  EXPECT_EQ(RemoveGoneCommitRecords(files, folder), 1);
  EXPECT_FALSE(files.FileExists(gone));
  EXPECT_TRUE(files.FileExists(named)) << "an interrupted flush still names it";
  EXPECT_TRUE(files.FileExists(live.GetPath()));
  EXPECT_TRUE(files.FileExists(older));

  journal->End();
  journal.reset();
  EXPECT_EQ(RemoveGoneCommitRecords(files, folder), 1);
  EXPECT_FALSE(files.FileExists(named));
  EXPECT_TRUE(files.FileExists(live.GetPath()));
}

}  // namespace
}  // namespace brn::testing

namespace brn::testing {
namespace {

// The record of a killed session moved to the name it would bear had its
// process had the number process on the computer computer.
std::string RenamedRecord(TBRNFileManager& files, const std::string& folder,
                          const std::string& killed, const std::string& computer,
                          uint32_t process) {
  char name[64];
  std::snprintf(name, sizeof name, "_%08x_%016llx.Commit", unsigned(process),
                0x0123456789abcdefull + process);
  const std::string path = folder + computer + name;
  files.RenameFile(killed, path);
  return path;
}

// This computer's name as a record's name starts with it.
std::string ThisComputer() {
  std::string name = SystemComputerName();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = 'X';
  return name.empty() ? std::string("X") : name;
}

TEST(CommitRecordCleanup, AGoneSessionsRecordGoesWhateverNumberAndComputerItNames) {
  TestDatabaseFiles database;
  TBRNOSFileManager files(&database.Environment);
  const std::string folder = database.Folder.Path;
  // Gone, but named for a process that runs (this one's parent, and this
  // very process), and for another computer sharing the folder.
  const std::vector<std::string> gone = {
      RenamedRecord(files, folder, RecordOfKilledProcess(database), ThisComputer(),
                    uint32_t(getppid())),
      RenamedRecord(files, folder, RecordOfKilledProcess(database), ThisComputer(),
                    uint32_t(getpid())),
      RenamedRecord(files, folder, RecordOfKilledProcess(database), "FarAwayHost", 77)};
  // Live, in a process of its own, whose number this process cannot see
  // run: the record is named for a process number that ran and ended.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t holder = Fork([&] {
    TBRNOSFileManager own(&database.Environment);
    TBRNCommitRecord record(own, folder);
    const std::string& path = record.GetPath();
    const uint32_t length = uint32_t(path.size());
    if (write(ready[1], &length, sizeof length) != ssize_t(sizeof length) ||
        write(ready[1], path.data(), path.size()) != ssize_t(path.size()))
      return 3;
    char byte = 0;
    return read(done[0], &byte, 1) == 1 ? 0 : 4;
  });
  uint32_t length = 0;
  ASSERT_EQ(read(ready[0], &length, sizeof length), ssize_t(sizeof length));
  std::string live(length, '\0');
  ASSERT_EQ(read(ready[0], live.data(), length), ssize_t(length));
  for (const std::string& path : gone) ASSERT_TRUE(files.FileExists(path)) << path;

  EXPECT_EQ(RemoveGoneCommitRecords(files, folder), int32_t(gone.size()));
  for (const std::string& path : gone) EXPECT_FALSE(files.FileExists(path)) << path;
  EXPECT_TRUE(files.FileExists(live)) << "a live session's record went";

  ASSERT_EQ(write(done[1], "d", 1), 1);
  EXPECT_EQ(Wait(holder), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

}  // namespace
}  // namespace brn::testing
