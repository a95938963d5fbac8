/* The piece checker of a BitTorrent task: each piece is hashed with SHA-1 as soon as all its
 * units are stored and compared with the torrent's hash; the verdicts go to the data manager.
 *
 * A piece's bytes come, in order, from the sub-files' memory caches, from their temporary files
 * on disk, or, for a piece that straddles a selected file's start or end, from the tmp file
 * (bt_tmp_file.h), which the checker fills with the copies it is handed. Up to 32 pieces at a
 * time are gathered (each with its own read) and handed to SHA-1 jobs on the file workers
 * (sha1_job.h); the verdicts go out in queue order. Stored data queues the pieces it completes
 * and starts gathering at once when fewer than eight are; a unit that is not yet on disk parks
 * the check until a short retry (BT_CHECKER_RETRY_MS, once the writes on their way have landed)
 * or the 3000 ms timer (bt_checker_on_timer) resumes it. A piece whose hash fails rejoins the tmp
 * need list (tmp pieces) and drops the later pieces it touches (queued, being gathered or being
 * hashed). A piece index whose 20 bytes lie beyond the hash list fails without
 * reading past it.
 *
 * The calls into the data manager go through bt_checker_dm_ops (bt_checker_set_dm_ops), which
 * the data manager fills in and tests back with real sub-files. Ranges are padding ranges unless
 * named file ranges. Engine thread only. */
#ifndef BT_DOWNLOAD_BT_DATA_MANAGER_BT_PIECE_CHECKER_H
#define BT_DOWNLOAD_BT_DATA_MANAGER_BT_PIECE_CHECKER_H

#include "bt_download/bt_data_manager/bt_range_switch.h"
#include "bt_download/bt_data_manager/bt_tmp_file.h"
#include "common/list.h"
#include "common/range.h"
#include "connect_manager/pipe_function_table.h"

#define BT_CHECKER_ERRORS(X) X(BT_ERR_NOT_TMP_RANGE, 15404, "the range does not lie in one tmp range")

enum bt_checker_error {
  BT_CHECKER_ERRORS(NB_ERROR_ENUM)
};

#define BT_CHECKER_TIMER_MS 3000u
/* A check that waits for a unit on its way to the disk (or for a pool buffer) looks again this
 * soon, besides the 3000 ms timer. */
#define BT_CHECKER_RETRY_MS 20u

struct bt_piece_check;

/* What the checker asks of its data manager (dm: the checker's data manager); null slots answer
 * 0 / do nothing. Ranges handed to the first four are file ranges of file_index. */
struct bt_checker_dm_ops {
  s32 (*file_range_is_cached)(void* dm, u32 file_index, const struct range* file_range);
  /* Pushes the cached buffers overlapping the range onto out (they stay the file's). */
  int (*get_cache_data_buffer)(void* dm, u32 file_index, const struct range* file_range,
                               struct list* out);
  s32 (*range_is_write_in_disk)(void* dm, u32 file_index, const struct range* file_range);
  int (*read_data)(void* dm, u32 file_index, struct range_data_buffer* node,
                   pipe_read_data_callback callback, void* user);
  /* 1 when the received list wholly holds the padding range. */
  s32 (*padding_range_is_resv)(void* dm, const struct range* padded);
  int (*notify_tmp_range_write_ok)(void* dm, const struct range* padded);
  /* result 1: the piece's hash matched; 0: it did not. */
  int (*checker_notify_check_finished)(void* dm, u32 piece, const struct range* covering,
                                       s32 result);
};

void bt_checker_set_dm_ops(const struct bt_checker_dm_ops* ops);

struct bt_piece_checker {
  void* _data_manager;
  struct bt_range_switch* _range_switch;
  const u8* _piece_hashes;
  u32 _piece_hash_length; /* bytes of the hash list */
  struct range_list _tmp_need_list;
  struct range_list _check_list;
  struct bt_tmp_file _tmp_file;
  u32 _timer;             /* 0 when no timer runs */
  u32 _retry_timer;       /* the short retry of a check waiting for the disk; 0 when none */
  struct list _check_queue; /* piece indexes, as uintptr_t */
  struct list _hashing;   /* bt_piece_check*: being gathered, or gathered and waiting for their
                             verdicts, in queue order */
  struct list _gathering; /* the records of _hashing still being gathered, in queue order */
  u32 _running;           /* the check loop is on the stack */
  u32 _hash_jobs;         /* hash jobs out (a job hashes one piece or two) */
  u32 _waiting_checks;    /* checks being gathered that wait for the disk or a pool buffer */
  u32 _pieces_in_flight;  /* pieces in _hashing being gathered or hashed */
  u64 _bytes_in_flight;   /* their sizes */
};

/* Sets up the tmp file (directory at most 511 bytes, name at most 503) and starts the timer
 * (without an engine loop the test drives bt_checker_on_timer). */
int bt_init_piece_checker(struct bt_piece_checker* checker, void* data_manager,
                          struct bt_range_switch* range_switch, const u8* piece_hashes,
                          u32 piece_hash_length, const char* directory, const char* file_name);
int bt_uninit_piece_checker(struct bt_piece_checker* checker);

int bt_checker_add_need_check_file(struct bt_piece_checker* checker, u32 file_index);
int bt_checker_erase_need_check_range(struct bt_piece_checker* checker, const struct range* padded);
int bt_checker_get_need_download_range(struct bt_piece_checker* checker, struct range_list* out);
/* Copies data for the tmp file: 15404 unless the range lies in one tmp range. */
int bt_checker_put_data(struct bt_piece_checker* checker, const struct range* padded,
                        const char* data, u32 data_length, u32 buffer_length);
/* Stored data: queues the pieces it completes and runs the checks. */
int bt_checker_recv_range(struct bt_piece_checker* checker, const struct range* padded);
int bt_checker_del_tmp_file(struct bt_piece_checker* checker);
int bt_checker_get_tmp_file_valid_range(struct bt_piece_checker* checker, struct range_list* out);
/* Reads the node's unit (padded) from the tmp file. */
int bt_checker_read_tmp_file(struct bt_piece_checker* checker, struct range_data_buffer* node,
                             pipe_read_data_callback callback, void* user);
/* The 3000 ms tick: starts the next check, or resumes one waiting for the disk. */
void bt_checker_on_timer(struct bt_piece_checker* checker);
/* Test view: 1 while the current check waits for a unit to reach the disk. */
s32 bt_checker_is_waiting(struct bt_piece_checker* checker);
u32 bt_checker_queue_size(struct bt_piece_checker* checker);

#endif
