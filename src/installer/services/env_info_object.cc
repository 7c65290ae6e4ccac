#include "installer/services/env_info_object.h"

#include <atomic>
#include <mutex>
#include <typeinfo>

#include "base/reg_helpers.h"
#include "base/settings.h"
#include "envinfo/env_info.h"
#include "installer/engine/disk_volumes.h"
#include "installer/engine/product_locations.h"
#include "platform/volumes.h"
#include "pylora/pylora_client.h"

namespace installer {
namespace {

class InstallerProductFacts : public envinfo::ProductFacts {
 public:
  std::string DeviceId() override { return pylora::PyloraClient::PyloraDeviceId(); }
  std::string AnalyticsAppKey() override { return base::settings::Get(base::settings::kAnalyticsAppKey); }
  int64_t ClientType() override { return Loc().ClientType(); }
  int64_t PreDownloadSwitch() override {
    return base::reg::ReadNumber(base::reg::kHKCU, Loc().SettingsKeyPath(), "PreDownloadSwitch", 1);
  }
  std::string KindVersion(int kind) override { return Loc().KindVersion(kind); }
  std::string ProductVersion() override { return Loc().ProductVersion(); }
  uint64_t ChannelId() override { return Loc().ChannelId(); }
  std::filesystem::path StoreVersionDir() override { return Loc().KindVersionDir(kComponentStore); }
  std::filesystem::path StoreExePath() override {
    std::string dir = base::reg::ReadString(base::reg::kHKLM, Loc().KeyPath(kComponentStore), "InstallPath", "");
    if (dir.empty()) return {};
    return std::filesystem::path(dir) / "KelvaneStore.exe";
  }
  int64_t AppStoreLaunchTime() override { return Loc().AppStoreLaunchTime(); }
  uint64_t LargestVolumeFreeBytes() override { return FindLargestFixedVolume(platform::SystemVolumes()).free_bytes; }
  std::filesystem::path TempProductDir() override { return Loc().TempProductDir(kTempRoot); }

 private:
  static ProductLocations& Loc() { return ProductLocations::Current(); }
};

}  // namespace

std::shared_ptr<envinfo::ProductFacts> MakeInstallerProductFacts() { return std::make_shared<InstallerProductFacts>(); }

void EnsureInstallerProductFacts() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto current = envinfo::GetProductFacts();
  if (!current) {
    envinfo::SetProductFacts(MakeInstallerProductFacts());
    return;
  }
  const envinfo::ProductFacts& facts = *current;
  if (typeid(facts) == typeid(envinfo::ProductFacts)) envinfo::SetProductFacts(MakeInstallerProductFacts());
}

namespace {
std::atomic<std::shared_ptr<envinfo::EnvCollector>> g_env;
std::atomic<std::shared_ptr<envinfo::GraphicInfoDetector>> g_graphics;
}  // namespace

void UseLibraryObjects(const LibraryObjects* objects) {
  g_env.store(objects ? objects->env : nullptr);
  g_graphics.store(objects ? objects->graphics : nullptr);
}

nlohmann::json BuildEnvInfoJson() {
  EnsureInstallerProductFacts();
  if (auto env = g_env.load()) return envinfo::EnvInfoToJson(env->Collect());
  envinfo::GraphicInfoDetector graphics(envinfo::GraphicInfoDetector::SystemOptions());
  envinfo::EnvCollector collector(nullptr, graphics, envinfo::DeviceIdentity::BesideThisProgram());
  return envinfo::EnvInfoToJson(collector.Collect());
}

envinfo::SummaryRows BuildInstallerSystemSummary() {
  EnsureInstallerProductFacts();
  std::shared_ptr<envinfo::ProductFacts> facts = envinfo::GetProductFacts();
  if (auto graphics = g_graphics.load()) return envinfo::BuildSystemSummary(*facts, *graphics);
  envinfo::GraphicInfoDetector graphics(envinfo::GraphicInfoDetector::SystemOptions());
  return envinfo::BuildSystemSummary(*facts, graphics);
}

}  // namespace installer
