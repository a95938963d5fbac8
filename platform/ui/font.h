// Fonts and the fixed text metric of the stand-in UI.
//
// There is no text rendering; texts are measured with one rule that tests can count by hand:
// a CJK, full-width or private-use code point advances 1.0 x the font size, every other code
// point 0.55 x the size; a line is ceil(1.2 x size) high; a width is rounded up to a whole
// point. A text's size is its widest line by its number of lines ("\n" separates lines).
//
// Threads: values and pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/ui/geometry.h"

namespace ui {

struct Font {
  std::string name = "system";  // "system", "system-bold" or a family name ("Helvetica")
  double size = 17;

  static Font system(double size) { return {"system", size}; }
  static Font boldSystem(double size) { return {"system-bold", size}; }
  static Font named(const std::string& name, double size) { return {name, size}; }
  // The default of labels and fields: the system font at 17 points.
  static Font standard() { return system(17); }
  bool isBold() const { return name == "system-bold"; }
  std::string describe() const;

  friend bool operator==(const Font&, const Font&) = default;
};

// 1.0 for CJK, full-width and private-use code points, 0.55 otherwise.
double advanceFactor(char32_t cp);
double lineHeight(const Font& font);
// Width (rounded up) of one line without line breaks.
double lineWidth(std::string_view utf8, const Font& font);
// The size of a text of one or more lines.
Size textSize(std::string_view utf8, const Font& font);
int lineCount(std::string_view utf8);

}  // namespace ui
