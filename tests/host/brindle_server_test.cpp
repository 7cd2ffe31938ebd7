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
#include "host/server_program_support.h"

namespace brn {
namespace {

using test::ListeningPortOf;
using test::OperatorEnvironment;
using test::ProgramUser;
using test::ServerProgramProcess;
using test::UserCanRunThere;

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
  const std::string program = test::PlaceServerProgram(root, BRN_SERVER_PROGRAM);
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
  const std::string program = test::PlaceServerProgram(root, BRN_SERVER_PROGRAM);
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
