// The torrent parser of a build without BitTorrent download.
#include "bt_download/torrent_parser.h"

#include "common/ob_settings.h"

int tp_set_default_switch_mode(u32 mode) {
  if (mode > TP_MAX_SWITCH_MODE) return BT_ERR_SWITCH_MODE;
  settings_set_int_item("bt.encoding_switch_mode", static_cast<s32>(mode));
  return SUCCESS;
}

int tp_get_file_info_hash(torrent_parser* /*torrent*/, u8** /*info_hash*/) { return -1; }

int tp_get_seed_title_name(torrent_parser* /*torrent*/, char** /*title*/) { return -1; }

u32 tp_get_seed_file_num(torrent_parser* /*torrent*/) { return 0; }

u64 tp_get_file_total_size(torrent_parser* /*torrent*/) { return 0; }

u32 tp_get_piece_size(torrent_parser* /*torrent*/) { return 0; }

int tp_get_file_info(torrent_parser* /*torrent*/, u32 /*file_index*/,
                     torrent_file_info** /*out*/) {
  return BT_ERR_FILE_INDEX;
}
