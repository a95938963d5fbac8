// The service's seed parser beside the engine's bencode codec on one 5 MB torrent of 10,000
// files.
//
// BM_ServiceSeedParser: em_tp_get_seed_info (both passes through the 1,024-byte buffer, the info
// hash, every file record built). BM_EngineCodecInMemory: bc_parser_str over the same bytes held
// in memory, hashing the info value, the tree freed. Goal: the parser's time at most 3 times the
// codec's (counter "ratio" on the parser's line).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/bench_env.h"
#include "bt_download/torrent_parser/bencode.h"
#include "interface/ob_fs.h"
#include "kom/em_torrent_parser/em_torrent_parser.h"

namespace {

std::string bs(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// 10,000 files in 100 folders, 16 KiB pieces: about 5 MB, most of it piece hashes.
std::string make_torrent() {
  const u32 files = 10000;
  const u64 size = 370000;
  std::string entries = "l";
  for (u32 i = 0; i < files; ++i) {
    entries += "d6:lengthi" + std::to_string(size) + "e4:pathl" +
               bs("dir" + std::to_string(i % 100)) + bs("file_" + std::to_string(i) + ".bin") +
               "ee";
  }
  entries += "e";
  const u64 pieces = (files * size + 16383) / 16384;
  return "d8:announce" + bs("http://127.0.0.1:1/announce") + "4:infod5:files" + entries +
         "4:name" + bs("bench torrent") + "12:piece lengthi16384e6:pieces" +
         std::to_string(pieces * 20) + ":" + std::string(pieces * 20, '\x5a') + "ee";
}

struct Env : nbbench::BaseModules {
  Env() {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base != nullptr ? base : "/tmp") + "/seed_bench.XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    dir = mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : "/tmp";
    path = dir + "/bench.torrent";
    bytes = make_torrent();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    init_bc_slabs();
    em_init_tp_module();
  }
  ~Env() {
    em_uninit_tp_module();
    uninit_bc_slabs();
    ob_recursive_rmdir(dir.c_str());
  }
  std::string dir, path, bytes;
};

Env& env() {
  static Env e;
  return e;
}

double g_codec_seconds = 0;

void BM_EngineCodecInMemory(benchmark::State& state) {
  Env& e = env();
  std::vector<char> buffer(e.bytes.begin(), e.bytes.end());
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bc_parser* p = nullptr;
    bc_obj* root = nullptr;
    u8 hash[20];
    if (bc_parser_create(buffer.data(), static_cast<u32>(buffer.size()),
                         static_cast<u32>(buffer.size()), &p) != 0 ||
        bc_parser_init_sha1_para(p) != 0 || bc_parser_str(p, &root) != 0 ||
        bc_parser_get_info_hash(p, hash) != 0) {
      state.SkipWithError("the codec failed");
    }
    bc_obj_uninit(root);
    bc_parser_destory(p);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  g_codec_seconds = total / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(e.bytes.size());
}
BENCHMARK(BM_EngineCodecInMemory)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ServiceSeedParser(benchmark::State& state) {
  Env& e = env();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    t_kom_seed_info* info = nullptr;
    if (em_tp_get_seed_info(e.path.c_str(), 0, &info) != 0 || info->_file_num != 10000) {
      state.SkipWithError("the parse failed");
    }
    em_tp_release_seed_info(info);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double seconds = total / static_cast<double>(state.iterations());
  if (g_codec_seconds > 0) state.counters["ratio"] = seconds / g_codec_seconds;
}
BENCHMARK(BM_ServiceSeedParser)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
