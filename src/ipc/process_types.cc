/*
 * Maps process-type numbers to names through a constant table searched linearly, and names the
 * fixed set of types whose senders check a marker before sending.
 */
#include "ipc/process_types.h"

#include <array>
#include <utility>

namespace ipc {

namespace {
// The 21 entries include 0 as "UNKNOWN", so TypeName(0) returns it from the table, while 10007 and
// 10012 reach the fallback. The names double as channel names and must be used as they stand.
constexpr std::array<std::pair<int32_t, std::string_view>, 21> kTypes{{
    {10001, "AppStore"},
    {10002, "Emulator"},
    {10003, "Service"},
    {10004, "Update"},
    {10005, "Uninstall"},
    {10006, "Assistant"},
    {10008, "Installer"},
    {10009, "Launcher"},
    {10010, "VirtualFileSystem"},
    {10011, "InstallerDownloader"},
    {10013, "VemuCrashNotifyHelper"},
    {10014, "VemuHeadless"},
    {10015, "kAiAssistant"},
    {20001, "PczebSdk"},
    {20002, "PczebAssistant"},
    // Programs of other product lines; the installer never addresses them.
    {30001, "PartnerClient"},
    {40001, "PartnerService"},
    {50001, "PartnerUpdate"},
    {60001, "PartnerLauncher"},
    {70001, "Netbar"},
    {0, "UNKNOWN"},
}};
}  // namespace

std::string_view TypeName(int32_t type) {
  for (const auto& [t, name] : kTypes)
    if (t == type) return name;
  return "UNKNOWN";
}

// Only these five types are checked; Send goes straight to the channel of every other type.
bool NeedsMarkerCheck(int32_t type) {
  switch (type) {
    case kTypeAppStore:
    case kTypeEmulator:
    case kTypeService:
    case kTypeAssistant:
    case kTypeAiAssistant:
      return true;
    default:
      return false;
  }
}

}  // namespace ipc
