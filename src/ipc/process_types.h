// The process types of the product's programs and their type names; a type's name is also
// the name of the channel on which processes of that type receive. The table is constant.
#pragma once

#include <cstdint>
#include <string_view>

namespace ipc {

enum ProcessType : int32_t {
  kTypeUnknown = 0,
  kTypeAppStore = 10001,
  kTypeEmulator = 10002,
  kTypeService = 10003,
  kTypeUpdate = 10004,
  kTypeUninstall = 10005,
  kTypeAssistant = 10006,
  kTypeInstaller = 10008,
  kTypeLauncher = 10009,
  kTypeVirtualFileSystem = 10010,
  kTypeInstallerDownloader = 10011,
  kTypeVemuCrashNotifyHelper = 10013,
  kTypeVemuHeadless = 10014,
  kTypeAiAssistant = 10015,
  kTypePczebSdk = 20001,
  kTypePczebAssistant = 20002,
  kTypeNetbar = 70001,
};

// "AppStore", "Installer", ...; "UNKNOWN" for 0, 10007 and every type not in the table.
std::string_view TypeName(int32_t type);

// Whether a sender checks that type's initialised marker before sending to it.
bool NeedsMarkerCheck(int32_t type);

}  // namespace ipc
