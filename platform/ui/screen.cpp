/*
 * Creates the shared Screen and Device on first use, and swaps the fixed portrait width and height
 * when asked for the bounds of a landscape orientation.
 */
#include "platform/ui/screen.h"

#include <cstdlib>

namespace ui {

Screen& Screen::main() {
  static Screen screen;
  return screen;
}

Rect Screen::interfaceBounds(int orientation) const {
  Rect b = bounds();
  if (isLandscape(orientation)) return {0, 0, b.height(), b.width()};
  return b;
}

Device& Device::current() {
  static Device device;
  return device;
}

float Device::systemVersionNumber() const {
  // strtof stops at the second dot: "4.3.3" reads 4.3.
  return std::strtof(system_version_.c_str(), nullptr);
}

}  // namespace ui
