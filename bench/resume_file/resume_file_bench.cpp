// What a resume-file save costs beside the write batch that causes it: one save of a 4 GiB
// download with 1,000 written ranges and its checked map (2,048 blocks), and one 2 MiB batch of
// received buffers written through the file manager on the engine loop and its file workers.
// The save should cost at most a twentieth of the batch.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device_reactor.h"
#include "asyn_frame/msg.h"
#include "bench/support/bench_env.h"
#include "common/list.h"
#include "common/map.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "common/set.h"
#include "data_manager/cid_checker.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_info.h"
#include "data_manager/file_manager.h"
#include "interface/ob_fs.h"

namespace {

// Times the save and the batch separately and leaves the comparison to the reader. The save runs
// directly on the benchmark thread, while the batch crosses threads: LoopRun::run posts a function
// to the engine loop and waits for that function only, and the file manager's callbacks later
// fulfil the promises in BatchState. Both benchmarks share one Engine, built on first use.
// Creating, writing, closing and shutting the module down must follow in that order, each result
// awaited first.
constexpr u32 kUnit = 16384;
constexpr u64 kDownload = 4ull << 30;
constexpr u32 kRanges = 1000;
constexpr u32 kBatchUnits = 128;  // 2 MiB
constexpr u32 kBufferUnits = 4;   // what a pipe hands over at a time
constexpr u64 kBatchFile = 64ull << 20;

// mkdtemp replaces the X's in place, so the template is copied into a writable, null-terminated
// buffer.
std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string t = std::string(base != nullptr ? base : "/tmp") + "/resume_bench.XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  return made != nullptr ? std::string(made) + "/" : std::string("/tmp/");
}

struct Engine : nbbench::BufferModules {
  Engine() : dir(temp_dir()) {}
  ~Engine() { ob_recursive_rmdir(dir.c_str()); }
  std::string dir;
};

Engine& engine() {
  static Engine e;
  return e;
}

void BM_ResumeFileSave(benchmark::State& state) {
  Engine& e = engine();
  file_info fi;
  init_file_info(&fi, nullptr);
  file_info_set_user_name(&fi, nullptr, e.dir.c_str());
  file_info_set_final_file_name(&fi, "download.bin.bv");
  file_info_set_bv_flag(&fi);
  file_info_set_origin_url(&fi, "http://127.0.0.1/download.bin", "http://127.0.0.1/");
  file_info_set_filesize(&fi, kDownload);
  // Twenty bytes per block, 40,960 for 2,048 blocks; the count is read after the size is set.
  std::vector<u8> hashes(static_cast<size_t>(file_info_get_bcid_num(&fi)) * 20, 0x5A);
  file_info_set_hub_return_info(&fi, kDownload, 0, hashes.data(), file_info_get_bcid_num(&fi),
                                file_info_get_blocksize(&fi));
  // 262,144 units over 1,000 ranges give a stride of 262, so each range covers 131 units and
  // leaves a gap of 131 that keeps it apart from the next. The 500 even-numbered ranges are also
  // marked as checked.
  const u32 stride = static_cast<u32>(kDownload / kUnit / kRanges);
  for (u32 i = 0; i < kRanges; ++i) {
    const range r{i * stride, stride / 2};
    range_list_add_range(&fi._writed_range, &r, nullptr, nullptr);
    if (i % 2 == 0) file_info_add_check_done_range(&fi, &r);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(file_info_save_to_cfg_file(&fi));
  }
  state.counters["blocks"] = file_info_get_bcid_num(&fi);
  file_info_delete_cfg_file(&fi);
  unit_file_info(&fi);
}
BENCHMARK(BM_ResumeFileSave)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The engine loop with the file workers; code runs on it through run().
struct LoopRun {
  LoopRun() {
    install_device_module();
    start_asyn_frame(nullptr, nullptr, nullptr, nullptr);
  }
  ~LoopRun() { stop_asyn_frame(); }
  template <typename F>
  void run(F f) {
    // The job lives in this stack frame and is passed by address, so run has to wait until the
    // loop is done with it. Called on the loop thread itself, run would block the thread that must
    // execute the job.
    struct Job {
      F* f;
      std::promise<void> done;
    } job{&f, {}};
    auto fut = job.done.get_future();
    post_message_from_other_thread(
        [](void* arg) -> s32 {
          auto* j = static_cast<Job*>(arg);
          (*j->f)();
          j->done.set_value();
          return 0;
        },
        &job);
    fut.wait();
  }
};

struct BatchState {
  std::promise<s32> created;
  std::promise<s32> written;
  std::promise<s32> closed;
};

void BM_FileManagerBatch2MiB(benchmark::State& state) {
  Engine& e = engine();
  LoopRun loop;
  BatchState st;
  tmp_file* file = nullptr;
  loop.run([&] {
    init_file_manager_module();
    fm_create_file_struct("batch.bin", e.dir.c_str(), kBatchFile, &st,
                          [](tmp_file*, void* owner, s32 result) { static_cast<BatchState*>(owner)->created.set_value(result); },
                          &file, 0);
  });
  if (st.created.get_future().get() != SUCCESS) {
    state.SkipWithError("the batch file could not be created");
    return;
  }
  const std::string bytes(kBufferUnits * kUnit, 'b');
  u32 batch = 0;
  for (auto _ : state) {
    // A promise can be fulfilled only once, so each batch gets a new one, and its future is taken
    // before the write can complete.
    st.written = std::promise<s32>();
    auto done = st.written.get_future();
    // The file holds 32 batches, so batch 1 starts at unit 128, batch 31 at unit 3,968, and batch
    // 32 wraps to unit 0 and overwrites.
    const u32 first = (batch++ % static_cast<u32>(kBatchFile / (kBatchUnits * kUnit))) * kBatchUnits;
    loop.run([&] {
      list buffers;
      buffer_list_init(&buffers);
      for (u32 u = 0; u < kBatchUnits; u += kBufferUnits) {
        char* data = nullptr;
        u32 length = kBufferUnits * kUnit;
        dm_get_buffer_from_data_buffer(&length, &data);
        std::memcpy(data, bytes.data(), bytes.size());
        const range r{first + u, kBufferUnits};
        buffer_list_add(&buffers, &r, data, kBufferUnits * kUnit, length);
      }
      fm_file_write_buffer_list(
          file, &buffers,
          [](tmp_file*, void* owner, list* written, s32 result) {
            drop_buffer_list_without_buffer(written);
            static_cast<BatchState*>(owner)->written.set_value(result);
          },
          &st);
    });
    // run returned once the write was handed over; this waits for the write's own callback, so the
    // iteration covers the whole batch.
    if (done.get() != SUCCESS) state.SkipWithError("a batch write failed");
  }
  loop.run([&] {
    fm_close(file, [](tmp_file*, void* owner, s32 result) { static_cast<BatchState*>(owner)->closed.set_value(result); },
             &st);
  });
  // The close callback uses st and needs the running loop, so it must arrive before the module is
  // shut down and both locals go away.
  st.closed.get_future().get();
  loop.run([] { uninit_file_manager_module(); });
}
// The work is done on other threads while this one waits, so its CPU time would miss most of the
// cost.
BENCHMARK(BM_FileManagerBatch2MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
