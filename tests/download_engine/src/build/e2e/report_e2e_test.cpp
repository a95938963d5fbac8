// The statistics reports of P2SP tasks through the engine API, with nginx as the origin, the fake
// hub (which knows no file) and the fake statistics server: a download that finishes and is then
// stopped sends 5101, 2005, 3009 and 2101 with its size, ids and byte counts and an origin
// without its credentials; one stopped within 2 s of its start sends no 5101; one that fails and
// is then stopped sends 5101, 3011 and 2107.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../res_query/hub_fixture.h"
#include "common/ob_peerid.h"
#include "e2e_support.h"
#include "interface/ob_network.h"
#include "nb_hex.h"

namespace {

using namespace e2e;
using hubtest::Request;

constexpr size_t kMiB = 1 << 20;

std::string cid_hex(const std::string& data) {
  const size_t n = data.size(), part = 20480;
  return hubtest::hex_of(nbtest::sha1_of(data.substr(0, part) + data.substr(n / 3, part) + data.substr(n - part)));
}

std::vector<std::pair<std::string, std::string>> settings(const hubtest::FakeHub& hub,
                                                          const hubtest::FakeServer& stat) {
  std::vector<std::pair<std::string, std::string>> s = hub.settings();
  for (auto& kv : hubtest::report_settings(stat)) s.push_back(std::move(kv));
  s.emplace_back("connect_manager.status_idle_ticks", "2");
  return s;
}

class ReportE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    ASSERT_TRUE(hub.up());
    ASSERT_TRUE(stat.up());
    engine = std::make_unique<Engine>(settings(hub, stat), true);
    ASSERT_TRUE(engine->up());
    // A hardware address gives the peer id that every report carries; the network is up.
    hubtest::bring_network_up({0x02, 0x10, 0x20, 0x30, 0x40, 0x50});
  }
  void TearDown() override {
    engine.reset();
    ob_uninit_network();
    peerid_test_reset();
  }
  std::vector<Request> of(u32 cmd) {
    std::vector<Request> out;
    for (const Request& r : stat.requests())
      if (r.at("cmd") == std::to_string(cmd)) out.push_back(r);
    return out;
  }
  bool wait_for(const std::vector<u32>& cmds, size_t each = 1) {
    for (int i = 0; i < 3000; ++i) {
      bool all = true;
      for (u32 c : cmds) all = all && of(c).size() >= each;
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  u32 start(const std::string& url, const std::string& name) {
    u32 id = 0;
    EXPECT_EQ(create_task(false, url, dir.path(), name, &id), 0);
    EXPECT_EQ(ko_start_task(id), 0);
    return id;
  }

  nbtest::Nginx nginx{nbtest::NginxOptions{"", "    location /rate/ { alias @ROOT@/files/; limit_rate 256k; }\n"}};
  hubtest::FakeHub hub;
  hubtest::FakeServer stat{"tests/download_engine/src/reporter/fake_stat_server.py"};
  std::unique_ptr<Engine> engine;
  nbtest::TempDir dir;
};

TEST_F(ReportE2e, AFinishedDownloadReportsItsFiguresAndAShortOneNoStop) {
  const std::string data = random_bytes(6 * kMiB, 31);
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/r.bin"), data));
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/short.bin"), data));
  // Stopped right after its start: no stop report.
  const u32 short_id = start(nginx.url("/rate/short.bin"), "short.bin");
  t_ko_task_info info{};
  ASSERT_TRUE(poll_board(short_id, [](const t_ko_task_info& i) { return i._task_status == TASK_S_RUNNING; }, &info));
  EXPECT_EQ(ko_stop_task(short_id), 0);
  EXPECT_EQ(ko_delete_task(short_id), 0);

  const std::string port = std::to_string(nginx.port());
  const u32 id = start("http://ann:secret@127.0.0.1:" + port + "/rate/r.bin", "r.bin");
  ASSERT_TRUE(poll_board(id, finished, &info, 120000));
  ASSERT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << info._failed_code;
  EXPECT_EQ(ko_stop_task(id), 0);
  ASSERT_TRUE(wait_for({5101, 2005, 3009, 2101}));
  const std::string origin = "http://127.0.0.1:" + port + "/rate/r.bin";
  const std::string cid = cid_hex(data);

  const std::vector<Request> stops = of(5101);
  ASSERT_EQ(stops.size(), 1u) << "the short task sent a stop report";
  const Request& stop = stops[0];
  EXPECT_EQ(stop.at("error"), "");
  EXPECT_EQ(stop.at("f.size"), std::to_string(data.size()));
  EXPECT_EQ(stop.at("f.origin"), origin);
  EXPECT_EQ(stop.at("f.cid"), cid);
  EXPECT_EQ(stop.at("f.result"), "1");
  EXPECT_EQ(stop.at("f.server_bytes"), std::to_string(data.size()));
  for (int i = 0; i < 17; ++i) EXPECT_EQ(stop.at("f.s" + std::to_string(i)), "0") << i;

  const Request stat3009 = of(3009)[0];
  EXPECT_EQ(stat3009.at("error"), "");
  EXPECT_EQ(stat3009.at("f.size"), std::to_string(data.size()));
  EXPECT_EQ(stat3009.at("f.cid"), cid);
  EXPECT_EQ(stat3009.at("f.origin"), origin);
  EXPECT_EQ(stat3009.at("f.kind"), "0");
  EXPECT_EQ(stat3009.at("f.server_bytes"), std::to_string(data.size()));
  EXPECT_EQ(stat3009.at("f.name"), "r.bin");

  const Request insert = of(2005)[0];
  EXPECT_EQ(insert.at("error"), "");
  EXPECT_EQ(insert.at("f.origin"), origin);
  EXPECT_EQ(insert.at("f.has_user"), "1");
  EXPECT_EQ(insert.at("f.level"), "90");
  EXPECT_EQ(insert.at("f.cid"), cid);
  EXPECT_EQ(std::stoul(insert.at("f.bcids_len")), 24u * 20);  // 6 MiB in 256 KiB blocks

  const Request emb = of(2101)[0];
  EXPECT_EQ(emb.at("error"), "");
  EXPECT_EQ(emb.at("f.gcid"), insert.at("f.gcid"));
  EXPECT_EQ(emb.at("f.size"), std::to_string(data.size()));
  EXPECT_EQ(ko_delete_task(id), 0);
}

TEST_F(ReportE2e, AFailedDownloadReportsItsFailure) {
  const u32 id = start(nginx.url("/rate/missing.bin"), "missing.bin");
  t_ko_task_info info{};
  ASSERT_TRUE(poll_board(id, finished, &info, 120000));
  ASSERT_EQ(info._task_status, static_cast<u32>(TASK_S_FAILED));
  EXPECT_EQ(ko_stop_task(id), 0);
  ASSERT_TRUE(wait_for({5101, 3011, 2107}));
  const Request fail = of(3011)[0];
  EXPECT_EQ(fail.at("error"), "");
  EXPECT_EQ(fail.at("f.failure"), std::to_string(info._failed_code));
  EXPECT_EQ(fail.at("f.origin"), nginx.url("/rate/missing.bin"));
  const Request emb = of(2107)[0];
  EXPECT_EQ(emb.at("error"), "");
  EXPECT_EQ(emb.at("f.cid_len"), "0");
  EXPECT_EQ(emb.at("f.failure"), std::to_string(info._failed_code));
  EXPECT_EQ(of(5101)[0].at("f.result"), "2");
  EXPECT_TRUE(of(3009).empty());
  EXPECT_EQ(ko_delete_task(id), 0);
}

}  // namespace
