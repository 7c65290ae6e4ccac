/*
 * Finds names in one pass over pci.ids text. A line at column 0 is a vendor, one tab marks that
 * vendor's devices and two tabs mark their subsystems. The scan ends at the device, at the vendor
 * after the wanted one, or at the "C " class section, so a vendor can be named without its device.
 */
#include "envinfo/pci_ids.h"

#include <charconv>

#include "base/text.h"

namespace envinfo {
namespace {

// "10de  NVIDIA Corporation" → (0x10de, "NVIDIA Corporation").
bool ParseIdLine(std::string_view line, uint16_t& id, std::string& name) {
  // A line needs four hex digits, then a blank or tab, then a name that does not trim to empty;
  // "10de1 x" fails at its fifth character.
  if (line.size() < 6) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + 4, v, 16);
  if (ec != std::errc() || p != line.data() + 4) return false;
  if (line[4] != ' ' && line[4] != '\t') return false;
  id = static_cast<uint16_t>(v);
  name = base::Trim(line.substr(5), base::kLineBlanks);
  return !name.empty();
}

}  // namespace

PciNames LookupPciNames(std::string_view db, uint16_t vendor, uint16_t device) {
  PciNames out;
  bool in_vendor = false;
  size_t pos = 0;
  while (pos < db.size()) {
    size_t nl = db.find('\n', pos);
    std::string_view line = db.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? db.size() : nl + 1;
    // A trailing CR is cut so that CRLF files parse.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    uint16_t id = 0;
    std::string name;
    if (line[0] != '\t') {
      if (in_vendor) break;  // the next vendor: our device is not listed
      if (line.starts_with("C ")) break;
      if (ParseIdLine(line, id, name) && id == vendor) {
        out.vendor = name;
        in_vendor = true;
      }
      continue;
    }
    // substr(1) drops the device line's single tab before parsing.
    if (!in_vendor || line.size() < 2 || line[1] == '\t') continue;  // subsystem lines
    if (ParseIdLine(line.substr(1), id, name) && id == device) {
      out.device = name;
      break;
    }
  }
  return out;
}

std::optional<std::string> ReadPciIdsDatabase(const SystemFiles& files) {
  for (const char* p : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids", "/usr/share/pci.ids"}) {
    if (auto text = files.Read(p, 16 << 20)) return text;
  }
  return std::nullopt;
}

}  // namespace envinfo
