/*
 * Holds settings as text pairs in one in-memory list and mirrors that list to a text file.
 * Initialising fills the list from the file and turns saving on; until then reads and changes
 * still work on memory, but save_locked returns 0 without writing, and initialising drops what
 * they added. The string calls check their pointers, take g_lock and end in save_locked when they
 * add or change an item. The integer and boolean calls only convert text and pass it to the string
 * calls, so they take no lock themselves.
 */
#include "kom/settings/em_settings.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/ob_string.h"
#include "common/ob_utility.h"
#include "interface/ob_fs.h"
#include "kom/em_common/em_common.h"
#include "kom/em_common/kom_define.h"

namespace {

constexpr u32 kMaxText = EM_SETTINGS_ITEM_SIZE - 1;
constexpr u32 kReadPiece = 511;
constexpr u32 kWriteBuffer = 2048;
/* A line longer than this is not a setting of this store and is skipped to its line feed. */
constexpr u32 kMaxLine = 1023;

struct item {
  char key[EM_SETTINGS_ITEM_SIZE];
  char value[EM_SETTINGS_ITEM_SIZE];
};

// Guards the three variables below. It is not recursive, so code that holds it must use the
// helpers here and not the public calls.
std::mutex g_lock;
std::vector<item> g_items;
bool g_initialised = false;
bool g_save_enabled = false;

/* Copies at most 255 characters of text (n of them when n is smaller). */
void copy_text(char* out, const char* text, u32 n) {
  if (n > kMaxText) n = kMaxText;
  u32 i = 0;
  for (; i < n && text[i] != '\0'; ++i) out[i] = text[i];
  out[i] = '\0';
}

void trim(char* text) {
  ob_trim_prefix_lws(text);
  ob_trim_postfix_lws(text);
}

// Cuts before trimming: a value of 10 spaces and 250 letters is cut to 255 characters, then
// trimmed to 245 letters.
item make_item(const char* key, u32 key_len, const char* value, u32 value_len) {
  item it;
  copy_text(it.key, key, key_len);
  copy_text(it.value, value, value_len);
  trim(it.key);
  trim(it.value);
  return it;
}

// The first match wins, so of two file lines with one key the earlier answers, though both are
// written back. The pointer holds only until g_items next grows or is cleared.
item* find(const char* key) {
  for (item& it : g_items)
    if (std::strcmp(it.key, key) == 0) return &it;
  return nullptr;
}

int append(const item& it) {
  try {
    g_items.push_back(it);
  } catch (const std::bad_alloc&) {
    return OB_ERR_NO_MEMORY;
  }
  return 0;
}

int joined_path(const char* name, char* out, u32 size) {
  const char* dir = em_get_system_path();
  if (dir[0] == '\0') return KOM_ERR_BAD_PATH;
  ob_snprintf(out, size, "%s/%s", dir, name);
  return out[0] == '\0' ? EM_SETTINGS_ERR_EMPTY_PATH : 0;
}

/* Writes every item into the temporary file, then renames it over the store's file. */
int save_locked() {
  if (!g_save_enabled) return 0;
  // Returns before any file is opened, so an empty list does not replace an existing file.
  if (g_items.empty()) return EM_SETTINGS_ERR_NOTHING_TO_SAVE;
  char path[OB_MAX_PATH];
  char tmp[OB_MAX_PATH];
  int ret = joined_path(EM_SETTINGS_FILE_NAME, path, sizeof path);
  if (ret != 0) return ret;
  ret = joined_path(EM_SETTINGS_FILE_NAME ".tmp", tmp, sizeof tmp);
  if (ret != 0) return ret;
  if (ob_file_exist(tmp)) ob_delete_file(tmp);
  ob_file file = OB_INVALID_FILE;
  ret = ob_open_ex(tmp, OB_OPEN_RDWR_CREATE, &file);
  if (ret != 0) return ret;
  char buffer[kWriteBuffer];
  u32 used = 0;
  // Room for the longest line: 255 + 1 + 255 + 1 characters and the terminator make 513 of these
  // 514 bytes.
  char line[2 * EM_SETTINGS_ITEM_SIZE + 2];
  for (const item& it : g_items) {
    ob_snprintf(line, sizeof line, "%s=%s\n", it.key, it.value);
    ret = ob_write_save_to_buffer(file, buffer, sizeof buffer, &used, line, ob_strlen(line));
    if (ret != 0) break;
  }
  // Writes what is still pending in the buffer after the last item.
  if (ret == 0 && used > 0) {
    u32 count = 0;
    ret = ob_write(file, buffer, used, &count);
    // A short count without an error must fail too, or the rename would put a truncated file in
    // place.
    if (ret == 0 && count != used) ret = KOM_ERR_SHORT_WRITE;
  }
  ob_close_ex(file);
  if (ret == 0) ret = ob_rename_replace_file(tmp, path);
  if (ret != 0) ob_delete_file(tmp);
  return ret;
}

/* One complete line without its line feed. */
int parse_line(const char* text, u32 length) {
  if (std::memchr(text, '\0', length)) return 0;
  const char* eq = static_cast<const char*>(std::memchr(text, '=', length));
  if (!eq) return 0;
  // For "a=b=c" key_len is 1 and the value length 5 - 1 - 1 = 3, which gives "b=c".
  const u32 key_len = static_cast<u32>(eq - text);
  item it = make_item(text, key_len, eq + 1, length - key_len - 1);
  return append(it);
}

int load_locked() {
  char path[OB_MAX_PATH];
  int ret = joined_path(EM_SETTINGS_FILE_NAME, path, sizeof path);
  if (ret != 0) return ret;
  ob_file file = OB_INVALID_FILE;
  ret = ob_open_ex(path, OB_OPEN_RDONLY, &file);
  if (ret != 0) return ret;
  char line[kMaxLine + 1];
  // line_len and overlong live outside the read loop because a line may span several 511-byte
  // pieces.
  u32 line_len = 0;
  bool overlong = false;
  char piece[kReadPiece];
  for (;;) {
    u32 count = 0;
    ret = ob_read(file, piece, sizeof piece, &count);
    if (ret != 0 || count == 0) break;
    for (u32 i = 0; i < count && ret == 0; ++i) {
      if (piece[i] == '\n') {
        if (!overlong) ret = parse_line(line, line_len);
        line_len = 0;
        overlong = false;
      } else if (line_len < kMaxLine) {
        line[line_len++] = piece[i];
      } else {
        overlong = true;
      }
    }
    // Leaves before the next ob_read can overwrite the error from parse_line.
    if (ret != 0) break;
  }
  ob_close_ex(file);
  return ret;
}

}  // namespace

int em_settings_initialize(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_initialised) return 0;
  g_items.clear();
  g_initialised = true;
  g_save_enabled = true;
  load_locked(); /* a missing or unreadable file leaves the store as far as it was read */
  return 0;
}

int em_settings_uninitialize(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_initialised) return 0;
  // Must come before the clear, since save_locked refuses an empty list.
  save_locked();
  g_items.clear();
  g_items.shrink_to_fit();
  g_initialised = false;
  g_save_enabled = false;
  return 0;
}

int em_settings_get_str_item(const char* key, char* buffer) {
  if (!key) return EM_SETTINGS_ERR_NULL_KEY;
  if (!buffer) return EM_SETTINGS_ERR_NULL_VALUE;
  std::lock_guard<std::mutex> hold(g_lock);
  if (const item* it = find(key)) {
    copy_text(buffer, it->value, kMaxText);
    return 0;
  }
  // A missing key leaves the buffer as the caller filled it; later reads get the stored copy, cut
  // and trimmed.
  int ret = append(make_item(key, ob_strlen(key), buffer, ob_strlen(buffer)));
  if (ret != 0) return ret;
  return save_locked();
}

int em_settings_set_str_item(const char* key, const char* value) {
  if (!key) return EM_SETTINGS_ERR_NULL_KEY;
  if (!value) return EM_SETTINGS_ERR_NULL_VALUE;
  std::lock_guard<std::mutex> hold(g_lock);
  if (item* it = find(key)) {
    copy_text(it->value, value, kMaxText);
  } else {
    int ret = append(make_item(key, ob_strlen(key), value, ob_strlen(value)));
    if (ret != 0) return ret;
  }
  return save_locked();
}

int em_settings_get_int_item(const char* key, s32* value) {
  if (!value) return EM_SETTINGS_ERR_NULL_VALUE;
  char text[EM_SETTINGS_ITEM_SIZE];
  ob_snprintf(text, sizeof text, "%d", *value);
  int ret = em_settings_get_str_item(key, text);
  // After a failed save the text still holds a usable value, so only a null key skips the
  // conversion. With default 8 and "20" stored, the text goes from "8" to "20" and *value becomes
  // 20.
  if (ret != EM_SETTINGS_ERR_NULL_KEY) *value = ob_atoi(text);
  return ret;
}

int em_settings_set_int_item(const char* key, s32 value) {
  char text[EM_SETTINGS_ITEM_SIZE];
  ob_snprintf(text, sizeof text, "%d", value);
  return em_settings_set_str_item(key, text);
}

int em_settings_get_bool_item(const char* key, s32* flag) {
  if (!flag) return EM_SETTINGS_ERR_NULL_VALUE;
  // Reduced to 0 or 1 first, so a default of 5 is stored as "1".
  s32 value = *flag != 0 ? 1 : 0;
  int ret = em_settings_get_int_item(key, &value);
  if (ret != EM_SETTINGS_ERR_NULL_KEY) *flag = value != 0 ? 1 : 0;
  return ret;
}

int em_settings_set_bool_item(const char* key, s32 flag) {
  return em_settings_set_str_item(key, flag != 0 ? "1" : "0");
}

int em_settings_config_save(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  return save_locked();
}
