#include "clientserver/server/connection_dispatch.h"

#include <string>
#include <utility>

#include "clientserver/server/connection_thread.h"
#include "clientserver/server/kept_reply.h"
#include "clientserver/server/request_state.h"
#include "clientserver/server/server_engine_manager.h"
#include "clientserver/transport/comms_request.h"
#include "foundation/core/likely_cast.h"
#include "foundation/locks/log_manager.h"
#include "foundation/locks/operation_codes.h"
#include "foundation/text/exception.h"
#include "sessions/engine_manager.h"

namespace brn {

void TBRNServerThread::ProcessRequest(TBRNCommsRequest& request) {
  transport_->UnpackReply(request);
  bool sendReply = DispatchRequest(request, false);
  // Cut by the stop, the request was undone: it is not answered, and its
  // client meets the closed connection (1100). Any other request is
  // answered with its outcome, also while the server stops.
  if (stopCut_.load()) {
    sendReply = false;
    CloseConnection();
  }
  // A client that sent several requests at once gets their replies in one
  // send: the reply waits while the next request is already here whole (the
  // transport sends it before it waits for a message).
  if (sendReply && GetConnectionOpen()) {
    transport_->SendCommsMessage(
        request, !closeAfterReply_ && !Terminated && transport_->HasBufferedMessage());
  }
  if (closeAfterReply_) CloseConnection();
  transport_->Handshake = false;
}

bool TBRNServerThread::DispatchRequest(TBRNCommsRequest& request, bool nested) {
  TBRNServerRequest served(*this, request);
  int32_t code = served.GetCode();
  int32_t outerCode = currentRequestCode_;
  currentRequestCode_ = code;
  bool sendReply = true;
  try {
    if (code == kBRNPingServerCode) {
      sendReply = false;
      forgetKeptReply(nested);
    } else if (code == kBRNConnectSessionCode || code == kBRNReconnectSessionCode) {
      if (nested || firstMessageDone_) {
        // Valid only as the first message of a connection.
        SendInvalidRequestReply(served);
      } else {
        firstMessageDone_ = true;
        bool attached =
            code == kBRNConnectSessionCode ? connectSession(served) : reconnectSession(served);
        if (!attached) closeAfterReply_ = true;
        else transport_->ReceiveTimeout = engine_->ServerSessionTimeout;
      }
    } else if (!firstMessageDone_) {
      // Anything else before a connect: refused, and the connection closed.
      firstMessageDone_ = true;
      engine_->LogServerEvent(lcError, code, kBRNInvalidRequestCode, kBRNInvalidRequestMessage);
      SendInvalidRequestReply(served);
      closeAfterReply_ = true;
    } else if (nested && code == kBRNLogoutSessionCode) {
      // The outer request still works on the session: a logout now would
      // free it under that request. Logout has no reply anyway.
      engine_->LogServerEvent(lcWarning, code, 506,
                              "A logout sent while the server waits for a callback answer "
                              "was ignored");
      sendReply = false;
    } else {
      dispatchSessionRequest(served, nested);
    }
  } catch (const EBRNInvalidRequest&) {
    SendInvalidRequestReply(served);
  } catch (const std::exception& error) {
    SendErrorReply(served, error);
  }
  currentRequestCode_ = nested ? outerCode : code;
  if (!sendReply) return false;
  if (!served.GetReplyBegun()) served.BeginReply();
  transport_->PackRequest(request);
  return true;
}

void TBRNServerThread::dispatchSessionRequest(TBRNServerRequest& request, bool nested) {
  int32_t code = request.GetCode();
  int32_t sessionId = GetSessionID();
  if (nested && !IsNestableRequest(code)) engine_->RaiseSessionLockError(sessionId);
  TBRNEngineSessionManager* found = nullptr;
  if (sessionId == 0 || !engine_->FindSession(sessionId, found, !nested, kBRNSessionLockTries,
                                              kBRNSessionLockWaitMs, false)) {
    SendInvalidRequestReply(request);
    return;
  }
  auto* session = LikelyCast<TBRNServerSessionManager>(found);
  // Taken over by another connection between the lookup of the ID and the
  // lock: not this thread's session any more.
  if (session == nullptr || !session->IsAttachedTo(this)) {
    if (!nested) engine_->UnlockSessionEntry(found);
    SendInvalidRequestReply(request);
    return;
  }
  // The number the reconnecting client gave this request, when it is the
  // first one after the reconnect (0: none given).
  const bool firstAfterReconnect = !nested && firstRequestAfterReconnect_;
  if (!nested) firstRequestAfterReconnect_ = false;
  const int64_t named = firstAfterReconnect ? std::exchange(resendNumber_, 0) : 0;
  const bool counted = code != kBRNLogoutSessionCode;
  TBRNServerRequestState& state = session->RequestState;
  // While a debugged script runs (not paused) only the debugger's own
  // requests reach the session.
  if (state.ScriptRunning && (code < 365 || code > 374)) {
    CountRequest(state, named, counted);
    if (!nested) engine_->UnlockSessionEntry(session);
    try {
      engine_->RaiseSessionLockError(sessionId);
    } catch (const EBRNException& busy) {
      SendErrorReply(request, busy);
    }
    return;
  }
  const bool keep = !nested && counted;
  if (keep) captureRequest(request.Input());
  if (firstAfterReconnect && keep && replayKeptReply(request, *session, named)) {
    engine_->UnlockSessionEntry(session);
    return;
  }
  const int64_t number = CountRequest(state, named, counted);
  try {
    TBRNServerRequestHandler handler = GetServerRequestTable().Find(code);
    if (handler == nullptr) {
      SendInvalidRequestReply(request);
    } else {
      if (!IsServedBeforeLogin(code) && !session->IsLoggedIn())
        session->RaiseNotLoggedInError(std::string(OperationName(code)));
      handler(request, *session);
    }
  } catch (const EBRNInvalidRequest&) {
    SendInvalidRequestReply(request);
  } catch (const std::exception& error) {
    SendErrorReply(request, error);
  }
  if (request.SessionFreed) return;
  if (keep) keepReply(request, *session, number);
  updateMessageCap(session->IsLoggedIn());
  if (!nested) engine_->UnlockSessionEntry(session);
}

void TBRNServerThread::forgetKeptReply(bool nested) {
  const int32_t sessionId = GetSessionID();
  TBRNEngineSessionManager* found = nullptr;
  if (sessionId == 0 || !engine_->FindSession(sessionId, found, !nested, kBRNSessionLockTries,
                                              kBRNSessionLockWaitMs, false))
    return;
  auto* session = dynamic_cast<TBRNServerSessionManager*>(found);
  if (session != nullptr && session->IsAttachedTo(this)) session->RequestState.ForgetLastRequest();
  if (!nested) engine_->UnlockSessionEntry(found);
}


void TBRNServerThread::updateMessageCap(bool loggedIn) {
  transport_->MaxMessageSize =
      loggedIn ? engine_->ServerMaxMessageSize : engine_->ServerMaxLoginMessageSize;
  if (loggedIn && loginPending_) {
    loginPending_ = false;
    engine_->EndPendingLogin(this);
    transport_->ReceiveTimeout = engine_->ServerSessionTimeout;
  }
}

void TBRNServerThread::SendErrorReply(TBRNServerRequest& request, const std::exception& error) {
  int32_t code = kBRNNonEngineErrorCode;
  std::string message = error.what();
  int32_t line = 0;
  int32_t column = 0;
  if (const auto* engineError = dynamic_cast<const EBRNException*>(&error)) {
    code = engineError->ErrorCode;
    message = engineError->ErrorMessage;
    line = engineError->ErrorLine;
    column = engineError->ErrorColumn;
  }
  TBRNCommsRequest& comms = request.GetComms();
  transport_->BeginRequest(comms, code);
  TBRNCommsMemoryStream& out = transport_->RequestStream(comms);
  out.WriteString(message);
  if (clientVersion_ >= kBRNErrorPositionVersion) {
    out.WriteInteger(line);
    out.WriteInteger(column);
  }
  request.replyBegun_ = true;
}

void TBRNServerThread::SendInvalidRequestReply(TBRNServerRequest& request) {
  SendErrorReply(request, EBRNException(kBRNInvalidRequestCode, kBRNInvalidRequestMessage));
}

void TBRNServerThread::logServerError(int32_t operation, const std::exception& error) {
  int32_t code = kBRNNonEngineErrorCode;
  std::string message = error.what();
  if (const auto* engineError = dynamic_cast<const EBRNException*>(&error)) {
    code = engineError->ErrorCode;
    message = engineError->ErrorMessage;
  } else if (dynamic_cast<const EBRNInvalidRequest*>(&error) != nullptr) {
    code = kBRNInvalidRequestCode;
  }
  engine_->LogServerEvent(lcError, operation, code, message);
}

}  // namespace brn
