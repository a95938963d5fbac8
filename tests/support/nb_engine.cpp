/*
 * Turns engine modules into up/down pairs and drives them from a test. Calling a step function
 * such as platform() starts nothing: EngineHarness calls each up in list order, and stop() calls
 * the downs in reverse. loop() nests a second list, which loop_init and loop_uninit walk with a
 * counter of their own under the same rules. Both counters hold how many steps are up, so a step
 * whose start failed gets no down call. run(), wait_until() and expect_nothing_left() reach the
 * loop by handing closures to run_on_loop.
 */
#include "nb_engine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <cstring>
#include <thread>
#include <utility>

#include "asyn_frame/device_reactor.h"
#include "build/engine_api.h"
#include "common/list.h"
#include "common/map.h"
#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "common/set.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_pipe_hooks.h"
#include "interface/ob_network.h"
#include "asyn_frame/ob_startup.h"
#include "interface/ob_os.h"
#include "nb_test_support.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/res_query_test.h"
#include "socket_proxy/socket_proxy_interface.h"
#include "task_manager/task_manager.h"

namespace nbtest {

namespace {

// The inner steps of the running loop, and how many of them came up.
struct LoopSteps {
  std::vector<EngineStep> steps;
  // Also the index of the next step to start: steps[0] to steps[up - 1] are up.
  size_t up = 0;
};

// Rolls back by itself on a failure. If the third step fails, up is 2, so the downs run for
// steps[1] and then steps[0], and up ends at 0; a later loop_uninit then finds nothing to take
// down.
s32 loop_init(void* arg) {
  auto* inner = static_cast<LoopSteps*>(arg);
  for (EngineStep& step : inner->steps) {
    // A step without an up call counts as started, so its down still runs.
    const int ret = step.up ? step.up() : 0;
    if (ret != 0) {
      ADD_FAILURE() << "engine step " << step.name << " did not come up: " << ret;
      while (inner->up > 0) {
        EngineStep& done = inner->steps[--inner->up];
        if (done.down) done.down();
      }
      return ret;
    }
    ++inner->up;
  }
  return 0;
}

s32 loop_uninit(void* arg) {
  auto* inner = static_cast<LoopSteps*>(arg);
  while (inner->up > 0) {
    EngineStep& step = inner->steps[--inner->up];
    if (step.down) step.down();
  }
  return 0;
}

}  // namespace

EngineStep base_modules() {
  return {"base modules",
          [] {
            int ret = settings_initialize();
            // Each call runs only while ret is 0, so the first error ends the chain and is the
            // code the harness reports.
            if (ret == 0) ret = list_alloctor_init();
            if (ret == 0) ret = set_alloctor_init();
            if (ret == 0) ret = map_alloctor_init();
            if (ret == 0) ret = init_range_module();
            return ret;
          },
          [] {
            uninit_range_module();
            map_alloctor_uninit();
            set_alloctor_uninit();
            list_alloctor_uninit();
            settings_uninitialize();
          }};
}

EngineStep platform(const std::string& log_conf) {
  // Captured by value: the step runs after platform() has returned, when the caller's string may
  // be gone.
  return {"platform", [log_conf] { return ko_os_init(log_conf.c_str()); },
          [] { ko_os_uninit(); }};
}

// Downs run in reverse, so this step has to stand before the loop in the list for its release of
// leftover sockets to come after the loop's stop.
EngineStep loopback_network() {
  return {"loopback network",
          [] {
            // inet_addr gives network byte order; the same value serves as bind address, interface
            // address and local address.
            const u32 loopback = inet_addr("127.0.0.1");
            ptl_test_set_bind_address(loopback);
            ob_net_interface lo{};
            std::strcpy(lo.name, "eth0");
            lo.ipv4 = loopback;
            lo.is_up = 1;
            ob_test_set_interfaces(&lo, 1);
            ob_set_local_ip(loopback);
            // DHT and KAD: sockets on loopback at free ports, no boot routers and no table
            // files (an empty path is never opened).
            dk_test_set_bind_address(loopback);
            // The liveness server and the eMule module's UDP socket take free ports.
            int ret = settings_set_int_item("task_manager.check_server_port", 0);
            if (ret == 0) ret = settings_set_int_item("emule.udp_socket_port", 0);
            // The eMule NAT server by address: a look-up still running at the stop is never freed.
            if (ret == 0) ret = settings_set_str_item("emule.nat_server", "127.0.0.1");
            // ret keeps the first error: after a failed call the remaining rounds set nothing.
            for (const char* key : {"dk_setting._dht_udp_port", "dk_setting._kad_udp_port"}) {
              if (ret == 0) ret = settings_set_int_item(key, 0);
            }
            for (const char* key : {"dk_setting._dht_boot_list", "dk_setting._dht_cfg_path",
                                    "dk_setting._kad_cfg_path"}) {
              if (ret == 0) ret = settings_set_str_item(key, "");
            }
            return ret;
          },
          [] {
            // After the loop: sockets whose cancelled operations never came back.
            dk_force_release();
            dk_test_set_bind_address(0);
            ob_test_reset_interfaces();
            ob_set_local_ip(0);
          }};
}

EngineStep hub_offline() {
  return {"hub offline",
          [] {
            res_query_test_seam(1);
            return 0;
          },
          [] { res_query_test_reset(); }};
}

// The empty down is skipped at the stop.
EngineStep device_module() { return {"device module", [] { return install_device_module(); }, {}}; }

EngineStep device_ops(const asyn_frame_device_ops* ops) {
  // Only the pointer is captured, so the table must still exist when the step comes up.
  return {"device ops", [ops] { return set_asyn_frame_device_ops(ops); },
          [] { set_asyn_frame_device_ops(nullptr); }};
}

EngineStep loop(std::vector<EngineStep> on_loop) {
  // The loop callbacks get a raw pointer to this object, so both lambdas capture the shared_ptr to
  // keep it alive, the stop lambda for that reason alone. Copies of the step share one LoopSteps
  // and its counter.
  auto inner = std::make_shared<LoopSteps>();
  inner->steps = std::move(on_loop);
  return {"loop",
          [inner] { return start_asyn_frame(loop_init, inner.get(), loop_uninit, inner.get()); },
          [inner] { EXPECT_EQ(stop_asyn_frame(), 0); }};
}

EngineStep socket_proxy() {
  return {"socket proxy", [] { return init_socket_proxy_module(); },
          [] { uninit_socket_proxy_module(); }};
}

EngineStep http_pipe() {
  return {"HTTP pipe", [] { return init_http_pipe_module(); },
          [] {
            // The hooks are cleared last, so they stay in place while the module shuts down.
            uninit_http_pipe_module();
            http_pipe_set_hooks(nullptr);
          }};
}

EngineStep task_manager() {
  return {"task manager", [] { return tm_init(nullptr); }, [] { tm_uninit(nullptr); }};
}

EngineStep engine_api() {
  // EXPECT rather than ASSERT: a bad stop code is recorded and the remaining steps are still taken
  // down.
  return {"engine API", [] { return ko_init(nullptr); }, [] { EXPECT_EQ(ko_uninit(), 0); }};
}

// A failure does not throw: the constructor takes down what came up and returns, leaving an object
// whose up() gives the code. With the second of three steps failing, only the first gets its down
// and the third is never started.
EngineHarness::EngineHarness(std::vector<EngineStep> steps) : steps_(std::move(steps)) {
  for (EngineStep& step : steps_) {
    const int ret = step.up ? step.up() : 0;
    if (ret != 0) {
      ADD_FAILURE() << "engine step " << step.name << " did not come up: " << ret;
      up_result_ = ret;
      stop();
      return;
    }
    ++steps_up_;
  }
}

EngineHarness::~EngineHarness() { stop(); }

void EngineHarness::stop() {
  while (steps_up_ > 0) {
    // The count drops before the down call, so a step is taken down once even though the
    // destructor calls stop() again.
    EngineStep& step = steps_[--steps_up_];
    if (step.down) step.down();
  }
}

void EngineHarness::run(std::function<void()> f, int seconds) {
  // ASSERT_TRUE leaves only this function; the calling test goes on after the failure is recorded.
  ASSERT_TRUE(run_on_loop(std::move(f), seconds)) << "the loop did not run the function";
}

// The deadline is checked between rounds, so a round that waits for the loop can end later than
// timeout_ms, and with a timeout of 0 cond is not evaluated at all. False also comes back at once
// when the loop does not run the closure within its 30 seconds.
bool EngineHarness::wait_until(std::function<bool()> cond, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    bool ok = false;
    if (!run_on_loop([&] { ok = cond(); }, 30)) return false;
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return false;
}

void EngineHarness::expect_nothing_left() {
  // A message freed after its callback, or a cancel answered a turn later, shows after a few
  // turns of the loop.
  for (int i = 0; i < 5; ++i) {
    // Each empty closure waits for the loop to get round to it; the five sleeps add at least 50
    // ms.
    run([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  asyn_frame_stats st{};
  ASSERT_TRUE(run_on_loop([&] { get_asyn_frame_stats(&st); }, 30, false));
  EXPECT_EQ(st.live_msgs, 0u) << "messages left with the loop";
  EXPECT_EQ(st.timer_nodes, 0u) << "timers left with the loop";
  EXPECT_EQ(st.pending_cancels, 0u) << "cancels left with the loop";
  EXPECT_EQ(st.mailbox_free_slots, 15u) << "mailbox slots taken (one is this check's)";
}

}  // namespace nbtest
