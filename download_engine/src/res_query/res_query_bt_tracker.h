/* The BitTorrent HTTP tracker client: announces of BitTorrent tasks, one at a time in arrival
 * order over an HTTP pipe driven through a pipe function table of its own, whose bencoded
 * replies hand every peer to the add-BitTorrent-peer handler.
 *
 * A repeating 1000 ms timer runs while announces are current or queued: a tick without a
 * current announce starts the queue's head; a tick that finds the current one read (a reply
 * with peers) or failed (a failed pipe, an unreadable reply, "failure reason", no "peers")
 * calls its owner back (0 or -1) and starts the next one.
 *
 * Threads: the engine thread only. Ownership: the URL and info hash are copied; the owner is
 * only handed back. Failure: a refused announce answers -1 and gets no callback; a taken one
 * gets exactly one answer unless its owner cancels it (bt_tracker_cancel_query, kind 6 of
 * res_query_cancel). */
#ifndef RES_QUERY_RES_QUERY_BT_TRACKER_H
#define RES_QUERY_RES_QUERY_BT_TRACKER_H

#include "common/ob_define.h"

#define BT_TRACKER_URL_FIELD 1024
#define BT_TRACKER_TICK_MS 1000
#define BT_TRACKER_LEFT "289742100"
#define BT_TRACKER_NUMWANT 200

/* result: 0 a reply was read, -1 the announce failed, or the error of its start. */
typedef int (*res_query_bt_tracker_handler)(void* owner, s32 result);
/* A peer found: IPv4 address in network order, port in host order. */
typedef int (*res_query_add_bt_res_handler)(void* owner, u32 ip, u16 port);

/* Creates the empty queue and fills the function table and pipe interface. */
int init_bt_tracker(void);
/* Frees every queued announce and the current one, stops the timer; no callback. The current
 * one's pipe and resource are forgotten (the HTTP pipe module, stopped before, took them). */
int uninit_bt_tracker(void);

/* -1 without callback or URL, or for a URL of 1024 characters or more; 0 when queued. */
int res_query_bt_tracker(void* owner, res_query_bt_tracker_handler callback, const char* url,
                         const u8* info_hash);
/* 1 when the current announce or a queued one belongs to the owner. */
int res_query_bt_tracker_exist(void* owner);
/* Drops the owner's announces without callback; 0 when one matched, else -1. */
int bt_tracker_cancel_query(void* owner);
int res_query_register_add_bt_res_handler(res_query_add_bt_res_handler handler);

/* For checks: -1 without a current announce, else its state (0 running, 1 a reply was read,
 * 2 failed; a failed pipe counts as 2). */
int bt_tracker_current_state(void);

/* The announce request for a URL (its URL object's path as written and host); 0, -1 for a URL
 * that does not parse, 1424 when it does not fit. */
int bt_tracker_build_announce(const char* url, const u8* info_hash, char* buffer, u32 size,
                              u32* out_len);

#endif
