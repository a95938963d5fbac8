/* Process-wide allocation (ob_malloc / ob_free) and fixed-size item pools (slabs).
 *
 * ob_malloc and ob_free may be called from any thread; they serialise on the allocator lock.
 * A slab hands out items of one size; its items come one at a time from the heap, without the
 * allocator lock, so any thread may take and return items of any slab. The caller owns every
 * block and item it takes and must give each back to where it came from (a block to ob_free,
 * an item to mpool_free_slip of the same slab). A failed call leaves *out null and allocates
 * nothing.
 *
 * ko_os_init creates the allocator lock first (default_mpool_init) and the container slabs
 * after it (queue, list, set, map, cross-link); ko_os_uninit tears them down in reverse. */
#ifndef MEMPOOL_H
#define MEMPOOL_H

#include <atomic>

#include "common/ob_define.h"

/* The record of a pool of fixed-size items. */
struct slab {
  u32 _item_size;
  u32 _reserved[2]; /* always 0 */
  std::atomic<s32> _items_out; /* items taken and not yet returned (for leak checks) */
};

s32 default_mpool_init(void);
s32 default_mpool_uninit(void);

/* *out = null, then for a size other than 0 one heap block of that size; 1025 when none. */
s32 ob_malloc(u32 size, void** out);
/* Returns a block from ob_malloc (null is ignored); 0. */
s32 ob_free(void* block);

/* A slab of items of item_size bytes. The count and the third argument are nominal only: no
 * memory is reserved in advance. 1025 when the record cannot be allocated. */
s32 mpool_create_slab(u32 item_size, u32 count, u32 unused, slab** out);
/* One item (not cleared); 1025 when none, or when the slab is null (its module was not
 * started). */
s32 mpool_get_slip(slab* pool, void** out);
/* Returns an item taken from this slab; null is ignored; 0. */
s32 mpool_free_slip(slab* pool, void* item);
/* Frees the slab record; items still out stay valid until freed with the heap. 0. */
s32 mpool_destory_slab(slab* pool);
/* Items of the slab taken and not yet returned; 0 for a null slab. */
s32 mpool_slab_items_out(const slab* pool);

/* For the allocator init and uninit functions of the modules: creates the slab in *slot unless
 * one is there (0 then), and destroys the slab in *slot and clears it (nothing when empty). */
s32 mpool_create_slab_once(slab** slot, u32 item_size, u32 count);
s32 mpool_destroy_slab_once(slab** slot);

/* Test seam: the next successes_before_failure allocations (ob_malloc, slab records and slab
 * items) succeed and every one after them answers 1025; a negative value turns it off. */
void mpool_test_fail_allocations(s32 successes_before_failure);

/* The cross-link slab (records of five words; nothing allocates from it yet). Init does
 * nothing and answers 0 when the slab exists; uninit does nothing when there is none. */
s32 crosslink_alloctor_init(void);
s32 crosslink_alloctor_uninit(void);

#endif
