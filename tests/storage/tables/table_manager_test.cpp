#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/file_test_support.h"
#include "foundation/files/fault_file_manager.h"
#include "foundation/locks/lock_manager.h"
#include "storage/tables/table_manager_test_support.h"

namespace brn::testing {
namespace {

const std::string kWriteIncompleteMessage =
    "There is an error in the metadata for the table Items (A write operation did not complete "
    "and a repair is required)";

// Two sessions on one database in this process: their lock managers share
// the lock file, so they contend as two processes would.
struct TableManagerTest : ::testing::Test {
  TestDatabaseFiles Database;
  TestSession A{Database};
  TestSession B{Database};
  TBRNBaseTable* TableA = A.Environment.AddItemsTable("Items", true);
  TBRNBaseTable* TableB = B.Environment.AddItemsTable("Items", true);

  bool Exists(const std::string& extension) { return Database.Exists("Items" + extension); }
  // Advances the change counter of Items' file with the extension behind
  // every lock's back, as another writer's flush would.
  void MoveCounter(const std::string& extension) {
    auto stream =
        Database.Files.OpenFile(Database.PathOf("Items" + extension), false, false, false);
    int32_t counter = 0;
    stream->Seek(0, 41);
    ASSERT_EQ(stream->Read(&counter, 4), 4);
    ++counter;
    stream->Seek(0, 41);
    stream->Write(&counter, 4);
  }
  // Whether another session could take A's byte of lockType on the table.
  bool ByteFreeForOthers(uint8_t lockType) { return A.Environment.LockByteFree(TableA, lockType); }
  // Whether B could take the table's Transaction lock now.
  bool TransactionFreeForB() {
    auto stream =
        Database.Files.OpenFile(A.Environment.Locks->GetLockFileName(), false, false, true);
    int64_t offset = TableA->GetLockOffset(ltTransaction);
    int64_t length = TableA->GetLockLength(ltTransaction);
    if (!stream->SetRangeLock(true, offset, length)) return false;
    stream->SetRangeLock(false, offset, length);
    return true;
  }
};

TEST_F(TableManagerTest, OnlyTheFilesInUseExist) {
  struct Case {
    bool Blob;
    bool Published;
    std::vector<std::string> Present;
    std::vector<std::string> Absent;
  };
  const std::vector<Case> cases = {
      {false, false, {".BRNTbl", ".BRNIdx"}, {".BRNBlb", ".BRNPbl"}},
      {true, false, {".BRNTbl", ".BRNIdx", ".BRNBlb"}, {".BRNPbl"}},
      {false, true, {".BRNTbl", ".BRNIdx", ".BRNPbl"}, {".BRNBlb"}},
  };
  int32_t n = 0;
  for (const Case& c : cases) {
    std::string name = "T" + std::to_string(++n);
    TBRNBaseTable* table = A.Environment.AddItemsTable(name, c.Blob);
    if (c.Published) table->Published = true;
    TBRNTableManager* manager = A.Open(table);
    EXPECT_EQ(manager->GetBlobManager() != nullptr, c.Blob) << name;
    EXPECT_EQ(manager->GetPublishedUpdatesManager() != nullptr, c.Published) << name;
    for (const std::string& ext : c.Present) EXPECT_TRUE(Database.Exists(name + ext)) << name + ext;
    for (const std::string& ext : c.Absent) EXPECT_FALSE(Database.Exists(name + ext)) << name + ext;
    manager->Close(false, true);
  }
}

TEST_F(TableManagerTest, FilesRemovedByHandAreRecreatedWithOneWarning) {
  TBRNTableManager* manager = A.Manager(TableA);
  manager->SetCreatingFiles(true);
  A.Open(TableA)->Close(false, true);
  manager->SetCreatingFiles(false);
  EXPECT_TRUE(A.Environment.Warnings.empty()) << "the engine's own creation is not reported";

  std::remove(Database.PathOf("Items.BRNIdx").c_str());
  A.Open(TableA);
  ASSERT_EQ(A.Environment.Warnings.size(), 1u);
  EXPECT_EQ(A.Environment.Warnings[0],
            "The table file " + Database.PathOf("Items.BRNIdx") +
                " was not present on disk and was automatically created");
  // Another session opening it now finds every file.
  B.Open(TableB);
  EXPECT_TRUE(B.Environment.Warnings.empty());
  EXPECT_TRUE(Exists(".BRNIdx"));
}

TEST_F(TableManagerTest, AFileWithAnOldCopyIsNeverRecreatedEmpty) {
  TBRNTableManager* manager = A.Open(TableA);
  InsertRawRow(*manager, 1);
  manager->ForceClose();
  manager->MakeOldCopies(true, kTableFileRows);
  ASSERT_TRUE(Exists(".BRNTbl.Old"));
  ASSERT_FALSE(Exists(".BRNTbl"));

  EBRNException error = CaughtError([&] { A.Open(TableA); });
  EXPECT_EQ(error.ErrorCode, 100);
  EXPECT_EQ(error.ErrorMessage.rfind("There is an error in the metadata for the table Items (", 0),
            0u)
      << error.ErrorMessage;
  EXPECT_FALSE(Exists(".BRNTbl"));
  EXPECT_TRUE(ByteFreeForOthers(ltShared)) << "a failed open keeps no lock";
  EXPECT_TRUE(TransactionFreeForB());

  // Once the copy is back the table opens with its row (the failed open
  // released the manager).
  A.Manager(TableA)->RestoreOldCopies(true, kTableFileRows);
  EXPECT_EQ(A.Open(TableA)->GetRowCount(), 1);
}

TEST_F(TableManagerTest, HasChangedDropsOnlyTheChangedFilesCaches) {
  TBRNTableManager* a = A.Open(TableA);
  InsertRawRow(*a, 1);
  TBRNBaseTable* otherA = A.Environment.AddItemsTable("Other", false);
  B.Environment.AddItemsTable("Other", false);
  TBRNTableManager* other = A.Open(otherA);
  InsertRawRow(*other, 1);
  ASSERT_FALSE(a->HasChanged(false));
  ASSERT_GT(a->GetRowsetManager()->GetBufferCount(), 0);
  ASSERT_GT(a->GetIndexManager()->GetBufferCount(), 0);

  // B adds a row without a key: only the row file changes.
  TBRNTableManager* b = B.Open(TableB);
  InsertRawRow(*b, 2, false);

  EXPECT_TRUE(a->HasChanged(true));
  EXPECT_EQ(a->GetRowsetManager()->GetBufferCount(), 0);
  EXPECT_GT(a->GetIndexManager()->GetBufferCount(), 0);
  EXPECT_EQ(a->GetRowCount(), 2);
  EXPECT_FALSE(a->HasChanged(true)) << "a change is reported once";
  EXPECT_FALSE(other->HasChanged(true));
  EXPECT_GT(other->GetRowsetManager()->GetBufferCount(), 0);
  EXPECT_TRUE(ByteFreeForOthers(ltRead));
}

TEST_F(TableManagerTest, HasChangedSeesACounterMovedInAnyOneFile) {
  // Another writer's flush advances the counter of each file it changed;
  // a look must notice it whichever file alone it was.
  int32_t id = 0;
  for (const char* ext : {".BRNTbl", ".BRNIdx", ".BRNBlb"}) {
    TBRNTableManager* a = A.Open(TableA);
    InsertRawRow(*a, ++id);
    ASSERT_FALSE(a->HasChanged(true)) << ext;
    MoveCounter(ext);
    EXPECT_TRUE(a->HasChanged(true)) << ext;
    EXPECT_FALSE(a->HasChanged(true)) << ext << ": a change is reported once";
    EXPECT_TRUE(ByteFreeForOthers(ltRead)) << ext;
    a->Close(false, true);
  }
}

// These sessions' environment gives the table no change sequence: each
// session then trusts only the counters it read itself, settled under its
// own Read lock, never what another session found.
TEST_F(TableManagerTest, WithoutAChangeSequenceASessionTrustsOnlyItsOwnLook) {
  TBRNTableManager* a = A.Open(TableA);
  InsertRawRow(*a, 1);
  TBRNTableManager* b = B.Open(TableB);
  ASSERT_FALSE(b->HasChanged(true));
  // Moves the row file's counter behind every lock's back, so that a look
  // at the file tells itself from a look at what was settled before.
  auto moveCounter = [&] { MoveCounter(".BRNTbl"); };

  a->FileContext().BeginRead();
  ASSERT_FALSE(a->HasChanged(false));
  b->FileContext().BeginRead();
  moveCounter();
  EXPECT_FALSE(a->HasChanged(false)) << "settled under A's own lock";
  EXPECT_TRUE(b->HasChanged(false)) << "B reads the files itself";
  a->FileContext().EndRead();
  b->FileContext().EndRead();

  // Once the lock went, A looks at the files again.
  a->FileContext().BeginRead();
  EXPECT_TRUE(a->HasChanged(false));
  a->FileContext().EndRead();
  EXPECT_TRUE(ByteFreeForOthers(ltRead));
}

TEST_F(TableManagerTest, HasChangedReleasesItsReadLockOnFailure) {
  TBRNTableManager* a = A.Open(TableA);
  InsertRawRow(*a, 1);
  // A flush cut short elsewhere: the row file's write-in-progress flag.
  {
    auto stream = Database.Files.OpenFile(Database.PathOf("Items.BRNTbl"), false, false, false);
    uint8_t flag = 1;
    stream->Seek(0, 53);
    stream->Write(&flag, 1);
  }
  EBRNException error = CaughtError([&] { a->HasChanged(false); });
  EXPECT_EQ(error.ErrorCode, 100);
  EXPECT_EQ(error.ErrorMessage, kWriteIncompleteMessage);
  EXPECT_TRUE(ByteFreeForOthers(ltRead));
  EXPECT_EQ(TableA->GetHeldLocks() & LockTypeBit(ltRead), 0);
}

TEST_F(TableManagerTest, FlushInATransactionWritesNothingButMovesTheCounters) {
  TBRNTableManager* a = A.Open(TableA);
  a->StartTransaction();
  InsertRawRow(*a, 1);  // its FlushFiles is the one inside the transaction
  std::vector<std::vector<uint8_t>> before;
  for (const char* ext : {".BRNTbl", ".BRNIdx", ".BRNBlb"}) {
    before.push_back(RawFile(Database.Files, Database.PathOf(std::string("Items") + ext)));
  }
  int32_t rows = a->GetRowsetManager()->ChangeCounter;
  int32_t keys = a->GetIndexManager()->ChangeCounter;
  int32_t blobs = a->GetBlobManager()->ChangeCounter;
  a->FlushFiles(true);
  EXPECT_EQ(a->GetRowsetManager()->ChangeCounter, rows + 1);
  EXPECT_EQ(a->GetIndexManager()->ChangeCounter, keys + 1);
  EXPECT_EQ(a->GetBlobManager()->ChangeCounter, blobs) << "no change of its own";
  int32_t i = 0;
  for (const char* ext : {".BRNTbl", ".BRNIdx", ".BRNBlb"}) {
    EXPECT_EQ(RawFile(Database.Files, Database.PathOf(std::string("Items") + ext)), before[i++])
        << ext;
  }
  EXPECT_FALSE(TransactionFreeForB());
  a->CommitTransaction();
  EXPECT_TRUE(TransactionFreeForB());
  EXPECT_EQ(B.Open(TableB)->GetRowCount(), 1);
}

TEST_F(TableManagerTest, ATableOpenedInADatabaseTransactionJoinsIt) {
  A.Environment.Settings.KeepTablesOpen = false;
  TableA->SetInTransaction();  // the database's transaction
  TBRNTableManager* a = A.Open(TableA);
  auto joined = [&] {
    return a->GetRowsetManager() != nullptr &&
           a->GetRowsetManager()->GetAccessMode() == TBRNTableFileAccess::InTransaction;
  };
  EXPECT_TRUE(joined());
  EXPECT_TRUE(a->GetKeepOpenFlag());
  a->Close(false, true);  // kept open while the transaction runs
  EXPECT_TRUE(a->GetOpen());
  A.Open(TableA);
  EXPECT_TRUE(joined());
  a->ForceClose();
  A.Open(TableA);
  EXPECT_TRUE(joined()) << "reopened after a close";

  A.Managers.CommitDatabaseTransaction();
  TableA->ClearInTransaction();
  EXPECT_FALSE(joined());
  EXPECT_FALSE(a->GetKeepOpenFlag());
}

TEST_F(TableManagerTest, AFailedStartTransactionLeavesNoTrace) {
  TBRNFaultFileManager faults(&Database.Environment);
  A.Environment.TableFiles = &faults;
  TBRNTableManager* a = A.Open(TableA);
  ASSERT_FALSE(a->GetKeepOpenFlag());
  faults.FailRead(1);
  EXPECT_THROW(a->StartTransaction(), EBRNException);
  EXPECT_EQ(TableA->StateBits, 0);
  EXPECT_EQ(TableA->TransactionLockCount, 0);
  EXPECT_TRUE(TransactionFreeForB());
  EXPECT_FALSE(a->GetKeepOpenFlag());
  EXPECT_EQ(a->GetRowsetManager()->GetAccessMode(), TBRNTableFileAccess::Shared);

  faults.Disarm();
  a->StartTransaction();
  EXPECT_TRUE(TableA->IsTransactionOwner());
  a->RollbackTransaction();
  EXPECT_EQ(TableA->StateBits, 0);
  EXPECT_TRUE(TransactionFreeForB());
}

TEST_F(TableManagerTest, AKeptOpenManagerKeepsItsFilesAndIsRefreshedOnReopen) {
  A.Environment.Settings.KeepTablesOpen = true;
  TBRNTableManager* a = A.Open(TableA);
  a->Close(false, true);
  EXPECT_TRUE(a->GetOpen());
  EXPECT_EQ(a->GetUserCount(), 0);
  EXPECT_NE(a->GetRowsetManager(), nullptr);
  EXPECT_FALSE(ByteFreeForOthers(ltShared)) << "the Shared lock stays";

  InsertRawRow(*B.Open(TableB), 7);
  EXPECT_EQ(a->GetRowCount(), 0);
  A.Open(TableA);
  EXPECT_EQ(a->GetRowCount(), 1) << "the re-open refreshed the headers";

  a->ForceClose();
  EXPECT_TRUE(ByteFreeForOthers(ltShared));
}

TEST_F(TableManagerTest, GetChangeCountSumsWithoutOverflow) {
  struct Case {
    int32_t Rows, Indexes, Blobs;
    int64_t Sum;
  };
  const std::vector<Case> cases = {
      {INT32_MAX, INT32_MAX, INT32_MAX, 3 * int64_t(INT32_MAX)},
      {INT32_MAX, 1, 0, int64_t(INT32_MAX) + 1},
      {0, 0, 0, 0},
  };
  TBRNTableManager* a = A.Open(TableA);
  for (const Case& c : cases) {
    a->GetRowsetManager()->ChangeCounter = c.Rows;
    a->GetIndexManager()->ChangeCounter = c.Indexes;
    a->GetBlobManager()->ChangeCounter = c.Blobs;
    EXPECT_EQ(a->GetChangeCount(), c.Sum);
  }
  // A counter at the limit wraps as the files count, the sum follows.
  a->GetRowsetManager()->ChangeCounter = INT32_MAX;
  a->GetIndexManager()->ChangeCounter = 0;
  a->GetBlobManager()->ChangeCounter = 0;
  InsertRawRow(*a, 1);
  EXPECT_GE(a->GetChangeCount(), 0);
  EXPECT_LT(a->GetChangeCount(), int64_t(INT32_MAX));
}

TEST_F(TableManagerTest, BlobsAreStoredCompressedOnlyWhenAsked) {
  TBRNTableManager* a = A.Open(TableA);
  TBRNMemoryStream value;
  std::string text(5000, 'x');
  value.Write(text.data(), int32_t(text.size()));
  for (int32_t level : {0, 6}) {
    int32_t block = 0;
    int32_t stored = 0;
    a->WriteBlob(5, block, value, level, stored);
    if (level == 0) {
      EXPECT_EQ(stored, 5000);
    } else {
      EXPECT_LT(stored, 5000);
    }
    TBRNMemoryStream back;
    a->ReadBlob(5, block, back, level != 0);
    ASSERT_EQ(back.GetSize(), 5000) << level;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.GetMemory()), 5000), text);
  }
}

// A shared close leaves the flush journal for the table's next statement;
// the manager deletes it when it goes, but only while no flush of another
// session has reached the files since it saw them last and none is flagged
// as cut short (REPAIR would need the journal then). An exclusive close
// deletes it at once, as no one else can have written the files.
TEST_F(TableManagerTest, ATableLeavesItsJournalUntilItsManagerGoesAndNothingCanNeedIt) {
  const std::string journal = ".BRNTbl.Undo";
  TBRNTableManager* a = A.Open(TableA);
  InsertRawRow(*a, 1);
  a->Close(false, true);
  EXPECT_TRUE(Exists(journal)) << "left for the next statement";
  a = A.Open(TableA);
  InsertRawRow(*a, 2);
  a->Close(false, true);
  TBRNTableManager* b = B.Open(TableB);
  InsertRawRow(*b, 3);
  b->Close(false, true);
  A.Managers.ReleaseManager(TableA);
  EXPECT_TRUE(Exists(journal)) << "B flushed after A's last look";
  B.Managers.ReleaseManager(TableB);
  EXPECT_FALSE(Exists(journal)) << "B's look is the last";

  a = A.Open(TableA);
  InsertRawRow(*a, 4);
  a->Close(false, true);
  ASSERT_TRUE(Exists(journal));
  {
    // The write flag of the rows file, as a flush cut short leaves it.
    std::FILE* rows = std::fopen(Database.PathOf("Items.BRNTbl").c_str(), "r+b");
    ASSERT_NE(rows, nullptr);
    std::fseek(rows, 53, SEEK_SET);
    std::fputc(1, rows);
    std::fclose(rows);
  }
  A.Managers.ReleaseManager(TableA);
  EXPECT_TRUE(Exists(journal)) << "a flagged file may need the journal";
  Database.Files.DeleteFile(Database.PathOf("Items.BRNTbl"));
  Database.Files.DeleteFile(Database.PathOf("Items.BRNIdx"));
  Database.Files.DeleteFile(Database.PathOf("Items.BRNBlb"));
  Database.Files.DeleteFile(Database.PathOf("Items" + journal));

  a = static_cast<TBRNTableManager*>(A.Managers.OpenManager(TableA, kBRNLockTypeExclusive));
  InsertRawRow(*a, 5);
  a->Close(false, true);
  EXPECT_FALSE(Exists(journal)) << "an exclusive close deletes it at once";
}

TEST_F(TableManagerTest, DestroyingTheManagerOfATemporaryTableDeletesItsFiles) {
  TBRNBaseTable* scratch = A.Environment.AddItemsTable("Scratch", true);
  scratch->Temporary = true;
  A.Open(scratch)->Close(false, true);
  EXPECT_TRUE(Database.Exists("Scratch.BRNTbl"));
  A.Managers.ReleaseManager(scratch);
  for (const char* ext : {".BRNTbl", ".BRNIdx", ".BRNBlb"}) {
    EXPECT_FALSE(Database.Exists(std::string("Scratch") + ext)) << ext;
  }
}

// A Transient table's files are made new at each open and go with their
// close: what a stored table of the same name left in the folder (the copy
// of a swap, the mark of a rename) is neither recovered into it nor touched.
TEST_F(TableManagerTest, ATransientTableLeavesAStoredTablesRemnantsAlone) {
  TBRNBaseTable* scratch = A.Environment.AddItemsTable("Scratch", true);
  scratch->Transient = true;
  scratch->Temporary = true;
  const std::vector<std::string> remnants = {"Scratch.BRNTbl.Old", "Scratch.BRNIdx.Old",
                                             "Scratch.BRNTbl.Rename"};
  for (const std::string& remnant : remnants) WriteWholeFile(Database.PathOf(remnant), "kept");
  TBRNTableManager* manager = A.Open(scratch);
  EXPECT_EQ(manager->GetRowCount(), 0);
  InsertRawRow(*manager, 1);
  EXPECT_EQ(manager->GetRowCount(), 1);
  EXPECT_TRUE(Database.Exists("Scratch.BRNTbl"));
  A.Managers.ReleaseManager(scratch);
  for (const char* ext : {".BRNTbl", ".BRNIdx"}) {
    EXPECT_FALSE(Database.Exists(std::string("Scratch") + ext)) << ext;
  }
  for (const std::string& remnant : remnants) {
    EXPECT_EQ(ReadWholeFile(Database.PathOf(remnant)), "kept") << remnant;
  }
}

// A Transient result held exclusively keeps its committed rows in the cache
// only: a failed write when its next transaction starts must leave them
// there, not take the table back to what its file held.
TEST_F(TableManagerTest, ATransientTableKeepsItsCommittedRowsWhenItsNextTransactionFailsToStart) {
  TBRNFaultFileManager faults(&Database.Environment);
  A.Environment.TableFiles = &faults;
  TBRNBaseTable* scratch = A.Environment.AddItemsTable("Scratch", true);
  scratch->Transient = true;
  scratch->Temporary = true;
  auto* manager =
      static_cast<TBRNTableManager*>(A.Managers.OpenManager(scratch, kBRNLockTypeExclusive));
  manager->StartTransaction();
  for (int32_t id = 1; id <= 3; ++id) InsertRawRow(*manager, id);
  manager->CommitTransaction();
  const std::vector<int32_t> committed = {1, 2, 3};
  ASSERT_EQ(ReadRowIDs(*manager), committed);

  faults.FailWrite(1);
  EXPECT_THROW(manager->StartTransaction(), EBRNException);
  faults.Disarm();
  EXPECT_FALSE(scratch->IsInTransaction());
  EXPECT_EQ(ReadRowIDs(*manager), committed);
  manager->StartTransaction();
  InsertRawRow(*manager, 4);
  manager->RollbackTransaction();
  EXPECT_EQ(ReadRowIDs(*manager), committed);
  A.Managers.ReleaseManager(scratch);
}

}  // namespace
}  // namespace brn::testing
