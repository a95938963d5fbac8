/*
 * Builds alerts and action sheets on a shared button panel that handles presentation, presses and
 * dismissal. Showing one runs its layout, which sizes the frame and creates the button views from
 * the stored titles, and then puts it on the window's alert layer. A press travels from the button
 * through the panel to the delegate and ends in the same dismissal path that code can call
 * directly. The visible flag gates this sequence, and a shared pointer must own the panel, because
 * presenting and dismissing take references to it.
 */
#include "platform/ui/alert_view.h"

#include "platform/ui/screen.h"
#include "platform/ui/window.h"

namespace ui {

namespace {
const Font kTitleFont = Font::boldSystem(17);
const Font kMessageFont = Font::system(16);
constexpr double kMargin = 15, kButtonHeight = 44, kRowGap = 8;

// Up to two buttons share one row and more are stacked: 2 gives 1 row, 3 gives 3 rows.
int rowsFor(int buttons) { return buttons == 0 ? 0 : buttons <= 2 ? 1 : buttons; }
}  // namespace

// ---- ButtonPanel ----

int ButtonPanel::addButtonWithTitle(const std::string& title) {
  // Only the title is stored here; its view appears at the next layout. The returned index is the
  // one later passed to the delegate.
  titles_.push_back(title);
  return static_cast<int>(titles_.size()) - 1;
}

std::string ButtonPanel::buttonTitleAtIndex(int i) const {
  return i >= 0 && i < numberOfButtons() ? titles_[static_cast<size_t>(i)] : std::string();
}

// Bounded by the views and not by the titles, so it returns null for every index until the first
// layout.
Button* ButtonPanel::buttonAtIndex(int i) const {
  return i >= 0 && i < static_cast<int>(buttons_.size()) ? buttons_[static_cast<size_t>(i)].get() : nullptr;
}

void ButtonPanel::makeButtons(double x, double y, double width, double row_width, bool one_row) {
  // Layout can run again while the panel is shown, so the old buttons are taken off first;
  // otherwise they would remain beneath the new ones.
  for (auto& b : buttons_) b->removeFromSuperview();
  buttons_.clear();
  int n = numberOfButtons();
  for (int i = 0; i < n; ++i) {
    Rect f;
    if (one_row) {
      // An alert passes a row width of 262, so two buttons get (262 - 8) / 2 = 127 points each, at
      // x = 11 and 11 + 135 = 146.
      double w = (row_width - (n - 1) * kRowGap) / n;
      f = Rect(x + i * (w + kRowGap), y, w, kButtonHeight);
    } else {
      f = Rect(x, y + i * (kButtonHeight + kRowGap), width, kButtonHeight);
    }
    auto b = std::make_shared<Button>(f, kButtonTypeRoundedRect);
    b->setTitle(titles_[static_cast<size_t>(i)], kStateNormal);
    b->setIdentifier("button" + std::to_string(i));
    // The panel owns its buttons, so the handler captures a plain pointer; a shared one would form
    // a cycle and keep both alive.
    b->addTarget(this, kEventTouchUpInside, [this, i](Control&, const Touch*) { pressButton(i); });
    buttons_.push_back(b);
    addSubview(b);
  }
}

void ButtonPanel::present(Window* w) {
  // Without a window, or when already shown, nothing happens and the delegate gets no call.
  if (!w || visible_) return;
  // Layout comes first so that the delegate can read the frame and the buttons in will-present.
  // The visible flag is still false at that point, so a dismissal from that call is ignored.
  layout();
  notifyWillPresent();
  visible_ = true;
  w->addAlert(shared_from_this());
  notifyDidPresent();
}

void ButtonPanel::pressButton(int index) {
  if (!visible_) return;
  // The delegate may drop its reference and the layer drops its own on removal, so this one keeps
  // the panel alive until the method ends.
  ViewRef keep = shared_from_this();
  notifyClicked(index);
  // If the clicked handler has already dismissed the panel, this returns at once and the dismiss
  // calls are not sent twice.
  dismissWithClickedButtonIndex(index, true);
}

void ButtonPanel::dismissWithClickedButtonIndex(int index, bool) {
  if (!visible_) return;
  ViewRef keep = shared_from_this();
  notifyWillDismiss(index);
  // Cleared before did-dismiss, so the delegate may show the same panel again from that call.
  visible_ = false;
  if (Window* w = window()) w->removeAlert(this);
  notifyDidDismiss(index);
}

View* ButtonPanel::hitTest(Point p) {
  // The panel's subviews may reach beyond its bounds (a cover laid over the whole screen):
  // they are searched wherever the point lies, and the panel takes what they do not.
  if (isHidden()) return nullptr;
  // Later subviews lie in front, so the search runs backwards and the frontmost hit wins.
  for (auto it = subviews().rbegin(); it != subviews().rend(); ++it) {
    ViewRef s = *it;
    if (View* hit = s->hitTest(s->convertPointFrom(p, this))) return hit;
  }
  return this;
}

// ---- AlertView ----

AlertView::AlertView(const std::string& title, const std::string& message, AlertViewDelegate* delegate,
                     const std::string* cancel_title, const std::vector<std::string>& other_titles)
    : title_(title), message_(message), delegate_(delegate) {
  // The cancel title is added first to get index 0. With a null cancel title its index stays -1
  // and the other buttons start at 0.
  if (cancel_title) cancel_index_ = addButtonWithTitle(*cancel_title);
  for (const auto& t : other_titles) addButtonWithTitle(t);
}

void AlertView::setTitle(const std::string& t) {
  title_ = t;
  // Before the first layout there is no label, so only the text is stored. A shown alert is laid
  // out again because the new title may need a different number of lines.
  if (title_label_) {
    title_label_->setText(t);
    if (visible_) layout();
  }
}

// Must add up the same steps as layout. One title line, one message line and two buttons give 15 +
// 21 + 8 + 20 + 12 + 44 + 15 = 135; a third button makes three rows and gives 239.
double AlertView::heightFor(const std::string& title, const std::string& message, int buttons) {
  double h = kMargin;
  if (!title.empty()) h += lineCount(title) * lineHeight(kTitleFont);
  if (!message.empty()) h += kRowGap + lineCount(message) * lineHeight(kMessageFont);
  int rows = rowsFor(buttons);
  if (rows) h += 12 + rows * kButtonHeight + (rows - 1) * kRowGap;
  return h + kMargin;
}

void AlertView::layout() {
  double h = heightFor(title_, message_, numberOfButtons());
  Rect screen = Screen::main().interfaceBounds();
  setFrame(Rect((screen.width() - kWidth) / 2, (screen.height() - h) / 2, kWidth, h));
  // The background and labels are made once and reused by later layouts. The background is added
  // first, so it lies behind the rest and front() finds it again.
  if (subviews().empty()) {
    auto bg = std::make_shared<ImageView>(Rect(0, 0, kWidth, h));
    bg->setIdentifier("background");
    addSubview(bg);
    title_label_ = std::make_shared<Label>();
    title_label_->setIdentifier("title");
    title_label_->setFont(kTitleFont);
    title_label_->setNumberOfLines(0);
    title_label_->setTextAlignment(kAlignCenter);
    title_label_->setBackgroundColor(Color::clear());
    addSubview(title_label_);
    message_label_ = std::make_shared<Label>();
    message_label_->setIdentifier("message");
    message_label_->setFont(kMessageFont);
    message_label_->setNumberOfLines(0);
    message_label_->setTextAlignment(kAlignCenter);
    message_label_->setBackgroundColor(Color::clear());
    addSubview(message_label_);
  } else {
    subviews().front()->setFrame(Rect(0, 0, kWidth, h));
  }
  // y runs down the alert. With one line each, the title starts at 15, the message at 15 + 21 + 8
  // = 44 and the buttons at 64 + 12 = 76, ending at 120 with the 15 point margin below.
  double y = kMargin;
  double th = title_.empty() ? 0 : lineCount(title_) * lineHeight(kTitleFont);
  title_label_->setText(title_);
  title_label_->setFrame(Rect(12, y, kWidth - 24, th));
  y += th;
  double mh = message_.empty() ? 0 : lineCount(message_) * lineHeight(kMessageFont);
  if (!message_.empty()) y += kRowGap;
  message_label_->setText(message_);
  message_label_->setFrame(Rect(12, y, kWidth - 24, mh));
  y += mh;
  if (numberOfButtons() > 0) makeButtons(11, y + 12, kWidth - 22, kWidth - 22, numberOfButtons() <= 2);
}

void AlertView::show() { present(Window::keyWindow()); }

std::string AlertView::dumpDetails() const {
  std::string out = "title=\"" + title_ + "\"";
  if (!message_.empty()) out += " message=\"" + message_ + "\"";
  out += " tag=" + std::to_string(tag());
  return out;
}

// The delegate is optional; without one the panel still shows and dismisses. It is not owned, so
// it must outlive the alert or be reset with setDelegate.
void AlertView::notifyWillPresent() {
  if (delegate_) delegate_->willPresentAlertView(*this);
}
void AlertView::notifyDidPresent() {
  if (delegate_) delegate_->didPresentAlertView(*this);
}
void AlertView::notifyClicked(int i) {
  if (delegate_) delegate_->alertViewClickedButtonAtIndex(*this, i);
}
void AlertView::notifyWillDismiss(int i) {
  if (delegate_) delegate_->alertViewWillDismissWithButtonIndex(*this, i);
}
void AlertView::notifyDidDismiss(int i) {
  if (delegate_) delegate_->alertViewDidDismissWithButtonIndex(*this, i);
}

// ---- ActionSheet ----

ActionSheet::ActionSheet(const std::string& title, ActionSheetDelegate* delegate,
                         const std::string* cancel_title, const std::string* destructive_title,
                         const std::vector<std::string>& other_titles)
    : title_(title), delegate_(delegate) {
  // The order of these calls sets the indices: destructive 0, two others 1 and 2, cancel 3. A
  // title that is null takes no index.
  if (destructive_title) destructive_index_ = addButtonWithTitle(*destructive_title);
  for (const auto& t : other_titles) addButtonWithTitle(t);
  if (cancel_title) cancel_index_ = addButtonWithTitle(*cancel_title);
}

void ActionSheet::showInView(View* v) {
  // Set before present, because layout reads it there. The pointer is not owned, so the view must
  // still exist whenever layout runs.
  anchor_ = v;
  // A null view means the key window; a view that is in no window gives null, and present then
  // does nothing.
  present(v ? v->window() : Window::keyWindow());
}

void ActionSheet::layout() {
  double w = 272;
  int n = numberOfButtons();
  double th = title_.empty() ? 0 : lineHeight(kMessageFont) + kRowGap;
  // The title counts as a single line. With a title and three buttons the height is 30 + 28 + 132
  // + 16 = 206; the n > 0 test avoids a negative gap when there are no buttons.
  double h = 2 * kMargin + th + n * kButtonHeight + (n > 0 ? (n - 1) * kRowGap : 0);
  Rect area = Screen::main().interfaceBounds();
  // Centres on the anchor view while it is in a window, otherwise on the whole interface.
  if (anchor_ && anchor_->window()) area = anchor_->convertRectTo(anchor_->bounds(), nullptr);
  setFrame(Rect(area.midX() - w / 2, area.midY() - h / 2, w, h));
  // Sheets stack their buttons even when there are only two, unlike alerts.
  makeButtons(kMargin, kMargin + th, w - 2 * kMargin, w - 2 * kMargin, false);
}

std::string ActionSheet::dumpDetails() const { return "title=\"" + title_ + "\" tag=" + std::to_string(tag()); }

void ActionSheet::notifyWillPresent() {
  if (delegate_) delegate_->willPresentActionSheet(*this);
}
void ActionSheet::notifyDidPresent() {
  if (delegate_) delegate_->didPresentActionSheet(*this);
}
void ActionSheet::notifyClicked(int i) {
  if (delegate_) delegate_->actionSheetClickedButtonAtIndex(*this, i);
}
void ActionSheet::notifyWillDismiss(int i) {
  if (delegate_) delegate_->actionSheetWillDismissWithButtonIndex(*this, i);
}
void ActionSheet::notifyDidDismiss(int i) {
  if (delegate_) delegate_->actionSheetDidDismissWithButtonIndex(*this, i);
}

}  // namespace ui
