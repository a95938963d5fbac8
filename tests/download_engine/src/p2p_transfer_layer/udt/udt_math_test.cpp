// UDT's numbers as tables: the round-trip estimator and its back-off, the congestion steps, the
// peer-id hash, and the packet readers' length rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ptl_harness.h"
#include "p2p_transfer_layer/udt/udt_define.h"

namespace {

using namespace ptltest;

// Each table row starts from this state. The back-off of 2 here is also the value a later sample
// restores.
udt_rtt fresh() { return udt_rtt{0, 3000, 3000, 0, 2, false}; }

// The expected values fit this arithmetic: the first sample replaces the deviation outright and
// leaves srtt at 0, and later ones move srtt by an eighth and the deviation by a quarter of the
// difference. For 10, 10, 400: srtt is 1 + 399/8 = 50, rttvar 10 + (399 - 10)/4 = 107, and rto 50
// + 4 * 107 = 478.
TEST(UdtMath, RoundTripEstimator) {
  struct Case {
    const char* name;
    std::vector<s32> samples;
    s32 srtt, rttvar, rto;
  } const cases[] = {
      {"first sample of 10 ms", {10}, 0, 10, 30},
      {"second sample of 10 ms", {10, 10}, 1, 10, 41},
      {"a sample of 0 counts as 1", {0}, 0, 1, 30},
      {"a first sample above 30", {100}, 0, 100, 100},
      {"a later jump", {10, 10, 400}, 50, 107, 478},
      {"at most 15,000", {9000, 20000}, 2500, 11750, 15000},
  };
  for (const Case& c : cases) {
    udt_rtt r = fresh();
    // Samples feed one estimator in order, so only the state after the last is compared; integer
    // division makes the order matter.
    for (s32 s : c.samples) udt_rtt_sample(&r, s);
    EXPECT_EQ(r._srtt, c.srtt) << c.name;
    EXPECT_EQ(r._rttvar, c.rttvar) << c.name;
    EXPECT_EQ(r._rto, c.rto) << c.name;
  }
}

TEST(UdtMath, BackOffDoublesFromTheEleventhTimeOutUpTo1024) {
  udt_rtt r = fresh();
  std::vector<u32> factors;
  for (int i = 1; i <= 22; ++i) {
    udt_rtt_backoff(&r);
    factors.push_back(r._backoff);
  }
  // Ten time-outs stay at 2, the eleventh gives 4, and the nineteenth reaches 1024, where the
  // factor stays.
  const std::vector<u32> want = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 1024, 1024, 1024};
  EXPECT_EQ(factors, want);
  // One sample ends the back-off: the factor and the time-out count both go back, so a new run of
  // time-outs starts from 2 again.
  udt_rtt_sample(&r, 5);
  EXPECT_EQ(r._backoff, 2u);
  EXPECT_EQ(r._timeouts, 0u);
}

// The usable window is cwnd rounded down to whole segments: 100 * mss + mss / 100 still gives 100
// * mss. A loss takes cwnd to seven eighths but not below 16 segments, so a cwnd of 4 rises to 16.
// A time-out sets ssthresh the same way, yet may leave cwnd at one segment.
TEST(UdtMath, CongestionSteps) {
  const u32 mss = UDT_MSS;
  struct Case {
    const char* name;
    u32 cwnd, ssthresh;
    char step;  // i increase, l loss, t time-out
    u32 want_cwnd, want_ssthresh, want_window;
  } const cases[] = {
      {"slow start", mss, 320 * mss, 'i', 2 * mss, 320 * mss, 2 * mss},
      {"congestion avoidance", 100 * mss, 50 * mss, 'i', 100 * mss + mss / 100, 50 * mss, 100 * mss},
      {"the ceiling", 320 * mss, 100 * mss, 'i', 320 * mss, 100 * mss, 320 * mss},
      {"loss of a large window", 80 * mss, 320 * mss, 'l', 80 * mss / 8 * 7, 80 * mss / 8 * 7, 70 * mss},
      {"loss of a small window", 4 * mss, 320 * mss, 'l', 16 * mss, 16 * mss, 16 * mss},
      {"time-out of a large window", 80 * mss, 320 * mss, 't', 60 * mss, 80 * mss / 8 * 7, 60 * mss},
      {"time-out of one MSS", mss, 320 * mss, 't', mss, 16 * mss, mss},
  };
  for (const Case& c : cases) {
    udt_congestion cc{};
    udt_cc_init(&cc, mss);
    EXPECT_EQ(cc._cwnd, mss);
    EXPECT_EQ(cc._ssthresh, 320 * mss);
    // The row's values replace the initial ones only after those have been checked.
    cc._cwnd = c.cwnd;
    cc._ssthresh = c.ssthresh;
    if (c.step == 'i') udt_cc_increase(&cc);
    if (c.step == 'l') udt_cc_loss(&cc);
    if (c.step == 't') udt_cc_timeout(&cc);
    EXPECT_EQ(cc._cwnd, c.want_cwnd) << c.name;
    EXPECT_EQ(cc._ssthresh, c.want_ssthresh) << c.name;
    EXPECT_EQ(udt_cc_window(&cc), c.want_window) << c.name;
  }
}

TEST(UdtMath, PeerIdHash) {
  // The ELF hash, each character taken as a signed byte, at most 16 of them.
  auto elf = [](const std::string& s) {
    u32 h = 0;
    for (size_t i = 0; i < s.size() && i < 16; ++i) {
      // The sign extension matters from 0x80 up: 0xE9 is added as 0xFFFFFFE9, so even the first
      // such character sets the top four bits.
      h = (h << 4) + static_cast<u32>(static_cast<s32>(static_cast<s8>(s[i])));
      const u32 g = h & 0xF0000000u;
      // Folding the top four bits into bits 4 to 7 and then clearing them keeps h below 2^28, so
      // the next shift by 4 loses nothing.
      if (g != 0) h ^= g >> 24;
      h &= ~g;
    }
    return h;
  };
  EXPECT_EQ(udt_hash_peerid("A"), 0x41u);
  // 0x41 shifted by 4 is 0x410, plus 0x42 is 0x452.
  EXPECT_EQ(udt_hash_peerid("AB"), 0x452u);
  EXPECT_EQ(udt_hash_peerid("020000000001003V"), elf("020000000001003V"));
  EXPECT_EQ(udt_hash_peerid("020000000001003VEXTRA"), udt_hash_peerid("020000000001003V"));
  EXPECT_EQ(udt_hash_peerid("\xE9\xE9"), elf("\xE9\xE9"));
  EXPECT_EQ(udt_hash_peerid(""), 0u);
}

TEST(UdtMath, PacketReadersCheckTheirLengths) {
  const std::string data_head = u32s(59) + u8s(18) + u16s(1) + u16s(2) + u32s(3) + u32s(4) + u32s(5) +
                                u32s(6) + u32s(3) + u32s(7);
  // This stops before the bit count, so it is 33 bytes of a 37-byte header; each row adds its own
  // count. The map must then be exactly the bits rounded up to bytes: 9 bits need 2, 8 bits need
  // 1.
  const std::string ack_head = u32s(59) + u8s(17) + u16s(1) + u16s(2) + u32s(3) + u32s(4) + u32s(5) +
                               u32s(6) + u32s(7) + u32s(8);
  struct Case {
    const char* name;
    std::string bytes;
    bool data;
    int result;
  } const cases[] = {
      {"DATA with its payload", data_head + "abc", true, 0},
      {"DATA one byte short", data_head + "ab", true, -1},
      {"DATA one byte long", data_head + "abcd", true, -1},
      {"ACK without a map", ack_head + u32s(0), false, 0},
      {"ACK of 9 bits in 2 bytes", ack_head + u32s(9) + "xy", false, 0},
      {"ACK of 9 bits in 1 byte", ack_head + u32s(9) + "x", false, -1},
      {"ACK of 8 bits in 2 bytes", ack_head + u32s(8) + "xy", false, -1},
      {"ACK cut in its header", ack_head, false, -1},
      {"ACK of 2^32-1 bits", ack_head + u32s(0xFFFFFFFF) + "x", false, -1},
  };
  for (const Case& c : cases) {
    std::string b = c.bytes;
    if (c.data) {
      udt_data_packet p{};
      EXPECT_EQ(udt_extract_advanced_data_cmd(b.data(), static_cast<u32>(b.size()), &p), c.result) << c.name;
    } else {
      udt_ack_packet p{};
      EXPECT_EQ(udt_extract_advanced_ack_cmd(b.data(), static_cast<u32>(b.size()), &p), c.result) << c.name;
    }
  }
  udt_syn_packet syn{};
  const std::string syn_bytes = u32s(59) + u8s(6) + u32s(1) + u16s(10) + u16s(0) + u32s(77) + u32s(100) +
                                u32s(0) + u32s(65536) + u32s(0);
  ASSERT_EQ(syn_bytes.size(), 33u);
  ASSERT_EQ(udt_extract_syn_cmd(syn_bytes.data(), 33, &syn), 0);
  EXPECT_EQ(syn._flag, 1u);
  EXPECT_EQ(syn._src_port, 10);
  EXPECT_EQ(syn._peer_hash, 77u);
  EXPECT_EQ(syn._window, 65536u);
  // The window occupies bytes 25 to 28, so a length of 28 cuts off its last byte.
  EXPECT_EQ(udt_extract_syn_cmd(syn_bytes.data(), 28, &syn), -1);
}

}  // namespace
