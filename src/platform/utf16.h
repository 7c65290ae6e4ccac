// UTF-8 ⇄ UTF-16, for the registry store's string values (UTF-16LE, as the Windows registry
// keeps them) and for base's text helpers: one converter for both. Malformed input (a stray
// or truncated byte sequence, an overlong form, a surrogate half) becomes U+FFFD. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace platform
