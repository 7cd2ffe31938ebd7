// The remote cursor against a scripted server: what it sends to and reads
// from servers of older versions (the server announces each version and
// answers with the forms of that version while it records every request),
// and damaged replies, which it refuses keeping the block it had.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/remote/remote_cursor.h"
#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/remote/remote_test_support.h"
#include "clientserver/transport/comms_manager.h"
#include "clientserver/transport/comms_request.h"
#include "clientserver/transport/comms_test_support.h"
#include "clientserver/transport/socket.h"
#include "foundation/core/memory_stream.h"
#include "foundation/locks/compression.h"
#include "foundation/text/exception.h"
#include "foundation/text/environment.h"
#include "sessions/engine_settings.h"

namespace brn {
namespace {

// One request as the scripted server received it.
struct Received {
  // Code is the request code the stream carried; Payload holds only the bytes after the stream's
  // position once the request was unpacked, so a Lock Row payload starts at the cursor handle.
  int32_t Code = 0;
  std::string Payload;
};

// Answers one request: fills out and returns the reply code; -1 sends no
// reply.
using Script = std::function<int32_t(int32_t code, TBRNMemoryStream& in, TBRNMemoryStream& out)>;

// A server of 127.0.0.1 that speaks the framing of the wire but answers
// every request from a script, one connection at a time, and records what
// it received. Stops (and joins its thread) in the destructor.
class ScriptedServer {
 public:
  // The port in address stays zero, so bind lets the kernel choose a free loopback port and
  // getsockname reads it back. Any failing step throws before the thread is started.
  explicit ScriptedServer(Script script)
      : script_(std::move(script)), settings_(nullptr, "/tmp") {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("scripted server: cannot listen");
    port_ = ntohs(address.sin_port);
    // Started last, because run reads listener_ and port_ must already be known to the test.
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    // run checks the flag at least once per 50 ms poll; serve checks it between requests, so join
    // returns once both loops have seen it.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  uint16_t Port() const { return port_; }
  // Returns a copy taken under the lock, because the server thread may still append while the test
  // reads.
  std::vector<Received> Requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }

 private:
  using Transport = test::PlainTransport;

  // Serves one connection at a time: a second client waits in the backlog of 4 until serve returns
  // or throws for the current one.
  void run() {
    while (!stopping_) {
      pollfd entry{listener_, POLLIN, 0};
      // A timed poll instead of a blocking accept lets the loop notice stopping_.
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      TBRNSocketWrapper socket(fd);
      // A new transport for each connection, so Handshake starts true again for every client.
      Transport transport(environment_, compression_, settings_);
      transport.ReceiveTimeout = 1;
      transport.AdoptPeerLevel = true;
      transport.AttachSocket(&socket);
      // Cleared in serve after the first request, whatever the script answered, so only the first
      // exchange of a connection has it set.
      transport.Handshake = true;
      try {
        // A throw from receive or send ends this connection only; DetachSocket runs either way and
        // the loop accepts the next client.
        serve(transport);
      } catch (const std::exception&) {
        // The client went away.
      }
      transport.DetachSocket();
    }
  }

  void serve(Transport& transport) {
    while (!stopping_) {
      std::unique_ptr<TBRNCommsRequest> request;
      bool go = true;
      transport.ReceiveCommsMessage(request, go);
      // A message that is not to be handled is released without being recorded or shown to the
      // script.
      if (!go) {
        transport.ReleaseRequest(std::move(request));
        continue;
      }
      transport.UnpackReply(*request);
      TBRNCommsMemoryStream& in = request->Incoming;
      const int32_t code = in.Code;
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Recording starts at the current position, so the bytes UnpackReply already consumed are
        // left out.
        const int64_t at = in.GetPosition();
        received_.push_back({code, std::string(reinterpret_cast<const char*>(in.GetMemory()) + at,
                                               size_t(in.GetSize() - at))});
      }
      TBRNMemoryStream payload;
      // The script runs outside the lock and writes into a separate stream, which is copied into
      // the request only when a reply is sent.
      const int32_t replyCode = script_(code, in, payload);
      transport.Handshake = false;
      // A negative code, as for logout, sends nothing; the request is released all the same.
      if (replyCode >= 0) {
        transport.BeginRequest(*request, replyCode);
        TBRNMemoryStream& out = transport.RequestStream(*request);
        // An empty payload is not written, so the reply carries only its code.
        if (payload.GetSize() > 0) out.Write(payload.GetMemory(), int32_t(payload.GetSize()));
        transport.PackRequest(*request);
        transport.SendCommsMessage(*request);
      }
      transport.ReleaseRequest(std::move(request));
    }
  }

  Script script_;
  TBRNEnvironment environment_;
  TBRNCompressionManager compression_;
  TBRNEngineManagerSettings settings_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<Received> received_;
  std::thread thread_;
};

// Request codes that ServerOf answers itself; the cursor codes kOp... come from the included
// headers, and every other code gets code 0 with an empty reply.
constexpr int32_t kOpenDatabaseCode = 33;
constexpr int32_t kOpenTableCode = 123;
constexpr int32_t kConnectCode = 2;
constexpr int32_t kLogoutCode = 4;

class RemoteCursorScriptedTest : public test::RemoteTest {
 protected:
  // The descriptor lists and one stored row of Items, taken from a cursor
  // of the real server.
  void SetUp() override {
    // The real server supplies the descriptors and the row in its own format; the scripted server
    // replays these streams for every version.
    RemoteTest::SetUp();
    TBRNDatabaseManager* db = OpenTestDatabase();
    Exec(db, "CREATE TABLE Items (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
    // The single row, with ID 41, is the one every FirstRow of the scripted server returns.
    Exec(db, "INSERT INTO Items VALUES (41, 'forty-one')");
    TBRNCursor* cursor = db->OpenTable("", "Items", false, false);
    cursor->GetTableColumns().SaveToStream(columns, false);
    cursor->GetCursorColumns().SaveToStream(cursorColumns, false);
    cursor->GetIndexes().SaveToStream(indexes, false);
    cursor->FirstRow();
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    cursor->GetCurrentRow(*row, false);
    // Three forms of the same row: plain, with modified flags, and with flags and BLOBs; ServerOf
    // picks one by version.
    row->SaveToStream(plainRow);
    row->SaveToStreamWithBlobs(flaggedRow, true, false);
    row->SaveToStreamWithBlobs(flaggedBlobRow, true, true);
    // What a client row sends without modified flags, with its BLOB list.
    row->SaveToStreamWithBlobs(clientPlainRow, false, true);
  }

  static void Append(TBRNMemoryStream& out, const TBRNMemoryStream& part) {
    out.Write(part.GetMemory(), int32_t(part.GetSize()));
  }
  // The same fixed state, written before every block this server sends.
  static void State(TBRNMemoryStream& out) {
    out.WriteInteger(-1);
    out.WriteBoolean(false);
    out.WriteDouble(0);
    out.WriteBoolean(false);
    out.WriteInteger(1);
    out.WriteInteger(1);
  }
  // One entry: the row, current, with BOF and EOF clear.
  void Block(TBRNMemoryStream& out) {
    out.WriteBoolean(false);
    out.WriteBoolean(false);
    // The size counts the 4-byte integer before the row plus the row itself, so a row of 30 bytes
    // announces 34.
    out.WriteInteger(int32_t(plainRow.GetSize()) + 4);
    out.WriteInteger(1);
    Append(out, plainRow);
    // The offset 0 points at the block's first and only entry.
    out.WriteInteger(0);
  }

  // The replies of a server of version.
  Script ServerOf(int64_t version) {
    return [this, version](int32_t code, TBRNMemoryStream&, TBRNMemoryStream& out) -> int32_t {
      switch (code) {
        case kConnectCode:
          // The version leads the connect reply, and the client shapes every later request and
          // read by it.
          out.WriteInt64(version);
          out.WriteInteger(5);
          out.WriteString("BRNMZTRAQEL");
          out.WriteInteger(1);
          return 0;
        case kOpenDatabaseCode:
          out.WriteInteger(7);
          return 0;
        case kOpenTableCode:
          out.WriteInteger(9);
          // Version-dependent fields: a boolean before the columns from 10600, and cursor columns
          // from 20300; older replies leave the client to build the cursor columns itself.
          if (version >= 10600) out.WriteBoolean(false);
          Append(out, columns);
          if (version >= 20300) Append(out, cursorColumns);
          Append(out, indexes);
          State(out);
          return 0;
        case kOpFirstRow:
          // A copy of the writer is taken under the lock, so it runs without holding damageLock.
          if (auto damage = GetDamage()) {
            damage(out);
          } else {
            State(out);
            Block(out);
          }
          return 0;
        case kOpRefreshCursor:
          // Only servers from 20100 send the leading boolean, which the test expects RefreshCursor
          // to return.
          if (version >= 20100) out.WriteBoolean(true);
          State(out);
          Block(out);
          return 0;
        case kOpInitializeRow:
          // Below 20500 the plain row, below 20700 the flagged row, otherwise flagged with BLOBs;
          // for 20600 the flaggedRow is sent.
          Append(out, version < 20500 ? plainRow : version < 20700 ? flaggedRow : flaggedBlobRow);
          return 0;
        case kLogoutCode:
          return -1;
        default:
          return 0;
      }
    };
  }

  // When set, writes the reply of First Row instead of the good one. Set by
  // the test's thread, read by the server's.
  using Writer = std::function<void(TBRNMemoryStream&)>;
  // Called from the test thread while the server thread reads through GetDamage; passing nullptr
  // restores the good reply.
  void SetDamage(Writer writer) {
    std::lock_guard<std::mutex> guard(damageLock);
    damage = std::move(writer);
  }
  Writer GetDamage() {
    std::lock_guard<std::mutex> guard(damageLock);
    return damage;
  }
  std::mutex damageLock;
  Writer damage;
  TBRNMemoryStream columns, cursorColumns, indexes;
  TBRNMemoryStream plainRow, flaggedRow, flaggedBlobRow, clientPlainRow;
};

TEST_F(RemoteCursorScriptedTest, FieldsFollowTheServerVersion) {
  for (int64_t version : {10200, 10300, 10400, 10600, 10900, 20100, 20200, 20300, 20400, 20500,
                          20700, 20800, 21400}) {
    SCOPED_TRACE("server version " + std::to_string(version));
    // A new server and session for each version, so no state carries over from the version before.
    ScriptedServer server(ServerOf(version));
    std::unique_ptr<TBRNRemoteSessionManager> session = NewSession(false, false);
    session->RemotePort = server.Port();
    session->OpenSession("scripted:1", "scripted", "");
    session->Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword);
    TBRNDatabaseManager* db = session->OpenDatabase("Scripted", kBRNLockShared);
    ASSERT_NE(db, nullptr);
    auto* cursor = dynamic_cast<TBRNRemoteCursor*>(db->OpenTable("", "Items", false, false));
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->GetCursorColumns().Count(), cursor->GetTableColumns().Count() - 1)
        << "cursor columns, sent or built";

    cursor->FirstRow();
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    cursor->GetCurrentRow(*row, false);
    EXPECT_EQ(row->Values.GetItem(1)->GetAsInteger(), 41);
    cursor->LockRow(*row, 3, 4);
    cursor->CancelRow(*row);
    cursor->InitializeRow(*row);
    // Before 10300 the client sends no Initialize Row and only clears the row, so ID is null; from
    // 10300 it holds the server's 41.
    EXPECT_EQ(row->Values.GetItem(1)->GetNull(), version < 10300)
        << "the server's initialised row, or only cleared";
    EXPECT_EQ(cursor->RefreshCursor(), version >= 20100);
    EXPECT_EQ(cursor->GetRowNumber(), 1) << "the state and block behind the flag were read";

    std::vector<int32_t> codes;
    std::string lockPayload;
    for (const Received& request : server.Requests()) {
      // Only codes from 180 to 243 are kept, which drops connect, logout, Open Database and Open
      // Table (2, 4, 33, 123).
      if (request.Code < 180 || request.Code > 243) continue;
      codes.push_back(request.Code);
      if (request.Code == kOpLockRow) lockPayload = request.Payload;
    }
    std::vector<int32_t> expected = {kOpFirstRow, kOpLockRow};
    // Before 10400 the client cancels a row with Unlock Row instead.
    expected.push_back(version >= 10400 ? kOpCancelRow : kOpUnlockRow);
    if (version >= 10300) expected.push_back(kOpInitializeRow);
    expected.push_back(kOpRefreshCursor);
    EXPECT_EQ(codes, expected);

    // Lock Row: the handle, the row without modified flags, and from 2.04
    // the two lock arguments.
    const size_t base = 4 + size_t(clientPlainRow.GetSize());
    ASSERT_EQ(lockPayload.size(), base + (version >= 20400 ? 8 : 0));
    if (version >= 20400) {
      int32_t options[2];
      // Copied out rather than cast, because the string's data has no int32 alignment.
      std::memcpy(options, lockPayload.data() + base, 8);
      EXPECT_EQ(options[0], 3);
      EXPECT_EQ(options[1], 4);
    }
    session->CloseSession();
  }
}

TEST_F(RemoteCursorScriptedTest, DamagedBlocksAreRefusedAndTheOldBlockKept) {
  // One block entry: the 4-byte integer before the row and the row itself.
  const int32_t entry = int32_t(plainRow.GetSize()) + 4;
  // A block with size bytes announced, the row entry repeated as far as
  // present bytes go (at most present), and offset.
  auto block = [this](int32_t size, int32_t present, int32_t offset) {
    return [this, size, present, offset](TBRNMemoryStream& out) {
      State(out);
      out.WriteBoolean(false);
      out.WriteBoolean(false);
      out.WriteInteger(size);
      // Whole entries are written while fewer than present bytes are out, so present 0 writes none
      // and 2 * entry writes two.
      for (int32_t written = 0; written < present;) {
        out.WriteInteger(2);
        Append(out, plainRow);
        written += int32_t(plainRow.GetSize()) + 4;
      }
      out.WriteInteger(offset);
    };
  };
  struct Case {
    const char* name;
    std::function<void(TBRNMemoryStream&)> reply;
  };
  // Each case breaks one rule: a size that is not a multiple of entry, more bytes announced than
  // sent, a negative size, an offset equal to the block size, an offset of 3 inside the first
  // entry, a negative offset, and replies cut short.
  const std::vector<Case> cases = {
      {"a size that is no whole number of entries", block(entry + 1, 2 * entry, 0)},
      {"a size beyond the reply", block(100 * entry, entry, 0)},
      {"a negative size", block(-entry, 0, 0)},
      {"an offset behind the block", block(2 * entry, 2 * entry, 2 * entry)},
      {"an offset inside an entry", block(2 * entry, 2 * entry, 3)},
      {"a negative offset", block(entry, entry, -entry)},
      {"a reply cut inside the state", [](TBRNMemoryStream& out) { out.WriteInteger(-1); }},
      {"a block without its offset",
       [this, entry](TBRNMemoryStream& out) {
         State(out);
         out.WriteBoolean(false);
         out.WriteBoolean(false);
         out.WriteInteger(entry);
         out.WriteInteger(2);
         Append(out, plainRow);
       }},
      {"a reply cut inside the block's flags and size",
       [](TBRNMemoryStream& out) {
         State(out);
         out.WriteBoolean(false);
         out.WriteInteger(0);
       }},
  };
  ScriptedServer server(ServerOf(21400));
  std::unique_ptr<TBRNRemoteSessionManager> session = NewSession(false, false);
  session->RemotePort = server.Port();
  session->OpenSession("scripted:1", "scripted", "");
  session->Login(test::kRemoteAdministrator, test::kRemoteAdministratorPassword);
  TBRNDatabaseManager* db = session->OpenDatabase("Scripted", kBRNLockShared);
  TBRNCursor* cursor = db->OpenTable("", "Items", false, false);
  // This good FirstRow fills the block with row 41, which every refused reply below must leave in
  // place.
  cursor->FirstRow();
  std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Set before the request, so the server answers this FirstRow with the damaged writer.
    SetDamage(test.reply);
    try {
      cursor->FirstRow();
      // Reached only if no exception was thrown; any exception other than EBRNException fails the
      // test as well.
      ADD_FAILURE() << "the damaged reply was taken";
    } catch (const EBRNException& error) {
      EXPECT_EQ(error.ErrorCode, kCursorErrorCode) << error.what();
    }
    // Cleared before the checks, so any request they send gets a good reply.
    SetDamage(nullptr);
    // Row number 1 and ID 41 show that the cursor still reads from the block of the earlier good
    // FirstRow.
    EXPECT_EQ(cursor->GetRowNumber(), 1);
    cursor->GetCurrentRow(*row, false);
    EXPECT_EQ(row->Values.GetItem(1)->GetAsInteger(), 41);
  }
  session->CloseSession();
}

}  // namespace
}  // namespace brn
