// SqliteDatabase: the base of every local table object, a shared handle to one SQLite
// database file opened for reading and writing (created with its folders when missing),
// with the table's creation statement run and write-ahead logging with full sync switched
// on. A database that cannot be opened leaves the object without a handle; every table
// operation then fails quietly. No exception leaves this layer.
// One object is used by one thread at a time; other processes may open the same file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace SQLite {
class Database;
}

namespace localdb {

class SqliteDatabase {
 public:
  SqliteDatabase(const std::filesystem::path& path, const std::string& create_statement);
  virtual ~SqliteDatabase();

  bool is_open() const { return db_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

 protected:
  std::shared_ptr<SQLite::Database> db_;

 private:
  std::filesystem::path path_;
};

}  // namespace localdb
