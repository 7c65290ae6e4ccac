// A fresh sandbox root for one test: sets KELVANE_ROOT to a new temporary folder and puts
// the previous value back (and removes the folder) when it goes out of scope.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

class ScopedSandbox {
 public:
  ScopedSandbox() {
    if (const char* old = std::getenv("KELVANE_ROOT")) old_ = old, had_old_ = true;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvane-test-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    setenv("KELVANE_ROOT", root_.c_str(), 1);
  }
  ~ScopedSandbox() {
    if (had_old_)
      setenv("KELVANE_ROOT", old_.c_str(), 1);
    else
      unsetenv("KELVANE_ROOT");
    std::error_code ec;
    if (std::getenv("KELVANE_KEEP_SANDBOX") == nullptr) std::filesystem::remove_all(root_, ec);
  }
  ScopedSandbox(const ScopedSandbox&) = delete;
  ScopedSandbox& operator=(const ScopedSandbox&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::string old_;
  bool had_old_ = false;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace testing_support
