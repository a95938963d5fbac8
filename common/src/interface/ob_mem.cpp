#include "interface/ob_mem.h"

#include <stdlib.h>
#include <sys/mman.h>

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
