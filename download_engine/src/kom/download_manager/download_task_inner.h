/* Local task records: building a task's full record from the create parameters (with every
 * check of a creation), entering it in the registry and the store, renaming, and the task
 * information handed back to the application.
 *
 * Threads: the service thread (the loader's kept create tests its parameters there too). */
#ifndef KOM_DOWNLOAD_MANAGER_DOWNLOAD_TASK_INNER_H
#define KOM_DOWNLOAD_MANAGER_DOWNLOAD_TASK_INNER_H

#include <string>
#include <vector>

#include "common/ob_define.h"
#include "kom/download_manager/dt_task.h"
#include "kom/em_common/kom_define.h"

#define DT_MAX_TEXT_LEN 255u
#define DT_MAX_SEED_PATH 1015u

/* The task's de-duplication key from the create parameters (the URL's "%7C" become "|" in the
 * caller's copy, url). 102439, 102448, 6162, 102435. */
s32 dt_generate_eigenvalue(const t_kom_create_task* para, std::string* url, u8* eigenvalue);

/* A new task (not in any map, no id) with its full record, entered in the record cache; or
 * 102409 with the existing task's id, or an error of the checks. */
s32 dt_init_task_info(const t_kom_create_task* para, dt_task** out, u32* existing_id);
/* The torrent task's record: the seed parsed in the setting's mode, the title as its name, the
 * selected files as sub-file records. 102440, 102409, 102444, 15364, 102445, the parser's. */
s32 dt_init_bt_task_info(const t_kom_create_task* para, dt_task** out, u32* existing_id);
/* The text-encoding mode a seed is read in ("system.encoding_mode", 2 by default). */
s32 dt_seed_encoding_mode(void);
/* Every file above 5,120 bytes whose name does not begin with "_____padding_file"; 102445
 * when there is none. */
s32 dt_get_all_bt_file_index(const t_kom_seed_info* info, std::vector<u16>* out);

/* Frees a task that is in no map (its cache entry too). */
void dt_uninit_task_info(dt_task* task);

/* The whole creation: the record, an id (the given one when *id is not 0), the store, the maps,
 * the queue. 102409 answers the existing task's id. */
s32 dt_create_task_impl(const t_kom_create_task* para, u32* id);

/* The tests a kept create can make without the registry. */
s32 dt_check_urgent_task_para(const t_kom_create_task* para);

/* 102444 for 256 bytes or more; 102416 when another task holds the new key. */
s32 dt_set_task_name(dt_task* task, const char* name, u32 length);
/* The task's file-name key becomes that of (path, name): 102416 when another task holds it. */
s32 dt_move_file_name_key(dt_task* task, const std::string& path, const std::string& name);

/* "path" joined with "name" by a "/" unless the path ends in one. */
std::string dt_join_path(const std::string& path, const std::string& name);
/* The file, or the file with ".bv" appended, exists. */
bool dt_is_final_file_exist(const std::string& path, const std::string& name);

#endif
