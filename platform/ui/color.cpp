/*
 * Turns a colour into dump text, where a pattern takes precedence over the components.
 */
#include "platform/ui/color.h"

#include <cstdio>

namespace ui {

std::string Color::describe() const {
  if (pattern) return "pattern(" + pattern->source() + ")";
  char buf[96];
  std::snprintf(buf, sizeof buf, "rgba(%g, %g, %g, %g)", r, g, b, a);
  return buf;
}

}  // namespace ui
