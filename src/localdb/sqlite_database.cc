#include "localdb/sqlite_database.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/logger.h"

namespace localdb {

SqliteDatabase::SqliteDatabase(const std::filesystem::path& path, const std::string& create_statement) : path_(path) {
  try {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    auto db = std::make_shared<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->setBusyTimeout(5000);
    db->exec(create_statement);
    db->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    db_ = std::move(db);
  } catch (const std::exception& e) {
    KLOG("open database {} fail: {}", path.string(), e.what());
    db_.reset();
  }
}

SqliteDatabase::~SqliteDatabase() = default;

}  // namespace localdb
