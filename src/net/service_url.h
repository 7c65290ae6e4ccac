// Where a service request goes: a base URL (production or test, from the settings) joined
// with the service's path. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace net {

// "https://h:1/" + "/v3/x" → "https://h:1/v3/x" (exactly one slash between them).
inline std::string JoinServiceUrl(std::string_view base, std::string_view path) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!path.empty() && path.front() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace net
