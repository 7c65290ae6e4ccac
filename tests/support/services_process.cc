/*
 * Starts kelvane-services as a child process for a test and stops it again. Start picks or creates
 * the sandbox root, spawns the program with both ports set to 0 and a ready-file path, then polls
 * until the child either exits or writes that file. From the file it takes the ports, the CA path
 * and the key settings. Stop signals and reaps the child. A pid_ above zero marks a running child,
 * which makes Start return at once and Stop act. The child's standard error is appended to a log
 * in the root, and Log reads it back for failure messages.
 */
#include "support/services_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

// The current process environment, walked in Start to build the child's environment.
extern char** environ;

namespace kvtest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// KELVANE_BIN_DIR is a macro, so the folder is fixed when this file is compiled.
fs::path BinDir() { return KELVANE_BIN_DIR; }

ServicesProcess::ServicesProcess(ServicesOptions options) : options_(std::move(options)) {}

// Stop returns at once when no child runs, so destroying a never-started or already stopped object
// sends no signal.
ServicesProcess::~ServicesProcess() { Stop(); }

std::string ServicesProcess::http_base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
std::string ServicesProcess::https_base() const { return "https://127.0.0.1:" + std::to_string(https_port_); }

std::string ServicesProcess::Log() const {
  std::ifstream in(root_ / "kelvane-services.log", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool ServicesProcess::Start(std::string* error) {
  std::string ignored;
  std::string& err = error ? *error : ignored;
  // A running child is reused: no second spawn, and the ports and settings read at its start stay
  // as they are.
  if (running()) return true;
  if (options_.root.empty()) {
    // The TempDir is kept in own_root_ so the folder lasts as long as this object. A root given in
    // the options is created when missing and is never removed here.
    own_root_ = std::make_unique<TempDir>("kvservices-");
    root_ = own_root_->path();
  } else {
    root_ = options_.root;
    fs::create_directories(root_);
  }
  const fs::path program = BinDir() / "kelvane-services";
  const fs::path ready = root_ / "services-ready.json";
  // Without this removal, a ready file left in the same root by an earlier run would be read as
  // this child's answer.
  fs::remove(ready);

  // Port 0 lets the services choose free ports. Their numbers come back only through the ready
  // file.
  std::vector<std::string> args = {program.string(), "serve", "--http-port", "0", "--https-port", "0",
                                   "--ready-file", ready.string()};
  if (!options_.files_dir.empty()) {
    args.push_back("--files");
    args.push_back(options_.files_dir.string());
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    // Every inherited KELVANE_ROOT entry is dropped, so the child sees just the one naming root_.
    if (std::string_view(*e).rfind("KELVANE_ROOT=", 0) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("KELVANE_ROOT=" + root_.string());
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (root_ / "kelvane-services.log").string();
  // Standard error is appended, not truncated, so a restart in the same root keeps the earlier
  // output in Log. Standard output is inherited unchanged.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    err = "cannot start " + program.string() + ": " + std::strerror(rc);
    return false;
  }
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG, waitpid returns pid_ only once the child has ended. An exit before the ready
    // file counts as failure, and the child is already reaped.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      err = "kelvane-services exited early: " + Log();
      return false;
    }
    std::ifstream in(ready);
    if (in) {
      // A parse error or a missing key throws. The loop then retries after 10 ms until the
      // deadline.
      try {
        nlohmann::json j = nlohmann::json::parse(in);
        http_port_ = j.at("http_port").get<int>();
        https_port_ = j.at("https_port").get<int>();
        ca_file_ = j.at("ca_file").get<std::string>();
        key_settings_.clear();
        for (const auto& [name, value] : j.at("settings").items()) key_settings_.emplace_back(name, value.get<std::string>());
        return true;
      } catch (const std::exception&) {
        // Not complete yet; the file is renamed into place, so this is rare.
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  err = "kelvane-services not ready in time: " + Log();
  // The child has not signalled readiness but may still be alive, so Stop ends and reaps it before
  // reporting failure.
  Stop();
  return false;
}

void ServicesProcess::Stop() {
  if (pid_ <= 0) return;
  // SIGTERM comes first. If the child has not exited after 10 s of polling every 10 ms, it gets
  // SIGKILL and a blocking wait, so it is reaped before pid_ is cleared.
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Clearing pid_ makes a second Stop, or the destructor after Stop, return at once.
  pid_ = -1;
}

}  // namespace kvtest
