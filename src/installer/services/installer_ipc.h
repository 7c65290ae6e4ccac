// The installer's side of the product's messaging: the IPC process type it registers, the
// handlers of the store's app states and install controls (and, for the installer
// downloader, the take-over query), the install state reports to the SDK host (each also
// recorded in the install-state table), and the take-over query an SDK-started full
// installer sends. Handlers run on IPC threads and only call thread-safe front-end entries.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "installer/engine/install_hooks.h"
#include "installer/engine/install_notify.h"

namespace installer {

// The installer's side of one run's messaging: whether its IPC type was registered and
// ended, whether its handlers were registered, and the front end they reach. The process
// object owns it (before the messenger, so that it outlives the handlers' threads) and
// registers it as the current one (base::Current). Safe from any thread.
class InstallerIpc {
 public:
  InstallerIpc() = default;
  InstallerIpc(const InstallerIpc&) = delete;
  InstallerIpc& operator=(const InstallerIpc&) = delete;

  // Registers this process's IPC type (installer downloader when install action is 1), once.
  void Init();
  // Ends the run's messaging (ipc::Shutdown), once.
  void Shutdown();
  // Registers the handlers (once) that reach `front_end` (held weakly; a later call replaces it).
  void RegisterHandlers(std::weak_ptr<IInstallNotify> front_end);

 private:
  std::shared_ptr<IInstallNotify> Front();

  std::once_flag init_once_, shutdown_once_, handlers_once_;
  std::mutex front_mu_;
  std::weak_ptr<IInstallNotify> front_;
};

// The current InstallerIpc's Init, Shutdown and RegisterHandlers; abort without one.
void InitInstallerIpc();
void ShutdownInstallerIpc();
void RegisterInstallerHandlers(std::weak_ptr<IInstallNotify> front_end);

// Sends a state report to the SDK host (global, then local namespace), after recording it in
// the install-state table.
void SendInstallStateReport(const StateReport& report);

// Whether a take-over query's data asks the installer downloader of `channel_id` to stop:
// only when it names that channel.
bool TakeOverQueryStopsRun(const nlohmann::json& data, uint64_t channel_id);

// Asks a downloader-mode installer of the same channel to stop (5 s time-out).
void SendTakeOverQuery(uint64_t channel_id);

}  // namespace installer
