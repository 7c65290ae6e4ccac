// The configuration block that the distributor's packager appends to the installer
// executable: a JSON area padded with NUL bytes, followed by a 40-byte trailer
// (magic 0x0EF4, JSON area length, MD5 of the area as 32 hex characters and a NUL,
// one reserved byte). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace installer {

inline constexpr uint16_t kInstallBlockMagic = 0x0EF4;
inline constexpr size_t kInstallBlockTrailerSize = 40;

// Reads and verifies the block at the end of `file`. On success returns the JSON text (the
// area up to its first zero byte); on failure nullopt and `failure` holds the log text
// ("compare magic failed.", "install json md5 mismatch", ...).
std::optional<std::string> ReadInstallBlock(const std::filesystem::path& file, std::string* failure = nullptr);
// The same checks over bytes in memory (the last bytes of a file).
std::optional<std::string> ParseInstallBlock(std::string_view file_bytes, std::string* failure = nullptr);

// The bytes to append for `json`: the JSON area padded with NULs to `area_length` (at least
// the JSON's length) and the trailer with an upper-case MD5.
std::string BuildInstallBlock(std::string_view json, size_t area_length);

class GlobalConfig;
// Reads the block of the executable into the run configuration (install_source and
// report_source), logging one line on failure and leaving both unchanged.
void ReadInstallConfig(const std::filesystem::path& exe_path, GlobalConfig& config);

}  // namespace installer
