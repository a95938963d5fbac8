/* The cloud task cache: the user's cloud tasks keyed by task id in ascending order, each with
 * the source URL it was made from and, for a BitTorrent task, its sub-files keyed by sub-file
 * id. The list replies fill it; the queries hand out copies, so callers may keep them.
 *
 * The cache lives from the first list reply to logout, a new session or module stop, which
 * empty it. Adding a task whose status is 1 (the cloud is downloading it) starts the refresh
 * hook once; emptying the cache stops it.
 *
 * Threads: the service thread only. */
#ifndef KOM_NUBISK_NB_TASK_MAP_H
#define KOM_NUBISK_NB_TASK_MAP_H

#include <map>
#include <memory>

#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/container_define.h"
#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"

#define NB_MAP_ERR_KEY_EXISTS CONTAINER_ALREADY_EXIST /* the map's answer for a key it holds */
#define NB_ERR_SUB_FILE_UNKNOWN BT_ERR_FILE_INDEX
#define NB_UNKNOWN_FILE_NAME "Unknown file name"
#define NB_RES_TYPE_BT 5
#define NB_RES_TYPE_BT_SUB_FILE 6

using nb_file_map = std::map<u64, std::unique_ptr<t_enb_file_info>>;

/* One cached cloud task. */
struct nb_task_entry {
  t_enb_task_info info{};
  char source_url[1024]{};  /* the reply's "url", decoded */
  u32 source_url_len = 0;
  u32 source_url_hash = 0;
  nb_file_map files;  /* BitTorrent tasks only */
};

using nb_task_map_t = std::map<u64, std::unique_ptr<nb_task_entry>>;

/* The refresh of the client: start is called when a task with status 1 is added while the
 * refresh is not running, stop when the cache is emptied. Either may be null. */
void nb_set_refresh_hooks(void (*start)(void), void (*stop)(void));
/* The queries answer -1 while this is 0; the client sets it at login and clears it at logout. */
void nb_set_cache_logged_in(u32 logged_in);

/* NB_MAP_ERR_KEY_EXISTS (entry dropped) when the id is cached. */
s32 nb_add_task_to_map(std::unique_ptr<nb_task_entry> entry);
/* A sub-file whose id is there keeps its record but takes the new status and progress. */
s32 nb_add_file_to_map(nb_file_map* map, std::unique_ptr<t_enb_file_info> record);
/* Frees every entry with its sub-files and stops the refresh. */
void nb_clear_task_map(void);
/* Removes the task with that id, else the first BitTorrent sub-file with that id (oldest task
 * first); a missing id is no error. */
s32 nb_remove_task_from_map(u64 id);
/* The cached task or null. */
nb_task_entry* nb_get_task_from_map(u64 id);
/* The whole cache, in ascending id order. */
const nb_task_map_t& nb_task_map(void);

/* The days that "left_live_time" seconds stand for: 0 stays 0, 1 to 86,400 give 1, more the
 * whole days. */
u32 nb_left_days_of_seconds(u64 seconds);

/* State 0 all, 1 unfinished (status below 3), 2 finished (status 3), in ascending id order.
 * With null ids *count gets the number of matches; else at most *count ids are written and
 * *count becomes the number written. */
s32 nb_get_task_ids_by_state(u32 state, u64* ids, u32* count);
/* A copy of the cached task (days left at least 1, NB_UNKNOWN_FILE_NAME for an empty name), or
 * of the first BitTorrent sub-file with that id shaped as a task (resource type 6, the days
 * left of its task); 102434 for neither. */
s32 nb_get_task_info(u64 id, t_enb_task_info* out);
/* As nb_get_task_ids_by_state over one task's sub-files; 102434 for a task not cached, 102435
 * for one that is not BitTorrent, both with *count 0. */
s32 nb_get_bt_sub_file_ids(u64 task_id, u32 state, u64* ids, u32* count);
/* 102434, 102435, or NB_ERR_SUB_FILE_UNKNOWN for a sub-file not cached. */
s32 nb_get_bt_sub_file_info(u64 task_id, u64 file_id, t_enb_file_info* out);
/* The first task in ascending id order that the key names (*id 0 first; 0 with *id 0 when none
 * matches): kind 4 compares the URL with tasks of resource type 4, kind 1 the CID with
 * BitTorrent tasks, another kind the CID with every task or, with an empty text, the URL with
 * tasks of resource type 1. 102448 for an empty cache, -1 for a text that is not 40 hex digits. */
s32 nb_get_task_id_by_eigenvalue(const t_enb_eigenvalue_key* key, u64* id);

#endif
