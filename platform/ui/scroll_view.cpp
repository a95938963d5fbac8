/*
 * Moves the content by changing the bounds' origin, tells subclass and delegate, and plays a
 * finger's drag. Both setContentOffset and dragTo accept offsets outside the scroll limits; only
 * scrollRectToVisible clamps.
 */
#include "platform/ui/scroll_view.h"

#include <algorithm>
#include <cstdio>

#include "platform/ui/run_loop.h"

namespace ui {

ScrollView::ScrollView(const Rect& frame) : View(frame) {}

ScrollView::~ScrollView() {
  // A pending end-of-animation call must not reach a freed view.
  RunLoop::main().cancelPrevious(this);
}

// An unchanged offset reports no scroll, yet an animated call still queues the end-of-animation
// callback. The subclass hook runs first, so the delegate sees an updated view.
void ScrollView::setContentOffset(Point p, bool animated) {
  Rect b = bounds();
  bool moved = b.origin != p;
  b.origin = p;
  setBounds(b);
  if (moved) {
    offsetChanged();
    if (delegate_) delegate_->scrollViewDidScroll(*this);
  }
  if (animated) {
    RunLoop::main().performAfter(this, 0, [this] {
      if (delegate_) delegate_->scrollViewDidEndScrollingAnimation(*this);
    });
  }
}

// Never below minOffsetY, as std::clamp requires: content 300 high in a view of 400 with top inset
// 20 gives max(-20, -100) = -20.
double ScrollView::maxOffsetY() const {
  return std::max(minOffsetY(), content_size_.height + inset_.bottom - bounds().height());
}

void ScrollView::scrollRectToVisible(const Rect& r, bool animated) {
  double y = contentOffset().y;
  double h = bounds().height();
  if (r.maxY() > y + h) y = r.maxY() - h;
  // Tested last so that the top edge wins when r is taller than the view.
  if (r.minY() < y) y = r.minY();
  y = std::clamp(y, minOffsetY(), maxOffsetY());
  setContentOffset({contentOffset().x, y}, animated);
}

void ScrollView::beginDrag() {
  if (!scroll_enabled_) return;
  dragging_ = true;
  if (delegate_) delegate_->scrollViewWillBeginDragging(*this);
}

void ScrollView::dragTo(double y) {
  if (!dragging_) return;
  setContentOffset({contentOffset().x, y});
}

void ScrollView::endDrag() {
  if (!dragging_) return;
  dragging_ = false;
  if (delegate_) delegate_->scrollViewDidEndDragging(*this, false);
}

std::string ScrollView::dumpDetails() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "content=%s offset=%s", toString(content_size_).c_str(),
                toString(contentOffset()).c_str());
  return buf;
}

}  // namespace ui
