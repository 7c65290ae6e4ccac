/*
 * Checks event text for strict UTF-8 and, when it is not, converts it from a legacy code page
 * through iconv. When conversion fails, or its result is still not valid UTF-8, the replacement
 * text kInvalidUtf8Text is returned instead.
 */
#include "pylora/text_sanitize.h"

#include <iconv.h>

#include <cerrno>
#include <mutex>

#include "base/settings.h"

namespace pylora {

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // Lead bytes 0xC0, 0xC1 and 0xF5 and above are refused outright: the first two only start
    // overlong forms, and the others exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong three- and four-byte forms, surrogates and values above U+10FFFF are caught after
    // decoding, e.g. E0 80 80 decodes to 0 and is refused.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

namespace {
const std::string& DefaultCodePage() {
  // Read once on first use and kept for the process; the function-local static is initialized once
  // even when threads race.
  static const std::string cp = base::settings::Get(base::settings::kAnsiCodePage);
  return cp;
}

// Legacy bytes → UTF-8; a byte the code page cannot read becomes '?', as the system's
// conversion puts its default character there.
bool ConvertFromCodePage(std::string_view in, const std::string& code_page, std::string* out) {
  iconv_t cd = ::iconv_open("UTF-8", code_page.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->clear();
  char buf[256];
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  bool ok = true;
  while (src_left > 0) {
    char* dst = buf;
    size_t dst_left = sizeof buf;
    size_t r = ::iconv(cd, &src, &src_left, &dst, &dst_left);
    out->append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1)) {
      // E2BIG only means buf is full and was just drained, so conversion continues; an invalid or
      // incomplete sequence costs one input byte and one '?', so a stray byte never ends the
      // conversion.
      if (errno == E2BIG) continue;
      if (errno == EILSEQ || errno == EINVAL) {
        out->push_back('?');
        ++src;
        --src_left;
        continue;
      }
      ok = false;
      break;
    }
  }
  ::iconv_close(cd);
  return ok;
}
}  // namespace

std::string SanitizeText(std::string_view text, std::string_view code_page) {
  if (text.empty() || IsValidUtf8(text)) return std::string(text);
  std::string converted;
  std::string cp = code_page.empty() ? DefaultCodePage() : std::string(code_page);
  if (!ConvertFromCodePage(text, cp, &converted)) return std::string(kInvalidUtf8Text);
  // The conversion buffer holds twice the input plus two bytes; a longer result is cut.
  size_t limit = text.size() * 2 + 2;
  if (converted.size() > limit) converted.resize(limit);
  // Cutting at the limit can split a multibyte character, in which case the whole result becomes
  // the replacement text.
  if (!IsValidUtf8(converted)) return std::string(kInvalidUtf8Text);
  return converted;
}

}  // namespace pylora
