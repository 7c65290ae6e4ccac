/*
 * Implements the process functions on Linux. /proc supplies the executable path and the scan by
 * name. Programs start through posix_spawn, whose file actions set the working folder, keep a
 * program descriptor open, and route output to /dev/null or a pipe. Waits poll waitpid.
 * ChildReaper keeps the pids of detached children in a mutex-guarded list that one lazily started
 * thread drains. Desktop launches hand over to internal::StartForDesktopUser with detach set.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/desktop_launch_posix.h"
#include "platform/program_lookup.h"

extern char** environ;

namespace platform {
namespace fs = std::filesystem;

pid_t CurrentProcessId() { return ::getpid(); }

void RunInChildAfterFork(void (*handler)()) { pthread_atfork(nullptr, nullptr, handler); }

void SetEnvironmentVariable(const std::string& name, const std::string& value, bool keep_existing) {
  ::setenv(name.c_str(), value.c_str(), keep_existing ? 0 : 1);
}

pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Signal 0 only tests for the process; EPERM means it exists under another user, so only ESRCH
// counts as gone.
bool ProcessIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void StopThisProcess() {
  // Sent to the calling thread, so that this thread is among the stopped before the call
  // returns; sent to the process, another thread may take the signal while this one goes on
  // with its next step.
  ::pthread_kill(::pthread_self(), SIGSTOP);
}

fs::path CurrentExePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

std::vector<pid_t> FindProcessesByExeName(const std::string& exe_name, bool ignore_case) {
  auto same = [&](const std::string& name) {
    if (!ignore_case) return name == exe_name;
    return name.size() == exe_name.size() &&
           std::equal(name.begin(), name.end(), exe_name.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
  };
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Only all-digit entries are processes: "self" parses to 0, and a nonzero `*end` means other
    // characters followed the digits.
    if (pid <= 0 || *end) continue;
    fs::path base = fs::path("/proc") / e->d_name;
    std::error_code ec;
    // When this link cannot be read, the name comes from the first NUL-terminated argument in
    // cmdline instead.
    fs::path exe = fs::read_symlink(base / "exe", ec);
    std::string name;
    if (!ec) {
      name = exe.filename().string();
      const std::string deleted = " (deleted)";
      // The kernel appends " (deleted)" to the link of a removed executable; it is cut so "app
      // (deleted)" still matches "app". The size check keeps a name that is only the suffix.
      if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    } else {
      std::ifstream in(base / "cmdline", std::ios::binary);
      std::string arg0;
      std::getline(in, arg0, '\0');
      name = fs::path(arg0).filename().string();
    }
    if (same(name)) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

namespace {

// Waits for `pid` while handing its output (read end `fd`, closed here) to options.output.
StartResult WaitWithOutput(pid_t pid, int fd, const StartOptions& options, StartResult r) {
  const auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                        : std::chrono::steady_clock::time_point::max();
  std::string pending;
  // Sends each complete line and keeps the rest, so "a\nbc" sends "a" and keeps "bc". With `all`,
  // the tail goes too. A tail over 64 KiB is sent as it stands, so the buffer stays bounded.
  auto deliver = [&](bool all) {
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      options.output(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    constexpr size_t kLongestLine = 64 * 1024;
    if ((all && !pending.empty()) || pending.size() > kLongestLine) {
      options.output(pending);
      pending.clear();
    }
  };
  // Reads what is there now; false at the end of the output.
  auto drain = [&]() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<size_t>(n));
        deliver(false);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // True only when the pipe is empty for now; end of file (0) or another error means reading
      // is over.
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  };
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool open = true;
  for (;;) {
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (open) drain();  // what the child wrote before it ended
      deliver(true);
      // A child killed by SIGKILL (9) reports 137.
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // A waitpid error other than EINTR, such as ECHILD, ends the wait with no exit code, as does
    // the deadline below; the child then keeps running.
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (open) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
      // After end of file the pipe is no longer polled, and the loop only sleeps 20 ms between
      // waitpid checks.
      open = drain();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  deliver(true);
  ::close(fd);
  return r;
}

}  // namespace

struct ChildReaper::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pid_t> pids;
  bool stopping = false;
  std::thread thread;

  void Run() {
    std::unique_lock lk(mu);
    while (!stopping) {
      // Drops pids that were reaped now, and those waitpid no longer knows as children (ECHILD).
      std::erase_if(pids, [](pid_t pid) {
        int status = 0;
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        return w == pid || (w < 0 && errno == ECHILD);
      });
      // Child exits do not signal the condition variable, so the thread polls every 50 ms while
      // pids remain. With none left, it sleeps until Add or the destructor notifies it.
      if (pids.empty())
        cv.wait(lk, [this] { return stopping || !pids.empty(); });
      else
        cv.wait_for(lk, std::chrono::milliseconds(50), [this] { return stopping; });
    }
  }
};

ChildReaper::ChildReaper() : state_(std::make_unique<State>()) {}

// stopping is set under the lock so Run cannot miss it between its check and its wait. Add returns
// early from then on, so no thread starts after the join.
ChildReaper::~ChildReaper() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

void ChildReaper::Add(pid_t pid) {
  std::lock_guard lk(state_->mu);
  if (state_->stopping) return;
  state_->pids.push_back(pid);
  // Started by the first Add. The raw State pointer stays valid because the destructor joins the
  // thread before state_ is freed.
  if (!state_->thread.joinable()) state_->thread = std::thread([state = state_.get()] { state->Run(); });
  state_->cv.notify_all();
}

StartResult StartProcess(const fs::path& program, const std::vector<std::string>& args, const StartOptions& options) {
  StartResult r;
  std::vector<std::string> argv_s;
  argv_s.push_back(program.string());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.working_dir.c_str());
  std::string exec_path = program.string();
  if (options.program_fd >= 0) {
    // Duplicating a descriptor onto itself clears its close-on-exec flag in the child only.
    posix_spawn_file_actions_adddup2(&fa, options.program_fd, options.program_fd);
    // The child executes its own /proc/self/fd entry for the duplicated descriptor, so the file
    // the caller checked is what runs, not whatever `program` names now.
    exec_path = "/proc/self/fd/" + std::to_string(options.program_fd);
  }
  int out_pipe[2] = {-1, -1};
  // Output is captured only when someone waits to read it; quiet wins over a callback.
  const bool capture = options.output && options.wait && !options.quiet;
  // O_CLOEXEC keeps both ends out of the child except where dup2 puts the write end on descriptors
  // 1 and 2.
  if (capture && pipe2(out_pipe, O_CLOEXEC) != 0) {
    r.error = errno;
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  if (options.quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else if (capture) {
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with an empty signal mask, whatever the spawning thread had blocked.
  short flags = POSIX_SPAWN_SETSIGMASK;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  if (options.detach) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, exec_path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write end is closed so the read end reaches end of file once every copy in the
  // child and its descendants is closed.
  if (capture) ::close(out_pipe[1]);
  if (rc != 0) {
    if (capture) ::close(out_pipe[0]);
    r.error = rc;
    return r;
  }
  r.started = true;
  r.pid = pid;
  if (capture) return WaitWithOutput(pid, out_pipe[0], options, r);
  // Without a reaper nothing here collects the detached child, and it stays a zombie after it
  // ends.
  if (options.detach && !options.wait) {
    if (options.reaper) options.reaper->Add(pid);
    return r;
  }
  if (!options.wait) return r;

  auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                  : std::chrono::steady_clock::time_point::max();
  for (;;) {
    int status = 0;
    // Without a timeout waitpid blocks. With one it is polled every 10 ms, and past the deadline
    // the child is left running with no exit code.
    pid_t w = waitpid(pid, &status, options.timeout ? WNOHANG : 0);
    if (w == pid) {
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return r;
    }
    if (w < 0 && errno != EINTR) return r;
    if (options.timeout) {
      if (std::chrono::steady_clock::now() >= deadline) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

std::optional<std::string> RunAndCapture(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  if (args.empty()) return std::nullopt;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawnp searches PATH for argv[0]. Standard error goes to /dev/null, so only standard
  // output is collected.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return std::nullopt;
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    // Recomputed on each pass, so poll never waits beyond the overall deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    ssize_t got = read(pipefd[0], buf, sizeof buf);
    // End of file or a read error ends the collection; waitpid below then waits for the child
    // without a deadline.
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  close(pipefd[0]);
  // The killed child is still waited for, so no zombie remains.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) return std::nullopt;
  // Killed by a signal, or exit code 127, counts as failure. Any other exit code, nonzero
  // included, returns the output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
  return out;
}

bool OpenWithDesktop(const std::string& url_or_path) {
  // A browser started by an elevated installer runs as the person at the screen, in that
  // person's session, never as root.
  // Something that starts with a dash would be an option of xdg-open, not a page.
  if (url_or_path.empty() || url_or_path.front() == '-') return false;
  auto program = FindProgram("xdg-open");
  if (!program) return false;
  internal::DesktopLaunch launch;
  launch.detach = true;
  return internal::StartForDesktopUser(*program, {url_or_path}, launch, nullptr) == 0;
}

StartResult StartForDesktopUser(const std::filesystem::path& program, const std::vector<std::string>& args) {
  StartResult r;
  internal::DesktopLaunch launch;
  launch.detach = true;
  // The internal starter's return value becomes the error, 0 meaning started; no pid comes back,
  // so `pid` stays -1.
  r.error = internal::StartForDesktopUser(program, args, launch, nullptr);
  r.started = r.error == 0;
  return r;
}

}  // namespace platform
