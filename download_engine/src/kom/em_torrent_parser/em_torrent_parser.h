/* The service's torrent seed parser: a seed file's title, info hash, total size and file list,
 * with its texts in the code page the caller asks for.
 *
 * The file is streamed twice through a 1024-byte buffer by the service's bencode reader: a
 * first pass finds the seed's code page, the title and how many file records may come; the
 * second hashes the "info" value and turns each file entry into a compact record as it is read.
 *
 * Switch modes: 0 the texts as stored, 1 GBK, 2 UTF-8, 3 Big5, 4 only the ".utf-8" keys as
 * stored (15375 without them), 5 the default (em_tp_set_default_switch_mode; 1 after the module
 * starts); above 5 is 15368. Seed code pages: 0 GBK, 1 UTF-8, 2 Big5.
 *
 * Every failure frees what the call built and hands back nothing. Until the module is started
 * every parse answers 15407.
 *
 * Threads: the service thread. */
#ifndef KOM_EM_TORRENT_PARSER_EM_TORRENT_PARSER_H
#define KOM_EM_TORRENT_PARSER_EM_TORRENT_PARSER_H

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"

#define EM_TP_GBK 0
#define EM_TP_UTF8 1
#define EM_TP_BIG5 2
#define EM_TP_DEFAULT_MODE 5
#define EM_TP_NAME_ROOM 504
#define EM_TP_DIR_ROOM 512
#define EM_TP_READ_BUFFER 1024

s32 em_init_tp_module(void);
s32 em_uninit_tp_module(void);
/* 15368 above 5. */
s32 em_tp_set_default_switch_mode(s32 mode);

/* The caller checks that the path is not empty, below 1016 bytes and exists. */
s32 em_tp_get_seed_info(const char* path, s32 mode, t_kom_seed_info** out);
/* Null is accepted. */
s32 em_tp_release_seed_info(t_kom_seed_info* info);

/* Converts text (length bytes) from one seed code page to another into buffer (size bytes;
 * zero-terminated, *out_len the bytes without the terminator). Equal pages copy, cut to
 * size - 1; GBK to Big5 (15370) and Big5 to GBK (15373) are not supported; a failed conversion
 * answers its code (15369, 15371, 15372, 15374). */
s32 em_tp_get_encoding_str(const char* text, u32 length, u32 from, u32 to, char* buffer,
                           u32 size, u32* out_len);

/* The service's handlers (kom_call_para.h records). */
s32 em_get_torrent_seed_info(void* para);
s32 em_release_torrent_seed_info(void* para);

#endif
