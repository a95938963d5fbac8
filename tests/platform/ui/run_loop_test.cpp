// The run loop on the virtual clock: timers, delayed performs, turn order and date texts.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/clock.h"
#include "platform/ui/run_loop.h"
#include "ui_test_env.h"

namespace {

// Checks timers, delayed performs, posts and date texts against a clock that the tests move by
// hand. A table of cases pairs a setup function, which puts timers on a fresh loop, with a list of
// advances and the log expected after each. The log is cumulative, so an expected entry repeats
// the earlier ones, and both lists need the same length because one index reads them. The
// remaining tests look at timer identity, the turn on which a post or zero delay runs, and the
// wall clock.
struct ClockCase {
  const char* name;
  // Sets timers up on the loop, appending to the log when they fire; then the steps run.
  std::function<void(ui::RunLoop&, std::vector<std::string>&)> setup;
  // Seconds, each counted from the step before: 24.9, 0.1 and 30 reach 24.9, 25 and 55.
  std::vector<double> advances;
  // The log after each advance.
  std::vector<std::vector<std::string>> expected;
};

// Each pointer holds its own address, which gives two distinct keys with no object behind them.
const void* const kTargetA = &kTargetA;
const void* const kTargetB = &kTargetB;

std::vector<ClockCase> clockCases() {
  return {
      {"one-shot 25 s fires only when 25 s have passed",
       [](ui::RunLoop& l, auto& log) {
         l.scheduleTimer(25, false, [&log](ui::Timer&) { log.push_back("fired"); });
       },
       {24.9, 0.1, 30},
       {{}, {"fired"}, {"fired"}}},
      {"repeating 1.5 s fires 4 times in 6 s",
       [](ui::RunLoop& l, auto& log) {
         // Due at 1.5, 3.0, 4.5 and 6.0. One advance delivers all four, including the one due
         // exactly at its end.
         l.scheduleTimer(1.5, true, [&log](ui::Timer&) { log.push_back("tick"); });
       },
       {6.0},
       {{"tick", "tick", "tick", "tick"}}},
      {"an invalidated timer never fires",
       [](ui::RunLoop& l, auto& log) {
         auto t = l.scheduleTimer(1.0, true, [&log](ui::Timer&) { log.push_back("tick"); });
         t->invalidate();
       },
       {10},
       {{}}},
      {"fire runs at once and keeps the period",
       [](ui::RunLoop& l, auto& log) {
         auto t = l.scheduleTimer(1.5, true, [&log](ui::Timer&) { log.push_back("tick"); });
         // The extra tick at 1.0 does not move the schedule: the regular ones still come at 1.5
         // and 3.0, where the next two steps end.
         l.performAfter(nullptr, 1.0, [t] { t->fire(); });
       },
       {1.0, 0.5, 1.5},
       {{"tick"}, {"tick", "tick"}, {"tick", "tick", "tick"}}},
      {"cancelPrevious stops one target's perform and leaves another's",
       [](ui::RunLoop& l, auto& log) {
         l.performAfter(kTargetA, 1.0, [&log] { log.push_back("A"); });
         l.performAfter(kTargetB, 1.0, [&log] { log.push_back("B"); });
         // Created last but due at 0.5, ahead of both performs at 1.0, so A's is cancelled while
         // still pending.
         l.performAfter(kTargetA, 0.5, [&l] { l.cancelPrevious(kTargetA); });
       },
       {2.0},
       {{"B"}}},
      {"ties fire in creation order",
       [](ui::RunLoop& l, auto& log) {
         l.scheduleTimer(2.0, false, [&log](ui::Timer&) { log.push_back("first"); });
         l.performAfter(kTargetA, 2.0, [&log] { log.push_back("second"); });
         // Due time decides first, so this runs before the two created above it. Among those due
         // at 2.0, timers and performs share one creation order.
         l.scheduleTimer(1.0, false, [&log](ui::Timer&) { log.push_back("earlier"); });
         l.scheduleTimer(2.0, false, [&log](ui::Timer&) { log.push_back("third"); });
       },
       {2.0},
       {{"earlier", "first", "second", "third"}}},
      {"a timer that invalidates itself in its callback fires once",
       [](ui::RunLoop& l, auto& log) {
         l.scheduleTimer(1.0, true, [&log](ui::Timer& t) {
           log.push_back("tick");
           // Without this the repeating timer would tick five times in the 5 s.
           t.invalidate();
         });
       },
       {5},
       {{"tick"}}},
  };
}

TEST(RunLoopClock, TimersAndPerformsFollowTheVirtualClock) {
  for (const auto& c : clockCases()) {
    SCOPED_TRACE(c.name);
    // A new environment for each case keeps a timer still pending in one case from ticking in the
    // next.
    uitest::UiEnv env;
    std::vector<std::string> log;
    c.setup(*env.loop, log);
    for (size_t i = 0; i < c.advances.size(); ++i) {
      env.advance(c.advances[i]);
      EXPECT_EQ(log, c.expected[i]) << "after step " << i;
    }
  }
}

TEST(RunLoopClock, TheCallbackKnowsWhichTimerTicked) {
  uitest::UiEnv env;
  ui::TimerRef held;
  int accepted = 0, ignored = 0;
  // held is captured by reference and read at each tick, so it can be assigned after the first
  // timer is made. In 3 s the old timer ticks at 1, 2 and 3 (ignored) and the held one at 1.5 and
  // 3 (accepted).
  auto onTick = [&](ui::Timer& t) { (&t == held.get() ? accepted : ignored)++; };
  ui::TimerRef old = env.loop->scheduleTimer(1.0, true, onTick);
  held = env.loop->scheduleTimer(1.5, true, onTick);
  env.advance(3.0);
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(ignored, 3);
  old->invalidate();
  held->invalidate();
  EXPECT_EQ(env.loop->pendingTimers(), 0);
}

TEST(RunLoopClock, ZeroDelayAndPostsWaitForALaterTurn) {
  uitest::UiEnv env;
  std::vector<std::string> log;
  env.loop->performAfter(kTargetA, 0, [&] { log.push_back("perform"); });
  EXPECT_TRUE(log.empty()) << "a perform never runs inside the call that made it";
  env.loop->post([&] {
    log.push_back("post");
    env.loop->post([&] { log.push_back("nested post"); });
    env.loop->performAfter(kTargetB, 0, [&] { log.push_back("nested perform"); });
  });
  // Within a turn posts run before due performs, even though the perform was made first. What the
  // post adds waits for the next turn, and that single turn then runs both nested callbacks.
  EXPECT_TRUE(env.loop->runOnce(0));
  EXPECT_EQ(log, (std::vector<std::string>{"post", "perform"}));
  std::uint64_t turns = env.loop->turns();
  env.loop->runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"post", "perform", "nested post", "nested perform"}));
  EXPECT_EQ(env.loop->turns(), turns + 1);
  EXPECT_EQ(env.loop->pendingTimers(), 0);
  EXPECT_FALSE(env.loop->hasPosted());
}

// With hh, hours 0 and 12 both read 12 and only AM or PM tells them apart; HH counts to 23. Quoted
// pattern text is copied without its quotes.
TEST(RunLoopClock, LocalTimeTexts) {
  struct Case {
    int hour, minute;
    const char* pattern;
    const char* text;
  } cases[] = {
      {15, 7, "hh:mm a", "03:07 PM"},
      {0, 5, "hh:mm a", "12:05 AM"},
      {12, 0, "hh:mm a", "12:00 PM"},
      {9, 30, "'今天 'hh:mm a", "今天 09:30 AM"},
      {23, 59, "yyyy-MM-dd HH:mm:ss", "2012-06-01 23:59:00"},
  };
  for (const auto& c : cases) {
    uitest::UiEnv env;
    env.clock->setLocalTime(2012, 6, 1, c.hour, c.minute, 0);
    EXPECT_EQ(ui::formatDate(env.clock->wallTime(), c.pattern), c.text);
    ui::DateComponents d = ui::localDateComponents(env.clock->wallTime());
    EXPECT_EQ(d.year, 2012);
    EXPECT_EQ(d.month, 6);
    EXPECT_EQ(d.day, 1);
  }
}

TEST(RunLoopClock, AdvancingMovesTheWallClockToo) {
  uitest::UiEnv env;
  env.clock->setLocalTime(2012, 6, 1, 23, 59, 30);
  // 23:59:30 plus 60 s is 00:00:30 on 2 June.
  env.advance(60);
  ui::DateComponents d = ui::localDateComponents(env.clock->wallTime());
  EXPECT_EQ(d.day, 2);
  EXPECT_EQ(d.hour, 0);
  EXPECT_EQ(d.minute, 0);
  EXPECT_EQ(d.second, 30);
}

}  // namespace
