// The range variant of the file manager: unit i of the download lives at byte i x U of its
// temporary file, which is created with the full size.
//
// Writes are served from the head of the write list, one message at a time; a run of adjacent
// buffers of one list is merged into one gathered write first (the buffers are written where they
// lie), and one message carries several such writes. A reopen (resize) waits in the write list
// like a write. Reads are served one at a time from their own list and wait while an open runs.
#include <stdlib.h>

#include "asyn_frame/device.h"
#include "data_manager/file_manager_internal.h"
#include "interface/ob_fs.h"

namespace {

constexpr u16 kMaxAttempts = 3;

void on_open(msg_info* info, s32 errcode, s16, u32, u32);
void on_reopen(msg_info* info, s32 errcode, s16, u32, u32);
void on_write(msg_info* info, s32 errcode, s16, u32, u32);
void on_read(msg_info* info, s32 errcode, s16, u32, u32);
void serve_writes(tmp_file* file);
void serve_reads(tmp_file* file);

u64 unit_offset(const range_data_buffer* b) { return get_data_pos_from_index(b->_range._index); }

void try_close(tmp_file* file) {
  if (file->_write_items._head || file->_read_items._head || file->_write_running ||
      file->_read_running)
    return;
  fm_try_close(file, fm_close_file_timeout());
}

/* The item's buffers go back to the pool. */
void release_buffer(fm_item* item) {
  if (item->_merged) {
    for (u32 i = 0; i < item->_part_count; ++i) fm_release_pool_buffer(item->_parts[i]);
    free(item->_pieces);
    item->_pieces = nullptr;
    item->_parts = nullptr;
    item->_piece_count = item->_part_count = 0;
    item->_merged = 0;
  } else if (item->_op == OP_WRITE) {
    fm_release_pool_buffer(item->_buffer);
  }
}

/* Removes a write item; the last of its list calls the list's callback with result. */
void drop_write_item(tmp_file* file, fm_item* item, s32 result) {
  release_buffer(item);
  fm_queue_unlink(&file->_write_items, item);
  if (item->_last_of_list) fm_finish_list(file, item, result);
  fm_free_item(item);
}

void merge_write_range_list(tmp_file* file, fm_item* first);

para_fsrw write_para(const fm_item* item) {
  const range_data_buffer* b = item->_buffer;
  return para_fsrw{b->_data_ptr, b->_data_length, unit_offset(b), 0, item->_pieces, item->_piece_count};
}

/* Posts the write of item (the head of the write list) and, in the same message, the writes of
 * the items behind it (each merged first), up to FM_WRITES_PER_POST in all: a worker is woken
 * once for them instead of once each. A cancelled item or a reopen ends the run. */
int post_write(tmp_file* file, fm_item* item) {
  para_fsrw p = write_para(item);
  u32 count = 1;
  if (!file->_write_more) {
    file->_write_more = static_cast<para_fsrw*>(malloc((FM_WRITES_PER_POST - 1) * sizeof(para_fsrw)));
  }
  if (file->_write_more) {
    for (fm_item* prev = item; count < FM_WRITES_PER_POST; ++count) {
      fm_item* next = prev->_next;
      if (!next || next->_cancelled || next->_op != OP_WRITE) break;
      merge_write_range_list(file, next);
      next = prev->_next;  // the merged item took the place of the run it gathered
      file->_write_more[count - 1] = write_para(next);
      prev = next;
    }
    p.more = file->_write_more;
    p.more_count = count - 1;
  }
  int ret = fm_post_file_op(file, OP_WRITE, file->_fd, &p, fm_rw_file_timeout(), on_write, nullptr);
  if (ret == SUCCESS) {
    file->_write_running = 1;
    file->_write_batch = count;
  }
  return ret;
}

int post_read(tmp_file* file, fm_item* item) {
  range_data_buffer* b = item->_buffer;
  para_fsrw p{b->_data_ptr, b->_data_length, unit_offset(b), 0};
  int ret = fm_post_file_op(file, OP_READ, file->_fd, &p, fm_rw_file_timeout(), on_read, nullptr);
  if (ret == SUCCESS) file->_read_running = 1;
  return ret;
}

/* A failed write: the item and the rest of its list leave the list; the callback gets result. */
void fail_write_list(tmp_file* file, fm_item* item, s32 result) {
  fm_list_record* record = item->_list;
  while (item && item->_list == record) {
    fm_item* next = item->_next;
    bool last = item->_last_of_list != 0;
    drop_write_item(file, item, result);
    if (last) break;
    item = next;
  }
}

/* Merges the head write item with the adjacent items of its list that follow (at most the
 * configured number of units in all) into one item whose write gathers their buffers where they
 * lie. Where a later buffer overlaps an earlier one its bytes win, as if written after it. */
void merge_write_range_list(tmp_file* file, fm_item* first) {
  if (first->_op != OP_WRITE || first->_last_of_list || first->_merged) return;
  const u32 max_units = fm_max_merge_range_num();
  const u32 unit = get_data_unit_size();
  const u32 start = first->_buffer->_range._index;
  u32 end = start + first->_buffer->_range._num;
  u64 bytes = first->_buffer->_data_length;  // the span's bytes so far, from its start
  u32 parts = 1;
  fm_item* last = first;
  for (fm_item* it = first->_next; it;) {
    if (it->_cancelled || it->_op != OP_WRITE || it->_list != first->_list) break;
    const range& r = it->_buffer->_range;
    if (r._index < start || r._index > end) break;
    u32 it_end = r._index + r._num;
    if (it_end <= end) {
      if (it->_last_of_list) break;
      fm_item* next = it->_next;  // a duplicate inside the span: nothing to write
      release_buffer(it);
      fm_queue_unlink(&file->_write_items, it);
      fm_free_item(it);
      it = next;
      continue;
    }
    if (it_end - start > max_units) break;
    u64 at = static_cast<u64>(r._index - start) * unit;
    // Bytes must follow without a gap and the span must grow (a short buffer before it or a
    // short one reaching less far would leave a hole or lose bytes).
    if (at > bytes || at + it->_buffer->_data_length <= bytes) break;
    bytes = at + it->_buffer->_data_length;
    end = it_end;
    last = it;
    ++parts;
    if (it->_last_of_list) break;
    it = it->_next;
  }
  if (last == first) return;

  // One allocation: the pieces, then the parts' records.
  void* block = malloc(parts * (sizeof(ob_iovec) + sizeof(range_data_buffer*)));
  fm_item* merged = nullptr;
  if (!block) return;
  if (fm_alloc_item(&merged) != SUCCESS) {
    free(block);
    return;
  }
  auto* pieces = static_cast<ob_iovec*>(block);
  auto** records = reinterpret_cast<range_data_buffer**>(pieces + parts);
  u32 n_pieces = 0, n_parts = 0;
  u64 length = 0;
  fm_item* stop = last->_next;
  for (fm_item* it = first; it != stop;) {
    fm_item* next = it->_next;
    range_data_buffer* b = it->_buffer;
    u64 at = static_cast<u64>(b->_range._index - start) * unit;
    // A later buffer's bytes replace what earlier pieces hold from its start on.
    while (length > at) {
      ob_iovec& tail = pieces[n_pieces - 1];
      u64 cut = length - at < tail.size ? length - at : tail.size;
      tail.size -= static_cast<u32>(cut);
      length -= cut;
      if (tail.size == 0) --n_pieces;
    }
    pieces[n_pieces++] = ob_iovec{b->_data_ptr, b->_data_length};
    length = at + b->_data_length;
    records[n_parts++] = b;
    if (it == last) {
      merged->_list = it->_list;
      merged->_write_callback = it->_write_callback;
      merged->_owner = it->_owner;
      merged->_last_of_list = it->_last_of_list;
      fm_queue_insert_before(&file->_write_items, stop, merged);
    }
    fm_queue_unlink(&file->_write_items, it);
    fm_free_item(it);
    it = next;
  }
  merged->_op = OP_WRITE;
  merged->_merged = 1;
  merged->_pieces = pieces;
  merged->_piece_count = n_pieces;
  merged->_parts = records;
  merged->_part_count = n_parts;
  merged->_merged_buffer = range_data_buffer{range{start, end - start}, static_cast<u32>(length), 0, nullptr};
  merged->_buffer = &merged->_merged_buffer;
}

/* The reopen at the head of the write list: close (and, for a smaller size, delete) the file
 * here, then post the open with the new size. */
void start_reopen(tmp_file* file, fm_item* item) {
  if (file->_fd > 0) ob_close_ex(file->_fd);
  file->_fd = -1;
  file->_created = 0;
  if (file->_new_size < file->_file_size) {
    char path[OB_MAX_PATH];
    fm_path(file, path);
    ob_delete_file(path);
  }
  file->_file_size = file->_new_size;
  int ret = fm_post_open(file, file->_file_size, fm_open_file_timeout(), on_reopen);
  if (ret == SUCCESS) {
    file->_write_running = 1;
    return;
  }
  fm_queue_unlink(&file->_write_items, item);
  if (!item->_cancelled) file->_reopen_pending = 0;
  item->_notify_callback(file, item->_owner, ret);
  fm_free_item(item);
}

void serve_writes(tmp_file* file) {
  while (!file->_write_running && !file->_create_running) {
    fm_item* head = file->_write_items._head;
    if (!head) break;
    if (head->_cancelled) {
      if (head->_op == OP_OPEN) {
        fm_queue_unlink(&file->_write_items, head);
        head->_notify_callback(file, head->_owner, FM_ERR_WRITE_CANCELLED);
        fm_free_item(head);
      } else {
        drop_write_item(file, head, FM_ERR_WRITE_CANCELLED);
      }
      continue;
    }
    if (head->_op == OP_OPEN) {
      if (file->_sync_running) break;  // the sync's completion serves the reopen
      start_reopen(file, head);
      continue;
    }
    merge_write_range_list(file, head);
    head = file->_write_items._head;
    int ret = post_write(file, head);
    if (ret != SUCCESS) fail_write_list(file, head, ret);
  }
  try_close(file);
}

void serve_reads(tmp_file* file) {
  while (!file->_read_running && !file->_reopen_pending && !file->_create_running) {
    fm_item* head = file->_read_items._head;
    if (!head) break;
    if (!head->_cancelled) {
      int ret = post_read(file, head);
      if (ret == SUCCESS) break;
      fm_queue_unlink(&file->_read_items, head);
      head->_read_callback(file, head->_owner, head->_buffer, ret, 0);
    } else {
      fm_queue_unlink(&file->_read_items, head);
      head->_read_callback(file, head->_owner, head->_buffer, FM_ERR_READ_CANCELLED, 0);
    }
    fm_free_item(head);
  }
  try_close(file);
}

void serve_all(tmp_file* file) {
  serve_writes(file);
  serve_reads(file);
}

void on_open(msg_info* info, s32 errcode, s16, u32, u32) {
  tmp_file* file = fm_file_of(info);
  fm_take_open_result(file, info, errcode);
  s32 result = file->_closing ? FM_ERR_OPEN_AFTER_CLOSE : errcode;
  file->_create_callback(file, file->_create_owner, result);
  serve_all(file);
}

void on_reopen(msg_info* info, s32 errcode, s16, u32, u32) {
  tmp_file* file = fm_file_of(info);
  file->_write_running = 0;
  fm_take_open_result(file, info, errcode);
  fm_item* item = file->_write_items._head;
  if (item && item->_op == OP_OPEN) {
    fm_queue_unlink(&file->_write_items, item);
    if (!item->_cancelled) file->_reopen_pending = 0;
    s32 result = file->_closing ? FM_ERR_OPEN_AFTER_CLOSE : errcode;
    item->_notify_callback(file, item->_owner, result);
    fm_free_item(item);
  }
  serve_all(file);
}

/* The answer of write i of the message (0 the first) of count: a write that moved all its bytes
 * succeeded; the first that did not gets the message's error (the worker's, which stopped there,
 * or the loop's time-out or cancel), or 6245 for a short one; *run false for a write behind it,
 * which was not run. When every write moved its bytes but the message failed (timed out while
 * running), the last one takes the error, as a single write would. */
s32 batch_result(const msg_info* info, s32 errcode, u32 i, u32 count, bool* run) {
  const auto* first = static_cast<const para_fsrw*>(info->para);
  *run = true;
  if (count == 1 || !first) return fm_rw_result(info, errcode);
  for (u32 k = 0; k <= i; ++k) {
    const para_fsrw& w = k == 0 ? *first : first->more[k - 1];
    if (w.done == w.len && w.error == SUCCESS) {
      if (k == i) return (k + 1 == count && errcode != SUCCESS) ? errcode : s32{SUCCESS};
      continue;
    }
    if (k < i) {
      *run = false;
      return SUCCESS;
    }
    if (errcode != SUCCESS) return errcode;
    return w.error != SUCCESS ? w.error : s32{FM_ERR_SHORT_TRANSFER};
  }
  return SUCCESS;
}

void on_write(msg_info* info, s32 errcode, s16, u32, u32) {
  tmp_file* file = fm_file_of(info);
  const u32 count = file->_write_batch;
  file->_write_running = 0;
  file->_write_batch = 0;
  // The message's items lead the list, in order; a cancelled one stays for serve_writes.
  fm_item* item = file->_write_items._head;
  for (u32 i = 0; i < count && item; ++i) {
    fm_item* next = item->_next;
    if (item->_cancelled) {
      item = next;
      continue;
    }
    bool run = true;
    s32 result = batch_result(info, errcode, i, count, &run);
    if (!run) break;
    if (result == SUCCESS) {
      drop_write_item(file, item, SUCCESS);
      item = next;
      continue;
    }
    // A failed write is tried again (from the head, once the cancelled items before it are
    // gone) up to the attempts' limit; the writes behind it were not run and follow it.
    if (++item->_failed >= kMaxAttempts) fail_write_list(file, item, result);
    break;
  }
  serve_writes(file);
}

void on_read(msg_info* info, s32 errcode, s16, u32, u32) {
  tmp_file* file = fm_file_of(info);
  file->_read_running = 0;
  fm_item* item = file->_read_items._head;
  if (item && !item->_cancelled) {
    s32 result = fm_rw_result(info, errcode);
    if (result != SUCCESS && ++item->_failed < kMaxAttempts && post_read(file, item) == SUCCESS)
      return;
    fm_queue_unlink(&file->_read_items, item);
    u32 bytes = result == SUCCESS ? item->_buffer->_data_length : 0;
    item->_read_callback(file, item->_owner, item->_buffer, result, bytes);
    fm_free_item(item);
  }
  serve_reads(file);
}

}  // namespace

int fm_zv_create(tmp_file* file) {
  return fm_post_open(file, file->_file_size, fm_open_file_timeout(), on_open);
}

int fm_zv_change_size(tmp_file* file, u64 size, void* owner, fm_notify_callback callback) {
  if (size == file->_new_size) return SUCCESS;
  fm_item* item = nullptr;
  int ret = fm_alloc_item(&item);
  if (ret != SUCCESS) return ret;
  item->_op = OP_OPEN;
  item->_notify_callback = callback;
  item->_owner = owner;
  item->_last_of_list = 1;
  file->_new_size = size;
  fm_queue_cancel_all(&file->_write_items);
  fm_queue_cancel_all(&file->_read_items);
  file->_reopen_pending = 1;
  fm_queue_push(&file->_write_items, item);
  serve_all(file);
  return SUCCESS;
}

int fm_zv_write(tmp_file* file, list* buffers, fm_write_callback callback, void* owner) {
  fm_list_record* record = nullptr;
  int ret = fm_alloc_list_record(&record);
  if (ret != SUCCESS) return ret;
  fm_item_queue items{nullptr, nullptr};
  for (list_node* n = list_begin(buffers); n != list_end(buffers); n = n->_next) {
    fm_item* item = nullptr;
    ret = fm_alloc_item(&item);
    if (ret != SUCCESS) break;
    item->_buffer = static_cast<range_data_buffer*>(n->_data);
    item->_list = record;
    item->_write_callback = callback;
    item->_owner = owner;
    item->_op = OP_WRITE;
    fm_queue_push(&items, item);
  }
  if (ret != SUCCESS) {
    while (fm_item* it = items._head) {
      fm_queue_unlink(&items, it);
      fm_free_item(it);
    }
    fm_free_list_record(record);
    return ret;
  }
  list_swap(&record->_buffers, buffers);
  items._tail->_last_of_list = 1;
  fm_queue_splice(&file->_write_items, &items);
  serve_writes(file);
  return SUCCESS;
}

int fm_zv_read(tmp_file* file, range_data_buffer* buffer, fm_read_callback callback, void* owner) {
  fm_item* item = nullptr;
  int ret = fm_alloc_item(&item);
  if (ret != SUCCESS) return ret;
  item->_buffer = buffer;
  item->_read_callback = callback;
  item->_owner = owner;
  item->_op = OP_READ;
  item->_last_of_list = 1;
  fm_queue_push(&file->_read_items, item);
  serve_reads(file);
  return SUCCESS;
}

int fm_zv_syn_read(tmp_file* file, range_data_buffer* buffer) {
  return fm_read_path(file, buffer->_data_ptr, buffer->_data_length, unit_offset(buffer));
}

void fm_zv_serve(tmp_file* file) { serve_all(file); }

int fm_zv_close(tmp_file* file) {
  if (file->_file_size >= FM_CANCEL_WRITES_AT_CLOSE_SIZE) fm_queue_cancel_all(&file->_write_items);
  fm_queue_cancel_all(&file->_read_items);
  serve_all(file);
  return SUCCESS;
}
