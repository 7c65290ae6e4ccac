/*
 * Drives the reg command through regcli::Run with argument lists shaped like the Windows reg tool,
 * and checks its exit code, standard output and error text. Each test opens a ScopedSandbox first,
 * so the hives it writes belong to that test alone. Exit code 1 marks failed operations, and 2
 * marks an unknown hive or verb. A store file that cannot be read must give a message different
 * from the one for a missing key.
 */
#include "reg_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/scoped_sandbox.h"
#include "platform/registry.h"
#include "platform/sandbox.h"

namespace {
using testing_support::ScopedSandbox;

struct Out {
  int code;
  std::string out, err;
};
// Fresh streams for each call keep one command's output apart from the previous one's.
Out Reg(std::vector<std::string> args) {
  std::ostringstream o, e;
  int c = regcli::Run(args, o, e);
  return {c, o.str(), e.str()};
}

TEST(KelvaneReg, AddQueryInTheWindowsForm) {
  ScopedSandbox sb;
  const std::string key = "HKLM\\SOFTWARE\\Marovin\\Kelvane";
  EXPECT_EQ(Reg({"add", key, "/v", "ChannelId", "/t", "REG_QWORD", "/d", "2000", "/f"}).code, 0);
  EXPECT_EQ(Reg({"add", key, "/v", "Name", "/t", "REG_SZ", "/d", "Kelvane 商店", "/f"}).code, 0);
  // No /f is needed here because the value is new, and "0x10" is read as hex.
  EXPECT_EQ(Reg({"add", key, "/v", "Flag", "/t", "REG_DWORD", "/d", "0x10"}).code, 0);
  EXPECT_EQ(Reg({"add", key + "\\Env"}).code, 0);
  auto q = Reg({"query", key});
  EXPECT_EQ(q.code, 0);
  // Values print sorted by name rather than in the order they were added, and each subkey follows
  // under its own header; QWORD 2000 prints as 0x7d0.
  EXPECT_EQ(q.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Marovin\\Kelvane\n"
            "    ChannelId    REG_QWORD    0x7d0\n"
            "    Flag    REG_DWORD    0x10\n"
            "    Name    REG_SZ    Kelvane 商店\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Marovin\\Kelvane\\Env\n");
  // The key and value name in lower case still match, and the output keeps the stored case.
  auto one = Reg({"query", "hkey_local_machine\\software\\marovin\\kelvane", "/v", "channelid"});
  EXPECT_NE(one.out.find("    ChannelId    REG_QWORD    0x7d0"), std::string::npos) << one.out;
}

TEST(KelvaneReg, ErrorsAreClear) {
  ScopedSandbox sb;
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"query", "HKLM\\SOFTWARE\\Missing"}, 1},
      {{"add", "HKXX\\SOFTWARE", "/v", "a", "/d", "1"}, 2},
      {{"add", "HKLM\\SOFTWARE\\K", "/v", "a", "/t", "REG_DWORD", "/d", "nope"}, 1},
      {{"add", "HKLM\\SOFTWARE\\K", "/v", "a", "/t", "REG_WHAT", "/d", "1"}, 1},
      {{"delete", "HKLM\\SOFTWARE\\Missing", "/f"}, 1},
      {{"frobnicate", "HKLM\\SOFTWARE"}, 2},
  };
  for (auto& c : cases) {
    auto r = Reg(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1];
    // Every failing case must also write something to standard error.
    EXPECT_FALSE(r.err.empty());
  }
  // An existing value is kept unless /f is given.
  EXPECT_EQ(Reg({"add", "HKCU\\S", "/v", "a", "/d", "one"}).code, 0);
  // Without /f, adding an existing value exits 1 and leaves the first data in place.
  EXPECT_EQ(Reg({"add", "HKCU\\S", "/v", "a", "/d", "two"}).code, 1);
  EXPECT_NE(Reg({"query", "HKCU\\S", "/v", "a"}).out.find("one"), std::string::npos);
}

// A store that cannot be read is not reported as a missing key.
TEST(KelvaneReg, ADamagedStoreIsNotCalledMissing) {
  ScopedSandbox sb;
  testing_support::WriteFile(platform::reg::HiveFile(platform::Hive::kLocalMachine), std::string(4096, 'x'));
  // Silences the diagnostics that the damaged store emits; the sink is reset at the end.
  platform::SetDiagnosticSink([](const std::string&) {});
  const std::string missing = "ERROR: The system was unable to find the specified registry key or value.\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"query", "HKLM\\SOFTWARE"},
                                                                {"query", "HKLM\\SOFTWARE", "/v", "x"},
                                                                {"delete", "HKLM\\SOFTWARE", "/f"},
                                                                {"add", "HKLM\\SOFTWARE\\K", "/v", "a", "/d", "1"}}) {
    auto r = Reg(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_NE(r.err, missing) << args[0];
    EXPECT_NE(r.err.find("registry store"), std::string::npos) << r.err;
  }
  // The healthy user hive still gives the plain missing-key message.
  EXPECT_EQ(Reg({"query", "HKCU\\SOFTWARE\\Missing"}).err, missing);
  platform::SetDiagnosticSink(nullptr);
}

TEST(KelvaneReg, DeleteAndExport) {
  ScopedSandbox sb;
  Reg({"add", "HKCU\\S\\A", "/v", "s", "/d", "x\"y", "/f"});
  Reg({"add", "HKCU\\S\\A\\B", "/v", "q", "/t", "REG_QWORD", "/d", "5", "/f"});
  auto file = sb.root() / "out.reg";
  EXPECT_EQ(Reg({"export", "HKCU\\S", file.string()}).code, 0);
  std::string text = testing_support::ReadFile(file);
  EXPECT_NE(text.find("Windows Registry Editor Version 5.00"), std::string::npos);
  // The quote in x"y is exported escaped as \" inside the quoted string.
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\S\\A]\n\"s\"=\"x\\\"y\""), std::string::npos) << text;
  // QWORD 5 is exported as hex(b) followed by its eight little-endian bytes.
  EXPECT_NE(text.find("\"q\"=hex(b):05,00,00,00,00,00,00,00"), std::string::npos) << text;
  EXPECT_EQ(Reg({"delete", "HKCU\\S\\A", "/v", "s", "/f"}).code, 0);
  EXPECT_EQ(Reg({"delete", "HKCU\\S", "/f"}).code, 0);
  EXPECT_EQ(Reg({"query", "HKCU\\S\\A\\B"}).code, 1);
}

}  // namespace
