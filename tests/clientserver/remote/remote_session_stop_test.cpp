// A clean stop of the server while requests of remote clients are under
// way: a request that the stop lets finish is answered with its outcome
// before the connection closes; one that the stop cuts is undone and not
// answered, so that its client meets 1100.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "clientserver/remote/remote_test_support.h"
#include "clientserver/server/connection_thread.h"
#include "clientserver/server/server_session.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/values/param_value.h"
#include "foundation/wait_test_support.h"

namespace brn {
namespace {

constexpr int32_t kStopUserRequest = 10000;

// The server's side of the user-defined request "outlive the stop": it
// waits until the stop has told its connection's thread to end, and then
// finishes, as a statement or a COMMIT does that ends just after the
// stop's signal.
class RemoteSessionStopTest : public test::RemoteTest {
 public:
  void SetUp() override {
    test::RemoteTest::SetUp();
    Server->OnServerProcedure = [this](TBRNServerEngineManagerProcedure& procedure) {
      entered = true;
      TBRNEngineSessionManager* found = nullptr;
      if (!Server->FindSession(procedure.SessionID, found, false, 1, 0, false)) return;
      auto* session = dynamic_cast<TBRNServerSessionManager*>(found);
      auto* thread = session == nullptr
                         ? nullptr
                         : dynamic_cast<TBRNServerThread*>(session->GetConnectionThread());
      if (thread == nullptr) return;
      sawTerminate = testing::Eventually([thread] { return thread->Terminated.load(); });
    };
  }

  // The code a remote call of the user-defined request ends with (0: none).
  static int32_t CallCode(TBRNRemoteSessionManager& session) {
    try {
      TBRNRemoteCall call(session, kStopUserRequest);
      call.Request().WriteString("outlive the stop");
      TBRNParamValues none;
      none.SaveToStream(call.Request());
      call.Execute();
      return 0;
    } catch (const EBRNException& error) {
      return error.ErrorCode;
    }
  }

  std::atomic<bool> entered{false};
  std::atomic<bool> sawTerminate{false};
};

TEST_F(RemoteSessionStopTest, ARequestTheStopLetsFinishIsAnsweredWithItsOutcome) {
  std::atomic<int32_t> code{-1};
  std::thread client([&] { code = CallCode(*Session); });
  ASSERT_TRUE(testing::Eventually([&] { return entered.load(); }));
  StopServer();
  client.join();
  EXPECT_TRUE(sawTerminate.load()) << "the request ended before the stop reached it";
  EXPECT_EQ(code.load(), 0) << "the finished request was not answered";
  Session.reset();
}

// An UPDATE waiting for a table that another session holds in its
// transaction meets the stop: cut, it is undone, and its client, never
// answered, meets 1100. The stop also ends the holder's session, which
// gives the table up: an UPDATE that got it first and ran to its end is
// answered with its outcome. Either way its client is told, and never
// waits past the stop.
TEST_F(RemoteSessionStopTest, AStatementWaitingForALockAtTheStopIsCutOrAnswered) {
  TBRNDatabaseManager* database = OpenTestDatabase();
  Exec(database, "CREATE TABLE Held (ID INTEGER PRIMARY KEY, V INTEGER)");
  Exec(database, "INSERT INTO Held VALUES (1, 1)");
  std::unique_ptr<TBRNRemoteSessionManager> holder = NewSession();
  TBRNDatabaseManager* held = holder->OpenDatabase("RemoteTest", kBRNLockShared);
  TBRNStringsList tables;
  tables.Add("Held");
  held->StartTransaction(tables, 1000);
  Exec(held, "UPDATE Held SET V = 2");

  std::atomic<int32_t> code{-1};
  std::thread client([&] {
    try {
      Exec(database, "UPDATE Held SET V = 3");
      code = 0;
    } catch (const EBRNException& error) {
      code = error.ErrorCode;
    }
  });
  // The UPDATE waits for the table (its lock schedule runs far longer).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(code.load(), -1) << "the UPDATE did not wait";
  StopServer();
  client.join();
  EXPECT_TRUE(code.load() == kBRNCannotConnectCode || code.load() == 0) << code.load();
  holder.reset();
  Session.reset();
}

}  // namespace
}  // namespace brn
