// The commit records of sessions whose process is gone are removed at the
// next clean-up of the folder, except one that an interrupted flush still
// names (the recovery of its table reads it): that one goes once the
// journal no longer applies. A live process's record, and one of an older
// engine (no owner in its name), stay.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/os_file_manager.h"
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
