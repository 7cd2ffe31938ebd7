// Row locks and row state of the table manager between two sessions of one
// process (their lock bytes contend as two processes' would).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/handle_objects.h"
#include "storage/rows/row_locks.h"
#include "storage/tables/row_lock_test_support.h"
#include "storage/tables/table_manager_test_support.h"

namespace brn::testing {
namespace {

// A cursor-like holder of row locks.
struct Holder : TBRNHandleObject {};

// The version and update counter a session read from a row's header; tests pass them back to
// LockRowForUpdate or CheckRowCurrent as the view the caller had cached, so a change made in
// between can be detected.
struct StoredRow {
  int32_t Version = 0;
  int32_t UpdateCounter = 0;
};

// Both sessions open the same database files, each with its own manager of Items. The holders
// stand for two lock owners, so one session can contend with itself as well as with the other
// session.
struct TableManagerRowsTest : ::testing::Test {
  TestDatabaseFiles Database;
  TestSession A{Database};
  TestSession B{Database};
  // The false argument gives the table no blob file, so each session works on a table without
  // blobs.
  TBRNBaseTable* TableA = A.Environment.AddItemsTable("Items", false);
  TBRNBaseTable* TableB = B.Environment.AddItemsTable("Items", false);
  TBRNTableManager* a = nullptr;
  TBRNTableManager* b = nullptr;
  Holder First;
  Holder Second;

  void SetUp() override {
    a = A.Open(TableA);
    // Rows 1 to 6 are inserted with ids 1 to 6. Later tests rely on exactly these six, for example
    // row 7 reading as absent and an index walk yielding 1 to 6.
    for (int32_t id = 1; id <= 6; ++id) InsertRawRow(*a, id);
    b = B.Open(TableB);
    // A locked row fails at once unless a test says otherwise.
    A.Environment.Settings.RecordLockRetryCount = 0;
    B.Environment.Settings.RecordLockRetryCount = 0;
  }

  // Tells whether another party could take the row's byte in the shared lock file right now, which
  // is how the tests see a lock from outside the session.
  bool RowFree(int32_t row) { return RowByteFree(Database, "Items", row); }
  // Tells whether A's Read lock byte on the table is free. Tests use it to show that a change
  // check never leaves that lock taken.
  bool ReadFree() { return A.Environment.LockByteFree(TableA, ltRead); }

  // LockRowForUpdate of the row as it is stored now.
  static bool LockCurrent(TBRNTableManager& manager, Holder& holder, int32_t row) {
    // Passing back the version and counter just read means the change check finds the row
    // unchanged, so only the lock itself can fail.
    StoredRow seen = Stored(manager, row);
    return manager.LockRowForUpdate(&holder, row, seen.Version, seen.UpdateCounter, false, false,
                                    0);
  }

  static StoredRow Stored(TBRNTableManager& manager, int32_t row) {
    // The look comes first so that rows another session flushed are seen before the row is read;
    // otherwise A could report a stale version from its cache.
    manager.HasChanged(false);
    manager.RowAccess().GotoRowNumber(row);
    const TBRNRowsetRow* current = manager.GetRowNavigator()->GetCurrentRow();
    return {current->GetVersion(), current->GetUpdateCounter()};
  }

  // Another session's row change, written and flushed.
  static void Rename(TBRNTableManager& manager, int32_t row, const std::string& name) {
    manager.HasChanged(false);
    auto buffer = manager.NewRowBuffer();
    TBRNRowsetRowValues values(manager.GetColumns(), &manager);
    values.SetRow(buffer.get());
    ASSERT_TRUE(manager.RowAccess().ReadRowByNumber(row, values));
    // Column 1 holds the name (row 4 reads back as "name4"), while column 0 holds the id that
    // index 0 is keyed on.
    values.GetItem(1)->SetAsString(name);
    {
      // The operation is scoped so it is committed and gone before FlushFiles runs.
      TBRNTableOperation operation(manager.GetRowsetManager());
      int32_t counter = 0;
      // The counter is an out-parameter of UpdateRow and is ignored here.
      manager.GetRowNavigator()->UpdateRow(values, row, counter);
      operation.Commit();
    }
    manager.FlushFiles(true);
  }
  // Works like Rename, but the index entry built from the row's current values is removed before
  // the row itself, both inside one committed operation, and then everything is flushed.
  static void Delete(TBRNTableManager& manager, int32_t row) {
    manager.HasChanged(false);
    auto buffer = manager.NewRowBuffer();
    TBRNRowsetRowValues values(manager.GetColumns(), &manager);
    values.SetRow(buffer.get());
    ASSERT_TRUE(manager.RowAccess().ReadRowByNumber(row, values));
    {
      TBRNTableOperation operation(manager.GetRowsetManager());
      manager.Keys().DeleteKey(values, row, 0);
      int32_t counter = 0;
      manager.GetRowNavigator()->DeleteRow(row, counter);
      operation.Commit();
    }
    manager.FlushFiles(true);
  }
};

// Covers the whole life of one lock: the first call takes the byte, a repeat by the same holder
// reports false, and any other holder fails with 1005, whether it is in A's own session or in B's.
// Unlocking twice fails with 1006.
TEST_F(TableManagerRowsTest, AHolderOwnsItsRowLockUntilItReleasesIt) {
  EXPECT_TRUE(LockCurrent(*a, First, 3));
  EXPECT_FALSE(RowFree(3));
  EXPECT_FALSE(LockCurrent(*a, First, 3)) << "the holder has it already: this call took nothing";
  // Here the version and counter are zero and the fifth argument is true, as in the Skip cases of
  // CheckRowCurrent below, so the 1005 can only come from the held lock.
  EXPECT_EQ(CaughtError([&] { a->LockRowForUpdate(&Second, 3, 0, 0, true, false, 0); }).ErrorCode,
            1005);
  EBRNException other = CaughtError([&] { b->LockRowForUpdate(&Second, 3, 0, 0, true, false, 0); });
  EXPECT_EQ(other.ErrorCode, 1005);
  EXPECT_EQ(other.ErrorMessage, "Cannot lock the row in the table Items");
  EXPECT_EQ(b->RowAccess().GetRowLocks()->Count(), 0) << "a failed lock leaves no record";

  a->UnlockRow(3);
  EXPECT_TRUE(RowFree(3));
  EBRNException again = CaughtError([&] { a->UnlockRow(3); });
  EXPECT_EQ(again.ErrorCode, 1006);
  EXPECT_EQ(again.ErrorMessage, "Cannot unlock the row in the table Items");
}

// UnlockRows with a holder releases that holder's rows only; with nullptr it releases every
// holder's rows in the session.
TEST_F(TableManagerRowsTest, UnlockRowsReleasesOneHolderOrAll) {
  a->RowAccess().LockRow(&First, 1, 0);
  a->RowAccess().LockRow(&First, 4, 0);
  a->RowAccess().LockRow(&Second, 2, 0);
  a->UnlockRows(&First);
  EXPECT_TRUE(RowFree(1));
  EXPECT_TRUE(RowFree(4));
  EXPECT_FALSE(RowFree(2));
  // A second argument of false asks about holder locks only; the transaction test shows that true
  // also counts rows kept for a transaction.
  EXPECT_TRUE(a->RowAccess().IsRowLocked(2, false));
  a->UnlockRows(nullptr);
  EXPECT_TRUE(RowFree(2));
  EXPECT_EQ(a->RowAccess().GetRowLocks()->Count(), 0);
}

TEST_F(TableManagerRowsTest, AFailedLockForUpdateLeavesNoLockBehind) {
  struct Case {
    std::string Name;
    std::function<void(StoredRow&)> Change;
    bool Force;
    int32_t Code;
  };
  // With the default session setting a modification is caught only when forced, so that case
  // passes Force true and expects 1008. A deletion is caught without force (1007). A raised write
  // flag makes the check fail with error 100.
  const std::vector<Case> cases = {
      {"modified", [&](StoredRow&) { Rename(*b, 5, "renamed"); }, true, 1008},
      {"deleted", [&](StoredRow&) { Delete(*b, 5); }, false, 1007},
      {"interrupted flush",
       [&](StoredRow&) {
         auto stream =
             Database.Files.OpenFile(Database.PathOf("Items.BRNTbl"), false, false, false);
         uint8_t flag = 1;
         // Byte 53 of the row file is its write-in-progress flag; setting it imitates a flush cut
         // short by another writer.
         stream->Seek(0, 53);
         stream->Write(&flag, 1);
       },
       false, 100},
  };
  // The cases run in order on row 5 and build on each other: renamed, then deleted, then flagged.
  // Each pass re-reads the stored state first, and its Change then alters the row after that read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StoredRow seen = Stored(*a, 5);
    c.Change(seen);
    EXPECT_EQ(CaughtError([&] {
                a->LockRowForUpdate(&First, 5, seen.Version, seen.UpdateCounter, false, c.Force, 0);
              }).ErrorCode,
              c.Code);
    // Whatever the failure, the row byte, the lock record and the Read lock must all be free
    // afterwards.
    EXPECT_TRUE(RowFree(5));
    EXPECT_EQ(a->RowAccess().GetRowLocks()->Count(), 0);
    EXPECT_TRUE(ReadFree()) << "the change check keeps no Read lock";
  }
}

// B deletes row 5 and then inserts id 7, which takes the freed block and so becomes row 5 again.
// A's cached version must still be reported as deleted (1007), not modified, whether or not the
// check is forced.
TEST_F(TableManagerRowsTest, ARowDeletedAndItsNumberReusedIsDeletedNotModified) {
  StoredRow seen = Stored(*a, 5);
  Delete(*b, 5);
  EXPECT_EQ(InsertRawRow(*b, 7), 5) << "the insert took the deleted row's block";
  for (bool force : {false, true}) {
    EBRNException error =
        CaughtError([&] { a->CheckRowCurrent(5, seen.Version, seen.UpdateCounter, false, force); });
    EXPECT_EQ(error.ErrorCode, 1007);
    EXPECT_EQ(error.ErrorMessage, "The row has been deleted since last cached for the table Items");
  }
  // A number past the last row takes the same deleted path.
  EXPECT_EQ(CaughtError([&] { a->CheckRowCurrent(99, seen.Version, 0, false, false); }).ErrorCode,
            1007)
      << "a row beyond the file";
}

// With the setting off, a change shows only when forced; with it on, it shows unless skipped; and
// skip wins over force. The message is the same in every failing case.
TEST_F(TableManagerRowsTest, ChangeDetectionFollowsTheSessionSettingUnlessForcedOrSkipped) {
  struct Case {
    bool Setting;
    bool Skip;
    bool Force;
    int32_t Code;  // 0: accepted
  };
  const std::vector<Case> cases = {
      {false, false, false, 0}, {false, false, true, 1008}, {true, false, false, 1008},
      {true, true, false, 0},   {true, true, true, 0},
  };
  // The version is taken before B's rename, so every case checks a stale view of row 2; no check
  // alters the row, so the same view serves all five cases.
  StoredRow seen = Stored(*a, 2);
  Rename(*b, 2, "changed");
  for (const Case& c : cases) {
    A.Environment.Settings.RecordChangeDetection = c.Setting;
    auto check = [&] { a->CheckRowCurrent(2, seen.Version, seen.UpdateCounter, c.Skip, c.Force); };
    if (c.Code == 0) {
      EXPECT_NO_THROW(check()) << c.Setting << c.Skip << c.Force;
    } else {
      EBRNException error = CaughtError(check);
      EXPECT_EQ(error.ErrorCode, c.Code) << c.Setting << c.Skip << c.Force;
      EXPECT_EQ(error.ErrorMessage,
                "The row has been modified since last cached for the table Items");
    }
  }
  EXPECT_TRUE(ReadFree());
}

TEST_F(TableManagerRowsTest, ARowLockKeptForTheTransactionHoldsItsByteUntilTheEnd) {
  // Counts the lock and unlock calls made on row bytes. A is closed and reopened so that its files
  // go through this counting manager.
  RowLockCountingFiles counting(&Database.Environment);
  a->ForceClose();
  A.Environment.TableFiles = &counting;
  a = A.Open(TableA);
  a->StartTransaction();

  // A plain lock goes at once; a kept one stays with the transaction.
  ASSERT_TRUE(a->RowAccess().LockRow(&First, 4, 0));
  // A kind-0 lock is released at once.
  ASSERT_TRUE(a->RowAccess().ReleaseRowLock(4));
  EXPECT_TRUE(RowFree(4));
  // A kind-1 lock released inside the transaction leaves the holder's record but keeps the byte in
  // the transaction's set until the transaction ends.
  ASSERT_TRUE(a->RowAccess().LockRow(&First, 5, 1));
  ASSERT_TRUE(a->RowAccess().ReleaseRowLock(5));
  EXPECT_FALSE(a->RowAccess().IsRowLocked(5, false));
  EXPECT_TRUE(a->RowAccess().IsRowLocked(5, true));
  EXPECT_FALSE(RowFree(5));
  EXPECT_EQ(CaughtError([&] { b->LockRowForUpdate(&Second, 5, 0, 0, true, false, 0); }).ErrorCode,
            1005);

  // Taken back without touching the byte; the record keeps its value.
  int32_t locks = counting.LockCalls;
  int32_t unlocks = counting.UnlockCalls;
  // Taking back a row the transaction already holds makes no lock call. The record keeps kind 1
  // and moves from the transaction's set back to the holder.
  ASSERT_TRUE(a->RowAccess().LockRow(&Second, 5, 0));
  EXPECT_EQ(counting.LockCalls, locks);
  EXPECT_EQ(counting.UnlockCalls, unlocks);
  ASSERT_NE(a->RowAccess().GetRowLocks()->FindLock(5), nullptr);
  EXPECT_EQ(a->RowAccess().GetRowLocks()->FindLock(5)->Value, 1);
  EXPECT_FALSE(a->RowAccess().GetTransactionRowLocks()->IsLocked(5));
  a->UnlockRows(&Second);
  EXPECT_TRUE(a->RowAccess().IsRowLocked(5, false))
      << "inside a transaction a holder releases nothing";
  // UnlockRow hands the row back to the transaction's set rather than freeing the byte.
  a->UnlockRow(5);
  EXPECT_TRUE(a->RowAccess().GetTransactionRowLocks()->IsLocked(5));

  a->CommitTransaction();
  EXPECT_TRUE(RowFree(5));
  EXPECT_EQ(a->RowAccess().GetTransactionRowLocks()->Count(), 0);
  a->ForceClose();  // its files go before the counting manager
  // Cleared after the close, so the environment keeps no pointer to the local counting manager
  // once the test returns.
  A.Environment.TableFiles = nullptr;
}

// Rows a transaction appends stay locked until it ends, without a lock
// call per row: the bytes of the rows ahead are taken with the first. A row
// that a holder keeps across the end stays locked until it lets go; a byte
// ahead that another session holds leaves the appended row its own lock.
TEST_F(TableManagerRowsTest, RowsATransactionAppendsStayLockedUntilItEnds) {
  RowLockCountingFiles counting(&Database.Environment);
  a->ForceClose();
  A.Environment.TableFiles = &counting;
  a = A.Open(TableA);
  auto buffer = a->NewRowBuffer();
  TBRNRowsetRowValues values(a->GetColumns(), a);
  values.SetRow(buffer.get());
  // Appends one all-null row through the manager and returns the row number that InsertRow
  // reports.
  auto append = [&] {
    values.SetAllNull();
    int32_t row = 0;
    int32_t version = 0;
    int32_t counter = 0;
    a->InsertRow(values, row, version, counter, false);
    return row;
  };
  auto heldRows = [&](int32_t first, int32_t last) {
    std::vector<int32_t> held;
    for (int32_t row = first; row <= last; ++row)
      if (!RowFree(row)) held.push_back(row);
    return held;
  };
  auto range = [](int32_t first, int32_t last) {
    std::vector<int32_t> rows;
    for (int32_t row = first; row <= last; ++row) rows.push_back(row);
    return rows;
  };

  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    a->StartTransaction();
    // Appended rows take the numbers that follow the last block, so the first one is the block
    // count plus one.
    const int32_t first = a->GetRowsetManager()->GetBlockCount() + 1;
    const int32_t locks = counting.LockCalls;
    int32_t last = 0;
    for (int32_t i = 0; i < 300; ++i) last = append();
    ASSERT_EQ(last, first + 299);
    // 300 rows with at most 6 lock calls shows that the bytes are taken in ranges ahead of the
    // rows, not one call per row.
    EXPECT_LE(counting.LockCalls - locks, 6) << "a lock call per row";
    EXPECT_EQ(heldRows(first, last), range(first, last));
    EXPECT_EQ(a->RowAccess().GetTransactionRowLocks()->Count(), 300);
    EXPECT_EQ(CaughtError([&] { b->LockRowForUpdate(&Second, last, 0, 0, true, false, 0); })
                  .ErrorCode,
              1005);
    // A holder takes a new row over and keeps it past the end.
    ASSERT_TRUE(a->RowAccess().LockRow(&First, first + 1, 0));
    if (commit) {
      a->CommitTransaction();
    } else {
      a->RollbackTransaction();
    }
    EXPECT_EQ(a->RowAccess().GetTransactionRowLocks()->Count(), 0);
    // The kept row's byte stays, and only it: the rows taken with it in
    // one range are free for another session at once.
    EXPECT_EQ(heldRows(first - 6, last + 100), std::vector<int32_t>{first + 1});
    if (commit) {
      // After a commit, B can lock and release another appended row at once.
      ASSERT_TRUE(b->RowAccess().LockRow(&Second, first + 2, 0));
      ASSERT_TRUE(b->RowAccess().ReleaseRowLock(first + 2));
    }
    ASSERT_TRUE(a->RowAccess().ReleaseRowLock(first + 1));
    EXPECT_EQ(heldRows(first - 6, last + 100), std::vector<int32_t>{});
    EXPECT_EQ(a->RowAccess().GetRowLocks()->Count(), 0);
  }

  // Another session holds a byte two rows ahead of the end.
  const int32_t end = a->GetRowsetManager()->GetBlockCount();
  // B holds the byte two rows past A's next two appends.
  ASSERT_TRUE(b->RowAccess().LockRow(&Second, end + 3, 0));
  a->StartTransaction();
  EXPECT_EQ(append(), end + 1);
  EXPECT_EQ(append(), end + 2);
  // The third append needs row end + 3, which B holds, so it fails with 1005.
  EXPECT_EQ(CaughtError([&] { append(); }).ErrorCode, 1005);
  // A's range ahead stops short of B's byte: A holds end + 1 and end + 2, and B holds end + 3.
  EXPECT_EQ(heldRows(end, end + 40), (std::vector<int32_t>{end + 1, end + 2, end + 3}));
  ASSERT_TRUE(b->RowAccess().ReleaseRowLock(end + 3));
  // The failed append used up no number: once B lets go, end + 3 is the next row.
  EXPECT_EQ(append(), end + 3);
  a->CommitTransaction();
  EXPECT_EQ(heldRows(end, end + 40), std::vector<int32_t>{});
  a->ForceClose();  // its files go before the counting manager
  A.Environment.TableFiles = nullptr;
}

// With 2 as the second argument the check passes and the lock stays. With 3 it fails with 1010,
// and the failure also frees the byte and leaves no transaction record.
TEST_F(TableManagerRowsTest, AVisibilityMismatchReleasesTheRowLock) {
  ASSERT_TRUE(LockCurrent(*a, First, 2));
  EXPECT_NO_THROW(a->CheckRowVisible(2, 2));
  EXPECT_FALSE(RowFree(2));
  EBRNException error = CaughtError([&] { a->CheckRowVisible(2, 3); });
  EXPECT_EQ(error.ErrorCode, 1010);
  EXPECT_EQ(error.ErrorMessage, "The row is no longer visible in the table Items");
  EXPECT_TRUE(RowFree(2));
  EXPECT_FALSE(a->RowAccess().IsRowLocked(2, true));
}

TEST_F(TableManagerRowsTest, ATableHeldExclusivelyTakesNoRowLocks) {
  // Both shared managers are closed first, so nothing else holds the table when A opens it
  // exclusively.
  b->ForceClose();
  a->ForceClose();
  auto* exclusive =
      static_cast<TBRNTableManager*>(A.Managers.OpenManager(TableA, kBRNLockTypeExclusive));
  StoredRow seen = Stored(*exclusive, 3);
  EXPECT_TRUE(
      exclusive->LockRowForUpdate(&First, 3, seen.Version, seen.UpdateCounter, false, false, 0));
  // Under the exclusive lock, LockRowForUpdate reports success but keeps no record and takes no
  // byte, and UnlockRow on that row does not throw, unlike the 1006 of a shared manager.
  EXPECT_EQ(exclusive->RowAccess().GetRowLocks()->Count(), 0);
  EXPECT_TRUE(RowFree(3));
  EXPECT_NO_THROW(exclusive->UnlockRow(3));
}

TEST_F(TableManagerRowsTest, RowsAreReadByNumberAndByKey) {
  auto buffer = a->NewRowBuffer();
  TBRNRowsetRowValues values(a->GetColumns(), a);
  values.SetRow(buffer.get());
  // Only six rows exist, so reading row 7 returns false instead of throwing.
  EXPECT_FALSE(a->RowAccess().ReadRowByNumber(7, values));
  ASSERT_TRUE(a->RowAccess().ReadRowByNumber(4, values));
  EXPECT_EQ(values.GetItem(1)->GetAsString(), "name4");
  EXPECT_EQ(buffer->GetVersion(), Stored(*a, 4).Version) << "the row header comes along";

  auto keyBuffer = a->NewRowBuffer();
  TBRNRowsetRowValues key(a->GetColumns(), a);
  key.SetRow(keyBuffer.get());
  key.SetAllNull();
  key.GetItem(0)->SetAsInteger(6);
  // The key's column 0 holds the id; with only the id set, index 0 finds the row with id 6, while
  // id 60 finds nothing.
  ASSERT_TRUE(a->RowAccess().FindRowByKey(values, key, 0, true));
  EXPECT_EQ(values.GetItem(1)->GetAsString(), "name6");
  key.GetItem(0)->SetAsInteger(60);
  EXPECT_FALSE(a->RowAccess().FindRowByKey(values, key, 0, true));

  std::vector<int32_t> ids;
  // FirstRowByIndex and NextRowByIndex walk index 0 and return false after the last entry, so the
  // ids come back in index order.
  for (bool more = a->RowAccess().FirstRowByIndex(values, 0); more;
       more = a->RowAccess().NextRowByIndex(values, 0)) {
    ids.push_back(values.GetItem(0)->GetAsInteger());
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace brn::testing
