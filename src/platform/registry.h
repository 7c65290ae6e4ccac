// The registry store: the machine's (HKLM), the user's (HKCU) and the classes (HKCR) hives
// of the product. Each hive is one SQLite database; key paths and value names compare
// without regard to ASCII case; values keep their type and raw bytes exactly as written, so
// a string without its terminating zero or a DWORD where a QWORD is expected stays what it is.
// Safe for concurrent use from several threads and several processes at once. Values read
// are kept in memory until the hive's database next changes (a commit by any process), so
// repeated reads of an unchanged hive cost no database access. The user's hive lives in the
// desktop user's home (desktop_user.h); a root process working for them opens and changes
// its files as that user, on the calling thread only.
//
// A hive whose database cannot be opened or read (a damaged file) behaves as an empty,
// read-only hive: reads find nothing, writes fail, the other hives are untouched, and one
// line goes to the platform's diagnostic sink. The damaged file is left as it is. The Status
// of an operation tells the two apart: kNotFound for a key or value that is not there,
// kIoError for a hive that cannot be read or written. Nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace platform {

enum class Hive { kLocalMachine, kCurrentUser, kClassesRoot };

// Windows value type numbers, kept so exported data and tools read the same.
enum RegType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegQword = 11,
};

struct RegValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;

  // REG_SZ (or REG_EXPAND_SZ) in UTF-16LE with its terminating zero, from UTF-8 text.
  static RegValue String(std::string_view utf8, uint32_t type = kRegSz);
  static RegValue Dword(uint32_t v);
  static RegValue Qword(uint64_t v);
  // The UTF-8 text of a string value up to its first zero unit; nullopt for other types.
  std::optional<std::string> AsString() const;
  // A DWORD (4 bytes) or QWORD (8 bytes) value; nullopt for anything else.
  std::optional<uint64_t> AsNumber() const;
};

// "HKLM", "HKEY_LOCAL_MACHINE", "HKCU", ... (any case) → hive.
std::optional<Hive> ParseHive(std::string_view name);
std::string_view HiveLongName(Hive hive);  // "HKEY_LOCAL_MACHINE"
std::string_view RegTypeName(uint32_t type);  // "REG_QWORD"; "REG_UNKNOWN" otherwise
std::optional<uint32_t> ParseRegType(std::string_view name);

// The store's operations. Key paths use backslashes ("SOFTWARE\Marovin\Kelvane"); leading,
// trailing and doubled separators are ignored. The empty name is the key's default value.
// Where a read takes a `status`, it is set when given: ok, kNotFound or kIoError.
namespace reg {

bool KeyExists(Hive hive, std::string_view key, Status* status = nullptr);
// Creates the key and every missing parent; ok when the key exists afterwards.
Status CreateKey(Hive hive, std::string_view key);
// The value, or nullopt when the key or the value is missing (kNotFound) or the hive cannot
// be read (kIoError).
std::optional<RegValue> GetValue(Hive hive, std::string_view key, std::string_view name, Status* status = nullptr);
// Writes the value into an existing key; kNotFound when the key does not exist.
Status SetValue(Hive hive, std::string_view key, std::string_view name, const RegValue& value);
// kNotFound when there was no such value.
Status DeleteValue(Hive hive, std::string_view key, std::string_view name);
// Deletes a key that has no sub-keys (values go with it); kRefused when it has some,
// kNotFound when it does not exist.
Status DeleteKey(Hive hive, std::string_view key);
// Deletes the key with all its sub-keys and values; kNotFound when it did not exist.
Status DeleteTree(Hive hive, std::string_view key);
// Names (last path element, as first written) of the direct sub-keys, sorted; empty with
// kIoError when the hive cannot be read.
std::vector<std::string> SubKeys(Hive hive, std::string_view key, Status* status = nullptr);
// The key's values in name order; empty with kIoError when the hive cannot be read.
std::vector<std::pair<std::string, RegValue>> Values(Hive hive, std::string_view key, Status* status = nullptr);
// The key path as first created ("SOFTWARE\Marovin\Kelvane"), or the normalised input.
std::string CanonicalKey(Hive hive, std::string_view key);

// How many GetValue calls of this process were answered from memory (for tests and benchmarks).
uint64_t ValuesServedFromMemory();

// The database file of a hive (for tools and tests).
std::filesystem::path HiveFile(Hive hive);

}  // namespace reg
}  // namespace platform
