/*
 * Checks the network status as it moves from 0 (not initialised) to 1 (initialised) to 2
 * (connected) and back, and the interface listing with real and substituted data. The status lives
 * in the library, so the first test expects to start uninitialised and its calls depend on their
 * order. The callback on_connected records its arguments in globals, from which the test reads
 * what the library passed.
 */
#include "interface/ob_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

u32 g_called_ap = 0;
u32 g_called_type = 0;
int g_calls = 0;

s32 on_connected(u32 access_point, s32 result, u32 type) {
  ++g_calls;
  g_called_ap = access_point;
  g_called_type = type;
  // 77 is an arbitrary mark: seeing it returned by the check shows that the callback's answer is
  // passed through.
  return result == 0 ? 77 : -1;
}

TEST(ObNetwork, StateWordThroughInitConnectAndUninit) {
  EXPECT_EQ(0, ob_get_network_status());
  EXPECT_EQ(0, ob_is_net_ok());
  EXPECT_EQ(0, ob_check_net_connection_result());  // not initialised: answers the status
  ASSERT_EQ(0, ob_init_network(5, on_connected));
  EXPECT_EQ(1, ob_get_network_status());
  EXPECT_EQ(0u, ob_get_net_type());
  // The null callback does not replace on_connected, yet 9 replaces 5 as the access point, as the
  // checks below show.
  EXPECT_EQ(0, ob_init_network(9, nullptr));  // later calls only store the access point
  EXPECT_EQ(77, ob_check_net_connection_result());
  EXPECT_EQ(1, g_calls);
  EXPECT_EQ(9u, g_called_ap);
  EXPECT_EQ(0x80000u, g_called_type);
  EXPECT_EQ(2, ob_get_network_status());
  EXPECT_EQ(1, ob_is_net_ok());
  EXPECT_EQ(0x80000u, ob_get_net_type());
  EXPECT_EQ(2, ob_check_net_connection_result());  // already connected: the status
  EXPECT_EQ(1, g_calls);
  EXPECT_EQ(0, ob_uninit_network());
  EXPECT_EQ(0, ob_get_network_status());
  EXPECT_EQ(0, ob_is_net_ok());
  EXPECT_EQ(0u, ob_get_net_type());
}

TEST(ObNetwork, InterfaceListingHasLoopbackAndCanBeReplaced) {
  ob_net_interface list[OB_MAX_INTERFACES];
  u32 count = 0;
  ASSERT_EQ(0, ob_get_interfaces(list, OB_MAX_INTERFACES, &count));
  bool found_lo = false;
  for (u32 i = 0; i < count; ++i) {
    // The address is held in network byte order, hence the htonl.
    if (list[i].is_loopback && list[i].ipv4 == htonl(INADDR_LOOPBACK)) {
      found_lo = true;
      EXPECT_TRUE(list[i].is_up);
    }
  }
  EXPECT_TRUE(found_lo);

  ob_net_interface fake[2];
  // Zeroing first leaves the fields not set below, such as the second entry's has_mac, at 0.
  memset(fake, 0, sizeof(fake));
  strcpy(fake[0].name, "eth7");
  fake[0].ipv4 = htonl(0xC0A80105);
  const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(fake[0].mac, mac, 6);
  fake[0].has_mac = 1;
  fake[0].is_up = 1;
  strcpy(fake[1].name, "lo");
  fake[1].is_loopback = 1;
  ob_test_set_interfaces(fake, 2);
  ASSERT_EQ(0, ob_get_interfaces(list, OB_MAX_INTERFACES, &count));
  ASSERT_EQ(2u, count);
  EXPECT_STREQ("eth7", list[0].name);
  EXPECT_EQ(0, memcmp(mac, list[0].mac, 6));
  ASSERT_EQ(0, ob_get_interfaces(list, 1, &count));  // capacity limits the copy
  EXPECT_EQ(1u, count);
  // Ends the substitution, so that later callers get the machine's own interfaces again.
  ob_test_reset_interfaces();
  ASSERT_EQ(0, ob_get_interfaces(list, OB_MAX_INTERFACES, &count));
  EXPECT_NE(std::string("eth7"), list[0].name);
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, ob_get_interfaces(nullptr, 1, &count));
}

}  // namespace
