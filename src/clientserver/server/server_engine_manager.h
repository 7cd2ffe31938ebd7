#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/values/param_value.h"
#include "sessions/engine_manager.h"

namespace brn {

class TBRNCommsMemoryStream;
class TBRNServerSocket;
class TBRNServerSessionManager;
class TBRNServerSessionThread;
class TBRNServerSystemSessionManager;
class TBRNServerJobThread;
class TBRNStringsList;
class TBRNThreadTimer;

enum TBRNServerSessionEventType : uint8_t {
  seOpen = 0,
  seConnect = 1,
  seLogin = 2,
  seLogout = 3,
  seDisconnect = 4,
  seClose = 5
};

// A user-defined request (10000): its name and values, read and written back
// by the host's procedure callback, and who sent it: the session and the
// user logged in there (a request is only served once somebody is).
struct TBRNServerEngineManagerProcedure {
  std::string Name;
  TBRNParamValues Params;
  int32_t SessionID = 0;
  std::string UserName;
};

using TBRNServerSessionCallback =
    std::function<void(TBRNServerSessionEventType eventType, TBRNServerSessionManager* session)>;
using TBRNServerSessionLoginCallback = std::function<void(
    const std::string& userName, const std::string& userPassword, const std::string& processName,
    int32_t threadId, int64_t releaseNumber, int32_t buildNumber, bool& allowLogin)>;
using TBRNServerProcedureCallback =
    std::function<void(TBRNServerEngineManagerProcedure& procedure)>;

// The engine of a database server: the engine plus the listener, the server
// settings, the "LogManager" and "JobManager" system sessions, the
// dead-session sweep and the job scheduler.
//
// Threads: the settings below and the callbacks are set before Start and not
// changed while started. CreateServerSession, ReconnectServerSession,
// DisconnectServerSession, RemoveServerSession, IsAddressAllowed, GetUpTime,
// GetConnectedSessionCount, LogServerEvent, Now, the Do* callbacks, the job
// switches, SweepDeadSessions and ScheduleJobs may be called from several
// threads at once (connection threads, timer threads, the host's thread).
class TBRNServerEngineManager : public TBRNEngineManager {
 public:
  TBRNServerEngineManager();
  // Stops the engine first.
  ~TBRNServerEngineManager() override;

  // Log session, listener (505 when it cannot start), sweep timer, job
  // session, job timer. A start with the public default encryption password
  // logs a Warning.
  void DoStart() override;
  // Everything that works is told to stop before the stop waits for any of
  // it: the lock waits of the engine's threads end (GetStopFlag), running
  // jobs are told to stop (through their session's progress check), every
  // connection thread to end, and a sweep pass leaves at its next session.
  // Then the job timer goes off and the jobs are joined, the sweep goes off,
  // the listener is closed (every connection thread joined), the job and
  // log sessions are freed and every session is freed. Every step runs; the
  // first failure is raised at the end.
  void DoStop() override;
  // Under the job session's lock (506 when it cannot be had in time).
  void EnableJob(const std::string& name) override;
  void EnableAllJobs() override;
  void DisableJob(const std::string& name) override;
  void DisableAllJobs() override;
  bool IsJobEnabled(const std::string& name) override;

  virtual void DoServerSessionEvent(TBRNServerSessionEventType eventType,
                                    TBRNServerSessionManager* session);
  virtual void DoServerSessionLogin(const std::string& userName, const std::string& userPassword,
                                    const std::string& processName, int32_t threadId,
                                    int64_t releaseNumber, int32_t buildNumber, bool& allowLogin);
  virtual void DoServerProcedure(TBRNServerEngineManagerProcedure& procedure);

  // Creates, opens and attaches the session of a connect request whose first
  // eight fields the caller has read (request positioned at field 9). The
  // session is returned locked; on failure it is freed and the error passes.
  TBRNServerSessionManager* CreateServerSession(TBRNCommsMemoryStream& request,
                                                TBRNServerSessionThread* thread);
  // Takes a dead (or busy, then dropped) session over for thread: it must
  // match the thread's identity, session name, client thread ID and peer
  // address; an empty identity matches no session. Logs the takeover.
  // false when no such session.
  bool ReconnectServerSession(TBRNServerSessionThread* thread, int32_t sessionId);
  // At the end of a connection: detaches the session when it is still
  // attached to thread (any thread when thread is null), then frees it
  // when nobody logged in. Never raises (errors are logged, operation 6).
  bool DisconnectServerSession(int32_t sessionId, TBRNServerSessionThread* thread = nullptr);
  // Logout, detach, close and free. Never raises (errors logged, operation 7).
  bool RemoveServerSession(int32_t sessionId);
  // The request of thread that waits for a debug run of session sessionId
  // found its client gone: the session, when it is still in the table and
  // attached to thread, is detached from it without its lock, which the
  // run may hold (TBRNServerSessionManager::DetachLostConnection). Any
  // thread; never raises.
  void DetachLostConnection(int32_t sessionId, TBRNServerSessionThread* thread) noexcept;
  // At least one authorized pattern matches and no blocked one ("*" any run
  // of characters, case-insensitive); an empty authorized list allows nothing.
  bool IsAddressAllowed(const std::string& address) const;
  // Seconds since the listener started; -1 while not listening.
  int64_t GetUpTime();
  int32_t GetConnectedSessionCount();
  // The port the listener is bound to (the real one when ServerPort is 0);
  // 0 while not listening.
  uint16_t GetListeningPort();
  // One pass of the dead-session sweep (the sweep timer calls it): a dead
  // session goes when more than ServerMaxDeadSessions are dead or it has
  // been dead ServerDeadSessionExpiration seconds. One that holds locks
  // (TBRNServerSessionManager::HoldsLocks) and has been dead
  // kDeadLocksGraceMs gives them back so that they do not stop everyone
  // else: in a transaction it goes, rolled back as a killed local process's
  // would be; otherwise its cursors, statements, procedures and scripts are
  // freed (ReleaseLocks) and the session keeps waiting for its client.
  // Any dead session kept that long also frees the table, view and routine
  // managers nothing uses (ReleaseIdleManagers), which its client's next
  // statement opens again.
  // The timer runs every ServerDeadSessionInterval seconds, but at least
  // every kDeadLocksSweepMs. A pass leaves once the engine stops.
  void SweepDeadSessions();
  static constexpr int64_t kDeadLocksGraceMs = 1000;
  static constexpr int32_t kDeadLocksSweepMs = 500;
  // One pass of the job scheduler (the job timer calls it).
  void ScheduleJobs();
  // Writes an event through the "LogManager" session; nothing while there is
  // none. Never raises.
  void LogServerEvent(int32_t category, int32_t operation, int32_t errorCode,
                      const std::string& message);
  // Milliseconds of the injected clock (Clock), else of the system clock.
  int64_t Now() const;
  // From the start of DoStop to its end: no new connection is served, no
  // new session is created, and a session still being opened is closed
  // again before its tables are registered, so that Stop waits only for
  // work already under way. Any thread.
  bool IsStopping() const { return stopping_.load(std::memory_order_acquire); }
  // The flag behind IsStopping, under which the engine's own threads
  // (connections, the sweep, the scheduler, jobs) wait for their locks
  // (TBRNLockWaitStopScope): a stop ends their lock waits with the lock
  // error instead of waiting for them to run out.
  const std::atomic<bool>& GetStopFlag() const { return stopping_; }
  // Counts thread's connection as served but not logged in. Room is made
  // rather than the newcomer refused, so that peers that never log in
  // cannot lock out a client that does: with ServerMaxPendingLogins or more
  // pending, the one that has waited longest for its peer (up to
  // kPendingLoginOverdueClosedPerNewcomer of them) is closed when it has
  // waited kPendingLoginGraceMs (a prompt login is done long before), and
  // with kPendingLoginHardFactor times as many the one that has waited
  // longest is closed whatever its wait (what peers that never log in can
  // hold stays bounded). Only the peer's time counts: a connection whose
  // request the server is serving (see SetPendingLoginServed) or has
  // received whole but not read yet is never closed to make room, and the
  // time the server took does not count towards its wait, however slowly a
  // loaded server serves it. Begins thread's wait for its peer. Any thread.
  void BeginPendingLogin(TBRNServerSessionThread* thread);
  // Thread's pending connection has a whole request of its peer that the
  // server serves (served true: its wait for the peer pauses), or waits for
  // its peer again (false: its next request, or the answer to a callback
  // of the request being served). Nothing when the connection is not
  // counted. Any thread.
  void SetPendingLoginServed(TBRNServerSessionThread* thread, bool served);
  // Thread's connection logged in or ended (nothing when it is not counted,
  // having been closed to make room). Any thread.
  void EndPendingLogin(TBRNServerSessionThread* thread);
  static constexpr int64_t kPendingLoginGraceMs = 5000;
  static constexpr int32_t kPendingLoginHardFactor = 8;
  static constexpr int32_t kPendingLoginOverdueClosedPerNewcomer = 2;
  int32_t GetPendingLoginCount() const { return pendingLogins_.load(std::memory_order_acquire); }
  // Connections held by the listener waiting for their first message; 0
  // while not listening.
  int32_t GetHeldConnectionCount();
  // Connection threads alive (serving or cached); 0 while not listening.
  int32_t GetConnectionThreadCount();

  std::string ServerName = "BRNSrvr";
  std::string ServerDescription = "Brindle Server";
  std::string ServerAddress;
  int32_t ServerPort = 12010;
  int32_t ServerThreadCacheSize = 10;
  int32_t ServerSessionTimeout = 180;
  int32_t ServerDeadSessionInterval = 30;
  int32_t ServerDeadSessionExpiration = 300;
  int32_t ServerMaxDeadSessions = 64;
  std::unique_ptr<TBRNStringsList> ServerAuthorizedAddresses;
  std::unique_ptr<TBRNStringsList> ServerBlockedAddresses;
  bool ServerEncryptedOnly = false;
  std::string ServerJobCategory;
  // Off: the scheduler starts nothing.
  bool ServerRunJobs = true;
  // Transport cap of a message before and after login.
  int32_t ServerMaxLoginMessageSize = 64 * 1024;
  int32_t ServerMaxMessageSize = 256 * 1024 * 1024;
  // Seconds a new connection has to send a complete Connect or Reconnect.
  int32_t ServerConnectTimeout = 10;
  // Seconds from its accept a connection has to log in; pings do not
  // extend it. A session not logged in by then loses its connection (and,
  // having no user, is freed).
  int32_t ServerLoginTimeout = 30;
  // Connections served by a thread whose session has not logged in yet; one
  // more is closed at once, before it gets a session.
  int32_t ServerMaxPendingLogins = 64;
  // Connections held silent (no first message yet, no thread); a new one
  // beyond it closes the oldest.
  int32_t ServerMaxHeldConnections = 256;
  // Milliseconds between scheduler passes; 0 stops the timer (tests call
  // ScheduleJobs themselves).
  int32_t JobTimerInterval = 60000;
  // Whether the sweep timer runs (tests call SweepDeadSessions themselves).
  bool SweepTimerEnabled = true;
  // Milliseconds since the epoch; unset: the system clock.
  std::function<int64_t()> Clock;

  // Runs in DoStart on the starting thread once the engine can serve local
  // sessions, before the listener opens: what must hold before the first
  // client is accepted (the administrator's password). A failure fails the
  // start, and nothing listens.
  std::function<void()> BeforeListen;
  // Runs on a connection thread after each request it has read, served or
  // not, before it reads the next: where a test holds the thread between
  // two requests of its client. Unset in a server.
  std::function<void(TBRNServerSessionThread& thread)> AfterRequest;

  TBRNServerSessionCallback OnServerSessionEvent;
  TBRNServerSessionLoginCallback OnServerSessionLogin;
  TBRNServerProcedureCallback OnServerProcedure;

  TBRNServerSystemSessionManager* GetLogSession() const { return logSession_.get(); }
  TBRNServerSystemSessionManager* GetJobSession() const { return jobSession_.get(); }

 private:
  friend class TBRNServerJobThread;

  // The job's key in the running and unpreparable sets.
  static std::string jobKey(const std::string& name);
  void jobEnded(const std::string& name, bool unpreparable);
  // Runs work on the job session under its lock (506 when it stays busy);
  // nothing when the engine is not started.
  template <typename TWork>
  void withJobSession(TWork work);
  std::unique_ptr<TBRNServerSystemSessionManager> openSystemSession(const std::string& name,
                                                                    const std::string& description);
  void startListener();
  void stopListener();
  // Tells every running job to stop, without waiting.
  void requestJobsStop();
  void stopJobs();
  void reapJobThreads(bool all);
  // Logout and close (errors logged, operation 7), then frees the session,
  // which the caller holds locked.
  void freeServerSession(TBRNServerSessionManager* session, bool detach);
  // Closes a session that is still open (errors logged, operation 7) before
  // its caller takes it out of the table. Every session is closed while it
  // still holds its ID: the ID names the folder of the files it keeps in
  // memory, and once free it goes to the next session, whose files this
  // close would otherwise delete and write under that session's open.
  void closeBeforeFreeing(TBRNServerSessionManager* session) noexcept;

  std::atomic<bool> stopping_{false};
  std::atomic<int32_t> pendingLogins_{0};
  // The connections counted in pendingLogins_, oldest first, with the time
  // they have waited for their peer; under pendingMutex_.
  struct TPendingLogin {
    TBRNServerSessionThread* Thread;
    // Milliseconds of the waits for the peer that have ended.
    int64_t WaitedMs;
    // Steady-clock milliseconds when the current wait for the peer began;
    // kPendingLoginServed while the server serves a request of the peer.
    int64_t WaitingSinceMs;
  };
  static constexpr int64_t kPendingLoginServed = -1;
  std::mutex pendingMutex_;
  std::deque<TPendingLogin> pending_;
  std::unique_ptr<TBRNServerSocket> listener_;
  std::atomic<int64_t> listenerStartTime_{0};
  std::atomic<bool> listening_{false};
  std::unique_ptr<TBRNThreadTimer> sweepTimer_;
  std::unique_ptr<TBRNThreadTimer> jobTimer_;
  std::unique_ptr<TBRNServerSystemSessionManager> logSession_;
  std::mutex logMutex_;
  // Guards jobSession_ (the pointer): the scheduler and the job switches
  // hold it briefly; Stop takes it only to free the session, never while it
  // waits for job threads.
  std::mutex jobSessionMutex_;
  std::unique_ptr<TBRNServerSystemSessionManager> jobSession_;
  // Job threads, joined by the scheduler once finished and all at stop, and
  // the jobs' marks by upper-case name; under jobThreadsMutex_.
  std::mutex jobThreadsMutex_;
  std::vector<std::unique_ptr<TBRNServerJobThread>> jobThreads_;
  std::set<std::string> runningJobs_;
  std::set<std::string> unpreparableJobs_;
  std::mutex sweepMutex_;
};

}  // namespace brn
