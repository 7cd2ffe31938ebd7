#include "clientserver/remote/remote_request_pipeline.h"

#include <algorithm>
#include <utility>

#include "clientserver/remote/remote_session_manager.h"
#include "foundation/core/memory_stream.h"
#include "foundation/text/exception.h"

namespace brn {

namespace {

constexpr int32_t kPipelineFreeCursorCode = 184;
constexpr int32_t kPipelinePrepareStatementCode = 250;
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
  ++connections_;
  TPendingFree frees[kMaxPendingFrees];
  const int32_t count = takePending(frees);
  if (session_.CommsManager)
    for (int32_t i = 0; i < count; ++i)
      session_.CommsManager->ReleaseRequest(std::move(frees[i].Request));
  pendingFreeUnsent_ = false;
  unsureCount_ = 0;
  requestNumber_ = 0;
  freedAheadHandle_ = 0;
}

void TBRNRemoteRequestPipeline::ConnectionClosed(bool freeHeld) {
  ++connections_;
  pendingFreeUnsent_ = pendingCount_ > 0 && freeHeld;
  pendingFreeSent_ = false;
  freedAheadHandle_ = 0;
}

void TBRNRemoteRequestPipeline::BeforeReconnect(int64_t firstNumber) {
  // Held frees that go first keep their numbers, the first named.
  int64_t lastNumber = firstNumber;
  if (firstNumber <= 0) {
    const bool heldFirst = pendingCount_ > 0 && pendingFreeUnsent_;
    firstNumber = heldFirst ? pending_[0].Number : requestNumber_ + 1;
    lastNumber = heldFirst ? pending_[pendingCount_ - 1].Number : firstNumber;
  }
  resendNumber_ = firstNumber;
  requestNumber_ = std::min(requestNumber_, lastNumber);
}

void TBRNRemoteRequestPipeline::DropRequests() {
  for (TPendingFree& free : pending_) free.Request.reset();
  pendingCount_ = 0;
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
      if (session_.CommsManager->ReceiveOrDropCommsMessage(
              request, continueReceiving, kBRNCommsLoginPromptCode, kBRNScriptStateCallbackCode)) {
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
    // A held free may take one more beside it: both go in the same send
    // (now, or with the next request when this one is held too). A free
    // that cannot join reads the pending replies first.
    const bool joins = pendingCount_ > 0 && pendingCount_ < kMaxPendingFrees && pendingFreeSent_ &&
                       session_.Connected && session_.CommsManager->GetHeldCount() > 0;
    // The check for a connection closed while idle is not needed: the free
    // is never taken for the repeat of the request served last (that was
    // the one that gave out the object, or a free of it already), and a
    // free lost on a dead connection is sent again.
    if (!joins) ReceivePendingReply();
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
      // A free of another object puts no cursor anywhere: the freed-ahead
      // result stays.
      if (code == kPipelineFreeCursorCode) {
        freedAheadHandle_ = handle;
        freedAheadRows_ = firstRows;
      }
      TPendingFree& pending = pending_[pendingCount_++];
      pending.Request = std::move(request);
      pending.Code = code;
      pending.Handle = handle;
      pending.Number = number;
      pendingFreeSent_ = true;
    } catch (const EBRNException&) {
      // The connection broke under the send: reconnect and resend, waiting
      // for the reply like any request (a free it joined is read first).
      if (session_.Connected) throw;
      ReceivePendingReply();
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

int32_t TBRNRemoteRequestPipeline::takePending(TPendingFree (&frees)[kMaxPendingFrees]) {
  const int32_t count = std::exchange(pendingCount_, 0);
  for (int32_t i = 0; i < count; ++i) frees[i] = std::move(pending_[i]);
  return count;
}

void TBRNRemoteRequestPipeline::releaseFrees(TPendingFree (&frees)[kMaxPendingFrees],
                                             int32_t count) {
  for (int32_t i = 0; i < count; ++i) releaseFree(frees[i].Request);
}

bool TBRNRemoteRequestPipeline::ReceivePendingReply() {
  const bool unsent = std::exchange(pendingFreeUnsent_, false);
  if (pendingCount_ == 0) return false;
  TPendingFree frees[kMaxPendingFrees];
  const int32_t count = takePending(frees);
  // The frees whose replies were read, in order.
  int32_t answered = 0;
  try {
    if (unsent && session_.Connected) {
      // Held back when their connection closed, so they never went out:
      // the new connection takes them like any request, in one send.
      for (int32_t i = 0; i < count; ++i)
        SendRequest(*frees[i].Request, std::string(), i + 1 < count);
      pendingFreeSent_ = true;
    }
    if (pendingFreeSent_ && session_.Connected) {
      for (; answered < count; ++answered) {
        bool received = false;
        try {
          received = receiveIgnoredReply();
        } catch (const EBRNException&) {
          if (session_.Connected) throw;
        }
        if (!received) {
          if (session_.Connected) session_.RaiseConnectionLost(kBRNReceiveTimedOut, false);
          break;
        }
      }
    }
    // Sent on a connection that closed, and a new one made since without
    // sending them again: other requests may have reused the handles by
    // now, so the objects are left to the server (no path reconnects
    // without reading these replies first).
    if (answered < count && session_.Connected) {
      releaseFrees(frees, count);
      return false;
    }
    if (answered < count) {
      // Lost before the reply came: the server may or may not have freed
      // the object. Sent again as the first request of the reconnected
      // session, a free it already served is answered from its kept reply;
      // the free after it follows under its own number.
      session_.ReconnectIfAllowed(frees[answered].Number);
      for (; answered < count; ++answered) {
        SendRequest(*frees[answered].Request, std::string());
        requestNumber_ = std::max(requestNumber_, frees[answered].Number);
        if (!receiveIgnoredReply()) session_.RaiseConnectionLost(kBRNReceiveTimedOut, false);
      }
    }
  } catch (...) {
    // The reply of a free is not looked at; the next request finds out
    // whether the connection is usable.
    answered = 0;
  }
  releaseFrees(frees, count);
  return answered == count && session_.Connected;
}

int32_t TBRNRemoteRequestPipeline::FreedResultAhead(int32_t serverHandle) {
  if (!session_.Connected || serverHandle == 0 || freedAheadHandle_ != serverHandle) return 0;
  if (session_.HoldsServerCursor(serverHandle)) return 0;
  return std::max(0, freedAheadRows_);
}

bool TBRNRemoteRequestPipeline::FreesAheadOf(int32_t code) const {
  return code != 0 && pendingCount_ > 0 && pendingFreeSent_ && !pendingFreeUnsent_ &&
         session_.Connected && session_.CommsManager->GetHeldCount() == 0 &&
         pending_[pendingCount_ - 1].Code != code;
}

int32_t TBRNRemoteRequestPipeline::AnyFreedResultAhead() {
  if (!session_.Connected || freedAheadHandle_ == 0) return 0;
  if (session_.HoldsServerCursor(freedAheadHandle_)) return 0;
  return freedAheadHandle_;
}

void TBRNRemoteRequestPipeline::SendRequestAndWait(
    TBRNCommsRequest& request, std::unique_ptr<TBRNCommsRequest>& reply, const std::string& text,
    TBRNCommsRequest* follower, std::unique_ptr<TBRNCommsRequest>* followerReply, int64_t number) {
  // A prepare puts no cursor at any handle.
  if (request.Outgoing.Code != kPipelinePrepareStatementCode) freedAheadHandle_ = 0;
  ++requestCount_;
  if (number <= 0) number = ++requestNumber_;
  // Frees held back go out ahead of the request, and frees already on the
  // wire went ahead of it; their replies come first. Until those replies
  // are read the frees are this exchange's: when the connection breaks, the
  // request is sent again alone (so that the server can tell it from a new
  // one), and the frees after it.
  TPendingFree freesAhead[kMaxPendingFrees];
  int32_t aheadCount = 0;
  if (pendingCount_ > 0 && pendingFreeSent_ && !pendingFreeUnsent_)
    aheadCount = takePending(freesAhead);
  struct Release {
    TBRNRemoteRequestPipeline& Pipeline;
    TPendingFree (&Frees)[kMaxPendingFrees];
    int32_t Count;
    ~Release() { Pipeline.releaseFrees(Frees, Count); }
  } release{*this, freesAhead, aheadCount};
  int32_t freesAnswered = 0;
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
      for (; freesAnswered < aheadCount && !retried; ++freesAnswered)
        if (!receiveIgnoredReply()) break;
      if (freesAnswered < aheadCount && !retried) break;
      if (ReceiveReply(reply)) {
        if (followed) {
          receiveFollowerReply(*followerReply);
          if (*followerReply) followerServedLast_ = follower->Outgoing.Code;
        }
        // (With no room left, the object is left to the server, which frees
        // what the session holds when it ends.)
        for (int32_t i = freesAnswered; i < aheadCount && unsureCount_ < kMaxPendingFrees; ++i)
          unsureFrees_[unsureCount_++] = {freesAhead[i].Code, freesAhead[i].Handle};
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
  TUnsureFree frees[kMaxPendingFrees];
  const int32_t count = std::exchange(unsureCount_, 0);
  std::copy(unsureFrees_, unsureFrees_ + count, frees);
  for (int32_t i = 0; i < count; ++i)
    if (!session_.HoldsServerObject(frees[i].Code, frees[i].Handle))
      SendFree(frees[i].Code, frees[i].Handle, true, 0);
}

}  // namespace brn
