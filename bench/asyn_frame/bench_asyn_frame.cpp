// The event loop against libuv, side by side:
// - timers: 10,000 timers with intervals spread over 0..10 s inserted, then all expired at once
//   (the loop on the test clock; libuv with its loop time set back, so that every timer is due
//   at the next run); items per second is timers inserted and expired;
// - latency: from a post on another thread to the function (or callback) on the loop thread.
// Both loops are measured through their public calls. At the end the ratios are printed
// (loop time / libuv time; below 1 means the loop is faster).
#include <benchmark/benchmark.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "asyn_frame/asyn_frame.h"
#include "interface/ob_os.h"

namespace {

constexpr int kTimers = 10000;
constexpr u32 kSpreadMs = 10000;

using clock_type = std::chrono::steady_clock;

std::atomic<bool> g_flag{false};
std::atomic<bool> g_all_fired{false};
int g_fired = 0;  // counted on the loop's own thread; only the last one is published

void count_timer(msg_info*, s32, s16, u32, u32) {
  if (++g_fired == kTimers) g_all_fired.store(true, std::memory_order_release);
}

s32 insert_timers(void*) {
  g_fired = 0;
  for (int i = 0; i < kTimers; ++i)
    start_timer(count_timer, 1, 1 + static_cast<u32>(i) * 7919u % kSpreadMs, 0, 0, nullptr);
  return 0;
}

s32 raise_flag(void*) {
  g_flag.store(true, std::memory_order_release);
  return 0;
}

void wait_flag() {
  while (!g_flag.load(std::memory_order_acquire)) {
  }
  g_flag.store(false, std::memory_order_relaxed);
}

void BM_loop_timers(benchmark::State& state) {
  ob_test_clock_enable(1000000);
  start_asyn_frame(nullptr, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    g_all_fired = false;
    post_message_from_other_thread(insert_timers, nullptr);
    post_message_from_other_thread(raise_flag, nullptr);  // runs after the take-in
    wait_flag();
    ob_test_clock_advance(kSpreadMs + 1000);
    post_message_from_other_thread(raise_flag, nullptr);  // wakes the loop
    while (!g_all_fired.load(std::memory_order_acquire)) {
    }
    wait_flag();
  }
  stop_asyn_frame();
  ob_test_clock_disable();
  state.SetItemsProcessed(state.iterations() * kTimers);
}

void uv_count(uv_timer_t*) { ++g_fired; }

void BM_libuv_timers(benchmark::State& state) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<uv_timer_t> timers(kTimers);
  for (auto& t : timers) uv_timer_init(&loop, &t);
  for (auto _ : state) {
    g_fired = 0;
    uv_update_time(&loop);
    loop.time -= kSpreadMs + 1000;  // every timer below is due at the next run
    for (int i = 0; i < kTimers; ++i)
      uv_timer_start(&timers[i], uv_count, 1 + static_cast<u64>(i) * 7919u % kSpreadMs, 0);
    uv_run(&loop, UV_RUN_NOWAIT);
    if (g_fired != kTimers) state.SkipWithError("libuv timers did not all fire");
  }
  for (auto& t : timers) uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  state.SetItemsProcessed(state.iterations() * kTimers);
}

std::atomic<s64> g_arrived_ns{0};

s64 now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch())
      .count();
}

s32 mark_arrival(void*) {
  g_arrived_ns.store(now_ns(), std::memory_order_release);
  return 0;
}

void BM_loop_post_latency(benchmark::State& state) {
  start_asyn_frame(nullptr, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    g_arrived_ns = 0;
    s64 t0 = now_ns();
    post_message_from_other_thread(mark_arrival, nullptr);
    s64 t1;
    while ((t1 = g_arrived_ns.load(std::memory_order_acquire)) == 0) {
    }
    state.SetIterationTime(static_cast<double>(t1 - t0) * 1e-9);
  }
  stop_asyn_frame();
}

void uv_arrival(uv_async_t*) { g_arrived_ns.store(now_ns(), std::memory_order_release); }
void uv_stop_cb(uv_async_t* a) { uv_stop(a->loop); }

void BM_libuv_async_latency(benchmark::State& state) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  uv_async_t async, stopper;
  uv_async_init(&loop, &async, uv_arrival);
  uv_async_init(&loop, &stopper, uv_stop_cb);
  std::thread runner([&] { uv_run(&loop, UV_RUN_DEFAULT); });
  for (auto _ : state) {
    g_arrived_ns = 0;
    s64 t0 = now_ns();
    uv_async_send(&async);
    s64 t1;
    while ((t1 = g_arrived_ns.load(std::memory_order_acquire)) == 0) {
    }
    state.SetIterationTime(static_cast<double>(t1 - t0) * 1e-9);
  }
  uv_async_send(&stopper);
  runner.join();
  uv_close(reinterpret_cast<uv_handle_t*>(&async), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&stopper), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
}

BENCHMARK(BM_loop_timers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_libuv_timers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_loop_post_latency)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_libuv_async_latency)->UseManualTime()->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) times[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* what, const char* ours, const char* theirs) {
    auto a = reporter.times.find(ours), b = reporter.times.find(theirs);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    std::printf("%-40s loop / libuv = %.2f\n", what, a->second / b->second);
  };
  ratio("timers inserted and expired (time):", "BM_loop_timers", "BM_libuv_timers");
  ratio("post to callback latency:", "BM_loop_post_latency", "BM_libuv_async_latency");
  benchmark::Shutdown();
  return 0;
}
