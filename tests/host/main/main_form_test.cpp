#include "host/main/main_form.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clientserver/server/wire_client.h"
#include "host/host_test_support.h"
#include "host/main/host_program.h"
#include "host/security/stored_password.h"
#include "host/startup/host_startup.h"
#include "platform/event_log.h"
#include "platform/ini_file.h"
#include "platform/registry_file.h"

namespace brn {
namespace {

// A window that records what the form shows and answers the boxes as told.
class FakeView : public TBRNMainFormView {
 public:
  std::string Caption() const override { return "Brindle Server"; }
  // Each question is kept so that tests can count and compare them, and the reply is whatever the
  // test put in answer beforehand.
  bool Confirm(const std::string& text) override {
    questions.push_back(text);
    return answer;
  }
  void ShowError(const std::string& text) override { errors.push_back(text); }
  void Beep() override { ++beeps; }
  // Only panel 0 is recorded, so status always holds the first panel's latest text.
  void SetStatusPanelText(int panel, const std::string& text) override {
    if (panel == 0) status = text;
  }
  void SetCloseItemVisible(bool visible) override { closeItemVisible = visible; }
  void SetTasksEnabled(bool enabled) override { tasksEnabled = enabled; }
  void HideWindow() override { hidden = true; }
  void RestoreWindow() override { hidden = false; }
  void CloseWindow() override { closed = true; }
  TBRNWindowLayout GetLayout() const override { return layout; }
  // Width and state are always taken, but position and size only when positionToo is set. This
  // lets the layout test tell which way LoadLayout called it.
  void SetLayout(const TBRNWindowLayout& value, bool positionToo) override {
    layout.TaskPanelWidth = value.TaskPanelWidth;
    layout.WindowState = value.WindowState;
    if (positionToo) {
      layout.Top = value.Top;
      layout.Left = value.Left;
      layout.Height = value.Height;
      layout.Width = value.Width;
    }
  }

  // The default reply is no, so a question the test did not plan for leaves the server as it was.
  bool answer = false;
  std::vector<std::string> questions;
  std::vector<std::string> errors;
  int beeps = 0;
  std::string status;
  bool closeItemVisible = true;
  bool tasksEnabled = true;
  bool hidden = false;
  bool closed = false;
  // In the order the cases use, the start layout is task panel width 225, state 0, top 10, left
  // 20, height 300 and width 400.
  TBRNWindowLayout layout{225, 0, 10, 20, 300, 400};
};

// Collects what the form writes to the event log.
class LogSink {
 public:
  // The sink is process-wide, and lock_ guards lines_ so that a log call on another thread cannot
  // race with Lines.
  LogSink() {
    SetEventLogSink([this](const std::string& source, TBRNEventLogType, const std::string& text) {
      std::lock_guard guard(lock_);
      // The log type is dropped and each entry becomes "source: text", for example "B: Server B is
      // started.".
      lines_.push_back(source + ": " + text);
    });
  }
  // Clearing the sink on destruction keeps later logging from calling into a destroyed object. The
  // sink must therefore outlive every form and program that logs into it.
  ~LogSink() { SetEventLogSink(nullptr); }
  // Returns a copy taken under the lock, so callers can compare it without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class MainFormTest : public testing::HostSandbox {
 protected:
  // The settings file is named by a relative path, and program lies in the work folder under the
  // temp path. Every host global the form reads is reset here, so that nothing carries over from
  // an earlier case.
  void SetUp() override {
    HostSandbox::SetUp();
    RequireSandbox(temp.Path);
    program = temp.Path + "/work/brindle-server";
    HostServerName = "brindle-server";
    HostServerDescription = std::string(DefaultServerDescription);
    HostNamedInstance = false;
    HostInteractive = true;
  }
  // Clearing the named flag and releasing the instance mutex before the sandbox goes lets the next
  // test start an instance again.
  void TearDown() override {
    HostNamedInstance = false;
    HostInstanceMutex.Release();
    HostSandbox::TearDown();
  }

  // Sets the server name and the instance name to the same value and marks the instance as named.
  // InstanceSectionName then yields Server_B for name B.
  void Named(const std::string& name) {
    HostServerName = name;
    HostInstanceName = name;
    HostNamedInstance = true;
  }

  std::string program;
  FakeView view;
};

// With no ini file the engine keeps its defaults: port 12010, an empty address, the single
// authorized entry "*", config path "." and dead-session expiration 60. Loading also creates no
// file.
TEST_F(MainFormTest, NoSettingsFileGivesTheDefaultPortAndEveryAddress) {
  TMainForm form(program, &view, nullptr);
  form.LoadSettings(InstanceSectionName());
  TBRNEngine& engine = form.ServerEngine();
  EXPECT_EQ(engine.GetServerPort(), 12010);
  EXPECT_EQ(engine.GetServerAddress(), "");
  EXPECT_EQ(engine.GetServerAuthorizedAddresses().Items(), std::vector<std::string>{"*"});
  EXPECT_EQ(engine.GetConfigPath(), ".");
  EXPECT_EQ(engine.GetServerDeadSessionExpiration(), 60);
  EXPECT_EQ(engine.GetTempTablesPath(), engine.GetDefaultTempTablesPath());
  EXPECT_FALSE(std::filesystem::exists("brindle-server.ini"));
}

TEST_F(MainFormTest, NamedInstanceWritesEveryKeyInOrderInItsOwnSection) {
  Named("B");
  // Line breaks in the description are stored as the <#CR#><#LF#> token, which loading turns into
  // "\r\n".
  testing::WriteWholeFile("brindle-server.ini",
                          "[Server_B]\nServer Name=Other\nServer Port=12345\n"
                          "Encryption Password=secret\nShow User Passwords=0\n"
                          "No User Interface=1\nCurrent Folder=/srv\n"
                          "Server Description=Line one<#CR#><#LF#>Line two\n");
  TMainForm form(program, &view, nullptr);
  form.LoadSettings(InstanceSectionName());
  TBRNEngine& engine = form.ServerEngine();
  EXPECT_EQ(engine.GetServerPort(), 12345);
  EXPECT_EQ(engine.GetEncryptionPassword(), "secret");
  EXPECT_FALSE(engine.GetShowUserPasswords());
  EXPECT_TRUE(form.NoUserInterface);
  EXPECT_EQ(form.CurrentFolder, "/srv");
  EXPECT_EQ(engine.GetServerDescription(), "Line one\r\nLine two");
  // A named instance's name is its own, never the file's.
  EXPECT_NE(engine.GetServerName(), "Other");

  // With the file removed first, the section read back holds only what SaveSettings wrote, in the
  // order it wrote it.
  std::filesystem::remove("brindle-server.ini");
  form.SaveSettings(InstanceSectionName());
  TBRNIniFile ini("brindle-server.ini");
  // A named instance writes only its own section, never the default [Server].
  EXPECT_FALSE(ini.SectionExists("Server"));
  // This list pins the write order. Server Name, Encryption Password, Show User Passwords and No
  // User Interface were all read from the file but are not written back here.
  EXPECT_EQ(ini.ReadSection("Server_B"), (std::vector<std::string>{"Configuration In Memory",
                                                                   "Configuration Folder",
                                                                   "Configuration Name",
                                                                   "Large File Support",
                                                                   "Standard NULL Behavior",
                                                                   "Maximum Log File Size",
                                                                   "Log Information Events",
                                                                   "Log Warning Events",
                                                                   "Log Error Events",
                                                                   "Catalog Name",
                                                                   "Configuration File Extension",
                                                                   "Lock Files Extension",
                                                                   "Log File Extension",
                                                                   "Backup Files Extension",
                                                                   "Update Files Extension",
                                                                   "Catalog Files Extension",
                                                                   "Table Files Extension",
                                                                   "Table Index Files Extension",
                                                                   "Table BLOB Files Extension",
                                                                   "Table Publish Files Extension",
                                                                   "Signature",
                                                                   "Temporary Tables Folder",
                                                                   "Server Description",
                                                                   "Server Run Jobs",
                                                                   "Server Job Category",
                                                                   "Server Address",
                                                                   "Server Port",
                                                                   "Server Thread Cache Size",
                                                                   "Server Encrypted Only",
                                                                   "Server Session Timeout",
                                                                   "Server Dead Session Interval",
                                                                   "Server Dead Session Expiration",
                                                                   "Server Maximum Dead Sessions",
                                                                   "Server Authorized Addresses",
                                                                   "Server Blocked Addresses",
                                                                   "Current Folder"}));
  EXPECT_EQ(ini.ReadString("Server_B", "Server Description", ""), "Line one<#CR#><#LF#>Line two");
  // A one-item list is saved as the item followed by the token, so "*" becomes "*<#CR#><#LF#>".
  EXPECT_EQ(ini.ReadString("Server_B", "Server Authorized Addresses", ""), "*<#CR#><#LF#>");
  // The file had no Standard NULL Behavior key, yet saving writes its default as "1".
  EXPECT_EQ(ini.ReadString("Server_B", "Standard NULL Behavior", ""), "1");
  EXPECT_EQ(ini.ReadString("Server_B", "Server Port", ""), "12345");
}

// Unlike a named instance, the default instance both loads and saves Server Name in [Server].
TEST_F(MainFormTest, DefaultInstanceReadsAndWritesServerName) {
  testing::WriteWholeFile("brindle-server.ini", "[Server]\nServer Name=Main\n");
  TMainForm form(program, &view, nullptr);
  form.LoadSettings(InstanceSectionName());
  EXPECT_EQ(form.ServerEngine().GetServerName(), "Main");
  form.SaveSettings(InstanceSectionName());
  EXPECT_EQ(TBRNIniFile("brindle-server.ini").ReadString("Server", "Server Name", ""), "Main");
}

TEST_F(MainFormTest, AddressListsAreLinesEachFollowedByTheToken) {
  struct Case {
    const char* stored;
    std::vector<std::string> lines;
  } cases[] = {
      {"10.0.0.1<#CR#><#LF#>10.0.0.2<#CR#><#LF#>", {"10.0.0.1", "10.0.0.2"}},
      {"10.0.0.1<#CR#><#LF#>10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    testing::WriteWholeFile("brindle-server.ini",
                            std::string("[Server]\nServer Authorized Addresses=") + c.stored +
                                "\nServer Blocked Addresses=" + c.stored + "\n");
    // A new form for each case keeps one case's lists from carrying over into the next.
    TMainForm form(program, &view, nullptr);
    form.LoadSettings("Server");
    EXPECT_EQ(form.ServerEngine().GetServerAuthorizedAddresses().Items(), c.lines) << c.stored;
    EXPECT_EQ(form.ServerEngine().GetServerBlockedAddresses().Items(), c.lines) << c.stored;
    form.SaveSettings("Server");
    std::string written;
    // For an empty list the expected value is "". The "-" default passed to ReadString would show
    // up instead if the key were missing.
    for (const std::string& line : c.lines) written += line + "<#CR#><#LF#>";
    EXPECT_EQ(
        TBRNIniFile("brindle-server.ini").ReadString("Server", "Server Blocked Addresses", "-"),
        written);
  }
}

// A folder whose parent exists is created. One whose parent is missing is not created, yet the
// engine still takes its path as set.
TEST_F(MainFormTest, MissingTemporaryFolderIsCreatedOneLevelDeep) {
  std::string created = temp.Path + "/tables";
  std::string deeper = temp.Path + "/missing/tables";
  for (const std::string& folder : {created, deeper}) {
    testing::WriteWholeFile("brindle-server.ini",
                            "[Server]\nTemporary Tables Folder=" + folder + "\n");
    TMainForm form(program, &view, nullptr);
    form.LoadSettings("Server");
    EXPECT_EQ(form.ServerEngine().GetTempTablesPath(), folder);
  }
  EXPECT_TRUE(std::filesystem::is_directory(created));
  EXPECT_FALSE(std::filesystem::exists(temp.Path + "/missing"));
}

// With state 2 the position keys are skipped: the view keeps 10, 20, 300, 400 and takes only width
// 300 and the state. With state 0 it takes top 1, left 2, height 3 and width 4.
TEST_F(MainFormTest, MaximizedLayoutIgnoresThePositionKeys) {
  struct Case {
    int state;
    TBRNWindowLayout expected;
  } cases[] = {
      {2, {300, 2, 10, 20, 300, 400}},
      {0, {300, 0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    testing::WriteWholeFile(
        "brindle-server.ini",
        "[Layout]\nTask Panel Width=300\nWindow State=" + std::to_string(c.state) +
            "\nWindow Top=1\nWindow Left=2\nWindow Height=3\nWindow Width=4\n");
    // Each case gets a new view, so both start from the same initial layout.
    FakeView fresh;
    TMainForm form(program, &fresh, nullptr);
    form.LoadLayout();
    EXPECT_EQ(fresh.layout.WindowState, c.expected.WindowState);
    EXPECT_EQ(fresh.layout.TaskPanelWidth, c.expected.TaskPanelWidth);
    EXPECT_EQ(fresh.layout.Top, c.expected.Top) << c.state;
    EXPECT_EQ(fresh.layout.Left, c.expected.Left) << c.state;
    EXPECT_EQ(fresh.layout.Height, c.expected.Height) << c.state;
    EXPECT_EQ(fresh.layout.Width, c.expected.Width) << c.state;
  }
}

TEST_F(MainFormTest, ClosingHidesAsksOrEndsAsTheCaseMayBe) {
  TMainForm form(program, &view, nullptr);
  // The close button only hides.
  EXPECT_FALSE(form.FormCloseQuery());
  EXPECT_TRUE(view.hidden);
  // "Close" with the server stopped closes without asking.
  form.CloseItemClick();
  EXPECT_TRUE(view.closed);
  // After the close item, FormCloseQuery lets the window close and clears CloseRequested, without
  // any question being asked.
  EXPECT_TRUE(form.FormCloseQuery());
  EXPECT_FALSE(form.CloseRequested);
  EXPECT_TRUE(view.questions.empty());
  // A log-off ends a desktop program but not a service.
  form.IsService = true;
  // With IsService set, EndSession(true) leaves EndingSession false, while EndSession(false) sets
  // it, and closing is then allowed.
  form.EndSession(true);
  EXPECT_FALSE(form.EndingSession);
  form.EndSession(false);
  EXPECT_TRUE(form.EndingSession);
  EXPECT_TRUE(form.FormCloseQuery());
  // FormDestroy saves the layout as exactly these six keys, in this order.
  form.FormDestroy();
  TBRNIniFile ini("brindle-server.ini");
  EXPECT_EQ(ini.ReadSection("Layout"),
            (std::vector<std::string>{"Task Panel Width", "Window State", "Window Top",
                                      "Window Left", "Window Height", "Window Width"}));
}

// A server on an ephemeral port of 127.0.0.1, started through the form.
class RunningFormTest : public MainFormTest {
 protected:
  // Port 0 lets the system choose a port. The tray tip still shows the configured 0, so Port reads
  // the real port from the engine manager.
  void SetUp() override {
    MainFormTest::SetUp();
    testing::WriteWholeFile("brindle-server.ini",
                            "[Server]\nServer Address=127.0.0.1\nServer Port=0\n");
  }
  static uint16_t Port(TMainForm& form) {
    return form.ServerEngine().GetInstance().GetServerEngineManager()->GetListeningPort();
  }
};

TEST_F(RunningFormTest, StoppingWithAConnectedSessionAsksFirst) {
  LogSink log;
  TMainForm form(program, &view, nullptr);
  form.FormCreate();
  form.StartUp(false);
  ASSERT_TRUE(form.ServerEngine().GetActive());
  EXPECT_EQ(form.TrayTip, "Running on address 127.0.0.1 and port 0");
  {
    // The client lives in this block, so its session is gone before the later stop, which then
    // asks nothing.
    test::WireClient client;
    client.OpenAndLogin(Port(form));
    // Declining keeps the server running after exactly one question, and the tasks are enabled
    // again.
    view.answer = false;
    form.StopClick();
    EXPECT_TRUE(form.ServerEngine().GetActive());
    ASSERT_EQ(view.questions.size(), 1u);
    EXPECT_EQ(view.questions[0],
              "There are active sessions currently connected and stopping the Brindle Server will "
              "disconnect and remove these active sessions.  Are you sure you want to stop the "
              "Brindle Server ?");
    EXPECT_TRUE(view.tasksEnabled);

    // Closing from the tray menu asks too, with a beep.
    form.CloseItemClick();
    // While a session is connected, the close item does not close the window: it beeps once and
    // asks its own question.
    EXPECT_FALSE(form.FormCloseQuery());
    EXPECT_EQ(view.beeps, 1);
    ASSERT_EQ(view.questions.size(), 2u);
    EXPECT_EQ(view.questions[1].rfind("There are active sessions currently connected and closing "
                                      "the Brindle Server",
                                      0),
              0u);

    // Agreeing stops the server even though a session is still connected.
    view.answer = true;
    form.StopClick();
    EXPECT_FALSE(form.ServerEngine().GetActive());
  }
  // The tip uses the configured port, and panel 0 is set to a single space.
  EXPECT_EQ(form.TrayTip, "Stopped on address 127.0.0.1 and port 0");
  EXPECT_EQ(view.status, " ");
  // Stopping again with no session asks nothing.
  form.StartClick();
  form.StopClick();
  // The count is still three: two declined questions and the accepted one. The stop with no
  // session added none.
  EXPECT_EQ(view.questions.size(), 3u);
  // Each start and each stop logs one line with the server name as source.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "brindle-server: Server brindle-server is started.",
                             "brindle-server: Server brindle-server is stopped.",
                             "brindle-server: Server brindle-server is started.",
                             "brindle-server: Server brindle-server is stopped.",
                         }));
}

TEST_F(RunningFormTest, FailingStartFromTheTaskShowsTheErrorAndTheStoppedTip) {
  // A port that another socket holds.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket is bound to loopback with port 0 and left listening, so the port the system picks
  // stays taken for the whole test.
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  // getsockname reads back the port the system chose.
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin_port);
  testing::WriteWholeFile("brindle-server.ini", "[Server]\nServer Address=127.0.0.1\nServer Port=" +
                                                    std::to_string(port) + "\n");

  TMainForm form(program, &view, nullptr);
  form.FormCreate();
  // The failure at start-up is left to the start events.
  form.StartUp(false);
  // The failed start leaves the engine inactive, and no error box appears during StartUp.
  EXPECT_FALSE(form.ServerEngine().GetActive());
  EXPECT_TRUE(view.errors.empty());

  // Started from the task, the failure is thrown to the caller, and the status and a stopped tip
  // with the real port are still set.
  EXPECT_ANY_THROW(form.StartClick());
  EXPECT_FALSE(form.ServerEngine().GetActive());
  EXPECT_EQ(view.status, " Error starting server");
  EXPECT_EQ(form.TrayTip, "Stopped on address 127.0.0.1 and port " + std::to_string(port));
  EXPECT_TRUE(view.tasksEnabled);
  ::close(holder);
}

TEST_F(MainFormTest, UnreadableSettingsAreShownAndTheServerStillStarts) {
  // A directory where the ini file should be makes reading the settings fail.
  std::filesystem::create_directory("brindle-server.ini");
  TMainForm form(program, &view, nullptr);
  // Any port will do: only the report is looked at.
  form.ServerEngine().SetServerAddress("127.0.0.1");
  form.ServerEngine().SetServerPort(0);
  // The address and port set just before remain in effect once the read fails, so the start
  // succeeds after exactly one error box.
  form.FormCreate();
  form.StartUp(false);
  ASSERT_EQ(view.errors.size(), 1u);
  EXPECT_EQ(view.errors[0].find("Error reading the "), 0u);
  EXPECT_NE(view.errors[0].find(" configuration information:\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(form.ServerEngine().GetActive());
}

TEST_F(MainFormTest, ServiceSendsReadyMakesNoWindowAndStopsOnSigterm) {
  testing::WriteWholeFile("brindle-server.ini",
                          "[Server_B]\nServer Address=127.0.0.1\nServer Port=0\n");
  // The program's readiness message arrives at this bound Unix datagram socket because
  // NOTIFY_SOCKET points to socketPath.
  std::string socketPath = temp.Path + "/notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must fit the path plus the zero that the zero-initialized address already supplies.
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Save("NOTIFY_SOCKET", socketPath);
  // DISPLAY is set, so windowMade staying false shows that this run made no window even though one
  // could be made.
  Save("DISPLAY", ":0");

  LogSink log;
  // This local shadows the fixture member, hence this->program for the path.
  TBRNHostProgram program(this->program);
  bool windowMade = false;
  program.MakeDesktop = [&]() -> std::unique_ptr<TBRNHostDesktop> {
    windowMade = true;
    return nullptr;
  };
  // Waits for READY=1, then stops the program as the service manager does.
  std::string received;
  // A 10-second receive timeout keeps the test from hanging if READY never comes. SIGTERM is sent
  // either way, so HostMain returns.
  std::thread manager([&] {
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[64] = {};
    ssize_t got = ::recv(fd, buffer, sizeof buffer - 1, 0);
    if (got > 0) received.assign(buffer, size_t(got));
    ::kill(::getpid(), SIGTERM);
  });
  // HostMain blocks until SIGTERM, and "-name=B" selects the Server_B section and makes B the log
  // source.
  int code = HostMain({"-name=B"}, this->program, program);
  manager.join();
  ::close(fd);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(received, "READY=1");
  EXPECT_FALSE(windowMade);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"B: Server B is started.", "B: Server B is stopped."}));
}

// A port of 127.0.0.1 that a listening socket of this process holds.
class SecHeldPort {
 public:
  // Binds loopback with port 0, listens and reads the chosen port back. The socket stays open
  // until destruction, so the port stays taken.
  SecHeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SecHeldPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Without a window nobody would see that the server does not run: the
// program says why on standard error, logs it and ends with 1.
TEST_F(MainFormTest, HeadlessStartFailureIsReportedAndEndsTheProgram) {
  SecHeldPort held;
  testing::WriteWholeFile("brindle-server.ini", "[Server]\nServer Address=127.0.0.1\nServer Port=" +
                                                    std::to_string(held.Port()) + "\n");
  LogSink log;
  TBRNHostProgram host(program);
  ::testing::internal::CaptureStderr();
  // With no switches, HostMain runs the default instance. The bind fails on the held port, and
  // standard error is captured.
  const int code = HostMain({}, program, host);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  // The message starts with the program name followed by ": ".
  EXPECT_EQ(errors.rfind("brindle-server: ", 0), 0u) << errors;
  EXPECT_NE(errors.find("The Brindle server cannot be started ("), std::string::npos) << errors;
  bool logged = false;
  for (const std::string& line : log.Lines())
    logged = logged || line.find("The Brindle server cannot be started (") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Panels whose administrator set-up records whether the server listened
// already, and fails when told to.
class SecSetupPanels : public TBRNMainFormPanels {
 public:
  // Holds a reference to the form, so the form must outlive the panels. Here SetPanels hands
  // ownership of them to the form.
  explicit SecSetupPanels(TMainForm& form) : form_(form) {}
  // Records whether a listening port already existed when set-up ran. The failure text it returns
  // means success when it is empty.
  std::string SetUpAdministratorSession() override {
    ++calls;
    listeningDuringSetup =
        form_.ServerEngine().GetInstance().GetServerEngineManager()->GetListeningPort() != 0;
    return failure;
  }
  int calls = 0;
  // This starts true, so a set-up that never ran would fail the check for false.
  bool listeningDuringSetup = true;
  std::string failure;

 private:
  TMainForm& form_;
};

// The administrator's password is set up before the listener opens; when
// that fails the server does not listen at all.
TEST_F(RunningFormTest, AdministratorSetUpRunsBeforeListeningAndItsFailureStopsTheStart) {
  struct Case {
    const char* failure;
    bool active;
  };
  // An empty failure lets the start go on. A non-empty one leaves the engine inactive with no
  // listening port, and StartFailure then contains the returned text.
  for (const Case& c : {Case{"", true}, Case{"Error Setup Database: the key is wrong", false}}) {
    SCOPED_TRACE(c.failure);
    TMainForm form(program, &view, nullptr);
    auto panels = std::make_unique<SecSetupPanels>(form);
    // This reference is taken before ownership moves into the form and stays valid only while the
    // form lives.
    SecSetupPanels& seen = *panels;
    seen.failure = c.failure;
    form.SetPanels(std::move(panels));
    form.FormCreate();
    form.StartUp(false);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_FALSE(seen.listeningDuringSetup);
    EXPECT_EQ(form.ServerEngine().GetActive(), c.active);
    EXPECT_EQ(Port(form) != 0, c.active);
    if (!c.active) {
      EXPECT_NE(form.StartFailure.find(c.failure), std::string::npos) << form.StartFailure;
    } else {
      EXPECT_EQ(form.StartFailure, "");
    }
    form.FormDestroy();
  }
}

// A password made on a start nobody watched can be read back by whoever may
// read the registry file; nothing is started for it.
TEST_F(MainFormTest, ShowPasswordSwitchPrintsTheStoredPassword) {
  TBRNRegistryFile registry(TBRNRegistryFile::DefaultFileName(false));
  TBRNHostProgram host(program);
  ::testing::internal::CaptureStderr();
  // Upper-case with "-" and lower-case with "/" both reach the switch. With nothing stored, it
  // reports on standard error and returns 1.
  EXPECT_EQ(HostMain({"-SHOWPASSWORD"}, program, host), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("No administrator password is stored"),
            std::string::npos);

  // The stored password is printed to standard output with one newline and code 0. No ini file
  // appears, so no settings were read or saved for it.
  const std::string stored = StoreNewAdministratorPassword(registry);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(HostMain({"/showpassword"}, program, host), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), stored + "\n");
  EXPECT_FALSE(std::filesystem::exists("brindle-server.ini"));
}

}  // namespace
}  // namespace brn
