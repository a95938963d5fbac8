// The eMule part checker. See emule_part_checker.h.
#include "emule/emule_data_manager/emule_part_checker.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "data_manager/file_info.h"
#include "data_manager/file_manager.h"

namespace {

// Checks received parts by MD4 through a small state machine driven by writes, read callbacks and
// retry timers. Ranges are turned into queued part numbers; emule_check_next_part takes one and
// step reads and hashes its units in order, until a read has to wait or the digest can be
// compared. The current part, its next unit and the running MD4 state stay in the checker, so a
// check goes on where it stopped. One buffer and one MD4 state serve the whole checker, hence a
// single part and a single read at a time.
constexpr u64 kPart = EMULE_PART_SIZE;
constexpr u64 kUnit = EMULE_UNIT_SIZE;
/* The file record's "stop" answer: the read is refused for good. */
constexpr s32 kReadStop = FM_ERR_READ_CANCELLED;

// A retry is due: the same unit is read again.
void on_retry(void* checker) {
  auto* c = static_cast<emule_part_checker*>(checker);
  // Must be cleared first: emule_check_next_part returns at once while a timer id is set, and the
  // check would stay stopped.
  c->_retry_timer = 0;
  emule_check_next_part(c);
}

// ---- the engine's timers, by a one-shot message whose user data is the checker ----

void on_engine_timer(msg_info* info, s32 errcode, s16, u32, u32) {
  // Cancelling also reaches this callback, and going on would restart a check that the close has
  // just ended.
  if (errcode == -2) return;  // cancelled
  on_retry(reinterpret_cast<void*>(info->user_data));
}

int engine_start_timer(void (*)(void*), void* checker, u32 ms, u32* timer_id) {
  return start_timer(on_engine_timer, 1, ms, 0, reinterpret_cast<uintptr_t>(checker), timer_id);
}

s32 engine_read(file_info* fi, range_data_buffer* buffer,
                void (*callback)(void*, range_data_buffer*, s32, u32), void* user) {
  return file_info_read_data(fi, buffer, callback, user);
}

const emule_checker_io kEngineIo = {engine_read, engine_start_timer, cancel_timer};

void hash_unit(emule_part_checker* c, u32 unit, const char* data, u32 length);
void step(emule_part_checker* c);

// The bytes of the unit that lie inside the current part.
void hash_unit(emule_part_checker* c, u32 unit, const char* data, u32 length) {
  const u64 part_start = static_cast<u64>(c->_current_part) * kPart;
  const u64 part_end = part_start + static_cast<u64>(emule_get_part_size(c->_file_size,
                                                                          static_cast<u32>(c->_current_part)));
  const u64 unit_start = unit * kUnit;
  // A unit on a part boundary is hashed once for each part, with different bytes. Unit 593 starts
  // at 9,715,712: part 0 takes its first 12,288 bytes, and part 1 the other 4,096, from offset
  // 12,288.
  const u64 from = std::max(unit_start, part_start);
  const u64 to = std::min(unit_start + length, part_end);
  if (to > from)
    md4_update(&c->_md4, reinterpret_cast<const u8*>(data) + (from - unit_start),
               static_cast<u32>(to - from));
}

void finish_part(emule_part_checker* c) {
  u8 digest[MD4_DIGEST_SIZE];
  md4_finish(&c->_md4, digest);
  const u32 part = static_cast<u32>(c->_current_part);
  const u64 at = static_cast<u64>(part) * EMULE_HASH_SIZE;
  const bool has_entry = c->_part_hash && at + EMULE_HASH_SIZE <= c->_part_hash_len;
  const s32 ok = has_entry && std::memcmp(digest, c->_part_hash + at, EMULE_HASH_SIZE) == 0 ? 1 : 0;
  // The checker goes idle before the owner hears the result, so an owner that calls back into it
  // can start another part. That overwrites the MD4 state and _current_part, which is why the
  // digest and the part number are held in locals.
  c->_current_part = -1;
  c->_ops.on_result(c->_owner, part, ok);
}

void retry_later(emule_part_checker* c, u32 ms) {
  // One timer at most; a second request keeps the first delay. If the timer cannot be started the
  // id stays 0, and the next call of emule_check_next_part reads the unit again.
  if (c->_retry_timer != 0) return;
  u32 id = 0;
  if (c->_io->start_timer(on_retry, c, ms, &id) == 0) c->_retry_timer = id;
}

void on_read_done(void* user, range_data_buffer* buffer, s32 result, u32 read_length) {
  auto* c = static_cast<emule_part_checker*>(user);
  c->_read_pending = 0;
  // The part was dropped by a close while the read was under way, so there is nothing to hash or
  // go on with.
  if (c->_current_part < 0) return;
  if (result != 0) {
    retry_later(c, EMULE_CHECK_RETRY_READ_FAILED_MS);
    return;
  }
  hash_unit(c, buffer->_range._index, buffer->_data_ptr, read_length);
  // The position moves only after a unit is hashed. A failed read leaves it alone, so the retry
  // reads the same unit and the MD4 input keeps its order.
  ++c->_next_unit;
  --c->_units_left;
  step(c);
}

// Hashes the current part's units until one must wait, then verifies the part.
void step(emule_part_checker* c) {
  while (c->_current_part >= 0 && c->_units_left > 0) {
    const u32 unit = c->_next_unit;
    const range one{unit, 1};
    c->_read._range = one;
    c->_read._buffer_length = static_cast<u32>(kUnit);
    c->_read._data_length = static_cast<u32>(emule_get_range_size(c->_file_size, &one));
    c->_read._data_ptr = c->_read_buffer;
    // Kept apart because _read is handed to the read by pointer; the smaller of the two lengths is
    // hashed.
    const u32 expected = c->_read._data_length;
    const s32 ret = c->_io->read_data(c->_file, &c->_read, on_read_done, c);
    if (ret == 0) {
      hash_unit(c, unit, c->_read_buffer, std::min(expected, c->_read._data_length));
      ++c->_next_unit;
      --c->_units_left;
      continue;
    }
    if (ret == FILE_INFO_READ_PENDING) {
      c->_read_pending = 1;
      return;
    }
    // No timer is set, but the part stays current: only a later call of emule_check_next_part
    // tries this unit again.
    if (ret == kReadStop) return;
    retry_later(c, ret == FILE_INFO_READ_NOT_WRITTEN ? EMULE_CHECK_RETRY_NOT_WRITTEN_MS
                                                     : EMULE_CHECK_RETRY_READ_FAILED_MS);
    return;
  }
  if (c->_current_part >= 0) {
    finish_part(c);
    emule_check_next_part(c);
  }
}

void queue_part(emule_part_checker* c, u32 part) {
  // Each write into a fully received part can offer it again, so duplicates are dropped here. The
  // part being checked has already left the queue and can be queued once more; if it passes,
  // emule_check_next_part skips the second entry.
  if (std::find(c->_queue->begin(), c->_queue->end(), part) == c->_queue->end())
    c->_queue->push_back(part);
}

// Queues the parts from the range's first to its last byte whose units pass the test.
void queue_parts_of(emule_part_checker* c, const range* r, bool need_received) {
  const u64 bytes = emule_get_range_size(c->_file_size, r);
  if (bytes == 0) return;
  const u64 start = r->_index * kUnit;
  // Rounds outward, since a write to a shared unit can complete two parts: unit 593 covers bytes
  // 9,715,712 to 9,732,095, so parts 0 and 1 are both tested.
  const u32 first = static_cast<u32>(start / kPart);
  const u32 last = static_cast<u32>((start + bytes - 1) / kPart);
  for (u32 part = first; part <= last; ++part) {
    const range units = emule_part_index_to_range(c->_file_size, part);
    if (units._num == 0) continue;
    if (need_received && !c->_ops.range_is_received(c->_owner, &units)) continue;
    if (c->_ops.range_is_checked(c->_owner, &units)) continue;
    queue_part(c, part);
  }
}

}  // namespace

const emule_checker_io* emule_checker_engine_io(void) { return &kEngineIo; }

int emule_create_part_checker(emule_part_checker* c, void* owner,
                              const emule_checker_owner_ops* ops, const emule_checker_io* io,
                              file_info* file, u64 file_size, const u8 file_hash[EMULE_HASH_SIZE]) {
  std::memset(c, 0, sizeof *c);
  c->_owner = owner;
  c->_ops = *ops;
  c->_io = io ? io : &kEngineIo;
  c->_file = file;
  c->_file_size = file_size;
  std::memcpy(c->_file_hash, file_hash, EMULE_HASH_SIZE);
  // Zero is a valid part number, so the cleared structure would otherwise look busy with part 0.
  c->_current_part = -1;
  void* block = nullptr;
  int ret = ob_malloc(static_cast<u32>(kUnit), &block);
  if (ret != 0) return ret;
  c->_read_buffer = static_cast<char*>(block);
  c->_queue = new (std::nothrow) std::deque<u32>();
  if (!c->_queue) {
    ob_free(c->_read_buffer);
    c->_read_buffer = nullptr;
    return OB_ERR_NO_MEMORY;
  }
  // Must come last: storing the set calls emule_check_next_part, which looks into the queue.
  if (file_size < kPart) return emule_checker_set_part_hash(c, file_hash, EMULE_HASH_SIZE);
  return 0;
}

int emule_close_part_checker(emule_part_checker* c) {
  if (c->_retry_timer != 0) c->_io->cancel_timer(c->_retry_timer);
  c->_retry_timer = 0;
  // Makes the callback of a read still under way return before it hashes or steps.
  c->_current_part = -1;
  delete c->_queue;
  c->_queue = nullptr;
  ob_free(c->_read_buffer);
  ob_free(c->_part_hash);
  ob_free(c->_aich_hash);
  c->_read_buffer = nullptr;
  c->_part_hash = nullptr;
  c->_aich_hash = nullptr;
  c->_part_hash_len = c->_aich_hash_len = 0;
  return 0;
}

int emule_checker_set_part_hash(emule_part_checker* c, const u8* hashes, u32 length) {
  // A stored set is never replaced, so the parts of one file are all compared with the same
  // entries.
  if (c->_part_hash || length == 0 || !hashes) return 0;
  if (!emule_part_hash_set_is_acceptable(c->_file_size, c->_file_hash, hashes, length))
    return EMULE_PART_HASH_REFUSED;
  void* block = nullptr;
  int ret = ob_malloc(length, &block);
  if (ret != 0) return ret;
  std::memcpy(block, hashes, length);
  c->_part_hash = static_cast<u8*>(block);
  c->_part_hash_len = length;
  // The parts queued while there was no set to check them against start now.
  return emule_check_next_part(c);
}

int emule_checker_set_aich_hash(emule_part_checker* c, const u8* hash, u32 length) {
  if (c->_aich_hash || length == 0 || !hash) return 0;
  void* block = nullptr;
  int ret = ob_malloc(length, &block);
  if (ret != 0) return ret;
  std::memcpy(block, hash, length);
  c->_aich_hash = static_cast<u8*>(block);
  c->_aich_hash_len = length;
  return 0;
}

s32 emule_checker_has_part_hash(const emule_part_checker* c) { return c->_part_hash ? 1 : 0; }

int emule_checker_recv_range(emule_part_checker* c, const range* r) {
  queue_parts_of(c, r, true);
  return emule_check_next_part(c);
}

int emule_checker_init_check_range(emule_part_checker* c, const range_list* received) {
  for (const range_list_node* n = received->_head_node; n != nullptr; n = n->_next_node)
    queue_parts_of(c, &n->_range, false);
  return emule_check_next_part(c);
}

int emule_check_next_part(emule_part_checker* c) {
  // Either a callback or a timer will continue the current part. Entering step now would reuse the
  // buffer of the read under way or cut the retry delay short.
  if (c->_read_pending || c->_retry_timer != 0) return 0;
  // Without the set a finished part could only fail and be fetched again: the queue waits for
  // the set (a resume queues its received parts before any peer has sent one).
  if (c->_part_hash == nullptr) return 0;
  if (c->_current_part < 0) {
    while (!c->_queue->empty()) {
      const u32 part = c->_queue->front();
      c->_queue->pop_front();
      // A part can be verified after it was queued, for example when it was queued again during
      // its own check.
      if (c->_ops.is_part_verified(c->_owner, part)) continue;
      const range units = emule_part_index_to_range(c->_file_size, part);
      md4_initialize(&c->_md4);
      c->_current_part = static_cast<s32>(part);
      // The first unit may begin inside the previous part; part 1 starts with unit 593, and
      // hash_unit skips the bytes before the part.
      c->_next_unit = units._index;
      c->_units_left = units._num;
      break;
    }
  }
  // Also reached with a part taken earlier, after a retry or a stopped read; it continues at
  // _next_unit without resetting the MD4 state.
  if (c->_current_part >= 0) step(c);
  return 0;
}
