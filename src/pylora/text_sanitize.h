// Repair of event texts: valid UTF-8 passes unchanged; other bytes are read in the legacy
// code page (setting AnsiCodePage) and converted, or replaced by "Invalid UTF-8 String".
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace pylora {

inline constexpr std::string_view kInvalidUtf8Text = "Invalid UTF-8 String";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s);
// `code_page` is an iconv name; empty: the AnsiCodePage setting (read once per process).
std::string SanitizeText(std::string_view text, std::string_view code_page = {});

}  // namespace pylora
