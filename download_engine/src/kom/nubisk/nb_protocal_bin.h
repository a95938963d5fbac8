/* The cloud command server's binary commands and their replies.
 *
 * A packet is a 12-byte little-endian head (u32 version 10, u32 sequence, u32 length of what
 * follows after encryption) and a body enciphered as the hub's packets are (AES-128 ECB with
 * PKCS#7 padding under the MD5 of the packet's first 8 bytes). The plain body opens with u32
 * product flag 0x10000000, u16 0 and u16 command; texts and byte blocks are a u32 length and
 * their bytes; one-byte fields are signed.
 *
 * Builders write the whole packet into out (room bytes, which must hold the 16 bytes of
 * padding too) and give its enciphered length; -1 when it does not fit. Readers decipher the
 * reply in place first (-1 for a length that is not 12 more than a multiple of 16, bad
 * padding, a reply longer than the 16 KiB receive buffer or shorter than its fields) and answer
 * the reply's own nonzero result codes unchanged.
 *
 * Threads: no state; the callers own every buffer. */
#ifndef KOM_NUBISK_NB_PROTOCAL_BIN_H
#define KOM_NUBISK_NB_PROTOCAL_BIN_H

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"

#define NB_PROTOCOL_VERSION 10
#define NB_PRODUCT_FLAG 0x10000000u
#define NB_HEAD_LEN 20
#define NB_BUFFER_SIZE 16384

enum nb_command {
  NB_CMD_DELETE = 10,
  NB_CMD_CREATE = 12,
  NB_CMD_BT_CREATE = 13,
  NB_CMD_USER_INFO = 16,
  NB_CMD_RENEW = 20
};

/* What every binary command carries of the session. */
struct nb_cmd_session {
  u32 sequence;
  u64 user_id;
  s32 vip_level;
  const u8* jumpkey;
  u32 jumpkey_len;
};

/* The 20 leading bytes: version, sequence, length, product flag, u16, command. -1 when the
 * buffer is shorter. */
struct nb_pt_header {
  u32 version;
  u32 sequence;
  u32 length;
  u32 product_flag;
  u16 reserved;
  u16 command;
};
s32 nb_pt_set_header(char* buffer, u32 size, const nb_pt_header* header);
s32 nb_pt_get_header(const char* buffer, u32 size, nb_pt_header* header);

/* Enciphers a built packet in place (*length: plain in, enciphered out). */
s32 nb_aes_encrypt(char* packet, u32* length);
/* Deciphers a reply in place (*length: received in, plain out). */
s32 nb_aes_decrypt(char* packet, u32* length);

s32 nb_build_req_commit_task(const nb_cmd_session* s, const t_enb_create_task_req* req, char* out, u32 room, u32* length);
/* BitTorrent create from a seed file (read in UTF-8; the parser's error) or else a magnet link
 * (the link parser's error; neither: 102440): 102409 when a cached BitTorrent task has the same
 * info hash; the title is the request's or the seed's or link's name. A seed of size 0 gives
 * 102441, indexes more than the seed's files or given as null 1624; a seed that with 8 bytes
 * and 4 per file of it does not fit the room left (the 16 bytes of padding kept) goes as a
 * block of length 0, a short read gives 102414; indexes that do not fit 102411. Without given
 * indexes a seed chooses every file above 5,120 bytes not named "_____padding_file..." (none:
 * 102440) and a magnet link sends 0 to 1,499, or a quarter of the room when little is left. */
s32 nb_build_bt_req_commit_task(const nb_cmd_session* s, const t_enb_create_bt_task_req* req, char* out, u32 room,
                                u32* length);
s32 nb_build_req_delete_task(const nb_cmd_session* s, u64 task_id, char* out, u32 room, u32* length);
s32 nb_build_req_delay_task(const nb_cmd_session* s, u64 task_id, char* out, u32 room, u32* length);
s32 nb_build_req_get_user_info_task(const nb_cmd_session* s, char* out, u32 room, u32* length);

/* The create reply into the completion's value slots, the task id and the mapped status. */
s32 nb_parse_resp_commit_task(char* reply, u32 length, t_enb_create_task_resp* resp);
/* The BitTorrent create reply: the spaces, values and task id, the status and progress worked
 * out from the sub-tasks. Its reply may be longer than the receive buffer. */
s32 nb_parse_bt_resp_commit_task(char* reply, u32 length, t_enb_create_task_resp* resp);
/* The delete reply: its third u32 is the outcome. */
s32 nb_parse_resp_delete_task(char* reply, u32 length);
/* The renew reply: the days the cloud keeps the task. */
s32 nb_parse_resp_delay_task(char* reply, u32 length, u32* left_days);
/* The cloud user information: the user's total and available space. */
s32 nb_parse_resp_get_user_info_task(char* reply, u32 length, u64* total_space, u64* available_space);

/* The cloud's task status as the records keep it: 0 and 1 stay, 2 becomes 3 (finished), 5
 * becomes 2, anything else 4 (failed). */
u32 nb_map_task_status(u32 status);
/* The BitTorrent create summary over count sub-tasks' statuses and progresses. */
void nb_bt_sub_task_summary(const u32* statuses, const u32* progresses, u32 count, u32* status, u32* progress);

#endif
