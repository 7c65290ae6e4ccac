// Inside the platform layer only: starting a helper program with chosen standard streams
// in a session of its own (so a kill reaches its children too), and waiting for its end
// with a deadline. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform::internal {

// Starts argv[0] (looked up in PATH when `search_path`) with the given descriptors as
// standard input, output and error; -1 for any of them means /dev/null. Returns 0 and the
// pid, or the errno of the failed start.
int SpawnChild(const std::vector<std::string>& argv, bool search_path, int in_fd, int out_fd, int err_fd, pid_t* pid);

struct ChildEnd {
  int exit_code = -1;  // the exit code, 128 + signal when killed by one
  bool timed_out = false;
};
// Waits for the child until `deadline`; on time-out kills its session and reaps it.
ChildEnd WaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline);

}  // namespace platform::internal
