// brn_script_driver: runs SQL script files (the sqllogictest record format)
// and prints, per file, the records run, passed and failed, then each
// failure. Test tool.
//
//   brn_script_driver <file or folder> [--server host:port]
//                     [--user name] [--password text] [--local]
//
// Without --server the scripts run through a remote session of a server
// this program starts on an ephemeral port of 127.0.0.1; with --local
// through a local session of an engine in this process. Each file gets a
// fresh database (and, without --server, a fresh configuration); against a
// running server the database is created there for the file and dropped
// after it. The exit status is 0 when no record failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "clientserver/scripts/wire_script_driver.h"
#include "execution/cursors/local_cursor_factory.h"
#include "execution/engine_execution.h"
#include "sessions/engine_manager.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: brn_script_driver <file or folder> [--server host:port] [--user name]\n"
               "                         [--password text] [--local]\n");
  return 2;
}

// A fresh folder below the system's temporary folder, removed with the
// object.
struct ScratchFolder {
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brn_scripts_XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("no temporary folder");
    Path = buffer.data();
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  std::string Path;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace brn::testing;
  std::string path;
  ScriptServerAddress address;
  bool remoteServer = false;
  bool local = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--server" && hasValue) {
      if (!ParseServerAddress(argv[++i], address)) return usage();
      remoteServer = true;
    } else if (argument == "--user" && hasValue) {
      address.User = argv[++i];
    } else if (argument == "--password" && hasValue) {
      address.Password = argv[++i];
    } else if (argument == "--local") {
      local = true;
    } else if (path.empty() && argument.rfind("--", 0) != 0) {
      path = argument;
    } else {
      return usage();
    }
  }
  if (path.empty() || (local && remoteServer)) return usage();
  if (!std::filesystem::exists(path)) {
    std::fprintf(stderr, "%s: no such file or folder\n", path.c_str());
    return 2;
  }
  brn::InstallExecution();
  brn::InstallLocalCursorFactory();

  int32_t failedTotal = 0;
  int32_t fileNumber = 0;
  for (const std::string& file : ListScriptFiles(path)) {
    ScriptOutcome outcome;
    try {
      ScratchFolder folder;
      if (local) {
        SessionScriptExecutor executor(folder.Path);
        outcome = RunScriptFile(file, executor);
      } else if (remoteServer) {
        brn::TBRNEngineManager client;
        const std::string name =
            "Script" + std::to_string(getpid()) + "_" + std::to_string(++fileNumber);
        RemoteScriptExecutor executor(client, address, name, name, true);
        outcome = RunScriptFile(file, executor);
      } else {
        ScriptServer server(folder.Path);
        brn::TBRNEngineManager client;
        RemoteScriptExecutor executor(client, server.Address(), "Script", "script", false);
        outcome = RunScriptFile(file, executor);
      }
    } catch (const std::exception& error) {
      outcome.Failures.push_back(
          ScriptFailure{file, 0, std::string("setup failed: ") + error.what()});
    }
    const ScriptFileCounts counts = CountOutcome(file, outcome);
    std::printf("%s: %d run, %d passed, %d failed, %d skipped\n", file.c_str(), counts.Run,
                counts.Passed, counts.Failed, counts.Skipped);
    std::fputs(DescribeFailures(outcome).c_str(), stdout);
    failedTotal += counts.Failed;
  }
  return failedTotal == 0 ? 0 : 1;
}
