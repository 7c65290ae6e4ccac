// The analytics client's own debug log, "pylora_report.log" beside the executable, written
// only in debug mode. Callers queue lines; one writer thread appends them and rolls the file
// over to "<name>.bak" past 8 MiB. Thread-safe; after process exit begins, writes do nothing.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace pylora {

class SdkLog {
 public:
  enum Level { kInfo, kWarn, kError };
  static constexpr uint64_t kRollBytes = 0x800000;

  // The process's log (created on first use, never destroyed; shut down at exit).
  static SdkLog& Instance();

  explicit SdkLog(std::filesystem::path file, uint64_t roll_bytes = kRollBytes);
  ~SdkLog();
  SdkLog(const SdkLog&) = delete;
  SdkLog& operator=(const SdkLog&) = delete;

  // Debug mode turns the log on; turning it off is final for this object.
  void SetEnabled(bool on);
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  // Queues one line; starts the writer (which first writes "Start...") on the first call.
  void Write(Level level, const char* file, const char* function, int line, std::string message);
  // Writes " End...", closes the file and stops the writer. Later writes do nothing.
  void Shutdown();
  const std::filesystem::path& file() const { return file_; }

 private:
  struct Entry {
    std::string text;
  };
  void WriterLoop();
  void Append(const std::string& text);

  std::filesystem::path file_;
  uint64_t roll_bytes_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> disabled_for_good_{false};
  std::atomic<bool> shut_down_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread writer_;
  std::ofstream out_;
  uint64_t size_ = 0;
};

}  // namespace pylora

#define PYLORA_LOG(level, ...)                                                                        \
  do {                                                                                                \
    auto& pylora_log_ = ::pylora::SdkLog::Instance();                                                 \
    if (pylora_log_.enabled())                                                                        \
      pylora_log_.Write(::pylora::SdkLog::level, __FILE__, __func__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)
#define PYLORA_INFO(...) PYLORA_LOG(kInfo, __VA_ARGS__)
#define PYLORA_WARN(...) PYLORA_LOG(kWarn, __VA_ARGS__)
#define PYLORA_ERROR(...) PYLORA_LOG(kError, __VA_ARGS__)
