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
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clientserver/server/wire_client.h"
#include "foundation/file_test_support.h"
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
