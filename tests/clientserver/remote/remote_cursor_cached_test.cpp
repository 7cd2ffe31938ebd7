// Cached updates through a remote cursor: the cache lives on the client,
// its edits reach the server's table in one Apply Cached Updates request,
// all or nothing, and another session sees none of them before.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "clientserver/remote/remote_cursor.h"
#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/remote/remote_test_support.h"
#include "execution/cursors/cached_updates.h"
#include "execution/cursors/local_cursor.h"
#include "foundation/core/memory_stream.h"
#include "foundation/text/exception.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "storage/cursors/cursor_columns.h"

namespace brn {
namespace {

using Rows = std::vector<std::string>;

using test::ColumnOf;

// Resolves the column by name through ColumnOf on the row's own cursor and returns a reference
// into the row's Values, so setters called on the result write straight into that row.
TBRNValue& Value(TBRNCursorRow& row, const std::string& name) {
  return *row.Values.GetItem(ColumnOf(row.GetCursor(), name));
}

// Returns the ErrorCode of an EBRNException thrown by work, or 0 when work returns normally; any
// other exception type, such as std::logic_error, is not caught here and reaches the test.
int32_t ErrorOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const EBRNException& error) {
    return error.ErrorCode;
  }
  return 0;
}

class RemoteCachedUpdatesTest : public test::RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    // Items gets three rows whose "id name qty" text is exactly the fixture's initial list, in key
    // order.
    Db = OpenTestDatabase();
    Exec(Db, "CREATE TABLE Items (ID INTEGER PRIMARY KEY, Name VARCHAR(20), Qty INTEGER)");
    Exec(Db, "INSERT INTO Items VALUES (1, 'one', 10), (2, 'two', 20), (3, 'three', 30)");
    // A second session with a shared lock on the same database, so SeenByOther reads through a
    // session that holds no cache.
    Other = NewSession();
    OtherDb = Other->OpenDatabase("RemoteTest", kBRNLockShared);
  }

  void TearDown() override {
    // Other is null if SetUp stopped before NewSession; otherwise its database is closed before
    // logout, and both happen before the base teardown.
    if (Other) {
      Other->CloseDatabase(OtherDb);
      Other->Logout();
      Other.reset();
    }
    RemoteTest::TearDown();
  }

  // A cursor of Session on table, ordered by its primary key; the
  // database's cursor table owns it.
  TBRNRemoteCursor& Open(TBRNDatabaseManager* database, const std::string& table) {
    // Throws std::logic_error when the opened cursor is not remote. The loop activates every
    // primary-key index it meets, so with several the last one stays active.
    auto* remote = dynamic_cast<TBRNRemoteCursor*>(database->OpenTable("", table, false, false));
    if (remote == nullptr) throw std::logic_error("not a remote cursor");
    TBRNCursorIndexes& indexes = remote->GetIndexes();
    for (int32_t i = 0; i < indexes.Count(); ++i)
      if (indexes.GetItem(i)->IndexType == kIndexPrimaryKey) remote->SetActiveIndex(i);
    return *remote;
  }

  // Items as the other session sees it, "id name qty" in key order.
  Rows SeenByOther() {
    // Each call opens its own cursor and deletes it before returning, so the rows reflect the
    // server's state at that moment, not a cached block.
    TBRNRemoteCursor& cursor = Open(OtherDb, "Items");
    std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
    Rows rows;
    for (cursor.FirstRow(); !cursor.GetEof(); cursor.NextRow()) {
      cursor.GetCurrentRow(*row, false);
      rows.push_back(Value(*row, "ID").GetAsString() + " " + Value(*row, "Name").GetAsString() +
                     " " + Value(*row, "Qty").GetAsString());
    }
    delete &cursor;
    return rows;
  }

  // Edits of the cache cursor, found by a walk as a client would.
  static bool Seek(TBRNCursor& cursor, TBRNCursorRow& row, int32_t id) {
    // Walks from the first row until NextRow fails or EOF is reached. On a match the cursor stays
    // on that row and row holds its values; without one it returns false with the cursor at the
    // end.
    for (bool on = cursor.FirstRow(); on && !cursor.GetEof(); on = cursor.NextRow()) {
      cursor.ReadRow(row);
      if (Value(row, "ID").GetAsInteger() == id) return true;
    }
    return false;
  }
  static void Update(TBRNCursor& cursor, int32_t id, int32_t qty) {
    std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
    // In a void helper, ASSERT_TRUE only returns from the helper; the test keeps running with the
    // failure recorded.
    ASSERT_TRUE(Seek(cursor, *row, id)) << id;
    // The row is fetched again with true before Qty changes, and UpdateRow gets the whole row
    // back.
    cursor.GetCurrentRow(*row, true);
    Value(*row, "Qty").SetAsInteger(qty);
    ASSERT_TRUE(cursor.UpdateRow(*row));
  }
  static void Insert(TBRNCursor& cursor, int32_t id, const std::string& name, int32_t qty) {
    std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
    cursor.InitializeRow(*row);
    Value(*row, "ID").SetAsInteger(id);
    Value(*row, "Name").SetAsString(name);
    Value(*row, "Qty").SetAsInteger(qty);
    ASSERT_TRUE(cursor.InsertRow(*row));
  }
  static void Delete(TBRNCursor& cursor, int32_t id) {
    std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
    ASSERT_TRUE(Seek(cursor, *row, id)) << id;
    ASSERT_TRUE(cursor.DeleteRow(*row));
  }

  TBRNDatabaseManager* Db = nullptr;
  std::unique_ptr<TBRNRemoteSessionManager> Other;
  TBRNDatabaseManager* OtherDb = nullptr;
  // Matches the SetUp inserts as SeenByOther formats them, so tests compare whole tables with ==.
  const Rows initial = {"1 one 10", "2 two 20", "3 three 30"};
};

TEST_F(RemoteCachedUpdatesTest, EditsReachOtherSessionsOnlyWhenApplied) {
  TBRNRemoteCursor& cursor = Open(Db, "Items");
  TBRNCursor* cache = cursor.StartCachedUpdates();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->GetRowCount(), 3) << "the cache starts as a copy of the server's rows";

  // Clears the traces so that the request counts below cover only the three edits.
  ClearTraces();
  Update(*cache, 2, 22);
  Insert(*cache, 4, "four", 40);
  Delete(*cache, 1);
  EXPECT_EQ(CountRequests(kOpInsertRow) + CountRequests(kOpUpdateRow) +
                CountRequests(kOpDeleteRow),
            0)
      << "edits of the cache stay on the client";
  EXPECT_EQ(SeenByOther(), initial);

  cursor.ApplyCachedUpdates(false);
  EXPECT_EQ(CountRequests(kOpApplyCachedUpdates), 1);
  // Row 1 is deleted, row 2's Qty goes 20 to 22 and row 4 is added: 3 - 1 + 1 leaves three rows in
  // key order 2, 3, 4.
  const Rows applied = {"2 two 22", "3 three 30", "4 four 40"};
  EXPECT_EQ(SeenByOther(), applied);
  EXPECT_EQ(cursor.GetRowCount(), 3) << "the reply's state follows the apply";

  // Cancel drops the edits since the last apply; the cache stays usable.
  Update(*cache, 3, 33);
  // Only the Qty 33 edit is dropped, so the apply right after sends nothing that changes the
  // table.
  cursor.CancelCachedUpdates();
  cursor.ApplyCachedUpdates(false);
  EXPECT_EQ(SeenByOther(), applied) << "cancel then apply applies nothing";
  Update(*cache, 3, 34);
  cursor.ApplyCachedUpdates(false);
  // Index 1 is the row with ID 3, because key order is 2, 3, 4 after the first apply.
  EXPECT_EQ(SeenByOther().at(1), "3 three 34");
}

TEST_F(RemoteCachedUpdatesTest, AFailingEditAppliesNothingAndKeepsTheCache) {
  TBRNRemoteCursor& cursor = Open(Db, "Items");
  TBRNCursor* cache = cursor.StartCachedUpdates();
  Update(*cache, 1, 11);
  Insert(*cache, 5, "five", 50);
  // Another session takes key 5 first, so the cached insert of 5 collides on the primary key when
  // the apply reaches it.
  Exec(OtherDb, "INSERT INTO Items VALUES (5, 'other', 0)");
  const Rows before = SeenByOther();

  EXPECT_NE(ErrorOf([&] { cursor.ApplyCachedUpdates(false); }), 0);
  EXPECT_EQ(SeenByOther(), before) << "the update before the failing insert was undone";

  // The edits wait in the cache for a retry once the conflict is gone.
  Exec(OtherDb, "DELETE FROM Items WHERE ID = 5");
  // Both cached edits are still pending and go through together: row 1 gets Qty 11 and row 5 gets
  // the cached name.
  cursor.ApplyCachedUpdates(false);
  EXPECT_EQ(SeenByOther(), (Rows{"1 one 11", "2 two 20", "3 three 30", "5 five 50"}));
}

TEST_F(RemoteCachedUpdatesTest, UsageWithoutACacheIsMisuse) {
  TBRNRemoteCursor& cursor = Open(Db, "Items");
  // Without StartCachedUpdates both calls raise std::logic_error, not an EBRNException with a
  // code.
  EXPECT_THROW(cursor.ApplyCachedUpdates(false), std::logic_error);
  EXPECT_THROW(cursor.CancelCachedUpdates(), std::logic_error);
}

// The message cap bounds what one apply carries, not a reader's block size.
TEST_F(RemoteCachedUpdatesTest, AMegabyteBlobRowSurvivesTheApply) {
  // A megabyte each way under a thread sanitizer on a busy machine may take
  // longer than the fixture's timeout, which is meant for quick requests.
  Session->SetRemoteTimeout(120);
  Other->SetRemoteTimeout(120);
  Exec(Db, "CREATE TABLE Big (ID INTEGER PRIMARY KEY, Data BLOB)");
  // 1 << 20 is 1048576 bytes.
  std::string big(1 << 20, '\0');
  // Fills the buffer with a varying pattern: i = 1 gives 7919 >> 5 = 247 and i = 2 gives 15838 >>
  // 5 = 494, which becomes 238 as a char. A cut-off or shifted copy therefore compares unequal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 5);

  TBRNRemoteCursor& cursor = Open(Db, "Big");
  TBRNCursor* cache = cursor.StartCachedUpdates();
  std::unique_ptr<TBRNCursorRow> row = cache->CreateRow();
  cache->InitializeRow(*row);
  Value(*row, "ID").SetAsInteger(1);
  Value(*row, "Data").SetAsBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  ASSERT_TRUE(cache->InsertRow(*row));
  cursor.ApplyCachedUpdates(false);

  // Read back through the other session, so the bytes must have crossed to the server and
  // returned.
  TBRNRemoteCursor& seen = Open(OtherDb, "Big");
  std::unique_ptr<TBRNCursorRow> copy = seen.CreateRow();
  ASSERT_TRUE(seen.FirstRow());
  seen.GetCurrentRow(*copy, false);
  TBRNBytes bytes = Value(*copy, "Data").GetAsBytes();
  // Compares all 1048576 bytes as strings, so any lost or reordered block fails the test.
  EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == big) << "the BLOB differs";
  delete &seen;
}

// Requests whose update stream does not fit the bytes that arrived are
// refused before anything is applied.
TEST_F(RemoteCachedUpdatesTest, AStreamLongerThanTheRequestIsRefused) {
  TBRNRemoteCursor& cursor = Open(Db, "Items");
  auto* cache = dynamic_cast<TBRNLocalCursor*>(cursor.StartCachedUpdates());
  ASSERT_NE(cache, nullptr);
  Update(*cache, 2, 99);
  TBRNMemoryStream updates;
  // Serializes the cache's single edit into updates; its byte count becomes the stream that each
  // crafted request carries.
  Session->GetCachedUpdatesManager().SaveCachedUpdates(*cache, updates, false);
  const auto size = int32_t(updates.GetSize());
  ASSERT_GT(size, 0);

  // Length is the stream length the request declares, and WithPosition says whether the position
  // fields follow the stream bytes.
  struct Case {
    const char* Name;
    int32_t Length;
    bool WithPosition;
  };
  for (const Case& c : {Case{"beyond the end", size + 1000, true},
                        Case{"position missing", size, false}, Case{"negative", -1, true}}) {
    SCOPED_TRACE(c.Name);
    const int32_t error = ErrorOf([&] {
      // The request is written by hand in this order: server handle, a boolean, the declared
      // length, the stream bytes, then the bookmark, two booleans and the integer 1.
      TBRNRemoteCall call(*Session, kOpApplyCachedUpdates);
      TBRNMemoryStream& out = call.Request();
      out.WriteInteger(cursor.GetServerHandle());
      out.WriteBoolean(false);
      out.WriteInteger(c.Length);
      out.Write(updates.GetMemory(), size);
      if (c.WithPosition) {
        TBRNContainedBookmarkValues(&cursor).SaveToStream(out);
        out.WriteBoolean(false);
        out.WriteBoolean(false);
        out.WriteInteger(1);
      }
      call.Execute();
    });
    // Every case must fail with the same code, 1103, and the other session must still see the
    // initial rows.
    EXPECT_EQ(error, 1103);
    EXPECT_EQ(SeenByOther(), initial);
  }
  // The refused requests left the cache's edit in place, so a normal apply still sets row 2's Qty
  // to 99.
  cursor.ApplyCachedUpdates(false);
  EXPECT_EQ(SeenByOther().at(1), "2 two 99");
}

}  // namespace
}  // namespace brn
