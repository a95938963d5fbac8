// Peer-wire pipes in metadata mode against the scripted metadata peer over TCP on 127.0.0.1:
// the extension handshake, all pieces asked at once, the .torrent written once the pieces are in,
// and the peers that are refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bt_download/bt_data_pipe/bt_cmd.h"
#include "bt_download/bt_data_pipe/bt_data_pipe.h"
#include "bt_download/bt_magnet/bt_magnet_data_manager.h"
#include "bt_download/bt_magnet/bt_magnet_task.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/resource.h"
#include "interface/ob_fs.h"
#include "magnet_metadata.h"
#include "nb_engine.h"
#include "nb_test_support.h"

namespace {

using magnettest::expected_torrent;
using magnettest::info_dict;
using magnettest::sha1_of;
using magnettest::upper_hex;

// Runs a metadata fetch for a 40000-byte info dictionary against Python helper processes and
// checks both ends of it. The fixture puts the dictionary's SHA-1 into one magnet task, and
// connect() starts a peer and opens a pipe that feeds that task's data manager. The tests then
// wait on the pipe's or the task's state and compare the files in the temporary directory, the
// error code on the resource and the lines the peer logged. The pipes of a test share the one
// task, so a second peer can carry on after the first has failed.
const std::vector<std::string> kTrackers = {"http://127.0.0.1:9/announce"};
const std::string kPeer = nbtest::source_dir() + "/tests/download_engine/src/bt_download/bt_magnet/magnet_peer.py";

// The engine pointers stay null until connect() has created them; TearDown relies on that to skip
// what a failed connect() never made.
struct Peer {
  std::unique_ptr<nbtest::HelperProcess> process;
  std::string log;
  resource* res = nullptr;
  data_pipe* pipe = nullptr;
};

class MagnetPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<nbtest::EngineHarness>(std::vector<nbtest::EngineStep>{
        nbtest::base_modules(), nbtest::device_module(), nbtest::loop({nbtest::socket_proxy()})});
    ASSERT_EQ(engine_->up(), 0);
    // 40000 bytes make three metadata pieces: two of 16384 and a last one of 7232. The request
    // counts and the refused piece index below depend on this size.
    metadata_ = info_dict(40000);
    // info_dict() returns an empty string when no padding hits the size exactly: going from 99 to
    // 100 padding bytes also lengthens the length prefix, so the total jumps by two.
    ASSERT_EQ(metadata_.size(), 40000u);
    const std::vector<u8> hash = sha1_of(metadata_);
    hex_ = upper_hex(hash);
    std::memcpy(task_._info_hash, hash.data(), 20);
    task_._kind = BT_MAGNET_REQUESTER_KIND;
    task_._tracker_urls = kTrackers;
    task_._seed_name = "movie.torrent";
    ASSERT_TRUE(nbtest::write_file(dir_.file("metadata"), metadata_));
    engine_->run([&] {
      ASSERT_EQ(init_tp_module(), 0);
      ASSERT_EQ(init_bt_data_pipe(), 0);
      ASSERT_EQ(bt_magnet_data_manager_init(&task_._data_manager, &task_, dir_.path().c_str(),
                                            static_cast<u32>(dir_.path().size())),
                0);
    });
  }
  void TearDown() override {
    engine_->run([&] {
      for (Peer& p : peers_) {
        if (p.pipe != nullptr) bt_pipe_close(p.pipe);
      }
    });
    // Closing may finish later than bt_pipe_close() returns, so the resources and the data manager
    // the pipes were created with are torn down only after the count of pipe records has reached
    // zero.
    EXPECT_TRUE(engine_->wait_until([] { return bt_pipe_records_in_use() == 0; }));
    engine_->run([&] {
      for (Peer& p : peers_) {
        if (p.res != nullptr) bt_resource_destroy(&p.res);
      }
      bt_magnet_data_manager_uninit(&task_._data_manager);
      uninit_bt_data_pipe();
      uninit_tp_module();
    });
    peers_.clear();
    engine_->stop();
  }

  // A scripted peer serving `served` and a metadata pipe to it.
  Peer& connect(const std::vector<std::string>& options, const std::string& served = {}) {
    // The record is added first, so the numbers in the file names start at 1: peer1.log, served1.
    Peer& p = peers_.emplace_back();
    const std::string file = served.empty() ? dir_.file("metadata") : dir_.file("served" + std::to_string(peers_.size()));
    if (!served.empty()) {
      EXPECT_TRUE(nbtest::write_file(file, served));
    }
    p.log = dir_.file("peer" + std::to_string(peers_.size()) + ".log");
    std::vector<std::string> argv{"/usr/bin/python3", kPeer, p.log, file};
    argv.insert(argv.end(), options.begin(), options.end());
    p.process = std::make_unique<nbtest::HelperProcess>(argv);
    EXPECT_TRUE(p.process->wait_ready());
    const u16 port = static_cast<u16>(p.process->ready_port());
    // ASSERT_ macros need a function returning void, which the lambda is and connect() is not. A
    // failure leaves only the lambda: the steps after it are skipped, but connect() still returns
    // the peer.
    engine_->run([&] {
      ASSERT_EQ(bt_resource_create(&p.res, htonl(INADDR_LOOPBACK), port), 0);
      ASSERT_EQ(bt_pipe_create(reinterpret_cast<bt_data_manager*>(&task_._data_manager), p.res, &p.pipe), 0);
      // The mode is set between create and open, so it is in force before the connection starts.
      ASSERT_EQ(bt_pipe_set_magnet_mode(p.pipe), 0);
      ASSERT_EQ(bt_pipe_open(p.pipe), 0);
    });
    return p;
  }

  bool wait_failed(Peer& p) {
    return engine_->wait_until([&] { return p.pipe->_pipe_state == PIPE_FAILURE; });
  }
  // The code is read from the resource, not the pipe. Returning the local relies on run() having
  // finished the lambda.
  u32 error(Peer& p) {
    u32 e = 0;
    engine_->run([&] { e = p.res->_err_code; });
    return e;
  }
  u32 status() {
    u32 s = 0;
    engine_->run([&] { s = task_._status; });
    return s;
  }
  bool wait_status(u32 want) {
    return engine_->wait_until([&] { return task_._status == want; }, 30000);
  }
  // Matches at the start of a line only and keeps the log's order; the trailing space in prefixes
  // such as "request " keeps longer words out.
  std::vector<std::string> log_with(const Peer& p, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : nbtest::read_lines(p.log))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // The name holds the info hash as 40 uppercase digits, hence upper_hex() for hex_.
  std::string piece_file() const { return dir_.file(hex_ + ".meta.0"); }

  nbtest::TempDir dir_;
  std::unique_ptr<nbtest::EngineHarness> engine_;
  // A deque, because emplace_back() leaves references to its elements valid: a test still holds
  // the first Peer& when it connects a second peer.
  std::deque<Peer> peers_;
  std::string metadata_;
  std::string hex_;
  bt_magnet_task task_{};
};

// The peer answers the three pieces out of order and holds the last one back: the piece file is
// there meanwhile, the .torrent after the last piece; its info hash is the peer's SHA-1 of the
// metadata; the user's file "0" is untouched and the piece file gone.
TEST_F(MagnetPipe, MetadataBecomesTheTorrent) {
  ASSERT_TRUE(nbtest::write_file(dir_.file("0"), "keep me"));
  // The short piece 2 arrives first and piece 1, the middle of the metadata, is the one held back,
  // so pieces must land by index rather than by arrival.
  Peer& p = connect({"order=2,0,1", "gate=" + dir_.file("gate")});
  // Waiting for the piece file makes the next two checks run while the fetch is really half done.
  ASSERT_TRUE(engine_->wait_until([&] { return ob_file_exist(piece_file().c_str()) == 1; }));
  EXPECT_EQ(status(), static_cast<u32>(BM_FETCHING));
  EXPECT_EQ(ob_file_exist(dir_.file("movie.torrent").c_str()), 0);
  ASSERT_TRUE(nbtest::write_file(dir_.file("gate"), ""));
  ASSERT_TRUE(wait_status(BM_TORRENT_OK));
  EXPECT_EQ(nbtest::read_file(dir_.file("movie.torrent")), expected_torrent(metadata_, kTrackers));
  tp_seed_info* info = nullptr;
  engine_->run([&] {
    ASSERT_EQ(tp_get_seed_info(dir_.file("movie.torrent").c_str(), 5, &info), 0);
  });
  std::string hash_hex;
  for (u32 i = 0; i < 20; ++i) {
    char two[3];
    // Lowercase here, to match the peer's log; hex_ is uppercase and would not compare equal.
    std::snprintf(two, sizeof two, "%02x", info->_info_hash[i]);
    hash_hex += two;
  }
  engine_->run([&] { tp_release_seed_info(info); });
  // Comparing whole vectors also requires that the peer logged exactly one such line.
  EXPECT_EQ(log_with(p, "sha1 "), std::vector<std::string>{"sha1 " + hash_hex});
  EXPECT_EQ(ob_file_exist(piece_file().c_str()), 0);
  EXPECT_EQ(nbtest::read_file(dir_.file("0")), "keep me");
  // This client's handshake announced the extension protocol; all pieces were asked at once.
  EXPECT_EQ(log_with(p, "handshake ")[0].substr(10, 16).substr(10, 2), "10");
  EXPECT_EQ(log_with(p, "request ").size(), 3u);
  EXPECT_NE(p.pipe->_pipe_state, static_cast<u32>(PIPE_FAILURE));
}

struct Refusal {
  const char* name;
  std::vector<std::string> options;
  // Expected _err_code of the resource; 0xFFFFFFFF is -1 stored in a u32.
  u32 code;
};

class RefusedPeers : public MagnetPipe, public ::testing::WithParamInterface<Refusal> {};

// Peers that are refused: the pipe fails with the code and nothing is written.
TEST_P(RefusedPeers, PipeFailsAndNothingIsWritten) {
  Peer& p = connect(GetParam().options);
  ASSERT_TRUE(wait_failed(p)) << GetParam().name;
  EXPECT_EQ(error(p), GetParam().code);
  EXPECT_EQ(ob_file_exist(piece_file().c_str()), 0);
  EXPECT_EQ(ob_file_exist(dir_.file("movie.torrent").c_str()), 0);
  // A refused peer fails its own pipe, not the task, which goes on fetching.
  EXPECT_EQ(status(), static_cast<u32>(BM_FETCHING));
}

// The values sit just past a limit: 10485761 is 10 * 1024 * 1024 + 1, index 3 follows the valid 0
// to 2, and 16383 is one less than a full piece. The names become test names, so they must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPeers,
    ::testing::Values(Refusal{"NoExtensionFlag", {"noext"}, 0xFFFFFFFFu},
                      Refusal{"NotAUtPeer", {"id=-SP0001-"}, 0xFFFFFFFFu},
                      Refusal{"SizeZero", {"size=0"}, BT_ERR_CMD_TOO_LONG},
                      Refusal{"SizeOverTenMiB", {"size=10485761"}, BT_ERR_CMD_TOO_LONG},
                      Refusal{"PieceIndexOfThePieceCount", {"piece=3:16384"}, BT_ERR_CMD_TOO_LONG},
                      Refusal{"FirstPieceOneByteShort", {"piece=0:16383"}, BT_ERR_CMD_TOO_LONG}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A peer that serves another torrent's metadata under this info hash: nothing is written, its
// pipe fails, and the pieces come again from a second, honest peer.
TEST_F(MagnetPipe, WrongMetadataIsFetchedAgainFromAnHonestPeer) {
  // "other.bin" is as long as "movie.bin", so size and piece lengths match the real metadata and
  // only the hash tells them apart.
  const std::string other = info_dict(40000, "other.bin");
  ASSERT_EQ(other.size(), 40000u);
  Peer& liar = connect({}, other);
  ASSERT_TRUE(wait_failed(liar));
  EXPECT_EQ(error(liar), static_cast<u32>(BT_ERR_METADATA_HASH));
  EXPECT_EQ(ob_file_exist(dir_.file("movie.torrent").c_str()), 0);
  Peer& honest = connect({});
  ASSERT_TRUE(wait_status(BM_TORRENT_OK));
  EXPECT_EQ(nbtest::read_file(dir_.file("movie.torrent")), expected_torrent(metadata_, kTrackers));
  // Three requests to the second peer show that no piece from the first one was kept.
  EXPECT_EQ(log_with(honest, "request ").size(), 3u);
}

}  // namespace
