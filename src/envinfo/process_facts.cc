/*
 * Parses /proc text into CPU ticks, private memory and process names. CPU share is measured by a
 * CpuSampler per pid, owned by ProcessCpuMeter, which keeps the last process and system tick
 * counts. The parsers take plain text, while the Query functions and the sampler read live files
 * through SystemFiles::Real. A share needs two readings, so a sampler's first reading only stores
 * a baseline and Percent retries after sleeping.
 */
#include "envinfo/process_facts.h"

#include <atomic>
#include <charconv>
#include <thread>

#include "base/text.h"
#include "platform/hidden_command.h"

namespace envinfo {
namespace {

// Accepts only a non-empty string of decimal digits; a sign or a trailing character gives nullopt.
std::optional<uint64_t> ToU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Runs of spaces, tabs and newlines count as one separator, and no empty fields are produced.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// The last times of one process and the share computed from them.
class CpuSampler {
 public:
  explicit CpuSampler(pid_t pid) : pid_(pid) {}

  // busy_ lets one caller in at a time; a caller that arrives during a reading gets the last share
  // at once. Readings are more than 250 ms apart, and percent_ stays -1 until a second reading
  // sees the system ticks move forward.
  int Sample() {
    if (busy_.fetch_add(1) != 0) {
      busy_.fetch_sub(1);
      return percent_;
    }
    uint64_t now = NowMs();
    if (now - last_tick_ > 250 || last_tick_ == 0) {
      auto proc = SystemFiles::Real().Read("/proc/" + std::to_string(pid_) + "/stat", 4096);
      auto sys = SystemFiles::Real().Read("/proc/stat", 1 << 20);
      std::optional<uint64_t> p, s;
      if (proc) p = ParseProcStatCpuTicks(*proc);
      if (sys) s = ParseSystemCpuTicks(*sys);
      if (p.has_value() && s.has_value()) {
        uint64_t pv = p.value(), sv = s.value();
        // A counter that went backwards skips the share but still becomes the new baseline.
        if (have_last_ && sv > last_sys_ && pv >= last_proc_) {
          // Example: the process went from 1000 to 1030 ticks while all CPUs went from 50000 to
          // 50400, so 30 * 100 / 400 = 7 (7.5 truncated). One busy thread on four CPUs shows about
          // 25.
          percent_ = static_cast<int>((pv - last_proc_) * 100 / (sv - last_sys_));
        }
        last_proc_ = pv;
        last_sys_ = sv;
        have_last_ = true;
        last_tick_ = now;
      }
    }
    busy_.fetch_sub(1);
    return percent_;
  }

 private:
  pid_t pid_;
  uint64_t last_sys_ = 0;
  uint64_t last_proc_ = 0;
  uint64_t last_tick_ = 0;
  bool have_last_ = false;
  int percent_ = -1;
  std::atomic<int> busy_{0};
};

std::optional<uint64_t> ParseProcStatCpuTicks(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the name: state(3) ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
  // cmajflt utime(14) stime(15).
  auto f = SplitBlanks(stat.substr(close + 1));
  // After ')' the state is f[0], so utime (field 14) is f[11] and stime (field 15) is f[12].
  if (f.size() < 13) return std::nullopt;
  auto ut = ToU64(f[11]);
  auto st = ToU64(f[12]);
  if (!ut || !st) return std::nullopt;
  return *ut + *st;
}

std::optional<uint64_t> ParseSystemCpuTicks(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Only the aggregate line matches; "cpu0" and similar lines lack the blank after "cpu".
    if (!line.starts_with("cpu ")) continue;
    auto f = SplitBlanks(line.substr(4));
    if (f.empty()) return std::nullopt;
    uint64_t sum = 0;
    // guest and guest_nice (fields 9 and 10) are already part of user and nice.
    for (size_t i = 0; i < f.size() && i < 8; ++i) {
      auto v = ToU64(f[i]);
      if (!v) return std::nullopt;
      sum += *v;
    }
    return sum;
  }
  return std::nullopt;
}

// Example: "7f00-7f10 rw-p 0 00:00 0" adds 0x10 bytes as anonymous memory. An "r-xp" mapping of a
// library adds nothing because it is file-backed and not writable.
uint64_t PrivateBytesFromMaps(std::string_view maps) {
  uint64_t total = 0;
  size_t pos = 0;
  while (pos < maps.size()) {
    size_t nl = maps.find('\n', pos);
    std::string_view line = maps.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? maps.size() : nl + 1;
    // "start-end perms offset dev inode [path]"
    auto f = SplitBlanks(line);
    if (f.size() < 5) continue;
    size_t dash = f[0].find('-');
    if (dash == std::string_view::npos) continue;
    uint64_t start = 0, end = 0;
    auto a = std::from_chars(f[0].data(), f[0].data() + dash, start, 16);
    auto b = std::from_chars(f[0].data() + dash + 1, f[0].data() + f[0].size(), end, 16);
    if (a.ec != std::errc() || b.ec != std::errc() || end <= start) continue;
    std::string_view perms = f[1];
    if (perms.size() < 4 || perms[3] != 'p') continue;
    if (perms.substr(0, 3) == "---") continue;  // a reservation, not committed memory
    std::string_view path;
    // The path runs from the sixth field to the end of the line, so names with blanks stay whole.
    if (f.size() >= 6) path = line.substr(static_cast<size_t>(f[5].data() - line.data()));
    bool anonymous = path.empty() || path == "[heap]" || path.starts_with("[stack") || path.starts_with("[anon");
    bool special = !anonymous && path.starts_with("[");
    if (special) continue;
    if (anonymous || perms[1] == 'w') total += end - start;
  }
  return total;
}

// Entries that are not all digits, and pid 0, are skipped. The exe link's name loses any "
// (deleted)" suffix. When that name is empty, the file name of the command line's first argument
// is used instead.
std::vector<pid_t> FindProcessesByNameIgnoreCase(const SystemFiles& files, std::string_view exe_name) {
  std::vector<pid_t> out;
  for (const auto& entry : files.List("/proc")) {
    auto pid = ToU64(entry);
    if (!pid || *pid == 0) continue;
    std::string base = "/proc/" + entry;
    std::string name = files.LinkName(base + "/exe");
    if (!name.empty()) {
      const std::string deleted = " (deleted)";
      if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    } else {
      auto cmdline = files.Read(base + "/cmdline", 64 << 10);
      if (!cmdline) continue;
      // Arguments are NUL-separated; without a NUL the whole text is taken.
      std::string arg0 = cmdline->substr(0, cmdline->find('\0'));
      name = std::filesystem::path(arg0).filename().string();
    }
    if (base::EqualsIgnoreCase(name, exe_name)) out.push_back(static_cast<pid_t>(*pid));
  }
  return out;
}

bool IsProcessRunning(std::string_view exe_name) {
  return !FindProcessesByNameIgnoreCase(SystemFiles::Real(), exe_name).empty();
}

ProcessCpuMeter::ProcessCpuMeter() = default;
ProcessCpuMeter::~ProcessCpuMeter() = default;

// A pid's sampler is made on first use and kept for the meter's life, so later calls measure from
// its last reading. mu_ stays held across up to three 250 ms sleeps.
int ProcessCpuMeter::Percent(pid_t pid) {
  if (pid == 0) return -1;
  std::lock_guard lock(mu_);
  auto& sampler = samplers_[pid];
  if (!sampler) sampler = std::make_unique<CpuSampler>(pid);
  for (int attempt = 0; attempt < 3; ++attempt) {
    int p = sampler->Sample();
    if (p != -1) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return -1;
}

int64_t QueryProcessPrivateMemoryKb(pid_t pid) {
  auto maps = SystemFiles::Real().Read("/proc/" + std::to_string(pid) + "/maps", 64 << 20);
  if (!maps) return 0;
  // The shift rounds down, so 1500 bytes gives 1 KiB.
  return static_cast<int64_t>(PrivateBytesFromMaps(*maps) >> 10);
}

std::string RunHiddenCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return platform::RunHidden(argv, timeout).output;
}

}  // namespace envinfo
