// Registry keys of the product that the machine facts read and write, written out once.
// They sit below base::reg::kProductKey in HKLM or HKCU.
#pragma once

#include <string_view>

namespace envinfo::keys {

// Environment facts ("svid", "OpenglDemoResult", graphics cache below it).
inline constexpr std::string_view kEnv = "SOFTWARE\\Marovin\\Kelvane\\Env";
// Graphics cache: kGraphicInfo + "\" + executable file name.
inline constexpr std::string_view kGraphicInfo = "SOFTWARE\\Marovin\\Kelvane\\Env\\GraphicInfo";
// Times of the last slow probes (HKCU).
inline constexpr std::string_view kDuration = "SOFTWARE\\Marovin\\Kelvane\\Duration";
// The store's settings (HKCU): "CurrentDpi".
inline constexpr std::string_view kStoreSettings = "SOFTWARE\\Marovin\\Kelvane\\Settings\\KelvaneStore";
// Settings shared by the product's programs (HKCU): "PerformanceMode".
inline constexpr std::string_view kCommonSettings = "SOFTWARE\\Marovin\\Kelvane\\Settings\\Common";

}  // namespace envinfo::keys
