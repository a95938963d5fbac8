// Hole punching and the brokers against the fake SN on the test clock: the ICALLSOMEONE and SYN
// rounds and their limits, an unreachable callee, the callee's ports, the passive punching's
// rounds, a broker2 relayed twice, a pipe that gives its broker request up, and commands forged
// from other senders.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/bytebuffer_fields.h"
#include "p2p_transfer_layer/ptl_accept.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/ptl_device.h"
#include "p2p_transfer_layer/ptl_intranet_manager.h"
#include "p2p_transfer_layer/ptl_nat_traversal.h"
#include "ptl_harness.h"

namespace {

using namespace ptltest;

constexpr u8 kNatedNewUdt = 0x41;  // behind a NAT, speaks the new UDT
constexpr u8 kNated = 0x01;

// Connect results by device (loop thread only).
struct Result {
  ptl_device* device;
  s32 errcode;
};
std::vector<Result> g_results;

// Only notes the outcome. The device stays open after a failure, so each test still has to close
// it.
s32 record_connect(s32 errcode, ptl_device* device) {
  g_results.push_back(Result{device, errcode});
  return 0;
}
const ptl_device_callback_table kPipe = {record_connect, nullptr, nullptr, nullptr, nullptr, nullptr};

std::vector<u8> g_accepted_types;
s32 on_accept(ptl_accept_data* record, char*, u32) {
  // The type is copied out here, so a later check does not depend on the device still existing.
  g_accepted_types.push_back(record->_device->_connect_type);
  return 0;
}

// Datagrams of a code that arrive at the peer within a short while (real time).
size_t count_code(UdpPeer& peer, u8 code, int quiet_ms = 300) {
  size_t n = 0;
  // The quiet period starts afresh with each datagram, and datagrams of other codes are consumed
  // without being counted. The code is byte 4, after the four-byte version, hence the size check.
  for (std::string d = peer.receive(quiet_ms); !d.empty(); d = peer.receive(quiet_ms)) {
    if (d.size() > 4 && static_cast<u8>(d[4]) == code) ++n;
  }
  return n;
}

// Waits (real time) until a datagram of the code arrives at the peer; it, or empty.
std::string wait_code(UdpPeer& peer, u8 code, int timeout_ms = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The deadline is real time because the test clock stands still while datagrams travel.
  // Datagrams of other codes that arrive first are dropped, so a count_code afterwards sees only
  // what came after the match.
  while (std::chrono::steady_clock::now() < until) {
    std::string d = peer.receive(200);
    if (d.size() > 4 && static_cast<u8>(d[4]) == code) return d;
  }
  return {};
}

// Fixture for one engine, one fake SN and the test clock. A test registers its peers and mutes
// codes at the SN first and then calls start(), because the layer may send as soon as it runs.
class Nat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sn.up()) GTEST_SKIP() << "the fake SN server did not start";
    g_results.clear();
    g_accepted_types.clear();
    sn.configure();
  }
  void TearDown() override {
    // Taken back before the layer stops, so that stopping cannot reach on_accept any more.
    // TearDown also runs after a skipped SetUp, when no layer was started.
    loop.run([] { ptl_regiest_p2p_accept_func(nullptr); });
    loop.stop_layer();
  }
  // Starts the layer with this host believing it has local_ip (a private one: behind a NAT).
  void start(const char* local_ip, bool registered) {
    // Address and network type are set before the layer starts. Only Wi-Fi makes the engine
    // register, so the tests of outgoing attempts pass false and keep registration traffic out of
    // the SN's log.
    loop.run([&] { ob_set_local_ip(inet_addr(local_ip)); });
    ob_test_set_net_type(registered ? OB_NET_TYPE_WIFI : OB_NET_TYPE_UNKNOWN);
    ASSERT_EQ(loop.start_layer(), 0);
    loop.run([&] {
      udp_port = ptl_get_local_udp_port();
      tcp_port = ptl_get_local_tcp_port();
      ptl_regiest_p2p_accept_func(on_accept);
    });
    if (registered) {
      ASSERT_TRUE(loop.wait_until([] { return ptl_is_registered() != 0; }));
    }
  }
  ptl_device* connect(u8 capability, const std::string& callee) {
    ptl_device* device = nullptr;
    // A result of 0 means only that the attempt has begun. Its outcome comes later through
    // record_connect, on the loop thread.
    loop.run([&] {
      ASSERT_EQ(ptl_create_device(&device, nullptr, &kPipe), 0);
      ASSERT_EQ(ptl_connect(device, capability, nullptr, 0, callee.c_str(), loopback(), 1, 1), 0);
    });
    return device;
  }
  void close(ptl_device* device) {
    loop.run([&] {
      // The device is destroyed only when closing returns 0. The pointer is a copy, so the
      // caller's own variable keeps its old value and must not be used afterwards.
      if (ptl_close_device(device) == 0) ptl_destroy_device(&device);
    });
  }
  std::vector<Result> results() {
    std::vector<Result> out;
    // Copied on the loop thread, so the test can examine the list while record_connect goes on
    // appending to it.
    loop.run([&] { out = g_results; });
    return out;
  }
  ptl_nat_traversal_counts counts() {
    ptl_nat_traversal_counts c{};
    loop.run([&] { ptl_test_nat_traversal_counts(&c); });
    return c;
  }
  void advance(u32 ms) {
    // The loop settles after the clock has moved, so that timers which fell due have run before
    // the test looks at their effects.
    clock.advance(ms);
    loop.settle();
  }
  // Has the fake SN send bytes to this engine from its own socket.
  void sn_sends(const std::string& bytes) {
    ASSERT_TRUE(sn.control("send 127.0.0.1 " + std::to_string(udp_port) + " " + hex(bytes)));
  }

  // sn is built from dir, so dir must be declared first. Members are destroyed in reverse order,
  // which also keeps the directory in place until the server is gone.
  nbtest::TempDir dir;
  FakeSn sn{dir};
  Loop loop;
  TestClock clock;
  u16 udp_port = 0;
  u16 tcp_port = 0;
};

TEST_F(Nat, ICallSomeoneGoesOutThreeTimesAndTheAttemptFailsThirtySecondsAfterTheFirst) {
  UdpPeer callee;
  sn.register_peer(callee, "CALLEECALLEE003V");
  // A muted code is still logged as received but gets no answer, which lets the test count the
  // requests while the engine waits in vain.
  ASSERT_TRUE(sn.control("mute 3"));
  start("192.168.1.2", false);
  ptl_device* device = connect(kNatedNewUdt, "CALLEECALLEE003V");
  loop.run([&] { EXPECT_EQ(device->_connect_type, PTL_CONNECT_PUNCH_HOLE); });
  ASSERT_TRUE(sn.wait_received(3, 1));
  EXPECT_EQ(sn.received(3)[0].length, static_cast<size_t>(PTL_LEN_ICALLSOMEONE));
  // The sends fall at 0, 10 and 20 s and the failure at 30 s. Waiting for each send before the
  // next advance keeps the clock from running ahead of the engine.
  for (size_t sends = 2; sends <= 3; ++sends) {
    advance(10000);
    ASSERT_TRUE(sn.wait_received(3, sends));
    EXPECT_TRUE(results().empty());
  }
  advance(10000);
  ASSERT_TRUE(loop.wait_until([] { return !g_results.empty(); }));
  EXPECT_EQ(results()[0].errcode, PTL_ERR_CONNECT_FAILED);
  EXPECT_EQ(sn.received(3).size(), 3u);
  EXPECT_EQ(counts()._active_punch, 0u);
  close(device);
}

TEST_F(Nat, AnUnreachableCalleeFailsEveryAttemptMatchingItsFirstTwelveCharacters) {
  UdpPeer a, b, c;
  // The first two ids share 0200000000AA and differ only in their last four characters. The third
  // has 0200000000AB and must survive the answer about the first.
  sn.register_peer(a, "0200000000AA003V");
  sn.register_peer(b, "0200000000AA004V");
  sn.register_peer(c, "0200000000AB003V");
  ASSERT_TRUE(sn.control("mute 3"));
  start("192.168.1.2", false);
  ptl_device* to_a = connect(kNatedNewUdt, "0200000000AA003V");
  ptl_device* to_b = connect(kNatedNewUdt, "0200000000AA004V");
  ptl_device* to_c = connect(kNatedNewUdt, "0200000000AB003V");
  ASSERT_TRUE(sn.wait_received(3, 3));
  loop.settle();
  // The SN answers that A cannot be reached.
  sn_sends(u32s(59) + u8s(252) + pid(kOwnPeerId) + pid("0200000000AA003V") + u8s(0));
  ASSERT_TRUE(loop.wait_until([] { return g_results.size() == 2; }));
  std::vector<Result> r = results();
  // Both failures stem from one answer, and the order in which they are reported is left open.
  EXPECT_TRUE((r[0].device == to_a && r[1].device == to_b) || (r[0].device == to_b && r[1].device == to_a));
  for (const Result& x : r) EXPECT_EQ(x.errcode, PTL_ERR_CONNECT_FAILED);
  EXPECT_EQ(counts()._active_punch, 1u);
  for (ptl_device* d : {to_a, to_b, to_c}) close(d);
}

TEST_F(Nat, SynRoundsGoOncePerDistinctPortAndEndAfterTheTenth) {
  UdpPeer callee, second;
  sn.register_peer(callee, "CALLEECALLEE003V");
  const std::string p = std::to_string(callee.port());
  ASSERT_TRUE(sn.control("ports CALLEECALLEE003V " + p + " " + p + " " + p));
  start("192.168.1.2", false);
  ptl_device* device = connect(kNatedNewUdt, "CALLEECALLEE003V");
  ASSERT_FALSE(wait_code(callee, 6).empty());
  // The clock has not moved, so another SYN here would be a duplicate of the first round and not
  // the start of the second.
  EXPECT_EQ(count_code(callee, 6), 0u);  // one SYN for three equal ports
  // The first round went out at 0 s and these nine follow at 4 to 36 s, ten in all. The tick at 40
  // s sends nothing and reports the failure.
  for (int tick = 1; tick <= 9; ++tick) {
    advance(4000);
    EXPECT_FALSE(wait_code(callee, 6).empty()) << tick;
    EXPECT_TRUE(results().empty()) << tick;
  }
  EXPECT_EQ(count_code(callee, 6), 0u);
  advance(4000);
  ASSERT_TRUE(loop.wait_until([] { return !g_results.empty(); }));
  EXPECT_EQ(results()[0].errcode, PTL_ERR_CONNECT_FAILED);
  close(device);

  // Two distinct ports and a third of 0: one SYN to each of the two.
  ASSERT_TRUE(sn.control("ports CALLEECALLEE003V " + p + " " + std::to_string(second.port()) + " 0"));
  device = connect(kNatedNewUdt, "CALLEECALLEE003V");
  EXPECT_FALSE(wait_code(callee, 6).empty());
  EXPECT_FALSE(wait_code(second, 6).empty());
  EXPECT_EQ(count_code(callee, 6) + count_code(second, 6), 0u);
  close(device);
}

TEST_F(Nat, PassivePunchingIgnoresASecondCallAndForgedOnesAndStopsAfterTenRounds) {
  UdpPeer caller;
  start("192.168.1.2", true);
  // The call names the caller's address and port, to which the punch must go. The 777 is a marker
  // that has to come back at the end of the punch.
  const std::string calls = u32s(59) + u8s(4) + pid("CALLERCALLER003V") + ipv4(loopback()) +
                            u16s(caller.port()) + u16s(777) + u32s(0) + u16s(caller.port()) +
                            u16s(0);
  sn_sends(calls);
  const std::string punch = wait_code(caller, 5);
  ASSERT_EQ(punch.size(), static_cast<size_t>(PTL_LEN_PUNCH_HOLE));
  EXPECT_EQ(hex(punch), hex(u32s(59) + u8s(5) + pid(kOwnPeerId) + u16s(0) + u16s(777)));
  // The clock stands still, so a punch now could only come from taking one of these two calls as
  // new. The second has the right bytes but leaves the caller's own socket.
  sn_sends(calls);
  caller.send_to(udp_port, calls);  // forged: not from the SN
  EXPECT_EQ(count_code(caller, 5), 0u);
  EXPECT_EQ(counts()._passive_punch, 1u);
  // With the punch sent at once, the ticks at 5 to 45 s make ten punches. The tick at 50 s only
  // removes the record.
  for (int tick = 1; tick <= 9; ++tick) {
    advance(5000);
    EXPECT_FALSE(wait_code(caller, 5).empty()) << tick;
  }
  EXPECT_EQ(counts()._passive_punch, 1u);
  advance(5000);  // the tenth tick ends it without a punch
  EXPECT_EQ(count_code(caller, 5), 0u);
  EXPECT_EQ(counts()._passive_punch, 0u);
}

TEST_F(Nat, ABroker2RelayedTwiceOpensOneConnectionThatBecomesAnAcceptOfTypeTen) {
  TcpListener caller;
  start("127.0.0.1", true);
  // The engine is to connect to the address and port given here and to open with a control command
  // carrying the sequence number 4242.
  const std::string broker2 = u32s(59) + u8s(131) + u32s(4242) + ipv4(loopback()) + u16s(caller.port());
  // A forged one from another port opens nothing.
  UdpPeer forger;
  forger.send_to(udp_port, broker2);
  sn_sends(broker2);
  sn_sends(broker2);
  const int conn = caller.accept();
  ASSERT_GE(conn, 0);
  const std::string control = read_exactly(conn, PTL_LEN_CONTROL);
  ASSERT_EQ(control.size(), static_cast<size_t>(PTL_LEN_CONTROL));
  transfer_layer_control_cmd cmd{};
  std::string copy = control;
  ASSERT_EQ(ptl_extract_transfer_layer_control_cmd(copy.data(), static_cast<u32>(copy.size()), &cmd), 0);
  EXPECT_EQ(cmd._cmd_type, PTL_CMD_CONTROL);
  EXPECT_EQ(cmd._seq, 4242u);
  loop.settle();
  EXPECT_EQ(counts()._passive_tcp_broker, 1u);
  // Three datagrams arrived, one forged and two genuine, and no second connection follows the
  // first.
  EXPECT_EQ(caller.accept(300), -1);
  // Accepted: the connection waits for the caller's handshake as a connection of type 10.
  const std::string answer = u32s(59) + u32s(5) + u8s(133) + u32s(1);
  ASSERT_EQ(::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
  ASSERT_TRUE(loop.wait_until([] { return ptl_accept_record_count() == 1; }));
  EXPECT_EQ(counts()._passive_tcp_broker, 0u);
  // Version, length and code make 4 + 4 + 1 = 9 bytes. The accept function is called only after
  // this handshake.
  const std::string handshake = u32s(62) + u32s(1) + u8s(100);
  ASSERT_EQ(::send(conn, handshake.data(), handshake.size(), MSG_NOSIGNAL), 9);
  ASSERT_TRUE(loop.wait_until([] { return !g_accepted_types.empty(); }));
  loop.run([] { EXPECT_EQ(g_accepted_types, std::vector<u8>{PTL_ACCEPT_TCP_BROKER}); });
}

TEST_F(Nat, ABrokerRequestSendsThreeTimesAndOneGivenUpByItsPipeEndsQuietly) {
  UdpPeer callee;
  sn.register_peer(callee, "CALLEECALLEE003V");
  ASSERT_TRUE(sn.control("mute 130"));
  start("127.0.0.1", false);
  ptl_device* kept = connect(kNated, "CALLEECALLEE003V");
  ptl_device* given_up = connect(kNated, "CALLEECALLEE003V");
  loop.run([&] { EXPECT_EQ(kept->_connect_type, PTL_CONNECT_TCP_BROKER); });
  ASSERT_TRUE(sn.wait_received(130, 2));
  const std::vector<SnLine> sent = sn.received(130);
  EXPECT_EQ(sent[0].length, static_cast<size_t>(PTL_LEN_BROKER2_REQ));
  // Their sequence numbers follow each other.
  bb_reader r0(const_cast<char*>(sent[0].bytes.data()), 35, -1), r1(const_cast<char*>(sent[1].bytes.data()), 35, -1);
  // The version and the code take the first 5 bytes and the sequence number follows. The unsigned
  // difference is 1 even if the counter wraps between the two requests.
  r0.skip(5);
  r1.skip(5);
  u32 seq0 = 0, seq1 = 0;
  r0.get(&seq0);
  r1.get(&seq1);
  EXPECT_EQ(seq1 - seq0, 1u);
  // Closing returns 0 while the request is still pending, so the device is gone at once and the
  // broker record outlives it. At its next step the record must end without a resend or a
  // callback.
  loop.run([&] {
    EXPECT_EQ(ptl_close_device(given_up), 0);
    ptl_destroy_device(&given_up);
  });
  EXPECT_EQ(counts()._active_tcp_broker, 2u);  // the record stays until its next step
  // Both requests went out at 0 s. Only the kept one is sent again, at 6 and 12 s, which makes 2 +
  // 1 + 1 = 4, and it fails at 18 s.
  advance(6000);
  ASSERT_TRUE(sn.wait_received(130, 3));
  EXPECT_EQ(counts()._active_tcp_broker, 1u);
  advance(6000);
  ASSERT_TRUE(sn.wait_received(130, 4));
  EXPECT_TRUE(results().empty());
  advance(6000);
  ASSERT_TRUE(loop.wait_until([] { return !g_results.empty(); }));
  std::vector<Result> r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].device, kept);
  EXPECT_EQ(r[0].errcode, PTL_ERR_CONNECT_FAILED);
  EXPECT_EQ(sn.received(130).size(), 4u);
  close(kept);
}

}  // namespace
