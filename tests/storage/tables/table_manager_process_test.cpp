// Table managers of several processes on one database: the forked children
// are sessions of their own, with their own lock manager and files.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/os_file_manager.h"
#include "storage/tables/child_process.h"
#include "storage/tables/table_manager_test_support.h"

namespace brn::testing {
namespace {

// Makes the Items table's files as the engine does, with one row.
void CreateItemsWithOneRow(TestDatabaseFiles& database) {
  TestSession session(database);
  TBRNBaseTable* table = session.Environment.AddItemsTable("Items", true);
  session.Manager(table)->SetCreatingFiles(true);
  InsertRawRow(*session.Open(table), 1);
}

// A writer run by a forked process and by another session of this
// process: Write(id) answers what the write answered.
struct Writer {
  const char* What;
  std::function<int(int32_t)> Write;
};
std::vector<Writer> WritersBy(std::function<int(int32_t)> write) {
  return {
      {"another process", [write](int32_t id) { return Wait(Fork([&] { return write(id); })); }},
      {"another session of this process", write}};
}

TEST(TableManagerProcess, TwoProcessesRecreateRemovedFilesOnce) {
  TestDatabaseFiles database;
  CreateItemsWithOneRow(database);
  for (const char* ext : {".BRNTbl", ".BRNIdx", ".BRNBlb"}) {
    ASSERT_EQ(std::remove(database.PathOf(std::string("Items") + ext).c_str()), 0);
  }
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  // Each child waits for the start, opens the table and answers the number
  // of warnings it wrote (10 + count, so that a failure stays apart).
  auto child = [&] {
    close(go[1]);
    char byte;
    if (read(go[0], &byte, 1) < 0) return 98;
    TestSession session(database);
    TBRNBaseTable* table = session.Environment.AddItemsTable("Items", true);
    TBRNTableManager* manager = session.Open(table);
    if (manager->GetRowCount() != 0) return 97;
    return 10 + int(session.Environment.Warnings.size());
  };
  pid_t first = Fork(child);
  pid_t second = Fork(child);
  close(go[0]);
  close(go[1]);  // both start now
  int warnings = (Wait(first) - 10) + (Wait(second) - 10);
  EXPECT_EQ(warnings, 3) << "one process made the three files, the other opened them";
  for (const char* ext : {".BRNTbl", ".BRNIdx", ".BRNBlb"}) {
    EXPECT_TRUE(database.Exists(std::string("Items") + ext)) << ext;
  }
}

TEST(TableManagerProcess, AFlushCutByKillNeedsRepairOnReopen) {
  TestDatabaseFiles database;
  CreateItemsWithOneRow(database);
  pid_t pid = Fork([&] {
    KillingFiles files(&database.Environment);
    TestSession session(database);
    session.Environment.TableFiles = &files;
    TBRNBaseTable* table = session.Environment.AddItemsTable("Items", true);
    TBRNTableManager* manager = session.Open(table);
    files.WritesLeft = 2;  // the second header of the flush bracket
    InsertRawRow(*manager, 2);
    return 0;
  });
  EXPECT_EQ(Wait(pid), -1) << "the child died inside the flush";

  TestSession session(database);
  TBRNBaseTable* table = session.Environment.AddItemsTable("Items", true);
  try {
    session.Open(table);
    ADD_FAILURE() << "the table opened";
  } catch (const EBRNException& error) {
    EXPECT_EQ(error.ErrorCode, 100);
    EXPECT_EQ(error.ErrorMessage,
              "There is an error in the metadata for the table Items (A write operation did not "
              "complete and a repair is required)");
  }
  EXPECT_TRUE(session.Environment.LockByteFree(table, ltShared));
  EXPECT_TRUE(session.Environment.LockByteFree(table, ltRead));
}

TEST(TableManagerProcess, AnotherProcessesFlushIsNoticedOnce) {
  TestDatabaseFiles database;
  CreateItemsWithOneRow(database);
  TestSession session(database);
  TBRNBaseTable* items = session.Environment.AddItemsTable("Items", true);
  TBRNBaseTable* other = session.Environment.AddItemsTable("Other", false);
  TBRNTableManager* a = session.Open(items);
  TBRNTableManager* unchanged = session.Open(other);
  InsertRawRow(*a, 2);
  InsertRawRow(*unchanged, 1);
  ASSERT_GT(a->GetIndexManager()->GetBufferCount(), 0);

  // B adds a row without a key: only the row file changes.
  pid_t writer = Fork([&] {
    TestSession b(database);
    TBRNBaseTable* table = b.Environment.AddItemsTable("Items", true);
    InsertRawRow(*b.Open(table), 3, false);
    return 0;
  });
  ASSERT_EQ(Wait(writer), 0);

  EXPECT_TRUE(a->HasChanged(true));
  EXPECT_EQ(a->GetRowsetManager()->GetBufferCount(), 0);
  EXPECT_GT(a->GetIndexManager()->GetBufferCount(), 0);
  EXPECT_EQ(a->GetRowCount(), 3);
  EXPECT_FALSE(a->HasChanged(true));
  EXPECT_FALSE(unchanged->HasChanged(true));
  EXPECT_GT(unchanged->GetRowsetManager()->GetBufferCount(), 0);

  // No Read byte left behind: another process can take it.
  int64_t offset = items->GetLockOffset(ltRead) + session.Environment.Locks->Slot - 1;
  std::string lockFile = session.Environment.Locks->GetLockFileName();
  pid_t probe = Fork([&] {
    TBRNOSFileManager files(&database.Environment);
    auto stream = files.OpenFile(lockFile, false, false, true);
    return stream->SetRangeLock(true, offset, 1) ? 0 : 1;
  });
  EXPECT_EQ(Wait(probe), 0);
}

// Within one Read bracket the counters are read once; the lock keeps every
// other writer's flush out meanwhile, and the next bracket reads them again,
// so a flush made between two brackets is seen by the second.
TEST(TableManagerProcess, AReadBracketKeepsOutFlushesAndTheNextOneSeesThem) {
  TestDatabaseFiles database;
  CreateItemsWithOneRow(database);
  TestSession session(database);
  TBRNBaseTable* items = session.Environment.AddItemsTable("Items", true);
  TBRNTableManager* a = session.Open(items);
  // A writer adds row id through a session of its own: 0 when its flush
  // went through, 1 when it was refused.
  auto writeRow = [&database](int32_t id) {
    try {
      TestSession b(database);
      TBRNBaseTable* table = b.Environment.AddItemsTable("Items", true);
      InsertRawRow(*b.Open(table), id);
      return 0;
    } catch (...) {
      return 1;
    }
  };
  const std::vector<Writer> writers = WritersBy(writeRow);

  int32_t rows = 1;
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.What);
    a->FileContext().BeginRead();
    EXPECT_EQ(a->HasChanged(true), rows > 1);
    EXPECT_FALSE(a->TableHasChanged());
    // Held: the writer cannot flush its row.
    EXPECT_EQ(writer.Write(100 + rows), 1);
    EXPECT_FALSE(a->HasChanged(true));
    EXPECT_EQ(a->GetRowCount(), rows);
    a->FileContext().EndRead();
    // Given back: it can, and the next bracket must see it.
    ASSERT_EQ(writer.Write(200 + rows), 0);
    ++rows;
  }
  a->FileContext().BeginRead();
  EXPECT_TRUE(a->TableHasChanged());
  EXPECT_EQ(a->GetRowCount(), 3);
  EXPECT_FALSE(a->HasChanged(true));
  a->FileContext().EndRead();
}

// A closed manager keeps its files' headers; its next open takes them for
// the files' without the Read lock only while no writer announced a change
// since they were read. A flush by another process or session in between
// is in the headers of the reopen itself, before any read bracket.
TEST(TableManagerProcess, AReopenTakesItsKeptHeadersOnlyWhileNoWriterCameSince) {
  TestDatabaseFiles database;
  CreateItemsWithOneRow(database);
  TestSession session(database);
  // The members (files, headers and handles) are kept between opens.
  session.Environment.DefinitionGeneration = 1;
  session.Environment.ChangeSequences = true;
  TBRNBaseTable* items = session.Environment.AddItemsTable("Items", true);
  auto writeRow = [&database](int32_t id) {
    TestSession b(database);
    b.Environment.ChangeSequences = true;
    TBRNBaseTable* table = b.Environment.AddItemsTable("Items", true);
    InsertRawRow(*b.Open(table), id);
    return 0;
  };
  const std::vector<Writer> writers = WritersBy(writeRow);
  int32_t rows = 1;
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.What);
    for (int round = 0; round < 3; ++round) {
      const int32_t readLocks = session.Environment.ReadLocksTaken;
      TBRNTableManager* a = session.Open(items);
      // The third finds the headers the second read under its lock still
      // current, and reads nothing.
      if (round == 2) EXPECT_EQ(session.Environment.ReadLocksTaken, readLocks);
      EXPECT_EQ(a->GetRowCount(), rows);
      EXPECT_FALSE(a->HasChanged(true));
      a->Close(false, true);
    }
    ASSERT_EQ(writer.Write(10 + rows), 0);
    ++rows;
    TBRNTableManager* a = session.Open(items);
    EXPECT_GT(a->GetIndexManager()->GetTreeChangeCount(), 1u) << "the members were kept";
    EXPECT_EQ(a->GetRowCount(), rows) << "the open kept a header the writer had moved";
    EXPECT_EQ(ReadRowIDs(*a).size(), size_t(rows));
    a->Close(false, true);
  }
}

}  // namespace
}  // namespace brn::testing
