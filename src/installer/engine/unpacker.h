// The extraction plugin seen from the installer: a shared library (built from libarchive,
// carried as resource CUSTOM/103) that unpacks a 7z archive into a folder and answers a
// numeric error code. Loaded through the file seam from the file the install stage released,
// from the descriptor on which it was checked (a regular file of this user or root, closed to
// others). An Unpacker may be used from one thread at a time.
#pragma once

#include <filesystem>
#include <string>

#include "platform/checked_library.h"
#include "platform/file.h"

namespace installer {

struct UnpackResult {
  int code = 0;  // 0 success; the plugin's error code otherwise (-1: the plugin cannot be loaded)
  std::string message;
};

class Unpacker {
 public:
  // `files` must outlive the object.
  explicit Unpacker(std::filesystem::path library, platform::Files& files = platform::DefaultFiles());
  ~Unpacker();
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  UnpackResult Extract(const std::filesystem::path& archive, const std::filesystem::path& directory);

 private:
  std::filesystem::path library_;
  platform::Files& files_;
  platform::CheckedLibrary plugin_;
  bool loaded_ = false;
};

}  // namespace installer
