// Runs an example client against a server of its own: a server engine on
// 127.0.0.1 with a port the system chooses, its configuration in a fresh
// folder, then the client program (argv[1]) as a child process with that
// host and port and the administrator's password of a new configuration.
// Succeeds when the client exits 0 and prints what argv[2] holds (the
// expected output, lines joined by "|").
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "clientserver/server/server_engine_manager.h"
#include "foundation/text/string_list.h"
#include "metadata/config/config.h"

namespace {

// The child's standard output and its exit code (-1 when it did not exit).
struct ChildResult {
  std::string Output;
  int ExitCode = -1;
};

ChildResult RunClient(const std::string& program, const std::string& port) {
  ChildResult result;
  int out[2];
  if (::pipe(out) != 0) return result;
  const std::string password = std::string("BRN_PASSWORD=") + brn::kDefaultAdministratorPassword;
  std::string host = "127.0.0.1";
  std::string programText = program;
  std::string portText = port;
  char* argv[] = {programText.data(), host.data(), portText.data(), nullptr};
  // The environment is built before the fork: the server's threads run, so
  // the child makes only exec-safe calls.
  std::vector<std::string> environment{password};
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::string_view(*entry).substr(0, 13) != "BRN_PASSWORD=") environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
    result.Output.append(buffer, size_t(got));
  ::close(out[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.ExitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: run_with_server <client program> <expected output>\n";
    return 2;
  }
  std::string expected = argv[2];
  for (char& c : expected)
    if (c == '|') c = '\n';
  expected += '\n';

  const char* base = std::getenv("BRN_TEST_TMP");
  std::string pattern =
      (std::filesystem::path(base != nullptr ? base : "/tmp") / "example_server_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string folder = pattern + "/";

  ChildResult result;
  {
    brn::TBRNServerEngineManager server;
    server.Settings->SetConfigPath(folder);
    server.ServerAddress = "127.0.0.1";
    server.ServerPort = 0;
    server.ServerAuthorizedAddresses->Add("*");
    server.JobTimerInterval = 0;
    server.Start();
    result = RunClient(argv[1], std::to_string(server.GetListeningPort()));
    server.Stop();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);

  if (result.ExitCode != 0) {
    std::cerr << "the client exited with " << result.ExitCode << "\n";
    return 1;
  }
  if (result.Output != expected) {
    std::cerr << "the client printed:\n" << result.Output << "expected:\n" << expected;
    return 1;
  }
  std::cout << result.Output;
  return 0;
}
