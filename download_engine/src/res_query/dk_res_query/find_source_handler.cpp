/*
 * Runs a KAD source search as two linked loops. Each update steps the node lookup, whose answers
 * put their senders into a queue of source nodes, and then asks a round of that queue for sources
 * while announcing this client to the same nodes. Answers to those requests come back through the
 * search's result record, which passes the entries to the requester and takes the sender off the
 * queue. The lookup and the result record hold pointers into the search, so it must stay at one
 * address from init to uninit.
 */
#include "res_query/dk_res_query/find_source_handler.h"

#include <algorithm>
#include <vector>

#include "common/mempool.h"
#include "common/ob_local_ip.h"
#include "emule/emule_utility/emule_tag.h"
#include "res_query/dk_res_query/dk_protocal_builder.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_setting.h"
#include "res_query/dk_res_query/dk_socket_handler.h"
#include "res_query/dk_res_query/kad_task.h"

namespace {

// Having answered, the sender needs no further requests, so its queue entries go before its
// retries are used up. Further entries from the same sender find nothing to erase and are still
// reported.
int find_source_res_notify_handler(find_source_res* res, u32 ip, u16 port, const u8* id,
                                   emule_tag_list* tags) {
  auto* search = reinterpret_cast<find_source_handler*>(res->_lookup->_owner);
  if (search != nullptr && search->_sources != nullptr) {
    std::erase_if(*search->_sources, [&](node_info* n) {
      if (n->_ip != ip || n->_port != port) return false;
      // The predicate frees the node itself, because erasing from the deque drops just the
      // pointer.
      kad_node_info_destoryer(n);
      return true;
    });
  }
  kad_res_nofity(res->_requester, id, tags);
  return SUCCESS;
}

// The contacts as any find-node answer, and the sender as a source node.
int find_node_wrap_handler(find_node_handler* lookup, u32 ip, u16 port, u32 extra, void* answer) {
  kad_find_node_response_handler(lookup, ip, port, extra, answer);
  auto* search = static_cast<find_source_handler*>(lookup->_owner);
  if (search == nullptr || search->_sources == nullptr) return SUCCESS;
  node_info* source = nullptr;
  // No id is stored, as source requests need just address, port and version. A sender that answers
  // twice is queued twice; the notify handler erases both by address and port.
  if (kad_node_info_creater(ip, port, static_cast<u8>(extra), nullptr, 0, &source) == SUCCESS) {
    search->_sources->push_back(source);
  }
  return SUCCESS;
}

// Best effort: a failure is not passed on, and no answer handler is registered for the packet. The
// bytes are freed here when the send fails.
void announce_to(find_source_handler* search, const node_info* node) {
  emule_tag_list tags;
  emule_tag_list_init(&tags);
  char* bytes = nullptr;
  u32 length = 0;
  if (find_source_fill_announce_tag_list(search->_file_size, &tags) == SUCCESS &&
      kad_build_announce_source_cmd(node->_version, k_distance_bytes(&search->_lookup._target),
                                    &tags, &bytes, &length) == SUCCESS &&
      sh_send_packet(sh_ptr(DK_TYPE_KAD), node->_ip, node->_port, bytes, length, nullptr, 0) !=
          SUCCESS) {
    ob_free(bytes);
  }
  emule_tag_list_uninit(&tags, 1);
}

int find_source_find(find_source_handler* search) {
  if (search->_sources->empty()) return SUCCESS;
  // Waiting source nodes count as activity. Without this the lookup could end for idleness, and
  // find_source_update would then stop asking the nodes still queued.
  find_node_clear_idle_ticks(&search->_lookup);
  // The size is taken before the loop, so a node put back at the end is not asked twice in one
  // round: with a limit of 10 and 3 nodes queued, 3 requests go out.
  const size_t round =
      std::min<size_t>(g_dk_setting._once_find_node_num, search->_sources->size());
  for (size_t i = 0; i < round; ++i) {
    node_info* node = search->_sources->front();
    search->_sources->pop_front();
    char* bytes = nullptr;
    u32 length = 0;
    u32 request_id = 0;
    int ret = kad_build_find_source_cmd(node->_ip, node->_port, node->_version,
                                        k_distance_bytes(&search->_lookup._target),
                                        search->_file_size, &bytes, &length, &request_id);
    if (ret == SUCCESS) {
      ret = sh_send_packet(sh_ptr(DK_TYPE_KAD), node->_ip, node->_port, bytes, length,
                           &search->_res, request_id);
      // A refusal of the id has freed the bytes already.
      if (ret != SUCCESS && ret != DK_ERR_REQUEST_ID_USED) ob_free(bytes);
    }
    if (ret != SUCCESS) {
      // A failed send costs the node no try: it returns to the front uncounted and the round
      // stops, so the next update begins with it.
      search->_sources->push_front(node);
      return ret;
    }
    announce_to(search, node);
    ++node->_request_count;
    // With a retry limit of 3, the node goes back after requests 1 and 2 and is freed after the
    // third. A limit of 0 or 1 means one request.
    if (node->_request_count < g_dk_setting._find_node_retry_times) {
      search->_sources->push_back(node);
    } else {
      kad_node_info_destoryer(node);
    }
  }
  return SUCCESS;
}

}  // namespace

// Expects an initialised list, which the caller releases even on failure. A size of 4,290,048,000
// still fits the u32 tag and gets type 1; one byte more gives the u64 tag and type 4.
int find_source_fill_announce_tag_list(u64 file_size, emule_tag_list* tags) {
  if (ob_is_in_nat(ob_get_local_ip()) != 0) return SUCCESS;
  const bool small = file_size <= KAD_U32_SIZE_LIMIT;
  emule_tag* size = nullptr;
  emule_tag* type = nullptr;
  emule_tag* port = nullptr;
  int ret = small ? emule_create_u32_tag(&size, "\x02", static_cast<u32>(file_size))
                  : emule_create_u64_tag(&size, "\x02", file_size);
  if (ret == SUCCESS) ret = emule_tag_list_add(tags, size);
  if (ret == SUCCESS) ret = emule_create_u8_tag(&type, "\xFF", small ? 1 : 4);
  if (ret == SUCCESS) ret = emule_tag_list_add(tags, type);
  if (ret == SUCCESS) ret = emule_create_u16_tag(&port, "\xFD", 0);
  if (ret == SUCCESS) ret = emule_tag_list_add(tags, port);
  return ret;
}

// The order matters: fnh_init installs the kind's own answer handling, so the wrapper has to
// replace it afterwards. The file size is not set here, yet the requests and announcements read
// it, so it must be in place before the first update.
int find_source_init(find_source_handler* search, const u8* key, u32 key_len, void* requester) {
  const int ret = fnh_init(DK_TYPE_KAD, &search->_lookup, key, key_len, FNH_TYPE_KAD_SOURCE);
  if (ret != SUCCESS) return ret;
  find_node_set_response_handler(&search->_lookup, find_node_wrap_handler);
  search->_lookup._owner = search;
  search->_res = find_source_res{find_source_res_notify_handler, requester, &search->_lookup};
  search->_sources = new std::deque<node_info*>;
  return SUCCESS;
}

int find_source_update(find_source_handler* search) {
  fnh_update(&search->_lookup);
  if (fnh_get_status(&search->_lookup) == FNH_ENDED || search->_sources == nullptr) return SUCCESS;
  return find_source_find(search);
}

// Dropping the handlers registered for the result record keeps a late answer from reaching a
// search that is gone, so this must run before the search's memory is released.
int find_source_uninit(find_source_handler* search) {
  fnh_uninit(&search->_lookup);
  search->_res = find_source_res{};
  if (search->_sources != nullptr) {
    for (node_info* n : *search->_sources) kad_node_info_destoryer(n);
    delete search->_sources;
    search->_sources = nullptr;
  }
  sh_clear_resp_handler(sh_ptr(DK_TYPE_KAD), &search->_res);
  return SUCCESS;
}

u32 find_source_count(const find_source_handler* search) {
  return search->_sources == nullptr ? 0 : static_cast<u32>(search->_sources->size());
}
