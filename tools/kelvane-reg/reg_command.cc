/*
 * Implements a reg-style command line over the platform registry store. Run lowercases the verb,
 * parses the key argument into a hive and a path, and dispatches to Query, Add, Delete or Export.
 * Each command looks for its flags case-insensitively among the arguments after the key. Results
 * go to out and problems to err. Exit codes are 0 on success, 1 when the store operation fails or
 * finds nothing, and 2 for usage errors. Printed key names join the hive's long name with the
 * store's canonical form of the path.
 */
#include "reg_command.h"

#include <charconv>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/registry.h"

namespace regcli {
using platform::Hive;
using platform::RegValue;
namespace reg = platform::reg;

namespace {

// An empty path means the hive itself.
struct KeyArg {
  Hive hive;
  std::string path;
};

// Splits at the first backslash. "HKLM" alone gives an empty path, and "HKLM\Software\X" gives the
// path "Software\X". Returns nullopt when ParseHive rejects the leading part.
std::optional<KeyArg> ParseKey(const std::string& text) {
  auto pos = text.find('\\');
  auto hive = platform::ParseHive(text.substr(0, pos));
  if (!hive) return std::nullopt;
  return KeyArg{*hive, pos == std::string::npos ? std::string() : text.substr(pos + 1)};
}

// Leaves out the separating backslash when the canonical path is empty, so the hive root prints as
// just the long hive name.
std::string FullName(const KeyArg& k) {
  std::string canon = reg::CanonicalKey(k.hive, k.path);
  std::string out(platform::HiveLongName(k.hive));
  if (!canon.empty()) out += "\\" + canon;
  return out;
}

// Strings print as text and numbers as lowercase hex after 0x, so a DWORD of 255 prints 0xff.
// Every other type, and a number whose data AsNumber rejects, prints as uppercase hex of the raw
// bytes.
std::string FormatData(const RegValue& v) {
  switch (v.type) {
    case platform::kRegSz:
    case platform::kRegExpandSz:
      return v.AsString().value_or("");
    case platform::kRegDword:
    case platform::kRegQword:
      if (auto n = v.AsNumber()) return fmt::format("0x{:x}", *n);
      break;
  }
  return base::HexEncode(v.data, /*upper=*/true);
}

// A value with an empty name prints as (Default).
void PrintValue(std::ostream& out, const std::string& name, const RegValue& v) {
  out << "    " << (name.empty() ? "(Default)" : name) << "    " << platform::RegTypeName(v.type) << "    "
      << FormatData(v) << "\n";
}

// Reads decimal, or hex after a 0x/0X prefix, so "0x1f" gives 31. "0x" alone is too short for the
// prefix, is parsed as decimal and fails on the x. The b == e check rejects empty input.
std::optional<uint64_t> ParseNumber(const std::string& s) {
  uint64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) b += 2, base = 16;
  auto [p, ec] = std::from_chars(b, e, v, base);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

// Finds "/x VALUE" among the arguments after the key.
std::optional<std::string> Flag(const std::vector<std::string>& a, const std::string& flag) {
  // Scanning starts at index 2, past the verb and the key. The first match wins, and the last
  // argument is never taken as a flag because no value follows it.
  for (size_t i = 2; i + 1 < a.size(); ++i)
    if (base::EqualsIgnoreCase(a[i], flag)) return a[i + 1];
  return std::nullopt;
}

// The error line for a failed store operation: Windows' own text for a missing key or value,
// else what failed and why (a store that cannot be read or written is not "not found").
int Failed(std::ostream& err, const platform::Status& s, const char* what) {
  // Always returns 1, so callers can return its result directly.
  if (s.not_found()) {
    err << "ERROR: The system was unable to find the specified registry key or value.\n";
  } else {
    err << "ERROR: " << what << ": " << s.message << "\n";
  }
  return 1;
}

// Matches a bare switch anywhere after the key, ignoring case.
bool HasSwitch(const std::vector<std::string>& a, const std::string& sw) {
  for (size_t i = 2; i < a.size(); ++i)
    if (base::EqualsIgnoreCase(a[i], sw)) return true;
  return false;
}

int Query(const KeyArg& k, const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  platform::Status status;
  // Checking the key first separates a missing key from a missing value and from a store that
  // cannot be read.
  if (!reg::KeyExists(k.hive, k.path, &status)) return Failed(err, status, "Cannot read the registry store");
  if (auto name = Flag(a, "/v")) {
    auto v = reg::GetValue(k.hive, k.path, *name, &status);
    if (!v) return Failed(err, status, "Cannot read the registry store");
    std::string stored = *name;
    // Finds the value's name as stored, so the output shows the stored spelling rather than what
    // was typed. If no name matches, the typed name is kept.
    for (auto& [n, unused] : reg::Values(k.hive, k.path))
      if (base::EqualsIgnoreCase(n, *name)) stored = n;
    out << "\n" << FullName(k) << "\n";
    PrintValue(out, stored, *v);
    out << "\n";
    return 0;
  }
  out << "\n" << FullName(k) << "\n";
  for (auto& [name, v] : reg::Values(k.hive, k.path)) PrintValue(out, name, v);
  out << "\n";
  // Lists only direct subkeys, each by its full name, after the values and a blank line.
  for (auto& sub : reg::SubKeys(k.hive, k.path)) out << FullName(k) << "\\" << sub << "\n";
  return 0;
}

// With neither /v nor /ve, Add only creates the key. Otherwise the type defaults to REG_SZ and the
// data to empty text.
int Add(const KeyArg& k, const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  auto name = Flag(a, "/v");
  bool default_value = HasSwitch(a, "/ve");
  if (!name && !default_value) {
    if (platform::Status s = reg::CreateKey(k.hive, k.path); !s.ok()) {
      err << "ERROR: Cannot create the key: " << s.message << "\n";
      return 1;
    }
    out << "The operation completed successfully.\n";
    return 0;
  }
  std::string type_name = Flag(a, "/t").value_or("REG_SZ");
  auto type = platform::ParseRegType(type_name);
  std::string data = Flag(a, "/d").value_or("");
  RegValue v;
  if (!type) {
    err << "ERROR: Invalid type " << type_name << ".\n";
    return 1;
  }
  if (*type == platform::kRegSz || *type == platform::kRegExpandSz) {
    v = RegValue::String(data, *type);
  } else if (*type == platform::kRegDword || *type == platform::kRegQword) {
    auto n = ParseNumber(data);
    // A DWORD above 0xffffffff is refused rather than truncated, so "4294967295" passes and
    // "0x100000000" fails.
    if (!n || (*type == platform::kRegDword && *n > 0xffffffffull)) {
      err << "ERROR: Invalid number " << data << ".\n";
      return 1;
    }
    v = *type == platform::kRegDword ? RegValue::Dword(static_cast<uint32_t>(*n)) : RegValue::Qword(*n);
  } else {
    err << "ERROR: Type " << type_name << " is not supported by add.\n";
    return 1;
  }
  // When both /v and /ve are given, the /v name is used. /ve alone targets the unnamed value "".
  std::string value_name = name.value_or("");
  if (!HasSwitch(a, "/f") && reg::GetValue(k.hive, k.path, value_name)) {
    err << "ERROR: Value " << value_name << " exists; use /f to overwrite.\n";
    return 1;
  }
  // The key is created first so that a value can be added under a key that does not yet exist.
  // SetValue runs only if that creation succeeded.
  platform::Status written = reg::CreateKey(k.hive, k.path);
  if (written.ok()) written = reg::SetValue(k.hive, k.path, value_name, v);
  if (!written.ok()) {
    err << "ERROR: Cannot write the value: " << written.message << "\n";
    return 1;
  }
  out << "The operation completed successfully.\n";
  return 0;
}

// /v removes one value and /ve removes the unnamed value. With neither, the whole key is removed
// together with its subkeys.
int Delete(const KeyArg& k, const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  platform::Status s;
  if (auto name = Flag(a, "/v"))
    s = reg::DeleteValue(k.hive, k.path, *name);
  else if (HasSwitch(a, "/ve"))
    s = reg::DeleteValue(k.hive, k.path, "");
  else
    s = reg::DeleteTree(k.hive, k.path);
  if (!s.ok()) return Failed(err, s, "Cannot delete");
  out << "The operation completed successfully.\n";
  return 0;
}

// Formats one value as .reg file text. REG_SZ is written as a quoted string, with backslash and
// quote escaped, only when AsString succeeds and the data has an even length ending in two zero
// bytes. Any other REG_SZ data falls through to the hex(1): form.
std::string ExportData(const RegValue& v) {
  auto hexlist = [&] {
    std::string s;
    for (size_t i = 0; i < v.data.size(); ++i) s += fmt::format("{}{:02x}", i ? "," : "", v.data[i]);
    return s;
  };
  if (v.type == platform::kRegSz) {
    if (auto s = v.AsString(); s && !v.data.empty() && v.data.size() % 2 == 0 && v.data[v.data.size() - 1] == 0 &&
                               v.data[v.data.size() - 2] == 0) {
      std::string esc;
      for (char c : *s) {
        if (c == '\\' || c == '"') esc.push_back('\\');
        esc.push_back(c);
      }
      return "\"" + esc + "\"";
    }
  }
  // A four-byte DWORD becomes eight hex digits, so 255 gives dword:000000ff. A DWORD of any other
  // size falls through to the hex(4): form.
  if (v.type == platform::kRegDword && v.data.size() == 4) return fmt::format("dword:{:08x}", *v.AsNumber());
  if (v.type == platform::kRegBinary) return "hex:" + hexlist();
  // The type number is written in hex and the bytes as comma-separated two-digit hex, so type 7
  // with bytes 01 02 gives hex(7):01,02.
  return fmt::format("hex({:x}):", v.type) + hexlist();
}

// Writes this key's section, then recurses depth-first into each subkey. At the hive root, where
// the path is empty, a child's path is just the subkey name.
void ExportKey(const KeyArg& k, std::ostream& out) {
  out << "[" << FullName(k) << "]\n";
  for (auto& [name, v] : reg::Values(k.hive, k.path)) {
    // The unnamed default value is written as @.
    std::string n = name.empty() ? "@" : "\"" + name + "\"";
    out << n << "=" << ExportData(v) << "\n";
  }
  out << "\n";
  for (auto& sub : reg::SubKeys(k.hive, k.path))
    ExportKey(KeyArg{k.hive, k.path.empty() ? sub : k.path + "\\" + sub}, out);
}

int Export(const KeyArg& k, const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  // a[2] is the file name, in the position right after the key.
  if (a.size() < 3) {
    err << "ERROR: export needs a file name.\n";
    return 1;
  }
  platform::Status status;
  // The key is checked before the file is opened, so a missing key creates no file.
  if (!reg::KeyExists(k.hive, k.path, &status)) return Failed(err, status, "Cannot read the registry store");
  std::ofstream f(a[2], std::ios::trunc);
  if (!f) {
    err << "ERROR: Cannot write " << a[2] << ".\n";
    return 1;
  }
  f << "Windows Registry Editor Version 5.00\n\n";
  ExportKey(k, f);
  out << "The operation completed successfully.\n";
  // Returns 1 if the stream went bad at any point while writing.
  return f.good() ? 0 : 1;
}

void Usage(std::ostream& err) {
  err << "usage: kelvane-reg query KEY [/v NAME]\n"
         "       kelvane-reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_QWORD] [/d DATA] [/f]\n"
         "       kelvane-reg delete KEY [/v NAME | /ve] [/f]\n"
         "       kelvane-reg export KEY FILE\n"
         "KEY starts with HKLM, HKCU or HKCR (or their long names). KELVANE_ROOT selects a sandbox.\n";
}

}  // namespace

// a[0] is the verb and a[1] the key. The key is parsed before the verb is checked, so a bad key is
// reported even for an unknown verb. Both kinds of usage error return 2.
int Run(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() < 2) {
    Usage(err);
    return 2;
  }
  auto key = ParseKey(a[1]);
  if (!key) {
    err << "ERROR: Invalid key name.\n";
    Usage(err);
    return 2;
  }
  std::string cmd = base::ToLowerAscii(a[0]);
  if (cmd == "query") return Query(*key, a, out, err);
  if (cmd == "add") return Add(*key, a, out, err);
  if (cmd == "delete") return Delete(*key, a, out, err);
  if (cmd == "export") return Export(*key, a, out, err);
  Usage(err);
  return 2;
}

}  // namespace regcli
