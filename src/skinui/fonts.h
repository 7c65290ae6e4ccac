// Text for the toolkit: finds a CJK-capable face through fontconfig for every face name a
// layout asks for (the layouts name Windows faces such as "微软雅黑"), keeps the opened fonts,
// measures, wraps and renders UTF-8 text. UI thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skinui/geometry.h"
#include "skinui/image.h"

typedef struct _TTF_Font TTF_Font;

namespace skinui {

struct FontSpec {
  std::string face;
  int size = 12;  // pixels per em
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

// The face file fontconfig picks for text in the layouts: the CJK family the toolkit maps
// every face name to, in the requested weight. Empty path when no font covers CJK text.
struct FontFile {
  std::string path;
  int index = 0;
};
FontFile FindCjkFontFile(bool bold);

// An opened font; nullptr when no usable font file exists. The font stays open until
// CloseAllFonts (at toolkit shutdown).
TTF_Font* OpenFont(const FontSpec& spec);
void CloseAllFonts();

// Height of one line of text in spec's font.
int LineHeight(const FontSpec& spec);
// Width of text on one line.
int TextWidth(const FontSpec& spec, std::string_view utf8);
// Breaks text into lines no wider than max_width: at "\n", after spaces, and around CJK
// characters (never before closing punctuation such as "，" or "。"). A single character wider
// than max_width gets a line of its own.
std::vector<std::string> WrapText(const FontSpec& spec, std::string_view utf8, int max_width);
// One line of text in colour; nullptr for empty text or when no font is available.
ImagePtr RenderTextLine(const FontSpec& spec, std::string_view utf8, Color color);

}  // namespace skinui
