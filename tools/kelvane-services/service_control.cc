#include "service_control.h"

#include "bounded_json.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace {

std::string Encode(const std::string& utf8, const std::string& charset) {
  iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  std::string out;
  std::vector<char> buf(4096);
  char* in = const_cast<char*>(utf8.data());
  size_t left = utf8.size();
  while (left > 0) {
    char* dst = buf.data();
    size_t room = buf.size();
    size_t r = iconv(cd, &in, &left, &dst, &room);
    out.append(buf.data(), buf.size() - room);
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      out.push_back('?');
      ++in;
      --left;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

ServiceControl& ServiceControl::Instance() {
  static ServiceControl control;
  return control;
}

ServiceBehaviour ServiceControl::Behaviour(const std::string& service) {
  std::lock_guard<std::mutex> lock(mu_);
  return behaviour_[service];
}

bool ServiceControl::SetBehaviour(const std::string& service, const nlohmann::json& j, std::string* error) {
  if (!j.is_object()) {
    *error = "behaviour must be a JSON object";
    return false;
  }
  ServiceBehaviour b;
  try {
    for (auto& [key, value] : j.items()) {
      if (key == "status")
        b.status = value.get<int>();
      else if (key == "fail_first")
        b.fail_first = value.get<int>();
      else if (key == "answer")
        b.answer = value;
      else if (key == "answer_text")
        b.answer_text = value.get<std::string>();
      else if (key == "charset")
        b.charset = value.get<std::string>();
      else
        b.params[key] = value;
    }
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  behaviour_[service] = std::move(b);
  return true;
}

void ServiceControl::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  behaviour_.clear();
  log_.clear();
}

int ServiceControl::Record(const std::string& service, const httplib::Request& req, const std::string& prefix) {
  nlohmann::json entry{{"path", req.path}, {"prefix", prefix}, {"method", req.method}};
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : req.headers) headers[name] = value;
  entry["headers"] = headers;
  if (!req.is_multipart_form_data()) {
    nlohmann::json body = ParseBoundedJson(req.body);
    entry["body"] = body.is_discarded() ? nlohmann::json("(not JSON, " + std::to_string(req.body.size()) + " bytes)") : body;
  }
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::json& log = log_[service];
  if (!log.is_array()) log = nlohmann::json::array();
  log.push_back(std::move(entry));
  return static_cast<int>(log.size());
}

nlohmann::json ServiceControl::Log(const std::string& service) {
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::json log = log_.count(service) ? log_[service] : nlohmann::json::array();
  return {{"count", log.size()}, {"requests", log}};
}

void Answer(const ServiceBehaviour& b, int request_number, const nlohmann::json& built, httplib::Response& res) {
  if (b.status != 0 && (b.fail_first == 0 || request_number <= b.fail_first)) {
    res.status = b.status;
    res.set_content("{\"error\":\"service unavailable on request\"}", "application/json");
    return;
  }
  std::string text = b.answer_text ? *b.answer_text : (b.answer ? *b.answer : built).dump();
  if (!b.charset.empty()) {
    res.set_content(Encode(text, b.charset), "application/json; charset=" + b.charset);
  } else {
    res.set_content(text, "application/json; charset=utf-8");
  }
}

std::string SelfBase(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  return std::string(req.ssl ? "https" : "http") + "://" + host;
}

void RegisterServiceControl(httplib::Server& server, const ServeOptions&) {
  server.Post(R"(/admin/service/([a-z_]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    nlohmann::json j = ParseBoundedJson(req.body);
    if (j.is_discarded() || !ServiceControl::Instance().SetBehaviour(req.matches[1], j, &error)) {
      res.status = 400;
      res.set_content(error.empty() ? "body is not JSON" : error, "text/plain");
      return;
    }
    res.set_content("{\"ok\":true}", "application/json");
  });
  server.Get(R"(/admin/service/([a-z_]+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(ServiceControl::Instance().Log(req.matches[1]).dump(), "application/json");
  });
  server.Post("/admin/reset", [](const httplib::Request&, httplib::Response& res) {
    ServiceControl::Instance().Reset();
    res.set_content("{\"ok\":true}", "application/json");
  });
}
