/*
 * Chooses the service base URL from settings and joins service paths onto it.
 */
#include "installer/services/service_endpoints.h"

#include "base/settings.h"
#include "installer/engine/product_locations.h"
#include "net/service_url.h"

namespace installer {

std::string ServiceBaseUrl() {
  std::string test = base::settings::Get(base::settings::kServiceTestBaseUrl);
  // Both conditions must hold: debug mode with an empty test URL still uses production.
  if (ProductLocations::Current().IsApiDebugMode() && !test.empty()) return test;
  return base::settings::Get(base::settings::kServiceBaseUrl);
}

std::string ServiceUrl(std::string_view path) { return net::JoinServiceUrl(ServiceBaseUrl(), path); }

}  // namespace installer
