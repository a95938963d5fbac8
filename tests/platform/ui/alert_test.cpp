// Alerts and action sheets: button numbers, delegate order, the layer's touches, geometry.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/alert_view.h"
#include "platform/ui/label.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/window.h"
#include "ui_test_env.h"

namespace {

using ui::Rect;

// Runs alerts and action sheets in a key window and compares the delegate calls, logged as text,
// with the expected order. Recorder stands in for both delegates, and AlertEnv supplies the test
// environment, the window and the driver that taps. Calls arrive inside show() and the button
// press, so the log can be read right after without moving the clock. The remaining tests cover
// stacked alerts, the height sums and an alert whose background image is spread over the screen.
class Recorder : public ui::AlertViewDelegate, public ui::ActionSheetDelegate {
 public:
  void willPresentAlertView(ui::AlertView& a) override {
    log.push_back("will present");
    // The background image view is there already; spread it over the screen as the lock does.
    for (const auto& s : a.subviews())
      if (auto* iv = dynamic_cast<ui::ImageView*>(s.get()); iv && spread) {
        // The frame is relative to the alert, which stands at (370, 214) on screen, so the
        // negative origin brings the image to (0, 0) in the window.
        iv->setFrame(Rect(-370, -214, 1024, 788));
        iv->setUserInteractionEnabled(true);
        // A plain pointer into the alert's subviews; it doesn't keep the image alive, so the alert
        // must outlive its use.
        lock_image = iv;
      }
  }
  void didPresentAlertView(ui::AlertView&) override { log.push_back("did present"); }
  void alertViewClickedButtonAtIndex(ui::AlertView&, int i) override { log.push_back("clicked " + std::to_string(i)); }
  void alertViewWillDismissWithButtonIndex(ui::AlertView&, int i) override {
    log.push_back("will dismiss " + std::to_string(i));
  }
  // Logs the tag as well, so an alert without one shows up as tag 0.
  void alertViewDidDismissWithButtonIndex(ui::AlertView& a, int i) override {
    log.push_back("did dismiss " + std::to_string(i) + " tag " + std::to_string(a.tag()));
  }
  void actionSheetClickedButtonAtIndex(ui::ActionSheet&, int i) override {
    log.push_back("sheet clicked " + std::to_string(i));
  }
  void actionSheetDidDismissWithButtonIndex(ui::ActionSheet&, int i) override {
    log.push_back("sheet did dismiss " + std::to_string(i));
  }
  std::vector<std::string> log;
  bool spread = false;
  ui::ImageView* lock_image = nullptr;
};

using Log = std::vector<std::string>;

struct AlertEnv {
  // Members are built in the order they are declared, so env is set up before the window and is
  // torn down after it.
  AlertEnv() : window(std::make_shared<ui::Window>()) { window->makeKeyAndVisible(); }
  uitest::UiEnv env;
  std::shared_ptr<ui::Window> window;
  ui::Driver driver;
};

TEST(AlertView, ButtonsAndDelegateOrder) {
  AlertEnv e;
  Recorder r;
  std::string cancel = "取消";
  auto a = ui::AlertView::make("", "该格式暂不支持在线打开", &r, &cancel, {"打开", "取回"});
  a->setTag(1);
  // The cancel button comes first: it has index 0, and the two other titles follow as 1 and 2.
  EXPECT_EQ(a->numberOfButtons(), 3);
  EXPECT_EQ(a->cancelButtonIndex(), 0);
  EXPECT_EQ(a->buttonTitleAtIndex(2), "取回");
  a->show();
  EXPECT_EQ(r.log, (Log{"will present", "did present"}));
  EXPECT_TRUE(a->isVisible());
  EXPECT_EQ(a->frame().width(), 284);
  ASSERT_TRUE(e.driver.pressAlertButton(1));
  EXPECT_EQ(r.log, (Log{"will present", "did present", "clicked 1", "will dismiss 1", "did dismiss 1 tag 1"}));
  EXPECT_TRUE(e.window->alerts().empty());
  EXPECT_FALSE(e.driver.pressAlertButton(0)) << "no alert left";

  r.log.clear();
  // Without a cancel title the cancel index is -1 and the first other button takes index 0.
  auto b = ui::AlertView::make("提示", "请求超时！", &r, nullptr, {"确定"});
  EXPECT_EQ(b->cancelButtonIndex(), -1);
  b->show();
  // Dismissal from code leaves out the "clicked" call that a pressed button makes; the two dismiss
  // calls stay.
  b->dismissWithClickedButtonIndex(0, true);
  EXPECT_EQ(r.log, (Log{"will present", "did present", "will dismiss 0", "did dismiss 0 tag 0"}));
}

TEST(AlertView, TheNewerAlertTakesTheTouch) {
  AlertEnv e;
  Recorder first, second;
  std::string ok = "确定";
  auto a = ui::AlertView::make("one", "", &first, &ok);
  auto b = ui::AlertView::make("two", "", &second, &ok);
  a->show();
  b->show();
  ASSERT_EQ(e.window->alerts().size(), 2u);
  // The buttons of the two lie at the same place; a tap there reaches the newer one only.
  ASSERT_TRUE(e.driver.tap(a->buttonAtIndex(0)));
  EXPECT_EQ(second.log.back(), "did dismiss 0 tag 0");
  EXPECT_EQ(first.log, (Log{"will present", "did present"}));
  // A tap beside every button is taken by the alert and does nothing.
  auto behind = std::make_shared<ui::Button>(Rect(0, 0, 50, 50));
  int behind_taps = 0;
  behind->addTarget(nullptr, ui::kEventTouchUpInside, [&](ui::Control&, const ui::Touch*) { ++behind_taps; });
  e.window->addSubview(behind);
  // The tap counts as delivered because the alert takes it, yet the button under that point stays
  // untouched.
  EXPECT_TRUE(e.driver.tapAt({25, 25}));
  EXPECT_EQ(behind_taps, 0);
  // Closes the older alert, the last one up, after which the same tap reaches the button.
  e.driver.pressAlertButton(0);
  EXPECT_TRUE(e.driver.tapAt({25, 25}));
  EXPECT_EQ(behind_taps, 1);
}

TEST(AlertView, HeightGrowsWithItsTexts) {
  // The sum fits two title lines (42), a gap of 8, thirteen message lines (260) and two margins of
  // 15: 340. Twelve line breaks make thirteen lines, and without buttons the button row and its
  // gap fall away.
  EXPECT_EQ(ui::AlertView::heightFor("\n", std::string(12, '\n'), 0), 340);
  EXPECT_EQ(ui::AlertView::heightFor("提示", "", 1), 15 + 21 + 12 + 44 + 15);
  // Two buttons share one row of 44, giving 135.
  EXPECT_EQ(ui::AlertView::heightFor("a", "b", 2), 15 + 21 + 8 + 20 + 12 + 44 + 15);
  // Three buttons are stacked: 3 rows of 44 with 2 gaps of 8, giving 239.
  EXPECT_EQ(ui::AlertView::heightFor("a", "b", 3), 15 + 21 + 8 + 20 + 12 + 3 * 44 + 2 * 8 + 15);
}

TEST(AlertView, TheLockCoversTheInterface) {
  AlertEnv e;
  Recorder r;
  // Must be set before show(), because willPresentAlertView reads it during that call.
  r.spread = true;
  auto lock = ui::AlertView::make("\n", std::string(12, '\n'), &r, nullptr);
  lock->show();
  // Centred on a 1024 by 768 screen: (1024 - 284) / 2 = 370 and (768 - 340) / 2 = 214.
  EXPECT_EQ(lock->frame(), Rect(370, 214, 284, 340));
  EXPECT_EQ(lock->bounds(), Rect(0, 0, 284, 340));
  ASSERT_NE(r.lock_image, nullptr);
  EXPECT_EQ(r.lock_image->convertRectTo(r.lock_image->bounds(), nullptr), Rect(0, 0, 1024, 788));
  // A key on the cover, far outside the alert's own box, takes its tap.
  auto key = std::make_shared<ui::Button>(Rect(28, 260, 106, 54));
  int presses = 0;
  key->addTarget(nullptr, ui::kEventTouchDown, [&](ui::Control&, const ui::Touch*) { ++presses; });
  r.lock_image->addSubview(key);
  // The key lies left of x = 370, so the touch must find a subview outside the alert's own bounds.
  ASSERT_TRUE(e.driver.touchDown(key.get()));
  e.driver.touchUp();
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(key->convertPointTo({0, 0}, nullptr), (ui::Point{28, 260}));
}

TEST(ActionSheet, DestructiveFirstCancelLast) {
  AlertEnv e;
  Recorder r;
  std::string cancel = "取消", destroy = "清除历史记录";
  auto host = ui::View::make(Rect(0, 0, 320, 360));
  e.window->addSubview(host);
  // The cancel title is passed before the destructive one, but the buttons are numbered the other
  // way round: destructive 0, cancel 1.
  auto s = std::make_shared<ui::ActionSheet>("", &r, &cancel, &destroy);
  EXPECT_EQ(s->destructiveButtonIndex(), 0);
  EXPECT_EQ(s->cancelButtonIndex(), 1);
  s->showInView(host.get());
  ASSERT_TRUE(e.driver.tap(s->buttonAtIndex(0)));
  EXPECT_EQ(r.log, (Log{"sheet clicked 0", "sheet did dismiss 0"}));
  EXPECT_TRUE(e.window->alerts().empty());
}

}  // namespace
