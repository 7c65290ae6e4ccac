// Stand-in for the product's store client, for tests and the demo. It listens on the
// "AppStore" channel, appends every pseudo-protocol URL it receives or is started with to
// store_urls.jsonl in the product's temporary folder, and on request sends app states and
// install controls to the installer, or plays a sequence of app states (app_state_play.h).
// See README.md for the options.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <atomic>

#include "app_state_play.h"
#include "base/settings.h"
#include "ipc/messages.h"
#include "ipc/messenger.h"
#include "ipc/process_types.h"
#include "platform/named_mutex.h"
#include "platform/shell_folders.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Options {
  std::map<std::string, std::string> values;
  bool Has(const std::string& k) const { return values.count(k) != 0; }
  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = values.find(k);
    return it == values.end() ? def : it->second;
  }
  long Number(const std::string& k, long def) const {
    try {
      return Has(k) ? std::stol(Get(k)) : def;
    } catch (const std::exception&) {
      return def;
    }
  }
};

// "--key value" pairs; a key followed by another key (or nothing) has an empty value.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || key.size() < 3) {
      std::fprintf(stderr, "KelvaneStore: unexpected argument: %s\n", argv[i]);
      return std::nullopt;
    }
    std::string value;
    if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) value = argv[++i];
    o.values[key.substr(2)] = value;
  }
  return o;
}

// Set once the store was handed a URL (command line or IPC); a play "after_url" waits for it.
std::atomic<bool> g_url_received{false};
// Set at the end of a bounded run: a play still waiting for its URL gives up.
std::atomic<bool> g_run_over{false};

fs::path UrlsFile(const Options& o) {
  if (o.Has("urls-file")) return o.Get("urls-file");
  return platform::TempDir() / "Marovin" / "Kelvane" / "store_urls.jsonl";
}

// One line per URL, appended under a lock so that several stores never mix their lines.
bool RecordUrl(const fs::path& file, const std::string& url, const char* via, const json& extra) {
  json line = {{"url", url}, {"via", via}, {"pid", ::getpid()}, {"time_us", ipc::NowMicros()}};
  for (auto it = extra.begin(); it != extra.end(); ++it) line[it.key()] = it.value();
  std::string text = ipc::CompactJson(line) + "\n";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::flock(fd, LOCK_EX);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
  std::fprintf(stderr, "KelvaneStore: %s url %s\n", via, url.c_str());
  g_url_received = true;
  return ok;
}

// The message the options ask for, or nullopt (with a reason) when they ask for none or
// for a malformed one.
std::optional<std::pair<int32_t, json>> RequestedMessage(const Options& o, std::string* error) {
  if (o.Has("app-state")) {
    json j = json::parse(o.Get("app-state"), nullptr, false);
    std::string why;
    if (j.is_discarded() || !ipc::AppState::FromJson(j, &why)) {
      *error = "--app-state is not an app state object: " + why;
      return std::nullopt;
    }
    return std::make_pair(ipc::kMsgAppState, j);
  }
  if (o.Has("control")) {
    ipc::InstallControl c;
    long code = o.Number("control", -1);
    if (code < 0 || code > 2) {
      *error = "--control must be 0 (resume), 1 (pause) or 2 (stop)";
      return std::nullopt;
    }
    c.code = static_cast<int32_t>(code);
    if (o.Has("app-id")) c.app_id = o.Get("app-id");
    if (o.Has("source")) c.source = o.Get("source");
    return std::make_pair(ipc::kMsgInstallControl, c.ToJson());
  }
  return std::nullopt;
}

// Sleeps, but not past the end of the run.
void Pause(long ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until && !ipc::Messenger::Current().shut_down())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Sends one message, retrying every 50 ms for up to retry_ms while it is not delivered.
bool SendWithRetry(int32_t to, int32_t msg_id, const json& data, long retry_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_ms);
  while (true) {
    auto packet = ipc::Messenger::Current().NewPacket(to, msg_id, data, false);
    if (ipc::Send(*packet)) return true;
    if (std::chrono::steady_clock::now() >= deadline || ipc::Messenger::Current().shut_down()) return false;
    Pause(50);
  }
}

// Sends the requested message `repeat` times; each send is retried for up to retry_ms.
void SendRequested(int32_t to, int32_t msg_id, const json& data, const Options& o) {
  Pause(o.Number("send-delay-ms", 0));
  long repeat = std::max(1L, o.Number("repeat", 1));
  long retry_ms = o.Number("send-retry-ms", 0);
  for (long i = 0; i < repeat; ++i) {
    bool sent = SendWithRetry(to, msg_id, data, retry_ms);
    std::fprintf(stderr, "KelvaneStore: message %d to %d %s\n", msg_id, to, sent ? "sent" : "not delivered");
    if (i + 1 < repeat) Pause(o.Number("interval-ms", 500));
  }
}

// The play the options or the play file ask for: --play LIST or --play-file PATH, else the
// file store_play.json beside the URLs file when it exists (how a store that the installer
// starts is told). nullopt without *error when none is asked for.
std::optional<store::AppStatePlay> RequestedPlay(const Options& o, const fs::path& urls, std::string* error) {
  store::PlayDefaults defaults;
  defaults.app_id = o.Get("app-id");
  defaults.is_installing_engine = o.Has("installing-engine");
  if (o.Has("app-type")) defaults.app_type = o.Number("app-type", 0);
  if (o.Has("engine-name")) defaults.engine_name = o.Get("engine-name");
  std::optional<store::AppStatePlay> play;
  if (o.Has("play")) {
    auto states = store::ParsePlayList(o.Get("play"), defaults, error);
    if (!states) return std::nullopt;
    play = store::AppStatePlay{std::move(*states)};
  } else {
    fs::path file = o.Has("play-file") ? fs::path(o.Get("play-file")) : urls.parent_path() / "store_play.json";
    std::error_code ec;
    if (!o.Has("play-file") && !fs::exists(file, ec)) return std::nullopt;
    std::ifstream in(file);
    json j = json::parse(in, nullptr, false);
    if (!in.good() && !in.eof()) j = json(json::value_t::discarded);
    play = j.is_discarded() ? std::nullopt : store::ParsePlayFile(j, defaults, error);
    if (!play) {
      if (error->empty()) *error = "cannot read the play file " + file.string();
      return std::nullopt;
    }
  }
  if (o.Has("state-pause-ms")) play->pause_ms = std::max(0L, o.Number("state-pause-ms", play->pause_ms));
  if (o.Has("play-after-url")) play->after_url = true;
  if (play->states.front().app_id.empty()) {
    *error = "a play needs the app id (--app-id or \"app_id\" in the play file)";
    return std::nullopt;
  }
  return play;
}

// Plays the app states to the installer, one every pause_ms; after "kelvane_store_exit" the
// store ends its run, as the real store does when it quits.
void Play(const store::AppStatePlay& play, int32_t to, long retry_ms) {
  if (play.after_url) {
    while (!g_url_received && !g_run_over && !ipc::Messenger::Current().shut_down())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!g_url_received) return;
  }
  for (const ipc::AppState& state : play.states) {
    Pause(play.pause_ms);
    if (ipc::Messenger::Current().shut_down()) return;
    bool sent = SendWithRetry(to, ipc::kMsgAppState, state.ToJson(), retry_ms);
    std::fprintf(stderr, "KelvaneStore: app state %s %s of %s %s\n", state.state.c_str(), state.progress.c_str(),
                 state.app_id.c_str(), sent ? "sent" : "not delivered");
    if (state.state == "kelvane_store_exit") {
      ::kill(::getpid(), SIGTERM);
      return;
    }
  }
}

ipc::ListenNamespace ListenWhere(const std::string& s) {
  if (s == "global") return ipc::ListenNamespace::kGlobal;
  if (s == "local") return ipc::ListenNamespace::kLocal;
  if (s == "elevation") return ipc::ListenNamespace::kByElevation;
  return ipc::ListenNamespace::kBoth;
}

}  // namespace

int main(int argc, char** argv) {
  ipc::Messenger messenger;  // this program's messaging, shut down before main returns
  base::Current<ipc::Messenger>::Scope current_messenger(messenger);
  auto parsed = ParseOptions(argc, argv);
  if (!parsed) return 2;
  const Options& o = *parsed;
  std::string error;
  auto message = RequestedMessage(o, &error);
  const fs::path urls = UrlsFile(o);
  std::optional<store::AppStatePlay> play;
  if (error.empty() && !message) play = RequestedPlay(o, urls, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "KelvaneStore: %s\n", error.c_str());
    return 2;
  }

  // SIGTERM and SIGINT end the run; they are taken synchronously below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (o.Has("pseudo-protocol"))
    RecordUrl(urls, o.Get("pseudo-protocol"), "command_line",
              json{{"from", o.Get("from")}, {"silent", o.Has("silent")}});

  // A second store leaves the running one in charge.
  platform::NamedMutex single;
  if (single.Create("KelvaneStore_stand_in") == platform::NamedMutex::Outcome::kAlreadyExists) {
    std::fprintf(stderr, "KelvaneStore: another store runs; leaving\n");
    return 0;
  }

  ipc::RegisterHandler(ipc::kMsgPseudoProtocol, [urls](const ipc::IpcPacketPtr& p) {
    if (!p->data.is_object() || !p->data.contains("content") || !p->data["content"].is_string()) {
      std::fprintf(stderr, "KelvaneStore: message 10003 without a content text\n");
      return false;
    }
    return RecordUrl(urls, p->data["content"].get<std::string>(), "ipc", json{{"from", std::to_string(p->from)}});
  });
  if (!ipc::Init(ipc::kTypeAppStore, ListenWhere(o.Get("listen", "both"))))
    std::fprintf(stderr, "KelvaneStore: not listening everywhere asked\n");
  if (o.Has("ready-file")) std::ofstream(o.Get("ready-file")) << ::getpid() << "\n";

  std::thread sender;
  const int32_t to = static_cast<int32_t>(o.Number("installer-type", ipc::kTypeInstaller));
  if (message) sender = std::thread(SendRequested, to, message->first, message->second, o);
  if (play) sender = std::thread(Play, *play, to, o.Number("send-retry-ms", 10000));

  long run_ms = o.Number("run-ms", static_cast<long>(base::settings::Get(base::settings::kStoreStandInRunMs)));
  bool signalled = false;
  if (run_ms > 0) {
    timespec ts{run_ms / 1000, (run_ms % 1000) * 1000000L};
    int sig;
    while ((sig = sigtimedwait(&stop, nullptr, &ts)) < 0 && errno == EINTR) {
    }
    signalled = sig > 0;
  } else {
    int sig = 0;
    sigwait(&stop, &sig);
    signalled = true;
  }
  // At the end of a bounded run the requested messages are finished first; a signal ends
  // the run at once.
  g_run_over = true;
  if (!signalled && sender.joinable()) sender.join();
  ipc::Shutdown();
  if (sender.joinable()) sender.join();
  return 0;
}
