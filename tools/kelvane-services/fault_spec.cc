/*
 * Turns kv_ query parameters into a FaultSpec. A static table ties each accepted name to a setter
 * that validates its text and stores one field, and ParseFaults applies them in parameter order
 * over the defaults. Names without the kv_ prefix are skipped. The first unknown kv_ name or
 * rejected value ends parsing with nullopt and a message in *error. The table has no entry for
 * kv_head_status or kv_location, so those names are reported as unknown.
 */
#include "fault_spec.h"

#include <charconv>
#include <functional>
#include <map>

namespace {

// Succeeds only when the entire text is a decimal integer with no sign and no trailing characters.
bool ToInt(const std::string& text, int64_t* out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

using Setter = std::function<bool(FaultSpec&, const std::string&)>;

// The lower bound INT64_MIN, used for the two size deltas, lets negative offsets through.
Setter Int(int64_t FaultSpec::*field, int64_t min) {
  return [field, min](FaultSpec& f, const std::string& v) {
    int64_t n = 0;
    if (!ToInt(v, &n) || n < min) return false;
    f.*field = n;
    return true;
  };
}

// Limits the value to the 100–599 range of HTTP status codes.
Setter Status(int FaultSpec::*field) {
  return [field](FaultSpec& f, const std::string& v) {
    int64_t n = 0;
    if (!ToInt(v, &n) || n < 100 || n > 599) return false;
    f.*field = static_cast<int>(n);
    return true;
  };
}

// Any text other than "0" or "1" is rejected.
Setter Flag(bool FaultSpec::*field) {
  return [field](FaultSpec& f, const std::string& v) {
    if (v != "0" && v != "1") return false;
    f.*field = v == "1";
    return true;
  };
}

const std::map<std::string, Setter>& Setters() {
  // A function-local static, built on the first call.
  static const std::map<std::string, Setter> setters = {
      {"kv_throttle", Int(&FaultSpec::throttle, 0)},
      {"kv_stall_after", Int(&FaultSpec::stall_after, 0)},
      {"kv_stall_ms", Int(&FaultSpec::stall_ms, 0)},
      {"kv_drop_after", Int(&FaultSpec::drop_after, 0)},
      {"kv_accept_ranges", [](FaultSpec& f, const std::string& v) { f.accept_ranges = v; return !v.empty(); }},
      {"kv_ignore_range", Flag(&FaultSpec::ignore_range)},
      {"kv_extra_bytes", Int(&FaultSpec::extra_bytes, 0)},
      {"kv_size_delta", Int(&FaultSpec::size_delta, INT64_MIN)},
      {"kv_head_size_delta", Int(&FaultSpec::head_size_delta, INT64_MIN)},
      {"kv_status", Status(&FaultSpec::status)},
      {"kv_get_status", Status(&FaultSpec::get_status)},
      {"kv_redirect",
       [](FaultSpec& f, const std::string& v) {
         int64_t n = 0;
         // Counts from 0 to 20 are accepted, and anything else fails.
         if (!ToInt(v, &n) || n < 0 || n > 20) return false;
         f.redirect = static_cast<int>(n);
         return true;
       }},
      {"kv_zero_length", Flag(&FaultSpec::zero_length)},
      {"kv_md5",
       [](FaultSpec& f, const std::string& v) {
         f.md5 = v;
         return v == "base64" || v == "hex" || v == "bad" || v == "none";
       }},
      {"kv_first", Int(&FaultSpec::first, 0)},
  };
  return setters;
}

}  // namespace

std::optional<FaultSpec> ParseFaults(const httplib::Params& params, std::string* error) {
  FaultSpec spec;
  for (const auto& [name, value] : params) {
    // The prefix test keeps ordinary query parameters out of fault parsing.
    if (name.rfind("kv_", 0) != 0) continue;
    auto it = Setters().find(name);
    if (it == Setters().end()) {
      *error = "unknown fault parameter " + name;
      return std::nullopt;
    }
    // A name given twice is applied twice, so the later valid value wins.
    if (!it->second(spec, value)) {
      *error = "bad value for " + name + ": " + value;
      return std::nullopt;
    }
  }
  return spec;
}
