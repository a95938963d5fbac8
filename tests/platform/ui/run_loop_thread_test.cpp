// The run loop with real threads: posts from several threads, and a loop that sleeps while
// there is nothing to do.
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/run_loop.h"

namespace {

TEST(RunLoopThreads, PostsFromFourThreadsKeepEachThreadsOrder) {
  ui::RunLoop loop(std::make_shared<ui::SystemClock>());
  constexpr int kThreads = 4, kPosts = 2000;
  std::map<int, std::vector<int>> seen;  // touched by the loop's thread only
  std::atomic<int> done{0};
  int nested_turn_checks = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) loop.post([&, t, i] { seen[t].push_back(i); });
      loop.post([&] {
        std::uint64_t turn = loop.turns();
        loop.post([&, turn] {
          // A post made in a callback runs on a later turn.
          EXPECT_GT(loop.turns(), turn);
          ++nested_turn_checks;
          done.fetch_add(1);
        });
      });
    });
  }
  bool all = loop.runUntil([&] { return done.load() == kThreads; }, 60);
  for (auto& th : threads) th.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(nested_turn_checks, kThreads);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(RunLoopThreads, AnIdleLoopRunsNoTurn) {
  ui::RunLoop loop(std::make_shared<ui::SystemClock>());
  auto far = loop.scheduleTimer(3600, false, [](ui::Timer&) {});
  std::uint64_t before = loop.turns();
  loop.runOnce(0.2);
  EXPECT_EQ(loop.turns(), before);
  far->invalidate();
}

TEST(RunLoopThreads, StopFromAnotherThreadEndsRun) {
  ui::RunLoop loop(std::make_shared<ui::SystemClock>());
  std::thread stopper([&] { loop.stop(); });
  loop.run();
  stopper.join();
  EXPECT_TRUE(loop.stopped());
}

TEST(RunLoopThreads, TheSystemClockTimerWakesTheLoop) {
  ui::RunLoop loop(std::make_shared<ui::SystemClock>());
  bool fired = false;
  loop.scheduleTimer(0.01, false, [&](ui::Timer&) { fired = true; });
  // The loop sleeps until the timer's due time, not for the whole wait.
  EXPECT_TRUE(loop.runUntil([&] { return fired; }, 30));
}

}  // namespace
