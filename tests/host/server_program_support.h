// The server program started as a child process, as an operator starts it:
// without a terminal, on folders of the test's, with the environment of a
// fresh machine; the port it listens on is read from /proc.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brn::test {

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
inline uint16_t ListeningPortOf(pid_t pid) {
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
inline bool UserCanRunThere(const ProgramUser& user, const std::string& program, const std::string& home) {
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

// The folders of a program run under root (home, prog, data, data/temp,
// run, systemd) and the program placed in prog from source (linked, or
// copied where links cannot be made; the program reads its settings beside
// itself) with settings that listen on an ephemeral port of 127.0.0.1
// without a window. The placed program's path.
inline std::string PlaceServerProgram(const std::string& root, const char* source) {
  for (const char* folder : {"home", "prog", "data", "data/temp", "run", "systemd"})
    std::filesystem::create_directories(root + "/" + folder);
  const std::string program = root + "/prog/brindle-server";
  if (::link(source, program.c_str()) != 0) std::filesystem::copy_file(source, program);
  std::ofstream settings(root + "/prog/brindle-server.ini", std::ios::binary | std::ios::trunc);
  settings << "[Server]\nConfiguration Folder=" << root << "/data\nTemporary Tables Folder="
           << root << "/data/temp\nServer Address=127.0.0.1\nServer Port=0\n"
           << "No User Interface=1\n";
  return program;
}

// The environment of an operator's shell on a fresh machine: HOME an empty
// folder, no registry file chosen, no service manager or display.
inline std::vector<std::string> OperatorEnvironment(const std::string& root) {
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

}  // namespace brn::test
