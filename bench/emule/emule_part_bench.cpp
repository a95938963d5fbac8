// The eMule part check's speed: the project's MD4 over 100 MiB in 16 KiB steps, and the part
// checker over one 9,728,000-byte part read unit by unit from memory (the write cache) and from a
// file on disk (pread, the page cache warm), beside `rhash --ed2k` over the same 100 MiB file.
// Each reports bytes per second; goal: the part check at least 0.7 of rhash's rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/md4.h"
#include "data_manager/file_info.h"
#include "emule/emule_data_manager/emule_part_checker.h"

namespace {

constexpr size_t kTotal = 100u << 20;
constexpr size_t kStep = 16384;

const std::vector<char>& data() {
  static const std::vector<char> d = [] {
    std::vector<char> v(kTotal);
    std::mt19937 rng(7);
    for (char& c : v) c = static_cast<char>(rng());
    return v;
  }();
  return d;
}

// The 100 MiB written once to a temporary file.
const std::string& data_file() {
  static const std::string path = [] {
    char name[] = "/tmp/emule_part_bench_XXXXXX";
    int fd = mkstemp(name);
    const std::vector<char>& d = data();
    size_t at = 0;
    while (fd >= 0 && at < d.size()) {
      ssize_t n = write(fd, d.data() + at, d.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
    std::atexit([] { unlink(data_file().c_str()); });
    return std::string(name);
  }();
  return path;
}

void BM_Md4_16KiBSteps(benchmark::State& state) {
  const std::vector<char>& d = data();
  for (auto _ : state) {
    md4_context ctx;
    md4_initialize(&ctx);
    for (size_t at = 0; at < d.size(); at += kStep)
      md4_update(&ctx, reinterpret_cast<const u8*>(d.data() + at), kStep);
    u8 digest[16];
    md4_finish(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_Md4_16KiBSteps)->Unit(benchmark::kMillisecond);

// The checker's reads: from memory, or by pread from the file.
int g_fd = -1;
s32 read_memory(file_info*, range_data_buffer* b, void (*)(void*, range_data_buffer*, s32, u32),
                void*) {
  const u64 at = b->_range._index * EMULE_UNIT_SIZE;
  std::memcpy(b->_data_ptr, data().data() + at, b->_data_length);
  return 0;
}
s32 read_disk(file_info*, range_data_buffer* b, void (*)(void*, range_data_buffer*, s32, u32),
              void*) {
  const off_t at = static_cast<off_t>(b->_range._index * EMULE_UNIT_SIZE);
  return pread(g_fd, b->_data_ptr, b->_data_length, at) == static_cast<ssize_t>(b->_data_length)
             ? 0
             : -1;
}
int no_timer(void (*)(void*), void*, u32, u32*) { return -1; }
int no_cancel(u32) { return 0; }

// One part is checked per iteration: part 0's units reach into part 1 (its last unit is shared),
// so a write of them queues both parts; part 1 is said to be verified, as it would be in a
// download that checks part 0 last, and only part 0 is hashed.
s32 g_ok = 0;
u32 g_results = 0;
void on_result(void*, u32, s32 ok) {
  g_ok = ok;
  ++g_results;
}
s32 only_part_0_unverified(void*, u32 part) { return part != 0 ? 1 : 0; }
s32 always(void*, const range*) { return 1; }
s32 none(void*, const range*) { return 0; }
const emule_checker_owner_ops kOps = {on_result, only_part_0_unverified, always, none};

void check_part(benchmark::State& state, const emule_checker_io* io) {
  // A file of two parts: part 0's hash in a set whose MD4 is the file hash.
  const u64 size = 2 * EMULE_PART_SIZE;
  std::vector<u8> set(48);
  for (int p = 0; p < 3; ++p) {
    md4_context ctx;
    md4_initialize(&ctx);
    const u64 from = p * EMULE_PART_SIZE;
    const u64 n = p < 2 ? EMULE_PART_SIZE : 0;
    md4_update(&ctx, reinterpret_cast<const u8*>(data().data() + from), static_cast<u32>(n));
    md4_finish(&ctx, set.data() + 16 * p);
  }
  u8 file_hash[16];
  md4_context ctx;
  md4_initialize(&ctx);
  md4_update(&ctx, set.data(), 48);
  md4_finish(&ctx, file_hash);
  for (auto _ : state) {
    emule_part_checker checker;
    emule_create_part_checker(&checker, nullptr, &kOps, io, nullptr, size, file_hash);
    emule_checker_set_part_hash(&checker, set.data(), 48);
    const range part0 = emule_part_index_to_range(size, 0);
    g_ok = 0;
    g_results = 0;
    emule_checker_recv_range(&checker, &part0);
    emule_close_part_checker(&checker);
    if (g_ok != 1 || g_results != 1) state.SkipWithError("part 0 alone did not verify");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * EMULE_PART_SIZE));
}

void BM_PartCheck_FromCache(benchmark::State& state) {
  const emule_checker_io io = {read_memory, no_timer, no_cancel};
  check_part(state, &io);
}
BENCHMARK(BM_PartCheck_FromCache)->Unit(benchmark::kMillisecond);

void BM_PartCheck_FromDisk(benchmark::State& state) {
  g_fd = open(data_file().c_str(), O_RDONLY);
  const emule_checker_io io = {read_disk, no_timer, no_cancel};
  check_part(state, &io);
  close(g_fd);
}
BENCHMARK(BM_PartCheck_FromDisk)->Unit(benchmark::kMillisecond);

// rhash over the same 100 MiB (its start included, as for any tool run on a file).
void BM_Rhash_Ed2k(benchmark::State& state) {
  if (std::system("command -v rhash >/dev/null 2>&1") != 0) {
    state.SkipWithError("rhash is not installed (scripts/install-deps.sh)");
    return;
  }
  const std::string command = "rhash --ed2k " + data_file() + " >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("rhash failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
// rhash runs in a child process: its rate is by wall time (this process waits, using no CPU).
BENCHMARK(BM_Rhash_Ed2k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
