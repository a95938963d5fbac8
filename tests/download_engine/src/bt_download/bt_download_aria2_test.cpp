// BitTorrent downloads on the running engine from an aria2 seeder that Debian's opentracker on
// 127.0.0.1 introduces: torrents made by mktorrent, every file chosen; the files arrive
// byte-identical, nothing of the task's own files is left beside them, the board's percent only
// rises.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bt_engine_fixture.h"
#include "bt_download/bt_define.h"
#include "bt_download/bt_task.h"
#include "bt_swarm.h"
#include "connect_manager/connect_manager_interface.h"
#include "connect_manager/resource.h"

namespace {

using bttest::hex;
using bttest::sha1;

// Byte i of the scripted peer's torrent stream (bt_scripted_peer.py).
std::string stream_bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((i * 2654435761ull) >> 13) & 0xff);
  return out;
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
      // A single file holds the scripted peer's stream, so that the peer can serve it too.
      const std::string bytes = single ? stream_bytes(size) : bttest::random_bytes(size, seed++);
      ASSERT_TRUE(nbtest::write_file(seed_dir_ + "/" + rel, bytes));
      expected_[single ? name : "set/" + name] = bytes;
    }
    // The info hash does not depend on the announce URL: a first torrent gives it to the
    // tracker's whitelist, the second names the tracker.
    const std::string probe = dir.file("probe.torrent");
    ASSERT_TRUE(make_torrent(top, "http://127.0.0.1:9/announce", probe));
    hash_ = bttest::info_hash_of(nbtest::read_file(probe));
    tracker_ = std::make_unique<nbtest::Opentracker>(std::vector<std::string>{hex(hash_)});
    NBTEST_REQUIRE_OPENTRACKER(*tracker_);
    torrent_ = dir.file("t.torrent");
    ASSERT_TRUE(make_torrent(top, tracker_->announce_url(), torrent_));
    ASSERT_EQ(bttest::info_hash_of(nbtest::read_file(torrent_)), hash_);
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
    const bool known = bttest::wait_known(*tracker_, hash_, seeder_port_,
                                          [this](int ms) { engine->wait_until([] { return false; }, ms); });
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
    bttest::list_files(data_dir_, "", &found);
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

// A peer that has one piece and sends it corrupt every time, beside a slow aria2 seeder: the
// failed check blames that peer (the resource's count of bad blocks) and the piece comes again,
// from aria2 in the end; the file arrives byte-identical.
class BtCorruptPieceTest : public BtAria2Test {};

TEST_P(BtCorruptPieceTest, ACorruptPieceIsBlamedAndFetchedFromAnotherPeer) {
  constexpr u32 kBad = 3;
  const u64 piece = u64{1} << GetParam().piece_log2;
  const u64 size = GetParam().files[0].second;
  const u32 pieces = static_cast<u32>((size + piece - 1) / piece);
  std::string bits((pieces + 7) / 8, '\0');
  bits[kBad / 8] = static_cast<char>(0x80 >> (kBad % 8));
  const std::string log = dir.file("scripted.log");
  nbtest::HelperProcess liar({"/usr/bin/python3",
                              nbtest::source_dir() + "/tests/download_engine/src/bt_download/bt_data_pipe/bt_scripted_peer.py",
                              log, hex(hash_), std::to_string(piece), std::to_string(size), "skip=A2-", "hs", "bitfield=" + hex(bits),
                              "unchoke", "corrupt=" + std::to_string(kBad), "serve=all"});
  ASSERT_TRUE(liar.wait_ready());
  bool ok = false;
  tracker_->announce(hex(hash_), "-SP0001-scriptedpeer", liar.ready_port(), "started", &ok);
  ASSERT_TRUE(ok);
  start_seeder({"--max-upload-limit=100K"});
  const u32 id = create_task();
  ASSERT_EQ(task_call(tm_start_task, id), 0);
  std::vector<u32> percent(1, 0);
  ASSERT_TRUE(wait_success(id, &percent)) << "status " << status(id);
  int requested = 0;
  for (const std::string& line : nbtest::read_lines(log)) {
    requested += line.rfind("request " + std::to_string(kBad) + " ", 0) == 0 ? 1 : 0;
  }
  ASSERT_GE(requested, 1) << "the corrupt peer was never asked for its piece:\n" << nbtest::read_file(log);
  s32 blamed = 0;
  engine->run([&] {
    auto* task = static_cast<download_task*>(list_begin(&tm_record()->_task_list)->_data);
    connect_manager* cm = &task->_connect_manager;
    for (list* l : {&cm->_idle_server_res_list, &cm->_idle_peer_res_list, &cm->_using_server_res_list,
                    &cm->_using_peer_res_list, &cm->_candidate_server_res_list, &cm->_candidate_peer_res_list,
                    &cm->_retry_server_res_list, &cm->_retry_peer_res_list, &cm->_discard_server_res_list,
                    &cm->_discard_peer_res_list}) {
      for (list_node* n = list_begin(l); n != list_end(l); n = n->_next) blamed += static_cast<resource*>(n->_data)->_error_blocks;
    }
  });
  EXPECT_GE(blamed, 1) << "nobody was blamed for the corrupt piece";
  ASSERT_EQ(task_call(tm_stop_task, id), 0);
  ASSERT_EQ(task_call(tm_delete_task, id), 0);
  expect_files_intact();
}

INSTANTIATE_TEST_SUITE_P(Torrents, BtCorruptPieceTest, ::testing::Values(Content{"SingleFile", {{"one.bin", 1500000}}, 15}),
                         [](const ::testing::TestParamInfo<Content>& info) { return std::string(info.param.name); });

// Uploads: a fake tracker gives the engine a slow aria2 seeder and an aria2 leecher, and gives
// both aria2 clients nobody. The leecher can only have what the engine sends it while the engine
// downloads (the engine serves pieces while its files are open): every piece it completes is the
// source's (aria2 checks each against the torrent), and it completes some.
class BtUploadTest : public BtAria2Test {};

TEST_P(BtUploadTest, ALeecherGetsVerifiedPiecesFromTheEngineWhileItDownloads) {
  const std::string script = dir.file("tracker.json");
  const std::string nobody = hex("d8:intervali1e5:peers0:e");
  ASSERT_TRUE(nbtest::write_file(script, "{\"announce\": [{\"body_hex\": \"" + nobody + "\"}]}"));
  nbtest::HelperProcess tracker({"/usr/bin/python3", nbtest::source_dir() + "/tests/download_engine/src/res_query/fake_tracker.py",
                                 script, dir.file("tracker.log")});
  ASSERT_TRUE(tracker.wait_ready());
  const std::string torrent = dir.file("fake.torrent");
  ASSERT_TRUE(make_torrent(GetParam().files[0].first, "http://127.0.0.1:" + std::to_string(tracker.ready_port()) + "/announce", torrent));
  const std::string leech_dir = dir.path() + "/leech";
  ASSERT_EQ(mkdir(leech_dir.c_str(), 0755), 0);
  const std::string helper = nbtest::source_dir() + "/tests/download_engine/src/bt_download/aria2_seeder.py";
  nbtest::HelperProcess seeder({"/usr/bin/python3", helper, torrent, seed_dir_, "--max-upload-limit=150K"});
  ASSERT_TRUE(seeder.wait_ready(60000));
  nbtest::HelperProcess leecher({"/usr/bin/python3", helper, torrent, leech_dir});
  ASSERT_TRUE(leecher.wait_ready(60000));
  auto compact = [](int port) {
    return std::string("\x7f\0\0\x01", 4) + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
  };
  const std::string both = hex("d8:intervali1800e5:peers12:" + compact(seeder.ready_port()) + compact(leecher.ready_port()) + "e");
  ASSERT_TRUE(nbtest::write_file(script, "{\"announce\": [{\"body_hex\": \"" + both + "\"}], \"announce:" +
                                             std::to_string(seeder.ready_port()) + "\": [{\"body_hex\": \"" + nobody +
                                             "\"}], \"announce:" + std::to_string(leecher.ready_port()) +
                                             "\": [{\"body_hex\": \"" + nobody + "\"}]}"));
  const std::string engine_torrent = torrent_;
  torrent_ = torrent;
  const u32 id = create_task();
  torrent_ = engine_torrent;
  ASSERT_NE(id, 0u);
  ASSERT_EQ(task_call(tm_start_task, id), 0);
  std::vector<u32> percent(1, 0);
  ASSERT_TRUE(wait_success(id, &percent)) << "status " << status(id);
  ASSERT_EQ(task_call(tm_stop_task, id), 0);
  ASSERT_EQ(task_call(tm_delete_task, id), 0);
  expect_files_intact();
  leecher.stop();
  // aria2 logs each piece it got and checked; on disk, each holds the source's bytes.
  const std::string source = expected_.begin()->second;
  const std::string got = nbtest::read_file(leech_dir + "/" + GetParam().files[0].first);
  const u64 piece = u64{1} << GetParam().piece_log2;
  int pieces = 0;
  for (const std::string& line : nbtest::read_lines(dir.path() + "/aria2-" + std::to_string(leecher.ready_port()) + ".log")) {
    const size_t at = line.find("we got new piece. index=");
    if (at == std::string::npos) continue;
    const u64 index = std::stoull(line.substr(at + 24));
    ++pieces;
    ASSERT_GE(got.size(), std::min<u64>(source.size(), (index + 1) * piece)) << "piece " << index;
    EXPECT_EQ(got.substr(index * piece, piece), source.substr(index * piece, piece)) << "piece " << index;
  }
  EXPECT_GE(pieces, 1) << "the leecher got nothing from the engine";
}

INSTANTIATE_TEST_SUITE_P(Torrents, BtUploadTest, ::testing::Values(Content{"SingleFile", {{"one.bin", 1500000}}, 15}),
                         [](const ::testing::TestParamInfo<Content>& info) { return std::string(info.param.name); });

}  // namespace
