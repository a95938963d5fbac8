// Controls of the stand-in UI: target-actions on control events, and buttons.
//
// A control tracks a touch: touch-down when it begins (the control is highlighted while the
// touch lasts), touch-up-inside or touch-up-outside when it ends, touch-cancel when it is
// cancelled. A disabled control takes the touch and does nothing with it. Actions get the
// sender and the touch (null when code sent the event).
//
// A button shows, for its current state, the image, background image, title and title colour
// set for that state, else those of the normal state: highlighted while touched, then
// selected, disabled when not enabled.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/font.h"
#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace ui {

enum ControlEvent : unsigned {
  kEventTouchDown = 1u << 0,
  kEventTouchUpInside = 1u << 6,
  kEventTouchUpOutside = 1u << 7,
  kEventTouchCancel = 1u << 8,
  kEventValueChanged = 1u << 12,
  kEventEditingDidBegin = 1u << 16,
  kEventEditingChanged = 1u << 17,
  kEventEditingDidEnd = 1u << 18,
  kEventEditingDidEndOnExit = 1u << 19,
  kEventAllEvents = 0xFFFFFFFFu,
};

enum ControlState : unsigned {
  kStateNormal = 0,
  kStateHighlighted = 1,
  kStateDisabled = 2,
  kStateSelected = 4,
};

class Control : public View {
 public:
  using Action = std::function<void(Control& sender, const Touch* touch)>;

  explicit Control(const Rect& frame = {}) : View(frame) {}
  const char* className() const override { return "Control"; }

  void addTarget(const void* owner, unsigned events, Action action);
  void removeTarget(const void* owner, unsigned events = kEventAllEvents);
  void sendActionsForControlEvents(unsigned events, const Touch* touch = nullptr);
  // Actions registered for an event (for tests).
  int actionCount(unsigned events) const;

  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool e) { enabled_ = e; }
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool s) { selected_ = s; }
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool h) { highlighted_ = h; }
  unsigned state() const;

  void touchesBegan(const Touches& t) override;
  void touchesEnded(const Touches& t) override;
  void touchesCancelled(const Touches& t) override;

 private:
  struct Target {
    const void* owner;
    unsigned events;
    Action action;
  };
  std::vector<Target> targets_;
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
  bool tracking_ = false;
};

enum ButtonType { kButtonTypeCustom = 0, kButtonTypeRoundedRect = 1 };

class Button : public Control {
 public:
  explicit Button(const Rect& frame = {}, int type = kButtonTypeCustom);
  static std::shared_ptr<Button> withType(int type) { return std::make_shared<Button>(Rect(), type); }
  const char* className() const override { return "Button"; }
  int buttonType() const { return type_; }

  void setImage(ImageRef img, unsigned state);
  void setBackgroundImage(ImageRef img, unsigned state);
  void setTitle(const std::string& title, unsigned state);
  void setTitleColor(const Color& c, unsigned state);
  // The value set for exactly that state (no fall-back).
  ImageRef imageForState(unsigned state) const;
  ImageRef backgroundImageForState(unsigned state) const;
  std::string titleForState(unsigned state) const;

  // What the button shows now.
  unsigned displayState() const;
  ImageRef currentImage() const;
  ImageRef currentBackgroundImage() const;
  std::string currentTitle() const;
  Color currentTitleColor() const;

  const Font& titleFont() const { return font_; }
  void setTitleFont(const Font& f) { font_ = f; }

  Size sizeThatFits(Size) const override;
  std::string dumpDetails() const override;

 private:
  template <class T>
  static T pick(const std::map<unsigned, T>& m, unsigned state, T fallback);
  int type_;
  std::map<unsigned, ImageRef> images_, backgrounds_;
  std::map<unsigned, std::string> titles_;
  std::map<unsigned, Color> title_colors_;
  Font font_ = Font::boldSystem(15);
};

}  // namespace ui
