// Stand-in for the SDK host that embeds the installer, for tests and the demo. It listens on
// the "PczebSdk" channel and records every install state report (message 80001) it gets, in
// the order received, as one JSON line in the file given with --out. See README.md.
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel.h"
#include "ipc/ipc_packet.h"
#include "ipc/messages.h"
#include "ipc/messenger.h"
#include "ipc/process_types.h"
#include "platform/sandbox.h"

namespace {

using nlohmann::json;

// Set by main once it stops waiting; each listener checks it between receive calls and then
// returns.
std::atomic<bool> g_stop{false};
// Counts listeners that have either connected or given up, so main knows when every one has
// settled.
std::atomic<int> g_settled{0};
// Serialises appends to the output file, since with --listen both two listener threads can record
// at the same time.
std::mutex g_out_mu;

void Record(const std::string& out, const ipc::IpcPacket& p) {
  std::string why;
  // A packet whose report fails to parse is still recorded, with status null, valid false and the
  // parse message under "error"; the raw data is always kept under "report".
  auto report = ipc::InstallStateReport::FromJson(p.data, &why);
  json line = {{"status", report ? json(report->status) : json(nullptr)},
               {"valid", report.has_value()},
               {"report", p.data},
               {"from", p.from},
               {"from_process_id", p.from_process_id ? json(*p.from_process_id) : json(nullptr)},
               {"send_time_us", p.send_time_us ? json(*p.send_time_us) : json(nullptr)}};
  if (!report) line["error"] = why;
  std::lock_guard<std::mutex> lock(g_out_mu);
  // The file is reopened in append mode for each record, so every line is complete on disk as soon
  // as it is written.
  std::ofstream(out, std::ios::app) << ipc::CompactJson(line) << "\n" << std::flush;
}

// Receives in order on one namespace until told to stop.
void Listen(bool global, const std::string& out) {
  auto ch = ipc::Channel::Open(ipc::TypeName(ipc::kTypePczebSdk), global);
  bool ok = ch && ch->Connect(true);
  // Counted before the connection result is checked, so a listener that fails still lets main
  // become ready.
  g_settled.fetch_add(1);
  if (!ok) {
    std::fprintf(stderr, "PczebSdkHost: cannot listen (%s)\n", global ? "global" : "local");
    return;
  }
  const uint64_t pid = static_cast<uint64_t>(::getpid());
  while (!g_stop.load()) {
    std::string bytes = ch->Recv(200);
    if (bytes.empty()) continue;
    std::string error;
    auto p = ipc::IpcPacket::Parse(bytes, &error);
    if (!p) {
      std::fprintf(stderr, "PczebSdkHost: dropped malformed packet: %s\n", error.c_str());
      continue;
    }
    std::string reason;
    // Packets that Filtered rejects are skipped, and the reason it gives is not used.
    if (ipc::Filtered(*p, ipc::kTypePczebSdk, pid, &reason)) continue;
    if (p->msg_id == ipc::kMsgInstallState) Record(out, *p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  // Arguments are read in flag and value pairs; a trailing flag with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (!opt.count("--out")) {
    std::fprintf(stderr, "usage: PczebSdkHost.exe --out FILE [--listen elevation|global|local|both] "
                         "[--run-ms N] [--ready-file FILE]\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before any thread starts, so the listeners inherit the mask and only main's sigwait or
  // sigtimedwait takes these signals.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string listen = opt.count("--listen") ? opt["--listen"] : "elevation";
  std::vector<bool> spaces;
  if (listen == "global" || listen == "both") spaces.push_back(true);
  if (listen == "local" || listen == "both") spaces.push_back(false);
  // Any other --listen value, including the default "elevation", picks one namespace: global when
  // the process is elevated, local otherwise.
  if (spaces.empty()) spaces.push_back(platform::IsElevated());

  const std::string out = opt["--out"];
  std::vector<std::thread> listeners;
  for (bool global : spaces) listeners.emplace_back(Listen, global, out);
  // Ready once every listener is connected (or has given up).
  while (g_settled.load() < static_cast<int>(spaces.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (opt.count("--ready-file")) std::ofstream(opt["--ready-file"]) << ::getpid() << "\n";

  long run_ms = opt.count("--run-ms") ? std::stol(opt["--run-ms"]) : 0;
  if (run_ms > 0) {
    // For example, --run-ms 2500 gives 2 s and 500000000 ns; a stop signal ends the wait sooner.
    timespec ts{run_ms / 1000, (run_ms % 1000) * 1000000L};
    sigtimedwait(&stop, nullptr, &ts);
  } else {
    int sig = 0;
    sigwait(&stop, &sig);
  }
  g_stop.store(true);
  for (auto& t : listeners) t.join();
  return 0;
}
