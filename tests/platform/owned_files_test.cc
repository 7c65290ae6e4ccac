// Files and folders that a root process can trust beside other users: planted folders,
// links and swapped files are refused or never reached.
#include "platform/owned_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/scoped_sandbox.h"
#include "platform/crash_handler.h"
#include "platform/desktop_entry.h"
#include "platform/process.h"

namespace {
namespace fs = std::filesystem;
using platform::FileStatus;
using testing_support::ReadFile;
using testing_support::ScopedSandbox;
using testing_support::WriteFile;

constexpr uid_t kOtherUser = 65534;

// A base modelled on /tmp: world-writable with the sticky bit.
fs::path SharedBase(const ScopedSandbox& sb) {
  fs::path base = sb.root() / "tmp";
  fs::create_directories(base);
  fs::permissions(base, fs::perms::all | fs::perms::sticky_bit);
  return base;
}

TEST(PrivateDir, CreatesEveryLevelForUsAlone) {
  ScopedSandbox sb;
  const fs::path base = SharedBase(sb);
  ASSERT_TRUE(platform::EnsurePrivateDir(base, base / "Marovin/Kelvane/install-resources").ok());
  for (fs::path p : {base / "Marovin", base / "Marovin/Kelvane", base / "Marovin/Kelvane/install-resources"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, ::geteuid()) << p;
    EXPECT_EQ(st.st_mode & 077, 0u) << p;
  }
  // Reusing what we made is fine.
  EXPECT_TRUE(platform::EnsurePrivateDir(base, base / "Marovin/Kelvane").ok());
}

TEST(PrivateDir, FoldersOthersCouldChangeAreRefused) {
  ScopedSandbox sb;
  const fs::path base = SharedBase(sb);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;  // makes <base>/Marovin the hostile way
  } cases[] = {
      {"made by another user",
       [](const fs::path& p) {
         fs::create_directories(p / "Kelvane");
         if (::chown(p.c_str(), kOtherUser, kOtherUser) != 0) GTEST_SKIP() << "cannot chown (not root)";
       }},
      {"group writable", [](const fs::path& p) { fs::create_directories(p); fs::permissions(p, fs::perms::owner_all | fs::perms::group_all); }},
      {"a link to our own folder",
       [&](const fs::path& p) {
         fs::create_directories(sb.root() / "elsewhere");
         fs::create_directory_symlink(sb.root() / "elsewhere", p);
       }},
  };
  for (const auto& c : cases) {
    const fs::path planted = base / "Marovin";
    fs::remove_all(planted);
    fs::remove_all(sb.root() / "elsewhere");
    c.plant(planted);
    if (HasFatalFailure() || IsSkipped()) return;
    FileStatus s = platform::EnsurePrivateDir(base, base / "Marovin/Kelvane/install-resources");
    EXPECT_EQ(s.code, FileStatus::Code::kRefused) << c.what << ": " << s.message;
    EXPECT_FALSE(fs::exists(base / "Marovin/Kelvane/install-resources")) << c.what;
    EXPECT_FALSE(fs::exists(sb.root() / "elsewhere/Kelvane")) << c.what;
  }
  // A world-writable base without the sticky bit lets anyone swap what lies in it.
  fs::permissions(base, fs::perms::all);
  EXPECT_EQ(platform::EnsurePrivateDir(base, base / "Mine").code, FileStatus::Code::kRefused);
}

TEST(OwnedFiles, AppendNeverFollowsALinkNorUsesSomeoneElsesFile) {
  ScopedSandbox sb;
  const fs::path victim = sb.root() / "victim.conf";
  WriteFile(victim, "precious");
  fs::create_symlink(victim, sb.root() / "app.log");
  FileStatus s;
  EXPECT_FALSE(platform::OpenForAppend(sb.root() / "app.log", 0644, false, &s).valid());
  EXPECT_EQ(s.code, FileStatus::Code::kRefused) << s.message;
  EXPECT_FALSE(platform::OpenForAppend(sb.root() / "app.log", 0644, true).valid());
  EXPECT_EQ(ReadFile(victim), "precious");

  // A hard link to the victim is refused as well.
  fs::create_hard_link(victim, sb.root() / "hard.log");
  EXPECT_FALSE(platform::OpenForAppend(sb.root() / "hard.log", 0644, true).valid());
  EXPECT_EQ(ReadFile(victim), "precious");

  // A file of ours is appended to; a new one is made.
  WriteFile(sb.root() / "mine.log", "a");
  auto fd = platform::OpenForAppend(sb.root() / "mine.log", 0644);
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(platform::WriteAll(fd.get(), "b"));
  EXPECT_EQ(ReadFile(sb.root() / "mine.log"), "ab");
  EXPECT_TRUE(platform::OpenForAppend(sb.root() / "new.log", 0600).valid());
  EXPECT_FALSE(platform::CreateExclusive(sb.root() / "new.log", 0600).valid());
}

TEST(OwnedFiles, ProgramRunFromItsDescriptorIsTheOneThatWasOpened) {
  ScopedSandbox sb;
  const fs::path program = sb.root() / "prog.sh";
  const fs::path out = sb.root() / "ran";
  WriteFile(program, "#!/bin/sh\necho checked \"$@\" > '" + out.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  auto fd = platform::OpenRegularNoFollow(program);
  ASSERT_TRUE(fd.valid());
  // Swapped after the check.
  fs::remove(program);
  WriteFile(program, "#!/bin/sh\necho swapped > '" + out.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  platform::StartOptions o;
  o.wait = true;
  o.program_fd = fd.get();
  auto r = platform::StartProcess(program, {"a b"}, o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadFile(out), "checked a b\n");
  // The descriptor stays private to this process: it is close-on-exec here.
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  fs::create_symlink(program, sb.root() / "link.sh");
  FileStatus s;
  EXPECT_FALSE(platform::OpenRegularNoFollow(sb.root() / "link.sh", &s).valid());
  EXPECT_EQ(s.code, FileStatus::Code::kRefused);
  fs::create_hard_link(program, sb.root() / "hard.sh");
  EXPECT_TRUE(platform::OpenRegularNoFollow(sb.root() / "hard.sh").valid());
  EXPECT_FALSE(platform::OpenRegularNoFollow(sb.root() / "hard.sh", nullptr, /*single_link=*/true).valid());
}

}  // namespace

namespace {

// Files written whole (desktop entries, the firewall record) go through a fresh file of a
// random name: a link planted where the old fixed temporary name was is never written through.
TEST(OwnedFiles, WholeFileWritesDoNotFollowPlantedTemporaryNames) {
  ScopedSandbox sb;
  const fs::path victim = sb.root() / "victim.conf";
  WriteFile(victim, "precious");
  const fs::path desktop = sb.root() / "Desktop";
  fs::create_directories(desktop);
  fs::create_symlink(victim, desktop / "Game.desktop.tmp");
  platform::DesktopEntry e;
  e.name = "Game";
  e.exec = {"/opt/game"};
  ASSERT_TRUE(platform::WriteDesktopEntry(desktop / "Game.desktop", e));
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_NE(ReadFile(desktop / "Game.desktop").find("Exec=/opt/game"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(desktop / "Game.desktop.tmp"));

  // A link at the target itself is replaced, not written through.
  fs::create_symlink(victim, sb.root() / "record.json");
  ASSERT_TRUE(platform::ReplaceFile(sb.root() / "record.json", "{}\n", 0644));
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(sb.root() / "record.json"));
  EXPECT_EQ(ReadFile(sb.root() / "record.json"), "{}\n");
  size_t entries = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(sb.root())) ++entries;
  EXPECT_EQ(entries, 3u);  // victim, Desktop, record.json: no temporary file left
}

}  // namespace

// The mode change reaches the file that was opened, even once its name points elsewhere.
TEST(OwnedFiles, ModeIsSetOnTheOpenedFileNotOnWhatThePathNamesLater) {
  ScopedSandbox sb;
  const fs::path opened = sb.root() / "program";
  const fs::path planted = sb.root() / "planted";
  WriteFile(opened, "checked");
  WriteFile(planted, "other");
  fs::permissions(planted, fs::perms::owner_read | fs::perms::owner_write);
  platform::UniqueFd fd = platform::OpenRegularNoFollow(opened);
  ASSERT_TRUE(fd.valid());
  fs::rename(opened, sb.root() / "moved");
  fs::rename(planted, opened);
  ASSERT_TRUE(platform::SetFileMode(fd.get(), 0700).ok());
  EXPECT_EQ(fs::status(sb.root() / "moved").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(opened).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fd.Reset();
  const FileStatus closed = platform::SetFileMode(fd.get(), 0700);
  EXPECT_FALSE(closed.ok());
  EXPECT_EQ(closed.error, EBADF);
}

TEST(OwnedFiles, TerminalCheckAndCrashLineOnPlainDescriptors) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  platform::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  EXPECT_FALSE(platform::IsTerminal(write_end.get()));
  EXPECT_FALSE(platform::IsTerminal(-1));
  const int tty = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    platform::UniqueFd master(tty);
    EXPECT_TRUE(platform::IsTerminal(master.get()));
  }
  const std::string line = "Crash!!!, exception code: 11\n";
  platform::WriteCrashLine(write_end.get(), line.data(), line.size());
  platform::WriteCrashLine(-1, line.data(), line.size());  // no descriptor: nothing happens
  char got[64] = {0};
  ASSERT_EQ(::read(read_end.get(), got, sizeof got), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(std::string(got, line.size()), line);
}

// Rewriting in place: a shorter text leaves no tail of the longer one, a link at the path is
// neither followed nor written through, and the stamp changes with every rewrite.
TEST(OwnedFiles, OverwriteInPlaceCutsTheOldTailAndRefusesLinks) {
  ScopedSandbox sb;
  const fs::path file = sb.root() / "settings.ini";
  bool created = false;
  platform::UniqueFd fd = platform::OpenOrCreateNoFollow(file, 0600, &created);
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(created);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(platform::OverwriteAll(fd.get(), "[Profile]\r\nconfig1=0123456789\r\n"));
  const auto first = platform::StampOf(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(platform::StampOf(fd.get()), first);
  ASSERT_TRUE(platform::OverwriteAll(fd.get(), "[A]\r\n"));
  EXPECT_EQ(ReadFile(file), "[A]\r\n");
  const auto second = platform::StampOf(file);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size, 5);
  EXPECT_EQ(second->inode, first->inode);
  EXPECT_NE(second, first);

  platform::UniqueFd again = platform::OpenOrCreateNoFollow(file, 0600, &created);
  EXPECT_TRUE(again.valid());
  EXPECT_FALSE(created);

  const fs::path target = sb.root() / "target";
  WriteFile(target, "untouched");
  fs::create_symlink(target, sb.root() / "link");
  FileStatus status;
  EXPECT_FALSE(platform::OpenOrCreateNoFollow(sb.root() / "link", 0600, &created, &status).valid());
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(ReadFile(target), "untouched");
  EXPECT_FALSE(platform::StampOf(sb.root() / "missing"));
}

TEST(OwnedFiles, OnlyOurOwnNonFoldersAreRemoved) {
  ScopedSandbox sb;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const Case cases[] = {
      {"file", [](const fs::path& p) { WriteFile(p, "x"); }, true},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent", p); }, true},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"nothing", [](const fs::path&) {}, false},
  };
  for (const Case& c : cases) {
    const fs::path p = sb.root() / c.name;
    c.make(p);
    EXPECT_EQ(platform::RemoveOwnNonFolder(p), c.removed) << c.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(p)), !c.removed && std::string(c.name) != "nothing") << c.name;
  }
  if (::geteuid() == 0) {  // another user's file, as only root can plant one
    const fs::path other = sb.root() / "other";
    WriteFile(other, "x");
    ASSERT_EQ(::lchown(other.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_FALSE(platform::RemoveOwnNonFolder(other));
    EXPECT_TRUE(fs::exists(other));
  }
}
