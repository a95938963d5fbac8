// BitTorrent downloads on the running engine from an aria2 seeder that Debian's opentracker on
// 127.0.0.1 introduces: torrents made by mktorrent, every file chosen; the files arrive
// byte-identical, nothing of the task's own files is left beside them, the board's percent only
// rises.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bt_engine_fixture.h"
#include "bt_download/bt_define.h"
#include "bt_download/bt_task.h"
#include "common/sha1.h"
#include "nb_opentracker.h"

namespace {

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha1(const std::string& bytes) {
  sha1_context ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size()));
  u8 digest[20];
  sha1_finish(&ctx, digest);
  return std::string(reinterpret_cast<const char*>(digest), 20);
}

// The info hash of a torrent whose last root key is "info" (mktorrent sorts its keys).
std::string info_hash_of(const std::string& torrent) {
  const size_t at = torrent.find("4:info") + 6;
  return sha1(torrent.substr(at, torrent.size() - at - 1));
}

std::string random_bytes(size_t n, u32 seed) {
  std::string out(n, '\0');
  u32 x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Every file under a directory, relative paths.
void list_files(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = opendir((root + "/" + rel).c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (stat((root + "/" + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      list_files(root, path, out);
    } else {
      out->push_back(path);
    }
  }
  closedir(d);
  std::sort(out->begin(), out->end());
}

struct Content {
  const char* name;
  std::vector<std::pair<std::string, size_t>> files;  // one entry: a single-file torrent
  int piece_log2;
};

class BtAria2Test : public tmtest::TmEngine, public ::testing::WithParamInterface<Content> {
 protected:
  void SetUp() override {
    if (nbtest::run_command("command -v aria2c mktorrent >/dev/null && echo yes") != "yes\n")
      GTEST_SKIP() << "aria2c or mktorrent is not installed (scripts/install-deps.sh installs them)";
    const Content& c = GetParam();
    seed_dir_ = dir.path() + "/seed";
    data_dir_ = dir.path() + "/data";
    ASSERT_EQ(mkdir(seed_dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(data_dir_.c_str(), 0755), 0);
    const bool single = c.files.size() == 1;
    const std::string top = single ? c.files[0].first : std::string("set");
    if (!single) {
      ASSERT_EQ(mkdir((seed_dir_ + "/set").c_str(), 0755), 0);
    }
    u32 seed = 7;
    for (const auto& [name, size] : c.files) {
      const std::string rel = single ? name : "set/" + name;
      const size_t slash = rel.rfind('/');
      if (slash != std::string::npos) nbtest::run_command("mkdir -p '" + seed_dir_ + "/" + rel.substr(0, slash) + "'");
      const std::string bytes = random_bytes(size, seed++);
      ASSERT_TRUE(nbtest::write_file(seed_dir_ + "/" + rel, bytes));
      expected_[single ? name : "set/" + name] = bytes;
    }
    // The info hash does not depend on the announce URL: a first torrent gives it to the
    // tracker's whitelist, the second names the tracker.
    const std::string probe = dir.file("probe.torrent");
    ASSERT_TRUE(make_torrent(top, "http://127.0.0.1:9/announce", probe));
    hash_ = info_hash_of(nbtest::read_file(probe));
    tracker_ = std::make_unique<nbtest::Opentracker>(std::vector<std::string>{hex(hash_)});
    NBTEST_REQUIRE_OPENTRACKER(*tracker_);
    torrent_ = dir.file("t.torrent");
    ASSERT_TRUE(make_torrent(top, tracker_->announce_url(), torrent_));
    ASSERT_EQ(info_hash_of(nbtest::read_file(torrent_)), hash_);
    TmEngine::SetUp();
  }
  void TearDown() override {
    TmEngine::TearDown();
    seeder_.reset();
    if (HasFailure() && seeder_port_ != 0) {
      const std::string log = nbtest::read_file(dir.path() + "/aria2-" + std::to_string(seeder_port_) + ".log");
      std::printf("aria2's log (the end):\n%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
    }
  }

  bool make_torrent(const std::string& top, const std::string& announce, const std::string& out) {
    int status = -1;
    nbtest::run_command("cd '" + seed_dir_ + "' && mktorrent -d -t 1 -l " + std::to_string(GetParam().piece_log2) +
                            " -a '" + announce + "' -o '" + out + "' '" + top + "' >/dev/null 2>&1",
                        &status);
    return status == 0;
  }

  // The seeder, up and known to the tracker.
  void start_seeder(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  nbtest::source_dir() + "/tests/download_engine/src/bt_download/aria2_seeder.py",
                                  torrent_, seed_dir_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    seeder_ = std::make_unique<nbtest::HelperProcess>(argv);
    ASSERT_TRUE(seeder_->wait_ready(60000));
    seeder_port_ = seeder_->ready_port();
    const std::string me = "127.0.0.1:" + std::to_string(seeder_->ready_port());
    // Announcing as the seeder's own address adds no peer; the answer shows when aria2 is known.
    bool known = false;
    for (int i = 0; i < 200 && !known; ++i) {
      bool ok = false;
      const std::vector<std::string> peers =
          tracker_->announce(hex(hash_), "-QQ0001-000000000000", seeder_->ready_port(), "started", &ok);
      known = std::find(peers.begin(), peers.end(), me) != peers.end();
      if (!known) engine->wait_until([] { return false; }, 100);
    }
    ASSERT_TRUE(known) << "aria2 never announced itself";
  }

  u32 create_task() {
    std::vector<u32> indexes;
    for (u32 i = 0; i < GetParam().files.size(); ++i) indexes.push_back(i);
    return bttest::create_bt(torrent_, data_dir_ + "/", indexes);
  }

  u32 status(u32 id) {
    t_ko_task_info info{};
    return tm_get_task_info(id, &info) == 0 ? info._task_status : 99;
  }

  // Waits for the task's end, sampling the board's percent of every file: it never falls.
  bool wait_success(u32 id, std::vector<u32>* last_percent) {
    for (int i = 0; i < 1200; ++i) {
      const u32 s = status(id);
      for (u32 f = 0; f < GetParam().files.size(); ++f) {
        bt_file_info_for_user info{};
        if (tm_get_bt_file_info(id, static_cast<s32>(f), &info) != 0) continue;
        EXPECT_GE(info._file_percent, (*last_percent)[f]) << "file " << f;
        (*last_percent)[f] = std::max((*last_percent)[f], info._file_percent);
      }
      if (s == TASK_S_SUCCESS) return true;
      if (s == TASK_S_FAILED) return false;
      engine->wait_until([] { return false; }, 100);
    }
    return false;
  }

  void expect_files_intact() {
    std::vector<std::string> found;
    list_files(data_dir_, "", &found);
    std::vector<std::string> want;
    for (const auto& [name, bytes] : expected_) want.push_back(name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want) << "files left beside the content";
    for (const auto& [name, bytes] : expected_) {
      EXPECT_EQ(hex(sha1(nbtest::read_file(data_dir_ + "/" + name))), hex(sha1(bytes))) << name;
    }
  }

  std::string seed_dir_, data_dir_, torrent_, hash_;
  std::map<std::string, std::string> expected_;
  std::unique_ptr<nbtest::Opentracker> tracker_;
  std::unique_ptr<nbtest::HelperProcess> seeder_;
  int seeder_port_ = 0;
};

TEST_P(BtAria2Test, EveryFileArrivesByteIdentical) {
  start_seeder();
  const u32 id = create_task();
  ASSERT_NE(id, 0u);
  ASSERT_EQ(task_call(tm_start_task, id), 0);
  std::vector<u32> percent(GetParam().files.size(), 0);
  ASSERT_TRUE(wait_success(id, &percent)) << "status " << status(id);
  for (u32 p : percent) EXPECT_EQ(p, 100u);
  ASSERT_EQ(task_call(tm_stop_task, id), 0);
  ASSERT_EQ(task_call(tm_delete_task, id), 0);
  expect_files_intact();
}

INSTANTIATE_TEST_SUITE_P(
    Torrents, BtAria2Test,
    ::testing::Values(Content{"SingleFile", {{"one.bin", 1500000}}, 15},
                      Content{"ThreeFiles", {{"a.bin", 70000}, {"sub/b.bin", 400001}, {"c.bin", 33333}}, 15}),
    [](const ::testing::TestParamInfo<Content>& info) { return std::string(info.param.name); });

}  // namespace
