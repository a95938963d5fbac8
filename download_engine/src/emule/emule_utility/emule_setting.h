/* The eMule module's settings, read from the engine settings store each time they are asked
 * for (a key that is absent is recorded with its default):
 *   "emule.enable_emule_download" 1, "emule.nickname" "[CHN]tolvear", "emule.userid" "",
 *   "emule.enable_p2sp" 1, "emule.enable_server" 1, "emule.enable_obfuscation" 0,
 *   "emule.enable_source_exchange" 1, "emule.enable_kad" 1, "emule.enable_brevand_tag" 0,
 *   "emule.server_ip" "", "emule.server_port" 0, "emule.udp_socket_port" 4661.
 * Any thread that may read the settings store. */
#ifndef EMULE_EMULE_UTILITY_EMULE_SETTING_H
#define EMULE_EMULE_UTILITY_EMULE_SETTING_H

#include "common/ob_define.h"

#define EMULE_NICKNAME_MAX 63
#define EMULE_DEFAULT_UDP_PORT 4661

s32 emule_enable_emule_download(void);
s32 emule_enable_p2sp(void);
s32 emule_enable_server(void);
s32 emule_enable_obfuscation(void);
s32 emule_enable_source_exchange(void);
s32 emule_enable_kad(void);
s32 emule_enable_brevand_tag(void);
/* The nickname, cut to 63 bytes (at a character boundary), into a buffer of at least 64. */
void emule_get_nickname(char* buffer);
/* 1 with the designated server's address (network order) and port when both settings are set
 * and the address is a dotted IPv4 of at most 15 characters; else 0. */
s32 emule_designate_server(u32* ip, u16* port);

#endif
