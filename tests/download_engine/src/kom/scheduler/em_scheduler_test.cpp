// The scheduler over a fake engine and the modules' stand-ins, on the test clock: the start's
// guards and module order, the network states and their delays, the engine started on demand
// with its settings push, the tick's answers to engine failures, the simple setters and the stop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "interface/ob_customed_interface.h"
#include "interface/ob_fs.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "kom/build_em/kom_api.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "kom/ko_interface/ko_interface.h"
#include "kom/scheduler/em_modules.h"
#include "kom/scheduler/em_scheduler.h"
#include "../fake_engine.h"
#include "../kom_test_support.h"

namespace {

using komtest::eventually;
using komtest::FakeEngine;
using komtest::run_on_service;

constexpr u64 kClockStart = 100000000;  // ms: 100,000 s of the test clock's wall time

// The whole text of a call is compared, so a call logged with an argument must be given with it,
// as in "em_tp_set_default_switch_mode(3)".
size_t standin_count(const std::string& call) {
  size_t n = 0;
  for (const std::string& c : em_test_standin_calls()) n += c == call;
  return n;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  for (const std::string& s : v)
    if (s == x) return true;
  return false;
}

// The platform network back to its default (connects at the next check, result 0).
void reset_network() {
  // Run both before and after each test of the Scheduler fixture, so that a refused result or a
  // hold set by one test does not reach the next.
  ob_test_set_connection_result(0);
  ob_test_hold_connecting(0);
  ob_uninit_network();
}

class Scheduler : public ::testing::Test {
 protected:
  // The order matters: the module table, the clock and the files written by before_init must all
  // be in place before kom_init, which starts the service on them.
  void SetUp() override {
    reset_network();
    em_set_modules(em_standin_modules());  // every module a stand-in that logs its calls
    em_test_clear_standin_calls();
    ob_test_clock_enable(kClockStart);
    ::mkdir(dir_.file("tmp").c_str(), 0755);
    before_init();
    ASSERT_EQ(kom_init(dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
  }
  // The service is stopped before its module table and clock are taken away. A test may have
  // called kom_uninit itself, so the result is not checked here.
  void TearDown() override {
    kom_uninit();
    em_set_modules(nullptr);
    ob_test_clock_disable();
    ob_test_set_free_disk_kib(-1);
    reset_network();
  }
  // Runs just before kom_init, when the directory exists but nothing has read it yet. A derived
  // fixture can put a kom.cfg there for the start to load.
  virtual void before_init() {}

  // One tick of the scheduler: the clock moves 1000 ms and the tick has run.
  void tick() {
    // The count is taken before the clock moves. Taken afterwards, it could already include the
    // new tick, and the wait would then look for one that never comes.
    const size_t n = standin_count("dt_scheduler");
    ob_test_clock_advance(1000);
    ASSERT_TRUE(eventually([&] { return standin_count("dt_scheduler") > n; }));
    // The repeating tick is armed again from the clock after its handler has returned: that
    // must have happened before the clock moves on, or the next tick falls due a second later.
    settle();
  }
  // A network start asked for and made (the next step that makes it runs after the call).
  void start_network(s32 access_point) {
    // A result of 0 means only that the start was accepted. The state changes later on the service
    // thread, so the helper waits for it. The network then connects at a tick.
    ASSERT_EQ(kom_init_network(access_point), 0);
    ASSERT_TRUE(eventually([&] { return net_state() == EM_NET_CONNECTING; }));
  }
  // The network started and connected.
  void network_up() {
    start_network(1);
    tick();
    ASSERT_EQ(kom_get_network_status(), OB_NET_STATUS_CONNECTED);
  }
  // The engine started on demand by a forwarder.
  void engine_up() {
    // The start value -5 is neither success nor the -1 of a pending start. With the engine already
    // running, the helper just creates one more task and puts its number in id_.
    int ret = -5;
    ASSERT_TRUE(run_on_service([&] { ret = iko_create_emule_task("ed2k://x", 8, "/d", 2, "n", 1, &id_); }));
    ASSERT_EQ(ret, 0);
    ASSERT_TRUE(fake_.initialised);
  }
  // Waits until what the service thread has queued for its next cycle has run: a next-cycle
  // message posted now comes after it.
  void settle() {
    std::promise<void> done;
    // The lambda captures nothing, so it can be passed as a plain function pointer. The promise
    // reaches it as an address in the message's user data.
    auto ran = [](msg_info* info, s32, s16, u32, u32) {
      reinterpret_cast<std::promise<void>*>(info->user_data)->set_value();
    };
    ASSERT_TRUE(run_on_service([&] {
      EXPECT_EQ(em_start_timer(ran, 1, 0, 0, reinterpret_cast<uintptr_t>(&done), nullptr), 0);
    }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // Read on the service thread. This state is finer than kom_get_network_status: a refused start
  // is EM_NET_REFUSED here, but the public status then says NONE.
  s32 net_state() {
    s32 state = -1;
    EXPECT_TRUE(run_on_service([&] { state = em_get_network_state(); }));
    return state;
  }
  // Reads the file on disk, so a check on it shows that a setting was really stored and not just
  // held in memory.
  std::string cfg() const { return nbtest::read_file(dir_.file("kom.cfg")); }
  std::string urgent_log() const { return nbtest::read_file(dir_.file("tmp/de_urgent_file.txt")); }
  // The fake's calls from the last "init" on.
  std::vector<std::string> since_init() const {
    std::vector<std::string> all = fake_.calls(), out;
    // The search runs backwards to find the last "init". The index is tested before it is lowered,
    // so the unsigned value ends cleanly at 0. Calls of init, uninit, init, set_max_tasks(3) give
    // init, set_max_tasks(3); without any init the result is empty.
    for (size_t i = all.size(); i-- > 0;)
      if (all[i] == "init") return std::vector<std::string>(all.begin() + static_cast<long>(i), all.end());
    return out;
  }

  nbtest::TempDir dir_;
  FakeEngine fake_;
  u32 id_ = 0;
};

// ---- the start ----

class SchedulerStart : public ::testing::Test {
 protected:
  void TearDown() override {
    kom_uninit();
    ob_test_set_free_disk_kib(-1);
    ci_set(CI_FS_OPEN, nullptr);
    em_set_modules(nullptr);
  }
  // Returns the result instead of asserting 0, because these tests expect some starts to fail.
  int init() { return kom_init(dir_.path().c_str(), static_cast<u32>(dir_.path().size())); }
  nbtest::TempDir dir_;
  FakeEngine fake_;
};

TEST_F(SchedulerStart, NearlyFullDiskNeedsTheReserveFile) {
  // Free space exactly at the limit still counts as too little. The figure stays the same for both
  // starts below, so it is the reserve file that lets the second one succeed.
  ob_test_set_free_disk_kib(EM_MIN_FREE_DISK_KIB);
  EXPECT_EQ(init(), KOM_ERR_NO_SPACE);
  const std::string reserve = dir_.file(EM_RESERVE_FILE_NAME);
  ASSERT_TRUE(nbtest::write_file(reserve, std::string(1024, 'r')));
  EXPECT_EQ(init(), 0);
  EXPECT_FALSE(ob_file_exist(reserve.c_str())) << "the reserve file gives its room";
}

// Stands in for the platform's open call. It takes itself out before it calls ob_open_ex, which
// would otherwise come straight back here without end, and puts itself in again for the next file.
s32 refuse_probe(const char* path, s32 flags, ob_file* out) {
  if (std::string(path).find("kom_test_0") != std::string::npos) return EACCES;
  ci_set(CI_FS_OPEN, nullptr);  // one probe refused; the rest as usual
  s32 ret = ob_open_ex(path, flags, out);
  ci_set(CI_FS_OPEN, reinterpret_cast<void*>(refuse_probe));
  return ret;
}

TEST_F(SchedulerStart, UnwritableSystemPathGivesItsError) {
  ci_set(CI_FS_OPEN, reinterpret_cast<void*>(refuse_probe));
  // The error of the refused open comes out of kom_init unchanged, not turned into a code of the
  // service's own.
  EXPECT_EQ(init(), EACCES);
}

std::vector<std::string> g_module_log;
// Only init_c returns this value; the other modules' init functions give 0.
s32 g_failing_code = 0;
// Makes an init and uninit pair that log their names in call order. The comparison with "c" is
// made on the macro's argument as text, so one macro serves both the failing module and the good
// ones.
#define MODULE(n)                                  \
  s32 init_##n() {                                 \
    g_module_log.push_back("init " #n);            \
    return std::string(#n) == "c" ? g_failing_code : 0; \
  }                                                \
  s32 uninit_##n() {                               \
    g_module_log.push_back("uninit " #n);          \
    return 0;                                      \
  }
MODULE(a)
MODULE(b)
MODULE(c)
MODULE(d)

TEST_F(SchedulerStart, FailingModuleUndoesTheStartedOnesInReverse) {
  // The last value of each entry says whether a failing init is ignored: with 0 it ends the start,
  // with 1 the start goes on.
  const em_module modules[] = {{"a", init_a, uninit_a, 0},
                               {"b", init_b, uninit_b, 0},
                               {"c", init_c, uninit_c, 0},
                               {"d", init_d, uninit_d, 0}};
  em_service_modules table = *em_standin_modules();
  table.modules = modules;
  table.module_count = 4;
  em_set_modules(&table);
  g_module_log.clear();
  g_failing_code = 777;
  EXPECT_EQ(init(), 777);
  // The failed module c gets no uninit, and d is never reached. Only a and b, which had started,
  // are undone, the last one first.
  EXPECT_EQ(g_module_log, (std::vector<std::string>{"init a", "init b", "init c", "uninit b", "uninit a"}));
  // A module whose result is ignored does not end the start.
  const em_module ignoring[] = {{"a", init_a, uninit_a, 0}, {"c", init_c, uninit_c, 1}};
  table.modules = ignoring;
  table.module_count = 2;
  g_module_log.clear();
  EXPECT_EQ(init(), 0);
  // Stopped inside the test, while the local table and module array still exist. The ignored c
  // counts as started, so its uninit runs as well.
  EXPECT_EQ(kom_uninit(), 0);
  EXPECT_EQ(g_module_log, (std::vector<std::string>{"init a", "init c", "uninit c", "uninit a"}));
}

// ---- the network ----

TEST_F(Scheduler, NetworkStartsConnectsAndStoresItsAccessPoint) {
  EXPECT_EQ(kom_get_network_status(), OB_NET_STATUS_NONE);
  start_network(5);
  EXPECT_EQ(kom_get_network_status(), OB_NET_STATUS_INIT);
  // A second start is refused both while connecting and once up. The refused access point 6 must
  // not replace the 5 that the file is checked for below.
  EXPECT_EQ(kom_init_network(6), -1) << "connecting";
  tick();
  EXPECT_EQ(kom_get_network_status(), OB_NET_STATUS_CONNECTED);
  EXPECT_EQ(net_state(), EM_NET_UP);
  EXPECT_EQ(kom_init_network(6), -1) << "up";
  EXPECT_NE(cfg().find("system.iap_id=5\n"), std::string::npos);
  EXPECT_NE(cfg().find("system.ui_iap_id=5\n"), std::string::npos);
  EXPECT_EQ(fake_.count("init"), 0u) << "no engine before a need";
}

TEST_F(Scheduler, AStartHeldConnectingStaysConnecting) {
  ob_test_hold_connecting(1);
  start_network(1);
  tick();
  tick();
  EXPECT_EQ(net_state(), EM_NET_CONNECTING);
  EXPECT_EQ(kom_get_network_status(), OB_NET_STATUS_INIT);
  ob_test_hold_connecting(0);
  tick();
  EXPECT_EQ(net_state(), EM_NET_UP);
}

TEST_F(Scheduler, RefusedNetworkGivesStateThree) {
  // The refusal comes with the connection result at the tick. The start itself is still accepted,
  // so start_network passes.
  ob_test_set_connection_result(KOM_ERR_NETWORK_REFUSED);
  start_network(1);
  tick();
  EXPECT_EQ(net_state(), EM_NET_REFUSED);
  EXPECT_EQ(kom_get_network_status(), OB_NET_STATUS_NONE);
  ob_test_set_connection_result(0);
  start_network(1);  // a new start may follow
  tick();
  EXPECT_EQ(net_state(), EM_NET_UP);
}


TEST_F(Scheduler, ANetworkReleasedLessThan1000SecondsAgoStartsOneSecondLater) {
  network_up();
  engine_up();
  // The tick notices the engine's error and releases the network. The time of that release decides
  // whether the next start is delayed.
  fake_.critical = KOM_ERR_NETWORK_REFUSED;
  tick();
  ASSERT_EQ(kom_get_network_status(), OB_NET_STATUS_NONE);
  EXPECT_EQ(standin_count("dt_stop_all_waiting_tasks"), 1u);
  // After 30 s, well below 1000 s, the new start must wait one second. It is therefore still
  // absent after settle and appears once the clock moves 1000 ms.
  ob_test_clock_advance(30 * 1000);
  ASSERT_EQ(kom_init_network(2), 0);
  settle();  // a start without delay would have run by now
  EXPECT_EQ(kom_get_network_status(), OB_NET_STATUS_NONE);
  ob_test_clock_advance(1000);
  EXPECT_TRUE(eventually([] { return kom_get_network_status() != OB_NET_STATUS_NONE; }));
}

TEST_F(Scheduler, ANetworkReleased20MinutesAgoStartsAtOnce) {
  network_up();
  engine_up();
  fake_.critical = KOM_ERR_NETWORK_REFUSED;
  tick();
  ASSERT_EQ(kom_get_network_status(), OB_NET_STATUS_NONE);
  // 20 * 60 * 1000 ms is 1200 s, above the limit of 1000 s, so the start needs no further advance
  // of the clock, only the service's next cycle.
  ob_test_clock_advance(20 * 60 * 1000);
  ASSERT_EQ(kom_init_network(2), 0);
  settle();
  EXPECT_NE(kom_get_network_status(), OB_NET_STATUS_NONE);
}

// ---- the engine ----

TEST_F(Scheduler, WithTheNetworkDownAForwarderLeavesTheStartPendingForTheNextResult) {
  int ret = 0;
  // The forwarder does not wait for the network. It answers -1, asks for the network and leaves
  // the engine's start pending, so the caller has no task yet.
  ASSERT_TRUE(run_on_service([&] { ret = iko_create_emule_task("ed2k://x", 8, "/d", 2, "n", 1, &id_); }));
  EXPECT_EQ(ret, -1) << "start pending";
  EXPECT_EQ(fake_.count("init"), 0u);
  EXPECT_EQ(net_state(), EM_NET_CONNECTING) << "the need started the network";
  tick();
  EXPECT_EQ(fake_.count("init"), 1u) << "the tick after the result starts the engine";
  EXPECT_EQ(standin_count("dt_restart_tasks"), 1u);
}

TEST_F(Scheduler, PushReachesTheEngineInOrderWithTheDefaults) {
  network_up();
  engine_up();
  // With no stored settings the defaults are pushed, and the calls for the vod buffer and the
  // version are absent. The task comes last: the engine has its settings before the forwarder's
  // own call reaches it.
  const std::vector<std::string> expected = {
      "init",
      "set_download_record_file_path",
      "set_system_path(" + dir_.path() + ")",
      "set_seed_switch_type(2)",
      "set_max_tasks(3)",
      "set_limit_speed(-1,-1)",
      "set_max_task_connection(20)",
      "settings(system.p2p_mode=0)",
      "settings(system.enable_cdn_mode=1)",
      "settings(system.disable_cdn_speed=20)",
      "settings(system.enable_cdn_speed=10)",
      "create_emule_task(ed2k://x,/d,n)",
  };
  EXPECT_EQ(since_init(), expected);
}

// A run that finds settings from an earlier one. They are written before kom_init, so the start
// loads them like any stored file.
class SchedulerWithSettings : public Scheduler {
  void before_init() override {
    ASSERT_TRUE(nbtest::write_file(dir_.file("kom.cfg"),
                                   "system.vod_buffer_size=4\nsystem.vod_buffer_time=9\n"
                                   "system.ui_version=3.0\nsystem.ui_product=7\n"
                                   "system.ui_partner_id=8\nsystem.max_running_tasks=2\n"));
  }
};

TEST_F(SchedulerWithSettings, PushCarriesTheStoredValuesAndTheVersion) {
  ASSERT_EQ(kom_set_ui_version("3.0", 7, 8), 0);  // the stored text: no new version
  network_up();
  engine_up();
  // Compared with the defaults, the stored limit of 2 tasks replaces 3, and the vod and version
  // calls appear between the connection limit and the p2p mode. The matching version is reported
  // as no new install, with 0.
  const std::vector<std::string> expected = {
      "init",
      "set_download_record_file_path",
      "set_system_path(" + dir_.path() + ")",
      "set_seed_switch_type(2)",
      "set_max_tasks(2)",
      "set_limit_speed(-1,-1)",
      "set_max_task_connection(20)",
      "vod_set_vod_buffer_size",
      "vod_set_buffer_time",
      "settings(system.ui_version=3.0)",
      "settings(system.ui_product=7)",
      "settings(system.ui_partner_id=8)",
      "reporter_set_version(3.0,7,8)",
      "reporter_new_install(0)",
      "settings(system.p2p_mode=0)",
      "settings(system.enable_cdn_mode=1)",
      "settings(system.disable_cdn_speed=20)",
      "settings(system.enable_cdn_speed=10)",
      "create_emule_task(ed2k://x,/d,n)",
  };
  EXPECT_EQ(since_init(), expected);
  // A new text is a new install, told at once while the engine runs.
  fake_.clear();
  ASSERT_EQ(kom_set_ui_version("3.1", 7, 8), 0);
  EXPECT_TRUE(contains(fake_.calls(), "reporter_new_install(1)"));
  EXPECT_TRUE(contains(fake_.calls(), "settings(system.ui_version=3.1)"));
}

TEST_F(Scheduler, SecondDelayedStartWithinOneSecondIsRefusedAndTheNextNeedStarts) {
  network_up();
  // The prepared failure is used up by one init, so the engine_up at the end can succeed.
  fake_.answer("init", 1234);
  int first = 0, second = 0;
  // Both starts run in one call on the service thread and the test clock does not move between
  // them, so the second falls within the one second.
  ASSERT_TRUE(run_on_service([&] {
    first = em_start_ko_sub_step();
    second = em_start_ko_sub_step();
  }));
  EXPECT_EQ(first, 1234);
  EXPECT_EQ(second, KOM_ERR_ENGINE_START_TOO_SOON);
  EXPECT_FALSE(fake_.initialised);
  engine_up();  // the next need starts it
  // Two calls and not three: the start refused as too soon never reached the engine.
  EXPECT_EQ(fake_.count("init"), 2u);
}

TEST_F(Scheduler, DeadEngineIsRestartedByTheNextStartingForwarder) {
  network_up();
  engine_up();
  fake_.dead = true;
  // The same helper now takes the restart path: the forwarder finds the engine dead, the running
  // tasks are cleared, and the engine is stopped and started before the new task is created.
  engine_up();
  EXPECT_EQ(fake_.count("init"), 2u);
  EXPECT_EQ(fake_.count("uninit"), 1u);
  EXPECT_EQ(standin_count("dt_clear_running_tasks_before_restart_ko"), 1u);
  EXPECT_NE(urgent_log().find("em_is_ko_running:critical error !!! "), std::string::npos);
}

TEST_F(Scheduler, ForwarderOfARunningEngineTouchesNoStartState) {
  network_up();
  engine_up();
  fake_.clear();
  engine_up();
  int ret = -5;
  ASSERT_TRUE(run_on_service([&] { ret = iko_start_task(id_); }));
  EXPECT_EQ(ret, 0);
  // The whole list is compared, so a repeated init or settings push would fail the test. id_ is
  // the number from the second create, which replaced the first.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"create_emule_task(ed2k://x,/d,n)",
                                                     "start_task(" + std::to_string(id_) + ")"}));
}

TEST_F(Scheduler, ForwardersWithoutArgumentsTakeThemAndDropThem) {
  network_up();
  engine_up();
  int answers[4] = {};
  // Only the no-disk call succeeds. The other three answer that they are not supported, whatever
  // value they are given.
  ASSERT_TRUE(run_on_service([&] {
    answers[0] = iko_set_task_no_disk(id_);
    answers[1] = iko_set_download_record_file_path("/p", 2);
    answers[2] = iko_vod_set_buffer_time(5);
    answers[3] = iko_vod_set_vod_buffer_size(4096);
  }));
  EXPECT_EQ(answers[0], 0);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(answers[i], KO_ERR_NOT_SUPPORTED);
}

// ---- the tick ----

TEST_F(Scheduler, EngineNetworkDownReleasesAndRestartsTheNetwork) {
  network_up();
  engine_up();
  // Unlike a refused network, a lost one is started again by the tick itself, without a new
  // kom_init_network from the application.
  fake_.critical = KOM_ERR_NETWORK_DOWN;
  tick();
  EXPECT_EQ(fake_.count("uninit"), 1u);
  EXPECT_GE(standin_count("mini_clear"), 1u);
  EXPECT_EQ(net_state(), EM_NET_CONNECTING) << "started again";
  tick();  // connects with access point -1, which is stored
  EXPECT_NE(cfg().find("system.iap_id=-1\n"), std::string::npos);
  EXPECT_EQ(fake_.count("init"), 2u) << "the pending start follows the result";
}

TEST_F(Scheduler, EngineNetworkRefusedReleasesItAndStopsWaitingTasks) {
  network_up();
  engine_up();
  fake_.critical = KOM_ERR_NETWORK_REFUSED;
  tick();
  EXPECT_EQ(fake_.count("uninit"), 1u);
  EXPECT_EQ(standin_count("dt_stop_all_waiting_tasks"), 1u);
  // The state is EM_NET_DOWN and not EM_NET_REFUSED, which is what a refused start attempt gives.
  // No new start follows by itself.
  EXPECT_EQ(net_state(), EM_NET_DOWN);
  EXPECT_EQ(kom_get_network_status(), OB_NET_STATUS_NONE);
}

TEST_F(Scheduler, OtherEngineErrorRestartsTheEngine) {
  network_up();
  engine_up();
  // A code that is neither of the two network errors. Only the engine is restarted, with one
  // uninit and a second init, and the network stays up.
  fake_.critical = 999;
  tick();
  EXPECT_EQ(standin_count("dt_clear_running_tasks_before_restart_ko"), 1u);
  EXPECT_EQ(fake_.count("uninit"), 1u);
  EXPECT_EQ(fake_.count("init"), 2u);
  EXPECT_TRUE(fake_.initialised);
  EXPECT_EQ(net_state(), EM_NET_UP);
}

// ---- the setters ----

TEST_F(Scheduler, EncodingModeReachesTheEngineOnlyWhileItRuns) {
  ASSERT_EQ(kom_set_default_encoding_mode(3), 0);
  ASSERT_EQ(kom_get_network_status(), OB_NET_STATUS_NONE);  // a later call: the first has run
  EXPECT_EQ(standin_count("em_tp_set_default_switch_mode(3)"), 1u);
  EXPECT_TRUE(fake_.calls_of("set_seed_switch_type").empty());
  network_up();
  engine_up();
  // The engine's start has pushed a set_seed_switch_type of its own. Clearing the log leaves only
  // the call made by the setter.
  fake_.clear();
  ASSERT_EQ(kom_set_default_encoding_mode(4), 0);
  // The result is not needed. The setter may return before the service has carried it out, and
  // this later call returns only after that.
  kom_get_network_status();
  EXPECT_EQ(fake_.calls(), std::vector<std::string>{"set_seed_switch_type(4)"});
  EXPECT_EQ(standin_count("em_tp_set_default_switch_mode(4)"), 1u);
  EXPECT_NE(cfg().find("system.encoding_mode=4\n"), std::string::npos);
}

TEST_F(Scheduler, DownloadLimitGoesWithTheStoredUploadLimit) {
  network_up();
  engine_up();
  ASSERT_EQ(kom_settings_set_int_item("system.upload_limit_speed", 77), 0);
  fake_.clear();
  ASSERT_EQ(kom_set_download_limit_speed(55), 0);
  kom_get_network_status();
  // The engine takes both limits in one call, so the setter for one has to read the other from the
  // settings. The new 55 goes out with the stored 77.
  EXPECT_EQ(fake_.calls(), std::vector<std::string>{"set_limit_speed(55,77)"});
  EXPECT_NE(cfg().find("system.download_limit_speed=55\n"), std::string::npos);
}

TEST_F(Scheduler, StoredVersionIsNoNewInstallANewOneIs) {
  network_up();
  engine_up();
  ASSERT_EQ(kom_set_ui_version("1.0", 1, 2), 0);
  EXPECT_TRUE(contains(fake_.calls(), "reporter_new_install(1)")) << "first run";
  fake_.clear();
  ASSERT_EQ(kom_set_ui_version("1.0", 1, 2), 0);
  // The flag means "first run or a new version" for the whole run once set.
  EXPECT_TRUE(contains(fake_.calls(), "reporter_new_install(1)"));
}

TEST_F(SchedulerWithSettings, TheStoredVersionTellsNoNewInstall) {
  network_up();
  engine_up();
  fake_.clear();
  // The version was stored before this run began, so the flag is 0 even for an explicit call. A
  // version first set during a run gives 1.
  ASSERT_EQ(kom_set_ui_version("3.0", 7, 8), 0);
  EXPECT_TRUE(contains(fake_.calls(), "reporter_new_install(0)"));
}

TEST_F(Scheduler, Ed2kLinksNeedTheNetwork) {
  t_kom_ed2k_url_info info{};
  // The call fails but also asks for the network, so one tick later the same call can succeed.
  EXPECT_EQ(kom_extract_ed2k_url("ed2k://|file|a|7|00|/", &info), KOM_ERR_NETWORK_DOWN);
  tick();  // the call started the network
  EXPECT_EQ(kom_extract_ed2k_url("ed2k://|file|a|7|00|/", &info), 0);
  // The link names the file "a". The answer "fake.bin" shows that the text was handed to the
  // engine and not parsed on the way.
  EXPECT_STREQ(info._file_name, "fake.bin");
  EXPECT_TRUE(fake_.initialised) << "started on demand";
}

TEST_F(Scheduler, DownloadPathLongerThanTheStoreKeepsIsRefused) {
  // The path is asked for at 300 characters. It is refused as a whole, while the short path that
  // follows is accepted and stored.
  const std::string path = komtest::directory_of(dir_.path(), 300);
  EXPECT_EQ(kom_set_download_path(path.c_str(), static_cast<u32>(path.size())), KOM_ERR_BAD_PATH);
  EXPECT_EQ(kom_set_download_path(dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
  EXPECT_NE(cfg().find("system.download_path=" + dir_.path() + "\n"), std::string::npos);
}

// ---- the stop ----

TEST_F(Scheduler, UninitClearsThenStopsInOrder) {
  network_up();
  engine_up();
  // Drops the calls logged during the start, so the list below holds the stop alone.
  em_test_clear_standin_calls();
  ASSERT_EQ(kom_uninit(), 0);
  // The three clears come first, while every module is still there, and only then are the modules
  // stopped one by one.
  const std::vector<std::string> expected = {
      "trm_clear", "dt_clear", "mini_clear",
      "uninit_nubisk_module", "uninit_member_modular", "em_uninit_tp_module",
      "uninit_mini_task_module", "uninit_tree_manager_module", "uninit_vod_module",
      "uninit_download_manager_module",
  };
  EXPECT_EQ(em_test_standin_calls(), expected);
  EXPECT_FALSE(fake_.initialised);
  EXPECT_NE(cfg().find("system.task_auto_start=0\n"), std::string::npos);
  EXPECT_NE(urgent_log().find("em_uninit SUCCESS Bye-bye!"), std::string::npos);
}

}  // namespace
