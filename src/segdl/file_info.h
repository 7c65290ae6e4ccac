// What the file-information probe learns about the remote file, and the pure parsers of the
// response header lines it reads. No state shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace segdl {

struct FileInfo {
  bool accept_ranges = true;
  int64_t file_size = -1;  // -1: unknown
  std::string content_md5;
  std::string effective_url;
};

// Feeds one raw header line (as libcurl hands it over, line end included). The lines of
// every response of a redirect chain pass through here; a status line starts a new
// response and forgets what the previous one said, so the last response wins.
void ParseHeaderLine(std::string_view line, FileInfo* info);

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*": -1).
struct ContentRange {
  int64_t first = -1;
  int64_t last = -1;
  int64_t total = -1;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

// Decimal 64-bit value with surrounding blanks allowed; nullopt for anything else.
std::optional<int64_t> ParseDecimal(std::string_view text);

// Lower-case hexadecimal MD5 from a Content-MD5 value, which servers send either as the
// base64 of the 16-byte digest or as hexadecimal text; nullopt when it is neither.
std::optional<std::string> ContentMd5ToHex(std::string_view value);

}  // namespace segdl
