// Messages moved by transports over loopback TCP connections: whole
// exchanges, large messages in pieces with progress, receive time-outs and
// broken or hostile headers from a raw peer.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientserver/transport/comms_manager.h"
#include "clientserver/transport/comms_test_support.h"
#include "clientserver/transport/socket.h"
#include "clientserver/transport/socket_test_support.h"
#include "foundation/core/byte_order.h"
#include "foundation/wait_test_support.h"

namespace brn {
namespace {

using test::ConnectionError;
using test::RecordingTransport;
using test::TransportOwner;

std::vector<uint8_t> payloadBytes(int32_t size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  uint32_t x = 12345;
  for (int32_t i = 0; i < size; ++i) {
    // Half letters, half noise, so that compression has work but gains.
    x = x * 1103515245u + 12345u;
    bytes[size_t(i)] = (i & 64) ? uint8_t(x >> 24) : uint8_t('a' + i % 26);
  }
  return bytes;
}

std::vector<uint8_t> payloadOf(const TBRNCommsMemoryStream& stream) {
  return {stream.GetMemory() + kBRNCommsHeaderSize, stream.GetMemory() + stream.GetSize()};
}

// Two connected sockets on 127.0.0.1 (port 0), TCP_NODELAY on both.
struct SocketPair {
  SocketPair() {
    TBRNSocketWrapper listener;
    listener.Listen("", "127.0.0.1", true, 0, "");
    Client = std::make_unique<TBRNClientSocketWrapper>();
    Client->Connect("", "127.0.0.1", true, testing::BoundPort(listener), "");
    int32_t handle = listener.Accept();
    if (handle < 0) throw std::runtime_error("accept failed");
    Server = std::make_unique<TBRNSocketWrapper>(handle);
    int one = 1;
    setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }

  std::unique_ptr<TBRNClientSocketWrapper> Client;
  std::unique_ptr<TBRNSocketWrapper> Server;
};

class CommsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = owner_.MakeTransport();
    server_ = owner_.MakeTransport();
    server_->AdoptPeerLevel = true;
    // Generous: a message of megabytes, compressed and encrypted under a
    // sanitizer on a busy machine, must not time out half-way.
    client_->ReceiveTimeout = 120;
    server_->ReceiveTimeout = 120;
    client_->AttachSocket(sockets_.Client.get());
    server_->AttachSocket(sockets_.Server.get());
  }

  // A packed message of the client transport.
  std::unique_ptr<TBRNCommsRequest> packed(RecordingTransport& transport, int32_t code,
                                           const std::vector<uint8_t>& payload) {
    std::unique_ptr<TBRNCommsRequest> request = transport.AcquireRequest();
    transport.BeginRequest(*request, code);
    if (!payload.empty()) {
      transport.RequestStream(*request).Write(payload.data(), int32_t(payload.size()));
    }
    transport.PackRequest(*request);
    return request;
  }

  // The wire bytes of a message packed by a fresh transport.
  std::vector<uint8_t> wireBytes(int32_t code, const std::vector<uint8_t>& payload) {
    std::unique_ptr<RecordingTransport> transport = owner_.MakeTransport();
    std::unique_ptr<TBRNCommsRequest> request = packed(*transport, code, payload);
    TBRNCommsMemoryStream& message = request->Outgoing;
    return {message.GetMemory(), message.GetMemory() + message.GetSize()};
  }

  // Writes bytes raw from the client's socket.
  void sendRaw(const uint8_t* data, size_t size) {
    TBRNMemoryStream stream;
    stream.Write(data, int32_t(size));
    stream.SetPosition(0);
    ASSERT_TRUE(testing::SendAll(*sockets_.Client, stream));
  }

  TransportOwner owner_;
  SocketPair sockets_;
  std::unique_ptr<RecordingTransport> client_;
  std::unique_ptr<RecordingTransport> server_;
};

// A request crosses and its reply comes back in the same request object at
// the level the client asked for, plain or encrypted, small or large (a
// large message needs the peer reading while it is sent).
TEST_F(CommsManagerTest, RequestAndReplyCross) {
  struct Case {
    int32_t Level;
    bool Encrypted;
    int32_t Code;
    int32_t Size;
  };
  const Case cases[] = {{0, false, 7, 100}, {6, false, 7, 100},     {6, true, 7, 2000},
                        {0, false, 3, 20},  {0, false, 7, 5 << 20}, {6, true, 7, 5 << 20},
                        {1, false, 7, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Level) + (c.Encrypted ? " encrypted " : " plain ") +
                 std::to_string(c.Size));
    client_->CompressionLevel = c.Level;
    client_->Encrypted = c.Encrypted;
    server_->Encrypted = c.Encrypted;
    std::vector<uint8_t> payload = payloadBytes(c.Size);
    std::vector<uint8_t> reply = payloadBytes(c.Size / 2 + 3000);

    std::thread serverThread([&] {
      std::unique_ptr<TBRNCommsRequest> request;
      bool continueReceiving = false;
      server_->ReceiveCommsMessage(request, continueReceiving);
      EXPECT_TRUE(continueReceiving);
      ASSERT_TRUE(request);
      server_->UnpackReply(*request);
      EXPECT_EQ(request->Incoming.Code, c.Code);
      EXPECT_EQ(payloadOf(request->Incoming), payload);
      EXPECT_EQ(request->Level, c.Level);
      server_->BeginRequest(*request, 0);
      server_->RequestStream(*request).Write(reply.data(), int32_t(reply.size()));
      server_->PackRequest(*request);
      EXPECT_EQ(request->Outgoing.CompressionCode, c.Level);
      server_->SendCommsMessage(*request);
      server_->ReleaseRequest(std::move(request));
    });
    std::unique_ptr<TBRNCommsRequest> request = packed(*client_, c.Code, payload);
    client_->SendCommsMessage(*request);
    bool continueReceiving = false;
    client_->ReceiveCommsMessage(request, continueReceiving);
    serverThread.join();
    EXPECT_TRUE(continueReceiving);
    client_->UnpackReply(*request);
    EXPECT_EQ(request->Incoming.Code, 0);
    EXPECT_EQ(payloadOf(request->Incoming), reply);
    client_->ReleaseRequest(std::move(request));
  }
  EXPECT_TRUE(client_->GetErrors().empty());
  EXPECT_TRUE(server_->GetErrors().empty());
}

// Messages that reach the receiver together (a peer that sends a second
// request before reading the first reply, or a segment that ends inside a
// header) are taken one by one, each whole and in order: bytes read ahead
// with one message belong to the next.
TEST_F(CommsManagerTest, MessagesArrivingTogetherAreTakenOneByOne) {
  const std::vector<std::pair<int32_t, int32_t>> messages = {
      {11, 20}, {12, 40000}, {13, 0}, {14, 3000}, {15, 9}};
  std::vector<uint8_t> wire;
  std::vector<size_t> starts;
  for (const auto& [code, size] : messages) {
    starts.push_back(wire.size());
    std::vector<uint8_t> bytes = wireBytes(code, payloadBytes(size));
    wire.insert(wire.end(), bytes.begin(), bytes.end());
  }
  // The first four in one write; the last one's header split across two
  // writes, with a pause between.
  const size_t split = starts[4] + 10;
  std::thread peer([&] {
    sendRaw(wire.data(), split);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sendRaw(wire.data() + split, wire.size() - split);
  });
  for (const auto& [code, size] : messages) {
    SCOPED_TRACE(code);
    std::unique_ptr<TBRNCommsRequest> request;
    bool continueReceiving = false;
    server_->ReceiveCommsMessage(request, continueReceiving);
    EXPECT_TRUE(continueReceiving);
    ASSERT_TRUE(request);
    server_->UnpackReply(*request);
    EXPECT_EQ(request->Incoming.Code, code);
    EXPECT_EQ(payloadOf(request->Incoming), payloadBytes(size));
    server_->ReleaseRequest(std::move(request));
  }
  peer.join();
  EXPECT_EQ(server_->GetBufferedCount(), 0);
  EXPECT_TRUE(server_->GetErrors().empty());
}

// A 5 MB message goes in pieces of at most 64 KiB while the peer reads
// slowly; between the begin and end reports progress comes at most once a
// second.
TEST_F(CommsManagerTest, LargeMessageReportsProgressAtMostOnceASecond) {
  const int32_t size = 5 << 20;
  int small = 65536;
  setsockopt(sockets_.Client->GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(sockets_.Server->GetHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::unique_ptr<TBRNCommsRequest> request = packed(*client_, 7, payloadBytes(size - 32));
  int32_t wireSize = int32_t(request->Outgoing.GetSize());

  std::vector<uint8_t> received;
  std::thread reader([&] {
    TBRNMemoryStream buffer;
    buffer.SetSize(65536);
    while (int32_t(received.size()) < wireSize && sockets_.Server->WaitForReadable(5000)) {
      buffer.SetPosition(0);
      int32_t got = sockets_.Server->ReceiveBuffer(buffer, 65536);
      if (got <= 0) break;
      received.insert(received.end(), buffer.GetMemory(), buffer.GetMemory() + got);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto start = std::chrono::steady_clock::now();
  client_->SendCommsMessage(*request);
  reader.join();
  int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();

  ASSERT_EQ(int32_t(received.size()), wireSize);
  EXPECT_TRUE(std::equal(received.begin(), received.end(), request->Outgoing.GetMemory()));
  const std::vector<test::ProgressReport>& reports = client_->SendReports;
  ASSERT_GE(reports.size(), 3u) << "the transfer took " << elapsed << " ms";
  EXPECT_EQ(reports.front().Bytes, 0);
  EXPECT_EQ(reports.front().Percent, 0);
  EXPECT_EQ(reports.back().Bytes, wireSize);
  EXPECT_EQ(reports.back().Percent, 100);
  EXPECT_LE(int64_t(reports.size()) - 2, elapsed / 1000 + 1);
  for (size_t i = 1; i + 1 < reports.size(); ++i) {
    EXPECT_GE(reports[i].Ticks - reports[i - 1].Ticks, 990) << i;
    EXPECT_GT(reports[i].Bytes, reports[i - 1].Bytes);
    EXPECT_EQ(reports[i].Percent,
              int32_t((int64_t(reports[i].Bytes) * 100 + wireSize / 2) / wireSize));
  }
  EXPECT_GT(request->SendTime, 500);
}

// A slow send is timed when its progress is heard and untimed (time 0, only
// the begin and end reports with their values) when nobody listens; the
// receiving side decides for itself.
TEST_F(CommsManagerTest, OnlyAHeardTransferIsTimed) {
  int small = 65536;
  setsockopt(sockets_.Client->GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(sockets_.Server->GetHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  for (bool listening : {false, true, false}) {
    SCOPED_TRACE(listening ? "listening" : "nobody listens");
    client_->Listening = listening;
    client_->SendReports.clear();
    std::unique_ptr<TBRNCommsRequest> request = packed(*client_, 7, payloadBytes(1 << 20));
    int32_t wireSize = int32_t(request->Outgoing.GetSize());
    std::thread reader([&] {
      TBRNMemoryStream buffer;
      buffer.SetSize(65536);
      int32_t total = 0;
      while (total < wireSize && sockets_.Server->WaitForReadable(5000)) {
        buffer.SetPosition(0);
        int32_t got = sockets_.Server->ReceiveBuffer(buffer, 65536);
        if (got <= 0) break;
        total += got;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    request->SendTime = -1;
    client_->SendCommsMessage(*request);
    reader.join();

    const std::vector<test::ProgressReport>& reports = client_->SendReports;
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front().Bytes, 0);
    EXPECT_EQ(reports.back().Bytes, wireSize);
    EXPECT_EQ(reports.back().Percent, 100);
    if (listening) {
      EXPECT_GT(request->SendTime, 100);
    } else {
      EXPECT_EQ(request->SendTime, 0);
      EXPECT_EQ(reports.size(), 2u);
    }
  }
}

// The header may arrive in parts: one byte at a time is accepted.
TEST_F(CommsManagerTest, HeaderInSingleBytesIsAccepted) {
  std::vector<uint8_t> payload = payloadBytes(300);
  std::vector<uint8_t> wire = wireBytes(7, payload);
  std::thread writer([&] {
    for (size_t i = 0; i < wire.size(); ++i) {
      sendRaw(&wire[i], 1);
      if (i < size_t(kBRNCommsHeaderSize))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::unique_ptr<TBRNCommsRequest> request;
  bool continueReceiving = false;
  server_->ReceiveCommsMessage(request, continueReceiving);
  writer.join();
  ASSERT_TRUE(request);
  EXPECT_TRUE(continueReceiving);
  server_->UnpackReply(*request);
  EXPECT_EQ(payloadOf(request->Incoming), payload);
}

// A time-out in the middle of a message asks the owner: "stop" abandons the
// receive and drops what had come; "continue" waits on for the rest.
TEST_F(CommsManagerTest, TimeoutInsideAMessageAsksTheOwner) {
  std::vector<uint8_t> payload = payloadBytes(5000);
  for (bool goOn : {false, true}) {
    SCOPED_TRACE(goOn ? "continue" : "stop");
    SocketPair sockets;
    std::unique_ptr<RecordingTransport> receiver = owner_.MakeTransport();
    receiver->AttachSocket(sockets.Server.get());
    receiver->ReceiveTimeout = 1;
    receiver->ContinueAfterTimeouts = goOn ? 1 : 0;
    std::vector<uint8_t> wire = wireBytes(7, payload);
    size_t half = wire.size() / 2;
    TBRNMemoryStream first;
    first.Write(wire.data(), int32_t(half));
    first.SetPosition(0);
    ASSERT_TRUE(testing::SendAll(*sockets.Client, first));
    receiver->OnTimeout = [&] {
      if (!goOn) return;
      TBRNMemoryStream rest;
      rest.Write(wire.data() + half, int32_t(wire.size() - half));
      rest.SetPosition(0);
      testing::SendAll(*sockets.Client, rest);
    };
    std::unique_ptr<TBRNCommsRequest> request = receiver->AcquireRequest();
    bool continueReceiving = false;
    receiver->ReceiveCommsMessage(request, continueReceiving);
    EXPECT_EQ(receiver->Timeouts.load(), 1);
    EXPECT_EQ(continueReceiving, goOn);
    EXPECT_TRUE(receiver->GetErrors().empty());
    if (goOn) {
      receiver->UnpackReply(*request);
      EXPECT_EQ(payloadOf(request->Incoming), payload);
    } else {
      EXPECT_EQ(request->Incoming.GetSize(), kBRNCommsHeaderSize);
      EXPECT_EQ(request->Incoming.GetCapacity(), kBRNCommsBlockSize);
    }
  }
}

// Without data for ReceiveTimeout the owner is asked; "stop" returns with
// nothing received.
TEST_F(CommsManagerTest, TimeoutBeforeAMessageAsksTheOwner) {
  server_->ReceiveTimeout = 0;
  server_->ContinueAfterTimeouts = 2;
  std::unique_ptr<TBRNCommsRequest> request;
  bool continueReceiving = true;
  server_->ReceiveCommsMessage(request, continueReceiving);
  EXPECT_FALSE(continueReceiving);
  EXPECT_EQ(server_->Timeouts.load(), 3);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Incoming.GetSize(), kBRNCommsHeaderSize);
}

// Broken headers and transfers reach DoConnectionError with their message;
// a request the receive acquired itself goes back to the pool.
TEST_F(CommsManagerTest, BrokenTransfersReachTheConnectionError) {
  std::vector<uint8_t> good = wireBytes(7, payloadBytes(3000));
  std::vector<uint8_t> otherSignature = good;
  otherSignature[3] ^= 1;
  std::vector<uint8_t> twoGigabytes = good;
  StoreLittleEndian(twoGigabytes.data() + 16, int32_t(0x7FFFFFD8));
  StoreLittleEndian(twoGigabytes.data() + 20, int32_t(0x7FFFFFD8));
  std::vector<uint8_t> smallPadded = good;
  StoreLittleEndian(smallPadded.data() + 16, int32_t(31));
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    bool Close;  // the peer closes after the bytes; else it stays silent
    const char* Error;
  };
  const Case cases[] = {
      {"part of the header, then close", std::vector<uint8_t>(good.begin(), good.begin() + 10),
       true, kBRNSignatureNotReceivedMessage},
      {"part of the header, then silence", std::vector<uint8_t>(good.begin(), good.begin() + 10),
       false, kBRNSignatureNotReceivedMessage},
      {"other signature", otherSignature, false, kBRNInvalidSignatureMessage},
      {"claims 2 GB", twoGigabytes, false, kBRNInvalidSizeMessage},
      {"padded size 31", smallPadded, false, kBRNInvalidSizeMessage},
      {"half the message, then close", std::vector<uint8_t>(good.begin(), good.begin() + 1000),
       true, "There was an error while receiving the stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SocketPair sockets;
    std::unique_ptr<RecordingTransport> receiver = owner_.MakeTransport();
    receiver->AttachSocket(sockets.Server.get());
    receiver->ReceiveTimeout = 1;
    TBRNMemoryStream stream;
    stream.Write(c.Bytes.data(), int32_t(c.Bytes.size()));
    stream.SetPosition(0);
    ASSERT_TRUE(testing::SendAll(*sockets.Client, stream));
    if (c.Close) sockets.Client->Close();
    std::unique_ptr<TBRNCommsRequest> request;
    bool continueReceiving = false;
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(receiver->ReceiveCommsMessage(request, continueReceiving), ConnectionError);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              testing::WaitBound(std::chrono::seconds(1)));
    EXPECT_EQ(receiver->GetErrors(), std::vector<std::string>{c.Error});
    EXPECT_FALSE(request);
    EXPECT_EQ(receiver->GetPooledRequestCount(), 1);
  }
}

// Sending to a peer that has gone ends in DoConnectionError, not in a
// signal; the send time is stored all the same.
TEST_F(CommsManagerTest, SendingToAClosedPeerReachesTheConnectionError) {
  sockets_.Server->Close();
  std::unique_ptr<TBRNCommsRequest> request = packed(*client_, 7, payloadBytes(8 << 20));
  request->SendTime = -1;
  EXPECT_THROW(client_->SendCommsMessage(*request), ConnectionError);
  ASSERT_EQ(client_->GetErrors().size(), 1u);
  EXPECT_GE(request->SendTime, 0);
  EXPECT_EQ(client_->SendReports.back().Percent, 100);
}

// A message held back stays off the wire until the next send, which takes
// it and the new message in one write and in order; a wait for a message
// sends it first (a peer that must answer it would wait forever
// otherwise), and a message too large to hold goes out at once.
TEST_F(CommsManagerTest, HeldMessagesGoOutWithTheNextSendOrBeforeAWait) {
  struct Case {
    const char* Name;
    int32_t HeldSize;
    bool ThenSend;  // else the holder waits for a message
    bool Held;      // nothing reaches the peer before the send or wait
  };
  const Case cases[] = {{"then send", 20, true, true},
                        {"then wait", 20, false, true},
                        {"too large to hold", 40000, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TBRNCommsRequest> first = packed(*client_, 21, payloadBytes(c.HeldSize));
    std::unique_ptr<TBRNCommsRequest> second = packed(*client_, 22, payloadBytes(300));
    const int32_t firstSize = int32_t(first->Outgoing.GetSize());
    client_->SendCommsMessage(*first, true);
    EXPECT_EQ(client_->GetHeldCount(), c.Held ? firstSize : 0);
    EXPECT_EQ(sockets_.Server->WaitForReadable(30), !c.Held);
    std::thread serverThread;
    if (c.ThenSend) {
      client_->SendCommsMessage(*second);
    } else {
      // The peer answers the held message; the holder's wait gets that.
      serverThread = std::thread([&] {
        std::unique_ptr<TBRNCommsRequest> request;
        bool continueReceiving = false;
        server_->ReceiveCommsMessage(request, continueReceiving);
        ASSERT_TRUE(request);
        server_->BeginRequest(*request, 0);
        server_->PackRequest(*request);
        server_->SendCommsMessage(*request);
        server_->ReleaseRequest(std::move(request));
      });
      bool continueReceiving = false;
      client_->ReceiveCommsMessage(second, continueReceiving);
      serverThread.join();
      EXPECT_TRUE(continueReceiving);
      client_->UnpackReply(*second);
      EXPECT_EQ(second->Incoming.Code, 0);
      client_->ReleaseRequest(std::move(first));
      client_->ReleaseRequest(std::move(second));
      continue;
    }
    EXPECT_EQ(client_->GetHeldCount(), 0);
    for (const auto& [code, size] : {std::pair{21, c.HeldSize}, std::pair{22, 300}}) {
      std::unique_ptr<TBRNCommsRequest> request;
      bool continueReceiving = false;
      server_->ReceiveCommsMessage(request, continueReceiving);
      ASSERT_TRUE(request);
      server_->UnpackReply(*request);
      EXPECT_EQ(request->Incoming.Code, code);
      EXPECT_EQ(payloadOf(request->Incoming), payloadBytes(size));
      // Held, the first came with the second in one write, so the second
      // was read ahead with it.
      if (code == 21 && c.Held) {
        EXPECT_TRUE(server_->HasBufferedMessage());
      }
      server_->ReleaseRequest(std::move(request));
    }
    EXPECT_FALSE(server_->HasBufferedMessage());
    client_->ReleaseRequest(std::move(first));
    client_->ReleaseRequest(std::move(second));
  }
  EXPECT_TRUE(client_->GetErrors().empty());
  EXPECT_TRUE(server_->GetErrors().empty());
}

// A message held back goes nowhere when the connection goes: a transport
// attached to the next connection does not send it there.
TEST_F(CommsManagerTest, HeldMessagesAreDroppedWithTheSocket) {
  std::unique_ptr<TBRNCommsRequest> request = packed(*client_, 21, payloadBytes(20));
  client_->SendCommsMessage(*request, true);
  client_->DetachSocket();
  EXPECT_EQ(client_->GetHeldCount(), 0);
  client_->AttachSocket(sockets_.Client.get());
  client_->FlushHeldMessages();
  EXPECT_FALSE(sockets_.Server->WaitForReadable(30));
  client_->ReleaseRequest(std::move(request));
}

// A transport that skips the progress nobody hears takes messages that
// arrived together exactly as a reporting receive would, with no report
// and no time; a message nobody reads is dropped unread only when nothing
// of it is needed (not compressed, not of the kept codes, a valid header),
// and anything it cannot drop is received instead. Once somebody listens,
// every receive reports again.
TEST_F(CommsManagerTest, UnheardReceivesTakeMessagesReadAheadWhole) {
  client_->SkipUnheardProgress = true;
  client_->Listening = false;
  std::unique_ptr<RecordingTransport> compressing = owner_.MakeTransport();
  compressing->CompressionLevel = 6;
  std::unique_ptr<TBRNCommsRequest> compressed = packed(*compressing, 0, payloadBytes(900));
  ASSERT_NE(compressed->Outgoing.CompressionCode % 10, 0);
  std::vector<uint8_t> otherSignature = wireBytes(0, payloadBytes(8));
  otherSignature[5] ^= 1;
  struct Message {
    const char* Name;
    std::vector<uint8_t> Bytes;
    std::vector<uint8_t> Payload;
    bool Droppable;  // received by ReceiveOrDropCommsMessage: dropped
    bool Drop;       // else received by ReceiveCommsMessage
  };
  const std::vector<Message> messages = {
      {"plain reply, dropped", wireBytes(0, payloadBytes(4)), payloadBytes(4), true, true},
      {"error reply, dropped", wireBytes(506, payloadBytes(40)), payloadBytes(40), true, true},
      {"callback, kept", wireBytes(9002, payloadBytes(30)), payloadBytes(30), false, true},
      {"compressed, kept",
       {compressed->Outgoing.GetMemory(),
        compressed->Outgoing.GetMemory() + compressed->Outgoing.GetSize()},
       payloadBytes(900), false, true},
      {"plain reply, received", wireBytes(0, payloadBytes(3000)), payloadBytes(3000), false,
       false},
      {"another signature", otherSignature, {}, false, true},
  };
  TBRNMemoryStream all;
  for (const Message& m : messages) all.Write(m.Bytes.data(), int32_t(m.Bytes.size()));
  all.SetPosition(0);
  ASSERT_TRUE(testing::SendAll(*sockets_.Server, all));
  for (int i = 0; i < 500 && sockets_.Client->GetQueuedCount() < all.GetSize(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (const Message& m : messages) {
    SCOPED_TRACE(m.Name);
    std::unique_ptr<TBRNCommsRequest> request;
    bool continueReceiving = false;
    if (m.Payload.empty()) {
      // Nothing before it reported; it is not dropped but received, and
      // refused (reported, as any receive that fails) as such a header is.
      EXPECT_TRUE(client_->ReceiveReports.empty());
      EXPECT_THROW(client_->ReceiveOrDropCommsMessage(request, continueReceiving, 9000, 9005),
                   ConnectionError);
      EXPECT_EQ(client_->GetErrors(), std::vector<std::string>{kBRNInvalidSignatureMessage});
      EXPECT_FALSE(request);
      continue;
    }
    bool dropped = false;
    if (m.Drop)
      dropped = client_->ReceiveOrDropCommsMessage(request, continueReceiving, 9000, 9005);
    else
      client_->ReceiveCommsMessage(request, continueReceiving);
    EXPECT_TRUE(continueReceiving);
    EXPECT_EQ(dropped, m.Droppable);
    if (dropped) {
      EXPECT_FALSE(request);
      continue;
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(request->ReceiveTime, 0);
    client_->UnpackReply(*request);
    EXPECT_EQ(request->Incoming.Code, LoadLittleEndian<int32_t>(m.Bytes.data() + 28));
    EXPECT_EQ(payloadOf(request->Incoming), m.Payload);
    client_->ReleaseRequest(std::move(request));
  }
  EXPECT_FALSE(client_->HasBufferedMessage());

  // Heard again: nothing is dropped, and the receive reports begin and end.
  SocketPair sockets;
  client_->DetachSocket();
  client_->AttachSocket(sockets.Client.get());
  client_->Listening = true;
  client_->ReceiveReports.clear();
  std::vector<uint8_t> plain = wireBytes(0, payloadBytes(4));
  TBRNMemoryStream stream;
  stream.Write(plain.data(), int32_t(plain.size()));
  stream.SetPosition(0);
  ASSERT_TRUE(testing::SendAll(*sockets.Server, stream));
  std::unique_ptr<TBRNCommsRequest> request;
  bool continueReceiving = false;
  EXPECT_FALSE(client_->ReceiveOrDropCommsMessage(request, continueReceiving, 9000, 9005));
  ASSERT_TRUE(request);
  client_->UnpackReply(*request);
  EXPECT_EQ(payloadOf(request->Incoming), payloadBytes(4));
  ASSERT_GE(client_->ReceiveReports.size(), 2u);
  EXPECT_EQ(client_->ReceiveReports.back().Percent, 100);
  client_->ReleaseRequest(std::move(request));
  client_->DetachSocket();
}

// Nothing moves while the transport is not connected; attaching while
// connected keeps the first wrapper.
TEST_F(CommsManagerTest, DetachedTransportMovesNothing) {
  TBRNClientSocketWrapper other;
  client_->AttachSocket(&other);
  EXPECT_EQ(client_->GetSocket(), sockets_.Client.get());
  client_->DetachSocket();
  EXPECT_FALSE(client_->GetConnected());
  EXPECT_EQ(client_->GetSocket(), nullptr);
  std::unique_ptr<TBRNCommsRequest> request = packed(*client_, 7, payloadBytes(100));
  client_->SendCommsMessage(*request);
  EXPECT_TRUE(client_->SendReports.empty());
  bool continueReceiving = false;
  std::unique_ptr<TBRNCommsRequest> none;
  client_->ReceiveCommsMessage(none, continueReceiving);
  EXPECT_TRUE(continueReceiving);
  EXPECT_FALSE(none);
  EXPECT_FALSE(sockets_.Server->WaitForReadable(0));
}

}  // namespace
}  // namespace brn
