/* The service API: the only door of the task-manager service (kom_ functions).
 *
 * kom_init starts the service (its thread and loop, its settings store "kom.cfg" and its
 * modules); almost every other call is carried to the service thread as a posted call and
 * waits there for its handler's answer, so the caller is synchronous while all service state is
 * touched by one thread. kom_set_default_encoding_mode and kom_set_download_limit_speed post
 * without waiting; the settings calls, kom_get_task_running_status, kom_parse_magnet_url,
 * kom_get_file_name_and_size_from_url, kom_get_http_header_value and
 * kom_nubisk_is_url_downloadable run on the caller's thread.
 *
 * Threads: any application thread; posted calls from several threads run one at a time. A
 * posted call made on the service thread (from a service callback) or on the engine thread (from
 * an HTTP completion of kom_http_get or kom_http_post) answers 102403 at once, since it would
 * wait for a thread that cannot answer; kom_init and kom_uninit from one controlling thread.
 *
 * Common answers: 0 success; -1 while the service is not loaded (every call but kom_init,
 * kom_get_file_name_and_size_from_url, kom_get_http_header_value and
 * kom_nubisk_is_url_downloadable), and for the internal generic failure; the service's
 * critical error once it is set (a failing service thread sets it); 1624 for a null or
 * out-of-range argument (checked after the critical error, except for kom_create_task, the
 * HTTP, cloud and account calls, which check their arguments first); 102403 while another call
 * is in flight or the task store loads. Calls that answer a pointer or a count answer null or 0
 * instead of an error. Codes and records: kom/em_common/kom_define.h.
 *
 * Ownership: records and buffers are the caller's; the service copies what it keeps. Text
 * answers live in a buffer of the calling thread, valid until that thread makes the same call
 * again. */
#ifndef KOM_BUILD_EM_KOM_API_H
#define KOM_BUILD_EM_KOM_API_H

#include "kom/em_common/kom_define.h"

/* The name ("KOM_ERR_BAD_PATH", "UNKNOWN" for a code no list holds) and a short text (never
 * null) of any code the service can answer; any thread. */
const char* kom_error_name(int code);
const char* kom_error_text(int code);

/* ---- start and stop ---- */

/* Starts the service on the system directory (its first length characters, 1 to 511). In order:
 * 3672 when loaded; 102401 when the engine's version is older than 1.3.3; 1624 for a null or
 * empty path or a length of 0 or 512 and more; brings the platform library up with the log
 * configuration "<path>/tmp/log.conf" unless it is up (its error is answered); 102438 when the
 * directory does not exist (the platform library is left as it was); starts the statistics
 * reporter on the directory (a refusal is written to the urgent log and the start goes on);
 * starts the service thread, whose start's error is answered. */
int kom_init(const char* system_path, u32 length);
/* Clears the service's work on its thread, stops the thread, the reporter and the platform
 * library when kom_init started it. -1 when not loaded, else 0. */
int kom_uninit(void);

/* ---- service and settings ---- */

/* Starts the network with the access point (stored as "system.iap_id" and "system.ui_iap_id");
 * -1 while the network connects or is up. Waits up to 110 ms while it connects. */
int kom_init_network(s32 iap_id);
/* 0 down, 1 connecting, 2 up; 0 also when not loaded or on any failure. */
int kom_get_network_status(void);
/* Stores "system.encoding_mode" (0 to 4; 5 the default), hands it to the engine and the torrent
 * seed parser; posted without waiting: 0 once posted. */
int kom_set_default_encoding_mode(s32 mode);
/* The directory for downloads ("system.download_path"): length 1 to 511 (1624), the directory
 * must exist (102438). */
int kom_set_download_path(const char* path, u32 length);
/* Registers the task-state callback (non-null). */
int kom_set_task_state_changed_callback(t_kom_task_state_callback callback);
/* The streaming-cache directory: as kom_set_download_path. */
int kom_set_vod_cache_path(const char* path, u32 length);
/* Stores "system.download_limit_speed" (KiB/s, -1 no limit; 0 refused with 1624) and sets it on
 * the engine when it runs; posted without waiting. */
int kom_set_download_limit_speed(s32 speed);
/* Stores the boolean "system.task_auto_start" (read at the next start). */
int kom_set_task_auto_start(s32 flag);
/* Stores the UI version (non-empty), product and partner ids, tells the reporter of a new
 * install when the version changed. */
int kom_set_ui_version(const char* version, s32 product, s32 partner_id);
/* Queues a usage report (length at least 36; above 1023 refused with 1624 by the handler). */
int kom_http_report(const char* query, u32 length);

/* The settings store, on the caller's thread: -1 unloaded, 1624 for a null key or value, then
 * the critical error; else the store's answer (em_settings.h). A get's buffer (256 bytes) and
 * value hold the default on entry, which is stored when the key is missing. */
int kom_settings_set_str_item(const char* key, const char* value);
int kom_settings_get_str_item(const char* key, char* buffer);
int kom_settings_set_int_item(const char* key, s32 value);
int kom_settings_get_int_item(const char* key, s32* value);

/* ---- local tasks ---- */

/* Creates a local task (both pointers non-null, checked first); *task_id receives its id.
 * 102409 (with the existing task's id) when a task for the same content exists. */
int kom_create_task(const t_kom_create_task* para, u32* task_id);
/* Starts a paused or failed task again (id non-zero). */
int kom_resume_task(u32 task_id);
/* Stops a task (id non-zero). */
int kom_pause_task(u32 task_id);
/* Deletes a task with its store record (id non-zero); delete_file 1 removes its files too. */
int kom_destroy_task(u32 task_id, s32 delete_file);
/* Clears *info and fills it (id and pointer non-zero). Ids from 0xA0000001 name the engine's
 * streaming tasks and never reach the local task manager. */
int kom_get_task_info(u32 task_id, t_kom_task_info* info);
/* On the caller's thread: clears *status and fills it from the running table. */
int kom_get_task_running_status(u32 task_id, t_kom_running_status* status);
/* The task's content id as 40 hex digits, or null. */
const char* kom_get_task_tcid(u32 task_id);
/* Copies the task's user data; *length in: the buffer's size (the buffer is zeroed over it
 * first), out: the data's length. 102411 with the length needed when the buffer is too small
 * or null; 102447 when the task has none. */
int kom_get_task_user_data(u32 task_id, void* buffer, u32* length);
/* The ids of the tasks in the state; *count in: the array's room (zeroed over it first), out:
 * the number of such tasks; ids null gives only the count. */
int kom_get_local_task_id_by_state(t_kom_task_state state, u32* ids, u32* count);
/* Every task id; 102411 when *count is too small or ids null (the count needed is given). */
int kom_get_all_task_ids(u32* ids, u32* count);
/* The bytes still to be downloaded by the tasks that have not started; 0 on any failure. */
u64 kom_get_all_task_need_space(void);
/* Adds a further download source to a task (resource non-null). */
int kom_add_server_resource(u32 task_id, const t_kom_server_resource* resource);

/* ---- trees (tree ids are negative, else 1624) ---- */

/* Opens (creating when missing) the tree file of that name in the system directory. */
int kom_open_tree(const char* path, s32 flag, s32* tree_id);
int kom_destroy_tree(const char* path);
/* Appends a node as the parent's last child (parent non-zero). */
int kom_create_node(s32 tree_id, u32 parent_id, const char* name, u32 name_len, const void* data,
                    u32 data_len, u32* node_id);
/* Deletes the node and its subtree (node at least 2, not the root). */
int kom_delete_node(s32 tree_id, u32 node_id);
/* The node's name, or null when the node is missing or has no name. */
const char* kom_get_node_name(s32 tree_id, u32 node_id);
/* Copies the node's data; *length in/out as kom_get_task_user_data (102411). */
int kom_get_node_data(s32 tree_id, u32 node_id, void* buffer, u32* length);
/* Moves the node with its subtree under a new parent (non-zero, not the node). */
int kom_set_node_parent(s32 tree_id, u32 node_id, u32 parent_id);
/* Moves the node up among its siblings by steps places (non-zero; taken as unsigned). */
int kom_node_move_up(s32 tree_id, u32 node_id, s32 steps);
/* The children's ids in sibling order; *count in/out (102411 when too small or ids null). */
int kom_get_node_children(s32 tree_id, u32 parent_id, u32* ids, u32* count);
/* The first child of the parent whose name (or data) equals the bytes given; 0 when none or on
 * any failure. A name with its length, or data with its length, is needed. */
u32 kom_find_first_node(s32 tree_id, u32 parent_id, const char* name, u32 name_len,
                        const void* data, u32 data_len);
u32 kom_find_first_node_by_name(s32 tree_id, u32 parent_id, const char* name, u32 name_len);
u32 kom_find_first_node_by_data(s32 tree_id, u32 parent_id, const void* data, u32 data_len);

/* ---- torrents, links and HTTP ---- */

/* Parses a torrent file (path non-empty, shorter than 1016, existing) into *info, which the
 * caller gives back with kom_release_torrent_seed_info. */
int kom_get_torrent_seed_info(const char* path, s32 encoding_mode, t_kom_seed_info** info);
int kom_release_torrent_seed_info(t_kom_seed_info* info);
/* Clears *info and fills it from an eD2k link; 1726 while the network is not up. */
int kom_extract_ed2k_url(const char* url, t_kom_ed2k_url_info* info);
/* On the caller's thread: fills *info from a magnet link (non-empty). */
int kom_parse_magnet_url(const char* url, t_kom_magnet_info* info);
/* On the caller's thread, also unloaded: with name_len, the URL's file name into name (102444
 * when there is none, 102411 with the length needed when it does not fit); with size, the size
 * of a link of the video product (102441 and 0 for any other URL). */
int kom_get_file_name_and_size_from_url(const char* url, u32 url_len, char* name, u32* name_len,
                                        u64* size);
/* On the caller's thread, also unloaded: a value of a response header as text: the status and
 * the content length as decimal text, Last-Modified, the Set-Cookie value and
 * Content-Encoding pointing into the record; null for another kind or an empty value. */
const char* kom_get_http_header_value(const t_ko_http_resp_header* header, u32 kind);
/* One HTTP request on the engine (URL longer than 8 characters and a callback, checked first;
 * handle non-null): the engine's events reach the callback on the engine thread. -1 while the
 * network is down. */
int kom_http_get(const t_kom_http_get_para* request, u32* handle);
int kom_http_post(const t_kom_http_post_para* request, u32* handle);
/* The body written into the file the request names (directory and name set); the header and
 * finish events reach the callback on the service thread. */
int kom_http_get_file(const t_kom_http_get_file_para* request, u32* handle);

/* ---- cloud tasks (arguments checked first; a 64-bit task id of 0 is refused) ---- */

int kom_nubisk_set_user_info(u64 user_id, const char* name, const char* new_no, s32 vip_level,
                             const char* session_id);
int kom_nubisk_get_task_list(const t_enb_task_list_req* request, u32* action_id);
/* state 0 all, 1 unfinished, 2 finished; *count in/out, ids null gives the count. */
int kom_nubisk_get_task_ids_by_state(s32 state, u64* ids, u32* count);
int kom_nubisk_get_task_info(u64 task_id, t_enb_task_info* info);
int kom_nubisk_get_bt_task_file_list(const t_enb_bt_file_list_req* request, u32* action_id);
int kom_nubisk_get_bt_sub_file_ids_by_state(u64 task_id, s32 state, u64* ids, u32* count);
int kom_nubisk_get_bt_sub_file_info(u64 task_id, u64 file_id, t_enb_file_info* info);
/* The request's GCID count, GCIDs and directory must be set. */
int kom_nubisk_get_screenshot(const t_enb_screenshot_req* request, u32* action_id);
int kom_nubisk_get_vod_url(const t_enb_vod_url_req* request, u32* action_id);
int kom_nubisk_create_task(const t_enb_create_task_req* request, u32* action_id);
int kom_nubisk_create_bt_task(const t_enb_create_bt_task_req* request, u32* action_id);
int kom_nubisk_delete_task(u64 task_id, s32 task_type, t_enb_delete_task_callback callback,
                           u32* action_id);
int kom_nubisk_delay_task(u64 task_id, s32 task_type, t_enb_delay_task_callback callback,
                          u32* action_id);
int kom_nubisk_get_task_id_by_eigenvalue(const t_enb_eigenvalue_key* key, u64* task_id);
int kom_nubisk_set_jumpkey(const char* jumpkey, u32 length);
int kom_nubisk_get_space(u64* total, u64* available);
/* The cloud cookie text, or null when empty or on any failure. */
const char* kom_nubisk_get_cookie(void);
int kom_nubisk_logout(void);
/* Scans a web page (URL of at least 9 characters) for links; the completion carries user_data. */
int kom_nubisk_get_downloadable_url_from_webpage(const char* page_url, s32 user_data,
                                                 t_enb_page_scan_callback callback,
                                                 u32* action_id);
int kom_nubisk_get_downloadable_url_ids(const char* page_url, u32* ids, u32* count);
int kom_nubisk_get_downloadable_url_info(u32 url_id, t_enb_downloadable_url* info);
/* On the caller's thread, also unloaded: 1 when the service recognises the URL as a
 * downloadable link; 0 for 9 characters or fewer and everything else. */
int kom_nubisk_is_url_downloadable(const char* url);

/* ---- account (arguments checked first) ---- */

int kom_member_set_callback_func(t_kom_member_callback callback);
/* Starts a login; its outcome arrives through the member callback. */
int kom_member_login(const char* user, const char* password);
int kom_member_logout(void);
int kom_member_get_info(tagKOM_MEMBER_INFO* info);

#endif
