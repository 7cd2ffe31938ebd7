#include "clientserver/server/client_callbacks.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "clientserver/server/connection_thread.h"
#include "clientserver/server/server_engine_manager.h"
#include "clientserver/transport/comms_request.h"
#include "foundation/text/exception.h"

namespace brn {

namespace {

// The connection thread running on this OS thread while it serves a
// connection: callbacks fired on any other thread do not reach a client.
thread_local TBRNServerThread* servingThread = nullptr;

// The thread serving session on this OS thread, or nullptr when the caller
// is another thread (the sweep, a statement of another session) or the
// session is attached elsewhere.
TBRNServerThread* callbackThread(TBRNServerSessionManager& session) {
  TBRNServerThread* thread = servingThread;
  if (thread == nullptr) {
    // A debugged script's own thread: it may use the connection while the
    // connection's thread waits for it to pause or end.
    auto* waiting = dynamic_cast<TBRNServerThread*>(session.GetConnectionThread());
    return waiting != nullptr && waiting->IsWaitingForDebugger() ? waiting : nullptr;
  }
  if (!session.IsAttachedTo(thread)) return nullptr;
  return thread;
}

}  // namespace

TBRNServingThreadScope::TBRNServingThreadScope(TBRNServerThread* thread) {
  servingThread = thread;
}

TBRNServingThreadScope::~TBRNServingThreadScope() {
  servingThread = nullptr;
}

// Not ended by a stop as such: a stop closes the connection under the waits
// that it cuts, or ends the reading of the answer to a message (see
// Terminate); the others end with the client's answer.
bool TBRNServerThread::WaitForClientReply(std::unique_ptr<TBRNCommsRequest>& request) {
  try {
    while (GetConnectionOpen()) {
      bool continueReceiving = true;
      // The answer is the peer's to give: its time counts as a wait for
      // the login, not as the server's.
      pendingLoginServed(false);
      if (loginPending_ && transport_->GetBufferedCount() == 0 && transport_->GetHeldCount() == 0) {
        // The wait for the answer's first bytes, as the receive makes it (its
        // time-out ends it without an answer), so that an answer whole before
        // its read is marked served before it leaves the socket.
        TBRNServerClientSocketWrapper* connection = GetConnection();
        const int64_t waitMs = int64_t(std::max(0, transport_->ReceiveTimeout)) * 1000;
        if (connection == nullptr ||
            !connection->WaitForReadable(int32_t(std::min<int64_t>(waitMs, INT32_MAX))))
          break;
      }
      servedIfWhole();
      transport_->ReceiveCommsMessage(request, continueReceiving);
      pendingLoginServed(true);
      if (!continueReceiving || !GetConnectionOpen()) break;
      transport_->UnpackReply(*request);
      int32_t code = request->Incoming.Code;
      if (code == kBRNLoginPromptAnswer || code == kBRNCallbackAnswer) return true;
      if (DispatchRequest(*request, true) && GetConnectionOpen()) {
        transport_->SendCommsMessage(*request);
      }
    }
  } catch (...) {
    // Falls through: no answer.
  }
  // The stop ended the wait for a message's answer: the connection stays
  // for the request's reply.
  if (!(messageWait_.load() && Terminated.load())) CloseConnection();
  return false;
}

bool TBRNServerThread::callBack(std::unique_ptr<TBRNCommsRequest>& request) {
  transport_->PackRequest(*request);
  transport_->SendCommsMessage(*request);
  return WaitForClientReply(request);
}

namespace {

// Marks a wait for the client for the time of a scope (see Terminate).
struct MarkedWait {
  std::atomic<bool>& Flag;
  explicit MarkedWait(std::atomic<bool>& flag) : Flag(flag) { Flag.store(true); }
  ~MarkedWait() { Flag.store(false); }
  MarkedWait(const MarkedWait&) = delete;
  MarkedWait& operator=(const MarkedWait&) = delete;
};

// A request of the transport's pool for one callback, back in the pool at
// the end.
struct CallbackRequest {
  explicit CallbackRequest(TBRNCommsManager& transport)
      : transport(transport), request(transport.AcquireRequest()) {}
  ~CallbackRequest() { transport.ReleaseRequest(std::move(request)); }
  CallbackRequest(const CallbackRequest&) = delete;
  CallbackRequest& operator=(const CallbackRequest&) = delete;

  TBRNCommsMemoryStream& Begin(int32_t code) {
    transport.BeginRequest(*request, code);
    return transport.RequestStream(*request);
  }

  TBRNCommsManager& transport;
  std::unique_ptr<TBRNCommsRequest> request;
};

}  // namespace

void TBRNServerThread::SendLoginPrompt(bool& handled, std::string& userName,
                                       std::string& password, bool& proceed) {
  handled = false;
  try {
    // Marked before the stop is looked at: a stop either is seen here (the
    // login fails), or closes the connection under the wait.
    MarkedWait waiting(progressWait_);
    if (Terminated.load()) {
      proceed = false;
      return;
    }
    CallbackRequest callback(*transport_);
    TBRNCommsMemoryStream& out = callback.Begin(kBRNLoginPromptCallback);
    out.WriteString(userName);
    out.WriteString(password);
    out.WriteBoolean(proceed);
    if (!callBack(callback.request)) return;
    TBRNServerRequest answer(*this, *callback.request);
    bool answerHandled = answer.ReadBoolean();
    std::string answerUser = answer.ReadString();
    std::string answerPassword = answer.ReadString();
    bool answerProceed = answer.ReadBoolean();
    handled = answerHandled;
    userName = std::move(answerUser);
    password = std::move(answerPassword);
    proceed = answerProceed;
  } catch (...) {
    // A client that cannot answer has not handled the prompt: the login fails.
    handled = false;
    proceed = false;
  }
}

void TBRNServerThread::SendProgress(int32_t percentDone, bool& proceed) {
  // The stop, or the client's loss, ends the operation here: undone. The
  // wait is marked before the stop is looked at, so that a stop either is
  // seen here or closes the connection under the wait.
  bool answered = false;
  bool answer = false;
  {
    MarkedWait waiting(progressWait_);
    if (WorkEnds()) RaiseConnectionClosed();
    try {
      CallbackRequest callback(*transport_);
      callback.Begin(kBRNProgressCallback).WriteInteger(percentDone);
      if (callBack(callback.request)) {
        TBRNServerRequest reply(*this, *callback.request);
        answer = reply.ReadBoolean();
        answered = true;
      }
    } catch (...) {
      // Told apart below.
    }
  }
  // A stop that came while the wait was marked may close the connection
  // even after the answer came: the operation is cut, as at a stop check.
  // A client that cannot answer asks for nothing more. Gone (or cut off by
  // the server's stop), it never learns how the operation ended: the
  // operation fails and is undone. Else it stops as the client's own stop.
  if (Terminated.load()) {
    stopCut_.store(true);
    RaiseConnectionClosed();
  }
  if (answered) {
    proceed = answer;
    return;
  }
  if (!GetConnectionOpen()) RaiseConnectionClosed();
  proceed = false;
}

void TBRNServerThread::SendStatusMessage(const std::string& text) {
  sendMessageCallback(kBRNStatusMessageCallback, text);
}

void TBRNServerThread::SendLogMessage(const std::string& text) {
  sendMessageCallback(kBRNLogMessageCallback, text);
}

// Once the thread is told to end, the messages go nowhere: their wait for
// the client's answer would only hold the stop up. A stop that comes while
// one waits ends the wait (see Terminate); the operation goes on without
// the answer, which carries nothing, and its reply goes out.
void TBRNServerThread::sendMessageCallback(int32_t code, const std::string& text) {
  if (Terminated.load()) return;
  MarkedWait waiting(messageWait_);
  if (Terminated.load()) return;
  try {
    CallbackRequest callback(*transport_);
    callback.Begin(code).WriteString(text);
    callBack(callback.request);
  } catch (...) {
    // The client's answer carries nothing.
  }
}

namespace {

// Fails a long operation once its client has gone (its peer closed or
// reset the socket, or the server closed it) or the server stops: the
// operation is undone, as a failed
// one, and not ended as the client's own stop would end it. Asked only
// while an operation runs: a point select's begin and end look at no
// connection.
void installProgressCheck(TBRNServerSessionManager& session) {
  TBRNServerSessionManager* target = &session;
  session.Events.OnProgress = nullptr;
  session.Events.OnProgressCheck = [target](int32_t, bool&) {
    TBRNServerThread* thread = callbackThread(*target);
    if (thread != nullptr && thread->WorkEnds()) thread->RaiseConnectionClosed();
  };
}

}  // namespace

void TBRNServerThread::InstallLoginPrompt(TBRNServerSessionManager& session) {
  TBRNServerSessionManager* target = &session;
  session.Events.OnLogin = [target](bool& handled, std::string& userName, std::string& password,
                                    bool& proceed) {
    TBRNServerThread* thread = callbackThread(*target);
    if (thread == nullptr) {
      handled = false;
      return;
    }
    thread->SendLoginPrompt(handled, userName, password, proceed);
  };
  installProgressCheck(session);
}

void TBRNServerThread::InstallOperationCallbacks(TBRNServerSessionManager& session,
                                                 bool reportProgress, bool reportStatus,
                                                 bool reportLog) {
  TBRNServerSessionManager* target = &session;
  if (reportProgress) {
    session.Events.OnProgressCheck = nullptr;
    session.Events.OnProgress = [target](int32_t percentDone, bool& proceed) {
      if (TBRNServerThread* thread = callbackThread(*target)) {
        thread->SendProgress(percentDone, proceed);
      }
    };
  } else {
    installProgressCheck(session);
  }
  session.Events.OnStatusMessage = nullptr;
  if (reportStatus) {
    session.Events.OnStatusMessage = [target](const std::string& text) {
      if (TBRNServerThread* thread = callbackThread(*target)) thread->SendStatusMessage(text);
    };
  }
  session.Events.OnLogMessage = nullptr;
  if (reportLog) {
    session.Events.OnLogMessage = [target](const std::string& text) {
      if (TBRNServerThread* thread = callbackThread(*target)) thread->SendLogMessage(text);
    };
  }
}


void TBRNServerThread::SendScriptNotification(int32_t line, const std::exception* error, bool,
                                              bool send) {
  std::lock_guard<std::mutex> guard(debuggerUse_);
  if (send && IsWaitingForDebugger()) {
    try {
      CallbackRequest callback(*transport_);
      TBRNCommsMemoryStream& out = callback.Begin(kBRNScriptPauseCallback);
      out.WriteInteger(line);
      if (error == nullptr) {
        out.WriteInteger(0);
      } else if (const auto* engineError = dynamic_cast<const EBRNException*>(error)) {
        out.WriteInteger(engineError->ErrorCode != 0 ? engineError->ErrorCode
                                                     : kBRNNonEngineErrorCode);
        out.WriteString(engineError->ErrorMessage);
        out.WriteInteger(engineError->ErrorLine);
        out.WriteInteger(engineError->ErrorColumn);
      } else {
        out.WriteInteger(kBRNNonEngineErrorCode);
        out.WriteString(error->what());
        out.WriteInteger(0);
        out.WriteInteger(0);
      }
      callBack(callback.request);
    } catch (...) {
      // The answer carries nothing; a lost client leaves the script paused.
    }
  }
}

void TBRNServerThread::SendScriptState(bool stoppedOrFailed, bool send) {
  std::lock_guard<std::mutex> guard(debuggerUse_);
  if (send && IsWaitingForDebugger()) {
    try {
      CallbackRequest callback(*transport_);
      callback.Begin(kBRNScriptStateCallback).WriteBoolean(stoppedOrFailed);
      callBack(callback.request);
    } catch (...) {
      // As above.
    }
  }
}

void TBRNServerThread::ResetDebugger() {
  while (debuggerEvent_.WaitFor(0)) {
  }
  debuggerWaiting_.store(true, std::memory_order_release);
}

bool TBRNServerThread::WaitForDebugger() {
  bool answered = false;
  // The client is looked at as while any other request runs.
  while (!Terminated.load()) {
    if (debuggerEvent_.WaitFor(kClientCheckMs)) {
      answered = true;
      break;
    }
    if (ClientGone()) break;
  }
  if (Terminated.load()) {
    // The script may still use the connection lent to it: the stop cuts
    // the request, and the closed connection answers it.
    stopCut_.store(true);
    CloseConnection();
    answered = false;
  } else if (!answered) {
    // A callback of the script waiting for the gone client's answer ends.
    CloseConnection();
  }
  std::lock_guard<std::mutex> guard(debuggerUse_);
  debuggerWaiting_.store(false, std::memory_order_release);
  return answered;
}

void TBRNServerThread::WakeDebugger() {
  debuggerEvent_.Signal();
}

void TBRNServerThread::CancelDebugger() {
  debuggerWaiting_.store(false, std::memory_order_release);
}

void TBRNServerThread::InstallDebuggerCallbacks(TBRNServerSessionManager& session, bool report) {
  TBRNServerSessionManager* target = &session;
  // The callbacks fire on the script's thread: the connection is the one
  // attached at that moment, whose thread waits for them. A client that
  // does not hear of pauses cannot continue one: without report the run
  // has no pause callback and so never pauses; its end still wakes the
  // request.
  session.Events.OnScriptPause = nullptr;
  if (report) {
    session.Events.OnScriptPause = [target](int32_t line, const std::exception* error,
                                            bool atStatement) {
      if (atStatement) target->RequestState.ScriptRunning = false;
      if (auto* thread = dynamic_cast<TBRNServerThread*>(target->GetConnectionThread()))
        thread->SendScriptNotification(line, error, atStatement, true);
    };
  }
  session.Events.OnScriptEnd = [target, report](int32_t stoppedOrFailed, int32_t) {
    target->RequestState.ScriptRunning = false;
    target->RequestState.ScriptActive = false;
    if (auto* thread = dynamic_cast<TBRNServerThread*>(target->GetConnectionThread()))
      thread->SendScriptState(stoppedOrFailed != 0, report);
  };
}

void TBRNServerThread::ClearDebuggerCallbacks(TBRNServerSessionManager& session) {
  session.Events.OnScriptPause = nullptr;
  session.Events.OnScriptEnd = nullptr;
}


void TBRNServerThread::InstallClientCallbacks(TBRNServerSessionManager& session, bool) {
  InstallLoginPrompt(session);
}

}  // namespace brn
