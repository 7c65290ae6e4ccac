// The installer's side of the product's messaging: the IPC process type it registers, the
// handlers of the store's app states and install controls (and, for the installer
// downloader, the take-over query), the install state reports to the SDK host (each also
// recorded in the install-state table), and the take-over query an SDK-started full
// installer sends. Handlers run on IPC threads and only call thread-safe front-end entries.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "installer/engine/install_hooks.h"
#include "installer/engine/install_notify.h"

namespace installer {

// Registers this process's IPC type (installer downloader when install action is 1), once.
void InitInstallerIpc();
void ShutdownInstallerIpc();

// Registers the handlers that reach `front_end` (held weakly).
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
