/*
 * Runs a three-state header from the scroll events passed to it: dragging moves it between rest
 * and pulling, letting go far enough starts loading, and doneLoading() ends it. setState() changes
 * the labels, arrow and spinner, while the scroll handlers own the table's top inset. The delegate
 * decides whether a load is already under way and supplies the refresh time.
 */
#include "platform/ui/refresh_header.h"

#include <algorithm>

#include "platform/ui/animator.h"
#include "platform/ui/clock.h"
#include "platform/ui/user_defaults.h"

namespace ui {

RefreshHeaderView::RefreshHeaderView(const Rect& frame) : View(frame) {
  // The subviews are placed from the bottom edge, so in a taller header they stay next to the
  // table's content.
  double w = frame.width(), h = frame.height();
  last_ = std::make_shared<Label>(Rect(0, h - 30, w, 20));
  last_->setIdentifier("lastUpdated");
  last_->setFont(Font::system(12));
  last_->setTextColor(Color::rgb255(87, 108, 137));
  last_->setTextAlignment(kAlignCenter);
  last_->setBackgroundColor(Color::clear());
  status_ = std::make_shared<Label>(Rect(0, h - 48, w, 20));
  status_->setIdentifier("status");
  status_->setFont(Font::boldSystem(13));
  status_->setTextColor(Color::rgb255(87, 108, 137));
  status_->setTextAlignment(kAlignCenter);
  status_->setBackgroundColor(Color::clear());
  arrow_ = std::make_shared<ImageView>(Image::named("refresh_header_arrow"));
  arrow_->setIdentifier("arrow");
  arrow_->setFrame(Rect(25, h - 65, 30, 55));
  spinner_ = std::make_shared<ActivityIndicatorView>(kActivityGray);
  spinner_->setIdentifier("spinner");
  spinner_->setFrame(Rect(25, h - 38, 20, 20));
  addSubview(last_);
  addSubview(status_);
  addSubview(arrow_);
  addSubview(spinner_);
  if (auto stored = UserDefaults::standard().stringForKey(kDefaultsKey)) last_->setText(*stored);
  // state_ is already kNormal here, so this sets up the resting look without replacing the stored
  // date text.
  setState(kNormal);
}

bool RefreshHeaderView::loading() { return delegate_ && delegate_->refreshHeaderIsLoading(*this); }

// Without a delegate there is no time to show, and the previous text stays.
void RefreshHeaderView::refreshLastUpdatedDate() {
  if (!delegate_) return;
  double when = delegate_->refreshHeaderLastUpdated(*this);
  std::string text = "最近刷新: " + formatDate(when, "'今天 'hh:mm a");
  last_->setText(text);
  UserDefaults::standard().setString(kDefaultsKey, text);
}

void RefreshHeaderView::setState(State s) {
  switch (s) {
    case kPulling:
      status_->setText("松开即可刷新...");
      arrow_->setTransform(AffineTransform::rotation(3.14159265358979323846));
      break;
    case kNormal:
      status_->setText("下拉可以刷新...");
      arrow_->setHidden(false);
      arrow_->setTransform(AffineTransform::identity());
      spinner_->stopAnimating();
      // state_ still holds the old state, as it is assigned after the switch; only a real return
      // to rest updates the date.
      if (state_ != kNormal) refreshLastUpdatedDate();
      break;
    case kLoading:
      status_->setText("加载中...");
      spinner_->startAnimating();
      arrow_->setHidden(true);
      break;
  }
  state_ = s;
}

void RefreshHeaderView::scrollViewDidScroll(ScrollView& sv) {
  double y = sv.contentOffset().y;
  if (state_ == kLoading) {
    // The offset is negative when pulled down. An offset of -40 gives an inset of 40, -100 is
    // capped at 60, and 10 gives 0, so the inset follows the header as it scrolls away.
    double hold = std::min(std::max(-y, 0.0), kHold);
    EdgeInsets in = sv.contentInset();
    in.top = hold;
    sv.setContentInset(in);
    return;
  }
  if (!sv.isDragging()) return;
  bool busy = loading();
  // An offset of exactly -65 matches neither branch, so the state does not flicker at the
  // threshold.
  if (state_ == kPulling && y > -kTrigger && y < 0 && !busy) {
    setState(kNormal);
  } else if (state_ == kNormal && y < -kTrigger && !busy) {
    setState(kPulling);
  }
  // Clears an inset left from loading; the test avoids setting it again on every scroll event.
  if (sv.contentInset().top != 0) {
    EdgeInsets in = sv.contentInset();
    in.top = 0;
    sv.setContentInset(in);
  }
}

void RefreshHeaderView::scrollViewDidEndDragging(ScrollView& sv) {
  // Decided by the offset and not by state_, so exactly -65 triggers even though the header has
  // not switched to kPulling. A load already under way blocks a second trigger.
  if (sv.contentOffset().y <= -kTrigger && !loading()) {
    if (delegate_) delegate_->refreshHeaderDidTriggerRefresh(*this);
    setState(kLoading);
    EdgeInsets in = sv.contentInset();
    in.top = kHold;
    sv.setContentInset(in);
  }
}

void RefreshHeaderView::doneLoading(ScrollView& sv) {
  EdgeInsets in = sv.contentInset();
  in.top = 0;
  sv.setContentInset(in);
  // Coming from kLoading, this also fetches and stores a new refresh time.
  setState(kNormal);
}

}  // namespace ui
