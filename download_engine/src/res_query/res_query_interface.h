/* The hub queries that tasks make: the server hub (by content id or by URL), the peer hub, the
 * partner tracker, the BitTorrent hub and the CDN manager; requests that the eMule code builds
 * for the eMule hub; cancelling a caller's queries; the handlers through which answers add
 * sources to tasks; and the DHT and KAD searches, which this module hands on.
 *
 * Each hub has one device: a queue of complete requests, one in flight on one connection that
 * stays open while requests remain, each retried after 5 s at the end of the queue until
 * "res_query_setting.cmd_retry_times" retries have failed (res_query_impl.h). The commands and
 * the replies are laid out in res_query_cmd_builder.h and res_query_cmd_extractor.h, the packet
 * scheme in res_query_packet.h.
 *
 * Threads: the engine thread only; callbacks run on the engine loop, never inside the query
 * call. Ownership: texts and ids are copied at the call; user data is the caller's and is only
 * handed back. Failure: a refused query answers non-zero and no callback comes for it; a
 * query that was taken gets exactly one answer (a failure after its retries included) unless
 * its caller cancels it. */
#ifndef RES_QUERY_RES_QUERY_INTERFACE_H
#define RES_QUERY_RES_QUERY_INTERFACE_H

#include "common/list.h"
#include "common/ob_define.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/res_query_bt_tracker.h"

/* Hub kinds: the devices, and the kinds of res_query_cancel. */
enum res_query_kind {
  RQ_KIND_SHUB = 0,        /* server-resource hub: 2001, reply 2002 */
  RQ_KIND_PHUB = 1,        /* peer hub: 59, reply 60 */
  RQ_KIND_PARTNER_CDN = 2, /* partner CDN hub: its replies would be 60 */
  RQ_KIND_TRACKER = 3,     /* partner tracker: 22, reply 236 */
  RQ_KIND_BT_HUB = 4,      /* BitTorrent hub: 4001, reply 4002 */
  RQ_KIND_EMULE_HUB = 5,   /* eMule hub: requests built by the eMule code */
  RQ_KIND_BT_TRACKER = 6,  /* the BitTorrent HTTP tracker client (cancel only) */
  RQ_KIND_DHT = 7,         /* cancel only */
  RQ_KIND_KAD = 8,         /* cancel only */
  RQ_KIND_CDN_MANAGER = 9  /* CDN manager: HTTP GET, a text reply */
};

#define RES_QUERY_ERRORS(X)                                                                   \
  X(RQ_ERR_MALFORMED_REPLY, 8193, "malformed hub reply")                                   \
  X(RQ_ERR_INVALID_ARGUMENT, 8194, "missing callback or id")                               \
  X(RQ_ERR_RETRIES_FAILED, 8195, "hub command failed after its retries")                   \
  X(RQ_ERR_REPLY_TOO_LARGE, 8196, "hub reply too large, or a BitTorrent reply unreadable") \
  X(RQ_ERR_TIMEOUT, 8197, "hub command timed out")

enum res_query_error { RES_QUERY_ERRORS(NB_ERROR_ENUM) };

/* ---- answer shapes ---- */

/* Server hub. error 0 or -1; no_result 1 when the hub found nothing; on failure every value
 * but user data is 0. bcids: bcid_bytes bytes (20 per block), valid during the call. */
typedef int (*res_query_shub_handler)(void* user_data, s32 error, u32 no_result, u64 file_size,
                                      const u8* cid, const u8* gcid, u32 gcid_level,
                                      const u8* bcids, u32 bcid_bytes, u32 block_size, u8 extra,
                                      const char* file_suffix, u32 control_value);
/* Peer hub: (user data, 0, the reply's result byte, 600) after a good reply, non-zero result
 * meaning no peers; (user data, -1, 0, 0) on failure. */
typedef int (*res_query_phub_handler)(void* user_data, s32 error, u32 result, u32 interval);
/* Partner tracker: as the peer hub, with the tracker cookie to send in the next query. */
typedef int (*res_query_tracker_handler)(void* user_data, s32 error, u32 result, u32 interval,
                                         u32 cookie);
/* BitTorrent hub: error 0, 8196 (unreadable reply or wrong sequence) or 8195 (retries
 * failed); result 0 nothing found; has_info 0 nothing more; value: the word after the level. */
typedef int (*res_query_bt_info_handler)(void* user_data, s32 error, u32 result, u32 has_info,
                                         u64 file_size, const u8* cid, const u8* gcid,
                                         u32 gcid_level, const u8* bcids, u32 bcid_bytes,
                                         u32 block_size, u32 value);
/* CDN manager: once per address, then once with is_end 1 (host null); after a failure
 * (8195 or 8193, user data, 255, 1). */
typedef int (*res_query_cdn_handler)(s32 error, void* user_data, u32 no_result, u32 is_end,
                                     const char* host, u16 port);
/* eMule hub: (0, reply packet, its length, user data) for a reply, decrypted; (-1, null, 0,
 * user data) after the retries failed. Called with user data 0 after a cancel. */
typedef int (*res_query_emule_handler)(s32 error, const char* packet, u32 length,
                                       void* user_data);

/* Sources found, handed to the task layer: a server (is_origin 0 from the hubs) and a peer
 * (peer id: 16 characters, not terminated; gcid null and file size all ones when the reply has
 * none; res_kind 1 peer hub, 3 partner CDN hub, 0 partner tracker). */
typedef int (*res_query_add_server_res_handler)(void* user_data, const char* url, u32 url_len,
                                                const char* ref_url, u32 ref_len, u32 is_origin,
                                                u32 res_type);
typedef int (*res_query_add_peer_res_handler)(void* user_data, const char* peer_id,
                                              const u8* gcid, u64 file_size, u8 capability,
                                              u32 ip, u16 tcp_port, u16 udp_port, u8 level,
                                              u8 res_kind);

/* ---- module ---- */

/* Reads the settings (res_query_setting.h) and makes the seven devices idle; starts the DHT
 * and KAD searches. */
int init_res_query_module(void);
/* Cancels every device's socket operations, drops the queued commands and stops the retry
 * timers; a command in flight is freed when its cancellation comes back (or by the forced
 * close once the loop has stopped). */
int uninit_res_query_module(void);
/* Once a second from the task manager: a command of the server hub, peer hub, tracker or
 * partner CDN hub that has been current for more than 50 s is cancelled (8197, then retried). */
int res_query_update_hub(void);
/* Any thread once the engine loop has stopped: forgets every device's socket without closing
 * it and frees what the stop left in flight. */
int force_close_res_query_module_res(void);

int res_query_register_add_resource_handler(res_query_add_server_res_handler server_handler,
                                            res_query_add_peer_res_handler peer_handler);

/* ---- queries (0 when the command was queued) ---- */

/* Command 2001 by content id. url_or_gcid: a URL text (at most 1024 characters) when by_gcid
 * is 0, else the 20-byte GCID. flag 0 adds bit 1 to the query type. 8194 without callback or
 * CID; -1 for a URL that is too long. */
int res_query_shub_by_cid(void* user_data, res_query_shub_handler callback, const u8* cid,
                          u64 file_size, u32 by_gcid, const void* url_or_gcid, u32 flag,
                          u32 count, u8 bonus, u32 query_times, u8 extra);
/* Command 2001 by URL: the URL (and the referrer) go out without user name and password. -1
 * when URL or referrer has 1024 characters or more. */
int res_query_shub_by_url(void* user_data, res_query_shub_handler callback, const char* url,
                          const char* ref_url, u32 flag, u32 count, u8 bonus, u32 query_times);
/* Command 59. */
int res_query_phub(void* user_data, res_query_phub_handler callback, const u8* cid,
                   const u8* gcid, u64 file_size, u8 count, u8 net_kind);
/* Command 22; cookie: the previous tracker answer's (0 at first). */
int res_query_tracker(void* user_data, res_query_tracker_handler callback, u32 cookie,
                      const u8* gcid, u64 file_size, u8 count, u32 unused, u32 four_bytes,
                      u16 last);
/* Command 4001; 8194 without callback or info hash. */
int res_query_bt_info(void* user_data, res_query_bt_info_handler callback, const u8* info_hash,
                      u32 file_index, u32 flag, u32 query_times);
/* The CDN manager's GET; 8194 without callback or GCID. */
int res_query_cdn_manager(u32 unused, const u8* gcid, u64 file_size,
                          res_query_cdn_handler callback, void* user_data);
/* A complete eMule-hub request (header text and packet, an ob_malloc block): only kind 5 is
 * taken; on success *request belongs to the queue and is cleared, on failure it is freed. */
int res_query_commit_request(u32 kind, u32 sequence, char** request, u32 length,
                             res_query_emule_handler callback, void* user_data);

/* Kinds 0 to 5 and 9: the caller's current command keeps going but its answer is dropped; its
 * queued commands are freed. Kinds 7 and 8: the caller's DHT or KAD search. 0 when something
 * of the caller's matched, else -1. Kind 6: the caller's tracker announces
 * (bt_tracker_cancel_query, res_query_bt_tracker.h). */
int res_query_cancel(void* user_data, u32 kind);

/* ---- DHT and KAD ---- */

/* A DHT search for the 20-byte info hash; found peers reach the DHT handler with user_data. */
int res_query_dht(void* user_data, const u8* info_hash);
/* A KAD search for the 16-byte file hash and its size. */
int res_query_kad(void* user_data, const u8* file_hash, u64 file_size);
int res_query_add_dht_nodes(void* task, struct list* nodes);
int res_query_add_kad_node(u32 ip, u16 port, u8 version);
int res_query_register_dht_res_handler(dht_res_handler handler);
int res_query_register_kad_res_handler(kad_res_handler handler);

#endif
