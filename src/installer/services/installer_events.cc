/*
 * Sends the installer's analytics events through the run's analytics client. SetupAnalytics
 * configures the client with fixed common params and per-event getters and hands it to the current
 * RunAnalytics. RunAnalytics also tracks the background reporter tasks, which ShutdownAnalytics
 * waits for before it uninitialises the client. Each Report function fills its own params, adds
 * the run's base params through FillBaseEventParams and passes everything to ReportEvent.
 * ReportEvent drops events until a client is set and sends the first ones from a reporter task.
 * Error codes and details come from the current run record, and durations come from the global
 * config.
 */
#include "installer/services/installer_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/guid.h"
#include "base/logger.h"
#include "base/reg_helpers.h"
#include "base/settings.h"
#include "envinfo/cpuid.h"
#include "envinfo/graphic_info_detector.h"
#include "envinfo/locale_facts.h"
#include "envinfo/memory_facts.h"
#include "envinfo/opengl_demo.h"
#include "envinfo/os_facts.h"
#include "envinfo/power_board.h"
#include "envinfo/screen_facts.h"
#include "envinfo/security_software.h"
#include "envinfo/device_identity.h"
#include "envinfo/virtualization.h"
#include "installer/engine/background_tasks.h"
#include "installer/engine/disk_volumes.h"
#include "installer/run/global_config.h"
#include "installer/run/run_record.h"
#include "installer/engine/product_locations.h"
#include "platform/owned_files.h"
#include "pylora/pylora_client.h"

namespace installer {
using base::reg::kHKCU;
using base::reg::kHKLM;

// Returns a copy taken under the lock, so a caller keeps the client alive while Stop takes it
// away.
std::shared_ptr<pylora::PyloraClient> RunAnalytics::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

// Replaced under the same lock that Stop uses to take the client.
void RunAnalytics::set_client(std::shared_ptr<pylora::PyloraClient> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

base::TaskRunner::TaskId RunAnalytics::StartReporter(std::string name, base::TaskRunner::Body body) {
  // Under the lock, so that Stop never misses a reporter that started before it.
  std::lock_guard lock(mu_);
  const base::TaskRunner::TaskId id = BackgroundTasks().Start(std::move(name), std::move(body));
  if (id != 0) reporters_.push_back(id);
  return id;
}

void RunAnalytics::Stop(std::chrono::milliseconds deadline) {
  // A reporter may start another one (the env_status report's first event), so the list is
  // taken again until it stays empty or the deadline passed.
  const auto until = std::chrono::steady_clock::now() + deadline;
  base::TaskRunner* runner = base::Current<base::TaskRunner>::Get();
  // Without a current task runner, nothing is waited for and only the client is shut down.
  while (runner) {
    std::vector<base::TaskRunner::TaskId> reporters;
    {
      std::lock_guard lock(mu_);
      // Swapping empties the shared list, so reporters that start during the wait go into a fresh
      // list for the next round.
      reporters.swap(reporters_);
    }
    if (reporters.empty()) break;
    for (base::TaskRunner::TaskId id : reporters) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // A negative remainder is clamped to zero, so once the deadline has passed each remaining
      // reporter is waited on for zero milliseconds.
      runner->Wait(id, std::max(left, std::chrono::milliseconds(0)));
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  std::shared_ptr<pylora::PyloraClient> client;
  {
    std::lock_guard lock(mu_);
    client.swap(client_);
  }
  // The client goes with its owner (the process's library objects); its getters hold the
  // screen watch, whose refresher thread runs in libX11.
  if (client) client->UninitSDK();
}

// call_once fixes the answer on the first call. For example, a first call before the product
// exists gives true, and later calls still give true after the install has put the product in
// place.
bool RunAnalytics::NewInstall() {
  std::call_once(new_install_once_, [this] { new_install_ = !ProductLocations::Current().IsProductInstalled(); });
  return new_install_;
}

namespace {

RunAnalytics* Analytics() { return base::Current<RunAnalytics>::Get(); }

std::string Flag(bool b) { return b ? "1" : "0"; }

// Reads only the first line; a missing or unreadable file gives an empty string.
std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// install_ui 1 selects the SDK popup's page id; any other value selects the plain install popup's.
std::string PageId() { return Config().install_ui == 1 ? "popup_sdk_install" : "popup_install"; }

// Dividing by 10000 turns 100-ns units into milliseconds; for example, 35,000,000 gives "3500".
std::string DurationMs() { return std::to_string(Config().duration / 10000); }

// The recorded duration once the run has ended; while it runs, the time since it started.
std::string RunDurationMs() {
  const GlobalConfig& c = Config();
  // A recorded duration wins. When there is no start time either, the recorded value is still
  // returned, so 0 gives "0".
  if (c.duration != 0 || c.start_time == 0) return DurationMs();
  // The current time in 100-ns units since 1970, the unit of start_time. For example, 25,000,000
  // units since the start give "2500". A clock behind the start is clamped to 0.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count() / 100;
  return std::to_string(std::max<int64_t>(0, now - c.start_time) / 10000);
}

// Optional registry numbers are sent as "" when absent; a value that is not a REG_QWORD of 8
// bytes reads as -2, as the product's number reader's fallback.
std::string OptionalNumber(base::reg::Hive hive, const std::string& key, const char* name) {
  auto v = platform::reg::GetValue(hive, key, name);
  if (!v) return "";
  if (v->type != platform::kRegQword || v->data.size() != 8) return "-2";
  return std::to_string(static_cast<int64_t>(*v->AsNumber()));
}

// Maps each parameter name to a function the client calls for a fresh value. The shared pointers
// are captured by value, so the scans, screen watch, detector and identity live as long as the
// getters do.
pylora::PyloraClient::Getters Getters(std::shared_ptr<envinfo::BackgroundScans> scans,
                                     std::shared_ptr<envinfo::ScreenWatch> screen,
                                     std::shared_ptr<envinfo::GraphicInfoDetector> graphics,
                                     std::shared_ptr<envinfo::DeviceIdentity> identity) {
  // The lambdas capture the current ProductLocations by reference, so that object must outlive the
  // client's getters.
  auto& loc = ProductLocations::Current();
  // Returns the raw detector pointer; the copy of `graphics` inside gid keeps the detector alive.
  auto gid = [graphics] { return graphics.get(); };
  // "q36" asks the identity library once for the client's life, whatever it answers.
  struct OnceText {
    std::once_flag once;
    std::string value;
  };
  // State shared by copies of the vdi_disc_type getter: the image folder, found once, and the
  // cache that QueryVdiImageDiscType keeps between calls.
  struct VdiDisc {
    std::once_flag image_dir_once;
    std::filesystem::path image_dir;
    VdiDiscTypeCache disc_type;
  };
  // The cache is held by a shared pointer, so copies of the getter share one once-only answer.
  // Without an identity object the answer stays empty.
  auto q36 = [identity, cache = std::make_shared<OnceText>()] {
    std::call_once(cache->once, [&] {
      if (identity) cache->value = identity->Query(*envinfo::GetProductFacts());
    });
    return cache->value;
  };
  return {
      {"main_version", [&loc] { return loc.ProductVersion(); }},
      {"vemu_version", [&loc] { return loc.KindVersion(kComponentBox); }},
      {"applet_version", [&loc] { return loc.KindVersion(kComponentFennrun); }},
      {"kelvane_version", [&loc] { return loc.KindVersion(kComponentStore); }},
      {"image_version", [&loc] { return loc.KindVersion(kComponentImage); }},
      {"client_type", [&loc] { int64_t t = loc.ClientType(); return t == -1 ? std::string() : std::to_string(t); }},
      {"hyperv_enable", [&loc] { return OptionalNumber(kHKLM, loc.ProductKey(), "HyperVState"); }},
      {"vt_enable", [&loc] { return OptionalNumber(kHKLM, loc.ProductKey(), "VtState"); }},
      {"media_channel", [&loc] { return std::to_string(loc.ChannelId()); }},
      {"exp_id", [&loc] { return base::reg::ReadString(kHKLM, loc.ProductKey(), "ExperimentId", "0"); }},
      {"dpi", [screen] { return envinfo::QueryDpiScale(*screen); }},
      {"screen_inch", [screen] { return envinfo::QueryScreenInches(*screen); }},
      {"resolution", [screen] { return envinfo::QueryScreenResolution(*screen); }},
      {"imei", [] { return std::string(); }},
      {"login_openid", [] { return std::string(); }},
      {"login_type", [] { return std::string(); }},
      {"region", [] { return std::string("CN"); }},
      {"memory_avail_phys", [] { return envinfo::QueryAvailableMemoryText(); }},
      {"graphics_type", [gid] { return gid()->opengl_renderer(); }},
      {"graphics_vendor", [gid] { return gid()->vendor_class(); }},
      {"opengl_version", [gid] { return gid()->opengl_version(); }},
      {"graphics_driver_version", [gid] { return gid()->driver_version(); }},
      {"graphics_driver_publish_date", [gid] { return gid()->driver_publish_date(); }},
      {"graphics_card_count", [gid] { return std::to_string(gid()->card_count()); }},
      {"second_graphics_type", [gid] { return gid()->second_renderer(); }},
      {"second_graphics_vendor", [gid] { return gid()->second_vendor(); }},
      {"second_graphics_driver_version", [gid] { return gid()->second_driver_version(); }},
      {"second_graphics_driver_publish_date", [gid] { return gid()->second_driver_publish_date(); }},
      {"vdi_disc_type", [&loc, vdi = std::make_shared<VdiDisc>()] {
         // The folder only feeds the client's one refresh of the disc type, so it is found
         // (and created) once, not on every event.
         std::call_once(vdi->image_dir_once, [&] { vdi->image_dir = loc.KindInstallDir(kComponentImage); });
         return std::to_string(QueryVdiImageDiscType(vdi->image_dir, vdi->disc_type));
       }},
      {"cpu_special_instruction", [] { return envinfo::QueryCpuSpecialInstructions(); }},
      {"security_software_type", [scans] { return std::to_string(scans->QuerySecuritySoftwareType()); }},
      {"q36", q36},
      {"is_system_tray_mode", [&loc] { return std::to_string(base::reg::ReadNumber(kHKCU, loc.KeyPath(kComponentStore), "is_system_tray_mode", -1)); }},
  };
}

// An empty element leaves element_id out, so card-level events carry only page_id and card_id.
void AddUiFields(EventParams& p, const std::string& card, const std::string& element) {
  p["page_id"] = PageId();
  p["card_id"] = card;
  if (!element.empty()) p["element_id"] = element;
}

}  // namespace

// Params that stay fixed and are set once as the client's common params. session_id is a new GUID
// on each call. The manufacturer is the first line of the DMI vendor file, or empty when that file
// cannot be read.
EventParams StaticCommonParams(envinfo::BackgroundScans& scans) {
  auto& loc = ProductLocations::Current();
  auto cpu = envinfo::QueryCpuBrand();
  auto power = envinfo::QueryPowerStatus();
  EventParams p;
  p["architecture"] = envinfo::QueryArchitecture();
  p["biz_id"] = "Kelvane";
  p["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  p["logic_cpu_core_number"] = std::to_string(envinfo::QueryLogicalProcessorCount());
  p["windows_manufacturer"] = FirstLine("/sys/class/dmi/id/sys_vendor");
  p["guid"] = pylora::PyloraClient::PyloraDeviceId();
  p["locale"] = envinfo::QueryLocale();
  p["system_type"] = "linux";
  p["system_version"] = envinfo::QueryOsVersion();
  p["physical_memory"] = std::to_string(envinfo::QueryPhysicalMemoryGb());
  p["session_id"] = base::NewGuid(/*with_braces=*/false);
  p["install_source"] = base::reg::ReadString(kHKLM, loc.ProductKey(), "InstallSource");
  p["cpu_vendor"] = envinfo::CpuVendorText(cpu.vendor);
  p["cpu_model"] = cpu.brand;
  p["laptop"] = std::to_string(power.laptop);
  p["ac_status"] = std::to_string(power.ac_status);
  p["power_strategy"] = "0";
  p["opengl_demo_enable"] = std::to_string(scans.QueryOpenGlDemoResult());
  return p;
}

// Does nothing unless the client, scans, screen watch and detector are all present and a
// RunAnalytics is current; the identity object may be missing.
void SetupAnalytics(const LibraryObjects& objects) {
  std::shared_ptr<pylora::PyloraClient> client = objects.analytics;
  if (!client || !objects.scans || !objects.screen || !objects.graphics) return;
  RunAnalytics* analytics = Analytics();
  if (!analytics) return;
  auto& loc = ProductLocations::Current();
  // Fixes the new-install answer here, at setup, before any event asks for it.
  analytics->NewInstall();
  pylora::PyloraConfig config;
  config.app_key = base::settings::Get(base::settings::kAnalyticsAppKey);
  config.uploader_type = 1;
  // Debug is on only when the registry value equals 1; a missing value reads as 0.
  config.debug = base::reg::ReadNumber(kHKLM, loc.ProductKey(), "DEV_enable_pylora_debug", 0) == 1;
  // The event store keeps what could not be uploaded for the next run; its folder holds the
  // events of this user only.
  const std::filesystem::path db_dir = loc.DataPath() / "db";
  auto made = platform::EnsureOwnerOnlyDir(db_dir);
  if (!made.ok()) KLOG("analytics event store folder refused: {}", made.message);
  config.storage_dir = db_dir.string();
  // When the owner-only folder could not be made, storage is switched off, although the path is
  // still passed.
  config.use_storage = made.ok() ? 1 : 0;
  config.uninit_wait_ms = 1000;
  auto statics = StaticCommonParams(*objects.scans);
  client->InitSDK(config);
  client->set_common_params(statics);
  client->set_common_param_getters(Getters(objects.scans, objects.screen, objects.graphics, objects.identity));
  // ReportEvent sees a client only from here on; events reported before this point are dropped.
  analytics->set_client(std::move(client));
  // The callback starts the virtualization record as a tracked reporter, so Stop waits for it. It
  // holds the detector and identity by shared pointer.
  analytics->OnceVirtualizationRecord([analytics, graphics = objects.graphics, identity = objects.identity] {
    analytics->StartReporter("virtualization record", [graphics, identity](std::stop_token stop) {
      envinfo::RecordVirtualizationState(*graphics, identity.get(), stop);
    });
  });
}

// Without a current RunAnalytics there is nothing to stop.
void ShutdownAnalytics(std::chrono::milliseconds deadline) {
  if (RunAnalytics* analytics = Analytics()) analytics->Stop(deadline);
}

// Without a current RunAnalytics or a client, the event is dropped. Until a reporter has finished
// sending one event, each event is sent from a new reporter task, and the lambda holds copies of
// the code and params. After that, events are reported on the calling thread.
void ReportEvent(const std::string& event_code, const EventParams& params) {
  RunAnalytics* analytics = Analytics();
  std::shared_ptr<pylora::PyloraClient> client = analytics ? analytics->client() : nullptr;
  if (!client) return;
  if (!analytics->background_done()) {
    auto id = analytics->StartReporter("first event", [analytics, client, event_code, params](std::stop_token) {
      client->Report(event_code, params, pylora::kNormal);
      analytics->set_background_done();
    });
    if (id != 0) return;  // else the process is ending: report here
  }
  client->Report(event_code, params, pylora::kNormal);
}

// Adds the run's fixed params from the global config. new_install comes from RunAnalytics' cached
// answer, or is asked anew when no RunAnalytics is current.
void FillBaseEventParams(EventParams& p) {
  auto& c = Config();
  RunAnalytics* analytics = Analytics();
  const bool new_install =
      analytics ? analytics->NewInstall() : !ProductLocations::Current().IsProductInstalled();
  p["appid"] = c.app_id;
  p["apptype"] = std::to_string(c.app_type);
  p["channel_id"] = std::to_string(c.channel_id);
  p["build_id"] = std::to_string(c.build_id);
  p["installer_version"] = c.version;
  p["from_source"] = c.report_source;
  p["new_install"] = Flag(new_install);
  p["exp_id"] = c.experiment_id;
  p["sdk_product"] = c.sdk_product;
  p["engine_type"] = std::to_string(c.engine_type);
  // A repair's events are those of an install, marked.
  if (c.repair) p["repair"] = "1";
}

namespace {
// Pairs the current run record's code with the caller's result text.
void ReportResult(const char* code, const std::string& result) {
  EventParams p{{"error_code", std::to_string(ToInt(CurrentRunRecord().code()))}, {"result", result}};
  FillBaseEventParams(p);
  ReportEvent(code, p);
}
}  // namespace

// The unsigned cast folds the range test into one compare. States 2, 3 and 4 give 0 to 2 and count
// as download failures. State 1 wraps to a huge value and, like state 5, counts as an install
// failure.
void ReportStageFailure(int state, const std::string& result) {
  ReportResult(static_cast<unsigned>(state - 2) < 3u ? "installer_download_complete" : "installer_install_complete", result);
}

// Start events carry only the base params. Complete events add the record's code and a result: "0"
// for success, "-2" when stopped by the user, "-1" for anything else.
void ReportStageEvent(const StageEventInfo& info) {
  switch (info.event) {
    case StageEvent::kDownloadStart:
    case StageEvent::kInstallStart: {
      EventParams p;
      FillBaseEventParams(p);
      ReportEvent(info.event == StageEvent::kDownloadStart ? "installer_download_start" : "installer_install_start", p);
      break;
    }
    case StageEvent::kDownloadComplete:
    case StageEvent::kInstallComplete: {
      const char* code = info.event == StageEvent::kDownloadComplete ? "installer_download_complete" : "installer_install_complete";
      ReportResult(code, info.result == InstallResult::kSuccess         ? "0"
                         : info.result == InstallResult::kStoppedByUser ? "-2"
                                                                        : "-1");
      break;
    }
  }
}

void ReportLaunchStore(bool launched, const std::string& protocol) {
  EventParams p{{"result", Flag(launched)}, {"protocol", protocol}};
  FillBaseEventParams(p);
  ReportEvent("installer_launch_store", p);
}

void ReportSelfUpdateStep(int step, int result) {
  EventParams p{{"update_step", std::to_string(step)}, {"result", std::to_string(result)}};
  FillBaseEventParams(p);
  ReportEvent("installer_update", p);
}

void ReportCommonAction(const std::string& state) {
  EventParams p{{"state", state}};
  FillBaseEventParams(p);
  ReportEvent("common_action", p);
}

// Reports with the run record's current code.
void ReportError() { ReportError(ToInt(CurrentRunRecord().code())); }

void ReportError(int32_t error_code) {
  // All fields come from one copied snapshot rather than separate reads of the record.
  const RunRecord::Snapshot c = CurrentRunRecord().Copy();
  EventParams p{{"page_id", PageId()},
                {"card_id", "installing_card"},
                {"current_component", c.current_component},
                {"error_code", std::to_string(error_code)},
                {"detail_code_0", std::to_string(c.details[0])},
                {"detail_code_1", std::to_string(c.details[1])},
                {"detail_code_2", std::to_string(c.details[2])},
                {"detail_code_3", std::to_string(c.details[3])},
                {"error_message", c.message},
                {"error_message_1", c.message_1},
                {"error_message_2", c.message_2},
                {"duration_time", DurationMs()}};
  FillBaseEventParams(p);
  ReportEvent("dt_error", p);
}

// The env-status library gets the executable name and sends each of its events through
// ReportEvent.
void ReportEnvStatusEvent() {
  envinfo::ReportEnvStatus("KelvaneInstaller.exe", [](const std::string& code, const std::map<std::string, std::string>& params) {
    ReportEvent(code, params);
  });
}

// Runs the env-status report on a tracked reporter so that Stop waits for it; nothing happens
// without a current RunAnalytics.
void StartEnvStatusReport() {
  if (RunAnalytics* analytics = Analytics()) analytics->StartReporter("env_status", [](std::stop_token) { ReportEnvStatusEvent(); });
}

// Ending the installing card also reports the record's code and the recorded duration.
void ReportElementExposure(bool start, const std::string& card, const std::string& element, EventParams params) {
  AddUiFields(params, card, element);
  if (!start && card == "installing_card") {
    params["error_code"] = std::to_string(ToInt(CurrentRunRecord().code()));
    params["duration_time"] = DurationMs();
  }
  FillBaseEventParams(params);
  ReportEvent(start ? "dt_imp" : "dt_imp_end", params);
}

// Each known card reports one exposure per element. legacy takes the automatic flag for elements
// marked so. fixed_legacy forces a value and is applied afterwards, so it wins. setup tells
// whether the matching option is enabled. The SDK UI has its own lists, and a card without a list
// reports nothing.
void ReportCardExposure(bool start, const std::string& card, bool automatic) {
  auto& c = Config();
  const std::string legacy = Flag(automatic);
  auto setup = [](bool on) { return on ? std::string("enable") : std::string("disable"); };
  struct Element {
    std::string id;
    bool legacy;
    std::optional<std::string> setup;
    std::optional<std::string> fixed_legacy;
  };
  std::vector<Element> list;
  const bool sdk = c.install_ui == 1;
  // For example, ending the plain UI's start card automatically sends six dt_imp_end events, each
  // with legacy "1". Among them, authorize_option carries setup "enable" when auto_authorize is
  // nonzero.
  if (!sdk && card == "install_start_card") {
    list = {{"close_btn", true, {}, {}}, {"mini_btn", true, {}, {}}, {"install_btn", true, {}, {}},
            {"authorize_option", true, setup(c.auto_authorize != 0), {}}, {"terms_label", true, {}, {}},
            {"expand_btn", true, {}, {}}};
  } else if (!sdk && card == "custom_install_card") {
    list = {{"browse_btn", false, {}, {}},
            {"start_menu_option", false, setup(c.create_start_menu_link != 0), {}},
            {"desktop_link_option", false, setup(c.create_desktop_link != 0), {}},
            {"auto_start_option", false, setup(c.auto_start_market != 0), {}}};
  } else if (!sdk && card == "installing_card") {
    list = {{"close_btn", false, {}, "0"}, {"mini_btn", false, {}, "0"}, {"feedback_icon", false, {}, {}},
            {"feedback_label", false, {}, {}}};
  } else if (!sdk && card == "install_complete_card") {
    list = {{"close_btn", true, {}, {}}, {"mini_btn", true, {}, {}}, {"complete_btn", true, {}, {}}};
  } else if (sdk && card == "install_start_card") {
    list = {{"install_btn", true, {}, {}}, {"cancel_btn", true, {}, {}},
            {"authorize_option", true, setup(c.auto_authorize != 0), {}}, {"terms_label", true, {}, {}}};
  } else if (sdk && card == "installing_card") {
    list = {{"none_element", false, {}, {}}};
  }
  for (auto& e : list) {
    EventParams p;
    if (e.legacy) p["legacy"] = legacy;
    if (e.fixed_legacy) p["legacy"] = *e.fixed_legacy;
    if (e.setup) p["setup"] = *e.setup;
    ReportElementExposure(start, card, e.id, p);
  }
}

void ReportClick(const std::string& card, const std::string& element, EventParams params) {
  AddUiFields(params, card, element);
  FillBaseEventParams(params);
  ReportEvent("dt_clck", params);
}

// legacy is written into params before the UI fields, so any legacy the caller passed is replaced
// by `automatic`.
void ReportClick(const std::string& card, const std::string& element, EventParams params, bool automatic) {
  params["legacy"] = Flag(automatic);
  ReportClick(card, element, std::move(params));
}

// Sends one exposure per element, each with the source card and the current code. Only
// install_feedback_tip_card has its own element set; every other dialog uses the
// close/confirm/cancel set.
void ReportDialogExposure(bool start, const std::string& dialog_card, const std::string& source_card) {
  std::vector<std::string> elements = dialog_card == "install_feedback_tip_card"
                                          ? std::vector<std::string>{"close_btn", "joinkivo_btn", "forum_btn"}
                                          : std::vector<std::string>{"close_btn", "confirm_btn", "cancel_btn"};
  for (auto& e : elements) {
    EventParams p{{"source_card_id", source_card}, {"error_code", std::to_string(ToInt(CurrentRunRecord().code()))}};
    AddUiFields(p, dialog_card, e);
    FillBaseEventParams(p);
    ReportEvent(start ? "dt_imp" : "dt_imp_end", p);
  }
}

void ReportDialogClick(const std::string& dialog_card, const std::string& element, const std::string& source_card,
                       EventParams params) {
  params["source_card_id"] = source_card;
  params["error_code"] = std::to_string(ToInt(CurrentRunRecord().code()));
  // Confirming the quit may happen while the run still goes on, so this click takes the running
  // duration instead of the recorded one.
  if (dialog_card == "quit_install_card" && element == "confirm_btn") params["duration_time"] = RunDurationMs();
  ReportClick(dialog_card, element, std::move(params));
}

std::string ErrorCodeText() { return CurrentRunRecord().ResultCodeText(); }

}  // namespace installer
