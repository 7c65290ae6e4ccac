/*
 * Writes log lines to a file through one background writer thread. Callers queue lines under mu_,
 * and WriterLoop drains the queue and stops output once size_limit_ would be passed. Admit limits
 * each call site, keyed by file and line, to kSiteBudget lines per kSiteWindow, and counts the
 * lines it drops. Those counts are reported when the site's window restarts or at Close. Open or
 * OpenIn must succeed before anything is queued. Close queues the closing lines, joins the writer
 * and closes the file.
 */
#include "base/logger.h"

#include <chrono>
#include <ctime>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/shell_folders.h"

namespace base {
namespace fs = std::filesystem;

namespace {
constexpr char kRule[] = "=================================================================";

uint64_t ThreadId() { return static_cast<uint64_t>(platform::CurrentThreadId()); }
}  // namespace

// Close does nothing when no file is open.
Logger::~Logger() { Close(); }

std::string Logger::TimePrefix() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The sub-second part: 12345 ms since the epoch gives 345, printed as ".345".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
  return fmt::format("[{}.{:03}] ", buf, ms);
}

std::string Logger::EscapeControl(std::string_view text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x20 up, except DEL, pass through, including UTF-8 bytes above 0x7f.
    if (b >= 0x20 && b != 0x7f) {
      out += c;
    } else if (keep_line_breaks && (c == '\n' || c == '\t')) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // For example, byte 0x1b becomes the text \x1b.
      out += fmt::format("\\x{:02x}", b);
    }
  }
  return out;
}

std::string Logger::FormatLine(const LogSite& site, std::string_view message) const {
  // Line breaks of the code's own text stay; any other control byte (from an argument the
  // escaping above did not reach) is written out.
  return fmt::format("{}[{}.{}][{}]: {}", TimePrefix(), ThreadId(), pid_, site.function,
                     EscapeControl(message, /*keep_line_breaks=*/true));
}

bool Logger::Admit(const LogSite& site) {
  const auto now = std::chrono::steady_clock::now();
  std::string report;
  {
    std::lock_guard lk(mu_);
    // The first call creates a zero entry, so written == 0 starts its window.
    SiteCount& c = sites_[{site.file, site.line}];
    c.function = site.function;
    // Once kSiteWindow has passed, a new window starts and the previous window's dropped count
    // becomes one report line.
    if (c.written == 0 || now - c.window_start >= kSiteWindow) {
      if (c.left_out > 0) {
        report = FormatLine(site, fmt::format("{} more lines from here were left out", c.left_out));
        c.left_out = 0;
      }
      c.window_start = now;
      c.written = 0;
    }
    // Budget used up: the line is refused and only counted.
    if (c.written >= kSiteBudget) {
      ++c.left_out;
      return false;
    }
    ++c.written;
  }
  // Queue takes mu_ itself, so the report is queued after the lock above is released.
  if (!report.empty()) Queue(std::move(report));
  return true;
}

bool Logger::Open(std::string_view base_name, OpenMode mode) {
  const fs::path temp = platform::TempDir();
  return OpenChecked(temp, temp / "Marovin" / "Kelvane", base_name, mode);
}

bool Logger::OpenIn(const fs::path& dir, std::string_view base_name, OpenMode mode) {
  return OpenChecked(dir.parent_path(), dir, base_name, mode);
}

bool Logger::OpenChecked(const fs::path& base, const fs::path& dir, std::string_view base_name, OpenMode mode) {
  std::lock_guard lk(mu_);
  // A second open while a file is open does nothing and reports success.
  if (out_.valid()) return true;
  // A file of ours where the folder belongs is replaced by the folder; anything of someone
  // else's there is left alone (and the folder check below refuses it).
  platform::RemoveOwnNonFolder(dir);
  if (!platform::EnsurePrivateDir(base, dir).ok()) return false;
  path_ = dir / (std::string(base_name) + ".log");
  out_ = platform::OpenForAppend(path_, 0644, mode == OpenMode::kTruncate);
  if (!out_.valid()) return false;
  auto stamp = platform::StampOf(out_.get());
  // An existing log at half the limit or more is renamed with ".old" appended and a fresh file is
  // started, so this run has room.
  if (stamp && static_cast<uint64_t>(stamp->size) >= size_limit_ / 2) {
    // Half full from earlier runs: kept once beside a new file (the folder is ours alone), so
    // that this run has room.
    out_.Reset();
    platform::DefaultFiles().Rename(path_, fs::path(path_.string() + ".old"));
    out_ = platform::OpenForAppend(path_, 0644, /*truncate=*/true);
    if (!out_.valid()) return false;
    stamp = platform::StampOf(out_.get());
  }
  // size_ starts at the file's length, so in append mode the limit also counts earlier runs'
  // lines.
  size_ = stamp ? static_cast<uint64_t>(stamp->size) : 0;
  full_ = false;
  sites_.clear();
  pid_ = static_cast<int>(platform::CurrentProcessId());
  closing_ = false;
  // Pushed directly rather than through Queue, since mu_ is already held here.
  queue_.push_back(fmt::format("\n\n{}\n{} log start", kRule, TimePrefix()));
  // enabled_ is set before the writer starts; WriteRaw reads it without the lock.
  enabled_.store(true, std::memory_order_release);
  writer_ = std::thread([this] { WriterLoop(); });
  return true;
}

fs::path Logger::path() const {
  std::lock_guard lk(mu_);
  return path_;
}

void Logger::Queue(std::string line) {
  {
    std::lock_guard lk(mu_);
    // Lines queued while no file is open are dropped.
    if (!out_.valid()) return;
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
}

void Logger::WriteRaw(std::string text) {
  if (!enabled()) return;
  Queue(std::move(text));
}

void Logger::WriterLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    // mu_ stays held during the writes, so Queue calls wait while a batch is written.
    cv_.wait(lk, [&] { return !queue_.empty() || closing_; });
    while (!queue_.empty()) {
      std::string& line = queue_.front();
      line += '\n';
      // The limit notice is written once and not added to size_; every later line is still popped
      // but not written.
      if (!full_ && size_ + line.size() > size_limit_) {
        full_ = true;
        platform::WriteAll(out_.get(), fmt::format("{}log size limit of {} bytes reached; later lines are left out\n",
                                                   TimePrefix(), size_limit_));
      }
      if (!full_) {
        platform::WriteAll(out_.get(), line);
        size_ += line.size();
      }
      queue_.pop_front();
    }
    // closing_ is checked only once the queue is empty, so the end lines queued by Close are
    // written before the thread returns.
    if (closing_) return;
  }
}

void Logger::Close() {
  {
    std::lock_guard lk(mu_);
    if (!out_.valid()) return;
    for (auto& [where, c] : sites_) {
      if (c.left_out == 0) continue;
      // A site is rebuilt from the stored key and function name only to format the report line.
      const LogSite site{where.second, 0, where.first, c.function};
      queue_.push_back(FormatLine(site, fmt::format("{} more lines from here were left out", c.left_out)));
    }
    queue_.push_back(fmt::format("{} log end\n{}", TimePrefix(), kRule));
    closing_ = true;
  }
  enabled_.store(false, std::memory_order_release);
  cv_.notify_one();
  if (writer_.joinable()) writer_.join();
  std::lock_guard lk(mu_);
  // The file is closed only after the writer has joined, so no write overlaps the close.
  out_.Reset();
}

}  // namespace base
