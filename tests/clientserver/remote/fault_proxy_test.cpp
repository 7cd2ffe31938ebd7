// Connections cut, stalled and truncated between a client and a real server
// by the fault proxy: the proxy's own faults as a wire client sees them, then
// a remote session that reconnects through it without running a request
// twice, and the sweep that frees a vanished client's session and locks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/remote/remote_cursor.h"
#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/remote/remote_test_support.h"
#include "clientserver/server/wire_client.h"
#include "foundation/core/memory_stream.h"
#include "foundation/text/exception.h"
#include "tools/fault_proxy.h"

namespace brn {
namespace {

using test::FaultDirection;
using test::FaultKind;
using test::FaultProxy;

constexpr uint32_t kSeed = 4909;

class FaultProxyTest : public test::RemoteTest {
 protected:
  void TearDown() override {
    if (Remote) {
      Remote->Logout();
      Remote.reset();
    }
    Proxy.reset();
    RemoteTest::TearDown();
  }

  // Remote: a logged-in session whose connection runs through the proxy,
  // with the test database open in it (Database) and in the direct
  // Session (Direct).
  void ConnectThroughProxy() {
    Proxy = std::make_unique<FaultProxy>(Port, kSeed);
    Direct = OpenTestDatabase();
    Remote = NewSession(false, false);
    Remote->RemotePort = Proxy->Port();
    Remote->OpenSession("proxied:1", "proxied", "through the fault proxy");
    Remote->Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword);
    Database = Remote->OpenDatabase("RemoteTest", kBRNLockShared);
  }

  // Rows of Log (matching where), read through the direct session.
  int32_t Count(const std::string& where = "") {
    std::unique_ptr<TBRNStatementManager> statement(
        Direct->PrepareStatement("SELECT COUNT(*) FROM Log" + where));
    TBRNCursor* cursor = statement->ExecuteStatement();  // freed with the statement
    if (cursor == nullptr) return -1;
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    cursor->FirstRow();
    cursor->GetCurrentRow(*row, false);
    return row->Values.GetItem(row->Values.GetCount() - 1)->GetAsInteger();
  }

  std::unique_ptr<FaultProxy> Proxy;
  std::unique_ptr<TBRNRemoteSessionManager> Remote;
  TBRNDatabaseManager* Direct = nullptr;
  TBRNDatabaseManager* Database = nullptr;

};

TEST_F(FaultProxyTest, FaultsAsAWireClientSeesThem) {
  struct Case {
    const char* name;
    FaultDirection direction;
    FaultKind kind;
    int32_t keep;
    // Whether the connect request still gets its reply.
    bool replied;
  };
  const std::vector<Case> cases = {
      {"reset of the request", FaultDirection::ClientToServer, FaultKind::Reset, 0, false},
      {"truncated request", FaultDirection::ClientToServer, FaultKind::Truncate, 9, false},
      {"reset of the reply", FaultDirection::ServerToClient, FaultKind::Reset, 0, false},
      {"truncated reply", FaultDirection::ServerToClient, FaultKind::Truncate, 5, false},
      {"stalled request", FaultDirection::ClientToServer, FaultKind::Stall, 0, true},
      {"stalled reply", FaultDirection::ServerToClient, FaultKind::Stall, 0, true},
  };
  FaultProxy proxy(Port, kSeed);
  test::FaultChances stall;
  stall.StallTime = std::chrono::milliseconds(300);
  proxy.SetChances(stall);  // no random faults; the stall time of armed ones
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const int32_t faults = proxy.Faults();
    proxy.Arm(test.direction, test.kind, 0, test.keep);
    test::WireClient client;
    // Long enough for a server starved by a loaded machine: every case
    // without a reply ends at once through a reset or a cut, not by
    // waiting this out.
    client.Transport().ReceiveTimeout = 15;
    client.Open(proxy.Port());
    const auto start = std::chrono::steady_clock::now();
    bool replied = false;
    try {
      replied = client.ConnectSession().Code == 0;
    } catch (const test::WireClientError&) {
      replied = false;
    }
    EXPECT_EQ(replied, test.replied);
    EXPECT_EQ(proxy.Faults(), faults + 1);
    EXPECT_FALSE(proxy.Armed(test.direction));
    if (test.kind == FaultKind::Stall) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    }
  }
  // A connection without faults goes on after all of them.
  test::WireClient client;
  EXPECT_GT(client.OpenAndLogin(proxy.Port()), 0) << "a session ID";
  EXPECT_GT(proxy.Forwarded(FaultDirection::ServerToClient), 0);
}

TEST_F(FaultProxyTest, AnInsertCutBeforeItsReplyRunsOnce) {
  ConnectThroughProxy();
  Exec(Database, "CREATE TABLE Log (K INTEGER)");
  std::unique_ptr<TBRNStatementManager> insert(
      Database->PrepareStatement("INSERT INTO Log VALUES (1)"));
  // The server runs the INSERT; its reply never reaches the client, which
  // reconnects and sends the request again.
  Proxy->Arm(FaultDirection::ServerToClient, FaultKind::Reset);
  insert->ExecuteStatement();
  EXPECT_EQ(insert->GetRowsAffected(), 1);
  EXPECT_GE(Proxy->Connections(), 2) << "the session reconnected";
  EXPECT_EQ(Count(), 1);

  // The same INSERT again after the connection dropped while idle is a new
  // request and runs.
  Proxy->ResetAll();
  insert->ExecuteStatement();
  EXPECT_EQ(insert->GetRowsAffected(), 1);
  EXPECT_EQ(Count(), 2);
}

TEST_F(FaultProxyTest, ARepeatedUpdateCutAtAnyByteRunsOnceOrFails) {
  // The same UPDATE twice with the same parameter: the second request is
  // byte for byte the first. Cut (reset, or truncated) after every byte of
  // the second request, it reaches the server never or whole; either way
  // the client reconnects and sends it again, and the server must not take
  // it for the repeat of the first one: reported done, it ran once.
  ConnectThroughProxy();
  Exec(Direct, "CREATE TABLE T (ID INTEGER PRIMARY KEY, V INTEGER)");
  Exec(Direct, "INSERT INTO T VALUES (1, 0)");
  std::unique_ptr<TBRNStatementManager> update(
      Database->PrepareStatement("UPDATE T SET V = V + 1 WHERE ID = ?"));
  update->Params->GetItem(0)->SetAsInteger(1);
  auto value = [&] {
    std::unique_ptr<TBRNStatementManager> select(
        Direct->PrepareStatement("SELECT V FROM T WHERE ID = 1"));
    TBRNCursor* cursor = select->ExecuteStatement();
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    cursor->FirstRow();
    cursor->GetCurrentRow(*row, false);
    return row->Values.GetItem(row->Values.GetCount() - 1)->GetAsInteger();
  };
  // The size of one execution's request on the wire.
  update->ExecuteStatement();
  const int64_t before = Proxy->Forwarded(FaultDirection::ClientToServer);
  update->ExecuteStatement();
  const int64_t size = Proxy->Forwarded(FaultDirection::ClientToServer) - before;
  ASSERT_GT(size, 32);
  int32_t expected = 2;
  int32_t failures = 0;
  for (FaultKind kind : {FaultKind::Reset, FaultKind::Truncate}) {
    for (int64_t at = 0; at < size; ++at) {
      SCOPED_TRACE((kind == FaultKind::Reset ? "reset after " : "truncated after ") +
                   std::to_string(at) + " bytes");
      update->ExecuteStatement();  // the first of the pair, whole
      ++expected;
      ASSERT_EQ(value(), expected);
      if (kind == FaultKind::Reset)
        Proxy->Arm(FaultDirection::ClientToServer, FaultKind::Reset, at);
      else
        Proxy->Arm(FaultDirection::ClientToServer, FaultKind::Truncate, 0, int32_t(at));
      bool done = false;
      try {
        update->ExecuteStatement();
        done = update->GetRowsAffected() == 1;
      } catch (const EBRNException& error) {
        EXPECT_EQ(error.ErrorCode, 1101) << error.what();
        ++failures;
      }
      const int32_t now = value();
      if (done) {
        EXPECT_EQ(now, expected + 1) << "reported done: it ran, once";
      } else {
        EXPECT_TRUE(now == expected || now == expected + 1) << now;
      }
      expected = now;
      EXPECT_FALSE(Proxy->Armed(FaultDirection::ClientToServer));
    }
  }
  EXPECT_EQ(failures, 0) << "a request cut on its way is sent again and runs";
}

TEST_F(FaultProxyTest, AFreeCutBeforeItsReplyIsSentAgainBeforeTheNextRequest) {
  // A cursor's free is not waited for; the connection breaks before its
  // reply is read. The next request reconnects, the free goes again (the
  // server answers from its kept reply when it had freed the cursor) and
  // then the request, which runs once.
  ConnectThroughProxy();
  Exec(Direct, "CREATE TABLE Log (K INTEGER)");
  std::unique_ptr<TBRNStatementManager> select(Database->PrepareStatement("SELECT * FROM Log"));
  struct Case {
    const char* name;
    FaultDirection direction;
    // The connection drops before anything goes out, instead of a fault.
    bool droppedWhileIdle;
  };
  const std::vector<Case> cases = {
      {"the free never reaches the server", FaultDirection::ClientToServer, false},
      {"the server freed the cursor, its reply is lost", FaultDirection::ServerToClient, false},
      {"the connection drops while the free waits for the next request",
       FaultDirection::ClientToServer, true},
  };
  int32_t k = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ++k;
    std::unique_ptr<TBRNCursor> cursor(select->ExecuteStatement());
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(ServerCursorCount(*Remote), 1);
    const int32_t connections = Proxy->Connections();
    if (!test.droppedWhileIdle) Proxy->Arm(test.direction, FaultKind::Reset);
    cursor.reset();
    if (test.droppedWhileIdle) {
      Proxy->ResetAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Exec(Database, "INSERT INTO Log VALUES (" + std::to_string(k) + ")");
    EXPECT_GT(Proxy->Connections(), connections) << "the session reconnected";
    EXPECT_EQ(Count(" WHERE K = " + std::to_string(k)), 1);
    EXPECT_EQ(ServerCursorCount(*Remote), 0);
  }
}

TEST_F(FaultProxyTest, ARetriedWriteFileWritesItsBytesOnce) {
  ConnectThroughProxy();
  TBRNDatabaseManager* configuration = Session->OpenDatabase("Configuration", kBRNLockShared);
  Exec(configuration, "CREATE STORE Files AS LOCAL PATH 'files'");
  Session->CloseDatabase(configuration);
  TBRNStoreManager* store = Remote->OpenStore("Files", kBRNLockShared, false);
  ASSERT_NE(store, nullptr);
  TBRNMemoryStream data;
  for (int32_t i = 0; i < 3000; ++i) data.WriteByte(uint8_t(i % 251));
  data.SetPosition(0);
  store->BeginWriteFile("chunks.bin");
  store->WriteFile(data, 1000);
  // The second chunk is written; its reply is lost and the request sent
  // again after the reconnect.
  Proxy->Arm(FaultDirection::ServerToClient, FaultKind::Reset);
  store->WriteFile(data, 1000);
  store->WriteFile(data, 1000);
  store->EndWriteFile();
  Remote->CloseStore(store);
  EXPECT_GE(Proxy->Connections(), 2) << "the session reconnected";
  EXPECT_EQ(std::filesystem::file_size(Folder.Path + "/files/chunks.bin"), 3000u);
}

TEST_F(FaultProxyTest, RandomFaultsNeverDoubleAnEffect) {
  ConnectThroughProxy();
  Exec(Direct, "CREATE TABLE Log (K INTEGER)");
  test::FaultChances chances;
  chances.Reset = 0.04;
  chances.Truncate = 0.04;
  chances.Stall = 0.04;
  chances.StallTime = std::chrono::milliseconds(50);
  Proxy->SetChances(chances);
  std::set<int32_t> succeeded;
  for (int32_t k = 1; k <= 40; ++k) {
    try {
      Exec(Database, "INSERT INTO Log VALUES (" + std::to_string(k) + ")");
      succeeded.insert(k);
    } catch (const EBRNException& error) {
      // A second cut within one request reaches the caller: the INSERT may
      // or may not have run.
      EXPECT_TRUE(error.ErrorCode == 1100 || error.ErrorCode == 1101)
          << error.ErrorCode << " " << error.what();
    }
  }
  Proxy->SetChances({});
  RecordProperty("seed", std::to_string(kSeed));
  EXPECT_GT(Proxy->Faults(), 0) << "seed " << kSeed;
  EXPECT_GE(int32_t(succeeded.size()), 20) << "reconnects let most requests through";
  for (int32_t k = 1; k <= 40; ++k) {
    const int32_t count = Count(" WHERE K = " + std::to_string(k));
    EXPECT_LE(count, 1) << "K " << k << " ran twice (seed " << kSeed << ")";
    if (succeeded.count(k)) {
      EXPECT_EQ(count, 1) << "K " << k << " reported done but missing";
    }
  }
}

TEST_F(FaultProxyTest, ADeadSessionIsSweptAndItsRowLocksFreed) {
  ConnectThroughProxy();
  Exec(Direct, "CREATE TABLE Log (K INTEGER PRIMARY KEY)");
  Exec(Direct, "INSERT INTO Log VALUES (1)");
  TBRNCursor* theirs = Database->OpenTable("", "Log", false, false);
  std::unique_ptr<TBRNCursorRow> row = theirs->CreateRow();
  theirs->FirstRow();
  theirs->GetCurrentRow(*row, false);
  theirs->GetCurrentRow(*row, true);  // locks the row on the server

  // The client vanishes: its connection is cut and nothing reconnects.
  Proxy->Stop();

  TBRNCursor* ours = Direct->OpenTable("", "Log", false, false);
  std::unique_ptr<TBRNCursorRow> mine = ours->CreateRow();
  ours->FirstRow();
  ours->GetCurrentRow(*mine, false);
  EXPECT_THROW(ours->GetCurrentRow(*mine, true), EBRNException) << "the dead session's lock holds";

  // Any dead session is one too many: the sweep frees it. The server
  // notices the cut connection on its own thread, so the sweep is repeated
  // for a while.
  Server->ServerMaxDeadSessions = 0;
  bool locked = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !locked && std::chrono::steady_clock::now() < end;) {
    Server->SweepDeadSessions();
    try {
      ours->GetCurrentRow(*mine, false);
      ours->GetCurrentRow(*mine, true);
      locked = true;
    } catch (const EBRNException&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_TRUE(locked) << "the sweep freed the lock";
  ours->CancelRow(*mine);
  delete ours;
}

}  // namespace
}  // namespace brn
