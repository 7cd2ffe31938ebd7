#include "clientserver/server/database_requests.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clientserver/server/request_dispatch.h"
#include "clientserver/server/wire_database.h"
#include "foundation/text/number_text.h"

namespace brn {
namespace {

using test::WireClient;
using test::WireCursorShape;

// The in-memory database with T (IDs 1-3).
class DatabaseRequestsTest : public test::WireDatabaseTest {
 protected:
  void SetUp() override {
    WireDatabaseTest::SetUp();
    Exec(client, database, "CREATE TABLE T (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
    for (int32_t id = 1; id <= 3; ++id)
      Exec(client, database, "INSERT INTO T VALUES (" + IntegerToString(id) + ", 'n')");
  }

  int32_t CountRows(WireClient& c, int32_t db) {
    const int32_t statement = Prepare(c, db, "SELECT * FROM T");
    EXPECT_EQ(Execute(c, statement), 0);
    TBRNParamValues output;
    output.LoadOutputParams(c.ReplyStream());
    c.ReadBool();
    c.ReadStr();
    const int32_t rows = c.ReadInt32();
    c.Begin(252);
    c.Int32(statement);
    EXPECT_EQ(c.Call(), 0);
    return rows;
  }

  int32_t Transaction(WireClient& c, int32_t code, bool forceFlush = false,
                      bool flushOnly = false) {
    c.Begin(code);
    c.Int32(database);
    if (code == 40) {
      c.Int32(0);
      if (c.ClientVersion >= 20300) c.Int32(-1);
    }
    if (code == 41) {
      c.Bool(forceFlush);
      c.Bool(flushOnly);
    }
    return c.Call();
  }
};

// A query prepared with one parameter, run for several keys: each result
// cursor stays on the server under its handle until freed.
class ReexecutedQueryTest : public DatabaseRequestsTest {
 protected:
  void SetUp() override {
    DatabaseRequestsTest::SetUp();
    client.Begin(250);
    client.Int32(database);
    client.Str("SELECT * FROM T WHERE ID = ?");
    ASSERT_EQ(client.Call(), 0) << client.ReadError().Message;
    statement = client.ReadInt32();
    params.LoadFromStream(client.ReplyStream());
    ASSERT_EQ(params.GetCount(), 1);
  }

  // Execute Statement for key id, as a 2.14 client writes it.
  void BeginExecute(int32_t id) { BeginExecuteOf(statement, id); }
  // The same for the statement of handle which.
  void BeginExecuteOf(int32_t which, int32_t id) {
    params.GetItem(0)->SetAsInteger(id);
    client.Begin(251);
    client.Int32(which);
    client.Bool(true);
    client.Bool(false);
    client.Bool(false);
    client.Int32(0);
    client.Bool(false);
    client.Bool(false);
    client.Bool(false);
    params.SaveToStream(client.RequestStream());
  }

  // Reads an execution reply up to the result cursor's metadata lists; the
  // result cursor's handle.
  int32_t ReadExecuteHead() {
    TBRNParamValues output;
    output.LoadOutputParams(client.ReplyStream());
    client.ReadBool();
    client.ReadStr();
    client.ReadInt32();
    client.ReadInt32();
    client.ReadBool();
    const int32_t handle = client.ReadInt32();
    EXPECT_GT(handle, 0);
    client.ReadStr();
    client.ReadBool();
    client.ReadBool();
    return handle;
  }

  // Reads an execution reply; the result cursor's handle.
  int32_t ReadExecuteReply() {
    const int32_t handle = ReadExecuteHead();
    // One shape per reply: a shape is loaded once.
    shape = std::make_unique<WireCursorShape>();
    shape->Load(client.ReplyStream(), client.ClientVersion, true);
    ReadState(client);
    EXPECT_EQ(client.ReplyRemaining(), 0);
    return handle;
  }

  int32_t Run(int32_t id) {
    BeginExecute(id);
    const int32_t code = client.Call();
    EXPECT_EQ(code, 0) << (code != 0 ? client.ReadError().Message : "");
    return code == 0 ? ReadExecuteReply() : 0;
  }

  void BeginFirstRow(int32_t handle) {
    client.Begin(210);
    client.Int32(handle);
    client.Int32(5);
  }

  // The IDs of the first row block of the result cursor handle.
  std::vector<int32_t> ReadFirstRowReply() {
    ReadState(client);
    std::vector<int32_t> ids;
    const TBRNColumn& id = *static_cast<TBRNColumn*>(shape->Columns().FindByName("ID", true));
    for (const auto& entry : ReadBlock(client, *shape).Entries) ids.push_back(entry.Int32Cell(id));
    return ids;
  }

  std::vector<int32_t> Rows(int32_t handle) {
    BeginFirstRow(handle);
    const int32_t code = client.Call();
    EXPECT_EQ(code, 0) << (code != 0 ? client.ReadError().Message : "");
    return code == 0 ? ReadFirstRowReply() : std::vector<int32_t>{};
  }

  int32_t Free(int32_t handle) {
    client.Begin(184);
    client.Int32(handle);
    return client.Call();
  }

  int32_t statement = 0;
  TBRNParamValues params;
  // The columns of the last result read (every result of the query has
  // them).
  std::unique_ptr<WireCursorShape> shape;
};

// A freed result cursor goes back to its statement, which may re-key it for
// its next execution: whatever the order of executions and frees, every
// cursor shows the rows of its own execution, also one still open from
// before, and a freed handle leads nowhere.
TEST_F(ReexecutedQueryTest, EveryCursorShowsItsOwnExecution) {
  enum Op { kRun, kFree, kCheck };
  struct Step {
    Op What;
    char Cursor;  // the cursor's name in this script
    int32_t Key;  // kRun: the key; kCheck: the one row expected, 0 for none
  };
  const Step steps[] = {
      {kRun, 'a', 1},  {kRun, 'b', 2},   {kCheck, 'a', 1}, {kCheck, 'b', 2},
      {kFree, 'b', 0}, {kRun, 'c', 3},   {kCheck, 'c', 3}, {kCheck, 'a', 1},
      {kFree, 'a', 0}, {kRun, 'd', 2},   {kCheck, 'd', 2}, {kCheck, 'c', 3},
      {kFree, 'c', 0}, {kFree, 'd', 0},  {kRun, 'e', 4},   {kCheck, 'e', 0},
      {kFree, 'e', 0}, {kRun, 'f', 1},   {kRun, 'g', 3},   {kCheck, 'f', 1},
      {kCheck, 'g', 3}, {kFree, 'f', 0}, {kCheck, 'g', 3}, {kFree, 'g', 0},
  };
  std::map<char, int32_t> handles;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(1, step.Cursor) + " " + std::to_string(step.What));
    switch (step.What) {
      case kRun:
        handles[step.Cursor] = Run(step.Key);
        break;
      case kCheck: {
        const std::vector<int32_t> expected =
            step.Key == 0 ? std::vector<int32_t>{} : std::vector<int32_t>{step.Key};
        EXPECT_EQ(Rows(handles[step.Cursor]), expected);
        break;
      }
      case kFree: {
        const int32_t handle = handles[step.Cursor];
        EXPECT_EQ(Free(handle), 0);
        // Live handles may be given again; this one is gone until then.
        bool reused = false;
        for (const auto& [name, other] : handles) reused |= name != step.Cursor && other == handle;
        if (!reused) {
          BeginFirstRow(handle);
          EXPECT_EQ(client.Call(), kBRNInvalidRequestCode);
        }
        handles.erase(step.Cursor);
        break;
      }
    }
  }
  // The statement's end takes a cursor it kept with it; a cursor still open
  // goes as well.
  const int32_t open = Run(2);
  client.Begin(252);
  client.Int32(statement);
  ASSERT_EQ(client.Call(), 0);
  EXPECT_EQ(Free(open), kBRNInvalidRequestCode);
}

// The description of a re-executed query's cursor may come from what the
// session kept of an earlier one. Whatever happened in between (nothing, or
// the statement prepared again around a new or dropped index or a new
// column), it is byte for byte the description a statement prepared just
// now sends, and it shows the change.
TEST_F(ReexecutedQueryTest, ReexecutedDescriptionsAreTheOnesWrittenNow) {
  struct Result {
    int32_t Handle = 0;
    std::string Lists;  // the metadata lists of the descriptor, raw
    int32_t Indexes = 0;
    int32_t Columns = 0;
  };
  // Executes statement for key 2; the reply's lists, read raw and loaded.
  auto run = [&](int32_t which) {
    Result result;
    BeginExecuteOf(which, 2);
    const int32_t code = client.Call();
    EXPECT_EQ(code, 0) << (code != 0 ? client.ReadError().Message : "");
    if (code != 0) return result;
    result.Handle = ReadExecuteHead();
    // The cursor state (22 bytes) ends the reply.
    result.Lists = client.ReadRaw(client.ReplyRemaining() - 22);
    ReadState(client);
    TBRNMemoryStream lists;
    lists.Write(result.Lists.data(), int32_t(result.Lists.size()));
    lists.SetPosition(0);
    WireCursorShape loaded;
    loaded.Load(lists, client.ClientVersion, true);
    EXPECT_EQ(lists.GetPosition(), lists.GetSize()) << "the lists end where the state starts";
    result.Indexes = loaded.Indexes().Count();
    result.Columns = loaded.Columns().Count();
    return result;
  };
  auto prepareFresh = [&] {
    client.Begin(250);
    client.Int32(database);
    client.Str("SELECT * FROM T WHERE ID = ?");
    EXPECT_EQ(client.Call(), 0);
    const int32_t fresh = client.ReadInt32();
    TBRNParamValues ignored;
    ignored.LoadFromStream(client.ReplyStream());
    return fresh;
  };
  auto freeStatement = [&](int32_t which) {
    client.Begin(252);
    client.Int32(which);
    EXPECT_EQ(client.Call(), 0);
  };

  // Indexes and columns the description shows more than the first one.
  struct Change {
    const char* Sql;  // nullptr: none
    int32_t MoreIndexes;
    int32_t MoreColumns;
  };
  const Change changes[] = {
      {nullptr, 0, 0},
      {"CREATE INDEX ByName ON T (Name)", 1, 0},
      {nullptr, 1, 0},
      {"ALTER TABLE T ADD COLUMN Extra INTEGER", 1, 1},
      {"DROP INDEX ByName FROM T", 0, 1},
      {nullptr, 0, 1},
  };
  const Result first = run(statement);
  EXPECT_EQ(Free(first.Handle), 0);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.Sql != nullptr ? change.Sql : "unchanged");
    if (change.Sql != nullptr) {
      // The prepared statement keeps the table open: it is prepared again
      // after the change (and may get its handle again).
      freeStatement(statement);
      Exec(client, database, change.Sql);
      statement = prepareFresh();
    }
    // Twice: the first may write the description, the second may reuse it.
    for (int pass = 0; pass < 2; ++pass) {
      const Result again = run(statement);
      EXPECT_EQ(Free(again.Handle), 0);
      const int32_t freshStatement = prepareFresh();
      const Result fresh = run(freshStatement);
      EXPECT_EQ(Free(fresh.Handle), 0);
      freeStatement(freshStatement);
      EXPECT_EQ(again.Lists, fresh.Lists) << "pass " << pass;
      EXPECT_EQ(again.Indexes, first.Indexes + change.MoreIndexes);
      EXPECT_EQ(again.Columns, first.Columns + change.MoreColumns);
    }
  }

  // Clients of other versions get the lists in their own forms, the same
  // for each execution of a statement and for a statement prepared again.
  std::map<int64_t, std::string> forms;
  for (int64_t version : {int64_t(10200), int64_t(10600), int64_t(20300), int64_t(20800)}) {
    SCOPED_TRACE(version);
    std::unique_ptr<WireClient> other = Connect(version);
    const int32_t db = other->OpenDatabase("Wire");
    for (int prepared = 0; prepared < 2; ++prepared) {
      const int32_t which = Prepare(*other, db, "SELECT * FROM T WHERE ID = 2");
      for (int execution = 0; execution < 2; ++execution) {
        ASSERT_EQ(Execute(*other, which), 0) << other->ReadError().Message;
        TBRNParamValues output;
        if (version >= 10600) output.LoadOutputParams(other->ReplyStream());
        other->ReadBool();
        other->ReadStr();
        other->ReadInt32();
        other->ReadInt32();
        if (version >= 20800) other->ReadBool();
        const int32_t handle = other->ReadInt32();
        other->ReadStr();
        other->ReadBool();
        other->ReadBool();
        const std::string lists = other->ReadRaw(other->ReplyRemaining() - 22);
        if (forms.count(version) == 0) forms[version] = lists;
        EXPECT_EQ(lists, forms[version]) << prepared << " " << execution;
        other->Begin(184);
        other->Int32(handle);
        EXPECT_EQ(other->Call(), 0);
      }
      other->Begin(252);
      other->Int32(which);
      EXPECT_EQ(other->Call(), 0);
    }
  }
  EXPECT_NE(forms[10200], forms[20800]) << "the forms differ, so a mixed-up one would show";
}

// A client may send its next request before it reads the reply of the one
// before (a cursor's free with the next execution): the server serves them
// in order and replies to each, the replies in the order of the requests.
// Input the server cannot take after a whole request does not cost that
// request its reply: a broken second message closes the connection only
// after the first reply went out, and a second message still arriving in
// parts does not hold the first reply back.
TEST_F(ReexecutedQueryTest, RequestsSentTogetherAreRepliedInOrder) {
  int32_t handle = Run(1);
  for (int32_t key : {2, 3, 1}) {
    SCOPED_TRACE(key);
    client.Begin(184);
    client.Int32(handle);
    std::string together = client.Packed();
    BeginExecute(key);
    together += client.Packed();
    client.SendBytes(together);
    ASSERT_EQ(client.Receive(), 0);
    EXPECT_EQ(client.ReplyRemaining(), 0) << "the free's reply";
    ASSERT_EQ(client.Receive(), 0) << client.ReadError().Message;
    handle = ReadExecuteReply();
    EXPECT_EQ(Rows(handle), std::vector<int32_t>{key});
  }

  // The rest of a message comes later: the reply before it is not held.
  BeginFirstRow(handle);
  const std::string first = client.Packed();
  const std::string second = client.Packed();
  client.SendBytes(first + second.substr(0, 40));
  ASSERT_TRUE(client.MessageWithin(5000)) << "the first reply did not wait for the second request";
  EXPECT_EQ(client.ReplyCode(), 0);
  EXPECT_EQ(ReadFirstRowReply(), std::vector<int32_t>{1});
  client.SendBytes(second.substr(40));
  ASSERT_EQ(client.Receive(), 0);
  EXPECT_EQ(ReadFirstRowReply(), std::vector<int32_t>{1});

  // A second message with a foreign signature: the first is answered, then
  // the connection is closed.
  std::string broken = second;
  broken[0] = char(broken[0] ^ 0x5A);
  client.SendBytes(first + broken);
  ASSERT_EQ(client.Receive(), 0);
  EXPECT_EQ(ReadFirstRowReply(), std::vector<int32_t>{1});
  EXPECT_TRUE(client.ClosedWithin(5000));
}

TEST_F(DatabaseRequestsTest, CommitWithFlushOnlyLeavesTheTransactionOpen) {
  ASSERT_EQ(Transaction(client, 40), 0);
  Exec(client, database, "INSERT INTO T VALUES (4, 'n')");
  ASSERT_EQ(Transaction(client, 41, true, true), 0);
  // Still open: it commits once more, and only then is none open.
  ASSERT_EQ(Transaction(client, 41, false, false), 0) << client.ReadError().Message;
  EXPECT_NE(Transaction(client, 41, false, false), 0) << "no transaction is open any more";
  EXPECT_NE(Transaction(client, 42), 0);
  EXPECT_EQ(CountRows(client, database), 4);
}

// A statement without a cursor ends its reply with 0 where the descriptor
// would start; a query's reply carries the result descriptor, whose handle
// names a server cursor until the statement runs again or is freed.
TEST_F(DatabaseRequestsTest, ExecutionRepliesEndWithTheResultCursor) {
  const int32_t update = Prepare(client, database, "UPDATE T SET Name = 'm' WHERE ID > 1");
  ASSERT_EQ(Execute(client, update), 0);
  TBRNParamValues output;
  output.LoadOutputParams(client.ReplyStream());
  client.ReadBool();
  client.ReadStr();
  EXPECT_EQ(client.ReadInt32(), 2);
  client.ReadInt32();
  EXPECT_FALSE(client.ReadBool()) << "a data change sets no execution result";
  EXPECT_EQ(client.ReadInt32(), 0);
  EXPECT_EQ(client.ReplyRemaining(), 0);

  const int32_t query = Prepare(client, database, "SELECT ID FROM T WHERE ID >= 2");
  std::vector<int32_t> handles;
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(Execute(client, query), 0);
    output.LoadOutputParams(client.ReplyStream());
    client.ReadBool();
    EXPECT_NE(client.ReadStr(), "") << "plan requested";
    EXPECT_EQ(client.ReadInt32(), 2);
    client.ReadInt32();
    client.ReadBool();
    const int32_t handle = client.ReadInt32();
    ASSERT_GT(handle, 0);
    client.ReadStr();
    client.ReadBool();
    client.ReadBool();
    WireCursorShape shape;
    shape.Load(client.ReplyStream(), client.ClientVersion, true);
    EXPECT_EQ(ReadState(client).RowCount, 2);
    EXPECT_EQ(client.ReplyRemaining(), 0);
    client.Begin(210);
    client.Int32(handle);
    client.Int32(5);
    ASSERT_EQ(client.Call(), 0) << client.ReadError().Message;
    ReadState(client);
    EXPECT_EQ(ReadBlock(client, shape).Entries.size(), 2u);
    handles.push_back(handle);
  }
  client.Begin(252);
  client.Int32(query);
  ASSERT_EQ(client.Call(), 0);
  for (int32_t handle : handles) {
    client.Begin(210);
    client.Int32(handle);
    client.Int32(5);
    EXPECT_EQ(client.Call(), kBRNInvalidRequestCode) << "freed with its statement";
  }
}

TEST_F(DatabaseRequestsTest, UnknownHandlesAre1103) {
  const std::vector<int32_t> codes = {40, 41, 42, 123, 250, 251, 252, 261, 262, 361, 362, 364, 365,
                                      366, 367, 373};
  for (int32_t code : codes) {
    SCOPED_TRACE(code);
    client.Begin(code);
    client.Int32(4242);
    client.Int32(0);
    client.Int32(0);
    client.Int32(0);
    client.Int32(0);
    EXPECT_EQ(client.Call(), kBRNInvalidRequestCode);
  }
  // A Start Transaction whose table count the message cannot hold.
  client.Begin(40);
  client.Int32(database);
  client.Int32(1000000);
  EXPECT_EQ(client.Call(), kBRNInvalidRequestCode);
}

// Which fields each request and reply carries, by client version: errors
// with line and column from 1.09, the lock time-out of Start Transaction
// from 2.03, the output parameters of Execute Statement from 1.06 and its
// execution result from 2.08, the read-only flag of an opened table from
// 1.06 and its cursor columns from 2.03, Refresh's result from 2.01, the
// options of Lock Row from 2.04, the forms of Initialize Row (plain before
// 2.05, with modified flags from 2.05, with the BLOB list from 2.07), and
// the plain row form that a 2.07 client sends.
TEST_F(DatabaseRequestsTest, FieldsFollowTheClientVersion) {
  const std::vector<int64_t> versions = {10200, 10300, 10400, 10600, 10900, 20100, 20200,
                                         20300, 20400, 20500, 20700, 20800, 21400};
  for (int64_t version : versions) {
    SCOPED_TRACE(version);
    std::unique_ptr<WireClient> c = Connect(version);
    const int32_t db = c->OpenDatabase("Wire");

    // A compile error: its position from 1.09.
    c->Begin(250);
    c->Int32(db);
    c->Str("SELECT *\nFROM T WHERE");
    ASSERT_NE(c->Call(), 0);
    test::WireError error = c->ReadError();
    EXPECT_EQ(error.Line, version >= 10900 ? 2 : 0);
    EXPECT_EQ(error.Column > 0, version >= 10900);
    EXPECT_EQ(c->ReplyRemaining(), 0);

    ASSERT_EQ(Transaction(*c, 40), 0) << c->ReadError().Message;
    ASSERT_EQ(Transaction(*c, 42), 0);

    const int32_t query = Prepare(*c, db, "SELECT * FROM T");
    ASSERT_EQ(Execute(*c, query), 0);
    TBRNParamValues output;
    if (version >= 10600) output.LoadOutputParams(c->ReplyStream());
    c->ReadBool();
    c->ReadStr();
    EXPECT_EQ(c->ReadInt32(), 3);
    c->ReadInt32();
    if (version >= 20800) c->ReadBool();
    ASSERT_GT(c->ReadInt32(), 0);
    c->ReadStr();
    c->ReadBool();
    c->ReadBool();
    WireCursorShape result;
    result.Load(c->ReplyStream(), version, true);
    EXPECT_EQ(ReadState(*c).RowCount, 3);
    EXPECT_EQ(c->ReplyRemaining(), 0);

    WireCursorShape shape;
    const int32_t cursor = OpenTable(*c, db, "T", shape);
    EXPECT_EQ(c->ReplyRemaining(), 0);
    EXPECT_EQ(shape.Columns().Count(), 3) << "row identifier, ID and Name";

    c->Begin(210);
    c->Int32(cursor);
    c->Int32(1);
    ASSERT_EQ(c->Call(), 0);
    c->Begin(180);
    c->Int32(cursor);
    WritePosition(*c, shape, 1);
    c->Int32(1);
    ASSERT_EQ(c->Call(), 0);
    if (version >= 20100) c->ReadBool();
    ReadState(*c);
    test::WireRowBlock block = ReadBlock(*c, shape);
    ASSERT_EQ(block.Entries.size(), 1u);
    EXPECT_EQ(c->ReplyRemaining(), 0);

    c->Begin(233);
    c->Int32(cursor);
    ASSERT_EQ(c->Call(), 0);
    const int32_t rowLength = shape.EntryLength() - 4;
    const int32_t flags = version >= 20500 ? shape.Columns().Count() : 0;
    const int32_t blobList = version >= 20700 ? 4 : 0;
    EXPECT_EQ(c->ReplyRemaining(), rowLength + flags + blobList);

    // The rows of Lock Row and Unlock Row: plain from a 2.07 client.
    for (int32_t code : {230, 231}) {
      c->Begin(code);
      c->Int32(cursor);
      const std::string& row = block.Entries[0].Row;
      c->Raw(row.data(), int32_t(row.size()));
      if (version != 20700) c->Int32(0);
      if (code == 230 && version >= 20400) {
        c->Int32(-1);
        c->Int32(-1);
      }
      EXPECT_EQ(c->Call(), 0) << code << " " << c->ReadError().Message;
    }
  }
}

// A client that numbers its requests names, when it reconnects, the request
// it sends first; the server tells by that number, not by the bytes, whether
// it is the repeat of the request it served last. The session's requests
// here: Login 1, Open Database 2, Prepare 3, the INSERT 4 (and 5 when sent
// again as a new request).
TEST_F(DatabaseRequestsTest, ANumberedRequestIsARepeatOnlyWhenItsNumberWasServed) {
  Exec(client, database, "CREATE TABLE Log (N INTEGER)");
  struct Case {
    const char* name;
    int64_t number;
    int32_t code;
    int32_t rowsAfter;
  };
  const std::vector<Case> cases = {
      {"the last request served, its reply lost", 4, 0, 1},
      {"a new request with the same bytes", 5, 0, 2},
      {"a number far ahead (requests the server never counted)", 9, 0, 2},
      {"served before the last one: its reply is gone", 3, 1101, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(client, database, "DELETE FROM Log");
    auto first = std::make_unique<WireClient>();
    first->Open(port);
    const int32_t sessionId = first->ConnectSession().SessionID;
    ASSERT_EQ(first->Login(test::kWireAdministrator, test::kWireAdministratorPassword), 0);
    const int32_t db = first->OpenDatabase("Wire");
    const int32_t insert = Prepare(*first, db, "INSERT INTO Log VALUES (1)");
    ASSERT_EQ(Execute(*first, insert), 0);
    first.reset();

    WireClient second;
    second.Open(port);
    test::WireConnectFields fields;
    fields.ResendNumber = c.number;
    ASSERT_EQ(second.ReconnectSession(sessionId, fields), 0);
    EXPECT_EQ(Execute(second, insert), c.code);
    EXPECT_EQ(Exec(second, db, "SELECT * FROM Log"), c.rowsAfter);
  }
}

// A client that lost the reply to a request sends it again after its
// reconnect: the session sends the reply it kept instead of running the
// request twice. A Ping after the reconnect (what a client sends before a
// request of its own) clears what was kept, so the same request sent on
// purpose runs again. A kept reply above 1 MiB is not kept: the repeat is
// refused with 1101 and not run.
TEST_F(DatabaseRequestsTest, ARequestRepeatedAfterAReconnectRunsOnce) {
  Exec(client, database, "CREATE TABLE Log (N INTEGER, Text CLOB)");
  struct Case {
    const char* name;
    bool pingFirst;
    int32_t rowsAfter;
  };
  const std::vector<Case> cases = {
      {"lost reply, sent again", false, 1},
      {"sent again on purpose", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(client, database, "DELETE FROM Log");
    auto first = std::make_unique<WireClient>();
    first->Open(port);
    const int32_t sessionId = first->ConnectSession().SessionID;
    ASSERT_EQ(first->Login(test::kWireAdministrator, test::kWireAdministratorPassword), 0);
    const int32_t db = first->OpenDatabase("Wire");
    const int32_t insert = Prepare(*first, db, "INSERT INTO Log VALUES (1, 'x')");
    ASSERT_EQ(Execute(*first, insert), 0);
    const std::string reply = first->ReadRaw(first->ReplyRemaining());
    first.reset();

    WireClient second;
    second.Open(port);
    ASSERT_EQ(second.ReconnectSession(sessionId), 0);
    if (c.pingFirst) {
      second.Begin(800);
      second.Send();
    }
    ASSERT_EQ(Execute(second, insert), 0);
    const std::string again = second.ReadRaw(second.ReplyRemaining());
    if (!c.pingFirst) {
      EXPECT_EQ(again, reply) << "the kept reply, byte for byte";
    }
    EXPECT_EQ(Exec(second, db, "SELECT * FROM Log"), c.rowsAfter);
  }

  // A reply above 1 MiB: Read BLOB of a CLOB of 1.2 MB.
  const std::string big(1200 * 1024, 'b');
  Exec(client, database, "INSERT INTO Log VALUES (2, '" + big + "')");
  auto first = std::make_unique<WireClient>();
  first->Open(port);
  const int32_t sessionId = first->ConnectSession().SessionID;
  ASSERT_EQ(first->Login(test::kWireAdministrator, test::kWireAdministratorPassword), 0);
  const int32_t db = first->OpenDatabase("Wire");
  Exec(*first, db, "DELETE FROM Log WHERE N <> 2");
  WireCursorShape shape;
  const int32_t cursor = OpenTable(*first, db, "Log", shape);
  first->Begin(210);
  first->Int32(cursor);
  first->Int32(1);
  ASSERT_EQ(first->Call(), 0);
  ReadState(*first);
  const test::WireRowEntry row = ReadBlock(*first, shape).Entries.at(0);
  const TBRNColumn& text = *static_cast<TBRNColumn*>(shape.Columns().FindByName("Text", true));
  auto readBlob = [&](WireClient& c) {
    c.Begin(190);
    c.Int32(cursor);
    c.Int32(row.Version());
    c.Int32(row.Int32Cell(text));
    c.Bool(false);
    return c.Call();
  };
  ASSERT_EQ(readBlob(*first), 0);
  EXPECT_EQ(first->ReadInt32(), int32_t(big.size()));
  first.reset();
  WireClient second;
  second.Open(port);
  ASSERT_EQ(second.ReconnectSession(sessionId), 0);
  ASSERT_EQ(readBlob(second), 1101);
  // Not a repeat any more: served.
  ASSERT_EQ(readBlob(second), 0);
  EXPECT_EQ(second.ReadInt32(), int32_t(big.size()));
}

}  // namespace
}  // namespace brn
