/* Helpers shared by the file-information sources (file_info*.cpp, cid_checker.cpp). Engine
 * thread only. */
#ifndef DATA_MANAGER_FILE_INFO_INTERNAL_H
#define DATA_MANAGER_FILE_INFO_INTERNAL_H

#include "data_manager/file_info.h"

/* Units of the whole file (0 while the size is unknown). */
u32 fi_total_units(const struct file_info* fi);
/* {0, total units}. */
struct range fi_file_range(const struct file_info* fi);
/* Raises the owner's file result. */
void fi_notify_file_result(struct file_info* fi, s32 result);
/* Empties the checked list and the checked map together (they always move together). */
void fi_clear_checked(struct file_info* fi);
/* Clears the checked bits of the blocks that r touches. */
void fi_clear_checked_bits(struct file_info* fi, const struct range* r);
/* Empties the check queue and abandons the blocks under check (a read still in flight is
 * discarded when it completes). */
void fi_abandon_checks(struct file_info* fi);
/* Inserts a block into the check queue (ascending, once). */
int fi_queue_block(struct file_info* fi, u32 block);
/* Queues the blocks touched by r that are wholly written and not checked. */
void fi_queue_written_blocks(struct file_info* fi, const struct range* r);
/* file_info_has_block_need_check after a write whose own blocks were just asked: the whole-file
 * pass is skipped while nothing else has changed since the last one (_written_scan_clean). */
s32 fi_need_check_after_write(struct file_info* fi);
/* Something other than a write may have left a wholly written block unqueued: the next pass
 * covers the whole file. */
inline void fi_written_scan_due(struct file_info* fi) { fi->_written_scan_clean = 0; }
/* Block hashes from memory on a file worker (file_info_hash.cpp). Takes the flush's buffers
 * (the list is left empty): they are hashed where they continue their blocks, then written. */
void fi_hash_then_write(struct file_info* fi, struct list* buffers);
/* Blocks touched by r whose units are now all cached are hashed whole, their buffers out of the
 * cache meanwhile; the verdict follows on a later turn of the loop. */
void fi_hash_completed_blocks(struct file_info* fi, const struct range* r);
/* A hash job is on a file worker (the close waits for it). */
bool fi_hash_running(struct file_info* fi);
/* A hash job runs or waits for its turn. */
bool fi_hash_busy(struct file_info* fi);
/* Jobs not yet started go to the file unhashed (at close). */
void fi_hash_flush_queue(struct file_info* fi);
/* Forgets every partly hashed block; a running job's results are ignored. */
void fi_hash_forget(struct file_info* fi);
void fi_hash_free(struct file_info* fi);
/* Hands buffers to the file manager, or keeps them waiting for the file to be created. */
int fi_write_or_wait(struct file_info* fi, struct list* buffers);
/* The rest of the close once no hash job runs: the cache of a small file is written, then the
 * file manager closes (synced unless the download is complete). */
int fi_close_rest(struct file_info* fi);
/* Frees the check buffers unless a read still holds one; one whose hash is still on a file
 * worker is let go of (the job frees it when it comes back). */
void fi_free_check_buffer(struct file_info* fi);
/* A block is under check, or a check's read or hash is in flight. */
bool fi_check_under_way(const struct file_info* fi);
bool fi_block_under_check(const struct file_info* fi, u32 block);
/* The record is going: every check ends and its buffer goes (nothing may still read into it). */
void fi_end_checks(struct file_info* fi);
/* The hash table: sized for count blocks, zeroed. 1025 when it cannot be had (old one kept). */
int fi_alloc_bcid_table(struct file_info* fi, u32 count);
void fi_free_bcid_table(struct file_info* fi);
/* Frees the image that a save waiting for its sync holds. */
void fi_drop_save_image(struct file_info* fi);

#endif
