// A re-executed statement whose last result was freed just before sends the
// First Row of that result's handle in the same send as the execution: the
// new result takes that reply when the server gave it the same handle, and
// drops it otherwise (another handle, a failed execution, a broken
// connection). Whatever happens, every result must read as it does when the
// First Row is asked for on its own.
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
#include "tools/fault_proxy.h"

namespace brn::test {
namespace {

constexpr int32_t kAheadExecute = 251;
constexpr int32_t kAheadFirstRow = 210;
constexpr int32_t kAheadItems = 8;

class RemoteCursorAheadTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    Db = OpenTestDatabase();
    ASSERT_NE(Db, nullptr);
    Exec(Db, "CREATE TABLE Items (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
    for (int32_t id = 1; id <= kAheadItems; ++id)
      Exec(Db, "INSERT INTO Items (ID, Name) VALUES (" + std::to_string(id) + ", 'item " +
                   std::to_string(id) + "')");
  }

  std::unique_ptr<TBRNStatementManager> Prepare(TBRNDatabaseManager* database,
                                                const std::string& sql) {
    return std::unique_ptr<TBRNStatementManager>(database->PrepareStatement(sql));
  }

  // Executes statement with key as its parameters.
  static std::unique_ptr<TBRNCursor> Run(TBRNStatementManager& statement, int32_t key) {
    for (int32_t i = 0; i < statement.Params->GetCount(); ++i)
      statement.Params->GetItem(i)->SetAsInteger(key);
    return std::unique_ptr<TBRNCursor>(statement.ExecuteStatement());
  }

  // What the cursor shows: its flags, row number and counts, and the row.
  static std::string Shown(TBRNCursor& cursor) {
    std::string text = std::string(cursor.GetBof() ? "B" : "-") + (cursor.GetEof() ? "E" : "-") +
                       " #" + std::to_string(cursor.GetRowNumber()) + " of " +
                       std::to_string(cursor.GetRowCount());
    std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
    cursor.ReadRow(*row);
    if (cursor.GetRowNumber() != 0)
      text += " " + row->Values.GetItem(ColumnOf(cursor, "ID"))->GetAsString() + "/" +
              row->Values.GetItem(ColumnOf(cursor, "Name"))->GetAsString();
    return text;
  }

  // The name of the first row of statement's result for key, read through
  // a result freed on the way out; "(none)" when there is none.
  static std::string FirstName(TBRNStatementManager& statement, int32_t key) {
    std::unique_ptr<TBRNCursor> cursor = Run(statement, key);
    if (!cursor || !cursor->FirstRow() || cursor->GetEof()) return "(none)";
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    cursor->ReadRow(*row);
    return row->Values.GetItem(ColumnOf(*cursor, "Name"))->GetAsString();
  }

  // Requests sent since mark, by code, in order.
  std::vector<int32_t> SentSince(size_t mark) {
    std::vector<int32_t> codes;
    std::vector<TBRNRemoteSessionTrace> traces = Traces();
    for (size_t i = mark; i < traces.size(); ++i)
      if (traces[i].ReplyCode == -1) codes.push_back(traces[i].RequestCode);
    return codes;
  }
  // Whether a First Row went right behind an execution since mark.
  bool FirstRowWentAhead(size_t mark) {
    std::vector<int32_t> codes = SentSince(mark);
    for (size_t i = 1; i < codes.size(); ++i)
      if (codes[i - 1] == kAheadExecute && codes[i] == kAheadFirstRow) return true;
    return false;
  }

  TBRNDatabaseManager* Db = nullptr;
};

TEST_F(RemoteCursorAheadTest, ARepeatedSelectTakesItsFirstBlockWithTheExecution) {
  std::unique_ptr<TBRNStatementManager> select =
      Prepare(Db, "SELECT ID, Name FROM Items WHERE ID = ?");
  EXPECT_EQ(FirstName(*select, 1), "item 1");
  for (int32_t key : {2, 5, 5, 3, 99, 8}) {
    SCOPED_TRACE(key);
    const size_t mark = Traces().size();
    std::unique_ptr<TBRNCursor> cursor = Run(*select, key);
    ASSERT_NE(cursor, nullptr);
    EXPECT_TRUE(FirstRowWentAhead(mark));
    const size_t moved = Traces().size();
    cursor->FirstRow();
    EXPECT_TRUE(SentSince(moved).empty()) << "the First Row was served ahead";
    // Row numbers are those of the table, whose row n holds key n.
    const std::string k = std::to_string(key);
    EXPECT_EQ(Shown(*cursor), key <= kAheadItems ? "B- #" + k + " of 1 " + k + "/item " + k
                                                 : "BE #0 of 0");
    cursor.reset();
    EXPECT_EQ(ServerCursorCount(*Session), 1) << "the free waits for the next request";
  }
  // An execution that reports its progress is never followed: the server
  // would read the First Row as a request nested in a callback.
  auto* remote = dynamic_cast<TBRNRemoteStatementManager*>(select.get());
  ASSERT_NE(remote, nullptr);
  remote->ReportProgress = true;
  const size_t mark = Traces().size();
  EXPECT_EQ(FirstName(*select, 4), "item 4");
  EXPECT_FALSE(FirstRowWentAhead(mark));
  select.reset();
  Exec(Db, "SELECT COUNT(*) FROM Items");
  EXPECT_EQ(ServerCursorCountReaching(*Session, 0), 0);
}

TEST_F(RemoteCursorAheadTest, EveryFirstMoveShowsWhatItShowsWithoutTheFirstRowAhead) {
  // The same moves on the result of a statement that is followed and of one
  // that is not (it asks for status messages): every step must show the
  // same.
  std::unique_ptr<TBRNStatementManager> ahead =
      Prepare(Db, "SELECT ID, Name FROM Items WHERE ID >= ? ORDER BY ID");
  std::unique_ptr<TBRNStatementManager> plain =
      Prepare(Db, "SELECT ID, Name FROM Items WHERE ID >= ? ORDER BY ID");
  std::unique_ptr<TBRNStatementManager> rename =
      Prepare(Db, "UPDATE Items SET Name = ? WHERE ID = ?");
  dynamic_cast<TBRNRemoteStatementManager&>(*plain).ReportStatus = true;

  struct Case {
    const char* name;
    int32_t rowsPerBlock;
    // The moves after the execution; each one's result is recorded.
    std::function<void(TBRNCursor&, std::vector<std::string>&)> moves;
    bool servedAhead;
  };
  int32_t renameTo = 0;
  auto steps = [](TBRNCursor& cursor, std::vector<std::string>& seen, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      cursor.NextRow();
      seen.push_back(Shown(cursor));
    }
  };
  const std::vector<Case> cases = {
      {"first row, then steps", 2,
       [&](TBRNCursor& c, std::vector<std::string>& seen) {
         c.FirstRow();
         seen.push_back(Shown(c));
         steps(c, seen, 4);
       },
       true},
      {"first row of another block size", 3,
       [&](TBRNCursor& c, std::vector<std::string>& seen) {
         c.FirstRow();
         seen.push_back(Shown(c));
         steps(c, seen, 2);
       },
       false},
      {"last row, then back", 2,
       [&](TBRNCursor& c, std::vector<std::string>& seen) {
         c.LastRow();
         seen.push_back(Shown(c));
         c.PriorRow();
         seen.push_back(Shown(c));
       },
       false},
      {"a step first", 2, [&](TBRNCursor& c, std::vector<std::string>& seen) { steps(c, seen, 3); },
       false},
      {"first row after the session changed a row", 2,
       [&](TBRNCursor& c, std::vector<std::string>& seen) {
         rename->Params->GetItem(0)->SetAsString("renamed for " + std::to_string(renameTo));
         rename->Params->GetItem(1)->SetAsInteger(renameTo == 9 ? 1 : renameTo);
         std::unique_ptr<TBRNCursor>(rename->ExecuteStatement());
         c.FirstRow();
         seen.push_back(Shown(c));
         steps(c, seen, 2);
       },
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    for (int32_t key : {4, 1, 9}) {
      SCOPED_TRACE(key);
      // The row the first block shows (none for 9).
      renameTo = key;
      std::vector<std::string> seen[2];
      TBRNStatementManager* statements[2] = {ahead.get(), plain.get()};
      for (int32_t s = 0; s < 2; ++s) {
        // The last result read from its first row with two rows a block.
        {
          std::unique_ptr<TBRNCursor> warm = Run(*statements[s], key);
          dynamic_cast<TBRNRemoteCursor&>(*warm).RowsPerBlock = 2;
          warm->FirstRow();
        }
        const size_t mark = Traces().size();
        std::unique_ptr<TBRNCursor> cursor = Run(*statements[s], key);
        ASSERT_NE(cursor, nullptr);
        EXPECT_EQ(FirstRowWentAhead(mark), s == 0);
        dynamic_cast<TBRNRemoteCursor&>(*cursor).RowsPerBlock = test.rowsPerBlock;
        const size_t moved = Traces().size();
        test.moves(*cursor, seen[s]);
        if (s == 0 && test.servedAhead) {
          std::vector<int32_t> codes = SentSince(moved);
          EXPECT_TRUE(codes.empty() || codes.front() != kAheadFirstRow)
              << "the first move was served ahead";
        }
      }
      EXPECT_EQ(seen[0], seen[1]);
    }
  }
  ahead.reset();
  plain.reset();
  rename.reset();
  Exec(Db, "SELECT COUNT(*) FROM Items");
  EXPECT_EQ(ServerCursorCountReaching(*Session, 0), 0);
}

TEST_F(RemoteCursorAheadTest, AFirstRowAheadThatFoundNoResultIsDroppedAndAskedAgain) {
  std::unique_ptr<TBRNStatementManager> select =
      Prepare(Db, "SELECT ID, Name FROM Items WHERE ID = ?");
  std::unique_ptr<TBRNStatementManager> other =
      Prepare(Db, "SELECT ID, Name FROM Items WHERE ID = ?");

  // The execution fails (its statement handle is made one the server does
  // not know): the First Row behind it finds nothing, the error is the
  // execution's, and the session goes on.
  std::unique_ptr<TBRNStatementManager> failing =
      Prepare(Db, "SELECT ID, Name FROM Items WHERE ID = ?");
  EXPECT_EQ(FirstName(*failing, 4), "item 4");
  size_t mark = Traces().size();
  std::string error;
  {
    auto& remote = dynamic_cast<TBRNRemoteStatementManager&>(*failing);
    const int32_t known = remote.ServerHandle;
    remote.ServerHandle = 7777;
    try {
      Run(*failing, 2);
    } catch (const EBRNException& failure) {
      error = std::to_string(failure.ErrorCode);
    }
    remote.ServerHandle = known;
  }
  EXPECT_EQ(error, "1103");
  EXPECT_TRUE(FirstRowWentAhead(mark));
  EXPECT_EQ(FirstName(*failing, 3), "item 3");
  EXPECT_EQ(FirstName(*failing, 8), "item 8");
  failing.reset();

  // The result gets another handle: the one of a result freed before the
  // last one, which is lower. Its First Row is asked for on its own.
  {
    std::unique_ptr<TBRNCursor> low = Run(*other, 1);
    std::unique_ptr<TBRNCursor> high = Run(*select, 2);
    ASSERT_TRUE(high->FirstRow());
    const int32_t highHandle = dynamic_cast<TBRNRemoteCursor&>(*high).GetServerHandle();
    ASSERT_LT(dynamic_cast<TBRNRemoteCursor&>(*low).GetServerHandle(), highHandle);
    low.reset();
    high.reset();
    mark = Traces().size();
    std::unique_ptr<TBRNCursor> next = Run(*select, 4);
    EXPECT_TRUE(FirstRowWentAhead(mark));
    EXPECT_NE(dynamic_cast<TBRNRemoteCursor&>(*next).GetServerHandle(), highHandle);
    const size_t moved = Traces().size();
    ASSERT_TRUE(next->FirstRow());
    EXPECT_EQ(SentSince(moved), std::vector<int32_t>{kAheadFirstRow});
    EXPECT_EQ(Shown(*next), "B- #4 of 1 4/item 4");
  }

  // While the last result is still open its handle is not free: the next
  // execution is not followed, and both results read their own rows.
  {
    std::unique_ptr<TBRNCursor> kept = Run(*other, 2);
    ASSERT_TRUE(kept->FirstRow());
    const size_t before = Traces().size();
    std::unique_ptr<TBRNCursor> again = Run(*other, 7);
    EXPECT_FALSE(FirstRowWentAhead(before)) << "the last result is still open";
    EXPECT_EQ(Shown(*kept), "B- #2 of 1 2/item 2");
    ASSERT_TRUE(again->FirstRow());
    EXPECT_EQ(Shown(*again), "B- #7 of 1 7/item 7");
  }
  select.reset();
  other.reset();
  Exec(Db, "SELECT COUNT(*) FROM Items");
  EXPECT_EQ(ServerCursorCountReaching(*Session, 0), 0) << "nothing the First Rows reached stays behind";
}

TEST_F(RemoteCursorAheadTest, ABrokenConnectionUnderTheFirstRowAheadLeavesCorrectResults) {
  // The connection breaks while the free, the execution and the First Row
  // travel, or while their replies come back (cut at several places): the
  // session reconnects, and every select still reads its own row.
  FaultProxy proxy(Port, 41);
  TBRNDatabaseManager* database = nullptr;
  std::unique_ptr<TBRNRemoteSessionManager> proxied =
      NewSessionThrough(proxy.Port(), "proxied:ahead", "selects through the fault proxy", database);
  std::unique_ptr<TBRNStatementManager> select =
      Prepare(database, "SELECT ID, Name FROM Items WHERE ID = ?");

  struct Cut {
    const char* name;
    FaultDirection direction;
    FaultKind kind;
    int32_t keepBytes;
  };
  const std::vector<Cut> cuts = {
      {"requests reset", FaultDirection::ClientToServer, FaultKind::Reset, 0},
      {"requests cut inside the execution", FaultDirection::ClientToServer, FaultKind::Truncate,
       60},
      {"requests cut inside the First Row", FaultDirection::ClientToServer, FaultKind::Truncate,
       140},
      {"replies reset", FaultDirection::ServerToClient, FaultKind::Reset, 0},
      {"replies cut after the free's", FaultDirection::ServerToClient, FaultKind::Truncate, 32},
      {"replies cut inside the execution's", FaultDirection::ServerToClient, FaultKind::Truncate,
       100},
      {"replies cut inside the First Row's", FaultDirection::ServerToClient, FaultKind::Truncate,
       -40},
  };
  int32_t key = 1;
  auto next = [&] { return key % kAheadItems + 1; };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    key = next();
    ASSERT_EQ(FirstName(*select, key), "item " + std::to_string(key));
    int32_t keep = cut.keepBytes;
    if (keep < 0) {
      // Counted from the end of the three replies: measured on a select
      // that goes through whole.
      const int64_t start = proxy.Forwarded(FaultDirection::ServerToClient);
      key = next();
      ASSERT_EQ(FirstName(*select, key), "item " + std::to_string(key));
      keep += int32_t(proxy.Forwarded(FaultDirection::ServerToClient) - start);
    }
    const int32_t connections = proxy.Connections();
    proxy.Arm(cut.direction, cut.kind, 0, keep);
    key = next();
    EXPECT_EQ(FirstName(*select, key), "item " + std::to_string(key));
    EXPECT_FALSE(proxy.Armed(cut.direction));
    key = next();
    EXPECT_EQ(FirstName(*select, key), "item " + std::to_string(key));
    EXPECT_GT(proxy.Connections(), connections) << "the session reconnected";
  }
  select.reset();
  proxied->CloseDatabase(database);
  EXPECT_EQ(ServerCursorCount(*proxied), 0);
  proxied->Logout();
}

TEST_F(RemoteCursorAheadTest, AConnectionClosedWhileIdleAfterAFirstRowAheadIsFoundByTheNextRequest) {
  // After a select the server's last served request is the First Row that
  // went ahead. A request of another code goes without looking for a close
  // first (it cannot be taken for a repeat of that First Row): a close
  // while idle is found by its own send or receive, and it goes again on a
  // new connection. A First Row equal to the kept one still looks first.
  FaultProxy proxy(Port, 43);
  TBRNDatabaseManager* database = nullptr;
  std::unique_ptr<TBRNRemoteSessionManager> proxied =
      NewSessionThrough(proxy.Port(), "proxied:ahead", "selects through the fault proxy", database);
  std::unique_ptr<TBRNStatementManager> select =
      Prepare(database, "SELECT ID, Name FROM Items WHERE ID >= ?");
  auto closeWhileIdle = [&] {
    const int32_t connections = proxy.Connections();
    proxy.ResetAll();
    // The reset reaches the client before its next request.
    for (int i = 0; i < 200 && proxy.LiveConnections() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return connections;
  };

  ASSERT_EQ(FirstName(*select, 3), "item 3");
  for (int32_t key : {5, 2, 7}) {
    SCOPED_TRACE(key);
    const int32_t connections = closeWhileIdle();
    EXPECT_EQ(FirstName(*select, key), "item " + std::to_string(key));
    EXPECT_GT(proxy.Connections(), connections) << "the session reconnected";
  }

  std::unique_ptr<TBRNCursor> cursor = Run(*select, 4);
  ASSERT_TRUE(cursor->FirstRow());
  ASSERT_TRUE(cursor->NextRow());
  EXPECT_EQ(Shown(*cursor), "-- #5 of 5 5/item 5");
  closeWhileIdle();
  ASSERT_TRUE(cursor->FirstRow());
  EXPECT_EQ(Shown(*cursor), "B- #4 of 5 4/item 4");
  cursor.reset();

  select.reset();
  proxied->CloseDatabase(database);
  EXPECT_EQ(ServerCursorCount(*proxied), 0);
  proxied->Logout();
}

}  // namespace
}  // namespace brn::test
