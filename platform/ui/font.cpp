#include "platform/ui/font.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/ui/ui_text.h"

namespace ui {

std::string Font::describe() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %g", name.c_str(), size);
  return buf;
}

double advanceFactor(char32_t c) {
  bool wide = (c >= 0x1100 && c <= 0x115F) ||   // Hangul Jamo leading consonants
              (c >= 0x2E80 && c <= 0x303E) ||   // CJK radicals, symbols and punctuation
              (c >= 0x3041 && c <= 0x33FF) ||   // kana, Bopomofo, Hangul compatibility, CJK compatibility
              (c >= 0x3400 && c <= 0x4DBF) ||   // CJK extension A
              (c >= 0x4E00 && c <= 0x9FFF) ||   // CJK unified ideographs
              (c >= 0xA000 && c <= 0xA4CF) ||   // Yi
              (c >= 0xAC00 && c <= 0xD7A3) ||   // Hangul syllables
              (c >= 0xE000 && c <= 0xF8FF) ||   // private use
              (c >= 0xF900 && c <= 0xFAFF) ||   // CJK compatibility ideographs
              (c >= 0xFE30 && c <= 0xFE4F) ||   // CJK compatibility forms
              (c >= 0xFF00 && c <= 0xFF60) ||   // full-width forms
              (c >= 0xFFE0 && c <= 0xFFE6) ||   // full-width signs
              (c >= 0x20000 && c <= 0x3FFFD) ||  // CJK extensions B and beyond
              (c >= 0xF0000 && c <= 0x10FFFD);   // supplementary private use
  return wide ? 1.0 : 0.55;
}

double lineHeight(const Font& font) { return std::ceil(1.2 * font.size - 1e-9); }

double lineWidth(std::string_view utf8, const Font& font) {
  double w = 0;
  for (char32_t cp : codePoints(utf8)) w += advanceFactor(cp) * font.size;
  return std::ceil(w - 1e-9);
}

int lineCount(std::string_view utf8) {
  return 1 + static_cast<int>(std::count(utf8.begin(), utf8.end(), '\n'));
}

Size textSize(std::string_view utf8, const Font& font) {
  double w = 0;
  size_t start = 0;
  int lines = 0;
  while (true) {
    size_t nl = utf8.find('\n', start);
    std::string_view line = utf8.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    w = std::max(w, lineWidth(line, font));
    ++lines;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {w, lines * lineHeight(font)};
}

}  // namespace ui
