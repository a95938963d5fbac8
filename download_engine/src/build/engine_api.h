/* The engine API: the only door into the download engine (ko_ functions).
 *
 * Every engine object lives on the engine thread: a ko_ function either posts a handler to the
 * engine thread and waits for its answer (task_manager.h), posts one without waiting, reads a
 * snapshot board on the caller's thread, or does its work without the engine thread.
 *
 * Threads: any thread but the engine thread (a call made there answers -1).
 * Failure: -1 when the engine is not loaded; the critical error word when it is set; argument
 * codes 4107 (task id 0), 4112, 4200, 4201, 4202, 4205, 2058; then the handler's answer. */
#ifndef BUILD_ENGINE_API_H
#define BUILD_ENGINE_API_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"
#include "download_task/download_task.h"
#include "task_manager/task_manager.h"

#define ENGINE_API_ERRORS(X) X(KO_ERR_NETWORK_DOWN, 1726, "the network is down")

/* The argument codes of the calls, by the names of the modules that answer them. */
enum engine_api_error {
  ENGINE_API_ERRORS(NB_ERROR_ENUM)
  KO_ERR_INVALID_TASK_ID = TM_ERR_NO_SUCH_TASK,
  KO_ERR_INVALID_ARGUMENT = TM_ERR_INVALID_ARGUMENT,
  KO_ERR_INVALID_URL = PT_ERR_INVALID_URL,
  KO_ERR_INVALID_DIR = PT_ERR_INVALID_DIR,
  KO_ERR_INVALID_FILE_NAME = DT_ERR_INVALID_FILE_NAME,
  KO_ERR_INVALID_TCID = PT_ERR_INVALID_TCID,
  KO_ERR_NOT_SUPPORTED = AF_ERR_BAD_DEVICE_TYPE,
  KO_ERR_ALREADY_INIT = AF_ERR_ALREADY_STARTED,
};

/* The result of ko_extract_ed2k_url. */
struct t_kom_ed2k_url_info {
  char _file_name[256];
  u64 _file_size;
  u8 _file_id[16];
  u8 _aich_hash[20];
  char _sources[512];
};

int ko_init(const struct t_ko_proxy_info* proxy);
int ko_uninit(void);
int ko_check_running(void);
int ko_check_critical_error(void);
const char* ko_get_version(void);

int ko_create_new_task_by_url(const char* url, u32 url_len, const char* ref_url, u32 ref_url_len,
                              const char* cookie, u32 cookie_len, const char* file_path,
                              u32 file_path_len, const char* file_name, u32 file_name_len,
                              u32* task_id);
int ko_create_continue_task_by_url(const char* url, u32 url_len, const char* ref_url,
                                   u32 ref_url_len, const char* cookie, u32 cookie_len,
                                   const char* file_path, u32 file_path_len,
                                   const char* file_name, u32 file_name_len, u32* task_id);
int ko_create_new_task_by_tcid(const u8* tcid, u64 file_size, const char* file_name,
                               u32 file_name_len, const char* file_path, u32 file_path_len,
                               u32* task_id);
int ko_create_continue_task_by_tcid(const u8* tcid, const char* file_name, u32 file_name_len,
                                    const char* file_path, u32 file_path_len, u32* task_id);
int ko_create_task_by_tcid_file_size_gcid(const u8* tcid, u64 file_size, const u8* gcid,
                                          const char* file_name, u32 file_name_len,
                                          const char* file_path, u32 file_path_len,
                                          u32* task_id);
int ko_create_bt_task(const char* seed_file_full_path, u32 seed_file_len, const char* file_path,
                      u32 file_path_len, u32* download_file_index_array, u32 file_num,
                      u32 encoding_switch_mode, u32* task_id);
int ko_create_emule_task(const char* ed2k_link, u32 ed2k_link_len, const char* file_path,
                         u32 file_path_len, const char* file_name, u32 file_name_len,
                         u32* task_id);
int ko_start_task(u32 task_id);
int ko_stop_task(u32 task_id);
int ko_delete_task(u32 task_id);
int ko_get_all_task_id(u32* buffer_len, u32* task_id_buffer);
int ko_clear_tasks(void);
int ko_get_task_info(u32 task_id, struct t_ko_task_info* info);
int ko_get_task_file_name(u32 task_id, char* file_name_buffer, u32* buffer_size);
int ko_get_task_tcid(u32 task_id, u8* tcid);
int ko_add_task_resource(u32 task_id, const struct t_ko_task_resource* res);
int ko_get_bt_file_info(u32 task_id, s32 file_index, struct bt_file_info* info);
int ko_set_max_tasks(u32 task_num);
int ko_set_limit_speed(u32 download_limit_speed, u32 upload_limit_speed);
int ko_set_max_task_connection(u32 connection_num);
int ko_set_seed_switch_type(u32 switch_type);
int ko_set_system_path(const char* path);
int ko_reporter_set_version(const char* ver, s32 product, s32 partner_id);
int ko_reporter_new_install(s32 value);
int ko_http_get(struct t_ko_http_request* request, u32* request_id);
int ko_http_post(struct t_ko_http_request* request, u32* request_id);
int ko_http_close(u32 request_id);
int ko_extract_ed2k_url(const char* ed2k, struct t_kom_ed2k_url_info* info);
int ko_remove_tmp_file(const char* file_path, const char* file_name);
int ko_set_task_no_disk(void);
int ko_set_download_record_file_path(void);
int ko_vod_set_buffer_time(void);
int ko_vod_set_vod_buffer_size(void);

#endif
