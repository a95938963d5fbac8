// The sub-file manager: set-up with the disk check, getters and chunked ranges.
#include "bt_download/bt_data_manager/bt_sub_file_manager.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/mempool.h"
#include "common/ob_settings.h"
#include "common/url.h"
#include "data_manager/file_info.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"

namespace {

const bfm_data_manager_ops* g_bfm_ops = nullptr;
u32 g_bfm_budget = 314572800;
u32 g_bfm_idle_ticks = 300;
u32 g_bfm_max_open = 3;

void* index_key(u32 index) { return reinterpret_cast<void*>(static_cast<uintptr_t>(index)); }

// path + suffix into out when the whole holds at most BFM_PATH_MAX bytes.
bool with_suffix(const char* path, const char* suffix, char* out) {
  const size_t a = std::strlen(path), b = std::strlen(suffix);
  if (a + b > BFM_PATH_MAX) return false;
  std::memcpy(out, path, a);
  std::memcpy(out + a, suffix, b + 1);
  return true;
}

// The final path, normalised, must lie below the normalised data path.
bool inside_data_path(const bt_file_manager* m, const char* final_path) {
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
    if ((n == 1 && at[0] == '.') || (n == 2 && at[0] == '.' && at[1] == '.')) return false;
    if (end == nullptr) break;
    at = end + 1;
  }
  return true;
}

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
  if (has_bv && has_cfg) {
    const u64 received = file_info_get_downsize_from_cfg_file(cfg);
    sub->_recv_snapshot = sub->_write_snapshot = received;
    m->_recv_total += received;
    m->_write_total += received;
  } else {
    if (has_cfg) ob_delete_file(cfg);
    if (has_bv) ob_delete_file(bv);
  }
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

void free_all(bt_file_manager* m) {
  for (set_node* n = map_begin(&m->_sub_files); n != map_end(&m->_sub_files);
       n = successor(&m->_sub_files, n)) {
    free_sub_file(static_cast<bt_sub_file*>(map_node_pair(n)->_value));
  }
  map_clear(&m->_sub_files);
}

int add_range(bt_file_manager* m, u32 file_index, const range& r) {
  if (g_bfm_ops == nullptr || g_bfm_ops->notify_add_file_range == nullptr) return SUCCESS;
  return g_bfm_ops->notify_add_file_range(m->_owner, file_index, &r);
}

int delete_range(bt_file_manager* m, u32 file_index, const range& r) {
  if (g_bfm_ops == nullptr || g_bfm_ops->notify_delete_file_range == nullptr) return SUCCESS;
  return g_bfm_ops->notify_delete_file_range(m->_owner, file_index, &r);
}

// Received (or written) bytes: the file record's count moves the snapshot and the total up.
u64 sample(bt_file_manager* m, bt_sub_file* sub, bool received) {
  u64& snapshot = received ? sub->_recv_snapshot : sub->_write_snapshot;
  if (sub->_file_info == nullptr) return snapshot;
  const u64 now = received ? file_info_get_download_data_size(sub->_file_info)
                           : file_info_get_writed_data_size(sub->_file_info);
  if (now > snapshot) {
    const u64 grown = now - snapshot;
    if (received) {
      m->_recv_total += grown;
      add_speed_record(&sub->_speed, static_cast<u32>(grown > UINT32_MAX ? UINT32_MAX : grown));
    } else {
      m->_write_total += grown;
    }
    snapshot = now;
  }
  return now;
}

}  // namespace

void bfm_set_data_manager_ops(const bfm_data_manager_ops* ops) { g_bfm_ops = ops; }

int bfm_init_module(void) {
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
  m->_all_finished = all_finished ? 1 : 0;
  return SUCCESS;
}

int bfm_uninit_struct(bt_file_manager* m) {
  if (m == nullptr) return SUCCESS;
  m->_closing = 1;
  m->_stopping = 1;
  free_all(m);
  m->_closing = 0;
  if (g_bfm_ops != nullptr && g_bfm_ops->notify_task_stop_success != nullptr) {
    g_bfm_ops->notify_task_stop_success(m->_owner);
  }
  return SUCCESS;
}

int bfm_get_final_path(bt_file_manager* m, u32 file_index, char* out, u32 room) {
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
  if (!inside_data_path(m, out)) return FILE_INFO_TOO_LONG;
  return SUCCESS;
}

int bfm_add_file_downloading_range(bt_file_manager* m, bt_sub_file* sub) {
  const u64 unit = get_data_unit_size();
  const u64 units = sub->_file_size / unit + (sub->_file_size % unit != 0);
  if (sub->_file_size <= g_bfm_budget) return add_range(m, sub->_file_index, range{0, static_cast<u32>(units)});
  u64 chunk = g_bfm_budget / unit;
  if (chunk == 0) chunk = 1;  // a budget below one unit hands out one unit at a time
  const u64 k = m->_chunk_count;
  if (k * chunk >= units) return SUCCESS;
  m->_big_file = sub;
  if (k > 0) {
    const u64 start = (k - 1) * chunk;
    const int ret = delete_range(m, sub->_file_index,
                                 range{static_cast<u32>(start), static_cast<u32>(std::min(chunk, units - start))});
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
