// Resources linked into the executable at build time (cmake: kelvane_add_resource), found
// by type and id as Windows finds "ZIPRES"/102. Registration happens during static
// initialisation; lookups are safe from any thread afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The bytes of resource (type, id); an empty span when the executable carries none.
std::span<const uint8_t> FindResource(std::string_view type, int id);

// Used by the generated resource files only.
struct ResourceRegistrar {
  ResourceRegistrar(const char* type, int id, const unsigned char* begin, const unsigned char* end);
};

}  // namespace platform
