// The tmp file: unit blocks of the straddling pieces, their state file, and the queued reads and
// writes through the file manager.
#include "bt_download/bt_data_manager/bt_tmp_file.h"

#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "bt_download/bt_data_manager/bt_range_switch.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_info.h"
#include "data_manager/file_info_io.h"
#include "data_manager/file_manager.h"
#include "interface/ob_fs.h"

// A queued read of one unit. The node belongs to the caller and is held by pointer, so it has to
// stay in place until the callback, which gets the same node back.
struct bt_tmp_read_request {
  range _range;
  range_data_buffer* _node;
  bt_tmp_read_callback _callback;
  void* _user;
};

// A queued write of one unit, holding its own copy of the data. The block and the new-block mark
// are placeholders until send_write sets them, because the block number depends on the writes that
// completed before this one.
struct bt_tmp_write_request {
  range _range;
  char* _buffer; /* a pool buffer of one unit */
  u32 _buffer_length;
  bt_tmp_write_callback _callback;
  void* _user;
  u32 _block;
  bool _new_block;
};

// The part of a tmp file that the file manager's callbacks point at. It is allocated apart from
// bt_tmp_file so that it can outlive it: after tear-down it stays until the operations in flight
// and the close have come back, and free_when_idle then deletes it.
struct bt_tmp_file_io {
  bt_tmp_file* _owner = nullptr; /* null once torn down */
  // Units are stored in the order they were first written, not at their own offsets. If unit 500
  // is written first and unit 20 second, they take blocks 0 and 1, and the data file is two units
  // long.
  std::map<u32, u32> _nodes;     /* unit -> block */
  u32 _block_count = 0;
  tmp_file* _data_file = nullptr;
  u32 _state = BT_TMP_NOT_CREATED;
  std::deque<bt_tmp_read_request> _reads;
  std::deque<bt_tmp_write_request> _writes;
  bool _reading = false;
  bool _writing = false;
  // The request in flight has already left its queue, so this copy is what the completion callback
  // works from. One read and one write can be in flight at the same time.
  bt_tmp_read_request _current_read{};
  bt_tmp_write_request _current_write{};
  range_data_buffer _read_node{};
  std::string _directory;
  std::string _name;
  u32 _del_flag = 0;
  bool _closed = false; /* the data file's close has completed */
};

namespace {

u32 unit_size() { return get_data_unit_size(); }

// Queued copies that may still be taken past the buffer pool's cap.
constexpr size_t kPastCapWrites = 64;

// Directory and name are joined as they are, so the directory has to bring its own trailing
// separator.
std::string data_path(const bt_tmp_file_io* io) { return io->_directory + io->_name; }
std::string state_path(const bt_tmp_file_io* io) { return io->_directory + io->_name + ".cfg"; }

void free_pool_buffer(char** buffer, u32 length) {
  if (*buffer != nullptr) dm_free_buffer_to_data_buffer(length, buffer);
}

// Once torn down, the record goes when nothing of it is in flight and the file is closed.
void free_when_idle(bt_tmp_file_io* io) {
  if (io->_owner != nullptr || io->_reading || io->_writing) return;
  if (io->_data_file != nullptr && !io->_closed) return;
  delete io;
}

void update(bt_tmp_file_io* io);

// Ends everything still queued with the same code. The queues are swapped into locals first,
// because a callback may queue new requests, which must neither disturb these loops nor be
// answered with the old code. Write copies go back to the pool here; a read's buffer stays with
// its caller.
void answer_pending(bt_tmp_file_io* io, s32 code) {
  std::deque<bt_tmp_read_request> reads;
  std::deque<bt_tmp_write_request> writes;
  reads.swap(io->_reads);
  writes.swap(io->_writes);
  for (bt_tmp_write_request& w : writes) {
    free_pool_buffer(&w._buffer, w._buffer_length);
    if (w._callback != nullptr) w._callback(w._user, code, &w._range);
  }
  for (bt_tmp_read_request& r : reads) {
    if (r._callback != nullptr) r._callback(r._user, r._node, code, 0);
  }
}

void on_failed_file_closed(tmp_file* /*file*/, void* /*owner*/, s32 /*result*/) {}

// Completes the creation started by update. A call that arrives after tear-down, or that reports
// an open overtaken by a close, is ignored, since the close callback looks after the record in
// that case.
void on_create(tmp_file* /*file*/, void* owner, s32 result) {
  auto* io = static_cast<bt_tmp_file_io*>(owner);
  if (io->_owner == nullptr || io->_state != BT_TMP_CREATING || result == FM_ERR_OPEN_AFTER_CLOSE) return;
  if (result != SUCCESS) {
    // The next request tries again with a new record.
    tmp_file* failed = io->_data_file;
    io->_data_file = nullptr;
    io->_state = BT_TMP_NOT_CREATED;
    // The failed file is closed with no owner and an empty callback, so its late completion cannot
    // touch this record, which may already be creating another file.
    if (failed != nullptr) file_info_io()->close(failed, on_failed_file_closed, nullptr);
    // This comes after the state is back to not created, so a request queued from one of these
    // callbacks can start a new creation.
    answer_pending(io, result);
    return;
  }
  io->_state = BT_TMP_OPEN;
  update(io);
}

// Finishes the read in flight. A cancelled read, or one ending after tear-down, is not reported,
// and its buffer goes back to the pool here. Otherwise the buffer is the caller's again, whatever
// the result, with the node's data length set to 0 on failure.
void on_read(tmp_file* /*file*/, void* owner, range_data_buffer* /*buffer*/, s32 result, u32 read_length) {
  auto* io = static_cast<bt_tmp_file_io*>(owner);
  io->_reading = false;
  // Copied because the callback may queue another read; with the reading flag already cleared,
  // that read can start at once and overwrite the current request.
  bt_tmp_read_request req = io->_current_read;
  if (io->_owner == nullptr || result == FM_ERR_READ_CANCELLED) {
    free_pool_buffer(&io->_read_node._data_ptr, io->_read_node._buffer_length);
    free_when_idle(io);
    return;
  }
  io->_read_node._data_ptr = nullptr;
  req._node->_data_length = result == SUCCESS ? read_length : 0;
  if (req._callback != nullptr) req._callback(req._user, req._node, result, read_length);
  update(io);
}

// Finishes the write in flight. Only a successful write makes its unit known: the node, the block
// count and the valid range change here and not when the write is sent, so a failed write leaves
// its block number free for the next new unit.
void on_write(tmp_file* /*file*/, void* owner, list* buffers, s32 result) {
  auto* io = static_cast<bt_tmp_file_io*>(owner);
  drop_buffer_list_without_buffer(buffers);  // the file manager returned the pool buffers
  io->_writing = false;
  bt_tmp_write_request req = io->_current_write;
  if (io->_owner == nullptr || result == FM_ERR_WRITE_CANCELLED) {
    free_when_idle(io);
    return;
  }
  if (result == SUCCESS) {
    if (req._new_block) {
      // Keeps the block count equal to the number of nodes, with each block used once.
      // bt_tmp_file_load_from_cfg_file refuses a state file that breaks this.
      io->_nodes[req._range._index] = req._block;
      io->_block_count = req._block + 1;
    }
    range_list_add_range(&io->_owner->_valid_ranges, &req._range, nullptr, nullptr);
  }
  if (req._callback != nullptr) req._callback(req._user, result, &req._range);
  if (io->_owner == nullptr) return;
  // Saved after each successful write, once the data is in the file, so the state file does not
  // list a unit whose write has not completed. It follows the callback, which may have torn the
  // tmp file down.
  if (result == SUCCESS) bt_tmp_file_save_to_cfg_file(io->_owner);
  update(io);
}

// Starts the next queued read. The loop goes on only past requests that fail at once: each is
// answered and the next one tried, until a read is in flight or the queue is empty.
void send_read(bt_tmp_file_io* io) {
  while (!io->_reads.empty() && !io->_reading) {
    bt_tmp_read_request req = io->_reads.front();
    io->_reads.pop_front();
    auto found = io->_nodes.find(req._range._index);
    s32 ret = -1;
    if (found != io->_nodes.end()) {
      // The file manager is given the block, not the unit: if unit 70 lies in block 2, the range
      // read is block 2. The data goes straight into the caller's buffer.
      io->_read_node = range_data_buffer{range{found->second, 1}, unit_size(), req._node->_buffer_length,
                                         req._node->_data_ptr};
      io->_current_read = req;
      io->_reading = true;
      ret = file_info_io()->asyn_read_buffer(io->_data_file, &io->_read_node, on_read, io);
      // A refused read brings no completion, so the flag is cleared here; otherwise no later read
      // would start and the record could not be freed.
      if (ret != SUCCESS) io->_reading = false;
    }
    if (ret != SUCCESS && req._callback != nullptr) req._callback(req._user, req._node, ret, 0);
    if (io->_owner == nullptr) return;
  }
}

// Starts the next queued write, answering those that fail at once. With a single write in flight,
// two new units cannot be given the same block.
void send_write(bt_tmp_file_io* io) {
  while (!io->_writes.empty() && !io->_writing) {
    bt_tmp_write_request req = io->_writes.front();
    io->_writes.pop_front();
    auto found = io->_nodes.find(req._range._index);
    req._new_block = found == io->_nodes.end();
    // A unit written before is overwritten in its own block; a new one goes to the end. With 3
    // blocks in use, a new unit gets block 3 and the size set below becomes 4 units.
    req._block = req._new_block ? io->_block_count : found->second;
    range_data_buffer* record = nullptr;
    s32 ret = alloc_range_data_buffer_node(&record);
    if (ret == SUCCESS) {
      *record = range_data_buffer{range{req._block, 1}, unit_size(), req._buffer_length, req._buffer};
      list items;
      list_init(&items);
      ret = list_push(&items, record);
      if (ret == SUCCESS) {
        const u32 blocks = req._new_block ? io->_block_count + 1 : io->_block_count;
        // The file's size has to cover the block about to be written, so it is set before each
        // write.
        file_info_io()->init_file_info(io->_data_file, static_cast<u64>(blocks) * unit_size(), unit_size());
        io->_current_write = req;
        io->_writing = true;
        ret = file_info_io()->write_buffer_list(io->_data_file, &items, on_write, io);
        if (ret != SUCCESS) io->_writing = false;
      }
      // The local list is emptied either way. After a successful start the record is left to
      // on_write, and after a failed one it is freed here.
      list_clear(&items);
      if (ret != SUCCESS) free_range_data_buffer_node(record);
    }
    if (ret != SUCCESS) {
      // The write was not taken, so the copy is still this file's to return to the pool.
      free_pool_buffer(&req._buffer, req._buffer_length);
      if (req._callback != nullptr) req._callback(req._user, ret, &req._range);
      if (io->_owner == nullptr) return;
    }
  }
}

// Moves the queues on, and is called after each new request and each completion. The data file is
// created only when the first request waits. While it is being created requests just pile up, and
// on_create calls back here to send them.
void update(bt_tmp_file_io* io) {
  if (io->_owner == nullptr) return;
  if (io->_state == BT_TMP_OPEN) {
    send_read(io);
    if (io->_owner != nullptr) send_write(io);
    return;
  }
  if (io->_state != BT_TMP_NOT_CREATED || (io->_reads.empty() && io->_writes.empty())) return;
  tmp_file* file = nullptr;
  io->_state = BT_TMP_CREATING;
  const int ret = file_info_io()->create(io->_name.c_str(), io->_directory.c_str(), 0, io, on_create, &file, 0);
  if (ret != SUCCESS || file == nullptr) {
    io->_state = BT_TMP_NOT_CREATED;
    answer_pending(io, ret != SUCCESS ? ret : FILE_INFO_CREATE_REFUSED);
    return;
  }
  io->_data_file = file;
}

// ---- the state file ----

void put32(std::vector<char>* out, u32 v) {
  // Lowest byte first, whatever the machine's byte order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_ranges(std::vector<char>* out, const range_list* list) {
  put32(out, range_list_size(list));
  for (const range_list_node* n = list->_head_node; n != nullptr; n = n->_next_node) {
    put32(out, n->_range._index);
    put32(out, n->_range._num);
  }
}

// Reads the state file's numbers with a bounds check. Once fewer than 4 bytes are left, ok turns
// false and stays so, and each further call returns 0, so a caller may read several values and
// test ok once.
struct reader {
  const unsigned char* at;
  size_t left;
  bool ok = true;
  u32 next() {
    if (left < 4) {
      ok = false;
      return 0;
    }
    const u32 v = static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 | static_cast<u32>(at[2]) << 16 |
                  static_cast<u32>(at[3]) << 24;
    at += 4;
    left -= 4;
    return v;
  }
};

// A list of ranges as the writer makes them: each non-empty, in order, apart from the next.
bool read_ranges(reader* in, std::vector<range>* out) {
  const u32 count = in->next();
  // Each range takes 8 bytes, so a count the remaining bytes cannot hold is refused before the
  // loop starts.
  if (!in->ok || count > in->left / 8) return false;
  u64 end = 0;
  for (u32 i = 0; i < count; ++i) {
    const u32 index = in->next();
    const u32 num = in->next();
    // Summed in 64 bits so that a large index plus its count cannot wrap round and pass as a small
    // end.
    if (num == 0 || static_cast<u64>(index) + num > 0xFFFFFFFFull) return false;
    // After a range of 2 units at index 3 the end is 5: a next index of 5 touches it and is
    // refused, while 6 is accepted.
    if (i > 0 && index <= end) return false;  // overlapping, touching or out of order
    end = static_cast<u64>(index) + num;
    out->push_back(range{index, num});
  }
  return in->ok;
}

bool inside_one(const std::vector<range>& list, u64 index, u64 num) {
  for (const range& r : list) {
    if (index >= r._index && index + num <= static_cast<u64>(r._index) + r._num) return true;
  }
  return false;
}

// Forgets the ranges and the blocks together, since a valid unit without its block could not be
// read.
void reset(bt_tmp_file* tmp) {
  range_list_clear(&tmp->_tmp_ranges);
  range_list_clear(&tmp->_valid_ranges);
  tmp->_io->_nodes.clear();
  tmp->_io->_block_count = 0;
}

}  // namespace

// Sets up the record and takes over the state left by an earlier run. The result of the load is
// not looked at: a missing or unusable state file simply means starting empty. The data file
// itself is not opened here.
int bt_init_tmp_file(bt_tmp_file* tmp, const char* directory, const char* file_name) {
  if (tmp == nullptr || directory == nullptr || file_name == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (std::strlen(directory) > BT_TMP_FILE_DIRECTORY_MAX || std::strlen(file_name) > BT_TMP_FILE_NAME_MAX) {
    return FILE_INFO_TOO_LONG;
  }
  range_list_init(&tmp->_tmp_ranges);
  range_list_init(&tmp->_valid_ranges);
  tmp->_io = new (std::nothrow) bt_tmp_file_io;
  if (tmp->_io == nullptr) return OB_ERR_NO_MEMORY;
  tmp->_io->_owner = tmp;
  tmp->_io->_directory = directory;
  tmp->_io->_name = file_name;
  bt_tmp_file_load_from_cfg_file(tmp);
  return SUCCESS;
}

// Tears down without waiting for the file manager. The state is saved, or deleted when the delete
// flag is set, before reset empties what it is written from. Clearing the owner then tells later
// callbacks to do no more than free what they hold.
int bt_uninit_tmp_file(bt_tmp_file* tmp) {
  if (tmp == nullptr || tmp->_io == nullptr) return SUCCESS;
  bt_tmp_file_io* io = tmp->_io;
  const std::string state = state_path(io);
  if (io->_del_flag != 0) {
    ob_delete_file(state.c_str());
  } else {
    bt_tmp_file_save_to_cfg_file(tmp);
  }
  reset(tmp);
  // Requests still queued are dropped without a callback, and the buffers of waiting reads go back
  // to the pool along with the write copies. Operations in flight are left to on_read and
  // on_write.
  for (bt_tmp_read_request& r : io->_reads) free_pool_buffer(&r._node->_data_ptr, r._node->_buffer_length);
  for (bt_tmp_write_request& w : io->_writes) free_pool_buffer(&w._buffer, w._buffer_length);
  io->_reads.clear();
  io->_writes.clear();
  io->_owner = nullptr;
  tmp->_io = nullptr;
  // The name goes at once, while the file may still be open: once the task's files are closed
  // nothing of it is left, and a later task's tmp file of the same name is never removed by this
  // one's close.
  if (io->_del_flag != 0) ob_delete_file(data_path(io).c_str());
  if (io->_data_file != nullptr) {
    io->_state = BT_TMP_CLOSING;
    const int ret = file_info_io()->close(
        io->_data_file,
        [](tmp_file* /*file*/, void* owner, s32 /*result*/) {
          auto* closed = static_cast<bt_tmp_file_io*>(owner);
          closed->_closed = true;
          free_when_idle(closed);
        },
        io);
    // A refused close brings no callback, so the file counts as closed and the record can still be
    // freed.
    if (ret != SUCCESS) io->_closed = true;
  }
  free_when_idle(io);
  return SUCCESS;
}

// Only sets a mark; bt_uninit_tmp_file then removes the data file and the state file instead of
// saving.
int bt_tmp_file_set_del_flag(bt_tmp_file* tmp) {
  if (tmp == nullptr || tmp->_io == nullptr) return OB_ERR_INVALID_ARGUMENT;
  tmp->_io->_del_flag = 1;
  return SUCCESS;
}

// Restores the ranges and the unit-to-block map, returning 1 when a state was taken. Everything is
// parsed into locals and checked first, so any doubt gives 0 and an empty tmp file, not a
// half-filled one.
s32 bt_tmp_file_load_from_cfg_file(bt_tmp_file* tmp) {
  if (tmp == nullptr || tmp->_io == nullptr) return 0;
  bt_tmp_file_io* io = tmp->_io;
  reset(tmp);
  // Without the data file the state would promise units that cannot be read.
  if (!ob_file_exist(data_path(io).c_str())) return 0;
  ob_file fd = OB_INVALID_FILE;
  if (ob_open_ex(state_path(io).c_str(), OB_OPEN_RDONLY, &fd) != SUCCESS) return 0;
  u64 size = 0;
  std::vector<char> bytes;
  bool ok = ob_filesize(fd, &size) == SUCCESS && size <= (64u << 20);
  if (ok) {
    bytes.resize(static_cast<size_t>(size));
    u32 got = 0;
    ok = size == 0 || (ob_pread(fd, bytes.data(), static_cast<u32>(size), 0, &got) == SUCCESS && got == size);
  }
  ob_close_ex(fd);
  if (!ok) return 0;
  reader in{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  std::vector<range> tmp_ranges, valid, nodes;
  std::vector<u32> blocks;
  ok = in.next() == BT_TMP_FILE_STATE_VERSION && in.ok;
  // Block positions and ranges are counted in units, so a state saved with another unit size
  // cannot be used.
  ok = ok && in.next() == unit_size() && in.ok;
  ok = ok && read_ranges(&in, &tmp_ranges) && read_ranges(&in, &valid);
  const u32 block_count = ok ? in.next() : 0;
  const u32 node_count = ok ? in.next() : 0;
  // A node takes 12 bytes. Equal counts, together with the check below that no block repeats, mean
  // each block of the file belongs to exactly one unit.
  ok = ok && in.ok && node_count == block_count && node_count <= in.left / 12;
  std::vector<bool> block_used(ok ? block_count : 0, false);
  for (u32 i = 0; ok && i < node_count; ++i) {
    const u32 unit = in.next();
    const u32 num = in.next();
    const u32 block = in.next();
    // One unit per node, in unit order, each in its own block inside the file.
    ok = in.ok && num == 1 && block < block_count && !block_used[block] &&
         (nodes.empty() || unit > nodes.back()._index) && inside_one(valid, unit, num);
    if (ok) {
      block_used[block] = true;
      nodes.push_back(range{unit, num});
      blocks.push_back(block);
    }
  }
  // Every valid unit has its node: the nodes, merged, cover each valid range.
  if (ok) {
    // If the valid range is units 10 to 12 and the nodes are 10, 11 and 12, they merge into one
    // range of 3 that covers it. Without node 11 they stay two ranges, neither covers it, and the
    // state is refused.
    std::vector<range> merged;
    for (const range& n : nodes) {
      if (!merged.empty() && static_cast<u64>(merged.back()._index) + merged.back()._num == n._index) {
        ++merged.back()._num;
      } else {
        merged.push_back(n);
      }
    }
    for (const range& v : valid) ok = ok && inside_one(merged, v._index, v._num);
  }
  if (!ok) return 0;
  for (const range& r : tmp_ranges) range_list_add_range(&tmp->_tmp_ranges, &r, nullptr, nullptr);
  for (const range& r : valid) range_list_add_range(&tmp->_valid_ranges, &r, nullptr, nullptr);
  for (size_t i = 0; i < nodes.size(); ++i) io->_nodes[nodes[i]._index] = blocks[i];
  io->_block_count = block_count;
  return 1;
}

// Writes the whole state from offset 0 on each call: version, unit size, tmp ranges, valid ranges,
// block count, node count, then three numbers per node. The map keeps its units sorted, which
// gives the ascending order the loader insists on.
int bt_tmp_file_save_to_cfg_file(bt_tmp_file* tmp) {
  if (tmp == nullptr || tmp->_io == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const bt_tmp_file_io* io = tmp->_io;
  std::vector<char> image;
  put32(&image, BT_TMP_FILE_STATE_VERSION);
  put32(&image, unit_size());
  put_ranges(&image, &tmp->_tmp_ranges);
  put_ranges(&image, &tmp->_valid_ranges);
  put32(&image, io->_block_count);
  put32(&image, static_cast<u32>(io->_nodes.size()));
  for (const auto& [unit, block] : io->_nodes) {
    put32(&image, unit);
    put32(&image, 1);
    put32(&image, block);
  }
  ob_file fd = OB_INVALID_FILE;
  int ret = ob_open_ex(state_path(io).c_str(), OB_OPEN_RDWR_CREATE, &fd);
  if (ret != SUCCESS) return ret;
  u32 written = 0;
  ret = ob_pwrite(fd, image.data(), static_cast<u32>(image.size()), 0, &written);
  ob_close_ex(fd);
  return ret;
}

// Adds the pieces at the file's two ends, which it may share with its neighbours. With pieces of
// 100 bytes, a file at offset 250 with 300 bytes ends at 550, so pieces 2 and 5 are added. An
// empty file adds nothing.
int bt_add_tmp_file(bt_tmp_file* tmp, bt_range_switch* range_switch, u32 file_index) {
  if (tmp == nullptr || range_switch == nullptr || file_index >= range_switch->_file_num) return OB_ERR_INVALID_ARGUMENT;
  const bt_range_switch_file& file = range_switch->_file_array[file_index];
  const u64 piece = range_switch->_piece_size;
  if (piece == 0 || file._file_size == 0) return SUCCESS;
  std::vector<u32> pieces;
  // The first file has no neighbour before it, so its first piece is not added on that account.
  if (file_index > 0) pieces.push_back(static_cast<u32>(file._file_offset / piece));
  const u64 end = file._file_offset + file._file_size;
  // When nothing but empty files follow, the end equals the total size and there is no shared
  // piece. With 600 bytes in pieces of 100, the division would give piece 6, although the last one
  // is 5.
  if (file_index + 1 < range_switch->_file_num && end < range_switch->_total_size) {
    pieces.push_back(static_cast<u32>(end / piece));
  }
  for (u32 p : pieces) {
    range covering{};
    const int ret = brs_piece_to_extra_padding_range(range_switch, p, &covering);
    if (ret != SUCCESS) return ret;
    range_list_add_range(&tmp->_tmp_ranges, &covering, nullptr, nullptr);
  }
  return SUCCESS;
}

// Gives the units still to be fetched, leaving out those already on their way to disk so they are
// not fetched twice. With tmp units 8 to 15, of which 8 and 9 are valid, 10 is queued and 11 is
// being written, the result is 12 to 15.
int bt_get_tmp_file_need_donwload_range_list(bt_tmp_file* tmp, range_list* out) {
  if (tmp == nullptr || tmp->_io == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  range_list_cp_range_list(&tmp->_tmp_ranges, out);
  range_list_delete_range_list(out, &tmp->_valid_ranges);
  for (const bt_tmp_write_request& w : tmp->_io->_writes) range_list_delete_range(out, &w._range, nullptr, nullptr);
  if (tmp->_io->_writing) range_list_delete_range(out, &tmp->_io->_current_write._range, nullptr, nullptr);
  return SUCCESS;
}

int bt_tmp_file_get_valid_range_list(bt_tmp_file* tmp, range_list* out) {
  if (tmp == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return range_list_cp_range_list(&tmp->_valid_ranges, out);
}

s32 bt_is_tmp_file_range(bt_tmp_file* tmp, const range* r) {
  return tmp != nullptr && r != nullptr && r->_num != 0 && range_list_is_include(&tmp->_tmp_ranges, r) ? 1 : 0;
}

s32 bt_is_tmp_range_valid(bt_tmp_file* tmp, const range* r) {
  return tmp != nullptr && r != nullptr && r->_num != 0 && range_list_is_include(&tmp->_valid_ranges, r) ? 1 : 0;
}

// Queues the read of one valid unit into the node's buffer, which must hold a full unit. A refusal
// returns -1 without a callback. After SUCCESS the callback reports the outcome, and it may run
// before this call returns if the read cannot be started.
int bt_read_tmp_file(bt_tmp_file* tmp, const range* r, range_data_buffer* node, bt_tmp_read_callback callback,
                     void* user) {
  if (tmp == nullptr || tmp->_io == nullptr || r == nullptr || node == nullptr || node->_data_ptr == nullptr) return -1;
  if (r->_num != 1 || !bt_is_tmp_range_valid(tmp, r) || node->_buffer_length < unit_size()) return -1;
  tmp->_io->_reads.push_back(bt_tmp_read_request{*r, node, callback, user});
  update(tmp->_io);
  return SUCCESS;
}

// Splits the data into units and queues a copy of each, so the caller keeps its buffer. The
// callback runs once per unit with that unit's range, not once per call. The range must lie wholly
// inside the tmp ranges.
int bt_write_tmp_file(bt_tmp_file* tmp, const range* r, const char* data, u32 data_length,
                      bt_tmp_write_callback callback, void* user) {
  if (tmp == nullptr || tmp->_io == nullptr || r == nullptr || data == nullptr || r->_num == 0) return -1;
  if (!bt_is_tmp_file_range(tmp, r)) return -1;
  const u32 unit = unit_size();
  if (data_length == 0 || data_length > static_cast<u64>(r->_num) * unit) return -1;
  // Rounded up: with units of 16384 bytes, 20000 bytes make 2 units, the second holding 3616 bytes
  // of data. A range longer than its data has only its leading units written.
  const u32 units = (data_length + unit - 1) / unit;
  for (u32 i = 0; i < units; ++i) {
    u32 length = unit;
    char* buffer = nullptr;
    // Past the pool's cap if need be: the copy is taken while the pipes keep the pool full, and
    // one lost here would be fetched again although the sub-file stored it. The tmp ranges are a
    // few pieces per selected file, so the excess stays small; a queue longer than that (the
    // same units put again and again) takes only what the pool allows.
    const int ret = tmp->_io->_writes.size() < kPastCapWrites ? dm_get_buffer_past_cap(&length, &buffer)
                                                               : dm_get_buffer_from_data_buffer(&length, &buffer);
    if (ret != SUCCESS) return ret;
    const u32 at = i * unit;
    const u32 n = data_length - at < unit ? data_length - at : unit;
    // Blocks are written as whole units, so the part after a short last piece of data is zeroed
    // and does not carry over old pool contents.
    std::memset(buffer, 0, length);
    std::memcpy(buffer, data + at, n);
    tmp->_io->_writes.push_back(bt_tmp_write_request{range{r->_index + i, 1}, buffer, length, callback, user, 0, false});
  }
  update(tmp->_io);
  return SUCCESS;
}

u32 bt_tmp_file_block_count(bt_tmp_file* tmp) { return tmp != nullptr && tmp->_io != nullptr ? tmp->_io->_block_count : 0; }

// Returns -1 for a unit that has no completed write; the signed 64-bit result keeps that apart
// from every block number.
s64 bt_tmp_file_block_of(bt_tmp_file* tmp, u32 unit) {
  if (tmp == nullptr || tmp->_io == nullptr) return -1;
  auto found = tmp->_io->_nodes.find(unit);
  return found == tmp->_io->_nodes.end() ? -1 : static_cast<s64>(found->second);
}

u32 bt_tmp_file_state_of(bt_tmp_file* tmp) { return tmp != nullptr && tmp->_io != nullptr ? tmp->_io->_state : 0; }
