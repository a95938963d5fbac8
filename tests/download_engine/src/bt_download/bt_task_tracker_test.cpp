// A BitTorrent task on the running engine against Debian's opentracker on 127.0.0.1: a peer that
// curl announced first reaches the task as a BitTorrent resource, the engine announces itself at
// its P2P port, and the re-announce follows 120 s later on the test clock.
#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bt_engine_fixture.h"
#include "bt_download/bt_data_pipe/bt_data_pipe.h"
#include "bt_download/bt_task.h"
#include "common/sha1.h"
#include "connect_manager/connect_manager_imp.h"
#include "nb_hex.h"
#include "nb_opentracker.h"
#include "res_query/res_query_bt_tracker.h"
#include "torrent_builder.h"

namespace {

using torrenttest::info_hash_of;

class BtTrackerTest : public bttest::BtEngineTest {
 protected:
  void SetUp() override {
    const std::string plain = torrenttest::multi_torrent("t", {{{"a"}, 40000}}, 32768);
    hash_ = info_hash_of(plain);
    tracker_ = std::make_unique<nbtest::Opentracker>(
        std::vector<std::string>{nbtest::to_hex(hash_)});
    NBTEST_REQUIRE_OPENTRACKER(*tracker_);
    seed_ = dir.file("t.torrent");
    ASSERT_TRUE(nbtest::write_file(
        seed_, torrenttest::multi_torrent("t", {{{"a"}, 40000}}, 32768,
                                          {{"announce", torrenttest::bs(tracker_->announce_url())}})));
    ASSERT_EQ(info_hash_of(nbtest::read_file(seed_)), hash_);
    BtEngineTest::SetUp();
  }
  std::string hex_hash() const { return nbtest::to_hex(hash_); }

  std::unique_ptr<nbtest::Opentracker> tracker_;
  std::string hash_;
  std::string seed_;
};

TEST_F(BtTrackerTest, TheTrackersPeersBecomeResourcesAndTheEngineIsAnnounced) {
  bool ok = false;
  tracker_->announce(hex_hash(), "-CU0001-aaaaaaaaaaaa", 51413, "started", &ok);
  ASSERT_TRUE(ok);

  const u32 id = start_bt(seed_);

  // The announce ends on the tracker client's tick; the peer is then a resource of the task.
  const u32 peer_ip = inet_addr("127.0.0.1");
  ASSERT_TRUE(advance_until([&] { return task()->_tracker_state == BT_QUERY_SUCCESS; }, 30));
  engine->run([&] {
    bt_task* bt = task();
    u32 key = 0;
    bt_get_peer_hash_value(peer_ip, 51413, bt->_data_manager._torrent->_info_hash, &key);
    EXPECT_TRUE(cm_is_hash_known(&bt->_task._connect_manager, key, 0));
    // The same peer again is known, and makes no second resource.
    EXPECT_EQ(bt_add_bt_peer_resource(bt, peer_ip, 51413), CM_ERR_BT_PEER_KNOWN);
    EXPECT_NE(bt->_tracker_timer_id, 0u);
  });

  // Another client now finds the engine at its P2P port.
  const std::vector<std::string> peers =
      tracker_->announce(hex_hash(), "-CU0001-bbbbbbbbbbbb", 51414, "started", &ok);
  ASSERT_TRUE(ok);
  u16 port = 0;
  engine->run([&] { port = ptl_get_local_tcp_port(); });
  EXPECT_NE(std::find(peers.begin(), peers.end(), "127.0.0.1:" + std::to_string(port)), peers.end())
      << "the engine at " << port;

  // 120 s after the answer the task announces again while it wants peers.
  ob_test_clock_advance(119000);
  engine->wait_until([] { return false; }, 200);  // the loop runs its timers
  bool again = false;
  engine->run([&] { again = res_query_bt_tracker_exist(task()) == 1 || task()->_tracker_state != BT_QUERY_SUCCESS; });
  EXPECT_FALSE(again) << "announced before the 120 s";
  EXPECT_TRUE(advance_until([&] { return res_query_bt_tracker_exist(task()) == 1; }, 3));

  ASSERT_EQ(task_call(tm_stop_task, id), 0);
  engine->run([&] { EXPECT_EQ(task()->_tracker_state, static_cast<u32>(BT_QUERY_STOPPED)); });
}

}  // namespace
