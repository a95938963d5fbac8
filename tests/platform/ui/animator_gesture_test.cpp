// Block and layer animations, gesture recognisers and rotation.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/animator.h"
#include "platform/ui/control.h"
#include "platform/ui/gesture.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "ui_test_env.h"

namespace {

using ui::Rect;

// Checks animations, gesture recognisers and rotation on a clock that moves only by advance(), so
// the end of an animation can be pinned to a hundredth of a second. An animated property takes its
// final value at once, while the completion, the running count and the return of touches wait for
// the clock. Gestures go through the driver, which makes the touches and reports whether anything
// took them; handlers write to a log that is compared as a whole. The rotation test uses
// controllers that differ only in the orientations they accept.
TEST(Animator, TheFinalStateHoldsAtOnceAndTheCompletionWaitsForTheClock) {
  uitest::UiEnv env;
  auto window = std::make_shared<ui::Window>();
  window->makeKeyAndVisible();
  // Starts just past the right edge of a screen 1024 wide, ready to slide in.
  auto panel = std::make_shared<ui::Button>(Rect(1024, 0, 1024, 748));
  window->addSubview(panel);
  int taps = 0, done = 0;
  panel->addTarget(nullptr, ui::kEventTouchUpInside, [&](ui::Control&, const ui::Touch*) { ++taps; });
  // Adds the flag itself, so done counts only completions that report true.
  ui::Animator::animate(0.4, 0, ui::kCurveEaseIn, [&] { panel->setFrame(Rect(0, 0, 1024, 748)); },
                        [&](bool finished) { done += finished; });
  EXPECT_EQ(panel->frame(), Rect(0, 0, 1024, 748));
  EXPECT_TRUE(panel->isAnimating());
  ui::Driver d;
  d.tap(panel.get());
  EXPECT_EQ(taps, 0) << "touches are off while it moves";
  // 0.39 leaves the animation just short of its 0.4 seconds; the next 0.01 completes it.
  env.advance(0.39);
  EXPECT_EQ(done, 0);
  env.advance(0.01);
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(panel->isAnimating());
  d.tap(panel.get());
  EXPECT_EQ(taps, 1);
  ASSERT_EQ(ui::Animator::history().size(), 1u);
  const auto& rec = *ui::Animator::history()[0];
  EXPECT_EQ(rec.duration, 0.4);
  EXPECT_EQ(rec.curve, ui::kCurveEaseIn);
  // The record names the panel though it was not passed to animate(): it was picked up from the
  // change made inside the block.
  EXPECT_EQ(rec.views, (std::vector<const ui::View*>{panel.get()}));
  EXPECT_TRUE(rec.finished);
}

TEST(Animator, BeginAndCommitWithATransitionAndADelay) {
  uitest::UiEnv env;
  auto w = std::make_shared<ui::Window>();
  auto v = ui::View::make();
  w->addSubview(v);
  bool stopped = false;
  // The settings and the alpha change belong to this animation because they come between begin and
  // commit.
  ui::Animator::beginAnimations("Switch View");
  ui::Animator::setAnimationDuration(0.75);
  ui::Animator::setAnimationDelay(0.25);
  ui::Animator::setAnimationCurve(ui::kCurveEaseIn);
  ui::Animator::setAnimationTransition(ui::kTransitionCurlUp, w.get());
  ui::Animator::setAnimationDidStop([&](bool) { stopped = true; });
  v->setAlpha(0.5);
  ui::Animator::commitAnimations();
  // The new value holds at once, although the delay hasn't run out.
  EXPECT_EQ(v->alpha(), 0.5);
  EXPECT_EQ(ui::Animator::running(), 1);
  // The end comes at 0.25 delay plus 0.75 duration, so 0.99 is still too early and 1.00 stops it.
  env.advance(0.99);
  EXPECT_FALSE(stopped);
  env.advance(0.01);
  EXPECT_TRUE(stopped);
  const auto& rec = *ui::Animator::history().back();
  EXPECT_EQ(rec.name, "Switch View");
  EXPECT_EQ(rec.transition, ui::kTransitionCurlUp);
  // The transition is recorded for the window, not for the view whose alpha changed.
  EXPECT_EQ(rec.transitionView, w.get());
  EXPECT_EQ(ui::Animator::running(), 0);
}

TEST(Layer, AKeyedAnimationReplacesItsKeys) {
  ui::View v;
  auto wiggle = ui::LayerAnimation::basic("transform", ui::AffineTransform::rotation(-0.03),
                                          ui::AffineTransform::rotation(0.03), 0.1);
  wiggle.repeatCount = 100000;
  wiggle.autoreverses = true;
  v.layer().addAnimation(wiggle, "wiggle");
  v.layer().addAnimation(ui::LayerAnimation::transition("fade", 0.5), "Fade");
  // The second "Fade" takes the place of the first, so its duration reads 1.0 and two keys remain.
  // The history still counts all three additions.
  v.layer().addAnimation(ui::LayerAnimation::transition("fade", 1.0), "Fade");
  ASSERT_NE(v.layer().animationForKey("Fade"), nullptr);
  EXPECT_EQ(v.layer().animationForKey("Fade")->duration, 1.0);
  // "Fade" is listed ahead of "wiggle" although it was added later.
  EXPECT_EQ(v.layer().animationKeys(), (std::vector<std::string>{"Fade", "wiggle"}));
  EXPECT_EQ(v.layer().history().size(), 3u);
  v.layer().removeAnimation("wiggle");
  EXPECT_EQ(v.layer().animationForKey("wiggle"), nullptr);
}

TEST(Gestures, SwipeLongPressPinchAndPan) {
  uitest::UiEnv env;
  auto window = std::make_shared<ui::Window>();
  window->makeKeyAndVisible();
  auto page = ui::View::make(Rect(0, 0, 1024, 768));
  auto child = ui::View::make(Rect(100, 100, 100, 100));
  window->addSubview(page);
  page->addSubview(child);
  std::vector<std::string> log;
  auto left = ui::makeGesture<ui::SwipeGestureRecognizer>(nullptr, [&](ui::GestureRecognizer&) { log.push_back("left"); });
  // The right recogniser keeps its default direction; the log later shows that it doesn't answer a
  // left swipe.
  left->direction = ui::kSwipeLeft;
  auto right = ui::makeGesture<ui::SwipeGestureRecognizer>(nullptr, [&](ui::GestureRecognizer&) { log.push_back("right"); });
  page->addGestureRecognizer(right);
  page->addGestureRecognizer(left);
  auto press = ui::makeGesture<ui::LongPressGestureRecognizer>(nullptr, [&](ui::GestureRecognizer& g) {
    log.push_back("press " + std::to_string(g.state()));
  });
  child->addGestureRecognizer(press);
  // The cast holds because this handler is given to a pinch recogniser and no other.
  auto pinch = ui::makeGesture<ui::PinchGestureRecognizer>(nullptr, [&](ui::GestureRecognizer& g) {
    log.push_back("pinch " + std::to_string(g.state()) + " " +
                  std::to_string(static_cast<ui::PinchGestureRecognizer&>(g).scale));
  });
  child->addGestureRecognizer(pinch);
  auto pan = ui::makeGesture<ui::PanGestureRecognizer>(nullptr, [&](ui::GestureRecognizer& g) {
    auto t = static_cast<ui::PanGestureRecognizer&>(g).translationInView(nullptr);
    log.push_back("pan " + std::to_string(g.state()) + " " + ui::toString(t));
  });
  child->addGestureRecognizer(pan);

  ui::Driver d;
  // The swipe is made on the child but its recognisers sit on the page, so the touch must be
  // offered to the parent views too.
  EXPECT_TRUE(d.swipe(child.get(), ui::kSwipeLeft));
  // Nothing listens for an upward swipe, so the driver reports false and the log gets no entry.
  EXPECT_FALSE(d.swipe(child.get(), ui::kSwipeUp));
  EXPECT_TRUE(d.longPress(child.get()));
  EXPECT_TRUE(d.pinch(child.get(), 1.5));
  EXPECT_TRUE(d.pan(child.get(), {30, -10}));
  // The three continuous gestures report state 1 at the start, 2 on change and 3 at the end. Pinch
  // starts at scale 1 and pan at (0, 0), before either has moved.
  EXPECT_EQ(log, (std::vector<std::string>{"left", "press 1", "press 2", "press 3", "pinch 1 1.000000",
                                           "pinch 2 1.500000", "pinch 3 1.500000", "pan 1 (0, 0)",
                                           "pan 2 (30, -10)", "pan 3 (30, -10)"}));
  EXPECT_EQ(press->view(), child.get());
  // press still holds the recogniser, so it can be asked for its view after it is detached. The
  // pinch and pan recognisers left on the child don't take a long press.
  child->removeGestureRecognizer(press.get());
  EXPECT_EQ(press->view(), nullptr);
  EXPECT_FALSE(d.longPress(child.get()));
}

TEST(Gestures, ATapRecogniserTakesTheTapButNotAControlsInside) {
  uitest::UiEnv env;
  auto window = std::make_shared<ui::Window>();
  window->makeKeyAndVisible();
  auto form = ui::View::make(Rect(0, 0, 507, 549));
  auto button = std::make_shared<ui::Button>(Rect(10, 10, 80, 40));
  auto plain = ui::View::make(Rect(200, 200, 50, 50));
  window->addSubview(form);
  form->addSubview(button);
  form->addSubview(plain);
  ui::Point where;
  int taps = 0, presses = 0;
  form->addGestureRecognizer(ui::makeGesture<ui::TapGestureRecognizer>(nullptr, [&](ui::GestureRecognizer& g) {
    ++taps;
    where = g.locationInView(form.get());
  }));
  button->addTarget(nullptr, ui::kEventTouchUpInside, [&](ui::Control&, const ui::Touch*) { ++presses; });
  ui::Driver d;
  d.tap(plain.get());
  d.tap(button.get());
  // Both taps land inside the form, but the one on the button goes to the button alone, so each
  // counter ends at 1.
  EXPECT_EQ(taps, 1);
  // The middle of the plain view: 200 + 25 in both directions, with the form at the window's
  // origin.
  EXPECT_EQ(where, (ui::Point{225, 225}));
  EXPECT_EQ(presses, 1);
}

class LandscapeOnly : public ui::ViewController {
 public:
  // Accepts 3 and 4, the two landscape values, and refuses the rest.
  bool shouldAutorotateToInterfaceOrientation(int o) override { return o == 3 || o == 4; }
  void willRotateToInterfaceOrientation(int o, double) override { log.push_back("will rotate " + std::to_string(o)); }
  void didRotateFromInterfaceOrientation(int o) override { log.push_back("did rotate from " + std::to_string(o)); }
  std::vector<std::string> log;
};

// Accepts every orientation but keeps the inherited log, so a refused turn can't be put down to
// the controller.
class EveryOrientation : public LandscapeOnly {
 public:
  bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
};

TEST(Rotation, OnlyTheLandscapeOrientationsTurn) {
  uitest::UiEnv env;
  auto window = std::make_shared<ui::Window>();
  window->makeKeyAndVisible();
  auto vc = std::make_shared<LandscapeOnly>();
  window->setRootViewController(vc);
  ui::Driver d;
  EXPECT_FALSE(d.rotate(1));
  EXPECT_TRUE(d.rotate(4));
  // The refused turn to 1 left no entry, and the interface starts in orientation 3.
  EXPECT_EQ(vc->log, (std::vector<std::string>{"will rotate 4", "did rotate from 3"}));
  EXPECT_EQ(vc->interfaceOrientation(), 4);
  auto any = std::make_shared<EveryOrientation>();
  // Once presented, the modal controller receives the rotation calls, as its own log shows.
  vc->presentModalViewController(any, false);
  EXPECT_FALSE(d.rotate(2)) << "the interface turns between the two landscapes only";
  EXPECT_TRUE(d.rotate(3));
  EXPECT_EQ(any->log, (std::vector<std::string>{"will rotate 3", "did rotate from 3"}));
}

}  // namespace
