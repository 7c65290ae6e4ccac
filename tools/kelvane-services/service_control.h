// Run-time behaviour of the maker's service endpoints (update, policy, recall, app_detail,
// upload) and the log of the requests they received. Tests and users change a service's
// behaviour with POST /admin/service/<name> (a JSON object, see README.md) and read what it
// received with GET /admin/service/<name>. Shared by the HTTP and HTTPS servers; every
// member is safe from the servers' worker threads.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "route_module.h"

struct ServiceBehaviour {
  int status = 0;      // "status": every answer (or the first fail_first) has this HTTP status
  int fail_first = 0;  // "fail_first": only the first N requests get `status`; 0 = all
  std::optional<nlohmann::json> answer;     // "answer": this JSON instead of the built one
  std::optional<std::string> answer_text;   // "answer_text": these bytes instead (UTF-8)
  std::string charset;                      // "charset": "gbk" answers in GBK, naming it
  nlohmann::json params = nlohmann::json::object();  // everything else, read by the service
};

class ServiceControl {
 public:
  static ServiceControl& Instance();

  ServiceBehaviour Behaviour(const std::string& service);
  // Replaces the service's behaviour; false with *error for a bad object.
  bool SetBehaviour(const std::string& service, const nlohmann::json& j, std::string* error);
  void Reset();

  // Records a request of `service` and returns its number (1 for the first).
  int Record(const std::string& service, const httplib::Request& req, const std::string& prefix);
  nlohmann::json Log(const std::string& service);

 private:
  std::mutex mu_;
  std::map<std::string, ServiceBehaviour> behaviour_;
  std::map<std::string, nlohmann::json> log_;
};

// The answer of a service request under its behaviour: an outage status when it applies,
// else `built` (or the behaviour's answer), as JSON in UTF-8 or the requested charset.
void Answer(const ServiceBehaviour& b, int request_number, const nlohmann::json& built, httplib::Response& res);

// "https" or "http" and the Host header, for URLs that point back at this server.
std::string SelfBase(const httplib::Request& req);

// The path prefixes of the production ("") and test ("/test") services.
inline constexpr const char* kServicePrefixes[] = {"", "/test"};

// POST/GET /admin/service/<name>, POST /admin/reset.
void RegisterServiceControl(httplib::Server& server, const ServeOptions& options);
