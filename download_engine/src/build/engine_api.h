/* The engine API: the only door into the download engine (ko_ functions).
 *
 * Every engine object lives on the engine thread: a ko_ function either posts a handler to the
 * engine thread and waits for its answer (task_manager.h: "posts"), posts one without waiting,
 * reads a snapshot board on the caller's thread, or does its work without the engine thread.
 *
 * Threads: any thread but the engine thread; a call made on the engine thread (from an engine
 * callback) answers -1 at once, as waiting there would never end. Calls from several threads
 * are answered one at a time, in the order the engine thread takes them.
 * Ownership: every buffer and text passed in stays the caller's and is read (or written) only
 * during the call; a posted record lives on the caller's stack until the handler has answered.
 * Lengths are character counts without a terminator unless a call says otherwise.
 * Failure: the common prologue of the calls marked so answers -1 when the engine is not loaded
 * and the critical error word when it is set (OB_ERR_GENERIC as -1); then the call's own
 * argument codes (KO_ERR_* below, by the names of the modules that answer them) and last the
 * handler's answer. A refused call has changed nothing. nb_error_name and nb_error_text
 * (build/engine_errors.h) name every code. */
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

/* ---- start and stop ---- */

/* Brings the engine up: the platform layer first when nobody has (ko_os_init with
 * "/tmp/log.conf"; ko_uninit then takes it down again), the loop's device module, and the engine
 * thread, which starts the modules in order (tm_init). proxy: null, or the proxy settings
 * (copied into the "proxy." settings). Clears the critical error word. KO_ERR_ALREADY_INIT while
 * loaded; the platform layer's or a module's start error otherwise (a failed start takes down
 * what it brought up). */
int ko_init(const struct t_ko_proxy_info* proxy);
/* Stops and deletes every task (also while a critical error is set), closes every mini HTTP
 * request, waits up to 3 s for deleted tasks' pipes to close, stops the engine thread and, when
 * ko_init brought it up, the platform layer. -1 when nothing is loaded; else the loop's stop
 * result. */
int ko_uninit(void);
/* 1 while the engine is loaded and its thread runs, else 0. No prologue. */
int ko_check_running(void);
/* 0 when not loaded; KO_ERR_NETWORK_DOWN once the service has brought the network up and it is
 * not connected; else the critical error word (0 for none). No prologue. */
int ko_check_critical_error(void);
/* "1.8.0.0_" and the build's suffix, in a buffer of the calling thread's own (valid until the
 * thread's next call). Works without the engine. */
const char* ko_get_version(void);

/* ---- task creation (prologue; posts) ----
 * Each writes the new task's id (never 0) to *task_id. The task is idle until ko_start_task.
 * Handler answers besides the kind's own: TM_ERR_TOO_MANY_TASKS at the task limit
 * (ko_set_max_tasks), TM_ERR_REQUEST_PENDING while another creation or deletion is answered
 * later. */

/* From a URL of up to 1,023 characters (KO_ERR_INVALID_URL for none, a longer one, one that does
 * not percent-decode or that decodes to CR, LF or NUL; the P2SP task refuses a scheme it does
 * not fetch with the same code). ref_url: up to 1,023 characters or none (length 0), checked
 * like the URL. cookie: a "Cookie: ..." header line sent to the origin, without CR, LF or NUL
 * (KO_ERR_INVALID_ARGUMENT). file_path: the directory, 1 to 511 characters
 * (KO_ERR_INVALID_DIR). file_name: up to 503 characters, or none to take the name from the
 * server (KO_ERR_INVALID_FILE_NAME; the length must be the text's own). KO_ERR_INVALID_ARGUMENT
 * for a null task_id. The P2SP task answers PT_ERR_TASK_EXISTS or PT_ERR_FILE_EXISTS when the
 * download or its finished file exists. */
int ko_create_new_task_by_url(const char* url, u32 url_len, const char* ref_url, u32 ref_url_len,
                              const char* cookie, u32 cookie_len, const char* file_path,
                              u32 file_path_len, const char* file_name, u32 file_name_len,
                              u32* task_id);
/* As above, continuing the download whose ".bv" and ".bv.cfg" files lie at file_path/file_name
 * (the name is required here). DM_ERR_NO_OLD_FILE when the resume file cannot be read (both
 * files are then deleted), PT_ERR_NO_OLD_FILE when they are missing. */
int ko_create_continue_task_by_url(const char* url, u32 url_len, const char* ref_url,
                                   u32 ref_url_len, const char* cookie, u32 cookie_len,
                                   const char* file_path, u32 file_path_len,
                                   const char* file_name, u32 file_name_len, u32* task_id);
/* From a 20-byte content id (KO_ERR_INVALID_TCID for null) and the size when known (0 for not
 * known); file_path as above, file_name 1 to 503 characters. */
int ko_create_new_task_by_tcid(const u8* tcid, u64 file_size, const char* file_name,
                               u32 file_name_len, const char* file_path, u32 file_path_len,
                               u32* task_id);
/* Continues a download created from a content id (its files as for the URL form). */
int ko_create_continue_task_by_tcid(const u8* tcid, const char* file_name, u32 file_name_len,
                                    const char* file_path, u32 file_path_len, u32* task_id);
/* From a content id, the size (not 0) and a 20-byte GCID; any missing or unusable argument is
 * KO_ERR_INVALID_ARGUMENT. */
int ko_create_task_by_tcid_file_size_gcid(const u8* tcid, u64 file_size, const u8* gcid,
                                          const char* file_name, u32 file_name_len,
                                          const char* file_path, u32 file_path_len,
                                          u32* task_id);
/* From a torrent file (a path of 1 to 1,015 characters) into file_path (1 to 511 characters; a
 * '/' is added, so 511 without one is KO_ERR_INVALID_DIR), fetching the file_num files whose
 * indexes download_file_index_array holds; encoding_switch_mode 0 to 5 names the text encoding
 * of the torrent's names. Other bad arguments KO_ERR_INVALID_ARGUMENT. This build answers
 * BT_ERR_DISABLED. */
int ko_create_bt_task(const char* seed_file_full_path, u32 seed_file_len, const char* file_path,
                      u32 file_path_len, u32* download_file_index_array, u32 file_num,
                      u32 encoding_switch_mode, u32* task_id);
/* From an eD2k link of up to 2,048 characters into file_path (up to 512 characters), named
 * file_name (up to 503 characters, or none for the link's name: KO_ERR_INVALID_FILE_NAME).
 * Other bad arguments KO_ERR_INVALID_ARGUMENT. This build answers EMULE_ERR_DISABLED. */
int ko_create_emule_task(const char* ed2k_link, u32 ed2k_link_len, const char* file_path,
                         u32 file_path_len, const char* file_name, u32 file_name_len,
                         u32* task_id);

/* ---- tasks (KO_ERR_INVALID_TASK_ID for task id 0; handlers answer TM_ERR_NO_SUCH_TASK for an
 * unknown id) ---- */

/* Prologue; posts. Starts an idle task (TM_ERR_TASK_STARTED otherwise); its board slot is
 * filled at once and refreshed every second. */
int ko_start_task(u32 task_id);
/* Posts. -1, and a line in the urgent log, when the engine is not loaded or its thread is gone
 * (no critical-error check, so a failed engine still stops). TM_ERR_TASK_NOT_RUNNING for an
 * idle or stopped task. The task's files stay for a later continue. */
int ko_stop_task(u32 task_id);
/* Posts; -1 when not loaded (no critical-error check). Deletes an idle or stopped task
 * (TM_ERR_TASK_RUNNING otherwise; TM_ERR_REQUEST_PENDING while a creation or deletion is
 * answered later); its unfinished files stay (ko_remove_tmp_file removes them). */
int ko_delete_task(u32 task_id);
/* Posts; -1 when not loaded. *buffer_len in: the room of task_id_buffer in ids (not 0, else
 * KO_ERR_INVALID_ARGUMENT); out: the number of tasks. The buffer is cleared, then filled in
 * creation order. TM_ERR_NO_TASKS without tasks; TM_ERR_ID_ARRAY_TOO_SMALL (nothing filled)
 * when the room is short. */
int ko_get_all_task_id(u32* buffer_len, u32* task_id_buffer);
/* Prologue. Stops and deletes every task, last first, and closes every mini HTTP request;
 * answers the latter. */
int ko_clear_tasks(void);
/* Reads the task's board slot on the caller's thread (waiting while the engine writes it):
 * -1 when not loaded, the critical error word when set, KO_ERR_INVALID_ARGUMENT for a null info,
 * KO_ERR_INVALID_TASK_ID also for a task not on the board yet (it appears at its start or the
 * next refresh). */
int ko_get_task_info(u32 task_id, struct t_ko_task_info* info);
/* Prologue; posts. *buffer_size in: the buffer's room (not 0). The final file name,
 * NUL-terminated (the rest of the buffer cleared); when it does not fit, PT_ERR_BUFFER_TOO_SMALL
 * and *buffer_size = the room it needs. TM_ERR_NOT_FOR_BT for a BitTorrent task,
 * TM_ERR_TASK_NOT_RUNNING before the task's start, DT_ERR_INVALID_FILE_NAME while no name is
 * decided. */
int ko_get_task_file_name(u32 task_id, char* file_name_buffer, u32* buffer_size);
/* Prologue; posts. Copies the task's 20-byte content id into tcid; TM_ERR_NOT_FOR_BT,
 * TM_ERR_TASK_NOT_RUNNING as above; while it is not known PT_ERR_INVALID_TCID (DT_ERR_NO_CID
 * from an eMule task). */
int ko_get_task_tcid(u32 task_id, u8* tcid);
/* Prologue; posts. Hands the task a source: a cloud server (kind 0: its URL and referrer
 * without CR, LF or NUL, else KO_ERR_INVALID_URL; its cookie likewise, else
 * KO_ERR_INVALID_ARGUMENT) or a CDN peer. A source already known counts as added. */
int ko_add_task_resource(u32 task_id, const struct t_ko_task_resource* res);
/* Prologue. Copies a BitTorrent task's record of file file_index from its board on the
 * caller's thread; KO_ERR_INVALID_ARGUMENT for a null info or index -1, SHAREBRD_ERR_BUSY while
 * the engine writes the board, BT_ERR_FILE_INDEX for an index the task does not fetch. */
int ko_get_bt_file_info(u32 task_id, s32 file_index, struct bt_file_info_for_user* info);

/* ---- engine settings (prologue; they are kept as settings) ---- */

/* Posts. The number of tasks that may exist, 1 to 16 (KO_ERR_INVALID_ARGUMENT otherwise). */
int ko_set_max_tasks(u32 task_num);
/* Posts a copy without waiting (so it answers 0 unless the posting fails): the download and
 * upload limits in KB/s, neither 0 (KO_ERR_INVALID_ARGUMENT); applied in call order, and only
 * while "system.enable_limit_speed" is on. */
int ko_set_limit_speed(u32 download_limit_speed, u32 upload_limit_speed);
/* Posts. The pipes one task may hold, 1 to 2,000 (KO_ERR_INVALID_ARGUMENT otherwise). */
int ko_set_max_task_connection(u32 connection_num);
/* Posts. The default text-encoding mode of torrents, 0 to 5 (BT_ERR_SWITCH_MODE otherwise). */
int ko_set_seed_switch_type(u32 switch_type);
/* Posts. Stores path (NUL-terminated) as "system.system_path"; the settings store's codes. */
int ko_set_system_path(const char* path);

/* ---- statistics reporter (prologue; posts) ---- */

/* ver: the product's version text (KO_ERR_INVALID_ARGUMENT for null). */
int ko_reporter_set_version(const char* ver, s32 product, s32 partner_id);
int ko_reporter_new_install(s32 value);

/* ---- the service's own HTTP requests (prologue; posts) ---- */

/* Starts a GET (a POST) on the mini HTTP client and writes its id (never 0) to *request_id;
 * the request's callback then reports its events on the engine thread. KO_ERR_INVALID_ARGUMENT
 * for a null request, URL, callback or request_id, an empty URL, or a URL or referrer holding
 * CR, LF or NUL. The request record must live until its last event. */
int ko_http_get(struct t_ko_http_request* request, u32* request_id);
int ko_http_post(struct t_ko_http_request* request, u32* request_id);
/* Closes a request (KO_ERR_INVALID_ARGUMENT for id 0); the downloads it paused resume. */
int ko_http_close(u32 request_id);

/* ---- without the engine thread ---- */

/* Takes an eD2k link apart into *info (cleared first): the file's name, size, 16-byte id, AICH
 * hash and sources. KO_ERR_INVALID_ARGUMENT for a null info; EMULE_ERR_LINK or
 * DT_ERR_INVALID_FILE_NAME for a link that does not parse. Works without the engine. */
int ko_extract_ed2k_url(const char* ed2k, struct t_kom_ed2k_url_info* info);
/* Deletes file_path/file_name, or when it is not there the unfinished download's ".bv",
 * ".bv.cfg" and ".bv.cfg.tmp" files, on a thread of its own (the call does not wait).
 * KO_ERR_INVALID_ARGUMENT for a directory that does not exist or passes 511 characters, or a
 * name that passes 503 characters or is not a valid file name. Works without the engine. */
int ko_remove_tmp_file(const char* file_path, const char* file_name);

/* ---- not supported by this engine: each answers KO_ERR_NOT_SUPPORTED ---- */

int ko_set_task_no_disk(void);
int ko_set_download_record_file_path(void);
int ko_vod_set_buffer_time(void);
int ko_vod_set_vod_buffer_size(void);

#endif
