// The update-service query: which components make up the current release for this
// machine's channel. Up to 15 attempts over libcurl with a pause after each failed one
// (the "UpdateRetryPauseMs" setting), then one over the fallback transport. Failures are
// recorded in the run configuration (result code 1, 6 or 104, detail codes 0 to 3; 102 when
// the run was stopped between two attempts).
// Blocking; call from a worker thread. Touches only the run configuration's result fields.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "installer/install_hooks.h"
#include "net/update_data.h"

namespace installer {

// The request body for the current run: "guid", "scene" 2, "supply_channel", "oem_type" 0 and
// `env_info`, as compact JSON with keys in ascending order.
std::string BuildClientUpdateRequest(const nlohmann::json& env_info);

// The release's components, or empty when the query failed (result code set). When the
// libcurl attempts fail and the fallback succeeds, the failure they recorded is cleared and
// the answer is returned. `wait` pauses between attempts (default: a plain sleep); when it
// answers false the query ends with result code 102 and no further attempt.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const RetryWait& wait = {});

}  // namespace installer
