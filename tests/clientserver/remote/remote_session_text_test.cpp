// Statements sent as text (prepared, executed, their result read and both
// freed at once, as an application runs a statement it will not run again):
// the session waits for two replies per statement, the prepare's and the
// execution's. The frees of the result and of the statement go out together
// without waiting, their replies are read behind the next prepare, and a
// SELECT's First Row goes in the execution's send. Whatever breaks on the way, every statement must
// give what it gives when each request waits for its own reply, and the
// server must end up holding nothing the session freed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/remote/remote_cursor.h"
#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/remote/remote_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "sessions/engine_manager.h"
#include "tools/fault_proxy.h"

namespace brn::test {
namespace {

constexpr int32_t kTextFreeCursor = 184;
constexpr int32_t kTextPrepare = 250;
constexpr int32_t kTextExecute = 251;
constexpr int32_t kTextFreeStatement = 252;
constexpr int32_t kTextFirstRow = 210;
constexpr int32_t kTextItems = 8;

class RemoteSessionTextTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    Db = OpenTestDatabase();
    ASSERT_NE(Db, nullptr);
    Exec(Db, "CREATE TABLE Items (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
    for (int32_t id = 1; id <= kTextItems; ++id)
      Exec(Db, "INSERT INTO Items (ID, Name) VALUES (" + std::to_string(id) + ", 'item " +
                   std::to_string(id) + "')");
  }

  // Runs sql as text through database: prepared, executed, its result read
  // to its end, then the result and the statement freed. The rows' IDs and
  // names, "id/name" each, joined by spaces; "(n)" for the rows affected
  // of a statement without a result. before runs on the prepared statement
  // just before it goes.
  static std::string Text(TBRNDatabaseManager* database, const std::string& sql,
                          const std::function<void(TBRNStatementManager&)>& before = nullptr) {
    std::unique_ptr<TBRNStatementManager> statement(database->PrepareStatement(sql));
    std::unique_ptr<TBRNCursor> cursor(statement->ExecuteStatement());
    std::string text;
    if (cursor == nullptr) {
      text = "(" + std::to_string(statement->GetRowsAffected()) + ")";
    } else {
      std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
      for (bool on = cursor->FirstRow(); on && !cursor->GetEof(); on = cursor->NextRow()) {
        cursor->ReadRow(*row);
        if (!text.empty()) text += " ";
        text += row->Values.GetItem(ColumnOf(*cursor, "ID"))->GetAsString() + "/" +
                row->Values.GetItem(ColumnOf(*cursor, "Name"))->GetAsString();
      }
    }
    cursor.reset();
    if (before) before(*statement);
    statement.reset();
    return text;
  }

  // The waits for replies since mark in the traces of Session: each run of
  // requests followed by a reply is one.
  size_t WaitsSince(size_t mark) {
    std::vector<TBRNRemoteSessionTrace> traces = Traces();
    size_t waits = 0;
    bool requested = false;
    for (size_t i = mark; i < traces.size(); ++i) {
      if (traces[i].ReplyCode == -1) {
        requested = true;
      } else if (requested) {
        ++waits;
        requested = false;
      }
    }
    return waits;
  }
  // The codes of the requests since mark, in order; a reply between two
  // requests shows as 0.
  std::vector<int32_t> RequestsSince(size_t mark) {
    std::vector<TBRNRemoteSessionTrace> traces = Traces();
    std::vector<int32_t> codes;
    for (size_t i = mark; i < traces.size(); ++i) {
      if (traces[i].ReplyCode == -1)
        codes.push_back(traces[i].RequestCode);
      else if (!codes.empty() && codes.back() != 0)
        codes.push_back(0);
    }
    return codes;
  }

  // A request of database's session that leaves nothing held: the frees
  // held before it go with it, and their replies are read.
  static void Settle(TBRNDatabaseManager* database) {
    database->StartTransaction(TBRNStringsList(), -1);
    database->Rollback();
  }

  // The statements the server holds for session (-1: no such session).
  int32_t ServerStatementCount(TBRNRemoteSessionManager& session) {
    TBRNEngineSessionManager* found = nullptr;
    if (!Server->FindSession(session.GetSessionID(), found, true, 300, 10, false)) return -1;
    int32_t count = 0;
    for (int32_t handle = 1; handle <= 8192; ++handle)
      if (found->Statements.Find(handle) != nullptr) ++count;
    Server->UnlockSessionEntry(found);
    return count;
  }

  TBRNDatabaseManager* Db = nullptr;
};

TEST_F(RemoteSessionTextTest, ATextStatementWaitsForThePreparesAndTheExecutionsRepliesOnly) {
  struct Case {
    const char* name;
    std::function<std::string(int32_t)> sql;
    std::function<std::string(int32_t)> expected;
    // The First Row went in the execution's send.
    bool firstRowAhead;
  };
  int32_t nextId = 100;
  const std::vector<Case> cases = {
      {"SELECT of a row",
       [](int32_t k) { return "SELECT ID, Name FROM Items WHERE ID = " + std::to_string(k); },
       [](int32_t k) { return std::to_string(k) + "/item " + std::to_string(k); }, true},
      {"SELECT of no row",
       [](int32_t k) {
         return "  select ID, Name FROM Items WHERE ID = " + std::to_string(k + 50);
       },
       [](int32_t) { return std::string(); }, true},
      {"INSERT",
       [&](int32_t) {
         return "INSERT INTO Items (ID, Name) VALUES (" + std::to_string(nextId++) + ", 'added')";
       },
       [](int32_t) { return std::string("(1)"); }, false},
      {"UPDATE",
       [](int32_t k) {
         return "UPDATE Items SET Name = 'item " + std::to_string(k) +
                "' WHERE ID = " + std::to_string(k);
       },
       [](int32_t) { return std::string("(1)"); }, false},
  };
  // Each kind after each kind: the frees of the one before ride with the
  // prepare, whatever it was. A SELECT's First Row goes ahead under the
  // handle of the last result freed, which the new result gets.
  for (const Case& first : cases) {
    for (const Case& test : cases) {
      SCOPED_TRACE(std::string(first.name) + ", then " + test.name);
      ASSERT_EQ(Text(Db, first.sql(3)), first.expected(3));
      for (int32_t key : {2, 6}) {
        SCOPED_TRACE(key);
        const size_t mark = Traces().size();
        EXPECT_EQ(Text(Db, test.sql(key)), test.expected(key));
        EXPECT_EQ(WaitsSince(mark), 2u);
        // The prepare; a reply; the execution (and its First Row); a reply;
        // the frees, whose replies the next statement reads.
        std::vector<int32_t> expected = {kTextPrepare, 0, kTextExecute};
        if (test.firstRowAhead) expected.push_back(kTextFirstRow);
        expected.push_back(0);
        if (test.firstRowAhead) expected.push_back(kTextFreeCursor);
        expected.push_back(kTextFreeStatement);
        EXPECT_EQ(RequestsSince(mark), expected);
      }
    }
  }
  // Nothing stays behind once the frees went with another request.
  Text(Db, "SELECT ID, Name FROM Items WHERE ID = 1");
  Settle(Db);
  EXPECT_EQ(ServerCursorCount(*Session), 0);
  EXPECT_EQ(ServerStatementCount(*Session), 0);
}

TEST_F(RemoteSessionTextTest, TheFreesOfATextStatementGoTogetherAndTheirRepliesAreNotTheNextCalls) {
  ASSERT_EQ(Text(Db, "SELECT ID, Name FROM Items WHERE ID = 4"), "4/item 4");
  size_t mark = Traces().size();
  ASSERT_EQ(Text(Db, "SELECT ID, Name FROM Items WHERE ID = 5"), "5/item 5");
  EXPECT_EQ(RequestsSince(mark), (std::vector<int32_t>{kTextPrepare, 0, kTextExecute, kTextFirstRow,
                                                       0, kTextFreeCursor, kTextFreeStatement}));
  // The frees went out without waiting: another session finds the table
  // free without this one sending anything more.
  std::unique_ptr<TBRNRemoteSessionManager> other = NewSession();
  TBRNDatabaseManager* otherDb = other->OpenDatabase("RemoteTest", kBRNLockShared);
  EXPECT_NO_THROW(Text(otherDb, "ALTER TABLE Items ADD COLUMN Extra INTEGER"));
  other->CloseDatabase(otherDb);
  EXPECT_EQ(ServerCursorCount(*Session), 0);
  EXPECT_EQ(ServerStatementCount(*Session), 0);

  // A free the server refuses (the statement's handle made one it does not
  // know): its error is the free's, dropped, and neither the next prepare
  // nor its execution fails.
  ASSERT_EQ(Text(Db, "SELECT ID, Name FROM Items WHERE ID = 6",
                 [](TBRNStatementManager& s) {
                   dynamic_cast<TBRNRemoteStatementManager&>(s).ServerHandle = 7777;
                 }),
            "6/item 6");
  EXPECT_EQ(Text(Db, "SELECT ID, Name FROM Items WHERE ID = 7"), "7/item 7");
  EXPECT_EQ(Text(Db, "UPDATE Items SET Name = 'seven' WHERE ID = 7"), "(1)");
  // The refused free left its statement on the server; the session's end
  // frees it. Every other one is gone.
  Settle(Db);
  EXPECT_EQ(ServerCursorCount(*Session), 0);
  EXPECT_EQ(ServerStatementCount(*Session), 1);

  // A statement that fails to prepare gets its own error, also with two
  // frees riding along, and the session goes on.
  ASSERT_EQ(Text(Db, "SELECT ID, Name FROM Items WHERE ID = 2"), "2/item 2");
  int32_t error = 0;
  try {
    Text(Db, "SELECT Nothing FROM Nowhere");
  } catch (const EBRNException& failure) {
    error = failure.ErrorCode;
  }
  EXPECT_NE(error, 0);
  EXPECT_EQ(Text(Db, "SELECT ID, Name FROM Items WHERE ID = 3"), "3/item 3");

  // A result that did not get the freed handle (another result holds it)
  // reads its own first row.
  std::unique_ptr<TBRNStatementManager> kept(Db->PrepareStatement("SELECT ID, Name FROM Items"));
  Text(Db, "SELECT ID, Name FROM Items WHERE ID = 1");
  std::unique_ptr<TBRNCursor> open(kept->ExecuteStatement());
  mark = Traces().size();
  EXPECT_EQ(Text(Db, "SELECT ID, Name FROM Items WHERE ID = 8"), "8/item 8");
  ASSERT_TRUE(open->FirstRow());
  std::unique_ptr<TBRNCursorRow> row = open->CreateRow();
  open->ReadRow(*row);
  EXPECT_EQ(row->Values.GetItem(ColumnOf(*open, "ID"))->GetAsString(), "1");
  open.reset();
  kept.reset();
  Text(Db, "SELECT ID, Name FROM Items WHERE ID = 1");
  Settle(Db);
  EXPECT_EQ(ServerCursorCount(*Session), 0);
}

TEST_F(RemoteSessionTextTest, ATextStatementDoneWithKeepsNoTableFromAnotherSession) {
  // Once a text statement's frees returned, another session may drop or
  // alter the tables it read or wrote, while this session sends nothing.
  std::unique_ptr<TBRNRemoteSessionManager> other = NewSession();
  TBRNDatabaseManager* otherDb = other->OpenDatabase("RemoteTest", kBRNLockShared);
  const std::vector<std::string> texts = {
      "SELECT ID, Name FROM Items WHERE ID = 2",
      "INSERT INTO Items (ID, Name) VALUES (20, 'twenty')",
      "UPDATE Items SET Name = 'two' WHERE ID = 2",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Text(Db, text);
    EXPECT_NO_THROW(Text(otherDb, "ALTER TABLE Items ADD COLUMN Extra INTEGER"));
    EXPECT_NO_THROW(Text(otherDb, "ALTER TABLE Items DROP COLUMN Extra"));
  }
  Text(Db, "SELECT ID, Name FROM Items WHERE ID = 2");
  EXPECT_NO_THROW(Text(otherDb, "DROP TABLE Items"));
  other->CloseDatabase(otherDb);
}

TEST_F(RemoteSessionTextTest, ABrokenConnectionUnderTwoHeldFreesLeavesNothingBehind) {
  // The connection breaks while the two frees and the prepare travel, or
  // while their replies come back, or while it is idle with the frees held:
  // the session reconnects, every statement gives its own answer, and the
  // frees whose fate the break left unknown go again.
  FaultProxy proxy(Port, 47);
  TBRNDatabaseManager* database = nullptr;
  std::unique_ptr<TBRNRemoteSessionManager> proxied = NewSessionThrough(
      proxy.Port(), "proxied:text", "text statements through the fault proxy", database);
  auto select = [&](int32_t key) {
    return Text(database, "SELECT ID, Name FROM Items WHERE ID = " + std::to_string(key));
  };
  auto expected = [](int32_t key) { return std::to_string(key) + "/item " + std::to_string(key); };

  struct Cut {
    const char* name;
    FaultDirection direction;
    FaultKind kind;
    int32_t keepBytes;
    // Closed while idle instead (the frees are still held then).
    bool idle;
  };
  const std::vector<Cut> cuts = {
      {"requests reset", FaultDirection::ClientToServer, FaultKind::Reset, 0, false},
      {"requests cut inside the second free", FaultDirection::ClientToServer, FaultKind::Truncate,
       40, false},
      {"requests cut inside the prepare", FaultDirection::ClientToServer, FaultKind::Truncate, 80,
       false},
      {"replies reset", FaultDirection::ServerToClient, FaultKind::Reset, 0, false},
      {"replies cut after the first free's", FaultDirection::ServerToClient, FaultKind::Truncate,
       16, false},
      {"replies cut after the second free's", FaultDirection::ServerToClient, FaultKind::Truncate,
       32, false},
      {"replies cut inside the prepare's", FaultDirection::ServerToClient, FaultKind::Truncate, 48,
       false},
      {"closed while idle", FaultDirection::ClientToServer, FaultKind::Reset, 0, true},
  };
  int32_t key = 1;
  auto next = [&] { return key % kTextItems + 1; };
  // A result freed first, whose handle the next result gets.
  select(1);
  RecordTraces(*proxied);
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    key = next();
    const size_t mark = Traces().size();
    ASSERT_EQ(select(key), expected(key));
    // The cut comes with the frees this select left in flight.
    ASSERT_EQ(RequestsSince(mark),
              (std::vector<int32_t>{kTextPrepare, 0, kTextExecute, kTextFirstRow, 0,
                                    kTextFreeCursor, kTextFreeStatement}));
    const int32_t connections = proxy.Connections();
    if (cut.idle) {
      proxy.ResetAll();
      for (int i = 0; i < 200 && proxy.LiveConnections() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      proxy.Arm(cut.direction, cut.kind, 0, cut.keepBytes);
    }
    key = next();
    EXPECT_EQ(select(key), expected(key));
    EXPECT_FALSE(proxy.Armed(cut.direction));
    key = next();
    EXPECT_EQ(Text(database, "UPDATE Items SET Name = 'item " + std::to_string(key) +
                                 "' WHERE ID = " + std::to_string(key)),
              "(1)");
    EXPECT_EQ(select(key), expected(key));
    EXPECT_GT(proxy.Connections(), connections) << "the session reconnected";
  }
  // Two more statements: any free left unsure goes with the first.
  select(1);
  select(2);
  Settle(database);
  EXPECT_EQ(ServerCursorCount(*proxied), 0);
  EXPECT_EQ(ServerStatementCount(*proxied), 0);
  proxied->CloseDatabase(database);
  proxied->Logout();
}

}  // namespace
}  // namespace brn::test
