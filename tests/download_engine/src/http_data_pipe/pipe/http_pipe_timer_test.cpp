// The HTTP pipe's timers, driven by the test clock: a buffer stall waits in 10 ms steps and
// resumes, a close with a pending timer destroys the record only once the cancellation is back,
// connect retries (10 at 1 s for the mini HTTP client, none for the connect manager's pipes),
// and the first-unit hold that waits on the reconnect timer until the hub has answered.
#include <gtest/gtest.h>

#include "asyn_frame/af_test.h"
#include "data_manager/data_manager.h"
#include "http_data_pipe/http_data_process.h"
#include "interface/ob_os.h"
#include "nb_nginx.h"
#include "pipe_harness.h"

namespace {

using namespace pipetest;

http_data_pipe* rec(data_pipe* pipe) { return reinterpret_cast<http_data_pipe*>(pipe); }

class TimerPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    data = make_data(kSize);
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/a.bin"), data));
  }
  // A few loop cycles, so that anything due would have run.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      loop.run([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  static constexpr size_t kSize = 100000;
  Nginx nginx;
  Loop loop;
  Sink sink;
  std::string data;
};

TEST_F(TimerPipe, BufferStallWaitsInTenMillisecondStepsAndResumes) {
  TestClock clock;
  sink.refuse_buffers = 3;
  PipeRun run(loop, sink, nginx.url("/files/a.bin"));
  run.start();
  ASSERT_TRUE(loop.wait_until([&] { return sink.refusals == 1; }));
  settle();
  loop.run([&] {
    EXPECT_EQ(sink.refusals, 1);  // no retry before the clock moves
    EXPECT_NE(pipe_is_err_get_buffer(run.pipe), 0u);
    EXPECT_EQ(rec(run.pipe)->_b_wait_buffer, 1u);
  });
  for (int want = 2; want <= 3; ++want) {
    for (int step = 0; step < 3 && sink.refusals < want; ++step) {
      clock.advance(HTTP_PIPE_GET_BUFFER_INTERVAL_MS);
      settle();
    }
    loop.run([&] { EXPECT_EQ(sink.refusals, want); });
  }
  for (int step = 0; step < 3 && sink.put_bytes == 0; ++step) {
    clock.advance(HTTP_PIPE_GET_BUFFER_INTERVAL_MS);
    settle();
  }
  ASSERT_TRUE(run.wait_done(kSize));
  ASSERT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(sink.assembled(), data);
  loop.run([&] { EXPECT_EQ(pipe_is_err_get_buffer(run.pipe), 0u); });
}

TEST_F(TimerPipe, CloseWithAPendingTimerDestroysOnlyAfterTheCancellation) {
  TestClock clock;
  sink.refuse_buffers = 1 << 30;
  PipeRun run(loop, sink, nginx.url("/files/a.bin"));
  run.start();
  ASSERT_TRUE(loop.wait_until([&] { return sink.refusals == 1; }));
  loop.run([&] {
    EXPECT_NE(rec(run.pipe)->_get_buffer_timer_id, 0u);
    EXPECT_EQ(http_pipe_close(run.pipe), 0);
    EXPECT_EQ(http_pipe_records_in_use(), 1u);  // the timer's cancellation is still to come
  });
  EXPECT_TRUE(loop.wait_until([] { return http_pipe_records_in_use() == 0; }));
  loop.run([&] { http_resource_destroy(&run.res); });
  run.pipe = nullptr;
}

// A close that must wait for a timer's cancellation leaves the connection open meanwhile: a
// body receive that comes back in that time brings nothing the closed pipe may use. Its bytes
// are dropped and its buffer goes back to the interface that lent it, with the record.
TEST_F(TimerPipe, ReceiveBackWhileACloseWaitsOnATimerIsDropped) {
  TestClock clock;
  constexpr size_t kBig = 8 << 20;
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/big.bin"), make_data(kBig)));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Sink fresh;
    fresh.file_size = kBig;
    fresh.discard = true;
    PipeRun run(loop, fresh, nginx.url("/files/big.bin"));
    u64 put_at_close = 0;
    u32 error = 0;
    ASSERT_TRUE(run.while_receiving(
        kBig,
        [&] {
          http_data_pipe* p = rec(run.pipe);
          // A size retry pending beside the receive; the clock never lets it run.
          EXPECT_EQ(http_pipe_start_timer(p, HTTP_PIPE_FILE_SIZE_INTERVAL_MS,
                                          &p->_file_size_timer_id, http_pipe_file_size_timeout),
                    0);
          // Wait (on the loop thread, so nothing is taken) until the receive in flight has
          // completed in the socket worker: its result is then handed back before the timer's
          // cancellation.
          bool answered = false;
          for (int spin = 0; spin < 20000 && !answered; ++spin) {
            answered = socket_reactor_test_has_answers();
            if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          EXPECT_TRUE(answered);
          put_at_close = fresh.put_bytes;
          EXPECT_EQ(http_pipe_close(run.pipe), 0);
        },
        &error))
        << error;
    EXPECT_TRUE(loop.wait_until([] { return http_pipe_records_in_use() == 0; }));
    loop.run([&] {
      EXPECT_EQ(fresh.put_bytes, put_at_close);
      EXPECT_EQ(fresh.buffers_out, 0);
      http_resource_destroy(&run.res);
    });
    run.pipe = nullptr;
  }
}

TEST_F(TimerPipe, FileSizeTheDataManagerCannotTakeYetIsOfferedAgainAfterASecond) {
  TestClock clock;
  sink.set_size_answers = {DM_ERR_FIRST_SIZE_TOO_SMALL, DM_ERR_FIRST_SIZE_TOO_SMALL};
  PipeRun run(loop, sink, nginx.url("/files/a.bin"));
  run.start();
  for (size_t offers = 1; offers <= 2; ++offers) {
    ASSERT_TRUE(loop.wait_until([&] { return sink.sizes_set.size() == offers; }));
    settle();
    loop.run([&] {
      EXPECT_EQ(sink.sizes_set.size(), offers);
      EXPECT_TRUE(sink.puts.empty());
      EXPECT_EQ(rec(run.pipe)->_b_wait_file_size, 1u);
    });
    clock.advance(HTTP_PIPE_FILE_SIZE_INTERVAL_MS);
  }
  ASSERT_TRUE(run.wait_done(kSize));
  ASSERT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(sink.assembled(), data);
  EXPECT_EQ(sink.sizes_set, std::vector<u64>(3, kSize));
}

TEST_F(TimerPipe, MiniHttpPipeRetriesTenTimesAtOneSecondConnectManagerPipeNever) {
  TestClock clock;
  const nbtest::RefusedPort refused_port;
  std::string url = "http://127.0.0.1:" + std::to_string(refused_port.port()) + "/x.bin";
  {
    PipeRun cm(loop, sink, url);
    cm.start();
    ASSERT_TRUE(cm.wait_failed());
    EXPECT_EQ(rec(cm.pipe)->_connect_retry_count, 0u);
    EXPECT_NE(cm.error(), 0u);
  }
  Sink mini_sink;
  PipeRun mini(loop, mini_sink, url);
  loop.run([&] {
    mini.pipe->_owner_value = 7;  // a mini HTTP request id
    rec(mini.pipe)->_connect_retry_limit = 10;
  });
  mini.start();
  for (u32 retry = 1; retry <= 10; ++retry) {
    ASSERT_TRUE(loop.wait_until(
        [&] { return http_pipe_get_conn_state(mini.pipe) == HTTP_CONN_WAIT_RECONNECT; }));
    settle();
    loop.run([&] {
      // Waiting on the timer, not reconnecting back to back.
      EXPECT_EQ(http_pipe_get_conn_state(mini.pipe), HTTP_CONN_WAIT_RECONNECT);
      EXPECT_EQ(rec(mini.pipe)->_connect_retry_count, retry - 1);
    });
    clock.advance(HTTP_PIPE_RECONNECT_INTERVAL_MS);
  }
  ASSERT_TRUE(mini.wait_failed());
  EXPECT_EQ(rec(mini.pipe)->_connect_retry_count, 10u);
}

struct Hub {
  int answered = 0;
  int size_after_data = 0;
};
Hub g_hub;

TEST_F(TimerPipe, FirstUnitWaitsOnTheReconnectTimerUntilTheHubAnswers) {
  TestClock clock;
  std::string small = make_data(10000);
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/s.bin"), small));
  g_hub = Hub{};
  http_pipe_hooks hooks{};
  hooks.get_task = [](data_pipe*) { return reinterpret_cast<download_task*>(&g_hub); };
  hooks.pt_is_shub_ok = [](download_task*) -> s32 { return g_hub.answered; };
  loop.run([&] { http_pipe_set_hooks(&hooks); });
  PipeRun run(loop, sink, nginx.url("/files/s.bin"));
  run.start();
  for (size_t requests = 1; requests <= 3; ++requests) {
    ASSERT_TRUE(loop.wait_until([&] {
      return nginx.log().size() == requests &&
             http_pipe_get_conn_state(run.pipe) == HTTP_CONN_WAIT_RECONNECT;
    }));
    settle();
    EXPECT_EQ(nginx.log().size(), requests);  // no reconnect before the timer
    loop.run([&] {
      EXPECT_TRUE(sink.puts.empty());
      if (requests == 3) g_hub.answered = 1;
    });
    clock.advance(HTTP_PIPE_RECONNECT_INTERVAL_MS);
  }
  ASSERT_TRUE(run.wait_done(small.size()));
  ASSERT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(sink.assembled(), small);
  EXPECT_EQ(nginx.log().size(), 4u);
}

}  // namespace
