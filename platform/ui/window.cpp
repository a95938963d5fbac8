/*
 * Roots the view tree in interface coordinates and holds the state its views share: the root
 * controller, the first responder, the popovers and the alert layer, with the key window as one
 * global pointer. The alert layer is wired by hand and is not among subviews(), so the destructor
 * and hitTest deal with it separately.
 */
#include "platform/ui/window.h"

#include <algorithm>

namespace ui {

namespace {
Window* g_key_window = nullptr;
}

Window::Window(const Rect& screen_frame)
    : View(Screen::main().interfaceBounds()), screen_frame_(screen_frame) {
  window_ = this;
  alert_layer_ = View::make(Screen::main().interfaceBounds());
  alert_layer_->setIdentifier("alerts");
  alert_layer_->superview_ = this;
  alert_layer_->window_ = this;
}

Window::~Window() {
  if (g_key_window == this) g_key_window = nullptr;
  // Cleared first, so viewLeaving returns at once if the departing views reach it.
  first_responder_ = nullptr;
  // The views may outlive the window (someone holds them): they leave it now.
  for (auto& s : subviews()) s->setWindowTree(nullptr);
  alert_layer_->superview_ = nullptr;
  alert_layer_->setWindowTree(nullptr);
}

Window* Window::keyWindow() { return g_key_window; }

void Window::makeKeyAndVisible() { g_key_window = this; }

void Window::setRootViewController(const ViewControllerRef& vc) {
  if (vc == root_) return;
  if (root_) {
    // A reference of its own: the old controller lives through both disappear calls even if one of
    // them replaces root_.
    ViewControllerRef old = root_;
    old->sendAppearance(ViewController::kWillDisappear, false);
    if (old->view_) old->view_->removeFromSuperview();
    old->sendAppearance(ViewController::kDidDisappear, false);
  }
  root_ = vc;
  if (!vc) return;
  vc->sendAppearance(ViewController::kWillAppear, false);
  const ViewRef& v = vc->view();
  v->setFrame(Screen::main().interfaceBounds());
  // At the back, so views added straight to the window stay above a new root view.
  insertSubviewAt(v, 0);
  vc->sendAppearance(ViewController::kDidAppear, false);
}

ViewController* Window::topViewController() const {
  ViewController* top = root_.get();
  while (top && top->presentedViewController()) top = top->presentedViewController();
  return top;
}

bool Window::setFirstResponder(Responder* r) {
  if (first_responder_ == r) return true;
  if (first_responder_) {
    Responder* old = first_responder_;
    // A refusal leaves the old responder in place and r is not installed.
    if (!old->resignFirstResponder()) return false;
    if (first_responder_ == old) first_responder_ = nullptr;
  }
  first_responder_ = r;
  return true;
}

void Window::clearFirstResponder(Responder* r) {
  // A late call from a responder already replaced changes nothing.
  if (first_responder_ == r) first_responder_ = nullptr;
}

void Window::viewLeaving(View* v) {
  if (!first_responder_) return;
  if (auto* fr = dynamic_cast<View*>(first_responder_); fr && fr->isDescendantOf(v))
    fr->resignFirstResponder();
}

void Window::addAlert(const ViewRef& alert) {
  alert_layer_->addSubview(alert);
}

void Window::removeAlert(const View* alert) {
  for (const auto& a : alert_layer_->subviews())
    if (a.get() == alert) {
      // A copy, because removal changes the vector being walked and may drop the last other
      // reference; hence also the return.
      ViewRef keep = a;
      keep->removeFromSuperview();
      return;
    }
}

void Window::registerPopover(PopoverController* p) {
  // Registering again moves p to the end, without a duplicate.
  unregisterPopover(p);
  popovers_.push_back(p);
}

void Window::unregisterPopover(PopoverController* p) { std::erase(popovers_, p); }

const std::vector<ViewRef>& Window::alerts() const { return alert_layer_->subviews(); }

View* Window::hitTest(Point p) {
  if (!alerts().empty()) {
    ViewRef top = alerts().back();
    View* hit = top->hitTest(top->fromSuperview(p));
    // A touch that misses the alert still goes to it, so nothing beneath is hit.
    return hit ? hit : top.get();
  }
  return View::hitTest(p);
}

}  // namespace ui
