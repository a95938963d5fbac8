// The loop with a fake device module: operations that complete, time out or are cancelled
// while a worker holds them, the pending-cancel list, cancels by device, and a loop that dies
// on an error while other threads wait in the mailbox.
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "loop_fixture.h"

namespace looptest {
namespace {

// The operation must belong to the device type: post_message refuses 1027 together with type 512,
// as PostingChecksItsArguments shows.
constexpr u16 kTcp = 1024;
constexpr u16 kRecv = 1027;

// Posts on the loop thread and returns the msgid. As on_loop waits for a second round, the
// operation has reached the fake's list by then and registered() can find it.
u32 post_op(u32 device_id, u32 timeout, s16 repeat = 1) {
  u32 id = 0;
  on_loop([&] {
    msg_info info{};
    info.device_id = device_id;
    info.reserved = 2;
    info.device_type = kTcp;
    info.device_op = kRecv;
    int value = 5;
    info.para = &value;  // copied by the device module
    EXPECT_EQ(0, post_message(&info, record, repeat, timeout, &id));
  });
  return id;
}

// Call it on the loop thread, which owns the list. It gives null once the operation's last
// expected answer has been taken off the completion queue.
msg* registered(u32 msgid) {
  for (msg* m : g_fake->registered)
    if (m->msgid == msgid) return m;
  return nullptr;
}

// Waits until the loop has timed out the operation and withdrawn it from the (fake) worker.
bool timed_out_with_worker(u32 id) {
  // Advancing the clock does not wait for the loop to act on it, so the state is polled; an
  // operation not on the list counts as not yet timed out.
  return eventually([&] {
    bool timed_out = false;
    on_loop([&] {
      msg* m = registered(id);
      timed_out = m && msg_get_state(m) == MSG_STATE_TIMEOUT;
    });
    return timed_out;
  });
}

// The worker answers the operation and its withdrawal.
void answer_twice(u32 id) {
  on_loop([&] {
    // With withdraw_answers_at_once off, the withdrawal raised reactor_refs from 1 to 2. Each
    // answer takes one away, and the message leaves the list at 0; a single answer would leave it
    // held there.
    msg* m = registered(id);
    ASSERT_NE(nullptr, m);
    fake_complete(m, 0);
    fake_complete(m, 0);
  });
}

TEST_F(DeviceLoopTest, CompletedOperationGetsItsResultAndIsFreed) {
  u32 id = post_op(7, 1000);
  // This becomes the elapsed time of the callback: 40 ms of the 1000 allowed.
  advance(40);
  on_loop([&] {
    msg* m = registered(id);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(MSG_STATE_REGISTERED, msg_get_state(m));
    // The value is read from the copy made by fake_copy, as the poster's local variable is gone by
    // now.
    EXPECT_EQ(5, *static_cast<int*>(m->info.para));
    fake_complete(m, 0);
  });
  ASSERT_TRUE(recorder_.wait_for(1));
  auto c = recorder_.calls()[0];
  EXPECT_EQ(id, c.msgid);
  EXPECT_EQ(0, c.errcode);
  EXPECT_EQ(0, c.remain);
  EXPECT_EQ(40u, c.elapsed);
  // Goes past the original 1000 ms limit to show that no late timeout follows the completion.
  advance(2000);
  expect_nothing_left();
  EXPECT_EQ(1u, recorder_.size());
}

TEST_F(DeviceLoopTest, OperationThatTimesOutIsWithdrawnAndReportsMinusOne) {
  // The fake answers withdrawals at once by default, so the test need not complete this operation
  // itself.
  u32 id = post_op(7, 100);
  advance(100);
  ASSERT_TRUE(recorder_.wait_for(1));
  auto c = recorder_.calls()[0];
  EXPECT_EQ(id, c.msgid);
  EXPECT_EQ(MSG_ERR_TIMEOUT, c.errcode);
  expect_nothing_left();
}

TEST_F(DeviceLoopTest, RepeatedOperationIsRegisteredAgainAfterEachCompletion) {
  // With no timeout, the completions alone drive both rounds. Their results 1 and 2 come back as
  // error codes, while remain goes from 1 to 0.
  u32 id = post_op(7, MSG_TIMEOUT_NEVER, 2);
  for (size_t n = 1; n <= 2; ++n) {
    on_loop([&] {
      msg* m = registered(id);
      ASSERT_NE(nullptr, m);
      fake_complete(m, static_cast<s16>(n));
    });
    ASSERT_TRUE(recorder_.wait_for(n));
  }
  auto calls = recorder_.calls();
  EXPECT_EQ(1, calls[0].errcode);
  EXPECT_EQ(1, calls[0].remain);
  EXPECT_EQ(2, calls[1].errcode);
  EXPECT_EQ(0, calls[1].remain);
  expect_nothing_left();
}

TEST_F(DeviceLoopTest, CancelAfterTheWorkerFinishedGivesMinusTwoAndIgnoresTheCompletion) {
  g_fake->withdraw_answers_at_once = false;
  u32 id = post_op(7, 1000);
  on_loop([&] {
    msg* m = registered(id);
    ASSERT_NE(nullptr, m);
    fake_complete(m, 0);  // finished, not yet handled by the loop
    // The completion is already queued when the cancel raises reactor_refs to 2. Taking that
    // completion leaves 1, so the operation is still registered in the next step, now in the
    // cancelled state.
    EXPECT_EQ(0, cancel_message_by_msgid(id));
  });
  // The withdrawal's own answer.
  on_loop([&] {
    msg* m = registered(id);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(MSG_STATE_CANCELLED, msg_get_state(m));
    fake_complete(m, 0);
  });
  ASSERT_TRUE(recorder_.wait_for(1));
  auto calls = finish(1);
  ASSERT_EQ(1u, calls.size());
  // The queued result 0 must not win over the cancel.
  EXPECT_EQ(MSG_ERR_CANCELLED, calls[0].errcode);
  EXPECT_EQ(0, calls[0].remain);
}

TEST_F(DeviceLoopTest, CancelWhileAWorkerHoldsATimedOutOperationIsKeptUntilItsCompletion) {
  g_fake->withdraw_answers_at_once = false;
  u32 id = post_op(7, 100);
  advance(100);
  ASSERT_TRUE(timed_out_with_worker(id));
  // The operation is in the timeout state, which fake_cancel would refuse. The cancel therefore
  // waits in the pending list, yet the caller gets 0.
  on_loop([&] { EXPECT_EQ(0, cancel_message_by_msgid(id)); });
  on_loop([&] {
    asyn_frame_stats st;
    get_asyn_frame_stats(&st);
    EXPECT_EQ(1u, st.pending_cancels);
  });
  answer_twice(id);
  ASSERT_TRUE(recorder_.wait_for(1));
  // Without the kept cancel this would be the timeout code, as in the test below.
  EXPECT_EQ(MSG_ERR_CANCELLED, recorder_.calls()[0].errcode);
  EXPECT_EQ(0, recorder_.calls()[0].remain);
  expect_nothing_left();
}

TEST_F(DeviceLoopTest, CancelOfAFinishedMsgidKeepsNothingAndSparesTheIdsNextOwner) {
  u32 old_id = 0;
  // An interval of 0 gives one callback without moving the clock, so the msgid is finished
  // quickly.
  on_loop([&] { start_timer(record, 1, 0, 0, 0, &old_id); });
  ASSERT_TRUE(recorder_.wait_for(1));
  on_loop([&] { EXPECT_EQ(0, cancel_message_by_msgid(old_id)); });
  expect_nothing_left();  // no pending cancel stays behind
  // The id comes round again (after the wrap) for an operation that times out with a worker.
  g_fake->withdraw_answers_at_once = false;
  // The next msgid handed out is the last one plus one, so this makes old_id come up again.
  asyn_frame_test_set_last_msgid(old_id - 1);
  u32 id = post_op(7, 100);
  ASSERT_EQ(old_id, id);
  advance(100);
  ASSERT_TRUE(timed_out_with_worker(id));
  answer_twice(id);
  ASSERT_TRUE(recorder_.wait_for(2));
  // A cancel left over from the first owner would turn this into -2.
  EXPECT_EQ(MSG_ERR_TIMEOUT, recorder_.calls()[1].errcode);
  expect_nothing_left();
}

TEST_F(DeviceLoopTest, CancelByDeviceCancelsEveryOperationOfThatSocketOnce) {
  u32 a = post_op(7, 5000);
  u32 b = post_op(7, 5000);
  u32 c = post_op(8, 5000);
  on_loop([&] {
    u32 count = 0;
    EXPECT_EQ(0, peek_operation_count_by_device_id(7, kTcp, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(0, cancel_message_by_device_id(7, kTcp));
  });
  // The fake counts cancelled operations until their completions are taken, so the count is read
  // only after both callbacks.
  ASSERT_TRUE(recorder_.wait_for(2));
  on_loop([&] {
    u32 count = 0;
    EXPECT_EQ(0, peek_operation_count_by_device_id(7, kTcp, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0, peek_operation_count_by_device_id(8, kTcp, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(0, cancel_message_by_msgid(c));
  });
  ASSERT_TRUE(recorder_.wait_for(3));
  auto calls = finish(3);
  ASSERT_EQ(3u, calls.size());
  // The order of the callbacks is left open. Three calls with three distinct msgids prove one
  // callback for each operation.
  std::set<u32> ids;
  for (auto& call : calls) {
    EXPECT_EQ(MSG_ERR_CANCELLED, call.errcode);
    ids.insert(call.msgid);
  }
  EXPECT_EQ((std::set<u32>{a, b, c}), ids);
}

std::promise<void>* g_gate = nullptr;
std::atomic<bool> g_in_gate{false};
// Holds the loop thread until the gate opens, then makes the next completion poll fail. The timer
// must run just once, since a promise hands out its future only once.
void block_then_fail(msg_info*, s32, s16, u32, u32) {
  g_in_gate = true;
  g_gate->get_future().wait();
  g_fake->fail_next_completion_poll = 4242;
}
s32 nothing(void*) { return 0; }

TEST_F(DeviceLoopTest, LoopDyingOnAnErrorReleasesMailboxWaitersWithTheCriticalError) {
  std::promise<void> gate;
  g_gate = &gate;
  on_loop([] { start_timer(block_then_fail, 1, 10, 0, 0, nullptr); });
  advance(10);
  ASSERT_TRUE(eventually([] { return g_in_gate.load(); }));
  std::vector<std::thread> posters;
  // Sixteen posts fill the mailbox and return although the loop is stuck; one more has to wait.
  for (int i = 0; i < 16; ++i)
    posters.emplace_back([] { EXPECT_EQ(0, post_message_from_other_thread(nothing, nullptr)); });
  for (auto& t : posters) t.join();
  std::atomic<int> answer{0};
  std::thread waiter([&] { answer = post_message_from_other_thread(nothing, nullptr); });
  // Opening the gate before the extra poster is waiting would let it miss the case under test.
  ASSERT_TRUE(eventually([] {
    asyn_frame_stats st;
    get_asyn_frame_stats(&st);
    return st.mailbox_waiters == 1;
  }));
  gate.set_value();
  waiter.join();
  // The waiter is released with the loop's error, not with 0, and its function is not counted as
  // posted.
  EXPECT_EQ(4242, answer);
  EXPECT_EQ(4242, get_critical_error());
  ASSERT_TRUE(eventually([] { return get_asyn_frame_state() == AF_STATE_FINISHED; }));
  EXPECT_EQ(4242, post_message_from_other_thread(nothing, nullptr));
  // The gate is a local of this test, so the pointer must not outlive it.
  g_gate = nullptr;
  g_in_gate = false;
}

}  // namespace
}  // namespace looptest
