// A short, stable stand-in for a long name (a path, an object name) where only a few
// characters fit: FNV-1a over the bytes, 64 bits, from the start value the names have always
// used (1469598103934665603, not FNV's published offset basis; changing it would rename every
// hashed object). Not for anything that must resist a chosen input. Pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

uint64_t NameHash(std::string_view name);
// NameHash as 16 lower-case hexadecimal digits.
std::string NameHashHex(std::string_view name);

}  // namespace platform
