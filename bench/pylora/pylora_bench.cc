// Cost of PyloraClient::Report on the caller's thread (with the installer's own set-up and
// getters, and with getters that return fixed texts), the cost of each installer getter
// alone (labelled with its key), and how many events per second reach a local analytics
// sink. Runs in a temporary sandbox root with its own sink; not a test. Without $DISPLAY the
// screen getters read DRM; run it under xvfb-run to include an X server.
//   pylora_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "analytics_sink.h"
#include "base/settings.h"
#include "installer/installer_events.h"
#include "platform/registry.h"
#include "pylora/pylora_client.h"
#include "pylora/transport_mgr.h"

namespace {
namespace fs = std::filesystem;
using pylora::PyloraClient;

struct Environment {
  fs::path root;
  std::unique_ptr<analytics_sink::AnalyticsSink> sink;
  PyloraClient::Getters installer_getters;
  PyloraClient::Getters fixed_getters;
  installer::LibraryObjects objects;
  std::shared_ptr<PyloraClient> client = objects.analytics;

  Environment() {
    std::string tmpl = (fs::temp_directory_path() / "pylora-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    setenv("KELVANE_ROOT", root.c_str(), 1);
    sink = analytics_sink::StartAnalyticsSink(0, root / "events.db", analytics_sink::Behaviour::kAccept);
    platform::reg::CreateKey(platform::Hive::kLocalMachine, base::settings::kKey);
    platform::reg::SetValue(platform::Hive::kLocalMachine, base::settings::kKey, base::settings::kAnalyticsPort.name,
                            platform::RegValue::Qword(static_cast<uint64_t>(sink->port())));
    for (const auto& [name, value] : sink->keys().Settings())
      platform::reg::SetValue(platform::Hive::kLocalMachine, base::settings::kKey, name, platform::RegValue::String(value));
    // The installer's configuration, common parameters and getters.
    installer::SetupAnalytics(objects);
    installer_getters = client->common_param_getters();
    // The same keys, each returning a fixed text: the client's own cost.
    for (const auto& [key, getter] : installer_getters) {
      std::string value = key + "-value-1.2.3";
      fixed_getters[key] = [value] { return value; };
    }
    client->Report("warm_up", {});  // the first report computes the device id
  }
  ~Environment() {
    installer::ShutdownAnalytics();
    sink->Stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

double ThreadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

Environment& Env() {
  static Environment env;
  return env;
}

const PyloraClient::Params kEventParams = {{"appid", "com.example.app"}, {"apptype", "1"}, {"channel_id", "1001"},
                                           {"build_id", "20240101"}, {"installer_version", "1.0.0.1"},
                                           {"from_source", "web"}, {"new_install", "1"}, {"exp_id", "0"},
                                           {"sdk_product", ""}, {"engine_type", "0"}, {"error_code", "0"},
                                           {"result", "0"}};

void MeasureReport(benchmark::State& state, const PyloraClient::Getters& getters) {
  Environment& env = Env();
  env.client->set_common_param_getters(getters);
  std::vector<double> wall, cpu;
  wall.reserve(100000);
  cpu.reserve(100000);
  for (auto _ : state) {
    double c0 = ThreadCpuMicros();
    auto t0 = std::chrono::steady_clock::now();
    env.client->Report("installer_download_complete", kEventParams);
    wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(ThreadCpuMicros() - c0);
  }
  auto at = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  };
  state.counters["median_us"] = at(wall, 0.5);
  state.counters["p90_us"] = at(wall, 0.9);
  state.counters["p99_us"] = at(wall, 0.99);
  // The caller thread's own CPU time: what Report costs without waiting for other processes.
  state.counters["median_cpu_us"] = at(cpu, 0.5);
}

void BM_ReportWithInstallerGetters(benchmark::State& state) { MeasureReport(state, Env().installer_getters); }
BENCHMARK(BM_ReportWithInstallerGetters)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_ReportWithFixedGetters(benchmark::State& state) { MeasureReport(state, Env().fixed_getters); }
BENCHMARK(BM_ReportWithFixedGetters)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// One installer getter alone, by its position in the getter map (the label names it).
void BM_InstallerGetter(benchmark::State& state) {
  const auto& getters = Env().installer_getters;
  auto it = std::next(getters.begin(), state.range(0));
  state.SetLabel(it->first);
  std::vector<double> wall;
  wall.reserve(2000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(it->second());
    wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(wall.begin(), wall.end());
  state.counters["median_us"] = wall[wall.size() / 2];
}
BENCHMARK(BM_InstallerGetter)->DenseRange(0, 32)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_EventsDeliveredToLocalSink(benchmark::State& state) {
  Environment& env = Env();
  env.client->set_common_param_getters(env.installer_getters);
  const int n = static_cast<int>(state.range(0));
  double total_seconds = 0;
  int64_t total_events = 0;
  for (auto _ : state) {
    uint64_t before = env.sink->events();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) env.client->Report("throughput_event", kEventParams);
    bool all = env.sink->WaitForEvents(before + static_cast<uint64_t>(n), std::chrono::seconds(120));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    if (!all) state.SkipWithError("not every event arrived within 120 s");
    total_seconds += s;
    total_events += n;
  }
  state.counters["events_per_s"] = static_cast<double>(total_events) / total_seconds;
}
BENCHMARK(BM_EventsDeliveredToLocalSink)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
