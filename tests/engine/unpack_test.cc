// The extraction plugin, loaded from the built library as the install stage loads it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/scoped_sandbox.h"
#include "installer/unpack_plugin/kelvane_unpack.h"
#include "installer/engine/unpacker.h"
#include "make_7z.h"

namespace {
namespace fs = std::filesystem;

using engine_test::Item;
using engine_test::Make7z;

const fs::path kPlugin = fs::path(KELVANE_LIB_DIR) / "libkelvane_unpack.so";

TEST(Unpack, ExtractsA7zArchive) {
  testing_support::ScopedSandbox sb;
  Make7z(sb.root() / "a.7z", {{"Setup.exe", "#!/bin/sh\n", ""}, {"resources/icon/apk.ico", std::string(5000, 'i'), ""}});
  installer::Unpacker u(kPlugin);
  auto r = u.Extract(sb.root() / "a.7z", sb.root() / "out");
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(testing_support::ReadFile(sb.root() / "out/resources/icon/apk.ico"), std::string(5000, 'i'));
  EXPECT_EQ(testing_support::ReadFile(sb.root() / "out/Setup.exe"), "#!/bin/sh\n");
}

// Components hold no links: a link that stays inside the folder by its text can still be the
// step of a later link (b -> ., then b/../x), or be the Setup.exe the installer runs.
// (The 7z format has no hard links: libarchive writes them as plain empty files; the plugin
// refuses them all the same should a reader ever report one.)
TEST(Unpack, RefusesLinksOfAnyKind) {
  testing_support::ScopedSandbox sb;
  testing_support::WriteFile(sb.root() / "outside.sh", "#!/bin/sh\necho outside\n");
  struct Case {
    const char* what;
    std::vector<Item> items;
  } cases[] = {
      {"link inside", {{"a.txt", "a", ""}, {"link", "", "a.txt"}}},
      // By its text "b/../outside.sh" stays inside; on disk b is the folder itself.
      {"dot link then escape", {{"b", "", "."}, {"Setup.exe", "", "b/../outside.sh"}}},
      {"link out", {{"evil", "", "../../etc"}}},
      {"absolute link", {{"evil", "", "/etc/passwd"}}},
      {"Setup.exe as a link", {{"Setup.exe", "", (sb.root() / "outside.sh").string()}}},
  };
  installer::Unpacker u(kPlugin);
  for (auto& c : cases) {
    fs::path archive = sb.root() / (std::string(c.what) + ".7z");
    Make7z(archive, c.items);
    fs::path out = sb.root() / "t" / c.what;
    auto r = u.Extract(archive, out);
    EXPECT_EQ(r.code, KELVANE_UNPACK_LINK_REFUSED) << c.what << ": " << r.message;
    EXPECT_NE(r.message.find("link"), std::string::npos) << c.what << ": " << r.message;
    EXPECT_FALSE(fs::is_symlink(out / "link") || fs::is_symlink(out / "b") || fs::is_symlink(out / "evil") ||
                 fs::is_symlink(out / "Setup.exe") || fs::exists(out / "Setup.exe"))
        << c.what;
  }
}

// An archive's modes would otherwise land as they are: a set-id program, or a file or folder
// any local user may change between the unpack and the setup's copy.
TEST(Unpack, DropsSetIdBitsAndWriteForOthers) {
  testing_support::ScopedSandbox sb;
  const mode_t old_mask = ::umask(0);  // the plugin must not rely on the caller's umask
  struct Case {
    const char* path;
    bool folder;
    mode_t in;
    mode_t out;
  } cases[] = {
      {"payload", true, 0777, 0755},
      {"shared", true, 02775, 0755},
      {"payload/setuid.bin", false, 04755, 0755},
      {"payload/setgid.bin", false, 02711, 0711},
      {"payload/open.txt", false, 0666, 0644},
      {"payload/group.txt", false, 0660, 0640},
      {"payload/plain.txt", false, 0644, 0644},
      {"Setup.exe", false, 06777, 0755},
  };
  std::vector<Item> items;
  for (const Case& c : cases) items.push_back({c.path, c.folder ? "" : "x", "", c.in, c.folder});
  Make7z(sb.root() / "modes.7z", items);
  installer::Unpacker u(kPlugin);
  auto r = u.Extract(sb.root() / "modes.7z", sb.root() / "out");
  ::umask(old_mask);
  ASSERT_EQ(r.code, 0) << r.message;
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat((sb.root() / "out" / c.path).c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.out) << c.path << std::oct << " is " << (st.st_mode & 07777);
  }
}

TEST(Unpack, RefusesEntriesThatLeaveTheFolder) {
  testing_support::ScopedSandbox sb;
  struct Case {
    const char* what;
    std::vector<Item> items;
  } cases[] = {
      {"dot-dot", {{"../escape.txt", "x", ""}}},
      {"absolute", {{"/tmp/kelvane-abs-escape.txt", "x", ""}}},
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
