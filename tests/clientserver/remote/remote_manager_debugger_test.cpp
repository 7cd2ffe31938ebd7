// The script debugger through a remote session: breakpoints, the pause and
// end callbacks, variable records, stepping, and the session around a run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_test_support.h"
#include "clientserver/server/server_session.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/wait_test_support.h"
#include "storage/cursors/cursor.h"
#include "tools/fault_proxy.h"

namespace brn::test {
namespace {

// Lines 3, 4, 6 and 7 hold statements; 2 only a declaration, 5 nothing.
const char* const kFourInserts =
    "SCRIPT ()\n"
    "BEGIN DECLARE n INTEGER DEFAULT 5;\n"
    "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)';\n"
    "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (2)';\n"
    "\n"
    "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (3)';\n"
    "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (4)';\n"
    "END";

struct Pause {
  int32_t Line;
  int32_t Code;  // 0 without an error
  bool operator==(const Pause&) const = default;
};

class RemoteDebuggerTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    Database = OpenTestDatabase();
    Exec(Database, "CREATE TABLE Items (ID INTEGER)");
    Session->Events.OnScriptPause = [this](int32_t line, const std::exception* error, bool) {
      const auto* engineError = dynamic_cast<const EBRNException*>(error);
      Pauses.push_back({line, engineError != nullptr ? engineError->ErrorCode : 0});
    };
    Session->Events.OnScriptEnd = [this](int32_t stopped, int32_t) { Ends.push_back(stopped); };
  }

  std::unique_ptr<TBRNRemoteScriptManager> PrepareScript(const std::string& text) {
    auto* script = dynamic_cast<TBRNRemoteScriptManager*>(Database->PrepareScript(text));
    if (script == nullptr) throw std::logic_error("not a remote script");
    script->ReportDebugger = true;
    return std::unique_ptr<TBRNRemoteScriptManager>(script);
  }

  // Callbacks of code that arrived during requests of requestCode.
  int32_t Callbacks(int32_t requestCode, int32_t code) {
    int32_t count = 0;
    for (const TBRNRemoteSessionTrace& trace : Traces())
      if (trace.RequestCode == requestCode && trace.ReplyCode == code) ++count;
    return count;
  }

  // The rows of table; the cursor goes with its statement.
  int32_t Count(const std::string& table = "Items") {
    std::unique_ptr<TBRNStatementManager> statement(
        Database->PrepareStatement("SELECT * FROM " + table));
    return statement->ExecuteStatement()->GetRowCount();
  }

  TBRNDatabaseManager* Database = nullptr;
  std::vector<Pause> Pauses;
  std::vector<int32_t> Ends;
};

TEST_F(RemoteDebuggerTest, BreakpointsPauseStepResumeAndStop) {
  auto script = PrepareScript(kFourInserts);
  EXPECT_TRUE(script->SetBreakpoint(3));
  EXPECT_TRUE(script->SetBreakpoint(7));
  EXPECT_FALSE(script->SetBreakpoint(5));
  EXPECT_TRUE(script->HasBreakpoint(7));
  EXPECT_FALSE(script->HasBreakpoint(4));

  script->DebugScript();
  EXPECT_EQ(Pauses, (std::vector<Pause>{{3, 0}}));
  EXPECT_EQ(Callbacks(363, 9004), 1);

  TBRNStringsList names;
  script->GetVariableNames(names);
  EXPECT_EQ(names.GetItems(), (std::vector<std::string>{"n"}));
  TBRNVariableData data;
  script->GetVariableData("N", data);
  EXPECT_EQ(data.Name, "N");
  EXPECT_EQ(data.Kind, 0);
  EXPECT_EQ(data.Line, 2);
  EXPECT_EQ(data.Column, 15);
  EXPECT_EQ(data.TypeName, "INTEGER");
  EXPECT_EQ(data.Count, 0);
  EXPECT_EQ(data.Value, "5");
  script->GetVariableData("Missing", data);
  EXPECT_EQ(data.Kind, -1);

  // Paused, the script leaves the session free for other requests.
  EXPECT_EQ(Count(), 0);

  script->StepOver();
  EXPECT_EQ(Pauses.back(), (Pause{4, 0}));
  script->Resume();
  EXPECT_EQ(Pauses.back(), (Pause{7, 0}));
  EXPECT_EQ(Count(), 3);
  EXPECT_TRUE(Ends.empty());

  script->Stop();
  EXPECT_EQ(Ends, (std::vector<int32_t>{1}));
  EXPECT_EQ(Callbacks(372, 9005), 1);
  EXPECT_EQ(Pauses.size(), 3u);
  EXPECT_EQ(Count(), 3);
  try {
    script->Resume();
    ADD_FAILURE() << "Resume after the end";
  } catch (const EBRNException& error) {
    EXPECT_EQ(error.ErrorCode, 701);
  }
  // The handle accepts a new run, which without breakpoints completes.
  script->RemoveBreakpoint(3);
  script->RemoveBreakpoint(7);
  script->DebugScript();
  EXPECT_EQ(Ends, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(Count(), 7);
}


// A client that does not ask for the debugger's callbacks could not go on
// from a pause it never hears of: its run ignores breakpoints, and the
// request returns at the end.
TEST_F(RemoteDebuggerTest, WithoutTheCallbacksARunGoesToItsEnd) {
  auto script = PrepareScript(kFourInserts);
  script->ReportDebugger = false;
  ASSERT_TRUE(script->SetBreakpoint(3));
  script->DebugScript();
  EXPECT_TRUE(Pauses.empty());
  EXPECT_TRUE(Ends.empty());
  EXPECT_EQ(Count(), 4);
  EXPECT_THROW(script->Resume(), EBRNException) << "the run has ended";
}

// While the script runs (not paused) the session serves only the debugger:
// requests made from the client's status handler during the run get 506,
// the breakpoint and variable requests are answered.
TEST_F(RemoteDebuggerTest, WhileTheScriptRunsOnlyTheDebuggerIsServed) {
  auto script = PrepareScript(kFourInserts);
  script->ReportStatus = true;
  std::vector<std::string> seen;
  Session->Events.OnStatusMessage = [&](const std::string&) {
    if (!seen.empty()) return;
    try {
      Database->OpenTable("", "Items", false, false);
      seen.push_back("opened");
    } catch (const EBRNException& error) {
      seen.push_back(std::to_string(error.ErrorCode));
    }
    TBRNStringsList names;
    script->GetVariableNames(names);
    seen.push_back(names.GetCount() == 1 ? names.GetItems()[0] : "?");
    seen.push_back(script->SetBreakpoint(6) ? "set" : "not set");
  };
  script->DebugScript();
  EXPECT_EQ(seen, (std::vector<std::string>{"506", "n", "set"}));
  EXPECT_EQ(Pauses, (std::vector<Pause>{{6, 0}})) << "the breakpoint set during the run holds";
  EXPECT_EQ(Count(), 2);
  script->Stop();
}

// An error ends the run; with the debugger option the run first pauses at
// the failing statement with the error.
TEST_F(RemoteDebuggerTest, ErrorsPauseOnlyWithTheDebuggerOption) {
  Exec(Database, "CREATE TABLE Keyed (ID INTEGER PRIMARY KEY)");
  const char* const failing =
      "SCRIPT ()\n"
      "BEGIN\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Keyed (ID) VALUES (1)';\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Keyed (ID) VALUES (1)';\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Keyed (ID) VALUES (2)';\n"
      "END";
  for (bool breakOnError : {true, false}) {
    SCOPED_TRACE(breakOnError ? "with the option" : "without");
    Exec(Database, "DELETE FROM Keyed");
    Pauses.clear();
    Ends.clear();
    auto script = PrepareScript(failing);
    script->DebuggerOption = breakOnError;
    script->DebugScript();
    ASSERT_EQ(Pauses.size(), 1u);
    EXPECT_NE(Pauses[0].Code, 0);
    if (breakOnError) {
      EXPECT_EQ(Pauses[0].Line, 4);
      EXPECT_TRUE(Ends.empty()) << "paused at the error";
      script->Resume();
    }
    EXPECT_EQ(Ends, (std::vector<int32_t>{1}));
    EXPECT_EQ(Count("Keyed"), 1);
  }
}

// The error report of a run an uncaught RAISE ends carries the RAISE's line
// and code, not at a statement; with the debugger option the RAISE pauses
// there first, at a statement.
TEST_F(RemoteDebuggerTest, AnUncaughtRaiseIsReportedWithItsLine) {
  std::vector<bool> atStatements;
  Session->Events.OnScriptPause = [&](int32_t line, const std::exception* error, bool atStatement) {
    const auto* engineError = dynamic_cast<const EBRNException*>(error);
    Pauses.push_back({line, engineError != nullptr ? engineError->ErrorCode : 0});
    atStatements.push_back(atStatement);
  };
  const char* const raising =
      "SCRIPT ()\n"
      "BEGIN\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)';\n"
      "  RAISE ERROR CODE 20002 MESSAGE 'ends the run';\n"
      "END";
  for (bool breakOnError : {true, false}) {
    SCOPED_TRACE(breakOnError ? "with the option" : "without");
    Pauses.clear();
    Ends.clear();
    atStatements.clear();
    auto script = PrepareScript(raising);
    script->DebuggerOption = breakOnError;
    script->DebugScript();
    if (breakOnError) {
      EXPECT_EQ(Pauses, (std::vector<Pause>{{4, 20002}}));
      script->Resume();
    }
    EXPECT_EQ(Pauses.back(), (Pause{4, 20002}));
    EXPECT_EQ(Pauses.size(), breakOnError ? 2u : 1u);
    EXPECT_EQ(atStatements,
              breakOnError ? (std::vector<bool>{true, false}) : (std::vector<bool>{false}));
    EXPECT_EQ(Ends, (std::vector<int32_t>{1}));
  }
}

// Each pause at a statement reaches the client as one, whichever request
// ran the script to it.
TEST_F(RemoteDebuggerTest, PausesReachTheClientAtTheirStatements) {
  std::vector<std::pair<int32_t, bool>> seen;
  Session->Events.OnScriptPause = [&](int32_t line, const std::exception*, bool atStatement) {
    seen.emplace_back(line, atStatement);
  };
  auto script = PrepareScript(kFourInserts);
  ASSERT_TRUE(script->SetBreakpoint(3));
  ASSERT_TRUE(script->SetBreakpoint(7));
  script->DebugScript();
  script->StepOver();
  script->Resume();
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, bool>>{{3, true}, {4, true}, {7, true}}));
  script->Stop();
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(Ends, (std::vector<int32_t>{1}));
}

// The calls a client may make after its run paused.
enum class TAfterPause { Stop, Step, Resume, FreeScript, Statement, CloseDatabase, Logout };

const char* afterPauseName(TAfterPause call) {
  switch (call) {
    case TAfterPause::Stop:
      return "Stop";
    case TAfterPause::Step:
      return "Step";
    case TAfterPause::Resume:
      return "Resume";
    case TAfterPause::FreeScript:
      return "FreeScript";
    case TAfterPause::Statement:
      return "Statement";
    case TAfterPause::CloseDatabase:
      return "CloseDatabase";
    case TAfterPause::Logout:
      return "Logout";
  }
  return "?";
}

// A client (Administrator, or Clerk, an ordinary user granted every
// privilege on the test database only) whose run of kFourInserts paused at
// its breakpoint on line 4, then makes calls in some order: each answers or
// fails with an engine error other than a lost connection, and afterwards
// the server answers a query (it did not crash, and the session's evaluator
// is its own again).
class DebuggerAfterPauseTest : public RemoteDebuggerTest {
 protected:
  void SetUp() override {
    RemoteDebuggerTest::SetUp();
    TBRNDatabaseManager* configuration = Session->OpenDatabase("Configuration", kBRNLockShared);
    Exec(configuration, "CREATE USER Clerk PASSWORD 'c1'");
    Exec(configuration, "GRANT ALL PRIVILEGES ON DATABASE RemoteTest TO Clerk");
    Session->CloseDatabase(configuration);
  }

  void TearDown() override {
    Client.reset();
    RemoteDebuggerTest::TearDown();
  }

  // Client logged in as user with the test database open and a run paused
  // at line 4.
  void Begin(bool clerk) {
    Client = NewSession(false, false);
    Client->OpenSession("debugging:1", "debugging", "calls after a pause");
    if (clerk)
      Client->Login("Clerk", "c1");
    else
      Client->Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword);
    ClientPauses.clear();
    Client->Events.OnScriptPause = [this](int32_t line, const std::exception*, bool) {
      ClientPauses.push_back(line);
    };
    ClientDatabase = Client->OpenDatabase("RemoteTest", kBRNLockShared);
    Script = dynamic_cast<TBRNRemoteScriptManager*>(ClientDatabase->PrepareScript(kFourInserts));
    ASSERT_NE(Script, nullptr);
    Script->ReportDebugger = true;
    ASSERT_TRUE(Script->SetBreakpoint(4));
    Script->DebugScript();
    ASSERT_EQ(ClientPauses, (std::vector<int32_t>{4}));
  }

  // Makes call; what it raised, as text ("" when it answered, "-" when it
  // does not apply any more: its handle or session is gone).
  std::string Make(TAfterPause call) {
    const bool scriptGone = Script == nullptr;
    const bool databaseGone = ClientDatabase == nullptr;
    try {
      switch (call) {
        case TAfterPause::Stop:
          if (scriptGone) return "-";
          Script->Stop();
          break;
        case TAfterPause::Step:
          if (scriptGone) return "-";
          Script->StepOver();
          break;
        case TAfterPause::Resume:
          if (scriptGone) return "-";
          Script->Resume();
          break;
        case TAfterPause::FreeScript:
          if (scriptGone) return "-";
          delete Script;
          Script = nullptr;
          break;
        case TAfterPause::Statement:
          if (databaseGone) return "-";
          Exec(ClientDatabase, "UPDATE Items SET ID = ID WHERE ID < 0");
          break;
        case TAfterPause::CloseDatabase:
          if (databaseGone) return "-";
          // The close frees the database's script proxies with it.
          Script = nullptr;
          Client->CloseDatabase(ClientDatabase);
          break;
        case TAfterPause::Logout:
          if (!Client) return "-";
          Script = nullptr;
          ClientDatabase = nullptr;
          Client->Logout();
          Client.reset();
          break;
      }
    } catch (const EBRNException& error) {
      return std::to_string(error.ErrorCode);
    }
    return "";
  }

  // What the client holds goes; then the server must still answer.
  void End() {
    delete Script;
    Script = nullptr;
    if (Client) {
      if (ClientDatabase != nullptr) Client->CloseDatabase(ClientDatabase);
      Client->Logout();
      Client.reset();
    }
    ClientDatabase = nullptr;
  }

  std::unique_ptr<TBRNRemoteSessionManager> Client;
  TBRNDatabaseManager* ClientDatabase = nullptr;
  TBRNRemoteScriptManager* Script = nullptr;
  std::vector<int32_t> ClientPauses;
};

// The sequence that took the server down: Stop, a statement, the script's
// free, then a query of the same session; as either user.
TEST_F(DebuggerAfterPauseTest, AStoppedRunLeavesTheSessionItsOwnEvaluator) {
  for (const bool clerk : {false, true}) {
    SCOPED_TRACE(clerk ? "Clerk" : "Administrator");
    Exec(Database, "DELETE FROM Items");
    Begin(clerk);
    EXPECT_EQ(Make(TAfterPause::Stop), "");
    EXPECT_EQ(Make(TAfterPause::Statement), "");
    EXPECT_EQ(Make(TAfterPause::FreeScript), "");
    std::unique_ptr<TBRNStatementManager> count(
        ClientDatabase->PrepareStatement("SELECT COUNT(*) FROM Items"));
    EXPECT_EQ(count->ExecuteStatement()->GetRowCount(), 1);
    count.reset();
    EXPECT_EQ(Count(), 1) << "the run stopped before line 4";
    End();
  }
}

// Every order of two calls after a pause, and of three after a Stop (the
// run then ended by a request holding the session): each answers or fails
// with an engine error (701 once the run has ended), never with a lost
// connection, and the server answers a query afterwards. What the client
// still holds goes after them in the order FreeScript, CloseDatabase,
// Logout.
TEST_F(DebuggerAfterPauseTest, EveryOrderOfCallsAfterAPauseAnswersOrFailsClearly) {
  const std::vector<TAfterPause> calls = {TAfterPause::Stop,      TAfterPause::Step,
                                          TAfterPause::Resume,    TAfterPause::FreeScript,
                                          TAfterPause::Statement, TAfterPause::CloseDatabase,
                                          TAfterPause::Logout};
  std::vector<std::vector<TAfterPause>> orders;
  for (TAfterPause first : calls) {
    for (TAfterPause second : calls) {
      orders.push_back({first, second});
      if (first == TAfterPause::Stop)
        for (TAfterPause third : calls) orders.push_back({first, second, third});
    }
  }
  for (const std::vector<TAfterPause>& order : orders) {
    std::string text;
    for (TAfterPause call : order)
      text += std::string(text.empty() ? "" : ", ") + afterPauseName(call);
    SCOPED_TRACE(text);
    Begin(false);
    for (TAfterPause call : order) {
      const std::string raised = Make(call);
      EXPECT_TRUE(raised == "" || raised == "-" || raised == "701")
          << afterPauseName(call) << " raised " << raised;
    }
    if (Client && ClientDatabase != nullptr) {
      std::unique_ptr<TBRNStatementManager> query(
          ClientDatabase->PrepareStatement("SELECT * FROM Items"));
      EXPECT_NO_THROW(query->ExecuteStatement());
    }
    End();
    EXPECT_NO_THROW(Count()) << "the server answers";
  }
}

// A second client, Other, whose connection runs through a fault proxy, with
// a script paused at line 3 in its session on the server.
class VanishedDebuggerTest : public RemoteDebuggerTest {
 protected:
  void SetUp() override {
    RemoteDebuggerTest::SetUp();
    Proxy = std::make_unique<test::FaultProxy>(Port, 4949);
    Other = NewSession(false, false);
    Other->RemotePort = Proxy->Port();
    Other->OpenSession("proxied:1", "proxied", "debugging through the fault proxy");
    Other->Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword);
    Other->Events.OnScriptPause = [this](int32_t line, const std::exception*, bool) {
      OtherPauses.push_back(line);
    };
    OtherDatabase = Other->OpenDatabase("RemoteTest", kBRNLockShared);
    Script.reset(static_cast<TBRNRemoteScriptManager*>(OtherDatabase->PrepareScript(kFourInserts)));
    Script->ReportDebugger = true;
    ASSERT_TRUE(Script->SetBreakpoint(3));
    ASSERT_TRUE(Script->SetBreakpoint(7));
    Script->DebugScript();
    ASSERT_EQ(OtherPauses, (std::vector<int32_t>{3}));
    OtherId = Other->GetSessionID();
  }

  void TearDown() override {
    // The proxies and the session of a vanished client go quietly.
    Script.reset();
    if (Other) {
      Other->Logout();
      Other.reset();
    }
    Proxy.reset();
    RemoteDebuggerTest::TearDown();
  }

  // The server's session of Other: 1 attached, 0 dead, -1 gone.
  int32_t OtherState() {
    TBRNEngineSessionManager* found = nullptr;
    if (!Server->FindSession(OtherId, found, false, 1, 0, false)) return -1;
    auto* session = dynamic_cast<TBRNServerSessionManager*>(found);
    return session != nullptr && session->IsConnected() ? 1 : 0;
  }

  // Polls (5 s at most) until OtherState is state.
  bool WaitForOther(int32_t state) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if (OtherState() == state) return true;
    return OtherState() == state;
  }

  std::unique_ptr<test::FaultProxy> Proxy;
  std::unique_ptr<TBRNRemoteSessionManager> Other;
  TBRNDatabaseManager* OtherDatabase = nullptr;
  std::unique_ptr<TBRNRemoteScriptManager> Script;
  std::vector<int32_t> OtherPauses;
  int32_t OtherId = 0;
};

// A cut connection leaves the run paused; the client reconnects and goes on
// debugging it.
TEST_F(VanishedDebuggerTest, APausedRunWaitsForTheReconnect) {
  Proxy->ResetAll();
  ASSERT_TRUE(WaitForOther(0)) << "the server noticed the cut";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Count(), 0) << "still paused";

  Script->Resume();
  EXPECT_EQ(OtherState(), 1);
  EXPECT_EQ(OtherPauses, (std::vector<int32_t>{3, 7}));
  EXPECT_EQ(Count(), 3);
  Script->Stop();
  EXPECT_EQ(Count(), 3);
}

enum class TEnder { Sweep, Remove, StopServer };

class VanishedDebuggerEndTest : public VanishedDebuggerTest,
                                public ::testing::WithParamInterface<TEnder> {};

// The client vanishes for good: the run stays paused in the dead session
// until the session is freed, which stops the run (nothing after line 3
// runs) and waits for its thread, all within 5 s.
TEST_P(VanishedDebuggerEndTest, FreeingTheDeadSessionStopsThePausedRun) {
  Proxy->Stop();
  ASSERT_TRUE(WaitForOther(0)) << "the server noticed the cut";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Count(), 0) << "still paused";

  const auto start = std::chrono::steady_clock::now();
  switch (GetParam()) {
    case TEnder::Sweep:
      Server->ServerMaxDeadSessions = 0;
      Server->SweepDeadSessions();
      break;
    case TEnder::Remove: {
      TBRNDatabaseManager* configuration = Session->OpenDatabase("Configuration", kBRNLockShared);
      Exec(configuration, "REMOVE SERVER SESSION " + std::to_string(OtherId));
      Session->CloseDatabase(configuration);
      break;
    }
    case TEnder::StopServer:
      Session->CloseDatabase(Database);
      Session->Logout();
      Session.reset();
      StopServer();
      break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::WaitBound(std::chrono::seconds(1)));
  if (GetParam() == TEnder::StopServer) return;
  EXPECT_EQ(OtherState(), -1);
  EXPECT_EQ(Count(), 0) << "the run was stopped, not resumed";
}

INSTANTIATE_TEST_SUITE_P(Enders, VanishedDebuggerEndTest,
                         ::testing::Values(TEnder::Sweep, TEnder::Remove, TEnder::StopServer),
                         [](const ::testing::TestParamInfo<TEnder>& info) {
                           switch (info.param) {
                             case TEnder::Sweep: return std::string("Sweep");
                             case TEnder::Remove: return std::string("Remove");
                             case TEnder::StopServer: return std::string("StopServer");
                           }
                           return std::string();
                         });

// A debugged script that never ends: its first statement commits a row, so
// that its run is seen to have begun; then it loops.
const char* const kEndlessDebugged =
    "SCRIPT ()\n"
    "BEGIN DECLARE n INTEGER DEFAULT 0;\n"
    "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)';\n"
    "  WHILE 1 = 1 DO SET n = 1 - n; END WHILE;\n"
    "END";

// Another client, through a fault proxy, debugs kEndlessDebugged (with the
// debugger's callbacks, no breakpoint) on a thread of the test; the request
// waits while the run loops.
class LoopingDebuggerTest : public RemoteDebuggerTest {
 protected:
  void SetUp() override {
    RemoteDebuggerTest::SetUp();
    Proxy = std::make_unique<test::FaultProxy>(Port, 4950);
    Looper = NewSession(false, false);
    Looper->RemotePort = Proxy->Port();
    Looper->OpenSession("looping:1", "looping", "debugging an endless script");
    Looper->Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword);
    Looper->Events.OnScriptPause = [](int32_t, const std::exception*, bool) {};
    TBRNDatabaseManager* database = Looper->OpenDatabase("RemoteTest", kBRNLockShared);
    Script.reset(static_cast<TBRNRemoteScriptManager*>(database->PrepareScript(kEndlessDebugged)));
    Script->ReportDebugger = true;
    Runner = std::thread([this] {
      try {
        Script->DebugScript();
      } catch (const std::exception&) {
        // The request cannot end well: the stop ends its connection.
      }
      RunnerDone.store(true);
    });
  }

  void TearDown() override {
    if (Runner.joinable()) Runner.join();
    Script.reset();
    if (Looper) {
      Looper->Logout();
      Looper.reset();
    }
    Proxy.reset();
    RemoteDebuggerTest::TearDown();
  }

  std::unique_ptr<test::FaultProxy> Proxy;
  std::unique_ptr<TBRNRemoteSessionManager> Looper;
  std::unique_ptr<TBRNRemoteScriptManager> Script;
  std::thread Runner;
  std::atomic<bool> RunnerDone{false};
};

// A stop of the server ends a debugged run that loops as it ends a
// request's routine: within seconds, not never.
TEST_F(LoopingDebuggerTest, AStopOfTheServerEndsTheLoopingRun) {
  ASSERT_TRUE(testing::WaitUntil([&] { return Count() == 1; }, testing::LongWaitMs))
      << "the run began";
  Session->CloseDatabase(Database);
  Session->Logout();
  Session.reset();
  const auto start = std::chrono::steady_clock::now();
  StopServer();
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::WaitBound(std::chrono::seconds(1)));
  EXPECT_TRUE(testing::WaitUntil([&] { return RunnerDone.load(); }, testing::LongWaitMs))
      << "the client's request ended";
}

}  // namespace
}  // namespace brn::test
