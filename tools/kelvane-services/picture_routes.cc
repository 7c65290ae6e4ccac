#include "picture_routes.h"

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/resources.h"
#include "service_control.h"

namespace {

// Resource ids of the pictures linked into the program (CMakeLists.txt, type "PICTURE").
constexpr int kCarouselFirstId = 1;  // carousel_0 .. carousel_3 are 1 .. 4
constexpr int kIconId = 10;
constexpr int kSmallIconId = 11;

bool Listed(const nlohmann::json& list, const std::string& name) {
  if (!list.is_array()) return false;
  for (const auto& entry : list)
    if (entry.is_string() && entry.get<std::string>() == name) return true;
  return false;
}

// Answers with the picture of resource `id` under the "pictures" behaviour.
void Serve(const httplib::Request& req, httplib::Response& res, const std::string& file, int id) {
  auto& control = ServiceControl::Instance();
  const int n = control.Record("pictures", req, "");
  const ServiceBehaviour b = control.Behaviour("pictures");
  if (b.status != 0 && (b.fail_first == 0 || n <= b.fail_first)) {
    res.status = b.status;
    return;
  }
  const std::span<const uint8_t> png = platform::FindResource("PICTURE", id);
  if (png.empty() || Listed(b.params.value("missing", nlohmann::json::array()), file)) {
    res.status = 404;
    return;
  }
  res.set_content(std::string(reinterpret_cast<const char*>(png.data()), png.size()), "image/png");
}

}  // namespace

void RegisterPictureRoutes(httplib::Server& server, const ServeOptions&) {
  server.Get(R"(/pictures/carousel_([0-3])\.png)", [](const httplib::Request& req, httplib::Response& res) {
    const int index = req.matches[1].str()[0] - '0';
    Serve(req, res, "carousel_" + std::to_string(index) + ".png", kCarouselFirstId + index);
  });
  // Any package gets the same icon; the small one is what "downloader_icon" names.
  server.Get(R"(/app-icons/([A-Za-z0-9._-]+)\.png)", [](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    const bool small = name.size() > 6 && name.compare(name.size() - 6, 6, "-small") == 0;
    Serve(req, res, name + ".png", small ? kSmallIconId : kIconId);
  });
}
