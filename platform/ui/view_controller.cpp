/*
 * Loads a controller's view on demand, passes appearance calls through a small state machine, and
 * presents or dismisses another controller over the window. Both the modal methods and the view
 * tree report appearance phases; sendAppearance drops those that do not fit the current state, so
 * the two sources can overlap.
 */
#include "platform/ui/view_controller.h"

#include "platform/ui/screen.h"
#include "platform/ui/window.h"

namespace ui {

ViewController::ViewController(std::string nib_name) : nib_name_(std::move(nib_name)) {}

ViewController::~ViewController() {
  // The view may outlive this controller, or may already belong to another one, whose link must
  // stay.
  if (view_ && view_->controller_ == this) view_->controller_ = nullptr;
  if (presented_ && presented_->presenting_ == this) presented_->presenting_ = nullptr;
}

const ViewRef& ViewController::view() {
  if (!view_) {
    // view_ is still null here, so an override has to use setView; calling view() would enter
    // loadView again.
    loadView();
    if (!view_) setView(View::make(Screen::main().interfaceBounds()));
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(const ViewRef& v) {
  if (view_ && view_->controller_ == this) view_->controller_ = nullptr;
  view_ = v;
  if (view_) view_->controller_ = this;
}

void ViewController::loadView() {
  if (nib_name_.empty() || !Nib::exists(nib_name_)) return;
  NibContents c = Nib::load(nib_name_, this);
  auto it = c.outlets.find("view");
  if (it != c.outlets.end()) {
    setView(it->second);
  } else if (!c.topLevel.empty()) {
    setView(c.topLevel.front());
  }
}

void ViewController::sendAppearance(AppearancePhase phase, bool animated) {
  switch (phase) {
    case kWillAppear:
      if (state_ != kDisappeared && state_ != kDisappearing) return;
      // The state changes before the hook runs, so a hook that causes the same phase again is
      // ignored. A view on its way out may turn back to appearing.
      state_ = kAppearing;
      viewWillAppear(animated);
      break;
    case kDidAppear:
      if (state_ != kAppearing) return;
      state_ = kAppeared;
      viewDidAppear(animated);
      break;
    case kWillDisappear:
      if (state_ != kAppeared && state_ != kAppearing) return;
      state_ = kDisappearing;
      viewWillDisappear(animated);
      break;
    case kDidDisappear:
      if (state_ != kDisappearing) return;
      state_ = kDisappeared;
      viewDidDisappear(animated);
      break;
  }
}

void ViewController::autoAppearance(AppearancePhase phase) {
  if (Device::current().systemVersionNumber() < 5.0f) return;
  sendAppearance(phase, false);
}

void ViewController::presentModalViewController(const ViewControllerRef& vc, bool animated) {
  if (!vc || presented_ || vc.get() == this) return;
  Window* w = view()->window();
  if (!w) w = Window::keyWindow();
  if (!w) return;
  presented_ = vc;
  vc->presenting_ = this;
  vc->sendAppearance(kWillAppear, animated);
  const ViewRef& v = vc->view();
  v->setFrame(Screen::main().interfaceBounds());
  w->addSubview(v);
  // From 5.0 on, addSubview has normally sent this phase already and the call is dropped; below
  // that it is the one that counts.
  vc->sendAppearance(kDidAppear, animated);
}

void ViewController::dismissModalViewController(bool animated) {
  if (!presented_) {
    // A presented controller may dismiss itself; its presenter does the work.
    if (presenting_) presenting_->dismissModalViewController(animated);
    return;
  }
  ViewControllerRef vc = presented_;
  // Whatever vc presents goes first, so a stack is taken down from the top.
  if (vc->presented_) vc->dismissModalViewController(false);
  vc->sendAppearance(kWillDisappear, animated);
  if (vc->view_) vc->view_->removeFromSuperview();
  vc->sendAppearance(kDidDisappear, animated);
  vc->presenting_ = nullptr;
  presented_.reset();
}

// Naming the view itself would make a loop, since the view's next responder is this controller.
Responder* ViewController::nextResponder() const { return view_ ? view_->superview() : nullptr; }

}  // namespace ui
