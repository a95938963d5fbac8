/* The hub commands, built field by field into complete requests: the HTTP header text and the
 * enciphered packet in one ob_malloc block, ready for a device's queue (docs/hub-packet.md has
 * the layouts).
 *
 * Every builder takes the next sequence number of its command (a counter per command from 0),
 * answers it in *seq and hands the block to the caller in *out (length *out_len). On failure
 * nothing is allocated and the counter still moves on.
 *
 * Threads: the engine thread (the counters are not locked). */
#ifndef RES_QUERY_RES_QUERY_CMD_BUILDER_H
#define RES_QUERY_RES_QUERY_CMD_BUILDER_H

#include "common/ob_define.h"

#define RQ_CMD_SHUB_QUERY 2001
#define RQ_CMD_SHUB_REPLY 2002
#define RQ_CMD_PHUB_QUERY 59
#define RQ_CMD_PHUB_REPLY 60
#define RQ_CMD_TRACKER_QUERY 22
#define RQ_CMD_TRACKER_REPLY 236
#define RQ_CMD_BT_INFO_QUERY 4001
#define RQ_CMD_BT_INFO_REPLY 4002
#define RQ_CMD_CDN_MANAGER_QUERY 5001
#define RQ_CMD_IGNORED_REPLY 1006

/* The text of a query by content id that has no origin: the loopback placeholder URL. */
#define RQ_PLACEHOLDER_URL "http://127.0.0.1"
#define RQ_MAX_QUERY_URL_LEN 1024

/* Command 2001. first: a URL text or the 20-byte GCID (query type bit 2); second and ref: the
 * second URL and the referrer; cid null for a query without one (bit 0 clear). */
struct rq_shub_query {
  u8 query_type;
  const char* first;
  u32 first_len;
  const u8* cid;
  u64 file_size;
  const char* second;
  u32 second_len;
  u32 count;
  u8 bonus;
  u32 query_times;
  u8 extra;
  const char* ref;
  u32 ref_len;
};
int rq_build_shub_query(const rq_shub_query* q, char** out, u32* out_len, u32* seq);

/* Command 59 (null ids go out as zeros). */
int rq_build_phub_query(const u8* cid, const u8* gcid, u64 file_size, u8 count, u8 net_kind,
                        char** out, u32* out_len, u32* seq);

/* Command 22. four_bytes: written as they stand (the caller's 0). */
int rq_build_tracker_query(u32 cookie, const u8* gcid, u64 file_size, u8 count, u32 four_bytes,
                           u16 last, char** out, u32* out_len, u32* seq);

/* Command 4001. */
int rq_build_bt_info_query(const u8* info_hash, u32 file_index, u32 query_times, u32 flag,
                           char** out, u32* out_len, u32* seq);

/* The CDN manager's GET for the 20-byte GCID (not enciphered; its own counter). */
int rq_build_cdn_manager_query(const u8* gcid, char** out, u32* out_len, u32* seq);

#endif
