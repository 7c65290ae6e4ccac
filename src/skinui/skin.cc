/*
 * Serves skin resources from one of two places: an in-memory zip that SetZip unpacks up front into
 * a name-to-bytes map, or, when no zip is set, files under the resource path. ReadMember picks the
 * source, and LoadImage decodes through it with a per-skin cache. SetZip, SetResourcePath and
 * Reset clear that cache because its images may come from the old source.
 */
#include "skinui/skin.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace skinui {
namespace {
// Limit for one member, 64 MiB, checked against the size the header declares and again against the
// bytes actually read.
constexpr int64_t kMaxMember = 64ll << 20;
}

std::optional<std::map<std::string, std::vector<uint8_t>, std::less<>>> ReadZip(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  archive_read_support_filter_none(a);
  std::map<std::string, std::vector<uint8_t>, std::less<>> out;
  bool ok = archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK;
  archive_entry* entry = nullptr;
  while (ok) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) { ok = false; break; }
    const char* path = archive_entry_pathname(entry);
    // Entries without a name and anything that is not a regular file, such as directories, are
    // skipped rather than failing the archive.
    if (!path || archive_entry_filetype(entry) != AE_IFREG) continue;
    // A header without a size reserves nothing, but the loop below still reads the whole member.
    int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size < 0 || size > kMaxMember) { ok = false; break; }
    std::vector<uint8_t> data;
    data.reserve(static_cast<size_t>(size));
    uint8_t buf[16384];
    while (true) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) { ok = false; break; }
      if (n == 0) break;
      data.insert(data.end(), buf, buf + n);
      if (static_cast<int64_t>(data.size()) > kMaxMember) { ok = false; break; }
    }
    if (!ok) break;
    // A later member with the same name replaces the earlier one.
    out[path] = std::move(data);
  }
  // The reader is freed on the failure path as well, before the partly filled map is dropped.
  archive_read_free(a);
  if (!ok) return std::nullopt;
  return out;
}

bool Skin::SetZip(std::span<const uint8_t> bytes) {
  auto members = ReadZip(bytes);
  if (!members) return false;
  members_ = std::move(*members);
  has_zip_ = true;
  image_cache_.clear();
  return true;
}

void Skin::SetResourcePath(std::string dir) {
  resource_path_ = std::move(dir);
  image_cache_.clear();
}

void Skin::Reset() {
  has_zip_ = false;
  members_.clear();
  image_cache_.clear();
  resource_path_.clear();
}

std::vector<std::string> Skin::MemberNames() const {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : members_) names.push_back(name);
  return names;
}

std::optional<std::vector<uint8_t>> Skin::ReadMember(std::string_view name) const {
  if (has_zip_) {
    auto it = members_.find(name);
    if (it == members_.end()) return std::nullopt;
    return it->second;
  }
  if (resource_path_.empty() || name.empty()) return std::nullopt;
  // A relative name such as "img/a.png" becomes a file under the resource path.
  std::filesystem::path p = std::filesystem::path(resource_path_) / std::string(name);
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ImagePtr Skin::LoadImage(std::string_view name) {
  if (name.empty()) return nullptr;
  // Absolute paths bypass the cache, so a file on disk is decoded again on every call.
  if (name.front() == '/') return LoadImageFile(std::string(name));
  auto it = image_cache_.find(name);
  if (it != image_cache_.end()) return it->second;
  ImagePtr img;
  if (auto bytes = ReadMember(name)) img = DecodeImage(*bytes);
  // Failures are cached as nullptr too, so a missing image is not looked up again until the cache
  // is cleared.
  image_cache_.emplace(std::string(name), img);
  return img;
}

}  // namespace skinui
