/* The file workers: three threads that share one queue of file operations (open, read, write,
 * close), and a fourth for opens that pre-allocate the file to an expected size, so that a long
 * pre-allocation never delays ordinary reads and writes.
 *
 * A pre-allocating open checks the volume's free space first (3173 when it lacks room), refuses a
 * file more than 2 MiB larger than expected (3172), and grows the file in 1 MiB steps, looking
 * for a cancel between steps; an open that is withdrawn before the worker took it is answered at
 * once, and one abandoned in the middle of its growth closes its descriptor. Other file
 * operations, once handed over, run to their end; a cancel or time-out only changes how the loop
 * reports them.
 *
 * Threads: the functions here are for the loop thread (through the device table of
 * asyn_frame.h). Messages stay the loop's; the data buffers named by their parameters stay the
 * poster's. An internal fault ends the failing worker (critical error word). */
#ifndef ASYN_FRAME_FS_REACTOR_H
#define ASYN_FRAME_FS_REACTOR_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"

/* Three workers share the queue of ordinary file operations; pre-allocating opens have their own
 * queue and workers, so that the files of one task (a torrent's, say) are created side by side
 * rather than one after another while the data for them waits. */
enum { FS_WORKER_COUNT = 3, FS_PREALLOC_WORKER_COUNT = 3, FS_WORKER_STACK = 32 * 1024 };

/* Starts the workers; the read ends of the two completion notices come back. */
int init_fs_reactor(s32* fs_complete_wait, s32* prealloc_complete_wait);
int uninit_fs_reactor(void);

int register_fs_event(msg* m);
/* 2148 unless the operation is registered (state 1 or 2). */
int unregister_fs(msg* m, u8 new_state);
/* The pre-allocation worker's answers first, then the others'; *out null when none. */
int get_complete_fs_msg(msg** out);

#endif
