// The transfer layer without peer sockets: the connection type and the local ports.
#include "p2p_transfer_layer/p2p_transfer_layer.h"

#include <gtest/gtest.h>

#include "common/ob_local_ip.h"

namespace {

// Bits of the peer byte, ORed together in the cases: kSameNat | kNat is 0x05.
constexpr u8 kNat = 0x01, kSameNat = 0x04, kCdn = 0x10, kNewUdt = 0x40;

TEST(PtlStub, ModuleStartsAndStops) {
  EXPECT_EQ(init_ptl_modular(), 0);
  EXPECT_EQ(uninit_ptl_modular(), 0);
  // Must still return 0 when the layer has already been stopped.
  EXPECT_EQ(force_close_ptl_modular_res(), 0);
}

TEST(PtlStub, ConnectTypeFollowsBothSidesNat) {
  struct Case {
    bool local_nated;
    u8 peer;
    s32 type;
  };
  // The local side matters too: a peer of kNat alone gives 0 behind a NAT but 11 from a public
  // address. 0x2A sets none of the four named bits, so it gives 3.
  const Case cases[] = {
      {true, kSameNat | kNat, 1},   {false, kSameNat, 1},      {true, kCdn | kNat, 3},
      {false, kCdn, 3},             {true, kNat | kNewUdt, 7}, {true, kNat, 0},
      {true, kNewUdt, 3},           {true, 0, 3},              {false, kNat | kNewUdt, 9},
      {false, kNat, 11},            {false, kNewUdt, 5},       {false, 0x2A, 3},
  };
  const u32 private_ip = 0x0201A8C0;  // 192.168.1.2 in network order
  const u32 public_ip = 0x0A0A0A0B;   // 11.10.10.10
  for (const Case& c : cases) {
    ob_set_local_ip(c.local_nated ? private_ip : public_ip);
    EXPECT_EQ(ptl_get_connect_type(c.peer), c.type)
        << "local nated " << c.local_nated << " peer " << static_cast<int>(c.peer);
  }
  // The address outlives this test, so it is cleared for later ones.
  ob_set_local_ip(0);
}

TEST(PtlStub, LocalPortsAreZeroUntilSet) {
  EXPECT_EQ(ptl_get_local_tcp_port(), 0);
  EXPECT_EQ(ptl_get_local_udp_port(), 0);
  ptl_set_local_tcp_port(1080);
  ptl_set_local_udp_port(3027);
  EXPECT_EQ(ptl_get_local_tcp_port(), 1080);
  EXPECT_EQ(ptl_get_local_udp_port(), 3027);
  // Back to zero, so the opening checks also hold when the tests repeat in one process.
  ptl_set_local_tcp_port(0);
  ptl_set_local_udp_port(0);
}

}  // namespace
