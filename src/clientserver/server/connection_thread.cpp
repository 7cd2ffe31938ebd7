#include "clientserver/server/connection_thread.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "clientserver/server/connection_dispatch.h"
#include "clientserver/server/server_engine_manager.h"
#include "clientserver/transport/comms_request.h"
#include "clientserver/transport/socket.h"
#include "clientserver/transport/wire_message.h"
#include "foundation/core/byte_order.h"
#include "foundation/locks/lock_wait_stop.h"
#include "foundation/locks/log_manager.h"
#include "foundation/locks/operation_codes.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "sessions/engine_manager.h"

namespace brn {

namespace {

// Client versions (x 10000) from which the connect request carries the ODBC
// version.
constexpr int64_t kOdbcVersionClientVersion = 20100;
// Connect fields 9-15: three Booleans, a byte, two int32 and a uint32.
constexpr int32_t kConnectSettingsSize = 3 * 1 + 1 + 2 * 4 + 4;

constexpr const char* kEncryptedRequiredMessage = "An encrypted connection is required";
constexpr const char* kAddressBlockedMessage = "The IP address %s is blocked";
constexpr const char* kSessionNotPresentMessage =
    "The session ID %s is no longer present on the server";
constexpr const char* kConnectionLostMessage = "The client connection has been lost ('%s')";
constexpr const char* kConnectionClosedMessage = "The connection is closed";
constexpr const char* kConnectTooSlowMessage = "The client did not connect in time";
constexpr const char* kLoginTooSlowMessage = "The client did not log in in time";
constexpr int32_t kEncryptedRequiredCode = 1105;
constexpr int32_t kAddressBlockedCode = 1104;
constexpr int32_t kSessionNotPresentCode = 1107;
constexpr int32_t kConnectionLostCode = 1102;

// Every connection thread alive, so that a stopping engine can end them all
// at once. A thread leaves it first thing in its destructor.
std::mutex liveThreadsLock;
std::vector<TBRNServerThread*> liveThreads;

}  // namespace

// Bytes queued from which a held connection gets its worker even when its
// first message is not whole yet: well within every socket buffer, so that a
// large first message cannot stall half-received; far above a real Connect.
constexpr int32_t kFirstMessageHandOverBytes = 4096;

bool IsFirstMessageQueued(TBRNServerClientSocketWrapper& connection, int32_t maxMessageSize) {
  uint8_t header[kBRNCommsHeaderSize];
  if (connection.PeekBuffer(header, kBRNCommsHeaderSize) < kBRNCommsHeaderSize) return false;
  int32_t paddedSize = LoadLittleEndian<int32_t>(header + kBRNCommsPaddedSizeOffset);
  int32_t realSize = LoadLittleEndian<int32_t>(header + kBRNCommsRealSizeOffset);
  int32_t compressionCode = LoadLittleEndian<int32_t>(header + kBRNCommsCompressionOffset);
  if (!IsValidCommsHeader(paddedSize, realSize, compressionCode, maxMessageSize)) return true;
  int32_t queued = connection.GetQueuedCount();
  return queued >= paddedSize || queued >= kFirstMessageHandOverBytes;
}

void StopServerThreads(const TBRNServerEngineManager* engine) {
  std::lock_guard<std::mutex> guard(liveThreadsLock);
  for (TBRNServerThread* thread : liveThreads) {
    if (&thread->GetEngine() == engine) thread->Terminate();
  }
}

// --- transport

TBRNServerCommsManager::TBRNServerCommsManager(TBRNEnvironment& environment,
                                               TBRNServerThread& thread,
                                               TBRNCompressionManager& compressionManager,
                                               const TBRNEngineManagerSettings& settings)
    : TBRNCommsManager(environment, compressionManager, settings), thread_(&thread) {}

void TBRNServerCommsManager::DoReceiveTimeout(bool& continueReceiving) {
  thread_->DoReceiveTimeout(continueReceiving);
}

void TBRNServerCommsManager::DoSendProgress(int32_t bytes, int32_t percent) {
  thread_->DoSendProgress(bytes, percent);
}

void TBRNServerCommsManager::DoReceiveProgress(int32_t bytes, int32_t percent) {
  thread_->DoReceiveProgress(bytes, percent);
}

bool TBRNServerCommsManager::ListensToSendProgress() const {
  return thread_->ListensToSendProgress();
}

bool TBRNServerCommsManager::ListensToReceiveProgress() const {
  return thread_->ListensToReceiveProgress();
}

void TBRNServerCommsManager::DoConnectionError(const std::string& message) {
  thread_->DoConnectionLost(message);
}

void TBRNServerCommsManager::DoSendWait(bool waiting, bool& giveUp) {
  thread_->DoSendWait(waiting, giveUp);
}

// --- thread

TBRNServerThread::TBRNServerThread(TBRNServerEngineManager* engine,
                                   std::unique_ptr<TBRNServerClientSocketWrapper> connection)
    : TBRNServerClientThread(std::move(connection)), engine_(engine) {
  if (engine_ == nullptr) throw std::invalid_argument("A connection thread needs its engine");
  compressionManager_ = std::make_unique<TBRNCompressionManager>();
  transport_ = std::make_unique<TBRNServerCommsManager>(*engine_->Environment, *this,
                                                        *compressionManager_, *engine_->Settings);
  transport_->ReceiveTimeout = engine_->ServerSessionTimeout;
  transport_->AdoptPeerLevel = true;
  std::lock_guard<std::mutex> guard(liveThreadsLock);
  liveThreads.push_back(this);
}

TBRNServerThread::~TBRNServerThread() {
  {
    std::lock_guard<std::mutex> guard(liveThreadsLock);
    liveThreads.erase(std::find(liveThreads.begin(), liveThreads.end(), this));
  }
  // Execute uses the members below: it must end before they go.
  TerminateAndWait();
}

void TBRNServerThread::Terminate() {
  debuggerEvent_.Signal();
  TBRNServerClientThread::Terminate();
  if (!KeepsConnectionToEnd()) {
    CloseConnection();
  } else if (messageWait_.load()) {
    // The wait for the message's answer reads no more: the request goes
    // on without it, and its reply still goes out.
    std::lock_guard<std::mutex> guard(connectionLock_);
    if (liveConnection_ != nullptr) liveConnection_->ShutdownReceive();
  }
}

bool TBRNServerThread::KeepsConnectionToEnd() const {
  return servingRequest_.load() && !progressWait_.load() && !sendWait_.load() &&
         !IsWaitingForDebugger();
}

void TBRNServerThread::DoSendWait(bool waiting, bool& giveUp) {
  sendWait_.store(waiting);
  if (!waiting || !(Terminated.load() || engine_->IsStopping())) return;
  // The stop has come while the client takes no bytes: as a client gone.
  sendWait_.store(false);
  giveUp = true;
  CloseConnection();
}

bool TBRNServerThread::beginServing() {
  servingRequest_.store(true);
  if (!Terminated.load()) {
    stopCut_.store(false);
    return true;
  }
  // Told to end before the request began: it is not served, and its
  // client meets the closed connection once the replies held back for the
  // requests before it have gone out.
  flushHeldQuietly();
  servingRequest_.store(false);
  CloseConnection();
  return false;
}

void TBRNServerThread::endServing() {
  servingRequest_.store(false);
}

void TBRNServerThread::flushHeldQuietly() {
  if (transport_->GetHeldCount() == 0 || !GetConnectionOpen()) return;
  try {
    transport_->FlushHeldMessages();
  } catch (...) {
    // The connection closes either way.
  }
}

void TBRNServerThread::CloseConnection() {
  std::lock_guard<std::mutex> guard(connectionLock_);
  if (liveConnection_ == nullptr || !liveConnection_->GetOpen()) return;
  try {
    liveConnection_->Close();
  } catch (...) {
    // Closing is best effort: the loop ends either way.
  }
}

bool TBRNServerThread::HasWholeRequestWaiting() {
  std::lock_guard<std::mutex> guard(connectionLock_);
  if (liveConnection_ == nullptr) return false;
  uint8_t header[kBRNCommsHeaderSize];
  int32_t queued = 0;
  if (liveConnection_->PeekBeside(header, kBRNCommsHeaderSize, queued) < kBRNCommsHeaderSize)
    return false;
  if (!IsAcceptedCommsHeader(header, *engine_->Settings, engine_->ServerMaxLoginMessageSize))
    return false;
  return queued >= LoadLittleEndian<int32_t>(header + kBRNCommsPaddedSizeOffset);
}

bool TBRNServerThread::GetConnectionOpen() {
  std::lock_guard<std::mutex> guard(connectionLock_);
  return liveConnection_ != nullptr && liveConnection_->GetOpen();
}

bool TBRNServerThread::ClientGone() {
  if (clientGone_.load()) return true;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (now < nextClientCheckMs_.load()) return false;
  nextClientCheckMs_.store(now + kClientCheckMs);
  std::lock_guard<std::mutex> guard(connectionLock_);
  // Before the connection begins there is nothing to look at yet.
  if (liveConnection_ == nullptr) return false;
  if (!liveConnection_->GetOpen()) {
    clientGone_.store(true);
    return true;
  }
  // A client sends nothing while its request runs except answers the
  // thread asks for, so the end of its stream means it has gone; data
  // waiting to be read is left where it is.
  pollfd peer{liveConnection_->GetHandle(), POLLRDHUP, 0};
  if (peer.fd >= 0 && ::poll(&peer, 1, 0) == 1 &&
      (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
    clientGone_.store(true);
  return clientGone_.load();
}

bool TBRNServerThread::WorkEnds() {
  if (engine_->IsStopping() || Terminated.load()) {
    stopCut_.store(true);
    return true;
  }
  return ClientGone();
}

bool TBRNServerThread::WaitStopRequested() {
  return WorkEnds();
}

void TBRNServerThread::DoReceiveTimeout(bool& continueReceiving) {
  continueReceiving = false;
}

void TBRNServerThread::DoSendProgress(int32_t, int32_t) {}

bool TBRNServerThread::ListensToSendProgress() const {
  return false;
}

// The receive reports only bound the connect and login times.
bool TBRNServerThread::ListensToReceiveProgress() const {
  return !firstMessageDone_ || loginPending_;
}

void TBRNServerThread::DoReceiveProgress(int32_t, int32_t) {
  // A client that trickles its first message in small pieces still gets
  // only the connect time.
  if (!firstMessageDone_ && connectTimeLeft() == 0) {
    throw EBRNCommsException(kConnectTooSlowMessage);
  }
  if (loginPending_ && loginTimeLeft() == 0) throw EBRNCommsException(kLoginTooSlowMessage);
}

void TBRNServerThread::RaiseConnectionClosed() {
  DoConnectionLost(kConnectionClosedMessage);
  // An override that returned broke its contract; the operation still fails.
  throw std::logic_error("DoConnectionLost returned");
}

void TBRNServerThread::DoConnectionLost(const std::string& message) {
  throw EBRNException(kConnectionLostCode, FormatText(kConnectionLostMessage, {message}));
}

int64_t TBRNServerThread::peerElapsedMs() const {
  TBRNEnvironment& environment = *engine_->Environment;
  const int32_t now = int32_t(environment.GetTickCount());
  int64_t served = servedMs_;
  if (serving_) served += environment.GetElapsedTicks(servingStartTicks_, now);
  return std::max<int64_t>(0, environment.GetElapsedTicks(connectionStartTicks_, now) - served);
}

int32_t TBRNServerThread::connectTimeLeft() const {
  int64_t limit = int64_t(std::max(0, engine_->ServerConnectTimeout)) * 1000;
  // Only bounds the read of what is already there.
  if (firstMessageWaited_) return int32_t(std::clamp<int64_t>(limit, 1000, INT32_MAX));
  int64_t elapsed = peerElapsedMs();
  return elapsed >= limit ? 0 : int32_t(limit - elapsed);
}

int32_t TBRNServerThread::loginTimeLeft() const {
  int64_t limit = int64_t(std::max(1, engine_->ServerLoginTimeout)) * 1000;
  int64_t elapsed = peerElapsedMs();
  return elapsed >= limit ? 0 : int32_t(std::min<int64_t>(limit - elapsed, INT32_MAX));
}

void TBRNServerThread::BeginConnection() {
  TBRNServerClientSocketWrapper* connection = GetConnection();
  {
    std::lock_guard<std::mutex> guard(connectionLock_);
    liveConnection_ = connection;
  }
  transport_->Handshake = true;
  transport_->Encrypted = false;
  transport_->ReceiveTimeout = engine_->ServerSessionTimeout;
  transport_->MaxMessageSize = engine_->ServerMaxLoginMessageSize;
  transport_->AttachSocket(connection);
  SetSessionID(0);
  closeAfterReply_ = false;
  firstMessageDone_ = false;
  servedMs_ = 0;
  serving_ = false;
  firstMessageWaited_ = false;
  // The connect time runs from the accept: the listener may have held the
  // connection until its first bytes came.
  int64_t heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - connection->GetAcceptTime())
                       .count();
  uint32_t now = uint32_t(engine_->Environment->GetTickCount());
  connectionStartTicks_ = int32_t(now - uint32_t(std::max<int64_t>(0, heldMs)));
  try {
    peerAddress_ = connection->GetPeerAddress();
  } catch (const EBRNSocketException&) {
    // A peer already gone has no address; the connection ends at its first read.
    peerAddress_.clear();
  }
  clientVersion_ = 0;
  clientBuild_ = 0;
  clientEdition_.clear();
  identity_.clear();
  sessionName_.clear();
  sessionDescription_.clear();
  clientThreadId_ = 0;
  encryptionRequested_ = false;
  // Counted until its login: the engine may close it to make room for a
  // newer one when it is slow to log in.
  engine_->BeginPendingLogin(this);
  loginPending_ = true;
}

void TBRNServerThread::EndConnection() {
  if (loginPending_) engine_->EndPendingLogin(this);
  loginPending_ = false;
  transport_->Handshake = false;
  closeAfterReply_ = false;
  int32_t sessionId = GetSessionID();
  // Only a session still attached to this thread is detached: after a
  // takeover the session belongs to the new connection.
  if (sessionId != 0) engine_->DisconnectServerSession(sessionId, this);
  SetSessionID(0);
  CloseConnection();
  transport_->DetachSocket();
  std::lock_guard<std::mutex> guard(connectionLock_);
  liveConnection_ = nullptr;
}

void TBRNServerThread::pendingLoginServed(bool served) {
  if (!loginPending_) return;
  engine_->SetPendingLoginServed(this, served);
  if (served == serving_) return;
  TBRNEnvironment& environment = *engine_->Environment;
  const int32_t now = int32_t(environment.GetTickCount());
  if (served) {
    servingStartTicks_ = now;
  } else {
    servedMs_ += environment.GetElapsedTicks(servingStartTicks_, now);
  }
  serving_ = served;
}

void TBRNServerThread::servedIfWhole() {
  if (loginPending_ && (transport_->HasBufferedMessage() || HasWholeRequestWaiting()))
    pendingLoginServed(true);
}

bool TBRNServerThread::receiveRequest(std::unique_ptr<TBRNCommsRequest>& request) {
  bool continueReceiving = true;
  // Replies are held back only while the next request is whole in the
  // read-ahead: no wait for the client comes before they go out. The
  // thread serves nothing more once none is held.
  if (transport_->GetHeldCount() > 0 && !transport_->HasBufferedMessage())
    transport_->FlushHeldMessages();
  if (transport_->GetHeldCount() == 0) endServing();
  if (!firstMessageDone_) {
    // The first message must be whole within the connect time: wait for its
    // start within what is left, then give each wait at most that much. One
    // already whole in the socket came in time as far as the server can
    // tell: a loaded server may start the thread late.
    firstMessageWaited_ = transport_->GetBufferedCount() == 0 && HasWholeRequestWaiting();
    int32_t left = connectTimeLeft();
    TBRNServerClientSocketWrapper* connection = GetConnection();
    if (left == 0 || connection == nullptr ||
        (transport_->GetBufferedCount() == 0 && !connection->WaitForReadable(left))) {
      CloseConnection();
      return false;
    }
    transport_->ReceiveTimeout = std::max(1, (connectTimeLeft() + 999) / 1000);
  } else if (loginPending_) {
    // Until the login every wait ends with the login time, however many
    // requests (pings) came meanwhile.
    int32_t left = loginTimeLeft();
    TBRNServerClientSocketWrapper* connection = GetConnection();
    if (left == 0 || connection == nullptr ||
        (transport_->GetBufferedCount() == 0 && !connection->WaitForReadable(left))) {
      CloseConnection();
      return false;
    }
    transport_->ReceiveTimeout =
        std::max(1, std::min(engine_->ServerSessionTimeout, (loginTimeLeft() + 999) / 1000));
  }
  servedIfWhole();
  transport_->ReceiveCommsMessage(request, continueReceiving);
  if (!continueReceiving || !GetConnectionOpen()) {
    CloseConnection();
    return false;
  }
  if ((!firstMessageDone_ && connectTimeLeft() == 0) || (loginPending_ && loginTimeLeft() == 0)) {
    CloseConnection();
    return false;
  }
  return true;
}

void TBRNServerThread::ServeConnection() {
  TBRNServerClientSocketWrapper* connection = GetConnection();
  // A connection accepted while the engine stops is not served.
  if (Terminated || connection == nullptr || !connection->GetOpen() || engine_->IsStopping())
    return;
  TBRNServingThreadScope scope(this);
  clientGone_.store(false);
  nextClientCheckMs_.store(0);
  TBRNLockWaitStopScope stopWaits(static_cast<TBRNWaitStopCheck&>(*this));
  try {
    BeginConnection();
    while (!Terminated && GetConnectionOpen()) {
      std::unique_ptr<TBRNCommsRequest> request = transport_->AcquireRequest();
      try {
        if (receiveRequest(request) && beginServing()) {
          pendingLoginServed(true);
          ProcessRequest(*request);
          pendingLoginServed(false);
          // A reply held back to go out with the next one goes out while
          // the request still counts as served, before a stop closes the
          // connection.
          if (Terminated.load() && GetConnectionOpen()) transport_->FlushHeldMessages();
        }
      } catch (...) {
        // The request's errors went to the client as replies; what reaches
        // here is the connection's own failure, which ends it.
        CloseConnection();
      }
      // A reply held back belongs to a request carried out: until it has
      // gone out the thread counts as serving, so that a stop leaves it the
      // connection to send it.
      if (transport_->GetHeldCount() == 0 || !GetConnectionOpen()) endServing();
      if (engine_->AfterRequest) engine_->AfterRequest(*this);
      transport_->ReleaseRequest(std::move(request));
    }
    // Held back when the stop came after the look above.
    if (GetConnectionOpen()) transport_->FlushHeldMessages();
  } catch (...) {
    // Nothing leaves the thread: a failed start ends the connection.
    CloseConnection();
  }
  endServing();
  try {
    EndConnection();
  } catch (...) {
    // Nothing leaves the thread.
  }
}

// --- connect and reconnect

void TBRNServerThread::readClientFields(TBRNServerRequest& request, bool reconnect) {
  clientVersion_ = request.ReadInt64();
  clientBuild_ = request.ReadInt32();
  clientEdition_ = request.ReadString();
  encryptionRequested_ = request.ReadBoolean();
  identity_ = request.ReadString();
  sessionName_ = request.ReadString();
  if (!reconnect) sessionDescription_ = request.ReadString();
  clientThreadId_ = request.ReadUInt32();
  transport_->Encrypted = encryptionRequested_;
}

void TBRNServerThread::refuse(TBRNServerRequest& request, int32_t operation, int32_t code,
                              const std::string& message) {
  engine_->LogServerEvent(lcError, operation, code, message);
  SendErrorReply(request, EBRNException(code, message));
}

bool TBRNServerThread::refuseClient(TBRNServerRequest& request, int32_t operation) {
  if (engine_->ServerEncryptedOnly && !encryptionRequested_) {
    refuse(request, operation, kEncryptedRequiredCode, kEncryptedRequiredMessage);
    return true;
  }
  if (!engine_->IsAddressAllowed(peerAddress_)) {
    refuse(request, operation, kAddressBlockedCode,
           FormatText(kAddressBlockedMessage, {peerAddress_}));
    return true;
  }
  return false;
}

bool TBRNServerThread::connectSession(TBRNServerRequest& request) {
  try {
    readClientFields(request, false);
    if (refuseClient(request, kBRNConnectSessionCode)) return false;
    request.Require(kConnectSettingsSize +
                    (clientVersion_ >= kOdbcVersionClientVersion ? 4 : 0));
    TBRNServerSessionManager* session = engine_->CreateServerSession(request.Input(), this);
    // Created locked: unlocked once the reply is written, whatever happens.
    struct Unlock {
      TBRNServerEngineManager* engine;
      TBRNServerSessionManager* session;
      ~Unlock() { engine->UnlockSessionEntry(session); }
    } unlock{engine_, session};
    TBRNCommsMemoryStream& out = request.BeginReply();
    out.WriteInt64(kBRNEngineVersion);
    out.WriteInteger(kBRNEngineBuild);
    out.WriteString(kBRNServerEdition);
    out.WriteInteger(session->Handle);
    return true;
  } catch (const std::exception& error) {
    logServerError(kBRNConnectSessionCode, error);
    if (dynamic_cast<const EBRNInvalidRequest*>(&error) != nullptr) {
      SendInvalidRequestReply(request);
    } else {
      SendErrorReply(request, error);
    }
    return false;
  }
}

bool TBRNServerThread::reconnectSession(TBRNServerRequest& request) {
  try {
    readClientFields(request, true);
    int32_t sessionId = request.ReadInt32();
    // A client that numbers its requests adds the number of the one it
    // sends first; an older one ends the request here.
    resendNumber_ = request.GetRemaining() >= int32_t(sizeof(int64_t)) ? request.ReadInt64() : 0;
    if (resendNumber_ < 0) resendNumber_ = 0;
    if (refuseClient(request, kBRNReconnectSessionCode)) return false;
    if (!engine_->ReconnectServerSession(this, sessionId)) {
      refuse(request, kBRNReconnectSessionCode, kSessionNotPresentCode,
             FormatText(kSessionNotPresentMessage, {IntegerToString(sessionId)}));
      return false;
    }
    request.BeginReply();
    firstRequestAfterReconnect_ = true;
    // A session that has a user logged in gets the full message size at once.
    TBRNEngineSessionManager* found = nullptr;
    if (engine_->FindSession(GetSessionID(), found, true, kBRNSessionLockTries,
                             kBRNSessionLockWaitMs, false)) {
      auto* session = dynamic_cast<TBRNServerSessionManager*>(found);
      // Not this thread's session any more: the cap without login.
      const bool loggedIn =
          session != nullptr && session->IsAttachedTo(this) && session->IsLoggedIn();
      engine_->UnlockSessionEntry(found);
      updateMessageCap(loggedIn);
    }
    return true;
  } catch (const std::exception& error) {
    logServerError(kBRNReconnectSessionCode, error);
    if (dynamic_cast<const EBRNInvalidRequest*>(&error) != nullptr) {
      SendInvalidRequestReply(request);
    } else {
      SendErrorReply(request, error);
    }
    return false;
  }
}

}  // namespace brn
