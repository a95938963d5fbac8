/*
 * Hands out memory on two paths: ob_malloc and ob_free use the C heap under one lock, while slab
 * items come from the interface layer's extent calls. A slab record holds just the item size and a
 * count of items out, not a list of them. Both paths consult one failure countdown.
 * default_mpool_init registers the ob_malloc pair as the interface layer's block allocator.
 */
#include "common/mempool.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include "interface/ob_mem.h"

namespace {

// The allocator lock. The heap is thread-safe on its own; the lock keeps ob_malloc and ob_free
// one at a time as callers expect (and gives one place to count or trace blocks).
std::mutex g_allocator_lock;

constexpr u32 kCrosslinkItemSize = 5 * sizeof(void*);
constexpr u32 kCrosslinkCount = 128;
slab* g_crosslink_slab = nullptr;

// Test seam: allocations left before every further one fails; -1 when off.
std::atomic<s32> g_allocations_left{-1};

bool injected_failure() {
  s32 left = g_allocations_left.load(std::memory_order_relaxed);
  // A failed exchange reloads left, so two threads never use up the same remaining success. With 1
  // left, this call stores 0 and succeeds, and the next one fails.
  while (left > 0 &&
         !g_allocations_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left == 0;
}

}  // namespace

void mpool_test_fail_allocations(s32 successes_before_failure) {
  g_allocations_left.store(successes_before_failure < 0 ? -1 : successes_before_failure,
                           std::memory_order_relaxed);
}

s32 default_mpool_init(void) {
  ob_set_block_allocator(ob_malloc, ob_free);
  return SUCCESS;
}

s32 default_mpool_uninit(void) {
  ob_set_block_allocator(nullptr, nullptr);
  return SUCCESS;
}

s32 ob_malloc(u32 size, void** out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> guard(g_allocator_lock);
  *out = nullptr;
  // A zero-size request succeeds with a null block and does not use up the failure countdown.
  if (size == 0) return SUCCESS;
  if (injected_failure()) return OB_ERR_NO_MEMORY;
  *out = std::malloc(size);
  return *out != nullptr ? SUCCESS : OB_ERR_NO_MEMORY;
}

s32 ob_free(void* block) {
  std::lock_guard<std::mutex> guard(g_allocator_lock);
  std::free(block);
  return SUCCESS;
}

s32 mpool_create_slab(u32 item_size, u32 /*count*/, u32 /*unused*/, slab** out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (injected_failure()) return OB_ERR_NO_MEMORY;
  slab* pool = new (std::nothrow) slab;
  if (pool == nullptr) return OB_ERR_NO_MEMORY;
  pool->_item_size = item_size;
  pool->_reserved[0] = pool->_reserved[1] = 0;
  pool->_items_out.store(0, std::memory_order_relaxed);
  *out = pool;
  return SUCCESS;
}

s32 mpool_get_slip(slab* pool, void** out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (pool == nullptr || injected_failure()) return OB_ERR_NO_MEMORY;
  void* item = nullptr;
  s32 ret = ob_get_extent_mem_from_os(pool->_item_size != 0 ? pool->_item_size : 1, &item);
  if (ret != SUCCESS) return ret;
  // Counted only once the item exists, so a failed call leaves the balance unchanged. Relaxed
  // order is enough because no other data is published through the counter.
  pool->_items_out.fetch_add(1, std::memory_order_relaxed);
  *out = item;
  return SUCCESS;
}

s32 mpool_free_slip(slab* pool, void* item) {
  // Returning before the decrement keeps a null item from upsetting the count.
  if (item == nullptr) return SUCCESS;
  ob_free_extent_mem_to_os(item, pool != nullptr ? pool->_item_size : 0);
  if (pool != nullptr) pool->_items_out.fetch_sub(1, std::memory_order_relaxed);
  return SUCCESS;
}

s32 mpool_destory_slab(slab* pool) {
  delete pool;
  return SUCCESS;
}

s32 mpool_slab_items_out(const slab* pool) {
  return pool != nullptr ? pool->_items_out.load(std::memory_order_relaxed) : 0;
}

s32 mpool_create_slab_once(slab** slot, u32 item_size, u32 count) {
  // The slot is tested and filled without a lock, so calls for the same slot must not overlap.
  if (*slot != nullptr) return SUCCESS;
  return mpool_create_slab(item_size, count, 0, slot);
}

s32 mpool_destroy_slab_once(slab** slot) {
  if (*slot == nullptr) return SUCCESS;
  // Clearing the slot afterwards makes later mpool_get_slip calls answer 1025 instead of reading a
  // deleted record, and lets a new init create the slab again.
  mpool_destory_slab(*slot);
  *slot = nullptr;
  return SUCCESS;
}

s32 crosslink_alloctor_init(void) {
  return mpool_create_slab_once(&g_crosslink_slab, kCrosslinkItemSize, kCrosslinkCount);
}

s32 crosslink_alloctor_uninit(void) { return mpool_destroy_slab_once(&g_crosslink_slab); }
