#include "platform/desktop_launch_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/child_process_posix.h"
#include "platform/desktop_user.h"
#include "platform/sandbox.h"

extern char** environ;

namespace platform::internal {
namespace {
namespace fs = std::filesystem;

// The home a program started for `user` runs in: their home of the password database, which
// is where their desktop programs keep their things, also when the installer's own places
// are in a sandbox.
std::string SessionHome(const DesktopUser& user) {
  return user.session_home.empty() ? std::string("/") : user.session_home.string();
}

void Inherit(std::vector<std::string>& env, const char* name) {
  const char* v = std::getenv(name);
  if (v) env.push_back(std::string(name) + "=" + v);
}

std::vector<std::string> EnvironmentFor(const DesktopUser& id) {
  std::vector<std::string> env;
  if (!id.acting_for_other) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
  }
  // Only what a desktop program needs to reach the person's session; nothing else of
  // root's environment goes to a program of another user.
  const std::string& user = id.name;
  const std::string home = SessionHome(id);
  env.push_back("HOME=" + home);
  env.push_back("USER=" + user);
  env.push_back("LOGNAME=" + user);
  if (!SandboxRoot().empty()) Inherit(env, "PATH");
  else env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE",
                           "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "KELVANE_ROOT"})
    Inherit(env, name);
  if (const char* xauth = std::getenv("XAUTHORITY")) {
    env.push_back(std::string("XAUTHORITY=") + xauth);
  } else {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(home) / ".Xauthority", ec)) env.push_back("XAUTHORITY=" + home + "/.Xauthority");
  }
  // The user's runtime folder and session bus, when the user has a session on this machine.
  const std::string run = "/run/user/" + std::to_string(id.uid);
  struct stat st {};
  if (::lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == id.uid)
    env.push_back("XDG_RUNTIME_DIR=" + run);
  std::string why;
  if (auto bus = DesktopUserBus(&why)) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus->address);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Between fork and exec: async-signal-safe calls only. Reports errno on `err` and exits
// when anything fails. The forked copy ends only with _exit: the atexit handlers, statics and
// buffered streams it inherited belong to the parent, which runs them itself.
[[noreturn]] void Child(const DesktopUser& id, const char* home, const char* program, char* const* argv, char* const* envp,
                        const DesktopLaunch& launch, int err) {
  const bool detach = launch.detach;
  auto fail = [err](int code) {
    (void)!::write(err, &code, sizeof code);
    ::_exit(127);
  };
  if (::setsid() < 0) fail(errno);
  if (detach) {
    pid_t grandchild = ::fork();
    if (grandchild < 0) fail(errno);
    if (grandchild > 0) ::_exit(0);  // the program is left to init
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) fail(errno);
  auto pick = [null_fd](int fd) { return fd >= 0 ? fd : null_fd; };
  if (::dup2(pick(launch.in_fd), 0) < 0 || ::dup2(pick(launch.out_fd), 1) < 0 || ::dup2(pick(launch.err_fd), 2) < 0)
    fail(errno);
  // None of this process's other descriptors reaches the program.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != err) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (id.acting_for_other) {
    if (::setgroups(id.groups.size(), id.groups.data()) != 0 || ::setgid(id.gid) != 0 || ::setuid(id.uid) != 0)
      fail(EPERM);
    // Root must be gone for good.
    if (::getuid() != id.uid || ::geteuid() != id.uid || ::setuid(0) == 0) fail(EPERM);
    if (::chdir(home) != 0 && ::chdir("/") != 0) fail(errno);
  }
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> DesktopUserEnvironment() { return EnvironmentFor(CurrentDesktopUser()); }

int StartForDesktopUser(const fs::path& program, const std::vector<std::string>& args, const DesktopLaunch& launch,
                        pid_t* pid) {
  // Everything the child needs is made before the fork.
  const DesktopUser id = CurrentDesktopUser();
  const std::string home = SessionHome(id);
  std::vector<std::string> env_s = EnvironmentFor(id);
  std::vector<std::string> argv_s{program.filename().string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv = Pointers(argv_s);
  std::vector<char*> envp = Pointers(env_s);
  const std::string path = program.string();

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return errno;
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return e;
  }
  if (child == 0) {
    ::close(pipefd[0]);
    Child(id, home.c_str(), path.c_str(), argv.data(), envp.data(), launch, pipefd[1]);
  }
  ::close(pipefd[1]);
  // End of file: the program was executed; otherwise the child's errno.
  int code = 0;
  ssize_t got;
  do got = ::read(pipefd[0], &code, sizeof code);
  while (got < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (launch.detach) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  } else if (got == sizeof code) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (got == sizeof code) return code ? code : ECHILD;
  if (!launch.detach && pid) *pid = child;
  return 0;
}

std::optional<SessionBus> DesktopUserBus(std::string* why) {
  const uid_t uid = DesktopUserId();
  const bool elevated = ::geteuid() == 0 && uid != 0;
  // A socket of the desktop user's: no other user (root included) can have put it there.
  auto users_socket = [uid](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
  };
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // "disabled:" is what NameSessionBusForThisProcess sets when there is no bus to name.
  std::string address = named ? named : "";
  if (address.rfind("disabled:", 0) == 0) address.clear();
  if (!elevated && !address.empty()) return SessionBus{address, "DBUS_SESSION_BUS_ADDRESS"};
  std::string runtime = "/run/user/" + std::to_string(uid);
  if (!elevated) {
    const char* own = std::getenv("XDG_RUNTIME_DIR");
    if (own && *own) runtime = own;
  }
  if (users_socket(runtime + "/bus")) return SessionBus{"unix:path=" + runtime + "/bus", runtime};
  if (elevated && !address.empty()) {
    const std::string prefix = "unix:path=";
    if (address.rfind(prefix, 0) == 0 && address.find_first_of(",;") == std::string::npos &&
        users_socket(address.substr(prefix.size())))
      return SessionBus{address, "DBUS_SESSION_BUS_ADDRESS"};
    if (why) *why = "DBUS_SESSION_BUS_ADDRESS (" + address + ") is not a socket of user " + std::to_string(uid);
    return std::nullopt;
  }
  if (why) *why = "no session bus of user " + std::to_string(uid) + " (none named, none in " + runtime + ")";
  return std::nullopt;
}

DesktopRun RunForDesktopUser(const fs::path& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout, bool with_errors) {
  DesktopRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.error = errno;
    return run;
  }
  DesktopLaunch launch;
  launch.out_fd = out[1];
  launch.err_fd = with_errors ? out[1] : -1;
  pid_t pid = -1;
  run.error = StartForDesktopUser(program, args, launch, &pid);
  ::close(out[1]);
  if (run.error != 0) {
    ::close(out[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (run.output.size() < 65536) run.output.append(buf, static_cast<size_t>(got));
  }
  ::close(out[0]);
  ChildEnd end = WaitChild(pid, deadline);
  run.exit_code = end.exit_code;
  run.timed_out = end.timed_out;
  return run;
}

}  // namespace platform::internal
