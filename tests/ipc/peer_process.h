// Starts the test helper program and waits for it, for tests that need real processes.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace testing_support {

inline std::filesystem::path SiblingProgram(const std::string& name) {
  return platform::CurrentExePath().parent_path() / name;
}

class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args, const std::string& program = "ipc_test_peer") {
    auto r = platform::StartProcess(SiblingProgram(program), args);
    pid_ = r.started ? r.pid : -1;
  }
  // Runs the program as user `uid` (through setpriv; the caller must be root).
  PeerProcess(std::vector<std::string> args, const std::string& program, uid_t uid) {
    std::string id = std::to_string(uid);
    std::vector<std::string> all = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                    SiblingProgram(program).string()};
    all.insert(all.end(), args.begin(), args.end());
    auto r = platform::StartProcess("/usr/bin/setpriv", all);
    pid_ = r.started ? r.pid : -1;
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code, or nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int st = 0;
      pid_t w = ::waitpid(pid_, &st, WNOHANG);
      if (w == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until `cond` holds or the time runs out.
template <class Cond>
bool WaitUntil(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testing_support
