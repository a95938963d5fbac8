// The piece checker: the check queue, a few pieces at a time gathered from cached, written and
// tmp units and hashed on a file worker, the verdicts in queue order, and the copies into the tmp
// file.
#include "bt_download/bt_data_manager/bt_piece_checker.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "asyn_frame/msg.h"
#include "common/mempool.h"
#include "common/sha1.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_receiver.h"
#include "data_manager/sha1_job.h"

struct bt_piece_check {
  u32 _piece_index;
  range _covering;
  range_data_buffer _read_node;
  sha1_context _sha1;
  u32 _from_tmp;
  u32 _waiting;
  list _parts; /* read_range_info*, in stream order */
  bt_piece_checker* _checker; /* null once the checker is gone while a read or hash is out */
  u32 _reading;  /* a read is out */
  u32 _read_off; /* where the part's bytes start in the read unit */
  u32 _failed;   /* a read failed, or an earlier piece it touches failed: the piece is dropped */
  char* _store;  /* one unit of room, the piece, one unit of room: disk reads land in place */
  char* _bytes;  /* the piece, gathered in stream order for the hash job (_store + one unit) */
  u32 _read_in_place; /* the read out lands in _store, not in a pool buffer */
  u32 _size;
  u32 _gathered;
  u32 _hashing;  /* the hash job is out */
  bt_piece_check* _partner; /* the other piece of a pair job (the job's owner is the first) */
  u32 _hashed;   /* the digest is in (or the job failed: _hash_result) */
  u32 _settled;  /* no longer counted in flight: hashed or dropped (see settle) */
  s32 _hash_result;
  u8 _digest[SHA1_DIGEST_SIZE];
};

namespace {

constexpr bt_checker_dm_ops kNoOps{};
const bt_checker_dm_ops* g_ops = &kNoOps;

u32 unit_size() { return get_data_unit_size(); }

void* as_item(u32 piece) { return reinterpret_cast<void*>(static_cast<uintptr_t>(piece)); }
u32 as_piece(void* item) { return static_cast<u32>(reinterpret_cast<uintptr_t>(item)); }

// Pieces in flight: being gathered (at most 32 at once, each with its own read out) or being
// hashed, at most 64, and past the first no more than 16 MiB of them (torrents of large pieces).
// A read waits behind the file workers' writes, so the pieces in flight, not the workers, bound
// the rate while a download runs. Once a download's last units are in, nearly every piece of a
// random order completes at once, and the file workers hash them side by side.
// A hashed piece keeps only its digest while its verdict waits for the ones before it (verdicts
// go out in queue order): it leaves the count in flight, so one slow piece at the head does not
// stall the others; at most 256 records wait in all.
constexpr u32 kGathering = 32;
constexpr u32 kPiecesInFlight = 64;
constexpr u64 kBytesInFlight = 16u << 20;
constexpr u32 kPendingVerdicts = 256;

bool room_for_another_piece(bt_piece_checker* checker, u32 gathering) {
  if (list_size(&checker->_hashing) >= kPendingVerdicts) return false;
  const u32 n = checker->_pieces_in_flight;
  if (n == 0) return true;
  if (n >= kPiecesInFlight || gathering >= kGathering) return false;
  return checker->_bytes_in_flight < kBytesInFlight;
}

// A piece leaves the count in flight once: hashed, dropped, or at its verdict.
void settle(bt_piece_checker* checker, bt_piece_check* check) {
  if (check->_settled != 0) return;
  check->_settled = 1;
  --checker->_pieces_in_flight;
  checker->_bytes_in_flight -= check->_size;
}

// A check waits for the disk (or a pool buffer); counted, since every stored unit asks.
void park(bt_piece_checker* checker, bt_piece_check* check) {
  if (check->_waiting == 0) ++checker->_waiting_checks;
  check->_waiting = 1;
}

void free_check(bt_piece_check* check) {
  brs_release_read_range_info_list(&check->_parts);
  ob_free(check->_store);
  ob_free(check);
}

void free_read_buffer(bt_piece_check* check) {
  if (check->_read_in_place != 0) {
    check->_read_node._data_ptr = nullptr;
    check->_read_in_place = 0;
  } else if (check->_read_node._data_ptr != nullptr) {
    dm_free_buffer_to_data_buffer(check->_read_node._buffer_length, &check->_read_node._data_ptr);
  }
}

read_range_info* first_part(bt_piece_check* check) {
  return list_size(&check->_parts) == 0 ? nullptr : static_cast<read_range_info*>(list_begin(&check->_parts)->_data);
}

// Takes n bytes of the piece and moves the first part on; a finished part goes.
void hash_and_advance(bt_piece_check* check, const char* bytes, u64 n) {
  read_range_info* part = first_part(check);
  if (n > check->_size - check->_gathered) {
    check->_failed = 1;  // the parts cover no more than the piece; anything else is a fault
    return;
  }
  char* to = check->_bytes + check->_gathered;
  if (to != bytes) std::memcpy(to, bytes, n);  // a read in place is there already
  check->_gathered += static_cast<u32>(n);
  part->_file_pos += n;
  part->_length -= n;
  if (part->_length == 0) {
    void* item = nullptr;
    list_pop(&check->_parts, &item);
    brs_release_read_range_info(static_cast<read_range_info*>(item));
    return;
  }
  const u32 first = static_cast<u32>(part->_file_pos / unit_size());
  part->_unit_num -= first - part->_first_unit;
  part->_first_unit = first;
}

void run_checks(bt_piece_checker* checker);

// The most units one read from disk takes (4 MiB).
constexpr u32 kMostReadUnits = 256;

// How many of the part's units, from its first (which is on disk), one read from disk takes:
// the run of them that is on disk, up to kMostReadUnits. Usually that is all that lie ahead, or
// all but the last few, still in the file's cache as a peer's last units of the piece; so a piece
// costs one file-worker round trip rather than one per unit.
u32 disk_read_units(bt_piece_checker* checker, const read_range_info* part) {
  const u32 unit = unit_size();
  const u64 unit_start = static_cast<u64>(part->_first_unit) * unit;
  u64 units = (part->_file_pos + part->_length - unit_start + unit - 1) / unit;
  if (units > kMostReadUnits) units = kMostReadUnits;
  if (units < 2 || g_ops->range_is_write_in_disk == nullptr) return 1;
  const auto on_disk = [&](u32 first, u32 num) {
    const range span{first, num};
    return g_ops->range_is_write_in_disk(checker->_data_manager, part->_file_index, &span) == 1;
  };
  if (on_disk(part->_first_unit, static_cast<u32>(units))) return static_cast<u32>(units);
  u32 run = 1;
  while (run < units && on_disk(part->_first_unit + run, 1)) ++run;
  return run;
}

// A read came back: its part's bytes from the read offset.
void take_read(bt_piece_check* check, s32 result, u32 read_length) {
  check->_reading = 0;
  read_range_info* part = first_part(check);
  if (result != SUCCESS || part == nullptr || read_length <= check->_read_off) {
    check->_failed = 1;
  } else {
    const u64 n = part->_length < read_length - check->_read_off ? part->_length : read_length - check->_read_off;
    hash_and_advance(check, check->_read_node._data_ptr + check->_read_off, n);
  }
  free_read_buffer(check);
}

void on_disk_read(void* user, range_data_buffer* /*node*/, s32 result, u32 read_length) {
  auto* check = static_cast<bt_piece_check*>(user);
  bt_piece_checker* checker = check->_checker;
  if (checker == nullptr) {
    free_read_buffer(check);
    free_check(check);
    return;
  }
  take_read(check, result, read_length);
  run_checks(checker);
}

void on_tmp_read(void* user, range_data_buffer* /*node*/, s32 result, u32 read_length) {
  auto* check = static_cast<bt_piece_check*>(user);
  take_read(check, result, read_length);
  run_checks(check->_checker);
}

// One step of reading the first part: hash a cached unit, start a read, or wait for the disk.
void step(bt_piece_checker* checker, bt_piece_check* check) {
  read_range_info* part = first_part(check);
  const u32 unit = unit_size();
  const range file_unit{part->_first_unit, 1};
  const u64 unit_start = static_cast<u64>(part->_first_unit) * unit;
  check->_read_off = static_cast<u32>(part->_file_pos - unit_start);
  if (check->_from_tmp == 0 && g_ops->file_range_is_cached != nullptr &&
      g_ops->file_range_is_cached(checker->_data_manager, part->_file_index, &file_unit)) {
    list cached;
    list_init(&cached);
    if (g_ops->get_cache_data_buffer != nullptr) {
      g_ops->get_cache_data_buffer(checker->_data_manager, part->_file_index, &file_unit, &cached);
    }
    void* item = nullptr;
    list_pop(&cached, &item);
    list_clear(&cached);
    auto* buffer = static_cast<range_data_buffer*>(item);
    const u64 buffer_start = buffer != nullptr ? static_cast<u64>(buffer->_range._index) * unit : 0;
    if (buffer == nullptr || part->_file_pos < buffer_start || part->_file_pos - buffer_start >= buffer->_data_length) {
      check->_failed = 1;
      return;
    }
    const u64 off = part->_file_pos - buffer_start;
    const u64 n = part->_length < buffer->_data_length - off ? part->_length : buffer->_data_length - off;
    hash_and_advance(check, buffer->_data_ptr + off, n);
    return;
  }
  if (check->_from_tmp == 0 && (g_ops->range_is_write_in_disk == nullptr ||
                                g_ops->range_is_write_in_disk(checker->_data_manager, part->_file_index, &file_unit) != 1)) {
    park(checker, check);
    return;
  }
  if (check->_from_tmp == 0) {
    // Straight into the piece's place: the units before the part's first byte fall into the room
    // ahead of it (a part that starts inside a unit is the piece's first) and the rest of the
    // last unit into the room behind, or where the next part's bytes are still to come.
    const u32 units = disk_read_units(checker, part);
    u64 file_size = 0;
    brs_get_file_size(checker->_range_switch, part->_file_index, &file_size);
    const u64 left = file_size > unit_start ? file_size - unit_start : 0;
    const u64 want = static_cast<u64>(units) * unit;
    char* at = check->_bytes + check->_gathered - check->_read_off;
    if (at < check->_store || at + want > check->_bytes + check->_size + unit) {
      check->_failed = 1;  // the parts do not fit the piece: a fault, never read past the room
      return;
    }
    check->_reading = 1;
    check->_read_in_place = 1;
    check->_read_node = range_data_buffer{range{part->_first_unit, units}, static_cast<u32>(left < want ? left : want),
                                          static_cast<u32>(want), at};
    const int ret = g_ops->read_data != nullptr
                        ? g_ops->read_data(checker->_data_manager, part->_file_index, &check->_read_node, on_disk_read, check)
                        : -1;
    if (ret != SUCCESS) {
      check->_reading = 0;
      free_read_buffer(check);
      check->_failed = 1;
    }
    return;
  }
  u32 length = unit;
  char* buffer = nullptr;
  const s32 got = dm_get_buffer_from_data_buffer(&length, &buffer);
  if (got == OB_ERR_NO_MEMORY || got == DATA_BUFFER_ALLOC_FULL) {
    // The pool is spent (the pipes fill it while the disk catches up): dropping the check here
    // would leave the piece unverified for good, so it waits for the timer like a unit still on
    // its way to the disk.
    park(checker, check);
    return;
  }
  if (got != SUCCESS) {
    check->_failed = 1;
    return;
  }
  check->_reading = 1;
  range padded{};
  int ret = brs_file_range_to_padding_range(checker->_range_switch, part->_file_index, &file_unit, &padded);
  check->_read_node = range_data_buffer{padded, unit, length, buffer};
  if (ret == SUCCESS) ret = bt_read_tmp_file(&checker->_tmp_file, &padded, &check->_read_node, on_tmp_read, check);
  if (ret != SUCCESS) {
    check->_reading = 0;
    free_read_buffer(check);
    check->_failed = 1;
  }
}

void drop_queued_pieces(bt_piece_checker* checker, u32 first, u32 last) {
  list_node* it = list_begin(&checker->_check_queue);
  while (it != list_end(&checker->_check_queue)) {
    list_node* next = it->_next;
    const u32 piece = as_piece(it->_data);
    if (piece >= first && piece <= last) list_erase(&checker->_check_queue, it);
    it = next;
  }
}

// A bad piece drops the later pieces it touches: those queued, those being gathered and those
// whose hash is out (their verdicts would judge units that are fetched again).
void drop_later_pieces(bt_piece_checker* checker, u32 first, u32 last) {
  drop_queued_pieces(checker, first, last);
  const auto touches = [&](const bt_piece_check* c) { return c->_piece_index >= first && c->_piece_index <= last; };
  for (list_node* it = list_begin(&checker->_hashing); it != list_end(&checker->_hashing); it = it->_next) {
    auto* c = static_cast<bt_piece_check*>(it->_data);
    if (touches(c)) c->_failed = 1;
  }
}

void verify(bt_piece_checker* checker, bt_piece_check* check) {
  const u8* digest = check->_digest;
  const u64 at = static_cast<u64>(check->_piece_index) * SHA1_DIGEST_SIZE;
  // A hash list shorter than the pieces fails the piece; nothing past it is read.
  const bool ok = checker->_piece_hashes != nullptr && at + SHA1_DIGEST_SIZE <= checker->_piece_hash_length &&
                  std::memcmp(digest, checker->_piece_hashes + at, SHA1_DIGEST_SIZE) == 0;
  const range covering = check->_covering;
  if (!ok) {
    if (check->_from_tmp != 0) range_list_add_range(&checker->_tmp_need_list, &covering, nullptr, nullptr);
    u32 first = 0, last = 0;
    if (brs_range_to_extra_piece(checker->_range_switch, &covering, &first, &last) == SUCCESS) {
      drop_later_pieces(checker, first, last);
    }
  }
  if (g_ops->checker_notify_check_finished != nullptr) {
    g_ops->checker_notify_check_finished(checker->_data_manager, check->_piece_index, &covering, ok ? 1 : 0);
  }
}

// The next queued piece that is still to be checked, as a check record; null when none.
bt_piece_check* start_piece_hash(bt_piece_checker* checker) {
  while (list_size(&checker->_check_queue) != 0) {
    void* item = nullptr;
    list_pop(&checker->_check_queue, &item);
    const u32 piece = as_piece(item);
    range covering{};
    if (brs_piece_to_extra_padding_range(checker->_range_switch, piece, &covering) != SUCCESS) continue;
    if (!range_list_is_relevant(&checker->_check_list, &covering)) continue;
    void* block = nullptr;
    if (ob_malloc(sizeof(bt_piece_check), &block) != SUCCESS) {
      list_insert(&checker->_check_queue, item, list_begin(&checker->_check_queue));
      return nullptr;
    }
    std::memset(block, 0, sizeof(bt_piece_check));
    auto* check = static_cast<bt_piece_check*>(block);
    const bt_range_switch* rs = checker->_range_switch;
    const u64 size = piece + 1 == rs->_piece_num ? rs->_last_piece_size : rs->_piece_size;
    void* bytes_block = nullptr;
    const u64 room = static_cast<u64>(unit_size());
    if (size + 2 * room > UINT32_MAX || ob_malloc(static_cast<u32>(size + 2 * room), &bytes_block) != SUCCESS) {
      ob_free(block);
      list_insert(&checker->_check_queue, item, list_begin(&checker->_check_queue));
      return nullptr;
    }
    check->_store = static_cast<char*>(bytes_block);
    check->_bytes = check->_store + room;
    check->_size = static_cast<u32>(size);
    check->_piece_index = piece;
    check->_covering = covering;
    check->_from_tmp = bt_is_tmp_file_range(&checker->_tmp_file, &covering) ? 1 : 0;
    check->_checker = checker;
    sha1_initialize(&check->_sha1);
    list_init(&check->_parts);
    const bt_range bytes{static_cast<u64>(piece) * rs->_piece_size, size};
    if (brs_bt_range_to_read_range_info_list(checker->_range_switch, &bytes, &check->_parts) != SUCCESS) {
      free_check(check);
      continue;
    }
    return check;
  }
  return nullptr;
}

void on_hashed(void* owner, s32 result) {
  auto* first = static_cast<bt_piece_check*>(owner);
  bt_piece_checker* checker = first->_checker;  // null when the checker went while the job ran
  for (bt_piece_check* check : {first, first->_partner}) {
    if (check == nullptr) continue;
    check->_hashing = 0;
    check->_hashed = 1;
    check->_hash_result = result;
    check->_partner = nullptr;
    if (checker == nullptr) {
      free_check(check);
      continue;
    }
    settle(checker, check);
    if (result == SUCCESS) {  // the digest is all the verdict needs
      ob_free(check->_store);
      check->_store = nullptr;
      check->_bytes = nullptr;
    }
  }
  if (checker == nullptr) return;
  --checker->_hash_jobs;
  run_checks(checker);
}

// Gathered pieces go to hash jobs, two to a job where two are ready (hashed at their verdicts
// when no job can be had); they wait in the in-flight list for their verdicts.
void start_hash_job(bt_piece_checker* checker, bt_piece_check* check, bt_piece_check* partner) {
  int ret = SUCCESS;
  check->_hashing = 1;
  if (partner == nullptr) {
    const sha1_span span{reinterpret_cast<const u8*>(check->_bytes), check->_gathered};
    ret = sha1_job_start(&check->_sha1, &span, 1, check->_digest, on_hashed, check);
  } else {
    check->_partner = partner;
    partner->_hashing = 1;
    const sha1_stream a{&check->_sha1, {reinterpret_cast<const u8*>(check->_bytes), check->_gathered}, check->_digest};
    const sha1_stream b{&partner->_sha1, {reinterpret_cast<const u8*>(partner->_bytes), partner->_gathered},
                        partner->_digest};
    ret = sha1_job_start_pair(&a, &b, on_hashed, check);
  }
  if (ret == SUCCESS) {
    ++checker->_hash_jobs;
    return;
  }
  for (bt_piece_check* c : {check, partner}) {
    if (c == nullptr) continue;
    c->_hashing = 0;
    c->_hashed = 1;
    c->_hash_result = -1;  // hashed at its verdict, from the bytes it keeps
    c->_partner = nullptr;
    settle(checker, c);
  }
}

// A gathered piece is hashed alone while fewer jobs than this are out; past that it waits for a
// partner (the next piece gathered) or for a job to come back, so a checker that has fallen
// behind hashes two pieces per pass over the bytes' rounds.
constexpr u32 kLoneJobs = 1;

// The verdicts of the in-flight pieces, in the order they were queued: the first one's, while
// its digest is in (or it was dropped).
void deliver_verdicts(bt_piece_checker* checker) {
  while (list_size(&checker->_hashing) != 0) {
    auto* check = static_cast<bt_piece_check*>(list_begin(&checker->_hashing)->_data);
    if (check->_hashed == 0) return;
    void* item = nullptr;
    list_pop(&checker->_hashing, &item);
    settle(checker, check);
    if (check->_failed == 0) {
      if (check->_hash_result != SUCCESS) {  // the job could not run: hash here
        sha1_initialize(&check->_sha1);
        sha1_update(&check->_sha1, reinterpret_cast<const u8*>(check->_bytes), check->_gathered);
        sha1_finish(&check->_sha1, check->_digest);
      }
      verify(checker, check);
    }
    free_check(check);
  }
}

void on_retry(msg_info* info, s32 errcode, s16 /*remain*/, u32 /*elapsed*/, u32 /*msgid*/) {
  if (errcode == MSG_ERR_CANCELLED) return;
  auto* checker = reinterpret_cast<bt_piece_checker*>(info->user_data);
  checker->_retry_timer = 0;
  bt_checker_on_timer(checker);
}

// A check parked for the disk is looked at again shortly: the writes on their way land within
// milliseconds, and once the pipes have put their last units nothing else would wake it before
// the 3000 ms timer.
void arm_retry(bt_piece_checker* checker) {
  if (checker->_retry_timer != 0 || bt_checker_is_waiting(checker) == 0) return;
  u32 id = 0;
  if (start_timer(on_retry, 1, BT_CHECKER_RETRY_MS, 0, reinterpret_cast<uintptr_t>(checker), &id) == SUCCESS) {
    checker->_retry_timer = id;
  }
}

// Runs checks until every piece being gathered waits for a read or the disk, no further piece
// fits in flight, or the queue is empty; the verdicts that are in go out first.
void run_checks(bt_piece_checker* checker) {
  if (checker == nullptr || checker->_running != 0) return;
  checker->_running = 1;
  for (bool moved = true; moved;) {
    moved = false;
    deliver_verdicts(checker);
    u32 busy = 0;
    bt_piece_check* ready = nullptr;  // gathered, waiting for a partner
    list_node* ready_node = nullptr;
    list* gathering = &checker->_gathering;
    for (list_node* it = list_begin(gathering), *next = nullptr; it != list_end(gathering); it = next) {
      next = it->_next;
      auto* check = static_cast<bt_piece_check*>(it->_data);
      if (check->_failed != 0 && check->_reading == 0) {
        if (check->_waiting != 0) --checker->_waiting_checks;
        check->_waiting = 0;
        check->_hashed = 1;  // dropped: its place in the verdict order goes without a verdict
        settle(checker, check);
        list_erase(gathering, it);
        moved = true;
        continue;
      }
      ++busy;
      if (check->_reading != 0 || check->_waiting != 0) continue;
      if (first_part(check) == nullptr) {
        if (checker->_hash_jobs < kLoneJobs) {
          list_erase(gathering, it);
          start_hash_job(checker, check, nullptr);
          --busy;
        } else if (ready == nullptr) {
          ready = check;
          ready_node = it;
          continue;
        } else {
          list_erase(gathering, ready_node);
          list_erase(gathering, it);
          start_hash_job(checker, ready, check);
          ready = nullptr;
          ready_node = nullptr;
          busy -= 2;
        }
      } else {
        step(checker, check);
      }
      moved = true;
    }

    if (!moved && room_for_another_piece(checker, busy)) {
      bt_piece_check* check = start_piece_hash(checker);
      if (check != nullptr) {
        if (list_push(&checker->_gathering, check) != SUCCESS) {
          list_insert(&checker->_check_queue, as_item(check->_piece_index), list_begin(&checker->_check_queue));
          free_check(check);
          break;
        }
        if (list_push(&checker->_hashing, check) != SUCCESS) {
          list_erase(&checker->_gathering, list_end(&checker->_gathering)->_prev);
          list_insert(&checker->_check_queue, as_item(check->_piece_index), list_begin(&checker->_check_queue));
          free_check(check);
          break;
        }
        checker->_bytes_in_flight += check->_size;
        ++checker->_pieces_in_flight;
        moved = true;
      }
    }
  }
  checker->_running = 0;
  arm_retry(checker);
}

void on_timer(msg_info* info, s32 errcode, s16 /*remain*/, u32 /*elapsed*/, u32 /*msgid*/) {
  if (errcode == MSG_ERR_CANCELLED) return;
  bt_checker_on_timer(reinterpret_cast<bt_piece_checker*>(info->user_data));
}

void on_tmp_write(void* user, s32 result, const range* r) {
  auto* checker = static_cast<bt_piece_checker*>(user);
  if (result != SUCCESS) {
    // Not stored: the unit is needed again.
    range_list_add_range(&checker->_tmp_need_list, r, nullptr, nullptr);
    return;
  }
  if (g_ops->notify_tmp_range_write_ok != nullptr) g_ops->notify_tmp_range_write_ok(checker->_data_manager, r);
  bt_checker_recv_range(checker, r);
}

}  // namespace

void bt_checker_set_dm_ops(const bt_checker_dm_ops* ops) { g_ops = ops != nullptr ? ops : &kNoOps; }

int bt_init_piece_checker(bt_piece_checker* checker, void* data_manager, bt_range_switch* range_switch,
                          const u8* piece_hashes, u32 piece_hash_length, const char* directory,
                          const char* file_name) {
  if (checker == nullptr || range_switch == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::memset(checker, 0, sizeof(*checker));
  checker->_data_manager = data_manager;
  checker->_range_switch = range_switch;
  checker->_piece_hashes = piece_hashes;
  checker->_piece_hash_length = piece_hash_length;
  range_list_init(&checker->_tmp_need_list);
  range_list_init(&checker->_check_list);
  list_init(&checker->_check_queue);
  list_init(&checker->_hashing);
  list_init(&checker->_gathering);
  const int ret = bt_init_tmp_file(&checker->_tmp_file, directory, file_name);
  if (ret != SUCCESS) return ret;
  u32 id = 0;
  if (start_timer(on_timer, MSG_REPEAT_FOREVER, BT_CHECKER_TIMER_MS, 0, reinterpret_cast<uintptr_t>(checker), &id) ==
      SUCCESS) {
    checker->_timer = id;
  }
  return SUCCESS;
}

int bt_uninit_piece_checker(bt_piece_checker* checker) {
  if (checker == nullptr) return SUCCESS;
  if (checker->_timer != 0) cancel_timer(checker->_timer);
  checker->_timer = 0;
  if (checker->_retry_timer != 0) cancel_timer(checker->_retry_timer);
  checker->_retry_timer = 0;
  range_list_clear(&checker->_tmp_need_list);
  range_list_clear(&checker->_check_list);
  list_clear(&checker->_check_queue);
  list_clear(&checker->_gathering);  // its records are in _hashing too
  // A hash job or a disk read still out frees its piece when it comes back; the tmp file frees
  // the buffer of a tmp read still out and calls no one back.
  list left;
  list_init(&left);
  void* item = nullptr;
  while (list_pop(&checker->_hashing, &item) == SUCCESS && item != nullptr) {
    auto* check = static_cast<bt_piece_check*>(item);
    if (check->_hashing != 0 || (check->_reading != 0 && check->_from_tmp == 0)) {
      check->_checker = nullptr;
    } else if (list_push(&left, check) != SUCCESS) {
      if (check->_reading == 0) free_read_buffer(check);
      free_check(check);  // not reading from the tmp file: nothing comes back for it
    }
    item = nullptr;
  }
  bt_uninit_tmp_file(&checker->_tmp_file);
  while (list_pop(&left, &item) == SUCCESS && item != nullptr) {
    auto* check = static_cast<bt_piece_check*>(item);
    if (check->_reading == 0) free_read_buffer(check);
    free_check(check);
    item = nullptr;
  }
  return SUCCESS;
}

int bt_checker_add_need_check_file(bt_piece_checker* checker, u32 file_index) {
  if (checker == nullptr) return OB_ERR_INVALID_ARGUMENT;
  u32 first = 0, last = 0;
  int ret = brs_get_piece_range_from_file_index(checker->_range_switch, file_index, &first, &last);
  if (ret != SUCCESS) return ret;
  range head{}, tail{};
  ret = brs_piece_to_extra_padding_range(checker->_range_switch, first, &head);
  if (ret == SUCCESS) ret = brs_piece_to_extra_padding_range(checker->_range_switch, last, &tail);
  if (ret != SUCCESS) return ret;
  const range whole{head._index, tail._index + tail._num - head._index};
  range_list_add_range(&checker->_check_list, &whole, nullptr, nullptr);
  ret = bt_add_tmp_file(&checker->_tmp_file, checker->_range_switch, file_index);
  if (ret != SUCCESS) return ret;
  return bt_get_tmp_file_need_donwload_range_list(&checker->_tmp_file, &checker->_tmp_need_list);
}

int bt_checker_erase_need_check_range(bt_piece_checker* checker, const range* padded) {
  if (checker == nullptr || padded == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return range_list_delete_range(&checker->_check_list, padded, nullptr, nullptr);
}

int bt_checker_get_need_download_range(bt_piece_checker* checker, range_list* out) {
  if (checker == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return range_list_cp_range_list(&checker->_tmp_need_list, out);
}

int bt_checker_put_data(bt_piece_checker* checker, const range* padded, const char* data, u32 data_length,
                        u32 /*buffer_length*/) {
  if (checker == nullptr || padded == nullptr || data == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (!bt_is_tmp_file_range(&checker->_tmp_file, padded)) return BT_ERR_NOT_TMP_RANGE;
  const int ret = bt_write_tmp_file(&checker->_tmp_file, padded, data, data_length, on_tmp_write, checker);
  if (ret != SUCCESS) return ret;
  return range_list_delete_range(&checker->_tmp_need_list, padded, nullptr, nullptr);
}

int bt_checker_recv_range(bt_piece_checker* checker, const range* padded) {
  if (checker == nullptr || padded == nullptr) return OB_ERR_INVALID_ARGUMENT;
  u32 first = 0, last = 0;
  if (brs_range_to_extra_piece(checker->_range_switch, padded, &first, &last) == SUCCESS) {
    for (u32 piece = first; piece <= last; ++piece) {
      range covering{};
      if (brs_piece_to_extra_padding_range(checker->_range_switch, piece, &covering) != SUCCESS) continue;
      if (!range_list_is_relevant(&checker->_check_list, &covering)) continue;
      const bool complete = bt_is_tmp_file_range(&checker->_tmp_file, &covering)
                                ? bt_is_tmp_range_valid(&checker->_tmp_file, &covering) != 0
                                : g_ops->padding_range_is_resv != nullptr &&
                                      g_ops->padding_range_is_resv(checker->_data_manager, &covering) != 0;
      if (complete) list_push(&checker->_check_queue, as_item(piece));
    }
  }
  run_checks(checker);
  return SUCCESS;
}

int bt_checker_del_tmp_file(bt_piece_checker* checker) {
  return checker != nullptr ? bt_tmp_file_set_del_flag(&checker->_tmp_file) : OB_ERR_INVALID_ARGUMENT;
}

int bt_checker_get_tmp_file_valid_range(bt_piece_checker* checker, range_list* out) {
  return checker != nullptr ? bt_tmp_file_get_valid_range_list(&checker->_tmp_file, out) : OB_ERR_INVALID_ARGUMENT;
}

int bt_checker_read_tmp_file(bt_piece_checker* checker, range_data_buffer* node, pipe_read_data_callback callback,
                             void* user) {
  if (checker == nullptr || node == nullptr) return -1;
  return bt_read_tmp_file(&checker->_tmp_file, &node->_range, node, callback, user);
}

void bt_checker_on_timer(bt_piece_checker* checker) {
  if (checker == nullptr) return;
  for (list_node* it = list_begin(&checker->_gathering); it != list_end(&checker->_gathering); it = it->_next) {
    static_cast<bt_piece_check*>(it->_data)->_waiting = 0;
  }
  checker->_waiting_checks = 0;
  run_checks(checker);
}

s32 bt_checker_is_waiting(bt_piece_checker* checker) {
  return checker != nullptr && checker->_waiting_checks != 0 ? 1 : 0;
}

u32 bt_checker_queue_size(bt_piece_checker* checker) {
  return checker != nullptr ? list_size(&checker->_check_queue) : 0;
}
