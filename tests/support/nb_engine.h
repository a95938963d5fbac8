// The one engine harness of the tests: it brings up the modules a test names, in order, runs the
// loop, and takes everything down again in reverse.
//
//   nbtest::EngineHarness engine({nbtest::base_modules(), nbtest::device_module(),
//                                 nbtest::loop({nbtest::socket_proxy(), nbtest::http_pipe()})});
//   engine.run([&] { ... on the loop thread ... });
//   EXPECT_TRUE(engine.wait_until([&] { return done; }));  // evaluated on the loop thread
//   engine.expect_nothing_left();
//
// A step is a pair of calls: up (0, or the error that ends the start) and down. The steps given
// to loop() run on the loop thread, inside its start and its stop; engine_api() starts the loop
// through ko_init. A step that fails to come up stops the start: what came up before it is taken
// down, and up() reports the failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "asyn_frame/asyn_frame.h"

namespace nbtest {

struct EngineStep {
  std::string name;
  std::function<int()> up;
  std::function<void()> down;
};

// The settings store, the list, set and map slabs and the range module, without the platform
// layer's start (its seams stay the test's).
EngineStep base_modules();
// The platform layer's start and stop (ko_os_init with the given log configuration path: the
// urgent log goes to its directory).
EngineStep platform(const std::string& log_conf);
// The interface list holding one interface on 127.0.0.1 (so the liveness probe stays on
// loopback), the local address, a free port for the liveness server and the transfer layer's
// sockets on 127.0.0.1; all reset at the stop.
EngineStep loopback_network();
// The hub queries' test seam on: queries fail on the next loop pass, as when no hub can be
// reached (res_query/res_query_test.h); off at the stop.
EngineStep hub_offline();
// The loop's real device workers (sockets, files, name look-ups).
EngineStep device_module();
// The given device module in place of the workers (null: none, timers only).
EngineStep device_ops(const asyn_frame_device_ops* ops);
// The loop, whose start runs the inner steps on the loop thread and whose stop takes them down
// there in reverse.
EngineStep loop(std::vector<EngineStep> on_loop = {});
// Loop steps: the socket proxy, the HTTP pipe module, the task manager's start and stop.
EngineStep socket_proxy();
EngineStep http_pipe();
EngineStep task_manager();
// The engine as a program starts it: ko_init (which starts the loop) and ko_uninit.
EngineStep engine_api();

class EngineHarness {
 public:
  explicit EngineHarness(std::vector<EngineStep> steps);
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  // 0 when every step came up, else the first failure's code (also written as a test failure).
  int up() const { return up_result_; }
  // Takes every step down in reverse; a second call does nothing.
  void stop();

  // Runs f on the loop thread and waits for it (a test failure after `seconds`).
  void run(std::function<void()> f, int seconds = 30);
  // Evaluates cond on the loop thread, every few milliseconds, until it holds (true) or
  // timeout_ms of real time have passed (false).
  bool wait_until(std::function<bool()> cond, int timeout_ms = 20000);
  // The loop holds nothing any more: no message, timer node or pending cancel, and every
  // mailbox slot but the one this check uses is free. Lets the loop run a few turns first.
  void expect_nothing_left();

 private:
  std::vector<EngineStep> steps_;
  size_t steps_up_ = 0;
  int up_result_ = 0;
};

}  // namespace nbtest
