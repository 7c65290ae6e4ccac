// The "install_states" table of "install_states.db": the last known install state of each
// package, as the JSON text of the install task's state record. Every error is turned into
// false or an empty result. One thread at a time per object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "localdb/sqlite_database.h"

namespace localdb {

inline constexpr const char* kCreateInstallStates =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
    "unique,install_state TEXT)";

class InstallStateTable : public SqliteDatabase {
 public:
  // Opens "install_states.db" in `db_dir` (the product's roaming "db" folder).
  explicit InstallStateTable(const std::filesystem::path& db_dir);

  // Replaces the package's row.
  bool Set(const std::string& package_name, const std::string& state_json);
  std::optional<std::string> Get(const std::string& package_name);
};

}  // namespace localdb
