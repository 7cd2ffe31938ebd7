/*
 * Runs a local session. OpenConfiguration builds the session's tools and the configuration object
 * with its file, lock and log managers. OpenSession then opens their files and the configuration
 * database, and may register the system tables. CloseSession undoes this: CloseConfigurationFiles
 * and CloseConfiguration release handles, files and tools, and each step runs even when an earlier
 * one failed. Database and store managers are cached in maps from catalog object to handle number,
 * and each cached number is checked against the Databases or Stores list before it is reused.
 * Login takes a shared lock on the user. TBRNSystemUserScope pushes the current user and switches
 * to the system user, and catalog and module hooks set on Config route back into this session.
 */
#include "sessions/local/local_session_manager.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "foundation/files/file_manager.h"
#include "foundation/files/path_helpers.h"
#include "foundation/locks/compression.h"
#include "foundation/runtime/clean_up_steps.h"
#include "foundation/text/collation.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "foundation/text/string_list.h"
#include "metadata/catalog/tables.h"
#include "metadata/config/config.h"
#include "metadata/config/stores.h"
#include "metadata/config/users_roles.h"
#include "metadata/core/lockable_config_object.h"
#include "metadata/core/type_lists.h"
#include "metadata/modules/module.h"
#include "metadata/modules/text_filters.h"
#include "sessions/config/config_command_frame.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/local/config_lock_manager.h"
#include "sessions/local/config_manager.h"
#include "sessions/local/evaluator_factory.h"
#include "sessions/local/local_log_manager.h"
#include "sessions/stores/local_store_manager.h"
#include "sql/builder/sql_builder.h"
#include "sql/parser/expr_parser.h"
#include "sql/validator/expr_validator.h"
#include "storage/files/unsynced_mark.h"

namespace brn {

namespace {

// One row of the built-in type table; registerDataTypes copies Name, Description, Type and SubType
// as they stand into a new data type object.
struct BuiltInDataType {
  const char* Name;
  const char* Description;
  TBRNDataTypeCode Type;
  TBRNDataSubType SubType;
};

// In the order of the DataTypes table.
constexpr BuiltInDataType kBuiltInDataTypes[] = {
    {"Char", "Fixed-length character type", dtChar, 130},
    {"VarChar", "Variable-length character type", dtChar, 0},
    {"GUID", "GUID type", dtChar, 140},
    {"Byte", "Fixed-length binary type", dtBytes, 130},
    {"VarByte", "Variable-length binary type", dtBytes, 0},
    {"BLOB", "Large variable-length binary object type", dtLob, 0},
    {"CLOB", "Large variable-length character object type", dtLob, 150},
    {"Boolean", "Boolean type", dtBoolean, 0},
    {"SmallInt", "Signed 16-bit integer type", dtSmallInt, 0},
    {"Integer", "Signed 32-bit integer type", dtInteger, 0},
    {"BigInt", "Signed 64-bit integer type", dtBigInt, 0},
    {"Float", "Double-precision floating point type", dtFloat, 0},
    {"Decimal", "Fixed-point numeric type with a maximum scale of 4", dtDecimal, 0},
    {"Date", "Date type", dtDate, 0},
    {"Time", "Time type", dtTime, 0},
    {"Timestamp", "Date and time type", dtTimestamp, 0},
    {"Interval Year", "Interval between two dates in years", dtYearMonthInterval, 4},
    {"Interval Year To Month", "Interval between two dates in years and months",
     dtYearMonthInterval, 6},
    {"Interval Month", "Interval between two dates in months", dtYearMonthInterval, 2},
    {"Interval Day", "Interval between two dates in days", dtDayTimeInterval, 128},
    {"Interval Day To Hour", "Interval between two dates in days and hours", dtDayTimeInterval,
     192},
    {"Interval Day To Minute", "Interval between two dates in days, hours, and minutes",
     dtDayTimeInterval, 224},
    {"Interval Day To Second", "Interval between two dates in days, hours, minutes, and seconds",
     dtDayTimeInterval, 240},
    {"Interval Day To MSecond",
     "Interval between two dates in days, hours, minutes, seconds, and milliseconds",
     dtDayTimeInterval, 248},
    {"Interval Hour", "Interval between two dates and/or times in hours", dtDayTimeInterval, 64},
    {"Interval Hour To Minute", "Interval between two dates and/or times in hours and minutes",
     dtDayTimeInterval, 96},
    {"Interval Hour To Second",
     "Interval between two dates and/or times in hours, minutes, and seconds", dtDayTimeInterval,
     112},
    {"Interval Hour To MSecond",
     "Interval between two dates and/or times in hours, minutes, seconds, and milliseconds",
     dtDayTimeInterval, 120},
    {"Interval Minute", "Interval between two dates and/or times in minutes", dtDayTimeInterval,
     32},
    {"Interval Minute To Second", "Interval between two dates and/or times in minutes and seconds",
     dtDayTimeInterval, 48},
    {"Interval Minute To MSecond",
     "Interval between two dates and/or times in minutes, seconds, and milliseconds",
     dtDayTimeInterval, 56},
    {"Interval Second", "Interval between two dates and/or times in seconds", dtDayTimeInterval,
     16},
    {"Interval Second To MSecond",
     "Interval between two dates and/or times in seconds and milliseconds", dtDayTimeInterval, 24},
    {"Interval MSecond", "Interval between two dates and/or times in milliseconds",
     dtDayTimeInterval, 8},
};

// The buffer protocol of the module requests that answer a text.
void answerText(const std::string& text, int32_t* size, char* buffer) {
  // Without a size slot there is nowhere to answer, so nothing is reported or copied.
  if (size == nullptr) return;
  const int32_t length = int32_t(text.size());
  // A null buffer is a length query: for "abc" the caller gets *size = 3 and can then pass a
  // buffer of that size.
  if (buffer == nullptr) {
    *size = length;
    return;
  }
  // The text is copied only when the caller's buffer is large enough; no terminator is written and
  // *size is left unchanged, and a buffer that is too small is left untouched.
  if (*size >= length) std::memcpy(buffer, text.data(), size_t(length));
}

std::string requestText(const int32_t* size, const char* buffer) {
  // A missing pointer or a size of zero or less gives an empty string; otherwise exactly *size
  // bytes are taken, embedded zero bytes included.
  if (size == nullptr || buffer == nullptr || *size <= 0) return std::string();
  return std::string(buffer, size_t(*size));
}

}  // namespace

// ---- Construction

TBRNLocalSessionManager::TBRNLocalSessionManager(TBRNEngineManager* engine, bool locked,
                                                 bool registerTables, bool serverSession)
    : TBRNEngineSessionManager(engine, locked, serverSession),
      SessionSettings(std::make_unique<TBRNLocalSessionEngineManagerSettings>(
          engine, this, engine->Settings->GetTempTablesPath())),
      RegisterTables(registerTables) {
  // The session's copy starts with every engine setting, digests included; afterwards a setter
  // called on either object changes only that object.
  SessionSettings->Assign(engine->Settings.get());
  // Paired with WithdrawSessionInfo in the destructor.
  PublishSessionInfo(this, SessionInfo);
}

TBRNLocalSessionManager::~TBRNLocalSessionManager() {
  // Withdrawn first, so the session is no longer listed while it is being torn down.
  WithdrawSessionInfo(this);
  try {
    CloseSession();
  } catch (...) {
    // A destructor cannot report; CloseSession ran every step regardless.
  }
  // Reset last because CloseSession and CloseConfigurationFiles read the session settings.
  SessionSettings.reset();
}

// ---- Errors and checks of the session

void TBRNLocalSessionManager::RaiseLoginError(const std::string& detail) {
  throw EBRNException(501, FormatText("Login failed (%s)", {detail}));
}

void TBRNLocalSessionManager::RaiseNotLoggedInError(const std::string& statement) {
  throw EBRNException(
      500,
      FormatText("A user must be logged in in order to perform this operation (%s)", {statement}));
}

bool TBRNLocalSessionManager::IsLoggedIn() {
  // True inside a TBRNSystemUserScope as well, because the scope makes the system user current
  // even when nobody has logged in.
  return CurrentUser != nullptr;
}

void TBRNLocalSessionManager::RequireLogin(const std::string& statement) {
  if (!IsLoggedIn()) RaiseNotLoggedInError(statement);
}

void TBRNLocalSessionManager::RaiseConfigurationError(const std::string& message) {
  throw EBRNException(409, message);
}

std::unique_ptr<TBRNConfigLockManager> TBRNLocalSessionManager::CreateConfigLockManager() {
  // Uses Config and FileManager, so it may only be called once OpenConfiguration has set both.
  return std::make_unique<TBRNConfigLockManager>(Config.get(), this, FileManager);
}

void TBRNLocalSessionManager::CheckConfigPath() {
  // A configuration kept in memory needs no folder; one on disk with an empty path raises 409
  // before any tool is built.
  if (!SessionSettings->GetConfigMemory() && SessionSettings->GetConfigPath().empty())
    RaiseConfigurationError("The configuration path is empty");
}

void TBRNLocalSessionManager::RaiseAdminRequiredError(const std::string& statement) {
  throw EBRNException(
      502, FormatText("Administrator privileges are required to perform this operation (%s)",
                      {statement}));
}

void TBRNLocalSessionManager::RaiseConfigReadOnlyError(const std::string& statement) {
  throw EBRNException(
      403, FormatText("The %s %s is read-only and this operation cannot be performed (%s)",
                      {Config->GetObjectTypeName(), Config->GetName(), statement}));
}

void TBRNLocalSessionManager::RaisePrivilegeError(const std::string& statement) {
  throw EBRNException(
      503,
      FormatText(
          "The current user does not have the proper privileges to perform this operation (%s)",
          {statement}));
}

void TBRNLocalSessionManager::DisconnectSession(int32_t) {}

void TBRNLocalSessionManager::RemoveSession(int32_t) {}

std::unique_ptr<TBRNStoreManager> TBRNLocalSessionManager::CreateStoreManager(TBRNStore* store) {
  // A plain local session gives every store a local handle, a remote one
  // too (it takes the store's lock and touches no folder); sessions that
  // reach other servers override this to give remote stores their own.
  // A store's folder is on disk even when the configuration is kept in
  // memory: its files go through the engine's store file manager.
  return std::make_unique<TBRNLocalStoreManager>(
      store, Engine->GetStoreFileManager(SessionSettings->GetLargeFileSupport()), this);
}

void TBRNLocalSessionManager::RaiseObjectError(TBRNConfigObject* object,
                                               const std::string& message) {
  // Error 202 names the object's type and name in front of the message.
  throw EBRNException(202, FormatText("An error occurred with the %s %s (%s)",
                                      {object->GetObjectTypeName(), object->GetName(), message}));
}

// ---- Tools and configuration objects

void TBRNLocalSessionManager::OpenConfiguration() {
  // ToolsBuilt makes repeated calls do nothing until CloseConfiguration clears it.
  if (ToolsBuilt) return;
  // Checked first, so a bad path fails before there is anything to tear down.
  CheckConfigPath();
  try {
    Evaluator = CreateSessionEvaluator(*this);
    CompressionManager = std::make_unique<TBRNCompressionManager>();
    Parser = std::make_unique<TBRNExprParser>();
    // The null behaviour is read once here; changing the setting later has no effect on the
    // validator until the tools are rebuilt.
    Validator = std::make_unique<TBRNExprValidator>(SessionSettings->GetStandardNullBehavior());
    Builder = std::make_unique<TBRNExprBuilder>();

    Config = std::make_unique<TBRNConfig>();
    Config->SetName(SessionSettings->GetConfigName());
    Config->Path = SessionSettings->GetConfigPath();
    // Config holds raw pointers to the parser and validator, which is why CloseConfiguration
    // destroys Config before them.
    Config->Parser = Parser.get();
    Config->Validator = Validator.get();
    setConfigHooks();

    // Borrowed from the engine and not owned, so CloseConfiguration only clears the pointer.
    FileManager = Engine->GetFileManager(SessionSettings->GetConfigMemory(),
                                         SessionSettings->GetLargeFileSupport());
    registerDataTypes();
    registerCollations();

    ConfigLockManager = CreateConfigLockManager();
    // With the default settings this is "BRNConfig" + ".BRNLck", giving "BRNConfig.BRNLck".
    ConfigLockManager->SetLockFileName(SessionSettings->GetConfigName() +
                                       SessionSettings->GetLockExtension());

    ConfigManager = std::make_unique<TBRNConfigManager>(Config.get(), this, FileManager,
                                                        ConfigLockManager.get());
    ConfigManager->FileName =
        SessionSettings->GetConfigName() + SessionSettings->GetConfigExtension();
    // With the defaults this gives "BRNConfig.BRNCfg" and the backup "BRNConfig.BRNCfg.Old".
    ConfigManager->BackupFileName = ConfigManager->FileName + SessionSettings->GetOldExtension();
    ConfigManager->InitializeHeader();
    ConfigManager->OnLoadedOrSaved = [this](TBRNLockableConfigObject*) {
      // Each load or save may change what the system information tables show.
      InvalidateSystemTables();
    };
    ConfigManager->OnBeforeSave = [this](TBRNLockableConfigObject*) {
      // Each save stamps the configuration with the engine's metadata version.
      Config->SetVersion(Engine->MetadataVersion);
    };

    Log = std::make_unique<TBRNLog>(Config.get());
    Log->SetName(SessionSettings->GetConfigName());
    LogManager = std::make_unique<TBRNLocalLogManager>(Log.get(), this, ConfigLockManager.get(),
                                                       FileManager);
    LogManager->LogFileName = SessionSettings->GetConfigName() + SessionSettings->GetLogExtension();
    // Taken once; a later change to the maximum size reaches the log only after the tools are
    // rebuilt.
    LogManager->MaxSize = SessionSettings->GetMaxLogFileSize();
    LogManager->OnChange = [this](TBRNLockable*) { InvalidateLogEventsTable(); };

    // Clears state left over from an earlier open, so a reopened session starts fresh.
    LogEvent = TBRNLogEvent();
    BackupsStore.clear();
    FilesStore.clear();
    UpdatesStore.clear();
    Migrator.clear();
    ToolsBuilt = true;
  } catch (...) {
    // CloseConfiguration resets only the members that exist, so it undoes a build that stopped at
    // any step.
    CloseConfiguration();
    throw;
  }
}

void TBRNLocalSessionManager::CloseConfiguration() {
  LogEvent = TBRNLogEvent();
  // The managers hold raw pointers to Config, so they are destroyed before it.
  LogManager.reset();
  Log.reset();
  ConfigManager.reset();
  ConfigLockManager.reset();
  // Nothing may still name a user of the configuration that goes now.
  CurrentUser = nullptr;
  UserID = 0;
  UserStack.clear();
  CurrentUserName.clear();
  // Config goes before Parser and Validator, whose raw pointers it holds.
  Config.reset();
  FileManager = nullptr;
  Builder.reset();
  Validator.reset();
  Parser.reset();
  CompressionManager.reset();
  Evaluator.reset();
  ToolsBuilt = false;
}

void TBRNLocalSessionManager::setConfigHooks() {
  TBRNConfigHooks& hooks = Config->Hooks;
  // Every hook captures this; that holds because Config is owned by the session and destroyed
  // before it.
  hooks.OnCatalogReadBegin = [this](TBRNDatabaseContainer* database) {
    beginCatalogRead(database);
  };
  hooks.OnCatalogReadEnd = [this](TBRNDatabaseContainer* database) { endCatalogRead(database); };
  hooks.OnCatalogUpdateBegin = [this](TBRNDatabaseContainer* database) {
    beginCatalogUpdate(database);
  };
  hooks.OnCatalogUpdateCancel = [this](TBRNDatabaseContainer* database) {
    cancelCatalogUpdate(database);
  };
  hooks.OnCatalogUpdateCommit = [this](TBRNDatabaseContainer* database) {
    commitCatalogUpdate(database);
  };
  hooks.OnObjectUnloaded = [this](TBRNConfigObject* object) { ReleaseObjectHandles(object); };
  hooks.OnModuleLoading = [this](TBRNModule* module) { lockModule(module); };
  hooks.OnModuleLoadFailed = [this](TBRNModule* module, const EBRNException& error) {
    moduleLoadFailed(module, error);
  };
  hooks.OnModuleUnloaded = [this](TBRNModule* module) { unlockModule(module); };
  hooks.OnModuleCallback = [this](TBRNModule* module, int32_t request, int32_t* size,
                                  char* buffer) { ModuleCallback(module, request, size, buffer); };
  hooks.GetCollationName = [this](int32_t collationId, std::string& name) {
    GetCollationName(collationId, name);
  };
}

void TBRNLocalSessionManager::registerDataTypes() {
  // Rows are added in table order, so the configuration lists the types in that order.
  for (const BuiltInDataType& entry : kBuiltInDataTypes) {
    auto dataType = std::make_unique<TBRNDataType>(Config.get());
    dataType->SetName(entry.Name);
    dataType->SetDescription(entry.Description);
    dataType->DataType = entry.Type;
    dataType->DataSubType = entry.SubType;
    // The list owns the object from here; release only after AddObject returns, so a throw from
    // AddObject still frees it.
    Config->DataTypes->AddObject(dataType.get());
    dataType.release();
  }
}

void TBRNLocalSessionManager::registerCollations() {
  for (const TBRNLocale& locale : Engine->Environment->Locales) {
    // A locale whose abbreviation is already registered is skipped, so the first locale with a
    // given abbreviation wins.
    if (Config->Collations->FindByName(locale.Abbreviation, false) != nullptr) continue;
    auto collation = std::make_unique<TBRNCollation>(Config.get());
    collation->SetID(locale.Id);
    collation->SetName(locale.Abbreviation);
    collation->SetDescription(locale.Name);
    Config->Collations->AddObject(collation.get());
    collation.release();
  }
}

// ---- File placement

std::string TBRNLocalSessionManager::GetSessionFolder() const {
  // The handle recorded at open keeps the folder the same for the whole session; before any open,
  // the current Handle is used.
  const int32_t handle = openedHandle_ != 0 ? openedHandle_ : Handle;
  // Identity, handle number and session name are each passed through AddTrailingBackslash and
  // joined in that order, for example Identity "A", handle 7 and name "S".
  return AddTrailingBackslash(Identity) + AddTrailingBackslash(IntegerToString(handle)) +
         AddTrailingBackslash(SessionName);
}

std::string TBRNLocalSessionManager::GetConfigFileName(const std::string& name) const {
  // Files on disk go into the configured folder.
  if (!SessionSettings->GetConfigMemory())
    return AddTrailingBackslash(SessionSettings->GetConfigPath()) + name;
  // A private in-memory configuration gets the session's own folder, and a shared one uses the
  // bare name.
  if (SessionSettings->GetConfigPrivate()) return GetSessionFolder() + name;
  return name;
}

// ---- Open and close

void TBRNLocalSessionManager::OpenSession(const std::string& identity,
                                          const std::string& sessionName,
                                          const std::string& description) {
  if (Opened) return;
  // Recorded before anything can fail, so GetSessionFolder gives the same folder during the open
  // and its cleanup.
  openedHandle_ = Handle;
  try {
    // The tools must exist before the base open and before the files are opened.
    OpenConfiguration();
    TBRNEngineSessionManager::OpenSession(identity, sessionName, description);
    PublishSessionFields();
    // Opens the files only after the session fields are published, so the files open under the
    // session's final name and identity.
    OpenConfigurationFiles();
  } catch (...) {
    try {
      // Closing the files can itself fail halfway, so its error is swallowed.
      CloseConfigurationFiles();
    } catch (...) {
      // The open's failure is the one to report.
    }
    // Cleared here because the base open may already have set it before the file open failed.
    Opened = false;
    CloseConfiguration();
    throw;
  }
}

void TBRNLocalSessionManager::CloseSession() {
  TBRNCleanUpSteps steps;
  if (Opened) {
    // Logout runs while the lock manager and log still exist, since it unlocks the user and writes
    // a log event.
    steps.Run([&] { Logout(); });
    steps.Run([&] { CloseConfigurationFiles(); });
    Opened = false;
  }
  // Runs even when the session was never opened, releasing tools built by a bare
  // OpenConfiguration.
  CloseConfiguration();
  // Every step has run; the first error collected is raised now.
  steps.RaiseFirst();
}

void TBRNLocalSessionManager::OpenConfigurationFiles() {
  // Opened first because the configuration and log managers were built around it.
  ConfigLockManager->Open();
  ConfigManager->Open();
  LogManager->Open();
  TBRNDatabaseContainer* configuration = Config->ConfigurationDatabase;
  // The configuration database lives in the session's folder under its own name.
  configuration->Path = GetSessionFolder() + configuration->Name;
  ConfigurationDatabase = GetDatabaseManager(configuration);
  ConfigurationDatabase->OpenDatabase(kBRNLockShared);
  if (RegisterTables) {
    // The scope is declared before the flag guard, so the flag is cleared first and the user
    // popped afterwards, on both the normal and the throwing path.
    TBRNSystemUserScope asSystem(*this);
    RegisteringTables = true;
    struct Clear {
      bool& Flag;
      ~Clear() { Flag = false; }
    } clear{RegisteringTables};
    RegisterSystemTables();
  }
}

void TBRNLocalSessionManager::RegisterSystemTables() {
  TBRNDatabaseContainer* entry = Config->ConfigurationDatabase;
  const bool readOnly = entry->ReadOnly;
  // Registration writes into the configuration database, so read-only is lifted only for its
  // duration and then restored on both paths.
  entry->ReadOnly = false;
  try {
    RegisterConfigurationTables(*this);
  } catch (...) {
    entry->ReadOnly = readOnly;
    throw;
  }
  entry->ReadOnly = readOnly;
}

void TBRNLocalSessionManager::CloseConfigurationFiles() {
  TBRNCleanUpSteps steps;
  if (Config) {
    for (int32_t i = 0; i < Config->TextFilters->Count(); ++i)
      steps.Run([&] { static_cast<TBRNTextFilter*>(Config->TextFilters->GetItem(i))->Close(); });
    for (int32_t i = 0; i < Config->WordGenerators->Count(); ++i)
      steps.Run(
          [&] { static_cast<TBRNWordGenerator*>(Config->WordGenerators->GetItem(i))->Close(); });
  }
  int32_t position = 0;
  TBRNHandleObject* object = nullptr;
  // Every database unprepares its handles before any database is closed.
  while (Databases.NextObject(position, object)) {
    auto* database = static_cast<TBRNLocalDatabaseManager*>(object);
    steps.Run([&] { database->UnprepareAllHandles(); });
  }
  // Database handles close before store handles; the configuration database is skipped there and
  // handled separately below.
  closeDatabaseHandles(steps);
  closeStoreHandles(steps);
  // The caches go after the cursors that used them (freed with the handles).
  steps.Run([&] { CachedUpdates.reset(); });
  if (ConfigurationDatabase != nullptr) {
    TBRNLocalDatabaseManager* configuration = ConfigurationDatabase;
    // The configuration database is closed and then dropped in separate steps, so the drop is
    // attempted even when the close failed.
    steps.Run([&] {
      TBRNDatabaseManager* handle = configuration;
      TBRNSessionManager::CloseDatabase(handle);
      configuration->CloseDatabase(true);
    });
    steps.Run([&] {
      TBRNSystemUserScope asSystem(*this);
      // Set while the drop runs under the system user, and cleared by the guard's destructor even
      // when the drop throws.
      DroppingConfiguration = true;
      struct Clear {
        bool& Flag;
        ~Clear() { Flag = false; }
      } clear{DroppingConfiguration};
      configuration->DropDatabase(false);
    });
  }
  // The lists and maps are emptied even if some closes failed, so no stale manager or handle
  // number survives.
  ConfigurationDatabase = nullptr;
  Databases.Clear();
  Stores.Clear();
  databaseHandles_.clear();
  storeHandles_.clear();

  // Only a private in-memory configuration belongs to this session alone, so only then are its
  // files deleted rather than closed.
  const bool deleteFiles =
      SessionSettings->GetConfigMemory() && SessionSettings->GetConfigPrivate();
  if (ConfigManager) {
    steps.Run([&] {
      // Deletes only a file that was actually opened; otherwise the manager is closed normally.
      if (deleteFiles && ConfigManager->Opened) {
        ConfigManager->DeleteFile();
      } else {
        ConfigManager->Close();
        // A file whose creation failed is open without the manager being so.
        ConfigManager->CloseFile();
      }
    });
  }
  if (LogManager) {
    steps.Run([&] {
      if (deleteFiles && LogManager->Opened)
        LogManager->CloseAndDelete();
      else
        LogManager->Close();
    });
  }
  // The lock manager is closed last because the configuration and log managers use it until their
  // own close.
  if (ConfigLockManager) {
    steps.Run([&] {
      if (deleteFiles && ConfigLockManager->Opened)
        ConfigLockManager->CloseAndDelete();
      else
        ConfigLockManager->Close();
    });
  }
  steps.RaiseFirst();
}

void TBRNLocalSessionManager::closeDatabaseHandles(TBRNCleanUpSteps& Steps) {
  int32_t position = 0;
  TBRNHandleObject* object = nullptr;
  while (Databases.NextObject(position, object)) {
    auto* database = static_cast<TBRNLocalDatabaseManager*>(object);
    // Skipped because CloseConfigurationFiles closes and drops it on its own afterwards.
    if (database == ConfigurationDatabase) continue;
    // A forced close releases what it holds also when it fails.
    Steps.Run([&] {
      TBRNDatabaseManager* handle = database;
      // The session-wide close comes first, then the manager's forced close, and both run inside
      // one step.
      TBRNSessionManager::CloseDatabase(handle);  // drops the session-wide handles first
      database->CloseDatabase(true);
    });
  }
}

void TBRNLocalSessionManager::closeStoreHandles(TBRNCleanUpSteps& Steps) {
  int32_t position = 0;
  TBRNHandleObject* object = nullptr;
  while (Stores.NextObject(position, object)) {
    // Each store closes in its own step, forced, so one failure does not stop the others.
    Steps.Run([&] { static_cast<TBRNStoreManager*>(object)->CloseStore(true); });
  }
}

int32_t TBRNLocalSessionManager::GetTicks() {
  return Engine->Environment->GetTickCount();
}

int32_t TBRNLocalSessionManager::GetElapsedTicks(int32_t startTicks, int32_t stopTicks) {
  return Engine->Environment->GetElapsedTicks(startTicks, stopTicks);
}

void TBRNLocalSessionManager::GetCollationName(int32_t collationId, std::string& name) {
  Engine->BuildCollationName(collationId, name);
}

// Also sets the caller's pointer to null, so a closed manager cannot be used through it again.
void TBRNLocalSessionManager::CloseDatabase(TBRNDatabaseManager*& database) {
  TBRNSessionManager::CloseDatabase(database);
  database = nullptr;
}

void TBRNLocalSessionManager::CloseStore(TBRNStoreManager*& store) {
  TBRNSessionManager::CloseStore(store);
  store = nullptr;
}

// ---- Login and the current user

void TBRNLocalSessionManager::Login(const std::string& userName, const std::string& password) {
  // Login needs the config, lock and log managers that only an open session has.
  if (!Opened) throw std::logic_error("Login on a session that is not open");
  try {
    ConfigManager->BeginRead();
    struct EndRead {
      TBRNConfigManager& Manager;
      // The guard ends the read on every exit, including each login error thrown inside the loop.
      ~EndRead() { Manager.EndRead(); }
    } endRead{*ConfigManager};
    std::string name = userName;
    std::string secret = password;
    // Both name and password must be non-empty for the given values to be tried without a prompt.
    bool have = !name.empty() && !secret.empty();
    bool proceed = true;
    int32_t failures = 0;
    while (CurrentUser == nullptr) {
      // PromptLogin fills the name and secret, reports whether it got them, and sets proceed to
      // false on an abort.
      if (!have) have = PromptLogin(name, secret, proceed);
      if (!have) RaiseLoginError("The user name or password is incorrect");
      if (!proceed) RaiseLoginError("Login aborted");
      // A missing user and a wrong password fail in the same way, so the error does not reveal
      // which one was wrong.
      auto* user = static_cast<TBRNUser*>(Config->Users->FindByName(name, false));
      if (user != nullptr && user->CheckPassword(secret)) {
        // The lock first: a user who cannot be locked is not logged in.
        ConfigLockManager->LockObject(user, ltShared, -1);
        CurrentUser = user;
        UserID = user->ID;
        refreshUserName();
        // Logged only after the lock has been taken and the user made current.
        WriteLogEvent(lcInformation, kBRNOperationLogin, 0, std::string());
        break;
      }
      UserID = 0;
      name.clear();
      secret.clear();
      // Trace: failures reach 1 and 2 after the first two misses, and the third miss makes it 3,
      // which raises; so at most three attempts are made.
      if (++failures > 2) RaiseLoginError("The maximum number of login attempts has been exceeded");
      have = false;
    }
  } catch (const std::exception& error) {
    LogOperationError(error, kBRNOperationLogin);
    throw;
  }
}

void TBRNLocalSessionManager::Logout() {
  if (CurrentUser == nullptr && UserStack.empty()) return;
  // Inside a scope the first pushed entry is the user who was current before any push, and that is
  // the one holding the login lock.
  TBRNUser* user = UserStack.empty() ? CurrentUser : UserStack.front();
  // That entry may be null when a scope began before anyone logged in; then there is nothing to
  // unlock.
  if (user == nullptr) return;
  try {
    // If unlocking fails, the user stays logged in and the error is logged and rethrown.
    ConfigLockManager->UnlockObject(user, ltShared);
    WriteLogEvent(lcInformation, kBRNOperationLogout, 0, std::string());
    CurrentUser = nullptr;
    UserID = 0;
    UserStack.clear();
    refreshUserName();
  } catch (const std::exception& error) {
    LogOperationError(error, kBRNOperationLogout);
    throw;
  }
}

void TBRNLocalSessionManager::GetUserName(std::string& name) {
  // While scopes are active the first pushed user is reported, so switching to the system user
  // does not change the name shown.
  if (UserStack.empty()) {
    name = CurrentUserName;
    return;
  }
  TBRNUser* user = UserStack.front();
  name = user != nullptr ? user->GetName() : std::string();
}

void TBRNLocalSessionManager::refreshUserName() {
  CurrentUserName = CurrentUser != nullptr ? CurrentUser->GetName() : std::string();
  std::string loggedIn;
  GetUserName(loggedIn);
  // Republished only when the reported name actually changes.
  if (loggedIn != loggedInName_) {
    loggedInName_ = loggedIn;
    PublishSessionFields();
  }
}

void TBRNLocalSessionManager::PublishSessionFields() {
  SessionInfo->Update([this](TBRNSessionInfo& info) {
    info.Name = SessionName;
    info.Description = SessionDescription;
    info.Identity = Identity;
    info.UserName = loggedInName_;
  });
}

void TBRNLocalSessionManager::PushCurrentUser() {
  UserStack.push_back(CurrentUser);
  refreshUserName();
}

void TBRNLocalSessionManager::PopCurrentUser() {
  // An unmatched pop does nothing.
  if (UserStack.empty()) return;
  CurrentUser = UserStack.back();
  UserStack.pop_back();
  refreshUserName();
}

void TBRNLocalSessionManager::SetCurrentUser(TBRNUser* user) {
  CurrentUser = user;
  refreshUserName();
}

TBRNUser* TBRNLocalSessionManager::GetCallingUser() const {
  // The user who was current just before the innermost push, or null outside any scope.
  return UserStack.empty() ? nullptr : UserStack.back();
}

bool TBRNLocalSessionManager::IsSystemUser(TBRNUser* user) const {
  // A null argument means the current user.
  TBRNUser* subject = user != nullptr ? user : CurrentUser;
  return Config != nullptr && subject != nullptr && subject == Config->SystemUser;
}

bool TBRNLocalSessionManager::IsAdministratorUser(TBRNUser* user) const {
  TBRNUser* subject = user != nullptr ? user : CurrentUser;
  return Config != nullptr && subject != nullptr && Config->IsAdministrator(subject);
}

void TBRNLocalSessionManager::RequireAdministrator(const std::string& statement) {
  if (!IsAdministratorUser()) RaiseAdminRequiredError(statement);
}

void TBRNLocalSessionManager::RequireWritableConfig(const std::string& statement) {
  if (!Config) throw std::logic_error("The session has no configuration");
  if (Config->GetReadOnly()) RaiseConfigReadOnlyError(statement);
}

void TBRNLocalSessionManager::CheckPrivilege(TBRNPrivilegedConfigObject* object, int32_t kind,
                                             const std::string& statement) {
  // With nobody logged in the privilege error is raised, not the not-logged-in error.
  if (CurrentUser == nullptr || !object->HasPrivilege(CurrentUser, kind))
    RaisePrivilegeError(statement);
}

void TBRNLocalSessionManager::LogOperationError(const std::exception& error, int32_t operation) {
  try {
    // An engine error keeps its own code and message; any other exception is logged with
    // kBRNUnknownErrorCode and its what() text.
    if (const auto* engineError = dynamic_cast<const EBRNException*>(&error))
      WriteLogEvent(lcError, operation, engineError->ErrorCode, engineError->ErrorMessage);
    else
      WriteLogEvent(lcError, operation, kBRNUnknownErrorCode, error.what());
  } catch (...) {
    // The failure being logged is the one to report.
  }
}

TBRNSystemUserScope::TBRNSystemUserScope(TBRNLocalSessionManager& session) : session_(session) {
  session_.PushCurrentUser();
  // Needs Config to exist; the destructor's pop restores the previous user.
  session_.SetCurrentUser(session_.Config->SystemUser);
}

TBRNSystemUserScope::~TBRNSystemUserScope() {
  session_.PopCurrentUser();
}

// ---- Database and store handles

TBRNLocalDatabaseManager* TBRNLocalSessionManager::GetDatabaseManager(
    TBRNDatabaseContainer* container) {
  auto found = databaseHandles_.find(container);
  if (found != databaseHandles_.end()) {
    // The cached number is reused only while that handle is still in Databases; a stale entry is
    // dropped and a new manager built.
    if (TBRNHandleObject* object = Databases.FindObject(found->second))
      return static_cast<TBRNLocalDatabaseManager*>(object);
    databaseHandles_.erase(found);
  }
  // The last constructor argument is false only for the database named kCursorCacheDatabaseName,
  // compared without regard to case.
  const bool notCursorCache = !TextEqualsIgnoreCase(container->GetName(), kCursorCacheDatabaseName);
  TBRNFileManager* fileManager = Engine->GetDatabaseFileManager(
      container->GetName(), container->InMemory, SessionSettings->GetLargeFileSupport());
  auto manager =
      std::make_unique<TBRNLocalDatabaseManager>(container, fileManager, this, notCursorCache);
  // Databases takes ownership, so the unique_ptr releases only after AddObject returns.
  Databases.AddObject(manager.get(), false);
  TBRNLocalDatabaseManager* result = manager.release();
  databaseHandles_[container] = result->Handle;
  return result;
}

// Never throws: every failure is caught per database, and the database's marks are left as they
// were.
void TBRNLocalSessionManager::EndUnsyncedEpochsOfThisBoot() noexcept {
  std::vector<std::string> names;
  try {
    TBRNConfigReadBracket read(*this);
    // Only databases with files of their own, not in memory, not session-private and with a path,
    // are gathered, and only by name.
    for (int32_t i = 0; i < Config->Databases->Count(); ++i) {
      TBRNDatabaseContainer* database = Config->Databases->GetDatabase(i);
      if (!database->InMemory && !database->SessionPrivate && !database->Path.empty())
        names.push_back(database->GetName());
    }
  } catch (...) {
    // No configuration to read: nothing of it can be opened either.
    return;
  }
  for (const std::string& name : names) {
    TBRNDatabaseManager* opened = nullptr;
    try {
      {
        // The entry is found again, as by OPEN DATABASE: the configuration
        // may have been read again meanwhile.
        TBRNConfigReadBracket read(*this);
        auto* database =
            static_cast<TBRNDatabaseContainer*>(Config->Databases->FindByName(name, true));
        // The name is looked up again because the configuration may have been reread between the
        // two brackets.
        TBRNLocalDatabaseManager* handle = GetDatabaseManager(database);
        TBRNFileManager* files = handle->GetSchemaFileManager("");
        // A database without a schema file manager has no marks to look at.
        if (files == nullptr) continue;
        const std::string folder = handle->GetSchemaFolder("");
        TBRNStringsList listed;
        files->ListFiles(UnsyncedMarksMask(folder), true, listed);
        std::vector<std::string> tables;
        // Only marks left during the current boot qualify; their table names are what gets opened.
        for (const std::string& mark : UnsyncedMarksAmong(folder, listed.GetItems()))
          if (UnsyncedMarkBoot(*files, mark) == TBRNUnsyncedMarkBoot::ThisBoot)
            tables.push_back(UnsyncedMarkTableName(mark));
        // When no mark is from this boot, the database is not opened at all.
        if (tables.empty()) continue;
        // Opened shared, like any other user of the database.
        handle->OpenDatabase(kBRNLockShared);
        opened = handle;
        for (const std::string& table : tables) {
          try {
            // The open notes the mark for the close; the cursor goes with it.
            handle->OpenTable("", table, false, true);
          } catch (...) {
            // Not a table of the catalog, or not to be opened now (held
            // exclusively, or asking for a repair): its mark stays.
          }
        }
      }
      // Closed once: a close that fails has let go of the files already.
      TBRNDatabaseManager* closing = std::exchange(opened, nullptr);
      // Opened is cleared before the close, so a failing close is not retried in the catch below.
      CloseDatabase(closing);
    } catch (...) {
      // The database cannot be opened (held exclusively, gone) or its close
      // failed: its marks stay, and a restart of the machine asks for a
      // repair.
      if (opened != nullptr) {
        try {
          // Reached only when the failure happened before the planned close.
          CloseDatabase(opened);
        } catch (...) {
          // Its files close with the session at the latest.
        }
      }
    }
  }
}

TBRNStoreManager* TBRNLocalSessionManager::GetStoreManager(TBRNStore* store) {
  auto found = storeHandles_.find(store);
  if (found != storeHandles_.end()) {
    if (TBRNHandleObject* object = Stores.FindObject(found->second))
      return static_cast<TBRNStoreManager*>(object);
    storeHandles_.erase(found);
  }
  // Virtual, so a session that reaches other servers can supply its own store managers.
  std::unique_ptr<TBRNStoreManager> manager = CreateStoreManager(store);
  Stores.AddObject(manager.get(), false);
  TBRNStoreManager* result = manager.release();
  // Cached by store so the next call returns the same manager while its handle is still in use.
  storeHandles_[store] = result->Handle;
  return result;
}

int32_t TBRNLocalSessionManager::GetDatabaseHandle(const TBRNDatabaseContainer* container) const {
  auto found = databaseHandles_.find(container);
  // Zero means no live handle: either no entry exists or its handle number is no longer in use.
  return found != databaseHandles_.end() && Databases.IsHandleUsed(found->second) ? found->second
                                                                                  : 0;
}

int32_t TBRNLocalSessionManager::GetStoreHandle(const TBRNStore* store) const {
  auto found = storeHandles_.find(store);
  return found != storeHandles_.end() && Stores.IsHandleUsed(found->second) ? found->second : 0;
}

void TBRNLocalSessionManager::ReleaseObjectHandles(TBRNConfigObject* object) {
  if (auto* container = dynamic_cast<TBRNDatabaseContainer*>(object)) {
    const int32_t handle = GetDatabaseHandle(container);
    // The map entry goes even when there is no live handle, so no stale number stays behind.
    databaseHandles_.erase(container);
    if (handle == 0) return;
    auto* database = static_cast<TBRNLocalDatabaseManager*>(Databases.FindObject(handle));
    // Cleared so the session no longer points at a manager that is about to be destroyed.
    if (database == ConfigurationDatabase) ConfigurationDatabase = nullptr;
    TBRNCleanUpSteps steps;
    steps.Run([&] {
      TBRNDatabaseManager* view = database;
      TBRNSessionManager::CloseDatabase(view);
      database->CloseDatabase(true);
    });
    // The manager is removed and destroyed even when its close failed, and only then is the first
    // error raised.
    Databases.TakeObject(database).reset();
    steps.RaiseFirst();
    return;
  }
  if (auto* store = dynamic_cast<TBRNStore*>(object)) {
    const int32_t handle = GetStoreHandle(store);
    storeHandles_.erase(store);
    if (handle == 0) return;
    TBRNHandleObject* manager = Stores.FindObject(handle);
    TBRNCleanUpSteps steps;
    steps.Run([&] { static_cast<TBRNStoreManager*>(manager)->CloseStore(true); });
    // Same order as for databases: close, destroy, then report.
    Stores.TakeObject(manager).reset();
    steps.RaiseFirst();
    return;
  }
  // Tables, views and routines have no handle of their own, so every open manager of that object
  // is force-closed in every database.
  if (auto* schemaObject = dynamic_cast<TBRNPrivilegedSchemaObject*>(object)) {
    int32_t position = 0;
    TBRNHandleObject* entry = nullptr;
    while (Databases.NextObject(position, entry)) {
      auto* database = static_cast<TBRNLocalDatabaseManager*>(entry);
      for (TBRNSchemaObjectManagers* list :
           {static_cast<TBRNSchemaObjectManagers*>(database->TableManagers.get()),
            static_cast<TBRNSchemaObjectManagers*>(database->ViewManagers.get()),
            static_cast<TBRNSchemaObjectManagers*>(database->RoutineManagers.get())}) {
        if (list == nullptr) continue;
        int32_t managerPosition = 0;
        TBRNSchemaObjectManager* manager = nullptr;
        while (list->NextManager(managerPosition, manager)) {
          if (manager->GetCatalogObject() == schemaObject) manager->ForceClose();
        }
      }
    }
  }
}

// ---- Configuration hooks

void TBRNLocalSessionManager::beginCatalogRead(TBRNDatabaseContainer* database) {
  TBRNLocalDatabaseManager* manager = GetDatabaseManager(database);
  // Each catalog read holds the database open, shared, until endCatalogRead closes it again.
  manager->OpenDatabase(kBRNLockShared);
  try {
    manager->CatalogManager->BeginRead();
  } catch (...) {
    // Undoes the open when the read cannot begin, so a failed begin leaves no open behind.
    manager->CloseDatabase(false);
    throw;
  }
}

void TBRNLocalSessionManager::endCatalogRead(TBRNDatabaseContainer* database) {
  TBRNLocalDatabaseManager* manager = GetDatabaseManager(database);
  TBRNCleanUpSteps steps;
  steps.Run([&] { manager->CatalogManager->EndRead(); });
  // The close runs even when EndRead failed; the first error is raised afterwards.
  steps.Run([&] { manager->CloseDatabase(false); });
  steps.RaiseFirst();
}

void TBRNLocalSessionManager::beginCatalogUpdate(TBRNDatabaseContainer* database) {
  TBRNLocalDatabaseManager* manager = GetDatabaseManager(database);
  // An update also opens the database shared; the catalog manager's BeginUpdate takes whatever
  // stronger access it needs.
  manager->OpenDatabase(kBRNLockShared);
  try {
    manager->CatalogManager->BeginUpdate();
  } catch (...) {
    manager->CloseDatabase(false);
    throw;
  }
}

void TBRNLocalSessionManager::cancelCatalogUpdate(TBRNDatabaseContainer* database) {
  TBRNLocalDatabaseManager* manager = GetDatabaseManager(database);
  TBRNCleanUpSteps steps;
  // Cancel and commit both end with the close matching the begin's open.
  steps.Run([&] { manager->CatalogManager->CancelUpdate(); });
  steps.Run([&] { manager->CloseDatabase(false); });
  steps.RaiseFirst();
}

void TBRNLocalSessionManager::commitCatalogUpdate(TBRNDatabaseContainer* database) {
  TBRNLocalDatabaseManager* manager = GetDatabaseManager(database);
  TBRNCleanUpSteps steps;
  steps.Run([&] { manager->CatalogManager->CommitUpdate(); });
  steps.Run([&] { manager->CloseDatabase(false); });
  steps.RaiseFirst();
}

void TBRNLocalSessionManager::lockModule(TBRNModule* module) {
  // Transient modules are never locked, so they are never unlocked either.
  if (module->GetTransient()) return;
  ConfigLockManager->LockObject(module, ltShared, -1);
}

void TBRNLocalSessionManager::unlockModule(TBRNModule* module) {
  // Can run after CloseConfiguration has reset ConfigLockManager, since that happens before Config
  // is destroyed.
  if (module->GetTransient() || !ConfigLockManager) return;
  ConfigLockManager->UnlockObject(module, ltShared);
}

void TBRNLocalSessionManager::moduleLoadFailed(TBRNModule* module, const EBRNException& error) {
  if (module->GetTransient()) return;
  try {
    // Releases the lock taken by lockModule when the module started loading.
    ConfigLockManager->UnlockObject(module, ltShared);
  } catch (...) {
    // The load error is the one the caller is about to raise.
  }
  // The failure is logged under kBRNOperationConnect.
  LogOperationError(error, kBRNOperationConnect);
}

void TBRNLocalSessionManager::InvalidateSystemTables() {
  // The system information tables rebuild from the configuration at their
  // next use.
  if (ConfigurationDatabase == nullptr || !IsLoggedIn()) return;
  // Skipped while nobody is logged in and no configuration database is open.
  ConfigurationDatabase->SystemTables.Invalidate(TBRNSystemTableKind::Configuration);
}

void TBRNLocalSessionManager::InvalidateLogEventsTable() {
  if (ConfigurationDatabase == nullptr || !IsLoggedIn()) return;
  // Only the LogEvents table is rebuilt; the other configuration tables stay as they are.
  ConfigurationDatabase->SystemTables.Invalidate(TBRNSystemTableKind::Configuration, "LogEvents");
}

void TBRNLocalSessionManager::ModuleCallback(TBRNModule*, int32_t request, int32_t* size,
                                             char* buffer) {
  switch (request) {
    case 1:
      // Requests 1 and 2 answer a path using the answerText length-query protocol.
      answerText(SessionSettings->GetConfigPath(), size, buffer);
      break;
    case 2:
      answerText(SessionSettings->GetTempTablesPath(), size, buffer);
      break;
    case 3: {
      if (size == nullptr) return;
      // Request 3 uses *size both ways: it is the progress value passed to ForceProgress, and it
      // receives 1 to continue or 0 to stop.
      const bool proceed = ForceProgress(*size);
      *size = proceed ? 1 : 0;
      break;
    }
    case 4:
      // Requests 4 and 5 read the text the module sent, which is empty when any pointer is
      // missing.
      StatusMessage(requestText(size, buffer), true);
      break;
    case 5:
      LogMessage(requestText(size, buffer));
      break;
    default:
      // Unknown requests are ignored and leave the buffer and size untouched.
      break;
  }
}

}  // namespace brn
