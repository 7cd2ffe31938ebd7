#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clientserver/server/client_callbacks.h"
#include "clientserver/server/request_dispatch.h"
#include "clientserver/server/server_session.h"
#include "clientserver/transport/comms_manager.h"
#include "clientserver/transport/socket_thread.h"
#include "foundation/locks/compression.h"
#include "foundation/locks/lock_wait_stop.h"
#include "foundation/runtime/event.h"

namespace brn {

class TBRNServerEngineManager;
class TBRNServerSessionManager;
class TBRNServerThread;

// A transport cap below which every connection works until its session has
// a logged-in user: a client that has not proven who it is cannot make the
// server allocate more.
inline constexpr int32_t kBRNPreLoginMessageSize = 64 * 1024;

// The transport of a connection thread: the engine's settings (signature and
// encryption password), its events forwarded to the thread.
class TBRNServerCommsManager : public TBRNCommsManager {
 public:
  TBRNServerCommsManager(TBRNEnvironment& environment, TBRNServerThread& thread,
                         TBRNCompressionManager& compressionManager,
                         const TBRNEngineManagerSettings& settings);

  void DoReceiveTimeout(bool& continueReceiving) override;
  void DoSendProgress(int32_t bytes, int32_t percent) override;
  void DoReceiveProgress(int32_t bytes, int32_t percent) override;
  bool ListensToSendProgress() const override;
  bool ListensToReceiveProgress() const override;
  void DoConnectionError(const std::string& message) override;
  void DoSendWait(bool waiting, bool& giveUp) override;

 private:
  TBRNServerThread* thread_;
};

// Serves one client connection at a time: receives each request, dispatches
// it to its handler under the session lock, sends the reply, and sends
// callbacks to the client while an operation runs, serving the client's
// further requests until their answer comes.
//
// Its seams live in their own sources, each stating its contract in its
// header: the connection loop, its time limits and the connect and
// reconnect requests here; reading and routing a request in
// connection_dispatch; the reply kept for a reconnecting client in
// kept_reply; the callbacks to the client and the debugger's hand-over of
// the connection in client_callbacks.
//
// Threads: the connection loop, the dispatch, the callbacks and the client
// fields belong to the thread itself (the session's handlers run on it).
// GetSessionID, SetSessionID, CloseConnection, GetConnectionOpen and
// Terminate may be called from any thread: the session that the thread is
// attached to, a reconnect that takes the session over and the engine's
// sweep call them while the thread serves.
class TBRNServerThread : public TBRNServerClientThread,
                         public TBRNServerSessionThread,
                         private TBRNWaitStopCheck {
 public:
  // Built suspended over its first connection; the engine must outlive it.
  // The receive time-out is the engine's ServerSessionTimeout now.
  TBRNServerThread(TBRNServerEngineManager* engine,
                   std::unique_ptr<TBRNServerClientSocketWrapper> connection);
  ~TBRNServerThread() override;

  // Also closes the connection, so that a thread blocked on its client ends
  // at once, unless a request is being served: its work then ends at its
  // next stop check (undone, and not answered: the closed connection tells
  // its client, 1100), or it finishes and is answered with its outcome
  // before the connection closes. Replies held back for requests served
  // before count as a request being served: they go out before the
  // connection closes. No wait for the client holds the stop: a wait for
  // the answer to a progress report or a login prompt, a send that waits
  // for the client to take its bytes, and a connection lent to a debugged
  // script are closed at once all the same, as for a client gone, which
  // cuts their request; a wait for the answer to a status or log message
  // ends at once without an answer, the connection kept for the reply.
  void Terminate() override;
  // A request is served (or replies held back wait to go out), and the
  // thread neither waits for the client's answer to a progress report or
  // a login prompt, nor for the client to take the bytes it sends, nor
  // lends the connection to a debugged script: a stop leaves it its
  // connection for the reply. Any thread.
  bool KeepsConnectionToEnd() const override;

  TBRNServerEngineManager& GetEngine() const { return *engine_; }
  TBRNServerCommsManager& GetTransport() { return *transport_; }

  // The ID of the attached session, 0 when none. Set by the session when it
  // attaches or detaches this thread (possibly from another thread, when a
  // reconnect takes the session over).
  int32_t GetSessionID() const override { return sessionId_.load(std::memory_order_acquire); }
  void SetSessionID(int32_t value) override {
    sessionId_.store(value, std::memory_order_release);
  }

  // The client, as the connect or reconnect request described it; the peer
  // address from the socket. Read on the thread itself, or by the session
  // while the thread waits in AttachThread.
  int64_t GetClientVersion() const override { return clientVersion_; }
  int32_t GetClientBuild() const override { return clientBuild_; }
  const std::string& GetClientEdition() const { return clientEdition_; }
  const std::string& GetPeerAddress() const override { return peerAddress_; }
  const std::string& GetClientIdentity() const override { return identity_; }
  const std::string& GetClientSessionName() const override { return sessionName_; }
  const std::string& GetClientSessionDescription() const override { return sessionDescription_; }
  uint32_t GetClientThreadID() const override { return clientThreadId_; }
  bool GetEncryptionRequested() const override { return encryptionRequested_; }
  // The code of the request being served.
  int32_t GetCurrentRequestCode() const { return currentRequestCode_; }

  // Closes the connection when it is still open (errors ignored); the
  // thread's loop then ends and detaches its session. Any thread.
  void CloseConnection() override;
  // Looks at the socket only (a message the thread has begun to read is
  // not whole there): a header it would accept under the cap without login,
  // and all of its padded size arrived. Any thread.
  bool HasWholeRequestWaiting() override;
  // The connection is still open. Any thread.
  bool GetConnectionOpen();
  // How far apart the client's socket is looked at while a request runs.
  static constexpr int32_t kClientCheckMs = 100;
  // Whether the client has gone: the connection was closed here, or its
  // peer closed or reset it (looked at on the socket without reading, at
  // most every 100 ms; once gone it stays gone for the
  // connection). On the thread itself, while it serves the connection, or
  // on a debugged script's thread while this one waits for it.
  bool ClientGone();
  // The failure of an operation whose connection is closed (its client
  // gone, or the server stopping): 1102 "The client connection has been
  // lost ('...')". Raised from the session's progress check, so that the
  // operation is undone as any failed one, never ended as the client's
  // own stop through its progress callback ends it.
  [[noreturn]] void RaiseConnectionClosed();
  // Whether the work of the request being served is to end: the server
  // stops, the thread is told to end, or the client has gone. A stop so
  // found cuts the request: it is not answered (see Terminate). On the
  // thread itself, or on a debugged script's thread while this one waits
  // for it.
  bool WorkEnds();

  // --- Dispatch (connection_dispatch.cpp). On the thread itself.

  // Serves one received request (unpacked): the handler of its code under
  // the session's lock (not taken when nested, since the outer request holds
  // it). The reply is left packed in the request's outgoing message; returns
  // whether it is to be sent (not for a Ping, nor for an ignored nested
  // Logout).
  bool DispatchRequest(TBRNCommsRequest& request, bool nested);
  // Replace whatever reply the request has begun (not packed yet).
  void SendErrorReply(TBRNServerRequest& request, const std::exception& error);
  void SendInvalidRequestReply(TBRNServerRequest& request);

  // --- Callbacks (client_callbacks.cpp).

  // Callbacks to the client; each sends its message and serves the client's
  // requests until the answer comes (see WaitForClientReply). Called on the
  // thread while it serves a request of the session.
  void SendLoginPrompt(bool& handled, std::string& userName, std::string& password,
                       bool& proceed);
  void SendProgress(int32_t percentDone, bool& proceed);
  void SendStatusMessage(const std::string& text);
  void SendLogMessage(const std::string& text);
  // Receives into request until an answer (9998 or 9999) arrives; other
  // messages are served as nested requests. False when the connection
  // ended or timed out first.
  bool WaitForClientReply(std::unique_ptr<TBRNCommsRequest>& request);

  // The callbacks below go to the client of whichever thread the session
  // has attached when they fire, and only when they fire on that thread
  // (work done in the session by another thread reaches no client).
  // Precondition for both: the caller holds the session (its request runs).
  //
  // Login: the login prompt (9000) goes to the client; progress becomes a
  // check that stops a long operation once the client has gone.
  static void InstallLoginPrompt(TBRNServerSessionManager& session);
  // Before an operation: progress reports (9001), status (9002) and log
  // messages (9003) go to the client when it asked for them; unasked,
  // progress is the check above and the messages go nowhere.
  static void InstallOperationCallbacks(TBRNServerSessionManager& session, bool reportProgress,
                                        bool reportStatus, bool reportLog);
  // Same as InstallLoginPrompt (the flag is ignored).
  static void InstallClientCallbacks(TBRNServerSessionManager& session, bool withProgress);

  // The debugger's callbacks: they are called on the script's own thread
  // while this thread waits in WaitForDebugger for the request that
  // started or continued the script. Each sends its message (9004 pause or
  // error, 9005 end) to the client when send is set and waits for the
  // answer; the session wakes this thread afterwards (WakeDebugger).
  // Nothing is sent unless this thread waits for the debugger (a run that
  // pauses or ends while its session is dead, or while this thread serves
  // another request, reaches no client).
  void SendScriptNotification(int32_t line, const std::exception* error, bool atStatement,
                              bool send);
  void SendScriptState(bool stoppedOrFailed, bool send);
  // Before a request starts or continues a script: forgets a wake-up left
  // from before and lends the connection to the script's callbacks until
  // WaitForDebugger returns or CancelDebugger is called (this thread does
  // not use the connection meanwhile). Called on this thread.
  void ResetDebugger();
  // Waits without time-out until the script paused or ended (true), the
  // thread is terminated, or the client has gone (looked at as ClientGone
  // does; its connection is then closed). Once it returns no callback of
  // the script uses the connection. Called on this thread, inside the
  // request.
  bool WaitForDebugger();
  // Takes the connection back when the request fails before it waits.
  void CancelDebugger();
  // Ends WaitForDebugger. Any thread.
  void WakeDebugger() override;
  // Whether the connection is lent to a script's callbacks. Any thread.
  bool IsWaitingForDebugger() const { return debuggerWaiting_.load(std::memory_order_acquire); }
  // The session's script-pause and script-end callbacks wake whichever
  // thread is attached then. With report the client hears of both; without
  // it the run gets no pause callback, so it never pauses, and its end
  // only wakes the request. Precondition: the caller holds the session.
  static void InstallDebuggerCallbacks(TBRNServerSessionManager& session, bool report);
  static void ClearDebuggerCallbacks(TBRNServerSessionManager& session);

  // For the fuzz target and tests: serves one whole received request as the
  // connection loop does (unpack, dispatch, send the reply).
  void ProcessRequest(TBRNCommsRequest& request);

 protected:
  void ServeConnection() override;

  virtual void DoReceiveTimeout(bool& continueReceiving);
  virtual void DoSendProgress(int32_t bytes, int32_t percent);
  virtual void DoReceiveProgress(int32_t bytes, int32_t percent);
  // Whether DoSendProgress / DoReceiveProgress act on what they are given
  // now; while they do not, the transport takes no timings for them.
  virtual bool ListensToSendProgress() const;
  virtual bool ListensToReceiveProgress() const;
  // Raises 1102 "The client connection has been lost ('<message>')".
  [[noreturn]] virtual void DoConnectionLost(const std::string& message);
  // The transport's send waits for the client to take its bytes: marked,
  // so that a stop closes the connection under it; once the stop has come
  // the send is given up (and the connection closed) instead.
  virtual void DoSendWait(bool waiting, bool& giveUp);
  virtual void BeginConnection();
  virtual void EndConnection();

 private:
  friend class TBRNServerCommsManager;
  friend class TBRNServerRequest;

  // Connect and Reconnect: true when the session is attached.
  bool connectSession(TBRNServerRequest& request);
  bool reconnectSession(TBRNServerRequest& request);
  // Reads the fields of the connect and reconnect requests that describe
  // the client.
  void readClientFields(TBRNServerRequest& request, bool reconnect);
  // The refusals of both (1105, 1104); true when one was replied.
  bool refuseClient(TBRNServerRequest& request, int32_t operation);
  void refuse(TBRNServerRequest& request, int32_t operation, int32_t code,
              const std::string& message);
  void dispatchSessionRequest(TBRNServerRequest& request, bool nested);
  // Sends a callback message with code and waits for its answer; the answer
  // is left in request. False without an answer.
  bool callBack(std::unique_ptr<TBRNCommsRequest>& request);
  void logServerError(int32_t operation, const std::exception& error);
  // The transport cap for the session's login state.
  void updateMessageCap(bool loggedIn);
  // Milliseconds left for the first message; 0 once they are over.
  int32_t connectTimeLeft() const;
  // Milliseconds left to log in (from the accept); 0 once they are over.
  int32_t loginTimeLeft() const;
  // Milliseconds of the peer's since the accept: the time the server spent
  // serving the peer's requests does not count.
  int64_t peerElapsedMs() const;
  // While the login is pending, tells the engine whether the server serves
  // a whole request of the peer (true) or waits for the peer (false), and
  // keeps the time served out of the connect and login times.
  void pendingLoginServed(bool served);
  // Before the read of the peer's next message while the login is pending:
  // one already whole (read ahead, or in the socket) is the server's from
  // here, and is marked served while its bytes are still in the socket,
  // where a newcomer making room sees it whole until then; so it is never
  // counted as waiting for its peer once they have left the socket. One
  // still arriving is marked once read.
  void servedIfWhole();
  // Receives the next message into request; false (and the connection
  // closed) when none came.
  bool receiveRequest(std::unique_ptr<TBRNCommsRequest>& request);
  // The stop of the work this thread does for its connection (its lock
  // waits, the routines it runs): the engine stops, the thread is told to
  // end, or the client has gone.
  bool WaitStopRequested() override;

  TBRNServerEngineManager* engine_;
  std::atomic<int32_t> sessionId_{0};
  TBRNEvent debuggerEvent_;
  std::atomic<bool> debuggerWaiting_{false};
  // Held by a script's callback while it uses the lent connection, and by
  // WaitForDebugger when it takes the connection back.
  std::mutex debuggerUse_;
  std::unique_ptr<TBRNCompressionManager> compressionManager_;
  std::unique_ptr<TBRNServerCommsManager> transport_;
  // Guards the socket pointer that other threads may close.
  std::mutex connectionLock_;
  TBRNServerClientSocketWrapper* liveConnection_ = nullptr;
  // A request's handler runs, or replies of requests served wait to go
  // out (set before Terminated is read, and read by Terminate after
  // Terminated is set, so that either the request is not served or its
  // connection stays open for its reply); the thread waits for the answer
  // to a progress report or a login prompt; it waits for the answer to a
  // status or log message; a send waits for room. Each wait is marked
  // before Terminated is read, and the mark read by Terminate after it is
  // set: either the thread sees the stop, or the stop ends the wait.
  // Read by other threads.
  std::atomic<bool> servingRequest_{false};
  std::atomic<bool> progressWait_{false};
  std::atomic<bool> messageWait_{false};
  std::atomic<bool> sendWait_{false};
  // The request being served was cut by the stop (WorkEnds found it, or
  // its wait for the client was closed by it): its reply is not sent.
  // Atomic: a debugged script's thread may find the stop.
  std::atomic<bool> stopCut_{false};
  // Begins serving a received request: false (nothing to serve) once the
  // thread is told to end, whose replies held back then go out before the
  // connection closes. endServing after the request, served or not, once
  // no reply is held back.
  bool beginServing();
  void endServing();
  // Sends the replies held back, if any; a failure is left to the close.
  void flushHeldQuietly();
  // A callback message that carries nothing back (status or log): sent
  // and its answer waited for, unless the stop has come.
  void sendMessageCallback(int32_t code, const std::string& text);
  bool closeAfterReply_ = false;
  // The first message has been served (connect, reconnect or a refusal).
  bool firstMessageDone_ = false;
  // The connection counts among the engine's pending logins: from its start
  // until its session has a user logged in (or the connection ends).
  bool loginPending_ = false;
  int64_t clientVersion_ = 0;
  int32_t clientBuild_ = 0;
  std::string clientEdition_;
  std::string peerAddress_;
  std::string identity_;
  std::string sessionName_;
  std::string sessionDescription_;
  uint32_t clientThreadId_ = 0;
  bool encryptionRequested_ = false;
  int32_t currentRequestCode_ = 0;
  // ClientGone's answer once it found the client gone, and when it looks
  // at the socket next (steady clock, ms). Reset for each connection.
  std::atomic<bool> clientGone_{false};
  std::atomic<int64_t> nextClientCheckMs_{0};
  // Tick count when the connection began: the first message (Connect or
  // Reconnect) must be complete within the engine's ServerConnectTimeout.
  int32_t connectionStartTicks_ = 0;
  // Milliseconds the server spent serving the peer's requests while the
  // login was pending, and whether it serves one now (since
  // servingStartTicks_).
  int64_t servedMs_ = 0;
  bool serving_ = false;
  int32_t servingStartTicks_ = 0;
  // The first message was whole in the socket when the thread came to read
  // it: the time it waited unread was the server's, and its read is not
  // held to the connect time.
  bool firstMessageWaited_ = false;
  // Set by a successful reconnect until the next request of the session:
  // that request may be the one whose reply the client lost.
  bool firstRequestAfterReconnect_ = false;
  // The number the reconnecting client gave the request it sends first
  // (see TBRNServerRequestState::ServedRequests); 0 from a client that
  // numbers nothing, whose repeat is told by its bytes alone.
  int64_t resendNumber_ = 0;
  // The code and payload of the request being served (not nested), taken
  // before its handler runs: a callback answer is received into the same
  // message. Swapped with the session's kept request, so both buffers keep
  // their capacity.
  std::vector<uint8_t> requestBytes_;
  // The kept reply (kept_reply.cpp).
  void captureRequest(const TBRNCommsMemoryStream& message);
  // The kept reply is sent instead of running the captured request again
  // when it is the request the session served last; true when it was, or
  // when the request was served before but its reply is no longer kept
  // (it is refused then, never run twice).
  // named: the number the client gave the request (0: none).
  bool replayKeptReply(TBRNServerRequest& request, TBRNServerSessionManager& session,
                       int64_t named);
  // Keeps the captured request, numbered number, and the reply of request
  // (begun or not) as the session's last.
  void keepReply(TBRNServerRequest& request, TBRNServerSessionManager& session, int64_t number);
  // A Ping: what the session kept is forgotten, so that a request the
  // client repeats on purpose runs again.
  void forgetKeptReply(bool nested);
};

// Whether a connection that has no worker yet has its first message in:
// the whole of it, or a header the transport refuses (the worker answers
// that), or so many bytes that the rest might not fit the socket's buffer.
// Peeks only; for the listener's hold (see TBRNServerSocketWrapper), on the
// accept thread.
bool IsFirstMessageQueued(TBRNServerClientSocketWrapper& connection, int32_t maxMessageSize);

// Asks every connection thread of engine to end and closes its connection,
// so that they all wind down at once and a listener's Close only has to join
// them. Threads created afterwards are not affected. Any thread.
void StopServerThreads(const TBRNServerEngineManager* engine);

}  // namespace brn
