/*
 * Answers product facts from the registry: device id, client type, switches, component versions,
 * channel and install paths, plus the largest free space on a suitable volume. Several answers
 * read one hive first and fall back to the other when the value is absent or still the default.
 * The store's folder and program path come from the product's InstallPath and the version read for
 * kind 1.
 */
#include "registry_product_facts.h"

#include <string>

#include "base/reg_helpers.h"
#include "envinfo/product_keys.h"
#include "platform/shell_folders.h"
#include "platform/volumes.h"

namespace kvtool {
namespace {

using base::reg::kHKCU;
using base::reg::kHKLM;
const std::string kProduct(base::reg::kProductKey);

// Kind 2 lives under its own key outside the product key, and any unlisted kind falls back to the
// product key itself.
std::string KindKey(int kind) {
  switch (kind) {
    case 1: return kProduct + "\\Kelvane";
    case 2: return "SOFTWARE\\KelvaneBox";
    case 3: return kProduct + "\\Image";
    case 4: return kProduct + "\\FennrunRuntime";
    case 5: return kProduct + "\\Gorvix";
    case 6: return kProduct + "\\KIVOApplet";
    case 7: return kProduct + "\\Nimbrel";
    default: return kProduct;
  }
}

}  // namespace

// HKLM is read first, and HKCU only when HKLM gives an empty string.
std::string RegistryProductFacts::DeviceId() {
  std::string id = base::reg::ReadString(kHKLM, envinfo::keys::kEnv, "svid");
  return id.empty() ? base::reg::ReadString(kHKCU, envinfo::keys::kEnv, "svid") : id;
}

int64_t RegistryProductFacts::ClientType() {
  int64_t v = base::reg::ReadNumber(kHKCU, kProduct, "ClientType", -1);
  // -1 marks the value as absent, for example HKCU missing and HKLM 3 gives 3.
  return v == -1 ? base::reg::ReadNumber(kHKLM, kProduct, "ClientType", -1) : v;
}

int64_t RegistryProductFacts::PreDownloadSwitch() {
  return base::reg::ReadNumber(kHKCU, envinfo::keys::kStoreSettings, "PreDownloadSwitch", 1);
}

std::string RegistryProductFacts::KindVersion(int kind) {
  std::string v = base::reg::ReadString(kHKCU, KindKey(kind), "Version", "1.0.0.0");
  return v == "1.0.0.0" ? base::reg::ReadString(kHKLM, KindKey(kind), "Version", "1.0.0.0") : v;
}

std::string RegistryProductFacts::ProductVersion() {
  return base::reg::ReadString(kHKLM, kProduct, "Version", "1.0.0.0");
}

uint64_t RegistryProductFacts::ChannelId() {
  return static_cast<uint64_t>(base::reg::ReadNumber(kHKLM, kProduct, "ChannelId", 2000));
}

std::filesystem::path RegistryProductFacts::StoreVersionDir() {
  std::string install = base::reg::ReadString(kHKLM, kProduct, "InstallPath");
  std::filesystem::path dir = install.empty() ? platform::ProgramFilesDir() / "Marovin" / "Kelvane"
                                              : std::filesystem::path(install);
  return dir / "Application" / KindVersion(1);
}

std::filesystem::path RegistryProductFacts::StoreExePath() {
  if (KindVersion(1) == "1.0.0.0") return {};
  return StoreVersionDir() / "KelvaneStore.exe";
}

int64_t RegistryProductFacts::AppStoreLaunchTime() {
  return base::reg::ReadNumber(kHKCU, KindKey(1), "AppStoreLaunchTime", 0);
}

uint64_t RegistryProductFacts::LargestVolumeFreeBytes() {
  // Largest free space among fixed, native, non-USB, writable volumes; later wins ties.
  uint64_t best = 0;
  auto& source = platform::SystemVolumes();
  for (const auto& v : source.Volumes()) {
    // A volume whose free space is unknown is skipped, along with removable, USB and non-native
    // ones.
    if (!v.fixed || v.usb || !platform::IsNativeFileSystem(v.fs_type) || !v.free_bytes) continue;
    if (!source.IsWritable(v)) continue;
    if (*v.free_bytes >= best) best = *v.free_bytes;
  }
  // Stays 0 when no volume qualifies.
  return best;
}

}  // namespace kvtool
