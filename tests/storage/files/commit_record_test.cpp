// A commit over two tables is one flush across them: a stop at any write,
// size change or sync of it (a kill, or a power loss when the commit used
// the operating-system flush, with the unsynced writes kept or lost at
// random) leaves both tables, once each has been recovered from its
// journal, with the commit or both without it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "storage/files/commit_record.h"
#include "storage/files/flush_journal.h"
#include "storage/files/indexed_table_test_support.h"
#include "storage/files/recording_file_manager.h"

namespace brn::testing {
namespace {

const char* const kFolders[2] = {"/mem/a/", "/mem/b/"};
const char kJournal[] = "Items.Undo";

TEST(CommitRecord, AStopAnywhereInACommitOverTwoTablesLeavesBothWithItOrBothWithout) {
  auto columns = MakeColumns({{dtChar, 12}, {dtLob, 0}});
  struct Stop {
    const char* What;
    bool OSFlush;
    int32_t PowerMode;  // 0: a kill (every write kept); 2: a power loss
    uint32_t Seeds;
  };
  const Stop stops[] = {{"a kill", false, 0, 1},
                        {"a kill, with the flush", true, 0, 1},
                        {"a power loss, with the flush", true, 2, 4}};
  for (const Stop& stop : stops) {
    int32_t calls = 0, undone = 0, completed = 0;
    for (int32_t cut = 1; calls == 0 || cut <= calls + 1; ++cut) {
      for (uint32_t seed = 0; seed < stop.Seeds; ++seed) {
        SCOPED_TRACE(std::string(stop.What) + " at call " + std::to_string(cut) + ", seed " +
                     std::to_string(seed));
        RecordingFiles files;
        RowModel before[2], after[2];
        // Outlives the stop: a killed process never deletes it.
        std::unique_ptr<TBRNCommitRecord> record;
        {
          std::unique_ptr<IndexedTable> tables[2];
          for (int t = 0; t < 2; ++t) {
            tables[t] = std::make_unique<IndexedTable>(&files, columns.get(), true, kFolders[t]);
            tables[t]->Files.SetJournalName(std::string(kFolders[t]) + kJournal);
            for (int32_t id = 1; id <= 12; ++id) tables[t]->Insert(id);
            tables[t]->Files.Flush(true);
            before[t] = tables[t]->Live;
          }
          // One table changes rows, the other grows.
          for (int32_t id = 1; id <= 6; ++id) tables[0]->Update(id, 500 + id);
          tables[0]->Delete(9);
          for (int32_t id = 13; id <= 30; ++id) tables[1]->Insert(id);
          tables[1]->Update(2, 700);
          for (int t = 0; t < 2; ++t) after[t] = tables[t]->Live;
          record = std::make_unique<TBRNCommitRecord>(files, kFolders[0]);
          const int32_t start = files.Calls;
          files.CutAt = start + cut;
          try {
            TBRNTableFileSet::FlushTables({&tables[0]->Files, &tables[1]->Files}, stop.OSFlush,
                                          *record);
            if (calls == 0) calls = files.Calls - start;
          } catch (const PowerCut&) {
          }
          // The rest of the process dies with it.
          files.CutAt = files.Calls + 1;
        }
        files.LosePower(stop.PowerMode, seed * 7919 + uint32_t(cut));

        bool recovered[2] = {false, false}, finished[2] = {false, false};
        for (int t = 0; t < 2; ++t)
          recovered[t] = RollBackInterruptedFlush(files, kFolders[t], kJournal, &finished[t]);
        std::map<int32_t, TBRNBytes> rows[2];
        bool asBefore = true, asAfter = true;
        for (int t = 0; t < 2; ++t) {
          IndexedTable table(&files, columns.get(), true, kFolders[t], false);
          for (TBRNTableFileManager* file : table.Host.Files) {
            ASSERT_NO_THROW(file->OpenOrCreate()) << "a file keeps its flag";
          }
          rows[t] = table.Contents();
          table.ExpectVerified();
          asBefore = asBefore && rows[t] == table.ContentsOf(before[t]);
          asAfter = asAfter && rows[t] == table.ContentsOf(after[t]);
          if (recovered[t]) {
            EXPECT_EQ(rows[t], table.ContentsOf(finished[t] ? after[t] : before[t]));
          }
        }
        EXPECT_TRUE(asBefore || asAfter)
            << rows[0].size() << " and " << rows[1].size() << " rows: a mix of the two states";
        if (HasFailure()) return;
        for (int t = 0; t < 2; ++t) {
          if (recovered[t]) (finished[t] ? completed : undone) += 1;
        }
      }
    }
    EXPECT_GT(undone, 0) << stop.What << ": no stop fell before the commit point";
    EXPECT_GT(completed, 0) << stop.What << ": no stop fell after the commit point";
  }
}

}  // namespace
}  // namespace brn::testing
