/* The local task record as the service keeps it in memory and as the task store writes it.
 *
 * Every task has its 72-byte fixed information in memory. While flag DT_FLAG_FULL is set the
 * record also holds its variable parts (path, name, URL, referrer, user data, content id; for a
 * BitTorrent task the seed path, the selected file indexes and the sub-file records); otherwise
 * they are read from the task store on demand.
 *
 * Threads: the service thread (the loader thread while every service call answers busy). */
#ifndef KOM_DOWNLOAD_MANAGER_DT_TASK_H
#define KOM_DOWNLOAD_MANAGER_DT_TASK_H

#include <string>
#include <vector>

#include "common/ob_define.h"

/* Flag bits of the fixed information. */
enum dt_task_flag : u16 {
  DT_FLAG_TYPE_MASK = 0x000F,
  DT_FLAG_STATE_SHIFT = 4,
  DT_FLAG_STATE_MASK = 0x00F0,
  DT_FLAG_DROPPED = 1u << 8,
  DT_FLAG_NAME_FIXED = 1u << 9,
  DT_FLAG_NO_DISK = 1u << 10,
  DT_FLAG_TCID = 1u << 11,
  DT_FLAG_REF_URL = 1u << 12,
  DT_FLAG_USER_DATA = 1u << 13,
  DT_FLAG_FULL = 1u << 14,
  DT_FLAG_ENGINE_NAME = 1u << 15
};

#define DT_TASK_TYPE_BT 1u
#define DT_TASK_INFO_SIZE 72u
#define DT_SUB_FILE_SIZE 24u

/* The fixed information, in the order of its 72 stored bytes. */
struct dt_task_info {
  u32 _task_id;
  u16 _flags;
  u8 _path_len;
  u8 _name_len;
  u16 _url_len;     /* BitTorrent: the number of selected files */
  u16 _ref_url_len; /* BitTorrent: the length of the seed file path */
  u32 _user_data_len;
  u8 _eigenvalue[20];
  u64 _file_size;
  u64 _downloaded_size;
  u32 _start_time;
  u32 _finish_time;
  u32 _failure_code;
  u32 _bt_file_count;
  u32 _file_name_key;
};

/* One selected torrent file. */
struct dt_bt_sub_file {
  u16 _file_index;
  u16 _state; /* 0 not started, 1 downloading, 2 finished, 3 failed */
  u64 _file_size;
  u64 _downloaded;
  u32 _failure_code;
};

/* The variable parts, while DT_FLAG_FULL is set. */
struct dt_task_parts {
  std::string _path;
  std::string _name;
  std::string _url;       /* P2SP */
  std::string _ref_url;   /* P2SP */
  std::string _seed_path; /* BitTorrent */
  std::string _user_data; /* the user-data container */
  u8 _tcid[20] = {};      /* P2SP, with DT_FLAG_TCID */
  std::vector<u16> _indexes;              /* BitTorrent */
  std::vector<dt_bt_sub_file> _sub_files; /* BitTorrent */
};

/* A running BitTorrent task's tracking of its selected files while its full record is not in
 * memory: at most three files are followed as downloading at a time. */
#define DT_BT_TRACKED 3u
#define DT_BT_FREE_ENTRY 0xFFFFu
struct dt_bt_running {
  u16 _selected = 0;
  u16 _finished = 0;
  std::vector<u16> _indexes;
  dt_bt_sub_file _entries[DT_BT_TRACKED];
};

struct dt_task {
  dt_task_info _info{};
  u32 _offset = 0;       /* the record's offset in the store; 0 while it has none */
  u32 _change_flags = 0; /* bit 0: tell the application; any: rewrite the fixed information */
  dt_task_parts* _parts = nullptr; /* while DT_FLAG_FULL; owned by the task */
  u32 _ko_task_id = 0;   /* the engine task; 0 while it has none */
  u32 _stop_request = 0; /* 1: the next tick stops the running task */
  dt_bt_running* _bt_running = nullptr; /* owned; while a BitTorrent task runs */
};

inline u32 dt_task_type(const dt_task_info& info) { return info._flags & DT_FLAG_TYPE_MASK; }
inline u32 dt_task_state(const dt_task_info& info) {
  return (info._flags & DT_FLAG_STATE_MASK) >> DT_FLAG_STATE_SHIFT;
}
inline void dt_set_task_state(dt_task_info* info, u32 state) {
  info->_flags = static_cast<u16>((info->_flags & ~DT_FLAG_STATE_MASK) |
                                  ((state << DT_FLAG_STATE_SHIFT) & DT_FLAG_STATE_MASK));
}
inline bool dt_is_bt(const dt_task_info& info) { return dt_task_type(info) == DT_TASK_TYPE_BT; }

#endif
