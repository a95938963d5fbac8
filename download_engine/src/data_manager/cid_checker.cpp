// Block size, block hashes and checks, the no-need-check list, CID and GCID.
#include "data_manager/cid_checker.h"

#include <cstring>

#include "common/mempool.h"
#include "common/sha1.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_info.h"
#include "data_manager/file_info_internal.h"
#include "data_manager/file_info_io.h"
#include "data_manager/file_manager.h"
#include "data_manager/sha1_job.h"

namespace {

u32 g_read_length = CHECK_READ_LENGTH;

range_data_buffer* rdb_of(list_node* node) { return static_cast<range_data_buffer*>(node->_data); }

u32 block_of(list_node* node) { return static_cast<u32>(reinterpret_cast<uintptr_t>(node->_data)); }

u64 block_bytes(const file_info* fi, u32 block) {
  const u64 start = static_cast<u64>(block) * fi->_block_size;
  if (fi->_file_size <= start) return 0;
  const u64 left = fi->_file_size - start;
  return left < fi->_block_size ? left : fi->_block_size;
}

u8* bcid_of(file_info* fi, u32 block) { return fi->_bcid._bcid_buffer + static_cast<size_t>(block) * SHA1_DIGEST_SIZE; }

void set_checked_bit(file_info* fi, u32 block) {
  if (fi->_bcid._bcid_bitmap != nullptr && block < fi->_bcid._bcid_num) {
    fi->_bcid._bcid_bitmap[block / 8] = static_cast<u8>(fi->_bcid._bcid_bitmap[block / 8] | (1u << (block % 8)));
  }
}

bool in_no_need_check(file_info* fi, const range& br) {
  return range_list_is_relevant(&fi->_no_need_check_range, &br) != 0;
}

bool block_is_checked(file_info* fi, const range& br) {
  return br._num != 0 && range_list_is_include(&fi->_done_check_range, &br) != 0;
}

// The outcome of a block hashed from memory: compared with the hub's hash, or kept.
int judge_block(file_info* fi, u32 block, const u8* digest) {
  const range br = file_info_block_range(fi, block);
  if (fi->_bcid_hub_valid) {
    if (std::memcmp(digest, bcid_of(fi, block), SHA1_DIGEST_SIZE) != 0) {
      data_receiver_del_buffer(&fi->_receiver, &br);
      file_info_notify_check(fi, block, FALSE);
      return FILE_INFO_BLOCK_MISMATCH;
    }
  } else if (fi->_is_calc_bcid) {
    std::memcpy(bcid_of(fi, block), digest, SHA1_DIGEST_SIZE);
  }
  file_info_notify_check(fi, block, TRUE);
  return SUCCESS;
}

// ---- reading blocks back ----

}  // namespace

// A block under check read back from disk: the read buffer and the block's SHA-1 context. A
// file checks up to FI_CHECK_LANES blocks at once, one run each, so that the blocks of a file
// whose data reached the disk out of order (all of them complete near the end) are hashed on
// more than one file worker. The hash of each read runs on a file worker, and while it is there
// the context and the bytes are the job's: a file that closes (or a record that goes) meanwhile
// lets go of the run, and the job's completion frees it.
struct fi_check_run {
  file_info* fi;  // null once let go of
  range_data_buffer* buffer;
  sha1_context ctx;
  u8 digest[SHA1_DIGEST_SIZE];
  u32 hashing;    // a hash job holds ctx and the buffer's bytes
  u32 finished;   // that job finishes the block's hash into digest
  s32 block;      // the block under check; -1 none
  u32 left_bytes; // of the block, still to hash
  u32 pending;    // a read into the buffer, or the hash of what it read, is in flight
};

namespace {

// Reads for checks take up to this many bytes (whole units, at least the module's read length,
// never more than a block): one file-worker round trip for a block of 1 MiB instead of 64.
constexpr u32 kCheckReadMax = 1048576u;

void free_run(fi_check_run* run) {
  if (run->buffer != nullptr) {
    ob_free(run->buffer->_data_ptr);
    free_range_data_buffer_node(run->buffer);
  }
  ob_free(run);
}

bool run_busy(const fi_check_run* run) { return run != nullptr && (run->block >= 0 || run->pending != 0); }

// The run ends its block without a verdict.
void end_block(file_info* fi, fi_check_run* run) {
  run->block = -1;
  fi_written_scan_due(fi);
}

void on_check_read(tmp_file* file, void* owner, range_data_buffer* buffer, s32 result, u32 length);

int read_next_piece(file_info* fi, fi_check_run* run) {
  range_data_buffer* b = run->buffer;
  const u32 unit = get_data_unit_size();
  const u32 block = static_cast<u32>(run->block);
  const range br = file_info_block_range(fi, block);
  const u64 done = block_bytes(fi, block) - run->left_bytes;
  const u32 first = br._index + static_cast<u32>(done / unit);
  u32 units = b->_buffer_length / unit;
  if (units > br._index + br._num - first) units = br._index + br._num - first;
  b->_range = range{first, units};
  const u64 want = static_cast<u64>(units) * unit;
  b->_data_length = static_cast<u32>(want < run->left_bytes ? want : run->left_bytes);
  run->pending = 1;
  const int ret = file_info_io()->asyn_read_buffer(fi->_tmp_file, b, on_check_read, fi);
  if (ret != SUCCESS) {
    run->pending = 0;
    end_block(fi, run);
  }
  return ret;
}

void finish_block_check(file_info* fi, fi_check_run* run) {
  const u32 block = static_cast<u32>(run->block);
  const u8* digest = run->digest;
  end_block(fi, run);
  const range br = file_info_block_range(fi, block);
  // Data forgotten while it was read back is not judged.
  if (br._num == 0 || !range_list_is_include(&fi->_writed_range, &br)) return;
  const bool unchecked_ok = fi->_bcid_hub_valid == 0 || in_no_need_check(fi, br);
  if (unchecked_ok) {
    if (fi->_is_calc_bcid && block < fi->_bcid._bcid_num) std::memcpy(bcid_of(fi, block), digest, SHA1_DIGEST_SIZE);
    file_info_notify_check(fi, block, TRUE);
  } else {
    file_info_notify_check(fi, block, std::memcmp(bcid_of(fi, block), digest, SHA1_DIGEST_SIZE) == 0);
  }
}

// Frees a lane's run unless a read still holds it; one whose hash is still on a file worker is
// let go of (the job frees it when it comes back).
void free_lane(file_info* fi, u32 lane) {
  fi_check_run* run = fi->_check_runs[lane];
  if (run == nullptr) return;
  if (run->hashing) {
    run->fi = nullptr;
    fi->_check_runs[lane] = nullptr;
    return;
  }
  if (run->pending) return;
  fi->_check_runs[lane] = nullptr;
  free_run(run);
}

u32 lane_of(file_info* fi, const fi_check_run* run) {
  for (u32 lane = 0; lane < FI_CHECK_LANES; ++lane) {
    if (fi->_check_runs[lane] == run) return lane;
  }
  return FI_CHECK_LANES;
}

// The next queued block, or a new look for blocks to check. An idle lane keeps no buffer: a
// check takes one of up to a block's size.
void next_check(file_info* fi, fi_check_run* run) {
  if (list_size(&fi->_check_block_list) != 0) {
    start_check_blocks(fi);
    return;
  }
  const u32 lane = lane_of(fi, run);
  if (lane < FI_CHECK_LANES) free_lane(fi, lane);
  file_info_has_block_need_check(fi);
}

// What a read brought is hashed: the block goes on with its next read, or is judged.
void after_hash(file_info* fi, fi_check_run* run) {
  if (run->left_bytes > 0 && !run->finished) {
    read_next_piece(fi, run);
    return;
  }
  finish_block_check(fi, run);
  next_check(fi, run);
}

void on_check_hashed(void* owner, s32 result) {
  auto* run = static_cast<fi_check_run*>(owner);
  run->hashing = 0;
  file_info* fi = run->fi;
  if (fi == nullptr) {  // let go of while the job ran
    free_run(run);
    return;
  }
  run->pending = 0;
  if (run->block < 0) {  // abandoned meanwhile
    next_check(fi, run);
    return;
  }
  if (result != SUCCESS) {  // the hand-off failed: the context is lost with it
    end_block(fi, run);
    fi_notify_file_result(fi, result);
    return;
  }
  after_hash(fi, run);
}

void on_check_read(tmp_file* /*file*/, void* owner, range_data_buffer* buffer, s32 result, u32 /*length*/) {
  auto* fi = static_cast<file_info*>(owner);
  fi_check_run* run = nullptr;
  for (fi_check_run* r : fi->_check_runs) {
    if (r != nullptr && r->buffer == buffer) run = r;
  }
  if (run == nullptr) {
    fi_notify_file_result(fi, FILE_INFO_FOREIGN_READ);
    return;
  }
  run->pending = 0;
  if (fi->_is_closing) {  // the close frees what the check held
    end_block(fi, run);
    fi_free_check_buffer(fi);
    return;
  }
  if (run->block < 0) {  // abandoned while the read was on the way
    next_check(fi, run);
    return;
  }
  if (result == FM_ERR_READ_CANCELLED) {  // cancelled (a resize): the check ends quietly
    end_block(fi, run);
    return;
  }
  if (result != SUCCESS) {
    end_block(fi, run);
    fi_notify_file_result(fi, result);
    return;
  }
  u32 n = buffer->_data_length;
  if (n > run->left_bytes) n = run->left_bytes;
  run->left_bytes -= n;
  run->finished = run->left_bytes == 0 || n == 0 ? 1 : 0;
  const sha1_span span{reinterpret_cast<const u8*>(buffer->_data_ptr), n};
  run->hashing = 1;
  run->pending = 1;
  if (sha1_job_start(&run->ctx, &span, 1, run->finished ? run->digest : nullptr, on_check_hashed, run) == SUCCESS) {
    return;
  }
  // No job to be had: hashed here, as it must go on either way.
  run->hashing = 0;
  run->pending = 0;
  sha1_update(&run->ctx, span.data, span.length);
  if (run->finished) sha1_finish(&run->ctx, run->digest);
  after_hash(fi, run);
}

int alloc_check_buffer(file_info* fi, u32 lane) {
  if (fi->_check_runs[lane] != nullptr) return SUCCESS;
  const u32 unit = get_data_unit_size();
  u32 size = fi->_block_size < kCheckReadMax ? fi->_block_size : kCheckReadMax;
  size = (size + unit - 1) / unit * unit;
  if (size < g_read_length) size = g_read_length;
  void* record = nullptr;
  if (ob_malloc(sizeof(fi_check_run), &record) != SUCCESS) return OB_ERR_NO_MEMORY;
  auto* run = static_cast<fi_check_run*>(record);
  std::memset(static_cast<void*>(run), 0, sizeof(*run));
  range_data_buffer* b = nullptr;
  void* data = nullptr;
  if (alloc_range_data_buffer_node(&b) != SUCCESS) {
    ob_free(run);
    return OB_ERR_NO_MEMORY;
  }
  if (ob_malloc(size, &data) != SUCCESS) {
    free_range_data_buffer_node(b);
    ob_free(run);
    return OB_ERR_NO_MEMORY;
  }
  b->_range = range{0, 0};
  b->_data_length = 0;
  b->_buffer_length = size;
  b->_data_ptr = static_cast<char*>(data);
  run->fi = fi;
  run->buffer = b;
  run->block = -1;
  fi->_check_runs[lane] = run;
  return SUCCESS;
}

// ---- CID ----

// Reads bytes [offset, offset + length) of the temporary file through the file manager, into
// the scratch buffer (whole units), and hashes them.
s32 hash_file_part(file_info* fi, sha1_context* ctx, u64 offset, u64 length, char* scratch, u32 scratch_size) {
  const u64 unit = get_data_unit_size();
  const u32 first = static_cast<u32>(offset / unit);
  const u32 units = static_cast<u32>((offset + length + unit - 1) / unit) - first;
  range_data_buffer b;
  b._range = range{first, units};
  u64 bytes = static_cast<u64>(units) * unit;
  const u64 to_end = fi->_file_size - static_cast<u64>(first) * unit;
  if (bytes > to_end) bytes = to_end;
  if (bytes > scratch_size) return FILE_INFO_CID_READ_FAILED;
  b._data_length = static_cast<u32>(bytes);
  b._buffer_length = scratch_size;
  b._data_ptr = scratch;
  if (file_info_io()->syn_read_buffer(fi->_tmp_file, &b) != SUCCESS) return FILE_INFO_CID_READ_FAILED;
  sha1_update(ctx, reinterpret_cast<const u8*>(scratch) + (offset - static_cast<u64>(first) * unit),
              static_cast<u32>(length));
  return SUCCESS;
}

}  // namespace

// ---- shared helpers ----

void fi_clear_checked(file_info* fi) {
  fi_written_scan_due(fi);
  fi_hash_forget(fi);
  range_list_clear(&fi->_done_check_range);
  if (fi->_bcid._bcid_bitmap != nullptr) std::memset(fi->_bcid._bcid_bitmap, 0, (fi->_bcid._bcid_num + 7) / 8);
  fi->_bcid._prev_first_block = fi->_bcid._prev_last_block = 0xFFFFFFFFFFFFFFFFull;
}

void fi_clear_checked_bits(file_info* fi, const range* r) {
  const u32 upb = fi->_unit_num_per_block;
  fi_written_scan_due(fi);
  if (fi->_bcid._bcid_bitmap == nullptr || upb == 0 || r->_num == 0) return;
  for (u32 b = r->_index / upb; b <= (r->_index + r->_num - 1) / upb && b < fi->_bcid._bcid_num; ++b) {
    fi->_bcid._bcid_bitmap[b / 8] = static_cast<u8>(fi->_bcid._bcid_bitmap[b / 8] & ~(1u << (b % 8)));
  }
  fi->_bcid._prev_first_block = fi->_bcid._prev_last_block = 0xFFFFFFFFFFFFFFFFull;
}

void fi_abandon_checks(file_info* fi) {
  list_clear(&fi->_check_block_list);
  for (fi_check_run* run : fi->_check_runs) {
    if (run != nullptr) run->block = -1;
  }
  fi_written_scan_due(fi);
  fi_hash_forget(fi);
}

bool fi_check_under_way(const file_info* fi) {
  for (const fi_check_run* run : fi->_check_runs) {
    if (run_busy(run)) return true;
  }
  return false;
}

bool fi_block_under_check(const file_info* fi, u32 block) {
  for (const fi_check_run* run : fi->_check_runs) {
    if (run != nullptr && run->block == static_cast<s32>(block)) return true;
  }
  return false;
}

void fi_end_checks(file_info* fi) {
  for (fi_check_run* run : fi->_check_runs) {
    if (run == nullptr) continue;
    run->block = -1;
    run->pending = 0;
  }
  fi_free_check_buffer(fi);
}

int fi_queue_block(file_info* fi, u32 block) {
  list* q = &fi->_check_block_list;
  list_node* it = list_begin(q);
  while (it != list_end(q) && block_of(it) < block) it = it->_next;
  if (it != list_end(q) && block_of(it) == block) return SUCCESS;
  const int ret = list_insert(q, reinterpret_cast<void*>(static_cast<uintptr_t>(block)), it);
  if (ret != SUCCESS) fi_written_scan_due(fi);
  return ret;
}

constexpr u64 kAskedBlocks = 8;

void fi_queue_written_blocks(file_info* fi, const range* r) {
  const u32 upb = fi->_unit_num_per_block;
  if (upb == 0 || r->_num == 0 || fi->_is_calc_bcid == 0 || fi->_bcid_enable == 0) return;
  const u64 first_block = r->_index / upb;
  const u64 last_block = (static_cast<u64>(r->_index) + r->_num - 1) / upb;
  if (last_block - first_block < kAskedBlocks) {  // a write's few blocks: asked one by one
    for (u64 b = first_block; b <= last_block && b < fi->_bcid._bcid_num; ++b) {
      const range br = file_info_block_range(fi, static_cast<u32>(b));
      if (fi_block_under_check(fi, static_cast<u32>(b))) {
        fi_written_scan_due(fi);
        continue;
      }
      if (range_list_is_include(&fi->_writed_range, &br) && !block_is_checked(fi, br)) fi_queue_block(fi, static_cast<u32>(b));
    }
    return;
  }
  // Many blocks (the whole file): one walk over the written nodes, a block counting when one
  // node holds all of it. Asking block by block walks the list each time, which a download in
  // random order (thousands of nodes) cannot afford after every write.
  const range_list_node* checked = fi->_done_check_range._head_node;  // moves with the blocks
  for (const range_list_node* n = fi->_writed_range._head_node; n != nullptr; n = n->_next_node) {
    const u64 start = n->_range._index;
    const u64 end = start + n->_range._num;
    if (start / upb > last_block) break;
    for (u64 b = (start + upb - 1) / upb < first_block ? first_block : (start + upb - 1) / upb;
         b <= last_block && b < fi->_bcid._bcid_num; ++b) {
      const range br = file_info_block_range(fi, static_cast<u32>(b));
      if (br._num == 0 || static_cast<u64>(br._index) + br._num > end) break;
      if (fi_block_under_check(fi, static_cast<u32>(b))) {
        fi_written_scan_due(fi);
        continue;
      }
      while (checked != nullptr && checked->_range._index + checked->_range._num <= br._index) checked = checked->_next_node;
      const bool done = checked != nullptr && checked->_range._index <= br._index &&
                        checked->_range._index + checked->_range._num >= br._index + br._num;
      if (!done) fi_queue_block(fi, static_cast<u32>(b));
    }
  }
}

void fi_free_check_buffer(file_info* fi) {
  for (u32 lane = 0; lane < FI_CHECK_LANES; ++lane) free_lane(fi, lane);
}

int fi_alloc_bcid_table(file_info* fi, u32 count) {
  void* hashes = nullptr;
  void* bitmap = nullptr;
  if (count != 0) {
    if (ob_malloc(count * SHA1_DIGEST_SIZE, &hashes) != SUCCESS) return OB_ERR_NO_MEMORY;
    if (ob_malloc((count + 7) / 8, &bitmap) != SUCCESS) {
      ob_free(hashes);
      return OB_ERR_NO_MEMORY;
    }
    std::memset(hashes, 0, count * SHA1_DIGEST_SIZE);
    std::memset(bitmap, 0, (count + 7) / 8);
  }
  fi_free_bcid_table(fi);
  fi->_bcid._bcid_num = count;
  fi->_bcid._bcid_buffer = static_cast<u8*>(hashes);
  fi->_bcid._bcid_bitmap = static_cast<u8*>(bitmap);
  fi->_bcid._prev_first_block = fi->_bcid._prev_last_block = 0xFFFFFFFFFFFFFFFFull;
  return SUCCESS;
}

void fi_free_bcid_table(file_info* fi) {
  ob_free(fi->_bcid._bcid_buffer);
  ob_free(fi->_bcid._bcid_bitmap);
  fi->_bcid._bcid_buffer = nullptr;
  fi->_bcid._bcid_bitmap = nullptr;
  fi->_bcid._bcid_num = 0;
}

// ---- size and blocks ----

u32 compute_block_size(u64 file_size) {
  u64 block = BLOCK_SIZE_MIN;
  while (block < BLOCK_SIZE_MAX && block * BLOCK_COUNT_TARGET < file_size) block *= 2;
  return static_cast<u32>(block);
}

range file_info_block_range(file_info* fi, u32 block) {
  const u32 upb = fi->_unit_num_per_block;
  const u32 total = fi_total_units(fi);
  const u64 first = static_cast<u64>(block) * upb;
  if (upb == 0 || first >= total) return range{0, 0};
  const u32 num = total - first < upb ? static_cast<u32>(total - first) : upb;
  return range{static_cast<u32>(first), num};
}

int file_info_set_filesize(file_info* fi, u64 size) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const u32 block_size = compute_block_size(size);
  const u64 count = size == 0 ? 0 : (size + block_size - 1) / block_size;
  fi->_bcid_hub_valid = 0;
  if (fi_alloc_bcid_table(fi, static_cast<u32>(count)) != SUCCESS) {
    fi_notify_file_result(fi, FILE_INFO_NO_MEMORY_FOR_BCID);
    return OB_ERR_NO_MEMORY;
  }
  fi->_file_size = size;
  fi->_block_size = block_size;
  fi->_unit_num_per_block = (block_size + get_data_unit_size() - 1) / get_data_unit_size();
  fi_written_scan_due(fi);
  // The table starts empty: what was checked against other blocks is checked again.
  fi_clear_checked(fi);
  if (fi->_tmp_file != nullptr) file_info_io()->init_file_info(fi->_tmp_file, size, block_size);
  if (fi->_tmp_file != nullptr && fi->_writed_range._node_size != 0) file_info_has_block_need_check(fi);
  return SUCCESS;
}

u64 file_info_get_filesize(file_info* fi) { return fi != nullptr ? fi->_file_size : 0; }
s32 file_info_filesize_is_valid(file_info* fi) { return fi != nullptr && fi->_file_size != 0 ? TRUE : FALSE; }
u32 file_info_get_blocksize(file_info* fi) { return fi != nullptr ? fi->_block_size : 0; }

int file_info_set_hub_return_info(file_info* fi, u64 size, u32 hub_value, const u8* bcids, u32 bcid_num,
                                  u32 block_size) {
  if (fi == nullptr || bcids == nullptr || size == 0 || block_size == 0 ||
      block_size % get_data_unit_size() != 0 || (size + block_size - 1) / block_size != bcid_num) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  const bool keep_map = (fi->_bcid_hub_valid != 0 || fi->_bcid_map_from_cfg != 0) &&
                        fi->_bcid._bcid_num == bcid_num && fi->_block_size == block_size;
  void* hashes = nullptr;
  if (ob_malloc(bcid_num * SHA1_DIGEST_SIZE, &hashes) != SUCCESS) {
    fi_notify_file_result(fi, FILE_INFO_NO_MEMORY_FOR_BCID);
    return OB_ERR_NO_MEMORY;
  }
  std::memcpy(hashes, bcids, bcid_num * SHA1_DIGEST_SIZE);
  if (!keep_map && fi_alloc_bcid_table(fi, bcid_num) != SUCCESS) {
    ob_free(hashes);
    fi_notify_file_result(fi, FILE_INFO_NO_MEMORY_FOR_BCID);
    return OB_ERR_NO_MEMORY;
  }
  ob_free(fi->_bcid._bcid_buffer);
  fi->_bcid._bcid_buffer = static_cast<u8*>(hashes);
  fi->_bcid._hub_value = hub_value;
  fi->_file_size = size;
  fi->_block_size = block_size;
  fi->_unit_num_per_block = block_size / get_data_unit_size();
  fi_written_scan_due(fi);
  if (!keep_map) fi_clear_checked(fi);  // blocks hashed here are checked again, against the hub's
  fi->_bcid_hub_valid = 1;
  if (fi->_tmp_file != nullptr) file_info_io()->init_file_info(fi->_tmp_file, size, block_size);
  if (!keep_map && fi->_tmp_file != nullptr && fi->_writed_range._node_size != 0) file_info_has_block_need_check(fi);
  return SUCCESS;
}

int file_info_invalid_bcid(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  fi->_bcid_hub_valid = 0;
  fi_clear_checked(fi);
  return SUCCESS;
}

s32 file_info_bcid_valid(file_info* fi) { return fi != nullptr && fi->_bcid_hub_valid ? TRUE : FALSE; }
u32 file_info_get_bcid_num(file_info* fi) { return fi != nullptr ? fi->_bcid._bcid_num : 0; }
u8* file_info_get_bcid_buffer(file_info* fi) { return fi != nullptr ? fi->_bcid._bcid_buffer : nullptr; }

// ---- ids ----

int file_info_set_cid(file_info* fi, const u8* cid) {
  if (fi == nullptr || cid == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::memcpy(fi->_cid, cid, SHA1_DIGEST_SIZE);
  fi->_cid_valid = 1;
  return SUCCESS;
}

int file_info_set_gcid(file_info* fi, const u8* gcid) {
  if (fi == nullptr || gcid == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::memcpy(fi->_gcid, gcid, SHA1_DIGEST_SIZE);
  fi->_gcid_valid = 1;
  return SUCCESS;
}

int file_info_invalid_cid(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::memset(fi->_cid, 0, SHA1_DIGEST_SIZE);
  fi->_cid_valid = 0;
  return SUCCESS;
}

int file_info_invalid_gcid(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::memset(fi->_gcid, 0, SHA1_DIGEST_SIZE);
  fi->_gcid_valid = 0;
  return SUCCESS;
}

s32 file_info_cid_is_valid(file_info* fi) { return fi != nullptr && fi->_cid_valid ? TRUE : FALSE; }
s32 file_info_gcid_is_valid(file_info* fi) { return fi != nullptr && fi->_gcid_valid ? TRUE : FALSE; }

s32 file_info_get_shub_cid(file_info* fi, u8* out) {
  if (fi == nullptr || out == nullptr) return 0;
  std::memcpy(out, fi->_cid, SHA1_DIGEST_SIZE);
  return fi->_cid_valid ? 1 : 0;
}

s32 file_info_get_shub_gcid(file_info* fi, u8* out) {
  if (fi == nullptr || out == nullptr) return 0;
  std::memcpy(out, fi->_gcid, SHA1_DIGEST_SIZE);
  return fi->_gcid_valid ? 1 : 0;
}

s32 get_file_3_part_cid(file_info* fi, u8* out, s32* error) {
  s32 dummy = 0;
  if (error == nullptr) error = &dummy;
  *error = SUCCESS;
  if (fi == nullptr || out == nullptr || fi->_tmp_file == nullptr || !file_info_io()->is_created(fi->_tmp_file) ||
      fi->_file_size == 0) {
    *error = FILE_INFO_CID_READ_FAILED;
    return 0;
  }
  const u64 size = fi->_file_size;
  const u64 unit = get_data_unit_size();
  const bool three_parts = size > CID_WHOLE_FILE_LIMIT;
  // One buffer for the largest read: a part spans at most ceil(20480 / U) + 1 units.
  const u64 scratch_size = three_parts ? ((CID_PART_SIZE + unit - 1) / unit + 1) * unit : size;
  void* scratch = nullptr;
  if (ob_malloc(static_cast<u32>(scratch_size), &scratch) != SUCCESS) {
    *error = FILE_INFO_CID_NO_MEMORY;
    return 0;
  }
  sha1_context ctx;
  sha1_initialize(&ctx);
  s32 ret = SUCCESS;
  char* buf = static_cast<char*>(scratch);
  if (three_parts) {
    const u64 offsets[3] = {0, size / 3, size - CID_PART_SIZE};
    for (u64 offset : offsets) {
      ret = hash_file_part(fi, &ctx, offset, CID_PART_SIZE, buf, static_cast<u32>(scratch_size));
      if (ret != SUCCESS) break;
    }
  } else {
    ret = hash_file_part(fi, &ctx, 0, size, buf, static_cast<u32>(scratch_size));
  }
  ob_free(scratch);
  if (ret != SUCCESS) {
    *error = ret;
    return 0;
  }
  sha1_finish(&ctx, out);
  return 1;
}

s32 file_info_check_cid(file_info* fi, s32* error) {
  if (fi == nullptr || !fi->_cid_valid) return 0;
  u8 cid[SHA1_DIGEST_SIZE];
  if (!get_file_3_part_cid(fi, cid, error)) return 0;
  return std::memcmp(cid, fi->_cid, SHA1_DIGEST_SIZE) == 0 ? 1 : 0;
}

s32 get_file_gcid(file_info* fi, u8* out) {
  if (fi == nullptr || out == nullptr || fi->_file_size == 0 || fi->_bcid._bcid_num == 0) return 0;
  if (!file_info_is_all_checked(fi)) return 0;
  sha1_context ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, fi->_bcid._bcid_buffer, fi->_bcid._bcid_num * SHA1_DIGEST_SIZE);
  sha1_finish(&ctx, out);
  return 1;
}

s32 file_info_check_gcid(file_info* fi) {
  if (fi == nullptr || !fi->_gcid_valid) return 0;
  u8 gcid[SHA1_DIGEST_SIZE];
  if (!get_file_gcid(fi, gcid)) return 0;
  return std::memcmp(gcid, fi->_gcid, SHA1_DIGEST_SIZE) == 0 ? 1 : 0;
}

int compute_3part_range_list(u64 size, range_list* out) {
  if (out == nullptr || size == 0) return OB_ERR_INVALID_ARGUMENT;
  range r{};
  if (size <= CID_WHOLE_FILE_LIMIT) {
    pos_length_to_range(&r, 0, size, size);
    return range_list_add_range(out, &r, nullptr, nullptr);
  }
  const u64 offsets[3] = {0, size / 3, size - CID_PART_SIZE};
  for (u64 offset : offsets) {
    pos_length_to_range(&r, offset, CID_PART_SIZE, size);
    const int ret = range_list_add_range(out, &r, nullptr, nullptr);
    if (ret != SUCCESS) return ret;
  }
  return SUCCESS;
}

int file_info_set_bcid_enable(file_info* fi, s32 enable) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  fi->_bcid_enable = enable ? 1 : 0;
  fi_written_scan_due(fi);
  return SUCCESS;
}

int file_info_set_is_calc_bcid(file_info* fi, s32 calc) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  fi->_is_calc_bcid = calc ? 1 : 0;
  fi_written_scan_due(fi);
  return SUCCESS;
}

// ---- checked blocks ----

int file_info_add_check_done_range(file_info* fi, const range* r) {
  if (fi == nullptr || r == nullptr) return OB_ERR_INVALID_ARGUMENT;
  range_list_node* node = nullptr;
  const int ret = range_list_add_range(&fi->_done_check_range, r, nullptr, &node);
  if (ret != SUCCESS) return ret;
  if (node != nullptr) file_info_sync_bcid_bitmap(fi, node->_range._index, node->_range._num);
  return SUCCESS;
}

int file_info_sync_bcid_bitmap(file_info* fi, u32 first_unit, u32 unit_num) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const u32 upb = fi->_unit_num_per_block;
  if (fi->_bcid._bcid_bitmap == nullptr || upb == 0 || unit_num == 0) return SUCCESS;
  const u64 end_unit = static_cast<u64>(first_unit) + unit_num;
  const u64 first_block = (static_cast<u64>(first_unit) + upb - 1) / upb;
  // The file's last block ends with the file, so a span reaching the end covers it.
  const u64 end_block = end_unit >= fi_total_units(fi) ? fi->_bcid._bcid_num : end_unit / upb;
  if (first_block >= end_block) return SUCCESS;
  u64 from = first_block;
  if (first_block == fi->_bcid._prev_first_block && fi->_bcid._prev_last_block < end_block) {
    from = fi->_bcid._prev_last_block;
  }
  for (u64 b = from; b < end_block; ++b) set_checked_bit(fi, static_cast<u32>(b));
  fi->_bcid._prev_first_block = first_block;
  fi->_bcid._prev_last_block = end_block - 1;
  return SUCCESS;
}

s32 file_info_block_is_checked(file_info* fi, u32 block) {
  if (fi == nullptr || fi->_bcid._bcid_bitmap == nullptr || block >= fi->_bcid._bcid_num) return FALSE;
  return (fi->_bcid._bcid_bitmap[block / 8] >> (block % 8)) & 1u ? TRUE : FALSE;
}

s32 file_info_is_all_checked(file_info* fi) {
  if (fi == nullptr || fi->_bcid._bcid_num == 0) return FALSE;
  for (u32 b = 0; b < fi->_bcid._bcid_num; ++b) {
    if (!file_info_block_is_checked(fi, b)) return FALSE;
  }
  return TRUE;
}

int file_info_notify_check(file_info* fi, u32 block, s32 ok) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (fi->_bcid_enable == 0) return SUCCESS;
  const range br = file_info_block_range(fi, block);
  if (ok) {
    set_checked_bit(fi, block);
    file_info_add_check_done_range(fi, &br);
  } else {
    data_receiver_erase_range(&fi->_receiver, &br);
    range_list_delete_range(&fi->_writed_range, &br, nullptr, nullptr);
    fi_written_scan_due(fi);
  }
  if (fi->_on_block_check != nullptr) fi->_on_block_check(fi->_owner, fi, &br, ok ? 1 : 0);
  return SUCCESS;
}

namespace {

s32 need_check(file_info* fi, bool whole_pass) {
  if (fi == nullptr || fi->_file_size == 0) return FALSE;
  if (fi->_bcid_enable && fi->_is_calc_bcid && whole_pass) {
    const range whole = fi_file_range(fi);
    fi->_written_scan_clean = 1;  // cleared again by a block it has to pass over
    fi_queue_written_blocks(fi, &whole);
  }
  if (list_size(&fi->_check_block_list) != 0 || fi_check_under_way(fi)) {
    start_check_blocks(fi);
    return TRUE;
  }
  if (file_info_ia_all_received(fi) && fi->_finish_notified == 0) {
    fi->_finish_notified = 1;
    fi_notify_file_result(fi, SUCCESS);
  }
  return FALSE;
}

}  // namespace

s32 file_info_has_block_need_check(file_info* fi) { return need_check(fi, true); }

// A write asks its own blocks; what lies elsewhere in the file only needs a new look when
// something other than writes changed it (see fi_written_scan_due): walking every written
// range after every write costs the engine thread most of its time in a download whose
// pieces arrive in random order.
s32 fi_need_check_after_write(file_info* fi) {
  return need_check(fi, fi == nullptr || fi->_written_scan_clean == 0);
}

int file_info_reset_bcid_info(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (fi->_bcid_reset_once) return SUCCESS;
  fi->_bcid_reset_once = 1;
  fi_clear_checked(fi);
  fi_abandon_checks(fi);
  file_info_has_block_need_check(fi);
  return SUCCESS;
}

int start_check_blocks(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (!fi->_is_calc_bcid || fi->_tmp_file == nullptr || fi->_is_closing || !file_info_io()->is_created(fi->_tmp_file)) {
    return SUCCESS;
  }
  list* q = &fi->_check_block_list;
  int ret = SUCCESS;
  for (u32 lane = 0; lane < FI_CHECK_LANES; ++lane) {
    if (run_busy(fi->_check_runs[lane])) continue;
    bool started = false;
    while (!started && list_size(q) != 0) {
      void* item = nullptr;
      list_pop(q, &item);
      const u32 block = static_cast<u32>(reinterpret_cast<uintptr_t>(item));
      const range br = file_info_block_range(fi, block);
      if (br._num == 0 || block_is_checked(fi, br) || !range_list_is_include(&fi->_writed_range, &br)) continue;
      if (alloc_check_buffer(fi, lane) != SUCCESS) {
        fi_queue_block(fi, block);
        fi_notify_file_result(fi, FILE_INFO_NO_MEMORY_FOR_CHECK);
        return OB_ERR_NO_MEMORY;
      }
      fi_check_run* run = fi->_check_runs[lane];
      run->block = static_cast<s32>(block);
      run->left_bytes = static_cast<u32>(block_bytes(fi, block));
      sha1_initialize(&run->ctx);
      started = true;
      const int r = read_next_piece(fi, run);
      if (r != SUCCESS && ret == SUCCESS) ret = r;
    }
    if (!started) free_lane(fi, lane);
    // The file may have closed or gone idle through a read that failed at once.
    if (fi->_is_closing || fi->_tmp_file == nullptr) break;
  }
  return ret;
}

s32 file_info_add_no_need_check_range(file_info* fi, const range* r) {
  if (fi == nullptr || r == nullptr || !file_is_media_file(fi)) return FALSE;
  range_list_add_range(&fi->_no_need_check_range, r, nullptr, nullptr);
  return range_list_get_total_num(&fi->_no_need_check_range) <= NO_NEED_CHECK_BLOCKS * fi->_unit_num_per_block
             ? TRUE
             : FALSE;
}

u32 get_read_length(void) { return g_read_length; }

int file_info_adjust_max_read_length(void) {
  if (get_data_unit_size() > g_read_length) g_read_length = get_data_unit_size();
  return SUCCESS;
}

int check_block(file_info* fi, u32 block, list* buffer_list, s32 free_duplicates) {
  if (fi == nullptr || buffer_list == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (block >= fi->_bcid._bcid_num) return FILE_INFO_BLOCK_OUT_OF_RANGE;
  const u64 unit = get_data_unit_size();
  const range br = file_info_block_range(fi, block);
  const u32 end = br._index + br._num;
  u32 pos = br._index;
  sha1_context ctx;
  sha1_initialize(&ctx);
  for (list_node* it = list_begin(buffer_list); it != list_end(buffer_list);) {
    list_node* next = it->_next;
    range_data_buffer* b = rdb_of(it);
    const u32 s = b->_range._index;
    const u32 e = s + b->_range._num;
    if (s >= end) break;
    if (e <= br._index) {
      it = next;
      continue;
    }
    if (e <= pos) {  // wholly inside what was hashed: a duplicate
      if (free_duplicates) {
        drop_buffer_from_range_buffer(b);
        free_range_data_buffer_node(b);
        list_erase(buffer_list, it);
      }
      it = next;
      continue;
    }
    if (s > pos) break;  // a gap
    const u32 upto = e < end ? e : end;
    const u64 offset = static_cast<u64>(pos - s) * unit;
    u64 bytes = static_cast<u64>(upto - pos) * unit;
    if (offset >= b->_data_length) break;
    if (offset + bytes > b->_data_length) {
      // Only the file's last unit may be partial.
      if (upto != fi_total_units(fi)) break;
      bytes = b->_data_length - offset;
    }
    sha1_update(&ctx, reinterpret_cast<const u8*>(b->_data_ptr) + offset, static_cast<u32>(bytes));
    pos = upto;
    it = next;
  }
  if (pos < end) return FILE_INFO_BLOCK_NOT_CACHED;
  u8 digest[SHA1_DIGEST_SIZE];
  sha1_finish(&ctx, digest);
  return judge_block(fi, block, digest);
}
