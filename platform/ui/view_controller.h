// View controllers of the stand-in UI: the lazily loaded view, the appearance calls, rotation
// and modal presentation.
//
// The view is made on first use: from the controller's nib when one is registered under its
// nib name (Nib), else as a plain view of the interface's size; viewDidLoad follows.
//
// Appearance calls (viewWillAppear, viewDidAppear, viewWillDisappear, viewDidDisappear) follow
// one state per controller (disappeared, appearing, appeared, disappearing), so no call is
// doubled whoever triggers it. They come at every system version when the controller becomes a
// window's root, is presented or dismissed modally, is pushed or popped by a navigation
// controller or shown in a popover; when a controller's view enters or leaves a window's tree
// by hand (addSubview, removeFromSuperview) they come only from system version 5.0 on (below it
// the application sends them itself).
//
// Threads: main thread only. Ownership: a controller owns its view; the view knows its
// controller without owning it. Presented controllers are held by their presenter.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/bar_items.h"
#include "platform/ui/geometry.h"
#include "platform/ui/nib.h"
#include "platform/ui/responder.h"
#include "platform/ui/view.h"

namespace ui {

class NavigationController;
class ViewController;
using ViewControllerRef = std::shared_ptr<ViewController>;

class ViewController : public Responder, public NibOwner,
                       public std::enable_shared_from_this<ViewController> {
 public:
  enum AppearancePhase { kWillAppear, kDidAppear, kWillDisappear, kDidDisappear };
  enum AppearanceState { kDisappeared, kAppearing, kAppeared, kDisappearing };

  explicit ViewController(std::string nib_name = "");
  ~ViewController() override;

  virtual const char* className() const { return "ViewController"; }
  const std::string& nibName() const { return nib_name_; }

  // The view, loaded on first use.
  const ViewRef& view();
  bool isViewLoaded() const { return view_ != nullptr; }
  // Replaces the view (the old one forgets this controller).
  void setView(const ViewRef& v);

  // Hooks for subclasses (the defaults do nothing but loadView).
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool /*animated*/) {}
  virtual void viewDidAppear(bool /*animated*/) {}
  virtual void viewWillDisappear(bool /*animated*/) {}
  virtual void viewDidDisappear(bool /*animated*/) {}
  // The platform's default: portrait only.
  virtual bool shouldAutorotateToInterfaceOrientation(int orientation) { return orientation == 1; }
  virtual void willRotateToInterfaceOrientation(int /*orientation*/, double /*duration*/) {}
  virtual void didRotateFromInterfaceOrientation(int /*from*/) {}
  int interfaceOrientation() const { return orientation_; }

  // Sends one appearance call when the state allows it (the stand-in's own bookkeeping).
  void sendAppearance(AppearancePhase phase, bool animated);
  AppearanceState appearanceState() const { return state_; }
  // The tree-change form: ignored below system version 5.0.
  void autoAppearance(AppearancePhase phase);

  // ---- modal presentation ----
  // Puts the controller's view over the whole interface in this controller's window, with its
  // appearance calls at every version. Ignored while this controller presents another.
  void presentModalViewController(const ViewControllerRef& vc, bool animated);
  void dismissModalViewController(bool animated);
  ViewController* presentedViewController() const { return presented_.get(); }
  ViewController* presentingViewController() const { return presenting_; }

  // ---- navigation and popovers ----
  const std::string& title() const { return navigation_item_.title; }
  void setTitle(const std::string& t) { navigation_item_.title = t; }
  NavigationItem& navigationItem() { return navigation_item_; }
  NavigationController* navigationController() const { return navigation_controller_; }
  Size contentSizeForViewInPopover() const { return popover_size_; }
  void setContentSizeForViewInPopover(Size s) { popover_size_ = s; }

  Responder* nextResponder() const override;

 protected:
  friend class NavigationController;
  friend class Window;
  friend class View;
  ViewRef view_;
  NavigationController* navigation_controller_ = nullptr;

 private:
  std::string nib_name_;
  AppearanceState state_ = kDisappeared;
  int orientation_ = 3;
  ViewControllerRef presented_;
  ViewController* presenting_ = nullptr;
  NavigationItem navigation_item_;
  Size popover_size_{320, 1100};
  friend class Driver;
};

template <class T, class... Args>
std::shared_ptr<T> makeController(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace ui
