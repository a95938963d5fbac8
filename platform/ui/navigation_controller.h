// Navigation controllers and popovers of the stand-in UI.
//
// A navigation controller shows the top controller of its stack under a navigation bar (the
// top controller's title, left and right items, and a back button titled after the controller
// below). Push, pop and pop-to-root swap the views in its content area and send the appearance
// calls at every system version while the navigation controller is on screen: the leaving
// controller will/did disappear, the arriving one will/did appear; the navigation controller's
// own appearance goes to its top controller.
//
// A popover shows a content controller (usually a navigation controller) at a content size,
// presented from a rectangle in a view with any arrow direction, on the window's top. Presenting
// sends will/did appear to the content (so to the top of its stack), dismissing will/did
// disappear; dismissing a popover that is not visible does nothing. A tap outside a visible
// popover dismisses it and tells its delegate.
//
// Threads: main thread only. The navigation controller owns its stack; a popover owns its
// content; the window knows its visible popovers without owning them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/label.h"
#include "platform/ui/view_controller.h"

namespace ui {

class NavigationBar : public View {
 public:
  explicit NavigationBar(const Rect& frame) : View(frame) {}
  const char* className() const override { return "NavigationBar"; }
  // The title, items and back button, read from the navigation controller's stack.
  std::string dumpDetails() const override;

 private:
  friend class NavigationController;
  NavigationController* owner_ = nullptr;
};

class NavigationController : public ViewController {
 public:
  explicit NavigationController(ViewControllerRef root);
  ~NavigationController() override;
  const char* className() const override { return "NavigationController"; }

  void pushViewController(const ViewControllerRef& vc, bool animated);
  ViewControllerRef popViewController(bool animated);
  void popToRootViewController(bool animated);
  const std::vector<ViewControllerRef>& viewControllers() const { return stack_; }
  ViewController* topViewController() const { return stack_.empty() ? nullptr : stack_.back().get(); }
  NavigationBar& navigationBar();
  bool isNavigationBarHidden() const { return bar_hidden_; }
  void setNavigationBarHidden(bool h);
  // The back button's title: the backBarButtonItem of the controller below, else its title,
  // else "返回"; empty at the root.
  std::string backButtonTitle() const;
  // The back button, as a tap on it does.
  bool pressBackButton();

  void loadView() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  Size contentSizeForViewInPopover() const;

 private:
  void show(ViewController* leaving, ViewController* arriving, bool animated);
  bool onScreen() const;
  View& content();

  std::vector<ViewControllerRef> stack_;
  std::shared_ptr<NavigationBar> bar_;
  std::shared_ptr<View> content_;
  bool bar_hidden_ = false;
};

class PopoverController;

class PopoverDelegate {
 public:
  virtual ~PopoverDelegate() = default;
  virtual bool popoverShouldDismiss(PopoverController&) { return true; }
  virtual void popoverDidDismiss(PopoverController&) {}
};

enum PopoverArrow { kArrowUp = 1, kArrowDown = 2, kArrowLeft = 4, kArrowRight = 8, kArrowAny = 15 };

class PopoverController {
 public:
  explicit PopoverController(ViewControllerRef content);
  ~PopoverController();
  PopoverController(const PopoverController&) = delete;
  PopoverController& operator=(const PopoverController&) = delete;

  ViewController* contentViewController() const { return content_.get(); }
  void setContentViewController(ViewControllerRef c);
  // The size set here, else the content's own wish for popovers.
  Size popoverContentSize() const;
  void setPopoverContentSize(Size s, bool animated = false);
  PopoverDelegate* delegate() const { return delegate_; }
  void setDelegate(PopoverDelegate* d) { delegate_ = d; }

  void presentFromRect(const Rect& r, View* in_view, int arrows, bool animated);
  bool isPopoverVisible() const { return visible_; }
  void dismissPopover(bool animated);
  // A tap outside the popover: asks the delegate, dismisses, tells it.
  void dismissByUser();
  // Where it was presented from (window coordinates) and the view it is shown in.
  const Rect& presentedRect() const { return from_rect_; }
  View* presentedInView() const { return in_view_; }
  View* popoverView() const { return frame_view_.get(); }

 private:
  ViewControllerRef content_;
  Size size_{0, 0};
  PopoverDelegate* delegate_ = nullptr;
  bool visible_ = false;
  Rect from_rect_;
  View* in_view_ = nullptr;
  std::shared_ptr<View> frame_view_;
};

}  // namespace ui
