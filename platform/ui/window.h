// The window of the stand-in UI: the root of the view tree, its root controller, the key
// window, the first responder and the alert layer.
//
// The window is made with the screen's bounds (768 x 1024, the platform's portrait report)
// but its own coordinates are the landscape interface, (0, 0, 1024, 768): the root
// controller's view, added views, hit tests, dumps and alerts all use them. Alerts and action
// sheets lie on a layer above every view of the window, the newest on top, and while one is
// shown it takes every touch.
//
// Threads: main thread only. Ownership: the window owns its views, its root controller and
// its alerts.
#pragma once

#include <memory>
#include <vector>

#include "platform/ui/screen.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"

namespace ui {

class PopoverController;

class Window : public View {
 public:
  explicit Window(const Rect& screen_frame = Screen::main().bounds());
  ~Window() override;
  const char* className() const override { return "Window"; }
  // The rectangle the window was made with (the screen's bounds).
  const Rect& screenFrame() const { return screen_frame_; }

  // The root controller's view fills the interface; its appearance calls come at every
  // version.
  void setRootViewController(const ViewControllerRef& vc);
  ViewController* rootViewController() const { return root_.get(); }
  // The controller on top: the root, or the last one it presented modally.
  ViewController* topViewController() const;
  void makeKeyAndVisible();
  bool isKeyWindow() const { return keyWindow() == this; }
  static Window* keyWindow();

  // The one first responder of the window (a text field), or null.
  Responder* firstResponder() const { return first_responder_; }
  // Makes r the first responder after the old one resigned; false when it would not.
  bool setFirstResponder(Responder* r);
  void clearFirstResponder(Responder* r);

  // The alert layer.
  void addAlert(const ViewRef& alert);
  void removeAlert(const View* alert);
  const std::vector<ViewRef>& alerts() const;
  View* alertLayer() const { return alert_layer_.get(); }

  View* hitTest(Point p) override;

  // Popovers shown on this window, newest last (PopoverController keeps the list).
  void registerPopover(PopoverController* p);
  void unregisterPopover(PopoverController* p);
  const std::vector<PopoverController*>& popovers() const { return popovers_; }

 private:
  friend class View;
  void viewLeaving(View* v);

  Rect screen_frame_;
  ViewControllerRef root_;
  Responder* first_responder_ = nullptr;
  ViewRef alert_layer_;
  std::vector<PopoverController*> popovers_;
};

}  // namespace ui
