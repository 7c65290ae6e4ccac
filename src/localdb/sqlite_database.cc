/*
 * Opens or creates one SQLite file for a table object, making its folder first, running the
 * table's creation statement and switching on WAL with full sync; any failure leaves db_ null.
 */
#include "localdb/sqlite_database.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/logger.h"
#include "platform/desktop_user.h"
#include "platform/user_sqlite.h"

namespace localdb {

SqliteDatabase::SqliteDatabase(const std::filesystem::path& path, const std::string& create_statement) : path_(path) {
  try {
    // A database in the desktop user's home is theirs: its folders and files are made as them.
    const char* vfs = platform::SqliteVfsFor(path);
    // A non-null VFS marks a file in the desktop user's home; its folders are then made for that
    // user.
    if (vfs && path.has_parent_path()) {
      platform::MakeUserDirs(platform::CurrentDesktopUser(), std::filesystem::absolute(path).parent_path());
    } else if (path.has_parent_path()) {
      std::error_code ec;
      // A failure here is ignored; the open below then fails and is caught.
      std::filesystem::create_directories(path.parent_path(), ec);
    }
    auto db = std::make_shared<SQLite::Database>(path.c_str(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0, vfs);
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
