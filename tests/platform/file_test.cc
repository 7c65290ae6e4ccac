// The file seam: a whole-file write either replaces the file completely or leaves it as it
// was (never a stray fresh file beside it), whichever call fails; durability asks for the
// syncs it names; reads and moves refuse links and survive a move across file systems.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/checked_library.h"
#include "platform/fresh_files.h"

#include "common/scoped_sandbox.h"
#include "support/faulty_files.h"

namespace {
namespace fs = std::filesystem;
using kvtest::Fault;
using kvtest::FaultyFiles;
using kvtest::FileOp;
using namespace std::chrono_literals;
using platform::Durability;
using platform::FileStatus;
using testing_support::ReadFile;
using testing_support::ScopedSandbox;
using testing_support::WriteFile;

// Names in `dir` other than `keep`.
std::vector<std::string> Others(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

TEST(AtomicWrite, AFailureAtAnyStepKeepsTheOldFileAndLeavesNothingBeside) {
  struct Case {
    const char* what;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"create of the fresh file", {FileOp::kOpen, ".tmp", 1, ENOSPC}},
      {"full disk on write", {FileOp::kWrite, "", 1, ENOSPC}},
      {"torn write", {FileOp::kWrite, "", 1, ENOSPC, false, true}},
      {"sync", {FileOp::kSync, "", 1, EIO}},
      {"delayed error at close", {FileOp::kClose, "", 1, EDQUOT}},
      {"rename into place", {FileOp::kRename, "", 1, EROFS}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedSandbox sb;
    const fs::path file = sb.root() / "state.json";
    WriteFile(file, "old content");
    FaultyFiles files;
    files.Add(c.fault);
    FileStatus s = files.WriteFileAtomically(file, std::string(100000, 'n'), Durability::kSyncFile);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.error, c.fault.error) << s.message;
    EXPECT_EQ(files.Failures(), 1);
    EXPECT_EQ(ReadFile(file), "old content");
    EXPECT_TRUE(Others(sb.root(), "state.json").empty()) << Others(sb.root(), "state.json")[0];
  }
}

TEST(AtomicWrite, DurabilityAsksForItsSyncs) {
  struct Case {
    Durability durability;
    int file_syncs;
    int dir_syncs;
  };
  for (const Case& c : {Case{Durability::kNoSync, 0, 0}, Case{Durability::kSyncFile, 1, 0},
                        Case{Durability::kSyncFileAndDir, 1, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.durability));
    ScopedSandbox sb;
    const fs::path file = sb.root() / "sub/index";
    FaultyFiles files;
    ASSERT_TRUE(files.CreateDir(file.parent_path()).ok());
    ASSERT_TRUE(files.WriteFileAtomically(file, "new", c.durability, 0600).ok());
    EXPECT_EQ(ReadFile(file), "new");
    EXPECT_EQ(files.Calls(FileOp::kSync), c.file_syncs);
    EXPECT_EQ(files.Calls(FileOp::kSyncDir, file.parent_path().string()), c.dir_syncs);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // exactly as asked, whatever the umask
  }
}

// The new content is in place once renamed; a folder sync that fails after that says so.
TEST(AtomicWrite, AFailedFolderSyncReportsTheErrorWithTheNewContentInPlace) {
  ScopedSandbox sb;
  const fs::path file = sb.root() / "f";
  WriteFile(file, "old");
  FaultyFiles files;
  files.Add({FileOp::kSyncDir, "", 1, EIO});
  EXPECT_EQ(files.WriteFileAtomically(file, "new", Durability::kSyncFileAndDir).error, EIO);
  EXPECT_EQ(ReadFile(file), "new");
  EXPECT_TRUE(Others(sb.root(), "f").empty());
}

// A disk that refuses every change from the write on also refuses the removal of the fresh
// file: it stays beside the target until the next writer of the target removes it, and only
// it (not other names, folders or links that look alike).
TEST(AtomicWrite, AFreshFileThatCouldNotBeRemovedIsRemovedByTheNextWriter) {
  ScopedSandbox sb;
  const fs::path file = sb.root() / "7za.dll";
  FaultyFiles files;
  files.Add({FileOp::kWrite, "", 1, ENOSPC, /*sticky=*/true});
  files.Add({FileOp::kRemove, "", 1, EIO, /*sticky=*/true});
  EXPECT_FALSE(files.WriteFileAtomically(file, "library", Durability::kNoSync).ok());
  ASSERT_EQ(Others(sb.root(), "7za.dll").size(), 1u);
  const std::vector<std::string> alike = {"7za.dll.abc.tmp", "7za.dll.ABCDEF.tmp", "7za.dll.abcdef.tmp.1", "x7za.dll.abcdef.tmp"};
  for (const std::string& name : alike) WriteFile(sb.root() / name, "not ours");
  fs::create_directory(sb.root() / "7za.dll.folder.tmp");
  fs::create_symlink(sb.root() / "elsewhere", sb.root() / "7za.dll.linked.tmp");

  EXPECT_EQ(platform::RemoveStaleFreshFiles(files, file).error, EIO);  // the disk still refuses
  files.Clear();
  EXPECT_TRUE(platform::RemoveStaleFreshFiles(files, file).ok());
  EXPECT_TRUE(files.WriteFileAtomically(file, "library", Durability::kNoSync).ok());
  EXPECT_EQ(ReadFile(file), "library");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(sb.root())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = alike;
  want.insert(want.end(), {"7za.dll", "7za.dll.folder.tmp", "7za.dll.linked.tmp"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

TEST(AtomicWrite, ALinkAtThePathIsReplacedNotFollowed) {
  ScopedSandbox sb;
  const fs::path victim = sb.root() / "victim";
  WriteFile(victim, "keep me");
  fs::create_symlink(victim, sb.root() / "f");
  ASSERT_TRUE(platform::DefaultFiles().WriteFileAtomically(sb.root() / "f", "new", Durability::kNoSync).ok());
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(sb.root() / "f"));
  EXPECT_EQ(ReadFile(sb.root() / "f"), "new");
}

TEST(ReadWholeFile, ReadsLargeFilesAndRefusesLinksAndMissingFiles) {
  ScopedSandbox sb;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteFile(sb.root() / "big", big);
  fs::create_symlink(sb.root() / "big", sb.root() / "link");
  platform::Files& files = platform::DefaultFiles();
  std::string got;
  ASSERT_TRUE(files.ReadWholeFile(sb.root() / "big", &got).ok());
  EXPECT_TRUE(got == big);
  EXPECT_EQ(files.ReadWholeFile(sb.root() / "link", &got).code, FileStatus::Code::kRefused);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(files.ReadWholeFile(sb.root() / "missing", &got).code, FileStatus::Code::kNotFound);
}

TEST(ReadWholeFile, AReadErrorIsReportedNotTruncated) {
  ScopedSandbox sb;
  WriteFile(sb.root() / "big", std::string(200000, 'b'));
  FaultyFiles files;
  files.Add({FileOp::kRead, "", 2, EIO});
  std::string got;
  EXPECT_EQ(files.ReadWholeFile(sb.root() / "big", &got).error, EIO);
  EXPECT_TRUE(got.empty());
}

// A move across file systems (the rename answers EXDEV) copies through a fresh file.
TEST(MoveFile, CopiesAcrossFileSystemsAndKeepsTheSourceWhenTheCopyFails) {
  ScopedSandbox sb;
  const fs::path from = sb.root() / "a.segdl", to = sb.root() / "a";
  const std::string content(3 << 20, 'x');
  {
    WriteFile(from, content);
    FaultyFiles files;
    files.Add({FileOp::kRename, "a.segdl", 1, EXDEV});
    ASSERT_TRUE(files.MoveFile(from, to).ok());
    EXPECT_TRUE(ReadFile(to) == content);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(Others(sb.root(), "a").size(), 0u);
  }
  {
    WriteFile(from, content);
    FaultyFiles files;
    files.Add({FileOp::kRename, "a.segdl", 1, EXDEV});
    files.Add({FileOp::kWrite, ".tmp", 2, ENOSPC});
    EXPECT_EQ(files.MoveFile(from, to).error, ENOSPC);
    EXPECT_TRUE(ReadFile(from) == content);
    EXPECT_TRUE(ReadFile(to) == content);  // the earlier move's result, untouched
    EXPECT_EQ(Others(sb.root(), "a").size(), 1u);  // only the source
  }
}

// A FIFO planted where a library is expected is refused at once; the open never waits for a
// writer to come.
TEST(LoadLibrary, AFifoAtThePathIsRefusedWithoutBlocking) {
  ScopedSandbox sb;
  const fs::path fifo = sb.root() / "plugin.so";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto load = std::async(std::launch::async, [&] {
    platform::CheckedLibrary library;
    return platform::DefaultFiles().LoadLibrary(fifo, &library);
  });
  const bool ended = load.wait_for(5s) == std::future_status::ready;
  if (!ended) {
    // Lets the blocked open return, so that the test can end.
    int fd = ::open(fifo.c_str(), O_WRONLY);
    ::close(fd);
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(load.get().ok());
}

TEST(FaultyFiles, FailsOnlyTheNthMatchingCallOrEveryOneFromThereWhenSticky) {
  ScopedSandbox sb;
  FaultyFiles files;
  // Names that the sandbox's random folder name cannot contain.
  files.Add({FileOp::kOpen, "/first-", 3, ENOSPC, /*sticky=*/false});
  files.Add({FileOp::kOpen, "/second-", 2, ENOSPC, /*sticky=*/true});
  std::vector<bool> x, y;
  for (int i = 0; i < 4; ++i) {
    std::unique_ptr<platform::RandomFile> f;
    x.push_back(files.Open(sb.root() / ("first-" + std::to_string(i)), platform::OpenMode::kCreateNew, &f).ok());
    y.push_back(files.Open(sb.root() / ("second-" + std::to_string(i)), platform::OpenMode::kCreateNew, &f).ok());
  }
  EXPECT_EQ(x, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(y, (std::vector<bool>{true, false, false, false}));
  files.Clear();
  std::unique_ptr<platform::RandomFile> f;
  EXPECT_TRUE(files.Open(sb.root() / "second-9", platform::OpenMode::kCreateNew, &f).ok());
}

}  // namespace
