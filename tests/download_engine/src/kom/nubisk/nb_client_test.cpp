// The cloud-task client over the real service and engine against the fake cloud XML and command
// servers on 127.0.0.1, on the test clock: the session and its automatic list, the list gate,
// in-flight lists, retries, the 20 s refresh, logout; sub-file lists from the cache;
// screenshots and their pictures; play URLs; creating, deleting and renewing cloud tasks; the
// user information; and the transport: replies in pieces, HTTP errors, a stopped and a silent
// server, response files removed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ob_utility.h"
#include "interface/ob_os.h"
#include "kom/build_em/kom_api.h"
#include "kom/em_torrent_parser/em_torrent_parser.h"
#include "kom/nubisk/nb_client.h"
#include "kom/nubisk/nb_protocal_reply.h"
#include "nb_cloud_replies.h"
#include "nb_fake_servers.h"
#include "nb_nginx.h"
#include "res_query/res_query_test.h"
#include "../kom_test_support.h"

namespace {

using komtest::eventually;
using komtest::run_on_service;
using nbreply::reply;
using nbreply::task;
using nbreply::task_list;

constexpr u64 kUser = 77;
const char kJumpkey[] = "jk-0123";
const char kG0[] = "000102030405060708090A0B0C0D0E0F10111213";
const char kG1[] = "FFFEFDFCFBFAF9F8F7F6F5F4F3F2F1F0EFEEEDEC";
const char kG2[] = "2222222222222222222222222222222222222222";

// What the completions brought, copied on the service thread.
struct Seen {
  std::mutex mu;
  std::vector<t_enb_task_list_resp> lists;
  std::vector<std::vector<u64>> list_ids;
  std::vector<t_enb_bt_file_list_resp> files;
  std::vector<std::vector<u64>> file_ids;
  std::vector<std::vector<s32>> shots;
  std::vector<t_enb_vod_url_resp> vods;
  std::vector<u32> vod_segments;
  std::vector<t_enb_create_task_resp> creates;
  std::vector<t_enb_delete_task_resp> deletes;
  std::vector<t_enb_delay_task_resp> delays;
  std::vector<t_enb_page_scan_resp> pages;
  void clear() {
    std::lock_guard<std::mutex> hold(mu);
    lists.clear(), list_ids.clear(), files.clear(), file_ids.clear(), shots.clear(), vods.clear();
    vod_segments.clear(), creates.clear(), deletes.clear(), delays.clear(), pages.clear();
  }
  template <class F>
  auto read(F f) {
    std::lock_guard<std::mutex> hold(mu);
    return f(*this);
  }
};
Seen g_seen;

void on_list(const t_enb_task_list_resp* r) {
  std::lock_guard<std::mutex> hold(g_seen.mu);
  g_seen.lists.push_back(*r);
  std::vector<u64> ids;
  for (u32 i = 0; i < r->_list_num; ++i) ids.push_back(r->_tasks[i]._task_id);
  g_seen.list_ids.push_back(ids);
}
void on_files(const t_enb_bt_file_list_resp* r) {
  std::lock_guard<std::mutex> hold(g_seen.mu);
  g_seen.files.push_back(*r);
  std::vector<u64> ids;
  for (u32 i = 0; i < r->_list_num; ++i) ids.push_back(r->_files[i]._file_id);
  g_seen.file_ids.push_back(ids);
}
void on_shot(const t_enb_screenshot_resp* r) {
  std::lock_guard<std::mutex> hold(g_seen.mu);
  g_seen.shots.emplace_back(r->_results, r->_results + r->_gcid_num);
}
void on_vod(const t_enb_vod_url_resp* r) {
  std::lock_guard<std::mutex> hold(g_seen.mu);
  g_seen.vods.push_back(*r);
  g_seen.vod_segments.push_back(r->_segment_num != 0 ? static_cast<u32>(r->_segments[r->_segment_num - 1]._file_size) : 0);
}
void on_create(const t_enb_create_task_resp* r) {
  std::lock_guard<std::mutex> hold(g_seen.mu);
  g_seen.creates.push_back(*r);
}
void on_delete(const t_enb_delete_task_resp* r) {
  std::lock_guard<std::mutex> hold(g_seen.mu);
  g_seen.deletes.push_back(*r);
}
void on_delay(const t_enb_delay_task_resp* r) {
  std::lock_guard<std::mutex> hold(g_seen.mu);
  g_seen.delays.push_back(*r);
}

void on_page(const t_enb_page_scan_resp* r) {
  std::lock_guard<std::mutex> hold(g_seen.mu);
  g_seen.pages.push_back(*r);
}

template <class T>
size_t count_of(std::vector<T> Seen::*what) {
  return g_seen.read([&](Seen& s) { return (s.*what).size(); });
}

std::vector<u8> gcid_bytes(const char* hex) {
  std::vector<u8> out(20);
  for (int i = 0; i < 20; ++i) out[i] = static_cast<u8>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return out;
}

class NbClient : public ::testing::Test {
 protected:
  void TearDown() override {
    if (started_) {
      kom_uninit();
      ob_test_reset_interfaces();
      ob_uninit_network();
      ob_test_clock_disable();
      res_query_test_seam(0);
    }
    g_seen.clear();
  }

  // Both fakes with their scripts, the service pointed at them, its network up.
  void start(const std::string& xml_script, const std::string& cmd_script = "{}") {
    xml_ = std::make_unique<nbfake::Server>("fake_cloud_xml_server.py", xml_script);
    cmd_ = std::make_unique<nbfake::Server>("fake_cloud_cmd_server.py", cmd_script);
    ASSERT_GT(xml_->port, 0);
    ASSERT_GT(cmd_->port, 0);
    const std::string cfg = "nubisk.xml_server_host=127.0.0.1\nnubisk.xml_server_port=" + std::to_string(xml_->port) +
                            "\nnubisk.cmd_server_host=127.0.0.1\nnubisk.cmd_server_port=" + std::to_string(cmd_->port) +
                            "\nnubisk.public_download_host=dl.example\n";
    ASSERT_TRUE(nbtest::write_file(dir_.file("kom.cfg"), cfg));
    res_query_test_seam(1);
    ob_test_clock_enable(70000000);
    ASSERT_EQ(kom_init(dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
    started_ = true;
    ASSERT_TRUE(komtest::keep_engine_on_loopback());
    ASSERT_EQ(kom_init_network(-1), 0);
    ASSERT_TRUE(eventually([] { return kom_get_network_status() == OB_NET_STATUS_INIT; }));
    ob_test_clock_advance(1000);
    ASSERT_TRUE(eventually([] { return kom_get_network_status() == OB_NET_STATUS_CONNECTED; }));
  }

  // Moves the test clock in steps until pred holds (at most limit_ms of test clock).
  template <class Pred>
  bool advance_until(Pred pred, u32 limit_ms = 60000, u32 step_ms = 50, u32 pause_ms = 1) {
    for (u32 t = 0; t <= limit_ms; t += step_ms) {
      if (pred()) return true;
      ob_test_clock_advance(step_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return pred();
  }
  void advance(u32 ms) {
    advance_until([] { return false; }, ms);
  }
  u32 outstanding() {
    u32 n = 0;
    EXPECT_TRUE(run_on_service([&] { n = nb_action_count(); }));
    return n;
  }
  bool settled() { return outstanding() == 0; }
  // Until no action is out, the test clock moving one action tick per 50 ms of real time: an
  // answer has 4.5 s of real time before its action's 10 s time-out.
  bool settle_slowly() { return advance_until([this] { return settled(); }, 9000, NB_ACTION_TIMER_MS, 50); }

  std::vector<u64> cached(s32 state = 0) {
    u64 ids[64];
    u32 n = 64;
    if (kom_nubisk_get_task_ids_by_state(state, ids, &n) != 0) return {};
    return std::vector<u64>(ids, ids + n);
  }
  // The fake's log lines that hold every text of parts.
  static std::vector<std::string> lines(const nbfake::Server& s, std::initializer_list<std::string> parts) {
    std::vector<std::string> out;
    for (const std::string& l : s.log()) {
      if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return l.find(p) != std::string::npos; }))
        out.push_back(l);
    }
    return out;
  }
  size_t lists_sent(const char* type = nullptr) {
    if (type == nullptr) return lines(*xml_, {"\"nbtasklist_req\""}).size();
    return lines(*xml_, {"\"nbtasklist_req\"", std::string("\"type\": \"") + type + "\""}).size();
  }
  // Signs in and waits until the automatic list has been answered.
  void login() {
    const size_t before = lists_sent();
    ASSERT_EQ(kom_nubisk_set_user_info(kUser, "ann", "", 1, "sess"), 0);
    ASSERT_TRUE(advance_until([&] { return lists_sent() > before && settled(); }));
  }
  std::vector<std::string> response_files() {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.file(NB_LIST_DIRECTORY).c_str());
    if (d == nullptr) return {"(no directory)"};
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    ::closedir(d);
    return out;
  }

  nbtest::TempDir dir_;
  std::unique_ptr<nbfake::Server> xml_, cmd_;
  bool started_ = false;
};

std::string script_of(std::initializer_list<std::pair<std::string, std::vector<std::string>>> replies,
                      const std::string& extra = "") {
  std::string s = "{";
  for (const auto& [key, texts] : replies) {
    if (s.size() > 1) s += ", ";
    s += nbfake::json_string(key) + ": [";
    for (size_t i = 0; i < texts.size(); ++i) s += (i ? ", " : "") + nbfake::json_string(texts[i]);
    s += "]";
  }
  if (!extra.empty()) s += (s.size() > 1 ? ", " : "") + extra;
  return s + "}";
}

// The session's automatic list fills the cache and the spaces; the gate of the application's
// lists; a list in flight; the user cookie; everything refused once logged out.
TEST_F(NbClient, SessionListsAndTheGate) {
  start(script_of({{"nbtasklist_req", {task_list(task(5, "") + task(6, " download_status=\"0\""), 2)}}}));
  u32 id = 0;
  t_enb_task_list_req req{0, 0, 0, 1500, nullptr, on_list};
  EXPECT_EQ(kom_nubisk_get_task_list(&req, &id), -1) << "not logged in";
  ASSERT_EQ(kom_nubisk_set_user_info(kUser, "ann", "", 1, "sess"), 0);
  EXPECT_EQ(kom_nubisk_get_task_list(&req, &id), KOM_ERR_BUSY) << "the automatic list is out";
  ASSERT_TRUE(advance_until([&] { return settled() && cached().size() == 2; }));
  auto sent = lines(*xml_, {"\"nbtasklist_req\""});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"id\": \"77\", \"name\": \"ann\", \"newno\": \"\", \"vip_level\": \"1\", \"net\": \"0\""),
            std::string::npos)
      << sent[0];
  EXPECT_NE(sent[0].find("\"offset\": \"0\", \"num\": \"1500\", \"type\": \"0\", \"fileattribute\": \"0\""), std::string::npos)
      << sent[0];
  u64 total = 0, available = 0;
  ASSERT_EQ(kom_nubisk_get_space(&total, &available), 0);
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(available, 400u);
  EXPECT_EQ(cached(1), (std::vector<u64>{6}));
  const char* cookie = kom_nubisk_get_cookie();
  ASSERT_NE(cookie, nullptr);
  EXPECT_STREQ(cookie, "Cookie: userid=77");

  // The first application list goes out; another one second later is refused and sends
  // nothing; three seconds after the accepted one it goes out.
  const u32 t0 = ob_now_ms();
  ASSERT_EQ(kom_nubisk_get_task_list(&req, &id), 0);
  EXPECT_NE(id, 0u);
  // Small steps with real pauses: the reply is normally in within a few hundred ms of clock.
  ASSERT_TRUE(advance_until([] { return count_of(&Seen::lists) == 1; }, 2900, 10, 2));
  const auto first = g_seen.read([](Seen& s) { return s.lists[0]; });
  EXPECT_EQ(first._action_id, id);
  EXPECT_EQ(first._result, 0);
  EXPECT_EQ(first._list_num, 2u);
  EXPECT_EQ(first._total_num, 9u);
  EXPECT_EQ(first._available_space, 400u);
  EXPECT_EQ(g_seen.read([](Seen& s) { return s.list_ids[0]; }), (std::vector<u64>{5, 6}));
  const u32 waited = ob_now_ms() - t0;
  ASSERT_LT(waited, 2999u);
  if (waited < 1000) ob_test_clock_advance(1000 - waited);
  EXPECT_EQ(kom_nubisk_get_task_list(&req, &id), KOM_ERR_BUSY) << "the first one is answered";
  ob_test_clock_advance(2999 - (ob_now_ms() - t0));
  EXPECT_EQ(kom_nubisk_get_task_list(&req, &id), KOM_ERR_BUSY) << "2,999 ms after";
  ob_test_clock_advance(1);
  ASSERT_EQ(kom_nubisk_get_task_list(&req, &id), 0) << "3,000 ms after";
  ASSERT_TRUE(advance_until([] { return count_of(&Seen::lists) == 2; }));
  EXPECT_EQ(lists_sent(), 3u);

  ASSERT_EQ(kom_nubisk_logout(), 0);
  EXPECT_EQ(kom_nubisk_get_cookie(), nullptr);
  EXPECT_EQ(cached(), std::vector<u64>{});
  u32 n = 4;
  EXPECT_EQ(kom_nubisk_get_task_ids_by_state(0, nullptr, &n), -1);
  ob_test_clock_advance(5000);
  EXPECT_EQ(kom_nubisk_get_task_list(&req, &id), -1);
  t_enb_create_task_req create{};
  std::strcpy(create._url, "http://127.0.0.1/a.zip");
  std::strcpy(create._title, "a.zip");
  EXPECT_EQ(kom_nubisk_create_task(&create, &id), -1);
  EXPECT_EQ(kom_nubisk_get_space(&total, &available), -1);
  EXPECT_EQ(response_files(), std::vector<std::string>{});
}

// A failing list after login is asked again up to 10 times; result 16 is never retried. A task
// the cloud is downloading starts the 20 s refresh: list type 1 on nine ticks of ten.
TEST_F(NbClient, RetriesAndTheRefresh) {
  std::vector<std::string> replies(11, task_list("", 0, "5"));
  replies.push_back(task_list("", 0, "16"));
  replies.push_back(task_list(task(8, " download_status=\"1\""), 1));
  start(script_of({{"nbtasklist_req", replies}}));
  ASSERT_EQ(kom_nubisk_set_user_info(kUser, "ann", "", 1, "sess"), 0);
  ASSERT_TRUE(advance_until([&] { return lists_sent() == 11 && settled(); }));
  advance(5000);
  EXPECT_EQ(lists_sent(), 11u) << "one list and ten retries";
  ASSERT_EQ(kom_nubisk_set_user_info(kUser, "ann", "", 1, "sess"), 0);
  ASSERT_TRUE(advance_until([&] { return lists_sent() == 12 && settled(); }));
  advance(5000);
  EXPECT_EQ(lists_sent(), 12u) << "16 is not retried";

  login();
  ASSERT_EQ(cached(1), (std::vector<u64>{8}));
  EXPECT_EQ(lists_sent("1"), 0u);
  // Each tick's list is answered before the test clock goes on at full pace: the next tick finds
  // no list out, and no list times out on the test clock while the fake's answer is on its way.
  for (int tick = 1; tick <= 9; ++tick) {
    const size_t before = lists_sent();
    ASSERT_TRUE(advance_until([&] { return outstanding() > 0 || lists_sent() > before; }, 21000)) << "tick " << tick;
    ASSERT_TRUE(settle_slowly()) << "tick " << tick;
  }
  advance(20000 + 5000);  // the tenth tick, which sends none
  EXPECT_EQ(lists_sent("1"), 9u) << "nine ticks of ten";
  EXPECT_EQ(lists_sent(), 13u + 9u);
}

// A logout while an application list is out: no callback, the in-flight flag is clear and the
// next session's list goes out at once.
TEST_F(NbClient, LogoutDropsTheListInFlight) {
  start(script_of({{"nbtasklist_req", {task_list(task(5, ""), 1)}}}, R"("transport": [{}, {"silent": true}, {}])"));
  login();
  t_enb_task_list_req req{0, 0, 0, 1500, nullptr, on_list};
  u32 id = 0;
  ASSERT_EQ(kom_nubisk_get_task_list(&req, &id), 0);
  ASSERT_TRUE(eventually([&] { return lists_sent() == 2; }));
  ASSERT_EQ(kom_nubisk_logout(), 0);
  u32 in_flight = 1;
  ASSERT_TRUE(run_on_service([&] { in_flight = nb_task_list_in_flight(); }));
  EXPECT_EQ(in_flight, 0u);
  EXPECT_EQ(outstanding(), 0u);
  advance(15000);
  EXPECT_EQ(count_of(&Seen::lists), 0u);
  login();
  EXPECT_EQ(lists_sent(), 3u);
  EXPECT_EQ(cached(), (std::vector<u64>{5}));
  EXPECT_EQ(response_files(), std::vector<std::string>{});
}

// Sub-file lists: asked of the cloud first, then answered from the cache at once.
TEST_F(NbClient, SubFileListsComeFromTheCacheOnceCached) {
  const std::string files = reply("getbtlist_resp", "<tasklist list_num=\"2\" total_num=\"2\">" + task(601, "") +
                                                        task(602, " download_status=\"1\"") + "</tasklist>");
  start(script_of({{"nbtasklist_req", {task_list(task(60, "", 5), 1)}}, {"getbtlist_req", {files}}}));
  login();
  t_enb_bt_file_list_req req{60, 0, 0, 0, 500, nullptr, on_files};
  u32 id = 0;
  ASSERT_EQ(kom_nubisk_get_bt_task_file_list(&req, &id), 0);
  ASSERT_TRUE(advance_until([] { return count_of(&Seen::files) == 1; }));
  u32 cached_id = 12345;
  ASSERT_EQ(kom_nubisk_get_bt_task_file_list(&req, &cached_id), 0);
  EXPECT_EQ(cached_id, 12345u) << "no action id";
  const auto seen = g_seen.read([](Seen& s) { return std::make_pair(s.files, s.file_ids); });
  ASSERT_EQ(seen.first.size(), 2u);
  EXPECT_EQ(seen.first[0]._action_id, id);
  EXPECT_EQ(seen.second[0], (std::vector<u64>{601, 602}));
  EXPECT_EQ(seen.first[1]._action_id, NB_FROM_CACHE_ACTION_ID);
  EXPECT_EQ(seen.first[1]._task_id, 60u);
  EXPECT_EQ(seen.first[1]._total_num, 2u);
  EXPECT_EQ(seen.second[1], (std::vector<u64>{601, 602}));
  EXPECT_EQ(lines(*xml_, {"\"getbtlist_req\""}).size(), 1u);
  req._task_id = 61;
  EXPECT_EQ(kom_nubisk_get_bt_task_file_list(&req, &id), KOM_ERR_NO_SUCH_TASK);
}

// Screenshots: pictures on disk are not asked for; the missing one comes from the fake; a
// nonzero ret, a picture that cannot start and a picture that fails.
TEST_F(NbClient, ScreenshotsFetchOnlyMissingPictures) {
  auto entry = [](const char* g, const char* ret, const std::string& url) {
    return std::string("<Gcid ret=\"") + ret + "\" g=\"" + g + "\" section_type=\"2\" smallshot_url=\"" + url + "\"/>";
  };
  auto shots = [](const std::string& entries) {
    return reply("screenshot_resp", "<GcidInfoList list_num=\"1\">" + entries + "</GcidInfoList>");
  };
  // The fake's port is known only once it runs: its picture URLs name it through a placeholder
  // that the script cannot hold, so the pictures come from the command fake's /pics/.
  nbfake::Server pics("fake_cloud_cmd_server.py", R"({"pictures": {"g1.jpg": "ffd8ffe001"}})");
  ASSERT_GT(pics.port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(pics.port) + "/pics/";
  start(script_of({{"nbtasklist_req", {task_list("", 0)}},
                   {"screenshot_req",
                    {shots(entry(kG1, "0", base + "g1.jpg")), shots(entry(kG1, "4", "")), shots(entry(kG1, "0", "")),
                     shots(entry(kG1, "0", base + "missing.jpg"))}}}));
  login();
  const std::string pictures = dir_.file("pics");
  ASSERT_EQ(::mkdir(pictures.c_str(), 0755), 0);
  ASSERT_TRUE(nbtest::write_file(pictures + "/" + kG0 + ".jpg", "zero"));
  ASSERT_TRUE(nbtest::write_file(pictures + "/" + kG2 + ".jpg", "two"));
  std::vector<u8> gcids;
  for (const char* g : {kG0, kG1, kG2}) {
    auto b = gcid_bytes(g);
    gcids.insert(gcids.end(), b.begin(), b.end());
  }
  t_enb_screenshot_req req{3, gcids.data(), 0, pictures.c_str(), 0, nullptr, on_shot};
  u32 id = 0;
  struct Case {
    const char* what;
    std::vector<s32> results;
  } const cases[] = {
      {"the picture comes from the fake", {0, 0, 0}},
      {"a nonzero ret", {0, 4, 0}},
      {"no picture started", {0, NB_ERR_NO_PICTURE_STARTED, 0}},
      {"a failed picture", {0, 404, 0}},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    ::unlink((pictures + "/" + kG1 + ".jpg").c_str());
    ASSERT_EQ(kom_nubisk_get_screenshot(&req, &id), 0) << c.what;
    ++n;
    ASSERT_TRUE(advance_until([&] { return count_of(&Seen::shots) == n && settled(); })) << c.what;
    EXPECT_EQ(g_seen.read([&](Seen& s) { return s.shots[n - 1]; }), c.results) << c.what;
    if (n == 1) {
      EXPECT_EQ(nbtest::read_file(pictures + "/" + kG1 + ".jpg"), "\xff\xd8\xff\xe0\x01");
      ASSERT_EQ(kom_nubisk_get_screenshot(&req, &id), NB_ALL_PICTURES_ON_DISK) << "every picture on disk";
    } else {
      EXPECT_FALSE(nbtest::read_file(pictures + "/" + kG1 + ".jpg").size()) << c.what << ": no partial file";
    }
  }
  auto sent = lines(*xml_, {"\"screenshot_req\""});
  ASSERT_EQ(sent.size(), 4u) << "nothing sent for the pictures on disk";
  for (const std::string& l : sent) {
    EXPECT_NE(l.find(std::string("{\"element\": \"Gcid\", \"g\": \"") + kG1 + "\"}"), std::string::npos) << l;
    EXPECT_EQ(l.find(kG0), std::string::npos) << l;
    EXPECT_EQ(l.find(kG2), std::string::npos) << l;
  }
  EXPECT_EQ(response_files(), std::vector<std::string>{});
}

// Play URLs of video types 2, 4 and 1 take their own element of the reply.
TEST_F(NbClient, PlayUrlsByVideoType) {
  const std::string body = std::string(
      "<play_url video_time=\"10\" normal_url=\"http://v/play\"/>"
      "<ts_url video_time=\"20\" normal_url=\"http://v/ts\"/>"
      "<mp4_url video_time=\"30\" normal_url=\"http://v/mp4\" high_url=\"http://v/hi\"/>"
      "<fpfilelist list_num=\"1\"><file filesize=\"5\" cid=\"") + kG0 + "\" gcid=\"" + kG1 +
      "\" bit_rate=\"6\" video_time=\"7\" url=\"http://v/f0\"/></fpfilelist>";
  start(script_of({{"nbtasklist_req", {task_list("", 0)}}, {"getplayurl_req", {reply("getplayurl_resp", body)}}}));
  login();
  struct Case {
    u32 type;
    const char* sent;
    u32 video_time;
    const char* url;
  } const cases[] = {{2, "2", 20, "http://v/ts"}, {4, "4", 30, "http://v/mp4"}, {1, "1", 10, "http://v/play"}, {7, "1", 10, "http://v/play"}};
  size_t n = 0;
  for (const Case& c : cases) {
    t_enb_vod_url_req req{};
    req._video_type = c.type;
    auto cid = gcid_bytes(kG2);
    std::memcpy(req._cid, cid.data(), 20);
    req._callback = on_vod;
    u32 id = 0;
    ASSERT_EQ(kom_nubisk_get_vod_url(&req, &id), 0);
    ++n;
    ASSERT_TRUE(advance_until([&] { return count_of(&Seen::vods) == n; }));
    const auto r = g_seen.read([&](Seen& s) { return std::make_pair(s.vods[n - 1], s.vod_segments[n - 1]); });
    EXPECT_EQ(r.first._action_id, id);
    EXPECT_EQ(r.first._result, 0);
    EXPECT_EQ(r.first._video_time, c.video_time) << c.type;
    EXPECT_STREQ(r.first._normal_url, c.url);
    EXPECT_EQ(r.first._cid[0], 0x22);
    EXPECT_EQ(r.first._segment_num, 1u);
    EXPECT_EQ(r.second, 5u);
    EXPECT_EQ(lines(*xml_, {"\"getplayurl_req\"", std::string("\"video_type\": \"") + c.sent + "\""}).size(),
              c.type == 7 ? 2u : 1u);
  }
}

std::string create_reply(u64 task_id) {
  return R"({"fields": [["u32",0],["text","ok"],["u64",5000],["u64",9000],["u64",11],["u64",12],["u32",13],
    ["u64",21],["u64",22],["u64",23],["u64",24],["u64",25],["u32",0],["u32",0],["u32",0],["text","m"],
    ["u64",)" + std::to_string(task_id) + R"(],["text","a"],["text","b"],["text","c"],["text","d"],["u64",31],["u32",0],["u32",2],["u32",41]]})";
}

std::string base64_of(const std::string& text) {
  int status = -1;
  return nbtest::run_command("printf '%s' '" + text + "' | base64 -w0", &status);
}

// Creating cloud tasks from links and torrents: the checks before anything is sent, the command
// as the fake decodes it, the spaces and the list after a clean reply.
TEST_F(NbClient, CreateFromLinksAndTorrents) {
  const std::string files = dir_.file("files");
  ASSERT_EQ(::mkdir(files.c_str(), 0755), 0);
  ASSERT_TRUE(nbtest::write_file(files + "/big.bin", std::string(100000, 'b')));
  int status = -1;
  nbtest::run_command("mktorrent -a http://127.0.0.1/ann -o " + dir_.file("t.torrent") + " " + files + " 2>&1", &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(em_init_tp_module(), 0);
  t_kom_seed_info* seed = nullptr;
  ASSERT_EQ(em_tp_get_seed_info(dir_.file("t.torrent").c_str(), 2, &seed), 0);
  char hash[41] = {};
  str2hex(seed->_info_hash, 20, hash, 40);
  em_tp_release_seed_info(seed);
  em_uninit_tp_module();

  const std::string cached_list = task_list(task(5, " url=\"http://127.0.0.1/cached.zip\"") + task(9, std::string(" cid=\"") + hash + "\"", 5), 2);
  const std::string bt_reply = R"({"fields": [["u32",0],["text",""],["text",""],["u64",6000],["u64",9000],["u64",1],["u64",2],["u64",3],
    ["u32",4],["u64",5],["u64",6],["u64",7],["u64",8],["u64",9],["u64",888],["u32",0],["u32",0]]})";
  const std::string user_info = R"({"fields": [["u32",0],["text","x"],["u32",1],["u64",88888],["u64",0],["u64",0],["i8",1],["i8",2],["u32",3],["u32",4],
    ["block","00112233"],["u64",4444],["u32",1],["u32",2],["u32",3],["u32",4],["u32",5],["u32",6],["u64",7],
    ["block",""],["i8",0],["i8",0],["u64",0],["u64",0]]})";
  start(script_of({{"nbtasklist_req", {task_list("", 0), task_list("", 0, "5"), cached_list}}}),
        "{\"12\": [" + create_reply(700) + "], \"13\": [" + bt_reply + "], \"16\": [" + user_info + "]}");
  login();
  t_enb_create_task_req req{};
  std::strcpy(req._url, "http://127.0.0.1/a.zip");
  std::strcpy(req._title, "视频.zip");
  req._flag = 1;
  req._callback = on_create;
  u32 id = 0;
  EXPECT_EQ(kom_nubisk_create_task(&req, &id), NB_ERR_NO_JUMPKEY);
  EXPECT_EQ(kom_nubisk_set_jumpkey(std::string(513, 'k').c_str(), 513), -1);
  ASSERT_EQ(kom_nubisk_set_jumpkey(kJumpkey, sizeof kJumpkey - 1), 0);
  ASSERT_TRUE(advance_until([&] { return lines(*cmd_, {"\"cmd\": 16"}).size() == 1 && settled(); }));
  u64 total = 0, available = 0;
  ASSERT_EQ(kom_nubisk_get_space(&total, &available), 0);
  EXPECT_EQ(total, 88888u);
  EXPECT_EQ(available, 4444u);

  // A clean create stores the spaces and asks for the list (which fails here, so that the
  // spaces stay the create's).
  ASSERT_EQ(kom_nubisk_create_task(&req, &id), 0);
  ASSERT_TRUE(advance_until([&] { return count_of(&Seen::creates) == 1 && settled() && lists_sent() == 2; }));
  auto c = g_seen.read([](Seen& s) { return s.creates[0]; });
  EXPECT_EQ(c._action_id, id);
  EXPECT_EQ(c._result, 0);
  EXPECT_EQ(c._task_id, 700u);
  EXPECT_EQ(c._task_status, 3u);
  ASSERT_EQ(kom_nubisk_get_space(&total, &available), 0);
  EXPECT_EQ(available, 5000u);
  EXPECT_EQ(total, 9000u);
  t_enb_task_list_req list{0, 0, 0, 1500, nullptr, nullptr};
  ASSERT_EQ(kom_nubisk_get_task_list(&list, &id), 0);
  ASSERT_TRUE(advance_until([&] { return settled() && cached().size() == 2; }));

  const std::string ed2k = "ed2k://%7Cfile%7C%E7%89%87.avi%7C1000%7C0123456789ABCDEF0123456789ABCDEF%7C/";
  const std::string wrapped = "brevand://" + base64_of("AAhttp://127.0.0.1/w.zipZZ");
  struct Case {
    std::string url, title;
    s32 ret;
    const char* sent_url;
    const char* sent_title;
  } const cases[] = {
      {"http://127.0.0.1/cached.zip", "c.zip", KOM_ERR_TASK_EXIST, nullptr, nullptr},
      {"http://127.0.0.1/b.zip", "", KOM_ERR_INVALID_ARGUMENT, nullptr, nullptr},
      {"", "x", KOM_ERR_INVALID_ARGUMENT, nullptr, nullptr},
      {ed2k, "", 0, "ed2k://|file|%E7%89%87.avi|1000|0123456789ABCDEF0123456789ABCDEF|/", "片.avi"},
      {wrapped, "w.zip", 0, nullptr, "w.zip"},
  };
  for (const Case& k : cases) {
    t_enb_create_task_req r = req;
    std::snprintf(r._url, sizeof r._url, "%s", k.url.c_str());
    std::snprintf(r._title, sizeof r._title, "%s", k.title.c_str());
    const size_t before = lines(*cmd_, {"\"cmd\": 12"}).size();
    EXPECT_EQ(kom_nubisk_create_task(&r, &id), k.ret) << k.url;
    ASSERT_TRUE(advance_until([&] { return settled(); }));
    const auto sent = lines(*cmd_, {"\"cmd\": 12"});
    ASSERT_EQ(sent.size(), before + (k.ret == 0 ? 1 : 0)) << k.url;
    if (k.ret != 0) continue;
    EXPECT_NE(sent.back().find("\"url\": \"" + std::string(k.sent_url ? k.sent_url : k.url.c_str()) + "\""), std::string::npos)
        << sent.back();
    EXPECT_NE(sent.back().find(std::string("\"title\": \"") + k.sent_title + "\""), std::string::npos) << sent.back();
  }
  const auto first = lines(*cmd_, {"\"cmd\": 12"})[0];
  EXPECT_NE(first.find("\"title\": \"视频.zip\""), std::string::npos) << "sent in GBK, decoded by the fake: " << first;
  EXPECT_NE(first.find("\"user_id\": 77"), std::string::npos) << first;
  EXPECT_NE(first.find("\"jumpkey\": \"" + std::string("6a6b2d30313233") + "\""), std::string::npos) << first;

  // BitTorrent create: the cached info hash is refused; a magnet link goes out.
  t_enb_create_bt_task_req bt{nullptr, nullptr, nullptr, 0, nullptr, 1, nullptr, on_create};
  const std::string seed_path = dir_.file("t.torrent");
  bt._seed_path = seed_path.c_str();
  EXPECT_EQ(kom_nubisk_create_bt_task(&bt, &id), KOM_ERR_TASK_EXIST);
  const std::string magnet = "magnet:?xt=urn:btih:" + std::string(kG1) + "&dn=m.iso";
  bt._seed_path = nullptr;
  bt._magnet_url = magnet.c_str();
  const size_t creates = count_of(&Seen::creates);
  ASSERT_EQ(kom_nubisk_create_bt_task(&bt, &id), 0);
  ASSERT_TRUE(advance_until([&] { return count_of(&Seen::creates) == creates + 1 && settled(); }));
  c = g_seen.read([](Seen& s) { return s.creates.back(); });
  EXPECT_EQ(c._result, 0);
  EXPECT_EQ(c._task_id, 888u);
  EXPECT_EQ(c._progress, 10000u);
  const auto sent = lines(*cmd_, {"\"cmd\": 13"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"title\": \"m.iso\""), std::string::npos) << sent[0];
  EXPECT_EQ(response_files(), std::vector<std::string>{});
}

// Delete removes a task or a sub-file from the cache; renew sets the days left.
TEST_F(NbClient, DeleteAndRenew) {
  const std::string files = reply("getbtlist_resp", "<tasklist list_num=\"1\" total_num=\"1\">" + task(601, "") + "</tasklist>");
  start(script_of({{"nbtasklist_req", {task_list(task(5, "") + task(60, "", 5), 2)}}, {"getbtlist_req", {files}}}),
        R"({"10": [{"fields": [["u32",0],["u32",0],["u32",0]]}, {"fields": [["u32",0],["u32",0],["u32",0]]}, {"fields": [["u32",0],["u32",0],["u32",3]]}],
            "20": [{"fields": [["u32",0],["text","x"],["u32",1],["u32",2],["u64",3],["u64",21474836480259205]]}]})");
  login();
  u32 id = 0;
  EXPECT_EQ(kom_nubisk_delete_task(5, 1, on_delete, &id), NB_ERR_NO_JUMPKEY);
  ASSERT_EQ(kom_nubisk_set_jumpkey(kJumpkey, sizeof kJumpkey - 1), 0);
  t_enb_bt_file_list_req freq{60, 0, 0, 0, 500, nullptr, on_files};
  ASSERT_EQ(kom_nubisk_get_bt_task_file_list(&freq, &id), 0);
  ASSERT_TRUE(advance_until([&] { return settled() && count_of(&Seen::files) == 1; }));

  EXPECT_EQ(kom_nubisk_delay_task(99, 1, on_delay, &id), KOM_ERR_NO_SUCH_TASK);
  ASSERT_EQ(kom_nubisk_delay_task(5, 1, on_delay, &id), 0);
  ASSERT_TRUE(advance_until([] { return count_of(&Seen::delays) == 1; }));
  const auto d = g_seen.read([](Seen& s) { return s.delays[0]; });
  EXPECT_EQ(d._action_id, id);
  EXPECT_EQ(d._value, 1u);
  EXPECT_EQ(d._result, 0);
  EXPECT_EQ(d._left_days, 3u);
  t_enb_task_info info{};
  ASSERT_EQ(kom_nubisk_get_task_info(5, &info), 0);
  EXPECT_EQ(info._left_days, 3u);
  EXPECT_EQ(lines(*cmd_, {"\"cmd\": 20", "\"task_id\": 5"}).size(), 1u);

  ASSERT_EQ(kom_nubisk_delete_task(601, 6, on_delete, &id), 0);
  ASSERT_TRUE(advance_until([] { return count_of(&Seen::deletes) == 1; }));
  u32 n = 8;
  u64 ids[8];
  ASSERT_EQ(kom_nubisk_get_bt_sub_file_ids_by_state(60, 0, ids, &n), 0);
  EXPECT_EQ(n, 0u) << "the sub-file is gone";
  ASSERT_EQ(kom_nubisk_delete_task(5, 1, on_delete, &id), 0);
  ASSERT_TRUE(advance_until([] { return count_of(&Seen::deletes) == 2; }));
  EXPECT_EQ(cached(), (std::vector<u64>{60}));
  ASSERT_EQ(kom_nubisk_delete_task(60, 5, on_delete, &id), 0);
  ASSERT_TRUE(advance_until([] { return count_of(&Seen::deletes) == 3; }));
  const auto del = g_seen.read([](Seen& s) { return s.deletes; });
  EXPECT_EQ(del[0]._value, 6u);
  EXPECT_EQ(del[1]._result, 0);
  EXPECT_EQ(del[2]._result, 3) << "the reply's outcome";
  EXPECT_EQ(cached(), (std::vector<u64>{60})) << "a failed delete keeps the task";
}

// The transport: a reply in 100 pieces arrives whole; HTTP 500; a stopped server; a silent one
// ends after its 10 s time-out and the next list is accepted; no response file stays.
TEST_F(NbClient, Transport) {
  std::string many;
  for (u64 i = 1; i <= 40; ++i) many += task(i, " taskname=\"" + std::string(60, 'n') + std::to_string(i) + ".bin\"");
  start(script_of({{"nbtasklist_req", {task_list(many, 40)}}}, R"("transport": [{"pieces": 100}, {"status": 500}, {"silent": true}, {}])"));
  login();
  EXPECT_EQ(cached().size(), 40u) << "the reply in pieces";
  t_enb_task_list_req req{0, 1, 0, 1500, nullptr, on_list};
  u32 id = 0;
  ASSERT_EQ(kom_nubisk_get_task_list(&req, &id), 0);
  ASSERT_TRUE(advance_until([] { return count_of(&Seen::lists) == 1; }));
  EXPECT_NE(g_seen.read([](Seen& s) { return s.lists[0]._result; }), 0) << "HTTP 500";

  // The silent server: the list fails after its time-out, then the next one goes out.
  ob_test_clock_advance(NB_LIST_GATE_MS);
  ASSERT_EQ(kom_nubisk_get_task_list(&req, &id), 0);
  ASSERT_TRUE(eventually([&] { return lists_sent() == 3; }));
  ASSERT_TRUE(advance_until([] { return count_of(&Seen::lists) == 2; }, 30000, 100));
  EXPECT_NE(g_seen.read([](Seen& s) { return s.lists[1]._result; }), 0) << "the time-out";
  ob_test_clock_advance(NB_LIST_GATE_MS);
  ASSERT_EQ(kom_nubisk_get_task_list(&req, &id), 0);
  ASSERT_TRUE(advance_until([] { return count_of(&Seen::lists) == 3; }));
  EXPECT_EQ(g_seen.read([](Seen& s) { return s.lists[2]._result; }), 0);

  // A stopped server: one callback with the transport error.
  xml_->proc->stop();
  ob_test_clock_advance(NB_LIST_GATE_MS);
  ASSERT_EQ(kom_nubisk_get_task_list(&req, &id), 0);
  ASSERT_TRUE(advance_until([] { return count_of(&Seen::lists) == 4; }, 30000));
  advance(2000);
  EXPECT_EQ(count_of(&Seen::lists), 4u);
  EXPECT_NE(g_seen.read([](Seen& s) { return s.lists[3]._result; }), 0);
  EXPECT_EQ(response_files(), std::vector<std::string>{});
}

// Page scans of pages from nginx: the fetch and its answer, the same page answered from the
// page map or refused while in flight, a superseded scan whose links are still kept, bad page
// URLs; the found links' cloud status for a cached magnet hash and after a create.
TEST_F(NbClient, PageScansAndTheFoundLinks) {
  nbtest::Nginx nginx;
  NBTEST_REQUIRE_NGINX(nginx);
  const std::string hash = kG1;
  const std::string page = "<!DOCTYPE html><html><body><a href=\"http://127.0.0.1/files/a.zip\">a</a>"
                           "<a href=\"magnet:?xt=urn:btih:" + hash + "&dn=m.iso\">m</a>"
                           "<a href=\"https://127.0.0.1/files/b.rar\">b</a></body></html>";
  for (const char* name : {"files/p.html", "files/q.html", "files/r.html", "files/s.html"})
    ASSERT_TRUE(nbtest::write_file(nginx.www(name), page));
  const std::string bt_task = task(9, " url=\"magnet:?xt=urn:btih:" + hash + "\"", 5);
  start(script_of({{"nbtasklist_req", {task_list(bt_task, 1)}}}), "{\"12\": [" + create_reply(700) + "]}");
  login();
  const std::string p = nginx.url("/files/p.html");
  u32 id = 0;
  ASSERT_EQ(kom_nubisk_get_downloadable_url_from_webpage(p.c_str(), 41, on_page, &id), 0);
  EXPECT_NE(id, 0u);
  ASSERT_TRUE(advance_until([] { return count_of(&Seen::pages) == 1; }));
  auto r = g_seen.read([](Seen& s) { return s.pages[0]; });
  EXPECT_EQ(r._action_id, id);
  EXPECT_EQ(r._user_data, 41);
  EXPECT_STREQ(r._page_url, p.c_str());
  EXPECT_EQ(r._result, 0);
  EXPECT_EQ(r._url_num, 3u);
  ASSERT_EQ(nginx.requests().size(), 1u);

  // The same page: answered from the page map.
  ASSERT_EQ(kom_nubisk_get_downloadable_url_from_webpage(p.c_str(), 42, on_page, &id), 0);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  r = g_seen.read([](Seen& s) { return s.pages.back(); });
  EXPECT_EQ(r._action_id, 0xFFFFFFFFu);
  EXPECT_EQ(r._user_data, 42);
  EXPECT_EQ(r._url_num, 3u);
  EXPECT_EQ(nginx.requests().size(), 1u);

  // A page in flight: the same one is refused; another supersedes it, whose links stay.
  const std::string q = nginx.url("/files/q.html"), s2 = nginx.url("/files/r.html");
  ASSERT_EQ(kom_nubisk_get_downloadable_url_from_webpage(q.c_str(), 43, on_page, &id), 0);
  EXPECT_EQ(kom_nubisk_get_downloadable_url_from_webpage(q.c_str(), 43, on_page, &id), KOM_ERR_BUSY);
  ASSERT_EQ(kom_nubisk_get_downloadable_url_from_webpage(s2.c_str(), 44, on_page, &id), 0);
  ASSERT_TRUE(advance_until([&] { return settled(); }));
  const auto pages = g_seen.read([](Seen& s) { return s.pages; });
  ASSERT_EQ(pages.size(), 3u) << "the superseded scan calls nobody";
  EXPECT_EQ(pages[2]._user_data, 44);
  u32 ids[8] = {};
  u32 n = 5;
  ASSERT_EQ(kom_nubisk_get_downloadable_url_ids(q.c_str(), ids, &n), 0);
  EXPECT_EQ(n, 3u) << "a count of 5 for 3 links";

  struct Bad {
    std::string url;
  } const bad[] = {{"http://127.0.0.1/" + std::string(1024 - 17, 'x')}, {"ftp://127.0.0.1/files/p.html"}};
  for (const Bad& b : bad)
    EXPECT_EQ(kom_nubisk_get_downloadable_url_from_webpage(b.url.c_str(), 0, on_page, &id), KOM_ERR_BAD_URL) << b.url.size();
  u32 none[8] = {};
  n = 5;
  EXPECT_EQ(kom_nubisk_get_downloadable_url_ids(nginx.url("/files/s.html").c_str(), none, &n), KOM_ERR_BAD_URL);

  // The links' cloud status: the magnet link's hash is a cached task; the https link after it
  // was created as one.
  auto status_of = [&](const char* head) {
    for (u32 i = 0; i < 3; ++i) {
      t_enb_downloadable_url info{};
      EXPECT_EQ(kom_nubisk_get_downloadable_url_info(ids[i], &info), 0);
      if (std::strncmp(info._url, head, std::strlen(head)) == 0) return static_cast<int>(info._status);
    }
    return -1;
  };
  EXPECT_EQ(status_of("magnet:"), 2);
  EXPECT_EQ(status_of("https:"), 0);
  EXPECT_EQ(status_of("http:"), 0);
  ASSERT_EQ(kom_nubisk_set_jumpkey(kJumpkey, sizeof kJumpkey - 1), 0);
  t_enb_create_task_req req{};
  std::strcpy(req._url, "https://127.0.0.1/files/b.rar");
  std::strcpy(req._title, "b.rar");
  req._callback = on_create;
  ASSERT_EQ(kom_nubisk_create_task(&req, &id), 0);
  ASSERT_TRUE(advance_until([&] { return count_of(&Seen::creates) == 1 && settled(); }));
  EXPECT_EQ(status_of("https:"), 2);
  EXPECT_EQ(status_of("http:"), 0);
  EXPECT_EQ(response_files(), std::vector<std::string>{});
}

}  // namespace
