// A URL task whose hub names a seeder of the peer protocol (the fake seeder on 127.0.0.1) next to
// nginx at the origin: the file comes from both, or, once nginx is stopped, from the seeder
// alone; its ids match the hub's, and the working files are made and removed. A second engine
// that finds this one for the running task's GCID becomes a passive peer of the task.
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../res_query/hub_fixture.h"
#include "../../p2p_transfer_layer/ptl_harness.h"
#include "common/ob_peerid.h"
#include "connect_manager/connect_manager_interface.h"
#include "data_manager/data_manager.h"
#include "download_task/download_task.h"
#include "e2e_support.h"
#include "interface/ob_network.h"
#include "p2p_data_pipe/p2p_data_pipe.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "p2sp_download/p2sp_task.h"
#include "task_manager/tm_internal.h"

namespace {

using namespace e2e;

// The seeder's bytes: byte i is (i * 2654435761) >> 13.
std::string seeder_bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 2654435761ull) >> 13);
  return out;
}

using Ids = HubIds;
Ids ids_of(const std::string& data) { return hub_ids(data); }

// The server hub confirms the file (no mirrors); the peer hub names the seeder.
std::string hub_script(const std::string& data, int seeder_port) {
  const Ids ids = ids_of(data);
  const std::string size = std::to_string(data.size());
  return R"({"2001": [{"size": )" + size + R"(, "cid": ")" + hubtest::hex_of(ids.cid) + R"(", "gcid": ")" +
         hubtest::hex_of(ids.gcid) + R"(", "level": 1, "block_size": )" + std::to_string(kHubBlockSize) +
         R"(, "bcids": ")" + hubtest::hex_of(ids.bcids) + R"(", "servers": []}], "59": [{"cid": ")" +
         hubtest::hex_of(ids.cid) + R"(", "size": )" + size + R"(, "gcid": ")" + hubtest::hex_of(ids.gcid) +
         R"(", "peers": [{"id": "SEEDER0000000001", "ip": "127.0.0.1", "tcp": )" + std::to_string(seeder_port) +
         R"(, "udp": 0, "level": 1, "cap": 0}]}]})";
}

// A running task's record, on the engine thread.
download_task* task_of(u32 id) {
  task_manager* tm = tm_record();
  if (tm == nullptr) return nullptr;
  for (list_node* n = list_begin(&tm->_task_list); n != list_end(&tm->_task_list); n = n->_next) {
    auto* t = static_cast<download_task*>(n->_data);
    if (t->_task_id == id) return t;
  }
  return nullptr;
}

// The peers of the connect manager's lists that came from where `from` says.
size_t peers_from(connect_manager* cm, u32 from) {
  size_t n = 0;
  for (list* l : {&cm->_idle_peer_res_list, &cm->_using_peer_res_list, &cm->_candidate_peer_res_list,
                  &cm->_retry_peer_res_list}) {
    for (list_node* node = list_begin(l); node != list_end(l); node = node->_next) {
      auto* res = static_cast<resource*>(node->_data);
      if (res->_resource_type == P2P_RESOURCE && p2p_get_from(res) == from) ++n;
    }
  }
  return n;
}

const char* const kLocations = "    location /rate/ { alias @ROOT@/files/; limit_rate 100k; }\n";

class PeerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    ASSERT_TRUE(hub.up());
    // On Wi-Fi a task takes more sources up to 2 MB/s.
    ob_test_set_net_type(OB_NET_TYPE_WIFI);
    engine = std::make_unique<Engine>(hub.settings(), true);
    ASSERT_TRUE(engine->up());
  }
  void TearDown() override {
    engine.reset();
    ob_test_set_net_type(OB_NET_TYPE_UNKNOWN);
  }
  // The seeder for the data, holding its answers until the file "go" exists ("held 1" once a
  // request waits).
  void start_seeder(const std::string& data) {
    seeder = std::make_unique<nbtest::HelperProcess>(std::vector<std::string>{
        "/usr/bin/python3", nbtest::source_dir() + "/tests/download_engine/src/p2p_data_pipe/fake_seeder.py",
        seeder_log, std::to_string(data.size()), "--hold", "1", dir.file("go")});
    ASSERT_TRUE(seeder->wait_ready());
  }
  std::vector<std::string> seeder_lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : ptltest::read_complete_lines(seeder_log))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Starts a task for the file on nginx and waits until the seeder holds a request.
  u32 start_task(const std::string& data, const std::string& name) {
    EXPECT_TRUE(nbtest::write_file(nginx.www("files/" + name), data));
    start_seeder(data);
    hub.script(hub_script(data, seeder->ready_port()));
    u32 id = 0;
    EXPECT_EQ(create_task(false, nginx.url("/rate/" + name), dir.path(), name, &id), 0);
    EXPECT_EQ(ko_start_task(id), 0);
    t_ko_task_info info{};
    EXPECT_TRUE(poll_board(id, [&](const t_ko_task_info& i) { return !seeder_lines("held ").empty() || finished(i); },
                           &info, 60000));
    EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_RUNNING)) << "failure " << info._failed_code;
    return id;
  }
  void finish(u32 id, const std::string& name, const std::string& data) {
    ASSERT_TRUE(nbtest::write_file(dir.file("go"), ""));
    t_ko_task_info info{};
    ASSERT_TRUE(poll_board(id, finished, &info, 120000));
    EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << "failure " << info._failed_code;
    const Ids ids = ids_of(data);
    u8 cid[20] = {}, gcid[20] = {};
    nbtest::run_on_loop([&] {
      download_task* t = task_of(id);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(dm_get_cid(&pt_of(t)->_data_manager, cid), 1);
      EXPECT_EQ(dm_get_calc_gcid(&pt_of(t)->_data_manager, gcid), 1);
    }, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cid), 20), ids.cid);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(gcid), 20), ids.gcid);
    EXPECT_EQ(ko_stop_task(id), 0);
    EXPECT_EQ(ko_delete_task(id), 0);
    EXPECT_EQ(nbtest::read_file(dir.file(name)), data);
    EXPECT_FALSE(exists(dir.file(name + ".bv")));
    EXPECT_FALSE(exists(dir.file(name + ".bv.cfg")));
    EXPECT_FALSE(seeder_lines("answer ").empty());
  }

  nbtest::Nginx nginx{nbtest::NginxOptions{"", kLocations}};
  hubtest::FakeHub hub;
  std::unique_ptr<Engine> engine;
  nbtest::TempDir dir;
  std::string seeder_log = dir.file("seeder.log");
  std::unique_ptr<nbtest::HelperProcess> seeder;
};

TEST_F(PeerE2e, ATaskDownloadsFromTheOriginAndTheHubsSeeder) {
  const std::string data = seeder_bytes(12 * (1u << 20) + 4321);
  const u32 id = start_task(data, "both.bin");
  EXPECT_TRUE(exists(dir.file("both.bin.bv")));
  EXPECT_TRUE(exists(dir.file("both.bin.bv.cfg")));
  finish(id, "both.bin", data);
  bool origin = false;
  for (const nbtest::NginxRequest& r : nginx.requests()) origin |= r.uri == "/rate/both.bin" && r.bytes > 0;
  EXPECT_TRUE(origin) << "nothing came from the origin";
}

TEST_F(PeerE2e, WithTheOriginStoppedTheSeederAloneCompletesTheTask) {
  const std::string data = seeder_bytes(12 * (1u << 20) + 99);
  const u32 id = start_task(data, "alone.bin");
  nginx.stop();
  finish(id, "alone.bin", data);
}

// A second engine (ptl_peer) connects to this one with the running task's GCID: this engine takes
// it as a passive peer of the task (origin 4) and greets it with handshake_resp and interested.
TEST_F(PeerE2e, ASecondEngineAskingForTheTasksGcidBecomesItsPassivePeer) {
  const std::string data = seeder_bytes(12 * (1u << 20) + 7);
  const u32 id = start_task(data, "passive.bin");
  const Ids ids = ids_of(data);
  u16 tcp = 0, udp = 0;
  std::string me;
  nbtest::run_on_loop([&] {
    tcp = ptl_get_local_tcp_port();
    udp = ptl_get_local_udp_port();
    char peerid[P2P_PEER_ID_LEN + 1] = {};
    get_peerid(peerid, sizeof peerid);  // the fallback id (1925) serves as well
    me = peerid;
  }, 10);
  ASSERT_NE(tcp, 0);
  ASSERT_EQ(me.size(), static_cast<size_t>(P2P_PEER_ID_LEN));
  nbtest::HelperProcess other({ptltest::peer_tool(), "--dir", dir.path(), "--mac", "020000000077", "--fetch",
                               std::to_string(data.size()), "--gcid", ptltest::hex(ids.gcid), "--to",
                               "127.0.0.1:" + std::to_string(udp), "--tcp-port", std::to_string(tcp),
                               "--to-peerid", me, "--capability", "0", "--out", dir.file("other.out")});
  ASSERT_TRUE(other.wait_ready(20000));
  bool adopted = false;
  t_ko_task_info info{};
  poll_board(id, [&](const t_ko_task_info& i) {
    nbtest::run_on_loop([&] {
      download_task* t = task_of(id);
      adopted = t != nullptr && peers_from(&t->_connect_manager, P2P_FROM_PASSIVE) == 1;
    }, 10);
    return adopted || finished(i);
  }, &info, 30000);
  EXPECT_TRUE(adopted) << "no passive peer in the task's connect manager";
  finish(id, "passive.bin", data);
}

}  // namespace
