/*
 * Walks towards a target id by asking known nodes for closer ones. fnh_init sets up the candidate
 * queue and the functions of the kind, and fnh_update, called per tick, seeds from the routing
 * table and sends a round of requests. Answers come back through the response handler, which feeds
 * new nodes to fnh_handler_new_peer and takes the answering node out of the queue. The lookup ends
 * itself through fnh_uninit after too many ticks without candidates, and it must be initialised
 * again before reuse.
 */
#include "res_query/dk_res_query/find_node_handler.h"

#include <algorithm>
#include <cstring>

#include "bt_download/torrent_parser/bencode.h"
#include "common/mempool.h"
#include "res_query/dk_res_query/dk_protocal_builder.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_setting.h"
#include "res_query/dk_res_query/dk_socket_handler.h"
#include "res_query/dk_res_query/kad_task.h"
#include "res_query/dk_res_query/routing_table.h"

namespace {

slab* g_lookup_slab = nullptr;

void free_distance(k_distance** d) {
  if (*d == nullptr) return;
  k_distance_uninit(*d);
  delete *d;
  *d = nullptr;
}

// *to becomes a copy of from (or stays as it was when the copy cannot be made).
void set_distance(k_distance** to, const k_distance* from) {
  auto* copy = new k_distance{};
  if (k_distance_copy(from, copy) != SUCCESS) {
    delete copy;
    return;
  }
  free_distance(to);
  *to = copy;
}

// Queues a node unless its key was seen before in this run. A failed create takes the key out
// again, so the node can be offered later.
int fnh_add_node_with_id(find_node_handler* lookup, u32 ip, u16 port, u8 version, const u8* id,
                         u32 id_len) {
  const u32 key = dk_calc_key(ip, port, id, id_len);
  if (!lookup->_visited->insert(key).second) return SUCCESS;
  node_info* info = nullptr;
  const int ret = lookup->_create(ip, port, version, id, id_len, &info);
  if (ret != SUCCESS) {
    lookup->_visited->erase(key);
    return ret;
  }
  lookup->_candidates->push_back(info);
  return SUCCESS;
}

void fnh_find_target_from_rt(find_node_handler* lookup) {
  dk_routing_table* table = rt_ptr(lookup->_kind);
  if (table == nullptr || k_distance_bit_count(&lookup->_target) == 0) return;
  std::vector<k_node*> nodes;
  // Goes in as the number of nodes wanted.
  u32 count = lookup->_seed_count;
  if (rt_get_nearest_nodes(table, &lookup->_target, &nodes, &count) != SUCCESS) return;
  for (const k_node* n : nodes) {
    // Ids are measured in bits there and in bytes here: 160 bits make 20 bytes. Seeding repeats
    // per tick, and _visited filters out the nodes already queued.
    fnh_add_node_with_id(lookup, n->_ip, n->_port, n->_version, k_distance_bytes(&n->_id),
                         k_distance_bit_count(&n->_id) / 8);
  }
}

void fnh_find(find_node_handler* lookup) {
  ++lookup->_idle_ticks;
  // With a limit of 12, the 13th tick in a row without candidates or news ends the lookup.
  if (lookup->_idle_ticks > g_dk_setting._find_node_idle_count) {
    fnh_uninit(lookup);
    return;
  }
  if (lookup->_candidates->empty()) return;
  lookup->_idle_ticks = 0;
  // Fixed before the loop because candidates go back to the end of the queue: with five queued,
  // each is asked once in this round, not over and over up to the limit.
  const size_t round = std::min<size_t>(g_dk_setting._once_find_node_num,
                                        lookup->_candidates->size());
  dk_socket_handler* socket = sh_ptr(lookup->_kind);
  for (size_t i = 0; i < round && !lookup->_candidates->empty(); ++i) {
    node_info* candidate = lookup->_candidates->front();
    lookup->_candidates->pop_front();
    char* bytes = nullptr;
    u32 length = 0;
    u32 request_id = 0;
    if (lookup->_build(candidate, &lookup->_target, lookup->_lookup_type, &bytes, &length,
                       &request_id) != SUCCESS) {
      lookup->_destroy(candidate);
      continue;
    }
    const int ret = sh_send_packet(socket, candidate->_ip, candidate->_port, bytes, length,
                                   lookup, request_id);
    // The id belongs to another lookup, so this one cannot go on. sh_send_packet has freed the
    // bytes already; the candidate was popped, so fnh_uninit would not free it.
    if (ret == DK_ERR_REQUEST_ID_USED) {
      lookup->_destroy(candidate);
      fnh_uninit(lookup);
      return;
    }
    // The packet was refused, for example by a full queue. The bytes are still ours, and the
    // candidate returns to the front uncounted to be first on the next tick.
    if (ret != SUCCESS) {
      ob_free(bytes);
      lookup->_candidates->push_front(candidate);
      return;
    }
    ++candidate->_request_count;
    // A candidate stays queued until it answers or was asked _find_node_retry_times times; with 4,
    // the fourth request is its last.
    if (candidate->_request_count < g_dk_setting._find_node_retry_times) {
      lookup->_candidates->push_back(candidate);
    } else {
      lookup->_destroy(candidate);
    }
  }
}

}  // namespace

int fnh_init_slabs(void) {
  return mpool_create_slab_once(&g_lookup_slab, sizeof(find_node_handler), 16);
}

int fnh_uninit_slabs(void) { return mpool_destroy_slab_once(&g_lookup_slab); }

int fnh_create(find_node_handler** out) {
  void* item = nullptr;
  const int ret = mpool_get_slip(g_lookup_slab, &item);
  if (ret != SUCCESS) return ret;
  auto* lookup = static_cast<find_node_handler*>(item);
  *lookup = find_node_handler{};
  lookup->_status = FNH_ENDED;
  *out = lookup;
  return SUCCESS;
}

// Starts a run on an ended lookup. The record is overwritten without freeing, so a lookup still
// active must go through fnh_uninit first. The status leaves FNH_ENDED as the last step, so an
// early error return leaves nothing to release.
int fnh_init(u32 kind, find_node_handler* lookup, const u8* target, u32 target_len,
             u8 lookup_type) {
  // The owner is set outside and has to survive the reset.
  void* owner = lookup->_owner;
  *lookup = find_node_handler{};
  lookup->_owner = owner;
  lookup->_status = FNH_ENDED;
  if (kind > DK_TYPE_KAD) return -1;
  const int ret = k_distance_init_with_bytes(&lookup->_target, target, target_len);
  if (ret != SUCCESS) return ret;
  lookup->_candidates = new std::deque<node_info*>;
  lookup->_visited = new std::set<u32>;
  lookup->_kind = kind;
  lookup->_lookup_type = lookup_type;
  if (kind == DK_TYPE_DHT) {
    lookup->_response = dht_find_node_response_handler;
    lookup->_build = dht_build_find_node_cmd;
    lookup->_create = dht_node_info_creater;
    lookup->_destroy = dht_node_info_destoryer;
    lookup->_seed_count = g_dk_setting._dht_get_nearest_node_max_num;
    lookup->_filter_limit = g_dk_setting._dht_node_filter_low_limit;
  } else {
    lookup->_response = kad_find_node_response_handler;
    lookup->_build = kad_build_find_node_cmd;
    lookup->_create = kad_node_info_creater;
    lookup->_destroy = kad_node_info_destoryer;
    lookup->_seed_count = g_dk_setting._kad_get_nearest_node_max_num;
    lookup->_filter_limit = g_dk_setting._kad_node_filter_low_limit;
  }
  lookup->_status = FNH_SEEDING;
  return SUCCESS;
}

// Call this after fnh_init, which puts the kind's default function back; the same goes for the
// response setter.
int find_node_set_build_cmd_handler(find_node_handler* lookup, fnh_build_fn build) {
  lookup->_build = build;
  return SUCCESS;
}

int find_node_set_response_handler(find_node_handler* lookup, fnh_response_fn response) {
  lookup->_response = response;
  return SUCCESS;
}

int fnh_update(find_node_handler* lookup) {
  if (lookup->_status == FNH_ENDED) return SUCCESS;
  if (lookup->_status == FNH_SEEDING) {
    fnh_find_target_from_rt(lookup);
    // Seeding from the table stops once the table is ready or enough nodes have answered. Requests
    // go out in both phases.
    if (rt_is_ready(lookup->_kind) != 0 ||
        lookup->_answered >= g_dk_setting._find_node_from_rt_low_limit) {
      lookup->_status = FNH_FINDING;
    }
  }
  fnh_find(lookup);
  return SUCCESS;
}

u32 fnh_get_status(const find_node_handler* lookup) { return lookup->_status; }

const k_distance* fnh_get_target(const find_node_handler* lookup) { return &lookup->_target; }

u32 fnh_candidate_count(const find_node_handler* lookup) {
  return lookup->_candidates == nullptr ? 0 : static_cast<u32>(lookup->_candidates->size());
}

// Queues a node without looking at or updating _visited, so the caller has to avoid duplicates.
int fnh_add_node(find_node_handler* lookup, u32 ip, u16 port, u8 version, const u8* id,
                 u32 id_len) {
  if (lookup->_status == FNH_ENDED) return -1;
  node_info* info = nullptr;
  const int ret = lookup->_create(ip, port, version, id, id_len, &info);
  if (ret != SUCCESS) return ret;
  lookup->_candidates->push_back(info);
  return SUCCESS;
}

// Decides whether a node named in an answer is worth asking. Distance is the xor of its id with
// the target, smaller being closer, and is measured against _bar, which starts as the distance of
// the first node reported.
int fnh_handler_new_peer(find_node_handler* lookup, u32 ip, u16 port, u8 version, const u8* id,
                         u32 id_len) {
  if (lookup->_status == FNH_ENDED) return -1;
  // Returns before the idle count is cleared, so a lookup that has seen its fill of nodes runs dry
  // and ends.
  if (lookup->_visited->size() > g_dk_setting._find_node_max_num) return SUCCESS;
  lookup->_idle_ticks = 0;
  k_distance node_id{};
  k_distance distance{};
  int ret = k_distance_init_with_bytes(&node_id, id, id_len);
  if (ret == SUCCESS) ret = k_distance_xor(&lookup->_target, &node_id, &distance);
  k_distance_uninit(&node_id);
  if (ret != SUCCESS) return ret;
  if (lookup->_bar == nullptr) {
    ret = fnh_add_node_with_id(lookup, ip, port, version, id, id_len);
    set_distance(&lookup->_bar, &distance);
    k_distance_uninit(&distance);
    return ret;
  }
  const s32 cmp = k_distance_compare(&distance, lookup->_bar);
  // Up to _filter_limit answers any distance is welcome; after that a node must be at least as
  // close as the bar.
  if (lookup->_answered <= lookup->_filter_limit || cmp <= 0) {
    ret = fnh_add_node_with_id(lookup, ip, port, version, id, id_len);
  }
  if (cmp < 0) {
    ++lookup->_closer_count;
    const u32 cycle = g_dk_setting._filter_cycle;
    // Tightens the bar one step behind. With a cycle of 40, the 40th closer node is saved, the
    // 80th moves the bar to the 40th's distance and is then saved itself, and the 160th moves the
    // bar to the 120th's. Moving the bar before saving keeps that delay. A cycle of 0 leaves the
    // bar fixed and avoids a division by zero.
    if (cycle != 0 && lookup->_closer_count % (2 * cycle) == 0 && lookup->_saved != nullptr) {
      set_distance(&lookup->_bar, lookup->_saved);
    }
    if (cycle != 0 && lookup->_closer_count % cycle == 0) set_distance(&lookup->_saved, &distance);
  }
  k_distance_uninit(&distance);
  return ret;
}

// Called when ip:port has answered. A node that already left the queue after its last request is
// not found and so does not raise _answered.
int find_node_remove_node_info(find_node_handler* lookup, u32 ip, u16 port) {
  if (lookup->_candidates == nullptr) return SUCCESS;
  std::erase_if(*lookup->_candidates, [&](node_info* n) {
    if (n->_ip != ip || n->_port != port) return false;
    lookup->_destroy(n);
    ++lookup->_answered;
    return true;
  });
  return SUCCESS;
}

int find_node_clear_idle_ticks(find_node_handler* lookup) {
  lookup->_idle_ticks = 0;
  return SUCCESS;
}

// Releases the run's state but not the record. Doing nothing for an ended lookup makes repeated
// calls harmless and spares the null queues.
int fnh_uninit(find_node_handler* lookup) {
  if (lookup->_status == FNH_ENDED) return SUCCESS;
  k_distance_uninit(&lookup->_target);
  for (node_info* n : *lookup->_candidates) lookup->_destroy(n);
  delete lookup->_candidates;
  lookup->_candidates = nullptr;
  delete lookup->_visited;
  lookup->_visited = nullptr;
  free_distance(&lookup->_bar);
  free_distance(&lookup->_saved);
  lookup->_closer_count = 0;
  lookup->_answered = 0;
  lookup->_idle_ticks = 0;
  lookup->_status = FNH_ENDED;
  // Late answers must no longer find this lookup through their request id.
  sh_clear_resp_handler(sh_ptr(lookup->_kind), lookup);
  return SUCCESS;
}

int fnh_destory(find_node_handler* lookup) {
  if (lookup == nullptr) return SUCCESS;
  fnh_uninit(lookup);
  return mpool_free_slip(g_lookup_slab, lookup);
}

int dht_find_node_response_handler(find_node_handler* lookup, u32 ip, u16 port, u32 /*extra*/,
                                   void* answer) {
  bc_obj* value = nullptr;
  bc_dict_get_value(static_cast<bc_dict*>(answer), "nodes", &value);
  const bc_str* nodes = bc_as_str(value);
  // An entry is 26 bytes: 20 of id, 4 of address, 2 of port. With another length the answer is
  // rejected whole, and the sender stays a candidate.
  if (nodes == nullptr || nodes->_length % 26 != 0) return -1;
  const auto* p = reinterpret_cast<const u8*>(nodes->_value);
  for (u32 at = 0; at + 26 <= nodes->_length; at += 26) {
    u32 node_ip = 0;
    // The address keeps its network byte order, while the port is turned to host order: bytes 0x1A
    // 0xE1 give 6881.
    std::memcpy(&node_ip, p + at + 20, 4);
    const u16 node_port = static_cast<u16>((p[at + 24] << 8) | p[at + 25]);
    rt_ping_node(DK_TYPE_DHT, node_ip, node_port, 0, 0);
    fnh_handler_new_peer(lookup, node_ip, node_port, 0, p + at, 20);
  }
  // An empty list still counts as an answer, so the sender is not asked again.
  return find_node_remove_node_info(lookup, ip, port);
}
