// Owner-only folders and files, and a process that ends while its diagnosis is collected.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include "base/reg_helpers.h"
#include "base/settings.h"
#include "common/scoped_sandbox.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PrivateFiles, FreshFolderReplacesOwnFolderAndLeavesOthersAlone) {
  kvtest::TempDir dir;
  const fs::path work = dir / "work";
  // Our own folder, too open and not empty: emptied and made owner-only.
  WriteFile(work / "old/stale.log", "stale");
  fs::permissions(work, fs::perms::all);
  ASSERT_TRUE(platform::MakeFreshPrivateDir(work).ok());
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(ModeOf(work), 0700u);

  // A link or a file in its place is not followed, not removed.
  WriteFile(dir / "target/keep", "keep");
  fs::remove_all(work);
  fs::create_directory_symlink(dir / "target", work);
  EXPECT_EQ(platform::MakeFreshPrivateDir(work).error, EEXIST);
  EXPECT_EQ(ReadFile(dir / "target/keep"), "keep");
  fs::remove(work);
  WriteFile(work, "a file");
  EXPECT_EQ(platform::MakeFreshPrivateDir(work).error, EEXIST);
  EXPECT_EQ(ReadFile(work), "a file");
}

TEST(PrivateFiles, ExclusiveCreateAndCopyNeverOverwriteOrFollowLinks) {
  kvtest::TempDir dir;
  platform::FileStatus s;
  umask(0);
  int fd = platform::CreatePrivateFile(dir / "a.7z", &s);
  umask(022);
  ASSERT_GE(fd, 0) << s.message;
  close(fd);
  EXPECT_EQ(ModeOf(dir / "a.7z"), 0600u);
  EXPECT_LT(platform::CreatePrivateFile(dir / "a.7z", &s), 0);
  EXPECT_EQ(s.error, EEXIST);

  WriteFile(dir / "src.log", "log text");
  ASSERT_TRUE(platform::CopyToPrivateFile(dir / "src.log", dir / "copy.log").ok());
  EXPECT_EQ(ReadFile(dir / "copy.log"), "log text");
  EXPECT_EQ(ModeOf(dir / "copy.log"), 0600u);
  WriteFile(dir / "other.log", "other");
  EXPECT_EQ(platform::CopyToPrivateFile(dir / "other.log", dir / "copy.log").error, EEXIST);
  EXPECT_EQ(ReadFile(dir / "copy.log"), "log text");
  // A link as source, or as target, is refused.
  fs::create_symlink(dir / "src.log", dir / "link.log");
  EXPECT_FALSE(platform::CopyToPrivateFile(dir / "link.log", dir / "copy2.log").ok());
  EXPECT_FALSE(fs::exists(dir / "copy2.log"));
  fs::create_symlink(dir / "elsewhere.log", dir / "dangling.log");
  EXPECT_FALSE(platform::CopyToPrivateFile(dir / "src.log", dir / "dangling.log").ok());
  EXPECT_FALSE(fs::exists(dir / "elsewhere.log"));
}

// The collection runs on a task of the process object; main may return at any moment of it
// without crashing: the process object stops and joins the collection before the statics (the
// HTTP stack's among them) are torn down.
TEST(DiagnosisExit, ProcessEndingDuringCollectionDoesNotCrash) {
  testing_support::ScopedSandbox sb;
  kvtest::TempDir logs;
  // Nothing answers the upload; the plugin lies where the install stage releases it.
  base::reg::WriteString(base::reg::kHKLM, base::settings::kKey, "ServiceBaseUrl", "https://127.0.0.1:9");
  const fs::path plugin = sb.root() / "tmp/Marovin/Kelvane/install-resources/7za.dll";
  fs::create_directories(plugin.parent_path());
  fs::copy_file(KELVANE_PACK_PLUGIN, plugin);
  int ended_during = 0;
  for (int delay : {0, 1, 3, 10, 30, 60, 120, 250, 500}) {
    for (int round = 0; round < 3; ++round) {
      platform::StartOptions o;
      o.wait = true;
      o.quiet = true;
      o.timeout = std::chrono::seconds(60);
      auto r = platform::StartProcess(KELVANE_PROBES, {"exit-during", logs.path().string(), std::to_string(delay)}, o);
      ASSERT_TRUE(r.exit_code.has_value());
      EXPECT_TRUE(*r.exit_code == 0 || *r.exit_code == 3) << "delay " << delay << " ms: exit " << *r.exit_code;
      if (*r.exit_code == 0) ++ended_during;
    }
  }
  EXPECT_GT(ended_during, 0);
}

// A collection that is still packing when the process ends leaves neither its working folder
// nor a half-written archive behind.
TEST(DiagnosisExit, ProcessEndingWhilePackingLeavesNothingBehind) {
  testing_support::ScopedSandbox sb;
  kvtest::TempDir logs;
  const fs::path temp = sb.root() / "tmp";
  const fs::path plugin = temp / "Marovin/Kelvane/install-resources/7za.dll";
  fs::create_directories(plugin.parent_path());
  fs::copy_file(KELVANE_SLOW_PACK_PLUGIN, plugin);
  fs::permissions(plugin, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const fs::path mark = logs / "packing";
  setenv("KV_SLOW_PACK_MARK", mark.c_str(), 1);
  platform::StartOptions o;
  o.wait = true;
  o.quiet = true;
  o.timeout = std::chrono::seconds(150);
  auto r = platform::StartProcess(KELVANE_PROBES, {"exit-while-packing", logs.path().string(), mark.string()}, o);
  unsetenv("KV_SLOW_PACK_MARK");
  ASSERT_TRUE(r.exit_code.has_value());
  ASSERT_TRUE(fs::exists(mark)) << "the collection never reached packing; exit " << *r.exit_code;
  for (const fs::path& dir : {temp, temp / "Marovin/Kelvane"})
    for (auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().rfind("KelvaneDiagnosis", 0), std::string::npos) << e.path();
}

}  // namespace
