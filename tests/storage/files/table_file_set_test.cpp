#include "storage/files/table_file_set.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/fault_file_manager.h"
#include "foundation/test_support.h"
#include "storage/files/recording_file_manager.h"
#include "storage/files/table_file_test_support.h"

namespace brn::testing {
namespace {

constexpr const char* kWriteIncompleteMessage =
    "A write operation did not complete and a repair is required";

// Block n takes value (appending it when n is the file's next block).
void SetBlock(TestBlockFile& file, int32_t n, uint8_t value) {
  TBRNTableFileBuffer* buffer = n == file.GetFreeOrNextBlock() ? file.Allocate() : file.Get(n);
  ASSERT_EQ(buffer->BlockNumber, n);
  FillBlock(buffer, value);
  file.ReleaseBuffer(buffer);
}

// The value of every block of the file, block 1 first.
std::vector<int32_t> Values(TestBlockFile& file) {
  std::vector<int32_t> values;
  for (int32_t n = 1; n < file.NextBlock; ++n) {
    TBRNTableFileBuffer* buffer = file.Get(n);
    values.push_back(BlockValue(buffer));
    file.ReleaseBuffer(buffer);
  }
  return values;
}

std::vector<int32_t> Counting(int32_t blocks) {
  std::vector<int32_t> values;
  for (int32_t n = 1; n <= blocks; ++n) values.push_back(n);
  return values;
}

// Two block files of one table, each made with n blocks valued 1 .. n and
// flushed.
struct TwoFiles {
  TwoFiles(TBRNFileManager* files, int32_t blocks, int32_t capacity = 16)
      : HostA("/mem/", "A"),
        HostB("/mem/", "B"),
        A(&HostA, files, 256, capacity),
        B(&HostB, files, 256, capacity) {
    for (TestBlockFile* file : {&A, &B}) {
      file->OpenOrCreate();
      for (int32_t n = 1; n <= blocks; ++n) SetBlock(*file, n, uint8_t(n));
      Set.Add(file);
    }
    Set.SetStatementJournalName("/mem/A.Spill", false);
    Set.Flush(true);
  }
  void Reopen() {
    A.Close();
    B.Close();
    A.Open();
    B.Open();
  }

  FakeHost HostA;
  FakeHost HostB;
  TestBlockFile A;
  TestBlockFile B;
  TBRNTableFileSet Set;
};

// ---- The operation bracket ----

// A completed change, then an outer operation around an inner one, each of
// which may fail: every failure restores exactly its own blocks and
// counters, in both files, and nothing before it. The outer operation
// changes its blocks before the inner one begins, or only after it ended
// (the inner one then begins where the outer one did).
TEST(TableOperation, NestedOperationsRestoreExactlyTheirOwnBlocksAndCounters) {
  struct Case {
    const char* name;
    bool innerFirst;
    bool innerFails;
    bool outerFails;
    std::vector<int32_t> a;  // block values; block 6 is free unless taken
    int32_t aFreeHead;
    std::vector<int32_t> b;
  };
  const std::vector<int32_t> aBefore = {100, 2, 3, 4, 5, 6, 107};
  const Case cases[] = {
      {"both succeed", false, false, false, {100, 122, 3, 4, 5, 106, 107}, 0,
       {1, 2, 203, 4, 5, 6, 207}},
      {"inner fails", false, true, false, {100, 102, 3, 4, 5, 6, 107}, 6,
       {1, 2, 3, 4, 5, 6, 207}},
      {"outer fails after the inner succeeded", false, false, true, aBefore, 6, Counting(6)},
      {"both fail", false, true, true, aBefore, 6, Counting(6)},
      {"inner first, both succeed", true, false, false, {100, 102, 3, 4, 5, 106, 107}, 0,
       {1, 2, 203, 4, 5, 6, 207}},
      {"inner first fails", true, true, false, {100, 102, 3, 4, 5, 6, 107}, 6,
       {1, 2, 3, 4, 5, 6, 207}},
      {"outer fails after the inner first succeeded", true, false, true, aBefore, 6,
       Counting(6)},
      {"inner first and outer fail", true, true, true, aBefore, 6, Counting(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBRNMemoryFileManager files(nullptr);
    TwoFiles table(&files, 6);
    TestBlockFile& a = table.A;
    TestBlockFile& b = table.B;
    {
      TBRNTableOperation done(&a);
      SetBlock(a, 1, 100);
      SetBlock(a, 7, 107);
      TBRNTableFileBuffer* six = a.Get(6);
      a.Free(six);
      a.ReleaseBuffer(six);
      done.Commit();
    }
    try {
      TBRNTableOperation outer(&a);
      auto outerChanges = [&] {
        SetBlock(a, 2, 102);
        SetBlock(b, 7, 207);
      };
      if (!c.innerFirst) outerChanges();
      try {
        TBRNTableOperation inner(&b);
        TBRNTableFileBuffer* taken = a.Allocate();
        EXPECT_EQ(taken->BlockNumber, 6);
        FillBlock(taken, 106);
        a.ReleaseBuffer(taken);
        SetBlock(a, 2, 122);
        SetBlock(b, 3, 203);
        EXPECT_EQ(table.Set.GetOperationDepth(), 2);
        if (c.innerFails) throw std::runtime_error("inner");
        inner.Commit();
      } catch (const std::runtime_error&) {
      }
      if (c.innerFirst) outerChanges();
      if (c.outerFails) throw std::runtime_error("outer");
      outer.Commit();
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(table.Set.GetOperationDepth(), 0);
    for (int32_t pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "in the cache" : "on disk");
      EXPECT_EQ(a.FreeListHead, c.aFreeHead);
      EXPECT_EQ(Values(a), c.a);
      EXPECT_EQ(Values(b), c.b);
      table.Set.Flush(true);
      table.Reopen();
    }
    for (TestBlockFile* file : {&a, &b}) {
      bool errors = false;
      EXPECT_TRUE(file->Verify(errors, false));
      EXPECT_FALSE(errors);
    }
  }
}

// Twelve completed allocations, each its own operation, then one that fails
// after three more: the file keeps all twelve, whether it stands alone or in
// a set, with a flush after the eighth (exclusive mode) or none (a
// transaction).
TEST(TableOperation, AFailedOperationNeverUndoesCompletedOnes) {
  for (bool inSet : {false, true}) {
    for (bool exclusive : {true, false}) {
      SCOPED_TRACE(std::string(inSet ? "in a set" : "alone") +
                   (exclusive ? ", exclusive" : ", in a transaction"));
      TBRNMemoryFileManager files(nullptr);
      FakeHost host("/mem/", "Alloc");
      host.ExclusiveLock = exclusive;
      TestBlockFile file(&host, &files, 256, 8);
      TBRNTableFileSet set;
      if (inSet) set.Add(&file);
      file.OpenOrCreate();
      if (!exclusive) file.BeginTransaction();
      for (int32_t n = 1; n <= 12; ++n) {
        TBRNTableOperation operation(&file);
        SetBlock(file, n, uint8_t(n));
        operation.Commit();
        if (exclusive && n == 8) file.Flush(false);
      }
      EXPECT_EQ(file.NextBlock, 13);
      EBRNException error = CaughtError([&] {
        TBRNTableOperation operation(&file);
        for (int32_t n = 13; n <= 15; ++n) SetBlock(file, n, 99);
        SetBlock(file, 1, 99);
        throw EBRNException(601, "injected");
      });
      EXPECT_EQ(error.ErrorMessage, "injected");
      EXPECT_EQ(file.NextBlock, 13);
      EXPECT_EQ(Values(file), Counting(12));
      if (!exclusive) file.CommitTransaction(true, false);
      file.Close();
      file.Open();
      EXPECT_EQ(Values(file), Counting(12));
    }
  }
}

// Random nested operations over one file with a small cache (fixed seed):
// each level appends blocks, rewrites blocks older than it and blocks the
// levels around it appended, frees blocks and takes freed ones back, opens
// deeper levels, then commits or fails. After every outermost operation the
// file reads as a model that keeps a snapshot per level (values, block
// count, free list), holds no block, verifies clean, and reads the same
// after a flush and reopening.
TEST(TableOperation, RandomNestedOperationsMatchAModelOfSnapshots) {
  struct Model {
    std::vector<int32_t> Values;  // block n at n - 1
    std::vector<int32_t> Free;    // the free list, its head last
  };
  std::mt19937 random(20261212);
  auto pick = [&random](size_t count) { return size_t(random() % count); };
  for (int32_t round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TBRNMemoryFileManager files(nullptr);
    FakeHost host("/mem/", "Nest");
    TestBlockFile file(&host, &files, 64, 8);
    file.OpenOrCreate();
    Model model;
    auto liveBlocks = [&model] {
      std::vector<int32_t> live;
      for (int32_t n = 1; n <= int32_t(model.Values.size()); ++n)
        if (std::find(model.Free.begin(), model.Free.end(), n) == model.Free.end())
          live.push_back(n);
      return live;
    };
    std::function<void(int32_t)> level = [&](int32_t depth) {
      const Model before = model;
      bool fails = false;
      {
        TBRNTableOperation operation(&file);
        const size_t steps = 1 + pick(8);
        for (size_t step = 0; step < steps; ++step) {
          const uint8_t value = uint8_t(1 + pick(250));
          const std::vector<int32_t> live = liveBlocks();
          switch (pick(depth < 3 ? 5 : 4)) {
            case 0:
            case 1: {
              TBRNTableFileBuffer* buffer = file.Allocate();
              const int32_t expected =
                  model.Free.empty() ? int32_t(model.Values.size()) + 1 : model.Free.back();
              ASSERT_EQ(buffer->BlockNumber, expected);
              FillBlock(buffer, value);
              file.ReleaseBuffer(buffer);
              if (model.Free.empty()) {
                model.Values.push_back(value);
              } else {
                model.Free.pop_back();
                model.Values[size_t(expected - 1)] = value;
              }
              break;
            }
            case 2:
              if (!live.empty()) {
                const int32_t n = live[pick(live.size())];
                SetBlock(file, n, value);
                model.Values[size_t(n - 1)] = value;
              }
              break;
            case 3:
              if (!live.empty()) {
                const int32_t n = live[pick(live.size())];
                TBRNTableFileBuffer* buffer = file.Get(n);
                file.Free(buffer);
                file.ReleaseBuffer(buffer);
                model.Free.push_back(n);
              }
              break;
            default:
              level(depth + 1);
          }
        }
        fails = pick(3) == 0;
        if (!fails) operation.Commit();
      }
      if (fails) model = before;
    };
    for (int32_t outer = 0; outer < 6; ++outer) {
      level(0);
      ASSERT_EQ(file.GetOperationDepth(), 0);
      EXPECT_EQ(file.GetHeldCount(), 0);
      EXPECT_EQ(file.NextBlock, int32_t(model.Values.size()) + 1);
      EXPECT_EQ(file.FreeListHead, model.Free.empty() ? 0 : model.Free.back());
      EXPECT_EQ(Values(file), model.Values);
      if (pick(2) == 0) {
        file.Flush(true);
        file.Close();
        file.Open();
        EXPECT_EQ(Values(file), model.Values);
      }
    }
    file.Flush(true);
    bool errors = false;
    EXPECT_TRUE(file.Verify(errors, false));
    EXPECT_FALSE(errors);
  }
}

// Under the exclusive lock a full cache flushes for room, but never inside
// an operation: there it grows, and no byte reaches the disk until the
// operation is over. The flush for room that follows covers every file of
// the table.
TEST(TableOperation, NoFlushForRoomWritesAnOperationsBlocks) {
  TBRNFaultFileManager files(nullptr);
  TwoFiles table(&files, 4, 8);
  table.HostA.ExclusiveLock = table.HostB.ExclusiveLock = true;
  table.Reopen();
  int32_t writes = files.WriteCount();
  {
    TBRNTableOperation operation(&table.A);
    for (int32_t n = 5; n <= 16; ++n) SetBlock(table.A, n, uint8_t(n));
    SetBlock(table.B, 1, 201);
    EXPECT_EQ(files.WriteCount(), writes);
    EXPECT_GE(table.A.GetBufferCount(), 12);
    operation.Commit();
  }
  EXPECT_EQ(files.WriteCount(), writes);
  TBRNTableFileBuffer* buffer = table.A.Get(1);
  table.A.ReleaseBuffer(buffer);
  EXPECT_GT(files.WriteCount(), writes);
  EXPECT_EQ(table.A.GetDirtyCount(), 0);
  EXPECT_EQ(table.B.GetDirtyCount(), 0);
  table.Reopen();
  std::vector<int32_t> expected = Counting(16);
  EXPECT_EQ(Values(table.A), expected);
  EXPECT_EQ(Values(table.B), (std::vector<int32_t>{201, 2, 3, 4}));
}

TEST(TableOperation, MisuseIsRefused) {
  TBRNMemoryFileManager files(nullptr);
  TwoFiles table(&files, 2);
  TBRNTableFileSet other;
  EXPECT_THROW(other.Add(&table.A), std::logic_error);
  EXPECT_THROW(table.Set.CommitOperation(), std::logic_error);
  EXPECT_THROW(table.Set.RollbackOperation(), std::logic_error);
  TBRNTableOperation operation(&table.A);
  SetBlock(table.A, 1, 50);
  SetBlock(table.B, 1, 50);
  EXPECT_THROW(table.Set.Flush(false), std::logic_error);
  EXPECT_THROW(table.B.Flush(false), std::logic_error);
  TestBlockFile late(&table.HostA, &files);
  EXPECT_THROW(table.Set.Add(&late), std::logic_error);
  operation.Commit();
  table.Set.Flush(false);
}

// A deferred level (a statement around its row changes) begins in the
// files only with the first operation nested in it, one level of each file
// standing for both, and then the two act as two levels: the nested one
// alone, or both, put back exactly what they changed, in both files,
// header counters included; a deferred level that nothing began ends
// without touching the files.
TEST(TableOperation, ADeferredLevelActsAsOneBegunWithItsFirstNestedOperation) {
  struct Case {
    const char* name;
    bool nested;  // an operation is nested in the deferred level
    bool nestedFails;
    bool deferredFails;
    std::vector<int32_t> a;
    std::vector<int32_t> b;
  };
  const Case cases[] = {
      {"nothing nested, committed", false, false, false, Counting(6), Counting(6)},
      {"nothing nested, rolled back", false, false, true, Counting(6), Counting(6)},
      {"both succeed", true, false, false, {1, 2, 3, 4, 5, 6, 107, 108}, {101, 2, 3, 4, 5, 6}},
      {"nested fails", true, true, false, {1, 2, 3, 4, 5, 6, 108}, Counting(6)},
      {"deferred fails after the nested succeeded", true, false, true, Counting(6),
       Counting(6)},
      {"both fail", true, true, true, Counting(6), Counting(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBRNMemoryFileManager files(nullptr);
    TwoFiles table(&files, 6);
    TestBlockFile& a = table.A;
    TestBlockFile& b = table.B;
    try {
      TBRNTableOperation statement(&a, true);
      EXPECT_EQ(table.Set.GetOperationDepth(), 1);
      EXPECT_EQ(a.GetOperationDepth(), 0);
      EXPECT_EQ(b.GetOperationDepth(), 0);
      if (c.nested) {
        {
          TBRNTableOperation row(&b);
          EXPECT_EQ(table.Set.GetOperationDepth(), 2);
          EXPECT_EQ(a.GetOperationDepth(), 1);
          EXPECT_EQ(b.GetOperationDepth(), 1);
          SetBlock(a, 7, 107);
          SetBlock(b, 1, 101);
          if (!c.nestedFails) row.Commit();
        }
        // A second nested operation: the level goes on from the first.
        TBRNTableOperation next(&a);
        SetBlock(a, a.NextBlock, 108);
        next.Commit();
      }
      if (c.deferredFails) throw std::runtime_error("statement");
      statement.Commit();
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(table.Set.GetOperationDepth(), 0);
    EXPECT_EQ(a.GetOperationDepth(), 0);
    EXPECT_EQ(a.GetHeldCount(), 0);
    EXPECT_EQ(b.GetHeldCount(), 0);
    for (int32_t pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "in the cache" : "on disk");
      EXPECT_EQ(a.NextBlock, int32_t(c.a.size()) + 1);
      EXPECT_EQ(Values(a), c.a);
      EXPECT_EQ(Values(b), c.b);
      table.Set.Flush(true);
      table.Reopen();
    }
  }
}

// Random nested operations over the two files of a set (fixed seed), where
// any level may be deferred; a deferred level changes blocks only through
// the levels nested in it, as its callers promise. After every outermost
// operation both files read as a model with a snapshot per level, hold no
// block and begin no level, and read the same after a flush and reopening.
TEST(TableOperation, RandomDeferredAndNestedLevelsMatchAModelOfSnapshots) {
  std::mt19937 random(20261213);
  auto pick = [&random](size_t count) { return size_t(random() % count); };
  for (int32_t round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TBRNMemoryFileManager files(nullptr);
    TwoFiles table(&files, 4, 8);
    TestBlockFile* both[] = {&table.A, &table.B};
    std::vector<int32_t> model[2] = {Counting(4), Counting(4)};
    std::function<void(int32_t, bool)> level = [&](int32_t depth, bool deferred) {
      const std::vector<int32_t> before[2] = {model[0], model[1]};
      bool fails = false;
      {
        TBRNTableOperation operation(both[pick(2)], deferred);
        const size_t steps = pick(deferred ? 3 : 6);
        for (size_t step = 0; step < steps; ++step) {
          const size_t f = pick(2);
          TestBlockFile& file = *both[f];
          const uint8_t value = uint8_t(1 + pick(250));
          const size_t kind = deferred ? 2 : pick(depth < 3 ? 3 : 2);
          if (kind == 0) {
            SetBlock(file, file.NextBlock, value);
            model[f].push_back(value);
          } else if (kind == 1) {
            const int32_t n = 1 + int32_t(pick(model[f].size()));
            SetBlock(file, n, value);
            model[f][size_t(n - 1)] = value;
          } else if (depth < 4) {
            level(depth + 1, pick(2) == 0);
          }
        }
        fails = pick(3) == 0;
        if (!fails) operation.Commit();
      }
      if (fails) {
        model[0] = before[0];
        model[1] = before[1];
      }
    };
    for (int32_t outer = 0; outer < 6; ++outer) {
      level(0, pick(2) == 0);
      ASSERT_EQ(table.Set.GetOperationDepth(), 0);
      for (size_t f = 0; f < 2; ++f) {
        ASSERT_EQ(both[f]->GetOperationDepth(), 0);
        EXPECT_EQ(both[f]->GetHeldCount(), 0);
        EXPECT_EQ(both[f]->NextBlock, int32_t(model[f].size()) + 1);
        EXPECT_EQ(Values(*both[f]), model[f]);
      }
      if (pick(2) == 0) {
        table.Set.Flush(true);
        table.Reopen();
        for (size_t f = 0; f < 2; ++f) EXPECT_EQ(Values(*both[f]), model[f]);
      }
    }
  }
}

// A shared reader's miss asks whether another writer changed the table; when
// none did, the re-read header must not wipe out this session's own
// unflushed header changes (an appended block, a freed one).
TEST(TableOperation, AMissInSharedModeKeepsTheSessionsUnflushedHeader) {
  TBRNMemoryFileManager files(nullptr);
  TwoFiles table(&files, 4);
  table.Reopen();
  SetBlock(table.A, 5, 55);
  TBRNTableFileBuffer* two = table.A.Get(2);
  table.A.Free(two);
  table.A.ReleaseBuffer(two);
  TBRNTableFileBuffer* three = table.A.Get(3);  // a miss
  table.A.ReleaseBuffer(three);
  EXPECT_EQ(table.A.NextBlock, 6);
  EXPECT_EQ(table.A.FreeListHead, 2);
  EXPECT_TRUE(table.A.GetHeaderModified());
  table.Set.Flush(true);
  table.Reopen();
  EXPECT_EQ(table.A.NextBlock, 6);
  EXPECT_EQ(table.A.FreeListHead, 2);
}

// ---- The flush bracket ----

bool IsHeaderWrite(const RecordingFiles::Entry& entry) {
  return !entry.Sync && entry.Offset == 0;
}

// Every file's write-in-progress header comes before the first block of
// any file, with a sync in between, and every flag is cleared only after
// the last block of every file has been synced.
TEST(TableFlush, EveryFileIsFlaggedBeforeAnyBlockAndClearedAfterTheLast) {
  RecordingFiles files;
  TwoFiles table(&files, 3);
  SetBlock(table.A, 2, 22);
  SetBlock(table.A, 4, 24);
  SetBlock(table.B, 1, 31);
  files.Log.clear();
  table.Set.Flush(true);
  std::vector<std::string> shape;
  for (const RecordingFiles::Entry& entry : files.Log) {
    std::string file = entry.Name.substr(entry.Name.size() - 8, 1);
    if (entry.Sync) {
      shape.push_back(file + " sync");
    } else if (IsHeaderWrite(entry)) {
      shape.push_back(file + (entry.Bytes.at(53) != 0 ? " flagged" : " cleared"));
    } else {
      shape.push_back(file + " block " + std::to_string((entry.Offset - 1024) / 256 + 1) + "+" +
                      std::to_string(entry.Bytes.size() / 256));
    }
  }
  EXPECT_EQ(shape,
            (std::vector<std::string>{"A flagged", "A sync", "B flagged", "B sync", "A block 2+1",
                                      "A block 4+1", "A sync", "B block 1+1", "B sync", "A cleared",
                                      "A sync", "B cleared", "B sync"}));
}

// A new file of a table with a flush journal is written once under its
// building name, with the header a bracketed flush leaves (counter 1, no
// flag), and synced before it gets its name: no flagged header, no journal
// record. The second file of the table is made the same way, and a later
// change of the table still goes through the journal.
TEST(TableFlush, ANewFileIsWrittenWholeAndSyncedOnceBeforeItGetsItsName) {
  RecordingFiles files;
  FakeHost hostA("/mem/", "A"), hostB("/mem/", "B");
  TestBlockFile a(&hostA, &files), b(&hostB, &files);
  TBRNTableFileSet set;
  set.SetJournalName("/mem/A.Undo");
  set.Add(&a);
  set.Add(&b);
  for (TestBlockFile* file : {&a, &b}) {
    files.Log.clear();
    file->OpenOrCreate();
    const std::string building = file->GetFileName() + ".New";
    ASSERT_EQ(files.Log.size(), 2u) << building;
    EXPECT_EQ(files.Log[0].Name, building);
    EXPECT_TRUE(IsHeaderWrite(files.Log[0]));
    EXPECT_EQ(files.Log[0].Bytes.at(53), 0) << "no write flag";
    EXPECT_EQ(files.Log[1].Name, building);
    EXPECT_TRUE(files.Log[1].Sync);
    EXPECT_EQ(file->ChangeCounter, 1);
    EXPECT_FALSE(files.FileExists(building));
    EXPECT_EQ(RawFile(files, file->GetFileName()), files.Log[0].Bytes);
  }
  EXPECT_FALSE(files.FileExists("/mem/A.Undo"));
  SetBlock(a, 1, 7);
  set.Flush(false);
  EXPECT_TRUE(files.FileExists("/mem/A.Undo"));
  EXPECT_EQ(a.ChangeCounter, 2);
  a.Close();
  a.Open();
  EXPECT_EQ(Values(a), std::vector<int32_t>{7});
}

// The power fails at every call of a flush of two files, and the disk keeps
// all, none or a random part of each file's writes since its last sync.
// After it every file opens clean or reports the interrupted write; a file
// that opens clean holds wholly the old or wholly the new contents, the
// files that open clean agree on which, and blocks the flush did not touch
// keep their synced values in every file.
TEST(TableFlush, APowerLossAnywhereLeavesSyncedDataAndAMarkedOrWholeTable) {
  const std::vector<int32_t> oldValues = Counting(5);
  const std::vector<int32_t> newA = {1, 22, 3, 24, 5, 26};
  const std::vector<int32_t> newB = {31, 2, 3, 4, 5};
  int32_t calls = 0;
  for (int32_t cut = 1; calls == 0 || cut <= calls + 1; ++cut) {
    for (int32_t mode = 0; mode < 5; ++mode) {
      SCOPED_TRACE("power cut at call " + std::to_string(cut) + ", loss mode " +
                   std::to_string(mode));
      RecordingFiles files;
      {
        TwoFiles table(&files, 5);
        SetBlock(table.A, 2, 22);
        SetBlock(table.A, 4, 24);
        SetBlock(table.A, 6, 26);
        SetBlock(table.B, 1, 31);
        int32_t before = files.Calls;
        files.CutAt = before + cut;
        try {
          table.Set.Flush(true);
          if (calls == 0) calls = files.Calls - before;
        } catch (const PowerCut&) {
        }
        files.CutAt = files.Calls + 1;  // the rest of the process dies with it
      }
      files.LosePower(mode, uint32_t(cut * 7 + mode));
      std::map<std::string, bool> clean;
      std::map<std::string, bool> isNew;
      for (const char* name : {"A", "B"}) {
        SCOPED_TRACE(name);
        FakeHost host("/mem/", name);
        bool opened = false;
        {
          TestBlockFile file(&host, &files);
          try {
            file.Open();
            opened = true;
          } catch (const EBRNException& e) {
            EXPECT_EQ(e.ErrorCode, 100);
            EXPECT_EQ(e.ErrorMessage, kWriteIncompleteMessage);
          }
          if (opened) {
            std::vector<int32_t> values = Values(file);
            const std::vector<int32_t>& fresh = name[0] == 'A' ? newA : newB;
            EXPECT_TRUE(values == oldValues || values == fresh);
            isNew[name] = values == fresh;
          }
          clean[name] = opened;
        }
        if (!opened) {
          // Repair's view: the blocks the flush did not touch are intact.
          host.SkipWrite = true;
          TestBlockFile file(&host, &files);
          file.Open();
          for (int32_t n : {3, 5}) {
            if (n >= file.NextBlock) continue;
            TBRNTableFileBuffer* buffer = file.Get(n);
            EXPECT_EQ(BlockValue(buffer), n);
            file.ReleaseBuffer(buffer);
          }
        }
      }
      if (clean["A"] && clean["B"]) {
        EXPECT_EQ(isNew["A"], isNew["B"]);
      }
    }
  }
}

// ---- A flush that fails ----

// The changes the failing flushes below make to TwoFiles(5): A's blocks 2
// and 4 and an appended 6 (or A emptied and given two new blocks), and B's
// block 1.
void ChangeBoth(TwoFiles& table, bool emptyA) {
  if (emptyA) {
    table.A.Empty();
    SetBlock(table.A, 1, 41);
    SetBlock(table.A, 2, 42);
  } else {
    SetBlock(table.A, 2, 22);
    SetBlock(table.A, 4, 24);
    SetBlock(table.A, 6, 26);
  }
  SetBlock(table.B, 1, 31);
}

// Flushes table with fault armed on files; the engine error's code, or 0
// when the flush went through.
int32_t FlushUnderFault(TBRNFaultFileManager& files, TwoFiles& table, const TBRNFileFault& fault) {
  files.Arm(fault);
  int32_t code = 0;
  try {
    table.Set.Flush(true);
  } catch (const EBRNException& e) {
    code = e.ErrorCode;
  }
  files.Disarm();
  return code;
}

const std::vector<int32_t> kNewA = {1, 22, 3, 24, 5, 26};
const std::vector<int32_t> kNewB = {31, 2, 3, 4, 5};

// A write, short write or sync failing anywhere in a flush of two files:
// the error reaches the caller, both files are back byte for byte as before
// (appended blocks cut off, an emptied file whole again, no flag), and the
// changes are still in the cache, so that a second flush writes them all.
TEST(TableFlush, AFailedWriteOrSyncAnywherePutsEveryFileBackByteForByte) {
  struct Case {
    const char* What;
    TBRNFaultAction Action;
    bool EmptyA;
  };
  const Case cases[] = {
      {"failed write", TBRNFaultAction::FailWrite, false},
      {"short write", TBRNFaultAction::ShortWrite, false},
      {"failed sync", TBRNFaultAction::FailFlush, false},
      {"failed write, A emptied", TBRNFaultAction::FailWrite, true},
      {"failed sync, A emptied", TBRNFaultAction::FailFlush, true},
  };
  for (const Case& c : cases) {
    bool passed = false;
    for (int32_t nth = 1; nth <= 40 && !passed; ++nth) {
      SCOPED_TRACE(std::string(c.What) + " at " + std::to_string(nth));
      TBRNFaultFileManager files(nullptr);
      TwoFiles table(&files, 5);
      const std::vector<uint8_t> rawA = RawFile(files, "/mem/A.BRNTst");
      const std::vector<uint8_t> rawB = RawFile(files, "/mem/B.BRNTst");
      ChangeBoth(table, c.EmptyA);
      TBRNFileFault fault;
      fault.Action = c.Action;
      fault.Nth = nth;
      fault.KeptBytes = 20;
      const int32_t code = FlushUnderFault(files, table, fault);
      passed = files.InjectedCount() == 0;
      if (!passed) {
        EXPECT_EQ(code, 600);
        EXPECT_EQ(RawFile(files, "/mem/A.BRNTst"), rawA);
        EXPECT_EQ(RawFile(files, "/mem/B.BRNTst"), rawB);
        table.Set.Flush(true);
      }
      table.Reopen();
      const std::vector<int32_t> emptiedA = {41, 42};
      EXPECT_EQ(Values(table.A), c.EmptyA ? emptiedA : kNewA);
      EXPECT_EQ(Values(table.B), kNewB);
    }
    EXPECT_TRUE(passed) << c.What << ": the flush writes fewer than 40 times";
  }
}

// A flush of a few dirty blocks takes them from its list, one of thousands
// (past the list's bound) finds them by walking the block table: either
// way a write failing anywhere in the flush leaves both files as they were
// and the changes in the cache, and the flush that follows writes them
// all. A few blocks of a large cached file, thousands in a row, thousands
// across groups with clean blocks between them (under the transaction
// lock, which fills such gaps from the cache), and thousands beside clean
// blocks evicted and read again before the flush.
TEST(TableFlush, AFailedFlushOfFewOrManyBlocksIsPutBackAndWrittenWholeNextTime) {
  struct Case {
    const char* What;
    int32_t First;
    int32_t Step;
    int32_t Count;
    bool Walks;
    bool Locked;
    int32_t Capacity;
  };
  constexpr int32_t kBlocks = 10000;
  const Case cases[] = {
      {"three blocks of a large cached file", 40, 3001, 3, false, false, 16000},
      {"thousands in a row", 1, 1, 5000, true, false, 16000},
      {"thousands across groups with gaps", 2, 2, 4500, true, true, 16000},
      {"thousands beside evicted blocks", 3, 1, 4200, true, false, 8000},
  };
  for (const Case& c : cases) {
    bool passed = false;
    for (int32_t nth = 1; nth <= 60 && !passed; ++nth) {
      SCOPED_TRACE(std::string(c.What) + ", write " + std::to_string(nth));
      TBRNFaultFileManager files(nullptr);
      TwoFiles table(&files, kBlocks, c.Capacity);
      table.HostA.TransactionLock = table.HostB.TransactionLock = c.Locked;
      table.A.TrimCache(false);
      const std::vector<uint8_t> rawA = RawFile(files, "/mem/A.BRNTst");
      const std::vector<uint8_t> rawB = RawFile(files, "/mem/B.BRNTst");
      std::vector<int32_t> expected = Values(table.A);
      for (int32_t i = 0, n = c.First; i < c.Count; ++i, n += c.Step) {
        SetBlock(table.A, n, uint8_t(200 + n % 50));
        expected[size_t(n - 1)] = 200 + n % 50;
      }
      SetBlock(table.B, 7, 99);
      EXPECT_EQ(table.A.WalksForDirtyBlocks(), c.Walks);
      EXPECT_FALSE(table.B.WalksForDirtyBlocks());
      // Every block read again: with the smaller cache the clean ones are
      // evicted and read back, never a dirty one.
      EXPECT_EQ(Values(table.A), expected);
      TBRNFileFault fault;
      fault.Action = TBRNFaultAction::FailWrite;
      fault.Nth = nth;
      const int32_t code = FlushUnderFault(files, table, fault);
      passed = files.InjectedCount() == 0;
      if (!passed) {
        EXPECT_EQ(code, 600);
        EXPECT_EQ(RawFile(files, "/mem/A.BRNTst"), rawA);
        EXPECT_EQ(RawFile(files, "/mem/B.BRNTst"), rawB);
        EXPECT_EQ(table.A.WalksForDirtyBlocks(), c.Walks);
        table.Set.Flush(true);
      }
      EXPECT_FALSE(table.A.WalksForDirtyBlocks());
      EXPECT_EQ(table.A.GetDirtyCount(), 0);
      table.Reopen();
      EXPECT_EQ(Values(table.A), expected);
      std::vector<int32_t> valuesB = Counting(kBlocks);
      for (int32_t& value : valuesB) value = uint8_t(value);
      valuesB[6] = 99;
      EXPECT_EQ(Values(table.B), valuesB);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(passed) << c.What << ": the flush writes fewer than 60 times";
  }
}

// When putting the files back fails as well (the disk refuses every write
// from the n-th on), each file flagged by then stays flagged and asks for
// repair; a file that opens holds its old contents, or its new ones when
// its flag was cleared before the disk filled up. The writes of the flush:
// A flagged, B flagged, A's three blocks, B's block, A cleared, B cleared.
TEST(TableFlush, AFlushThatCannotBePutBackLeavesItsFlagsForRepair) {
  bool passed = false;
  for (int32_t nth = 1; nth <= 40 && !passed; ++nth) {
    SCOPED_TRACE("every write from " + std::to_string(nth) + " on fails");
    TBRNFaultFileManager files(nullptr);
    {
      TwoFiles table(&files, 5);
      ChangeBoth(table, false);
      files.FailWrite(nth, ENOSPC, true);
      try {
        table.Set.Flush(true);
      } catch (const EBRNException& e) {
        EXPECT_EQ(e.ErrorCode, 600);
      }
      files.Disarm();
      passed = files.InjectedCount() == 0;
    }
    if (passed) break;
    for (const char* name : {"A", "B"}) {
      FakeHost host("/mem/", name);
      TestBlockFile file(&host, &files);
      try {
        file.Open();
      } catch (const EBRNException& e) {
        EXPECT_EQ(e.ErrorMessage, kWriteIncompleteMessage) << name;
        continue;
      }
      const bool isA = name[0] == 'A';
      const int32_t flagged = isA ? 1 : 2;
      const int32_t cleared = isA ? 7 : 8;
      EXPECT_FALSE(nth > flagged && nth <= cleared) << name << " stayed flagged";
      EXPECT_EQ(Values(file), nth <= flagged ? Counting(5) : (isA ? kNewA : kNewB)) << name;
    }
  }
  EXPECT_TRUE(passed);
}

// A write or sync fails, and then the power fails at any later call, in the
// middle of putting the files back as well: every file opens clean with
// wholly its old or wholly its new contents, or reports the interrupted
// write, and the files that open clean agree. Without the power loss both
// open with their old contents.
TEST(TableFlush, APowerLossWhileAFailedFlushIsPutBackLeavesAMarkedOrWholeTable) {
  const std::vector<int32_t> oldValues = Counting(5);
  int32_t flushCalls = 0;
  {
    RecordingFiles files;
    TwoFiles table(&files, 5);
    ChangeBoth(table, false);
    int32_t before = files.Calls;
    table.Set.Flush(true);
    flushCalls = files.Calls - before;
  }
  ASSERT_GT(flushCalls, 8);
  for (int32_t failAt = 1; failAt <= flushCalls; ++failAt) {
    bool putBack = false;
    for (int32_t cut = failAt + 1; !putBack; ++cut) {
      ASSERT_LE(cut, failAt + 4 * flushCalls) << "putting back never ends";
      for (int32_t mode = 0; mode < 5; ++mode) {
        SCOPED_TRACE("call " + std::to_string(failAt) + " fails, power cut at call " +
                     std::to_string(cut) + ", loss mode " + std::to_string(mode));
        RecordingFiles files;
        bool failed = false;
        {
          TwoFiles table(&files, 5);
          ChangeBoth(table, false);
          int32_t before = files.Calls;
          files.FailAt = before + failAt;
          files.CutAt = before + cut;
          try {
            table.Set.Flush(true);
          } catch (const PowerCut&) {
          } catch (const EBRNException& e) {
            EXPECT_EQ(e.ErrorCode, 600);
            // The way back swallows its own failures, the power cut too.
            failed = files.Calls < files.CutAt;
          }
          files.FailAt = -1;
          files.CutAt = files.Calls + 1;
        }
        files.LosePower(mode, uint32_t(failAt * 131 + cut * 7 + mode));
        putBack = putBack || failed;
        std::map<std::string, std::vector<int32_t>> clean;
        for (const char* name : {"A", "B"}) {
          FakeHost host("/mem/", name);
          TestBlockFile file(&host, &files);
          try {
            file.Open();
          } catch (const EBRNException& e) {
            EXPECT_EQ(e.ErrorMessage, kWriteIncompleteMessage) << name;
            EXPECT_FALSE(failed) << name << " was not put back";
            continue;
          }
          std::vector<int32_t> values = Values(file);
          EXPECT_TRUE(values == oldValues || values == (name[0] == 'A' ? kNewA : kNewB))
              << name;
          if (failed) {
            EXPECT_EQ(values, oldValues) << name;
          }
          clean[name] = values;
        }
        if (clean.size() == 2) {
          EXPECT_EQ(clean["A"] == oldValues, clean["B"] == oldValues);
        }
      }
    }
  }
}

// ---- The journal of a long change ----

// Whether a file rolled back holds before's bytes but for its change
// counter (and the header's checksum over it), which must have moved forward: a rollback never brings the
// counter back to a value later commits could reach again, or readers
// would take blocks they cached of the rolled-back change as current.
::testing::AssertionResult RolledBackTo(std::vector<uint8_t> after, std::vector<uint8_t> before) {
  constexpr size_t at = size_t(TBRNTableFileManager::kChangeCounterOffset);
  if (after.size() != before.size() || after.size() < at + 4)
    return ::testing::AssertionFailure() << "sizes " << after.size() << " and " << before.size();
  int32_t counterAfter = 0, counterBefore = 0;
  std::memcpy(&counterAfter, after.data() + at, 4);
  std::memcpy(&counterBefore, before.data() + at, 4);
  for (std::vector<uint8_t>* bytes : {&after, &before}) {
    std::fill_n(bytes->begin(), 4, uint8_t(0));  // the header's checksum
    std::fill_n(bytes->begin() + std::ptrdiff_t(at), 4, uint8_t(0));
  }
  if (after != before) return ::testing::AssertionFailure() << "the bytes differ";
  if (counterAfter <= counterBefore)
    return ::testing::AssertionFailure()
           << "the change counter went from " << counterBefore << " to " << counterAfter;
  return ::testing::AssertionSuccess();
}

// The flushes of a long change under a journal, the same blocks written
// more than once, a file's last block changed in the same flush as blocks
// appended past it, and (in one case) a file emptied; then
// an unflushed change that is discarded. Rolling the journal back leaves
// both files byte for byte as before the first flush, and the caches read
// them so without a reopen; ending it instead keeps every flushed change.
void FlushThreeTimes(TwoFiles& table, bool emptyA) {
  ChangeBoth(table, false);
  table.Set.Flush(true);
  SetBlock(table.A, 2, 52);
  SetBlock(table.A, 7, 57);
  SetBlock(table.B, 1, 61);
  SetBlock(table.B, 5, 65);
  SetBlock(table.B, 6, 66);
  table.Set.Flush(false);
  if (emptyA) {
    table.A.Empty();
    SetBlock(table.A, 1, 71);
  } else {
    SetBlock(table.A, 3, 73);
  }
  table.Set.Flush(true);
}

TEST(TableJournal, RollbackPutsEveryFlushedBlockBackAndEndKeepsThem) {
  for (bool emptyA : {false, true}) {
    for (bool rollback : {true, false}) {
      SCOPED_TRACE(std::string(emptyA ? "A emptied, " : "") + (rollback ? "rolled back" : "ended"));
      TBRNFaultFileManager files(nullptr);
      TwoFiles table(&files, 5);
      const std::vector<uint8_t> rawA = RawFile(files, "/mem/A.BRNTst");
      const std::vector<uint8_t> rawB = RawFile(files, "/mem/B.BRNTst");
      table.Set.BeginJournal();
      FlushThreeTimes(table, emptyA);
      SetBlock(table.B, 2, 99);
      for (TestBlockFile* file : {&table.A, &table.B}) file->DiscardChanges();
      const std::vector<int32_t> newA =
          emptyA ? std::vector<int32_t>{71} : std::vector<int32_t>{1, 52, 73, 24, 5, 26, 57};
      const std::vector<int32_t> newB = {61, 2, 3, 4, 65, 66};
      if (rollback) {
        table.Set.RollbackJournal(true);
        EXPECT_TRUE(RolledBackTo(RawFile(files, "/mem/A.BRNTst"), rawA));
        EXPECT_TRUE(RolledBackTo(RawFile(files, "/mem/B.BRNTst"), rawB));
        EXPECT_EQ(Values(table.A), Counting(5)) << "the cache reads the old blocks";
        EXPECT_EQ(Values(table.B), Counting(5));
      } else {
        table.Set.EndJournal(true);
        table.Set.RollbackJournal(true);  // nothing left to take back
      }
      EXPECT_FALSE(table.Set.InJournal());
      table.Reopen();
      EXPECT_EQ(Values(table.A), rollback ? Counting(5) : newA);
      EXPECT_EQ(Values(table.B), rollback ? Counting(5) : newB);
      // The files take the next change as usual.
      SetBlock(table.A, 1, 81);
      table.Set.Flush(true);
      table.Reopen();
      EXPECT_EQ(Values(table.A).at(0), 81);
    }
  }
}

// A write failing anywhere in the second flush of a journal (a block, a
// header or the journal's own spill): that flush puts itself back and
// raises, and rolling the journal back still returns both files to what
// they held before the first flush. The commit's flush, sealed, keeps
// nothing in the journal: it writes no more than a plain flush.
TEST(TableJournal, AFailedFlushInsideAJournalStillRollsBackToTheStart) {
  bool passed = false;
  for (int32_t nth = 1; nth <= 60 && !passed; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth) + " of the second flush fails");
    TBRNFaultFileManager files(nullptr);
    TwoFiles table(&files, 5);
    const std::vector<uint8_t> rawA = RawFile(files, "/mem/A.BRNTst");
    const std::vector<uint8_t> rawB = RawFile(files, "/mem/B.BRNTst");
    table.Set.BeginJournal();
    ChangeBoth(table, false);
    table.Set.Flush(true);
    SetBlock(table.A, 2, 52);
    SetBlock(table.A, 3, 53);
    SetBlock(table.B, 4, 64);
    TBRNFileFault fault;
    fault.Action = TBRNFaultAction::FailWrite;
    fault.Nth = nth;
    const int32_t code = FlushUnderFault(files, table, fault);
    passed = files.InjectedCount() == 0;
    if (!passed) {
      EXPECT_EQ(code, 600);
    }
    for (TestBlockFile* file : {&table.A, &table.B}) file->DiscardChanges();
    table.Set.RollbackJournal(true);
    EXPECT_TRUE(RolledBackTo(RawFile(files, "/mem/A.BRNTst"), rawA));
    EXPECT_TRUE(RolledBackTo(RawFile(files, "/mem/B.BRNTst"), rawB));
  }
  EXPECT_TRUE(passed) << "the flush writes fewer than 60 times";

  // Sealed, a flush keeps no journal entries: it writes as often as a
  // flush without a journal.
  auto writesOfFlush = [](bool journal) {
    TBRNFaultFileManager files(nullptr);
    TwoFiles table(&files, 5);
    if (journal) {
      table.Set.BeginJournal();
      table.Set.SealJournal();
    }
    ChangeBoth(table, false);
    const int64_t before = files.WriteCount();
    table.Set.Flush(true);
    const int64_t writes = files.WriteCount() - before;
    table.Set.EndJournal(true);
    return writes;
  };
  EXPECT_EQ(writesOfFlush(true), writesOfFlush(false));
}

}  // namespace
}  // namespace brn::testing
