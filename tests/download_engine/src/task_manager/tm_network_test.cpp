// The loopback liveness check: the server on the probed address only, and the probe's answers
// (injected) pausing and resuming the running P2SP tasks and restarting the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connect_manager/connect_manager_interface.h"
#include "tm_fixture.h"

namespace {

using namespace tmtest;

// Connects from the test thread; 0 or the errno. On success *fd is the connected socket.
int connect_to(const char* address, u16 port, int* fd) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(s);
    return err;
  }
  *fd = s;
  return 0;
}

class TmCheck : public TmEngine {
 protected:
  u16 port() {
    u16 p = 0;
    run([&] { p = tm_test_check_server_port(); });
    return p;
  }
  tm_test_check_state state() {
    tm_test_check_state s{};
    run([&] { tm_test_get_check_state(&s); });
    return s;
  }
  // One tick with these probe answers queued first.
  void tick_with(std::initializer_list<s32> answers) {
    std::vector<s32> list(answers);
    run([&] {
      for (s32 a : list) tm_test_probe_push(a);
    });
    tick();
  }
};

TEST_F(TmCheck, ServerAnswersOnTheProbedAddressOnlyAndClosesAtOnce) {
  const u16 p = port();
  ASSERT_NE(p, 0);
  u32 address = 0;
  run([&] { address = tm_test_check_server_address(); });
  EXPECT_EQ(address, ip(127, 0, 0, 1));
  int fd = -1;
  ASSERT_EQ(connect_to("127.0.0.1", p, &fd), 0);
  // Closed by the server without a byte sent: the read sees the end.
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
  char c = 0;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
  // Twice: the server accepts again after a close.
  ASSERT_EQ(connect_to("127.0.0.1", p, &fd), 0);
  ::close(fd);
  EXPECT_EQ(connect_to("127.0.0.2", p, &fd), ECONNREFUSED);
}

TEST_F(TmCheck, RealProbesSucceedOnLoopback) {
  // Needs the timer: a started task (it fails at once on a dead port, the timer stays).
  u32 id = 0;
  ASSERT_EQ(create_by_url("http://127.0.0.1:9/x.bin", "x.bin", &id), 0);
  ASSERT_EQ(task_call(tm_start_task, id), 0);
  for (int i = 0; i < 200 && state()._successes < 2; ++i) {
    tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const tm_test_check_state s = state();
  EXPECT_GE(s._successes, 2u);
  EXPECT_EQ(s._failures, 0u);
  EXPECT_EQ(s._paused, 0);
}

class TmCheckRunning : public TmCheck {
 protected:
  void SetUp() override {
    if (!nginx.up()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
    TmCheck::SetUp();
    // The refresh would switch CDN mode on by itself at these low speeds.
    ASSERT_EQ(settings_set_bool_item("system.enable_cdn_mode", 0), 0);
    ASSERT_TRUE(nbtest::write_file(nginx.www("files/big.bin"), std::string(4 << 20, 'x')));
    limit_speed(8, 8);
    for (const char* name : {"a.bin", "b.bin"}) {
      u32 id = 0;
      ASSERT_EQ(create_by_url(nginx.url(std::string("/files/big.bin?") + name), name, &id), 0);
      ASSERT_EQ(task_call(tm_start_task, id), 0);
      ids.push_back(id);
    }
    run([] { tm_test_probe_inject(1); });
  }
  // For each task: pipes paused, dispatcher running, CDN mode.
  struct TaskView {
    u32 paused;
    bool dispatching;
    u32 cdn_mode;
    u32 state;
  };
  std::vector<TaskView> view() {
    std::vector<TaskView> out;
    run([&] {
      for (u32 id : ids) {
        download_task* t = tm_test_find_task(id);
        out.push_back({cm_is_pause_pipes(&t->_connect_manager), t->_dispatcher._cycle_timer_id != 0,
                       t->_connect_manager._cdn_mode, t->_task_status});
      }
    });
    return out;
  }
  nbtest::Nginx nginx;
  std::vector<u32> ids;
};

TEST_F(TmCheckRunning, SevenFailuresPauseAndSixSuccessesResumeWithCdnMode) {
  for (const TaskView& v : view()) {
    ASSERT_EQ(v.state, static_cast<u32>(TASK_S_RUNNING));
    EXPECT_EQ(v.paused, 0u);
    EXPECT_TRUE(v.dispatching);
    EXPECT_EQ(v.cdn_mode, 0u);
  }
  // Six failures within one second: retried at once, nothing paused yet.
  tick_with({-1, -1, -1, -1, -1, -1});
  EXPECT_EQ(state()._failures, 6u);
  EXPECT_EQ(state()._paused, 0);
  for (const TaskView& v : view()) EXPECT_EQ(v.paused, 0u);
  // The seventh pauses every task.
  tick_with({-1});
  EXPECT_EQ(state()._paused, 1);
  for (const TaskView& v : view()) {
    EXPECT_EQ(v.paused, 1u);
    EXPECT_FALSE(v.dispatching);
  }
  // Successes: one a second, the sixth resumes.
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    tick_with({0});
    const bool resumed = i == 6;
    EXPECT_EQ(state()._paused, resumed ? 0 : 1);
    for (const TaskView& v : view()) {
      EXPECT_EQ(v.paused, resumed ? 0u : 1u);
      EXPECT_EQ(v.dispatching, resumed);
      EXPECT_EQ(v.cdn_mode, resumed ? 1u : 0u);
    }
  }
  // A failure between successes starts the count again.
  tick_with({-1, 0});
  EXPECT_EQ(state()._successes, 1u);
}

TEST_F(TmCheckRunning, MoreThanSixRefusalsWhilePausedRestartTheServer) {
  tick_with({-1, -1, -1, -1, -1, -1, -1});
  ASSERT_EQ(state()._paused, 1);
  u32 starts = 0;
  run([&] { starts = tm_test_check_server_starts(); });
  EXPECT_EQ(starts, 1u);
  const u16 before = port();
  // Six refusals while paused: nothing yet.
  for (int i = 0; i < 6; ++i) tick_with({111});
  EXPECT_EQ(state()._refusals, 6u);
  EXPECT_EQ(state()._restart, 0);
  // A timeout in between clears the refusals.
  tick_with({-1});
  EXPECT_EQ(state()._refusals, 0u);
  for (int i = 0; i < 7; ++i) tick_with({111});
  EXPECT_EQ(state()._restart, 1);
  EXPECT_EQ(state()._refusals, 0u);
  // The next seconds stop the server (its accept is cancelled first) and start it again.
  for (int i = 0; i < 50 && state()._restart == 1; ++i) {
    tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(state()._restart, 0);
  run([&] { starts = tm_test_check_server_starts(); });
  EXPECT_EQ(starts, 2u);
  EXPECT_EQ(port(), before);
  int fd = -1;
  ASSERT_EQ(connect_to("127.0.0.1", before, &fd), 0);
  ::close(fd);
  // Still paused: only successes resume.
  EXPECT_EQ(state()._paused, 1);
}

}  // namespace
