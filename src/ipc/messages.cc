/*
 * Converts the three message records to and from JSON. Each FromJson rejects a non-object, then
 * reads the keys in a fixed order through Reader. The chain stops at the first missing or mistyped
 * key, and only that key is named in *error. Optional keys are written by ToJson only when set and
 * are read by FromJson only when present, so a record survives a round trip. Finish turns the
 * result of the chain into the returned optional.
 */
#include "ipc/messages.h"

#include <cstdint>

namespace ipc {

using nlohmann::json;

namespace {

// Small typed readers: a missing required key or a wrong type makes the record invalid.
struct Reader {
  // Borrowed, so the Reader must not outlive the JSON it reads; error keeps the text of the last
  // failure.
  const json& j;
  std::string error;

  bool Str(const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return Fail(key);
    *out = it->get<std::string>();
    return true;
  }
  bool Bool(const char* key, bool* out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return Fail(key);
    *out = it->get<bool>();
    return true;
  }
  bool Int(const char* key, int64_t* out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return Fail(key);
    *out = it->get<int64_t>();
    return true;
  }
  // An absent key leaves *out unset and succeeds. A present key of the wrong type fails just as a
  // required one would, so {"app_type": "3"} is rejected rather than ignored.
  template <class T>
  bool Opt(const char* key, std::optional<T>* out) {
    if (!j.contains(key)) return true;
    T v{};
    bool ok;
    if constexpr (std::is_same_v<T, std::string>)
      ok = Str(key, &v);
    else if constexpr (std::is_same_v<T, bool>)
      ok = Bool(key, &v);
    else
      ok = Int(key, &v);
    if (ok) *out = v;
    return ok;
  }
  bool Fail(const char* key) {
    error = std::string("missing or wrong type: ") + key;
    return false;
  }
};

// On failure the partly filled value is discarded and r.error is copied only when the caller
// passed an error pointer.
template <class T>
std::optional<T> Finish(bool ok, T&& value, const Reader& r, std::string* error) {
  if (ok) return std::move(value);
  if (error) *error = r.error;
  return std::nullopt;
}

}  // namespace

json AppState::ToJson() const {
  json j = {{"app_id", app_id},
            {"state", state},
            {"progress", progress},
            {"completed_size", completed_size},
            {"total_size", total_size},
            {"download_speed", download_speed},
            {"is_installing_engine", is_installing_engine}};
  if (app_type) j["app_type"] = *app_type;
  if (engine_name) j["engine_name"] = *engine_name;
  return j;
}

std::optional<AppState> AppState::FromJson(const json& j, std::string* error) {
  if (!j.is_object()) {
    if (error) *error = "not an object";
    return std::nullopt;
  }
  AppState s;
  Reader r{j, {}};
  // The && chain short-circuits. For {"app_id": 5} the error is "missing or wrong type: app_id"
  // and no later key is read.
  bool ok = r.Str("app_id", &s.app_id) && r.Str("state", &s.state) && r.Str("progress", &s.progress) &&
            r.Str("completed_size", &s.completed_size) && r.Str("total_size", &s.total_size) &&
            r.Str("download_speed", &s.download_speed) && r.Bool("is_installing_engine", &s.is_installing_engine) &&
            r.Opt("app_type", &s.app_type) && r.Opt("engine_name", &s.engine_name);
  return Finish(ok, std::move(s), r, error);
}

json InstallControl::ToJson() const {
  json j = {{"code", code}};
  if (app_id) j["app_id"] = *app_id;
  if (source) j["source"] = *source;
  return j;
}

std::optional<InstallControl> InstallControl::FromJson(const json& j, std::string* error) {
  if (!j.is_object()) {
    if (error) *error = "not an object";
    return std::nullopt;
  }
  InstallControl c;
  Reader r{j, {}};
  // Read as int64_t first so that a value outside int32 range is caught. For example, 4294967296
  // fails with "code" instead of wrapping. Any in-range value is accepted, not only the three Code
  // values.
  int64_t code = 0;
  bool ok = r.Int("code", &code) && r.Opt("app_id", &c.app_id) && r.Opt("source", &c.source);
  if (ok && (code < INT32_MIN || code > INT32_MAX)) ok = r.Fail("code");
  // Also runs on failure, but Finish then drops the record.
  c.code = static_cast<int32_t>(code);
  return Finish(ok, std::move(c), r, error);
}

json InstallStateReport::ToJson() const {
  // Top-level keys mix camelCase and snake_case as listed, and progress_info nests its own
  // snake_case keys. FromJson reads exactly these spellings.
  json j = {{"pkgname", pkgname},
            {"actualPkgname", actual_pkgname},
            {"percent", percent},
            {"status", status},
            {"completedLength", completed_length},
            {"totalLength", total_length},
            {"downloadSpeed", download_speed},
            {"engineProgress", engine_progress}};
  if (engine_name) j["engine_name"] = *engine_name;
  if (game_type) j["gameType"] = *game_type;
  if (installing_market) j["installing_market"] = *installing_market;
  if (source) j["source"] = *source;
  if (code) j["code"] = *code;
  if (notify_source) j["notify_source"] = *notify_source;
  if (recommend_id) j["recommend_id"] = *recommend_id;
  if (progress_info)
    j["progress_info"] = {{"percent", progress_info->percent},
                          {"completed_length", progress_info->completed_length},
                          {"total_length", progress_info->total_length},
                          {"download_speed", progress_info->download_speed}};
  if (first_launch) j["first_launch"] = *first_launch;
  return j;
}

std::optional<InstallStateReport> InstallStateReport::FromJson(const json& j, std::string* error) {
  if (!j.is_object()) {
    if (error) *error = "not an object";
    return std::nullopt;
  }
  InstallStateReport s;
  Reader r{j, {}};
  bool ok = r.Str("pkgname", &s.pkgname) && r.Str("actualPkgname", &s.actual_pkgname) &&
            r.Str("percent", &s.percent) && r.Str("status", &s.status) &&
            r.Str("completedLength", &s.completed_length) && r.Str("totalLength", &s.total_length) &&
            r.Str("downloadSpeed", &s.download_speed) && r.Bool("engineProgress", &s.engine_progress) &&
            r.Opt("engine_name", &s.engine_name) && r.Opt("gameType", &s.game_type) &&
            r.Opt("installing_market", &s.installing_market) && r.Opt("source", &s.source) &&
            r.Opt("code", &s.code) && r.Opt("notify_source", &s.notify_source) &&
            r.Opt("recommend_id", &s.recommend_id) && r.Opt("first_launch", &s.first_launch);
  // Checked only after the flat keys passed, so *error names the first flat failure, if there is
  // one.
  if (ok && j.contains("progress_info")) {
    const json& p = j["progress_info"];
    auto uint_at = [&](const char* k, uint64_t* out) {
      auto it = p.find(k);
      // Needs a non-negative integer. A negative number or a fraction such as 10.5 makes
      // progress_info invalid.
      if (it == p.end() || !it->is_number_unsigned()) return false;
      *out = it->get<uint64_t>();
      return true;
    };
    InstallStateReport::ProgressInfo info;
    // Short-circuit keeps uint_at from running unless p is an object. percent may be any number
    // and is read as double.
    ok = p.is_object() && p.contains("percent") && p["percent"].is_number() &&
         uint_at("completed_length", &info.completed_length) && uint_at("total_length", &info.total_length) &&
         uint_at("download_speed", &info.download_speed);
    if (ok) {
      info.percent = p["percent"].get<double>();
      s.progress_info = info;
    } else {
      // ok is already false here; this only records the key for the error text.
      r.Fail("progress_info");
    }
  }
  return Finish(ok, std::move(s), r, error);
}

}  // namespace ipc
