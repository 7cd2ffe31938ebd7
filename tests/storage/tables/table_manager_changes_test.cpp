// The row writes of the table manager with their constraint checks, their
// undo on failure, and EMPTY TABLE.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/fault_file_manager.h"
#include "foundation/text/string_helpers.h"
#include "storage/files/table_file_set.h"
#include "storage/rows/row_locks.h"
#include "storage/tables/child_process.h"
#include "storage/tables/table_constraint_test_support.h"

namespace brn::testing {
namespace {

// P (ID primary key) and C, which refers to it: ID primary key, PID a
// foreign key to P, Code unique, Amount checked (>= 0, and above 1000 with
// a code and message of its own) and defaulted to 5, Serial an identity,
// Doubled generated from Amount, Label NOT NULL with an ordinary index.
struct Schema {
  explicit Schema(TestTableEnvironment& env) {
    ConstraintBuilder b(env);
    P = b.AddTable("P", {{"ID"}});
    PKey = b.AddKey(P, "PK_P", kConstraintPrimaryKey, {"ID"});
    C = b.AddTable("C", {{"ID"},
                         {"PID"},
                         {"Code"},
                         {"Amount", false, "5"},
                         {"Serial", false, "", "", true},
                         {"Doubled", false, "", "Amount * 2"},
                         {"Label", true}});
    b.AddKey(C, "PK_C", kConstraintPrimaryKey, {"ID"});
    b.AddForeignKey(C, "FK_C_P", {"PID"}, P, PKey);
    b.AddKey(C, "UQ_Code", kConstraintUnique, {"Code"});
    b.AddCheck(C, "CK_Amount", "Amount >= 0");
    b.AddCheck(C, "CK_Limit", "Amount <= 1000", 50001, "Amount above the limit");
    env.AddIndex(C, "ByLabel", {"Label"});
    env.Finish(P);
    env.Finish(C);
  }
  TBRNBaseTable* P;
  TBRNConstraint* PKey;
  TBRNBaseTable* C;
};

// Every session clears its managers itself: the list's destructor cannot
// close a manager whose references were released before it.
struct RowChangeTest : ::testing::Test {
  TestDatabaseFiles Database;
  TestSession A{Database};
  Schema S{A.Environment};

  void TearDown() override { A.Managers.Clear(); }

  TBRNTableManager* OpenP() { return A.Open(S.P); }
  TBRNTableManager* OpenC() { return A.Open(S.C); }
  void InsertP(TBRNTableManager* p, int32_t id) { TestRow(*p).Set("ID", id).Insert(); }
  // A valid child row: Code and Label = ID.
  void InsertC(TBRNTableManager* c, int32_t id, int32_t pid, int32_t amount) {
    TestRow(*c)
        .Set("ID", id)
        .Set("PID", pid)
        .Set("Code", id)
        .Set("Amount", amount)
        .Set("Label", id)
        .Insert();
  }
  // Every file of table passes its own structure check.
  static void ExpectFilesVerify(TBRNTableManager* table, const std::string& when = {}) {
    for (TBRNTableFileManager* file : table->GetFiles()) {
      bool errors = false;
      EXPECT_TRUE(file->Verify(errors, false)) << when;
      EXPECT_FALSE(errors) << when << ": " << file->GetFileName();
    }
  }
  // Under the pessimistic protocol without retries, with row 1 of P
  // locked by another session: post (of that row, read but not for
  // editing) fails with the lock error, leaving the row; once the lock is
  // released it passes, leaving rowsAfter rows, and gives its own lock
  // back. The failure's message.
  std::string ExpectPostWaitsForTheRowLockOfAnother(
      const std::function<void(TBRNTableManager&, TestRow&)>& post, int64_t rowsAfter) {
    EXPECT_EQ(A.Environment.Settings.RecordLockProtocol, kBRNRecordLockPessimistic);
    A.Environment.Settings.RecordLockRetryCount = 0;
    TBRNTableManager* p = OpenP();
    InsertP(p, 1);
    TestSession other(Database);
    Schema copy(other.Environment);
    TBRNTableManager* q = other.Open(copy.P);
    EXPECT_TRUE(q->RowAccess().LockRow(q, 1, 0));

    TestRow row(*p);
    EXPECT_TRUE(row.Read(1));
    EBRNException error = CaughtError([&] { post(*p, row); });
    EXPECT_EQ(error.ErrorCode, 1005);
    EXPECT_EQ(p->GetRowCount(), 1);
    q->RowAccess().ReleaseRowLock(1);
    post(*p, row);
    EXPECT_EQ(p->GetRowCount(), rowsAfter);
    EXPECT_TRUE(q->RowAccess().LockRow(q, 1, 0)) << "the post's lock is released";
    other.Managers.Clear();
    return error.ErrorMessage;
  }
  // Runs change on P in a second session of this process, or in a forked
  // process with files of its own.
  void ChangePAsOther(bool otherProcess, const std::function<void(TBRNTableManager&)>& change) {
    auto work = [&] {
      TestSession other(Database);
      Schema theirs(other.Environment);
      change(*other.Open(theirs.P));
      other.Managers.Clear();
      return 0;
    };
    if (otherProcess) {
      ASSERT_EQ(Wait(Fork(work)), 0);
    } else {
      work();
    }
  }
  // Whether another session could lock row n of table now.
  bool RowLockFree(TBRNBaseTable* table, int32_t n) {
    TestSession other(Database);
    Schema copy(other.Environment);
    TBRNTableManager* manager = other.Open(table == S.P ? copy.P : copy.C);
    other.Environment.Settings.RecordLockRetryCount = 0;
    bool free = manager->RowAccess().LockRow(manager, n, 0);
    if (free) manager->RowAccess().ReleaseRowLock(n);
    other.Managers.Clear();
    return free;
  }
};

TEST_F(RowChangeTest, TenThousandChildRowsSurviveAReopenInKeyOrderWithTheirComputedValues) {
  TBRNTableManager* p = OpenP();
  for (int32_t id = 1; id <= 10; ++id) InsertP(p, id);
  TBRNTableManager* c = OpenC();
  c->StartTransaction();
  // Descending keys: key order is the reverse of the row order.
  for (int32_t n = 1; n <= 10000; ++n) InsertC(c, 20000 - n, n % 10 + 1, n % 500);
  c->CommitTransaction();
  // Amount left NULL: Doubled is generated from it before its DEFAULT fills
  // it in.
  TestRow defaulted(*c);
  defaulted.Set("ID", 1).Set("PID", 1).Set("Code", 1).Set("Label", 1).Insert();
  EXPECT_EQ(defaulted.Get("Amount"), 5);
  EXPECT_TRUE(defaulted.IsNull("Doubled"));
  EXPECT_EQ(defaulted.Get("Serial"), 10001);

  c->ForceClose();
  c = OpenC();
  ASSERT_EQ(c->GetRowCount(), 10001);
  TestRow row(*c);
  const int32_t keyIndex = 0;  // PK_C's index comes first
  int32_t previous = 0;
  int32_t walked = 0;
  for (bool more = c->RowAccess().FirstRowByIndex(row.Values(), keyIndex); more;
       more = c->RowAccess().NextRowByIndex(row.Values(), keyIndex)) {
    ASSERT_GT(row.Get("ID"), previous);
    previous = row.Get("ID");
    if (previous != 1) {
      const int32_t n = 20000 - previous;
      ASSERT_EQ(row.Get("Serial"), n);
      ASSERT_EQ(row.Get("Doubled"), 2 * (n % 500));
      ASSERT_EQ(row.Get("PID"), n % 10 + 1);
    }
    ++walked;
  }
  EXPECT_EQ(walked, 10001);
  TestRow next(*c);
  next.Set("ID", 2).Set("PID", 1).Set("Code", 2).Set("Label", 1).Insert();
  EXPECT_EQ(next.Get("Serial"), 10002) << "the identity goes on after a reopen";
}

TEST_F(RowChangeTest, ViolationsRaiseTheirCodesAndTexts) {
  TBRNTableManager* p = OpenP();
  InsertP(p, 1);
  TBRNTableManager* c = OpenC();
  InsertC(c, 1, 1, 10);
  const std::string violated = " for the table C has been violated (";
  struct Case {
    std::string What;
    std::function<void(TestRow&)> Change;
    int32_t Code;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"NOT NULL", [](TestRow& r) { r.SetNull("Label"); }, 1004,
       "The column Label in the table C cannot be NULL"},
      {"NULL primary key", [](TestRow& r) { r.SetNull("ID"); }, 1004,
       "The primary key constraint PK_C" + violated +
           "NULL values are not allowed in a primary key)"},
      {"duplicate primary key", [](TestRow& r) { r.Set("ID", 1); }, 1004,
       "The primary key constraint PK_C" + violated + "Duplicate key 1 found)"},
      {"duplicate unique key", [](TestRow& r) { r.Set("Code", 1); }, 1004,
       "The unique constraint UQ_Code" + violated + "Duplicate key 1 found)"},
      {"unmatched foreign key", [](TestRow& r) { r.Set("PID", 999); }, 1004,
       "The foreign key constraint FK_C_P" + violated +
           "The foreign key 999 does not match any existing primary or unique key in the table "
           "P)"},
      {"check", [](TestRow& r) { r.Set("Amount", -1); }, 1004,
       "The check constraint CK_Amount" + violated + "Check expression evaluated to False)"},
      {"own code and message", [](TestRow& r) { r.Set("Amount", 1001); }, 50001,
       "Amount above the limit"},
  };
  for (const Case& c_ : cases) {
    TestRow row(*c);
    row.Set("ID", 2).Set("PID", 1).Set("Code", 2).Set("Amount", 3).Set("Label", 1);
    c_.Change(row);
    EBRNException error = CaughtError([&] { row.Insert(); });
    EXPECT_EQ(error.ErrorCode, c_.Code) << c_.What;
    EXPECT_EQ(error.ErrorMessage, c_.Message) << c_.What;
    EXPECT_EQ(c->GetRowCount(), 1) << c_.What;
  }
  // A column's own code and message replace the standard NOT NULL error.
  TBRNColumn* label = S.C->Columns->GetItem(7);
  label->SetNotNullErrorCode(50002);
  label->SetNotNullErrorMessage("A label is required");
  TestRow unlabelled(*c);
  unlabelled.Set("ID", 3).Set("PID", 1).Set("Code", 3);
  EBRNException error = CaughtError([&] { unlabelled.Insert(); });
  EXPECT_EQ(error.ErrorCode, 50002);
  EXPECT_EQ(error.ErrorMessage, "A label is required");
  EXPECT_TRUE(RowLockFree(S.P, 1)) << "the referenced key's lock is released after failures";
}

TEST_F(RowChangeTest, NullsInKeys) {
  TestSession& s = A;
  ConstraintBuilder b(s.Environment);
  TBRNBaseTable* pair = b.AddTable("Pair", {{"ID"}, {"A"}, {"B"}, {"Ref"}});
  TBRNConstraint* key = b.AddKey(pair, "PK_Pair", kConstraintPrimaryKey, {"ID"});
  b.AddKey(pair, "UQ_AB", kConstraintUnique, {"A", "B"});
  b.AddForeignKey(pair, "FK_Ref", {"Ref"}, pair, key);
  s.Environment.Finish(pair);
  TBRNTableManager* m = s.Open(pair);
  auto insert = [&](int32_t id, std::vector<int32_t> ab) {
    TestRow row(*m);
    row.Set("ID", id);
    if (ab[0] >= 0) row.Set("A", ab[0]);
    if (ab[1] >= 0) row.Set("B", ab[1]);
    row.Insert();
  };
  insert(1, {-1, -1});
  insert(2, {-1, -1});  // every value NULL: never a duplicate
  insert(3, {7, -1});
  EBRNException error = CaughtError([&] { insert(4, {7, -1}); });
  EXPECT_EQ(error.ErrorMessage,
            "The unique constraint UQ_AB for the table Pair has been violated (Duplicate key 7, "
            "found)")
      << "a partly NULL key is compared";
  // A foreign key with a NULL column is not checked; one that matches no
  // row is.
  EXPECT_EQ(m->GetRowCount(), 3);
  TestRow dangling(*m);
  dangling.Set("ID", 5).Set("Ref", 99);
  EXPECT_EQ(CaughtError([&] { dangling.Insert(); }).ErrorCode, 1004);
}

// A unique key's insert takes the search its check prepared only in the
// same row insert: a row that failed after its key's check (here a check
// constraint after the unique key) leaves that search behind, and the next
// row, whose key is all NULL and so never looked for, must not insert it.
TEST_F(RowChangeTest, AFailedRowsCheckedKeyIsNotTheNextRowsKey) {
  TBRNTableManager* p = OpenP();
  InsertP(p, 1);
  TBRNTableManager* c = OpenC();
  InsertC(c, 1, 1, 10);
  TestRow failing(*c);
  failing.Set("ID", 2).Set("PID", 1).Set("Code", 5).Set("Amount", -1).Set("Label", 2);
  EXPECT_EQ(CaughtError([&] { failing.Insert(); }).ErrorCode, 1004);
  TestRow(*c).Set("ID", 3).Set("PID", 1).Set("Amount", 1).Set("Label", 3).Insert();
  // Code 5 is no row's: the row that asks for it goes in.
  InsertC(c, 5, 1, 1);
  EXPECT_EQ(c->GetRowCount(), 3);
  ExpectFilesVerify(c);
}

TEST_F(RowChangeTest, ReferencedRowsCannotBeDeletedOrRekeyed) {
  TBRNTableManager* p = OpenP();
  InsertP(p, 1);
  InsertP(p, 2);
  TBRNTableManager* c = OpenC();
  InsertC(c, 10, 1, 0);

  TestRow parent(*p);
  ASSERT_TRUE(parent.Read(1));
  EBRNException error = CaughtError([&] { parent.Delete(); });
  EXPECT_EQ(error.ErrorCode, 1004);
  EXPECT_EQ(error.ErrorMessage,
            "The foreign key constraint FK_C_P for the table C has been violated (Foreign keys "
            "exist which refer to the primary or unique key 1 in the table P)");
  EXPECT_EQ(p->GetRowCount(), 2);
  ASSERT_TRUE(parent.Read(1));
  parent.Set("ID", 100);
  EXPECT_EQ(CaughtError([&] { parent.Update(); }).ErrorCode, 1004) << "a referenced key moves";
  TestRow free(*p);
  ASSERT_TRUE(free.Read(2));
  free.Delete();
  EXPECT_EQ(p->GetRowCount(), 1);

  // The referring table closed: the delete cannot be checked.
  c->ForceClose();
  p->ForceClose();
  A.Manager(S.P)->SuppressReferences = true;
  p = OpenP();
  ASSERT_FALSE(A.Manager(S.C)->GetOpen());
  TestRow again(*p);
  ASSERT_TRUE(again.Read(1));
  error = CaughtError([&] { again.Delete(); });
  EXPECT_EQ(error.ErrorCode, 402);
  EXPECT_EQ(error.ErrorMessage,
            "The table C must be open in order to perform this operation (CHECK CONSTRAINT)");
}

TEST_F(RowChangeTest, ASelfReferencingRowCannotGiveUpTheKeyItHolds) {
  ConstraintBuilder b(A.Environment);
  TBRNBaseTable* staff = b.AddTable("Staff", {{"ID"}, {"Boss"}});
  TBRNConstraint* key = b.AddKey(staff, "PK_Staff", kConstraintPrimaryKey, {"ID"});
  b.AddForeignKey(staff, "FK_Boss", {"Boss"}, staff, key);
  A.Environment.Finish(staff);
  TBRNTableManager* m = A.Open(staff);
  TestRow(*m).Set("ID", 1).Insert();
  TestRow(*m).Set("ID", 2).Set("Boss", 1).Insert();
  TestRow(*m).Set("ID", 3).Set("Boss", 3).Insert();  // its own boss

  const std::string message =
      "The foreign key constraint FK_Boss for the table Staff has been violated (Foreign keys "
      "exist which refer to the primary or unique key %s in the table Staff)";
  struct Case {
    int32_t Row;
    int32_t NewID;
    std::string Key;
  };
  for (const Case& c_ : std::vector<Case>{{3, 30, "3"}, {1, 10, "1"}}) {
    TestRow row(*m);
    ASSERT_TRUE(row.Read(c_.Row));
    row.Set("ID", c_.NewID);
    EBRNException error = CaughtError([&] { row.Update(); });
    EXPECT_EQ(error.ErrorMessage, FormatText(message, {c_.Key})) << c_.Row;
  }
  // Moving the key and the reference together is allowed; so is deleting a
  // row that only refers to itself.
  TestRow self(*m);
  ASSERT_TRUE(self.Read(3));
  self.Set("ID", 30).Set("Boss", 30);
  self.Update();
  ASSERT_TRUE(self.Read(3));
  self.Delete();
  EXPECT_EQ(m->GetRowCount(), 2);
}

TEST_F(RowChangeTest, DeleteTakesTheRowLockUnderThePessimisticProtocol) {
  const std::string message = ExpectPostWaitsForTheRowLockOfAnother(
      [](TBRNTableManager& table, TestRow& row) {
        table.DeleteRowWithTriggers(&table, row.Values(), row.RowNumber, row.RowVersion,
                                    row.UpdateCounter);
      },
      0);
  EXPECT_EQ(message, "Cannot lock the row in the table P");
}

// An update posted without reading the row for editing first must not
// overwrite a row that another session has locked.
TEST_F(RowChangeTest, UpdateTakesTheRowLockUnderThePessimisticProtocol) {
  ExpectPostWaitsForTheRowLockOfAnother(
      [](TBRNTableManager& table, TestRow& row) {
        row.Set("ID", 2);
        table.UpdateRowWithTriggers(&table, row.Values(), row.RowNumber, row.RowVersion,
                                    row.UpdateCounter);
      },
      1);
}

TEST_F(RowChangeTest, ARolledBackTransactionLeavesTheFilesByteIdentical) {
  TBRNTableManager* p = OpenP();
  InsertP(p, 1);
  TBRNTableManager* c = OpenC();
  InsertC(c, 1, 1, 1);
  auto files = [&] {
    std::vector<std::vector<uint8_t>> bytes;
    for (const char* name : {"C.BRNTbl", "C.BRNIdx", "P.BRNTbl", "P.BRNIdx"}) {
      bytes.push_back(RawFile(Database.Files, Database.PathOf(name)));
    }
    return bytes;
  };
  const auto before = files();
  c->StartTransaction();
  for (int32_t id = 2; id <= 1001; ++id) InsertC(c, id, 1, id % 100);
  EXPECT_EQ(c->GetRowCount(), 1001);
  c->RollbackTransaction();
  EXPECT_EQ(files(), before);
  EXPECT_EQ(c->GetRowCount(), 1);
  EXPECT_TRUE(RowLockFree(S.P, 1));
}

// A read fault in the third of five inserts (the third page read from the
// cold index file: the ByLabel leaf, after the row and its first keys are
// written, when each page is one read): the transaction goes on without
// that row and commits the other four.
TEST_F(RowChangeTest, AFailedInsertInATransactionUndoesOnlyItself) {
  TBRNFaultFileManager faults(&Database.Environment);
  A.Environment.TableFiles = &faults;
  TBRNTableManager* p = OpenP();
  InsertP(p, 1);
  TBRNTableManager* c = OpenC();
  c->StartTransaction();
  for (int32_t id = 1; id <= 3000; ++id) InsertC(c, id * 10, 1, 0);
  c->CommitTransaction();
  c->ForceClose();
  c = OpenC();  // cold caches: the inserts below read the pages they change

  c->StartTransaction();
  const std::vector<int32_t> ids = {5, 10005, 20005, 29995, 15005};
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i == 2) {
      TBRNFileFault fault;
      fault.Action = TBRNFaultAction::FailRead;
      fault.Nth = 3;
      fault.FileName = Database.PathOf("C.BRNIdx");
      faults.Arm(fault);
      EXPECT_THROW(InsertC(c, ids[i], 1, 0), EBRNException);
      EXPECT_EQ(faults.InjectedCount(), 1);
      faults.Disarm();
      continue;
    }
    InsertC(c, ids[i], 1, 0);
  }
  c->CommitTransaction();
  c->ForceClose();
  c = OpenC();
  EXPECT_EQ(c->GetRowCount(), 3004);
  TestRow probe(*c);
  for (int32_t id : ids) {
    probe.Set("ID", id);
    EXPECT_EQ(c->RowAccess().FindRowByKey(probe.Values(), probe.Values(), 0, false), id != 20005)
        << id;
  }
  ExpectFilesVerify(c);
  // The files go before the fault manager, and the managers that go at the
  // tear-down look for the journals they left through the database's own.
  c->ForceClose();
  p->ForceClose();
  A.Environment.TableFiles = nullptr;
}

// In a transaction whose earlier inserts left C's leaves dirty in the
// caches, an insert that fails (a CHECK, a duplicate of the unique Code, a
// read failing at a cold ByLabel page after the row and its first two keys
// went into dirty leaves, a CHECK at the end of a statement of many rows)
// leaves every file of C as it stood: each dirty
// block and each file's header fields byte for byte (row count, last row
// ID, identity counter, every index's root and counts, free list, length). The
// transaction goes on; its COMMIT keeps exactly the rows that went in, and
// its ROLLBACK none of them, as every index walks.
TEST_F(RowChangeTest, AnInsertFailingInATransactionLeavesEveryFileAsItStood) {
  TBRNFaultFileManager faults(&Database.Environment);
  A.Environment.TableFiles = &faults;
  TBRNTableManager* p = OpenP();
  InsertP(p, 1);
  TBRNTableManager* c = OpenC();
  std::vector<int32_t> committed;
  c->StartTransaction();
  for (int32_t id = 10; id <= 30000; id += 10) {
    InsertC(c, id, 1, 0);
    committed.push_back(id);
  }
  c->CommitTransaction();

  struct State {
    std::vector<std::vector<uint8_t>> Blocks;
    std::vector<int32_t> Fields;
    std::vector<std::vector<uint8_t>> Headers;
    bool operator==(const State&) const = default;
  };
  auto state = [&] {
    State s;
    for (TBRNTableFileManager* file : c->GetFiles()) {
      s.Headers.push_back(file->GetHeaderFieldBytes());
      s.Fields.insert(s.Fields.end(), {file->NextBlock, file->FreeListHead,
                                       int32_t(file->GetHeaderModified())});
      for (int32_t block = 1; block <= file->GetBlockCount(); ++block) {
        TBRNTableFileBuffer* buffer = file->FindBuffer(block);
        if (buffer == nullptr || !buffer->Modified) continue;
        buffer->WriteHeader();
        s.Blocks.emplace_back(buffer->Data(), buffer->Data() + buffer->GetSize());
        s.Fields.push_back(block);
      }
    }
    TBRNIndexManager* index = c->GetIndexManager();
    for (int32_t i = 0; i < index->GetIndexCount(); ++i) {
      index->SelectIndex(i);
      s.Fields.insert(s.Fields.end(), {index->GetRootPage(), index->GetKeyCount()});
    }
    s.Fields.push_back(c->GetRowCount());
    return s;
  };
  // Every index of the table opened again walks exactly the IDs expected.
  auto expectRows = [&](std::vector<int32_t> expected, const std::string& when) {
    std::sort(expected.begin(), expected.end());
    c->ForceClose();
    c = OpenC();
    TBRNTableManager* fresh = c;
    EXPECT_EQ(fresh->GetRowCount(), int32_t(expected.size())) << when;
    for (int32_t i = 0; i < fresh->GetIndexManager()->GetIndexCount(); ++i) {
      std::vector<int32_t> walked;
      TestRow row(*fresh);
      for (bool more = fresh->RowAccess().FirstRowByIndex(row.Values(), i); more;
           more = fresh->RowAccess().NextRowByIndex(row.Values(), i))
        walked.push_back(row.Get("ID"));
      std::sort(walked.begin(), walked.end());
      EXPECT_EQ(walked, expected) << when << ", index " << i;
    }
    ExpectFilesVerify(fresh, when);
  };

  struct Case {
    const char* Name;
    // Makes the insert of id fail.
    std::function<void(int32_t id)> Fail;
    bool Commit;
  };
  const Case cases[] = {
      {"a CHECK", [&](int32_t id) { InsertC(c, id, 1, -1); }, true},
      {"a duplicate of the unique Code",
       [&](int32_t id) {
         TestRow(*c).Set("ID", id).Set("PID", 1).Set("Code", 20).Set("Label", id).Insert();
       },
       false},
      // The row and its keys in the dirty last leaves of the key and of Code
      // go in before ByLabel's first leaf, which no insert of the
      // transaction read, is read.
      {"a read failing at the third index",
       [&](int32_t id) {
         TBRNFileFault fault;
         fault.Action = TBRNFaultAction::FailRead;
         fault.Nth = 1;
         fault.FileName = Database.PathOf("C.BRNIdx");
         faults.Arm(fault);
         struct Disarm {
           TBRNFaultFileManager& F;
           ~Disarm() { F.Disarm(); }
         } disarm{faults};
         TestRow(*c).Set("ID", id).Set("PID", 1).Set("Code", id).Set("Label", 5).Insert();
       },
       true},
      // A statement's operation around many rows, each in leaves of its
      // own, whose last row fails: it puts back every block of them.
      {"a statement whose last of many rows fails",
       [&](int32_t id) {
         TBRNTableOperation statement(c->GetRowsetManager(), true);
         for (int32_t k = 0; k < 40; ++k) InsertC(c, 700 * k + 5, 1, 0);
         InsertC(c, id, 1, -1);
         statement.Commit();
       },
       true},
  };
  int32_t next = 30001;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    // Cold caches: the transaction's inserts read what they change.
    c->ForceClose();
    c = OpenC();
    c->StartTransaction();
    std::vector<int32_t> added;
    for (int32_t k = 0; k < 40; ++k, ++next) {
      InsertC(c, next, 1, 0);
      added.push_back(next);
    }
    const State before = state();
    const int32_t failing = next++;
    const int32_t injected = faults.InjectedCount();
    EXPECT_THROW(test.Fail(failing), EBRNException);
    const State after = state();
    EXPECT_EQ(after.Headers, before.Headers);
    EXPECT_TRUE(after == before);
    if (std::string(test.Name).find("read") != std::string::npos) {
      EXPECT_EQ(faults.InjectedCount(), injected + 1);
    }
    // The transaction goes on, into the leaves the failed insert touched.
    InsertC(c, next, 1, 0);
    added.push_back(next++);
    if (test.Commit) {
      c->CommitTransaction();
      committed.insert(committed.end(), added.begin(), added.end());
    } else {
      c->RollbackTransaction();
    }
    expectRows(committed, test.Name);
  }
  c->ForceClose();
  p->ForceClose();
  A.Environment.TableFiles = nullptr;
}

// An operation over C's files that changes every header field of each (the
// row count, last row ID and version, reserved byte, write time and
// identity counter; every index's root and counts; the free list, length,
// change counter, character set, digests, structure checksum and
// encryption flag) and fails puts back every one of them. A level nested
// in one that changed header fields only keeps its own image of them: its
// failure leaves the outer level's change, whose own failure then puts
// back the rest.
TEST_F(RowChangeTest, AFailedOperationPutsBackEveryHeaderField) {
  TBRNTableManager* p = OpenP();
  InsertP(p, 1);
  TBRNTableManager* c = OpenC();
  c->StartTransaction();
  for (int32_t id = 1; id <= 50; ++id) InsertC(c, id, 1, 0);
  // The fields a header record takes from the host, then the encoded ones.
  auto headers = [&] {
    std::vector<std::vector<uint8_t>> all;
    for (TBRNTableFileManager* file : c->GetFiles()) {
      all.push_back({uint8_t(file->Checksum), uint8_t(file->EncryptedFlag)});
      all.push_back(file->GetHeaderFieldBytes());
    }
    return all;
  };
  auto changeAll = [&](int32_t by) {
    for (TBRNTableFileManager* file : c->GetFiles()) {
      file->Checksum += uint32_t(by);
      file->SignatureDigest.Digest[0] ^= uint8_t(by);
      file->CharacterSetFlag += by;
      file->EncryptedFlag = !file->EncryptedFlag;
      file->PasswordDigest.Digest[15] ^= uint8_t(by);
      file->ChangeCounter += by;
      file->FreeListHead += by;
      file->NextBlock += by;
      file->WriteInProgress = !file->WriteInProgress;
      file->SetHeaderModified();
    }
    TBRNRowsetManager* rows = c->GetRowsetManager();
    rows->RowCount += by;
    rows->LastRowID += by;
    rows->LastVersion += by;
    rows->ReservedByte = uint8_t(rows->ReservedByte + by);
    rows->Timestamp += by;
    ASSERT_FALSE(rows->IdentityValues.empty());
    for (int32_t& value : rows->IdentityValues) value += by;
    TBRNIndexManager* index = c->GetIndexManager();
    for (int32_t i = 0; i < index->GetIndexCount(); ++i) {
      index->SelectIndex(i);
      index->SetRootPage(index->GetRootPage() + by);
      index->IncInternalPageCount(by);
      index->IncInternalKeyCount(by);
      index->IncLeafPageCount(by);
      index->IncKeyCount(by);
    }
  };
  const auto before = headers();
  {
    TBRNTableOperation failing(c->GetRowsetManager());
    changeAll(3);
    ASSERT_NE(headers(), before);
    ASSERT_NE(uint8_t(c->GetRowsetManager()->Checksum), before[0][0]);
  }
  EXPECT_EQ(headers(), before);
  {
    TBRNTableOperation outer(c->GetRowsetManager());
    c->GetRowsetManager()->LastRowID += 7;
    c->GetIndexManager()->SelectIndex(1);
    c->GetIndexManager()->IncKeyCount(7);
    const auto outerChanged = headers();
    {
      TBRNTableOperation inner(c->GetRowsetManager());
      changeAll(5);
    }
    EXPECT_EQ(headers(), outerChanged);
  }
  EXPECT_EQ(headers(), before);
  // Nothing else changed: the transaction's rows stand.
  c->CommitTransaction();
  EXPECT_EQ(c->GetRowCount(), 50);
  ExpectFilesVerify(c);
}

// A process killed inside a transaction in which an insert failed and was
// undone leaves the table as its last COMMIT made it.
TEST_F(RowChangeTest, AKillInATransactionAfterAFailedInsertLeavesTheCommittedRows) {
  TBRNTableManager* p = OpenP();
  InsertP(p, 1);
  p->ForceClose();
  A.Managers.Clear();
  const pid_t child = Fork([&] {
    TestSession other(Database);
    Schema theirs(other.Environment);
    TBRNTableManager* c = other.Open(theirs.C);
    auto insert = [&](int32_t id, int32_t amount) {
      TestRow(*c)
          .Set("ID", id)
          .Set("PID", 1)
          .Set("Code", id)
          .Set("Amount", amount)
          .Set("Label", id)
          .Insert();
    };
    c->StartTransaction();
    for (int32_t id = 1; id <= 500; ++id) insert(id, 0);
    try {
      insert(501, -1);
      return 1;
    } catch (const EBRNException&) {
    }
    insert(502, 0);
    c->CommitTransaction();
    c->StartTransaction();
    for (int32_t id = 600; id <= 700; ++id) insert(id, 0);
    try {
      insert(701, -1);
      return 1;
    } catch (const EBRNException&) {
    }
    raise(SIGKILL);
    return 2;
  });
  ASSERT_EQ(Wait(child), -1);
  TBRNTableManager* c = OpenC();
  std::vector<int32_t> walked;
  TestRow row(*c);
  for (bool more = c->RowAccess().FirstRowByIndex(row.Values(), 0); more;
       more = c->RowAccess().NextRowByIndex(row.Values(), 0))
    walked.push_back(row.Get("ID"));
  std::vector<int32_t> expected;
  for (int32_t id = 1; id <= 500; ++id) expected.push_back(id);
  expected.push_back(502);
  EXPECT_EQ(walked, expected);
  EXPECT_EQ(c->GetRowCount(), 501);
  ExpectFilesVerify(c);
}

// Outside a transaction every change is flushed at once. A write failing
// anywhere in that flush fails the change; the table then opens with
// exactly its previous rows or is refused as needing repair, and no lock
// stays behind.
TEST_F(RowChangeTest, AFailedWriteOfAChangeLeavesThePreviousTableOrARepairMark) {
  auto attempt = [&](int32_t nth, int32_t& writes) {
    TestDatabaseFiles database;
    TBRNFaultFileManager faults(&database.Environment);
    TestSession session(database);
    session.Environment.TableFiles = &faults;
    Schema schema(session.Environment);
    TBRNTableManager* p = session.Open(schema.P);
    TestRow(*p).Set("ID", 1).Insert();
    TBRNTableManager* c = session.Open(schema.C);
    TestRow(*c).Set("ID", 1).Set("PID", 1).Set("Code", 1).Set("Label", 1).Insert();
    const int32_t before = faults.WriteCount();
    TestRow row(*c);
    row.Set("ID", 2).Set("PID", 1).Set("Code", 2).Set("Label", 1);
    if (nth == 0) {
      row.Insert();
      writes = faults.WriteCount() - before;
      session.Managers.Clear();
      return;
    }
    faults.FailWrite(nth);
    EXPECT_THROW(row.Insert(), EBRNException) << nth;
    faults.Disarm();
    EXPECT_EQ(p->RowAccess().GetReferencedKeyLocks()->Count(), 0) << nth;
    EXPECT_EQ(p->RowAccess().GetRowLocks()->Count(), 0) << nth;
    EXPECT_EQ(schema.C->TransactionLockCount, 0) << nth;
    session.Managers.Clear();

    TestSession fresh(database);
    fresh.Environment.TableFiles = &faults;
    Schema again(fresh.Environment);
    TBRNTableManager* reopened = nullptr;
    try {
      reopened = fresh.Open(again.C);
    } catch (const EBRNException& e) {
      EXPECT_EQ(e.ErrorCode, 100) << nth;
      fresh.Managers.Clear();
      return;
    }
    EXPECT_EQ(reopened->GetRowCount(), 1) << nth;
    TestRow(*reopened).Set("ID", 3).Set("PID", 1).Set("Code", 3).Set("Label", 1).Insert();
    EXPECT_EQ(reopened->GetRowCount(), 2) << nth;
    fresh.Managers.Clear();
  };
  int32_t writes = 0;
  attempt(0, writes);
  ASSERT_GT(writes, 0);
  for (int32_t nth = 1; nth <= writes; ++nth) attempt(nth, writes);
}

// A flush that fails on any one of its writes puts the files back byte for
// byte, headers included, also when another session wrote the table since
// this one last read it: the headers put back are those on disk when the
// change took the table, not those this session held from before. Both a
// single change (flushed at once) and a table transaction's commit.
TEST_F(RowChangeTest, AFailedFlushAfterAnotherSessionsChangePutsBackItsHeaders) {
  auto attempt = [](bool inTransaction, int32_t nth, int32_t& writes) {
    TestDatabaseFiles database;
    TBRNFaultFileManager faults(&database.Environment);
    TestSession first(database);
    first.Environment.TableFiles = &faults;
    Schema mine(first.Environment);
    TestRow(*first.Open(mine.P)).Set("ID", 1).Insert();
    TBRNTableManager* c = first.Open(mine.C);
    TestRow(*c).Set("ID", 1).Set("PID", 1).Set("Code", 1).Set("Label", 1).Insert();
    {
      TestSession second(database);
      second.Environment.TableFiles = &faults;
      Schema theirs(second.Environment);
      second.Open(theirs.P);
      TestRow(*second.Open(theirs.C)).Set("ID", 2).Set("PID", 1).Set("Code", 2).Set("Label", 2)
          .Insert();
      second.Managers.Clear();
    }
    auto files = [&] {
      std::vector<std::vector<uint8_t>> bytes;
      for (const char* name : {"C.BRNTbl", "C.BRNIdx"})
        bytes.push_back(RawFile(faults, database.PathOf(name)));
      return bytes;
    };
    const auto before = files();
    const int32_t writesBefore = faults.WriteCount();
    auto change = [&] {
      if (inTransaction) c->StartTransaction();
      TestRow(*c).Set("ID", 3).Set("PID", 1).Set("Code", 3).Set("Label", 3).Insert();
      if (inTransaction) c->CommitTransaction();
    };
    if (nth == 0) {
      change();
      writes = faults.WriteCount() - writesBefore;
    } else {
      faults.FailWrite(nth);
      EXPECT_THROW(change(), EBRNException) << inTransaction << " " << nth;
      faults.Disarm();
      if (inTransaction) c->RollbackTransaction();
      EXPECT_TRUE(files() == before) << inTransaction << " " << nth;
    }
    first.Managers.Clear();
  };
  for (const bool inTransaction : {false, true}) {
    int32_t writes = 0;
    attempt(inTransaction, 0, writes);
    ASSERT_GT(writes, 3) << inTransaction;
    for (int32_t nth = 1; nth <= writes; ++nth) attempt(inTransaction, nth, writes);
  }
}

// A manager that stays open starts each transaction from the files as the
// last writer left them: after its open, or after its own commit, another
// session or process may have added rows (the row count, the index's
// pages), freed rows (the free list) or reused them. The manager's own
// inserts must land beside those rows, never over them, and its keys in
// the index the other writer left.
TEST_F(RowChangeTest, ATransactionBuildsOnWhatAnotherWriterCommittedSinceItsLastLook) {
  {
    TestSession maker(Database);
    Schema theirs(maker.Environment);
    TestRow(*maker.Open(theirs.P)).Set("ID", 1).Insert();
    maker.Managers.Clear();
  }
  TBRNTableManager* p = OpenP();
  // Inserts IDs first..last, or deletes them, in one transaction of m.
  auto change = [](TBRNTableManager& m, bool insert, int32_t first, int32_t last) {
    m.StartTransaction();
    if (insert) {
      for (int32_t id = first; id <= last; ++id) TestRow(m).Set("ID", id).Insert();
    } else {
      for (int32_t n = 1; n <= m.GetRowsetManager()->GetBlockCount(); ++n) {
        TestRow row(m);
        if (row.Read(n) && row.Get("ID") >= first && row.Get("ID") <= last) row.Delete();
      }
    }
    m.CommitTransaction();
  };
  // The same change made by a second session of this process, or by a
  // forked process with files of its own.
  auto byOther = [&](bool otherProcess, bool insert, int32_t first, int32_t last) {
    ChangePAsOther(otherProcess, [&](TBRNTableManager& m) { change(m, insert, first, last); });
  };
  struct Step {
    bool OtherProcess;
    bool OtherInserts;  // else deletes
    int32_t First, Last;
    int32_t Mine;  // the ID this manager inserts next, in a transaction
  };
  const Step steps[] = {
      {false, true, 2, 400, 1001},     // right after the open
      {true, false, 2, 100, 1002},     // after its own commit: rows freed
      {true, true, 401, 800, 1003},    // freed rows reused, the index grows
      {false, false, 300, 500, 1004},  // more rows freed
      {true, true, 2, 50, 1005},       // and taken again
  };
  std::vector<int32_t> expected = {1};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Mine);
    byOther(step.OtherProcess, step.OtherInserts, step.First, step.Last);
    change(*p, true, step.Mine, step.Mine);
    for (int32_t id = step.First; id <= step.Last; ++id) {
      if (step.OtherInserts) {
        expected.push_back(id);
      } else {
        expected.erase(std::remove(expected.begin(), expected.end(), id), expected.end());
      }
    }
    expected.push_back(step.Mine);
    std::sort(expected.begin(), expected.end());
    // A session that opens the table now reads every row once, in key
    // order, and counts them all.
    TestSession reader(Database);
    Schema theirs(reader.Environment);
    TBRNTableManager* fresh = reader.Open(theirs.P);
    std::vector<int32_t> walked;
    TestRow row(*fresh);
    for (bool more = fresh->RowAccess().FirstRowByIndex(row.Values(), 0); more;
         more = fresh->RowAccess().NextRowByIndex(row.Values(), 0))
      walked.push_back(row.Get("ID"));
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(fresh->GetRowCount(), int32_t(expected.size()));
    reader.Managers.Clear();
  }
}

// A key past the last one this manager inserted is checked against that
// key alone while the index stands as the manager left it: a key another
// session or a forked process added past it since is still the duplicate
// it is, refused with the primary key's own message, and the key after it
// still goes in.
TEST_F(RowChangeTest, AKeyAnotherWriterAddedPastThisManagersLastKeyIsADuplicate) {
  TBRNTableManager* p = OpenP();
  int32_t last = 1;
  InsertP(p, last);
  for (bool otherProcess : {false, true}) {
    SCOPED_TRACE(otherProcess ? "a forked process" : "another session");
    InsertP(p, ++last);
    const int32_t theirs = ++last;
    ChangePAsOther(otherProcess, [&](TBRNTableManager& m) { InsertP(&m, theirs); });
    EBRNException error = CaughtError([&] { InsertP(p, theirs); });
    EXPECT_EQ(error.ErrorCode, 1004);
    EXPECT_EQ(error.ErrorMessage,
              "The primary key constraint PK_P for the table P has been violated (Duplicate key " +
                  std::to_string(theirs) + " found)");
    InsertP(p, ++last);
  }
  EXPECT_EQ(p->GetRowCount(), last);
  ExpectFilesVerify(p);
}

TEST_F(RowChangeTest, EmptyTableRefusesWhileOtherRowsReferToIt) {
  TBRNTableManager* p = OpenP();
  InsertP(p, 1);
  InsertP(p, 2);
  TBRNTableManager* c = OpenC();
  InsertC(c, 10, 2, 0);

  EBRNException error = CaughtError([&] { p->EmptyTable(false); });
  EXPECT_EQ(error.ErrorMessage,
            "The foreign key constraint FK_C_P for the table C has been violated (Foreign keys "
            "exist which refer to the primary or unique key 2 in the table P)");
  EXPECT_EQ(p->GetRowCount(), 2);
  ASSERT_FALSE(A.Environment.Messages.empty());
  EXPECT_EQ(
      A.Environment.Messages.back(),
      "The empty could not complete due to an error with the row 2 (" + error.ErrorMessage + ")");

  EXPECT_TRUE(c->EmptyTable(false)) << "nothing refers to C";
  EXPECT_TRUE(p->EmptyTable(false));
  EXPECT_EQ(p->GetRowCount(), 0);
  // Skipping the scan skips the referring rows too.
  InsertP(p, 3);
  InsertC(c, 11, 3, 0);
  EXPECT_TRUE(p->EmptyTable(true));
  EXPECT_EQ(p->GetRowCount(), 0);
}

}  // namespace
}  // namespace brn::testing
