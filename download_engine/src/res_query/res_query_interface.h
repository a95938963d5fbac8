/* The hub queries that tasks make: the server hub (by content id or by URL), the peer hub, the
 * partner tracker and the CDN manager; cancelling a caller's queries; and the handlers through
 * which answers add sources to tasks.
 *
 * The hub protocol itself is not in this build yet: res_query_standin.cpp takes every query and
 * answers it as failed on a later pass of the engine loop, as a hub that cannot be reached ends.
 * Tests can hold the queries and answer them with scripted values instead.
 *
 * Threads: the engine thread only; callbacks run on the engine loop, never inside the query
 * call. Ownership: texts and ids are copied at the call; user data is the caller's and is only
 * handed back. Failure: a refused query answers non-zero and no callback comes for it. */
#ifndef RES_QUERY_RES_QUERY_INTERFACE_H
#define RES_QUERY_RES_QUERY_INTERFACE_H

#include "common/ob_define.h"

/* Kinds of res_query_cancel. */
enum res_query_kind {
  RQ_KIND_SHUB = 0,
  RQ_KIND_PHUB = 1,
  RQ_KIND_TRACKER = 3,
  RQ_KIND_CDN_MANAGER = 9
};

#define RES_QUERY_ERRORS(X)                                             \
  X(RQ_ERR_INVALID_ARGUMENT, 8194, "a null or unusable query argument") \
  X(RQ_ERR_RETRIES_FAILED, 8195, "the query failed on every retry")

enum res_query_error {
  RES_QUERY_ERRORS(NB_ERROR_ENUM)
};

/* error 0 or -1; on failure every value but user data is 0. */
typedef int (*res_query_shub_handler)(void* user_data, s32 error, u32 no_result, u64 file_size,
                                      const u8* cid, const u8* gcid, u32 gcid_level,
                                      const u8* bcids, u32 bcid_bytes, u32 block_size, u8 extra,
                                      const char* file_suffix, u32 control_value);
typedef int (*res_query_phub_handler)(void* user_data, s32 error, u32 result, u32 interval);
typedef int (*res_query_tracker_handler)(void* user_data, s32 error, u32 result, u32 interval,
                                         u32 cookie);
/* Once per address, then once with is_end 1 (host null); after a failure (8195, 255, 1). */
typedef int (*res_query_cdn_handler)(s32 error, void* user_data, u32 no_result, u32 is_end,
                                     const char* host, u16 port);

typedef int (*res_query_add_server_res_handler)(void* user_data, const char* url, u32 url_len,
                                                const char* ref_url, u32 ref_len, u32 is_origin,
                                                u32 res_type);
typedef int (*res_query_add_peer_res_handler)(void* user_data, const char* peer_id,
                                              const u8* gcid, u64 file_size, u8 capability,
                                              u32 ip, u16 tcp_port, u16 udp_port, u8 level,
                                              u8 res_kind);

/* Module start and stop (the engine's start and stop); stop forgets every waiting query. */
int init_res_query_module(void);
int uninit_res_query_module(void);
/* Once a second from the task manager: lets the queries refresh their hub servers. */
int res_query_update_hub(void);
/* Any thread once the engine thread has stopped: closes the queries' sockets. */
int force_close_res_query_module_res(void);

int res_query_register_add_resource_handler(res_query_add_server_res_handler server_handler,
                                            res_query_add_peer_res_handler peer_handler);

/* url_or_gcid: a URL text when by_gcid is 0, else the 20-byte GCID. */
int res_query_shub_by_cid(void* user_data, res_query_shub_handler callback, const u8* cid,
                          u64 file_size, u32 by_gcid, const void* url_or_gcid, u32 flag,
                          u32 count, u8 bonus, u32 query_times, u8 extra);
int res_query_shub_by_url(void* user_data, res_query_shub_handler callback, const char* url,
                          const char* ref_url, u32 flag, u32 count, u8 bonus, u32 query_times);
int res_query_phub(void* user_data, res_query_phub_handler callback, const u8* cid,
                   const u8* gcid, u64 file_size, u8 count, u8 net_kind);
int res_query_tracker(void* user_data, res_query_tracker_handler callback, u32 cookie,
                      const u8* gcid, u64 file_size, u8 count, u32 unused, u32 four_bytes,
                      u16 last);
int res_query_cdn_manager(u32 unused, const u8* gcid, u64 file_size,
                          res_query_cdn_handler callback, void* user_data);
/* 0 when something of the caller's matched, else -1. */
int res_query_cancel(void* user_data, u32 kind);

/* ---- the stand-in's test controls ---- */

/* One taken query. */
struct res_query_standin_query {
  u32 _kind;
  void* _user_data;
  void* _callback;
  u32 _by_gcid;
  char _url[1024];
  u8 _cid[20];
  u8 _gcid[20];
  u64 _file_size;
};

/* While held, queries wait for the test instead of failing on the next loop pass. */
void res_query_standin_hold(s32 hold);
/* The queries taken and not yet answered or cancelled, oldest first. */
u32 res_query_standin_count(void);
const struct res_query_standin_query* res_query_standin_get(u32 index);
/* Removes the query at index and answers it as failed (what the loop pass does to each). */
int res_query_standin_fail(u32 index);
/* Removes the query at index without answering (a test answers it itself). */
int res_query_standin_take(u32 index, struct res_query_standin_query* out);
/* Answers every waiting query as failed now. */
void res_query_standin_fail_all(void);
/* Refuse every further query with this error (0: take them again). */
void res_query_standin_refuse(s32 error);
/* The handlers registered by the task layer. */
res_query_add_server_res_handler res_query_standin_server_handler(void);
res_query_add_peer_res_handler res_query_standin_peer_handler(void);
/* Forgets every query and the settings above. */
void res_query_standin_reset(void);

#endif
