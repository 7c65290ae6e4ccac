// Verification of the finished file against an expected hash or the server's Content-MD5.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/hash.h"
#include "download_test_base.h"

namespace segdl_test {
namespace {

namespace fs = std::filesystem;
using segdl::HashType;
using segdl::Result;

class HashVerifyTest : public DownloadTest {};

// Upper-cases a hex digest, to show that an expected hash is compared without regard to case. The
// cast to unsigned char keeps std::toupper defined for bytes above 127.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TEST_F(HashVerifyTest, FinishedFileIsCheckedBeforeItIsRenamed) {
  const std::string name = "hashed.bin";
  Url(name, 1500000);
  const std::string& content = Content(name);
  const std::string wrong_md5 = base::Md5Hex(content + "x");
  struct Case {
    const char* label;
    segdl::HashType hash_type;
    std::string value;
    bool md5_check;
    const char* query;
    Result expected;
    std::string line;
  };
  // The server MD5 cases leave hash_value empty and set content_md5_check. The query picks the
  // server's Content-MD5 form: base64 by default, hex, a bad value, or none. With no header the
  // download still succeeds.
  const Case cases[] = {
      {"md5", HashType::kMd5, base::Md5Hex(content), false, "", Result::SUCCESSED, "Hash check passed."},
      {"crc32", HashType::kCrc32, base::HashHex(base::HashKind::kCrc32, content), false, "", Result::SUCCESSED, "Hash check passed."},
      {"sha1", HashType::kSha1, base::HashHex(base::HashKind::kSha1, content), false, "", Result::SUCCESSED, "Hash check passed."},
      {"sha256 in capitals", HashType::kSha256, Upper(base::HashHex(base::HashKind::kSha256, content)), false, "", Result::SUCCESSED,
       "Hash check passed."},
      {"wrong md5", HashType::kMd5, wrong_md5, false, "", Result::HASH_VERIFY_NOT_PASS, "Hash check not pass."},
      {"unknown type", static_cast<HashType>(7), wrong_md5, false, "", Result::CALCULATE_HASH_FAILED, "Calculate temp file hash failed."},
      {"server md5 (base64)", HashType::kMd5, "", true, "", Result::SUCCESSED, "Temp file md5: " + base::Md5Hex(content) + "."},
      {"server md5 (hex)", HashType::kMd5, "", true, "?kv_md5=hex", Result::SUCCESSED, "Hash check passed."},
      {"server md5 wrong", HashType::kMd5, "", true, "?kv_md5=bad", Result::HASH_VERIFY_NOT_PASS, "Hash check not pass."},
      {"no server md5", HashType::kMd5, "", true, "?kv_md5=none", Result::SUCCESSED, "All success!"},
  };
  // A counter gives each case its own target, so the .segdl file a failed case leaves cannot
  // affect the next one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    segdl::Options o;
    o.thread_num = 2;
    o.hash_type = c.hash_type;
    o.hash_value = c.value;
    o.content_md5_check = c.md5_check;
    const fs::path target = out_ / ("hashed" + std::to_string(n++) + ".bin");
    Outcome out = Download(o, Url(name, content.size(), c.query), target);
    EXPECT_EQ(out.result, c.expected) << out.lines->Dump();
    EXPECT_TRUE(out.lines->Contains(c.line)) << out.lines->Dump();
    if (c.expected == Result::SUCCESSED) {
      EXPECT_TRUE(ReadFile(target) == content);
    } else {
      // The unverified bytes stay in the temporary file, never under the target's name.
      EXPECT_FALSE(fs::exists(target));
      // On a failed check the download's bytes are kept under the .segdl name.
      EXPECT_TRUE(fs::exists(target.string() + ".segdl"));
    }
  }
}

}  // namespace
}  // namespace segdl_test
