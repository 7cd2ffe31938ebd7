#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clientserver/transport/comms_request.h"
#include "clientserver/transport/transfer_progress.h"
#include "clientserver/transport/wire_message.h"

namespace brn {

class TBRNCompressionManager;
class TBRNEngineManagerSettings;
class TBRNEnvironment;
class TBRNSocketWrapper;

// The transport of one connection: builds, packs, sends, receives and
// unpacks framed messages (see wire_message.h) over an attached socket
// wrapper, in pieces of at most 64 KiB with progress reports and a receive
// time-out.
//
// An exchange: AcquireRequest, BeginRequest(code), write the payload into
// RequestStream, PackRequest, SendCommsMessage, ReceiveCommsMessage into the
// same request, UnpackReply, read the payload, ReleaseRequest (also when
// anything failed).
//
// Packing: a request with Level 0 is never compressed; otherwise a payload
// of up to 16 bytes is not compressed, one of up to 1024 bytes is compressed
// at level 1 and a larger one at Level. A transport without AdoptPeerLevel
// requests its CompressionLevel for every message; one with AdoptPeerLevel
// keeps the level requested by the last message received into the request.
// The payload (and its padding) is encrypted with Blowfish-CBC, zero IV, when
// the transport is not in Handshake and is Encrypted or the code is one of
// the login codes; the receiver decrypts under the same rule.
//
// Failures inside SendCommsMessage and ReceiveCommsMessage (socket errors,
// bad headers, short transfers) go to DoConnectionError as a message, once
// per failed transfer and after its progress bracket has closed; the
// subclass either raises or disconnects (DetachSocket, or closes the
// wrapper), otherwise ReceiveCommsMessage goes on waiting for the next
// message. A receive abandoned inside a message leaves the rest of that
// message in the socket: the owner closes the connection then.
//
// Threads: a transport and its requests are used by one thread at a time;
// the socket wrapper serialises its own reads and writes.
class TBRNCommsManager {
 public:
  // The environment (tick source), compression manager and settings belong
  // to the owner and must outlive the transport.
  TBRNCommsManager(TBRNEnvironment& environment, TBRNCompressionManager& compressionManager,
                   const TBRNEngineManagerSettings& settings);
  virtual ~TBRNCommsManager();
  TBRNCommsManager(const TBRNCommsManager&) = delete;
  TBRNCommsManager& operator=(const TBRNCommsManager&) = delete;

  // A receive waited ReceiveTimeout seconds without data; set
  // continueReceiving to false to abandon the receive.
  virtual void DoReceiveTimeout(bool& continueReceiving) = 0;
  virtual void DoSendProgress(int32_t bytes, int32_t percent) = 0;
  virtual void DoReceiveProgress(int32_t bytes, int32_t percent) = 0;
  // Whether anyone hears of this direction's progress or transfer times at
  // the start of a transfer; a transfer nobody hears of reads no clock (its
  // time is 0), which matters at one clock read per message and piece.
  virtual bool ListensToSendProgress() const { return true; }
  virtual bool ListensToReceiveProgress() const { return true; }
  // A transfer failed with message; raise, or disconnect.
  virtual void DoConnectionError(const std::string& message) = 0;
  // A send found no room in the socket for its next piece: the peer takes
  // no bytes now. Called with waiting true before the send waits for room,
  // and with false once that wait has ended (room came, or the socket
  // closed or failed). Setting giveUp at the first call abandons the send
  // instead: it fails as a transfer whose socket closed. Waits here.
  virtual void DoSendWait(bool waiting, bool& giveUp) {
    static_cast<void>(waiting);
    static_cast<void>(giveUp);
  }

  TBRNEnvironment& GetEnvironment() const { return *environment_; }
  const TBRNEngineManagerSettings& GetSettings() const { return *settings_; }
  TBRNCompressionManager& GetCompressionManager() const { return *compressionManager_; }
  TBRNSocketWrapper* GetSocket() const { return socket_; }
  bool GetConnected() const { return connected_; }
  TBRNCommsSendProgress& GetSendProgress() const { return *sendProgress_; }
  TBRNCommsReceiveProgress& GetReceiveProgress() const { return *receiveProgress_; }
  // Idle requests in the pool.
  int32_t GetPooledRequestCount() const { return requests_.GetCount(); }

  // Keeps the wrapper (not owned; it must stay alive while attached) and
  // becomes connected; ignored while connected.
  void AttachSocket(TBRNSocketWrapper* wrapper);
  // Forgets the wrapper and becomes disconnected; ignored while not
  // connected.
  void DetachSocket();

  // An idle request of the pool, or a new one. Inline, as is the release:
  // every exchange takes and returns several.
  std::unique_ptr<TBRNCommsRequest> AcquireRequest() {
    std::unique_ptr<TBRNCommsRequest> request = requests_.Pop();
    if (!request) request = newRequest();
    return request;
  }
  // Back to the pool, buffers and Level kept (request is null after the
  // call); nullptr is ignored.
  void ReleaseRequest(std::unique_ptr<TBRNCommsRequest>&& request) {
    if (request) requests_.Push(request);
  }

  // Selects and resets the outgoing message, sets its code and positions it
  // after the header for the payload.
  void BeginRequest(TBRNCommsRequest& request, int32_t code);
  // The current message of the request.
  TBRNCommsMemoryStream& RequestStream(TBRNCommsRequest& request);
  // Compresses, frames and encrypts the outgoing message.
  void PackRequest(TBRNCommsRequest& request);
  // The request's outgoing message, packed before with code and a payload
  // of one int32, made again with value as that payload: true when packing
  // it now would give the same bytes but for value (neither compressed nor
  // encrypted, at the level asked for now), which are then in place, the
  // message current and positioned as PackRequest leaves it. False:
  // nothing changed; begin and pack it anew.
  bool RepackInteger(TBRNCommsRequest& request, int32_t code, int32_t value);
  // Sends the outgoing message; nothing while not connected. With hold a
  // small message may be kept back instead and go out with the next send,
  // or before the next wait for a message: the peer then gets both in one
  // segment and is woken once. Messages held go out first, so the order on
  // the wire is the order of the calls.
  void SendCommsMessage(TBRNCommsRequest& request, bool hold = false);
  // Sends the messages held back now.
  void FlushHeldMessages();
  // Bytes of messages held back for the next send.
  int32_t GetHeldCount() const { return int32_t(held_.size()); }
  // Waits for one whole message and receives it into the incoming message;
  // a null request is replaced by an acquired one (released again, and the
  // pointer nulled, when an exception leaves). continueReceiving false on
  // return: a time-out handler abandoned the receive and whatever had
  // arrived of the message was dropped. Nothing while not connected.
  void ReceiveCommsMessage(std::unique_ptr<TBRNCommsRequest>& request, bool& continueReceiving);
  // ReceiveCommsMessage of a message whose content the owner does not
  // need: once it has arrived whole, DropBufferedMessage drops it when it
  // can (true; request is left as it was, null or not). Otherwise it is
  // received as ReceiveCommsMessage does (false), except that a null
  // request is only replaced when a message is received into it.
  bool ReceiveOrDropCommsMessage(std::unique_ptr<TBRNCommsRequest>& request,
                                 bool& continueReceiving, int32_t firstKept, int32_t lastKept);
  // Selects the incoming message, decrypts it, drops the padding, inflates
  // a compressed payload and positions it after the header. Raises
  // EBRNCommsException for header fields that do not fit the message, and
  // the compression manager's error (1201) for a bad payload or one that
  // would inflate beyond MaxMessageSize.
  void UnpackReply(TBRNCommsRequest& request);

  // Results of WaitForData.
  static constexpr int32_t kDataWaiting = 0;
  static constexpr int32_t kTimedOut = 1;
  static constexpr int32_t kWaitError = 2;
  // Waits at most ReceiveTimeout seconds for readable data; on kWaitError
  // the reason has gone to DoConnectionError.
  int32_t WaitForData();
  // Resets the message and takes its 32 header bytes from the bytes read
  // ahead, reading (and waiting for) more while they come in parts, at most
  // ReceiveTimeout seconds; then ReadHeader. A read may take more than the
  // header: the rest stays read ahead for the payload and the next message. Raises "The stream signature was not received" when the
  // peer closes or the time runs out before 32 bytes.
  void ReceiveHeader(TBRNCommsMemoryStream& message);

  // Bytes of the connection already read from the socket and not yet taken
  // by a message: a peer's next message is there without waiting.
  int32_t GetBufferedCount() const { return readEnd_ - readStart_; }
  // The bytes read ahead hold the next message whole (as far as its header
  // tells): it can be received without waiting.
  bool HasBufferedMessage() const;

  // Drops the next message without receiving it when nothing of it is
  // needed and it lies whole in the bytes read ahead: the transport skips
  // the progress nobody hears (SkipUnheardProgress, and ListensTo-
  // ReceiveProgress false), its header passes, its payload is not
  // compressed and its code is outside firstKept..lastKept (messages the
  // owner must read, such as callbacks). A receive would do nothing else
  // for it. False: nothing was dropped; receive it.
  bool DropBufferedMessage(int32_t firstKept, int32_t lastKept);

  // True when a message with this code is encrypted (or decrypted) now.
  bool IsEncryptedCode(int32_t code) const {
    if (Handshake) return false;
    return Encrypted || code == kBRNCommsLoginCode || code == kBRNCommsLoginPromptCode ||
           code == kBRNCommsLoginAnswerCode;
  }

  bool Handshake = false;
  bool AdoptPeerLevel = false;
  // Set by an owner whose DoSendProgress and DoReceiveProgress act on
  // nothing while the matching ListensTo... answers false: a transfer
  // nobody hears of then makes no reports at all (not even the begin and
  // end ones), and a message that was read ahead whole is taken at once.
  // Its time is 0 either way.
  bool SkipUnheardProgress = false;
  // 0-9.
  int32_t CompressionLevel = 0;
  bool Encrypted = false;
  // Seconds.
  int32_t ReceiveTimeout = 180;
  // The largest message accepted: its padded size, and the header plus the
  // inflated payload. At most kBRNCommsSizeLimit.
  int32_t MaxMessageSize = kBRNCommsDefaultMaxMessageSize;

 protected:
  // One piece of at most 64 KiB from the message position (send) or into
  // it (receive), then a progress update. Return the bytes moved (<= 0:
  // none, the wrapper closed or failed).
  int32_t SendPiece(TBRNMemoryStream& message);
  int32_t ReceivePiece(TBRNCommsMemoryStream& message);
  // ReceivePiece of the bytes already waiting, without waiting for any: -1
  // when none has arrived yet.
  int32_t ReceiveWaitingPiece(TBRNCommsMemoryStream& message);

 private:
  bool socketOpen() const;
  std::unique_ptr<TBRNCommsRequest> newRequest();
  int32_t receivePiece(TBRNCommsMemoryStream& message, bool wait);
  // Compression of the outgoing message at a level other than 0.
  void compressPayload(TBRNCommsRequest& request, int32_t level);
  void inflatePayload(TBRNCommsRequest& request);
  // The receive of a message that lies whole in the bytes read ahead,
  // without a progress bracket; false (nothing taken) when none does, or
  // when its header is refused (the full receive reports that).
  bool takeBufferedMessage(TBRNCommsRequest& request);
  // ReceiveCommsMessage, and with kept (the code range firstKept,
  // lastKept) ReceiveOrDropCommsMessage: true when the message was dropped.
  bool receiveComms(std::unique_ptr<TBRNCommsRequest>& request, bool& continueReceiving,
                    const int32_t* kept);
  // The receive of one message once data has come (or was read ahead);
  // true when the whole message arrived.
  bool receiveMessage(TBRNCommsMemoryStream& message, bool& continueReceiving,
                      TBRNCommsRequest& request);
  // Closes the receive progress bracket and stores the receive time.
  void endReceive(TBRNCommsRequest& request);
  // Reads what has arrived into the read-ahead buffer without waiting: the
  // bytes added, -1 when nothing has arrived, 0 when the peer closed.
  int32_t fillReadAhead();
  // WaitForData and the first read of the message in one: waits at most
  // ReceiveTimeout seconds for bytes into the read-ahead buffer, with the
  // results of WaitForData.
  int32_t waitAndFill();
  // Moves up to count buffered bytes into message at its position.
  int32_t takeBuffered(TBRNCommsMemoryStream& message, int32_t count);
  void dropReadAhead();
  // Sends message from its start to its end in pieces, with the progress
  // bracket; false (and the reason in error) when it did not all go.
  bool sendWhole(TBRNMemoryStream& message, TBRNCommsRequest* request, std::string& error);
  // One piece of message from its position, as much as the socket takes
  // now, waiting for room (see DoSendWait) when it takes nothing: the
  // bytes sent, <= 0 when none went (the wrapper closed or failed, or the
  // wait was given up).
  int32_t sendSomeOf(TBRNMemoryStream& message);

  TBRNEnvironment* environment_;
  const TBRNEngineManagerSettings* settings_;
  TBRNCompressionManager* compressionManager_;
  TBRNSocketWrapper* socket_ = nullptr;
  bool connected_ = false;
  std::unique_ptr<TBRNCommsSendProgress> sendProgress_;
  std::unique_ptr<TBRNCommsReceiveProgress> receiveProgress_;
  TBRNCommsRequestStack requests_;
  // Bytes read ahead of the message being received, so that one socket read
  // takes a header with its payload (and whatever followed it); only the
  // receiving thread touches it, and it is dropped with the socket.
  std::unique_ptr<uint8_t[]> readAhead_;
  int32_t readStart_ = 0;
  int32_t readEnd_ = 0;
  // Sends the messages held back (at least one byte) as one message.
  bool sendHeld(TBRNCommsRequest* request, std::string& error);

  // Whole packed messages held back by SendCommsMessage, in order; dropped
  // with the socket. The buffer keeps its capacity (the limit of what is
  // held), so holding allocates nothing; heldView_ shows it to the send.
  std::vector<uint8_t> held_;
  TBRNMemoryStream heldView_;
};

}  // namespace brn
