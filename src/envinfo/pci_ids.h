// Names of PCI vendors and devices from the PCI id database (pci.ids, the text file of the
// pci.ids package). Pure functions over the file's text; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "envinfo/system_files.h"

namespace envinfo {

struct PciNames {
  std::string vendor;  // "NVIDIA Corporation"; empty when the vendor is not listed
  std::string device;  // "GP107 [GeForce GTX 1050 Ti]"; empty when not listed
};

// Looks the ids up in the text of a pci.ids file. Lines that do not follow the format are
// skipped; the class section ("C xx ...") ends the vendor list.
PciNames LookupPciNames(std::string_view db, uint16_t vendor, uint16_t device);

// The database's text: /usr/share/misc/pci.ids, else /usr/share/hwdata/pci.ids, else
// /usr/share/pci.ids; nullopt when none is readable.
std::optional<std::string> ReadPciIdsDatabase(const SystemFiles& files);

}  // namespace envinfo
