// A helper process for the channel and messaging tests. Modes:
//   channel-recv --name N --global 0|1 --out FILE [--ready FILE] [--count C] [--hold-until FILE]
//                [--timeout-ms T] [--send TEXT]
//     Connects as receiver, writes FILE.ready-style marker, optionally sends TEXT on the same
//     connection, optionally waits until the hold file exists, then writes one JSON line per
//     message ({"len","sha256","head"}) until C messages or T ms without one, and a last line
//     {"done":true,"rejoins":R}.
//   channel-send --name N --global 0|1 [--ready FILE] [--count C] [--size S]
//     Connects as sender, waits for a receiver, writes the ready marker, then sends C messages
//     of S bytes ("m<k>:" then filler; C 0: until killed), each with a 1000 ms time-out.
//   messenger --type T --out FILE [--ready FILE] [--handle ID]... [--respond QID] [--count C]
//             [--timeout-ms T] [--listen global|local|both]
//     Runs the process messaging as type T, records every handled packet as a JSON line and
//     answers query QID with {"echo": data}; exits after C packets or T ms.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "ipc/channel.h"
#include "ipc/messenger.h"

namespace {

using nlohmann::json;

struct Args {
  std::multimap<std::string, std::string> values;
  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = values.find(k);
    return it == values.end() ? def : it->second;
  }
  std::vector<std::string> All(const std::string& k) const {
    std::vector<std::string> out;
    auto [a, b] = values.equal_range(k);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
  }
};

void Touch(const std::string& path) {
  if (path.empty()) return;
  std::ofstream(path + ".tmp") << getpid();
  std::filesystem::rename(path + ".tmp", path);
}

void AppendLine(const std::string& path, const json& j) {
  std::ofstream out(path, std::ios::app);
  out << j.dump() << "\n";
}

int ChannelRecv(const Args& a) {
  auto ch = ipc::Channel::Open(a.Get("--name"), a.Get("--global", "1") == "1");
  if (!ch || !ch->Connect(true)) return 2;
  std::string text = a.Get("--send");
  if (!text.empty() && !ch->Send(text.data(), text.size(), 1000)) return 3;
  Touch(a.Get("--ready"));
  std::string hold = a.Get("--hold-until");
  while (!hold.empty() && !std::filesystem::exists(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  long count = std::stol(a.Get("--count", "1000000000"));
  uint32_t timeout = static_cast<uint32_t>(std::stoul(a.Get("--timeout-ms", "10000")));
  std::string out = a.Get("--out");
  std::ofstream file(out, std::ios::app);
  for (long i = 0; i < count; ++i) {
    std::string m = ch->Recv(timeout);
    if (m.empty()) break;
    file << json{{"len", m.size()}, {"sha256", base::HashHex(base::HashKind::kSha256, m)}, {"head", m.substr(0, 16)}}
                .dump(-1, ' ', false, json::error_handler_t::replace)
         << "\n";
  }
  file << json{{"done", true}, {"rejoins", ch->rejoins()}}.dump() << "\n";
  return 0;
}

int ChannelSend(const Args& a) {
  auto ch = ipc::Channel::Open(a.Get("--name"), a.Get("--global", "1") == "1");
  if (!ch || !ch->Connect(false) || !ch->WaitForReceiver(10000)) return 2;
  Touch(a.Get("--ready"));
  long count = std::stol(a.Get("--count", "0"));
  size_t size = std::stoul(a.Get("--size", "100"));
  for (long k = 0; count == 0 || k < count; ++k) {
    std::string m = "m" + std::to_string(k) + ":";
    m.resize(std::max(size, m.size()), 'f');
    if (!ch->Send(m.data(), m.size(), 1000) && count != 0) return 3;
  }
  return 0;
}

int RunMessenger(const Args& a) {
  int32_t type = std::stoi(a.Get("--type"));
  std::string out = a.Get("--out");
  std::string listen = a.Get("--listen", "elevation");
  ipc::ListenNamespace where = listen == "global" ? ipc::ListenNamespace::kGlobal
                               : listen == "local" ? ipc::ListenNamespace::kLocal
                               : listen == "both"  ? ipc::ListenNamespace::kBoth
                                                   : ipc::ListenNamespace::kByElevation;
  long count = std::stol(a.Get("--count", "1000000000"));
  std::mutex mu;
  std::condition_variable cv;
  long handled = 0;
  // Declared after what its handlers use: its end joins them first.
  ipc::Messenger messenger;
  base::Current<ipc::Messenger>::Scope current_messenger(messenger);
  for (const std::string& id : a.All("--handle")) {
    ipc::RegisterHandler(std::stoi(id), [out, &mu, &cv, &handled](const ipc::IpcPacketPtr& p) {
      std::lock_guard<std::mutex> lock(mu);
      AppendLine(out, p->ToJson());
      ++handled;
      cv.notify_all();
      return true;
    });
  }
  std::string qid = a.Get("--respond");
  if (!qid.empty()) ipc::RegisterResponder(std::stoi(qid), [](const json& d) { return json{{"echo", d}}; });
  if (!ipc::Init(type, where)) return 2;
  Touch(a.Get("--ready"));
  auto timeout = std::chrono::milliseconds(std::stol(a.Get("--timeout-ms", "10000")));
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, timeout, [&] { return handled >= count; });
  }
  ipc::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  Args a;
  for (int i = 2; i + 1 < argc; i += 2) a.values.emplace(argv[i], argv[i + 1]);
  std::string mode = argv[1];
  if (mode == "channel-recv") return ChannelRecv(a);
  if (mode == "channel-send") return ChannelSend(a);
  if (mode == "messenger") return RunMessenger(a);
  return 64;
}
