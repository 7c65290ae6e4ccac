// INI profile files with the semantics of the Windows profile functions: "[section]" headers
// and "key=value" lines, section and key names compared without regard to ASCII case, blanks
// around names and values ignored, one pair of surrounding quotes removed from a value, ';'
// comment lines kept. Writing keeps every other line as it was and the file's line ends.
// An IniFile is a plain value: not synchronised, use from one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace base {

class IniFile {
 public:
  IniFile() = default;

  static IniFile Parse(std::string_view text);
  // nullopt when the file is missing or cannot be read.
  static std::optional<IniFile> Load(const std::filesystem::path& file);

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // Replaces the key's line in place, or appends it to its section (the section is
  // appended to the file when missing).
  void Set(std::string_view section, std::string_view key, std::string_view value);
  // True when the key was there.
  bool Remove(std::string_view section, std::string_view key);
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(std::string_view section) const;

  std::string Serialize() const;
  // Rewrites the file in place (as the profile functions do: no new file, no rename, which
  // keeps a value written on every event cheap), through `files`. False on failure, the
  // file then possibly holding part of the new text.
  bool Save(const std::filesystem::path& file, platform::Files& files = platform::DefaultFiles()) const;

 private:
  struct Line {
    std::string text;     // the line without its line end
    std::string section;  // set on a section header
    std::string key;      // set on a key line
    std::string value;
    bool is_section = false;
    bool is_key = false;
  };
  // Index of the header line of a section, or npos.
  size_t FindSection(std::string_view section) const;
  size_t FindKey(size_t header, std::string_view key) const;

  std::vector<Line> lines_;
  std::string eol_ = "\r\n";
};

// GetPrivateProfileString: the value, or `fallback` when the file, section or key is missing.
std::string ReadProfileString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                              std::string_view fallback = {});
// WritePrivateProfileString: creates the file when missing. False when it cannot be written.
bool WriteProfileString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                        std::string_view value, platform::Files& files = platform::DefaultFiles());

}  // namespace base
