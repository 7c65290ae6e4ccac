// One-way latency and throughput between two processes: the shared-memory channel against a
// Unix domain socket pair, for 64 B, 1 KiB and 16 KiB messages, measured in the same run.
//   ipc_bench [--quick]
// Latency is half the round trip of a ping-pong (median and 99th percentile); throughput is
// one sender streaming to one receiver until the receiver acknowledges the last message.
// The channels live in a private sandbox (KELVANE_ROOT in a temporary folder).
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
  if (pid == 0) ::_exit(ChannelPeer(tag, rounds, stream));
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

// The better of `runs` runs (lowest median latency, highest throughput): the machine is
// shared, and the best run is the least disturbed one.
template <class F>
std::optional<Figures> Best(int runs, F run) {
  std::optional<Figures> best;
  for (int r = 0; r < runs; ++r) {
    auto f = run(r);
    if (!f) return std::nullopt;
    if (!best) {
      best = f;
      continue;
    }
    if (f->p50_us < best->p50_us) {
      best->p50_us = f->p50_us;
      best->p99_us = f->p99_us;
    }
    if (f->mb_per_s > best->mb_per_s) {
      best->mb_per_s = f->mb_per_s;
      best->msgs_per_s = f->msgs_per_s;
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvane-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  ::setenv("KELVANE_ROOT", tmpl.c_str(), 1);

  struct Case {
    size_t size;
    const char* label;
    int rounds, stream;
  };
  const Case cases[] = {{64, "64 B", 20000, 200000}, {1024, "1 KiB", 20000, 100000}, {16384, "16 KiB", 5000, 20000}};
  const int runs = quick ? 1 : 3;
  std::printf("One-way latency and throughput between two processes (best of %d runs)\n", runs);
  std::printf("channel = shared-memory channel; socket = Unix domain socket pair (SOCK_STREAM)\n\n");
  std::printf("%-7s | %-34s | %-36s\n", "size", "latency p50 (p99), us", "throughput, MB/s (messages/s)");
  std::printf("%-7s | %-15s %-15s %-5s | %-16s %-16s %-5s\n", "", "channel", "socket", "c/s", "channel", "socket", "c/s");
  bool ok = true;
  double lat64_ratio = 0, thr1k_ratio = 0;
  for (const Case& c : cases) {
    int rounds = quick ? c.rounds / 10 : c.rounds, stream = quick ? c.stream / 10 : c.stream;
    auto ch = Best(runs, [&](int r) { return RunChannel(c.size, rounds, stream, r); });
    auto so = Best(runs, [&](int) { return RunSocket(c.size, rounds, stream); });
    if (!ch || !so) {
      std::printf("%-7s | run failed (%s)\n", c.label, !ch ? "channel" : "socket");
      ok = false;
      continue;
    }
    double lr = ch->p50_us / so->p50_us, tr = ch->mb_per_s / so->mb_per_s;
    if (c.size == 64) lat64_ratio = lr;
    if (c.size == 1024) thr1k_ratio = tr;
    char cl[32], sl[32], ct[40], st[40];
    std::snprintf(cl, sizeof cl, "%.2f (%.2f)", ch->p50_us, ch->p99_us);
    std::snprintf(sl, sizeof sl, "%.2f (%.2f)", so->p50_us, so->p99_us);
    std::snprintf(ct, sizeof ct, "%.1f (%.0f)", ch->mb_per_s, ch->msgs_per_s);
    std::snprintf(st, sizeof st, "%.1f (%.0f)", so->mb_per_s, so->msgs_per_s);
    std::printf("%-7s | %-15s %-15s %-5.2f | %-16s %-16s %-5.2f\n", c.label, cl, sl, lr, ct, st, tr);
  }
  platform::RemoveSandboxObjects();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  if (!ok) return 1;
  std::printf("\ntarget 64 B latency channel <= socket: %s (ratio %.2f)\n", lat64_ratio <= 1.0 ? "met" : "NOT met",
              lat64_ratio);
  std::printf("target 1 KiB throughput channel >= 0.8 x socket: %s (ratio %.2f)\n",
              thr1k_ratio >= 0.8 ? "met" : "NOT met", thr1k_ratio);
  return 0;
}
