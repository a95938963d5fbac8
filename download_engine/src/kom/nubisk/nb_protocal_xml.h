/* The cloud XML server's commands: task list, BitTorrent sub-file list, screenshot URLs and
 * play URLs, each an XML document after the declaration line, every line ending in CR LF and
 * the lines after the root line indented by two TABs (the Gcid lines excepted). Attribute
 * values from the session are escaped (& < > and "). The finished text is gzip-framed in place
 * when the action travels zipped.
 *
 * Builders write into body (room bytes) and give the length: -1 when it does not fit (the
 * screenshot command needs 64 bytes of room per GCID) or the gzip framing fails.
 *
 * Threads: no state; the callers own every buffer. */
#ifndef KOM_NUBISK_NB_PROTOCAL_XML_H
#define KOM_NUBISK_NB_PROTOCAL_XML_H

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"

/* What the user element of every command says. */
struct nb_xml_session {
  u64 user_id;
  const char* name;    /* the account name when it is not a number */
  const char* new_no;  /* the account name when it is a number */
  s32 vip_level;
  s32 net;             /* 0 */
  u32 local_ip;
  s32 from;            /* 2 */
  s32 section_type;
};

s32 nb_build_req_task_ls(const nb_xml_session* s, const t_enb_task_list_req* req, u32 zipped, char* body, u32 room, u32* length);
s32 nb_build_req_bt_task_ls(const nb_xml_session* s, const t_enb_bt_file_list_req* req, u32 zipped, char* body, u32 room,
                            u32* length);
/* gcids: count GCIDs of 20 bytes, sent as 40 upper-case hexadecimal digits. */
s32 nb_build_req_screenshot(const nb_xml_session* s, const u8* gcids, u32 count, u32 zipped, char* body, u32 room, u32* length);
s32 nb_build_req_vod_url(const nb_xml_session* s, const t_enb_vod_url_req* req, u32 zipped, char* body, u32 room, u32* length);
/* Gzip-frames the body in place when zipped is set. */
s32 nb_build_req_zip_and_aes(char* body, u32 room, u32* length, u32 zipped);

/* The suffix of an XML reply's file type code (1 to 23), empty for any other; at most 15
 * characters into suffix (16 bytes). */
void nb_pt_file_type_to_file_suffix(u32 code, char* suffix);

#endif
