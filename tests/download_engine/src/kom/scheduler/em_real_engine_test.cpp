// The scheduler over the real engine: a start-on-demand forwarder starts it once the network is
// up, the engine's settings store holds the pushed values, an engine critical error is noticed
// at the next tick and the engine restarts, and kom_uninit leaves no thread behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "build/engine_api.h"
#include "common/ob_errcode.h"
#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "kom/build_em/kom_api.h"
#include "kom/build_em/kom_api_internal.h"
#include "kom/ko_interface/ko_interface.h"
#include "kom/scheduler/em_modules.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "../kom_test_support.h"

namespace {

using komtest::eventually;
using komtest::run_on_service;

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The service's own modules, with the local task manager's tick counted.
std::atomic<size_t> g_ticks{0};
em_service_modules g_counted{};
s32 counted_tick() {
  ++g_ticks;
  return kom_service_modules()->dt_scheduler();
}

std::atomic<size_t> g_engine_stops{0};
std::atomic<size_t> g_engine_restarts{0};
s32 counted_stop() {
  ++g_engine_stops;
  return kom_service_modules()->dt_clear_running_tasks_before_restart_ko();
}
s32 counted_restart() {
  ++g_engine_restarts;
  return kom_service_modules()->dt_restart_tasks();
}

void tick() {
  const size_t n = g_ticks.load();
  ob_test_clock_advance(1000);
  ASSERT_TRUE(eventually([&] { return g_ticks.load() > n; }));
}

s32 setting(const char* key) {
  u32 value = 12345;
  settings_get_int_item(key, &value);
  return static_cast<s32>(value);
}

TEST(RealEngine, StartsOnDemandTakesThePushRestartsAndLeavesNoThread) {
  // A sanitizer's own helper thread starts with the first thread of the process: count after one.
  std::thread([] {}).join();
  const size_t threads_before = thread_count();
  nbtest::TempDir dir;
  ::mkdir(dir.file("tmp").c_str(), 0755);
  ob_test_clock_enable(50000000);
  em_test_clear_standin_calls();
  g_counted = *kom_service_modules();
  g_counted.dt_scheduler = counted_tick;
  g_counted.dt_clear_running_tasks_before_restart_ko = counted_stop;
  g_counted.dt_restart_tasks = counted_restart;
  em_set_modules(&g_counted);
  ASSERT_EQ(kom_init(dir.path().c_str(), static_cast<u32>(dir.path().size())), 0);
  // The engine's liveness check and its UDP socket stay on loopback.
  ASSERT_TRUE(komtest::keep_engine_on_loopback());

  ASSERT_EQ(kom_init_network(-1), 0);
  ASSERT_TRUE(eventually([] { return kom_get_network_status() == OB_NET_STATUS_INIT; }));
  tick();
  ASSERT_EQ(kom_get_network_status(), OB_NET_STATUS_CONNECTED);
  EXPECT_EQ(ko_check_running(), 0) << "nothing started the engine yet";

  int ret = -5;
  t_kom_ed2k_url_info info{};
  ASSERT_TRUE(run_on_service([&] {
    ret = iko_extract_ed2k_url("ed2k://|file|a.bin|1000|0123456789ABCDEF0123456789ABCDEF|/", &info);
  }));
  EXPECT_EQ(ret, 0);
  EXPECT_STREQ(info._file_name, "a.bin");
  EXPECT_EQ(ko_check_running(), 1);
  EXPECT_EQ(setting("system.enable_cdn_speed"), 10);
  EXPECT_EQ(setting("system.disable_cdn_speed"), 20);
  EXPECT_EQ(setting("system.enable_cdn_mode"), 1);
  EXPECT_EQ(setting("system.max_tasks"), 3);

  set_critical_error(4444);
  tick();
  EXPECT_EQ(g_engine_stops.load(), 1u);
  EXPECT_EQ(g_engine_restarts.load(), 1u);
  EXPECT_EQ(ko_check_running(), 1) << "restarted";
  EXPECT_EQ(get_critical_error(), 0);

  EXPECT_EQ(kom_uninit(), 0);
  em_set_modules(nullptr);
  EXPECT_EQ(ko_check_running(), 0);
  ob_test_reset_interfaces();
  ob_uninit_network();
  ob_test_clock_disable();
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }))
      << thread_count() << " threads, " << threads_before << " before";
}

}  // namespace
