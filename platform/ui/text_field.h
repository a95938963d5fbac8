// Text fields of the stand-in UI, the first responder and the keyboard notifications.
//
// A field becomes first responder (one per window; nothing but a field can) when it is tapped
// or asked to; the old first responder resigns first. Becoming it posts keyboard-will-show and
// keyboard-did-show, resigning keyboard-will-hide and keyboard-did-hide, with the keyboard's
// frames in screen coordinates: in the landscape interface the keyboard is 352 points high,
// which the portrait screen reports as a frame 352 wide and 1024 high; shown it stands at
// x = 0, hidden at x = -352. A field that leaves its window resigns.
//
// Typing goes through the delegate's change hook, one character at a time, in UTF-16 ranges.
//
// Threads: main thread only. The delegate is not owned.
#pragma once

#include <cstddef>
#include <string>

#include "platform/ui/control.h"

namespace ui {

inline constexpr const char* kKeyboardWillShowNotification = "UIKeyboardWillShowNotification";
inline constexpr const char* kKeyboardDidShowNotification = "UIKeyboardDidShowNotification";
inline constexpr const char* kKeyboardWillHideNotification = "UIKeyboardWillHideNotification";
inline constexpr const char* kKeyboardDidHideNotification = "UIKeyboardDidHideNotification";
inline constexpr const char* kKeyboardFrameBeginKey = "UIKeyboardFrameBeginUserInfoKey";
inline constexpr const char* kKeyboardFrameEndKey = "UIKeyboardFrameEndUserInfoKey";
inline constexpr const char* kKeyboardDurationKey = "UIKeyboardAnimationDurationUserInfoKey";
inline constexpr const char* kTextFieldTextDidChangeNotification = "UITextFieldTextDidChangeNotification";

// The landscape keyboard's height, and its frames as the screen reports them.
inline constexpr double kKeyboardHeight = 352;

struct TextRange {
  std::size_t location = 0;  // UTF-16 units
  std::size_t length = 0;
};

class TextField;

class TextFieldDelegate {
 public:
  virtual ~TextFieldDelegate() = default;
  virtual bool textFieldShouldBeginEditing(TextField&) { return true; }
  virtual void textFieldDidBeginEditing(TextField&) {}
  virtual bool textFieldShouldEndEditing(TextField&) { return true; }
  virtual void textFieldDidEndEditing(TextField&) {}
  virtual bool shouldChangeCharacters(TextField&, TextRange, const std::string& /*replacement*/) {
    return true;
  }
  virtual bool textFieldShouldClear(TextField&) { return true; }
  virtual bool textFieldShouldReturn(TextField&) { return true; }
};

enum BorderStyle { kBorderNone = 0, kBorderLine = 1, kBorderBezel = 2, kBorderRoundedRect = 3 };

class TextField : public Control {
 public:
  explicit TextField(const Rect& frame = {}) : Control(frame) {}
  ~TextField() override;
  const char* className() const override { return "TextField"; }

  const std::string& text() const { return text_; }
  void setText(const std::string& t) { text_ = t; }
  const std::string& placeholder() const { return placeholder_; }
  void setPlaceholder(const std::string& p) { placeholder_ = p; }
  const Font& font() const { return font_; }
  void setFont(const Font& f) { font_ = f; }
  const Color& textColor() const { return color_; }
  void setTextColor(const Color& c) { color_ = c; }
  int textAlignment() const { return alignment_; }
  void setTextAlignment(int a) { alignment_ = a; }
  int borderStyle() const { return border_; }
  void setBorderStyle(int b) { border_ = b; }
  bool isSecureTextEntry() const { return secure_; }
  void setSecureTextEntry(bool s) { secure_ = s; }
  TextFieldDelegate* delegate() const { return delegate_; }
  void setDelegate(TextFieldDelegate* d) { delegate_ = d; }
  bool isEditing() const { return editing_; }

  bool canBecomeFirstResponder() const override { return true; }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  bool isFirstResponder() const override;

  // What the keyboard does: characters typed at the end, the clear button, the return key.
  void typeText(const std::string& text);
  void tapClearButton();
  void pressReturnKey();

  void touchesEnded(const Touches& t) override;
  std::string dumpDetails() const override;

 private:
  std::string text_, placeholder_;
  Font font_ = Font::standard();
  Color color_ = Color::black();
  int alignment_ = 0;
  int border_ = kBorderNone;
  bool secure_ = false;
  bool editing_ = false;
  TextFieldDelegate* delegate_ = nullptr;
};

}  // namespace ui
