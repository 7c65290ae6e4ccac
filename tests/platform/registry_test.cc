#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/reg_helpers.h"
#include "common/scoped_sandbox.h"
#include "platform/sandbox.h"

namespace {
using platform::Hive;
using platform::RegValue;
using platform::Status;
namespace reg = platform::reg;
using testing_support::ScopedSandbox;

TEST(Registry, KeepsTypeAndRawBytes) {
  ScopedSandbox sb;
  ASSERT_TRUE(reg::CreateKey(Hive::kLocalMachine, "SOFTWARE\\Marovin\\Kelvane").ok());
  RegValue no_zero;  // a string stored without its terminating zero
  no_zero.type = platform::kRegSz;
  no_zero.data = {'a', 0, 'b', 0};
  ASSERT_TRUE(reg::SetValue(Hive::kLocalMachine, "SOFTWARE\\Marovin\\Kelvane", "Odd", no_zero).ok());
  ASSERT_TRUE(reg::SetValue(Hive::kLocalMachine, "SOFTWARE\\Marovin\\Kelvane", "ChannelId", RegValue::Dword(7)).ok());
  ASSERT_TRUE(reg::SetValue(Hive::kLocalMachine, "SOFTWARE\\Marovin\\Kelvane", "Text", RegValue::String("中文 ok")).ok());

  auto odd = reg::GetValue(Hive::kLocalMachine, "software\\marovin\\KELVANE", "odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->type, platform::kRegSz);
  EXPECT_EQ(odd->data, no_zero.data);
  auto dw = reg::GetValue(Hive::kLocalMachine, "SOFTWARE\\Marovin\\Kelvane", "CHANNELID");
  ASSERT_TRUE(dw);
  EXPECT_EQ(dw->type, platform::kRegDword);
  EXPECT_EQ(dw->data.size(), 4u);
  auto text = reg::GetValue(Hive::kLocalMachine, "SOFTWARE/Marovin/Kelvane/", "Text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->AsString(), "中文 ok");
  EXPECT_EQ(text->data.size(), (5 + 1) * 2u);  // five UTF-16 units and the terminating zero
}

// String values are UTF-16LE with a terminating zero; text that is not UTF-8 is stored with
// U+FFFD in place of each bad sequence (and never swallows the characters after it), and
// stored units that are no UTF-16 read back the same way.
TEST(Registry, StringValuesAreUtf16WithReplacementForBadText) {
  struct Case {
    const char* what;
    std::string in;
    std::vector<uint8_t> units;  // without the terminating zero
    std::string out;
  } cases[] = {
      {"ascii", "ok", {'o', 0, 'k', 0}, "ok"},
      {"outside the BMP", "\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
      {"a Latin-1 byte", "a\xE9t", {'a', 0, 0xFD, 0xFF, 't', 0}, "a\xEF\xBF\xBDt"},
      {"a truncated sequence", "\xE4\xB8", {0xFD, 0xFF}, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegValue v = RegValue::String(c.in);
    std::vector<uint8_t> expected = c.units;
    expected.insert(expected.end(), {0, 0});
    EXPECT_EQ(v.data, expected);
    EXPECT_EQ(v.AsString(), c.out);
  }
  RegValue lone;  // a high surrogate with no low one after it, then an odd last byte
  lone.type = platform::kRegExpandSz;
  lone.data = {0x3D, 0xD8, 'x', 0, 'y'};
  EXPECT_EQ(lone.AsString(), "\xEF\xBF\xBDx");
  EXPECT_FALSE(RegValue::Dword(1).AsString());
}

TEST(Registry, SetValueNeedsAnExistingKeyAndHivesAreSeparate) {
  ScopedSandbox sb;
  EXPECT_TRUE(reg::SetValue(Hive::kCurrentUser, "SOFTWARE\\Nope", "x", RegValue::Qword(1)).not_found());
  ASSERT_TRUE(reg::CreateKey(Hive::kCurrentUser, "SOFTWARE\\A").ok());
  ASSERT_TRUE(reg::SetValue(Hive::kCurrentUser, "SOFTWARE\\A", "x", RegValue::Qword(1)).ok());
  EXPECT_FALSE(reg::GetValue(Hive::kLocalMachine, "SOFTWARE\\A", "x"));
  EXPECT_TRUE(reg::KeyExists(Hive::kCurrentUser, "SOFTWARE"));  // parents are created
}

TEST(Registry, ClassesRootIsMachineSoftwareClasses) {
  ScopedSandbox sb;
  ASSERT_TRUE(reg::CreateKey(Hive::kClassesRoot, "kelvane\\shell\\open\\command").ok());
  ASSERT_TRUE(reg::SetValue(Hive::kClassesRoot, "kelvane", "URL Protocol", RegValue::String("")).ok());
  EXPECT_TRUE(reg::GetValue(Hive::kLocalMachine, "SOFTWARE\\Classes\\Kelvane", "url protocol"));
  EXPECT_EQ(reg::CanonicalKey(Hive::kClassesRoot, "KELVANE"), "kelvane");
}

TEST(Registry, DeleteTreeRemovesOnlyThatTree) {
  ScopedSandbox sb;
  for (const char* k : {"S\\P\\A", "S\\P\\A\\B\\C", "S\\P\\AB", "S\\Q"}) ASSERT_TRUE(reg::CreateKey(Hive::kLocalMachine, k).ok());
  ASSERT_TRUE(reg::SetValue(Hive::kLocalMachine, "S\\P\\A\\B", "v", RegValue::Qword(3)).ok());
  EXPECT_EQ(reg::DeleteKey(Hive::kLocalMachine, "S\\P\\A").code, Status::Code::kRefused);  // has sub-keys
  EXPECT_TRUE(reg::DeleteTree(Hive::kLocalMachine, "s\\p\\a").ok());
  EXPECT_FALSE(reg::KeyExists(Hive::kLocalMachine, "S\\P\\A\\B\\C"));
  EXPECT_FALSE(reg::GetValue(Hive::kLocalMachine, "S\\P\\A\\B", "v"));
  EXPECT_TRUE(reg::KeyExists(Hive::kLocalMachine, "S\\P\\AB"));  // same prefix, not a child
  EXPECT_EQ(reg::SubKeys(Hive::kLocalMachine, "S"), (std::vector<std::string>{"P", "Q"}));
}

TEST(Registry, SeveralProcessesWriteAtOnce) {
  ScopedSandbox sb;
  ASSERT_TRUE(reg::CreateKey(Hive::kLocalMachine, "SOFTWARE\\Shared").ok());
  constexpr int kProcs = 4, kEach = 40;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      // A fresh process: its own connections (the parent's are not used across fork).
      std::string cmd;
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        if (!reg::SetValue(Hive::kLocalMachine, "SOFTWARE\\Shared", name, RegValue::Qword(i)).ok()) ++bad;
      }
      _exit(bad);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(reg::Values(Hive::kLocalMachine, "SOFTWARE\\Shared").size(), static_cast<size_t>(kProcs * kEach));
}

std::vector<std::string> g_diag;
void Collect(const std::string& line) { g_diag.push_back(line); }

TEST(Registry, DamagedHiveReadsEmptyAndLeavesTheOthersAlone) {
  ScopedSandbox sb;
  ASSERT_TRUE(reg::CreateKey(Hive::kCurrentUser, "SOFTWARE\\Keep").ok());
  ASSERT_TRUE(reg::SetValue(Hive::kCurrentUser, "SOFTWARE\\Keep", "v", RegValue::Qword(9)).ok());
  auto file = reg::HiveFile(Hive::kLocalMachine);
  testing_support::WriteFile(file, std::string(4096, 'x'));  // not a database
  g_diag.clear();
  platform::SetDiagnosticSink(&Collect);
  EXPECT_FALSE(reg::GetValue(Hive::kLocalMachine, "SOFTWARE", "x"));
  EXPECT_FALSE(reg::CreateKey(Hive::kLocalMachine, "SOFTWARE\\New").ok());
  platform::SetDiagnosticSink(nullptr);
  ASSERT_FALSE(g_diag.empty());
  EXPECT_NE(g_diag[0].find("registry store"), std::string::npos);
  EXPECT_EQ(testing_support::ReadFile(file), std::string(4096, 'x'));  // left as it was
  EXPECT_EQ(reg::GetValue(Hive::kCurrentUser, "SOFTWARE\\Keep", "v")->AsNumber(), 9u);
}

// A key or value that is not there and a hive whose database is damaged both read as
// nothing, but their status tells them apart: the install engine must not take a damaged
// machine hive for a product that was never installed, and writes must not try to create
// keys in a hive that cannot be written.
TEST(Registry, ADamagedHiveIsToldApartFromAMissingKey) {
  ScopedSandbox sb;
  ASSERT_TRUE(reg::CreateKey(Hive::kCurrentUser, "SOFTWARE\\Keep").ok());
  const auto machine = reg::HiveFile(Hive::kLocalMachine);
  testing_support::WriteFile(machine, std::string(4096, 'x'));  // not a database
  platform::SetDiagnosticSink([](const std::string&) {});

  struct Case {
    const char* what;
    Hive hive;
    const char* key;
    Status::Code code;      // of reads and deletes
    Status::Code set_code;  // of a write into the key as it is
  } cases[] = {
      {"missing key, healthy hive", Hive::kCurrentUser, "SOFTWARE\\Missing", Status::Code::kNotFound, Status::Code::kNotFound},
      {"missing value, existing key", Hive::kCurrentUser, "SOFTWARE\\Keep", Status::Code::kNotFound, Status::Code::kOk},
      {"damaged hive", Hive::kLocalMachine, "SOFTWARE\\Keep", Status::Code::kIoError, Status::Code::kIoError},
      {"classes root on the damaged hive", Hive::kClassesRoot, "kelvane", Status::Code::kIoError, Status::Code::kIoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status read;
    EXPECT_FALSE(reg::GetValue(c.hive, c.key, "v", &read));
    EXPECT_EQ(read.code, c.code) << read.message;
    EXPECT_FALSE(read.message.empty());
    EXPECT_EQ(reg::SetValue(c.hive, c.key, "v", RegValue::Qword(1)).code, c.set_code);
    EXPECT_EQ(reg::DeleteValue(c.hive, c.key, "absent").code, c.code);
    EXPECT_EQ(reg::DeleteTree(c.hive, std::string(c.key) + "\\Sub").code, c.code);
    // The helpers create a missing key, but not in a hive that cannot be written.
    Status written = base::reg::WriteNumber(c.hive, c.key, "w", 2);
    EXPECT_EQ(written.code, c.code == Status::Code::kIoError ? Status::Code::kIoError : Status::Code::kOk) << written.message;
  }
  Status exists;
  EXPECT_FALSE(reg::KeyExists(Hive::kLocalMachine, "SOFTWARE", &exists));
  EXPECT_EQ(exists.code, Status::Code::kIoError);
  EXPECT_NE(exists.message.find(machine.string()), std::string::npos) << exists.message;
  EXPECT_FALSE(reg::KeyExists(Hive::kCurrentUser, "SOFTWARE\\Nope", &exists));
  EXPECT_EQ(exists.code, Status::Code::kNotFound);
  EXPECT_EQ(reg::CreateKey(Hive::kLocalMachine, "SOFTWARE\\New").code, Status::Code::kIoError);
  EXPECT_EQ(testing_support::ReadFile(machine), std::string(4096, 'x'));  // left as it was
  platform::SetDiagnosticSink(nullptr);
}

}  // namespace
