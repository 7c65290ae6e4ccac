/*
 * Parses long options into a variant per declared name. Parse clears only the error lists, never
 * the stored values, so values from an earlier Parse call stay set. Exist and Get both go through
 * Find, which throws for an undeclared name.
 */
#include "installer/run/option_parser.h"

#include <charconv>

namespace installer {

void OptionParser::Declare(const std::string& name, Type type) {
  if (options_.count(name)) throw std::invalid_argument("multiple definition: " + name);
  options_[name] = Option{type, {}};
}

bool OptionParser::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Null entries become empty strings, which the length check below skips.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return Parse(args);
}

bool OptionParser::Parse(const std::vector<std::string>& args) {
  errors_.clear();
  refused_.clear();
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Arguments shorter than three characters or without a leading "--" are skipped with no error,
    // so "-h" and a bare "--" are ignored.
    if (a.size() < 3 || a[0] != '-' || a[1] != '-') continue;
    std::string name = a.substr(2);
    std::optional<std::string> value;
    // The split is at the first '=': "--a=b=c" gives name "a" and value "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      errors_.push_back("undefined option: --" + name);
      continue;
    }
    if (!value) {
      // A following "--" argument is never taken as the value, so "--x --y 1" reports x and still
      // parses y; "-5" is taken as a value.
      if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
        errors_.push_back("option needs value: --" + name);
        continue;
      }
      value = args[++i];
    }
    Option& opt = it->second;
    const std::string& v = *value;
    bool ok = false;
    switch (opt.type) {
      case Type::kUint64: {
        uint64_t x = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
        // The whole text must convert: "12abc", an empty value and an out-of-range number all
        // fail.
        ok = !v.empty() && ec == std::errc() && p == v.data() + v.size();
        if (ok) opt.value = x;
        break;
      }
      case Type::kInt32: {
        int32_t x = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
        ok = !v.empty() && ec == std::errc() && p == v.data() + v.size();
        if (ok) opt.value = x;
        break;
      }
      case Type::kString:
        ok = true;
        opt.value = v;
        break;
    }
    // A failed value leaves any earlier stored value unchanged; a later good value removes the
    // earlier refusal.
    if (ok) {
      refused_.erase(name);
    } else {
      errors_.push_back("option value is invalid: --" + name);
      refused_[name] = v;
    }
  }
  return errors_.empty();
}

const OptionParser::Option& OptionParser::Find(const std::string& name) const {
  auto it = options_.find(name);
  if (it == options_.end()) throw std::invalid_argument("there is no flag: --" + name);
  return it->second;
}

bool OptionParser::Exist(const std::string& name) const {
  return !std::holds_alternative<std::monostate>(Find(name).value);
}

template <class T>
T OptionParser::Get(const std::string& name) const {
  const Option& o = Find(name);
  // T must be the exact stored type, so reading a kInt32 option as uint64_t throws.
  if (!std::holds_alternative<T>(o.value)) throw std::invalid_argument("type mismatch flag '" + name + "'");
  return std::get<T>(o.value);
}

// Get is defined in this file, so only these three types can be used from other files.
template uint64_t OptionParser::Get<uint64_t>(const std::string&) const;
template int32_t OptionParser::Get<int32_t>(const std::string&) const;
template std::string OptionParser::Get<std::string>(const std::string&) const;

}  // namespace installer
