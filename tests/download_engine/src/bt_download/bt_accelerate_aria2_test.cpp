// A BitTorrent file downloaded from an aria2 seeder and, at once, from nginx: the fake hub knows
// the torrent's file (its content ids answer the per-file query) and names nginx as a server of
// it, so the task accelerates the file through its sub connect manager. Both sources are
// rate-limited, and the hub names the server only once the peer has delivered, so that both
// sources take part. The file arrives byte-identical with the server's bytes counted as server
// bytes, and the finished task's reports reach the fake statistics server.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "../build/e2e/e2e_support.h"
#include "../res_query/hub_fixture.h"
#include "bt_aria2_fixture.h"
#include "bt_download/bt_accelerate.h"
#include "bt_download/bt_data_manager/bt_data_manager.h"
#include "common/ob_peerid.h"
#include "interface/ob_network.h"

namespace {

constexpr size_t kFileSize = (4u << 20) + 12345;

class BtAccelerateAria2Test : public bttest::Aria2Swarm {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx_);
    ASSERT_TRUE(hub_.up());
    ASSERT_TRUE(stat_.up());
    SetUpSwarm({{"big.bin", kFileSize}}, 16);
  }
  int seed() override {
    res_query_test_seam(0);  // the engine's hubs are the fake's, not the offline seam
    // The reports carry the peer id, which is built from a hardware address.
    ob_net_interface eth{};
    std::strcpy(eth.name, "eth0");
    eth.ipv4 = inet_addr("127.0.0.1");
    eth.is_up = 1;
    eth.has_mac = 1;
    const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(eth.mac, mac, 6);
    ob_test_set_interfaces(&eth, 1);
    peerid_test_reset();
    std::vector<std::pair<std::string, std::string>> s = hub_.settings();
    for (auto& kv : hubtest::report_settings(stat_)) s.push_back(std::move(kv));
    for (const auto& [key, value] : s) settings_set_str_item(key.c_str(), value.c_str());
    return 0;
  }

  // The hub knows the file by its ids and names nginx's copy; it answers the server query once
  // the file release_ exists.
  void script_hub(const std::string& data, const std::string& url) {
    const e2e::HubIds ids = e2e::hub_ids(data);
    const std::string common = R"("size": )" + std::to_string(data.size()) + R"(, "cid": ")" +
                               hubtest::hex_of(ids.cid) + R"(", "gcid": ")" + hubtest::hex_of(ids.gcid) +
                               R"(", "level": 1, "block_size": )" + std::to_string(e2e::kHubBlockSize) +
                               R"(, "bcids": ")" + hubtest::hex_of(ids.bcids) + R"(")";
    hub_.script(R"({"4001": [{"result": 1, "has_info": 1, "value": 42, )" + common + R"(}], )" +
                R"("2001": [{)" + common + R"(, "hold_until": ")" + release_ + R"(", "servers": [{"url": ")" + url +
                R"("}]}]})");
    cid_hex_ = hubtest::hex_of(ids.cid);
  }

  std::vector<hubtest::Request> reports(const std::string& cmd) const {
    std::vector<hubtest::Request> out;
    for (const hubtest::Request& r : stat_.requests()) {
      if (r.count("cmd") != 0 && r.at("cmd") == cmd) out.push_back(r);
    }
    return out;
  }

  nbtest::Nginx nginx_{nbtest::NginxOptions{"1m", ""}};
  hubtest::FakeHub hub_;
  hubtest::FakeServer stat_{"tests/download_engine/src/reporter/fake_stat_server.py"};
  // The sub-file's byte counters (on the loop thread); false without the task.
  bool counters(u32 id, u64* server, u64* peer) {
    bool found = false;
    engine->run([&] {
      bt_task* bt = task_of(id);
      found = bt != nullptr && bdm_get_sub_file_dl_bytes(&bt->_data_manager, 0, server, peer, nullptr, nullptr) == 0;
    });
    return found;
  }

  std::string cid_hex_;
  std::string release_ = dir.file("release-2002");
};

TEST_F(BtAccelerateAria2Test, TheFileComesFromTheServerAndThePeerAtOnce) {
  const std::string data = swarm_.expected_.at("big.bin");
  ASSERT_TRUE(nbtest::write_file(nginx_.www("files/big.bin"), data));
  script_hub(data, nginx_.url("/files/big.bin"));
  BTTEST_REQUIRE(swarm_.start_seeder({"--max-upload-limit=256K"}));
  const u32 id = create_task();
  ASSERT_NE(id, 0u);
  ASSERT_EQ(task_call(tm_start_task, id), 0);
  // The peer delivers first; then the hub names the server, which joins while the peer goes on.
  u64 server = 0, peer = 0, cdn = 0, cloud = 0;
  for (int i = 0; i < 600 && peer == 0; ++i) {
    if (!counters(id, &server, &peer) || peer == 0) engine->wait_until([] { return false; }, 50);
  }
  ASSERT_GT(peer, 0u) << "nothing came from the seeder";
  ASSERT_LT(peer, kFileSize / 2) << "the seeder was too fast for the test";
  ASSERT_TRUE(nbtest::write_file(release_, "go"));

  std::vector<u32> percent(1, 0);
  u32 query_state = 0, accelerated = 0;
  ASSERT_TRUE(wait_success(id, &percent, [&](bt_task* bt) {
    ASSERT_NE(bt, nullptr);
    bdm_get_sub_file_dl_bytes(&bt->_data_manager, 0, &server, &peer, &cdn, &cloud);
    const bt_file_info* f = bt_find_file_info(bt, 0);
    ASSERT_NE(f, nullptr);
    query_state = f->_query_result;
    accelerated = f->_accelerate_state;
  })) << "status " << status(id);
  EXPECT_EQ(percent[0], 100u);
  EXPECT_EQ(query_state, static_cast<u32>(BT_QUERY_SUCCESS));
  EXPECT_NE(accelerated, 0u) << "the file was never accelerated";
  EXPECT_GT(server, 0u) << "nothing came from nginx";
  EXPECT_GT(peer, 0u) << "nothing came from the seeder";
  EXPECT_GE(server + peer, kFileSize);

  // What nginx sent for the file covers what the task counted as server bytes.
  unsigned long long sent = 0;
  for (const nbtest::NginxRequest& r : nginx_.requests()) {
    if (r.uri == "/files/big.bin") sent += r.bytes;
  }
  EXPECT_GE(sent, server);

  // The finished file's and task's statistics reach the statistics server.
  for (int i = 0; i < 200 && (reports("4007").empty() || reports("4011").empty()); ++i) {
    engine->wait_until([] { return false; }, 100);
  }
  std::string seen;
  for (const hubtest::Request& r : stat_.requests()) seen += " " + (r.count("cmd") != 0 ? r.at("cmd") : "?");
  ASSERT_FALSE(reports("4007").empty() || reports("4011").empty()) << "statistics arrived:" << seen;
  const hubtest::Request file_stat = reports("4007").front();
  EXPECT_EQ(file_stat.at("error"), "");
  EXPECT_EQ(file_stat.at("f.index"), "0");
  EXPECT_EQ(file_stat.at("f.cid"), cid_hex_);
  EXPECT_EQ(file_stat.at("f.sub_size"), std::to_string(kFileSize));
  EXPECT_EQ(file_stat.at("f.info_hash"), hubtest::hex_of(swarm_.hash_));
  const hubtest::Request task_stat = reports("4011").front();
  EXPECT_EQ(task_stat.at("error"), "");
  EXPECT_EQ(task_stat.at("f.info_hash"), hubtest::hex_of(swarm_.hash_));
  EXPECT_EQ(task_stat.at("f.total"), std::to_string(kFileSize));

  ASSERT_EQ(task_call(tm_stop_task, id), 0);
  ASSERT_EQ(task_call(tm_delete_task, id), 0);
  wait_only_content();
  swarm_.expect_files_intact(data_dir_);
}

}  // namespace
