/* Content ids and block checks of a file being downloaded (the file_info record).
 *
 * The file size fixes a block size (256 KiB doubling up to 2 MiB while 512 blocks would not
 * cover the file). Every block's SHA-1 (its BCID) is compared with the hub's hashes when the hub
 * gave them, else computed and kept; the checked-block map and the checked range list record
 * the blocks that passed. A block completed in memory is hashed from the cached buffers; a
 * block whose data left memory first is read back from the temporary file, in reads of up to
 * 1 MiB, up to FI_CHECK_LANES blocks of a file at a time (the check queue). The CID is the SHA-1
 * over the 20480 bytes at offset 0, at size / 3 and at the end (over the whole file up to 61440
 * bytes); the GCID is the SHA-1 over all block hashes once every block is checked. Both are 20
 * bytes, compared byte-wise.
 *
 * Threads: engine thread only. The block reads are asynchronous file-manager reads; the CID
 * reads are synchronous (at most three reads of 20480 bytes, or a file of up to 61440 bytes).
 *
 * Ownership: the record owns its hash table and check buffer; the setters copy what they take.
 * Failures: 1025 (after file result 110 or 111) when the hash table or the check buffer cannot
 * be had; 6147, 6148, 6149 from check_block; 6194 / 6195 from the CID. */
#ifndef DATA_MANAGER_CID_CHECKER_H
#define DATA_MANAGER_CID_CHECKER_H

#include "common/list.h"
#include "common/ob_define.h"
#include "common/range.h"

struct file_info;

#define CID_PART_SIZE 20480u
#define CID_WHOLE_FILE_LIMIT 61440u
#define BLOCK_SIZE_MIN 262144u
#define BLOCK_SIZE_MAX 2097152u
#define BLOCK_COUNT_TARGET 512u
#define CHECK_READ_LENGTH 16384u
#define NO_NEED_CHECK_BLOCKS 3u

/* The block size for a file size (262144 for an unknown size, 0). */
u32 compute_block_size(u64 file_size);

/* Sets the size and derives block size, units per block and block count; clears the hub
 * hashes; sizes the hash table (1025 after file result 110 when it cannot be had); tells the
 * file manager; starts block checks when data is written. */
int file_info_set_filesize(struct file_info* fi, u64 size);
u64 file_info_get_filesize(struct file_info* fi);
s32 file_info_filesize_is_valid(struct file_info* fi);
u32 file_info_get_blocksize(struct file_info* fi);

/* Takes the hub's block size, block count and count x 20 bytes of hashes for a file of size
 * bytes. 1624 (nothing changed) when they do not describe the file: a block size that is 0 or
 * not whole units, or a count other than ceil(size / block size). */
int file_info_set_hub_return_info(struct file_info* fi, u64 size, u32 hub_value, const u8* bcids,
                                  u32 bcid_num, u32 block_size);
int file_info_invalid_bcid(struct file_info* fi);
s32 file_info_bcid_valid(struct file_info* fi);
u32 file_info_get_bcid_num(struct file_info* fi);
u8* file_info_get_bcid_buffer(struct file_info* fi);

int file_info_set_cid(struct file_info* fi, const u8* cid);
int file_info_set_gcid(struct file_info* fi, const u8* gcid);
int file_info_invalid_cid(struct file_info* fi);
int file_info_invalid_gcid(struct file_info* fi);
s32 file_info_cid_is_valid(struct file_info* fi);
s32 file_info_gcid_is_valid(struct file_info* fi);
/* Copy the stored id (20 bytes) and answer 1 when it is valid, else 0. */
s32 file_info_get_shub_cid(struct file_info* fi, u8* out);
s32 file_info_get_shub_gcid(struct file_info* fi, u8* out);

/* The CID from the temporary file: 1 with the id, 0 with *error 6194 or 6195. */
s32 get_file_3_part_cid(struct file_info* fi, u8* out, s32* error);
/* 1 when the stored CID is valid and equals a fresh computation. */
s32 file_info_check_cid(struct file_info* fi, s32* error);
/* The GCID: 1 with the id, 0 when the size is unknown, there are no blocks or one is unchecked. */
s32 get_file_gcid(struct file_info* fi, u8* out);
s32 file_info_check_gcid(struct file_info* fi);
/* Adds to the list the unit ranges that the CID reads. */
int compute_3part_range_list(u64 size, struct range_list* out);

int file_info_set_bcid_enable(struct file_info* fi, s32 enable);
int file_info_set_is_calc_bcid(struct file_info* fi, s32 calc);

/* Adds the range to the checked list and marks every block wholly inside the merged node. */
int file_info_add_check_done_range(struct file_info* fi, const struct range* r);
/* Sets the checked bits of the blocks wholly covered by the units. */
int file_info_sync_bcid_bitmap(struct file_info* fi, u32 first_unit, u32 unit_num);
s32 file_info_block_is_checked(struct file_info* fi, u32 block);
s32 file_info_is_all_checked(struct file_info* fi);
/* Queues every block wholly written and not yet checked and starts the checks; when nothing is
 * queued or under check and everything is received, raises file result 0 (once). TRUE when
 * blocks wait for a check. */
s32 file_info_has_block_need_check(struct file_info* fi);
/* Once per record: clears the checked map and the queue and restarts the checks. */
int file_info_reset_bcid_info(struct file_info* fi);
/* Starts the check of the first queued block when none is running. 1025 (after file result
 * 111, the block queued again) when the check buffer cannot be had. */
int start_check_blocks(struct file_info* fi);
/* Media files only: adds the range to the no-need-check list and answers TRUE while the list
 * holds at most three blocks' worth of units; FALSE (nothing added) for other files. */
s32 file_info_add_no_need_check_range(struct file_info* fi, const struct range* r);

/* The check read size: 16384, at least the unit size. */
u32 get_read_length(void);
/* Raises the read size to the unit size when that is larger (module start). */
int file_info_adjust_max_read_length(void);

/* Hashes block `block` from the cached buffers in buffer_list (sorted, the receiver's) and
 * reports it. 0 verified; 6147 no such block; 6148 the buffers do not cover it; 6149 the
 * hash differs from the hub's (the block's buffers are dropped and the block reported failed).
 * With free_duplicates, cached buffers lying wholly inside units already hashed are dropped. */
int check_block(struct file_info* fi, u32 block, struct list* buffer_list, s32 free_duplicates);

/* The unit range of a block (the last one ends with the file). */
struct range file_info_block_range(struct file_info* fi, u32 block);

/* Reports a block (only while block checking is enabled): verified adds its units to the
 * checked list, failed takes them out of the received and written lists; then the owner's
 * block-check callback. */
int file_info_notify_check(struct file_info* fi, u32 block, s32 ok);

#endif
