/*
 * Links the installer to the product's IPC through the current InstallerIpc. Init registers the
 * process type once. RegisterHandlers wires app-state and install-control packets, and in
 * downloader mode take-over queries, to a weakly held front end. SendInstallStateReport builds one
 * state report from the run's config, records it and broadcasts it.
 */
#include "installer/services/installer_ipc.h"

#include <fmt/format.h>

#include <mutex>

#include "base/current.h"
#include "base/logger.h"
#include "installer/run/global_config.h"
#include "installer/engine/product_locations.h"
#include "ipc/messages.h"
#include "ipc/messenger.h"
#include "ipc/process_types.h"
#include "installer/services/local_stores.h"

namespace installer {
using nlohmann::json;

namespace {
InstallerIpc& Ipc() { return base::Current<InstallerIpc>::Require("InstallerIpc"); }

// The match is exact and case-sensitive; reports with other state names are still sent, only not
// recorded.
bool KnownStateName(const std::string& name) {
  for (const char* n : {"INIT", "active", "paused", "complete", "BeginInstall", "Installing", "Installed", "error",
                        "InstallError", "removed"})
    if (name == n) return true;
  return false;
}
}  // namespace

// Only an unsigned JSON number equal to the channel counts: with channel 7, {"channel_id":7} stops
// the run, while "7", -7, a missing key or non-object data do not.
bool TakeOverQueryStopsRun(const json& data, uint64_t channel_id) {
  if (!data.is_object() || !data.contains("channel_id")) return false;
  const json& id = data["channel_id"];
  return id.is_number_unsigned() && id.get<uint64_t>() == channel_id;
}

std::shared_ptr<IInstallNotify> InstallerIpc::Front() {
  std::lock_guard lk(front_mu_);
  return front_.lock();
}

// The type comes from the config at the first call; a failed ipc::Init is only logged, and later
// calls do nothing.
void InstallerIpc::Init() {
  std::call_once(init_once_, [] {
    int32_t type = Config().install_action == 1 ? ipc::kTypeInstallerDownloader : ipc::kTypeInstaller;
    if (!ipc::Init(type)) KLOG("ipc init failed for type {}", type);
  });
}

void InstallerIpc::Shutdown() {
  std::call_once(shutdown_once_, [] { ipc::Shutdown(); });
}

void InitInstallerIpc() { Ipc().Init(); }
void ShutdownInstallerIpc() { Ipc().Shutdown(); }
void RegisterInstallerHandlers(std::weak_ptr<IInstallNotify> front_end) { Ipc().RegisterHandlers(std::move(front_end)); }

// The front end is replaced on each call, but the handlers register only once. They read the front
// end per packet through Front, so a later call redirects them, and a destroyed front end makes
// them skip delivery.
void InstallerIpc::RegisterHandlers(std::weak_ptr<IInstallNotify> front_end) {
  {
    std::lock_guard lk(front_mu_);
    front_ = std::move(front_end);
  }
  std::call_once(handlers_once_, [this] {
    ipc::RegisterHandler(ipc::kMsgAppState, [this](const ipc::IpcPacketPtr& p) {
      std::string error;
      auto s = ipc::AppState::FromJson(p->data, &error);
      // Unparsable data is logged and answered false; parsed data answers true even when no front
      // end takes it.
      if (!s) {
        KLOG("Json parse error, please check AppState, {}", error);
        return false;
      }
      AppStateRecord r{s->app_id, s->state, s->progress, s->completed_size, s->total_size, s->download_speed,
                       s->is_installing_engine, {}, s->engine_name};
      if (s->app_type) r.app_type = static_cast<int32_t>(*s->app_type);
      if (auto f = Front()) f->OnAppState(r);
      return true;
    });
    ipc::RegisterHandler(ipc::kMsgInstallControl, [this](const ipc::IpcPacketPtr& p) {
      std::string error;
      auto c = ipc::InstallControl::FromJson(p->data, &error);
      if (!c) {
        KLOG("Json parse error, please check InstallCtrl, {}", error);
        return false;
      }
      if (auto f = Front()) f->OnUserInstallCtrl(InstallControlRecord{c->code, c->app_id, c->source});
      return true;
    });
    // Whether this responder exists is fixed by the config at the first registration.
    if (Config().install_action == 1) {
      ipc::RegisterResponder(ipc::kQueryTakeOver, [this](const json& data) -> json {
        auto& cfg = Config();
        // Only a query for this run's channel stops it; this run always has a channel, so a
        // query without one is not meant for it.
        if (TakeOverQueryStopsRun(data, cfg.channel_id)) {
          KLOG("take-over query from a full installer of channel {}", cfg.channel_id);
          if (auto f = Front()) f->OnUserInstallCtrl(InstallControlRecord{2, cfg.app_id, cfg.sdk_product});
        }
        // The answer is always null, so the asking installer learns nothing of the outcome.
        return nullptr;
      });
    }
  });
}

void SendInstallStateReport(const StateReport& report) {
  auto& cfg = Config();
  const bool sdk_flag = cfg.install_action == 1;
  ipc::InstallStateReport r;
  // In SDK mode the name is the prefixed product, otherwise the app id; it is also the key under
  // which the state is recorded.
  r.pkgname = sdk_flag ? "com.pczebsdk.install." + cfg.sdk_product : cfg.app_id;
  r.actual_pkgname = "";
  // Progress of exactly 0 sends an empty percent; other values use six decimals, e.g. 0.5 gives
  // "0.500000".
  r.percent = report.progress != 0 ? fmt::format("{:f}", report.progress) : "";
  r.status = report.state_name;
  r.completed_length = report.completed_length;
  r.total_length = report.total_length;
  r.download_speed = "";
  r.engine_progress = false;
  r.game_type = 0;
  r.installing_market = true;
  r.source = cfg.sdk_product;
  r.notify_source = 2;
  r.recommend_id = cfg.rid;
  json body = r.ToJson();
  // Recording happens before both sends and does not depend on their results.
  if (KnownStateName(report.state_name)) {
    RecordInstallState(r.pkgname, ipc::CompactJson(body));
  }
  auto& m = ipc::Messenger::Current();
  auto global = m.NewPacket(ipc::kTypePczebSdk, ipc::kMsgInstallState, body, false);
  ipc::Send(*global, {ipc::SendNamespace::kGlobal});
  auto local = m.NewPacket(ipc::kTypePczebSdk, ipc::kMsgInstallState, body, false);
  ipc::Send(*local, {ipc::SendNamespace::kLocal});
}

void SendTakeOverQuery(uint64_t channel_id) {
  auto answer = ipc::Query(ipc::kTypeInstallerDownloader, ipc::kQueryTakeOver, json{{"channel_id", channel_id}}, 5000);
  KLOG("take-over query answered: {}", static_cast<int>(answer.result));
}

}  // namespace installer
