// Add, delete and intersect on range lists of 10,000 fragments.
#include <benchmark/benchmark.h>

#include "common/range.h"

namespace {

constexpr u32 kFragments = 10000;

// Fragments of `len` units every `stride` units, starting at `offset`.
void fill(range_list* l, u32 offset, u32 len, u32 stride) {
  range_list_init(l);
  range_list_node* hint = nullptr;
  for (u32 i = 0; i < kFragments; ++i) {
    range r{offset + i * stride, len};
    range_list_add_range(l, &r, hint, &hint);
  }
}

// Adds a sorted list of 10,000 fragments that fall in the gaps of another 10,000.
void BM_AddRangeList(benchmark::State& state) {
  range_list other;
  fill(&other, 4, 2, 10);
  for (auto _ : state) {
    state.PauseTiming();
    range_list l;
    fill(&l, 0, 2, 10);
    state.ResumeTiming();
    range_list_add_range_list(&l, &other);
    benchmark::DoNotOptimize(l._node_size);
    state.PauseTiming();
    range_list_clear(&l);
    state.ResumeTiming();
  }
  range_list_clear(&other);
  state.SetItemsProcessed(state.iterations() * kFragments);
}

// Deletes 10,000 sorted holes, each splitting one of 10,000 fragments.
void BM_DeleteRangeList(benchmark::State& state) {
  range_list holes;
  fill(&holes, 2, 1, 10);
  for (auto _ : state) {
    state.PauseTiming();
    range_list l;
    fill(&l, 0, 5, 10);
    state.ResumeTiming();
    range_list_delete_range_list(&l, &holes);
    benchmark::DoNotOptimize(l._node_size);
    state.PauseTiming();
    range_list_clear(&l);
    state.ResumeTiming();
  }
  range_list_clear(&holes);
  state.SetItemsProcessed(state.iterations() * kFragments);
}

// Intersects two lists of 10,000 fragments that overlap in part.
void BM_Intersect(benchmark::State& state) {
  range_list a, b, out;
  fill(&a, 0, 6, 10);
  fill(&b, 3, 6, 10);
  range_list_init(&out);
  for (auto _ : state) {
    get_range_list_overlap_list(&a, &b, &out);
    benchmark::DoNotOptimize(out._node_size);
  }
  range_list_clear(&a);
  range_list_clear(&b);
  range_list_clear(&out);
  state.SetItemsProcessed(state.iterations() * kFragments);
}

// Cuts a list of 10,000 fragments to another in place.
void BM_Adjust(benchmark::State& state) {
  range_list limit;
  fill(&limit, 3, 6, 10);
  for (auto _ : state) {
    state.PauseTiming();
    range_list l;
    fill(&l, 0, 6, 10);
    state.ResumeTiming();
    range_list_adjust(&l, &limit);
    benchmark::DoNotOptimize(l._node_size);
    state.PauseTiming();
    range_list_clear(&l);
    state.ResumeTiming();
  }
  range_list_clear(&limit);
  state.SetItemsProcessed(state.iterations() * kFragments);
}

}  // namespace

BENCHMARK(BM_AddRangeList);
BENCHMARK(BM_DeleteRangeList);
BENCHMARK(BM_Intersect);
BENCHMARK(BM_Adjust);
BENCHMARK_MAIN();
