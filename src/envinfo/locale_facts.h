// The user's locale and region from the locale environment (LC_ALL, else LANG), in the
// forms the product reports. Reads the environment on each call; safe from any thread
// as long as nobody changes the environment meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace envinfo {

struct LocaleParts {
  std::optional<std::string> language;  // ISO 639 ("zh")
  std::optional<std::string> country;   // ISO 3166 ("CN")
};
// "zh_CN.UTF-8@latin" → {"zh", "CN"}; "C", "POSIX" and malformed names give nothing.
LocaleParts ParseLocaleName(std::string_view name);

// The locale name in force: LC_ALL when set and not empty, else LANG, else empty.
std::string UserLocaleName();

// "language-country", each missing part replaced by "DEFAULT_VALUE" ("zh-CN").
std::string LocaleText(const LocaleParts& parts);
// The country alone, or "DEFAULT_VALUE".
std::string RegionText(const LocaleParts& parts);

std::string QueryLocale();
std::string QueryRegion();

}  // namespace envinfo
