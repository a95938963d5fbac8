/* The local eD2k client: one per engine, set up by the module's start.
 *
 * Its user hash comes from "emule.userid" (base64 of 16 bytes); without one, or when the stored
 * text is not the base64 of exactly 16 bytes, 16 random bytes with byte 5 = 14 and byte 14 = 111
 * (the marks of this kind of client) are drawn and stored back. The hash is an identity that
 * peers and servers see, not a secret.
 *
 * Hello tags, u32 unless said otherwise (the list keeps them in name order):
 *   0x01 nickname (string), 0x11 60, 0xD2 the engine's peer id (string, only with
 *   "emule.enable_brevand_tag"), 0x55 "VeryCD 090304" (string), 0xFB 0xC000, 0xF9 the UDP port,
 *   0xFA 0x24024201, 0xFE 0x10.
 *
 * Engine thread only; the tag pool must be up. */
#ifndef EMULE_EMULE_UTILITY_EMULE_LOCAL_PEER_H
#define EMULE_EMULE_UTILITY_EMULE_LOCAL_PEER_H

#include "common/ob_define.h"
#include "emule/emule_utility/emule_tag.h"

#define EMULE_USER_HASH_SIZE 16
/* Client ids below this are low ids (the client cannot be reached directly). */
#define EMULE_LOW_ID_LIMIT 16777216u
#define EMULE_MOD_VERSION "VeryCD 090304"
#define EMULE_OPTION_WORD_1 0x24024201u
#define EMULE_OPTION_WORD_2 0x10u

struct emule_local_peer {
  u32 _client_id;
  u8 _user_hash[EMULE_USER_HASH_SIZE];
  u16 _tcp_port; /* always 0: eD2k connections are not accepted */
  u16 _udp_port;
  struct emule_tag_list _hello_tags;
};

struct emule_local_peer* emule_get_local_peer(void);
/* Client id 0, the user hash, TCP port 0, the UDP port and the hello tags. 0, or a tag's or
 * the settings store's error (the tags made so far are released). */
int emule_local_peer_init(u16 udp_port);
/* Releases the hello tags. */
int emule_local_peer_uninit(void);
/* Adds a fresh copy of the hello tags (the UDP port given to the init) to an empty list, for a
 * hello that frees its tags once sent; the tags made so far stay in the list on an error. */
int emule_local_peer_add_hello_tags(struct emule_tag_list* list);

/* A user hash by its bytes 5 and 14: 0 (14, 111), 52 (13, 110), 10 (77, 76), else 54. */
s32 emule_get_user_id_type(const u8* user_hash);

#endif
