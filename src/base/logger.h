// The installer's log: one text file per user, appended to across runs. Callers format and
// queue a line; one writer thread appends queued lines and flushes after each, so logging
// never blocks for long and a crash loses at most what is still queued.
// What other processes can make the installer log (a peer's packets, a service's answers) is
// kept in bounds: control bytes in string arguments are escaped (so no argument can start a
// line of its own), one place in the code writes at most kSiteBudget lines per kSiteWindow
// (the rest are counted and reported in one line), and the file stops growing at its size
// limit (a file already half that size when opened is moved to "<name>.log.old" first).
// Thread-safe: any thread may call Write; Open and Close are called once each by its owner.
// The process object owns the installer's logger and registers it as the current one for
// its lifetime (base::Current): KLOG is written from every layer, and handing a logger to
// each function that logs would touch most signatures. Without a current logger, KLOG lines
// go nowhere.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/current.h"
#include "platform/owned_files.h"

namespace base {

struct LogSite {
  int line;
  int level;  // carried by call sites, not written
  const char* file;
  const char* function;
};

class Logger {
 public:
  enum class OpenMode { kAppend, kTruncate };

  // The logger registered by its owner (base::Current<Logger>::Scope), or nullptr.
  static Logger* Current() { return base::Current<Logger>::Get(); }

  // Opens <temp>/Marovin/Kelvane/<base_name>.log and starts the writer. A second call
  // while open does nothing. Returns whether the file is open. The folders below the
  // temporary folder must be ours and closed to others (see platform::EnsurePrivateDir);
  // the file is created with O_EXCL or, when it exists, opened without following a link
  // and only when it is a regular file of ours.
  bool Open(std::string_view base_name, OpenMode mode = OpenMode::kAppend);
  // As Open, in an explicit folder (tests and tools); its parent is the trusted base.
  bool OpenIn(const std::filesystem::path& dir, std::string_view base_name, OpenMode mode = OpenMode::kAppend);
  void Close();
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  std::filesystem::path path() const;

  static constexpr int kSiteBudget = 200;
  static constexpr std::chrono::seconds kSiteWindow{10};
  static constexpr uint64_t kDefaultSizeLimit = 64ull << 20;

  template <class... Args>
  void Write(const LogSite& site, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled() || !Admit(site)) return;
    std::string msg;
    try {
      auto escaped = std::make_tuple(EscapedArg(std::forward<Args>(args))...);
      msg = std::apply([&](auto&... a) { return fmt::vformat(fmt::string_view(format), fmt::make_format_args(a...)); }, escaped);
    } catch (const std::exception& e) {
      msg = std::string("bad log format: ") + e.what();
    }
    Queue(FormatLine(site, msg));
  }
  void WriteRaw(std::string text);

  // Sets the size limit of the file (kDefaultSizeLimit until then); called before Open.
  void SetSizeLimit(uint64_t bytes) { size_limit_ = bytes; }

  // `text` with every control byte written out ("\n", "\x1b"); `keep_line_breaks` leaves
  // line feeds and tabs as they are.
  static std::string EscapeControl(std::string_view text, bool keep_line_breaks = false);

  // "[12-13 01:15:26.045] " for now.
  static std::string TimePrefix();
  std::string FormatLine(const LogSite& site, std::string_view message) const;

  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  // A string argument with its control bytes escaped; any other argument as it is.
  template <class T>
  static decltype(auto) EscapedArg(T&& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_convertible_v<const D&, std::string_view>) {
      return EscapeControl(std::string_view(value));
    } else {
      return std::forward<T>(value);
    }
  }

  struct SiteCount {
    std::chrono::steady_clock::time_point window_start;
    int written = 0;
    uint64_t left_out = 0;
    const char* function = "";
  };
  // Whether a line of `site` may be written now (see kSiteBudget); queues the count of the
  // lines a site had left out once its window is over.
  bool Admit(const LogSite& site);
  void Queue(std::string line);
  void WriterLoop();
  bool OpenChecked(const std::filesystem::path& base, const std::filesystem::path& dir, std::string_view base_name,
                   OpenMode mode);

  std::atomic<bool> enabled_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  platform::UniqueFd out_;
  std::filesystem::path path_;
  std::thread writer_;
  bool closing_ = false;
  int pid_ = 0;
  uint64_t size_limit_ = kDefaultSizeLimit;
  uint64_t size_ = 0;  // of the file, as the writer has made it
  bool full_ = false;
  std::map<std::pair<const char*, int>, SiteCount> sites_;
};

// Writes to the current logger, if any.
template <class... Args>
void LogToCurrent(const LogSite& site, fmt::format_string<Args...> format, Args&&... args) {
  if (Logger* logger = Logger::Current()) logger->Write(site, format, std::forward<Args>(args)...);
}

}  // namespace base

// Log a line from the current function: KLOG("start download {}", name).
#define KLOG_AT(level, ...) \
  ::base::LogToCurrent(::base::LogSite{__LINE__, level, __FILE__, __func__}, __VA_ARGS__)
#define KLOG(...) KLOG_AT(12, __VA_ARGS__)
#define KLOG_ERROR(...) KLOG_AT(16, __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG_AT(8, __VA_ARGS__)
