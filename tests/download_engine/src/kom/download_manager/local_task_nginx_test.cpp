// Local tasks on the real engine against nginx on 127.0.0.1: downloads that end as successes with
// the source's bytes and no resume files, a cookie from the user data that a location requires,
// a pause that continues from the ".bv" file, and the tasks of a service that stopped half-way
// continuing after the next start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bt_download/bt_define.h"
#include "common/ob_settings.h"
#include "interface/ob_fs.h"
#include "interface/ob_network.h"
#include "kom/build_em/kom_api.h"
#include "kom/download_manager/download_task_interface.h"
#include "nb_ftp.h"
#include "nb_nginx.h"
#include "res_query/res_query_test.h"
#include "../kom_test_support.h"
#include "../../bt_download/bt_swarm.h"

namespace {

// A task's parameters carry bare pointers, so the texts behind them are held here until the
// process ends. A deque's emplace_back leaves earlier elements where they are, so references
// already handed out stay valid; a vector could move them. Equal texts are stored again, not
// shared.
const std::string& kept(const std::string& text) {
  static std::deque<std::string> texts;
  return texts.emplace_back(text);
}

// mt19937 is seeded explicitly, so the same n and seed give the same bytes on each run. Different
// seeds let a comparison notice content that landed in the wrong file.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Guards g_told, which on_state fills while the service runs and the tests read. It is global
// because the callback is a plain function, and so it outlives a single test.
std::mutex g_told_lock;
std::vector<std::pair<u32, u32>> g_told;
// Copies the id and the state while the call lasts, and keeps no pointer to info.
s32 on_state(u32 id, const t_kom_task_info* info, s32) {
  std::lock_guard<std::mutex> hold(g_told_lock);
  g_told.emplace_back(id, info->_state);
  return 0;
}

// Gives each test its own folder and its own nginx. A test calls start() itself, because the
// settings differ, and may call stop() and start() again: the folder and nginx stay up in between,
// so the second service finds what the first one left.
class NginxTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test's body, yet TearDown still runs. It copes because
    // started_ is still false then, and stop() leaves kom_uninit out.
    ASSERT_TRUE(nbtest::Nginx::installed());
    ASSERT_TRUE(nginx_.up());
    res_query_test_seam(1);
    ::mkdir(dir_.file("tmp").c_str(), 0755);
    ::mkdir(dl().c_str(), 0755);
    // Empties what an earlier test of the same process recorded, or its entries could be counted
    // for a task with the same id.
    std::lock_guard<std::mutex> hold(g_told_lock);
    g_told.clear();
  }
  void TearDown() override {
    stop();
    ob_test_reset_interfaces();
    ob_uninit_network();
    res_query_test_seam(0);
  }
  void start(bool auto_start, const std::string& more_settings = "") {
    // The stream is a temporary, so the file is written and closed before the service starts on
    // the next line. Opening it truncates, so a restart replaces the earlier settings instead of
    // adding to them.
    std::ofstream(dir_.file("kom.cfg")) << "system.task_auto_start=" << (auto_start ? 1 : 0) << "\n"
                                        << more_settings;
    ASSERT_EQ(komtest::start_service_on_loopback(dir_.path()), 0);
    // Set as soon as the service is up and not at the end: if a later ASSERT leaves start() early,
    // stop() still shuts the service down.
    started_ = true;
    // Read by the engine's torrent module when the engine starts.
    settings_set_bool_item("bt.enable_bt_download", torrents_off_ ? 0 : 1);
    // A torrent task starts the DHT, which keeps its table in a file of the test's.
    settings_set_str_item("dk_setting._dht_cfg_path", dir_.file("dht.cfg").c_str());
    ASSERT_EQ(kom_set_task_state_changed_callback(on_state), 0);
    ASSERT_EQ(kom_init_network(-1), 0);
  }
  // May be called repeatedly: tests call it themselves and TearDown calls it again, and the flag
  // limits kom_uninit to one call for each successful start.
  void stop() {
    if (started_) kom_uninit();
    started_ = false;
    ob_uninit_network();
  }
  std::string dl() const { return dir_.file("dl"); }
  // The file can be reached under /files/ and also under /cookie/, because that location is an
  // alias of the same folder. A failed write is recorded, but the URL is still returned.
  std::string serve(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(nbtest::write_file(nginx_.www("files/" + name), bytes));
    return nginx_.url("/files/" + name);
  }
  // The struct starts zeroed, so without user data its pointer stays null and its length 0.
  // Lengths come from size(), so zero bytes inside the user data count as well. When creation
  // fails, the failure is recorded and the test goes on.
  u32 create(const std::string& url, const std::string& user_data = "") {
    t_kom_create_task p{};
    p._type = KOM_TASK_TYPE_URL;
    p._url = kept(url).c_str();
    p._url_len = static_cast<u32>(url.size());
    p._path = kept(dl()).c_str();
    p._path_len = static_cast<u32>(dl().size());
    if (!user_data.empty()) {
      p._user_data = kept(user_data).data();
      p._user_data_len = static_cast<u32>(user_data.size());
    }
    u32 id = 0;
    EXPECT_EQ(kom_create_task(&p, &id), 0) << url;
    return id;
  }
  // The call's result is not looked at: the struct starts zeroed, so whatever the service doesn't
  // fill in reads as 0.
  t_kom_task_info info(u32 id) {
    t_kom_task_info i{};
    kom_get_task_info(id, &i);
    return i;
  }
  // Waits for exactly this state. A task that ends in another one doesn't cut the wait short,
  // which is why callers print the state or the failure code.
  bool ends_as(u32 id, u32 state) {
    return komtest::within_a_minute([&] { return info(id)._state == state; });
  }
  // Call it once the task has succeeded. create() passes a folder and no file name, so the name is
  // taken from the task's info.
  void expect_copy(u32 id, const std::string& bytes) {
    const t_kom_task_info i = info(id);
    const std::string file = dl() + "/" + i._file_name;
    EXPECT_EQ(nbtest::read_file(file), bytes) << file;
    EXPECT_FALSE(ob_file_exist((file + ".bv").c_str()));
    EXPECT_FALSE(ob_file_exist((file + ".bv.cfg").c_str()));
  }

  // What the tasks show, for a failure's message.
  std::string progress(const std::vector<u32>& ids) {
    std::string out;
    for (u32 id : ids) {
      t_kom_running_status s{};
      // The result is printed too, since a refused query leaves the sizes at 0, which would
      // otherwise look like a task without progress.
      const int r = kom_get_task_running_status(id, &s);
      const t_kom_task_info i = info(id);
      out += "task " + std::to_string(id) + ": state " + std::to_string(i._state) + " code " +
             std::to_string(i._failed_code) + " status " + std::to_string(r) + " bytes " +
             std::to_string(s._downloaded_size) + "/" + std::to_string(s._file_size) + " speed " +
             std::to_string(s._download_speed) + "\n";
    }
    return out;
  }

  nbtest::TempDir dir_;
  bool started_ = false;
  // Read in start(), so a test has to set it before that call.
  bool torrents_off_ = false;
  // The cookie pattern has no anchors: a Cookie header containing "k=v" anywhere passes, and a
  // request without one gets 403.
  nbtest::Nginx nginx_{nbtest::NginxOptions{
      "128k", "location /cookie/ { alias @ROOT@/files/; if ($http_cookie !~ \"k=v\") { return 403; } }"}};
};

TEST_F(NginxTasks, DownloadsEndAsSuccessesWithTheSourceBytes) {
  start(true);
  std::vector<std::string> sources;
  std::vector<u32> ids;
  for (int k = 0; k < 4; ++k) {
    // Each file has a size and a seed of its own: k = 0 gives 300000 bytes from seed 1, k = 3
    // gives 303000 bytes from seed 4.
    sources.push_back(random_bytes(300000 + 1000 * k, k + 1));
    ids.push_back(create(serve("s" + std::to_string(k) + ".bin", sources.back())));
  }
  // The location answers 403 without the cookie that the user data carries.
  const std::string secret = random_bytes(200000, 99);
  serve("secret.bin", secret);
  // The header line is 13 bytes, so the item is 13 + 1547 = 1560 bytes long. Building the padding
  // by count keeps its zero bytes, and create() passes the full size.
  const std::string item = std::string("Cookie: k=v\r\n") + std::string(1547, '\0');
  const u32 cookie_task = create(nginx_.url("/cookie/secret.bin"), item);
  for (size_t k = 0; k < ids.size(); ++k) {
    ASSERT_TRUE(ends_as(ids[k], KOM_TASK_SUCCESS)) << k << " state " << info(ids[k])._state << " code "
                                                   << info(ids[k])._failed_code;
    expect_copy(ids[k], sources[k]);
  }
  ASSERT_TRUE(ends_as(cookie_task, KOM_TASK_SUCCESS)) << info(cookie_task)._failed_code;
  expect_copy(cookie_task, secret);
  // A finished task still answers kom_get_task_info, as the checks above rely on, but no longer
  // has a running status.
  t_kom_running_status s{};
  EXPECT_EQ(kom_get_task_running_status(ids[0], &s), KOM_ERR_NO_SUCH_TASK) << "it runs no more";
  std::lock_guard<std::mutex> hold(g_told_lock);
  for (u32 id : ids) {
    size_t told = 0;
    // Adds 1 for each matching entry, so a success that was never reported and one reported twice
    // both fail the check for exactly 1.
    for (auto& [who, state] : g_told) told += who == id && state == KOM_TASK_SUCCESS;
    EXPECT_EQ(told, 1u) << id;
  }
}

TEST_F(NginxTasks, APausedTaskContinuesFromItsResumeFile) {
  start(true);
  const std::string source = random_bytes(3 << 20, 7);
  const u32 id = create(serve("big.bin", source));
  // The pause must hit a task in the middle: past 300000 bytes there is something to continue
  // from, and most of the 3,145,728 bytes are still to come.
  ASSERT_TRUE(komtest::within_a_minute([&] {
    t_kom_running_status s{};
    return kom_get_task_running_status(id, &s) == 0 && s._downloaded_size > 300000;
  }));
  ASSERT_EQ(kom_pause_task(id), 0);
  ASSERT_TRUE(ends_as(id, KOM_TASK_PAUSED));
  // A task that is already paused refuses a second pause with an error, and the resume below still
  // works after it.
  EXPECT_EQ(kom_pause_task(id), KOM_ERR_BAD_TASK_STATE);
  ASSERT_EQ(kom_resume_task(id), 0);
  ASSERT_TRUE(ends_as(id, KOM_TASK_SUCCESS)) << info(id)._failed_code;
  expect_copy(id, source);
  bool continued = false;
  for (const nbtest::NginxRequest& r : nginx_.requests()) continued |= r.range_start() > 0;
  EXPECT_TRUE(continued) << "a range beyond the first byte after the resume";
}

TEST_F(NginxTasks, HalfDoneTasksContinueAfterARestartWhenTasksStartByThemselves) {
  // Both rounds first run with automatic start on, and only the restart differs. The names carry
  // the flag (h01.bin, then h00.bin) and the seeds differ (20 to 22, then 30 to 32), so the rounds
  // share no files.
  for (bool auto_start : {true, false}) {
    SCOPED_TRACE(auto_start);
    start(true);
    std::vector<std::string> sources;
    std::vector<u32> ids;
    for (int k = 0; k < 3; ++k) {
      sources.push_back(random_bytes(4 << 20, 20 + k + (auto_start ? 0 : 10)));
      ids.push_back(create(serve("h" + std::to_string(k) + std::to_string(auto_start) + ".bin", sources.back())));
    }
    // Each of the tasks must have received something before the stop, or there would be nothing
    // half-done to continue.
    ASSERT_TRUE(komtest::within_a_minute([&] {
      for (u32 id : ids) {
        t_kom_running_status s{};
        if (kom_get_task_running_status(id, &s) != 0 || s._downloaded_size == 0) return false;
      }
      return true;
    })) << progress(ids);
    // The tasks are not paused first: the service goes down while they are unfinished.
    stop();
    start(auto_start);
    if (!auto_start) {
      // The states are checked only after the service has loaded its tasks, because info() on a
      // task it doesn't know yet would say nothing about pausing.
      ASSERT_TRUE(komtest::within_a_minute([] { return dt_test_loads_done() > 0; }));
      for (u32 id : ids) EXPECT_EQ(info(id)._state, static_cast<u32>(KOM_TASK_PAUSED)) << id;
      for (u32 id : ids) kom_destroy_task(id, 1);
      stop();
      continue;
    }
    for (size_t k = 0; k < ids.size(); ++k) {
      ASSERT_TRUE(ends_as(ids[k], KOM_TASK_SUCCESS)) << k << " code " << info(ids[k])._failed_code;
      expect_copy(ids[k], sources[k]);
    }
    bool continued = false;
    for (const nbtest::NginxRequest& r : nginx_.requests()) continued |= r.range_start() > 0;
    EXPECT_TRUE(continued);
    stop();
  }
}

TEST_F(NginxTasks, AnFtpTaskSucceedsAndAMissingFileFailsWithTheEnginesCode) {
  nbtest::Vsftpd ftp;
  NBTEST_REQUIRE_VSFTPD(ftp);
  start(true);
  // The engine gives up on a source that answers nothing but errors within two status ticks.
  settings_set_int_item("connect_manager.status_idle_ticks", 2);
  const std::string source = random_bytes(700000, 41);
  ASSERT_TRUE(nbtest::write_file(ftp.www("pub/f.bin"), source));
  const u32 from_ftp = create(ftp.url("/pub/f.bin"));
  const u32 missing = create(nginx_.url("/files/missing.bin"));
  ASSERT_TRUE(ends_as(from_ftp, KOM_TASK_SUCCESS)) << info(from_ftp)._failed_code;
  expect_copy(from_ftp, source);
  ASSERT_TRUE(ends_as(missing, KOM_TASK_FAILED)) << progress({missing});
  // For an HTTP source that is missing, the failure code is the server's status itself.
  EXPECT_EQ(info(missing)._failed_code, 404u);
}

TEST_F(NginxTasks, AServerResourceDeliversWithItsCookie) {
  start(true);
  const std::string source = random_bytes(3 << 20, 61);
  // The task's own URL needs no cookie, so its success alone wouldn't show that the resource was
  // used; the request log is checked for that below.
  const u32 id = create(serve("res.bin", source));
  // The location answers 403 without the cookie; the resource carries it.
  const std::string resource = nginx_.url("/cookie/res.bin");
  t_kom_server_resource r{};
  r._url = resource.c_str();
  r._url_len = static_cast<u32>(resource.size());
  // Only the cookie's value goes here, without the "Cookie: " name that the user data in the other
  // test spells out.
  r._cookie = "k=v";
  r._cookie_len = 3;
  ASSERT_EQ(kom_add_server_resource(id, &r), 0);
  ASSERT_TRUE(ends_as(id, KOM_TASK_SUCCESS)) << info(id)._failed_code;
  expect_copy(id, source);
  unsigned long long from_resource = 0;
  // rfind with position 0 tests for a prefix. Dividing by 100 accepts 200 as well as 206 for
  // partial content, while a 403 gives 4 and its body isn't counted.
  for (const nbtest::NginxRequest& q : nginx_.requests())
    if (q.uri.rfind("/cookie/", 0) == 0 && q.status / 100 == 2) from_resource += q.bytes;
  EXPECT_GT(from_resource, 0u) << "the resource delivered nothing";
}

TEST_F(NginxTasks, ATorrentTaskFailsWithTheEnginesCodeWhileTheEngineTakesNoTorrents) {
  torrents_off_ = true;
  start(true, "ui.failed_auto_restart=1\n");
  const std::string seed = dir_.file("a.torrent");
  // Bencoded by hand: each string has its length in front, as in "5:a.bin", so a changed name
  // needs a changed number. Binary mode keeps the bytes as written.
  std::ofstream(seed, std::ios::binary)
      << "d4:infod6:lengthi70000e4:name5:a.bin12:piece lengthi16384e6:pieces20:" << std::string(20, 'p') << "ee";
  t_kom_create_task p{};
  p._type = KOM_TASK_TYPE_BT;
  p._seed_path = seed.c_str();
  p._seed_path_len = static_cast<u32>(seed.size());
  p._path = kept(dl()).c_str();
  p._path_len = static_cast<u32>(dl().size());
  u32 id = 0;
  ASSERT_EQ(kom_create_task(&p, &id), 0);
  EXPECT_TRUE(ends_as(id, KOM_TASK_FAILED)) << progress({id});
  // A failed start is no passing failure: the next ticks leave it failed.
  for (int k = 0; k < 2; ++k) ASSERT_TRUE(komtest::run_on_service([] { dt_scheduler(); }));
  EXPECT_EQ(info(id)._state, static_cast<u32>(KOM_TASK_FAILED));
  EXPECT_EQ(info(id)._failed_code, static_cast<u32>(BT_ERR_DISABLED));
}

TEST_F(NginxTasks, ATorrentTaskDownloadsFromASeederOnLoopback) {
  // Every file above the service's 5,120-byte floor is chosen by default, in folders as the
  // torrent names them.
  bttest::Swarm swarm;
  ::mkdir(dir_.file("swarm").c_str(), 0755);
  BTTEST_REQUIRE(swarm.make(dir_.file("swarm"), {{"a.bin", 300000}, {"sub/b.bin", 700001}}, 15));
  BTTEST_REQUIRE(swarm.start_seeder());
  start(true);
  t_kom_create_task p{};
  p._type = KOM_TASK_TYPE_BT;
  p._seed_path = kept(swarm.torrent_).c_str();
  p._seed_path_len = static_cast<u32>(swarm.torrent_.size());
  p._path = kept(dl()).c_str();
  p._path_len = static_cast<u32>(dl().size());
  u32 id = 0;
  ASSERT_EQ(kom_create_task(&p, &id), 0);
  EXPECT_TRUE(ends_as(id, KOM_TASK_SUCCESS)) << progress({id});
  // The sum of both files, 300000 + 700001; the odd last byte shows that no size was rounded.
  EXPECT_EQ(info(id)._file_size, 1000001u);
  EXPECT_EQ(info(id)._torrent_file_num, 2u);
  // The engine's task is deleted on a thread of its own: its last files go a moment later.
  EXPECT_TRUE(komtest::within_a_minute([&] { return swarm.only_content_in(dl()); }));
  swarm.expect_files_intact(dl());
  // The downloading service goes down before the seeder it was connected to.
  stop();
  swarm.stop(HasFailure());
}

}  // namespace
