/*
 * Turns uname's machine and release strings and os-release text into the display name, version and
 * architecture that the Query functions return. Each Query call runs uname again. When uname
 * fails, the fields stay empty, which gives "Unknown" as the architecture and an empty version.
 */
#include "envinfo/os_facts.h"

#include <sys/utsname.h>

#include <cctype>

#include "base/text.h"

namespace envinfo {
namespace {

struct Uname {
  std::string sysname, release, machine;
};

Uname ReadUname() {
  Uname u;
  utsname buf{};
  if (uname(&buf) == 0) {
    u.sysname = buf.sysname;
    u.release = buf.release;
    u.machine = buf.machine;
  }
  return u;
}

// Outer quotes are removed only when both ends hold the same quote mark, so a lone opening quote
// stays in the value. A final backslash is kept because no character follows it.
std::string Unquote(std::string_view v) {
  // Shell-like: quotes removed, a backslash keeps the next character as it is (inside
  // single quotes backslashes are plain characters).
  char quote = 0;
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    quote = v.front();
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (quote != '\'' && v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

// Whole lines are trimmed, but the key is not trimmed at '=': "NAME = x" stores the key "NAME ".
// Lines without '=' or with an empty key are dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseOsRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line(
        base::Trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos), base::kLineBlanks));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[line.substr(0, eq)] = Unquote(std::string_view(line).substr(eq + 1));
  }
  return out;
}

// Exact names are tested before the "arm" prefix, so "arm64" gives "ARM64" while "armv7l" gives
// "ARM".
std::string ArchitectureFromMachine(std::string_view m) {
  if (m == "x86_64" || m == "amd64") return "x64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return "x86";
  if (m == "aarch64" || m == "arm64" || m == "aarch64_be") return "ARM64";
  if (m.starts_with("arm")) return "ARM";
  if (m == "ia64") return "IA64";
  return "Unknown";
}

// A missing or empty NAME keeps "Linux", but VERSION_ID is still added: a file with only
// VERSION_ID=12 gives "Linux 12".
std::string OsDisplayName(const SystemFiles& files, std::string_view machine) {
  auto text = files.Read("/etc/os-release");
  if (!text) text = files.Read("/usr/lib/os-release");
  std::string name = "Linux";
  if (text) {
    auto kv = ParseOsRelease(*text);
    if (auto it = kv.find("NAME"); it != kv.end() && !it->second.empty()) name = it->second;
    if (auto it = kv.find("VERSION_ID"); it != kv.end() && !it->second.empty()) name += " " + it->second;
  }
  std::string arch = ArchitectureFromMachine(machine);
  if (arch == "x64") name += " 64位";
  else if (arch == "x86") name += " 32位";
  return name;
}

// Reads up to three dot-separated decimal runs and stops at any other character: "5.15-rc1" gives
// "5.15.0" and "6." gives "6.0.0". A run above 0xFFFFFFFF makes the whole result empty.
std::string OsVersionFromRelease(std::string_view release) {
  unsigned long parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int n = 0; n < 3; ++n) {
    if (i >= release.size() || !std::isdigit(static_cast<unsigned char>(release[i]))) {
      if (n == 0) return {};
      break;
    }
    unsigned long v = 0;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
      v = v * 10 + static_cast<unsigned long>(release[i] - '0');
      if (v > 0xFFFFFFFFul) return {};
      ++i;
    }
    parts[n] = v;
    if (i < release.size() && release[i] == '.') ++i;
    else break;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string QueryOsDisplayName() { return OsDisplayName(SystemFiles::Real(), ReadUname().machine); }
std::string QueryOsVersion() { return OsVersionFromRelease(ReadUname().release); }
std::string QueryArchitecture() { return ArchitectureFromMachine(ReadUname().machine); }
std::string QueryKernelRelease() { return ReadUname().release; }

}  // namespace envinfo
