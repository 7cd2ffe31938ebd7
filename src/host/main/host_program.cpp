#include "host/main/host_program.h"

#include <cstdio>

#include "host/events/main_loop.h"
#include "host/startup/host_startup.h"
#include "platform/service_manager.h"

namespace brn {

int TBRNHostProgram::Run(const TBRNHostRunOptions& options) {
  if (options.NoUserInterface || !MakeDesktop) return RunHeadless(options);
  std::unique_ptr<TBRNHostDesktop> desktop = MakeDesktop();
  return desktop->Run(options);
}

int TBRNHostProgram::RunHeadless(const TBRNHostRunOptions& options) {
  TBRNMainLoop loop;
  TBRNStopSignals stopSignals(loop);
  TMainForm form(programPath_, nullptr, &loop);
  if (MakePanels) form.SetPanels(MakePanels(form));
  form.FormCreate();
  // Nobody sees a window here: a server that could not start says why on
  // standard error (the log has it too) and the program ends with 1 rather
  // than run on listening to nothing.
  bool failed = false;
  auto startUp = [&](bool service) {
    form.StartUp(service);
    if (form.StartFailure.empty()) return true;
    std::fprintf(stderr, "%s: %s\n", ProgramBaseName(programPath_).c_str(),
                 form.StartFailure.c_str());
    std::fflush(stderr);
    failed = true;
    return false;
  };
  if (options.IsService) {
    // The service manager's start arrives as a message to the main thread.
    loop.PostCall([&] {
      if (startUp(true))
        NotifyServiceReady();
      else
        loop.PostQuit();
    });
    loop.Run();
  } else if (startUp(false)) {
    loop.Run();
  }
  if (options.IsService) NotifyServiceStopping();
  form.FormDestroy();
  return failed ? 1 : 0;
}

}  // namespace brn
