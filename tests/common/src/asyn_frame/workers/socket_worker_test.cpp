// The socket worker through the engine loop, on loopback sockets: one-shot and queued
// operations, cancels, datagrams, refused connects, a closing peer, and a worker whose every
// channel is busy.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "asyn_frame/socket_reactor.h"
#include "interface/ob_os.h"
#include "interface/ob_socket.h"
#include "loop_harness.h"

namespace {

using nbloop::Loop;
using nbloop::Op;

constexpr u32 LOOPBACK = 0x0100007F;  // 127.0.0.1 in network order

ob_socket make_socket(s32 type) {
  ob_socket s = -1;
  EXPECT_EQ(ob_create_socket(OB_AF_INET, type, 0, &s), 0);
  return s;
}

// A listener on 127.0.0.1 with a port of the system's choice.
ob_socket listener(ob_sockaddr* addr) {
  ob_socket s = make_socket(OB_SOCK_STREAM);
  *addr = ob_sockaddr{OB_AF_INET, 0, LOOPBACK};
  EXPECT_EQ(ob_socket_bind(s, addr), 0);
  EXPECT_EQ(ob_socket_listen(s, 16), 0);
  EXPECT_EQ(ob_getsockname(s, addr), 0);
  return s;
}

void make_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// A connected pair: `ours` is served by the worker, `peer` is the test's, blocking.
struct Pair {
  ob_socket ours = -1;
  int peer = -1;
  Pair() {
    ob_sockaddr addr{};
    ob_socket l = listener(&addr);
    ours = make_socket(OB_SOCK_STREAM);
    int r = ob_connect(ours, &addr);
    EXPECT_TRUE(r == 0 || r == -2);
    make_blocking(l);
    peer = ::accept(l, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    ob_close_socket(l);
    // Small fixed buffers (no auto-tuning): a send of a few MiB must wait for the peer.
    int small = 65536;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  }
  ~Pair() {
    if (ours > 0) ob_close_socket(ours);
    if (peer >= 0) ::close(peer);
  }
};

// A thread that reads n bytes (or up to the end) from the blocking descriptor into *got.
std::thread read_from(int fd, size_t n, std::string* got) {
  return std::thread([fd, n, got] {
    char buf[65536];
    while (got->size() < n) {
      ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
      if (r <= 0) break;
      got->append(buf, static_cast<size_t>(r));
    }
  });
}

// Two datagram sockets bound on 127.0.0.1 with ports of the system's choice.
struct DatagramPair {
  ob_socket a = make_socket(OB_SOCK_DGRAM), b = make_socket(OB_SOCK_DGRAM);
  ob_sockaddr addr_a{OB_AF_INET, 0, LOOPBACK}, addr_b{OB_AF_INET, 0, LOOPBACK};
  DatagramPair() {
    EXPECT_EQ(ob_socket_bind(a, &addr_a), 0);
    EXPECT_EQ(ob_socket_bind(b, &addr_b), 0);
    EXPECT_EQ(ob_getsockname(a, &addr_a), 0);
    EXPECT_EQ(ob_getsockname(b, &addr_b), 0);
  }
  ~DatagramPair() {
    ob_close_socket(a);
    ob_close_socket(b);
  }
};

TEST(SocketWorker, ConnectAcceptSendAndReceiveOneShot) {
  Loop loop;
  ob_sockaddr addr{};
  ob_socket l = listener(&addr);
  ob_socket c = make_socket(OB_SOCK_STREAM);

  Op accept_op, connect_op;
  para_accept accepted{};
  para_sockaddr target{addr};
  ASSERT_EQ(loop.post(accept_op, l, DEVICE_SOCKET_TCP, OP_ACCEPT, &accepted), 0);
  ASSERT_EQ(loop.post(connect_op, c, DEVICE_SOCKET_TCP, OP_CONNECT, &target), 0);
  ASSERT_TRUE(loop.wait(accept_op));
  ASSERT_TRUE(loop.wait(connect_op));
  EXPECT_EQ(connect_op.calls[0].err, 0);
  EXPECT_EQ(accept_op.calls[0].err, 0);
  auto server = static_cast<ob_socket>(accept_op.calls[0].value);
  ASSERT_GT(server, 0);

  char out[] = "ping";
  char in[64] = {};
  para_connsock_rw tx{out, 4, 0, 1};
  para_connsock_rw rx{in, sizeof(in), 0, 1};
  Op send_op, recv_op;
  ASSERT_EQ(loop.post(recv_op, server, DEVICE_SOCKET_TCP, OP_RECV, &rx), 0);
  ASSERT_EQ(loop.post(send_op, c, DEVICE_SOCKET_TCP, OP_SEND, &tx), 0);
  ASSERT_TRUE(loop.wait(recv_op));
  ASSERT_TRUE(loop.wait(send_op));
  EXPECT_EQ(send_op.calls[0].err, 0);
  EXPECT_EQ(send_op.calls[0].value, 4u);
  EXPECT_EQ(recv_op.calls[0].err, 0);
  EXPECT_EQ(recv_op.calls[0].value, 4u);  // one-shot: complete with what arrived
  EXPECT_EQ(std::string(in, 4), "ping");
  EXPECT_EQ(recv_op.calls[0].remain, 0);
  loop.expect_nothing_left();
  ob_close_socket(server);
  ob_close_socket(c);
  ob_close_socket(l);
}

TEST(SocketWorker, ASecondSendWaitsBehindTheFirst) {
  Loop loop;
  Pair pair;
  const size_t n = 4 << 20;  // far beyond the socket buffers: the first send must wait
  std::string a(n, 'a'), b(n, 'b');
  para_connsock_rw first{a.data(), static_cast<u32>(n), 0, 0};
  para_connsock_rw second{b.data(), static_cast<u32>(n), 0, 0};
  Op first_op, second_op;
  std::vector<int> order;
  first_op.then = [&](msg_info*, s32) { order.push_back(1); };
  second_op.then = [&](msg_info*, s32) { order.push_back(2); };
  int posted_first = -1, posted_second = -1;
  loop.run([&] {
    posted_first = loop.post_here(first_op, pair.ours, DEVICE_SOCKET_TCP, OP_SEND, &first);
    posted_second = loop.post_here(second_op, pair.ours, DEVICE_SOCKET_TCP, OP_SEND, &second);
  });
  ASSERT_EQ(posted_first, 0);
  ASSERT_EQ(posted_second, 0);

  std::string got;
  std::thread reader = read_from(pair.peer, 2 * n, &got);
  ASSERT_TRUE(loop.wait(first_op));
  ASSERT_TRUE(loop.wait(second_op));
  reader.join();
  EXPECT_EQ(first_op.calls[0].err, 0);
  EXPECT_EQ(second_op.calls[0].err, 0);
  EXPECT_EQ(first_op.calls[0].pending, 1);  // the second was still registered
  EXPECT_EQ(second_op.calls[0].pending, 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_EQ(got.size(), 2 * n);
  EXPECT_EQ(got.find('b'), n);
  EXPECT_EQ(got.find_last_of('a'), n - 1);
  loop.expect_nothing_left();
}

// The loop tries a receive itself when no other operation of the socket is registered. One that
// waits at the worker keeps its place: data that arrives meanwhile is the first one's, never a
// later receive's (which must not be tried by the loop). Rounds, because the fault shows only
// when the worker has not read the bytes yet.
TEST(SocketWorker, AReceiveNeverOvertakesOneThatWaits) {
  Loop loop;
  Pair pair;
  for (int round = 0; round < 20; ++round) {
    char first_in[8] = {}, second_in[4] = {};
    para_connsock_rw first{first_in, sizeof(first_in), 0, 0};
    para_connsock_rw second{second_in, sizeof(second_in), 0, 0};
    Op first_op, second_op;
    // The first is taken in (and handed to the worker) before the bytes come; the second is
    // taken in just after them, before the worker has woken for them.
    ASSERT_EQ(loop.post(first_op, pair.ours, DEVICE_SOCKET_TCP, OP_RECV, &first), 0);
    loop.run([&] {
      ASSERT_EQ(::send(pair.peer, "aaaa", 4, 0), 4);
      ASSERT_EQ(loop.post_here(second_op, pair.ours, DEVICE_SOCKET_TCP, OP_RECV, &second), 0);
    });
    ASSERT_EQ(::send(pair.peer, "aaaabbbb", 8, 0), 8);
    ASSERT_TRUE(loop.wait(first_op));
    ASSERT_TRUE(loop.wait(second_op));
    EXPECT_EQ(first_op.calls[0].err, 0);
    EXPECT_EQ(second_op.calls[0].err, 0);
    ASSERT_EQ(std::string(first_in, 8), "aaaaaaaa") << "round " << round;
    ASSERT_EQ(std::string(second_in, 4), "bbbb") << "round " << round;
  }
  loop.expect_nothing_left();
}

// Within a direction nothing is overtaken, whichever operations the loop tries itself: a second
// send goes behind a first that waits for room (its bytes after the first's on the wire, its
// answer after the first's), a second receive behind the first. Both ways round: the send waits
// while the receives find their bytes there already, and the receive waits while the sends go.
TEST(SocketWorker, AFullDuplexSocketKeepsEachDirectionInOrder) {
  Loop loop;
  Pair pair;
  const size_t n = 2 << 20;  // beyond the socket buffers: the first send must wait for room
  struct Case {
    const char* name;
    bool data_first;  // the peer's bytes are there before the operations are posted
  };
  const Case cases[] = {{"the send waits", true}, {"the receive waits", false}};
  for (const Case& c : cases) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(round);
      std::string a(n, 'a'), b(16, 'b');
      char in1[4] = {}, in2[4] = {};
      para_connsock_rw tx1{a.data(), static_cast<u32>(n), 0, 0};
      para_connsock_rw tx2{b.data(), static_cast<u32>(b.size()), 0, 0};
      para_connsock_rw rx1{in1, sizeof(in1), 0, 0};
      para_connsock_rw rx2{in2, sizeof(in2), 0, 0};
      Op send1, send2, recv1, recv2;
      std::vector<int> sends, recvs;
      send1.then = [&](msg_info*, s32) { sends.push_back(1); };
      send2.then = [&](msg_info*, s32) { sends.push_back(2); };
      recv1.then = [&](msg_info*, s32) { recvs.push_back(1); };
      recv2.then = [&](msg_info*, s32) { recvs.push_back(2); };
      if (c.data_first) {
        ASSERT_EQ(::send(pair.peer, "11112222", 8, 0), 8);
      }
      loop.run([&] {
        auto post = [&](Op& op, u16 code, para_connsock_rw* p) {
          ASSERT_EQ(loop.post_here(op, pair.ours, DEVICE_SOCKET_TCP, code, p), 0);
        };
        if (c.data_first) {
          post(send1, OP_SEND, &tx1);
          post(send2, OP_SEND, &tx2);
          post(recv1, OP_RECV, &rx1);
          post(recv2, OP_RECV, &rx2);
        } else {
          post(recv1, OP_RECV, &rx1);
          post(send1, OP_SEND, &tx1);
          post(recv2, OP_RECV, &rx2);
          post(send2, OP_SEND, &tx2);
        }
      });
      if (!c.data_first) {
        ASSERT_EQ(::send(pair.peer, "11112222", 8, 0), 8);
      }
      std::string got;
      std::thread reader = read_from(pair.peer, n + 16, &got);
      for (Op* op : {&send1, &send2, &recv1, &recv2}) {
        ASSERT_TRUE(loop.wait(*op));
        EXPECT_EQ(op->calls[0].err, 0);
      }
      reader.join();
      EXPECT_EQ(sends, (std::vector<int>{1, 2}));
      EXPECT_EQ(recvs, (std::vector<int>{1, 2}));
      EXPECT_EQ(std::string(in1, 4), "1111");
      EXPECT_EQ(std::string(in2, 4), "2222");
      ASSERT_EQ(got.size(), n + 16);
      EXPECT_EQ(got.find('b'), n);
      EXPECT_EQ(got.find_last_of('a'), n - 1);
    }
  }
  loop.expect_nothing_left();
}

// A datagram socket's send-to goes out while its receive-froms wait at the worker, and each
// direction keeps its order: a datagram that arrives for the waiting receive is that one's, not
// a later receive's (which must not be tried by the loop, even while a send-to goes straight).
// Rounds, because the fault shows only when the worker has not read the datagram yet.
TEST(SocketWorker, DatagramsOfEachDirectionKeepTheirOrder) {
  Loop loop;
  DatagramPair pair;
  const ob_socket ours = pair.a, peer = pair.b;
  const ob_sockaddr our_addr = pair.addr_a, peer_addr = pair.addr_b;
  make_blocking(peer);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = our_addr.port;
  to.sin_addr.s_addr = our_addr.addr;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    char out[2][3] = {"s1", "s2"};
    char in[2][8] = {};
    para_noconnsock_rw tx[2], rx[2];
    Op sends[2], recvs[2];
    std::vector<int> send_order, recv_order;
    for (int i = 0; i < 2; ++i) {
      tx[i] = para_noconnsock_rw{out[i], 2, 0, peer_addr};
      rx[i] = para_noconnsock_rw{in[i], sizeof(in[i]), 0, {}};
      sends[i].then = [&, i](msg_info*, s32) { send_order.push_back(i); };
      recvs[i].then = [&, i](msg_info*, s32) { recv_order.push_back(i); };
    }
    // The first receive waits at the worker; the first send goes beside it.
    loop.run([&] {
      ASSERT_EQ(loop.post_here(recvs[0], ours, DEVICE_SOCKET_UDP, OP_RECVFROM, &rx[0]), 0);
      ASSERT_EQ(loop.post_here(sends[0], ours, DEVICE_SOCKET_UDP, OP_SENDTO, &tx[0]), 0);
    });
    // The datagrams come, and in the same turn the second receive and send are posted, before
    // the worker has woken for the first datagram.
    loop.run([&] {
      for (const char* d : {"r1", "r2"})
        ASSERT_EQ(::sendto(peer, d, 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 2);
      ASSERT_EQ(loop.post_here(recvs[1], ours, DEVICE_SOCKET_UDP, OP_RECVFROM, &rx[1]), 0);
      ASSERT_EQ(loop.post_here(sends[1], ours, DEVICE_SOCKET_UDP, OP_SENDTO, &tx[1]), 0);
    });
    for (int i = 0; i < 2; ++i) {
      char got[8] = {};
      ASSERT_EQ(::recv(peer, got, sizeof(got), 0), 2);
      EXPECT_EQ(std::string(got, 2), out[i]);
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(loop.wait(sends[i]));
      ASSERT_TRUE(loop.wait(recvs[i]));
      EXPECT_EQ(sends[i].calls[0].err, 0);
      EXPECT_EQ(recvs[i].calls[0].err, 0);
    }
    ASSERT_EQ(std::string(in[0], 2), "r1");
    ASSERT_EQ(std::string(in[1], 2), "r2");
    EXPECT_EQ(send_order, (std::vector<int>{0, 1}));
    EXPECT_EQ(recv_order, (std::vector<int>{0, 1}));
  }
  loop.expect_nothing_left();
}

// Operations that the loop completes itself are answered like the worker's: once, also when they
// are cancelled or time out in the turn that posted them (the data is there already).
TEST(SocketWorker, OperationsAnsweredByTheLoopAreCalledBackOnce) {
  Loop loop;
  Pair pair;
  ASSERT_EQ(::send(pair.peer, "0123456789abcdef", 16, 0), 16);
  loop.settle();
  struct Case {
    const char* name;
    bool cancel;
    s32 err;
  };
  const Case cases[] = {{"plain receive", false, 0}, {"cancelled in its turn", true, -2}};
  for (const Case& c : cases) {
    char in[4] = {};
    para_connsock_rw rx{in, sizeof(in), 0, 0};
    Op op;
    loop.run([&] {
      ASSERT_EQ(loop.post_here(op, pair.ours, DEVICE_SOCKET_TCP, OP_RECV, &rx), 0);
      if (c.cancel) cancel_message_by_msgid(op.msgid);
    });
    ASSERT_TRUE(loop.wait(op)) << c.name;
    loop.settle();
    ASSERT_EQ(loop.calls(op), 1u) << c.name;
    EXPECT_EQ(op.calls[0].err, c.err) << c.name;
  }
  // A send completes from the loop too, its bytes on the wire.
  char out[] = "pong";
  para_connsock_rw tx{out, 4, 0, 0};
  Op send_op;
  ASSERT_EQ(loop.post(send_op, pair.ours, DEVICE_SOCKET_TCP, OP_SEND, &tx), 0);
  ASSERT_TRUE(loop.wait(send_op));
  EXPECT_EQ(send_op.calls[0].err, 0);
  EXPECT_EQ(send_op.calls[0].value, 4u);
  char back[4];
  ASSERT_EQ(::recv(pair.peer, back, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(back, 4), "pong");
  loop.expect_nothing_left();
}

TEST(SocketWorker, CancelsAnswerEachOperationOnceWithMinusTwo) {
  Loop loop;
  Pair pair;
  std::string big(8 << 20, 'x');  // the peer never reads: the send stays pending
  char in[16];
  para_connsock_rw tx{big.data(), static_cast<u32>(big.size()), 0, 0};
  para_connsock_rw rx{in, sizeof(in), 0, 1};
  Op send_op, recv_op;
  ASSERT_EQ(loop.post(send_op, pair.ours, DEVICE_SOCKET_TCP, OP_SEND, &tx), 0);
  ASSERT_EQ(loop.post(recv_op, pair.ours, DEVICE_SOCKET_TCP, OP_RECV, &rx), 0);
  u32 registered = 0;
  loop.run([&] { peek_operation_count_by_device_id(pair.ours, DEVICE_SOCKET_TCP, &registered); });
  EXPECT_EQ(registered, 2u);
  loop.run([&] { cancel_message_by_device_id(pair.ours, DEVICE_SOCKET_TCP); });
  ASSERT_TRUE(loop.wait(send_op));
  ASSERT_TRUE(loop.wait(recv_op));

  // A pending receive cancelled by its msgid.
  char in2[16];
  para_connsock_rw rx2{in2, sizeof(in2), 0, 1};
  Op recv2_op;
  ASSERT_EQ(loop.post(recv2_op, pair.ours, DEVICE_SOCKET_TCP, OP_RECV, &rx2), 0);
  loop.run([&] { cancel_message_by_msgid(recv2_op.msgid); });
  ASSERT_TRUE(loop.wait(recv2_op));

  loop.settle();
  for (Op* op : {&send_op, &recv_op, &recv2_op}) {
    ASSERT_EQ(loop.calls(*op), 1u);
    EXPECT_EQ(op->calls[0].err, -2);
    EXPECT_EQ(op->calls[0].remain, 0);
  }
  loop.run([&] { peek_operation_count_by_device_id(pair.ours, DEVICE_SOCKET_TCP, &registered); });
  EXPECT_EQ(registered, 0u);
  loop.expect_nothing_left();
}

TEST(SocketWorker, DatagramsBothWays) {
  Loop loop;
  DatagramPair pair;
  const ob_socket a = pair.a, b = pair.b;
  const ob_sockaddr addr_b = pair.addr_b;

  char in[100] = {};
  char out[] = "one datagram";
  para_noconnsock_rw rx{in, sizeof(in), 0, {}};
  para_noconnsock_rw tx{out, 12, 0, addr_b};
  Op recv_op, send_op;
  ASSERT_EQ(loop.post(recv_op, b, DEVICE_SOCKET_UDP, OP_RECVFROM, &rx), 0);
  ASSERT_EQ(loop.post(send_op, a, DEVICE_SOCKET_UDP, OP_SENDTO, &tx), 0);
  ASSERT_TRUE(loop.wait(send_op));
  ASSERT_TRUE(loop.wait(recv_op));
  EXPECT_EQ(send_op.calls[0].err, 0);
  EXPECT_EQ(send_op.calls[0].value, 12u);
  EXPECT_EQ(recv_op.calls[0].err, 0);
  EXPECT_EQ(recv_op.calls[0].value, 12u);
  EXPECT_EQ(std::string(in, 12), "one datagram");
  loop.expect_nothing_left();
}

TEST(SocketWorker, RefusedConnectAndClosingPeer) {
  Loop loop;
  ob_sockaddr addr{};
  ob_close_socket(listener(&addr));  // nothing listens on that port any more
  ob_socket c = make_socket(OB_SOCK_STREAM);
  para_sockaddr target{addr};
  Op connect_op;
  ASSERT_EQ(loop.post(connect_op, c, DEVICE_SOCKET_TCP, OP_CONNECT, &target), 0);
  ASSERT_TRUE(loop.wait(connect_op));
  EXPECT_EQ(connect_op.calls[0].err, ECONNREFUSED);
  ob_close_socket(c);

  Pair pair;
  char in[32];
  para_connsock_rw rx{in, sizeof(in), 0, 0};
  Op recv_op;
  ASSERT_EQ(loop.post(recv_op, pair.ours, DEVICE_SOCKET_TCP, OP_RECV, &rx), 0);
  ASSERT_EQ(::send(pair.peer, "bye", 3, 0), 3);
  ::close(pair.peer);
  pair.peer = -1;
  ASSERT_TRUE(loop.wait(recv_op));
  EXPECT_EQ(recv_op.calls[0].err, DEVICE_ERR_PEER_CLOSED);
  EXPECT_EQ(recv_op.calls[0].value, 3u);  // what came before the close is kept
  loop.expect_nothing_left();
}

// A reset connection is an error event: the pending receive and the pending send get the same
// answer.
TEST(SocketWorker, AResetAnswersTheReadAndTheWriteAlike) {
  Loop loop;
  Pair pair;
  std::string big(8 << 20, 'x');
  char in[16];
  para_connsock_rw tx{big.data(), static_cast<u32>(big.size()), 0, 0};
  para_connsock_rw rx{in, sizeof(in), 0, 1};
  Op send_op, recv_op;
  u32 sent_before = socket_tcp_device_send_bytes();
  ASSERT_EQ(loop.post(send_op, pair.ours, DEVICE_SOCKET_TCP, OP_SEND, &tx), 0);
  ASSERT_EQ(loop.post(recv_op, pair.ours, DEVICE_SOCKET_TCP, OP_RECV, &rx), 0);
  loop.settle();
  EXPECT_GT(socket_tcp_device_send_bytes() - sent_before, 0u);  // the send moved what fitted
  linger hard{1, 0};  // close with a reset
  ASSERT_EQ(setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
  ::close(pair.peer);
  pair.peer = -1;
  ASSERT_TRUE(loop.wait(send_op));
  ASSERT_TRUE(loop.wait(recv_op));
  EXPECT_EQ(recv_op.calls[0].err, ECONNRESET);
  EXPECT_EQ(send_op.calls[0].err, recv_op.calls[0].err);
  loop.expect_nothing_left();
}

// 255 sockets with a pending receive take every channel of the worker. Cancels, time-outs,
// operations on those sockets and operations that complete at once are still answered; only
// operations that would block on further sockets wait, in order, for a channel.
TEST(SocketWorker, EveryChannelBusy) {
  ob_test_clock_enable(5000000);
  {
    Loop loop;
    const int busy_count = SOCKET_REACTOR_CHANNELS - 1;
    std::vector<ob_socket> busy(busy_count);
    std::vector<Op> busy_ops(busy_count);
    std::vector<std::vector<char>> bufs(busy_count + 2, std::vector<char>(64));
    std::vector<para_noconnsock_rw> rx(busy_count + 2);
    ob_sockaddr any{OB_AF_INET, 0, LOOPBACK};
    for (int i = 0; i < busy_count; ++i) {
      busy[i] = make_socket(OB_SOCK_DGRAM);
      ASSERT_EQ(ob_socket_bind(busy[i], &any), 0);
      rx[i] = para_noconnsock_rw{bufs[i].data(), 64, 0, {}};
      ASSERT_EQ(loop.post(busy_ops[i], busy[i], DEVICE_SOCKET_UDP, OP_RECVFROM, &rx[i]), 0);
    }
    // Two more sockets: their receives need a channel and wait.
    ob_socket x = make_socket(OB_SOCK_DGRAM), y = make_socket(OB_SOCK_DGRAM);
    ob_sockaddr addr_x = any;
    ASSERT_EQ(ob_socket_bind(x, &addr_x), 0);
    ASSERT_EQ(ob_getsockname(x, &addr_x), 0);
    ASSERT_EQ(ob_socket_bind(y, &any), 0);
    rx[busy_count] = para_noconnsock_rw{bufs[busy_count].data(), 64, 0, {}};
    rx[busy_count + 1] = para_noconnsock_rw{bufs[busy_count + 1].data(), 64, 0, {}};
    Op x_op, y_op;
    ASSERT_EQ(loop.post(x_op, x, DEVICE_SOCKET_UDP, OP_RECVFROM, &rx[busy_count]), 0);
    ASSERT_EQ(loop.post(y_op, y, DEVICE_SOCKET_UDP, OP_RECVFROM, &rx[busy_count + 1]), 0);
    ob_socket sender = make_socket(OB_SOCK_DGRAM);
    ob_sockaddr addr_sender = any;
    ASSERT_EQ(ob_socket_bind(sender, &addr_sender), 0);
    ASSERT_EQ(ob_getsockname(sender, &addr_sender), 0);

    // An operation on a socket that has a channel is still served.
    char out[] = "from a busy socket";
    para_noconnsock_rw tx{out, 18, 0, addr_sender};
    Op send_op;
    ASSERT_EQ(loop.post(send_op, busy[0], DEVICE_SOCKET_UDP, OP_SENDTO, &tx), 0);
    ASSERT_TRUE(loop.wait(send_op));
    EXPECT_EQ(send_op.calls[0].err, 0);

    // An operation that completes at once needs no channel, even on a new socket.
    ob_socket z = make_socket(OB_SOCK_DGRAM);
    para_noconnsock_rw z_tx{out, 18, 0, addr_sender};
    Op z_op;
    ASSERT_EQ(loop.post(z_op, z, DEVICE_SOCKET_UDP, OP_SENDTO, &z_tx), 0);
    ASSERT_TRUE(loop.wait(z_op));
    EXPECT_EQ(z_op.calls[0].err, 0);
    ob_close_socket(z);

    // A second receive on a busy socket times out (the test clock moves the wheel).
    char extra_buf[16];
    para_noconnsock_rw extra{extra_buf, 16, 0, {}};
    Op timeout_op;
    ASSERT_EQ(loop.post(timeout_op, busy[1], DEVICE_SOCKET_UDP, OP_RECVFROM, &extra, 100), 0);
    loop.settle();
    ob_test_clock_advance(200);
    ASSERT_TRUE(loop.wait(timeout_op));
    EXPECT_EQ(timeout_op.calls[0].err, -1);

    // A waiting registration is withdrawn; then a busy one is cancelled, which frees a channel
    // for the waiting x, whose datagram is already there.
    loop.run([&] { cancel_message_by_msgid(y_op.msgid); });
    ASSERT_TRUE(loop.wait(y_op));
    EXPECT_EQ(y_op.calls[0].err, -2);
    // x's datagram arrives; x still waits, for a channel, not for data.
    u32 sent = 0;
    ASSERT_EQ(ob_sendto(sender, "for x", 5, &addr_x, &sent), 0);
    loop.settle();
    EXPECT_EQ(loop.calls(x_op), 0u);
    loop.run([&] { cancel_message_by_msgid(busy_ops[2].msgid); });
    ASSERT_TRUE(loop.wait(busy_ops[2]));
    EXPECT_EQ(busy_ops[2].calls[0].err, -2);
    ASSERT_TRUE(loop.wait(x_op));
    EXPECT_EQ(x_op.calls[0].err, 0);
    EXPECT_EQ(std::string(bufs[busy_count].data(), 5), "for x");

    // Everything else is cancelled, each exactly once.
    loop.run([&] {
      for (int i = 0; i < busy_count; ++i) cancel_message_by_device_id(busy[i], DEVICE_SOCKET_UDP);
    });
    for (int i = 0; i < busy_count; ++i) ASSERT_TRUE(loop.wait(busy_ops[i])) << i;
    loop.settle();
    for (int i = 0; i < busy_count; ++i) {
      ASSERT_EQ(loop.calls(busy_ops[i]), 1u) << i;
      EXPECT_EQ(busy_ops[i].calls[0].err, -2) << i;
    }
    loop.expect_nothing_left();
    for (ob_socket s : busy) ob_close_socket(s);
    ob_close_socket(x);
    ob_close_socket(y);
    ob_close_socket(sender);
  }
  ob_test_clock_disable();
}

}  // namespace
