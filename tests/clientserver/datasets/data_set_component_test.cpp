/*
 * Tests the dataset component over a SELECT on the Items table of the "Shop" database, once
 * through a local session and once through a remote one. The fixture creates an empty Items table,
 * Fill inserts numbered rows, and Items() builds an unopened StatementDataSet over any SELECT.
 * NamedDataSet instead names its session and database, which are resolved when it opens, and
 * prepares its own statement. The cases cover navigation, bookmarks, editing, filters and
 * searches, Locate and Lookup, how the database is held, pessimistic locks, old values, update
 * objects and the provider interface. Wire-level cases skip on the local session.
 */
#include "clientserver/components/data_set_component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "clientserver/components/component_error.h"
#include "clientserver/components/query_component.h"
#include "clientserver/datasets/dataset_test_support.h"
#include "clientserver/remote/remote_cursor.h"
#include "foundation/text/exception.h"
#include "sessions/manager_interfaces.h"
#include "sessions/session_manager.h"

namespace brn {
namespace {

using test::ExpectDatabaseError;
using test::StatementDataSet;

// A dataset bound by name to a session and database, over one SELECT.
class NamedDataSet : public TBRNDBDataSet {
 public:
  // The owner is nullptr, and only names are stored here; the test DatabaseIsHeldWhileOpen shows
  // that the database is found or created when Open runs, not when the object is built.
  NamedDataSet(const std::string& session, const std::string& database, const std::string& sql)
      : TBRNDBDataSet(nullptr), sql_(sql) {
    SetSessionName(session);
    SetDatabaseName(database);
  }
  // Close runs in the derived destructor so that the DestroyCursor override is still the one
  // reached, and statement_ is reset; virtual calls made from the base destructor would no longer
  // dispatch here.
  ~NamedDataSet() override { Close(); }

 protected:
  // A cursor handed in from outside is used as it stands. Otherwise sql_ is prepared on the
  // database handle, and statement_ keeps that statement for as long as the cursor it executed is
  // in use.
  TBRNCursor* CreateCursor() override {
    if (GetHandedCursor() != nullptr) return GetHandedCursor();
    statement_.reset(GetDatabase()->GetHandle()->PrepareStatement(sql_));
    return statement_->ExecuteStatement();
  }
  // The base's cursor teardown runs first, and only then is the statement that produced the cursor
  // released.
  void DestroyCursor() override {
    TBRNDBDataSet::DestroyCursor();
    statement_.reset();
  }

 private:
  std::string sql_;
  std::unique_ptr<TBRNStatementManager> statement_;
};

// Session "S1" with the table Items(ID primary key, Name, Qty) of rowCount
// rows in "Shop": ID 1..n, Name "N<id>", Qty id * 10.
class DataSetComponentTest : public test::ShopDatabaseTest {
 protected:
  // The base fixture provides session S1 and the Shop database. The table starts empty, so each
  // test fills in only the rows it needs.
  void SetUp() override {
    ShopDatabaseTest::SetUp();
    Run("CREATE TABLE Items (ID INTEGER NOT NULL, Name VARCHAR(20), Qty INTEGER, "
        "PRIMARY KEY (ID))");
  }

  // Issues one INSERT per row. For example, Fill(3) stores (1,'N1',10), (2,'N2',20) and
  // (3,'N3',30), which are the values the later expectations rely on.
  void Fill(int32_t rowCount) {
    for (int32_t id = 1; id <= rowCount; ++id)
      Run("INSERT INTO Items VALUES (" + std::to_string(id) + ", 'N" + std::to_string(id) +
          "', " + std::to_string(id * 10) + ")");
  }
  // The dataset is returned unopened, so a test can set handlers, filters or CopyOnAppend before
  // calling Open.
  std::unique_ptr<StatementDataSet> Items(const std::string& sql = "SELECT * FROM Items") {
    return std::make_unique<StatementDataSet>(*Database, sql);
  }
};

// On an empty result the dataset is both at Bof and at Eof, reading the current record fails, and
// fields read as NULL.
TEST_P(DataSetComponentTest, EmptyAndOneRowCursors) {
  auto empty = Items();
  empty->Open();
  EXPECT_TRUE(empty->IsEmpty());
  EXPECT_TRUE(empty->GetBof());
  EXPECT_TRUE(empty->GetEof());
  EXPECT_EQ(empty->GetRecord(empty->ActiveBuffer(), gmCurrent), grError);
  EXPECT_EQ(empty->GetRecordCount(), 0);
  EXPECT_TRUE(empty->FieldByName("Name").IsNull());
  empty->Close();

  Fill(1);
  auto one = Items();
  one->Open();
  EXPECT_FALSE(one->IsEmpty());
  EXPECT_EQ(one->FieldByName("ID").GetAsInteger(), 1);
  EXPECT_EQ(one->FieldByName("Name").GetAsString(), "N1");
  // The first row came from the cursor's resting position; the cursor stays
  // on it, so the current record rereads it.
  EXPECT_EQ(one->GetRecord(one->TempBuffer(), gmCurrent), grOK);
  // Next from the only record sets Eof without leaving that record, so Qty still reads 10.
  one->Next();
  EXPECT_TRUE(one->GetEof());
  EXPECT_EQ(one->FieldByName("Qty").GetAsInteger(), 10);
  EXPECT_EQ(one->GetRecordCount(), 1);
}

TEST_P(DataSetComponentTest, FieldDefinitionsFollowTheColumns) {
  auto items = Items();
  items->Open();
  struct Case {
    const char* name;
    TFieldType type;
    int32_t size;
    int32_t fieldNo;
  };
  // FieldNo follows the column order starting at 1. VARCHAR(20) becomes ftString with Size 20, and
  // integers have Size 0.
  const Case cases[] = {{"ID", ftInteger, 0, 1}, {"Name", ftString, 20, 2}, {"Qty", ftInteger, 0, 3}};
  ASSERT_EQ(items->GetFieldCount(), 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TField& field = items->FieldByName(c.name);
    EXPECT_EQ(field.DataType, c.type);
    EXPECT_EQ(field.Size, c.size);
    EXPECT_EQ(field.FieldNo, c.fieldNo);
    EXPECT_EQ(field.FieldKind, fkData);
  }
}

// RecNo counts from 1 and matches the number of records read so far on the way forward.
TEST_P(DataSetComponentTest, ScrollsBothWaysWithRecNo) {
  Fill(25);
  auto items = Items();
  items->Open();
  std::vector<int64_t> forward;
  while (!items->GetEof()) {
    forward.push_back(items->FieldByName("ID").GetAsInteger());
    EXPECT_EQ(items->GetRecNo(), int32_t(forward.size()));
    items->Next();
  }
  ASSERT_EQ(forward.size(), 25u);
  for (size_t i = 0; i < forward.size(); ++i) EXPECT_EQ(forward[i], int64_t(i + 1));

  items->Last();
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), 25);
  int32_t backward = 0;
  // The counter is raised before each Prior. From record 25, the first 24 calls move back one row
  // each and the 25th sets Bof, so the count is 25 and ID 1 stays current.
  while (!items->GetBof()) {
    ++backward;
    items->Prior();
  }
  EXPECT_EQ(backward, 25);
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), 1);

  // RecNo reports what SetRecNo moved to.
  items->SetRecNo(17);
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), 17);
  EXPECT_EQ(items->GetRecNo(), 17);
  // MoveBy answers the number of rows it actually moved, so going from 17 by 3 lands on RecNo 20.
  EXPECT_EQ(items->MoveBy(3), 3);
  EXPECT_EQ(items->GetRecNo(), 20);
}

TEST_P(DataSetComponentTest, Bookmarks) {
  Fill(5);
  auto items = Items();
  items->Open();
  // Moving by 2 from the first record lands on ID 3, which is the record the bookmark "third"
  // marks.
  items->MoveBy(2);
  TBookmark third = items->GetBookmark();
  ASSERT_EQ(int32_t(third.size()), items->GetBookmarkSize());
  items->Last();
  TBookmark fifth = items->GetBookmark();
  items->GotoBookmark(third);
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), 3);
  EXPECT_TRUE(items->BookmarkValid(&fifth));

  struct Case {
    const TBookmark* first;
    const TBookmark* second;
    int32_t expected;
  };
  // Two nullptr bookmarks compare equal, and a nullptr sorts after any real bookmark. Between real
  // bookmarks, the earlier row is smaller: third against fifth gives -1.
  const Case cases[] = {{nullptr, nullptr, 0}, {&third, nullptr, -1}, {nullptr, &third, 1},
                        {&third, &third, 0},   {&third, &fifth, -1}, {&fifth, &third, 1}};
  for (const Case& c : cases) EXPECT_EQ(items->CompareBookmarks(c.first, c.second), c.expected);
}

TEST_P(DataSetComponentTest, EditInsertCancelDelete) {
  Fill(3);
  auto items = Items();
  items->Open();
  // Writing a field while browsing is rejected before any edit has begun.
  ExpectDatabaseError([&] { items->FieldByName("Qty").SetAsInteger(1); },
                      "Table is not in edit or insert mode");
  std::vector<std::string> changed;
  // The handler records each field change, so the expectation after Post checks that exactly one
  // OnChange fired, for Qty.
  items->FieldByName("Qty").OnChange = [&](TField& field) { changed.push_back(field.FieldName); };

  items->Edit();
  items->FieldByName("Qty").SetAsInteger(111);
  items->Post();
  EXPECT_EQ(changed, std::vector<std::string>{"Qty"});
  EXPECT_EQ(items->GetState(), dsBrowse);
  EXPECT_EQ(items->FieldByName("Qty").GetAsInteger(), 111);

  items->Next();
  items->Edit();
  items->FieldByName("Name").SetAsString("changed");
  // Cancel discards the unposted Name, and the record shows the stored "N2" again.
  items->Cancel();
  EXPECT_EQ(items->FieldByName("Name").GetAsString(), "N2");

  items->Insert();
  items->FieldByName("ID").SetAsInteger(9);
  items->FieldByName("Name").SetAsString("nine");
  // After Post the inserted record (ID 9) is current, and the record count grows from 3 to 4.
  items->Post();
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), 9);
  EXPECT_EQ(items->GetRecordCount(), 4);

  items->First();
  // Deleting the first record makes the next one, ID 2, current and brings the count back to 3.
  items->Delete();
  EXPECT_EQ(items->GetRecordCount(), 3);
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), 2);

  // A second dataset sees what the first posted.
  auto other = Items("SELECT * FROM Items WHERE ID = 9");
  other->Open();
  EXPECT_EQ(other->FieldByName("Name").GetAsString(), "nine");
}

// OnCalcFields runs as each record is read. Qty 10 gives 20 on the first record, and Qty 20 gives
// 40 after Next.
TEST_P(DataSetComponentTest, CalculatedFieldsLiveInTheRecordBuffer) {
  Fill(2);
  auto items = Items();
  TField& doubled = items->AddCalculatedField("Doubled", ftInteger, 0, fkCalculated);
  items->OnCalcFields = [&](TDataSet& dataSet) {
    doubled.SetAsInteger(dataSet.FieldByName("Qty").GetAsInteger() * 2);
  };
  items->Open();
  EXPECT_EQ(doubled.GetAsInteger(), 20);
  items->Next();
  EXPECT_EQ(doubled.GetAsInteger(), 40);
  // Outside the calculation the field is not writable in browse state.
  ExpectDatabaseError([&] { doubled.SetAsInteger(1); }, "Table is not in edit or insert mode");
}

// While the dataset is open it holds cursor rows; Close frees all of them and drops the cursor.
// Reopening starts again from the first record.
TEST_P(DataSetComponentTest, ClosingFreesEveryCursorRow) {
  Fill(3);
  auto items = Items();
  items->Open();
  EXPECT_GT(items->GetCursorRowCount(), 0);
  items->Close();
  EXPECT_EQ(items->GetCursorRowCount(), 0);
  EXPECT_EQ(items->GetCursor(), nullptr);
  items->Open();
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), 1);
}

TEST_P(DataSetComponentTest, BlockReadSizeAndReadAhead) {
  auto items = Items();
  items->Open();
  // On a dataset whose block read size has never been set, 0 leaves the read-ahead at 10.
  items->SetBlockReadSize(0);
  EXPECT_EQ(items->GetReadAheadRows(), 10);
  // A nonzero size sets the read-ahead and puts the dataset into dsBlockRead. Going back to 0
  // returns it to dsBrowse but keeps the read-ahead at 50.
  items->SetBlockReadSize(50);
  EXPECT_EQ(items->GetReadAheadRows(), 50);
  EXPECT_EQ(items->GetState(), dsBlockRead);
  items->SetBlockReadSize(0);
  EXPECT_EQ(items->GetReadAheadRows(), 50);
  EXPECT_EQ(items->GetState(), dsBrowse);
}

// Runs only on the remote session because it counts requests through the remote trace.
TEST_P(DataSetComponentTest, RemoteScrollingFetchesRowsInBlocks) {
  if (!IsRemote()) GTEST_SKIP() << "requests are counted on the wire";
  Run("CREATE TABLE Many (ID INTEGER NOT NULL, PRIMARY KEY (ID))");
  // Loads 1000 rows with 10 INSERT statements of 100 rows each, instead of 1000 round trips.
  for (int32_t base = 0; base < 1000; base += 100) {
    std::string sql = "INSERT INTO Many VALUES ";
    for (int32_t id = base + 1; id <= base + 100; ++id)
      sql += (id > base + 1 ? ", (" : "(") + std::to_string(id) + ")";
    Run(sql);
  }
  std::atomic<int32_t> requests{0};
  Session->SetRemoteTrace(true);
  Session->OnRemoteTrace = [&](TComponent*, const TBRNRemoteTrace& trace) {
    // A trace entry with ReplyCode -1 is counted as one request.
    if (trace.ReplyCode == -1) ++requests;
  };
  auto many = Items("SELECT * FROM Many");
  many->Open();
  // The counter is reset after Open, so only requests made while scrolling are counted.
  requests = 0;
  int32_t rows = 0;
  while (!many->GetEof()) {
    ++rows;
    many->Next();
  }
  EXPECT_EQ(rows, 1000);
  EXPECT_GT(requests.load(), 0);
  // At most 101 requests for 1000 rows means about ten rows or more per request on average, so the
  // rows are not fetched one per row.
  EXPECT_LE(requests.load(), 101);
  Session->OnRemoteTrace = nullptr;
}

// The IDs the dataset shows from its first record on.
std::vector<int64_t> VisibleIds(TDataSet& dataSet) {
  std::vector<int64_t> ids;
  dataSet.First();
  while (!dataSet.GetEof()) {
    ids.push_back(dataSet.FieldByName("ID").GetAsInteger());
    dataSet.Next();
  }
  return ids;
}

TEST_P(DataSetComponentTest, FilterTextAndRecordFilter) {
  Fill(10);
  auto items = Items();
  items->Open();
  // Filtered without text and handler: no engine filter, still at the first record.
  items->Next();
  items->SetFiltered(true);
  EXPECT_EQ(items->GetFilterHandle(), 0);
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), 1);

  // The text filter keeps Qty 50 through 100, which are IDs 5 to 10.
  items->SetFilterText("Qty > 40");
  EXPECT_NE(items->GetFilterHandle(), 0);
  EXPECT_EQ(VisibleIds(*items), (std::vector<int64_t>{5, 6, 7, 8, 9, 10}));
  // The handler is applied on top of the text and runs in dsFilter state. Keeping only even IDs
  // among 5 to 10 leaves 6, 8 and 10.
  items->SetOnFilterRecord([](TDataSet& dataSet, bool& accept) {
    EXPECT_EQ(dataSet.GetState(), dsFilter);
    accept = dataSet.FieldByName("ID").GetAsInteger() % 2 == 0;
  });
  EXPECT_EQ(VisibleIds(*items), (std::vector<int64_t>{6, 8, 10}));
  items->SetFiltered(false);
  EXPECT_EQ(VisibleIds(*items).size(), 10u);

  // Closing drops the engine filter; reopening filtered builds a new one.
  items->SetFiltered(true);
  items->Close();
  EXPECT_EQ(items->GetFilterHandle(), 0);
  items->Open();
  EXPECT_NE(items->GetFilterHandle(), 0);
  EXPECT_EQ(VisibleIds(*items), (std::vector<int64_t>{6, 8, 10}));
}

TEST_P(DataSetComponentTest, FindFiltersOnlyTheSearch) {
  Fill(10);
  auto items = Items();
  // Filtered is never set, so the text and the handler apply only during the Find calls. Qty >= 30
  // keeps IDs 3 to 10, and the handler then drops ID 4.
  items->SetFilterText("Qty >= 30");
  items->SetOnFilterRecord([](TDataSet& dataSet, bool& accept) {
    accept = dataSet.FieldByName("ID").GetAsInteger() != 4;
  });
  items->Open();
  // FindFirst lands on ID 3, FindNext skips the rejected ID 4 and lands on 5, and FindLast lands
  // on 10.
  EXPECT_TRUE(items->FindFirst());
  EXPECT_TRUE(items->GetFound());
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), 3);
  EXPECT_TRUE(items->FindNext());
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), 5);
  EXPECT_TRUE(items->FindLast());
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), 10);
  // Between searches every record is visible again.
  items->Prior();
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), 9);
  EXPECT_EQ(VisibleIds(*items).size(), 10u);
  items->Last();
  // From the last record there is nothing further to find, so FindNext answers false and clears
  // Found.
  EXPECT_FALSE(items->FindNext());
  EXPECT_FALSE(items->GetFound());
}

TEST_P(DataSetComponentTest, LocateAndLookup) {
  Run("CREATE TABLE People (ID INTEGER NOT NULL, First VARCHAR(20), Last VARCHAR(20), "
      "Age INTEGER, PRIMARY KEY (ID))");
  Run("INSERT INTO People VALUES (1, 'Ann', 'Berg', 30)");
  Run("INSERT INTO People VALUES (2, 'Bob', 'Berg', NULL)");
  Run("INSERT INTO People VALUES (3, 'Bob', 'Carlson', 123)");
  auto people = Items("SELECT * FROM People");
  people->Open();
  struct Case {
    const char* fields;
    std::vector<TVariant> values;
    TLocateOptions options;
    int64_t expectedId;  // 0: not found
  };
  // Field names are separated by semicolons. A field with no value given, Age in the first case,
  // matches only NULL, which picks Bob Berg, ID 2. The option pairs used here show the first flag
  // matching "carlson" regardless of case and the second flag matching "Carl" as a prefix.
  const Case cases[] = {
      // Three fields, two values: Age must be NULL.
      {"First;Last;Age", {TVariant::FromString("Bob"), TVariant::FromString("Berg")}, {}, 2},
      {"Last", {TVariant::FromString("Carlson")}, {}, 3},
      {"Last", {TVariant::FromString("carlson")}, {true, false}, 3},
      {"Last", {TVariant::FromString("carlson")}, {}, 0},
      {"Last", {TVariant::FromString("Carl")}, {false, true}, 3},
      {"Last", {TVariant::FromString("Carl")}, {}, 0},
      // A partial key on an integer compares whole values.
      {"Age", {TVariant::FromInteger(12)}, {false, true}, 0},
      {"Age", {TVariant::FromInteger(123)}, {false, true}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fields) + " " + std::to_string(c.expectedId));
    // Each case starts from the first record, so every search begins from the same position.
    people->First();
    const bool found = people->Locate(c.fields, c.values, c.options);
    EXPECT_EQ(found, c.expectedId != 0);
    if (found) {
      EXPECT_EQ(people->FieldByName("ID").GetAsInteger(), c.expectedId);
    }
  }
  // A field list of blanks names no field and raises an error instead of matching.
  ExpectDatabaseError([&] { people->Locate(" ", TVariant::FromInteger(1), {}); },
                      "No fields specified for locate");

  people->First();
  // Lookup answers the result field of the matching row; a key that has no match gives an empty or
  // NULL value.
  TVariant age = people->Lookup("ID", {TVariant::FromInteger(3)}, "Age");
  EXPECT_EQ(age.AsInteger(), 123);
  EXPECT_TRUE(people->Lookup("ID", {TVariant::FromInteger(7)}, "Age").IsEmptyOrNull());
  // The visible record did not change.
  EXPECT_EQ(people->FieldByName("ID").GetAsInteger(), 1);
  people->Next();
  EXPECT_EQ(people->FieldByName("ID").GetAsInteger(), 2);
}

TEST_P(DataSetComponentTest, DatabaseIsHeldWhileOpen) {
  Fill(3);
  // With KeepConnections off, the database exists only while a dataset uses it.
  Session->KeepConnections = false;
  NamedDataSet items("S1", "Shop", "SELECT * FROM Items");
  EXPECT_EQ(Session->FindDatabase("Shop"), nullptr);
  items.Open();
  TBRNDatabase* database = Session->FindDatabase("Shop");
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(items.GetDatabase(), database);
  // Opening creates a temporary database with a use count of 1, and Close gives it back, removing
  // it from the session.
  EXPECT_TRUE(database->GetTemporary());
  EXPECT_EQ(database->GetUseCount(), 1);
  ExpectDatabaseError([&] { items.SetDatabaseName("Other"); },
                      "Cannot perform this operation on an open dataset");
  items.Close();
  EXPECT_EQ(items.GetDatabase(), nullptr);
  EXPECT_EQ(Session->FindDatabase("Shop"), nullptr);

  // Closing the database cancels the dataset's edit and closes it.
  items.Open();
  items.Edit();
  items.FieldByName("Qty").SetAsInteger(999);
  Session->KeepConnections = true;
  Session->FindDatabase("Shop")->SetKeepConnection(true);
  // Closing the database closes the dataset and drops its unposted edit, so the reopen reads the
  // stored Qty of 10, not 999.
  Session->FindDatabase("Shop")->Close();
  EXPECT_FALSE(items.GetActive());
  items.Open();
  EXPECT_EQ(items.FieldByName("Qty").GetAsInteger(), 10);

  NamedDataSet unknown("Nowhere", "Shop", "SELECT * FROM Items");
  // An unknown session name fails the Open and leaves the dataset inactive.
  ExpectDatabaseError([&] { unknown.Open(); }, "Session name 'Nowhere' is not valid");
  EXPECT_FALSE(unknown.GetActive());
}

TEST_P(DataSetComponentTest, PessimisticLockBlocksASecondSessionUntilPost) {
  Fill(2);
  std::unique_ptr<TBRNSession> one = NewSession("S2");
  std::unique_ptr<TBRNSession> two = NewSession("S3");
  // Two retries 10 ms apart make the blocked Edit fail quickly instead of waiting.
  for (TBRNSession* session : {one.get(), two.get()}) {
    session->SetRecordLockProtocol(lpPessimistic);
    session->SetRecordLockRetryCount(2);
    session->SetRecordLockWaitTime(10);
  }
  NamedDataSet first("S2", "Shop", "SELECT * FROM Items");
  NamedDataSet other("S3", "Shop", "SELECT * FROM Items");
  first.Open();
  other.Open();
  first.Edit();
  first.FieldByName("Name").SetAsString("first");
  // The first session holds the row lock from its Edit, so the second session's Edit fails and the
  // dataset stays browsing.
  EXPECT_THROW(other.Edit(), EBRNError);
  EXPECT_EQ(other.GetState(), dsBrowse);
  first.Post();
  // After Post releases the lock, Edit succeeds and shows the value the first session posted.
  other.Edit();
  EXPECT_EQ(other.FieldByName("Name").GetAsString(), "first");
  other.FieldByName("Name").SetAsString("second");
  other.Post();
  other.Close();
  // The first dataset shows the second session's value only after Refresh.
  first.Refresh();
  EXPECT_EQ(first.FieldByName("Name").GetAsString(), "second");
  first.Close();
}

TEST_P(DataSetComponentTest, CopyOnAppendStartsFromTheCurrentRow) {
  Fill(3);
  struct Case {
    bool copyOnAppend;
    int32_t moveBy;
    const char* expectedName;  // nullptr: NULL
  };
  // With CopyOnAppend, Insert copies the current record's fields: after MoveBy 1 that is ID 2, so
  // "N2". Without it the new record starts with NULL.
  const Case cases[] = {{true, 1, "N2"}, {false, 1, nullptr}, {true, 2, "N3"}};
  int32_t newId = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.copyOnAppend) + " " + std::to_string(c.moveBy));
    auto items = Items();
    items->CopyOnAppend = c.copyOnAppend;
    items->Open();
    items->MoveBy(c.moveBy);
    items->Insert();
    TField& name = items->FieldByName("Name");
    if (c.expectedName == nullptr) {
      EXPECT_TRUE(name.IsNull());
    } else {
      EXPECT_EQ(name.GetAsString(), c.expectedName);
    }
    // The ID is set to 101, 102 and 103 in turn, so each posted row has a fresh primary key rather
    // than the copied one.
    items->FieldByName("ID").SetAsInteger(++newId);
    items->Post();
    // Reading back through a separate dataset checks what was stored, not just what the editing
    // dataset shows.
    auto stored = Items("SELECT * FROM Items WHERE ID = " + std::to_string(newId));
    stored->Open();
    EXPECT_EQ(stored->FieldByName("Name").IsNull(), c.expectedName == nullptr);
  }
  // An empty dataset has no row to copy.
  Run("DELETE FROM Items");
  auto empty = Items();
  empty->CopyOnAppend = true;
  empty->Open();
  // In an empty dataset there is no current row to copy, so Name stays NULL.
  empty->Insert();
  EXPECT_TRUE(empty->FieldByName("Name").IsNull());
  empty->Cancel();
}

TEST_P(DataSetComponentTest, RecordReadsRaiseTheReadAheadForTheCall) {
  if (!IsRemote()) GTEST_SKIP() << "only the remote cursor reads ahead";
  Fill(5);
  auto items = Items();
  std::vector<int32_t> during;
  items->OnCalcFields = [&](TDataSet& dataSet) {
    // Records the remote cursor's RowsPerBlock at the moment each record is read.
    auto* remote = dynamic_cast<TBRNRemoteCursor*>(static_cast<TBRNDataSet&>(dataSet).GetCursor());
    during.push_back(remote->RowsPerBlock);
  };
  items->Open();
  // Setting 1 and then 0 leaves the read-ahead at 1, because 0 keeps the last size, as the
  // BlockReadSize test shows.
  items->SetBlockReadSize(1);
  items->SetBlockReadSize(0);
  ASSERT_EQ(items->GetReadAheadRows(), 1);
  auto* remote = dynamic_cast<TBRNRemoteCursor*>(items->GetCursor());
  ASSERT_NE(remote, nullptr);
  // Clears the reads recorded during Open and the size changes.
  during.clear();
  items->Last();
  items->First();
  // The two record buffers are read ahead during First and Last, a single
  // step reads one row.
  EXPECT_EQ(during, (std::vector<int32_t>{2, 2}));
  // The raised block of 2 holds only during the call; afterwards the cursor is back to 1 row per
  // block.
  EXPECT_EQ(remote->RowsPerBlock, 1);
  items->Next();
  EXPECT_EQ(during.back(), 1);
}

// The old-value state shows the record as it was read when the edit or
// delete began (nothing for a new record) and cannot be written.
TEST_P(DataSetComponentTest, OldValuesAreTheRecordAsItWasRead) {
  Fill(3);
  auto items = Items();
  items->Open();
  TField& qty = items->FieldByName("Qty");
  items->Edit();
  qty.SetAsInteger(111);
  EXPECT_EQ(qty.GetAsInteger(), 111);
  // The old value is the Qty read when the edit began, 10, not the 111 just written, and it cannot
  // be assigned.
  EXPECT_EQ(qty.GetOldValue().AsInteger(), 10);
  EXPECT_EQ(items->GetState(), dsEdit);
  ExpectDatabaseError([&] { qty.SetOldValue(TVariant::FromInteger(5)); },
                      "Field 'Qty' cannot be modified");
  items->Post();
  EXPECT_EQ(qty.GetAsInteger(), 111);

  items->Insert();
  // A new record has no old value to show.
  EXPECT_TRUE(qty.GetOldValue().IsEmptyOrNull());
  items->Cancel();

  items->Last();
  int64_t deleting = 0;
  // Inside BeforeDelete the old value is the last record's stored Qty, 30.
  items->BeforeDelete = [&](TDataSet&) { deleting = qty.GetOldValue().AsInteger(); };
  items->Delete();
  EXPECT_EQ(deleting, 30);
}

// InsertRecord and AppendRecord add a whole record in one step through the
// cursor; a failed add leaves the dataset browsing what it had.
TEST_P(DataSetComponentTest, InsertRecordAndAppendRecordAddThroughTheCursor) {
  Fill(2);
  auto items = Items();
  items->Open();
  int32_t posts = 0;
  items->AfterPost = [&](TDataSet&) { ++posts; };
  // InsertRecord posts in a single call, fires AfterPost and returns to dsBrowse.
  items->InsertRecord(
      {TVariant::FromInteger(7), TVariant::FromString("seven"), TVariant::FromInteger(70)});
  EXPECT_EQ(items->GetState(), dsBrowse);
  // Values for the first fields only: the rest stay NULL.
  items->AppendRecord({TVariant::FromInteger(8), TVariant::FromString("eight")});
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(items->GetRecordCount(), 4);
  // ORDER BY puts ID 7 before ID 8, so the checks read "seven" and then "eight".
  auto stored = Items("SELECT ID, Name, Qty FROM Items WHERE ID > 5 ORDER BY ID");
  stored->Open();
  EXPECT_EQ(stored->FieldByName("Name").GetAsString(), "seven");
  EXPECT_EQ(stored->FieldByName("Qty").GetAsInteger(), 70);
  stored->Next();
  EXPECT_EQ(stored->FieldByName("Name").GetAsString(), "eight");
  EXPECT_TRUE(stored->FieldByName("Qty").IsNull());

  // A duplicate key: the engine's error, and the dataset is as before.
  items->First();
  const int64_t shown = items->FieldByName("ID").GetAsInteger();
  // The duplicate key 7 fails in the engine. The dataset stays browsing on the same record with a
  // count of 4, and AfterPost does not fire.
  EXPECT_THROW(items->InsertRecord({TVariant::FromInteger(7)}), EBRNError);
  EXPECT_EQ(items->GetState(), dsBrowse);
  EXPECT_EQ(items->GetRecordCount(), 4);
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), shown);
  EXPECT_EQ(posts, 2);

  // A GROUP BY result cannot be changed, so AppendRecord raises the read-only error.
  auto readOnly = Items("SELECT ID, COUNT(*) FROM Items GROUP BY ID");
  readOnly->Open();
  ExpectDatabaseError([&] { readOnly->AppendRecord({TVariant::FromInteger(9)}); },
                      "Cannot modify a read-only dataset");
}

TEST_P(DataSetComponentTest, FieldsTakeTheOriginOfTheirTableColumn) {
  Fill(2);
  auto items = Items("SELECT ID, Name, Qty * 2 AS Twice FROM Items ORDER BY Name DESC");
  items->AddCalculatedField("Calc", ftInteger, 0, fkCalculated);
  items->Open();
  struct Case {
    const char* field;
    const char* origin;
  };
  // Fields taken straight from Items get "Items.<column>" as their Origin. The computed column
  // Twice and the calculated field get an empty Origin.
  const Case cases[] = {{"ID", "Items.ID"}, {"Name", "Items.Name"}, {"Twice", ""}, {"Calc", ""}};
  for (const Case& c : cases) EXPECT_EQ(items->FieldByName(c.field).Origin, c.origin) << c.field;
}

// An update object that only remembers its dataset.
class RecordingUpdateObject : public TBRNDataSetUpdateObject {
 public:
  RecordingUpdateObject() : TBRNDataSetUpdateObject(nullptr) {}
  TDataSet* GetDataSet() const override { return dataSet_; }
  void SetDataSet(TDataSet* dataSet) override { dataSet_ = dataSet; }
  // Applying does nothing, because only the link to the dataset is under test.
  void Apply(TUpdateKind) override {}

 private:
  TDataSet* dataSet_ = nullptr;
};

TEST_P(DataSetComponentTest, UpdateObjectFollowsTheQuery) {
  auto first = std::make_unique<RecordingUpdateObject>();
  auto second = std::make_unique<RecordingUpdateObject>();
  auto query = std::make_unique<TBRNQuery>(nullptr);
  // Assigning an update object links it back to the query, and a replacement unlinks the previous
  // object.
  query->SetUpdateObject(first.get());
  EXPECT_EQ(first->GetDataSet(), query.get());
  query->SetUpdateObject(second.get());
  EXPECT_EQ(first->GetDataSet(), nullptr);
  EXPECT_EQ(second->GetDataSet(), query.get());
  // Freeing the query leaves its update object without a dataset.
  query.reset();
  EXPECT_EQ(second->GetDataSet(), nullptr);
  // Freeing the update object leaves the query without one.
  query = std::make_unique<TBRNQuery>(nullptr);
  query->SetUpdateObject(first.get());
  // Freeing the update object clears the query's pointer to it, so the query holds no dangling
  // object.
  first.reset();
  EXPECT_EQ(query->GetUpdateObject(), nullptr);
}

TEST_P(DataSetComponentTest, ProviderAnswersAndUpdateRecord) {
  auto items = Items();
  // The dataset supports SQL but is not SQL-based, and it quotes names with a double quote.
  EXPECT_TRUE(items->PSIsSQLSupported());
  EXPECT_FALSE(items->PSIsSQLBased());
  EXPECT_EQ(items->PSGetQuoteChar(), "\"");

  const EUpdateError previous("earlier", "", 77, 0, nullptr);
  const EBRNException engine(300, "engine");
  const EBRNError wrapped(EBRNException(301, "wrapped"));
  const std::runtime_error plain("plain");
  struct Case {
    const std::exception& error;
    std::exception_ptr thrown;
    const EUpdateError* previous;
    int32_t code;
    int32_t previousCode;
  };
  // The error code comes from an engine exception, whether thrown directly (300) or wrapped in
  // EBRNError (301), and is 0 for any other exception. PreviousError takes the earlier error's
  // code, 77, or 0 when there is none.
  const Case cases[] = {
      {engine, std::make_exception_ptr(engine), nullptr, 300, 0},
      {wrapped, std::make_exception_ptr(wrapped), &previous, 301, 77},
      {plain, std::make_exception_ptr(plain), &previous, 0, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.what());
    std::unique_ptr<EUpdateError> error = items->PSGetUpdateException(c.thrown, c.previous);
    EXPECT_EQ(std::string(error->what()), c.error.what());
    EXPECT_EQ(error->Context, "");
    EXPECT_EQ(error->ErrorCode, c.code);
    EXPECT_EQ(error->PreviousError, c.previousCode);
    EXPECT_EQ(error->OriginalException, c.thrown);
  }

  // Without a handler no record is updated. The handler sees uaFail as the starting action, and
  // only uaApplied makes the call answer true.
  EXPECT_FALSE(items->PSUpdateRecord(ukModify, *items));
  std::vector<TUpdateKind> kinds;
  for (TUpdateAction answer : {uaApplied, uaFail, uaSkip}) {
    items->OnUpdateRecord = [&](TDataSet& delta, TUpdateKind kind, TUpdateAction& action) {
      EXPECT_EQ(&delta, items.get());
      EXPECT_EQ(action, uaFail);
      kinds.push_back(kind);
      action = answer;
    };
    EXPECT_EQ(items->PSUpdateRecord(ukInsert, *items), answer == uaApplied);
  }
  EXPECT_EQ(kinds.size(), 3u);

  // Reset refreshes the cursor when there is one.
  items->PSReset();
  Fill(2);
  items->Open();
  Run("INSERT INTO Items VALUES (3, 'N3', 30)");
  items->PSReset();
  items->Last();
  EXPECT_EQ(items->FieldByName("ID").GetAsInteger(), 3);
}

TEST_P(DataSetComponentTest, ProviderStatementsAndTransactions) {
  Fill(3);
  TBRNQuery query(nullptr);
  query.SetSessionName("S1");
  query.SetDatabaseName("Shop");
  EXPECT_FALSE(query.PSInTransaction());

  // Starting a transaction makes the query acquire its database.
  query.PSStartTransaction();
  ASSERT_NE(query.GetDatabase(), nullptr);
  EXPECT_TRUE(query.PSInTransaction());
  TParams params;
  params.CreateParam(ftInteger, "ID", ptUnknown).SetValue(TVariant::FromInteger(2));
  // The parameter's ptUnknown type becomes ptInput, and the statement answers the number of rows
  // it affected, 1.
  EXPECT_EQ(query.PSExecuteStatement("DELETE FROM Items WHERE ID = :ID", &params), 1);
  EXPECT_EQ(params.Get(0).ParamType, ptInput);
  // Ending with false undoes the DELETE (the SELECT below still finds ID 2) and gives the database
  // back.
  query.PSEndTransaction(false);
  EXPECT_FALSE(query.PSInTransaction());
  EXPECT_EQ(query.GetDatabase(), nullptr);

  std::unique_ptr<TBRNQuery> rows;
  // Passing a result pointer returns an open query holding the rows. Freeing it leaves the
  // providing query without a database.
  query.PSExecuteStatement("SELECT * FROM Items WHERE ID = 2", nullptr, &rows);
  ASSERT_NE(rows, nullptr);
  EXPECT_TRUE(rows->GetActive());
  EXPECT_EQ(rows->FieldByName("Name").GetAsString(), "N2");
  rows.reset();
  EXPECT_EQ(query.GetDatabase(), nullptr);

  query.PSStartTransaction();
  // The UPDATE touches all 3 rows, and ending with true keeps the change, as the separate dataset
  // confirms.
  EXPECT_EQ(query.PSExecuteStatement("UPDATE Items SET Qty = 0", nullptr), 3);
  query.PSEndTransaction(true);
  auto items = Items("SELECT * FROM Items WHERE Qty = 0");
  items->Open();
  EXPECT_EQ(items->GetRecordCount(), 3);

  // A failed start gives the database back.
  query.SetDatabaseName("Nowhere");
  // When the start fails on an unknown database name, the query holds no database and the session
  // does not keep one under that name.
  EXPECT_ANY_THROW(query.PSStartTransaction());
  EXPECT_EQ(query.GetDatabase(), nullptr);
  EXPECT_EQ(Session->FindDatabase("Nowhere"), nullptr);
}

// Every test runs twice, on a local and on a remote session, and SessionTypeName names each
// instance.
INSTANTIATE_TEST_SUITE_P(Sessions, DataSetComponentTest, ::testing::Values(stLocal, stRemote),
                         test::SessionTypeName);

}  // namespace
}  // namespace brn
