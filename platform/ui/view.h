// Views of the stand-in UI: the tree, geometry, hit testing and the view's layer.
//
// A view keeps its superview (not owned) and its subviews (owned, back to front). Geometry is
// the platform's: centre, bounds and transform, with the frame derived from them (for an
// identity transform frame = (centre - size / 2, size)). Points and rectangles convert between
// any two views of one tree; the window's coordinates are the landscape interface.
//
// Hit testing answers the frontmost view under a point that is visible (not hidden, alpha above
// 0.01), takes touches (user interaction on) and is not animating, searching only views whose
// own bounds hold the point. Labels and image views take no touches unless told to.
//
// Entering and leaving a window's tree: when a subtree enters or leaves a window, the
// controllers whose views lie in it get their appearance calls (will/did appear, will/did
// disappear) from system version 5.0 on (ViewController); a text field that leaves gives up
// the focus.
//
// Threads: main thread only. Ownership: views are made with View::make / makeView<T>() and
// held by shared pointers; a view that leaves its superview lives on while someone holds it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/geometry.h"
#include "platform/ui/layer.h"
#include "platform/ui/responder.h"

namespace ui {

class View;
class Window;
class ViewController;
class GestureRecognizer;
using ViewRef = std::shared_ptr<View>;
using GestureRef = std::shared_ptr<GestureRecognizer>;

// Autoresizing mask bits (stored and reported, not applied).
enum AutoresizingMask {
  kAutoresizingNone = 0,
  kAutoresizingFlexibleLeftMargin = 1,
  kAutoresizingFlexibleWidth = 2,
  kAutoresizingFlexibleRightMargin = 4,
  kAutoresizingFlexibleTopMargin = 8,
  kAutoresizingFlexibleHeight = 16,
  kAutoresizingFlexibleBottomMargin = 32,
};

class View : public Responder, public std::enable_shared_from_this<View> {
 public:
  explicit View(const Rect& frame = {});
  ~View() override;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  static ViewRef make(const Rect& frame = {}) { return std::make_shared<View>(frame); }

  // The class name and outlet id shown in dumps and used by the driver.
  virtual const char* className() const { return "View"; }
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(const std::string& id) { identifier_ = id; }

  // ---- geometry ----
  Rect frame() const;
  void setFrame(const Rect& f);
  Rect bounds() const { return bounds_; }
  void setBounds(const Rect& b);
  Point center() const { return center_; }
  void setCenter(Point c);
  const AffineTransform& transform() const { return transform_; }
  void setTransform(const AffineTransform& t);
  virtual Size sizeThatFits(Size size) const;
  void sizeToFit();
  int autoresizingMask() const { return autoresizing_; }
  void setAutoresizingMask(int m) { autoresizing_ = m; }

  // ---- tree ----
  View* superview() const { return superview_; }
  const std::vector<ViewRef>& subviews() const { return subviews_; }
  virtual Window* window() const { return window_; }
  void addSubview(const ViewRef& v);
  void insertSubviewAt(const ViewRef& v, size_t index);
  void insertSubviewBelow(const ViewRef& v, const View* sibling);
  void insertSubviewAbove(const ViewRef& v, const View* sibling);
  void bringSubviewToFront(const View* v);
  void sendSubviewToBack(const View* v);
  void removeFromSuperview();
  bool isDescendantOf(const View* v) const;
  // This view when its tag matches, else the first match among the subviews, depth first.
  View* viewWithTag(int tag);
  // The first view of the tree (this one included) with the outlet id, depth first.
  View* viewWithIdentifier(const std::string& id);
  int tag() const { return tag_; }
  void setTag(int t) { tag_ = t; }

  // ---- look ----
  bool isHidden() const { return hidden_; }
  void setHidden(bool h);
  double alpha() const { return alpha_; }
  void setAlpha(double a);
  bool clipsToBounds() const { return clips_; }
  void setClipsToBounds(bool c) { clips_ = c; }
  bool isUserInteractionEnabled() const { return interaction_; }
  void setUserInteractionEnabled(bool e) { interaction_ = e; }
  bool isMultipleTouchEnabled() const { return multiple_touch_; }
  void setMultipleTouchEnabled(bool e) { multiple_touch_ = e; }
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool o) { opaque_ = o; }
  const Color& backgroundColor() const { return background_; }
  void setBackgroundColor(const Color& c) { background_ = c; }
  Layer& layer() { return layer_; }
  const Layer& layer() const { return layer_; }

  // ---- coordinates ----
  // From this view's coordinates to v's (the window's when v is null), and back.
  Point convertPointTo(Point p, const View* v) const;
  Point convertPointFrom(Point p, const View* v) const;
  Rect convertRectTo(const Rect& r, const View* v) const;
  Rect convertRectFrom(const Rect& r, const View* v) const;

  // ---- touches ----
  virtual bool pointInside(Point p) const { return bounds_.contains(p); }
  // The frontmost view under p (this view's coordinates) that takes the touch, or null.
  virtual View* hitTest(Point p);
  bool takesTouches() const;
  Responder* nextResponder() const override;
  // Set by the animator while a block animation changes this view.
  bool isAnimating() const { return animating_ > 0; }

  // ---- gestures ----
  void addGestureRecognizer(const GestureRef& g);
  void removeGestureRecognizer(const GestureRecognizer* g);
  const std::vector<GestureRef>& gestureRecognizers() const { return gestures_; }

  // ---- controller ----
  // The controller whose view this is (null for other views).
  ViewController* viewController() const { return controller_; }

  // Extra text for dumps: a label's text, an image's name ("" when none).
  virtual std::string dumpDetails() const { return {}; }

 protected:
  // Called after the view entered or left a window (window() already updated).
  virtual void didMoveToWindow() {}
  virtual void didAddSubview(View*) {}
  // Changed geometry (frame, bounds or centre): subclasses that lay themselves out hook here.
  virtual void geometryChanged() {}

 private:
  friend class ViewController;
  friend class Animator;
  friend class Window;
  void attach(const ViewRef& v, size_t index);
  void detach();
  void setWindowTree(Window* w);
  void noteAnimatedChange();
  Point toSuperview(Point p) const;
  Point fromSuperview(Point p) const;

  std::string identifier_;
  Point center_;
  Rect bounds_;
  AffineTransform transform_;
  int autoresizing_ = kAutoresizingNone;
  View* superview_ = nullptr;
  Window* window_ = nullptr;
  std::vector<ViewRef> subviews_;
  int tag_ = 0;
  bool hidden_ = false;
  double alpha_ = 1.0;
  bool clips_ = false;
  bool opaque_ = true;
  Color background_;
  Layer layer_;

 protected:
  bool interaction_ = true;
  bool multiple_touch_ = false;

 private:
  int animating_ = 0;
  std::vector<GestureRef> gestures_;
  ViewController* controller_ = nullptr;
};

template <class T, class... Args>
std::shared_ptr<T> makeView(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace ui
