// Peer id, hardware address, local address, capability byte and version texts, with the
// interface listing chosen by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ob_local_ip.h"
#include "common/ob_peer_capability.h"
#include "common/ob_peerid.h"
#include "common/ob_utility.h"
#include "common/ob_version.h"
#include "interface/ob_network.h"

namespace {

// Builds one interface that is up. A null address leaves the IPv4 field zero, and an empty mac
// leaves has_mac at 0. A mac that is given must hold at least six bytes, because six are copied
// whatever its size.
ob_net_interface make(const char* name, const char* ipv4, std::vector<u8> mac, bool loopback = false) {
  ob_net_interface entry{};
  // strncpy adds no terminator when the name fills the space. The zeroed entry and the byte held
  // back keep the name terminated.
  strncpy(entry.name, name, sizeof entry.name - 1);
  if (ipv4 != nullptr) ob_inet_aton(ipv4, &entry.ipv4);
  if (!mac.empty()) {
    memcpy(entry.mac, mac.data(), 6);
    entry.has_mac = 1;
  }
  entry.is_up = 1;
  entry.is_loopback = loopback ? 1 : 0;
  return entry;
}

// The peer id, the capability byte and the local address are kept between calls, so they are
// dropped before and after each test. Otherwise a value computed from one listing would answer for
// the next.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    ob_test_reset_interfaces();
    reset();
  }
  static void reset() {
    peerid_test_reset();
    peer_capability_test_reset();
    ob_set_local_ip(0);
  }
  static void use(const std::vector<ob_net_interface>& list) {
    ob_test_set_interfaces(list.data(), static_cast<u32>(list.size()));
  }
  static std::string peerid(int* ret) {
    char id[17];
    // The filler makes a missing terminator visible: the id needs 16 characters and a zero byte,
    // and a buffer left open would return a trailing '#'.
    memset(id, '#', sizeof id);
    *ret = get_peerid(id, sizeof id);
    return std::string(id, strnlen(id, sizeof id));
  }
};

const ob_net_interface kLoopback = make("lo", "127.0.0.1", {0, 0, 0, 0, 0, 0}, true);

// Entries that do not qualify are passed over in list order, so eth0 supplies the id and the
// equally usable eth1 is not reached. Its six bytes become twelve upper-case hex digits, followed
// by the fixed ending 003V.
TEST_F(Identity, PeerIdFromTheFirstUsableHardwareAddress) {
  use({kLoopback,
       make("en1", nullptr, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}),      // named en1
       make("tun0", nullptr, {0x00, 0x00, 0x00, 0x12, 0x34, 0x56}),     // begins 00:00:00
       make("vmnet", nullptr, {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01}),    // the virtual host
       make("eth0", "192.168.1.5", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}),
       make("eth1", "10.1.1.1", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01})});
  int ret = -1;
  EXPECT_EQ(peerid(&ret), "0A1B2C3D4E5F003V");
  EXPECT_EQ(ret, 0);
  // Kept once built, even when the listing changes.
  use({kLoopback});
  EXPECT_EQ(peerid(&ret), "0A1B2C3D4E5F003V");
  EXPECT_EQ(ret, 0);
  char part[5];
  memset(part, '#', sizeof part);
  // A short buffer is filled completely and gets no terminator: four characters are written and
  // the fifth byte keeps its filler.
  EXPECT_EQ(get_peerid(part, 4), 0);
  EXPECT_EQ(std::string(part, 5), "0A1B#");
}

TEST_F(Identity, FallbackIdWhileNoHardwareAddress) {
  use({kLoopback, make("en1", nullptr, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66})});
  int ret = 0;
  // The text is filled in even though the call reports an error, with twelve X in place of the
  // address digits.
  EXPECT_EQ(peerid(&ret), "XXXXXXXXXXXX003V");
  EXPECT_EQ(ret, OB_ERR_PEERID_NOT_BUILT);
  u8 mac[6];
  u32 length = sizeof mac;
  EXPECT_EQ(get_physical_address(mac, &length), OB_ERR_NO_PHYSICAL_ADDRESS);
  // The next call looks again.
  use({make("wlan0", nullptr, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01})});
  // The fallback is not kept as the built id, so a hardware address that turns up later is still
  // used.
  EXPECT_EQ(peerid(&ret), "DEADBEEF0001003V");
  EXPECT_EQ(ret, 0);
  // One byte less than an address needs, which is refused although an address is now available.
  length = 5;
  EXPECT_EQ(get_physical_address(mac, &length), OB_ERR_BUFFER_TOO_SMALL);
}

// The machine running the test decides the outcome, so either result is accepted. The length and
// the ending must hold in both.
TEST_F(Identity, RealListingGivesAWellFormedId) {
  ob_test_reset_interfaces();
  int ret = -1;
  std::string id = peerid(&ret);
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.substr(12), "003V");
  if (ret == 0) {
    EXPECT_EQ(id.substr(0, 12).find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
  } else {
    EXPECT_EQ(ret, OB_ERR_PEERID_NOT_BUILT);
    EXPECT_EQ(id.substr(0, 12), "XXXXXXXXXXXX");
  }
}

TEST_F(Identity, LocalAddressSearch) {
  use({kLoopback, make("eth0", "192.168.1.5", {}), make("eth1", "8.8.4.4", {}),
       make("eth2", nullptr, {1, 2, 3, 4, 5, 6})});
  u32 expected = 0;
  ob_inet_aton("8.8.4.4", &expected);
  // Loopback is ignored, and eth2 has no IPv4 address, so it does not displace the one from eth1.
  EXPECT_EQ(ob_get_local_ip(), expected);  // the last one found stays
  u32 other = 0;
  ob_inet_aton("10.9.8.7", &other);
  EXPECT_EQ(ob_set_local_ip(other), 0);
  EXPECT_EQ(ob_get_local_ip(), other);
  // Setting 0 forgets the kept address, so the next read searches again. With loopback alone it
  // finds nothing and gives 0.
  ob_set_local_ip(0);
  use({kLoopback});
  EXPECT_EQ(ob_get_local_ip(), 0u);
}

TEST(Nat, PrivateRanges) {
  struct Case {
    const char* address;
    s32 in_nat;
  } cases[] = {
      {"10.0.0.1", 1},     {"10.255.255.255", 1}, {"172.16.0.1", 1}, {"172.31.255.1", 1},
      {"172.32.0.1", 0},   {"172.15.0.1", 0},     {"192.168.0.1", 1}, {"192.169.0.1", 0},
      {"8.8.8.8", 0},      {"11.0.0.1", 0},
  };
  for (const Case& c : cases) {
    u32 address = 0;
    ASSERT_EQ(ob_inet_aton(c.address, &address), 0);
    EXPECT_EQ(ob_is_in_nat(address), c.in_nat) << c.address;
  }
}

TEST_F(Identity, OwnCapabilityByte) {
  use({kLoopback, make("eth0", "192.168.3.4", {})});
  EXPECT_EQ(get_peer_capability(), 0x6B);
  use({kLoopback, make("eth0", "8.8.4.4", {})});
  EXPECT_EQ(get_peer_capability(), 0x6B);  // computed once and kept
  // The local address has to be dropped along with the byte. The public address then clears the
  // lowest bit, which is the step from 0x6B to 0x6A.
  reset();
  EXPECT_EQ(get_peer_capability(), 0x6A);
  EXPECT_EQ(is_nated(0x6A), 0);
  EXPECT_EQ(is_support_new_udt(0x6A), 1);
}

// Alternating flags become alternating bits: 1 + 4 + 16 + 64 = 0x55. The second call starts from
// that byte and must give 2 + 8 + 32 = 0x2A, so old bits are replaced and not added to.
TEST(Capability, FlagsBecomeBits) {
  u8 capability = 0;
  EXPECT_EQ(set_peer_capability(&capability, 1, 0, 1, 0, 1, 0, 1), 0);
  EXPECT_EQ(capability, 0x55);
  EXPECT_EQ(is_nated(capability), 1);
  EXPECT_EQ(is_same_nat(capability), 1);
  EXPECT_EQ(is_cdn(capability), 1);
  EXPECT_EQ(is_support_new_udt(capability), 1);
  EXPECT_EQ(set_peer_capability(&capability, 0, 1, 0, 1, 0, 1, 0), 0);
  EXPECT_EQ(capability, 0x2A);
  // The three answers are joined with OR, so the result is 0 just when none of them is set.
  EXPECT_EQ(is_nated(capability) | is_same_nat(capability) | is_cdn(capability), 0);
}

TEST(Version, TextsAndIds) {
  char text[64];
  EXPECT_EQ(get_version(text, sizeof text), 0);
  EXPECT_STREQ(text, "1.8.0.0");
  EXPECT_EQ(set_ko_version("ios"), 0);
  EXPECT_EQ(get_version(text, sizeof text), 0);
  EXPECT_STREQ(text, "1.8.0.0_ios");
  // Room for three characters and the terminator, so the text is cut and the call still succeeds.
  EXPECT_EQ(get_version(text, 4), 0);
  EXPECT_STREQ(text, "1.8");
  std::string long_suffix(100, 's');
  EXPECT_EQ(set_ko_version(long_suffix.c_str()), 0);
  EXPECT_EQ(get_version(text, sizeof text), 0);
  EXPECT_EQ(strlen(text), 63u);
  EXPECT_EQ(get_product_flag(), 0x10000000);
  EXPECT_EQ(get_product_id(), 339967);
  EXPECT_EQ(set_partner_id(-12), 0);
  // Three bytes hold the sign, one digit and the terminator.
  EXPECT_EQ(get_partner_id(text, 3), 0);
  EXPECT_STREQ(text, "-2");  // the lowest digit when the room is short
  EXPECT_EQ(get_partner_id(text, sizeof text), 0);
  EXPECT_STREQ(text, "-12");
}

}  // namespace
