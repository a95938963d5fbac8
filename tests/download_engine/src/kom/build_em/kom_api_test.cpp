// The service API's door: start and stop, the common prologue (unloaded, critical error,
// argument checks), and posted calls across threads: many callers at once, calls made on the
// service and engine threads, a failing mailbox and a loop that dies with a call queued.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "common/ob_logger.h"
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"
#include "kom/build_em/kom_api.h"
#include "kom/em_asyn_frame/em_test.h"
#include "kom/em_common/em_engine.h"
#include "kom/em_common/em_post.h"
#include "kom/settings/em_settings.h"
#include "../kom_test_support.h"

namespace {

using komtest::eventually;
using komtest::run_on_service;
using komtest::Service;

// The buffer starts as an empty string, so there is a terminated string to return even if the call
// writes nothing into it.
std::string urgent_path() {
  char buffer[OB_URGENT_PATH_SIZE] = "";
  get_urgent_file_path(buffer, sizeof buffer);
  return buffer;
}

// The length is passed without the terminating null, as the limits in the table below count it.
int init_at(const std::string& path) { return kom_init(path.c_str(), static_cast<u32>(path.size())); }

// ---- start and stop ----

struct StartCase {
  const char* name;
  // Gets the case's fresh temporary directory, so each path is built from a directory that exists.
  std::function<std::string(const std::string& base)> path;  // "<null>" for a null pointer
  // Kept apart from the path so that a case can pass a length that disagrees with the text:
  // "length 0" gives 0 with a good directory, "empty text" gives 8 with an empty string.
  std::function<u32(const std::string& path)> length;
  int expected;
};

// For the "<null>" marker this gives 6, so the null pointer arrives with a plausible length and
// its refusal cannot be put down to a length of 0.
u32 full(const std::string& p) { return static_cast<u32>(p.size()); }

// Pins the limit from both sides: a path of 511 characters starts the service and one of 512 is
// refused. A path that is well formed but names no directory gets its own code, KOM_ERR_BAD_PATH.
TEST(KomStart, PathsAndLengthsTable) {
  const StartCase cases[] = {
      {"511 characters", [](const std::string& b) { return komtest::directory_of(b, 511); }, full, 0},
      {"512 characters", [](const std::string& b) { return komtest::directory_of(b, 512); }, full,
       KOM_ERR_INVALID_ARGUMENT},
      {"length 0", [](const std::string& b) { return b; }, [](const std::string&) { return 0u; },
       KOM_ERR_INVALID_ARGUMENT},
      {"empty text", [](const std::string&) { return std::string(); },
       [](const std::string&) { return 8u; }, KOM_ERR_INVALID_ARGUMENT},
      {"null", [](const std::string&) { return std::string("<null>"); }, full,
       KOM_ERR_INVALID_ARGUMENT},
      {"missing directory", [](const std::string& b) { return b + "/missing"; }, full,
       KOM_ERR_BAD_PATH},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    nbtest::TempDir base;
    const std::string path = c.path(base.path());
    // A std::string cannot hold a null pointer, so the marker text stands for it and is turned
    // into nullptr just before the call.
    const bool null_path = path == "<null>";
    EXPECT_EQ(kom_init(null_path ? nullptr : path.c_str(), c.length(path)), c.expected);
    // A start that succeeded has to be undone here, or the next case would be answered
    // KOM_ERR_ALREADY_INIT instead of the code it tests.
    if (c.expected == 0) {
      EXPECT_EQ(kom_uninit(), 0);
    } else {
      EXPECT_EQ(ko_os_is_initialized(), 0) << "the platform library is left as it was";
    }
  }
}

// Walks one process through the whole cycle: stop without a start, start, second start, stop,
// second stop, then a new start in the same directory. The refused second start must leave the
// running service alone, which the successful stop after it shows.
TEST(KomStart, TwiceUnloadedAndAgain) {
  nbtest::TempDir dir;
  EXPECT_EQ(kom_uninit(), -1);
  ASSERT_EQ(init_at(dir.path()), 0);
  EXPECT_EQ(ko_os_is_initialized(), 1);
  EXPECT_EQ(init_at(dir.path()), KOM_ERR_ALREADY_INIT);
  EXPECT_EQ(kom_uninit(), 0);
  EXPECT_EQ(ko_os_is_initialized(), 0) << "kom_init started it, kom_uninit stops it";
  EXPECT_EQ(kom_uninit(), -1);
  ASSERT_EQ(init_at(dir.path()), 0);
  EXPECT_EQ(kom_get_network_status(), 0);
  EXPECT_EQ(kom_uninit(), 0);
}

// Both spellings of the directory must lead to the same file, so a final slash in the argument may
// not turn into a double slash in front of tmp.
TEST(KomStart, LogConfigurationLiesInTmpWithOrWithoutAFinalSlash) {
  for (const char* tail : {"", "/"}) {
    nbtest::TempDir dir;
    ASSERT_EQ(init_at(dir.path() + tail), 0);
    EXPECT_EQ(urgent_path(), dir.path() + "/tmp/de_urgent_file.txt") << "tail '" << tail << "'";
    EXPECT_EQ(kom_uninit(), 0);
  }
}

const char* old_engine_version() { return "1.3.2.9"; }

// Copies the real engine's function table and replaces the version entry alone, so the refusal can
// come from nothing but the reported version. The platform library must be down again after the
// refused start.
TEST(KomStart, TooOldAnEngineIsRefused) {
  em_engine_ops ops = *em_real_engine();
  ops.get_version = old_engine_version;
  // The table is a local of this test, so it must not stay installed after the end. The checks up
  // to the reset are EXPECT, not ASSERT, so that a failed one still reaches it.
  em_set_engine(&ops);
  nbtest::TempDir dir;
  EXPECT_EQ(init_at(dir.path()), KOM_ERR_ENGINE_TOO_OLD);
  EXPECT_EQ(ko_os_is_initialized(), 0);
  em_set_engine(nullptr);
}

TEST(KomStart, ReporterRefusingALongPathIsLoggedAndTheStartGoesOn) {
  // The platform library is up already (its urgent log elsewhere), so the 500-character path
  // only has to serve the service.
  nbtest::TempDir logs;
  // Started by the test itself, which therefore owns it: the service finds the library running,
  // must leave it running when it stops, and the test shuts it down on the last line.
  ASSERT_EQ(ko_os_init(logs.file("log.conf").c_str()), 0);
  nbtest::TempDir base;
  // 500 characters lie within the 511 that kom_init accepts, so the start gets past the path check
  // and as far as the reporter.
  const std::string path = komtest::directory_of(base.path(), 500);
  ASSERT_EQ(init_at(path), 0);
  // The reporter's failure does not show in kom_init's answer, which is 0; the urgent log is the
  // place where it can be seen.
  EXPECT_NE(nbtest::read_file(logs.file("de_urgent_file.txt")).find("reporter_init:-1"),
            std::string::npos);
  EXPECT_EQ(kom_uninit(), 0);
  EXPECT_EQ(ko_os_is_initialized(), 1) << "not started by the service, not stopped by it";
  ko_os_uninit();
}

// The name returned is not always the constant the caller wrote: KOM_ERR_INVALID_ARGUMENT comes
// back as OB_ERR_INVALID_ARGUMENT. A code that is not known still gets the name "UNKNOWN" and a
// text that is not null, so callers can print both unchecked.
TEST(KomErrors, EveryCodeHasANameAndAText) {
  struct {
    int code;
    const char* name;
  } const cases[] = {
      {KOM_ERR_BAD_PATH, "KOM_ERR_BAD_PATH"},
      {KOM_ERR_BUSY, "KOM_ERR_BUSY"},
      {EM_SETTINGS_ERR_NOTHING_TO_SAVE, "EM_SETTINGS_ERR_NOTHING_TO_SAVE"},
      {KOM_ERR_INVALID_ARGUMENT, "OB_ERR_INVALID_ARGUMENT"},
      {KOM_ERR_ALREADY_INIT, "AF_ERR_ALREADY_STARTED"},
      {KO_ERR_INVALID_TASK_ID, "TM_ERR_NO_SUCH_TASK"},
      {123456789, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(kom_error_name(c.code), c.name) << c.code;
    EXPECT_NE(kom_error_text(c.code), nullptr);
  }
}

// ---- the prologue ----

// One call of each shape, with arguments that pass every check; the answer as a number.
struct CallCase {
  // An opening bracket in the name has a meaning: it marks the calls that answer a pointer or a
  // count, and the critical error test picks its expected value by it.
  const char* name;
  std::function<long long()> call;
};

// The records are static because the lambdas use them after this function has returned; as plain
// locals they would be gone by then. They are shared by all the cases and by every later call of
// this function, so no case may rely on what it finds in them.
std::vector<CallCase> every_call_shape() {
  static t_kom_task_info info;
  static t_kom_running_status status;
  static t_kom_create_task create;
  static t_kom_server_resource resource;
  static t_kom_ed2k_url_info ed2k;
  static t_kom_magnet_info magnet;
  static t_kom_seed_info* seed;
  static tagKOM_MEMBER_INFO member;
  static t_enb_task_info cloud_task;
  static t_enb_task_list_req list_req;
  static u32 ids[4];
  static u64 ids64[4];
  static u32 id;
  static u32 count;
  static u64 space;
  static char buffer[256];
  static t_kom_http_get_para get;
  get._url = "http://127.0.0.1/a";
  get._url_len = 18;
  get._callback = [](t_ko_http_event*) -> s32 { return 0; };
  // Without captures the lambda converts to the plain function pointer that the API takes.
  auto cb = [](u32, const t_kom_task_info*, s32) -> s32 { return 0; };
  return {
      {"init_network", [] { return kom_init_network(-1); }},
      {"set_default_encoding_mode", [] { return kom_set_default_encoding_mode(2); }},
      {"set_task_state_changed_callback", [cb] { return kom_set_task_state_changed_callback(cb); }},
      {"set_download_limit_speed", [] { return kom_set_download_limit_speed(-1); }},
      {"set_task_auto_start", [] { return kom_set_task_auto_start(1); }},
      {"set_ui_version", [] { return kom_set_ui_version("1.0", 1, 2); }},
      {"http_report", [] { return kom_http_report(std::string(40, 'q').c_str(), 40); }},
      {"settings_set_str_item", [] { return kom_settings_set_str_item("a.b", "c"); }},
      {"settings_get_int_item", [] {
         s32 v = 0;
         return kom_settings_get_int_item("a.b", &v);
       }},
      {"create_task", [] { return kom_create_task(&create, &id); }},
      {"resume_task", [] { return kom_resume_task(1); }},
      {"pause_task", [] { return kom_pause_task(1); }},
      {"destroy_task", [] { return kom_destroy_task(1, 0); }},
      {"get_task_info", [] { return kom_get_task_info(1, &info); }},
      {"get_task_info of a streaming id", [] { return kom_get_task_info(0xA0000001u, &info); }},
      {"get_task_running_status", [] { return kom_get_task_running_status(1, &status); }},
      {"get_task_user_data", [] {
         count = 4;
         return kom_get_task_user_data(1, buffer, &count);
       }},
      {"get_local_task_id_by_state", [] {
         // Set to the size of ids before the call, and set afresh in each case because the call
         // gets its address and may change it.
         count = 4;
         return kom_get_local_task_id_by_state(KOM_TASK_WAITING, ids, &count);
       }},
      {"get_all_task_ids", [] {
         count = 4;
         return kom_get_all_task_ids(ids, &count);
       }},
      {"add_server_resource", [] { return kom_add_server_resource(1, &resource); }},
      {"open_tree", [] {
         s32 tree = 0;
         return kom_open_tree("tree.cof", 1, &tree);
       }},
      {"create_node", [] { return kom_create_node(-1, 1, "n", 1, nullptr, 0, &id); }},
      {"get_node_children", [] {
         count = 4;
         return kom_get_node_children(-1, 1, ids, &count);
       }},
      {"extract_ed2k_url", [] { return kom_extract_ed2k_url("ed2k://|file|a|1|0|/", &ed2k); }},
      {"parse_magnet_url", [] { return kom_parse_magnet_url("magnet:?xt=urn:btih:", &magnet); }},
      {"release_torrent_seed_info", [] {
         // Static because the shared pointer seed keeps its address after the lambda has returned.
         static t_kom_seed_info s;
         seed = &s;
         return kom_release_torrent_seed_info(seed);
       }},
      {"http_get", [] { return kom_http_get(&get, &id); }},
      {"nubisk_set_user_info", [] { return kom_nubisk_set_user_info(7, "n", "", 1, "s"); }},
      {"nubisk_get_task_list", [] { return kom_nubisk_get_task_list(&list_req, &id); }},
      {"nubisk_get_task_ids_by_state", [] {
         count = 4;
         return kom_nubisk_get_task_ids_by_state(0, ids64, &count);
       }},
      {"nubisk_get_task_info", [] { return kom_nubisk_get_task_info(7, &cloud_task); }},
      {"nubisk_get_space", [] { return kom_nubisk_get_space(&space, &space); }},
      {"nubisk_logout", [] { return kom_nubisk_logout(); }},
      {"member_login", [] { return kom_member_login("u", "p"); }},
      {"member_get_info", [] { return kom_member_get_info(&member); }},
      // The calls that answer a pointer or a count answer null or 0 instead.
      {"get_network_status (0)", [] { return kom_get_network_status() == 0 ? -1 : 99; }},
      {"get_task_tcid (null)", [] { return kom_get_task_tcid(1) == nullptr ? -1 : 99; }},
      {"get_node_name (null)", [] { return kom_get_node_name(-1, 2) == nullptr ? -1 : 99; }},
      {"get_all_task_need_space (0)", [] { return kom_get_all_task_need_space() == 0 ? -1 : 99; }},
      {"find_first_node (0)", [] { return kom_find_first_node_by_name(-1, 1, "n", 1) == 0 ? -1 : 99; }},
      {"nubisk_get_cookie (null)", [] { return kom_nubisk_get_cookie() == nullptr ? -1 : 99; }},
  };
}

// A plain TEST without the fixture, so no service is running here. The calls that answer a pointer
// or a count have already been folded to -1 for null or 0 and to 99 for anything else, which lets
// one comparison serve the whole list.
TEST(KomUnloaded, EveryCallAnswersMinusOne) {
  for (const CallCase& c : every_call_shape()) EXPECT_EQ(c.call(), -1) << c.name;
  // These work without the service.
  EXPECT_EQ(kom_nubisk_is_url_downloadable("http://a/"), 0);
  // The header is zeroed and only the status filled in, so the text "200" must have been made from
  // the number 200.
  t_ko_http_resp_header header{};
  header._status_code = 200;
  EXPECT_STREQ(kom_get_http_header_value(&header, KOM_HTTP_HEADER_STATUS), "200");
}

class KomService : public Service {
 protected:
  void TearDown() override {
    // A critical error stays set until it is cleared, so it is cleared before the base class tears
    // down and cannot reach the next test.
    em_set_critical_error(0);
    Service::TearDown();
  }
};

// Once set, the error is the answer to every call shape, and the calls are not expected to clear
// it. Where both a bad argument and the error apply, the outcome depends on which check the
// function makes first, and the end of the test pins that order for three functions.
TEST_F(KomService, EveryCallAnswersTheCriticalErrorOnceSet) {
  em_set_critical_error(5555);
  for (const CallCase& c : every_call_shape()) {
    const long long answer = c.call();
    // For example "get_network_status (0)" must give -1, since that call has no way to return
    // 5555, while "resume_task" must give 5555 itself.
    if (std::string(c.name).find('(') != std::string::npos)
      EXPECT_EQ(answer, -1) << c.name;
    else
      EXPECT_EQ(answer, 5555) << c.name;
  }
  // The generic error reaches the caller as -1, the same number that a service which is not
  // running gives.
  em_set_critical_error(OB_ERR_GENERIC);
  EXPECT_EQ(kom_resume_task(1), -1);
  EXPECT_EQ(kom_settings_set_int_item("a.b", 1), -1);
  // The calls that check their arguments first answer 1624 for a bad one even now; the others
  // answer the critical error.
  u32 id = 0;
  em_set_critical_error(5555);
  EXPECT_EQ(kom_create_task(nullptr, &id), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(kom_member_login(nullptr, "p"), KOM_ERR_INVALID_ARGUMENT);
  // An id of 0 is a bad argument, and the table below gets KOM_ERR_INVALID_ARGUMENT for it; here
  // the error wins because this function looks at it first.
  EXPECT_EQ(kom_resume_task(0), 5555);
}

// The service runs and no critical error is set, so the argument check is what answers. Each case
// is meant to have one thing wrong, with the other arguments good, so that a failure points at a
// single check.
TEST_F(KomService, ArgumentChecksTable) {
  t_kom_task_info info{};
  t_kom_running_status status{};
  u32 id = 0, count = 0;
  u32 ids[2];
  char buffer[256] = "";
  s32 value = 0;
  t_kom_http_get_para get{};
  get._url = "http://a";  // 8 characters
  get._url_len = 8;
  get._callback = [](t_ko_http_event*) -> s32 { return 0; };
  // The URL is the 18-character one that passes, which leaves the missing callback as the reason
  // for the refusal; the record above is the reverse, a good callback with a URL that is too
  // short.
  t_kom_http_get_para no_callback{};
  no_callback._url = "http://127.0.0.1/a";
  no_callback._url_len = 18;
  const std::string dir = dir_.path();
  // One of the refused lengths; the list of good calls above uses a report of 40 characters.
  const std::string q35(35, 'q');
  const CallCase cases[] = {
      {"download limit 0", [] { return kom_set_download_limit_speed(0); }},
      {"report of 35 characters", [&] { return kom_http_report(q35.c_str(), 35); }},
      {"report null", [] { return kom_http_report(nullptr, 40); }},
      {"download path null", [] { return kom_set_download_path(nullptr, 5); }},
      {"download path length 0", [&] { return kom_set_download_path(dir.c_str(), 0); }},
      {"download path length 512", [&] { return kom_set_download_path(dir.c_str(), 512); }},
      {"vod cache path length 0", [&] { return kom_set_vod_cache_path(dir.c_str(), 0); }},
      {"null task-state callback", [] { return kom_set_task_state_changed_callback(nullptr); }},
      {"empty ui version", [] { return kom_set_ui_version("", 1, 1); }},
      {"null ui version", [] { return kom_set_ui_version(nullptr, 1, 1); }},
      {"settings null key", [&] { return kom_settings_get_str_item(nullptr, buffer); }},
      {"settings null value", [] { return kom_settings_set_str_item("a", nullptr); }},
      {"settings null int", [] { return kom_settings_get_int_item("a", nullptr); }},
      {"settings null int key", [&] { return kom_settings_get_int_item(nullptr, &value); }},
      {"create null parameters", [&] { return kom_create_task(nullptr, &id); }},
      {"resume id 0", [] { return kom_resume_task(0); }},
      {"pause id 0", [] { return kom_pause_task(0); }},
      {"destroy id 0", [] { return kom_destroy_task(0, 1); }},
      {"info id 0", [&] { return kom_get_task_info(0, &info); }},
      {"info null record", [] { return kom_get_task_info(1, nullptr); }},
      {"running status id 0", [&] { return kom_get_task_running_status(0, &status); }},
      {"user data null length", [&] { return kom_get_task_user_data(1, buffer, nullptr); }},
      {"ids by state null count", [&] { return kom_get_local_task_id_by_state(KOM_TASK_RUNNING, ids, nullptr); }},
      {"all ids null count", [&] { return kom_get_all_task_ids(ids, nullptr); }},
      {"server resource null", [] { return kom_add_server_resource(1, nullptr); }},
      {"open tree empty path", [&] {
         s32 tree = 0;
         return kom_open_tree("", 1, &tree);
       }},
      {"tree id not negative", [&] { return kom_create_node(1, 1, "n", 1, nullptr, 0, &id); }},
      {"node parent 0", [&] { return kom_create_node(-1, 0, "n", 1, nullptr, 0, &id); }},
      {"delete node 1", [] { return kom_delete_node(-1, 1); }},
      {"delete the root", [] { return kom_delete_node(-2, static_cast<u32>(-2)); }},
      {"parent of a node itself", [] { return kom_set_node_parent(-1, 3, 3); }},
      {"move up 0 steps", [] { return kom_node_move_up(-1, 3, 0); }},
      {"children null count", [&] { return kom_get_node_children(-1, 1, ids, nullptr); }},
      {"seed path missing", [&] {
         t_kom_seed_info* seed = nullptr;
         return kom_get_torrent_seed_info((dir + "/none.torrent").c_str(), 0, &seed);
       }},
      {"seed path of 1,016 characters", [&] {
         // The slash and 1,015 letters make 1,016 characters.
         t_kom_seed_info* seed = nullptr;
         return kom_get_torrent_seed_info(("/" + std::string(1015, 's')).c_str(), 0, &seed);
       }},
      {"ed2k null record", [] { return kom_extract_ed2k_url("ed2k://", nullptr); }},
      {"magnet empty", [] {
         t_kom_magnet_info m;
         return kom_parse_magnet_url("", &m);
       }},
      {"http get URL of 8 characters", [&] { return kom_http_get(&get, &id); }},
      {"http get without callback", [&] { return kom_http_get(&no_callback, &id); }},
      {"cloud user id 0", [] { return kom_nubisk_set_user_info(0, "n", "", 1, "s"); }},
      {"cloud task id 0", [] {
         t_enb_task_info t;
         return kom_nubisk_get_task_info(0, &t);
       }},
      {"cloud delete without callback", [&] { return kom_nubisk_delete_task(5, 1, nullptr, &id); }},
      {"jumpkey length 0", [] { return kom_nubisk_set_jumpkey("k", 0); }},
      {"page URL of 8 characters", [&] {
         return kom_nubisk_get_downloadable_url_from_webpage("http://a", 0, nullptr, &id);
       }},
      {"member callback null", [] { return kom_member_set_callback_func(nullptr); }},
      {"member get info null", [] { return kom_member_get_info(nullptr); }},
  };
  for (const CallCase& c : cases) EXPECT_EQ(c.call(), KOM_ERR_INVALID_ARGUMENT) << c.name;
  (void)count;
  // "/missing" adds 8 characters to the directory's length. The path passes the argument checks
  // and fails for lack of a directory, so it has its own code and cannot stand in the table.
  EXPECT_EQ(kom_set_download_path((dir + "/missing").c_str(), static_cast<u32>(dir.size() + 8)),
            KOM_ERR_BAD_PATH);
}

// The seed parser runs on the service thread, and its default mode follows the encoding mode.
TEST_F(KomService, ATorrentSeedIsReadInTheDefaultEncodingMode) {
  const std::string path = dir_.file("s.torrent");
  // The same two characters in both encodings: 4 bytes in GBK, 6 bytes in UTF-8.
  const std::string gbk = "\xC4\xE3\xBA\xC3", utf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";
  // In bencoding the number before a colon counts bytes, so the name's prefix is 4 for the GBK
  // form. The length of 7 is the file size checked further down.
  ASSERT_TRUE(nbtest::write_file(path, "d4:infod6:lengthi7e4:name4:" + gbk +
                                           "12:piece lengthi16384eee"));
  // Mode 1 must hand the title over with the bytes of the file, mode 2 must convert it to UTF-8.
  for (const auto& [mode, title] : {std::pair<s32, std::string>{1, gbk}, {2, utf8}}) {
    ASSERT_EQ(kom_set_default_encoding_mode(mode), 0);
    t_kom_seed_info* seed = nullptr;
    ASSERT_TRUE(eventually([&] {
      // A try that succeeded with the wrong title still left a record behind. It is released
      // before the next try, so that just the last one is held when the loop ends, and the test
      // releases that one below.
      if (seed != nullptr) kom_release_torrent_seed_info(seed);
      seed = nullptr;
      // The order matters: the title is read only after the call has answered 0 and filled in the
      // pointer.
      return kom_get_torrent_seed_info(path.c_str(), 5, &seed) == 0 &&
             std::string(seed->_title, seed->_title_len) == title;
    })) << mode;
    EXPECT_EQ(seed->_files[0]._file_size, 7u);
    EXPECT_EQ(kom_release_torrent_seed_info(seed), 0);
  }
}

TEST_F(KomService, SettingsRunOnTheCallersThread) {
  ASSERT_EQ(kom_settings_set_str_item("ui.app.paopaomode", "1"), 0);
  // Filled with other text first, so that finding "1" afterwards shows that the call wrote it.
  char buffer[256] = "zz";
  ASSERT_EQ(kom_settings_get_str_item("ui.app.paopaomode", buffer), 0);
  EXPECT_STREQ(buffer, "1");
  // The key does not exist yet, so the value passed in acts as the default: it comes back
  // unchanged and is also written to kom.cfg, which means that a read can add a line to the file.
  s32 value = 42;
  ASSERT_EQ(kom_settings_get_int_item("ui.user.new", &value), 0);
  EXPECT_EQ(value, 42);
  EXPECT_NE(nbtest::read_file(dir_.file("kom.cfg")).find("ui.user.new=42\n"), std::string::npos);
}

// ---- posted calls across threads ----

struct EchoPara {
  // Must stay the first member: post_echo passes the address of the head, and echo casts the
  // pointer it receives back to the whole record, which is right only while the two addresses are
  // equal.
  em_post_para _head;
  u32 _in;
};

// Stores its result through the head, from which the waiting caller gets it; the input is returned
// unchanged so that each answer can be matched to its call.
s32 echo(void* para) {
  auto* p = static_cast<EchoPara*>(para);
  return em_post_answer(&p->_head, static_cast<s32>(p->_in));
}

// The record lives on this stack frame, which works because the caller waits in em_post_function
// until the answer is there.
s32 post_echo(u32 value) {
  EchoPara para{};
  para._in = value;
  return em_post_function(echo, &para._head);
}

// Each call's value is unique: thread 0 sends 1 to 200, thread 1 sends 1001 to 1200, and call 50
// of thread 3 sends 3050. An answer delivered to the wrong caller therefore shows up as a wrong
// number.
TEST_F(KomService, EightThreadsCallingAtOnceGetTheirOwnResults) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (u32 t = 0; t < 8; ++t) {
    callers.emplace_back([t, &wrong] {
      for (u32 i = 1; i <= 200; ++i) {
        if (post_echo(t * 1000 + i) != static_cast<s32>(t * 1000 + i)) ++wrong;
        // Every 50th round mixes in another kind of call, four per thread, so that the echoes also
        // compete with a different posted function.
        if (i % 50 == 0 && kom_get_network_status() != 0) ++wrong;
      }
    });
  }
  // All threads are joined before the count is read, and before the counter they refer to goes out
  // of scope.
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong, 0);
}

// A posted call waits for the service thread, so one made on that thread would wait for itself; it
// has to be turned away at once. The engine thread gets the same answer.
TEST_F(KomService, CallsFromTheServiceAndTheEngineThreadAnswerBusyAtOnce) {
  s32 on_service = 0;
  // Starts at a value that is not expected, so that the 0 checked below must have come from the
  // call; this function has no error code to return and answers 0 when it is refused.
  int status = -5;
  ASSERT_TRUE(run_on_service([&] {
    on_service = post_echo(1);
    status = kom_get_network_status();
  }));
  EXPECT_EQ(on_service, KOM_ERR_BUSY);
  EXPECT_EQ(status, 0);
  // The engine loop alone, without its modules, is enough to be the engine thread.
  ASSERT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
  s32 on_engine = 0;
  // EXPECT and not ASSERT, so that the engine loop is stopped even if the call did not run.
  EXPECT_TRUE(nbtest::run_on_loop([&] { on_engine = post_echo(2); }, 10));
  stop_asyn_frame();
  EXPECT_EQ(on_engine, KOM_ERR_BUSY);
  EXPECT_NE(urgent_log().find("WARNNING:em_post_function:KOM_BUSY:0x"), std::string::npos);
  EXPECT_EQ(post_echo(3), 3) << "the lock is free for the next caller";
}

// The injected error comes back as it is and applies to one post only. The echo that follows shows
// that the failed call gave up whatever it held, since otherwise the next caller could not get
// through.
TEST_F(KomService, AfterAFailedPostTheNextCallSucceeds) {
  em_test_fail_next_post(4242);
  EXPECT_EQ(post_echo(1), 4242);
  EXPECT_EQ(post_echo(2), 2);
  em_test_fail_next_post(OB_ERR_GENERIC);
  // The status call uses up the injected failure and answers its neutral 0, which is why the echo
  // after it goes through.
  EXPECT_EQ(kom_get_network_status(), 0);
  EXPECT_EQ(post_echo(3), 3);
}

using Holder = nbtest::LoopHolder;  // holds the service thread until released

// Forces one exact order: the service thread is held, a call is queued behind it, the loop error
// is set, and only then is the thread let go. The loop thus meets its error with a call still
// waiting, and that caller must be answered instead of waiting for ever.
TEST_F(KomService, CallQueuedAsTheLoopFailsAnswersTheCriticalError) {
  Holder holder;
  ASSERT_EQ(em_post_message_from_other_thread(Holder::hold, &holder), 0);
  // Waits until the holding function runs and so has left the mailbox; the count of 1 below then
  // means the echo and not the holder.
  ASSERT_TRUE(eventually([&] { return holder.inside.load(); }));
  std::atomic<s32> answer{0};
  std::thread caller([&] { answer = post_echo(9); });
  // The error may be injected only after the call is in the mailbox; earlier, the caller could
  // meet the error at the door and the queued case would not be tested.
  ASSERT_TRUE(eventually([] {
    em_asyn_frame_stats st;
    em_get_asyn_frame_stats(&st);
    return st.mailbox_queued == 1;
  }));
  em_test_inject_loop_error(777);
  holder.gate.set_value();
  // Returns only if the queued call was answered, so a caller left waiting would show as a hang
  // here.
  caller.join();
  EXPECT_EQ(answer, 777);
  // The error outlasts the call that was queued: a new one is answered with the same 777 until the
  // tear-down clears it.
  EXPECT_EQ(kom_resume_task(1), 777);
  EXPECT_NE(urgent_log().find("em_set_critical_error:777"), std::string::npos);
}

}  // namespace
