// Loads a shared library (a plugin the product released to disk) only after checking the
// open file: a regular file, not reached through a link, owned by this user or by root and
// writable by nobody else. The library is then loaded from that same descriptor, so a file
// swapped in after the check is never the one loaded. One object per loaded library; use
// from one thread at a time. The library stays loaded until the object is destroyed.
// LoadSystem loads a library of the system by its soname through the loader's own search
// path (no file check: the system's library folders belong to root).
#pragma once

#include <filesystem>
#include <string>

namespace platform {

class CheckedLibrary {
 public:
  CheckedLibrary() = default;
  ~CheckedLibrary();
  CheckedLibrary(const CheckedLibrary&) = delete;
  CheckedLibrary& operator=(const CheckedLibrary&) = delete;

  // False (with error()) when the file fails the checks or cannot be loaded.
  bool Load(const std::filesystem::path& path);
  // Loads a system library by soname ("libGL.so.1"); false (with error()) when it is absent.
  // A name with a '/' is refused: paths go through Load.
  bool LoadSystem(const std::string& soname);
  bool loaded() const { return handle_ != nullptr; }
  // The symbol's address, or nullptr.
  void* Symbol(const char* name) const;
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// The folder of the loaded file (program or shared library) that contains `address`; empty
// when the address belongs to no loaded file.
std::filesystem::path LoadedFileDirOf(const void* address);

}  // namespace platform
