// BitTorrent downloads on the running engine from a libtorrent seeder that Debian's opentracker on
// 127.0.0.1 introduces, with a torrent of 16 KiB pieces made by transmission-create: the whole
// download, and a download cut short (the task stopped and deleted, or the engine's process
// killed) that a new task of the same torrent and directory continues. A continued download
// asks the seeder for no more than what was not yet written (the seeder counts what it sent), and
// the file arrives byte-identical.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bt_engine_fixture.h"
#include "bt_download/bt_define.h"
#include "bt_download/bt_task.h"
#include "bt_swarm.h"
#include "data_manager/resume_file.h"
#include "nb_child.h"

namespace {

constexpr size_t kSize = 3000000;
constexpr u64 kPiece = 16384;

class BtLibtorrentTest : public tmtest::TmEngine {
 protected:
  // The engine is started by the test (the killed run starts one in a child process first).
  void SetUp() override {
    if (nbtest::run_command("/usr/bin/python3 -c 'import libtorrent' 2>/dev/null && "
                            "command -v transmission-create >/dev/null && echo yes") != "yes\n")
      GTEST_SKIP() << "python3-libtorrent or transmission-create is not installed (scripts/install-deps.sh installs them)";
    seed_dir_ = dir.path() + "/seed";
    data_dir_ = dir.path() + "/data";
    ASSERT_EQ(mkdir(seed_dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(data_dir_.c_str(), 0755), 0);
    bytes_ = bttest::random_bytes(kSize, 11);
    ASSERT_TRUE(nbtest::write_file(seed_dir_ + "/one.bin", bytes_));
    const std::string probe = dir.file("probe.torrent");
    ASSERT_TRUE(make_torrent("http://127.0.0.1:9/announce", probe));
    hash_ = bttest::info_hash_of(nbtest::read_file(probe));
    tracker_ = std::make_unique<nbtest::Opentracker>(std::vector<std::string>{bttest::hex(hash_)});
    NBTEST_REQUIRE_OPENTRACKER(*tracker_);
    torrent_ = dir.file("t.torrent");
    ASSERT_TRUE(make_torrent(tracker_->announce_url(), torrent_));
    ASSERT_EQ(bttest::info_hash_of(nbtest::read_file(torrent_)), hash_);
    ASSERT_NE(nbtest::read_file(torrent_).find("12:piece lengthi16384e"), std::string::npos);
  }
  void TearDown() override {
    if (engine) TmEngine::TearDown();
    seeder_.reset();
  }

  bool make_torrent(const std::string& announce, const std::string& out) {
    int status = -1;
    nbtest::run_command("cd '" + seed_dir_ + "' && transmission-create -s 16 -t '" + announce + "' -o '" + out +
                            "' one.bin >/dev/null 2>&1",
                        &status);
    return status == 0;
  }

  // The seeder (sending at most limit bytes a second when limit is not 0), up and known to the
  // tracker.
  void start_seeder(u32 limit) {
    stats_ = dir.file("seeder.stats");
    seeder_ = std::make_unique<nbtest::HelperProcess>(std::vector<std::string>{
        "/usr/bin/python3", nbtest::source_dir() + "/tests/download_engine/src/bt_download/libtorrent_seeder.py",
        torrent_, seed_dir_, stats_, std::to_string(limit)});
    ASSERT_TRUE(seeder_->wait_ready(60000)) << seeder_->ready_words();
    ASSERT_TRUE(bttest::wait_known(*tracker_, hash_, seeder_->ready_port()))
        << "libtorrent never announced itself";
  }

  // The payload bytes the seeder has sent to every peer.
  u64 uploaded() {
    unsigned long long n = 0;
    for (int i = 0; i < 100; ++i) {
      if (std::sscanf(nbtest::read_file(stats_).c_str(), "uploaded %llu", &n) == 1) return n;
      usleep(10000);
    }
    ADD_FAILURE() << "no figures from the seeder";
    return 0;
  }

  static u32 status(u32 id) {
    t_ko_task_info info{};
    return tm_get_task_info(id, &info) == 0 ? info._task_status : 99;
  }
  static u64 written(u32 id) {
    bt_file_info_for_user info{};
    return tm_get_bt_file_info(id, 0, &info) == 0 ? info._written_data_size : 0;
  }

  // A task of the torrent into the data directory, started.
  u32 start_task() {
    const u32 id = bttest::create_bt(torrent_, data_dir_ + "/", {0});
    EXPECT_NE(id, 0u);
    EXPECT_EQ(task_call(tm_start_task, id), 0);
    return id;
  }

  // Polls (real time) until at least `at_least` bytes are written; false when the task ended first.
  bool wait_written(u32 id, u64 at_least) {
    for (int i = 0; i < 1200; ++i) {
      if (written(id) >= at_least) return true;
      const u32 s = status(id);
      if (s == TASK_S_SUCCESS || s == TASK_S_FAILED) return false;
      engine->wait_until([] { return false; }, 50);
    }
    return false;
  }

  void finish_and_check(u32 id) {
    bool done = false;
    for (int i = 0; i < 1200 && !done; ++i) {
      const u32 s = status(id);
      ASSERT_NE(s, static_cast<u32>(TASK_S_FAILED));
      done = s == TASK_S_SUCCESS;
      if (!done) engine->wait_until([] { return false; }, 100);
    }
    ASSERT_TRUE(done) << "status " << status(id);
    ASSERT_EQ(task_call(tm_stop_task, id), 0);
    ASSERT_EQ(task_call(tm_delete_task, id), 0);
    std::vector<std::string> found;
    bttest::list_files(data_dir_, "", &found);
    EXPECT_EQ(found, std::vector<std::string>{"one.bin"}) << "files left beside the content";
    EXPECT_EQ(nbtest::sha1_hex(nbtest::read_file(data_dir_ + "/one.bin")), nbtest::sha1_hex(bytes_));
  }

  // The second run's share: what was written before the cut is not sent again. A few pieces that
  // were in flight at the cut (or received but not yet on disk) may come twice, and the seeder
  // may still be sending the 64 units the pipe asked for ahead as the first run's connection
  // closes, counted by its figures (refreshed every 100 ms) after the second run began.
  void expect_only_the_rest_sent(u64 sent_after_cut, u64 written_before_cut) {
    EXPECT_LE(sent_after_cut, kSize - written_before_cut + (24 + 64) * kPiece)
        << written_before_cut << " bytes were written before the cut";
  }

  // What the file's resume record (its ".cfg" in the data directory) says was written: after a
  // kill, what a new engine takes over. Data written after the last save (one a second) is not in
  // it, however fast the download ran.
  u64 recorded_written() {
    std::vector<std::string> found;
    bttest::list_files(data_dir_, "", &found);
    for (const std::string& name : found) {
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".cfg") != 0) continue;
      const std::string image = nbtest::read_file(data_dir_ + "/" + name);
      resume_file_fields fields;
      u32 consumed = 0;
      if (resume_file_parse(image.data(), static_cast<u32>(image.size()), &fields, &consumed) != 0) return 0;
      u64 n = 0;
      for (const range& r : fields._ranges) n += static_cast<u64>(r._num) * fields._unit_size;
      return n < kSize ? n : kSize;
    }
    return 0;
  }

  std::string seed_dir_, data_dir_, torrent_, hash_, stats_, bytes_;
  std::unique_ptr<nbtest::Opentracker> tracker_;
  std::unique_ptr<nbtest::HelperProcess> seeder_;
};

TEST_F(BtLibtorrentTest, SixteenKiBPiecesArriveByteIdentical) {
  start_seeder(0);
  TmEngine::SetUp();
  finish_and_check(start_task());
  EXPECT_GE(uploaded(), kSize);
}

TEST_F(BtLibtorrentTest, ANewTaskContinuesAStoppedAndDeletedOne) {
  start_seeder(1000000);
  TmEngine::SetUp();
  const u32 first = start_task();
  ASSERT_TRUE(wait_written(first, kSize * 2 / 5)) << "status " << status(first);
  ASSERT_EQ(task_call(tm_stop_task, first), 0);
  const u64 cut = written(first);
  // A stopped task is not started again (the task manager's rule): a new task continues it.
  EXPECT_EQ(task_call(tm_start_task, first), TM_ERR_TASK_STARTED);
  ASSERT_EQ(task_call(tm_delete_task, first), 0);
  wait_pipes_closed();
  const u64 sent_before = uploaded();
  finish_and_check(start_task());
  expect_only_the_rest_sent(uploaded() - sent_before, cut);
}

TEST_F(BtLibtorrentTest, ANewEngineContinuesTheDownloadOfAKilledOne) {
  start_seeder(1000000);
  nbtest::ReportingChild<u64> first([&](const nbtest::ReportingChild<u64>::Send& send) {
    // The first engine: it downloads and tells the parent what it has written, until killed.
    TmEngine::SetUp();
    const u32 id = start_task();
    for (;;) {
      send(written(id));
      engine->wait_until([] { return false; }, 50);
    }
  });
  ASSERT_TRUE(first.started());
  u64 cut = 0;
  for (u64 n = 0; cut < kSize * 2 / 5 && first.next(&n);) cut = n;
  ASSERT_TRUE(first.kill9()) << "the first engine ended by itself";
  ASSERT_GE(cut, kSize * 2 / 5);
  ASSERT_LT(cut, kSize) << "the first engine finished before it was killed";
  const u64 recorded = recorded_written();
  EXPECT_GE(recorded, kPiece) << "nothing of the " << cut << " bytes written was recorded";
  const u64 sent_before = uploaded();
  TmEngine::SetUp();
  finish_and_check(start_task());
  expect_only_the_rest_sent(uploaded() - sent_before, recorded);
}

}  // namespace
