/*
 * Keeps a stack of controllers whose last element supplies the visible view, and floats a content
 * controller in a frame view added to a window. Push and pop change the stack first and then call
 * show(), which swaps the views and sends the appearance calls; before the view is loaded, show()
 * does nothing and loadView() later installs whatever is on top. Stacked controllers carry a raw
 * back pointer to their navigation controller, set on entry and cleared on exit. For popovers,
 * visible_ goes together with registration at the window and decides whether a present builds a
 * frame or only moves it.
 */
#include "platform/ui/navigation_controller.h"

#include <algorithm>

#include "platform/ui/screen.h"
#include "platform/ui/window.h"

namespace ui {

// ---- navigation bar ----

std::string NavigationBar::dumpDetails() const {
  if (!owner_ || !owner_->topViewController()) return {};
  ViewController* top = owner_->topViewController();
  NavigationItem& item = top->navigationItem();
  std::string out = "title=\"" + item.title + "\"";
  std::string back = owner_->backButtonTitle();
  // A left item replaces the back button, so with both a left item and a controller below, only
  // the left item is printed.
  if (!back.empty() && !item.hidesBackButton && !item.leftBarButtonItem) out += " back=\"" + back + "\"";
  auto describe = [](const BarButtonItemRef& b) {
    return b->customView ? std::string("[view]") : "[" + b->title + "]";
  };
  if (item.leftBarButtonItem) out += " left=" + describe(item.leftBarButtonItem);
  if (item.rightBarButtonItem) out += " right=" + describe(item.rightBarButtonItem);
  return out;
}

// ---- navigation controller ----

NavigationController::NavigationController(ViewControllerRef root) {
  if (root) {
    root->navigation_controller_ = this;
    stack_.push_back(std::move(root));
  }
}

// Stacked controllers are shared and may outlive this object, so their raw back pointers are
// cleared. The comparison spares a controller that has meanwhile been given to another navigation
// controller.
NavigationController::~NavigationController() {
  for (auto& vc : stack_)
    if (vc->navigation_controller_ == this) vc->navigation_controller_ = nullptr;
}

void NavigationController::loadView() {
  Rect b = Screen::main().interfaceBounds();
  setView(View::make(b));
  // For bounds of 1024 by 768 the content area is 1024 by 724, starting at y 44 just under the
  // bar.
  content_ = View::make(Rect(0, 44, b.width(), b.height() - 44));
  content_->setIdentifier("navigationContent");
  bar_ = std::make_shared<NavigationBar>(Rect(0, 0, b.width(), 44));
  bar_->owner_ = this;
  view_->addSubview(content_);
  view_->addSubview(bar_);
  // Controllers pushed before loading were skipped by show(), so the current top gets its frame
  // and superview here.
  if (ViewController* top = topViewController()) {
    const ViewRef& v = top->view();
    v->setFrame(content_->bounds());
    content_->addSubview(v);
  }
}

// content_ and bar_ are null until loadView() has run; calling view() first makes it run before
// the dereference.
View& NavigationController::content() {
  view();
  return *content_;
}

NavigationBar& NavigationController::navigationBar() {
  view();
  return *bar_;
}

void NavigationController::setNavigationBarHidden(bool h) {
  bar_hidden_ = h;
  navigationBar().setHidden(h);
}

// Counting kAppearing too means that a push or pop made while this controller is still appearing
// also sends appearance calls.
bool NavigationController::onScreen() const {
  return appearanceState() == kAppeared || appearanceState() == kAppearing;
}

// Expects the stack to be updated already. The "will" calls go out before the views move and the
// "did" calls after, with the leaving controller ahead of the arriving one in both pairs. Either
// pointer may be null.
void NavigationController::show(ViewController* leaving, ViewController* arriving, bool animated) {
  if (!isViewLoaded()) return;
  // Read once, so a callback that changes the appearance state cannot leave a "will" call without
  // its "did".
  bool on = onScreen();
  // A callback may take the arriving controller off the stack; this reference keeps it alive until
  // its last call below.
  ViewControllerRef keep_arriving = arriving ? arriving->shared_from_this() : nullptr;
  if (on && leaving) leaving->sendAppearance(kWillDisappear, animated);
  if (on && arriving) arriving->sendAppearance(kWillAppear, animated);
  if (leaving && leaving->isViewLoaded()) leaving->view_->removeFromSuperview();
  if (arriving) {
    const ViewRef& v = arriving->view();
    v->setFrame(content_->bounds());
    content_->addSubview(v);
  }
  if (on && leaving) leaving->sendAppearance(kDidDisappear, animated);
  if (on && arriving) arriving->sendAppearance(kDidAppear, animated);
}

void NavigationController::pushViewController(const ViewControllerRef& vc, bool animated) {
  // A null controller or one already in the stack is ignored, so no controller appears twice.
  if (!vc || std::find(stack_.begin(), stack_.end(), vc) != stack_.end()) return;
  // Must be read before push_back, which makes the new controller the top.
  ViewController* leaving = topViewController();
  vc->navigation_controller_ = this;
  stack_.push_back(vc);
  show(leaving, vc.get(), animated);
}

// The root is never popped: with one controller or none the result is null and nothing changes.
ViewControllerRef NavigationController::popViewController(bool animated) {
  if (stack_.size() <= 1) return nullptr;
  // This reference keeps the controller alive past pop_back and through its callbacks. Its back
  // pointer is cleared only after show(), so it is still set while the disappear calls run.
  ViewControllerRef leaving = stack_.back();
  stack_.pop_back();
  show(leaving.get(), topViewController(), animated);
  leaving->navigation_controller_ = nullptr;
  return leaving;
}

void NavigationController::popToRootViewController(bool animated) {
  if (stack_.size() <= 1) return;
  ViewControllerRef leaving = stack_.back();
  // Holds everything above the root until the back pointers are cleared. From a stack A, B, C this
  // is B and C, but only C, the former top, receives disappear calls, because B was not showing.
  std::vector<ViewControllerRef> gone(stack_.begin() + 1, stack_.end());
  stack_.resize(1);
  show(leaving.get(), stack_.front().get(), animated);
  for (auto& vc : gone) vc->navigation_controller_ = nullptr;
}

std::string NavigationController::backButtonTitle() const {
  if (stack_.size() < 2) return {};
  // With two controllers the index is 0, the root; the size check above keeps the subtraction from
  // wrapping.
  ViewController* below = stack_[stack_.size() - 2].get();
  NavigationItem& item = below->navigationItem();
  if (item.backBarButtonItem && !item.backBarButtonItem->title.empty()) return item.backBarButtonItem->title;
  if (!item.title.empty()) return item.title;
  return "返回";
}

bool NavigationController::pressBackButton() {
  if (stack_.size() < 2) return false;
  popViewController(true);
  return true;
}

void NavigationController::viewWillAppear(bool animated) {
  if (ViewController* top = topViewController()) top->sendAppearance(kWillAppear, animated);
}
void NavigationController::viewDidAppear(bool animated) {
  if (ViewController* top = topViewController()) top->sendAppearance(kDidAppear, animated);
}
void NavigationController::viewWillDisappear(bool animated) {
  if (ViewController* top = topViewController()) top->sendAppearance(kWillDisappear, animated);
}
void NavigationController::viewDidDisappear(bool animated) {
  if (ViewController* top = topViewController()) top->sendAppearance(kDidDisappear, animated);
}

Size NavigationController::contentSizeForViewInPopover() const {
  if (ViewController* top = topViewController()) return top->contentSizeForViewInPopover();
  return ViewController::contentSizeForViewInPopover();
}

// ---- popover ----

PopoverController::PopoverController(ViewControllerRef content) : content_(std::move(content)) {}

// The window refers to its visible popovers by raw pointer, so a visible one unregisters before it
// goes. No appearance calls are sent from here.
PopoverController::~PopoverController() {
  if (visible_ && frame_view_)
    if (Window* w = frame_view_->window()) w->unregisterPopover(this);
}

void PopoverController::setContentViewController(ViewControllerRef c) {
  // Dismissal comes before the swap so that the disappear calls reach the old content.
  if (visible_) dismissPopover(false);
  content_ = std::move(c);
}

Size PopoverController::popoverContentSize() const {
  // Both dimensions must be positive to count as set; {400, 0} falls through to the content's size
  // just as the initial {0, 0} does.
  if (size_.width > 0 && size_.height > 0) return size_;
  if (!content_) return {320, 1100};
  // A navigation controller is asked through its own type, so the answer comes from its top
  // controller.
  if (auto* nav = dynamic_cast<NavigationController*>(content_.get())) return nav->contentSizeForViewInPopover();
  return content_->contentSizeForViewInPopover();
}

void PopoverController::setPopoverContentSize(Size s, bool) {
  size_ = s;
  if (visible_ && frame_view_) {
    // The origin stays where presentFromRect put it; the new size is not fitted to the screen
    // again.
    Rect f = frame_view_->frame();
    frame_view_->setFrame(Rect(f.x(), f.y(), s.width, s.height));
    if (content_ && content_->isViewLoaded()) content_->view()->setFrame(Rect(0, 0, s.width, s.height));
  }
}

void PopoverController::presentFromRect(const Rect& r, View* in_view, int, bool animated) {
  if (!content_) return;
  Window* w = in_view ? in_view->window() : Window::keyWindow();
  if (!w) return;
  in_view_ = in_view;
  from_rect_ = in_view ? in_view->convertRectTo(r, nullptr) : r;
  Size s = popoverContentSize();
  // Caps the height at 728 whatever size was asked for.
  s.height = std::min(s.height, 768.0 - 40);
  Rect screen = Screen::main().interfaceBounds();
  // Centres on the source rectangle, then keeps the frame on screen: width 320 around x 1000 on a
  // 1024 screen gives 840, clamped to 704. The inner max keeps the upper bound from going below 0,
  // which std::clamp requires when the popover is wider than the screen.
  double x = std::clamp(from_rect_.midX() - s.width / 2, 0.0, std::max(0.0, screen.width() - s.width));
  double y = from_rect_.maxY();
  // Below the rectangle is preferred. With a rectangle from y 600 to 640 and height 400 on a 768
  // screen, 1040 does not fit, so the popover goes above at y 200.
  if (y + s.height > screen.height()) y = std::max(0.0, from_rect_.minY() - s.height);
  // A second present only moves and resizes the frame; the content is already attached and
  // registered, so it gets no further appearance calls.
  if (visible_) {
    frame_view_->setFrame(Rect(x, y, s.width, s.height));
    return;
  }
  frame_view_ = View::make(Rect(x, y, s.width, s.height));
  frame_view_->setIdentifier("popover");
  const ViewRef& v = content_->view();
  v->setFrame(Rect(0, 0, s.width, s.height));
  frame_view_->addSubview(v);
  content_->sendAppearance(ViewController::kWillAppear, animated);
  w->addSubview(frame_view_);
  visible_ = true;
  w->registerPopover(this);
  content_->sendAppearance(ViewController::kDidAppear, animated);
}

void PopoverController::dismissPopover(bool animated) {
  if (!visible_) return;
  // Cleared before any callback, so a nested dismissal returns at once instead of sending the
  // calls twice.
  visible_ = false;
  // The window has to be looked up while the frame is still attached, before removeFromSuperview.
  Window* w = frame_view_->window();
  if (w) w->unregisterPopover(this);
  content_->sendAppearance(ViewController::kWillDisappear, animated);
  frame_view_->removeFromSuperview();
  content_->sendAppearance(ViewController::kDidDisappear, animated);
}

void PopoverController::dismissByUser() {
  if (!visible_) return;
  // Only this path consults and informs the delegate; a direct dismissPopover() does neither.
  if (delegate_ && !delegate_->popoverShouldDismiss(*this)) return;
  dismissPopover(true);
  if (delegate_) delegate_->popoverDidDismiss(*this);
}

}  // namespace ui
