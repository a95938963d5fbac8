/*
 * Provides rectangle tests, affine transforms and the text form of geometric values. Rectangles
 * may have negative sizes, so the tests first bring them to a standard form with the origin at the
 * smallest corner.
 */
#include "platform/ui/geometry.h"

#include <initializer_list>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ui {

// The minimum edges belong to the rectangle and the maximum edges do not: one of 10 by 10 at the
// origin contains (0, 0) but not (10, 10).
bool Rect::contains(Point p) const {
  Rect r = standardized();
  return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY();
}

bool Rect::intersects(const Rect& other) const { return !intersection(other).isEmpty(); }

Rect Rect::intersection(const Rect& other) const {
  Rect a = standardized();
  Rect b = other.standardized();
  double x0 = std::max(a.minX(), b.minX());
  double y0 = std::max(a.minY(), b.minY());
  double x1 = std::min(a.maxX(), b.maxX());
  double y1 = std::min(a.maxY(), b.maxY());
  // Rectangles that only share an edge give the empty result as well.
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::standardized() const {
  Rect r = *this;
  // A width of -4 at x = 10 becomes a width of 4 at x = 6, covering the same area.
  if (r.size.width < 0) {
    r.origin.x += r.size.width;
    r.size.width = -r.size.width;
  }
  if (r.size.height < 0) {
    r.origin.y += r.size.height;
    r.size.height = -r.size.height;
  }
  return r;
}

AffineTransform AffineTransform::rotation(double radians) {
  double c = std::cos(radians);
  double s = std::sin(radians);
  return {c, s, -s, c, 0, 0};
}

// Applies this transform first and then o, so this translation passes through o's matrix: moving
// by (1, 0) and then scaling by 2 gives tx = 2.
AffineTransform AffineTransform::concat(const AffineTransform& o) const {
  return {a * o.a + b * o.c,          a * o.b + b * o.d,          c * o.a + d * o.c,
          c * o.b + d * o.d,          tx * o.a + ty * o.c + o.tx, tx * o.b + ty * o.d + o.ty};
}

namespace {
std::string number(double v) {
  char buf[64];
  if (v == 0) v = 0;  // no "-0"
  // Whole numbers avoid %g, which would print 1000000 as "1e+06".
  if (v == std::floor(v) && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else
    std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}
}  // namespace

namespace {
// "(a, b, ...)", built by appending.
std::string tuple(std::initializer_list<double> values) {
  std::string out = "(";
  for (double v : values) {
    if (out.size() > 1) out += ", ";
    out += number(v);
  }
  out += ')';
  return out;
}
}  // namespace

std::string toString(Point p) { return tuple({p.x, p.y}); }
std::string toString(Size s) { return tuple({s.width, s.height}); }
std::string toString(const Rect& r) { return tuple({r.x(), r.y(), r.width(), r.height()}); }

}  // namespace ui
