/*
 * Gathers the environment report and turns it into JSON. EnvCollector::Collect fills the part that
 * stays fixed during a run on its first call, including the blocking graphics detection. It copies
 * that part into every later result and reads the remaining fields afresh on each call. Product
 * facts come from the injected object, or from GetProductFacts when none was given. EnvInfoToJson
 * maps each field to a fixed key.
 */
#include "envinfo/env_info.h"

#include <thread>

#include "base/text.h"
#include "envinfo/cpuid.h"
#include "envinfo/device_identity.h"
#include "envinfo/locale_facts.h"
#include "envinfo/memory_facts.h"
#include "envinfo/os_facts.h"
#include "envinfo/process_facts.h"
#include "envinfo/virtualization.h"
#include "platform/file.h"

namespace envinfo {

nlohmann::json EnvInfoToJson(const EnvInfo& i) {
  return nlohmann::json{
      {"client_type", i.client_type},
      {"oem_type", i.oem_type},
      {"cpu_core_number", i.cpu_core_number},
      {"physical_memory", i.physical_memory},
      {"is_auto_pre_download", i.is_auto_pre_download},
      {"is_open_market", i.is_open_market},
      {"vt_state", i.vt_state},
      {"hyperv_state", i.hyperv_state},
      {"vemu_version", i.vemu_version},
      {"kelvane_version", i.kelvane_version},
      {"architecture", i.architecture},
      {"cpu_vendor", i.cpu_vendor},
      {"cpu_model", i.cpu_model},
      {"graphics_model", i.graphics_model},
      {"graphics_vendor", i.graphics_vendor},
      {"guid", i.guid},
      {"image_version", i.image_version},
      {"locale", i.locale},
      {"login_openid", i.login_openid},
      {"login_type", i.login_type},
      {"main_version", i.main_version},
      {"media_channel", i.media_channel},
      {"vorid", i.vorid},
      {"region", i.region},
      {"system_version", i.system_version},
      {"max_disk_size", i.max_disk_size},
      {"zeb_install_time", i.zeb_install_time},
      {"zeb_open_time", i.zeb_open_time},
  };
}

uint64_t FileCreationTimeSeconds(const std::filesystem::path& path) { return platform::FileCreationTimeSeconds(path); }

EnvCollector::EnvCollector(std::shared_ptr<ProductFacts> facts, GraphicInfoDetector& graphics,
                           std::shared_ptr<DeviceIdentity> identity)
    : facts_(std::move(facts)), graphics_(graphics), identity_(std::move(identity)) {}

// Looked up on each call, so a collector built without facts follows whatever GetProductFacts
// returns at that time.
std::shared_ptr<ProductFacts> EnvCollector::Facts() const { return facts_ ? facts_ : GetProductFacts(); }

EnvInfo EnvCollector::Collect() {
  auto facts = Facts();
  // The once block uses the facts of the first Collect, so later calls keep that guid and disk
  // size even if the facts object changes; concurrent first calls wait here until it finishes.
  std::call_once(static_once_, [&] {
    graphics_.DetectAndWait();
    static_.architecture = QueryArchitecture();
    unsigned threads = std::thread::hardware_concurrency();
    // hardware_concurrency may answer 0 when the count is not known; then the OS query supplies
    // it.
    static_.cpu_core_number = threads > 0 ? static_cast<int>(threads) : QueryLogicalProcessorCount();
    static_.locale = QueryLocale();
    static_.physical_memory = QueryPhysicalMemoryGb();
    static_.system_version = QueryOsVersion();
    static_.max_disk_size = facts->LargestVolumeFreeBytes();
    CpuBrand brand = QueryCpuBrand();
    static_.cpu_vendor = CpuVendorText(brand.vendor);
    static_.cpu_model = brand.brand;
    static_.graphics_model = graphics_.opengl_renderer();
    static_.graphics_vendor = graphics_.vendor_class();
    static_.guid = facts->DeviceId();
  });
  // Starts from a copy of the once-filled part; each field set below is refreshed on every call.
  EnvInfo info = static_;
  info.vemu_version = facts->KindVersion(2);
  info.kelvane_version = facts->KindVersion(1);
  info.image_version = facts->KindVersion(3);
  info.client_type = static_cast<int>(facts->ClientType());
  info.oem_type = 0;
  info.hyperv_state = IsHypervisorPresent();
  info.main_version = facts->ProductVersion();
  info.media_channel = std::to_string(facts->ChannelId());
  info.vt_state = QueryVtEnabledForRequests();
  info.login_openid.clear();
  info.login_type.clear();
  // Empty without an identity object; the identity object caches its own value.
  info.vorid = identity_ ? identity_->Query(*facts) : std::string();
  // Upper-cased, so "us" becomes "US".
  info.region = base::ToUpperAscii(QueryRegion());
  info.is_auto_pre_download = static_cast<int>(facts->PreDownloadSwitch());
  info.is_open_market = IsProcessRunning("KelvaneStore.exe") ? 1 : 0;
  info.zeb_install_time = FileCreationTimeSeconds(facts->StoreExePath());
  int64_t opened = facts->AppStoreLaunchTime();
  // A launch time of zero or below is reported as 0, so the cast to unsigned cannot wrap.
  info.zeb_open_time = opened > 0 ? static_cast<uint64_t>(opened) : 0;
  return info;
}

}  // namespace envinfo
