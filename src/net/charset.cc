/*
 * Converts response bytes to UTF-8 through iconv, replacing bytes it cannot convert, and picks
 * UTF-8 or the configured ANSI code page from the declared charset.
 */
#include "net/charset.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

#include "base/settings.h"
#include "base/text.h"

namespace net {

std::string DecodeCodePage(std::string_view bytes, std::string_view code_page) {
  iconv_t cd = iconv_open("UTF-8", std::string(code_page).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out;
  std::vector<char> buf(4096);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buf.data();
    size_t dst_left = buf.size();
    size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    // Whatever iconv wrote before stopping is kept, including after an error.
    out.append(buf.data(), buf.size() - dst_left);
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (cut short at the end): one replacement character per bad byte.
    out.append("\xEF\xBF\xBD");
    ++in;
    --in_left;
    // Resets the converter's shift state before going on after the skipped byte.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

std::string ResponseTextToUtf8(std::string_view bytes, std::string_view charset) {
  const std::string ansi = base::settings::Get(base::settings::kAnsiCodePage);
  std::string text;
  // Only the prefix is compared, so "UTF-8" and "utf-8" followed by anything match, but "utf8"
  // does not.
  if (charset.size() >= 5 && base::EqualsIgnoreCase(charset.substr(0, 5), "utf-8"))
    text = base::SanitizeUtf8(bytes);
  else
    text = DecodeCodePage(bytes, ansi);
  if (text.empty()) text = DecodeCodePage(bytes, ansi);
  return text;
}

}  // namespace net
