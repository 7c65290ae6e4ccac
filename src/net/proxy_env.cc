/*
 * Reads the curl-style proxy variables and turns them into a ProxySetting for one request.
 * ProxyForRequest asks HostBypassesProxy whether no_proxy excludes the host, then picks
 * https_proxy or http_proxy by scheme and passes the text to ParseProxy; the environment is read
 * again on every call.
 */
#include "net/proxy_env.h"

#include <charconv>
#include <cstdlib>

#include "base/text.h"

namespace net {
namespace {

// A variable set to the empty string counts as unset, so an empty lower-case value falls through
// to the upper-case name; a null `upper` means the lower-case name alone is read.
std::string Env(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v && *v) return v;
  if (!upper) return {};
  if (const char* v = std::getenv(upper); v && *v) return v;
  return {};
}


}  // namespace

std::optional<ProxySetting> ParseProxy(std::string_view value) {
  value = base::Trim(value);
  if (auto p = value.find("://"); p != std::string_view::npos) value.remove_prefix(p + 3);
  if (auto p = value.find('/'); p != std::string_view::npos) value = value.substr(0, p);
  ProxySetting out;
  if (auto at = value.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = value.substr(0, at);
    value.remove_prefix(at + 1);
    auto colon = cred.find(':');
    out.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(cred.substr(colon + 1));
  }
  std::string_view host = value;
  std::string_view port;
  // A bracketed IPv6 host keeps its colons: "[::1]:8080" gives host "::1" and port 8080, and
  // anything but ":port" after ']' rejects the value.
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto colon = value.rfind(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  out.host = std::string(host);
  if (!port.empty()) {
    int n = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The whole port text must be digits in 1..65535, so "0", "70000" or "80x" reject the whole
    // setting.
    if (ec != std::errc() || ptr != port.data() + port.size() || n <= 0 || n > 65535) return std::nullopt;
    out.port = n;
  }
  return out;
}

bool HostBypassesProxy(std::string_view host, std::string_view no_proxy) {
  const std::string h = base::ToLowerAscii(host);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    std::string_view entry = base::Trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An entry's port is dropped before matching: "[::1]:80" gives "::1" and "example.org:443"
    // gives "example.org", while an unbracketed entry with two or more colons is kept whole as an
    // address.
    if (entry.front() == '[') {
      auto close = entry.find(']');
      entry = entry.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else if (entry.find(':') == entry.rfind(':')) {
      entry = entry.substr(0, entry.find(':'));  // "name:port" (one colon: not an IPv6 address)
    }
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    const std::string e = base::ToLowerAscii(entry);
    if (e.empty()) continue;
    if (h == e) return true;
    // Suffix match on a label boundary: entry ".example.org", with its leading dots removed,
    // matches "a.example.org" but not "badexample.org", whose character before the suffix is 'd'.
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 && h[h.size() - e.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<ProxySetting> ProxyForRequest(std::string_view scheme, std::string_view host) {
  if (HostBypassesProxy(host, Env("no_proxy", "NO_PROXY"))) return std::nullopt;
  std::string value = base::EqualsIgnoreCase(scheme, "https") ? Env("https_proxy", "HTTPS_PROXY")
                                                               : Env("http_proxy", nullptr);
  if (value.empty()) return std::nullopt;
  return ParseProxy(value);
}

}  // namespace net
