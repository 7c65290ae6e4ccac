// What the machine facts need to know about the product and the run: versions, channel,
// registry choices and paths that the installer's product locations and analytics own.
// The installer derives a class from ProductFacts and registers it once at start-up with
// SetProductFacts; until then (and in tools) the defaults below answer, which are the
// installer's own defaults for a product that is not installed.
// Implementations must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace envinfo {

class ProductFacts {
 public:
  virtual ~ProductFacts() = default;

  // The analytics device id ("guid" of env_info; parameter of the identity library).
  virtual std::string DeviceId() { return {}; }
  // The analytics application key of the installer (handed to the identity library).
  virtual std::string AnalyticsAppKey();
  // Product client type ("ClientType"), -1 when unknown.
  virtual int64_t ClientType() { return -1; }
  // "PreDownloadSwitch" of the store's settings (HKCU), default 1.
  virtual int64_t PreDownloadSwitch() { return 1; }
  // Installed version of a component kind (1 store, 2 runtime, 3 image, ...).
  virtual std::string KindVersion(int kind) { return "1.0.0.0"; }
  // Main product version ("Version"), default "1.0.0.0".
  virtual std::string ProductVersion() { return "1.0.0.0"; }
  // Channel id ("ChannelId"), default 2000.
  virtual uint64_t ChannelId() { return 2000; }
  // Current version directory of the store (component kind 1); empty when unknown.
  virtual std::filesystem::path StoreVersionDir() { return {}; }
  // The store's executable (from the store's install path); empty when not installed.
  virtual std::filesystem::path StoreExePath() { return {}; }
  // The store's last launch time ("AppStoreLaunchTime"), seconds since 1970.
  virtual int64_t AppStoreLaunchTime() { return 0; }
  // Free bytes available to the caller on the largest usable fixed volume (the volume
  // choice of the installer). Asked once per process.
  virtual uint64_t LargestVolumeFreeBytes() { return 0; }
  // The product's temporary folder (temporary product folder 0); report files go there.
  virtual std::filesystem::path TempProductDir();
};

// Registers the facts used by CollectEnvInfo, the graphics detector and the
// virtualization record. Call once before other threads use them; nullptr restores the
// defaults.
void SetProductFacts(std::shared_ptr<ProductFacts> facts);
std::shared_ptr<ProductFacts> GetProductFacts();

}  // namespace envinfo
