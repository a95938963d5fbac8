// The SN protocol against the fake SN server, on the test clock: registration and its pings,
// re-registration, the peer-SN look-ups with their cache, the dispatch's refusals, and datagrams
// forged from other ports.
#include <gtest/gtest.h>

#include <vector>

#include "p2p_transfer_layer/ptl_cmd_handler.h"
#include "p2p_transfer_layer/ptl_get_peersn.h"
#include "p2p_transfer_layer/ptl_intranet_manager.h"
#include "ptl_harness.h"

namespace {

using namespace ptltest;

// The SN's own id as the engine learns it on registering. It has 16 characters, and the engine
// sends it back when it registers again.
const std::string kSnId = "FAKESN000000003V";

// One callback of a look-up. The tests pass small integers as user data, so user tells which
// look-up was answered.
struct Answer {
  s32 result;
  u32 ip;
  u16 port;
  uintptr_t user;
};
std::vector<Answer> g_answers;  // loop thread only

void record(s32 result, u32 ip, u16 port, void* user) {
  g_answers.push_back(Answer{result, ip, port, reinterpret_cast<uintptr_t>(user)});
}

// Fixture for the SN protocol with a single engine. Tests of registration start with the default
// Wi-Fi. Those of look-ups choose cellular, where the engine does not register, so no pings or
// registrations mix with their traffic.
class Sn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sn.up()) GTEST_SKIP() << "the fake SN server did not start";
    g_answers.clear();
    sn.configure();
  }
  void TearDown() override { loop.stop_layer(); }

  void start(u32 net_type = OB_NET_TYPE_WIFI) {
    ob_test_set_net_type(net_type);
    ASSERT_EQ(loop.start_layer(), 0);
  }
  ptl_registration_info registration() {
    ptl_registration_info info{};
    // Read on the loop thread, where the layer changes these values, and handed to the test as a
    // copy.
    loop.run([&] { ptl_get_registration_info(&info); });
    return info;
  }
  bool wait_registered() {
    return loop.wait_until([] { return ptl_is_registered() != 0; });
  }
  // expect is the immediate return value: 0 when the look-up is taken, -1 when it is refused. The
  // answer itself arrives later through record.
  void lookup(const std::string& peer, uintptr_t user, int expect = 0) {
    loop.run([&] {
      EXPECT_EQ(ptl_get_peersn(peer.c_str(), record, reinterpret_cast<void*>(user)), expect);
    });
  }
  size_t answers() {
    size_t n = 0;
    loop.run([&] { n = g_answers.size(); });
    return n;
  }
  bool wait_answers(size_t n) {
    // Waits for at least n answers. A test that must rule out further ones settles the loop and
    // checks the exact number afterwards.
    return loop.wait_until([&] { return g_answers.size() >= n; });
  }
  void advance(u32 ms) {
    clock.advance(ms);
    loop.settle();
  }

  nbtest::TempDir dir;
  FakeSn sn{dir};
  Loop loop;
  TestClock clock;
};

TEST_F(Sn, RegistersPingsAndRegistersAgainOnTheFourthUnansweredTick) {
  // With pings unanswered the count can only grow, which is what leads to the new registration.
  ASSERT_TRUE(sn.control("mute 2"));
  start();
  ASSERT_TRUE(sn.wait_received(1, 1));
  const SnLine first = sn.received(1)[0];
  // An id is a four-byte length and 16 characters, 20 bytes in all, so the request has 4 + 1 + 20
  // + 4 = 29. Registering again appends the previous SN's id and gives 49.
  EXPECT_EQ(first.length, 29u);
  EXPECT_EQ(hex(first.bytes), hex(u32s(59) + u8s(1) + pid(kOwnPeerId) + u32s(0)));
  ASSERT_TRUE(wait_registered());
  ASSERT_TRUE(sn.wait_received(2, 1));
  EXPECT_EQ(sn.received(2)[0].length, 39u);
  ptl_registration_info info = registration();
  EXPECT_EQ(std::string(info._sn_peerid), kSnId);
  EXPECT_EQ(info._sn_ip, loopback());
  EXPECT_EQ(info._sn_port, sn.port());
  // A ping is counted as unanswered when it is sent, so the first one already makes the count 1.
  EXPECT_EQ(info._unanswered, 1u);
  // The ticks at 45, 90 and 135 s each send a ping and raise the count to 2, 3 and 4. The tick at
  // 180 s finds 4 and registers instead.
  for (u32 tick = 1; tick <= 3; ++tick) {
    advance(45000);
    ASSERT_TRUE(sn.wait_received(2, 1 + tick)) << tick;
    EXPECT_EQ(registration()._unanswered, 1 + tick);
  }
  EXPECT_EQ(sn.received(1).size(), 1u);
  advance(45000);
  ASSERT_TRUE(sn.wait_received(1, 2));
  const SnLine again = sn.received(1)[1];
  EXPECT_EQ(again.length, 49u);
  EXPECT_EQ(hex(again.bytes), hex(u32s(59) + u8s(1) + pid(kOwnPeerId) + u32s(1) + pid(kSnId)));
  ASSERT_TRUE(wait_registered());
  ASSERT_TRUE(sn.wait_received(2, 5));
  // The fourth tick sent no ping of its own: the fifth follows the new registration.
  std::vector<int> order;
  for (const SnLine& l : sn.lines())
    if (l.direction == "recv") order.push_back(l.code);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 2, 2, 2, 1, 2}));
}

TEST_F(Sn, APingResponseResetsTheCount) {
  start();
  ASSERT_TRUE(wait_registered());
  // The getter is called directly in the predicate, because registration() would start a loop.run
  // of its own from inside the wait.
  ASSERT_TRUE(loop.wait_until([&] {
    ptl_registration_info info{};
    ptl_get_registration_info(&info);
    return info._unanswered == 0;
  }));
  // Six ticks cover 270 s, well past the 180 s after which unanswered pings bring a new
  // registration. That only one registration was received shows that the answers reset the count.
  for (int tick = 0; tick < 6; ++tick) {
    advance(45000);
    ASSERT_TRUE(sn.wait_received(2, 2 + tick));
  }
  EXPECT_EQ(sn.received(1).size(), 1u);
}

TEST_F(Sn, LogoutRegistersAgainAtOnce) {
  start();
  ASSERT_TRUE(wait_registered());
  // The clock does not move, so the second registration can come only from the logout and not from
  // a tick. Its 49 bytes show that it names the previous SN.
  ASSERT_TRUE(sn.control(std::string("logout ") + kOwnPeerId));
  ASSERT_TRUE(sn.wait_received(1, 2));
  EXPECT_EQ(sn.received(1)[1].length, 49u);
  ASSERT_TRUE(wait_registered());
}

TEST_F(Sn, NoRegistrationWithoutWifi) {
  start(OB_NET_TYPE_CELLULAR);
  // The look-up proves that the engine does reach the server, which gives the missing registration
  // its meaning.
  lookup("NOBODYNOBODY003V", 1);
  ASSERT_TRUE(sn.wait_received(0, 1));
  EXPECT_TRUE(sn.received(1).empty());
  loop.run([] { EXPECT_EQ(ptl_is_registered(), 0); });
}

TEST_F(Sn, LookupsAreAnsweredCachedResentAndGivenUp) {
  UdpPeer other;
  sn.register_peer(other, "OTHEROTHER01003V");
  start(OB_NET_TYPE_CELLULAR);
  lookup("OTHEROTHER01003V", 1);
  ASSERT_TRUE(wait_answers(1));
  loop.run([&] {
    EXPECT_EQ(g_answers[0].result, 0);
    EXPECT_EQ(g_answers[0].ip, loopback());
    // The answer gives the address of the SN that holds the peer, not the peer's own port.
    EXPECT_EQ(g_answers[0].port, sn.port());
    EXPECT_EQ(ptl_get_peersn_cache_count(), 1u);
  });
  // From the cache, on a later turn of the loop, without asking the server.
  loop.run([&] {
    EXPECT_EQ(ptl_get_peersn("OTHEROTHER01003V", record, reinterpret_cast<void*>(2)), 0);
    // A cached answer must not call back from inside ptl_get_peersn, so the count is still 1 when
    // the call returns.
    EXPECT_EQ(g_answers.size(), 1u);
  });
  ASSERT_TRUE(wait_answers(2));
  loop.run([&] { EXPECT_EQ(g_answers[1].user, 2u); });
  EXPECT_EQ(sn.received(0).size(), 1u);
  // A peer the server does not know.
  lookup("NOBODYNOBODY003V", 3);
  ASSERT_TRUE(wait_answers(3));
  loop.run([&] { EXPECT_EQ(g_answers[2].result, PTL_ERR_PEERSN_NOT_FOUND); });
  // No answer: sent again every 10 s, -1 after the fifth send.
  ASSERT_TRUE(sn.control("mute 0"));
  lookup("SILENTSILENT003V", 4);
  ASSERT_TRUE(sn.wait_received(0, 3));
  // Two earlier look-ups and the first send make 3. The resends at 10, 20, 30 and 40 s bring the
  // total to 7, and stopping 10 ms short of each shows that none comes early. At 50 s the look-up
  // is given up without a sixth send.
  for (size_t sends = 2; sends <= 5; ++sends) {
    advance(9990);
    EXPECT_EQ(sn.received(0).size(), 3 + sends - 2);
    advance(10);
    ASSERT_TRUE(sn.wait_received(0, 3 + sends - 1)) << sends;
  }
  EXPECT_EQ(answers(), 3u);
  advance(10000);
  ASSERT_TRUE(wait_answers(4));
  loop.run([&] {
    EXPECT_EQ(g_answers[3].result, -1);
    EXPECT_EQ(g_answers[3].user, 4u);
    EXPECT_EQ(ptl_get_peersn_pending_count(), 0u);
  });
  EXPECT_EQ(sn.received(0).size(), 7u);
}

TEST_F(Sn, TwoLookupsForOnePeerWithDifferentUserDataAreBothSent) {
  ASSERT_TRUE(sn.control("mute 0"));
  start(OB_NET_TYPE_CELLULAR);
  lookup("OTHEROTHER01003V", 1);
  lookup("OTHEROTHER01003V", 2);
  // A pending look-up is told apart by its peer and user data together, so the same peer with
  // other user data is a separate request.
  lookup("OTHEROTHER01003V", 2, -1);  // the same pair again is refused
  ASSERT_TRUE(sn.wait_received(0, 2));
  loop.run([] { EXPECT_EQ(ptl_get_peersn_pending_count(), 2u); });
  // One answer serves one look-up.
  UdpPeer other;
  sn.register_peer(other, "OTHEROTHER01003V");
  ASSERT_TRUE(sn.control("unmute 0"));
  // Only this third request is answered, as the first two were sent while the code was muted and
  // the still clock keeps them from being resent. One of the three is served and two remain.
  lookup("OTHEROTHER01003V", 3);
  ASSERT_TRUE(wait_answers(1));
  loop.settle();
  loop.run([] {
    EXPECT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(ptl_get_peersn_pending_count(), 2u);
  });
}

TEST_F(Sn, ACacheEntryThatAgesBeforeThePostedAnswerGoesToTheServer) {
  UdpPeer other;
  sn.register_peer(other, "OTHEROTHER01003V");
  start(OB_NET_TYPE_CELLULAR);
  lookup("OTHEROTHER01003V", 1);
  ASSERT_TRUE(wait_answers(1));
  // An entry is good for 120 s. At 119990 ms it still serves the call, and the last 10 ms pass
  // before the posted answer runs. Both steps share one loop.run, so the loop gets no turn between
  // them.
  advance(119990);
  loop.run([&] {
    EXPECT_EQ(ptl_get_peersn("OTHEROTHER01003V", record, reinterpret_cast<void*>(2)), 0);
    ob_test_clock_advance(10);  // before the posted answer runs
  });
  ASSERT_TRUE(sn.wait_received(0, 2));
  ASSERT_TRUE(wait_answers(2));
  loop.run([] { EXPECT_EQ(g_answers[1].result, 0); });
}

TEST_F(Sn, AVersion50AnswerMatchesNoLookup) {
  UdpPeer other;
  sn.register_peer(other, "OTHEROTHER01003V");
  ASSERT_TRUE(sn.control("version 50"));
  start(OB_NET_TYPE_CELLULAR);
  lookup("OTHEROTHER01003V", 1);
  // Waits until the server has sent its answer, so that the empty results below mean the answer
  // was not matched and not that it was still to come.
  ASSERT_TRUE(loop.wait_until([&] {
    for (const SnLine& l : sn.lines())
      if (l.direction == "sent" && l.code == 255) return true;
    return false;
  }));
  loop.settle();
  loop.run([] {
    EXPECT_TRUE(g_answers.empty());
    EXPECT_EQ(ptl_get_peersn_pending_count(), 1u);
    EXPECT_EQ(ptl_get_peersn_cache_count(), 0u);
  });
}

TEST_F(Sn, TheCacheIsSweptOnlyFromTwoHundredEntries) {
  start(OB_NET_TYPE_CELLULAR);
  // Hands a response straight to its handler without the socket. The eight digits keep each id at
  // 16 characters: 7 gives PEER00000007003V.
  auto store = [](int i) {
    get_peersn_resp_cmd cmd{};
    cmd._version = 59;
    cmd._result = 1;
    snprintf(cmd._asked_peerid, sizeof cmd._asked_peerid, "PEER%08d003V", i);
    ptl_recv_get_peersn_resp_cmd(&cmd);
  };
  loop.run([&] {
    // At 120 s these 199 entries have aged but stay, being below the threshold. The 200th is
    // stored at 180 s. At 240 s the sweep removes the 199 old ones and leaves the new one, which
    // is 60 s old.
    for (int i = 0; i < 199; ++i) store(i);
  });
  advance(120000);
  loop.run([] { EXPECT_EQ(ptl_get_peersn_cache_count(), 199u); });
  advance(60000);
  loop.run([&] {
    store(199);
    EXPECT_EQ(ptl_get_peersn_cache_count(), 200u);
  });
  advance(60000);
  loop.run([] { EXPECT_EQ(ptl_get_peersn_cache_count(), 1u); });
}

TEST_F(Sn, StopCallsPendingLookupsBackWithMinusTwo) {
  ASSERT_TRUE(sn.control("mute 0"));
  start(OB_NET_TYPE_CELLULAR);
  lookup("SILENTSILENT003V", 1);
  lookup("SILENTQUIET0003V", 2);
  // Stopping answers both look-ups itself, so their callers are not left waiting. The loop still
  // runs afterwards, which lets the test read the results there.
  loop.stop_layer();
  loop.run([] {
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[0].result, -2);
    EXPECT_EQ(g_answers[1].result, -2);
  });
}

// Each code is taken only from its sender; a datagram that cannot be dispatched is refused.
TEST_F(Sn, DispatchTakesEachCodeOnlyFromItsSender) {
  start();
  ASSERT_TRUE(wait_registered());
  const u16 sn_port = sn.port();
  // Same address as the SN and a different port, so these cases show that the port is checked as
  // well.
  const u16 other_port = static_cast<u16>(sn_port + 1);
  const u32 ip = loopback();
  const std::string calls = u32s(59) + u8s(4) + pid("CALLERCALLER003V") + ipv4(ip) + u16s(1) +
                            u16s(2) + u32s(0) + u16s(3) + u16s(4);
  const std::string logout = u32s(59) + u8s(11) + pid(kSnId);
  const std::string ping = u32s(59) + u8s(253) + pid(kSnId);
  const std::string mysn = u32s(59) + u8s(254) + u8s(1) + u16s(0) + u32s(1) + pid(kSnId) + ipv4(ip) + u16s(1);
  const std::string peersn = u32s(59) + u8s(255) + u8s(1) + u32s(0) + pid(kSnId) + ipv4(ip) + u16s(1) +
                             pid("NOBODYNOBODY003V") + u32s(0);
  const std::string broker2 = u32s(59) + u8s(131) + u32s(7) + ipv4(ip) + u16s(1080);
  const std::string icall = u32s(59) + u8s(252) + pid(kOwnPeerId) + pid("CALLEECALLEE003V") + u8s(0);
  // Genuine and forged cases share the same bytes where both exist, so only the sending port can
  // account for the different result. The datagram of four bytes ends before the code at byte 4.
  struct Case {
    const char* name;
    std::string bytes;
    u16 from;
    int result;
  } const cases[] = {
      {"SOMEONECALLYOU from the SN", calls, sn_port, 0},
      {"SOMEONECALLYOU from another port", calls, other_port, -1},
      {"logout from another port", logout, other_port, -1},
      {"ping response from another port", ping, other_port, -1},
      {"broker2 from another port", broker2, other_port, -1},
      {"broker2 from the SN", broker2, sn_port, 0},
      {"get my SN response from another port", mysn, other_port, -1},
      {"get peer SN response from another port", peersn, other_port, -1},
      {"get peer SN response from the server", peersn, sn_port, 0},
      {"ICALLSOMEONE response from an SN never called", icall, sn_port, -1},
      {"version 49", u32s(49) + u8s(2) + pid(kSnId), sn_port, PTL_ERR_OLD_VERSION},
      {"code 200", u32s(59) + u8s(200), sn_port, PTL_ERR_UNKNOWN_CMD},
      {"four bytes", u32s(59), sn_port, -1},
      {"code 9, ignored", u32s(59) + u8s(9), other_port, 0},
  };
  loop.run([&] {
    for (const Case& c : cases) {
      // The handler takes a pointer to a writable buffer pointer, so each case gets its own copy
      // and a fresh pointer to it.
      std::string bytes = c.bytes;
      char* buffer = bytes.data();
      EXPECT_EQ(ptl_handle_recv_cmd(&buffer, static_cast<u32>(bytes.size()), ip, c.from), c.result)
          << c.name;
    }
  });
}

TEST_F(Sn, ForgedDatagramsFromAnotherPortChangeNothing) {
  UdpPeer forger;
  // The genuine answer is held back and the request is known to have gone out, so the forged
  // answer arrives just when the client is waiting for one.
  ASSERT_TRUE(sn.control("mute 1"));
  start();
  u16 port = 0;
  loop.run([&] { port = ptl_get_local_udp_port(); });
  ASSERT_NE(port, 0);
  ASSERT_TRUE(sn.wait_received(1, 1));
  // A get-my-SN answer from a forger does not register the client.
  forger.send_to(port, u32s(59) + u8s(254) + u8s(1) + u16s(0) + u32s(1) + pid("FORGERFORGER003V") +
                           ipv4(loopback()) + u16s(forger.port()));
  loop.settle();
  loop.run([] { EXPECT_EQ(ptl_is_registered(), 0); });
  loop.stop_layer();
  ASSERT_TRUE(sn.control("unmute 1"));
  ASSERT_TRUE(sn.control("mute 2"));
  start();
  ASSERT_TRUE(wait_registered());
  // The port is read again because the layer has been restarted and may have bound another one.
  loop.run([&] { port = ptl_get_local_udp_port(); });
  // Brings the count to 2. It has to be above 0 for the test to notice if a forged ping response
  // resets it.
  advance(45000);
  ASSERT_TRUE(loop.wait_until([] {
    ptl_registration_info info{};
    ptl_get_registration_info(&info);
    return info._unanswered == 2;
  }));
  // The server's log spans both starts of the layer, so the number so far serves as the baseline.
  // A forged logout that was obeyed would add a registration.
  const size_t registrations = sn.received(1).size();
  forger.send_to(port, u32s(59) + u8s(253) + pid(kSnId));  // ping response
  forger.send_to(port, u32s(59) + u8s(11) + pid(kSnId));   // logout
  forger.send_to(port, u32s(59) + u8s(4) + pid("FORGERFORGER003V") + ipv4(loopback()) +
                           u16s(forger.port()) + u16s(1) + u32s(0) + u16s(1) + u16s(1));
  // The genuine ping response afterwards shows that the forged ones were read and dropped.
  ASSERT_TRUE(sn.control("send 127.0.0.1 " + std::to_string(port) + " " +
                         hex(u32s(59) + u8s(9))));
  loop.settle();
  ptl_registration_info info = registration();
  EXPECT_EQ(info._registered, 1);
  EXPECT_EQ(info._unanswered, 2u);
  EXPECT_EQ(sn.received(1).size(), registrations);
  // The same bytes as the forged ping response, this time from the SN's own socket. That the count
  // now drops to 0 shows that only the sender made the difference.
  ASSERT_TRUE(sn.control("send 127.0.0.1 " + std::to_string(port) + " " +
                         hex(u32s(59) + u8s(253) + pid(kSnId))));
  ASSERT_TRUE(loop.wait_until([] {
    ptl_registration_info now{};
    ptl_get_registration_info(&now);
    return now._unanswered == 0;
  }));
}

}  // namespace
