// Test helpers around a running kelvane-services: change a service's behaviour, read the
// requests it received and the uploads it kept, and point this process's settings (service
// base URLs, CA file) at it. Header-only; used by the net, localdb and installer_net suites.
#pragma once

#include <httplib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "platform/registry.h"
#include "support/services_process.h"

namespace kvtest {

inline nlohmann::json AdminGet(const ServicesProcess& s, const std::string& path) {
  httplib::Client client("127.0.0.1", s.http_port());
  auto res = client.Get(path.c_str());
  if (!res || res->status != 200) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

inline bool AdminPost(const ServicesProcess& s, const std::string& path, const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", s.http_port());
  auto res = client.Post(path.c_str(), body.dump(), "application/json");
  return res && res->status == 200;
}

// Replaces the behaviour of "update", "policy", "recall", "app_detail" or "upload".
inline bool SetBehaviour(const ServicesProcess& s, const std::string& service, const nlohmann::json& b) {
  return AdminPost(s, "/admin/service/" + service, b);
}
inline nlohmann::json RequestLog(const ServicesProcess& s, const std::string& service) {
  return AdminGet(s, "/admin/service/" + service)["requests"];
}
inline bool ResetServices(const ServicesProcess& s) { return AdminPost(s, "/admin/reset", nlohmann::json::object()); }

inline void SetSetting(const base::settings::StringSetting& setting, const std::string& value) {
  platform::reg::CreateKey(platform::Hive::kLocalMachine, base::settings::kKey);
  platform::reg::SetValue(platform::Hive::kLocalMachine, base::settings::kKey, setting.name,
                          platform::RegValue::String(value));
}
inline void SetSetting(const base::settings::NumberSetting& setting, int64_t value) {
  platform::reg::CreateKey(platform::Hive::kLocalMachine, base::settings::kKey);
  platform::reg::SetValue(platform::Hive::kLocalMachine, base::settings::kKey, setting.name,
                          platform::RegValue::Qword(static_cast<uint64_t>(value)));
}

// This process trusts the services' CA and keys and sends its service requests to them.
inline void UseServices(const ServicesProcess& s) {
  for (const auto& [name, value] : s.key_settings()) SetSetting(base::settings::StringSetting{name, ""}, value);
  SetSetting(base::settings::kCaFile, s.ca_file().string());
  SetSetting(base::settings::kServiceBaseUrl, s.https_base());
  SetSetting(base::settings::kServiceTestBaseUrl, s.https_base() + "/test");
}

}  // namespace kvtest
