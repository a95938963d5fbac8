/*
 * Keeps the process-wide version text under a mutex and the partner id in a separate atomic, and
 * hands both out as text written to the caller's buffer.
 */
#include "common/ob_version.h"

#include <atomic>
#include <mutex>

#include "common/ob_string.h"

namespace {
std::mutex g_version_lock;
char g_version[OB_VERSION_SIZE];
std::atomic<s32> g_partner_id{0};
}  // namespace

int set_ko_version(const char* suffix) {
  if (suffix == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_version_lock);
  ob_snprintf(g_version, sizeof g_version, "%s_%s", OB_BASE_VERSION, suffix);
  return SUCCESS;
}

int get_version(char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return OB_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_version_lock);
  // An empty g_version means set_ko_version has not stored a text yet, so the base version is
  // answered.
  ob_snprintf(buffer, size, "%s", g_version[0] != '\0' ? g_version : OB_BASE_VERSION);
  return SUCCESS;
}

s32 get_product_flag(void) { return OB_PRODUCT_FLAG; }

s32 get_product_id(void) { return OB_PRODUCT_ID; }

int set_partner_id(s32 partner_id) {
  // Relaxed order is enough because the id is a lone number that publishes no other data.
  g_partner_id.store(partner_id, std::memory_order_relaxed);
  return SUCCESS;
}

int get_partner_id(char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return OB_ERR_INVALID_ARGUMENT;
  ob_snprintf(buffer, size, "%d", g_partner_id.load(std::memory_order_relaxed));
  return SUCCESS;
}
