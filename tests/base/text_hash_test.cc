#include <gtest/gtest.h>

#include "base/guid.h"
#include "base/hash.h"
#include "base/text.h"
#include "common/scoped_sandbox.h"

namespace {

TEST(Text, Utf8AndUtf16RoundTripAndMalformedBytesBecomeReplacement) {
  EXPECT_EQ(base::Utf16ToUtf8(base::Utf8ToUtf16("Kelvane 安装 😀")), "Kelvane 安装 😀");
  EXPECT_EQ(base::Utf8ToUtf16("😀").size(), 2u);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},          // stray byte
      {"\xE5\xAE", "\xEF\xBF\xBD"},                // truncated sequence
      {"\xC0\xAF", "\xEF\xBF\xBD"},                // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},            // surrogate half
  };
  for (auto& c : cases) EXPECT_EQ(base::SanitizeUtf8(c.in), c.out);
}

TEST(Hash, KnownDigestsOfBuffersAndFiles) {
  EXPECT_EQ(base::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(base::Md5Hex("abc", true), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(base::HashHex(base::HashKind::kSha1, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(base::HashHex(base::HashKind::kSha256, "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::HashHex(base::HashKind::kCrc32, "123456789"), "cbf43926");
  testing_support::ScopedSandbox sb;
  std::string big(3 * 1024 * 1024 + 17, 'k');
  testing_support::WriteFile(sb.root() / "f", big);
  EXPECT_EQ(base::Md5FileHex(sb.root() / "f"), base::Md5Hex(big));
  EXPECT_FALSE(base::Md5FileHex(sb.root() / "missing"));
}

TEST(Guid, RegistryFormAndUnique) {
  std::string g = base::NewGuid();
  EXPECT_EQ(g.size(), 38u);
  EXPECT_EQ(g.front(), '{');
  EXPECT_EQ(g[15], '4');
  EXPECT_NE(g, base::NewGuid());
  EXPECT_EQ(base::NewGuid(false).size(), 36u);
}

}  // namespace
