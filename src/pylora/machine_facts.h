// The machine facts behind the device id, read from Linux: network adapters from
// /sys/class/net, the first disk's identity from /sys/block, the processor's CPUID brand.
// Readers take the sysfs folder so tests can hand them a made-up tree. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pylora {

using MacAddress = std::array<uint8_t, 6>;

// Adapter kinds in the numbering of the Windows adapter list.
inline constexpr int kAdapterEthernet = 6;
inline constexpr int kAdapterPpp = 23;
inline constexpr int kAdapterWireless = 71;
inline constexpr int kAdapterOther = 1;

struct NetAdapter {
  std::string name;
  MacAddress address{};
  int type = kAdapterOther;
  // 0 wired on PCI, 1 wireless, 2 other physical, 3 virtual.
  int rank = 3;
};

struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string firmware;
};

inline constexpr MacAddress kFixedAddress = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};

// Adapters in interface-index order, loopback left out.
std::vector<NetAdapter> ListNetAdapters(const std::filesystem::path& sys_class_net = "/sys/class/net");
// The first adapter's address, replaced by a later Ethernet or PPP adapter of strictly lower
// rank; the fixed address when the result is all zero.
MacAddress ChooseAdapterAddress(const std::vector<NetAdapter>& adapters);
// Serial, model and firmware (blanks trimmed) of the first of up to 16 disks that has any.
std::optional<DiskIdentity> ReadDiskIdentity(const std::filesystem::path& sys_block = "/sys/block");
// The CPUID brand string; empty when the processor has none.
std::string ReadCpuBrand();

struct MachineFacts {
  MacAddress address = kFixedAddress;
  std::optional<DiskIdentity> disk;
  std::string cpu_brand;
};
MachineFacts CollectMachineFacts();

}  // namespace pylora
