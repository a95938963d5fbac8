// BitTorrent peer resources and the module's pools.
#include "bt_download/bt_data_pipe/bt_cmd.h"
#include "bt_download/bt_data_pipe/bt_data_pipe.h"
#include "common/mempool.h"
#include "p2p_data_pipe/peer_hash.h"

namespace {

// Peers live in one slab and are handed out as pointers to their embedded base; later calls
// recover the full record by checking the type tag. Init and uninit own both slabs, so every peer
// must be created and destroyed between them.
slab* g_resource_slab = nullptr;
slab* g_piece_data_slab = nullptr;

bt_resource* as_bt(const resource* res) {
  if (res == nullptr || get_resource_type(res) != BT_RESOURCE_TYPE) return nullptr;
  // Valid only while _base stays the first member of bt_resource.
  return reinterpret_cast<bt_resource*>(const_cast<resource*>(res));
}

}  // namespace

int init_bt_data_pipe(void) {
  int ret = mpool_create_slab_once(&g_resource_slab, sizeof(bt_resource), 64);
  if (ret == SUCCESS) ret = mpool_create_slab_once(&g_piece_data_slab, sizeof(bt_piece_data), 256);
  // If the second pool fails, the first is released too, and the caller still gets the original
  // error.
  if (ret != SUCCESS) uninit_bt_data_pipe();
  return ret;
}

int uninit_bt_data_pipe(void) {
  mpool_destroy_slab_once(&g_piece_data_slab);
  mpool_destroy_slab_once(&g_resource_slab);
  return SUCCESS;
}

slab* bt_piece_data_slab(void) { return g_piece_data_slab; }

int bt_resource_create(resource** out, u32 ip, u16 port) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  void* item = nullptr;
  int ret = mpool_get_slip(g_resource_slab, &item);
  if (ret != SUCCESS) return ret;
  bt_resource* res = static_cast<bt_resource*>(item);
  *res = bt_resource{};
  // Must follow the whole-struct reset, which would wipe what this sets.
  init_resource_info(&res->_base, BT_RESOURCE_TYPE);
  res->_ip = ip;
  res->_port = port;
  *out = &res->_base;
  return SUCCESS;
}

int bt_resource_destroy(resource** res) {
  if (res == nullptr) return -1;
  bt_resource* bt = as_bt(*res);
  if (bt == nullptr) return -1;
  uninit_resource_info(&bt->_base);
  mpool_free_slip(g_resource_slab, bt);
  *res = nullptr;
  return SUCCESS;
}

u32 bt_resource_get_ip(const resource* res) {
  const bt_resource* bt = as_bt(res);
  return bt != nullptr ? bt->_ip : 0;
}

u16 bt_resource_get_port(const resource* res) {
  const bt_resource* bt = as_bt(res);
  return bt != nullptr ? bt->_port : 0;
}

u32 bt_get_peer_hash_value(u32 ip, u16 port, const u8* peer_id, u32* out) {
  u32 h = 0;
  // The running value chains id, address, then port, so reordering them changes keys. peer_id must
  // hold 20 readable bytes.
  for (u32 i = 0; i < BT_PEER_ID_LEN; ++i) h = peer_hash_mix(h, peer_id[i]);
  h = peer_hash_mix_signed(h, reinterpret_cast<const u8*>(&ip), sizeof(ip));
  // The port is hashed as it lies in memory: 6881 (0x1AE1) is E1, 1A on a little-endian machine.
  h = peer_hash_key(peer_hash_mix_signed(h, reinterpret_cast<const u8*>(&port), sizeof(port)));
  if (out != nullptr) *out = h;
  return h;
}
