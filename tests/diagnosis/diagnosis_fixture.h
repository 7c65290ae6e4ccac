// Shared pieces of the diagnosis tests: the log file all tests of the binary append to (in
// a folder of its own, opened by each test's process object), environment variables set for one test, and a fake desktop: xdg-open, xclip and
// wl-copy scripts first on PATH that write what they were given into a folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/scoped_env.h"
#include "common/scoped_sandbox.h"
#include "installer/run/process.h"

namespace diagtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path& LogFile() {
  static const fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "kelvane-diag-log-XXXXXX").string();
    fs::path dir = mkdtemp(tmpl.data());
    return dir / "kelvane_install.log";
  }();
  return path;
}

// A test's process object, logging to LogFile.
class TestProcess {
 public:
  TestProcess() { process_.logger().OpenIn(LogFile().parent_path(), "kelvane_install"); }
  installer::Process& operator*() { return process_; }
  installer::Process* operator->() { return &process_; }

 private:
  installer::Process process_;
};

// Waits up to `timeout` for `text` to appear in the log after byte `from`.
inline bool LogHas(const std::string& text, size_t from = 0, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    std::string log = testing_support::ReadFile(LogFile());
    if (log.size() > from && log.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}
inline size_t LogSize() {
  std::error_code ec;
  auto n = fs::file_size(LogFile(), ec);
  return ec ? 0 : static_cast<size_t>(n);
}
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// Sets or clears environment variables and puts the old values back at the end.
using testing_support::ScopedEnv;

// xdg-open, xclip and wl-copy stand-ins on PATH. Each writes its input (xdg-open: its
// argument) to <out>/<name>.txt and exits with $KV_FAKE_EXIT (0 by default).
class FakeDesktop {
 public:
  explicit FakeDesktop(const fs::path& dir) : bin_(dir / "bin"), out_(dir / "out") {
    fs::create_directories(bin_);
    fs::create_directories(out_);
    Script("xdg-open", "printf '%s' \"$1\" > \"$KV_FAKE_OUT/xdg-open.txt.part\"; mv \"$KV_FAKE_OUT/xdg-open.txt.part\" \"$KV_FAKE_OUT/xdg-open.txt\"");
    Script("xclip", "cat > \"$KV_FAKE_OUT/xclip.txt\"; exit ${KV_FAKE_EXIT:-0}");
    Script("wl-copy", "cat > \"$KV_FAKE_OUT/wl-copy.txt\"; exit ${KV_FAKE_EXIT:-0}");
    const char* path = std::getenv("PATH");
    env_.Set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.Set("KV_FAKE_OUT", out_.string());
    env_.Set("DISPLAY", ":99");
    env_.Set("WAYLAND_DISPLAY", std::nullopt);
  }
  ScopedEnv& env() { return env_; }
  // What the named stand-in received; waits up to 5 s for it (xdg-open runs detached).
  std::optional<std::string> Received(const std::string& name, std::chrono::milliseconds timeout = 5s) const {
    const fs::path file = out_ / (name + ".txt");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::error_code ec;
      if (fs::exists(file, ec)) return testing_support::ReadFile(file);
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  void Forget() {
    for (const char* n : {"xdg-open", "xclip", "wl-copy"}) fs::remove(out_ / (std::string(n) + ".txt"));
  }

 private:
  void Script(const std::string& name, const std::string& body) {
    testing_support::WriteFile(bin_ / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  fs::path bin_;
  fs::path out_;
  ScopedEnv env_;
};

}  // namespace diagtest
