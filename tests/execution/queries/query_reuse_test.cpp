// When a query's result is reused, rebuilt, extended or live: the rebuild
// decisions seen through the result table's file writes, other processes'
// changes, RANGE and cancelling through the progress callback.
#include <algorithm>
#include <string>
#include <vector>

#include "execution/queries/query_manager.h"
#include "execution/queries/query_test_support.h"
#include "foundation/values/param_value.h"
#include "storage/files/table_file.h"

namespace brn::testing {
namespace {

using ResultRows = std::vector<std::vector<std::string>>;

struct ReuseTest : QueryTest {
  ReuseTest() {
    CreateTable("Items", {{"ID", dtInteger}, {"Qty", dtInteger}});
    std::vector<CellRow> rows;
    // Qty is ID % 7, so Qty = 3 holds for exactly six rows: IDs 3, 10, 17, 24, 31 and 38.
    for (int64_t id = 1; id <= 40; ++id) rows.push_back({id, id % 7});
    Insert("Items", rows);
  }
  // Frees every statement made through Statement and swallows any exception, so one failing free
  // neither stops the others nor escapes the destructor.
  ~ReuseTest() override {
    for (TBRNLocalStatementManager*& statement : statements_) {
      try {
        Free(statement);
      } catch (...) {
      }
    }
  }

  // Records the statement so the destructor frees it. It sets RequestPlan so that GetPlan has text
  // to compare, and RequestSensitive asks for a live result only when the caller wants one.
  TBRNLocalStatementManager* Statement(const std::string& sql, bool sensitive = false) {
    TBRNLocalStatementManager* statement = Prepare(sql);
    statements_.push_back(statement);
    statement->RequestSensitive = sensitive;
    statement->RequestPlan = true;
    return statement;
  }
  // An execution that yields no cursor reads as an empty result.
  static ResultRows Run(TBRNLocalStatementManager* statement) {
    TBRNCursor* cursor = statement->ExecuteStatement();
    return cursor != nullptr ? CursorRows(*cursor) : ResultRows{};
  }
  // The writes of the result table's files so far.
  static int64_t ResultWrites(TBRNLocalStatementManager* statement) {
    // Sums DiskWrites over every file of the result table. A total that stays the same across an
    // execution means the result was reused rather than built again.
    auto* table = dynamic_cast<TBRNTableManager*>(statement->Query->ResultTable);
    int64_t writes = 0;
    for (TBRNTableFileManager* file : table->GetFiles()) writes += file->DiskWrites;
    return writes;
  }
  static std::string Plan(TBRNLocalStatementManager* statement) {
    std::string plan;
    statement->GetPlan(plan);
    return plan;
  }
  // Sets the statement's parameter at position (the n-th "?").
  static void SetParam(TBRNLocalStatementManager* statement, int32_t position, int32_t value) {
    // Holds only for statements with exactly two "?". A failing ASSERT returns from SetParam
    // alone, not from the calling test.
    ASSERT_EQ(statement->Params->GetCount(), 2);
    statement->Params->GetItem(position)->SetAsInteger(value);
  }
  // Builds the rows of a single-column SELECT ID in key order, from first to last inclusive.
  static ResultRows Ids(int32_t first, int32_t last) {
    ResultRows rows;
    for (int32_t id = first; id <= last; ++id) rows.push_back({std::to_string(id)});
    return rows;
  }

 private:
  std::vector<TBRNLocalStatementManager*> statements_;
};

TEST_F(ReuseTest, AnUnchangedSourceIsNotReadAgainAndAChangeOfAnotherProcessRebuilds) {
  TBRNLocalStatementManager* statement =
      Statement("SELECT ID FROM Items WHERE Qty = 3 ORDER BY ID DESC");
  const ResultRows first = Run(statement);
  EXPECT_EQ(first, (ResultRows{{"38"}, {"31"}, {"24"}, {"17"}, {"10"}, {"3"}}));
  // Taken after the first build, so the second run can be checked to change neither the writes nor
  // the plan.
  const int64_t writes = ResultWrites(statement);
  const std::string plan = Plan(statement);

  EXPECT_EQ(Run(statement), first);
  EXPECT_EQ(ResultWrites(statement), writes) << "a reused result writes nothing";
  EXPECT_EQ(Plan(statement), plan);

  // ID 45 with Qty 3 sorts first under ID DESC, so the front row shows that the change made by the
  // child process was picked up, and the extra writes show a rebuild.
  ASSERT_EQ(InsertFromChild("Items", {{int64_t(45), int64_t(3)}}), 0);
  EXPECT_EQ(Run(statement).front(), std::vector<std::string>{"45"});
  EXPECT_GT(ResultWrites(statement), writes);
}

// A result is reused while nothing it was computed from can have changed:
// functions fixed by their arguments (and the session's own facts) keep
// it, a stored routine or a value that moves by itself (the time, RAND)
// builds it again at each execution.
TEST_F(ReuseTest, OnlyAResultThatItsTablesFixIsReused) {
  Execute(*Shop, "CREATE FUNCTION Twice(IN n INTEGER) RETURNS INTEGER BEGIN RETURN n * 2; END");
  struct Case {
    const char* Sql;
    bool Reused;
  };
  // Reused is true when the second execution must leave the result table's write count unchanged.
  const Case cases[] = {
      {"SELECT DISTINCT ABS(Qty - 3) FROM Items ORDER BY 1", true},
      {"SELECT ID, RUNSUM(Qty) FROM Items WHERE ID > 0 GROUP BY ID ORDER BY ID", true},
      {"SELECT Qty, CURRENT_USER, COUNT(*) FROM Items GROUP BY Qty", true},
      {"SELECT DISTINCT Twice(Qty) FROM Items", false},
      {"SELECT ID FROM Items ORDER BY ID + RAND() * 0", false},
      {"SELECT ID, CURRENT_DATE FROM Items WHERE Qty = 3 ORDER BY ID", false},
      {"SELECT Qty FROM Items WHERE ID IN (SELECT DISTINCT Twice(ID) FROM Items) ORDER BY ID",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    TBRNLocalStatementManager* statement = Statement(c.Sql);
    const ResultRows first = Run(statement);
    const int64_t writes = ResultWrites(statement);
    EXPECT_EQ(Run(statement), first);
    // On failure it prints the writes of the first build, to tell a reuse from a rebuild.
    EXPECT_EQ(ResultWrites(statement) == writes, c.Reused) << writes << " writes at the build";
  }
}

TEST_F(ReuseTest, ALiveResultShowsAnotherProcesssRowAfterARefresh) {
  TBRNLocalStatementManager* statement = Statement("SELECT ID, Qty FROM Items WHERE Qty = 3", true);
  TBRNCursor* cursor = statement->ExecuteStatement();
  ASSERT_NE(cursor, nullptr);
  EXPECT_TRUE(statement->GetSensitive());
  EXPECT_EQ(cursor->GetRowCount(), 6);
  // Only ID 46 has Qty 3, so the refreshed live cursor grows from six rows to seven, not eight.
  ASSERT_EQ(InsertFromChild("Items", {{int64_t(46), int64_t(3)}, {int64_t(47), int64_t(4)}}), 0);
  EXPECT_TRUE(cursor->RefreshCursor());
  EXPECT_EQ(cursor->GetRowCount(), 7);
}

// A live result of a few rows of a larger table, stored out of key order:
// its cursor walks them in primary key order both ways, stopping at the
// ends.
TEST_F(ReuseTest, ALiveResultOfAFewRowsWalksTheKeyOrderBothWays) {
  CreateTable("Wide", {{"ID", dtInteger}, {"Qty", dtInteger}});
  std::vector<CellRow> rows;
  // The rows are inserted in descending ID order, and only multiples of 100 get Qty 0, so the live
  // result holds four of the 400 rows.
  for (int64_t id = 400; id >= 1; --id) rows.push_back({id, int64_t(id % 100 == 0 ? 0 : 1)});
  Insert("Wide", rows);
  TBRNLocalStatementManager* statement = Statement("SELECT ID FROM Wide WHERE Qty = 0", true);
  TBRNCursor* cursor = statement->ExecuteStatement();
  ASSERT_NE(cursor, nullptr);
  EXPECT_TRUE(statement->GetSensitive());
  // Reads the ID of the cursor's current row, using the table-column index of the cursor's first
  // column to find it among the row values.
  auto id = [&] {
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    cursor->ReadRow(*row);
    return row->Values.GetItem(cursor->GetCursorColumns().GetColumn(0)->GetTableColumn()->Index)
        ->GetAsInteger();
  };
  std::vector<int32_t> forward;
  // The walk stops when either NextRow returns false or Eof is set.
  for (bool on = cursor->FirstRow(); on && !cursor->GetEof(); on = cursor->NextRow())
    forward.push_back(id());
  EXPECT_EQ(forward, (std::vector<int32_t>{100, 200, 300, 400}));
  EXPECT_EQ(id(), 400) << "the end keeps the last row";
  std::vector<int32_t> backward;
  for (bool on = cursor->LastRow(); on && !cursor->GetBof(); on = cursor->PriorRow())
    backward.push_back(id());
  EXPECT_EQ(backward, (std::vector<int32_t>{400, 300, 200, 100}));
  EXPECT_EQ(id(), 100);
}

// Each query uses DISTINCT, GROUP BY, an aggregate, an ORDER BY on a non-key column, a join or a
// UNION. Each one asks for a live result and gets a read-only copy, and CheckReadOnly must fail
// with code 1000.
TEST_F(ReuseTest, ResultsThatCannotBeLiveAreReadOnlyCopies) {
  CreateTable("Other", {{"ID", dtInteger}});
  // Other holds only ID 1, for the join and UNION queries.
  Insert("Other", {{int64_t(1)}});
  for (const char* sql : {
           "SELECT DISTINCT Qty FROM Items WHERE ID > 1",
           "SELECT Qty, COUNT(*) FROM Items WHERE ID > 1 GROUP BY Qty",
           "SELECT MAX(ID) FROM Items WHERE ID > 1",
           "SELECT ID FROM Items WHERE ID > 1 ORDER BY Qty",
           "SELECT Items.ID FROM Items, Other WHERE Items.ID = Other.ID",
           "SELECT ID FROM Items WHERE ID > 1 UNION SELECT ID FROM Other",
       }) {
    SCOPED_TRACE(sql);
    TBRNLocalStatementManager* statement = Statement(sql, true);
    TBRNCursor* cursor = statement->ExecuteStatement();
    ASSERT_NE(cursor, nullptr);
    EXPECT_FALSE(statement->GetSensitive());
    EXPECT_TRUE(cursor->ReadOnly);
    EXPECT_EQ(Outcome([&] { cursor->CheckReadOnly(); }).first, 1000);
  }
}

TEST_F(ReuseTest, ALargerRangeExtendsTheResultAndASmallerOneReusesIt) {
  TBRNLocalStatementManager* statement = Statement("SELECT ID FROM Items RANGE ? TO ?");
  auto table = [&] { return dynamic_cast<TBRNTableManager*>(statement->Query->ResultTable); };
  SetParam(statement, 0, 1);
  SetParam(statement, 1, 10);
  EXPECT_EQ(Run(statement), Ids(1, 10));
  // With range 1 to 10, the result table holds exactly 10 rows.
  EXPECT_EQ(table()->GetRowCount(), 10) << "without ORDER BY the build stops at the range end";

  // Widening the end to 20 grows the table to 20 rows. The plan then starts with its rule line and
  // carries the cached-plan section.
  SetParam(statement, 1, 20);
  EXPECT_EQ(Run(statement), Ids(1, 20));
  EXPECT_EQ(table()->GetRowCount(), 20);
  EXPECT_EQ(Plan(statement).rfind("=====", 0), 0u);
  EXPECT_NE(Plan(statement).find("Cached Execution Plan:"), std::string::npos);

  // Range 1 to 5 lies inside the 20 kept rows, so it is served with no new writes.
  const int64_t writes = ResultWrites(statement);
  SetParam(statement, 1, 5);
  EXPECT_EQ(Run(statement), Ids(1, 5));
  EXPECT_EQ(ResultWrites(statement), writes);

  SetParam(statement, 0, 0);
  EXPECT_EQ(Run(statement), Ids(1, 5)) << "a range starts at row 1 at the earliest";

  // The end of 100 is beyond the 40 rows, so the range yields only 38 to 40.
  SetParam(statement, 0, 38);
  SetParam(statement, 1, 100);
  EXPECT_EQ(Run(statement), Ids(38, 40));

  // The last row alone: the key walk starts on the last key.
  SetParam(statement, 0, 40);
  SetParam(statement, 1, 40);
  EXPECT_EQ(Run(statement), Ids(40, 40));
}

TEST_F(ReuseTest, ARangeOfAnOrderedQueryIsTakenFromTheWholeOrder) {
  TBRNLocalStatementManager* statement =
      Statement("SELECT ID FROM Items ORDER BY ID DESC RANGE 2 TO 4");
  // ID DESC gives 40, 39, 38, 37, and so on; positions 2 to 4 are 39, 38 and 37.
  EXPECT_EQ(Run(statement), (ResultRows{{"39"}, {"38"}, {"37"}}));
  // Every row is read, but only those up to the range end are kept.
  EXPECT_EQ(dynamic_cast<TBRNTableManager*>(statement->Query->ResultTable)->GetRowCount(), 4);
}

TEST_F(ReuseTest, AnOrderedRangeKeepsItsFirstRowsUntilAWiderRangeNeedsMore) {
  TBRNLocalStatementManager* statement =
      Statement("SELECT ID, Qty FROM Items ORDER BY Qty DESC RANGE ? TO ?");
  auto table = [&] { return dynamic_cast<TBRNTableManager*>(statement->Query->ResultTable); };
  // Qty descending; rows with equal Qty in the order they are read.
  auto order = [](int64_t lastID) {
    ResultRows rows;
    // For example, Qty 6 gives IDs 6, 13, 20, 27 and 34 first, then Qty 5 gives 5, 12, and so on.
    for (int64_t qty = 6; qty >= 0; --qty)
      for (int64_t id = 1; id <= lastID; ++id)
        if (id % 7 == qty) rows.push_back({std::to_string(id), std::to_string(qty)});
    return rows;
  };
  // Takes 1-based positions first to last inclusive, clamping last to the size; first must be at
  // least 1.
  auto slice = [](const ResultRows& rows, size_t first, size_t last) {
    return ResultRows(rows.begin() + std::ptrdiff_t(first - 1),
                      rows.begin() + std::ptrdiff_t(std::min(last, rows.size())));
  };
  // Takes the cursor out of the database's cursor list and deletes it, so no cursor of this
  // statement stays open between the executions below.
  auto runAndClose = [&] {
    TBRNCursor* cursor = statement->ExecuteStatement();
    ResultRows rows = CursorRows(*cursor);
    Shop->Cursors.RemoveObject(cursor, false);
    delete cursor;
    return rows;
  };
  const ResultRows all = order(40);
  SetParam(statement, 0, 1);
  SetParam(statement, 1, 10);
  EXPECT_EQ(runAndClose(), slice(all, 1, 10));
  EXPECT_EQ(table()->GetRowCount(), 10);

  SetParam(statement, 1, 20);
  EXPECT_EQ(runAndClose(), slice(all, 1, 20)) << "a wider range builds again";
  EXPECT_EQ(table()->GetRowCount(), 20);

  const int64_t writes = ResultWrites(statement);
  const std::string plan = Plan(statement);
  // Positions 3 to 5 lie within the 20 kept rows, so neither the writes nor the plan may change.
  SetParam(statement, 0, 3);
  SetParam(statement, 1, 5);
  EXPECT_EQ(runAndClose(), slice(all, 3, 5));
  EXPECT_EQ(ResultWrites(statement), writes) << "a narrower range reuses the kept rows";
  EXPECT_EQ(Plan(statement), plan);

  // A cursor left open shows its own range: while it is open, builds keep
  // every row, and its refresh shows the new first rows.
  SetParam(statement, 0, 1);
  SetParam(statement, 1, 4);
  TBRNCursor* open = statement->ExecuteStatement();
  EXPECT_EQ(CursorRows(*open), slice(all, 1, 4));
  // Qty 7 is above every existing Qty of 0 to 6, so both new rows sort ahead of all 40 old ones.
  ASSERT_EQ(InsertFromChild("Items", {{int64_t(41), int64_t(7)}, {int64_t(0), int64_t(7)}}), 0);
  ResultRows more = {{"41", "7"}, {"0", "7"}};
  more.insert(more.end(), all.begin(), all.end());
  EXPECT_TRUE(open->RefreshCursor());
  EXPECT_EQ(CursorRows(*open), slice(more, 1, 4));
  // The open cursor made the refresh keep all 42 rows, not only its four.
  EXPECT_EQ(table()->GetRowCount(), 42);
  SetParam(statement, 1, 100);
  // Range 1 to 100 covers all 42 rows, while the still-open cursor keeps showing its own first
  // four.
  EXPECT_EQ(runAndClose(), more);
  EXPECT_EQ(CursorRows(*open), slice(more, 1, 4));
}

TEST_F(ReuseTest, ACancelledBuildKeepsItsRowsAndTheNextExecutionRebuilds) {
  std::vector<int32_t> reports;
  // With a zero interval, the time between reports does not hold the progress callback back.
  Session->SetProgressTimeInterval(0);
  Session->Events.OnProgress = [&](int32_t percent, bool& proceed) {
    reports.push_back(percent);
    // Clearing proceed at 50 percent or more cancels the build.
    if (percent >= 50) proceed = false;
  };
  TBRNLocalStatementManager* statement =
      Statement("SELECT ID FROM Items WHERE ID > 0 ORDER BY Qty");
  const ResultRows partial = Run(statement);
  // The cancelled build kept more than 10 of the 40 rows, but not all of them.
  EXPECT_GT(partial.size(), 10u);
  EXPECT_LT(partial.size(), 40u);
  EXPECT_NE(Plan(statement).find("The execution was aborted, "), std::string::npos)
      << Plan(statement);
  ASSERT_FALSE(reports.empty());
  // The reported percentages never decrease.
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i], reports[i - 1]);

  // Without the callback, nothing cancels, and the next execution builds all 40 rows.
  Session->Events.OnProgress = nullptr;
  EXPECT_EQ(Run(statement).size(), 40u);
}

}  // namespace
}  // namespace brn::testing

namespace brn::testing {
namespace {

// The rows (1, 2) and (2, 3) give running sums of 2 and 5. After inserting (3, 4), a rebuild must
// give 2, 5 and 9, with the sum starting from zero again rather than continuing from the first
// build.
TEST_F(QueryTest, ARunningSumStartsAgainAtEveryBuild) {
  CreateTable("Items", {{"ID", dtInteger}, {"Qty", dtInteger}});
  Insert("Items", {{int64_t(1), int64_t(2)}, {int64_t(2), int64_t(3)}});
  TBRNLocalStatementManager* statement =
      Prepare("SELECT ID, RUNSUM(Qty) FROM Items WHERE ID > 0 GROUP BY ID ORDER BY ID");
  // An insensitive result, so the second execution builds a result table again.
  statement->RequestSensitive = false;
  TBRNCursor* cursor = statement->ExecuteStatement();
  EXPECT_EQ(CursorRows(*cursor), (std::vector<std::vector<std::string>>{{"1", "2"}, {"2", "5"}}));
  Insert("Items", {{int64_t(3), int64_t(4)}});
  cursor = statement->ExecuteStatement();
  EXPECT_EQ(CursorRows(*cursor),
            (std::vector<std::vector<std::string>>{{"1", "2"}, {"2", "5"}, {"3", "9"}}));
  Free(statement);
}

}  // namespace
}  // namespace brn::testing
