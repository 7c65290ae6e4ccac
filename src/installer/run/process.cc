#include "installer/run/process.h"

#include <cstdio>
#include <cstdlib>

namespace installer {

Process::Process() = default;

// Shutdown is RunInstaller's last step; a process object that never ran (a test's) has
// nothing to shut down, and its parts end by themselves below.
Process::~Process() {
  tasks_.RequestStop();
  const std::vector<std::string> running = tasks_.JoinAll(kTaskDeadline);
  if (!running.empty()) {
    // Only the install thread that ignored a stop for 3 s is let go (result 103), and it
    // still uses the configuration, hooks and locations owned here. This object owns the
    // process's end in that case: it ends the process now, with the run's exit code, rather
    // than destroy what that thread uses or let the runtime's exit handlers run under it.
    // The log was closed by Shutdown; stdio is flushed by hand.
    std::fflush(nullptr);
    std::_Exit(ToInt(exit_code_));
  }
}

}  // namespace installer
