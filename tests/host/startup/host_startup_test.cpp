/*
 * Tests the host program's start-up layer: how switches are parsed, which names come from the
 * program path, the systemd unit text, and what HostMain decides before it hands over to a runner.
 * HostMainTest gives HostMain a RecordingRunner and collects HostShowError text, so a return of 7
 * shows the server would have run and the errors vector shows what was reported. Install tests
 * write the unit under temp.Path/root/etc/systemd/system, and settings come from the relative
 * brindle-server.ini that each test writes. The last tests cover the event log sink and how
 * -SHOWPASSWORD picks and prints the stored administrator passwords.
 */
#include "host/startup/host_startup.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_test_support.h"
#include "host/security/stored_password.h"
#include "platform/event_log.h"
#include "platform/ini_file.h"
#include "platform/registry_file.h"
#include "platform/service_manager.h"

namespace brn {
namespace {

using Args = std::vector<std::string>;

// '-', '/' and '\' all start a switch and the name is matched without case, but it must be
// followed by '=': "/name" and "/names=Alpha" give "". The first name switch wins even when its
// value is empty, so {"/name=", "/name=Later"} gives "". The value keeps any later '=' and blanks,
// as "a=b c" shows.
TEST(HostSwitchesTest, NameSwitchAcceptsEachSwitchCharacterAndTheFirstCounts) {
  struct Case {
    Args args;
    std::string name;
  } cases[] = {
      {{"-NAME=Alpha"}, "Alpha"},      {{"/name=Alpha"}, "Alpha"},
      {{"\\Name=Alpha"}, "Alpha"},     {{"/name"}, ""},
      {{"/names=Alpha"}, ""},          {{"name=Alpha"}, ""},
      {{"", "-name=Alpha"}, "Alpha"},  {{"/name=First", "-name=Second"}, "First"},
      {{"/name=", "/name=Later"}, ""}, {{"-desc=x", "-name=a=b c"}, "a=b c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetNameSwitch(c.args), c.name) << ::testing::PrintToString(c.args);
  }
  // The description switch follows the same rules, so "/DESC=" is read without regard to case.
  EXPECT_EQ(GetDescSwitch({"-name=B", "/DESC=Second one"}), "Second one");
}

// Install and non-interactive switches match only the whole argument: "/INSTALLX" and "/install=1"
// are not install switches. "-uninstall" also counts for IsInstallSwitchGiven, and
// "-NOINTERACTIVE" is not "/nointeract", so it leaves the run interactive.
TEST(HostSwitchesTest, ModeSwitchesMustBeTheWholeArgument) {
  struct Case {
    Args args;
    bool install;
    bool interactive;
  } cases[] = {
      {{}, false, true},
      {{"/INSTALL"}, true, true},
      {{"-uninstall"}, true, true},
      {{"\\Install", "/nointeract"}, true, false},
      {{"/INSTALLX"}, false, true},
      {{"/install=1"}, false, true},
      {{"INSTALL"}, false, true},
      {{"-NOINTERACTIVE"}, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInstallSwitchGiven(c.args), c.install) << ::testing::PrintToString(c.args);
    EXPECT_EQ(IsInteractiveService(c.args), c.interactive) << ::testing::PrintToString(c.args);
  }
}

TEST(HostNamesTest, ProgramSettingsLockAndServiceNames) {
  // Only a trailing ".exe" is removed, in any case; "host.exe.old" keeps its whole name.
  EXPECT_EQ(ProgramBaseName("/opt/Srv/Host.EXE"), "Host");
  EXPECT_EQ(ProgramBaseName("/opt/srv/brindle-server"), "brindle-server");
  EXPECT_EQ(ProgramBaseName("/opt/srv/host.exe.old"), "host.exe.old");
  EXPECT_EQ(GetIniFileName("/opt/srv/brindle-server"), "brindle-server.ini");
  EXPECT_EQ(GetIniFileName("/opt/srv/Host.exe"), "Host.ini");

  // The path is lowered, the instance name is not: B and b are two
  // instances of one program file.
  EXPECT_EQ(InstanceLockName("/opt/Srv/Host", false, "Host"), "_opt_srv_host");
  // Unnamed, the instance name "Host" is ignored; named, "B" is appended unlowered after the
  // lowered path, in which each '/' has become '_'.
  EXPECT_EQ(InstanceLockName("/opt/Srv/Host", true, "B"), "_opt_srv_hostB");
  EXPECT_NE(InstanceLockName("/opt/Srv/Host", true, "b"),
            InstanceLockName("/opt/Srv/Host", true, "B"));
  // A '/' in the instance name becomes '_' as well, so "x/y" cannot add a path level to the lock
  // name.
  EXPECT_EQ(InstanceLockName("/opt/srv/host", true, "x/y"), "_opt_srv_hostx_y");
  // With a 300-character folder the lock name becomes 32 lowercase hex characters instead. It is
  // the same on each call and still differs between instances "B" and "b".
  std::string deep = "/" + std::string(300, 'd') + "/host";
  std::string hashed = InstanceLockName(deep, true, "B");
  EXPECT_EQ(hashed.size(), 32u);
  EXPECT_EQ(hashed.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(InstanceLockName(deep, true, "B"), hashed);
  EXPECT_NE(InstanceLockName(deep, true, "b"), hashed);

  // Characters that are not allowed become '_': the blank in "Brindle Server", and in "9/x" both
  // the leading digit and the slash.
  EXPECT_EQ(ServiceIdentifier("Brindle Server"), "Brindle_Server");
  EXPECT_EQ(ServiceIdentifier("B"), "B");
  EXPECT_EQ(ServiceIdentifier("9/x"), "__x");
}

// ExecStart puts the program path in double quotes, escapes its inner quotes with '\', and doubles
// '%' so systemd does not expand "%d" as a specifier. Arguments follow as given.
TEST(ServiceUnitTest, ProgramPathIsQuotedSoBlanksCannotStartAnotherProgram) {
  TBRNServiceDefinition service;
  service.Name = "B";
  service.DisplayName = "Second";
  service.WorkingDirectory = "/opt/my server";
  service.Program = "/opt/my server/brindle %d \"x\"";
  service.Arguments = {"-name=\"B\""};
  EXPECT_EQ(ServiceUnitText(service),
            "[Unit]\n"
            "Description=Second\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "WorkingDirectory=/opt/my server\n"
            "ExecStart=\"/opt/my server/brindle %%d \\\"x\\\"\" -name=\"B\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// Records the run HostMain hands over to.
class RecordingRunner : public TBRNHostRunner {
 public:
  // Records each run. For a service run it also sends the readiness notice and keeps the result,
  // and it returns 7 so that a run can be told apart from HostMain's own codes 0, 1 and 2.
  int Run(const TBRNHostRunOptions& options) override {
    runs.push_back(options);
    if (options.IsService) notified = NotifyServiceReady();
    return 7;
  }
  std::vector<TBRNHostRunOptions> runs;
  bool notified = false;
};

class HostMainTest : public testing::HostSandbox {
 protected:
  void SetUp() override {
    HostSandbox::SetUp();
    program = temp.Path + "/my server/brindle-server";
    errors.clear();
    HostShowError = [this](const std::string& text) { errors.push_back(text); };
  }
  void TearDown() override {
    HostShowError = nullptr;
    HostInstanceMutex.Release();
    HostSandbox::TearDown();
  }

  // Releases the instance lock before each call, so a test that calls HostMain several times does
  // not find the previous call's lock still held.
  int Main(const Args& args) {
    HostInstanceMutex.Release();
    return HostMain(args, program, runner);
  }

  std::string program;
  RecordingRunner runner;
  std::vector<std::string> errors;
};

TEST_F(HostMainTest, InstallWritesTheUnitAndTheDescriptionAndStartsNothing) {
  RequireSandbox(temp.Path);
  if (HasFatalFailure()) return;
  std::string unit = temp.Path + "/root/etc/systemd/system/brindle-B.service";

  // Install returns 0 without running the server. The description goes into the instance's own
  // section [Server_B], and no [Server] section is created.
  EXPECT_EQ(Main({"-INSTALL", "-name=B", "-desc=Second"}), 0);
  EXPECT_TRUE(runner.runs.empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(testing::ReadWholeFile(unit),
            "[Unit]\nDescription=Second\n\n[Service]\nType=notify\nWorkingDirectory=" + temp.Path +
                "/my server\nExecStart=\"" + program +
                "\" -name=\"B\"\n\n[Install]\nWantedBy=multi-user.target\n");
  TBRNIniFile ini("brindle-server.ini");
  EXPECT_EQ(ini.ReadString("Server_B", "Server Description", ""), "Second");
  EXPECT_FALSE(ini.SectionExists("Server"));

  EXPECT_EQ(Main({"/uninstall", "/name=B"}), 0);
  EXPECT_TRUE(runner.runs.empty());
  EXPECT_FALSE(std::filesystem::exists(unit));

  // A second uninstall has nothing to remove: the error is shown.
  EXPECT_EQ(Main({"/uninstall", "/name=B"}), 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].find("Error running the "), 0u);
  EXPECT_NE(errors[0].find(" as a service:\r\n\r\n"), std::string::npos);
}

// FirstUnknownArgument also reports help switches such as "--help" and "/?", and a double-dash
// switch like "--name=B" is unknown. An argument that is not a switch, like "extra", is unknown
// too, while an empty argument is neither help nor unknown.
TEST(HostSwitchesTest, HelpAndUnknownArgumentsAreToldApart) {
  struct Case {
    Args args;
    bool help;
    std::string unknown;
  } cases[] = {
      {{}, false, ""},
      {{"-name=B", "/desc=", "\\INSTALL", "-nointeract", "/ShowPassword", "-uninstall"}, false, ""},
      {{"--help"}, true, "--help"},
      {{"-name=B", "/?"}, true, "/?"},
      {{"-HELP"}, true, "-HELP"},
      {{"-h"}, true, "-h"},
      {{"--name=B"}, false, "--name=B"},
      {{"-name"}, false, "-name"},
      {{"-port=1"}, false, "-port=1"},
      {{"-install", "extra"}, false, "extra"},
      {{""}, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHelpRequested(c.args), c.help) << ::testing::PrintToString(c.args);
    EXPECT_EQ(FirstUnknownArgument(c.args), c.unknown) << ::testing::PrintToString(c.args);
  }
}

// Help prints usage and every option to standard output and returns 0. An unknown option returns
// 2, with the message and the option list on standard error.
TEST_F(HostMainTest, HelpAndUnknownOptionsPrintTheOptionsAndStartNothing) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Main({"--help"}), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  for (const char* option : {"-name=NAME", "-desc=DESCRIPTION", "-INSTALL", "-UNINSTALL",
                             "-NOINTERACT", "-SHOWPASSWORD", "--help"})
    EXPECT_NE(out.find(option), std::string::npos) << option;
  EXPECT_EQ(out.find("Usage: brindle-server "), 0u);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"-name=B", "--port=99"}), 2);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unknown option \"--port=99\""), std::string::npos) << err;
  EXPECT_NE(err.find("-SHOWPASSWORD"), std::string::npos) << err;

  // Neither ran the server, wrote settings or took the instance lock.
  EXPECT_TRUE(runner.runs.empty());
  EXPECT_FALSE(HostInstanceMutex.Held());
  EXPECT_FALSE(std::filesystem::exists("brindle-server.ini"));
}

// With no name switch, the unit name and identifier come from the program's base name "Brindle
// Server" with ".exe" removed. The description is the default, and ExecStart has no arguments
// after the quoted path.
TEST_F(HostMainTest, UnnamedInstallUsesTheIdentifierFormOfTheProgramName) {
  RequireSandbox(temp.Path);
  if (HasFatalFailure()) return;
  program = temp.Path + "/my server/Brindle Server.exe";
  EXPECT_EQ(Main({"/install"}), 0);
  std::string unit =
      testing::ReadWholeFile(temp.Path + "/root/etc/systemd/system/brindle-Brindle_Server.service");
  EXPECT_NE(unit.find("Description=VORN Database Server\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" + program + "\"\n"), std::string::npos);
}

// The section and key names match without regard to case, and <#CR#><#LF#> in a value turns into
// CR LF. A -name switch then replaces the configured server name and marks the run as a named
// instance.
TEST_F(HostMainTest, IdentityComesFromTheSettingsThenTheNameSwitch) {
  testing::WriteWholeFile("brindle-server.ini",
                          "[server]\nSERVER NAME=Custom\nServer Description=One<#CR#><#LF#>Two\n");
  EXPECT_EQ(Main({}), 7);
  EXPECT_EQ(HostServerName, "Custom");
  EXPECT_EQ(HostServerDescription, "One\r\nTwo");
  EXPECT_FALSE(HostNamedInstance);

  EXPECT_EQ(Main({"-name=B"}), 7);
  EXPECT_EQ(HostServerName, "B");
  EXPECT_EQ(HostInstanceName, "B");
  EXPECT_TRUE(HostNamedInstance);
}

// A folder where the settings file should be cannot be read. One error is shown, the program base
// name and the default description are used, and the server still runs (7).
TEST_F(HostMainTest, UnreadableSettingsAreReportedAndStartUpGoesOn) {
  std::filesystem::create_directory("brindle-server.ini");
  EXPECT_EQ(Main({}), 7);
  EXPECT_EQ(HostServerName, "brindle-server");
  EXPECT_EQ(HostServerDescription, "VORN Database Server");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].find("Error reading the "), 0u);
  EXPECT_NE(errors[0].find(" configuration information:\r\n\r\n"), std::string::npos);
}

// Without DISPLAY the run is headless. Otherwise "No User Interface" decides, read only from the
// running instance's section, and only "1" counts: "yes" does not. For -name=B a [Server] entry is
// ignored and [Server_B] is used.
TEST_F(HostMainTest, HeadlessIsDecidedFromTheInstanceSectionAndTheDisplay) {
  struct Case {
    const char* display;
    const char* settings;
    Args args;
    bool headless;
  } cases[] = {
      {":0", "", {}, false},
      {"", "", {}, true},
      {":0", "[Server]\nNo User Interface=1\n", {}, true},
      {":0", "[Server]\nNo User Interface=0\n", {}, false},
      {":0", "[Server]\nNo User Interface=yes\n", {}, false},
      {":0", "[Server]\nNo User Interface=1\n", {"-name=B"}, false},
      {":0", "[Server_B]\nNo User Interface=1\n", {"-name=B"}, true},
  };
  for (const Case& c : cases) {
    Save("DISPLAY", c.display);
    testing::WriteWholeFile("brindle-server.ini", c.settings);
    runner.runs.clear();
    EXPECT_EQ(Main(c.args), 7);
    ASSERT_EQ(runner.runs.size(), 1u);
    EXPECT_FALSE(runner.runs[0].IsService);
    EXPECT_EQ(runner.runs[0].NoUserInterface, c.headless) << c.display << " " << c.settings;
  }
}

// With unit B installed and NOTIFY_SOCKET set, the run is a non-interactive headless service run.
// The description "Second" comes from the installed unit, not from the [Server] "Other" in the
// settings.
TEST_F(HostMainTest, ServiceStartRunsHeadlessWithTheUnitsDescriptionAndNotifies) {
  RequireSandbox(temp.Path);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Main({"-INSTALL", "-name=B", "-desc=Second"}), 0);

  std::string socketPath = temp.Path + "/notify";
  // A datagram socket bound at the path given in NOTIFY_SOCKET receives the readiness message.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Save("NOTIFY_SOCKET", socketPath);
  Save("DISPLAY", ":0");
  testing::WriteWholeFile("brindle-server.ini", "[Server]\nServer Description=Other\n");

  EXPECT_EQ(Main({"-name=B"}), 7);
  ASSERT_EQ(runner.runs.size(), 1u);
  EXPECT_TRUE(runner.runs[0].IsService);
  EXPECT_TRUE(runner.runs[0].NoUserInterface);
  EXPECT_FALSE(HostInteractive);
  EXPECT_EQ(HostServerDescription, "Second");
  EXPECT_TRUE(runner.notified);
  char buffer[64] = {};
  // MSG_DONTWAIT makes the test fail rather than hang when nothing was sent; a negative result
  // gives an empty string.
  ssize_t got = ::recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
  ::close(fd);
  EXPECT_EQ(std::string(buffer, got > 0 ? size_t(got) : 0), "READY=1");
}

TEST(EventLogTest, SinkReceivesTheSourceTypeAndText) {
  struct Logged {
    std::string source;
    TBRNEventLogType type;
    std::string text;
  };
  std::vector<Logged> logged;
  // SetEventLogSink returns the sink it replaced, which is put back afterwards so later tests log
  // as before.
  TBRNEventLogSink old = SetEventLogSink(
      [&](const std::string& source, TBRNEventLogType type, const std::string& text) {
        logged.push_back({source, type, text});
      });
  TBRNEventLogger("B").LogMessage("Server B is stopped.", TBRNEventLogType::Information);
  TBRNEventLogger("B").LogMessage("failed", TBRNEventLogType::Error);
  SetEventLogSink(old);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].source, "B");
  EXPECT_EQ(logged[0].type, TBRNEventLogType::Information);
  EXPECT_EQ(logged[0].text, "Server B is stopped.");
  EXPECT_EQ(logged[1].type, TBRNEventLogType::Error);
}

// -SHOWPASSWORD reads the files the servers of the same user write: a server
// started by hand uses the user's own file, the service (run by root) its
// own, and BRN_REGISTRY_FILE stands for both.
TEST_F(HostMainTest, PasswordFilesAreTheOnesTheUsersServersUse) {
  // An empty BRN_REGISTRY_FILE counts as no file chosen, so the files are derived from HOME and
  // from whether the program runs as root with the service installed.
  Save("BRN_REGISTRY_FILE", "");
  Save("HOME", temp.Path + "/home");
  HostServerName = "Main Db";
  const std::string own = temp.Path + "/home/.config/brindle/registry.ini";
  const std::string service = "/etc/brindle/registry.ini";
  struct Case {
    bool root;
    bool installed;
    std::vector<std::string> files;
  };
  // Only root with the service installed gets two files, the service's file first and then the
  // user's own; every other case reads just the user's file.
  for (const Case& c : {Case{false, false, {own}}, Case{false, true, {own}},
                        Case{true, false, {own}}, Case{true, true, {service, own}}}) {
    SCOPED_TRACE(std::to_string(c.root) + std::to_string(c.installed));
    std::vector<std::string> files;
    for (const TBRNPasswordFile& file : AdministratorPasswordFiles(c.root, c.installed))
      files.push_back(file.FileName);
    EXPECT_EQ(files, c.files);
  }
  // The label uses the identifier form of HostServerName: "Main Db" becomes "brindle-Main_Db".
  EXPECT_EQ(AdministratorPasswordFiles(true, true).front().Server, "the service brindle-Main_Db");

  // A non-empty BRN_REGISTRY_FILE replaces both files with the one chosen.
  Save("BRN_REGISTRY_FILE", temp.Path + "/chosen.ini");
  const std::vector<TBRNPasswordFile> chosen = AdministratorPasswordFiles(true, true);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].FileName, temp.Path + "/chosen.ini");
}

// One password is printed alone, for scripts; two are told apart by their
// files; an unreadable file is named and does not hide the other.
TEST_F(HostMainTest, StoredPasswordsArePrintedWithTheirFilesWhenThereAreTwo) {
  const std::vector<TBRNPasswordFile> files = {{temp.Path + "/service.ini", "the service"},
                                               {temp.Path + "/own.ini", "this user"}};
  // Captures both output streams around one call and returns its exit code.
  auto show = [&](std::string& out, std::string& err) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = ShowStoredAdministratorPasswords(files);
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return code;
  };
  std::string out;
  std::string err;
  // Nothing is stored: the command returns 1 and names both files on standard error.
  EXPECT_EQ(show(out, err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "No administrator password is stored in " + files[0].FileName + " nor in " +
                     files[1].FileName + "\n");

  TBRNRegistryFile own(files[1].FileName);
  StoreAdministratorPassword(own, "own secret");
  // With one password found it is printed alone, with nothing before it, so a script can read it.
  EXPECT_EQ(show(out, err), 0);
  EXPECT_EQ(out, "own secret\n");
  EXPECT_EQ(err, "");

  TBRNRegistryFile service(files[0].FileName);
  StoreAdministratorPassword(service, "service secret");
  // With two found, each line gives the file, the server label in parentheses and the password, in
  // the order the files were given.
  EXPECT_EQ(show(out, err), 0);
  EXPECT_EQ(out, files[0].FileName + " (the service): service secret\n" + files[1].FileName +
                     " (this user): own secret\n");
  EXPECT_EQ(err, "");

  // A folder in place of the first file gives one error line that begins with its name; the other
  // password is still printed alone and the code stays 0.
  std::filesystem::remove(files[0].FileName);
  std::filesystem::create_directory(files[0].FileName);
  EXPECT_EQ(show(out, err), 0);
  EXPECT_EQ(out, "own secret\n");
  EXPECT_EQ(err.rfind(files[0].FileName + ": ", 0), 0u) << err;
}

}  // namespace
}  // namespace brn
