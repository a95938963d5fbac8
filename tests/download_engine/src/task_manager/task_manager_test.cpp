// The task manager on a running engine loop: task limits and ids, the state rules of start,
// stop and delete, the one-second timer, the boards, the pending-request rule and the module
// start order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../data_manager/data_manager/fake_file_io.h"
#include "bt_download/bt_define.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/global_connect_manager.h"
#include "emule/emule_task.h"
#include "http_data_pipe/mini_http.h"
#include "tm_fixture.h"

namespace {

using namespace tmtest;

// Nothing listens there: tasks that are created but never started.
const std::string kDeadUrl = "http://127.0.0.1:9/file.bin";

std::string name_of(int i) { return "t" + std::to_string(i) + ".bin"; }
// One URL per task (a second task for a URL is refused).
std::string dead_url(int i) { return "http://127.0.0.1:9/" + name_of(i); }

class TmTasks : public TmEngine {};

TEST_F(TmTasks, SixthCreateIsRefusedAndIdsAreListed) {
  u32 ids[TM_MAX_TASKS];
  u32 n = TM_MAX_TASKS;
  EXPECT_EQ(all_ids(&n, ids), TM_ERR_NO_TASKS);
  u32 made[5];
  for (int i = 0; i < 5; ++i) ASSERT_EQ(create_by_url(dead_url(i), name_of(i), &made[i]), 0);
  u32 id = 0;
  EXPECT_EQ(create_by_url(dead_url(5), name_of(5), &id), TM_ERR_TOO_MANY_TASKS);
  EXPECT_EQ(id, 0u);

  struct Case {
    u32 capacity;
    int answer;
    u32 count;
  } cases[] = {{4, TM_ERR_ID_ARRAY_TOO_SMALL, 5}, {5, 0, 5}, {16, 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    u32 buf[TM_MAX_TASKS];
    std::fill(std::begin(buf), std::end(buf), 0xEEEEEEEEu);
    u32 len = c.capacity;
    EXPECT_EQ(all_ids(&len, buf), c.answer);
    EXPECT_EQ(len, c.count);
    for (u32 i = 0; i < c.capacity; ++i) {
      EXPECT_EQ(buf[i], c.answer == 0 && i < 5 ? made[i] : 0u) << i;
    }
    EXPECT_EQ(buf[c.capacity < TM_MAX_TASKS ? c.capacity : 0] == 0xEEEEEEEEu,
              c.capacity < TM_MAX_TASKS);
  }
  // A raised limit takes a sixth.
  tm_u32_para max{};
  max._value = 6;
  ASSERT_EQ(tm_post_function(tm_set_task_num, &max._head), 0);
  EXPECT_EQ(create_by_url(dead_url(5), name_of(5), &id), 0);
  u32 stored = 0;
  settings_get_int_item("system.max_tasks", &stored);
  EXPECT_EQ(stored, 6u);
}

TEST_F(TmTasks, IdsSkipZeroWhenTheCounterWraps) {
  run([] { tm_test_set_last_task_id(0xFFFFFFFEu); });
  u32 a = 0, b = 0, c = 0;
  ASSERT_EQ(create_by_url(dead_url(1), "a.bin", &a), 0);
  ASSERT_EQ(create_by_url(dead_url(2), "b.bin", &b), 0);
  ASSERT_EQ(create_by_url(dead_url(3), "c.bin", &c), 0);
  EXPECT_EQ(a, 0xFFFFFFFFu);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(c, 2u);
}

TEST_F(TmTasks, UnknownIdsAndEmptyList) {
  EXPECT_EQ(task_call(tm_start_task, 1), TM_ERR_NO_TASKS);
  EXPECT_EQ(task_call(tm_delete_task, 1), TM_ERR_NO_TASKS);
  u32 id = 0;
  ASSERT_EQ(create_by_url(kDeadUrl, "a.bin", &id), 0);
  for (tm_handler h : {tm_start_task, tm_stop_task, tm_delete_task}) {
    EXPECT_EQ(task_call(h, id + 7), TM_ERR_NO_SUCH_TASK);
  }
  t_ko_task_info info{};
  EXPECT_EQ(tm_get_task_info(0, &info), TM_ERR_NO_SUCH_TASK);
  // Not on the board until a refresh has seen it.
  EXPECT_EQ(tm_get_task_info(id, &info), TM_ERR_NO_SUCH_TASK);
  // An idle P2SP task has no name or content id to give yet.
  char name[64];
  u32 size = sizeof(name);
  tm_get_task_file_name_para fp{};
  fp._task_id = id;
  fp._file_name_buffer = name;
  fp._buffer_size = &size;
  EXPECT_EQ(tm_post_function(tm_get_task_file_name, &fp._head), TM_ERR_TASK_NOT_RUNNING);
  u8 tcid[20];
  tm_get_task_tcid_para tp{};
  tp._task_id = id;
  tp._tcid = tcid;
  EXPECT_EQ(tm_post_function(tm_get_task_tcid, &tp._head), TM_ERR_TASK_NOT_RUNNING);
}

// BitTorrent switched off as the engine starts.
class TmBtOff : public TmEngine {
  int seed() override {
    const int ret = settings_set_int_item("bt.enable_bt_download", 0);
    return ret == 0 ? settings_set_int_item("emule.enable_emule_download", 0) : ret;
  }
};

TEST_F(TmBtOff, KindsWithoutDownloadAnswerTheirErrors) {
  u32 id = 0;
  u32 index = 0;
  bt_task_create_para bt{};
  std::strcpy(bt._seed_file_full_path, "/nonexistent.torrent");
  bt._seed_file_full_path_len = 20;
  bt._download_file_index_array = &index;
  bt._file_num = 1;
  bt._task_id = &id;
  EXPECT_EQ(tm_post_function(tm_create_bt_task, &bt._head), BT_ERR_DISABLED);
  emule_task_create_para em{};
  em._task_id = &id;
  EXPECT_EQ(tm_post_function(tm_create_emule_task, &em._head), EMULE_ERR_DISABLED);
  EXPECT_EQ(id, 0u);
  // Nothing stayed pending: a P2SP create goes through.
  EXPECT_EQ(create_by_url(kDeadUrl, "a.bin", &id), 0);
}

// The stop waits for the pipe records of every kind, not only HTTP's: an FTP or peer pipe that
// is still closing when the last task goes holds its record and its data buffer.
std::atomic<u32> g_other_kind_pipes{0};
u32 other_kind_pipes() { return g_other_kind_pipes.load(); }

TEST_F(TmTasks, TheStopWaitsForThePipesOfEveryKind) {
  for (s32 kind : {CM_KIND_FTP, CM_KIND_P2P, CM_KIND_BT, CM_KIND_EMULE}) {
    cm_kind_ops ops = *cm_kind_registered_at(kind);
    ops.pipe_records_in_use = other_kind_pipes;
    cm_kind_table_set(kind, &ops);
    g_other_kind_pipes = 1;
    EXPECT_EQ(tm_wait_for_closing_pipes(20), 1) << kind;
    g_other_kind_pipes = 0;
    EXPECT_EQ(tm_wait_for_closing_pipes(20), 0) << kind;
    cm_kind_table_set(kind, nullptr);
  }
}

TEST_F(TmTasks, EngineThreadCallsAnswerAtOnce) {
  int answer = 0;
  run([&] {
    tm_task_id_para p{};
    p._task_id = 1;
    answer = tm_post_function(tm_start_task, &p._head);
  });
  EXPECT_EQ(answer, -1);
  s32 result = 5;
  run([&] { answer = tm_post_function_unblock(tm_logout, nullptr, &result); });
  EXPECT_EQ(answer, -1);
  tm_post_para logout{};
  EXPECT_EQ(tm_post_function(tm_logout, &logout), 0);
}

TEST_F(TmTasks, AMiniHttpRequestThatCannotStartLeavesTheDownloadsRunning) {
  t_ko_http_request request{};
  request._url = "http://127.0.0.1:9/";
  request._url_len = 19;
  request._is_pause_download = 0;
  u32 request_id = 0;
  for (tm_handler h : {tm_http_get, tm_http_post}) {
    tm_http_para p{};
    p._request = &request;
    p._request_id = &request_id;
    EXPECT_EQ(tm_post_function(h, &p._head), -1);
    u32 paused = 1;
    run([&] { paused = is_pause_global_pipes(); });
    EXPECT_EQ(paused, 0u);
  }
  tm_http_close_para close{};
  close._request_id = 1;
  EXPECT_EQ(tm_post_function(tm_http_close, &close._head), -1);
  tm_post_para clear{};
  EXPECT_EQ(tm_post_function(tm_http_clear, &clear), 0);
}

// What the engine thread's callback saw of mini HTTP requests.
std::atomic<int> g_http_finishes{0};
std::atomic<s32> g_http_result{0};
s32 count_finish(t_ko_http_event* e) {
  if (e->_type == KO_HTTP_EVENT_FINISHED) {
    g_http_result = e->_result;
    ++g_http_finishes;
  }
  return -1;  // lends nothing
}

// A loopback port whose connections the kernel takes and nobody answers.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST_F(TmTasks, MiniHttpRequestsWithThePauseFlagPauseTheDownloadsUntilTheLastEnds) {
  SilentListener silent;
  ASSERT_GT(silent.port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/page";
  g_http_finishes = 0;
  const auto paused = [&] {
    u32 v = 9;
    run([&] { v = is_pause_global_pipes(); });
    return v;
  };
  const auto start = [&](s32 pause_flag, u32 timeout) {
    t_ko_http_request request{};
    request._url = url.c_str();
    request._url_len = static_cast<u32>(url.size());
    request._callback_fun = count_finish;
    request._is_pause_download = pause_flag;
    request._timeout = timeout;
    u32 id = 0;
    tm_http_para p{};
    p._request = &request;
    p._request_id = &id;
    EXPECT_EQ(tm_post_function(tm_http_get, &p._head), 0);
    return id;
  };
  const auto close = [&](u32 id) {
    tm_http_close_para c{};
    c._request_id = id;
    EXPECT_EQ(tm_post_function(tm_http_close, &c._head), 0);
  };
  // Two that pause, one that does not: the downloads run again when the second pauser closes.
  const u32 a = start(0, 0), b = start(5, 0), free_runner = start(-1, 0);
  EXPECT_EQ(paused(), 1u);
  close(free_runner);
  close(a);
  EXPECT_EQ(paused(), 1u);
  close(b);
  EXPECT_EQ(paused(), 0u);
  EXPECT_EQ(g_http_finishes.load(), 3);
  // A silent server: the time-out ends the request, and the pause with it.
  u32 now = 0;
  ob_time_ms(&now);
  ob_test_clock_enable(now);
  start(0, 2);
  EXPECT_EQ(paused(), 1u);
  for (int i = 0; i < 40 && g_http_finishes.load() == 3; ++i) {
    ob_test_clock_advance(100);
    run([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ob_test_clock_disable();
  EXPECT_EQ(g_http_finishes.load(), 4);
  EXPECT_NE(g_http_result.load(), 0);
  EXPECT_EQ(paused(), 0u);
}

// A task that really runs: nginx on loopback, the engine limited to a few KB/s.
class TmRunning : public TmEngine {
 protected:
  void SetUp() override {
    if (!nginx.up()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
    TmEngine::SetUp();
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/big.bin"), std::string(4 << 20, 'x')));
    limit_speed(8, 8);
  }
  u32 start_one(const std::string& name) {
    u32 id = 0;
    EXPECT_EQ(create_by_url(nginx.url("/files/big.bin?" + name), name, &id), 0);
    EXPECT_EQ(task_call(tm_start_task, id), 0);
    return id;
  }
  nbtest::Nginx nginx;
};

TEST_F(TmRunning, StateRulesOfStartStopDelete) {
  u32 id = 0;
  ASSERT_EQ(create_by_url(nginx.url("/files/big.bin"), "s.bin", &id), 0);
  EXPECT_EQ(task_call(tm_stop_task, id), TM_ERR_TASK_NOT_RUNNING);
  ASSERT_EQ(task_call(tm_start_task, id), 0);
  EXPECT_EQ(task_call(tm_start_task, id), TM_ERR_TASK_STARTED);
  EXPECT_EQ(task_call(tm_delete_task, id), TM_ERR_TASK_RUNNING);
  // The start published the task at once.
  t_ko_task_info info{};
  ASSERT_EQ(tm_get_task_info(id, &info), 0);
  EXPECT_EQ(info._task_id, id);
  EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_RUNNING));
  EXPECT_EQ(task_call(tm_stop_task, id), 0);
  EXPECT_EQ(task_call(tm_stop_task, id), TM_ERR_TASK_NOT_RUNNING);
  EXPECT_EQ(task_call(tm_start_task, id), TM_ERR_TASK_STARTED);
  EXPECT_EQ(task_call(tm_delete_task, id), 0);
  EXPECT_EQ(task_call(tm_delete_task, id), TM_ERR_NO_TASKS);
  u32 stored = 0;
  settings_get_int_item("system.download_limit_speed", &stored);
  EXPECT_EQ(stored, 8u);
}

TEST_F(TmRunning, LastDeleteStopsTheTimerAndNextStartRestartsIt) {
  u32 timer = 0;
  run([&] { timer = tm_test_update_timer_id(); });
  EXPECT_EQ(timer, 0u);
  const u32 a = start_one("a.bin");
  const u32 b = start_one("b.bin");
  run([&] { timer = tm_test_update_timer_id(); });
  EXPECT_NE(timer, 0u);
  // A tick refreshes the board.
  tick();
  t_ko_task_info info{};
  ASSERT_EQ(tm_get_task_info(b, &info), 0);
  EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_RUNNING));
  EXPECT_EQ(info._file_create_status == 0 || info._file_create_status == 1, true);

  for (u32 id : {a, b}) {
    ASSERT_EQ(task_call(tm_stop_task, id), 0);
    ASSERT_EQ(task_call(tm_delete_task, id), 0);
    EXPECT_EQ(tm_get_task_info(id, &info), TM_ERR_NO_SUCH_TASK);
    run([&] { timer = tm_test_update_timer_id(); });
    EXPECT_EQ(timer != 0, id == a);
  }
  const u32 c = start_one("c.bin");
  run([&] { timer = tm_test_update_timer_id(); });
  EXPECT_NE(timer, 0u);
  ASSERT_EQ(tm_get_task_info(c, &info), 0);

  // Only a tick of the current timer refreshes the board.
  u32 idle = 0;
  ASSERT_EQ(create_by_url(nginx.url("/files/big.bin?idle"), "idle.bin", &idle), 0);
  for (const bool current : {false, true}) {
    bool published = false;
    // All on the loop, so that the real timer cannot tick in between.
    run([&] {
      tm_test_find_task(idle)->_percent = 55;
      const u32 id = tm_test_update_timer_id() + (current ? 0 : 1);
      tm_handle_update_info_timeout(nullptr, MSG_ERR_TIMEOUT, -1, 1000, id);
      published = tm_get_task_info(idle, &info) == 0 && info._percent == 55;
      tm_test_find_task(idle)->_percent = 0;
    });
    EXPECT_EQ(published, current);
  }
}

// A task that ends: nginx on loopback at full speed.
class TmEnding : public TmEngine {
 protected:
  void SetUp() override {
    if (!nginx.up()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
    TmEngine::SetUp();
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/small.bin"), std::string(300000, 's')));
  }
  nbtest::Nginx nginx;
};

TEST_F(TmEnding, SuccessShowsOnTheBoardWithoutTheOneSecondRefresh) {
  // The test clock stands still, so the one-second timer never comes: only the end of the
  // download itself can show it on the board.
  u32 now = 0;
  ob_time_ms(&now);
  ob_test_clock_enable(now);
  u32 id = 0;
  EXPECT_EQ(create_by_url(nginx.url("/files/small.bin"), "small.bin", &id), 0);
  EXPECT_EQ(task_call(tm_start_task, id), 0);
  t_ko_task_info info{};
  EXPECT_TRUE(engine->wait_until([&] {
    return tm_get_task_info(id, &info) == 0 && info._task_status != TASK_S_RUNNING;
  })) << "status " << info._task_status;
  ob_test_clock_disable();
  EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << "failure " << info._failed_code;
  EXPECT_EQ(info._percent, 100u);
  EXPECT_EQ(nbtest::read_file(dir.path() + "/small.bin"), std::string(300000, 's'));
}

// A create or delete while a delete still waits for its file to close.
class TmPending : public TmEngine {
 protected:
  void SetUp() override {
    io = new dmtest::FakeFileIo;
    TmEngine::SetUp();
  }
  void TearDown() override {
    // Let every close come back before the engine stops.
    std::atomic<bool> done{false};
    std::thread pumper([&] {
      while (!done) {
        nbtest::run_on_loop([&] { io->pump(); }, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    if (started) clear_tasks();
    done = true;
    pumper.join();
    TmEngine::TearDown();
    delete io;
  }
  dmtest::FakeFileIo* io = nullptr;
};

TEST_F(TmPending, CreateWhileADeleteWaitsForItsFileGives4119) {
  u32 first = 0;
  ASSERT_EQ(create_by_url(kDeadUrl, "a.bin", &first), 0);
  ASSERT_EQ(task_call(tm_start_task, first), 0);
  // The temporary file is created before the stop so the delete has a file to close.
  run([&] { io->pump(); });
  ASSERT_EQ(task_call(tm_stop_task, first), 0);
  std::atomic<int> deleted{-99};
  std::thread deleter([&] { deleted = task_call(tm_delete_task, first); });
  bool pending = false;
  for (int i = 0; i < 2000 && !pending; ++i) {
    run([&] { pending = tm_record()->_pending != nullptr; });
    if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(pending);
  EXPECT_EQ(deleted.load(), -99);
  // The call lock is held by the waiting delete, so the handlers are run on the loop directly.
  s32 create_answer = 0, delete_answer = 0;
  u32 second = 0;
  const std::string d = dir.path();
  run([&] {
    tm_create_p2sp_para p{};
    p._para._url = kDeadUrl.c_str();
    p._para._url_len = static_cast<u32>(kDeadUrl.size());
    p._para._file_path = d.c_str();
    p._para._file_path_len = static_cast<u32>(d.size());
    p._para._file_name = "b.bin";
    p._para._file_name_len = 5;
    p._task_id = &second;
    tm_create_new_task_by_url(&p);
    create_answer = p._head._result;
  });
  EXPECT_EQ(create_answer, TM_ERR_REQUEST_PENDING);
  EXPECT_EQ(second, 0u);
  run([&] { io->pump(); });
  deleter.join();
  EXPECT_EQ(deleted.load(), 0);
  (void)delete_answer;
  EXPECT_EQ(create_by_url(kDeadUrl, "b.bin", &second), 0);
}

// The board under readers on other threads while the engine republishes it.
TEST_F(TmTasks, BoardReadersNeverSeeATornRecord) {
  u32 ids[5];
  for (int i = 0; i < 5; ++i) ASSERT_EQ(create_by_url(dead_url(i), name_of(i), &ids[i]), 0);
  std::atomic<bool> done{false};
  std::atomic<u64> reads{0};
  std::atomic<u64> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        for (u32 id : ids) {
          t_ko_task_info info{};
          if (tm_get_task_info(id, &info) != 0) continue;
          ++reads;
          const u64 v = info._speed;
          if (info._task_id != id || info._server_speed != v || info._peer_speed != v ||
              info._percent != v || info._file_size != v || info._downloaded_data_size != v ||
              info._written_data_size != v) {
            ++torn;
          }
        }
        std::this_thread::yield();
      }
    });
  }
  u32 published = 0;
  for (u32 round = 1; round <= 1500; ++round) {
    run([&] {
      for (u32 id : ids) {
        download_task* task = tm_test_find_task(id);
        task->_speed = task->_server_speed = task->_peer_speed = task->_percent = round;
        task->_file_size = task->_downloaded_data_size = task->_written_data_size = round;
      }
      if (tm_update_task_info() == 0) ++published;
    });
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(published, 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(torn.load(), 0u);
}

// The engine's start with a failure injected into each module's start in turn: the started
// ones are stopped in reverse and a clean start works afterwards.
TEST(TmStart, AFailedModuleStartUndoesTheStartedOnesInReverse) {
  nbtest::TempDir dir;
  nbtest::EngineHarness os(below_loop(dir));
  const u32 count = tm_test_module_count();
  ASSERT_GE(count, 18u);
  for (u32 k = 0; k < count; ++k) {
    SCOPED_TRACE(tm_test_module_name(k));
    tm_test_fail_module_start(static_cast<s32>(k), 7777);
    EXPECT_EQ(start_asyn_frame(tm_init, nullptr, tm_uninit, nullptr), 7777);
    set_critical_error(0);
    const char* stopped[32] = {};
    ASSERT_EQ(tm_test_stopped_modules(stopped, 32), k);
    for (u32 i = 0; i < k; ++i) EXPECT_STREQ(stopped[i], tm_test_module_name(k - 1 - i)) << i;
    EXPECT_EQ(tm_get_task_info(1, nullptr), -1);
  }
  // The settings seeded before the start survived every undo.
  u32 port = 1;
  settings_get_int_item("task_manager.check_server_port", &port);
  EXPECT_EQ(port, 0u);
  ASSERT_EQ(start_asyn_frame(tm_init, nullptr, tm_uninit, nullptr), 0);
  tm_post_para logout{};
  EXPECT_EQ(tm_post_function(tm_logout, &logout), 0);
  EXPECT_EQ(stop_asyn_frame(), 0);
  const char* stopped[32] = {};
  ASSERT_EQ(tm_test_stopped_modules(stopped, 32), count);
  for (u32 i = 0; i < count; ++i) EXPECT_STREQ(stopped[i], tm_test_module_name(count - 1 - i));
}

// Settings pushed in between the library start-up and the engine's start are read by the start
// and outlive the engine's stop.
class TmSeeded : public TmEngine {
 protected:
  int seed() override { return settings_set_int_item("system.max_tasks", 2); }
};

TEST_F(TmSeeded, SeededMaximumHoldsAndSurvivesTheStop) {
  u32 id = 0;
  ASSERT_EQ(create_by_url(dead_url(1), "a.bin", &id), 0);
  ASSERT_EQ(create_by_url(dead_url(2), "b.bin", &id), 0);
  EXPECT_EQ(create_by_url(dead_url(3), "c.bin", &id), TM_ERR_TOO_MANY_TASKS);
  clear_tasks();
  ASSERT_EQ(stop_asyn_frame(), 0);
  started = false;
  u32 max = 0;
  EXPECT_EQ(settings_get_int_item("system.max_tasks", &max), 0);
  EXPECT_EQ(max, 2u);
}

TEST(TmStart, ProxyRecordIsStoredAsSettings) {
  nbtest::TempDir dir;
  nbtest::EngineHarness os(below_loop(dir));
  t_ko_proxy_info proxy{};
  std::strcpy(proxy._host, "127.0.0.1");
  std::strcpy(proxy._user, "u");
  std::strcpy(proxy._password, "p");
  proxy._port = 3128;
  proxy._type = 2;
  ASSERT_EQ(start_asyn_frame(tm_init, &proxy, tm_uninit, nullptr), 0);
  // A second start of the task manager itself is refused.
  s32 again = 0;
  ASSERT_TRUE(nbtest::run_on_loop([&] { again = tm_init(nullptr); }, 10));
  EXPECT_EQ(again, TM_ERR_ALREADY_STARTED);
  char host[SETTINGS_ITEM_SIZE] = "";
  settings_get_str_item("proxy.host", host);
  EXPECT_STREQ(host, "127.0.0.1");
  u32 port = 0, type = 0;
  settings_get_int_item("proxy.port", &port);
  settings_get_int_item("proxy.type", &type);
  EXPECT_EQ(port, 3128u);
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(stop_asyn_frame(), 0);
}

}  // namespace
