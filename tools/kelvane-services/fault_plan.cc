/*
 * Parses kv_ query parameters into a FaultPlan through a table that maps each name to a setter
 * closure. Each setter checks its text and writes one field, returning false on a bad value.
 * ParseFaults starts from the struct's defaults and applies parameters in order. It stops at the
 * first unknown kv_ name or rejected value, returning nullopt with a message in *error.
 */
#include "fault_plan.h"

#include <charconv>
#include <functional>
#include <map>

namespace {

// The whole text must be a decimal integer, so "12ms", "" and "+5" all fail.
bool ToInt(const std::string& text, int64_t* out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

using Setter = std::function<bool(FaultPlan&, const std::string&)>;

// Builds a setter for an int64 field with a lower bound. kv_size_delta and kv_head_size_delta pass
// INT64_MIN, so any value, negative ones included, is accepted.
Setter Int(int64_t FaultPlan::*field, int64_t min) {
  return [field, min](FaultPlan& f, const std::string& v) {
    int64_t n = 0;
    if (!ToInt(v, &n) || n < min) return false;
    f.*field = n;
    return true;
  };
}

// Accepts only HTTP status codes from 100 through 599.
Setter Status(int FaultPlan::*field) {
  return [field](FaultPlan& f, const std::string& v) {
    int64_t n = 0;
    if (!ToInt(v, &n) || n < 100 || n > 599) return false;
    f.*field = static_cast<int>(n);
    return true;
  };
}

// Accepts only "0" or "1".
Setter Flag(bool FaultPlan::*field) {
  return [field](FaultPlan& f, const std::string& v) {
    if (v != "0" && v != "1") return false;
    f.*field = v == "1";
    return true;
  };
}

const std::map<std::string, Setter>& Setters() {
  // Built once on first use and only read afterwards.
  static const std::map<std::string, Setter> setters = {
      {"kv_throttle", Int(&FaultPlan::throttle, 0)},
      {"kv_stall_after", Int(&FaultPlan::stall_after, 0)},
      {"kv_stall_ms", Int(&FaultPlan::stall_ms, 0)},
      {"kv_drop_after", Int(&FaultPlan::drop_after, 0)},
      {"kv_accept_ranges", [](FaultPlan& f, const std::string& v) { f.accept_ranges = v; return !v.empty(); }},
      {"kv_ignore_range", Flag(&FaultPlan::ignore_range)},
      {"kv_extra_bytes", Int(&FaultPlan::extra_bytes, 0)},
      {"kv_size_delta", Int(&FaultPlan::size_delta, INT64_MIN)},
      {"kv_head_size_delta", Int(&FaultPlan::head_size_delta, INT64_MIN)},
      {"kv_status", Status(&FaultPlan::status)},
      {"kv_get_status", Status(&FaultPlan::get_status)},
      {"kv_head_status", Status(&FaultPlan::head_status)},
      {"kv_redirect",
       [](FaultPlan& f, const std::string& v) {
         int64_t n = 0;
         // Allows at most 20 redirects.
         if (!ToInt(v, &n) || n < 0 || n > 20) return false;
         f.redirect = static_cast<int>(n);
         return true;
       }},
      {"kv_location", [](FaultPlan& f, const std::string& v) { f.location = v; return !v.empty(); }},
      {"kv_zero_length", Flag(&FaultPlan::zero_length)},
      {"kv_md5",
       [](FaultPlan& f, const std::string& v) {
         // The field is written before the check, but on a rejected value ParseFaults discards the
         // whole plan.
         f.md5 = v;
         return v == "base64" || v == "hex" || v == "bad" || v == "none";
       }},
      {"kv_first", Int(&FaultPlan::first, 0)},
  };
  return setters;
}

}  // namespace

std::optional<FaultPlan> ParseFaults(const httplib::Params& params, std::string* error) {
  FaultPlan plan;
  for (const auto& [name, value] : params) {
    // Parameters without the kv_ prefix are ordinary query parameters and are skipped. A repeated
    // kv_ name is applied each time it appears, so the last accepted value is the one kept.
    if (name.rfind("kv_", 0) != 0) continue;
    auto it = Setters().find(name);
    if (it == Setters().end()) {
      *error = "unknown fault parameter " + name;
      return std::nullopt;
    }
    if (!it->second(plan, value)) {
      *error = "bad value for " + name + ": " + value;
      return std::nullopt;
    }
  }
  return plan;
}
