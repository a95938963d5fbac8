// BitTorrent downloads on the running engine from an aria2 seeder that Debian's opentracker on
// 127.0.0.1 introduces: torrents made by mktorrent, every file chosen; the files arrive
// byte-identical, nothing of the task's own files is left beside them, the board's percent only
// rises.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bt_aria2_fixture.h"
#include "connect_manager/connect_manager_interface.h"
#include "connect_manager/resource.h"

namespace {

using bttest::hex;

struct Content {
  const char* name;
  bttest::SwarmFiles files;  // one entry: a single-file torrent
  int piece_log2;
};

class BtAria2Test : public bttest::Aria2Swarm, public ::testing::WithParamInterface<Content> {
 protected:
  void SetUp() override { SetUpSwarm(GetParam().files, GetParam().piece_log2); }
};

TEST_P(BtAria2Test, EveryFileArrivesByteIdentical) {
  BTTEST_REQUIRE(swarm_.start_seeder());
  const u32 id = create_task();
  ASSERT_NE(id, 0u);
  std::vector<u32> percent;
  ASSERT_NO_FATAL_FAILURE(download_then_delete(id, &percent));
  for (u32 p : percent) EXPECT_EQ(p, 100u);
  wait_only_content();
  swarm_.expect_files_intact(data_dir_);
}

INSTANTIATE_TEST_SUITE_P(
    Torrents, BtAria2Test,
    ::testing::Values(Content{"SingleFile", {{"one.bin", 1500000}}, 15},
                      Content{"ThreeFiles", {{"a.bin", 70000}, {"sub/b.bin", 400001}, {"c.bin", 33333}}, 15}),
    [](const ::testing::TestParamInfo<Content>& info) { return std::string(info.param.name); });

// A peer that has one piece and sends it corrupt every time, beside a slow aria2 seeder: the
// failed check blames that peer (the resource's count of bad blocks) and the piece comes again,
// from aria2 in the end; the file arrives byte-identical.
class BtCorruptPieceTest : public bttest::Aria2Swarm, public ::testing::WithParamInterface<Content> {
 protected:
  void SetUp() override { SetUpSwarm(GetParam().files, GetParam().piece_log2, true); }
};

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
                              log, hex(swarm_.hash_), std::to_string(piece), std::to_string(size), "skip=A2-", "hs", "bitfield=" + hex(bits),
                              "unchoke", "corrupt=" + std::to_string(kBad), "serve=all"});
  ASSERT_TRUE(liar.wait_ready());
  bool ok = false;
  swarm_.tracker().announce(hex(swarm_.hash_), "-SP0001-scriptedpeer", liar.ready_port(), "started", &ok);
  ASSERT_TRUE(ok);
  BTTEST_REQUIRE(swarm_.start_seeder({"--max-upload-limit=100K"}));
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
  swarm_.expect_files_intact(data_dir_);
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
  ASSERT_TRUE(swarm_.make_torrent(GetParam().files[0].first, "http://127.0.0.1:" + std::to_string(tracker.ready_port()) + "/announce", torrent));
  const std::string leech_dir = dir.path() + "/leech";
  ASSERT_EQ(mkdir(leech_dir.c_str(), 0755), 0);
  const std::string helper = nbtest::source_dir() + "/tests/download_engine/src/bt_download/aria2_seeder.py";
  nbtest::HelperProcess seeder({"/usr/bin/python3", helper, torrent, swarm_.seed_dir_, "--max-upload-limit=150K"});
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
  const u32 id = bttest::create_bt(torrent, data_dir_ + "/", {0});
  ASSERT_NE(id, 0u);
  std::vector<u32> percent;
  ASSERT_NO_FATAL_FAILURE(download_then_delete(id, &percent));
  swarm_.expect_files_intact(data_dir_);
  leecher.stop();
  // aria2 logs each piece it got and checked; on disk, each holds the source's bytes.
  const std::string source = swarm_.expected_.begin()->second;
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
