// The file manager's module, settings and records, the helpers both variants share, and the
// interface functions, which dispatch on the record's variant.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "asyn_frame/device.h"
#include "common/mempool.h"
#include "common/ob_settings.h"
#include "data_manager/data_buffer.h"
#include "data_manager/file_manager_internal.h"
#include "interface/ob_fs.h"
#include "interface/ob_mem.h"

namespace {

// Holds the tunable limits; the defaults apply until fm_init_setting replaces them, so the
// accessors below return usable values even before the module is initialised.
struct fm_settings {
  u32 open_timeout = FM_DEFAULT_OPEN_FILE_TIMEOUT;
  u32 rw_timeout = FM_DEFAULT_RW_FILE_TIMEOUT;
  u32 close_timeout = FM_DEFAULT_CLOSE_FILE_TIMEOUT;
  u32 max_merge = FM_DEFAULT_MAX_MERGE_RANGE_NUM;
};

fm_settings g_settings;
// File records, work items and list records each come from their own slab, so
// init_file_manager_module has to succeed before the first fm_create_file_struct.
slab* g_file_slab = nullptr;
slab* g_item_slab = nullptr;
slab* g_list_slab = nullptr;

// Falls back explicitly when the lookup fails, whatever the lookup may have left in value.
u32 read_setting(const char* key, u32 fallback) {
  u32 value = fallback;
  return settings_get_int_item(key, &value) == SUCCESS ? value : fallback;
}

// Ends both ways of closing: a posted OP_CLOSE and the timer used when there is no descriptor. The
// timer's own code says nothing about a file, so it counts as success. A failed sync before the
// close outranks the close's result, because it means data may not be on disk. The record is freed
// right after the callback, so the owner must not use it again.
void on_close_done(msg_info* info, s32 errcode, s16, u32, u32) {
  auto* file = reinterpret_cast<tmp_file*>(info->user_data);
  s32 result = info->device_type == DEVICE_NONE ? SUCCESS : errcode;
  if (file->_close_sync_result != SUCCESS) result = file->_close_sync_result;
  if (file->_close_callback) file->_close_callback(file, file->_close_owner, result);
  fm_free_record(file);
}

void serve_variant(tmp_file* file) {
  if (file->_variant)
    fm_imp_serve(file);
  else
    fm_zv_serve(file);
}

// Serves two kinds of sync. With _close_sync_state at 1 the sync belongs to the close and its
// result is kept for on_close_done; otherwise it came from fm_sync and its caller is told.
void on_sync_done(msg_info* info, s32 errcode, s16, u32, u32) {
  auto* file = reinterpret_cast<tmp_file*>(info->user_data);
  file->_sync_running = 0;
  if (file->_close_sync_state == 1) {
    file->_close_sync_state = 2;
    file->_close_sync_result = errcode;
  } else if (fm_notify_callback callback = file->_sync_callback) {
    // Cleared before the call so that the callback may start another fm_sync without its new
    // callback being wiped afterwards.
    file->_sync_callback = nullptr;
    callback(file, file->_sync_owner, errcode);
  }
  // A reopen or a close may have been held back while the sync ran, and nothing else would wake
  // it.
  serve_variant(file);
}

// The flag is raised only for a posted sync; set after a failed post, it would block the close for
// good, as no completion would clear it.
int post_sync(tmp_file* file) {
  int ret = fm_post_file_op(file, OP_SYNC, file->_fd, nullptr, FM_SYNC_TIMEOUT, on_sync_done, nullptr);
  if (ret == SUCCESS) file->_sync_running = 1;
  return ret;
}

}  // namespace

int fm_init_setting(void) {
  g_settings.open_timeout = read_setting("file_manager.open_file_timeout", FM_DEFAULT_OPEN_FILE_TIMEOUT);
  g_settings.rw_timeout = read_setting("file_manager.rw_file_timeout", FM_DEFAULT_RW_FILE_TIMEOUT);
  g_settings.close_timeout = read_setting("file_manager.close_file_timeout", FM_DEFAULT_CLOSE_FILE_TIMEOUT);
  g_settings.max_merge = read_setting("file_manager.max_merge_range_num", FM_DEFAULT_MAX_MERGE_RANGE_NUM);
  // A limit of 1 turns merging off in the range variant: two adjacent one-unit buffers span 2
  // units, exceed the limit and stay separate writes.
  if (g_settings.max_merge == 0) g_settings.max_merge = 1;
  return SUCCESS;
}

int init_file_manager_module(void) {
  int ret = mpool_create_slab_once(&g_file_slab, sizeof(tmp_file), 8);
  if (ret == SUCCESS) ret = mpool_create_slab_once(&g_item_slab, sizeof(fm_item), 32);
  if (ret == SUCCESS) ret = mpool_create_slab_once(&g_list_slab, sizeof(fm_list_record), 32);
  if (ret == SUCCESS) ret = fm_init_setting();
  if (ret != SUCCESS) uninit_file_manager_module();
  return ret;
}

int uninit_file_manager_module(void) {
  mpool_destroy_slab_once(&g_list_slab);
  mpool_destroy_slab_once(&g_item_slab);
  mpool_destroy_slab_once(&g_file_slab);
  return SUCCESS;
}

u32 fm_open_file_timeout(void) { return g_settings.open_timeout; }
u32 fm_rw_file_timeout(void) { return g_settings.rw_timeout; }
u32 fm_close_file_timeout(void) { return g_settings.close_timeout; }
u32 fm_max_merge_range_num(void) { return g_settings.max_merge; }

// ---- records and queues ----

int fm_alloc_item(fm_item** out) {
  // Items are handed out zeroed, and callers rely on it: they set only the fields they need and
  // expect _failed, _cancelled, _merged and the links to start at 0.
  void* p = nullptr;
  int ret = mpool_get_slip(g_item_slab, &p);
  if (ret != SUCCESS) return ret;
  *out = static_cast<fm_item*>(memset(p, 0, sizeof(fm_item)));
  return SUCCESS;
}

void fm_free_item(fm_item* item) { mpool_free_slip(g_item_slab, item); }

int fm_alloc_list_record(fm_list_record** out) {
  void* p = nullptr;
  int ret = mpool_get_slip(g_list_slab, &p);
  if (ret != SUCCESS) return ret;
  *out = static_cast<fm_list_record*>(p);
  // The record is not zeroed, unlike an item; this is enough only while _buffers is its sole
  // field.
  list_init(&(*out)->_buffers);
  return SUCCESS;
}

void fm_free_list_record(fm_list_record* record) {
  list_clear(&record->_buffers);
  mpool_free_slip(g_list_slab, record);
}

// Last step for a record of either variant, reached after the close or after a failed create.
// _write_more may still be null, which free accepts.
void fm_free_record(tmp_file* file) {
  fm_imp_free_index(file);
  free(file->_write_more);
  mpool_free_slip(g_file_slab, file);
}

void fm_queue_push(fm_item_queue* q, fm_item* item) {
  item->_next = nullptr;
  item->_prev = q->_tail;
  if (q->_tail)
    q->_tail->_next = item;
  else
    q->_head = item;
  q->_tail = item;
}

void fm_queue_insert_before(fm_item_queue* q, fm_item* pos, fm_item* item) {
  // A null pos means the end of the queue. A merge that swallows the last items has no item left
  // to stand before, and its merged item is appended here.
  if (!pos) return fm_queue_push(q, item);
  item->_next = pos;
  item->_prev = pos->_prev;
  if (pos->_prev)
    pos->_prev->_next = item;
  else
    q->_head = item;
  pos->_prev = item;
}

// The item must be in q. Its links are cleared, so a loop that unlinks while walking has to save
// _next first.
void fm_queue_unlink(fm_item_queue* q, fm_item* item) {
  if (item->_prev)
    item->_prev->_next = item->_next;
  else
    q->_head = item->_next;
  if (item->_next)
    item->_next->_prev = item->_prev;
  else
    q->_tail = item->_prev;
  item->_prev = item->_next = nullptr;
}

// Only marks the items. One of them may belong to a message still running, so they stay queued
// until the serving functions remove them and report the cancellation.
void fm_queue_cancel_all(fm_item_queue* q) {
  for (fm_item* it = q->_head; it; it = it->_next) it->_cancelled = 1;
}

void fm_queue_splice(fm_item_queue* dest, fm_item_queue* src) {
  // An empty src must leave dest alone; going on would overwrite its tail with null.
  if (!src->_head) return;
  if (dest->_tail) {
    dest->_tail->_next = src->_head;
    src->_head->_prev = dest->_tail;
  } else {
    dest->_head = src->_head;
  }
  dest->_tail = src->_tail;
  src->_head = src->_tail = nullptr;
}

// ---- shared helpers ----

u32 fm_path(const tmp_file* file, char* out) {
  // No separator is added, so the directory must already end with one: "/dl/" and "a.tmp" give
  // "/dl/a.tmp" and a length of 9.
  memcpy(out, file->_directory, file->_directory_len);
  memcpy(out + file->_directory_len, file->_name, file->_name_len);
  u32 len = file->_directory_len + file->_name_len;
  out[len] = '\0';
  return len;
}

// Every completion finds its file through user_data, so the record must outlive each posted
// message; fm_try_close waits for running operations for this reason.
int fm_post_file_op(tmp_file* file, u16 op, s32 fd, void* para, u32 timeout, msg_handler handler,
                    u32* msgid) {
  msg_info info{};
  info.device_id = static_cast<u32>(fd);
  info.reserved = 2;
  info.device_type = DEVICE_FS;
  info.device_op = op;
  info.para = para;
  info.user_data = reinterpret_cast<uintptr_t>(file);
  return post_message(&info, handler, 1, timeout, msgid);
}

int fm_post_open(tmp_file* file, u64 expected_size, u32 timeout, msg_handler handler) {
  char path[OB_MAX_PATH];
  u32 len = fm_path(file, path);
  para_fsopen p{path, len, OB_OPEN_CREATE, expected_size, 0};
  u32 id = 0;
  int ret = fm_post_file_op(file, OP_OPEN, -1, &p, timeout, handler, &id);
  if (ret != SUCCESS) return ret;
  // State changes only once the post has succeeded, so a failed post leaves no open to wait for.
  // The cancel flag is reset because a reopen runs under a new message id.
  file->_create_running = 1;
  file->_open_cancel_sent = 0;
  file->_create_msgid = id;
  return SUCCESS;
}

void fm_take_open_result(tmp_file* file, const msg_info* info, s32 errcode) {
  s32 fd = static_cast<s32>(info->device_id);
  file->_create_running = 0;
  // An open cancelled after the worker had opened the file still hands over the descriptor:
  // it is kept so that the close closes it.
  if (fd > 0) file->_fd = fd;
  // A cancelled open can thus leave a valid _fd with _created at 0; fm_try_close then skips the
  // sync but still closes the descriptor.
  if (errcode == SUCCESS && fd > 0) file->_created = 1;
}

// Called again after each completion, it moves the close one step on: wait or cancel, then sync,
// then close. The variants call it only when their own queues and operations are done.
void fm_try_close(tmp_file* file, u32 timeout) {
  if (!file->_closing || file->_close_posted || file->_sync_running) return;
  if (file->_create_running) {
    // The cancel goes out once, however often this is called; the open's completion clears
    // _create_running and leads back here.
    if (!file->_open_cancel_sent) {
      file->_open_cancel_sent = 1;
      cancel_message_by_msgid(file->_create_msgid);
    }
    return;
  }
  if (file->_sync_on_close && file->_close_sync_state == 0 && file->_fd > 0 && file->_created) {
    // The state goes 0 (not started), 1 (running), 2 (done), so the close syncs at most once. If
    // the sync cannot be posted, the error is kept for the final callback and the close goes
    // ahead.
    file->_close_sync_state = 1;
    int ret = post_sync(file);
    if (ret == SUCCESS) return;
    file->_close_sync_state = 2;
    file->_close_sync_result = ret;
  }
  file->_close_posted = 1;
  int ret;
  if (file->_fd > 0) {
    ret = fm_post_file_op(file, OP_CLOSE, file->_fd, nullptr, timeout, on_close_done, nullptr);
    // The posted message now owns the descriptor. On a failed post _fd keeps its value, which
    // tells the fallback below to close it directly.
    if (ret == SUCCESS) file->_fd = -1;
  } else {
    ret = start_timer(on_close_done, 1, 0, 0, reinterpret_cast<uintptr_t>(file), nullptr);
  }
  if (ret != SUCCESS) {
    // No loop to carry the close: close here and report the failure.
    if (file->_fd > 0) ob_close_ex(file->_fd);
    if (file->_close_callback) file->_close_callback(file, file->_close_owner, ret);
    fm_free_record(file);
  }
}

void fm_release_pool_buffer(range_data_buffer* buffer) {
  if (buffer && buffer->_data_ptr) dm_free_buffer_to_data_buffer(buffer->_buffer_length, &buffer->_data_ptr);
}

void fm_finish_list(tmp_file* file, fm_item* item, s32 result) {
  fm_list_record* record = item->_list;
  if (!record) return;
  // The callback sees the buffer list only during this call, since the list record is freed next.
  if (item->_write_callback) item->_write_callback(file, item->_owner, &record->_buffers, result);
  fm_free_list_record(record);
}

// A transfer succeeds only when every byte moved: done 4096 of len 16384 is a short transfer even
// though the message reported no error.
s32 fm_rw_result(const msg_info* info, s32 errcode) {
  if (errcode != SUCCESS) return errcode;
  const auto* p = static_cast<const para_fsrw*>(info->para);
  return p && p->done == p->len ? s32{SUCCESS} : s32{FM_ERR_SHORT_TRANSFER};
}

int fm_syn_open(tmp_file* file, s32* fd) {
  char path[OB_MAX_PATH];
  fm_path(file, path);
  return ob_open_ex(path, OB_OPEN_RDONLY, fd);
}

int fm_read_path(tmp_file* file, char* data, u32 length, u64 offset) {
  s32 fd = -1;
  int ret = fm_syn_open(file, &fd);
  if (ret != SUCCESS) return ret;
  u32 done = 0;
  // A single read may return less than asked: for length 100, a first read of 60 is followed by
  // one of 40 at offset + 60. Zero bytes means the file ended early, and treating it as an error
  // also keeps the loop from spinning.
  while (ret == SUCCESS && done < length) {
    u32 got = 0;
    ret = ob_pread(fd, data + done, length - done, offset + done, &got);
    if (ret == SUCCESS && got == 0) ret = FM_ERR_SHORT_TRANSFER;
    done += got;
  }
  ob_close_ex(fd);
  return ret;
}

// ---- the interface ----

int fm_create_file_struct(const char* name, const char* directory, u64 size, void* owner,
                          fm_notify_callback callback, tmp_file** out, u32 variant) {
  if (!name || !directory || !owner || !callback || !out) return OB_ERR_INVALID_ARGUMENT;
  size_t name_len = strlen(name), dir_len = strlen(directory);
  if (name_len == 0 || name_len >= FM_NAME_SIZE || dir_len >= FM_DIRECTORY_SIZE)
    return OB_ERR_INVALID_ARGUMENT;
  void* p = nullptr;
  int ret = mpool_get_slip(g_file_slab, &p);
  if (ret != SUCCESS) return ret;
  // Zeroing gives every state flag its idle value; _fd is set apart below, as its idle value is
  // -1.
  auto* file = static_cast<tmp_file*>(memset(p, 0, sizeof(tmp_file)));
  memcpy(file->_name, name, name_len + 1);
  memcpy(file->_directory, directory, dir_len + 1);
  file->_name_len = static_cast<u32>(name_len);
  file->_directory_len = static_cast<u32>(dir_len);
  file->_file_size = size;
  file->_new_size = size;
  file->_fd = -1;
  file->_variant = variant != 0 ? 1 : 0;
  file->_index._reserved[0] = file->_index._reserved[1] = 0xFFFFFFFFu;
  file->_create_callback = callback;
  file->_create_owner = owner;
  ret = file->_variant ? fm_imp_create(file) : fm_zv_create(file);
  // If the create cannot start, the record is freed here and *out stays untouched; the error
  // reaches the caller through the return value.
  if (ret != SUCCESS) {
    fm_free_record(file);
    return ret;
  }
  *out = file;
  return SUCCESS;
}

int fm_init_file_info(tmp_file* file, u64 size, u32 block_size) {
  if (!file) return OB_ERR_INVALID_ARGUMENT;
  if (file->_variant) return fm_imp_init_file_info(file, size, block_size);
  file->_file_size = size;
  // While a reopen waits, _new_size is the size it will open with, so it must survive: with 200
  // pending, a call with 100 changes only _file_size.
  if (!file->_reopen_pending) file->_new_size = size;
  return SUCCESS;
}

int fm_change_file_size(tmp_file* file, u64 size, void* owner, fm_notify_callback callback) {
  if (!file || !callback || file->_variant) return OB_ERR_INVALID_ARGUMENT;
  if (file->_closing) return FM_ERR_CLOSING;
  return fm_zv_change_size(file, size, owner, callback);
}

int fm_file_write_buffer_list(tmp_file* file, list* buffers, fm_write_callback callback,
                              void* owner) {
  if (!file || !buffers || !callback) return OB_ERR_INVALID_ARGUMENT;
  if (file->_closing) return FM_ERR_CLOSING;
  // An empty list succeeds at once and its callback is never called.
  if (list_size(buffers) == 0) return SUCCESS;
  return file->_variant ? fm_imp_write(file, buffers, callback, owner)
                        : fm_zv_write(file, buffers, callback, owner);
}

int fm_file_asyn_read_buffer(tmp_file* file, range_data_buffer* buffer, fm_read_callback callback,
                             void* owner) {
  if (!file || !buffer || !callback) return OB_ERR_INVALID_ARGUMENT;
  if (file->_closing) return FM_ERR_CLOSING;
  return file->_variant ? fm_imp_read(file, buffer, callback, owner)
                        : fm_zv_read(file, buffer, callback, owner);
}

// Runs through a descriptor of its own, so neither the queues nor _closing matter here. A null
// data pointer is accepted only with a length of 0.
int fm_file_syn_read_buffer(tmp_file* file, range_data_buffer* buffer) {
  if (!file || !buffer || (!buffer->_data_ptr && buffer->_data_length)) return OB_ERR_INVALID_ARGUMENT;
  return file->_variant ? fm_imp_syn_read(file, buffer) : fm_zv_syn_read(file, buffer);
}

int fm_close(tmp_file* file, fm_notify_callback callback, void* owner) {
  if (!file) return OB_ERR_INVALID_ARGUMENT;
  if (file->_closing) return FM_ERR_CLOSING;
  // Set before the variant is called, because its close may reach fm_try_close at once, and that
  // does nothing unless _closing is set.
  file->_closing = 1;
  file->_close_callback = callback;
  file->_close_owner = owner;
  return file->_variant ? fm_imp_close(file) : fm_zv_close(file);
}

int fm_sync(tmp_file* file, fm_notify_callback callback, void* owner) {
  if (!file || !callback || file->_fd <= 0 || !file->_created) return OB_ERR_INVALID_ARGUMENT;
  if (file->_closing) return FM_ERR_CLOSING;
  if (file->_sync_running) return FM_ERR_SYNC_BUSY;
  int ret = post_sync(file);
  if (ret != SUCCESS) return ret;
  // Stored only after a successful post, so a caller that got an error is not called back as well.
  // One slot is enough because a second sync is refused while one runs.
  file->_sync_callback = callback;
  file->_sync_owner = owner;
  return SUCCESS;
}

int fm_close_synced(tmp_file* file, fm_notify_callback callback, void* owner) {
  if (!file) return OB_ERR_INVALID_ARGUMENT;
  if (file->_closing) return FM_ERR_CLOSING;
  // Has to come before fm_close, which may go straight on to post the close.
  file->_sync_on_close = 1;
  return fm_close(file, callback, owner);
}

int fm_file_is_created(tmp_file* file) { return file && file->_created ? 1 : 0; }

int fm_load_cfg_block_index_array(tmp_file* file, s32 fd) {
  if (!file) return OB_ERR_INVALID_ARGUMENT;
  // The range variant keeps no block index, so there is nothing to load and the call succeeds.
  return file->_variant ? fm_imp_load_index(file, fd) : SUCCESS;
}

int fm_flush_cfg_block_index_array(tmp_file* file, s32 fd) {
  if (!file) return OB_ERR_INVALID_ARGUMENT;
  return file->_variant ? fm_imp_flush_index(file, fd) : SUCCESS;
}
