/*
 * Maps (type, id) to byte spans: each ResourceRegistrar adds or replaces an entry, and
 * FindResource returns it, or an empty span, both under one mutex.
 */
#include "platform/resources.h"

#include <map>
#include <mutex>
#include <utility>

namespace platform {
namespace {
struct Table {
  std::mutex mu;
  std::map<std::pair<std::string, int>, std::span<const uint8_t>> entries;
};
// A function-local static, built on first use, so registrars running during static initialisation
// find it ready.
Table& table() {
  static Table t;
  return t;
}
}  // namespace

ResourceRegistrar::ResourceRegistrar(const char* type, int id, const unsigned char* begin, const unsigned char* end) {
  std::lock_guard lk(table().mu);
  table().entries[{type, id}] = std::span<const uint8_t>(begin, static_cast<size_t>(end - begin));
}

std::span<const uint8_t> FindResource(std::string_view type, int id) {
  std::lock_guard lk(table().mu);
  auto it = table().entries.find({std::string(type), id});
  return it == table().entries.end() ? std::span<const uint8_t>() : it->second;
}

}  // namespace platform
