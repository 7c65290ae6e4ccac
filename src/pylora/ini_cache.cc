#include "pylora/ini_cache.h"

#include <charconv>

#include "base/ini.h"
#include "base/text.h"
#include "platform/desktop_user.h"

namespace pylora {

std::string IniCache::ReadLocked(const std::filesystem::path& file, const std::string& section,
                                 const std::string& key, const std::string& fallback) {
  auto& sections = files_[file.native()];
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
  Entry& entry = files_[file.native()][base::ToLowerAscii(section)][base::ToLowerAscii(key)];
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
    const std::optional<platform::FileStamp> now = platform::StampOf(std::filesystem::path(file));
    Written& w = written_[file];
    const bool ours = now && w.fd.valid() && w.stamp == now;
    if (!ours) {
      // First write, or another program changed, replaced or removed the file: start from
      // what is there now and write through a fresh descriptor.
      w.fd.Reset();
      w.ini = base::IniFile::Load(file).value_or(base::IniFile{});
      w.fd = platform::OpenOrCreateInUserPlaces(file, 0644);
    }
    for (const auto& [lower_section, keys] : sections)
      for (const auto& [lower_key, entry] : keys)
        if (entry.changed) w.ini.Set(entry.section, entry.key, entry.value);
    // Write failures are ignored: the values stay in memory, and the file is read afresh
    // before the next write.
    const bool ok = w.fd.valid() && platform::OverwriteAll(w.fd.get(), w.ini.Serialize());
    w.stamp = ok ? platform::StampOf(w.fd.get()) : std::nullopt;
  }
}

IniCache::~IniCache() { Clear(); }

void IniCache::Clear() {
  std::lock_guard lock(mu_);
  files_.clear();
  written_.clear();
}

}  // namespace pylora
