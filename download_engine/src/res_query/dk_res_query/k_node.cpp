/*
 * Hands out and takes back the bucket records and the ping and lookup infos, and computes the
 * local id and the lookup keys. Records come from one slab per kind and infos from a slab shared
 * by both kinds, so k_node_init_slabs has to run before the first creation. A KAD info may also
 * own a heap copy of its id, which is why each kind has its own creating and destroying functions.
 */
#include "res_query/dk_res_query/k_node.h"

#include <cstdio>
#include <cstring>

#include "common/crc16.h"
#include "common/mempool.h"
#include "common/ob_local_ip.h"
#include "common/ob_peerid.h"
#include "res_query/dk_res_query/dk_res_query.h"

namespace {

slab* g_node_slab[2] = {nullptr, nullptr};
slab* g_info_slab = nullptr;

int info_create(u32 ip, u16 port, u8 version, node_info** out) {
  void* item = nullptr;
  const int ret = mpool_get_slip(g_info_slab, &item);
  if (ret != SUCCESS) return ret;
  auto* info = static_cast<node_info*>(item);
  *info = node_info{ip, port, 0, nullptr, version};
  *out = info;
  return SUCCESS;
}

// ELF hash step over one byte, as an unsigned 32-bit word.
u32 elf_step(u32 h, s32 byte) {
  // The top four bits are folded into bits 4 to 7 and cleared, so the result stays below 2^28. For
  // h 0x0ABCDEF1 and byte 2 the sum is 0xABCDEF12, the fold gives 0xABCDEFB2 and the clearing
  // 0x0BCDEFB2.
  h = (h << 4) + static_cast<u32>(byte);
  const u32 g = h & 0xF0000000u;
  if (g != 0) {
    h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

}  // namespace

int k_node_init_slabs(void) {
  int ret = mpool_create_slab_once(&g_node_slab[DK_TYPE_DHT], sizeof(k_node), 256);
  if (ret == SUCCESS) ret = mpool_create_slab_once(&g_node_slab[DK_TYPE_KAD], sizeof(k_node), 256);
  if (ret == SUCCESS) ret = mpool_create_slab_once(&g_info_slab, sizeof(node_info), 256);
  if (ret != SUCCESS) k_node_uninit_slabs();
  return ret;
}

int k_node_uninit_slabs(void) {
  mpool_destroy_slab_once(&g_info_slab);
  mpool_destroy_slab_once(&g_node_slab[DK_TYPE_KAD]);
  mpool_destroy_slab_once(&g_node_slab[DK_TYPE_DHT]);
  return SUCCESS;
}

int k_node_create(u32 kind, const u8* id, u32 id_len, u32 ip, u16 port, k_node** out) {
  // kind indexes the slab array below, so it is checked first.
  if (kind > DK_TYPE_KAD) return -1;
  void* item = nullptr;
  int ret = mpool_get_slip(g_node_slab[kind], &item);
  if (ret != SUCCESS) return ret;
  auto* node = static_cast<k_node*>(item);
  *node = k_node{};
  ret = k_distance_init_with_bytes(&node->_id, id, id_len);
  if (ret != SUCCESS) {
    mpool_free_slip(g_node_slab[kind], node);
    return ret;
  }
  node->_ip = ip;
  node->_port = port;
  node->_kind = static_cast<u8>(kind);
  *out = node;
  return SUCCESS;
}

int k_node_destory(k_node* node) {
  if (node == nullptr) return SUCCESS;
  k_distance_uninit(&node->_id);
  // _kind picks the slab to return to, so it must stay as k_node_create set it.
  return mpool_free_slip(g_node_slab[node->_kind], node);
}

int dht_node_info_creater(u32 ip, u16 port, u8 /*version*/, const u8* /*id*/, u32 /*id_len*/,
                          node_info** out) {
  return info_create(ip, port, 0, out);
}

int dht_node_info_destoryer(node_info* info) { return mpool_free_slip(g_info_slab, info); }

int kad_node_info_creater(u32 ip, u16 port, u8 version, const u8* id, u32 id_len,
                          node_info** out) {
  if (id_len != 0 && id_len != DK_KAD_ID_LEN) return DK_ERR_KAD_BAD_ID;
  node_info* info = nullptr;
  int ret = info_create(ip, port, version, &info);
  if (ret != SUCCESS) return ret;
  // Without an id, as for queued pings, _id stays null and the destroying function has nothing
  // extra to free.
  if (id_len != 0) {
    void* copy = nullptr;
    ret = ob_malloc(DK_KAD_ID_LEN, &copy);
    if (ret != SUCCESS) {
      mpool_free_slip(g_info_slab, info);
      return ret;
    }
    std::memcpy(copy, id, DK_KAD_ID_LEN);
    info->_id = static_cast<u8*>(copy);
  }
  *out = info;
  return SUCCESS;
}

int kad_node_info_destoryer(node_info* info) {
  if (info == nullptr) return SUCCESS;
  if (info->_id != nullptr) ob_free(info->_id);
  return mpool_free_slip(g_info_slab, info);
}

int k_node_generate_id(u8* buffer, u32 length) {
  if (buffer == nullptr || length < 10) return -1;
  std::memset(buffer, 'X', length);
  u8 mac[MAC_ADDRESS_SIZE] = {};
  u32 mac_len = sizeof(mac);
  if (get_physical_address(mac, &mac_len) == SUCCESS) {
    char hex[2 * MAC_ADDRESS_SIZE + 1] = {};
    for (u32 i = 0; i < MAC_ADDRESS_SIZE; ++i) std::snprintf(hex + 2 * i, 3, "%02X", mac[i]);
    // The hex digits may run into the last two bytes, which the CRC then overwrites. With a
    // six-byte address and length 16 they fill bytes 3 to 14, and the CRC takes 14 and 15; with
    // length 20 bytes 15 to 17 stay 'X'.
    const u32 room = length - 3;
    std::memcpy(buffer + 3, hex, room < 2 * MAC_ADDRESS_SIZE ? room : 2 * MAC_ADDRESS_SIZE);
  }
  std::memcpy(buffer, "EMB", 3);
  u16 crc = ob_get_crc16(buffer, length - 2);
  if (ob_is_in_nat(ob_get_local_ip()) != 0) crc = static_cast<u16>(~crc);
  buffer[length - 2] = static_cast<u8>(crc & 0xFF);
  buffer[length - 1] = static_cast<u8>(crc >> 8);
  return SUCCESS;
}

u32 dk_calc_key(u32 ip, u16 port, const u8* id, u32 id_len) {
  if (id == nullptr || id_len == 0) return 0;
  u32 h = 0;
  for (u32 i = 0; i < id_len; ++i) h = elf_step(h, id[i]);
  u8 raw[6];
  std::memcpy(raw, &ip, 4);
  std::memcpy(raw + 4, &port, 2);
  // The address and port bytes are added signed, unlike the id's: 0xC0 counts as -64.
  for (u8 b : raw) h = elf_step(h, static_cast<s8>(b));
  return h & 0x7FFFFFFFu;
}
