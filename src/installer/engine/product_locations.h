// Where the product lives: its registry keys and values, its install, data, roaming and
// temporary folders, the component kinds and their folders, and whether it is installed.
// The process object owns the run's instance and registers it as the current one
// (base::Current) for its lifetime: dozens of functions in every stage ask for a folder or
// key, and none of them is handed the run. SetProductName runs once on the UI thread during
// start-up, after which the object is read-only and safe from any thread. Directory operations create
// the directory (with parents) when it is missing and return its path. Nothing here throws:
// reads fall back to their defaults, writes return the registry store's Status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/status.h"

namespace installer {

// The `type` of a component of the release; the same number selects its registry sub-key,
// its install folder and its display text.
enum ComponentType : int {
  kComponentData = 0,
  kComponentStore = 1,
  kComponentBox = 2,
  kComponentImage = 3,
  kComponentFennrun = 4,
  kComponentGorvix = 5,
  kComponentKivoApplet = 6,
  kComponentNimbrel = 7,
};
inline constexpr int kComponentTypeCount = 8;

// Registry sub-key name of a kind ("" for kind 0 and out-of-range kinds).
const char* ComponentRegistryName(int kind);
// Install folder name of a kind ("" for out-of-range kinds).
const char* ComponentDirectoryName(int kind);

class ProductLocations {
 public:
  // The instance its owner registered (base::Current<ProductLocations>::Scope); aborts
  // when there is none.
  static ProductLocations& Current();

  void SetProductName(const std::string& name);
  const std::string& product_name() const { return product_name_; }

  std::string ProductKey() const { return product_key_; }  // SOFTWARE\Marovin\Kelvane
  std::string BoxKey() const { return box_key_; }          // SOFTWARE\KelvaneBox
  std::string KeyPath(int kind) const;
  std::string EnvKeyPath() const;
  std::string SettingsKeyPath() const;

  std::filesystem::path ProgramFilesProductDir() const { return program_files_dir_; }
  std::filesystem::path RoamingProductDir() const { return roaming_dir_; }
  std::filesystem::path InstallPath() const;
  std::filesystem::path DataPath() const;
  std::filesystem::path AppPath() const;
  std::filesystem::path KindInstallDir(int kind) const;
  std::filesystem::path KindVersionDir(int kind) const;
  std::filesystem::path RoamingDir(int index) const;
  // The product's temporary folders. Every level below the system's temporary folder is
  // created 0700 or, when it exists, must belong to this user and be closed to writes by
  // others; otherwise the result is empty (and the reason goes to the log).
  std::filesystem::path TempDir() const;
  std::filesystem::path TempProductDir(int index) const;

  std::string ProductVersion() const;
  std::string KindVersion(int kind) const;
  uint64_t ChannelId() const;
  bool IsApiDebugMode() const;
  int64_t ClientType() const;
  platform::Status SetClientType(int64_t v) const;
  platform::Status SetExperimentId(const std::string& text) const;
  int64_t AppStoreLaunchTime() const;
  // The completion mark: "InstallComplete" under the product key in HKLM, holding the product
  // version whose install finished every step (components, registry entries, URL protocol,
  // auto-start switches, shortcuts). The run that installs withdraws it before its first
  // step and writes it after its last one, each in one registry transaction.
  // True when the mark is there and names the product's current Version.
  bool IsInstallComplete() const;
  platform::Status MarkInstallComplete() const;  // marks the current Version
  platform::Status ClearInstallComplete() const;
  // The installed store's files are there and its install completed (IsInstallComplete).
  // Computed once per process, then cached.
  bool IsProductInstalled() const;
  // From now on this process counts the product as not installed: a repair installs again
  // what is damaged, through the same steps as an install.
  void TreatAsNotInstalled();
  // Tests only: forget the cached installed state.
  void ResetInstalledCacheForTest();

  // The default data folder when the registry has none (the Windows "C:\KelvaneData").
  static std::filesystem::path DefaultDataDir();

 private:
  std::string product_name_;
  std::string product_key_;
  std::string box_key_;
  std::filesystem::path program_files_dir_;
  std::filesystem::path roaming_dir_;
  mutable std::mutex installed_mu_;
  mutable std::optional<bool> installed_;
};

// Temporary product folder entries (TempProductDir).
enum TempProductEntry : int {
  kTempRoot = 0,
  kTempTips = 1,
  kTempInstallResources = 2,
  kTempModeMaps = 3,
  kTempCache = 4,
  kTempBootAnimation = 5,
  kTempCaton = 6,
};

}  // namespace installer
