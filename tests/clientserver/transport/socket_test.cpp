/*
 * Tests the socket layer: address resolution, the client and server wrappers' connect and listen
 * failures, transfers and stream positions, the non-blocking receive, wait time-outs, a close from
 * another thread, the error handler, and the owner classes' events and setters. PlainListener
 * hands the test raw server ends. Its OnGetThread gives each accepted connection to a TKeepThread,
 * which records the connection's pointer under the listener's mutex and then only waits.
 * Accepted() returns those pointers in arrival order. A typical test opens a client with
 * ConnectClient on the bound port, takes the server end from Accepted(), and drives both ends from
 * the test thread, comparing exception texts exactly, errno text and number included.
 */
#include "clientserver/transport/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/transport/socket_owner.h"
#include "clientserver/transport/socket_test_support.h"
#include "foundation/wait_test_support.h"

namespace brn {
namespace {

using testing::BoundPort;
using testing::ConnectClient;
using testing::kTestWaitMs;
using testing::RoundTrip;
using testing::UseEchoWorkers;
using testing::WaitUntil;

// A listener on 127.0.0.1 whose connections are kept by the test instead of
// being served: Accepted() hands them out in order.
class PlainListener {
 public:
  // The handler is installed before Listen, so it is already in place when the first client can
  // connect.
  PlainListener() {
    listener_.OnGetThread = [this](TBRNServerSocketWrapper*,
                                   std::unique_ptr<TBRNServerClientSocketWrapper>& connection,
                                   TBRNServerClientThread*& thread) {
      // The connection is moved into the thread, so the pointer the thread records later refers to
      // what that thread now holds.
      thread = new TKeepThread(std::move(connection), this);
    };
    // Port 0 lets the system choose a free port; Port() reads the chosen one back through
    // BoundPort.
    listener_.Listen("", "127.0.0.1", true, 0, "");
  }

  uint16_t Port() { return BoundPort(listener_); }
  TBRNServerSocketWrapper& Listener() { return listener_; }

  // The next accepted connection; nullptr when none came in time.
  TBRNServerClientSocketWrapper* Accepted() {
    // taken_ is read and advanced without the lock, so Accepted must be called from one thread
    // only. It advances even when nothing arrives: the first call waits for connection 0, the
    // second for connection 1, whatever the first returned.
    size_t index = taken_++;
    // The wait's result is not used; the size check under the lock below decides between the
    // pointer and nullptr.
    WaitUntil([&] {
      std::lock_guard<std::mutex> guard(mutex_);
      return connections_.size() > index;
    });
    std::lock_guard<std::mutex> guard(mutex_);
    return connections_.size() > index ? connections_[index] : nullptr;
  }

 private:
  // Holds its connection open until the listener closes.
  class TKeepThread : public TBRNServerClientThread {
   public:
    TKeepThread(std::unique_ptr<TBRNServerClientSocketWrapper> connection, PlainListener* owner)
        : TBRNServerClientThread(std::move(connection)), owner_(owner) {}
    // Waits for the thread to end before this object's members, which ServeConnection uses, are
    // destroyed.
    ~TKeepThread() override { TerminateAndWait(); }

   protected:
    // Records the connection and then leaves it untouched, so the test reads and writes the server
    // end directly while it stays open.
    void ServeConnection() override {
      {
        std::lock_guard<std::mutex> guard(owner_->mutex_);
        owner_->connections_.push_back(GetConnection());
      }
      WaitUntil([&] { return bool(Terminated); });
    }

   private:
    PlainListener* owner_;
  };

  // Guards connections_, which worker threads append to while the test thread reads it.
  std::mutex mutex_;
  std::vector<TBRNServerClientSocketWrapper*> connections_;
  size_t taken_ = 0;
  // Declared last so it is destroyed first, while mutex_ and connections_, which its worker
  // threads touch, still exist.
  TBRNServerSocketWrapper listener_;
};

// Takes the first count bytes of the stream's memory whatever its position; count must not exceed
// the stream's size.
std::string Text(TBRNMemoryStream& stream, int32_t count) {
  return std::string(reinterpret_cast<const char*>(stream.GetMemory()), size_t(count));
}

// With the flag false (the listening case), empty host and address give address 0, while the same
// input with the flag true raises. A host overrides the address, an unresolvable host gives
// address 0 with the port kept, and a service overrides the port, an unknown one giving port 0.
TEST(SocketAddressTest, ResolvesHostAddressAndService) {
  struct Case {
    const char* host;
    const char* address;
    uint16_t port;
    const char* service;
    uint32_t expectedAddr;
    uint16_t expectedPort;
  };
  const Case cases[] = {
      {"", "127.0.0.1", 1234, "", htonl(INADDR_LOOPBACK), 1234},
      {"localhost", "10.0.0.1", 1234, "", htonl(INADDR_LOOPBACK), 1234},  // the host wins
      {"no-such-host.invalid", "", 1234, "", 0, 1234},
      {"", "", 1234, "", 0, 1234},               // listening: any interface
      {"", "127.0.0.1", 1234, "http", htonl(INADDR_LOOPBACK), 80},  // the service wins
      {"", "127.0.0.1", 1234, "no-such-service", htonl(INADDR_LOOPBACK), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + "|" + c.address + "|" + c.service);
    TBRNSocketAddress address = ResolveSocketAddress(c.host, c.address, false, c.port, c.service);
    // 2 is AF_INET on Linux.
    EXPECT_EQ(address.Family, 2);
    EXPECT_EQ(address.Addr, c.expectedAddr);
    // The resolved port is kept in network byte order, so it is converted before comparing.
    EXPECT_EQ(ntohs(address.Port), c.expectedPort);
  }
  try {
    ResolveSocketAddress("", "", true, 1234, "");
    FAIL() << "no exception";
  } catch (const EBRNSocketException& e) {
    EXPECT_STREQ(e.what(), "No socket address specified");
  }
}

// The failure comes before any handle is kept: the wrapper is left closed, with handle -1.
TEST(SocketWrapperTest, ConnectWithoutAddressRaisesAndStaysClosed) {
  TBRNClientSocketWrapper client;
  try {
    client.Connect("", "", true, 1234, "");
    FAIL() << "no exception";
  } catch (const EBRNSocketException& e) {
    EXPECT_STREQ(e.what(), "No socket address specified");
  }
  EXPECT_FALSE(client.GetOpen());
  EXPECT_EQ(client.GetHandle(), -1);
}

// Address 0 is INADDR_ANY. The client still reaches the listener over loopback, so its peer
// address is 127.0.0.1.
TEST(SocketWrapperTest, ListenWithoutAddressBindsEveryInterface) {
  TBRNServerSocketWrapper listener;
  UseEchoWorkers(listener);
  listener.Listen("", "", true, 0, "");
  TBRNSocketAddress bound = listener.GetLocalAddress();
  EXPECT_EQ(bound.Addr, 0u);
  EXPECT_NE(bound.Port, 0);
  auto client = ConnectClient(BoundPort(listener));
  EXPECT_TRUE(RoundTrip(*client, "hello"));
  EXPECT_EQ(client->GetPeerAddress(), "127.0.0.1");
}

TEST(SocketWrapperTest, UnresolvedHostFailsInConnectAndNeverReachesALocalServer) {
  // Linux would take address 0 for this host: the listener must see nothing.
  PlainListener server;
  TBRNClientSocketWrapper client;
  try {
    client.Connect("no-such-host.invalid", "", true, server.Port(), "");
    FAIL() << "no exception";
  } catch (const EBRNSocketException& e) {
    EXPECT_STREQ(e.what(),
                 "Socket error: Cannot assign requested address (99), on API 'connect'");
  }
  EXPECT_FALSE(client.GetOpen());
  EXPECT_EQ(client.GetHandle(), -1);
  // Gives the listener time to register a stray connection, so that a count of 0 means none came.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server.Listener().GetConnectionCount(), 0);
}

TEST(SocketWrapperTest, RefusedConnectAndBusyPortGiveTheSocketErrorAndStayClosed) {
  uint16_t port;
  {
    // A listener opened and closed inside this scope gives a port on which nothing listens
    // afterwards, so the connect below is refused.
    TBRNServerSocketWrapper probe;
    probe.Listen("", "127.0.0.1", false, 0, "");
    port = BoundPort(probe);
  }
  TBRNClientSocketWrapper client;
  try {
    client.Connect("", "127.0.0.1", true, port, "");
    FAIL() << "no exception";
  } catch (const EBRNSocketException& e) {
    EXPECT_STREQ(e.what(), "Socket error: Connection refused (111), on API 'connect'");
  }
  EXPECT_FALSE(client.GetOpen());

  PlainListener server;
  TBRNServerSocketWrapper second;
  try {
    // Binding the port PlainListener already holds fails with EADDRINUSE and leaves this wrapper
    // closed.
    second.Listen("", "127.0.0.1", false, server.Port(), "");
    FAIL() << "no exception";
  } catch (const EBRNSocketException& e) {
    EXPECT_STREQ(e.what(), "Socket error: Address already in use (98), on API 'bind'");
  }
  EXPECT_FALSE(second.GetOpen());
  EXPECT_EQ(second.GetHandle(), -1);
}

// Both refusals leave the existing connection and listener open and usable.
TEST(SocketWrapperTest, OpenSocketsRefuseAnotherConnectOrListen) {
  PlainListener server;
  auto client = ConnectClient(server.Port());
  try {
    client->Connect("", "127.0.0.1", true, server.Port(), "");
    FAIL() << "no exception";
  } catch (const EBRNSocketException& e) {
    EXPECT_STREQ(e.what(), "Socket already open");
  }
  try {
    server.Listener().Listen("", "127.0.0.1", true, 0, "");
    FAIL() << "no exception";
  } catch (const EBRNSocketException& e) {
    EXPECT_STREQ(e.what(), "Cannot listen on an open socket");
  }
  EXPECT_TRUE(client->GetOpen());
  EXPECT_TRUE(server.Listener().GetOpen());
}

TEST(SocketWrapperTest, TransfersMoveTheStreamPositionAndSeeThePeersClose) {
  PlainListener server;
  auto client = ConnectClient(server.Port());
  TBRNServerClientSocketWrapper* accepted = server.Accepted();
  ASSERT_NE(accepted, nullptr);

  TBRNMemoryStream out;
  // Eight bytes are written and the position set to 2, so the send takes "abcdef" and moves the
  // position to 8.
  out.Write("..abcdef", 8);
  out.SetPosition(2);
  EXPECT_EQ(client->SendBuffer(out, 6), 6);
  EXPECT_EQ(out.GetPosition(), 8);

  TBRNMemoryStream in;
  in.SetSize(10);
  in.SetPosition(4);
  ASSERT_TRUE(accepted->WaitForReadable(kTestWaitMs));
  // One receive may return fewer than the 6 bytes asked for, so the checks below rely on the count
  // returned, starting from position 4.
  int32_t received = accepted->ReceiveBuffer(in, 6);
  ASSERT_GT(received, 0);
  EXPECT_EQ(in.GetPosition(), 4 + received);
  EXPECT_EQ(Text(in, 4 + received).substr(4), std::string("abcdef").substr(0, size_t(received)));

  // A range outside the stream is misuse, not a socket error.
  in.SetPosition(8);
  // Position 8 plus 3 reaches 11, past the size of 10; the send asks for 1 byte at position 8 of
  // an 8-byte stream.
  EXPECT_THROW(accepted->ReceiveBuffer(in, 3), std::out_of_range);
  EXPECT_THROW(client->SendBuffer(out, 1), std::out_of_range);
  EXPECT_TRUE(client->GetOpen());

  client->Close();
  EXPECT_FALSE(client->GetOpen());
  // On a closed wrapper a send moves nothing and returns 0, with no error.
  EXPECT_EQ(client->SendBuffer(out, 0), 0);
  EXPECT_EQ(client->GetPeerAddress(), "");
  EXPECT_FALSE(client->WaitForReadable(0));
  // The rest of the bytes, then the close.
  in.SetSize(64);
  in.SetPosition(0);
  int32_t rest = 6 - received;
  while (rest > 0) {
    ASSERT_TRUE(accepted->WaitForReadable(kTestWaitMs));
    int32_t n = accepted->ReceiveBuffer(in, rest);
    ASSERT_GT(n, 0);
    rest -= n;
  }
  ASSERT_TRUE(accepted->WaitForReadable(kTestWaitMs));
  in.SetPosition(0);
  // A receive returning 0 is the peer's close; the stream position stays at 0.
  EXPECT_EQ(accepted->ReceiveBuffer(in, 64), 0);
  EXPECT_EQ(in.GetPosition(), 0);
}

// The receive that never waits: nothing taken and -1 while nothing has
// arrived, the waiting bytes once they have, 0 after the peer's close, and 0
// on a closed wrapper; it does not block in any of these.
TEST(SocketWrapperTest, ReceiveWaitingNeverBlocks) {
  PlainListener server;
  auto client = ConnectClient(server.Port());
  TBRNServerClientSocketWrapper* accepted = server.Accepted();
  ASSERT_NE(accepted, nullptr);

  TBRNMemoryStream in;
  in.SetSize(16);
  in.SetPosition(3);
  auto start = std::chrono::steady_clock::now();
  // Nothing has been sent yet, so -1 comes back at once and the position stays at 3.
  EXPECT_EQ(accepted->ReceiveWaiting(in, 8), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testing::WaitBound(std::chrono::milliseconds(500)));
  EXPECT_EQ(in.GetPosition(), 3);
  EXPECT_TRUE(accepted->GetOpen());

  TBRNMemoryStream out;
  out.Write("wxyz", 4);
  out.SetPosition(0);
  ASSERT_EQ(client->SendBuffer(out, 4), 4);
  ASSERT_TRUE(accepted->WaitForReadable(kTestWaitMs));
  int32_t got = 0;
  // The four bytes may come in pieces; -1 means none are waiting yet, so the loop waits again
  // instead of failing.
  while (got < 4) {
    int32_t n = accepted->ReceiveWaiting(in, 8 - got);
    if (n < 0) {
      ASSERT_TRUE(accepted->WaitForReadable(kTestWaitMs));
      continue;
    }
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(got, 4);
  // Start 3 plus 4 bytes received gives position 7.
  EXPECT_EQ(in.GetPosition(), 7);
  EXPECT_EQ(Text(in, 7).substr(3), "wxyz");
  // Once every sent byte has been taken, the call is back to -1.
  EXPECT_EQ(accepted->ReceiveWaiting(in, 8), -1);
  // A range outside the stream is misuse here too.
  EXPECT_THROW(accepted->ReceiveWaiting(in, 10), std::out_of_range);

  client->Close();
  ASSERT_TRUE(accepted->WaitForReadable(kTestWaitMs));
  // The peer's close reads as 0, and the position stays at 7.
  EXPECT_EQ(accepted->ReceiveWaiting(in, 8), 0);
  EXPECT_EQ(in.GetPosition(), 7);
  accepted->Close();
  EXPECT_EQ(accepted->ReceiveWaiting(in, 8), 0);
}

TEST(SocketWrapperTest, WaitForReadableTimesOutAndSeesData) {
  PlainListener server;
  auto client = ConnectClient(server.Port());
  TBRNServerClientSocketWrapper* accepted = server.Accepted();
  ASSERT_NE(accepted, nullptr);
  auto start = std::chrono::steady_clock::now();
  // A 60 ms wait with nothing sent must return false; the check accepts 55 ms, a little under the
  // time asked for.
  EXPECT_FALSE(accepted->WaitForReadable(60));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(55));
  TBRNMemoryStream out;
  out.Write("x", 1);
  out.SetPosition(0);
  ASSERT_EQ(client->SendBuffer(out, 1), 1);
  EXPECT_TRUE(accepted->WaitForReadable(kTestWaitMs));
}

TEST(SocketWrapperTest, CloseFromAnotherThreadWakesABlockedWaitAndReceive) {
  for (bool receive : {false, true}) {
    SCOPED_TRACE(receive ? "receive" : "wait");
    PlainListener server;
    auto client = ConnectClient(server.Port());
    ASSERT_NE(server.Accepted(), nullptr);
    std::atomic<bool> done{false};
    int32_t result = -2;
    bool readable = false;
    // The wait uses -1, no time limit, so only the close on the test thread can end it: the wait
    // then reports readable, and the receive returns 0.
    std::thread blocked([&] {
      if (receive) {
        TBRNMemoryStream in;
        in.SetSize(16);
        result = client->ReceiveBuffer(in, 16);
      } else {
        readable = client->WaitForReadable(-1);
      }
      done = true;
    });
    // Long enough for the thread to block even on a busy machine: a close
    // before the wait begins would test something else.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client->Close();
    // The 2000 ms bound turns a close that fails to wake the thread into a failed expectation
    // rather than an open-ended wait here.
    EXPECT_TRUE(WaitUntil([&] { return bool(done); }, 2000));
    blocked.join();
    if (receive) {
      EXPECT_EQ(result, 0);
    } else {
      EXPECT_TRUE(readable);
    }
    EXPECT_FALSE(client->GetOpen());
  }
}

TEST(SocketWrapperTest, FailedTransfersCloseTheSocketAndReachTheErrorHandler) {
  struct Case {
    const char* name;
    bool send;
    bool clearCode;
    const char* message;  // nullptr: no exception, result -1
  };
  const Case cases[] = {
      {"send raises", true, false, "Socket error: Broken pipe (32), on API 'send'"},
      {"send cleared", true, true, nullptr},
      {"recv raises", false, false, "Socket error: Connection reset by peer (104), on API 'recv'"},
      {"recv cleared", false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainListener server;
    auto client = ConnectClient(server.Port());
    TBRNServerClientSocketWrapper* accepted = server.Accepted();
    ASSERT_NE(accepted, nullptr);
    if (c.send) {
      // Writing after our own shutdown fails with EPIPE, without a signal.
      ::shutdown(client->GetHandle(), SHUT_WR);
    } else {
      // The peer resets the connection.
      linger hard{1, 0};
      ::setsockopt(accepted->GetHandle(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      accepted->Close();
      // Waits for the reset to arrive, so that the receive below meets ECONNRESET instead of
      // blocking.
      ASSERT_TRUE(client->WaitForReadable(kTestWaitMs));
    }
    std::vector<std::pair<TBRNSocketErrorKind, int32_t>> errors;
    // Installed after the setup, so only the transfer's own failure is recorded. Clearing the code
    // turns the raise into a return of -1.
    client->OnSocketError = [&](TBRNSocketWrapper* sender, TBRNSocketErrorKind kind, int32_t& code) {
      EXPECT_EQ(sender, client.get());
      errors.emplace_back(kind, code);
      if (c.clearCode) code = 0;
    };
    TBRNMemoryStream buffer;
    buffer.SetSize(4);
    // Picks the direction for the case; it is called again after the failure to show that a closed
    // wrapper moves nothing.
    auto transfer = [&] { return c.send ? client->SendBuffer(buffer, 4) : client->ReceiveBuffer(buffer, 4); };
    if (c.message != nullptr) {
      try {
        transfer();
        FAIL() << "no exception";
      } catch (const EBRNSocketException& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    } else {
      EXPECT_EQ(transfer(), -1);
    }
    int32_t expectedCode = c.send ? EPIPE : ECONNRESET;
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, c.send ? TBRNSocketErrorKind::SendFailed : TBRNSocketErrorKind::ReceiveFailed);
    EXPECT_EQ(errors[0].second, expectedCode);
    // LastError keeps the system code even when the handler cleared it, in both kinds of case.
    EXPECT_EQ(client->LastError.load(), expectedCode);
    EXPECT_FALSE(client->GetOpen());
    EXPECT_EQ(client->GetHandle(), -1);
    EXPECT_EQ(buffer.GetPosition(), 0);
    // The next call sees a closed wrapper and moves nothing.
    EXPECT_EQ(transfer(), 0);
  }
}

// The accepted end also probes a silent peer, so that a client whose
// machine or network went away is found within 20 s.
TEST(SocketOwnerTest, ClientEventsFollowTheConnectionAndBothEndsSetNoDelay) {
  TBRNServerSocket server;
  server.SetAddress("127.0.0.1");
  UseEchoWorkers(server.GetWrapper());
  std::vector<std::string> serverEvents;
  server.OnListen = [&](TBRNCustomSocket*, TBRNSocketWrapper*) { serverEvents.push_back("listen"); };
  server.OnDisconnect = [&](TBRNCustomSocket*, TBRNSocketWrapper*) { serverEvents.push_back("disconnect"); };
  std::atomic<int32_t> accepted{0};
  std::atomic<int32_t> acceptedNoDelay{0};
  std::atomic<int32_t> silentPeerGoneAfter{-1};
  server.OnAccept = [&](TBRNCustomSocket*, TBRNSocketWrapper* connection) {
    int flag = 0;
    socklen_t length = sizeof(flag);
    ::getsockopt(connection->GetHandle(), IPPROTO_TCP, TCP_NODELAY, &flag, &length);
    acceptedNoDelay = flag;
    int keepAlive = 0, idle = 0, interval = 0, probes = 0;
    // Reset before the keep-alive reads because the TCP_NODELAY read above may have changed it.
    length = sizeof(int);
    ::getsockopt(connection->GetHandle(), SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &length);
    ::getsockopt(connection->GetHandle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length);
    ::getsockopt(connection->GetHandle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &length);
    ::getsockopt(connection->GetHandle(), IPPROTO_TCP, TCP_KEEPCNT, &probes, &length);
    // The seconds before an unanswered peer counts as gone: for example, idle 10, interval 2 and 5
    // probes give 10 + 2 * 5 = 20, the largest value accepted below.
    if (keepAlive != 0) silentPeerGoneAfter = idle + interval * probes;
    ++accepted;
  };
  server.Open();
  EXPECT_TRUE(server.GetOpen());

  TBRNClientSocket client;
  client.SetAddress("127.0.0.1");
  client.SetPort(BoundPort(server.GetWrapper()));
  std::vector<std::string> clientEvents;
  client.OnConnecting = [&](TBRNCustomSocket*, TBRNSocketWrapper*) { clientEvents.push_back("connecting"); };
  client.OnConnect = [&](TBRNCustomSocket*, TBRNSocketWrapper*) { clientEvents.push_back("connect"); };
  client.OnDisconnect = [&](TBRNCustomSocket*, TBRNSocketWrapper*) { clientEvents.push_back("disconnect"); };
  client.Open();
  EXPECT_TRUE(client.GetOpen());
  int flag = 0;
  socklen_t length = sizeof(flag);
  ::getsockopt(client.GetWrapper().GetHandle(), IPPROTO_TCP, TCP_NODELAY, &flag, &length);
  EXPECT_EQ(flag, 1);
  EXPECT_TRUE(RoundTrip(client.GetWrapper(), "ping"));
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(acceptedNoDelay.load(), 1);
  EXPECT_GT(silentPeerGoneAfter.load(), 0);
  EXPECT_LE(silentPeerGoneAfter.load(), 20);
  // A second Open and the second Close add no events, so each list holds each event once.
  client.Open();  // already open: nothing
  client.Close();
  client.Close();
  EXPECT_FALSE(client.GetOpen());
  EXPECT_EQ(clientEvents, (std::vector<std::string>{"connecting", "connect", "disconnect"}));
  server.Close();
  EXPECT_FALSE(server.GetOpen());
  EXPECT_EQ(serverEvents, (std::vector<std::string>{"listen", "disconnect"}));
}

// A setter given the value it already holds succeeds while the socket is open; any other value
// raises and is not stored. After Close, new values are taken. GetPort reports the configured 0,
// not the port bound.
TEST(SocketOwnerTest, SettersRefuseNewValuesWhileOpen) {
  TBRNServerSocket server;
  server.SetAddress("127.0.0.1");
  server.SetService("");
  server.Open();
  const std::function<void()> sameValue[] = {
      [&] { server.SetAddress("127.0.0.1"); },
      [&] { server.SetHost(""); },
      [&] { server.SetPort(0); },
      [&] { server.SetService(""); },
  };
  for (const auto& set : sameValue) EXPECT_NO_THROW(set());
  const std::function<void()> newValue[] = {
      [&] { server.SetAddress("127.0.0.2"); },
      [&] { server.SetHost("localhost"); },
      [&] { server.SetPort(1); },
      [&] { server.SetService("http"); },
  };
  for (const auto& set : newValue) {
    try {
      set();
      ADD_FAILURE() << "no exception";
    } catch (const EBRNSocketException& e) {
      EXPECT_STREQ(e.what(), "Cannot perform this operation when the socket is open");
    }
  }
  EXPECT_EQ(server.GetAddress(), "127.0.0.1");
  EXPECT_EQ(server.GetPort(), 0);
  server.Close();
  server.SetPort(1);
  server.SetService("http");
  EXPECT_EQ(server.GetPort(), 1);
  EXPECT_EQ(server.GetService(), "http");
}

}  // namespace
}  // namespace brn
