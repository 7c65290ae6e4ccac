/*
 * Converts between UTF-8 and UTF-16 by hand, one code point at a time. Decoding checks each
 * sequence's length, continuation bytes, overlong form, range and surrogates. Encoding joins
 * surrogate pairs and writes 1 to 4 bytes per code point.
 */
#include "platform/utf16.h"

#include <cstdint>

namespace platform {

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Each input byte yields at most one unit (4 bytes give 2), so this reserve is enough.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    uint32_t cp = 0xFFFD;
    size_t need = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      need = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      need = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      need = 3, cp = c & 0x07, min = 0x10000;
    } else {
      // Reached for a continuation byte with no lead, or for a byte of 0xF8 and above.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= need; ++j) {
      // Stops at the end of the input or at a byte not of the form 10xxxxxx.
      if (i + j >= s.size() || (static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) break;
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    }
    if (j <= need) {  // truncated sequence
      out.push_back(0xFFFD);
      // Skips the lead and the continuation bytes already seen, so the next byte is read afresh:
      // E2 82 41 gives U+FFFD, then A.
      i += j;
      continue;
    }
    i += need + 1;
    // Overlong forms become U+FFFD, as C0 80 does because it decodes to 0, below min 0x80. So do
    // values past U+10FFFF and surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // Worked example, U+1F600: subtracting leaves 0xF600, the high unit is 0xD800+0x3D = 0xD83D,
      // and the low unit is 0xDC00+0x200 = 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t u = s[i];
    // A high surrogate followed by a low one joins into one code point, and both units are
    // consumed.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      // A lone half becomes U+FFFD, written as the three bytes EF BF BD.
      u = 0xFFFD;
    }
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (u >> 18)));
      out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

}  // namespace platform
