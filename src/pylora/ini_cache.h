// The analytics client's view of its INI files: values are read from a file once and then
// served from memory; a flush writes every cached value of every file back. Owned by the
// analytics client (PyloraClient); has its own lock and is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/ini.h"
#include "platform/owned_files.h"

namespace pylora {

class IniCache {
 public:
  IniCache() = default;
  ~IniCache();
  IniCache(const IniCache&) = delete;
  IniCache& operator=(const IniCache&) = delete;

  // The cached value, filled from the file on a miss; `fallback` when absent there too.
  std::string Read(const std::filesystem::path& file, const std::string& section, const std::string& key,
                   const std::string& fallback = {});
  // Adds one to the decimal counter at file/section/key (missing or empty counts as 0),
  // writes the cached values this process changed back and returns the new value. Values
  // only read are never written, so a newer value another program wrote is not undone.
  int64_t Increment(const std::filesystem::path& file, const std::string& section, const std::string& key);
  // Forgets everything cached (the next read goes to the file again).
  void Clear();

 private:
  struct Entry {
    std::string section;  // as the caller spelled it
    std::string key;
    std::string value;
    bool changed = false;
  };
  // Lowercased section and key → entry, per file (keyed by the path's text).
  using Values = std::map<std::string, std::map<std::string, Entry>>;
  std::string ReadLocked(const std::filesystem::path& file, const std::string& section, const std::string& key,
                         const std::string& fallback);
  void FlushLocked();

  // The file as this cache last wrote it, with its descriptor kept open: while nobody else
  // has changed it (same inode, size and modification time) the next flush rewrites it in
  // place from this copy without reading or reopening it.
  struct Written {
    base::IniFile ini;
    platform::UniqueFd fd;
    std::optional<platform::FileStamp> stamp;  // none: read the file again on the next flush
  };

  std::mutex mu_;
  std::map<std::string, Values> files_;
  std::map<std::string, Written> written_;
};

}  // namespace pylora
