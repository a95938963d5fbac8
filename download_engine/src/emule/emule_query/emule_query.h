/* The query to the service's eMule hub (command 5001): what the hub knows of an eD2k file, its
 * AICH hash, its part-hash set, its CID and its GCID.
 *
 * The request is a hub packet (res_query_packet.h: header of u32 version 54, u32 sequence 0,
 * u32 length; the body enciphered) sent as the body of a POST through the hub query module's
 * eMule hub (kind 5). Body: u32 0, u16 0, u16 5001, the peer id and the file hash each as
 * u32 16 and 16 bytes, u64 size, u32 1, an empty block (u32 0), u32 0. Answer (deciphered):
 * header, u32 and u16 reserved, u16 command, u8 result (0: unknown file, nothing follows),
 * u32 has information (0: nothing follows), the AICH hash (u32 20 and 20 bytes), the part-hash
 * set (u32 n and n bytes), CID and GCID (u32 20 and 20 bytes each), three u32 dropped.
 *
 * The task's hub-query state: 1 while the query runs, 2 answered with the file, 3 ended without
 * it (a transport failure, an answer that cannot be read, or a file the hub does not know; the
 * task's 60-second timer asks again). The answer reaches the task and its data manager through
 * emule_query_hooks (the eMule task fills them in).
 *
 * Threads: engine thread only. */
#ifndef EMULE_EMULE_QUERY_EMULE_QUERY_H
#define EMULE_EMULE_QUERY_EMULE_QUERY_H

#include "common/ob_define.h"

struct download_task;
struct emule_data_manager;

#define EMULE_HUB_COMMAND 5001
#define EMULE_HUB_ID_LENGTH 20

enum emule_query_state {
  EMULE_QUERY_RUNNING = 1,
  EMULE_QUERY_ANSWERED = 2,
  EMULE_QUERY_ENDED = 3
};

struct emule_hub_answer {
  u8 _result;
  u32 _has_info;
  u8 _aich[EMULE_HUB_ID_LENGTH];
  const u8* _part_hash; /* inside the answer */
  u32 _part_hash_len;
  u8 _cid[EMULE_HUB_ID_LENGTH];
  u8 _gcid[EMULE_HUB_ID_LENGTH];
};

struct emule_query_hooks {
  void (*set_state)(struct download_task* task, s32 state);
  /* The hub does not know the file: it is reported to the hub once it completes. */
  void (*hub_unaware)(struct download_task* task);
  void (*cid_info)(struct download_task* task, const u8* cid, const u8* gcid);
  struct emule_data_manager* (*data_manager)(struct download_task* task);
};
void emule_query_set_hooks(const struct emule_query_hooks* hooks);

/* The plain packet (header and body, before encryption). */
int emule_query_build_packet(const u8 peer_id[16], const u8 file_hash[16], u64 size, char* out, u32* length);
/* The whole request (POST header and enciphered packet) in an ob_malloc block. */
int emule_query_build_request(const u8 file_hash[16], u64 size, char** request, u32* length);
/* Reads a deciphered answer: 0; 1424 when it is cut short; -1 for a hash or id whose length is
 * not 20. Nothing past result 0 or has-information 0 is read. */
int emule_query_parse_answer(const char* packet, u32 length, struct emule_hub_answer* out);

/* Builds and queues the query; the state becomes 1, or 3 when it cannot be queued. */
int emule_query_emule_info(struct download_task* task, const u8 file_hash[16], u64 size);
/* The hub query module's answer (user data: the task). */
int emule_notify_query_emule_info_result(s32 error, const char* packet, u32 length, void* user_data);

#endif
