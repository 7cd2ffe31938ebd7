// A table's files under kill -9: a child process changes rows with a BLOB
// column and two indexes and flushes, the parent kills it at a random moment
// and checks what the disk holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/os_file_manager.h"
#include "storage/files/flush_journal.h"
#include "storage/files/indexed_table_test_support.h"

namespace brn::testing {
namespace {

constexpr int32_t kStepsPerFlush = 4;

// The changes of one run, the same in the child that makes them and in the
// parent that replays them: inserts, BLOB updates and deletes of random rows.
class Workload {
 public:
  explicit Workload(uint32_t seed) : random_(seed) {}

  RowModel Model;

  // The next change; applied to table when given, else only to the model.
  void Step(IndexedTable* table) {
    uint32_t choice = random_() % 10;
    if (Model.size() < 8 || choice < 5) {
      int32_t id = nextId_++;
      int32_t seed = nextSeed_++;
      if (table != nullptr) table->Insert(id, seed);
      Model[id] = seed;
      return;
    }
    auto it = Model.begin();
    std::advance(it, random_() % Model.size());
    int32_t id = it->first;
    if (choice < 8) {
      int32_t seed = nextSeed_++;
      if (table != nullptr) table->Update(id, seed);
      Model[id] = seed;
    } else {
      if (table != nullptr) table->Delete(id);
      Model.erase(id);
    }
  }
  // The model after steps changes from the start.
  static RowModel After(uint32_t seed, int32_t steps) {
    Workload work(seed);
    for (int32_t i = 0; i < steps; ++i) work.Step(nullptr);
    return work.Model;
  }

 private:
  std::mt19937 random_;
  int32_t nextId_ = 1;
  int32_t nextSeed_ = 1;
};

// The child: creates the table, then changes and flushes until it is
// killed, writing to the pipe 0 once the files exist and then the number of
// steps every completed flush covers.
// With journal, the flushes keep their journal (see flush_journal.h).
[[noreturn]] void RunChild(const std::string& folder, TBRNColumns* columns, uint32_t seed,
                           int reportFd, const std::string& journal = std::string()) {
  int rc = 0;
  try {
    TBRNOSFileManager files(nullptr);
    IndexedTable table(&files, columns, true, folder);
    table.VariedBlobs = true;
    if (!journal.empty()) table.Files.SetJournalName(folder + journal);
    int32_t created = 0;
    if (write(reportFd, &created, sizeof created) != int(sizeof created)) _exit(93);
    Workload work(seed);
    for (int32_t step = 1; step <= 100000; ++step) {
      work.Step(&table);
      if (step % kStepsPerFlush == 0) {
        table.Files.Flush(step % (10 * kStepsPerFlush) == 0);
        if (write(reportFd, &step, sizeof step) != int(sizeof step)) _exit(93);
      }
    }
  } catch (...) {
    rc = 91;
  }
  _exit(rc);
}

// One round's child (RunChild on folder, seed and journal) killed at a
// random moment drawn from pauses, once its files exist: the step whose
// flush it reported last (0 when none). Fails the test when the child
// could not be run or ended by itself.
void KillChildAtRandom(const std::string& folder, TBRNColumns* columns, uint32_t seed,
                       std::mt19937& pauses, const std::string& journal, int32_t& flushed) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    RunChild(folder, columns, seed, report[1], journal);
  }
  close(report[1]);
  // The pause starts once the files exist (creation is not what these
  // tests are about).
  int32_t created = -1;
  const bool started = read(report[0], &created, sizeof created) == int(sizeof created);
  timespec pause{0, long(pauses() % 40) * 1000000L + 100000L};
  nanosleep(&pause, nullptr);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  flushed = 0;
  for (int32_t step = 0; read(report[0], &step, sizeof step) == int(sizeof step);) {
    flushed = step;
  }
  close(report[0]);
  ASSERT_TRUE(started && created == 0) << "the child did not make its files";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
}

// The states a table killed after the flush of step flushed may hold:
// flushes for room may have written any step up to the next flush.
std::vector<RowModel> StatesAfterFlush(uint32_t seed, int32_t flushed) {
  std::vector<RowModel> states;
  for (int32_t step = flushed; step <= flushed + kStepsPerFlush; ++step) {
    states.push_back(Workload::After(seed, step));
  }
  return states;
}

// Each round a child works on a table of its own and is killed after a
// random pause. The files then open clean and hold exactly the rows of the
// last flush it reported or of a later flush it was killed after (one for
// room included); or at least one file reports the interrupted write, and
// after REPAIR verification is clean and every row the interrupted flush
// did not touch is byte-exact.
TEST(TableCrash, AChildKilledAtRandomMomentsLosesNoFlushedRow) {
  auto columns = MakeColumns({{dtChar, 12}, {dtLob, 0}});
  TempFolder temp;
  std::mt19937 pauses(20261210);
  int32_t repaired = 0;
  constexpr int32_t kRounds = 24;
  for (int32_t round = 0; round < kRounds; ++round) {
    uint32_t seed = uint32_t(round) * 7919u + 17u;
    std::string folder = temp.Path + "round" + std::to_string(round) + "/";
    CreateDirectoryPath(folder);
    int32_t flushed = 0;
    KillChildAtRandom(folder, columns.get(), seed, pauses, "", flushed);
    if (HasFatalFailure()) return;
    SCOPED_TRACE("round " + std::to_string(round) + ", last flush reported after step " +
                 std::to_string(flushed));
    const std::vector<RowModel> states = StatesAfterFlush(seed, flushed);
    TBRNOSFileManager files(nullptr);
    IndexedTable table(&files, columns.get(), true, folder, false);
    table.VariedBlobs = true;
    bool marked = false;
    for (TBRNTableFileManager* file : table.Host.Files) {
      try {
        file->OpenOrCreate();
      } catch (const EBRNException& e) {
        EXPECT_EQ(e.ErrorCode, 100);
        EXPECT_EQ(e.ErrorMessage, "A write operation did not complete and a repair is required");
        marked = true;
      }
    }
    if (!marked) {
      std::map<int32_t, TBRNBytes> rows = table.Contents();
      bool known = false;
      for (const RowModel& state : states) known = known || rows == table.ContentsOf(state);
      EXPECT_TRUE(known) << rows.size() << " rows, " << states.front().size() << " flushed";
      table.ExpectVerified();
      continue;
    }
    ++repaired;
    table.Repair();
    table.ExpectVerified();
    std::map<int32_t, TBRNBytes> rows = table.Contents();
    for (const auto& [id, seed] : states.front()) {
      bool untouched = true;
      for (const RowModel& state : states) {
        auto it = state.find(id);
        untouched = untouched && it != state.end() && it->second == seed;
      }
      if (!untouched) continue;
      ASSERT_EQ(rows.count(id), 1u) << "row " << id << " lost";
      EXPECT_EQ(rows[id], table.BlobOf(seed)) << "row " << id;
    }
  }
  // Most kills land inside a flush or between two; the loop is bounded, so
  // this only reports how often the repair path ran.
  RecordProperty("repaired", repaired);
}

// The same kills with the flush journal kept: a table that reports the
// interrupted write is undone from its journal to exactly the state of one
// flush, as a whole (never some of the rows of the cut flush and not
// others), opens clean and verifies clean; the journal is gone after.
TEST(TableCrash, AJournaledFlushCutShortIsUndoneWhole) {
  auto columns = MakeColumns({{dtChar, 12}, {dtLob, 0}});
  TempFolder temp;
  std::mt19937 pauses(20261212);
  int32_t undone = 0;
  constexpr int32_t kRounds = 24;
  for (int32_t round = 0; round < kRounds; ++round) {
    uint32_t seed = uint32_t(round) * 104729u + 5u;
    std::string folder = temp.Path + "journaled" + std::to_string(round) + "/";
    CreateDirectoryPath(folder);
    int32_t flushed = 0;
    KillChildAtRandom(folder, columns.get(), seed, pauses, "Items.Undo", flushed);
    if (HasFatalFailure()) return;
    SCOPED_TRACE("round " + std::to_string(round) + ", last flush reported after step " +
                 std::to_string(flushed));
    const std::vector<RowModel> states = StatesAfterFlush(seed, flushed);
    TBRNOSFileManager files(nullptr);
    if (RollBackInterruptedFlush(files, folder, "Items.Undo")) ++undone;
    EXPECT_FALSE(files.FileExists(folder + "Items.Undo"))
        << "a journal whose last flush ended stays beside the table; the rollback drops it";
    IndexedTable table(&files, columns.get(), true, folder, false);
    table.VariedBlobs = true;
    for (TBRNTableFileManager* file : table.Host.Files) {
      ASSERT_NO_THROW(file->OpenOrCreate()) << "no file keeps its flag";
    }
    std::map<int32_t, TBRNBytes> rows = table.Contents();
    bool known = false;
    for (const RowModel& state : states) known = known || rows == table.ContentsOf(state);
    EXPECT_TRUE(known) << rows.size() << " rows, " << states.front().size() << " flushed";
    table.ExpectVerified();
  }
  RecordProperty("undone", undone);
}

}  // namespace
}  // namespace brn::testing
