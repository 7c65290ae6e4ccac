#include "kelvane_unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

int Fail(int code, char* message, size_t size, const std::string& text) {
  if (message && size) snprintf(message, size, "%s", text.c_str());
  return code;
}

// A relative path that stays inside the folder after normalising.
bool StaysInside(const std::string& p) {
  if (p.empty() || p[0] == '/') return false;
  fs::path n = fs::path(p).lexically_normal();
  if (n.empty()) return false;
  auto first = *n.begin();
  return first != ".." && !n.is_absolute();
}

}  // namespace

extern "C" int kelvane_unpack_7z(const char* archive_path, const char* directory, char* message, size_t message_size) {
  if (!archive_path || !directory || !*directory) return Fail(KELVANE_UNPACK_BAD_ARGUMENT, message, message_size, "bad argument");
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return Fail(KELVANE_UNPACK_WRITE_FAILED, message, message_size, "cannot create " + std::string(directory));
  // Symbolic links above the target folder are the caller's; resolve them so that only links
  // inside the folder meet the library's link check.
  fs::path root = fs::weakly_canonical(fs::absolute(directory, ec), ec);

  archive* in = archive_read_new();
  archive_read_support_format_7zip(in);
  archive_read_support_filter_all(in);
  if (archive_read_open_filename(in, archive_path, 1 << 16) != ARCHIVE_OK) {
    std::string e = archive_error_string(in) ? archive_error_string(in) : "cannot open";
    archive_read_free(in);
    return Fail(KELVANE_UNPACK_OPEN_FAILED, message, message_size, e);
  }
  archive* out = archive_write_disk_new();
  // Entry names are checked above and joined to the absolute target folder here, so the
  // library's own absolute-path refusal cannot be used; ".." and links on the way (the
  // caller's, above the folder, are resolved first) stay refused.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  int result = KELVANE_UNPACK_OK;
  std::string error;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      result = KELVANE_UNPACK_BAD_ENTRY;
      error = archive_error_string(in) ? archive_error_string(in) : "bad header";
      break;
    }
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (!StaysInside(name)) {
      result = KELVANE_UNPACK_UNSAFE_PATH;
      error = "refused entry outside the folder: " + name;
      break;
    }
    // Components carry only folders and regular files: a link of any kind (or a device, a
    // pipe) could point a later entry, or the program run afterwards, outside the folder.
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    const mode_t type = archive_entry_filetype(entry);
    if (hard_link || (type != AE_IFREG && type != AE_IFDIR)) {
      result = KELVANE_UNPACK_LINK_REFUSED;
      error = std::string(hard_link ? "refused hard link: " : type == AE_IFLNK ? "refused symbolic link: "
                                                                               : "refused special file: ") + name;
      break;
    }
    // Modes come from whoever made the archive: no set-id bit, and nothing others may change
    // (a group- or world-writable file or folder lets any local user swap what runs next).
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, (root / name).c_str());
    if (archive_write_header(out, entry) < ARCHIVE_WARN) {
      result = KELVANE_UNPACK_WRITE_FAILED;
      error = archive_error_string(out) ? archive_error_string(out) : "cannot write";
      break;
    }
    if (archive_entry_size(entry) > 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int rr = archive_read_data_block(in, &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) {
          result = KELVANE_UNPACK_BAD_ENTRY;
          error = archive_error_string(in) ? archive_error_string(in) : "damaged data";
          break;
        }
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) {
          result = KELVANE_UNPACK_WRITE_FAILED;
          error = archive_error_string(out) ? archive_error_string(out) : "cannot write";
          break;
        }
      }
      if (result != KELVANE_UNPACK_OK) break;
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) {
      result = KELVANE_UNPACK_WRITE_FAILED;
      error = archive_error_string(out) ? archive_error_string(out) : "cannot finish";
      break;
    }
  }
  archive_read_free(in);
  archive_write_free(out);
  if (result != KELVANE_UNPACK_OK) return Fail(result, message, message_size, error);
  if (message && message_size) message[0] = '\0';
  return KELVANE_UNPACK_OK;
}
