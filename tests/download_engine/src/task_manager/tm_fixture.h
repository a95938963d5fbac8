// The engine as the engine API starts it (on the one engine harness): the library start-up, the
// device module and the engine loop with the task manager's start and stop, the local address on
// loopback and the liveness server on an ephemeral port. Calls go through tm_post_function from
// the test thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device_reactor.h"
#include "common/mempool.h"
#include "common/ob_errcode.h"
#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "download_task/download_task.h"
#include "http_data_pipe/http_data_pipe.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "nb_engine.h"
#include "nb_nginx.h"
#include "nb_test_support.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "task_manager/task_manager.h"
#include "task_manager/tm_internal.h"
#include "res_query/res_query_test.h"
#include "task_manager/tm_test.h"

namespace tmtest {

inline u32 ip(u8 a, u8 b, u8 c, u8 d) {
  const u8 bytes[4] = {a, b, c, d};
  u32 v = 0;
  std::memcpy(&v, bytes, 4);
  return v;  // network order
}

// The steps below the engine loop: the platform layer with its urgent log in dir, the interface
// list on 127.0.0.1 and the liveness server on a free port, the device workers, and at the stop
// the liveness sockets that the socket worker still held (as the engine API's stop does once the
// engine thread is gone).
inline std::vector<nbtest::EngineStep> below_loop(const nbtest::TempDir& dir) {
  return {nbtest::platform(dir.path() + "/log.conf"),
          nbtest::loopback_network(),
          nbtest::device_module(),
          nbtest::hub_offline(),
          {"engine leftovers", [] { return 0; },
           [] {
             tm_force_close_resource();
             set_critical_error(0);
           }}};
}

class TmEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<nbtest::EngineStep> steps = below_loop(dir);
    steps.push_back({"seed", [this] { return seed(); }, {}});
    steps.push_back(nbtest::loop({nbtest::task_manager()}));
    engine = std::make_unique<nbtest::EngineHarness>(std::move(steps));
    ASSERT_EQ(engine->up(), 0);
    started = true;
  }
  void TearDown() override {
    if (started) {
      clear_tasks();
      wait_pipes_closed();
    }
    engine.reset();
  }
  // Settings a test pushes in between the library start-up and the engine's start.
  virtual int seed() { return 0; }
  // Whatever a test left: every task stopped and deleted.
  void clear_tasks() {
    u32 ids[TM_MAX_TASKS];
    u32 n = TM_MAX_TASKS;
    if (all_ids(&n, ids) != 0) return;
    for (u32 i = 0; i < n; ++i) {
      task_call(tm_stop_task, ids[i]);
      task_call(tm_delete_task, ids[i]);
    }
  }
  // Posted without waiting, as the engine API does: a heap copy that the handler frees.
  static void limit_speed(u32 down_kb, u32 up_kb) {
    void* mem = nullptr;
    ASSERT_EQ(ob_malloc(sizeof(tm_speed_limit_para), &mem), 0);
    auto* p = static_cast<tm_speed_limit_para*>(mem);
    *p = tm_speed_limit_para{};
    p->_download_limit_speed = down_kb;
    p->_upload_limit_speed = up_kb;
    s32 result = -7;
    ASSERT_EQ(tm_post_function_unblock(tm_set_speed_limit, p, &result), 0);
    EXPECT_EQ(result, 0);
    tm_post_para sync{};  // the handler above has run once this answers
    ASSERT_EQ(tm_post_function(tm_logout, &sync), 0);
  }

  // Deleted tasks' pipes finish closing on the loop; the engine stops once they are gone.
  void wait_pipes_closed() { EXPECT_EQ(tm_wait_for_closing_pipes(10000), 0) << "pipes still open"; }
  static int task_call(tm_handler h, u32 id) {
    tm_task_id_para p{};
    p._task_id = id;
    return tm_post_function(h, &p._head);
  }
  static int all_ids(u32* n, u32* ids) {
    tm_get_all_task_id_para p{};
    p._buffer_len = n;
    p._task_id_buffer = ids;
    return tm_post_function(tm_get_all_task_id, &p._head);
  }
  // A new task by URL into the test's directory; its id in *id.
  int create_by_url(const std::string& url, const std::string& name, u32* id) {
    tm_create_p2sp_para p{};
    const std::string d = dir.path();
    p._para._url = url.c_str();
    p._para._url_len = static_cast<u32>(url.size());
    p._para._ref_url = "";
    p._para._file_path = d.c_str();
    p._para._file_path_len = static_cast<u32>(d.size());
    p._para._file_name = name.c_str();
    p._para._file_name_len = static_cast<u32>(name.size());
    p._task_id = id;
    return tm_post_function(tm_create_new_task_by_url, &p._head);
  }
  void run(std::function<void()> f) { engine->run(std::move(f)); }
  // One tick of the one-second timer, run on the loop as the timer would.
  void tick() {
    run([] {
      const u32 id = tm_test_update_timer_id();
      if (id != 0) tm_handle_update_info_timeout(nullptr, MSG_ERR_TIMEOUT, -1, 1000, id);
    });
  }

  nbtest::TempDir dir;
  std::unique_ptr<nbtest::EngineHarness> engine;
  bool started = false;  // tasks to clear at the end
};

}  // namespace tmtest
