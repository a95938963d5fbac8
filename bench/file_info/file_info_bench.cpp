// The receive path of one download against its two floors, in one run: 1 GiB put into file
// information in 16 KiB buffers (every block hashed from memory, the file manager writing
// through the file workers), the library's SHA-1 alone over 1 GiB, and dd writing 1 GiB in
// 1 MiB blocks into the same directory. Goal: the put path takes at most 1.25 times the SHA-1
// alone, hashing on the engine thread and writing on a file worker overlapping.
//
// The directory is $NB_BENCH_DIR, else /dev/shm (the page cache alone), else $TMPDIR or /tmp.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device_reactor.h"
#include "asyn_frame/msg.h"
#include "bench/support/bench_env.h"
#include "bench/support/bench_options.h"
#include "common/list.h"
#include "common/map.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "common/set.h"
#include "common/sha1.h"
#include "data_manager/cid_checker.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_info.h"
#include "data_manager/file_manager.h"

namespace {

constexpr u64 kTotal = 1ull << 30;
constexpr u32 kUnit = 16384;
constexpr u32 kUnits = static_cast<u32>(kTotal / kUnit);
constexpr u32 kSourceSize = 1u << 20;

std::string bench_dir() { return nbbench::bench_dir({"NB_BENCH_DIR"}, true, "/tmp"); }

const std::string& source() {
  static const std::string s = [] {
    std::mt19937 gen(7);
    std::string out(kSourceSize, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
  }();
  return s;
}

using nbbench::on_loop;

// One download on the loop: a producer that puts the next units each turn, until the pool has
// no buffer left for it, and the owner's callbacks.
struct Download {
  file_info fi{};
  std::string dir;
  u32 next = 0;
  s32 result = -1;
  bool closed = false;
  std::mutex mu;
  std::condition_variable cv;

  void finish(s32 r) {
    std::lock_guard<std::mutex> lock(mu);
    result = r;
    cv.notify_all();
  }
  void wait_result() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return result >= 0; });
  }
  void wait_closed() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return closed; });
  }

  static s32 on_result(void* owner, file_info*, s32 r) {
    static_cast<Download*>(owner)->finish(r);
    return 0;
  }
  static s32 on_close(void* owner, file_info*, s32) {
    auto* d = static_cast<Download*>(owner);
    std::lock_guard<std::mutex> lock(d->mu);
    d->closed = true;
    d->cv.notify_all();
    return 0;
  }

  static void produce(msg_info* info, s32, s16, u32, u32) {
    auto* d = reinterpret_cast<Download*>(info->user_data);
    const std::string& src = source();
    for (int n = 0; n < 256 && d->next < kUnits; ++n) {
      u32 length = kUnit;
      char* buffer = nullptr;
      if (dm_get_buffer_from_data_buffer(&length, &buffer) != 0) break;  // wait for writes
      std::memcpy(buffer, src.data() + (static_cast<u64>(d->next) * kUnit) % kSourceSize, kUnit);
      const range r{d->next, 1};
      if (file_info_put_data(&d->fi, &r, &buffer, kUnit, length) != 0) {
        dm_free_buffer_to_data_buffer(length, &buffer);
        d->finish(1);
        return;
      }
      ++d->next;
    }
    if (d->next < kUnits) start_timer(produce, 1, 0, 0, reinterpret_cast<uintptr_t>(d), nullptr);
  }
};

struct Engine : nbbench::BaseModules {
  Engine() {
    install_device_module();
    start_asyn_frame(nullptr, nullptr, nullptr, nullptr);
    on_loop(
        [](void*) {
          dm_data_buffer_init();
          init_range_data_buffer_slab();
          init_file_manager_module();
          file_info_adjust_max_read_length();
        },
        nullptr);
  }
  ~Engine() {
    on_loop(
        [](void*) {
          uninit_file_manager_module();
          destroy_range_data_buffer_slab();
          dm_data_buffer_unint();
        },
        nullptr);
    stop_asyn_frame();
  }
};

void BM_PutWithHashingAndWrites(benchmark::State& state) {
  Engine engine;
  const std::string dir = bench_dir() + "/";
  for (auto _ : state) {
    Download d;
    d.dir = dir;
    on_loop(
        [](void* a) {
          auto* d = static_cast<Download*>(a);
          init_file_info(&d->fi, d);
          file_info_register_callbacks(&d->fi, nullptr, Download::on_close, nullptr, Download::on_result, nullptr);
          file_info_set_user_name(&d->fi, nullptr, d->dir.c_str());
          file_info_set_final_file_name(&d->fi, "file_info_bench.bin.bv");
          file_info_set_filesize(&d->fi, kTotal);
          start_timer(Download::produce, 1, 0, 0, reinterpret_cast<uintptr_t>(d), nullptr);
        },
        &d);
    d.wait_result();
    state.PauseTiming();
    if (d.result != 0) state.SkipWithError("the download did not complete");
    on_loop([](void* a) { file_info_close_tmp_file(&static_cast<Download*>(a)->fi); }, &d);
    d.wait_closed();
    on_loop(
        [](void* a) {
          auto* d = static_cast<Download*>(a);
          file_info_delete_cfg_file(&d->fi);
          unit_file_info(&d->fi);
        },
        &d);
    std::remove((dir + "file_info_bench.bin.bv").c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_Sha1Alone(benchmark::State& state) {
  const std::string& src = source();
  for (auto _ : state) {
    sha1_context ctx;
    u8 digest[SHA1_DIGEST_SIZE];
    // Hashed block by block, as the put path hashes its blocks.
    for (u64 at = 0; at < kTotal; at += kUnit) {
      if (at % BLOCK_SIZE_MAX == 0) sha1_initialize(&ctx);
      sha1_update(&ctx, reinterpret_cast<const u8*>(src.data()) + at % kSourceSize, kUnit);
      if ((at + kUnit) % BLOCK_SIZE_MAX == 0) sha1_finish(&ctx, digest);
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_Dd1MiBBlocks(benchmark::State& state) {
  const std::string target = bench_dir() + "/file_info_bench_dd.bin";
  const std::string command = "dd if=/dev/zero of=" + target + " bs=1M count=1024 status=none";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("dd failed");
    state.PauseTiming();
    std::remove(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

}  // namespace

BENCHMARK(BM_Sha1Alone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Dd1MiBBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PutWithHashingAndWrites)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
