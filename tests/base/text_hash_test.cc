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

// The one Trim of the tree, with the character sets its callers use: INI lines and header
// names (blanks), machine facts (line ends too), sysfs values (zero fill too), URLs and
// signatures (the C locale's whitespace).
TEST(Text, TrimRemovesOnlyTheGivenCharactersAtTheEnds) {
  const std::string_view sysfs(" \t\r\n\0", 5);
  struct Case {
    std::string in;
    std::string_view chars;
    std::string both, start, end;
  } cases[] = {
      {"  a b\t", base::kBlanks, "a b", "a b\t", "  a b"},
      {"\ta\r\n", base::kBlanks, "a\r\n", "a\r\n", "\ta\r\n"},  // line ends are not blanks
      {"\ta\r\n", base::kLineBlanks, "a", "a\r\n", "\ta"},
      {std::string("serial\n\0\0", 9), sysfs, "serial", std::string("serial\n\0\0", 9), "serial"},
      {"\v\f url \n", base::kWhitespace, "url", "url \n", "\v\f url"},
      {"\v x", base::kBlanks, "\v x", "\v x", "\v x"},  // vertical tab only counts as whitespace
      {" \t ", base::kBlanks, "", "", ""},
      {"", base::kWhitespace, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(base::Trim(c.in, c.chars), c.both);
    EXPECT_EQ(base::TrimStart(c.in, c.chars), c.start);
    EXPECT_EQ(base::TrimEnd(c.in, c.chars), c.end);
  }
  EXPECT_EQ(base::Trim(" a\t"), "a");  // blanks by default
}

TEST(Text, CaseInsensitiveCompareFoldsAsciiOnly) {
  struct Case {
    std::string_view a, b;
    bool equal, contains;
  } cases[] = {
      {"D41D8CD98F00B204", "d41d8cd98f00b204", true, true},
      {"Bytes 0-9/10", "bytes ", false, true},
      {"NVIDIA GeForce", "geforce", false, true},
      {"abc", "abcd", false, false},
      {"\xC3\x84", "\xC3\xA4", false, false},  // Ä and ä: not ASCII, not folded
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(base::EqualsIgnoreCase(c.a, c.b), c.equal);
    EXPECT_EQ(base::ContainsIgnoreCase(c.a, c.b), c.contains);
  }
}

TEST(Text, Base64KeepsTheFillAndRejectsWhatIsNotBase64) {
  struct Case {
    std::string plain, text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\0\xFF\x10", 3), "AP8Q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Base64Encode(c.plain), c.text);
    EXPECT_EQ(base::Base64Decode(c.text), c.plain) << c.text;
  }
  for (std::string_view bad : {"Zg=", "Zm9", "Zm9v!A=="})
    EXPECT_EQ(base::Base64Decode(bad), std::nullopt) << bad;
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

// A hash saved part-way and restored (as a resumed download does) ends as the hash of the
// whole, wherever the cut falls within or between 64-byte blocks.
TEST(Hash, ASavedStateGoesOnWhereItStopped) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 131 % 251);
  for (base::HashKind kind : {base::HashKind::kMd5, base::HashKind::kCrc32}) {
    for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4097}, data.size()}) {
      base::Hasher first(kind);
      first.Update(data.data(), cut);
      std::optional<std::string> state = first.SaveState();
      ASSERT_TRUE(state) << cut;
      std::optional<base::Hasher> rest = base::Hasher::RestoreState(kind, *state, static_cast<int64_t>(cut));
      ASSERT_TRUE(rest) << cut;
      rest->Update(data.data() + cut, data.size() - cut);
      EXPECT_EQ(rest->Hex(), base::HashHex(kind, data)) << cut;
    }
  }
}

// A state that does not fit the byte count it claims, or is no state, is refused; SHA kinds
// have none to save.
TEST(Hash, AStateThatDoesNotFitIsRefused) {
  base::Hasher h(base::HashKind::kMd5);
  h.Update("0123456789", 10);
  const std::string state = *h.SaveState();
  EXPECT_TRUE(base::Hasher::RestoreState(base::HashKind::kMd5, state, 10));
  EXPECT_FALSE(base::Hasher::RestoreState(base::HashKind::kMd5, state, 11));
  EXPECT_FALSE(base::Hasher::RestoreState(base::HashKind::kMd5, state, 74));
  EXPECT_FALSE(base::Hasher::RestoreState(base::HashKind::kMd5, state.substr(1), 10));
  std::string upper = state;
  upper[0] = 'G';
  EXPECT_FALSE(base::Hasher::RestoreState(base::HashKind::kMd5, upper, 10));
  EXPECT_FALSE(base::Hasher::RestoreState(base::HashKind::kSha256, state, 10));
  EXPECT_FALSE(base::Hasher(base::HashKind::kSha256).SaveState());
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
