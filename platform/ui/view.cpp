/*
 * Keeps a tree of views in step with its windows, derives frames from centre, bounds and
 * transform, maps points between views and finds the view under a touch. Tree moves go through
 * insertSubviewAt and removeFromSuperview: they gather the controllers of the moving subtree, send
 * the will calls, relink the view, hand the new window down with setWindowTree and only then send
 * the did calls. Conversions climb to the root with toSuperview and come down with fromSuperview;
 * hitTest uses the same downward step.
 */
#include "platform/ui/view.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/animator.h"
#include "platform/ui/gesture.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

void collectControllers(View* v, std::vector<ViewController*>* out) {
  if (v->viewController()) out->push_back(v->viewController());
  for (const auto& s : v->subviews()) collectControllers(s.get(), out);
}

AffineTransform inverse(const AffineTransform& t) {
  double det = t.a * t.d - t.b * t.c;
  // A transform that flattens the plane, such as a scale of 0, has no inverse; the identity stands
  // in so that nothing is divided by zero.
  if (det == 0) return AffineTransform::identity();
  AffineTransform r;
  r.a = t.d / det;
  r.b = -t.b / det;
  r.c = -t.c / det;
  r.d = t.a / det;
  // The old shift is sent through the inverted matrix and negated. For a scale of 2 with tx = 10,
  // r.a is 0.5 and r.tx is -5, so 1 goes to 12 and comes back as 6 - 5 = 1.
  r.tx = -(t.tx * r.a + t.ty * r.c);
  r.ty = -(t.tx * r.b + t.ty * r.d);
  return r;
}

}  // namespace

View::View(const Rect& frame) {
  bounds_ = Rect(0, 0, frame.width(), frame.height());
  center_ = frame.center();
}

View::~View() {
  // A subview held elsewhere outlives this view and must not keep a pointer to it.
  for (auto& s : subviews_) s->superview_ = nullptr;
}

Rect View::frame() const {
  double w = bounds_.width(), h = bounds_.height();
  if (transform_.isIdentity()) return {center_.x - w / 2, center_.y - h / 2, w, h};
  // The corners are taken around the centre, and the frame is the upright box around their images.
  // A 100 x 40 view centred at (200, 200) and turned a quarter has the frame (180, 150, 40, 100).
  Point corners[4] = {{-w / 2, -h / 2}, {w / 2, -h / 2}, {-w / 2, h / 2}, {w / 2, h / 2}};
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (Point c : corners) {
    Point q = transform_.apply(c);
    x0 = std::min(x0, q.x);
    y0 = std::min(y0, q.y);
    x1 = std::max(x1, q.x);
    y1 = std::max(y1, q.y);
  }
  return {center_.x + x0, center_.y + y0, x1 - x0, y1 - y0};
}

void View::setFrame(const Rect& f) {
  noteAnimatedChange();
  center_ = f.center();
  if (transform_.isIdentity()) {
    bounds_.size = f.size;
  } else if (transform_.b == 0 && transform_.c == 0 && transform_.a != 0 && transform_.d != 0) {
    // Undoes the scale: a 200 wide frame at scale 2 gives bounds 100 wide, and fabs keeps a
    // mirrored view's size positive. With a rotation, a skew or a zero scale only the centre
    // moves.
    bounds_.size = {f.width() / std::fabs(transform_.a), f.height() / std::fabs(transform_.d)};
  }
  geometryChanged();
}

void View::setBounds(const Rect& b) {
  noteAnimatedChange();
  bounds_ = b;
  geometryChanged();
}

void View::setCenter(Point c) {
  noteAnimatedChange();
  center_ = c;
  geometryChanged();
}

void View::setTransform(const AffineTransform& t) {
  noteAnimatedChange();
  // Bounds and centre stay as they are, so geometryChanged is not called, though frame() answers
  // differently from here on.
  transform_ = t;
}

void View::setHidden(bool h) { hidden_ = h; }

void View::setAlpha(double a) {
  noteAnimatedChange();
  alpha_ = a;
}

// Callers run this before they store the new value, so the animator meets the view in its old
// state.
void View::noteAnimatedChange() { Animator::noteChange(this); }

Size View::sizeThatFits(Size) const { return bounds_.size; }

void View::sizeToFit() {
  Rect f = frame();
  Size s = sizeThatFits(f.size);
  // The top left corner stays put and the centre moves: x = 10 and width 100 fitted to 60 takes
  // the centre from 60 to 40.
  setFrame(Rect(f.x(), f.y(), s.width, s.height));
}

// ---- tree ----

void View::attach(const ViewRef& v, size_t index) {
  index = std::min(index, subviews_.size());
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), v);
  v->superview_ = this;
}

void View::detach() {
  if (!superview_) return;
  auto& sibs = superview_->subviews_;
  auto it = std::find_if(sibs.begin(), sibs.end(), [this](const ViewRef& s) { return s.get() == this; });
  superview_ = nullptr;
  if (it != sibs.end()) sibs.erase(it);  // may release this view's last holder: do it last
}

void View::setWindowTree(Window* w) {
  if (window_ != w) {
    // The old window hears of the departure while window_ still names it. A view that is its own
    // window does not leave itself.
    if (window_ && window_ != this) window_->viewLeaving(this);
    window_ = w;
    didMoveToWindow();
  }
  for (auto& s : subviews_) s->setWindowTree(w);
}

void View::insertSubviewAt(const ViewRef& v, size_t index) {
  // Putting a view into itself or into one of its own descendants would make a loop in the tree.
  if (!v || v.get() == this || isDescendantOf(v.get())) return;
  // Keeps the view alive through detach, which may drop the old superview's reference.
  ViewRef keep = v;
  Window* to = window_;
  Window* from = v->window_;
  // A move within one window is neither leaving nor entering, so reordering sends no appearance
  // calls; a move between two windows is both.
  bool leaving = from && from != to;
  bool entering = to && to != from;
  std::vector<ViewController*> ctrls;
  if (leaving || entering) collectControllers(v.get(), &ctrls);
  for (auto* c : ctrls) {
    if (leaving) c->autoAppearance(ViewController::kWillDisappear);
    if (entering) c->autoAppearance(ViewController::kWillAppear);
  }
  if (v->superview_ == this) {
    auto pos = std::find(subviews_.begin(), subviews_.end(), v) - subviews_.begin();
    // The index was counted with v still in the list, and taking v out shifts the later ones down.
    // In A, B, C, putting A below C asks for index 2, which becomes 1 and gives B, A, C.
    if (static_cast<size_t>(pos) < index && index > 0) --index;
  }
  v->detach();
  attach(v, index);
  // Runs after attach, so didMoveToWindow already finds the new superview.
  v->setWindowTree(to);
  for (auto* c : ctrls) {
    if (leaving) c->autoAppearance(ViewController::kDidDisappear);
    if (entering) c->autoAppearance(ViewController::kDidAppear);
  }
  didAddSubview(v.get());
}

void View::addSubview(const ViewRef& v) { insertSubviewAt(v, subviews_.size()); }

void View::insertSubviewBelow(const ViewRef& v, const View* sibling) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(),
                         [sibling](const ViewRef& s) { return s.get() == sibling; });
  // An unknown sibling puts the view in front of all the others.
  insertSubviewAt(v, it == subviews_.end() ? subviews_.size() : static_cast<size_t>(it - subviews_.begin()));
}

void View::insertSubviewAbove(const ViewRef& v, const View* sibling) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(),
                         [sibling](const ViewRef& s) { return s.get() == sibling; });
  insertSubviewAt(v, it == subviews_.end() ? subviews_.size()
                                           : static_cast<size_t>(it - subviews_.begin()) + 1);
}

void View::bringSubviewToFront(const View* v) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(), [v](const ViewRef& s) { return s.get() == v; });
  if (it == subviews_.end()) return;
  // Holds the view while it is out of the list. The superview and window do not change, so no tree
  // hooks or appearance calls are due.
  ViewRef keep = *it;
  subviews_.erase(it);
  subviews_.push_back(keep);
}

void View::sendSubviewToBack(const View* v) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(), [v](const ViewRef& s) { return s.get() == v; });
  if (it == subviews_.end()) return;
  ViewRef keep = *it;
  subviews_.erase(it);
  subviews_.insert(subviews_.begin(), keep);
}

void View::removeFromSuperview() {
  if (!superview_) return;
  // The superview may hold the last reference, and this view is still used after detach. The view
  // must be owned by a shared pointer for this call to work.
  ViewRef keep = shared_from_this();
  bool leaving = window_ != nullptr && window_ != this;
  std::vector<ViewController*> ctrls;
  if (leaving) collectControllers(this, &ctrls);
  for (auto* c : ctrls) c->autoAppearance(ViewController::kWillDisappear);
  detach();
  setWindowTree(nullptr);
  for (auto* c : ctrls) c->autoAppearance(ViewController::kDidDisappear);
}

bool View::isDescendantOf(const View* v) const {
  for (const View* p = this; p; p = p->superview_)
    if (p == v) return true;
  return false;
}

View* View::viewWithTag(int tag) {
  // Tags start at 0, so a search for 0 finds this view itself unless it was given another tag.
  if (tag_ == tag) return this;
  for (auto& s : subviews_)
    if (View* hit = s->viewWithTag(tag)) return hit;
  return nullptr;
}

View* View::viewWithIdentifier(const std::string& id) {
  if (identifier_ == id) return this;
  for (auto& s : subviews_)
    if (View* hit = s->viewWithIdentifier(id)) return hit;
  return nullptr;
}

// ---- coordinates ----

Point View::toSuperview(Point p) const {
  // The transform turns about the middle of the bounds, which lands on the centre. With bounds (0,
  // 100, 100, 100) and centre (50, 50), the point (10, 110) becomes (-40, -40) and then (10, 10):
  // moving the bounds origin scrolls the content.
  Point q{p.x - bounds_.midX(), p.y - bounds_.midY()};
  Point t = transform_.apply(q);
  return {center_.x + t.x, center_.y + t.y};
}

Point View::fromSuperview(Point p) const {
  Point q{p.x - center_.x, p.y - center_.y};
  Point t = inverse(transform_).apply(q);
  return {t.x + bounds_.midX(), t.y + bounds_.midY()};
}

Point View::convertPointTo(Point p, const View* v) const {
  // Up to the root of this tree (the window's coordinates), then down into v.
  for (const View* cur = this; cur->superview_; cur = cur->superview_) p = cur->toSuperview(p);
  // With a null view convertPointFrom only walks down from the root, so the two methods calling
  // each other come to an end.
  return v ? v->convertPointFrom(p, nullptr) : p;
}

Point View::convertPointFrom(Point p, const View* v) const {
  if (v) p = v->convertPointTo(p, nullptr);
  std::vector<const View*> chain;
  for (const View* cur = this; cur->superview_; cur = cur->superview_) chain.push_back(cur);
  // The chain was gathered from this view upwards; the way down has to begin at the outermost
  // view.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = (*it)->fromSuperview(p);
  return p;
}

Rect View::convertRectTo(const Rect& r, const View* v) const {
  // Two opposite corners are converted. A mirroring transform swaps them, so min and fabs put the
  // origin and the size right again.
  Point a = convertPointTo(r.origin, v);
  Point b = convertPointTo({r.maxX(), r.maxY()}, v);
  return Rect(std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y));
}

Rect View::convertRectFrom(const Rect& r, const View* v) const {
  Point a = convertPointFrom(r.origin, v);
  Point b = convertPointFrom({r.maxX(), r.maxY()}, v);
  return Rect(std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y));
}

// ---- touches ----

bool View::takesTouches() const {
  return !hidden_ && interaction_ && alpha_ > 0.01 && animating_ == 0;
}

View* View::hitTest(Point p) {
  // A refusal here shuts out the whole subtree, whatever the subviews themselves would take.
  if (!takesTouches() || !pointInside(p)) return nullptr;
  // The last subview is the frontmost, so it is asked first.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    ViewRef s = *it;
    if (View* hit = s->hitTest(s->fromSuperview(p))) return hit;
  }
  return this;
}

Responder* View::nextResponder() const {
  // The chain runs from a view to its controller, and from there to the superview of the
  // controller's view.
  if (controller_) return controller_;
  return superview_;
}

void View::addGestureRecognizer(const GestureRef& g) {
  if (!g) return;
  // A recognizer belongs to one view and is listed once: adding it again moves it to the end, and
  // adding it elsewhere takes it from its former view.
  removeGestureRecognizer(g.get());
  if (g->view()) g->view()->removeGestureRecognizer(g.get());
  g->view_ = this;
  gestures_.push_back(g);
}

void View::removeGestureRecognizer(const GestureRecognizer* g) {
  auto it = std::find_if(gestures_.begin(), gestures_.end(), [g](const GestureRef& x) { return x.get() == g; });
  if (it == gestures_.end()) return;
  (*it)->view_ = nullptr;
  gestures_.erase(it);
}

}  // namespace ui
