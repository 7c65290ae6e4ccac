// Conversion of response bytes to UTF-8 text for the fallback transport: UTF-8 when the
// response names a UTF-8 charset, else the legacy ANSI code page (the "AnsiCodePage"
// setting, an iconv name). Malformed input becomes U+FFFD. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace net {

// `bytes` in the iconv code page `code_page` → UTF-8; empty when iconv does not know it.
std::string DecodeCodePage(std::string_view bytes, std::string_view code_page);

// The charset rule of the fallback transport: a charset whose first five characters are
// "utf-8" (any case) is read as UTF-8, anything else with the ANSI code page; when that
// gives nothing, the ANSI code page is tried once more.
std::string ResponseTextToUtf8(std::string_view bytes, std::string_view charset);

}  // namespace net
