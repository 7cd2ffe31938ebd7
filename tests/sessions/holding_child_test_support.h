// Child processes that hold something of a configuration (a login, an
// open database, a database lock) until they are killed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "sessions/engine_manager.h"
#include "sessions/engine_settings.h"
#include "sessions/local/local_session_manager.h"

namespace brn::testing {

// Kills a holding child and waits for its end.
inline void KillHoldingChild(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Forks a child with an engine and a session of its own on the
// configuration at configPath; it runs hold on its session and then waits
// to be killed. The child's pid once hold has returned there; -1 when the
// child could not start or hold raised (the child then killed and waited
// for).
inline pid_t StartHoldingChild(const std::string& configPath,
                               const std::function<void(TBRNLocalSessionManager&)>& hold) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    char answer = 0;
    try {
      TBRNEngineManager engine;
      engine.Settings->SetConfigPath(configPath);
      TBRNLocalSessionManager session(&engine, false, false);
      session.OpenSession("child", "Holder", "");
      hold(session);
      answer = 1;
      if (write(fds[1], &answer, 1) != 1) _exit(2);
      for (;;) pause();
    } catch (...) {
    }
    if (write(fds[1], &answer, 1) != 1) _exit(2);
    _exit(1);
  }
  close(fds[1]);
  char answer = 0;
  const bool holding = pid > 0 && read(fds[0], &answer, 1) == 1 && answer == 1;
  close(fds[0]);
  if (holding) return pid;
  if (pid > 0) KillHoldingChild(pid);
  return -1;
}

}  // namespace brn::testing
