/*
 * Builds and serves the update service's answer. BuiltAnswer takes the JSON from a fixed answer
 * file, or builds it from the release folder's release.json, filling in each archive's URL, size
 * and MD5. Each request is recorded, and the update behaviour's parameters then rewrite the
 * answer. Answer applies outages, replacement bodies and misbehaving bodies. The routes are
 * registered under every service prefix, and archives are also mounted at /release.
 */
#include "update_routes.h"

#include "bounded_json.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "service_control.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string ReadAll(const fs::path& p) {
  // A file that is missing or unreadable reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "/files/<relative>" when `file` lies under the file server's folder, else "/release/<name>".
std::string ArchivePath(const ServeOptions& o, const fs::path& file) {
  if (!o.files_dir.empty()) {
    std::error_code ec;
    // Both paths are canonicalised, so symlinks and ".." parts do not hide whether the file is
    // inside files_dir. For example, with files_dir /srv/files, /srv/files/r/a.7z gives
    // "/files/r/a.7z" and /opt/rel/a.7z gives "/release/a.7z".
    fs::path rel = fs::relative(fs::weakly_canonical(file, ec), fs::weakly_canonical(o.files_dir, ec), ec);
    if (!ec && !rel.empty() && *rel.begin() != "..") return "/files/" + rel.generic_string();
  }
  return "/release/" + file.filename().string();
}

json ReleaseAnswer(const ServeOptions& o, const httplib::Request& req) {
  json release = ParseBoundedJson(ReadAll(o.release_dir / "release.json"));
  if (!release.is_object()) return json{{"code", 1}, {"msg", "release.json missing or unreadable"}};
  json data{{"version", release.value("version", "1.0.0.0")}, {"components", json::array()}};
  if (release.contains("exp_id")) data["exp_id"] = release["exp_id"];
  for (const json& c : release.value("components", json::array())) {
    // A component without "file" uses its name plus ".7z", so {"name":"core"} points at core.7z in
    // the release folder.
    fs::path file = o.release_dir / c.value("file", c.value("name", std::string()) + ".7z");
    std::error_code ec;
    json comp{{"name", c.value("name", "")},
              {"type", c.value("type", 1)},
              {"version", c.value("version", "1.0.0.0")},
              {"url", SelfBase(req) + ArchivePath(o, file)}};
    // Size and MD5 given in release.json are kept as written. Otherwise they are computed from the
    // archive, and a hash that fails becomes an empty string.
    comp["size"] = c.contains("size") ? c["size"] : json(static_cast<uint64_t>(fs::file_size(file, ec)));
    if (c.contains("md5"))
      comp["md5"] = c["md5"];
    else
      comp["md5"] = base::Md5FileHex(file).value_or("");
    data["components"].push_back(std::move(comp));
  }
  return json{{"code", 0}, {"msg", "success"}, {"data", std::move(data)}};
}

json BuiltAnswer(const ServeOptions& o, const httplib::Request& req) {
  // An answer file wins over a release folder. With neither, the answer is code 1.
  if (!o.update_answer_file.empty()) {
    json j = ParseBoundedJson(ReadAll(o.update_answer_file));
    return j.is_discarded() ? json{{"code", 1}, {"msg", "update answer file unreadable"}} : j;
  }
  if (!o.release_dir.empty()) return ReleaseAnswer(o, req);
  return json{{"code", 1}, {"msg", "no release configured"}};
}

void ApplyParams(const json& p, json& answer) {
  // "code" overrides the code of any answer, including an error answer. The other parameters need
  // an object under "data".
  if (p.contains("code")) answer["code"] = p["code"];
  if (!answer.contains("data") || !answer["data"].is_object()) return;
  json& data = answer["data"];
  if (p.value("empty_components", false)) data["components"] = json::array();
  // Listed keys must be strings. Any other value throws, and the handler's catch then sends the
  // answer as far as it had been changed.
  for (const json& key : p.value("drop_data_keys", json::array())) data.erase(key.get<std::string>());
  if (data.contains("components") && data["components"].is_array()) {
    for (json& c : data["components"])
      for (const json& key : p.value("drop_component_keys", json::array())) c.erase(key.get<std::string>());
  }
}

}  // namespace

void RegisterUpdateRoutes(httplib::Server& server, const ServeOptions& options) {
  for (const char* prefix : kServicePrefixes) {
    std::string pre = prefix;
    server.Post(pre + "/v3/pczeb_client_update", [options, pre](const httplib::Request& req, httplib::Response& res) {
      auto& control = ServiceControl::Instance();
      // Recording comes before reading the behaviour, so the number includes this request when
      // Answer applies fail_first.
      int n = control.Record("update", req, pre);
      ServiceBehaviour b = control.Behaviour("update");
      json answer = BuiltAnswer(options, req);
      try {
        ApplyParams(b.params, answer);
      } catch (const std::exception&) {
      }
      Answer(b, n, answer, res);
    });
  }
  if (!options.release_dir.empty()) server.set_mount_point("/release", options.release_dir.string());
}
