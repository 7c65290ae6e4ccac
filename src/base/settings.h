// Settings: values that the product leaves to whoever runs it (service addresses, the CA
// file, public keys, the application key, test timings). Each is a registry value under
// HKLM\SOFTWARE\Marovin\KelvaneInstaller with a built-in default; the defaults point at the
// local services stand-in (kelvane-services). That key lies outside the product key, which a
// failed install deletes. Change one with:
//   kelvane-reg add 'HKLM\SOFTWARE\Marovin\KelvaneInstaller' /v NAME /t REG_SZ /d VALUE /f
// Every setting of the project is declared here, and listed in README.md.
// Reads go to the registry store on every call; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::settings {

inline constexpr std::string_view kKey = "SOFTWARE\\Marovin\\KelvaneInstaller";

struct StringSetting {
  std::string_view name;
  std::string_view fallback;
};
struct NumberSetting {
  std::string_view name;
  int64_t fallback;
};

// A REG_SZ / REG_EXPAND_SZ setting, or its default when absent or of another type.
std::string Get(const StringSetting& s);
// A REG_QWORD or REG_DWORD setting (or a decimal REG_SZ), or its default.
int64_t Get(const NumberSetting& s);

// ---- TLS -----------------------------------------------------------------------------
// Extra CA bundle (PEM) trusted besides the system store; empty: system store only.
inline constexpr StringSetting kCaFile{"CaFile", ""};

// ---- Maker's services (HTTPS) --------------------------------------------------------
// Base URLs of the production and test services; "api_debug_mode" picks the test one.
inline constexpr StringSetting kServiceBaseUrl{"ServiceBaseUrl", "https://127.0.0.1:8443"};
inline constexpr StringSetting kServiceTestBaseUrl{"ServiceTestBaseUrl", "https://127.0.0.1:8443/test"};

// ---- Analytics (TCP) ------------------------------------------------------------------
inline constexpr StringSetting kAnalyticsHost{"AnalyticsHost", "127.0.0.1"};
inline constexpr NumberSetting kAnalyticsPort{"AnalyticsPort", 8081};

}  // namespace base::settings
