#include "clientserver/server/server_session.h"

#include <exception>
#include <utility>
#include <vector>

#include "clientserver/server/server_engine_manager.h"
#include "foundation/locks/lockable.h"
#include "foundation/types/date_time.h"
#include "foundation/locks/log_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "metadata/config/config.h"
#include "metadata/config/users_roles.h"
#include "execution/handles/local_statement_manager.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/local/config_manager.h"
#include "sessions/local/session_snapshots.h"
#include "sessions/ddl/routine_manager.h"
#include "sessions/ddl/view_manager.h"
#include "storage/tables/schema_object_manager.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// The configuration's read lock for the lifetime of the object.
class TConfigReadScope {
 public:
  explicit TConfigReadScope(TBRNConfigManager& manager) : manager_(manager) { manager_.BeginRead(); }
  ~TConfigReadScope() { manager_.EndRead(); }
  TConfigReadScope(const TConfigReadScope&) = delete;
  TConfigReadScope& operator=(const TConfigReadScope&) = delete;

 private:
  TBRNConfigManager& manager_;
};

}  // namespace

// ---- Server session

TBRNServerSessionManager::TBRNServerSessionManager(TBRNServerEngineManager* engine)
    : TBRNMixedSessionManager(engine, true, true, true), serverEngine_(engine) {
  CreationTime = engine->Now();
  LastConnectTime = CreationTime;
  // The snapshot holds timestamps as the engine stores them (local time);
  // the times above are the engine clock's, which the sweep compares.
  const int64_t stamp = CurrentTimestamp(false);
  SessionInfo->Update([&](TBRNSessionInfo& info) {
    info.Created = stamp;
    info.LastConnected = stamp;
  });
}

TBRNServerSessionManager::~TBRNServerSessionManager() {
  // Leave the table first: a lookup may call DropConnection from another
  // thread until then.
  UnregisterFromEngine();
  {
    std::lock_guard<std::mutex> guard(threadMutex_);
    connectionThread_ = nullptr;
  }
  // A session freed while still open (the engine's stop frees every one)
  // closes here, not in the base destructor, so that the host hears seClose
  // for it as for any other session that goes.
  try {
    CloseSession();
  } catch (...) {
    // A destructor cannot report; the base destructor finishes the close.
  }
}

void TBRNServerSessionManager::OpenSession(const std::string& identity,
                                           const std::string& sessionName,
                                           const std::string& description) {
  if (Opened) return;
  TBRNLocalSessionManager::OpenSession(identity, sessionName, description);
  serverEngine_->DoServerSessionEvent(seOpen, this);
}

void TBRNServerSessionManager::RegisterSystemTables() {
  if (serverEngine_->IsStopping()) RaiseAbortException("The server is stopping");
  TBRNLocalSessionManager::RegisterSystemTables();
}

void TBRNServerSessionManager::CloseSession() {
  if (!Opened) return;
  try {
    TBRNLocalSessionManager::CloseSession();
  } catch (...) {
    serverEngine_->DoServerSessionEvent(seClose, this);
    throw;
  }
  serverEngine_->DoServerSessionEvent(seClose, this);
}

void TBRNServerSessionManager::Login(const std::string& userName, const std::string& password) {
  TBRNLocalSessionManager::Login(userName, password);
  serverEngine_->DoServerSessionEvent(seLogin, this);
}

void TBRNServerSessionManager::Logout() {
  if (!IsLoggedIn()) return;
  TBRNLocalSessionManager::Logout();
  serverEngine_->DoServerSessionEvent(seLogout, this);
}

void TBRNServerSessionManager::DropConnection() {
  std::lock_guard<std::mutex> guard(threadMutex_);
  if (connectionThread_ != nullptr) connectionThread_->CloseConnection();
}

void TBRNServerSessionManager::DoScriptPause(int32_t line, const std::exception* error,
                                             bool atStatement) {
  TBRNLocalSessionManager::DoScriptPause(line, error, atStatement);
  if (!atStatement) return;
  std::lock_guard<std::mutex> guard(threadMutex_);
  if (connectionThread_ != nullptr) connectionThread_->WakeDebugger();
}

void TBRNServerSessionManager::DoScriptEnd(int32_t first, int32_t second) {
  TBRNLocalSessionManager::DoScriptEnd(first, second);
  std::lock_guard<std::mutex> guard(threadMutex_);
  if (connectionThread_ != nullptr) connectionThread_->WakeDebugger();
}

bool TBRNServerSessionManager::DetachedWorkStopRequested() {
  if (serverEngine_->IsStopping()) return true;
  {
    std::lock_guard<std::mutex> guard(threadMutex_);
    if (connectionThread_ != nullptr) return false;
  }
  const int32_t expiration = serverEngine_->ServerDeadSessionExpiration;
  return expiration > 0 && (serverEngine_->Now() - detachedAt_.load()) / 1000 > expiration;
}

void TBRNServerSessionManager::FillLogEvent() {
  TBRNLocalSessionManager::FillLogEvent();
  if (LogEvent.Function == kBRNOperationConnectSession ||
      LogEvent.Function == kBRNOperationReconnectSession ||
      LogEvent.Function == kBRNOperationDisconnectSession) {
    LogEvent.Version = ClientVersion;
    LogEvent.Build = ClientBuild;
  }
  LogEvent.ThreadID = int32_t(GetClientThreadID());
  LogEvent.IPAddress = ClientAddress;
  LogEvent.Encrypted = Encrypted;
}

std::unique_ptr<TBRNConfigLockManager> TBRNServerSessionManager::CreateConfigLockManager() {
  return std::make_unique<TBRNServerConfigLockManager>(Config.get(), this, FileManager);
}

void TBRNServerSessionManager::DisconnectSession(int32_t sessionId) {
  if (sessionId == Handle) RaiseCannotDisconnectCurrent(sessionId);
  requireAdministratorFor("DISCONNECT SERVER SESSION %s", sessionId);
  if (!serverEngine_->DisconnectServerSession(sessionId)) RaiseSessionNotPresent(sessionId);
}

void TBRNServerSessionManager::RemoveSession(int32_t sessionId) {
  if (sessionId == Handle) RaiseCannotDisconnectCurrent(sessionId);
  requireAdministratorFor("REMOVE SERVER SESSION %s", sessionId);
  if (!serverEngine_->RemoveServerSession(sessionId)) RaiseSessionNotPresent(sessionId);
}

void TBRNServerSessionManager::requireAdministratorFor(const char* statement, int32_t sessionId) {
  // Another client's session is an administrator's to end; the check runs
  // for the user who logged in, also while the statement works as System.
  TBRNUser* user = UserStack.empty() ? CurrentUser : UserStack.front();
  if (user == nullptr || !IsAdministratorUser(user))
    RaiseAdminRequiredError(FormatText(statement, {IntegerToString(sessionId)}));
}

void TBRNServerSessionManager::RaiseSessionNotPresent(int32_t sessionId) {
  throw EBRNException(1107, FormatText("The session ID %s is no longer present on the server",
                                       {IntegerToString(sessionId)}));
}

void TBRNServerSessionManager::RaiseCannotDisconnectCurrent(int32_t sessionId) {
  throw EBRNException(1108,
                      FormatText("The current session ID %s cannot be disconnected or removed",
                                 {IntegerToString(sessionId)}));
}

void TBRNServerSessionManager::AttachThread(TBRNServerSessionThread* thread) {
  // A lost connection's detach is told before the new connection's attach.
  try {
    CompleteDetach();
  } catch (...) {
    // Only its log write failed: the attach goes on.
  }
  TBRNServerSessionThread* previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(threadMutex_);
    if (connectionThread_ == thread) return;
    previous = connectionThread_;
    connectionThread_ = thread;
    // The connection taken over no longer carries this session: its end
    // leaves the session to its new connection.
    if (previous != nullptr) {
      previous->SetSessionID(0);
      previous->CloseConnection();
    }
  }
  thread->SetSessionID(Handle);
  idleManagersReleased_ = false;
  ClientAddress = thread->GetPeerAddress();
  ClientVersion = thread->GetClientVersion();
  ClientBuild = thread->GetClientBuild();
  SetClientThreadID(thread->GetClientThreadID());
  Encrypted = thread->GetEncryptionRequested();
  LastConnectTime = serverEngine_->Now();
  const int64_t stamp = CurrentTimestamp(false);
  SessionInfo->Update([&](TBRNSessionInfo& info) {
    info.IPAddress = ClientAddress;
    info.LastConnected = stamp;
    info.Connected = true;
    info.Encrypted = Encrypted;
  });
  if (eventsParked_) {
    eventsParked_ = false;
    ResumeEvents();
  }
  WriteLogEvent(lcInformation, kBRNOperationConnectSession, 0, std::string());
  serverEngine_->DoServerSessionEvent(seConnect, this);
}

bool TBRNServerSessionManager::InTransaction() {
  int32_t position = 0;
  TBRNHandleObject* object = nullptr;
  while (Databases.NextObject(position, object)) {
    if (static_cast<TBRNLocalDatabaseManager*>(object)->InTransaction()) return true;
  }
  return false;
}

namespace {

// Whether database is open with its Exclusive lock (which keeps every other
// session and process out of it).
bool heldExclusively(TBRNHandleObject* object) {
  auto* database = dynamic_cast<TBRNLocalDatabaseManager*>(object);
  return database != nullptr && database->Opened && database->Database != nullptr &&
         (database->Database->GetHeldLocks() & LockTypeBit(ltExclusive)) != 0;
}

}  // namespace

bool TBRNServerSessionManager::HoldsLocks() {
  int32_t handle = 0;
  if (InTransaction() || Cursors.NextLive(handle) || Statements.NextLive(handle = 0) ||
      Procedures.NextLive(handle = 0) || Scripts.NextLive(handle = 0))
    return true;
  TBRNHandleObject* object = nullptr;
  for (handle = 0; Databases.NextObject(handle, object);)
    if (heldExclusively(object)) return true;
  return false;
}

void TBRNServerSessionManager::ReleaseLocks() {
  std::exception_ptr first;
  auto step = [&](auto&& work) {
    try {
      work();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  // In the order a database closing frees them: scripts, procedures and
  // statements first (a cursor they made and handed out outlives them, as
  // when the client frees them itself), then cursors.
  auto freeAll = [&](TBRNSessionHandleIndex& index, TBRNHandleObjects TBRNDatabaseManager::*table,
                     auto free) {
    for (int32_t handle = 0; index.NextLive(handle);) {
      const TBRNSessionHandleTarget target = index.GetTarget(handle);
      TBRNHandleObject* object = index.Find(handle);
      index.Retire(handle);
      if (object != nullptr) step([&] { free(*target.Database, table, object); });
    }
  };
  auto takeAndFree = [](TBRNDatabaseManager& database,
                        TBRNHandleObjects TBRNDatabaseManager::*table, TBRNHandleObject* object) {
    (database.*table).TakeObject(object).reset();
  };
  // A debugged script paused in the middle of its run is kept: its thread
  // waits inside it.
  if (!RequestState.ScriptActive.load()) freeAll(Scripts, &TBRNDatabaseManager::Scripts, takeAndFree);
  freeAll(Procedures, &TBRNDatabaseManager::Procedures, takeAndFree);
  freeAll(Statements, &TBRNDatabaseManager::Statements,
          [&](TBRNDatabaseManager& database, TBRNHandleObjects TBRNDatabaseManager::*table,
              TBRNHandleObject* object) {
            if (auto* local = dynamic_cast<TBRNLocalStatementManager*>(object)) {
              TBRNLocalStatementManager::FreeStatement(local);
            } else {
              takeAndFree(database, table, object);
            }
          });
  freeAll(Cursors, &TBRNDatabaseManager::Cursors, takeAndFree);
  // What the server kept of the freed cursors' rows goes with them.
  for (auto entry = RequestState.Cursors.begin(); entry != RequestState.Cursors.end();)
    entry = RequestState.EraseCursor(entry);
  // A database held exclusively is closed however often it was opened. Its
  // manager keeps its handle (a later open by the client gets it again),
  // but the client no longer has it open, so that until then every request
  // on the handle fails as invalid instead of reaching the database.
  TBRNHandleObject* object = nullptr;
  for (int32_t handle = 0; Databases.NextObject(handle, object);) {
    if (!heldExclusively(object)) continue;
    ClientDatabaseOpens.erase(handle);
    auto* database = static_cast<TBRNLocalDatabaseManager*>(object);
    step([&] {
      for (TBRNSessionHandleIndex* index : {&Scripts, &Procedures, &Statements, &Cursors})
        index->RemoveDatabase(database);
      database->CloseDatabase(true);
    });
  }
  if (first) std::rethrow_exception(first);
}

namespace {

// What the session list shows of a session whose connection went.
void showDisconnected(TBRNSessionInfoGuard& sessionInfo) {
  const int64_t stamp = CurrentTimestamp(false);
  sessionInfo.Update([&](TBRNSessionInfo& info) {
    info.LastConnected = stamp;
    info.Connected = false;
    info.Encrypted = false;
  });
}

// The manager lists of an open database, as its close visits them.
template <typename TVisit>
void forEachManagerList(TBRNLocalDatabaseManager& database, TVisit visit) {
  for (TBRNSchemaObjectManagers* list :
       {static_cast<TBRNSchemaObjectManagers*>(database.TableManagers.get()),
        static_cast<TBRNSchemaObjectManagers*>(database.ViewManagers.get()),
        static_cast<TBRNSchemaObjectManagers*>(database.RoutineManagers.get())})
    if (list != nullptr) visit(*list);
}

}  // namespace

void TBRNServerSessionManager::ReleaseIdleManagers() {
  if (idleManagersReleased_ || RequestState.ScriptActive.load() || InTransaction()) return;
  idleManagersReleased_ = true;
  std::exception_ptr first;
  TBRNHandleObject* object = nullptr;
  for (int32_t handle = 0; Databases.NextObject(handle, object);) {
    auto* database = dynamic_cast<TBRNLocalDatabaseManager*>(object);
    if (database == nullptr || !database->Opened) continue;
    database->ReleaseIdleStatements();
    forEachManagerList(*database, [&](TBRNSchemaObjectManagers& list) {
      std::vector<TBRNPrivilegedSchemaObject*> idle;
      int32_t position = 0;
      TBRNSchemaObjectManager* manager = nullptr;
      while (list.NextManager(position, manager))
        if (manager->GetUserCount() == 0) idle.push_back(manager->GetCatalogObject());
      // A failed close still frees the manager.
      for (TBRNPrivilegedSchemaObject* catalogObject : idle) {
        try {
          list.ReleaseManager(catalogObject);
        } catch (...) {
          if (!first) first = std::current_exception();
        }
      }
    });
  }
  if (first) std::rethrow_exception(first);
}

int32_t TBRNServerSessionManager::CountManagers() {
  int32_t count = 0;
  TBRNHandleObject* object = nullptr;
  for (int32_t handle = 0; Databases.NextObject(handle, object);) {
    auto* database = dynamic_cast<TBRNLocalDatabaseManager*>(object);
    if (database == nullptr || !database->Opened) continue;
    forEachManagerList(*database, [&](TBRNSchemaObjectManagers& list) {
      int32_t position = 0;
      TBRNSchemaObjectManager* manager = nullptr;
      while (list.NextManager(position, manager)) ++count;
    });
  }
  return count;
}

void TBRNServerSessionManager::DetachThread() {
  TBRNServerSessionThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> guard(threadMutex_);
    thread = connectionThread_;
  }
  if (thread == nullptr) {
    CompleteDetach();
    return;
  }
  const std::exception_ptr logFailure = logDisconnectAndParkEvents();
  {
    std::lock_guard<std::mutex> guard(threadMutex_);
    thread->CloseConnection();
    connectionThread_ = nullptr;
    detachPending_ = false;
  }
  LastConnectTime = serverEngine_->Now();
  detachedAt_.store(LastConnectTime);
  thread->SetSessionID(0);
  Encrypted = false;
  showDisconnected(*SessionInfo);
  serverEngine_->DoServerSessionEvent(seDisconnect, this);
  if (logFailure) std::rethrow_exception(logFailure);
}

std::exception_ptr TBRNServerSessionManager::logDisconnectAndParkEvents() {
  std::exception_ptr logFailure;
  try {
    WriteLogEvent(lcInformation, kBRNOperationDisconnectSession, 0, std::string());
  } catch (...) {
    logFailure = std::current_exception();
  }
  if (!eventsParked_) {
    eventsParked_ = true;
    SuspendEvents();
  }
  return logFailure;
}

void TBRNServerSessionManager::DetachLostConnection(TBRNServerSessionThread* thread) {
  {
    std::lock_guard<std::mutex> guard(threadMutex_);
    if (thread == nullptr || connectionThread_ != thread) return;
    thread->CloseConnection();
    connectionThread_ = nullptr;
    detachPending_ = true;
    detachedAt_.store(serverEngine_->Now());
  }
  thread->SetSessionID(0);
  showDisconnected(*SessionInfo);
}

void TBRNServerSessionManager::CompleteDetach() {
  {
    std::lock_guard<std::mutex> guard(threadMutex_);
    if (!detachPending_) return;
    detachPending_ = false;
  }
  const std::exception_ptr logFailure = logDisconnectAndParkEvents();
  LastConnectTime = detachedAt_.load();
  Encrypted = false;
  serverEngine_->DoServerSessionEvent(seDisconnect, this);
  if (logFailure) std::rethrow_exception(logFailure);
}

void* TBRNServerSessionManager::GetUserObject() const {
  std::lock_guard<std::mutex> guard(userObjectMutex_);
  return userObject_;
}

void TBRNServerSessionManager::SetUserObject(void* value) {
  std::lock_guard<std::mutex> guard(userObjectMutex_);
  userObject_ = value;
}

bool TBRNServerSessionManager::IsConnected() const {
  std::lock_guard<std::mutex> guard(threadMutex_);
  return connectionThread_ != nullptr;
}

bool TBRNServerSessionManager::IsAttachedTo(const TBRNServerSessionThread* thread) const {
  std::lock_guard<std::mutex> guard(threadMutex_);
  return connectionThread_ == thread;
}

TBRNServerSessionThread* TBRNServerSessionManager::GetConnectionThread() const {
  std::lock_guard<std::mutex> guard(threadMutex_);
  return connectionThread_;
}

// ---- System session

TBRNServerSystemSessionManager::TBRNServerSystemSessionManager(TBRNServerEngineManager* engine,
                                                               bool registerTables, bool locked)
    : TBRNMixedSessionManager(engine, locked, registerTables) {}

std::unique_ptr<TBRNConfigLockManager> TBRNServerSystemSessionManager::CreateConfigLockManager() {
  return std::make_unique<TBRNServerConfigLockManager>(Config.get(), this, FileManager);
}

bool TBRNServerSystemSessionManager::DoProgress(int32_t percentDone) {
  // The engine's stop is no cancel of the job's user: a cancel keeps what a
  // statement did so far, the stop undoes it as a kill would.
  if (stopRequested_.load()) RaiseAbortException("The server is stopping");
  return TBRNLocalSessionManager::DoProgress(percentDone);
}

void TBRNServerSystemSessionManager::BecomeSystemUser() {
  TConfigReadScope read(*ConfigManager);
  SetCurrentUser(Config->SystemUser);
}

void TBRNServerSystemSessionManager::SetCurrentUserByName(const std::string& userName) {
  TConfigReadScope read(*ConfigManager);
  SetCurrentUser(static_cast<TBRNUser*>(Config->Users->FindByName(userName, true)));
}

void TBRNServerSystemSessionManager::ClearCurrentUser() {
  SetCurrentUser(nullptr);
}

}  // namespace brn
