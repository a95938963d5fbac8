/* KomApi: the application's one door to the task-manager service.
 *
 * The bridges call the service only through a KomApi, so that they run on the real service
 * (kom_api_real.h, forwarding to the kom_ functions) or on the in-process fake
 * (app/fake_service). One virtual function stands for each kom_ function, with its name, its
 * arguments and its records; what each answers, on which thread it runs and which thread its
 * callbacks come on is the service's (kom/build_em/kom_api.h). The records are the service's
 * own (kom/em_common/kom_define.h), one definition for both sides.
 *
 * KOM_API_FUNCTIONS(X) lists every function once as X(result, name, (parameters), (arguments)).
 */
#ifndef APP_CORE_KOM_API_H
#define APP_CORE_KOM_API_H

#include "kom/em_common/kom_define.h"

// clang-format off
#define KOM_API_FUNCTIONS(X)                                                                     \
  X(int, kom_init, (const char* system_path, u32 length), (system_path, length))                \
  X(int, kom_uninit, (), ())                                                                     \
  X(int, kom_init_network, (s32 iap_id), (iap_id))                                               \
  X(int, kom_get_network_status, (), ())                                                         \
  X(int, kom_set_default_encoding_mode, (s32 mode), (mode))                                      \
  X(int, kom_set_download_path, (const char* path, u32 length), (path, length))                  \
  X(int, kom_set_task_state_changed_callback, (t_kom_task_state_callback callback), (callback))  \
  X(int, kom_set_vod_cache_path, (const char* path, u32 length), (path, length))                 \
  X(int, kom_set_download_limit_speed, (s32 speed), (speed))                                     \
  X(int, kom_set_task_auto_start, (s32 flag), (flag))                                            \
  X(int, kom_set_ui_version, (const char* version, s32 product, s32 partner_id),                 \
    (version, product, partner_id))                                                              \
  X(int, kom_http_report, (const char* query, u32 length), (query, length))                      \
  X(int, kom_settings_set_str_item, (const char* key, const char* value), (key, value))          \
  X(int, kom_settings_get_str_item, (const char* key, char* buffer), (key, buffer))              \
  X(int, kom_settings_set_int_item, (const char* key, s32 value), (key, value))                  \
  X(int, kom_settings_get_int_item, (const char* key, s32* value), (key, value))                 \
  X(int, kom_create_task, (const t_kom_create_task* para, u32* task_id), (para, task_id))        \
  X(int, kom_resume_task, (u32 task_id), (task_id))                                              \
  X(int, kom_pause_task, (u32 task_id), (task_id))                                               \
  X(int, kom_destroy_task, (u32 task_id, s32 delete_file), (task_id, delete_file))               \
  X(int, kom_get_task_info, (u32 task_id, t_kom_task_info* info), (task_id, info))               \
  X(int, kom_get_task_running_status, (u32 task_id, t_kom_running_status* status),               \
    (task_id, status))                                                                           \
  X(const char*, kom_get_task_tcid, (u32 task_id), (task_id))                                    \
  X(int, kom_get_task_user_data, (u32 task_id, void* buffer, u32* length),                       \
    (task_id, buffer, length))                                                                   \
  X(int, kom_get_local_task_id_by_state, (t_kom_task_state state, u32* ids, u32* count),         \
    (state, ids, count))                                                                         \
  X(int, kom_get_all_task_ids, (u32* ids, u32* count), (ids, count))                             \
  X(u64, kom_get_all_task_need_space, (), ())                                                    \
  X(int, kom_add_server_resource, (u32 task_id, const t_kom_server_resource* resource),          \
    (task_id, resource))                                                                         \
  X(int, kom_open_tree, (const char* path, s32 flag, s32* tree_id), (path, flag, tree_id))       \
  X(int, kom_destroy_tree, (const char* path), (path))                                           \
  X(int, kom_create_node, (s32 tree_id, u32 parent_id, const char* name, u32 name_len,           \
                           const void* data, u32 data_len, u32* node_id),                        \
    (tree_id, parent_id, name, name_len, data, data_len, node_id))                               \
  X(int, kom_delete_node, (s32 tree_id, u32 node_id), (tree_id, node_id))                        \
  X(const char*, kom_get_node_name, (s32 tree_id, u32 node_id), (tree_id, node_id))              \
  X(int, kom_get_node_data, (s32 tree_id, u32 node_id, void* buffer, u32* length),               \
    (tree_id, node_id, buffer, length))                                                          \
  X(int, kom_set_node_parent, (s32 tree_id, u32 node_id, u32 parent_id),                         \
    (tree_id, node_id, parent_id))                                                               \
  X(int, kom_node_move_up, (s32 tree_id, u32 node_id, s32 steps), (tree_id, node_id, steps))     \
  X(int, kom_get_node_children, (s32 tree_id, u32 parent_id, u32* ids, u32* count),              \
    (tree_id, parent_id, ids, count))                                                            \
  X(u32, kom_find_first_node, (s32 tree_id, u32 parent_id, const char* name, u32 name_len,       \
                               const void* data, u32 data_len),                                  \
    (tree_id, parent_id, name, name_len, data, data_len))                                        \
  X(u32, kom_find_first_node_by_name, (s32 tree_id, u32 parent_id, const char* name,             \
                                       u32 name_len),                                            \
    (tree_id, parent_id, name, name_len))                                                        \
  X(u32, kom_find_first_node_by_data, (s32 tree_id, u32 parent_id, const void* data,             \
                                       u32 data_len),                                            \
    (tree_id, parent_id, data, data_len))                                                        \
  X(int, kom_get_torrent_seed_info, (const char* path, s32 encoding_mode,                        \
                                     t_kom_seed_info** info),                                    \
    (path, encoding_mode, info))                                                                 \
  X(int, kom_release_torrent_seed_info, (t_kom_seed_info* info), (info))                         \
  X(int, kom_extract_ed2k_url, (const char* url, t_kom_ed2k_url_info* info), (url, info))        \
  X(int, kom_parse_magnet_url, (const char* url, t_kom_magnet_info* info), (url, info))          \
  X(int, kom_get_file_name_and_size_from_url, (const char* url, u32 url_len, char* name,         \
                                               u32* name_len, u64* size),                        \
    (url, url_len, name, name_len, size))                                                        \
  X(const char*, kom_get_http_header_value, (const t_ko_http_resp_header* header, u32 kind),     \
    (header, kind))                                                                              \
  X(int, kom_http_get, (const t_kom_http_get_para* request, u32* handle), (request, handle))     \
  X(int, kom_http_post, (const t_kom_http_post_para* request, u32* handle), (request, handle))   \
  X(int, kom_http_get_file, (const t_kom_http_get_file_para* request, u32* handle),              \
    (request, handle))                                                                           \
  X(int, kom_nubisk_set_user_info, (u64 user_id, const char* name, const char* new_no,           \
                                    s32 vip_level, const char* session_id),                      \
    (user_id, name, new_no, vip_level, session_id))                                              \
  X(int, kom_nubisk_get_task_list, (const t_enb_task_list_req* request, u32* action_id),         \
    (request, action_id))                                                                        \
  X(int, kom_nubisk_get_task_ids_by_state, (s32 state, u64* ids, u32* count),                    \
    (state, ids, count))                                                                         \
  X(int, kom_nubisk_get_task_info, (u64 task_id, t_enb_task_info* info), (task_id, info))        \
  X(int, kom_nubisk_get_bt_task_file_list, (const t_enb_bt_file_list_req* request,               \
                                            u32* action_id),                                     \
    (request, action_id))                                                                        \
  X(int, kom_nubisk_get_bt_sub_file_ids_by_state, (u64 task_id, s32 state, u64* ids,             \
                                                   u32* count),                                  \
    (task_id, state, ids, count))                                                                \
  X(int, kom_nubisk_get_bt_sub_file_info, (u64 task_id, u64 file_id, t_enb_file_info* info),     \
    (task_id, file_id, info))                                                                    \
  X(int, kom_nubisk_get_screenshot, (const t_enb_screenshot_req* request, u32* action_id),       \
    (request, action_id))                                                                        \
  X(int, kom_nubisk_get_vod_url, (const t_enb_vod_url_req* request, u32* action_id),             \
    (request, action_id))                                                                        \
  X(int, kom_nubisk_create_task, (const t_enb_create_task_req* request, u32* action_id),         \
    (request, action_id))                                                                        \
  X(int, kom_nubisk_create_bt_task, (const t_enb_create_bt_task_req* request, u32* action_id),   \
    (request, action_id))                                                                        \
  X(int, kom_nubisk_delete_task, (u64 task_id, s32 task_type,                                    \
                                  t_enb_delete_task_callback callback, u32* action_id),          \
    (task_id, task_type, callback, action_id))                                                   \
  X(int, kom_nubisk_delay_task, (u64 task_id, s32 task_type, t_enb_delay_task_callback callback, \
                                 u32* action_id),                                                \
    (task_id, task_type, callback, action_id))                                                   \
  X(int, kom_nubisk_get_task_id_by_eigenvalue, (const t_enb_eigenvalue_key* key, u64* task_id),  \
    (key, task_id))                                                                              \
  X(int, kom_nubisk_set_jumpkey, (const char* jumpkey, u32 length), (jumpkey, length))           \
  X(int, kom_nubisk_get_space, (u64* total, u64* available), (total, available))                 \
  X(const char*, kom_nubisk_get_cookie, (), ())                                                  \
  X(int, kom_nubisk_logout, (), ())                                                              \
  X(int, kom_nubisk_get_downloadable_url_from_webpage, (const char* page_url, s32 user_data,     \
                                                        t_enb_page_scan_callback callback,       \
                                                        u32* action_id),                         \
    (page_url, user_data, callback, action_id))                                                  \
  X(int, kom_nubisk_get_downloadable_url_ids, (const char* page_url, u32* ids, u32* count),      \
    (page_url, ids, count))                                                                      \
  X(int, kom_nubisk_get_downloadable_url_info, (u32 url_id, t_enb_downloadable_url* info),       \
    (url_id, info))                                                                              \
  X(int, kom_nubisk_is_url_downloadable, (const char* url), (url))                               \
  X(int, kom_member_set_callback_func, (t_kom_member_callback callback), (callback))             \
  X(int, kom_member_login, (const char* user, const char* password), (user, password))           \
  X(int, kom_member_logout, (), ())                                                              \
  X(int, kom_member_get_info, (tagKOM_MEMBER_INFO* info), (info))
// clang-format on

class KomApi {
 public:
  // Virtual so that deleting an implementation through a KomApi pointer runs the implementation's
  // own destructor. That matters for the in-process fake, whose destructor stops and joins two
  // threads and frees the seed records it still holds; without the virtual call such a delete
  // would be undefined behaviour. It is the one member written by hand, since KOM_API_FUNCTIONS
  // lists service calls and nothing else, and its body is in kom_api.cpp.
  virtual ~KomApi();
// Turns one row of the list into a pure virtual function. The row X(int, kom_pause_task, (u32
// task_id), (task_id)) becomes "virtual int kom_pause_task(u32 task_id) = 0;". The parameter
// column carries its own parentheses, so the commas inside it do not split the macro's arguments
// and the text can follow the name directly as a parameter list. The args column goes unused here,
// but the macro must still accept it, because the same four-column rows also feed the forwarding
// macro in kom_api_real.cpp, which does need it.
#define KOM_API_DECLARE(result, name, params, args) virtual result name params = 0;
  // Declares the whole interface from the list, so a row added, removed or changed there changes
  // this class at once. Because every generated function is pure, an implementation that lacks one
  // stays abstract and cannot be instantiated, which turns a forgotten function into a compile
  // error. KomApiReal follows a new row by itself, provided that a global function of that name
  // accepts the arguments; the fake needs a hand-written definition. The helper macro is undefined
  // straight after its use, so it does not leak into the files that include this header.
  KOM_API_FUNCTIONS(KOM_API_DECLARE)
#undef KOM_API_DECLARE
};

#endif
