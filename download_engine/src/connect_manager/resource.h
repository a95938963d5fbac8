/* The resource base: every source of data (an HTTP or FTP server, a P2P, BitTorrent or eMule
 * peer) is a record that begins with `resource` and continues with its kind's own fields.
 *
 * The connect manager keeps the retry and failure fields; the correct manager (data manager)
 * counts bad blocks in the error count and marks a resource abandoned, and the data manager
 * counts the new units it takes from the resource (the connect manager's sign of progress). The record is owned by
 * whoever created it (the kind's create function); these functions only read and write fields.
 * Engine thread only. */
#ifndef CONNECT_MANAGER_RESOURCE_H
#define CONNECT_MANAGER_RESOURCE_H

#include "common/ob_define.h"

enum resource_kind {
  P2P_RESOURCE = 101,
  HTTP_RESOURCE = 102,
  FTP_RESOURCE = 103,
  BT_RESOURCE_TYPE = 104,
  EMULE_RESOURCE_TYPE = 105
};

enum resource_state {
  RESOURCE_IDLE = 0,
  RESOURCE_USING = 1,
  RESOURCE_ABANDON = 2 /* failed: the connect manager closes it and never uses it again */
};

/* The last errors of a resource that its retry plan tells apart (connect_manager_imp.cpp); the
 * pipes of each kind give them their own names. */
#define RESOURCE_ERRORS(X)                                                                 \
  X(RES_ERR_HTTP_SERVER_BUSY, 9262, "the server is busy (502, 503)")                       \
  X(RES_ERR_P2P_REFUSED, 11269, "the peer refused the handshake")                          \
  X(RES_ERR_P2P_BUSY, 11271, "the peer is busy: it refused the handshake with result 106")

enum resource_error { RESOURCE_ERRORS(NB_ERROR_ENUM) };

/* Where a P2P peer was found (the connect manager keeps CDN and task peers apart). */
enum p2p_res_from {
  P2P_FROM_PEER_HUB = 1,
  P2P_FROM_CDN_MANAGER = 2,
  P2P_FROM_PARTNER_CDN = 3,
  P2P_FROM_PASSIVE = 4,
  P2P_FROM_UNKNOWN = 5, /* the answer for a resource of another kind */
  P2P_FROM_TASK = 7
};

#define RESOURCE_DEFAULT_MAX_RETRY_TIME 3
/* The level of origin and CDN servers and of CDN peers. */
#define RESOURCE_MAX_LEVEL 255

struct resource {
  u32 _resource_type;     /* resource_kind */
  u32 _resource_state;    /* resource_state */
  u32 _retry_time;        /* connection failures counted for retries */
  u32 _max_retry_time;
  u32 _retry_wait;        /* seconds */
  u32 _last_failed_time;  /* milliseconds */
  u32 _pipe_num;          /* pipes open on the resource */
  s32 _connecting_pipe_num;
  u32 _max_speed;
  u32 _err_code;          /* the error of the last failure */
  u32 _retry_score;
  s32 _error_blocks;      /* bad blocks blamed on this resource */
  u32 _is_selected;       /* kept by the global connect manager */
  void* _global_wrap;
  u32 _level;             /* 255 for origin and CDN sources; a peer's hub level otherwise */
  u32 _new_units;         /* data units the data sink took from the resource (units it did
                             not hold yet) since the connect manager last counted a failure */
  u32 _revived;           /* taken back from the discard list at a clearing, and no unit
                             delivered since */
};

/* Kind, state 0, maximum retries 3, every other field 0; the level is left to the creator. */
int init_resource_info(struct resource* res, u32 kind);
int uninit_resource_info(struct resource* res);

u32 get_resource_type(const struct resource* res);
int set_resource_state(struct resource* res, u32 state);
u32 get_resource_state(const struct resource* res);
int set_resource_err_code(struct resource* res, u32 code);
/* Adds one to the error count and answers the new count. */
s32 inc_resource_error_times(struct resource* res);
int set_resource_level(struct resource* res, u32 level);
u32 get_resource_level(const struct resource* res);
int set_resource_max_retry_time(struct resource* res, u32 times);

#endif
