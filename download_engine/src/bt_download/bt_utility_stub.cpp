// BitTorrent helpers of a build without BitTorrent download.
#include "bt_download/bt_utility.h"

int bt_get_local_peerid(char* /*buffer*/, u32 /*room*/) { return -1; }

int bt_escape_string(const u8* /*bytes*/, s32 /*count*/, char* /*out*/, u32* /*room*/) {
  return -1;
}
