/*
 * Registers the recall and app-detail POST handlers once for each entry of kServicePrefixes. Each
 * handler records the request with ServiceControl and fetches that service's behaviour. It then
 * builds a JSON answer from the parsed body and the behaviour's params and hands it to Answer
 * together with the request's number. Any exception while building becomes an {"error": ...}
 * answer instead of leaving the handler.
 */
#include "content_routes.h"

#include "bounded_json.h"

#include <nlohmann/json.hpp>

#include "service_control.h"

using nlohmann::json;

namespace {

// When the params have no "content", the content is a one-element array holding the group object,
// serialised to text. A "content" param replaces it and must be a string, otherwise get throws and
// the route's catch answers with the error. The request's reqHead.cmd is copied into the fields,
// and empty_queue returns an empty queue whatever else is set.
json RecallAnswer(const json& request, const json& p) {
  json group{{"kivo_number", p.value("kivo_number", json(612034785))},
             {"kivo_group_link", p.value("kivo_group_link", json("https://kivo.example/join/services-stand-in"))}};
  std::string content = p.contains("content") ? p["content"].get<std::string>() : json::array({group}).dump();
  json fields{{"content", content}};
  if (request.is_object() && request.contains("reqHead")) fields["cmd"] = request["reqHead"].value("cmd", "");
  if (p.value("empty_queue", false)) return json{{"queue", json::array()}};
  return json{{"queue", json::array({json{{"items", json::array({json{{"fieldS", fields}}})}}})}};
}

json AppDetailAnswer(const httplib::Request& req, const json& request, const json& p) {
  json apps = json::object();
  std::string pkg = request.is_object() ? request.value("pkg_name", "") : "";
  bool unknown = false;
  // A package counts as unknown if it equals any entry of unknown_packages. An unknown or empty
  // name still gets code 0, but with an empty apps object.
  for (const json& u : p.value("unknown_packages", json::array())) unknown = unknown || u == pkg;
  if (!pkg.empty() && !unknown) {
    apps[pkg] = json{{"pkg_name", pkg},
                     {"app_name", "Demo app " + pkg},
                     {"icon", SelfBase(req) + "/app-icons/" + pkg + ".png"},
                     {"downloader_icon", SelfBase(req) + "/app-icons/" + pkg + "-small.png"},
                     {"game_type", 1},
                     {"developer", "Kelvane demo studio"}};
  }
  return json{{"code", 0}, {"msg", "success"}, {"data", {{"apps", apps}}}};
}

}  // namespace

void RegisterContentRoutes(httplib::Server& server, const ServeOptions&) {
  for (const char* prefix : kServicePrefixes) {
    std::string pre = prefix;
    // The prefix is captured by value, so each registered route records the prefix it was
    // registered under.
    server.Post(pre + "/pczebopen/pczeb_recall", [pre](const httplib::Request& req, httplib::Response& res) {
      auto& control = ServiceControl::Instance();
      int n = control.Record("recall", req, pre);
      ServiceBehaviour b = control.Behaviour("recall");
      json answer;
      try {
        answer = RecallAnswer(ParseBoundedJson(req.body), b.params);
      } catch (const std::exception& e) {
        answer = json{{"error", e.what()}};
      }
      Answer(b, n, answer, res);
    });
    server.Post(pre + "/pc_zeb_client/pczeb_get_app_detail", [pre](const httplib::Request& req, httplib::Response& res) {
      auto& control = ServiceControl::Instance();
      int n = control.Record("app_detail", req, pre);
      ServiceBehaviour b = control.Behaviour("app_detail");
      json answer;
      try {
        answer = AppDetailAnswer(req, ParseBoundedJson(req.body), b.params);
      } catch (const std::exception& e) {
        answer = json{{"error", e.what()}};
      }
      Answer(b, n, answer, res);
    });
  }
}
