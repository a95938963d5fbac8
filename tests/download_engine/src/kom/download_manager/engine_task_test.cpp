// Local tasks on a fake engine, ticked by hand on the service thread: the start forms and their
// fall-backs, the queue and the running limit, following the engine's status records (sizes,
// success, failure, disk space), pausing, resuming, destroying, automatic restarts, server
// resources, the running status read from another thread, and the engine restart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bt_download/bt_data_manager/bt_sub_file_manager.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "data_manager/data_manager.h"
#include "interface/ob_fs.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "kom/build_em/kom_api.h"
#include "kom/download_manager/download_task_data.h"
#include "kom/download_manager/download_task_impl.h"
#include "kom/download_manager/download_task_interface.h"
#include "kom/download_manager/dt_task_store.h"
#include "p2sp_download/p2sp_task.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "../fake_engine.h"
#include "../fs_kill_switch.h"
#include "../kom_test_support.h"
#include "nb_hex.h"

namespace {

using komtest::eventually;
using komtest::FakeEngine;
using komtest::run_on_service;

// Holds a copy of text until the process ends and returns a reference to that copy. A deque leaves
// references to its elements valid when it grows at the end; a vector would move the strings, and
// pointers taken earlier with c_str() would dangle. There is no lock, so call it from the test's
// own thread only.
const std::string& kept(const std::string& text) {
  static std::deque<std::string> texts;
  return texts.emplace_back(text);
}

std::mutex g_told_lock;
std::vector<std::pair<u32, u32>> g_told;  // id, state
// Appends under the lock because the tests read the list from their own thread. Entries stand in
// the order they were told, so g_told.back() is the latest change.
s32 on_state(u32 id, const t_kom_task_info* info, s32) {
  std::lock_guard<std::mutex> hold(g_told_lock);
  g_told.emplace_back(id, info->_state);
  return 0;
}

std::string tool() { return nbtest::source_dir() + "/tests/support/task_store_tool.py"; }

// Holds what a test needs to run the service against the fake engine in a directory of its own.
// SetUp does not start the service, so a test can write settings or hold the loader first. Tests
// create tasks through the kom_ calls, set what the engine answers with report(), and then call
// tick() to make the task manager look at it.
class EngineTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    ob_test_set_connection_result(0);
    ob_test_hold_connecting(0);
    ob_uninit_network();
    // From here on time moves only by ob_test_clock_advance(), so what depends on elapsed time
    // happens when a test asks for it.
    ob_test_clock_enable(100000000);
    ::mkdir(dir_.file("tmp").c_str(), 0755);
    ::mkdir(dl().c_str(), 0755);
    {
      // The list is global and outlives the fixture, so entries of the test before would otherwise
      // be counted in this one.
      std::lock_guard<std::mutex> hold(g_told_lock);
      g_told.clear();
    }
  }
  void TearDown() override {
    // The service goes down first, while the clock and the disk figure it ran with are still in
    // place. A test that has already called stop() loses nothing, as a second call does nothing.
    stop();
    ob_test_clock_disable();
    ob_test_set_free_disk_kib(-1);
    ob_uninit_network();
  }

  // Replaces the whole file, so a second call drops the lines of the first. The temporary stream
  // closes at the end of the statement, which leaves the file complete on return. Call it before
  // start(), which hands this directory to kom_init().
  void settings(const std::string& lines) { std::ofstream(dir_.file("kom.cfg")) << lines; }
  // Returns once the store is loaded and the callback is set, so state changes during the load are
  // not in g_told. A failed ASSERT here leaves only this method, and the test body goes on.
  void start() {
    ASSERT_EQ(kom_init(dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
    // Set before the wait for the load, so that TearDown still shuts the service down when the
    // load does not finish.
    started_ = true;
    ASSERT_TRUE(eventually([] { return dt_test_loads_done() > 0; }));
    ASSERT_EQ(kom_set_task_state_changed_callback(on_state), 0);
  }
  void stop() {
    if (started_) kom_uninit();
    started_ = false;
  }
  // One tick of the local task manager.
  void tick() { ASSERT_TRUE(run_on_service([] { dt_scheduler(); })); }

  std::string dl() const { return dir_.file("dl"); }
  // Runs the tool on the store file itself, so the text shows what has been written to disk and
  // not what a task holds in memory.
  std::string dump() const {
    return nbtest::run_command("python3 " + tool() + " dump " + dir_.file(DT_TASK_STORE_FILE_NAME));
  }

  // The stored record line of a task in the dump.
  std::string record_of(u32 id) const {
    // Stays empty when no valid record has the id; of several matches the last line wins. The
    // spaces in the search text keep id 5 from matching 15 or 50.
    std::string found;
    std::istringstream lines(dump());
    for (std::string line; std::getline(lines, line);)
      if (line.find(" valid=1 ") != std::string::npos && line.find(" id=" + std::to_string(id) + " ") != std::string::npos)
        found = line;
    return found;
  }

  // With ret the caller judges the result code; without it a refused creation is reported as a
  // test failure. The id starts at 0, which is what a caller gets if the call leaves it alone.
  u32 create(const std::string& url, int* ret = nullptr, const std::string& user_data = "", bool paused = false) {
    t_kom_create_task p{};
    p._create_paused = paused ? 1 : 0;
    p._type = KOM_TASK_TYPE_URL;
    p._url = kept(url).c_str();
    p._url_len = static_cast<u32>(url.size());
    // dl() returns a temporary, so the pointer has to come from a kept copy to be valid when
    // kom_create_task() runs below.
    p._path = kept(dl()).c_str();
    p._path_len = static_cast<u32>(dl().size());
    if (!user_data.empty()) {
      // Passed with its length, since user data may hold zero bytes.
      p._user_data = kept(user_data).data();
      p._user_data_len = static_cast<u32>(user_data.size());
    }
    u32 id = 0;
    const int r = kom_create_task(&p, &id);
    if (ret) *ret = r;
    else EXPECT_EQ(r, 0) << url;
    return id;
  }
  // An unknown id is reported as a failure here, whereas info() says nothing and hands back
  // whatever the zeroed structure holds after the call.
  u32 state(u32 id) {
    t_kom_task_info info{};
    EXPECT_EQ(kom_get_task_info(id, &info), 0) << id;
    return info._state;
  }
  t_kom_task_info info(u32 id) {
    t_kom_task_info i{};
    kom_get_task_info(id, &i);
    return i;
  }
  // The engine reports the task of url in state s with the sizes.
  void report(const std::string& url, u32 s, u64 done, u64 size = 10000000, u32 failed = 0) {
    // The engine has its own ids, so the task is looked up by the URL it was created with; the
    // task must therefore have been started by a tick before. In the tests a status of 1 stands
    // for running, 3 for success and 4 for failure, and it takes effect with the next tick.
    const u32 engine_id = fake_.created_id(url);
    ASSERT_NE(engine_id, 0u) << url;
    t_ko_task_info ko{};
    ko._task_status = s;
    ko._downloaded_data_size = done;
    ko._file_size = size;
    ko._failed_code = failed;
    // A fixed figure that a test can recognise when it looks for the speed in the running status.
    ko._speed = 777;
    fake_.set_task_info(engine_id, ko);
  }

  FakeEngine fake_;
  nbtest::TempDir dir_;
  bool started_ = false;
};

std::string url_n(int k) { return "http://127.0.0.1/f" + std::to_string(k) + ".bin"; }

// No limit is configured, so this shows the default of three. One tick both ends the first task
// and fills its place: three run, one succeeds, the fourth starts, and the fifth still waits
// because three run again.
TEST_F(EngineTasks, ThreeRunAtOnceAndTheFourthStartsWhenOneSucceeds) {
  start();
  std::vector<u32> ids;
  for (int k = 0; k < 5; ++k) ids.push_back(create(url_n(k)));
  tick();
  EXPECT_EQ(state(ids[0]), static_cast<u32>(KOM_TASK_RUNNING));
  EXPECT_EQ(state(ids[2]), static_cast<u32>(KOM_TASK_RUNNING));
  EXPECT_EQ(state(ids[3]), static_cast<u32>(KOM_TASK_WAITING));
  EXPECT_EQ(fake_.calls_of("create_continue_task_by_url").size(), 3u);
  t_kom_running_status status{};
  // The task exists, but the running status knows only running tasks and answers a waiting one as
  // if there were none.
  EXPECT_EQ(kom_get_task_running_status(ids[3], &status), KOM_ERR_NO_SUCH_TASK);
  report(url_n(0), 3, 10000000);
  report(url_n(1), 1, 4096);
  tick();
  EXPECT_EQ(state(ids[0]), static_cast<u32>(KOM_TASK_SUCCESS));
  EXPECT_EQ(state(ids[3]), static_cast<u32>(KOM_TASK_RUNNING));
  EXPECT_EQ(state(ids[4]), static_cast<u32>(KOM_TASK_WAITING));
  // The engine task of the success was stopped and deleted.
  const std::string engine = std::to_string(fake_.created_id(url_n(0)));
  EXPECT_EQ(fake_.count("stop_task(" + engine + ")"), 1u);
  // Waited for, unlike the stop, because the deletion may come after the tick has returned.
  EXPECT_TRUE(eventually([&] { return fake_.count("delete_task(" + engine + ")") == 1; }));
  ASSERT_EQ(kom_get_task_running_status(ids[1], &status), 0);
  // Copies the structure as raw words to pin its layout for callers: the type must be at word 0
  // and the speed at word 6, that is 24 bytes in. Reordering the fields would fail here even
  // though code using their names still compiles.
  u32 words[10];
  std::memcpy(words, &status, sizeof words);
  EXPECT_EQ(words[0], static_cast<u32>(KOM_TASK_TYPE_URL));
  EXPECT_EQ(words[6], 777u) << "the speed is the seventh word";
  EXPECT_EQ(status._downloaded_size, 4096u);
  // The lock is released when the body ends, before TearDown stops the service, so a callback
  // during the shutdown can still get it.
  std::lock_guard<std::mutex> hold(g_told_lock);
  size_t successes = 0;
  for (auto& [id, s] : g_told) successes += id == ids[0] && s == KOM_TASK_SUCCESS;
  EXPECT_EQ(successes, 1u);
}

TEST_F(EngineTasks, AFailedTaskWithAllItsBytesStaysFailed) {
  // The engine's content check can fail a download whose bytes are all there.
  start();
  const u32 id = create(url_n(1));
  tick();
  // All 10000000 of 10000000 bytes are there, so a rule that goes by the sizes alone would make
  // this a success. The failure status has to win.
  report(url_n(1), 4, 10000000, 10000000, DM_STATUS_CID_MISMATCH);
  tick();
  const t_kom_task_info i = info(id);
  EXPECT_EQ(i._state, static_cast<u32>(KOM_TASK_FAILED));
  EXPECT_EQ(i._failed_code, static_cast<u32>(DM_STATUS_CID_MISMATCH));
  std::lock_guard<std::mutex> hold(g_told_lock);
  ASSERT_FALSE(g_told.empty());
  // Looks at the last entry, so a success told after the failure would be caught too.
  EXPECT_EQ(g_told.back(), std::make_pair(id, static_cast<u32>(KOM_TASK_FAILED)));
}

TEST_F(EngineTasks, TheDownloadedSizeReachesTheStoreOnEveryFifteenthChange) {
  start();
  const u32 id = create(url_n(1));
  tick();
  const std::string store = dir_.file(DT_TASK_STORE_FILE_NAME);
  // The stored downloaded size: 44 bytes into the fixed information, behind the record's head.
  auto stored = [&](u32 offset) {
    std::ifstream f(store, std::ios::binary);
    f.seekg(offset + 8 + 44);
    u8 b[8] = {};
    f.read(reinterpret_cast<char*>(b), 8);
    u64 v = 0;
    for (int k = 7; k >= 0; --k) v = v << 8 | b[k];
    return v;
  };
  // Only the following step, with no save pass between (all in one run on the service thread):
  // the fifteenth change is written at once.
  std::vector<u64> seen;
  ASSERT_TRUE(run_on_service([&] {
    dt_task* task = dt_get_task_from_map(id);
    // Leaves seen empty, so the comparison at the end fails instead of a null pointer being used.
    if (task == nullptr) return;
    for (u64 k = 1; k <= 16; ++k) {
      report(url_n(1), 1, k * 1000);
      dt_update_running_task();
      seen.push_back(stored(task->_offset));
    }
  }));
  // Changes 1 to 14 leave the stored value at 0, the fifteenth writes its 15000, and the sixteenth
  // (16000) stays in memory, so the file still says 15000.
  std::vector<u64> expected(14, 0);
  expected.push_back(15000);
  expected.push_back(15000);
  EXPECT_EQ(seen, expected);
}

TEST_F(EngineTasks, StartFormsAndTheirFallBacks) {
  start();
  // A header line followed by zero bytes, 13 + 1547 = 1560 bytes in all. The engine must get just
  // "Cookie: k=v", with neither the line end nor the zeros.
  const std::string data = std::string("Cookie: k=v\r\n") + std::string(1547, '\0');
  create(url_n(1), nullptr, data);
  tick();
  auto forms = fake_.calls_of("create_continue_task_by_url");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_NE(forms[0].find(",Cookie: k=v)"), std::string::npos) << forms[0];
  EXPECT_TRUE(fake_.calls_of("create_new_task_by_url").empty());
  // Either code means that there is nothing to continue, and the same tick must then make a new
  // engine task. The code also serves as the number in the URL, which keeps the counts per task
  // apart. With the task above these two fill the three running places, so a further code here
  // would leave its task waiting.
  for (int code : {static_cast<int>(PT_ERR_NO_OLD_FILE), static_cast<int>(DM_ERR_NO_OLD_FILE)}) {
    fake_.answer("create_continue_task_by_url", code);
    const u32 id = create(url_n(code));
    tick();
    EXPECT_EQ(state(id), static_cast<u32>(KOM_TASK_RUNNING)) << code;
    EXPECT_EQ(fake_.calls_of("create_new_task_by_url(" + url_n(code)).size(), 1u) << code;
  }
}

TEST_F(EngineTasks, SizesFromTheEngineTakeSmallDropsOnly) {
  start();
  const u32 id = create(url_n(1));
  tick();
  // The steps build on each other. 800000 is refused against 3000000, a drop of 2200000; 2500000
  // is then measured against the kept 3000000, a drop of 500000, and taken. A report of 0 does not
  // wipe the size.
  const struct {
    u64 reported;
    u64 kept;
  } steps[] = {{3000000, 3000000}, {800000, 3000000}, {2500000, 2500000}, {0, 2500000}};
  for (const auto& s : steps) {
    report(url_n(1), 1, s.reported);
    tick();
    EXPECT_EQ(info(id)._downloaded_size, s.kept) << s.reported;
  }
  EXPECT_EQ(info(id)._file_size, 10000000u);
}

TEST_F(EngineTasks, FailuresAndTheirCodes) {
  settings("ui.failed_auto_restart=0\n");
  start();
  const u32 a = create(url_n(1));
  tick();
  report(url_n(1), 4, 100, 10000000, 130);
  tick();
  EXPECT_EQ(state(a), static_cast<u32>(KOM_TASK_FAILED));
  EXPECT_EQ(info(a)._failed_code, 130u);
  // A restart would come on the tick after the failure, as the test with the setting on shows, so
  // this extra tick gives it the chance to happen.
  tick();
  EXPECT_EQ(state(a), static_cast<u32>(KOM_TASK_FAILED)) << "no restart without the setting";

  // Disk space: the engine finds the disk full at the start, or the check while running does.
  fake_.answer("create_continue_task_by_url", OB_ERR_NO_DISK_SPACE);
  const u32 b = create(url_n(2));
  tick();
  EXPECT_EQ(state(b), static_cast<u32>(KOM_TASK_FAILED));
  EXPECT_EQ(info(b)._failed_code, DT_FAILED_NO_SPACE);
  ob_test_set_free_disk_kib(-1);
  // The answer set for the creation above serves one call: this task starts without the answer
  // being reset.
  const u32 c = create(url_n(3));
  tick();
  ASSERT_EQ(state(c), static_cast<u32>(KOM_TASK_RUNNING));
  report(url_n(3), 1, 100);
  // Lowered only once the task runs, so the failure comes from the check while running and not
  // from the start. 9 * 1024 KiB are 9437184 bytes, less than the 9999900 the task still lacks.
  ob_test_set_free_disk_kib(9 * 1024);
  ob_test_clock_advance(6000);
  tick();
  EXPECT_EQ(state(c), static_cast<u32>(KOM_TASK_FAILED));
  EXPECT_EQ(info(c)._failed_code, DT_FAILED_NO_SPACE);
  ob_test_set_free_disk_kib(-1);

  // A complete file at the start is a success.
  fake_.answer("create_continue_task_by_url", PT_ERR_FILE_EXISTS);
  // No status is reported for this one: the engine's answer to the start alone makes it a success
  // within the tick.
  const u32 d = create(url_n(4));
  tick();
  EXPECT_EQ(state(d), static_cast<u32>(KOM_TASK_SUCCESS));
}

TEST_F(EngineTasks, FailedTasksRestartOnlyWhenTheSettingSaysSo) {
  settings("ui.failed_auto_restart=1\n");
  start();
  const u32 a = create(url_n(1));
  const u32 b = create(url_n(2));
  tick();
  report(url_n(1), 4, 100, 10000000, 130);
  report(url_n(2), 4, 100, 10000000, 404);
  // The first tick takes in both failures, the second lets the queue restart what may be
  // restarted. Both tasks have the same status and sizes, so only the failure code can tell them
  // apart.
  tick();
  tick();
  EXPECT_EQ(state(a), static_cast<u32>(KOM_TASK_RUNNING)) << "130 restarts";
  EXPECT_EQ(state(b), static_cast<u32>(KOM_TASK_FAILED)) << "404 does not";
}

TEST_F(EngineTasks, PauseResumeAndDestroy) {
  start();
  const u32 running = create(url_n(1));
  tick();
  ASSERT_EQ(state(running), static_cast<u32>(KOM_TASK_RUNNING));
  // Pausing a running task is followed by a tick before the state is checked; a second pause is
  // then refused, as the task no longer runs.
  EXPECT_EQ(kom_pause_task(running), 0);
  tick();
  EXPECT_EQ(state(running), static_cast<u32>(KOM_TASK_PAUSED));
  EXPECT_EQ(kom_pause_task(running), KOM_ERR_BAD_TASK_STATE);
  EXPECT_EQ(kom_resume_task(running), 0);
  tick();
  EXPECT_EQ(state(running), static_cast<u32>(KOM_TASK_RUNNING));
  // Paused with all bytes present: a success.
  report(url_n(1), 1, 9999999);
  // One byte is missing, 9999999 of 10000000, so this tick leaves the task running.
  tick();
  // With every byte present the pause ends it as a success (a tick that comes first ends it so
  // by itself, and the pause then finds it no longer running).
  ASSERT_TRUE(run_on_service([&] { dt_set_task_downloaded_size(dt_get_task_from_map(running), 10000000, 0); }));
  const int paused = kom_pause_task(running);
  EXPECT_TRUE(paused == 0 || paused == KOM_ERR_BAD_TASK_STATE) << paused;
  tick();
  EXPECT_EQ(state(running), static_cast<u32>(KOM_TASK_SUCCESS));

  // A waiting task pauses at once (created paused, made waiting with the queue step held off).
  const u32 waiting = create(url_n(2), nullptr, "", true);
  // Both changes are made in one run on the service thread, so no tick can come between them and
  // start the task.
  ASSERT_TRUE(run_on_service([&] {
    dt_set_task_state(&dt_get_task_from_map(waiting)->_info, KOM_TASK_WAITING);
    dt_set_no_waiting_task(1);
  }));
  EXPECT_EQ(kom_pause_task(waiting), 0);
  EXPECT_EQ(state(waiting), static_cast<u32>(KOM_TASK_PAUSED));
  // A failed task with every byte resumes as a success without a start.
  ASSERT_TRUE(run_on_service([&] {
    // Gives the task a size of 100 with all 100 bytes present, and only then marks it failed, so
    // that the resume finds a complete but failed task.
    dt_task* t = dt_get_task_from_map(waiting);
    dt_set_task_file_size(t, 100);
    dt_set_task_downloaded_size(t, 100, 0);
    dt_set_task_state(t, KOM_TASK_FAILED);
  }));
  // The prefix covers each form of engine creation used in these tests, so an unchanged count
  // shows that the resume started nothing.
  const size_t creations = fake_.calls_of("create_").size();
  EXPECT_EQ(kom_resume_task(waiting), 0);
  EXPECT_EQ(state(waiting), static_cast<u32>(KOM_TASK_SUCCESS));
  EXPECT_EQ(fake_.calls_of("create_").size(), creations);

  // Destroy: a running task is stopped first; the stored order list loses it at once.
  const u32 gone = create(url_n(3));
  const u32 stays = create(url_n(4));
  tick();
  // The queue step held off further up must be working again by now, or this task could not have
  // been started.
  ASSERT_EQ(state(gone), static_cast<u32>(KOM_TASK_RUNNING));
  const std::string engine = std::to_string(fake_.created_id(url_n(3)));
  EXPECT_EQ(kom_destroy_task(gone, 1), 0);
  // No tick lies between the destroy and these checks: the engine stop, the removal of the
  // temporary file and the change of the list on disk must be done when the call returns.
  EXPECT_EQ(fake_.count("stop_task(" + engine + ")"), 1u);
  EXPECT_EQ(fake_.calls_of("remove_tmp_file(" + dl()).size(), 1u);
  t_kom_task_info i{};
  EXPECT_EQ(kom_get_task_info(gone, &i), KOM_ERR_NO_SUCH_TASK);
  const std::string d = dump();
  EXPECT_NE(d.find("ids=" + std::to_string(stays)), std::string::npos) << d;
  EXPECT_EQ(d.find("," + std::to_string(gone) + ","), std::string::npos) << d;
}

TEST_F(EngineTasks, ServerResourcesAreStoredOnceAndReachTheEngine) {
  start();
  const u32 id = create(url_n(1));
  t_kom_server_resource r{};
  r._url = "http://127.0.0.1/cloud.bin";
  r._url_len = static_cast<u32>(std::strlen(r._url));
  r._cookie = "k=v";
  r._cookie_len = 3;
  ASSERT_EQ(kom_add_server_resource(id, &r), 0);
  // The same resource is accepted a second time with success, yet the engine must be given it only
  // once, as counted after the start.
  ASSERT_EQ(kom_add_server_resource(id, &r), 0);
  // Takes over the cookie of r and changes only the URL, so the refusal can come from the URL
  // alone.
  t_kom_server_resource short_url = r;
  short_url._url = "http:/";
  short_url._url_len = 6;
  EXPECT_EQ(kom_add_server_resource(id, &short_url), KOM_ERR_BAD_URL);
  tick();
  ASSERT_EQ(state(id), static_cast<u32>(KOM_TASK_RUNNING));
  const std::string engine = std::to_string(fake_.created_id(url_n(1)));
  EXPECT_EQ(fake_.calls_of("add_task_resource(" + engine + ",http://127.0.0.1/cloud.bin,Cookie:k=v)").size(), 1u);
  // A running task gets a new one at once.
  r._url = "http://127.0.0.1/other.bin";
  r._url_len = static_cast<u32>(std::strlen(r._url));
  ASSERT_EQ(kom_add_server_resource(id, &r), 0);
  // Checked without a tick: the call itself passes the resource on when the task is already
  // running.
  EXPECT_EQ(fake_.calls_of("add_task_resource(" + engine + ",http://127.0.0.1/other.bin").size(), 1u);
}

TEST_F(EngineTasks, AnEngineFailureRestartsTheRunningTasksUntold) {
  settings("system.task_auto_start=1\n");
  start();
  const u32 a = create(url_n(1));
  tick();
  ASSERT_EQ(state(a), static_cast<u32>(KOM_TASK_RUNNING));
  {
    // Forgets the states told while the task was started, so only those of the engine restart are
    // judged. The lock is given up before the waits below, because a callback that needs it would
    // hold up the service.
    std::lock_guard<std::mutex> hold(g_told_lock);
    g_told.clear();
  }
  fake_.critical = 4444;
  ob_test_clock_advance(1000);  // the scheduler's tick notices and restarts the engine
  ASSERT_TRUE(eventually([&] { return fake_.count("uninit") >= 1 && fake_.critical == 0; }));
  // The prefix matches both starts of this URL, so 2 means the first start and one more after the
  // engine came back.
  ASSERT_TRUE(eventually([&] { return fake_.calls_of("create_continue_task_by_url(" + url_n(1)).size() == 2; }));
  EXPECT_EQ(state(a), static_cast<u32>(KOM_TASK_RUNNING));
  std::lock_guard<std::mutex> hold(g_told_lock);
  for (auto& [id, s] : g_told) EXPECT_NE(s, static_cast<u32>(KOM_TASK_PAUSED)) << id;
}

TEST_F(EngineTasks, RunningStatusIsReadWhileTheTickWrites) {
  start();
  const u32 id = create(url_n(1));
  tick();
  report(url_n(1), 1, 1000);
  std::atomic<bool> done{false};
  // Reads in a tight loop from a second thread. It must get either a status or the answer that the
  // table is locked; a running task must not seem to be gone in between.
  std::thread reader([&] {
    t_kom_running_status s{};
    while (!done) {
      const int r = kom_get_task_running_status(id, &s);
      EXPECT_TRUE(r == 0 || r == KOM_ERR_RUNNING_TABLE_LOCKED) << r;
    }
  });
  // report() and tick() keep their ASSERTs to themselves, so a failure there still reaches the
  // join. An ASSERT written directly into this stretch would leave the body with the thread
  // unjoined, and that ends the whole process.
  for (int k = 0; k < 20; ++k) {
    report(url_n(1), 1, 1000 + 100 * k);
    tick();
  }
  done = true;
  reader.join();
  tick();  // a write-back that the reader crowded out is made up now
  t_kom_running_status s{};
  ASSERT_EQ(kom_get_task_running_status(id, &s), 0);
  // The last round reports 1000 + 100 * 19 = 2900.
  EXPECT_EQ(s._downloaded_size, 2900u);
}

}  // namespace

namespace {

// A refused network is handled differently from the engine failure with 4444: the tasks are
// paused. Three run and the fourth waits, so one test covers both kinds.
TEST_F(EngineTasks, ARefusedNetworkPausesTheWaitingTasks) {
  start();
  std::vector<u32> ids;
  for (int k = 0; k < 4; ++k) ids.push_back(create(url_n(k)));
  tick();
  ASSERT_EQ(state(ids[3]), static_cast<u32>(KOM_TASK_WAITING));
  fake_.critical = KOM_ERR_NETWORK_REFUSED;
  ob_test_clock_advance(1000);  // the scheduler's tick sees the refusal
  ASSERT_TRUE(eventually([&] { return state(ids[3]) == KOM_TASK_PAUSED; }));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(state(ids[k]), static_cast<u32>(KOM_TASK_PAUSED)) << k;
}

}  // namespace

// ---- the store across kills and its compaction ----

namespace {

using komtest::kill_switch;

std::string header_of(const std::string& dump) { return dump.substr(0, dump.find('\n')); }

// Adds to the base fixture what tests of the store file need: moving time as far as the
// compaction, a store with many dead records, and putting an earlier copy of the file back between
// rounds.
class StoreUpkeep : public EngineTasks {
 protected:
  // The store closes when idle, and the compaction may come that much later (after a first
  // tick, which saves what the load restored).
  void idle_close_then_compaction_time() {
    tick();
    // Closing and compacting are two steps with a tick each. A single large jump of the clock
    // would give the compaction no earlier tick at which the store was closed.
    ob_test_clock_advance(DT_STORE_IDLE_CLOSE_MS + 1000);
    tick();
    ob_test_clock_advance(DT_STORE_COMPACT_AFTER_MS + 1000);
    tick();
  }
  void TearDown() override {
    // Comes before the base class stops the service, so the shutdown of a test that broke off
    // early does not run into the switch.
    kill_switch::disarm();
    EngineTasks::TearDown();
  }
  std::string store() const { return dir_.file(DT_TASK_STORE_FILE_NAME); }
  // Three paused tasks kept, sixty made and destroyed; the service stopped.
  std::vector<u32> kept_and_destroyed() {
    start();
    std::vector<u32> keep;
    // Created paused so that none runs. The numbers from 100 up keep these URLs apart from the
    // sixty below.
    for (int k = 0; k < 3; ++k) keep.push_back(create(url_n(100 + k), nullptr, "", true));
    for (int k = 0; k < 60; ++k) EXPECT_EQ(kom_destroy_task(create(url_n(k), nullptr, "", true), 0), 0);
    // Stopped before the callers read the file, so they get its size and bytes with no service
    // writing to it.
    stop();
    return keep;
  }
  void put_back(const std::string& bytes) {
    // Clears what an interrupted round left beside the store; otherwise the next start could load
    // a leftover and hide a loss. The service must be stopped here. Names that do not exist are
    // simply passed over.
    for (const char* suffix : {"", ".bak", ".old", ".tmp"}) ::unlink((store() + suffix).c_str());
    ASSERT_TRUE(nbtest::write_file(store(), bytes));
  }
  std::vector<u32> ids() {
    std::vector<u32> all(100);
    // Goes in as the room in the buffer and comes back as the number of ids, which sets the length
    // of the result.
    u32 count = static_cast<u32>(all.size());
    EXPECT_EQ(kom_get_all_task_ids(all.data(), &count), 0);
    all.resize(count);
    return all;
  }
};

TEST_F(StoreUpkeep, AnIdleStoreIsCompactedWhenNoTaskRuns) {
  const std::vector<u32> keep = kept_and_destroyed();
  const long before = static_cast<long>(nbtest::read_file(store()).size());
  start();
  const std::string loaded = dump();
  EXPECT_NE(loaded.find("valid=3 disabled=60"), std::string::npos) << loaded;
  // A running task holds the compaction off.
  ASSERT_EQ(kom_resume_task(keep[0]), 0);
  tick();
  ASSERT_EQ(state(keep[0]), static_cast<u32>(KOM_TASK_RUNNING));
  idle_close_then_compaction_time();
  tick();
  // The load count starts anew with each start(), so 1 means just the load at the start and no
  // reload after a compaction.
  EXPECT_EQ(dt_test_loads_done(), 1u);
  EXPECT_NE(dump().find("disabled=60"), std::string::npos);
  ASSERT_EQ(kom_pause_task(keep[0]), 0);
  tick();
  ASSERT_EQ(state(keep[0]), static_cast<u32>(KOM_TASK_PAUSED));
  idle_close_then_compaction_time();
  ASSERT_TRUE(eventually([] { return dt_test_loads_done() == 2; })) << "compacted and read again";
  const std::string after = dump();
  EXPECT_NE(after.find("valid=3 disabled=0"), std::string::npos) << after;
  // The first line of the dump must be the same before and after: compacting drops dead records
  // but must not change what the header says.
  EXPECT_EQ(header_of(after), header_of(loaded));
  EXPECT_LT(static_cast<long>(nbtest::read_file(store()).size()), before);
  EXPECT_EQ(ids(), keep);
  for (u32 id : keep) EXPECT_EQ(state(id), static_cast<u32>(KOM_TASK_PAUSED)) << id;
  EXPECT_EQ(em_get_critical_error(), 0);
}

TEST_F(StoreUpkeep, AKillDuringTheCompactionLosesNoTask) {
  const std::vector<u32> keep = kept_and_destroyed();
  const std::string bytes = nbtest::read_file(store());
  bool done = false;
  // Each round starts from the same bytes and breaks one write later than the round before. The
  // loop ends with the first round in which the compaction finishes without the switch firing, so
  // by then each of its writes has been hit once.
  for (int at = 1; at < 60 && !done; ++at) {
    SCOPED_TRACE("killed at write " + std::to_string(at));
    put_back(bytes);
    start();
    // Armed after the load, so writes made by start() are not counted. Those of the first tick in
    // the helper below are.
    kill_switch::arm(at);
    idle_close_then_compaction_time();
    // The ticks run in order on the service thread: by now the compaction and its reload (a
    // second load, whether the compaction got through or not) have run, unless a write that
    // failed before kept the store in use.
    const bool compacted = dt_test_loads_done() == 2;
    EXPECT_TRUE(compacted || kill_switch::fired);
    done = compacted && !kill_switch::fired;
    stop();
    // The stop above still runs with the switch armed. It is released only for the second start,
    // which has to load whatever the broken round left on disk.
    kill_switch::disarm();
    start();
    EXPECT_EQ(ids(), keep);
    EXPECT_EQ(dt_is_store_recovered(), 0);
    EXPECT_EQ(em_get_critical_error(), 0);
    stop();
  }
  EXPECT_TRUE(done) << "the compaction made more writes than tried";
}

TEST_F(StoreUpkeep, AKillBetweenADestroyAndTheNextTickLosesNoOtherTask) {
  start();
  const u32 a = create(url_n(1), nullptr, "", true);
  const u32 gone = create(url_n(2), nullptr, "", true);
  const u32 c = create(url_n(3), nullptr, "", true);
  stop();
  const std::string bytes = nbtest::read_file(store());
  bool done = false;
  for (int at = 1; at < 30 && !done; ++at) {
    SCOPED_TRACE("killed at write " + std::to_string(at));
    put_back(bytes);
    start();
    kill_switch::arm(at);
    EXPECT_EQ(kom_destroy_task(gone, 1), 0);
    // Read before stop(), so writes made while stopping do not decide whether the loop goes on.
    done = !kill_switch::fired;
    stop();
    kill_switch::disarm();
    start();
    const std::vector<u32> left = ids();
    // The interrupted destroy may or may not have reached the disk, so both outcomes are accepted
    // for its own task. The two others must be there either way, in their order.
    EXPECT_TRUE(left == (std::vector<u32>{a, c}) || left == (std::vector<u32>{a, gone, c}));
    EXPECT_EQ(dt_is_store_recovered(), 0) << "the store was taken from its backup";
    stop();
  }
  EXPECT_TRUE(done);
}

}  // namespace

// ---- torrent tasks ----

namespace {

struct SeedFile {
  std::string name;  // "a/b.txt" becomes the path list a, b.txt
  u64 size;
};

// Writes a bencoded string, the length in bytes before the text: "T" becomes 1:T.
std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A torrent of the files under title (a single-file torrent when single), written to path.
void write_seed(const std::string& path, const std::string& title, const std::vector<SeedFile>& files,
                bool single = false) {
  // Bencoded dictionaries need their keys in sorted order, which is why files or length comes
  // first, then name, piece length and pieces. Keep that order when adding a key.
  std::string info = "d";
  if (single) {
    // Only the size of the first entry is used; the file's name is the title, and further entries
    // are ignored.
    info += "6:lengthi" + std::to_string(files.at(0).size) + "e";
  } else {
    info += "5:filesl";
    for (const SeedFile& f : files) {
      info += "d6:lengthi" + std::to_string(f.size) + "e4:pathl";
      // Splits the name at its slashes: "a/b.txt" gives 1:a, then at moves to 2, no further slash
      // is found, and 5:b.txt ends the list.
      for (size_t at = 0;;) {
        const size_t slash = f.name.find('/', at);
        info += bstr(f.name.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
      }
      info += "ee";
    }
    info += "e";
  }
  // One made-up piece hash of 20 bytes, whatever the sizes are. That does for these tests, where
  // the engine is a fake and no content is checked against it.
  info += "4:name" + bstr(title) + "12:piece lengthi16384e6:pieces" + bstr(std::string(20, 'p')) + "e";
  std::ofstream(path, std::ios::binary) << "d4:info" << info << "e";
}

// Each size differs by its index, so a sum of sizes tells which files were selected.
std::vector<SeedFile> files_of(int n, u64 size) {
  std::vector<SeedFile> files;
  for (int k = 0; k < n; ++k) files.push_back({"f" + std::to_string(k) + ".bin", size + static_cast<u64>(k)});
  return files;
}

}  // namespace

// Adds torrent creation to the base fixture. Everything else, from the ticks to the dump of the
// store, works as for URL tasks, except that the engine's task is found by the seed path.
class BtTasks : public EngineTasks {
 protected:
  std::string seed(const std::string& name) const { return dir_.file(name); }

  // Without indexes the pointer stays null and the default selection applies. An empty list is a
  // different request, a selection of nothing, and is refused.
  int create_bt(const std::string& seed_path, u32* id, const std::vector<u32>* indexes = nullptr,
                bool paused = false) {
    t_kom_create_task p{};
    p._type = KOM_TASK_TYPE_BT;
    p._create_paused = paused ? 1 : 0;
    p._seed_path = kept(seed_path).c_str();
    p._seed_path_len = static_cast<u32>(seed_path.size());
    p._path = kept(dl()).c_str();
    p._path_len = static_cast<u32>(dl().size());
    if (indexes != nullptr) {
      // data() of an empty vector may be null, which would read as no selection given. The literal
      // supplies an address that is not null.
      p._file_indexes = indexes->empty() ? reinterpret_cast<const u32*>("") : indexes->data();
      p._file_index_num = static_cast<u32>(indexes->size());
    }
    *id = 0;
    return kom_create_task(&p, id);
  }
  // The comma ends the path in the recorded call, so a seed path that is only the beginning of
  // another does not match it.
  u32 engine_of(const std::string& seed_path) const { return fake_.created_id(seed_path + ","); }
  static std::string hash_hex(const std::string& seed_path) {
    t_kom_seed_info* info = nullptr;
    if (kom_get_torrent_seed_info(seed_path.c_str(), 2, &info) != 0) return "";
    // Copied out before the structure is released; after that the hash may no longer be read.
    const std::string hex = nbtest::to_upper_hex(info->_info_hash, 20);
    kom_release_torrent_seed_info(info);
    return hex;
  }
};

TEST_F(BtTasks, CreationNamesSizesAndSelectsFiles) {
  // A seed of mktorrent's: the default selection leaves out the file of 4,000 bytes.
  const std::string src = dir_.file("src");
  ::mkdir(src.c_str(), 0755);
  ::mkdir((src + "/T").c_str(), 0755);
  std::ofstream(src + "/T/a.bin") << std::string(70000, 'a');
  std::ofstream(src + "/T/b.bin") << std::string(4000, 'b');
  std::ofstream(src + "/T/c.bin") << std::string(10000, 'c');
  const std::string made = seed("made.torrent");
  ASSERT_EQ(nbtest::run_command("mktorrent -l 15 -o " + made + " " + src + "/T >/dev/null 2>&1; echo $?"), "0\n");
  // Leaves out both the small file and the padding file, even though the latter has 8000 bytes.
  // Only the 1048576 bytes of c.bin count, while the number of files stays 3.
  write_seed(seed("pad.torrent"), "P", {{"a.bin", 4000}, {"_____padding_file_0", 8000}, {"c.bin", 1 << 20}});
  write_seed(seed("eight.torrent"), "E", files_of(8, 10000));
  write_seed(seed("nine.torrent"), "N", files_of(9, 10000));
  write_seed(seed("many.torrent"), "M", files_of(400, 6000));
  start();
  const struct {
    std::string seed;
    u64 size;
    u32 file_count;
    std::string name;
  } named[] = {{made, 80000, 3, "T"}, {seed("pad.torrent"), 1 << 20, 3, "P"}};
  std::vector<u32> ids;
  for (const auto& c : named) {
    u32 id = 0;
    ASSERT_EQ(create_bt(c.seed, &id), 0) << c.seed;
    const t_kom_task_info i = info(id);
    EXPECT_EQ(i._type, static_cast<u32>(KOM_TASK_TYPE_BT));
    EXPECT_STREQ(i._file_name, c.name.c_str());
    EXPECT_EQ(i._file_size, c.size) << c.seed;
    EXPECT_EQ(i._torrent_file_num, c.file_count);
    ids.push_back(id);
  }
  // Given indexes: each once, those that name no file left out.
  const std::vector<u32> wanted = {5, 2, 5, 9};
  u32 eight = 0;
  ASSERT_EQ(create_bt(seed("eight.torrent"), &eight, &wanted), 0);
  // Indexes run from 0 to 7, so 9 names no file, and the doubled 5 counts once: files 2 and 5
  // remain.
  EXPECT_EQ(info(eight)._file_size, 10002u + 10005u);
  // The same seed again names the first task.
  u32 again = 0;
  EXPECT_EQ(create_bt(made, &again), KOM_ERR_TASK_EXIST);
  EXPECT_EQ(again, ids[0]);
  const std::vector<u32> none;
  // Makes a path of exactly 1016 characters, the slash included. The directory's own path must be
  // short enough for the subtraction not to wrap round.
  const std::string long_path = dl() + "/" + std::string(1016 - dl().size() - 1, 's');
  const struct {
    std::string seed;
    const std::vector<u32>* indexes;
    int code;
  } refused[] = {
      {seed("nine.torrent"), &none, BT_ERR_FILE_INDEX},
      {seed("missing.torrent"), nullptr, KOM_ERR_BAD_SEED_PATH},
      {long_path, nullptr, KOM_ERR_BAD_SEED_PATH},
      {seed("many.torrent"), nullptr, KOM_ERR_BAD_RECORD},  // 400 sub-files do not fit a record
  };
  for (const auto& c : refused) {
    u32 id = 0;
    EXPECT_EQ(create_bt(c.seed, &id, c.indexes), c.code) << c.seed;
  }
  // The start hands the engine the directory, the indexes and the default mode.
  tick();
  // The refused creations left no task behind, so this is the third and gets the last of the three
  // running places.
  EXPECT_EQ(state(eight), static_cast<u32>(KOM_TASK_RUNNING));
  const auto forms = fake_.calls_of("create_bt_task(" + seed("eight.torrent"));
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_NE(forms[0].find("," + dl() + "/,2,5,2.5)"), std::string::npos) << forms[0];
  // They stay across a restart, the selection with them.
  stop();
  start();
  EXPECT_STREQ(info(ids[1])._file_name, "P");
  EXPECT_NE(record_of(eight).find("files=2:"), std::string::npos) << record_of(eight);
  EXPECT_NE(record_of(eight).find(";5:"), std::string::npos) << record_of(eight);
}

TEST_F(BtTasks, SixFilesAreTrackedThreeAtATime) {
  // One record in memory: the torrent task leaves the cache for the next task and is followed
  // through its tracking record and the store.
  settings("download_task.max_cache_num=1\n");
  write_seed(seed("six.torrent"), "S", files_of(6, 10000));
  start();
  u32 id = 0;
  ASSERT_EQ(create_bt(seed("six.torrent"), &id, nullptr, true), 0);
  // Takes the single place in the cache and so pushes the torrent task's record out of memory. It
  // is created paused and plays no other part.
  create(url_n(1), nullptr, "", true);
  ASSERT_EQ(kom_resume_task(id), 0);
  tick();
  const u32 engine = engine_of(seed("six.torrent"));
  ASSERT_NE(engine, 0u);
  ASSERT_EQ(state(id), static_cast<u32>(KOM_TASK_RUNNING));
  // Files 0 to 2 are downloading with 0, 100 and 200 bytes done, files 3 to 5 have not begun.
  for (u32 k = 0; k < 6; ++k) fake_.set_bt_file(engine, k, k < 3 ? 1 : 0, 100 * k, 10000 + k);
  // The list of files in the stored record. An entry reads index, state, size, downloaded size,
  // failure code: 1:1:10001:100:0 is file 1, downloading, 100 of 10001 bytes, no failure.
  auto stored = [&] { return record_of(id).substr(record_of(id).find("files=")); };
  // Gathers the file indexes the engine was asked for since the last call, then clears the record.
  // Taking one character per index works because the torrent has just six files.
  auto asked = [&] {
    std::string files;
    for (const std::string& c : fake_.calls_of("get_bt_file_info(" + std::to_string(engine) + ","))
      files += c.substr(c.find(',') + 1, 1);
    fake_.clear();
    return files;
  };
  tick();  // the tracking record: files 0 to 2 downloading
  EXPECT_EQ(stored().substr(0, 45), "files=0:1:10000:0:0;1:1:10001:100:0;2:1:10002") << stored();
  asked();
  tick();
  EXPECT_EQ(asked(), "012") << "only the three downloading files are asked";
  // As files finish, the next downloading ones take their entries.
  fake_.set_bt_file(engine, 0, 2, 10000, 10000);
  fake_.set_bt_file(engine, 3, 1, 50, 10003);
  // One tick both stores the end of file 0 and takes up file 3 in its place.
  tick();
  EXPECT_NE(stored().find("files=0:2:10000:10000:0;"), std::string::npos) << stored();
  EXPECT_NE(stored().find(";3:1:10003:50:0;"), std::string::npos) << stored();
  for (u32 k = 1; k < 6; ++k) fake_.set_bt_file(engine, k, k < 4 ? 2 : 1, 10000 + k, 10000 + k);
  tick();  // 1 to 3 finish, 4 and 5 are taken
  fake_.set_bt_file(engine, 4, 2, 10004, 10004);
  // Reports fewer bytes than before, 7 after 10005, and the record must take over the figure as it
  // is, together with the code.
  fake_.set_bt_file(engine, 5, 3, 7, 10005, 131);
  tick();
  EXPECT_EQ(stored().substr(0, stored().find(" size=")),
            "files=0:2:10000:10000:0;1:2:10001:10001:0;2:2:10002:10002:0;3:2:10003:10003:0;"
            "4:2:10004:10004:0;5:3:10005:7:131");
}

TEST_F(BtTasks, AFailedFileDecidesTheRestartOfATorrentTask) {
  // The record in memory: every unfinished file is followed, and a failed file's code is kept.
  settings("ui.failed_auto_restart=1\n");
  write_seed(seed("slow.torrent"), "A", files_of(2, 10000));
  write_seed(seed("gone.torrent"), "B", files_of(2, 20000));
  start();
  // Both tasks will fail with the same code of their own, so only the code of the failed file can
  // decide which is restarted.
  const struct {
    std::string seed;
    u32 file_error;
    bool restarts;
  } cases[] = {{seed("slow.torrent"), 131, true}, {seed("gone.torrent"), 404, false}};
  std::vector<u32> ids;
  for (const auto& c : cases) {
    u32 id = 0;
    ASSERT_EQ(create_bt(c.seed, &id), 0);
    ids.push_back(id);
  }
  tick();
  for (size_t k = 0; k < 2; ++k) {
    const u32 engine = engine_of(cases[k].seed);
    fake_.set_bt_file(engine, 0, 2, 10000, 10000);
    // The size given here ends up in the record for both torrents, although the second seed says
    // 20001 for this file: the record follows the engine's figure.
    fake_.set_bt_file(engine, 1, 3, 10, 10001, cases[k].file_error);
    // Lets the file's failure code be recorded before the task as a whole is reported failed,
    // since the restart depends on it.
    tick();
    EXPECT_NE(record_of(ids[k]).find(";1:3:10001:10:" + std::to_string(cases[k].file_error)), std::string::npos)
        << record_of(ids[k]);
    t_ko_task_info ko{};
    ko._task_status = 4;
    ko._failed_code = BFM_ERR_SOME_FILES_FAILED;
    fake_.set_task_info(engine, ko);
  }
  tick();  // both fail; the restart mark is set
  tick();  // the queue step restarts the one whose file failed for a passing cause
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(fake_.calls_of("create_bt_task(" + cases[k].seed).size(), cases[k].restarts ? 2u : 1u) << k;
    EXPECT_EQ(state(ids[k]), static_cast<u32>(cases[k].restarts ? KOM_TASK_RUNNING : KOM_TASK_FAILED)) << k;
  }
  EXPECT_EQ(info(ids[1])._failed_code, static_cast<u32>(BFM_ERR_SOME_FILES_FAILED));
  // The restarted task follows its failed file again, up to its end.
  auto file1 = [&] {
    // Cuts the entry of file 1 out, up to the next semicolon or space. If there is none, the whole
    // record comes back, so that the failed comparison shows it.
    const std::string r = record_of(ids[0]);
    const size_t at = r.find(";1:");
    return at == std::string::npos ? r : r.substr(at, r.find_first_of("; ", at + 1) - at);
  };
  EXPECT_EQ(file1(), ";1:0:10001:10:0") << "the failed file waits again";
  // The restart made a new engine task with its own id, and reports have to go to that one.
  const u32 again = engine_of(cases[0].seed);
  fake_.set_bt_file(again, 1, 1, 5000, 10001);
  tick();
  EXPECT_EQ(file1(), ";1:1:10001:5000:0");
  fake_.set_bt_file(again, 1, 2, 10001, 10001);
  tick();
  EXPECT_EQ(file1(), ";1:2:10001:10001:0");
}

TEST_F(BtTasks, DestroyingWithFilesRemovesByTitleOnlyInsideTheDirectory) {
  const struct {
    std::string title;
    bool single;
    std::vector<std::string> removed;  // below dl/
  } cases[] = {
      {"T", false, {"T"}},
      {"one.bin", true, {"one.bin", "one.bin.bv", "one.bin.bv.cfg"}},
      {"", false, {}},
      {"..", false, {}},
      {"a/b", false, {}},
  };
  start();
  const std::string outside = dir_.file("outside.txt");
  std::ofstream(outside) << "x";
  std::ofstream(dl() + "/keep.txt") << "x";
  ::mkdir((dl() + "/a").c_str(), 0755);
  ::mkdir((dl() + "/a/b").c_str(), 0755);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("title \"" + c.title + "\"");
    const std::string path = seed("d" + std::to_string(n++) + ".torrent");
    write_seed(path, c.title, {{"x.bin", 9000}, {"y.bin", 8000}}, c.single);
    u32 id = 0;
    // Paused, so the engine has no part in it and the files removed below are the work of the
    // destroy alone.
    ASSERT_EQ(create_bt(path, &id, nullptr, true), 0);
    // The temporary files are named after the seed's hash and not its title, so they must go in
    // each case, also where the title itself removes nothing.
    const std::string tmp = dl() + "/" + hash_hex(path) + ".tmp";
    std::vector<std::string> made = {tmp, tmp + ".cfg"};
    for (const std::string& r : c.removed) made.push_back(dl() + "/" + r);
    // T is left out because it has to be a directory; it is made below with a file in it, so that
    // its removal covers the contents as well.
    for (const std::string& m : made)
      if (m != dl() + "/T") std::ofstream(m) << "data";
    ::mkdir((dl() + "/T").c_str(), 0755);
    std::ofstream(dl() + "/T/x.bin") << "data";
    ASSERT_EQ(kom_destroy_task(id, 1), 0);
    for (const std::string& m : made) EXPECT_NE(ob_file_exist_ex(m.c_str(), 0), 1) << m;
    // Lies one level above the download directory, where a title of ".." would lead. The file and
    // the subdirectory checked next stand for what else a destroy must leave alone inside it.
    EXPECT_EQ(ob_file_exist(outside.c_str()), 1);
    EXPECT_EQ(ob_file_exist((dl() + "/keep.txt").c_str()), 1);
    EXPECT_EQ(ob_dir_exist((dl() + "/a/b").c_str()), 1);
    t_kom_task_info gone{};
    EXPECT_EQ(kom_get_task_info(id, &gone), KOM_ERR_NO_SUCH_TASK);
  }
}

TEST_F(BtTasks, ACreateWhileTheStoreLoadsIsKeptAndMadeAfterwards) {
  write_seed(seed("kept.torrent"), "K", files_of(3, 9000));
  // Set before kom_init(), so the load cannot finish early. start() cannot be used here, as it
  // waits for just that load.
  dt_test_hold_loader(1);
  ASSERT_EQ(kom_init(dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
  started_ = true;
  ASSERT_TRUE(eventually([] { return dt_is_task_locked() == 1; }));
  // Tested as far as the registry is not needed.
  const std::vector<u32> beyond = {7, 8};
  u32 id = 0;
  EXPECT_EQ(create_bt(seed("kept.torrent"), &id, &beyond), KOM_ERR_BAD_FILE_SELECTION);
  EXPECT_EQ(create_bt(seed("none.torrent"), &id), KOM_ERR_BAD_SEED_PATH);
  const std::vector<u32> two = {2, 0};
  ASSERT_EQ(create_bt(seed("kept.torrent"), &id, &two), 0);
  // The caller gets its id at once, although the task is made only after the load. The information
  // is later read with this same id.
  EXPECT_NE(id, 0u);
  dt_test_hold_loader(0);
  ASSERT_TRUE(eventually([] { return dt_test_loads_done() > 0; }));
  tick();
  const t_kom_task_info i = info(id);
  EXPECT_EQ(i._type, static_cast<u32>(KOM_TASK_TYPE_BT));
  EXPECT_STREQ(i._file_name, "K");
  // Files 0 and 2 were selected, 9000 + 9002 = 18002 bytes, so the selection has survived the wait
  // for the load.
  EXPECT_EQ(i._file_size, 9000u + 9002u);
  dt_test_hold_loader(0);
}
