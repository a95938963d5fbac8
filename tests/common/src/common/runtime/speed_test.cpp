// The speed meter on the test clock: 500 ms ticks, a window of 6 ticks, 64-bit sums.
#include <gtest/gtest.h>

#include "common/ob_speed_calculator.h"
#include "interface/ob_os.h"

namespace {

class SpeedMeter : public ::testing::Test {
 protected:
  void SetUp() override { ob_test_clock_enable(1000000); }  // a tick boundary
  void TearDown() override { ob_test_clock_disable(); }
  u32 speed() {
    u32 value = 0xDEADBEEF;
    EXPECT_EQ(calculate_speed(&meter_, &value), 0);
    return value;
  }
  speed_calculator meter_;
};

TEST_F(SpeedMeter, FiguresOverTheWindow) {
  ASSERT_EQ(init_speed_calculator(&meter_), 0);
  EXPECT_EQ(speed(), 0u);
  add_speed_record(&meter_, 1000000);
  EXPECT_EQ(speed(), 2000000u);  // one tick of 500 ms
  ob_test_clock_advance(499);
  EXPECT_EQ(speed(), 2000000u);  // still the same tick
  ob_test_clock_advance(1);
  add_speed_record(&meter_, 1000000);
  EXPECT_EQ(speed(), 2000000u);  // 2,000,000 bytes over two ticks
  ob_test_clock_advance(1000);
  EXPECT_EQ(speed(), 1000000u);  // four ticks
  ob_test_clock_advance(3000);
  EXPECT_EQ(speed(), 0u);        // three seconds of silence
  EXPECT_EQ(uninit_speed_calculator(&meter_), 0);
}

TEST_F(SpeedMeter, ReadRarelyStillCoversOnlyTheLastThreeSeconds) {
  init_speed_calculator(&meter_);
  for (int second = 0; second < 30; ++second) {
    for (int tick = 0; tick < 2; ++tick) {
      add_speed_record(&meter_, 1500);
      ob_test_clock_advance(500);
    }
    if (second % 10 == 9) {
      // The current (empty) tick and the five before it: 5 x 1500 bytes over 3 s.
      EXPECT_EQ(speed(), 2500u) << second;
    }
  }
}

TEST_F(SpeedMeter, HundredMegabytesPerTickNeedsSixtyFourBits) {
  init_speed_calculator(&meter_);
  for (int tick = 0; tick < 10; ++tick) {
    ob_test_clock_advance(500);
    add_speed_record(&meter_, 100000000);
  }
  EXPECT_EQ(speed(), 200000000u);  // 600,000,000 bytes over 3 s
}

TEST_F(SpeedMeter, ClockGoingBackMovesNothing) {
  init_speed_calculator(&meter_);
  ob_test_clock_advance(500);
  add_speed_record(&meter_, 3000);
  ob_test_clock_disable();
  ob_test_clock_enable(1000000 - 5000);
  add_speed_record(&meter_, 1);  // lands in a bucket outside the window's current tick
  ob_test_clock_disable();
  ob_test_clock_enable(1000500);
  EXPECT_EQ(speed(), 3000u);  // 3000 bytes over two ticks
}

TEST_F(SpeedMeter, TicksWrapAtTheModulus) {
  ob_test_clock_disable();
  ob_test_clock_enable(static_cast<u64>(SPEED_TICK_MODULUS - 1) * 500);  // the last tick
  init_speed_calculator(&meter_);
  add_speed_record(&meter_, 1000);
  ob_test_clock_advance(500);  // tick 0
  add_speed_record(&meter_, 1000);
  EXPECT_EQ(speed(), 2000u);
}

}  // namespace
