// The loop with timers alone, on the test clock: periodic and counted timers, cancels, next-cycle
// messages, msgids at the wrap, the mailbox for other threads, start and stop.
#include <atomic>
#include <future>
#include <thread>

#include "loop_fixture.h"

namespace looptest {
namespace {

// Starts a timer from the loop thread and gives its msgid. The loop has taken the timer in when
// this returns, so the caller can advance the clock at once.
u32 start(s16 repeat, u32 interval, u32 tag = 0, msg_handler h = record) {
  u32 id = 0;
  on_loop([&] { EXPECT_EQ(0, start_timer(h, repeat, interval, tag, 0, &id)); });
  return id;
}

asyn_frame_stats stats() {
  asyn_frame_stats st;
  get_asyn_frame_stats(&st);
  return st;
}

TEST_F(LoopTest, PeriodicTimerKeepsItsMsgidAndRunsUntilCancelled) {
  u32 id = start(MSG_REPEAT_FOREVER, 100, 10);
  for (size_t tick = 1; tick <= 3; ++tick) {
    // Moves one interval at a time and waits for its callback, so every tick reports 100 ms.
    advance(100);
    ASSERT_TRUE(recorder_.wait_for(tick));
    on_loop([] {});  // the timer is armed again once its callback returned
  }
  // Cancelling brings a fourth callback, with -2 and nothing remaining, rather than ending the
  // timer silently.
  on_loop([&] { EXPECT_EQ(0, cancel_timer(id)); });
  ASSERT_TRUE(recorder_.wait_for(4));
  auto calls = recorder_.calls();
  ASSERT_EQ(4u, calls.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(id, calls[i].msgid);
    EXPECT_EQ(MSG_ERR_TIMEOUT, calls[i].errcode);
    // A timer without a limit reports -1 here, where a counted one reports the runs left.
    EXPECT_EQ(-1, calls[i].remain);
    EXPECT_EQ(100u, calls[i].elapsed);
    EXPECT_EQ(10u, calls[i].tag);
  }
  EXPECT_EQ(id, calls[3].msgid);
  EXPECT_EQ(MSG_ERR_CANCELLED, calls[3].errcode);
  EXPECT_EQ(0, calls[3].remain);
  // Ten more intervals would show up as extra calls if the timer were still armed.
  advance(1000);
  expect_nothing_left();
  EXPECT_EQ(4u, recorder_.size());
}

TEST_F(LoopTest, RepeatCountOfThreeCountsDownThenFrees) {
  u32 id = start(3, 50);
  for (size_t tick = 1; tick <= 3; ++tick) {
    advance(50);
    ASSERT_TRUE(recorder_.wait_for(tick));
    on_loop([] {});
  }
  // The ten seconds that pass here would hold 200 more intervals, so a fourth run could not go
  // unnoticed.
  auto calls = finish(3);
  ASSERT_EQ(3u, calls.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(id, calls[i].msgid);
    // The count excludes the current run: 2, 1, then 0 at the last.
    EXPECT_EQ(2 - i, calls[i].remain);
  }
}

// The handler gets no user pointer for this, so the msgid to cancel is passed through a global.
u32 g_victim = 0;
// Records its own call before cancelling, which keeps it ahead of the victim's in the list.
void cancel_victim(msg_info* info, s32 errcode, s16 remain, u32 elapsed, u32 msgid) {
  record(info, errcode, remain, elapsed, msgid);
  cancel_timer(g_victim);
}

TEST_F(LoopTest, CancelInTheSamePassGivesOneCallbackWithMinusTwo) {
  u32 first = start(1, 200, 1, cancel_victim);
  // Armed at the same clock reading as the first timer, so both fall due together at 200 ms. The
  // first callback then cancels a timer that is already due but not yet called back.
  g_victim = start(MSG_REPEAT_FOREVER, 200, 2);
  advance(200);
  ASSERT_TRUE(recorder_.wait_for(2));
  auto calls = finish(2);
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(first, calls[0].msgid);
  EXPECT_EQ(MSG_ERR_TIMEOUT, calls[0].errcode);
  EXPECT_EQ(g_victim, calls[1].msgid);
  // The victim gets the cancel code instead of its timeout, not one after the other.
  EXPECT_EQ(MSG_ERR_CANCELLED, calls[1].errcode);
  EXPECT_EQ(0, calls[1].remain);
}

TEST_F(LoopTest, CancelBeforeDueCallsBackOnceInTheNextCycle) {
  u32 id = start(1, 1000);
  advance(300);
  on_loop([&] { EXPECT_EQ(0, cancel_message_by_msgid(id)); });
  ASSERT_TRUE(recorder_.wait_for(1));
  auto calls = finish(1);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(MSG_ERR_CANCELLED, calls[0].errcode);
  // The callback reports the 300 ms that really passed, not the 1000 ms asked for.
  EXPECT_EQ(300u, calls[0].elapsed);  // since it was armed
}

TEST_F(LoopTest, IntervalZeroGivesExactlyOneCallbackWhateverTheRepeatCount) {
  // Five runs are asked for, yet the single callback already reports 0 remaining, and the clock
  // need not move for it.
  u32 id = start(5, 0);
  ASSERT_TRUE(recorder_.wait_for(1));
  auto calls = finish(1);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(id, calls[0].msgid);
  EXPECT_EQ(MSG_ERR_TIMEOUT, calls[0].errcode);
  EXPECT_EQ(0, calls[0].remain);
  EXPECT_EQ(0u, calls[0].elapsed);
}

TEST_F(LoopTest, RepeatCountZeroIsDroppedWithoutCallback) {
  // Both starts answer 0, as start() checks, so the caller is not told that the timer is dropped.
  // A count of -5 is treated like 0.
  start(0, 10);
  start(-5, 10);
  advance(100);
  expect_nothing_left();
  EXPECT_EQ(0u, recorder_.size());
}

TEST_F(LoopTest, MsgidsSkipZeroAndAllOnesAtTheWrap) {
  // The next id is 0xFFFFFFFE. After it, 0xFFFFFFFF and 0 are passed over, so the second timer
  // gets 1.
  asyn_frame_test_set_last_msgid(0xFFFFFFFDu);
  u32 a = start(1, 0);
  u32 b = start(1, 0);
  EXPECT_EQ(0xFFFFFFFEu, a);
  EXPECT_EQ(1u, b);
  ASSERT_TRUE(recorder_.wait_for(2));
  expect_nothing_left();
}

TEST_F(LoopTest, CriticalErrorReplacesTheTimeoutCode) {
  start(1, 20);
  // Set after the timer was armed but before it is due, so the code is looked up when the callback
  // is made.
  set_critical_error(7777);
  advance(20);
  ASSERT_TRUE(recorder_.wait_for(1));
  EXPECT_EQ(7777, recorder_.calls()[0].errcode);
  set_critical_error(0);
}

TEST_F(LoopTest, PostingChecksItsArguments) {
  on_loop([] {
    msg_info info{};
    EXPECT_EQ(AF_ERR_NULL_CALLBACK, start_timer(nullptr, 1, 10, 0, 0, nullptr));
    info.device_type = 512;
    info.device_op = 1027;  // a TCP operation on a file
    EXPECT_EQ(AF_ERR_BAD_OPERATION, post_message(&info, record, 1, 10, nullptr));
    info.device_type = 0;
    info.device_op = 13;  // beyond the last operation
    EXPECT_EQ(AF_ERR_BAD_OPERATION, post_message(&info, record, 1, 10, nullptr));
    // This fixture leaves with_device_ false, so the loop was started with a null device table.
    info.device_op = 1;  // an operation, but no device module is installed
    EXPECT_EQ(AF_ERR_BAD_OPERATION, post_message(&info, record, 1, 10, nullptr));
    EXPECT_EQ(AF_ERR_BAD_DEVICE_TYPE, cancel_message_by_device_id(5, 512));
    // Starts at 9 to show that a refused query still writes 0 to the count.
    u32 count = 9;
    EXPECT_EQ(AF_ERR_BAD_DEVICE_TYPE, peek_operation_count_by_device_id(5, 0, &count));
    EXPECT_EQ(0u, count);
    // For a valid device type the query succeeds even with no device module.
    EXPECT_EQ(0, peek_operation_count_by_device_id(5, 1024, &count));
  });
  expect_nothing_left();
}

TEST_F(LoopTest, SecondStartAnswers3672) {
  // SetUp has already started the loop, so a second start is refused and the first keeps running.
  EXPECT_EQ(AF_ERR_ALREADY_STARTED, start_asyn_frame(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, is_asyn_frame_running());
  EXPECT_EQ(AF_ERR_ALREADY_STARTED, set_asyn_frame_device_ops(fake_device_ops()));
}

// The loop blocked in a timer callback until the test opens the gate.
std::promise<void>* g_gate = nullptr;
std::atomic<bool> g_in_gate{false};
int g_fail_after_gate = 0;
// Occupies the loop thread until the gate opens. Use it with a repeat count of 1, because the
// promise gives its future only once.
void blocking(msg_info*, s32, s16, u32, u32) {
  g_in_gate = true;
  g_gate->get_future().wait();
  g_in_gate = false;
  if (g_fail_after_gate && g_fake) g_fake->fail_next_completion_poll = g_fail_after_gate;
}

// Counted on the loop thread and read by the test thread, hence atomic.
std::atomic<int> g_mailbox_runs{0};
s32 count_run(void*) {
  ++g_mailbox_runs;
  return 0;
}

TEST_F(LoopTest, SeventeenthPosterWaitsForAFreeSlot) {
  std::promise<void> gate;
  g_gate = &gate;
  g_mailbox_runs = 0;
  start(1, 10, 0, blocking);
  // The clock has not moved since the timer was armed, so the callback cannot have set the flag
  // yet.
  g_in_gate = false;
  advance(10);
  ASSERT_TRUE(eventually([] { return g_in_gate.load(); }));  // the loop sits in the callback
  std::vector<std::thread> posters;
  for (int i = 0; i < 16; ++i)
    posters.emplace_back([] { EXPECT_EQ(0, post_message_from_other_thread(count_run, nullptr)); });
  // All sixteen return while the loop is blocked: posting needs a free slot, not a finished
  // function.
  for (auto& t : posters) t.join();
  EXPECT_EQ(0u, stats().mailbox_free_slots);
  std::atomic<bool> returned{false};
  std::thread seventeenth([&] {
    EXPECT_EQ(0, post_message_from_other_thread(count_run, nullptr));
    returned = true;
  });
  // Once the waiter is counted, the checks below show that it is really blocked and not merely
  // slow to start.
  ASSERT_TRUE(eventually([] { return stats().mailbox_waiters == 1; }));
  EXPECT_FALSE(returned);
  EXPECT_EQ(0, g_mailbox_runs);
  gate.set_value();
  seventeenth.join();
  // The last post may return before its function has run, so the total of 16 + 1 is polled.
  ASSERT_TRUE(eventually([] { return g_mailbox_runs == 17; }));
  expect_nothing_left();
  g_gate = nullptr;
}

TEST_F(LoopTest, PostingFromAnotherThreadAfterTheLoopStoppedFails) {
  stop_asyn_frame();
  // With no critical error set, a stopped loop answers -1; after a failed start the poster gets
  // the error itself.
  EXPECT_EQ(-1, post_message_from_other_thread(count_run, nullptr));
  // The missing function is reported even though the loop is stopped, so that check comes first.
  EXPECT_EQ(AF_ERR_NULL_CALLBACK, post_message_from_other_thread(nullptr, nullptr));
  EXPECT_EQ(0, is_asyn_frame_running());
}

// Start and stop without the fixture.
struct StartStop {
  std::atomic<int> inits{0}, uninits{0};
  std::atomic<bool> uninit_on_loop{false};
  // Not atomic: the test changes it only while no loop is running.
  s32 init_answer = 0;
};

std::atomic<int> g_left_behind_calls{0};
void left_behind(msg_info*, s32, s16, u32, u32) { ++g_left_behind_calls; }

TEST(LoopLifetime, FailedStartSetsTheCriticalErrorAndAllowsANewStart) {
  set_critical_error(0);
  // The clock stands still, so the timer that init leaves behind never comes due, however long
  // the machine takes between the start and the stop.
  ob_test_clock_enable(100000);
  g_left_behind_calls = 0;
  StartStop ss;
  ss.init_answer = 4321;
  // The lambdas capture nothing so that they convert to plain function pointers; their state comes
  // in through the argument.
  auto init = [](void* arg) -> s32 {
    auto* p = static_cast<StartStop*>(arg);
    ++p->inits;
    // Gives both the failed start and the later stop a live timer to clean up.
    start_timer(left_behind, MSG_REPEAT_FOREVER, 10, 0, 0, nullptr);  // left behind
    return p->init_answer;
  };
  auto uninit = [](void* arg) -> s32 {
    ++static_cast<StartStop*>(arg)->uninits;
    return 0;
  };
  EXPECT_EQ(4321, start_asyn_frame(init, &ss, uninit, &ss));
  EXPECT_EQ(4321, get_critical_error());
  EXPECT_EQ(AF_STATE_FINISHED, get_asyn_frame_state());
  EXPECT_EQ(0, is_asyn_frame_running());
  // Init did not succeed, so its counterpart is not called.
  EXPECT_EQ(0, ss.uninits);
  EXPECT_EQ(0u, stats().live_msgs);
  // Later posters learn why the start failed instead of getting the plain -1.
  EXPECT_EQ(4321, post_message_from_other_thread(count_run, nullptr));

  // The old error is cleared before the loop is started again in the same process.
  set_critical_error(0);
  ss.init_answer = 0;
  EXPECT_EQ(0, start_asyn_frame(init, &ss, uninit, &ss));
  EXPECT_EQ(1, is_asyn_frame_running());
  EXPECT_EQ(0, stop_asyn_frame());
  EXPECT_EQ(AF_STATE_FINISHED, get_asyn_frame_state());
  // Init ran in both starts, uninit only after the one that succeeded.
  EXPECT_EQ(2, ss.inits);
  EXPECT_EQ(1, ss.uninits);
  EXPECT_EQ(0u, stats().live_msgs);  // the periodic timer was released without a callback
  EXPECT_EQ(0, g_left_behind_calls);
  EXPECT_EQ(0, stop_asyn_frame());   // a second stop is harmless
  ob_test_clock_disable();
}

TEST(LoopLifetime, UninitRunsOnTheLoopThread) {
  // Static, because lambdas without captures can still reach such variables.
  static std::atomic<bool> same{false};
  static std::thread::id loop_id;
  auto init = [](void*) -> s32 {
    loop_id = std::this_thread::get_id();
    return 0;
  };
  auto uninit = [](void*) -> s32 {
    same = loop_id == std::this_thread::get_id();
    return 0;
  };
  ASSERT_EQ(0, start_asyn_frame(init, nullptr, uninit, nullptr));
  // The stop has to come before the check, as uninit runs as part of it.
  stop_asyn_frame();
  EXPECT_TRUE(same);
}

}  // namespace
}  // namespace looptest

namespace looptest {
namespace {

// Thousands of timers (the loop's msgid index grows and deletes with collisions): every one
// is called back exactly once, cancelled ones with -2, on its own time.
TEST_F(LoopTest, ThousandsOfTimersEachCalledBackOnceOnTime) {
  constexpr u32 kCount = 3000;
  std::vector<u32> ids(kCount);
  // Arming them all in one function on a still clock gives them the same start. The delays run
  // from 10 to 2009 ms in scattered order, for example 1929 ms for i = 1, and the tag ties each
  // callback to its index.
  on_loop([&] {
    for (u32 i = 0; i < kCount; ++i)
      ASSERT_EQ(0, start_timer(record, 1, 10 + (i * 7919u) % 2000, i, 0, &ids[i]));
  });
  on_loop([&] {
    // Every third timer is cancelled before the clock moves, so none of the 1000 can be due yet.
    for (u32 i = 0; i < kCount; i += 3) ASSERT_EQ(0, cancel_timer(ids[i]));
  });
  ASSERT_TRUE(recorder_.wait_for(kCount / 3));
  // 210 steps of 10 ms make 2100 ms, beyond the longest delay of 2009 ms.
  for (int step = 0; step < 210; ++step) advance(10);
  ASSERT_TRUE(recorder_.wait_for(kCount));
  expect_nothing_left();
  auto calls = recorder_.calls();
  ASSERT_EQ(kCount, calls.size());
  std::vector<int> seen(kCount, 0);
  for (const Call& c : calls) {
    ASSERT_LT(c.tag, kCount);
    // Counting by tag exposes a lost callback and a doubled one that would cancel out in the
    // total.
    ++seen[c.tag];
    EXPECT_EQ(ids[c.tag], c.msgid);
    EXPECT_EQ(c.tag % 3 == 0 ? MSG_ERR_CANCELLED : MSG_ERR_TIMEOUT, c.errcode) << c.tag;
    if (c.tag % 3 != 0) {
      // The exact delay is expected, for example 1929, although the test moves the clock in steps
      // of 10.
      EXPECT_EQ(10 + (c.tag * 7919u) % 2000, c.elapsed);
    }
  }
  for (u32 i = 0; i < kCount; ++i) EXPECT_EQ(1, seen[i]) << i;
}

}  // namespace
}  // namespace looptest
