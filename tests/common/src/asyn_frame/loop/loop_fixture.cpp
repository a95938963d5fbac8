/*
 * Runs the engine loop for a test and stands in for its devices, so that the test decides when an
 * operation completes. Test code reaches the loop thread through the mailbox, which keeps the
 * fake's lists on that one thread. An operation enters the registered list in fake_put, is queued
 * as a completion by fake_complete or fake_cancel, and leaves the list when fake_get_socket takes
 * its last expected answer. The global pointers must be set before the engine starts and stay set
 * until it is gone, because the device functions work through them.
 */
#include "loop_fixture.h"

#include <algorithm>
#include <future>

namespace looptest {

// Callbacks and device operations are plain functions without a fixture argument, so they find the
// current test's objects through these pointers.
Recorder* g_recorder = nullptr;
FakeDevice* g_fake = nullptr;

namespace {

s32 run_fn(void* arg) {
  auto* job = static_cast<std::pair<std::function<void()>, std::promise<void>>*>(arg);
  job->first();
  // The job lives on the stack of the waiting thread, so nothing may touch it after the promise is
  // fulfilled.
  job->second.set_value();
  return 0;
}

int fake_para_init() { return 0; }
void fake_para_uninit() {}
// Gives the message its own parameter, 0 when the poster has none. Each copy is counted and
// fake_free takes it off again; TearDown expects the count to be back at 0.
int fake_copy(msg_info* copy, const msg_info* poster) {
  copy->para = new int(poster->para ? *static_cast<int*>(poster->para) : 0);
  ++g_fake->params_live;
  return 0;
}
int fake_free(msg_info* info) {
  delete static_cast<int*>(info->para);
  info->para = nullptr;
  --g_fake->params_live;
  return 0;
}
// Slot 0 serves sockets, 1 and 2 files, 3 names. The loop waits on the second handle, and the fake
// signals through the first.
int make_notice(int i, s32* wait) {
  int ret = create_notice_handle(&g_fake->notices[i][0], &g_fake->notices[i][1]);
  *wait = g_fake->notices[i][1];
  return ret;
}
void drop_notice(int i) { destory_notice_handle(g_fake->notices[i][0], g_fake->notices[i][1]); }
int fake_init_socket(s32* w) { return make_notice(0, w); }
int fake_uninit_socket() {
  drop_notice(0);
  return 0;
}
int fake_init_fs(s32* w, s32* w2) {
  int ret = make_notice(1, w);
  return ret ? ret : make_notice(2, w2);
}
int fake_uninit_fs() {
  drop_notice(1);
  drop_notice(2);
  return 0;
}
int fake_init_dns(s32* w) { return make_notice(3, w); }
int fake_uninit_dns() {
  drop_notice(3);
  return 0;
}
// Takes only an idle message that no worker holds. The single reference stands for the one answer
// expected.
int fake_put(msg* m) {
  if (msg_get_state(m) != MSG_STATE_IDLE || m->reactor_refs != 0) return AF_ERR_WRONG_MSG_STATE;
  msg_set_state(m, MSG_STATE_REGISTERED);
  m->reactor_refs = 1;
  g_fake->registered.push_back(m);
  return 0;
}
// Moves the message to the timeout or cancelled state. An immediate answer uses up the existing
// reference; otherwise the count goes from 1 to 2. A message already withdrawn is refused.
int fake_cancel(msg* m, u8 new_state) {
  u8 st = msg_get_state(m);
  if (st != MSG_STATE_REGISTERED && st != MSG_STATE_PROCESSING) return AF_ERR_WRONG_MSG_STATE;
  msg_set_state(m, new_state);
  if (g_fake->withdraw_answers_at_once) {
    g_fake->completions.push_back(m);
    notice_impl(g_fake->notices[0][0]);
  } else {
    ++m->reactor_refs;  // the worker answers the operation and the withdrawal
  }
  return 0;
}
int fake_get_socket(msg** out) {
  if (int err = g_fake->fail_next_completion_poll) {
    // Cleared before returning, so the error strikes one poll only.
    g_fake->fail_next_completion_poll = 0;
    return err;
  }
  *out = nullptr;
  if (g_fake->completions.empty()) return 0;
  msg* m = g_fake->completions.front();
  g_fake->completions.pop_front();
  --m->reactor_refs;
  // A message queued twice stays registered after the first answer (2 to 1) and is removed at the
  // second (1 to 0).
  if (m->reactor_refs == 0) {
    auto& r = g_fake->registered;
    r.erase(std::remove(r.begin(), r.end(), m), r.end());
  }
  *out = m;
  return 0;
}
int fake_get_none(msg** out) {
  *out = nullptr;
  return 0;
}
int fake_cancel_socket(u32 device_id) {
  for (msg* m : g_fake->registered) {
    if (m->info.device_id != device_id) continue;
    u8 st = msg_get_state(m);
    if (st == MSG_STATE_REGISTERED || st == MSG_STATE_PROCESSING) {
      // The timer goes first, so that the cancelled operation cannot time out as well. fake_cancel
      // leaves the registered list alone, which keeps this loop's iterator valid.
      asyn_frame_take_off_timer(m);
      fake_cancel(m, MSG_STATE_CANCELLED);
    }
  }
  return 0;
}
int fake_peek(u32 device_id, u32* count) {
  *count = 0;
  for (msg* m : g_fake->registered)
    if (m->info.device_id == device_id) ++*count;
  return 0;
}

const asyn_frame_device_ops kFakeOps = {
    fake_para_init,   fake_para_uninit, fake_copy,       fake_free,          fake_init_socket,
    fake_uninit_socket, fake_init_fs,   fake_uninit_fs,  fake_init_dns,      fake_uninit_dns,
    fake_put,         fake_cancel,      fake_get_socket, fake_get_none,      fake_get_none,
    fake_cancel_socket, fake_peek};

}  // namespace

const asyn_frame_device_ops* fake_device_ops() { return &kFakeOps; }

// Call it on the loop thread. The result is stored before the message is queued, and the notice
// wakes the loop to fetch it.
void fake_complete(msg* m, s16 result) {
  m->op_result = result;
  g_fake->completions.push_back(m);
  notice_impl(g_fake->notices[0][0]);
}

static void run_and_wait(std::function<void()> fn) {
  std::pair<std::function<void()>, std::promise<void>> job;
  job.first = std::move(fn);
  // The future is taken before posting, as the loop thread may fulfil the promise right away.
  auto done = job.second.get_future();
  ASSERT_EQ(0, post_message_from_other_thread(run_fn, &job));
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
}

void on_loop(std::function<void()> fn) {
  run_and_wait(std::move(fn));
  // The loop takes in what fn posted only after fn returns: a second function runs after that.
  run_and_wait([] {});
}

void LoopTest::SetUp() {
  g_recorder = &recorder_;
  g_fake = &fake_;
  // An error left by an earlier test would replace the timeout codes in this one.
  set_critical_error(0);
  ob_test_clock_enable(100000);
  // The device table goes in before the loop starts, since a running loop refuses a new one.
  engine_ = std::make_unique<nbtest::EngineHarness>(std::vector<nbtest::EngineStep>{
      nbtest::device_ops(with_device_ ? fake_device_ops() : nullptr), nbtest::loop()});
  ASSERT_EQ(engine_->up(), 0);
}

void LoopTest::TearDown() {
  // The engine goes first: its shutdown still uses g_fake, and the leak counts below are final
  // only afterwards.
  engine_.reset();
  asyn_frame_stats st;
  get_asyn_frame_stats(&st);
  EXPECT_EQ(0u, st.live_msgs);
  EXPECT_EQ(0, fake_.params_live);
  ob_test_clock_disable();
  set_critical_error(0);
  g_recorder = nullptr;
  g_fake = nullptr;
}

void LoopTest::expect_nothing_left() {
  engine_->expect_nothing_left();
  on_loop([] {
    if (g_fake) {
      EXPECT_TRUE(g_fake->registered.empty());
    }
  });
}

}  // namespace looptest
