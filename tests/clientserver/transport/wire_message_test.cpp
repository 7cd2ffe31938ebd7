// Packing and unpacking of framed messages, without sockets: the frames are
// compared with the hex fixtures (also the seeds of the wire message fuzz
// target) and fed back as received bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clientserver/transport/comms_manager.h"
#include "clientserver/transport/comms_test_support.h"
#include "foundation/core/blowfish.h"
#include "foundation/core/byte_order.h"
#include "foundation/text/exception.h"

namespace brn {
namespace {

using test::FromHex;
using test::LoadReceived;
using test::ReadTextFile;
using test::ToHex;
using test::TransportOwner;

// The payload of the fixtures: letters, compressible but not trivially.
std::vector<uint8_t> wirePayloadBytes(int32_t size) {
  // Fills the payload with a pattern that zlib can shrink but not collapse. Byte i is 'a' plus (7i
  // + i/26) mod 26, so i=0 gives 'a', i=1 gives 'h', and i=26 gives 183 mod 26 = 1, which is 'b'.
  // The i/26 term shifts the cycle every 26 bytes.
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (int32_t i = 0; i < size; ++i) bytes[size_t(i)] = uint8_t('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

// Copies the whole stream from byte 0 up to its size, header included, whatever its position is.
std::vector<uint8_t> messageBytes(const TBRNMemoryStream& stream) {
  return {stream.GetMemory(), stream.GetMemory() + stream.GetSize()};
}

// Copies the bytes after the header up to the stream's size. Tests compare this with the exact
// payload after an unpack, so they also check that the size left there excludes any padding.
std::vector<uint8_t> wirePayloadOf(const TBRNCommsMemoryStream& stream) {
  return {stream.GetMemory() + kBRNCommsHeaderSize, stream.GetMemory() + stream.GetSize()};
}

// Reads a little-endian int32 at a byte offset. The tests read 16 for the padded size, 20 for the
// real size, 24 for the compression code and 28 for the message code, all after the 16-byte
// signature digest.
int32_t headerField(const std::vector<uint8_t>& bytes, int32_t offset) {
  return LoadLittleEndian<int32_t>(bytes.data() + offset);
}

// Each fixture is one hex file in the BRN_TRANSPORT_FIXTURES directory, named after its case, e.g.
// level6_empty.hex.
std::string fixturePath(const std::string& name) {
  return std::string(BRN_TRANSPORT_FIXTURES) + "/" + name + ".hex";
}

// Bytes 32 to the end decrypted with a cipher of its own: Blowfish-CBC keyed
// with the MD5 digest of the password, zero IV.
std::vector<uint8_t> decryptPayload(const std::vector<uint8_t>& message,
                                    const std::string& password) {
  // The key is the 16-byte digest of the password, which matches the length of 16 passed to
  // Initialize.
  TBRNDigest key;
  key.DigestString(password);
  TBRNBlowfish cipher;
  cipher.Initialize(key.Digest.data(), 16, nullptr);
  std::vector<uint8_t> plain(message.begin() + kBRNCommsHeaderSize, message.end());
  // Decrypts in place one 8-byte block at a time at offset at. A trailing piece shorter than 8
  // bytes would be left as it is, but packed frames are padded to a multiple of 8.
  for (size_t at = 0; at + 8 <= plain.size(); at += 8) cipher.DecryptCBC(plain.data(), int32_t(at));
  return plain;
}

// Checks the first two payload bytes for a zlib header: a CMF of 0x78, and a CMF*256+FLG that
// divides by 31. A frame shorter than the header plus two bytes counts as not compressed.
bool isZlibStream(const std::vector<uint8_t>& message) {
  if (message.size() < size_t(kBRNCommsHeaderSize) + 2) return false;
  uint8_t cmf = message[kBRNCommsHeaderSize];
  uint8_t flg = message[kBRNCommsHeaderSize + 1];
  return cmf == 0x78 && (cmf * 256 + flg) % 31 == 0;
}

// Each row is one packing scenario. Level, PayloadSize, Code, Encrypted and Handshake are inputs;
// the remaining fields are the expected results.
struct PackCase {
  const char* Name;  // the fixture, when there is one
  bool HasFixture;
  int32_t Level;
  int32_t PayloadSize;
  int32_t Code;
  bool Encrypted;
  bool Handshake;
  int32_t CompressionCode;
  bool Compressed;
  bool PayloadEncrypted;
  int32_t RealSize;  // -1: depends on the compressed size
  // -1 likewise skips the check. Otherwise this is the real size rounded up to a multiple of 8,
  // e.g. real 37 gives 40.
  int32_t PaddedSize;
};

// Expectations by case: at level 6, payloads of 0 and 16 bytes stay uncompressed with code 60; 20
// and 1024 bytes get code 61; 1025 and 2000 bytes get code 6. Level 1 leaves 5 bytes uncompressed
// with code 10, and level 0 gives code 0. The real size is 32 plus the payload. Codes 3, 9000 and
// 9998 are encrypted even without Encrypted, but nothing is encrypted during Handshake.
const PackCase kPackCases[] = {
    {"level6_empty", true, 6, 0, 7, false, false, 60, false, false, 32, 32},
    {"level6_20_bytes", true, 6, 20, 7, false, false, 61, true, false, -1, -1},
    {"level6_2000_bytes", true, 6, 2000, 7, false, false, 6, true, false, -1, -1},
    {"level6_16_bytes", false, 6, 16, 7, false, false, 60, false, false, 48, 48},
    {"level6_1024_bytes", false, 6, 1024, 7, false, false, 61, true, false, -1, -1},
    {"level6_1025_bytes", false, 6, 1025, 7, false, false, 6, true, false, -1, -1},
    {"level1_5_bytes", false, 1, 5, 7, false, false, 10, false, false, 37, 40},
    {"level0_2000_bytes", true, 0, 2000, 7, false, false, 0, false, false, 2032, 2032},
    {"level0_100000_bytes", false, 0, 100000, 7, false, false, 0, false, false, 100032, 100032},
    {"encrypted_real_37", true, 0, 5, 7, true, false, 0, false, true, 37, 40},
    {"encrypted_level6_2000_bytes", true, 6, 2000, 7, true, false, 6, true, true, -1, -1},
    {"login_plain_transport", true, 0, 12, 3, false, false, 0, false, true, 44, 48},
    {"login_prompt_plain_transport", false, 0, 12, 9000, false, false, 0, false, true, 44, 48},
    {"login_answer_plain_transport", false, 0, 12, 9998, false, false, 0, false, true, 44, 48},
    {"login_in_handshake", true, 0, 12, 3, false, true, 0, false, false, 44, 48},
    {"encrypted_in_handshake", false, 0, 12, 7, true, true, 0, false, false, 44, 48},
    {"reply_plain_transport", false, 0, 12, 0, false, false, 0, false, false, 44, 48},
};

// The fixture's TransportOwner supplies the signature digest and encryption password for every
// transport it makes.
class WireMessageTest : public ::testing::Test {
 protected:
  // Packs the case's payload on a client transport (CompressionLevel).
  std::vector<uint8_t> pack(const PackCase& c) {
    // Uses a fresh transport per call, so flags set for an earlier case do not carry over.
    std::unique_ptr<test::RecordingTransport> transport = owner_.MakeTransport();
    transport->CompressionLevel = c.Level;
    transport->Encrypted = c.Encrypted;
    transport->Handshake = c.Handshake;
    std::unique_ptr<TBRNCommsRequest> request = transport->AcquireRequest();
    // BeginRequest must come first: RequestStream then gives the stream to write the payload into,
    // and PackRequest frames it into request->Outgoing.
    transport->BeginRequest(*request, c.Code);
    std::vector<uint8_t> payload = wirePayloadBytes(c.PayloadSize);
    // Skips the write for an empty payload.
    if (!payload.empty()) transport->RequestStream(*request).Write(payload.data(), c.PayloadSize);
    transport->PackRequest(*request);
    return messageBytes(request->Outgoing);
  }

  TransportOwner owner_;
};

// Checks every case against the framing rules rather than fixed bytes, so cases without a fixture
// are covered too.
TEST_F(WireMessageTest, PacksHeaderCompressionAndEncryptionByCase) {
  for (const PackCase& c : kPackCases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> wire = pack(c);
    ASSERT_GE(wire.size(), size_t(kBRNCommsHeaderSize));
    int32_t padded = headerField(wire, 16);
    int32_t real = headerField(wire, 20);
    // The padded size equals the whole frame length.
    EXPECT_EQ(padded, int32_t(wire.size()));
    EXPECT_EQ(padded % 8, 0);
    // At most 7 bytes of padding, since padded is real rounded up to a multiple of 8.
    EXPECT_LT(padded - real, 8);
    if (c.RealSize >= 0) {
      EXPECT_EQ(real, c.RealSize);
    }
    if (c.PaddedSize >= 0) {
      EXPECT_EQ(padded, c.PaddedSize);
    }
    EXPECT_EQ(headerField(wire, 24), c.CompressionCode);
    EXPECT_EQ(headerField(wire, 28), c.Code);
    // The first 16 bytes are the configured signature digest.
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 16),
              owner_.Settings.GetSignatureDigest().Digest);

    // The payload as it would travel before encryption.
    std::vector<uint8_t> body =
        c.PayloadEncrypted ? decryptPayload(wire, owner_.Settings.GetEncryptionPassword())
                           : std::vector<uint8_t>(wire.begin() + kBRNCommsHeaderSize, wire.end());
    // Rebuilds the frame around the decrypted body, so isZlibStream sees the bytes as they were
    // before encryption.
    std::vector<uint8_t> plainMessage(wire.begin(), wire.begin() + kBRNCommsHeaderSize);
    plainMessage.insert(plainMessage.end(), body.begin(), body.end());
    EXPECT_EQ(isZlibStream(plainMessage), c.Compressed);
    std::vector<uint8_t> payload = wirePayloadBytes(c.PayloadSize);
    // Only an uncompressed body can be compared byte for byte with the payload.
    if (!c.Compressed) {
      ASSERT_GE(body.size(), payload.size());
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), body.begin()));
      // The padding is zero before encryption.
      for (size_t i = payload.size(); i < body.size(); ++i) EXPECT_EQ(body[i], 0) << i;
    }
    // Encryption must change a non-empty body; an empty body has no bytes that could differ.
    if (c.PayloadEncrypted && c.PayloadSize > 0) {
      EXPECT_NE(std::vector<uint8_t>(wire.begin() + kBRNCommsHeaderSize, wire.end()), body);
    }
  }
}

// Packing must be deterministic: the same level, flags and payload must give the recorded bytes.
// Comparing hex strings makes a failure print both frames readably.
TEST_F(WireMessageTest, FramesMatchTheFixtures) {
  for (const PackCase& c : kPackCases) {
    if (!c.HasFixture) continue;
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> wire = pack(c);
    // ReadTextFile and FromHex turn the fixture file into raw bytes.
    std::vector<uint8_t> fixture = FromHex(ReadTextFile(fixturePath(c.Name)));
    EXPECT_EQ(ToHex(fixture.data(), fixture.size()), ToHex(wire.data(), wire.size()));
  }
}

// Every fixture, received by a transport with the sender's flags, gives
// back the payload with the header fields of the sender.
TEST_F(WireMessageTest, FixturesUnpackToTheirPayload) {
  for (const PackCase& c : kPackCases) {
    if (!c.HasFixture) continue;
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> fixture = FromHex(ReadTextFile(fixturePath(c.Name)));
    std::unique_ptr<test::RecordingTransport> transport = owner_.MakeTransport();
    transport->Encrypted = c.Encrypted;
    transport->Handshake = c.Handshake;
    // With AdoptPeerLevel set, the request's Level is taken from the received compression code.
    // The check of request->Level against c.Level relies on this.
    transport->AdoptPeerLevel = true;
    std::unique_ptr<TBRNCommsRequest> request = transport->AcquireRequest();
    // LoadReceived fills Incoming the way a socket receive would; false means the bytes were
    // refused.
    ASSERT_TRUE(LoadReceived(*request, fixture.data(), fixture.size()));
    transport->UnpackReply(*request);
    TBRNCommsMemoryStream& message = transport->RequestStream(*request);
    EXPECT_EQ(&message, &request->Incoming);
    // After unpacking, the position sits just past the header, ready for the payload to be read.
    EXPECT_EQ(message.GetPosition(), kBRNCommsHeaderSize);
    EXPECT_EQ(message.Code, c.Code);
    EXPECT_EQ(wirePayloadOf(message), wirePayloadBytes(c.PayloadSize));
    EXPECT_EQ(request->Level, c.Level);
    // The scratch buffer holds nothing between uses, also when it was not
    // needed (the empty level-6 frame once stopped the fuzz target here).
    EXPECT_EQ(request->Scratch.GetSize(), 0);
    // Capacity 0 as well as size 0 means the scratch memory is freed, not merely emptied.
    EXPECT_EQ(request->Scratch.GetCapacity(), 0);
  }
}

// The level a request carries: a transport with AdoptPeerLevel takes the
// requested level from what it received, so the reply in the same request
// is compressed as the peer asked; one without it packs at its
// CompressionLevel whatever the request says.
TEST_F(WireMessageTest, AdoptedLevelDecidesTheReply) {
  // One server transport serves every case, but each case gets a request whose Level is first set
  // to 0, so the adopted level shows.
  std::unique_ptr<test::RecordingTransport> server = owner_.MakeTransport();
  server->AdoptPeerLevel = true;
  struct Case {
    int32_t ReceivedCode;
    int32_t AdoptedLevel;
    int32_t ReplyCode;
    int32_t PayloadSize;
  };
  // Each case gives the code the client's pack yields, the level the server should adopt, and the
  // code of the server's 2000-byte reply. For example, 10 comes from a 10-byte payload left
  // uncompressed at level 1, and the reply at level 1 then gets code 1.
  for (Case c : {Case{61, 6, 6, 20}, Case{60, 6, 6, 10}, Case{6, 6, 6, 2000}, Case{10, 1, 1, 10},
                 Case{0, 0, 0, 20}}) {
    SCOPED_TRACE(c.ReceivedCode);
    std::unique_ptr<TBRNCommsRequest> request = server->AcquireRequest();
    request->Level = 0;
    // The message a client packed at the level the case adopts.
    std::unique_ptr<test::RecordingTransport> client = owner_.MakeTransport();
    client->CompressionLevel = c.AdoptedLevel;
    std::unique_ptr<TBRNCommsRequest> sent = client->AcquireRequest();
    client->BeginRequest(*sent, 7);
    int32_t payloadSize = c.PayloadSize;
    std::vector<uint8_t> payload = wirePayloadBytes(payloadSize);
    client->RequestStream(*sent).Write(payload.data(), payloadSize);
    client->PackRequest(*sent);
    // Confirms the client really produced the case's code, so the case tests adoption from that
    // code.
    ASSERT_EQ(sent->Outgoing.CompressionCode, c.ReceivedCode);
    std::vector<uint8_t> wire = messageBytes(sent->Outgoing);
    ASSERT_TRUE(LoadReceived(*request, wire.data(), wire.size()));
    server->UnpackReply(*request);
    EXPECT_EQ(wirePayloadOf(request->Incoming), payload);
    EXPECT_EQ(request->Level, c.AdoptedLevel);

    // The reply is packed in the same request, so it uses the adopted Level rather than the
    // server's CompressionLevel.
    server->BeginRequest(*request, 0);
    std::vector<uint8_t> reply = wirePayloadBytes(2000);
    server->RequestStream(*request).Write(reply.data(), 2000);
    server->PackRequest(*request);
    EXPECT_EQ(request->Outgoing.CompressionCode, c.ReplyCode);
    // Returns the request to the pool. A later AcquireRequest may hand it back, which is why Level
    // is reset at the top of the loop.
    server->ReleaseRequest(std::move(request));
  }

  // The opposite case: without AdoptPeerLevel and with CompressionLevel 0, a request carrying
  // Level 6 still sends 2000 bytes uncompressed, with real size 32 + 2000 = 2032.
  std::unique_ptr<test::RecordingTransport> client = owner_.MakeTransport();
  client->CompressionLevel = 0;
  std::unique_ptr<TBRNCommsRequest> request = client->AcquireRequest();
  request->Level = 6;
  client->BeginRequest(*request, 7);
  std::vector<uint8_t> payload = wirePayloadBytes(2000);
  client->RequestStream(*request).Write(payload.data(), 2000);
  client->PackRequest(*request);
  EXPECT_EQ(request->Outgoing.CompressionCode, 0);
  EXPECT_EQ(request->Outgoing.RealSize, 2032);
}

// A header is checked before anything is allocated for it.
TEST_F(WireMessageTest, ReadHeaderRefusesBadHeaders) {
  // Each row writes a 32-byte header: the signature digest, then padded, real, compression code
  // and message code 5.
  struct Case {
    const char* Name;
    bool OtherDigest;
    int32_t Padded;
    int32_t Real;
    int32_t Compression;
    const char* Error;  // nullptr: accepted
  };
  const char* sig = kBRNInvalidSignatureMessage;
  const char* size = kBRNInvalidSizeMessage;
  // To be accepted, padded must be at least 32, a multiple of 8 and no more than the cap. Real
  // must be at least 32, not above padded, and less than 8 below it. The compression code must be
  // 0 to 99. For example, padded 48 with real 40 is refused for having 8 bytes of padding.
  const Case cases[] = {
      {"smallest", false, 32, 32, 0, nullptr},
      {"padded", false, 40, 33, 61, nullptr},
      {"code 99", false, 40, 40, 99, nullptr},
      {"at the cap", false, 1 << 20, 1 << 20, 0, nullptr},
      {"other signature", true, 32, 32, 0, sig},
      {"padded 31", false, 31, 31, 0, size},
      {"padded 0", false, 0, 0, 0, size},
      {"padded 0x7FFFFFE0", false, 0x7FFFFFE0, 0x7FFFFFE0, 0, size},
      {"padded 2 GB", false, 0x7FFFFFD8, 0x7FFFFFD8, 0, size},
      {"negative padded", false, -8, 32, 0, size},
      {"beyond the cap", false, (1 << 20) + 8, (1 << 20) + 8, 0, size},
      {"real below 32", false, 32, 31, 0, size},
      {"real above padded", false, 40, 48, 0, size},
      {"8 bytes of padding", false, 48, 40, 0, size},
      {"padded not a multiple of 8", false, 37, 37, 0, size},
      {"code 100", false, 32, 32, 100, size},
      {"negative code", false, 32, 32, -1, size},
  };
  std::unique_ptr<test::RecordingTransport> transport = owner_.MakeTransport();
  // The cap is 1 << 20, so "at the cap" and "beyond the cap" fall on either side of it; the values
  // near the int32 limit are refused by the same cap.
  transport->MaxMessageSize = 1 << 20;
  TBRNDigest other;
  other.DigestString("someone else");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TBRNCommsRequest> request = transport->AcquireRequest();
    TBRNCommsMemoryStream& message = request->Incoming;
    // Reset and position 0 make each header start at byte 0, whatever the previous case left in
    // the stream.
    message.Reset();
    message.SetPosition(0);
    (c.OtherDigest ? other : owner_.Settings.GetSignatureDigest()).SaveToStream(message);
    message.WriteInteger(c.Padded);
    message.WriteInteger(c.Real);
    message.WriteInteger(c.Compression);
    message.WriteInteger(5);
    // The check of header bytes where they lie agrees with ReadHeader.
    EXPECT_EQ(IsAcceptedCommsHeader(message.GetMemory(), owner_.Settings, 1 << 20),
              c.Error == nullptr);
    if (c.Error == nullptr) {
      EXPECT_NO_THROW(message.ReadHeader());
      // An accepted header resizes the stream to the padded size.
      EXPECT_EQ(message.GetSize(), c.Padded);
      EXPECT_EQ(message.RealSize, c.Real);
      EXPECT_EQ(message.CompressionCode, c.Compression);
      EXPECT_EQ(message.Code, 5);
    } else {
      try {
        message.ReadHeader();
        ADD_FAILURE() << "accepted";
      } catch (const EBRNCommsException& e) {
        EXPECT_STREQ(e.what(), c.Error);
      }
      // A refused header leaves the stream at header size and block capacity, so nothing was grown
      // for the claimed size.
      EXPECT_EQ(message.GetSize(), kBRNCommsHeaderSize);
      EXPECT_EQ(message.GetCapacity(), kBRNCommsBlockSize);
    }
    transport->ReleaseRequest(std::move(request));
  }
}

// A message taken whole from received bytes leaves the stream as a
// receive of its header and then its rest does: bytes, size, position,
// header fields, capacity, and zeros beyond the size (which a later
// Resize exposes), whatever the stream held before, larger or smaller.
TEST_F(WireMessageTest, TakenMessageEqualsAReceivedOne) {
  // Both requests are reused across cases, so each case starts from the larger or smaller message
  // before it: 3000, 5, 20000, 900, 0, then 100 bytes.
  std::unique_ptr<test::RecordingTransport> transport = owner_.MakeTransport();
  std::unique_ptr<TBRNCommsRequest> taken = transport->AcquireRequest();
  std::unique_ptr<TBRNCommsRequest> received = transport->AcquireRequest();
  const PackCase sizes[] = {
      {"", false, 0, 3000, 0, false, false, 0, false, false, 3032, 3032},
      {"", false, 0, 5, 506, false, false, 0, false, false, 37, 40},
      {"", false, 0, 20000, 7, false, false, 0, false, false, 20032, 20032},
      {"", false, 6, 900, 0, false, false, 61, true, false, -1, -1},
      {"", false, 0, 0, 0, false, false, 0, false, false, 32, 32},
      {"", false, 0, 100, 9001, false, false, 0, false, false, 132, 136},
  };
  for (const PackCase& c : sizes) {
    SCOPED_TRACE(c.PayloadSize);
    std::vector<uint8_t> wire = pack(c);
    // TakeMessage expects a header that has already passed this check.
    ASSERT_TRUE(IsAcceptedCommsHeader(wire.data(), owner_.Settings, kBRNCommsDefaultMaxMessageSize));
    // TakeMessage copies the whole frame at once, while LoadReceived below builds the other
    // request the way a socket receive does.
    taken->Incoming.TakeMessage(wire.data());
    ASSERT_TRUE(LoadReceived(*received, wire.data(), wire.size()));
    const TBRNCommsMemoryStream& a = taken->Incoming;
    const TBRNCommsMemoryStream& b = received->Incoming;
    EXPECT_EQ(messageBytes(a), wire);
    EXPECT_EQ(a.GetSize(), b.GetSize());
    EXPECT_EQ(a.GetPosition(), b.GetPosition());
    EXPECT_EQ(a.GetCapacity(), b.GetCapacity());
    EXPECT_EQ(a.PaddedSize, b.PaddedSize);
    EXPECT_EQ(a.RealSize, b.RealSize);
    EXPECT_EQ(a.CompressionCode, b.CompressionCode);
    EXPECT_EQ(a.Code, b.Code);
    const uint8_t* tail = a.GetMemory() + a.GetSize();
    const uint8_t* end = a.GetMemory() + a.GetCapacity();
    // Every byte between size and capacity must be zero, so a larger earlier message leaves
    // nothing behind.
    EXPECT_EQ(std::count(tail, end, uint8_t(0)), a.GetCapacity() - a.GetSize());
    // The taken message must also unpack, including the compressed 900-byte case.
    transport->UnpackReply(*taken);
    EXPECT_EQ(wirePayloadOf(taken->Incoming), wirePayloadBytes(c.PayloadSize));
  }
  transport->ReleaseRequest(std::move(taken));
  transport->ReleaseRequest(std::move(received));
}

// A packed message of one int32 made again with another value has the
// bytes of one packed anew, at any level; a message that would not pack
// the same way now (other code, other payload, encrypted, a level changed
// since) is refused and left as it was.
TEST_F(WireMessageTest, RepackedIntegerEqualsAFreshPack) {
  struct Case {
    const char* Name;
    int32_t Level;
    bool Encrypted;
    int32_t PackedCode;
    int32_t PayloadBytes;
    int32_t LevelAfter;  // the transport's level when made again
    bool Repacked;
  };
  // Only frames packed with code 184 and a 4-byte payload, unencrypted, at an unchanged level are
  // repacked; every other row expects a refusal.
  const Case cases[] = {
      {"level 0", 0, false, 184, 4, 0, true},
      {"level 6", 6, false, 184, 4, 6, true},
      {"level changed", 0, false, 184, 4, 3, false},
      {"encrypted", 0, true, 184, 4, 0, false},
      {"other code", 0, false, 252, 4, 0, false},
      {"longer payload", 0, false, 184, 8, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<test::RecordingTransport> transport = owner_.MakeTransport();
    transport->CompressionLevel = c.Level;
    transport->Encrypted = c.Encrypted;
    std::unique_ptr<TBRNCommsRequest> request = transport->AcquireRequest();
    transport->BeginRequest(*request, c.PackedCode);
    // Writes PayloadBytes/4 integers: one for 4 bytes, two for 8.
    for (int32_t i = 0; i < c.PayloadBytes; i += 4) transport->RequestStream(*request).WriteInteger(11);
    transport->PackRequest(*request);
    const std::vector<uint8_t> before = messageBytes(request->Outgoing);
    // Changing the level after packing makes "level changed" refuse, because a fresh pack would
    // now use another level.
    transport->CompressionLevel = c.LevelAfter;
    // The result says whether the frame was rewritten with code 184 and value 0x01020304.
    ASSERT_EQ(transport->RepackInteger(*request, 184, 0x01020304), c.Repacked);
    if (!c.Repacked) {
      // A refused repack must leave the packed frame untouched.
      EXPECT_EQ(messageBytes(request->Outgoing), before);
      continue;
    }
    std::unique_ptr<TBRNCommsRequest> fresh = transport->AcquireRequest();
    transport->BeginRequest(*fresh, 184);
    transport->RequestStream(*fresh).WriteInteger(0x01020304);
    transport->PackRequest(*fresh);
    EXPECT_EQ(messageBytes(request->Outgoing), messageBytes(fresh->Outgoing));
    // Beyond the bytes, the position, compression code and Level must match a fresh pack, and
    // RequestStream must still return Outgoing.
    EXPECT_EQ(request->Outgoing.GetPosition(), fresh->Outgoing.GetPosition());
    EXPECT_EQ(request->Outgoing.CompressionCode, fresh->Outgoing.CompressionCode);
    EXPECT_EQ(request->Level, fresh->Level);
    EXPECT_EQ(&transport->RequestStream(*request), &request->Outgoing);
    transport->ReleaseRequest(std::move(fresh));
    transport->ReleaseRequest(std::move(request));
  }
}

// The default signature is accepted beside the configured one.
TEST_F(WireMessageTest, ReadHeaderAcceptsTheDefaultSignature) {
  // Uses a separate owner, so the changed signature does not affect the fixture's owner_.
  TransportOwner owner;
  owner.Settings.SetSignature("our own signature");
  std::unique_ptr<test::RecordingTransport> transport = owner.MakeTransport();
  std::unique_ptr<TBRNCommsRequest> request = transport->AcquireRequest();
  // Both the configured signature and the default one must pass ReadHeader.
  for (const char* signature : {"our own signature", kBRNDefaultSignature}) {
    TBRNDigest digest;
    digest.DigestString(signature);
    TBRNCommsMemoryStream& message = request->Incoming;
    message.Reset();
    message.SetPosition(0);
    digest.SaveToStream(message);
    message.WriteInteger(32);
    message.WriteInteger(32);
    message.WriteInteger(0);
    message.WriteInteger(0);
    EXPECT_NO_THROW(message.ReadHeader()) << signature;
  }
  // What the transport sends carries the configured signature.
  transport->BeginRequest(*request, 1);
  // Packing an empty payload still writes a header that carries the configured digest.
  transport->PackRequest(*request);
  TBRNDigest own;
  own.DigestString("our own signature");
  EXPECT_EQ(std::vector<uint8_t>(request->Outgoing.GetMemory(), request->Outgoing.GetMemory() + 16),
            own.Digest);
}

// A payload that is not what its compression code says raises the
// compression manager's error; so does one that would inflate beyond the
// receiver's cap.
TEST_F(WireMessageTest, UnpackRaisesTheDecompressionError) {
  // 200000 zeros at level 6 pack into a frame asserted below 4096 bytes that inflates far beyond
  // its size.
  std::unique_ptr<test::RecordingTransport> transport = owner_.MakeTransport();
  transport->CompressionLevel = 6;
  std::unique_ptr<TBRNCommsRequest> request = transport->AcquireRequest();
  transport->BeginRequest(*request, 7);
  std::vector<uint8_t> zeros(200000, 0);
  transport->RequestStream(*request).Write(zeros.data(), int32_t(zeros.size()));
  transport->PackRequest(*request);
  std::vector<uint8_t> bomb = messageBytes(request->Outgoing);
  ASSERT_LT(bomb.size(), size_t(4096));

  std::vector<uint8_t> broken = bomb;
  // Flips bits inside the zlib stream so that inflating fails.
  broken[kBRNCommsHeaderSize + 5] ^= 0x55;
  broken[kBRNCommsHeaderSize + 9] ^= 0xAA;
  std::vector<uint8_t> truncated = bomb;
  // A stream cut short: the real size ends before the zlib stream does.
  int32_t real = headerField(truncated, 20) - 6;
  StoreLittleEndian(truncated.data() + 20, real);
  // (real + 7) / 8 * 8 rounds up to a multiple of 8, e.g. 37 gives 40.
  StoreLittleEndian(truncated.data() + 16, (real + 7) / 8 * 8);
  truncated.resize(size_t((real + 7) / 8 * 8));

  struct Case {
    const char* Name;
    const std::vector<uint8_t>* Bytes;
    int32_t Cap;
  };
  // The cap of 100000 is below the 200000 bytes the frame would inflate to.
  for (Case c : {Case{"broken", &broken, kBRNCommsDefaultMaxMessageSize},
                 Case{"truncated", &truncated, kBRNCommsDefaultMaxMessageSize},
                 Case{"beyond the cap", &bomb, 100000}}) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<test::RecordingTransport> receiver = owner_.MakeTransport();
    // MaxMessageSize bounds the inflated size, not only the received frame.
    receiver->MaxMessageSize = c.Cap;
    std::unique_ptr<TBRNCommsRequest> received = receiver->AcquireRequest();
    ASSERT_TRUE(LoadReceived(*received, c.Bytes->data(), c.Bytes->size()));
    try {
      receiver->UnpackReply(*received);
      ADD_FAILURE() << "unpacked";
    } catch (const EBRNException& e) {
      // Each of the three failures must carry ErrorCode 1201.
      EXPECT_EQ(e.ErrorCode, 1201);
    }
    // The scratch buffer is released even when unpacking throws.
    EXPECT_EQ(received->Scratch.GetSize(), 0);
    EXPECT_EQ(received->Scratch.GetCapacity(), 0);
  }
  // The same message within the cap inflates.
  std::unique_ptr<TBRNCommsRequest> received = transport->AcquireRequest();
  // This transport keeps its default cap, unlike the receivers above.
  ASSERT_TRUE(LoadReceived(*received, bomb.data(), bomb.size()));
  transport->UnpackReply(*received);
  EXPECT_EQ(wirePayloadOf(received->Incoming), zeros);
}

// Released requests keep their Level and buffers; a reset shrinks the
// buffers back to 8192 bytes.
TEST_F(WireMessageTest, PooledRequestsKeepLevelAndShrink) {
  std::unique_ptr<test::RecordingTransport> transport = owner_.MakeTransport();
  transport->AdoptPeerLevel = true;
  std::unique_ptr<TBRNCommsRequest> request = transport->AcquireRequest();
  // Keeps a raw pointer to check that the pool hands back the same object.
  TBRNCommsRequest* first = request.get();
  // A new request starts at Level 0 with block capacity.
  EXPECT_EQ(request->Level, 0);
  EXPECT_EQ(request->Outgoing.GetCapacity(), kBRNCommsBlockSize);
  request->Level = 6;
  transport->BeginRequest(*request, 7);
  // A 1 << 20 byte payload grows the buffers far past the block size before the test checks that
  // they shrink.
  std::vector<uint8_t> payload = wirePayloadBytes(1 << 20);
  transport->RequestStream(*request).Write(payload.data(), int32_t(payload.size()));
  transport->PackRequest(*request);
  // Packing leaves no scratch memory held.
  EXPECT_EQ(request->Scratch.GetCapacity(), 0);
  std::vector<uint8_t> wire = messageBytes(request->Outgoing);
  ASSERT_TRUE(LoadReceived(*request, wire.data(), wire.size()));
  transport->UnpackReply(*request);
  EXPECT_EQ(wirePayloadOf(request->Incoming), payload);
  // Incoming has grown past 1 << 20 bytes to hold the unpacked payload.
  EXPECT_GT(request->Incoming.GetCapacity(), 1 << 20);
  transport->ReleaseRequest(std::move(request));
  EXPECT_EQ(transport->GetPooledRequestCount(), 1);

  // Acquiring again empties the pool and returns the same object, with its Level of 6 kept.
  request = transport->AcquireRequest();
  EXPECT_EQ(request.get(), first);
  EXPECT_EQ(transport->GetPooledRequestCount(), 0);
  EXPECT_EQ(request->Level, 6);
  transport->BeginRequest(*request, 8);
  // BeginRequest shrinks Outgoing back to block capacity and sets both size and position to the
  // header size.
  EXPECT_EQ(request->Outgoing.GetCapacity(), kBRNCommsBlockSize);
  EXPECT_EQ(request->Outgoing.GetSize(), kBRNCommsHeaderSize);
  EXPECT_EQ(request->Outgoing.GetPosition(), kBRNCommsHeaderSize);
  EXPECT_EQ(request->Outgoing.Code, 8);
  // Incoming shrinks only when Reset is called.
  request->Incoming.Reset();
  EXPECT_EQ(request->Incoming.GetCapacity(), kBRNCommsBlockSize);
  // A second request while the first is out is a new one.
  std::unique_ptr<TBRNCommsRequest> second = transport->AcquireRequest();
  // The pool is now empty, so a new request object is made.
  EXPECT_NE(second.get(), first);
}

}  // namespace
}  // namespace brn
