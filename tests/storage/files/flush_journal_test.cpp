// The flush journal is one file that every flush of a table writes over
// from its start: a stop inside a flush must leave a journal whose records
// undo exactly that flush, never any record of an earlier, completed one
// that still lies behind them.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/fault_file_manager.h"
#include "foundation/file_test_support.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/wait_test_support.h"
#include "storage/files/commit_record.h"
#include "storage/files/flush_journal.h"
#include "storage/files/indexed_table_test_support.h"
#include "storage/files/recording_file_manager.h"
#include "storage/files/unlocked_file_access.h"
#include "storage/tables/child_process.h"

namespace brn::testing {
namespace {

const char kJournalFolder[] = "/mem/db/";
const char kJournalFile[] = "Items.Undo";

// Two flushes of a table after its first rows: an earlier one that
// completes, then one that a kill stops.
struct TwoFlushes {
  const char* What;
  std::function<void(IndexedTable&)> Earlier;
  std::function<void(IndexedTable&)> Cut;
};

// A kill at every write, size change and sync of the second flush, each
// also with the write it falls on torn when it is one of the journal's:
// after it the journal undoes the cut flush whole or does not apply, so
// that the table opens clean as one of the two flushes left it, and when
// the journal applied, exactly as the earlier flush left it. Records of the
// earlier flush that lie behind the cut one's in the file (of the same
// sizes, when both change the same blocks) never apply.
TEST(FlushJournal, AKillAnywhereInAFlushNeverAppliesRecordsOfAnEarlierOne) {
  auto columns = MakeColumns({{dtChar, 12}, {dtLob, 0}});
  const TwoFlushes cases[] = {
      {"the same blocks changed twice",
       [](IndexedTable& table) { table.Update(3, 103); },
       [](IndexedTable& table) { table.Update(4, 104); }},
      {"a large flush, then a small one",
       [](IndexedTable& table) {
         for (int32_t id = 1; id <= 12; ++id) table.Update(id, 200 + id);
         for (int32_t id = 13; id <= 40; ++id) table.Insert(id);
       },
       [](IndexedTable& table) { table.Delete(5); }},
      {"a small flush, then a large one",
       [](IndexedTable& table) { table.Delete(7); },
       [](IndexedTable& table) {
         for (int32_t id = 1; id <= 12; ++id) {
           if (id != 7) table.Update(id, 300 + id);
         }
         for (int32_t id = 13; id <= 30; ++id) table.Insert(id);
       }},
  };
  for (const TwoFlushes& c : cases) {
    int32_t calls = 0;
    int32_t undone = 0;
    for (int32_t cut = 1; calls == 0 || cut <= calls + 1; ++cut) {
      for (const bool torn : {false, true}) {
        SCOPED_TRACE(std::string(c.What) + ", kill at call " + std::to_string(cut) +
                     (torn ? ", torn" : ""));
        RecordingFiles files;
        RowModel earlier;
        RowModel later;
        {
          IndexedTable table(&files, columns.get(), true, kJournalFolder);
          table.Files.SetJournalName(std::string(kJournalFolder) + kJournalFile);
          for (int32_t id = 1; id <= 12; ++id) table.Insert(id);
          table.Files.Flush(false);
          c.Earlier(table);
          table.Files.Flush(false);
          earlier = table.Live;
          c.Cut(table);
          later = table.Live;
          const int32_t before = files.Calls;
          files.CutAt = before + cut;
          if (torn) files.TornSuffix = ".Undo";
          try {
            table.Files.Flush(false);
            if (calls == 0) calls = files.Calls - before;
          } catch (const PowerCut&) {
          }
          // The rest of the process dies with it.
          files.CutAt = files.Calls + 1;
        }
        files.LosePower(0, 0);
        files.TornSuffix.clear();

        const bool rolledBack = RollBackInterruptedFlush(files, kJournalFolder, kJournalFile);
        undone += rolledBack ? 1 : 0;
        IndexedTable table(&files, columns.get(), true, kJournalFolder, false);
        for (TBRNTableFileManager* file : table.Host.Files) {
          ASSERT_NO_THROW(file->OpenOrCreate()) << "a file keeps its flag";
        }
        const std::map<int32_t, TBRNBytes> rows = table.Contents();
        if (rolledBack) {
          EXPECT_EQ(rows, table.ContentsOf(earlier)) << "the cut flush is undone whole";
        } else {
          EXPECT_TRUE(rows == table.ContentsOf(earlier) || rows == table.ContentsOf(later))
              << rows.size() << " rows";
        }
        table.ExpectVerified();
      }
    }
    EXPECT_GT(undone, 0) << c.What << ": no kill fell among the flush's data writes";
  }
}

// Several sessions of one process flush the same table in turn, each
// through a journal of its own that numbers its flushes from one: only the
// writer number that every record carries tells their records apart, so
// no two journals of the process may share one.
TEST(FlushJournal, EveryJournalOfTheProcessWritesUnderAWriterNumberOfItsOwn) {
  RecordingFiles files;
  const std::string name = std::string(kJournalFolder) + "Writers.Undo";
  std::set<uint64_t> writers;
  constexpr int kJournals = 64;
  for (int i = 0; i < kJournals; ++i) {
    TBRNFlushJournal journal(files, name);
    journal.Begin(false);
    journal.NoteFile(std::string(kJournalFolder) + "Writers.BRNTbl", 56,
                     std::vector<uint8_t>(56, uint8_t(i)));
    journal.WriteRecords();
    journal.End();
    journal.Close(false);
    const std::vector<uint8_t> bytes = RawFile(files, name);
    ASSERT_GE(bytes.size(), 12u);
    uint64_t writer = 0;
    std::memcpy(&writer, bytes.data() + 4, sizeof writer);
    EXPECT_NE(writer, 0u);
    writers.insert(writer);
  }
  EXPECT_EQ(writers.size(), size_t(kJournals));
}

// The writer number of one journal written under name in files.
uint64_t JournalWriterOf(RecordingFiles& files, const std::string& name) {
  TBRNFlushJournal journal(files, name);
  journal.Begin(false);
  journal.NoteFile(std::string(kJournalFolder) + "Forked.BRNTbl", 56, std::vector<uint8_t>(56, 7));
  journal.WriteRecords();
  journal.End();
  journal.Close(false);
  const std::vector<uint8_t> bytes = RawFile(files, name);
  uint64_t writer = 0;
  if (bytes.size() >= 12) std::memcpy(&writer, bytes.data() + 4, sizeof writer);
  return writer;
}

// A process forked after its parent numbered a journal numbers its own
// journals apart from the parent's next ones: processes that share a
// table's journal in turn must never write under one number.
TEST(FlushJournal, AForkedProcessWritesUnderWriterNumbersOfItsOwn) {
  RecordingFiles files;
  const std::string name = std::string(kJournalFolder) + "Forked.Undo";
  ASSERT_NE(JournalWriterOf(files, name), 0u);
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(channel[0]);
    RecordingFiles childFiles;
    const uint64_t writer = JournalWriterOf(childFiles, name);
    const bool sent = write(channel[1], &writer, sizeof writer) == ssize_t(sizeof writer);
    _exit(sent ? 0 : 1);
  }
  close(channel[1]);
  uint64_t childWriter = 0;
  const bool received = read(channel[0], &childWriter, sizeof childWriter) == ssize_t(sizeof childWriter);
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(received);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(childWriter, 0u);
  EXPECT_NE(childWriter, JournalWriterOf(files, name));
}

// Files whose first looks find the journal although it is gone: another
// process's close deleted it between the look and the open.
class VanishingJournalFiles : public RecordingFiles {
 public:
  int32_t Lies = 1;
  bool FileExists(const std::string& name) override {
    if (Lies > 0) {
      --Lies;
      return true;
    }
    return RecordingFiles::FileExists(name);
  }
};

TEST(FlushJournal, AJournalDeletedBetweenTheLookAndTheOpenIsMadeAgain) {
  VanishingJournalFiles files;
  EXPECT_NE(JournalWriterOf(files, std::string(kJournalFolder) + "Vanishing.Undo"), 0u);
  // The first opening takes no look: looks that would all find the journal
  // there do not keep a missing one from being made.
  VanishingJournalFiles always;
  always.Lies = 1000;
  EXPECT_NE(JournalWriterOf(always, std::string(kJournalFolder) + "Never.Undo"), 0u);
  EXPECT_EQ(always.Lies, 1000);
}

// A wait out of a holder gives up after about two seconds (what it needs on
// a quiet machine, the bound then ten times that); a holder "for good"
// keeps the file far past that bound and is killed after.
constexpr std::chrono::milliseconds kJournalWaitMs{2500};
constexpr int32_t kHeldForGoodMs = 120000;

// A child that holds name for holdMs with the share lock of an opening:
// exclusive as a delete holds it while it examines the file, shared as any
// other opening does. It holds the file when this answers its pid.
pid_t HoldFileFor(const std::string& name, bool exclusive, int32_t holdMs) {
  int held[2];
  if (pipe(held) != 0) throw std::runtime_error("pipe");
  const pid_t child = Fork([&] {
    const int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return 2;
    char yes = 'y';
    if (write(held[1], &yes, 1) != 1) return 3;
    usleep(useconds_t(holdMs) * 1000);
    return 0;
  });
  char yes = 0;
  const bool holding = read(held[0], &yes, 1) == 1;
  close(held[0]);
  close(held[1]);
  EXPECT_TRUE(holding) << name;
  return child;
}

// Another process's delete of the journal holds the file exclusively for
// the calls that examine it; an opening meanwhile fails as a sharing
// violation. A flush's opening waits out such a holder, which the
// scheduler may stop for a while on a busy machine, and reports a file
// error only when the file stays held.
TEST(FlushJournal, AnOpeningWaitsOutAnotherProcessHoldingTheJournalForAMoment) {
  TempFolder folder;
  const std::string name = folder.Path + "Held.Undo";
  TBRNOSFileManager files(nullptr);
  files.CreateFile(name, false, false, false).reset();
  pid_t child = HoldFileFor(name, true, 150);
  EXPECT_NO_THROW(TBRNFlushJournal(files, name).Close(false)) << "waited for the holder";
  EXPECT_EQ(Wait(child), 0);
  child = HoldFileFor(name, true, kHeldForGoodMs);
  const auto started = std::chrono::steady_clock::now();
  try {
    TBRNFlushJournal journal(files, name);
    ADD_FAILURE() << "opened a file another process holds exclusively";
  } catch (const EBRNException& error) {
    EXPECT_EQ(error.ErrorCode, 600);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, WaitBound(kJournalWaitMs))
      << "the wait is bounded";
  kill(child, SIGKILL);
  Wait(child);
}

// The recovery of a table reads and deletes its journals, and reads the
// commit record a journal names, while other processes may hold these
// files for a moment without the table's locks: a session deleting its
// commit record or a closing one deleting the journal (exclusively, while
// the delete examines the file), the clean-up of commit records reading a
// flush journal, another process's open reading who owns a statement
// journal (shared). The recovery waits such a holder out rather than fail
// the table's open with a file error, and reports one only when the file
// stays held.
TEST(FlushJournal, RecoveryWaitsOutAnotherProcessHoldingItsFilesForAMoment) {
  TempFolder folder;
  TBRNOSFileManager files(nullptr);
  // A commit record holding a commit, copied so that no opening of this
  // process holds it.
  uint64_t commit = 0;
  {
    TBRNCommitRecord record(files, folder.Path);
    commit = record.NextCommit();
    record.Write(commit, false);
    std::filesystem::copy_file(record.GetPath(), folder.Path + "Copy.Commit");
  }
  auto gone = [&](const std::string& name) {
    return files.FileExists(folder.Path + name) ? "left" : "gone";
  };
  struct Case {
    const char* What;
    const char* File;  // in folder; a journal holds bytes that are none
    bool Exclusive;
    std::function<std::string()> Recover;  // its outcome
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {"a commit record being deleted", "Copy.Commit", true,
       [&] {
         return CommitRecordHolds(files, folder.Path + "Copy.Commit", commit) ? "holds" : "not";
       },
       "holds"},
      {"a flush journal being deleted", "Held.Undo", true,
       [&] {
         const bool undone = RollBackInterruptedFlush(files, folder.Path, "Held.Undo", nullptr);
         return std::string(undone ? "undone " : "dropped ") + gone("Held.Undo");
       },
       "dropped gone"},
      {"a flush journal being read", "Read.Undo", false,
       [&] {
         const bool undone = RollBackInterruptedFlush(files, folder.Path, "Read.Undo", nullptr);
         return std::string(undone ? "undone " : "dropped ") + gone("Read.Undo");
       },
       "dropped gone"},
      {"a statement journal being read", "Read.Spill", false,
       [&] {
         const TBRNStatementUndo undo =
             RollBackInterruptedStatement(files, folder.Path, "Read.Spill", nullptr, false);
         return std::string(undo == TBRNStatementUndo::Nothing ? "nothing " : "undo ") +
                gone("Read.Spill");
       },
       "nothing gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    for (const int32_t holdMs : {150, kHeldForGoodMs}) {
      const std::string name = folder.Path + c.File;
      if (!files.FileExists(name)) std::ofstream(name) << "no journal";
      const pid_t child = HoldFileFor(name, c.Exclusive, holdMs);
      const auto started = std::chrono::steady_clock::now();
      std::string outcome;
      try {
        outcome = c.Recover();
      } catch (const EBRNException& error) {
        outcome = std::to_string(error.ErrorCode);
      }
      if (holdMs < 1000) {
        EXPECT_EQ(outcome, c.Expected) << "waited for the holder";
      } else {
        EXPECT_EQ(outcome, "600") << "a file held for good";
        EXPECT_LT(std::chrono::steady_clock::now() - started, WaitBound(kJournalWaitMs))
            << "the wait is bounded";
      }
      kill(child, SIGKILL);
      Wait(child);
    }
  }
}

// Files that count the looks for a name.
class LookCountingFiles : public RecordingFiles {
 public:
  int32_t Looks = 0;
  bool FileExists(const std::string& name) override {
    ++Looks;
    return RecordingFiles::FileExists(name);
  }
};

// A shared close leaves the journal on disk for the next statement, whose
// flush opens it straight away: a look first would cost each small change
// one more call of the system. A journal that is not there is made when
// the opening finds none, without a look either.
TEST(FlushJournal, AJournalLeftOnDiskIsOpenedWithoutALook) {
  LookCountingFiles files;
  const std::string name = std::string(kJournalFolder) + "Left.Undo";
  EXPECT_NE(JournalWriterOf(files, name), 0u);
  EXPECT_EQ(files.Looks, 0) << "made without a look";
  files.Looks = 0;
  EXPECT_NE(JournalWriterOf(files, name), 0u);
  EXPECT_EQ(files.Looks, 0) << "opened without a look";
}

// A large flush leaves the journal long, and the next small one cuts it
// back after its end mark. That flush has been made by then: a failing cut
// must not report it as failed (its caller would take a change that stands
// for one that did not), and a later flush cuts the file back instead.
TEST(FlushJournal, AFailingCutBackAfterTheEndMarkLeavesTheFlushMade) {
  TBRNFaultFileManager files(nullptr);
  files.ForceDirectory(kJournalFolder);
  const std::string name = std::string(kJournalFolder) + "Cut.Undo";
  const std::string table = std::string(kJournalFolder) + "Cut.BRNTbl";
  TBRNFlushJournal journal(files, name);
  auto flush = [&](size_t oldBytes) {
    journal.Begin(false);
    journal.NoteFile(table, 56, std::vector<uint8_t>(56, 7));
    const std::vector<uint8_t> bytes(oldBytes, 9);
    journal.NoteOldBytes(table, 4096, bytes.data(), bytes.size());
    journal.WriteRecords();
    journal.End();
  };
  auto journalSize = [&] { return files.OpenFile(name, false, true, false)->GetSize(); };
  flush(3 << 20);
  const int64_t large = journalSize();
  ASSERT_GT(large, 3 << 20);

  TBRNFileFault fault;
  fault.Action = TBRNFaultAction::FailSetSize;
  fault.FileName = name;
  files.Arm(fault);
  EXPECT_NO_THROW(flush(100));
  EXPECT_EQ(files.InjectedCount(), 1) << "the cut was tried";
  EXPECT_EQ(journalSize(), large);

  files.Disarm();
  flush(100);
  EXPECT_LT(journalSize(), 1 << 20) << "the next flush cuts the file back";
  journal.Close(false);
}

}  // namespace
}  // namespace brn::testing

namespace brn::testing {
namespace {

// A flush's journal records go out in one write, before the first write of
// any file of the table: the header each file gets at the end is known
// from the start, and the flush needs no mark of its end (its headers
// without the flag say as much). Each write more costs a small change a
// call of the system.
TEST(FlushJournal, AFlushWritesItsJournalOnceBeforeAnyFileOfTheTable) {
  auto columns = MakeColumns({{dtChar, 12}, {dtLob, 0}});
  struct Case {
    const char* What;
    std::function<void(IndexedTable&)> Change;
  };
  const Case cases[] = {
      {"a row inserted", [](IndexedTable& table) { table.Insert(13); }},
      {"a row updated", [](IndexedTable& table) { table.Update(4, 104); }},
      {"a row deleted", [](IndexedTable& table) { table.Delete(5); }},
      {"many rows inserted",
       [](IndexedTable& table) {
         for (int32_t id = 13; id <= 40; ++id) table.Insert(id);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    RecordingFiles files;
    files.Recording = false;
    IndexedTable table(&files, columns.get(), true, kJournalFolder);
    table.Files.SetJournalName(std::string(kJournalFolder) + kJournalFile);
    for (int32_t id = 1; id <= 12; ++id) table.Insert(id);
    table.Files.Flush(false);
    c.Change(table);
    files.Recording = true;
    table.Files.Flush(false);
    files.Recording = false;
    int32_t journalWrites = 0;
    bool tableWritten = false;
    bool journalFirst = false;
    for (const DiskEvent& event : files.Events) {
      if (event.What != DiskEvent::Write) continue;
      const std::string name = ExtractPathFileName(event.Name);
      if (name == kJournalFile) {
        ++journalWrites;
        journalFirst = journalFirst || !tableWritten;
      } else if (name.rfind("Items.", 0) == 0 && name.find(".Before") == std::string::npos &&
                 name.find(".Unsynced") == std::string::npos) {
        tableWritten = true;
      }
    }
    EXPECT_TRUE(tableWritten);
    EXPECT_EQ(journalWrites, 1);
    EXPECT_TRUE(journalFirst) << "the journal goes out before the table's files";
  }
}

// Operating-system files that count, per name, the openings that took up
// the handle a close kept.
class TakeUpCountingFiles : public TBRNOSFileManager {
 public:
  TakeUpCountingFiles() : TBRNOSFileManager(nullptr) {}
  TBRNFile* CreateFileObject() override { return new File(this); }
  std::map<std::string, int32_t> TakenUp;

 private:
  class File : public TBRNOSFile {
   public:
    explicit File(TakeUpCountingFiles* files) : TBRNOSFile(files), files_(files) {}
    bool TakeUp(TBRNKeptHandle& kept, bool nameCurrent) override {
      const bool taken = TBRNOSFile::TakeUp(kept, nameCurrent);
      if (taken) ++files_->TakenUp[ExtractPathFileName(Name)];
      return taken;
    }

   private:
    TakeUpCountingFiles* files_;
  };
};

// A table closed shared keeps its journal's handle, and the next
// statement's flush takes it up instead of opening the name again. While
// kept, the handle holds no share lock: another process may delete the
// journal, or delete it and make it anew, and the flush must then write
// its records under the name (where recovery reads them), never into the
// file the handle still holds.
TEST(FlushJournal, AKeptJournalHandleServesOnlyWhileTheNameLeadsToItsFile) {
  auto columns = MakeColumns({{dtChar, 12}, {dtLob, 0}});
  struct Case {
    const char* What;
    std::function<void(TBRNFileManager& other, const std::string& journal)> Meanwhile;
    int32_t TakenUp;
  };
  const Case cases[] = {
      {"left as it was", [](TBRNFileManager&, const std::string&) {}, 1},
      {"deleted by another process",
       [](TBRNFileManager& other, const std::string& journal) { other.DeleteFile(journal); }, 0},
      {"deleted and made anew by another process",
       [](TBRNFileManager& other, const std::string& journal) {
         other.DeleteFile(journal);
         other.CreateFile(journal, false, false, false).reset();
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempFolder folder;
    const std::string journal = folder.Path + kJournalFile;
    TakeUpCountingFiles files;
    IndexedTable table(&files, columns.get(), true, folder.Path);
    table.Files.SetJournalName(journal);
    for (int32_t id = 1; id <= 12; ++id) table.Insert(id);
    table.Files.Flush(false);
    // A journal made by this flush keeps the sync of its name with its
    // close; from the next statement on it is one left on disk.
    table.Files.CloseJournalFile(false, true);
    table.Update(3, 103);
    table.Files.Flush(false);
    table.Files.CloseJournalFile(false, true);
    EXPECT_FALSE(table.Files.JournalFileOpen());
    TBRNOSFileManager other(nullptr);
    c.Meanwhile(other, journal);

    table.Update(4, 104);
    table.Files.Flush(false);
    EXPECT_EQ(files.TakenUp[kJournalFile], c.TakenUp);
    EXPECT_TRUE(other.FileExists(journal));
    EXPECT_GT(other.GetFileSize(journal), 0) << "the records went under the name";
    table.Files.CloseJournalFile(false);
  }
}

// Operating-system files that count the open errors they raise.
class OpenErrorCountingFiles : public TBRNOSFileManager {
 public:
  OpenErrorCountingFiles() : TBRNOSFileManager(nullptr) {}
  [[noreturn]] void RaiseOpenError(const std::string& name, const std::string& osText) override {
    ++OpenErrors;
    TBRNOSFileManager::RaiseOpenError(name, osText);
  }
  int32_t OpenErrors = 0;
};

// A journal's file is opened, or made empty when it is missing, without an
// open error raised on the way in either case: a missing journal is the
// usual case of a table's first flush.
TEST(UnlockedFileAccessTest, AMissingFileIsMadeWithoutAnOpenError) {
  TempDirectory dir;
  OpenErrorCountingFiles files;
  {
    auto made = OpenOrCreateUnlockedFile(files, dir / "t.Undo");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetSize(), 0);
    made->Write("kept", 4);
  }
  EXPECT_EQ(ReadWholeFile(dir / "t.Undo"), "kept");
  {
    auto opened = OpenOrCreateUnlockedFile(files, dir / "t.Undo");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->GetSize(), 4);
  }
  EXPECT_EQ(ReadWholeFile(dir / "t.Undo"), "kept");
  EXPECT_EQ(files.OpenErrors, 0);
}

}  // namespace
}  // namespace brn::testing
