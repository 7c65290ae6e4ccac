// What one sandbox holds after an install, for comparing a run that was interrupted (killed,
// or failed by a disk fault) and then rerun with an install that never was: each registry
// value ("HKLM\key\name" → type and bytes) and each file, folder and link below the root
// (relative path → kind, mode and content digest). The sandbox's own path inside values and
// files reads as "<root>". Reads the registry store of the sandbox in use (KELVANE_ROOT).
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/hash.h"
#include "common/scoped_sandbox.h"
#include "platform/registry.h"
#include "platform/shell_folders.h"

namespace testing_support {

using Snapshot = std::map<std::string, std::string>;

// What a snapshot leaves out.
struct SnapshotScope {
  std::vector<std::string> foreign_keys;       // registry keys, with everything below them
  std::vector<std::string> run_record_values;  // value names, under any key
  std::vector<std::string> foreign_folders;    // folders relative to the root ("tmp")
  std::vector<std::string> foreign_files;      // file names, in any folder
};

namespace snapshot_detail {

inline std::string Normalised(std::string text, const std::string& root) {
  for (size_t at = 0; (at = text.find(root, at)) != std::string::npos;) text.replace(at, root.size(), "<root>");
  return text;
}

inline bool Below(const std::string& path, const std::vector<std::string>& prefixes, char separator) {
  for (const auto& p : prefixes)
    if (path.size() >= p.size() && path.compare(0, p.size(), p) == 0 && (path.size() == p.size() || path[p.size()] == separator))
      return true;
  return false;
}

inline bool Listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

inline void AddKeys(Snapshot& out, const SnapshotScope& scope, platform::Hive hive, const std::string& hive_name,
                    const std::string& key, const std::string& root) {
  if (Below(key, scope.foreign_keys, '\\')) return;
  for (const auto& [name, value] : platform::reg::Values(hive, key)) {
    if (Listed(scope.run_record_values, name)) continue;
    std::string bytes(value.data.begin(), value.data.end());
    out[hive_name + "\\" + key + "\\" + name] = std::to_string(value.type) + ":" + Normalised(value.AsString().value_or(bytes), root);
  }
  for (const auto& sub : platform::reg::SubKeys(hive, key))
    AddKeys(out, scope, hive, hive_name, key.empty() ? sub : key + "\\" + sub, root);
}

// The analytics client's event stores ("bc_..._0e.db"): records of runs, not of the product.
inline bool IsAnalyticsStore(const std::string& file_name) {
  return file_name.rfind("bc_", 0) == 0 && file_name.ends_with("_0e.db");
}

}  // namespace snapshot_detail

inline Snapshot TakeSnapshot(const std::filesystem::path& root, const SnapshotScope& scope) {
  namespace fs = std::filesystem;
  using namespace snapshot_detail;
  Snapshot out;
  const std::string r = root.string();
  // The hives' database files: their values are compared above, their bytes never match.
  std::vector<std::string> skip = scope.foreign_folders;
  for (auto hive : {platform::Hive::kLocalMachine, platform::Hive::kCurrentUser})
    skip.push_back(platform::reg::HiveFile(hive).parent_path().lexically_relative(root).generic_string());
  skip.push_back((platform::RoamingAppDataDir() / "Marovin/PyloraConfig").lexically_relative(root).generic_string());
  AddKeys(out, scope, platform::Hive::kLocalMachine, "HKLM", "", r);
  AddKeys(out, scope, platform::Hive::kCurrentUser, "HKCU", "", r);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (Below(rel, skip, '/')) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const std::string file_name = it->path().filename().string();
    if (IsAnalyticsStore(file_name) || Listed(scope.foreign_files, file_name)) continue;
    const fs::file_status st = it->symlink_status();
    const auto mode = std::to_string(static_cast<unsigned>(st.permissions() & fs::perms::mask));
    if (fs::is_symlink(st)) {
      out[rel] = "link " + Normalised(fs::read_symlink(it->path(), ec).string(), r);
    } else if (fs::is_directory(st)) {
      out[rel] = "folder " + mode;
    } else if (file_name == "install_states.db") {
      // Each state replaces its package's row under a new row id: compare the rows.
      SQLite::Database db(it->path().string(), SQLite::OPEN_READONLY);
      SQLite::Statement q(db, "SELECT package_name, install_state FROM install_states ORDER BY package_name");
      std::string rows;
      while (q.executeStep()) rows += q.getColumn(0).getString() + "=" + q.getColumn(1).getString() + "\n";
      out[rel] = "file " + mode + " rows " + Normalised(rows, r);
    } else {
      out[rel] = "file " + mode + " " + base::Md5Hex(Normalised(ReadFile(it->path()), r));
    }
  }
  return out;
}

// The entries that differ between two snapshots, one per line, for a failure message; "" when
// they are equal.
inline std::string SnapshotDifference(const Snapshot& want, const Snapshot& got) {
  std::string out;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) out += "  missing: " + k + "\n";
    else if (it->second != v) out += "  changed: " + k + " (" + it->second.substr(0, 80) + " instead of " + v.substr(0, 80) + ")\n";
  }
  for (const auto& [k, v] : got)
    if (!want.count(k)) out += "  extra:   " + k + "\n";
  return out;
}

}  // namespace testing_support
