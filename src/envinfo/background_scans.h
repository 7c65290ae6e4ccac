// The machine-fact scans that run once on a thread of their own: the OpenGL check program
// (its exit code recorded as "OpenglDemoResult") and, in the store's process only, the
// security-product scan ("SecuritySoftwareType"). Whoever builds the object owns both
// threads: the destructor waits for a scan still running (the check program is waited for,
// not killed). Every method is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace envinfo {

class BackgroundScans {
 public:
  struct Options {
    std::string exe_name;                                     // the running executable's file name
    std::function<std::filesystem::path()> store_version_dir;  // where the check program lives
    std::function<int(const std::filesystem::path&)> run_opengl_demo;  // default: RunOpenGlDemo
    std::function<int64_t()> detect_security;                 // default: DetectSecuritySoftware
  };
  // This executable, the product facts' store folder and the real scans.
  static Options SystemOptions();

  explicit BackgroundScans(Options options);
  ~BackgroundScans();
  BackgroundScans(const BackgroundScans&) = delete;
  BackgroundScans& operator=(const BackgroundScans&) = delete;

  // The recorded result; when there is none, starts the check once on its own thread and
  // answers kOpenGlDemoUnknown.
  int QueryOpenGlDemoResult();
  // The cached code when known; otherwise (in the store, once) starts the scan thread, then
  // answers the recorded value, or 0 without caching when none is recorded.
  int64_t QuerySecuritySoftwareType();
  // Waits for the scans started so far.
  void Wait();

 private:
  Options options_;
  const bool is_store_;
  std::atomic<int64_t> security_cache_{-1};
  std::mutex mu_;  // guards the two threads and their started flags
  bool demo_started_ = false;
  bool scan_started_ = false;
  std::thread demo_thread_;
  std::thread scan_thread_;
};

}  // namespace envinfo
