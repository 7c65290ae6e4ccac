// Cost of PyloraClient::Report on the caller's thread (with the installer's own set-up and
// getters, and with getters that return fixed texts), the cost of each installer getter
// alone (labelled with its key), and how many events per second reach a local analytics
// sink. Runs in a temporary sandbox root with its own sink; not a test. Without $DISPLAY the
// screen getters read DRM; run it under xvfb-run to include an X server.
//   pylora_bench [--smoke] [--benchmark_filter=...]
// --smoke: a few iterations of each, for CI; exits non-zero when any benchmark cannot run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "analytics_sink.h"
#include "base/settings.h"
#include "installer/services/installer_events.h"
#include "installer/run/process.h"
#include "platform/registry.h"
#include "pylora/pylora_client.h"
#include "pylora/transport_mgr.h"

namespace {
namespace fs = std::filesystem;
using pylora::PyloraClient;

// A temporary sandbox root, set before anything of the run reads KELVANE_ROOT.
struct SandboxRoot {
  fs::path path;
  SandboxRoot() {
    std::string tmpl = (fs::temp_directory_path() / "pylora-bench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
    setenv("KELVANE_ROOT", path.c_str(), 1);
  }
  ~SandboxRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Environment {
  SandboxRoot root;
  // The run the getters belong to: it owns the locations, configuration and logger they read.
  installer::Process process;
  std::unique_ptr<analytics_sink::AnalyticsSink> sink;
  PyloraClient::Getters installer_getters;
  PyloraClient::Getters fixed_getters;
  installer::LibraryObjects objects;
  std::shared_ptr<PyloraClient> client = objects.analytics;

  Environment() {
    sink = analytics_sink::StartAnalyticsSink(0, root.path / "events.db", analytics_sink::Behaviour::kAccept);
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
  }
};

double ThreadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Made in main, which outlives every benchmark run.
Environment* g_env = nullptr;
Environment& Env() { return *g_env; }

const PyloraClient::Params kEventParams = {{"appid", "com.example.app"}, {"apptype", "1"}, {"channel_id", "1001"},
                                           {"build_id", "20240101"}, {"installer_version", "1.0.0.1"},
                                           {"from_source", "web"}, {"new_install", "1"}, {"exp_id", "0"},
                                           {"sdk_product", ""}, {"engine_type", "0"}, {"error_code", "0"},
                                           {"result", "0"}};

// The median of BM_ReportWithInstallerGetters, and of the fixed getters, for the summary line.
double g_installer_median_us = -1, g_fixed_median_us = -1;

void MeasureReport(benchmark::State& state, const PyloraClient::Getters& getters, double* median_out) {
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
  *median_out = state.counters["median_us"];
  state.counters["p90_us"] = at(wall, 0.9);
  state.counters["p99_us"] = at(wall, 0.99);
  // The caller thread's own CPU time: what Report costs without waiting for other processes.
  state.counters["median_cpu_us"] = at(cpu, 0.5);
}

void BM_ReportWithInstallerGetters(benchmark::State& state) {
  MeasureReport(state, Env().installer_getters, &g_installer_median_us);
}

void BM_ReportWithFixedGetters(benchmark::State& state) {
  MeasureReport(state, Env().fixed_getters, &g_fixed_median_us);
}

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
// Counts the benchmarks that ended in an error, so that --smoke can fail on them.
class ErrorCounter : public benchmark::ConsoleReporter {
 public:
  int errors = 0;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.error_occurred) ++errors;
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--smoke") {
      smoke = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
  Environment env;
  g_env = &env;
  const int64_t reports = smoke ? 50 : 3000, getter_calls = smoke ? 20 : 2000, events = smoke ? 50 : 2000;
  benchmark::RegisterBenchmark("BM_ReportWithInstallerGetters", BM_ReportWithInstallerGetters)
      ->Iterations(reports)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_ReportWithFixedGetters", BM_ReportWithFixedGetters)
      ->Iterations(reports)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_InstallerGetter", BM_InstallerGetter)
      ->DenseRange(0, static_cast<int64_t>(env.installer_getters.size()) - 1)
      ->Iterations(getter_calls)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_EventsDeliveredToLocalSink", BM_EventsDeliveredToLocalSink)
      ->Arg(events)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  ErrorCounter reporter;
  const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_env = nullptr;
  // One line for bench/run-all.sh: the installer's getters against fixed texts.
  if (g_installer_median_us >= 0 && g_fixed_median_us > 0) {
    std::printf("RESULT pylora_report_median ratio=%.2f target=20us kelvane=%.1fus peer=%.1fus(fixed_getters) verdict=%s\n",
                g_installer_median_us / g_fixed_median_us, g_installer_median_us, g_fixed_median_us,
                g_installer_median_us <= 20 ? "met" : "not_met");
  }
  if (ran == 0 || reporter.errors > 0) {
    std::fprintf(stderr, "pylora_bench: %zu benchmarks ran, %d failed\n", ran, reporter.errors);
    return 1;
  }
  return 0;
}
