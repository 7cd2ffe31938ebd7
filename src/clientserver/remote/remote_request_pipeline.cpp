#include "clientserver/remote/remote_request_pipeline.h"

#include <algorithm>
#include <utility>

#include "clientserver/remote/remote_session_manager.h"
#include "foundation/core/memory_stream.h"
#include "foundation/text/exception.h"

namespace brn {

namespace {

constexpr int32_t kPipelineFreeCursorCode = 184;
constexpr const char* kPipelineConnectionClosed = "The connection is closed";

// Gives a request back to the transport's pool when the scope ends, also
// when it ends by an exception.
struct TPipelineRequestRelease {
  TBRNCommsManager& Comms;
  std::unique_ptr<TBRNCommsRequest>& Request;
  ~TPipelineRequestRelease() { Comms.ReleaseRequest(std::move(Request)); }
};

}  // namespace

// ---- Transitions

void TBRNRemoteRequestPipeline::NewSession() {
  if (session_.CommsManager) session_.CommsManager->ReleaseRequest(std::move(pendingFree_));
  pendingFreeUnsent_ = false;
  unsureFreeHandle_ = 0;
  requestNumber_ = 0;
  freedAheadHandle_ = 0;
}

void TBRNRemoteRequestPipeline::ConnectionClosed(bool freeHeld) {
  pendingFreeUnsent_ = pendingFree_ != nullptr && freeHeld;
  pendingFreeSent_ = false;
  freedAheadHandle_ = 0;
}

void TBRNRemoteRequestPipeline::BeforeReconnect(int64_t firstNumber) {
  if (firstNumber <= 0)
    firstNumber = pendingFree_ && pendingFreeUnsent_ ? pendingFreeNumber_ : requestNumber_ + 1;
  resendNumber_ = firstNumber;
  requestNumber_ = std::min(requestNumber_, firstNumber);
}

void TBRNRemoteRequestPipeline::DropRequests() {
  pendingFree_.reset();
  spareFree_.reset();
}

// ---- Sending and receiving

void TBRNRemoteRequestPipeline::SendWithoutReply(
    int32_t code, const std::function<void(TBRNMemoryStream&)>& write) {
  // A callback handler may have freed a cursor: that reply comes first, and
  // must not be taken for the reply of the request the answer belongs to.
  ReceivePendingReply();
  freedAheadHandle_ = 0;
  // A request of its own, so that a pending request stays intact for a
  // resend.
  TBRNRemoteCommsManager& comms = *session_.CommsManager;
  std::unique_ptr<TBRNCommsRequest> request = comms.AcquireRequest();
  TPipelineRequestRelease release{comms, request};
  comms.BeginRequest(*request, code);
  write(comms.RequestStream(*request));
  comms.PackRequest(*request);
  SendRequest(*request, std::string());
}

void TBRNRemoteRequestPipeline::SendRequest(TBRNCommsRequest& request, const std::string& text,
                                            bool hold) {
  // The transport sends nothing without a connection: that is a lost one.
  if (!session_.Connected) session_.RaiseConnectionLost(kPipelineConnectionClosed, false);
  // What goes out now (with anything held) is served after the follower.
  if (!hold) followerServedLast_ = 0;
  session_.CommsManager->SendCommsMessage(request, hold);
  session_.TraceRequest(request, text);
}

bool TBRNRemoteRequestPipeline::receiveIgnoredReply() {
  std::unique_ptr<TBRNCommsRequest> reply;
  TPipelineRequestRelease release{*session_.CommsManager, reply};
  return ReceiveReply(reply, true);
}

bool TBRNRemoteRequestPipeline::ReceiveReply(std::unique_ptr<TBRNCommsRequest>& request,
                                             bool ignored) {
  for (;;) {
    bool continueReceiving = true;
    // An ignored reply that arrived whole is mostly dropped where it lies;
    // the callbacks before it are not.
    if (ignored) {
      if (session_.CommsManager->ReceiveOrDropCommsMessage(request, continueReceiving,
                                                          kBRNCommsLoginPromptCode,
                                                          kBRNScriptStateCallbackCode)) {
        if (!session_.Connected) session_.RaiseConnectionLost(kPipelineConnectionClosed, false);
        return true;
      }
    } else {
      session_.CommsManager->ReceiveCommsMessage(request, continueReceiving);
    }
    if (!continueReceiving) return false;
    if (!session_.Connected || !request)
      session_.RaiseConnectionLost(kPipelineConnectionClosed, false);
    session_.CommsManager->UnpackReply(*request);
    session_.TraceReply(*request);
    const int32_t code = request->Incoming.Code;
    if (code < kBRNCommsLoginPromptCode || code > kBRNScriptStateCallbackCode) return true;
    session_.AnswerCallback(*request);
  }
}

void TBRNRemoteRequestPipeline::SendFree(int32_t code, int32_t handle, bool hold,
                                         int32_t firstRows) {
  std::unique_ptr<TBRNCommsRequest> request;
  try {
    // The check for a connection closed while idle is not needed: the free
    // is never taken for the repeat of the request served last (that was
    // the one that gave out the object, or a free of it already), and a
    // free lost on a dead connection is sent again.
    ReceivePendingReply();
    if (!session_.Connected) session_.EnsureConnected();
    request = std::move(spareFree_);
    if (!request || !session_.CommsManager->RepackInteger(*request, code, handle)) {
      if (!request) request = session_.CommsManager->AcquireRequest();
      session_.CommsManager->BeginRequest(*request, code);
      session_.CommsManager->RequestStream(*request).WriteInteger(handle);
      session_.CommsManager->PackRequest(*request);
    }
    const int64_t number = ++requestNumber_;
    try {
      SendRequest(*request, std::string(), hold);
      freedAheadHandle_ = code == kPipelineFreeCursorCode ? handle : 0;
      freedAheadRows_ = firstRows;
      pendingFreeHandle_ = handle;
      pendingFreeNumber_ = number;
      pendingFree_ = std::move(request);
      pendingFreeSent_ = true;
    } catch (const EBRNException&) {
      // The connection broke under the send: reconnect and resend, waiting
      // for the reply like any request.
      if (session_.Connected) throw;
      std::unique_ptr<TBRNCommsRequest> reply;
      TPipelineRequestRelease release{*session_.CommsManager, reply};
      SendRequestAndWait(*request, reply, std::string(), nullptr, nullptr, number);
    }
  } catch (...) {
    // As for a free that waits: its failure is not the caller's.
  }
  if (session_.CommsManager) session_.CommsManager->ReleaseRequest(std::move(request));
}

void TBRNRemoteRequestPipeline::releaseFree(std::unique_ptr<TBRNCommsRequest>& request) {
  if (!request) return;
  if (!spareFree_)
    spareFree_ = std::move(request);
  else
    session_.CommsManager->ReleaseRequest(std::move(request));
}

bool TBRNRemoteRequestPipeline::ReceivePendingReply() {
  const bool unsent = std::exchange(pendingFreeUnsent_, false);
  if (!pendingFree_) return false;
  std::unique_ptr<TBRNCommsRequest> request = std::move(pendingFree_);
  bool received = false;
  try {
    if (unsent && session_.Connected) {
      // Held back when its connection closed, so it never went out: the
      // new connection takes it like any request.
      SendRequest(*request, std::string());
      pendingFreeSent_ = true;
    }
    if (pendingFreeSent_ && session_.Connected) {
      try {
        received = receiveIgnoredReply();
      } catch (const EBRNException&) {
        if (session_.Connected) throw;
      }
      if (!received && session_.Connected)
        session_.RaiseConnectionLost(kBRNReceiveTimedOut, false);
    }
    // Sent on a connection that closed, and a new one made since without
    // sending it again: other requests may have reused the handle by now,
    // so the object is left to the server (no path reconnects without
    // reading this reply first).
    if (!received && session_.Connected) {
      releaseFree(request);
      return false;
    }
    if (!received) {
      // Lost before the reply came: the server may or may not have freed
      // the object. Sent again as the first request of the reconnected
      // session, a free it already served is answered from its kept reply.
      session_.ReconnectIfAllowed(pendingFreeNumber_);
      SendRequest(*request, std::string());
      if (!receiveIgnoredReply()) session_.RaiseConnectionLost(kBRNReceiveTimedOut, false);
      received = true;
    }
  } catch (...) {
    // The reply of a free is not looked at; the next request finds out
    // whether the connection is usable.
    received = false;
  }
  releaseFree(request);
  return received && session_.Connected;
}

int32_t TBRNRemoteRequestPipeline::FreedResultAhead(int32_t serverHandle) {
  if (!session_.Connected || serverHandle == 0 || freedAheadHandle_ != serverHandle) return 0;
  if (session_.HoldsServerCursor(serverHandle)) return 0;
  return std::max(0, freedAheadRows_);
}

void TBRNRemoteRequestPipeline::SendRequestAndWait(
    TBRNCommsRequest& request, std::unique_ptr<TBRNCommsRequest>& reply, const std::string& text,
    TBRNCommsRequest* follower, std::unique_ptr<TBRNCommsRequest>* followerReply, int64_t number) {
  freedAheadHandle_ = 0;
  ++requestCount_;
  if (number <= 0) number = ++requestNumber_;
  // A free held back goes out ahead of the request, and its reply comes
  // first. Until that reply is read the free is this exchange's: when the
  // connection breaks, the request is sent again alone (so that the server
  // can tell it from a new one), and the free after it.
  std::unique_ptr<TBRNCommsRequest> freeAhead;
  const int32_t freeHandle = pendingFreeHandle_;
  if (pendingFree_ && pendingFreeSent_ && session_.CommsManager->GetHeldCount() > 0)
    freeAhead = std::move(pendingFree_);
  struct Release {
    TBRNRemoteRequestPipeline& Pipeline;
    std::unique_ptr<TBRNCommsRequest>& Request;
    ~Release() { Pipeline.releaseFree(Request); }
  } release{*this, freeAhead};
  bool freeAnswered = !freeAhead;
  bool retried = false;
  for (;;) {
    try {
      // The follower goes on the first try only: after a reconnect the
      // request goes alone, so that the server can tell its repeat.
      const bool followed = follower != nullptr && followerReply != nullptr && !retried;
      SendRequest(request, text, followed);
      if (followed) {
        ++requestNumber_;
        SendRequest(*follower, std::string());
      }
      if (!freeAnswered && !retried) {
        if (!receiveIgnoredReply()) break;
        freeAnswered = true;
      }
      if (ReceiveReply(reply)) {
        if (followed) {
          receiveFollowerReply(*followerReply);
          if (*followerReply) followerServedLast_ = follower->Outgoing.Code;
        }
        if (!freeAnswered) unsureFreeHandle_ = freeHandle;
        return;
      }
    } catch (const EBRNException&) {
      // Only a broken connection is worth a second try; an error raised by
      // a callback handler is the caller's.
      if (retried || session_.Connected) throw;
      session_.ReconnectIfAllowed(number);
      retried = true;
      continue;
    }
    break;
  }
  session_.RaiseConnectionLost(kBRNReceiveTimedOut, false);
}

void TBRNRemoteRequestPipeline::receiveFollowerReply(std::unique_ptr<TBRNCommsRequest>& reply) {
  // The reply of the request before stands whatever happens here; a
  // follower's reply that did not come may still be on its way, so the
  // connection cannot carry another request: it is closed, and the next
  // request reconnects (and pings, so that it counts as new).
  bool received = false;
  try {
    received = ReceiveReply(reply);
  } catch (...) {
    // The request's reply stands; the connection is closed below.
    received = false;
  }
  if (received) return;
  session_.CommsManager->ReleaseRequest(std::move(reply));
  session_.DisconnectFromServer();
}

void TBRNRemoteRequestPipeline::SendUnsureFree() {
  // The server may have served the free before the connection broke, and
  // its handle may since have gone to a cursor of the request sent again,
  // whose reply the caller has read by now: a handle a cursor of this
  // session holds now is not freed. Otherwise the free goes again (a handle
  // nothing holds is refused, harmlessly) with this request.
  const int32_t handle = std::exchange(unsureFreeHandle_, 0);
  if (handle == 0 || session_.HoldsServerCursor(handle)) return;
  SendFree(kPipelineFreeCursorCode, handle, true, 0);
}

}  // namespace brn
