/*
 * Stores config rows in the configs table, keyed by a unique key column. When a row's encrypt flag
 * is set, set enciphers json_data with device_id_ and Base64-encodes it before writing; get
 * selects by key and hands the row to ReadRow, which reverses that step.
 */
#include "localdb/config_table.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/logger.h"
#include "base/text.h"
#include "localdb/xxtea.h"

namespace config_table {

ConfigTable::ConfigTable(const std::filesystem::path& db_path, std::string device_id)
    : SqliteDatabase(db_path, kCreateConfigs), device_id_(std::move(device_id)) {}

bool ConfigTable::set(const ConfigRow& row) {
  if (!db_) return false;
  try {
    std::string json_data = row.encrypt ? base::Base64Encode(localdb::XxteaEncrypt(row.json_data, device_id_))
                                        : row.json_data;
    // REPLACE removes any row that already holds this key and inserts a new one, so every column
    // is rewritten.
    SQLite::Statement stmt(*db_, "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    stmt.bind(1, row.key);
    stmt.bind(2, row.value);
    stmt.bind(3, row.encrypt ? 1 : 0);
    stmt.bind(4, json_data);
    stmt.exec();
    return true;
  } catch (const std::exception& e) {
    KLOG("config set {} fail: {}", row.key, e.what());
    return false;
  }
}

std::optional<ConfigRow> ConfigTable::get(const std::string& key) {
  if (!db_ || key.empty()) return std::nullopt;
  try {
    // ReadRow reads columns by name, so SELECT * only needs those four columns to exist.
    SQLite::Statement stmt(*db_, "SELECT * FROM configs where key=?");
    stmt.bind(1, key);
    if (!stmt.executeStep()) return std::nullopt;
    return ReadRow(stmt);
  } catch (const std::exception& e) {
    KLOG("config get {} fail: {}", key, e.what());
    return std::nullopt;
  }
}

void ConfigTable::remove(const std::string& key) {
  if (!db_) return;
  try {
    SQLite::Statement stmt(*db_, "DELETE FROM configs where key=?");
    stmt.bind(1, key);
    stmt.exec();
  } catch (const std::exception&) {
  }
}

std::optional<ConfigRow> ConfigTable::ReadRow(SQLite::Statement& stmt) {
  ConfigRow row;
  row.key = stmt.getColumn("key").getString();
  row.value = stmt.getColumn("value").getString();
  row.encrypt = stmt.getColumn("encrypt").getInt() != 0;
  row.json_data = stmt.getColumn("json_data").getString();
  if (row.encrypt) {
    auto cipher = base::Base64Decode(row.json_data);
    auto plain = cipher ? localdb::XxteaDecrypt(*cipher, device_id_) : std::nullopt;
    // A Base64 or decipher failure drops the whole row, so get returns empty.
    if (!plain) return std::nullopt;
    row.json_data = std::move(*plain);
  }
  return row;
}

}  // namespace config_table
