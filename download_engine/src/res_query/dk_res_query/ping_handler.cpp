/*
 * Queues nodes to be pinged and sends the pings when updated. ph_init binds the queue to DHT or
 * KAD through three function pointers, so the rest of the queue code is the same for both and must
 * not run before it. Infos belong to the queue from ph_ping_node until they are sent, dropped or
 * cleared. The DHT boot hosts bypass the queue and are pinged directly by name.
 */
#include "res_query/dk_res_query/ping_handler.h"

#include <cstring>
#include <string>

#include "common/mempool.h"
#include "common/ob_utility.h"
#include "res_query/dk_res_query/dk_protocal_builder.h"
#include "res_query/dk_res_query/dk_res_query.h"
#include "res_query/dk_res_query/dk_setting.h"
#include "res_query/dk_res_query/dk_socket_handler.h"

int ph_init(ping_handler* queue, u32 kind) {
  queue->_kind = kind;
  // The creating and destroying functions must be of the same kind, since a KAD info can own an
  // id. Any kind other than DHT is set up as KAD.
  if (kind == DK_TYPE_DHT) {
    queue->_create = dht_node_info_creater;
    queue->_destroy = dht_node_info_destoryer;
    queue->_build = dht_build_ping_cmd;
  } else {
    queue->_create = kad_node_info_creater;
    queue->_destroy = kad_node_info_destoryer;
    queue->_build = kad_build_ping_cmd;
  }
  return SUCCESS;
}

int ph_uninit(ping_handler* queue) {
  for (node_info* n : queue->_queue) queue->_destroy(n);
  queue->_queue.clear();
  return SUCCESS;
}

int ph_ping_node(ping_handler* queue, u32 ip, u16 port, u8 version) {
  // With more than _max_wait_ping_num infos waiting the ping is dropped, and the caller still gets
  // SUCCESS.
  if (queue->_queue.size() > g_dk_setting._max_wait_ping_num) return SUCCESS;
  node_info* info = nullptr;
  const int ret = queue->_create(ip, port, version, nullptr, 0, &info);
  if (ret != SUCCESS) return ret;
  queue->_queue.push_back(info);
  return SUCCESS;
}

int ph_update(ping_handler* queue) {
  dk_socket_handler* socket = sh_ptr(queue->_kind);
  while (!queue->_queue.empty()) {
    node_info* info = queue->_queue.front();
    char* bytes = nullptr;
    u32 length = 0;
    // A ping that cannot be built is discarded, so that it does not block those behind it.
    if (queue->_build(info, &bytes, &length) != SUCCESS) {
      queue->_queue.pop_front();
      queue->_destroy(info);
      continue;
    }
    const int ret = sh_send_packet(socket, info->_ip, info->_port, bytes, length, nullptr, 0);
    // The info stays at the front and the next update builds and sends it again; only the packet
    // is freed.
    if (ret != SUCCESS) {
      ob_free(bytes);
      return ret;
    }
    queue->_queue.pop_front();
    queue->_destroy(info);
  }
  return SUCCESS;
}

u32 ph_waiting(const ping_handler* queue) { return static_cast<u32>(queue->_queue.size()); }

// Walks a list of host:port entries separated by semicolons. In "a.b:80;c:81" the first colon is
// at 3 and the semicolon at 6, which leaves 2 digits, and the next entry starts at 7. Text without
// a colon ends the walk without an error; a bad port ends it with one, after the earlier hosts
// were pinged.
int ph_ping_dht_boot_host(void) {
  const char* list = g_dk_setting._dht_boot_list;
  const size_t end = strnlen(list, sizeof(g_dk_setting._dht_boot_list));
  size_t at = 0;
  while (at < end) {
    const char* colon = static_cast<const char*>(std::memchr(list + at, ':', end - at));
    if (colon == nullptr) break;
    const char* semi = static_cast<const char*>(std::memchr(colon, ';', list + end - colon));
    const size_t port_end = semi == nullptr ? end : static_cast<size_t>(semi - list);
    const std::string host(list + at, colon);
    u64 port = 0;
    const u32 digits = static_cast<u32>(port_end - (colon + 1 - list));
    if (digits == 0 || ob_str_to_u64(colon + 1, digits, &port) != SUCCESS || port > 0xFFFF) {
      return OB_ERR_INVALID_ARGUMENT;
    }
    char* bytes = nullptr;
    u32 length = 0;
    int ret = dht_build_ping_cmd(nullptr, &bytes, &length);
    if (ret != SUCCESS) return ret;
    ret = sh_send_packet_by_domain(sh_ptr(DK_TYPE_DHT), host.c_str(), static_cast<u16>(port),
                                   bytes, length);
    if (ret != SUCCESS) return ret;
    at = port_end + 1;
  }
  return SUCCESS;
}
