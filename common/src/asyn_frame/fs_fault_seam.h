/* Test seam of the file workers: chosen file operations fail with a given error, move fewer
 * bytes than asked, or give no answer until the loop has timed them out or cancelled them; and a
 * count and short log of the operations that the workers ran.
 *
 * A rule names an operation code (520 open, 521 read, 522 write, 523 close, 524 sync), lets `skip`
 * matching operations pass and then strikes the next `count` of them. Rules are kept in the
 * order they were added; an operation is struck by the first rule that takes it.
 *
 * Threads: the test calls fs_fault_add, fs_fault_reset and the readers from any thread; the file
 * workers call fs_fault_before_op before each operation. Everything here is guarded by one lock
 * (the worker's fast path without rules is one atomic read and a counter). Engine code never
 * sets rules. Nothing here owns a message: the worker answers it as usual. */
#ifndef ASYN_FRAME_FS_FAULT_SEAM_H
#define ASYN_FRAME_FS_FAULT_SEAM_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"

enum fs_fault_kind {
  FS_FAULT_ERROR = 1, /* the operation is not run and answers `err` (an open gives no file) */
  FS_FAULT_SHORT = 2, /* a read or write moves half its length (at least one byte less) */
  FS_FAULT_HANG = 3,  /* no answer until the message is timed out or cancelled, or a reset */
  FS_FAULT_HOLD = 4   /* waits for fs_fault_release (or a cancel, time-out or reset), then runs */
};

/* Adds a rule (see above); err is the answer of FS_FAULT_ERROR and FS_FAULT_HANG. */
void fs_fault_add(u16 op, u32 skip, u32 count, int kind, int err);
/* Lets every held operation run. */
void fs_fault_release(void);
/* Operations waiting in FS_FAULT_HOLD or FS_FAULT_HANG right now. */
u32 fs_fault_waiting(void);
/* Removes every rule, releases operations held by FS_FAULT_HANG and clears counts and log. */
void fs_fault_reset(void);

/* Operations of the code that reached the workers since the last reset (struck ones too). */
u32 fs_fault_op_count(u16 op);

/* The log of write operations since the last reset, at most FS_FAULT_LOG_SIZE (the first ones). */
enum { FS_FAULT_LOG_SIZE = 1024 };
struct fs_fault_write {
  u64 offset;
  u32 length;
  u32 struck; /* 1 when a rule took it */
};
/* Copies up to max entries into out and answers the number of entries logged. */
u32 fs_fault_writes(fs_fault_write* out, u32 max);

/* A power-loss model. While tracking, the seam remembers for every file (by device and inode)
 * the byte extents that the workers wrote since that file's last successful sync (524) began.
 * A power cut strikes every later write and sync with EIO (5) and returns once no file
 * operation is running, so that the files on disk stand still: a test copies them and wipes
 * the extents that the cut would have taken away. fs_fault_reset ends tracking and the cut. */
void fs_fault_track_unsynced(int on); /* on clears what was remembered */
void fs_fault_power_cut(void);
struct fs_fault_extent {
  u64 offset;
  u64 length;
};
/* The unsynced extents of the file at path, in the order written (they may overlap); copies up
 * to max into out and answers their number (0 when the path cannot be stat'ed). */
u32 fs_fault_unsynced(const char* path, fs_fault_extent* out, u32 max);

/* File worker, before running a message: 1 when the seam has dealt with the operation (*result
 * holds its answer, which the worker gives as if the operation had run), 0 to run it normally.
 * fs_fault_after_op follows every before_op, with the answer, once the operation is over. */
int fs_fault_before_op(msg* m, int* result);
void fs_fault_after_op(msg* m, int result);

#endif
