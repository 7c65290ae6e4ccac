// Power supply and base-board facts from /sys (power_supply class and DMI). The board
// vendor is read once per process; the rest on each call. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "envinfo/system_files.h"

namespace envinfo {

struct PowerStatus {
  int laptop = 0;       // 1 when the machine has a system battery
  int ac_status = 255;  // 1 on mains, 0 on battery, 255 unknown
};

// Batteries whose scope is not "Device" (a mouse's battery does not make a laptop) and
// whose "present" is not 0 make a laptop. AC: 1 when a "Mains" supply is online, 0 when
// mains supplies exist and none is; without any mains supply, 1 for a machine without a
// battery (it can only run on mains) and 255 otherwise.
PowerStatus ReadPowerStatus(const SystemFiles& files);
PowerStatus QueryPowerStatus();

// The vendor text as the product reports it: every "\r", "\n", blank and "Manufacturer"
// removed, in that order ("ASUSTeK COMPUTER INC." → "ASUSTeKCOMPUTERINC.").
std::string CleanBaseBoardVendor(std::string_view raw);
// DMI board_vendor, cleaned; empty when unreadable.
std::string ReadBaseBoardVendor(const SystemFiles& files);
// Once per process.
std::string QueryBaseBoardVendor();
// DMI board_name as it stands; empty when unreadable.
std::string ReadBaseBoardProduct(const SystemFiles& files);
std::string QueryBaseBoardProduct();

}  // namespace envinfo
