/*
 * Keeps tasks in one file: a header with a task count, running ids and an order list, then records
 * of a head, fixed information and a variable part. A session calls dt_create_task_file, then
 * dt_get_task_from_file until it returns null; that walk leaves the cursor where appends go. Fixed
 * information is rewritten in place, while a changed variable part becomes a new record and the
 * old one is disabled. Compaction later copies the valid records to a new file. The shared state
 * in g_s has no lock; its atomic busy flag lets a writer stop a running compaction.
 */
#include "kom/download_manager/dt_task_store.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytebuffer_fields.h"
#include "common/crc16.h"
#include "common/ob_string.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "kom/em_common/em_common.h"
#include "kom/em_common/em_file_io.h"
#include "kom/em_common/kom_define.h"
#include "kom/scheduler/em_scheduler.h"

namespace {

constexpr u32 kPathBuffer = 1024;
// The largest record that head_is_damage accepts, so a buffer of this size holds any record whose
// head has passed that test.
constexpr u32 kMaxRecord = 8 + DT_MAX_BODY_LEN;
constexpr u32 kBusySleepMs = 5;
constexpr u32 kBackupEvery = 10;

// One instance serves the whole store. Apart from busy the fields are plain, so the functions that
// use them must not run at the same time.
struct store_state {
  ob_file file = OB_INVALID_FILE;
  u32 last_access = 0;
  // The read position during a load and the append position afterwards. An append before the load
  // has finished would land on records not yet read.
  u32 cursor = DT_STORE_RECORDS_START;
  // Set while a copy or a rename of the store is under way. A writer clears it in touch(), and
  // compact() takes the cleared flag as the order to give up.
  std::atomic<bool> busy{false};
  // Set at the end of a load that met enough disabled records, and cleared only by a successful
  // compaction or the test reset.
  bool need_compaction = false;
  // True while running_ids mirrors the header. Whatever replaces the file or writes the ids must
  // clear it.
  bool running_cached = false;
  u32 running_ids[DT_STORE_RUNNING_IDS] = {};
  u32 disabled_in_load = 0;
  u32 backup_calls = 0;
  bool batch = false;         /* in-place rewrites wait for one sync at the batch's end */
  bool batch_written = false;
  bool load_started = false;
  bool load_running_read = false;
  // A copy taken once per load, so that a save of the running list in the middle of the load does
  // not change which tasks are resumed.
  u32 load_running_ids[DT_STORE_RUNNING_IDS] = {};
  bool load_cut = false; /* this load's walk met damage and cut the store there */
  bool replaced = false; /* an unusable store was replaced by its backup or a new one */
};

store_state g_s;
const dt_store_task_map* g_map = nullptr;
char g_path[kPathBuffer];

u32 now_ms() {
  u32 t = 0;
  ob_time_ms(&t);
  return t;
}

// Returned as a copy because the path function refills one static buffer on each call.
std::string store_path() { return dt_get_task_store_file_path(); }
std::string with_suffix(const char* suffix) { return store_path() + suffix; }

// Without a map the count is 0, which also switches off the overwrite guard in append_record.
u32 map_count() { return g_map != nullptr && g_map->task_count != nullptr ? g_map->task_count() : 0; }
dt_task* map_find(u32 id) {
  return g_map != nullptr && g_map->find_task != nullptr ? g_map->find_task(id) : nullptr;
}

void close_file() {
  if (g_s.file != OB_INVALID_FILE) ob_close_ex(g_s.file);
  g_s.file = OB_INVALID_FILE;
  // Closing counts as an access, so the idle time that compaction waits for starts here.
  g_s.last_access = now_ms();
}

/* Every access: a writer first takes over from a running long copy; then the stamp, and the
 * file opened (created when missing). */
s32 touch(bool writer) {
  // The exchange both tests and clears the flag, so only the writer that finds it set pays for the
  // sleep. The pause gives compact() time to notice before the file is used.
  if (writer && g_s.busy.exchange(false)) ob_sleep(kBusySleepMs);
  g_s.last_access = now_ms();
  if (g_s.file != OB_INVALID_FILE) return 0;
  ob_file f = OB_INVALID_FILE;
  if (ob_open_ex(dt_get_task_store_file_path(), OB_OPEN_RDWR_CREATE, &f) != 0) return -1;
  g_s.file = f;
  return 0;
}

// ---- the fixed information and record heads ----

void encode_info(const dt_task_info& i, char* out) {
  bb_writer w(out, DT_TASK_INFO_SIZE);
  w.u32v(i._task_id);
  w.u16v(i._flags);
  w.u8v(i._path_len);
  w.u8v(i._name_len);
  w.u16v(i._url_len);
  w.u16v(i._ref_url_len);
  w.u32v(i._user_data_len);
  w.bytes(i._eigenvalue, sizeof i._eigenvalue);
  w.u64v(i._file_size);
  w.u64v(i._downloaded_size);
  w.u32v(i._start_time);
  w.u32v(i._finish_time);
  w.u32v(i._failure_code);
  w.u32v(i._bt_file_count);
  w.u32v(i._file_name_key);
}

void decode_info(char* in, dt_task_info* i) {
  bb_reader r(in, DT_TASK_INFO_SIZE, KOM_ERR_SHORT_READ);
  r.get(&i->_task_id);
  r.get(&i->_flags);
  r.get(&i->_path_len);
  r.get(&i->_name_len);
  r.get(&i->_url_len);
  r.get(&i->_ref_url_len);
  r.get(&i->_user_data_len);
  std::memcpy(i->_eigenvalue, in + 16, sizeof i->_eigenvalue);
  // The copy above bypasses the reader, so its position has to be moved past the eigenvalue by
  // hand.
  r.skip(sizeof i->_eigenvalue);
  r.get(&i->_file_size);
  r.get(&i->_downloaded_size);
  r.get(&i->_start_time);
  r.get(&i->_finish_time);
  r.get(&i->_failure_code);
  r.get(&i->_bt_file_count);
  r.get(&i->_file_name_key);
}

struct record_head {
  u16 valid;
  u16 crc;
  u32 length;
};

void decode_head(char* in, record_head* h) {
  bb_reader r(in, 8, KOM_ERR_SHORT_READ);
  r.get(&h->valid);
  r.get(&h->crc);
  r.get(&h->length);
}

// The walkers rely on this before they use a length as a step or a read size. An all-zero head
// counts as damage too, since its length is below the fixed information's size; a step of zero
// length can therefore not occur.
bool head_is_damage(const record_head& h) {
  return h.length > DT_MAX_BODY_LEN || h.length < DT_TASK_INFO_SIZE || (h.valid != 0 && h.valid != 1);
}

// ---- whole records ----

/* The body's length from the fixed information's lengths. */
u32 body_length(const dt_task_info& i) {
  if (dt_is_bt(i)) {
    return DT_TASK_INFO_SIZE + i._path_len + i._name_len + i._ref_url_len + i._user_data_len +
           26u * i._url_len;
  }
  return DT_TASK_INFO_SIZE + i._path_len + i._name_len + i._url_len + i._ref_url_len +
         i._user_data_len + ((i._flags & DT_FLAG_TCID) != 0 ? 20u : 0u);
}

/* Sets the lengths of the information from the parts and checks them. */
s32 fit_lengths(dt_task_info* i, const dt_task_parts& p) {
  // The sizes are tested before the narrowing casts below; a path of 256 bytes would otherwise be
  // stored as length 0.
  if (p._path.size() > 255 || p._name.size() > 255) return KOM_ERR_BAD_RECORD;
  i->_path_len = static_cast<u8>(p._path.size());
  i->_name_len = static_cast<u8>(p._name.size());
  if (dt_is_bt(*i)) {
    if (p._indexes.size() != p._sub_files.size() || p._indexes.size() > 0xFFFF ||
        p._seed_path.size() > DT_MAX_URL_LEN) {
      return KOM_ERR_BAD_RECORD;
    }
    i->_url_len = static_cast<u16>(p._indexes.size());
    i->_ref_url_len = static_cast<u16>(p._seed_path.size());
  } else {
    if (p._url.size() > DT_MAX_URL_LEN || p._ref_url.size() > DT_MAX_URL_LEN) return KOM_ERR_BAD_URL;
    if (p._user_data.size() > DT_MAX_P2SP_USER_DATA_LEN) return KOM_ERR_NO_USER_DATA;
    i->_url_len = static_cast<u16>(p._url.size());
    i->_ref_url_len = static_cast<u16>(p._ref_url.size());
  }
  if (p._user_data.size() > DT_MAX_BODY_LEN) return KOM_ERR_BAD_RECORD;
  i->_user_data_len = static_cast<u32>(p._user_data.size());
  // The single limits can all hold while the sum is too long, so the whole body is tested last.
  return body_length(*i) <= DT_MAX_BODY_LEN ? 0 : KOM_ERR_BAD_RECORD;
}

/* The whole record (head and body) into out; its length. */
s32 build_record(const dt_task_info& info, const dt_task_parts& p, char* out, u32* length,
                 u16* crc_out) {
  const u32 body = body_length(info);
  bb_writer w(out + 8, body);
  char fixed[DT_TASK_INFO_SIZE];
  encode_info(info, fixed);
  w.bytes(fixed, sizeof fixed);
  w.bytes(p._path.data(), info._path_len);
  w.bytes(p._name.data(), info._name_len);
  if (dt_is_bt(info)) {
    w.bytes(p._seed_path.data(), info._ref_url_len);
    w.bytes(p._user_data.data(), info._user_data_len);
    for (u16 index : p._indexes) w.u16v(index);
    for (const dt_bt_sub_file& s : p._sub_files) {
      w.u16v(s._file_index);
      w.u16v(s._state);
      w.u64v(s._file_size);
      w.u64v(s._downloaded);
      w.u32v(s._failure_code);
    }
  } else {
    w.bytes(p._url.data(), info._url_len);
    w.bytes(p._ref_url.data(), info._ref_url_len);
    w.bytes(p._user_data.data(), info._user_data_len);
    if ((info._flags & DT_FLAG_TCID) != 0) w.bytes(p._tcid, sizeof p._tcid);
  }
  if (w.result() != 0) return KOM_ERR_BAD_RECORD;
  // The CRC covers the body but not the head, so clearing the valid mark later does not alter what
  // it was computed over.
  const u16 crc = ob_inv_crc16(ob_add_crc16(0xFFFF, reinterpret_cast<const u8*>(out + 8), body));
  bb_writer h(out, 8);
  h.u16v(1);
  h.u16v(crc);
  h.u32v(body);
  *length = 8 + body;
  if (crc_out != nullptr) *crc_out = crc;
  return 0;
}

/* Reads every part of the task's record from the store. */
s32 read_parts(const dt_task& task, dt_task_parts* p) {
  const dt_task_info& i = task._info;
  const u32 body = body_length(i);
  if (task._offset < DT_STORE_RECORDS_START || body > DT_MAX_BODY_LEN) return KOM_ERR_NO_RECORD;
  std::vector<char> buf(body - DT_TASK_INFO_SIZE);
  if (!buf.empty()) {
    s32 ret = em_read_at(g_s.file, task._offset + DT_RECORD_HEAD_SIZE, buf.data(), static_cast<u32>(buf.size()));
    if (ret != 0) return ret;
  }
  const char* at = buf.data();
  // Cuts the next n bytes off the buffer. The calls must follow the order in which build_record
  // wrote the parts, as no part carries its own length.
  auto take = [&](std::string* s, u32 n) {
    s->assign(at, n);
    at += n;
  };
  take(&p->_path, i._path_len);
  take(&p->_name, i._name_len);
  if (dt_is_bt(i)) {
    take(&p->_seed_path, i._ref_url_len);
    take(&p->_user_data, i._user_data_len);
    // All the indexes come first and then all the file states, so one reader runs through both
    // arrays in turn.
    bb_reader r(const_cast<char*>(at), static_cast<s32>(26u * i._url_len), KOM_ERR_NO_FILE_INDEXES);
    p->_indexes.assign(i._url_len, 0);
    for (u16& index : p->_indexes) r.get(&index);
    p->_sub_files.assign(i._url_len, dt_bt_sub_file{});
    for (dt_bt_sub_file& s : p->_sub_files) {
      r.get(&s._file_index);
      r.get(&s._state);
      r.get(&s._file_size);
      r.get(&s._downloaded);
      r.get(&s._failure_code);
    }
    if (r.result() != 0) return KOM_ERR_NO_FILE_INDEXES;
  } else {
    take(&p->_url, i._url_len);
    take(&p->_ref_url, i._ref_url_len);
    take(&p->_user_data, i._user_data_len);
    if ((i._flags & DT_FLAG_TCID) != 0) std::memcpy(p->_tcid, at, sizeof p->_tcid);
  }
  return 0;
}

/* Writes the record at the cursor in one write; the cursor moves past it. */
s32 append_record(dt_task* task, const dt_task_info& info, const dt_task_parts& parts) {
  char record[kMaxRecord];
  u32 length = 0;
  s32 ret = build_record(info, parts, record, &length, nullptr);
  if (ret != 0) return ret;
  // A cursor at the start while other tasks are known means that their records were not walked,
  // and a write here would overwrite them. The task being added may already be in the map and is
  // then not counted: a map of one holding just this task gives 0 others and passes, a map of
  // three gives 2 and is refused.
  if (g_s.cursor == DT_STORE_RECORDS_START) {
    const dt_task* self = map_find(info._task_id);
    const u32 others = map_count() - (self == task && map_count() > 0 ? 1 : 0);
    if (others > 0) return KOM_ERR_STORE_DAMAGED;
  }
  ret = em_write_at(g_s.file, g_s.cursor, record, length);
  if (ret != 0) return ret;
  // Offset and cursor move only after a complete write. After a failed one the next append starts
  // at the same place and covers the partial record.
  task->_offset = g_s.cursor;
  g_s.cursor += length;
  return 0;
}

/* The head check of the in-place writers: a valid record of this task at its offset. */
s32 check_head(const dt_task& task) {
  if (task._offset < DT_STORE_RECORDS_START) return KOM_ERR_NO_RECORD;
  char head[DT_RECORD_HEAD_SIZE];
  s32 ret = em_read_at(g_s.file, task._offset, head, sizeof head);
  if (ret != 0) return ret;
  record_head h{};
  decode_head(head, &h);
  dt_task_info stored{};
  decode_info(head + 8, &stored);
  if (h.valid == 0 || stored._task_id != task._info._task_id) return KOM_ERR_NO_RECORD;
  return 0;
}

// Clears only the 2-byte valid field at the start of the head. The length stays, and the walkers
// need it to step over the record.
s32 disable_at(u32 offset) {
  char zero[2] = {0, 0};
  return em_write_at(g_s.file, offset, zero, sizeof zero);
}

/* A new variable part: the new record first, then the old one disabled. */
s32 replace_parts(dt_task* task, const dt_task_info& info, const dt_task_parts& parts) {
  const u32 old = task->_offset;
  dt_task shell = *task;
  shell._offset = 0;
  s32 ret = append_record(&shell, info, parts);
  if (ret != 0) return ret;
  if (old >= DT_STORE_RECORDS_START) {
    ret = disable_at(old);
    if (ret != 0) {
      /* The new record stays: the loader takes the later of two records of one id. */
      task->_offset = shell._offset;
      task->_info = info;
      return ret;
    }
  }
  task->_offset = shell._offset;
  // The FULL flag describes the task in memory and is kept out of the file, so the value the task
  // had before is carried over.
  const u16 keep_full = task->_info._flags & DT_FLAG_FULL;
  task->_info = info;
  task->_info._flags = static_cast<u16>((task->_info._flags & ~DT_FLAG_FULL) | keep_full);
  task->_change_flags = 0;
  return 0;
}

using part_change = void (*)(dt_task_info*, dt_task_parts*, const void* data, u32 length);

// Common path of the setters for variable parts. It checks the task's type, obtains the parts,
// applies the change and has replace_parts write a whole new record, so a change of one byte also
// moves the task to a new offset.
s32 change_part(dt_task* task, part_change change, const void* data, u32 length, bool p2sp_only,
                bool bt_only) {
  if (task == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  if (p2sp_only && dt_is_bt(task->_info)) return KOM_ERR_BAD_TASK_TYPE;
  if (bt_only && !dt_is_bt(task->_info)) return KOM_ERR_BAD_TASK_TYPE;
  s32 ret = touch(true);
  if (ret != 0) return ret;
  // Work goes on in a copy, so an error before the write leaves the task as it was.
  dt_task_info info = task->_info;
  // On this path the change callback is not run. A caller that keeps the parts in memory must
  // therefore have set the matching flags in the information as well, for instance the content-id
  // flag.
  if ((info._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr) {
    /* The caller has put the new value into the parts in memory. */
    ret = fit_lengths(&info, *task->_parts);
    if (ret != 0) return ret;
    info._flags &= static_cast<u16>(~DT_FLAG_FULL);
    return replace_parts(task, info, *task->_parts);
  }
  dt_task_parts parts;
  ret = read_parts(*task, &parts);
  if (ret != 0) return ret;
  change(&info, &parts, data, length);
  ret = fit_lengths(&info, parts);
  if (ret != 0) return ret;
  return replace_parts(task, info, parts);
}

// ---- the header ----

void encode_header(char* out, u32 counter) {
  bb_writer w(out, DT_STORE_HEADER_SIZE);
  w.u16v(0);
  w.u16v(DT_STORE_VERSION);
  w.u32v(0);
  w.u32v(counter);
  w.zeros(4 * DT_STORE_RUNNING_IDS);
  w.u32v(0);
}

// Writes an empty header and grows the file to its starting size. If either step fails the file is
// closed again, so no half-made store stays open as the current one.
s32 create_new_store() {
  close_file();
  ob_file f = OB_INVALID_FILE;
  if (ob_open_ex(dt_get_task_store_file_path(), OB_OPEN_RDWR_CREATE, &f) != 0) return -1;
  g_s.file = f;
  char header[DT_STORE_HEADER_SIZE];
  encode_header(header, 0);
  s32 ret = em_write_at(f, 0, header, sizeof header);
  if (ret == 0) {
    u64 current = em_file_size(f);
    while (ret == 0 && current < DT_STORE_FRESH_SIZE) ret = ob_enlarge_file(f, DT_STORE_FRESH_SIZE, &current);
  }
  if (ret != 0) {
    close_file();
    return ret;
  }
  g_s.cursor = DT_STORE_RECORDS_START;
  g_s.running_cached = false;
  return 0;
}

/* The open's test: a version-1 header of at least its 80 bytes. */
bool store_usable(ob_file f) {
  char head[8];
  if (em_read_at(f, 0, head, sizeof head) != 0) return false;
  u16 version = 0;
  bb_reader r(head + 2, 2, KOM_ERR_SHORT_READ);
  r.get(&version);
  return version == DT_STORE_VERSION && em_file_size(f) >= DT_STORE_HEADER_SIZE;
}

/* At the end of a load that stopped inside the file: keep a copy at ".old" and cut the store at
 * the cursor, so that the next check and the next appends see only the good records. */
void cut_at_damage() {
  const u64 size = em_file_size(g_s.file);
  const u64 keep = g_s.cursor > DT_STORE_RECORDS_START ? g_s.cursor : DT_STORE_FRESH_SIZE;
  if (size <= keep) return;
  g_s.load_cut = true;
  // Both paths are built before the close, and the copy is made with the store closed; touch()
  // then opens it again for the cut.
  const std::string path = store_path();
  const std::string old = with_suffix(".old");
  close_file();
  ob_copy_file(path.c_str(), old.c_str());
  if (touch(false) != 0) return;
  if (ob_truncate_file(g_s.file, keep) != 0) return;
  if (keep == DT_STORE_FRESH_SIZE) em_write_at(g_s.file, DT_STORE_RECORDS_START, "", 1);  // a fresh store's byte
}

// Copies header, order list and valid records to ".tmp" and renames that over the store. The
// caller must have set busy. Until the rename the old store is not written to, so giving up at any
// point before it costs only the temporary file.
s32 compact() {
  const std::string path = store_path();
  const std::string tmp = with_suffix(".tmp");
  close_file();
  // A run that was given up leaves its file behind, and its old bytes must not end up in the new
  // store.
  if (ob_file_exist(tmp.c_str())) ob_delete_file(tmp.c_str());
  ob_file from = OB_INVALID_FILE;
  ob_file to = OB_INVALID_FILE;
  if (ob_open_ex(path.c_str(), OB_OPEN_RDONLY, &from) != 0) return -1;
  s32 ret = ob_open_ex(tmp.c_str(), OB_OPEN_RDWR_CREATE, &to) == 0 ? 0 : -1;
  // Keeps an earlier error, and otherwise reports -1 once a writer has cleared busy. It is asked
  // again around the slow reads and writes so that a waiting writer is let through quickly.
  const auto still_mine = [&] { return ret == 0 && g_s.busy.load() ? 0 : (ret != 0 ? ret : -1); };
  if (ret == 0) {
    u64 current = 0;
    while (ret == 0 && current < DT_STORE_FRESH_SIZE) ret = ob_enlarge_file(to, DT_STORE_FRESH_SIZE, &current);
  }
  // The header with the order list, in one write.
  std::vector<char> header;
  if ((ret = still_mine()) == 0) {
    char head[DT_STORE_HEADER_SIZE];
    ret = em_read_at(from, 0, head, sizeof head);
    u32 n = 0;
    if (ret == 0) {
      bb_reader r(head + 76, 4, KOM_ERR_SHORT_READ);
      r.get(&n);
      // A count above the limit cannot be trusted as a read size; the new store then gets an empty
      // order list.
      if (n > DT_STORE_MAX_ORDER_IDS) n = 0;
      header.assign(head, head + sizeof head);
      header.resize(DT_STORE_HEADER_SIZE + 4u * n);
      if (n > 0) ret = em_read_at(from, DT_STORE_HEADER_SIZE, header.data() + DT_STORE_HEADER_SIZE, 4u * n);
      if (ret == 0) {
        bb_writer w(header.data() + 76, 4);
        w.u32v(n);
      }
    }
  }
  if ((ret = still_mine()) == 0) ret = em_write_at(to, 0, header.data(), static_cast<u32>(header.size()));
  u64 in = DT_STORE_RECORDS_START;
  u64 out = DT_STORE_RECORDS_START;
  const u64 size = ret == 0 ? em_file_size(from) : 0;
  // The walk ends when at most one byte is left behind the last record, the same end that
  // dt_check_task_file uses.
  while ((ret = still_mine()) == 0 && in + 1 < size) {
    char record[kMaxRecord];
    u32 n = 0;
    ret = ob_pread(from, record, 8, in, &n);
    if (ret != 0 || n == 0) break;
    if (n < 8) {
      ret = KOM_ERR_SHORT_READ;
      break;
    }
    record_head h{};
    decode_head(record, &h);
    if (head_is_damage(h)) {
      ret = KOM_ERR_BAD_RECORD;
      break;
    }
    // Only valid records move the output position. With records of 200 valid, 150 disabled and 300
    // valid bytes, the third lies 350 bytes behind the start in the old file and 200 in the new
    // one.
    if (h.valid == 1) {
      if ((ret = still_mine()) != 0) break;
      ret = em_read_at(from, in + 8, record + 8, h.length);
      if (ret == 0 && (ret = still_mine()) == 0) ret = em_write_at(to, out, record, 8 + h.length);
      if (ret != 0) break;
      out += 8 + h.length;
    }
    in += 8 + h.length;
  }
  ob_close_ex(from);
  ob_close_ex(to);
  // The last test before the replacement; a writer that took over during the final copy must not
  // have its store exchanged.
  if (ret == 0) ret = still_mine();
  if (ret == 0) ret = ob_rename_replace_file(tmp.c_str(), path.c_str());
  g_s.busy.store(false);
  if (ret != 0) return ret;
  // Records may now lie elsewhere, so offsets taken before the compaction no longer hold. The
  // cursor goes back to the start, and the records have to be walked again before anything is
  // appended.
  g_s.cursor = DT_STORE_RECORDS_START;
  g_s.need_compaction = false;
  g_s.running_cached = false;
  return touch(false);
}

// Static result buffers of the readers.
char g_path_part[512];
// Each text part has its own buffer, so a path and a name can be held together, but the next read
// of the same part overwrites the earlier result.
char g_name_part[512];
char g_url_part[1024];
char g_ref_part[1024];
char g_seed_part[1024];
u8 g_tcid_part[20];
dt_bt_sub_file g_sub_file;
// The one task object that the loader hands out; each record loaded replaces its contents.
dt_task g_shell;

/* The offset of a P2SP or BitTorrent part behind the head. */
u32 part_offset(const dt_task_info& i, int part) {
  // part: 0 path, 1 name, 2 URL/seed, 3 referrer (P2SP), 4 user data, 5 content id / indexes
  u32 at = DT_RECORD_HEAD_SIZE;
  const u32 lens_p2sp[] = {i._path_len, i._name_len, i._url_len, i._ref_url_len, i._user_data_len};
  const u32 lens_bt[] = {i._path_len, i._name_len, i._ref_url_len, 0, i._user_data_len};
  const u32* lens = dt_is_bt(i) ? lens_bt : lens_p2sp;
  for (int k = 0; k < part && k < 5; ++k) at += lens[k];
  return at;
}

const char* read_text(const dt_task* task, int part, u32 length, char* buffer, u32 size) {
  // A length equal to the buffer size is refused as well, because the cleared buffer must keep one
  // zero byte as the terminator.
  if (task == nullptr || length >= size || touch(false) != 0) return nullptr;
  std::memset(buffer, 0, size);
  // An empty part gives an empty string, even for a task without a record, so null is left to mean
  // a failure.
  if (length == 0) return buffer;
  if (task->_offset < DT_STORE_RECORDS_START) return nullptr;
  if (em_read_at(g_s.file, task->_offset + part_offset(task->_info, part), buffer, length) != 0) return nullptr;
  return buffer;
}

// length is only an output here. The buffer must have room for the task's _user_data_len bytes,
// which the caller has to look up first.
s32 read_user_data(const dt_task* task, char* buffer, u32* length) {
  if (task == nullptr || buffer == nullptr || length == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  if ((task->_info._flags & DT_FLAG_USER_DATA) == 0) return KOM_ERR_NO_USER_DATA;
  s32 ret = touch(false);
  if (ret != 0) return ret;
  const u32 n = task->_info._user_data_len;
  ret = em_read_at(g_s.file, task->_offset + part_offset(task->_info, 4), buffer, n);
  if (ret != 0) return ret;
  *length = n;
  return 0;
}

}  // namespace

// Only the pointer is kept, so the map must outlive its use by the store. Null is accepted, and
// the helpers then fall back to no tasks.
void dt_store_set_task_map(const dt_store_task_map* map) { g_map = map; }

// ---- the file ----

const char* dt_get_task_store_file_path(void) {
  ob_snprintf(g_path, sizeof g_path, "%s/%s", em_get_system_path(), DT_TASK_STORE_FILE_NAME);
  return g_path;
}

// Opens a usable store, or puts the backup or a new file in its place. Each round tests the file
// now at the path, so a backup just moved there is checked like the original. The cursor is reset,
// so a load has to follow before records are added.
s32 dt_create_task_file(void) {
  g_s.cursor = DT_STORE_RECORDS_START;
  g_s.load_started = false;
  const std::string path = store_path();
  const std::string bak = with_suffix(".bak");
  for (int round = 0; round < 4; ++round) {
    if (!ob_file_exist(path.c_str())) {
      // A recovery cut short between its two renames: the backup is the store.
      if (ob_file_exist(bak.c_str()) && ob_rename_replace_file(bak.c_str(), path.c_str()) == 0) {
        g_s.replaced = true;
        continue;
      }
      break;
    }
    // A handle from before may belong to a file that has since been renamed, so the path is opened
    // afresh.
    close_file();
    if (touch(false) != 0) return -1;
    if (store_usable(g_s.file)) return 0;
    g_s.replaced = true;
    if (dt_recover_file() != 1) break;
  }
  // Recovery can decline before it moves the store away, for example while busy is set. The
  // unusable file is then put aside here instead of being overwritten.
  if (ob_file_exist(path.c_str())) {
    g_s.replaced = true;
    close_file();
    ob_rename_replace_file(path.c_str(), with_suffix(".old").c_str());
  }
  return create_new_store();
}

s32 dt_close_task_file(s32 force) {
  if (force != 1) {
    // The signed difference survives a wrap of the millisecond counter: from 0xFFFFFFF0 to
    // 0x00000010 it gives 32.
    const s32 idle = static_cast<s32>(now_ms() - g_s.last_access);
    if (idle <= static_cast<s32>(DT_STORE_IDLE_CLOSE_MS)) return 0;
  }
  close_file();
  return 0;
}

// Answers 1 only for a closed store that has been left alone long enough, so that compaction does
// not compete with a user of the file.
s32 dt_is_task_file_need_clear_up(void) {
  if (g_s.file != OB_INVALID_FILE || !g_s.need_compaction || g_s.busy.load()) return 0;
  const s32 idle = static_cast<s32>(now_ms() - g_s.last_access);
  return idle > static_cast<s32>(DT_STORE_COMPACT_AFTER_MS) ? 1 : 0;
}

s32 dt_clear_task_file_impl(void) {
  // Must be set before compact() starts, which would otherwise take the clear flag for a writer's
  // request and give up at once.
  g_s.busy.store(true);
  return compact();
}

// Returns 1 only when the backup now stands in the store's place. The 0 covers a busy store, a
// missing backup and a failed rename. The current store is moved to ".old" before the backup is
// looked for, so even after a 0 the path may be empty.
s32 dt_recover_file(void) {
  if (g_s.busy.load()) return 0;
  close_file();
  const std::string path = store_path();
  const std::string bak = with_suffix(".bak");
  if (ob_file_exist(path.c_str())) ob_rename_replace_file(path.c_str(), with_suffix(".old").c_str());
  if (!ob_file_exist(bak.c_str())) return 0;
  // The restored file has its own records, so the position and the cached ids of the former one
  // are dropped.
  g_s.cursor = DT_STORE_RECORDS_START;
  g_s.running_cached = false;
  g_s.busy.store(true);
  const s32 ret = ob_rename_replace_file(bak.c_str(), path.c_str());
  g_s.busy.store(false);
  return ret == 0 ? 1 : 0;
}

s32 dt_has_backup_file(void) { return ob_file_exist(with_suffix(".bak").c_str()) == 1 ? 1 : 0; }

s32 dt_store_load_found_damage(void) { return g_s.load_cut ? 1 : 0; }

// Reading the answer clears it, so one replacement is reported once.
s32 dt_store_take_replaced(void) {
  const bool replaced = g_s.replaced;
  g_s.replaced = false;
  return replaced ? 1 : 0;
}

s32 dt_backup_file(void) {
  if (g_s.busy.load()) return 0;
  // The first ten calls only count up and the eleventh makes the copy. Calls made while the store
  // is busy are not counted.
  if (g_s.backup_calls < kBackupEvery) {
    ++g_s.backup_calls;
    return 0;
  }
  g_s.backup_calls = 0;
  std::string bak = store_path().substr(0, 1020) + ".bak";
  const std::string tmp = bak + ".tmp";
  close_file();
  g_s.busy.store(true);
  // The copy goes to a temporary name first, so a copy that fails halfway leaves the previous
  // backup in place.
  s32 ret = ob_copy_file(store_path().c_str(), tmp.c_str());
  if (ret == 0) ret = ob_rename_replace_file(tmp.c_str(), bak.c_str());
  g_s.busy.store(false);
  return ret;
}

// Compares file and memory: every valid record must belong to a task in the map with exactly this
// offset, and their number must equal count. Disabled records are stepped over, so two valid and
// one disabled record match a count of 2. A map must be set, since otherwise the first valid
// record already fails.
s32 dt_check_task_file(u32 count) {
  s32 ret = touch(true);
  if (ret != 0) return ret;
  const u64 size = em_file_size(g_s.file);
  em_window_reader window(g_s.file);
  u64 at = DT_STORE_RECORDS_START;
  u32 found = 0;
  while (size > 0 && at < size - 1) {
    const char* head = window.at(at, 8);
    if (head == nullptr) return KOM_ERR_SHORT_READ;
    const record_head h{em_le16(head), em_le16(head + 2), em_le32(head + 4)};
    if (head_is_damage(h)) return KOM_ERR_BAD_RECORD;
    if (h.valid == 1) {
      const char* fixed = window.at(at + 8, DT_TASK_INFO_SIZE);
      if (fixed == nullptr) return KOM_ERR_SHORT_READ;
      const dt_task* task = map_find(em_le32(fixed));
      if (task == nullptr) return KOM_ERR_NO_SUCH_TASK;
      if (task->_offset != at) return KOM_ERR_NO_RECORD;
      ++found;
    }
    at += 8 + h.length;
  }
  return found == count ? 0 : KOM_ERR_NO_RECORD;
}

// ---- the header ----

s32 dt_get_total_task_num_from_file(u32* count) {
  if (count == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  s32 ret = touch(false);
  if (ret != 0) return ret;
  char word[4];
  ret = em_read_at(g_s.file, 8, word, 4);
  if (ret != 0) return ret;
  bb_reader r(word, 4, KOM_ERR_SHORT_READ);
  r.get(count);
  return 0;
}

// The old value is read but not used; the read makes sure that the header is readable before it is
// changed.
s32 dt_save_total_task_num_to_file(u32 count) {
  u32 old = 0;
  s32 ret = touch(true);
  if (ret == 0) ret = dt_get_total_task_num_from_file(&old);
  if (ret != 0) return ret;
  char word[4];
  bb_writer w(word, 4);
  w.u32v(count);
  return em_write_at(g_s.file, 8, word, 4);
}

// Returns a pointer into the shared state, whose contents change when the ids are read again after
// a save. The file is read only when the cached copy is not current.
const u32* dt_get_running_tasks_from_file(void) {
  if (g_s.running_cached) return g_s.running_ids;
  if (touch(false) != 0) return nullptr;
  char ids[4 * DT_STORE_RUNNING_IDS];
  if (em_read_at(g_s.file, 12, ids, sizeof ids) != 0) return nullptr;
  bb_reader r(ids, sizeof ids, KOM_ERR_SHORT_READ);
  for (u32& id : g_s.running_ids) r.get(&id);
  g_s.running_cached = true;
  return g_s.running_ids;
}

// ids must point to DT_STORE_RUNNING_IDS entries, as the whole table is always written; the loader
// ignores zero entries.
s32 dt_save_running_tasks_to_file(const u32* ids) {
  if (ids == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  s32 ret = touch(true);
  if (ret != 0) return ret;
  char words[4 * DT_STORE_RUNNING_IDS];
  if (em_read_at(g_s.file, 12, words, sizeof words) != 0) return KOM_ERR_SHORT_READ;
  bb_writer w(words, sizeof words);
  for (u32 k = 0; k < DT_STORE_RUNNING_IDS; ++k) w.u32v(ids[k]);
  // Dropped before the write, so that after a failed write too the next reader takes the ids from
  // the file.
  g_s.running_cached = false;
  return em_write_at(g_s.file, 12, words, sizeof words);
}

// A read error also gives 0, so the caller cannot tell it from an empty list.
u32 dt_get_order_list_size_from_file(void) {
  if (touch(false) != 0) return 0;
  char word[4];
  if (em_read_at(g_s.file, 76, word, 4) != 0) return 0;
  u32 n = 0;
  bb_reader r(word, 4, KOM_ERR_SHORT_READ);
  r.get(&n);
  return n;
}

// bytes is the size of the list in bytes, four for each id, and not the number of ids; ids must
// have that much room.
s32 dt_get_order_list_from_file(u32* ids, u32 bytes) {
  if (ids == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  s32 ret = touch(false);
  if (ret != 0) return ret;
  std::vector<char> raw(bytes);
  ret = em_read_at(g_s.file, DT_STORE_HEADER_SIZE, raw.data(), bytes);
  if (ret != 0) return ret;
  bb_reader r(raw.data(), static_cast<s32>(bytes), KOM_ERR_SHORT_READ);
  for (u32 k = 0; k < bytes / 4; ++k) r.get(&ids[k]);
  return 0;
}

s32 dt_save_order_list_to_file(u32 count, const u32* ids) {
  if (count > DT_STORE_MAX_ORDER_IDS) return KOM_ERR_ORDER_LIST_TOO_LONG;
  s32 ret = touch(true);
  if (ret != 0) return ret;
  // Count and ids go out in one write, for 3 ids 4 + 12 = 16 bytes from offset 76. With null ids
  // only the count is written and the stored ids stay as they are.
  const u32 size = 4 + (ids != nullptr ? 4 * count : 0);
  std::vector<char> raw(size);
  bb_writer w(raw.data(), size);
  w.u32v(count);
  if (ids != nullptr)
    for (u32 k = 0; k < count; ++k) w.u32v(ids[k]);
  return em_write_at(g_s.file, 76, raw.data(), size);
}

// ---- records ----

s32 dt_add_task_to_file(dt_task* task) {
  if (task == nullptr || task->_parts == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  dt_task_info info = task->_info;
  s32 ret = fit_lengths(&info, *task->_parts);
  if (ret != 0) return ret;
  // A nonzero offset means that the task already has a record, and a second one is not appended.
  if (task->_offset != 0) {
    task->_change_flags = 0;
    return 0;
  }
  ret = touch(true);
  if (ret != 0) return ret;
  info._flags &= static_cast<u16>(~DT_FLAG_FULL);
  ret = append_record(task, info, *task->_parts);
  if (ret != 0) return ret;
  const u16 keep_full = task->_info._flags & DT_FLAG_FULL;
  // The caller's task takes the fitted lengths only after the append, so they match the record now
  // on disk, as later partial reads require.
  task->_info = info;
  task->_info._flags |= keep_full;
  task->_change_flags = 0;
  return 0;
}

// The task's own offset is left as it is. A second call fails in check_head, because the record is
// no longer valid.
s32 dt_disable_task_in_file(dt_task* task) {
  if (task == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  s32 ret = touch(true);
  if (ret == 0) ret = check_head(*task);
  if (ret == 0) ret = disable_at(task->_offset);
  return ret;
}

// Rewrites only the fixed information, whose size never changes, so the record stays where it is.
// The lengths in _info must still fit the stored variable part; new parts go through change_part
// instead.
s32 dt_save_task_to_file(dt_task* task) {
  if (task == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  if (task->_change_flags == 0) return 0;
  s32 ret = touch(true);
  if (ret == 0) ret = check_head(*task);
  if (ret != 0) return ret;
  dt_task_info stored = task->_info;
  stored._flags &= static_cast<u16>(~DT_FLAG_FULL);
  char fixed[DT_TASK_INFO_SIZE];
  encode_info(stored, fixed);
  // Within a batch the write is left unsynced and dt_store_end_batch makes up for it with one sync
  // for all tasks.
  if (g_s.batch) {
    u32 n = 0;
    ret = ob_pwrite_nosync(g_s.file, fixed, sizeof fixed, task->_offset + 8, &n);
    if (ret == 0 && n != sizeof fixed) ret = KOM_ERR_SHORT_WRITE;
    g_s.batch_written = true;
  } else {
    ret = em_write_at(g_s.file, task->_offset + 8, fixed, sizeof fixed);
  }
  // After a failure the change flags stay set, so the next save tries again.
  if (ret == 0) task->_change_flags = 0;
  return ret;
}

// Each call returns the next valid record as a shared task without parts, so the caller must copy
// it before calling again. Null ends the load, or reports that the store could not be opened. On
// the way, stored states are adapted to the new session, since a transfer recorded as running is
// not running now.
dt_task* dt_get_task_from_file(void) {
  if (touch(false) != 0) return nullptr;
  if (!g_s.load_started) {
    g_s.load_started = true;
    g_s.load_running_read = false;
    g_s.disabled_in_load = 0;
    g_s.load_cut = false;
  }
  const u64 size = em_file_size(g_s.file);
  for (;;) {
    char head[DT_RECORD_HEAD_SIZE];
    record_head h{};
    bool stop = em_read_at(g_s.file, g_s.cursor, head, 8) != 0;
    if (!stop) {
      decode_head(head, &h);
      // A record that reaches past the end of the file stops the walk as damage does. The 8ull
      // makes the sum 64-bit, so a large length cannot wrap it round to a small value.
      stop = head_is_damage(h) || g_s.cursor + 8ull + h.length > size;
    }
    if (!stop && h.valid == 0) {
      g_s.cursor += 8 + h.length;
      ++g_s.disabled_in_load;
      continue;
    }
    if (!stop) stop = em_read_at(g_s.file, g_s.cursor + 8, head + 8, DT_TASK_INFO_SIZE) != 0;
    if (stop) {
      // Disabled records are counted only during the load, so those made later in the session lead
      // to compaction after the next load at the earliest.
      if (g_s.disabled_in_load >= DT_STORE_COMPACT_DISABLED) g_s.need_compaction = true;
      g_s.disabled_in_load = 0;
      g_s.load_started = false;
      cut_at_damage();
      return nullptr;
    }
    g_shell = dt_task{};
    decode_info(head + 8, &g_shell._info);
    dt_task_info& info = g_shell._info;
    // The task handed out has no parts in memory, so the flag must not claim otherwise.
    info._flags &= static_cast<u16>(~DT_FLAG_FULL);
    bool changed = false;
    const u32 state = dt_task_state(info);
    const bool auto_start = (g_map != nullptr && g_map->is_auto_start != nullptr ? g_map->is_auto_start()
                                                                                 : em_is_task_auto_start()) != 0;
    // No task is handed out as running. Without automatic start, waiting and running tasks become
    // paused; with it, a running task goes back to waiting for its turn.
    if (state == KOM_TASK_WAITING || state == KOM_TASK_RUNNING) {
      if (!auto_start) {
        dt_set_task_state(&info, KOM_TASK_PAUSED);
        changed = true;
      } else if (state == KOM_TASK_RUNNING) {
        dt_set_task_state(&info, KOM_TASK_WAITING);
        if (g_map != nullptr && g_map->task_waits != nullptr) g_map->task_waits();
        changed = true;
      }
    } else if (auto_start && state == KOM_TASK_PAUSED) {
      if (!g_s.load_running_read) {
        const u32* ids = dt_get_running_tasks_from_file();
        if (ids != nullptr) std::memcpy(g_s.load_running_ids, ids, sizeof g_s.load_running_ids);
        else std::memset(g_s.load_running_ids, 0, sizeof g_s.load_running_ids);
        g_s.load_running_read = true;
      }
      for (u32 id : g_s.load_running_ids) {
        // Zero marks an unused slot in the running list.
        if (id != 0 && id == info._task_id) {
          dt_set_task_state(&info, KOM_TASK_WAITING);
          if (g_map != nullptr && g_map->task_waits != nullptr) g_map->task_waits();
          changed = true;
          break;
        }
      }
    }
    // A paused task with all its bytes present is finished. A size of 0 is excluded, because it
    // would equal a download of 0 bytes and turn a task that never began into a success.
    if (dt_task_state(info) == KOM_TASK_PAUSED && info._file_size != 0 &&
        info._file_size == info._downloaded_size) {
      dt_set_task_state(&info, KOM_TASK_SUCCESS);
    }
    g_shell._offset = g_s.cursor;
    // Marks the adapted state as unsaved, so that dt_save_task_to_file will write it.
    g_shell._change_flags = changed ? 1 : 0;
    g_s.cursor += 8 + h.length;
    return &g_shell;
  }
}

// Builds the record in memory as an append would, with the FULL flag removed, and reports the CRC
// and the length of the body without the 8-byte head. The store file is not touched.
s32 dt_get_task_crc_value(const dt_task* task, u16* crc, u32* length) {
  if (task == nullptr || task->_parts == nullptr || crc == nullptr || length == nullptr)
    return KOM_ERR_INVALID_ARGUMENT;
  dt_task_info info = task->_info;
  s32 ret = fit_lengths(&info, *task->_parts);
  if (ret != 0) return ret;
  info._flags &= static_cast<u16>(~DT_FLAG_FULL);
  char record[kMaxRecord];
  u32 whole = 0;
  ret = build_record(info, *task->_parts, record, &whole, crc);
  *length = whole - 8;
  return ret;
}

// ---- parts from the store ----

const char* dt_get_task_file_path_from_file(const dt_task* task) {
  return task ? read_text(task, 0, task->_info._path_len, g_path_part, sizeof g_path_part) : nullptr;
}

const char* dt_get_task_file_name_from_file(const dt_task* task) {
  return task ? read_text(task, 1, task->_info._name_len, g_name_part, sizeof g_name_part) : nullptr;
}

const char* dt_get_task_url_from_file(const dt_task* task) {
  if (task == nullptr || dt_is_bt(task->_info)) return nullptr;
  return read_text(task, 2, task->_info._url_len, g_url_part, sizeof g_url_part);
}

const char* dt_get_task_ref_url_from_file(const dt_task* task) {
  if (task == nullptr || dt_is_bt(task->_info) || (task->_info._flags & DT_FLAG_REF_URL) == 0) return nullptr;
  return read_text(task, 3, task->_info._ref_url_len, g_ref_part, sizeof g_ref_part);
}

const u8* dt_get_task_tcid_from_file(const dt_task* task) {
  if (task == nullptr || dt_is_bt(task->_info) || (task->_info._flags & DT_FLAG_TCID) == 0) return nullptr;
  if (touch(false) != 0 || task->_offset < DT_STORE_RECORDS_START) return nullptr;
  // The content id is the last part, so all five lengths before it are added up.
  const u32 at = part_offset(task->_info, 5);
  return em_read_at(g_s.file, task->_offset + at, g_tcid_part, sizeof g_tcid_part) == 0 ? g_tcid_part : nullptr;
}

const char* dt_get_task_seed_file_from_file(const dt_task* task) {
  if (task == nullptr || !dt_is_bt(task->_info)) return nullptr;
  return read_text(task, 2, task->_info._ref_url_len, g_seed_part, sizeof g_seed_part);
}

// index is the position within the selection, not the file's number in the torrent. The states
// follow the 2-byte index array: with 3 selected files, state 1 lies 6 + 24 = 30 bytes behind the
// start of that array.
const dt_bt_sub_file* dt_get_task_bt_sub_file_from_file(const dt_task* task, u32 index) {
  if (task == nullptr || !dt_is_bt(task->_info) || index >= task->_info._url_len) return nullptr;
  if (touch(false) != 0 || task->_offset < DT_STORE_RECORDS_START) return nullptr;
  const u32 at = part_offset(task->_info, 5) + 2u * task->_info._url_len + DT_SUB_FILE_SIZE * index;
  char raw[DT_SUB_FILE_SIZE];
  if (em_read_at(g_s.file, task->_offset + at, raw, sizeof raw) != 0) return nullptr;
  bb_reader r(raw, sizeof raw, KOM_ERR_SHORT_READ);
  r.get(&g_sub_file._file_index);
  r.get(&g_sub_file._state);
  r.get(&g_sub_file._file_size);
  r.get(&g_sub_file._downloaded);
  r.get(&g_sub_file._failure_code);
  return &g_sub_file;
}

// The array belongs to the caller and goes back through the release function below. For an empty
// selection one unset element is allocated, so the result is still non-null and its length must be
// taken from the task.
u16* dt_get_task_bt_need_dl_file_index_array(const dt_task* task) {
  if (task == nullptr || !dt_is_bt(task->_info)) return nullptr;
  if (touch(false) != 0 || task->_offset < DT_STORE_RECORDS_START) return nullptr;
  const u32 count = task->_info._url_len;
  std::vector<char> raw(2u * count);
  if (count > 0 && em_read_at(g_s.file, task->_offset + part_offset(task->_info, 5), raw.data(), 2u * count) != 0)
    return nullptr;
  auto* out = new (std::nothrow) u16[count > 0 ? count : 1];
  if (out == nullptr) return nullptr;
  bb_reader r(raw.data(), static_cast<s32>(raw.size()), KOM_ERR_SHORT_READ);
  for (u32 k = 0; k < count; ++k) r.get(&out[k]);
  return out;
}

void dt_release_task_bt_need_dl_file_index_array(u16* indexes) { delete[] indexes; }

s32 dt_get_p2sp_task_user_data_from_file(const dt_task* task, char* buffer, u32* length) {
  // A null task passes this test and is refused in read_user_data.
  if (task != nullptr && dt_is_bt(task->_info)) return KOM_ERR_BAD_TASK_TYPE;
  return read_user_data(task, buffer, length);
}

s32 dt_get_bt_task_user_data_from_file(const dt_task* task, char* buffer, u32* length) {
  if (task != nullptr && !dt_is_bt(task->_info)) return KOM_ERR_BAD_TASK_TYPE;
  return read_user_data(task, buffer, length);
}

// ---- parts to the store ----

s32 dt_save_p2sp_task_tcid_to_file(dt_task* task, const u8* tcid) {
  if (tcid == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  return change_part(
      task,
      [](dt_task_info* i, dt_task_parts* p, const void* data, u32) {
        std::memcpy(p->_tcid, data, sizeof p->_tcid);
        // The flag makes body_length count the 20 bytes, so it has to be set together with the
        // value. A first content id lengthens the record by 20 bytes, a later one replaces the old
        // bytes.
        i->_flags |= DT_FLAG_TCID;
      },
      tcid, 20, true, false);
}

s32 dt_save_p2sp_task_path_to_file(dt_task* task, const char* path, u32 length) {
  if (path == nullptr && length != 0) return KOM_ERR_INVALID_ARGUMENT;
  return change_part(
      task,
      [](dt_task_info*, dt_task_parts* p, const void* data, u32 n) {
        p->_path.assign(static_cast<const char*>(data), n);
      },
      path, length, true, false);
}

namespace {
void set_name(dt_task_info* i, dt_task_parts* p, const void* data, u32 n) {
  p->_name.assign(static_cast<const char*>(data), n);
  i->_flags |= DT_FLAG_NAME_FIXED;
}
void set_user_data(dt_task_info* i, dt_task_parts* p, const void* data, u32 n) {
  p->_user_data.assign(static_cast<const char*>(data), n);
  // The flag follows the length, since read_user_data looks at the flag first; saving empty data
  // therefore removes the user data.
  if (n > 0) i->_flags |= DT_FLAG_USER_DATA;
  else i->_flags &= static_cast<u16>(~DT_FLAG_USER_DATA);
}
}  // namespace

s32 dt_save_p2sp_task_name_to_file(dt_task* task, const char* name, u32 length) {
  if (name == nullptr && length != 0) return KOM_ERR_INVALID_ARGUMENT;
  return change_part(task, set_name, name, length, true, false);
}

s32 dt_save_bt_task_name_to_file(dt_task* task, const char* name, u32 length) {
  if (name == nullptr && length != 0) return KOM_ERR_INVALID_ARGUMENT;
  return change_part(task, set_name, name, length, false, true);
}

s32 dt_save_p2sp_task_user_data_to_file(dt_task* task, const char* data, u32 length) {
  if (data == nullptr && length != 0) return KOM_ERR_INVALID_ARGUMENT;
  return change_part(task, set_user_data, data, length, true, false);
}

s32 dt_save_bt_task_user_data_to_file(dt_task* task, const char* data, u32 length) {
  if (data == nullptr && length != 0) return KOM_ERR_INVALID_ARGUMENT;
  return change_part(task, set_user_data, data, length, false, true);
}

// A file state has a fixed size, so it is overwritten inside the record and the task keeps its
// offset. The place is computed as in the matching reader.
s32 dt_set_task_bt_sub_file_to_file(dt_task* task, u32 index, const dt_bt_sub_file* sub_file) {
  if (task == nullptr || sub_file == nullptr || !dt_is_bt(task->_info) || index >= task->_info._url_len)
    return KOM_ERR_INVALID_ARGUMENT;
  s32 ret = touch(true);
  if (ret == 0) ret = check_head(*task);
  if (ret != 0) return ret;
  char raw[DT_SUB_FILE_SIZE];
  bb_writer w(raw, sizeof raw);
  w.u16v(sub_file->_file_index);
  w.u16v(sub_file->_state);
  w.u64v(sub_file->_file_size);
  w.u64v(sub_file->_downloaded);
  w.u32v(sub_file->_failure_code);
  const u32 at = part_offset(task->_info, 5) + 2u * task->_info._url_len + DT_SUB_FILE_SIZE * index;
  return em_write_at(g_s.file, task->_offset + at, raw, sizeof raw);
}

// Saves of fixed information between this call and dt_store_end_batch share one sync. Until the
// end call returns 0 they should not be counted as being on the disk.
void dt_store_begin_batch(void) {
  g_s.batch = true;
  g_s.batch_written = false;
}

s32 dt_store_end_batch(void) {
  g_s.batch = false;
  // Without an in-place save there is nothing to sync.
  if (!g_s.batch_written || g_s.file == OB_INVALID_FILE) return 0;
  g_s.batch_written = false;
  return ob_fdatasync(g_s.file);
}

// ---- readings ----

u32 dt_store_cursor(void) { return g_s.cursor; }

s32 dt_store_is_open(void) { return g_s.file != OB_INVALID_FILE ? 1 : 0; }

// Closes directly and not through close_file, which would stamp the access time that is set to 0
// here. The task map stays set.
void dt_store_test_reset(void) {
  if (g_s.file != OB_INVALID_FILE) ob_close_ex(g_s.file);
  g_s.file = OB_INVALID_FILE;
  g_s.last_access = 0;
  g_s.cursor = DT_STORE_RECORDS_START;
  g_s.busy.store(false);
  g_s.need_compaction = false;
  g_s.running_cached = false;
  g_s.disabled_in_load = 0;
  g_s.backup_calls = 0;
  g_s.load_started = false;
  g_s.load_running_read = false;
  g_s.load_cut = false;
  g_s.replaced = false;
}
