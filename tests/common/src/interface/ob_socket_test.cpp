/*
 * Exercises the socket layer over real loopback connections, with no outside network. Sockets are
 * non-blocking: a call that cannot go on answers -2, so the tests poll with wait_fd before they
 * expect a result. Other failures come back as errno values or OB_ERR_INVALID_ARGUMENT. The
 * listener and connected_pair helpers own their descriptors and close them on destruction, and a
 * test that closes one of a pair's ends early must mark it invalid.
 */
#include "interface/ob_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "interface/ob_fs.h"
#include "nb_test_support.h"

namespace {

// Port and address are stored in network byte order. Port 0 makes a later bind pick a free port,
// which ob_getsockname then reports.
ob_sockaddr loopback(u16 port_host_order) {
  ob_sockaddr a;
  a.family = OB_AF_INET;
  a.port = htons(port_host_order);
  a.addr = htonl(INADDR_LOOPBACK);
  return a;
}

// True means poll reported something on the socket, which may be an error or hang-up rather than
// the events asked for, so callers still check the result of the next call. A timeout after 5
// seconds or a failed poll gives false.
bool wait_fd(ob_socket s, short events) {
  struct pollfd p = {s, events, 0};
  return poll(&p, 1, 5000) == 1;
}

// A listening socket on 127.0.0.1 at a port of the system's choice.
struct listener {
  ob_socket sock = OB_INVALID_SOCKET;
  ob_sockaddr addr{};
  // A constructor cannot use the ASSERT macros, which return from the function, so failures are
  // recorded and the steps go on. The name is read last because the port is known only after the
  // bind.
  listener() {
    EXPECT_EQ(0, ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &sock));
    ob_sockaddr any = loopback(0);
    EXPECT_EQ(0, ob_socket_bind(sock, &any));
    EXPECT_EQ(0, ob_socket_listen(sock, 8));
    EXPECT_EQ(0, ob_getsockname(sock, &addr));
  }
  ~listener() { ob_close_socket(sock); }
};

TEST(ObSocket, ConnectSendReceiveAndPeerClose) {
  listener server;
  EXPECT_EQ(OB_AF_INET, server.addr.family);
  EXPECT_NE(0, server.addr.port);
  ob_socket accepted;
  ob_sockaddr peer{};
  EXPECT_EQ(-2, ob_accept(server.sock, &accepted, &peer));  // nobody yet

  ob_socket client;
  ASSERT_EQ(0, ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &client));
  EXPECT_NE(0, fcntl(client, F_GETFL) & O_NONBLOCK);
  // A non-blocking connect may finish at once (0) or still be under way (-2). Once the socket
  // turns writable, its pending error tells how the attempt ended.
  s32 ret = ob_connect(client, &server.addr);
  ASSERT_TRUE(ret == 0 || ret == -2) << ret;
  ASSERT_TRUE(wait_fd(client, POLLOUT));
  EXPECT_EQ(0, get_socket_error(client));

  ASSERT_TRUE(wait_fd(server.sock, POLLIN));
  ASSERT_EQ(0, ob_accept(server.sock, &accepted, &peer));
  EXPECT_NE(0, fcntl(accepted, F_GETFL) & O_NONBLOCK);
  ob_sockaddr client_name{}, peer_name{};
  ASSERT_EQ(0, ob_getsockname(client, &client_name));
  ASSERT_EQ(0, ob_getpeername(accepted, &peer_name));
  EXPECT_EQ(client_name.port, peer.port);
  EXPECT_EQ(client_name.port, peer_name.port);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), peer_name.addr);

  char buf[64];
  // The odd start value proves that the call itself sets the count to 0 when there is no data.
  u32 n = 99;
  EXPECT_EQ(-2, ob_recv(accepted, buf, sizeof(buf), &n));  // no data yet
  EXPECT_EQ(0u, n);
  ASSERT_EQ(0, ob_send(client, "ping", 4, &n));
  EXPECT_EQ(4u, n);
  ASSERT_TRUE(wait_fd(accepted, POLLIN));
  ASSERT_EQ(0, ob_recv(accepted, buf, sizeof(buf), &n));
  EXPECT_EQ("ping", std::string(buf, n));
  ASSERT_EQ(0, ob_send(accepted, "pong", 4, &n));
  ASSERT_TRUE(wait_fd(client, POLLIN));
  ASSERT_EQ(0, ob_recv(client, buf, sizeof(buf), &n));
  EXPECT_EQ("pong", std::string(buf, n));

  EXPECT_EQ(0, ob_close_socket(client));
  ASSERT_TRUE(wait_fd(accepted, POLLIN));
  // An orderly close is 0 with a count of 0; the count alone would not tell it from the -2 of an
  // empty but open connection.
  n = 99;
  EXPECT_EQ(0, ob_recv(accepted, buf, sizeof(buf), &n));  // the peer closed
  EXPECT_EQ(0u, n);
  // Sending into a closed connection is an error, never a SIGPIPE.
  s32 send_ret = 0;
  // The first send after the peer's close can still succeed, since the kernel only queues the
  // byte; the error shows once the peer's reset has arrived, hence the repeated tries.
  for (int i = 0; i < 50 && send_ret == 0; ++i) send_ret = ob_send(accepted, "x", 1, &n);
  EXPECT_TRUE(send_ret == EPIPE || send_ret == ECONNRESET) << send_ret;
  EXPECT_EQ(0, ob_close_socket(accepted));
  EXPECT_EQ(EBADF, ob_close_socket(accepted));
}

TEST(ObSocket, RefusedConnect) {
  ob_sockaddr closed_addr;
  {
    listener gone;  // a port that was just free: nobody listens there any more
    closed_addr = gone.addr;
  }
  ob_socket client;
  ASSERT_EQ(0, ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &client));
  s32 ret = ob_connect(client, &closed_addr);
  // The refusal may come straight from the connect or later as the socket's pending error; both
  // paths end in the same value.
  if (ret == -2) {
    ASSERT_TRUE(wait_fd(client, POLLOUT));
    ret = get_socket_error(client);
  }
  EXPECT_EQ(ECONNREFUSED, ret);
  ob_close_socket(client);
  EXPECT_EQ(EBADF, get_socket_error(client));
}

// A connected pair on loopback: the client's end and the accepted end.
struct connected_pair {
  ob_socket client = OB_INVALID_SOCKET;
  ob_socket accepted = OB_INVALID_SOCKET;
  // The listener lives only as long as this constructor. Closing it does not touch the connection
  // already accepted, so the pair outlives it.
  connected_pair() {
    listener server;
    EXPECT_EQ(0, ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &client));
    const s32 ret = ob_connect(client, &server.addr);
    EXPECT_TRUE(ret == 0 || ret == -2) << ret;
    EXPECT_TRUE(wait_fd(server.sock, POLLIN));
    EXPECT_EQ(0, ob_accept(server.sock, &accepted, nullptr));
    EXPECT_TRUE(wait_fd(client, POLLOUT));
  }
  // Ends marked invalid are skipped. Closing a stale number again could hit a descriptor that was
  // opened since under the same number.
  ~connected_pair() {
    if (client != OB_INVALID_SOCKET) ob_close_socket(client);
    if (accepted != OB_INVALID_SOCKET) ob_close_socket(accepted);
  }
};

// The gathered send answers as the plain one does: its bytes in order, -2 with nothing taken
// when the buffers are full, an error (never a SIGPIPE) once the peer has gone, EBADF on a
// closed socket.
TEST(ObSocket, GatheredAndPlainSendsAnswerAlike) {
  using sender = s32 (*)(ob_socket, const std::string&, u32*);
  // Lambdas without captures convert to plain function pointers, so both senders fit one table and
  // run through the same steps.
  const struct {
    const char* what;
    sender send;
  } senders[] = {
      {"ob_send", [](ob_socket s, const std::string& b, u32* n) { return ob_send(s, b.data(), static_cast<u32>(b.size()), n); }},
      {"ob_sendv",
       [](ob_socket s, const std::string& b, u32* n) {
         // The bytes in three pieces, one of them empty.
         const size_t half = b.size() / 2;
         // "abcdef" is cut into "abc", nothing and "def". For "x" half is 0, so the first part is
         // empty as well and the last carries the single byte.
         const ob_send_part parts[] = {{b.data(), static_cast<u32>(half)}, {nullptr, 0},
                                       {b.data() + half, static_cast<u32>(b.size() - half)}};
         return ob_sendv(s, parts, 3, n);
       }},
  };
  for (const auto& sd : senders) {
    SCOPED_TRACE(sd.what);
    connected_pair pair;
    // A small buffer makes the connection fill up after fewer rounds in the loop below.
    ASSERT_EQ(0, ob_socket_set_buffer_sizes(pair.client, 0, 4096));
    u32 n = 0;
    ASSERT_EQ(0, sd.send(pair.client, "abcdef", &n));
    EXPECT_EQ(6u, n);
    ASSERT_TRUE(wait_fd(pair.accepted, POLLIN));
    char buf[16];
    ASSERT_EQ(0, ob_recv(pair.accepted, buf, sizeof buf, &n));
    EXPECT_EQ("abcdef", std::string(buf, n));

    const std::string block(64 * 1024, 'x');
    s32 ret = 0;
    // Nobody reads the accepted end, so the buffers fill. Sends before that may take only part of
    // the block; just the last one, which answers -2, must report 0 bytes.
    for (int i = 0; i < 10000 && ret == 0; ++i) ret = sd.send(pair.client, block, &n);
    EXPECT_EQ(-2, ret);
    EXPECT_EQ(0u, n);

    ob_close_socket(pair.accepted);
    pair.accepted = OB_INVALID_SOCKET;
    ret = 0;
    // The buffers are still full when the peer goes, so -2 can come back until the reset arrives;
    // the poll waits for that instead of spinning.
    for (int i = 0; i < 50 && (ret == 0 || ret == -2); ++i) {
      ret = sd.send(pair.client, "x", &n);
      if (ret == -2) wait_fd(pair.client, POLLOUT);
    }
    EXPECT_TRUE(ret == EPIPE || ret == ECONNRESET) << ret;
    EXPECT_EQ(0u, n);

    ob_close_socket(pair.client);
    // The stale number is needed for this check, so the field is marked invalid only afterwards,
    // which also keeps the destructor from closing it again.
    EXPECT_EQ(EBADF, sd.send(pair.client, "x", &n));
    pair.client = OB_INVALID_SOCKET;
  }
  u32 n = 0;
  // A null pointer was fine above with length 0; with length 3 there would be bytes to read from
  // it, so the part is refused.
  const ob_send_part hole[] = {{nullptr, 3}};
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_sendv(0, hole, 1, &n));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_sendv(0, nullptr, 1, &n));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_send(0, nullptr, 1, &n));
}

TEST(ObSocket, DatagramsCarryTheirSender) {
  ob_socket a, b;
  ASSERT_EQ(0, ob_create_socket(OB_AF_INET, OB_SOCK_DGRAM, 0, &a));
  ASSERT_EQ(0, ob_create_socket(OB_AF_INET, OB_SOCK_DGRAM, 0, &b));
  ob_sockaddr any = loopback(0), a_addr{}, b_addr{};
  ASSERT_EQ(0, ob_socket_bind(a, &any));
  ASSERT_EQ(0, ob_socket_bind(b, &any));
  ob_getsockname(a, &a_addr);
  ob_getsockname(b, &b_addr);
  char buf[32];
  u32 n = 0;
  ob_sockaddr from{};
  EXPECT_EQ(-2, ob_recvfrom(b, buf, sizeof(buf), &from, &n));
  ASSERT_EQ(0, ob_sendto(a, "datagram", 8, &b_addr, &n));
  EXPECT_EQ(8u, n);
  ASSERT_TRUE(wait_fd(b, POLLIN));
  ASSERT_EQ(0, ob_recvfrom(b, buf, sizeof(buf), &from, &n));
  EXPECT_EQ("datagram", std::string(buf, n));
  // Both sockets are bound to loopback rather than to the wildcard address, so the sender's own
  // name equals what the receiver sees.
  EXPECT_EQ(a_addr.port, from.port);
  EXPECT_EQ(a_addr.addr, from.addr);
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_sendto(a, "x", 1, nullptr, &n));
  ob_close_socket(a);
  ob_close_socket(b);
}

// Descriptor 0 means "not open": with standard input closed, no file or socket may get it.
TEST(ObDescriptorZero, NeverHandedToFilesOrSockets) {
  nbtest::TempDir dir;
  // The duplicate is placed at 100 or above, out of the way of the low numbers, and brings
  // standard input back at the end.
  int saved = fcntl(0, F_DUPFD_CLOEXEC, 100);  // standard input may already be closed (-1)
  // The system hands out the lowest free number, so from here on each new descriptor would be 0
  // unless the layer moves it.
  close(0);
  std::vector<int> fds;
  ob_file f = OB_INVALID_FILE;
  ASSERT_EQ(0, ob_open_ex(dir.file("f").c_str(), OB_OPEN_RDWR_CREATE, &f));
  EXPECT_NE(0, f);
  fds.push_back(f);
  // Moving a descriptor away is not enough: the original 0 must be closed as well, or it would
  // stay in use. F_GETFD fails with -1 on a closed descriptor.
  EXPECT_EQ(-1, fcntl(0, F_GETFD));  // 0 stays free

  ob_socket s = OB_INVALID_SOCKET;
  ASSERT_EQ(0, ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &s));
  EXPECT_NE(0, s);
  EXPECT_EQ(-1, fcntl(0, F_GETFD));
  ob_sockaddr any = loopback(0), addr{};
  ASSERT_EQ(0, ob_socket_bind(s, &any));
  ASSERT_EQ(0, ob_socket_listen(s, 4));
  ob_getsockname(s, &addr);

  ob_socket client = OB_INVALID_SOCKET;
  ASSERT_EQ(0, ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &client));
  EXPECT_NE(0, client);
  s32 ret = ob_connect(client, &addr);
  ASSERT_TRUE(ret == 0 || ret == -2);
  ASSERT_TRUE(wait_fd(s, POLLIN));
  ob_socket accepted = OB_INVALID_SOCKET;
  // Free 0 again just before the accept, which would otherwise receive it.
  ASSERT_EQ(-1, fcntl(0, F_GETFD));
  ASSERT_EQ(0, ob_accept(s, &accepted, nullptr));
  EXPECT_NE(0, accepted);
  EXPECT_EQ(-1, fcntl(0, F_GETFD));
  // A descriptor other than 0 is passed through unchanged.
  EXPECT_EQ(3, ob_avoid_fd_zero(3));

  ob_close_socket(accepted);
  ob_close_socket(client);
  ob_close_socket(s);
  for (int fd : fds) ob_close_ex(fd);
  if (saved >= 0) {
    dup2(saved, 0);
    close(saved);
  }
}

}  // namespace
