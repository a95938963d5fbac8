// Touches and the responder chain of the stand-in UI.
//
// A touch carries its point in window coordinates (the landscape interface) and the view it
// began in. A responder that does not handle a touch passes it to its next responder: a
// view's next responder is its controller when it is a controller's view, else its superview;
// a controller's is its view's superview. So a touch on a plain subview reaches its parent's
// touchesEnded with the point that the parent reads in its own coordinates.
//
// Threads: main thread only.
#pragma once

#include <vector>

#include "platform/ui/geometry.h"

namespace ui {

class View;

enum TouchPhase { kTouchBegan = 0, kTouchMoved = 1, kTouchStationary = 2, kTouchEnded = 3,
                  kTouchCancelled = 4 };

struct Touch {
  Point windowPoint;    // in the window's (interface) coordinates
  View* view = nullptr;  // the view the touch began in
  int phase = kTouchBegan;
  int tapCount = 1;
  // The touch's point in the coordinates of v (the window's when v is null).
  Point locationInView(const View* v) const;
};

using Touches = std::vector<Touch>;

class Responder {
 public:
  virtual ~Responder() = default;
  virtual Responder* nextResponder() const { return nullptr; }
  // The defaults pass the touches on to the next responder.
  virtual void touchesBegan(const Touches& t);
  virtual void touchesMoved(const Touches& t);
  virtual void touchesEnded(const Touches& t);
  virtual void touchesCancelled(const Touches& t);
  // Only text fields can become first responder; the default answers false.
  virtual bool canBecomeFirstResponder() const { return false; }
  virtual bool becomeFirstResponder() { return false; }
  virtual bool resignFirstResponder() { return true; }
  virtual bool isFirstResponder() const { return false; }
};

}  // namespace ui
