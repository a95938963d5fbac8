// Points, sizes, rectangles and affine transforms of the stand-in UI, in points.
//
// Plain values: copy them freely, from any thread. A rectangle's origin is its top-left corner
// (y grows downwards, as on the screen); a negative width or height is kept as given and only
// standardized() turns it round.
#pragma once

#include <string>

namespace ui {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;

  Rect() = default;
  Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}

  double x() const { return origin.x; }
  double y() const { return origin.y; }
  double width() const { return size.width; }
  double height() const { return size.height; }
  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }
  Point center() const { return {midX(), midY()}; }

  bool isEmpty() const { return size.width <= 0 || size.height <= 0; }
  // The point lies inside: left and top edges count, right and bottom edges do not.
  bool contains(Point p) const;
  bool intersects(const Rect& other) const;
  // The common part; an empty rectangle at the origin when there is none.
  Rect intersection(const Rect& other) const;
  Rect offsetBy(double dx, double dy) const { return {origin.x + dx, origin.y + dy, size.width, size.height}; }
  Rect insetBy(double dx, double dy) const {
    return {origin.x + dx, origin.y + dy, size.width - 2 * dx, size.height - 2 * dy};
  }
  Rect standardized() const;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// The matrix [a b 0; c d 0; tx ty 1] applied to row vectors: x' = a x + c y + tx,
// y' = b x + d y + ty.
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static AffineTransform identity() { return {}; }
  static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static AffineTransform translation(double dx, double dy) { return {1, 0, 0, 1, dx, dy}; }
  static AffineTransform rotation(double radians);

  bool isIdentity() const { return *this == AffineTransform{}; }
  // This transform followed by other.
  AffineTransform concat(const AffineTransform& other) const;
  AffineTransform scaled(double sx, double sy) const { return scale(sx, sy).concat(*this); }
  AffineTransform rotated(double radians) const { return rotation(radians).concat(*this); }
  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  Size apply(Size s) const { return {a * s.width + c * s.height, b * s.width + d * s.height}; }

  friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

// Short texts for dumps and test messages: "(x, y, w, h)" with integral values printed
// without decimals.
std::string toString(Point p);
std::string toString(Size s);
std::string toString(const Rect& r);

}  // namespace ui
