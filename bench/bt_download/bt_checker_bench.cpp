// The piece checker's whole checks of 256 KiB and 1 MiB pieces over a 64 MiB file, its 16 KiB
// units held in the sub-files' caches (BM_CheckCached) or read from a file on tmpfs
// (BM_CheckDisk, one synchronous read per unit), side by side with libcrypto's SHA-1 over the
// same pieces (BM_Sha1Libcrypto, the yardstick, linked into this benchmark only). After the
// table: each check's rate as a share of libcrypto's (goal for cached pieces: at least 0.7).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_env.h"
#include "bench/support/ratio_reporter.h"
#include "bt_download/bt_data_manager/bt_piece_checker.h"
#include "bt_download/bt_data_manager/bt_range_switch.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/sha1.h"
#include "data_manager/data_buffer.h"
#include "interface/ob_fs.h"

namespace {

constexpr u64 kFileSize = 64ull << 20;
constexpr u32 kUnit = 16384;

// mkdtemp rewrites the X's in place, so the template is copied into a writable buffer with its own
// terminating zero. The result ends in a slash, and callers append bare file names to it.
std::string temp_dir(const char* base) {
  std::string t = std::string(base) + "/checker_bench.XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  return made != nullptr ? std::string(made) + "/" : std::string("/tmp/");
}

// A bencoded string: decimal length, colon, raw bytes, so "f" becomes "1:f". The length comes from
// size(), so zero bytes inside binary hashes are kept.
std::string bs(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Returns the 20 raw digest bytes, not hex. The length is narrowed to 32 bits, ample for pieces of
// at most 1 MiB.
std::string sha1_of(const char* data, size_t n) {
  sha1_context ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, reinterpret_cast<const u8*>(data), static_cast<u32>(n));
  u8 digest[SHA1_DIGEST_SIZE];
  sha1_finish(&ctx, digest);
  return std::string(reinterpret_cast<char*>(digest), SHA1_DIGEST_SIZE);
}

// One file of kFileSize random bytes, in memory and on tmpfs, with a torrent of pieces of P.
struct Setup {
  // Declared first, so it is constructed before the other members and destroyed after them, once
  // the destructor body has shut down the modules.
  nbbench::BaseModules base;
  std::vector<char> content;
  std::vector<range_data_buffer> units;
  std::string dir;
  int fd = -1;
  bool cached = true;
  u64 verified = 0;

  Setup() : content(kFileSize) {
    // The fixed seed gives the same bytes, and so the same piece hashes, on every run.
    std::mt19937 gen(5);
    for (char& c : content) c = static_cast<char>(gen());
    for (u32 u = 0; u < kFileSize / kUnit; ++u) {
      // Each unit points into content without copying: unit 3 starts at byte 49152. The file is
      // exactly 4096 units, so there is no short last one. Resizing content later would leave
      // these pointers dangling.
      units.push_back(range_data_buffer{range{u, 1}, kUnit, kUnit, content.data() + static_cast<size_t>(u) * kUnit});
    }
    settings_set_int_item("data_buffer.max_alloc_buffer_size", 16 << 20);
    dm_data_buffer_init();
    init_tp_module();
    brs_init_module();
    dir = temp_dir("/dev/shm");
    fd = ::open((dir + "f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  }
  ~Setup() {
    ::close(fd);
    ::unlink((dir + "f").c_str());
    ::rmdir(dir.c_str());
    brs_uninit_module();
    uninit_tp_module();
    dm_data_buffer_unint();
  }
};

// Built on first use and shared by all benchmarks. Each benchmark reaches it before its timed
// loop, so filling and writing the 64 MiB is not measured.
Setup& setup() {
  static Setup s;
  return s;
}

// The switch between the two benchmarks: with cached false this answers no, while on_disk still
// says yes, which leaves read_unit as the source.
s32 is_cached(void*, u32, const range*) { return setup().cached ? 1 : 0; }
// Lends out pointers to the shared units; the list does not get copies, so units must keep its
// size while a checker is running.
int cache(void*, u32, const range* r, list* out) { return list_push(out, &setup().units[r->_index]); }
s32 on_disk(void*, u32, const range*) { return 1; }
// Reads synchronously and calls cb before returning, so the caller must be ready for its callback
// inside its own call. A short read is reported as -1 with the bytes that did arrive, a failed one
// as -1 with 0 bytes.
int read_unit(void*, u32, range_data_buffer* node, pipe_read_data_callback cb, void* user) {
  const ssize_t n = ::pread(setup().fd, node->_data_ptr, node->_data_length,
                            static_cast<off_t>(static_cast<u64>(node->_range._index) * kUnit));
  cb(user, node, n == static_cast<ssize_t>(node->_data_length) ? 0 : -1, n < 0 ? 0 : static_cast<u32>(n));
  return 0;
}
s32 received(void*, const range*) { return 1; }
// Counts only pieces that passed; run_checks compares the total with what it expects.
int finished(void*, u32, const range*, s32 ok) {
  setup().verified += ok != 0 ? 1 : 0;
  return 0;
}
// Filled by position, so the order must follow the fields of bt_checker_dm_ops.
constexpr bt_checker_dm_ops kOps{is_cached, cache, on_disk, read_unit, received, nullptr, finished};

// A checker over the file with pieces of piece_size.
struct Checker {
  torrent_parser* tp = nullptr;
  bt_range_switch brs{};
  bt_piece_checker checker{};
  std::string hashes;
  u32 pieces = 0;

  explicit Checker(u32 piece_size) {
    Setup& s = setup();
    // piece_size must divide kFileSize, or the last hash would read past the end of content.
    // Pieces of 256 KiB give 256 hashes, 5120 bytes in all.
    for (u64 at = 0; at < kFileSize; at += piece_size) hashes += sha1_of(s.content.data() + at, piece_size);
    pieces = static_cast<u32>(kFileSize / piece_size);
    // Bencoded dictionary keys must be in sorted order: length, name, piece length, pieces.
    const std::string info = "d6:lengthi" + std::to_string(kFileSize) + "e4:name1:f12:piece lengthi" +
                             std::to_string(piece_size) + "e6:pieces" + bs(hashes) + "e";
    const std::string path = s.dir + "t.torrent";
    FILE* f = std::fopen(path.c_str(), "wb");
    const std::string torrent = "d4:info" + info + "e";
    std::fwrite(torrent.data(), 1, torrent.size(), f);
    // Closing flushes the buffered bytes, so the parser below sees the whole torrent.
    std::fclose(f);
    tp_create(&tp, 0, nullptr);
    tp_set_exist_seed_title_name(tp, "f", 1);
    if (tp_task_parse_seed(tp, path.c_str()) != 0) std::abort();
    const u32 all[] = {0};
    if (brs_init_struct(&brs, tp, all, 1) != 0) std::abort();
    bt_checker_set_dm_ops(&kOps);
    if (bt_init_piece_checker(&checker, nullptr, &brs, reinterpret_cast<const u8*>(hashes.data()),
                              static_cast<u32>(hashes.size()), s.dir.c_str(),
                              "0123456789ABCDEF0123456789ABCDEF01234567.tmp") != 0 ||
        bt_checker_add_need_check_file(&checker, 0) != 0) {
      std::abort();
    }
  }
  ~Checker() {
    // Torn down in reverse order of set-up, since the checker was given brs, and brs was given tp.
    bt_uninit_piece_checker(&checker);
    brs_uninit_struct(&brs);
    tp_destroy(tp);
    ::unlink((setup().dir + "0123456789ABCDEF0123456789ABCDEF01234567.tmp.cfg").c_str());
    ::unlink((setup().dir + "t.torrent").c_str());
  }
  // Every piece announced once: each is checked at once (no timer wait).
  void check_all() {
    for (u32 p = 0; p < pieces; ++p) {
      range covering{};
      brs_piece_to_extra_padding_range(&brs, p, &covering);
      bt_checker_recv_range(&checker, &covering);
    }
  }
};

void run_checks(benchmark::State& state, bool cached) {
  const u32 piece_size = static_cast<u32>(state.range(0));
  Checker c(piece_size);
  setup().cached = cached;
  setup().verified = 0;
  for (auto _ : state) c.check_all();
  // Catches skipped pieces as well as failed ones: 10 iterations over 256 pieces must give 2560.
  // This relies on every check having finished by the time check_all returns.
  if (setup().verified != static_cast<u64>(c.pieces) * state.iterations()) state.SkipWithError("a piece failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_CheckCached(benchmark::State& state) { run_checks(state, true); }
void BM_CheckDisk(benchmark::State& state) { run_checks(state, false); }

void BM_Sha1Libcrypto(benchmark::State& state) {
  const u32 piece_size = static_cast<u32>(state.range(0));
  const std::vector<char>& data = setup().content;
  // Fetched once outside the loop, so the algorithm lookup is not timed; only the context is
  // initialized again for each piece.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    for (u64 at = 0; at < kFileSize; at += piece_size) {
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, data.data() + at, piece_size);
      EVP_DigestFinal_ex(ctx, digest, &length);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

// The arguments are piece sizes in bytes; they become part of the benchmark names that
// print_ratios looks up.
BENCHMARK(BM_CheckCached)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckDisk)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1Libcrypto)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void print_ratios(const nbbench::RatioReporter& reporter) {
  for (const char* arg : {"262144", "1048576"}) {
    const double lib = reporter.speed(std::string("BM_Sha1Libcrypto/") + arg);
    // A speed that is not positive skips the line, which also avoids dividing by zero. As an
    // example, 900 MB/s against 1200 MB/s prints 0.750.
    if (lib <= 0) continue;
    for (const char* ours : {"BM_CheckCached/", "BM_CheckDisk/"}) {
      const double speed = reporter.speed(std::string(ours) + arg);
      if (speed <= 0) continue;
      std::printf("%s%s: %.0f MB/s, %.3f of libcrypto's %.0f MB/s\n", ours, arg, speed / 1e6, speed / lib, lib / 1e6);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nbbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
