/* This device's IPv4 address as the peer-to-peer protocols announce it.
 *
 * The address is cached: 0 until known. When it is 0, ob_get_local_ip() walks the interface
 * listing of the platform layer (ob_get_interfaces) and takes the IPv4 address of every
 * interface that is not a loopback one; on Wi-Fi (network type 0x80000) the walk stops at
 * "en0", on a cellular network (0x40000) at "pdp_ip0"; otherwise the last address found stays.
 * The socket proxy overwrites it with ob_set_local_ip() after every successful connect.
 *
 * Threads: any thread; the cached word is atomic and the last writer wins. */
#ifndef OB_LOCAL_IP_H
#define OB_LOCAL_IP_H

#include "common/ob_define.h"

/* Network byte order; 0 when no interface has an address. */
u32 ob_get_local_ip(void);
int ob_set_local_ip(u32 address);
/* 1 for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16 (address in network order), else 0. */
s32 ob_is_in_nat(u32 address);

#endif
