// Scroll views of the stand-in UI.
//
// The content offset is the bounds' origin; the content size and insets bound where scrolling
// by the user or by scrollRectToVisible may go (code may set any offset). Every change of the
// offset calls the delegate's did-scroll. An animated scroll moves the offset at once and the
// delegate's did-end-scrolling-animation follows on a later turn of the main run loop. The
// driver drags (will-begin-dragging, offsets, did-end-dragging) as a finger would.
//
// Threads: main thread only. The delegate is not owned.
#pragma once

#include "platform/ui/view.h"

namespace ui {

class ScrollView;

struct EdgeInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(ScrollView&) {}
  virtual void scrollViewWillBeginDragging(ScrollView&) {}
  virtual void scrollViewDidEndDragging(ScrollView&, bool /*will_decelerate*/) {}
  virtual void scrollViewDidEndScrollingAnimation(ScrollView&) {}
};

class ScrollView : public View {
 public:
  explicit ScrollView(const Rect& frame = {});
  ~ScrollView() override;
  const char* className() const override { return "ScrollView"; }

  Size contentSize() const { return content_size_; }
  void setContentSize(Size s) { content_size_ = s; }
  Point contentOffset() const { return bounds().origin; }
  void setContentOffset(Point p, bool animated = false);
  const EdgeInsets& contentInset() const { return inset_; }
  void setContentInset(const EdgeInsets& i) { inset_ = i; }
  bool isScrollEnabled() const { return scroll_enabled_; }
  void setScrollEnabled(bool e) { scroll_enabled_ = e; }
  bool scrollsToTop() const { return scrolls_to_top_; }
  void setScrollsToTop(bool s) { scrolls_to_top_ = s; }
  bool isDragging() const { return dragging_; }
  ScrollViewDelegate* delegate() const { return delegate_; }
  void setDelegate(ScrollViewDelegate* d) { delegate_ = d; }

  // The smallest move that shows r, kept between the top inset and the end of the content.
  void scrollRectToVisible(const Rect& r, bool animated);
  // The offsets scrolling may reach.
  double minOffsetY() const { return -inset_.top; }
  double maxOffsetY() const;

  // A finger: begins a drag, moves the content to offset y, lets go.
  void beginDrag();
  void dragTo(double y);
  void endDrag();

  std::string dumpDetails() const override;

 protected:
  // Called after every change of the offset, before the delegate.
  virtual void offsetChanged() {}

 private:
  Size content_size_;
  EdgeInsets inset_;
  bool scroll_enabled_ = true;
  bool scrolls_to_top_ = true;
  bool dragging_ = false;
  ScrollViewDelegate* delegate_ = nullptr;
};

}  // namespace ui
