// A small long-option parser for the installer's command line: "--name value" or
// "--name=value", each option declared with a value type. A value that does not convert
// completely leaves the option unset. Parse errors are collected, never thrown; asking for
// an undeclared option or with the wrong type throws std::invalid_argument.
// Not thread-safe; built and parsed once during start-up, then only read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace installer {

class OptionParser {
 public:
  enum class Type { kUint64, kInt32, kString };

  // Throws std::invalid_argument("multiple definition: " + name) on a second declaration.
  void Declare(const std::string& name, Type type);
  // Parses the arguments (argv[0] included, skipped). Returns false when errors were
  // collected; options that parsed stay set either way. Non-option arguments are ignored.
  bool Parse(int argc, const char* const* argv);
  bool Parse(const std::vector<std::string>& args);

  bool Exist(const std::string& name) const;
  template <class T>
  T Get(const std::string& name) const;

  const std::vector<std::string>& errors() const { return errors_; }
  // Options given with a value that did not convert, with that value as written, by name.
  const std::map<std::string, std::string>& refused() const { return refused_; }

 private:
  using Value = std::variant<std::monostate, uint64_t, int32_t, std::string>;
  struct Option {
    Type type;
    Value value;
  };
  const Option& Find(const std::string& name) const;

  std::map<std::string, Option> options_;
  std::vector<std::string> errors_;
  std::map<std::string, std::string> refused_;
};

}  // namespace installer
