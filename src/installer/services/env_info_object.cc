/*
 * Answers the machine-facts library's product questions from the installer's product locations,
 * registry, settings and volumes, and hands out the run's shared environment collector and
 * graphics detector. EnsureInstallerProductFacts registers the installer's facts object before
 * each build. EnvInfoSource keeps the collector and detector under a mutex, and UseLibraryObjects
 * sets them. BuildEnvInfoJson and BuildInstallerSystemSummary take these objects from the current
 * source when it has them, and otherwise build their own for that one call.
 */
#include "installer/services/env_info_object.h"

#include <atomic>
#include <mutex>
#include <typeinfo>

#include "base/current.h"
#include "base/reg_helpers.h"
#include "base/settings.h"
#include "envinfo/env_info.h"
#include "installer/engine/disk_volumes.h"
#include "installer/engine/product_locations.h"
#include "platform/volumes.h"
#include "pylora/pylora_client.h"

namespace installer {
namespace {

// Every answer is read fresh on each call from the current ProductLocations, the registry or the
// settings; nothing is cached.
class InstallerProductFacts : public envinfo::ProductFacts {
 public:
  std::string DeviceId() override { return pylora::PyloraClient::PyloraDeviceId(); }
  std::string AnalyticsAppKey() override { return base::settings::Get(base::settings::kAnalyticsAppKey); }
  int64_t ClientType() override { return Loc().ClientType(); }
  int64_t PreDownloadSwitch() override {
    // A missing value reads as 1.
    return base::reg::ReadNumber(base::reg::kHKCU, Loc().SettingsKeyPath(), "PreDownloadSwitch", 1);
  }
  std::string KindVersion(int kind) override { return Loc().KindVersion(kind); }
  std::string ProductVersion() override { return Loc().ProductVersion(); }
  uint64_t ChannelId() override { return Loc().ChannelId(); }
  std::filesystem::path StoreVersionDir() override { return Loc().KindVersionDir(kComponentStore); }
  // Empty when the store's key has no InstallPath; otherwise the fixed executable name inside that
  // folder.
  std::filesystem::path StoreExePath() override {
    std::string dir = base::reg::ReadString(base::reg::kHKLM, Loc().KeyPath(kComponentStore), "InstallPath", "");
    if (dir.empty()) return {};
    return std::filesystem::path(dir) / "KelvaneStore.exe";
  }
  int64_t AppStoreLaunchTime() override { return Loc().AppStoreLaunchTime(); }
  // The free bytes of the largest fixed volume among the system's volumes.
  uint64_t LargestVolumeFreeBytes() override { return FindLargestFixedVolume(platform::SystemVolumes()).free_bytes; }
  std::filesystem::path TempProductDir() override { return Loc().TempProductDir(kTempRoot); }

 private:
  static ProductLocations& Loc() { return ProductLocations::Current(); }
};

}  // namespace

std::shared_ptr<envinfo::ProductFacts> MakeInstallerProductFacts() { return std::make_shared<InstallerProductFacts>(); }

// The static mutex serialises concurrent first calls, so only one of them replaces the registered
// facts.
void EnsureInstallerProductFacts() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto current = envinfo::GetProductFacts();
  if (!current) {
    envinfo::SetProductFacts(MakeInstallerProductFacts());
    return;
  }
  const envinfo::ProductFacts& facts = *current;
  // typeid of the dynamic type matches only a plain ProductFacts. A default base object is
  // therefore replaced, while any other subclass stays registered.
  if (typeid(facts) == typeid(envinfo::ProductFacts)) envinfo::SetProductFacts(MakeInstallerProductFacts());
}

void EnvInfoSource::Use(const LibraryObjects* objects) {
  std::lock_guard lock(mu_);
  // A null `objects` clears both pointers, so later builds fall back to objects of their own.
  env_ = objects ? objects->env : nullptr;
  graphics_ = objects ? objects->graphics : nullptr;
}

// Returns a copy taken under the lock, so the caller keeps the collector alive even if Use clears
// it meanwhile.
std::shared_ptr<envinfo::EnvCollector> EnvInfoSource::env() const {
  std::lock_guard lock(mu_);
  return env_;
}

std::shared_ptr<envinfo::GraphicInfoDetector> EnvInfoSource::graphics() const {
  std::lock_guard lock(mu_);
  return graphics_;
}

namespace {
EnvInfoSource* Source() { return base::Current<EnvInfoSource>::Get(); }
}  // namespace

void UseLibraryObjects(const LibraryObjects* objects) {
  if (EnvInfoSource* source = Source()) source->Use(objects);
}

nlohmann::json BuildEnvInfoJson() {
  EnsureInstallerProductFacts();
  EnvInfoSource* source = Source();
  // Without a source or a collector, this call alone makes a detector with system options and a
  // collector with a null first argument and the identity beside this program.
  if (auto env = source ? source->env() : nullptr) return envinfo::EnvInfoToJson(env->Collect());
  envinfo::GraphicInfoDetector graphics(envinfo::GraphicInfoDetector::SystemOptions());
  envinfo::EnvCollector collector(nullptr, graphics, envinfo::DeviceIdentity::BesideThisProgram());
  return envinfo::EnvInfoToJson(collector.Collect());
}

envinfo::SummaryRows BuildInstallerSystemSummary() {
  EnsureInstallerProductFacts();
  std::shared_ptr<envinfo::ProductFacts> facts = envinfo::GetProductFacts();
  EnvInfoSource* source = Source();
  // `facts` is non-null here because EnsureInstallerProductFacts registered one whenever none was
  // registered.
  if (auto graphics = source ? source->graphics() : nullptr) return envinfo::BuildSystemSummary(*facts, *graphics);
  envinfo::GraphicInfoDetector graphics(envinfo::GraphicInfoDetector::SystemOptions());
  return envinfo::BuildSystemSummary(*facts, graphics);
}

}  // namespace installer
