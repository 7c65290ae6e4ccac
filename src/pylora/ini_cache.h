// The analytics client's view of its INI files: values are read from a file once and then
// served from memory; a flush writes every cached value of every file back. One process-wide
// cache with its own lock; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace pylora {

class IniCache {
 public:
  static IniCache& Instance();

  // The cached value, filled from the file on a miss; `fallback` when absent there too.
  std::string Read(const std::filesystem::path& file, const std::string& section, const std::string& key,
                   const std::string& fallback = {});
  // Adds one to the decimal counter at file/section/key (missing or empty counts as 0),
  // writes all cached values back and returns the new value.
  int64_t Increment(const std::filesystem::path& file, const std::string& section, const std::string& key);
  // Forgets everything cached (the next read goes to the file again).
  void Clear();

 private:
  // Lowercased section and key → value, per file.
  using Values = std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>>;
  std::string ReadLocked(const std::filesystem::path& file, const std::string& section, const std::string& key,
                         const std::string& fallback);
  void FlushLocked();

  // The file as this cache last wrote it, reused while nobody else has changed it.
  struct Written {
    std::string text;
    int64_t mtime_ns = 0;
    int64_t size = -1;
    uint64_t inode = 0;
  };

  std::mutex mu_;
  std::map<std::filesystem::path, Values> files_;
  std::map<std::filesystem::path, Written> written_;
};

}  // namespace pylora
