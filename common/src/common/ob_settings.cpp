/*
 * Keeps key and value texts in one vector that gets and sets search linearly under one lock. The
 * integer and boolean calls only convert to and from decimal text and pass through the string
 * calls, so locking and insertion live in one place. A read of an absent key inserts the caller's
 * default, so reads modify the store too.
 */
#include "common/ob_settings.h"

#include <atomic>
#include <new>
#include <vector>

#include "common/ob_string.h"
#include "common/ob_utility.h"
#include "interface/ob_task.h"

namespace {

struct settings_item {
  char key[SETTINGS_ITEM_SIZE];
  char value[SETTINGS_ITEM_SIZE];
};

/* The store: items in insertion order under one lock. */
struct settings_store {
  // Read without the lock, since the lock exists only while this is true.
  std::atomic<bool> up{false};
  ob_task_lock_t lock;
  std::vector<settings_item> items;
};

settings_store g_store;

/* Cuts the text to 255 characters into out, optionally trimmed. */
void copy_item_text(char* out, const char* text, bool trim) {
  // ob_strncpy adds no terminator once 255 characters are copied, hence the explicit one. Cutting
  // precedes trimming: 10 spaces and 250 letters become 10 spaces and 245 letters, then 245
  // letters.
  ob_strncpy(out, text, SETTINGS_ITEM_SIZE - 1);
  out[SETTINGS_ITEM_SIZE - 1] = '\0';
  if (trim) {
    ob_trim_prefix_lws(out);
    ob_trim_postfix_lws(out);
  }
}

// The pointer leads into the vector, so it is valid only until the next insertion and only while
// the lock is held.
settings_item* find_item(const char* key) {
  for (settings_item& item : g_store.items)
    if (ob_strcmp(item.key, key) == 0) return &item;
  return nullptr;
}

int insert_item(const char* key, const char* value) {
  try {
    // The vector grows before any text is copied, so a failed allocation leaves nothing to undo.
    g_store.items.emplace_back();
  } catch (const std::bad_alloc&) {
    return OB_ERR_NO_MEMORY;
  }
  settings_item& item = g_store.items.back();
  copy_item_text(item.key, key, true);
  copy_item_text(item.value, value, true);
  return SUCCESS;
}

/* Holds the store's lock for one call; answers whether the store is up. */
class store_guard {
 public:
  // The flag is read once and remembered, so the destructor unlocks exactly when the constructor
  // locked.
  store_guard() : locked_(g_store.up.load()) {
    if (locked_) ob_task_lock(&g_store.lock);
  }
  ~store_guard() {
    if (locked_) ob_task_unlock(&g_store.lock);
  }
  store_guard(const store_guard&) = delete;
  store_guard& operator=(const store_guard&) = delete;
  bool up() const { return locked_; }

 private:
  bool locked_;
};

}  // namespace

int settings_initialize(void) {
  if (g_store.up) return SUCCESS;
  int ret = ob_init_task_lock(&g_store.lock);
  if (ret != SUCCESS) return ret;
  g_store.items.clear();
  // Raised last, so that no call reaches for the lock before it exists.
  g_store.up = true;
  return SUCCESS;
}

int settings_uninitialize(void) {
  if (!g_store.up) return SUCCESS;
  g_store.up = false;
  // Swapping with an empty vector releases the storage; clear() would keep the capacity.
  std::vector<settings_item>().swap(g_store.items);
  ob_uninit_task_lock(&g_store.lock);
  return SUCCESS;
}

int settings_get_str_item(const char* key, char* text) {
  if (key == nullptr) return SETTINGS_NULL_KEY;
  if (text == nullptr) return SETTINGS_NULL_VALUE;
  store_guard guard;
  if (!guard.up()) return SETTINGS_NOT_INITIALIZED;
  if (const settings_item* item = find_item(key)) {
    ob_snprintf(text, SETTINGS_ITEM_SIZE, "%s", item->value);
    return SUCCESS;
  }
  // Only the stored copy is trimmed: a default of " a " is stored as "a" while the caller's buffer
  // keeps " a ".
  return insert_item(key, text);
}

int settings_get_int_item(const char* key, u32* value) {
  if (value == nullptr) return SETTINGS_NULL_VALUE;
  char text[SETTINGS_ITEM_SIZE];
  // The value passes through a signed number: 4294967295 is stored as "-1", and the cast after
  // ob_atoi makes a negative result unsigned again. On an error *value is left alone.
  ob_snprintf(text, sizeof text, "%d", static_cast<s32>(*value));
  int ret = settings_get_str_item(key, text);
  if (ret == SUCCESS) *value = static_cast<u32>(ob_atoi(text));
  return ret;
}

int settings_get_bool_item(const char* key, s32* value) {
  if (value == nullptr) return SETTINGS_NULL_VALUE;
  char text[SETTINGS_ITEM_SIZE];
  ob_snprintf(text, sizeof text, "%d", *value != 0 ? 1 : 0);
  int ret = settings_get_str_item(key, text);
  if (ret == SUCCESS) *value = ob_atoi(text) != 0 ? 1 : 0;
  return ret;
}

int settings_set_str_item(const char* key, const char* value) {
  if (key == nullptr) return SETTINGS_NULL_KEY;
  if (value == nullptr) return SETTINGS_NULL_VALUE;
  store_guard guard;
  if (!guard.up()) return SETTINGS_NOT_INITIALIZED;
  if (settings_item* item = find_item(key)) {
    copy_item_text(item->value, value, false);
    return SUCCESS;
  }
  return insert_item(key, value);
}

int settings_set_int_item(const char* key, s32 value) {
  // Enough for the longest text, "-2147483648", which takes 11 characters and the NUL.
  char text[16];
  ob_snprintf(text, sizeof text, "%d", value);
  return settings_set_str_item(key, text);
}

int settings_set_bool_item(const char* key, s32 flag) {
  return settings_set_str_item(key, flag != 0 ? "1" : "0");
}
