// The extraction plugin seen from the installer: a shared library (built from libarchive,
// carried as resource CUSTOM/103) that unpacks a 7z archive into a folder and answers a
// numeric error code. Loaded with dlopen from the file the install stage released, through
// the descriptor on which it was checked (a regular file of this user, closed to others).
// An Unpacker may be used from one thread at a time.
#pragma once

#include <filesystem>
#include <string>

namespace installer {

struct UnpackResult {
  int code = 0;  // 0 success; the plugin's error code otherwise (-1: the plugin cannot be loaded)
  std::string message;
};

class Unpacker {
 public:
  explicit Unpacker(std::filesystem::path library);
  ~Unpacker();
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  UnpackResult Extract(const std::filesystem::path& archive, const std::filesystem::path& directory);

 private:
  void* Load(std::string* error) const;

  std::filesystem::path library_;
  void* handle_ = nullptr;
};

}  // namespace installer
