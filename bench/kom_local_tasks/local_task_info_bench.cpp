// The task information call on a service holding 1,500 local tasks loaded from the store (so
// every task but the cached few reads its texts from the store), beside the plain posted call
// kom_get_network_status: each sample is a pass of 1,500 calls. At the end the ratio of the two
// medians is printed (the goal: at most 3).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "kom/build_em/kom_api.h"

namespace {

constexpr u32 kTasks = 1500;
using clock_type = std::chrono::steady_clock;
std::map<std::string, double> g_p50_ms;

struct Service {
  Service() {
    char tmpl[] = "/tmp/kom_tasks_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    dl = dir + "/dl";
    ::mkdir(dl.c_str(), 0755);
    start();
    for (u32 k = 0; k < kTasks; ++k) {
      const std::string url = "http://127.0.0.1/f" + std::to_string(k) + ".bin";
      t_kom_create_task p{};
      p._type = KOM_TASK_TYPE_URL;
      p._url = url.c_str();
      p._url_len = static_cast<u32>(url.size());
      p._path = dl.c_str();
      p._path_len = static_cast<u32>(dl.size());
      p._create_paused = 1;
      u32 id = 0;
      kom_create_task(&p, &id);
    }
    kom_uninit();
    start();
  }
  ~Service() {
    kom_uninit();
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
  void start() {
    kom_init(dir.c_str(), static_cast<u32>(dir.size()));
    // The id listing waits for the loader.
    u32 count = 0;
    kom_get_local_task_id_by_state(KOM_TASK_PAUSED, nullptr, &count);
  }
  std::string dir, dl;
};

Service& service() {
  static Service up;
  return up;
}

template <class Call>
void measure(benchmark::State& state, const char* name, Call call) {
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    for (u32 k = 1; k <= kTasks; ++k) call(k);
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    samples.push_back(ms);
    state.SetIterationTime(ms * 1e-3);
  }
  std::sort(samples.begin(), samples.end());
  g_p50_ms[name] = samples[samples.size() / 2];
  state.counters["p50_ms"] = g_p50_ms[name];
}

void BM_task_info(benchmark::State& state) {
  service();
  t_kom_task_info info;
  measure(state, "info", [&](u32 id) { benchmark::DoNotOptimize(kom_get_task_info(id, &info)); });
}

void BM_network_status(benchmark::State& state) {
  service();
  measure(state, "status", [](u32) { benchmark::DoNotOptimize(kom_get_network_status()); });
}

}  // namespace

BENCHMARK(BM_task_info)->UseManualTime()->Iterations(20);
BENCHMARK(BM_network_status)->UseManualTime()->Iterations(20);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_p50_ms.count("info") != 0 && g_p50_ms.count("status") != 0)
    std::printf("%-44s %.2f (goal at most 3.0)\n", "p50 1,500 task infos / 1,500 status calls:",
                g_p50_ms["info"] / g_p50_ms["status"]);
  return 0;
}
