// The socket proxy on loopback: connects by text, by cached and uncached names (through the
// look-up worker's resolver seam and the test clock), cancels during a look-up, pending counts,
// peer close, bind retries and argument errors.
#include <atomic>
#include <cstring>
#include <map>
#include <string>

#include "asyn_frame/dns_reactor.h"
#include "common/mempool.h"
#include "socket_proxy/cmd_proxy.h"
#include "common/ob_local_ip.h"
#include "interface/ob_os.h"
#include "proxy_loop.h"

using sptest::Call;
using sptest::Listener;
using sptest::ProxyLoop;
using sptest::Rec;

namespace {

// Guards the look-up counts and the release flag, which the look-up worker's thread and the test
// thread both use.
std::mutex g_resolver_mu;
std::condition_variable g_resolver_cv;
std::map<std::string, int> g_lookups;  // resolver calls by name
bool g_slow_released = false;

// localhost and peer.test are 127.0.0.1; slow.test waits until released; others fail.
int test_resolver(const char* name, u32* addresses, u32 capacity, u32* count) {
  std::unique_lock<std::mutex> hold(g_resolver_mu);
  // Counted on entry, before any waiting, so a test can tell that the worker is already inside the
  // resolver for this name.
  ++g_lookups[name];
  *count = 0;
  if (std::strcmp(name, "slow.test") == 0) {
    // The wait gives up the mutex while it sleeps, so lookups() can still read the counts and a
    // test can set the flag. Released or timed out, the name fails with -1, and the 20 s cap keeps
    // a failed test from blocking the worker for good.
    g_resolver_cv.wait_for(hold, std::chrono::seconds(20), [] { return g_slow_released; });
    return -1;
  }
  if (capacity == 0) return -1;
  if (std::strcmp(name, "localhost") == 0 || std::strcmp(name, "peer.test") == 0) {
    // Addresses are handed back in network byte order, the same form that the cache query returns
    // at the end of the caching test.
    addresses[0] = htonl(INADDR_LOOPBACK);
    *count = 1;
    return 0;
  }
  return -1;
}

int lookups(const char* name) {
  std::lock_guard<std::mutex> hold(g_resolver_mu);
  // Indexing creates a missing entry with 0, so a name that was never resolved reads as zero
  // look-ups.
  return g_lookups[name];
}

// Puts a counting resolver and a hand-driven clock under the proxy, so a test can tell a cached
// answer from a new look-up and move through hours without waiting.
class SocketProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // These globals outlive a test; without the reset, counts and an already released slow.test
      // would leak into the next one.
      std::lock_guard<std::mutex> hold(g_resolver_mu);
      g_lookups.clear();
      g_slow_released = false;
    }
    ob_test_clock_enable(1000000000ull * 1000ull);
    // The resolver is in place before the loop starts and is taken out only after the loop has
    // gone, so no look-up of a test runs with another one.
    dns_set_resolver(test_resolver);
    loop_ = std::make_unique<ProxyLoop>();
  }
  void TearDown() override {
    loop_.reset();
    dns_set_resolver(nullptr);
    ob_test_clock_disable();
  }

  s32 tcp_socket() {
    s32 sock = -1;
    loop_->run([&] { EXPECT_EQ(socket_proxy_create(&sock, 1), 0); });
    return sock;
  }
  void close_socket(s32 sock) {
    loop_->run([&] { socket_proxy_close(sock); });
  }

  // Connects a fresh socket by host name; the connect's callback record and the socket.
  s32 connect_by_name(const char* host, Listener& server, Rec& rec) {
    // The kernel completes the connection from the listen backlog, so the callback can come before
    // accept. Accepting afterwards takes the connection off the queue, ready for the next use of
    // the same listener. The caller closes the returned socket.
    s32 sock = tcp_socket();
    int ret = -1;
    loop_->run([&] {
      ret = socket_proxy_connect_by_domain(sock, host, server.port, ProxyLoop::on_connect, &rec);
    });
    EXPECT_EQ(ret, 0) << host;
    EXPECT_TRUE(loop_->wait(rec)) << host;
    int peer = server.accept_one();
    if (peer >= 0) ::close(peer);
    return sock;
  }

  std::unique_ptr<ProxyLoop> loop_;
};

// Dotted text is converted without the resolver, so its count for that text stays 0. The connect
// also records the socket's own address as the local one, which on loopback is 127.0.0.1.
TEST_F(SocketProxyTest, ConnectByDottedTextMakesNoLookupAndLastPendingCountIsZero) {
  Listener server;
  Rec rec;
  s32 sock = connect_by_name("127.0.0.1", server, rec);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].err, 0);
  EXPECT_EQ(rec.calls[0].pending, 0u);
  EXPECT_EQ(lookups("127.0.0.1"), 0);
  EXPECT_EQ(ob_get_local_ip(), htonl(INADDR_LOOPBACK));  // the connected socket's own address
  close_socket(sock);
}

TEST_F(SocketProxyTest, CacheNamesServeForAtMost29999SecondsOtherNamesAreNeverCached) {
  Listener server;
  struct Step {
    const char* host;
    u32 advance_s;   // test clock moved before the connect
    int lookups;     // resolver calls of the name after it
  };
  // The look-up worker keeps answers 30 s, so every step moves the clock past that first.
  const Step steps[] = {
      {"localhost", 0, 1},         // not yet in the cache: one look-up
      {"localhost", 31, 1},        // cached: none
      {"localhost", 29999 - 31, 1},// 29,999 s old: still none
      {"localhost", 1, 2},         // older: looked up again
      {"peer.test", 0, 1},         // other names are looked up ...
      {"peer.test", 31, 2},        // ... every time
  };
  // The counts add up over the steps, and so does the clock: localhost is resolved at 0 s, used
  // from the cache at 31 s and at 31 + 29,968 = 29,999 s, and resolved again at 30,000 s.
  // peer.test is resolved at 30,000 s and again at 30,031 s.
  for (const Step& step : steps) {
    // The clock takes milliseconds. The loop then runs a few cycles on the new time before the
    // connect asks for the name.
    ob_test_clock_advance(step.advance_s * 1000u);
    loop_->settle();
    Rec rec;
    s32 sock = connect_by_name(step.host, server, rec);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].err, 0) << step.host;
    EXPECT_EQ(lookups(step.host), step.lookups) << step.host << " after " << step.advance_s;
    close_socket(sock);
  }
  u32 ip = 0;
  loop_->run([&] { EXPECT_NE(dns_common_cache_query("peer.test", &ip), 0); });
  // localhost was last resolved 31 s of test time ago, so it is still served. The two names
  // together show that the cache goes by name and not by whether a look-up succeeded.
  loop_->run([&] { EXPECT_EQ(dns_common_cache_query("localhost", &ip), 0); });
  EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
}

// The call itself answers 0, since the look-up has only been started; the failure arrives through
// the connect callback. By then the node that carried the request must be gone, or failed names
// would pile up.
TEST_F(SocketProxyTest, FailedLookupCallsBackAndCachesNothing) {
  Listener server;
  s32 sock = tcp_socket();
  Rec rec;
  loop_->run([&] {
    EXPECT_EQ(socket_proxy_connect_by_domain(sock, "none.test", server.port,
                                             ProxyLoop::on_connect, &rec),
              0);
  });
  ASSERT_TRUE(loop_->wait(rec));
  EXPECT_NE(rec.calls[0].err, 0);
  EXPECT_EQ(rec.calls[0].pending, 0u);
  loop_->run([&] { EXPECT_EQ(socket_proxy_dns_node_count(SOCKET_PROXY_TCP), 0u); });
  close_socket(sock);
}

TEST_F(SocketProxyTest, CancelDuringLookupCallsBackOnceWithMinusTwoAndLeavesNoNode) {
  Listener server;
  s32 sock = tcp_socket();
  Rec rec;
  loop_->run([&] {
    EXPECT_EQ(socket_proxy_connect_by_domain(sock, "slow.test", server.port,
                                             ProxyLoop::on_connect, &rec),
              0);
    // Read in the same loop turn as the connect, before an answer can be handled on this thread.
    // The look-up already counts as a pending operation of the socket, although no connect has
    // been started.
    EXPECT_EQ(socket_proxy_dns_node_count(SOCKET_PROXY_TCP), 1u);
    u32 pending = 0;
    socket_proxy_peek_op_count(sock, SOCKET_PROXY_TCP, &pending);
    EXPECT_EQ(pending, 1u);
  });
  // Cancel once the worker is inside the resolver with the look-up.
  for (int i = 0; i < 2000 && lookups("slow.test") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above polls for about two seconds at most, so a worker that never reaches the
  // resolver fails here and does not hang the test.
  ASSERT_EQ(lookups("slow.test"), 1);
  loop_->run([&] { EXPECT_EQ(socket_proxy_cancel(sock, SOCKET_PROXY_TCP), 0); });
  {
    // The resolver is let go only after the cancel has been accepted, so its late answer meets a
    // request that is already cancelled.
    std::lock_guard<std::mutex> hold(g_resolver_mu);
    g_slow_released = true;
  }
  g_resolver_cv.notify_all();
  ASSERT_TRUE(loop_->wait(rec));
  loop_->settle();
  ASSERT_EQ(loop_->count(rec), 1u);
  // -2 is the cancel's code. The resolver's own failure must neither replace it nor cause a second
  // callback.
  EXPECT_EQ(rec.calls[0].err, -2);
  EXPECT_EQ(rec.calls[0].pending, 0u);
  loop_->run([&] { EXPECT_EQ(socket_proxy_dns_node_count(SOCKET_PROXY_TCP), 0u); });
  close_socket(sock);
}

TEST_F(SocketProxyTest, DataPendingCountsAndPeerClose) {
  Listener server;
  Rec connected;
  s32 sock = tcp_socket();
  ob_sockaddr address = server.address();
  loop_->run([&] {
    EXPECT_EQ(socket_proxy_connect(sock, &address, ProxyLoop::on_connect, &connected), 0);
  });
  int peer = server.accept_one();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(loop_->wait(connected));
  EXPECT_EQ(connected.calls[0].err, 0);

  // Two receives in flight: the first callback sees the second pending, the last sees none.
  char first[4], second[4];
  Rec r1, r2;
  // Both receives are queued before the peer sends anything, so the first cannot complete while it
  // is alone. The eight bytes then fill them in order: abcd with one still pending, efgh with
  // none.
  loop_->run([&] {
    EXPECT_EQ(socket_proxy_recv(sock, first, sizeof first, ProxyLoop::on_recv, &r1), 0);
    EXPECT_EQ(socket_proxy_recv(sock, second, sizeof second, ProxyLoop::on_recv, &r2), 0);
  });
  ASSERT_EQ(::send(peer, "abcdefgh", 8, 0), 8);
  ASSERT_TRUE(loop_->wait(r1));
  ASSERT_TRUE(loop_->wait(r2));
  EXPECT_EQ(r1.calls[0].err, 0);
  EXPECT_EQ(r1.calls[0].bytes, 4u);
  EXPECT_EQ(r1.calls[0].pending, 1u);
  EXPECT_EQ(r2.calls[0].pending, 0u);
  EXPECT_EQ(std::string(second, 4), "efgh");

  // Sends come back with their byte counts.
  Rec sent;
  loop_->run([&] {
    EXPECT_EQ(socket_proxy_send(sock, "xyz", 3, ProxyLoop::on_send, &sent), 0);
  });
  ASSERT_TRUE(loop_->wait(sent));
  EXPECT_EQ(sent.calls[0].bytes, 3u);
  EXPECT_EQ(sent.calls[0].pending, 0u);
  char got[3];
  // TCP may hand over the three bytes in parts; MSG_WAITALL makes the blocking read collect them
  // all.
  ASSERT_EQ(::recv(peer, got, 3, MSG_WAITALL), 3);

  // A whole receive whose peer closes reports 2249 with 0 bytes.
  Rec closed;
  char buffer[16];
  loop_->run([&] {
    EXPECT_EQ(socket_proxy_recv(sock, buffer, sizeof buffer, ProxyLoop::on_recv, &closed), 0);
  });
  ::close(peer);
  ASSERT_TRUE(loop_->wait(closed));
  EXPECT_EQ(closed.calls[0].err, SOCKET_PROXY_PEER_CLOSED);
  EXPECT_EQ(closed.calls[0].bytes, 0u);
  EXPECT_EQ(closed.calls[0].pending, 0u);
  close_socket(sock);
}

TEST_F(SocketProxyTest, AcceptAndDatagramByName) {
  // Accept through the proxy.
  s32 listener = tcp_socket();
  // Port 0 lets the kernel choose. The chosen port is read back after the bind, and address stays
  // in network byte order, so its fields go into the client's sockaddr_in unconverted.
  ob_sockaddr address{2, 0, htonl(INADDR_LOOPBACK)};
  Rec accepted;
  loop_->run([&] {
    EXPECT_EQ(socket_proxy_bind(listener, &address), 0);
    EXPECT_EQ(socket_proxy_listen(listener, 4), 0);
    ob_getsockname(listener, &address);
    EXPECT_EQ(socket_proxy_accept(listener, ProxyLoop::on_accept, &accepted), 0);
  });
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = address.port;
  to.sin_addr.s_addr = address.addr;
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(loop_->wait(accepted));
  EXPECT_EQ(accepted.calls[0].err, 0);
  EXPECT_GT(accepted.calls[0].accepted, 0);
  ::close(client);
  // The accepted socket belongs to the receiver of the callback, so the test closes it as well as
  // the listener.
  close_socket(accepted.calls[0].accepted);
  close_socket(listener);

  // A datagram by name goes out after its look-up and arrives.
  int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t n = sizeof at;
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &n);
  s32 udp = -1;
  Rec sent;
  loop_->run([&] {
    EXPECT_EQ(socket_proxy_create(&udp, 2), 0);
    // The by-name calls take the port in host byte order, unlike the port field of ob_sockaddr,
    // hence the ntohs.
    EXPECT_EQ(socket_proxy_sendto_by_domain(udp, "ping", 4, "peer.test", ntohs(at.sin_port),
                                            ProxyLoop::on_send, &sent),
              0);
  });
  ASSERT_TRUE(loop_->wait(sent));
  EXPECT_EQ(sent.calls[0].err, 0);
  EXPECT_EQ(sent.calls[0].bytes, 4u);
  char got[8];
  EXPECT_EQ(::recv(receiver, got, sizeof got, 0), 4);
  // The node kept for the look-up has to be gone once the datagram has been sent. Datagram sockets
  // have a node count of their own.
  loop_->run([&] { EXPECT_EQ(socket_proxy_dns_node_count(SOCKET_PROXY_UDP), 0u); });
  ::close(receiver);
  close_socket(udp);
}

TEST_F(SocketProxyTest, BindMovesToTheNextPortWhenTheFirstIsTaken) {
  // Two free neighbouring ports: take the first with a listener, leave the second free.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Listener taken;
    // The probe only finds out whether the neighbouring port can be bound, and it is closed at
    // once so that the proxy can have it. If the port is in use, another listener with a new port
    // is tried, up to 20 times.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in next{};
    next.sin_family = AF_INET;
    next.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    next.sin_port = htons(static_cast<u16>(taken.port + 1));
    bool free_next = ::bind(probe, reinterpret_cast<sockaddr*>(&next), sizeof next) == 0;
    ::close(probe);
    if (!free_next) continue;
    s32 sock = tcp_socket();
    // The address is both input and output: it goes in with the taken port and must come back with
    // the port really bound, which ob_getsockname then confirms from the socket itself.
    ob_sockaddr address = taken.address();
    int ret = -1;
    loop_->run([&] { ret = socket_proxy_bind(sock, &address); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(ntohs(address.port), taken.port + 1);
    ob_sockaddr bound{};
    ob_getsockname(sock, &bound);
    EXPECT_EQ(bound.port, address.port);
    close_socket(sock);
    return;
  }
  FAIL() << "no two free neighbouring ports";
}

TEST_F(SocketProxyTest, ReleasedRequestWithoutRecordCallsBack12289) {
  s32 tcp = tcp_socket();
  s32 udp = -1;
  loop_->run([&] { EXPECT_EQ(socket_proxy_create(&udp, 2), 0); });
  ob_sockaddr to{2, htons(9), htonl(INADDR_LOOPBACK)};
  char buffer[4] = {};
  Rec send, sendto, recv, recvfrom;
  // The failure is armed again before each call, because each one needs its own first allocation
  // to succeed and the next to fail; -1 turns it off. The calls still answer 0, so the caller
  // learns of the failure from the callback alone.
  loop_->run([&] {
    // The queue's record is had; the operation's record after it is not.
    mpool_test_fail_allocations(1);
    EXPECT_EQ(socket_proxy_send(tcp, buffer, 4, ProxyLoop::on_send, &send), 0);
    mpool_test_fail_allocations(1);
    EXPECT_EQ(socket_proxy_sendto(udp, buffer, 4, &to, ProxyLoop::on_send, &sendto), 0);
    mpool_test_fail_allocations(1);
    EXPECT_EQ(socket_proxy_recv(tcp, buffer, 4, ProxyLoop::on_recv, &recv), 0);
    mpool_test_fail_allocations(1);
    EXPECT_EQ(socket_proxy_recvfrom(udp, buffer, 4, ProxyLoop::on_recvfrom, &recvfrom), 0);
    mpool_test_fail_allocations(-1);
  });
  for (Rec* r : {&send, &sendto, &recv, &recvfrom}) {
    // There is no wait here: the callbacks must already have run by the time run() returned.
    ASSERT_EQ(loop_->count(*r), 1u);
    EXPECT_EQ(r->calls[0].err, SOCKET_PROXY_NO_RECORD);
    EXPECT_EQ(r->calls[0].bytes, 0u);
  }
  close_socket(tcp);
  close_socket(udp);
}

TEST_F(SocketProxyTest, CommandProxyTeardownCancelsThenClosesWhenNothingIsPending) {
  Listener server;
  s32 sock = tcp_socket();
  ob_sockaddr address = server.address();
  Rec connected, pending_recv;
  loop_->run([&] {
    EXPECT_EQ(socket_proxy_connect(sock, &address, ProxyLoop::on_connect, &connected), 0);
  });
  int peer = server.accept_one();
  ASSERT_TRUE(loop_->wait(connected));
  char buffer[8];
  // Allocated with new because cmd_proxy_destroy frees it at the end. The queued command comes
  // from ob_malloc and is likewise left to the proxy.
  auto* proxy = new cmd_proxy{sock, SOCKET_PROXY_TCP, CMD_PROXY_CONNECTED, {}, {}, nullptr,
                              nullptr, nullptr, 0};
  void* command = nullptr;
  ASSERT_EQ(ob_malloc(16, &command), 0);
  proxy->commands.push_back(static_cast<char*>(command));
  loop_->run([&] {
    EXPECT_EQ(socket_proxy_recv(sock, buffer, sizeof buffer, ProxyLoop::on_recv, &pending_recv), 0);
    // Teardown takes several calls: 1 means that operations are still pending and the proxy must
    // be kept, 0 that it is gone. A repeated call while cancelling must change nothing, and the
    // caller has to try again after the last callback.
    EXPECT_EQ(cmd_proxy_destroy(proxy), 1);  // a receive is pending: cancelled, not closed
    EXPECT_EQ(proxy->state, static_cast<u32>(CMD_PROXY_CANCELLING));
    EXPECT_EQ(cmd_proxy_destroy(proxy), 1);  // still waiting for the cancelled receive
  });
  ASSERT_TRUE(loop_->wait(pending_recv));
  EXPECT_EQ(pending_recv.calls[0].err, -2);
  EXPECT_EQ(pending_recv.calls[0].pending, 0u);
  // After this 0 the proxy pointer must not be used again.
  loop_->run([&] { EXPECT_EQ(cmd_proxy_destroy(proxy), 0); });  // closed and freed
  // The socket is closed: the peer sees the end of the stream.
  char got;
  EXPECT_EQ(::recv(peer, &got, 1, 0), 0);
  ::close(peer);
}

TEST_F(SocketProxyTest, MissingArgumentsAnswer12290) {
  s32 sock = tcp_socket();
  ob_sockaddr address{2, htons(1), htonl(INADDR_LOOPBACK)};
  char buffer[4];
  Rec rec;
  loop_->run([&] {
    auto c = ProxyLoop::on_connect;
    auto s = ProxyLoop::on_send;
    auto r = ProxyLoop::on_recv;
    // Each row spoils one argument and leaves the others usable: a null address, buffer, name or
    // callback, a length of 0, or the name ab, which is too short. The socket itself is real, so
    // the answer can come only from the argument check.
    const int results[] = {
        socket_proxy_connect(sock, nullptr, c, &rec),
        socket_proxy_connect(sock, &address, nullptr, &rec),
        socket_proxy_connect_by_domain(sock, "ab", 80, c, &rec),
        socket_proxy_connect_by_domain(sock, nullptr, 80, c, &rec),
        socket_proxy_send(sock, nullptr, 4, s, &rec),
        socket_proxy_send(sock, buffer, 0, s, &rec),
        socket_proxy_send(sock, buffer, 4, nullptr, &rec),
        socket_proxy_recv(sock, nullptr, 4, r, &rec),
        socket_proxy_recv(sock, buffer, 4, nullptr, &rec),
        socket_proxy_sendto(sock, buffer, 0, &address, s, &rec),
        socket_proxy_sendto_by_domain(sock, buffer, 4, "ab", 80, s, &rec),
        socket_proxy_recvfrom(sock, buffer, 0, ProxyLoop::on_recvfrom, &rec),
        socket_proxy_accept(sock, nullptr, &rec),
    };
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i)
      EXPECT_EQ(results[i], SOCKET_PROXY_BAD_ARGUMENT) << "case " << i;
  });
  loop_->settle();
  // A refused call must not call back as well, or the caller would handle the same failure twice.
  EXPECT_EQ(loop_->count(rec), 0u);
  close_socket(sock);
}

}  // namespace
