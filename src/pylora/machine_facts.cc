/*
 * Gathers the hardware facts the device identity is built from: an adapter address read from a
 * sysfs network directory, the first identifiable disk under a sysfs block directory, and the CPU
 * brand string from CPUID. ListNetAdapters reads and ranks the adapters, and ChooseAdapterAddress
 * picks one address from that ordered list. CollectMachineFacts calls these readers once each and
 * fills a MachineFacts with their results.
 */
#include "pylora/machine_facts.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace pylora {
namespace fs = std::filesystem;

namespace {
std::optional<std::string> ReadFile(const fs::path& p) {
  // A file that cannot be opened gives nullopt; an empty file gives "".
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// sysfs values: blanks, line ends and zero fill.
std::string Trim(std::string_view s) { return std::string(base::Trim(s, std::string_view(" \t\r\n\0", 5))); }

std::optional<MacAddress> ParseMac(const std::string& text) {
  MacAddress mac{};
  unsigned v[6];
  // Fewer than six hex fields gives nullopt. A field above 0xff keeps only its low byte.
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return std::nullopt;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return mac;
}

long ReadNumber(const fs::path& p, long fallback) {
  auto text = ReadFile(p);
  if (!text) return fallback;
  try {
    // Leading blanks and any trailing text, such as the line end, are ignored. A file without a
    // leading number gives `fallback`.
    return std::stol(*text);
  } catch (...) {
    return fallback;
  }
}

// The serial of a SCSI or ATA disk from its unit serial number page (0x80).
std::string SerialFromVpdPage(const fs::path& p) {
  auto page = ReadFile(p);
  // The page needs its four header bytes; anything shorter gives an empty serial.
  if (!page || page->size() < 4) return {};
  size_t len = static_cast<uint8_t>((*page)[3]);
  // Byte 3 holds the serial length, clamped to what was read. A 12-byte page claiming 20 gives 8
  // bytes.
  return page->substr(4, std::min(len, page->size() - 4));
}
}  // namespace

std::vector<NetAdapter> ListNetAdapters(const fs::path& sys_class_net) {
  std::vector<std::pair<long, NetAdapter>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sys_class_net, ec)) {
    fs::path dir = entry.path();
    long arp_type = ReadNumber(dir / "type", -1);
    // Type 1 maps to Ethernet or wireless and 512 to PPP below; every other type is kept as other.
    if (arp_type == 772) continue;  // loopback
    auto text = ReadFile(dir / "address");
    if (!text) continue;
    auto mac = ParseMac(Trim(*text));
    if (!mac) continue;
    NetAdapter a;
    a.name = dir.filename().string();
    a.address = *mac;
    bool wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
    if (arp_type == 1)
      a.type = wireless ? kAdapterWireless : kAdapterEthernet;
    else if (arp_type == 512)
      a.type = kAdapterPpp;
    else
      a.type = kAdapterOther;
    std::error_code lec;
    fs::path device = fs::canonical(dir / "device", lec);
    // An adapter without a resolvable device link counts as virtual.
    bool physical = !lec && device.string().find("/virtual/") == std::string::npos;
    // A lower rank is preferred later: 0 for physical PCI wired, 1 for physical wireless, 2 for
    // other physical, and 3 for virtual.
    if (physical && wireless)
      a.rank = 1;
    else if (physical && device.string().find("/pci") != std::string::npos)
      a.rank = 0;
    else if (physical)
      a.rank = 2;
    else
      a.rank = 3;
    // Adapters without a readable ifindex sort after all others. Ties are ordered by name.
    found.emplace_back(ReadNumber(dir / "ifindex", 1L << 30), std::move(a));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : x.second.name < y.second.name;
  });
  std::vector<NetAdapter> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// The first adapter is taken whatever its type. After that, only an Ethernet or PPP adapter with a
// strictly lower rank replaces it. For example, a virtual Ethernet adapter (rank 3) listed before
// a PCI one (rank 0) yields the PCI one's address.
MacAddress ChooseAdapterAddress(const std::vector<NetAdapter>& adapters) {
  MacAddress chosen{};
  int chosen_rank = 4;
  bool have = false;
  for (const auto& a : adapters) {
    if (!have) {
      chosen = a.address;
      chosen_rank = a.rank;
      have = true;
    } else if ((a.type == kAdapterEthernet || a.type == kAdapterPpp) && a.rank < chosen_rank) {
      chosen = a.address;
      chosen_rank = a.rank;
    }
  }
  // No adapters, or an all-zero chosen address, gives kFixedAddress.
  if (chosen == MacAddress{}) return kFixedAddress;
  return chosen;
}

std::optional<DiskIdentity> ReadDiskIdentity(const fs::path& sys_block) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sys_block, ec)) {
    std::string n = entry.path().filename().string();
    static const char* kSkip[] = {"loop", "ram", "zram", "dm-", "md", "sr", "nbd", "fd", "mtd"};
    bool skip = false;
    for (const char* s : kSkip)
      if (n.rfind(s, 0) == 0) skip = true;
    if (!skip) names.push_back(n);
  }
  // Sorting makes the choice independent of directory order, and only the first 16 names are
  // tried.
  std::sort(names.begin(), names.end());
  if (names.size() > 16) names.resize(16);
  for (const auto& n : names) {
    fs::path dir = sys_block / n;
    DiskIdentity id;
    // The serial comes from the first non-blank of these files, then from the unit serial page.
    for (const char* f : {"device/serial", "serial"}) {
      if (auto s = ReadFile(dir / f); s && !Trim(*s).empty()) {
        id.serial = Trim(*s);
        break;
      }
    }
    if (id.serial.empty()) id.serial = Trim(SerialFromVpdPage(dir / "device" / "vpd_pg80"));
    if (auto s = ReadFile(dir / "device" / "model")) id.model = Trim(*s);
    for (const char* f : {"device/firmware_rev", "device/rev"}) {
      if (auto s = ReadFile(dir / f); s && !Trim(*s).empty()) {
        id.firmware = Trim(*s);
        break;
      }
    }
    // The first disk with any non-empty field wins; a disk with none is passed over.
    if (!id.serial.empty() || !id.model.empty() || !id.firmware.empty()) return id;
  }
  return std::nullopt;
}

std::string ReadCpuBrand() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  // The brand needs extended leaves up to 0x80000004; otherwise the brand is empty.
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return {};
  // Three leaves of 16 bytes fill 48 bytes, and the 49th stays zero as the terminator.
  char brand[49] = {};
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    __get_cpuid(0x80000002u + leaf, &a, &b, &c, &d);
    std::memcpy(brand + leaf * 16, &a, 4);
    std::memcpy(brand + leaf * 16 + 4, &b, 4);
    std::memcpy(brand + leaf * 16 + 8, &c, 4);
    std::memcpy(brand + leaf * 16 + 12, &d, 4);
  }
  return std::string(brand);  // up to the first zero; empty when the first byte is zero
#else
  return {};
#endif
}

MachineFacts CollectMachineFacts() {
  MachineFacts f;
  // The readers are called without arguments here.
  f.address = ChooseAdapterAddress(ListNetAdapters());
  f.disk = ReadDiskIdentity();
  f.cpu_brand = ReadCpuBrand();
  return f;
}

}  // namespace pylora
