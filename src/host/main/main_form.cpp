/*
 * Runs the host's server engine and keeps its settings. The constructor gives the engine its
 * defaults and routes its start, stop, pre-listen and session events back into the form. StartUp
 * makes the program's folder current, reads the instance's section of the settings file over those
 * defaults, then activates the engine and keeps any failure in StartFailure. FormDestroy stops the
 * engine, frees the event queue and the sessions, and saves the window layout. The view and the
 * panels are optional: each view call checks for null, and the panels fall back to do-nothing
 * defaults, so the same code runs with or without a window.
 */
#include "host/main/main_form.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>

#include "clientserver/server/server_engine_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "host/startup/host_startup.h"
#include "platform/ini_file.h"

namespace brn {

namespace {

// Written after every address-list entry; SplitLines accepts it or a lone LF when reading back.
constexpr std::string_view CRLF = "\r\n";
constexpr const char* LayoutSection = "Layout";

// Clamps instead of wrapping: 5000000000 read from the file becomes 2147483647, and -5000000000
// becomes -2147483648.
int32_t ToInt32(int64_t value) {
  return int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

// Each line followed by a line break, as the address lists are stored.
std::string JoinLines(const TStringList& list) {
  // For {"a", "b"} the result is "a\r\nb\r\n"; an empty list gives an empty string.
  std::string text;
  for (const std::string& line : list.Items()) {
    text += line;
    text += CRLF;
  }
  return text;
}

// Lines broken at CR LF or a lone LF; a break at the very end opens no
// further line.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  // Trace of "a\r\nb\r\n": the first '\n' is at 2, so "a\r" is cut to "a" and 3 characters are
  // dropped; "b\r\n" gives "b" the same way; the text is then empty and the loop ends with {"a",
  // "b"}. A blank line in the middle, as in "a\n\nb", stays as an empty entry.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a CR right before the LF is removed; a CR elsewhere in the line stays.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // The last line had no break, so nothing is left to drop.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void SetLogCategory(TBRNEngine& engine, TBRNLogCategory category, bool on) {
  // Read, change one bit, write back, so the other categories keep their state.
  TBRNLogCategories bits = engine.GetLogCategories();
  if (on) {
    bits = TBRNLogCategories(bits | LogCategoryBit(category));
  } else {
    bits = TBRNLogCategories(bits & ~LogCategoryBit(category));
  }
  engine.SetLogCategories(bits);
}

bool HasLogCategory(const TBRNEngine& engine, TBRNLogCategory category) {
  return (engine.GetLogCategories() & LogCategoryBit(category)) != 0;
}

}  // namespace

// These are the defaults: LoadSettings passes the engine's current values as fallbacks, so a key
// missing from the file leaves the value set here.
TMainForm::TMainForm(std::string programPath, TBRNMainFormView* view, TBRNMainLoop* loop)
    : programPath_(std::move(programPath)),
      view_(view),
      loop_(loop),
      panels_(std::make_unique<TBRNMainFormPanels>()),
      engine_(std::make_unique<TBRNEngine>(nullptr)) {
  TBRNEngine& e = *engine_;
  e.SetEngineType(etServer);
  e.SetConfigPath(".");
  e.SetConfigName("BRNConfig");
  e.SetConfigExtension(".BRNCfg");
  e.SetLockExtension(".BRNLck");
  e.SetLogExtension(".BRNLog");
  e.SetMaxLogFileSize(1048576);
  // Information, warning and error events are logged until the settings say otherwise.
  e.SetLogCategories(TBRNLogCategories(LogCategoryBit(lcInformation) | LogCategoryBit(lcWarning) |
                                       LogCategoryBit(lcError)));
  e.SetCatalogName("BRNDatabase");
  e.SetCatalogExtension(".BRNCat");
  e.SetBackupExtension(".BRNBkp");
  e.SetUpdateExtension(".BRNUpd");
  e.SetTableExtension(".BRNTbl");
  e.SetTableIndexExtension(".BRNIdx");
  e.SetTableBlobExtension(".BRNBlb");
  e.SetTablePublishExtension(".BRNPbl");
  e.SetShowUserPasswords(true);
  e.SetShowDatabaseCatalogVersions(false);
  e.SetServerDescription(std::string(DefaultServerDescription));
  e.SetServerDeadSessionExpiration(60);
  TStringList authorized;
  // By default a single "*" entry is authorized.
  authorized.Add("*");
  e.SetServerAuthorizedAddresses(authorized);
  e.SetStoreActive(false);
  // Every change of the engine's active state, from StartUp, StartClick, StopClick, EditClick or
  // FormDestroy, runs these handlers, which set the tray tip and status text and write the event
  // log.
  e.SetBeforeStart([this](TComponent*) { BeforeStart(); });
  e.SetAfterStart([this](TComponent*) { AfterStart(); });
  e.SetBeforeStop([this](TComponent*) { BeforeStop(); });
  e.SetAfterStop([this](TComponent*) { AfterStop(); });
  // The administrator's password is in force before the first connection
  // can be accepted; when it cannot be made so, the server does not listen.
  if (auto* server = dynamic_cast<TBRNServerEngineManager*>(&e.GetEngineManager())) {
    // The exception escapes the engine's SetActive(true); StartUp catches it and keeps its
    // ErrorMessage in StartFailure.
    server->BeforeListen = [this] {
      std::string failure = panels_->SetUpAdministratorSession();
      if (!failure.empty()) {
        throw EBRNException(
            505, FormatText("The %s %s cannot be started (%s)", {"Brindle", "server", failure}));
      }
    };
  }
  // Server threads: NoUserInterface and the panels are settled before the
  // engine starts and do not change while it runs.
  e.SetOnServerSessionEvent([this](TComponent*, TBRNServerSessionEventType type,
                                   const TBRNServerSession& session, void*& userObject) {
    // Read on server threads without locking; StartUp settles it before SetActive, which is why it
    // must not change while the engine runs.
    if (NoUserInterface) return;
    panels_->ServerSessionEvent(type, session, userObject);
  });
}

TMainForm::~TMainForm() {
  // FormDestroy may already have run from the host; destroyed_ keeps it from running twice.
  if (!destroyed_) {
    try {
      FormDestroy();
    } catch (...) {
      // A destructor cannot report; the engine stops with its component.
    }
  }
  // The engine is process-wide; its hook must not outlive this form.
  if (auto* server = dynamic_cast<TBRNServerEngineManager*>(&engine_->GetEngineManager()))
    server->BeforeListen = nullptr;
}

void TMainForm::SetPanels(std::unique_ptr<TBRNMainFormPanels> panels) {
  // A null argument gets the do-nothing panels, so panels_ is never null and every panels_-> call
  // here can rely on that.
  panels_ = panels ? std::move(panels) : std::make_unique<TBRNMainFormPanels>();
}

void TMainForm::FormCreate() {
  // The queue hands events to the main thread through loop_, then to the panels.
  eventQueue_ = std::make_unique<TBRNApplicationEventQueue>(loop_);
  eventQueue_->Handler = [this](TBRNApplicationEvent& event, bool& handled) {
    panels_->HandleApplicationEvent(event, handled);
  };
  // LogError writes nothing until StartUp has made the event logger, so a drop before then is
  // lost.
  eventQueue_->OnDropped = [this](const std::string& text) { LogError(text); };
  // Does nothing without a view.
  LoadLayout();
}

std::string TMainForm::GetSettingsFileName() const {
  // The settings file is named from the program path, so it follows the program wherever it runs
  // from.
  return GetIniFileName(programPath_);
}

// Errors go to the window, else to the host's handler, else to standard error.
void TMainForm::ShowError(const std::string& text) {
  if (view_ != nullptr) {
    view_->ShowError(text);
  } else if (HostShowError) {
    HostShowError(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

std::string TMainForm::Caption() const {
  return view_ != nullptr ? view_->Caption() : HostFileDescription();
}

void TMainForm::StartUp(bool service) {
  // A failure here throws out of StartUp before any setting is read; making this folder current
  // lets relative paths such as the default "." configuration folder resolve beside the program.
  std::filesystem::current_path(std::filesystem::path(programPath_).parent_path());
  IsService = service;
  // The system log needs no registered source.
  eventLogger_ = std::make_unique<TBRNEventLogger>(HostServerName);
  // Reset first so the file's "No User Interface" key is read over false, not over a value left by
  // an earlier call.
  NoUserInterface = false;
  engine_->SetServerName(HostServerName);
  engine_->SetServerDescription(HostServerDescription);
  try {
    // A read failure is shown but start-up goes on with whatever settings were applied before it.
    LoadSettings(InstanceSectionName());
  } catch (const std::exception& error) {
    ShowError("Error reading the " + HostFileDescription() + " configuration information:\r\n\r\n" +
              error.what());
  }
  // For a service, HostInteractive decides, overriding the value read from the file.
  if (IsService) {
    if (view_ != nullptr) view_->SetCloseItemVisible(false);
    NoUserInterface = !HostInteractive;
  }
  // Without a window there is nothing to show, whatever the setting says.
  if (view_ == nullptr) NoUserInterface = true;
  // The server details and icon timer are used only when a window will show them.
  if (!NoUserInterface) {
    panels_->UpdateServerDetails();
    panels_->StartIconTimer();
  }
  // Cleared so a later StartUp that succeeds reports no earlier failure.
  StartFailure.clear();
  try {
    engine_->SetActive(true);
  } catch (const std::exception& error) {
    // The start events have shown the failure in the status bar and tip;
    // the log keeps it, and a program without a window reports it and ends.
    StartFailure = error.what();
    // An engine exception's own message, such as the pre-listen administrator failure, is
    // preferred over what().
    if (const auto* engineError = dynamic_cast<const EBRNException*>(&error))
      if (!engineError->ErrorMessage.empty()) StartFailure = engineError->ErrorMessage;
    // The logger made at the top of StartUp is already there, so this is recorded.
    LogError(StartFailure);
  }
}

// With installing true the engine, icon timer and tray icon are left alone; the queue, sessions
// and layout are still handled.
void TMainForm::FormDestroy(bool installing) {
  if (destroyed_) return;
  destroyed_ = true;
  if (!installing) {
    if (!NoUserInterface) panels_->StopIconTimer();
    try {
      engine_->SetActive(false);
    } catch (...) {
      // Closing goes on; the engine component stops what is left when freed.
    }
    if (!NoUserInterface) panels_->RemoveTrayIcon();
  }
  // Reset before ReleaseSessions, which the panels expect to run only after the queue is gone.
  eventQueue_.reset();
  panels_->ReleaseSessions();
  SaveLayout();
}

void TMainForm::LoadSettings(const std::string& section) {
  // Each key falls back to the engine's current value, except Configuration Folder, which falls
  // back to ".", and Temporary Tables Folder, which falls back to the engine's default path.
  TBRNIniFile ini(GetSettingsFileName());
  TBRNEngine& e = *engine_;
  auto readBool = [&](const char* key, bool current) {
    return ini.ReadBool(section, key, current);
  };
  auto readInt = [&](const char* key, int32_t current) {
    return ToInt32(ini.ReadInteger(section, key, current));
  };
  auto readString = [&](const char* key, const std::string& current) {
    return ini.ReadString(section, key, current);
  };

  e.SetEncryptionPassword(readString("Encryption Password", e.GetEncryptionPassword()));
  e.SetSignature(readString("Signature", e.GetSignature()));
  e.SetConfigMemory(readBool("Configuration In Memory", e.GetConfigMemory()));
  e.SetConfigPath(readString("Configuration Folder", "."));
  e.SetLargeFileSupport(readBool("Large File Support", e.GetLargeFileSupport()));
  e.SetStandardNullBehavior(readBool("Standard NULL Behavior", e.GetStandardNullBehavior()));
  e.SetExclusiveFileAccess(readBool("Exclusive File Access", e.GetExclusiveFileAccess()));
  // Integers pass through ToInt32, so an out-of-range number is clamped rather than wrapped.
  e.SetMaxLogFileSize(readInt("Maximum Log File Size", e.GetMaxLogFileSize()));
  SetLogCategory(e, lcInformation,
                 readBool("Log Information Events", HasLogCategory(e, lcInformation)));
  SetLogCategory(e, lcWarning, readBool("Log Warning Events", HasLogCategory(e, lcWarning)));
  SetLogCategory(e, lcError, readBool("Log Error Events", HasLogCategory(e, lcError)));
  e.SetConfigName(readString("Configuration Name", e.GetConfigName()));
  e.SetCatalogName(readString("Catalog Name", e.GetCatalogName()));
  e.SetConfigExtension(readString("Configuration File Extension", e.GetConfigExtension()));
  e.SetLockExtension(readString("Lock Files Extension", e.GetLockExtension()));
  e.SetLogExtension(readString("Log File Extension", e.GetLogExtension()));
  e.SetBackupExtension(readString("Backup Files Extension", e.GetBackupExtension()));
  e.SetUpdateExtension(readString("Update Files Extension", e.GetUpdateExtension()));
  e.SetCatalogExtension(readString("Catalog Files Extension", e.GetCatalogExtension()));
  e.SetTableExtension(readString("Table Files Extension", e.GetTableExtension()));
  e.SetTableIndexExtension(readString("Table Index Files Extension", e.GetTableIndexExtension()));
  e.SetTableBlobExtension(readString("Table BLOB Files Extension", e.GetTableBlobExtension()));
  e.SetTablePublishExtension(
      readString("Table Publish Files Extension", e.GetTablePublishExtension()));
  // The folder is set first and created only afterwards, so the path comes from the file or the
  // engine's default.
  e.SetTempTablesPath(readString("Temporary Tables Folder", e.GetDefaultTempTablesPath()));
  {
    // One level only; the engine reports a folder it cannot use when it
    // needs it.
    std::error_code ignored;
    const std::string& folder = e.GetTempTablesPath();
    if (!folder.empty() && !std::filesystem::exists(folder, ignored))
      std::filesystem::create_directory(folder, ignored);
  }
  e.SetShowUserPasswords(readBool("Show User Passwords", e.GetShowUserPasswords()));
  e.SetShowDatabaseCatalogVersions(
      readBool("Show Database Catalog Versions", e.GetShowDatabaseCatalogVersions()));
  // A named instance keeps the HostServerName that StartUp set, whatever the file says.
  if (!HostNamedInstance) e.SetServerName(readString("Server Name", e.GetServerName()));
  // ReadText, unlike ReadString, is used for the description and the address lists, both of which
  // may span lines.
  e.SetServerDescription(ini.ReadText(section, "Server Description", e.GetServerDescription()));
  e.SetServerRunJobs(readBool("Server Run Jobs", e.GetServerRunJobs()));
  e.SetServerJobCategory(readString("Server Job Category", e.GetServerJobCategory()));
  e.SetServerAddress(readString("Server Address", e.GetServerAddress()));
  e.SetServerPort(readInt("Server Port", e.GetServerPort()));
  e.SetServerThreadCacheSize(readInt("Server Thread Cache Size", e.GetServerThreadCacheSize()));
  e.SetServerEncryptedOnly(readBool("Server Encrypted Only", e.GetServerEncryptedOnly()));
  e.SetServerSessionTimeout(readInt("Server Session Timeout", e.GetServerSessionTimeout()));
  e.SetServerDeadSessionInterval(
      readInt("Server Dead Session Interval", e.GetServerDeadSessionInterval()));
  e.SetServerDeadSessionExpiration(
      readInt("Server Dead Session Expiration", e.GetServerDeadSessionExpiration()));
  e.SetServerMaxDeadSessions(readInt("Server Maximum Dead Sessions", e.GetServerMaxDeadSessions()));
  // When the key is missing the current list is joined and split again, so the same entries come
  // back; Assign replaces the list's contents, which lets it be reused for the blocked list.
  TStringList list;
  list.Assign(SplitLines(ini.ReadText(section, "Server Authorized Addresses",
                                      JoinLines(e.GetServerAuthorizedAddresses()))));
  e.SetServerAuthorizedAddresses(list);
  list.Assign(SplitLines(
      ini.ReadText(section, "Server Blocked Addresses", JoinLines(e.GetServerBlockedAddresses()))));
  e.SetServerBlockedAddresses(list);
  // These two belong to the form, not the engine.
  NoUserInterface = readBool("No User Interface", NoUserInterface);
  CurrentFolder = readString("Current Folder", CurrentFolder);
}

void TMainForm::SaveSettings(const std::string& section) {
  // Writes the same key names LoadSettings reads; keys such as Encryption Password, Exclusive File
  // Access and No User Interface are read there but not written here, so they change only in the
  // file itself.
  TBRNIniFile ini(GetSettingsFileName());
  const TBRNEngine& e = *engine_;
  ini.WriteBool(section, "Configuration In Memory", e.GetConfigMemory());
  ini.WriteString(section, "Configuration Folder", e.GetConfigPath());
  ini.WriteString(section, "Configuration Name", e.GetConfigName());
  ini.WriteBool(section, "Large File Support", e.GetLargeFileSupport());
  ini.WriteBool(section, "Standard NULL Behavior", e.GetStandardNullBehavior());
  ini.WriteInteger(section, "Maximum Log File Size", e.GetMaxLogFileSize());
  ini.WriteBool(section, "Log Information Events", HasLogCategory(e, lcInformation));
  ini.WriteBool(section, "Log Warning Events", HasLogCategory(e, lcWarning));
  ini.WriteBool(section, "Log Error Events", HasLogCategory(e, lcError));
  ini.WriteString(section, "Catalog Name", e.GetCatalogName());
  ini.WriteString(section, "Configuration File Extension", e.GetConfigExtension());
  ini.WriteString(section, "Lock Files Extension", e.GetLockExtension());
  ini.WriteString(section, "Log File Extension", e.GetLogExtension());
  ini.WriteString(section, "Backup Files Extension", e.GetBackupExtension());
  ini.WriteString(section, "Update Files Extension", e.GetUpdateExtension());
  ini.WriteString(section, "Catalog Files Extension", e.GetCatalogExtension());
  ini.WriteString(section, "Table Files Extension", e.GetTableExtension());
  ini.WriteString(section, "Table Index Files Extension", e.GetTableIndexExtension());
  ini.WriteString(section, "Table BLOB Files Extension", e.GetTableBlobExtension());
  ini.WriteString(section, "Table Publish Files Extension", e.GetTablePublishExtension());
  ini.WriteString(section, "Signature", e.GetSignature());
  ini.WriteString(section, "Temporary Tables Folder", e.GetTempTablesPath());
  // Matches LoadSettings: a named instance neither reads nor writes Server Name.
  if (!HostNamedInstance) ini.WriteString(section, "Server Name", e.GetServerName());
  ini.WriteText(section, "Server Description", e.GetServerDescription());
  ini.WriteBool(section, "Server Run Jobs", e.GetServerRunJobs());
  ini.WriteString(section, "Server Job Category", e.GetServerJobCategory());
  ini.WriteString(section, "Server Address", e.GetServerAddress());
  ini.WriteInteger(section, "Server Port", e.GetServerPort());
  ini.WriteInteger(section, "Server Thread Cache Size", e.GetServerThreadCacheSize());
  ini.WriteBool(section, "Server Encrypted Only", e.GetServerEncryptedOnly());
  ini.WriteInteger(section, "Server Session Timeout", e.GetServerSessionTimeout());
  ini.WriteInteger(section, "Server Dead Session Interval", e.GetServerDeadSessionInterval());
  ini.WriteInteger(section, "Server Dead Session Expiration", e.GetServerDeadSessionExpiration());
  ini.WriteInteger(section, "Server Maximum Dead Sessions", e.GetServerMaxDeadSessions());
  ini.WriteText(section, "Server Authorized Addresses",
                JoinLines(e.GetServerAuthorizedAddresses()));
  ini.WriteText(section, "Server Blocked Addresses", JoinLines(e.GetServerBlockedAddresses()));
  ini.WriteString(section, "Current Folder", CurrentFolder);
  // Nothing reaches disk until this call; a failure here raises to the caller, such as EditClick.
  ini.UpdateFile();
}

// Without a view there is no layout to apply.
void TMainForm::LoadLayout() {
  if (view_ == nullptr) return;
  TBRNWindowLayout layout = view_->GetLayout();
  try {
    TBRNIniFile ini(GetSettingsFileName());
    auto read = [&](const char* key, int current) {
      return int(ToInt32(ini.ReadInteger(LayoutSection, key, current)));
    };
    layout.TaskPanelWidth = read("Task Panel Width", layout.TaskPanelWidth);
    // Defaults to 0 rather than the view's current state, so a file without the key opens the
    // window normal.
    layout.WindowState = read("Window State", 0);
    // When maximized (2), only the task panel width and state are applied and the saved position
    // is ignored.
    if (layout.WindowState == 2) {
      view_->SetLayout(layout, false);
      return;
    }
    layout.Top = read("Window Top", layout.Top);
    layout.Left = read("Window Left", layout.Left);
    layout.Height = read("Window Height", layout.Height);
    layout.Width = read("Window Width", layout.Width);
  } catch (const std::exception&) {
    // An unreadable file leaves the window as it was made.
    return;
  }
  // Applies all six values, position included.
  view_->SetLayout(layout, true);
}

void TMainForm::SaveLayout() {
  // Without a window there is no layout to keep.
  if (view_ == nullptr) return;
  try {
    // The position is saved even when maximized, but LoadLayout skips it in that case.
    TBRNWindowLayout layout = view_->GetLayout();
    TBRNIniFile ini(GetSettingsFileName());
    ini.WriteInteger(LayoutSection, "Task Panel Width", layout.TaskPanelWidth);
    ini.WriteInteger(LayoutSection, "Window State", layout.WindowState);
    ini.WriteInteger(LayoutSection, "Window Top", layout.Top);
    ini.WriteInteger(LayoutSection, "Window Left", layout.Left);
    ini.WriteInteger(LayoutSection, "Window Height", layout.Height);
    ini.WriteInteger(LayoutSection, "Window Width", layout.Width);
    ini.UpdateFile();
  } catch (const std::exception&) {
    // The layout is a convenience; losing it harms nothing.
  }
}

void TMainForm::LogError(const std::string& text) {
  // Nothing is logged before StartUp creates the logger.
  if (eventLogger_) eventLogger_->LogMessage(text, TBRNEventLogType::Error);
}

void TMainForm::LogInformation(const std::string& text) {
  if (eventLogger_) eventLogger_->LogMessage(text, TBRNEventLogType::Information);
}

// With no address and port 1234 this gives "Running on all addresses and port 1234".
std::string TMainForm::GetRunningText() const {
  const std::string& address = engine_->GetServerAddress();
  std::string port = std::to_string(engine_->GetServerPort());
  return address.empty() ? "Running on all addresses and port " + port
                         : "Running on address " + address + " and port " + port;
}

std::string TMainForm::GetStoppedText() const {
  const std::string& address = engine_->GetServerAddress();
  std::string port = std::to_string(engine_->GetServerPort());
  return address.empty() ? "Stopped on all addresses and port " + port
                         : "Stopped on address " + address + " and port " + port;
}

void TMainForm::SetStatusText(const std::string& text) {
  // A leading blank is added before the text in panel 0.
  if (view_ != nullptr) view_->SetStatusPanelText(0, " " + text);
}

// The start and stop handlers call the panels whether or not there is a user interface; with the
// default panels these calls do nothing.
void TMainForm::BeforeStart() {
  TrayTip = "Starting";
  panels_->UpdateTrayIcon();
  SetStatusText("Starting...");
}

// Clearing the status text and updating the task links and up-time show the running state after a
// successful start.
void TMainForm::AfterStart() {
  TrayTip = GetRunningText();
  panels_->UpdateTrayIcon();
  SetStatusText("");
  panels_->UpdateTaskLinks();
  panels_->UpdateUpTime();
  LogInformation("Server " + HostServerName + " is started.");
}

void TMainForm::BeforeStop() {
  TrayTip = "Stopping";
  panels_->UpdateTrayIcon();
  SetStatusText("Stopping...");
}

void TMainForm::AfterStop() {
  TrayTip = GetStoppedText();
  panels_->UpdateTrayIcon();
  SetStatusText("");
  panels_->UpdateTaskLinks();
  panels_->UpdateUpTime();
  LogInformation("Server " + HostServerName + " is stopped.");
}

void TMainForm::DisableTasks() {
  if (view_ != nullptr) view_->SetTasksEnabled(false);
}

void TMainForm::EnableTasks() {
  if (view_ != nullptr) view_->SetTasksEnabled(true);
}

void TMainForm::StartClick() {
  // The links stay disabled while SetActive runs and are enabled again on both the success and the
  // failure path.
  DisableTasks();
  try {
    engine_->SetActive(true);
  } catch (...) {
    SetStatusText("Error starting server");
    // After a failed start the tip shows the stopped text, since the engine did not start.
    TrayTip = GetStoppedText();
    panels_->UpdateTrayIcon();
    EnableTasks();
    // Rethrown after the status and tray are updated, so the caller still sees the failure.
    throw;
  }
  EnableTasks();
}

void TMainForm::StopClick() {
  DisableTasks();
  // Confirmation is asked only when sessions are connected; without a view the stop goes ahead.
  if (engine_->GetActive() && engine_->GetServerConnectedSessionCount() > 0) {
    std::string caption = Caption();
    bool yes =
        view_ == nullptr ||
        view_->Confirm("There are active sessions currently connected and stopping the " + caption +
                       " will disconnect and remove these active sessions.  "
                       "Are you sure you want to stop the " +
                       caption + " ?");
    if (!yes) {
      EnableTasks();
      return;
    }
  }
  try {
    engine_->SetActive(false);
  } catch (...) {
    SetStatusText("Error stopping server");
    // After a failed stop the tip shows the running text again.
    TrayTip = GetRunningText();
    panels_->UpdateTrayIcon();
    EnableTasks();
    throw;
  }
  EnableTasks();
}

void TMainForm::EditClick() {
  // Its destructor frees the options dialog on every exit: after Cancel, after success, and when
  // SetActive, ApplyOptions or SaveSettings throws.
  struct Release {
    TBRNMainFormPanels& panels;
    ~Release() { panels.ReleaseOptionsDialog(); }
  } release{*panels_};
  if (!panels_->RunOptionsDialog()) return;
  // The engine is stopped before ApplyOptions, which expects a stopped engine, and is not
  // restarted here.
  engine_->SetActive(false);
  panels_->ApplyOptions();
  panels_->UpdateServerDetails();
  SaveSettings(InstanceSectionName());
}

void TMainForm::CloseItemClick() {
  // Marks this close as the tray menu's; without it FormCloseQuery only hides the window.
  CloseRequested = true;
  if (view_ != nullptr) view_->CloseWindow();
}

void TMainForm::RestoreItemClick() {
  if (view_ != nullptr) view_->RestoreWindow();
}

bool TMainForm::FormCloseQuery() {
  // While the system session ends, the window closes without asking.
  if (EndingSession) return true;
  bool canClose = false;
  if (CloseRequested) {
    canClose = true;
    // A running engine asks first; without a view canClose stays true.
    if (engine_->GetActive()) {
      std::string caption = Caption();
      std::string text =
          engine_->GetServerConnectedSessionCount() > 0
              ? "There are active sessions currently connected and closing the " + caption +
                    " will disconnect and remove these active sessions.  "
                    "Are you sure you want to close the " +
                    caption + " ?"
              : "The " + caption +
                    " is currently running.  Are you sure that you want to close the " + caption +
                    " ?";
      if (view_ != nullptr) {
        view_->Beep();
        canClose = view_->Confirm(text);
      }
    }
  } else if (view_ != nullptr) {
    // A close not asked for through the menu only hides the window, and false keeps the form
    // alive.
    view_->HideWindow();
  }
  // Reset so the next close from the window's own button hides again.
  CloseRequested = false;
  return canClose;
}

void TMainForm::QueryEndSession() {
  if (view_ != nullptr) view_->HideWindow();
}

// EndingSession lets FormCloseQuery close without confirmation.
void TMainForm::EndSession(bool loggingOff) {
  // A service goes on when only the user logs off.
  if (!(IsService && loggingOff)) EndingSession = true;
}

}  // namespace brn
