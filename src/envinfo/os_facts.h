// The operating system's name, version and processor architecture in the forms the
// product reports: the name from os-release, the version and the architecture from the
// kernel (uname). Safe from any thread; nothing is cached.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "envinfo/system_files.h"

namespace envinfo {

// KEY=value lines of an os-release file; quotes and backslash escapes removed.
std::map<std::string, std::string> ParseOsRelease(std::string_view text);

// "x64", "x86", "ARM", "ARM64", "IA64" or "Unknown" for a kernel machine name ("x86_64").
std::string ArchitectureFromMachine(std::string_view machine);

// "{NAME} {VERSION_ID}" from os-release (/etc/os-release, else /usr/lib/os-release; the
// kernel's name "Linux" when neither is readable), then " 64位" on x64 or " 32位" on x86:
// "Debian GNU/Linux 12 64位".
std::string OsDisplayName(const SystemFiles& files, std::string_view machine);

// "major.minor.patch" in decimal from a kernel release ("6.1.0-18-amd64" → "6.1.0");
// missing parts are 0; empty when the release does not start with a number.
std::string OsVersionFromRelease(std::string_view release);

// The running system.
std::string QueryOsDisplayName();
std::string QueryOsVersion();
std::string QueryArchitecture();
// Kernel release as uname gives it ("6.1.0-18-amd64").
std::string QueryKernelRelease();

}  // namespace envinfo
