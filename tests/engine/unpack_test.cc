// The extraction plugin, loaded from the built library as the install stage loads it.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "common/scoped_sandbox.h"
#include "installer/unpack_plugin/kelvane_unpack.h"
#include "installer/unpacker.h"

namespace {
namespace fs = std::filesystem;

struct Item {
  std::string path;
  std::string data;
  std::string symlink;  // non-empty: a symbolic link to this target
};

void Make7z(const fs::path& file, const std::vector<Item>& items) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.path.c_str());
    if (!it.symlink.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, it.symlink.c_str());
      archive_entry_set_perm(e, 0777);
      archive_write_header(a, e);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
      archive_write_header(a, e);
      archive_write_data(a, it.data.data(), it.data.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

const fs::path kPlugin = fs::path(KELVANE_LIB_DIR) / "libkelvane_unpack.so";

TEST(Unpack, ExtractsA7zArchive) {
  testing_support::ScopedSandbox sb;
  Make7z(sb.root() / "a.7z", {{"Setup.exe", "#!/bin/sh\n", ""}, {"resources/icon/apk.ico", std::string(5000, 'i'), ""},
                              {"link", "", "resources/icon/apk.ico"}});
  installer::Unpacker u(kPlugin);
  auto r = u.Extract(sb.root() / "a.7z", sb.root() / "out");
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(testing_support::ReadFile(sb.root() / "out/resources/icon/apk.ico"), std::string(5000, 'i'));
  EXPECT_TRUE(fs::is_symlink(sb.root() / "out/link"));
}

TEST(Unpack, RefusesEntriesThatLeaveTheFolder) {
  testing_support::ScopedSandbox sb;
  struct Case {
    const char* what;
    std::vector<Item> items;
  } cases[] = {
      {"dot-dot", {{"../escape.txt", "x", ""}}},
      {"absolute", {{"/tmp/kelvane-abs-escape.txt", "x", ""}}},
      {"link out", {{"evil", "", "../../etc"}}},
      {"absolute link", {{"evil", "", "/etc/passwd"}}},
  };
  installer::Unpacker u(kPlugin);
  for (auto& c : cases) {
    fs::path archive = sb.root() / (std::string(c.what) + ".7z");
    Make7z(archive, c.items);
    auto r = u.Extract(archive, sb.root() / "t" / "out");
    EXPECT_EQ(r.code, KELVANE_UNPACK_UNSAFE_PATH) << c.what << ": " << r.message;
  }
  EXPECT_FALSE(fs::exists(sb.root() / "t/escape.txt"));
  EXPECT_FALSE(fs::exists("/tmp/kelvane-abs-escape.txt"));
}

TEST(Unpack, DamagedOrMissingArchivesGiveErrorCodes) {
  testing_support::ScopedSandbox sb;
  Make7z(sb.root() / "ok.7z", {{"big.bin", std::string(200000, 'z'), ""}});
  std::string bytes = testing_support::ReadFile(sb.root() / "ok.7z");
  testing_support::WriteFile(sb.root() / "cut.7z", bytes.substr(0, bytes.size() / 2));
  testing_support::WriteFile(sb.root() / "text.7z", "not an archive at all");
  installer::Unpacker u(kPlugin);
  EXPECT_NE(u.Extract(sb.root() / "cut.7z", sb.root() / "o1").code, 0);
  EXPECT_EQ(u.Extract(sb.root() / "text.7z", sb.root() / "o2").code, KELVANE_UNPACK_OPEN_FAILED);
  EXPECT_EQ(u.Extract(sb.root() / "missing.7z", sb.root() / "o3").code, KELVANE_UNPACK_OPEN_FAILED);
  installer::Unpacker none(sb.root() / "no-plugin.so");
  EXPECT_EQ(none.Extract(sb.root() / "ok.7z", sb.root() / "o4").code, -1);
}

}  // namespace
