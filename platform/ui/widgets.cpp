/*
 * Changes the state of a switch, a spinner and a toolbar and keeps what shows in step with it: a
 * tap flips the switch and then notifies its listeners, starting or stopping drives the spinner's
 * hidden flag, and a new item list swaps the toolbar's custom subviews.
 */
#include "platform/ui/widgets.h"

namespace ui {

Switch::Switch(const Rect& frame) : Control(frame) {}

void Switch::touchesEnded(const Touches& t) {
  // Taken before the base class handles the touch, so the test below goes by the state during
  // tracking and not by what the base leaves behind.
  bool was_tracking = isHighlighted();
  Control::touchesEnded(t);
  if (!was_tracking || !isEnabled() || t.empty()) return;
  if (!bounds().contains(t.front().locationInView(this))) return;
  on_ = !on_;
  sendActionsForControlEvents(kEventValueChanged, &t.front());
}

ActivityIndicatorView::ActivityIndicatorView(int style) : style_(style) {
  double side = style == kActivityWhiteLarge ? 37 : 20;
  setFrame(Rect(0, 0, side, side));
  setHidden(true);
  interaction_ = false;
}

void ActivityIndicatorView::startAnimating() {
  animating_ = true;
  setHidden(false);
}

void ActivityIndicatorView::stopAnimating() {
  animating_ = false;
  if (hides_) setHidden(true);
}

void ActivityIndicatorView::setHidesWhenStopped(bool h) {
  hides_ = h;
  if (h && !animating_) setHidden(true);
}

void Toolbar::setItems(std::vector<BarButtonItemRef> items) {
  // A custom view that has since moved to another parent stays there. One that is in both lists is
  // taken out here and added again below.
  for (const auto& old : items_)
    if (old && old->customView && old->customView->superview() == this) old->customView->removeFromSuperview();
  items_ = std::move(items);
  for (const auto& it : items_)
    if (it && it->customView) addSubview(it->customView);
}

std::string Toolbar::dumpDetails() const {
  std::string out;
  for (const auto& it : items_) {
    if (!it) continue;
    if (!out.empty()) out += " ";
    out += it->customView ? "[view]" : "[" + it->title + "]";
  }
  return out.empty() ? out : "items=" + out;
}

}  // namespace ui
