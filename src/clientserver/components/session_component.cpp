/*
 * Implements the session component. It registers with the engine instance and copies the engine's
 * defaults at construction. On connect it builds a local (mixed) or remote session manager,
 * applies the stored settings, opens the session and logs in. Most setters may run only while
 * disconnected; the remote compression, trace, timeout, ping and ping-interval setters also push a
 * change into a live remote manager. Manager callbacks are routed to the Do dispatchers, which
 * call the application's handlers when assigned. Auto-session naming builds the session name from
 * the component name and a number the engine hands out, and StartComponents creates the process's
 * engine and default session.
 */
#include "clientserver/components/session_component.h"

#include <stdexcept>

#include "clientserver/components/component_error.h"
#include "clientserver/components/engine_component.h"
#include "foundation/text/guarded_setter.h"
#include "clientserver/mixed/mixed_session_manager.h"
#include "clientserver/remote/remote_session_manager.h"
#include "foundation/locks/operation_codes.h"
#include "foundation/text/collation.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "foundation/types/date_time.h"
#include "sessions/engine_manager.h"

namespace brn {

namespace {

// Bounds the setters clamp to: a progress interval below 100 becomes 100, compression is held to 0
// to 9, a timeout below 60 becomes 60, and a ping interval below 30 becomes 30.
constexpr int32_t kMinProgressTimeInterval = 100;
constexpr int32_t kMaxRemoteCompression = 9;
constexpr int32_t kMinRemoteTimeout = 60;
constexpr int32_t kMinRemotePingInterval = 30;

// Every session operation needs the engine instance; without one a logic_error is thrown rather
// than a database error.
TBRNEngineInstance& requireInstance() {
  TBRNEngineInstance* instance = TBRNEngineInstance::Get();
  if (instance == nullptr) throw std::logic_error("A session component needs an engine component");
  return *instance;
}

// Engine failures reach the application as EBRNError; an engine abort ends
// the operation silently.
[[noreturn]] void raiseAsComponentError() {
  // Must be called inside a catch block, since the bare rethrow recovers the active exception. An
  // engine abort becomes the silent Abort, component errors pass unchanged, other standard
  // exceptions are wrapped in EBRNError, and anything matching no clause propagates as is.
  try {
    throw;
  } catch (const EBRNAbortException&) {
    Abort();
  } catch (const EAbort&) {
    throw;
  } catch (const EBRNError&) {
    throw;
  } catch (const std::exception& error) {
    throw EBRNError(error);
  }
}

// The remote session of a session component: a reconnect counts as answered
// only when the component has a handler, which may be assigned at any time.
class TBRNComponentRemoteSession : public TBRNRemoteSessionManager {
 public:
  TBRNComponentRemoteSession(TBRNEngineManager* engine, TBRNSession& owner)
      : TBRNRemoteSessionManager(engine), owner_(owner) {}

  // handled starts false and is also the return value, so the result is false when the component
  // has no OnRemoteReconnect. The two other flags are passed through for the handler to set.
  bool DoRemoteReconnect(bool& continueReconnect, bool& stopAsking) override {
    bool handled = false;
    owner_.DoRemoteReconnect(handled, continueReconnect, stopAsking);
    return handled;
  }

 private:
  TBRNSession& owner_;
};

}  // namespace

// ---- Life

TBRNSession::TBRNSession(TComponent* owner) : TComponent(owner) {
  // Runs before registering, so construction fails if another session of the same owner already
  // has an auto name.
  checkAutoSessionOwner(false);
  TBRNEngineInstance& engine = requireInstance();
  engine.AddSession(this);
  // The remote and local signature and password both start from the engine's, and are set
  // separately afterwards.
  remoteSignature_ = engine.Signature;
  remoteEncryptionPassword_ = engine.EncryptionPassword;
  local_.Signature = engine.Signature;
  local_.EncryptionPassword = engine.EncryptionPassword;
  local_.LargeFileSupport = engine.LargeFileSupport;
  local_.StandardNullBehavior = engine.StandardNullBehavior;
  local_.ConfigMemory = engine.ConfigMemory;
  local_.ConfigPath = engine.ConfigPath;
  local_.ConfigName = engine.ConfigName;
  local_.ConfigExtension = engine.ConfigExtension;
  local_.LockExtension = engine.LockExtension;
  local_.LogExtension = engine.LogExtension;
  local_.MaxLogFileSize = engine.MaxLogFileSize;
  local_.LogCategories = engine.LogCategories;
  local_.CatalogName = engine.CatalogName;
  local_.CatalogExtension = engine.CatalogExtension;
  local_.BackupExtension = engine.BackupExtension;
  local_.UpdateExtension = engine.UpdateExtension;
  local_.TableExtension = engine.TableExtension;
  local_.TableIndexExtension = engine.TableIndexExtension;
  local_.TableBlobExtension = engine.TableBlobExtension;
  local_.TablePublishExtension = engine.TablePublishExtension;
  local_.TempTablesPath = engine.TempTablesPath;
  local_.ShowUserPasswords = engine.ShowUserPasswords;
  local_.ShowDatabaseCatalogVersions = engine.ShowDatabaseCatalogVersions;
}

// Disconnects first, then gives back the auto-session number and leaves the engine's registry, so
// a failed disconnect does not keep the number or the registration.
TBRNSession::~TBRNSession() {
  try {
    SetConnected(false);
  } catch (const std::exception&) {
    // Nowhere to report a failed disconnect while the component goes; the
    // session manager is freed below in any case.
  }
  if (autoSessionName_) releaseSessionNumber();
  if (TBRNEngineInstance* instance = TBRNEngineInstance::Get()) instance->RemoveSession(this);
  // Owned components (temporary databases among them) go while this
  // session's lists still exist: they leave them as they are freed.
  while (GetComponentCount() > 0) delete GetComponent(GetComponentCount() - 1);
  sessionManager_.reset();
}

// Major is version / 10000 and minor is (version % 10000) / 100, zero-padded to two digits; the
// last two digits are dropped. For example, 30712 gives "3.07 Build " followed by EngineBuild.
std::string TBRNSession::GetEngineVersion() const {
  const TBRNEngineManager& manager = requireInstance().GetEngineManager();
  const int64_t version = manager.EngineVersion;
  std::string minor = IntegerToString(int32_t(version % 10000 / 100));
  if (minor.size() < 2) minor = "0" + minor;
  return IntegerToString(int32_t(version / 10000)) + "." + minor + " Build " +
         IntegerToString(manager.EngineBuild);
}

// ---- Connecting

void TBRNSession::SetConnected(bool value) {
  // While loading, the value is only remembered, and Loaded connects afterwards if it was true.
  if (IsLoading()) {
    activeOnLoad_ = value;
    return;
  }
  if (value == GetConnected()) return;
  if (value)
    connect();
  else
    disconnect();
}

// Connects on demand, so asking for the manager can run the whole connect sequence, events and
// login included.
TBRNSessionManager& TBRNSession::GetSessionManager() {
  if (!GetConnected()) SetConnected(true);
  return *sessionManager_;
}

// Null for local sessions. The static cast relies on createSessionManager building remote sessions
// as TBRNComponentRemoteSession.
TBRNRemoteSessionManager* TBRNSession::remoteManager() const {
  return sessionType_ == stRemote ? static_cast<TBRNRemoteSessionManager*>(sessionManager_.get())
                                  : nullptr;
}

// Rejects a remote session under the server engine, activates the engine and runs BeforeConnect
// before the name check, so a handler there can still supply the name. If building the manager or
// AfterConnect fails, an existing manager is disconnected again and the original error is
// rethrown.
void TBRNSession::connect() {
  TBRNEngineInstance& engine = requireInstance();
  if (engine.EngineType == etServer && sessionType_ == stRemote)
    DatabaseError("Cannot connect a remote session with the server engine");
  engine.SetActive(true);
  DoBeforeConnect();
  if (sessionName_.empty()) DatabaseError("Session name is missing");
  try {
    try {
      createSessionManager();
    } catch (const std::exception&) {
      raiseAsComponentError();
    }
    DoAfterConnect();
  } catch (...) {
    if (sessionManager_) {
      try {
        disconnect();
      } catch (const std::exception&) {
        // The connect failure is the one reported.
      }
    }
    throw;
  }
}

// Settings are applied before OpenSession and Login, so the session opens with them. A local
// session gets a mixed manager, which the settings block casts to TBRNLocalSessionManager to reach
// its SessionSettings.
void TBRNSession::createSessionManager() {
  TBRNEngineManager& engine = requireInstance().GetEngineManager();
  if (sessionType_ == stRemote)
    sessionManager_ = std::make_unique<TBRNComponentRemoteSession>(&engine, *this);
  else
    sessionManager_ = std::make_unique<TBRNMixedSessionManager>(&engine, false, true);
  TBRNSessionManager& manager = *sessionManager_;
  manager.KeepTablesOpen = keepTablesOpen_;
  manager.RecordLockProtocol = uint8_t(recordLockProtocol_);
  manager.RecordLockRetryCount = recordLockRetryCount_;
  manager.RecordLockWaitTime = recordLockWaitTime_;
  manager.RecordChangeDetection = recordChangeDetection_;
  manager.ForceBufferFlush = forceBufferFlush_;
  manager.SetProgressTimeInterval(progressTimeInterval_);

  if (sessionType_ == stLocal && requireInstance().UseLocalSessionEngineSettings) {
    // Exclusive file access is the engine's alone: sessions of one process
    // cannot differ on it.
    TBRNEngineManagerSettings& settings =
        *static_cast<TBRNLocalSessionManager&>(manager).SessionSettings;
    settings.SetSignature(local_.Signature);
    settings.SetEncryptionPassword(local_.EncryptionPassword);
    settings.SetLargeFileSupport(local_.LargeFileSupport);
    settings.SetStandardNullBehavior(local_.StandardNullBehavior);
    settings.SetConfigMemory(local_.ConfigMemory);
    settings.SetConfigPath(local_.ConfigPath);
    settings.SetConfigName(local_.ConfigName);
    settings.SetConfigExtension(local_.ConfigExtension);
    settings.SetLockExtension(local_.LockExtension);
    settings.SetLogExtension(local_.LogExtension);
    settings.SetMaxLogFileSize(local_.MaxLogFileSize);
    settings.SetLogCategories(uint32_t(local_.LogCategories));
    settings.SetCatalogName(local_.CatalogName);
    settings.SetCatalogExtension(local_.CatalogExtension);
    settings.SetBackupExtension(local_.BackupExtension);
    settings.SetUpdateExtension(local_.UpdateExtension);
    settings.SetTableExtension(local_.TableExtension);
    settings.SetTableIndexExtension(local_.TableIndexExtension);
    settings.SetTableBlobExtension(local_.TableBlobExtension);
    settings.SetTablePublishExtension(local_.TablePublishExtension);
    settings.SetTempTablesPath(local_.TempTablesPath);
    settings.SetShowUserPasswords(local_.ShowUserPasswords);
    settings.SetShowDatabaseCatalogVersions(local_.ShowDatabaseCatalogVersions);
  }

  // The manager is owned by this component, so these callbacks capturing this are freed with it at
  // the latest.
  if (TBRNRemoteSessionManager* remote = remoteManager()) {
    remote->SetRemoteCompression(remoteCompression_);
    remote->SessionSettings->SetSignature(remoteSignature_);
    remote->SetRemoteEncryption(remoteEncryption_);
    remote->SessionSettings->SetEncryptionPassword(remoteEncryptionPassword_);
    remote->RemoteHost = remoteHost_;
    remote->RemoteAddress = remoteAddress_;
    remote->RemotePort = remotePort_;
    remote->RemoteService = remoteService_;
    remote->RemoteTrace = remoteTrace_;
    remote->SetRemoteTimeout(remoteTimeout_);
    remote->SetRemotePing(remotePing_);
    remote->SetRemotePingInterval(remotePingInterval_);
    remote->OnRemoteSendProgress = [this](TBRNRemoteSessionManager&, int32_t bytes,
                                          int32_t percent) {
      DoRemoteSendProgress(bytes, percent);
    };
    remote->OnRemoteReceiveProgress = [this](TBRNRemoteSessionManager&, int32_t bytes,
                                             int32_t percent) {
      DoRemoteReceiveProgress(bytes, percent);
    };
    remote->OnRemoteTrace = [this](TBRNRemoteSessionManager&, const TBRNRemoteSessionTrace& trace) {
      DoRemoteTrace(trace);
    };
    remote->OnRemoteTimeout = [this](TBRNRemoteSessionManager&, bool& stayConnected) {
      DoRemoteTimeout(stayConnected);
    };
  }

  TBRNEnvironment& environment = *engine.Environment;
  // The client is named as computer name, a colon and the process id, for example "HOST:1234".
  manager.OpenSession(
      environment.GetComputerName() + ":" + IntegerToString(int32_t(environment.GetProcessId())),
      sessionName_, sessionDescription_);
  // OnLogin is installed before Login, so credentials can be asked for during it.
  manager.Events.OnLogin = [this](bool& handled, std::string& userName, std::string& password,
                                  bool& proceed) {
    LoginCallback(handled, userName, password, proceed);
  };
  manager.Login(loginUser_, loginPassword_);
}

// Databases are released before logging out. A silent engine abort keeps the manager. Other
// failures are reraised and skip AfterDisconnect.
void TBRNSession::disconnect() {
  DoBeforeDisconnect();
  releaseDatabases();
  if (sessionManager_) {
    try {
      sessionManager_->Logout();
      sessionManager_->CloseSession();
      sessionManager_.reset();
    } catch (const EBRNAbortException&) {
      // A silent abort: the session stays as it is.
    } catch (const std::exception&) {
      raiseAsComponentError();
    }
  }
  DoAfterDisconnect();
}

// handled tells the manager whether the application answered; with no OnLogin it is false and the
// credentials are left unchanged.
void TBRNSession::LoginCallback(bool& handled, std::string& userName, std::string& password,
                                bool& proceed) {
  if (OnLogin) {
    handled = true;
    OnLogin(this, userName, password, proceed);
  } else {
    handled = false;
  }
}

// ---- Dispatchers

void TBRNSession::DoBeforeConnect() {
  if (BeforeConnect) BeforeConnect(this);
}

void TBRNSession::DoAfterConnect() {
  if (AfterConnect) AfterConnect(this);
}

void TBRNSession::DoBeforeDisconnect() {
  if (BeforeDisconnect) BeforeDisconnect(this);
}

void TBRNSession::DoAfterDisconnect() {
  if (AfterDisconnect) AfterDisconnect(this);
}

// With no handler a timeout drops the connection, because stayConnected is forced false.
void TBRNSession::DoRemoteTimeout(bool& stayConnected) {
  if (OnRemoteTimeout)
    OnRemoteTimeout(this, stayConnected);
  else
    stayConnected = false;
}

// With no handler, handled is left untouched; TBRNComponentRemoteSession starts it at false.
void TBRNSession::DoRemoteReconnect(bool& handled, bool& proceed, bool& stopAsking) {
  if (!OnRemoteReconnect) return;
  handled = true;
  OnRemoteReconnect(this, proceed, stopAsking);
}

void TBRNSession::DoRemoteSendProgress(int32_t numBytes, int32_t percentDone) {
  if (OnRemoteSendProgress) OnRemoteSendProgress(this, numBytes, percentDone);
}

void TBRNSession::DoRemoteReceiveProgress(int32_t numBytes, int32_t percentDone) {
  if (OnRemoteReceiveProgress) OnRemoteReceiveProgress(this, numBytes, percentDone);
}

// trace_ is one member reused for every report, so a handler keeping a reference sees it
// overwritten by the next trace. The timestamp becomes a date-time and the request code is given
// its operation name.
void TBRNSession::DoRemoteTrace(const TBRNRemoteSessionTrace& trace) {
  if (!OnRemoteTrace) return;
  trace_.TraceTime = TimestampMsToDateTime(trace.Time);
  trace_.Duration = trace.Duration;
  trace_.Compression = trace.Compression;
  trace_.RequestCode = trace.RequestCode;
  trace_.RequestName = std::string(OperationName(trace.RequestCode));
  trace_.ReplyCode = trace.ReplyCode;
  trace_.Size = trace.Size;
  trace_.Text = trace.Text;
  OnRemoteTrace(this, trace_);
}

void TBRNSession::DoProgress(int32_t percentDone, bool& proceed) {
  if (OnProgress) OnProgress(this, percentDone, proceed);
}

void TBRNSession::DoStatusMessage(const std::string& message) {
  if (OnStatusMessage) OnStatusMessage(this, message);
}

void TBRNSession::DoLogMessage(const std::string& message) {
  if (OnLogMessage) OnLogMessage(this, message);
}

// ---- Databases

void TBRNSession::AddDatabase(TBRNDatabase* database) {
  databases_.push_back(database);
}

// Removes only the first matching entry; a database not in the list is ignored.
void TBRNSession::RemoveDatabase(TBRNDatabase* database) {
  for (auto it = databases_.begin(); it != databases_.end(); ++it) {
    if (*it == database) {
      databases_.erase(it);
      return;
    }
  }
}

// ---- Loading and names

void TBRNSession::Loaded() {
  // activeOnLoad_ is cleared only on success. In the designer a failure goes to
  // HandleApplicationException and loading continues; elsewhere it propagates.
  TComponent::Loaded();
  try {
    if (autoSessionName_) BindOwnerComponents();
    if (activeOnLoad_) SetConnected(true);
  } catch (const std::exception& error) {
    if (!IsDesigning()) throw;
    HandleApplicationException(error);
    return;
  }
  activeOnLoad_ = false;
}

// An auto-session binds each component later inserted into its own owner, never itself.
void TBRNSession::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == TOperation::opInsert && autoSessionName_ && component != this &&
      GetOwner() != nullptr && component->GetOwner() == GetOwner())
    bindInsertedComponent(component);
}

// A rename recomputes the auto name from the new component name.
void TBRNSession::SetName(const std::string& name) {
  TComponent::SetName(name);
  if (autoSessionName_) updateAutoSessionName();
}

// With anySession true, any other session of the owner is refused; with false, only another
// auto-session is. An ownerless session always passes.
void TBRNSession::checkAutoSessionOwner(bool anySession) const {
  if (GetOwner() == nullptr) return;
  for (int32_t i = 0; i < GetOwner()->GetComponentCount(); ++i) {
    auto* other = dynamic_cast<TBRNSession*>(GetOwner()->GetComponent(i));
    if (other == nullptr || other == this) continue;
    if (anySession) DatabaseError("The open auto-session can be the only open session");
    if (other->autoSessionName_) DatabaseError("This auto-session already exists");
  }
}

// Turning it on needs a disconnected session that is alone in its owner, and takes a number from
// the engine. Turning it off gives the number back but keeps the current session name.
void TBRNSession::SetAutoSessionName(bool value) {
  if (value == autoSessionName_) return;
  if (value) {
    checkNotConnected();
    checkAutoSessionOwner(true);
    sessionNumber_ = requireInstance().AllocateSessionNumber();
    autoSessionName_ = true;
    updateAutoSessionName();
  } else {
    releaseSessionNumber();
    autoSessionName_ = false;
  }
}

// A negative number means none is held, so a second release has no effect; the engine instance may
// already be gone during shutdown.
void TBRNSession::releaseSessionNumber() {
  if (sessionNumber_ < 0) return;
  if (TBRNEngineInstance* instance = TBRNEngineInstance::Get())
    instance->ReleaseSessionNumber(sessionNumber_);
  sessionNumber_ = -1;
}

// The guard flag lets SetSessionName accept this change on an auto-session, and its destructor
// resets the flag even if setting the name throws. The number is shown one-based: component
// Session1 with number 0 gets "Session1_1".
void TBRNSession::updateAutoSessionName() {
  struct TOwnName {
    bool& Flag;
    explicit TOwnName(bool& flag) : Flag(flag) { Flag = true; }
    ~TOwnName() { Flag = false; }
  } ownName(settingOwnName_);
  SetSessionName(GetName() + "_" + IntegerToString(sessionNumber_ + 1));
  BindOwnerComponents();
}

// An empty name skips the duplicate lookup; any other name must not belong to another registered
// session.
void TBRNSession::SetSessionName(const std::string& value) {
  if (value == sessionName_) return;
  if (autoSessionName_ && !settingOwnName_)
    DatabaseError("Cannot perform this operation on the open auto-session");
  checkNotConnected();
  if (!value.empty()) {
    TBRNSession* other = requireInstance().FindSession(value);
    if (other != nullptr && other != this)
      DatabaseError(FormatText("Session name '%s' already exists", {value}));
  }
  sessionName_ = value;
}

// ---- Settings

void TBRNSession::checkNotConnected() const {
  if (GetConnected()) DatabaseError(kBRNOpenSessionMessage);
}

// Both helpers pass checkNotConnected as the guard, so these settings raise the open-session error
// while connected.
template <typename T>
void TBRNSession::setGuarded(T& field, const T& value) {
  SetGuarded(field, value, [this] { checkNotConnected(); });
}

void TBRNSession::setGuardedText(std::string& field, const std::string& value) {
  SetGuardedText(field, value, [this] { checkNotConnected(); });
}

void TBRNSession::SetSessionDescription(const std::string& value) {
  setGuarded(sessionDescription_, value);
}
void TBRNSession::SetSessionType(TBRNSessionType value) {
  setGuarded(sessionType_, value);
}
void TBRNSession::SetKeepTablesOpen(bool value) {
  setGuarded(keepTablesOpen_, value);
}
void TBRNSession::SetForceBufferFlush(bool value) {
  setGuarded(forceBufferFlush_, value);
}
void TBRNSession::SetRecordLockProtocol(TBRNRecordLockProtocol value) {
  setGuarded(recordLockProtocol_, value);
}
// Negative retry counts and wait times are stored as 0.
void TBRNSession::SetRecordLockRetryCount(int32_t value) {
  setGuarded(recordLockRetryCount_, value < 0 ? 0 : value);
}
void TBRNSession::SetRecordLockWaitTime(int32_t value) {
  setGuarded(recordLockWaitTime_, value < 0 ? 0 : value);
}
void TBRNSession::SetRecordChangeDetection(bool value) {
  setGuarded(recordChangeDetection_, value);
}
// Values below the minimum are raised to it; for example, 20 becomes 100.
void TBRNSession::SetProgressTimeInterval(int32_t value) {
  setGuarded(progressTimeInterval_,
             value < kMinProgressTimeInterval ? kMinProgressTimeInterval : value);
}
void TBRNSession::SetLoginUser(const std::string& value) {
  setGuarded(loginUser_, value);
}
void TBRNSession::SetLoginPassword(const std::string& value) {
  setGuarded(loginPassword_, value);
}

void TBRNSession::SetLocalSignature(const std::string& value) {
  setGuarded(local_.Signature, value);
}
void TBRNSession::SetLocalEncryptionPassword(const std::string& value) {
  setGuarded(local_.EncryptionPassword, value);
}
void TBRNSession::SetLocalLargeFileSupport(bool value) {
  setGuarded(local_.LargeFileSupport, value);
}
void TBRNSession::SetLocalStandardNullBehavior(bool value) {
  setGuarded(local_.StandardNullBehavior, value);
}
void TBRNSession::SetLocalConfigMemory(bool value) {
  setGuarded(local_.ConfigMemory, value);
}
void TBRNSession::SetLocalConfigPath(const std::string& value) {
  setGuardedText(local_.ConfigPath, value);
}
void TBRNSession::SetLocalConfigName(const std::string& value) {
  setGuardedText(local_.ConfigName, value);
}
void TBRNSession::SetLocalConfigExtension(const std::string& value) {
  setGuardedText(local_.ConfigExtension, value);
}
void TBRNSession::SetLocalLockExtension(const std::string& value) {
  setGuardedText(local_.LockExtension, value);
}
void TBRNSession::SetLocalLogExtension(const std::string& value) {
  setGuardedText(local_.LogExtension, value);
}
void TBRNSession::SetLocalMaxLogFileSize(int32_t value) {
  setGuarded(local_.MaxLogFileSize, value);
}
void TBRNSession::SetLocalLogCategories(TBRNLogCategories value) {
  setGuarded(local_.LogCategories, value);
}
void TBRNSession::SetLocalCatalogName(const std::string& value) {
  setGuardedText(local_.CatalogName, value);
}
void TBRNSession::SetLocalCatalogExtension(const std::string& value) {
  setGuardedText(local_.CatalogExtension, value);
}
void TBRNSession::SetLocalBackupExtension(const std::string& value) {
  setGuardedText(local_.BackupExtension, value);
}
void TBRNSession::SetLocalUpdateExtension(const std::string& value) {
  setGuardedText(local_.UpdateExtension, value);
}
void TBRNSession::SetLocalTableExtension(const std::string& value) {
  setGuardedText(local_.TableExtension, value);
}
void TBRNSession::SetLocalTableIndexExtension(const std::string& value) {
  setGuardedText(local_.TableIndexExtension, value);
}
void TBRNSession::SetLocalTableBlobExtension(const std::string& value) {
  setGuardedText(local_.TableBlobExtension, value);
}
void TBRNSession::SetLocalTablePublishExtension(const std::string& value) {
  setGuardedText(local_.TablePublishExtension, value);
}
void TBRNSession::SetLocalTempTablesPath(const std::string& value) {
  setGuardedText(local_.TempTablesPath, value);
}
void TBRNSession::SetLocalShowUserPasswords(bool value) {
  setGuarded(local_.ShowUserPasswords, value);
}
void TBRNSession::SetLocalShowDatabaseCatalogVersions(bool value) {
  setGuarded(local_.ShowDatabaseCatalogVersions, value);
}

void TBRNSession::SetRemoteSignature(const std::string& value) {
  setGuarded(remoteSignature_, value);
}
void TBRNSession::SetRemoteEncryptionPassword(const std::string& value) {
  setGuarded(remoteEncryptionPassword_, value);
}
void TBRNSession::SetRemoteEncryption(bool value) {
  setGuarded(remoteEncryption_, value);
}
void TBRNSession::SetRemoteHost(const std::string& value) {
  setGuarded(remoteHost_, value);
}
void TBRNSession::SetRemoteAddress(const std::string& value) {
  setGuarded(remoteAddress_, value);
}
void TBRNSession::SetRemotePort(int32_t value) {
  setGuarded(remotePort_, value);
}
void TBRNSession::SetRemoteService(const std::string& value) {
  setGuarded(remoteService_, value);
}

// Unlike most settings, this may change while connected: the clamped value goes straight to a live
// remote manager. For example, 12 is stored as 9 and -1 as 0.
void TBRNSession::SetRemoteCompression(int32_t value) {
  if (value < 0) value = 0;
  if (value > kMaxRemoteCompression) value = kMaxRemoteCompression;
  if (value == remoteCompression_) return;
  remoteCompression_ = value;
  if (TBRNRemoteSessionManager* remote = remoteManager()) remote->SetRemoteCompression(value);
}

void TBRNSession::SetRemoteTrace(bool value) {
  if (value == remoteTrace_) return;
  remoteTrace_ = value;
  if (TBRNRemoteSessionManager* remote = remoteManager()) remote->RemoteTrace = value;
}

// Applied live to a remote manager; for example, 45 is stored as 60.
void TBRNSession::SetRemoteTimeout(int32_t value) {
  if (value < kMinRemoteTimeout) value = kMinRemoteTimeout;
  if (value == remoteTimeout_) return;
  remoteTimeout_ = value;
  if (TBRNRemoteSessionManager* remote = remoteManager()) remote->SetRemoteTimeout(value);
}

void TBRNSession::SetRemotePing(bool value) {
  if (value == remotePing_) return;
  remotePing_ = value;
  if (TBRNRemoteSessionManager* remote = remoteManager()) remote->SetRemotePing(value);
}

void TBRNSession::SetRemotePingInterval(int32_t value) {
  // The unclamped value is compared: 10 while 30 is stored still applies.
  if (value == remotePingInterval_) return;
  remotePingInterval_ = value < kMinRemotePingInterval ? kMinRemotePingInterval : value;
  if (TBRNRemoteSessionManager* remote = remoteManager())
    remote->SetRemotePingInterval(remotePingInterval_);
}

// ---- The process's components

namespace {

// Holds the process's engine from StartComponents until EndComponents.
std::unique_ptr<TBRNEngine> gGlobalEngine;
// A view: the session has no owner component, so the engine instance frees
// it with its session registry when the global engine goes.
TBRNSession* gDefaultSession = nullptr;

}  // namespace

// Starting twice throws. The default session is created after the engine because its constructor
// needs the engine instance.
void StartComponents() {
  if (gGlobalEngine) throw std::logic_error("The components are already started");
  gGlobalEngine = std::make_unique<TBRNEngine>(nullptr);
  gDefaultSession = new TBRNSession(nullptr);
  gDefaultSession->SetSessionName("Default");
  gDefaultSession->SetSessionDescription("Auto-Created Default Session");
}

// The global is emptied before the engine is destroyed, so GetGlobalEngine returns null during
// teardown. The default session pointer is cleared before the engine frees that session.
void EndComponents() {
  std::unique_ptr<TBRNEngine> engine = std::move(gGlobalEngine);
  gDefaultSession = nullptr;
  engine.reset();
}

TBRNEngine* GetGlobalEngine() {
  return gGlobalEngine.get();
}

TBRNSession* GetDefaultSession() {
  return gDefaultSession;
}

}  // namespace brn
