// One-way latency and throughput between two processes: the shared-memory channel against a
// Unix domain socket pair, for 64 B, 1 KiB and 16 KiB messages, measured in the same run.
//   ipc_bench [--quick | --smoke] [--runs N]
// Latency is half the round trip of a ping-pong (median and 99th percentile); throughput is
// one sender streaming to one receiver until the receiver acknowledges the last message.
// Each figure is the median over N runs (7 by default) of each run's own median, with the
// channel and the socket taking turns, and the two processes pinned to two different cores
// (when there are two), so that a run the shared machine disturbed moves neither figure much;
// the spread of the run medians is printed beside them. --smoke: one short run (CI).
// The channels live in a private sandbox (KELVANE_ROOT in a temporary folder).
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipc/channel.h"
#include "platform/shared_objects.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50_us = 0, p99_us = 0, mb_per_s = 0, msgs_per_s = 0;
};

// Pins the calling process to one core (of those it may use), so that the two sides of every
// run sit on the same two cores whichever channel is measured.
void PinToCore(int nth) {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  if (cores.size() < 2) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cores[static_cast<size_t>(nth) % cores.size()], &one);
  ::sched_setaffinity(0, sizeof one, &one);
}

// ---- the peer side (child process) ------------------------------------------------------

// Echoes `rounds` messages, then counts `stream` messages and acknowledges with one byte.
int ChannelPeer(const std::string& tag, int rounds, int stream) {
  auto in = ipc::Channel::Open("bench_ping" + tag, false);
  auto out = ipc::Channel::Open("bench_pong" + tag, false);
  if (!in || !out || !in->Connect(true) || !out->Connect(false)) return 2;
  if (!out->WaitForReceiver(10000)) return 3;
  for (int i = 0; i < rounds; ++i) {
    std::string m = in->Recv(10000);
    if (m.empty() || !out->Send(m.data(), m.size(), 10000)) return 4;
  }
  for (int i = 0; i < stream; ++i)
    if (in->Recv(10000).empty()) return 5;
  char ack = 'k';
  return out->Send(&ack, 1, 10000) ? 0 : 6;
}

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool WriteFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int SocketPeer(int fd, size_t size, int rounds, int stream) {
  std::vector<char> buf(size);
  for (int i = 0; i < rounds; ++i)
    if (!ReadFull(fd, buf.data(), size) || !WriteFull(fd, buf.data(), size)) return 4;
  for (int i = 0; i < stream; ++i)
    if (!ReadFull(fd, buf.data(), size)) return 5;
  char ack = 'k';
  return WriteFull(fd, &ack, 1) ? 0 : 6;
}

// ---- the measuring side -----------------------------------------------------------------

Figures Summarise(std::vector<double> half_rtt_us, size_t size, int stream, double stream_s) {
  std::sort(half_rtt_us.begin(), half_rtt_us.end());
  Figures f;
  f.p50_us = half_rtt_us[half_rtt_us.size() / 2];
  f.p99_us = half_rtt_us[half_rtt_us.size() * 99 / 100];
  f.msgs_per_s = stream / stream_s;
  f.mb_per_s = f.msgs_per_s * static_cast<double>(size) / 1e6;
  return f;
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

bool WaitChild(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::optional<Figures> RunChannel(size_t size, int rounds, int stream, int run) {
  std::string tag = "_" + std::to_string(size) + "_" + std::to_string(run);
  pid_t pid = ::fork();
  if (pid == 0) {
    PinToCore(1);
    ::_exit(ChannelPeer(tag, rounds, stream));
  }
  auto out = ipc::Channel::Open("bench_ping" + tag, false);
  auto in = ipc::Channel::Open("bench_pong" + tag, false);
  if (!out || !in || !in->Connect(true) || !out->Connect(false) || !out->WaitForReceiver(10000)) return std::nullopt;
  std::string msg(size, 'x');
  std::vector<double> lat;
  lat.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!out->Send(msg.data(), msg.size(), 10000)) return std::nullopt;
    if (in->Recv(10000).size() != size) return std::nullopt;
    lat.push_back(Us(Clock::now() - t0) / 2);
  }
  auto t0 = Clock::now();
  for (int i = 0; i < stream; ++i)
    if (!out->Send(msg.data(), msg.size(), 10000)) return std::nullopt;
  if (in->Recv(10000).size() != 1) return std::nullopt;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WaitChild(pid)) return std::nullopt;
  return Summarise(lat, size, stream, secs);
}

std::optional<Figures> RunSocket(size_t size, int rounds, int stream) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    PinToCore(1);
    ::close(sv[0]);
    ::_exit(SocketPeer(sv[1], size, rounds, stream));
  }
  ::close(sv[1]);
  int fd = sv[0];
  std::vector<char> msg(size, 'x'), back(size);
  std::vector<double> lat;
  lat.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!WriteFull(fd, msg.data(), size) || !ReadFull(fd, back.data(), size)) return std::nullopt;
    lat.push_back(Us(Clock::now() - t0) / 2);
  }
  auto t0 = Clock::now();
  for (int i = 0; i < stream; ++i)
    if (!WriteFull(fd, msg.data(), size)) return std::nullopt;
  char ack;
  if (!ReadFull(fd, &ack, 1)) return std::nullopt;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  if (!WaitChild(pid)) return std::nullopt;
  return Summarise(lat, size, stream, secs);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The runs of one kind: each run's median latency and throughput.
struct Runs {
  std::vector<Figures> runs;
  Figures Summary() const {
    std::vector<double> p50, p99, mb, msgs;
    for (const Figures& f : runs) {
      p50.push_back(f.p50_us);
      p99.push_back(f.p99_us);
      mb.push_back(f.mb_per_s);
      msgs.push_back(f.msgs_per_s);
    }
    return {Median(p50), Median(p99), Median(mb), Median(msgs)};
  }
  // The spread of the run medians, relative to their median: (max - min) / median.
  double LatencySpread() const {
    double lo = runs.front().p50_us, hi = lo;
    for (const Figures& f : runs) lo = std::min(lo, f.p50_us), hi = std::max(hi, f.p50_us);
    return (hi - lo) / Summary().p50_us;
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, smoke = false;
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: ipc_bench [--quick | --smoke] [--runs N]\n");
      return 2;
    }
  }
  if (quick) runs = 3;
  if (smoke) runs = 1;
  const int divisor = smoke ? 100 : quick ? 10 : 1;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvane-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  ::setenv("KELVANE_ROOT", tmpl.c_str(), 1);

  struct Case {
    size_t size;
    const char* label;
    int rounds, stream;
  };
  const Case cases[] = {{64, "64 B", 20000, 200000}, {1024, "1 KiB", 20000, 100000}, {16384, "16 KiB", 5000, 20000}};
  std::printf("One-way latency and throughput between two processes (median of %d run medians)\n", runs);
  std::printf("channel = shared-memory channel; socket = Unix domain socket pair (SOCK_STREAM)\n\n");
  std::printf("%-7s | %-34s | %-36s | %s\n", "size", "latency p50 (p99), us", "throughput, MB/s (messages/s)",
              "p50 spread");
  std::printf("%-7s | %-15s %-15s %-5s | %-16s %-16s %-5s | %-7s %-7s\n", "", "channel", "socket", "c/s", "channel",
              "socket", "c/s", "channel", "socket");
  bool ok = true;
  double lat64_ratio = 0, thr1k_ratio = 0;
  Figures lat64_ch, lat64_so, thr1k_ch, thr1k_so;
  PinToCore(0);  // the measuring side; each peer pins itself to the next core
  for (const Case& c : cases) {
    int rounds = std::max(100, c.rounds / divisor), stream = std::max(100, c.stream / divisor);
    Runs ch, so;
    // The two kinds take turns, so that a change in the machine's load hits both.
    for (int r = 0; r < runs && ok; ++r) {
      auto a = RunChannel(c.size, rounds, stream, r);
      auto b = RunSocket(c.size, rounds, stream);
      if (!a || !b) {
        std::printf("%-7s | run failed (%s)\n", c.label, !a ? "channel" : "socket");
        ok = false;
        break;
      }
      ch.runs.push_back(*a);
      so.runs.push_back(*b);
    }
    if (!ok) continue;
    const Figures chf = ch.Summary(), sof = so.Summary();
    double lr = chf.p50_us / sof.p50_us, tr = chf.mb_per_s / sof.mb_per_s;
    if (c.size == 64) lat64_ratio = lr, lat64_ch = chf, lat64_so = sof;
    if (c.size == 1024) thr1k_ratio = tr, thr1k_ch = chf, thr1k_so = sof;
    char cl[32], sl[32], ct[40], st[40], csp[16], ssp[16];
    std::snprintf(cl, sizeof cl, "%.2f (%.2f)", chf.p50_us, chf.p99_us);
    std::snprintf(sl, sizeof sl, "%.2f (%.2f)", sof.p50_us, sof.p99_us);
    std::snprintf(ct, sizeof ct, "%.1f (%.0f)", chf.mb_per_s, chf.msgs_per_s);
    std::snprintf(st, sizeof st, "%.1f (%.0f)", sof.mb_per_s, sof.msgs_per_s);
    std::snprintf(csp, sizeof csp, "%.0f %%", 100 * ch.LatencySpread());
    std::snprintf(ssp, sizeof ssp, "%.0f %%", 100 * so.LatencySpread());
    std::printf("%-7s | %-15s %-15s %-5.2f | %-16s %-16s %-5.2f | %-7s %-7s\n", c.label, cl, sl, lr, ct, st, tr, csp,
                ssp);
  }
  platform::RemoveSandboxObjects();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  if (!ok) return 1;
  std::printf("(p50 spread: (highest - lowest) / median of the run medians)\n");
  std::printf("\ntarget 64 B latency channel <= socket: %s (ratio %.2f)\n", lat64_ratio <= 1.0 ? "met" : "NOT met",
              lat64_ratio);
  std::printf("target 1 KiB throughput channel >= 0.8 x socket: %s (ratio %.2f)\n",
              thr1k_ratio >= 0.8 ? "met" : "NOT met", thr1k_ratio);
  // Lines for bench/run-all.sh.
  std::printf("RESULT ipc_latency_64B ratio=%.2f target=1.0 kelvane=%.2fus peer=%.2fus verdict=%s\n", lat64_ratio,
              lat64_ch.p50_us, lat64_so.p50_us, lat64_ratio <= 1.0 ? "met" : "not_met");
  // Throughput: socket / channel, so that lower is better like every other line (target 1 / 0.8).
  std::printf("RESULT ipc_throughput_1KiB_socket_over_channel ratio=%.2f target=1.25 kelvane=%.0fMB/s peer=%.0fMB/s "
              "verdict=%s\n",
              1 / thr1k_ratio, thr1k_ch.mb_per_s, thr1k_so.mb_per_s, thr1k_ratio >= 0.8 ? "met" : "not_met");
  return 0;
}
