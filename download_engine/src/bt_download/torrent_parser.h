/* The torrent parser as the engine core calls it (the bencode codec has its own header,
 * bt_download/torrent_parser/bencode.h).
 *
 * Not in this build: the parser's look-ups answer -1 (file records 15364), counts and sizes
 * answer 0. tp_set_default_switch_mode works: it checks the mode and stores it as
 * "bt.encoding_switch_mode". Engine thread only. */
#ifndef BT_DOWNLOAD_TORRENT_PARSER_H
#define BT_DOWNLOAD_TORRENT_PARSER_H

#include "bt_download/bt_define.h"

#define TP_MAX_SWITCH_MODE 5

/* Modes 0 to 5, else 15368. */
int tp_set_default_switch_mode(u32 mode);
int tp_get_file_info_hash(struct torrent_parser* torrent, u8** info_hash);
int tp_get_seed_title_name(struct torrent_parser* torrent, char** title);
u32 tp_get_seed_file_num(struct torrent_parser* torrent);
u64 tp_get_file_total_size(struct torrent_parser* torrent);
u32 tp_get_piece_size(struct torrent_parser* torrent);
/* 15364 when the index is out of range. */
int tp_get_file_info(struct torrent_parser* torrent, u32 file_index,
                     struct torrent_file_info** out);

#endif
