/* Look-ups of another peer's SN through the SN server, with a cache of the answers.
 *
 * A look-up is answered from the cache when its entry is younger than
 * "p2p_setting.cache_peersn_timeout" (120,000 ms) on a later turn of the loop; otherwise get
 * peer SN goes to the server, again every "p2p_setting.peersn_req_timeout" (10,000 ms) while
 * unanswered, and after the fifth send the look-up fails with -1. A server's answer goes to the
 * first pending look-up for the peer id it names (0 when found, 18008 when not) and a found
 * answer refreshes the cache; the cache is swept of old entries only once it holds 200 or more.
 * Pending look-ups are ordered by peer id and then by the caller's user data; the same pair
 * twice is refused.
 *
 * Callbacks never run inside ptl_get_peersn; they get (result, SN IPv4 in network order, SN port
 * in host order, user data); at module stop every pending look-up gets -2. Engine thread only. */
#ifndef P2P_TRANSFER_LAYER_PTL_GET_PEERSN_H
#define P2P_TRANSFER_LAYER_PTL_GET_PEERSN_H

#include "common/ob_define.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"

#define PTL_PEERSN_REQ_TIMEOUT_MS 10000
#define PTL_PEERSN_CACHE_TIMEOUT_MS 120000
#define PTL_PEERSN_MAX_SENDS 5
#define PTL_PEERSN_CACHE_SWEEP_SIZE 200

typedef void (*ptl_get_peersn_callback)(s32 result, u32 sn_ip, u16 sn_port, void* user_data);

/* Reads the two time-outs and starts the resend and sweep timers. */
int ptl_init_get_peersn(void);
/* Calls every pending look-up back with -2, empties the cache and cancels the timers. */
int ptl_uninit_get_peersn(void);

/* peerid: 16 characters. -1 for the same peer id and user data already pending. */
int ptl_get_peersn(const char* peerid, ptl_get_peersn_callback callback, void* user_data);
/* Forgets the look-ups of that user data without calling them back. */
int ptl_cancel_get_peersn(void* user_data);

int ptl_recv_get_peersn_resp_cmd(const struct get_peersn_resp_cmd* cmd);

/* For tests: pending look-ups and cache entries. */
u32 ptl_get_peersn_pending_count(void);
u32 ptl_get_peersn_cache_count(void);

#endif
