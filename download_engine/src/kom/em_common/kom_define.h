/* The records, callbacks and error codes of the service API (kom_api.h): the one definition
 * that the service and the application's bridge both use.
 *
 * Records are plain structures with their fields in the order the service API fixes; the
 * application fills the request records and reads the answer records by copy. Pointers inside a
 * request record need to stay valid only for the call that takes it, unless the record says
 * otherwise. Texts are zero-terminated unless a length travels beside them.
 *
 * Callbacks run on the service thread (the HTTP completions of kom_http_get and kom_http_post
 * on the engine thread) and must not call a kom_ function that posts: such a call answers
 * 102403 at once.
 *
 * Error codes: the service's own list below (its names and texts through kom_error_name and
 * kom_error_text of kom_api.h), and the codes of the layers below it that it passes on. */
#ifndef KOM_EM_COMMON_KOM_DEFINE_H
#define KOM_EM_COMMON_KOM_DEFINE_H

#include "asyn_frame/msg.h"
#include "build/engine_api.h"
#include "common/ob_define.h"
#include "http_data_pipe/mini_http.h"

/* ---- error codes of the service (its range from 102400; a few shared ones) ---- */

#define KOM_ERRORS(X)                                                                          \
  X(KOM_ERR_NO_SPACE, 28, "no free space and no reserve file to delete")                      \
  X(KOM_ERR_NETWORK_REFUSED, 1727, "the platform refused the network")                        \
  X(KOM_ERR_TASK_NOT_STARTED, 1729, "not started: no network or no free running slot")        \
  X(KOM_ERR_ENGINE_TOO_OLD, 102401, "the download engine's version is too old")               \
  X(KOM_ERR_BUSY, 102403, "another call is in flight, or the task store is loading")          \
  X(KOM_ERR_ORDER_LIST_FULL, 102407, "the order list is full and no task can be dropped")     \
  X(KOM_ERR_RUNNING_TABLE_FULL, 102408, "no free running slot")                               \
  X(KOM_ERR_TASK_EXIST, 102409, "a task for the same content exists (its id is returned)")    \
  X(KOM_ERR_RUNNING_TABLE_LOCKED, 102410, "the running table stayed taken")                   \
  X(KOM_ERR_BUFFER_TOO_SMALL, 102411, "the buffer is too small (the length needed is given)") \
  X(KOM_ERR_CACHE_FULL, 102412, "the record cache is full of running tasks")                  \
  X(KOM_ERR_SHORT_WRITE, 102413, "a write wrote fewer bytes than asked")                      \
  X(KOM_ERR_SHORT_READ, 102414, "a read returned fewer bytes than asked")                     \
  X(KOM_ERR_ENGINE_START_TOO_SOON, 102415, "engine start less than 1000 ms after the last")    \
  X(KOM_ERR_FILE_NAME_CLASH, 102416, "the file name clashes with a task or a file")           \
  X(KOM_ERR_NEXT_STEP_PENDING, 102417, "a next-step message is already pending")              \
  X(KOM_ERR_STORE_DAMAGED, 102419, "the task store failed its consistency check")             \
  X(KOM_ERR_NO_RECORD, 102433, "no valid task record")                                        \
  X(KOM_ERR_NO_SUCH_TASK, 102434, "no task with that id")                                     \
  X(KOM_ERR_BAD_TASK_TYPE, 102435, "a task type outside 0 to 6, or not of the kind asked")    \
  X(KOM_ERR_BAD_TASK_STATE, 102436, "the task's state does not allow the call")               \
  X(KOM_ERR_BAD_RECORD, 102437, "a damaged task record")                                      \
  X(KOM_ERR_BAD_PATH, 102438, "a directory that does not exist, or a bad path")               \
  X(KOM_ERR_BAD_URL, 102439, "a bad or missing URL, or no file name in it")                   \
  X(KOM_ERR_BAD_SEED_PATH, 102440, "a bad seed file path")                                    \
  X(KOM_ERR_NO_SIZE, 102441, "no file size")                                                  \
  X(KOM_ERR_BAD_CID, 102442, "the content id text does not convert")                          \
  X(KOM_ERR_BAD_NAME, 102444, "a bad or missing file name")                                   \
  X(KOM_ERR_BAD_FILE_SELECTION, 102445, "a bad file selection")                               \
  X(KOM_ERR_NO_FILE_INDEXES, 102446, "the selected-file indexes cannot be read")              \
  X(KOM_ERR_NO_USER_DATA, 102447, "no user data")                                             \
  X(KOM_ERR_NO_EIGENVALUE, 102448, "the content key cannot be computed")                      \
  X(KOM_ERR_ORDER_LIST_TOO_LONG, 102449, "the order list is longer than 65,535")

enum kom_error {
  KOM_ERRORS(NB_ERROR_ENUM)
  /* Codes of the layers below that the service answers too. */
  KOM_ERR_INVALID_ARGUMENT = OB_ERR_INVALID_ARGUMENT,
  KOM_ERR_NETWORK_DOWN = KO_ERR_NETWORK_DOWN,
  KOM_ERR_ALREADY_INIT = AF_ERR_ALREADY_STARTED,
};

/* ---- local tasks ---- */

enum t_kom_task_state {
  KOM_TASK_WAITING = 0,
  KOM_TASK_RUNNING = 1,
  KOM_TASK_PAUSED = 2,
  KOM_TASK_SUCCESS = 3,
  KOM_TASK_FAILED = 4,
  KOM_TASK_DROPPED = 5 /* dropped from a full order list */
};

/* Task types of t_kom_create_task. */
enum t_kom_task_type {
  KOM_TASK_TYPE_URL = 0,       /* HTTP, HTTPS, FTP, eD2k or "brevand://" link */
  KOM_TASK_TYPE_BT = 1,        /* a torrent seed file */
  KOM_TASK_TYPE_TCID = 2,      /* a content id */
  KOM_TASK_TYPE_TCID_GCID = 3, /* a content id with GCID and size */
  KOM_TASK_TYPE_ED2K = 4,      /* an eD2k link */
  KOM_TASK_TYPE_FILE = 5,      /* an existing, complete file */
  KOM_TASK_TYPE_URL_TCID = 6   /* a URL with its content id */
};

/* The create parameters of kom_create_task; every pointer may be null when not needed. */
struct t_kom_create_task {
  u32 _type;
  const char* _path; /* the directory to download into (null: "system.download_path") */
  u32 _path_len;
  const char* _name;
  u32 _name_len;
  const char* _url;
  u32 _url_len;
  const char* _ref_url;
  u32 _ref_url_len;
  const char* _seed_path; /* type 1 */
  u32 _seed_path_len;
  const u32* _file_indexes; /* type 1: the torrent files to download; null = all */
  u32 _file_index_num;
  const char* _tcid;        /* 40 hex digits (types 2, 3, 6) */
  u64 _file_size;           /* types 2 and 3 */
  const char* _gcid;        /* 40 hex digits (type 3) */
  u32 _no_disk;             /* always cleared by the service */
  u32 _create_paused;       /* 1: the new task starts paused instead of waiting */
  const void* _user_data;   /* the caller's opaque data, kept with the task */
  u32 _user_data_len;
};

/* A local task, for kom_get_task_info and the task-state callback. */
struct t_kom_task_info {
  u32 _task_id;
  u32 _state; /* t_kom_task_state */
  u32 _type;  /* t_kom_task_type */
  char _file_name[512];
  char _file_path[512]; /* ends in '\' */
  u64 _file_size;
  u64 _downloaded_size;
  u32 _start_time;  /* wall-clock seconds */
  u32 _finish_time;
  u32 _failed_code;
  u32 _torrent_file_num;
  u32 _is_dropped;
  u32 _reserved;
  u32 _is_no_disk;
};

/* A running task as the engine last reported it (kom_get_task_running_status). */
struct t_kom_running_status {
  u32 _type;
  u32 _state; /* 1 running, 3 success, 4 failed */
  u64 _file_size;
  u64 _downloaded_size;
  u32 _download_speed; /* bytes per second */
  u32 _upload_speed;
  u32 _working_connections;
  u32 _connecting_connections;
};

/* A further download source for kom_add_server_resource (the cloud address and its cookie). */
struct t_kom_server_resource {
  u32 _file_index;
  u32 _value; /* passed on unchanged */
  const char* _url; /* at least 7 characters */
  u32 _url_len;
  const char* _ref_url;
  u32 _ref_url_len;
  const char* _cookie;
  u32 _cookie_len;
};

/* Called when a task whose state changed is saved; the record is valid during the call. */
typedef s32 (*t_kom_task_state_callback)(u32 task_id, const t_kom_task_info* info, s32 reserved);

/* ---- torrents and links ---- */

struct t_kom_seed_file {
  u32 _file_index; /* in the order of the seed's file list */
  char* _file_name;
  u32 _file_name_len;
  char* _file_path;
  u32 _file_path_len;
  u64 _file_offset; /* in the concatenation of all files */
  u64 _file_size;
};

/* A parsed torrent seed, owned by the service until kom_release_torrent_seed_info. */
struct t_kom_seed_info {
  char _title[504];
  u32 _title_len;
  u64 _total_size;
  u32 _file_num;
  u32 _encoding; /* the seed's own code page: 0 GBK, 1 UTF-8, 2 Big5 */
  u8 _info_hash[20];
  t_kom_seed_file* _files;
};

/* A parsed magnet link. */
struct t_kom_magnet_info {
  char _name[512];
  u64 _file_size;
  u8 _info_hash[20];
};

/* ---- HTTP requests of the application ---- */

/* kom_http_get: the engine's events reach the callback on the engine thread. */
struct t_kom_http_get_para {
  const char* _url; /* more than 8 characters */
  u32 _url_len;
  const char* _ref_url;
  u32 _ref_url_len;
  const char* _cookie;
  u32 _cookie_len;
  u32 _reserved[4]; /* passed through */
  u32 _accept_gzip;
  char* _recv_buffer;
  u32 _recv_buffer_len;
  t_ko_http_callback _callback; /* required */
  void* _user_data;
  u32 _timeout; /* seconds; 0 = the client's default */
};

/* kom_http_post. */
struct t_kom_http_post_para {
  const char* _url;
  u32 _url_len;
  const char* _ref_url;
  u32 _ref_url_len;
  const char* _cookie;
  u32 _cookie_len;
  u64 _content_len;
  u32 _send_gzip;
  u32 _accept_gzip;
  const char* _post_data;
  u32 _post_data_len;
  char* _recv_buffer;
  u32 _recv_buffer_len;
  t_ko_http_callback _callback; /* required */
  void* _user_data;
  u32 _timeout;
};

/* kom_http_get_file: the body goes into the file; the callback gets the header event (when a
 * status came) and the finish event, on the service thread. */
struct t_kom_http_get_file_para {
  const char* _url;
  u32 _url_len;
  const char* _ref_url;
  u32 _ref_url_len;
  const char* _cookie;
  u32 _cookie_len;
  u32 _reserved[4];
  u32 _accept_gzip;
  char _file_path[512];
  u32 _file_path_len; /* non-zero */
  char _file_name[512];
  u32 _file_name_len; /* non-zero */
  t_ko_http_callback _callback; /* required */
  void* _user_data;
  u32 _timeout;
};

/* Kinds of kom_get_http_header_value. */
enum t_kom_http_header_kind {
  KOM_HTTP_HEADER_STATUS = 0,
  KOM_HTTP_HEADER_LAST_MODIFIED = 1,
  KOM_HTTP_HEADER_SET_COOKIE = 2,
  KOM_HTTP_HEADER_CONTENT_ENCODING = 3,
  KOM_HTTP_HEADER_CONTENT_LENGTH = 4
};

/* ---- account ---- */

struct tagKOM_MEMBER_INFO {
  u32 _is_vip;
  u32 _is_vas_vip; /* the value-added-service type is above 2 */
  u64 _user_id;
  u32 _name_kind; /* 0 account name, 1 account number */
  char _name[64];
  char _nickname[64];
  char _level_title[32]; /* UTF-8; the longest title is 18 bytes */
  u16 _level;
  u16 _vip_level;
  char _vip_expire[32];
  u32 _points;
  u32 _next_level_points;
  u32 _user_value;
  u32 _days_to_next_level;
  char _avatar_path[1024];
  char _session_id[64];
  u32 _session_id_len;
  u8 _jumpkey[512];
  u32 _jumpkey_len;
};

/* event 0 login succeeded (code 0), 1 login failed (code = the failure), 2 the avatar is ready. */
typedef void (*t_kom_member_callback)(s32 event, s32 code);

/* ---- cloud tasks ---- */

struct t_enb_task_info {
  u64 _task_id;
  u32 _res_type; /* 5 BitTorrent task; 6 a BitTorrent sub-file shown as a task */
  u32 _status;   /* 0 and 1 unfinished, 2 the server's state 5, 3 finished, 4 failed */
  char _name[512];
  u64 _file_size;
  u32 _progress;
  char _suffix[16];
  u8 _cid[20];
  u8 _gcid[20];
  u32 _playable;
  char _nubisk_url[1024];
  char _cookie[1024]; /* "Cookie: <value>" */
  u32 _total_num;
  u32 _finish_num;
  u32 _left_days;
};

struct t_enb_file_info {
  u64 _file_id;
  u32 _status;
  char _name[512];
  u64 _file_size;
  u32 _progress;
  char _suffix[16];
  u8 _cid[20];
  u8 _gcid[20];
  u32 _playable;
  char _nubisk_url[1024];
  char _cookie[1024];
};

/* A downloadable link found on a page. */
struct t_enb_downloadable_url {
  u32 _url_id;
  u32 _url_type;   /* 0 HTTP, 1 FTP, 2 "brevand://", 3 eD2k, 4 magnet, 5 ".torrent" link */
  u32 _file_class; /* 0 other, 1 video, 3 music, 4 archive, 5 document, 6 program */
  u32 _status;     /* 2 already a cloud task */
  u64 _file_size;
  char _name[512];
  char _url[1024];
};

struct t_enb_task_list_resp {
  u32 _action_id;
  void* _user_data;
  s32 _result;
  u32 _total_num;
  u32 _list_num;
  u64 _total_space;
  u64 _available_space;
  t_enb_task_info* _tasks; /* _list_num records, freed after the callback */
};
typedef void (*t_enb_task_list_callback)(const t_enb_task_list_resp* resp);

struct t_enb_task_list_req {
  u32 _file_attribute;
  u32 _list_type;
  u32 _offset;
  u32 _count;
  void* _user_data;
  t_enb_task_list_callback _callback;
};

struct t_enb_bt_file_list_resp {
  u32 _action_id;
  u64 _task_id; /* filled when the answer comes from the cache */
  void* _user_data;
  s32 _result;
  u32 _total_num;
  u32 _list_num;
  t_enb_file_info* _files; /* freed after the callback */
};
typedef void (*t_enb_bt_file_list_callback)(const t_enb_bt_file_list_resp* resp);

struct t_enb_bt_file_list_req {
  u64 _task_id;
  u32 _file_attribute;
  u32 _list_type;
  u32 _offset;
  u32 _count;
  void* _user_data;
  t_enb_bt_file_list_callback _callback;
};

struct t_enb_screenshot_resp {
  u32 _action_id;
  void* _user_data;
  char _file_path[512];
  u32 _picture_size;
  u32 _gcid_num;
  const u8* _gcids;     /* _gcid_num x 20 bytes */
  const s32* _results;  /* per GCID: 0 picture on disk, -1 not fetched, else the error */
  u32 _started_num;
  u32 _finished_num;
};
typedef void (*t_enb_screenshot_callback)(const t_enb_screenshot_resp* resp);

struct t_enb_screenshot_req {
  u32 _gcid_num;
  const u8* _gcids;
  u32 _picture_size; /* 0 small, 1 big */
  const char* _file_path; /* at most 511 characters kept */
  u32 _skip_existing_check;
  void* _user_data;
  t_enb_screenshot_callback _callback;
};

struct t_enb_vod_segment {
  u64 _file_size;
  u8 _cid[20];
  u8 _gcid[20];
  u32 _video_time;
  u32 _bit_rate;
  char _url[1024];
};

struct t_enb_vod_url_resp {
  u32 _action_id;
  void* _user_data;
  s32 _result; /* 2: transcoding not finished */
  u8 _cid[20];
  u8 _gcid[20];
  u32 _video_time;
  u32 _normal_bit_rate;
  u64 _normal_file_size;
  char _normal_url[1024];
  u32 _high_bit_rate;
  u64 _high_file_size;
  char _high_url[1024];
  u32 _segment_num;
  const t_enb_vod_segment* _segments;
};
typedef void (*t_enb_vod_url_callback)(const t_enb_vod_url_resp* resp);

struct t_enb_vod_url_req {
  u32 _device_width;
  u32 _device_height;
  u32 _video_type; /* 2 segmented stream, 4 MP4, other values are sent as 1 */
  u64 _file_size;
  u8 _cid[20];
  u8 _gcid[20];
  u32 _max_segment_num;
  void* _user_data;
  t_enb_vod_url_callback _callback;
};

/* The completion of both creations. */
struct t_enb_create_task_resp {
  u32 _action_id;
  void* _user_data;
  s32 _result;
  u64 _available_space;
  u64 _total_space;
  u64 _values_a[2];
  u32 _value_b;
  u64 _values_c[5];
  u64 _task_id;
  u64 _value_d;
  u32 _task_status; /* 3 when it finished at once */
  u32 _progress;
};
typedef void (*t_enb_create_task_callback)(const t_enb_create_task_resp* resp);

struct t_enb_create_task_req {
  char _url[1024];
  char _second_url[1024];
  char _title[512];
  u8 _ignored[40];
  u64 _value; /* sent in the command */
  u32 _flag;  /* sent as one byte */
  void* _user_data;
  t_enb_create_task_callback _callback;
};

struct t_enb_create_bt_task_req {
  const char* _title; /* null: the torrent's or magnet link's name */
  const char* _seed_path;
  const char* _magnet_url; /* used when the seed path is null or empty */
  u32 _file_index_num;
  const u32* _file_indexes; /* null with count 0: chosen automatically */
  u32 _flag;
  void* _user_data;
  t_enb_create_task_callback _callback;
};

struct t_enb_delete_task_resp {
  u32 _action_id;
  u32 _value; /* the caller's value (the task type) */
  s32 _result;
};
typedef void (*t_enb_delete_task_callback)(const t_enb_delete_task_resp* resp);

struct t_enb_delay_task_resp {
  u32 _action_id;
  u32 _value;
  s32 _result;
  u32 _left_days;
};
typedef void (*t_enb_delay_task_callback)(const t_enb_delay_task_resp* resp);

/* The query of kom_nubisk_get_task_id_by_eigenvalue. */
struct t_enb_eigenvalue_key {
  u32 _kind; /* 1 BitTorrent task by info hash, 4 by URL */
  const char* _url;
  u32 _url_len;
  char _hex[41]; /* the CID or info hash as hexadecimal text */
};

struct t_enb_page_scan_resp {
  u32 _action_id; /* -1 when answered from the scanned pages */
  s32 _user_data;
  char _page_url[1024];
  s32 _result;
  u32 _url_num;
};
typedef void (*t_enb_page_scan_callback)(const t_enb_page_scan_resp* resp);

#endif
