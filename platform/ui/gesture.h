// Gesture recognisers of the stand-in UI: tap, long press, swipe, pinch and pan.
//
// A recogniser belongs to one view (View::addGestureRecognizer) and calls its targets at each
// of its states. There is no gesture detection from raw touches: the driver (Driver) performs
// a gesture on the recognisers of the view under the point and of its superviews, and each
// kind reports what the platform's does (location, direction, scale, translation).
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"

namespace ui {

class View;

enum SwipeDirection { kSwipeRight = 1, kSwipeLeft = 2, kSwipeUp = 4, kSwipeDown = 8 };

class GestureRecognizer {
 public:
  enum State { kPossible = 0, kBegan = 1, kChanged = 2, kEnded = 3, kCancelled = 4, kFailed = 5 };
  using Action = std::function<void(GestureRecognizer&)>;

  virtual ~GestureRecognizer() = default;
  virtual const char* className() const = 0;

  void addTarget(const void* owner, Action action);
  void removeTarget(const void* owner);
  View* view() const { return view_; }
  State state() const { return state_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  // The gesture's point in v's coordinates (the window's for null).
  Point locationInView(const View* v) const;

  // The driver's entry: sets the state and point, then calls every target.
  void perform(State state, Point window_point);

 private:
  friend class View;
  View* view_ = nullptr;
  State state_ = kPossible;
  bool enabled_ = true;
  Point window_point_;
  std::vector<std::pair<const void*, Action>> targets_;
};

class TapGestureRecognizer : public GestureRecognizer {
 public:
  const char* className() const override { return "TapGestureRecognizer"; }
  int numberOfTapsRequired = 1;
};

class LongPressGestureRecognizer : public GestureRecognizer {
 public:
  const char* className() const override { return "LongPressGestureRecognizer"; }
  double minimumPressDuration = 0.5;
};

class SwipeGestureRecognizer : public GestureRecognizer {
 public:
  const char* className() const override { return "SwipeGestureRecognizer"; }
  int direction = kSwipeRight;  // a mask of SwipeDirection
};

class PinchGestureRecognizer : public GestureRecognizer {
 public:
  const char* className() const override { return "PinchGestureRecognizer"; }
  double scale = 1.0;
};

class PanGestureRecognizer : public GestureRecognizer {
 public:
  const char* className() const override { return "PanGestureRecognizer"; }
  // The translation since the gesture began, in v's coordinates (scale of v's transform
  // ignored, as the driver moves in the window's points).
  Point translationInView(const View*) const { return translation; }
  void setTranslation(Point t) { translation = t; }
  Point translation;
};

template <class T>
std::shared_ptr<T> makeGesture(const void* owner, GestureRecognizer::Action action) {
  auto g = std::make_shared<T>();
  g->addTarget(owner, std::move(action));
  return g;
}

}  // namespace ui
