// Downloads cut by a simulated power loss at random moments. The file workers' seam remembers
// which written bytes no sync has made durable yet; the cut stops every later write, sync and
// resume-file save, and a copy of the files in which those bytes are wiped is what the disk
// would hold after the loss. Each copy's resume file may list only bytes that survived (read by
// the independent reader), and the download continued from the copies ends with the source's
// SHA-1.
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "asyn_frame/fs_fault_seam.h"
#include "data_manager/resume_file.h"
#include "e2e_support.h"

namespace {

using namespace e2e;

constexpr size_t kSize = 24u << 20;
constexpr int kCuts = 6;

const char* const kLocations = "    location /rate/ { alias @ROOT@/files/; limit_rate 2m; }\n";

// Resume-file saves that a power cut stops: a save runs whole before the cut or not at all.
struct CutSaves {
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static bool& cut() {
    static bool c = false;
    return c;
  }
  static const resume_file_io& real() {
    static const resume_file_io io = *resume_file_get_io();
    return io;
  }
  static s32 open_create(const char* path, void** handle) {
    lock().lock();
    s32 ret = cut() ? 5 : real().open_create(path, handle);
    if (ret != 0) lock().unlock();
    return ret;
  }
  static s32 rename_replace(const char* from, const char* to) {
    s32 ret = real().rename_replace(from, to);
    lock().unlock();
    return ret;
  }
  static s32 remove(const char* path) {
    s32 ret = real().remove(path);
    lock().unlock();
    return ret;
  }
  static void install() {
    real();
    cut() = false;
    const resume_file_io io{open_create, real().write, real().close, rename_replace, remove};
    resume_file_set_io(&io);
  }
  static void power_cut() {
    std::lock_guard<std::mutex> hold(lock());
    cut() = true;
  }
};

// A copy of the file with the bytes that the cut took away wiped.
bool copy_after_loss(const std::string& from, const std::string& to, size_t* wiped) {
  std::string data = nbtest::read_file(from);
  std::vector<fs_fault_extent> lost(65536);
  const u32 n = fs_fault_unsynced(from.c_str(), lost.data(), static_cast<u32>(lost.size()));
  if (n > lost.size()) return false;
  *wiped = 0;
  for (u32 i = 0; i < n; ++i) {
    for (u64 p = lost[i].offset; p < lost[i].offset + lost[i].length && p < data.size(); ++p) {
      data[p] = static_cast<char>(0xEE);
      ++*wiped;
    }
  }
  return nbtest::write_file(to, data);
}

TEST(PowerLoss, TheResumeFileListsOnlyBytesThatSurvive) {
  nbtest::Nginx nginx{nbtest::NginxOptions{"", kLocations}};
  NBTEST_REQUIRE_NGINX(nginx);
  const std::string source = nginx.www("files/big.bin");
  ASSERT_TRUE(nbtest::write_file(source, random_bytes(kSize, 22)));
  const std::string url = nginx.url("/rate/big.bin");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> moment_ms(200, 1800);

  std::vector<std::unique_ptr<nbtest::TempDir>> dirs;
  dirs.push_back(std::make_unique<nbtest::TempDir>());
  int claimed_rounds = 0;
  size_t wiped_total = 0;
  bool done = false;
  for (int round = 0; round < kCuts && !done; ++round) {
    SCOPED_TRACE("cut " + std::to_string(round));
    const std::string live = dirs.back()->path();
    const std::string copy = live + "/big.bin";
    const bool continued = exists(copy + ".bv") && exists(copy + ".bv.cfg");
    dirs.push_back(std::make_unique<nbtest::TempDir>());
    const std::string next = dirs.back()->path() + "/big.bin";
    {
      Engine engine;
      ASSERT_TRUE(engine.up());
      fs_fault_reset();
      fs_fault_track_unsynced(1);
      CutSaves::install();
      u32 id = 0;
      ASSERT_EQ(create_task(continued, url, live, "big.bin", &id), 0);
      ASSERT_EQ(ko_start_task(id), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(rng)));
      CutSaves::power_cut();
      fs_fault_power_cut();
      if (exists(copy)) {
        done = true;  // finished before the cut
        EXPECT_EQ(sha1sum(copy), sha1sum(source));
      } else if (exists(copy + ".bv")) {
        size_t wiped = 0;
        ASSERT_TRUE(copy_after_loss(copy + ".bv", next + ".bv", &wiped));
        wiped_total += wiped;
        if (exists(copy + ".bv.cfg")) {
          ASSERT_TRUE(nbtest::write_file(next + ".bv.cfg", nbtest::read_file(copy + ".bv.cfg")));
        }
      }
      ko_stop_task(id);
      ko_delete_task(id);
      fs_fault_reset();
      resume_file_set_io(nullptr);
    }
    if (done || !exists(next + ".bv.cfg")) continue;
    std::string report;
    EXPECT_EQ(bvcfg_check(next + ".bv.cfg", next + ".bv", source, &report), 0) << report;
    if (report.rfind("ok ", 0) == 0 && std::stoull(report.substr(3)) > 0) ++claimed_rounds;
  }
  if (!done) {
    EXPECT_GT(claimed_rounds, 0) << "no cut came after a save that claimed bytes";
    EXPECT_GT(wiped_total, 0u) << "no cut found unsynced bytes";
    const std::string live = dirs.back()->path();
    const std::string copy = live + "/big.bin";
    Engine engine;
    ASSERT_TRUE(engine.up());
    const bool continued = exists(copy + ".bv") && exists(copy + ".bv.cfg");
    u32 id = 0;
    ASSERT_EQ(create_task(continued, url, live, "big.bin", &id), 0);
    ASSERT_EQ(ko_start_task(id), 0);
    t_ko_task_info info{};
    ASSERT_TRUE(poll_board(id, finished, &info, 120000));
    EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << "failure " << info._failed_code;
    ko_stop_task(id);
    ko_delete_task(id);
    EXPECT_EQ(sha1sum(copy), sha1sum(source));
  }
}

}  // namespace
