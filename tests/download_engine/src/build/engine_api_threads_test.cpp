// The engine API across threads: speed limits posted from several threads at once (each call
// posts its own copy, and the last values win), calls made on the engine thread itself, which
// answer -1 at once rather than wait for the thread they run on, and a call still queued when
// the engine thread stops, which answers -1 rather than wait for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"

#include "build/engine_api.h"
#include "common/ob_settings.h"
#include "engine_api_fixture.h"

namespace {

using apitest::RunningEngine;

u32 setting(const char* key) {
  u32 value = 0;
  settings_get_int_item(key, &value);
  return value;
}

TEST_F(RunningEngine, SpeedLimitsFromManyThreadsEndWithTheLastValues) {
  std::vector<std::thread> callers;
  for (u32 t = 0; t < 4; ++t) {
    callers.emplace_back([t] {
      for (u32 i = 1; i <= 200; ++i) EXPECT_EQ(ko_set_limit_speed(t * 1000 + i, t * 1000 + i + 1), 0);
    });
  }
  for (std::thread& caller : callers) caller.join();
  ASSERT_EQ(ko_set_limit_speed(777, 888), 0);
  // A waiting call behind it: the engine has applied every limit once it answers.
  ASSERT_EQ(ko_set_max_task_connection(100), 0);
  EXPECT_EQ(setting("system.download_limit_speed"), 777u);
  EXPECT_EQ(setting("system.upload_limit_speed"), 888u);
}

TEST_F(RunningEngine, CallsOnTheEngineThreadAnswerMinusOneAtOnce) {
  int answers[7] = {};
  ASSERT_TRUE(nbtest::run_on_loop(
      [&] {
        u32 count = 4;
        u32 ids[4];
        answers[0] = ko_start_task(1);
        answers[1] = ko_get_all_task_id(&count, ids);
        answers[2] = ko_set_limit_speed(10, 10);
        answers[3] = ko_clear_tasks();
        answers[4] = ko_set_max_tasks(3);
        answers[5] = ko_uninit();
        answers[6] = ko_init(nullptr);
      },
      10));
  for (int answer : answers) EXPECT_EQ(answer, -1);
  EXPECT_EQ(ko_check_running(), 1);
}

using Holder = nbtest::LoopHolder;
using nbtest::eventually;

TEST_F(RunningEngine, CallQueuedWhenTheEngineThreadStopsAnswersMinusOne) {
  Holder holder;
  ASSERT_EQ(post_message_from_other_thread(Holder::hold, &holder), 0);
  ASSERT_TRUE(eventually([&] { return holder.inside.load(); }));
  std::atomic<int> answer{0};
  std::thread caller([&] {
    u32 ids[4];
    u32 count = 4;
    answer = ko_get_all_task_id(&count, ids);
  });
  ASSERT_TRUE(eventually([] {
    asyn_frame_stats st;
    get_asyn_frame_stats(&st);
    return st.mailbox_free_slots == 14;  // the holder's slot and the call's
  }));
  std::thread stopper([] { stop_asyn_frame(); });
  ASSERT_TRUE(eventually([] { return get_asyn_frame_state() == AF_STATE_STOP_REQUESTED; }));
  holder.gate.set_value();
  caller.join();
  stopper.join();
  EXPECT_EQ(answer, -1);
}

}  // namespace
