// The range switch: binary searches over the file table, 64-bit arithmetic.
#include "bt_download/bt_data_manager/bt_range_switch.h"

#include <cstdint>
#include <cstring>

#include "common/mempool.h"

namespace {

// Maps ranges between a torrent's byte stream and a unit space in which each file starts on a unit
// boundary. brs_init_struct builds one row per file holding its start in both spaces, and the
// conversions then only read that table. A failed build leaves the switch zeroed, which is_empty
// turns into an error code. A conversion finds the files at the two ends of its range by binary
// search and works relative to their rows. The list-returning functions take their items from two
// pools shared by all switches, so brs_init_module must run before them and the items must go back
// through the matching release functions.
slab* g_brs_read_slab = nullptr;
slab* g_brs_sub_file_slab = nullptr;

using file_entry = bt_range_switch_file;

bool is_empty(const bt_range_switch* rs) {
  return rs == nullptr || rs->_file_num == 0 || rs->_file_array == nullptr;
}

// One past the file's last unit, which is also the next file's start; for an empty file it equals
// its own start. The cast makes the sum 64-bit before anything can wrap.
u64 unit_end(const file_entry& f) { return static_cast<u64>(f._padding_start_index) + f._padding_unit_num; }

// The last row ends the padded space. The table must hold at least one file, or the index
// _file_num - 1 would wrap, so callers test is_empty first.
u64 total_units(const bt_range_switch* rs) { return unit_end(rs->_file_array[rs->_file_num - 1]); }

// The last file whose key is not above the value (ties among empty files: the highest index).
template <typename Key>
u32 last_file_at_or_before(const bt_range_switch* rs, u64 value, Key key) {
  // Below lo every key is at most the value, from hi on every key is above it. The loop ends with
  // lo on the first file above, so the answer is the one before it.
  u32 lo = 0;
  u32 hi = rs->_file_num;  // first file whose key is above the value
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    if (key(rs->_file_array[mid]) <= value) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

// The last file at or after `from` whose key lies before end.
template <typename Key>
u32 last_file_before(const bt_range_switch* rs, u32 from, u64 end, Key key) {
  // The search starts at from, so the result can never lie before the range's first file. When
  // even from's key is not below end, as with an empty range, from itself is returned and lo - 1
  // is not formed.
  u32 lo = from;
  u32 hi = rs->_file_num;  // first file whose key is at or past the end
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    if (key(rs->_file_array[mid]) < end) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == from ? from : lo - 1;
}

u64 unit_key(const file_entry& f) { return f._padding_start_index; }
u64 offset_key(const file_entry& f) { return f._file_offset; }

u32 file_of_unit(const bt_range_switch* rs, u64 unit) { return last_file_at_or_before(rs, unit, unit_key); }
// Ties matter here: sizes 10, 0 and 5 give offsets 0, 10 and 10, and byte 10 must go to file 2,
// which holds it, not to the empty file 1 at the same offset.
u32 file_of_byte(const bt_range_switch* rs, u64 pos) { return last_file_at_or_before(rs, pos, offset_key); }

// A padding range inside the padded space.
bool padded_fits(const bt_range_switch* rs, const range* r) {
  // Summed in 64 bits, since a start and count near the 32-bit limit would wrap and pass the test.
  return static_cast<u64>(r->_index) + r->_num <= total_units(rs);
}

// A BT range inside the stream (position + length computed without overflow).
bool bt_fits(const bt_range_switch* rs, const bt_range* r) {
  // The position is tested first so that the subtraction cannot go below zero; adding position and
  // length instead could overflow.
  return r->_pos <= rs->_total_size && r->_length <= rs->_total_size - r->_pos;
}

// Files d (holding the first byte) and L (holding the last byte) of a non-empty BT range, and the
// padded position of its last byte.
struct bt_span {
  u32 _first_file;
  u32 _last_file;
  u64 _last_byte;  // in the padded space
  bool _ends_file; // the range ends at the last byte of file L
};

// Needs a length above 0, because the last byte is found as position + length - 1. The file
// holding it is the last one starting before the range's end, so a file that starts exactly at the
// end is not drawn in.
bt_span span_of(const bt_range_switch* rs, const bt_range* r) {
  bt_span s{};
  s._first_file = file_of_byte(rs, r->_pos);
  s._last_file = last_file_before(rs, s._first_file, r->_pos + r->_length, offset_key);
  const file_entry& last = rs->_file_array[s._last_file];
  const u64 q = r->_pos + r->_length - 1;
  // The last byte is moved into padded space through its own file: with 10-byte units and files of
  // 25 and 12 bytes, stream byte 34 is byte 9 of file 1, which starts at unit 3, so it becomes 3 *
  // 10 + 9 = 39.
  s._last_byte = static_cast<u64>(last._padding_start_index) * rs->_unit_size + (q - last._file_offset);
  s._ends_file = q == last._file_offset + last._file_size - 1;
  return s;
}

template <typename T>
int pool_item(slab* pool, T** out) {
  void* item = nullptr;
  const int ret = mpool_get_slip(pool, &item);
  if (ret != SUCCESS) return ret;
  // Pool items are reused, so the item is zeroed and no field keeps a value from its last use.
  std::memset(item, 0, sizeof(T));
  *out = static_cast<T*>(item);
  return SUCCESS;
}

}  // namespace

int brs_init_module(void) {
  int ret = mpool_create_slab_once(&g_brs_read_slab, sizeof(read_range_info), 64);
  if (ret == SUCCESS) {
    ret = mpool_create_slab_once(&g_brs_sub_file_slab, sizeof(sub_file_padding_range_info), 64);
  }
  // When the second pool fails the first one is given back, so the module is either wholly set up
  // or not at all.
  if (ret != SUCCESS) brs_uninit_module();
  return ret;
}

int brs_uninit_module(void) {
  mpool_destroy_slab_once(&g_brs_sub_file_slab);
  mpool_destroy_slab_once(&g_brs_read_slab);
  return SUCCESS;
}

int brs_init_struct(bt_range_switch* rs, torrent_parser* torrent, const u32* selected,
                    u32 selected_count) {
  if (rs == nullptr || torrent == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Zeroing comes before the other checks so that a failed build leaves an empty table that the
  // conversions refuse. It also drops the pointer to an earlier table, so a switch in use must go
  // through brs_uninit_struct before it is built again.
  std::memset(rs, 0, sizeof(*rs));
  const u32 piece_size = tp_get_piece_size(torrent);
  const u64 total = tp_get_file_total_size(torrent);
  if (piece_size == 0) return BT_ERR_RANGE_SWITCH;
  // Rounds up without adding to total first, which could overflow: 25 bytes in pieces of 10 give 2
  // + 1 = 3 pieces, the last one 5 bytes long.
  const u64 piece_num = total / piece_size + (total % piece_size != 0);
  if (piece_num > UINT32_MAX) return BT_ERR_RANGE_SWITCH;
  const u32 file_num = tp_get_seed_file_num(torrent);
  if (file_num == 0) return BT_ERR_NO_FILES;
  const u32 unit = get_data_unit_size();
  if (unit == 0) return BT_ERR_RANGE_SWITCH;

  const u64 bytes = static_cast<u64>(file_num) * sizeof(file_entry);
  if (bytes > UINT32_MAX) return OB_ERR_NO_MEMORY;
  void* block = nullptr;
  int ret = ob_malloc(static_cast<u32>(bytes), &block);
  if (ret != SUCCESS) return ret;
  auto* files = static_cast<file_entry*>(block);
  std::memset(files, 0, static_cast<size_t>(bytes));
  u64 running = 0;
  for (u32 i = 0; i < file_num; ++i) {
    torrent_file_info* entry = nullptr;
    ret = tp_get_file_info(torrent, i, &entry);
    // A file that is not wanted still takes its place in the stream, so its row is needed to keep
    // the offsets and units of the files after it right.
    if (ret == BT_ERR_FILE_NOT_WANTED) ret = SUCCESS;
    const u64 units = ret == SUCCESS ? entry->_file_size / unit + (entry->_file_size % unit != 0) : 0;
    // The running unit count must stay within 32 bits because the start index and count are stored
    // as u32; this test is what makes the two casts below lossless.
    if (ret == SUCCESS && running + units > UINT32_MAX) ret = BT_ERR_RANGE_SWITCH;
    if (ret != SUCCESS) {
      ob_free(files);
      return ret;
    }
    file_entry& f = files[i];
    f._file_index = i;
    f._file_offset = entry->_file_offset;
    f._file_size = entry->_file_size;
    f._padding_start_index = static_cast<u32>(running);
    f._padding_unit_num = static_cast<u32>(units);
    // With 10-byte units, files of 25 and 12 bytes take units 0 to 2 with 5 padding bytes and
    // units 3 and 4 with 8. A file that fills its last unit has 0, not a whole unit, and so has an
    // empty file.
    f._padding_bytes = entry->_file_size % unit == 0 ? 0 : unit - static_cast<u32>(entry->_file_size % unit);
    running += units;
  }
  for (u32 i = 0; selected != nullptr && i < selected_count; ++i) {
    // Indexes beyond the table are passed over without an error.
    if (selected[i] < file_num) files[selected[i]]._is_selected = 1;
  }
  rs->_file_array = files;
  rs->_file_num = file_num;
  rs->_piece_size = piece_size;
  rs->_piece_num = static_cast<u32>(piece_num);
  rs->_last_piece_size = total % piece_size == 0 ? piece_size : static_cast<u32>(total % piece_size);
  rs->_total_size = total;
  rs->_unit_size = unit;
  return SUCCESS;
}

int brs_uninit_struct(bt_range_switch* rs) {
  if (rs == nullptr) return SUCCESS;
  ob_free(rs->_file_array);
  std::memset(rs, 0, sizeof(*rs));
  return SUCCESS;
}

// The length starts as whole units and loses the padding the range covers. With 10-byte units and
// files of 25 and 12 bytes, units 2 and 3 give 20 - 5 = 15 bytes from position 20: the 5-byte tail
// of file 0 and the first 10 bytes of file 1.
int brs_padding_range_to_bt_range(bt_range_switch* rs, const range* padded, bt_range* out) {
  if (is_empty(rs) || !padded_fits(rs, padded)) return BT_ERR_RANGE_SWITCH;
  const u64 s = padded->_index;
  const u64 end = s + padded->_num;
  const u32 d = file_of_unit(rs, s);
  const u32 last = last_file_before(rs, d, end, unit_key);
  const file_entry* files = rs->_file_array;
  const u64 unit = rs->_unit_size;
  u64 length = static_cast<u64>(padded->_num) * unit;
  for (u32 k = d; k < last; ++k) length -= files[k]._padding_bytes;  // the range crosses its end
  // The last file's padding is covered only when the range reaches that file's final unit. The
  // count test keeps an empty range from subtracting padding from a length of 0.
  if (padded->_num != 0 && end == unit_end(files[last])) length -= files[last]._padding_bytes;
  out->_pos = files[d]._file_offset + (s - files[d]._padding_start_index) * unit;
  out->_length = length;
  return SUCCESS;
}

int brs_bt_range_to_padding_range(bt_range_switch* rs, const bt_range* in, range* padded) {
  if (is_empty(rs)) return BT_ERR_RANGE_SWITCH;
  if (in->_length == 0) {
    padded->_num = 0;
    return BT_ERR_NO_WHOLE_UNIT;
  }
  if (!bt_fits(rs, in)) return BT_ERR_RANGE_PAST_END;
  const u64 unit = rs->_unit_size;
  const bt_span span = span_of(rs, in);
  const file_entry& d = rs->_file_array[span._first_file];
  const u64 into = in->_pos - d._file_offset;
  // Rounds up to the first unit that starts inside the range. A position in a file's tail unit
  // rounds to the next file's first unit, because units run on from file to file.
  const u64 start = d._padding_start_index + into / unit + (into % unit != 0);
  u64 b = span._last_byte;
  // A range that reaches a file's last byte holds all the data its tail unit has, so the padding
  // is counted as present; without it a short last unit could never be whole.
  if (span._ends_file) b += rs->_file_array[span._last_file]._padding_bytes;  // the tail unit is whole
  // With 10-byte units and a 25-byte file, bytes 21 to 23 round up to unit 3, which starts at 30,
  // past the last byte 23. Returning here keeps the unsigned subtraction below from wrapping.
  if (b < start * unit) {
    padded->_num = 0;
    return BT_ERR_NO_WHOLE_UNIT;
  }
  const u64 bytes = b - start * unit + 1;
  if (bytes < unit) return BT_ERR_NO_WHOLE_UNIT;
  padded->_index = static_cast<u32>(start);
  // With 10-byte units and files of 25 and 12 bytes, bytes 5 to 34 start at unit 1 and end at
  // padded byte 39, so 39 - 10 + 1 = 30 bytes make units 1 to 3.
  padded->_num = static_cast<u32>(bytes / unit);
  return SUCCESS;
}

int brs_bt_range_to_extra_padding_range(bt_range_switch* rs, const bt_range* in, range* padded) {
  if (in->_length == 0) return BT_ERR_NO_WHOLE_UNIT;
  if (is_empty(rs)) return BT_ERR_RANGE_SWITCH;
  if (!bt_fits(rs, in)) return BT_ERR_RANGE_PAST_END;
  const u64 unit = rs->_unit_size;
  const bt_span span = span_of(rs, in);
  const file_entry& d = rs->_file_array[span._first_file];
  // Rounds down, so the unit holding the first byte is included even when the range begins in its
  // middle; the padding of a file's tail needs no adding, as the count below rounds up.
  const u64 start = d._padding_start_index + (in->_pos - d._file_offset) / unit;
  if (span._last_byte < start * unit) {
    padded->_num = 0;
    return BT_ERR_RANGE_SWITCH;
  }
  const u64 bytes = span._last_byte - start * unit + 1;
  padded->_index = static_cast<u32>(start);
  // With 10-byte units and files of 25 and 12 bytes, bytes 24 and 25 span padded bytes 20 to 30:
  // 11 bytes from unit 2, rounded up to units 2 and 3, one in each file.
  padded->_num = static_cast<u32>(bytes / unit + (bytes % unit != 0));
  return SUCCESS;
}

int brs_piece_to_extra_padding_range(bt_range_switch* rs, u32 piece_index, range* padded) {
  if (is_empty(rs) || piece_index >= rs->_piece_num) return BT_ERR_RANGE_SWITCH;
  // The torrent's last piece may be shorter; using the full piece size for it would run past the
  // end of the stream and be refused.
  const bt_range piece{static_cast<u64>(piece_index) * rs->_piece_size,
                       piece_index + 1 == rs->_piece_num ? rs->_last_piece_size : rs->_piece_size};
  return brs_bt_range_to_extra_padding_range(rs, &piece, padded);
}

int brs_range_to_extra_piece(bt_range_switch* rs, const range* padded, u32* first_piece,
                             u32* last_piece) {
  bt_range r{};
  const int ret = brs_padding_range_to_bt_range(rs, padded, &r);
  if (ret != SUCCESS) return ret;
  // An empty range touches no piece, and its length - 1 below would wrap.
  if (r._length == 0) return BT_ERR_RANGE_SWITCH;
  *first_piece = static_cast<u32>(r._pos / rs->_piece_size);
  *last_piece = static_cast<u32>((r._pos + r._length - 1) / rs->_piece_size);
  return SUCCESS;
}

int brs_padding_range_to_file_range(bt_range_switch* rs, u32 file_index, const range* padded,
                                    range* file_range) {
  if (is_empty(rs) || file_index >= rs->_file_num) return BT_ERR_RANGE_SWITCH;
  const u32 first = rs->_file_array[file_index]._padding_start_index;
  // Only the start is compared with the file. The count is copied as it is, so the caller has to
  // pass a range that belongs to this file.
  if (padded->_index < first) return BT_ERR_RANGE_SWITCH;
  file_range->_index = padded->_index - first;
  file_range->_num = padded->_num;
  return SUCCESS;
}

int brs_file_range_to_padding_range(bt_range_switch* rs, u32 file_index, const range* file_range,
                                    range* padded) {
  if (rs == nullptr) {
    *padded = *file_range;
    return SUCCESS;
  }
  if (is_empty(rs) || file_index >= rs->_file_num) return BT_ERR_RANGE_SWITCH;
  const u64 start = static_cast<u64>(file_range->_index) + rs->_file_array[file_index]._padding_start_index;
  if (start > UINT32_MAX) return BT_ERR_RANGE_SWITCH;
  padded->_index = static_cast<u32>(start);
  padded->_num = file_range->_num;
  return SUCCESS;
}

int brs_padding_range_to_sub_file_range(bt_range_switch* rs, const range* padded, u32* file_index,
                                        range* file_range) {
  if (is_empty(rs) || !padded_fits(rs, padded)) return BT_ERR_RANGE_SWITCH;
  const u64 end = static_cast<u64>(padded->_index) + padded->_num;
  const u32 d = file_of_unit(rs, padded->_index);
  // Units are handed out in file order, so the range stays in file d exactly when the next file
  // does not start before its end.
  if (d + 1 < rs->_file_num && rs->_file_array[d + 1]._padding_start_index < end) {
    return BT_ERR_RANGE_SWITCH;
  }
  *file_index = d;
  file_range->_index = padded->_index - rs->_file_array[d]._padding_start_index;
  file_range->_num = padded->_num;
  return SUCCESS;
}

// Cuts the range at each file's last unit: with files of 3 and 2 units, units 1 to 3 give the item
// (1, count 2) for file 0 and (3, count 1) for file 1. On failure the whole list is emptied, so it
// should be passed in empty.
int brs_get_padding_range_file_index_list(bt_range_switch* rs, const range* padded, list* items) {
  if (is_empty(rs)) return BT_ERR_NO_FILES;
  u64 s = padded->_index;
  u64 n = padded->_num;
  const u32 d = file_of_unit(rs, s);
  const u32 last = last_file_before(rs, d, s + n, unit_key);
  int ret = SUCCESS;
  for (u32 k = d; k <= last && ret == SUCCESS; ++k) {
    if (k > d && n == 0) {
      ret = BT_ERR_RANGE_SWITCH;  // used up before the last file
      break;
    }
    // An index past the file's end gives a room of 0 instead of a wrapped difference; the units
    // left over then become the error after the loop.
    const u64 room = unit_end(rs->_file_array[k]) > s ? unit_end(rs->_file_array[k]) - s : 0;
    const u64 count = n < room ? n : room;
    sub_file_padding_range_info* item = nullptr;
    ret = pool_item(g_brs_sub_file_slab, &item);
    if (ret != SUCCESS) break;
    item->_file_index = k;
    item->_padding_range_index = static_cast<u32>(s);
    item->_padding_range_num = static_cast<u32>(count);
    ret = list_push(items, item);
    if (ret != SUCCESS) {
      // An item that did not get onto the list is out of reach of the release below, so it goes
      // back to the pool here.
      mpool_free_slip(g_brs_sub_file_slab, item);
      break;
    }
    s += count;
    n -= count;
  }
  if (ret == SUCCESS && n != 0) ret = BT_ERR_RANGE_SWITCH;  // the range runs past the padded space
  if (ret != SUCCESS) brs_release_padding_range_file_index_list(items);
  return ret;
}

int brs_release_padding_range_file_index_list(list* items) {
  if (items == nullptr) return SUCCESS;
  void* item = nullptr;
  while (list_pop(items, &item) == SUCCESS && item != nullptr) mpool_free_slip(g_brs_sub_file_slab, item);
  return SUCCESS;
}

// Walks the files with cur as the next unread stream byte. With 10-byte units and files of 25 and
// 12 bytes, bytes 5 to 34 give file 0 position 5, length 20, units 0 to 2, and file 1 position 0,
// length 10, unit 0. As on any failure the list is emptied, it should be passed in empty.
int brs_bt_range_to_read_range_info_list(bt_range_switch* rs, const bt_range* in, list* items) {
  if (is_empty(rs)) return BT_ERR_RANGE_SWITCH;
  if (!bt_fits(rs, in)) return BT_ERR_RANGE_PAST_END;
  if (in->_length == 0) return SUCCESS;
  const u64 unit = rs->_unit_size;
  const u64 end = in->_pos + in->_length;
  const u32 d = file_of_byte(rs, in->_pos);
  const u32 last = last_file_before(rs, d, end, offset_key);
  u64 cur = in->_pos;
  int ret = SUCCESS;
  for (u32 k = d; k <= last; ++k) {
    const file_entry& f = rs->_file_array[k];
    // An empty file would have a length of 0, and position + length - 1 below would wrap.
    if (f._file_size == 0) continue;
    const u64 position = cur - f._file_offset;
    const u64 to_file_end = f._file_offset + f._file_size - cur;
    const u64 length = to_file_end < end - cur ? to_file_end : end - cur;
    const u64 first_unit = position / unit;
    const u64 last_unit = (position + length - 1) / unit;
    const u64 unit_num = last_unit + 1 - first_unit;
    // The span covers the touched units from the start of the first one. When it takes in the
    // file's tail unit it stops at the file's end: 25 bytes for units 0 to 2 of a 25-byte file,
    // not 30.
    const u64 span = last_unit + 1 == f._padding_unit_num ? f._file_size - first_unit * unit
                                                          : unit_num * unit;
    if (span > UINT32_MAX) {
      ret = BT_ERR_RANGE_SWITCH;
      break;
    }
    read_range_info* item = nullptr;
    ret = pool_item(g_brs_read_slab, &item);
    if (ret != SUCCESS) break;
    item->_file_index = k;
    item->_padding_exact_range_len = static_cast<u32>(span);
    item->_first_unit = static_cast<u32>(first_unit);
    item->_unit_num = static_cast<u32>(unit_num);
    item->_file_pos = position;
    item->_length = length;
    item->_is_unselected = f._is_selected == 0 ? 1 : 0;
    ret = list_push(items, item);
    if (ret != SUCCESS) {
      mpool_free_slip(g_brs_read_slab, item);
      break;
    }
    cur += length;
  }
  if (ret != SUCCESS) brs_release_read_range_info_list(items);
  return ret;
}

int brs_release_read_range_info_list(list* items) {
  if (items == nullptr) return SUCCESS;
  void* item = nullptr;
  while (list_pop(items, &item) == SUCCESS && item != nullptr) mpool_free_slip(g_brs_read_slab, item);
  return SUCCESS;
}

int brs_release_read_range_info(read_range_info* item) { return mpool_free_slip(g_brs_read_slab, item); }

// Takes a void pointer so that it can serve as the item destructor of a container.
void read_range_info_free_wrap(void* item) { brs_release_read_range_info(static_cast<read_range_info*>(item)); }

int brs_get_padding_range_from_file_index(bt_range_switch* rs, u32 file_index, range* padded) {
  if (is_empty(rs) || file_index >= rs->_file_num) return BT_ERR_RANGE_SWITCH;
  padded->_index = rs->_file_array[file_index]._padding_start_index;
  padded->_num = rs->_file_array[file_index]._padding_unit_num;
  return SUCCESS;
}

int brs_get_piece_range_from_file_index(bt_range_switch* rs, u32 file_index, u32* first_piece,
                                        u32* last_piece) {
  if (is_empty(rs) || file_index >= rs->_file_num || rs->_piece_size == 0) return BT_ERR_RANGE_SWITCH;
  const file_entry& f = rs->_file_array[file_index];
  // An empty file has no last byte, so offset + size - 1 would name a byte of the file before it.
  if (f._file_size == 0) return BT_ERR_NO_PIECE_IN_FILE;
  *first_piece = static_cast<u32>(f._file_offset / rs->_piece_size);
  *last_piece = static_cast<u32>((f._file_offset + f._file_size - 1) / rs->_piece_size);
  return SUCCESS;
}

// Rounds the file's start up and its end down to piece borders, so pieces shared with a neighbour
// drop out. With pieces of 10 bytes, a file over bytes 25 to 64 gives first 3 and one-past-last 6,
// so pieces 3 to 5.
int brs_get_inner_piece_range_from_file_index(bt_range_switch* rs, u32 file_index,
                                              u32* first_piece, u32* last_piece) {
  if (is_empty(rs) || file_index >= rs->_file_num || rs->_piece_size == 0) return BT_ERR_RANGE_SWITCH;
  const file_entry& f = rs->_file_array[file_index];
  const u64 p = rs->_piece_size;
  const u64 end = f._file_offset + f._file_size;
  if (f._file_size == 0 || end < p) return BT_ERR_NO_PIECE_IN_FILE;
  const u64 first = f._file_offset / p + (f._file_offset % p != 0);
  const u64 last_plus_one = end / p;
  // Compared before the subtraction below, so that a file lying inside one piece ends here and not
  // in a wrapped index.
  if (first + 1 > last_plus_one) return BT_ERR_NO_PIECE_IN_FILE;
  *first_piece = static_cast<u32>(first);
  *last_piece = static_cast<u32>(last_plus_one - 1);
  return SUCCESS;
}

int brs_sub_file_exact_range_to_bt_range(bt_range_switch* rs, u32 file_index, const bt_range* exact,
                                         bt_range* out) {
  if (is_empty(rs) || file_index >= rs->_file_num) return BT_ERR_RANGE_SWITCH;
  // Only moves the range by the file's start; its length is not compared with the file's size.
  out->_pos = exact->_pos + rs->_file_array[file_index]._file_offset;
  out->_length = exact->_length;
  return SUCCESS;
}

u32 brs_get_piece_num(bt_range_switch* rs) { return rs == nullptr ? 0 : rs->_piece_num; }

u32 brs_get_piece_size(bt_range_switch* rs) { return rs == nullptr ? 0 : rs->_piece_size; }

int brs_get_file_size(bt_range_switch* rs, u32 file_index, u64* size) {
  if (is_empty(rs) || file_index >= rs->_file_num) return BT_ERR_FILE_INDEX;
  *size = rs->_file_array[file_index]._file_size;
  return SUCCESS;
}
