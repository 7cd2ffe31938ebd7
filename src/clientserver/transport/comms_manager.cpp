#include "clientserver/transport/comms_manager.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "clientserver/transport/socket.h"
#include "foundation/core/byte_order.h"
#include "foundation/locks/compression.h"
#include "foundation/text/environment.h"
#include "sessions/engine_settings.h"

namespace brn {

namespace {

constexpr const char* kSendFailedMessage = "There was an error while sending the stream";
constexpr const char* kReceiveFailedMessage = "There was an error while receiving the stream";

// The percentage of done out of total, rounded.
int32_t percentOf(int32_t done, int32_t total) {
  if (total <= 0) return 100;
  return int32_t((int64_t(done) * 100 + total / 2) / total);
}

// Empties a scratch buffer whatever happens; an empty memory stream gives
// its memory back, so no large buffer stays in a pooled request.
struct ScratchEmptier {
  TBRNMemoryStream& stream;
  ~ScratchEmptier() { stream.Clear(); }
};

// The read-ahead buffer: room for a header with the payload of any small
// message in one socket read, and for a few messages a peer sent at once.
constexpr int32_t kReadAheadSize = 16384;

// The most bytes of messages held back for one send: small replies that
// the peer reads together; anything larger goes out at once.
constexpr int32_t kHeldMessagesLimit = 16384;

// A receive time-out in milliseconds, kept where tick arithmetic does not
// wrap; a negative one means no wait at all.
int32_t timeoutMilliseconds(int32_t seconds) {
  return int32_t(std::clamp<int64_t>(int64_t(seconds) * 1000, 0, 0x3FFFFFFF));
}

}  // namespace

TBRNCommsManager::TBRNCommsManager(TBRNEnvironment& environment,
                                   TBRNCompressionManager& compressionManager,
                                   const TBRNEngineManagerSettings& settings)
    : environment_(&environment),
      settings_(&settings),
      compressionManager_(&compressionManager),
      sendProgress_(std::make_unique<TBRNCommsSendProgress>(*this)),
      receiveProgress_(std::make_unique<TBRNCommsReceiveProgress>(*this)) {
  held_.reserve(size_t(kHeldMessagesLimit));
}

TBRNCommsManager::~TBRNCommsManager() = default;

void TBRNCommsManager::AttachSocket(TBRNSocketWrapper* wrapper) {
  if (connected_) return;
  socket_ = wrapper;
  connected_ = true;
  dropReadAhead();
}

void TBRNCommsManager::DetachSocket() {
  if (!connected_) return;
  socket_ = nullptr;
  connected_ = false;
  dropReadAhead();
}

void TBRNCommsManager::dropReadAhead() {
  readStart_ = 0;
  readEnd_ = 0;
  held_.clear();
}

bool TBRNCommsManager::HasBufferedMessage() const {
  const int32_t buffered = GetBufferedCount();
  if (buffered < kBRNCommsHeaderSize) return false;
  const int32_t paddedSize =
      LoadLittleEndian<int32_t>(readAhead_.get() + readStart_ + kBRNCommsPaddedSizeOffset);
  return paddedSize >= kBRNCommsHeaderSize && paddedSize <= buffered;
}

int32_t TBRNCommsManager::fillReadAhead() {
  if (!readAhead_) readAhead_ = std::make_unique<uint8_t[]>(size_t(kReadAheadSize));
  if (readStart_ == readEnd_) {
    readStart_ = 0;
    readEnd_ = 0;
  } else if (readStart_ > 0) {
    std::memmove(readAhead_.get(), readAhead_.get() + readStart_, size_t(readEnd_ - readStart_));
    readEnd_ -= readStart_;
    readStart_ = 0;
  }
  int32_t got = socket_->ReceiveWaitingInto(readAhead_.get() + readEnd_, kReadAheadSize - readEnd_);
  if (got > 0) readEnd_ += got;
  return got;
}

int32_t TBRNCommsManager::takeBuffered(TBRNCommsMemoryStream& message, int32_t count) {
  const int64_t position = message.GetPosition();
  const int64_t room = message.GetSize() - position;
  int64_t taken = std::min<int64_t>(count, GetBufferedCount());
  if (room < taken) taken = room;
  if (taken <= 0) return 0;
  std::memcpy(message.GetMemory() + position, readAhead_.get() + readStart_, size_t(taken));
  readStart_ += int32_t(taken);
  message.SetPosition(position + taken);
  return int32_t(taken);
}

bool TBRNCommsManager::socketOpen() const {
  return socket_ != nullptr && socket_->GetOpen();
}

std::unique_ptr<TBRNCommsRequest> TBRNCommsManager::newRequest() {
  return std::make_unique<TBRNCommsRequest>(*this);
}

void TBRNCommsManager::BeginRequest(TBRNCommsRequest& request, int32_t code) {
  request.IncomingSelected = false;
  TBRNCommsMemoryStream& message = request.Outgoing;
  // Reset leaves the position after the header.
  message.Reset();
  message.Code = code;
}

TBRNCommsMemoryStream& TBRNCommsManager::RequestStream(TBRNCommsRequest& request) {
  return request.Current();
}

void TBRNCommsManager::PackRequest(TBRNCommsRequest& request) {
  TBRNCommsMemoryStream& message = request.Outgoing;
  if (!AdoptPeerLevel) request.Level = CompressionLevel;
  int32_t requested = request.Level;
  if (requested < 0 || requested > 9) throw std::invalid_argument("A compression level is 0-9");
  int32_t payload = message.GetPayloadSize();
  int32_t used = 0;
  if (requested != 0) used = payload <= 16 ? 0 : payload <= 1024 ? 1 : requested;
  message.CompressionCode = used == requested ? used : used + 10 * requested;
  if (used != 0) compressPayload(request, used);
  message.WriteHeader();
  if (IsEncryptedCode(message.Code)) {
    message.SetPosition(kBRNCommsHeaderSize);
    message.Encrypt(message.PaddedSize - kBRNCommsHeaderSize);
  }
}

bool TBRNCommsManager::RepackInteger(TBRNCommsRequest& request, int32_t code, int32_t value) {
  constexpr int32_t kRealSize = kBRNCommsHeaderSize + 4;
  constexpr int32_t kPaddedSize = (kRealSize + 7) / 8 * 8;
  TBRNCommsMemoryStream& message = request.Outgoing;
  if (message.Code != code || message.RealSize != kRealSize || message.PaddedSize != kPaddedSize ||
      message.GetSize() != kPaddedSize || IsEncryptedCode(code)) {
    return false;
  }
  // A payload this short is never compressed: the code tells the level
  // asked for, which must be today's.
  const int32_t requested = AdoptPeerLevel ? request.Level : CompressionLevel;
  if (requested < 0 || requested > 9 || message.CompressionCode != 10 * requested) return false;
  request.Level = requested;
  request.IncomingSelected = false;
  StoreLittleEndian(message.GetMemory() + kBRNCommsHeaderSize, value);
  message.SetPosition(kBRNCommsHeaderSize);
  return true;
}

void TBRNCommsManager::compressPayload(TBRNCommsRequest& request, int32_t level) {
  TBRNCommsMemoryStream& message = request.Outgoing;
  TBRNMemoryStream& scratch = request.Scratch;
  ScratchEmptier emptier{scratch};
  scratch.Clear();
  scratch.SetCapacity(int32_t(message.GetSize()));
  compressionManager_->SetCompressionLevel(level);
  message.SetPosition(kBRNCommsHeaderSize);
  compressionManager_->CompressStream(message, scratch);
  int32_t compressed = int32_t(scratch.GetSize());
  message.SetSize(int64_t(compressed) + kBRNCommsHeaderSize);
  if (compressed > 0) {
    std::memcpy(message.GetMemory() + kBRNCommsHeaderSize, scratch.GetMemory(), size_t(compressed));
  }
  message.SetPosition(message.GetSize());
}

void TBRNCommsManager::UnpackReply(TBRNCommsRequest& request) {
  request.IncomingSelected = true;
  TBRNCommsMemoryStream& message = request.Incoming;
  // The header was checked on arrival; these hold whatever reached this
  // message, so they are checked against its bytes again.
  if (message.GetSize() < kBRNCommsHeaderSize || message.RealSize < kBRNCommsHeaderSize ||
      message.RealSize > message.GetSize() || message.CompressionCode < 0 ||
      message.CompressionCode > 99) {
    throw EBRNCommsException(kBRNInvalidSizeMessage);
  }
  if (IsEncryptedCode(message.Code)) {
    message.SetPosition(kBRNCommsHeaderSize);
    message.Decrypt(int32_t(message.GetSize()) - kBRNCommsHeaderSize);
  }
  message.Resize(message.RealSize);
  int32_t code = message.CompressionCode;
  int32_t used = code <= 9 ? code : code % 10;
  if (AdoptPeerLevel) request.Level = code <= 9 ? code : code / 10;
  if (used != 0) inflatePayload(request);
  message.SetPosition(kBRNCommsHeaderSize);
}

void TBRNCommsManager::inflatePayload(TBRNCommsRequest& request) {
  TBRNCommsMemoryStream& message = request.Incoming;
  TBRNMemoryStream& scratch = request.Scratch;
  ScratchEmptier emptier{scratch};
  scratch.Clear();
  scratch.SetCapacity(int32_t(message.GetSize()));
  message.SetPosition(kBRNCommsHeaderSize);
  int32_t limit = std::max(0, std::min(MaxMessageSize, kBRNCommsSizeLimit) - kBRNCommsHeaderSize);
  compressionManager_->DecompressStream(message, scratch, limit);
  int32_t inflated = int32_t(scratch.GetSize());
  message.SetSize(int64_t(inflated) + kBRNCommsHeaderSize);
  if (inflated > 0) {
    std::memcpy(message.GetMemory() + kBRNCommsHeaderSize, scratch.GetMemory(), size_t(inflated));
  }
}

int32_t TBRNCommsManager::sendSomeOf(TBRNMemoryStream& message) {
  const int32_t count =
      std::min(kBRNCommsPieceSize, int32_t(message.GetSize() - message.GetPosition()));
  for (;;) {
    const int32_t sent = socket_->SendWaiting(message, count);
    if (sent >= 0) return sent;
    bool giveUp = false;
    DoSendWait(true, giveUp);
    if (giveUp) return 0;
    const bool writable = socket_->WaitForWritable();
    DoSendWait(false, giveUp);
    if (!writable) return 0;
  }
}

int32_t TBRNCommsManager::SendPiece(TBRNMemoryStream& message) {
  int32_t size = int32_t(message.GetSize());
  int32_t sent = sendSomeOf(message);
  TBRNCommsProgressInfo& info = sendProgress_->GetInfo();
  info.Bytes = int32_t(message.GetPosition());
  info.PercentDone = percentOf(info.Bytes, size);
  sendProgress_->UpdateProgress();
  return sent;
}

void TBRNCommsManager::SendCommsMessage(TBRNCommsRequest& request, bool hold) {
  if (!connected_) return;
  TBRNCommsMemoryStream& message = request.Outgoing;
  const int32_t size = int32_t(message.GetSize());
  const int32_t held = GetHeldCount();
  if ((hold || held > 0) && int64_t(held) + size <= kHeldMessagesLimit) {
    // Appended to what is held: one send takes them all.
    held_.insert(held_.end(), message.GetMemory(), message.GetMemory() + size);
    request.SendTime = 0;
    if (hold) return;
    std::string error;
    if (!sendHeld(&request, error)) DoConnectionError(error);
    return;
  }
  FlushHeldMessages();
  std::string error;
  if (!sendWhole(message, &request, error)) DoConnectionError(error);
}

void TBRNCommsManager::FlushHeldMessages() {
  if (GetHeldCount() == 0) return;
  if (!connected_) {
    held_.clear();
    return;
  }
  std::string error;
  if (!sendHeld(nullptr, error)) DoConnectionError(error);
}

bool TBRNCommsManager::sendHeld(TBRNCommsRequest* request, std::string& error) {
  heldView_.AttachMemory(held_.data(), int32_t(held_.size()));
  const bool sent = sendWhole(heldView_, request, error);
  held_.clear();
  return sent;
}

bool TBRNCommsManager::sendWhole(TBRNMemoryStream& message, TBRNCommsRequest* request,
                                 std::string& error) {
  TBRNCommsSendProgress& progress = *sendProgress_;
  const bool reported = !SkipUnheardProgress || ListensToSendProgress();
  if (reported) progress.BeginProgress();
  if (request != nullptr) request->SendTime = 0;
  message.SetPosition(0);
  bool failed = false;
  while (connected_ && socketOpen() && message.GetPosition() < message.GetSize()) {
    int32_t sent = 0;
    try {
      sent = reported ? SendPiece(message) : sendSomeOf(message);
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
      break;
    }
    if (sent <= 0) break;
  }
  if (!failed && message.GetPosition() != message.GetSize()) {
    failed = true;
    error = kSendFailedMessage;
  }
  // The bracket is closed and the time stored before the failure is
  // reported, since the handler may raise.
  if (!reported) return !failed;
  progress.GetInfo().Bytes = int32_t(message.GetSize());
  progress.EndProgress();
  if (request != nullptr) request->SendTime = progress.GetElapsedTime();
  return !failed;
}

int32_t TBRNCommsManager::WaitForData() {
  try {
    if (socket_ != nullptr && socket_->WaitForReadable(timeoutMilliseconds(ReceiveTimeout))) {
      return kDataWaiting;
    }
  } catch (const std::exception& e) {
    DoConnectionError(e.what());
    return kWaitError;
  }
  // A wrapper that closed while waiting is a failed wait, not a time-out.
  return socketOpen() ? kTimedOut : kWaitError;
}

int32_t TBRNCommsManager::waitAndFill() {
  if (socket_ == nullptr) return kWaitError;
  if (!readAhead_) readAhead_ = std::make_unique<uint8_t[]>(size_t(kReadAheadSize));
  // Only called with nothing buffered.
  readStart_ = 0;
  readEnd_ = 0;
  int32_t received = 0;
  try {
    received = socket_->ReceiveWithin(readAhead_.get(), kReadAheadSize,
                                       timeoutMilliseconds(ReceiveTimeout));
  } catch (const std::exception& e) {
    DoConnectionError(e.what());
    return kWaitError;
  }
  if (received > 0) {
    readEnd_ = received;
    return kDataWaiting;
  }
  // A wrapper that closed while waiting is a failed wait, not a time-out;
  // a peer that closed is found by the header's read, as after a poll.
  if (!socketOpen()) return kWaitError;
  return received < 0 ? kTimedOut : kDataWaiting;
}

void TBRNCommsManager::ReceiveHeader(TBRNCommsMemoryStream& message) {
  message.Reset();
  if (socket_ == nullptr) throw EBRNCommsException(kBRNSignatureNotReceivedMessage);
  message.SetPosition(0);
  // One socket read takes the header together with whatever followed it
  // (mostly the whole payload), so a small message costs one read. TCP may
  // deliver the header in parts: read until 32 bytes have come, the peer
  // closes, or the receive time-out ends. A header read ahead whole (the
  // usual case) reads no clock.
  if (GetBufferedCount() < kBRNCommsHeaderSize) {
    int32_t deadline = int32_t(uint32_t(environment_->GetTickCount()) +
                               uint32_t(timeoutMilliseconds(ReceiveTimeout)));
    while (GetBufferedCount() < kBRNCommsHeaderSize) {
      int32_t received = fillReadAhead();
      if (received == 0) throw EBRNCommsException(kBRNSignatureNotReceivedMessage);
      if (received > 0) continue;
      int32_t left = environment_->GetElapsedTicks(environment_->GetTickCount(), deadline);
      if (left <= 0 || !socket_->WaitForReadable(left)) {
        throw EBRNCommsException(kBRNSignatureNotReceivedMessage);
      }
    }
  }
  takeBuffered(message, kBRNCommsHeaderSize);
  message.ReadHeader();
}

int32_t TBRNCommsManager::ReceivePiece(TBRNCommsMemoryStream& message) {
  return receivePiece(message, true);
}

int32_t TBRNCommsManager::ReceiveWaitingPiece(TBRNCommsMemoryStream& message) {
  return receivePiece(message, false);
}

int32_t TBRNCommsManager::receivePiece(TBRNCommsMemoryStream& message, bool wait) {
  int32_t size = int32_t(message.GetSize());
  int32_t count = std::min(kBRNCommsPieceSize, size - int32_t(message.GetPosition()));
  int32_t received =
      wait ? socket_->ReceiveBuffer(message, count) : socket_->ReceiveWaiting(message, count);
  if (received < 0 && !wait) return -1;
  TBRNCommsProgressInfo& info = receiveProgress_->GetInfo();
  info.Bytes = int32_t(message.GetPosition());
  info.PercentDone = percentOf(info.Bytes, size);
  receiveProgress_->UpdateProgress();
  return received;
}

void TBRNCommsManager::endReceive(TBRNCommsRequest& request) {
  receiveProgress_->EndProgress();
  request.ReceiveTime = receiveProgress_->GetElapsedTime();
}

bool TBRNCommsManager::takeBufferedMessage(TBRNCommsRequest& request) {
  if (!HasBufferedMessage()) return false;
  const uint8_t* bytes = readAhead_.get() + readStart_;
  // A refused header is left to the full receive, which reports it.
  if (!IsAcceptedCommsHeader(bytes, *settings_, MaxMessageSize)) return false;
  request.Incoming.TakeMessage(bytes);
  readStart_ += int32_t(request.Incoming.GetSize());
  request.ReceiveTime = 0;
  return true;
}

bool TBRNCommsManager::DropBufferedMessage(int32_t firstKept, int32_t lastKept) {
  if (!connected_ || !SkipUnheardProgress || !HasBufferedMessage() || ListensToReceiveProgress())
    return false;
  const uint8_t* header = readAhead_.get() + readStart_;
  if (!IsAcceptedCommsHeader(header, *settings_, MaxMessageSize)) return false;
  const int32_t compressionCode = LoadLittleEndian<int32_t>(header + kBRNCommsCompressionOffset);
  const int32_t code = LoadLittleEndian<int32_t>(header + kBRNCommsCodeOffset);
  if (compressionCode % 10 != 0 || (code >= firstKept && code <= lastKept)) return false;
  readStart_ += LoadLittleEndian<int32_t>(header + kBRNCommsPaddedSizeOffset);
  return true;
}

bool TBRNCommsManager::receiveMessage(TBRNCommsMemoryStream& message, bool& continueReceiving,
                                      TBRNCommsRequest& request) {
  TBRNCommsReceiveProgress& progress = *receiveProgress_;
  progress.BeginProgress();
  request.ReceiveTime = 0;
  bool received = false;
  bool failed = false;
  std::string error;
  try {
    try {
      ReceiveHeader(message);
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
    }
    if (!failed) {
      message.SetPosition(kBRNCommsHeaderSize);
      if (takeBuffered(message, int32_t(message.GetSize()) - kBRNCommsHeaderSize) > 0) {
        TBRNCommsProgressInfo& info = progress.GetInfo();
        info.Bytes = int32_t(message.GetPosition());
        info.PercentDone = percentOf(info.Bytes, int32_t(message.GetSize()));
        progress.UpdateProgress();
      }
      // The payload mostly comes with the header: what has already arrived
      // is taken without a wait for readable data first, which would only
      // answer at once (a poll less per message); the wait, with its
      // time-out, comes only when nothing is there yet.
      while (connected_ && socketOpen() && continueReceiving &&
             message.GetPosition() < message.GetSize()) {
        int32_t waiting = 0;
        try {
          waiting = ReceiveWaitingPiece(message);
        } catch (const std::exception& e) {
          failed = true;
          error = e.what();
          break;
        }
        if (waiting > 0) continue;
        if (waiting == 0) break;
        int32_t wait = WaitForData();
        if (wait == kTimedOut) {
          DoReceiveTimeout(continueReceiving);
          continue;
        }
        if (wait == kWaitError) break;
        int32_t got = 0;
        try {
          got = ReceivePiece(message);
        } catch (const std::exception& e) {
          failed = true;
          error = e.what();
          break;
        }
        if (got <= 0) break;
      }
      if (!failed && continueReceiving) {
        if (message.GetPosition() == message.GetSize()) {
          progress.GetInfo().Bytes = int32_t(message.GetSize());
          received = true;
        } else {
          failed = true;
          error = kReceiveFailedMessage;
        }
      }
    }
  } catch (...) {
    // A handler raised: nothing of the message is kept, the bracket closes.
    message.Reset();
    endReceive(request);
    throw;
  }
  // Abandoned after a time-out, or failed: nothing of the message is kept.
  if (!received) message.Reset();
  endReceive(request);
  if (failed) DoConnectionError(error);
  return received;
}

void TBRNCommsManager::ReceiveCommsMessage(std::unique_ptr<TBRNCommsRequest>& request,
                                           bool& continueReceiving) {
  receiveComms(request, continueReceiving, nullptr);
}

bool TBRNCommsManager::ReceiveOrDropCommsMessage(std::unique_ptr<TBRNCommsRequest>& request,
                                                 bool& continueReceiving, int32_t firstKept,
                                                 int32_t lastKept) {
  const int32_t kept[2] = {firstKept, lastKept};
  return receiveComms(request, continueReceiving, kept);
}

bool TBRNCommsManager::receiveComms(std::unique_ptr<TBRNCommsRequest>& request,
                                    bool& continueReceiving, const int32_t* kept) {
  continueReceiving = true;
  if (!connected_) return false;
  bool acquired = false;
  // A message that may be dropped takes a request only when it is received.
  auto select = [&] {
    if (!request) {
      request = AcquireRequest();
      acquired = true;
    }
    request->IncomingSelected = true;
  };
  if (kept == nullptr) select();
  try {
    // Held messages go before any wait: the peer may be waiting for them.
    if (GetHeldCount() > 0 && !HasBufferedMessage()) FlushHeldMessages();
    while (connected_ && continueReceiving && socketOpen()) {
      // A message read ahead with the one before it needs no wait.
      int32_t wait = GetBufferedCount() > 0 ? kDataWaiting : waitAndFill();
      if (wait == kTimedOut) {
        DoReceiveTimeout(continueReceiving);
        continue;
      }
      if (wait == kWaitError) {
        DoConnectionError(kReceiveFailedMessage);
        continue;
      }
      if (kept != nullptr && DropBufferedMessage(kept[0], kept[1])) return true;
      select();
      if (SkipUnheardProgress && !ListensToReceiveProgress() && takeBufferedMessage(*request))
        return false;
      if (receiveMessage(request->Incoming, continueReceiving, *request)) return false;
    }
  } catch (...) {
    // A broken message after the held ones does not take their replies
    // with it: they go out before the failure ends the connection.
    try {
      FlushHeldMessages();
    } catch (...) {
      // The receive's failure is the one to report.
    }
    if (acquired) ReleaseRequest(std::move(request));
    request.reset();
    throw;
  }
  return false;
}

}  // namespace brn
