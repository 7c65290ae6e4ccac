/*
 * Writes the SDK's diagnostic lines to a file on a background thread. Write formats each line on
 * the caller's thread and queues it. The first write starts the writer thread, which drains the
 * queue, appends each line and rolls the file to .bak once it passes roll_bytes_. Shutdown queues
 * a closing line and joins the writer, and nothing is written after that.
 */
#include "pylora/sdk_log.h"

#include <chrono>
#include <ctime>

#include "platform/process.h"

namespace pylora {
namespace fs = std::filesystem;

namespace {
// Formats local time as YYYY-MM-DD HH:MM:SS:mmm, with the milliseconds after a colon.
std::string NowText() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}:{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}
const char* LevelName(SdkLog::Level l) {
  switch (l) {
    case SdkLog::kWarn: return "Warn";
    case SdkLog::kError: return "Error";
    default: return "Info";
  }
}
}  // namespace

fs::path SdkLog::DefaultFile() { return platform::CurrentExePath().parent_path() / "pylora_report.log"; }

SdkLog::SdkLog(fs::path file, uint64_t roll_bytes) : file_(std::move(file)), roll_bytes_(roll_bytes) {}

SdkLog::~SdkLog() { Shutdown(); }

void SdkLog::SetEnabled(bool on) {
  // Once switched off the log stays off, and it can never be enabled after Shutdown.
  if (!on) disabled_for_good_ = true;
  enabled_.store(on && !disabled_for_good_ && !shut_down_, std::memory_order_release);
}

void SdkLog::Write(Level level, const char* file, const char* function, int line, std::string message) {
  if (!enabled() || shut_down_) return;
  std::string name = fs::path(file ? file : "").filename().string();
  auto tid = static_cast<int>(platform::CurrentThreadId());
  std::string text = NowText() + fmt::format(" [tid={}][{}][{}:{}@:{}] ", tid, LevelName(level), name,
                                             function ? function : "", line) +
                     message + "\n";
  // The line is formatted before the lock is taken, so the lock is held only while queueing it.
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // The writer thread starts with the first line actually written, with a Start line queued ahead
  // of it.
  if (!started_) {
    started_ = true;
    queue_.push_back(NowText() + " Start...\n");
    writer_ = std::thread([this] { WriterLoop(); });
  }
  queue_.push_back(std::move(text));
  cv_.notify_one();
}

void SdkLog::Shutdown() {
  std::thread writer;
  {
    std::lock_guard lock(mu_);
    // Only the first call does any work. A log that never wrote has no thread to join.
    if (shut_down_.exchange(true)) return;
    enabled_ = false;
    if (!started_) return;
    stopping_ = true;
    queue_.push_back(NowText() + " End...\n");
    cv_.notify_one();
    writer = std::move(writer_);
  }
  // The writer is joined outside the lock because it needs the lock to drain the queue.
  if (writer.joinable()) writer.join();
}

void SdkLog::Append(const std::string& text) {
  if (!out_.is_open()) {
    std::error_code ec;
    // An existing file's size counts toward the roll limit, so the file still rolls when appends
    // span several runs.
    size_ = fs::exists(file_, ec) ? fs::file_size(file_, ec) : 0;
    if (ec) size_ = 0;
    out_.open(file_, std::ios::binary | std::ios::app);
    if (!out_) return;
  }
  out_ << text;
  out_.flush();
  size_ += text.size();
  // Example: with roll_bytes_ 1000 and size 990, a 20-byte line brings the size to 1010, so the
  // file moves to .bak and a new one starts empty.
  if (size_ > roll_bytes_) {
    out_.close();
    fs::path backup = file_;
    backup += ".bak";
    std::error_code ec;
    fs::rename(file_, backup, ec);
    out_.open(file_, std::ios::binary | std::ios::trunc);
    size_ = 0;
  }
}

void SdkLog::WriterLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The writer wakes at least once a second. It exits only after emptying the queue with
    // stopping_ set, so the End line is always written.
    cv_.wait_for(lock, std::chrono::seconds(1), [this] { return !queue_.empty() || stopping_; });
    while (!queue_.empty()) {
      std::string text = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released while writing, so Write callers never wait on the disk.
      lock.unlock();
      Append(text);
      lock.lock();
    }
    if (stopping_) break;
  }
  lock.unlock();
  out_.close();
}

}  // namespace pylora
