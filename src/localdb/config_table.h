// config_table::ConfigTable: a key/value table "configs" in one database file ("Configs.db"
// for cached service answers, "OTable.db" for OEM data). A row may carry a second payload,
// json_data, stored enciphered (XXTEA, Base64) when its encrypt flag is set; the cipher key
// is the first 16 bytes of the analytics device id given at construction.
// Every error is turned into false or an empty result. One thread at a time per object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "localdb/sqlite_database.h"

namespace SQLite {
class Statement;
}

namespace config_table {

struct ConfigRow {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;  // plain text in memory; enciphered on disk when `encrypt`
};

inline constexpr const char* kCreateConfigs =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value "
    "TEXT,encrypt int,json_data TEXT)";

class ConfigTable : public localdb::SqliteDatabase {
 public:
  explicit ConfigTable(const std::filesystem::path& db_path, std::string device_id = {});

  // Replaces the row of row.key. False when the database is not open or SQLite fails.
  bool set(const ConfigRow& row);
  // The row of `key`; empty for an empty key (the database is not touched), no row, a
  // payload that does not decipher, or any error.
  std::optional<ConfigRow> get(const std::string& key);
  // Deletes the row of `key`; errors are swallowed.
  void remove(const std::string& key);

 protected:
  // Reads the current result row of `stmt`, deciphering json_data when encrypt is set.
  virtual std::optional<ConfigRow> ReadRow(SQLite::Statement& stmt);

  std::string device_id_;
};

}  // namespace config_table
