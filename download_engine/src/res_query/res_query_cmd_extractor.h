/* The readers of the hub replies: each takes a deciphered packet apart into a record whose
 * texts and ids point into the packet (docs/hub-packet.md has the layouts).
 *
 * A reader never reads past the packet's end and never allocates beyond its record; lengths
 * read from the packet are checked against the bytes that remain. The entries that a reply
 * lists are kept in the order they came, up to the first one that cannot be read: a reader that
 * fails answers 8193 (8196 for the BitTorrent reply) and leaves in the record the entries read
 * before the failure, which the handler still hands on, as a reply read in one pass would.
 *
 * Threads: any; no state. */
#ifndef RES_QUERY_RES_QUERY_CMD_EXTRACTOR_H
#define RES_QUERY_RES_QUERY_CMD_EXTRACTOR_H

#include <vector>

#include "common/ob_define.h"

struct rq_server_entry {
  const char* url;
  u32 url_len;
  const char* ref;
  u32 ref_len;
  u8 res_type;       /* 106: a CDN server */
  bool has_nul;      /* the URL holds a NUL before its stated length: skipped */
};

struct rq_shub_reply {
  u32 seq;
  u8 result;  /* 0: nothing found */
  u64 file_size;
  const u8* cid;   /* null when the reply has none */
  const u8* gcid;
  u32 block_size;
  u32 gcid_level;
  const u8* bcids;
  u32 bcid_bytes;
  u32 control_value; /* the second of the five words */
  u8 extra;          /* the second of the five bytes */
  char suffix[16];
  std::vector<rq_server_entry> entries;
};
int rq_extract_shub_reply(const char* packet, u32 length, rq_shub_reply* out);

struct rq_peer_entry {
  const char* peer_id; /* 16 characters */
  u32 ip;              /* as it stands (network order) */
  u16 tcp_port;
  u16 udp_port;
  u8 level;
  u8 capability;       /* the low byte */
};

/* Reply 60 of the peer hub. */
struct rq_phub_reply {
  u32 seq;
  u8 result;  /* non-zero: no peers */
  const u8* cid;
  u64 file_size;
  const u8* gcid;
  std::vector<rq_peer_entry> entries;
};
int rq_extract_phub_reply(const char* packet, u32 length, rq_phub_reply* out);

/* Reply 236 of the partner tracker. */
struct rq_tracker_reply {
  u32 seq;
  u8 result;
  u32 cookie;
  std::vector<rq_peer_entry> entries;
};
int rq_extract_tracker_reply(const char* packet, u32 length, rq_tracker_reply* out);

/* Reply 4002 of the BitTorrent hub (8196 when it cannot be read). */
struct rq_bt_info_reply {
  u32 seq;
  u8 result;  /* 0: nothing found */
  u32 has_info;
  u64 file_size;
  const u8* cid;
  const u8* gcid;
  u32 block_size;
  u32 gcid_level;
  u32 value;
  const u8* bcids;
  u32 bcid_bytes;
};
int rq_extract_bt_info_reply(const char* packet, u32 length, rq_bt_info_reply* out);

/* The command id of a reply: the u16 at offset 18 for the server hub and the BitTorrent hub,
 * the u8 at offset 12 for the others. -1 when the packet is too short. */
int rq_reply_command_id(const char* packet, u32 length, u32 hub_kind, u32* command);

/* The CDN manager's text (terminated): 1 when it holds both "<script>" and "</script>", else
 * 0. */
int rq_cdn_reply_complete(const char* text);
struct rq_cdn_entry {
  char host[129];
  u16 port;
};
/* The {ip:"address",port:number} entries between the script markers, in order. */
void rq_extract_cdn_reply(const char* text, std::vector<rq_cdn_entry>* out);

#endif
