/* Memory straight from the operating system, for the library's allocator pools.
 *
 * Any thread may call these. A block belongs to the caller until it is handed back with the
 * matching free function and the size it was taken with. A failure leaves *out untouched. */
#ifndef OB_MEM_H
#define OB_MEM_H

#include "common/ob_define.h"

/* Anonymous private read-write pages (zero-filled); 1025 when the mapping fails, 1624 for a
 * null out-pointer or size 0. */
s32 ob_get_mem_from_os(u32 size, void** out);
s32 ob_free_mem_to_os(void* block, u32 size);
/* A heap block; 1025 when none is left, 1624 for a null out-pointer or size 0. */
s32 ob_get_extent_mem_from_os(u32 size, void** out);
s32 ob_free_extent_mem_to_os(void* block, u32 size);

/* The library's block allocator (ob_malloc / ob_free, common/mempool.h) lies above the platform
 * layer: it hands its pair in here at its start (default_mpool_init) and takes it back at its
 * stop. ob_block_alloc and ob_block_free go to it, or, while none is set, to the heap, whose
 * blocks are the allocator's own kind: a block from either is one ob_free takes back. The
 * platform's calls that hand out blocks for the caller to ob_free take them here. Any thread;
 * ob_block_alloc's answers are ob_malloc's (*out null for size 0 or a failure; 1025 when none). */
typedef s32 (*ob_block_alloc_func)(u32 size, void** out);
typedef s32 (*ob_block_free_func)(void* block);
void ob_set_block_allocator(ob_block_alloc_func alloc, ob_block_free_func release);
s32 ob_block_alloc(u32 size, void** out);
s32 ob_block_free(void* block);

#endif
