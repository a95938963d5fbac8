// eMule UDT on the engine loop with its packets captured (the output seam) and fed back by the
// test, on the test clock: segmenting and the window, duplicates and the drop rule on receipt,
// acks of resent segments, the back-off's saturation, closing with data both ways, the
// length check of the 0xF1 dispatch, and the NAT traversal's rules (syncs, NAT failed, packets
// from elsewhere, pings that do not carry the synced connection id, the register reply's port).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/mempool.h"
#include "emule/emule_transfer_layer/emule_udt.h"
#include "interface/ob_os.h"
#include "nb_engine.h"

namespace {

const u8 kOwn[16] = {1, 2, 3, 4, 5, 14, 7, 8, 9, 10, 11, 12, 13, 14, 111, 16};
const u8 kPeer[16] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 14, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 111, 0xB0};
// Held in network byte order, as inet_addr returns it; the ports here are plain host values.
const u32 kPeerIp = inet_addr("127.0.0.9");
const u16 kPeerPort = 4672;
const u32 kPeerConn = 0x5151A0A0;
const u32 kServerIp = inet_addr("127.0.0.5");

// A captured datagram. Byte 0 is the protocol, 1 to 4 the length, 5 the opcode; in data and ack
// packets the connection id is at 6, the sequence number at 10, and data or the ack's window at
// 14.
struct Packet {
  std::vector<u8> bytes;
  u32 ip;
  u16 port;
  u8 opcode() const { return bytes.size() > 5 ? bytes[5] : 0; }
  // Reads little-endian from the highest byte down. at() throws past the end, so a packet that is
  // too short fails the test instead of giving a stray value.
  u32 u32_at(size_t at) const {
    u32 v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes.at(at + i);
    return v;
  }
};

// What the device reported through its callbacks, in order of arrival.
struct Owner {
  std::vector<s32> connects;
  std::vector<std::pair<u32, s32>> sends;  // length, result
  std::vector<std::string> received;
};

// Loop thread only.
std::vector<Packet> g_out;
Owner g_owner;

// Takes over the outgoing buffer as the socket path would: copies it, frees it with ob_free and
// reports success.
int capture(char* buffer, u32 length, u32 ip, u16 port) {
  g_out.push_back(Packet{std::vector<u8>(buffer, buffer + length), ip, port});
  ob_free(buffer);
  return 0;
}

// Callbacks for connect, send and receive. The send one frees with delete[] because send() below
// allocates with new[]. Only successful receives are recorded, and their buffer belongs to the
// test, so it is not freed.
const emule_udt_owner kOwner{
    [](void*, s32 result) { g_owner.connects.push_back(result); },
    [](void*, char* buffer, u32 length, s32 result) {
      g_owner.sends.emplace_back(length, result);
      delete[] buffer;
    },
    [](void*, char* buffer, u32 length, s32 result, s32) {
      if (result == 0) g_owner.received.emplace_back(buffer, length);
    }};

void le32(std::vector<u8>* b, u32 v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<u8>(v >> (8 * i)));
}

// A 0xF1 packet: opcode and payload behind its length.
std::vector<u8> nat_packet(u8 opcode, const std::vector<u8>& payload) {
  std::vector<u8> p{0xF1};
  // The length counts the opcode as well as the payload: "hello" behind two 4-byte ids gives 4 + 4
  // + 5 + 1 = 14.
  le32(&p, static_cast<u32>(payload.size()) + 1);
  p.push_back(opcode);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}
std::vector<u8> data_packet(u32 seq, const std::string& data, u32 conn = kPeerConn) {
  std::vector<u8> payload;
  le32(&payload, conn);
  le32(&payload, seq);
  payload.insert(payload.end(), data.begin(), data.end());
  return nat_packet(0xEA, payload);
}
// Acknowledges seq and announces how many bytes the peer can still take.
std::vector<u8> ack_packet(u32 seq, u32 window) {
  std::vector<u8> payload;
  le32(&payload, kPeerConn);
  le32(&payload, seq);
  le32(&payload, window);
  return nat_packet(0xEB, payload);
}
std::vector<u8> hash_and(const u8 hash[16], u32 conn) {
  std::vector<u8> p(hash, hash + 16);
  le32(&p, conn);
  return p;
}

// Runs the engine with a device whose packets end in g_out. Device calls and the shared records
// are touched only on the loop thread through run(), and the test body works on copies.
class Udt : public ::testing::Test {
 protected:
  Udt() : engine_({nbtest::base_modules(), nbtest::device_ops(nullptr), nbtest::loop({})}) {}
  void SetUp() override {
    ASSERT_EQ(engine_.up(), 0);
    // The test clock starts from the current time, so timers set up by the engine see no jump.
    // From then on the tests move it with advance(), which makes round trips of exactly 40 ms
    // possible.
    u32 now = 0;
    ob_time_ms(&now);
    ob_test_clock_enable(now);
    run([] {
      g_out.clear();
      g_owner = Owner{};
      // The capture goes in before emule_udt_init, so nothing sent from there on reaches a real
      // socket.
      emule_udt_test_set_output(capture);
      emule_nat_test_set_server(kServerIp);
      emule_udt_init(kOwn);
    });
  }
  void TearDown() override {
    run([this] {
      // The device goes before the module it belongs to, and the capture is removed last so that
      // packets sent while closing are still caught.
      if (device_ != nullptr) emule_udt_device_destroy(device_);
      device_ = nullptr;
      emule_udt_uninit();
      emule_udt_test_set_output(nullptr);
      emule_nat_test_set_server(0);
    });
    ob_test_clock_disable();
    engine_.stop();
  }

  // The helpers read their results straight after this call, so it has to return only once f has
  // run. An ASSERT failing inside f leaves f alone; the test body carries on.
  void run(std::function<void()> f) { engine_.run(std::move(f)); }
  // A few loop passes, so that the next-cycle messages have run.
  void settle() {
    // Sleeps in real time; the test clock does not move here.
    for (int i = 0; i < 5; ++i) {
      run([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Moves the clock, then gives the loop passes in which to run the timers that became due.
  void advance(u32 ms) {
    ob_test_clock_advance(ms);
    settle();
  }
  // Skips the NAT traversal: the device is connected at once to a fixed address and connection id.
  void connected() {
    run([this] {
      ASSERT_EQ(emule_udt_device_create(&device_, &kOwner, nullptr), 0);
      ASSERT_EQ(emule_udt_test_connect(device_, kPeer, kPeerIp, kPeerPort, kPeerConn), 0);
    });
  }
  // Takes the real path through the NAT server, which leaves the device waiting for a sync.
  void traversing() {
    run([this] {
      ASSERT_EQ(emule_udt_device_create(&device_, &kOwner, nullptr), 0);
      ASSERT_EQ(emule_udt_device_connect(device_, kPeer), 0);
    });
  }
  // Feeds a datagram as the UDP socket would; the answer (1: kept).
  s32 feed(const std::vector<u8>& bytes, u32 ip = kPeerIp, u16 port = kPeerPort) {
    s32 kept = 0;
    run([&] {
      // The handler keeps the block when it answers 1 and frees it later, so the datagram must be
      // a heap block from ob_malloc. With another answer it is still ours and is freed here.
      void* block = nullptr;
      ASSERT_EQ(ob_malloc(static_cast<u32>(bytes.size()), &block), 0);
      std::memcpy(block, bytes.data(), bytes.size());
      kept = emule_udt_handle_packet(static_cast<char*>(block), static_cast<u32>(bytes.size()), ip, port);
      if (kept != 1) ob_free(block);
    });
    return kept;
  }
  void send(u32 length) {
    run([&] {
      // The device holds the buffer until the send callback, which deletes it; freeing it here
      // would be a double free.
      char* buffer = new char[length];
      for (u32 i = 0; i < length; ++i) buffer[i] = static_cast<char>(i * 7);
      ASSERT_EQ(emule_udt_device_send(device_, buffer, length), 0);
    });
  }
  // Returns every captured packet of this opcode since SetUp. Nothing is cleared in between, so
  // counts in the tests are running totals.
  std::vector<Packet> out(u8 opcode) {
    std::vector<Packet> found;
    run([&] {
      for (const Packet& p : g_out)
        if (p.opcode() == opcode) found.push_back(p);
    });
    return found;
  }
  emule_udt_stats stats() {
    emule_udt_stats s{};
    run([&] { emule_udt_get_stats(device_, &s); });
    return s;
  }
  Owner owner() {
    Owner o;
    run([&] { o = g_owner; });
    return o;
  }

  nbtest::EngineHarness engine_;
  emule_udt_device* device_ = nullptr;
};

TEST_F(Udt, ASendIsCutIntoNumberedSegmentsAndTheFirstGoesOutBeyondTheWindow) {
  connected();
  // Two full segments: 2 * 1286 = 2572.
  send(2572);
  settle();
  // The congestion window starts at 512: the first segment goes out alone.
  auto data = out(0xEA);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].bytes.size(), 14u + 1286u);
  // The length field covers the opcode, the two ids and the data, but not the protocol byte or
  // itself.
  EXPECT_EQ(data[0].u32_at(1), 1u + 8u + 1286u);
  EXPECT_EQ(data[0].u32_at(10), 1u);
  EXPECT_EQ(data[0].ip, kPeerIp);
  EXPECT_EQ(data[0].port, kPeerPort);
  // Outgoing data carries the device's own connection id, while packets fed in carry the peer's.
  EXPECT_EQ(data[0].u32_at(6), stats().conn_id);
  EXPECT_TRUE(owner().sends.empty());
  feed(ack_packet(1, 8192));
  settle();
  data = out(0xEA);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1].u32_at(10), 2u);
  EXPECT_EQ(data[1].bytes.size(), 14u + 1286u);
  EXPECT_EQ(stats().cwnd, 512u + 1300u);
  // The send completes once its last segment has gone out; segment 2 is not acked yet.
  EXPECT_EQ(owner().sends, (std::vector<std::pair<u32, s32>>{{2572, 0}}));
}

TEST_F(Udt, ASegmentReceivedTwiceIsAckedTwiceAndDeliveredOnce) {
  connected();
  char buffer[16] = {};
  // Posted before the data comes, for exactly the 5 bytes of "hello". The buffer is on this stack,
  // so the receive must finish within the test.
  run([&] { ASSERT_EQ(emule_udt_device_recv(device_, buffer, 5, 0), 0); });
  EXPECT_EQ(feed(data_packet(1, "hello")), 1);
  // A duplicate is not kept but is acked again, since the sender may have lost the first ack.
  EXPECT_EQ(feed(data_packet(1, "hello")), 0);
  settle();
  const auto acks = out(0xEB);
  ASSERT_EQ(acks.size(), 2u);
  for (const Packet& a : acks) {
    EXPECT_EQ(a.u32_at(10), 1u);
  }
  // The ack is built while the 5 bytes still count as held; after delivery bytes_held is back to
  // 0.
  EXPECT_EQ(acks[0].u32_at(14), 24576u - 5u);
  EXPECT_EQ(owner().received, std::vector<std::string>{"hello"});
  EXPECT_EQ(stats().next_expected, 2u);
  EXPECT_EQ(stats().bytes_held, 0u);
}

TEST_F(Udt, WithSixtyFiveQueuedOnlySegmentsWithinTwentyFiveAheadAreKept) {
  connected();
  // Sequence numbers 30 to 94 make 65 segments. Number 1 is missing, so none can be delivered and
  // all stay queued.
  for (u32 seq = 30; seq < 95; ++seq) ASSERT_EQ(feed(data_packet(seq, "x")), 1);
  ASSERT_EQ(stats().segments_queued, 65u);
  const size_t acks = out(0xEB).size();
  EXPECT_EQ(feed(data_packet(27, "x")), 0);  // 26 ahead of 1
  // A dropped segment gets no ack, so the sender will still see it as outstanding.
  EXPECT_EQ(out(0xEB).size(), acks);
  EXPECT_EQ(feed(data_packet(26, "x")), 1);  // 25 ahead
  EXPECT_EQ(out(0xEB).size(), acks + 1);
  EXPECT_EQ(stats().segments_queued, 66u);
}

TEST_F(Udt, AnAckOfAResentSegmentGrowsTheWindowWithoutARoundTripSample) {
  connected();
  send(100);
  settle();
  // 1721 ms is the time-out in force before any round trip has been measured.
  advance(1721);
  run([this] { emule_udt_test_tick(device_); });
  ASSERT_EQ(out(0xEA).size(), 2u);
  emule_udt_stats s = stats();
  EXPECT_EQ(s.backoff, 1u);
  EXPECT_EQ(s.cwnd, 1300u);
  EXPECT_EQ(s.ssthresh, 1300u);
  feed(ack_packet(1, 6000));
  s = stats();
  // With the window at ssthresh, growth is 1300 * 1300 / window rather than a flat 1300; at 1300
  // that is one more 1300, giving 2600.
  EXPECT_EQ(s.cwnd, 1300u + 1690000u / 1300u);
  // An ack of a segment sent twice cannot tell which copy it answers, so the smoothed time stays
  // unset and the time-out stays at its first value.
  EXPECT_EQ(s.srtt, 0u);
  EXPECT_EQ(s.rto, 1721u);
  EXPECT_EQ(s.peer_window, 6000u);
  EXPECT_EQ(s.in_flight, 0u);
}

TEST_F(Udt, OnlyARoundTripSampleClearsTheBackOff) {
  connected();
  send(100);
  settle();
  advance(1721);
  run([this] { emule_udt_test_tick(device_); });
  feed(ack_packet(1, 8192));
  EXPECT_EQ(stats().backoff, 1u);  // the ack of a resent segment gives no sample
  send(100);
  settle();
  advance(40);
  feed(ack_packet(2, 8192));
  emule_udt_stats s = stats();
  EXPECT_EQ(s.backoff, 0u);
  EXPECT_EQ(s.rto, 5u + 4u * 12u);
  // The next time-out waits the plain time-out again, not twice it (the check runs here or on
  // the loop's own timer: either way segment 3 goes out a second time, once).
  send(100);
  settle();
  // 53 ms is the plain time-out. Had the back-off stayed at 1, the wait would be 106 ms and
  // segment 3 would have gone out only once.
  advance(53);
  run([this] { emule_udt_test_tick(device_); });
  size_t third = 0;
  for (const Packet& p : out(0xEA)) third += p.u32_at(10) == 3 ? 1 : 0;
  EXPECT_EQ(third, 2u);
  EXPECT_EQ(stats().backoff, 1u);
}

TEST_F(Udt, ARoundTripSampleSetsTheTimeOutAndTheThirdDuplicateAckResendsTheOldest) {
  connected();
  send(1000);
  settle();
  advance(40);
  feed(ack_packet(1, 8192));  // m = 40: smoothed 5, variation (40 + 9) / 4 = 12, time-out 53
  emule_udt_stats s = stats();
  EXPECT_EQ(s.srtt, 5u);
  EXPECT_EQ(s.rto, 5u + 4u * 12u);
  EXPECT_EQ(s.cwnd, 512u + 1300u);
  for (int i = 0; i < 5; ++i) {
    send(100);
    settle();
  }
  ASSERT_EQ(stats().segments_in_flight, 5u);  // 2 to 6
  // Acks of 3 and 4 pass over segment 2. Two are not enough: the one copy counted below is the
  // original sending.
  for (u32 seq : {3u, 4u}) feed(ack_packet(seq, 8192));
  size_t resent = 0;
  for (const Packet& p : out(0xEA)) resent += p.u32_at(10) == 2 ? 1 : 0;
  EXPECT_EQ(resent, 1u);
  feed(ack_packet(5, 8192));
  resent = 0;
  for (const Packet& p : out(0xEA)) resent += p.u32_at(10) == 2 ? 1 : 0;
  EXPECT_EQ(resent, 2u);
  // Each of the three acks added 1300 to 1812, giving 5712, and half of that is 2856.
  EXPECT_EQ(stats().ssthresh, (1812u + 3u * 1300u) / 2u);  // half the window the third ack left
}

TEST_F(Udt, TheBackOffWaitSaturatesInsteadOfWrapping) {
  struct Case {
    u32 timeout, backoff, wait;
  };
  // 1721 << 21 is 3609198592 and still fits 32 bits; one more doubling does not, so the result is
  // the maximum. A back-off of 40 gives the same as 31, because the shift is capped there.
  for (const Case& c : {Case{1721, 0, 1721}, Case{1721, 3, 13768}, Case{1721, 21, 3609198592u}, Case{1721, 22, 0xFFFFFFFFu}, Case{25, 31, 0xFFFFFFFFu},
                        Case{1, 31, 0x80000000u}, Case{1, 40, 0x80000000u}}) {
    EXPECT_EQ(emule_udt_backoff_wait(c.timeout, c.backoff), c.wait) << c.timeout << " " << c.backoff;
  }
}

TEST_F(Udt, ClosingWithDataBothWaysReportsTheUnsentAndFreesWhatCameIn) {
  connected();
  send(3000);
  send(10);
  send(20);
  // Segment 1 never comes, so 2 to 5 stay queued and must be freed by the close without reaching
  // the owner.
  for (u32 seq = 2; seq < 6; ++seq) feed(data_packet(seq, "queued"));
  run([this] { emule_udt_device_close(device_); });
  const Owner o = owner();
  // Each send is reported once with its full length and -2, in the order they were queued.
  EXPECT_EQ(o.sends, (std::vector<std::pair<u32, s32>>{{3000, -2}, {10, -2}, {20, -2}}));
  EXPECT_TRUE(o.received.empty());
  settle();
  EXPECT_EQ(owner().sends.size(), 3u);  // no completion after the close
}

TEST_F(Udt, APacketWhoseLengthPassesTheDatagramIsDropped) {
  connected();
  std::vector<u8> p = data_packet(1, "abc");
  // Raises the low byte of the length, 12 to 13, so the packet claims one byte more than arrived.
  // Putting it back gets the same bytes accepted, which shows that the length alone was the
  // reason.
  p[1] += 1;
  EXPECT_EQ(feed(p), 0);
  EXPECT_TRUE(out(0xEB).empty());
  p[1] -= 1;
  EXPECT_EQ(feed(p), 1);
  EXPECT_EQ(out(0xEB).size(), 1u);
  // Data of another connection id, or from another port, matches no device.
  EXPECT_EQ(feed(data_packet(2, "abc", kPeerConn + 1)), 0);
  EXPECT_EQ(feed(data_packet(2, "abc"), kPeerIp, kPeerPort + 1), 0);
  EXPECT_EQ(out(0xEB).size(), 1u);
}

TEST_F(Udt, TraversalSyncsPingsAndConnectsOnThePeersPingOnly) {
  traversing();
  auto syncs = out(0xE9);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].ip, kServerIp);
  EXPECT_EQ(syncs[0].port, EMULE_NAT_SERVER_PORT);
  EXPECT_EQ(std::vector<u8>(syncs[0].bytes.begin() + 6, syncs[0].bytes.begin() + 22), std::vector<u8>(kOwn, kOwn + 16));
  EXPECT_EQ(std::vector<u8>(syncs[0].bytes.begin() + 26, syncs[0].bytes.end()), std::vector<u8>(kPeer, kPeer + 16));
  // The server's sync: the peer's address (network order), port (network order), hash, id.
  std::vector<u8> sync(reinterpret_cast<const u8*>(&kPeerIp), reinterpret_cast<const u8*>(&kPeerIp) + 4);
  // High byte first, unlike the little-endian fields around it.
  sync.push_back(static_cast<u8>(kPeerPort >> 8));
  sync.push_back(static_cast<u8>(kPeerPort));
  const auto tail = hash_and(kPeer, kPeerConn);
  sync.insert(sync.end(), tail.begin(), tail.end());
  // A sync counts only from the server's exact address and port; otherwise the device would ping
  // an address of a stranger's choosing.
  feed(nat_packet(0xE9, sync), kServerIp, EMULE_NAT_SERVER_PORT + 1);  // another port: ignored
  EXPECT_TRUE(out(0xE1).empty());
  feed(nat_packet(0xE9, sync), kServerIp, EMULE_NAT_SERVER_PORT);
  const auto pings = out(0xE1);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].ip, kPeerIp);
  EXPECT_EQ(pings[0].port, kPeerPort);
  // A ping with the peer's hash and another connection id, from elsewhere, moves nothing.
  feed(nat_packet(0xE1, hash_and(kPeer, kPeerConn ^ 1)), inet_addr("127.0.0.66"), 999);
  EXPECT_TRUE(owner().connects.empty());
  EXPECT_EQ(stats().state, static_cast<u32>(EMULE_UDT_TRAVERSING));
  // The peer's own ping, from the address its NAT gave it.
  feed(nat_packet(0xE1, hash_and(kPeer, kPeerConn)), kPeerIp, kPeerPort + 7);
  EXPECT_EQ(owner().connects, std::vector<s32>{0});
  // One ping goes back to where the peer's came from, for a peer still traversing.
  ASSERT_EQ(out(0xE1).size(), 2u);
  EXPECT_EQ(out(0xE1)[1].port, kPeerPort + 7);
  const emule_udt_stats s = stats();
  EXPECT_EQ(s.state, static_cast<u32>(EMULE_UDT_CONNECTED));
  // The device moves to the port the ping really came from, not the one in the server's sync,
  // because a NAT may map the peer differently towards us.
  EXPECT_EQ(s.peer_port, kPeerPort + 7);
  feed(nat_packet(0xE1, hash_and(kPeer, kPeerConn ^ 1)), inet_addr("127.0.0.66"), 999);
  EXPECT_EQ(stats().peer_port, kPeerPort + 7);
  feed(nat_packet(0xE1, hash_and(kPeer, kPeerConn)), kPeerIp, kPeerPort + 7);
  // If connected devices answered, two of them would ping each other without end.
  EXPECT_EQ(out(0xE1).size(), 2u);  // a connected device answers no ping
}

TEST_F(Udt, TraversalGivesUpAfterEightSyncsOrAtOnceOnNatFailed) {
  traversing();
  // Up to 12 steps of 4 s, ending at the first report. The first sync goes out on connecting, and
  // seven more follow before the -1.
  for (int i = 0; i < 12 && owner().connects.empty(); ++i) advance(4000);
  EXPECT_EQ(out(0xE9).size(), 8u);
  EXPECT_EQ(owner().connects, std::vector<s32>{-1});
  run([this] {
    // The old device and its recorded -1 must go first, or the check below would pass on the
    // earlier result.
    emule_udt_device_destroy(device_);
    device_ = nullptr;
    g_owner = Owner{};
  });
  traversing();
  std::vector<u8> failed{0};
  failed.insert(failed.end(), kPeer, kPeer + 16);
  feed(nat_packet(0xE5, failed), kServerIp, EMULE_NAT_SERVER_PORT);
  // The clock was not advanced, so this failure comes from the server's packet and not from
  // running out of syncs.
  EXPECT_EQ(owner().connects, std::vector<s32>{-1});
}

TEST_F(Udt, TheRegisterReplyTakesItsPortOnlyFromTheServerAndKeepsItWithoutOne) {
  run([] { emule_nat_server_init(); });
  const auto registers = out(0xE4);
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].port, EMULE_NAT_SERVER_PORT);
  feed(nat_packet(0xE4, {0x39, 0x30}), kServerIp, EMULE_NAT_SERVER_PORT + 1);  // elsewhere: ignored
  run([] { EXPECT_EQ(emule_nat_is_registered(), 0); });
  // An empty reply still registers the device and leaves the server port as it was.
  feed(nat_packet(0xE4, {}), kServerIp, EMULE_NAT_SERVER_PORT);
  run([] {
    EXPECT_EQ(emule_nat_is_registered(), 1);
    EXPECT_EQ(emule_nat_server_port(), EMULE_NAT_SERVER_PORT);
  });
  // The port is little-endian: 0x39, 0x30 is 0x3039, or 12345.
  feed(nat_packet(0xE4, {0x39, 0x30}), kServerIp, EMULE_NAT_SERVER_PORT);
  run([] { EXPECT_EQ(emule_nat_server_port(), 12345); });
  // Registered: no new register until 90 s have passed.
  advance(4000);
  EXPECT_EQ(out(0xE4).size(), 1u);
  // 23 * 4 s plus the 4 s above is 96 s, past the 90 s limit. The new register goes to the port
  // the server gave.
  for (int i = 0; i < 23; ++i) advance(4000);
  const auto later = out(0xE4);
  ASSERT_GE(later.size(), 2u);
  EXPECT_EQ(later.back().port, 12345);
}

}  // namespace
