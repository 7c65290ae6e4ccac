// segdl-get URL PATH [--threads N] [--cacert FILE] [--verbose] [--max-speed BYTES_PER_S]
//           [--flush-interval MS] [--keep-partial] [--slice-size BYTES] [--cache-size BYTES]
//           [--md5 HEX | --sha256 HEX] [--stall-seconds N]
// Downloads URL to PATH with the segmented downloader, resuming from PATH.efdindex when an
// earlier run was interrupted. Shows a progress line on a terminal. SIGINT or SIGTERM stop
// the download and keep what is on disk for the next run. The finished file is checked with
// the downloader's running hash against --md5 or --sha256, else against the server's
// Content-MD5 when it sends one; a file that fails stays at PATH.segdl, not at PATH. A
// download that receives nothing for --stall-seconds (default 30) is stopped. Exits 0 on
// "SUCCESSED"; a stall prints "STALLED" and exits 124; otherwise prints the result's name and
// exits with its value (HASH_VERIFY_NOT_PASS: 29).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "segdl/downloader.h"

namespace {

// Asked for (--help): the usage on stdout and 0; after a wrong argument: on stderr and 2.
int Usage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: segdl-get URL PATH [--threads N] [--cacert FILE] [--verbose]\n"
               "                 [--max-speed BYTES_PER_S] [--flush-interval MS] [--keep-partial]\n"
               "                 [--slice-size BYTES] [--cache-size BYTES]\n"
               "                 [--md5 HEX | --sha256 HEX] [--stall-seconds N]\n"
               "       segdl-get --help\n");
  return asked ? 0 : 2;
}

bool ToInt(const char* text, long long min, long long max, long long* out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && p == end && *out >= min && *out <= max;
}

std::string HumanBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
  return buf;
}

bool IsHex(const char* text, size_t digits) {
  size_t n = std::strlen(text);
  if (n != digits) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

constexpr int kStalledExit = 124;

}  // namespace

int main(int argc, char** argv) {
  std::string url, path;
  segdl::Options options;
  bool verbose = false;
  int32_t threads = 1;
  long long stall_seconds = 30;
  // A file that changed on the server between two runs is not resumed; a Content-MD5 the
  // server sends checks the finished file when no hash was given.
  options.content_md5_check = true;
  options.running_hash_type = segdl::HashType::kMd5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    long long v = 0;
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") {
      return Usage(true);
    } else if (arg == "--threads") {
      const char* t = value();
      if (!t || !ToInt(t, 1, 100, &v)) return Usage();
      threads = static_cast<int32_t>(v);
    } else if (arg == "--cacert") {
      const char* f = value();
      if (!f) return Usage();
      options.ca_file = f;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--max-speed") {
      const char* s = value();
      if (!s || !ToInt(s, 1, INT32_MAX, &v)) return Usage();
      options.max_speed = static_cast<int32_t>(v);
    } else if (arg == "--flush-interval") {
      const char* s = value();
      if (!s || !ToInt(s, 1, INT32_MAX, &v)) return Usage();
      options.index_update_interval = static_cast<int32_t>(v);
    } else if (arg == "--slice-size") {
      const char* s = value();
      if (!s || !ToInt(s, 1, INT64_MAX, &v)) return Usage();
      options.slice_policy = segdl::SlicePolicy::kFixedSize;
      options.slice_policy_value = v;
    } else if (arg == "--cache-size") {
      const char* s = value();
      if (!s || !ToInt(s, 0, INT32_MAX, &v)) return Usage();
      options.disk_cache_size = static_cast<int32_t>(v);
    } else if (arg == "--md5" || arg == "--sha256") {
      const bool md5 = arg == "--md5";
      const char* h = value();
      if (!h || !IsHex(h, md5 ? 32 : 64) || !options.hash_value.empty()) return Usage();
      options.hash_value = h;
      options.hash_type = md5 ? segdl::HashType::kMd5 : segdl::HashType::kSha256;
      options.running_hash_type = options.hash_type;
    } else if (arg == "--stall-seconds") {
      const char* s = value();
      if (!s || !ToInt(s, 1, 86400, &stall_seconds)) return Usage();
    } else if (arg == "--keep-partial") {
      options.uncompleted_slice_save_policy = segdl::UncompletedSlicePolicy::kKeepAll;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else if (url.empty()) {
      url = arg;
    } else if (path.empty()) {
      path = arg;
    } else {
      return Usage();
    }
  }
  if (url.empty() || path.empty()) return Usage();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);  // only wakes the watcher at the end
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::mutex out_mu;
  const bool tty = isatty(STDERR_FILENO) != 0;
  if (verbose) {
    const auto t0 = std::chrono::steady_clock::now();
    options.verbose_functor = [&, t0](const std::string& line) {
      std::lock_guard<std::mutex> lock(out_mu);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::fprintf(stderr, "[%9.3f] %s", ms, line.c_str());
    };
  }
  segdl::Downloader downloader(options);
  downloader.setThreadNum(threads);

  std::atomic<int64_t> speed{0};
  // Seconds in a row without a received byte; the speed sampler ticks once a second.
  std::atomic<long long> quiet_seconds{0};
  std::atomic<bool> stalled{false};
  segdl::ProgressFunctor progress;
  segdl::SpeedFunctor speed_functor = [&](int64_t bytes) {
    speed = bytes;
    if (bytes > 0) {
      quiet_seconds = 0;
    } else if (++quiet_seconds >= stall_seconds && !stalled.exchange(true)) {
      downloader.stop();
    }
  };
  if (tty && !verbose) {
    progress = [&](int64_t total, int64_t done) {
      std::lock_guard<std::mutex> lock(out_mu);
      if (total > 0) {
        std::fprintf(stderr, "\r%6.2f%%  %s / %s  %s/s   ", 100.0 * static_cast<double>(done) / static_cast<double>(total),
                     HumanBytes(static_cast<double>(done)).c_str(), HumanBytes(static_cast<double>(total)).c_str(),
                     HumanBytes(static_cast<double>(speed.load())).c_str());
      } else {
        std::fprintf(stderr, "\r%s  %s/s   ", HumanBytes(static_cast<double>(done)).c_str(),
                     HumanBytes(static_cast<double>(speed.load())).c_str());
      }
    };
  }

  std::atomic<bool> finished{false};
  std::thread signal_watch([&] {
    while (!finished) {
      int sig = 0;
      if (sigwait(&stop_signals, &sig) == 0 && sig != SIGUSR1) downloader.stop();
    }
  });

  std::shared_future<segdl::Result> future = downloader.start(url, path, {}, progress, speed_functor);
  segdl::Result result = future.get();
  finished = true;
  pthread_kill(signal_watch.native_handle(), SIGUSR1);
  signal_watch.join();

  if (tty && !verbose) std::fputs("\n", stderr);
  if (result != segdl::Result::SUCCESSED && stalled) {
    std::fprintf(stderr, "STALLED: nothing received for %lld s\n", stall_seconds);
    return kStalledExit;
  }
  if (result != segdl::Result::SUCCESSED) {
    std::fprintf(stderr, "%s\n", segdl::GetResultString(result));
    return static_cast<int>(result);
  }
  return 0;
}
