// Controls: the text metric, buttons, switches, text fields with the keyboard notifications,
// activity indicators.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/control.h"
#include "platform/ui/label.h"
#include "platform/ui/notification_center.h"
#include "platform/ui/text_field.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/widgets.h"
#include "platform/ui/window.h"
#include "ui_test_env.h"

namespace {

using ui::Rect;

// Builds views in memory, drives most of them with simulated touches and keys from ui::Driver, and
// compares the state and the callbacks that follow. Tests that need touch or focus first make a
// UiEnv and a key window, then add the control to that window. Callbacks append to plain vectors,
// so one comparison checks the order of calls as well as their number. KeyboardLog listens at the
// shared notification center and FieldLog acts as the fields' delegate; the text field test reads
// both to follow one change of focus from two sides.
TEST(TextMetric, SizesByTheFixedRule) {
  struct Case {
    // Heights follow 1.2 x the font size, rounded up: 17 gives 20.4 and so 21, 13 gives 15.6 and
    // so 16. Wide characters count a full font size in width, the others 0.55 of it.
    const char* text;
    ui::Font font;
    double width, height;
  } cases[] = {
      // 7 CJK at 17 + 7 others at 0.55 x 17 = 119 + 65.45, rounded up.
      {"请更新Zorvan离线下载!", ui::Font::standard(), 185, 21},
      {"abc", ui::Font::system(10), 17, 12},  // 16.5 -> 17; ceil(12.0)
      {"ＡＢ", ui::Font::system(13), 26, 16},  // full-width forms
      {"\ue000", ui::Font::system(10), 10, 12},  // private use
      {"", ui::Font::standard(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The 100 x 100 start is larger or smaller than the results, so a sizeToFit that did nothing
    // would fail in every case; the origin has to stay at 0, 0.
    auto l = std::make_shared<ui::Label>(Rect(0, 0, 100, 100));
    l->setText(c.text);
    l->setFont(c.font);
    l->sizeToFit();
    EXPECT_EQ(l->frame(), Rect(0, 0, c.width, c.height));
  }
  // The longest line sets the width and the lines add up in height: 4 x 0.55 x 20 = 44, and 2 x 24
  // = 48.
  EXPECT_EQ(ui::textSize("ab\nabcd", ui::Font::system(20)), (ui::Size{44, 48}));
  EXPECT_FALSE(ui::Label().isUserInteractionEnabled());
  EXPECT_FALSE(ui::ImageView().isUserInteractionEnabled());
}

TEST(Button, ShowsItsHighlightedImageOnlyWhileTouched) {
  uitest::UiEnv env;
  auto window = std::make_shared<ui::Window>();
  window->makeKeyAndVisible();
  // The length 19 is passed because the bytes contain zeros, at which a plain C string would end.
  // The two pictures differ in width, 1 and 2.
  auto normal = ui::Image::fromData(std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00\x2c\x00\x00\x00\x00\x3b", 19), "up");
  auto pressed = ui::Image::fromData(std::string("GIF89a\x02\x00\x01\x00\x00\x00\x00\x2c\x00\x00\x00\x00\x3b", 19), "down");
  ASSERT_TRUE(normal && pressed);
  auto b = std::make_shared<ui::Button>(Rect(10, 10, 60, 60));
  b->setImage(normal, ui::kStateNormal);
  b->setImage(pressed, ui::kStateHighlighted);
  window->addSubview(b);
  std::vector<std::string> events;
  // The first argument is just the key under which the action is kept; removeTarget(this) below
  // drops both actions by it.
  b->addTarget(this, ui::kEventTouchDown, [&](ui::Control&, const ui::Touch* t) {
    events.push_back(t ? "down" : "down?");
  });
  b->addTarget(this, ui::kEventTouchUpInside, [&](ui::Control& sender, const ui::Touch*) {
    events.push_back(&sender == b.get() ? "up inside" : "?");
  });
  ui::Driver d;
  EXPECT_EQ(b->currentImage(), normal);
  // The press is split into touchDown and touchUp, since a tap would be over before the
  // highlighted image could be read.
  ASSERT_TRUE(d.touchDown(b.get()));
  EXPECT_EQ(b->currentImage(), pressed);
  ASSERT_TRUE(d.touchUp());
  EXPECT_EQ(b->currentImage(), normal);
  EXPECT_EQ(events, (std::vector<std::string>{"down", "up inside"}));
  b->setEnabled(false);
  EXPECT_TRUE(d.tap(b.get())) << "a disabled control takes the touch";
  // The tap on the disabled button is consumed, but the count stays at the two events of the first
  // press.
  EXPECT_EQ(events.size(), 2u);
  b->setEnabled(true);
  b->setSelected(true);
  b->setTitle("go", ui::kStateNormal);
  b->setTitle("went", ui::kStateSelected);
  EXPECT_EQ(b->currentTitle(), "went");
  // The button is selected here and has a title for that state but no image, so the two lookups
  // end differently.
  EXPECT_EQ(b->currentImage(), normal) << "an unset state falls back to normal";
  b->removeTarget(this);
  // One removal has to clear the touch-down and the touch-up registrations alike, hence the count
  // over all events.
  EXPECT_EQ(b->actionCount(ui::kEventAllEvents), 0);
}

TEST(Switch, FlipsOnATapAndSendsValueChanged) {
  uitest::UiEnv env;
  auto window = std::make_shared<ui::Window>();
  window->makeKeyAndVisible();
  auto s = std::make_shared<ui::Switch>();
  window->addSubview(s);
  int changes = 0;
  s->addTarget(nullptr, ui::kEventValueChanged, [&](ui::Control&, const ui::Touch*) { ++changes; });
  // Setting the value from code is silent; the tap below is what sends the event, and it turns the
  // switch from on to off.
  s->setOn(true);
  EXPECT_EQ(changes, 0);
  ui::Driver().tap(s.get());
  EXPECT_FALSE(s->isOn());
  EXPECT_EQ(changes, 1);
}

// Every keyboard notification with its frames, in order.
struct KeyboardLog {
  // The observer is registered under this and its lambda captures this, so a KeyboardLog has to
  // stay at one address while it listens.
  KeyboardLog() {
    for (const char* n : {ui::kKeyboardWillShowNotification, ui::kKeyboardWillHideNotification})
      ui::NotificationCenter::defaultCenter().addObserver(this, n, [this](const ui::Notification& note) {
        entries.push_back({note.name, note.info<Rect>(ui::kKeyboardFrameBeginKey),
                           note.info<Rect>(ui::kKeyboardFrameEndKey)});
      });
  }
  // Without the removal the center would keep calling a lambda that points to a destroyed log.
  ~KeyboardLog() { ui::NotificationCenter::defaultCenter().removeObserver(this); }
  struct Entry {
    std::string name;
    Rect begin, end;
  };
  std::vector<Entry> entries;
};

class FieldLog : public ui::TextFieldDelegate {
 public:
  void textFieldDidBeginEditing(ui::TextField& f) override { log.push_back("begin " + f.identifier()); }
  void textFieldDidEndEditing(ui::TextField& f) override { log.push_back("end " + f.identifier()); }
  // Logs before deciding, so a refused character still shows in the log. Returning false for "x"
  // keeps that character out of the text.
  bool shouldChangeCharacters(ui::TextField& f, ui::TextRange r, const std::string& s) override {
    log.push_back("change " + f.identifier() + " at " + std::to_string(r.location) + " " + s);
    return s != "x";
  }
  bool textFieldShouldClear(ui::TextField& f) override {
    log.push_back("clear " + f.identifier());
    return true;
  }
  // The entry is written before the focus is given up, because resigning calls
  // textFieldDidEndEditing at once and "return" has to come before "end".
  bool textFieldShouldReturn(ui::TextField& f) override {
    log.push_back("return " + f.identifier());
    f.resignFirstResponder();
    return true;
  }
  std::vector<std::string> log;
};

TEST(TextField, FocusMovesTheKeyboardAndCallsTheDelegate) {
  uitest::UiEnv env;
  auto window = std::make_shared<ui::Window>();
  window->makeKeyAndVisible();
  KeyboardLog kb;
  FieldLog fl;
  auto a = std::make_shared<ui::TextField>(Rect(10, 10, 200, 30));
  auto b = std::make_shared<ui::TextField>(Rect(10, 50, 200, 30));
  a->setIdentifier("a");
  b->setIdentifier("b");
  a->setDelegate(&fl);
  b->setDelegate(&fl);
  // Asked before addSubview on purpose: the same call on b succeeds further down, once it has a
  // window.
  EXPECT_FALSE(a->becomeFirstResponder()) << "not in a window";
  window->addSubview(a);
  window->addSubview(b);
  EXPECT_FALSE(ui::View().becomeFirstResponder()) << "only a text field can";
  ui::Driver d;
  ASSERT_TRUE(d.tap(a.get()));
  EXPECT_EQ(window->firstResponder(), a.get());
  ASSERT_EQ(kb.entries.size(), 1u);
  EXPECT_EQ(kb.entries[0].name, ui::kKeyboardWillShowNotification);
  // The keyboard starts one full width outside the left edge, x = -352, and ends at x = 0. Hiding
  // ends at the frame from which showing began.
  EXPECT_EQ(kb.entries[0].begin, Rect(-352, 0, 352, 1024));
  EXPECT_EQ(kb.entries[0].end, Rect(0, 0, 352, 1024));
  // Characters go to the delegate one by one. 中 goes in at 0, x is refused at 1, and y is then
  // offered at 1 again. Locations count characters, not bytes: 中 takes three bytes in UTF-8 but
  // moves the location by one.
  d.type(a.get(), "中xy");
  EXPECT_EQ(a->text(), "中y");
  // Moving the focus straight from a to b posts a hide and then a show, which takes the log from
  // one entry to three.
  ASSERT_TRUE(b->becomeFirstResponder());
  ASSERT_EQ(kb.entries.size(), 3u);
  EXPECT_EQ(kb.entries[1].name, ui::kKeyboardWillHideNotification);
  EXPECT_EQ(kb.entries[1].end, Rect(-352, 0, 352, 1024));
  EXPECT_EQ(kb.entries[2].name, ui::kKeyboardWillShowNotification);
  d.clear(b.get());
  d.pressReturn(b.get());
  EXPECT_EQ(window->firstResponder(), nullptr);
  // "end a" comes before "begin b": the old field finishes editing before the new one starts. The
  // refused x leaves an entry too.
  EXPECT_EQ(fl.log, (std::vector<std::string>{"begin a", "change a at 0 中", "change a at 1 x",
                                              "change a at 1 y", "end a", "begin b", "clear b",
                                              "return b", "end b"}));
  // Focus is taken again so that the removal below has something to give up.
  ASSERT_TRUE(a->becomeFirstResponder());
  a->removeFromSuperview();
  EXPECT_EQ(window->firstResponder(), nullptr) << "a field that leaves its window resigns";
  EXPECT_FALSE(a->isEditing());
}

TEST(ActivityIndicator, HidesWhenStopped) {
  ui::ActivityIndicatorView large(ui::kActivityWhiteLarge);
  // The size comes from the style alone, as no frame was given.
  EXPECT_EQ(large.frame().size, (ui::Size{37, 37}));
  EXPECT_TRUE(large.isHidden());
  large.startAnimating();
  EXPECT_FALSE(large.isHidden());
  large.stopAnimating();
  EXPECT_TRUE(large.isHidden());
}

}  // namespace
