/*
 * Checks that a block from BuildInstallBlock, appended after an executable's bytes, is found again
 * by ParseInstallBlock in memory and by ReadInstallBlock on disk, and that each corruption fails
 * with its own message in the optional failure string. The failure cases edit fields by their
 * offset in the block's last 40 bytes: the magic at 0, a 4-byte length at 2 and the 32-digit MD5
 * at 6. The packager binary is run as a child process to check how it parses --pad-to.
 */
#include "installer/run/install_config_block.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "common/scoped_sandbox.h"
#include "platform/process.h"

namespace {
using installer::BuildInstallBlock;
using installer::ParseInstallBlock;
using installer::ReadInstallBlock;

const std::string kExe(5000, 'E');  // stands in for the executable's own bytes
const std::string kJson = R"({"channel_id":4242,"app_id":"com.example"})";

TEST(InstallBlock, ReadsWhatThePackagerWrites) {
  // A pad equal to the JSON's length means no padding; with 100 extra bytes the bare JSON must
  // still come back.
  for (size_t pad : {kJson.size(), kJson.size() + 100}) {
    std::string file = kExe + BuildInstallBlock(kJson, pad);
    EXPECT_EQ(ParseInstallBlock(file), kJson);
  }
}

TEST(InstallBlock, Failures) {
  auto with = [](auto mutate) {
    std::string block = BuildInstallBlock(kJson, 256);
    mutate(block);
    return kExe + block;
  };
  auto trailer = [](std::string& b) { return b.size() - 40; };
  struct Case {
    const char* what;
    std::string file;
    const char* failure;
  } cases[] = {
      {"other magic", with([&](std::string& b) { b[trailer(b)] = 0x12; }), "compare magic failed."},
      {"zero length", with([&](std::string& b) { b.replace(trailer(b) + 2, 4, std::string(4, '\0')); }),
       "compare magic failed."},
      {"edited json", with([](std::string& b) { b[2] = 'X'; }), "install json md5 mismatch"},
      {"length past the start", with([&](std::string& b) { b.replace(trailer(b) + 2, 4, std::string("\xff\xff\xff\x7f", 4)); }),
       "ReadFile failed."},
      {"shorter than a trailer", std::string(10, 'x'), "ReadFile read magic block failed."},
  };
  // A zero length gets the same message as a wrong magic, not one of its own.
  for (auto& c : cases) {
    std::string failure;
    EXPECT_FALSE(ParseInstallBlock(c.file, &failure)) << c.what;
    EXPECT_EQ(failure, c.failure) << c.what;
  }
}

TEST(InstallBlock, LowerCaseMd5AndNoPaddingAreAccepted) {
  std::string block = BuildInstallBlock(kJson, kJson.size());
  std::string lower = base::Md5Hex(kJson);
  // Overwrites the stored digest, at offset 6 of the 40-byte trailer, with base::Md5Hex's digits
  // to show that the comparison accepts that case.
  block.replace(block.size() - 34, 32, lower);
  EXPECT_EQ(ParseInstallBlock(kExe + block), kJson);
}

TEST(InstallBlock, FromAFileIncludingTruncatedOnes) {
  testing_support::ScopedSandbox sb;
  std::string full = kExe + BuildInstallBlock(kJson, 300);
  testing_support::WriteFile(sb.root() / "ok.exe", full);
  // Dropping the last 7 bytes leaves no trailer at the file's end; tiny.exe, at 2 bytes, is
  // shorter than any trailer.
  testing_support::WriteFile(sb.root() / "cut.exe", full.substr(0, full.size() - 7));
  testing_support::WriteFile(sb.root() / "tiny.exe", "MZ");
  EXPECT_EQ(ReadInstallBlock(sb.root() / "ok.exe"), kJson);
  std::string failure;
  EXPECT_FALSE(ReadInstallBlock(sb.root() / "cut.exe", &failure));
  EXPECT_FALSE(ReadInstallBlock(sb.root() / "tiny.exe", &failure));
  EXPECT_EQ(failure, "ReadFile read magic block failed.");
  EXPECT_FALSE(ReadInstallBlock(sb.root() / "missing.exe", &failure));
}

}  // namespace

namespace {

// The packager refuses a pad length that is no number with a usage error, not an abort.
TEST(PackTool, BadPadLengthIsAUsageError) {
  testing_support::ScopedSandbox sb;
  const std::filesystem::path bin = KELVANE_BIN_DIR;
  testing_support::WriteFile(sb.root() / "in.exe", kExe);
  struct Case {
    const char* pad;
    int exit_code;
  } cases[] = {{"abc", 2}, {"12x", 2}, {"", 2}, {"-1", 2}, {"99999999999999999999", 2}, {"4294967296", 2}, {"64", 0}};
  for (const auto& c : cases) {
    platform::StartOptions o;
    o.wait = true;
    o.quiet = true;
    o.timeout = std::chrono::seconds(30);
    auto r = platform::StartProcess(bin / "kelvane-pack",
                                    {(sb.root() / "in.exe").string(), (sb.root() / "out.exe").string(), "--json", kJson,
                                     "--pad-to", c.pad},
                                    o);
    ASSERT_TRUE(r.started);
    // A run that gives no exit code compares as -1 and fails.
    EXPECT_EQ(r.exit_code.value_or(-1), c.exit_code) << c.pad;
  }
  EXPECT_EQ(ParseInstallBlock(testing_support::ReadFile(sb.root() / "out.exe")), kJson);
}

}  // namespace
