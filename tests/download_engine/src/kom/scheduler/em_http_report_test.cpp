// The statistics report queue against nginx on 127.0.0.1 with the real engine, on the test
// clock: the request line, reports kept while the engine cannot start and sent at later ticks
// (16 a tick, across runs), which results count as delivered, and the bounds of the kept queue.
#include <sys/stat.h>

#include <string>
#include <thread>

#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "kom/build_em/kom_api.h"
#include "kom/scheduler/em_http_report.h"
#include "kom/tree_manager/trm_tree.h"
#include "nb_nginx.h"
#include "res_query/res_query_test.h"
#include "../kom_test_support.h"
#include "../tree_manager/tree_test_support.h"

namespace {

using komtest::eventually;
using komtest::run_on_service;

// The tag sits in the u argument, so a test can tell one report from another in nginx's log:
// query("k3") gives "u=k3&v=1.8.0&p=a-report-of-the-application".
std::string query(const std::string& tag) {
  std::string q = "u=" + tag + "&v=1.8.0&p=a-report-of-the-application";
  return q;
}

class Reports : public ::testing::Test {
 protected:
  // The test clock is enabled before the service starts, so that the service's ticks come only
  // when a test advances the clock.
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx_);
    res_query_test_seam(1);
    ob_test_clock_enable(90000000);
    ::mkdir(dir_.file("tmp").c_str(), 0755);
    start_service();
  }
  // The service stops first, while the clock it runs on is still the test's. The hold is then
  // released, or the next test's network would stay connecting.
  void TearDown() override {
    kom_uninit();
    ob_test_hold_connecting(0);
    ob_test_reset_interfaces();
    ob_uninit_network();
    ob_test_clock_disable();
    res_query_test_seam(0);
  }

  // Some tests call this again after kom_uninit for a second run in the same directory, where
  // report.data may still hold reports. A failed ASSERT leaves only this helper, not the test that
  // called it.
  void start_service() {
    ASSERT_EQ(kom_init(dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
    ASSERT_TRUE(komtest::keep_engine_on_loopback());
    point_at(nginx_.port());
  }
  void point_at(int port) {
    ASSERT_EQ(kom_settings_set_str_item("system.report_server_host", "127.0.0.1"), 0);
    ASSERT_EQ(kom_settings_set_int_item("system.report_server_port", port), 0);
  }
  // The network up (a report that found it down has started it already).
  void network_up() {
    // The hold goes first: with it on, the five ticks below would run out before the network
    // connects. kom_init_network is called only from the NONE state, since it refuses a network
    // that is already starting.
    ob_test_hold_connecting(0);
    if (kom_get_network_status() == OB_NET_STATUS_NONE) {
      ASSERT_EQ(kom_init_network(-1), 0);
      ASSERT_TRUE(eventually([] { return kom_get_network_status() != OB_NET_STATUS_NONE; }));
    }
    for (int i = 0; i < 5 && kom_get_network_status() != OB_NET_STATUS_CONNECTED; ++i) tick();
    ASSERT_EQ(kom_get_network_status(), OB_NET_STATUS_CONNECTED);
  }
  // One tick of the service, run to its end.
  void tick() {
    ob_test_clock_advance(1000);
    ASSERT_TRUE(run_on_service([] {}));
    ASSERT_TRUE(run_on_service([] {}));
  }
  // The count is read on the service thread. The start value -2 differs from every count and from
  // -1, the answer while no tree has been needed.
  s32 kept() {
    s32 n = -2;
    EXPECT_TRUE(run_on_service([&] { n = em_http_report_kept(); }));
    return n;
  }
  u32 outstanding() {
    u32 n = 0;
    EXPECT_TRUE(run_on_service([&] { n = em_http_report_outstanding(); }));
    return n;
  }
  // Counts what nginx received, whatever it answered, so a report answered with 500 counts each
  // time it is sent. Requests to the reset server are not in it.
  int reached() { return static_cast<int>(nginx_.requests().size()); }
  // Reports while the engine cannot start (the network stays connecting): each is kept.
  void keep_reports(int n, const std::string& tag) {
    // The hold stays on after the return, and network_up releases it. With n = 0 the call does
    // nothing but set the hold.
    ob_test_hold_connecting(1);
    for (int i = 0; i < n; ++i) {
      const std::string q = query(tag + std::to_string(i));
      // The result 0 means the report was accepted, not that it was delivered: nothing can be sent
      // at this point.
      ASSERT_EQ(kom_http_report(q.c_str(), static_cast<u32>(q.size())), 0);
    }
  }
  // Ticks until every outstanding request has ended and the list pass has seen it.
  void settle() {
    // Requests end in real time, but the list pass that notices it needs a tick of the test clock,
    // so each round gives both: 5 ms of sleep and one tick. The 200 rounds bound the wait if a
    // request never ends.
    for (int i = 0; i < 200 && outstanding() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      tick();
    }
    EXPECT_EQ(outstanding(), 0u);
  }

  nbtest::TempDir dir_;
  // A report picks its own answer through the s argument: "&s=500" gets 500, "&s=304" gets 304,
  // and one without it gets 200.
  nbtest::Nginx nginx_{nbtest::NginxOptions{
      "", "location = / { if ($arg_s = 500) { return 500; } if ($arg_s = 304) { return 304; } return 200 ok; }"}};
};

TEST_F(Reports, TheRequestLineCarriesTheQueryAndARandomNumberBelow1000) {
  network_up();
  const std::string q = query("line");
  ASSERT_EQ(kom_http_report(q.c_str(), static_cast<u32>(q.size())), 0);
  // The test advances no clock here: with the network up, the report goes out without waiting for
  // a tick.
  ASSERT_TRUE(eventually([this] { return reached() == 1; }));
  const std::string uri = nginx_.requests()[0].uri;
  const std::string head = "/?u=line&v=1.8.0&p=a-report-of-the-application&rd=";
  ASSERT_EQ(uri.compare(0, head.size(), head), 0) << uri;
  const std::string rd = uri.substr(head.size());
  // An empty number must end the test here, because std::stoi throws on an empty text.
  ASSERT_FALSE(rd.empty());
  EXPECT_EQ(rd.find_first_not_of("0123456789"), std::string::npos) << uri;
  EXPECT_LT(std::stoi(rd), 1000);
  settle();
  EXPECT_EQ(kept(), -1);  // delivered: no tree was ever needed
  // The limit on both sides: 1024 characters are refused, 1023 are accepted.
  const std::string long_query(1024, 'q');
  EXPECT_EQ(kom_http_report(long_query.c_str(), 1024), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(kom_http_report(long_query.c_str(), 1023), 0);
}

TEST_F(Reports, KeptReportsGoOutSixteenATickAndLeaveWhenDelivered) {
  // Twenty is more than one tick's share of 16, so the delivery has to take two ticks: 16 and then
  // 4.
  keep_reports(20, "k");
  EXPECT_EQ(kept(), 20);
  EXPECT_EQ(reached(), 0);
  ob_test_hold_connecting(0);
  network_up();
  // The loop ends at the first tick that has requests out. One tick more could send the last 4 and
  // spoil the check for exactly 16.
  for (int i = 0; i < 5 && outstanding() == 0; ++i) tick();  // the engine starts, 16 go out
  EXPECT_EQ(outstanding(), 16u);
  ASSERT_TRUE(eventually([this] { return reached() == 16; }));
  tick();
  ASSERT_TRUE(eventually([this] { return reached() == 20; }));
  settle();
  EXPECT_EQ(kept(), 0);
  // Three more ticks show that a delivered report is not sent a second time.
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(reached(), 20);
}

TEST_F(Reports, Status304AndAResetCountAsDeliveredA500IsKept) {
  nbtest::HelperProcess reset({"/usr/bin/python3", nbtest::source_dir() + "/tests/download_engine/src/kom/scheduler/reset_server.py",
                               dir_.file("reset.log")});
  ASSERT_TRUE(reset.wait_ready());
  struct Case {
    const char* what;
    std::string q;
    bool to_reset;
    s32 kept_after;
  };
  const Case cases[] = {
      {"304", query("a") + "&s=304", false, 0},
      {"500", query("b") + "&s=500", false, 1},
      {"reset", query("c"), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with an empty queue. The service is stopped before its files are removed,
    // and the network is taken down so that the report is kept at first instead of sent at once.
    kom_uninit();
    ob_uninit_network();
    for (const char* f : {"report.data", "report.data.bak"}) ::unlink(dir_.file(f).c_str());
    start_service();
    if (c.to_reset) point_at(reset.ready_port());
    // The sum of nginx's requests and the size of the reset server's log grows whichever server
    // the case uses, so one wait below serves both. It is taken before the report can go out.
    const size_t seen = reached() + nbtest::read_file(dir_.file("reset.log")).size();
    keep_reports(0, "");
    ob_test_hold_connecting(1);
    ASSERT_EQ(kom_http_report(c.q.c_str(), static_cast<u32>(c.q.size())), 0);
    ASSERT_EQ(kept(), 1);
    network_up();
    for (int i = 0; i < 5 && outstanding() == 0; ++i) tick();
    ASSERT_EQ(outstanding(), 1u);
    const std::string reset_log = dir_.file("reset.log");
    ASSERT_TRUE(eventually([&] { return reached() + nbtest::read_file(reset_log).size() > seen; }));
    if (c.kept_after == 0) {
      // Its end, seen by a tick's list pass, deletes the node.
      EXPECT_TRUE(eventually([&] {
        tick();
        return kept() == 0;
      }));
    } else {
      // Kept, and sent again at a later tick.
      const int first = reached();
      // A 500 leaves the node in place, so a later tick sends it again and nginx's count rises
      // above the value just read.
      EXPECT_TRUE(eventually([&] {
        tick();
        return reached() > first;
      }));
      EXPECT_EQ(kept(), 1);
    }
  }
}

TEST_F(Reports, WithNothingListeningTheFileStaysAndTheQueueIsBounded) {
  // A full queue from an earlier run, written by the test from the file's layout.
  kom_uninit();
  const nbtest::RefusedPort nobody_port;
  const int nobody = nobody_port.port();
  std::vector<std::string> urls;
  // Every kept url names the port nobody answers on, so none of these reports can be delivered.
  for (u32 i = 0; i < EM_REPORT_MAX_KEPT; ++i)
    urls.push_back("http://127.0.0.1:" + std::to_string(nobody) + "/?" + query("n" + std::to_string(i)));
  // The file is written while the service is stopped, and the next start takes its nodes over as
  // the kept queue.
  ASSERT_TRUE(nbtest::write_file(dir_.file("report.data"), treetest::flat_tree(urls)));
  start_service();
  keep_reports(0, "");
  EXPECT_EQ(kept(), static_cast<s32>(EM_REPORT_MAX_KEPT));
  const std::string q = query("one-too-many");
  // The caller still gets 0 for a dropped report. The drop shows only in the unchanged count and
  // in the line in the urgent file.
  ASSERT_EQ(kom_http_report(q.c_str(), static_cast<u32>(q.size())), 0);
  EXPECT_EQ(kept(), static_cast<s32>(EM_REPORT_MAX_KEPT));
  EXPECT_NE(nbtest::read_file(dir_.file("tmp/de_urgent_file.txt")).find("one dropped"), std::string::npos);
  point_at(nobody);
  network_up();
  tick();
  // The size after the first tick is the measure: 100 further ticks of failed sending must not
  // make the file grow.
  const size_t size = nbtest::read_file(dir_.file("report.data")).size();
  for (int i = 0; i < 100; ++i) tick();
  EXPECT_EQ(nbtest::read_file(dir_.file("report.data")).size(), size);
  EXPECT_EQ(kept(), static_cast<s32>(EM_REPORT_MAX_KEPT));
}

TEST_F(Reports, AReportKeptInOneRunGoesOutInTheNext) {
  keep_reports(1, "next-run");
  EXPECT_EQ(kept(), 1);
  // The service stops while the hold is still on, so the report cannot leave in the first run and
  // has to come from the file in the second.
  kom_uninit();
  ob_test_hold_connecting(0);
  ob_uninit_network();
  start_service();
  network_up();
  for (int i = 0; i < 5 && reached() == 0; ++i) tick();
  ASSERT_TRUE(eventually([this] { return reached() == 1; }));
  EXPECT_NE(nginx_.requests()[0].uri.find("u=next-run0"), std::string::npos);
  settle();
  EXPECT_EQ(kept(), 0);
}

}  // namespace
