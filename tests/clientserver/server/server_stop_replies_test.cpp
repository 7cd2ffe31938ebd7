// A clean stop of the server meets a client between its requests or
// waiting on it: every request the server carried out is answered before
// the connection closes, and a client that holds the server up (a callback
// it answers late, a reply it does not read) does not hold the stop. The
// rows a client's requests left are counted against the answers it got.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "clientserver/server/connection_thread.h"
#include "clientserver/server/session_requests.h"
#include "clientserver/server/wire_database.h"
#include "foundation/text/number_text.h"
#include "foundation/types/data_types.h"
#include "foundation/values/param_value.h"
#include "foundation/wait_test_support.h"

namespace brn {
namespace {

using test::WireClient;
using test::WireClientError;

constexpr int32_t kStopRepliesExecute = 251;
constexpr int32_t kStopRepliesAnswer = 9999;
// The user-defined request whose reply is far larger than the socket
// buffers of both ends.
constexpr const char* kStopRepliesBig = "Big";
constexpr int32_t kStopRepliesBigBytes = 32 * 1024 * 1024;

// The disk database Kept (table T) beside the in-memory one, so that the
// rows outlive the stop; the server's connection threads can be held
// between two requests.
class ServerStopRepliesTest : public test::WireDatabaseTest {
 protected:
  void SetUp() override {
    // Set before the start: the connection threads read them.
    engine.AfterRequest = [this](TBRNServerSessionThread& thread) { afterRequest(thread); };
    engine.OnServerProcedure = [](TBRNServerEngineManagerProcedure& procedure) {
      if (procedure.Name != kStopRepliesBig) return;
      procedure.Params.FindParam("Out")->SetAsString(
          std::string(size_t(kStopRepliesBigBytes), 'b'));
    };
    WireDatabaseTest::SetUp();
    const int32_t configuration = client.OpenDatabase("Configuration");
    Exec(client, configuration, "CREATE DATABASE Kept PATH '" + folder.Path + "/kept'");
    kept = client.OpenDatabase("Kept");
    Exec(client, kept, "CREATE TABLE T (ID INTEGER)");
  }

  // Execute Statement with the report flags; packed, not sent.
  static std::string PackedExecute(WireClient& c, int32_t statement, bool progress = false,
                                   bool status = false) {
    c.Begin(kStopRepliesExecute);
    c.Int32(statement);
    c.Bool(true);
    c.Bool(false);
    c.Bool(false);
    c.Int32(0);
    c.Bool(progress);
    c.Bool(status);
    c.Bool(false);
    WriteNoParams(c);
    return c.Packed();
  }

  // Stops the server on another thread: true when the stop ended within
  // the bound. Otherwise release runs (what the client holds the server
  // with is let go), the stop is waited for, and false.
  bool StopWithinBound(const std::function<void()>& release) {
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      engine.Stop();
      stopped = true;
    });
    const bool inBound = testing::WaitUntil(
        [&] { return stopped.load(); },
        int32_t(testing::WaitBound(std::chrono::milliseconds(1000)).count()));
    if (!inBound) release();
    stopper.join();
    return inBound;
  }

  // The next message's code, or -1 once the connection has closed.
  static int32_t NextCode(WireClient& c) {
    try {
      return c.Receive();
    } catch (const WireClientError&) {
      return -1;
    }
  }

  // Starts the stopped server again and logs the client in anew.
  void Restart() {
    client.Close();
    engine.Start();
    port = engine.GetListeningPort();
    client.OpenAndLogin(port);
    kept = client.OpenDatabase("Kept");
  }

  // Rows of T (matching where, when given), counted after a restart.
  int32_t Rows(const std::string& where = "") {
    const int32_t statement = Prepare(client, kept, "SELECT * FROM T" + where);
    EXPECT_EQ(Execute(client, statement), 0);
    TBRNParamValues output;
    output.LoadOutputParams(client.ReplyStream());
    client.ReadBool();
    client.ReadStr();
    const int32_t rows = client.ReadInt32();
    client.Begin(252);
    client.Int32(statement);
    EXPECT_EQ(client.Call(), 0);
    return rows;
  }

  // The thread that serves the burst is held after so many executions
  // until the stop has told it to end.
  void afterRequest(TBRNServerSessionThread& thread) {
    auto* served = dynamic_cast<TBRNServerThread*>(&thread);
    if (served == nullptr || served->GetCurrentRequestCode() != kStopRepliesExecute) return;
    int32_t left = holdAfter.load();
    if (left <= 0 || !holdAfter.compare_exchange_strong(left, left - 1) || left != 1) return;
    held = true;
    heldUntilStop = testing::Eventually([served] { return served->Terminated.load(); });
  }

  int32_t kept = 0;
  std::atomic<int32_t> holdAfter{0};
  std::atomic<bool> held{false};
  std::atomic<bool> heldUntilStop{false};
};

// Single-row INSERTs sent in one send: each reply waits while the next
// request is already whole, and the stop lands between two of them. The
// replies held for the requests served go out before the connection
// closes, the rest are not served: as many rows as answers.
TEST_F(ServerStopRepliesTest, RequestsSentTogetherAreAnsweredUpToTheStop) {
  constexpr int32_t kBurst = 6;
  for (const int32_t servedBefore : {1, 4}) {
    SCOPED_TRACE(servedBefore);
    const int32_t insert = Prepare(client, kept, "INSERT INTO T VALUES (1)");
    std::string burst;
    for (int32_t i = 0; i < kBurst; ++i) burst += PackedExecute(client, insert);
    held = false;
    holdAfter = servedBefore;
    client.SendBytes(burst);
    ASSERT_TRUE(testing::Eventually([this] { return held.load(); }));
    engine.Stop();
    EXPECT_TRUE(heldUntilStop.load());
    int32_t answers = 0;
    int32_t code = 0;
    while ((code = NextCode(client)) == 0) ++answers;
    EXPECT_EQ(code, -1) << "a reply other than OK";
    Restart();
    EXPECT_EQ(answers, servedBefore) << "the requests served before the stop";
    EXPECT_EQ(Rows(), answers) << "rows carried out without an answer, or answered without";
    Exec(client, kept, "DELETE FROM T");
  }
}

// A client's callback handler does not answer for far longer than the
// stop may take: the stop cuts the wait at once. The UPDATE is then cut
// and undone (the client meets the closed connection), or it finishes and
// is answered; never changed without an answer.
TEST_F(ServerStopRepliesTest, ASlowCallbackAnswerDoesNotHoldTheStop) {
  constexpr int32_t kRows = 40;
  struct Case {
    const char* Name;
    bool Progress;
    bool Status;
    int32_t Callback;
  };
  for (const Case& c : {Case{"progress report", true, false, 9001},
                        Case{"status message", false, true, 9002}}) {
    SCOPED_TRACE(c.Name);
    client.Close();
    test::WireConnectFields fields;
    fields.ProgressTimeInterval = 0;
    client.OpenAndLogin(port, fields);
    kept = client.OpenDatabase("Kept");
    for (int32_t id = 1; id <= kRows; ++id)
      Exec(client, kept, "INSERT INTO T VALUES (" + IntegerToString(id) + ")");
    const int32_t update = Prepare(client, kept, "UPDATE T SET ID = ID + 1000");
    client.AnswerCallbacks = false;
    client.SendBytes(PackedExecute(client, update, c.Progress, c.Status));
    ASSERT_EQ(client.Receive(), c.Callback);

    // The handler answers once the stop has ended (or would never end).
    auto answerToTheEnd = [&] {
      int32_t code = c.Callback;
      while (code >= 9000 && code <= 9005) {
        try {
          client.Begin(kStopRepliesAnswer);
          client.Bool(true);
          client.Send();
        } catch (const WireClientError&) {
          // Closed: what the server sent before is still read.
        }
        code = NextCode(client);
      }
      return code;
    };
    std::atomic<int32_t> lateCode{-2};
    EXPECT_TRUE(StopWithinBound([&] { lateCode = answerToTheEnd(); }))
        << "the stop waited for the client's answer";
    const int32_t code = lateCode.load() != -2 ? lateCode.load() : answerToTheEnd();
    client.AnswerCallbacks = true;
    Restart();
    const int32_t changed = Rows(" WHERE ID > 1000");
    EXPECT_EQ(Rows(), kRows);
    if (code == 0) {
      EXPECT_EQ(changed, kRows) << "answered OK, not carried out";
    } else {
      EXPECT_EQ(code, -1);
      EXPECT_EQ(changed, 0) << "carried out, not answered";
    }
    Exec(client, kept, "DELETE FROM T");
  }
}

// A client sends an INSERT, a request whose reply is far larger than the
// socket buffers, and another INSERT, and reads nothing: the server's send
// waits for the client to take its reply. The stop cuts that wait at once,
// as for a client gone; what the client finds when it reads at last is the
// first INSERT's answer, then the connection's end, and one row.
TEST_F(ServerStopRepliesTest, AClientThatDoesNotReadDoesNotHoldTheStop) {
  const int32_t insert = Prepare(client, kept, "INSERT INTO T VALUES (1)");
  std::string sent = PackedExecute(client, insert);
  client.Begin(kBRNUserDefinedRequestCode);
  client.Str(kStopRepliesBig);
  TBRNParamValues params;
  auto* out = new TBRNParamValue();
  out->SetName("Out");
  out->SetDirection(pmOutput);
  out->SetDataType(dtLob);
  out->SetDataSubType(stClob);
  params.Add(out);
  params.SaveToStream(client.RequestStream());
  sent += client.Packed();
  sent += PackedExecute(client, insert);
  client.SendBytes(sent);
  // The big reply is on its way and fills the buffers (the client's, which
  // grows only while it reads, holds some tens of KiB at least). A server
  // under a thread sanitizer on busy cores takes tens of seconds to build it.
  ASSERT_TRUE(testing::WaitUntil([this] { return client.QueuedBytes() > 16 * 1024; },
                                 static_cast<int32_t>(testing::WaitBound(std::chrono::seconds(12)).count())));

  auto readToTheEnd = [this] {
    int32_t answers = 0;
    int32_t code = 0;
    // The INSERTs' replies; the big one, read whole, is not counted.
    while ((code = NextCode(client)) == 0)
      if (client.ReplyRemaining() < kStopRepliesBigBytes) ++answers;
    return answers;
  };
  std::atomic<int32_t> lateAnswers{-1};
  EXPECT_TRUE(StopWithinBound([&] { lateAnswers = readToTheEnd(); }))
      << "the stop waited for the client to read";
  const int32_t answers = lateAnswers.load() >= 0 ? lateAnswers.load() : readToTheEnd();
  Restart();
  EXPECT_EQ(Rows(), answers) << "rows carried out without an answer, or answered without";
}

}  // namespace
}  // namespace brn
