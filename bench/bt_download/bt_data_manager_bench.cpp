// The data path of a BitTorrent download against dd, in one run: 1 GiB of a three-file torrent
// (256 KiB pieces) fed unit by unit in random order through bdm_bt_pipe_put_data, every piece
// verified by the piece checker and every file finished (status 100), then dd writing 1 GiB in
// 1 MiB blocks into the same directory. The units come in fully random order (nothing adjacent:
// the worst case) or in the order a swarm delivers them (see swarm_order). First on tmpfs (/dev/shm), then on disk
// ($NB_BENCH_DISK_DIR, else $TMPDIR or /var/tmp). Printed beside the rate: CPU seconds per GiB
// (every thread of the process), the file workers' syncs per GiB and the lag from a piece's last
// unit to its have notice.
// Goal: at least 0.7 of dd's rate in both places. NB_BENCH_TRACE=1 prints the progress each second,
// NB_BENCH_TRACE=2 also a timeline every 50 ms. The counters first_pass_ms, puts_end_ms and
// last_have_ms place the end of the puts (every unit once; refetches too) and the last have.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "asyn_frame/device_reactor.h"
#include "asyn_frame/fs_fault_seam.h"
#include "asyn_frame/msg.h"
#include "bench/support/bench_env.h"
#include "bench/support/bench_options.h"
#include "bt_download/bt_data_manager/bt_data_manager.h"
#include "build/engine_profile.h"
#include "common/sha1.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_manager.h"
#include "data_manager/file_manager.h"

namespace {

constexpr u64 kTotal = 1ull << 30;
constexpr u32 kUnit = 16384;
constexpr u32 kPiece = 262144;
constexpr u32 kSourceSize = 1u << 20;
// Three files of odd sizes (each but the last ends inside a unit and inside a piece).
constexpr u64 kSizes[3] = {(400ull << 20) + 1000, (300ull << 20) - 7000, 0};
constexpr u64 size_of(int f) { return f < 2 ? kSizes[f] : kTotal - kSizes[0] - kSizes[1]; }

using Clock = std::chrono::steady_clock;

const std::string& source() {
  static const std::string s = [] {
    std::mt19937 gen(7);
    std::string out(kSourceSize, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
  }();
  return s;
}
// Bytes at..at+n-1 of the stream, in at most two copies of the repeating source.
void copy_stream(char* out, u64 at, u32 n) {
  const std::string& s = source();
  while (n > 0) {
    const u32 off = static_cast<u32>(at % kSourceSize);
    const u32 take = std::min(n, kSourceSize - off);
    std::memcpy(out, s.data() + off, take);
    out += take;
    at += take;
    n -= take;
  }
}

std::string bencoded(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// The torrent file with the stream's true piece hashes.
std::string torrent_bytes() {
  std::string hashes;
  std::string piece(kPiece, '\0');
  for (u64 at = 0; at < kTotal; at += kPiece) {
    const u64 n = std::min<u64>(kPiece, kTotal - at);
    copy_stream(piece.data(), at, static_cast<u32>(n));
    sha1_context ctx;
    u8 digest[SHA1_DIGEST_SIZE];
    sha1_initialize(&ctx);
    sha1_update(&ctx, reinterpret_cast<const u8*>(piece.data()), static_cast<u32>(n));
    sha1_finish(&ctx, digest);
    hashes.append(reinterpret_cast<char*>(digest), SHA1_DIGEST_SIZE);
  }
  std::string files = "l";
  for (int f = 0; f < 3; ++f) {
    std::string name = "f";
    name += std::to_string(f);
    name += ".bin";
    files += "d6:lengthi";
    files += std::to_string(size_of(f));
    files += "e4:pathl";
    files += bencoded(name);
    files += "ee";
  }
  files += "e";
  return "d4:infod5:files" + files + "4:name" + bencoded("bdmbench") + "12:piece lengthi" + std::to_string(kPiece) +
         "e6:pieces" + bencoded(hashes) + "ee";
}

using nbbench::on_loop;

// The order a swarm delivers: pieces in random order (rarest first looks random here), each
// piece's units in order from the peer that has it, kSwarmPeers pieces under way at once with
// their units interleaved. The units are in stream order on entry; a unit belongs to the piece
// of its first byte.
constexpr u32 kSwarmPeers = 8;
bool g_swarm_order = false;

void swarm_order(std::vector<u32>& order, const std::vector<u64>& unit_pos) {
  std::vector<std::vector<u32>> pieces;
  for (u32 u : order) {
    const u64 piece = unit_pos[u] / kPiece;
    if (pieces.size() <= piece) pieces.resize(piece + 1);
    pieces[piece].push_back(u);
  }
  std::shuffle(pieces.begin(), pieces.end(), std::mt19937(3));
  order.clear();
  std::vector<std::pair<size_t, size_t>> slots;  // (piece, next unit of it)
  size_t next_piece = 0;
  while (true) {
    while (slots.size() < kSwarmPeers && next_piece < pieces.size()) slots.emplace_back(next_piece++, 0);
    if (slots.empty()) break;
    for (size_t i = 0; i < slots.size();) {
      auto& [piece, at] = slots[i];
      if (at < pieces[piece].size()) order.push_back(pieces[piece][at++]);
      if (at >= pieces[piece].size()) {
        slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
}

struct Download;
Download* g_download = nullptr;

// One download on the loop: the producer puts units in a fixed random order while the pool has
// buffers, a one-second tick runs the data manager, and the hooks note haves and the close.
struct Download {
  bt_data_manager bdm{};
  torrent_parser* tp = nullptr;
  std::string dir;
  std::vector<u32> order;        // padded units
  std::vector<u32> unit_file;    // padded unit -> file
  std::vector<u64> unit_pos;     // padded unit -> stream position
  std::vector<u32> piece_left;   // units of a piece not yet put
  std::vector<Clock::time_point> piece_done;
  double lag_sum_ms = 0;
  double lag_max_ms = 0;
  u32 haves = 0;
  u32 refetched = 0;             // units fed a second time
  std::vector<bool> put_once;    // padded unit -> fed at least once
  size_t next = 0;
  Clock::time_point started{};
  double puts_end_ms = 0;        // when the last unit went in (refetches included)
  double first_pass_ms = 0;      // when every unit had gone in once
  size_t units = 0;
  double last_have_ms = 0;       // when the last piece's have came
  u32 tick_timer = 0;
  u32 fast_timer = 0;            // once every piece has its have (see on_have)
  u32 fine_timer = 0;            // NB_BENCH_TRACE=2
  bool finished = false;
  bool closed = false;
  std::mutex mu;
  std::condition_variable cv;

  void signal(bool* flag) {
    std::lock_guard<std::mutex> lock(mu);
    *flag = true;
    cv.notify_all();
  }
  void wait(bool* flag) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return *flag; });
  }

  static s32 on_have(download_task*, u32 piece) {
    Download* d = g_download;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - d->piece_done[piece]).count();
    d->lag_sum_ms += ms;
    d->lag_max_ms = std::max(d->lag_max_ms, ms);
    d->last_have_ms = std::chrono::duration<double, std::milli>(Clock::now() - d->started).count();
    // With every piece verified the files finish on the task's next tick; ticking every 10 ms
    // from here keeps the run's end from being rounded up to a whole second.
    if (++d->haves == d->piece_left.size() && d->fast_timer == 0) {
      start_timer(tick, MSG_REPEAT_FOREVER, 10, 0, 0, &d->fast_timer);
    }
    return 0;
  }
  static s32 on_closed(download_task*) {
    g_download->signal(&g_download->closed);
    return 0;
  }

  static void produce(msg_info*, s32, s16, u32, u32) {
    Download* d = g_download;
    for (int n = 0; n < 512 && d->next < d->order.size(); ++n) {
      const u32 u = d->order[d->next];
      u32 length = kUnit;
      char* buffer = nullptr;
      if (bdm_get_data_buffer(&d->bdm, &buffer, &length) != 0) break;  // wait for the writes
      const u32 f = d->unit_file[u];
      const u64 pos = d->unit_pos[u];
      u64 end = 0;
      for (int i = 0; i <= static_cast<int>(f); ++i) end += size_of(i);
      const u32 n_bytes = static_cast<u32>(std::min<u64>(kUnit, end - pos));
      copy_stream(buffer, pos, n_bytes);  // the pipe's bytes, at memory speed
      // The pieces this unit completes.
      const u32 first = static_cast<u32>(pos / kPiece);
      const u32 last = static_cast<u32>((pos + n_bytes - 1) / kPiece);
      if (!d->put_once[u]) {
        d->put_once[u] = true;
        for (u32 p = first; p <= last; ++p) {
          if (--d->piece_left[p] == 0) d->piece_done[p] = Clock::now();
        }
      }
      const range r{u, 1};
      bdm_bt_pipe_put_data(&d->bdm, &r, &buffer, n_bytes, length, nullptr);
      ++d->next;
      if (d->next == d->units) {
        d->first_pass_ms = std::chrono::duration<double, std::milli>(Clock::now() - d->started).count();
      }
      if (d->next == d->order.size()) {
        d->puts_end_ms = std::chrono::duration<double, std::milli>(Clock::now() - d->started).count();
      }
    }
    if (d->next < d->order.size()) start_timer(produce, 1, 0, 0, 0, nullptr);
  }
  // NB_BENCH_TRACE=2: the timeline every 50 ms (puts, haves, the checker's queue, its wait and
  // the pieces in flight, the pool's bytes).
  static void fine(msg_info*, s32 errcode, s16, u32, u32) {
    if (errcode == MSG_ERR_CANCELLED) return;
    Download* d = g_download;
    bt_piece_checker* c = &d->bdm._piece_checker;
    std::fprintf(stderr, "T %.0f put %zu haves %u q %u wait %d inflight %u pool %u\n",
                 std::chrono::duration<double, std::milli>(Clock::now() - d->started).count(), d->next, d->haves,
                 bt_checker_queue_size(c), bt_checker_is_waiting(c), list_size(&c->_hashing), dm_data_buffer_allocated_bytes());
  }
  static void tick(msg_info*, s32, s16, u32, u32) {
    Download* d = g_download;
    bdm_on_time(&d->bdm);
    // Every unit went in once: as the dispatcher would, fetch again what the data manager still
    // asks for (units whose copy for the tmp file found the pool spent, pieces that failed).
    if (d->next == d->order.size() && bdm_get_status_code(&d->bdm) != BDM_STATUS_SUCCESS) {
      range_list again;
      range_list_init(&again);
      bdm_get_uncomplete_range(&d->bdm, &again);
      for (const range_list_node* n = again._head_node; n != nullptr; n = n->_next_node) {
        for (u32 u = n->_range._index; u < n->_range._index + n->_range._num && u < d->unit_file.size(); ++u) {
          d->order.push_back(u);
          ++d->refetched;
        }
      }
      range_list_clear(&again);
      if (d->next < d->order.size()) start_timer(produce, 1, 0, 0, 0, nullptr);
    }
    if (std::getenv("NB_BENCH_TRACE") != nullptr) {  // progress, once a second
      bt_piece_checker* c = &d->bdm._piece_checker;
      std::fprintf(stderr, "put %zu/%zu (again %u) haves %u status %u files %d %d %d checks queued %u waiting %d\n",
                   d->next, d->order.size(), d->refetched, d->haves, bdm_get_status_code(&d->bdm), bdm_get_file_status(&d->bdm, 0),
                   bdm_get_file_status(&d->bdm, 1), bdm_get_file_status(&d->bdm, 2), bt_checker_queue_size(c),
                   bt_checker_is_waiting(c));

    }
    if (!d->finished && bdm_get_status_code(&d->bdm) == BDM_STATUS_SUCCESS) d->signal(&d->finished);
  }
};

constexpr bdm_task_hooks kHooks{nullptr, Download::on_have, nullptr, nullptr, nullptr, nullptr, Download::on_closed,
                                nullptr};

struct Engine : nbbench::BaseModules {
  Engine() {
    engine_seed_desktop_profile();  // the pool, flush and merge settings the engine runs with
    settings_set_int_item("bt.max_cur_downloading_size", 2u << 30);  // the three files at once
    install_device_module();
    start_asyn_frame(nullptr, nullptr, nullptr, nullptr);
    on_loop(
        [](void*) {
          init_data_manager_module();
          init_file_manager_module();
          init_tp_module();
          bdm_init_module();
          bdm_set_task_hooks(&kHooks);
        },
        nullptr);
  }
  ~Engine() {
    on_loop(
        [](void*) {
          bdm_set_task_hooks(nullptr);
          bdm_uninit_module();
          uninit_tp_module();
          uninit_file_manager_module();
          uninit_data_manager_module();
        },
        nullptr);
    stop_asyn_frame();
  }
};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string tmpfs_dir() { return nbbench::bench_dir({}, true, "/tmp"); }
std::string disk_dir() { return nbbench::bench_dir({"NB_BENCH_DISK_DIR"}, false, "/var/tmp"); }

void run_download(benchmark::State& state, const std::string& base) {
  Engine engine;
  const std::string dir = base + "/bdm_bench." + std::to_string(getpid());
  const std::string torrent = torrent_bytes();
  double cpu = 0;
  double lag_mean = 0, lag_max = 0, first_pass = 0, puts_end = 0, last_have = 0;
  double syncs = 0, writes = 0, reads = 0, jobs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
    const std::string seed = dir + "/t.torrent";
    FILE* out = std::fopen(seed.c_str(), "wb");
    std::fwrite(torrent.data(), 1, torrent.size(), out);
    std::fclose(out);
    Download d;
    g_download = &d;
    d.dir = dir + "/";
    on_loop(
        [](void* a) {
          auto* path = static_cast<std::string*>(a);
          Download* d = g_download;
          const u32 selected[] = {0, 1, 2};
          int ret = tp_create(&d->tp, 0, nullptr);
          if (ret == 0) ret = tp_set_exist_seed_title_name(d->tp, "bdmbench", 8);
          if (ret == 0) ret = tp_task_parse_seed(d->tp, path->c_str());
          if (ret == 0) {
            ret = bdm_init_struct(&d->bdm, nullptr, d->tp, selected, 3, d->dir.c_str(),
                                  static_cast<u32>(d->dir.size()));
          }
          if (ret != 0) {
            std::fprintf(stderr, "set-up failed: %d (%s)\n", ret, path->c_str());
            std::abort();
          }
          bt_range_switch* rs = &d->bdm._range_switch;
          for (u32 f = 0; f < rs->_file_num; ++f) {
            const bt_range_switch_file& file = rs->_file_array[f];
            for (u32 i = 0; i < file._padding_unit_num; ++i) {
              d->order.push_back(file._padding_start_index + i);
              d->unit_file.push_back(f);
              d->unit_pos.push_back(file._file_offset + static_cast<u64>(i) * kUnit);
            }
          }
          if (g_swarm_order) {
            swarm_order(d->order, d->unit_pos);
          } else {
            std::shuffle(d->order.begin(), d->order.end(), std::mt19937(3));
          }
          d->units = d->order.size();
          d->piece_left.assign(rs->_piece_num, 0);
          d->put_once.assign(d->order.size(), false);
          d->piece_done.assign(rs->_piece_num, Clock::now());
          for (size_t u = 0; u < d->unit_pos.size(); ++u) {
            const u64 pos = d->unit_pos[u];
            u64 end = 0;
            for (u32 i = 0; i <= d->unit_file[u]; ++i) end += size_of(static_cast<int>(i));
            const u64 last = std::min<u64>(pos + kUnit, end) - 1;
            for (u64 p = pos / kPiece; p <= last / kPiece; ++p) ++d->piece_left[p];
          }
          bdm_on_time(&d->bdm);  // the files open
          start_timer(Download::tick, MSG_REPEAT_FOREVER, 1000, 0, 0, &d->tick_timer);
        },
        const_cast<std::string*>(&seed));
    const double cpu_before = cpu_seconds();
    const u32 syncs_before = fs_fault_op_count(OP_SYNC);  // every sync the file workers made
    const u32 writes_before = fs_fault_op_count(OP_WRITE);
    const u32 reads_before = fs_fault_op_count(OP_READ);
    const u32 jobs_before = fs_fault_op_count(OP_RUN);
    state.ResumeTiming();
    d.started = Clock::now();
    on_loop(
        [](void*) {
          start_timer(Download::produce, 1, 0, 0, 0, nullptr);
          const char* trace = std::getenv("NB_BENCH_TRACE");
          if (trace != nullptr && std::strcmp(trace, "2") == 0) {
            start_timer(Download::fine, MSG_REPEAT_FOREVER, 50, 0, 0, &g_download->fine_timer);
          }
        },
        nullptr);
    d.wait(&d.finished);
    state.PauseTiming();
    cpu += cpu_seconds() - cpu_before;
    syncs += fs_fault_op_count(OP_SYNC) - syncs_before;
    writes += fs_fault_op_count(OP_WRITE) - writes_before;
    reads += fs_fault_op_count(OP_READ) - reads_before;
    jobs += fs_fault_op_count(OP_RUN) - jobs_before;
    if (d.haves > 0) lag_mean += d.lag_sum_ms / d.haves;
    lag_max = std::max(lag_max, d.lag_max_ms);
    puts_end += d.puts_end_ms;
    first_pass += d.first_pass_ms;
    last_have += d.last_have_ms;
    on_loop(
        [](void*) {
          cancel_timer(g_download->tick_timer);
          if (g_download->fast_timer != 0) cancel_timer(g_download->fast_timer);
          if (g_download->fine_timer != 0) cancel_timer(g_download->fine_timer);
          bdm_uninit_struct(&g_download->bdm);
        },
        nullptr);
    d.wait(&d.closed);
    on_loop([](void*) { tp_destroy(g_download->tp); }, nullptr);
    g_download = nullptr;
    std::system(("rm -rf " + dir).c_str());
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["cpu_s_per_GiB"] = cpu / runs;
  state.counters["syncs_per_GiB"] = syncs / runs;
  state.counters["writes_per_GiB"] = writes / runs;  // file-worker writes (merged buffers count once)
  state.counters["reads_per_GiB"] = reads / runs;
  state.counters["hash_jobs_per_GiB"] = jobs / runs;
  state.counters["have_lag_mean_ms"] = lag_mean / runs;
  state.counters["have_lag_max_ms"] = lag_max;
  state.counters["first_pass_ms"] = first_pass / runs;  // the timeline: every unit in once,
  state.counters["puts_end_ms"] = puts_end / runs;    // the last unit in (refetches too),
  state.counters["last_have_ms"] = last_have / runs;  // the last have (the end: the time)
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void run_dd(benchmark::State& state, const std::string& base, bool sync) {
  const std::string target = base + "/bdm_bench_dd." + std::to_string(getpid());
  const std::string command =
      "dd if=/dev/zero of=" + target + " bs=1M count=1024 status=none" + (sync ? " conv=fdatasync" : "");
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("dd failed");
    state.PauseTiming();
    std::remove(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Argument 0: units in fully random order (the worst case: nothing adjacent); 1: swarm order.
void BM_DdTmpfs(benchmark::State& state) { run_dd(state, tmpfs_dir(), false); }
void BM_PutDataTmpfs(benchmark::State& state) {
  g_swarm_order = state.range(0) != 0;
  run_download(state, tmpfs_dir());
}
void BM_DdDisk(benchmark::State& state) { run_dd(state, disk_dir(), true); }
void BM_PutDataDisk(benchmark::State& state) {
  g_swarm_order = state.range(0) != 0;
  run_download(state, disk_dir());
}

}  // namespace

BENCHMARK(BM_DdTmpfs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PutDataTmpfs)->ArgName("swarm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_DdDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PutDataDisk)->ArgName("swarm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
