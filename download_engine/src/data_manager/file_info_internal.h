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
/* Empties the check queue and abandons the block under check (a read still in flight is
 * discarded when it completes). */
void fi_abandon_checks(struct file_info* fi);
/* Inserts a block into the check queue (ascending, once). */
int fi_queue_block(struct file_info* fi, u32 block);
/* Queues the blocks touched by r that are wholly written and not checked. */
void fi_queue_written_blocks(struct file_info* fi, const struct range* r);
/* Feeds the in-order hash with data just accepted for r (data_length bytes). */
void fi_hash_in_order(struct file_info* fi, const struct range* r, const char* data, u32 data_length);
/* Forgets the in-order hash. */
void fi_drop_in_order_hash(struct file_info* fi);
/* Hashes from memory every block touched by r whose units are all cached. */
void fi_check_blocks_in_memory(struct file_info* fi, const struct range* r);
/* Frees the check buffer unless a read still holds it. */
void fi_free_check_buffer(struct file_info* fi);
/* The hash table: sized for count blocks, zeroed. 1025 when it cannot be had (old one kept). */
int fi_alloc_bcid_table(struct file_info* fi, u32 count);
void fi_free_bcid_table(struct file_info* fi);
/* Frees the image that a save waiting for its sync holds. */
void fi_drop_save_image(struct file_info* fi);

#endif
