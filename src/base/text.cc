/*
 * Provides ASCII case and trim helpers, hex and Base64 coding through OpenSSL's EVP block
 * functions, and UTF-8 cleanup by a round trip through UTF-16. Case work passes each byte as
 * unsigned char to std::tolower or std::toupper, so bytes above 127 follow the current C locale.
 */
#include "base/text.h"

#include <openssl/evp.h>

#include <cctype>

namespace base {

std::string SanitizeUtf8(std::string_view s) { return Utf16ToUtf8(Utf8ToUtf16(s)); }

std::string ToLowerAscii(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::string ToUpperAscii(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string HexEncode(std::span<const uint8_t> bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool ContainsIgnoreCase(std::string_view hay, std::string_view needle) {
  // Both sides are lowered into copies first; an empty needle is always found.
  return ToLowerAscii(hay).find(ToLowerAscii(needle)) != std::string::npos;
}

std::string_view TrimStart(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  // When every byte is in `chars` the result is empty, so trimming an all-space string gives an
  // empty view.
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view TrimEnd(std::string_view s, std::string_view chars) {
  const size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view Trim(std::string_view s, std::string_view chars) { return TrimEnd(TrimStart(s, chars), chars); }

std::string Base64Encode(std::string_view bytes) {
  // There is room for 4 characters per started 3-byte group, so 5 bytes need 4*((5+2)/3) = 8
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Only whole 4-character groups are accepted, and empty text decodes to an empty string without
  // calling OpenSSL.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts the fill as zero bytes.
  size_t fill = 0;
  // Each trailing '=' takes one byte off: a single group ending in "==" comes back from OpenSSL as
  // 3 bytes, less 2 fill, which leaves 1.
  if (text.back() == '=') ++fill;
  if (text[text.size() - 2] == '=') ++fill;
  // A count smaller than the fill would make the subtraction wrap around, so such input is
  // refused.
  if (static_cast<size_t>(n) < fill) return std::nullopt;
  out.resize(static_cast<size_t>(n) - fill);
  return out;
}

}  // namespace base
