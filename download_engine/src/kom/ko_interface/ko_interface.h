/* The engine forwarders: the service reaches the download engine only through these iko_
 * functions, one per engine API function it uses, over the engine table of em_engine.h.
 *
 * The forwarders that give the engine new work (the seven creations, the eD2k link parse and
 * the two HTTP requests) first make sure that the engine runs: when the scheduler's liveness test
 * answers 0 they ask the scheduler to start it, and answer its error at once (268435455 as -1).
 * The scheduler's start answers 0 also while the network is not up: the start is then pending
 * and the engine function, called all the same, answers -1 (not initialised). So -1 from a
 * starting forwarder while the network is down or connecting means "start pending". Every other
 * forwarder passes its arguments through unchanged. The engine's calls without arguments
 * (set_task_no_disk, set_download_record_file_path, the two VOD setters, which answer 2058) keep
 * their forwarders' arguments and drop them.
 *
 * Threads: the service thread (each engine call posts to the engine thread and waits). */
#ifndef KOM_KO_INTERFACE_KO_INTERFACE_H
#define KOM_KO_INTERFACE_KO_INTERFACE_H

#include "kom/em_common/em_engine.h"

/* What the starting forwarders ask the scheduler (installed by its start, removed by its stop;
 * without it they call the engine directly). */
struct iko_starter {
  int (*is_ko_running)(void);
  int (*start_ko)(void);
};
void iko_set_starter(const iko_starter* starter);

int iko_init(void);
int iko_uninit(void);
const char* iko_get_version(void);
int iko_create_new_task_by_url(const char* url, u32 url_len, const char* ref_url, u32 ref_url_len,
                               const char* cookie, u32 cookie_len, const char* file_path,
                               u32 file_path_len, const char* file_name, u32 file_name_len,
                               u32* task_id);
int iko_create_continue_task_by_url(const char* url, u32 url_len, const char* ref_url,
                                    u32 ref_url_len, const char* cookie, u32 cookie_len,
                                    const char* file_path, u32 file_path_len,
                                    const char* file_name, u32 file_name_len, u32* task_id);
int iko_create_new_task_by_tcid(const u8* tcid, u64 file_size, const char* file_name,
                                u32 file_name_len, const char* file_path, u32 file_path_len,
                                u32* task_id);
int iko_create_continue_task_by_tcid(const u8* tcid, const char* file_name, u32 file_name_len,
                                     const char* file_path, u32 file_path_len, u32* task_id);
int iko_create_task_by_tcid_file_size_gcid(const u8* tcid, u64 file_size, const u8* gcid,
                                           const char* file_name, u32 file_name_len,
                                           const char* file_path, u32 file_path_len,
                                           u32* task_id);
int iko_create_bt_task(const char* seed_file_full_path, u32 seed_file_len, const char* file_path,
                       u32 file_path_len, u32* file_indexes, u32 file_num, u32 encoding_mode,
                       u32* task_id);
int iko_create_emule_task(const char* ed2k_link, u32 ed2k_link_len, const char* file_path,
                          u32 file_path_len, const char* file_name, u32 file_name_len,
                          u32* task_id);
int iko_set_task_no_disk(u32 task_id);
int iko_start_task(u32 task_id);
int iko_stop_task(u32 task_id);
int iko_delete_task(u32 task_id);
int iko_get_task_info(u32 task_id, t_ko_task_info* info);
int iko_get_task_file_name(u32 task_id, char* buffer, u32* buffer_size);
int iko_get_task_tcid(u32 task_id, u8* tcid);
int iko_set_seed_switch_type(u32 mode);
int iko_get_bt_file_info(u32 task_id, s32 file_index, bt_file_info_for_user* info);
int iko_extract_ed2k_url(const char* ed2k, t_kom_ed2k_url_info* info);
int iko_remove_tmp_file(const char* file_path, const char* file_name);
int iko_set_download_record_file_path(const char* path, u32 length);
int iko_set_max_tasks(u32 count);
int iko_set_limit_speed(u32 download_limit, u32 upload_limit);
int iko_set_max_task_connection(u32 count);
int iko_vod_set_buffer_time(u32 value);
int iko_vod_set_vod_buffer_size(u32 bytes);
int iko_http_get(t_ko_http_request* request, u32* request_id);
int iko_http_post(t_ko_http_request* request, u32* request_id);
int iko_http_close(u32 request_id);

#endif
