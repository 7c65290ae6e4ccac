/*
 * Starts the HTTP and HTTPS servers and the TCP analytics sink, then waits for a stop signal and
 * shuts them down. Both servers get the same settings and every route module. Ports are bound
 * before the listen threads start, so the chosen numbers can be printed and written to the ready
 * file. The ready file also carries the CA path and the analytics keys' settings. g_shutting_down
 * is set on the way out, and ShuttingDown exposes it so long-running body providers can give up
 * early.
 */
#include "service_host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "analytics_sink.h"
#include "base/settings.h"
#include "service_control.h"
#include "test_ca.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_shutting_down{false};

// Each server runs its connections on its own pool of 64 workers. A trickling or endless body
// holds a worker until it ends, so at most 64 such answers can run at once on each server.
constexpr size_t kWorkerThreads = 64;

void Configure(httplib::Server& server) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(5);
  server.set_read_timeout(30);
  server.set_write_timeout(30);
}

int Bind(httplib::Server& server, const std::string& address, int port) {
  // bind_to_any_port returns the port it picked (or -1), so port 0 yields the real port, which
  // goes into the ready file.
  if (port == 0) return server.bind_to_any_port(address);
  return server.bind_to_port(address, port) ? port : -1;
}

bool WriteReadyFile(const fs::path& path, int http_port, int https_port, const fs::path& ca_file,
                    int analytics_port, const fs::path& state_dir, const analytics_sink::StandInKeys& keys) {
  nlohmann::json settings = nlohmann::json::object();
  for (const auto& [name, value] : keys.Settings()) settings[name] = value;
  nlohmann::json ready = {{"http_port", http_port},
                          {"https_port", https_port},
                          {"ca_file", ca_file.string()},
                          {"analytics_port", analytics_port},
                          {"state_dir", state_dir.string()},
                          {"settings", settings}};
  // Errors from creating the parent folder are ignored here, and fopen then reports them by
  // failing.
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // Writing to a ".tmp" file and renaming it means a reader polling for the ready file never
  // parses half of it.
  fs::path tmp = path;
  tmp += ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  std::string text = ready.dump() + "\n";
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return false;
  fs::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

bool ShuttingDown() { return g_shutting_down.load(); }

int RunServe(const ServeOptions& given_options, std::span<const RouteModule> modules) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  // Threads started later inherit this mask, so the signals stay pending for the sigwait below
  // rather than killing the process or landing on a worker thread.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // With SIGPIPE ignored, writing to a client that hung up fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  std::optional<analytics_sink::StandInKeys> keys = analytics_sink::EnsureStandInKeys(given_options.state_dir, &error);
  if (!keys) {
    std::fprintf(stderr, "kelvane-services: %s\n", error.c_str());
    return 1;
  }
  ServeOptions options = given_options;
  options.signing_key_pem = keys->signing_private_pem;
  if (!options.signing_key_file.empty()) {
    std::ifstream in(options.signing_key_file, std::ios::binary);
    options.signing_key_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::optional<TestCertificates> certs = EnsureTestCertificates(options.state_dir, &error);
  if (!certs) {
    std::fprintf(stderr, "kelvane-services: %s\n", error.c_str());
    return 1;
  }
  httplib::Server http;
  httplib::SSLServer https(certs->server_cert.c_str(), certs->server_key.c_str());
  if (!https.is_valid()) {
    std::fprintf(stderr, "kelvane-services: cannot load %s\n", certs->server_cert.c_str());
    return 1;
  }
  // Both servers are configured alike and each gets every module, so every route exists over both
  // HTTP and HTTPS.
  for (httplib::Server* server : {static_cast<httplib::Server*>(&http), static_cast<httplib::Server*>(&https)}) {
    Configure(*server);
    for (RouteModule module : modules) module(*server, options);
  }
  const int http_port = Bind(http, options.bind_address, options.http_port);
  const int https_port = Bind(https, options.bind_address, options.https_port);
  if (http_port <= 0 || https_port <= 0) {
    std::fprintf(stderr, "kelvane-services: cannot listen on %s ports %d/%d\n", options.bind_address.c_str(),
                 options.http_port, options.https_port);
    return 1;
  }
  // The analytics service (TCP); POST /admin/service/analytics {"behaviour": "fail"} changes
  // its answer while it runs.
  analytics_sink::SinkOptions sink_options;
  // A negative analytics_port means none was given, so the port comes from the base settings.
  sink_options.port = options.analytics_port >= 0 ? options.analytics_port
                                                 : static_cast<int>(base::settings::Get(base::settings::kAnalyticsPort));
  sink_options.db_path = options.state_dir / "analytics-events.db";
  sink_options.behaviour = analytics_sink::ParseBehaviour(options.analytics_behaviour).value_or(analytics_sink::Behaviour::kAccept);
  // Called by the sink while it runs. It reads the "behaviour" parameter set through POST
  // /admin/service/analytics, and returns nullopt when that parameter is missing, not a string or
  // not a behaviour ParseBehaviour accepts.
  sink_options.behaviour_source = [] {
    ServiceBehaviour control = ServiceControl::Instance().Behaviour("analytics");
    auto it = control.params.find("behaviour");
    return it != control.params.end() && it->is_string() ? analytics_sink::ParseBehaviour(it->get<std::string>())
                                                         : std::nullopt;
  };
  std::unique_ptr<analytics_sink::AnalyticsSink> sink = analytics_sink::AnalyticsSink::Start(sink_options, &error);
  // The retry on port 0 happens only for the default port. A port the user chose that cannot be
  // used is an error.
  if (!sink && options.analytics_port < 0) {
    // Only the default port was taken (another instance, say): any free port will do.
    sink_options.port = 0;
    sink = analytics_sink::AnalyticsSink::Start(sink_options, &error);
  }
  if (!sink) {
    std::fprintf(stderr, "kelvane-services: analytics: %s\n", error.c_str());
    return 1;
  }
  std::thread http_thread([&] { http.listen_after_bind(); });
  std::thread https_thread([&] { https.listen_after_bind(); });

  if (!options.ready_file.empty() && !WriteReadyFile(options.ready_file, http_port, https_port, certs->ca_file, sink->port(),
                                                    options.state_dir, *keys)) {
    std::fprintf(stderr, "kelvane-services: cannot write %s\n", options.ready_file.c_str());
  }
  std::fprintf(stderr, "kelvane-services: http://%s:%d https://%s:%d ca %s analytics tcp 127.0.0.1:%d\n",
               options.bind_address.c_str(), http_port, options.bind_address.c_str(), https_port,
               certs->ca_file.c_str(), sink->port());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  // The flag is set before stopping, so Pause loops in trickling and endless bodies return false
  // and their connections close, letting stop and join finish.
  g_shutting_down = true;
  http.stop();
  https.stop();
  http_thread.join();
  https_thread.join();
  // The sink is stopped only after both servers have stopped, so no handler is still running when
  // it shuts down.
  sink->Stop();
  if (!options.ready_file.empty()) {
    std::error_code ec;
    fs::remove(options.ready_file, ec);
  }
  std::fprintf(stderr, "kelvane-services: stopped (signal %d)\n", sig);
  return 0;
}
