// The DHT socket's receive handling: queries of other nodes are answered from the routing
// table, answers go to the lookup that asked, and every sender that names its id is offered
// to the table.
#include <cstring>
#include <vector>

#include "bt_download/torrent_parser/bencode.h"
#include "common/mempool.h"
#include "common/ob_utility.h"
#include "res_query/dk_res_query/dht_task.h"
#include "res_query/dk_res_query/dk_protocal_builder.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_setting.h"
#include "res_query/dk_res_query/dk_socket_handler.h"
#include "res_query/dk_res_query/find_node_handler.h"
#include "res_query/dk_res_query/routing_table.h"

namespace {

// A null dictionary answers null, so lookups can be chained: the "id" inside "a" can be asked for
// without first checking that the message had an "a".
const bc_str* get_str(bc_dict* dict, const char* key) {
  bc_obj* value = nullptr;
  if (dict == nullptr) return nullptr;
  bc_dict_get_value(dict, key, &value);
  return bc_as_str(value);
}

bc_dict* get_dict(bc_dict* dict, const char* key) {
  bc_obj* value = nullptr;
  if (dict == nullptr) return nullptr;
  bc_dict_get_value(dict, key, &value);
  return bc_as_dict(value);
}

// The length is compared before the bytes because a bencoded string carries its length: "pin" and
// "pings" both fail against "ping". A null string matches nothing, so a message without the key
// falls through every branch.
bool is(const bc_str* s, const char* text) {
  return s != nullptr && s->_length == std::strlen(text) && std::memcmp(s->_value, text, s->_length) == 0;
}

// The sender, when it gave a 20-byte id, is offered to the routing table.
void offer_sender(const bc_str* id, u32 ip, u16 port) {
  dk_routing_table* table = rt_ptr(DK_TYPE_DHT);
  // The length must be tested before the bytes are read as an id, since the text comes straight
  // from the datagram and may be shorter than 20 bytes.
  if (table == nullptr || id == nullptr || id->_length != DK_DHT_ID_LEN) return;
  k_node* node = nullptr;
  if (k_node_create(DK_TYPE_DHT, reinterpret_cast<const u8*>(id->_value), DK_DHT_ID_LEN, ip, port,
                    &node) != SUCCESS) {
    return;
  }
  // The table owns the node once it has accepted it; a node it refuses still belongs to this
  // function and is released here.
  if (rt_add_rout_node(table, node) != SUCCESS) k_node_destory(node);
}

// Sends an answer once built (bytes null when the build failed).
void send_answer(char* bytes, u32 length, u32 ip, u16 port) {
  if (bytes == nullptr) return;
  // A successful send takes over the buffer, so it is freed here only when the send was refused.
  if (sh_send_packet(sh_ptr(DK_TYPE_DHT), ip, port, bytes, length, nullptr, 0) != SUCCESS) {
    ob_free(bytes);
  }
}

// The compact infos of the table's nodes nearest to the target.
std::string nearest_nodes(const bc_str* target) {
  std::string nodes;
  dk_routing_table* table = rt_ptr(DK_TYPE_DHT);
  // A target of another length gives an empty string, not an error; the answer then goes out with
  // an empty "nodes" entry.
  if (table == nullptr || target->_length != DK_DHT_ID_LEN) return nodes;
  k_distance t{};
  if (k_distance_init_with_bytes(&t, reinterpret_cast<const u8*>(target->_value), DK_DHT_ID_LEN) !=
      SUCCESS) {
    return nodes;
  }
  std::vector<k_node*> near;
  // The count goes in as the largest number of nodes wanted. The pointers that come back are still
  // the table's nodes, so they are read below and not released.
  u32 count = g_dk_setting._dht_get_nearest_node_max_num;
  rt_get_nearest_nodes(table, &t, &near, &count);
  k_distance_uninit(&t);
  for (const k_node* n : near) {
    // Each node becomes 26 bytes: 20 of id, 4 of address as stored, and the port with its high
    // byte first. Port 6881 (0x1AE1) is written as 0x1A 0xE1, and three nodes make 78 bytes.
    nodes.append(reinterpret_cast<const char*>(k_distance_bytes(&n->_id)), DK_DHT_ID_LEN);
    nodes.append(reinterpret_cast<const char*>(&n->_ip), 4);
    nodes.push_back(static_cast<char>(n->_port >> 8));
    nodes.push_back(static_cast<char>(n->_port & 0xFF));
  }
  return nodes;
}

int dht_on_query(u32 ip, u16 port, bc_dict* message) {
  const bc_str* q = get_str(message, "q");
  if (q == nullptr) return -1;
  bc_dict* a = get_dict(message, "a");
  const bc_str* t = get_str(message, "t");
  char* bytes = nullptr;
  u32 length = 0;
  // Neither of these two queries needs "a" for its answer; without it the sender has no id and is
  // simply not offered to the table.
  if (is(q, "ping") || is(q, "announce_peer")) {
    if (t == nullptr) return -1;
    // An announce is answered and not kept: this client serves no peers through the DHT.
    dht_build_ping_or_announce_resp_cmd(t->_value, t->_length, &bytes, &length);
    send_answer(bytes, length, ip, port);
  } else if (is(q, "find_node") || is(q, "get_peers")) {
    const bool get_peers = is(q, "get_peers");
    const bc_str* target = get_str(a, get_peers ? "info_hash" : "target");
    // Without "t" the asker could not match the answer to its query, and without a target there is
    // nothing to search for, so nothing is sent.
    if (a == nullptr || t == nullptr || target == nullptr) return -1;
    const std::string nodes = nearest_nodes(target);
    if (get_peers) {
      dht_build_get_peers_resp_cmd(t->_value, t->_length, nodes.data(),
                                   static_cast<u32>(nodes.size()), &bytes, &length);
    } else {
      dht_build_find_node_resp_cmd(t->_value, t->_length, nodes.data(),
                                   static_cast<u32>(nodes.size()), &bytes, &length);
    }
    send_answer(bytes, length, ip, port);
  } else {
    // An unknown query is no error, but it gets no answer and its sender is not offered to the
    // table.
    return SUCCESS;
  }
  // The sender is offered after the answer was built, so this query does not put the asker into
  // its own list of nearest nodes.
  offer_sender(get_str(a, "id"), ip, port);
  return SUCCESS;
}

int dht_on_response(u32 ip, u16 port, bc_dict* message) {
  bc_obj* t = nullptr;
  bc_dict_get_value(message, "t", &t);
  if (t == nullptr) return -1;
  u32 request_id = 0;
  // The queries sent from here carry "t" as decimal text, so "10000001" turns back into request id
  // 10000001. An integer "t" is accepted as well.
  if (const bc_int* number = bc_as_int(t); number != nullptr) {
    request_id = static_cast<u32>(number->_value);
  } else if (const bc_str* text = bc_as_str(t); text != nullptr) {
    u64 value = 0;
    const int ret = ob_str_to_u64(text->_value, text->_length, &value);
    if (ret != SUCCESS) return ret;
    request_id = static_cast<u32>(value);
  }
  bc_dict* r = get_dict(message, "r");
  const bc_str* id = get_str(r, "id");
  // An answer without "r" or without its "id" stops here, before any lookup hears of it.
  if (r == nullptr || id == nullptr) return -1;
  // Only an answer from where the request went reaches its lookup.
  void* lookup = nullptr;
  sh_get_resp_handler_from(sh_ptr(DK_TYPE_DHT), request_id, ip, port, &lookup);
  if (lookup != nullptr) {
    auto* l = static_cast<find_node_handler*>(lookup);
    // A lookup that has ended or has no response function is passed over, yet the sender is still
    // offered to the table below.
    if (l->_response != nullptr && fnh_get_status(l) != FNH_ENDED) l->_response(l, ip, port, 0, r);
  }
  offer_sender(id, ip, port);
  return SUCCESS;
}

}  // namespace

int dht_recv_handle_recv_packet(u32 ip, u16 port, char* bytes, u32 length) {
  if (bytes == nullptr || length == 0) return -1;
  // The parser wants a window of at least 16 bytes.
  std::vector<char> window(length < BC_MIN_WINDOW ? BC_MIN_WINDOW : length);
  std::memcpy(window.data(), bytes, length);
  bc_parser* parser = nullptr;
  // The window's size and the datagram's length are passed separately: a 10-byte datagram sits in
  // a 16-byte window whose last 6 bytes are zero, and the length stays 10.
  int ret = bc_parser_create(window.data(), static_cast<u32>(window.size()), length, &parser);
  if (ret != SUCCESS) return ret;
  bc_obj* root = nullptr;
  ret = bc_parser_str(parser, &root);
  if (ret == SUCCESS) {
    bc_dict* message = bc_as_dict(root);
    // A dictionary whose "y" is missing or is neither "q" nor "r" is dropped and still answers
    // SUCCESS.
    const bc_str* y = message == nullptr ? nullptr : get_str(message, "y");
    if (message == nullptr) {
      ret = -1;
    } else if (is(y, "q")) {
      ret = dht_on_query(ip, port, message);
    } else if (is(y, "r")) {
      ret = dht_on_response(ip, port, message);
    }
  }
  // The handlers work on pointers into this tree, so it is released only after they have returned.
  bc_obj_uninit(root);
  bc_parser_destory(parser);
  return ret;
}
