// The update-service query: which components make up the current release for this
// machine's channel. Up to 15 attempts over libcurl with a pause after each failed one
// (the "UpdateRetryPauseMs" setting), then one over the fallback transport. A failure comes
// back as a value (kUpdateServiceUnreachable with detail codes 0 to 3, kUpdateAnswerUnusable,
// kRequestNotSerializable, or kStoppedByUser when the run was stopped between two attempts);
// the run record is left to the caller. Blocking; call from a worker thread. Does not throw.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "installer/engine/install_hooks.h"
#include "net/update_data.h"

namespace installer {

// The request body for the current run: "guid", "scene" 2, "supply_channel", "oem_type" 0 and
// `env_info`, as compact JSON with keys in ascending order.
std::string BuildClientUpdateRequest(const nlohmann::json& env_info);

// The release's components, or the failure. When the libcurl attempts fail and the fallback
// answers, the result is a plain success. `wait` pauses between attempts (default: a plain
// sleep); when it answers false the query ends with kStoppedByUser and no further attempt.
UpdateInfoResult RequestClientUpdateInfo(const RetryWait& wait = {});

}  // namespace installer
