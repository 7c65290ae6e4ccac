// Text helpers: UTF-8 ⇄ UTF-16 (malformed input becomes U+FFFD), ASCII case folding and
// comparison, trimming, hexadecimal, Base64. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf16.h"

namespace base {

// The converters live with the registry store that needs them too (see platform/utf16.h).
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;
// UTF-8 → UTF-16 → UTF-8: every malformed sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view utf8);

std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// `needle` occurs in `hay`, ASCII letters compared without regard to case.
bool ContainsIgnoreCase(std::string_view hay, std::string_view needle);

// Character sets for Trim.
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kLineBlanks = " \t\r\n";
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";  // the C locale's isspace
// `s` without the characters of `chars` at both ends, at the start only, at the end only.
// The result points into `s`.
std::string_view Trim(std::string_view s, std::string_view chars = kBlanks);
std::string_view TrimStart(std::string_view s, std::string_view chars = kBlanks);
std::string_view TrimEnd(std::string_view s, std::string_view chars = kBlanks);

std::string HexEncode(std::span<const uint8_t> bytes, bool upper = false);

// Base64 with the standard alphabet and "=" fill.
std::string Base64Encode(std::string_view bytes);
// nullopt when the length is not a multiple of 4 or a character is outside the alphabet;
// "" decodes to "".
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace base
