// EnvInfo: the machine and product description that the service requests carry as their
// "env_info" object, and EnvCollector, which fills it. Machine facts come from this
// library; product facts (versions, channel, client type, device id, the free space of the
// best volume, the store's times) from the registered ProductFacts.
// Collect is safe from any thread; its first call runs the graphics detection to
// completion and fixes the static part for the life of the collector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "envinfo/device_identity.h"
#include "envinfo/graphic_info_detector.h"
#include "envinfo/product_facts.h"

namespace envinfo {

struct EnvInfo {
  int client_type = -1;
  int oem_type = 0;
  int cpu_core_number = 0;
  int physical_memory = 0;
  int is_auto_pre_download = 0;
  int is_open_market = 0;
  int vt_state = -2;
  int hyperv_state = -2;
  std::string vemu_version;
  std::string kelvane_version;
  std::string architecture;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string vorid;
  std::string region;
  std::string system_version;
  uint64_t max_disk_size = 0;
  uint64_t zeb_install_time = 0;
  uint64_t zeb_open_time = 0;
};

// The "env_info" object: every field under its own name, integers as JSON numbers, texts
// as JSON strings; keys in ascending order when dumped.
nlohmann::json EnvInfoToJson(const EnvInfo& info);

// Creation time of a file in seconds since 1970-01-01 UTC (its birth time where the file
// system records one, else its last modification); 0 for an empty path or an unreadable
// file.
uint64_t FileCreationTimeSeconds(const std::filesystem::path& path);

// Fills EnvInfo records. The static part (architecture, processor count and model,
// memory, locale, OS version, graphics, device id, largest volume's free space) is
// collected once, on the first Collect; the rest on every call.
class EnvCollector {
 public:
  // `facts` null: the registered ProductFacts of each moment. `identity` gives "vorid"
  // (empty without one); the collector shares its ownership.
  EnvCollector(std::shared_ptr<ProductFacts> facts, GraphicInfoDetector& graphics,
               std::shared_ptr<DeviceIdentity> identity);
  EnvInfo Collect();

 private:
  std::shared_ptr<ProductFacts> Facts() const;

  std::shared_ptr<ProductFacts> facts_;
  GraphicInfoDetector& graphics_;
  std::shared_ptr<DeviceIdentity> identity_;
  std::once_flag static_once_;
  EnvInfo static_;
};
// The detector must outlive the collector.

}  // namespace envinfo
