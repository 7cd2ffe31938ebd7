// The server program as an operator runs it: started without a terminal on
// a fresh home folder, then asked for the administrator password it made.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/server/wire_client.h"
#include "foundation/file_test_support.h"
#include "sessions/engine_manager.h"
#include "storage/cursors/cursor.h"

namespace brn {
namespace {

// Who a started program runs as: the test's own user when Drop is false.
struct ProgramUser {
  bool Drop = false;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// A program started as a child process: standard input from /dev/null,
// standard output and error into files, so that neither is a terminal. It
// is killed, if still running, when the object goes.
class ServerProgramProcess {
 public:
  ServerProgramProcess(const std::vector<std::string>& args, const std::string& folder,
                       const std::vector<std::string>& environment, const ProgramUser& user,
                       const std::string& outFile, const std::string& errorFile) {
    // Everything is built before the fork: the child makes only exec-safe
    // calls.
    std::vector<std::string> argText = args;
    std::vector<std::string> envText = environment;
    std::vector<char*> argv;
    for (std::string& arg : argText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in >= 0 && out >= 0 && err >= 0) {
      pid_ = ::fork();
      if (pid_ == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(125);
        if (user.Drop && (::setgroups(0, nullptr) != 0 || ::setgid(user.Gid) != 0 ||
                          ::setuid(user.Uid) != 0))
          ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
    }
    for (int fd : {in, out, err})
      if (fd >= 0) ::close(fd);
  }
  ~ServerProgramProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerProgramProcess(const ServerProgramProcess&) = delete;
  ServerProgramProcess& operator=(const ServerProgramProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The exit code (128 + signal when killed); kNotEnded while it runs
  // after timeoutMs.
  int Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ended_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() > until) {
        return kNotEnded;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return exitCode_;
  }

  static constexpr int kNotEnded = -2;

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int exitCode_ = -1;
};

// The TCP port a process listens on (its first listening socket in
// /proc/net/tcp); 0 while it has none.
uint16_t ListeningPortOf(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fdFolder, error)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (!linkError && target.rfind("socket:[", 0) == 0)
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && inodes.count(inode) != 0)
      return static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return 0;
}

// Whether user can run the program and write into home: false when the
// drop of privileges or the folders' modes do not allow it.
bool UserCanRunThere(const ProgramUser& user, const std::string& program, const std::string& home) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (user.Drop &&
        (::setgroups(0, nullptr) != 0 || ::setgid(user.Gid) != 0 || ::setuid(user.Uid) != 0))
      ::_exit(1);
    ::_exit(::access(program.c_str(), X_OK) == 0 && ::access(home.c_str(), W_OK | X_OK) == 0 ? 0
                                                                                             : 2);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The environment of an operator's shell on a fresh machine: HOME an empty
// folder, no registry file chosen, no service manager or display.
std::vector<std::string> OperatorEnvironment(const std::string& root) {
  static constexpr std::string_view Replaced[] = {
      "HOME=", "BRN_REGISTRY_FILE=", "XDG_RUNTIME_DIR=", "BRN_SYSTEMD_ROOT=",
      "NOTIFY_SOCKET=", "DISPLAY=", "WAYLAND_DISPLAY=", "BRN_PASSWORD="};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool replaced = false;
    for (std::string_view name : Replaced) replaced = replaced || std::string_view(*entry).starts_with(name);
    if (!replaced) environment.emplace_back(*entry);
  }
  environment.push_back("HOME=" + root + "/home");
  environment.push_back("XDG_RUNTIME_DIR=" + root + "/run");
  // No service unit is installed for this program.
  environment.push_back("BRN_SYSTEMD_ROOT=" + root + "/systemd");
  return environment;
}

// Starts the server as user without a terminal on an empty home folder,
// reads the password back with -SHOWPASSWORD as the same user, and logs in
// with it over the wire; the server is stopped with SIGTERM.
void FirstStartThenShowPassword(const ProgramUser& user) {
  testing::TempDirectory temp;
  const std::string root = temp.Path;
  std::filesystem::permissions(root, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  for (const char* folder : {"home", "prog", "data", "data/temp", "run", "systemd"})
    std::filesystem::create_directories(root + "/" + folder);
  // The program reads its settings beside itself, so it runs from a folder
  // of the test's: linked there (copied where links cannot be made).
  const std::string program = root + "/prog/brindle-server";
  if (::link(BRN_SERVER_PROGRAM, program.c_str()) != 0)
    std::filesystem::copy_file(BRN_SERVER_PROGRAM, program);
  testing::WriteWholeFile(root + "/prog/brindle-server.ini",
                          "[Server]\nConfiguration Folder=" + root +
                              "/data\nTemporary Tables Folder=" + root +
                              "/data/temp\nServer Address=127.0.0.1\nServer Port=0\n"
                              "No User Interface=1\n");
  if (user.Drop) {
    for (const char* name : {"home", "prog", "prog/brindle-server.ini", "data", "data/temp", "run",
                             "systemd"})
      ASSERT_EQ(::lchown((root + "/" + name).c_str(), user.Uid, user.Gid), 0) << name;
  }
  if (!UserCanRunThere(user, program, root + "/home"))
    GTEST_SKIP() << "uid " << user.Uid << " cannot run " << program;

  const std::vector<std::string> environment = OperatorEnvironment(root);
  const std::string serverErrors = root + "/server.err";
  ServerProgramProcess server({program}, root, environment, user, root + "/server.out",
                              serverErrors);
  ASSERT_GT(server.Pid(), 0);
  uint16_t port = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((port = ListeningPortOf(server.Pid())) == 0 && std::chrono::steady_clock::now() < until &&
         server.Wait(0) == ServerProgramProcess::kNotEnded)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(port, 0) << testing::ReadWholeFile(serverErrors);

  ServerProgramProcess show({program, "-SHOWPASSWORD"}, root, environment, user,
                            root + "/show.out", root + "/show.err");
  ASSERT_EQ(show.Wait(60000), 0) << testing::ReadWholeFile(root + "/show.err");
  std::string password = testing::ReadWholeFile(root + "/show.out");
  ASSERT_TRUE(password.size() > 1 && password.back() == '\n') << password;
  password.pop_back();
  ASSERT_EQ(password.find('\n'), std::string::npos) << password;

  // The start said where the password is and how to read it, not what it is.
  const std::string registryFile = root + "/home/.config/brindle/registry.ini";
  const std::string hint = testing::ReadWholeFile(serverErrors);
  EXPECT_NE(hint.find(registryFile), std::string::npos) << hint;
  EXPECT_NE(hint.find(program + " -SHOWPASSWORD"), std::string::npos) << hint;
  EXPECT_EQ(hint.find(password), std::string::npos) << hint;

  // It is the user's own file, written by the server as that user.
  struct stat status {};
  ASSERT_EQ(::stat(registryFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, user.Drop ? user.Uid : ::geteuid());

  test::WireClient client;
  client.Open(port);
  ASSERT_EQ(client.ConnectSession().Code, 0);
  EXPECT_EQ(client.Login("Administrator", password), 0);
  client.Close();

  ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
  EXPECT_EQ(server.Wait(60000), 0) << testing::ReadWholeFile(serverErrors);
}

// The server program started on root (its folders and settings made there,
// as for an operator) and listening: its port and the administrator
// password it made.
struct StartedProgram {
  std::unique_ptr<ServerProgramProcess> Server;
  uint16_t Port = 0;
  std::string Password;
  std::string ErrorFile;
};

void StartProgram(const std::string& root, StartedProgram& started) {
  for (const char* folder : {"home", "prog", "data", "data/temp", "run", "systemd"})
    std::filesystem::create_directories(root + "/" + folder);
  const std::string program = root + "/prog/brindle-server";
  if (::link(BRN_SERVER_PROGRAM, program.c_str()) != 0)
    std::filesystem::copy_file(BRN_SERVER_PROGRAM, program);
  testing::WriteWholeFile(root + "/prog/brindle-server.ini",
                          "[Server]\nConfiguration Folder=" + root +
                              "/data\nTemporary Tables Folder=" + root +
                              "/data/temp\nServer Address=127.0.0.1\nServer Port=0\n"
                              "No User Interface=1\n");
  const std::vector<std::string> environment = OperatorEnvironment(root);
  started.ErrorFile = root + "/server.err";
  started.Server = std::make_unique<ServerProgramProcess>(
      std::vector<std::string>{program}, root, environment, ProgramUser{}, root + "/server.out",
      started.ErrorFile);
  ASSERT_GT(started.Server->Pid(), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((started.Port = ListeningPortOf(started.Server->Pid())) == 0 &&
         std::chrono::steady_clock::now() < until &&
         started.Server->Wait(0) == ServerProgramProcess::kNotEnded)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(started.Port, 0) << testing::ReadWholeFile(started.ErrorFile);
  ServerProgramProcess show({program, "-SHOWPASSWORD"}, root, environment, ProgramUser{},
                            root + "/show.out", root + "/show.err");
  ASSERT_EQ(show.Wait(60000), 0) << testing::ReadWholeFile(root + "/show.err");
  started.Password = testing::ReadWholeFile(root + "/show.out");
  ASSERT_FALSE(started.Password.empty());
  started.Password.pop_back();
}

std::unique_ptr<TBRNRemoteSessionManager> ProgramClient(TBRNEngineManager& engine,
                                                        const StartedProgram& started,
                                                        const std::string& name) {
  auto session = std::make_unique<TBRNRemoteSessionManager>(&engine);
  session->RemoteAddress = "127.0.0.1";
  session->RemotePort = started.Port;
  session->SetRemotePing(false);
  session->SetRemoteTimeout(60);
  session->OpenSession("loop:" + name + ":" + std::to_string(::getpid()), name, "");
  session->Login("Administrator", started.Password);
  return session;
}

void ExecOn(TBRNDatabaseManager& database, const std::string& sql) {
  std::unique_ptr<TBRNStatementManager> statement(database.PrepareStatement(sql));
  statement->ExecuteStatement();
}

// A client process that runs SELECT Forever() on the database Loops and
// never gets an answer, the table Held opened exclusively before when
// holdTable. Answers once its request is sent.
pid_t StartEndlessClient(const StartedProgram& started, bool holdTable) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    try {
      TBRNEngineManager engine;
      auto session = ProgramClient(engine, started, "Endless");
      TBRNDatabaseManager* database = session->OpenDatabase("Loops", kBRNLockShared);
      if (holdTable) database->OpenTable("", "Held", true, false);
      if (::write(ready[1], "r", 1) != 1) ::_exit(2);
      ExecOn(*database, "SELECT Forever()");
    } catch (...) {
    }
    ::_exit(3);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool sent = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return sent ? pid : -1;
}

// Whether the table Held opens exclusively (it is closed again).
bool HeldTableFree(TBRNDatabaseManager& loops) {
  try {
    std::unique_ptr<TBRNCursor> cursor(loops.OpenTable("", "Held", true, false));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A routine that never returns (WHILE 1 = 1) ends once its client process
// is killed, so that its connection ends and the sweep frees what its
// session held; and with one running, SIGINT stops the server within
// seconds.
TEST(BrindleServerProgramTest, AnEndlessRoutineEndsWithItsClientAndWithAStop) {
  testing::TempDirectory temp;
  StartedProgram started;
  StartProgram(temp.Path, started);
  if (::testing::Test::HasFatalFailure()) return;

  TBRNEngineManager engine;
  auto observer = ProgramClient(engine, started, "Observer");
  TBRNDatabaseManager* configuration = observer->OpenDatabase("Configuration", kBRNLockShared);
  ExecOn(*configuration, "CREATE DATABASE Loops PATH '" + temp.Path + "/data/loops'");
  observer->CloseDatabase(configuration);
  TBRNDatabaseManager* loops = observer->OpenDatabase("Loops", kBRNLockShared);
  ExecOn(*loops, "CREATE TABLE Held (ID INTEGER)");
  ExecOn(*loops,
         "CREATE FUNCTION Forever() RETURNS INTEGER BEGIN DECLARE n INTEGER DEFAULT 0; "
         "WHILE 1 = 1 DO SET n = 1 - n; END WHILE; RETURN n; END");

  // The client killed while its routine runs.
  pid_t client = StartEndlessClient(started, true);
  ASSERT_GT(client, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(HeldTableFree(*loops)) << "the client holds the table";
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  bool freed = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !freed && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    freed = HeldTableFree(*loops);
  }
  EXPECT_TRUE(freed) << "the routine of the killed client still runs";
  observer->CloseDatabase(loops);

  // A stop while another client's routine runs.
  client = StartEndlessClient(started, false);
  ASSERT_GT(client, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::kill(started.Server->Pid(), SIGINT), 0);
  const int code = started.Server->Wait(60000);
  EXPECT_NE(code, ServerProgramProcess::kNotEnded) << "the server still runs 60 s after SIGINT";
  EXPECT_EQ(code, 0) << testing::ReadWholeFile(started.ErrorFile);
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  try {
    observer->Logout();
  } catch (...) {
    // The server has gone.
  }
}

TEST(BrindleServerProgramTest, RootReadsBackThePasswordOfItsFirstStartWithoutTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  FirstStartThenShowPassword({});
}

TEST(BrindleServerProgramTest, UserReadsBackThePasswordOfItsFirstStartWithoutTerminal) {
  ProgramUser user;
  if (::geteuid() == 0) user = {true, 65534, 65534};
  FirstStartThenShowPassword(user);
}

}  // namespace
}  // namespace brn
