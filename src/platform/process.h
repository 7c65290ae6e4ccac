// Processes: the snapshot by executable name, starting programs (waiting or not), the
// running executable's own path, and opening URLs and documents with the desktop.
// All functions are safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Absolute path of the running executable.
std::filesystem::path CurrentExePath();
// This process's id, and the kernel's id of the calling thread.
pid_t CurrentProcessId();
pid_t CurrentThreadId();
// True only when no process `pid` exists any more (a process of another user still counts
// as existing).
bool ProcessIsGone(pid_t pid);
// Runs `handler` in the child of every later fork of this process, before fork returns
// there (pthread_atfork). A handler stays registered for the life of the process.
void RunInChildAfterFork(void (*handler)());
// Sets the environment variable `name` to `value` for this process and the programs it starts
// later; with `keep_existing` a value already set (even empty) is left alone. Not safe while
// another thread reads the environment.
void SetEnvironmentVariable(const std::string& name, const std::string& value, bool keep_existing = false);
// Stops the whole process (SIGSTOP) until another process continues or kills it; the calling
// thread does nothing more before that.
void StopThisProcess();

// Pids of running processes whose executable file name is `exe_name` (from /proc/<pid>/exe,
// else the first argument of the command line), compared exactly or ignoring ASCII case.
std::vector<pid_t> FindProcessesByExeName(const std::string& exe_name, bool ignore_case = false);

// Collects the exit status of the programs started to run on their own (StartOptions::detach
// without wait, with this reaper), so that none stays a zombie: a zombie still answers
// kill(pid, 0), and whoever watches for such a program to end (the store, a lock's holder)
// would wait for it for ever. One thread for all of them, started with the first; it wakes
// every 50 ms while any is left and sleeps otherwise. The destructor stops and joins the
// thread; children still running then are left to init, which reaps them once this process
// has ended. Every method is safe from any thread.
class ChildReaper {
 public:
  ChildReaper();
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Reaps `pid`, a child of this process, once it ends. Ignored once the reaper is ending.
  void Add(pid_t pid);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct StartOptions {
  std::filesystem::path working_dir;  // empty: inherit
  bool wait = false;                  // wait for the child to end and report its exit code
  std::optional<std::chrono::milliseconds> timeout;  // with wait: give up (child left running)
  bool detach = false;                // new session, not a child we wait for (start and forget)
  // With detach and not wait: collects the child's exit status when it ends. None: the child
  // stays a zombie once it ended, until this process ends.
  ChildReaper* reaper = nullptr;
  bool quiet = false;                 // standard output and error to /dev/null
  // With wait (and not quiet): the child's standard output and error come here line by line
  // (without the line end) on the waiting thread instead of to this process's terminal.
  // Reading stops when the child ends, even if a program it left behind keeps them open.
  std::function<void(std::string_view line)> output;
  // >= 0: run the file open on this descriptor (the caller checked it there) instead of
  // looking `program` up again; `program` then only names the child's first argument.
  // Scripts work too: the descriptor stays open in the child for the interpreter.
  int program_fd = -1;
};

struct StartResult {
  bool started = false;
  pid_t pid = -1;
  // Exit status when waited for: the exit code, or 128 + signal when killed.
  std::optional<int> exit_code;
  int error = 0;  // errno of a failed start
};

StartResult StartProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const StartOptions& options = {});

// Runs a command and collects its standard output (the "hidden command runner").
// nullopt when it could not start or ran past the timeout (it is then killed).
std::optional<std::string> RunAndCapture(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts a program for the person at the screen and does not wait for it: an elevated
// process starts it as the desktop user (desktop_user.h) with that user's session
// environment, never as root; otherwise as this process with its environment. The program
// leads a session of its own, left to init. `pid` is not set.
StartResult StartForDesktopUser(const std::filesystem::path& program, const std::vector<std::string>& args);

// Opens a URL or document with the desktop's handler (xdg-open, found with FindProgram),
// without waiting. An elevated process starts it as the desktop user (desktop_user.h) with
// that user's session environment. False when xdg-open is missing or could not be started.
bool OpenWithDesktop(const std::string& url_or_path);

}  // namespace platform
