/* The network state word and the listing of network interfaces.
 *
 * The state word (status 0 not initialised, 1 initialised, 2 connected; the connected flag; the
 * network type 0 unknown, 0x40000 cellular, 0x80000 Wi-Fi) is set by the service's start-up
 * and read by any thread. The connection callback runs on the thread that calls
 * ob_check_net_connection_result().
 *
 * ob_get_interfaces() lists the interfaces (getifaddrs: IPv4 address from AF_INET, MAC address
 * from AF_PACKET); a test can replace the listing with ob_test_set_interfaces(). */
#ifndef OB_NETWORK_H
#define OB_NETWORK_H

#include "common/ob_define.h"

#define OB_NET_TYPE_UNKNOWN 0
#define OB_NET_TYPE_CELLULAR 0x40000
#define OB_NET_TYPE_WIFI 0x80000
/* A bit of the type: the connection goes through a carrier's gateway (no inbound traffic, no
 * UDP to peers). */
#define OB_NET_TYPE_GATEWAY_BIT 0x10000

#define OB_NET_STATUS_NONE 0
#define OB_NET_STATUS_INIT 1
#define OB_NET_STATUS_CONNECTED 2

/* Called once the connection is made: (access-point id, 0, network type). */
typedef s32 (*ob_net_callback)(u32 access_point_id, s32 result, u32 net_type);

/* Stores the access-point id; the first call also sets status 1, type 0 and the callback. */
s32 ob_init_network(u32 access_point_id, ob_net_callback callback);
/* Status, flag and type back to 0. */
s32 ob_uninit_network(void);
/* With status 1: marks connected, sets the type to Wi-Fi when it is 0, status 2, calls the
 * callback and answers its result (0 without a callback); otherwise answers the status. */
s32 ob_check_net_connection_result(void);
/* The status (2 once connected). */
s32 ob_get_network_status(void);
/* 1 once connected, else 0. */
s32 ob_is_net_ok(void);
u32 ob_get_net_type(void);
/* Test seam: the network type that ob_get_net_type() answers from now on (0, 0x40000 or
 * 0x80000); set it before the modules that read it start. */
void ob_test_set_net_type(u32 type);
/* Test seam: the result that the next connection checks deliver (0, the default: connected; any
 * other code goes to the callback and leaves the network not initialised), and a hold that keeps
 * a started network connecting (the checks answer status 1 without a result) while set. */
void ob_test_set_connection_result(s32 result);
void ob_test_hold_connecting(s32 hold);

#define OB_MAX_INTERFACES 32

struct ob_net_interface {
  char name[16];  /* NUL-terminated */
  u32 ipv4;       /* network byte order; 0 when the interface has no IPv4 address */
  u8 mac[6];      /* all zero when unknown */
  u8 has_mac;
  u8 is_up;
  u8 is_loopback;
};

/* Fills up to capacity records (one per interface name) and stores how many in *out_count;
 * errno when the system listing fails, 1624 for null arguments. */
s32 ob_get_interfaces(ob_net_interface* out, u32 capacity, u32* out_count);

/* Test seam: the listing answers these count records (copied, at most OB_MAX_INTERFACES) until
 * ob_test_reset_interfaces(). */
void ob_test_set_interfaces(const ob_net_interface* list, u32 count);
void ob_test_reset_interfaces(void);

#endif
