/*
 * Hands out memory from three sources: anonymous mappings, the C heap, and an installable pair of
 * block functions that falls back to the heap while none is set. Each source has its own free
 * function, and blocks must not cross between the mapping and heap pairs, since one ends in munmap
 * and the other in free. The installed pair is shared by all threads through two atomics.
 */
#include "interface/ob_mem.h"

#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>

#include "interface/ob_customed_interface.h"

s32 ob_get_mem_from_os(u32 size, void** out) {
  OB_CI_OVERRIDE(CI_MEM_GET, s32 (*)(u32, void**), size, out);
  if (out == nullptr || size == 0) return OB_ERR_INVALID_ARGUMENT;
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return OB_ERR_NO_MEMORY;
  *out = block;
  return SUCCESS;
}

s32 ob_free_mem_to_os(void* block, u32 size) {
  OB_CI_OVERRIDE(CI_MEM_FREE, s32 (*)(void*, u32), block, size);
  if (block == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return munmap(block, size) == 0 ? SUCCESS : -1;
}

s32 ob_get_extent_mem_from_os(u32 size, void** out) {
  if (out == nullptr || size == 0) return OB_ERR_INVALID_ARGUMENT;
  void* block = malloc(size);
  if (block == nullptr) return OB_ERR_NO_MEMORY;
  *out = block;
  return SUCCESS;
}

s32 ob_free_extent_mem_to_os(void* block, u32 /*size*/) {
  free(block);
  return SUCCESS;
}

namespace {

std::atomic<ob_block_alloc_func> g_block_alloc{nullptr};
std::atomic<ob_block_free_func> g_block_free{nullptr};

}  // namespace

// The release stores pair with the acquire loads below: a thread that sees a pointer also sees
// what the installing thread wrote before storing it.
void ob_set_block_allocator(ob_block_alloc_func alloc, ob_block_free_func release) {
  g_block_alloc.store(alloc, std::memory_order_release);
  g_block_free.store(release, std::memory_order_release);
}

s32 ob_block_alloc(u32 size, void** out) {
  if (ob_block_alloc_func alloc = g_block_alloc.load(std::memory_order_acquire)) return alloc(size, out);
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // Size 0 succeeds with a null block, which ob_block_free can take back because free ignores
  // null.
  if (size == 0) return SUCCESS;
  *out = malloc(size);
  return *out != nullptr ? SUCCESS : OB_ERR_NO_MEMORY;
}

s32 ob_block_free(void* block) {
  if (ob_block_free_func release = g_block_free.load(std::memory_order_acquire)) return release(block);
  free(block);
  return SUCCESS;
}
