/*
 * Gives a text field its focus, typing and dump behaviour. The window holds which responder has
 * focus, and the field adds its own editing flag. Gaining or losing focus runs from the delegate's
 * veto through the window to the delegate's did call, the control events and the keyboard
 * notifications. Typed characters pass the delegate one by one before they are appended.
 */
#include "platform/ui/text_field.h"

#include "platform/ui/notification_center.h"
#include "platform/ui/ui_text.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

// Will and did go out back to back, without waiting out the 0.3 duration. Showing reports a frame
// moving from x = -352 to x = 0; hiding swaps the two.
void postKeyboard(bool show) {
  Rect shown(0, 0, kKeyboardHeight, 1024);
  Rect hidden(-kKeyboardHeight, 0, kKeyboardHeight, 1024);
  std::map<std::string, std::any> info{
      {kKeyboardFrameBeginKey, show ? hidden : shown},
      {kKeyboardFrameEndKey, show ? shown : hidden},
      {kKeyboardDurationKey, 0.3},
  };
  auto& nc = NotificationCenter::defaultCenter();
  nc.post(show ? kKeyboardWillShowNotification : kKeyboardWillHideNotification, nullptr, info);
  nc.post(show ? kKeyboardDidShowNotification : kKeyboardDidHideNotification, nullptr, info);
}

}  // namespace

// Takes the dying field out of the window's focus without asking the delegate or posting keyboard
// notifications here.
TextField::~TextField() {
  if (Window* w = window(); w && w != static_cast<View*>(this)) w->clearFirstResponder(this);
}

bool TextField::isFirstResponder() const {
  Window* w = window();
  return w && w->firstResponder() == this;
}

bool TextField::becomeFirstResponder() {
  Window* w = window();
  if (!w || !isEnabled()) return false;
  // A field already focused reports success without repeating the events.
  if (isFirstResponder()) return true;
  if (delegate_ && !delegate_->textFieldShouldBeginEditing(*this)) return false;
  if (!w->setFirstResponder(this)) return false;
  // Set before the callbacks, so they already see isEditing() as true.
  editing_ = true;
  if (delegate_) delegate_->textFieldDidBeginEditing(*this);
  sendActionsForControlEvents(kEventEditingDidBegin);
  postKeyboard(true);
  return true;
}

bool TextField::resignFirstResponder() {
  if (!isFirstResponder()) return true;
  if (delegate_ && !delegate_->textFieldShouldEndEditing(*this)) return false;
  editing_ = false;
  window()->clearFirstResponder(this);
  if (delegate_) delegate_->textFieldDidEndEditing(*this);
  sendActionsForControlEvents(kEventEditingDidEnd);
  postKeyboard(false);
  return true;
}

void TextField::typeText(const std::string& text) {
  for (char32_t cp : codePoints(text)) {
    std::string ch = utf8FromCodePoint(cp);
    // Recomputed for each character: after "a", an emoji of two UTF-16 units is offered at 1 and
    // the next character at 3. A refused character is skipped and the rest still tried.
    TextRange at{utf16Length(text_), 0};
    if (delegate_ && !delegate_->shouldChangeCharacters(*this, at, ch)) continue;
    text_ += ch;
    sendActionsForControlEvents(kEventEditingChanged);
    NotificationCenter::defaultCenter().post(kTextFieldTextDidChangeNotification, this);
  }
}

void TextField::tapClearButton() {
  if (delegate_ && !delegate_->textFieldShouldClear(*this)) return;
  text_.clear();
  sendActionsForControlEvents(kEventEditingChanged);
}

void TextField::pressReturnKey() {
  bool ok = delegate_ ? delegate_->textFieldShouldReturn(*this) : true;
  if (ok) sendActionsForControlEvents(kEventEditingDidEndOnExit);
}

void TextField::touchesEnded(const Touches& t) {
  Control::touchesEnded(t);
  if (isEnabled()) becomeFirstResponder();
}

std::string TextField::dumpDetails() const {
  std::string out;
  // Secure text shows one star per UTF-16 unit, so its content stays out of the dump.
  if (!text_.empty()) out = "text=\"" + (secure_ ? std::string(utf16Length(text_), '*') : text_) + "\"";
  else if (!placeholder_.empty()) out = "placeholder=\"" + placeholder_ + "\"";
  if (isFirstResponder()) out += out.empty() ? "focused" : " focused";
  return out;
}

}  // namespace ui
