/*
 * Receives multipart log uploads under every service prefix and keeps each file under
 * <state>/uploads, with a counter added when the name is taken. Each kept upload becomes a JSON
 * entry. The entry goes into an in-memory list served at GET /admin/uploads, and a line is
 * appended to index.jsonl, which ListUploads later reads back from disk. One mutex in the Uploads
 * singleton guards both the list and the index appends.
 */
#include "upload_routes.h"

#include <fstream>
#include <ostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "platform/sandbox.h"
#include "service_control.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One JSON line per kept upload, read by `kelvane-services uploads`.
constexpr const char* kIndexName = "index.jsonl";

struct Uploads {
  std::mutex mu;
  json list = json::array();
  static Uploads& Get() {
    static Uploads u;
    return u;
  }
};

// Any character other than a letter, digit, '-', '_' or '.' becomes '_', so "logs/a b.txt" becomes
// "logs_a_b.txt" and the name cannot leave the uploads folder. An empty result, ".", or ".."
// becomes "upload".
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
      // Returns a copy of the upload behaviour, so a change made during this request does not
      // affect it.
      ServiceBehaviour b = control.Behaviour("upload");
      // The outage check runs before the body is examined, so even a malformed upload gets the
      // configured status while the outage applies.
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
      // Uploads are kept side by side: a name already taken gets a counter.
      const std::string base_name = SafeName(remote);
      fs::path target = dir / base_name;
      // symlink_status also counts a dangling symlink as taken. With "a.log" present the file goes
      // to "a.log.1", then "a.log.2".
      for (int i = 1; fs::exists(fs::symlink_status(target, ec)); ++i) target = dir / (base_name + "." + std::to_string(i));
      {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
      }
      json fields = json::object();
      // Every part except "file" is kept as a text field.
      for (const auto& [name, part] : req.files)
        if (name != "file") fields[name] = part.content;
      json entry{{"remote_path", remote},      {"stored", target.string()},
                 {"size", file.content.size()}, {"md5", base::Md5Hex(file.content)},
                 {"filename", file.filename},   {"fields", fields}};
      {
        std::lock_guard<std::mutex> lock(Uploads::Get().mu);
        Uploads::Get().list.push_back(entry);
        // The append happens under the lock, so lines from concurrent uploads do not interleave in
        // the index.
        std::ofstream index(dir / kIndexName, std::ios::binary | std::ios::app);
        index << entry.dump() << '\n';
      }
      // The success answer still passes through Answer, so answer, answer_text, charset and
      // misbehaving-body parameters apply to it.
      Answer(b, n, json{{"code", 0}, {"msg", "success"}}, res);
    });
  }
  server.Get("/admin/uploads", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(Uploads::Get().mu);
    res.set_content(Uploads::Get().list.dump(), "application/json");
  });
}

fs::path DefaultStateDir() { return platform::MapSystemPath("/var/lib/kelvane-services"); }

bool ListUploads(const fs::path& state_dir, std::ostream& out) {
  const fs::path index = state_dir / "uploads" / kIndexName;
  std::error_code ec;
  // With no index yet, an existing state folder counts as success with nothing printed. A missing
  // folder returns false.
  if (!fs::exists(index, ec)) return fs::is_directory(state_dir, ec);  // nothing uploaded yet
  std::ifstream in(index, std::ios::binary);
  if (!in) return false;
  // Blank lines in the index are skipped, and every other line is copied unchanged.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out << line << '\n';
  return true;
}
