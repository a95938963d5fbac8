/*
 * Builds and tears down connect managers, takes in servers and peers, and answers for their modes,
 * speeds and pipe counts. An intake call picks the manager for the file index, turns away what is
 * already known, has the kind table make the resource and puts it on an idle list, from which a
 * later round opens pipes. CDN resources take another path: a list of their own, outside the
 * resource count, and often a pipe at once. Sub-managers hang in a map under their file index and
 * share the parent's data manager and abandon callback. The server and peer speed getters read
 * stored values, so cm_get_current_task_speed has to run before them for fresh numbers.
 */
#include "connect_manager/connect_manager_interface.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "common/mempool.h"
#include "common/ob_peer_capability.h"
#include "common/ob_utility.h"
#include "common/url.h"
#include "connect_manager/cm_kind_table.h"
#include "connect_manager/connect_manager_imp.h"
#include "connect_manager/connect_manager_setting.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/global_connect_manager.h"
#include "connect_manager/pipe_function_tables.h"
#include "connect_manager/resource.h"
#include "interface/ob_network.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"

namespace {

constexpr u8 kCdnPeerCapability = 26; /* bits 1, 3 and 4 */
// Takes the place of the caller's peer id in cm_add_cdn_peer_resource for peers from the CDN
// manager or the task.
constexpr char kAnonymousPeerId[] = "0000000000000000";

// The map compares pointer keys, so the index itself is stored as the pointer value. Nothing lies
// behind such a key and it must not be dereferenced; the same holds for hash_key.
void* index_key(s32 file_index) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(file_index));
}
void* hash_key(u32 hash) { return reinterpret_cast<void*>(static_cast<uintptr_t>(hash)); }

// The text with its scheme (the characters before the first ':') lower-cased.
std::string lower_scheme(const char* text, u32 len) {
  // A null text gives an empty string, so callers may pass a null ref.
  std::string out = text != nullptr ? std::string(text, len) : std::string();
  const size_t colon = out.find(':');
  const size_t end = colon == std::string::npos ? 0 : colon;
  for (size_t i = 0; i < end; ++i) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// The ref goes into the hash together with the URL, so one URL offered with two different refs is
// normally held as two resources. Both texts must already have passed lower_scheme, or the same
// server would hash differently by the case of its scheme.
u32 server_hash(const std::string& url, const std::string& ref) {
  const std::string joined = url + ref;
  u32 hash = 0;
  ob_get_url_hash_value(joined.c_str(), static_cast<u32>(joined.size()), &hash);
  return hash;
}

bool is_server_download_enabled(const connect_manager* cm, u32 url_type, bool is_origin) {
  if (cm_is_enable_server_download() == 0) return false;
  // The origin server is exempt from the origin-only mode, but not from the switches for server,
  // HTTP and FTP downloads.
  if (!is_origin && cm->_is_only_using_origin_server != 0) return false;
  if (url_type == URL_TYPE_HTTP || url_type == URL_TYPE_HTTPS) {
    return cm_is_enable_http_download() != 0;
  }
  if (url_type == URL_TYPE_FTP) return cm_is_enable_ftp_download() != 0;
  // Another type passes here and is turned down later, by create_server_res or by the origin
  // intake's own scheme test.
  return true;
}

bool is_peer_download_enabled(const connect_manager* cm) {
  // All three conditions must hold. The origin-only flag belongs to the one manager, while the two
  // switches apply to the whole module.
  return cm_is_enable_peer_download() != 0 && cm_is_enable_p2p_download() != 0 &&
         cm->_is_only_using_origin_server == 0;
}

bool is_peer_connect_type_enabled(u8 capability) {
  // Type 0 is refused outright and the listed types follow a setting of their own; a type without
  // a case is let through.
  switch (ptl_get_connect_type(capability)) {
    case 0: return false;
    case 1: return cm_is_enable_same_nat() != 0;
    case 3: return cm_is_enable_p2p_tcp() != 0;
    case 5: return cm_is_enable_udt() != 0;
    case 7: return cm_is_enable_punch_hole() != 0;
    case 9: return cm_is_enable_udp_broker() != 0;
    case 11: return cm_is_enable_tcp_broker() != 0;
    default: return true;
  }
}

bool refuses_more(const connect_manager* cm) {
  // A manager is refused only when the global manager wants no more and it already holds more than
  // the minimum. With a minimum of 5, a manager holding 5 still gets a sixth, and the seventh is
  // refused.
  return gcm_is_need_more_res() == 0 && cm->_res_num > cm_min_res_num();
}

// A server resource of the URL's type; 0 with nothing made for another type.
int create_server_res(const std::string& url, const std::string& ref, u32 is_origin,
                      resource** out) {
  *out = nullptr;
  const u32 type = ob_get_url_type(url.c_str(), static_cast<u32>(url.size()));
  s32 index = -1;
  if (type == URL_TYPE_HTTP || type == URL_TYPE_HTTPS) index = CM_KIND_HTTP;
  if (type == URL_TYPE_FTP) index = CM_KIND_FTP;
  const cm_kind_ops* ops = cm_kind_ops_at(index);
  // A type without a kind entry or a creator ends here with -1, and *out is already null.
  if (ops == nullptr || ops->server_res_create == nullptr) return -1;
  const int ret = ops->server_res_create(url.c_str(), static_cast<u32>(url.size()), ref.c_str(),
                                         static_cast<u32>(ref.size()), is_origin, out);
  // Whatever a failing creator left in *out is dropped, so a caller that tests the pointer does
  // not take up a half-made resource.
  if (ret != SUCCESS) *out = nullptr;
  return ret;
}

// For resources that never reached the counts. cm_destroy_res would lower the manager's and the
// module's counts for something that had not raised them.
int destroy_uncounted(resource* res) {
  const cm_kind_ops* ops = cm_kind_ops_of_resource(res);
  return ops != nullptr && ops->res_destroy != nullptr ? ops->res_destroy(&res) : -1;
}

// Enters a new resource in the known map of its side and counts it.
int enter_counted(connect_manager* cm, map* known, u32 hash, resource* res) {
  pair entry{hash_key(hash), res};
  // This function owns res from here on: when the insert fails the resource is destroyed, and the
  // caller must return the error without touching it again.
  const int ret = map_insert_node(known, &entry);
  if (ret != SUCCESS) {
    destroy_uncounted(res);
    return ret;
  }
  // The two counts rise together and only after the insert worked, because cm_destroy_res later
  // lowers both.
  ++cm->_res_num;
  gcm_add_res_num();
  return SUCCESS;
}

// The list node failed after the resource was counted: it leaves through the normal path.
int undo_counted(connect_manager* cm, resource* res, int error) {
  // The normal path also moves the hash to the destroyed map, so the same address offered again is
  // answered as known.
  cm_destroy_res(cm, res);
  return error;
}

void raise_cdn_report(connect_manager* top, connect_manager* target) {
  // The size comes from the target's list but the record is kept on the manager the caller named.
  // It is the largest single list seen, not a sum: lists of 3 and 2 in two sub-managers leave 3.
  top->_report_para[CM_REPORT_MOST_CDN] =
      std::max(top->_report_para[CM_REPORT_MOST_CDN], list_size(&target->_cdn_res_list));
}

int add_cdn_res(connect_manager* cm, u32 hash, resource* res) {
  // Hash 0 means no map entry. CDN peers are passed in this way, and their duplicates are found by
  // address instead.
  if (hash != 0) {
    pair entry{hash_key(hash), res};
    const int ret = map_insert_node(&cm->_server_hash_map, &entry);
    if (ret != SUCCESS) {
      // Neither count was raised for a CDN resource, so a failed insert needs only the plain
      // destroy.
      destroy_uncounted(res);
      return ret;
    }
  }
  const int ret = list_push(&cm->_cdn_res_list, res);
  // As with enter_counted, any error returned here means that the resource is gone.
  if (ret != SUCCESS) cm_destroy_cdn_res(cm, res);
  return ret;
}

int init_manager(connect_manager* cm, void* data_manager, cm_abandon_res_func abandon, u32 type,
                 s32 file_index, bt_range_switch* range_switch, pipe_function_table* table) {
  // The struct has to be set up first, since the fields below are written over its defaults.
  // Registration comes last, so the global manager is handed one that is complete.
  cm_init_struct(cm);
  cm->_data_manager = data_manager;
  cm->_abandon_func = abandon;
  // The setting is copied when the manager starts; from then on the manager follows its own flag.
  cm->_is_only_using_origin_server = cm_is_only_using_origin_server();
  pi_init_pipe_interface(&cm->_pipe_interface, type, file_index, range_switch, table);
  return gcm_register_connect_manager(cm);
}

// Makes a sub-manager and files it under the index; on a failure nothing is left behind.
int add_sub_manager(connect_manager* cm, s32 file_index, u32 type, bt_range_switch* range_switch,
                    pipe_function_table* table) {
  void* block = nullptr;
  int ret = ob_malloc(sizeof(connect_manager), &block);
  if (ret != SUCCESS) return ret;
  // The block from ob_malloc is raw memory, so the manager is constructed in place with its fields
  // value-initialised.
  connect_manager* sub = new (block) connect_manager{};
  // The sub-manager takes over the parent's data manager and abandon callback, so the parent must
  // have been initialised before.
  ret = init_manager(sub, cm->_data_manager, cm->_abandon_func, type, file_index, range_switch,
                     table);
  if (ret == SUCCESS) {
    pair entry{index_key(file_index), sub};
    ret = map_insert_node(&cm->_sub_manager_map, &entry);
  }
  if (ret != SUCCESS) {
    // Reached for a failed registration as well as for a failed insert. The new manager has no
    // pipes or resources yet, so unregistering and freeing the block is enough.
    gcm_unregister_connect_manager(sub);
    ob_free(sub);
  }
  return ret;
}

// Pipes, resources and maps of one manager; sub-managers are the caller's.
void clear_manager(connect_manager* cm) {
  // Pipes go before resources, because a pipe points at its resource and closing it lowers a count
  // stored there.
  cm_destroy_all_pipes(cm);
  cm_destroy_all_res(cm);
}

// The parent's map still holds the pointer after this call. The caller either erases the entry
// beforehand or clears the map straight afterwards.
void free_sub_manager(connect_manager* sub) {
  cm_uninit_connect_manager(sub);
  ob_free(sub);
}

template <typename F>
u32 sum_over_subs(connect_manager* cm, F value) {
  // Visits the direct sub-managers only. Where deeper levels count too, the function passed in
  // does its own summing and so carries the walk downwards.
  u32 sum = 0;
  map* subs = &cm->_sub_manager_map;
  for (set_node* node = map_begin(subs); node != map_end(subs); node = successor(subs, node)) {
    sum += value(static_cast<connect_manager*>(map_node_pair(node)->_value));
  }
  return sum;
}

// The speed of the CDN pipes in state 4 (others go to 0); raises the maximum CDN speed.
u32 cdn_speed_of(connect_manager* cm, bool (*counts)(resource*)) {
  u32 sum = 0;
  list* pipes = &cm->_cdn_pipe_list;
  for (list_node* node = list_begin(pipes); node != list_end(pipes); node = node->_next) {
    data_pipe* pipe = static_cast<data_pipe*>(node->_data);
    // Every pipe is refreshed, including those that the filter leaves out of the sum, so a
    // filtered question also brings the whole list up to date.
    cm_refresh_pipe_speed(pipe);
    if (counts == nullptr || counts(pipe->_p_resource)) sum += pipe->_speed;
  }
  // The maximum follows the counted sum. With pipes at 100, 50 and 30 and a filter that accepts
  // the first and last, 130 is compared with the stored maximum, although the list as a whole runs
  // at 180.
  cm->_max_cdn_speed = std::max(cm->_max_cdn_speed, sum);
  return sum;
}

bool is_nubisk_res(resource* res) {
  // A pipe may have no resource, and then it does not count.
  if (res == nullptr) return false;
  if (res->_resource_type == P2P_RESOURCE) return cm_peer_from(res) == P2P_FROM_TASK;
  // An FTP resource is never counted, even when it came in through cm_add_nubisk_server_resource:
  // the task mark exists for HTTP only.
  if (res->_resource_type != HTTP_RESOURCE) return false;
  const cm_kind_ops* ops = cm_kind_ops_of_resource(res);
  return ops->server_is_task_cdn != nullptr && ops->server_is_task_cdn(res) != 0;
}

// The context is the resource whose pipes survive; cm_set_origin_download_mode passes the origin.
s32 keep_pipes_of(void* context, data_pipe* pipe) {
  return pipe->_p_resource == context ? 1 : 0;
}

void discard_all_but(list* from, list* discard, resource* keep) {
  for (list_node* node = list_begin(from); node != list_end(from);) {
    // The successor is read first because erasing the node invalidates it.
    list_node* next = node->_next;
    // The push comes before the erase, so a resource whose push fails stays on its old list
    // instead of belonging to none. With a null keep the whole list moves.
    if (node->_data != keep && list_push(discard, node->_data) == SUCCESS) list_erase(from, node);
    node = next;
  }
}

// Whether two resources name the same peer, and the peer's missing details taken from the
// older one, through the peer kind's entry (1 when they agree, when it took anything).
s32 same_peer(resource* a, resource* b) {
  const cm_kind_ops* ops = cm_kind_ops_of_resource(a);
  // The -1 for a kind without a comparison is no match: callers test for exactly 1.
  return ops != nullptr && ops->peer_is_same != nullptr ? ops->peer_is_same(a, b) : -1;
}
s32 copy_lack_info(resource* res, resource* old) {
  const cm_kind_ops* ops = cm_kind_ops_of_resource(res);
  return ops != nullptr && ops->peer_copy_lack_info != nullptr ? ops->peer_copy_lack_info(res, old) : 0;
}

// The range switch of a BitTorrent task's data manager (none without the BitTorrent sink).
bt_range_switch* bt_range_switch_of(void* data_manager) {
  const cm_sink_ops* sink = cm_sink_ops_at(CM_SINK_BT);
  return sink->get_range_switch != nullptr ? sink->get_range_switch(data_manager) : nullptr;
}

u32 pipe_list_num(connect_manager* cm, list* (*pick)(connect_manager*)) {
  // Recurses through the sub-managers with the same picker: 2 pipes here and 3 and 1 in two
  // sub-managers give 6.
  return list_size(pick(cm)) + sum_over_subs(cm, [pick](connect_manager* sub) {
           return pipe_list_num(sub, pick);
         });
}

}  // namespace

// ---- module ----

int init_connect_manager_module(void) {
  // The settings come up before the global manager and are taken down again when it fails, so a
  // failed start leaves neither behind.
  cm_init_connect_manager_setting();
  const int ret = gcm_init_struct();
  if (ret != SUCCESS) cm_uninit_connect_manager_setting();
  return ret;
}

int uninit_connect_manager_module(void) {
  // The reverse of the start: the global manager goes while the settings still exist.
  gcm_uninit_struct();
  cm_uninit_connect_manager_setting();
  return SUCCESS;
}

// ---- life cycle ----

int cm_init_connect_manager(connect_manager* cm, void* data_manager, cm_abandon_res_func abandon) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  // The file index -1 marks the interface as that of the manager itself and not of a single file.
  // The struct belongs to the caller and is not freed by the uninit functions.
  return init_manager(cm, data_manager, abandon, COMMON_PIPE_INTERFACE, -1, nullptr,
                      pft_get_common_pipe_function_table());
}

int cm_init_bt_connect_manager(connect_manager* cm, void* data_manager,
                               cm_abandon_res_func abandon) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  return init_manager(cm, data_manager, abandon, BT_PIPE_INTERFACE, -1, bt_range_switch_of(data_manager),
                      pft_get_bt_pipe_function_table());
}

int cm_create_sub_connect_manager(connect_manager* cm, s32 file_index) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  // The range switch is asked from the data manager stored in cm, so the BitTorrent init must have
  // run first.
  return add_sub_manager(cm, file_index, SPEEDUP_PIPE_INTERFACE, bt_range_switch_of(cm->_data_manager),
                         pft_get_speedup_pipe_function_table());
}

int cm_init_emule_connect_manager(connect_manager* cm, void* data_manager,
                                  cm_abandon_res_func abandon, pipe_function_table* table) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  int ret = init_manager(cm, data_manager, abandon, EMULE_PIPE_INTERFACE, -1, nullptr, table);
  if (ret != SUCCESS) return ret;
  // The single sub-manager sits under index 0 and works with the same function table.
  // cm_uninit_emule_connect_manager relies on that index.
  ret = add_sub_manager(cm, 0, EMULE_SUB_PIPE_INTERFACE, nullptr, table);
  // Without its sub-manager the whole init fails, and the parent, already registered above, has to
  // be withdrawn.
  if (ret != SUCCESS) gcm_unregister_connect_manager(cm);
  return ret;
}

int cm_uninit_connect_manager(connect_manager* cm) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  map* subs = &cm->_sub_manager_map;
  for (set_node* node = map_begin(subs); node != map_end(subs); node = successor(subs, node)) {
    // Only the sub-manager's block is freed here, not the map node, so the step to the successor
    // still works. The stale pointers disappear with the map_clear after the loop.
    free_sub_manager(static_cast<connect_manager*>(map_node_pair(node)->_value));
  }
  map_clear(subs);
  clear_manager(cm);
  gcm_unregister_connect_manager(cm);
  return SUCCESS;
}

int cm_uninit_bt_connect_manager(connect_manager* cm) { return cm_uninit_connect_manager(cm); }

int cm_delete_sub_connect_manager(connect_manager* cm, s32 file_index) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  void* sub = nullptr;
  // The result is not needed: sub stays null when the index is not in the map, and that is what
  // the next line tests.
  map_find_node(&cm->_sub_manager_map, index_key(file_index), &sub);
  if (sub == nullptr) return CM_ERR_NO_MANAGER;
  // Erased before the manager is freed, so the map does not hold a pointer to freed memory while
  // the pipes are being closed.
  map_erase_node(&cm->_sub_manager_map, index_key(file_index));
  free_sub_manager(static_cast<connect_manager*>(sub));
  return SUCCESS;
}

int cm_uninit_emule_connect_manager(connect_manager* cm) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  // An absent sub-manager is no obstacle; the answer is ignored and the parent is taken down in
  // either case.
  cm_delete_sub_connect_manager(cm, 0);
  return cm_uninit_connect_manager(cm);
}

int cm_init_bt_magnet_connect_manager(connect_manager* cm, void* data_manager) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  // This kind runs without an abandon callback, a range switch or a function table.
  return init_manager(cm, data_manager, nullptr, BT_MAGNET_PIPE_INTERFACE, -1, nullptr, nullptr);
}

int cm_uninit_bt_magnet_connect_manager(connect_manager* cm) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  // No sub-managers are walked, since the magnet init creates none.
  clear_manager(cm);
  gcm_unregister_connect_manager(cm);
  return SUCCESS;
}

int cm_get_sub_connect_manager(connect_manager* cm, s32 file_index, connect_manager** out) {
  // The index -1 would yield cm itself, which is not a sub-manager, so it is answered like an
  // unknown index, with *out set to null.
  connect_manager* target = file_index == -1 ? nullptr : cm_get_target_manager(cm, file_index);
  if (out != nullptr) *out = target;
  if (target == nullptr) return CM_ERR_NO_MANAGER;
  return SUCCESS;
}

// ---- resource intake ----

int cm_add_server_resource(connect_manager* cm, s32 file_index, const char* url, u32 url_len,
                           const char* ref, u32 ref_len, u32 res_type) {
  // CDN servers are passed on before any check, because they have their own limit and skip the
  // server switches.
  if (res_type == CM_CDN_SERVER_RES_TYPE) {
    return cm_add_cdn_server_resource(cm, file_index, url, url_len, ref, ref_len);
  }
  connect_manager* target = cm_get_target_manager(cm, file_index);
  // An unknown index or a null URL is dropped with SUCCESS, as are a switched-off type, a full
  // manager and a failed creation below. SUCCESS therefore does not prove that a resource was
  // added.
  if (target == nullptr || url == nullptr) return SUCCESS;
  const std::string u = lower_scheme(url, url_len);
  const std::string r = lower_scheme(ref, ref != nullptr ? ref_len : 0);
  const u32 hash = server_hash(u, r);
  // Destroyed servers count as known too, so one that was given up is not taken in again. The test
  // comes before the limit, so a duplicate is reported even when the manager is full.
  if (cm_is_hash_known(target, hash, 1)) return CM_ERR_SERVER_KNOWN;
  if (refuses_more(target)) return SUCCESS;
  const u32 type = ob_get_url_type(u.c_str(), static_cast<u32>(u.size()));
  if (!is_server_download_enabled(target, type, false)) return SUCCESS;
  resource* res = nullptr;
  if (create_server_res(u, r, 0, &res) != SUCCESS || res == nullptr) return SUCCESS;
  int ret = enter_counted(target, &target->_server_hash_map, hash, res);
  // Nothing to clean up: enter_counted has already destroyed the resource.
  if (ret != SUCCESS) return ret;
  ++target->_report_para[CM_REPORT_SERVERS];
  ret = list_push(&target->_idle_server_res_list, res);
  return ret == SUCCESS ? SUCCESS : undo_counted(target, res, ret);
}

int cm_add_cdn_server_resource(connect_manager* cm, s32 file_index, const char* url, u32 url_len,
                               const char* ref, u32 ref_len) {
  connect_manager* target = cm_get_target_manager(cm, file_index);
  if (target == nullptr || url == nullptr) return SUCCESS;
  const std::string u = lower_scheme(url, url_len);
  const std::string r = lower_scheme(ref, ref != nullptr ? ref_len : 0);
  const u32 hash = server_hash(u, r);
  if (cm_is_hash_known(target, hash, 1)) return CM_ERR_SERVER_KNOWN;
  // The CDN list has its own limit. With a limit of 4, a list that holds 4 takes no more.
  if (list_size(&target->_cdn_res_list) >= cm_cdn_res_num()) return SUCCESS;
  resource* res = nullptr;
  if (create_server_res(u, r, 0, &res) != SUCCESS || res == nullptr) return SUCCESS;
  set_resource_level(res, RESOURCE_MAX_LEVEL);
  const int ret = add_cdn_res(target, hash, res);
  if (ret != SUCCESS) return ret;
  raise_cdn_report(cm, target);
  // On Wi-Fi, unless the CDN mode is 1, the resource only waits on the list for a later CDN pass.
  // In mode 1 or on another network its pipe is opened at once.
  if (target->_cdn_mode != 1 && ob_get_net_type() == OB_NET_TYPE_WIFI) return SUCCESS;
  // The answer is ignored on purpose of the return value: the resource was added and stays on the
  // list even when its first pipe fails to open.
  cm_create_single_cdn_pipe(target, res);
  return SUCCESS;
}

int cm_add_nubisk_server_resource(connect_manager* cm, s32 file_index, const char* url,
                                  u32 url_len, const char* ref, u32 ref_len, const char* cookie,
                                  u32 cookie_len) {
  connect_manager* target = cm_get_target_manager(cm, file_index);
  if (target == nullptr || url == nullptr) return SUCCESS;
  const std::string u = lower_scheme(url, url_len);
  const std::string r = lower_scheme(ref, ref != nullptr ? ref_len : 0);
  const u32 hash = server_hash(u, r);
  if (cm_is_hash_known(target, hash, 1)) return CM_ERR_SERVER_KNOWN;
  const u32 type = ob_get_url_type(u.c_str(), static_cast<u32>(u.size()));
  // This intake asks neither the CDN limit nor the download switches; the scheme is the only test
  // after the duplicate check.
  if (type != URL_TYPE_HTTP && type != URL_TYPE_HTTPS && type != URL_TYPE_FTP) return SUCCESS;
  resource* res = nullptr;
  if (create_server_res(u, r, 0, &res) != SUCCESS || res == nullptr) return SUCCESS;
  const cm_kind_ops* ops = cm_kind_ops_of_resource(res);
  // The mark and the cookie are set before the pipe is created below, so they are in place when
  // the connection opens. They are also what cm_get_nubisk_info later counts by.
  if (res->_resource_type == HTTP_RESOURCE && ops->server_set_task_cdn != nullptr) {
    ops->server_set_task_cdn(res, cookie, cookie_len);
  }
  const int ret = add_cdn_res(target, hash, res);
  if (ret != SUCCESS) return ret;
  cm_create_single_cdn_pipe(target, res);
  return SUCCESS;
}

int cm_add_origin_server_resource(connect_manager* cm, s32 file_index, const char* url,
                                  u32 url_len, const char* ref, u32 ref_len, resource** out) {
  // Cleared first, so each early return leaves the caller with null and not with an old pointer.
  if (out != nullptr) *out = nullptr;
  connect_manager* target = cm_get_target_manager(cm, file_index);
  if (target == nullptr || url == nullptr) return SUCCESS;
  const std::string u = lower_scheme(url, url_len);
  const std::string r = lower_scheme(ref, ref != nullptr ? ref_len : 0);
  const u32 hash = server_hash(u, r);
  if (cm_is_hash_known(target, hash, 1)) return CM_ERR_SERVER_KNOWN;
  const u32 type = ob_get_url_type(u.c_str(), static_cast<u32>(u.size()));
  // An origin is not held back by the resource limit: refuses_more is not asked, and the
  // origin-only mode does not apply to it either.
  if (!is_server_download_enabled(target, type, true)) return SUCCESS;
  // Counted before the scheme is tested, so an origin that is then refused with
  // CM_ERR_ORIGIN_SCHEME still shows in the report.
  ++target->_report_para[CM_REPORT_SERVERS];
  if (type != URL_TYPE_HTTP && type != URL_TYPE_HTTPS && type != URL_TYPE_FTP) {
    return CM_ERR_ORIGIN_SCHEME;
  }
  resource* res = nullptr;
  int ret = create_server_res(u, r, 1, &res);
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  if (res == nullptr) return -1;
  set_resource_level(res, RESOURCE_MAX_LEVEL);
  ret = enter_counted(target, &target->_server_hash_map, hash, res);
  if (ret != SUCCESS) return ret;
  ret = list_push(&target->_idle_server_res_list, res);
  if (ret != SUCCESS) return undo_counted(target, res, ret);
  // Set only once the resource is on its list. The manager owns it and cm_destroy_res clears this
  // pointer; the caller's copy in *out is borrowed and gets no such notice.
  target->_origin_res = res;
  if (out != nullptr) *out = res;
  return SUCCESS;
}

int cm_add_active_peer_resource(connect_manager* cm, s32 file_index, const char* peer_id,
                                const u8* gcid, u64 file_size, u8 capability, u32 ip,
                                u16 tcp_port, u16 udp_port, u8 level, u8 kind) {
  // Peers of this kind are dropped without an error, before a manager is even looked up.
  if (kind == 6) return SUCCESS;
  // Either sign is enough to treat the peer as a CDN: the kind it came from or its capability.
  if (kind == 3 || is_cdn(capability) != 0) {
    return cm_add_cdn_peer_resource(cm, file_index, peer_id, gcid, file_size, capability, ip,
                                    tcp_port, udp_port, level, kind);
  }
  connect_manager* target = cm_get_target_manager(cm, file_index);
  if (target == nullptr) return SUCCESS;
  const cm_kind_ops* ops = cm_kind_ops_at(CM_KIND_P2P);
  u32 hash = 0;
  // Peers are told apart by id, address and TCP port; the UDP port plays no part.
  if (ops->p2p_peer_hash == nullptr || ops->p2p_peer_hash(peer_id, ip, tcp_port, &hash) != SUCCESS) {
    return SUCCESS;
  }
  if (cm_is_hash_known(target, hash, 0)) return CM_ERR_PEER_KNOWN;
  if (!is_peer_download_enabled(target) || !is_peer_connect_type_enabled(capability)) {
    return SUCCESS;
  }
  if (refuses_more(target)) return SUCCESS;
  // Counts a peer that passed the checks, whether or not its resource can then be created.
  cm_add_peer_res_report_para(target, capability, kind);
  if (ops->p2p_res_create == nullptr) return SUCCESS;
  resource* res = nullptr;
  if (ops->p2p_res_create(&res, peer_id, gcid, file_size, capability, ip, tcp_port, udp_port,
                          level, kind) != SUCCESS ||
      res == nullptr) {
    return SUCCESS;
  }
  int ret = enter_counted(target, &target->_peer_hash_map, hash, res);
  if (ret != SUCCESS) return ret;
  // Descending level; a newcomer goes behind its equals.
  list* idle = &target->_idle_peer_res_list;
  list_node* pos = list_begin(idle);
  // With levels 9, 5, 5, 2 and a newcomer of 5, the walk passes 9 and both fives and stops at 2,
  // so the newcomer goes in before it. A level lower than all others reaches the end and is
  // appended.
  while (pos != list_end(idle) && static_cast<resource*>(pos->_data)->_level >= res->_level) {
    pos = pos->_next;
  }
  ret = list_insert(idle, res, pos);
  return ret == SUCCESS ? SUCCESS : undo_counted(target, res, ret);
}

int cm_add_cdn_peer_resource(connect_manager* cm, s32 file_index, const char* peer_id,
                             const u8* gcid, u64 file_size, u8 capability, u32 ip, u16 tcp_port,
                             u16 udp_port, u8 level, u8 kind) {
  connect_manager* target = cm_get_target_manager(cm, file_index);
  if (target == nullptr) return SUCCESS;
  if (!is_peer_download_enabled(target)) return SUCCESS;
  list* cdn = &target->_cdn_res_list;
  if (list_size(cdn) >= cm_cdn_res_num()) return SUCCESS;
  const cm_kind_ops* ops = cm_kind_ops_at(CM_KIND_P2P);
  // CDN peers have no entry in the hash maps, so duplicates are looked for by walking the list and
  // comparing address and TCP port. Servers on the same list are skipped.
  for (list_node* node = list_begin(cdn); node != list_end(cdn); node = node->_next) {
    const resource* held = static_cast<resource*>(node->_data);
    if (held->_resource_type != P2P_RESOURCE || ops->peer_get_address == nullptr) continue;
    u32 held_ip = 0;
    u16 held_port = 0;
    ops->peer_get_address(held, &held_ip, &held_port);
    if (held_ip == ip && held_port == tcp_port) return CM_ERR_PEER_KNOWN;
  }
  // For these two sources the caller's id and capability are replaced before the report and the
  // creation, so both work with the replacement values.
  if (kind == P2P_FROM_CDN_MANAGER || kind == P2P_FROM_TASK) {
    peer_id = kAnonymousPeerId;
    capability = kCdnPeerCapability;
  }
  cm_add_peer_res_report_para(target, capability, kind);
  if (ops->p2p_res_create == nullptr) return SUCCESS;
  resource* res = nullptr;
  if (ops->p2p_res_create(&res, peer_id, gcid, file_size, capability, ip, tcp_port, udp_port,
                          level, kind) != SUCCESS ||
      res == nullptr) {
    return SUCCESS;
  }
  set_resource_level(res, RESOURCE_MAX_LEVEL);
  // The 0 keeps the peer out of the hash maps; the walk above does the duplicate check.
  const int ret = add_cdn_res(target, 0, res);
  if (ret != SUCCESS) return ret;
  raise_cdn_report(cm, target);
  // Peers from the task or a partner CDN get a pipe at once, those from the CDN manager only in
  // mode 1. Others wait on the list for a later pass.
  if (kind == P2P_FROM_TASK || kind == P2P_FROM_PARTNER_CDN ||
      (kind == P2P_FROM_CDN_MANAGER && target->_cdn_mode == 1)) {
    // Unlike the CDN server intake, this one hands a failed pipe creation to the caller, although
    // the resource itself remains on the list.
    return cm_create_single_cdn_pipe(target, res);
  }
  return SUCCESS;
}

int cm_add_passive_peer(connect_manager* cm, s32 file_index, resource* res, data_pipe* pipe) {
  // The peer has already connected to us, so resource and pipe both exist. On any error they are
  // on none of this manager's lists.
  if (cm_is_enable_peer_download() == 0 || cm_is_enable_p2p_download() == 0) {
    return CM_ERR_PASSIVE_NOT_WANTED;
  }
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  connect_manager* target = cm_get_target_manager(cm, file_index);
  if (target == nullptr || target->_is_only_using_origin_server != 0 || refuses_more(target) ||
      res == nullptr || pipe == nullptr) {
    return CM_ERR_PASSIVE_NOT_WANTED;
  }
  list* pipe_lists[] = {&target->_connecting_peer_pipe_list, &target->_working_peer_pipe_list};
  for (list* pipes : pipe_lists) {
    for (list_node* node = list_begin(pipes); node != list_end(pipes); node = node->_next) {
      data_pipe* held = static_cast<data_pipe*>(node->_data);
      // A pipe without a resource cannot be compared and is passed over.
      if (held->_p_resource == nullptr || same_peer(held->_p_resource, res) != 1) {
        continue;
      }
      if (held->_pipe_state == PIPE_CHOKED) {
        // Gives the choked pipe's resource a random wait from 0 to 8.
        held->_p_resource->_retry_wait = static_cast<u32>(ob_rand()) % 9;
      }
      // A pipe past the connected state wins over the newcomer. One that has got no further does
      // not stop it, and the search goes on.
      if (held->_pipe_state > PIPE_CONNECTED) return CM_ERR_PASSIVE_CONNECTED;
    }
  }
  // Resources of the same peer that are waiting without a pipe give way to the newcomer. The using
  // list is left out, because its resources may have pipes that still point at them.
  list* res_lists[] = {&target->_idle_peer_res_list, &target->_candidate_peer_res_list,
                       &target->_retry_peer_res_list, &target->_discard_peer_res_list};
  for (list* held_list : res_lists) {
    for (list_node* node = list_begin(held_list); node != list_end(held_list);) {
      list_node* next = node->_next;
      resource* old = static_cast<resource*>(node->_data);
      if (same_peer(old, res) == 1) {
        // The retry limit is carried over only when the newcomer really took details from the
        // older resource.
        if (copy_lack_info(res, old) == 1) res->_max_retry_time = old->_max_retry_time;
        // The node has to leave its list before the resource is destroyed, or the list would keep
        // a dangling pointer.
        list_erase(held_list, node);
        cm_destroy_res(target, old);
      }
      node = next;
    }
  }
  // The newcomer skips the idle list: its connection is already up, so resource and pipe go
  // straight to the using and working lists.
  int ret = list_push(&target->_using_peer_res_list, res);
  if (ret != SUCCESS) return ret;
  ret = list_push(&target->_working_peer_pipe_list, pipe);
  if (ret != SUCCESS) {
    // Takes back the first push, so a failure does not leave a resource listed as in use without
    // its pipe.
    cm_list_remove(&target->_using_peer_res_list, res);
    return ret;
  }
  // From here the pipe reports to this manager's data manager. For a file index that means the
  // sub-manager's interface and not the parent's.
  dp_set_pipe_interface(pipe, &target->_pipe_interface);
  pipe->_p_data_manager = target->_data_manager;
  // The counts rise only after both lists accepted their entries; they are what destroying the
  // pipe and the resource lowers again. The peer is not entered in the hash map.
  ++target->_res_num;
  ++target->_pipe_num;
  ++res->_pipe_num;
  gcm_add_res_num();
  return SUCCESS;
}

int cm_add_bt_resource(connect_manager* cm, u32 ip, u16 port, const u8* peer_id) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  u32 hash = 0;
  const cm_kind_ops* ops = cm_kind_ops_at(CM_KIND_BT);
  // Without a hash function the hash stays 0, which is then checked and entered like any other.
  if (ops->bt_peer_hash != nullptr) ops->bt_peer_hash(ip, port, peer_id, &hash);
  if (cm_is_hash_known(cm, hash, 0)) return CM_ERR_BT_PEER_KNOWN;
  if (cm_is_enable_bt_download() == 0 || refuses_more(cm)) return SUCCESS;
  resource* res = nullptr;
  if (ops->bt_res_create == nullptr || ops->bt_res_create(&res, ip, port) != SUCCESS ||
      res == nullptr) {
    return SUCCESS;
  }
  int ret = enter_counted(cm, &cm->_peer_hash_map, hash, res);
  if (ret != SUCCESS) return ret;
  // Appended without regard to level, so BitTorrent peers wait in the order in which they were
  // offered.
  ret = list_push(&cm->_idle_peer_res_list, res);
  return ret == SUCCESS ? SUCCESS : undo_counted(cm, res, ret);
}

int cm_add_emule_resource(connect_manager* cm, u32 user_id, u16 tcp_port, u32 second_ip,
                          u16 second_port) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  // Only the global need counts here, not the manager's minimum as in refuses_more. Because this
  // comes before the hash test, a known peer is also answered with SUCCESS while no more are
  // wanted.
  if (gcm_is_need_more_res() == 0) return SUCCESS;
  u32 hash = 0;
  const cm_kind_ops* ops = cm_kind_ops_at(CM_KIND_EMULE);
  if (ops->emule_peer_hash != nullptr) ops->emule_peer_hash(user_id, tcp_port, &hash);
  if (cm_is_hash_known(cm, hash, 0)) return CM_ERR_EMULE_PEER_KNOWN;
  resource* res = nullptr;
  if (ops->emule_res_create == nullptr ||
      ops->emule_res_create(&res, user_id, tcp_port, second_ip, second_port) != SUCCESS ||
      res == nullptr) {
    return SUCCESS;
  }
  int ret = enter_counted(cm, &cm->_peer_hash_map, hash, res);
  if (ret != SUCCESS) return ret;
  ret = list_push(&cm->_idle_peer_res_list, res);
  return ret == SUCCESS ? SUCCESS : undo_counted(cm, res, ret);
}

// ---- rounds and control ----

int cm_create_sub_manager_pipes(connect_manager* cm, s32 file_index) {
  // The index -1 stands for cm itself and is refused; its own round is started through
  // cm_create_pipes.
  connect_manager* sub = file_index == -1 ? nullptr : cm_get_target_manager(cm, file_index);
  return sub != nullptr ? cm_create_pipes(sub) : CM_ERR_NO_MANAGER;
}

int cm_pause_pipes(connect_manager* cm) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  map* subs = &cm->_sub_manager_map;
  for (set_node* node = map_begin(subs); node != map_end(subs); node = successor(subs, node)) {
    // Recurses, so each manager of the tree closes its own pipes and gets its own paused flag.
    cm_pause_pipes(static_cast<connect_manager*>(map_node_pair(node)->_value));
  }
  cm_destroy_all_pipes(cm);
  // Runs after the pipes are closed, when nothing is in use any more. The resources are kept as
  // candidates so that a resume can connect to them again.
  cm_move_using_to_candidate(cm, nullptr);
  cm->_is_paused = 1;
  return SUCCESS;
}

int cm_resume_pipes(connect_manager* cm) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  // Cleared before the round starts, so the round does not meet a paused manager.
  cm->_is_paused = 0;
  return cm_create_pipes(cm);
}

u32 cm_is_pause_pipes(connect_manager* cm) { return cm != nullptr ? cm->_is_paused : 0; }

int cm_set_origin_download_mode(connect_manager* cm, resource* origin) {
  if (cm == nullptr || origin == nullptr) return SUCCESS;
  // Set first, so that from now on new peers and other servers are refused at the intake.
  cm->_is_only_using_origin_server = 1;
  // Pipes are closed before their resources change lists. The origin's pipes are kept, working or
  // connecting, and its download goes on undisturbed.
  cm_destroy_pipe_list(cm, &cm->_working_server_pipe_list, 0, keep_pipes_of, origin);
  cm_destroy_pipe_list(cm, &cm->_connecting_server_pipe_list, 1, keep_pipes_of, origin);
  list* server_lists[] = {&cm->_idle_server_res_list, &cm->_using_server_res_list,
                          &cm->_candidate_server_res_list, &cm->_retry_server_res_list};
  // The origin stays on whichever list it is on; the other servers go to the discard list and are
  // not destroyed. The CDN list and the sub-managers are not touched.
  for (list* l : server_lists) discard_all_but(l, &cm->_discard_server_res_list, origin);
  // A null filter keeps nothing: all peer pipes go, and their resources follow below.
  cm_destroy_pipe_list(cm, &cm->_working_peer_pipe_list, 0, nullptr, nullptr);
  cm_destroy_pipe_list(cm, &cm->_connecting_peer_pipe_list, 1, nullptr, nullptr);
  list* peer_lists[] = {&cm->_idle_peer_res_list, &cm->_using_peer_res_list,
                        &cm->_candidate_peer_res_list, &cm->_retry_peer_res_list};
  for (list* l : peer_lists) discard_all_but(l, &cm->_discard_peer_res_list, nullptr);
  return SUCCESS;
}

int cm_set_origin_mode(connect_manager* cm, u32 flag) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  // Only the flag changes here, and no pipe is closed. Clearing it has an effect only while the
  // module-wide setting is off, so that setting wins over the task's wish.
  if (flag != 0) {
    cm->_is_only_using_origin_server = 1;
  } else if (cm_is_only_using_origin_server() == 0) {
    cm->_is_only_using_origin_server = 0;
  }
  return SUCCESS;
}

u32 cm_get_origin_mode(connect_manager* cm) {
  return cm != nullptr ? cm->_is_only_using_origin_server : 0;
}

int cm_set_cdn_mode(connect_manager* cm, s32 file_index, u32 mode) {
  connect_manager* target = cm_get_target_manager(cm, file_index);
  // Setting the current mode again does no work and starts no second CDN pass.
  if (target == nullptr || target->_cdn_mode == mode) return SUCCESS;
  target->_cdn_mode = mode;
  if (mode != 0) return cm_update_cdn_pipes(target);
  list* pipes = &target->_cdn_pipe_list;
  for (list_node* node = list_begin(pipes); node != list_end(pipes);) {
    list_node* next = node->_next;
    data_pipe* pipe = static_cast<data_pipe*>(node->_data);
    resource* res = pipe->_p_resource;
    // Leaving the CDN mode closes only the pipes of peers from the CDN manager. Those of servers,
    // the task and partner CDNs go on, and the closed peers' resources stay on the CDN list.
    if (res != nullptr && res->_resource_type == P2P_RESOURCE &&
        cm_peer_from(res) == P2P_FROM_CDN_MANAGER) {
      // The node is taken off the list here, while the pipe is still valid; the destroy call only
      // closes the pipe and lowers its resource's count.
      list_erase(pipes, node);
      cm_destroy_single_cdn_pipe(target, pipe);
    }
    node = next;
  }
  return SUCCESS;
}

int cm_set_task_max_pipe(u32 count) {
  // The cap depends on the network: a wish for 15 stays 15 when the type is cellular or above it
  // and becomes 10 otherwise. The result goes to the settings, so it applies beyond a single task.
  const u32 cap = ob_get_net_type() >= OB_NET_TYPE_CELLULAR ? 20u : 10u;
  return cm_set_settings_max_pipe(std::min(count, cap));
}

int cm_set_not_idle_status(connect_manager* cm, s32 file_index) {
  connect_manager* target = cm_get_target_manager(cm, file_index);
  if (target == nullptr) return CM_ERR_NO_MANAGER;
  target->_is_idle = 0;
  // The ticks start again from 0 as well, or the time already counted would bring the idle state
  // back early.
  target->_idle_ticks = 0;
  return SUCCESS;
}

// ---- queries ----

u32 cm_is_need_more_server_res(connect_manager* cm, s32 file_index) {
  connect_manager* t = cm_get_target_manager(cm, file_index);
  // A need reported by the last round is passed on only while the manager neither refuses
  // resources nor is bound to its origin.
  return t != nullptr && t->_is_refuse == 0 && t->_need_more_server != 0 &&
                 t->_is_only_using_origin_server == 0
             ? 1
             : 0;
}

u32 cm_is_need_more_peer_res(connect_manager* cm, s32 file_index) {
  connect_manager* t = cm_get_target_manager(cm, file_index);
  return t != nullptr && t->_is_refuse == 0 && t->_need_more_peer != 0 &&
                 t->_is_only_using_origin_server == 0
             ? 1
             : 0;
}

u32 cm_is_need_more_cdn_res(connect_manager* cm, s32 file_index) {
  connect_manager* t = cm_get_target_manager(cm, file_index);
  // The same limit test as in the CDN intake; the refuse and origin-only flags are not looked at.
  return t != nullptr && list_size(&t->_cdn_res_list) < cm_cdn_res_num() ? 1 : 0;
}

u32 cm_is_idle_status(connect_manager* cm, s32 file_index) {
  connect_manager* t = cm_get_target_manager(cm, file_index);
  // An index without a manager is answered as idle.
  return t != nullptr ? t->_is_idle : 1;
}

u32 cm_get_current_task_speed(connect_manager* cm) {
  if (cm == nullptr) return 0;
  s32 server_stalled = 0;
  s32 peer_stalled = 0;
  // Asks the pipes afresh and stores the sums, which cm_get_current_task_server_speed and its peer
  // counterpart read later.
  cm->_server_speed = cm_update_list_pipe_speed(&cm->_working_server_pipe_list, &server_stalled);
  cm->_peer_speed = cm_update_list_pipe_speed(&cm->_working_peer_pipe_list, &peer_stalled);
  cm->_upload_speed = 0;
  const bool has_pipe = list_size(&cm->_working_server_pipe_list) > 0 ||
                        list_size(&cm->_working_peer_pipe_list) > 0;
  // Both lists must be stalled and at least one pipe must exist, so a manager without any pipe
  // does not pass for stalled.
  cm->_is_stalled = server_stalled && peer_stalled && has_pipe ? 1 : 0;
  // Each level adds only its own CDN speed. With 10 here and 20 in a sub-manager the CDN part is
  // 30; using cm_get_cdn_speed would count the sub-manager's 20 twice and give 50.
  return cm->_server_speed + cm->_peer_speed +
         sum_over_subs(cm, [](connect_manager* sub) { return cm_get_current_task_speed(sub); }) +
         cm_get_current_connect_manager_cdn_speed(cm);
}

u32 cm_get_current_task_server_speed(connect_manager* cm) {
  if (cm == nullptr) return 0;
  // Reads the stored speeds without asking the pipes, so the answer is as old as the last refresh.
  return cm->_server_speed + sum_over_subs(cm, [](connect_manager* sub) {
           return cm_get_current_task_server_speed(sub);
         });
}

u32 cm_get_current_task_peer_speed(connect_manager* cm) {
  if (cm == nullptr) return 0;
  return cm->_peer_speed + sum_over_subs(cm, [](connect_manager* sub) {
           return cm_get_current_task_peer_speed(sub);
         });
}

u32 cm_get_current_connect_manager_cdn_speed(connect_manager* cm) {
  // This manager's own CDN pipes only; cm_get_cdn_speed also includes the sub-managers.
  return cm != nullptr ? cdn_speed_of(cm, nullptr) : 0;
}

u32 cm_get_cdn_speed(connect_manager* cm) {
  if (cm == nullptr) return 0;
  return cdn_speed_of(cm, nullptr) +
         sum_over_subs(cm, [](connect_manager* sub) { return cm_get_cdn_speed(sub); });
}

u32 cm_get_upload_speed(connect_manager* cm) { return cm != nullptr ? cm->_upload_speed : 0; }

u32 cm_get_sub_manager_upload_speed(connect_manager* cm) {
  if (cm == nullptr) return 0;
  // Leaves out the manager itself and anything below its direct sub-managers.
  return sum_over_subs(cm, [](connect_manager* sub) { return sub->_upload_speed; });
}

int cm_get_nubisk_info(connect_manager* cm, s32 file_index, u32 out[3]) {
  connect_manager* t = cm_get_target_manager(cm, file_index);
  if (t == nullptr) return CM_ERR_NO_MANAGER;
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  u32 count = 0;
  list* cdn = &t->_cdn_res_list;
  for (list_node* node = list_begin(cdn); node != list_end(cdn); node = node->_next) {
    if (is_nubisk_res(static_cast<resource*>(node->_data))) ++count;
  }
  out[0] = 1;
  out[1] = count;
  // Counts resources, with or without a pipe, while the speed in out[2] comes from the pipes; a
  // count above 0 with speed 0 is normal.
  out[2] = cdn_speed_of(t, is_nubisk_res);
  return SUCCESS;
}

list* cm_get_connecting_server_pipe_list(connect_manager* cm) {
  // The list getters return the manager's own list, not a copy, and need a manager that is not
  // null. The counting functions further down do that test first.
  return &cm->_connecting_server_pipe_list;
}
list* cm_get_working_server_pipe_list(connect_manager* cm) {
  return &cm->_working_server_pipe_list;
}
list* cm_get_connecting_peer_pipe_list(connect_manager* cm) {
  return &cm->_connecting_peer_pipe_list;
}
list* cm_get_working_peer_pipe_list(connect_manager* cm) { return &cm->_working_peer_pipe_list; }
list* cm_get_cdn_pipe_list(connect_manager* cm) { return &cm->_cdn_pipe_list; }

u32 cm_get_connecting_server_pipe_num(connect_manager* cm) {
  return cm != nullptr ? pipe_list_num(cm, cm_get_connecting_server_pipe_list) : 0;
}
u32 cm_get_working_server_pipe_num(connect_manager* cm) {
  return cm != nullptr ? pipe_list_num(cm, cm_get_working_server_pipe_list) : 0;
}
u32 cm_get_connecting_peer_pipe_num(connect_manager* cm) {
  return cm != nullptr ? pipe_list_num(cm, cm_get_connecting_peer_pipe_list) : 0;
}
u32 cm_get_working_peer_pipe_num(connect_manager* cm) {
  return cm != nullptr ? pipe_list_num(cm, cm_get_working_peer_pipe_list) : 0;
}
u32 cm_get_working_cdn_pipe_num(connect_manager* cm) {
  // The CDN pipes share one list whatever their state, so pipes that are still connecting are
  // counted here too.
  return cm != nullptr ? pipe_list_num(cm, cm_get_cdn_pipe_list) : 0;
}

int cm_get_connect_manager_list(connect_manager* cm, list* out) {
  if (cm == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // The manager comes first, then its direct sub-managers. A failed push stops the walk and leaves
  // the entries made so far in out; the pointers stay owned by their managers.
  int ret = list_push(out, cm);
  map* subs = &cm->_sub_manager_map;
  for (set_node* node = map_begin(subs); node != map_end(subs) && ret == SUCCESS;
       node = successor(subs, node)) {
    ret = list_push(out, map_node_pair(node)->_value);
  }
  return ret;
}

s32 cm_get_excellent_filename(connect_manager* cm, char* buffer, u32 size) {
  if (cm == nullptr || buffer == nullptr || size == 0) return 0;
  const auto ask = [&](resource* res) -> s32 {
    const cm_kind_ops* ops = cm_kind_ops_of_resource(res);
    // Only HTTP and FTP resources are asked. A kind without the function answers 0, the same as a
    // server that knows no name.
    if (ops == nullptr || ops->res_get_file_name == nullptr ||
        (res->_resource_type != HTTP_RESOURCE && res->_resource_type != FTP_RESOURCE)) {
      return 0;
    }
    return ops->res_get_file_name(res, buffer, size, 0);
  };
  list* using_list = &cm->_using_server_res_list;
  for (list_node* node = list_begin(using_list); node != list_end(using_list);
       node = node->_next) {
    // The first server in use that answers 1 has filled the buffer, and the search ends there.
    if (ask(static_cast<resource*>(node->_data)) == 1) return 1;
  }
  // The origin is the last resort, for when it is not in use or no server in use had a name.
  return cm->_origin_res != nullptr ? ask(cm->_origin_res) : 0;
}

u32* cm_get_report_para(connect_manager* cm, s32 file_index) {
  connect_manager* t = cm_get_target_manager(cm, file_index);
  // Hands out the live counters, not a copy, so they go on changing and are valid only as long as
  // the manager.
  return t != nullptr ? t->_report_para : nullptr;
}

int cm_notify_have_piece(connect_manager* cm, u32 piece_index) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  list* lists[] = {&cm->_working_peer_pipe_list, &cm->_connecting_peer_pipe_list};
  for (list* pipes : lists) {
    for (list_node* node = list_begin(pipes); node != list_end(pipes); node = node->_next) {
      data_pipe* pipe = static_cast<data_pipe*>(node->_data);
      // The pipe's state decides, not its list: only BitTorrent pipes from connected up to
      // downloading are told of the piece. Sub-managers are not visited.
      if (pipe->_data_pipe_type == BT_PIPE && pipe->_pipe_state >= PIPE_CONNECTED &&
          pipe->_pipe_state <= PIPE_DOWNLOADING) {
        const cm_kind_ops* ops = cm_kind_ops_of_pipe(pipe);
        if (ops->pipe_notify_have_piece != nullptr) ops->pipe_notify_have_piece(pipe, piece_index);
      }
    }
  }
  return SUCCESS;
}

int cm_update_pipe_can_download_range(connect_manager* cm) {
  if (cm == nullptr) return CM_ERR_NO_MANAGER;
  list* lists[] = {&cm->_working_peer_pipe_list, &cm->_connecting_peer_pipe_list};
  for (list* pipes : lists) {
    for (list_node* node = list_begin(pipes); node != list_end(pipes); node = node->_next) {
      data_pipe* pipe = static_cast<data_pipe*>(node->_data);
      // Narrower than the notice above: only a pipe that is downloading at the moment has its
      // range worked out again.
      if (pipe->_data_pipe_type == BT_PIPE && pipe->_pipe_state == PIPE_DOWNLOADING) {
        const cm_kind_ops* ops = cm_kind_ops_of_pipe(pipe);
        if (ops->pipe_update_can_download_range != nullptr) ops->pipe_update_can_download_range(pipe);
      }
    }
  }
  return SUCCESS;
}
