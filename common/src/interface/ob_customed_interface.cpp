/*
 * One atomic pointer per override slot, null until set; release stores pair with acquire loads, so
 * whoever sees a pointer also sees the writes before its installation.
 */
#include "interface/ob_customed_interface.h"

#include <atomic>

namespace {
std::atomic<void*> g_custom_fun[CI_SLOT_COUNT];
}

s32 is_available_ci(u32 slot) {
  return slot < CI_SLOT_COUNT && g_custom_fun[slot].load(std::memory_order_acquire) != nullptr;
}

void* ci_ptr(u32 slot) {
  return slot < CI_SLOT_COUNT ? g_custom_fun[slot].load(std::memory_order_acquire) : nullptr;
}

s32 ci_set(u32 slot, void* fn) {
  if (slot >= CI_SLOT_COUNT) return OB_ERR_INVALID_ARGUMENT;
  g_custom_fun[slot].store(fn, std::memory_order_release);
  return SUCCESS;
}
