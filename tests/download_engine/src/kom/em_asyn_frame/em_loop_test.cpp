// The service loop on the test clock: next-cycle messages, timers and their cancels, a cancel
// for a message that has finished, and how the loop ends: a stop drops what is still queued in
// its mailbox with -1, a loop error sets the service's critical error and answers with it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "interface/ob_os.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "kom/em_asyn_frame/em_test.h"
#include "../kom_test_support.h"

namespace {

using komtest::eventually;
using komtest::run_on_service;

constexpr u64 kClockStart = 5000000;

struct Call {
  s32 errcode;
  s16 remain;
  u32 elapsed;
  u32 msgid;
  u32 at;  // the wheel's clock when called
};

std::mutex g_calls_lock;
std::vector<Call> g_calls;

void record(msg_info*, s32 errcode, s16 remain, u32 elapsed, u32 msgid) {
  std::lock_guard<std::mutex> hold(g_calls_lock);
  g_calls.push_back({errcode, remain, elapsed, msgid, em_get_current_timestamp()});
}

std::vector<Call> calls() {
  std::lock_guard<std::mutex> hold(g_calls_lock);
  return g_calls;
}

size_t call_count() { return calls().size(); }

class ServiceLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    ob_test_clock_enable(kClockStart);
    ASSERT_EQ(em_start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    em_stop_asyn_frame();
    ob_test_clock_disable();
    em_asyn_frame_stats st;
    em_get_asyn_frame_stats(&st);
    EXPECT_EQ(st.live_msgs, 0u);
    em_set_critical_error(0);
  }

  u32 start_timer(s16 repeat, u32 interval) {
    u32 id = 0;
    EXPECT_TRUE(run_on_service([&] { EXPECT_EQ(em_start_timer(record, repeat, interval, 7, 0, &id), 0); }));
    // The loop takes the timer in once the function has returned: before the next one runs.
    EXPECT_TRUE(run_on_service([] {}));
    return id;
  }
};

TEST_F(ServiceLoop, ZeroIntervalOneShotCallsBackOnceWithMinusOne) {
  u32 id = start_timer(1, 0);
  ASSERT_TRUE(eventually([] { return call_count() == 1; }));
  ASSERT_TRUE(run_on_service([] {}));  // a later pass: nothing more comes
  auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].errcode, -1);
  EXPECT_EQ(got[0].remain, 0);
  EXPECT_EQ(got[0].elapsed, 0u);
  EXPECT_EQ(got[0].msgid, id);
}

TEST_F(ServiceLoop, TimersFireOnTheTestClockAndCountTheirRepeatsDown) {
  start_timer(3, 1000);
  ob_test_clock_advance(999);
  ob_test_clock_advance(1);
  ASSERT_TRUE(eventually([] { return call_count() == 1; }));
  ob_test_clock_advance(1000);
  ASSERT_TRUE(eventually([] { return call_count() == 2; }));
  ob_test_clock_advance(1000);
  ASSERT_TRUE(eventually([] { return call_count() == 3; }));
  auto got = calls();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].errcode, -1);
    EXPECT_EQ(got[i].remain, static_cast<s16>(2 - i));
    EXPECT_EQ(got[i].elapsed, 1000u);
    EXPECT_GE(got[i].at - static_cast<u32>(kClockStart), 1000u * (i + 1)) << "fired early";
  }
}

TEST_F(ServiceLoop, CancelledTimerCallsBackOnceWithMinusTwo) {
  u32 id = start_timer(-1, 1000);
  ASSERT_TRUE(run_on_service([&] { EXPECT_EQ(em_cancel_timer(id), 0); }));
  ASSERT_TRUE(eventually([] { return call_count() == 1; }));
  ob_test_clock_advance(5000);
  ASSERT_TRUE(run_on_service([] {}));
  auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].errcode, -2);
  EXPECT_EQ(got[0].remain, 0);
}

TEST_F(ServiceLoop, CancelOfAFinishedMessageCancelsNothingLater) {
  u32 first = start_timer(1, 0);
  ASSERT_TRUE(eventually([] { return call_count() == 1; }));
  // The cancel finds nothing; the next message gets the same id and must not be hit by it.
  u32 second = 0;
  ASSERT_TRUE(run_on_service([&] {
    EXPECT_EQ(em_cancel_message_by_msgid(first), 0);
    em_test_set_last_msgid(first - 1);
    EXPECT_EQ(em_start_timer(record, 1, 0, 0, 0, &second), 0);
  }));
  ASSERT_EQ(second, first);
  ASSERT_TRUE(eventually([] { return call_count() == 2; }));
  EXPECT_EQ(calls()[1].errcode, -1);
}

TEST_F(ServiceLoop, RefusesDeviceOperationsAndNullCallbacks) {
  ASSERT_TRUE(run_on_service([] {
    msg_info info{};
    info.device_type = 1024;
    info.device_op = 1024 | 3;
    EXPECT_EQ(em_post_message(&info, record, 1, 100, nullptr), AF_ERR_BAD_OPERATION);
    EXPECT_EQ(em_start_timer(nullptr, 1, 0, 0, 0, nullptr), AF_ERR_NULL_CALLBACK);
  }));
  // Off the service thread nothing can be posted to the loop's lists.
  EXPECT_EQ(em_start_timer(record, 1, 0, 0, 0, nullptr), -1);
}

// A function queued behind one that holds the loop; the drop records the code it gets.
struct Queued {
  std::atomic<int> ran{0};
  std::atomic<s32> dropped{0};
};

s32 run_queued(void* arg) {
  ++static_cast<Queued*>(arg)->ran;
  return 0;
}

void drop_queued(void* arg, s32 code) { static_cast<Queued*>(arg)->dropped = code; }

using Holder = nbtest::LoopHolder;  // holds the service thread until released

TEST_F(ServiceLoop, StopDropsWhatIsStillQueuedWithMinusOne) {
  Holder holder;
  ASSERT_EQ(em_post_message_from_other_thread(Holder::hold, &holder), 0);
  ASSERT_TRUE(eventually([&] { return holder.inside.load(); }));
  Queued q;
  ASSERT_EQ(em_post_message_from_other_thread_with_drop(run_queued, &q, drop_queued), 0);
  std::thread stopper([] { em_stop_asyn_frame(); });
  ASSERT_TRUE(eventually([] { return em_get_asyn_frame_state() == AF_STATE_STOP_REQUESTED; }));
  holder.gate.set_value();
  stopper.join();
  EXPECT_EQ(q.ran, 0);
  EXPECT_EQ(q.dropped, -1);
  EXPECT_EQ(em_post_message_from_other_thread(run_queued, &q), -1);
}

TEST_F(ServiceLoop, LoopErrorSetsTheCriticalErrorAndAnswersWithIt) {
  Holder holder;
  ASSERT_EQ(em_post_message_from_other_thread(Holder::hold, &holder), 0);
  ASSERT_TRUE(eventually([&] { return holder.inside.load(); }));
  Queued q;
  ASSERT_EQ(em_post_message_from_other_thread_with_drop(run_queued, &q, drop_queued), 0);
  em_test_inject_loop_error(4321);
  holder.gate.set_value();
  ASSERT_TRUE(eventually([] { return em_get_asyn_frame_state() == AF_STATE_FINISHED; }));
  EXPECT_EQ(em_get_critical_error(), 4321);
  EXPECT_EQ(q.ran, 0);
  EXPECT_EQ(q.dropped, 4321);
  EXPECT_EQ(em_post_message_from_other_thread(run_queued, &q), 4321);
  EXPECT_EQ(em_start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0) << "a new start after the failure";
}

}  // namespace
