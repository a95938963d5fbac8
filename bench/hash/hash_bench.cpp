// SHA-1, MD5 and MD4 over 1 MiB buffers, side by side with libcrypto, and the ratio of our
// throughput to libcrypto's for SHA-1 and MD5 (goal for SHA-1: at least 0.9).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "common/md4.h"
#include "common/md5.h"
#include "common/sha1.h"

namespace {

// The size is 1048576 bytes, well inside a u32, so the casts handed to the update functions lose
// nothing. It is also the byte count each iteration reports.
constexpr size_t kBufferSize = 1 << 20;

// Built on the first call and then shared. The fixed seed gives our hashes and libcrypto's the
// same bytes, and callers fetch it before their timed loop, so filling it isn't measured.
const std::vector<u8>& buffer() {
  static const std::vector<u8> data = [] {
    std::vector<u8> d(kBufferSize);
    std::mt19937 rng(1);
    for (u8& b : d) b = static_cast<u8>(rng());
    return d;
  }();
  return data;
}

// The three functions are template arguments, so each algorithm gets its own instance with its
// calls named at compile time. An iteration is a whole message, so the padding done in Finish is
// part of the time.
template <class Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const u8*, u32),
          void (*Finish)(Ctx*, u8*)>
void run_ours(benchmark::State& state) {
  const std::vector<u8>& data = buffer();
  // Room for the longest digest used here: SHA-1 gives 20 bytes, MD5 and MD4 give 16.
  u8 digest[20];
  Ctx ctx;
  for (auto _ : state) {
    Init(&ctx);
    Update(&ctx, data.data(), static_cast<u32>(data.size()));
    Finish(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

void BM_Sha1(benchmark::State& state) {
  sha1_use_hardware(TRUE);
  // The label is asked for after the switch is requested, so it names the path really in use on
  // this machine.
  state.SetLabel(sha1_hardware_in_use() ? "SHA instructions" : "portable");
  run_ours<sha1_context, sha1_initialize, sha1_update, sha1_finish>(state);
}

// Two 1 MiB messages fed side by side (bytes counted for both): the block hashes of a file
// whose pieces come from several connections.
void BM_Sha1Pair(benchmark::State& state) {
  sha1_use_hardware(TRUE);
  const std::vector<u8>& data = buffer();
  // The second message is the first one reversed: same length, different content, and a separate
  // memory area, so the two streams don't share cache lines.
  const std::vector<u8> other(data.rbegin(), data.rend());
  u8 digest[20];
  sha1_context a, b;
  for (auto _ : state) {
    sha1_initialize(&a);
    sha1_initialize(&b);
    sha1_update_pair(&a, data.data(), static_cast<u32>(data.size()), &b, other.data(),
                     static_cast<u32>(other.size()));
    sha1_finish(&a, digest);
    sha1_finish(&b, digest);
    benchmark::DoNotOptimize(digest);
  }
  // Two messages per iteration make 2097152 bytes, which keeps the rate comparable per byte with
  // BM_Sha1.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kBufferSize);
}

void BM_Sha1Portable(benchmark::State& state) {
  sha1_use_hardware(FALSE);
  run_ours<sha1_context, sha1_initialize, sha1_update, sha1_finish>(state);
  // The switch outlives this function, so it is turned back on for whatever hashes next.
  sha1_use_hardware(TRUE);
}

void BM_Md5(benchmark::State& state) {
  run_ours<md5_context, md5_initialize, md5_update, md5_finish>(state);
}

void BM_Md4(benchmark::State& state) {
  run_ours<md4_context, md4_initialize, md4_update, md4_finish>(state);
}

void run_libcrypto(benchmark::State& state, const char* name) {
  // Fetched once, ahead of the loop, so the algorithm lookup isn't charged to each message.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (md == nullptr || ctx == nullptr) {
    state.SkipWithError("libcrypto digest not available");
    // Both free functions accept null, so this path serves whichever of the two allocations
    // failed.
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return;
  }
  const std::vector<u8>& data = buffer();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

void BM_Sha1Libcrypto(benchmark::State& state) { run_libcrypto(state, "SHA1"); }
void BM_Md5Libcrypto(benchmark::State& state) { run_libcrypto(state, "MD5"); }

BENCHMARK(BM_Sha1);
BENCHMARK(BM_Sha1Pair);
BENCHMARK(BM_Sha1Portable);
BENCHMARK(BM_Sha1Libcrypto);
BENCHMARK(BM_Md5);
BENCHMARK(BM_Md5Libcrypto);
BENCHMARK(BM_Md4);

void print_ratio(const nbbench::RatioReporter& reporter, const char* ours, const char* theirs, const char* label) {
  const double a = reporter.speed(ours), b = reporter.speed(theirs);
  // A missing speed prints no line, and b can't be a zero divisor below. With 1.8e9 and 2.0e9
  // bytes per second the line reads 0.900 (1800 MB/s vs 2000 MB/s).
  if (a <= 0 || b <= 0) return;
  std::printf("%s ratio (ours / libcrypto): %.3f  (%.0f MB/s vs %.0f MB/s)\n", label, a / b, a / 1e6, b / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Declared here because the ratios are read from it after the run. The names passed to
  // print_ratio must match the registered benchmark names.
  nbbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "BM_Sha1", "BM_Sha1Libcrypto", "SHA-1");
  print_ratio(reporter, "BM_Sha1Portable", "BM_Sha1Libcrypto", "SHA-1 portable");
  print_ratio(reporter, "BM_Md5", "BM_Md5Libcrypto", "MD5");
  benchmark::Shutdown();
  return 0;
}
