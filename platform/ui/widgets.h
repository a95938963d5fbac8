// Small controls of the stand-in UI: switches, activity indicators and toolbars.
#pragma once

#include <vector>

#include "platform/ui/bar_items.h"
#include "platform/ui/control.h"

namespace ui {

// A switch flips on a tap and then sends value-changed; setOn from code sends nothing.
class Switch : public Control {
 public:
  explicit Switch(const Rect& frame = {0, 0, 79, 27});
  const char* className() const override { return "Switch"; }
  bool isOn() const { return on_; }
  void setOn(bool on, bool /*animated*/ = false) { on_ = on; }
  void touchesEnded(const Touches& t) override;
  std::string dumpDetails() const override { return on_ ? "on" : "off"; }

 private:
  bool on_ = false;
};

enum ActivityIndicatorStyle { kActivityWhiteLarge = 0, kActivityWhite = 1, kActivityGray = 2 };

// An activity indicator ("spinner"): 37 x 37 in the large style, 20 x 20 otherwise; hidden
// while stopped unless told otherwise.
class ActivityIndicatorView : public View {
 public:
  explicit ActivityIndicatorView(int style = kActivityWhite);
  const char* className() const override { return "ActivityIndicatorView"; }
  int style() const { return style_; }
  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return animating_; }
  bool hidesWhenStopped() const { return hides_; }
  void setHidesWhenStopped(bool h);
  std::string dumpDetails() const override { return animating_ ? "spinning" : "stopped"; }

 private:
  int style_;
  bool animating_ = false;
  bool hides_ = true;
};

// A toolbar with its items; a tap on an item runs its action (Driver::pressBarItem).
class Toolbar : public View {
 public:
  explicit Toolbar(const Rect& frame = {0, 0, 1024, 44}) : View(frame) {}
  const char* className() const override { return "Toolbar"; }
  const std::vector<BarButtonItemRef>& items() const { return items_; }
  // Custom views of the items become the toolbar's subviews.
  void setItems(std::vector<BarButtonItemRef> items);
  std::string dumpDetails() const override;

 private:
  std::vector<BarButtonItemRef> items_;
};

}  // namespace ui
