// A fault inside the socket worker (an operation code that is none of the seven socket
// operations) ends the worker and sets the critical error word; the loop keeps running and
// shuts down cleanly. Kept in its own program: the critical error word is process-wide.
#include <gtest/gtest.h>

#include "common/ob_errcode.h"
#include "interface/ob_socket.h"
#include "loop_harness.h"

namespace {

using nbloop::Loop;
using nbloop::Op;

TEST(SocketWorkerFault, AnUnknownSocketOperationEndsTheWorker) {
  {
    Loop loop;
    ob_socket s = -1;
    ASSERT_EQ(ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &s), 0);
    // TCP bit with the index of receive-from: accepted by post_message, unknown to the worker.
    char buf[16];
    para_noconnsock_rw p{buf, sizeof(buf), 0, {}};
    Op bad;
    ASSERT_EQ(loop.post(bad, s, DEVICE_SOCKET_TCP, DEVICE_SOCKET_TCP | 5, &p), 0);
    for (int i = 0; i < 500 && get_critical_error() == 0; ++i) loop.settle();
    EXPECT_EQ(get_critical_error(), DEVICE_ERR_BAD_SOCKET_OP);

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
    // The socket still has a node with the dead worker: the shut-down closes it.
  }
  set_critical_error(0);
}

}  // namespace
