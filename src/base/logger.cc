#include "base/logger.h"

#include <chrono>
#include <ctime>

#include "platform/process.h"
#include "platform/shell_folders.h"

namespace base {
namespace fs = std::filesystem;

namespace {
constexpr char kRule[] = "=================================================================";

uint64_t ThreadId() { return static_cast<uint64_t>(platform::CurrentThreadId()); }
}  // namespace

Logger::~Logger() { Close(); }

std::string Logger::TimePrefix() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
  return fmt::format("[{}.{:03}] ", buf, ms);
}

std::string Logger::FormatLine(const LogSite& site, std::string_view message) const {
  return fmt::format("{}[{}.{}][{}]: {}", TimePrefix(), ThreadId(), pid_, site.function, message);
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
  if (out_.valid()) return true;
  // A file of ours where the folder belongs is replaced by the folder; anything of someone
  // else's there is left alone (and the folder check below refuses it).
  platform::RemoveOwnNonFolder(dir);
  if (!platform::EnsurePrivateDir(base, dir).ok()) return false;
  path_ = dir / (std::string(base_name) + ".log");
  out_ = platform::OpenForAppend(path_, 0644, mode == OpenMode::kTruncate);
  if (!out_.valid()) return false;
  pid_ = static_cast<int>(platform::CurrentProcessId());
  closing_ = false;
  queue_.push_back(fmt::format("\n\n{}\n{} log start", kRule, TimePrefix()));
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
    cv_.wait(lk, [&] { return !queue_.empty() || closing_; });
    while (!queue_.empty()) {
      queue_.front() += '\n';
      platform::WriteAll(out_.get(), queue_.front());
      queue_.pop_front();
    }
    if (closing_) return;
  }
}

void Logger::Close() {
  {
    std::lock_guard lk(mu_);
    if (!out_.valid()) return;
    queue_.push_back(fmt::format("{} log end\n{}", TimePrefix(), kRule));
    closing_ = true;
  }
  enabled_.store(false, std::memory_order_release);
  cv_.notify_one();
  if (writer_.joinable()) writer_.join();
  std::lock_guard lk(mu_);
  out_.Reset();
}

}  // namespace base
