/*
 * Turns named user actions into the calls the UI classes receive from real input, and prints the
 * view tree as text. Touches and gestures start from a window point, usually a view's centre, and
 * are hit-tested, so whatever covers that point receives them instead of the named view. Text,
 * scrolling, alert buttons, bar items, rotation and table rows skip hit-testing and call their
 * object directly. Only touchDown and touchUp share state between calls, through the held touch.
 */
#include "platform/ui/ui_driver.h"

#include <cmath>
#include <cstdio>

#include "platform/ui/alert_view.h"
#include "platform/ui/control.h"
#include "platform/ui/gesture.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/table_view.h"
#include "platform/ui/screen.h"
#include "platform/ui/text_field.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

Point centreInWindow(View* v) { return v->convertPointTo(v->bounds().center(), nullptr); }

// Keeps each view on one dump line when its details contain line breaks.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// Writes the view's line, then recurses into its subviews in order. Depth 2 indents by four
// spaces, and an alpha of 0.5 adds " alpha=0.5", while full opacity adds nothing.
void dumpInto(const View& v, int depth, std::string* out) {
  out->append(static_cast<size_t>(depth) * 2, ' ');
  *out += v.className();
  if (!v.identifier().empty()) {
    *out += '#';
    *out += v.identifier();
  }
  *out += ' ';
  *out += toString(v.frame());
  if (v.isHidden()) *out += " hidden";
  if (v.alpha() < 1.0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " alpha=%g", v.alpha());
    *out += buf;
  }
  std::string d = v.dumpDetails();
  if (!d.empty()) {
    *out += ' ';
    *out += escaped(d);
  }
  *out += "\n";
  for (const auto& s : v.subviews()) dumpInto(*s, depth + 1, out);
}

}  // namespace

Window* Driver::window() const { return window_ ? window_ : Window::keyWindow(); }

View* Driver::find(const std::string& id) const {
  Window* w = window();
  if (!w) return nullptr;
  if (View* v = w->viewWithIdentifier(id)) return v;
  // Newest alert first, so the topmost one wins when several hold the same id.
  for (auto it = w->alerts().rbegin(); it != w->alerts().rend(); ++it)
    if (View* v = (*it)->viewWithIdentifier(id)) return v;
  return nullptr;
}

// Walks from v outwards and returns the first enabled recogniser of type G. Disabled ones are
// passed over, so an outer view can still answer. A null v gives null.
template <class G>
G* Driver::innermost(View* v) const {
  for (View* cur = v; cur; cur = cur->superview())
    for (const auto& g : cur->gestureRecognizers())
      if (auto* typed = dynamic_cast<G*>(g.get()); typed && typed->isEnabled()) return typed;
  return nullptr;
}

// Sets *hit to the view under the point but returns the nearest Control at or above it. For a
// label inside a button, the label is the hit and the button the target. Without a control, both
// are the same view.
Responder* Driver::touchTarget(Point p, View** hit) const {
  Window* w = window();
  *hit = w ? w->hitTest(p) : nullptr;
  if (!*hit) return nullptr;
  for (View* cur = *hit; cur; cur = cur->superview())
    if (dynamic_cast<Control*>(cur)) return cur;
  return *hit;
}

bool Driver::tap(View* v) { return v && tapAt(centreInWindow(v)); }

bool Driver::tapAt(Point p) {
  // A tap outside the newest popover dismisses it (alerts above it take their own touches).
  if (Window* w = window(); w && w->alerts().empty() && !w->popovers().empty()) {
    PopoverController* top = w->popovers().back();
    View* pv = top->popoverView();
    // The tap is used up by the dismissal and does not reach the view beneath.
    if (pv && !pv->frame().contains(p)) {
      top->dismissByUser();
      return true;
    }
  }
  View* hit = nullptr;
  Responder* target = touchTarget(p, &hit);
  if (!target) return false;
  // Holds the hit view while the handlers run, since they may remove it from the tree.
  std::shared_ptr<View> keep = hit->weak_from_this().lock();
  // A control comes before any tap recogniser, even one attached to the control itself.
  if (!dynamic_cast<Control*>(target)) {
    if (auto* tapper = innermost<TapGestureRecognizer>(hit)) {
      // An owning reference keeps the recogniser alive should its action remove it from the view.
      GestureRef g;
      for (const auto& r : tapper->view()->gestureRecognizers())
        if (r.get() == tapper) g = r;
      g->perform(GestureRecognizer::kEnded, p);
      return true;
    }
  }
  Touch t{p, hit, kTouchBegan, 1};
  target->touchesBegan({t});
  t.phase = kTouchEnded;
  target->touchesEnded({t});
  return true;
}

// Sends only the began phase and stores target, view and touch for touchUp, which reuses the same
// point.
bool Driver::touchDown(View* v) {
  if (!v) return false;
  Point p = centreInWindow(v);
  View* hit = nullptr;
  Responder* target = touchTarget(p, &hit);
  if (!target) return false;
  held_view_ = hit->weak_from_this().lock();
  held_ = target;
  held_touch_ = Touch{p, hit, kTouchBegan, 1};
  target->touchesBegan({held_touch_});
  return true;
}

bool Driver::touchUp() {
  if (!held_) return false;
  held_touch_.phase = kTouchEnded;
  Responder* target = held_;
  // Cleared before the call, so a handler that calls touchUp again finds nothing held.
  held_ = nullptr;
  target->touchesEnded({held_touch_});
  held_view_.reset();
  return true;
}

namespace {
// Finds the owning reference behind the raw pointer that innermost returns, so a gesture of
// several phases survives a handler that detaches the recogniser.
template <class G>
GestureRef holdOf(G* g) {
  for (const auto& r : g->view()->gestureRecognizers())
    if (r.get() == g) return r;
  return nullptr;
}
}  // namespace

bool Driver::swipe(View* v, int direction) {
  if (!v || !window()) return false;
  Point p = centreInWindow(v);
  View* hit = window()->hitTest(p);
  for (View* cur = hit; cur; cur = cur->superview())
    for (const auto& g : cur->gestureRecognizers()) {
      auto* s = dynamic_cast<SwipeGestureRecognizer*>(g.get());
      // Directions are bit masks: a recogniser with mask 3 accepts direction 1 or 2. One that does
      // not match is skipped and the search goes on outwards.
      if (s && s->isEnabled() && (s->direction & direction)) {
        GestureRef keep = g;
        keep->perform(GestureRecognizer::kEnded, p);
        return true;
      }
    }
  return false;
}

bool Driver::longPress(View* v) {
  if (!v || !window()) return false;
  Point p = centreInWindow(v);
  auto* g = innermost<LongPressGestureRecognizer>(window()->hitTest(p));
  if (!g) return false;
  GestureRef keep = holdOf(g);
  for (auto s : {GestureRecognizer::kBegan, GestureRecognizer::kChanged, GestureRecognizer::kEnded})
    keep->perform(s, p);
  return true;
}

bool Driver::pinch(View* v, double scale) {
  if (!v || !window()) return false;
  Point p = centreInWindow(v);
  auto* g = innermost<PinchGestureRecognizer>(window()->hitTest(p));
  if (!g) return false;
  GestureRef keep = holdOf(g);
  // The gesture begins at scale 1; the requested scale is in place for both the changed and ended
  // phases.
  g->scale = 1.0;
  keep->perform(GestureRecognizer::kBegan, p);
  g->scale = scale;
  keep->perform(GestureRecognizer::kChanged, p);
  keep->perform(GestureRecognizer::kEnded, p);
  return true;
}

bool Driver::pan(View* v, Point translation) {
  if (!v || !window()) return false;
  Point p = centreInWindow(v);
  auto* g = innermost<PanGestureRecognizer>(window()->hitTest(p));
  if (!g) return false;
  GestureRef keep = holdOf(g);
  g->translation = {0, 0};
  keep->perform(GestureRecognizer::kBegan, p);
  g->translation = translation;
  // The touch point moves with the translation: from (100, 50), a translation of (10, 0) changes
  // and ends at (110, 50).
  Point q{p.x + translation.x, p.y + translation.y};
  keep->perform(GestureRecognizer::kChanged, q);
  keep->perform(GestureRecognizer::kEnded, q);
  return true;
}

void Driver::type(TextField* f, const std::string& text) {
  if (!f) return;
  if (!f->isFirstResponder()) f->becomeFirstResponder();
  f->typeText(text);
}

void Driver::pressReturn(TextField* f) {
  if (f) f->pressReturnKey();
}

void Driver::clear(TextField* f) {
  if (f) f->tapClearButton();
}

bool Driver::pressAlertButton(int index) {
  Window* w = window();
  if (!w || w->alerts().empty()) return false;
  // The shared pointer keeps the panel alive if pressing the button takes it off the alert list.
  auto top = std::dynamic_pointer_cast<ButtonPanel>(w->alerts().back());
  if (!top || index < 0 || index >= top->numberOfButtons()) return false;
  top->pressButton(index);
  return true;
}

bool Driver::pressBarItem(BarButtonItem& item) {
  if (!item.enabled) return false;
  item.press();
  return true;
}

bool Driver::rotate(int orientation) {
  Window* w = window();
  ViewController* top = w ? w->topViewController() : nullptr;
  if (!top) return false;
  // The controller is asked before the landscape test, so it hears of portrait requests too,
  // though they always fail.
  if (!top->shouldAutorotateToInterfaceOrientation(orientation) || !isLandscape(orientation))
    return false;
  int from = top->orientation_;
  top->willRotateToInterfaceOrientation(orientation, 0.3);
  // Changed between the two callbacks: will-rotate still sees the old orientation, did-rotate the
  // new one and receives the old as its argument.
  top->orientation_ = orientation;
  top->didRotateFromInterfaceOrientation(from);
  return true;
}

void Driver::drag(ScrollView* sv, double y) {
  if (!sv) return;
  // Repeated calls continue one drag until endDrag.
  if (!sv->isDragging()) sv->beginDrag();
  sv->dragTo(y);
}

void Driver::endDrag(ScrollView* sv) {
  if (sv) sv->endDrag();
}

void Driver::scrollTo(ScrollView* sv, double y) {
  if (sv) sv->setContentOffset({sv->contentOffset().x, y});
}

// A pull of 80 drags to offset -80, whatever the offset was before, then lets go.
void Driver::pull(ScrollView* sv, double points) {
  drag(sv, -points);
  endDrag(sv);
}

bool Driver::tapRow(TableView* t, const IndexPath& ip) { return t && t->tapRow(ip); }

// Success means a confirmation title came back, even an empty one.
bool Driver::swipeDelete(TableView* t, const IndexPath& ip) { return t && t->swipeDelete(ip).has_value(); }

std::string Driver::dump(const View& v) {
  std::string out;
  dumpInto(v, 0, &out);
  return out;
}

// Alerts are printed after the window's tree, one level deep, in list order with the newest last.
// Without a window the dump is empty.
std::string Driver::dumpTree() const {
  Window* w = window();
  if (!w) return "";
  std::string out = dump(*w);
  if (!w->alerts().empty()) {
    out += "alerts:\n";
    for (const auto& a : w->alerts()) dumpInto(*a, 1, &out);
  }
  return out;
}

}  // namespace ui
