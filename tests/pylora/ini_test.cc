#include "base/ini.h"

#include <gtest/gtest.h>

#include "common/scoped_sandbox.h"
#include "pylora/ini_cache.h"
#include "support/faulty_files.h"

namespace {

TEST(IniFile, ReadsLikeTheProfileFunctions) {
  auto ini = base::IniFile::Parse(
      "; comment\r\n"
      "[Profile]\r\n"
      "  Config1 =  abc  \r\n"
      "quoted=\"with blanks \"\r\n"
      "[other]\r\n"
      "config1=second\r\n");
  EXPECT_EQ(ini.Get("profile", "CONFIG1"), "abc");
  EXPECT_EQ(ini.Get("Profile", "quoted"), "with blanks ");
  EXPECT_EQ(ini.Get("OTHER", "config1"), "second");
  EXPECT_FALSE(ini.Get("Profile", "missing"));
  EXPECT_FALSE(ini.Get("nosection", "config1"));
}

TEST(IniFile, WritingKeepsOtherLinesAndLineEnds) {
  auto ini = base::IniFile::Parse("; keep me\r\n[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n");
  ini.Set("A", "X", "10");    // replaced in place, original spelling of the key kept
  ini.Set("a", "new", "n");   // appended to its section, before the blank line
  ini.Set("c", "z", "3");     // new section at the end
  EXPECT_EQ(ini.Serialize(), "; keep me\r\n[a]\r\nx=10\r\nnew=n\r\n\r\n[b]\r\ny=2\r\n[c]\r\nz=3\r\n");
  EXPECT_TRUE(ini.Remove("b", "Y"));
  EXPECT_FALSE(ini.Remove("b", "y"));
  EXPECT_EQ(ini.Keys("a"), (std::vector<std::string>{"x", "new"}));
}

TEST(IniFile, ProfileStringRoundTripThroughAFile) {
  testing_support::ScopedSandbox sandbox;
  auto file = sandbox.root() / "dir" / "app.ini";
  EXPECT_EQ(base::ReadProfileString(file, "s", "k", "dflt"), "dflt");
  ASSERT_TRUE(base::WriteProfileString(file, "s", "k", "v1"));
  ASSERT_TRUE(base::WriteProfileString(file, "s", "k2", "v2"));
  ASSERT_TRUE(base::WriteProfileString(file, "S", "K", "v3"));
  EXPECT_EQ(base::ReadProfileString(file, "s", "k"), "v3");
  EXPECT_EQ(base::ReadProfileString(file, "s", "k2"), "v2");
  EXPECT_EQ(testing_support::ReadFile(file), "[s]\r\nk=v3\r\nk2=v2\r\n");
}

// A profile write that the disk refuses reports it: the file cannot be opened, a write runs
// out of room (also half-way), the cut to the new length or the close fails. A refused open
// leaves the file as it was; a write that stored nothing leaves the old text readable.
TEST(IniFile, AFailedWriteOfTheFileIsReported) {
  using kvtest::FileOp;
  struct Case {
    const char* what;
    kvtest::Fault fault;
    bool old_text_kept;
  } cases[] = {
      {"open refused", {FileOp::kOpen, "app.ini", 1, EACCES}, true},
      {"no room", {FileOp::kWrite, "app.ini", 1, ENOSPC}, true},
      {"torn write", {FileOp::kWrite, "app.ini", 1, ENOSPC, false, /*short_write=*/true}, false},
      {"cut refused", {FileOp::kTruncate, "app.ini", 1, EIO}, false},
      {"delayed write error", {FileOp::kClose, "app.ini", 1, EIO}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScopedSandbox sandbox;
    const auto file = sandbox.root() / "app.ini";
    ASSERT_TRUE(base::WriteProfileString(file, "section", "key", "a rather longer old value"));
    kvtest::FaultyFiles files;
    files.Add(c.fault);
    EXPECT_FALSE(base::WriteProfileString(file, "section", "key", "new", files));
    EXPECT_EQ(files.Failures(), 1);
    if (c.old_text_kept) {
      EXPECT_EQ(base::ReadProfileString(file, "section", "key"), "a rather longer old value");
    }
    // The next write on a healthy disk gives the key its value (a torn file may keep a
    // fragment of the old text as a line of its own).
    files.Clear();
    ASSERT_TRUE(base::WriteProfileString(file, "section", "key", "new", files));
    EXPECT_EQ(base::ReadProfileString(file, "section", "key"), "new");
  }
}

// The counter file is rewritten in place while it is as the cache left it; a change by
// another program (an added line, the file replaced or removed) is read before the next write,
// so nothing that program wrote is undone and the counter goes on.
TEST(IniCache, CounterWritesKeepWhatOthersChanged) {
  testing_support::ScopedSandbox sandbox;
  pylora::IniCache cache;
  auto file = sandbox.root() / "PyloraConfig" / "KEY.ini";
  EXPECT_EQ(cache.Increment(file, "app.exe", "logid"), 1);
  EXPECT_EQ(cache.Increment(file, "app.exe", "logid"), 2);
  EXPECT_EQ(testing_support::ReadFile(file), "[app.exe]\r\nlogid=2\r\n");

  ASSERT_TRUE(base::WriteProfileString(file, "other.exe", "logid", "40"));
  EXPECT_EQ(cache.Increment(file, "app.exe", "logid"), 3);
  EXPECT_EQ(testing_support::ReadFile(file), "[app.exe]\r\nlogid=3\r\n[other.exe]\r\nlogid=40\r\n");

  // Replaced by a new file of the same size (another inode).
  auto tmp = file;
  tmp += ".new";
  testing_support::WriteFile(tmp, "[app.exe]\r\nlogid=3\r\n[other.exe]\r\nlogid=41\r\n");
  std::filesystem::rename(tmp, file);
  EXPECT_EQ(cache.Increment(file, "app.exe", "logid"), 4);
  EXPECT_EQ(testing_support::ReadFile(file), "[app.exe]\r\nlogid=4\r\n[other.exe]\r\nlogid=41\r\n");

  std::filesystem::remove(file);
  EXPECT_EQ(cache.Increment(file, "app.exe", "logid"), 5);  // the count lives on in memory
  EXPECT_EQ(testing_support::ReadFile(file), "[app.exe]\r\nlogid=5\r\n");

}

}  // namespace
