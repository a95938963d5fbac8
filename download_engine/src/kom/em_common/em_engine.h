/* The download engine as the service sees it: one table of the engine API functions (and of
 * the engine settings store) that the service calls, so that a test can run the service over a
 * fake engine. Every service call into the engine goes through em_engine(); nothing else of
 * the service names a ko_ function.
 *
 * Threads: the service thread, except get_version (kom_init's caller). The table is installed
 * before kom_init and stays while the service runs. Ownership: the installer owns its table. */
#ifndef KOM_EM_COMMON_EM_ENGINE_H
#define KOM_EM_COMMON_EM_ENGINE_H

#include "build/engine_api.h"
#include "common/ob_define.h"

struct em_engine_ops {
  int (*init)(const t_ko_proxy_info* proxy);
  int (*uninit)(void);
  int (*check_running)(void);
  int (*check_critical_error)(void);
  const char* (*get_version)(void);

  int (*create_new_task_by_url)(const char* url, u32 url_len, const char* ref_url, u32 ref_url_len,
                                const char* cookie, u32 cookie_len, const char* file_path,
                                u32 file_path_len, const char* file_name, u32 file_name_len,
                                u32* task_id);
  int (*create_continue_task_by_url)(const char* url, u32 url_len, const char* ref_url,
                                     u32 ref_url_len, const char* cookie, u32 cookie_len,
                                     const char* file_path, u32 file_path_len,
                                     const char* file_name, u32 file_name_len, u32* task_id);
  int (*create_new_task_by_tcid)(const u8* tcid, u64 file_size, const char* file_name,
                                 u32 file_name_len, const char* file_path, u32 file_path_len,
                                 u32* task_id);
  int (*create_continue_task_by_tcid)(const u8* tcid, const char* file_name, u32 file_name_len,
                                      const char* file_path, u32 file_path_len, u32* task_id);
  int (*create_task_by_tcid_file_size_gcid)(const u8* tcid, u64 file_size, const u8* gcid,
                                            const char* file_name, u32 file_name_len,
                                            const char* file_path, u32 file_path_len,
                                            u32* task_id);
  int (*create_bt_task)(const char* seed_file_full_path, u32 seed_file_len, const char* file_path,
                        u32 file_path_len, u32* download_file_index_array, u32 file_num,
                        u32 encoding_switch_mode, u32* task_id);
  int (*create_emule_task)(const char* ed2k_link, u32 ed2k_link_len, const char* file_path,
                           u32 file_path_len, const char* file_name, u32 file_name_len,
                           u32* task_id);
  int (*set_task_no_disk)(void);
  int (*start_task)(u32 task_id);
  int (*stop_task)(u32 task_id);
  int (*delete_task)(u32 task_id);
  int (*get_task_info)(u32 task_id, t_ko_task_info* info);
  int (*get_task_file_name)(u32 task_id, char* file_name_buffer, u32* buffer_size);
  int (*get_task_tcid)(u32 task_id, u8* tcid);
  int (*add_task_resource)(u32 task_id, const t_ko_task_resource* res);
  int (*get_bt_file_info)(u32 task_id, s32 file_index, bt_file_info_for_user* info);
  int (*set_max_tasks)(u32 task_num);
  int (*set_limit_speed)(u32 download_limit_speed, u32 upload_limit_speed);
  int (*set_max_task_connection)(u32 connection_num);
  int (*set_seed_switch_type)(u32 switch_type);
  int (*set_system_path)(const char* path);
  int (*set_download_record_file_path)(void);
  int (*vod_set_buffer_time)(void);
  int (*vod_set_vod_buffer_size)(void);
  int (*reporter_set_version)(const char* ver, s32 product, s32 partner_id);
  int (*reporter_new_install)(s32 value);
  int (*http_get)(t_ko_http_request* request, u32* request_id);
  int (*http_post)(t_ko_http_request* request, u32* request_id);
  int (*http_close)(u32 request_id);
  int (*extract_ed2k_url)(const char* ed2k, t_kom_ed2k_url_info* info);
  int (*remove_tmp_file)(const char* file_path, const char* file_name);

  /* The engine's settings store. */
  int (*settings_set_str_item)(const char* key, const char* value);
  int (*settings_set_int_item)(const char* key, s32 value);
};

/* The table in use: the installed one, else the real engine's. */
const em_engine_ops* em_engine(void);
/* The real engine's table. */
const em_engine_ops* em_real_engine(void);
/* Installs a table (null: back to the real engine). */
void em_set_engine(const em_engine_ops* ops);

#endif
