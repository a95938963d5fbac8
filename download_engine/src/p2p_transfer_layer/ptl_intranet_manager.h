/* This client's registration with an SN: get my SN from the SN server, then a ping to that SN
 * every 45,000 ms. The first ping counts one unanswered ping and each tick adds one; when the
 * count reaches 5 (the fourth tick) or the SN sends SN2NN logout, the client registers again,
 * naming the old SN as its previous one. A ping response from the kept SN resets the count.
 *
 * Started at module start on Wi-Fi only (the caller checks the network type). Engine thread
 * only. */
#ifndef P2P_TRANSFER_LAYER_PTL_INTRANET_MANAGER_H
#define P2P_TRANSFER_LAYER_PTL_INTRANET_MANAGER_H

#include "common/ob_define.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"

#define PTL_PING_SN_INTERVAL_MS 45000
#define PTL_PING_SN_MAX_UNANSWERED 5

/* Clears the record and sends get my SN without a previous SN. */
int ptl_start_intranet_manager(void);
/* Cancels the ping timer and clears the record. */
int ptl_stop_intranet_manager(void);

int ptl_recv_get_mysn_resp_cmd(const struct get_mysn_resp_cmd* cmd);
int ptl_recv_ping_sn_resp_cmd(const struct ping_sn_resp_cmd* cmd);
int ptl_recv_sn2nn_logout_cmd(const struct sn2nn_logout_cmd* cmd);

/* 1 while registered; the SN's address (network order) and port. */
s32 ptl_is_registered(void);
/* 1 when the datagram comes from the registered SN's address and port. */
s32 ptl_is_registered_sn(u32 ip, u16 port);

/* For tests: the registration record. */
struct ptl_registration_info {
  s32 _registered;
  char _sn_peerid[PTL_PEERID_SIZE + 1];
  u32 _sn_ip;
  u16 _sn_port;
  u32 _unanswered;
};
void ptl_get_registration_info(struct ptl_registration_info* out);

#endif
