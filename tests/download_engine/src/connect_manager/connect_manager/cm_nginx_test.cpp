// A connect manager with real HTTP pipes and a P2SP data manager against nginx on 127.0.0.1.
// The test runs the rounds itself (no dispatcher): pipes that find the file size known wait for
// ranges that never come, so each round only shows how many pipes the manager keeps.
#include <gtest/gtest.h>

#include "../../data_manager/data_manager/fake_file_io.h"
#include "../../http_data_pipe/pipe/pipe_harness.h"
#include "nb_nginx.h"
#include "common/ob_settings.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/connect_manager_imp.h"
#include "connect_manager/connect_manager_interface.h"
#include "connect_manager/data_pipe.h"
#include "data_manager/data_manager.h"

namespace {

using namespace pipetest;

constexpr size_t kSize = 4 << 20;
// The manager's bound below which a resource whose pipes all measure 0 bytes/s gets no more.
constexpr u32 kSlowResourceSpeed = 1024;

class CmNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/big.bin"), make_data(kSize)));
  }
  nbtest::Nginx nginx;
  Loop loop;
  nbtest::TempDir dir;
};

// Counts pipes of the manager still connecting; every call first lets the file writes finish.
bool none_connecting(dmtest::FakeFileIo& io, connect_manager& cm) {
  io.pump();
  list* lists[] = {cm_get_connecting_server_pipe_list(&cm), cm_get_working_server_pipe_list(&cm)};
  for (list* l : lists) {
    for (list_node* n = list_begin(l); n != list_end(l); n = n->_next) {
      if (static_cast<data_pipe*>(n->_data)->_pipe_state == PIPE_CONNECTING) return false;
    }
  }
  return true;
}

// Whether the next round may add a pipe on the busy origin: no pipe is connecting (the round
// then finds none of the resource's pipes connecting), the resource takes ranges, and either
// its best speed is known or one of its downloading pipes measures bytes in its speed window.
// The measure is the one the round takes itself before it adds pipes.
bool ready_to_grow(dmtest::FakeFileIo& io, connect_manager& cm, resource* res) {
  if (!none_connecting(io, cm)) return false;
  const cm_kind_ops* ops = cm_kind_ops_of_resource(res);
  if (ops == nullptr || ops->res_is_support_range == nullptr || ops->res_is_support_range(res) == 0)
    return false;
  if (res->_max_speed >= kSlowResourceSpeed) return true;
  // The round first moves the pipes past connecting to the working list, then measures them.
  list* lists[] = {cm_get_connecting_server_pipe_list(&cm), cm_get_working_server_pipe_list(&cm)};
  for (list* l : lists) {
    for (list_node* n = list_begin(l); n != list_end(l); n = n->_next) {
      data_pipe* pipe = static_cast<data_pipe*>(n->_data);
      if (pipe->_p_resource != res || pipe->_pipe_state != PIPE_DOWNLOADING) continue;
      cm_update_data_pipe_speed(pipe);
      if (pipe->_speed != 0) return true;
    }
  }
  return false;
}

// A data manager and a connect manager on one origin resource, brought up on the loop; down()
// closes both and waits until the last HTTP pipe record is back before the modules stop.
struct OriginDownload {
  dmtest::FakeFileIo io;
  data_manager dm{};
  connect_manager cm{};
  resource* origin = nullptr;

  void up(Loop& loop, const std::string& url, const std::string& directory) {
    loop.run([&] {
      ASSERT_EQ(init_data_manager_module(), 0);
      ASSERT_EQ(init_connect_manager_module(), 0);
      ASSERT_EQ(dm_init_data_manager(&dm, nullptr), 0);
      ASSERT_EQ(dm_set_file_info(&dm, "big.bin", directory.c_str(), url.c_str(), ""), 0);
      ASSERT_EQ(cm_init_connect_manager(&cm, &dm, dm_abandon_resource), 0);
      ASSERT_EQ(cm_add_origin_server_resource(&cm, -1, url.c_str(), static_cast<u32>(url.size()),
                                              nullptr, 0, &origin),
                0);
      dm_set_origin_resource(&dm, origin);
    });
    ASSERT_NE(origin, nullptr);
  }
  // The managers themselves, on the loop thread (down() calls it unless the test did).
  void close_managers() {
    if (closed) return;
    closed = true;
    cm_uninit_connect_manager(&cm);
    dm_unit_data_manager(&dm);
  }
  void down(Loop& loop) {
    loop.run([&] { close_managers(); });
    EXPECT_TRUE(loop.wait_until([&] {
      io.pump();
      return http_pipe_records_in_use() == 0;
    }));
    loop.run([&] {
      io.pump();
      uninit_connect_manager_module();
      uninit_data_manager_module();
    });
  }
  bool closed = false;
};

TEST_F(CmNginx, RangeOriginGrowsByOnePipeARoundToFive) {
  OriginDownload d;
  ASSERT_NO_FATAL_FAILURE(d.up(loop, nginx.url("/files/big.bin"), dir.path() + "/"));
  dmtest::FakeFileIo& io = d.io;
  data_manager& dm = d.dm;
  connect_manager& cm = d.cm;
  resource* origin = d.origin;
  std::vector<u32> pipes;
  for (int round = 0; round < 8; ++round) {
    if (round == 0) {
      loop.run([&] { cm_create_pipes(&cm); });
    } else {
      // A round adds a pipe on the origin only once a pipe of it has measured data; the check
      // and the round share one loop turn so the measure cannot age out between them.
      ASSERT_TRUE(loop.wait_until([&] {
        if (!ready_to_grow(io, cm, origin)) return false;
        cm_create_pipes(&cm);
        return true;
      }));
    }
    ASSERT_TRUE(loop.wait_until([&] { return none_connecting(io, cm); }));
    loop.run([&] { pipes.push_back(origin->_pipe_num); });
  }
  EXPECT_EQ(pipes, (std::vector<u32>{1, 2, 3, 4, 5, 5, 5, 5}));
  // The first pipe fetches the whole file; the manager closes its pipes once nothing is in
  // flight on them.
  EXPECT_TRUE(loop.wait_until([&] {
    io.pump();
    return dm_get_download_data_size(&dm) == kSize;
  }));
  loop.run([&] {
    EXPECT_EQ(dm_get_file_size(&dm), kSize);
    EXPECT_EQ(cm_get_working_server_pipe_num(&cm) + cm_get_connecting_server_pipe_num(&cm), 5u);
  });
  d.down(loop);
}

// The manager is torn down while its first pipe is still fetching the file, many times: the
// pipes it closes keep their buffers until their receives are back. The buffer pool keeps no
// returned buffer, so one given back too early is freed at once.
TEST_F(CmNginx, TeardownWhileTheFirstPipeIsTransferring) {
  const std::string url = nginx.url("/files/big.bin");
  const std::string directory = dir.path() + "/";
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    OriginDownload d;
    loop.run([&] { ASSERT_EQ(settings_set_int_item("data_buffer.max_cache_buffer_size", 0), 0); });
    ASSERT_NO_FATAL_FAILURE(d.up(loop, url, directory));
    loop.run([&] { cm_create_pipes(&d.cm); });
    u64 got = 0;
    ASSERT_TRUE(loop.wait_until([&] {
      d.io.pump();
      got = dm_get_download_data_size(&d.dm);
      if (got == 0) return false;
      d.close_managers();
      return true;
    }));
    EXPECT_LT(got, kSize);
    d.down(loop);
  }
}

}  // namespace
