/*
 * Fills the engine's InstallHooks and the front ends' FrontEndHooks with lambdas that forward each
 * hook to a service call, and installs the reporter that the CGI monitor sends its events through.
 * Each assignment replaces any earlier hook. Most lambdas hold no state; count_install owns a
 * shared once_flag, so a second ConnectHooks call would start a fresh flag and allow one more
 * count.
 */
#include "installer/run/wiring.h"

#include <memory>
#include <mutex>

#include "base/logger.h"
#include "base/settings.h"
#include "installer/services/client_update_fetcher.h"
#include "installer/run/global_config.h"
#include "installer/engine/install_hooks.h"
#include "installer/engine/install_wrapper.h"
#include "installer/services/installer_events.h"
#include "installer/services/installer_ipc.h"
#include "installer/services/launch_market.h"
#include "installer/services/local_stores.h"
#include "installer/services/toast.h"
#include "localdb/oem_table.h"
#include "net/cgi_monitor.h"
#include "net/win_http.h"
#include "platform/process.h"

namespace installer {

void ConnectHooks() {
  InstallHooks& h = Hooks();
  h.state_report = [](const StateReport& r) { SendInstallStateReport(r); };
  h.stage_event = [](const StageEventInfo& e) { ReportStageEvent(e); };
  h.request_update_info = [](const RetryWait& wait) { return RequestClientUpdateInfo(wait); };
  h.fallback_download = [](const std::string& url, const std::string& path, const std::function<void(double)>& progress) {
    // Only the HTTP status and error code reach the engine. The response body is dropped.
    net::HttpResponse r = net::WinHttpDownload(url, path, [progress](double percent) { progress(percent); });
    return FallbackDownloadResult{r.http_code, r.error_code()};
  };
  h.load_cached_answer = [](uint64_t channel) -> std::optional<data::ClientUpdateInfo> {
    // The OEM table is opened on each call. When it cannot be opened, loading yields nullopt, and
    // storing or deleting does nothing.
    auto table = OpenOemTable();
    return table ? table->GetClientUpdateInfo(channel) : std::nullopt;
  };
  h.store_cached_answer = [](uint64_t channel, const data::ClientUpdateInfo& info) {
    if (auto table = OpenOemTable()) table->SetClientUpdateInfo(channel, info);
  };
  h.delete_cached_answer = [](uint64_t channel) {
    if (auto table = OpenOemTable()) table->remove(oem::ClientUpdateInfoKey(channel));
  };
  // One count for the run, however many install tasks it runs.
  h.count_install = [once = std::make_shared<std::once_flag>()] { std::call_once(*once, [] { UpdateOemCounter(); }); };
  h.toast = [](const std::string& title, const std::string& text) { ShowToast(title, text); };
  h.stop_downloader_query = [](uint64_t channel) { SendTakeOverQuery(channel); };
  h.step_done = [](std::string_view step) {
    // Stops the whole process only when the kHoldAtStep setting is non-empty and equals the name
    // of the step that just finished. For example, a setting of "unpack" stops the process after
    // the step "unpack".
    const std::string hold = base::settings::Get(base::settings::kHoldAtStep);
    if (hold.empty() || hold != step) return;
    KLOG("holding at step {}", step);
    platform::StopThisProcess();
  };
  net::SetCgiMonitorReporter([](const std::string& code, const net::EventParams& params) {
    // Copies the monitor's params into the installer's EventParams type before reporting.
    ReportEvent(code, EventParams(params.begin(), params.end()));
  });

  FrontEndHooks& f = FrontHooks();
  f.common_action = [](const std::string& state) { ReportCommonAction(state); };
  f.dt_error = [](int32_t code) { ReportError(code); };
  f.pull_up_store = [] { PullUpStore(); };
}

}  // namespace installer
