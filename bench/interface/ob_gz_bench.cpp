// Gzip encoding and decoding of one mebibyte of text-like data.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "interface/ob_fs.h"
#include "interface/ob_gz.h"

namespace {

// The same text on each call, with varying numbers: the first x is 1103515245 + 12345 =
// 1103527590, which gives "record 27590 field value". The multiplication wraps modulo 2^32 by
// design of unsigned arithmetic.
std::string sample(size_t size) {
  std::string s;
  u32 x = 1;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += "record " + std::to_string(x % 100000) + " field value\n";
  }
  // The last record usually overshoots, so it is cut to the exact size.
  s.resize(size);
  return s;
}

void BM_GzEncode1MiB(benchmark::State& state) {
  const std::string data = sample(1 << 20);
  std::vector<char> out(data.size() + 18);
  u32 size = 0;
  for (auto _ : state) {
    ob_gz_encode_buffer(data.data(), static_cast<u32>(data.size()), out.data(), static_cast<u32>(out.size()), &size);
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_GzEncode1MiB);

void BM_GzDecodeFile1MiB(benchmark::State& state) {
  const std::string data = sample(1 << 20);
  std::vector<char> out(data.size() + 18);
  u32 size = 0;
  ob_gz_encode_buffer(data.data(), static_cast<u32>(data.size()), out.data(), static_cast<u32>(out.size()), &size);
  const char* base = getenv("TMPDIR");
  std::string src = std::string(base && *base ? base : "/tmp") + "/nb_bench_gz_src";
  std::string dst = src + ".out";
  ob_file f = OB_INVALID_FILE;
  u32 n = 0;
  // Removes a file left by an earlier run before creating it anew.
  ob_delete_file(src.c_str());
  ob_open_ex(src.c_str(), OB_OPEN_RDWR_CREATE, &f);
  // Only the encoded bytes are written, not the whole of out.
  ob_write(f, out.data(), size, &n);
  ob_close_ex(f);
  // Each pass goes from file to file, so reading and writing are timed along with decoding.
  for (auto _ : state) benchmark::DoNotOptimize(ob_gz_decode_file(src.c_str(), dst.c_str()));
  // The rate counts decoded bytes, not the smaller encoded size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  ob_delete_file(src.c_str());
  ob_delete_file(dst.c_str());
}
BENCHMARK(BM_GzDecodeFile1MiB);

}  // namespace
BENCHMARK_MAIN();
