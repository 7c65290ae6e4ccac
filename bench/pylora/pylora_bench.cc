// Cost of PyloraClient::Report on the caller's thread, and how many events per second reach
// a local analytics sink. Runs in a temporary sandbox root with its own sink; not a test.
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
#include "platform/registry.h"
#include "pylora/pylora_client.h"
#include "pylora/transport_mgr.h"

namespace {
namespace fs = std::filesystem;
using pylora::PyloraClient;

struct Environment {
  fs::path root;
  std::unique_ptr<analytics_sink::AnalyticsSink> sink;

  Environment() {
    std::string tmpl = (fs::temp_directory_path() / "pylora-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    setenv("KELVANE_ROOT", root.c_str(), 1);
    sink = analytics_sink::StartAnalyticsSink(0, root / "events.db", analytics_sink::Behaviour::kAccept);
    platform::reg::CreateKey(platform::Hive::kLocalMachine, base::settings::kKey);
    platform::reg::SetValue(platform::Hive::kLocalMachine, base::settings::kKey, base::settings::kAnalyticsPort.name,
                            platform::RegValue::Qword(static_cast<uint64_t>(sink->port())));
    pylora::PyloraConfig config;
    config.app_key = std::string(base::settings::kAnalyticsAppKey.fallback);
    config.storage_dir = (root / "db").string();
    fs::create_directories(config.storage_dir);
    config.use_storage = 1;
    config.uninit_wait_ms = 1000;
    PyloraClient::InitSDK(config);
    // The installer's static common parameters and getters, in number and size: the getters
    // return facts that were gathered once (as the installer's do).
    PyloraClient::set_common_params({{"architecture", "x64"}, {"biz_id", "Kelvane"}, {"cpu_core_number", "8"},
                                     {"logic_cpu_core_number", "16"}, {"windows_manufacturer", "Maker Inc."},
                                     {"guid", PyloraClient::PyloraDeviceId()}, {"locale", "zh-CN"},
                                     {"system_type", "windows"}, {"system_version", "10.0.19045"},
                                     {"physical_memory", "16"}, {"session_id", "0F8C2D9A-1B2C-4D5E-8F90-A1B2C3D4E5F6"},
                                     {"install_source", "web"}, {"cpu_vendor", "Intel"},
                                     {"cpu_model", "Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz"}, {"laptop", "0"},
                                     {"ac_status", "1"}, {"power_strategy", "0"}});
    PyloraClient::Getters getters;
    for (const char* key :
         {"main_version", "vemu_version", "applet_version", "kelvane_version", "image_version", "client_type",
          "hyperv_enable", "vt_enable", "media_channel", "exp_id", "dpi", "screen_inch", "resolution", "imei",
          "login_openid", "login_type", "region", "memory_avail_phys", "graphics_type", "graphics_vendor",
          "opengl_version", "graphics_driver_version", "graphics_driver_publish_date", "graphics_card_count",
          "second_graphics_type", "second_graphics_vendor", "second_graphics_driver_version",
          "second_graphics_driver_publish_date", "vdi_disc_type", "cpu_special_instruction",
          "security_software_type", "q36", "is_system_tray_mode"}) {
      std::string value = std::string(key) + "-value-1.2.3";
      getters[key] = [value] { return value; };
    }
    PyloraClient::set_common_param_getters(getters);
    PyloraClient::Report("warm_up", {});  // the first report computes the device id
  }
  ~Environment() {
    PyloraClient::UninitSDK();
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

void BM_ReportOnCallerThread(benchmark::State& state) {
  Env();
  std::vector<double> wall, cpu;
  wall.reserve(100000);
  cpu.reserve(100000);
  for (auto _ : state) {
    double c0 = ThreadCpuMicros();
    auto t0 = std::chrono::steady_clock::now();
    PyloraClient::Report("installer_download_complete", kEventParams);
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
BENCHMARK(BM_ReportOnCallerThread)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_EventsDeliveredToLocalSink(benchmark::State& state) {
  Environment& env = Env();
  const int n = static_cast<int>(state.range(0));
  double total_seconds = 0;
  int64_t total_events = 0;
  for (auto _ : state) {
    uint64_t before = env.sink->events();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) PyloraClient::Report("throughput_event", kEventParams);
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
