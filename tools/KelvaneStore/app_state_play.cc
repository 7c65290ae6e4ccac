/*
 * Turns a play description into ordered ipc::AppState records. ParsePlayList splits a comma list,
 * or the word "install", which expands to kInstallSteps, into steps. ParsePlayFile reads a JSON
 * object whose states are such step strings or partial app state objects. Both build each record
 * through MakeAppState from one PlayDefaults, which derives the sizes and speed from the state and
 * its progress. Any bad step stops parsing with nullopt and a message in *error, and no partial
 * list is returned.
 */
#include "app_state_play.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace store {
namespace {

using nlohmann::json;

constexpr double kAppBytes = 104857600;  // the size the stand-in claims for every app

// Accepts only non-empty runs of lowercase letters and underscores, so "App_x", "a1" and "" are
// all rejected.
bool IsStateName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// The states that come after the app's download: their progress is complete.
bool AfterDownload(const std::string& state) {
  // rfind at position 0 is a prefix test, so app_install_start, app_installing,
  // app_install_complete and any other name beginning with app_install count as after the
  // download.
  return state == "app_download_complete" || state.rfind("app_install", 0) == 0;
}

bool ParseFraction(const std::string& text, double* out) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars must consume the whole text, so "0.5x" or " 0.5" fail. The negated range test also
  // rejects NaN, and "1.5" fails the 0..1 bound.
  if (ec != std::errc() || p != text.data() + text.size() || !(v >= 0 && v <= 1)) return false;
  *out = v;
  return true;
}

std::optional<ipc::AppState> ParseStep(const std::string& step, const PlayDefaults& defaults, std::string* error) {
  const size_t colon = step.find(':');
  const std::string name = step.substr(0, colon);
  // Without a colon the whole step is the name and progress is empty. "app_installing:" has a
  // colon with empty text after it, which the check below rejects.
  const std::string progress = colon == std::string::npos ? "" : step.substr(colon + 1);
  if (!IsStateName(name)) {
    *error = "not a state name: \"" + name + "\"";
    return std::nullopt;
  }
  double fraction = 0;
  if (colon != std::string::npos && !ParseFraction(progress, &fraction)) {
    *error = "progress of " + name + " is not a number in 0..1: \"" + progress + "\"";
    return std::nullopt;
  }
  // The step's own progress text is passed on rather than the parsed fraction, so a record keeps
  // the spelling given, e.g. "0.50".
  return MakeAppState(defaults, name, progress);
}

}  // namespace

ipc::AppState MakeAppState(const PlayDefaults& defaults, const std::string& state, const std::string& progress) {
  ipc::AppState s;
  s.app_id = defaults.app_id;
  s.state = state;
  // With empty progress, app_download_complete gets "1" and app_downloading gets "0".
  s.progress = progress.empty() ? (AfterDownload(state) ? "1" : "0") : progress;
  double fraction = 0;
  // A progress that does not parse leaves fraction at 0, so completed_size becomes "0".
  ParseFraction(s.progress, &fraction);
  s.total_size = std::to_string(static_cast<int64_t>(kAppBytes));
  // A rounded share of kAppBytes: progress "0.5" gives half of total_size, and "1" gives all of
  // it.
  s.completed_size = std::to_string(static_cast<int64_t>(std::llround(kAppBytes * fraction)));
  s.download_speed = state == "app_downloading" ? "2097152" : "0";
  s.is_installing_engine = defaults.is_installing_engine;
  s.app_type = defaults.app_type;
  s.engine_name = defaults.engine_name;
  return s;
}

std::optional<std::vector<ipc::AppState>> ParsePlayList(const std::string& list, const PlayDefaults& defaults,
                                                       std::string* error) {
  // "install" is the only keyword; any other text is parsed as steps.
  const std::string steps = list == "install" ? kInstallSteps : list;
  std::vector<ipc::AppState> out;
  size_t start = 0;
  // The loop runs while start <= size so that a trailing empty piece is still parsed. "" gives one
  // empty step, and "a," gives "a" and then "", and both fail as not a state name.
  while (start <= steps.size()) {
    // find returns npos once no comma remains; min clamps that to the end of the text.
    const size_t comma = std::min(steps.find(',', start), steps.size());
    auto state = ParseStep(steps.substr(start, comma - start), defaults, error);
    if (!state) return std::nullopt;
    out.push_back(std::move(*state));
    start = comma + 1;
  }
  return out;
}

std::optional<AppStatePlay> ParsePlayFile(const json& file, PlayDefaults defaults, std::string* error) {
  if (!file.is_object() || !file.contains("states") || !file["states"].is_array() || file["states"].empty()) {
    *error = "a play file is an object with a non-empty \"states\" list";
    return std::nullopt;
  }
  AppStatePlay play;
  // get<> and value() throw when a key has the wrong JSON type, e.g. "app_id": 5. The throw
  // becomes an error message instead of escaping.
  try {
    if (file.contains("app_id")) defaults.app_id = file["app_id"].get<std::string>();
    if (file.contains("app_type")) defaults.app_type = file["app_type"].get<int64_t>();
    if (file.contains("engine_name")) defaults.engine_name = file["engine_name"].get<std::string>();
    if (file.contains("is_installing_engine")) defaults.is_installing_engine = file["is_installing_engine"].get<bool>();
    // A missing key keeps the default of 1000 ms.
    play.pause_ms = file.value("pause_ms", play.pause_ms);
    play.after_url = file.value("after_url", play.after_url);
  } catch (const json::exception& e) {
    *error = std::string("play file: ") + e.what();
    return std::nullopt;
  }
  if (play.pause_ms < 0) {
    *error = "play file: pause_ms must not be negative";
    return std::nullopt;
  }
  for (const json& step : file["states"]) {
    if (step.is_string()) {
      auto state = ParseStep(step.get<std::string>(), defaults, error);
      if (!state) return std::nullopt;
      play.states.push_back(std::move(*state));
      continue;
    }
    if (!step.is_object() || !step.contains("state") || !step["state"].is_string()) {
      *error = "play file: a step is \"state[:progress]\" or an object with a \"state\"";
      return std::nullopt;
    }
    // An object step is first filled from the defaults as if it were a plain state[:progress]
    // step. A progress that is not a string is treated as absent here.
    json full = MakeAppState(defaults, step["state"].get<std::string>(),
                             step.contains("progress") && step["progress"].is_string() ? step["progress"].get<std::string>() : "")
                    .ToJson();
    // update overwrites with every key the step gives, so its own sizes, speed or app_id win over
    // the derived ones.
    full.update(step);
    std::string why;
    // The merged object is validated as a whole, and a rejection is reported with the step's JSON.
    auto state = ipc::AppState::FromJson(full, &why);
    if (!state) {
      *error = "play file: step " + step.dump() + ": " + why;
      return std::nullopt;
    }
    play.states.push_back(std::move(*state));
  }
  return play;
}

}  // namespace store
