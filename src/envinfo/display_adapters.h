// The machine's display adapters: PCI devices of the display class and DRM devices that
// are not on PCI, with names from the PCI id database. Read on each call; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "envinfo/system_files.h"

namespace envinfo {

struct DisplayAdapterInfo {
  int vendor = 0;              // ClassifyGpuVendor of the hardware id
  std::string description;     // "NVIDIA Corporation GP107 [GeForce GTX 1050 Ti]"
  std::string driver_date;     // Linux drivers carry no date: empty
  std::string driver_version;  // the module's version, else the kernel release
  std::string reserved;        // always empty
  std::string device_id;       // four hex digits after "DEV_" in the hardware id
};

// 3 NVIDIA, 2 AMD, 1 Intel, 4 Qualcomm, 0 other, from the "VEN_xxxx" of a hardware id.
int ClassifyGpuVendor(std::string_view hardware_id);
// The Windows form of a PCI hardware id, which the classification and the device id read:
// "PCI\VEN_10DE&DEV_1C82&SUBSYS_86131043&REV_A1".
std::string PciHardwareId(uint16_t vendor, uint16_t device, uint16_t subsys_vendor, uint16_t subsys_device,
                          uint8_t revision);
// Group 1 of the first match of "DEV_([0-9A-Fa-f]{4})"; empty without a match.
std::string DeviceIdFromHardwareId(std::string_view hardware_id);

// PCI devices of class 0x03 in address order, then DRM cards whose device is not one of
// them. `kernel_release` stands in as the version of drivers built into the kernel.
std::vector<DisplayAdapterInfo> ListDisplayAdapters(const SystemFiles& files, const std::string& kernel_release);
std::vector<DisplayAdapterInfo> EnumerateDisplayAdapters();

}  // namespace envinfo
