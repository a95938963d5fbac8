// The account client over the real service and engine against the fake account server on
// 127.0.0.1: a whole login and the user record, the wire as the fake decodes it, server
// switching, membership failures and results, a silent server's time-outs on the test clock,
// logout, and what never reaches the fake or the service's files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "kom/build_em/kom_api.h"
#include "kom/download_manager/mini_task_interface.h"
#include "kom/member/member_client.h"
#include "nb_nginx.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "res_query/res_query_test.h"
#include "tests/download_engine/src/res_query/hub_fixture.h"
#include "../kom_test_support.h"

namespace {

using komtest::eventually;
using komtest::run_on_service;

// Each test scripts the fake's replies, starts a login through the kom_ calls and waits until
// on_member has collected the expected events; then it compares the fake's request log and the
// user record with the script. Engine time moves when the test advances its clock, so time-outs of
// many seconds pass quickly. The pad digits are fixed, which makes the encrypted password
// predictable.
constexpr const char* kPassword = "pa55-w0rd";
constexpr const char* kSession = "S3ss10nXyZ";
constexpr const char* kPad = "0123456789ABCDEF";
// These are positions in ports_. The same numbers name the ports in the scripts ("login@2", "@3")
// and in the request log, so the order must match what the expectations spell out as digits.
enum { MAIN = 0, PORTAL = 1, LISTED_A = 2, LISTED_B = 3, VIP_INFO = 4, VIP_PORTAL = 5, kPorts = 6 };

// Guards g_events, which the callback fills while the test thread polls it.
std::mutex g_mu;
std::vector<std::pair<s32, s32>> g_events;

void on_member(s32 event, s32 code) {
  std::lock_guard<std::mutex> hold(g_mu);
  g_events.emplace_back(event, code);
}

// Returns a copy, so the caller can compare or index it without holding the lock.
std::vector<std::pair<s32, s32>> events() {
  std::lock_guard<std::mutex> hold(g_mu);
  return g_events;
}

// The code is put between single quotes for the shell and so must not contain one; Python strings
// in it use double quotes.
std::string python_out(const std::string& code) {
  int status = -1;
  return nbtest::run_command("python3 -c '" + code + "'", &status);
}

// The order in SetUp matters: pad digits, settings file, seam and test clock are in place before
// kom_init, and the network starts only after the engine is bound to loopback. TearDown stops the
// service first and then takes back the process-wide test settings, so that the next test starts
// from the same state.
class MemberLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.up());
    ports_ = server_.ports();
    ASSERT_EQ(ports_.size(), static_cast<size_t>(kPorts));
    {
      std::lock_guard<std::mutex> hold(g_mu);
      g_events.clear();
    }
    member_set_test_pad_digits(kPad);
    std::string cfg;
    auto put = [&](const std::string& key, const std::string& value) { cfg += "member." + key + "=" + value + "\n"; };
    put("main_server_host", "127.0.0.1");
    put("main_server_port", std::to_string(ports_[MAIN]));
    put("portal_server_host", "127.0.0.1");
    put("portal_server_port", std::to_string(ports_[PORTAL]));
    // This is a name, not an address. The membership test finds it again as the host field of the
    // query sent to the membership portal.
    put("vip_main_server_host", "vip.main");
    put("vip_portal_server_host", "127.0.0.1");
    put("vip_portal_server_port", std::to_string(ports_[VIP_PORTAL]));
    put("vip_info_server_host", "127.0.0.1");
    put("vip_info_server_port", std::to_string(ports_[VIP_INFO]));
    ASSERT_TRUE(nbtest::write_file(dir_.file("kom.cfg"), cfg));
    res_query_test_seam(1);
    // Enabled before kom_init, so that the service runs on the test clock from its start.
    ob_test_clock_enable(70000000);
    ASSERT_EQ(kom_init(dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
    ASSERT_TRUE(komtest::keep_engine_on_loopback());
    ASSERT_EQ(kom_init_network(-1), 0);
    ASSERT_TRUE(eventually([] { return kom_get_network_status() == OB_NET_STATUS_INIT; }));
    // The status stays at INIT until time passes; without this step the wait for CONNECTED would
    // depend on a clock that stands still.
    ob_test_clock_advance(1000);
    ASSERT_TRUE(eventually([] { return kom_get_network_status() == OB_NET_STATUS_CONNECTED; }));
    ASSERT_EQ(kom_member_set_callback_func(on_member), 0);
  }
  void TearDown() override {
    kom_uninit();
    ob_test_reset_interfaces();
    ob_uninit_network();
    ob_test_clock_disable();
    res_query_test_seam(0);
    member_set_test_pad_digits(nullptr);
  }

  // Runs the reaper until the callbacks hold n events (at most 400 s of test clock).
  bool events_reach(size_t n) {
    // 4000 steps of the reaper's period make the 400 s. The 2 ms of real sleep in each step let
    // the service's threads and the fake, which do not run on the test clock, keep up.
    for (int i = 0; i < 4000; ++i) {
      if (events().size() >= n) return true;
      ob_test_clock_advance(EM_MINI_REAPER_MS);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return events().size() >= n;
  }
  std::vector<hubtest::Request> log_of(const std::string& kind) {
    std::vector<hubtest::Request> out;
    for (auto& r : server_.requests())
      if (r["kind"] == kind) out.push_back(r);
    return out;
  }
  // Gives the requests in the order of the log as "kind@port " with a trailing space, for example
  // "login@0 server_list@1 ", so one comparison checks both the sequence and the servers chosen.
  std::string port_order() {
    std::string out;
    for (auto& r : server_.requests()) out += r["kind"] + "@" + r["port"] + " ";
    return out;
  }

  nbtest::TempDir dir_;
  // The argument is the number of ports the fake is to open; SetUp checks that it reports that
  // many before it indexes them.
  hubtest::FakeServer server_{"tests/download_engine/src/kom/member/fake_account_server.py",
                             {std::to_string(kPorts)}};
  std::vector<int> ports_;
};

// The text lands inside a double-quoted Python literal, so it must not hold double quotes or
// backslashes. The empty end leaves out the newline, and the result is the bare 32 digits.
std::string md5_hex(const std::string& text) {
  return python_out("import hashlib;print(hashlib.md5(b\"" + text + "\").hexdigest(),end=\"\")");
}

TEST_F(MemberLogin, AWholeLoginFillsTheRecordAndTheAvatarFollows) {
  const std::string avatar = "http://127.0.0.1:" + std::to_string(ports_[MAIN]) + "/avatar/77.jpg";
  server_.script(R"({"login": [{"user_id": 77, "name": "ann", "number": 123456, "name_kind": 0,
      "session": ")" + std::string(kSession) + R"(", "jumpkey_hex": "a1b2c3", "avatar": ")" + avatar + R"("}],
    "user_info": [{"nickname": "Ann", "points": 1000, "level": 60, "value": 5}],
    "cache": [{"text": "isvip=1&level=0&expire=2027-01-31&vas_type=3"}],
    "avatar": [{"body_hex": "ffd8ffe0"}]})");
  // A picture is already there under the user's id, so the bytes checked later show that the new
  // avatar replaces an old file.
  ASSERT_TRUE(nbtest::write_file(dir_.file("77.jpg"), "old picture"));
  ASSERT_EQ(kom_member_login("ann", kPassword), 0);
  EXPECT_EQ(kom_member_login("ann", kPassword), MEMBER_ERR_STATE);  // while logging in
  ASSERT_TRUE(events_reach(2)) << port_order();
  // The login's success comes first and the avatar's event after it: the login does not wait for
  // the picture.
  EXPECT_EQ(events(), (std::vector<std::pair<s32, s32>>{{0, 0}, {2, 0}}));
  EXPECT_EQ(kom_member_login("ann", kPassword), MEMBER_ERR_STATE);  // while logged in

  tagKOM_MEMBER_INFO info{};
  ASSERT_EQ(kom_member_get_info(&info), 0);
  EXPECT_EQ(info._user_id, 77u);
  EXPECT_EQ(info._name_kind, 1u);
  EXPECT_STREQ(info._name, "123456");
  EXPECT_STREQ(info._nickname, "Ann");
  EXPECT_EQ(info._is_vip, 1u);
  EXPECT_EQ(info._is_vas_vip, 1u);
  EXPECT_STREQ(info._level_title, "全球联军司令");
  EXPECT_EQ(info._days_to_next_level, 6u);
  EXPECT_EQ(info._next_level_points, 99999999u);
  EXPECT_STREQ(info._vip_expire, "2027-01-31");
  EXPECT_EQ(std::string(info._session_id, info._session_id_len), kSession);
  EXPECT_EQ(info._jumpkey_len, 3u);
  EXPECT_EQ(std::string(info._avatar_path), dir_.file("77.jpg"));
  // These four bytes are the scripted body_hex. The temporary name must read as empty afterwards,
  // so no partial picture is left beside the final one.
  EXPECT_EQ(nbtest::read_file(dir_.file("77.jpg")), "\xff\xd8\xff\xe0");
  EXPECT_FALSE(nbtest::read_file(dir_.file("77.tmp")).size());

  // The wire, as the fake decoded it.
  auto login = log_of("login");
  ASSERT_EQ(login.size(), 1u);
  auto& l = login[0];
  EXPECT_EQ(l["port"], "0");
  EXPECT_EQ(l["f.name"], "ann");
  EXPECT_EQ(l["f.name_kind"], "0");
  EXPECT_EQ(l["f.word"], "0");
  EXPECT_EQ(l["f.product"], "9");
  EXPECT_EQ(l["f.client_version"].substr(0, 7), "1.8.0.0");
  EXPECT_EQ(l["f.peer_id"].size(), 16u);
  // The second MD5 is taken over the 32 hexadecimal digits of the first, not over its 16 raw
  // bytes.
  const std::string twice = md5_hex(md5_hex(kPassword));
  EXPECT_EQ(l["f.digest"], twice);
  // The digest is split into two halves of 16 digits, and each gets 8 pad digits behind it. The
  // resulting 24-digit numbers are below the 32-digit modulus; each is raised to 65537 and printed
  // as 32 upper-case digits, giving 64 in all.
  EXPECT_EQ(l["f.cipher"], python_out(
      "N=int(\"3C9E06D1F85B2E7A40C6D19B3E58F7A2\",16);d=\"" + twice + "\";p=\"" + kPad +
      "\";print(\"%032X%032X\"%(pow(int(d[:16]+p[:8],16),65537,N),pow(int(d[16:]+p[8:],16),65537,N)),end=\"\")"));
  auto info_cmd = log_of("user_info");
  ASSERT_EQ(info_cmd.size(), 1u);
  EXPECT_EQ(info_cmd[0]["f.user_id"], "77");
  EXPECT_EQ(info_cmd[0]["f.session"], kSession);
  // Both commands take their number from one counter, so the user-info command directly follows
  // the login.
  EXPECT_EQ(std::stoul(info_cmd[0]["f.seq"]), std::stoul(l["f.seq"]) + 1);
  auto cache = log_of("cache");
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0]["port"], "4");
  EXPECT_EQ(cache[0]["query"], "userid=77&secure=false&sessionid=" + std::string(kSession));

  // Logout: command 9 with the session; the record is gone.
  ASSERT_EQ(kom_member_logout(), 0);
  EXPECT_EQ(kom_member_get_info(&info), MEMBER_ERR_STATE);
  EXPECT_EQ(kom_member_logout(), MEMBER_ERR_STATE);
  ASSERT_TRUE(eventually([&] { return log_of("logout").size() == 1; }));
  auto logout = log_of("logout");
  EXPECT_EQ(logout[0]["f.user_id"], "77");
  EXPECT_EQ(logout[0]["f.session"], kSession);

  // The password never reaches the fake; neither it, its digests nor the session id is in any
  // file the service wrote.
  const std::string log = nbtest::read_file(server_.path("requests.log"));
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(md5_hex(kPassword)), std::string::npos);
  // The service is stopped before the search, so what it writes while shutting down is searched
  // too. TearDown calls kom_uninit a second time.
  kom_uninit();
  int status = -1;
  for (const std::string& secret : {std::string(kPassword), md5_hex(kPassword), twice, std::string(kSession)}) {
    const std::string hits = nbtest::run_command("grep -rl -F '" + secret + "' " + dir_.path(), &status);
    EXPECT_TRUE(hits.empty()) << secret << " in " << hits;
  }
}

TEST_F(MemberLogin, ServersSwitchAndListsEndWithMinus103) {
  const nbtest::RefusedPort closed_port;  // nothing listens there: refused like result 6
  const int closed = closed_port.port();
  // The main server's result 8 sends the client to the portal for a list. Result 6 and a closed
  // connection each move it on to the next listed server. The three server_list entries serve the
  // three logins in turn: two failing servers, one refused port, and no server.
  server_.script(R"({"login@0": [{"result": 8}], "login@2": [{"result": 6}], "login@3": [{"close": true}],
    "server_list": [{"servers": [["127.0.0.1", "@2"], ["127.0.0.1", "@3"]]},
                    {"servers": [["127.0.0.1", )" + std::to_string(closed) + R"(]]}, {"servers": []}]})");
  ASSERT_EQ(kom_member_login("ann", kPassword), 0);
  ASSERT_TRUE(events_reach(1)) << port_order();
  EXPECT_EQ(events()[0], std::make_pair(1, MEMBER_ERR_NO_SERVER));
  // The listed servers are tried in the order of the list, and after the last one the login ends
  // without asking the portal again.
  EXPECT_EQ(port_order(), "login@0 server_list@1 login@2 login@3 ");
  auto list = log_of("server_list");
  EXPECT_EQ(list[0]["f.list_kind"], "3");
  EXPECT_EQ(list[0]["f.host"], "127.0.0.1");
  EXPECT_EQ(list[0]["f.address"], "0.0.0.0");

  // The counts were reset: the main host first again, then a refused listed server.
  ASSERT_EQ(kom_member_login("ann", kPassword), 0);
  ASSERT_TRUE(events_reach(2)) << port_order();
  EXPECT_EQ(events()[1], std::make_pair(1, MEMBER_ERR_NO_SERVER));
  // And an empty list ends at once.
  ASSERT_EQ(kom_member_login("ann", kPassword), 0);
  ASSERT_TRUE(events_reach(3)) << port_order();
  EXPECT_EQ(events()[2], std::make_pair(1, MEMBER_ERR_NO_SERVER));
  EXPECT_EQ(log_of("login").size(), 5u);  // main, A, B, main, main: the refused one never arrived
}

TEST_F(MemberLogin, MembershipAnswersAndFailures) {
  // The first cache reply belongs to the first login, the other two to the second. The login and
  // user_info entries are used for both.
  server_.script(R"({"login": [{"user_id": 9, "name": "bob", "name_kind": 1, "session": "s"}],
    "user_info": [{"level": 9, "points": 10}],
    "cache": [{"text": "ret=5&isvip=1"}, {"status": 404}, {"text": "isvip=0&level=2"}],
    "vip_server_list": [{"servers": [["127.0.0.1", "@4"]]}]})");
  ASSERT_EQ(kom_member_login("bob", kPassword), 0);
  ASSERT_TRUE(events_reach(1));
  // The membership text's own ret value becomes the event's code and ends the login, although
  // isvip=1 follows it; no other server is asked.
  EXPECT_EQ(events()[0], std::make_pair(1, 5));  // "ret=5"

  // A failed membership query asks the membership portal (u32 4) and asks again.
  ASSERT_EQ(kom_member_login("bob", kPassword), 0);
  ASSERT_TRUE(events_reach(2)) << port_order();
  EXPECT_EQ(events()[1], std::make_pair(0, 0));
  auto vip = log_of("vip_server_list");
  ASSERT_EQ(vip.size(), 1u);
  EXPECT_EQ(vip[0]["port"], "5");
  EXPECT_EQ(vip[0]["f.list_kind"], "4");
  EXPECT_EQ(vip[0]["f.host"], "vip.main");
  // One query from the first login and two from the second: the one answered with 404 and its
  // repeat at the server the portal named.
  EXPECT_EQ(log_of("cache").size(), 3u);
  tagKOM_MEMBER_INFO info{};
  ASSERT_EQ(kom_member_get_info(&info), 0);
  EXPECT_STREQ(info._name, "bob");
  EXPECT_EQ(info._name_kind, 0u);
  EXPECT_STREQ(info._level_title, "大校");
  // The level is kept even though the text says isvip=0.
  EXPECT_EQ(info._vip_level, 2u);
}

// Neither server ever answers, so only the advancing clock can end the waits. The event's code is
// the same as for an exhausted server list.
TEST_F(MemberLogin, ASilentServerEndsTheLoginAfterTwoTimeOuts) {
  server_.script(R"({"login": [{"silent": true}], "server_list": [{"silent": true}]})");
  // A null pointer is reported as a bad argument even though nobody is logged in; a valid pointer
  // then gets the state error.
  EXPECT_EQ(kom_member_get_info(nullptr), KOM_ERR_INVALID_ARGUMENT);
  tagKOM_MEMBER_INFO info{};
  EXPECT_EQ(kom_member_get_info(&info), MEMBER_ERR_STATE);
  ASSERT_EQ(kom_member_login("ann", kPassword), 0);
  // The clock must not move before the request has reached the fake, or the 30 s could run out
  // before there was a request to wait for.
  ASSERT_TRUE(eventually([&] { return log_of("login").size() == 1; }));
  // The login's 30 s, then the server-list query's.
  ASSERT_TRUE(events_reach(1)) << port_order();
  EXPECT_EQ(events()[0], std::make_pair(1, MEMBER_ERR_NO_SERVER));
  EXPECT_EQ(port_order(), "login@0 server_list@1 ");
  // A failed login leaves the client ready for another. Result 3, unlike 6 and 8, is passed on as
  // the event's code and does not lead to another server.
  server_.script(R"({"login": [{"result": 3}]})");
  ASSERT_EQ(kom_member_login("ann", kPassword), 0);
  ASSERT_TRUE(events_reach(2));
  EXPECT_EQ(events()[1], std::make_pair(1, 3));
}

}  // namespace
