/*
 * A test client for the server's wire protocol, used over a loopback connection. Begin gets one
 * request object from the transport on first use and starts a message on it; the field writers
 * append to its outgoing stream; Send packs and sends it; Receive fills the same object's incoming
 * side, which the Read methods then consume. Because that single object serves every exchange, a
 * new Begin starts a new message and replaces the reply just read. The session helpers chain these
 * steps, and SendBytes and ClosedWithin work on the socket directly.
 */
#include "clientserver/server/wire_client.h"

#include <chrono>
#include <thread>

#include "clientserver/server/server_engine_manager.h"
#include "foundation/text/string_list.h"

namespace brn::test {

void ConfigureLoopbackServer(TBRNServerEngineManager& engine, const std::string& configFolder) {
  engine.Settings->SetConfigPath(configFolder);
  engine.ServerAddress = "127.0.0.1";
  engine.ServerPort = 0;
  engine.ServerAuthorizedAddresses->Add("*");
  engine.JobTimerInterval = 0;
  engine.SweepTimerEnabled = false;
}

// The client's transport: every failed transfer raises WireClientError, and
// a receive time-out abandons the receive.
class WireClient::Transport_ : public TBRNCommsManager {
 public:
  using TBRNCommsManager::TBRNCommsManager;
  // Ending the receive here makes Receive report "no reply in time" instead of waiting through
  // another time-out.
  void DoReceiveTimeout(bool& continueReceiving) override { continueReceiving = false; }
  void DoSendProgress(int32_t, int32_t) override {}
  void DoReceiveProgress(int32_t, int32_t) override {}
  // Throwing from this hook turns every transport failure into a WireClientError, which callers
  // such as the fuzz campaign catch in order to reconnect.
  void DoConnectionError(const std::string& message) override { throw WireClientError(message); }
};

// Only the signature and encryption password are copied from the given settings; everything else
// keeps the defaults of settings_.
WireClient::WireClient(const TBRNEngineManagerSettings* settings) : settings_(nullptr, "/tmp") {
  if (settings != nullptr) {
    settings_.SetSignature(settings->GetSignature());
    settings_.SetEncryptionPassword(settings->GetEncryptionPassword());
  }
  // environment_, compression_ and settings_ are declared before transport_, so they already exist
  // when it is built and are destroyed after it.
  transport_ = std::make_unique<Transport_>(environment_, compression_, settings_);
  transport_->ReceiveTimeout = 10;
}

WireClient::~WireClient() {
  // The request goes back to the transport before Close detaches the socket.
  if (request_) transport_->ReleaseRequest(std::move(request_));
  Close();
}

void WireClient::Open(uint16_t port) {
  // Opening while connected first closes the old socket, so a second Open replaces the connection.
  Close();
  socket_ = std::make_unique<TBRNClientSocketWrapper>();
  socket_->Connect("", "127.0.0.1", true, port, "");
  transport_->AttachSocket(socket_.get());
}

void WireClient::Close() {
  // The socket is detached before it is destroyed so the transport never holds a dangling socket;
  // detaching also runs when no socket exists.
  transport_->DetachSocket();
  if (socket_) {
    // Errors from closing a socket the server already dropped are ignored, so Close works after a
    // disconnect and inside the destructor.
    try {
      socket_->Close();
    } catch (const std::exception&) {
    }
    socket_.reset();
  }
}

bool WireClient::IsOpen() const {
  return socket_ && socket_->GetOpen();
}

TBRNCommsManager& WireClient::Transport() {
  return *transport_;
}

void WireClient::Begin(int32_t code) {
  // The request is acquired only once. BeginRequest restarts it for code, so the previous reply
  // can no longer be read after this call.
  if (!request_) request_ = transport_->AcquireRequest();
  transport_->BeginRequest(*request_, code);
}

TBRNMemoryStream& WireClient::RequestStream() {
  if (!request_) throw std::logic_error("WireClient: Begin first");
  return request_->Outgoing;
}

void WireClient::Int32(int32_t value) {
  RequestStream().WriteInteger(value);
}
void WireClient::UInt32(uint32_t value) {
  RequestStream().WriteCardinal(value);
}
void WireClient::Int64(int64_t value) {
  RequestStream().WriteInt64(value);
}
void WireClient::Bool(bool value) {
  RequestStream().WriteBoolean(value);
}
void WireClient::Byte(uint8_t value) {
  RequestStream().WriteByte(value);
}
void WireClient::Double(double value) {
  RequestStream().WriteDouble(value);
}
void WireClient::Str(const std::string& value) {
  RequestStream().WriteString(value);
}
void WireClient::Raw(const void* data, int32_t count) {
  RequestStream().Write(data, count);
}

void WireClient::Send() {
  if (!IsOpen()) throw WireClientError("WireClient: not connected");
  // Packing applies the transport's current Encrypted and CompressionLevel settings, so a change
  // to them affects the next Send.
  transport_->PackRequest(*request_);
  transport_->SendCommsMessage(*request_);
}

std::string WireClient::Packed() {
  if (!request_) throw std::logic_error("WireClient: Begin first");
  // These are the same packed bytes that Send would transmit; tests send them in parts or joined
  // together through SendBytes.
  transport_->PackRequest(*request_);
  const TBRNCommsMemoryStream& message = request_->Outgoing;
  return std::string(reinterpret_cast<const char*>(message.GetMemory()),
                     size_t(message.GetSize()));
}

int32_t WireClient::Receive() {
  while (true) {
    if (!IsOpen()) throw WireClientError("WireClient: not connected");
    bool continueReceiving = true;
    transport_->ReceiveCommsMessage(request_, continueReceiving);
    // continueReceiving is cleared only by Transport_::DoReceiveTimeout.
    if (!continueReceiving) throw WireClientError("WireClient: no reply in time");
    transport_->UnpackReply(*request_);
    const int32_t code = ReplyCode();
    // Callback codes 9001 to 9005 are answered and the loop continues; every other code ends the
    // loop. For example, 9003 is recorded and answered with 9999, and the next reply, 0, is
    // returned. 9000 and 9999 are returned directly.
    if (!AnswerCallbacks || code <= kBRNCommsLoginPromptCode || code > 9005) return code;
    Callbacks.push_back(code);
    // Answering reuses the request object, so the callback's own payload is discarded.
    Begin(9999);
    Bool(true);
    Send();
  }
}

int32_t WireClient::Call() {
  Send();
  return Receive();
}

TBRNMemoryStream& WireClient::ReplyStream() {
  if (!request_) throw std::logic_error("WireClient: nothing received");
  return request_->Incoming;
}

int32_t WireClient::ReplyCode() {
  if (!request_) throw std::logic_error("WireClient: nothing received");
  return request_->Incoming.Code;
}
int32_t WireClient::ReadInt32() {
  return ReplyStream().ReadInteger();
}
uint32_t WireClient::ReadUInt32() {
  return ReplyStream().ReadCardinal();
}
int64_t WireClient::ReadInt64() {
  return ReplyStream().ReadInt64();
}
bool WireClient::ReadBool() {
  return ReplyStream().ReadBoolean();
}
uint8_t WireClient::ReadByte() {
  return ReplyStream().ReadByte();
}
double WireClient::ReadDouble() {
  return ReplyStream().ReadDouble();
}
std::string WireClient::ReadStr() {
  std::string text;
  ReplyStream().ReadString(text);
  return text;
}
std::string WireClient::ReadRaw(int32_t count) {
  // The count is checked before reading. With 10 bytes left, ReadRaw(12) throws and ReadRaw(0)
  // returns an empty string without touching the stream.
  if (count < 0 || count > ReplyRemaining()) throw WireClientError("WireClient: short reply");
  std::string bytes(size_t(count), '\0');
  if (count > 0) ReplyStream().Read(bytes.data(), count);
  return bytes;
}
int32_t WireClient::ReplyRemaining() {
  return int32_t(ReplyStream().GetSize() - ReplyStream().GetPosition());
}

WireError WireClient::ReadError() {
  WireError error;
  error.Code = ReplyCode();
  error.Message = ReadStr();
  // Error replies carry line and column only from 10900, the version that ConnectSession or
  // ReconnectSession stored.
  if (ClientVersion >= 10900) {
    error.Line = ReadInt32();
    error.Column = ReadInt32();
  }
  return error;
}

bool WireClient::MessageWithin(int32_t ms) {
  if (!IsOpen()) return false;
  // Readable data only means bytes have arrived. Receive then waits up to ReceiveTimeout for the
  // full message and may throw.
  if (!socket_->WaitForReadable(ms)) return false;
  Receive();
  return true;
}

bool WireClient::ClosedWithin(int32_t ms) {
  // Without a socket the connection already counts as closed.
  if (!socket_) return true;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  TBRNMemoryStream scratch;
  scratch.SetSize(65536);
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The +1 keeps a remainder below one millisecond from turning into a zero wait.
    if (!socket_->WaitForReadable(int32_t(left.count()) + 1)) {
      // When the wait times out on a socket that reports itself closed, the connection counts as
      // closed.
      if (!socket_->GetOpen()) return true;
      continue;
    }
    // Incoming data is read into scratch and discarded. A read of 0 bytes or an exception means
    // the peer closed the connection.
    scratch.SetPosition(0);
    int32_t got = 0;
    try {
      got = socket_->ReceiveBuffer(scratch, 65536);
    } catch (const std::exception&) {
      got = -1;
    }
    if (got <= 0) {
      Close();
      return true;
    }
  }
  return false;
}

void WireClient::SendBytes(const std::string& bytes) {
  if (!IsOpen()) throw WireClientError("WireClient: not connected");
  TBRNMemoryStream out;
  out.Write(bytes.data(), int32_t(bytes.size()));
  out.SetPosition(0);
  int32_t done = 0;
  // Each pass asks to send only the bytes still unsent, until all of them are counted in done.
  while (done < int32_t(bytes.size())) {
    int32_t sent = 0;
    // The server may have closed the connection on the previous message:
    // the socket's error is a failed transfer like the transport's.
    try {
      sent = socket_->SendBuffer(out, int32_t(bytes.size()) - done);
    } catch (const EBRNSocketException& error) {
      throw WireClientError(error.what());
    }
    // A send that reports no progress throws, so the loop cannot spin forever.
    if (sent <= 0) throw WireClientError("WireClient: send failed");
    done += sent;
  }
}

WireConnectReply WireClient::ConnectSession(const WireConnectFields& fields) {
  // ClientVersion is set before the reply arrives, so ReadError parses a refusal in this version's
  // format.
  ClientVersion = fields.Version;
  Begin(2);
  Int64(fields.Version);
  Int32(fields.Build);
  Str(fields.Edition);
  Bool(fields.Encrypted);
  Str(fields.Identity);
  Str(fields.SessionName);
  Str(fields.Description);
  Int32(fields.ThreadID);
  Bool(fields.KeepTablesOpen);
  Byte(fields.RecordLockProtocol);
  Int32(fields.RecordLockRetryCount);
  Int32(fields.RecordLockWaitTime);
  Bool(fields.RecordChangeDetection);
  Bool(fields.ForceBufferFlush);
  UInt32(fields.ProgressTimeInterval);
  // OdbcVersion is only sent from version 20100 on.
  if (fields.Version >= 20100) Int32(fields.OdbcVersion);
  // The connect message itself is never encrypted; the flag takes effect
  // for the messages after it.
  transport_->Encrypted = false;
  WireConnectReply reply;
  reply.Code = Call();
  if (reply.Code == 0) {
    reply.ServerVersion = ReadInt64();
    reply.ServerBuild = ReadInt32();
    reply.ServerEdition = ReadStr();
    reply.SessionID = ReadInt32();
    // Encryption starts only after a successful connect; a refused connect leaves it off.
    transport_->Encrypted = fields.Encrypted;
  } else {
    reply.Message = ReadError().Message;
  }
  return reply;
}

int32_t WireClient::ReconnectSession(int32_t sessionID, const WireConnectFields& fields,
                                     std::string* message) {
  ClientVersion = fields.Version;
  Begin(5);
  Int64(fields.Version);
  Int32(fields.Build);
  Str(fields.Edition);
  Bool(fields.Encrypted);
  Str(fields.Identity);
  Str(fields.SessionName);
  Int32(fields.ThreadID);
  Int32(sessionID);
  // Reconnect carries fewer fields than connect (no description or record-lock settings).
  // ResendNumber is appended only when it is not zero.
  if (fields.ResendNumber != 0) Int64(fields.ResendNumber);
  transport_->Encrypted = false;
  int32_t code = Call();
  if (code == 0) {
    transport_->Encrypted = fields.Encrypted;
  } else {
    std::string text = ReadError().Message;
    if (message != nullptr) *message = text;
  }
  return code;
}

int32_t WireClient::Login(const std::string& user, const std::string& password) {
  Begin(3);
  Str(user);
  Str(password);
  int32_t code = Call();
  // Every prompt gets the same answer carrying user and password, until the server replies with
  // any other code.
  while (code == kBRNCommsLoginPromptCode) {
    Begin(kBRNCommsLoginAnswerCode);
    Bool(false);
    Str(user);
    Str(password);
    Bool(false);
    code = Call();
  }
  return code;
}

int32_t WireClient::OpenAndLogin(uint16_t port, const WireConnectFields& fields) {
  Open(port);
  WireConnectReply reply = ConnectSession(fields);
  if (reply.Code != 0)
    throw WireClientError("connect refused: " + std::to_string(reply.Code) + " " + reply.Message);
  int32_t code = Login(kWireAdministrator, kWireAdministratorPassword);
  if (code != 0) {
    // The error text comes from the failed login's reply, which is still the current one.
    std::string message = ReadError().Message;
    throw WireClientError("login failed: " + std::to_string(code) + " " + message);
  }
  return reply.SessionID;
}

int32_t WireClient::OpenDatabase(const std::string& name, uint8_t lockType) {
  Begin(33);
  Str(name);
  Byte(lockType);
  int32_t code = Call();
  if (code != 0) {
    WireError error = ReadError();
    throw WireClientError("open database failed: " + std::to_string(code) + " " + error.Message);
  }
  // The reply's first field is the database handle.
  return ReadInt32();
}

int32_t WireClient::QueuedBytes() {
  // With no socket this returns 0 instead of failing.
  return socket_ ? socket_->GetQueuedCount() : 0;
}

int32_t WireClient::Simple(int32_t code) {
  Begin(code);
  return Call();
}

}  // namespace brn::test
