// Text helpers: UTF-8 ⇄ UTF-16 (malformed input becomes U+FFFD), ASCII case folding,
// hexadecimal. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// UTF-8 → UTF-16 → UTF-8: every malformed sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view utf8);

std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

std::string HexEncode(std::span<const uint8_t> bytes, bool upper = false);

}  // namespace base
