// GUID text in the Windows registry form "{8-4-4-4-12}" (upper case), from random bytes.
#pragma once

#include <string>

namespace base {
// "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}"; with_braces=false drops the braces.
std::string NewGuid(bool with_braces = true);
}  // namespace base
