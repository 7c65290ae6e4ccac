/*
 * Reads one setting from HKLM under kKey on each call, returning its default when the value is
 * absent or cannot be read as the wanted kind.
 */
#include "base/settings.h"

#include <charconv>

#include "platform/registry.h"

namespace base::settings {

std::string Get(const StringSetting& s) {
  auto v = platform::reg::GetValue(platform::Hive::kLocalMachine, kKey, s.name);
  if (v) {
    if (auto text = v->AsString()) return *text;
  }
  return std::string(s.fallback);
}

int64_t Get(const NumberSetting& s) {
  auto v = platform::reg::GetValue(platform::Hive::kLocalMachine, kKey, s.name);
  if (v) {
    // A DWORD is sign-extended through int32_t, so 0xFFFFFFFF gives -1.
    if (auto n = v->AsNumber()) return v->type == platform::kRegDword ? static_cast<int32_t>(*n) : static_cast<int64_t>(*n);
    if (auto text = v->AsString()) {
      int64_t out = 0;
      auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
      // The whole text must parse: "12" gives 12, "12ms" gives the fallback.
      if (ec == std::errc() && p == text->data() + text->size()) return out;
    }
  }
  return s.fallback;
}

}  // namespace base::settings
