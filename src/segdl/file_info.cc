/*
 * Turns raw response header lines into a FileInfo, a Content-Range value into its three numbers,
 * and a Content-MD5 value into lower-case hexadecimal. ParseHeaderLine and ParseContentRange read
 * their numbers through ParseDecimal, and every parser trims its input with Trim first.
 * ParseHeaderLine only updates the FileInfo it is given, so the caller feeds it the lines in
 * order.
 */
#include "segdl/file_info.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cctype>

#include "base/text.h"

namespace segdl {
namespace {

// Header values: blanks before, blanks and the line's end after.
std::string_view Trim(std::string_view s) { return base::TrimEnd(base::TrimStart(s), base::kLineBlanks); }

}  // namespace

// The whole trimmed text must be one number: "12x" stops early and fails, "+5" fails because
// from_chars takes no plus sign, and an out-of-range value fails with result_out_of_range. "-5"
// parses, so callers reject negatives themselves.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

void ParseHeaderLine(std::string_view line, FileInfo* info) {
  // A status such as "HTTP/1.1 302 Found" puts the header-derived fields back to their defaults,
  // so only the final response of a redirect chain counts; effective_url is left untouched.
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    info->accept_ranges = true;
    info->file_size = -1;
    info->content_md5.clear();
    return;
  }
  // Only a colon followed by a space separates name from value; "Name:value" is skipped.
  size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 2);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  if (name == "content-length") {
    auto v = ParseDecimal(value);
    // A negative or unparsable length leaves the previous file_size in place.
    if (v && *v >= 0) info->file_size = *v;
  } else if (name == "content-md5") {
    info->content_md5 = std::string(value);
  } else if (name == "accept-ranges") {
    // Only "none" turns ranges off; any other value keeps the true set by the status reset.
    if (base::EqualsIgnoreCase(Trim(value), "none")) info->accept_ranges = false;
  }
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = Trim(value);
  if (value.size() < 6 || !base::EqualsIgnoreCase(value.substr(0, 6), "bytes ")) return std::nullopt;
  value = Trim(value.substr(6));
  size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = value.substr(0, slash);
  std::string_view total = value.substr(slash + 1);
  ContentRange cr;
  if (Trim(total) != "*") {
    auto t = ParseDecimal(total);
    if (!t || *t < 0) return std::nullopt;
    cr.total = *t;
  }
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = ParseDecimal(range.substr(0, dash));
  auto last = ParseDecimal(range.substr(dash + 1));
  // ParseDecimal trims, so "0 - 99" is accepted; a range running backwards, such as "9-3", is not.
  if (!first || !last || *first < 0 || *last < *first) return std::nullopt;
  // last is an inclusive index, so "bytes 0-1000/1000" fails while "bytes 0-999/1000" passes; with
  // an unknown total the check is skipped.
  if (cr.total >= 0 && *last >= cr.total) return std::nullopt;
  cr.first = *first;
  cr.last = *last;
  return cr;
}

std::optional<std::string> ContentMd5ToHex(std::string_view value) {
  value = Trim(value);
  static constexpr char kHex[] = "0123456789abcdef";
  if (value.size() == 32 && std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isxdigit(c); })) {
    std::string out(value);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  }
  if (value.size() != 24) return std::nullopt;
  // Four base64 characters decode to three bytes, so 24 characters fill 18 bytes; the last two are
  // padding zeros.
  unsigned char raw[18] = {};
  int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(value.data()), 24);
  // 24 base64 characters with "==" padding carry 16 bytes; EVP_DecodeBlock counts the padding.
  if (n != 18 || value.substr(22) != "==") return std::nullopt;
  std::string out;
  // Each digest byte becomes two digits, high nibble first: 0xAB gives "ab".
  for (int i = 0; i < 16; ++i) {
    out += kHex[raw[i] >> 4];
    out += kHex[raw[i] & 15];
  }
  return out;
}

}  // namespace segdl
