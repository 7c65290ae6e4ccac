#include "pylora/ini_cache.h"

#include <sys/stat.h>

#include <charconv>

#include "base/ini.h"
#include "base/text.h"

namespace pylora {

IniCache& IniCache::Instance() {
  static IniCache* cache = new IniCache();
  return *cache;
}

std::string IniCache::ReadLocked(const std::filesystem::path& file, const std::string& section,
                                 const std::string& key, const std::string& fallback) {
  auto& sections = files_[file];
  auto& keys = sections[base::ToLowerAscii(section)];
  auto it = keys.find(base::ToLowerAscii(key));
  if (it != keys.end()) return it->second.value;
  std::string value = base::ReadProfileString(file, section, key, fallback);
  keys.emplace(base::ToLowerAscii(key), Entry{section, key, value, false});
  return value;
}

std::string IniCache::Read(const std::filesystem::path& file, const std::string& section, const std::string& key,
                           const std::string& fallback) {
  std::lock_guard lock(mu_);
  return ReadLocked(file, section, key, fallback);
}

int64_t IniCache::Increment(const std::filesystem::path& file, const std::string& section, const std::string& key) {
  std::lock_guard lock(mu_);
  std::string text = ReadLocked(file, section, key, "");
  int64_t value = 0;
  // Leading decimal digits, as the system's 64-bit parser reads them; anything else is 0.
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  std::from_chars(text.data() + start, text.data() + text.size(), value);
  ++value;
  Entry& entry = files_[file][base::ToLowerAscii(section)][base::ToLowerAscii(key)];
  entry.value = std::to_string(value);
  entry.changed = true;
  FlushLocked();
  return value;
}

void IniCache::FlushLocked() {
  for (const auto& [file, sections] : files_) {
    if (file.empty()) continue;
    bool any = false;
    for (const auto& [lower_section, keys] : sections)
      for (const auto& [lower_key, entry] : keys) any = any || entry.changed;
    if (!any) continue;
    struct stat st {};
    bool exists = ::stat(file.c_str(), &st) == 0;
    auto stamp = [](const struct stat& s) { return int64_t{s.st_mtim.tv_sec} * 1000000000 + s.st_mtim.tv_nsec; };
    Written& last = written_[file];
    base::IniFile ini;
    if (exists && last.size == st.st_size && last.mtime_ns == stamp(st) && last.inode == st.st_ino)
      ini = base::IniFile::Parse(last.text);
    else
      ini = base::IniFile::Load(file).value_or(base::IniFile{});
    for (const auto& [lower_section, keys] : sections)
      for (const auto& [lower_key, entry] : keys)
        if (entry.changed) ini.Set(entry.section, entry.key, entry.value);
    if (ini.Save(file) && ::stat(file.c_str(), &st) == 0) {  // write failures are ignored
      last.text = ini.Serialize();
      last.size = st.st_size;
      last.mtime_ns = stamp(st);
      last.inode = st.st_ino;
    } else {
      last.size = -1;
    }
  }
}

void IniCache::Clear() {
  std::lock_guard lock(mu_);
  files_.clear();
  written_.clear();
}

}  // namespace pylora
