// The server fed with mutated client messages over real connections, before
// and after a login, for a bounded time: every message a client can send is
// recorded once in its valid form, then sent again with its payload or its
// whole frame (header included) damaged. Whatever comes in, the server must
// neither trip a sanitizer nor stop serving: a new client logs in at the
// end. The seed is fixed, so a failure repeats.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clientserver/server/server_engine_manager.h"
#include "clientserver/server/session_requests.h"
#include "clientserver/server/wire_client.h"
#include "clientserver/transport/comms_request.h"
#include "foundation/file_test_support.h"
#include "foundation/text/string_list.h"
#include "foundation/values/param_value.h"
#include "metadata/config/stores.h"
#include "sessions/local/local_session_manager.h"

namespace brn {
namespace {

using test::WireClient;

// A payload written field by field in the wire's encodings.
class FuzzPayload {
 public:
  FuzzPayload& I32(int32_t value) { return put(&value, 4); }
  FuzzPayload& I64(int64_t value) { return put(&value, 8); }
  FuzzPayload& Bool(bool value) {
    bytes_.push_back(value ? '\1' : '\0');
    return *this;
  }
  FuzzPayload& Byte(uint8_t value) { return put(&value, 1); }
  FuzzPayload& Str(const std::string& text) {
    I32(int32_t(text.size()));
    bytes_ += text;
    return *this;
  }
  FuzzPayload& Params(const TBRNParamValues& params) {
    TBRNMemoryStream stream;
    params.SaveToStream(stream);
    bytes_.append(reinterpret_cast<const char*>(stream.GetMemory()), size_t(stream.GetSize()));
    return *this;
  }
  std::string Bytes() const { return bytes_; }

 private:
  FuzzPayload& put(const void* data, size_t count) {
    bytes_.append(static_cast<const char*>(data), count);
    return *this;
  }
  std::string bytes_;
};

struct FuzzMessage {
  int32_t Code;
  std::string Payload;
};

// The fields that Connect and Reconnect share.
FuzzPayload FuzzConnectFields() {
  FuzzPayload p;
  p.I64(21400).I32(5).Str("BRNMZTRAQEL").Bool(false).Str("fuzzhost:1").Str("fuzz");
  return p;
}

// The messages of a client's whole life, their handles those a fresh
// session gets (database 1 and so on).
std::vector<FuzzMessage> FuzzRecordedMessages() {
  TBRNParamValues params;
  auto* value = new TBRNParamValue();
  value->SetName("Value");
  value->SetDirection(pmInputOutput);
  value->SetDataType(dtInteger);
  value->SetAsString("7");
  params.Add(value);
  const int32_t database = 1;
  const int32_t store = 1;
  const int32_t cursor = 1;
  const int32_t statement = 1;
  std::vector<FuzzMessage> messages = {
      {2, FuzzConnectFields()
              .Str("fuzz client")
              .I32(7)
              .Bool(false)
              .Byte(0)
              .I32(15)
              .I32(100)
              .Bool(false)
              .Bool(false)
              .I32(0)
              .I32(3)
              .Bytes()},
      {5, FuzzConnectFields().I32(7).I32(1).Bytes()},
      {3, FuzzPayload().Str("Administrator").Str("GlenHarbor").Bytes()},
      {33, FuzzPayload().Str("Wire").Byte(0).Bytes()},
      {38, FuzzPayload().Str("Files").Byte(0).Bytes()},
      {123, FuzzPayload().I32(database).Str("").Str("T").Bool(false).Bool(false).Bytes()},
      {250, FuzzPayload().I32(database).Str("SELECT * FROM T WHERE ID > 1").Bytes()},
      {251, FuzzPayload()
                .I32(statement)
                .Bool(true)
                .Bool(false)
                .Bool(true)
                .I32(0)
                .Bool(true)
                .Bool(true)
                .Bool(true)
                .Params(TBRNParamValues())
                .Bytes()},
      {252, FuzzPayload().I32(statement).Bytes()},
      {210, FuzzPayload().I32(cursor).I32(5).Bytes()},
      {212, FuzzPayload().I32(cursor).I32(1).I32(5).Bytes()},
      {215, FuzzPayload().I32(cursor).I32(2).I32(5).Bytes()},
      {190, FuzzPayload().I32(cursor).I32(1).I32(0).Bool(false).Bytes()},
      {200, FuzzPayload().I32(cursor).I32(1).I32(0).I32(5).Bytes()},
      {220, FuzzPayload().I32(cursor).I32(1).I32(4).I32(1).I32(5).Bytes()},
      {222, FuzzPayload().I32(cursor).Str("ID > 3").Bool(true).Bool(false).Bool(false).Bytes()},
      {233, FuzzPayload().I32(cursor).Bytes()},
      {235, FuzzPayload().I32(cursor).I32(24).I32(0).I32(9).I32(0).I32(0).I32(0).Bytes()},
      {240, FuzzPayload().I32(cursor).I32(16).I64(1).I64(2).I32(0).I32(5).Bytes()},
      {241, FuzzPayload().I32(cursor).I32(0).I32(5).Bytes()},
      {243, FuzzPayload().I32(cursor).Bool(true).I32(1).I32(8).I64(0).Bytes()},
      {40, FuzzPayload().I32(database).I32(1).Str("T").I32(-1).Bytes()},
      {41, FuzzPayload().I32(database).Bool(false).Bool(false).Bytes()},
      {42, FuzzPayload().I32(database).Bytes()},
      {260, FuzzPayload().I32(database).Str("NoSuchProcedure").Bytes()},
      {360, FuzzPayload().I32(database).Str("SCRIPT BEGIN DECLARE x INTEGER; END").Bytes()},
      {401, FuzzPayload().I32(store).Str("*").Bytes()},
      {402, FuzzPayload().I32(store).Str("a.bin").Bytes()},
      {403, FuzzPayload().I32(store).I32(100).Bytes()},
      {405, FuzzPayload().I32(store).Bytes()},
      {406, FuzzPayload().I32(store).Str("w.bin").Bytes()},
      {407, FuzzPayload().I32(store).I32(4).I32(0x01020304).Bytes()},
      {409, FuzzPayload().I32(store).Bytes()},
      {410, FuzzPayload().I32(store).Str("a.bin").Str("b.bin").Bytes()},
      {411, FuzzPayload().I32(store).Str("b.bin").Str("c.bin").Bytes()},
      {412, FuzzPayload().I32(store).Str("c.bin").Bytes()},
      {kBRNUserDefinedRequestCode, FuzzPayload().Str("Echo").Params(params).Bytes()},
      {300, ""},
      {301, ""},
      {303, ""},
      {304, ""},
      {800, ""},
      {9998, FuzzPayload().Bool(true).Str("Administrator").Str("x").Bool(true).Bytes()},
      {9999, FuzzPayload().Bool(true).Bytes()},
      {184, FuzzPayload().I32(cursor).Bytes()},
      {34, FuzzPayload().I32(database).Bytes()},
      {39, FuzzPayload().I32(store).Bytes()},
  };
  return messages;
}

// Damages bytes in place: bit flips, hostile int32 values, cuts, growth.
void FuzzMutate(std::string& bytes, std::mt19937& random, size_t protect) {
  static const int32_t kHostile[] = {0,     -1,   1,       0x7FFFFFFF, INT32_MIN,  0x7FFFFFE0,
                                     65536, 4097, 1 << 24, -32,        0x10000000, 0x7FFFFF00};
  auto pick = [&](size_t limit) { return size_t(random() % (limit == 0 ? 1 : limit)); };
  const int rounds = 1 + int(random() % 3);
  for (int round = 0; round < rounds; ++round) {
    switch (random() % 6) {
      case 0:
        if (bytes.size() > protect)
          bytes[protect + pick(bytes.size() - protect)] ^= char(1u << (random() % 8));
        break;
      case 1:
        if (bytes.size() >= protect + 4) {
          const int32_t value = kHostile[random() % std::size(kHostile)];
          std::memcpy(&bytes[protect + pick(bytes.size() - protect - 3)], &value, 4);
        }
        break;
      case 2:
        if (bytes.size() > protect) bytes.resize(protect + pick(bytes.size() - protect));
        break;
      case 3:
        for (size_t n = pick(64) + 1; n > 0; --n) bytes.push_back(char(random()));
        break;
      case 4:
        if (bytes.size() > protect) bytes[protect + pick(bytes.size() - protect)] = char(0xFF);
        break;
      default:
        if (bytes.size() > protect + 8) {
          const size_t at = protect + pick(bytes.size() - protect - 4);
          bytes.insert(at, bytes.substr(at, pick(32) + 1));
        }
        break;
    }
  }
}

// The whole frame of a message as the client would send it (header,
// compressed at the client's level, encrypted as the client encrypts).
std::string FuzzFrame(WireClient& client, const FuzzMessage& message) {
  TBRNCommsManager& transport = client.Transport();
  std::unique_ptr<TBRNCommsRequest> request = transport.AcquireRequest();
  transport.BeginRequest(*request, message.Code);
  if (!message.Payload.empty())
    transport.RequestStream(*request).Write(message.Payload.data(),
                                            int32_t(message.Payload.size()));
  transport.PackRequest(*request);
  std::string frame(reinterpret_cast<const char*>(request->Outgoing.GetMemory()),
                    size_t(request->Outgoing.GetSize()));
  transport.ReleaseRequest(std::move(request));
  return frame;
}

class WireFuzzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ConfigureLoopbackServer(engine, folder.Path);
    engine.ServerConnectTimeout = 2;
    engine.ServerLoginTimeout = 3;
    engine.ServerSessionTimeout = 3;
    engine.OnServerProcedure = [](TBRNServerEngineManagerProcedure&) {};
    engine.Start();
    port = engine.GetListeningPort();
    ASSERT_NE(port, 0);
    TBRNLocalSessionManager local(&engine, false, false);
    local.OpenSession("host", "Setup", "");
    local.Login(test::kWireAdministrator, test::kWireAdministratorPassword);
    TBRNStore* store = local.BeginCreateStore("Files");
    store->SetStoreType(kLocalStore);
    store->SetPath("files");
    local.EndCreateStore(store);
    local.Logout();
    local.CloseSession();
    WireClient setup;
    setup.OpenAndLogin(port);
    Run(setup, setup.OpenDatabase("Configuration"), "CREATE DATABASE Wire IN MEMORY");
    const int32_t wire = setup.OpenDatabase("Wire");
    Run(setup, wire, "CREATE TABLE T (ID INTEGER, Name VARCHAR(20), Notes BLOB)");
    for (int id = 1; id <= 8; ++id)
      Run(setup, wire, "INSERT INTO T (ID, Name) VALUES (" + std::to_string(id) + ", 'n')");
  }

  void TearDown() override { engine.Stop(); }

  static void Run(WireClient& c, int32_t database, const std::string& sql) {
    c.Begin(250);
    c.Int32(database);
    c.Str(sql);
    ASSERT_EQ(c.Call(), 0) << sql;
    const int32_t statement = c.ReadInt32();
    c.Begin(251);
    c.Int32(statement);
    for (bool flag : {true, false, false}) c.Bool(flag);
    c.Int32(0);
    for (bool flag : {false, false, false}) c.Bool(flag);
    TBRNParamValues none;
    none.SaveToStream(c.RequestStream());
    ASSERT_EQ(c.Call(), 0) << sql;
    c.Begin(252);
    c.Int32(statement);
    ASSERT_EQ(c.Call(), 0);
  }

  // A new connection; logged in with the Wire database, the Files store,
  // the table T and a prepared statement open when login is set.
  std::unique_ptr<WireClient> Open(bool login, std::mt19937& random) {
    auto client = std::make_unique<WireClient>();
    client->Transport().ReceiveTimeout = 2;
    client->Open(port);
    client->Transport().CompressionLevel = int32_t(random() % 3 == 0 ? 6 : 0);
    if (!login) return client;
    client->OpenAndLogin(port);
    for (const FuzzMessage& message : recorded) {
      if (message.Code != 33 && message.Code != 38 && message.Code != 123 && message.Code != 250)
        continue;
      client->Begin(message.Code);
      client->Raw(message.Payload.data(), int32_t(message.Payload.size()));
      client->Call();
    }
    return client;
  }

  // Sends one damaged message and takes in what comes back; false when the
  // connection is gone.
  bool Attack(WireClient& client, std::mt19937& random) {
    const FuzzMessage& original = recorded[random() % recorded.size()];
    try {
      if (random() % 4 == 0) {
        // The frame itself: header fields too.
        std::string frame = FuzzFrame(client, original);
        FuzzMutate(frame, random, random() % 2 == 0 ? 16 : 32);
        client.SendBytes(frame);
      } else {
        FuzzMessage message = original;
        if (random() % 8 == 0) message.Code = recorded[random() % recorded.size()].Code;
        FuzzMutate(message.Payload, random, 0);
        client.Begin(message.Code);
        if (!message.Payload.empty())
          client.Raw(message.Payload.data(), int32_t(message.Payload.size()));
        client.Send();
      }
      // Replies, and answers to any callback, until the server goes quiet.
      while (client.MessageWithin(30)) {
        const int32_t code = client.ReplyCode();
        if (code == 9000) {
          client.Begin(9998);
          client.Bool(false);
          client.Str("");
          client.Str("");
          client.Bool(false);
          client.Send();
        } else if (code >= 9001 && code <= 9005) {
          client.Begin(9999);
          client.Bool(true);
          client.Send();
        }
      }
      return client.IsOpen();
    } catch (const test::WireClientError&) {
      return false;
    }
  }

  // Attacks for the budget, and at least kLeastAttacks of them however slow
  // the machine: those go on past the budget up to ten times it, which a
  // server that stopped answering would reach.
  static constexpr int32_t kLeastAttacks = 101;
  void Campaign(bool login, std::chrono::seconds budget, uint32_t seed) {
    std::mt19937 random(seed);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + budget;
    const auto last = start + 10 * budget;
    int32_t attacks = 0;
    std::unique_ptr<WireClient> client;
    for (auto now = start; now < end || (attacks < kLeastAttacks && now < last);
         now = std::chrono::steady_clock::now()) {
      if (!client || !client->IsOpen()) {
        client.reset();
        try {
          client = Open(login, random);
        } catch (const test::WireClientError&) {
          // Refused (the cap of connections not logged in, say): try again.
          continue;
        }
        // Before login some connections first say who they are.
        if (!login && random() % 2 == 0) {
          try {
            client->ConnectSession();
          } catch (const test::WireClientError&) {
            client.reset();
            continue;
          }
        }
      }
      if (!Attack(*client, random)) client->Close();
      ++attacks;
    }
    EXPECT_GE(attacks, kLeastAttacks);
  }

  brn::testing::TempDirectory folder;
  TBRNServerEngineManager engine;
  uint16_t port = 0;
  const std::vector<FuzzMessage> recorded = FuzzRecordedMessages();
};

TEST_F(WireFuzzTest, DamagedMessagesBeforeAndAfterLoginLeaveTheServerServing) {
  Campaign(false, std::chrono::seconds(15), 20261211);
  Campaign(true, std::chrono::seconds(20), 1211);
  WireClient client;
  client.OpenAndLogin(port);
  ASSERT_EQ(client.Simple(kBRNGetServerNameCode), 0);
  EXPECT_EQ(client.ReadStr(), engine.ServerName);
}

}  // namespace
}  // namespace brn
