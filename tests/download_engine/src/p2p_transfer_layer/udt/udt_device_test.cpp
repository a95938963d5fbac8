// One UDT device against a fake peer that builds and reads packets by hand, on the test clock:
// cutting, the peer's window, fast retransmission, the receive window, ACK maps, delayed ACKs,
// the handshake's resends, silence, resets and packets from other ports.
#include "udt_harness.h"

namespace {

using namespace udttest;

TEST_F(UdtTest, ASendOf3000BytesBecomesThreePackets) {
  connect();
  send(3000);
  Packet first = peer.next(UDT_DATA);
  ASSERT_EQ(first.type, UDT_DATA);
  EXPECT_EQ(first.payload_len, 1407u);
  EXPECT_EQ(first.seq, engine_isn + 1);
  EXPECT_EQ(first.packet_no, 1u);
  EXPECT_EQ(first.ack, peer.isn + 1);
  EXPECT_EQ(first.window, static_cast<u32>(UDT_INITIAL_RECV_WINDOW));
  EXPECT_EQ(first.bytes.size(), 1440u);
  // The window of one MSS held the rest back; acknowledging the first opens it to two.
  peer.send(peer.ack(UDT_INITIAL_RECV_WINDOW, engine_isn + 1 + 1407, first.seq, 2, 0, ""));
  Packet second = peer.next(UDT_DATA);
  Packet third = peer.next(UDT_DATA);
  EXPECT_EQ(second.payload_len, 1407u);
  EXPECT_EQ(second.seq, engine_isn + 1 + 1407);
  EXPECT_EQ(third.payload_len, 186u);
  EXPECT_EQ(third.seq, engine_isn + 1 + 2814);
  EXPECT_EQ(third.packet_no, 3u);
  std::string payload = first.payload + second.payload + third.payload;
  ASSERT_EQ(payload.size(), 3000u);
  for (size_t i = 0; i < payload.size(); ++i) ASSERT_EQ(payload[i], static_cast<char>(i * 7)) << i;
  // Once only a few packets remain, the send is reported with its whole length.
  ASSERT_TRUE(wait_event(1));
  EXPECT_EQ(events_of(1)[0].bytes, 3033u);
}

TEST_F(UdtTest, APeerWindowOf0SendsNothingUntilAnAckOpensIt) {
  connect(0);
  send(100);
  for (int tick = 0; tick < 3; ++tick) advance(UDT_TICK_MS);
  for (const Packet& p : peer.drain()) EXPECT_NE(p.type, UDT_DATA);
  peer.send(peer.ack(65536, engine_isn + 1, 0, 1, 0, ""));
  Packet data = peer.next(UDT_DATA);
  ASSERT_EQ(data.type, UDT_DATA);
  EXPECT_EQ(data.payload_len, 100u);
}

TEST_F(UdtTest, TheThirdAcknowledgementLeavingTheOldestUnackedResendsItOnce) {
  connect();
  send(500);
  Packet data = peer.next(UDT_DATA);
  ASSERT_EQ(data.type, UDT_DATA);
  const std::string dup = peer.ack(UDT_INITIAL_RECV_WINDOW, engine_isn + 1, 0, 1, 0, "");
  for (int n = 1; n <= 5; ++n) {
    // An ACK or a DATA header: both carry acknowledgements.
    if (n == 2) {
      peer.send(peer.data(peer.next_seq, engine_isn + 1, UDT_INITIAL_RECV_WINDOW, "x", peer.next_packet));
      peer.next_seq += 1;
      ++peer.next_packet;
    } else {
      peer.send(dup);
    }
    std::vector<Packet> out = peer.drain(200);
    int resends = 0;
    for (const Packet& p : out) resends += p.type == UDT_DATA ? 1 : 0;
    EXPECT_EQ(resends, n == 3 ? 1 : 0) << "after acknowledgement " << n;
  }
}

TEST_F(UdtTest, DataBeyondTheReceiveWindowIsAnsweredWithAnAckAndDropped) {
  connect();
  const u32 beyond = peer.next_seq + UDT_INITIAL_RECV_WINDOW - 10;
  peer.send(peer.data(beyond, engine_isn + 1, UDT_INITIAL_RECV_WINDOW, std::string(100, 'z'), 7));
  Packet ack = peer.next(UDT_ACK);
  ASSERT_EQ(ack.type, UDT_ACK);
  EXPECT_EQ(ack.ack, peer.next_seq);
  EXPECT_EQ(ack.window, static_cast<u32>(UDT_INITIAL_RECV_WINDOW));
  loop.run([&] {
    EXPECT_TRUE(udt()->_recv_set.empty());
    EXPECT_EQ(ptl_udp_buffers_out(), ptl_udp_receives_out());  // the receives in flight only
  });
}

TEST_F(UdtTest, AckMapsAreReadByTheirOwnBitCount) {
  connect();
  send(500);
  ASSERT_EQ(peer.next(UDT_DATA).type, UDT_DATA);
  // Bit count 16 with three bytes of map: refused, the packet stays unacknowledged.
  std::string bad = peer.ack(UDT_INITIAL_RECV_WINDOW, engine_isn + 1, 0, 1, 16, std::string("\x80\x00\x00", 3));
  loop.run([&] {
    char* b = bad.data();
    EXPECT_EQ(udt_handle_advance_ack_cmd(&b, static_cast<u32>(bad.size()), loopback(), peer.socket.port()), -1);
    EXPECT_EQ(udt()->_sent.size(), 1u);
  });
  // A map that fills a whole 1,600-byte datagram (12,504 bits) is read to its last bit: packet 1
  // sits at bit 12,500.
  const u32 bits = (1600 - 37) * 8;
  ASSERT_EQ(bits, 12504u);
  std::string map(1563, '\0');
  map[12500 / 8] = static_cast<char>(0x80 >> (12500 % 8));
  const std::string whole = peer.ack(UDT_INITIAL_RECV_WINDOW, engine_isn + 1, 0, 1 - 12500, bits, map);
  ASSERT_EQ(whole.size(), 1600u);
  peer.send(whole);
  ASSERT_TRUE(loop.wait_until([&] { return udt()->_sent.empty(); }));
}

TEST_F(UdtTest, DataFarAheadGetsAnAckMapOfOneMtu) {
  connect();
  peer.send(peer.data(peer.next_seq + 1407, engine_isn + 1, UDT_INITIAL_RECV_WINDOW, std::string(100, 'q'),
                      1 + 1000000));
  Packet ack = peer.next(UDT_ACK);
  ASSERT_EQ(ack.type, UDT_ACK);
  EXPECT_EQ(ack.first, 1u);
  EXPECT_EQ(ack.bits, 11224u);
  EXPECT_EQ(ack.bytes.size(), 1440u);
}

TEST_F(UdtTest, TheSecondInOrderDataWithAnAckPendingSendsItAtOnce) {
  connect();
  peer.send(peer.data(peer.next_seq, engine_isn + 1, UDT_INITIAL_RECV_WINDOW, std::string(1000, 'a'), 1));
  for (const Packet& p : peer.drain(300)) EXPECT_NE(p.type, UDT_ACK) << "the first waits";
  loop.run([&] { EXPECT_TRUE(udt()->_ack_pending); });
  peer.send(peer.data(peer.next_seq + 1000, engine_isn + 1, UDT_INITIAL_RECV_WINDOW, std::string(1000, 'b'), 2));
  Packet ack = peer.next(UDT_ACK);
  ASSERT_EQ(ack.type, UDT_ACK);
  EXPECT_EQ(ack.ack, peer.next_seq + 2000);
  EXPECT_EQ(ack.window, static_cast<u32>(UDT_INITIAL_RECV_WINDOW - 2000));
  EXPECT_EQ(ack.bits, 0u);
  // Reading gives the bytes back to the window.
  std::vector<char> got(2000);
  loop.run([&] { ASSERT_EQ(ptl_recv_data(device, got.data(), 2000), 0); });
  ASSERT_TRUE(wait_event(3));
  EXPECT_EQ(std::string(got.data(), 1000), std::string(1000, 'a'));
  EXPECT_EQ(std::string(got.data() + 1000, 1000), std::string(1000, 'b'));
  loop.run([&] { EXPECT_EQ(udt_device_recv_window(udt()), static_cast<u32>(UDT_INITIAL_RECV_WINDOW)); });
}

TEST_F(UdtTest, AnUnansweredRequestIsResentTenTimesThenFails) {
  loop.run([&] {
    ASSERT_EQ(ptl_create_device(&device, nullptr, &Recorder::table), 0);
    ASSERT_EQ(ptl_connect(device, 0x40, nullptr, 0, kPeerId, loopback(), 0, peer.socket.port()), 0);
  });
  ASSERT_EQ(peer.next(UDT_SYN).type, UDT_SYN);
  for (int resend = 1; resend <= 10; ++resend) {
    advance(UDT_SYN_RETRY_MS - 10);
    EXPECT_TRUE(peer.drain(100).empty()) << resend;
    advance(10);
    EXPECT_EQ(peer.next(UDT_SYN).type, UDT_SYN) << resend;
  }
  EXPECT_TRUE(events_of(0).empty());
  advance(UDT_SYN_RETRY_MS);
  ASSERT_TRUE(wait_event(0));
  EXPECT_EQ(events_of(0)[0].err, PTL_ERR_CONNECT_FAILED);  // UDT's -1, as the transfer layer relays it
  EXPECT_TRUE(peer.drain(100).empty());
}

TEST_F(UdtTest, SilenceOf180SecondsFailsEveryTickUntilClose) {
  connect();
  for (u32 t = 0; t + 15000 < UDT_IDLE_LIMIT_MS; t += 15000) advance(15000);
  EXPECT_TRUE(events_of(2).empty());
  advance(15000);
  ASSERT_TRUE(wait_event(2));
  EXPECT_EQ(events_of(2)[0].err, UDT_ERR_IDLE);
  advance(UDT_TICK_MS);
  ASSERT_TRUE(wait_event(2, 2));
  EXPECT_EQ(events_of(2)[1].err, UDT_ERR_IDLE);
  // Keepalives went out meanwhile, every 15 s without a send.
  size_t keepalives = 0;
  for (const Packet& p : peer.drain()) keepalives += p.type == UDT_KEEPALIVE ? 1 : 0;
  EXPECT_GE(keepalives, 10u);
  size_t before = 0;
  loop.run([&] {
    ptl_close_device(device);
    ptl_destroy_device(&device);
    before = events.size();
  });
  EXPECT_EQ(peer.next(UDT_RESET).type, UDT_RESET);
  advance(UDT_TICK_MS);
  loop.run([&] { EXPECT_EQ(events.size(), before); });
}

TEST_F(UdtTest, AResetFailsTheRead) {
  connect();
  char scratch[4];
  loop.run([&] { ASSERT_EQ(ptl_recv_cmd(device, scratch, 4), 0); });
  peer.send(peer.reset());
  ASSERT_TRUE(wait_event(2));
  EXPECT_EQ(events_of(2)[0].err, UDT_ERR_RESET);
  loop.run([&] { EXPECT_EQ(udt_device_state(udt()), UDT_STATE_CLOSED); });
}

TEST_F(UdtTest, PacketsFromAnotherSourcePortAreDropped) {
  connect();
  UdpPeer other;
  other.send_to(peer.engine_port, peer.data(peer.next_seq, engine_isn + 1, UDT_INITIAL_RECV_WINDOW, "zz", 1));
  other.send_to(peer.engine_port, peer.reset());
  // The genuine peer's DATA after them shows they were read and dropped.
  peer.send(peer.data(peer.next_seq, engine_isn + 1, UDT_INITIAL_RECV_WINDOW, "ok", 1));
  char got[2] = {};
  loop.run([&] { ASSERT_EQ(ptl_recv_data(device, got, 2), 0); });
  ASSERT_TRUE(wait_event(3));
  EXPECT_EQ(std::string(got, 2), "ok");
  EXPECT_TRUE(events_of(2).empty());
  loop.run([&] { EXPECT_EQ(udt_device_state(udt()), UDT_STATE_CONNECTED); });
}

// What the owner sends as soon as it hears of the connection must not overtake the ACK that
// completes the peer's handshake (the peer drops DATA before it).
TEST_F(UdtTest, TheHandshakeAckPrecedesWhatTheOwnerSendsOnConnect) {
  static const ptl_device_callback_table sends_on_connect = {
      [](s32 e, ptl_device* dev) -> s32 {
        Recorder::push(0, e, 0);
        char* buffer = nullptr;
        u32 len = 10;
        u32 offset = 0;
        if (e == 0 && ptl_malloc_cmd_buffer(&buffer, &len, &offset, dev) == 0) ptl_send(dev, buffer, len);
        return 0;
      },
      Recorder::on_send, Recorder::on_cmd, Recorder::on_data, Recorder::on_discard, Recorder::on_close};
  loop.run([&] {
    ASSERT_EQ(ptl_create_device(&device, nullptr, &sends_on_connect), 0);
    ASSERT_EQ(ptl_connect(device, 0x40, nullptr, 0, kPeerId, loopback(), 0, peer.socket.port()), 0);
    peer.device_port = udt_device_own_port(udt());
  });
  Packet syn = peer.next(UDT_SYN);
  ASSERT_EQ(syn.type, UDT_SYN);
  peer.send(peer.syn(1, syn.seq + 1, UDT_INITIAL_RECV_WINDOW));
  std::vector<u8> order;
  for (int i = 0; i < 2; ++i) {
    std::string b = peer.socket.receive(3000);
    ASSERT_FALSE(b.empty());
    order.push_back(parse(b).type);
  }
  EXPECT_EQ(order, (std::vector<u8>{UDT_ACK, UDT_DATA}));
}

// A window the peer last saw nearly closed is announced again once reads open it: a sender
// sends nothing into a closed window and would otherwise wait until the idle limit.
TEST_F(UdtTest, ReadsThatReopenANearlyClosedWindowAnnounceIt) {
  // Enough receive buffers to hold a whole window of unread packets.
  loop.stop_layer();
  settings_set_int_item("ptl_setting.max_udp_buffer_num", 400);
  ASSERT_EQ(loop.start_layer(), 0);
  loop.run([&] { peer.engine_port = ptl_get_local_udp_port(); });
  connect();
  std::string chunk(1400, 'w');
  const u32 count = UDT_INITIAL_RECV_WINDOW / 1400;
  for (u32 i = 0; i < count; ++i) {
    peer.send(peer.data(peer.next_seq, engine_isn + 1, UDT_INITIAL_RECV_WINDOW, chunk, peer.next_packet++));
    peer.next_seq += 1400;
  }
  ASSERT_TRUE(loop.wait_until([&] { return udt_device_recv_window(udt()) < 2 * UDT_MSS; }));
  // Wait for the engine's last ACK to show the nearly closed window.
  u32 seen = UDT_INITIAL_RECV_WINDOW;
  for (int i = 0; i < 1000 && seen >= 2 * UDT_MSS; ++i) {
    Packet a = peer.next(UDT_ACK, 500);
    if (a.type != UDT_ACK) advance(UDT_TICK_MS);
    else seen = a.window;
  }
  ASSERT_LT(seen, static_cast<u32>(2 * UDT_MSS));
  std::vector<char> got(20 * 1400);
  loop.run([&] { ASSERT_EQ(ptl_recv_data(device, got.data(), static_cast<u32>(got.size())), 0); });
  Packet update = peer.next(UDT_ACK);
  ASSERT_EQ(update.type, UDT_ACK);
  EXPECT_GE(update.window, 20u * 1400u);
  EXPECT_EQ(update.ack, peer.next_seq);
}

TEST_F(UdtTest, DevicesGetConsecutivePortsAndSequenceBases64000Apart) {
  loop.run([] {
    udt_device* a = nullptr;
    udt_device* b = nullptr;
    const u16 port_a = udt_generate_source_port();
    const u16 port_b = udt_generate_source_port();
    EXPECT_EQ(static_cast<u16>(port_b - port_a), port_a == 0xFFFF ? 2 : 1);
    ASSERT_EQ(udt_device_create(&a, port_a, 0, 1, nullptr), 0);
    ASSERT_EQ(udt_device_create(&b, port_b, 0, 1, nullptr), 0);
    EXPECT_EQ(udt_device_initial_seq(b) - udt_device_initial_seq(a), 64000u);
    EXPECT_EQ(udt_add_device(a), 0);
    EXPECT_EQ(udt_add_device(b), 0);
    udt_device* clash = nullptr;
    ASSERT_EQ(udt_device_create(&clash, port_a, 0, 1, nullptr), 0);
    EXPECT_EQ(udt_add_device(clash), -1);
    EXPECT_EQ(udt_find_device(port_a, 0, 1), a);
    for (udt_device* d : {a, b, clash}) udt_device_close(d);
    EXPECT_EQ(udt_find_device(port_a, 0, 1), nullptr);
  });
}

TEST_F(UdtTest, ACloseWithDataInFlightFreesEveryPacket) {
  connect();
  peer.send(peer.ack(UDT_INITIAL_RECV_WINDOW, engine_isn + 1, 0, 1, 0, ""));
  send(200000);
  ASSERT_EQ(peer.next(UDT_DATA).type, UDT_DATA);
  peer.send(peer.data(peer.next_seq + 10, engine_isn + 1, UDT_INITIAL_RECV_WINDOW, "held", 3));
  ASSERT_TRUE(loop.wait_until([&] { return !udt()->_recv_set.empty(); }));
  loop.run([&] {
    EXPECT_FALSE(udt()->_waiting.empty());
    ptl_close_device(device);
    ptl_destroy_device(&device);
    EXPECT_EQ(ptl_udp_buffers_out(), ptl_udp_receives_out());  // the receives in flight only
  });
  EXPECT_EQ(peer.next(UDT_RESET).type, UDT_RESET);
  // Whatever a send still held is freed when it comes back (LeakSanitizer checks the rest).
}

}  // namespace
