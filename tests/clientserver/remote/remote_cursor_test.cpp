// The remote cursor against a real server: rows and BLOBs written through
// it, the block of rows that serves moves without requests, the requests
// each operation costs (counted in the session's trace), and a 1 MB BLOB
// through the cursor stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/remote/remote_cursor.h"
#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/remote/remote_test_support.h"
#include "foundation/core/memory_stream.h"
#include "foundation/text/exception.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "storage/cursors/cursor_columns.h"

namespace brn {
namespace {

// The BLOB of row id: long enough to take a chain of blocks, different per
// row.
std::string BlobOf(int32_t id) {
  std::string text = "blob " + std::to_string(id) + ":";
  while (text.size() < 3000) text += char('a' + id % 26);
  return text;
}

void SetBlob(TBRNValue& value, const std::string& data) {
  value.SetAsBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string BlobText(TBRNValue& value) {
  TBRNBytes bytes = value.GetAsBytes();
  return std::string(bytes.begin(), bytes.end());
}

class RemoteCursorTest : public test::RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    Db = OpenTestDatabase();
    ASSERT_NE(Db, nullptr);
  }

  // A cursor on table, ordered by its primary key.
  TBRNRemoteCursor& Open(const std::string& table) {
    TBRNCursor* cursor = Db->OpenTable("", table, false, false);
    auto* remote = dynamic_cast<TBRNRemoteCursor*>(cursor);
    if (remote == nullptr) throw std::logic_error("not a remote cursor");
    TBRNCursorIndexes& indexes = remote->GetIndexes();
    for (int32_t i = 0; i < indexes.Count(); ++i)
      if (indexes.GetItem(i)->IndexType == kIndexPrimaryKey) remote->SetActiveIndex(i);
    return *remote;
  }

  static int32_t ColumnOf(TBRNCursor& cursor, const std::string& name) {
    TBRNColumns& columns = cursor.GetTableColumns();
    for (int32_t i = 0; i < columns.Count(); ++i)
      if (columns.GetItem(i)->Name == name) return i;
    throw std::invalid_argument("no column " + name);
  }
  static TBRNValue& Value(TBRNCursorRow& row, const std::string& name) {
    return *row.Values.GetItem(ColumnOf(row.GetCursor(), name));
  }

  // Items (ID primary key, Name, Data BLOB) with rows 1..count inserted
  // through a remote cursor.
  void MakeItems(int32_t count) {
    Exec(Db, "CREATE TABLE Items (ID INTEGER PRIMARY KEY, Name VARCHAR(20), Data BLOB)");
    TBRNRemoteCursor& cursor = Open("Items");
    std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
    for (int32_t id = 1; id <= count; ++id) {
      cursor.InitializeRow(*row);
      Value(*row, "ID").SetAsInteger(id);
      Value(*row, "Name").SetAsString("item " + std::to_string(id));
      SetBlob(Value(*row, "Data"), BlobOf(id));
      ASSERT_TRUE(cursor.InsertRow(*row)) << id;
    }
    delete &cursor;
  }

  // Requests of the codes sent since the last Mark.
  void Mark() { marks = Traces().size(); }
  int32_t SentSinceMark(std::initializer_list<int32_t> codes) {
    std::vector<TBRNRemoteSessionTrace> traces = Traces();
    int32_t count = 0;
    for (size_t i = marks; i < traces.size(); ++i) {
      if (traces[i].ReplyCode != -1) continue;
      for (int32_t code : codes)
        if (traces[i].RequestCode == code) ++count;
    }
    return count;
  }
  int32_t AnySentSinceMark() {
    std::vector<TBRNRemoteSessionTrace> traces = Traces();
    int32_t count = 0;
    for (size_t i = marks; i < traces.size(); ++i)
      if (traces[i].ReplyCode == -1) ++count;
    return count;
  }

  TBRNDatabaseManager* Db = nullptr;
  size_t marks = 0;
};

TEST_F(RemoteCursorTest, ThousandRowsWithBlobsComeBackInElevenFetches) {
  MakeItems(1000);
  TBRNRemoteCursor& cursor = Open("Items");
  cursor.RowsPerBlock = 100;
  std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();

  Mark();
  int32_t expected = 1;
  for (cursor.FirstRow(); !cursor.GetEof(); cursor.NextRow()) {
    cursor.GetCurrentRow(*row, false);
    ASSERT_EQ(Value(*row, "ID").GetAsInteger(), expected);
    ASSERT_EQ(Value(*row, "Name").GetAsString(), "item " + std::to_string(expected));
    ++expected;
  }
  EXPECT_EQ(expected, 1001);
  // First Row, nine Next Rows at the end of each block and the one that
  // finds the end.
  EXPECT_LE(SentSinceMark({kOpFirstRow, kOpStepNext, kOpStepPrior, kOpLastRow}), 11);
  EXPECT_EQ(SentSinceMark({kOpReadBlob}), 0) << "BLOBs are read only when asked for";

  // Every BLOB comes back whole through Read BLOB.
  for (int32_t id : {1, 2, 100, 101, 999, 1000}) {
    TBRNContainedCursorKeyValues key(&cursor);
    key.GetItem(0)->SetAsInteger(id);
    ASSERT_TRUE(cursor.FindRowByKey(key, false, false)) << id;
    cursor.GetCurrentRow(*row, false);
    EXPECT_EQ(BlobText(Value(*row, "Data")), BlobOf(id)) << id;
  }
}

TEST_F(RemoteCursorTest, MovesInsideTheBlockSendNothing) {
  MakeItems(30);
  struct Case {
    const char* name;
    int32_t rowsPerBlock;
    // What the case does after LastRow, and the ID it lands on.
    std::function<void(TBRNRemoteCursor&)> move;
    int32_t id;
    int32_t requests;
  };
  const std::vector<Case> cases = {
      {"PriorRow after LastRow, 10 per block", 10, [](TBRNRemoteCursor& c) { c.PriorRow(); }, 29,
       0},
      {"PriorRow after LastRow, 1 per block", 1, [](TBRNRemoteCursor& c) { c.PriorRow(); }, 29, 1},
      {"nine PriorRows after LastRow, 10 per block", 10,
       [](TBRNRemoteCursor& c) {
         for (int i = 0; i < 9; ++i) c.PriorRow();
       },
       21, 0},
      {"the tenth PriorRow leaves the block", 10,
       [](TBRNRemoteCursor& c) {
         for (int i = 0; i < 10; ++i) c.PriorRow();
       },
       20, 1},
      {"GetCurrentRow without ForUpdate", 1,
       [](TBRNRemoteCursor& c) {
         std::unique_ptr<TBRNCursorRow> row = c.CreateRow();
         c.GetCurrentRow(*row, false);
       },
       30, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TBRNRemoteCursor& cursor = Open("Items");
    cursor.RowsPerBlock = test.rowsPerBlock;
    cursor.LastRow();
    Mark();
    test.move(cursor);
    EXPECT_EQ(AnySentSinceMark(), test.requests);
    std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
    cursor.ReadRow(*row);
    EXPECT_EQ(Value(*row, "ID").GetAsInteger(), test.id);
    delete &cursor;
  }
}

TEST_F(RemoteCursorTest, AResultReadToItsEndAsksNoMoreThanItsBlocks) {
  // A block of an execution's result shorter than the rows asked for ends
  // the result: the step past its last row answers the end without a
  // request, as the server would (the same flags and the same row stood
  // on). A full block cannot say, and the step asks. The first block asks
  // one row more than a block of one, so that a one-row result read to its
  // end, as an application reads a point select, costs no second request.
  // Backward blocks never end the result.
  MakeItems(3);
  std::unique_ptr<TBRNStatementManager> select(
      Db->PrepareStatement("SELECT ID, Name FROM Items WHERE ID <= ?"));
  struct Case {
    int32_t rows;
    int32_t rowsPerBlock;
    // Next Row requests to read the result from FirstRow to Eof.
    int32_t steps;
  };
  const std::vector<Case> cases = {
      {1, 10, 0}, {1, 1, 0}, {3, 10, 0}, {3, 3, 1}, {3, 2, 1}, {3, 1, 3}, {0, 10, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.rows) + " rows, " + std::to_string(test.rowsPerBlock) +
                 " per block");
    select->Params->GetItem(0)->SetAsInteger(test.rows);
    std::unique_ptr<TBRNCursor> result(select->ExecuteStatement());
    ASSERT_NE(result, nullptr);
    dynamic_cast<TBRNRemoteCursor&>(*result).RowsPerBlock = test.rowsPerBlock;
    std::unique_ptr<TBRNCursorRow> row = result->CreateRow();
    std::vector<int32_t> ids;
    result->FirstRow();
    Mark();
    while (!result->GetEof()) {
      result->ReadRow(*row);
      ids.push_back(Value(*row, "ID").GetAsInteger());
      result->NextRow();
    }
    EXPECT_EQ(SentSinceMark({212}), test.steps);
    EXPECT_EQ(int32_t(ids.size()), test.rows);
    if (test.rows == 0) continue;
    // At the end: standing on the last row, as after the server's answer.
    EXPECT_TRUE(result->GetEof());
    EXPECT_FALSE(result->GetBof());
    result->ReadRow(*row);
    EXPECT_EQ(Value(*row, "ID").GetAsInteger(), test.rows);
    Mark();
    result->NextRow();
    EXPECT_TRUE(result->GetEof());
    result->ReadRow(*row);
    EXPECT_EQ(Value(*row, "ID").GetAsInteger(), test.rows);
    // Back from the end, and a backward block that is short at the start.
    result->PriorRow();
    EXPECT_FALSE(result->GetEof());
    result->LastRow();
    result->ReadRow(*row);
    EXPECT_EQ(Value(*row, "ID").GetAsInteger(), test.rows);
    result->FirstRow();
    result->NextRow();
    EXPECT_EQ(result->GetEof(), test.rows == 1);
  }

  // A table cursor asks at its end whatever its block says: it shows the
  // rows added since.
  TBRNRemoteCursor& table = Open("Items");
  table.RowsPerBlock = 10;
  table.FirstRow();
  Mark();
  while (!table.GetEof()) table.NextRow();
  EXPECT_EQ(SentSinceMark({212}), 1);
  delete &table;
}

// A built result without ORDER BY keeps no index: its rows read back in
// the order written, and the server returns to the client's row by its
// bookmark (the row ID) before each block. Read forward and backward in
// blocks of every size, every row comes once and in order.
TEST_F(RemoteCursorTest, ABuiltResultWithoutAnIndexReadsWholeInManyBlocks) {
  constexpr int32_t kRows = 23;
  MakeItems(kRows);
  // Sources without a key: the result's rows have no order but their own.
  Exec(Db, "CREATE TABLE Plain (ID INTEGER, Name VARCHAR(20))");
  Exec(Db, "INSERT INTO Plain SELECT ID, Name FROM Items");
  std::unique_ptr<TBRNStatementManager> select(Db->PrepareStatement(
      "SELECT a.ID, b.Name FROM Plain a, Plain b WHERE b.ID = a.ID AND a.ID > 0"));
  std::vector<int32_t> all;
  for (int32_t id = 1; id <= kRows; ++id) all.push_back(id);
  for (int32_t rowsPerBlock : {1, 2, 5, 22, 23, 40}) {
    SCOPED_TRACE(std::to_string(rowsPerBlock) + " per block");
    std::unique_ptr<TBRNCursor> result(select->ExecuteStatement());
    ASSERT_NE(result, nullptr);
    dynamic_cast<TBRNRemoteCursor&>(*result).RowsPerBlock = rowsPerBlock;
    std::unique_ptr<TBRNCursorRow> row = result->CreateRow();
    auto id = [&] {
      result->ReadRow(*row);
      return Value(*row, "ID").GetAsInteger();
    };
    std::vector<int32_t> forward;
    for (result->FirstRow(); !result->GetEof(); result->NextRow()) forward.push_back(id());
    EXPECT_EQ(result->GetActiveIndex(), -1);
    std::sort(forward.begin(), forward.end());
    EXPECT_EQ(forward, all);
    std::vector<int32_t> backward;
    for (result->LastRow(); !result->GetBof(); result->PriorRow()) backward.push_back(id());
    std::sort(backward.begin(), backward.end());
    EXPECT_EQ(backward, all);
    // Back and forth across a block's edge: each step meets the row next
    // to the one before.
    result->FirstRow();
    std::vector<int32_t> order;
    for (; !result->GetEof(); result->NextRow()) order.push_back(id());
    result->FirstRow();
    for (size_t i = 1; i < order.size(); ++i) {
      result->NextRow();
      ASSERT_EQ(id(), order[i]) << i;
      result->PriorRow();
      ASSERT_EQ(id(), order[i - 1]) << i;
      result->NextRow();
    }
  }
}

// Table cursors and statement results live side by side, made and freed in
// turn (a new cursor takes over the block buffers a freed one leaves), with
// blocks of different sizes: each walks its own rows, and the steps inside
// a block send nothing.
TEST_F(RemoteCursorTest, CursorsMadeAndFreedInTurnEachWalkTheirOwnRows) {
  constexpr int32_t kRows = 40;
  MakeItems(kRows);
  std::unique_ptr<TBRNStatementManager> select(
      Db->PrepareStatement("SELECT ID, Name FROM Items ORDER BY ID"));
  struct Walker {
    std::unique_ptr<TBRNCursor> cursor;
    int32_t id;
  };
  std::vector<Walker> walkers;
  auto expectAt = [&](Walker& walker) {
    std::unique_ptr<TBRNCursorRow> row = walker.cursor->CreateRow();
    walker.cursor->ReadRow(*row);
    EXPECT_EQ(Value(*row, "ID").GetAsInteger(), walker.id);
    EXPECT_EQ(Value(*row, "Name").GetAsString(), "item " + std::to_string(walker.id));
  };
  for (int32_t round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const int32_t rowsPerBlock = 1 + (round * 5) % 12;
    std::unique_ptr<TBRNCursor> cursor;
    if (round % 2 == 0)
      cursor.reset(&Open("Items"));
    else
      cursor.reset(select->ExecuteStatement());
    ASSERT_NE(cursor, nullptr);
    dynamic_cast<TBRNRemoteCursor&>(*cursor).RowsPerBlock = rowsPerBlock;
    ASSERT_TRUE(cursor->FirstRow());
    walkers.push_back({std::move(cursor), 1});
    for (Walker& walker : walkers) {
      const int32_t block = dynamic_cast<TBRNRemoteCursor&>(*walker.cursor).RowsPerBlock;
      for (int32_t step = 0; step <= round % 3 && walker.id < kRows; ++step) {
        // The row after the last of a block comes with a request.
        const bool inBlock = walker.id % block != 0;
        Mark();
        walker.cursor->NextRow();
        ++walker.id;
        if (inBlock) {
          EXPECT_EQ(AnySentSinceMark(), 0) << walker.id;
        }
      }
    }
    for (Walker& walker : walkers) expectAt(walker);
    // The oldest goes, so that the next cursor takes over its buffers.
    if (walkers.size() > 2) walkers.erase(walkers.begin());
  }
  for (Walker& walker : walkers) {
    while (walker.id < kRows) {
      walker.cursor->NextRow();
      ++walker.id;
    }
    expectAt(walker);
    walker.cursor->NextRow();
    EXPECT_TRUE(walker.cursor->GetEof());
  }
}

TEST_F(RemoteCursorTest, AFreeIsAnsweredWithTheNextRequestWhateverEitherSays) {
  // A freed cursor's request goes ahead of the session's next request (or
  // at once) and its reply is read with that request: every caller must
  // still get its own answer,
  // also when the free is refused or the request after it fails.
  MakeItems(3);
  std::unique_ptr<TBRNStatementManager> select(
      Db->PrepareStatement("SELECT ID, Name FROM Items WHERE ID = ?"));
  std::unique_ptr<TBRNStatementManager> duplicate(
      Db->PrepareStatement("INSERT INTO Items (ID, Name) VALUES (1, 'again')"));
  // The name of row id, read through a cursor freed on the way out.
  auto nameOf = [&](int32_t id) {
    select->Params->GetItem(0)->SetAsInteger(id);
    std::unique_ptr<TBRNCursor> cursor(select->ExecuteStatement());
    if (!cursor || !cursor->FirstRow() || cursor->GetEof()) return std::string("(none)");
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    cursor->ReadRow(*row);
    return Value(*row, "Name").GetAsString();
  };
  // The error of the duplicate INSERT.
  auto duplicateError = [&] {
    try {
      duplicate->ExecuteStatement();
    } catch (const EBRNException& error) {
      return std::to_string(error.ErrorCode) + " " + error.ErrorMessage;
    }
    return std::string("no error");
  };
  const std::string ownError = duplicateError();
  ASSERT_NE(ownError, "no error");

  struct Case {
    const char* name;
    // Run after a cursor of row 1 was freed.
    std::function<void()> next;
  };
  const std::vector<Case> cases = {
      {"a select", [&] { EXPECT_EQ(nameOf(2), "item 2"); }},
      {"a failing insert", [&] { EXPECT_EQ(duplicateError(), ownError); }},
      {"a refused free, then a failing insert and a select",
       [&] {
         Session->SendFree(184, 4000);  // no cursor has this handle: 1103
         EXPECT_EQ(duplicateError(), ownError);
         EXPECT_EQ(nameOf(3), "item 3");
       }},
      {"a free of a cursor never read, then a select", [&] {
         select->Params->GetItem(0)->SetAsInteger(2);
         delete select->ExecuteStatement();
         EXPECT_EQ(nameOf(2), "item 2");
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_EQ(nameOf(1), "item 1");
    test.next();
    // The last free is still unanswered; the failing insert reads its reply.
    EXPECT_EQ(duplicateError(), ownError);
    EXPECT_EQ(ServerCursorCount(*Session), 0) << "every freed cursor is gone on the server";
  }
}

TEST_F(RemoteCursorTest, AResultCursorsFreeGoesWithTheNextRequest) {
  // The free of an execution's result goes out with the session's next
  // request, not alone; that of a table cursor, which may hold a table
  // lock, and of a cursor holding row locks goes at once. Re-executions
  // with other keys show their own rows whether earlier results are still
  // open or were freed.
  MakeItems(4);
  std::unique_ptr<TBRNStatementManager> select(
      Db->PrepareStatement("SELECT ID, Name FROM Items WHERE ID = ?"));
  auto run = [&](int32_t id) {
    select->Params->GetItem(0)->SetAsInteger(id);
    return std::unique_ptr<TBRNCursor>(select->ExecuteStatement());
  };
  auto nameAt = [&](TBRNCursor& cursor) {
    if (!cursor.FirstRow() || cursor.GetEof()) return std::string("(none)");
    std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
    cursor.ReadRow(*row);
    return Value(*row, "Name").GetAsString();
  };
  std::unique_ptr<TBRNCursor> first = run(1);
  std::unique_ptr<TBRNCursor> second = run(2);
  EXPECT_EQ(nameAt(*first), "item 1");
  EXPECT_EQ(nameAt(*second), "item 2");
  EXPECT_EQ(ServerCursorCount(*Session), 2);
  first.reset();
  EXPECT_EQ(ServerCursorCount(*Session), 2) << "the free waits for the next request";
  std::unique_ptr<TBRNCursor> third = run(3);
  EXPECT_EQ(ServerCursorCount(*Session), 2) << "the free went with the execution";
  EXPECT_EQ(nameAt(*third), "item 3");
  EXPECT_EQ(nameAt(*second), "item 2");
  second.reset();
  third.reset();
  std::unique_ptr<TBRNCursor> fourth = run(4);
  EXPECT_EQ(nameAt(*fourth), "item 4");
  EXPECT_EQ(ServerCursorCount(*Session), 1);
  fourth.reset();

  // Freed at once, without another request: a table cursor, and a result
  // cursor with a row lock. The server serves the free on its own time.
  auto noneWithin2s = [&] {
    for (int i = 0; i < 400 && ServerCursorCount(*Session) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ServerCursorCount(*Session) == 0;
  };
  TBRNRemoteCursor& table = Open("Items");
  table.FirstRow();
  EXPECT_EQ(ServerCursorCount(*Session), 1) << "the held free went with the Open Table";
  delete &table;
  EXPECT_TRUE(noneWithin2s());
  std::unique_ptr<TBRNCursor> locked = run(2);
  ASSERT_TRUE(locked->FirstRow());
  std::unique_ptr<TBRNCursorRow> row = locked->CreateRow();
  locked->ReadRow(*row);
  locked->LockRow(*row, -1, -1);
  locked.reset();
  EXPECT_TRUE(noneWithin2s());
}

// A result the client switched to another index (Set Active Index) and
// freed goes back to its statement on the server: the next execution
// still shows the query's own order. A data change through the statement
// reports no execution result.
TEST_F(RemoteCursorTest, AReExecutedQueryKeepsItsOrderAfterTheClientSwitchedTheIndex) {
  MakeItems(12);
  Exec(Db, "CREATE INDEX ByName ON Items (Name)");
  std::unique_ptr<TBRNStatementManager> select(
      Db->PrepareStatement("SELECT ID, Name FROM Items WHERE ID >= ? ORDER BY ID"));
  auto ids = [&](TBRNCursor& cursor) {
    std::vector<int32_t> seen;
    std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
    for (bool on = cursor.FirstRow(); on && !cursor.GetEof(); on = cursor.NextRow()) {
      cursor.ReadRow(*row);
      seen.push_back(Value(*row, "ID").GetAsInteger());
    }
    return seen;
  };
  const std::vector<int32_t> byId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    select->Params->GetItem(0)->SetAsInteger(1);
    std::unique_ptr<TBRNCursor> cursor(select->ExecuteStatement());
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(ids(*cursor), byId);
    TBRNCursorIndexes& indexes = cursor->GetIndexes();
    for (int32_t i = 0; i < indexes.Count(); ++i)
      if (indexes.GetItem(i)->Name == "ByName") cursor->SetActiveIndex(i);
    // "item 1", "item 10", "item 11", "item 12", "item 2", ...
    EXPECT_EQ(ids(*cursor), (std::vector<int32_t>{1, 10, 11, 12, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
  std::unique_ptr<TBRNStatementManager> update(
      Db->PrepareStatement("UPDATE Items SET Name = Name WHERE ID = ?"));
  update->Params->GetItem(0)->SetAsInteger(3);
  EXPECT_EQ(update->ExecuteStatement(), nullptr);
  EXPECT_EQ(update->GetRowsAffected(), 1);
  EXPECT_FALSE(update->GetExecutionResult());
}

TEST_F(RemoteCursorTest, EveryWayOfFreeingARemoteCursorFreesItOnTheServer) {
  // Taken out of the database's cursor table first, a cursor has no handle
  // there any more; its server cursor is freed all the same, so that a
  // client freeing its cursors that way never fills the server's table.
  MakeItems(2);
  std::unique_ptr<TBRNStatementManager> select(
      Db->PrepareStatement("SELECT ID, Name FROM Items WHERE ID = ?"));
  struct Way {
    const char* name;
    std::function<void(TBRNCursor*)> free;
  };
  const std::vector<Way> ways = {
      {"delete", [](TBRNCursor* cursor) { delete cursor; }},
      {"TakeObject(...).reset()",
       [&](TBRNCursor* cursor) { Db->Cursors.TakeObject(cursor).reset(); }},
      {"RemoveObject, then delete",
       [&](TBRNCursor* cursor) {
         Db->Cursors.RemoveObject(cursor, false);
         delete cursor;
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    for (int32_t i = 0; i < 3; ++i) {
      select->Params->GetItem(0)->SetAsInteger(1 + i % 2);
      TBRNCursor* result = select->ExecuteStatement();
      ASSERT_NE(result, nullptr);
      ASSERT_TRUE(result->FirstRow());
      way.free(result);
      TBRNRemoteCursor& table = Open("Items");
      table.FirstRow();
      way.free(&table);
    }
    // The frees of results go with the next request; that of a table
    // cursor at once, served on the server's own time.
    Exec(Db, "SELECT COUNT(*) FROM Items");
    for (int i = 0; i < 400 && ServerCursorCount(*Session) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ServerCursorCount(*Session), 0);
  }
}

TEST_F(RemoteCursorTest, TheSessionKnowsWhichServerCursorsItsCursorsHold) {
  // Whether a cursor of the session holds a server handle decides whether a
  // freed result's handle may be served ahead or freed; it must find every
  // open cursor, among few and among many (past a few hundred handles), also
  // after most of them were freed, and no freed one.
  MakeItems(2);
  std::unique_ptr<TBRNStatementManager> select(
      Db->PrepareStatement("SELECT ID, Name FROM Items WHERE ID = ?"));
  for (const int count : {3, 300}) {
    std::vector<std::unique_ptr<TBRNCursor>> open;
    std::vector<int32_t> handles;
    for (int i = 0; i < count; ++i) {
      select->Params->GetItem(0)->SetAsInteger(1 + i % 2);
      open.emplace_back(select->ExecuteStatement());
      auto* remote = dynamic_cast<TBRNRemoteCursor*>(open.back().get());
      ASSERT_NE(remote, nullptr);
      handles.push_back(remote->GetServerHandle());
    }
    for (int i = 0; i < count; ++i)
      EXPECT_TRUE(Session->HoldsServerCursor(handles[size_t(i)])) << count << " cursor " << i;
    // The last one stays open, at the highest handle given.
    for (int i = 0; i + 1 < count; ++i) open[size_t(i)].reset();
    for (int i = 0; i + 1 < count; ++i)
      EXPECT_FALSE(Session->HoldsServerCursor(handles[size_t(i)])) << count << " freed " << i;
    EXPECT_TRUE(Session->HoldsServerCursor(handles.back())) << count;
    ASSERT_TRUE(open.back()->FirstRow());
    open.clear();
    EXPECT_FALSE(Session->HoldsServerCursor(handles.back())) << count;
  }
}

TEST_F(RemoteCursorTest, StepsWithoutReadingContinueFromTheRowTheCursorStandsOn) {
  // A caller that moves without reading each row (counting, skipping) must
  // not make the next block start from an older row.
  MakeItems(250);
  TBRNRemoteCursor& cursor = Open("Items");
  cursor.RowsPerBlock = 100;
  cursor.FirstRow();
  for (int i = 0; i < 150; ++i) cursor.NextRow();
  std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
  cursor.GetCurrentRow(*row, false);
  EXPECT_EQ(Value(*row, "ID").GetAsInteger(), 151);
  for (int i = 0; i < 120; ++i) cursor.PriorRow();
  cursor.GetCurrentRow(*row, false);
  EXPECT_EQ(Value(*row, "ID").GetAsInteger(), 31);
}

TEST_F(RemoteCursorTest, EditingTheCurrentRow) {
  MakeItems(5);
  TBRNRemoteCursor& cursor = Open("Items");
  std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
  TBRNContainedCursorKeyValues key(&cursor);
  key.GetItem(0)->SetAsInteger(3);
  ASSERT_TRUE(cursor.FindRowByKey(key, false, false));

  // Read for an edit: one request, which locks the row on the server.
  cursor.GetCurrentRow(*row, false);
  Mark();
  cursor.GetCurrentRow(*row, true);
  EXPECT_EQ(SentSinceMark({kOpGetCurrentRow}), 1);
  Value(*row, "Name").SetAsString("renamed");
  ASSERT_TRUE(cursor.UpdateRow(*row));
  EXPECT_EQ(Value(*row, "Name").GetAsString(), "renamed");
  EXPECT_EQ(BlobText(Value(*row, "Data")), BlobOf(3)) << "an unchanged BLOB stays";

  cursor.GetCurrentRow(*row, true);
  ASSERT_TRUE(cursor.DeleteRow(*row));
  EXPECT_EQ(cursor.GetRowCount(), 4);
  EXPECT_EQ(Exec(Db, "UPDATE Items SET Name = Name WHERE Name = 'renamed'"), 0);
}

// A row object never read before still gets the row the cursor stands on
// for update: the request names that row, not the empty one passed in.
TEST_F(RemoteCursorTest, ReadingForUpdateIntoAFreshRowTakesTheCurrentRow) {
  MakeItems(3);
  TBRNRemoteCursor& cursor = Open("Items");
  ASSERT_TRUE(cursor.FirstRow());
  cursor.NextRow();
  std::unique_ptr<TBRNCursorRow> fresh = cursor.CreateRow();
  cursor.GetCurrentRow(*fresh, true);
  EXPECT_EQ(Value(*fresh, "ID").GetAsInteger(), 2);
  Value(*fresh, "Name").SetAsString("fresh");
  ASSERT_TRUE(cursor.UpdateRow(*fresh));
  EXPECT_EQ(Exec(Db, "UPDATE Items SET Name = Name WHERE ID = 2 AND Name = 'fresh'"), 1);
}

TEST_F(RemoteCursorTest, RangesFiltersAndSearchesLandWhereTheServerPutsThem) {
  MakeItems(40);
  TBRNRemoteCursor& cursor = Open("Items");
  cursor.RowsPerBlock = 10;
  std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
  auto currentID = [&] {
    cursor.GetCurrentRow(*row, false);
    return Value(*row, "ID").GetAsInteger();
  };
  TBRNFilterHandle filter = 0;
  struct Case {
    const char* name;
    std::function<void()> operation;
    // The ID the cursor stands on afterwards, the rows it shows, and its
    // ranged and filtered flags (a range filters too).
    int32_t id;
    int32_t rows;
    bool ranged;
    bool filtered;
  };
  const std::vector<Case> cases = {
      {"range 10 to 20",
       [&] {
         TBRNContainedCursorKeyValues start(&cursor), end(&cursor);
         start.GetItem(0)->SetAsInteger(10);
         end.GetItem(0)->SetAsInteger(20);
         cursor.SetRange(start, end);
         EXPECT_EQ(cursor.GetRangeStartValues()->GetItem(0)->GetAsInteger(), 10);
         cursor.LastRow();
       },
       20, 11, true, true},
      {"range cancelled",
       [&] {
         cursor.CancelRange();
         EXPECT_TRUE(cursor.GetRangeEndValues()->GetItem(0)->GetNull());
         cursor.FirstRow();
       },
       1, 40, false, false},
      {"filter ID > 35 activated",
       [&] {
         filter = cursor.CreateFilter("ID > 35", false, false, false);
         cursor.ActivateFilter(filter);
         cursor.FirstRow();
       },
       36, 5, false, true},
      {"filter deactivated and dropped",
       [&] {
         cursor.DeactivateFilter(filter);
         cursor.DropFilter(filter);
         cursor.LastRow();
       },
       40, 40, false, false},
      {"locate by name",
       [&] {
         std::unique_ptr<TBRNMappedCursorColumns> columns = cursor.CreateMappedColumns("Name");
         TBRNContainedCursorColumnValues values(*columns);
         values.GetItem(0)->SetAsString("item 17");
         EXPECT_TRUE(cursor.LocateRow(*columns, values, 0, false));
       },
       17, 40, false, false},
      {"row number of another row",
       [&] {
         cursor.FirstRow();
         const int32_t number = cursor.GetRowNumber();
         cursor.LastRow();
         cursor.SetToRowNumber(number);
       },
       1, 40, false, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    test.operation();
    EXPECT_EQ(currentID(), test.id);
    EXPECT_EQ(cursor.GetRowCount(), test.rows);
    EXPECT_EQ(cursor.GetRanged(), test.ranged);
    EXPECT_EQ(cursor.GetFiltered(), test.filtered);
  }
  EXPECT_THROW(cursor.DropFilter(filter), EBRNException) << "a dropped filter is gone";

  cursor.EmptyCursor(false);
  EXPECT_EQ(cursor.GetRowCount(), 0);
  EXPECT_TRUE(cursor.FirstRow());
  EXPECT_TRUE(cursor.GetBof() && cursor.GetEof());
}

TEST_F(RemoteCursorTest, FiltersUnknownToTheCursorAreRefusedBeforeAnyRequest) {
  MakeItems(1);
  TBRNRemoteCursor& cursor = Open("Items");
  Mark();
  for (auto operation : {&TBRNCursor::DropFilter, &TBRNCursor::ActivateFilter,
                         &TBRNCursor::DeactivateFilter}) {
    try {
      (cursor.*operation)(7);
      ADD_FAILURE() << "an unknown filter was taken";
    } catch (const EBRNException& error) {
      EXPECT_EQ(error.ErrorCode, kFilterErrorCode);
      EXPECT_NE(std::string(error.what()).find("Filter not found"), std::string::npos);
    }
  }
  EXPECT_EQ(AnySentSinceMark(), 0);
}

TEST_F(RemoteCursorTest, MegabyteBlobRowSurvivesTheCursorStream) {
  Exec(Db, "CREATE TABLE Big (ID INTEGER PRIMARY KEY, Data BLOB)");
  Exec(Db, "CREATE TABLE Copy (ID INTEGER PRIMARY KEY, Data BLOB)");
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 5);

  TBRNRemoteCursor& source = Open("Big");
  std::unique_ptr<TBRNCursorRow> row = source.CreateRow();
  source.InitializeRow(*row);
  Value(*row, "ID").SetAsInteger(1);
  SetBlob(Value(*row, "Data"), big);
  ASSERT_TRUE(source.InsertRow(*row));

  TBRNMemoryStream stream;
  stream.WriteInteger(-1);  // the stream goes behind what is there
  source.SaveToStream(stream);
  EXPECT_GT(stream.GetSize(), int64_t(1 << 20));

  TBRNRemoteCursor& target = Open("Copy");
  stream.SetPosition(4);
  target.LoadFromStream(stream);
  EXPECT_EQ(stream.GetPosition(), stream.GetSize());
  EXPECT_EQ(target.GetRowCount(), 1);
  std::unique_ptr<TBRNCursorRow> copy = target.CreateRow();
  target.FirstRow();
  target.GetCurrentRow(*copy, false);
  EXPECT_EQ(Value(*copy, "ID").GetAsInteger(), 1);
  EXPECT_TRUE(BlobText(Value(*copy, "Data")) == big) << "the BLOB differs";
}

}  // namespace
}  // namespace brn
