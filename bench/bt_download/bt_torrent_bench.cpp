// The torrent parser and the range switch on large torrents.
//
// BM_ParseLargeTorrent: both passes of a task's parse (1,024-byte window) over a generated
// torrent of 100,000 files and 1,048,576 piece hashes (20 MiB), beside a plain Python bencode
// decoder of the same file run once in the same benchmark; counters give both wall times, their
// ratio (goal: at most 0.05) and the peak RSS of this process.
// BM_RangeSwitchPerBlock and BM_UpperBoundPerBlock: the inner padding range and the read items
// of a 16 KiB block over a 10,000-file table, beside a bare std::upper_bound over the same
// offsets (goal: at most 10 times its time per block).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_env.h"
#include "bt_download/bt_data_manager/bt_range_switch.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "interface/ob_fs.h"

namespace {

std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string t = std::string(base != nullptr ? base : "/tmp") + "/torrent_bench.XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  return made != nullptr ? std::string(made) + "/" : std::string("/tmp/");
}

std::string bs(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A multi-file torrent: `files` entries of sizes near total / files, 16 KiB pieces.
std::string make_torrent(u32 files, u64 total) {
  std::string entries = "l";
  std::vector<u64> sizes(files, total / files);
  sizes.back() += total % files;
  for (u32 i = 0; i < files; ++i) {
    entries += "d6:lengthi" + std::to_string(sizes[i]) + "e4:pathl" + bs("dir" + std::to_string(i % 100)) +
               bs("file_" + std::to_string(i) + ".bin") + "ee";
  }
  entries += "e";
  const u64 pieces = (total + 16383) / 16384;
  return "d8:announce" + bs("http://127.0.0.1:1/announce") + "4:infod5:files" + entries +
         "4:name" + bs("large torrent") + "12:piece lengthi16384e6:pieces" +
         std::to_string(pieces * 20) + ":" + std::string(pieces * 20, '\x5a') + "ee";
}

struct Env : nbbench::BaseModules {
  Env() : dir(temp_dir()) {
    init_tp_module();
    brs_init_module();
    large = dir + "large.torrent";
    table = dir + "table.torrent";
    write(large, make_torrent(100000, 16ull << 30));
    write(table, make_torrent(10000, 10000ull * 50000));
  }
  ~Env() {
    brs_uninit_module();
    uninit_tp_module();
    ob_recursive_rmdir(dir.c_str());
  }
  static void write(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::string dir, large, table;
};

Env& env() {
  static Env e;
  return e;
}

// The task's two passes; the record is destroyed unless kept.
int parse(const std::string& path, torrent_parser** keep) {
  char title[TP_TITLE_ROOM];
  u32 title_len = sizeof(title), encoding = 0, count = 0;
  int ret = tp_pre_parser_seed(path.c_str(), 0, &encoding, &count, title, &title_len);
  torrent_parser* tp = nullptr;
  if (ret == 0) ret = tp_create(&tp, 0, nullptr);
  if (ret == 0) {
    tp_set_exist_seed_title_name(tp, title, title_len);
    tp_force_set_seed_encoding(tp, encoding);
    ret = tp_task_parse_seed(tp, path.c_str());
  }
  if (ret == 0 && keep != nullptr) {
    *keep = tp;
  } else {
    tp_destroy(tp);
  }
  return ret;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParseLargeTorrent(benchmark::State& state) {
  Env& e = env();
  const char* source = std::getenv("NB_SOURCE_DIR");
  const std::string decoder =
      "python3 -c \"import sys; sys.path.insert(0, '" +
      std::string(source != nullptr ? source : NB_BENCH_SOURCE_DIR) +
      "/tests/support'); import torrent_reader as r; r.decode(open('" + e.large +
      "', 'rb').read())\"";
  auto start = std::chrono::steady_clock::now();
  const int status = std::system(decoder.c_str());
  const double python_seconds = seconds_since(start);
  if (status != 0) state.SkipWithError("the Python decoder failed");
  double total = 0;
  for (auto _ : state) {
    start = std::chrono::steady_clock::now();
    if (parse(e.large, nullptr) != 0) state.SkipWithError("parse failed");
    total += seconds_since(start);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double parse_seconds = total / static_cast<double>(state.iterations());
  state.counters["parse_ms"] = parse_seconds * 1e3;
  state.counters["python_ms"] = python_seconds * 1e3;
  state.counters["ratio"] = parse_seconds / python_seconds;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ParseLargeTorrent)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Table {
  Table() {
    parse(env().table, &tp);
    std::vector<u32> all(10000);
    for (u32 i = 0; i < all.size(); ++i) all[i] = i;
    brs_init_struct(&rs, tp, all.data(), static_cast<u32>(all.size()));
    std::mt19937_64 rng(7);
    for (int i = 0; i < 4096; ++i) blocks.push_back((rng() % (rs._total_size / 16384)) * 16384);
    for (u32 i = 0; i < rs._file_num; ++i) offsets.push_back(rs._file_array[i]._file_offset);
    list_init(&items);
  }
  torrent_parser* tp = nullptr;
  bt_range_switch rs{};
  std::vector<u64> blocks;
  std::vector<u64> offsets;
  list items{};
};

Table& table() {
  static Table t;
  return t;
}

void BM_RangeSwitchPerBlock(benchmark::State& state) {
  Table& t = table();
  size_t i = 0;
  for (auto _ : state) {
    const bt_range block{t.blocks[i++ & 4095], 16384};
    range padded{};
    benchmark::DoNotOptimize(brs_bt_range_to_padding_range(&t.rs, &block, &padded));
    brs_bt_range_to_read_range_info_list(&t.rs, &block, &t.items);
    brs_release_read_range_info_list(&t.items);
  }
}
BENCHMARK(BM_RangeSwitchPerBlock);

void BM_UpperBoundPerBlock(benchmark::State& state) {
  Table& t = table();
  size_t i = 0;
  for (auto _ : state) {
    const u64 pos = t.blocks[i++ & 4095];
    benchmark::DoNotOptimize(std::upper_bound(t.offsets.begin(), t.offsets.end(), pos));
  }
}
BENCHMARK(BM_UpperBoundPerBlock);

}  // namespace

BENCHMARK_MAIN();
