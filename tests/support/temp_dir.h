// A fresh temporary folder for one test, removed with everything in it when the object
// goes away. Not shared between threads.
#pragma once

#include <filesystem>
#include <string>

namespace kvtest {

class TempDir {
 public:
  // Created under $TMPDIR (or /tmp) as "<prefix>XXXXXX".
  explicit TempDir(const std::string& prefix = "kvtest-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace kvtest
