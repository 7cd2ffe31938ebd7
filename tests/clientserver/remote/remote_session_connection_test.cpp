/*
 * Tests how a remote session survives time-outs, cut or idle-closed connections, a stopped or
 * restarted server, a refusing reconnect handler, logout, lock tries and pings. The fixture
 * installs a server procedure for the user request that sleeps or cuts the connection by name, and
 * counts its calls in atomics shared with the checks. Each table case acts on a fresh session,
 * then has its caught error code and message compared and runs its own checks. Request codes come
 * from the session's recorded traces, where a reply code of -1 marks a request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/remote/remote_test_support.h"
#include "clientserver/server/server_session.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/values/param_value.h"

namespace brn {
namespace {

// The user-defined request code; its server side runs Server->OnServerProcedure with the sent name
// as the procedure name.
constexpr int32_t kUserRequest = 10000;

// The server's side of the user-defined request drives the cases: "sleep N"
// takes N ms before it answers, "cut" closes the connection it was received
// on before it answers (the first time only); every call is counted.
class RemoteSessionConnectionTest : public test::RemoteTest {
 public:
  void SetUp() override {
    test::RemoteTest::SetUp();
    // Each newly started Server needs this handler, so it is installed here and again after every
    // restart.
    InstallProcedure();
  }

  void InstallProcedure() {
    Server->OnServerProcedure = [this](TBRNServerEngineManagerProcedure& procedure) {
      // Every call counts, whatever its name, so "echo" calls are counted too.
      const int32_t call = ++calls;
      if (procedure.Name.rfind("sleep ", 0) == 0) {
        // substr(6) skips "sleep " so "sleep 1600" gives a 1600 ms wait before the server answers.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(procedure.Name.substr(6))));
      } else if (procedure.Name == "cut" && call == 1) {
        TBRNEngineSessionManager* found = nullptr;
        // cutSessionID is set by the case before the call; closing the server session's connection
        // thread makes the client see the cut while its request is pending.
        if (Server->FindSession(cutSessionID, found, false, 1, 0, false)) {
          auto* session = dynamic_cast<TBRNServerSessionManager*>(found);
          if (session != nullptr && session->GetConnectionThread() != nullptr)
            session->GetConnectionThread()->CloseConnection();
        }
      }
    };
  }

  // Sends the user-defined request name on session and waits for its reply.
  static void Call(TBRNRemoteSessionManager& session, const std::string& name) {
    TBRNRemoteCall call(session, kUserRequest);
    call.Request().WriteString(name);
    // The request carries the name, then an empty parameter list; Execute waits for the reply and
    // a failure reaches the caller as an exception.
    TBRNParamValues none;
    none.SaveToStream(call.Request());
    call.Execute();
  }

  // The codes of the requests session traced, in order.
  std::vector<int32_t> RequestCodes() {
    std::vector<int32_t> codes;
    for (const TBRNRemoteSessionTrace& trace : Traces())
      if (trace.ReplyCode == -1) codes.push_back(trace.RequestCode);
    return codes;
  }

  // Restarts the server on the same port: a server that lost every session.
  void RestartServer() {
    // The fresh server holds no sessions, so a client that reconnects with its old ID is refused
    // (the 1107 case).
    StopServer();
    StartServer();
    InstallProcedure();
  }

  // Written by the server procedure and the time-out and reconnect handlers, read by the checks;
  // reset before each case.
  std::atomic<int32_t> calls{0};
  std::atomic<int32_t> timeouts{0};
  std::atomic<int32_t> reconnectQuestions{0};
  int32_t cutSessionID = 0;
};

// What a case expects of the operation it makes fail.
struct ConnectionCase {
  const char* Name;
  // Prepares the session and makes one operation; its exception is
  // compared with the expected code (0: none).
  std::function<void(RemoteSessionConnectionTest&, TBRNRemoteSessionManager&)> Act;
  int32_t ErrorCode;
  const char* MessagePart;
  // Checks after the operation.
  std::function<void(RemoteSessionConnectionTest&, TBRNRemoteSessionManager&)> Then;
};

TEST_F(RemoteSessionConnectionTest, ConnectionHandlingCases) {
  using Test = RemoteSessionConnectionTest;
  using Session = TBRNRemoteSessionManager;
  // Each case builds on a freshly logged-in session; a case that stops the server leaves it
  // stopped until the loop starts it again.
  const std::vector<ConnectionCase> cases = {
      {"time-out without handler: 1101, then a reconnect with the same ID and a ping first",
       [](Test&, Session& s) {
         // A 1 s reply time-out against a 1600 ms sleep: with no time-out handler the wait ends in
         // 1101.
         s.SetRemoteTimeout(1);
         Call(s, "sleep 1600");
       },
       kBRNConnectionLostCode, "Timed out while receiving stream",
       [](Test& t, Session& s) {
         EXPECT_FALSE(s.IsConnected());
         const int32_t id = s.GetSessionID();
         std::this_thread::sleep_for(std::chrono::milliseconds(800));
         t.ClearTraces();
         Call(s, "echo");
         EXPECT_EQ(s.GetSessionID(), id);
         // The next call first reconnects (5), then pings (800), then sends the request.
         EXPECT_EQ(t.RequestCodes(), (std::vector<int32_t>{5, 800, kUserRequest}));
       }},
      {"a time-out handler that stays connected keeps waiting",
       [](Test& t, Session& s) {
         s.SetRemoteTimeout(1);
         // With stay set on each time-out, a 2500 ms sleep under a 1 s time-out passes at least
         // two time-outs, and no reconnect request (5) is made.
         s.OnRemoteTimeout = [&t](Session&, bool& stay) {
           ++t.timeouts;
           stay = true;
         };
         Call(s, "sleep 2500");
       },
       0, "",
       [](Test& t, Session& s) {
         EXPECT_GE(t.timeouts.load(), 2);
         EXPECT_TRUE(s.IsConnected());
         EXPECT_EQ(t.CountRequests(5), 0);
       }},
      {"a cut during a pending request: one reconnect, the request sent again",
       [](Test& t, Session& s) {
         t.cutSessionID = s.GetSessionID();
         Call(s, "cut");
       },
       0, "",
       [](Test& t, Session& s) {
         EXPECT_TRUE(s.IsConnected());
         EXPECT_EQ(t.CountRequests(5), 1);
         // The request goes out twice, once before the cut and once after the reconnect, yet the
         // procedure ran once.
         EXPECT_EQ(t.CountRequests(kUserRequest), 2);
         // The server ran it once: the second send got the reply it kept.
         EXPECT_EQ(t.calls.load(), 1);
       }},
      {"a connection closed while idle: the next request reconnects, pings, and runs",
       [](Test& t, Session& s) {
         t.Server->DisconnectServerSession(s.GetSessionID());
         // The 100 ms pause gives the server time to close before the next request.
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         Call(s, "echo");
       },
       0, "",
       [](Test& t, Session&) {
         EXPECT_EQ(t.RequestCodes(), (std::vector<int32_t>{5, 800, kUserRequest}));
         EXPECT_EQ(t.calls.load(), 1);
       }},
      {"a failing reconnect: 1100",
       [](Test& t, Session& s) {
         // With no server the reconnect cannot be made, so the call fails with 1100.
         t.StopServer();
         Call(s, "echo");
       },
       kBRNCannotConnectCode, "cannot be established", nullptr},
      {"a reconnect handler saying no: 1101, and with StopAsking silent from then on",
       [](Test& t, Session& s) {
         s.OnRemoteReconnect = [&t](Session&, bool& proceed, bool& stopAsking) {
           ++t.reconnectQuestions;
           // Refusing ends the call with 1101; stopAsking makes later calls throw
           // EBRNAbortException without asking again, so the handler runs once.
           proceed = false;
           stopAsking = true;
         };
         t.Server->DisconnectServerSession(s.GetSessionID());
         Call(s, "echo");
       },
       kBRNConnectionLostCode, "The reconnection was cancelled",
       [](Test& t, Session& s) {
         EXPECT_THROW(Call(s, "echo"), EBRNAbortException);
         EXPECT_THROW(Call(s, "echo"), EBRNAbortException);
         EXPECT_EQ(t.reconnectQuestions.load(), 1);
       }},
      {"a server that lost the session: 1107",
       [](Test& t, Session& s) {
         t.RestartServer();
         Call(s, "echo");
       },
       1107, "is no longer present on the server", nullptr},
      {"Logout never raises, even without a server",
       [](Test& t, Session& s) {
         t.StopServer();
         // Logout must not throw even with the server gone; the case expects code 0.
         s.Logout();
       },
       0, "",
       [](Test&, Session& s) {
         EXPECT_FALSE(s.IsConnected());
         s.CloseSession();
       }},
  };
  for (const ConnectionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A case before may have stopped the server.
    if (!Server) StartServer();
    InstallProcedure();
    calls = 0;
    timeouts = 0;
    reconnectQuestions = 0;
    std::unique_ptr<TBRNRemoteSessionManager> session = NewSession();
    RecordTraces(*session);
    // Clearing after RecordTraces leaves only this case's requests for RequestCodes.
    ClearTraces();
    int32_t code = 0;
    std::string message;
    try {
      c.Act(*this, *session);
    } catch (const EBRNException& e) {
      code = e.ErrorCode;
      message = e.ErrorMessage;
    }
    EXPECT_EQ(code, c.ErrorCode) << message;
    // An empty MessagePart is found at position 0, so cases expecting no error pass with an empty
    // message.
    EXPECT_NE(message.find(c.MessagePart), std::string::npos) << message;
    if (c.Then) c.Then(*this, *session);
    // Logout never raises, so it ends every case, whatever state the case left.
    session->Logout();
    session.reset();
  }
}

TEST_F(RemoteSessionConnectionTest, LogoutSendsItsCodeAndClosesWithoutAReply) {
  ClearTraces();
  Session->Logout();
  EXPECT_FALSE(Session->IsConnected());
  EXPECT_FALSE(Session->IsLoggedIn());
  // Logout traces only request code 4 and no reply.
  EXPECT_EQ(RequestCodes(), (std::vector<int32_t>{4}));
  // A second logout has nothing to do.
  Session->Logout();
  // A second logout sends nothing more.
  EXPECT_EQ(RequestCodes().size(), 1u);
}

TEST(RemoteSessionLockTries, FollowTheReplyTimeOut) {
  // A 180 s reply time-out gives 19 lock tries and 60 s gives 6; every time-out of 10 s or less
  // gives 1.
  EXPECT_EQ(TBRNRemoteSessionManager::ComputeLockTries(180), 19);
  EXPECT_EQ(TBRNRemoteSessionManager::ComputeLockTries(60), 6);
  EXPECT_EQ(TBRNRemoteSessionManager::ComputeLockTries(10), 1);
  for (int32_t seconds = 1; seconds < 10; ++seconds)
    EXPECT_EQ(TBRNRemoteSessionManager::ComputeLockTries(seconds), 1) << seconds << " s";
}

// Every reply time-out the setter takes works: a login, a query and a
// transaction go through (none fails with 506 for want of a lock try).
TEST_F(RemoteSessionConnectionTest, EveryAcceptedTimeOutWorks) {
  Exec(OpenTestDatabase(), "CREATE TABLE TimeOuts (Seconds INTEGER)");
  // Time-outs below 10 s give a single lock try, which must still let each request through.
  for (int32_t seconds : {3, 5, 9, 10, 180}) {
    SCOPED_TRACE(std::to_string(seconds) + " s");
    std::unique_ptr<TBRNRemoteSessionManager> session = NewSession(false, false);
    session->SetRemoteTimeout(seconds);
    // A reply slower than the time-out on a busy machine waits on.
    session->OnRemoteTimeout = [](TBRNRemoteSessionManager&, bool& stayConnected) {
      stayConnected = true;
    };
    try {
      session->OpenSession("testhost:1", "timeout", "");
      session->Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword);
      TBRNDatabaseManager* database = session->OpenDatabase("RemoteTest", kBRNLockShared);
      TBRNStringsList tables;
      tables.Add("TimeOuts");
      // The transaction waits up to 1000 for its lock on TimeOuts.
      database->StartTransaction(tables, 1000);
      EXPECT_EQ(Exec(database, "INSERT INTO TimeOuts VALUES (" + std::to_string(seconds) + ")"), 1);
      Exec(database, "SELECT COUNT(*) FROM TimeOuts");
      database->Commit(false, false);
      session->CloseDatabase(database);
      session->Logout();
    } catch (const EBRNException& error) {
      ADD_FAILURE() << error.ErrorCode << " " << error.ErrorMessage;
    }
  }
}

TEST_F(RemoteSessionConnectionTest, LockTriesComeFromTheTimeOutWhenTheSessionOpens) {
  std::unique_ptr<TBRNRemoteSessionManager> session = NewSession(false, false);
  session->SetRemoteTimeout(180);
  session->OpenSession("testhost:1", "locktries", "");
  // The lock tries are computed from the 180 s time-out when OpenSession runs, matching
  // ComputeLockTries(180).
  EXPECT_EQ(session->GetLockTries(), 19);
}

TEST_F(RemoteSessionConnectionTest, PingIsSkippedWhileARequestHoldsTheSession) {
  std::unique_ptr<TBRNRemoteSessionManager> session = NewSession(false);
  RecordTraces(*session);
  // A 1 s ping interval with a 2500 ms request means at least two ping ticks fall while the
  // request is pending.
  session->SetRemotePingInterval(1);
  session->SetRemotePing(true);
  session->Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword);
  ClearTraces();
  Call(*session, "sleep 2500");
  // Nothing between the request and its reply: the ping found the session busy.
  std::vector<TBRNRemoteSessionTrace> traces = Traces();
  ASSERT_GE(traces.size(), 2u);
  EXPECT_EQ(traces[0].RequestCode, kUserRequest);
  // The reply (code 0) directly follows the request, so no ping went out while it was pending.
  EXPECT_EQ(traces[1].ReplyCode, 0);
  // The next tick pings.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 50 ms for up to 5 s until a ping (800) has been traced.
  while (CountRequests(800) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(CountRequests(800), 1);
  session->Logout();
}

}  // namespace
}  // namespace brn
