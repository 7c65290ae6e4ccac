/*
 * Reads power supplies and board facts through a SystemFiles; the Query wrappers pass the real
 * files. Power flags are gathered over all supply directories, so the order of the directories
 * does not matter.
 */
#include "envinfo/power_board.h"

namespace envinfo {
namespace {

void EraseAll(std::string& s, std::string_view what) {
  for (size_t p; (p = s.find(what)) != std::string::npos;) s.erase(p, what.size());
}

}  // namespace

PowerStatus ReadPowerStatus(const SystemFiles& files) {
  PowerStatus st;
  const std::string dir = "/sys/class/power_supply";
  bool battery = false, mains = false, mains_online = false;
  // A supply whose type cannot be read counts as neither kind. A missing "present" file counts as
  // present, and a missing "online" file counts as offline.
  for (const auto& name : files.List(dir)) {
    std::string base = dir + "/" + name;
    std::string type = files.ReadLine(base + "/type").value_or("");
    if (type == "Battery") {
      if (files.ReadLine(base + "/scope").value_or("") == "Device") continue;
      if (files.ReadLine(base + "/present").value_or("1") == "0") continue;
      battery = true;
    } else if (type == "Mains") {
      mains = true;
      if (files.ReadLine(base + "/online").value_or("0") == "1") mains_online = true;
    }
  }
  st.laptop = battery ? 1 : 0;
  // One battery and no mains supply gives laptop 1 and ac_status 255; no supplies at all gives
  // laptop 0 and ac_status 1.
  if (mains) st.ac_status = mains_online ? 1 : 0;
  else st.ac_status = battery ? 255 : 1;
  return st;
}

PowerStatus QueryPowerStatus() { return ReadPowerStatus(SystemFiles::Real()); }

std::string CleanBaseBoardVendor(std::string_view raw) {
  std::string s(raw);
  EraseAll(s, "\r");
  EraseAll(s, "\n");
  // Blanks are removed before "Manufacturer", so "Manu facturer" is removed as well.
  EraseAll(s, " ");
  EraseAll(s, "Manufacturer");
  return s;
}

std::string ReadBaseBoardVendor(const SystemFiles& files) {
  return CleanBaseBoardVendor(files.Read("/sys/class/dmi/id/board_vendor", 4096).value_or(""));
}

std::string QueryBaseBoardVendor() {
  // Computed on the first call; later calls return the stored copy.
  static const std::string vendor = ReadBaseBoardVendor(SystemFiles::Real());
  return vendor;
}

std::string ReadBaseBoardProduct(const SystemFiles& files) {
  return files.ReadLine("/sys/class/dmi/id/board_name").value_or("");
}

std::string QueryBaseBoardProduct() { return ReadBaseBoardProduct(SystemFiles::Real()); }

}  // namespace envinfo
