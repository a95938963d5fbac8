// The cost of one dispatch cycle (multi-resource mode, 6 pipes, a work list of 10,000
// fragments) and of one per-pipe dispatch over the same work. A cycle runs every 2 s per
// running task; the goal is at most 1 ms a cycle.
#include <benchmark/benchmark.h>

#include "common/list.h"
#include "common/map.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "common/set.h"
#include "bench/support/bench_env.h"
#include "dispatcher/dispatcher.h"
#include "tests/download_engine/src/dispatcher/fake_dispatch_env.h"

using namespace dstest;

namespace {

constexpr u32 kFragments = 10000;

struct Engine : nbbench::BaseModules {
  Engine() {
    init_dispatcher_module();
    ds_set_connect_manager_ops(fake_cm_ops());
  }
  ~Engine() {
    ds_set_connect_manager_ops(nullptr);
    uninit_dispatcher_module();
  }
};

// Fragments of 2 units with 1-unit holes; three busy pipes inside them, three idle ones.
struct Task {
  FakeDataManager dm;
  FakeConnectManager cm;
  PipeFactory pipes;
  dispatcher ds{};
  std::vector<FakePipe*> all;

  Task() {
    dm.file_size = (u64)kFragments * 3 * 16384;
    for (u32 i = 0; i < kFragments; ++i) dm.need(i * 3, 2);
    for (u32 i = 0; i < 6; ++i) {
      FakePipe* p = i == 5 ? pipes.make(RANGE_REUSE, pipes.new_resource(P2P_RESOURCE), P2P_PIPE)
                           : pipes.make(i == 4 ? RANGE_ONCE : RANGE_REUSE);
      if (i < 3) pipes.busy(p, i * 9000, 1);
      put(cm, i == 5 ? DS_WORKING_PEER_PIPES : DS_WORKING_SERVER_PIPES, p);
      all.push_back(p);
    }
    dispatcher_data_info info = dm.info();
    ds_init_dispatcher(&ds, &info, cm.cm());
  }
  ~Task() { ds_unit_dispatcher(&ds); }
};

void BM_MultiResourceCycle(benchmark::State& state) {
  Engine engine;
  Task task;
  for (auto _ : state) {
    ds_do_dispatch(&task.ds);
    for (FakePipe* p : task.all) p->offers.clear();
  }
}
BENCHMARK(BM_MultiResourceCycle)->Unit(benchmark::kMicrosecond);

void BM_PerPipeDispatch(benchmark::State& state) {
  Engine engine;
  Task task;
  ds_do_dispatch(&task.ds);  // start points from a cycle
  FakePipe* finished = task.all[3];
  for (auto _ : state) {
    ds_dispatch_at_pipe(&task.ds, &finished->base);
    finished->offers.clear();
  }
}
BENCHMARK(BM_PerPipeDispatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
