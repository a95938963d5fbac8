// Receive-path costs of the data manager's buffers, beside the heap doing the same job:
// get and free of one-unit buffers, and 128 buffers added to a receiver and copied out
// (then handed back, as the file writer does once they are written).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "common/list.h"
#include "common/map.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "common/set.h"
#include "data_manager/data_buffer.h"
#include "bench/support/bench_env.h"
#include "data_manager/data_receiver.h"

namespace {

constexpr u32 kUnit = 16384;
constexpr u32 kBatch = 128;

using Engine = nbbench::BufferModules;

void BM_PoolGetFree(benchmark::State& state) {
  // Built before the timed loop, so the set-up of the buffer modules is not part of the measured
  // time.
  Engine engine;
  for (auto _ : state) {
    // Reset on every pass because the pool takes the length by pointer; the same variable then
    // tells the free call the buffer's size.
    u32 length = kUnit;
    char* buffer = nullptr;
    dm_get_buffer_from_data_buffer(&length, &buffer);
    benchmark::DoNotOptimize(buffer);
    dm_free_buffer_to_data_buffer(length, &buffer);
  }
}
BENCHMARK(BM_PoolGetFree);

void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* buffer = std::malloc(kUnit);
    benchmark::DoNotOptimize(buffer);
    std::free(buffer);
  }
}
BENCHMARK(BM_MallocFree);

void BM_ReceiverAddAndCopyOut(benchmark::State& state) {
  Engine engine;
  data_receiver receiver;
  data_receiver_init(&receiver);
  list written;
  buffer_list_init(&written);
  for (auto _ : state) {
    for (u32 i = 0; i < kBatch; ++i) {
      u32 length = kUnit;
      char* buffer = nullptr;
      dm_get_buffer_from_data_buffer(&length, &buffer);
      // Units 0 to 127 are adjacent, one unit per buffer, so a batch covers 128 * 16384 bytes = 2
      // MiB.
      const range r{i, 1};
      data_receiver_add_buffer(&receiver, &r, buffer, length, length);
    }
    data_receiver_cp_buffer(&receiver, &written);
    benchmark::DoNotOptimize(list_size(&written));
    drop_buffer_list(&written);
    // The next pass adds the same indexes 0 to 127, so the record of received units is emptied to
    // start each batch alike.
    range_list_clear(&receiver._total_receive_range);
  }
  data_receiver_unit(&receiver);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReceiverAddAndCopyOut);

void BM_MallocFreeBatch(benchmark::State& state) {
  std::vector<void*> buffers(kBatch);
  for (auto _ : state) {
    // The whole batch is held before the first free, so malloc cannot keep handing back one
    // just-freed block as it can in BM_MallocFree.
    for (u32 i = 0; i < kBatch; ++i) buffers[i] = std::malloc(kUnit);
    benchmark::DoNotOptimize(buffers.data());
    for (u32 i = 0; i < kBatch; ++i) std::free(buffers[i]);
  }
  // Counts buffers, not batches, which makes the rate comparable with BM_ReceiverAddAndCopyOut.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MallocFreeBatch);

}  // namespace

BENCHMARK_MAIN();
