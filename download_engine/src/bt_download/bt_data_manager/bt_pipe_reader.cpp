// The upload readers: cached bytes copied, the rest read unit by unit, the retry timer.
#include "bt_download/bt_data_manager/bt_pipe_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_manager.h"

namespace {

// A stretch of an upload block that the cache could not supply, lying within one unit of one file.
// bpr_read_block copies the cached bytes, queues the rest as these requests in file order and
// hands them to a reader. The reader works on the front one alone: start_current waits until its
// unit is on disk and reads that unit, then on_read copies the wanted bytes to _destination and
// moves on. finish ends the reader and reports to the callback, unless the reader was cancelled.
struct read_request {
  char* _destination;
  u64 _file_pos; /* bytes of the file */
  u32 _length;
  u32 _file_index;
  u32 _unit;
};

}  // namespace

// The state of one block read, shared by the timer and read callbacks, which hold it as a raw
// pointer. While _reading is set it must stay allocated, so a cancel just sets _cancelled and
// leaves the deletion to on_read.
struct bt_pipe_reader_manager {
  bt_pipe_reader_list* _list; /* null once the list is gone while a read is out */
  char* _buffer;
  bt_range* _range;
  u32 _total_length;
  // Starts at the number of cached bytes, so finish can compare it with _total_length.
  u32 _delivered; /* copied and read */
  bt_pipe_read_callback _callback;
  void* _pipe;
  u32 _timer;      /* the retry timer's msgid, 0 none */
  bool _waiting;   /* the current request waits for its unit to reach the disk */
  bool _reading;   /* a read is out */
  bool _cancelled;
  u32 _retries;
  std::deque<read_request> _requests; /* the first is the current one */
  // One unit buffer, taken at the first read, reused by later requests and given back in finish.
  range_data_buffer _node;
};

namespace {

constexpr bt_reader_ops kNoOps{};
// Shared by all readers. The pointer is kept, not the table's contents, so the table must outlive
// its use.
const bt_reader_ops* g_ops = &kNoOps;

u32 unit_size() { return get_data_unit_size(); }

void remove_from_list(bt_pipe_reader_manager* m) {
  if (m->_list == nullptr) return;
  list* l = &m->_list->_managers;
  for (list_node* it = list_begin(l); it != list_end(l); it = it->_next) {
    if (it->_data == m) {
      list_erase(l, it);
      break;
    }
  }
}

// Deletes m, so callers must not touch it afterwards. Block buffer and range pass to the callback,
// or are freed here when the reader was cancelled, as its pipe is no longer told.
void finish(bt_pipe_reader_manager* m, s32 result) {
  if (m->_timer != 0) cancel_timer(m->_timer);
  m->_timer = 0;
  remove_from_list(m);
  if (m->_node._data_ptr != nullptr) dm_free_buffer_to_data_buffer(m->_node._buffer_length, &m->_node._data_ptr);
  if (m->_cancelled) {
    ob_free(m->_buffer);
    ob_free(m->_range);
  } else if (m->_callback != nullptr) {
    // Fewer bytes than asked for must never reach the peer as a block.
    const bool whole = result == SUCCESS && m->_delivered == m->_total_length;
    m->_callback(m->_pipe, m->_range, m->_buffer, whole ? SUCCESS : (result == SUCCESS ? -1 : result),
                 m->_delivered);
  }
  delete m;
}

void on_read(void* user, range_data_buffer* node, s32 result, u32 read_length);
void handle_retry(bt_pipe_reader_manager* m, u32 msgid);

// A cancelled timer's callback returns before it looks at user_data, because finish may already
// have deleted that reader.
void on_retry_timer(msg_info* info, s32 errcode, s16 /*remain*/, u32 /*elapsed*/, u32 msgid) {
  if (errcode == MSG_ERR_CANCELLED) return;
  handle_retry(reinterpret_cast<bt_pipe_reader_manager*>(info->user_data), msgid);
}

// Waits for the next tick of the reader's retry timer (started when none runs).
void wait_for_tick(bt_pipe_reader_manager* m) {
  m->_waiting = true;
  if (m->_timer != 0) return;
  u32 id = 0;
  if (start_timer(on_retry_timer, MSG_REPEAT_FOREVER, BT_READER_RETRY_MS, 0, reinterpret_cast<uintptr_t>(m), &id) ==
      SUCCESS) {
    m->_timer = id;
  }
}

// Starts the current request: a read when its unit is on disk, else the retry timer.
void start_current(bt_pipe_reader_manager* m) {
  bt_pipe_reader_list* l = m->_list;
  const read_request& req = m->_requests.front();
  const range unit{req._unit, 1};
  if (g_ops->range_is_write_in_disk == nullptr ||
      g_ops->range_is_write_in_disk(l->_data_manager, req._file_index, &unit) != 1) {
    wait_for_tick(m);  // not on disk yet (15405)
    return;
  }
  m->_waiting = false;
  if (m->_node._data_ptr == nullptr) {
    u32 length = unit_size();
    if (dm_get_buffer_from_data_buffer(&length, &m->_node._data_ptr) != SUCCESS) {
      m->_node._data_ptr = nullptr;
      wait_for_tick(m);  // no buffer now (15385): tried again on the next tick
      return;
    }
    m->_node._buffer_length = length;
  }
  u64 file_size = 0;
  brs_get_file_size(l->_range_switch, req._file_index, &file_size);
  // Widened before multiplying, so offsets beyond 4 GB do not wrap.
  const u64 start = static_cast<u64>(req._unit) * unit_size();
  const u64 left = file_size > start ? file_size - start : 0;
  m->_node._range = unit;
  // The last unit of a file may be short: with 16384-byte units and a 40000-byte file, unit 2
  // starts at 32768 and holds 7232 bytes.
  m->_node._data_length = static_cast<u32>(std::min<u64>(left, unit_size()));
  // Set before the call, since on_read may run inside read_data and clears it.
  m->_reading = true;
  // Stopped before the read starts: an on_read running inside read_data may start a timer for the
  // next request, or delete m.
  if (m->_timer != 0) {
    cancel_timer(m->_timer);
    m->_timer = 0;
  }
  const int ret = g_ops->read_data != nullptr
                      ? g_ops->read_data(l->_data_manager, req._file_index, &m->_node, on_read, m)
                      : -1;
  // ret is tested first because after a successful call m may already be gone.
  if (ret != SUCCESS && m->_reading) {
    m->_reading = false;
    finish(m, ret);
  }
}

// The next request, or the end.
void next(bt_pipe_reader_manager* m) {
  if (m->_requests.empty()) {
    finish(m, SUCCESS);
    return;
  }
  if (m->_cancelled) {
    finish(m, SUCCESS);
    return;
  }
  start_current(m);
}

// A tick of the retry timer: the waiting request is tried again; once its read is out the timer
// stops. A tick of a timer that is not the reader's own ends it with -1: the bytes so far are not
// the block.
void handle_retry(bt_pipe_reader_manager* m, u32 msgid) {
  if (msgid != m->_timer) {
    finish(m, -1);
    return;
  }
  // A buffer shortage leaves the timer running, so ticks go on until a read is out.
  if (!m->_waiting || m->_reading) return;
  start_current(m);
}

void on_read(void* user, range_data_buffer* /*node*/, s32 result, u32 read_length) {
  auto* m = static_cast<bt_pipe_reader_manager*>(user);
  m->_reading = false;
  if (m->_list == nullptr || m->_cancelled) {
    m->_cancelled = true;
    finish(m, -1);
    return;
  }
  // Copied by value, because pop_front destroys the queued request before its length is compared
  // below.
  const read_request req = m->_requests.front();
  const u64 off = req._file_pos - static_cast<u64>(req._unit) * unit_size();
  // A read that ends at or before the wanted offset brings nothing useful and counts as failed;
  // this also keeps read_length - off from wrapping. With 16384-byte units, file position 20000 is
  // offset 3616 in unit 1, so 3616 bytes read are not enough.
  if (result == FM_ERR_READ_CANCELLED || result != SUCCESS || read_length <= off) {
    // A cancelled read is not retried. Other failures are repeated at once, up to
    // BT_READER_MAX_RETRIES times for the same request, since a success resets the count.
    if (result == FM_ERR_READ_CANCELLED || ++m->_retries > BT_READER_MAX_RETRIES) {
      finish(m, BT_ERR_READ_FAILED);
      return;
    }
    start_current(m);
    return;
  }
  m->_retries = 0;
  const u32 n = static_cast<u32>(std::min<u64>(req._length, read_length - off));
  std::memcpy(req._destination, m->_node._data_ptr + off, n);
  m->_delivered += n;
  m->_requests.pop_front();
  // A short read is not repeated: the block ends with -1, and the callback still learns how many
  // bytes arrived.
  if (n < req._length) {
    finish(m, -1);
    return;
  }
  next(m);
}

bool part_before(const read_range_info* a, const read_range_info* b) {
  if (a->_file_index != b->_file_index) return a->_file_index < b->_file_index;
  if (a->_file_pos != b->_file_pos) return a->_file_pos < b->_file_pos;
  return a->_length < b->_length;
}

}  // namespace

void bpr_set_reader_ops(const bt_reader_ops* ops) { g_ops = ops != nullptr ? ops : &kNoOps; }

int bprm_init_list(bt_pipe_reader_list* readers, void* data_manager, bt_range_switch* range_switch) {
  if (readers == nullptr) return OB_ERR_INVALID_ARGUMENT;
  list_init(&readers->_managers);
  readers->_data_manager = data_manager;
  readers->_range_switch = range_switch;
  return SUCCESS;
}

int bprm_uninit_list(bt_pipe_reader_list* readers) {
  if (readers == nullptr) return SUCCESS;
  // Gathered first, because finish erases nodes from the list being walked.
  std::vector<bt_pipe_reader_manager*> all;
  for (list_node* it = list_begin(&readers->_managers); it != list_end(&readers->_managers); it = it->_next) {
    all.push_back(static_cast<bt_pipe_reader_manager*>(it->_data));
  }
  list_clear(&readers->_managers);
  for (bt_pipe_reader_manager* m : all) {
    m->_cancelled = true;
    // Tells a later on_read that the list is gone; it then frees the reader without touching the
    // list.
    m->_list = nullptr;
    if (!m->_reading) finish(m, -1);  // a read still out frees it at its completion
  }
  return SUCCESS;
}

// On an error return the callback has not run and the caller keeps buffer and range. On SUCCESS
// the callback may already have run, even with a failure result.
int bpr_read_block(bt_pipe_reader_list* readers, bt_range* r, char* buffer, u32 length, bt_pipe_read_callback callback,
                   void* pipe) {
  if (readers == nullptr || r == nullptr || buffer == nullptr || r->_length != length) return OB_ERR_INVALID_ARGUMENT;
  list parts;
  list_init(&parts);
  int ret = brs_bt_range_to_read_range_info_list(readers->_range_switch, r, &parts);
  if (ret != SUCCESS) return ret;
  std::vector<read_range_info*> sorted;
  for (list_node* it = list_begin(&parts); it != list_end(&parts); it = it->_next) {
    sorted.push_back(static_cast<read_range_info*>(it->_data));
  }
  // The destination simply advances from part to part, so their order decides where the bytes land
  // in the block.
  std::stable_sort(sorted.begin(), sorted.end(), part_before);
  const u32 unit = unit_size();
  std::deque<read_request> requests;
  u32 copied = 0;
  char* destination = buffer;
  ret = sorted.empty() ? -1 : SUCCESS;
  for (read_range_info* part : sorted) {
    if (ret != SUCCESS) break;
    if (g_ops->is_range_can_read == nullptr || g_ops->is_range_can_read(readers->_data_manager, part->_file_index) != 1) {
      ret = -1;
      break;
    }
    u64 at = part->_file_pos;
    u64 left = part->_length;
    // Splits the part at unit borders. With 16384-byte units, 16384 bytes from position 20000
    // become 12768 bytes of unit 1 and 3616 of unit 2.
    while (left != 0) {
      const u32 u = static_cast<u32>(at / unit);
      const range file_unit{u, 1};
      u64 n = 0;
      bool cached = false;
      if (g_ops->file_range_is_cached != nullptr &&
          g_ops->file_range_is_cached(readers->_data_manager, part->_file_index, &file_unit) == 1) {
        list buffers;
        list_init(&buffers);
        if (g_ops->get_cache_data_buffer != nullptr) {
          g_ops->get_cache_data_buffer(readers->_data_manager, part->_file_index, &file_unit, &buffers);
        }
        void* item = nullptr;
        list_pop(&buffers, &item);
        list_clear(&buffers);
        const auto* b = static_cast<const range_data_buffer*>(item);
        const u64 b_start = b != nullptr ? static_cast<u64>(b->_range._index) * unit : 0;
        // A cached buffer may end inside its unit. If unit 1 holds 4096 bytes, it ends at 20480:
        // position 20000 yields 480 bytes, and the next pass queues the unit's remainder as a disk
        // read.
        if (b != nullptr && at >= b_start && at < b_start + b->_data_length) {
          n = std::min<u64>(left, b_start + b->_data_length - at);
          std::memcpy(destination, b->_data_ptr + (at - b_start), static_cast<size_t>(n));
          copied += static_cast<u32>(n);
          cached = true;
        }
      }
      if (!cached) {
        n = std::min<u64>(left, static_cast<u64>(u + 1) * unit - at);
        requests.push_back(read_request{destination, at, static_cast<u32>(n), part->_file_index, u});
      }
      at += n;
      left -= n;
      destination += n;
    }
  }
  // The sorted pointers refer to these entries, so they are released after the loop.
  brs_release_read_range_info_list(&parts);
  if (ret != SUCCESS) return ret;
  // A fully cached block needs no reader, and its callback runs before this function returns.
  if (requests.empty()) {
    if (callback != nullptr) callback(pipe, r, buffer, SUCCESS, length);
    return SUCCESS;
  }
  auto* m = new (std::nothrow) bt_pipe_reader_manager{};
  if (m == nullptr) return OB_ERR_NO_MEMORY;
  m->_list = readers;
  m->_buffer = buffer;
  m->_range = r;
  m->_total_length = length;
  m->_delivered = copied;
  m->_callback = callback;
  m->_pipe = pipe;
  m->_requests.swap(requests);
  ret = list_push(&readers->_managers, m);
  if (ret != SUCCESS) {
    delete m;
    return ret;
  }
  start_current(m);
  return SUCCESS;
}

// Cancels the pipe's readers without calling their callbacks; their buffers and ranges are freed.
int bpr_clear_pipe(bt_pipe_reader_list* readers, void* pipe) {
  if (readers == nullptr) return SUCCESS;
  std::vector<bt_pipe_reader_manager*> mine;
  for (list_node* it = list_begin(&readers->_managers); it != list_end(&readers->_managers); it = it->_next) {
    auto* m = static_cast<bt_pipe_reader_manager*>(it->_data);
    if (m->_pipe == pipe) mine.push_back(m);
  }
  for (bt_pipe_reader_manager* m : mine) {
    m->_cancelled = true;
    if (!m->_reading) finish(m, -1);  // else the read in flight finishes it
  }
  return SUCCESS;
}

void bprm_retry_tick(bt_pipe_reader_list* readers, u32 msgid) {
  if (readers == nullptr) return;
  // Gathered first, as a retry can finish a reader and unlink its node.
  std::vector<bt_pipe_reader_manager*> waiting;
  for (list_node* it = list_begin(&readers->_managers); it != list_end(&readers->_managers); it = it->_next) {
    auto* m = static_cast<bt_pipe_reader_manager*>(it->_data);
    if (m->_waiting && !m->_reading) waiting.push_back(m);
  }
  for (bt_pipe_reader_manager* m : waiting) handle_retry(m, msgid);
}

// Includes cancelled readers whose read is still out.
u32 bprm_reader_count(bt_pipe_reader_list* readers) {
  return readers != nullptr ? list_size(&readers->_managers) : 0;
}
