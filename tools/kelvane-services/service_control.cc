/*
 * Keeps each service's configured behaviour and the log of its requests in one process-wide
 * ServiceControl, and turns a behaviour into an HTTP answer. A service handler first calls Record,
 * which returns the request's number. It then reads a copy of the behaviour with Behaviour and
 * hands both, with its own built JSON, to Answer. Answer chooses an outage status, a replacement
 * body, a misbehaving body or a re-encoded body, in that order. The admin routes change the
 * behaviour, read the log and clear both, all under the same mutex.
 */
#include "service_control.h"

#include "bounded_json.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

// If iconv cannot open the charset, the UTF-8 text is returned unchanged. Output is converted
// through a 4 KiB buffer: E2BIG only means the buffer is full, so the loop drains it and goes on.
// Any other failure emits '?' and skips one input byte, so a character with no mapping costs one
// '?' per byte it takes in UTF-8.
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

// Waits `d` unless the services stop or the client went away; false then.
bool Pause(std::chrono::milliseconds d, httplib::DataSink& sink) {
  // Polls at most every 20 ms, so a stop or a closed client is noticed within about 20 ms, not
  // only at the end of `d`.
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (ShuttingDown() || !sink.is_writable()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
  return !ShuttingDown();
}

// The misbehaving bodies of a service answer: "trickle_length" (a Content-Length that big,
// then one byte every "trickle_interval_ms"), "endless" (a chunked body that never ends, at
// "endless_rate" bytes/s when given) and "pad_to" (the answer followed by blanks up to that
// many bytes: still valid JSON). False when none is asked for.
bool MisbehavingBody(const nlohmann::json& params, const std::string& text, const std::string& type,
                     httplib::Response& res) {
  // Reads 0 for a key that is missing or not an integer, which turns the option off (or sets the
  // interval to its 1 ms floor). Trickle is checked before endless, and endless before pad_to, so
  // only the first one requested applies.
  auto number = [&](const char* key) -> int64_t {
    const auto it = params.find(key);
    return it != params.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  // The lambdas run later on the worker thread and may outlive this call, so they share the text
  // through a shared_ptr.
  auto bytes = std::make_shared<std::string>(text);
  if (const int64_t length = number("trickle_length"); length > 0) {
    const auto interval = std::chrono::milliseconds(std::max<int64_t>(1, number("trickle_interval_ms")));
    // The provider is called once per byte, for offsets up to `length`. Past the text it sends
    // blanks, and a length shorter than the text cuts it off. For example, text "{}" with
    // trickle_length 5 and interval 100 sends '{' at once and '}' after 100 ms, then three blanks
    // 100 ms apart.
    res.set_content_provider(static_cast<size_t>(length), type.c_str(),
                             [bytes, interval](size_t offset, size_t, httplib::DataSink& sink) {
                               const char c = offset < bytes->size() ? (*bytes)[offset] : ' ';
                               if (offset > 0 && !Pause(interval, sink)) return false;
                               return sink.write(&c, 1);
                             });
    return true;
  }
  if (params.value("endless", false)) {
    const int64_t rate = number("endless_rate");
    // The provider never marks the body done, so the first chunk is the whole text and each later
    // call adds 64 KiB of blanks. The pause is 65536*1000/rate ms, so endless_rate 65536 gives one
    // chunk a second, and a rate of 0 sends chunks without pausing.
    res.set_chunked_content_provider(type.c_str(), [bytes, rate](size_t offset, httplib::DataSink& sink) {
      static const std::string kBlank(64 * 1024, ' ');
      if (rate > 0 && offset > 0 &&
          !Pause(std::chrono::milliseconds(static_cast<int64_t>(kBlank.size()) * 1000 / rate), sink))
        return false;
      if (offset == 0) return sink.write(bytes->data(), bytes->size());
      return sink.write(kBlank.data(), kBlank.size());
    });
    return true;
  }
  // Padding applies only when pad_to exceeds the text size. The provider sends whatever is left of
  // the text from `offset`, then up to 64 KiB of blanks a call until httplib has pad_to bytes.
  if (const int64_t pad_to = number("pad_to"); pad_to > static_cast<int64_t>(text.size())) {
    res.set_content_provider(static_cast<size_t>(pad_to), type.c_str(),
                             [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string kBlank(64 * 1024, ' ');
                               if (offset < bytes->size())
                                 return sink.write(bytes->data() + offset, bytes->size() - offset);
                               return sink.write(kBlank.data(), std::min(length, kBlank.size()));
                             });
    return true;
  }
  return false;
}

}  // namespace

ServiceControl& ServiceControl::Instance() {
  static ServiceControl control;
  return control;
}

// operator[] inserts a default entry for an unknown service, so an unconfigured service gets
// status 0, no replacement answer and empty params. The copy is taken under the lock, so later
// SetBehaviour calls do not change what a running handler sees.
ServiceBehaviour ServiceControl::Behaviour(const std::string& service) {
  std::lock_guard<std::mutex> lock(mu_);
  return behaviour_[service];
}

// Builds a fresh ServiceBehaviour, so any key left out of `j` falls back to its default, not to
// its previous value. A wrong JSON type for a known key throws nlohmann's type_error, whose
// message becomes *error, and the stored behaviour is left untouched.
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
  // The lock is taken only after parsing, so a failed parse never holds it.
  std::lock_guard<std::mutex> lock(mu_);
  behaviour_[service] = std::move(b);
  return true;
}

void ServiceControl::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  behaviour_.clear();
  // Clearing the log also restarts request numbering at 1, which resets every fail_first count.
  log_.clear();
}

int ServiceControl::Record(const std::string& service, const httplib::Request& req, const std::string& prefix) {
  // The entry is built before taking the lock. For headers sent more than once, the last value
  // overwrites the earlier ones.
  nlohmann::json entry{{"path", req.path}, {"prefix", prefix}, {"method", req.method}};
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : req.headers) headers[name] = value;
  entry["headers"] = headers;
  // Multipart bodies are not logged, and a body that does not parse is logged as a placeholder
  // giving its size.
  if (!req.is_multipart_form_data()) {
    nlohmann::json body = ParseBoundedJson(req.body);
    entry["body"] = body.is_discarded() ? nlohmann::json("(not JSON, " + std::to_string(req.body.size()) + " bytes)") : body;
  }
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::json& log = log_[service];
  if (!log.is_array()) log = nlohmann::json::array();
  log.push_back(std::move(entry));
  // The count after the push is this request's 1-based number, which Answer compares with
  // fail_first.
  return static_cast<int>(log.size());
}

nlohmann::json ServiceControl::Log(const std::string& service) {
  std::lock_guard<std::mutex> lock(mu_);
  // A service with no requests yet reads as count 0 and an empty array, and no entry is created
  // for it.
  nlohmann::json log = log_.count(service) ? log_[service] : nlohmann::json::array();
  return {{"count", log.size()}, {"requests", log}};
}

void Answer(const ServiceBehaviour& b, int request_number, const nlohmann::json& built, httplib::Response& res) {
  // fail_first 0 fails every request. With status 503 and fail_first 2, requests 1 and 2 get 503
  // and request 3 onwards get the normal answer.
  if (b.status != 0 && (b.fail_first == 0 || request_number <= b.fail_first)) {
    res.status = b.status;
    res.set_content("{\"error\":\"service unavailable on request\"}", "application/json");
    return;
  }
  // answer_text wins over answer, which wins over the handler's built JSON.
  std::string text = b.answer_text ? *b.answer_text : (b.answer ? *b.answer : built).dump();
  // Misbehaving bodies are sent as UTF-8 before the charset step, so "charset" has no effect on
  // them.
  if (MisbehavingBody(b.params, text, "application/json; charset=utf-8", res)) return;
  if (!b.charset.empty()) {
    res.set_content(Encode(text, b.charset), "application/json; charset=" + b.charset);
  } else {
    res.set_content(text, "application/json; charset=utf-8");
  }
}

std::string SelfBase(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  // The scheme follows whether the request came over TLS, and the host is taken from the client's
  // Host header as sent.
  return std::string(req.ssl ? "https" : "http") + "://" + host;
}

void RegisterServiceControl(httplib::Server& server, const ServeOptions&) {
  // The pattern admits only lowercase letters and underscores as a service name.
  server.Post(R"(/admin/service/([a-z_]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    nlohmann::json j = ParseBoundedJson(req.body);
    if (j.is_discarded() || !ServiceControl::Instance().SetBehaviour(req.matches[1], j, &error)) {
      res.status = 400;
      // An empty error means ParseBoundedJson discarded the body, because SetBehaviour always
      // fills the error when it fails.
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
