// Rows appended in batches: a failure inside a batch takes exactly that
// batch back, from every file, and leaves the table going on.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/fault_file_manager.h"
#include "storage/tables/table_constraint_test_support.h"

namespace brn::testing {
namespace {

// T: ID primary key and Label with an ordinary index.
struct AppendSchema {
  explicit AppendSchema(TestTableEnvironment& env) {
    ConstraintBuilder b(env);
    T = b.AddTable("T", {{"ID"}, {"Label"}});
    b.AddKey(T, "PK_T", kConstraintPrimaryKey, {"ID"});
    env.AddIndex(T, "ByLabel", {"Label"});
    env.Finish(T);
  }
  TBRNBaseTable* T;
};

void AppendTestRow(TBRNRowAppender& appender, TBRNTableManager& table, int32_t id) {
  TestRow row(table);
  row.Set("ID", id).Set("Label", 5000 - id);
  appender.Append(row.Values());
}

bool HasAppendedID(TBRNTableManager& table, int32_t id) {
  TestRow probe(table);
  probe.Set("ID", id);
  return table.RowAccess().FindRowByKey(probe.Values(), probe.Values(), 0, false);
}

void ExpectFilesVerify(TBRNTableManager& table, const std::string& what) {
  for (TBRNTableFileManager* file : table.GetFiles()) {
    bool errors = false;
    EXPECT_TRUE(file->Verify(errors, false)) << what;
    EXPECT_FALSE(errors) << what << ": " << file->GetFileName();
  }
}

// In a transaction on a cold table of 3000 rows (IDs 10, 20, ..., 30000),
// whose pages an append reads: rows 5 and 1005 make a batch that is
// ended, rows 1505 and 2005 stand in the open batch when the append of a
// third row fails, at every page read it makes or on a duplicate key. The
// whole open batch goes, the ended one stays, the next append and the
// commit succeed, and the files verify with every key where its row is.
TEST(RowAppender, AFailedAppendTakesBackItsWholeBatchAndKeepsTheEndedOnes) {
  struct FailureCase {
    const char* Name;
    bool Duplicate;  // else a read fault
  };
  const FailureCase cases[] = {{"a duplicate key", true}, {"a failing read", false}};
  for (const FailureCase& failure : cases) {
    for (int32_t nth = 1;; ++nth) {
      const std::string what = std::string(failure.Name) + " " + std::to_string(nth);
      SCOPED_TRACE(what);
      TestDatabaseFiles database;
      TBRNFaultFileManager faults(&database.Environment);
      TestSession session(database);
      session.Environment.TableFiles = &faults;
      AppendSchema schema(session.Environment);
      TBRNTableManager* t = session.Open(schema.T);
      t->StartTransaction();
      for (int32_t id = 10; id <= 30000; id += 10)
        TestRow(*t).Set("ID", id).Set("Label", id).Insert();
      t->CommitTransaction();
      t->ForceClose();
      t = session.Open(schema.T);

      t->StartTransaction();
      bool failed = false;
      {
        TBRNRowAppender appender(*t);
        AppendTestRow(appender, *t, 5);
        AppendTestRow(appender, *t, 1005);
        appender.EndBatch();
        AppendTestRow(appender, *t, 1505);
        AppendTestRow(appender, *t, 2005);
        if (!failure.Duplicate) faults.FailRead(nth);
        try {
          AppendTestRow(appender, *t, failure.Duplicate ? 10 : 29995);
        } catch (const EBRNException& e) {
          failed = true;
          EXPECT_EQ(e.ErrorCode, failure.Duplicate ? 1004 : 600) << e.ErrorMessage;
        }
        faults.Disarm();
        if (failed) AppendTestRow(appender, *t, 2505);
      }
      if (!failed) {
        // Every read of the append has failed once: all cases are seen.
        EXPECT_FALSE(failure.Duplicate);
        EXPECT_GT(nth, 1);
        t->RollbackTransaction();
        session.Managers.Clear();
        break;
      }
      t->CommitTransaction();
      t->ForceClose();
      t = session.Open(schema.T);
      EXPECT_EQ(t->GetRowCount(), 3003);
      for (int32_t id : {5, 1005, 2505, 10, 30000}) EXPECT_TRUE(HasAppendedID(*t, id)) << id;
      for (int32_t id : {1505, 2005, 29995}) EXPECT_FALSE(HasAppendedID(*t, id)) << id;
      ExpectFilesVerify(*t, what);
      session.Managers.Clear();
      if (failure.Duplicate) break;
    }
  }
}

// A change of the caller's between appends (here an update refused for a
// duplicate key) that fails inside the batch leaves only the whole batch
// to take back: ending the batch does so and says the batch failed.
// Without a transaction or an exclusive hold no appender is made.
TEST(RowAppender, AChangeFailingBetweenAppendsTakesTheBatchBackWhenItEnds) {
  TestDatabaseFiles database;
  TestSession session(database);
  AppendSchema schema(session.Environment);
  TBRNTableManager* t = session.Open(schema.T);
  EXPECT_THROW(TBRNRowAppender{*t}, std::logic_error);

  t->StartTransaction();
  {
    TBRNRowAppender appender(*t);
    AppendTestRow(appender, *t, 1);
    appender.EndBatch();
    AppendTestRow(appender, *t, 2);
    AppendTestRow(appender, *t, 3);
    TestRow row(*t);
    ASSERT_TRUE(row.Read(3));
    row.Set("ID", 1);
    EXPECT_THROW(row.Update(), EBRNException);
    EXPECT_THROW(appender.EndBatch(), std::logic_error);
    AppendTestRow(appender, *t, 4);
  }
  t->CommitTransaction();
  EXPECT_EQ(t->GetRowCount(), 2);
  for (int32_t id : {1, 4}) EXPECT_TRUE(HasAppendedID(*t, id)) << id;
  for (int32_t id : {2, 3}) EXPECT_FALSE(HasAppendedID(*t, id)) << id;
  ExpectFilesVerify(*t, "after the batch");
  session.Managers.Clear();
}

// Keys that come in index order go into the last leaf without a descent;
// any other key takes the full insert. Whatever the mix of the two (equal
// keys, NULLs, a descending run, a restart from the bottom), every index
// holds every row in key order and the files verify; a batch of in-order
// appends taken back (its leaves split and gone) leaves no stale last leaf
// for the appends after it.
TEST(RowAppender, KeysAppendedInAnyOrderLeaveEveryIndexInKeyOrder) {
  struct LabelCase {
    const char* Name;
    std::function<std::optional<int32_t>(int32_t)> Label;  // of row ID 1..3000
  };
  const LabelCase cases[] = {
      {"ascending in runs of equal labels", [](int32_t id) { return id / 7; }},
      {"NULLs first, then ascending",
       [](int32_t id) { return id <= 300 ? std::nullopt : std::optional<int32_t>(id); }},
      {"ascending, then NULLs",
       [](int32_t id) { return id <= 2000 ? std::optional<int32_t>(id) : std::nullopt; }},
      {"descending", [](int32_t id) { return 5000 - id; }},
      {"ascending twice over", [](int32_t id) { return id % 1700; }},
  };
  constexpr int32_t kRows = 3000;
  for (const LabelCase& labels : cases) {
    SCOPED_TRACE(labels.Name);
    TestDatabaseFiles database;
    TestSession session(database);
    AppendSchema schema(session.Environment);
    TBRNTableManager* t = session.Open(schema.T);
    auto append = [&](TBRNRowAppender& appender, int32_t id) {
      TestRow row(*t);
      row.Set("ID", id);
      if (std::optional<int32_t> label = labels.Label(id))
        row.Set("Label", *label);
      else
        row.SetNull("Label");
      appender.Append(row.Values());
    };
    t->StartTransaction();
    {
      TBRNRowAppender appender(*t);
      for (int32_t id = 1; id <= 1000; ++id) append(appender, id);
      appender.EndBatch();
      // A whole batch of further rows goes back with the duplicate after
      // it; the same rows then come again.
      for (int32_t id = 1001; id <= 1900; ++id) append(appender, id);
      EXPECT_THROW(append(appender, 1), EBRNException);
      for (int32_t id = 1001; id <= kRows; ++id) append(appender, id);
    }
    t->CommitTransaction();
    EXPECT_EQ(t->GetRowCount(), kRows);
    ExpectFilesVerify(*t, labels.Name);

    int32_t byLabel = -1;
    for (int32_t i = 0; i < t->FileContext().GetIndexCount(); ++i)
      if (t->FileContext().GetIndexLayout(i)->GetIndexName() == "ByLabel") byLabel = i;
    ASSERT_GE(byLabel, 0);
    // The index walk gives each row once, labels ascending with NULL first
    // and equal labels by row ID.
    std::vector<std::pair<std::optional<int32_t>, int32_t>> expected, walked;
    for (int32_t id = 1; id <= kRows; ++id) expected.emplace_back(labels.Label(id), id);
    std::sort(expected.begin(), expected.end());
    TestRow row(*t);
    for (bool on = t->RowAccess().FirstRowByIndex(row.Values(), byLabel); on;
         on = t->RowAccess().NextRowByIndex(row.Values(), byLabel))
      walked.emplace_back(
          row.IsNull("Label") ? std::nullopt : std::optional<int32_t>(row.Get("Label")),
          row.Get("ID"));
    EXPECT_EQ(walked, expected);
    for (int32_t id : {1, 1000, 1001, 1900, kRows}) EXPECT_TRUE(HasAppendedID(*t, id)) << id;
    session.Managers.Clear();
  }
}

}  // namespace
}  // namespace brn::testing
