// Runs a program without a window or terminal of its own and collects what it writes to
// standard output and standard error, in the order written. Safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform {

struct CapturedRun {
  bool started = false;    // false: the program could not be started (output empty)
  bool timed_out = false;  // killed after the time limit; output holds what came before
  int exit_code = -1;      // exit code, 128 + signal when killed by one
  std::string output;      // standard output and standard error together
};

// argv[0] is looked up in PATH when it has no slash. Standard input is /dev/null.
CapturedRun RunHidden(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace platform
