// The app states the stand-in store plays to the installer, as the real store reports an
// app it downloads and installs after the hand-off: which states, for which app, and the
// pause between them. A play is read from a short list on the command line
// ("install" or "app_downloading:0.5,app_download_complete,...") or from a JSON file a test
// or the demo writes. Parsing is pure; the records are plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/messages.h"

namespace store {

// What every state of a play has in common unless a step says otherwise.
struct PlayDefaults {
  std::string app_id;
  bool is_installing_engine = false;
  std::optional<int64_t> app_type;
  std::optional<std::string> engine_name;
};

struct AppStatePlay {
  std::vector<ipc::AppState> states;  // sent in this order
  long pause_ms = 1000;               // between two states (and before the first)
  bool after_url = false;             // start once the store was handed a URL
};

// The steps of "install": app_downloading 0.5, app_download_complete, app_install_start,
// app_installing, app_install_complete.
inline constexpr const char* kInstallSteps =
    "app_downloading:0.5,app_download_complete,app_install_start,app_installing,app_install_complete";

// One app state of the play: `state` with `progress` (a fraction 0..1 as text; empty: 1 for
// the states after the download, 0 before), sizes and speed that agree with it.
ipc::AppState MakeAppState(const PlayDefaults& defaults, const std::string& state, const std::string& progress);

// A comma-separated list of "state" or "state:progress" steps; "install" stands for
// kInstallSteps. nullopt (with *error) for an empty list, an empty or malformed state name,
// or a progress that is not a number in 0..1.
std::optional<std::vector<ipc::AppState>> ParsePlayList(const std::string& list, const PlayDefaults& defaults,
                                                       std::string* error);

// A play file: {"app_id": ID, "states": [step, ...], "pause_ms"?: N, "after_url"?: bool,
// "app_type"?: N, "engine_name"?: S, "is_installing_engine"?: bool}, where a step is a list
// entry as above ("app_downloading:0.5") or an app state object whose missing keys come from
// the step's defaults. `defaults` fills what the file leaves out (the command line's app id).
std::optional<AppStatePlay> ParsePlayFile(const nlohmann::json& file, PlayDefaults defaults, std::string* error);

}  // namespace store
