#include "pylora/ini_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/ini.h"
#include "base/text.h"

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

namespace {
int64_t Stamp(const struct stat& s) { return int64_t{s.st_mtim.tv_sec} * 1000000000 + s.st_mtim.tv_nsec; }

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

void IniCache::FlushLocked() {
  for (const auto& [file, sections] : files_) {
    if (file.empty()) continue;
    bool any = false;
    for (const auto& [lower_section, keys] : sections)
      for (const auto& [lower_key, entry] : keys) any = any || entry.changed;
    if (!any) continue;
    struct stat st {};
    const bool exists = ::stat(file.c_str(), &st) == 0;
    Written& w = written_[file];
    const bool ours = exists && w.fd >= 0 && w.size == st.st_size && w.mtime_ns == Stamp(st) && w.inode == st.st_ino;
    if (!ours) {
      // First write, or another program changed, replaced or removed the file: start from
      // what is there now and write through a fresh descriptor.
      if (w.fd >= 0) ::close(w.fd);
      w.fd = -1;
      w.ini = base::IniFile::Load(file).value_or(base::IniFile{});
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
      w.fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    for (const auto& [lower_section, keys] : sections)
      for (const auto& [lower_key, entry] : keys)
        if (entry.changed) w.ini.Set(entry.section, entry.key, entry.value);
    const std::string text = w.ini.Serialize();
    const off_t old_size = exists ? st.st_size : 0;
    bool ok = w.fd >= 0 && WriteAll(w.fd, text);
    if (ok && old_size > static_cast<off_t>(text.size())) ok = ::ftruncate(w.fd, static_cast<off_t>(text.size())) == 0;
    if (ok && ::fstat(w.fd, &st) == 0) {  // write failures are ignored
      w.size = st.st_size;
      w.mtime_ns = Stamp(st);
      w.inode = st.st_ino;
    } else {
      w.size = -1;  // read the file again next time
    }
  }
}

IniCache::~IniCache() { Clear(); }

void IniCache::Clear() {
  std::lock_guard lock(mu_);
  files_.clear();
  for (auto& [file, w] : written_)
    if (w.fd >= 0) ::close(w.fd);
  written_.clear();
}

}  // namespace pylora
