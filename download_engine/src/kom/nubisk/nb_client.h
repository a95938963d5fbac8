/* The cloud-task client: the signed-in session, and every request to the cloud servers as an
 * action (task list, sub-file list, screenshots and their pictures, play URL, create, BitTorrent
 * create, delete, renew, page fetch, user information). Each action is a registered request of
 * the mini HTTP request service whose reply goes into a file of "nubisk_list_xml_file" in the
 * system directory; a 100 ms timer finishes the actions whose request ended, parses the reply,
 * applies it to the cache and calls the caller's completion.
 *
 * Requests answer 0 and the action id, or an error (-1 while not logged in; nothing is queued
 * then). Completion records are valid during the callback only.
 *
 * Threads: the service thread only (the posted handlers, the request completions and both
 * timers). Completion callbacks must not call a kom_ function synchronously. */
#ifndef KOM_NUBISK_NB_CLIENT_H
#define KOM_NUBISK_NB_CLIENT_H

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"

#define NB_LIST_DIRECTORY "nubisk_list_xml_file"
#define NB_ACTION_TIMER_MS 100
#define NB_REFRESH_TIMER_MS 20000
#define NB_LIST_GATE_MS 3000
#define NB_LIST_RETRIES 10
#define NB_RESULT_NO_RETRY 16
#define NB_FROM_CACHE_ACTION_ID 0x7FFFFFFFu
#define NB_ALL_PICTURES_ON_DISK 17
#define NB_MAX_JUMPKEY 512
#define NB_REFRESH_MARK (-1)

enum nb_action_type {
  NB_ACTION_TASK_LIST = 1,
  NB_ACTION_BT_FILE_LIST = 2,
  NB_ACTION_SCREENSHOT = 3,
  NB_ACTION_VOD_URL = 4,
  NB_ACTION_PICTURE = 5,
  NB_ACTION_CREATE = 6,
  NB_ACTION_DELETE = 7,
  NB_ACTION_BT_CREATE = 8,
  NB_ACTION_DELAY = 9,
  NB_ACTION_PAGE = 10,
  NB_ACTION_USER_INFO = 11
};

s32 init_nubisk_module(void);
s32 uninit_nubisk_module(void);

/* A new session: outstanding actions but the page scan dropped without callbacks, the cache
 * emptied, the automatic task list asked for. */
s32 nb_set_user_info(u64 user_id, const char* new_no, const char* name, s32 vip_level, const char* session_key);
/* -1 for more than 512 bytes; else stores it and sends the user information. */
s32 nb_set_jumpkey(const char* jumpkey, u32 length);
s32 nb_logout(void);
/* "Cookie: userid=<id>" into cookie (1024 bytes); -1 when not logged in. */
s32 nb_get_cookie(char* cookie);
s32 nb_get_space(u64* total, u64* available);
u32 nb_is_logged_in(void);
u32 nb_is_loaded(void);

/* Null request: the automatic list. 102403 while a task list is in flight. */
s32 nb_get_task_list(const t_enb_task_list_req* request, u32* action_id, s32 refresh_mark);
/* The application's list: 102403 within 3,000 ms of the last accepted one, then as above. */
s32 nb_get_task_list_gated(const t_enb_task_list_req* request, u32* action_id);
/* 102434 for a task not cached; answered at once (no id) when a callback is given and the
 * task's sub-files are cached. */
s32 nb_get_bt_task_file_list(const t_enb_bt_file_list_req* request, u32* action_id, s32 refresh_mark);
/* 17 when every picture is on disk already (nothing sent). */
s32 nb_get_screenshot(const t_enb_screenshot_req* request, u32* action_id);
s32 nb_get_vod_url(const t_enb_vod_url_req* request, u32* action_id);
s32 nb_create_task(const t_enb_create_task_req* request, u32* action_id);
s32 nb_create_bt_task(const t_enb_create_bt_task_req* request, u32* action_id);
s32 nb_delete_task(u64 task_id, u32 value, t_enb_delete_task_callback callback, u32* action_id);
s32 nb_delay_task(u64 task_id, u32 value, t_enb_delay_task_callback callback, u32* action_id);
s32 nb_get_user_info_req(void);
/* The page scan: answered at once (action id -1) for a scanned page; 102403 for the same page in
 * flight; a scan of another page supersedes the one in flight (its callback is not called). */
s32 nb_get_downloadable_url_from_webpage(const char* page_url, s32 user_data, t_enb_page_scan_callback callback,
                                         u32* action_id);

/* Readings for checks: outstanding actions, and whether a task list is in flight. */
u32 nb_action_count(void);
u32 nb_task_list_in_flight(void);

/* The handlers of the posted kom_nubisk_ calls (their records, kom_call_para.h). */
s32 nubisk_set_user_info(void* para);
s32 nubisk_get_task_list(void* para);
s32 nubisk_get_task_ids_by_state(void* para);
s32 nubisk_get_task_info(void* para);
s32 nubisk_get_bt_task_file_list(void* para);
s32 nubisk_get_bt_sub_file_ids(void* para);
s32 nubisk_get_bt_sub_file_info(void* para);
s32 nubisk_get_screenshot(void* para);
s32 nubisk_get_vod_url(void* para);
s32 nubisk_create_task(void* para);
s32 nubisk_create_bt_task(void* para);
s32 nubisk_delete_task(void* para);
s32 nubisk_delay_task(void* para);
s32 nubisk_get_task_id_by_eigenvalue(void* para);
s32 nubisk_set_jumpkey(void* para);
s32 nubisk_get_cookie(void* para);
s32 nubisk_get_space(void* para);
s32 nubisk_logout(void* para);
s32 nubisk_get_downloadable_url_from_webpage(void* para);
s32 nubisk_get_downloadable_url_ids(void* para);
s32 nubisk_get_downloadable_url_info(void* para);

#endif
