// The update service's answer as the rest of the system uses it: the release version, an
// optional experiment id and the components, each a 7z archive with its URL, size and MD5.
// Plain values; copy freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace data {

struct Component {
  uint64_t size = 0;
  int32_t type = 0;
  std::string name;
  std::string url;
  std::string md5;
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;
};

}  // namespace data
