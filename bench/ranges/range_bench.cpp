// Add, delete and intersect on range lists of 10,000 fragments.
#include <benchmark/benchmark.h>

#include "common/ob_settings.h"
#include "common/range.h"

namespace {

constexpr u32 kFragments = 10000;

// Fragments of `len` units every `stride` units, starting at `offset`.
struct Pattern {
  u32 offset, len, stride;
};

// The module reads its settings from the engine's store and takes its nodes from its slab.
bool start_module(benchmark::State& state) {
  if (settings_initialize() != 0 || init_range_module() != 0) {
    state.SkipWithError("the range module does not start");
    return false;
  }
  return true;
}

void fill(range_list* l, Pattern p) {
  range_list_init(l);
  range_list_node* hint = nullptr;
  for (u32 i = 0; i < kFragments; ++i) {
    range r{p.offset + i * p.stride, p.len};
    range_list_add_range(l, &r, hint, &hint);
  }
}

// Times one in-place operation on a fresh list of the `target` pattern with an `other` list.
template <typename Op>
void time_in_place(benchmark::State& state, Pattern target, Pattern other, Op op) {
  if (!start_module(state)) return;
  range_list arg;
  fill(&arg, other);
  for (auto _ : state) {
    state.PauseTiming();
    range_list l;
    fill(&l, target);
    state.ResumeTiming();
    op(&l, &arg);
    benchmark::DoNotOptimize(l._node_size);
    state.PauseTiming();
    range_list_clear(&l);
    state.ResumeTiming();
  }
  if (arg._node_size != kFragments) state.SkipWithError("the lists were not built");
  range_list_clear(&arg);
  state.SetItemsProcessed(state.iterations() * kFragments);
}

// Adds a sorted list of 10,000 fragments that fall in the gaps of another 10,000.
void BM_AddRangeList(benchmark::State& state) {
  time_in_place(state, {0, 2, 10}, {4, 2, 10}, range_list_add_range_list);
}

// Deletes 10,000 sorted holes, each splitting one of 10,000 fragments.
void BM_DeleteRangeList(benchmark::State& state) {
  time_in_place(state, {0, 5, 10}, {2, 1, 10}, range_list_delete_range_list);
}

// Cuts a list of 10,000 fragments to another in place.
void BM_Adjust(benchmark::State& state) {
  time_in_place(state, {0, 6, 10}, {3, 6, 10}, range_list_adjust);
}

// Intersects two lists of 10,000 fragments that overlap in part, into a third.
void BM_Intersect(benchmark::State& state) {
  if (!start_module(state)) return;
  range_list a, b, out;
  fill(&a, {0, 6, 10});
  fill(&b, {3, 6, 10});
  range_list_init(&out);
  for (auto _ : state) {
    get_range_list_overlap_list(&a, &b, &out);
    benchmark::DoNotOptimize(out._node_size);
  }
  if (out._node_size != kFragments) state.SkipWithError("the intersection is not complete");
  range_list_clear(&a);
  range_list_clear(&b);
  range_list_clear(&out);
  state.SetItemsProcessed(state.iterations() * kFragments);
}

}  // namespace

BENCHMARK(BM_AddRangeList);
BENCHMARK(BM_DeleteRangeList);
BENCHMARK(BM_Intersect);
BENCHMARK(BM_Adjust);
BENCHMARK_MAIN();
