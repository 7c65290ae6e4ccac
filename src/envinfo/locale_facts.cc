/*
 * Turns the LC_ALL or LANG value into a language and a country and formats them, with each missing
 * part reported as "DEFAULT_VALUE".
 */
#include "envinfo/locale_facts.h"

#include <cctype>
#include <cstdlib>

namespace envinfo {
namespace {

bool AllOf(std::string_view s, int (*pred)(int)) {
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  return !s.empty();
}

}  // namespace

LocaleParts ParseLocaleName(std::string_view name) {
  LocaleParts out;
  // The codeset and modifier after '.' or '@' are dropped first.
  name = name.substr(0, name.find_first_of(".@"));
  std::string_view lang = name.substr(0, name.find('_'));
  // The language must be two or three lowercase letters, so "C" and "POSIX" give empty parts.
  if (lang.size() < 2 || lang.size() > 3 || !AllOf(lang, islower)) return out;
  out.language = std::string(lang);
  if (auto us = name.find('_'); us != std::string_view::npos) {
    std::string_view country = name.substr(us + 1);
    // A country is either two uppercase letters or three digits, so "es_419" keeps "419".
    if ((country.size() == 2 && AllOf(country, isupper)) || (country.size() == 3 && AllOf(country, isdigit))) {
      out.country = std::string(country);
    }
  }
  return out;
}

std::string UserLocaleName() {
  for (const char* var : {"LC_ALL", "LANG"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return {};
}

std::string LocaleText(const LocaleParts& parts) {
  return parts.language.value_or("DEFAULT_VALUE") + "-" + parts.country.value_or("DEFAULT_VALUE");
}

std::string RegionText(const LocaleParts& parts) { return parts.country.value_or("DEFAULT_VALUE"); }

std::string QueryLocale() { return LocaleText(ParseLocaleName(UserLocaleName())); }
std::string QueryRegion() { return RegionText(ParseLocaleName(UserLocaleName())); }

}  // namespace envinfo
