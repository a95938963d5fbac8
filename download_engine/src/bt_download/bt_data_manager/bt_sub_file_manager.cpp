// The sub-file manager: set-up with the disk check, opening and closing the engine files, the
// per-tick dispatch, the file callbacks, the byte counters and the getters.
#include "bt_download/bt_data_manager/bt_sub_file_manager.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/mempool.h"
#include "common/ob_settings.h"
#include "common/url.h"
#include "connect_manager/resource.h"
#include "data_manager/cid_checker.h"
#include "data_manager/file_info.h"
#include "data_manager/data_manager.h"
#include "data_manager/file_info_io.h"
#include "http_data_pipe/http_resource.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "p2p_data_pipe/p2p_data_pipe.h"

namespace {

// Runs the selected files of a torrent as separate engine files, a few at a time. bfm_init_struct
// builds one map entry per selected file from what lies on disk; bfm_dispatch_common_file, called
// on each tick, then fails idle files, reports the end of the task and opens the largest waiting
// files within the count and size limits. An opened file moves from opening to open to closing to
// closed through callbacks from its file record, and is verified before it takes its final name.
// Task-wide byte totals move with per-file snapshots. bfm_uninit_struct starts a tear-down that
// ends once every file is closed.
constexpr bfm_data_manager_ops kNoOps{};
// Points at a table of empty slots until the data manager sets its own, so the pointer itself is
// never null and only the slots need a test.
const bfm_data_manager_ops* g_bfm_ops = &kNoOps;
constexpr u32 kDefaultBudget = 314572800;
constexpr u32 kDefaultIdleTicks = 300;
constexpr u32 kDefaultMaxOpen = 3;
u32 g_bfm_budget = kDefaultBudget;
u32 g_bfm_idle_ticks = kDefaultIdleTicks;
u32 g_bfm_max_open = kDefaultMaxOpen;

// The map stores the file index itself in the key pointer; the key is not an address and must not
// be followed.
void* index_key(u32 index) { return reinterpret_cast<void*>(static_cast<uintptr_t>(index)); }

// path + suffix into out when the whole holds at most BFM_PATH_MAX bytes.
bool with_suffix(const char* path, const char* suffix, char* out) {
  const size_t a = std::strlen(path), b = std::strlen(suffix);
  // out must have room for BFM_PATH_MAX + 1 bytes, as the copy of the suffix brings its
  // terminating zero along.
  if (a + b > BFM_PATH_MAX) return false;
  std::memcpy(out, path, a);
  std::memcpy(out + a, suffix, b + 1);
  return true;
}

// The final path, normalised, must lie below the normalised data path.
bool inside_data_path(const bt_file_manager* m, const char* final_path) {
  // The paths inside a torrent come from outside, so the joined path is checked after normalising
  // both sides: it must begin with the data path and be longer than it.
  char data[BFM_PATH_MAX + 2];
  char normal[BFM_PATH_MAX + 2];
  u32 data_len = 0;
  u32 normal_len = 0;
  if (ob_format_dirpath(m->_data_path, data, sizeof(data), &data_len) != SUCCESS) return false;
  if (ob_format_filepath(final_path, normal, sizeof(normal), &normal_len) != SUCCESS) return false;
  if (normal_len <= data_len || std::memcmp(normal, data, data_len) != 0) return false;
  // No "." or ".." element below the data path.
  for (const char* at = normal + data_len; *at != '\0';) {
    const char* end = std::strchr(at, '/');
    const size_t n = end == nullptr ? std::strlen(at) : static_cast<size_t>(end - at);
    // Only whole elements count: "..a" or "a..b" is an ordinary name, while ".." would climb out
    // of the directory.
    if ((n == 1 && at[0] == '.') || (n == 2 && at[0] == '.' && at[1] == '.')) return false;
    if (end == nullptr) break;
    at = end + 1;
  }
  return true;
}

// Snapshots and totals move together by the full size. Call it on an entry whose snapshots are
// still 0, or bytes counted before would be counted twice in the totals.
void finish_at_set_up(bt_file_manager* m, bt_sub_file* sub, u64 size) {
  sub->_status = BFM_FINISHED;
  sub->_recv_snapshot = sub->_write_snapshot = size;
  m->_recv_total += size;
  m->_write_total += size;
}

// An empty file is made at once: its directories, then the file.
int create_empty_file(const char* final_path) {
  char dir[BFM_PATH_MAX + 1];
  std::memcpy(dir, final_path, std::strlen(final_path) + 1);
  char* slash = std::strrchr(dir, '/');
  if (slash != nullptr) {
    // Cutting after the last slash leaves the directory part, with its slash, in the copy.
    slash[1] = '\0';
    const int ret = ob_mkdir(dir);
    if (ret != SUCCESS) return ret;
  }
  ob_file file = OB_INVALID_FILE;
  const int ret = ob_open_ex(final_path, 5, &file);
  if (ret != SUCCESS) return ret;
  ob_close_ex(file);
  return SUCCESS;
}

// What lies on disk for one selected file.
int bfm_init_file_info(bt_file_manager* m, bt_sub_file* sub) {
  char final_path[BFM_PATH_MAX + 1];
  int ret = bfm_get_final_path(m, sub->_file_index, final_path, sizeof(final_path));
  if (ret != SUCCESS) return ret;
  if (ob_file_exist(final_path)) {
    u64 on_disk = 0;
    u32 modified = 0;
    ob_get_file_size_and_modified_time(final_path, &on_disk, &modified);
    // A file of the right size under its final name counts as finished without reading it; one of
    // another size is deleted and downloaded again. For an empty file the size on disk is not
    // compared.
    if (sub->_file_size != 0 && on_disk != sub->_file_size) {
      ob_delete_file(final_path);
    } else {
      finish_at_set_up(m, sub, sub->_file_size);
      return SUCCESS;
    }
  }
  char bv[BFM_PATH_MAX + 1];
  char cfg[BFM_PATH_MAX + 1];
  const bool bv_fits = with_suffix(final_path, FILE_INFO_TMP_SUFFIX, bv);
  const bool cfg_fits = with_suffix(final_path, FILE_INFO_TMP_SUFFIX ".cfg", cfg);
  const bool has_bv = bv_fits && ob_file_exist(bv);
  const bool has_cfg = cfg_fits && ob_file_exist(cfg);
  // Resuming needs both the data file and its record. Either one alone is of no use and is
  // deleted, so that the file starts afresh when it is opened.
  if (has_bv && has_cfg) {
    const u64 received = file_info_get_downsize_from_cfg_file(cfg);
    sub->_recv_snapshot = sub->_write_snapshot = received;
    m->_recv_total += received;
    m->_write_total += received;
  } else {
    if (has_cfg) ob_delete_file(cfg);
    if (has_bv) ob_delete_file(bv);
  }
  // An empty file has nothing to download and next_to_open passes over it, so it has to be
  // finished here.
  if (sub->_file_size == 0) {
    ret = create_empty_file(final_path);
    if (ret != SUCCESS) return ret;
    finish_at_set_up(m, sub, 0);
  }
  return SUCCESS;
}

void free_sub_file(bt_sub_file* sub) {
  uninit_speed_calculator(&sub->_speed);
  ob_free(sub);
}

// Frees the entries but not their file records, so each engine file must be closed first; in a
// failed set-up none has been opened yet. The map is cleared last because the walk still needs its
// nodes.
void free_all(bt_file_manager* m) {
  for (set_node* n = map_begin(&m->_sub_files); n != map_end(&m->_sub_files);
       n = successor(&m->_sub_files, n)) {
    free_sub_file(static_cast<bt_sub_file*>(map_node_pair(n)->_value));
  }
  map_clear(&m->_sub_files);
}

// A call into the data manager when its slot is filled.
template <typename Slot, typename... Args>
int call(Slot slot, Args... args) {
  // An empty slot counts as success, so the manager can run with only some of the notices
  // connected.
  return slot != nullptr ? slot(args...) : SUCCESS;
}

int add_range(bt_file_manager* m, u32 file_index, const range& r) {
  return call(g_bfm_ops->notify_add_file_range, m->_owner, file_index, &r);
}

int delete_range(bt_file_manager* m, u32 file_index, const range& r) {
  return call(g_bfm_ops->notify_delete_file_range, m->_owner, file_index, &r);
}

// Received (or written) bytes: the file record's count moves the snapshot and the total up.
u64 sample(bt_file_manager* m, bt_sub_file* sub, bool received) {
  u64& snapshot = received ? sub->_recv_snapshot : sub->_write_snapshot;
  if (sub->_file_info == nullptr) return snapshot;
  const u64 now = received ? file_info_get_download_data_size(sub->_file_info)
                           : file_info_get_writed_data_size(sub->_file_info);
  // Counts only growth. When the record's count falls below the snapshot, the snapshot and total
  // stay where they are and the lower count is returned; the total moves again once the snapshot
  // is passed. Example: snapshot 100, record 130 adds 30; a later 90 adds nothing.
  if (now > snapshot) {
    const u64 grown = now - snapshot;
    if (received) {
      m->_recv_total += grown;
      // This is where the speed that bfm_is_slow_bt_sub_file measures gets its records, so a
      // file's received size has to be asked for regularly while it downloads. The record takes 32
      // bits, so a larger step is cut to the maximum.
      add_speed_record(&sub->_speed, static_cast<u32>(grown > UINT32_MAX ? UINT32_MAX : grown));
    } else {
      m->_write_total += grown;
    }
    snapshot = now;
  }
  return now;
}

}  // namespace

void bfm_set_data_manager_ops(const bfm_data_manager_ops* ops) { g_bfm_ops = ops != nullptr ? ops : &kNoOps; }

int bfm_init_module(void) {
  // A setting left out takes its default again, whatever an earlier start read.
  g_bfm_budget = kDefaultBudget;
  g_bfm_idle_ticks = kDefaultIdleTicks;
  g_bfm_max_open = kDefaultMaxOpen;
  settings_get_int_item("bt.max_cur_downloading_size", &g_bfm_budget);
  settings_get_int_item("bt.sub_file_idle_ticks", &g_bfm_idle_ticks);
  settings_get_int_item("bt.sub_file_max_num", &g_bfm_max_open);
  return SUCCESS;
}

int bfm_uninit_module(void) { return SUCCESS; }

int bfm_init_struct(bt_file_manager* m, void* owner, torrent_parser* torrent, const u32* selected,
                    u32 selected_count, const char* data_path, u32 data_path_len) {
  if (m == nullptr || torrent == nullptr || data_path == nullptr ||
      (selected == nullptr && selected_count != 0)) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  std::memset(m, 0, sizeof(*m));
  const bool needs_slash = data_path_len == 0 || data_path[data_path_len - 1] != '/';
  // Counts the slash that may be added; the comparison is with >= to leave a byte for the
  // terminating zero.
  if (data_path_len + (needs_slash ? 1 : 0) >= BFM_DATA_PATH_ROOM) return FILE_INFO_TOO_LONG;
  std::memcpy(m->_data_path, data_path, data_path_len);
  if (needs_slash) m->_data_path[data_path_len++] = '/';
  m->_data_path[data_path_len] = '\0';
  m->_data_path_len = data_path_len;
  m->_owner = owner;
  m->_torrent = torrent;
  m->_torrent_size = tp_get_file_total_size(torrent);
  map_init(&m->_sub_files, file_info_map_compare_fun);
  const u32 file_num = tp_get_seed_file_num(torrent);
  int ret = SUCCESS;
  bool all_finished = true;
  // The entry joins the map before its disk check. From then on the map owns it, and a failure in
  // the check is cleaned up by free_all; before that the entry must be freed by hand, as after a
  // failed insert.
  for (u32 i = 0; i < selected_count && ret == SUCCESS; ++i) {
    const u32 index = selected[i];
    u64 size = 0;
    if (index >= file_num) {
      ret = BT_ERR_FILE_INDEX;
      break;
    }
    ret = tp_get_sub_file_size(torrent, index, &size);
    if (ret != SUCCESS) break;
    void* block = nullptr;
    ret = ob_malloc(sizeof(bt_sub_file), &block);
    if (ret != SUCCESS) break;
    std::memset(block, 0, sizeof(bt_sub_file));
    auto* sub = static_cast<bt_sub_file*>(block);
    sub->_file_index = index;
    sub->_owner = m;
    sub->_file_size = size;
    sub->_file_state = BFM_CLOSED;
    init_speed_calculator(&sub->_speed);
    pair p{index_key(index), sub};
    ret = map_insert_node(&m->_sub_files, &p);
    if (ret != SUCCESS) {
      free_sub_file(sub);
      // A file selected twice is refused as a bad index, as two entries would write the same file.
      if (ret == CONTAINER_ALREADY_EXIST) ret = BT_ERR_FILE_INDEX;
      break;
    }
    ret = bfm_init_file_info(m, sub);
    m->_selected_size += size;
    all_finished = all_finished && sub->_status == BFM_FINISHED;
  }
  if (ret != SUCCESS) {
    free_all(m);
    return ret;
  }
  // Set when everything was on disk already or nothing was selected. The dispatch then skips the
  // one-time success report and the removal of temporary files, but still announces the finished
  // download.
  m->_all_finished = all_finished ? 1 : 0;
  return SUCCESS;
}

int bfm_get_final_path(bt_file_manager* m, u32 file_index, char* out, u32 room) {
  // Only selected files have a path here; for others the index is an error even when the torrent
  // holds such a file.
  if (bfm_get_sub_file(m, file_index) == nullptr) return BT_ERR_FILE_INDEX;
  char inside[BFM_PATH_MAX + 2];
  u32 inside_room = sizeof(inside);
  u64 size = 0;
  int ret = tp_get_file_info_detail(m->_torrent, file_index, inside, &inside_room, &size);
  if (ret == OB_ERR_BUFFER_SHORT) return FILE_INFO_TOO_LONG;
  if (ret != SUCCESS) return ret;
  const u64 length = static_cast<u64>(m->_data_path_len) + inside_room;
  if (length > BFM_PATH_MAX || length >= room) return FILE_INFO_TOO_LONG;
  std::memcpy(out, m->_data_path, m->_data_path_len);
  std::memcpy(out + m->_data_path_len, inside, inside_room + 1);
  // A path that leaves the data directory gets the same code as one that is too long. out has been
  // written by then, so it must not be used unless the call returns 0.
  if (!inside_data_path(m, out)) return FILE_INFO_TOO_LONG;
  return SUCCESS;
}

int bfm_add_file_downloading_range(bt_file_manager* m, bt_sub_file* sub) {
  const u64 unit = get_data_unit_size();
  const u64 units = sub->_file_size / unit + (sub->_file_size % unit != 0);
  // A file within the budget is handed out whole. A larger one goes out in chunks of budget / unit
  // units, one per call: with 10-byte units, a budget of 100 and a 250-byte file, the calls hand
  // out units 0 to 9, 10 to 19 and 20 to 24, each taking back the chunk before it.
  if (sub->_file_size <= g_bfm_budget) return add_range(m, sub->_file_index, range{0, static_cast<u32>(units)});
  u64 chunk = g_bfm_budget / unit;
  if (chunk == 0) chunk = 1;  // a budget below one unit hands out one unit at a time
  const u64 k = m->_chunk_count;
  // All chunks are out: the last one stays in place and the call changes nothing.
  if (k * chunk >= units) return SUCCESS;
  // One pointer and one counter serve the whole task. That holds because an open file above the
  // budget already fills the open size, so bfm_start_create_common_file_info opens no second one
  // beside it.
  m->_big_file = sub;
  if (k > 0) {
    const u64 start = (k - 1) * chunk;
    const int ret = delete_range(m, sub->_file_index,
                                 range{static_cast<u32>(start), static_cast<u32>(std::min(chunk, units - start))});
    // The counter has not moved yet, so after a failed take-back the next call tries the same step
    // again.
    if (ret != SUCCESS) return ret;
  }
  m->_chunk_count = static_cast<u32>(k + 1);
  const u64 start = k * chunk;
  return add_range(m, sub->_file_index,
                   range{static_cast<u32>(start), static_cast<u32>(std::min(chunk, units - start))});
}

s32 bfm_update_big_file_downloading_range(bt_file_manager* m) {
  if (m == nullptr || m->_big_file == nullptr) return 0;
  bfm_add_file_downloading_range(m, m->_big_file);
  // The answer says that a file is being handed out in chunks, not that a new chunk was added; the
  // result of the step is dropped.
  return 1;
}

bt_sub_file* bfm_get_sub_file(bt_file_manager* m, u32 file_index) {
  if (m == nullptr) return nullptr;
  void* value = nullptr;
  map_find_node(&m->_sub_files, index_key(file_index), &value);
  return static_cast<bt_sub_file*>(value);
}

s32 bfm_get_file_status(bt_file_manager* m, u32 file_index) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  // Unknown files answer with an error code in the same return value as the status, so callers
  // have to tell the two apart.
  return sub == nullptr ? BT_ERR_FILE_INDEX : static_cast<s32>(sub->_status);
}

s32 bfm_get_file_err_code(bt_file_manager* m, u32 file_index) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  return sub == nullptr ? BT_ERR_FILE_INDEX : static_cast<s32>(sub->_err_code);
}

u64 bfm_get_sub_file_size(bt_file_manager* m, u32 file_index) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  return sub == nullptr ? 0 : sub->_file_size;
}

// While the file is open its record knows best; otherwise the last written snapshot is used. An
// empty file counts as complete, which also avoids dividing by 0.
u32 bfm_get_sub_file_percent(bt_file_manager* m, u32 file_index) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  if (sub == nullptr) return 0;
  if (sub->_file_info != nullptr) return file_info_get_file_percent(sub->_file_info);
  if (sub->_file_size == 0) return 100;
  return static_cast<u32>(sub->_write_snapshot * 100 / sub->_file_size);
}

u32 bfm_get_downloading_time(bt_file_manager* m, u32 file_index) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  if (sub == nullptr) return 0;
  u32 seconds = sub->_download_seconds;
  // The seconds of closed runs are already summed; the current run is added only while a record
  // exists, and only if the clock has not gone back behind its start.
  if (sub->_file_info != nullptr) {
    u32 now = 0;
    ob_time(&now);
    if (now > sub->_start_time) seconds += now - sub->_start_time;
  }
  return seconds;
}

u64 bfm_get_sub_file_download_data_size(bt_file_manager* m, u32 file_index) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  return sub == nullptr ? 0 : sample(m, sub, true);
}

u64 bfm_get_sub_file_writed_data_size(bt_file_manager* m, u32 file_index) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  return sub == nullptr ? 0 : sample(m, sub, false);
}

s32 bfm_is_file_info_opening(bt_file_manager* m, u32 file_index) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  return sub != nullptr && sub->_file_state == BFM_OPENING ? 1 : 0;
}

s32 bfm_is_waited_success_close_file(bt_file_manager* m, u32 file_index) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  return sub != nullptr && sub->_wait_for_close != 0 ? 1 : 0;
}

int bfm_get_sub_file_dl_size(bt_file_manager* m, u32 file_index, u64* server_bytes,
                             u64* peer_bytes, u64* cdn_bytes, u64* cloud_bytes) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  if (sub == nullptr) return BT_ERR_FILE_INDEX;
  if (server_bytes != nullptr) *server_bytes = sub->_server_bytes;
  if (peer_bytes != nullptr) *peer_bytes = sub->_peer_bytes;
  if (cdn_bytes != nullptr) *cdn_bytes = sub->_cdn_bytes;
  if (cloud_bytes != nullptr) *cloud_bytes = sub->_cloud_bytes;
  return SUCCESS;
}

s32 bfm_get_sub_file_type(bt_file_manager* m, u32 file_index) {
  if (bfm_get_sub_file(m, file_index) == nullptr) return 0;
  char name[TP_NAME_ROOM];
  u32 room = sizeof(name);
  if (tp_get_file_name(m->_torrent, file_index, name, &room) != SUCCESS) return 0;
  return ob_is_binary_file(name, nullptr) ? 1 : 2;
}

u32 bfm_get_total_file_percent(bt_file_manager* m) {
  if (m == nullptr || m->_selected_size == 0) return 100;
  // The written total moves when a file's written size is sampled or when a file finishes, so the
  // percentage is as recent as the last such call.
  return static_cast<u32>(m->_write_total * 100 / m->_selected_size);
}

u64 bfm_get_total_file_download_data_size(bt_file_manager* m) { return m == nullptr ? 0 : m->_recv_total; }

u64 bfm_get_total_file_writed_data_size(bt_file_manager* m) { return m == nullptr ? 0 : m->_write_total; }

u64 bfm_get_total_file_size(bt_file_manager* m) {
  return m == nullptr || m->_torrent == nullptr ? 0 : tp_get_file_total_size(m->_torrent);
}

u64 bfm_get_file_size(bt_file_manager* m) { return m == nullptr ? 0 : m->_torrent_size; }

int bfm_get_dl_size(bt_file_manager* m, u64* server_bytes, u64* peer_bytes, u64* cdn_bytes) {
  if (m == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (server_bytes != nullptr) *server_bytes = m->_server_bytes;
  if (peer_bytes != nullptr) *peer_bytes = m->_peer_bytes;
  if (cdn_bytes != nullptr) *cdn_bytes = m->_cdn_bytes;
  return SUCCESS;
}

// ---- engine files ----

namespace {

u32 now_seconds() {
  u32 now = 0;
  ob_time(&now);
  return now;
}

bt_sub_file* owner_of(void* owner) { return static_cast<bt_sub_file*>(owner); }

// The engine file's directory (data path + the file's torrent path) and its ".bv" name.
int engine_file_names(bt_file_manager* m, bt_sub_file* sub, char* directory, char* name) {
  char final_path[BFM_PATH_MAX + 1];
  int ret = bfm_get_final_path(m, sub->_file_index, final_path, sizeof(final_path));
  if (ret != SUCCESS) return ret;
  char file_name[TP_NAME_ROOM];
  u32 room = sizeof(file_name);
  ret = tp_get_file_name(m->_torrent, sub->_file_index, file_name, &room);
  if (ret != SUCCESS) return FILE_INFO_TOO_LONG;
  const size_t whole = std::strlen(final_path);
  const size_t name_len = std::strlen(file_name);
  // The torrent's file name must be the tail of the final path, since the directory is found by
  // cutting it off: "/d/t/a.mkv" and "a.mkv" give the directory "/d/t/" and the name "a.mkv.bv".
  if (name_len == 0 || name_len > whole || std::strcmp(final_path + whole - name_len, file_name) != 0) {
    return FILE_INFO_TOO_LONG;
  }
  const size_t dir_len = whole - name_len;
  // The 3 is the length of the suffix; the copy below also takes the suffix's terminating zero.
  if (dir_len > BFM_DIRECTORY_MAX || name_len + 3 > BFM_NAME_MAX) return FILE_INFO_TOO_LONG;
  std::memcpy(directory, final_path, dir_len);
  directory[dir_len] = '\0';
  std::memcpy(name, file_name, name_len);
  std::memcpy(name + name_len, FILE_INFO_TMP_SUFFIX, sizeof(FILE_INFO_TMP_SUFFIX));
  return SUCCESS;
}

s32 on_create(void* owner, file_info* fi, s32 result);
s32 on_close(void* owner, file_info* fi, s32 result);
s32 on_block_check(void* owner, file_info* fi, const range* block, s32 ok);
s32 on_file_result(void* owner, file_info* fi, s32 result);

void free_record(file_info* fi) {
  unit_file_info(fi);
  file_info_free_node(fi);
}

// A file_info for the sub-file, resumed from its ".bv.cfg" when that lies beside its ".bv".
int bfm_create_file_info(bt_file_manager* m, bt_sub_file* sub) {
  // One record per sub-file: a second would lose the pointer to the first and open the same file
  // twice.
  if (sub->_file_info != nullptr) return BFM_ERR_REFUSED;
  char directory[BFM_DIRECTORY_MAX + 1];
  char name[BFM_NAME_MAX + 1];
  int ret = engine_file_names(m, sub, directory, name);
  if (ret != SUCCESS) return ret;
  const size_t dir_len = std::strlen(directory);
  const size_t name_len = std::strlen(name);
  if (dir_len + name_len + 4 > BFM_PATH_MAX) return FILE_INFO_TOO_LONG;  // the ".cfg" path
  char cfg[BFM_PATH_MAX + 1];
  std::memcpy(cfg, directory, dir_len);
  std::memcpy(cfg + dir_len, name, name_len);
  std::memcpy(cfg + dir_len + name_len, ".cfg", 5);
  file_info* fi = nullptr;
  ret = file_info_alloc_node(&fi);
  if (ret != SUCCESS) return ret;
  ret = init_file_info(fi, sub);
  if (ret != SUCCESS) {
    file_info_free_node(fi);
    return ret;
  }
  // Registered before anything is opened, with the sub-file as owner, so that each callback can
  // find its way back to the entry and its manager.
  file_info_register_callbacks(fi, on_create, on_close, on_block_check, on_file_result, nullptr);
  ret = ob_mkdir(directory);
  if (ret == SUCCESS) ret = file_info_set_user_name(fi, name, directory);
  if (ret == SUCCESS) ret = file_info_set_final_file_name(fi, name);
  if (ret == SUCCESS && sub->_file_size != 0) ret = file_info_set_filesize(fi, sub->_file_size);
  if (ret == SUCCESS) ret = file_info_set_bv_flag(fi);
  if (ret == SUCCESS && ob_file_exist(cfg)) {
    char bv[BFM_PATH_MAX + 1];
    std::memcpy(bv, cfg, dir_len + name_len);
    bv[dir_len + name_len] = '\0';
    if (!ob_file_exist(bv)) {
      // A resume record without its data file cannot be continued, and the file fails with this
      // code.
      ret = DM_ERR_NO_OLD_FILE;
    } else if (file_info_load_from_cfg_file(fi, cfg) != 1) {
      // Unreadable: both go and the file starts afresh in a clean record.
      free_record(fi);
      ob_delete_file(cfg);
      ob_delete_file(bv);
      // The bytes counted from the unreadable record are gone with it, so sampling starts again
      // from 0.
      sub->_recv_snapshot = sub->_write_snapshot = 0;
      return bfm_create_file_info(m, sub);
    }
  }
  if (ret != SUCCESS) {
    free_record(fi);
    return ret;
  }
  sub->_file_info = fi;
  // The record now exists but the file is not usable for reading yet; on_create moves it to open,
  // and data is already accepted meanwhile.
  sub->_file_state = BFM_OPENING;
  return SUCCESS;
}

// Undoes what bfm_start_single_file_info counted. Both counters stop at 0 instead of wrapping, and
// a chunked file gives up the shared chunk state so that the next large file starts at its first
// chunk.
void bfm_uninit_file_info(bt_file_manager* m, bt_sub_file* sub) {
  if (sub->_file_info != nullptr) {
    free_record(sub->_file_info);
    sub->_file_info = nullptr;
  }
  // The hashes were held by the record just freed, so a later record must ask for them again.
  sub->_has_hub_info = 0;
  if (m->_open_count > 0) --m->_open_count;
  m->_open_size = m->_open_size >= sub->_file_size ? m->_open_size - sub->_file_size : 0;
  if (sub->_file_size > g_bfm_budget) {
    m->_chunk_count = 0;
    m->_big_file = nullptr;
  }
}

// The stop notice goes out even for a file that was never opened. Closing is only begun here:
// on_close finishes it, frees the record and sets the closed state.
int bfm_stop_sub_file(bt_file_manager* m, bt_sub_file* sub) {
  call(g_bfm_ops->notify_stop_file, m->_owner, sub->_file_index);
  if (sub->_file_state == BFM_OPENING || sub->_file_state == BFM_OPEN) {
    // Set before the close call, so that if on_close runs inside that call its closed state is not
    // overwritten afterwards.
    sub->_file_state = BFM_CLOSING;
    if (sub->_file_info != nullptr) return file_info_close_tmp_file(sub->_file_info);
  }
  return SUCCESS;
}

// Status and error code are set first, so the data manager sees the failed file when the report
// reaches it.
void bfm_fail_file(bt_file_manager* m, bt_sub_file* sub, s32 code) {
  sub->_status = BFM_FAILED;
  sub->_err_code = static_cast<u32>(code);
  call(g_bfm_ops->report_single_file, m->_owner, sub->_file_index, 0);
  bfm_stop_sub_file(m, sub);
}

int bfm_start_single_file_info(bt_file_manager* m, bt_sub_file* sub) {
  sub->_start_time = now_seconds();
  const int ret = bfm_create_file_info(m, sub);
  if (ret != SUCCESS) {
    // Never opened: nothing to close, so it is not counted open.
    sub->_status = BFM_FAILED;
    sub->_err_code = static_cast<u32>(ret);
    call(g_bfm_ops->report_single_file, m->_owner, sub->_file_index, 0);
    call(g_bfm_ops->notify_stop_file, m->_owner, sub->_file_index);
    return ret;
  }
  sub->_status = BFM_DOWNLOADING;
  init_speed_calculator(&sub->_speed);
  sub->_idle_ticks = 0;
  // Counted before the ranges and notices go out; bfm_uninit_file_info takes the same amounts off
  // again when the file closes.
  ++m->_open_count;
  m->_open_size += sub->_file_size;
  bfm_add_file_downloading_range(m, sub);
  call(g_bfm_ops->notify_start_file, m->_owner, sub->_file_index,
       file_info_get_recved_range_list(sub->_file_info));
  // Without hub information the file can only be confirmed by piece checks, so the query is sent
  // as soon as it starts.
  if (sub->_has_hub_info == 0) call(g_bfm_ops->query_hub_for_single_file, m->_owner, sub->_file_index);
  return SUCCESS;
}

// The largest waiting file that never had an engine file (lowest index among equals).
bt_sub_file* next_to_open(bt_file_manager* m) {
  bt_sub_file* best = nullptr;
  for (set_node* n = map_begin(&m->_sub_files); n != map_end(&m->_sub_files); n = successor(&m->_sub_files, n)) {
    auto* sub = static_cast<bt_sub_file*>(map_node_pair(n)->_value);
    // Failed files are not waiting any more and are therefore not tried again. The strict
    // comparison below keeps the earlier entry among equal sizes.
    if (sub->_status != BFM_WAITING || sub->_file_state != BFM_CLOSED || sub->_file_size == 0) continue;
    if (best == nullptr || sub->_file_size > best->_file_size) best = sub;
  }
  return best;
}

void bfm_start_create_common_file_info(bt_file_manager* m) {
  for (u32 i = 0; i < g_bfm_max_open; ++i) {
    // The size test looks at what is open already, so the last file taken may go beyond the
    // budget: with a budget of 300 MB, 250 MB open still lets a 200 MB file in, and then no more.
    if (m->_open_count >= g_bfm_max_open || m->_open_size >= static_cast<u64>(g_bfm_budget)) return;
    bt_sub_file* sub = next_to_open(m);
    if (sub == nullptr) return;
    // A start that fails marks the file failed without counting it open, so the next round picks
    // another one; the loop bounds the attempts per tick.
    bfm_start_single_file_info(m, sub);
  }
}

bool bfm_is_slow_bt_sub_file(bt_sub_file* sub) {
  // Three cases reset the count without looking at the speed: hub-supported download still
  // running, all bytes written and only the end outstanding, and a temporary file still being
  // created.
  const bool accelerated = sub->_has_hub_info != 0 && sub->_accelerate_stopped == 0;
  const bool written = sub->_write_snapshot == sub->_file_size;
  const bool creating = sub->_file_state == BFM_OPENING && sub->_file_info != nullptr &&
                        file_info_has_tmp_file(sub->_file_info);
  if (accelerated || written || creating) {
    sub->_idle_ticks = 0;
    return false;
  }
  u32 speed = 0;
  calculate_speed(&sub->_speed, &speed);
  // The ticks must follow one another: one tick with speed starts the count again. With the
  // default of 300, the file is given up on the 300th silent tick in a row.
  sub->_idle_ticks = speed == 0 ? sub->_idle_ticks + 1 : 0;
  return sub->_idle_ticks >= g_bfm_idle_ticks;
}

// Adds only what the snapshots still lack, so the totals end at the file's full size even when the
// last bytes were not sampled before the record goes.
void raise_to_size(bt_file_manager* m, bt_sub_file* sub) {
  if (sub->_recv_snapshot < sub->_file_size) m->_recv_total += sub->_file_size - sub->_recv_snapshot;
  if (sub->_write_snapshot < sub->_file_size) m->_write_total += sub->_file_size - sub->_write_snapshot;
  sub->_recv_snapshot = sub->_write_snapshot = sub->_file_size;
}

int bfm_handle_file_success(bt_file_manager* m, bt_sub_file* sub) {
  file_info* fi = sub->_file_info;
  // Several paths lead here, so a repeated call must do nothing: once _wait_for_close is set the
  // file is already verified and closing.
  if (fi == nullptr || sub->_status != BFM_DOWNLOADING || sub->_wait_for_close != 0) return SUCCESS;
  sub->_err_code = 0;
  s32 error = 0;
  if (sub->_has_hub_info != 0) {
    if (!file_info_check_cid(fi, &error)) {
      // Lack of memory says nothing about the data. The file stays as it is with the code kept,
      // and bfm_handle_file_err_code runs the check again later.
      if (error == FILE_INFO_CID_NO_MEMORY) {
        sub->_err_code = BFM_ERR_CID_NO_MEMORY;
        return SUCCESS;
      }
      bfm_fail_file(m, sub, BFM_ERR_CID_MISMATCH);
      return SUCCESS;
    }
    if (!file_info_check_gcid(fi)) {
      bfm_fail_file(m, sub, BFM_ERR_GCID_MISMATCH);
      return SUCCESS;
    }
  } else if (!file_info_cid_is_valid(fi)) {
    u8 cid[SHA1_DIGEST_SIZE];
    if (!get_file_3_part_cid(fi, cid, &error)) {
      if (error == FILE_INFO_CID_NO_MEMORY) {
        sub->_err_code = BFM_ERR_CID_NO_MEMORY;
        return SUCCESS;
      }
      bfm_fail_file(m, sub, BFM_ERR_CID_NOT_COMPUTED);
      return SUCCESS;
    }
    file_info_set_cid(fi, cid);
  }
  // Tells on_close that this closing is a success and that the file should take its final name;
  // the status stays downloading until then.
  sub->_wait_for_close = 1;
  raise_to_size(m, sub);
  call(g_bfm_ops->report_single_file, m->_owner, sub->_file_index, 1);
  return bfm_stop_sub_file(m, sub);
}

bool all_closed(bt_file_manager* m) {
  for (set_node* n = map_begin(&m->_sub_files); n != map_end(&m->_sub_files); n = successor(&m->_sub_files, n)) {
    if (static_cast<bt_sub_file*>(map_node_pair(n)->_value)->_file_state != BFM_CLOSED) return false;
  }
  return true;
}

// Tear-down ends once the can-close notice came and every engine file is closed.
void bfm_nofity_file_close_success(bt_file_manager* m) {
  // Each closing file and the posted notice call this, in whatever order they come; only the call
  // that finds all three conditions met ends the tear-down.
  if (m->_stopping == 0 || m->_closing != 0 || !all_closed(m)) return;
  free_all(m);
  m->_stopping = 0;
  call(g_bfm_ops->notify_task_stop_success, m->_owner);
}

void bfm_notify_can_close(void* arg) {
  auto* m = static_cast<bt_file_manager*>(arg);
  m->_closing = 0;
  bfm_nofity_file_close_success(m);
}

s32 on_create(void* owner, file_info* /*fi*/, s32 result) {
  bt_sub_file* sub = owner_of(owner);
  bt_file_manager* m = sub->_owner;
  // The answer to a creation can arrive after the file was told to stop; moving it to open then
  // would undo the closing state.
  if (m->_closing != 0 || sub->_file_state != BFM_OPENING) return SUCCESS;
  if (result != SUCCESS) {
    bfm_fail_file(m, sub, BFM_ERR_CREATE_FAILED);
  } else {
    sub->_file_state = BFM_OPEN;
  }
  return SUCCESS;
}

s32 on_close(void* owner, file_info* fi, s32 /*result*/) {
  bt_sub_file* sub = owner_of(owner);
  bt_file_manager* m = sub->_owner;
  if (sub->_wait_for_close != 0) {
    sub->_wait_for_close = 0;
    // Only a file that took its final name loses its resume file and counts as finished.
    const int renamed = file_info_change_bv_name(fi);
    if (renamed == SUCCESS) {
      file_info_delete_cfg_file(fi);
      file_info_decide_finish_filename(fi);
      sub->_status = BFM_FINISHED;
    } else {
      sub->_status = BFM_FAILED;
      sub->_err_code = static_cast<u32>(renamed);
      call(g_bfm_ops->report_single_file, m->_owner, sub->_file_index, 0);
    }
  }
  bfm_uninit_file_info(m, sub);
  sub->_file_state = BFM_CLOSED;
  const u32 now = now_seconds();
  // The run's time is added here and the start cleared, so bfm_get_downloading_time does not count
  // the same run twice.
  if (sub->_start_time != 0 && now > sub->_start_time) sub->_download_seconds += now - sub->_start_time;
  sub->_start_time = 0;
  // Comes last because it may free the sub-file this callback is working on.
  if (m->_stopping != 0) bfm_nofity_file_close_success(m);
  return SUCCESS;
}

s32 on_block_check(void* owner, file_info* /*fi*/, const range* block, s32 ok) {
  bt_sub_file* sub = owner_of(owner);
  bt_file_manager* m = sub->_owner;
  // Block results are passed on only while hub hashes are in force; during tear-down the data
  // manager is left alone.
  if (m->_stopping != 0 || sub->_has_hub_info == 0) return SUCCESS;
  return call(g_bfm_ops->notify_sub_file_range_check_finished, m->_owner, sub->_file_index, block, ok);
}

s32 on_file_result(void* owner, file_info* /*fi*/, s32 result) {
  bt_sub_file* sub = owner_of(owner);
  bt_file_manager* m = sub->_owner;
  if (m->_stopping != 0) return SUCCESS;
  if (result == FILE_INFO_NO_MEMORY_FOR_BCID) {
    sub->_err_code = BFM_ERR_BCID_NO_MEMORY;
    return SUCCESS;
  }
  if (result != SUCCESS) {
    // A file that has already failed or finished keeps its first outcome.
    if (sub->_status == BFM_DOWNLOADING) bfm_fail_file(m, sub, result);
    return SUCCESS;
  }
  if (sub->_has_hub_info != 0) return bfm_handle_file_success(m, sub);
  // Set before the owner is asked, so that an answer given inside the call clears the code instead
  // of being overwritten. While it stands, the idle test skips the file and
  // bfm_handle_file_err_code repeats the question.
  sub->_err_code = BFM_ERR_WAIT_PIECE_CHECK;
  return call(g_bfm_ops->check_if_download_success, m->_owner, sub->_file_index);
}

template <typename Fn>
void for_each_sub_file(bt_file_manager* m, Fn fn) {
  for (set_node* n = map_begin(&m->_sub_files); n != map_end(&m->_sub_files); n = successor(&m->_sub_files, n)) {
    fn(static_cast<bt_sub_file*>(map_node_pair(n)->_value));
  }
}

// The file record of a selected file, for the forwards.
file_info* record_of(bt_file_manager* m, u32 file_index) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  return sub != nullptr ? sub->_file_info : nullptr;
}

}  // namespace

int bfm_uninit_struct(bt_file_manager* m) {
  if (m == nullptr) return SUCCESS;
  if (m->_stopping != 0) return SUCCESS;
  // Gives files that wait for a check a last chance to finish before everything is stopped.
  bfm_handle_file_err_code(m);
  m->_closing = 1;
  // The notice goes through the file I/O layer, and _closing holds the tear-down open until it has
  // come back. It must be set before posting, as the notice clears it.
  if (file_info_io()->post_notice(bfm_notify_can_close, m) != SUCCESS) m->_closing = 0;
  for_each_sub_file(m, [m](bt_sub_file* sub) {
    if (sub->_status == BFM_WAITING || sub->_status == BFM_DOWNLOADING) bfm_stop_sub_file(m, sub);
  });
  // Set only after the loop: a file closing at once inside the loop would otherwise complete the
  // tear-down and free the map while it is being walked.
  m->_stopping = 1;
  // Without a loop to bring the notice, finish as soon as the files allow.
  if (m->_closing == 0) bfm_nofity_file_close_success(m);
  return SUCCESS;
}

int bfm_handle_file_err_code(bt_file_manager* m) {
  if (m == nullptr) return OB_ERR_INVALID_ARGUMENT;
  for_each_sub_file(m, [m](bt_sub_file* sub) {
    if (sub->_err_code == BFM_ERR_WAIT_PIECE_CHECK) {
      // Hub information may have arrived since the file began to wait; then its hashes settle the
      // matter and no piece check is needed.
      if (sub->_has_hub_info != 0) {
        bfm_handle_file_success(m, sub);
      } else {
        call(g_bfm_ops->check_if_download_success, m->_owner, sub->_file_index);
      }
    } else if (sub->_err_code == BFM_ERR_CID_NO_MEMORY) {
      bfm_handle_file_success(m, sub);
    }
  });
  return SUCCESS;
}

int bfm_dispatch_common_file(bt_file_manager* m) {
  if (m == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (m->_stopping != 0) return SUCCESS;
  for_each_sub_file(m, [m](bt_sub_file* sub) {
    // A file with an error code is waiting for memory or a piece check, not for data, so it must
    // not be failed for lack of speed.
    if (sub->_status == BFM_DOWNLOADING && sub->_err_code == 0 && bfm_is_slow_bt_sub_file(sub)) {
      bfm_fail_file(m, sub, BFM_ERR_SLOW);
    }
  });
  bool finished = true;
  bool settled = true;
  // A second pass, so that files failed just above count at once. The task fails only when nothing
  // is waiting or downloading any more: one failed, one finished and one downloading file still go
  // on.
  for_each_sub_file(m, [&](bt_sub_file* sub) {
    finished = finished && sub->_status == BFM_FINISHED;
    settled = settled && (sub->_status == BFM_FINISHED || sub->_status == BFM_FAILED);
  });
  // These two notices go out once for the task, whereas the one below is repeated on every tick
  // that finds all files finished.
  if (finished && m->_all_finished == 0 && m->_success_reported == 0) {
    call(g_bfm_ops->notify_report_task_success, m->_owner);
    call(g_bfm_ops->notify_del_tmp_file, m->_owner);
    m->_all_finished = 1;
    m->_success_reported = 1;
  }
  if (finished) return call(g_bfm_ops->notify_task_download_success, m->_owner);
  if (settled) return call(g_bfm_ops->notify_download_failed, m->_owner, static_cast<s32>(BFM_ERR_SOME_FILES_FAILED));
  if (m->_open_count < g_bfm_max_open) bfm_start_create_common_file_info(m);
  return SUCCESS;
}

s32 bfm_range_is_can_read(bt_file_manager* m, u32 file_index) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  return sub != nullptr && sub->_file_state == BFM_OPEN && sub->_has_hub_info == 0 ? 1 : 0;
}

s32 bfm_range_is_cached(bt_file_manager* m, u32 file_index, const range* r) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  if (sub == nullptr || sub->_file_state != BFM_OPEN || sub->_file_info == nullptr) return 0;
  return file_info_range_is_cached(sub->_file_info, r) ? 1 : 0;
}

s32 bfm_range_is_write(bt_file_manager* m, u32 file_index, const range* r) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  if (sub == nullptr || sub->_file_state != BFM_OPEN || sub->_file_info == nullptr) return 0;
  return file_info_range_is_write(sub->_file_info, r) ? 1 : 0;
}

int bfm_get_sub_file_cache_data(bt_file_manager* m, u32 file_index, const range* r, list* out) {
  file_info* fi = record_of(m, file_index);
  if (fi == nullptr || r == nullptr) return -1;
  return file_info_get_range_data_buffer(fi, r->_index, r->_num, out);
}

int bfm_read_data_buffer(bt_file_manager* m, u32 file_index, range_data_buffer* buffer,
                         pipe_read_data_callback callback, void* user_data) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  if (sub == nullptr) return BT_ERR_FILE_INDEX;
  if (sub->_file_state != BFM_OPEN) return BFM_ERR_FILE_NOT_OPEN;
  if (sub->_file_info == nullptr) return BFM_ERR_NO_FILE_RECORD;
  return file_info_asyn_read_data_buffer(sub->_file_info, buffer, callback, user_data);
}

int bfm_put_data(bt_file_manager* m, u32 file_index, const range* r, char** buffer, u32 data_length,
                 u32 buffer_length, resource* res) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  if (sub == nullptr) return BT_ERR_FILE_INDEX;
  // A file still being opened accepts data; only one that is closing or closed refuses it.
  if (sub->_file_state == BFM_CLOSING || sub->_file_state == BFM_CLOSED) return BFM_ERR_FILE_NOT_OPEN;
  file_info* fi = sub->_file_info;
  if (fi == nullptr) return BFM_ERR_NO_FILE_RECORD;
  const int ret = file_info_put_data(fi, r, buffer, data_length, buffer_length);
  if (ret != SUCCESS) {
    // Refused data was still downloaded, so it is counted in the record as overlapping, and no
    // source is credited.
    file_info_add_overloap_date(fi, data_length);
    return ret;
  }
  if (res == nullptr) return SUCCESS;
  file_info_handle_valid_data_report(fi, res, data_length);
  switch (get_resource_type(res)) {
    case HTTP_RESOURCE:
      if (http_resource_is_nubisk(reinterpret_cast<http_resource*>(res))) {
        // For the file these bytes are cloud bytes and not server bytes, but the task's server
        // total below takes in both kinds.
        sub->_cloud_bytes += data_length;
      } else {
        sub->_server_bytes += data_length;
      }
      m->_server_bytes += data_length;
      break;
    case FTP_RESOURCE:
      sub->_server_bytes += data_length;
      m->_server_bytes += data_length;
      break;
    case P2P_RESOURCE: {
      const u32 from = p2p_get_from(res);
      if (from == P2P_FROM_CDN_MANAGER || from == P2P_FROM_PARTNER_CDN) {
        sub->_cdn_bytes += data_length;
        m->_cdn_bytes += data_length;
      } else {
        // Counted twice on purpose of the two views: the cloud bytes are a part of the peer bytes
        // here, so the per-file counters must not simply be added up.
        if (from == P2P_FROM_TASK) sub->_cloud_bytes += data_length;
        sub->_peer_bytes += data_length;
        m->_peer_bytes += data_length;
      }
      break;
    }
    case BT_RESOURCE_TYPE:
      sub->_peer_bytes += data_length;
      m->_peer_bytes += data_length;
      break;
    default:
      break;
  }
  return SUCCESS;
}

int bfm_set_cid(bt_file_manager* m, u32 file_index, const u8* cid) {
  file_info* fi = record_of(m, file_index);
  return fi != nullptr && cid != nullptr ? file_info_set_cid(fi, cid) : BFM_ERR_NO_FILE_RECORD;
}

int bfm_set_gcid(bt_file_manager* m, u32 file_index, const u8* gcid) {
  file_info* fi = record_of(m, file_index);
  return fi != nullptr && gcid != nullptr ? file_info_set_gcid(fi, gcid) : BFM_ERR_NO_FILE_RECORD;
}

s32 bfm_get_cid(bt_file_manager* m, u32 file_index, u8* cid) {
  file_info* fi = record_of(m, file_index);
  if (fi == nullptr || cid == nullptr) return 0;
  // The hub's id is preferred. Otherwise it is computed from the file's data and stored in the
  // record.
  if (file_info_get_shub_cid(fi, cid)) return 1;
  s32 error = 0;
  if (!get_file_3_part_cid(fi, cid, &error)) return 0;
  file_info_set_cid(fi, cid);
  return 1;
}

s32 bfm_get_bcids(bt_file_manager* m, u32 file_index, u32* count, u8** bcids) {
  file_info* fi = record_of(m, file_index);
  if (count != nullptr) *count = 0;
  if (fi == nullptr || count == nullptr || bcids == nullptr) return 0;
  // The block hashes are given out when the record holds valid ones or when all its blocks are
  // checked; until then the answer is 0 and the count stays 0.
  if (!file_info_bcid_valid(fi) && !file_info_is_all_checked(fi)) return 0;
  *count = file_info_get_bcid_num(fi);
  *bcids = file_info_get_bcid_buffer(fi);
  return 1;
}

s32 bfm_get_shub_gcid(bt_file_manager* m, u32 file_index, u8* gcid) {
  file_info* fi = record_of(m, file_index);
  return fi != nullptr && gcid != nullptr ? file_info_get_shub_gcid(fi, gcid) : 0;
}

s32 bfm_get_calc_gcid(bt_file_manager* m, u32 file_index, u8* gcid) {
  file_info* fi = record_of(m, file_index);
  return fi != nullptr && gcid != nullptr ? get_file_gcid(fi, gcid) : 0;
}

s32 bfm_bcid_is_valid(bt_file_manager* m, u32 file_index) {
  file_info* fi = record_of(m, file_index);
  return fi != nullptr ? file_info_bcid_valid(fi) : 0;
}

u32 bfm_get_sub_file_block_size(bt_file_manager* m, u32 file_index) {
  file_info* fi = record_of(m, file_index);
  return fi != nullptr ? file_info_get_blocksize(fi) : 0;
}

range_list* bfm_get_checked_range_list(bt_file_manager* m, u32 file_index) {
  file_info* fi = record_of(m, file_index);
  return fi != nullptr ? file_info_get_checked_range_list(fi) : nullptr;
}

u64* bfm_get_report_para(bt_file_manager* m, u32 file_index) {
  file_info* fi = record_of(m, file_index);
  return fi != nullptr ? file_info_get_report_para(fi) : nullptr;
}

int bfm_handle_err_data_report(bt_file_manager* m, u32 file_index, resource* res, u32 length) {
  file_info* fi = record_of(m, file_index);
  return fi != nullptr ? file_info_handle_err_data_report(fi, res, length) : 0;
}

s32 bfm_add_no_need_check_range(bt_file_manager* m, u32 file_index, const range* r) {
  file_info* fi = record_of(m, file_index);
  return fi != nullptr ? file_info_add_no_need_check_range(fi, r) : 1;
}

int bfm_notify_delete_range_data(bt_file_manager* m, u32 file_index, const range* r) {
  file_info* fi = record_of(m, file_index);
  return fi != nullptr ? file_info_delete_range(fi, r) : 0;
}

int bfm_set_hub_return_info(bt_file_manager* m, u32 file_index, u32 block_size, const u8* bcids, u32 bcid_num,
                            u64 size) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  if (sub == nullptr) return BT_ERR_FILE_INDEX;
  // A late answer for a finished file is not an error: its record is gone and nothing is left to
  // verify.
  if (sub->_status == BFM_FINISHED) return SUCCESS;
  if (sub->_file_info == nullptr) return BFM_ERR_NO_FILE_RECORD;
  const int ret = file_info_set_hub_return_info(sub->_file_info, size, 0, bcids, bcid_num, block_size);
  if (ret != SUCCESS) return ret;
  // From here on the file is verified by hashes instead of pieces and bfm_range_is_can_read
  // refuses it. The flag is set before the block check is started, because on_block_check drops
  // results while it is 0.
  sub->_has_hub_info = 1;
  file_info_has_block_need_check(sub->_file_info);
  return SUCCESS;
}

int bfm_notify_create_speedup_file_info(bt_file_manager* m, u32 file_index) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  if (sub == nullptr) return BT_ERR_FILE_INDEX;
  const bool open = sub->_file_state == BFM_OPENING || sub->_file_state == BFM_OPEN;
  // Nothing is created here: the file's own record serves, so the answer only says whether it is
  // in a state to be sped up.
  if (sub->_status == BFM_DOWNLOADING && open) return SUCCESS;
  return BFM_ERR_REFUSED;
}

int bfm_notify_delete_speedup_file_info(bt_file_manager* m, u32 file_index) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  if (sub == nullptr) return BT_ERR_FILE_INDEX;
  // Even with hub information the file is now subject to the idle test again.
  sub->_accelerate_stopped = 1;
  return SUCCESS;
}

int bfm_set_bt_sub_file_err_code(bt_file_manager* m, u32 file_index, s32 code) {
  bt_sub_file* sub = bfm_get_sub_file(m, file_index);
  if (sub == nullptr) return BT_ERR_FILE_INDEX;
  // Code 0 is the way a passed piece check is reported: the file goes on to its final
  // verification. Other codes fail it, but only while it is waiting or downloading.
  if (code == 0) return bfm_handle_file_success(m, sub);
  if (sub->_status == BFM_DOWNLOADING || sub->_status == BFM_WAITING) bfm_fail_file(m, sub, code);
  return SUCCESS;
}

int bfm_notify_flush_data(bt_file_manager* m) {
  if (m == nullptr) return OB_ERR_INVALID_ARGUMENT;
  for_each_sub_file(m, [](bt_sub_file* sub) {
    const bool open = sub->_file_state == BFM_OPENING || sub->_file_state == BFM_OPEN;
    // A file whose buffers are on their way to the disk already is left alone: their return
    // frees room, and forcing it on every buffer a pipe is refused would write its units one
    // by one as they come.
    if (sub->_status == BFM_DOWNLOADING && open && sub->_file_info != nullptr &&
        !file_info_data_on_the_way(sub->_file_info)) {
      file_info_flush_data_to_file(sub->_file_info, TRUE);
    }
  });
  return SUCCESS;
}
