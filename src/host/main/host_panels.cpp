/*
 * Presents the host's session list, status bar counters, task links, details panels, tray icon and
 * options dialog, and runs the administrator set-up. Session events arrive on server threads in
 * ServerSessionEvent, which only posts a copy of the session record together with a shared
 * TServerSession to the form's event queue. HandleApplicationEvent then applies the record on the
 * main thread and keeps Sessions, the two counters and the list rows in step. Task links and
 * details are rebuilt from the engine state and the view's selection. View calls are guarded
 * because the view is null without a user interface.
 */
#include "host/main/host_panels.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>

#include "foundation/types/date_time.h"
#include "host/options/server_dialog.h"
#include "host/security/administrator_setup.h"
#include "host/startup/host_startup.h"
#include "platform/registry_file.h"

namespace brn {

namespace {

// What a tray tip holds.
constexpr size_t kTrayTipLength = 127;

const char* const kDisconnectQuestion =
    "Disconnecting an active session can cause errors in the application that is using the "
    "session.  Are you sure you want to continue ?";
const char* const kRemoveQuestion =
    "Removing a session can cause errors in the application that is using the session.  Are you "
    "sure you want to continue ?";

}  // namespace

// Used for the yes/no lines of the server details.
std::string YesNoText(bool flag) {
  return flag ? "Yes" : "No";
}

TBRNHostPanels::TBRNHostPanels(TMainForm& form, TBRNHostPanelsView* view)
    : form_(form), view_(view) {}

TBRNHostPanels::~TBRNHostPanels() {
  ReleaseOptionsDialog();
}

// A session with no user name yet and ID 7 gives None:7.
std::string TBRNHostPanels::SessionCaption(const TBRNServerSession& session) {
  return (session.UserName.empty() ? std::string("None") : session.UserName) + ":" +
         std::to_string(session.SessionID);
}

// Goes through millisecond timestamp parts into a std::tm, whose years count from 1900 and months
// from 0, then formats with %x %X under the current C locale. strftime returns 0 when the text
// does not fit the buffer, which gives an empty string.
std::string TBRNHostPanels::FormatDateTime(TDateTime value) {
  TBRNTimestampParts parts;
  DecodeTimestamp(DateTimeToTimestampMs(value), parts);
  std::tm time{};
  time.tm_year = parts.Year - 1900;
  time.tm_mon = parts.Month - 1;
  time.tm_mday = parts.Day;
  time.tm_hour = parts.Hour;
  time.tm_min = parts.Minute;
  time.tm_sec = parts.Second;
  char text[128];
  const size_t length = std::strftime(text, sizeof(text), "%x %X", &time);
  return std::string(text, length);
}

TBRNSessionRow TBRNHostPanels::MakeRow(const TBRNServerSession& session) {
  TBRNSessionRow row;
  row.Image = session.Encrypted ? 1 : 0;
  row.Caption = SessionCaption(session);
  // A disconnected session keeps its last address, with the suffix appended.
  row.Address = session.ClientAddress + (session.Connected ? "" : " (Disconnected)");
  row.Process = session.ProcessName;
  row.CreatedOn = FormatDateTime(session.CreatedOn);
  return row;
}

// ---- Session events

void TBRNHostPanels::ServerSessionEvent(TBRNServerSessionEventType eventType,
                                        const TBRNServerSession& session, void*& userObject) {
  // Without a user interface no event is posted and userObject is never set.
  if (form_.NoUserInterface) return;
  std::shared_ptr<TServerSession> target;
  if (eventType == seOpen) {
    target = std::make_shared<TServerSession>();
    // Stored through the reference so that later events of this session can carry it back and
    // recover the shared owner below.
    userObject = target.get();
  } else {
    // The copy stays alive until its seClose is handled: the open event
    // holds it until the main thread puts it into Sessions.
    if (userObject == nullptr) return;
    target = static_cast<TServerSession*>(userObject)->shared_from_this();
  }
  TBRNApplicationEventQueue* queue = form_.EventQueue();
  // Without a queue the event is dropped.
  if (queue == nullptr) return;
  // Only the record copy travels; the TServerSession itself is written on the main thread.
  queue->Post(std::make_unique<TBRNSessionApplicationEvent>(eventType, std::move(target), session));
}

void TBRNHostPanels::HandleApplicationEvent(TBRNApplicationEvent& event, bool& handled) {
  // Every event is reported handled, whether it is a session event or not.
  handled = true;
  auto* sessionEvent = dynamic_cast<TBRNSessionApplicationEvent*>(&event);
  if (sessionEvent == nullptr) return;
  std::shared_ptr<TServerSession> session = std::static_pointer_cast<TServerSession>(event.Data);
  if (!session) return;
  session->Session = sessionEvent->Record;
  // Taken before any change, so a closing session that had the focus still hides its details
  // below.
  const bool focused = view_ != nullptr && view_->FocusedSession() == session.get();
  switch (event.EventType) {
    case seOpen:
      Sessions.push_back(session);
      ++SessionCount;
      if (view_ != nullptr) view_->AddSessionRow(session.get(), MakeRow(session->Session));
      UpdateSessionCounts();
      break;
    case seConnect:
    case seDisconnect:
      ConnectedCount += event.EventType == seConnect ? 1 : -1;
      if (view_ != nullptr) view_->UpdateSessionRow(session.get(), MakeRow(session->Session));
      UpdateSessionCounts();
      // The links are rebuilt because Disconnect is offered only for a connected selection.
      UpdateTaskLinks();
      if (focused) ShowSessionDetails(session.get());
      break;
    case seLogin:
    case seLogout:
      if (view_ != nullptr) view_->UpdateSessionRow(session.get(), MakeRow(session->Session));
      if (focused) ShowSessionDetails(session.get());
      break;
    case seClose: {
      auto found = std::find(Sessions.begin(), Sessions.end(), session);
      // A close whose open was never added to Sessions changes nothing.
      if (found == Sessions.end()) break;
      --SessionCount;
      if (focused) ShowSessionDetails(nullptr);
      // The row goes before the list entry; the local shared pointer keeps the copy alive through
      // both steps.
      if (view_ != nullptr) view_->DeleteSessionRow(session.get());
      Sessions.erase(found);
      UpdateTaskLinks();
      UpdateSessionCounts();
      break;
    }
  }
}

void TBRNHostPanels::ReleaseSessions() {
  // The rows first: they name the copies about to go.
  if (view_ != nullptr) {
    for (const std::shared_ptr<TServerSession>& session : Sessions) {
      view_->DeleteSessionRow(session.get());
    }
  }
  // Dropping the list releases its references to the copies. The counters go back to 0 without
  // updating the status bar.
  Sessions.clear();
  SessionCount = 0;
  ConnectedCount = 0;
}

// ---- Status bar

void TBRNHostPanels::UpdateUpTime() {
  if (form_.NoUserInterface || form_.View() == nullptr) return;
  std::string text = "Stopped";
  // Shows Stopped while the engine is inactive, otherwise the formatted up time, in status panel
  // 1.
  if (engine().GetActive()) text = "Up Time: " + FormatElapsedTime(engine().GetServerUpTime());
  form_.View()->SetStatusPanelText(1, text);
}

void TBRNHostPanels::UpdateSessionCounts() {
  if (form_.View() == nullptr) return;
  // Panels 2 and 3 hold the two counters; this is called after every change to them.
  form_.View()->SetStatusPanelText(2, "Sessions: " + std::to_string(SessionCount));
  form_.View()->SetStatusPanelText(3, "Connected: " + std::to_string(ConnectedCount));
}

void TBRNHostPanels::FormShow() {
  UpdateUpTime();
  UpdateSessionCounts();
  if (view_ != nullptr) {
    view_->SetSystemTimer(true);
    view_->FocusSessionList();
  }
}

void TBRNHostPanels::FormHide() {
  // Queued events are handled now rather than left waiting.
  if (form_.EventQueue() != nullptr) form_.EventQueue()->ProcessEvents();
  if (view_ != nullptr) view_->SetSystemTimer(false);
}

// ---- Task links and details

void TBRNHostPanels::runTask(const std::function<void()>& task) {
  // Only std::exception is caught; anything else propagates out of runTask.
  try {
    task();
  } catch (const std::exception& error) {
    // Start and stop have reported their failure already; anything else
    // (a settings file that cannot be saved) is shown here.
    if (form_.View() != nullptr) form_.View()->ShowError(error.what());
  }
}

// Rebuilds the links from the engine state and the selection. An active engine with a connected
// selected session gives Stop, a separator, Disconnect and Remove; with a disconnected one, only
// Stop, a separator and Remove. An inactive engine gives Start, a separator and Edit Server
// Options.
void TBRNHostPanels::UpdateTaskLinks() {
  std::vector<TBRNTaskLink> links;
  if (engine().GetActive()) {
    links.push_back({"Stop Server", tiStopServer, [this] {
                       try {
                         form_.StopClick();
                       } catch (const std::exception&) {
                         // Reported by the form.
                       }
                     }});
    TServerSession* selected = view_ != nullptr ? view_->SelectedSession() : nullptr;
    // Session links need both a session in the list and a selection.
    if (SessionCount > 0 && selected != nullptr) {
      links.push_back({"", -1, nullptr, true});
      if (selected->Session.Connected) {
        links.push_back({"Disconnect Session", tiDisconnect, [this] { DisconnectClick(); }});
      }
      links.push_back({"Remove Session", tiRemove, [this] { RemoveClick(); }});
    }
  } else {
    links.push_back({"Start Server", tiStartServer, [this] {
                       try {
                         form_.StartClick();
                       } catch (const std::exception&) {
                         // Reported by the form.
                       }
                     }});
    links.push_back({"", -1, nullptr, true});
    links.push_back(
        {"Edit Server Options", tiEditOptions, [this] { runTask([this] { form_.EditClick(); }); }});
  }
  // The links are kept even without a view.
  TaskLinks = links;
  if (view_ != nullptr) view_->SetTaskLinks(links);
}

void TBRNHostPanels::UpdateServerDetails() {
  TBRNEngine& e = engine();
  TBRNDetails details;
  details.Title = e.GetServerName() + (HostNamedInstance ? " (Named)" : "");
  details.Description = e.GetServerDescription();
  std::vector<std::string>& lines = details.Lines;
  lines.push_back(form_.IsService ? "Mode: Service" : "Mode: Application");
  lines.push_back("IP Address: " + (e.GetServerAddress().empty() ? std::string("All Addresses")
                                                                 : e.GetServerAddress()));
  lines.push_back("Port: " + std::to_string(e.GetServerPort()));
  lines.push_back("");
  lines.push_back("Version: " + e.GetEngineVersion());
  lines.push_back("");
  lines.push_back(e.GetConfigMemory() ? std::string("Config In-Memory: Yes")
                                      : "Config Folder: " + e.GetConfigPath());
  lines.push_back("");
  lines.push_back("Large File Support: " + YesNoText(e.GetLargeFileSupport()));
  lines.push_back("Max Log File Size: " + std::to_string(e.GetMaxLogFileSize()));
  lines.push_back("");
  lines.push_back("Standard NULL Behavior: " + YesNoText(e.GetStandardNullBehavior()));
  lines.push_back("Temp Tables Folder: " + e.GetTempTablesPath());
  // Stored first so the last details exist even without a view.
  ServerDetails = details;
  if (view_ != nullptr) view_->SetServerDetails(details);
}

void TBRNHostPanels::ShowSessionDetails(TServerSession* item) {
  if (view_ == nullptr) return;
  if (item == nullptr) {
    view_->SetSessionDetails(nullptr);
    return;
  }
  const TBRNServerSession& session = item->Session;
  TBRNDetails details;
  details.Title = SessionCaption(session);
  details.Description = session.SessionDescription;
  const std::string changed = FormatDateTime(session.LastStateChangeOn);
  // The labels follow the connected state; the time shown is the last state change either way.
  if (session.Connected) {
    details.Lines = {"IP Address: " + session.ClientAddress, "Connected: " + changed};
  } else {
    details.Lines = {"Last IP Address: " + session.ClientAddress, "Last Connected: " + changed};
  }
  view_->SetSessionDetails(&details);
}

// ---- Session tasks

void TBRNHostPanels::DisconnectClick() {
  TServerSession* selected = view_ != nullptr ? view_->SelectedSession() : nullptr;
  if (selected == nullptr || form_.View() == nullptr) return;
  if (!form_.View()->Confirm(kDisconnectQuestion)) return;
  engine().DisconnectServerSession(selected->Session.SessionID);
  UpdateTaskLinks();
  // The copy's record changes only when a later event is handled, so links and details are rebuilt
  // from the state before the disconnect.
  ShowSessionDetails(view_->SelectedSession());
}

void TBRNHostPanels::RemoveClick() {
  TServerSession* selected = view_ != nullptr ? view_->SelectedSession() : nullptr;
  if (selected == nullptr || form_.View() == nullptr) return;
  if (!form_.View()->Confirm(kRemoveQuestion)) return;
  // The row goes when the engine reports the session's close.
  engine().RemoveServerSession(selected->Session.SessionID);
  UpdateTaskLinks();
  // The details hide at once, even though the row stays until then.
  ShowSessionDetails(nullptr);
}

void TBRNHostPanels::SessionsListViewKeyDown(bool deleteKey, bool shift, bool ctrl, bool alt) {
  if (deleteKey && !shift && !ctrl && !alt) RemoveClick();
}

void TBRNHostPanels::SessionsListViewChange() {
  UpdateTaskLinks();
  ShowSessionDetails(view_ != nullptr ? view_->SelectedSession() : nullptr);
}

void TBRNHostPanels::SessionsListViewClick() {
  SessionsListViewChange();
}

// ---- Tray icon

void TBRNHostPanels::UpdateTrayIcon() {
  if (!hasUserInterface()) return;
  std::lock_guard<std::mutex> lock(TrayLock);
  // Tips are cut to kTrayTipLength characters.
  const std::string tip = form_.TrayTip.substr(0, kTrayTipLength);
  const bool active = engine().GetActive();
  // A failed modify means the icon is gone, so it is added again. TrayIconAdded turns true only on
  // a successful first add, so a failure there is retried on the next call.
  if (TrayIconAdded) {
    if (!view_->ModifyTrayIcon(active, tip)) view_->AddTrayIcon(active, tip);
  } else if (view_->AddTrayIcon(active, tip)) {
    TrayIconAdded = true;
  }
}

void TBRNHostPanels::RemoveTrayIcon() {
  if (view_ == nullptr) return;
  std::lock_guard<std::mutex> lock(TrayLock);
  // The flag clears only if the platform confirms the removal.
  if (view_->DeleteTrayIcon()) TrayIconAdded = false;
}

void TBRNHostPanels::StartIconTimer() {
  if (hasUserInterface()) view_->SetIconTimer(true);
}

void TBRNHostPanels::StopIconTimer() {
  if (view_ != nullptr) view_->SetIconTimer(false);
}

// ---- Options dialog and administrator set-up

bool TBRNHostPanels::RunOptionsDialog() {
  if (view_ == nullptr) return false;
  // A dialog left from an earlier run is released first, logic before view.
  ReleaseOptionsDialog();
  dialogView_ = view_->CreateServerDialog();
  // The view must exist before the logic that refers to it. Both stay alive after ShowModal so
  // ApplyOptions can read the values back.
  dialog_ = std::make_unique<TServerDialog>(*dialogView_);
  dialogView_->SetCaption("Edit Server Options");
  dialog_->Fill(engine(), HostNamedInstance, form_.IsService);
  dialog_->FormCreate();
  return dialogView_->ShowModal();
}

void TBRNHostPanels::ApplyOptions() {
  // Does nothing when no dialog has run since the last release.
  if (dialog_ != nullptr) dialog_->ReadBack(engine());
}

void TBRNHostPanels::ReleaseOptionsDialog() {
  // The logic first: it detaches itself from its view.
  dialog_.reset();
  dialogView_.reset();
}

std::string TBRNHostPanels::SetUpAdministratorSession() {
  // The registry file's name depends on whether the host runs as a service.
  TBRNRegistryFile registry(TBRNRegistryFile::DefaultFileName(form_.IsService));
  TBRNAdministratorSetupReport report;
  report.Information = [this](const std::string& text) { form_.LogInformation(text); };
  // Errors are always logged, and shown on the window only for an application with a view.
  report.Error = [this](const std::string& text) {
    form_.LogError(text);
    if (!form_.IsService && form_.View() != nullptr) form_.View()->ShowError(text);
  };
  // Only a person at a terminal gets a new password shown, never a log: it
  // is stored encrypted and could not be learnt otherwise. A start nobody
  // watches (a service, nohup, a container) tells its log where the
  // password is and how to print it, so that the operator can log in.
  const std::string fileName = registry.FileName();
  if (!form_.IsService && isatty(STDERR_FILENO) == 1) {
    report.NewPassword = [fileName](const std::string& password) {
      std::fprintf(stderr,
                   "The administrator password of this new configuration is %s\n"
                   "(kept encrypted in %s; ALTER USER changes it).\n",
                   password.c_str(), fileName.c_str());
    };
  } else {
    report.NewPassword = [this, fileName](const std::string&) {
      const std::string hint = StoredPasswordHint(fileName, form_.ProgramPath());
      std::fprintf(stderr, "%s\n", hint.c_str());
      std::fflush(stderr);
      form_.LogInformation(hint);
    };
  }
  // The returned text is the set-up failure, if any; the storing step below runs either way.
  std::string failure = brn::SetUpAdministratorSession(engine(), registry, report);
  // A password changed through the server is the one the next start logs
  // in with. Sessions report from their own threads: only the log, which
  // any thread may write, hears of a failure.
  TBRNAdministratorSetupReport storeReport;
  storeReport.Error = [this](const std::string& text) { form_.LogError(text); };
  KeepAdministratorPasswordStored(engine(), registry.FileName(), storeReport);
  return failure;
}

}  // namespace brn
