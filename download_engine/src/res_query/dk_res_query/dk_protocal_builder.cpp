/*
 * Builds the DHT's bencoded queries and answers. Each starts as an inner dictionary with the local
 * id, gets its own entries, is wrapped into the outer message, and is then serialised into a
 * buffer that the caller owns. Ownership moves with the calls: the wrapping functions consume the
 * inner dictionary and finish consumes the message, on failure as well as on success, so a caller
 * frees only what it has not yet handed on. Two counters are shared by all messages, one for the
 * query ids and one for the tokens.
 */
#include "res_query/dk_res_query/dk_protocal_builder.h"

#include <cstdio>
#include <cstring>

#include "bt_download/torrent_parser/bencode.h"
#include "common/mempool.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/routing_table.h"

// The two counters step differently: this one holds the last id used and is raised before use, so
// the first query carries 10000001. The token counter holds the next value, so the first token is
// 10000.
u32 g_dht_send_packet_id = DHT_FIRST_PACKET_ID;
u32 g_dht_token_id = DHT_FIRST_TOKEN_ID;

namespace {

int set_str(bc_dict* dict, const char* key, const char* bytes, u32 length) {
  bc_str* value = nullptr;
  int ret = bc_str_create_with_value(bytes, length, &value);
  if (ret != SUCCESS) return ret;
  // Once set, the value belongs to the dictionary and goes with it; only a failed set leaves it to
  // be released here.
  ret = bc_dict_set_value(dict, key, &value->_head);
  if (ret != SUCCESS) bc_obj_uninit(&value->_head);
  return ret;
}

// The dictionary's encoding in a buffer of exactly its length.
int dht_create_buffer_from_dict(bc_dict* dict, char** bytes, u32* length) {
  // The fixed size caps the whole message, and compact nodes count towards it at 26 bytes each: 8
  // nodes take 208 of the 1024 bytes. The stack buffer is copied before the function returns.
  char work[DK_CMD_BUFFER_SIZE];
  u32 used = 0;
  int ret = bc_obj_to_str(&dict->_head, work, sizeof(work), &used);
  if (ret != SUCCESS) return ret;
  return dk_get_cmd_buffer(work, used, bytes, length);
}

// Ownership works as in set_str; the number is written as a bencoded integer, not as text.
int set_int(bc_dict* dict, const char* key, u64 number) {
  bc_int* value = nullptr;
  int ret = bc_int_create_with_value(number, &value);
  if (ret != SUCCESS) return ret;
  ret = bc_dict_set_value(dict, key, &value->_head);
  if (ret != SUCCESS) bc_obj_uninit(&value->_head);
  return ret;
}

// The caller's pointer is cleared on success. A pointer that is still set afterwards therefore
// means that the caller still owns the inner dictionary.
int set_dict(bc_dict* dict, const char* key, bc_dict** inner) {
  const int ret = bc_dict_set_value(dict, key, &(*inner)->_head);
  if (ret == SUCCESS) *inner = nullptr;
  return ret;
}

// A dictionary holding the local id as "id"; 19461 without a DHT table.
int dht_build_set_local_id(bc_dict** out) {
  const dk_routing_table* table = rt_ptr(DK_TYPE_DHT);
  if (table == nullptr) return DK_ERR_NO_ROUTING_TABLE;
  int ret = bc_dict_create(out);
  if (ret != SUCCESS) return ret;
  const k_distance* id = rt_get_local_id(table);
  // The id's length is kept in bits, so the 160 bits of a DHT id give 20 bytes.
  ret = set_str(*out, "id", reinterpret_cast<const char*>(k_distance_bytes(id)),
                k_distance_bit_count(id) / 8);
  if (ret != SUCCESS) {
    // On failure the half-built dictionary is released and the caller's pointer is null, so
    // callers can return at once without cleaning up.
    bc_dict_uninit(*out);
    *out = nullptr;
  }
  return ret;
}

// Wraps "a" with "q", "t" (the next id) and "y"; takes args in every case.
int dht_get_query_dict(const char* query, bc_dict* args, bc_dict** out, u32* request_id) {
  bc_dict* root = nullptr;
  int ret = bc_dict_create(&root);
  if (ret == SUCCESS) ret = set_dict(root, "a", &args);
  // The id is drawn even if the dictionary could not be made, so a failed build leaves a gap in
  // the sequence but never leads to an id being used twice in a row.
  const u32 id = dht_get_packet_id();
  // Sixteen bytes are enough, since a u32 has at most 10 digits; the first id, 10000001, takes 8.
  char t[16];
  const int t_len = std::snprintf(t, sizeof(t), "%u", id);
  if (ret == SUCCESS) ret = set_str(root, "q", query, static_cast<u32>(std::strlen(query)));
  if (ret == SUCCESS) ret = set_str(root, "t", t, static_cast<u32>(t_len));
  if (ret == SUCCESS) ret = set_str(root, "y", "q", 1);
  // Still set only if it never got into root; otherwise releasing root releases it too.
  if (args != nullptr) bc_dict_uninit(args);
  if (ret != SUCCESS) {
    if (root != nullptr) bc_dict_uninit(root);
    return ret;
  }
  // Written only on success. The ping and the announce pass null, as they do not report their id.
  if (request_id != nullptr) *request_id = id;
  *out = root;
  return SUCCESS;
}

// Wraps "r" with "t" and "y"; takes r in every case.
int dht_get_resp_dict(bc_dict* r, const char* t, u32 t_len, bc_dict** out) {
  bc_dict* root = nullptr;
  int ret = bc_dict_create(&root);
  if (ret == SUCCESS) ret = set_dict(root, "r", &r);
  // The asker's "t" is sent back byte for byte with its given length, so it need not be text or
  // end in a NUL.
  if (ret == SUCCESS) ret = set_str(root, "t", t, t_len);
  if (ret == SUCCESS) ret = set_str(root, "y", "r", 1);
  if (r != nullptr) bc_dict_uninit(r);
  if (ret != SUCCESS) {
    if (root != nullptr) bc_dict_uninit(root);
    return ret;
  }
  *out = root;
  return SUCCESS;
}

// Serialises a built message and frees it.
int finish(int ret, bc_dict* message, char** bytes, u32* length) {
  // An earlier error passes through unchanged, which lets callers hand over the result of the
  // wrapping call without testing it. The message is null in that case.
  if (ret == SUCCESS) ret = dht_create_buffer_from_dict(message, bytes, length);
  if (message != nullptr) bc_dict_uninit(message);
  return ret;
}

// A query with the local id and one more string argument.
int query_with(const char* query, const char* key, const char* value, u32 value_len, char** bytes,
               u32* length, u32* request_id) {
  bc_dict* args = nullptr;
  int ret = dht_build_set_local_id(&args);
  if (ret != SUCCESS) return ret;
  // A null key means a query with the id alone, as the ping uses it.
  if (key != nullptr) ret = set_str(args, key, value, value_len);
  if (ret != SUCCESS) {
    bc_dict_uninit(args);
    return ret;
  }
  bc_dict* message = nullptr;
  // From here on args is gone whatever the result, so it must not be released again.
  ret = dht_get_query_dict(query, args, &message, request_id);
  return finish(ret, message, bytes, length);
}

// An answer with the local id and, when given, "nodes" and a new token.
int answer_with(const char* t, u32 t_len, const char* nodes, u32 nodes_len, bool token,
                char** bytes, u32* length) {
  bc_dict* r = nullptr;
  int ret = dht_build_set_local_id(&r);
  if (ret != SUCCESS) return ret;
  // Null and empty differ: null leaves "nodes" out, while an empty list still writes the entry
  // with length 0.
  if (nodes != nullptr) ret = set_str(r, "nodes", nodes, nodes_len);
  if (ret == SUCCESS && token) {
    // The array is zeroed and all 10 bytes are sent, so 10000 goes out as its five digits and five
    // NULs. The extra byte leaves room for the terminator after a 10-digit number.
    char text[DHT_TOKEN_LEN + 1] = {};
    std::snprintf(text, sizeof(text), "%u", g_dht_token_id++);
    ret = set_str(r, "token", text, DHT_TOKEN_LEN);
  }
  if (ret != SUCCESS) {
    bc_dict_uninit(r);
    return ret;
  }
  bc_dict* message = nullptr;
  ret = dht_get_resp_dict(r, t, t_len, &message);
  return finish(ret, message, bytes, length);
}

}  // namespace

// The outputs are set only on success, and the new buffer is then the caller's to free.
int dk_get_cmd_buffer(const char* work, u32 used, char** bytes, u32* length) {
  void* out = nullptr;
  const int ret = ob_malloc(used, &out);
  if (ret != SUCCESS) return ret;
  std::memcpy(out, work, used);
  *bytes = static_cast<char*>(out);
  *length = used;
  return SUCCESS;
}

void dht_reset_counters(void) {
  g_dht_send_packet_id = DHT_FIRST_PACKET_ID;
  g_dht_token_id = DHT_FIRST_TOKEN_ID;
}

u32 dht_get_packet_id(void) { return ++g_dht_send_packet_id; }

u32 dht_get_cur_packet_id(void) { return g_dht_send_packet_id; }

int dht_build_ping_cmd(const node_info* /*node*/, char** bytes, u32* length) {
  // The id is not handed back; dht_get_cur_packet_id still tells it until the next query is built.
  return query_with("ping", nullptr, nullptr, 0, bytes, length, nullptr);
}

int dht_build_find_node_cmd(const node_info* /*candidate*/, const k_distance* target,
                            u8 /*lookup_type*/, char** bytes, u32* length, u32* request_id) {
  // The candidate and the lookup type do not shape a DHT query; the parameters are the same as
  // those of kad_build_find_node_cmd.
  return query_with("find_node", "target", reinterpret_cast<const char*>(k_distance_bytes(target)),
                    k_distance_bit_count(target) / 8, bytes, length, request_id);
}

int dht_build_get_peers_cmd(const node_info* /*candidate*/, const k_distance* target,
                            u8 /*lookup_type*/, char** bytes, u32* length, u32* request_id) {
  return query_with("get_peers", "info_hash",
                    reinterpret_cast<const char*>(k_distance_bytes(target)),
                    k_distance_bit_count(target) / 8, bytes, length, request_id);
}

int dht_build_announce_cmd(const u8* info_hash, u16 port, const char* token, u32 token_len,
                           char** bytes, u32* length) {
  bc_dict* args = nullptr;
  int ret = dht_build_set_local_id(&args);
  if (ret != SUCCESS) return ret;
  // The hash comes without a length, so the caller must supply 20 readable bytes.
  ret = set_str(args, "info_hash", reinterpret_cast<const char*>(info_hash), 20);
  if (ret == SUCCESS) ret = set_int(args, "port", port);
  if (ret == SUCCESS) ret = set_str(args, "token", token, token_len);
  if (ret != SUCCESS) {
    bc_dict_uninit(args);
    return ret;
  }
  bc_dict* message = nullptr;
  ret = dht_get_query_dict("announce_peer", args, &message, nullptr);
  return finish(ret, message, bytes, length);
}

int dht_build_ping_or_announce_resp_cmd(const char* t, u32 t_len, char** bytes, u32* length) {
  // With null nodes and no token the answer holds just the local id, which serves both kinds of
  // query.
  return answer_with(t, t_len, nullptr, 0, false, bytes, length);
}

int dht_build_find_node_resp_cmd(const char* t, u32 t_len, const char* nodes, u32 nodes_len,
                                 char** bytes, u32* length) {
  return answer_with(t, t_len, nodes, nodes_len, false, bytes, length);
}

int dht_build_get_peers_resp_cmd(const char* t, u32 t_len, const char* nodes, u32 nodes_len,
                                 char** bytes, u32* length) {
  // Each of these answers uses up one token number, even when the node list is empty.
  return answer_with(t, t_len, nodes, nodes_len, true, bytes, length);
}

