// The shared send throttle: the fourth large send waits and resumes when one completes, small
// sends always go, waiters resume in order and once each, a closing upload leaves the list, and
// a throttle stuck at three large sends forgets them after 100 stalls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emule/emule_pipe/emule_send_throttle.h"

namespace {

constexpr u32 kLarge = 16384 + 30;

struct Upload {
  std::string name;
  std::vector<std::string>* log;
  bool send_on_resume = true;
};
void resume(void* waiter) {
  auto* u = static_cast<Upload*>(waiter);
  u->log->push_back(u->name);
  if (u->send_on_resume && emule_throttle_begin_send(kLarge) != 0) emule_throttle_wait(u, resume);
}

class EmuleSendThrottle : public ::testing::Test {
 protected:
  void SetUp() override { emule_throttle_reset(); }
  void TearDown() override { emule_throttle_reset(); }
  std::vector<std::string> log_;
};

TEST_F(EmuleSendThrottle, TheFourthLargeSendWaitsAndResumesInOrder) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(emule_throttle_begin_send(kLarge), 0);
  EXPECT_EQ(emule_throttle_begin_send(kLarge), EMULE_ERR_SEND_BUSY);
  EXPECT_EQ(emule_throttle_begin_send(EMULE_LARGE_SEND), 0);  // small ones always go
  Upload a{"a", &log_}, b{"b", &log_}, c{"c", &log_};
  emule_throttle_wait(&a, resume);
  emule_throttle_wait(&b, resume);
  emule_throttle_wait(&a, resume);  // keeps its place
  emule_throttle_wait(&c, resume);
  emule_throttle_leave(&c);  // closed while waiting
  EXPECT_EQ(emule_throttle_waiting(), 2u);
  emule_throttle_send_done(EMULE_LARGE_SEND);  // a small completion frees nothing
  EXPECT_TRUE(log_.empty());
  emule_throttle_send_done(kLarge);
  // a takes the free place and sends; b is not resumed while three are in flight.
  EXPECT_EQ(log_, std::vector<std::string>{"a"});
  EXPECT_EQ(emule_throttle_in_flight(), 3u);
  EXPECT_EQ(emule_throttle_waiting(), 1u);
  emule_throttle_send_done(kLarge);
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(emule_throttle_waiting(), 0u);
  // A resumed upload with nothing to send leaves room for the next one.
  Upload idle{"idle", &log_, false}, d{"d", &log_};
  ASSERT_EQ(emule_throttle_begin_send(kLarge), EMULE_ERR_SEND_BUSY);
  emule_throttle_wait(&idle, resume);
  emule_throttle_wait(&d, resume);
  emule_throttle_send_done(kLarge);
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b", "idle", "d"}));
  EXPECT_EQ(emule_throttle_in_flight(), 3u);
}

TEST_F(EmuleSendThrottle, AThrottleStuckAtThreeLargeSendsIsResetAfterAHundredStalls) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(emule_throttle_begin_send(kLarge), 0);
  Upload a{"a", &log_, false};
  emule_throttle_wait(&a, resume);
  for (u32 i = 0; i < EMULE_THROTTLE_STALLS; ++i) emule_throttle_send_done(100);
  EXPECT_EQ(emule_throttle_in_flight(), 3u);
  EXPECT_EQ(emule_throttle_waiting(), 1u);
  emule_throttle_send_done(100);  // the 101st
  EXPECT_EQ(emule_throttle_in_flight(), 0u);
  EXPECT_EQ(emule_throttle_waiting(), 0u);
  EXPECT_TRUE(log_.empty());
  // Stalls count only in a row.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(emule_throttle_begin_send(kLarge), 0);
  for (u32 i = 0; i < EMULE_THROTTLE_STALLS; ++i) emule_throttle_send_done(100);
  emule_throttle_send_done(kLarge);
  ASSERT_EQ(emule_throttle_begin_send(kLarge), 0);
  for (u32 i = 0; i < EMULE_THROTTLE_STALLS; ++i) emule_throttle_send_done(100);
  EXPECT_EQ(emule_throttle_in_flight(), 3u);
}

}  // namespace
