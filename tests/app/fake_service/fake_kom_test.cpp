// The fake service's own controls and models: scripted answers and the call log, held
// callbacks and their threads, HTTP events, the member and the cloud of the default scenario.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/fake_service/fake_kom.h"
#include "http_data_pipe/http_data_pipe.h"
#include "nb_test_support.h"

namespace {

// The tests drive a FakeKom seeded from the default scenario and compare what its callbacks report
// with expected strings. The fixture loads the scenario, starts the fake in a temporary directory
// and points g_seen at its own Seen, because the callbacks are plain functions that can capture
// nothing. A callback turns its event into a short string there; the test releases or drains the
// callbacks, then compares the strings in order. NB_SOURCE_DIR must be set in the environment,
// since the scenario path is built from it.
std::string default_scenario() {
  return std::string(std::getenv("NB_SOURCE_DIR")) + "/app/fake_service/scenarios/default.xml";
}

// What the plain-function callbacks saw, with the thread they ran on.
struct Seen {
  // Callbacks write on the fake's threads while the test thread reads. The mutex is not recursive,
  // so a callback that locks it directly must have finished its call to add first.
  std::mutex lock;
  FakeKom* fake = nullptr;
  std::vector<std::string> events;
  // Entry i is the thread that delivered events[i], because add pushes both under one lock. A test
  // that goes on to check threads has to clear the two together.
  std::vector<std::thread::id> threads;
  // "(null)" means a header event came without the cookie; the HTTP test presets "(none)", which
  // survives only if no header event came.
  std::string cookie_in_header;
  int posted_inside = 0;
  // Starts at -1 so that a 0 proves the settings call was really made inside the callback.
  int settings_inside = -1;
  std::vector<u32> piece_sizes;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> g(lock);
    return events;
  }
};
// Set before kom_init and cleared only after the fake is destroyed, so a callback can use it
// without a null check.
Seen* g_seen = nullptr;

s32 on_state(u32 id, const t_kom_task_info* info, s32) {
  g_seen->add("state " + std::to_string(id) + " " + std::to_string(info->_state));
  return 0;
}

s32 on_http(t_ko_http_event* e) {
  // Only the finished event has its result appended: "http 4" for received data, "http 5 0" for a
  // finish with result 0. This must stay ahead of the lock below, since add takes the same mutex.
  g_seen->add("http " + std::to_string(e->_type) +
              (e->_type == KO_HTTP_EVENT_FINISHED ? " " + std::to_string(e->_result) : ""));
  std::lock_guard<std::mutex> g(g_seen->lock);
  if (e->_type == KO_HTTP_EVENT_HEADER) {
    const char* cookie = g_seen->fake->kom_get_http_header_value(e->_header, KOM_HTTP_HEADER_SET_COOKIE);
    g_seen->cookie_in_header = cookie ? cookie : "(null)";
    // Calls back into the fake from inside its own callback. In the plain GET cases the pause
    // comes back as KOM_ERR_BUSY and is listed in faults(), while the settings read below returns
    // 0.
    g_seen->posted_inside = g_seen->fake->kom_pause_task(1);
    char buffer[256] = "d";
    g_seen->settings_inside = g_seen->fake->kom_settings_get_str_item("inside.engine", buffer);
  }
  if (e->_type == KO_HTTP_EVENT_RECEIVED) g_seen->piece_sizes.push_back(e->_data_length);
  return 0;
}

void on_member(s32 event, s32 code) {
  g_seen->add("member " + std::to_string(event) + " " + std::to_string(code));
}

void on_list(const t_enb_task_list_resp* r) {
  g_seen->add("list " + std::to_string(r->_result) + " " + std::to_string(r->_list_num));
}

void on_create(const t_enb_create_task_resp* r) {
  g_seen->add("create " + std::to_string(r->_result) + " " + std::to_string(r->_task_id));
}

// The action id comes first so that an answer from the cache, 4294967295, can be told from a real
// scan, such as 1.
void on_scan(const t_enb_page_scan_resp* r) {
  g_seen->add("scan " + std::to_string(r->_action_id) + " " + std::to_string(r->_url_num));
}

void on_delete(const t_enb_delete_task_resp* r) {
  g_seen->add("delete " + std::to_string(r->_value) + " " + std::to_string(r->_result));
}

void on_delay(const t_enb_delay_task_resp* r) {
  g_seen->add("delay " + std::to_string(r->_left_days));
}

void on_vod(const t_enb_vod_url_resp* r) {
  g_seen->add("vod " + std::to_string(r->_result) + " " + r->_normal_url);
}

void on_shot(const t_enb_screenshot_resp* r) {
  g_seen->add(std::string("shot ") + r->_file_path);
}

class FakeKomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(fakekom::load_scenario(default_scenario(), &scenario_, &error), 0) << error;
    fake_ = std::make_unique<FakeKom>(scenario_);
    // seen_ and g_seen are wired up before kom_init, so a callback has somewhere to write from the
    // moment the fake starts.
    seen_.fake = fake_.get();
    g_seen = &seen_;
    ASSERT_EQ(fake_->kom_init(dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
  }
  // A failed ASSERT can leave a test with callbacks still held, so the hold is lifted and the
  // queue drained while seen_ is still reachable. Only then is the fake destroyed and g_seen
  // cleared.
  void TearDown() override {
    fake_->hold_callbacks(false);
    fake_->drain();
    fake_.reset();
    g_seen = nullptr;
  }
  // Returns the new task's id, or 0 if the call failed without setting one. It uses EXPECT because
  // gtest's ASSERT macros need a function that returns void. The struct only borrows the strings'
  // memory, which lasts for the call.
  u32 create(const std::string& url, const std::string& name) {
    t_kom_create_task c{};
    c._name = name.c_str();
    c._name_len = static_cast<u32>(name.size());
    c._url = url.c_str();
    c._url_len = static_cast<u32>(url.size());
    u32 id = 0;
    EXPECT_EQ(fake_->kom_create_task(&c, &id), 0);
    return id;
  }
  // Both steps are needed for cloud work: with no user a delete returns -1, and with a user but no
  // jump key it returns kErrNoJumpKey. The 12 is the length of "JUMPKEY10001". An ASSERT failing
  // here leaves this helper only, not the test that called it.
  void log_in_to_the_cloud() {
    ASSERT_EQ(fake_->kom_nubisk_set_user_info(10001, "demo", nullptr, 3, "SESSION10001"), 0);
    ASSERT_EQ(fake_->kom_nubisk_set_jumpkey("JUMPKEY10001", 12), 0);
  }

  fakekom::Scenario scenario_;
  nbtest::TempDir dir_;
  Seen seen_;
  // Declared last so that it is destroyed before the scenario, directory and Seen it was set up
  // with.
  std::unique_ptr<FakeKom> fake_;
};

TEST_F(FakeKomTest, ScriptedAnswerOnceThenTheModelAndTheLogKeepsTheBytes) {
  log_in_to_the_cloud();
  // Without a third argument the scripted answer serves one call: the first create gets
  // KOM_ERR_TASK_EXIST and the second reaches the model.
  fake_->script("kom_nubisk_create_task", KOM_ERR_TASK_EXIST);
  t_enb_create_task_req req{};
  // The escaped bytes form one UTF-8 character, and the space after them also ends the last hex
  // escape. The log must return these bytes and the raw space unchanged.
  const std::string url = "http://127.0.0.1/files/\xe6\x96\xb0 new.bin";
  const std::string name = "\xe6\x96\xb0 new.bin";
  // No terminator is copied; the request was zeroed, so the byte after the text is already 0.
  std::memcpy(req._url, url.data(), url.size());
  std::memcpy(req._title, name.data(), name.size());
  req._callback = on_create;
  u32 action = 0;
  EXPECT_EQ(fake_->kom_nubisk_create_task(&req, &action), KOM_ERR_TASK_EXIST);
  EXPECT_EQ(fake_->kom_nubisk_create_task(&req, &action), 0);
  fake_->drain();
  // Only the call that reached the model produces a callback. Its id is 7, following the
  // scenario's six cloud tasks.
  EXPECT_EQ(seen_.copy(), (std::vector<std::string>{"create 0 7"}));
  const auto calls = fake_->calls_of("kom_nubisk_create_task");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[0], "url=" + url);
  EXPECT_EQ(calls[0].args[1], "name=" + name);

  // For a function that returns a pointer, a scripted 0 comes out as nullptr. The third argument,
  // true, keeps the answer in place for later calls, as the two pauses below show.
  fake_->script("kom_get_task_tcid", 0, true);
  EXPECT_EQ(fake_->kom_get_task_tcid(1), nullptr);
  fake_->script("kom_pause_task", -1, true);
  EXPECT_EQ(fake_->kom_pause_task(1), -1);
  EXPECT_EQ(fake_->kom_pause_task(1), -1) << "always";
}

TEST_F(FakeKomTest, HeldTaskStateArrivesOnlyOnReleaseAfterTheCallReturned) {
  ASSERT_EQ(fake_->kom_set_task_state_changed_callback(on_state), 0);
  fake_->hold_callbacks(true);
  const u32 id = create("http://127.0.0.1/files/held.bin", "held.bin");
  ASSERT_EQ(fake_->kom_pause_task(id), 0);
  EXPECT_TRUE(seen_.copy().empty()) << "held";
  // One callback from the create (state 0) and one from the pause (state 2).
  EXPECT_EQ(fake_->held(), 2u);
  // release_one returns after the callback has run, so its event can be checked at once without a
  // drain. It returns false when nothing is held.
  ASSERT_TRUE(fake_->release_one());
  EXPECT_EQ(seen_.copy(), (std::vector<std::string>{"state 1 0"}));
  ASSERT_TRUE(fake_->release_one());
  EXPECT_EQ(seen_.copy(), (std::vector<std::string>{"state 1 0", "state 1 2"}));
  EXPECT_FALSE(fake_->release_one());
  // Releasing from the test thread does not run the callback there; it still arrives on a thread
  // of the fake.
  EXPECT_NE(seen_.threads[0], std::this_thread::get_id());
  ASSERT_EQ(fake_->set_local_task_state(id, KOM_TASK_RUNNING, 300, 4096), 0);
  t_kom_running_status status{};
  ASSERT_EQ(fake_->kom_get_task_running_status(id, &status), 0);
  // Copies the first 32 bytes of the struct, so words[6] is the u32 at byte offset 24. This pins
  // the layout as well as the value, and moving a field would break it.
  u32 words[8];
  std::memcpy(words, &status, sizeof words);
  EXPECT_EQ(words[6], 4096u) << "the speed is the seventh word";
}

TEST_F(FakeKomTest, HttpEventsComeInOrderOnTheEngineThread) {
  ASSERT_EQ(fake_->kom_init_network(-1), 0);
  ASSERT_EQ(fake_->kom_set_task_state_changed_callback(on_state), 0);
  create("http://127.0.0.1/files/one.bin", "one.bin");
  fake_->drain();
  // The state callback from the create identifies the service thread. The drain above is needed so
  // that this first entry exists.
  const std::thread::id service = seen_.threads.at(0);
  // The big body is 20000 bytes and arrives in two pieces, 16384 + 3616. The broken transport
  // yields a finish event alone, with no header or data.
  const struct {
    const char* url;
    std::vector<std::string> events;
    std::vector<u32> pieces;
    const char* cookie;  // kind 2 read inside the header event
  } cases[] = {
      {"http://127.0.0.1/login/cookie", {"http 0", "http 4", "http 5 0"}, {2}, "a=b"},
      {"http://127.0.0.1/big/body", {"http 0", "http 4", "http 4", "http 5 0"}, {16384, 3616},
       "(null)"},
      {"http://127.0.0.1/broken/transport", {"http 5 " + std::to_string(HTTP_PIPE_ERR_NOTHING_RECEIVED)}, {}, "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    {
      std::lock_guard<std::mutex> g(seen_.lock);
      seen_.events.clear();
      seen_.threads.clear();
      seen_.piece_sizes.clear();
      seen_.cookie_in_header = "(none)";
    }
    t_kom_http_get_para get{};
    get._url = c.url;
    get._url_len = static_cast<u32>(std::strlen(c.url));
    get._callback = on_http;
    u32 handle = 0;
    ASSERT_EQ(fake_->kom_http_get(&get, &handle), 0);
    fake_->drain();
    EXPECT_EQ(seen_.copy(), c.events);
    EXPECT_EQ(seen_.piece_sizes, c.pieces);
    EXPECT_EQ(seen_.cookie_in_header, c.cookie);
    // Plain GET events must run on a thread that is neither the service thread nor the caller's.
    for (std::thread::id t : seen_.threads) {
      EXPECT_NE(t, service);
      EXPECT_NE(t, std::this_thread::get_id());
    }
  }
  EXPECT_EQ(seen_.posted_inside, KOM_ERR_BUSY);
  EXPECT_EQ(seen_.settings_inside, 0);
  // Two of the three requests had a header event, and on_http tried one pause in each, hence two
  // entries.
  EXPECT_EQ(fake_->faults(), (std::vector<std::string>{"kom_pause_task", "kom_pause_task"}));

  {
    std::lock_guard<std::mutex> g(seen_.lock);
    seen_.events.clear();
    seen_.threads.clear();
  }
  // Fetching to a file takes the directory and the file name separately, and the 8 below is the
  // length of "main.xml". The body goes to disk, so no received event appears between the header
  // and the finish.
  t_kom_http_get_file_para file{};
  file._url = "http://127.0.0.1/config/main.xml";
  file._url_len = static_cast<u32>(std::strlen(file._url));
  std::snprintf(file._file_path, sizeof file._file_path, "%s", dir_.path().c_str());
  file._file_path_len = static_cast<u32>(dir_.path().size());
  std::snprintf(file._file_name, sizeof file._file_name, "main.xml");
  file._file_name_len = 8;
  file._callback = on_http;
  u32 handle = 0;
  ASSERT_EQ(fake_->kom_http_get_file(&file, &handle), 0);
  fake_->drain();
  EXPECT_EQ(seen_.copy(), (std::vector<std::string>{"http 0", "http 5 0"}));
  for (std::thread::id t : seen_.threads) EXPECT_EQ(t, service) << "get-to-file: the service thread";
  // rfind with position 0 can match only at the start, so this checks that the file begins with
  // "<config>".
  EXPECT_EQ(nbtest::read_file(dir_.file("main.xml")).rfind("<config>", 0), 0u);
}

TEST_F(FakeKomTest, MemberLoginsByTheScenario) {
  ASSERT_EQ(fake_->kom_member_set_callback_func(on_member), 0);
  // Holding keeps the first login in flight, so the second attempt is refused while it waits.
  fake_->hold_callbacks(true);
  ASSERT_EQ(fake_->kom_member_login("demo", "wrong"), 0);
  EXPECT_EQ(fake_->kom_member_login("demo", "demo123"), fakekom::kErrMemberState) << "busy";
  ASSERT_TRUE(fake_->release_one());
  ASSERT_EQ(fake_->kom_member_login("locked", "x"), 0);
  ASSERT_TRUE(fake_->release_one());
  ASSERT_EQ(fake_->kom_member_login("demo", "demo123"), 0);
  fake_->hold_callbacks(false);
  fake_->drain();
  // A wrong password gives code 1 and the locked account code 6, both as event 1. The successful
  // login gives two events, 0 and then 2.
  EXPECT_EQ(seen_.copy(), (std::vector<std::string>{"member 1 1", "member 1 6", "member 0 0",
                                                    "member 2 0"}));
  // kErrMemberState covers three situations in this test: a login in flight, already logged in,
  // and not logged in.
  EXPECT_EQ(fake_->kom_member_login("demo", "demo123"), fakekom::kErrMemberState) << "logged in";
  tagKOM_MEMBER_INFO info{};
  ASSERT_EQ(fake_->kom_member_get_info(&info), 0);
  EXPECT_EQ(info._user_id, 10001u);
  EXPECT_STREQ(info._nickname, "演示用户");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info._jumpkey), info._jumpkey_len), "JUMPKEY10001");
  ASSERT_EQ(fake_->kom_member_logout(), 0);
  EXPECT_EQ(fake_->kom_member_get_info(&info), fakekom::kErrMemberState);
}

TEST_F(FakeKomTest, CloudTasksOfTheScenario) {
  t_enb_task_list_req list{};
  list._callback = on_list;
  u32 action = 0;
  log_in_to_the_cloud();
  fake_->hold_callbacks(true);
  ASSERT_EQ(fake_->kom_nubisk_get_task_list(&list, &action), 0);
  EXPECT_EQ(fake_->kom_nubisk_get_task_list(&list, &action), KOM_ERR_BUSY) << "in flight";
  fake_->hold_callbacks(false);
  fake_->drain();
  EXPECT_EQ(seen_.copy(), (std::vector<std::string>{"list 0 6"}));

  u64 ids[8];
  // count is the array's capacity going in and the number of ids coming out, so it is set back to
  // 8 before each query.
  u32 count = 8;
  ASSERT_EQ(fake_->kom_nubisk_get_task_ids_by_state(1, ids, &count), 0);
  EXPECT_EQ(std::vector<u64>(ids, ids + count), (std::vector<u64>{5}));
  count = 8;
  ASSERT_EQ(fake_->kom_nubisk_get_task_ids_by_state(2, ids, &count), 0);
  EXPECT_EQ(std::vector<u64>(ids, ids + count), (std::vector<u64>{1, 2, 3, 4}));
  t_enb_task_info info{};
  // 102 is a sub-file's id, and this lookup accepts it just like a task's.
  ASSERT_EQ(fake_->kom_nubisk_get_task_info(102, &info), 0);
  EXPECT_EQ(info._res_type, 6u) << "a BitTorrent sub-file";
  EXPECT_STREQ(info._cookie, "Cookie: dl=102");
  ASSERT_EQ(fake_->kom_nubisk_get_task_info(6, &info), 0);
  EXPECT_STREQ(info._name, "Unknown file name");
  EXPECT_EQ(info._left_days, 1u);
  ASSERT_EQ(fake_->kom_nubisk_get_task_info(3, &info), 0);
  // One byte short of 3 MiB (3 * 1048576 = 3145728).
  EXPECT_EQ(info._file_size, 3145727u);
  EXPECT_EQ(fake_->kom_nubisk_get_task_info(99, &info), KOM_ERR_NO_SUCH_TASK);
  count = 8;
  ASSERT_EQ(fake_->kom_nubisk_get_bt_sub_file_ids_by_state(1, 0, ids, &count), 0);
  EXPECT_EQ(count, 3u);

  t_enb_eigenvalue_key key{};
  // The key is given as 40 hex digits, that is 20 bytes, and finds task 1.
  key._kind = 1;
  std::snprintf(key._hex, sizeof key._hex, "0123456789abcdef0123456789abcdef01234567");
  u64 found = 0;
  ASSERT_EQ(fake_->kom_nubisk_get_task_id_by_eigenvalue(&key, &found), 0);
  EXPECT_EQ(found, 1u);
  t_enb_create_bt_task_req bt{};
  bt._seed_path = "/anywhere/lectures.torrent";
  bt._callback = on_create;
  EXPECT_EQ(fake_->kom_nubisk_create_bt_task(&bt, &action), KOM_ERR_TASK_EXIST);
  const char* cookie = fake_->kom_nubisk_get_cookie();
  ASSERT_NE(cookie, nullptr);
  EXPECT_STREQ(cookie, "nubisk_session=ABC10001");

  {
    // Drops the earlier events so that the comparison below covers only the four requests that
    // follow.
    std::lock_guard<std::mutex> g(seen_.lock);
    seen_.events.clear();
  }
  t_enb_vod_url_req vod{};
  ASSERT_TRUE(fakekom::hex_to_bytes20("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", vod._gcid));
  vod._video_type = 2;
  vod._callback = on_vod;
  ASSERT_EQ(fake_->kom_nubisk_get_vod_url(&vod, &action), 0);
  ASSERT_EQ(fake_->kom_nubisk_delay_task(3, 0, on_delay, &action), 0);
  ASSERT_EQ(fake_->kom_nubisk_delete_task(4, 0, on_delete, &action), 0);
  t_enb_screenshot_req shot{};
  shot._gcid_num = 1;
  // Borrows the 20 bytes already decoded into vod, so vod has to stay alive for this request.
  shot._gcids = vod._gcid;
  const std::string pictures = dir_.path();
  shot._file_path = pictures.c_str();
  shot._callback = on_shot;
  ASSERT_EQ(fake_->kom_nubisk_get_screenshot(&shot, &action), 0);
  fake_->drain();
  const std::string picture = dir_.file("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB.jpg");
  // The four answers come in the order of the calls. The picture is named after its gcid in
  // upper-case hex, inside the directory that was passed.
  EXPECT_EQ(seen_.copy(), (std::vector<std::string>{"vod 0 http://127.0.0.1/cloud/2", "delay 12",
                                                    "delete 0 0", "shot " + picture}));
  EXPECT_FALSE(nbtest::read_file(picture).empty());
  EXPECT_EQ(fake_->kom_nubisk_get_task_info(4, &info), KOM_ERR_NO_SUCH_TASK) << "deleted";

  ASSERT_EQ(fake_->kom_nubisk_logout(), 0);
  EXPECT_EQ(fake_->kom_nubisk_delete_task(3, 0, on_delete, &action), -1);
  // Sets the user again but no jump key, which changes the refusal from -1 to kErrNoJumpKey.
  ASSERT_EQ(fake_->kom_nubisk_set_user_info(10001, "demo", nullptr, 3, "S"), 0);
  EXPECT_EQ(fake_->kom_nubisk_delete_task(3, 0, on_delete, &action), fakekom::kErrNoJumpKey);
}

TEST_F(FakeKomTest, PageScansAnswerFromTheirCacheAndMarkCloudTasks) {
  log_in_to_the_cloud();
  const char* page = "http://127.0.0.1/page/links.html";
  fake_->hold_callbacks(true);
  u32 action = 0;
  ASSERT_EQ(fake_->kom_nubisk_get_downloadable_url_from_webpage(page, 3, on_scan, &action), 0);
  EXPECT_EQ(fake_->kom_nubisk_get_downloadable_url_from_webpage(page, 3, on_scan, &action),
            KOM_ERR_BUSY);
  fake_->hold_callbacks(false);
  fake_->drain();
  ASSERT_EQ(fake_->kom_nubisk_get_downloadable_url_from_webpage(page, 3, on_scan, &action), 0);
  // A repeated scan is answered from the cache: the action id is 0xFFFFFFFF instead of a new
  // number, yet the callback still comes.
  EXPECT_EQ(action, 0xFFFFFFFFu);
  fake_->drain();
  EXPECT_EQ(seen_.copy(), (std::vector<std::string>{"scan 1 4", "scan 4294967295 4"}));
  // 17 characters of prefix plus 1010 make a URL of 1027, which is refused in the return value.
  const std::string long_page = "http://127.0.0.1/" + std::string(1010, 'p');
  EXPECT_EQ(fake_->kom_nubisk_get_downloadable_url_from_webpage(long_page.c_str(), 0, on_scan,
                                                                &action),
            KOM_ERR_BAD_URL);
  u32 ids[8];
  u32 count = 8;
  ASSERT_EQ(fake_->kom_nubisk_get_downloadable_url_ids(page, ids, &count), 0);
  EXPECT_EQ(std::vector<u32>(ids, ids + count), (std::vector<u32>{1, 2, 3, 4}));
  t_enb_downloadable_url link{};
  ASSERT_EQ(fake_->kom_nubisk_get_downloadable_url_info(4, &link), 0);
  EXPECT_EQ(link._status, 2u) << "already a cloud task";
  ASSERT_EQ(fake_->kom_nubisk_get_downloadable_url_info(1, &link), 0);
  EXPECT_EQ(link._status, 0u);
  // The two URLs differ only in their extension, so that is what decides.
  EXPECT_EQ(fake_->kom_nubisk_is_url_downloadable("http://127.0.0.1/files/clip.mp4"), 1);
  EXPECT_EQ(fake_->kom_nubisk_is_url_downloadable("http://127.0.0.1/files/clip.txt"), 0);
}

// Callbacks released one at a time from both of the fake's threads while this thread calls.
TEST_F(FakeKomTest, ReleasesFromBothThreadsWhileTheMainThreadCalls) {
  ASSERT_EQ(fake_->kom_init_network(-1), 0);
  ASSERT_EQ(fake_->kom_set_task_state_changed_callback(on_state), 0);
  fake_->hold_callbacks(true);
  const u32 id = create("http://127.0.0.1/files/race.bin", "race.bin");
  constexpr int kRounds = 40;
  // A round queues one state callback and three HTTP events. The states alternate from paused, so
  // no round repeats the one before.
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(fake_->set_local_task_state(id, i % 2 ? KOM_TASK_RUNNING : KOM_TASK_PAUSED, i, i), 0);
    t_kom_http_get_para get{};
    get._url = "http://127.0.0.1/login/cookie";
    get._url_len = static_cast<u32>(std::strlen(get._url));
    get._callback = on_http;
    u32 handle = 0;
    ASSERT_EQ(fake_->kom_http_get(&get, &handle), 0);
  }
  std::atomic<bool> done{false};
  // Everything is queued before this thread starts, so the first false from release_one means the
  // queue is empty and the loop can end.
  std::thread releaser([&] {
    while (fake_->release_one()) {
    }
    done = true;
  });
  int calls = 0;
  while (!done) {
    char buffer[256] = "v";
    EXPECT_EQ(fake_->kom_settings_get_str_item("main.thread", buffer), 0);
    t_kom_task_info info{};
    EXPECT_EQ(fake_->kom_get_task_info(id, &info), 0);
    ++calls;
  }
  releaser.join();
  const auto events = seen_.copy();
  int states = 0, http = 0;
  // Whatever does not start with "state" counts as HTTP. The create adds one state to the 40
  // rounds, giving 41, and 40 requests of three events give 120.
  for (const std::string& e : events) (e.rfind("state", 0) == 0 ? states : http)++;
  EXPECT_EQ(states, kRounds + 1);
  EXPECT_EQ(http, kRounds * 3);
  // The last request was queued last, so its finish event must also be delivered last.
  EXPECT_EQ(events.back(), "http 5 0");
  // Proves that the main thread got at least one round of calls in before the releases ended.
  EXPECT_GT(calls, 0);
}

}  // namespace
