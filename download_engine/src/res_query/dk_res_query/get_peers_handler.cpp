/*
 * Turns the general node lookup into a DHT peer search by giving it a get_peers request builder
 * and its own answer handler. Each answer first feeds the lookup with nearer nodes, then reports
 * its peers to the requester, and last leads to an announcement to the sender with the token it
 * gave. All state lives in the lookup record, whose owner field holds the requester.
 */
#include "res_query/dk_res_query/get_peers_handler.h"

#include <cstring>

#include "bt_download/torrent_parser/bencode.h"
#include "common/mempool.h"
#include "res_query/dk_res_query/dk_protocal_builder.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_socket_handler.h"

namespace {

// Announces the DHT socket's own UDP port, and only for a 160-bit target. No answer handler is
// registered, and the bytes are freed here if the send fails.
void get_peers_announce(find_node_handler* lookup, u32 ip, u16 port, const bc_str* token) {
  if (k_distance_bit_count(&lookup->_target) != 160) return;
  dk_socket_handler* socket = sh_ptr(DK_TYPE_DHT);
  char* bytes = nullptr;
  u32 length = 0;
  if (dht_build_announce_cmd(k_distance_bytes(&lookup->_target), sh_get_udp_port(socket),
                             token->_value, token->_length, &bytes, &length) != SUCCESS) {
    return;
  }
  if (sh_send_packet(socket, ip, port, bytes, length, nullptr, 0) != SUCCESS) ob_free(bytes);
}

}  // namespace

// Builder and handler are set after fnh_init, which installs the find-node ones.
int get_peers_init(find_node_handler* lookup, const u8* info_hash, u32 length, void* requester) {
  const int ret = fnh_init(DK_TYPE_DHT, lookup, info_hash, length, FNH_TYPE_DHT_GET_PEERS);
  if (ret != SUCCESS) return ret;
  find_node_set_build_cmd_handler(lookup, dht_build_get_peers_cmd);
  find_node_set_response_handler(lookup, get_peers_response_handler);
  lookup->_owner = requester;
  return SUCCESS;
}

int get_peers_uninit(find_node_handler* lookup) {
  lookup->_owner = nullptr;
  return fnh_uninit(lookup);
}

int get_peers_response_handler(find_node_handler* lookup, u32 ip, u16 port, u32 extra,
                               void* answer) {
  auto* r = static_cast<bc_dict*>(answer);
  bc_obj* value = nullptr;
  // Real nodes send "nodes" and "values" together: both are read.
  bc_dict_get_value(r, "nodes", &value);
  if (value != nullptr) dht_find_node_response_handler(lookup, ip, port, extra, answer);
  // Cleared so that the "nodes" object cannot pass for "values" when that key is absent.
  value = nullptr;
  bc_dict_get_value(r, "values", &value);
  if (value == nullptr) bc_dict_get_value(r, "value", &value);
  bc_list* values = bc_as_list(value);
  bc_obj* token_value = nullptr;
  bc_dict_get_value(r, "token", &token_value);
  const bc_str* token = bc_as_str(token_value);
  // Nodes named by the answer have already been handled at this point; without peers or a token
  // there is nothing to report or announce.
  if (values == nullptr || token == nullptr) return SUCCESS;
  void* requester = lookup->_owner;
  for (list_node* it = list_begin(&values->_list); it != list_end(&values->_list); it = it->_next) {
    const bc_str* peers = bc_as_str(static_cast<bc_obj*>(it->_data));
    // A string of a wrong length ends the handling: peers reported before it stay reported, but
    // the sender gets no announcement.
    if (peers == nullptr || peers->_length % 6 != 0) return SUCCESS;
    const auto* p = reinterpret_cast<const u8*>(peers->_value);
    for (u32 at = 0; at + 6 <= peers->_length; at += 6) {
      u32 peer_ip = 0;
      std::memcpy(&peer_ip, p + at, 4);
      // The address keeps its byte order from the packet, while the port is converted from
      // big-endian: bytes 0x1A 0xE1 give 6881.
      dht_res_nofity(requester, peer_ip, static_cast<u16>((p[at + 4] << 8) | p[at + 5]));
    }
  }
  find_node_remove_node_info(lookup, ip, port);
  get_peers_announce(lookup, ip, port, token);
  return SUCCESS;
}
