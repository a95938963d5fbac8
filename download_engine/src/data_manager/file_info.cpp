// File information: the record, received data from memory to disk and back, the percentage
// and the statistics. Names and paths are in file_info_name.cpp, block checks and content ids
// in cid_checker.cpp.
#include "data_manager/file_info.h"

#include <cstring>
#include <new>

#include "common/mempool.h"
#include "common/ob_local_ip.h"
#include "common/ob_peer_capability.h"
#include "common/ob_string.h"
#include "common/url.h"
#include "connect_manager/resource.h"
#include "data_manager/cid_checker.h"
#include "data_manager/data_buffer.h"
#include "data_manager/file_info_internal.h"
#include "data_manager/file_info_io.h"
#include "data_manager/file_manager.h"
#include "interface/ob_fs.h"
#include "p2p_data_pipe/p2p_data_pipe.h"

namespace {

// Every file_info node is taken from and returned to this slab, so init_file_info_slabs must run
// before the first file_info_alloc_node.
slab* g_file_info_slab = nullptr;
constexpr u32 kFileInfoSlabNominal = 10;

u32 unit_size() { return get_data_unit_size(); }

range_data_buffer* rdb_of(list_node* node) { return static_cast<range_data_buffer*>(node->_data); }

// Units of r that are also in limit, added to out; true when out gained any. (The lists are
// merged, so a run lies in one node exactly when all its units are there.)
bool add_overlap(range_list* out, const range& r, const range_list* limit) {
  if (r._num == 0 || limit->_node_size == 0) return false;
  if (range_list_is_include(limit, &r)) {  // the usual case: no list to build
    // All of r is in out already, so nothing is gained and the caller has no reason to save again.
    if (range_list_is_include(out, &r)) return false;
    range_list_add_range(out, &r, nullptr, nullptr);
    return true;
  }
  range_list piece;
  range_list_init(&piece);
  range_list_add_range(&piece, &r, nullptr, nullptr);
  range_list_adjust(&piece, limit);
  bool gained = false;
  // The gain is measured before the merge below, after which every piece would be found in out.
  // For example, r of units 10 to 13 with only 10, 11 and 13 in limit leaves the pieces {10,2} and
  // {13,1}; one piece missing from out is enough.
  for (const range_list_node* n = piece._head_node; n != nullptr; n = n->_next_node) {
    if (!range_list_is_include(out, &n->_range)) gained = true;
  }
  range_list_add_range_list(out, &piece);
  range_list_clear(&piece);
  return gained;
}

// ---- writing ----

void on_write_done(tmp_file* /*file*/, void* owner, list* buffers, s32 result) {
  auto* fi = static_cast<file_info*>(owner);
  // Balances the increment in fi_write_or_wait for each list handed over, whether the write
  // succeeded, failed or was cancelled. file_info_data_on_the_way reads this counter.
  if (fi->_write_lists_out != 0) --fi->_write_lists_out;
  if (result == SUCCESS) {
    // Only what is still received counts as written: a range forgotten while its write was on
    // the way must not come back as data on disk.
    bool gained = false;
    for (list_node* it = list_begin(buffers); it != list_end(buffers); it = it->_next) {
      if (add_overlap(&fi->_writed_range, rdb_of(it)->_range, &fi->_receiver._total_receive_range)) gained = true;
    }
    // Without new units on disk the resume data would say nothing new, so no save is asked for.
    if (gained) {
      fi->_unsynced_writes = 1;
      fi->_save_due = 1;
    }
    file_info_save_cfg_when_due(fi);
    // Blocks cannot be laid out while the size is unknown, and a closing file starts no new
    // checks. Both cases only free the records at the end.
    if (fi->_is_closing == 0 && fi->_file_size != 0) {
      // The ranges are read from the records, so this loop must finish before the records are
      // freed.
      for (list_node* it = list_begin(buffers); it != list_end(buffers); it = it->_next) {
        fi_queue_written_blocks(fi, &rdb_of(it)->_range);
      }
      drop_buffer_list_without_buffer(buffers);
      // Queued blocks go first. Only with an empty queue and no check running is a search made for
      // other blocks to check.
      if (list_size(&fi->_check_block_list) != 0) {
        start_check_blocks(fi);
      } else if (!fi_check_under_way(fi)) {
        fi_need_check_after_write(fi);
      }
      return;
    }
  } else if (result != FM_ERR_WRITE_CANCELLED) {  // a cancelled write just drops its records
    drop_buffer_list_without_buffer(buffers);
    // The owner is told last, after the records are freed, and fi is not touched after the call.
    fi_notify_file_result(fi, FILE_INFO_WRITE_FAILED);
    return;
  }
  drop_buffer_list_without_buffer(buffers);
}

// A file that is still being created, or whose close is already posted, takes no writes. That is
// why the forced flush in fi_close_rest comes before _close_posted is set.
bool takes_writes(file_info* fi) {
  return fi->_tmp_file != nullptr && file_info_io()->is_created(fi->_tmp_file) && fi->_close_posted == 0;
}

}  // namespace

// Hands the list to the file manager, or keeps it waiting for the file to be created.
int fi_write_or_wait(file_info* fi, list* buffers) {
  if (list_size(buffers) == 0) return SUCCESS;
  const file_info_io_ops* io = file_info_io();
  if (takes_writes(fi)) {
    // If the file manager refuses the list, control falls through and the buffers join the waiting
    // list, so they are not lost.
    const int ret = io->write_buffer_list(fi->_tmp_file, buffers, on_write_done, fi);
    if (ret == SUCCESS) {
      ++fi->_write_lists_out;
      return SUCCESS;
    }
  } else if (fi->_tmp_file == nullptr) {
    // The result is not needed: the buffers wait either way, and on_create_done sends them on once
    // the file exists.
    file_info_try_create_file(fi);
  }
  list* waiting = &fi->_wait_buffer_list;
  // Compares the last waiting first unit with the first new one. If the waiting list ends with a
  // buffer at unit 40, a list starting at 50 can be appended, but one starting at 30 has to be
  // merged in.
  if (list_size(waiting) == 0 ||
      rdb_of(list_end(waiting)->_prev)->_range._index <= rdb_of(list_begin(buffers))->_range._index) {
    list_cat_and_clear(waiting, buffers);  // in order already: the records move as they are
  } else if (buffer_list_splice(waiting, buffers) == SUCCESS) {
    // The splice moved the records but left this list's own nodes, which still point to them. They
    // must go, or two lists would claim the same buffers.
    list_clear(buffers);
  } else {
    // The merge could not get its nodes. Appending moves the existing ones, so the data is kept at
    // the cost of the order.
    list_cat_and_clear(waiting, buffers);
  }
  return FILE_INFO_WAIT_FOR_FILE;
}

namespace {

// Every block that the buffer's units touch is wholly received.
bool blocks_received(file_info* fi, const range& r) {
  const u32 upb = fi->_unit_num_per_block;
  // With no block size set there are no blocks, and the division below would be by zero.
  if (upb == 0 || r._num == 0) return false;
  // With 4 units per block, a buffer of units 6 to 10 touches blocks 6/4 = 1 to 10/4 = 2, so units
  // 4 to 11 must all be received.
  for (u32 b = r._index / upb; b <= (r._index + r._num - 1) / upb; ++b) {
    const range br = file_info_block_range(fi, b);
    if (br._num == 0 || !range_list_is_include(&fi->_receiver._total_receive_range, &br)) return false;
  }
  return true;
}

// Chooses the cached buffers to write (moved to out).
void get_flush_data(file_info* fi, s32 force, list* out) {
  data_receiver* rc = &fi->_receiver;
  const range whole = fi_file_range(fi);
  // Everything cached goes out when forced, when the size is unknown and blocks cannot be told
  // apart, or when the whole file is received and no later data could complete a better batch.
  if (force || fi->_file_size == 0 || range_list_is_include(&rc->_total_receive_range, &whole)) {
    data_receiver_cp_buffer(rc, out);
    return;
  }
  const u32 cached = range_list_get_total_num(&rc->_cur_cache_range);
  // The threshold never passes half of what the buffer pool can hold: a pool that ran dry
  // before it would stall every pipe until a forced flush came back from the disk.
  u32 threshold = get_max_flush_unit_num();
  const u32 half_pool = dm_data_buffer_capacity_units() / 2;
  // For example, a limit of 128 units with a pool of 200 gives a threshold of 100. A capacity that
  // halves to 0 leaves the configured limit alone.
  if (half_pool != 0 && half_pool < threshold) threshold = half_pool;
  if (cached < threshold) return;
  u32 whole_block_units = 0;
  for (list_node* it = list_begin(&rc->_buffer_list); it != list_end(&rc->_buffer_list); it = it->_next) {
    if (blocks_received(fi, rdb_of(it)->_range)) whole_block_units += rdb_of(it)->_range._num;
  }
  // With 100 units cached, 40 in whole blocks give 80 < 100 and everything is moved. 50 give 100,
  // so only the buffers of whole blocks go and the rest stay cached.
  if (whole_block_units * 2 < cached) {  // whole blocks alone would move less than half
    data_receiver_cp_buffer(rc, out);
    return;
  }
  for (list_node* it = list_begin(&rc->_buffer_list); it != list_end(&rc->_buffer_list);) {
    // Taken before the erase, which removes the node that the loop stands on.
    list_node* next = it->_next;
    if (blocks_received(fi, rdb_of(it)->_range)) {
      // Only the record's pointer moves. Erasing the old node next leaves out as the sole owner,
      // and walking in order keeps out sorted.
      list_push(out, it->_data);
      list_erase(&rc->_buffer_list, it);
    }
    it = next;
  }
  // The cached units are those of the buffers still cached.
  range_list_clear(&rc->_cur_cache_range);
  // Rebuilt and not reduced buffer by buffer. Cached buffers may overlap, since file_info_put_data
  // refuses only ranges wholly received, so taking out a moved buffer's units could drop units
  // that a remaining buffer still holds.
  range_list_add_buffer_range_list(&rc->_cur_cache_range, &rc->_buffer_list);
}

// ---- creating and closing ----

void on_create_done(tmp_file* /*file*/, void* owner, s32 result) {
  auto* fi = static_cast<file_info*>(owner);
  if (result == FM_ERR_OPEN_AFTER_CLOSE) return;  // closed meanwhile
  if (result != SUCCESS) {
    // Only a full disk keeps a code of its own; every other failure reaches the owner as a failed
    // creation.
    const s32 code = result == OB_ERR_NO_DISK_SPACE ? FILE_INFO_NO_DISK_SPACE : FILE_INFO_CREATE_FAILED;
    if (fi->_on_create != nullptr) fi->_on_create(fi->_owner, fi, code);
    return;
  }
  if (fi->_on_create != nullptr) fi->_on_create(fi->_owner, fi, SUCCESS);
  file_info_save_to_cfg_file(fi);
  // Tested after the owner's callback, so the file and the sizes are those that the callback left.
  if (fi->_tmp_file != nullptr && fi->_file_size != 0 && fi->_block_size != 0) {
    file_info_io()->init_file_info(fi->_tmp_file, fi->_file_size, fi->_block_size);
  }
  // Sends on the buffers that waited for the file, or looks for blocks to check. A download
  // already complete when loaded needs neither.
  if (fi->_complete_at_load == 0) file_info_flush_cached_buffer(fi);
}

void on_close_done(tmp_file* /*file*/, void* owner, s32 result) {
  auto* fi = static_cast<file_info*>(owner);
  fi->_close_posted = 0;
  // After a synced close everything written is durable; a failed sync leaves the resume file
  // as it was, claiming less. A complete download needs no resume file.
  if (result == SUCCESS && !file_info_ia_all_received(fi)) {
    fi->_unsynced_writes = 0;
    file_info_save_to_cfg_file(fi);
  }
  fi->_is_closing = 0;
  fi->_tmp_file = nullptr;
  fi_abandon_checks(fi);
  fi_free_check_buffer(fi);
  // The owner is called last: by then the file pointer is null, the checks are abandoned and the
  // check buffer is freed. Nothing here reads the record afterwards.
  if (fi->_on_close != nullptr) fi->_on_close(fi->_owner, fi, result);
}

// Runs as a posted notice when there is no file to close, so the owner gets its close callback in
// that case too.
void close_without_file(void* arg) {
  auto* fi = static_cast<file_info*>(arg);
  if (fi->_on_close != nullptr) fi->_on_close(fi->_owner, fi, SUCCESS);
}

// ---- reading for callers ----

struct read_request {
  // Carries the caller's callback through the file manager's read. It is freed by on_read_done
  // once the read was accepted, otherwise by file_info_asyn_read_data_buffer.
  file_info* fi;
  pipe_read_data_callback callback;
  void* user;
};

void on_read_done(tmp_file* /*file*/, void* owner, range_data_buffer* buffer, s32 result, u32 length) {
  auto* request = static_cast<read_request*>(owner);
  // The callback and its argument are copied out so that the request can be freed first. Nothing
  // is then left to clean up, whatever the callback does.
  pipe_read_data_callback callback = request->callback;
  void* user = request->user;
  delete request;
  callback(user, buffer, result, length);
}

// A null or empty range is not held by any list, so a caller cannot take "no units" for "units
// present".
s32 holds(const range_list* list, const range* r) {
  return r != nullptr && r->_num != 0 && range_list_is_include(list, r) ? TRUE : FALSE;
}

// ---- extension tables ----

constexpr const char* kMediaExtensions[] = {".qz",  ".avi", ".asf",  ".mpeg", ".mpga", ".mpg",
                                            ".mp4", ".m3u", ".mov",  ".wmv",  ".rmvb", ".rm",
                                            ".3gp", ".dat", ".flv",  ".mkv",  ".zvmv", ".swf"};
// Ties the table to its expected size, so adding or removing an extension means changing this
// number as well.
static_assert(sizeof(kMediaExtensions) / sizeof(kMediaExtensions[0]) == 18);

// The suffix includes its dot, as the entries do, and case is ignored. A name without a dot gives
// a null suffix, which matches nothing.
template <size_t N>
bool in_table(const char* suffix, const char* const (&table)[N]) {
  if (suffix == nullptr) return false;
  for (const char* entry : table) {
    if (ob_stricmp(suffix, entry) == 0) return true;
  }
  return false;
}

}  // namespace

// ---- shared helpers ----

u32 fi_total_units(const file_info* fi) { return fi->_file_size == 0 ? 0 : compute_unit_num(fi->_file_size); }

// Empty ({0, 0}) while the size is unknown, so callers test _file_size before reading anything
// into it.
range fi_file_range(const file_info* fi) { return range{0, fi_total_units(fi)}; }

void fi_notify_file_result(file_info* fi, s32 result) {
  if (fi->_on_file_result != nullptr) fi->_on_file_result(fi->_owner, fi, result);
}

// ---- record ----

int init_file_info(file_info* fi, void* owner) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Wipes the record without freeing anything, so it must not run on a record in use: its buffers
  // and lists would be lost. The fields whose start value may differ from zero are set after it.
  std::memset(static_cast<void*>(fi), 0, sizeof(*fi));
  fi->_owner = owner;
  fi->_bcid_enable = 1;
  fi->_is_calc_bcid = 1;
  fi->_media_state = FI_MEDIA_UNDECIDED;
  range_list_init(&fi->_done_check_range);
  range_list_init(&fi->_writed_range);
  range_list_init(&fi->_no_need_check_range);
  data_receiver_init(&fi->_receiver);
  buffer_list_init(&fi->_wait_buffer_list);
  list_init(&fi->_check_block_list);
  init_speed_calculator(&fi->_speed);
  return SUCCESS;
}

int unit_file_info(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Closed first, while the lists that describe the download are still filled.
  file_info_close_cfg_file(fi);
  range_list_clear(&fi->_done_check_range);
  range_list_clear(&fi->_writed_range);
  range_list_clear(&fi->_no_need_check_range);
  data_receiver_unit(&fi->_receiver);
  // These buffers left the receiver when they were flushed, so data_receiver_unit does not reach
  // them and they must go back to the pool here.
  drop_buffer_list(&fi->_wait_buffer_list);
  list_clear(&fi->_check_block_list);
  fi_end_checks(fi);  // the record is going: nothing may still read into it
  fi_free_bcid_table(fi);
  fi_drop_save_image(fi);
  fi_hash_free(fi);
  uninit_speed_calculator(&fi->_speed);
  return SUCCESS;
}

int init_file_info_slabs(void) { return mpool_create_slab_once(&g_file_info_slab, sizeof(file_info), kFileInfoSlabNominal); }

int uninit_file_info_slabs(void) { return mpool_destroy_slab_once(&g_file_info_slab); }

int file_info_alloc_node(file_info** out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  void* item = nullptr;
  // The item starts as null, so a failed request does not hand the caller a stray pointer. A node
  // needs init_file_info before any other use.
  const s32 ret = mpool_get_slip(g_file_info_slab, &item);
  *out = static_cast<file_info*>(item);
  return ret;
}

int file_info_free_node(file_info* fi) { return mpool_free_slip(g_file_info_slab, fi); }

int file_info_register_callbacks(file_info* fi, fi_create_result_callback on_create,
                                 fi_close_result_callback on_close, fi_block_check_callback on_block_check,
                                 fi_file_result_callback on_file_result,
                                 fi_get_buffer_list_callback on_get_buffer_list) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // All five are replaced at once, and null is allowed for the create, close and file-result
  // callbacks, which are tested before use. Register after init_file_info, which clears them.
  fi->_on_create = on_create;
  fi->_on_close = on_close;
  fi->_on_block_check = on_block_check;
  fi->_on_file_result = on_file_result;
  fi->_on_get_buffer_list = on_get_buffer_list;
  return SUCCESS;
}

// ---- data ----

int file_info_put_data(file_info* fi, const range* r, char** buffer, u32 data_length, u32 buffer_length) {
  // Cuts what a pipe delivered down to whole units within the file, then passes it to
  // file_info_put_safe_data. When the data is refused here, *buffer is unchanged and stays the
  // caller's.
  if (fi == nullptr || r == nullptr || buffer == nullptr || *buffer == nullptr) return FILE_INFO_BAD_RANGE;
  const u64 unit = unit_size();
  const u64 size = fi->_file_size;
  range got = *r;
  u64 length = data_length;
  if (got._index == 0xFFFFFFFFu || length == 0 || length > buffer_length) return FILE_INFO_BAD_RANGE;
  // Widened before multiplying, because a 32-bit product would wrap for units beyond 4 GB.
  const u64 start = static_cast<u64>(got._index) * unit;
  if (size != 0 && start + length > size) {
    if (start >= size) return FILE_INFO_BAD_RANGE;
    // With units of 1000 bytes and a file of 2500, 1000 bytes at unit 2 start at 2000 and are cut
    // to 500. The count rounds up, so they still make one unit, the file's short last one.
    length = size - start;
    got._num = static_cast<u32>((length + unit - 1) / unit);
  }
  if (length != static_cast<u64>(got._num) * unit) {
    // A partial last unit is dropped unless the data ends the file. With the size unknown the
    // data cannot end the file yet, so the same holds: units are never marked received for
    // bytes that were not given.
    if (size == 0 || start + length < size) {
      // With units of 1000 bytes and the size unknown, 2500 bytes given for 3 units become 2 units
      // and 2000 bytes. If the file is known to be 2500 bytes long, the same data ends it and all
      // 3 units stand.
      got._num = static_cast<u32>(length / unit);
      length = static_cast<u64>(got._num) * unit;
    }
    if (length == 0 || (size != 0 && size < (1ull << 32) && start + length > size)) return FILE_INFO_BAD_RANGE;
  }
  // Catches a range with no whole unit left, and one whose end would not fit in 32 bits.
  if (got._num == 0 || static_cast<u64>(got._index) + got._num > 0xFFFFFFFFull) return FILE_INFO_BAD_RANGE;
  // Only a range wholly received is refused. One that brings even a single new unit is taken
  // whole, so cached buffers may overlap.
  if (data_receiver_range_is_recv(&fi->_receiver, &got)) return FILE_INFO_ALREADY_RECEIVED;
  return file_info_put_safe_data(fi, &got, buffer, static_cast<u32>(length), buffer_length);
}

int file_info_put_safe_data(file_info* fi, const range* r, char** buffer, u32 data_length, u32 buffer_length) {
  if (fi == nullptr || r == nullptr || buffer == nullptr || *buffer == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const s32 ret = data_receiver_add_buffer(&fi->_receiver, r, *buffer, data_length, buffer_length);
  // The receiver did not take the buffer, so *buffer is left set and the caller still owns it.
  // After success it is cleared, which tells the caller not to free it.
  if (ret != SUCCESS) return ret;
  *buffer = nullptr;
  add_speed_record(&fi->_speed, data_length);
  // A failure here does not refuse the data: it stays cached or waiting, and later data tries
  // again.
  if (fi->_tmp_file == nullptr) file_info_try_create_file(fi);
  // Must come before the flush, which may move the new buffer out of the receiver's list.
  fi_hash_completed_blocks(fi, r);
  file_info_flush_data_to_file(fi, FALSE);
  return SUCCESS;
}

// Received units may still be in memory only; file_info_range_is_write answers for the disk.
s32 file_info_range_is_recv(file_info* fi, const range* r) {
  return fi != nullptr ? holds(&fi->_receiver._total_receive_range, r) : FALSE;
}
s32 file_info_range_is_write(file_info* fi, const range* r) { return fi != nullptr ? holds(&fi->_writed_range, r) : FALSE; }
s32 file_info_range_is_check(file_info* fi, const range* r) {
  return fi != nullptr ? holds(&fi->_done_check_range, r) : FALSE;
}
s32 file_info_range_is_cached(file_info* fi, const range* r) {
  return fi != nullptr ? holds(&fi->_receiver._cur_cache_range, r) : FALSE;
}

// True only when every range of the list is on disk; one unit missing makes it FALSE.
s32 file_info_rangelist_is_write(file_info* fi, const range_list* ranges) {
  if (fi == nullptr || ranges == nullptr) return FALSE;
  return range_list_is_contained(&fi->_writed_range, ranges) ? TRUE : FALSE;
}

// This getter and the two below return the record's own lists, not copies. They change as data
// arrives, and a change made through them changes the record.
range_list* file_info_get_recved_range_list(file_info* fi) {
  return fi != nullptr ? &fi->_receiver._total_receive_range : nullptr;
}
range_list* file_info_get_checked_range_list(file_info* fi) { return fi != nullptr ? &fi->_done_check_range : nullptr; }
range_list* file_info_get_writed_range_list(file_info* fi) { return fi != nullptr ? &fi->_writed_range : nullptr; }

int file_info_delete_range(file_info* fi, const range* r) {
  if (fi == nullptr || r == nullptr) return OB_ERR_INVALID_ARGUMENT;
  range_list_delete_range(&fi->_done_check_range, r, nullptr, nullptr);
  range_list_delete_range(&fi->_writed_range, r, nullptr, nullptr);
  // Drops every cached buffer that overlaps r, along with its units outside r. Those units also
  // stop being received and have to be fetched again.
  data_receiver_del_buffer(&fi->_receiver, r);
  // Still needed after the buffers are gone, because units already flushed have no cached buffer
  // through which they could be removed.
  data_receiver_erase_range(&fi->_receiver, r);
  fi_clear_checked_bits(fi, r);
  // A check under way may be working on data that was just forgotten, so its result must not
  // count.
  fi_abandon_checks(fi);
  return SUCCESS;
}

int file_info_clear_all_recv_data(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Only the received list is emptied here. The call below then brings the written units, the
  // checks and the cached buffers in line with it.
  range_list_clear(&fi->_receiver._total_receive_range);
  return file_info_asyn_all_recv_data(fi);
}

int file_info_asyn_all_recv_data(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Received units include cached ones that are not on disk: the written list keeps only
  // what it held and is still received.
  if (fi->_receiver._total_receive_range._node_size == 0) {
    range_list_clear(&fi->_writed_range);
  } else {
    range_list_adjust(&fi->_writed_range, &fi->_receiver._total_receive_range);
  }
  // No earlier check result is kept, so the blocks that are still received have to be checked
  // again.
  fi_clear_checked(fi);
  // Gives back the cached buffers that the received units no longer cover in full.
  data_receiver_syn_data_buffer(&fi->_receiver);
  fi_abandon_checks(fi);
  return SUCCESS;
}

s32 file_info_data_on_the_way(file_info* fi) {
  // Counts only lists at the file manager and buffers being hashed. Data in the cache or waiting
  // for the file does not make this TRUE.
  return fi != nullptr && (fi->_write_lists_out != 0 || fi_hash_busy(fi)) ? TRUE : FALSE;
}

int file_info_flush_data_to_file(file_info* fi, s32 force) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Buffers waiting for the file were hashed before they waited. While the file cannot take
  // them they stay where they are: taking them out only to put them back would move every
  // waiting record on each flush (a dry pool flushes on every buffer a pipe asks for).
  if (list_size(&fi->_wait_buffer_list) != 0 && takes_writes(fi)) {
    list waiting;
    list_init(&waiting);
    // Swapped into a local list because fi_write_or_wait may put buffers back on
    // _wait_buffer_list, and it must not merge that list with itself.
    list_swap(&waiting, &fi->_wait_buffer_list);
    fi_write_or_wait(fi, &waiting);
  }
  list out;
  buffer_list_init(&out);
  // The list stays empty while the cache is below the threshold, so most of the cost of an
  // unforced call is the choice itself.
  get_flush_data(fi, force, &out);
  fi_hash_then_write(fi, &out);
  return SUCCESS;
}

int file_info_flush_cached_buffer(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (list_size(&fi->_wait_buffer_list) != 0) {
    list out;
    list_init(&out);
    list_swap(&out, &fi->_wait_buffer_list);
    fi_write_or_wait(fi, &out);
    // Blocks are not looked at here, because on_write_done does that once these buffers are on
    // disk.
    return SUCCESS;
  }
  file_info_has_block_need_check(fi);
  return SUCCESS;
}

int file_info_try_create_file(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // May be called for every buffer that arrives: once there is a file, this is all it does.
  if (fi->_tmp_file != nullptr) return SUCCESS;
  if (fi->_file_path[0] == 0) return FILE_INFO_NO_DIRECTORY;
  if (fi->_file_name[0] == 0) return FILE_INFO_NO_FILE_NAME;
  const file_info_io_ops* io = file_info_io();
  tmp_file* file = nullptr;
  if (io->create(fi->_file_name, fi->_file_path, fi->_file_size, fi, on_create_done, &file,
                 fi->_block_index_variant) != SUCCESS ||
      file == nullptr) {
    return FILE_INFO_CREATE_REFUSED;
  }
  fi->_tmp_file = file;
  // Done again in on_create_done, since the size or the block size may become known while the file
  // is being created.
  if (fi->_file_size != 0 && fi->_block_size != 0) io->init_file_info(file, fi->_file_size, fi->_block_size);
  return SUCCESS;
}

// TRUE as soon as creation has been asked for. Whether the file really exists is answered by the
// file manager's is_created, which takes_writes tests.
s32 file_info_file_is_create(file_info* fi) { return fi != nullptr && fi->_tmp_file != nullptr ? TRUE : FALSE; }
s32 file_info_has_tmp_file(file_info* fi) { return file_info_file_is_create(fi); }

int file_info_close_tmp_file(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const file_info_io_ops* io = file_info_io();
  if (fi->_tmp_file == nullptr) return io->post_notice(close_without_file, fi);
  // A second close while one is under way answers SUCCESS and starts nothing, so the owner gets
  // one callback for both.
  if (fi->_close_after_hash != 0 || fi->_close_posted != 0) return SUCCESS;  // closing already
  // Set before the buffers come back, because on_write_done reads it to stop starting block
  // checks.
  fi->_is_closing = 1;
  fi_abandon_checks(fi);
  fi_free_check_buffer(fi);
  fi_hash_flush_queue(fi);
  if (fi_hash_running(fi)) {  // its buffers come back first; its completion goes on
    // The close is now only marked. file_info_close_tmp_file returns SUCCESS although nothing has
    // been handed to the file manager yet.
    fi->_close_after_hash = 1;
    return SUCCESS;
  }
  return fi_close_rest(fi);
}

int fi_close_rest(file_info* fi) {
  const file_info_io_ops* io = file_info_io();
  // At or above the size limit, or when the file does not exist yet, cached units are not written
  // on closing. They never joined the written units, so they are not claimed as data on disk.
  if (io->is_created(fi->_tmp_file) && fi->_file_size < FILE_INFO_CLOSE_FLUSH_LIMIT) {
    file_info_flush_data_to_file(fi, TRUE);
  }
  fi->_close_posted = 1;
  // The resume file is rewritten once the last write is durable (on_close_done).
  const int ret = file_info_ia_all_received(fi) ? io->close(fi->_tmp_file, on_close_done, fi)
                                                : io->close_synced(fi->_tmp_file, on_close_done, fi);
  return ret;
}

// Asks the file manager to resize the file and ignores how it ends. The record's own _file_size is
// not changed here.
int file_info_filesize_change(file_info* fi, u64 size) {
  if (fi == nullptr || fi->_tmp_file == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return file_info_io()->change_file_size(fi->_tmp_file, size, fi, [](tmp_file*, void*, s32) {});
}

int file_info_get_range_data_buffer(file_info* fi, u32 index, u32 num, list* out) {
  if (fi == nullptr || out == nullptr || num == 0) return -1;
  const range r{index, num};
  // The list may already hold entries, so success is judged by whether it grew. The added records
  // stay the receiver's and must not be freed through out, nor kept past a flush or a delete.
  const u32 before = list_size(out);
  if (data_receiver_get_releate_data_buffer(&fi->_receiver, &r, out) != SUCCESS) return -1;
  return list_size(out) > before ? SUCCESS : -1;
}

int file_info_asyn_read_data_buffer(file_info* fi, range_data_buffer* buffer, pipe_read_data_callback callback,
                                    void* user) {
  if (fi == nullptr || buffer == nullptr || callback == nullptr || fi->_tmp_file == nullptr) return -1;
  // Units that are received but not yet written cannot be read from the file, so they are refused.
  if (!holds(&fi->_writed_range, &buffer->_range)) return -1;
  auto* request = new (std::nothrow) read_request{fi, callback, user};
  if (request == nullptr) return OB_ERR_NO_MEMORY;
  const int ret = file_info_io()->asyn_read_buffer(fi->_tmp_file, buffer, on_read_done, request);
  // No completion follows a refused read, so the request is freed here and the callback is not
  // called.
  if (ret != SUCCESS) delete request;
  return ret;
}

int file_info_read_data(file_info* fi, range_data_buffer* buffer, pipe_read_data_callback callback, void* user) {
  // There are two ways to finish. SUCCESS means the data was copied from memory and the callback
  // will not be called; FILE_INFO_READ_PENDING means the file is being read and the callback
  // brings the result.
  if (fi == nullptr || buffer == nullptr || callback == nullptr || buffer->_data_ptr == nullptr) return -1;
  const range& r = buffer->_range;
  if (!holds(&fi->_receiver._total_receive_range, &r)) return -1;
  const u64 unit = unit_size();
  list* cached = &fi->_receiver._buffer_list;
  for (list_node* it = list_begin(cached); it != list_end(cached); it = it->_next) {
    const range_data_buffer* c = rdb_of(it);
    if (!range_is_overlap(&c->_range, &r)) continue;
    // The first cached buffer that overlaps serves when it holds the range's first unit.
    if (c->_range._index > r._index) break;
    const u64 offset = static_cast<u64>(r._index - c->_range._index) * unit;
    if (offset >= c->_data_length) break;
    // With units of 1000 bytes, a cached buffer at unit 10 with 4000 bytes and a request at unit
    // 12 give offset 2000 and 2000 bytes left. A request for 3000 then gets 2000, so the caller
    // must go by the updated _data_length.
    u64 count = c->_data_length - offset;
    if (count > buffer->_data_length) count = buffer->_data_length;
    if (count > buffer->_buffer_length) count = buffer->_buffer_length;
    std::memcpy(buffer->_data_ptr, c->_data_ptr + offset, static_cast<size_t>(count));
    buffer->_data_length = static_cast<u32>(count);
    return SUCCESS;
  }
  if (fi->_tmp_file == nullptr || !file_info_io()->is_created(fi->_tmp_file)) return -1;
  // The units are received but neither cached nor on disk yet, for instance in a list on its way
  // to the file. This code of its own tells that apart from a failure.
  if (!holds(&fi->_writed_range, &r)) return FILE_INFO_READ_NOT_WRITTEN;
  return file_info_asyn_read_data_buffer(fi, buffer, callback, user) == SUCCESS ? FILE_INFO_READ_PENDING : -1;
}

u32 file_info_get_file_percent(file_info* fi) {
  if (fi == nullptr || fi->_file_size == 0) return 0;
  if (file_info_ia_all_received(fi)) return 100;
  const u64 written = static_cast<u64>(range_list_get_total_num(&fi->_writed_range)) * unit_size();
  const u64 percent = written * 100 / fi->_file_size;
  // Whole units can add up to more than the file: 3 units of 1000 bytes in a file of 2500 give
  // 120. The figure stops at 99 until everything is also received and checked.
  return percent >= 100 ? 99 : static_cast<u32>(percent);
}

namespace {
u64 units_to_bytes(const file_info* fi, u32 units) {
  const u64 bytes = static_cast<u64>(units) * get_data_unit_size();
  // A short last unit counts in full, so 3 units of 1000 bytes in a file of 2500 are cut from 3000
  // to 2500. While the size is unknown there is nothing to cut to.
  return fi->_file_size != 0 && bytes > fi->_file_size ? fi->_file_size : bytes;
}
}  // namespace

// Includes units that are only in memory, so it can run ahead of file_info_get_writed_data_size.
u64 file_info_get_download_data_size(file_info* fi) {
  return fi != nullptr ? units_to_bytes(fi, range_list_get_total_num(&fi->_receiver._total_receive_range)) : 0;
}

u64 file_info_get_writed_data_size(file_info* fi) {
  return fi != nullptr ? units_to_bytes(fi, range_list_get_total_num(&fi->_writed_range)) : 0;
}

s32 file_info_ia_all_received(file_info* fi) {
  // With the size unknown the whole range would be empty, and an empty range must not pass for a
  // complete file.
  if (fi == nullptr || fi->_file_size == 0) return FALSE;
  const range whole = fi_file_range(fi);
  // All three lists must cover the file: received units may still be in memory, and written ones
  // may not have been checked.
  return range_list_is_include(&fi->_done_check_range, &whole) &&
                 range_list_is_include(&fi->_receiver._total_receive_range, &whole) &&
                 range_list_is_include(&fi->_writed_range, &whole)
             ? TRUE
             : FALSE;
}

// ---- statistics ----

u64* file_info_get_report_para(file_info* fi) { return fi != nullptr ? fi->_stat : nullptr; }

int file_info_handle_valid_data_report(file_info* fi, resource* res, u32 length) {
  if (fi == nullptr || res == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (get_resource_type(res) != P2P_RESOURCE) return SUCCESS;
  const u32 from = p2p_get_from(res);
  // Counted before the next test, which ends the work for every origin but 0 and 1.
  if (from == 3) fi->_stat[FI_STAT_ORIGIN_3_PEER] += length;
  if (from != 0 && from != 1) return SUCCESS;
  const u8 capability = p2p_get_capability(res);
  const bool peer_nated = is_nated(capability) != 0;
  // Origins 1 and 0 have the same set of counters. Those of origin 0 lie FI_STAT_ORIGIN_0 places
  // further on, so one offset picks the set for all cases below.
  const u32 code_offset = from == 1 ? 0 : FI_STAT_ORIGIN_0;
  if (ob_is_in_nat(ob_get_local_ip())) {
    if (!peer_nated) {
      fi->_stat[FI_STAT_PRIVATE_OPEN_PEER + code_offset] += length;
    } else {
      fi->_stat[FI_STAT_PRIVATE_NATED_PEER + code_offset] += length;
      // A peer behind the same NAT is counted twice on purpose: here and in the NATed total above.
      // The two counters must not be added together.
      if (is_same_nat(capability)) fi->_stat[FI_STAT_PRIVATE_SAME_NAT + code_offset] += length;
    }
  } else {
    fi->_stat[(peer_nated ? FI_STAT_PUBLIC_NATED_PEER : FI_STAT_PUBLIC_OPEN_PEER) + code_offset] +=
        length;
  }
  return SUCCESS;
}

int file_info_handle_err_data_report(file_info* fi, resource* res, u32 length) {
  if (fi == nullptr || res == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const u32 kind = get_resource_type(res);
  if (kind == P2P_RESOURCE) {
    const u32 from = p2p_get_from(res);
    // Origins 2 and 3 have counters of their own, and all others share one. HTTP and FTP share the
    // server counter below, and any other kind of resource adds nothing.
    fi->_stat[from == 2   ? FI_STAT_BAD_ORIGIN_2_PEER
              : from == 3 ? FI_STAT_BAD_ORIGIN_3_PEER
                          : FI_STAT_BAD_OTHER_PEER] += length;
  } else if (kind == HTTP_RESOURCE || kind == FTP_RESOURCE) {
    fi->_stat[FI_STAT_BAD_SERVER] += length;
  }
  return SUCCESS;
}

int file_info_add_overloap_date(file_info* fi, u32 length) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  fi->_stat[FI_STAT_OVERLAP] += length;
  return SUCCESS;
}

// ---- extensions ----

const char* get_file_suffix(const char* name) { return name != nullptr ? std::strrchr(name, '.') : nullptr; }

// Judged by the part from the last dot on, so a name without a dot is never excellent.
s32 is_excellent_filename(const char* name) { return in_table(get_file_suffix(name), OB_BINARY_SUFFIXES) ? TRUE : FALSE; }

s32 file_is_media_file(file_info* fi) {
  if (fi == nullptr) return FALSE;
  // Decided on the first call and remembered, so a later change of _file_name has no effect unless
  // _media_state is set back to undecided.
  if (fi->_media_state == FI_MEDIA_UNDECIDED) {
    char name[FILE_INFO_NAME_SIZE];
    // Works on a copy, because the ending is cut off below and the record's name must stay whole.
    ob_strncpy(name, fi->_file_name, sizeof(name) - 1);
    name[sizeof(name) - 1] = 0;
    const size_t n = std::strlen(name);
    // Takes off the three-character temporary ending so that the real extension counts. "film.mkv"
    // with that ending has 11 characters; cutting at 8 leaves ".mkv" as the suffix. The length
    // test keeps shorter names from being read before their start.
    if (n >= 3 && std::strcmp(name + n - 3, FILE_INFO_TMP_SUFFIX) == 0) name[n - 3] = 0;
    fi->_media_state = in_table(get_file_suffix(name), kMediaExtensions) ? FI_MEDIA_YES : FI_MEDIA_NO;
  }
  return fi->_media_state == FI_MEDIA_YES ? TRUE : FALSE;
}
