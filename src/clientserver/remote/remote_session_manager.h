#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clientserver/remote/remote_request_pipeline.h"
#include "clientserver/transport/comms_manager.h"
#include "clientserver/transport/session_request_codes.h"
#include "foundation/text/exception.h"
#include "sessions/engine_manager.h"
#include "sessions/engine_settings.h"

namespace brn {

class TBRNCachedUpdatesManager;
class TBRNClientSocket;
class TBRNCompressionManager;
class TBRNExprBuilder;
class TBRNExprParser;
class TBRNExprValidator;
class TBRNMemoryStream;
class TBRNRemoteExprEvaluator;
class TBRNRemoteSessionManager;
class TBRNThreadTimer;

// Callback codes the remote session answers itself (the session request
// codes it sends are in session_request_codes.h).
inline constexpr int32_t kBRNProgressCallbackCode = 9001;
inline constexpr int32_t kBRNStatusMessageCallbackCode = 9002;
inline constexpr int32_t kBRNLogMessageCallbackCode = 9003;
inline constexpr int32_t kBRNScriptStepCallbackCode = 9004;
inline constexpr int32_t kBRNScriptStateCallbackCode = 9005;
inline constexpr int32_t kBRNCallbackAnswerCode = 9999;

// The version, build and edition tag this client announces.
inline constexpr int64_t kBRNClientVersion = 21400;
inline constexpr int32_t kBRNClientBuild = 5;
inline constexpr const char* kBRNClientEdition = "BRNMZTRAQEL";

inline constexpr int32_t kBRNCannotConnectCode = 1100;
inline constexpr int32_t kBRNConnectionLostCode = 1101;
inline constexpr const char* kBRNReceiveTimedOut = "Timed out while receiving stream";
inline constexpr const char* kBRNReconnectionCancelled = "The reconnection was cancelled";

// One traced message. A request record has ReplyCode -1; a reply record
// keeps the RequestCode of the last request record.
class TBRNRemoteSessionTrace {
 public:
  virtual ~TBRNRemoteSessionTrace() = default;

  virtual void Assign(const TBRNRemoteSessionTrace& other);
  // Compares the numeric fields (the text is not compared).
  virtual bool IsEqual(const TBRNRemoteSessionTrace& other) const;
  // int64 Time, int32 Duration, Compression, RequestCode, ReplyCode, Size,
  // then Text with an int32 length prefix.
  virtual void SaveToStream(TBRNMemoryStream& stream) const;
  virtual void LoadFromStream(TBRNMemoryStream& stream);

  int64_t Time = 0;  // local timestamp in ms
  int32_t Duration = 0;
  int32_t Compression = 0;
  int32_t RequestCode = 0;
  int32_t ReplyCode = -1;
  int32_t Size = 0;
  std::string Text;
};

// The owner's handlers. They run on the thread of the operation (the ping
// timer's thread for a ping) with the session lock held.
using TBRNRemoteTimeoutEvent =
    std::function<void(TBRNRemoteSessionManager& sender, bool& stayConnected)>;
using TBRNRemoteProgressEvent =
    std::function<void(TBRNRemoteSessionManager& sender, int32_t numBytes, int32_t percentDone)>;
using TBRNRemoteTraceEvent =
    std::function<void(TBRNRemoteSessionManager& sender, const TBRNRemoteSessionTrace& trace)>;
using TBRNRemoteReconnectEvent =
    std::function<void(TBRNRemoteSessionManager& sender, bool& continueReconnect, bool& stopAsking)>;

// The session's own signature and encryption password (a copy of the
// engine's when created); they change only while the session is closed.
class TBRNRemoteSessionEngineManagerSettings : public TBRNLocalSessionEngineManagerSettings {
 public:
  using TBRNLocalSessionEngineManagerSettings::TBRNLocalSessionEngineManagerSettings;
};

// The transport of a remote session: time-outs, progress and broken
// connections go to the session.
class TBRNRemoteCommsManager : public TBRNCommsManager {
 public:
  TBRNRemoteCommsManager(TBRNEnvironment& environment, TBRNRemoteSessionManager& session,
                         TBRNCompressionManager& compressionManager,
                         const TBRNEngineManagerSettings& settings);

  void DoReceiveTimeout(bool& continueReceiving) override;
  void DoSendProgress(int32_t bytes, int32_t percent) override;
  void DoReceiveProgress(int32_t bytes, int32_t percent) override;
  bool ListensToSendProgress() const override;
  bool ListensToReceiveProgress() const override;
  // 1100 during the handshake; otherwise the session disconnects and 1101.
  void DoConnectionError(const std::string& message) override;

  TBRNRemoteSessionManager& Session;
};

// The client side of a session on a server: every session operation is one
// request on the session's connection. A lost connection is re-attached to
// the same server session (reconnect with the kept session ID), so the
// proxies' server handles stay valid.
//
// Threads: the operations run on the thread that uses the session; the ping
// runs on the ping timer's thread. Both take the session lock of the engine's
// session table first (the ping tries once and skips a busy session), so the
// messages of the one connection never interleave. The lock is not
// re-entrant: a TBRNRemoteCall must not be started while another is alive on
// the same thread.
class TBRNRemoteSessionManager : public TBRNEngineSessionManager {
 public:
  explicit TBRNRemoteSessionManager(TBRNEngineManager* engine);
  ~TBRNRemoteSessionManager() override;

  // Hooks called by the transport and by the operations.
  virtual void DoRemoteTimeout(bool& stayConnected);
  virtual void DoRemoteSendProgress(int32_t numBytes, int32_t percentDone);
  virtual void DoRemoteReceiveProgress(int32_t numBytes, int32_t percentDone);
  // Whether the two above pass anything on: the transport times a transfer
  // only when they do or the trace is on (it reports the transfer times),
  // and otherwise does not call them at all. A subclass that overrides one
  // of the two above overrides its partner here too.
  virtual bool ListensToRemoteSendProgress() const;
  virtual bool ListensToRemoteReceiveProgress() const;
  virtual void DoRemoteTrace(const TBRNRemoteSessionTrace& trace);
  // True when a handler answered.
  virtual bool DoRemoteReconnect(bool& continueReconnect, bool& stopAsking);
  // 1100 "A connection to the server at '<server>' cannot be established ('<message>')".
  [[noreturn]] virtual void RaiseCannotConnect(const std::string& message);
  // Silent: an EBRNAbortException with the text; otherwise the connection is
  // closed and 1101 "The connection to the server at '<server>' has been
  // lost ('<message>')".
  [[noreturn]] virtual void RaiseConnectionLost(const std::string& message, bool silent);
  virtual void OpenConnection();
  virtual void CloseConnection();

  void GetUserName(std::string& name) override;
  int32_t GetTicks() override;
  int32_t GetElapsedTicks(int32_t startTicks, int32_t stopTicks) override;
  void OpenSession(const std::string& identity, const std::string& sessionName,
                   const std::string& description) override;
  void CloseSession() override;
  void Login(const std::string& userName, const std::string& password) override;
  // Never raises.
  void Logout() override;
  void GetCollationName(int32_t collationId, std::string& name) override;
  TBRNDatabaseManager* OpenDatabase(const std::string& databaseName, uint8_t lockType) override;
  // Never raises; the proxy is freed and database cleared in every case.
  void CloseDatabase(TBRNDatabaseManager*& database) override;
  TBRNStoreManager* OpenStore(const std::string& storeName, uint8_t lockType,
                              bool localOnly) override;
  // Never raises; the proxy is freed and store cleared in every case.
  void CloseStore(TBRNStoreManager*& store) override;

  // The cached updates of this session's remote cursors, which live in a
  // private local session of the client: made and started at the first use
  // (a session whose cursors never cache pays nothing for it), stopped when
  // the connection closes. Session's thread only.
  TBRNCachedUpdatesManager& GetCachedUpdatesManager();

  // The tools that compile and evaluate the column expressions of this
  // session's remote cursors on the client. They live from CreateResources
  // to FreeResources, which runs only after every cursor of the session was
  // freed; calling them outside that span is misuse (std::logic_error).
  // Session's thread only.
  TBRNExprParser& GetExprParser() const;
  TBRNExprValidator& GetExprValidator() const;
  TBRNExprBuilder& GetExprBuilder() const;
  TBRNRemoteExprEvaluator& GetExprEvaluator() const;

  // Sends request code with the one int32 handle as its payload: the free
  // of a server object whose failure the caller ignores. The reply is read
  // only before the session's next message goes out (usually it has
  // arrived by then), so the caller does not wait for it; a connection lost
  // before the reply came is re-established and the free sent again, as for
  // any request. With hold the free does not go out alone: it goes in one
  // send with the session's next request (or before its next wait, such as
  // a ping's), and its reply is read first; when the connection breaks
  // then, the request is sent again alone and the free after it. A free
  // sent while another is held goes in the same send (a result's free, then
  // its statement's), and both replies are read later. Never raises.
  //
  // firstRows (Free Cursor of an execution's result only): the rows per
  // block of the First Row that was the cursor's first move, 0 when its
  // first move was anything else. Kept with the free while it is the last
  // request the session sent on this connection (see FreedResultAhead).
  void SendFree(int32_t code, int32_t handle, bool hold = false, int32_t firstRows = 0);

  // Whether the free of the result cursor serverHandle is the last request
  // sent (or held) on this connection, and no cursor of the session holds
  // that handle now: the rows per block of its first First Row, else 0.
  // Then the server holds nothing under serverHandle by the time it serves
  // the session's next request, and that request's reply may put only a
  // cursor it makes itself there: a First Row of serverHandle sent right
  // behind an execution can reach no other cursor of the session (it is
  // refused with 1103 when the result went elsewhere). Under the session
  // lock (inside a TBRNRemoteCall), after the connection was ensured.
  int32_t FreedResultAhead(int32_t serverHandle);
  // A remote cursor of the session has serverHandle. Session's thread only.
  bool HoldsServerCursor(int32_t serverHandle);
  // An object of the session that the free of code (Free Cursor, Free
  // Statement) would free has serverHandle; false for other codes.
  // Session's thread only.
  bool HoldsServerObject(int32_t code, int32_t serverHandle);
  // The handle of a result cursor the session freed ahead of this request
  // (see FreedResultAhead) that no cursor of the session holds, else 0: the
  // First Row of a new statement's first result may follow its execution
  // under that handle. Under the session lock, after the connection was
  // ensured.
  int32_t AnyFreedResultAhead();
  // See TBRNRemoteRequestPipeline::FreedAhead and KeepFreedAhead.
  TBRNRemoteRequestPipeline::TFreedAhead FreedAhead() const { return Pipeline.FreedAhead(); }
  void KeepFreedAhead(const TBRNRemoteRequestPipeline::TFreedAhead& kept) {
    Pipeline.KeepFreedAhead(kept);
  }
  // The remote cursors of the session alive now (made, not yet freed),
  // counted by the cursors themselves: with none, no cursor table needs a
  // walk. Session's thread only.
  int32_t LiveCursors = 0;
  // Counts the requests the session waited for; equal counts mean that no
  // request went between (a reply taken early is still current then).
  uint64_t GetRequestCount() const { return Pipeline.RequestCount(); }

  // Reconnects when the connection was lost (asking the reconnect handler,
  // unless pinging), and then pings, so that the server forgets the last
  // reply it kept: a request sent now is a new one. code: the request that
  // goes out next (0: unknown).
  void EnsureConnected(int32_t code = 0);

  // Connection settings (set before OpenSession).
  std::string RemoteAddress = "127.0.0.1";
  std::string RemoteHost;
  int32_t RemotePort = 12010;
  std::string RemoteService;
  // Ignored while connected.
  void SetRemoteEncryption(bool value);
  bool GetRemoteEncryption() const { return RemoteEncryption; }
  // 0-9; takes effect with the next message.
  void SetRemoteCompression(int32_t value);
  int32_t GetRemoteCompression() const { return RemoteCompression; }
  // Seconds; takes effect with the next message.
  void SetRemoteTimeout(int32_t value);
  int32_t GetRemoteTimeout() const { return RemoteTimeout; }
  void SetRemotePing(bool value);
  bool GetRemotePing() const { return RemotePing; }
  // Seconds.
  void SetRemotePingInterval(int32_t value);
  int32_t GetRemotePingInterval() const { return RemotePingInterval; }
  // Read by the ping thread as well; may be switched from any thread.
  std::atomic<bool> RemoteTrace{false};

  TBRNRemoteTimeoutEvent OnRemoteTimeout;
  TBRNRemoteProgressEvent OnRemoteSendProgress;
  TBRNRemoteProgressEvent OnRemoteReceiveProgress;
  TBRNRemoteTraceEvent OnRemoteTrace;
  TBRNRemoteReconnectEvent OnRemoteReconnect;

  int64_t GetServerVersion() const { return ServerVersion; }
  int32_t GetSessionID() const { return SessionID; }
  int32_t GetLockTries() const { return LockTries; }
  bool IsConnected() const { return Connected.load(); }
  bool IsLoggedIn() const { return LoggedIn.load(); }
  // The server name of the error texts: RemoteHost, else RemoteAddress.
  std::string GetServerName() const;
  // Lock tries for a reply time-out in seconds: 19 for 180 s, and at least
  // one for any time-out, so that every positive time-out works.
  static int32_t ComputeLockTries(int32_t remoteTimeout);

  std::unique_ptr<TBRNRemoteSessionEngineManagerSettings> SessionSettings;

  // A debug run's pause report (callback 9004) does not say whether the run
  // paused at a statement or reports the error that ended it; what follows
  // does: the run's end (9005) follows the error report within the same
  // request, the request's reply follows a pause. The report waits for
  // that: the end's callback sends it with atStatement false first, and the
  // script handle's requests that run the script (DebugScript, StepOver,
  // StepInto, Resume) send it with true once they returned. Nothing when no
  // report waits. On the application's thread, the session not locked.
  void ReportPendingScriptPause(bool atStatement);

 protected:
  friend class TBRNRemoteCall;
  friend class TBRNRemoteCommsManager;
  friend class TBRNRemoteRequestPipeline;

  void CreateResources();
  void FreeResources();
  void ConnectToServer();
  void ReconnectToServer();
  void DisconnectFromServer();
  // firstNumber: the number of the request sent first on the new
  // connection (0: a new one, numbered next).
  void ReconnectIfAllowed(int64_t firstNumber = 0);
  void AnswerCallback(TBRNCommsRequest& request);
  // Raises the error of a non-zero reply.
  void CheckReply(TBRNCommsRequest& request);
  void TraceRequest(TBRNCommsRequest& request, const std::string& text);
  void TraceReply(TBRNCommsRequest& request);
  void Ping();
  void StartPingTimer();
  void StopPingTimer();
  // Writes the connect (or reconnect) fields and handles the reply.
  void Handshake(bool reconnect);

  bool RemoteEncryption = false;
  int32_t RemoteCompression = 0;
  int32_t RemoteTimeout = 180;
  bool RemotePing = true;
  int32_t RemotePingInterval = 60;

  bool ResourcesCreated = false;
  int32_t LockTries = 19;
  // The pause report waiting for ReportPendingScriptPause.
  struct TPendingScriptPause {
    int32_t Line = 0;
    std::unique_ptr<EBRNException> Error;
  };
  std::unique_ptr<TPendingScriptPause> pendingScriptPause_;
  int32_t SessionID = 0;
  int64_t ServerVersion = 0;
  std::atomic<bool> Connected{false};
  std::atomic<bool> LoggedIn{false};
  bool StopAsking = false;
  std::atomic<bool> Pinging{false};
  std::string UserName;

  // The request pipelining: what is in flight besides the request waited
  // for, the request numbers, and the steps that send and receive (its
  // header has the state machine).
  TBRNRemoteRequestPipeline Pipeline{*this};
  std::unique_ptr<TBRNRemoteSessionTrace> Trace;
  std::unique_ptr<TBRNClientSocket> Socket;
  std::unique_ptr<TBRNCompressionManager> CompressionManager;
  std::unique_ptr<TBRNRemoteCommsManager> CommsManager;
  std::unique_ptr<TBRNThreadTimer> PingTimer;
  std::unique_ptr<TBRNCachedUpdatesManager> CachedUpdates;
  std::unique_ptr<TBRNExprParser> ExprParser;
  std::unique_ptr<TBRNExprValidator> ExprValidator;
  std::unique_ptr<TBRNExprBuilder> ExprBuilder;
  std::unique_ptr<TBRNRemoteExprEvaluator> ExprEvaluator;
};

// One remote operation: the session locked (LockTries tries of 10 ms, else
// 506), connected, a request of code begun; Execute sends it and checks the
// reply. The destructor returns the request and unlocks, however the
// operation ends. Used on the session's thread only.
class TBRNRemoteCall {
 public:
  // ensureConnected false: the connection is not re-established first
  // (the login, which follows the connect at once).
  TBRNRemoteCall(TBRNRemoteSessionManager& session, int32_t code, bool ensureConnected = true);
  ~TBRNRemoteCall();
  TBRNRemoteCall(const TBRNRemoteCall&) = delete;
  TBRNRemoteCall& operator=(const TBRNRemoteCall&) = delete;

  // The payload of the request, positioned after the header.
  TBRNCommsMemoryStream& Request();
  // Packs and sends the request, waits for its reply (answering the
  // server's callbacks), raises the error of a non-zero reply and returns
  // the reply's payload. text: what the trace shows of the request.
  TBRNCommsMemoryStream& Execute(const std::string& text = std::string());
  // Begins a request of code that Execute sends right behind this one, in
  // the same send (see SendRequestAndWait); its payload goes into the
  // stream returned. Before Execute, at most once.
  TBRNCommsMemoryStream& Follower(int32_t code);
  // After Execute (also when it raised the error of the reply): the reply
  // of the follower, nullptr when none came.
  TBRNCommsRequest* FollowerReply() const { return followerReply_.get(); }
  // The payload of the reply (after Execute).
  TBRNCommsMemoryStream& Reply();
  int64_t ServerVersion() const { return session_.ServerVersion; }
  TBRNRemoteSessionManager& Session() const { return session_; }

 private:
  TBRNRemoteSessionManager& session_;
  std::unique_ptr<TBRNCommsRequest> request_;
  std::unique_ptr<TBRNCommsRequest> reply_;
  std::unique_ptr<TBRNCommsRequest> follower_;
  std::unique_ptr<TBRNCommsRequest> followerReply_;
  bool locked_ = false;
};

}  // namespace brn
