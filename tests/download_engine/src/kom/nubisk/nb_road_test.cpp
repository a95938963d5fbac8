// The application's road through the kom_ calls alone, in one process: the fake account server
// and the fake cloud servers on 127.0.0.1 at free ports, nginx for pages and files. A login, the
// jumpkey and the cloud list, a scan of a page and a cloud create from one of its links, a local
// task of a finished cloud file through its cloud address and cookie, and a local task whose
// user data carries the user cookie as a video retrieval stores it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ob_settings.h"
#include "interface/ob_network.h"
#include "kom/build_em/kom_api.h"
#include "kom/member/member_client.h"
#include "nb_cloud_replies.h"
#include "nb_fake_servers.h"
#include "nb_nginx.h"
#include "res_query/res_query_test.h"
#include "tests/download_engine/src/res_query/hub_fixture.h"
#include "../kom_test_support.h"

namespace {

// Guards the vectors below, which the callbacks fill while the test thread polls their sizes.
std::mutex g_mu;
std::vector<std::pair<s32, s32>> g_member;
std::vector<t_enb_page_scan_resp> g_pages;
std::vector<t_enb_create_task_resp> g_creates;
std::vector<std::pair<u32, u32>> g_states;

void on_member(s32 event, s32 code) {
  std::lock_guard<std::mutex> hold(g_mu);
  g_member.emplace_back(event, code);
}
// The reply is stored by value, so the test does not depend on how long the pointer handed to the
// callback stays valid.
void on_page(const t_enb_page_scan_resp* r) {
  std::lock_guard<std::mutex> hold(g_mu);
  g_pages.push_back(*r);
}
void on_create(const t_enb_create_task_resp* r) {
  std::lock_guard<std::mutex> hold(g_mu);
  g_creates.push_back(*r);
}
s32 on_state(u32 id, const t_kom_task_info* info, s32) {
  std::lock_guard<std::mutex> hold(g_mu);
  g_states.emplace_back(id, info->_state);
  return 0;
}
// The lock is held just for reading the size, so a polling loop built on this does not keep the
// callbacks waiting.
template <class T>
size_t size_of(const std::vector<T>& v) {
  std::lock_guard<std::mutex> hold(g_mu);
  return v.size();
}

// Keeps a copy of the text until the process ends and returns a reference to it. A deque is
// needed: adding at its end leaves references to the older strings valid, where a growing vector
// would move them and leave pointers already passed to the engine dangling.
const std::string& kept(const std::string& text) {
  static std::deque<std::string> texts;
  return texts.emplace_back(text);
}

// The cut keeps the 40 hex digits and drops the path that sha1sum prints after them, so digests of
// two files at different paths can be compared.
std::string sha1_of(const std::string& path) {
  int status = -1;
  return nbtest::run_command("sha1sum " + path + " | cut -c1-40", &status);
}

class NbRoad : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so it must cope with a test that stopped halfway: the
  // service is shut down only if it was started, and before the interfaces, the network and the
  // query seam under it are put back.
  void TearDown() override {
    if (started_) kom_uninit();
    ob_test_reset_interfaces();
    ob_uninit_network();
    res_query_test_seam(0);
  }
  bool started_ = false;
};

TEST_F(NbRoad, LoginCloudListPageScanCreateAndLocalTasks) {
  // All three paths serve the same directory, but /cloud/ answers 403 without the cloud file's
  // cookie and /vod/ without the user's. At 32 KiB a second one connection to the origin would
  // need about 21 seconds for the 700000 bytes, which leaves time for the cloud address to join
  // and still fits the minute allowed.
  nbtest::Nginx nginx{nbtest::NginxOptions{
      "", "location /cloud/ { alias @ROOT@/files/; if ($http_cookie !~ \"sid=cl0ud\") { return 403; } }\n"
          "location /vod/ { alias @ROOT@/files/; if ($http_cookie !~ \"userid=77\") { return 403; } }\n"
          // The origin of the film slow enough that its cloud address, added after the create,
          // always gets a part of it to serve.
          "location = /files/film.mkv { limit_rate 32k; }"}};
  NBTEST_REQUIRE_NGINX(nginx);
  std::string film(700000, '\0');
  // A varying pattern, so that a piece written at the wrong offset changes the digest. For i = 1
  // the value is 7919 >> 3 = 989, stored as its low byte 0xDD.
  for (size_t i = 0; i < film.size(); ++i) film[i] = static_cast<char>((i * 7919) >> 3);
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/film.mkv"), film));
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/clip.mp4"), film.substr(0, 300000)));
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/links.html"),
                                 "<!DOCTYPE html><html><body><a href=\"http://127.0.0.1/files/new.zip\">new</a>"
                                 "<a href=\"http://127.0.0.1/files/other.rar\">other</a></body></html>"));

  hubtest::FakeServer account{"tests/download_engine/src/kom/member/fake_account_server.py", {"6"}};
  ASSERT_TRUE(account.up());
  const std::vector<int> ports = account.ports();
  ASSERT_EQ(ports.size(), 6u);
  // The user id 77 given here is the one that the /vod/ location later looks for in the cookie.
  account.script(R"({"login": [{"user_id": 77, "name": "ann", "number": 0, "name_kind": 0, "session": "S3ss",
      "jumpkey_hex": "a1b2c3d4", "avatar": ""}],
    "user_info": [{"nickname": "Ann", "points": 1, "level": 1, "value": 1}],
    "cache": [{"text": "isvip=1&level=3&expire=2027-01-31&vas_type=0"}]})");
  const std::string cloud_url = nginx.url("/cloud/film.mkv");
  // The list carries the address and cookie of the /cloud/ location, so the cached task can later
  // serve as a source for the local one.
  const std::string list = nbreply::task_list(
      nbreply::task(5, " nubisk_url=\"" + cloud_url + "\" cookie=\"sid=cl0ud\" taskname=\"film.mkv\" filesize=\"" +
                           std::to_string(film.size()) + "\""),
      1);
  nbfake::Server xml("fake_cloud_xml_server.py", "{\"nbtasklist_req\": [" + nbfake::json_string(list) + "]}");
  // The u64 700 among these fields is the task id that the create callback is expected to report
  // below.
  nbfake::Server cmd("fake_cloud_cmd_server.py", R"({"12": [{"fields": [["u32",0],["text","ok"],["u64",5000],["u64",9000],
    ["u64",11],["u64",12],["u32",13],["u64",21],["u64",22],["u64",23],["u64",24],["u64",25],["u32",0],["u32",0],["u32",0],
    ["text","m"],["u64",700],["text","a"],["text","b"],["text","c"],["text","d"],["u64",31],["u32",0],["u32",0],["u32",0]]}]})");
  ASSERT_GT(xml.port, 0);
  ASSERT_GT(cmd.port, 0);

  nbtest::TempDir dir;
  ::mkdir(dir.file("tmp").c_str(), 0755);
  const std::string dl = dir.file("dl");
  ::mkdir(dl.c_str(), 0755);
  std::string cfg = "system.task_auto_start=1\n";
  // Adds one key=value line to the configuration text. The fake servers listen on ports known only
  // at run time, so the text is put together here.
  auto put = [&](const std::string& key, const std::string& value) { cfg += key + "=" + value + "\n"; };
  put("member.main_server_host", "127.0.0.1");
  put("member.main_server_port", std::to_string(ports[0]));
  put("member.portal_server_host", "127.0.0.1");
  put("member.portal_server_port", std::to_string(ports[1]));
  put("member.vip_main_server_host", "vip.main");
  put("member.vip_portal_server_host", "127.0.0.1");
  put("member.vip_portal_server_port", std::to_string(ports[5]));
  put("member.vip_info_server_host", "127.0.0.1");
  put("member.vip_info_server_port", std::to_string(ports[4]));
  put("nubisk.xml_server_host", "127.0.0.1");
  put("nubisk.xml_server_port", std::to_string(xml.port));
  put("nubisk.cmd_server_host", "127.0.0.1");
  put("nubisk.cmd_server_port", std::to_string(cmd.port));
  // Written before the service starts on the same directory, so that the fake servers' hosts and
  // ports are in place from the beginning.
  ASSERT_TRUE(nbtest::write_file(dir.file("kom.cfg"), cfg));
  res_query_test_seam(1);
  ASSERT_EQ(komtest::start_service_on_loopback(dir.path()), 0);
  // Set straight after the successful start, so that any later failure still leads TearDown to
  // kom_uninit.
  started_ = true;
  ASSERT_EQ(kom_set_task_state_changed_callback(on_state), 0);
  ASSERT_EQ(kom_init_network(-1), 0);
  // The network comes up in the background; the login waits until it reports a connection.
  ASSERT_TRUE(komtest::within_a_minute([] { return kom_get_network_status() == OB_NET_STATUS_CONNECTED; }));

  // The login, then the cloud session with its jumpkey and list.
  ASSERT_EQ(kom_member_set_callback_func(on_member), 0);
  ASSERT_EQ(kom_member_login("ann", "pa55"), 0);
  ASSERT_TRUE(komtest::within_a_minute([] { return size_of(g_member) >= 1; }));
  ASSERT_EQ(g_member[0], std::make_pair(0, 0));
  tagKOM_MEMBER_INFO me{};
  ASSERT_EQ(kom_member_get_info(&me), 0);
  // Built from pointer and length, as the member data gives the session id's length separately.
  // The user data and then the jumpkey come from the finished login, which is why the login event
  // is awaited first.
  const std::string session(me._session_id, me._session_id_len);
  ASSERT_EQ(kom_nubisk_set_user_info(me._user_id, me._name, "", me._vip_level, session.c_str()), 0);
  ASSERT_EQ(kom_nubisk_set_jumpkey(reinterpret_cast<const char*>(me._jumpkey), me._jumpkey_len), 0);
  t_enb_task_info task{};
  // The list arrives in the background, so the query for task 5 is repeated until it succeeds;
  // success means that the reply has been read into the cache.
  ASSERT_TRUE(komtest::within_a_minute([&] { return kom_nubisk_get_task_info(5, &task) == 0; }));
  EXPECT_EQ(task._status, 3u);
  // The list held just "sid=cl0ud". The cache adds the header name, so the text can be handed on
  // as a cookie line below.
  EXPECT_STREQ(task._cookie, "Cookie: sid=cl0ud");
  EXPECT_EQ(std::string(task._nubisk_url), cloud_url);

  // A page scan and a cloud create from one of its links.
  const std::string page = nginx.url("/files/links.html");
  u32 id = 0;
  ASSERT_EQ(kom_nubisk_get_downloadable_url_from_webpage(page.c_str(), 7, on_page, &id), 0);
  ASSERT_TRUE(komtest::within_a_minute([] { return size_of(g_pages) == 1; }));
  EXPECT_EQ(g_pages[0]._url_num, 2u);
  u32 ids[4] = {};
  // Goes in as the room in ids, 4, and comes back as the number of links found, 2.
  u32 n = 4;
  ASSERT_EQ(kom_nubisk_get_downloadable_url_ids(page.c_str(), ids, &n), 0);
  ASSERT_EQ(n, 2u);
  t_enb_downloadable_url link{};
  ASSERT_EQ(kom_nubisk_get_downloadable_url_info(ids[0], &link), 0);
  t_enb_create_task_req create{};
  std::snprintf(create._url, sizeof create._url, "%s", link._url);
  std::snprintf(create._title, sizeof create._title, "%s", link._name);
  create._flag = 1;
  create._callback = on_create;
  ASSERT_EQ(kom_nubisk_create_task(&create, &id), 0);
  ASSERT_TRUE(komtest::within_a_minute([] { return size_of(g_creates) == 1; }));
  EXPECT_EQ(g_creates[0]._result, 0);
  EXPECT_EQ(g_creates[0]._task_id, 700u);
  // Fetched again because link is the caller's own struct, filled before the create; its old
  // contents could not show the new status.
  ASSERT_EQ(kom_nubisk_get_downloadable_url_info(ids[0], &link), 0);
  EXPECT_EQ(link._status, 2u) << "marked as a cloud task";

  // The finished cloud file as a local task: its cloud address with the task's cookie line.
  auto create_local = [&](const std::string& url, const std::string& user_data) {
    t_kom_create_task p{};
    p._type = KOM_TASK_TYPE_URL;
    p._url = kept(url).c_str();
    p._url_len = static_cast<u32>(url.size());
    p._path = kept(dl).c_str();
    p._path_len = static_cast<u32>(dl.size());
    if (!user_data.empty()) {
      p._user_data = kept(user_data).data();
      p._user_data_len = static_cast<u32>(user_data.size());
    }
    u32 task_id = 0;
    EXPECT_EQ(kom_create_task(&p, &task_id), 0) << url;
    return task_id;
  };
  auto info_of = [](u32 task_id) {
    t_kom_task_info i{};
    kom_get_task_info(task_id, &i);
    return i;
  };
  const u32 film_task = create_local(nginx.url("/files/film.mkv"), "");
  // These pointers lead into task, which lives to the end of the test.
  t_kom_server_resource r{};
  r._url = task._nubisk_url;
  r._url_len = static_cast<u32>(std::strlen(task._nubisk_url));
  r._cookie = task._cookie;
  r._cookie_len = static_cast<u32>(std::strlen(task._cookie));
  ASSERT_EQ(kom_add_server_resource(film_task, &r), 0);
  ASSERT_TRUE(komtest::within_a_minute([&] { return info_of(film_task)._state == KOM_TASK_SUCCESS; }))
      << info_of(film_task)._failed_code;
  EXPECT_EQ(sha1_of(dl + "/" + info_of(film_task)._file_name), sha1_of(nginx.www("files/film.mkv")));
  // The matching digest alone would also pass if the origin had served the whole film. The request
  // log must therefore show a 2xx answer under /cloud/ (206 / 100 is 2), and no 403 there.
  bool cloud_served = false;
  for (const nbtest::NginxRequest& q : nginx.requests()) {
    if (q.uri.rfind("/cloud/", 0) != 0) continue;
    EXPECT_NE(q.status, 403) << "the cloud address got its cookie";
    cloud_served = cloud_served || q.status / 100 == 2;
  }
  EXPECT_TRUE(cloud_served);

  // A video retrieval's local task: its user data opens with the user cookie line.
  const char* cookie = kom_nubisk_get_cookie();
  ASSERT_NE(cookie, nullptr);
  // The line end closes the cookie line within the user data. Since /vod/ refuses requests without
  // the user's cookie, a finished download shows that the line was sent along.
  const u32 clip_task = create_local(nginx.url("/vod/clip.mp4"), std::string(cookie) + "\r\n");
  ASSERT_TRUE(komtest::within_a_minute([&] { return info_of(clip_task)._state == KOM_TASK_SUCCESS; }))
      << info_of(clip_task)._failed_code;
  EXPECT_EQ(nbtest::read_file(dl + "/" + info_of(clip_task)._file_name), film.substr(0, 300000));
}

}  // namespace
