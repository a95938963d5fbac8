// A posted call of the service API from another thread (kom_get_network_status) beside a
// posted call of the engine API (ko_get_all_task_id) and a bare mutex and condition-variable
// ping-pong between two threads: each sample is one call, from the caller's entry to its
// return. p50 and p99 are the counters; at the end the ratios of the p50s are printed (the goal:
// the service call at most 1.2 times the engine call and 3 times the ping-pong).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "build/engine_api.h"
#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "interface/ob_network.h"
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"
#include "kom/build_em/kom_api.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::map<std::string, double> g_p50_us;

template <class Call>
void measure(benchmark::State& state, const char* name, Call call) {
  std::vector<double> samples;
  samples.reserve(100000);
  for (auto _ : state) {
    auto t0 = clock_type::now();
    call();
    double us = std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
    samples.push_back(us);
    state.SetIterationTime(us * 1e-6);
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  double p50 = samples[samples.size() / 2];
  double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  g_p50_us[name] = p50;
}

// A private system directory and a running service.
struct ServiceUp {
  ServiceUp() {
    char tmpl[] = "/tmp/kom_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    kom_init(dir.c_str(), static_cast<u32>(dir.size()));
  }
  ~ServiceUp() {
    kom_uninit();
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
  std::string dir;
};

void BM_kom_posted_call(benchmark::State& state) {
  ServiceUp service;
  measure(state, "kom", [] { benchmark::DoNotOptimize(kom_get_network_status()); });
}

void BM_ko_posted_call(benchmark::State& state) {
  char tmpl[] = "/tmp/ko_bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ko_os_init((dir + "/log.conf").c_str());
  // The liveness check on loopback and a free port.
  ob_net_interface lo{};
  std::strcpy(lo.name, "eth0");
  lo.ipv4 = inet_addr("127.0.0.1");
  lo.is_up = 1;
  ob_test_set_interfaces(&lo, 1);
  ob_set_local_ip(inet_addr("127.0.0.1"));
  settings_set_int_item("task_manager.check_server_port", 0);
  // The peer sockets on free ports too.
  settings_set_int_item("ptl_setting.udp_port", 0);
  settings_set_int_item("emule.udp_socket_port", 0);
  settings_set_str_item("emule.nat_server", "127.0.0.1");
  settings_set_int_item("ptl_setting.tcp_port", 0);
  if (ko_init(nullptr) != 0) {
    state.SkipWithError("ko_init failed");
    ko_os_uninit();
    return;
  }
  measure(state, "ko", [] {
    u32 ids[4];
    u32 count = 4;
    benchmark::DoNotOptimize(ko_get_all_task_id(&count, ids));
  });
  ko_uninit();
  ko_os_uninit();
  ob_test_reset_interfaces();
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

void BM_cv_ping_pong(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable cv;
  int turn = 0;  // 1: the partner's turn, 2: the answer is there, -1: stop
  std::thread partner([&] {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      cv.wait(hold, [&] { return turn == 1 || turn == -1; });
      if (turn == -1) return;
      turn = 2;
      cv.notify_all();
    }
  });
  measure(state, "pingpong", [&] {
    std::unique_lock<std::mutex> hold(lock);
    turn = 1;
    cv.notify_all();
    cv.wait(hold, [&] { return turn == 2; });
  });
  {
    std::lock_guard<std::mutex> hold(lock);
    turn = -1;
  }
  cv.notify_all();
  partner.join();
}

BENCHMARK(BM_kom_posted_call)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ko_posted_call)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_cv_ping_pong)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto ratio = [](const char* what, const char* ours, const char* theirs, double goal) {
    auto a = g_p50_us.find(ours), b = g_p50_us.find(theirs);
    if (a == g_p50_us.end() || b == g_p50_us.end() || b->second <= 0) return;
    std::printf("%-44s %.2f (goal at most %.1f)\n", what, a->second / b->second, goal);
  };
  ratio("p50 service call / engine call:", "kom", "ko", 1.2);
  ratio("p50 service call / mutex+cv ping-pong:", "kom", "pingpong", 3.0);
  benchmark::Shutdown();
  return 0;
}
