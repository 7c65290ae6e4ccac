#include "upload_routes.h"

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "service_control.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Uploads {
  std::mutex mu;
  json list = json::array();
  static Uploads& Get() {
    static Uploads u;
    return u;
  }
};

std::string SafeName(const std::string& remote_path) {
  std::string out;
  for (char c : remote_path) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  if (out.empty() || out == "." || out == "..") out = "upload";
  return out;
}

}  // namespace

void RegisterUploadRoutes(httplib::Server& server, const ServeOptions& options) {
  for (const char* prefix : kServicePrefixes) {
    std::string pre = prefix;
    server.Post(pre + "/upload/callback_log", [options, pre](const httplib::Request& req, httplib::Response& res) {
      auto& control = ServiceControl::Instance();
      int n = control.Record("upload", req, pre);
      ServiceBehaviour b = control.Behaviour("upload");
      if (b.status != 0 && (b.fail_first == 0 || n <= b.fail_first)) {
        Answer(b, n, json::object(), res);
        return;
      }
      if (!req.is_multipart_form_data() || !req.has_file("file")) {
        res.status = 400;
        res.set_content("{\"code\":1,\"msg\":\"no file part\"}", "application/json");
        return;
      }
      const std::string remote = req.get_param_value("remote_path");
      const auto file = req.get_file_value("file");
      fs::path dir = options.state_dir / "uploads";
      std::error_code ec;
      fs::create_directories(dir, ec);
      fs::path target = dir / SafeName(remote);
      {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
      }
      json fields = json::object();
      for (const auto& [name, part] : req.files)
        if (name != "file") fields[name] = part.content;
      json entry{{"remote_path", remote},      {"stored", target.string()},
                 {"size", file.content.size()}, {"md5", base::Md5Hex(file.content)},
                 {"filename", file.filename},   {"fields", fields}};
      {
        std::lock_guard<std::mutex> lock(Uploads::Get().mu);
        Uploads::Get().list.push_back(entry);
      }
      Answer(b, n, json{{"code", 0}, {"msg", "success"}}, res);
    });
  }
  server.Get("/admin/uploads", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(Uploads::Get().mu);
    res.set_content(Uploads::Get().list.dump(), "application/json");
  });
}
