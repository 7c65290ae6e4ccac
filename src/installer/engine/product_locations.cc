/*
 * Resolves the product's registry keys and folders. SetProductName derives the key strings and
 * base folders once, and every other getter builds on them, reading machine (HKLM) or user (HKCU)
 * values with fixed defaults. Folders are created on each request in one of three ways: plainly
 * with errors ignored, as the desktop user with failures logged, or as private levels under the
 * shared temporary folder, which come back empty when refused. The installed state is computed
 * once under a mutex and kept until a repair or a test clears it.
 */
#include "installer/engine/product_locations.h"

#include "base/current.h"

#include <fmt/format.h>

#include "base/reg_helpers.h"
#include "platform/desktop_user.h"
#include "platform/owned_files.h"
#include "platform/sandbox.h"
#include "platform/shell_folders.h"
#include "platform/volumes.h"

namespace installer {
namespace fs = std::filesystem;
using base::reg::kHKCU;
using base::reg::kHKLM;

namespace {
// Both tables are indexed by ComponentType, so their order must follow the enum and their length
// kComponentTypeCount.
constexpr const char* kRegistryNames[] = {"", "Kelvane", "KelvaneBox", "Image", "FennrunRuntime", "Gorvix", "KIVOApplet", "Nimbrel"};
constexpr const char* kDirectoryNames[] = {"Data", "Application", "KelvaneBox", "Image", "FennrunRuntime", "Gorvix", "KIVOApplet", "Quellix"};
// RoamingDir's index: entries 0 and 1 give the folder above the product's roaming folder and that
// folder itself.
constexpr const char* kRoamingEntries[] = {"..", ".", "apps", "config", "db", "offline-page", "web-engine-cache", "fennrun", "resources", "context_menu"};
constexpr const char* kTempEntries[] = {"", "resources/tips", "install-resources", "mode-maps", "cache", "boot-animation", "caton"};
// This is also the fallback of every Version read, so a value equal to it is treated as no version
// at all.
constexpr const char* kDefaultVersion = "1.0.0.0";
// The completion mark's value under the product key.
constexpr const char* kInstallCompleteValue = "InstallComplete";

// Creation errors are ignored: the path comes back whether or not the folder exists, and an empty
// path is returned untouched.
fs::path Ensure(const fs::path& p) {
  std::error_code ec;
  if (!p.empty()) fs::create_directories(p, ec);
  return p;
}

// A folder in the desktop user's data home: made as that user, so that it is theirs and a
// link they planted on the way is followed with their rights only.
fs::path EnsureUser(const fs::path& p) {
  if (p.empty()) return p;
  // A failure is only logged and the path still returned, so it may be missing or not the user's.
  if (platform::Status s = platform::MakeUserDirs(platform::CurrentDesktopUser(), p); !s.ok())
    platform::ReportDiagnostic("user folder not made: " + s.message);
  return p;
}

// A folder below the temporary folder that every user may write to: each level must be
// ours and closed to others, or the whole path is refused (empty) and the reason logged.
fs::path EnsurePrivate(const fs::path& p) {
  platform::FileStatus status = platform::EnsurePrivateDir(platform::TempDir(), p);
  if (status.ok()) return p;
  platform::ReportDiagnostic("temporary folder refused: " + status.message);
  return {};
}
}  // namespace

// Kinds outside 0..7, negative ones included, yield "" instead of reading past the table.
const char* ComponentRegistryName(int kind) {
  return kind >= 0 && kind < kComponentTypeCount ? kRegistryNames[kind] : "";
}
const char* ComponentDirectoryName(int kind) {
  return kind >= 0 && kind < kComponentTypeCount ? kDirectoryNames[kind] : "";
}

ProductLocations& ProductLocations::Current() { return base::Current<ProductLocations>::Require("ProductLocations"); }

void ProductLocations::SetProductName(const std::string& name) {
  product_name_ = name;
  // Every key and base folder is derived here; a second call changes all later results and the
  // folders the getters then create.
  product_key_ = fmt::format("{}\\{}", "SOFTWARE", fmt::format("{}\\{}", "Marovin", name));
  box_key_ = fmt::format("{}\\{}", "SOFTWARE", "KelvaneBox");
  program_files_dir_ = platform::ProgramFilesDir() / "Marovin" / name;
  roaming_dir_ = platform::RoamingAppDataDir() / "Marovin" / name;
}

std::string ProductLocations::KeyPath(int kind) const {
  if (kind == kComponentData) return product_key_;
  if (kind == kComponentBox) return box_key_;
  return product_key_ + "\\" + ComponentRegistryName(kind);
}

std::string ProductLocations::EnvKeyPath() const { return product_key_ + "\\" + "Env"; }
std::string ProductLocations::SettingsKeyPath() const { return product_key_ + "\\" + "Settings\\KelvaneStore"; }

fs::path ProductLocations::InstallPath() const {
  return Ensure(base::reg::ReadString(kHKLM, product_key_, "InstallPath", program_files_dir_.string()));
}

fs::path ProductLocations::DefaultDataDir() { return platform::VolumePath("/", "KelvaneData"); }

fs::path ProductLocations::DataPath() const {
  return Ensure(base::reg::ReadString(kHKLM, product_key_, "KelvaneData", DefaultDataDir().string()));
}

fs::path ProductLocations::AppPath() const { return Ensure(DataPath() / "app"); }

fs::path ProductLocations::KindInstallDir(int kind) const {
  if (kind == kComponentBox) return Ensure(platform::ProgramFilesDir() / "KelvaneBox");
  return Ensure(InstallPath() / ComponentDirectoryName(kind));
}

// Store, Fennrun and the applet get one folder per version, read through KindVersion, below their
// install folder. The other named kinds use the install folder itself, and kind 0 or unknown kinds
// get an empty path with nothing created.
fs::path ProductLocations::KindVersionDir(int kind) const {
  switch (kind) {
    case kComponentStore:
    case kComponentFennrun:
    case kComponentKivoApplet:
      return Ensure(KindInstallDir(kind) / KindVersion(kind));
    case kComponentBox:
    case kComponentImage:
    case kComponentGorvix:
    case kComponentNimbrel:
      return KindInstallDir(kind);
    default:
      return {};
  }
}

fs::path ProductLocations::RoamingDir(int index) const {
  if (index < 0 || index >= static_cast<int>(std::size(kRoamingEntries))) return {};
  fs::path p = (roaming_dir_ / kRoamingEntries[index]).lexically_normal();
  // Thus index 0 yields the parent of the roaming product folder and index 1 the folder itself,
  // both without a trailing separator.
  if (p.filename().empty()) p = p.parent_path();  // ".." and "." leave a trailing separator
  return EnsureUser(p);
}

fs::path ProductLocations::TempDir() const { return EnsurePrivate(platform::TempDir() / "Marovin"); }

fs::path ProductLocations::TempProductDir(int index) const {
  if (index < 0 || index >= static_cast<int>(std::size(kTempEntries))) return {};
  fs::path p = platform::TempDir() / "Marovin" / product_name_;
  // Entry 0 is empty and adds no component, so kTempRoot is the product folder itself.
  if (*kTempEntries[index]) p /= kTempEntries[index];
  return EnsurePrivate(p);
}

std::string ProductLocations::ProductVersion() const {
  return base::reg::ReadString(kHKLM, product_key_, "Version", kDefaultVersion);
}

std::string ProductLocations::KindVersion(int kind) const {
  // The user value wins unless it is missing or equals the default; only then is the machine value
  // read. So a user value set to the default never hides the machine's.
  std::string v = base::reg::ReadString(kHKCU, KeyPath(kind), "Version", kDefaultVersion);
  if (v == kDefaultVersion) v = base::reg::ReadString(kHKLM, KeyPath(kind), "Version", kDefaultVersion);
  return v;
}

uint64_t ProductLocations::ChannelId() const {
  return static_cast<uint64_t>(base::reg::ReadNumber(kHKLM, product_key_, "ChannelId", 2000));
}

bool ProductLocations::IsApiDebugMode() const {
  if (base::reg::ReadNumber(kHKCU, product_key_, "api_debug_mode", 0) == 1) return true;
  return base::reg::ReadNumber(kHKLM, product_key_, "api_debug_mode", 0) == 1;
}

int64_t ProductLocations::ClientType() const {
  int64_t v = base::reg::ReadNumber(kHKCU, product_key_, "ClientType", -1);
  if (v == -1) v = base::reg::ReadNumber(kHKLM, product_key_, "ClientType", -1);
  return v;
}

platform::Status ProductLocations::SetClientType(int64_t v) const {
  // The machine value is written first and a failure stops there, so the user value is never set
  // alone.
  if (platform::Status s = base::reg::WriteNumber(kHKLM, product_key_, "ClientType", v); !s.ok()) return s;
  return base::reg::WriteNumber(kHKCU, product_key_, "ClientType", v);
}

platform::Status ProductLocations::SetExperimentId(const std::string& text) const {
  return base::reg::WriteString(kHKLM, product_key_, "ExperimentId", text);
}

int64_t ProductLocations::AppStoreLaunchTime() const {
  return base::reg::ReadNumber(kHKCU, KeyPath(kComponentStore), "AppStoreLaunchTime", 0);
}

bool ProductLocations::IsInstallComplete() const {
  const std::string version = ProductVersion();
  // A product still at the default version never counts as complete, even when the mark holds that
  // same text.
  return version != kDefaultVersion && base::reg::ReadString(kHKLM, product_key_, kInstallCompleteValue) == version;
}

platform::Status ProductLocations::MarkInstallComplete() const {
  return base::reg::WriteString(kHKLM, product_key_, kInstallCompleteValue, ProductVersion());
}

platform::Status ProductLocations::ClearInstallComplete() const {
  platform::Status s = base::reg::DeleteValue(kHKLM, product_key_, kInstallCompleteValue);
  // A missing mark already means not complete, so not-found counts as success.
  return s.not_found() ? platform::Status::Ok() : s;
}

bool ProductLocations::IsProductInstalled() const {
  std::lock_guard lk(installed_mu_);
  if (!installed_) {
    // Without the completion mark an interrupted install (even one past its Version write)
    // is not an installed product: the next run finishes it.
    bool installed = false;
    // Both executables must be in the store's version folder; an error from exists counts as
    // absent.
    if (IsInstallComplete() && KindVersion(kComponentStore) != kDefaultVersion) {
      fs::path dir = KindVersionDir(kComponentStore);
      std::error_code ec;
      installed = fs::exists(dir / "KelvaneStore.exe", ec) && fs::exists(dir / "Kelvane.exe", ec);
    }
    installed_ = installed;
  }
  return *installed_;
}

void ProductLocations::TreatAsNotInstalled() {
  std::lock_guard lk(installed_mu_);
  // Stores false rather than clearing, so later calls return false without checking the disk
  // again.
  installed_ = false;
}

void ProductLocations::ResetInstalledCacheForTest() {
  std::lock_guard lk(installed_mu_);
  installed_.reset();
}

}  // namespace installer
