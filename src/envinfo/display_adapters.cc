/*
 * Builds the display-adapter list from sysfs through a SystemFiles reader, so tests can supply a
 * fake tree. PCI devices of the display class come first. Each is turned into a Windows-style
 * hardware id, from which the vendor class and device id are taken, and named from the PCI id
 * database. DRM cards are listed up front for two uses: naming the driver of a card on a PCI
 * device, and adding adapters for cards on no listed PCI device. Driver versions come from the
 * module's version file, else the kernel release.
 */
#include "envinfo/display_adapters.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <regex>

#include "envinfo/os_facts.h"
#include "envinfo/pci_ids.h"

namespace envinfo {
namespace {

// The whole line must be hex, with an optional 0x prefix; trailing text or an empty value gives
// nullopt, so "0x030000" reads as 0x30000.
std::optional<unsigned> ReadHex(const SystemFiles& files, const std::string& path) {
  auto line = files.ReadLine(path);
  if (!line) return std::nullopt;
  std::string_view s = *line;
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string DriverVersion(const SystemFiles& files, const std::string& driver, const std::string& kernel_release) {
  if (driver.empty()) return {};
  // Module folders use underscores where driver names may use dashes, so "nvidia-drm" is looked up
  // as /sys/module/nvidia_drm/version.
  std::string module = driver;
  for (char& c : module) {
    if (c == '-') c = '_';
  }
  if (auto v = files.ReadLine("/sys/module/" + module + "/version"); v && !v->empty()) return *v;
  return kernel_release;
}

struct DrmCard {
  std::string device_path;  // canonical path of the card's device
  std::string driver;
};

std::vector<DrmCard> ListDrmCards(const SystemFiles& files) {
  std::vector<DrmCard> cards;
  for (const auto& name : files.List("/sys/class/drm")) {
    // Keeps entries like "card0" and skips the bare "card" and connector entries such as
    // "card0-HDMI-A-1".
    if (!name.starts_with("card") || name.size() == 4 || name.find('-') != std::string::npos) continue;
    std::string dev = "/sys/class/drm/" + name + "/device";
    DrmCard c;
    c.device_path = files.CanonicalPath(dev);
    if (c.device_path.empty()) continue;
    c.driver = files.LinkName(dev + "/driver");
    cards.push_back(std::move(c));
  }
  return cards;
}

bool IsBelow(const std::string& path, const std::string& dir) {
  // Matches only at a path-component boundary, so "/x/ab1/sub" is below "/x/ab1" but "/x/ab10" is
  // not.
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

}  // namespace

int ClassifyGpuVendor(std::string_view id) {
  if (id.find("VEN_10DE") != std::string_view::npos) return 3;
  if (id.find("VEN_1002") != std::string_view::npos) return 2;
  if (id.find("VEN_8086") != std::string_view::npos) return 1;
  if (id.find("VEN_5143") != std::string_view::npos) return 4;
  return 0;
}

std::string PciHardwareId(uint16_t vendor, uint16_t device, uint16_t subsys_vendor, uint16_t subsys_device,
                          uint8_t revision) {
  // The subsystem device is written before the subsystem vendor, as in the header's example, where
  // 1043 is the vendor.
  return fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_{:02X}", vendor, device, subsys_device,
                     subsys_vendor, revision);
}

std::string DeviceIdFromHardwareId(std::string_view id) {
  static const std::regex re("DEV_([0-9A-Fa-f]{4})");
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(id.begin(), id.end(), m, re)) return m[1].str();
  return {};
}

std::vector<DisplayAdapterInfo> ListDisplayAdapters(const SystemFiles& files, const std::string& kernel_release) {
  std::vector<DisplayAdapterInfo> out;
  std::vector<DrmCard> cards = ListDrmCards(files);
  std::vector<std::string> pci_paths;
  std::optional<std::string> db;
  bool db_read = false;

  for (const auto& addr : files.List("/sys/bus/pci/devices")) {
    std::string base = "/sys/bus/pci/devices/" + addr;
    auto cls = ReadHex(files, base + "/class");
    // The class value holds base class, subclass and interface; 0x030000 shifted right 16 gives
    // base class 0x03, display.
    if (!cls || (*cls >> 16) != 0x03) continue;
    auto vendor = ReadHex(files, base + "/vendor");
    auto device = ReadHex(files, base + "/device");
    if (!vendor || !device) continue;
    std::string hwid = PciHardwareId(static_cast<uint16_t>(*vendor), static_cast<uint16_t>(*device),
                                     static_cast<uint16_t>(ReadHex(files, base + "/subsystem_vendor").value_or(0)),
                                     static_cast<uint16_t>(ReadHex(files, base + "/subsystem_device").value_or(0)),
                                     static_cast<uint8_t>(ReadHex(files, base + "/revision").value_or(0)));
    std::string path = files.CanonicalPath(base);
    // Each display device's path is kept, even an empty one, for the DRM pass below, which skips
    // empty ones.
    pci_paths.push_back(path);

    DisplayAdapterInfo a;
    a.vendor = ClassifyGpuVendor(hwid);
    a.device_id = DeviceIdFromHardwareId(hwid);
    // The database is read only once a display device is found, and only once per call, even when
    // it is absent.
    if (!db_read) {
      db = ReadPciIdsDatabase(files);
      db_read = true;
    }
    PciNames names = db ? LookupPciNames(*db, static_cast<uint16_t>(*vendor), static_cast<uint16_t>(*device))
                        : PciNames{};
    // Without a database name the id stands in; vendor 0x10de gives "Vendor 10de".
    std::string vendor_name = names.vendor.empty() ? fmt::format("Vendor {:04x}", *vendor) : names.vendor;
    std::string device_name = names.device.empty() ? fmt::format("Device {:04x}", *device) : names.device;
    a.description = vendor_name + " " + device_name;
    // The DRM driver of the card on this device says more than the PCI driver (virtio-pci).
    std::string driver;
    for (const auto& c : cards) {
      if (!path.empty() && IsBelow(c.device_path, path)) {
        driver = c.driver;
        break;
      }
    }
    if (driver.empty()) driver = files.LinkName(base + "/driver");
    a.driver_version = DriverVersion(files, driver, kernel_release);
    out.push_back(std::move(a));
  }

  for (const auto& c : cards) {
    bool on_pci = false;
    for (const auto& p : pci_paths) {
      // A card is already covered when its device lies at or below any listed display device.
      if (!p.empty() && IsBelow(c.device_path, p)) on_pci = true;
    }
    if (on_pci) continue;
    DisplayAdapterInfo a;
    a.description = c.driver.empty() ? "Display adapter" : c.driver;
    a.driver_version = DriverVersion(files, c.driver, kernel_release);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<DisplayAdapterInfo> EnumerateDisplayAdapters() {
  return ListDisplayAdapters(SystemFiles::Real(), QueryKernelRelease());
}

}  // namespace envinfo
