// BitTorrent peers of a build without BitTorrent download.
#include "bt_download/bt_data_pipe.h"

#include "connect_manager/resource.h"
#include "p2p_data_pipe/peer_hash.h"

// Satisfies the BitTorrent resource and pipe interface without ever making a peer or a pipe. Both
// create calls null the output and return -1, so callers must take that path; the remaining pipe
// calls, apart from the failing open, answer success or zero whatever they are given. Only the
// peer hash does real work.
int bt_resource_create(resource** out, u32 /*ip*/, u16 /*port*/) {
  if (out != nullptr) *out = nullptr;
  return -1;
}

int bt_resource_destroy(resource** res) {
  // A resource of another kind is refused with its pointer untouched; otherwise just the caller's
  // pointer is cleared.
  if (res == nullptr || *res == nullptr || get_resource_type(*res) != BT_RESOURCE_TYPE) return -1;
  *res = nullptr;
  return SUCCESS;
}

u32 bt_get_peer_hash_value(u32 ip, u16 port, const u8* peer_id, u32* out) {
  u32 h = 0;
  for (u32 i = 0; i < BT_PEER_ID_LEN; ++i) h = peer_hash_mix(h, peer_id[i]);
  // Address and port are mixed as their bytes lie in memory, after the peer id; changing this
  // order changes the key.
  h = peer_hash_mix_signed(h, reinterpret_cast<const u8*>(&ip), sizeof(ip));
  h = peer_hash_key(peer_hash_mix_signed(h, reinterpret_cast<const u8*>(&port), sizeof(port)));
  if (out != nullptr) *out = h;
  return h;
}

int bt_pipe_create(bt_data_manager* /*bdm*/, resource* /*res*/, data_pipe** out) {
  if (out != nullptr) *out = nullptr;
  return -1;
}

int bt_pipe_open(data_pipe* /*pipe*/) { return -1; }

int bt_pipe_close(data_pipe* /*pipe*/) { return SUCCESS; }

int bt_pipe_get_speed(data_pipe* /*pipe*/) { return SUCCESS; }

s32 bt_pipe_is_ever_unchoke(data_pipe* /*pipe*/) { return 0; }

int bt_pipe_notify_have_piece(data_pipe* /*pipe*/, u32 /*piece_index*/) { return SUCCESS; }

int bt_pipe_update_can_download_range(data_pipe* /*pipe*/) { return SUCCESS; }

int bt_pipe_change_ranges(data_pipe* /*pipe*/, const range* /*r*/, s32 /*reset*/) {
  return SUCCESS;
}
