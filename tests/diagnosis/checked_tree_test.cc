// The checked walk over folders other users may share, and the tail copy that keeps holes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "common/scoped_sandbox.h"
#include "platform/checked_tree.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

// An arbitrary uid standing for another local user; chown to it needs the tests to run as root,
// and the expected refusal texts quote it as "user 4321".
constexpr uid_t kStranger = 4321;

// What one walk produced: the bytes of each file it handed over, each path it refused with its
// reason, and the walk's own status.
struct Walked {
  std::map<std::string, std::string> files;  // relative path -> bytes
  std::map<std::string, std::string> refused;  // path -> why
  platform::FileStatus status;
};

// Reads each handed-over file through its open descriptor with pread from offset 0, not by path,
// so the bytes are those of the file the walk checked; a short read fails the EXPECT. `during`
// runs after that read, which lets a test change the tree in the middle of a walk.
Walked Walk(const fs::path& root, platform::TreeRules rules, std::function<void(const platform::TreeFile&)> during = {}) {
  Walked w;
  w.status = platform::WalkCheckedTree(
      root, rules,
      [&](const platform::TreeFile& f) {
        std::string bytes(static_cast<size_t>(f.size), '\0');
        EXPECT_EQ(pread(f.fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        w.files[f.relative.string()] = bytes;
        if (during) during(f);
        return true;
      },
      [&](const fs::path& path, const std::string& why) { w.refused[path.lexically_relative(root).string()] = why; });
  return w;
}

// Accepts only owner uid 0; everything the tests write is root's, so only what they chown to
// kStranger falls outside.
platform::TreeRules RootOnly() {
  platform::TreeRules rules;
  rules.owners = {0};
  return rules;
}

// Each fault is planted directly under the root next to two plain files; dir/secret lies outside
// the root and is the target of both the hard link and the symlink.
TEST(CheckedTree, TakesOnlyPlainFilesOfAcceptedOwnersFromClosedFolders) {
  kvtest::TempDir dir;
  const fs::path root = dir / "logs";
  WriteFile(root / "a.log", "a");
  WriteFile(root / "deep/b.log", "b");
  WriteFile(dir / "secret/s.log", "secret");
  struct Fault {
    const char* entry;
    std::function<void(const fs::path&)> plant;
    const char* why;
  } faults[] = {
      {"foreign.log", [](const fs::path& p) { WriteFile(p, "planted"); ASSERT_EQ(chown(p.c_str(), kStranger, kStranger), 0); },
       "a file of user 4321"},
      {"hard.log", [&](const fs::path& p) { fs::create_hard_link(dir / "secret/s.log", p); }, "a file with 2 links"},
      {"link.log", [&](const fs::path& p) { fs::create_symlink(dir / "secret/s.log", p); }, "a link"},
      {"fifo.log", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"theirs", [](const fs::path& p) {
         WriteFile(p / "t.log", "theirs");
         ASSERT_EQ(chown(p.c_str(), kStranger, kStranger), 0);
       }, "a folder of user 4321"},
      {"open", [](const fs::path& p) {
         WriteFile(p / "o.log", "open");
         // perms::all is 0777, hence "mode 777" in the expected reason.
         fs::permissions(p, fs::perms::all);
       }, "a folder others may write to (mode 777)"},
      {"sticky", [](const fs::path& p) {
         WriteFile(p / "st.log", "sticky");
         // The sticky bit does not save a folder inside the tree; compare the sticky ancestor that
         // the next test accepts.
         ASSERT_EQ(chmod(p.c_str(), 01777), 0);
       }, "a folder others may write to (mode 1777)"},
  };
  for (const auto& f : faults) f.plant(root / f.entry);

  Walked w = Walk(root, RootOnly());
  ASSERT_TRUE(w.status.ok()) << w.status.message;
  EXPECT_EQ(w.files, (std::map<std::string, std::string>{{"a.log", "a"}, {"deep/b.log", "b"}}));
  // Refused folders are refused whole: their t.log, o.log and st.log show up neither as files nor
  // as refusals, which the count below pins to the seven faults.
  for (const auto& f : faults) EXPECT_EQ(w.refused[f.entry], f.why) << f.entry;
  EXPECT_EQ(w.refused.size(), std::size(faults));
}

// Here the faults sit on the path above the root, not in it: only the sticky 1777 ancestor and a
// root that is itself a plain file pass, a missing folder gives kNotFound and a relative root is
// refused.
TEST(CheckedTree, TheWayToTheFolderIsCheckedAtEveryStep) {
  kvtest::TempDir dir;
  WriteFile(dir / "real/logs/x.log", "x");
  WriteFile(dir / "secret/logs/s.log", "secret");
  fs::create_directory_symlink(dir / "secret", dir / "linked");
  WriteFile(dir / "theirs/logs/t.log", "t");
  ASSERT_EQ(chown((dir / "theirs").c_str(), kStranger, kStranger), 0);
  WriteFile(dir / "shared/logs/sh.log", "sh");
  ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);  // as /tmp: sticky, so others cannot swap what is ours
  WriteFile(dir / "open/logs/op.log", "op");
  ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
  struct Case {
    fs::path root;
    platform::Status::Code code;
    size_t files;
  } cases[] = {
      {dir / "real/logs", platform::Status::Code::kOk, 1},
      {dir / "linked/logs", platform::Status::Code::kRefused, 0},
      {dir / "theirs/logs", platform::Status::Code::kRefused, 0},
      {dir / "shared/logs", platform::Status::Code::kOk, 1},
      {dir / "open/logs", platform::Status::Code::kRefused, 0},
      {dir / "missing/logs", platform::Status::Code::kNotFound, 0},
      {dir / "real/logs/x.log", platform::Status::Code::kOk, 1},  // a single file
      {"relative/logs", platform::Status::Code::kRefused, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    Walked w = Walk(c.root, RootOnly());
    EXPECT_EQ(w.status.code, c.code) << w.status.message;
    EXPECT_EQ(w.files.size(), c.files);
  }
  // The desktop user's folder is theirs to read from.
  platform::TreeRules theirs = RootOnly();
  // Accepting kStranger as an owner as well lets theirs/logs through, since only that ancestor was
  // handed to the stranger.
  theirs.owners.push_back(kStranger);
  EXPECT_EQ(Walk(dir / "theirs/logs", theirs).files.size(), 1u);
}

// After a/1.log is read, b and the root itself are swapped for links into dir/secret; the walk
// must end with only a/1.log, reading neither the moved originals nor anything in secret. The
// expectation relies on a being reached before b.
TEST(CheckedTree, FoldersSwappedDuringTheWalkAreNotFollowed) {
  kvtest::TempDir dir;
  const fs::path root = dir / "logs";
  WriteFile(root / "a/1.log", "first");
  WriteFile(root / "b/2.log", "second");
  WriteFile(dir / "secret/b/root-only.log", "secret");
  // While the walk reads a/1.log, b becomes a link to a folder the walk must not read, and
  // the walked folder itself is moved away and replaced by a link to the secret folder.
  Walked w = Walk(root, RootOnly(), [&](const platform::TreeFile& f) {
    if (f.relative != "a/1.log") return;
    fs::rename(root / "b", dir / "b.moved");
    fs::create_directory_symlink(dir / "secret/b", root / "b");
    fs::rename(root, dir / "logs.moved");
    fs::create_directory_symlink(dir / "secret", root);
  });
  EXPECT_TRUE(w.status.ok());
  EXPECT_EQ(w.files, (std::map<std::string, std::string>{{"a/1.log", "first"}}));
}

// The source is 1073741824 bytes with "head\n" at offset 0 and "tail line\n" in its last 10 bytes,
// all else a hole; the 1 MiB case must keep the last 1048576 bytes, the 0 case none.
TEST(CheckedTree, TheTailCopyKeepsTheLastBytesAndTheHoles) {
  kvtest::TempDir dir;
  const fs::path big = dir / "huge.log";
  {
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head\n", 5, 0), 5);
    const off_t size = off_t{1} << 30;  // 1 GiB, nearly all hole
    ASSERT_EQ(pwrite(fd, "tail line\n", 10, size - 10), 10);
    close(fd);
  }
  struct Case {
    const char* what;
    int64_t limit;
    int64_t kept;
  } cases[] = {{"cut to 1 MiB", 1 << 20, 1 << 20}, {"nothing", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path copy = dir / (std::string("copy-") + std::to_string(c.limit));
    int in = open(big.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    // Starts at -1 so the check proves the call wrote it.
    int64_t kept = -1;
    platform::FileStatus s = platform::CopyTailToPrivateFile(in, c.limit, copy, &kept);
    close(in);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(kept, c.kept);
    struct stat st{};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.kept);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Holes stay holes: far less on the disk than the copy's length.
    EXPECT_LT(st.st_blocks * 512, 256 * 1024);
    if (c.kept > 0) {
      const std::string bytes = ReadFile(copy);
      // "head" lies about 1 GiB before the kept MiB, so finding it would mean the copy started at
      // the wrong end.
      EXPECT_EQ(bytes.substr(bytes.size() - 10), "tail line\n");
      EXPECT_EQ(bytes.find("head"), std::string::npos);
    }
  }
  // A short file is copied whole; an existing target is never overwritten.
  WriteFile(dir / "small.log", "small\n");
  int in = open((dir / "small.log").c_str(), O_RDONLY);
  int64_t kept = 0;
  EXPECT_TRUE(platform::CopyTailToPrivateFile(in, 1 << 20, dir / "small.copy", &kept).ok());
  EXPECT_EQ(kept, 6);
  EXPECT_EQ(ReadFile(dir / "small.copy"), "small\n");
  // Same source, and the target now exists: the call reports EEXIST instead of writing.
  EXPECT_EQ(platform::CopyTailToPrivateFile(in, 1 << 20, dir / "small.copy", &kept).error, EEXIST);
  close(in);
}

}  // namespace
