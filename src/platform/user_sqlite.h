// SQLite databases in the desktop user's places. A root process working for the person opens
// them through the SQLite file layer named here: every file of such a database (the database,
// its journal, write-ahead log and shared-memory index) is opened, created, mapped and
// removed with the person's file identity (AsDesktopUser), on whichever thread SQLite does it,
// so the files belong to the person and a link in their home never makes root write elsewhere.
// Reading and writing open files is unchanged. Safe from any thread.
#pragma once

#include <filesystem>

namespace platform {

// The name of the file layer to open a database with (sqlite3_open_v2's zVfs), or nullptr
// (SQLite's default) when `database` is not in the desktop user's home or this process is
// that user itself.
const char* SqliteVfsFor(const std::filesystem::path& database);

}  // namespace platform
