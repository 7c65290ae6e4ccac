/*
 * Finds a font file through fontconfig that covers the probe character. It opens and caches
 * SDL_ttf fonts by size and style, then measures, wraps and renders UTF-8 text with them. All
 * state lives in one function-static table. OpenFont starts SDL_ttf on first use, finds the file
 * through FindCjkFontFile and caches the result, a null one included. CloseAllFonts closes every
 * cached font and shuts SDL_ttf down, and the next OpenFont starts it again. The cache of font
 * files survives CloseAllFonts.
 */
#include "skinui/fonts.h"

#include <SDL2/SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <map>
#include <mutex>
#include <tuple>

#include "base/logger.h"

namespace skinui {
namespace {

// Every face name of the layouts maps to this family, a CJK sans serif.
constexpr const char* kCjkFamily = "Noto Sans CJK SC";
constexpr FcChar32 kProbeChar = 0x5B89;  // "安"

// A font counts only if its charset contains the probe character; a match that reports no charset
// is rejected.
bool Covers(FcPattern* font) {
  FcCharSet* cs = nullptr;
  return FcPatternGetCharSet(font, FC_CHARSET, 0, &cs) == FcResultMatch && FcCharSetHasChar(cs, kProbeChar);
}

// Returns an empty path when nothing matches or the match lacks the probe character.
FontFile Match(const char* family, bool bold) {
  FontFile out;
  FcPattern* pat = FcPatternCreate();
  if (family) FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcLangSet* langs = FcLangSetCreate();
  FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>("zh-cn"));
  FcPatternAddLangSet(pat, FC_LANG, langs);
  FcLangSetDestroy(langs);
  FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
  // Both substitution steps must run before FcFontMatch so that the pattern is filled with
  // configured and default values.
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  FcPattern* font = FcFontMatch(nullptr, pat, &result);
  if (font && result == FcResultMatch && Covers(font)) {
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(font, FC_FILE, 0, &file) == FcResultMatch) {
      out.path = reinterpret_cast<const char*>(file);
      if (FcPatternGetInteger(font, FC_INDEX, 0, &index) == FcResultMatch) out.index = index;
    }
  }
  // The file string belongs to the matched pattern, so it is copied into out.path before the
  // pattern is destroyed.
  if (font) FcPatternDestroy(font);
  FcPatternDestroy(pat);
  return out;
}

struct FontTable {
  bool ttf_ready = false;
  std::map<bool, FontFile> files;
  // Fonts are keyed by size, bold, italic and underline; nulls are cached too, so a failed open is
  // not retried.
  std::map<std::tuple<int, bool, bool, bool>, TTF_Font*> fonts;
};
FontTable& table() {
  static FontTable t;
  return t;
}

uint32_t DecodeUtf8(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length; an invalid lead byte is treated as a one-byte
  // character.
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  size_t j = i + 1;
  for (int k = 1; k < n; ++k, ++j) {
    // On a truncated or malformed sequence, only one byte is consumed and U+FFFD is returned, so
    // scanning always moves forward.
    if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
  }
  i = j;
  return cp;
}

bool IsWide(uint32_t cp) { return cp >= 0x2E80; }
bool IsClosingPunct(uint32_t cp) {
  switch (cp) {
    case 0xFF0C: case 0x3002: case 0x3001: case 0xFF1B: case 0xFF1A: case 0xFF1F: case 0xFF01:
    case 0xFF09: case 0x300D: case 0x300F: case 0x3011: case 0x201D: case 0x2019: case 0x2026:
    case ',': case '.': case ';': case ':': case '?': case '!': case ')':
      return true;
    default:
      return false;
  }
}

}  // namespace

FontFile FindCjkFontFile(bool bold) {
  auto& t = table();
  auto it = t.files.find(bold);
  if (it != t.files.end()) return it->second;
  static std::once_flag fc_once;
  std::call_once(fc_once, [] { FcInit(); });
  FontFile f = Match(kCjkFamily, bold);
  // If the family fails, any font with the requested language and weight is tried; either result,
  // even empty, is cached below.
  if (f.path.empty()) f = Match(nullptr, bold);
  if (f.path.empty()) KLOG("no CJK font found through fontconfig");
  t.files[bold] = f;
  return f;
}

TTF_Font* OpenFont(const FontSpec& spec) {
  auto& t = table();
  // Size is capped at 512, and zero or negative becomes 12, so sizes 0 and -3 share one cache
  // entry.
  int size = spec.size > 0 ? std::min(spec.size, 512) : 12;
  auto key = std::make_tuple(size, spec.bold, spec.italic, spec.underline);
  auto it = t.fonts.find(key);
  if (it != t.fonts.end()) return it->second;
  if (!t.ttf_ready) {
    // An init failure returns before anything is cached, so the next call tries again.
    if (TTF_Init() != 0) return nullptr;
    t.ttf_ready = true;
  }
  FontFile file = FindCjkFontFile(spec.bold);
  bool synthetic_bold = false;
  // With no bold file, the regular file is used with SDL_ttf's bold style instead.
  if (file.path.empty() && spec.bold) {
    file = FindCjkFontFile(false);
    synthetic_bold = true;
  }
  TTF_Font* font = file.path.empty() ? nullptr : TTF_OpenFontIndex(file.path.c_str(), size, file.index);
  if (font) {
    int style = TTF_STYLE_NORMAL;
    if (synthetic_bold) style |= TTF_STYLE_BOLD;
    if (spec.italic) style |= TTF_STYLE_ITALIC;
    if (spec.underline) style |= TTF_STYLE_UNDERLINE;
    TTF_SetFontStyle(font, style);
    TTF_SetFontHinting(font, TTF_HINTING_LIGHT);
  }
  t.fonts[key] = font;
  return font;
}

void CloseAllFonts() {
  auto& t = table();
  for (auto& [key, font] : t.fonts)
    if (font) TTF_CloseFont(font);
  t.fonts.clear();
  if (t.ttf_ready) TTF_Quit();
  t.ttf_ready = false;
}

int LineHeight(const FontSpec& spec) {
  TTF_Font* f = OpenFont(spec);
  // Without a font, the requested size stands in as the line height.
  return f ? TTF_FontHeight(f) : spec.size;
}

int TextWidth(const FontSpec& spec, std::string_view utf8) {
  TTF_Font* f = OpenFont(spec);
  if (!f || utf8.empty()) return 0;
  // SDL_ttf needs a NUL-terminated string, hence the copy.
  std::string s(utf8);
  int w = 0, h = 0;
  if (TTF_SizeUTF8(f, s.c_str(), &w, &h) != 0) return 0;
  return w;
}

// Splits text at newlines, then fills each line greedily and measures the line's prefix after
// every code point. A break is allowed before or after a wide character or after a space, but
// never before closing punctuation.
std::vector<std::string> WrapText(const FontSpec& spec, std::string_view text, int max_width) {
  std::vector<std::string> lines;
  size_t para_start = 0;
  while (para_start <= text.size()) {
    size_t nl = text.find('\n', para_start);
    std::string_view para = text.substr(para_start, nl == std::string_view::npos ? std::string_view::npos : nl - para_start);
    // Greedy fill: remember the last place a break is allowed.
    size_t line_start = 0;
    while (line_start < para.size()) {
      size_t i = line_start, last_break = std::string_view::npos, fit_end = line_start;
      uint32_t prev = 0;
      bool overflow = false;
      while (i < para.size()) {
        size_t char_start = i;
        uint32_t cp = DecodeUtf8(para, i);
        if (char_start > line_start && !IsClosingPunct(cp) && (IsWide(cp) || IsWide(prev) || prev == ' '))
          last_break = char_start;
        // The char_start check keeps at least one character per line, even one wider than
        // max_width, so the loop always advances.
        if (TextWidth(spec, para.substr(line_start, i - line_start)) > max_width && char_start > line_start) {
          overflow = true;
          fit_end = char_start;
          break;
        }
        prev = cp;
      }
      size_t end = para.size();
      // When no break point exists in the line, it is cut at the last character that fit.
      if (overflow) end = (last_break != std::string_view::npos && last_break > line_start) ? last_break : fit_end;
      std::string_view line = para.substr(line_start, end - line_start);
      while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
      lines.emplace_back(line);
      line_start = end;
      while (line_start < para.size() && para[line_start] == ' ') ++line_start;
    }
    // Empty paragraphs keep blank lines: "a\n" yields "a" and an empty line.
    if (para.empty()) lines.emplace_back();
    if (nl == std::string_view::npos) break;
    para_start = nl + 1;
  }
  return lines;
}

ImagePtr RenderTextLine(const FontSpec& spec, std::string_view utf8, Color color) {
  // Empty text or a missing font yields nullptr instead of an image.
  if (utf8.empty()) return nullptr;
  TTF_Font* f = OpenFont(spec);
  if (!f) return nullptr;
  std::string s(utf8);
  SDL_Color c{ColorR(color), ColorG(color), ColorB(color), ColorA(color)};
  SDL_Surface* surf = TTF_RenderUTF8_Blended(f, s.c_str(), c);
  ImagePtr img = ImageFromSurface(surf);
  // The surface is freed once it has been turned into an image.
  SDL_FreeSurface(surf);
  return img;
}

}  // namespace skinui
