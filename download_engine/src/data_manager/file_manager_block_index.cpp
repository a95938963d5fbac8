// The block-index variant of the file manager: blocks are stored in the order in which they are
// first written; slot i of the file holds the block that entry i of the index array names.
//
// Buffers are cut at block boundaries (and at the end of the file's last block) into pieces,
// which are written, and read, one at a time in order. The file is not pre-sized: it grows as
// blocks are appended.
#include <string.h>

#include <algorithm>
#include <vector>

#include "asyn_frame/device.h"
#include "common/bytebuffer.h"
#include "common/mempool.h"
#include "data_manager/file_manager_internal.h"
#include "interface/ob_fs.h"

namespace {

// The first try counts: with _failed at 0 and then 1 a piece is posted again, and the third
// failure ends it.
constexpr u32 kMaxAttempts = 3;
constexpr s32 kNoSpace = 28; /* ENOSPC: retrying cannot help */
constexpr u32 kIndexHeadSize = 16;
constexpr u32 kSlotSize = 8;
constexpr u32 kMaxSlots = 0x1FFFFFFFu; /* the array's bytes fit in 32 bits */

// Declared early because post_piece hands both to the file worker, while their bodies call
// post_piece and the serve functions again.
void on_piece_write(msg_info* info, s32 errcode, s16, u32, u32);
void on_piece_read(msg_info* info, s32 errcode, s16, u32, u32);

// A linear scan, since the array is ordered by first write and not by block number. A hit means
// only that space has been taken: slot_for_write fills the entry before the data is posted, so the
// block's bytes may still be on their way.
s32 find_slot(const tmp_file* file, u32 block) {
  const fm_block_index_array& a = file->_index;
  for (u32 i = 0; i < a._slot_count; ++i)
    if (a._slots[i]._used && a._slots[i]._block_no == block) return static_cast<s32>(i);
  return -1;
}

// The slot is widened to 64 bits before the multiplication, so offsets beyond 4 GiB do not wrap.
// With blocks of 1048576 bytes, slot 2 and offset 16384 give 2113536, whatever the block's number
// is.
u64 slot_offset(const tmp_file* file, s32 slot, const fm_item* piece) {
  return static_cast<u64>(slot) * file->_block_size + piece->_offset_in_block;
}

void free_queue(fm_item_queue* q) {
  while (fm_item* it = q->_head) {
    fm_queue_unlink(q, it);
    fm_free_item(it);
  }
}

/* Cuts the buffer into pieces appended to out (the last one marked); 1624 when no byte of it
 * lies in the file. *total receives the bytes the pieces cover. */
int cut_buffer(const tmp_file* file, range_data_buffer* buffer, u16 kind, fm_item_queue* out,
               u32* total) {
  // Example with blocks of 100 bytes and a file of 250 (3 slots, last block 50 long): a buffer of
  // 90 bytes at position 180 becomes 20 bytes at offset 80 of block 1 and 50 bytes at offset 0 of
  // block 2. The 20 bytes past the end of the file are dropped and *total is 70.
  const u32 bs = file->_block_size;
  if (bs == 0 || file->_slot_count == 0) return OB_ERR_INVALID_ARGUMENT;
  // Pieces collect in a local queue and join out only at the end, so a failed allocation halfway
  // leaves out as it was.
  fm_item_queue pieces{nullptr, nullptr};
  u64 pos = get_data_pos_from_index(buffer->_range._index);
  u32 remaining = buffer->_data_length;
  char* data = buffer->_data_ptr;
  *total = 0;
  while (remaining > 0) {
    u64 block = pos / bs;
    u32 off = static_cast<u32>(pos % bs);
    if (block >= file->_slot_count) break;
    u32 room = bs - off;
    bool last_block = block == file->_slot_count - 1;
    if (last_block) {
      if (off >= file->_last_block_len) break;
      room = file->_last_block_len - off;
    }
    u32 len = remaining < room ? remaining : room;
    fm_item* piece = nullptr;
    int ret = fm_alloc_item(&piece);
    if (ret != SUCCESS) {
      free_queue(&pieces);
      return ret;
    }
    piece->_block_no = static_cast<u32>(block);
    piece->_offset_in_block = off;
    piece->_length = len;
    piece->_data = data;
    piece->_buffer = buffer;
    piece->_kind = kind;
    fm_queue_push(&pieces, piece);
    *total += len;
    pos += len;
    data += len;
    remaining -= len;
    if (last_block) break;
  }
  if (!pieces._head) return OB_ERR_INVALID_ARGUMENT;
  // The mark tells the write path when the pool buffer may go back: several pieces can point into
  // one buffer, and it must outlive them all.
  pieces._tail->_last_of_buffer = 1;
  fm_queue_splice(out, &pieces);
  return SUCCESS;
}

void try_close(tmp_file* file) {
  // A running operation still uses the descriptor, and queued pieces still owe their callbacks, so
  // either one puts the close off. Both serve functions end here, which lets the last completion
  // start the close.
  if (file->_write_pieces._head || file->_async_read_pieces._head || file->_bi_write_running ||
      file->_bi_read_running)
    return;
  fm_try_close(file, FM_BLOCK_INDEX_TIMEOUT);
}

/* The piece and the rest of its list leave the write queue (each buffer back to the pool once);
 * the list's callback gets result. */
void fail_write_list(tmp_file* file, fm_item* piece, s32 result) {
  // The pieces of one list lie next to each other because fm_imp_write splices them in as a whole,
  // so walking on from the head reaches the rest of the list and stops at its last piece.
  fm_list_record* record = piece->_list;
  while (piece && piece->_list == record) {
    fm_item* next = piece->_next;
    bool last = piece->_last_of_list != 0;
    // Buffers whose last piece was already written were released in on_piece_write and have no
    // piece left here. A partly written buffer still has its last piece queued, so it is released
    // exactly once.
    if (piece->_last_of_buffer) fm_release_pool_buffer(piece->_buffer);
    fm_queue_unlink(&file->_write_pieces, piece);
    if (last) fm_finish_list(file, piece, result);
    fm_free_item(piece);
    if (last) break;
    piece = next;
  }
}

// Unlike a failed write, this releases no buffer, because a read's buffer stays the caller's. The
// callback gets 0 bytes even when earlier pieces of the same read have already filled part of the
// buffer.
void fail_read(tmp_file* file, fm_item* piece, s32 result) {
  while (piece) {
    fm_item* next = piece->_next;
    bool last = piece->_last_of_list != 0;
    fm_queue_unlink(&file->_async_read_pieces, piece);
    if (last) piece->_read_callback(file, piece->_owner, piece->_buffer, result, 0);
    fm_free_item(piece);
    if (last) break;
    piece = next;
  }
}

/* The slot a write piece goes to: a block's first write takes the next free slot. */
int slot_for_write(tmp_file* file, const fm_item* piece, s32* slot) {
  *slot = find_slot(file, piece->_block_no);
  // A known block accepts only pieces that continue it. A piece at offset 0 would start the block
  // a second time and is refused, so a retry must look its slot up with find_slot instead of
  // coming through here.
  if (*slot >= 0) return piece->_offset_in_block == 0 ? s32{FM_ERR_NO_SLOT} : s32{SUCCESS};
  fm_block_index_array& a = file->_index;
  if (a._used_slots >= a._slot_count) return FM_ERR_NO_SLOT;
  *slot = static_cast<s32>(a._used_slots);
  // Slots fill without gaps, so _used_slots is also the index of the next free one: with 2 in use,
  // the first write of block 7 stores {7, 1} in slot 2 and the count becomes 3.
  a._slots[a._used_slots] = fm_block_slot{piece->_block_no, 1};
  ++a._used_slots;
  return SUCCESS;
}

// The slot must not be negative, as the offset is computed from it unchecked. The running flag is
// set only when the post succeeded; otherwise no completion would come to clear it and the queue
// would stall.
int post_piece(tmp_file* file, fm_item* piece, s32 slot) {
  para_fsrw p{piece->_data, piece->_length, slot_offset(file, slot, piece), 0};
  bool write = piece->_kind == FM_PIECE_WRITE;
  int ret = fm_post_file_op(file, write ? OP_WRITE : OP_READ, file->_fd, &p,
                            FM_BLOCK_INDEX_TIMEOUT, write ? on_piece_write : on_piece_read,
                            nullptr);
  if (ret == SUCCESS) (write ? file->_bi_write_running : file->_bi_read_running) = 1;
  return ret;
}

void serve_writes(tmp_file* file) {
  // A successful post sets the running flag and ends the loop, which keeps one write in flight at
  // a time. Another round happens only after a list has failed and left the queue. While the open
  // is under way, pieces just wait; on_open serves them.
  while (!file->_bi_write_running && !file->_create_running) {
    fm_item* head = file->_write_pieces._head;
    if (!head) break;
    if (head->_cancelled) {
      fail_write_list(file, head, FM_ERR_WRITE_CANCELLED);
      continue;
    }
    s32 slot = -1;
    int ret = slot_for_write(file, head, &slot);
    if (ret == SUCCESS) ret = post_piece(file, head, slot);
    if (ret != SUCCESS) fail_write_list(file, head, ret);
  }
  try_close(file);
}

void serve_reads(tmp_file* file) {
  while (!file->_bi_read_running && !file->_create_running) {
    fm_item* head = file->_async_read_pieces._head;
    if (!head) break;
    if (head->_cancelled) {
      fail_read(file, head, FM_ERR_READ_CANCELLED);
      continue;
    }
    s32 slot = find_slot(file, head->_block_no);
    // A block without a slot was never written, so there is nothing to read; FM_ERR_CLOSING also
    // stands for this case.
    int ret = slot < 0 ? FM_ERR_CLOSING : post_piece(file, head, slot);
    if (ret != SUCCESS) fail_read(file, head, ret);
  }
  try_close(file);
}

void serve_all(tmp_file* file) {
  serve_writes(file);
  serve_reads(file);
}

bool fails_at_once(const fm_item* piece, s32 result) {
  return piece->_cancelled || result == kNoSpace || piece->_failed + 1u >= kMaxAttempts;
}

void on_piece_write(msg_info* info, s32 errcode, s16, u32, u32) {
  tmp_file* file = fm_file_of(info);
  // The flag is cleared first so that the retry or serve_writes below can post again. The finished
  // piece is still the head, because new pieces join at the tail and serve_writes posts nothing
  // but the head.
  file->_bi_write_running = 0;
  fm_item* piece = file->_write_pieces._head;
  if (piece) {
    s32 result = fm_rw_result(info, errcode);
    if (result == SUCCESS) {
      if (piece->_last_of_buffer) fm_release_pool_buffer(piece->_buffer);
      fm_queue_unlink(&file->_write_pieces, piece);
      // Once a close has been requested, even a list written to its end reports
      // FM_ERR_WRITE_CANCELLED, so that result does not prove that nothing reached the file.
      if (piece->_last_of_list)
        fm_finish_list(file, piece, file->_closing ? s32{FM_ERR_WRITE_CANCELLED} : s32{SUCCESS});
      fm_free_item(piece);
    } else if (fails_at_once(piece, result)) {
      fail_write_list(file, piece, piece->_cancelled ? FM_ERR_WRITE_CANCELLED : result);
    } else {
      ++piece->_failed;
      s32 slot = find_slot(file, piece->_block_no);
      // The piece stays at the head during its retry, so order within the file is kept. If it
      // cannot be posted, the owner gets the error of the transfer, not that of the post.
      if (post_piece(file, piece, slot) == SUCCESS) return;
      fail_write_list(file, piece, result);
    }
  }
  serve_writes(file);
}

void on_piece_read(msg_info* info, s32 errcode, s16, u32, u32) {
  tmp_file* file = fm_file_of(info);
  file->_bi_read_running = 0;
  fm_item* piece = file->_async_read_pieces._head;
  if (piece) {
    s32 result = fm_rw_result(info, errcode);
    if (result == SUCCESS) {
      fm_queue_unlink(&file->_async_read_pieces, piece);
      // Each piece carries the total of the whole read, but only the last one reports it, so the
      // owner gets one callback per read.
      if (piece->_last_of_list)
        piece->_read_callback(file, piece->_owner, piece->_buffer, SUCCESS, piece->_read_total);
      fm_free_item(piece);
    } else if (fails_at_once(piece, result)) {
      fail_read(file, piece, piece->_cancelled ? FM_ERR_READ_CANCELLED : result);
    } else {
      ++piece->_failed;
      if (post_piece(file, piece, find_slot(file, piece->_block_no)) == SUCCESS) return;
      fail_read(file, piece, result);
    }
  }
  serve_reads(file);
}

void on_open(msg_info* info, s32 errcode, s16, u32, u32) {
  tmp_file* file = fm_file_of(info);
  fm_take_open_result(file, info, errcode);
  s32 result = file->_closing ? FM_ERR_OPEN_AFTER_CLOSE : errcode;
  // The owner learns the result of the open before pieces queued in the meantime are started or
  // failed.
  file->_create_callback(file, file->_create_owner, result);
  serve_all(file);
}

int read_exact(s32 fd, char* data, u32 length) {
  u32 done = 0;
  while (done < length) {
    u32 got = 0;
    int ret = ob_read(fd, data + done, length - done, &got);
    if (ret != SUCCESS) return ret;
    // End of file before length bytes means the array is cut short. Partial reads are continued.
    if (got == 0) return FM_ERR_BAD_BLOCK_INDEX;
    done += got;
  }
  return SUCCESS;
}

}  // namespace

int fm_imp_create(tmp_file* file) {
  // The expected size is the block size, still 0 here: the file is not pre-sized.
  return fm_post_open(file, file->_block_size, FM_BLOCK_INDEX_TIMEOUT, on_open);
}

int fm_imp_init_file_info(tmp_file* file, u64 size, u32 block_size) {
  if (block_size == 0) return OB_ERR_INVALID_ARGUMENT;
  // An unchanged block size keeps the array and its entries, and the size passed in is then
  // ignored.
  if (block_size == file->_block_size) return SUCCESS;
  // Rounds up: 250 bytes in blocks of 100 give 349 / 100 = 3 slots and a last block of 50, while
  // 200 bytes give 2 slots and a full last block of 100.
  u64 slots = (size + block_size - 1) / block_size;
  if (slots > kMaxSlots) return OB_ERR_INVALID_ARGUMENT;
  void* memory = nullptr;
  if (slots > 0) {
    // The new array is obtained before the old one is freed, so a failed allocation leaves the
    // record unchanged.
    int ret = ob_malloc(static_cast<u32>(slots) * kSlotSize, &memory);
    if (ret != SUCCESS) return ret;
    memset(memory, 0, static_cast<size_t>(slots) * kSlotSize);
  }
  fm_imp_free_index(file);
  file->_file_size = size;
  file->_new_size = size;
  file->_block_size = block_size;
  file->_slot_count = static_cast<u32>(slots);
  file->_last_block_len = slots > 0 ? static_cast<u32>(size - (slots - 1) * block_size) : 0;
  file->_index._slot_count = static_cast<u32>(slots);
  file->_index._used_slots = 0;
  file->_index._reserved[0] = file->_index._reserved[1] = 0xFFFFFFFFu;
  file->_index._slots = static_cast<fm_block_slot*>(memory);
  return SUCCESS;
}

// The slot counts are left as they are, so the caller must install a new array, or be done with
// the record, before find_slot runs again.
void fm_imp_free_index(tmp_file* file) {
  if (file->_index._slots) ob_free(file->_index._slots);
  file->_index._slots = nullptr;
}

int fm_imp_write(tmp_file* file, list* buffers, fm_write_callback callback, void* owner) {
  fm_list_record* record = nullptr;
  int ret = fm_alloc_list_record(&record);
  if (ret != SUCCESS) return ret;
  fm_item_queue pieces{nullptr, nullptr};
  for (list_node* n = list_begin(buffers); ret == SUCCESS && n != list_end(buffers); n = n->_next) {
    u32 total = 0;
    ret = cut_buffer(file, static_cast<range_data_buffer*>(n->_data), FM_PIECE_WRITE, &pieces, &total);
  }
  if (ret != SUCCESS) {
    free_queue(&pieces);
    fm_free_list_record(record);
    return ret;
  }
  // Nothing can be refused from here on, so only now do the caller's buffers change hands; after
  // an earlier error the list is still the caller's. The list must hold at least one buffer, since
  // the line below needs a last piece.
  list_swap(&record->_buffers, buffers);
  pieces._tail->_last_of_list = 1;
  for (fm_item* it = pieces._head; it; it = it->_next) {
    it->_list = record;
    it->_write_callback = callback;
    it->_owner = owner;
  }
  fm_queue_splice(&file->_write_pieces, &pieces);
  serve_writes(file);
  return SUCCESS;
}

int fm_imp_read(tmp_file* file, range_data_buffer* buffer, fm_read_callback callback, void* owner) {
  fm_item_queue pieces{nullptr, nullptr};
  u32 total = 0;
  int ret = cut_buffer(file, buffer, FM_PIECE_ASYN_READ, &pieces, &total);
  if (ret != SUCCESS) return ret;
  pieces._tail->_last_of_list = 1;
  for (fm_item* it = pieces._head; it; it = it->_next) {
    it->_read_callback = callback;
    it->_owner = owner;
    it->_read_total = total;
  }
  fm_queue_splice(&file->_async_read_pieces, &pieces);
  // The callback can run before this function returns: if the read reaches the head at once and
  // its block has no slot, fail_read calls it from inside serve_reads, and SUCCESS is still
  // returned.
  serve_reads(file);
  return SUCCESS;
}

int fm_imp_syn_read(tmp_file* file, range_data_buffer* buffer) {
  // Used as scratch space for this call and emptied before returning, so it never holds pieces
  // between calls.
  fm_item_queue& pieces = file->_syn_read_pieces;
  u32 total = 0;
  int ret = cut_buffer(file, buffer, FM_PIECE_SYN_READ, &pieces, &total);
  if (ret != SUCCESS) return ret;
  s32 fd = -1;
  ret = fm_syn_open(file, &fd);
  for (fm_item* it = pieces._head; ret == SUCCESS && it; it = it->_next) {
    s32 slot = find_slot(file, it->_block_no);
    if (slot < 0) {
      ret = FM_ERR_CLOSING;
      break;
    }
    u32 got = 0;
    ret = ob_pread(fd, it->_data, it->_length, slot_offset(file, slot, it), &got);
    if (ret == SUCCESS && got != it->_length) ret = FM_ERR_SHORT_TRANSFER;
  }
  if (fd > 0) ob_close_ex(fd);
  free_queue(&pieces);
  return ret;
}

void fm_imp_serve(tmp_file* file) { serve_all(file); }

int fm_imp_close(tmp_file* file) {
  // Cancelling only marks the pieces; serve_all then fails them, or the completion of a running
  // piece does. Smaller files still get their queued writes written before the close.
  if (file->_file_size >= FM_CANCEL_WRITES_AT_CLOSE_SIZE) fm_queue_cancel_all(&file->_write_pieces);
  fm_queue_cancel_all(&file->_async_read_pieces);
  serve_all(file);
  return SUCCESS;
}

int fm_imp_load_index(tmp_file* file, s32 fd) {
  char head[kIndexHeadSize];
  int ret = read_exact(fd, head, kIndexHeadSize);
  if (ret != SUCCESS) return FM_ERR_BAD_BLOCK_INDEX;
  char* cursor = head;
  s32 left = kIndexHeadSize;
  u32 count = 0, used = 0, reserved0 = 0, reserved1 = 0;
  ob_get_int32_from_lt(&cursor, &left, &count);
  ob_get_int32_from_lt(&cursor, &left, &used);
  ob_get_int32_from_lt(&cursor, &left, &reserved0);
  ob_get_int32_from_lt(&cursor, &left, &reserved1);
  // The count is compared with the slots computed by fm_imp_init_file_info, which must therefore
  // have run with the right size and block size first.
  if (count != file->_slot_count || used > count) return FM_ERR_BAD_BLOCK_INDEX;

  std::vector<char> body(static_cast<size_t>(count) * kSlotSize);
  if (count > 0 && read_exact(fd, body.data(), static_cast<u32>(body.size())) != SUCCESS)
    return FM_ERR_BAD_BLOCK_INDEX;
  // Entries are decoded into a copy and reach the record only after the last check, so a rejected
  // array leaves the present one in place.
  std::vector<fm_block_slot> slots(count);
  std::vector<u32> used_blocks;
  cursor = body.data();
  left = static_cast<s32>(body.size());
  for (fm_block_slot& s : slots) {
    ob_get_int32_from_lt(&cursor, &left, &s._block_no);
    ob_get_int32_from_lt(&cursor, &left, &s._used);
    if (s._used) used_blocks.push_back(s._block_no);
  }
  // Sorting puts equal block numbers side by side. A block listed in two slots must be rejected
  // because find_slot would only ever find the first.
  std::sort(used_blocks.begin(), used_blocks.end());
  if (std::adjacent_find(used_blocks.begin(), used_blocks.end()) != used_blocks.end())
    return FM_ERR_BAD_BLOCK_INDEX;

  // The temporary file must hold the used blocks, all but less than one block.
  char path[OB_MAX_PATH];
  fm_path(file, path);
  u64 actual = 0;
  u32 mtime = 0;
  // A file that cannot be examined counts as empty, which passes only while less than one block is
  // expected.
  if (ob_get_file_size_and_modified_time(path, &actual, &mtime) != SUCCESS) actual = 0;
  // With blocks of 100 bytes, a file size of 250 and 3 used slots, 300 is capped to 250. A
  // temporary file of 151 bytes passes; one of 150 is rejected, as a whole block is missing.
  u64 expected = static_cast<u64>(used) * file->_block_size;
  if (file->_file_size < expected) expected = file->_file_size;
  if (actual + file->_block_size <= expected) return FM_ERR_BAD_BLOCK_INDEX;

  if (count > 0) memcpy(file->_index._slots, slots.data(), static_cast<size_t>(count) * kSlotSize);
  file->_index._used_slots = used;
  return SUCCESS;
}

int fm_imp_flush_index(tmp_file* file, s32 fd) {
  const fm_block_index_array& a = file->_index;
  // Free slots are written too, so the length depends on the slot count alone: 3 slots take 16 +
  // 24 = 40 bytes. The field order must match what fm_imp_load_index reads.
  std::vector<char> out(kIndexHeadSize + static_cast<size_t>(a._slot_count) * kSlotSize);
  char* cursor = out.data();
  s32 left = static_cast<s32>(out.size());
  ob_set_int32_to_lt(&cursor, &left, static_cast<s32>(a._slot_count));
  ob_set_int32_to_lt(&cursor, &left, static_cast<s32>(a._used_slots));
  ob_set_int32_to_lt(&cursor, &left, static_cast<s32>(a._reserved[0]));
  ob_set_int32_to_lt(&cursor, &left, static_cast<s32>(a._reserved[1]));
  for (u32 i = 0; i < a._slot_count; ++i) {
    ob_set_int32_to_lt(&cursor, &left, static_cast<s32>(a._slots[i]._block_no));
    ob_set_int32_to_lt(&cursor, &left, static_cast<s32>(a._slots[i]._used));
  }
  u32 done = 0;
  // Continues after partial writes. An error may leave part of the array behind in the
  // descriptor's file.
  while (done < out.size()) {
    u32 put = 0;
    int ret = ob_write(fd, out.data() + done, static_cast<u32>(out.size() - done), &put);
    if (ret != SUCCESS) return ret;
    if (put == 0) return FM_ERR_SHORT_TRANSFER;
    done += put;
  }
  return SUCCESS;
}
