// A download driven by the dispatcher on the engine loop: the data manager, the connect manager
// with real HTTP pipes, a stand-in task that hands finished pipes to the dispatcher, and nginx on
// 127.0.0.1 serving a 64 MiB file.
#ifndef TESTS_DISPATCHER_NGINX_DOWNLOAD_H
#define TESTS_DISPATCHER_NGINX_DOWNLOAD_H

#include <gtest/gtest.h>

#include <functional>

#include <set>
#include <string>
#include <vector>

#include "../../data_manager/data_manager/fake_file_io.h"
#include "../../http_data_pipe/pipe/pipe_harness.h"
#include "nb_nginx.h"
#include "common/ob_settings.h"
#include "connect_manager/connect_manager_interface.h"
#include "connect_manager/data_pipe.h"
#include "data_manager/data_manager.h"
#include "data_manager/dm_task_hooks.h"
#include "dispatcher/dispatcher.h"
#include "interface/ob_network.h"

namespace dstest {

using namespace pipetest;

inline constexpr size_t kSize = 64u << 20;

// The task: a dispatcher for the data manager's calls.
inline dispatcher* g_ds = nullptr;
inline s32 dispatch_at_pipe(download_task*, data_pipe* pipe) {
  return g_ds != nullptr ? ds_dispatch_at_pipe(g_ds, pipe) : 0;
}

// No pipe of the manager has a range left to receive.
inline bool pipes_done(connect_manager& cm) {
  list* lists[] = {cm_get_connecting_server_pipe_list(&cm), cm_get_working_server_pipe_list(&cm)};
  for (list* l : lists) {
    for (list_node* n = list_begin(l); n != list_end(l); n = n->_next) {
      if (dp_get_uncomplete_ranges_list_size(static_cast<data_pipe*>(n->_data)) != 0) return false;
    }
  }
  return true;
}

class DispatcherNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/big.bin"), make_data(kSize)));
    dm_task_hooks hooks{};
    hooks.dt_dispatch_at_pipe = dispatch_at_pipe;
    dm_set_task_hooks(&hooks);
    g_ds = &ds;
  }
  void TearDown() override {
    dm_set_task_hooks(nullptr);
    g_ds = nullptr;
    ob_test_set_net_type(OB_NET_TYPE_UNKNOWN);
  }

  // The origin and the other sources, then the dispatcher started.
  void start(const std::string& origin_url, const std::vector<std::string>& others) {
    const std::string directory = dir.path() + "/";
    loop.run([&] {
      ASSERT_EQ(init_data_manager_module(), 0);
      ASSERT_EQ(init_connect_manager_module(), 0);
      ASSERT_EQ(init_dispatcher_module(), 0);
      ASSERT_EQ(dm_init_data_manager(&dm, nullptr), 0);
      ASSERT_EQ(dm_set_file_info(&dm, "big.bin", directory.c_str(), origin_url.c_str(), ""), 0);
      ASSERT_EQ(cm_init_connect_manager(&cm, &dm, dm_abandon_resource), 0);
      resource* origin = nullptr;
      ASSERT_EQ(cm_add_origin_server_resource(&cm, -1, origin_url.c_str(),
                                              static_cast<u32>(origin_url.size()), nullptr, 0,
                                              &origin),
                0);
      dm_set_origin_resource(&dm, origin);
      for (const std::string& url : others)
        ASSERT_EQ(cm_add_server_resource(&cm, -1, url.c_str(), static_cast<u32>(url.size()),
                                         nullptr, 0, 0),
                  0);
      dispatcher_data_info info{};
      ASSERT_EQ(dm_get_dispatcher_data_info(&dm, &info), 0);
      ASSERT_EQ(ds_init_dispatcher(&ds, &info, &cm), 0);
      ASSERT_EQ(ds_start_dispatcher(&ds), 0);
    });
  }
  bool wait_finished(std::function<bool()> also = [] { return true; }) {
    return loop.wait_until(
        [&] {
          io.pump();
          return dm_get_status_code(&dm) == 100 && also();
        },
        120000);
  }
  // Pipes that doubled up on the last ranges finish them before the manager closes its pipes
  // (unless the test closes them while they receive).
  void stop(bool let_pipes_finish = true) {
    loop.run([&] { ds_stop_dispatcher(&ds); });
    if (let_pipes_finish) {
      EXPECT_TRUE(loop.wait_until([&] {
        io.pump();
        return pipes_done(cm);
      }));
    }
    loop.run([&] {
      ds_unit_dispatcher(&ds);
      cm_uninit_connect_manager(&cm);
      dm_unit_data_manager(&dm);
    });
    EXPECT_TRUE(loop.wait_until([&] {
      io.pump();
      return http_pipe_records_in_use() == 0;
    }));
    loop.run([&] {
      io.pump();
      uninit_dispatcher_module();
      uninit_connect_manager_module();
      uninit_data_manager_module();
    });
  }

  // /cd/ serves the same files under a download name, /rate/ and /rate2/ at 16 MB/s a connection.
  nbtest::Nginx nginx{nbtest::NginxOptions{
      "", "    location /cd/ {\n      alias @ROOT@/files/;\n"
          "      add_header Content-Disposition 'attachment; filename=\"report.bin\"';\n    }\n"
          "    location /rate/ { alias @ROOT@/files/; limit_rate 16m; }\n"
          "    location /rate2/ { alias @ROOT@/files/; limit_rate 16m; }\n"}};
  Loop loop;
  nbtest::TempDir dir;
  dmtest::FakeFileIo io;
  data_manager dm{};
  connect_manager cm{};
  dispatcher ds{};
};

}  // namespace dstest

#endif
