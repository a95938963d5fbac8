/* The data buffer pool: the buffers into which pipes receive data.
 *
 * Buffers come in size classes of whole data units (unit size U of the range module), from
 * "data_buffer.min_block" to "data_buffer.max_block" units (1 to 5: 16 KiB to 80 KiB). No new
 * buffer is allocated once the pool's allocated bytes (buffers handed out plus buffers cached)
 * reach "data_buffer.max_alloc_buffer_size" (2 MiB); a freed buffer is kept on its class's free
 * list for reuse only while the allocated bytes are below "data_buffer.max_cache_buffer_size"
 * (512 KiB), so the cache never holds more than that. A take that finds the cap reached and
 * nothing cached of its class first gives cached buffers of the other classes back to the heap
 * (the largest first) when that makes room. One pool per process.
 *
 * Threads: engine thread only (no lock). Ownership: a buffer handed out belongs to the caller
 * until it is freed back (with its full length, as the get call gave it); the pool owns cached
 * buffers. Failures leave the caller's pointer and the pool as they were:
 * 6145 a length outside the size classes, 6146 the allocation cap is reached, 1025 no memory.
 * While the pool is down every length is outside the classes, and a free hands the memory
 * straight back to the heap. */
#ifndef DATA_MANAGER_DATA_BUFFER_H
#define DATA_MANAGER_DATA_BUFFER_H

#include "common/ob_define.h"
#include "connect_manager/pipe_interface.h" /* the pool's codes (DATA_BUFFER_ERRORS) */

#define DATA_BUFFER_DEFAULT_MIN_BLOCK 1
#define DATA_BUFFER_DEFAULT_MAX_BLOCK 5
#define DATA_BUFFER_DEFAULT_MAX_CACHE_SIZE 524288
#define DATA_BUFFER_DEFAULT_MAX_ALLOC_SIZE 2097152

/* Reads the four settings (and U from the range module) and creates the pool. */
int dm_data_buffer_init(void);
/* Frees every cached buffer and the class table; the counts return to 0. */
int dm_data_buffer_unint(void);

/* Creates the pool with explicit sizes; 1624 when a class could not hold a link word, when
 * min_block is 0 or above max_block, or when the largest buffer passes 4 GiB; 0 and nothing
 * done when the pool is up. */
int initialize_data_buffer_pool(u32 unit_size, u32 min_block, u32 max_block,
                                u32 max_cache_size, u32 max_alloc_size);
int unintialize_data_buffer_pool(void);

/* length in: the bytes wanted, rounded up to whole units; out: the buffer's full size. */
int dm_get_buffer_from_data_buffer(u32* length, char** buffer);
/* As above, but a take that finds the cap reached allocates all the same (the bytes count as
 * the pool's, so takes stay refused until enough come back). For copies that a full pool must
 * not lose and that are few and short-lived: a BitTorrent task's copies for its tmp file. */
int dm_get_buffer_past_cap(u32* length, char** buffer);
/* length: the buffer's full size. The caller's pointer is cleared. 1624 for a null buffer. */
int dm_free_buffer_to_data_buffer(u32 length, char** buffer);

/* Bytes handed out plus bytes cached. */
u32 dm_data_buffer_allocated_bytes(void);
/* Bytes on the free lists. */
u32 dm_data_buffer_cached_bytes(void);
/* The largest buffer, in units ("data_buffer.max_block"; 0 while the pool is down). */
u32 dm_data_buffer_max_block(void);
/* Units that the allocation cap can hold at once (0 while the pool is down). */
u32 dm_data_buffer_capacity_units(void);
/* A pipe's take of units per receive, cut to what one buffer of the pool can hold (its largest
 * class and its allocation cap): a larger take could never get its buffer. The take as given
 * while the pool is down; at least 1. */
u32 dm_data_buffer_fit_take(u32 units);

/* A pipe that found the pool dry (6146) waits for room: `wake(arg)` is called once, from a loop
 * callback of its own (never inside the free that made the room), after a buffer came back. It
 * answers 0, or 1025 when the wait could not be recorded (the pipe's own retry timer still
 * serves). A second wait for the same arg keeps one entry. The owner of arg withdraws its wait
 * before arg goes away; the pool's teardown forgets every wait. */
int dm_data_buffer_wait_room(void (*wake)(void* arg), void* arg);
void dm_data_buffer_cancel_wait(void* arg);

#endif
