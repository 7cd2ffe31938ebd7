// A commit over two tables is one flush across them: a stop at any write,
// size change or sync of it (a kill, or a power loss when the commit used
// the operating-system flush, with the unsynced writes kept or lost at
// random) leaves both tables, once each has been recovered from its
// journal, with the commit or both without it. The same holds for three
// tables of one folder that is moved before the recovery.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/path_helpers.h"
#include "foundation/text/string_list.h"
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

// A commit over two tables with the operating-system flush whose N-th
// write, size change or sync fails, and then the M-th call after it (one
// of the way back: the put-back, the record's clear, the commit written
// again), the machine running on until a power loss that keeps each
// unsynced write or not: once each flagged table is recovered, both hold
// the commit when the flush reported it standing, neither when it raised
// the error. CI takes every N and the first calls after it; the rest of
// the pairs under BRN_FAULT_SWEEP_ALL.
TEST(CommitRecord, ASecondFailureOnTheWayBackLosesNoReportedState) {
  auto columns = MakeColumns({{dtChar, 12}, {dtLob, 0}});
  const char* const all = std::getenv("BRN_FAULT_SWEEP_ALL");
  const bool sweepAll = all != nullptr && std::string(all) != "" && std::string(all) != "0";
  // The commit with calls failAt and failAlsoAt of it failing (0: none):
  // 1 when it stood, 2 when it stood with tables flagged, 3 when it
  // raised; calls receives how many calls it made.
  // The record outlives the process's end: a stopped process never
  // deletes it.
  auto commit = [&](RecordingFiles& files, RowModel* before, RowModel* after, int32_t failAt,
                    int32_t failAlsoAt, int32_t* calls, std::unique_ptr<TBRNCommitRecord>& record) {
    std::unique_ptr<IndexedTable> tables[2];
    for (int t = 0; t < 2; ++t) {
      tables[t] = std::make_unique<IndexedTable>(&files, columns.get(), true, kFolders[t]);
      tables[t]->Files.SetJournalName(std::string(kFolders[t]) + kJournal);
      for (int32_t id = 1; id <= 12; ++id) tables[t]->Insert(id);
      tables[t]->Files.Flush(true);
      before[t] = tables[t]->Live;
    }
    for (int32_t id = 1; id <= 6; ++id) tables[0]->Update(id, 500 + id);
    for (int32_t id = 13; id <= 30; ++id) tables[1]->Insert(id);
    for (int t = 0; t < 2; ++t) after[t] = tables[t]->Live;
    record = std::make_unique<TBRNCommitRecord>(files, kFolders[0]);
    const int32_t start = files.Calls;
    if (failAt > 0) files.FailAt = start + failAt;
    if (failAlsoAt > 0) files.FailAlsoAt = start + failAlsoAt;
    int outcome = 3;
    try {
      outcome = TBRNTableFileSet::FlushTables({&tables[0]->Files, &tables[1]->Files}, true,
                                              *record)
                    ? 1
                    : 2;
    } catch (const EBRNException&) {
    } catch (const std::runtime_error&) {
    }
    files.FailAt = files.FailAlsoAt = -1;
    if (calls != nullptr) *calls = files.Calls - start;
    // The process ends; the power goes before anything else is synced.
    files.CutAt = files.Calls + 1;
    tables[0].reset();
    tables[1].reset();
    files.CutAt = -1;
    return outcome;
  };
  int32_t calls = 0;
  {
    RecordingFiles files;
    RowModel before[2], after[2];
    std::unique_ptr<TBRNCommitRecord> record;
    ASSERT_EQ(commit(files, before, after, 0, 0, &calls, record), 1);
  }
  int32_t failed = 0, stood = 0;
  for (int32_t n = 1; n <= calls; ++n) {
    for (int32_t m = 1; m <= (sweepAll ? 24 : 8); ++m) {
      for (uint32_t seed = 0; seed < 3; ++seed) {
        SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls) +
                     " fails, then call " + std::to_string(m) + " after it; seed " +
                     std::to_string(seed));
        RecordingFiles files;
        RowModel before[2], after[2];
        std::unique_ptr<TBRNCommitRecord> record;
        const int outcome = commit(files, before, after, n, n + m, nullptr, record);
        files.LosePower(2, seed * 7919 + uint32_t(n * 31 + m));
        bool finished[2] = {false, false};
        for (int t = 0; t < 2; ++t)
          RollBackInterruptedFlush(files, kFolders[t], kJournal, &finished[t]);
        for (int t = 0; t < 2; ++t) {
          IndexedTable table(&files, columns.get(), true, kFolders[t], false);
          for (TBRNTableFileManager* file : table.Host.Files) {
            ASSERT_NO_THROW(file->OpenOrCreate()) << "a file keeps its flag";
          }
          EXPECT_EQ(table.Contents(), table.ContentsOf(outcome == 3 ? before[t] : after[t]))
              << "table " << t << (outcome == 3 ? ": the commit failed" : ": the commit stood");
          table.ExpectVerified();
        }
        if (HasFailure()) return;
        (outcome == 3 ? failed : stood) += 1;
      }
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(stood, 0);
}

// Three tables of one database folder, the commit record beside them: a
// stop at any call of their commit, and the folder is moved (restored from
// a copy, mounted elsewhere) or copied before any table is recovered (the
// original's record then moved on: it holds no commit). The journals find
// the record in their own folder: every table holds the commit or none
// does.
TEST(CommitRecord, AStopInACommitOverThreeTablesOfAMovedFolderLeavesAllWithItOrAllWithout) {
  auto columns = MakeColumns({{dtChar, 12}, {dtLob, 0}});
  const std::string folder = "/mem/db/";
  const std::string moved = "/mem/elsewhere/";
  const char* const names[3] = {"Items", "Parts", "Stock"};
  for (const bool copied : {false, true}) {
    int32_t calls = 0, undone = 0, completed = 0;
    for (int32_t cut = 1; calls == 0 || cut <= calls + 1; ++cut) {
      SCOPED_TRACE(std::string(copied ? "copied" : "moved") + ", a kill at call " +
                   std::to_string(cut));
      RecordingFiles files;
      RowModel before[3], after[3];
      std::unique_ptr<TBRNCommitRecord> record;
      {
        std::unique_ptr<IndexedTable> tables[3];
        for (int t = 0; t < 3; ++t) {
          tables[t] =
              std::make_unique<IndexedTable>(&files, columns.get(), true, folder, true, names[t]);
          tables[t]->Files.SetJournalName(folder + names[t] + ".Undo");
          for (int32_t id = 1; id <= 12; ++id) tables[t]->Insert(id);
          tables[t]->Files.Flush(true);
          before[t] = tables[t]->Live;
        }
        for (int32_t id = 1; id <= 4; ++id) tables[0]->Update(id, 500 + id);
        for (int32_t id = 13; id <= 24; ++id) tables[1]->Insert(id);
        tables[2]->Delete(3);
        tables[2]->Update(5, 900);
        for (int t = 0; t < 3; ++t) after[t] = tables[t]->Live;
        record = std::make_unique<TBRNCommitRecord>(files, folder);
        const int32_t start = files.Calls;
        files.CutAt = start + cut;
        try {
          TBRNTableFileSet::FlushTables({&tables[0]->Files, &tables[1]->Files, &tables[2]->Files},
                                        false, *record);
          if (calls == 0) calls = files.Calls - start;
        } catch (const PowerCut&) {
        }
        files.CutAt = files.Calls + 1;
      }
      files.LosePower(0, 0);
      files.CutAt = -1;
      // The whole folder moves, its record included (whose session, killed,
      // never deleted it).
      const std::string recordName = ExtractPathFileName(record->GetPath());
      std::vector<uint8_t> recordBytes;
      {
        std::unique_ptr<TBRNFileStream> stream =
            files.OpenFile(record->GetPath(), false, true, false);
        recordBytes.resize(size_t(stream->GetSize()));
        stream->Seek(0, 0);
        if (!recordBytes.empty()) stream->Read(recordBytes.data(), int32_t(recordBytes.size()));
      }
      record.reset();
      files.Load(moved + recordName, recordBytes);
      TBRNStringsList found;
      files.ListFiles(folder + "*", true, found);
      for (const std::string& name : found.GetItems()) {
        // The record is in place already (a session whose commit failed
        // keeps its record on disk, so it may still be in the old folder).
        if (name == recordName) {
          if (!copied) files.DeleteFile(folder + name);
          continue;
        }
        if (!copied) {
          files.RenameFile(folder + name, moved + name);
          continue;
        }
        std::vector<uint8_t> bytes;
        {
          std::unique_ptr<TBRNFileStream> stream =
              files.OpenFile(folder + name, false, true, false);
          bytes.resize(size_t(stream->GetSize()));
          stream->Seek(0, 0);
          if (!bytes.empty()) stream->Read(bytes.data(), int32_t(bytes.size()));
        }
        files.Load(moved + name, bytes);
      }
      if (copied) files.Load(folder + recordName, std::vector<uint8_t>(recordBytes.size(), 0));

      bool recovered[3] = {false, false, false}, finished[3] = {false, false, false};
      for (int t = 0; t < 3; ++t)
        recovered[t] =
            RollBackInterruptedFlush(files, moved, std::string(names[t]) + ".Undo", &finished[t]);
      bool asBefore = true, asAfter = true;
      for (int t = 0; t < 3; ++t) {
        IndexedTable table(&files, columns.get(), true, moved, false, names[t]);
        for (TBRNTableFileManager* file : table.Host.Files) {
          ASSERT_NO_THROW(file->OpenOrCreate()) << names[t] << ": a file keeps its flag";
        }
        const std::map<int32_t, TBRNBytes> rows = table.Contents();
        table.ExpectVerified();
        asBefore = asBefore && rows == table.ContentsOf(before[t]);
        asAfter = asAfter && rows == table.ContentsOf(after[t]);
      }
      EXPECT_TRUE(asBefore || asAfter) << "the tables hold the commit in part";
      if (HasFailure()) return;
      for (int t = 0; t < 3; ++t) {
        if (recovered[t]) (finished[t] ? completed : undone) += 1;
      }
    }
    EXPECT_GT(undone, 0) << "no stop fell before the commit point";
    EXPECT_GT(completed, 0) << "no stop fell after the commit point";
  }
}

}  // namespace
}  // namespace brn::testing
