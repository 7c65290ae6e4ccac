// Writes small 7z archives for the extraction tests: regular files and symbolic links, as a
// hostile release could carry them.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace engine_test {

struct Item {
  std::string path;
  std::string data;
  std::string symlink;  // non-empty: a symbolic link to this target
  mode_t perm = 0755;
  bool folder = false;
};

inline void Make7z(const std::filesystem::path& file, const std::vector<Item>& items) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.path.c_str());
    if (it.folder) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, it.perm);
      archive_write_header(a, e);
    } else if (!it.symlink.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, it.symlink.c_str());
      archive_entry_set_perm(e, 0777);
      archive_write_header(a, e);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, it.perm);
      archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
      archive_write_header(a, e);
      archive_write_data(a, it.data.data(), it.data.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace engine_test
