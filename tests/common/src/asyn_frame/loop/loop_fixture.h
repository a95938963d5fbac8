// A running loop on the test clock, with helpers to run code on the loop thread, record
// callbacks and wait for them, and a fake device module (one worker kind, driven by the test).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ob_errcode.h"
#include "interface/ob_os.h"
#include "asyn_frame/af_test.h"
#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/notice.h"
#include "nb_engine.h"
#include "nb_test_support.h"

namespace looptest {

struct Call {
  u32 msgid;
  s32 errcode;
  s16 remain;
  u32 elapsed;
  u32 tag;
};

// Everything a callback records, read by the test thread.
class Recorder {
 public:
  void add(const Call& c) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(c);
    cond_.notify_all();
  }
  // Waits (in real time, for the loop thread to get there) until n calls were recorded. A
  // failure tells what the loop was doing, so that a stalled loop can be told from a lost timer.
  ::testing::AssertionResult wait_for(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    if (cond_.wait_for(hold, std::chrono::seconds(10), [&] { return calls_.size() >= n; }))
      return ::testing::AssertionSuccess();
    asyn_frame_stats st;
    get_asyn_frame_stats(&st);
    u32 clock = 0;
    ob_time_ms(&clock);
    return ::testing::AssertionFailure()
           << calls_.size() << " of " << n << " calls after 10 s; loop state "
           << get_asyn_frame_state() << ", critical error " << get_critical_error() << ", "
           << st.live_msgs << " live messages, clock " << clock;
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<Call> calls_;
};

extern Recorder* g_recorder;

inline void record(msg_info* info, s32 errcode, s16 remain, u32 elapsed, u32 msgid) {
  g_recorder->add(Call{msgid, errcode, remain, elapsed, info->device_id});
}

// Runs fn on the loop thread and waits until it has run (and the loop took in its posts).
void on_loop(std::function<void()> fn);

// Polls (in real time, for other threads to get there) until pred holds; false after 10 s.
using nbtest::eventually;

// The fake device module: operations (device type 1024, op 1027) go to a list the test reads;
// the test completes them. Withdrawn operations answer at once when `withdraw_answers_at_once`,
// else they wait for the test's answers like the socket worker (two answers).
struct FakeDevice {
  std::vector<msg*> registered;   // loop thread only
  std::deque<msg*> completions;   // loop thread only
  bool withdraw_answers_at_once = true;
  int fail_next_completion_poll = 0;  // error code for get_complete_socket_msg, once
  s32 notices[4][2];
  int params_live = 0;
};
extern FakeDevice* g_fake;
const asyn_frame_device_ops* fake_device_ops();
// Loop thread: the worker answers m with result.
void fake_complete(msg* m, s16 result);

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void advance(u32 ms) { ob_test_clock_advance(ms); }
  // Expects that the loop holds nothing any more (run on the loop thread).
  void expect_nothing_left();
  // Lets ten seconds pass, expects that nothing is left and that n calls came; gives them.
  std::vector<Call> finish(size_t n) {
    advance(10000);
    expect_nothing_left();
    auto calls = recorder_.calls();
    EXPECT_EQ(n, calls.size());
    return calls;
  }

  Recorder recorder_;
  FakeDevice fake_;
  bool with_device_ = false;
  std::unique_ptr<nbtest::EngineHarness> engine_;
};

class DeviceLoopTest : public LoopTest {
 protected:
  DeviceLoopTest() { with_device_ = true; }
};

}  // namespace looptest
