// A fault inside the socket worker (an operation code that is none of the seven socket
// operations) ends the worker and sets the critical error word; an operation left with it still
// gets its time-out, the loop keeps running and shuts down cleanly without closing the sockets
// it does not own. Kept in its own program: the critical error word is process-wide.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ob_errcode.h"
#include "interface/ob_os.h"
#include "interface/ob_socket.h"
#include "loop_harness.h"

namespace {

using nbloop::Loop;
using nbloop::Op;

TEST(SocketWorkerFault, AnUnknownSocketOperationEndsTheWorker) {
  ob_test_clock_enable(1000000);
  int pair[2] = {-1, -1};  // the worker serves pair[0]; pair[1] never writes
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  ob_socket s = -1;
  {
    Loop loop;
    ASSERT_EQ(ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &s), 0);
    // A receive with a time-out waits with the worker when the worker dies.
    char rx_buf[16];
    para_connsock_rw rx{rx_buf, sizeof(rx_buf), 0, 1};
    Op waiting;
    ASSERT_EQ(loop.post(waiting, pair[0], DEVICE_SOCKET_TCP, OP_RECV, &rx, 5000), 0);
    // TCP bit with the index of receive-from: accepted by post_message, unknown to the worker.
    char buf[16];
    para_noconnsock_rw p{buf, sizeof(buf), 0, {}};
    Op bad;
    ASSERT_EQ(loop.post(bad, s, DEVICE_SOCKET_TCP, DEVICE_SOCKET_TCP | 5, &p), 0);
    for (int i = 0; i < 500 && get_critical_error() == 0; ++i) loop.settle();
    EXPECT_EQ(get_critical_error(), DEVICE_ERR_BAD_SOCKET_OP);

    // The waiting receive still gets its time-out, with the worker's error, and only once.
    EXPECT_EQ(loop.calls(waiting), 0u);
    ob_test_clock_advance(6000);
    ASSERT_TRUE(loop.wait(waiting));
    loop.settle();
    ASSERT_EQ(loop.calls(waiting), 1u);
    EXPECT_EQ(waiting.calls[0].err, DEVICE_ERR_BAD_SOCKET_OP);

    // The loop itself still runs: a timer fires (its errcode is the critical error now).
    Op tick;
    loop.run([&] {
      start_timer([](msg_info* info, s32 err, s16, u32, u32) {
        auto* op = reinterpret_cast<Op*>(info->user_data);
        op->calls.push_back(nbloop::Call{err, 0, 0, 0, 0, 0});
      }, 1, 0, 0, reinterpret_cast<uintptr_t>(&tick), nullptr);
    });
    loop.settle();
    std::size_t fired = 0;
    loop.run([&] { fired = tick.calls.size(); });
    EXPECT_EQ(fired, 1u);
  }
  // The sockets still had nodes with the dead worker; the shut-down left them to their owner,
  // who closes each once.
  EXPECT_EQ(ob_close_socket(s), 0);
  EXPECT_EQ(::close(pair[0]), 0);
  ::close(pair[1]);
  set_critical_error(0);
  ob_test_clock_disable();
}

}  // namespace
