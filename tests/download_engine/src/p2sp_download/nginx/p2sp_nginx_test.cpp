// Whole downloads through the P2SP task's calls on the engine loop, from nginx on 127.0.0.1,
// with the hub unreachable (the query stand-in fails every query).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "../../data_manager/data_manager/fake_file_io.h"
#include "../../http_data_pipe/pipe/pipe_harness.h"
#include "nb_hex.h"
#include "nb_nginx.h"
#include "connect_manager/connect_manager_interface.h"
#include "data_manager/data_manager.h"
#include "dispatcher/dispatcher.h"
#include "interface/ob_fs.h"
#include "p2sp_download/p2sp_task.h"
#include "res_query/res_query_interface.h"
#include "res_query/res_query_test.h"

namespace {

using namespace pipetest;

std::atomic<int> g_closed{0};

class P2spNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    g_closed = 0;
    pt_task_manager_ops tm{};
    tm.tm_signal_sevent_handle = [] { ++g_closed; };
    pt_set_task_manager_ops(&tm);
    loop.run([] {
      res_query_test_seam(1);
      ASSERT_EQ(init_data_manager_module(), 0);
      ASSERT_EQ(init_connect_manager_module(), 0);
      ASSERT_EQ(init_dispatcher_module(), 0);
      ASSERT_EQ(init_p2sp_task_module(), 0);
    });
  }
  void TearDown() override {
    if (!nginx.up()) return;
    loop.run([] {
      res_query_test_reset();
      uninit_p2sp_task_module();
      uninit_dispatcher_module();
      uninit_connect_manager_module();
      uninit_data_manager_module();
    });
    pt_set_task_manager_ops(nullptr);
  }

  nbtest::Nginx nginx;
  Loop loop;
  nbtest::TempDir dir;
};

class P2spNginxRun : public P2spNginx {
 protected:
  // Downloads `size` bytes as a new URL task through the task's calls; `started` runs on the
  // loop right after the start. Checks the result: the bytes, the final name, nothing left over.
  void download(size_t size, const std::function<void(download_task*)>& started = nullptr) {
    const std::string name = "f" + std::to_string(size) + ".bin";
    const std::string data = make_data(size);
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/" + name), data));
    const std::string url = nginx.url("/files/" + name);
    const std::string d = dir.path();
    download_task* task = nullptr;
    loop.run([&] {
      p2sp_create_para p{};
      p._url = url.c_str();
      p._url_len = static_cast<u32>(url.size());
      p._ref_url = "";
      p._file_path = d.c_str();
      p._file_path_len = static_cast<u32>(d.size());
      p._file_name = name.c_str();
      p._file_name_len = static_cast<u32>(name.size());
      ASSERT_EQ(pt_create_new_task_by_url(&p, &task), 0);
      ASSERT_EQ(pt_start_task(task), 0);
      if (started) started(task);
    });
    ASSERT_NE(task, nullptr);
    u32 state = 0;
    EXPECT_TRUE(loop.wait_until(
        [&] {
          io.pump();
          pt_update_task_info(task);
          state = task->_task_status;
          return state == TASK_S_SUCCESS || state == TASK_S_FAILED;
        },
        60000));
    EXPECT_EQ(state, static_cast<u32>(TASK_S_SUCCESS)) << "failure code " << task->_failed_code;
    const int closed_before = g_closed;
    loop.run([&] {
      EXPECT_EQ(task->_downloaded_data_size, size);
      EXPECT_EQ(pt_stop_task(task), 0);
      EXPECT_EQ(pt_delete_task(task), PT_ERR_DEFERRED);
    });
    // The record is freed when the data manager reports its file closed.
    EXPECT_TRUE(loop.wait_until([&] {
      io.pump();
      return g_closed == closed_before + 1 && http_pipe_records_in_use() == 0;
    }));
    EXPECT_EQ(nbtest::sha1_hex(nbtest::read_file(d + "/" + name)), nbtest::sha1_hex(data));
    EXPECT_FALSE(ob_file_exist((d + "/" + name + ".bv.cfg").c_str()));
    EXPECT_FALSE(ob_file_exist((d + "/" + name + ".bv").c_str()));
  }

  dmtest::FakeFileIo io;
};

TEST_F(P2spNginxRun, FilesDownloadThroughTheTask) {
  // 10 KiB needs the hub's word before its size is taken: the failed query gives it.
  for (size_t size : {size_t{1} << 20, size_t{20} << 10, size_t{10} << 10}) {
    SCOPED_TRACE(size);
    download(size);
  }
}

// The hub knows a small file: its size (below 16 KiB) is taken, and the ids it gives check out
// at the end.
TEST_F(P2spNginxRun, SmallFileTheHubAnswersForFinishes) {
  constexpr size_t kSize = 10 << 10;
  const std::string data = make_data(kSize);
  const std::string cid = nbtest::sha1_of(data);
  const std::string gcid = nbtest::sha1_of(cid);
  loop.run([] { res_query_test_hold(1); });
  download(kSize, [&](download_task*) {
    res_query_test_query q{};
    ASSERT_EQ(res_query_test_count(), 1u);
    ASSERT_EQ(res_query_test_take(0, &q), 0);
    ASSERT_EQ(q._kind, static_cast<u32>(RQ_KIND_SHUB));
    res_query_test_hold(0);  // the peer queries that follow fail
    auto answer = reinterpret_cast<res_query_shub_handler>(q._callback);
    EXPECT_EQ(answer(q._user_data, 0, 0, kSize, reinterpret_cast<const u8*>(cid.data()),
                     reinterpret_cast<const u8*>(gcid.data()), 1, nullptr, 0, 0, 0, "", 0),
              0);
  });
}

}  // namespace
