// The pure readers of outside input: the index file, response header lines, Content-Range
// and Content-MD5 values.
#include <gtest/gtest.h>

#include "segdl/file_info.h"
#include "segdl/index_file.h"

namespace segdl {
namespace {

// The slice initializers are {index, begin, end, capacity}, as the serialized keys below show.
// Slice 1 covers bytes 0–999 and slice 2 covers bytes 1000–2999 of the 3000-byte file.
IndexData Sample() {
  IndexData d;
  d.content_md5 = "cBCvklguw5vYYCzuk9PFuA==";
  d.file_size = 3000;
  d.redirect_url = "http://127.0.0.1:1/b";
  d.slices = {{1, 0, 999, 1000}, {2, 1000, 2999, 17}};
  d.target_tmp_file_path = "/t/a.bin.segdl";
  d.update_time = 1700000000;
  d.url = "http://127.0.0.1:1/a";
  return d;
}

// The output is the magic prefix followed by JSON with keys in alphabetical order, including those
// inside each slice, and no whitespace.
TEST(IndexFileTest, WritesMagicAndSortedCompactJson) {
  EXPECT_EQ(SerializeIndex(Sample()),
            "SEGDL:EASY-FILE-DOWNLOAD(2.0)"
            "{\"content_md5\":\"cBCvklguw5vYYCzuk9PFuA==\",\"file_size\":3000,\"redirect_url\":\"http://127.0.0.1:1/b\","
            "\"slices\":[{\"begin\":0,\"capacity\":1000,\"end\":999,\"index\":1},"
            "{\"begin\":1000,\"capacity\":17,\"end\":2999,\"index\":2}],"
            "\"target_tmp_file_path\":\"/t/a.bin.segdl\",\"update_time\":1700000000,\"url\":\"http://127.0.0.1:1/a\"}");
}

TEST(IndexFileTest, ReadsWhatItWritesAndAnyNumberKind) {
  IndexParse round = ParseIndex(SerializeIndex(Sample()));
  ASSERT_TRUE(round.ok) << round.error;
  EXPECT_EQ(round.data.slices.size(), 2u);
  EXPECT_EQ(round.data.slices[1].capacity, 17);
  EXPECT_EQ(round.data.url, "http://127.0.0.1:1/a");

  // Numbers written as floats or in exponent form are read when their value is whole: 3.0e3 reads
  // as 3000 and 1e3 as 1000. An end of -1 marks an open slice.
  IndexParse floats = ParseIndex(
      "SEGDL:EASY-FILE-DOWNLOAD(2.0){\"content_md5\":\"\",\"file_size\":3.0e3,\"redirect_url\":\"\","
      "\"slices\":[{\"begin\":0.0,\"capacity\":1e3,\"end\":-1,\"index\":0}],\"target_tmp_file_path\":\"x\","
      "\"update_time\":1700000000.0,\"url\":\"u\"}");
  ASSERT_TRUE(floats.ok) << floats.error;
  EXPECT_EQ(floats.data.file_size, 3000);
  EXPECT_EQ(floats.data.slices[0].capacity, 1000);
  EXPECT_EQ(floats.data.slices[0].end, -1);
}

TEST(IndexFileTest, RejectsMalformedIndexes) {
  const std::string good = SerializeIndex(Sample());
  // The body is everything after the magic prefix, reused below behind a different version.
  const std::string body = good.substr(kIndexMagic.size());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    // Each replacement is applied to the first match only; every pattern below occurs in the
    // sample.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The cases are: empty input; a cut-off magic; a different version; a missing closing brace; a
  // renamed key; a number given as a string; a fraction; a value out of range (1e300, and
  // 4294967296 = 2^32 for an index); a non-object slice; and an array in place of the object.
  const std::string cases[] = {
      "",
      "SEGDL:EASY-FILE-DOWNLOAD(2.0",
      "SEGDL:EASY-FILE-DOWNLOAD(1.0)" + body,
      good.substr(0, good.size() - 1),
      replaced("\"url\":", "\"uri\":"),
      replaced("\"file_size\":3000", "\"file_size\":\"3000\""),
      replaced("\"file_size\":3000", "\"file_size\":3000.5"),
      replaced("\"file_size\":3000", "\"file_size\":1e300"),
      replaced("\"index\":1}", "\"index\":4294967296}"),
      replaced("\"slices\":[", "\"slices\":[7,"),
      std::string(kIndexMagic) + "[]",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(ParseIndex(c).ok);
  }
}

TEST(IndexFileTest, OnlySlicesThatTileTheFileAreSound) {
  struct Case {
    const char* label;
    int64_t file_size;
    std::vector<IndexSlice> slices;
    bool sound;
  };
  // The sound layouts obey these rules: closed slices must cover 0 to file_size-1 with no gap or
  // overlap, in any order, and each capacity must lie between 0 and its slice's length. An open
  // slice (end -1) must begin at 0, and its capacity may not exceed a known size. A closed slice
  // with an unknown size is unsound.
  const Case cases[] = {
      {"two closed", 3000, {{1, 0, 999, 1000}, {2, 1000, 2999, 0}}, true},
      {"out of order", 3000, {{2, 1000, 2999, 0}, {1, 0, 999, 5}}, true},
      {"one open", -1, {{0, 0, -1, 123}}, true},
      {"open, size known", 3000, {{0, 0, -1, 3000}}, true},
      {"open, too much", 3000, {{0, 0, -1, 3001}}, false},
      {"none", 3000, {}, false},
      {"gap", 3000, {{1, 0, 999, 0}, {2, 1001, 2999, 0}}, false},
      {"overlap", 3000, {{1, 0, 999, 0}, {2, 990, 2999, 0}}, false},
      {"short", 3000, {{1, 0, 999, 0}, {2, 1000, 2998, 0}}, false},
      {"past the end", 3000, {{1, 0, 999, 0}, {2, 1000, 3000, 0}}, false},
      {"capacity over length", 3000, {{1, 0, 999, 1001}, {2, 1000, 2999, 0}}, false},
      {"negative capacity", 3000, {{1, 0, 999, -1}, {2, 1000, 2999, 0}}, false},
      {"closed, size unknown", -1, {{1, 0, 999, 0}}, false},
      {"open not at 0", -1, {{0, 5, -1, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    IndexData d;
    d.file_size = c.file_size;
    d.slices = c.slices;
    EXPECT_EQ(SliceLayoutIsSound(d), c.sound);
  }
}

TEST(HeaderParserTest, LastResponseOfARedirectChainWins) {
  FileInfo info;
  // A blank line ends one response, and the next status line starts another. The 302's values,
  // Accept-Ranges: none included, do not survive into the 200's result. Header names match in any
  // case, and the length exceeds 32 bits.
  for (const char* line : {"HTTP/1.1 302 Found\r\n", "Content-Length: 99\r\n", "Accept-Ranges: none\r\n",
                           "Content-MD5: old\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "content-length: 4294967296\r\n",
                           "CONTENT-MD5: cBCvklguw5vYYCzuk9PFuA==\r\n", "X-Other: 1\r\n", "\r\n"}) {
    ParseHeaderLine(line, &info);
  }
  EXPECT_EQ(info.file_size, 4294967296);
  EXPECT_EQ(info.content_md5, "cBCvklguw5vYYCzuk9PFuA==");
  EXPECT_TRUE(info.accept_ranges);

  FileInfo none;
  ParseHeaderLine("HTTP/1.1 200 OK\r\n", &none);
  ParseHeaderLine("Accept-Ranges: NONE\r\n", &none);
  // A negative Content-Length is not taken, so the size stays unknown at -1.
  ParseHeaderLine("Content-Length: -5\r\n", &none);
  EXPECT_FALSE(none.accept_ranges);
  EXPECT_EQ(none.file_size, -1);
}

TEST(HeaderParserTest, ContentRangeAndContentMd5Values) {
  auto cr = ParseContentRange("bytes 100-199/3000");
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->first, 100);
  EXPECT_EQ(cr->last, 199);
  EXPECT_EQ(cr->total, 3000);
  // A leading space and a trailing CRLF are tolerated, and a total of * gives -1.
  EXPECT_EQ(ParseContentRange(" bytes 0-0/*\r\n")->total, -1);
  // The refused forms are: last before first; last at or past the total; a unit other than bytes;
  // the unsatisfied form; no total; and non-numbers.
  for (const char* bad : {"bytes 5-4/10", "bytes 0-10/10", "items 0-1/2", "bytes */10", "bytes 1-2", "bytes a-b/c"}) {
    EXPECT_FALSE(ParseContentRange(bad)) << bad;
  }
  // Padded base64 and 32 hex digits in either case both come out as the same lowercase hex.
  // Unpadded base64 and non-digest text are refused.
  EXPECT_EQ(ContentMd5ToHex("cBCvklguw5vYYCzuk9PFuA=="), "7010af92582ec39bd8602cee93d3c5b8");
  EXPECT_EQ(ContentMd5ToHex("7010AF92582EC39BD8602CEE93D3C5B8"), "7010af92582ec39bd8602cee93d3c5b8");
  EXPECT_FALSE(ContentMd5ToHex("cBCvklguw5vYYCzuk9PFuA"));
  EXPECT_FALSE(ContentMd5ToHex("not-a-digest"));
}

}  // namespace
}  // namespace segdl
