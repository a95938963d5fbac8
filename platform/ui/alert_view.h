// Alert views and action sheets of the stand-in UI.
//
// Both lie on the key window's alert layer, above everything else, the newest on top; while
// one is shown it takes every touch (a touch that hits none of its buttons does nothing).
//
// Alert: title, message, tag, delegate; the cancel button is index 0 and the other buttons
// follow in order. The alert is 284 points wide and centred in the interface; its height grows
// with its texts: 15 + title lines x 21 (+ 8 + message lines x 20 when there is a message)
// (+ 12 + button rows x 44 + 8 between rows) + 15, one row for up to two buttons, else a row
// each. Its subviews, back to front: a background image view filling the alert, the title and
// message labels, the buttons. Showing it: the subviews and the frame are made, the delegate
// gets will-present, the alert goes on the layer, the delegate gets did-present; show returns
// with the bounds set. A button pressed: clicked, will-dismiss, the alert leaves, did-dismiss;
// dismissWithClickedButtonIndex from code sends the two dismiss calls only.
//
// Action sheet: shown in a view; the destructive button is index 0, the others follow, the
// cancel button is last; the same delegate order.
//
// Threads: main thread only. The delegate is not owned; the layer holds a shown alert.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/control.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

namespace ui {

class AlertView;
class ActionSheet;

class AlertViewDelegate {
 public:
  virtual ~AlertViewDelegate() = default;
  virtual void willPresentAlertView(AlertView&) {}
  virtual void didPresentAlertView(AlertView&) {}
  virtual void alertViewClickedButtonAtIndex(AlertView&, int /*index*/) {}
  virtual void alertViewWillDismissWithButtonIndex(AlertView&, int /*index*/) {}
  virtual void alertViewDidDismissWithButtonIndex(AlertView&, int /*index*/) {}
};

class ActionSheetDelegate {
 public:
  virtual ~ActionSheetDelegate() = default;
  virtual void willPresentActionSheet(ActionSheet&) {}
  virtual void didPresentActionSheet(ActionSheet&) {}
  virtual void actionSheetClickedButtonAtIndex(ActionSheet&, int /*index*/) {}
  virtual void actionSheetWillDismissWithButtonIndex(ActionSheet&, int /*index*/) {}
  virtual void actionSheetDidDismissWithButtonIndex(ActionSheet&, int /*index*/) {}
};

// What alerts and sheets share: the button list, the layer and the press and dismiss order.
class ButtonPanel : public View {
 public:
  int addButtonWithTitle(const std::string& title);
  int numberOfButtons() const { return static_cast<int>(titles_.size()); }
  std::string buttonTitleAtIndex(int i) const;
  int cancelButtonIndex() const { return cancel_index_; }
  bool isVisible() const { return visible_; }
  // The button views once shown, by index.
  Button* buttonAtIndex(int i) const;

  // A user's press of button i: clicked, will dismiss, leave the layer, did dismiss.
  void pressButton(int index);
  // From code: will dismiss, leave the layer, did dismiss.
  void dismissWithClickedButtonIndex(int index, bool animated);

  View* hitTest(Point p) override;

 protected:
  void present(Window* w);
  virtual void layout() = 0;
  virtual void notifyWillPresent() = 0;
  virtual void notifyDidPresent() = 0;
  virtual void notifyClicked(int i) = 0;
  virtual void notifyWillDismiss(int i) = 0;
  virtual void notifyDidDismiss(int i) = 0;
  void makeButtons(double x, double y, double width, double row_width, bool one_row);

  std::vector<std::string> titles_;
  std::vector<std::shared_ptr<Button>> buttons_;
  int cancel_index_ = -1;
  bool visible_ = false;
};

class AlertView : public ButtonPanel {
 public:
  AlertView(const std::string& title, const std::string& message, AlertViewDelegate* delegate,
            const std::string* cancel_title, const std::vector<std::string>& other_titles = {});
  static std::shared_ptr<AlertView> make(const std::string& title, const std::string& message,
                                         AlertViewDelegate* delegate,
                                         const std::string* cancel_title,
                                         const std::vector<std::string>& other_titles = {}) {
    return std::make_shared<AlertView>(title, message, delegate, cancel_title, other_titles);
  }
  const char* className() const override { return "AlertView"; }

  const std::string& title() const { return title_; }
  void setTitle(const std::string& t);
  const std::string& message() const { return message_; }
  void setMessage(const std::string& m) { message_ = m; }
  AlertViewDelegate* delegate() const { return delegate_; }
  void setDelegate(AlertViewDelegate* d) { delegate_ = d; }

  // On the key window's alert layer.
  void show();
  std::string dumpDetails() const override;

  static constexpr double kWidth = 284;
  // The height the layout gives for these texts and this many buttons.
  static double heightFor(const std::string& title, const std::string& message, int buttons);

 private:
  void layout() override;
  void notifyWillPresent() override;
  void notifyDidPresent() override;
  void notifyClicked(int i) override;
  void notifyWillDismiss(int i) override;
  void notifyDidDismiss(int i) override;

  std::string title_, message_;
  AlertViewDelegate* delegate_;
  std::shared_ptr<Label> title_label_, message_label_;
};

class ActionSheet : public ButtonPanel {
 public:
  ActionSheet(const std::string& title, ActionSheetDelegate* delegate,
              const std::string* cancel_title, const std::string* destructive_title,
              const std::vector<std::string>& other_titles = {});
  const char* className() const override { return "ActionSheet"; }
  int destructiveButtonIndex() const { return destructive_index_; }
  const std::string& title() const { return title_; }
  ActionSheetDelegate* delegate() const { return delegate_; }
  // Shows the sheet over the view (on its window's alert layer), centred on it.
  void showInView(View* v);
  std::string dumpDetails() const override;

 private:
  void layout() override;
  void notifyWillPresent() override;
  void notifyDidPresent() override;
  void notifyClicked(int i) override;
  void notifyWillDismiss(int i) override;
  void notifyDidDismiss(int i) override;

  std::string title_;
  ActionSheetDelegate* delegate_;
  int destructive_index_ = -1;
  View* anchor_ = nullptr;
};

}  // namespace ui
