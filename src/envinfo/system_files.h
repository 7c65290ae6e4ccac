// The machine's information files (/proc, /sys, /etc, /usr/share) read below a root folder:
// "/" on the real machine, a small fake tree in tests. Paths are given in their absolute
// form ("/proc/meminfo") and resolved under the root. Immutable; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envinfo {

class SystemFiles {
 public:
  explicit SystemFiles(std::filesystem::path root = "/") : root_(std::move(root)) {}

  // The real machine.
  static const SystemFiles& Real();

  const std::filesystem::path& root() const { return root_; }
  bool is_real() const { return root_ == "/"; }
  std::filesystem::path Resolve(std::string_view absolute) const;

  // Whole file (at most `limit` bytes); nullopt when it cannot be read.
  std::optional<std::string> Read(std::string_view absolute, size_t limit = 4 << 20) const;
  // First line without its line end and surrounding blanks; nullopt when unreadable.
  std::optional<std::string> ReadLine(std::string_view absolute) const;
  bool Exists(std::string_view absolute) const;
  // Names of the entries of a folder, sorted; empty when it cannot be listed.
  std::vector<std::string> List(std::string_view absolute) const;
  // The last element of a symbolic link's target ("../../bus/pci/drivers/i915" → "i915").
  std::string LinkName(std::string_view absolute) const;
  // The link's target resolved to an absolute path below the root (empty on failure).
  std::string CanonicalPath(std::string_view absolute) const;

 private:
  std::filesystem::path root_;
};

}  // namespace envinfo
