/*
 * Keeps one process-wide engine instance behind any number of TBRNEngine components. The first
 * component constructed creates the instance and the last one destroyed frees it. Every property
 * accessor on a component reads or writes the shared instance's fields. While the engine is
 * stopped, settings live only on the instance; start() copies them into the engine manager, and
 * the server fields too when the type is server, just before starting it. The instance also keeps
 * a session registry and a session-number bitmap under one recursive lock. It relays
 * server-session events, logins and procedure calls to the handlers registered through the
 * components.
 */
#include "clientserver/components/engine_component.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "clientserver/components/component_error.h"
#include "foundation/text/guarded_setter.h"
#include "clientserver/components/param_conversion.h"
#include "clientserver/components/session_component.h"
#include "clientserver/server/server_session.h"
#include "execution/engine_execution.h"
#include "foundation/text/collation.h"
#include "foundation/text/environment.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "foundation/text/string_list.h"
#include "sessions/engine_manager.h"
#include "sessions/engine_settings.h"

namespace brn {

namespace {

// The process's instance and the number of engine components over it. Only
// the controlling thread creates and frees engine components, and only it
// touches the owner; server threads may read the instance pointer, a view
// of what the owner holds.
std::unique_ptr<TBRNEngineInstance> gInstanceOwner;
// Null before the first component exists and after the last one is freed. TBRNEngine::GetInstance
// dereferences it directly, so component methods rely on at least one live component.
std::atomic<TBRNEngineInstance*> gInstance{nullptr};
// Raised only after a constructor has dealt with the instance. A design-time constructor therefore
// reads 1 when exactly one other component exists.
std::atomic<int32_t> gEngineCount{0};

// Lowest value SetMaxLogFileSize stores; smaller requests are raised to it.
constexpr int32_t kMinMaxLogFileSize = 262144;
// The default from ResetSettings, with all three category bits set.
constexpr TBRNLogCategories kAllLogCategories = TBRNLogCategories(
    LogCategoryBit(lcInformation) | LogCategoryBit(lcWarning) | LogCategoryBit(lcError));
// Looked up by FindSession when the requested name is empty or only blanks.
constexpr const char* kDefaultSessionName = "Default";
// Milliseconds since 1970 to the platform date (whose day 25569 is
// 1970-01-01).
constexpr double kUnixEpochDay = 25569.0;
// 24 × 60 × 60 × 1000.
constexpr double kMsPerDay = 86400000.0;

// For example, ms = 0 gives 25569.0, and ms = 129600000 gives 25569 + 1.5 = 25570.5, which is noon
// on the following day. The fraction carries the time of day.
TDateTime unixMsToDateTime(int64_t ms) {
  return kUnixEpochDay + double(ms) / kMsPerDay;
}

std::string trimTrailingBlanks(const std::string& text) {
  return TrimTrailingChar(text, ' ');
}

// Trailing blanks are trimmed and case is ignored, so a registered name "Main  " matches a lookup
// of "main".
bool namesEqual(const std::string& a, const std::string& b) {
  return TextEqualsIgnoreCase(trimTrailingBlanks(a), trimTrailingBlanks(b));
}

// Clearing first makes the destination an exact, same-order copy; an empty source leaves it empty.
void copyList(const TStringList& from, TBRNStringsList& to) {
  to.Clear();
  for (const std::string& line : from.Items()) to.Add(line);
}

}  // namespace

// ---- The instance

TBRNEngineInstance::TBRNEngineInstance() : engineManager_(std::make_unique<TBRNEngineManager>()) {
  // Whichever engine the application makes, its sessions run statements.
  InstallExecution();
  // ResetSettings needs engineManager_ to exist already. It reads the manager's Environment for
  // TempTablesPath, and SetEngineType keeps the manager when the type already matches.
  ResetSettings();
}

TBRNEngineInstance::~TBRNEngineInstance() {
  try {
    // Stopping runs the stop handlers and disconnects the registered sessions while they are still
    // in the registry.
    SetActive(false);
  } catch (...) {
    // Nowhere to report a failed stop while the instance goes; the engine
    // manager's own destructor stops what is left.
  }
  // The lock is held across the deletions, so no other thread can register or look up a session
  // while they are being freed.
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  // Last first; each leaves the registry before it is freed (it no longer
  // finds this instance to leave it itself).
  while (!sessions_.empty()) {
    TBRNSession* session = sessions_.back();
    sessions_.pop_back();
    delete session;
  }
}

// Returns null when no engine component exists.
TBRNEngineInstance* TBRNEngineInstance::Get() {
  return gInstance.load();
}

bool TBRNEngineInstance::GetActive() const {
  return engineManager_->Active.load();
}

// The static_cast depends on SetEngineType building a TBRNServerEngineManager exactly when the
// type is etServer. A client engine yields null.
TBRNServerEngineManager* TBRNEngineInstance::GetServerEngineManager() const {
  return EngineType == etServer ? static_cast<TBRNServerEngineManager*>(engineManager_.get())
                                : nullptr;
}

// Called by the setters before they change a setting, so settings cannot change under a running
// engine.
void TBRNEngineInstance::CheckNotStarted() const {
  if (GetActive()) DatabaseError(kBRNEngineStartedMessage);
}

void TBRNEngineInstance::CheckStarted() const {
  if (!GetActive()) DatabaseError(kBRNEngineNotStartedMessage);
}

// Restores every setting to its default and clears five of the event slots.
void TBRNEngineInstance::ResetSettings() {
  // Comes first because it may replace engineManager_, and TempTablesPath below reads from that
  // manager. If the engine is active and the type differs, CheckNotStarted reports it.
  SetEngineType(etClient);
  UseLocalSessionEngineSettings = false;
  StoreActive = true;
  Signature = kBRNDefaultSignature;
  EncryptionPassword = kBRNDefaultEncryptionPassword;
  LargeFileSupport = false;
  ExclusiveFileAccess = false;
  StandardNullBehavior = true;
  ConfigMemory = false;
  ConfigPath.clear();
  ConfigName = "BRNConfig";
  ConfigExtension = ".BRNCfg";
  LockExtension = ".BRNLck";
  LogExtension = ".BRNLog";
  MaxLogFileSize = 1048576;
  LogCategories = kAllLogCategories;
  CatalogName = "BRNDatabase";
  CatalogExtension = ".BRNCat";
  BackupExtension = ".BRNBkp";
  UpdateExtension = ".BRNUpd";
  TableExtension = ".BRNTbl";
  TableIndexExtension = ".BRNIdx";
  TableBlobExtension = ".BRNBlb";
  TablePublishExtension = ".BRNPbl";
  TempTablesPath = engineManager_->Environment->GetTempPath();
  ShowUserPasswords = true;
  ShowDatabaseCatalogVersions = true;
  ServerName = "BRNSrvr";
  ServerDescription = "Brindle Server";
  ServerAddress.clear();
  ServerPort = 12010;
  ServerThreadCacheSize = 10;
  ServerEncryptedOnly = false;
  ServerSessionTimeout = 180;
  ServerDeadSessionInterval = 30;
  ServerDeadSessionExpiration = 300;
  ServerMaxDeadSessions = 64;
  // The default authorized list holds the single entry "*".
  ServerAuthorizedAddresses.Assign(std::vector<std::string>{"*"});
  ServerBlockedAddresses.Clear();
  ServerRunJobs = true;
  ServerJobCategory.clear();
  // Empty events convert to false, so notify skips them.
  BeforeStart = {};
  BeforeStop = {};
  AfterStart = {};
  AfterStop = {};
  OnServerSessionEvent = {};
}

void TBRNEngineInstance::SetEngineType(TBRNEngineType value) {
  // Returns without a change when the type is unchanged. The null test lets a call rebuild the
  // manager if an earlier replacement threw after the reset and left none.
  if (value == EngineType && engineManager_ != nullptr) return;
  CheckNotStarted();
  // The old manager is freed before the new one is built, and the new one starts with default
  // settings until copySettings runs.
  engineManager_.reset();
  EngineType = value;
  if (value == etServer) {
    auto server = std::make_unique<TBRNServerEngineManager>();
    // The lambdas capture the instance. The manager that stores them is owned by engineManager_,
    // so it is destroyed no later than the instance.
    server->OnServerSessionEvent = [this](TBRNServerSessionEventType eventType,
                                          TBRNServerSessionManager* session) {
      serverSessionEvent(eventType, session);
    };
    // allowLogin is passed through by reference, so the handler's decision reaches the server.
    server->OnServerSessionLogin =
        [this](const std::string& userName, const std::string& userPassword,
               const std::string& processName, int32_t threadId, int64_t releaseNumber,
               int32_t buildNumber, bool& allowLogin) {
          serverSessionLogin(userName, userPassword, processName, threadId, releaseNumber,
                             buildNumber, allowLogin);
        };
    server->OnServerProcedure = [this](TBRNServerEngineManagerProcedure& request) {
      serverProcedure(request);
    };
    engineManager_ = std::move(server);
  } else {
    engineManager_ = std::make_unique<TBRNEngineManager>();
  }
}

void TBRNEngineInstance::SetActive(bool value) {
  // Returns early when the state already matches, so the start and stop handlers fire only on real
  // transitions.
  if (value == GetActive()) return;
  if (value) {
    start();
  } else {
    stop();
  }
}

// Sender is the component that registered the handler, or null after forgetSender.
void TBRNEngineInstance::notify(const TBRNEngineEvent<TNotifyEvent>& event) {
  if (event) event.Handler(event.Sender);
}

// Runs just before Start, so the manager sees the instance's settings as they stand at that
// moment. The server block is skipped for a client engine.
void TBRNEngineInstance::copySettings() {
  TBRNEngineManagerSettings& settings = *engineManager_->Settings;
  settings.SetSignature(Signature);
  settings.SetEncryptionPassword(EncryptionPassword);
  settings.SetLargeFileSupport(LargeFileSupport);
  settings.SetExclusiveFileAccess(ExclusiveFileAccess);
  settings.SetStandardNullBehavior(StandardNullBehavior);
  settings.SetConfigMemory(ConfigMemory);
  settings.SetConfigPath(ConfigPath);
  settings.SetConfigName(ConfigName);
  settings.SetConfigExtension(ConfigExtension);
  settings.SetLockExtension(LockExtension);
  settings.SetLogExtension(LogExtension);
  settings.SetMaxLogFileSize(MaxLogFileSize);
  settings.SetLogCategories(LogCategories);
  settings.SetCatalogName(CatalogName);
  settings.SetCatalogExtension(CatalogExtension);
  settings.SetBackupExtension(BackupExtension);
  settings.SetUpdateExtension(UpdateExtension);
  settings.SetTableExtension(TableExtension);
  settings.SetTableIndexExtension(TableIndexExtension);
  settings.SetTableBlobExtension(TableBlobExtension);
  settings.SetTablePublishExtension(TablePublishExtension);
  settings.SetTempTablesPath(TempTablesPath);
  settings.SetShowUserPasswords(ShowUserPasswords);
  settings.SetShowDatabaseCatalogVersions(ShowDatabaseCatalogVersions);
  TBRNServerEngineManager* server = GetServerEngineManager();
  if (server == nullptr) return;
  server->ServerName = ServerName;
  server->ServerDescription = ServerDescription;
  server->ServerSessionTimeout = ServerSessionTimeout;
  server->ServerDeadSessionInterval = ServerDeadSessionInterval;
  server->ServerDeadSessionExpiration = ServerDeadSessionExpiration;
  server->ServerMaxDeadSessions = ServerMaxDeadSessions;
  // copyList clears the server's list first, so entries removed since the last start do not
  // linger.
  copyList(ServerAuthorizedAddresses, *server->ServerAuthorizedAddresses);
  copyList(ServerBlockedAddresses, *server->ServerBlockedAddresses);
  server->ServerRunJobs = ServerRunJobs;
  server->ServerJobCategory = ServerJobCategory;
  server->ServerAddress = ServerAddress;
  server->ServerPort = ServerPort;
  server->ServerThreadCacheSize = ServerThreadCacheSize;
  server->ServerEncryptedOnly = ServerEncryptedOnly;
}

// BeforeStart runs outside the try, so if it throws, nothing else runs and no stop handlers fire.
// A std::exception from copying, Start or AfterStart fires BeforeStop and AfterStop, then is
// rethrown as EBRNError. Exceptions of other types pass through without the stop handlers.
void TBRNEngineInstance::start() {
  notify(BeforeStart);
  try {
    copySettings();
    engineManager_->Start();
    notify(AfterStart);
  } catch (const std::exception& error) {
    // The error is captured before the stop handlers run. Callers always see EBRNError, whatever
    // std::exception type was thrown.
    EBRNError failure(error);
    notify(BeforeStop);
    notify(AfterStop);
    throw failure;
  }
}

void TBRNEngineInstance::stop() {
  notify(BeforeStop);
  {
    // The mutex is recursive, so a session that calls RemoveSession on this thread while
    // disconnecting can take the lock again.
    std::lock_guard<std::recursive_mutex> guard(registryLock_);
    // A copy: a session may leave the registry while it disconnects.
    std::vector<TBRNSession*> sessions = sessions_;
    // Newest first, the reverse of registration order.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) (*it)->SetConnected(false);
  }
  // Runs after every registered session has been told to disconnect.
  engineManager_->Stop();
  notify(AfterStop);
}

void TBRNEngineInstance::serverSessionEvent(TBRNServerSessionEventType eventType,
                                            TBRNServerSessionManager* session) {
  // With no handler set, no record is built.
  if (!OnServerSessionEvent) return;
  // A record of this call's own: handlers run on many server threads.
  TBRNServerSession record;
  record.SessionID = session->Handle;
  record.SessionName = session->SessionName;
  record.SessionDescription = session->SessionDescription;
  // CreationTime and LastConnectTime are milliseconds since 1970, converted to the platform date.
  record.CreatedOn = unixMsToDateTime(session->CreationTime);
  record.LastStateChangeOn = unixMsToDateTime(session->LastConnectTime);
  record.Connected = session->IsConnected();
  record.Encrypted = session->Encrypted;
  record.ClientAddress = session->ClientAddress;
  session->GetUserName(record.UserName);
  record.ProcessName = session->Identity;
  // Whatever value userObject holds after the handler returns is stored back on the session, so a
  // per-session object carries over from one event to the next.
  void* userObject = session->GetUserObject();
  OnServerSessionEvent.Handler(OnServerSessionEvent.Sender, eventType, record, userObject);
  session->SetUserObject(userObject);
}

void TBRNEngineInstance::serverSessionLogin(const std::string& userName,
                                            const std::string& userPassword,
                                            const std::string& processName, int32_t threadId,
                                            int64_t releaseNumber, int32_t buildNumber,
                                            bool& allowLogin) {
  // Defaults to true, so every login is allowed unless a handler sets it to false.
  allowLogin = true;
  if (OnServerSessionLogin) {
    OnServerSessionLogin.Handler(OnServerSessionLogin.Sender, userName, userPassword, processName,
                                 threadId, releaseNumber, buildNumber, allowLogin);
  }
}

// With no handler set, the request is left untouched. Otherwise the handler works on a
// TBRNServerProcedure wrapper, and UpdateRequest runs on that wrapper once the handler returns. If
// the handler throws, UpdateRequest is skipped.
void TBRNEngineInstance::serverProcedure(TBRNServerEngineManagerProcedure& request) {
  if (!OnServerProcedure) return;
  TBRNServerProcedure procedure(request);
  OnServerProcedure.Handler(OnServerProcedure.Sender, procedure);
  procedure.UpdateRequest();
}

// Called when a component that is not the last one goes away. Its handlers stay registered, but
// their Sender becomes null, so they are never handed the freed component.
void TBRNEngineInstance::forgetSender(TComponent* sender) {
  // A generic lambda, because the seven events have different handler types.
  auto forget = [sender](auto& event) {
    if (event.Sender == sender) event.Sender = nullptr;
  };
  forget(BeforeStart);
  forget(BeforeStop);
  forget(AfterStart);
  forget(AfterStop);
  forget(OnServerSessionEvent);
  forget(OnServerSessionLogin);
  forget(OnServerProcedure);
}

// ---- Session registry

void TBRNEngineInstance::AddSession(TBRNSession* session) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  // Duplicates are not checked; RemoveSession erases only the first match.
  sessions_.push_back(session);
}

void TBRNEngineInstance::RemoveSession(TBRNSession* session) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  auto found = std::find(sessions_.begin(), sessions_.end(), session);
  // A session that is not registered is ignored.
  if (found != sessions_.end()) sessions_.erase(found);
}

TBRNSession* TBRNEngineInstance::FindSession(const std::string& name) {
  // "  " is looked up as "Default", while "Main " keeps its blanks and still matches "MAIN"
  // through namesEqual. The first match in registration order wins.
  const std::string wanted = trimTrailingBlanks(name).empty() ? kDefaultSessionName : name;
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  for (TBRNSession* session : sessions_)
    if (namesEqual(session->GetSessionName(), wanted)) return session;
  return nullptr;
}

TBRNSession* TBRNEngineInstance::GetSession(const std::string& name) {
  TBRNSession* session = FindSession(name);
  // Reports the name as the caller passed it, not the substituted "Default".
  if (session == nullptr) DatabaseError(FormatText("Session name '%s' is not valid", {name}));
  return session;
}

int32_t TBRNEngineInstance::AllocateSessionNumber() {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  // The number is found and marked taken under the same lock, so two threads cannot receive the
  // same one.
  int32_t number = sessionNumbers_.OpenBit();
  sessionNumbers_.Set(number, true);
  return number;
}

void TBRNEngineInstance::ReleaseSessionNumber(int32_t number) {
  // Negative numbers are ignored without taking the lock.
  if (number < 0) return;
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  sessionNumbers_.Set(number, false);
}

int32_t TBRNEngineInstance::GetSessionCount() {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  return int32_t(sessions_.size());
}

// ---- The component

namespace {

// The setters' shared rules: equality first, then the started check, then
// the value stored (raised to its minimum where one is given).
void setBool(TBRNEngineInstance& instance, bool& field, bool value) {
  SetGuarded(field, value, [&] { instance.CheckNotStarted(); });
}

// The INT32_MIN default means no floor.
void setInteger(TBRNEngineInstance& instance, int32_t& field, int32_t value,
                int32_t minimum = INT32_MIN) {
  SetGuardedAtLeast(field, value, minimum, [&] { instance.CheckNotStarted(); });
}

void setExact(TBRNEngineInstance& instance, std::string& field, const std::string& value) {
  SetGuarded(field, value, [&] { instance.CheckNotStarted(); });
}

void setIgnoringCase(TBRNEngineInstance& instance, std::string& field, const std::string& value) {
  SetGuardedText(field, value, [&] { instance.CheckNotStarted(); });
}

// Compares before normalizing and ignores case. Examples: "xyz" is stored as ".xyz", ".xyz" is
// kept as given, and "" restores defaultValue. Setting ".brncfg" over ".BRNCfg" returns before the
// started check.
void setExtension(TBRNEngineInstance& instance, std::string& field, const std::string& value,
                  const char* defaultValue) {
  if (TextEqualsIgnoreCase(field, value)) return;
  instance.CheckNotStarted();
  if (value.empty()) {
    field = defaultValue;
  } else {
    field = value[0] == '.' ? value : "." + value;
  }
}

}  // namespace

// Design-time components share the instance, so a new one added beside a single existing component
// stops the engine and restores the defaults.
TBRNEngine::TBRNEngine(TComponent* owner) : TComponent(owner) {
  TBRNEngineInstance* instance = gInstance.load();
  if (instance == nullptr) {
    // The owner is filled before the pointer is published, so readers of gInstance never see an
    // instance without an owner.
    gInstanceOwner = std::make_unique<TBRNEngineInstance>();
    gInstance.store(gInstanceOwner.get());
  } else if (IsDesigning() && gEngineCount.load() == 1) {
    instance->SetActive(false);
    instance->ResetSettings();
  }
  // Incremented last, so a throw while creating the instance leaves the count unchanged.
  gEngineCount.fetch_add(1);
}

TBRNEngine::~TBRNEngine() {
  // fetch_sub returns the previous count. With two components, the first destroyed sees 2 and only
  // forgets itself; the second sees 1 and frees the instance.
  if (gEngineCount.fetch_sub(1) == 1) {
    std::unique_ptr<TBRNEngineInstance> instance = std::move(gInstanceOwner);
    // Cleared first: the sessions freed with the instance no longer find it.
    gInstance.store(nullptr);
    instance.reset();
  } else if (TBRNEngineInstance* instance = gInstance.load()) {
    instance->forgetSender(this);
  }
}

// Valid only while some component is alive.
TBRNEngineInstance& TBRNEngine::GetInstance() const {
  return *gInstance.load();
}

int32_t TBRNEngine::GetEngineCount() {
  return gEngineCount.load();
}

bool TBRNEngine::GetActive() const {
  return GetInstance().GetActive();
}

void TBRNEngine::SetActive(bool value) {
  // While a component is being loaded, the value is held in activeOnLoad_ and applied in Loaded,
  // after the other properties have been read.
  if (IsLoading()) {
    activeOnLoad_ = value;
    return;
  }
  GetInstance().SetActive(value);
}

void TBRNEngine::Loaded() {
  TComponent::Loaded();
  try {
    SetActive(activeOnLoad_);
  } catch (const std::exception& error) {
    // At run time the failure propagates. At design time it is reported, and activeOnLoad_ keeps
    // the requested value.
    if (!IsDesigning()) throw;
    HandleApplicationException(error);
    return;
  }
  // Cleared only after a successful apply.
  activeOnLoad_ = false;
}

// Example: an EngineVersion of 20305 gives a major of 20305 / 10000 = 2 and a minor of 20305 %
// 10000 / 100 = 3, padded to "03". The result is "2.03 Build " followed by EngineBuild.
std::string TBRNEngine::GetEngineVersion() const {
  const TBRNEngineManager& manager = GetInstance().GetEngineManager();
  const int64_t version = manager.EngineVersion;
  std::string minor = IntegerToString(int32_t(version % 10000 / 100));
  if (minor.size() < 2) minor = "0" + minor;
  return IntegerToString(int32_t(version / 10000)) + "." + minor + " Build " +
         IntegerToString(manager.EngineBuild);
}

TBRNEngineType TBRNEngine::GetEngineType() const {
  return GetInstance().EngineType;
}
void TBRNEngine::SetEngineType(TBRNEngineType value) {
  GetInstance().SetEngineType(value);
}
bool TBRNEngine::GetUseLocalSessionEngineSettings() const {
  return GetInstance().UseLocalSessionEngineSettings;
}
void TBRNEngine::SetUseLocalSessionEngineSettings(bool value) {
  setBool(GetInstance(), GetInstance().UseLocalSessionEngineSettings, value);
}
bool TBRNEngine::GetStoreActive() const {
  return GetInstance().StoreActive;
}
void TBRNEngine::SetStoreActive(bool value) {
  // Stored with no started check, unlike the other settings.
  GetInstance().StoreActive = value;
}

const std::string& TBRNEngine::GetSignature() const {
  return GetInstance().Signature;
}
void TBRNEngine::SetSignature(const std::string& value) {
  setExact(GetInstance(), GetInstance().Signature, value);
}
const std::string& TBRNEngine::GetEncryptionPassword() const {
  return GetInstance().EncryptionPassword;
}
void TBRNEngine::SetEncryptionPassword(const std::string& value) {
  setExact(GetInstance(), GetInstance().EncryptionPassword, value);
}
bool TBRNEngine::GetLargeFileSupport() const {
  return GetInstance().LargeFileSupport;
}
void TBRNEngine::SetLargeFileSupport(bool value) {
  setBool(GetInstance(), GetInstance().LargeFileSupport, value);
}
bool TBRNEngine::GetExclusiveFileAccess() const {
  return GetInstance().ExclusiveFileAccess;
}
void TBRNEngine::SetExclusiveFileAccess(bool value) {
  setBool(GetInstance(), GetInstance().ExclusiveFileAccess, value);
}
bool TBRNEngine::GetStandardNullBehavior() const {
  return GetInstance().StandardNullBehavior;
}
void TBRNEngine::SetStandardNullBehavior(bool value) {
  setBool(GetInstance(), GetInstance().StandardNullBehavior, value);
}
bool TBRNEngine::GetConfigMemory() const {
  return GetInstance().ConfigMemory;
}
void TBRNEngine::SetConfigMemory(bool value) {
  setBool(GetInstance(), GetInstance().ConfigMemory, value);
}
const std::string& TBRNEngine::GetConfigPath() const {
  return GetInstance().ConfigPath;
}
void TBRNEngine::SetConfigPath(const std::string& value) {
  setIgnoringCase(GetInstance(), GetInstance().ConfigPath, value);
}
const std::string& TBRNEngine::GetConfigName() const {
  return GetInstance().ConfigName;
}
void TBRNEngine::SetConfigName(const std::string& value) {
  setIgnoringCase(GetInstance(), GetInstance().ConfigName, value);
}
const std::string& TBRNEngine::GetConfigExtension() const {
  return GetInstance().ConfigExtension;
}
void TBRNEngine::SetConfigExtension(const std::string& value) {
  setExtension(GetInstance(), GetInstance().ConfigExtension, value, ".BRNCfg");
}
const std::string& TBRNEngine::GetLockExtension() const {
  return GetInstance().LockExtension;
}
void TBRNEngine::SetLockExtension(const std::string& value) {
  setExtension(GetInstance(), GetInstance().LockExtension, value, ".BRNLck");
}
const std::string& TBRNEngine::GetLogExtension() const {
  return GetInstance().LogExtension;
}
void TBRNEngine::SetLogExtension(const std::string& value) {
  setExtension(GetInstance(), GetInstance().LogExtension, value, ".BRNLog");
}
int32_t TBRNEngine::GetMaxLogFileSize() const {
  return GetInstance().MaxLogFileSize;
}
void TBRNEngine::SetMaxLogFileSize(int32_t value) {
  // A request of 100000 is stored as 262144.
  setInteger(GetInstance(), GetInstance().MaxLogFileSize, value, kMinMaxLogFileSize);
}
TBRNLogCategories TBRNEngine::GetLogCategories() const {
  return GetInstance().LogCategories;
}
void TBRNEngine::SetLogCategories(TBRNLogCategories value) {
  TBRNEngineInstance& instance = GetInstance();
  // LogCategories is a set, so it goes through SetGuarded directly rather than a helper.
  SetGuarded(instance.LogCategories, value, [&] { instance.CheckNotStarted(); });
}
const std::string& TBRNEngine::GetCatalogName() const {
  return GetInstance().CatalogName;
}
void TBRNEngine::SetCatalogName(const std::string& value) {
  setIgnoringCase(GetInstance(), GetInstance().CatalogName, value);
}
const std::string& TBRNEngine::GetCatalogExtension() const {
  return GetInstance().CatalogExtension;
}
void TBRNEngine::SetCatalogExtension(const std::string& value) {
  setExtension(GetInstance(), GetInstance().CatalogExtension, value, ".BRNCat");
}
const std::string& TBRNEngine::GetBackupExtension() const {
  return GetInstance().BackupExtension;
}
void TBRNEngine::SetBackupExtension(const std::string& value) {
  setExtension(GetInstance(), GetInstance().BackupExtension, value, ".BRNBkp");
}
const std::string& TBRNEngine::GetUpdateExtension() const {
  return GetInstance().UpdateExtension;
}
void TBRNEngine::SetUpdateExtension(const std::string& value) {
  setExtension(GetInstance(), GetInstance().UpdateExtension, value, ".BRNUpd");
}
const std::string& TBRNEngine::GetTableExtension() const {
  return GetInstance().TableExtension;
}
void TBRNEngine::SetTableExtension(const std::string& value) {
  setExtension(GetInstance(), GetInstance().TableExtension, value, ".BRNTbl");
}
const std::string& TBRNEngine::GetTableIndexExtension() const {
  return GetInstance().TableIndexExtension;
}
void TBRNEngine::SetTableIndexExtension(const std::string& value) {
  setExtension(GetInstance(), GetInstance().TableIndexExtension, value, ".BRNIdx");
}
const std::string& TBRNEngine::GetTableBlobExtension() const {
  return GetInstance().TableBlobExtension;
}
void TBRNEngine::SetTableBlobExtension(const std::string& value) {
  setExtension(GetInstance(), GetInstance().TableBlobExtension, value, ".BRNBlb");
}
const std::string& TBRNEngine::GetTablePublishExtension() const {
  return GetInstance().TablePublishExtension;
}
void TBRNEngine::SetTablePublishExtension(const std::string& value) {
  setExtension(GetInstance(), GetInstance().TablePublishExtension, value, ".BRNPbl");
}
const std::string& TBRNEngine::GetTempTablesPath() const {
  return GetInstance().TempTablesPath;
}
void TBRNEngine::SetTempTablesPath(const std::string& value) {
  setIgnoringCase(GetInstance(), GetInstance().TempTablesPath, value);
}
bool TBRNEngine::GetShowUserPasswords() const {
  return GetInstance().ShowUserPasswords;
}
void TBRNEngine::SetShowUserPasswords(bool value) {
  setBool(GetInstance(), GetInstance().ShowUserPasswords, value);
}
bool TBRNEngine::GetShowDatabaseCatalogVersions() const {
  return GetInstance().ShowDatabaseCatalogVersions;
}
void TBRNEngine::SetShowDatabaseCatalogVersions(bool value) {
  setBool(GetInstance(), GetInstance().ShowDatabaseCatalogVersions, value);
}

const std::string& TBRNEngine::GetServerName() const {
  return GetInstance().ServerName;
}
void TBRNEngine::SetServerName(const std::string& value) {
  setExact(GetInstance(), GetInstance().ServerName, value);
}
const std::string& TBRNEngine::GetServerDescription() const {
  return GetInstance().ServerDescription;
}
void TBRNEngine::SetServerDescription(const std::string& value) {
  setExact(GetInstance(), GetInstance().ServerDescription, value);
}
const std::string& TBRNEngine::GetServerAddress() const {
  return GetInstance().ServerAddress;
}
void TBRNEngine::SetServerAddress(const std::string& value) {
  setExact(GetInstance(), GetInstance().ServerAddress, value);
}
int32_t TBRNEngine::GetServerPort() const {
  return GetInstance().ServerPort;
}
void TBRNEngine::SetServerPort(int32_t value) {
  setInteger(GetInstance(), GetInstance().ServerPort, value);
}
int32_t TBRNEngine::GetServerThreadCacheSize() const {
  return GetInstance().ServerThreadCacheSize;
}
void TBRNEngine::SetServerThreadCacheSize(int32_t value) {
  // Values below 1 are raised to 1. ServerMaxDeadSessions uses the same floor.
  setInteger(GetInstance(), GetInstance().ServerThreadCacheSize, value, 1);
}
bool TBRNEngine::GetServerEncryptedOnly() const {
  return GetInstance().ServerEncryptedOnly;
}
void TBRNEngine::SetServerEncryptedOnly(bool value) {
  setBool(GetInstance(), GetInstance().ServerEncryptedOnly, value);
}
int32_t TBRNEngine::GetServerSessionTimeout() const {
  return GetInstance().ServerSessionTimeout;
}
void TBRNEngine::SetServerSessionTimeout(int32_t value) {
  // A request of 30 is stored as 60.
  setInteger(GetInstance(), GetInstance().ServerSessionTimeout, value, 60);
}
int32_t TBRNEngine::GetServerDeadSessionInterval() const {
  return GetInstance().ServerDeadSessionInterval;
}
void TBRNEngine::SetServerDeadSessionInterval(int32_t value) {
  // The floor of 30 equals the default, so the default is also the smallest interval.
  setInteger(GetInstance(), GetInstance().ServerDeadSessionInterval, value, 30);
}
int32_t TBRNEngine::GetServerDeadSessionExpiration() const {
  return GetInstance().ServerDeadSessionExpiration;
}
void TBRNEngine::SetServerDeadSessionExpiration(int32_t value) {
  // The floor of 10 is well below the default of 300.
  setInteger(GetInstance(), GetInstance().ServerDeadSessionExpiration, value, 10);
}
int32_t TBRNEngine::GetServerMaxDeadSessions() const {
  return GetInstance().ServerMaxDeadSessions;
}
void TBRNEngine::SetServerMaxDeadSessions(int32_t value) {
  setInteger(GetInstance(), GetInstance().ServerMaxDeadSessions, value, 1);
}
const TStringList& TBRNEngine::GetServerAuthorizedAddresses() const {
  return GetInstance().ServerAuthorizedAddresses;
}
void TBRNEngine::SetServerAuthorizedAddresses(const TStringList& value) {
  // Unlike the other setters, the list setters check the started state even when the new list
  // equals the current one.
  GetInstance().CheckNotStarted();
  GetInstance().ServerAuthorizedAddresses.Assign(value);
}
const TStringList& TBRNEngine::GetServerBlockedAddresses() const {
  return GetInstance().ServerBlockedAddresses;
}
void TBRNEngine::SetServerBlockedAddresses(const TStringList& value) {
  GetInstance().CheckNotStarted();
  GetInstance().ServerBlockedAddresses.Assign(value);
}
bool TBRNEngine::GetServerRunJobs() const {
  return GetInstance().ServerRunJobs;
}
void TBRNEngine::SetServerRunJobs(bool value) {
  setBool(GetInstance(), GetInstance().ServerRunJobs, value);
}
const std::string& TBRNEngine::GetServerJobCategory() const {
  return GetInstance().ServerJobCategory;
}
void TBRNEngine::SetServerJobCategory(const std::string& value) {
  setIgnoringCase(GetInstance(), GetInstance().ServerJobCategory, value);
}

void TBRNEngine::SetBeforeStart(TNotifyEvent handler) {
  // No started check is made. The instance holds one handler per event, so when several components
  // set the same event, only the last one's handler runs, and it receives that component as
  // Sender.
  GetInstance().BeforeStart = {std::move(handler), this};
}
void TBRNEngine::SetBeforeStop(TNotifyEvent handler) {
  GetInstance().BeforeStop = {std::move(handler), this};
}
void TBRNEngine::SetAfterStart(TNotifyEvent handler) {
  GetInstance().AfterStart = {std::move(handler), this};
}
void TBRNEngine::SetAfterStop(TNotifyEvent handler) {
  GetInstance().AfterStop = {std::move(handler), this};
}
void TBRNEngine::SetOnServerSessionEvent(TBRNServerSessionEvent handler) {
  GetInstance().OnServerSessionEvent = {std::move(handler), this};
}
void TBRNEngine::SetOnServerSessionLogin(TBRNServerSessionLoginEvent handler) {
  GetInstance().OnServerSessionLogin = {std::move(handler), this};
}
void TBRNEngine::SetOnServerProcedure(TBRNServerProcedureEvent handler) {
  GetInstance().OnServerProcedure = {std::move(handler), this};
}

// The registry belongs to the instance, so every component sees the same sessions.
void TBRNEngine::AddSession(TBRNSession* session) {
  GetInstance().AddSession(session);
}
void TBRNEngine::RemoveSession(TBRNSession* session) {
  GetInstance().RemoveSession(session);
}
TBRNSession* TBRNEngine::GetSession(const std::string& name) {
  return GetInstance().GetSession(name);
}
TBRNSession* TBRNEngine::FindSession(const std::string& name) {
  return GetInstance().FindSession(name);
}
int32_t TBRNEngine::AllocateSessionNumber() {
  return GetInstance().AllocateSessionNumber();
}
void TBRNEngine::ReleaseSessionNumber(int32_t number) {
  GetInstance().ReleaseSessionNumber(number);
}
// The same path ResetSettings assigns to TempTablesPath. It is read from whichever manager the
// current engine type installed.
std::string TBRNEngine::GetDefaultTempTablesPath() const {
  return GetInstance().GetEngineManager().Environment->GetTempPath();
}

int64_t TBRNEngine::GetServerUpTime() {
  // Requires a started engine. A client engine then yields -1.
  GetInstance().CheckStarted();
  TBRNServerEngineManager* server = GetInstance().GetServerEngineManager();
  return server != nullptr ? server->GetUpTime() : -1;
}

int32_t TBRNEngine::GetServerConnectedSessionCount() {
  GetInstance().CheckStarted();
  TBRNServerEngineManager* server = GetInstance().GetServerEngineManager();
  // A client engine yields 0.
  return server != nullptr ? server->GetConnectedSessionCount() : 0;
}

bool TBRNEngine::DisconnectServerSession(int32_t sessionId) {
  GetInstance().CheckStarted();
  TBRNServerEngineManager* server = GetInstance().GetServerEngineManager();
  // Yields false for a client engine without asking any manager.
  return server != nullptr && server->DisconnectServerSession(sessionId);
}

bool TBRNEngine::RemoveServerSession(int32_t sessionId) {
  GetInstance().CheckStarted();
  TBRNServerEngineManager* server = GetInstance().GetServerEngineManager();
  return server != nullptr && server->RemoveServerSession(sessionId);
}

// Returns the manager currently owned by the instance. SetEngineType replaces it, so a reference
// kept across a type change points to a freed manager.
TBRNEngineManager& TBRNEngine::GetEngineManager() const {
  return GetInstance().GetEngineManager();
}

}  // namespace brn
