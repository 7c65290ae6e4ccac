// The analytics client's own debug log, "pylora_report.log" beside the executable, written
// only in debug mode. Callers queue lines; one writer thread appends them and rolls the file
// over to "<name>.bak" past 8 MiB. Owned by the analytics client (PyloraClient) and handed by
// pointer to the parts that log; Write is safe from any thread; after Shutdown (the destructor
// at the latest, which joins the writer) writes do nothing.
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

  // "pylora_report.log" beside the executable.
  static std::filesystem::path DefaultFile();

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

// `log` is a SdkLog* (may be null: nothing is written).
#define PYLORA_LOG(log, level, ...)                                                                     \
  do {                                                                                                  \
    ::pylora::SdkLog* pylora_log_ = (log);                                                              \
    if (pylora_log_ && pylora_log_->enabled())                                                          \
      pylora_log_->Write(::pylora::SdkLog::level, __FILE__, __func__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)
#define PYLORA_INFO(log, ...) PYLORA_LOG(log, kInfo, __VA_ARGS__)
#define PYLORA_WARN(log, ...) PYLORA_LOG(log, kWarn, __VA_ARGS__)
#define PYLORA_ERROR(log, ...) PYLORA_LOG(log, kError, __VA_ARGS__)
