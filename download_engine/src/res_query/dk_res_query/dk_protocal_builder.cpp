#include "res_query/dk_res_query/dk_protocal_builder.h"

#include <cstdio>
#include <cstring>

#include "bt_download/torrent_parser/bencode.h"
#include "common/mempool.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/routing_table.h"

u32 g_dht_send_packet_id = DHT_FIRST_PACKET_ID;

namespace {

int set_str(bc_dict* dict, const char* key, const char* bytes, u32 length) {
  bc_str* value = nullptr;
  int ret = bc_str_create_with_value(bytes, length, &value);
  if (ret != SUCCESS) return ret;
  ret = bc_dict_set_value(dict, key, &value->_head);
  if (ret != SUCCESS) bc_obj_uninit(&value->_head);
  return ret;
}

// The dictionary's encoding in a buffer of exactly its length.
int dht_create_buffer_from_dict(bc_dict* dict, char** bytes, u32* length) {
  char work[DK_CMD_BUFFER_SIZE];
  u32 used = 0;
  int ret = bc_obj_to_str(&dict->_head, work, sizeof(work), &used);
  if (ret != SUCCESS) return ret;
  void* out = nullptr;
  ret = ob_malloc(used, &out);
  if (ret != SUCCESS) return ret;
  std::memcpy(out, work, used);
  *bytes = static_cast<char*>(out);
  *length = used;
  return SUCCESS;
}

// "a" with the local id, wrapped with "q", "t" and "y".
int dht_get_query_dict(const char* query, bc_dict** out) {
  const dk_routing_table* table = rt_ptr(DK_TYPE_DHT);
  if (table == nullptr) return DK_ERR_NO_ROUTING_TABLE;
  bc_dict* args = nullptr;
  bc_dict* root = nullptr;
  int ret = bc_dict_create(&args);
  if (ret != SUCCESS) return ret;
  const k_distance* id = rt_get_local_id(table);
  ret = set_str(args, "id", reinterpret_cast<const char*>(k_distance_bytes(id)),
                k_distance_bit_count(id) / 8);
  if (ret == SUCCESS) ret = bc_dict_create(&root);
  if (ret == SUCCESS) {
    ret = bc_dict_set_value(root, "a", &args->_head);
    if (ret == SUCCESS) args = nullptr;
  }
  char t[16];
  const int t_len = std::snprintf(t, sizeof(t), "%u", dht_get_packet_id());
  if (ret == SUCCESS) ret = set_str(root, "q", query, static_cast<u32>(std::strlen(query)));
  if (ret == SUCCESS) ret = set_str(root, "t", t, static_cast<u32>(t_len));
  if (ret == SUCCESS) ret = set_str(root, "y", "q", 1);
  if (args != nullptr) bc_dict_uninit(args);
  if (ret != SUCCESS) {
    if (root != nullptr) bc_dict_uninit(root);
    return ret;
  }
  *out = root;
  return SUCCESS;
}

}  // namespace

u32 dht_get_packet_id(void) { return ++g_dht_send_packet_id; }

u32 dht_get_cur_packet_id(void) { return g_dht_send_packet_id; }

int dht_build_ping_cmd(const node_info* /*node*/, char** bytes, u32* length) {
  bc_dict* query = nullptr;
  int ret = dht_get_query_dict("ping", &query);
  if (ret != SUCCESS) return ret;
  ret = dht_create_buffer_from_dict(query, bytes, length);
  bc_dict_uninit(query);
  return ret;
}

int kad_build_ping_cmd(const node_info* node, char** bytes, u32* length) {
  if (node == nullptr || node->_version <= 1 || rt_is_ready(DK_TYPE_KAD)) return -1;
  void* out = nullptr;
  const int ret = ob_malloc(2, &out);
  if (ret != SUCCESS) return ret;
  static_cast<u8*>(out)[0] = 0xE4;
  static_cast<u8*>(out)[1] = 0x01;
  *bytes = static_cast<char*>(out);
  *length = 2;
  return SUCCESS;
}
