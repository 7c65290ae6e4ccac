/*
 * Keeps one JSON state string per package in a table with a unique package_name; Set overwrites a
 * package's row and Get reads it back.
 */
#include "localdb/install_state_table.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/logger.h"

namespace localdb {

InstallStateTable::InstallStateTable(const std::filesystem::path& db_dir)
    : SqliteDatabase(db_dir / "install_states.db", kCreateInstallStates) {}

bool InstallStateTable::Set(const std::string& package_name, const std::string& state_json) {
  if (!db_) return false;
  try {
    // REPLACE on the unique package_name swaps any existing row for a new one.
    SQLite::Statement stmt(*db_, "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)");
    stmt.bind(1, package_name);
    stmt.bind(2, state_json);
    stmt.exec();
    return true;
  } catch (const std::exception& e) {
    KLOG("install state set {} fail: {}", package_name, e.what());
    return false;
  }
}

std::optional<std::string> InstallStateTable::Get(const std::string& package_name) {
  // An empty name returns empty without running a query; failures here are not logged, unlike in
  // Set.
  if (!db_ || package_name.empty()) return std::nullopt;
  try {
    SQLite::Statement stmt(*db_, "SELECT install_state FROM install_states where package_name=?");
    stmt.bind(1, package_name);
    if (!stmt.executeStep()) return std::nullopt;
    return stmt.getColumn(0).getString();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace localdb
