// The virtual table manager's row operations with their checks, row locks
// and BEFORE, AFTER and ERROR trigger loops, over a table manager whose row
// writes only record themselves. Triggers are real catalog triggers; their
// bodies run through the test evaluator's routine double.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "foundation/test_support.h"
#include "foundation/text/exception.h"
#include "metadata/config/privileges.h"
#include "metadata/config/users_roles.h"
#include "storage/rows/row_file.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_test_support.h"
#include "storage/tables/virtual_table_manager.h"

namespace brn::testing {
namespace {

// Column positions of the Orders table, in the order the fixture's AddTable call lists its
// columns: ID, Amount, Name.
constexpr int32_t kID = 0;
constexpr int32_t kAmount = 1;
constexpr int32_t kName = 2;

// Values of the test table in a buffer of their own.
struct TestRow {
  // The buffer is sized to the table's row size before the values are bound to it, and every
  // column starts NULL, so a test sets only the columns it needs.
  explicit TestRow(TBRNColumns* columns) : Values(columns, nullptr) {
    Buffer.SetSize(columns->RowSize);
    Values.SetBuffer(&Buffer);
    Values.SetAllNull();
  }
  TBRNMemoryStream Buffer;
  TBRNRowsetRowValues Values;
};

// The two overloads move a raw row image between a values buffer and a stored TBRNRowsetRow; the
// target is resized to the source's byte count before the copy.
void CopyImage(const TBRNMemoryStream& from, TBRNRowsetRow& to) {
  to.SetBlockSize(int32_t(from.GetSize()));
  std::memcpy(to.Data(), from.GetMemory(), size_t(from.GetSize()));
}
void CopyImage(const TBRNRowsetRow& from, TBRNMemoryStream& to) {
  to.SetSize(from.GetSize());
  std::memcpy(to.GetMemory(), from.Data(), size_t(from.GetSize()));
}

// A table manager that keeps its stored rows in memory and records every
// row lock and row write in Log.
class TestTableManager : public TBRNVirtualTableManager {
 public:
  // Log is the fixture's own vector, so this manager's lock, check and write entries interleave
  // with the "fire" entries of trigger bodies in one list that the tests compare in order.
  TestTableManager(TBRNTableEnvironment& environment, TBRNBaseTable* table,
                   std::vector<std::string>& log)
      : TBRNVirtualTableManager(environment, table), Log(log) {}

  std::vector<std::string>& Log;
  // Stored rows keyed by row number; the map is ordered, so the highest number is the last key.
  std::map<int32_t, std::unique_ptr<TBRNRowsetRow>> Rows;
  // Each write while this is positive counts it down and throws: 1 fails only the next write,
  // while 1000 keeps failing through repeated retries.
  int32_t FailingWrites = 0;  // the next writes raise 1009
  // GetRow pins and ReleaseRow unpins; the tests expect 0 after each operation, so every row
  // fetched has been released.
  int32_t Pinned = 0;

  // Stores row number with its values.
  void Store(int32_t number, int32_t id, int32_t amount) {
    // Replaces any row already stored under number, which is how tests reset a row between cases.
    auto row = std::make_unique<TBRNRowsetRow>();
    TestRow values(GetColumns());
    values.Values.GetItem(kID)->SetAsInteger(id);
    values.Values.GetItem(kAmount)->SetAsInteger(amount);
    values.Values.GetItem(kName)->SetAsString("row" + std::to_string(id));
    CopyImage(values.Buffer, *row);
    Rows[number] = std::move(row);
  }
  // New values of stored row number, nothing modified yet.
  std::unique_ptr<TestRow> Edit(int32_t number) {
    // ClearModified after the copy makes only the columns a test sets afterwards count as
    // modified; an update with none set writes nothing.
    auto values = std::make_unique<TestRow>(GetColumns());
    CopyImage(*Rows.at(number), values->Buffer);
    values->Values.ClearModified();
    return values;
  }
  int32_t StoredAmount(int32_t number) {
    TestRow values(GetColumns());
    CopyImage(*Rows.at(number), values.Buffer);
    return values.Values.GetItem(kAmount)->GetAsInteger();
  }

  // The manager reports no rowset, index, blob or published-updates managers; the row operations
  // under test reach storage only through the overrides below.
  TBRNRowsetManager* GetRowsetManager() override { return nullptr; }
  TBRNIndexManager* GetIndexManager() override { return nullptr; }
  TBRNBlobManager* GetBlobManager() override { return nullptr; }
  TBRNPublishedUpdatesManager* GetPublishedUpdatesManager() override { return nullptr; }
  int32_t GetRowCount() override { return int32_t(Rows.size()); }
  int32_t GetPhysicalRowCount() override { return int32_t(Rows.size()); }
  int32_t GetRowSize() override { return GetColumns()->RowSize; }
  int64_t GetChangeCount() override { return 0; }
  int32_t GetRowCacheCapacity() override { return 0; }
  bool GetEncrypted() override { return false; }
  TBRNColumns* GetColumns() override { return GetTable()->Columns.get(); }
  TBRNIndexes* GetIndexes() override { return GetTable()->Indexes.get(); }

  // The new row number follows the highest stored one, or is 1 when none is stored: with rows 1
  // and 2 stored, an insert gets 3. write runs first, so a failing insert stores nothing.
  void InsertRow(TBRNRowValues& values, int32_t& rowNumber, int32_t&, int32_t&, bool) override {
    write("insert");
    rowNumber = Rows.empty() ? 1 : Rows.rbegin()->first + 1;
    auto row = std::make_unique<TBRNRowsetRow>();
    CopyImage(*values.GetBuffer(), *row);
    Rows[rowNumber] = std::move(row);
    values.SetAllModified(false);
  }
  // Rows.at throws std::out_of_range for a row number never stored. Because write throws before
  // the copy, a failed update leaves the stored image as it was.
  void UpdateRow(TBRNRowValues& values, int32_t rowNumber, int32_t&) override {
    write("update " + std::to_string(rowNumber));
    CopyImage(*values.GetBuffer(), *Rows.at(rowNumber));
    values.SetAllModified(false);  // as the table manager's write does
  }
  // A failed write throws before the erase, so the row stays stored.
  void DeleteRow(TBRNRowValues&, int32_t rowNumber, int32_t&) override {
    write("delete " + std::to_string(rowNumber));
    Rows.erase(rowNumber);
  }
  // Recorded as "check <row>"; the tests see this instead of a lock entry when the row is already
  // held.
  void CheckRowCurrent(int32_t row, int32_t, int32_t, bool, bool) override {
    Log.push_back("check " + std::to_string(row));
  }
  // Rows in HeldRows are already locked by the caller: the call takes
  // nothing and answers false, as the table manager does.
  bool LockRowForUpdate(TBRNHandleObject*, int32_t row, int32_t, int32_t, bool, bool,
                        int32_t keep) override {
    // Every lock request made in these tests must pass 1 as keep; any other value fails the test.
    EXPECT_EQ(keep, 1);
    if (HeldRows.count(row) != 0) return false;
    Log.push_back("lock " + std::to_string(row));
    return true;
  }
  // The fixture's Update fills this for the span of one pessimistic update and empties it again,
  // even when the update throws.
  std::set<int32_t> HeldRows;
  // Only recorded, so the tests can see that every "lock" entry is paired with an "unlock",
  // including after a failed write.
  void UnlockRow(int32_t row) override { Log.push_back("unlock " + std::to_string(row)); }
  // Pins the stored row and hands out its own object rather than a copy; Rows.at throws for an
  // unknown row.
  TBRNRowsetRow* GetRow(int32_t row, bool) override {
    ++Pinned;
    return Rows.at(row).get();
  }
  void ReleaseRow(TBRNRowsetRow*) override { --Pinned; }

  bool HasChanged(bool) override { return false; }
  void StartTransaction() override {}
  void FlushTransaction() override {}
  void CommitTransaction() override {}
  void RollbackTransaction() override {}
  void Flush() override {}
  void CheckRowVisible(int32_t, int32_t) override {}
  void UnlockRows(TBRNHandleObject*) override {}
  std::unique_ptr<TBRNRowsetRow> NewRowBuffer() override {
    return std::make_unique<TBRNRowsetRow>();
  }
  // Index changes do nothing here, and the blob and published-update calls below throw
  // std::logic_error through unused().
  bool AddIndex(TBRNIndex*, bool) override { return false; }
  void ClearIndex(TBRNIndex*) override {}
  void RebuildIndex(TBRNIndex*, bool) override {}
  void CancelIndexChange() override {}
  bool DropIndex(TBRNIndex*, bool) override { return false; }
  void ReadBlob(int32_t, int32_t, TBRNMemoryStream&, bool) override { unused(); }
  void WriteBlob(int32_t, int32_t&, TBRNMemoryStream&, int32_t, int32_t&) override { unused(); }
  void ReadPublishedUpdate(int32_t&, TBRNMemoryStream&, bool) override { unused(); }
  void AppendPublishedUpdate(TBRNMemoryStream&, int32_t) override { unused(); }

 private:
  // The entry is logged before the failure is raised, so a failed write still shows up, e.g.
  // "delete 1" between "lock 1" and "unlock 1".
  void write(const std::string& what) {
    Log.push_back(what);
    if (FailingWrites > 0) {
      --FailingWrites;
      throw EBRNException(1009, "The write failed");
    }
  }
  [[noreturn]] static void unused() { throw std::logic_error("not used by these tests"); }
};

// The session of the tests: table owners are one user.
class OwnerEnvironment : public TestTableEnvironment {
 public:
  using TestTableEnvironment::TestTableEnvironment;
  // Answered for every object, so trigger bodies run as this user whoever the caller is.
  TBRNUser* Owner = nullptr;
  TBRNUser* GetObjectOwner(TBRNPrivilegedConfigObject*) override { return Owner; }
};

// What a trigger body saw when it ran.
struct Firing {
  std::string Trigger;
  TBRNUser* User;
  int32_t Operation;
  const EBRNException* Error;
  // Copied from the evaluation context while the body runs; the tests only compare these pointers
  // with nullptr afterwards.
  TBRNRowValues* OldRow;
  TBRNRowValues* NewRow;
};

// Members initialise in declaration order: Environment needs Database, while Owner and Orders need
// Environment, so reordering these fields would break construction.
struct TriggerTest : ::testing::Test {
  TestDatabaseFiles Database;
  OwnerEnvironment Environment{Database};
  std::unique_ptr<TBRNUser> Owner = std::make_unique<TBRNUser>(&Environment.Config);
  // The column order here is what kID, kAmount and kName index.
  TBRNBaseTable* Orders = Environment.AddTable(
      "Orders", {{"ID", dtInteger}, {"Amount", dtInteger}, {"Name", dtChar, 20}});
  std::vector<std::string> Log;
  std::vector<Firing> Firings;
  // The body of each trigger by name; a trigger without one does nothing.
  std::map<std::string, std::function<void(TBRNEvaluationContext&)>> Bodies;
  std::unique_ptr<TestTableManager> Manager;
  // Passed by reference to every row operation the fixture makes.
  int32_t Counter = 0;

  // Orders is finished before the manager is built on it. Rows 1 and 2 start with amounts 5 and 7,
  // and the evaluator's Routine hook sends every trigger body it runs to run().
  TriggerTest() {
    Owner->Name = "Carla";
    Environment.Owner = Owner.get();
    Environment.Finish(Orders);
    Manager = std::make_unique<TestTableManager>(Environment, Orders, Log);
    Manager->Store(1, 1, 5);
    Manager->Store(2, 2, 7);
    Environment.Evaluator.Routine = [this](TBRNExprToken* block) { run(block); };
  }

  TBRNTrigger* AddTrigger(const std::string& name, int32_t time, int32_t type,
                          const std::vector<TBRNColumn*>& columns = {},
                          const std::string& condition = "") {
    // The trigger is added to Orders' list before its columns are attached; Orders owns it, so the
    // returned pointer stays valid until the list is cleared.
    std::unique_ptr<TBRNTrigger> trigger(static_cast<TBRNTrigger*>(Orders->Triggers->NewItem()));
    trigger->Name = name;
    trigger->SetActionTime(time);
    trigger->SetActionType(type);
    // Bodies that may read OldRow do, so that the OLD row carries Amount.
    const bool old = type != kTriggerInsert;
    // For an insert trigger named "Ins" the text is just the TRIGGER line followed by BEGIN and
    // END; update and delete triggers also get the DECLARE and SET lines.
    trigger->Definition->SetText(
        "TRIGGER \"" + name + "\"\r\nBEGIN\r\n" +
        (old ? "  DECLARE v INTEGER;\r\n  SET v = OldRow.Amount;\r\n" : "") + "END");
    // An empty condition leaves the trigger without a WHEN test.
    trigger->Condition->SetText(condition);
    Orders->Triggers->AddObject(trigger.get());
    // Listed columns make an UPDATE OF trigger; with none it fires on any modified column.
    for (TBRNColumn* column : columns) {
      std::unique_ptr<TBRNTriggerColumn> entry(
          static_cast<TBRNTriggerColumn*>(trigger->TriggerColumns->NewItem()));
      entry->SetColumn(column);
      trigger->TriggerColumns->AddObject(entry.get());
      entry.release();
    }
    return trigger.release();
  }
  TBRNColumn* Column(int32_t index) { return Orders->Columns->GetItem(index); }

  // Under the pessimistic protocol the row is first read for editing,
  // which locks it, unless readForEditing is false.
  bool Update(int32_t row, int32_t amount, bool readForEditing = true) {
    // Only Amount is marked modified. Setting it to the stored value still counts as modified
    // here, while the column-list trigger test shows such an unchanged value does not fire the
    // trigger.
    auto values = Manager->Edit(row);
    values->Values.GetItem(kAmount)->SetAsInteger(amount);
    const bool hold =
        readForEditing && Environment.Settings.RecordLockProtocol == kBRNRecordLockPessimistic;
    // Marking the row held stands in for the lock that reading for editing would have taken, so
    // the manager only checks the row.
    if (hold) Manager->HeldRows.insert(row);
    bool written = false;
    // The catch clears the held mark before rethrowing; otherwise a later update of the same row
    // would skip its lock.
    try {
      written = Manager->UpdateRowWithTriggers(nullptr, values->Values, row, 0, Counter);
    } catch (...) {
      if (hold) Manager->HeldRows.erase(row);
      throw;
    }
    if (hold) Manager->HeldRows.erase(row);
    return written;
  }
  // Only ID is set and the other columns stay NULL; the new row number is returned through row.
  bool Insert(int32_t id) {
    TestRow values(Orders->Columns.get());
    values.Values.GetItem(kID)->SetAsInteger(id);
    int32_t row = 0;
    int32_t version = 0;
    return Manager->InsertRowWithTriggers(values.Values, row, version, Counter);
  }
  // The stored values are passed unchanged, with nothing marked modified.
  bool Delete(int32_t row) {
    auto values = Manager->Edit(row);
    return Manager->DeleteRowWithTriggers(nullptr, values->Values, row, 0, Counter);
  }
  // The log, emptied.
  std::vector<std::string> Taken() {
    // Copies, then clears, so each check sees only the entries made since the last call.
    std::vector<std::string> log = Log;
    Log.clear();
    return log;
  }

 private:
  // Finds the trigger whose parsed definition root is the block being run; on failure ASSERT_NE
  // returns from run without firing anything.
  void run(TBRNExprToken* block) {
    TBRNTrigger* trigger = nullptr;
    for (int32_t i = 0; i < Orders->Triggers->Count(); ++i)
      if (Orders->Triggers->GetItem(i)->Definition->Root == block)
        trigger = Orders->Triggers->GetItem(i);
    ASSERT_NE(trigger, nullptr);
    TBRNEvaluationContext& context = *Environment.Evaluator.Current;
    // The entry and the Firing are recorded before the body runs, so "fire X" appears even when
    // the body throws or aborts.
    Log.push_back("fire " + trigger->Name);
    Firings.push_back({trigger->Name, Environment.GetCurrentUser(), context.TriggerOperation,
                       context.TriggerError, context.TriggerRows[0], context.TriggerRows[1]});
    auto body = Bodies.find(trigger->Name);
    if (body != Bodies.end()) body->second(context);
  }
};

using Strings = std::vector<std::string>;

// With no column modified the update answers false before any check, lock, trigger or write: the
// log stays empty.
TEST_F(TriggerTest, AnUpdateWithNothingModifiedFiresAndWritesNothing) {
  AddTrigger("B", kTriggerBefore, kTriggerUpdate);
  AddTrigger("A", kTriggerAfter, kTriggerUpdate);
  auto values = Manager->Edit(1);
  EXPECT_FALSE(Manager->UpdateRowWithTriggers(nullptr, values->Values, 1, 0, Counter));
  EXPECT_EQ(Taken(), Strings{});
}

TEST_F(TriggerTest, RowLocksFollowTheProtocolExceptForDeleteWhichAlwaysLocks) {
  struct Case {
    uint8_t Protocol;
    bool Delete;
    bool Held;
    Strings Expected;
  };
  const Case cases[] = {
      // A pessimistic update of a row read for editing (its lock held)
      // only checks it; one posted without that read takes the lock too.
      {kBRNRecordLockPessimistic, false, true, {"check 1", "update 1"}},
      {kBRNRecordLockPessimistic, false, false, {"lock 1", "update 1", "unlock 1"}},
      {kBRNRecordLockOptimistic, false, false, {"lock 1", "update 1", "unlock 1"}},
      {kBRNRecordLockPessimistic, true, false, {"lock 1", "delete 1", "unlock 1"}},
      {kBRNRecordLockOptimistic, true, false, {"lock 1", "delete 1", "unlock 1"}},
  };
  // Row 1 is stored again each round, because the previous case changed its amount or deleted it.
  for (const Case& c : cases) {
    Manager->Store(1, 1, 5);
    Environment.Settings.RecordLockProtocol = c.Protocol;
    EXPECT_TRUE(c.Delete ? Delete(1) : Update(1, 6, c.Held));
    EXPECT_EQ(Taken(), c.Expected) << int(c.Protocol) << c.Delete;
  }
  // A failed write still gives the lock back.
  Manager->Store(1, 1, 5);
  // Only the delete's single write fails, and the expected log still ends with "unlock 1".
  Manager->FailingWrites = 1;
  EXPECT_EQ(CaughtError([&] { Delete(1); }).ErrorCode, 1009);
  EXPECT_EQ(Taken(), (Strings{"lock 1", "delete 1", "unlock 1"}));
}

TEST_F(TriggerTest, ChecksOfRightsAndReadOnlyTablesComeFirst) {
  struct Case {
    const char* Statement;
    int32_t Kind;
    std::function<void()> Run;
  };
  const Case cases[] = {
      {"INSERT", pkInsert, [&] { Insert(9); }},
      {"UPDATE", pkUpdate, [&] { Update(1, 6); }},
      {"DELETE", pkDelete, [&] { Delete(2); }},
  };
  // Rows 1 and 2 are stored again after each run; the row an insert adds stays behind.
  auto restore = [&] {
    Manager->Store(1, 1, 5);
    Manager->Store(2, 2, 7);
  };
  for (const Case& c : cases) {
    Environment.PrivilegeChecks.clear();
    c.Run();
    restore();
    ASSERT_EQ(Environment.PrivilegeChecks.size(), 1u) << c.Statement;
    EXPECT_EQ(Environment.PrivilegeChecks[0].Object, Orders);
    EXPECT_EQ(Environment.PrivilegeChecks[0].Kind, c.Kind);
    EXPECT_EQ(Environment.PrivilegeChecks[0].Statement, c.Statement);
    // Clears the entries of the successful run so the read-only case can show an empty log.
    Taken();

    Environment.RefusePrivileges = true;
    // The refusal comes from the environment's CheckPrivilege with 503, for each of the three
    // statements.
    EXPECT_EQ(CaughtError(c.Run).ErrorCode, 503) << c.Statement;
    Environment.RefusePrivileges = false;

    Orders->ReadOnly = true;
    EXPECT_EQ(CaughtError(c.Run).ErrorMessage,
              std::string("The table Orders is read-only and this operation cannot be "
                          "performed (") +
                  c.Statement + ")");
    // An empty log shows that the read-only refusal comes before any lock, check, trigger or
    // write.
    EXPECT_EQ(Taken(), Strings{}) << c.Statement;
    // A System table is written whatever its flag says.
    Orders->System = true;
    c.Run();
    Orders->System = false;
    Orders->ReadOnly = false;
    restore();
  }
}

TEST_F(TriggerTest, RowErrorsNameTheTable) {
  struct Case {
    std::function<void()> Raise;
    int32_t Code;
    const char* Message;
  };
  // Each Raise helper puts the table's name into its message, as the expected texts show.
  TestTableManager& m = *Manager;
  const Case cases[] = {
      {[&] { m.RaiseCannotLockRow(); }, 1005, "Cannot lock the row in the table Orders"},
      {[&] { m.RaiseCannotUnlockRow(); }, 1006, "Cannot unlock the row in the table Orders"},
      {[&] { m.RaiseRowDeleted(); }, 1007,
       "The row has been deleted since last cached for the table Orders"},
      {[&] { m.RaiseRowModified(); }, 1008,
       "The row has been modified since last cached for the table Orders"},
      {[&] { m.RaiseRowNotVisible(); }, 1010, "The row is no longer visible in the table Orders"},
      {[&] { m.RaiseReadOnly("ALTER"); }, 403,
       "The table Orders is read-only and this operation cannot be performed (ALTER)"},
  };
  for (const Case& c : cases) {
    const EBRNException error = CaughtError(c.Raise);
    EXPECT_EQ(error.ErrorCode, c.Code);
    EXPECT_EQ(error.ErrorMessage, c.Message);
  }
}

TEST_F(TriggerTest, AnUpdateOfTriggerFiresOnlyWhenAListedColumnChanges) {
  AddTrigger("Before", kTriggerBefore, kTriggerUpdate, {Column(kAmount)});
  AddTrigger("After", kTriggerAfter, kTriggerUpdate, {Column(kAmount)});
  AddTrigger("Error", kTriggerError, kTriggerUpdate, {Column(kAmount)});
  struct Case {
    const char* What;
    std::function<void(TBRNRowValues&)> Edit;
    Strings Expected;
  };
  // Amount set to its old value 5 fires nothing, a change to another column fires nothing, and
  // both 6 and NULL fire the BEFORE and AFTER triggers.
  const Case cases[] = {
      {"its old value",
       [](TBRNRowValues& v) { v.GetItem(kAmount)->SetAsInteger(5); },
       {"check 1", "update 1"}},
      {"another column",
       [](TBRNRowValues& v) { v.GetItem(kName)->SetAsString("x"); },
       {"check 1", "update 1"}},
      {"a new value",
       [](TBRNRowValues& v) { v.GetItem(kAmount)->SetAsInteger(6); },
       {"check 1", "fire Before", "update 1", "fire After"}},
      {"NULL",
       [](TBRNRowValues& v) { v.GetItem(kAmount)->SetNull(true); },
       {"check 1", "fire Before", "update 1", "fire After"}},
  };
  // Row 1 counts as read for editing in every case, so each log starts with "check 1" and has no
  // lock.
  Manager->HeldRows = {1};  // read for editing
  for (const Case& c : cases) {
    // Row 1 is stored again because the "a new value" case leaves amount 6.
    Manager->Store(1, 1, 5);
    auto values = Manager->Edit(1);
    c.Edit(values->Values);
    EXPECT_TRUE(Manager->UpdateRowWithTriggers(nullptr, values->Values, 1, 0, Counter));
    EXPECT_EQ(Taken(), c.Expected) << c.What;
  }
  Manager->HeldRows.clear();
  // An ERROR trigger with a column list never fires: the error passes on.
  Manager->FailingWrites = 1;
  // Update's default arguments apply now that HeldRows is empty, and the one failing write raises
  // 1009 out of the call.
  EXPECT_EQ(CaughtError([&] { Update(1, 8); }).ErrorCode, 1009);
}

TEST_F(TriggerTest, TheWhenConditionReadsTheTriggerRows) {
  AddTrigger("Big", kTriggerBefore, kTriggerUpdate, {}, "OldRow.Amount > 6 AND NewRow.Amount > 0");
  // The WHEN condition is compiled here, before the updates that test it.
  Manager->CompileTriggers();
  // Row 1's OLD amount 5 fails OldRow.Amount > 6, so nothing fires; row 2's OLD amount 7 with NEW
  // 3 fires Big.
  Update(1, 3);  // stored 5
  Update(2, 3);  // stored 7
  // The stored amount is now 3 from the previous update, so the OLD test fails, and the NEW value
  // -1 is never what decides it.
  Update(2, -1);
  EXPECT_EQ(Taken(), (Strings{"check 1", "update 1", "check 2", "fire Big", "update 2", "check 2",
                              "update 2"}));
}

TEST_F(TriggerTest, TriggersGetTheirOperationAndRows) {
  AddTrigger("Ins", kTriggerBefore, kTriggerInsert);
  AddTrigger("Upd", kTriggerAfter, kTriggerUpdate);
  AddTrigger("Del", kTriggerBefore, kTriggerDelete);
  Insert(3);
  Update(1, 6);
  Delete(2);
  ASSERT_EQ(Firings.size(), 3u);
  // Insert sees only a NEW row, update both rows, and delete only an OLD row.
  EXPECT_EQ(Firings[0].Operation, kTriggerOperationInsert);
  EXPECT_EQ(Firings[0].OldRow, nullptr);
  EXPECT_NE(Firings[0].NewRow, nullptr);
  EXPECT_EQ(Firings[1].Operation, kTriggerOperationUpdate);
  EXPECT_NE(Firings[1].OldRow, nullptr);
  EXPECT_NE(Firings[1].NewRow, nullptr);
  EXPECT_EQ(Firings[2].Operation, kTriggerOperationDelete);
  EXPECT_NE(Firings[2].OldRow, nullptr);
  EXPECT_EQ(Firings[2].NewRow, nullptr);
  for (const Firing& f : Firings) EXPECT_EQ(f.Error, nullptr);
  // Outside triggers the context holds none of it.
  TBRNEvaluationContext& context = Manager->GetContext();
  EXPECT_EQ(context.TriggerOperation, -1);
  EXPECT_EQ(context.TriggerRows[0], nullptr);
  EXPECT_EQ(Manager->GetTriggerState(), nullptr);
  EXPECT_EQ(Manager->Pinned, 0);
}

TEST_F(TriggerTest, TheFirstAbortStopsItsList) {
  struct Case {
    int32_t Time;
    bool Written;
    Strings Expected;
  };
  // An abort in BEFORE prevents the write and the update answers false. In AFTER the row stays
  // written. In ERROR, after one failed write, the update answers false without raising; in every
  // case Second never fires.
  const Case cases[] = {
      {kTriggerBefore, false, {"check 1", "fire First"}},
      {kTriggerAfter, true, {"check 1", "update 1", "fire First"}},
      {kTriggerError, false, {"check 1", "update 1", "fire First"}},
  };
  Bodies["First"] = [](TBRNEvaluationContext& context) { context.TriggerAbort = true; };
  for (const Case& c : cases) {
    // Each round starts from an empty trigger list, so First and Second are the only triggers.
    Orders->Triggers->Clear();
    AddTrigger("First", c.Time, kTriggerUpdate);
    AddTrigger("Second", c.Time, kTriggerUpdate);
    Manager->FailingWrites = c.Time == kTriggerError ? 1 : 0;
    EXPECT_EQ(Update(1, 6), c.Written) << c.Time;
    EXPECT_EQ(Taken(), c.Expected) << c.Time;
  }
}

TEST_F(TriggerTest, AnErrorTriggerThatRetriesRunsTheWholeSequenceAgain) {
  AddTrigger("Before", kTriggerBefore, kTriggerUpdate);
  AddTrigger("After", kTriggerAfter, kTriggerUpdate);
  AddTrigger("Retry", kTriggerError, kTriggerUpdate);
  int32_t seenCode = 0;
  Bodies["Retry"] = [&](TBRNEvaluationContext& context) {
    seenCode = context.TriggerError != nullptr ? context.TriggerError->ErrorCode : -1;
    context.TriggerRetry = true;
  };
  // The first write fails with 1009. Retry fires and sets TriggerRetry, the sequence runs again
  // from Before, the second write succeeds and After fires, so the stored amount becomes 6.
  Manager->FailingWrites = 1;
  EXPECT_TRUE(Update(1, 6));
  EXPECT_EQ(Taken(), (Strings{"check 1", "fire Before", "update 1", "fire Retry", "fire Before",
                              "update 1", "fire After"}));
  EXPECT_EQ(seenCode, 1009);
  EXPECT_EQ(Manager->StoredAmount(1), 6);

  // An ERROR trigger that handles the error without retry ends the change.
  Bodies.erase("Retry");
  Manager->FailingWrites = 1;
  EXPECT_FALSE(Update(1, 7));
  EXPECT_EQ(Taken(), (Strings{"check 1", "fire Before", "update 1", "fire Retry"}));

  // When none runs, the error passes on.
  Orders->Triggers->GetItem(2)->Enabled = false;
  Manager->FailingWrites = 1;
  EXPECT_EQ(CaughtError([&] { Update(1, 8); }).ErrorCode, 1009);

  // A trigger that always retries ends at the nesting bound.
  Orders->Triggers->GetItem(2)->Enabled = true;
  Bodies["Retry"] = [](TBRNEvaluationContext& context) { context.TriggerRetry = true; };
  // Every write fails and every Retry retries, so the retries nest until error 901. Afterwards no
  // trigger state is left and the user stack is empty again.
  Manager->FailingWrites = 1000;
  EXPECT_EQ(CaughtError([&] { Update(1, 9); }).ErrorCode, 901);
  EXPECT_EQ(Manager->GetTriggerState(), nullptr);
  EXPECT_TRUE(Environment.Users.empty());
}

// A failure after the row was written is retried without writing the row
// again: an insert would otherwise store it twice.
TEST_F(TriggerTest, ARetryAfterTheWriteRunsOnlyTheAfterTriggersAgain) {
  AddTrigger("Before", kTriggerBefore, kTriggerUpdate);
  AddTrigger("After", kTriggerAfter, kTriggerUpdate);
  AddTrigger("Retry", kTriggerError, kTriggerUpdate);
  int32_t afterRuns = 0;
  // After throws 700 only on its first run. Retry then retries, and the log shows just a second
  // "fire After", with no second Before or update.
  Bodies["After"] = [&](TBRNEvaluationContext&) {
    if (++afterRuns == 1) throw EBRNException(700, "The body failed");
  };
  Bodies["Retry"] = [](TBRNEvaluationContext& context) { context.TriggerRetry = true; };
  EXPECT_TRUE(Update(1, 6));
  EXPECT_EQ(Taken(), (Strings{"check 1", "fire Before", "update 1", "fire After", "fire Retry",
                              "fire After"}));
  EXPECT_EQ(afterRuns, 2);
}

TEST_F(TriggerTest, NestedTriggersKeepTheirOwnRows) {
  AddTrigger("Nest", kTriggerBefore, kTriggerUpdate);
  std::vector<int32_t> oldAmounts;
  std::vector<size_t> savedRows;
  Bodies["Nest"] = [&](TBRNEvaluationContext& context) {
    oldAmounts.push_back(context.TriggerRows[0]->GetItem(kAmount)->GetAsInteger());
    // Each level of the body saves its two row variables: 2 at the outer level, 4 inside the
    // nested update.
    savedRows.push_back(Environment.Evaluator.SavedValues.size());
    if (oldAmounts.size() == 1) {
      // The body changes another row of its own table.
      Update(2, 70);
      oldAmounts.push_back(context.TriggerRows[0]->GetItem(kAmount)->GetAsInteger());
      EXPECT_EQ(context.TriggerOperation, kTriggerOperationUpdate);
      // The outer NEW row still holds 50 after the inner change has finished.
      EXPECT_EQ(context.TriggerRows[1]->GetItem(kAmount)->GetAsInteger(), 50);
    }
  };
  EXPECT_TRUE(Update(1, 50));
  // Outer OLD row 5, the inner one 7, and the outer one again 5.
  EXPECT_EQ(oldAmounts, (std::vector<int32_t>{5, 7, 5}));
  // Each level saved the body's two row variables, all given back.
  EXPECT_EQ(savedRows, (std::vector<size_t>{2, 4}));
  EXPECT_TRUE(Environment.Evaluator.SavedValues.empty());
  EXPECT_EQ(Manager->StoredAmount(1), 50);
  EXPECT_EQ(Manager->StoredAmount(2), 70);
  EXPECT_EQ(Manager->GetTriggerState(), nullptr);
}

TEST_F(TriggerTest, TriggerBodiesRunAsTheTableOwner) {
  AddTrigger("Audit", kTriggerAfter, kTriggerUpdate);
  TBRNUser* system = Environment.Config.SystemUser;
  TBRNUser* other = Environment.Config.AdministratorUser;
  bool fail = false;
  Bodies["Audit"] = [&](TBRNEvaluationContext&) {
    if (fail) throw EBRNException(700, "The body failed");
  };
  // Two callers, each with a succeeding and a failing body. The body always sees the owner, and
  // afterwards the caller is current again with one pushed user, even after error 700.
  for (TBRNUser* caller : {system, other}) {
    for (bool failing : {false, true}) {
      fail = failing;
      Firings.clear();
      Environment.PushUser(caller);
      if (failing)
        EXPECT_EQ(CaughtError([&] { Update(1, 6); }).ErrorCode, 700);
      else
        Update(1, 6);
      ASSERT_EQ(Firings.size(), 1u);
      EXPECT_EQ(Firings[0].User, Owner.get());
      EXPECT_EQ(Environment.GetCurrentUser(), caller);
      EXPECT_EQ(Environment.Users.size(), 1u);
      Environment.PopUser();
    }
  }
}

TEST_F(TriggerTest, FailuresOfTriggersAreLoggedOnceAsOperation153) {
  AddTrigger("Check", kTriggerBefore, kTriggerInsert);
  Bodies["Check"] = [](TBRNEvaluationContext&) { throw EBRNException(700, "The body failed"); };
  // Only "fire Check" is logged: the BEFORE body's error stops the insert before its write, and
  // the failure is recorded once with operation code 153.
  EXPECT_EQ(CaughtError([&] { Insert(3); }).ErrorCode, 700);
  ASSERT_EQ(Environment.FailedOperations.size(), 1u);
  EXPECT_EQ(Environment.FailedOperations[0].OperationCode, 153);
  EXPECT_EQ(Environment.FailedOperations[0].ErrorCode, 700);
  EXPECT_EQ(Taken(), Strings{"fire Check"});
}

TEST_F(TriggerTest, NestingBeyondTheBoundRaisesAnEngineError) {
  AddTrigger("Loop", kTriggerBefore, kTriggerUpdate);
  int32_t depth = 0;
  // Each body updates row 1 again, so every level fires the next one until the nesting bound
  // raises 901.
  Bodies["Loop"] = [&](TBRNEvaluationContext&) {
    ++depth;
    Update(1, 100 + depth);
  };
  const EBRNException error = CaughtError([&] { Update(1, 6); });
  EXPECT_EQ(error.ErrorCode, 901);
  EXPECT_NE(error.ErrorMessage.find("An error occurred with the Loop trigger routine at line "),
            std::string::npos);
  EXPECT_NE(error.ErrorMessage.find("(Triggers cannot be nested more than 64 levels deep)"),
            std::string::npos);
  EXPECT_EQ(depth, kMaxTriggerNesting);
  // Logged once on its way out through every level; every level undone.
  ASSERT_EQ(Environment.FailedOperations.size(), 1u);
  EXPECT_EQ(Environment.FailedOperations[0].ErrorCode, 901);
  EXPECT_TRUE(Environment.Users.empty());
  EXPECT_TRUE(Environment.Evaluator.SavedValues.empty());
  EXPECT_EQ(Manager->GetTriggerState(), nullptr);
  EXPECT_EQ(Manager->Pinned, 0);
  // Amount 5 remains because every level's body raised before that level's write.
  EXPECT_EQ(Manager->StoredAmount(1), 5);

  // The bound is per nest: the next change starts from the top again.
  Bodies.erase("Loop");
  // With its body gone, Loop still fires but changes nothing, and the update succeeds: the nesting
  // count began again from the top.
  EXPECT_TRUE(Update(1, 6));
}

}  // namespace
}  // namespace brn::testing
