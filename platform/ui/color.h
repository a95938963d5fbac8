// Colours of the stand-in UI: RGBA components from 0 to 1, or a pattern picture.
#pragma once

#include <string>

#include "platform/ui/image.h"

namespace ui {

struct Color {
  double r = 0, g = 0, b = 0, a = 0;
  ImageRef pattern;  // set for a pattern colour (the picture tiles the area)

  static Color rgb(double r, double g, double b, double a = 1.0) { return {r, g, b, a, nullptr}; }
  static Color rgb255(int r, int g, int b, double a = 1.0) {
    return {r / 255.0, g / 255.0, b / 255.0, a, nullptr};
  }
  static Color white(double w = 1.0, double a = 1.0) { return {w, w, w, a, nullptr}; }
  static Color black() { return {0, 0, 0, 1, nullptr}; }
  static Color clear() { return {}; }
  static Color red() { return {1, 0, 0, 1, nullptr}; }
  static Color blue() { return {0, 0, 1, 1, nullptr}; }
  static Color lightGray() { return white(2.0 / 3.0); }
  static Color gray() { return white(0.5); }
  // A pattern colour; a missing picture gives a clear colour with no pattern.
  static Color patternImage(ImageRef img) {
    Color c;
    if (img) {
      c.a = 1;
      c.pattern = std::move(img);
    }
    return c;
  }
  bool isClear() const { return !pattern && a == 0; }
  // "rgba(0.2, 0.3, 1, 1)" or "pattern(name)", for dumps.
  std::string describe() const;

  friend bool operator==(const Color& x, const Color& y) {
    return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a && x.pattern == y.pattern;
  }
};

}  // namespace ui
