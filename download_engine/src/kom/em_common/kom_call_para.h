/* The call records of the posted kom_ functions: the head of em_post.h, then the function's
 * arguments in the order of its parameters. The kom_ function builds the record on its stack,
 * the handler on the service thread reads it and answers through em_post_answer. The handlers
 * of the local task manager get a trailing wait word, 1 from the service API (the handler then
 * signals; a handler called with 0 by the service itself only returns its result).
 *
 * Threads: written by the caller before the post, read and answered by the handler; the caller
 * reads the answer after the wait. */
#ifndef KOM_EM_COMMON_KOM_CALL_PARA_H
#define KOM_EM_COMMON_KOM_CALL_PARA_H

#include "kom/em_common/em_post.h"
#include "kom/em_common/kom_define.h"

/* ---- records of several calls ---- */

/* kom_init_network, kom_set_default_encoding_mode, kom_set_download_limit_speed,
 * kom_set_task_auto_start */
struct kom_s32_para {
  em_post_para _head;
  s32 _value;
};

/* kom_get_network_status: the handler stores the status in *_value. */
struct kom_s32_out_para {
  em_post_para _head;
  s32* _value;
};

/* kom_set_download_path, kom_set_vod_cache_path, kom_http_report, kom_destroy_tree (length 0),
 * kom_nubisk_set_jumpkey */
struct kom_text_para {
  em_post_para _head;
  const char* _text;
  u32 _length;
};

/* kom_resume_task, kom_pause_task */
struct kom_task_id_para {
  em_post_para _head;
  u32 _task_id;
  s32 _wait;
};

/* A request record and the out word of its handle or action id (kom_http_get, kom_http_post,
 * kom_http_get_file, and the cloud requests); the record's type is the call's. */
struct kom_request_para {
  em_post_para _head;
  const void* _request;
  u32* _id;
};

/* ---- service ---- */

struct kom_set_task_state_callback_para {
  em_post_para _head;
  t_kom_task_state_callback _callback;
};

struct kom_set_ui_version_para {
  em_post_para _head;
  const char* _version;
  s32 _product;
  s32 _partner_id;
};

/* ---- local tasks ---- */

struct kom_create_task_para {
  em_post_para _head;
  const t_kom_create_task* _para;
  u32* _task_id;
  s32 _wait;
};

struct kom_destroy_task_para {
  em_post_para _head;
  u32 _task_id;
  s32 _delete_file;
  s32 _wait;
};

struct kom_get_task_info_para {
  em_post_para _head;
  u32 _task_id;
  t_kom_task_info* _info;
  s32 _wait;
};

/* The handler writes the 40 hex digits and a zero into _tcid (41 bytes). */
struct kom_get_task_tcid_para {
  em_post_para _head;
  u32 _task_id;
  char* _tcid;
  s32 _wait;
};

struct kom_get_task_user_data_para {
  em_post_para _head;
  u32 _task_id;
  void* _buffer;
  u32* _length;
  s32 _wait;
};

struct kom_get_task_id_by_state_para {
  em_post_para _head;
  s32 _state;
  u32* _ids;
  u32* _count;
  s32 _wait;
};

struct kom_get_all_task_ids_para {
  em_post_para _head;
  u32* _ids;
  u32* _count;
  s32 _wait;
};

struct kom_need_space_para {
  em_post_para _head;
  u64* _space;
  s32 _wait;
};

struct kom_add_server_resource_para {
  em_post_para _head;
  u32 _task_id;
  const t_kom_server_resource* _resource;
  s32 _wait;
};

/* ---- trees ---- */

struct kom_open_tree_para {
  em_post_para _head;
  const char* _path;
  s32 _flag;
  s32* _tree_id;
};

struct kom_create_node_para {
  em_post_para _head;
  s32 _tree_id;
  u32 _parent_id;
  const char* _name;
  u32 _name_len;
  const void* _data;
  u32 _data_len;
  u32* _node_id;
};

/* kom_delete_node */
struct kom_node_para {
  em_post_para _head;
  s32 _tree_id;
  u32 _node_id;
};

/* The handler writes the name and a zero into _name (513 bytes). */
struct kom_get_node_name_para {
  em_post_para _head;
  s32 _tree_id;
  u32 _node_id;
  char* _name;
};

struct kom_get_node_data_para {
  em_post_para _head;
  s32 _tree_id;
  u32 _node_id;
  void* _buffer;
  u32* _length;
};

struct kom_set_node_parent_para {
  em_post_para _head;
  s32 _tree_id;
  u32 _node_id;
  u32 _parent_id;
};

struct kom_node_move_up_para {
  em_post_para _head;
  s32 _tree_id;
  u32 _node_id;
  s32 _steps;
};

/* kom_get_node_children */
struct kom_get_node_children_para {
  em_post_para _head;
  s32 _tree_id;
  u32 _parent_id;
  u32* _ids;
  u32* _count;
};

struct kom_find_first_node_para {
  em_post_para _head;
  s32 _tree_id;
  u32 _parent_id;
  const char* _name;
  u32 _name_len;
  const void* _data;
  u32 _data_len;
  u32* _node_id;
};

/* ---- torrents and links ---- */

struct kom_get_seed_info_para {
  em_post_para _head;
  const char* _path;
  s32 _encoding_mode;
  t_kom_seed_info** _info;
};

struct kom_release_seed_info_para {
  em_post_para _head;
  t_kom_seed_info* _info;
};

struct kom_extract_ed2k_url_para {
  em_post_para _head;
  const char* _url;
  t_kom_ed2k_url_info* _info;
};

/* ---- cloud tasks ---- */

struct kom_nubisk_set_user_info_para {
  em_post_para _head;
  u64 _user_id;
  const char* _name;
  const char* _new_no;
  s32 _vip_level;
  const char* _session_id;
};

/* kom_nubisk_get_task_ids_by_state; also the sub-file ids (_task_id set). */
struct kom_nubisk_ids_by_state_para {
  em_post_para _head;
  u64 _task_id;
  s32 _state;
  u64* _ids;
  u32* _count;
};

struct kom_nubisk_get_task_info_para {
  em_post_para _head;
  u64 _task_id;
  t_enb_task_info* _info;
};

struct kom_nubisk_get_sub_file_info_para {
  em_post_para _head;
  u64 _task_id;
  u64 _file_id;
  t_enb_file_info* _info;
};

struct kom_nubisk_delete_task_para {
  em_post_para _head;
  u64 _task_id;
  s32 _task_type;
  t_enb_delete_task_callback _callback;
  u32* _action_id;
};

struct kom_nubisk_delay_task_para {
  em_post_para _head;
  u64 _task_id;
  s32 _task_type;
  t_enb_delay_task_callback _callback;
  u32* _action_id;
};

struct kom_nubisk_eigenvalue_para {
  em_post_para _head;
  const t_enb_eigenvalue_key* _key;
  u64* _task_id;
};

struct kom_nubisk_get_space_para {
  em_post_para _head;
  u64* _total;
  u64* _available;
};

/* The handler writes the cookie text and a zero into _cookie (1024 bytes). */
struct kom_nubisk_get_cookie_para {
  em_post_para _head;
  char* _cookie;
};

struct kom_nubisk_page_scan_para {
  em_post_para _head;
  const char* _page_url;
  s32 _user_data;
  t_enb_page_scan_callback _callback;
  u32* _action_id;
};

struct kom_nubisk_url_ids_para {
  em_post_para _head;
  const char* _page_url;
  u32* _ids;
  u32* _count;
};

struct kom_nubisk_url_info_para {
  em_post_para _head;
  u32 _url_id;
  t_enb_downloadable_url* _info;
};

/* ---- account ---- */

struct kom_member_set_callback_para {
  em_post_para _head;
  t_kom_member_callback _callback;
};

struct kom_member_login_para {
  em_post_para _head;
  const char* _user;
  const char* _password;
  s32 _third; /* 0 from the service API */
};

struct kom_member_get_info_para {
  em_post_para _head;
  tagKOM_MEMBER_INFO* _info;
};

#endif
