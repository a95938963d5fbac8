/* The statistics commands, built field by field from the values that the reports gather
 * (docs/statistics-reports.md has the layouts).
 *
 * Classic commands (3009, 3011, 2005, 4003, 4007, 4011, 5003, 5005) are hub packets: version 54,
 * the reporter's sequence, u32 0, u16 0, u16 command id, the fields, enciphered with
 * aes_encrypt. Embedded commands (2101 ... 5107, 9103, and the user-action upload 9101) are plain
 * packets of version 1000 with one record, packaged with gzip from offset 20 when that is
 * shorter. Every request begins with the report header (POST in absolute form to the device,
 * Content-Length, Content-Type, Connection; no Host line).
 *
 * Each builder computes its plain length from the layout, and fails when the fields do not
 * fill it exactly (16385, 16386, 16387, 16407 classic; 16411 embedded). On success *out is an
 * ob_malloc block (the whole request, *out_len bytes) and *seq the packet's sequence.
 *
 * Threads: the engine thread (the sequence counter is not locked). */
#ifndef REPORTER_REPORTER_CMD_BUILDER_H
#define REPORTER_REPORTER_CMD_BUILDER_H

#include "common/ob_define.h"

#define RP_CMD_DW_STAT 3009
#define RP_CMD_DW_FAIL 3011
#define RP_CMD_INSERTSRES 2005
#define RP_CMD_BT_INSERT_RES 4003
#define RP_CMD_BT_DOWNLOAD_STAT 4007
#define RP_CMD_BT_TASK_DOWNLOAD_STAT 4011
#define RP_CMD_EMULE_INSERTSRES 5003
#define RP_CMD_EMULE_DL 5005
#define RP_CMD_EMB_P2SP_STAT 2101
#define RP_CMD_EMB_BT_TASK_STAT 2103
#define RP_CMD_EMB_BT_FILE_STAT 2105
#define RP_CMD_EMB_P2SP_FAIL 2107
#define RP_CMD_EMB_BT_FILE_FAIL 2109
#define RP_CMD_EMB_P2SP_STOP 5101
#define RP_CMD_EMB_BT_STOP 5103
#define RP_CMD_EMB_BT_FILE_STOP 5105
#define RP_CMD_EMB_EMULE_STOP 5107
#define RP_CMD_USER_ACTION 9101
#define RP_CMD_MOBILE_NETWORK 9103
#define RP_CMD_EMB_ONLINE_PEER_STAT 3101 /* answered as 3102 */
#define RP_CMD_ONLINE_PEER_REPLY 4102    /* a reply that sets the report interval */

#define RP_EMB_VERSION 1000
#define RP_DM_REPORT_WORDS 17
#define RP_CM_REPORT_WORDS 22
#define RP_HUB_COUNTER_WORDS 15
#define RP_STOP_WORDS 17

/* A block's bytes (none: p null or n 0). */
struct rp_block {
  const void* p;
  u32 n;
};

/* What every command carries about this peer. */
struct rp_local {
  char peer_id[17];
  char version[64];
  char partner_id[17];
  u32 local_ip; /* network order */
  u32 product_flag;
  u32 net_type;
  u32 now;      /* seconds */
};
/* The peer id's error (the others cannot fail). */
int rp_local_values(struct rp_local* out);

/* A P2SP task's figures. Ids are null when the task does not have them (valid). */
struct rp_p2sp_values {
  struct rp_local local;
  u32 creation_kind;  /* 0 new by URL, 1 continued by URL, 2 by content id, 3 continued by CID */
  u32 cdn_mode;
  const u8* cid;
  const u8* gcid;      /* the calculated one, else the hub's */
  const u8* hub_gcid;  /* the hub's */
  u64 file_size;
  u32 block_size;
  const u8* bcids;
  u32 bcid_count;
  const char* suffix;
  const char* final_name;
  const char* origin_url; /* without user name and password */
  const char* ref_url;
  u32 origin_has_user;
  u64 server_bytes, peer_bytes, cdn_bytes;
  u32 start_time, last_running_time; /* seconds */
  u32 per_run[8];     /* the base task's per-run report values 1 to 8 */
  u32 p2sp_value[3];  /* the P2SP task's report values 1 to 3 */
  u32 report_level;
  u32 failure_code;
  u32 percent;
  u32 flags;          /* 3009's flags word */
  u32 result;         /* 5101: 0 running, 1 success or finishing, 2 failed */
  const u64* dm_report;      /* 17 */
  const u32* cm_report;      /* 22 */
  const u32* hub_counters;   /* 15 */
  const u32* stop_record;    /* 17 */
  s32 file_type;
  /* room for what the pointers above may point to */
  u8 cid_buf[20];
  u8 gcid_buf[20];
  u8 hub_gcid_buf[20];
  char origin_buf[1024];
  u32 hub_counter_buf[15];
};

/* A BitTorrent task's and one sub-file's figures. */
struct rp_bt_values {
  struct rp_local local;
  const u8* info_hash;
  const char* title;
  u32 file_num;
  u64 total_size;
  u32 piece_size;
  u32 duration;
  u32 per_run7;
  u32 vod_mode;
  u64 server_bytes, peer_bytes, cdn_bytes; /* the task's */
  u32 result, failure_code, percent;       /* the task's (5103) */
  /* the sub-file */
  u32 file_index;
  u64 sub_size;
  u64 sub_offset;
  const char* sub_name;
  const u8* cid;
  const u8* gcid;
  u32 block_size;
  const u8* bcids;
  u32 bcid_count;
  u32 download_time;
  u64 sub_server_bytes, sub_peer_bytes, sub_cdn_bytes;
  u32 sub_result, sub_error, sub_percent;
  u32 stop_flag;
  const u64* sub_report;     /* 17 */
  const u32* cm_report;      /* 22 */
  const u32* hub_counters;   /* 15 */
  const u32* stop_record;    /* 17 */
  /* room for what the pointers above may point to */
  u8 cid_buf[20];
  u8 gcid_buf[20];
  u32 hub_counter_buf[15];
};

/* An eMule task's figures. */
struct rp_emule_values {
  struct rp_local local;
  const u8* file_id;  /* 16 */
  u64 file_size;
  const char* file_name;
  struct rp_block aich;
  struct rp_block part_hashes;
  const u8* cid;
  const u8* gcid;
  u32 block_size;
  const u8* bcids;
  u32 bcid_count;
  u64 emule_bytes, server_bytes, peer_bytes, cdn_bytes;
  u32 duration;
  u32 own_flag;
  u32 result, failure_code, percent;
  const u64* report;         /* 17 */
  const u32* cm_report;      /* 22 */
  const u32* hub_counters;   /* 15 */
  const u32* stop_record;    /* 17 */
};

/* The reporter's sequence: one counter for all its packets, from 0. */
u32 reporter_get_seq(void);

int reporter_build_report_dw_stat_cmd(const struct rp_p2sp_values* v, char** out, u32* out_len, u32* seq);
int reporter_build_report_dw_fail_cmd(const struct rp_p2sp_values* v, char** out, u32* out_len, u32* seq);
int reporter_build_report_insertsres_cmd(const struct rp_p2sp_values* v, char** out, u32* out_len, u32* seq);
int reporter_build_report_bt_insert_res_cmd(const struct rp_bt_values* v, char** out, u32* out_len, u32* seq);
int reporter_build_report_bt_download_stat_cmd(const struct rp_bt_values* v, char** out, u32* out_len, u32* seq);
int reporter_build_report_bt_task_download_stat_cmd(const struct rp_bt_values* v, char** out, u32* out_len, u32* seq);
int reporter_build_emule_report_insertsres_cmd(const struct rp_emule_values* v, char** out, u32* out_len, u32* seq);
int reporter_build_report_emule_dl_cmd(const struct rp_emule_values* v, char** out, u32* out_len, u32* seq);

int emb_reporter_build_common_task_download_stat_cmd(const struct rp_p2sp_values* v, char** out, u32* out_len, u32* seq);
int emb_reporter_build_common_task_download_fail_cmd(const struct rp_p2sp_values* v, char** out, u32* out_len, u32* seq);
int emb_reporter_build_common_stop_task_cmd(const struct rp_p2sp_values* v, char** out, u32* out_len, u32* seq);
int emb_reporter_build_bt_task_download_stat_cmd(const struct rp_bt_values* v, char** out, u32* out_len, u32* seq);
int emb_reporter_build_bt_file_download_stat_cmd(const struct rp_bt_values* v, char** out, u32* out_len, u32* seq);
int emb_reporter_build_bt_file_download_fail_cmd(const struct rp_bt_values* v, char** out, u32* out_len, u32* seq);
int emb_reporter_build_bt_stop_task_cmd(const struct rp_bt_values* v, char** out, u32* out_len, u32* seq);
int emb_reporter_build_bt_stop_file_cmd(const struct rp_bt_values* v, char** out, u32* out_len, u32* seq);
int emb_reporter_build_emule_stop_task_cmd(const struct rp_emule_values* v, char** out, u32* out_len, u32* seq);
int reporter_build_mobile_network_cmd(const struct rp_local* v, char** out, u32* out_len, u32* seq);

/* Packages an embedded packet of len bytes in packet (room for at least len bytes more): the
 * part from offset 20 is replaced by its gzip form when that is shorter (length at 8 =
 * compressed + 8, flag at 16 = 1); then the report header for device 5 goes in front. The
 * request as for the builders. */
int emb_reporter_package_stat_cmd(const char* packet, u32 len, char** out, u32* out_len);

/* "POST http://host:port/ HTTP/1.1", "Content-Length", "Content-Type:
 * application/octet-stream", "Connection: Close" and the empty line, for device 1 to 5. */
int build_report_http_header(char* buffer, u32* size, u32 content_length, u32 device);

#endif
