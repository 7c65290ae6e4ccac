// The user's proxy settings on this system: the http_proxy / https_proxy / no_proxy
// environment variables (lower case first, then upper case; http_proxy only in lower case),
// as curl reads them. Reads the environment on every call; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace net {

struct ProxySetting {
  std::string host;
  int port = 1080;
  std::string user;
  std::string password;
};

// Parses "[scheme://][user[:password]@]host[:port][/]"; nullopt for an empty or bad value.
std::optional<ProxySetting> ParseProxy(std::string_view value);
// Whether `host` (name or address, no port) is excluded by a no_proxy list: "*", exact
// names, domain suffixes (".example.org" or "example.org"), each optionally with ":port".
bool HostBypassesProxy(std::string_view host, std::string_view no_proxy);
// The proxy the environment names for a request to `host` over `scheme` ("http"/"https").
std::optional<ProxySetting> ProxyForRequest(std::string_view scheme, std::string_view host);

}  // namespace net
