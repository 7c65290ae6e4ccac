// The product's registry read and write helpers. Reads never fail: any problem yields the
// caller's default. Writes and deletes return the store's Status (kNotFound for a missing key
// or value, kIoError for a hive that cannot be written); callers that only need success read
// ok(). Numbers of the product are REG_QWORD, strings REG_SZ with their terminating zero.
// Stateless; safe from any thread; nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace base::reg {

using platform::Hive;
using platform::Status;
inline constexpr Hive kHKLM = Hive::kLocalMachine;
inline constexpr Hive kHKCU = Hive::kCurrentUser;
inline constexpr Hive kHKCR = Hive::kClassesRoot;

// The product's main key (HKLM and HKCU).
inline constexpr std::string_view kProductKey = "SOFTWARE\\Marovin\\Kelvane";

// REG_SZ or REG_EXPAND_SZ (not expanded) of at least 2 bytes, even size, ending in a zero
// UTF-16 unit; otherwise `fallback`.
std::string ReadString(Hive hive, std::string_view key, std::string_view name, std::string_view fallback = "");
// REG_QWORD of exactly 8 bytes; otherwise `fallback`.
int64_t ReadNumber(Hive hive, std::string_view key, std::string_view name, int64_t fallback);
bool ValueExists(Hive hive, std::string_view key, std::string_view name);
// Creates the key when needed. An empty name with empty text writes nothing and succeeds.
Status WriteString(Hive hive, std::string_view key, std::string_view name, std::string_view text);
Status WriteNumber(Hive hive, std::string_view key, std::string_view name, int64_t value);
Status DeleteValue(Hive hive, std::string_view key, std::string_view name);
// Deletes the key with everything below it; kNotFound when there was no such key.
Status DeleteTree(Hive hive, std::string_view key);

}  // namespace base::reg
