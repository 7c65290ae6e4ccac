// Where the installer's service requests go: the production base URL, or the test one when
// "api_debug_mode" is 1 (HKCU first, then HKLM) and the test URL is not empty; both are
// settings ("ServiceBaseUrl", "ServiceTestBaseUrl"). Reads the registry on every call;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace installer {

std::string ServiceBaseUrl();
// ServiceBaseUrl() joined with a service path such as "/v3/pczeb_client_update".
std::string ServiceUrl(std::string_view path);

}  // namespace installer
