// The timer wheel on the test clock: when messages fall due, across long gaps, clock steps
// backwards and the u32 wrap of the millisecond clock.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "interface/ob_os.h"
#include "asyn_frame/timer.h"

namespace {

class WheelTest : public ::testing::Test {
 protected:
  void start(u64 clock_ms) {
    ob_test_clock_enable(clock_ms);
    ASSERT_EQ(0, init_timer(&wheel_));
  }
  void TearDown() override {
    uninit_timer(&wheel_);
    ob_test_clock_disable();
  }
  msg* add(u32 timeout, u32 id) {
    msgs_.emplace_back(new msg);
    msg* m = msgs_.back().get();
    memset(m, 0, sizeof(*m));
    m->msgid = id;
    m->timeout = timeout;
    m->timer_slot = MSG_NOT_ON_TIMER;
    EXPECT_EQ(0, put_into_timer(&wheel_, m));
    return m;
  }
  // One expiry pass: the ids that fell due, in order.
  std::vector<u32> pass() {
    msg_list out;
    msg_list_init(&out);
    EXPECT_EQ(0, pop_all_expire_timer(&wheel_, &out));
    std::vector<u32> ids;
    while (msg* m = msg_list_pop(&out)) {
      EXPECT_EQ(MSG_NOT_ON_TIMER, m->timer_slot);
      ids.push_back(m->msgid);
    }
    return ids;
  }
  // Advances the clock by `ms` in steps of `step`, with a pass after each; the ids with the
  // clock offset (from the first call's start) at which each fell due.
  std::vector<std::pair<u32, u32>> run(u32 ms, u32 step) {
    std::vector<std::pair<u32, u32>> seen;
    for (u32 t = step; t <= ms; t += step) {
      ob_test_clock_advance(step);
      elapsed_ += step;
      for (u32 id : pass()) seen.emplace_back(id, elapsed_);
    }
    return seen;
  }

  timer wheel_;
  std::vector<std::unique_ptr<msg>> msgs_;
  u32 elapsed_ = 0;
};

using Due = std::vector<std::pair<u32, u32>>;

TEST_F(WheelTest, MessageIsDueAtTheTenMillisecondBoundaryBeforeItsTime) {
  start(1003);
  add(50, 1);   // due at clock 1050: 47 ms later
  add(5, 2);    // (1003 + 5) rounds down to 1000: due at once
  add(1000, 3); // one full turn
  EXPECT_EQ(std::vector<u32>{2}, pass());
  EXPECT_EQ((Due{{1, 47}, {3, 997}}), run(1100, 1));
  EXPECT_EQ(0u, wheel_.msg_count);
  EXPECT_EQ(0u, wheel_.node_count);
}

TEST_F(WheelTest, FullTurnAndLongTimeoutsFallDueOnTime) {
  start(20000);
  // Timers in one slot with different turns, and in neighbouring slots.
  for (u32 t : {1000u, 2000u, 990u, 1010u, 3500u, 100u}) add(t, t);
  EXPECT_EQ((Due{{100, 100}, {990, 990}, {1000, 1000}, {1010, 1010}, {2000, 2000}, {3500, 3500}}),
            run(4000, 10));
}

TEST_F(WheelTest, GapOfFifteenHundredMillisecondsExpiresEverythingDueInOnePass) {
  start(50000);
  for (u32 t : {10u, 500u, 990u, 1000u, 1490u, 1500u, 1510u, 2500u}) add(t, t);
  ob_test_clock_advance(1500);
  EXPECT_EQ((std::vector<u32>{10, 500, 990, 1000, 1490, 1500}), [&] {
    auto ids = pass();
    std::sort(ids.begin(), ids.end());
    return ids;
  }());
  // The rest keep their own times after the gap.
  elapsed_ = 1500;
  EXPECT_EQ((Due{{1510, 1510}, {2500, 2500}}), run(1000, 10));
}

TEST_F(WheelTest, ClockSteppingBackwardsFiresNothingEarlyAndLosesNothing) {
  start(5000);
  add(100, 1);
  ob_test_clock_enable(4000);  // the clock steps back a second
  EXPECT_EQ((Due{}), run(1000, 10));  // clock back at 5000: not yet due
  EXPECT_EQ((Due{{1, 1100}}), run(200, 10));
  // A timer started while the clock is behind counts from the held reading.
}

TEST_F(WheelTest, TimersKeepRunningAcrossTheWrapOfTheMillisecondClock) {
  start((1ull << 32) - 505);
  add(1000, 1);
  add(300, 2);
  EXPECT_EQ((Due{{2, 300}, {1, 1000}}), run(1500, 10));
  // And after the wrap, with a new timer.
  elapsed_ = 0;
  add(200, 3);
  EXPECT_EQ((Due{{3, 200}}), run(300, 10));
}

TEST_F(WheelTest, EraseKeepsTheTurnsOfLaterNodesInTheSameSlot) {
  start(0);
  msg* a = add(1500, 1);
  add(2500, 2);  // same slot, one turn later
  add(3500, 3);
  EXPECT_EQ(3u, wheel_.node_count);
  EXPECT_EQ(0, erase_from_timer(&wheel_, a, a->timer_slot));
  EXPECT_EQ(MSG_NOT_ON_TIMER, a->timer_slot);
  EXPECT_EQ(2u, wheel_.node_count);
  EXPECT_EQ((Due{{2, 2500}, {3, 3500}}), run(4000, 10));
}

TEST_F(WheelTest, EraseBySlotAndTheNeverList) {
  start(0);
  msg* never = add(MSG_TIMEOUT_NEVER, 1);
  msg* timed = add(200, 2);
  EXPECT_EQ(TIMER_SLOT_NEVER, never->timer_slot);
  EXPECT_EQ(AF_ERR_BAD_TIMER_SLOT, erase_from_timer(&wheel_, timed, 100));
  EXPECT_EQ(AF_ERR_BAD_TIMER_SLOT, erase_from_timer(&wheel_, timed, -3));
  // The wrong slot, or the never list, leaves a timed message where it is.
  EXPECT_EQ(0, erase_from_timer(&wheel_, timed, static_cast<s16>((timed->timer_slot + 1) % 100)));
  EXPECT_EQ(0, erase_from_timer(&wheel_, timed, TIMER_SLOT_NEVER));
  EXPECT_NE(MSG_NOT_ON_TIMER, timed->timer_slot);
  EXPECT_EQ(0, erase_from_timer(&wheel_, timed, TIMER_SLOT_ANY));
  EXPECT_EQ((Due{}), run(100000, 1000));  // the never list never expires
  EXPECT_EQ(0, erase_from_timer(&wheel_, never, TIMER_SLOT_NEVER));
  EXPECT_EQ(0u, wheel_.msg_count);
}

// Against a plain model: messages put at any reading (after a refresh, as the loop does), gaps
// from 0 to 2.5 s between passes, refreshes without a pass, and erases. Each message falls due
// in the first pass at or after (put reading + timeout) rounded down to 10 ms, never earlier.
TEST_F(WheelTest, RandomScheduleMatchesAPlainModel) {
  for (u64 base : {1003ull, (1ull << 31) + 7}) {
    start(base);
    u64 now = base;  // the model's clock, without the wrap
    std::vector<std::pair<msg*, u64>> waiting;  // message, due reading
    u32 state = 12345;
    auto next = [&](u32 n) {
      state = state * 1103515245u + 12345u;
      return (state >> 8) % n;
    };
    for (u32 step = 0, id = 1; step < 20000; ++step) {
      u32 pick = next(100);
      if (pick < 40) {
        EXPECT_EQ(0, refresh_timer(&wheel_));
        u32 timeout = next(4) == 0 ? 1 + next(3000) : 1 + next(300);
        waiting.emplace_back(add(timeout, id++), (now + timeout) / 10 * 10);
      } else if (pick < 45 && !waiting.empty()) {
        size_t i = next(static_cast<u32>(waiting.size()));
        EXPECT_EQ(0, erase_from_timer(&wheel_, waiting[i].first, TIMER_SLOT_ANY));
        waiting.erase(waiting.begin() + static_cast<long>(i));
      } else if (pick < 75) {
        u32 gap = next(10) == 0 ? next(2500) : next(25);
        ob_test_clock_advance(gap);
        now += gap;
        if (pick < 55) {
          EXPECT_EQ(0, refresh_timer(&wheel_));
        }
      } else {
        std::vector<u32> due;
        for (auto it = waiting.begin(); it != waiting.end();) {
          if (it->second <= now) {
            due.push_back(it->first->msgid);
            it = waiting.erase(it);
          } else {
            ++it;
          }
        }
        auto ids = pass();
        std::sort(ids.begin(), ids.end());
        ASSERT_EQ(due, ids) << "step " << step << " clock " << now - base;
      }
    }
    EXPECT_EQ(waiting.size(), wheel_.msg_count);
    uninit_timer(&wheel_);
  }
}

}  // namespace
