/*
 * Maps each socket to one property object, which the map owns from insertion until it is replaced,
 * removed or cleared at the stop.
 */
#include "socket_proxy/socket_proxy_encap.h"

#include <map>

#include "common/mempool.h"

namespace {

std::map<s32, socket_encap_prop*> g_socket_encap_map;

void free_prop(socket_encap_prop* prop) { ob_free(prop); }

}  // namespace

int init_socket_encap(void) {
  g_socket_encap_map.clear();
  return SUCCESS;
}

int uninit_socket_encap(void) {
  for (auto& entry : g_socket_encap_map) free_prop(entry.second);
  g_socket_encap_map.clear();
  return SUCCESS;
}

int insert_socket_encap_prop(s32 sock, socket_encap_prop* prop) {
  if (!prop) return OB_ERR_INVALID_ARGUMENT;
  auto [it, inserted] = g_socket_encap_map.emplace(sock, prop);
  // emplace leaves an existing entry untouched, so the old object is freed here and the new one
  // takes its place.
  if (!inserted) {
    free_prop(it->second);
    it->second = prop;
  }
  return SUCCESS;
}

int remove_socket_encap_prop(s32 sock) {
  auto it = g_socket_encap_map.find(sock);
  if (it == g_socket_encap_map.end()) return SUCCESS;
  free_prop(it->second);
  g_socket_encap_map.erase(it);
  return SUCCESS;
}

// A socket without an entry yields a null *prop and still SUCCESS, so test the pointer. The object
// stays the map's and must not be freed by the caller.
int get_socket_encap_prop_by_sock(s32 sock, socket_encap_prop** prop) {
  auto it = g_socket_encap_map.find(sock);
  *prop = it == g_socket_encap_map.end() ? nullptr : it->second;
  return SUCCESS;
}
