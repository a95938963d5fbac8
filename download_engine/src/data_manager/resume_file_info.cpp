// The resume file of a file_info record: saving the record's state, loading it back, and the
// byte count a resume file accounts for. The bytes themselves are resume_file.cpp's.
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "data_manager/cid_checker.h"
#include "data_manager/file_info.h"
#include "data_manager/file_info_internal.h"
#include "data_manager/file_info_io.h"
#include "data_manager/file_manager.h"
#include "data_manager/resume_file.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"

namespace {

// Longest resume-file path.
constexpr size_t kMaxCfgPath = 1016;
// Longest resume file read whole: names, URLs, a range per unit of a large file and the map.
constexpr u64 kMaxCfgFileSize = 64ull << 20;

std::atomic<u64> g_saves{0};

bool cfg_path_of(const file_info* fi, std::string* out) {
  *out = std::string(fi->_file_path) + fi->_file_name + ".cfg";
  return out->size() <= kMaxCfgPath;
}

// The checked-map flag: the map is worth keeping when it does not depend on hashes computed
// here (which are not stored), that is with the hub's hashes, without block checks, or when it
// came from a resume file itself.
bool keeps_map(const file_info* fi) {
  return fi->_bcid_hub_valid != 0 || fi->_bcid_enable == 0 || fi->_bcid_map_from_cfg != 0;
}

void fields_of(const file_info* fi, resume_file_fields* f) {
  f->_version = fi->_block_index_variant != 0 ? RESUME_FILE_VERSION_BLOCK_INDEX : RESUME_FILE_VERSION;
  f->_unit_size = get_data_unit_size();
  f->_file_size = fi->_file_size;
  f->_bv_flag = fi->_has_postfix != 0 ? 1 : 0;
  f->_name.assign(fi->_file_name, strnlen(fi->_file_name, sizeof fi->_file_name));
  f->_origin_url.assign(fi->_origin_url, strnlen(fi->_origin_url, sizeof fi->_origin_url));
  f->_ref_url.assign(fi->_origin_ref_url, strnlen(fi->_origin_ref_url, sizeof fi->_origin_ref_url));
  f->_block_size = fi->_block_size;
  f->_cid_valid = fi->_cid_valid != 0 ? 1 : 0;
  if (f->_cid_valid) std::memcpy(f->_cid, fi->_cid, RESUME_FILE_CID_LENGTH);
  f->_ranges.clear();
  f->_ranges.reserve(fi->_writed_range._node_size);
  for (const range_list_node* n = fi->_writed_range._head_node; n != nullptr; n = n->_next_node) {
    f->_ranges.push_back(n->_range);
  }
  f->_map_flag = keeps_map(fi) ? 1 : 0;
  f->_map.clear();
  if (f->_map_flag) {
    const u32 blocks = fi->_bcid._bcid_num;
    const u32 bytes = (blocks + 7) / 8;
    if (fi->_bcid._bcid_bitmap != nullptr) {
      f->_map.assign(fi->_bcid._bcid_bitmap, fi->_bcid._bcid_bitmap + bytes);
    } else {
      f->_map.assign(bytes, 0);
    }
  }
  f->_block_index_flag = fi->_block_index_variant;
}

s32 append_block_index(void* arg, s32 fd) {
  auto* fi = static_cast<file_info*>(arg);
  if (fi->_block_index_variant == 0 || fi->_tmp_file == nullptr) return SUCCESS;
  return fm_flush_cfg_block_index_array(fi->_tmp_file, fd);
}

// Reads the whole file; false on any failure or an implausible size.
bool read_whole(const char* path, ob_file* fd_out, std::vector<char>* out) {
  ob_file fd = OB_INVALID_FILE;
  if (ob_open_ex(path, OB_OPEN_RDONLY, &fd) != SUCCESS) return false;
  u64 size = 0;
  bool ok = ob_filesize(fd, &size) == SUCCESS && size <= kMaxCfgFileSize;
  if (ok) {
    out->resize(size);
    u32 got = 0;
    ok = size == 0 || (ob_pread(fd, out->data(), static_cast<u32>(size), 0, &got) == SUCCESS && got == size);
  }
  if (!ok) {
    ob_close_ex(fd);
    return false;
  }
  *fd_out = fd;
  return true;
}

// Marks the blocks wholly inside the written list as checked: every one (version 3), or those
// whose bit the stored map sets (bits past its end count as clear).
void restore_checked(file_info* fi, const resume_file_fields& f) {
  const bool all = f._version == 3;
  if (!all && f._map_flag == 0) {
    fi->_bcid_map_from_cfg = 0;
    return;
  }
  const u32 blocks = fi->_bcid._bcid_num;
  for (u32 j = 0; j < blocks; ++j) {
    if (!all && (j / 8 >= f._map.size() || (f._map[j / 8] & (1u << (j % 8))) == 0)) continue;
    const range br = file_info_block_range(fi, j);
    if (br._num == 0 || !range_list_is_include(&fi->_writed_range, &br)) continue;
    file_info_add_check_done_range(fi, &br);
  }
  fi->_bcid_map_from_cfg = 1;
}

}  // namespace

int file_info_open_cfg_file(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (fi->_cfg_file > 0) return SUCCESS;
  std::string path;
  if (!cfg_path_of(fi, &path)) return FILE_INFO_TOO_LONG;
  ob_file fd = OB_INVALID_FILE;
  const s32 ret = ob_open_ex(path.c_str(), OB_OPEN_RDWR_CREATE, &fd);
  if (ret == SUCCESS) fi->_cfg_file = fd;
  return ret;
}

int file_info_close_cfg_file(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (fi->_cfg_file > 0) ob_close_ex(fi->_cfg_file);
  fi->_cfg_file = 0;
  return SUCCESS;
}

namespace {

bool build_image(const file_info* fi, std::vector<char>* image) {
  resume_file_fields fields;
  fields_of(fi, &fields);
  return resume_file_build_image(&fields, image) == SUCCESS;
}

// The image is built whole and replaces the file in one rename, so a crash never leaves a file
// that mixes two saves.
s32 write_image(file_info* fi, const std::vector<char>& image) {
  g_saves.fetch_add(1, std::memory_order_relaxed);
  std::string path;
  if (fi->_file_name[0] == '\0' || !cfg_path_of(fi, &path)) return 0;
  const int ret = resume_file_save(path.c_str(), image.data(), static_cast<u32>(image.size()), append_block_index, fi);
  return ret == SUCCESS ? 1 : 0;
}

std::vector<char>* held_image(file_info* fi) { return static_cast<std::vector<char>*>(fi->_save_image); }

void on_save_synced(tmp_file* /*file*/, void* owner, s32 result) {
  auto* fi = static_cast<file_info*>(owner);
  fi->_save_sync_running = 0;
  std::vector<char>* image = held_image(fi);
  fi->_save_image = nullptr;
  if (result == SUCCESS) {
    if (image != nullptr && fi->_is_closing == 0) write_image(fi, *image);
  } else {
    fi->_unsynced_writes = 1;  // not covered: the next save syncs again
  }
  delete image;
  if (result > 0 && result != FM_ERR_CLOSING) {
    // The device refused to make the bytes durable: they may be lost.
    fi_notify_file_result(fi, FILE_INFO_WRITE_FAILED);
    return;
  }
  file_info_save_cfg_when_due(fi);
}

}  // namespace

void fi_drop_save_image(file_info* fi) {
  delete held_image(fi);
  fi->_save_image = nullptr;
}

s32 file_info_save_to_cfg_file(file_info* fi) {
  if (fi == nullptr) return 0;
  // A held image is older than this one: it must not replace it later.
  fi_drop_save_image(fi);
  std::vector<char> image;
  if (!build_image(fi, &image)) {
    g_saves.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  return write_image(fi, image);
}

void file_info_save_cfg_when_due(file_info* fi) {
  if (fi == nullptr || fi->_save_due == 0 || fi->_is_closing != 0 || fi->_save_sync_running != 0) return;
  u32 now = 0;
  ob_time_ms(&now);
  if (fi->_saved_once != 0 && now - fi->_last_save_ms < FILE_INFO_SAVE_INTERVAL_MS) return;
  fi->_save_due = 0;
  fi->_saved_once = 1;
  fi->_last_save_ms = now;
  file_info_request_cfg_save(fi);
}

void file_info_request_cfg_save(file_info* fi) {
  if (fi == nullptr || fi->_is_closing != 0) return;
  if (fi->_save_sync_running != 0) {
    fi->_save_due = 1;  // after the running one, at its pace
    return;
  }
  const file_info_io_ops* io = file_info_io();
  if (fi->_unsynced_writes == 0 || fi->_tmp_file == nullptr || !io->is_created(fi->_tmp_file)) {
    file_info_save_to_cfg_file(fi);
    return;
  }
  auto* image = new (std::nothrow) std::vector<char>;
  if (image == nullptr || !build_image(fi, image)) {
    delete image;
    return;
  }
  // What the image claims was written before the sync begins, so the sync covers it.
  if (io->sync(fi->_tmp_file, on_save_synced, fi) != SUCCESS) {
    delete image;
    return;
  }
  fi_drop_save_image(fi);
  fi->_save_image = image;
  fi->_unsynced_writes = 0;
  fi->_save_sync_running = 1;
}

s32 file_info_load_from_cfg_file(file_info* fi, const char* path) {
  if (fi == nullptr || path == nullptr) return 0;
  ob_file fd = OB_INVALID_FILE;
  std::vector<char> data;
  if (!read_whole(path, &fd, &data)) return 0;
  fi->_cfg_file = fd;
  resume_file_fields f;
  u32 consumed = 0;
  bool ok = resume_file_parse(data.data(), static_cast<u32>(data.size()), &f, &consumed) == SUCCESS;
  if (ok && f._file_size != 0) ok = file_info_set_filesize(fi, f._file_size) == SUCCESS;
  // A URL of 1024 bytes is within the format but does not fit the record with its terminator.
  if (ok && (f._origin_url.size() >= FILE_INFO_URL_SIZE || f._ref_url.size() >= FILE_INFO_URL_SIZE)) ok = false;
  if (ok) {
    fi->_has_postfix = f._bv_flag;
    std::memcpy(fi->_file_name, f._name.data(), f._name.size());
    fi->_file_name[f._name.size()] = '\0';
    std::memcpy(fi->_origin_url, f._origin_url.data(), f._origin_url.size());
    fi->_origin_url[f._origin_url.size()] = '\0';
    std::memcpy(fi->_origin_ref_url, f._ref_url.data(), f._ref_url.size());
    fi->_origin_ref_url[f._ref_url.size()] = '\0';
    if (f._file_size == 0) fi->_block_size = f._block_size;
    if (f._cid_valid) file_info_set_cid(fi, f._cid);
    const u32 u = get_data_unit_size();
    const u32 total = f._file_size != 0 ? compute_unit_num(f._file_size) : 0;
    range_list_clear(&fi->_writed_range);
    fi_written_scan_due(fi);
    for (const range& stored : f._ranges) {
      const range units = resume_file_convert_range(&stored, f._unit_size, u, total);
      if (units._num != 0 && range_list_add_range(&fi->_writed_range, &units, nullptr, nullptr) != SUCCESS) ok = false;
    }
    if (ok) ok = range_list_cp_range_list(&fi->_writed_range, &fi->_receiver._total_receive_range) == SUCCESS;
  }
  if (ok) {
    fi->_cfg_has_bcid_map = f._map_flag;
    if (f._file_size != 0) {
      ok = file_info_set_filesize(fi, f._file_size) == SUCCESS;
      if (ok) restore_checked(fi, f);
    }
  }
  if (ok) {
    fi->_block_index_variant = f._version == RESUME_FILE_VERSION_BLOCK_INDEX ? f._block_index_flag : 0;
    ok = file_info_try_create_file(fi) == SUCCESS;
  }
  if (ok && fi->_block_index_variant != 0) {
    // The file manager reads its block index array right after the fields.
    ok = ob_setfilepos(fd, consumed) == SUCCESS && fm_load_cfg_block_index_array(fi->_tmp_file, fd) == SUCCESS;
    if (!ok) {
      file_info_close_cfg_file(fi);
      ob_delete_file(path);
      return 0;
    }
  }
  file_info_close_cfg_file(fi);
  if (!ok) return 0;
  const u64 present = static_cast<u64>(range_list_get_total_num(&fi->_writed_range)) * get_data_unit_size();
  fi->_stat[FI_STAT_PRESENT_AT_LOAD] = present < fi->_file_size ? present : fi->_file_size;
  if (fi->_block_index_variant != 0 && fi->_file_size != 0 && fi->_stat[FI_STAT_PRESENT_AT_LOAD] >= fi->_file_size &&
      fi->_tmp_file != nullptr && fi->_tmp_file->_index._slot_count != 0 &&
      fi->_tmp_file->_index._used_slots == fi->_tmp_file->_index._slot_count) {
    fi->_complete_at_load = 1;
  }
  return 1;
}

u64 file_info_get_downsize_from_cfg_file(const char* path) {
  if (path == nullptr) return 0;
  ob_file fd = OB_INVALID_FILE;
  std::vector<char> data;
  if (!read_whole(path, &fd, &data)) return 0;
  ob_close_ex(fd);
  resume_file_fields f;
  if (resume_file_parse(data.data(), static_cast<u32>(data.size()), &f, nullptr) != SUCCESS) return 0;
  // Each range is cut where the file ends, counted in the file's own stored units.
  const u64 stored_units = f._file_size != 0 ? (f._file_size + f._unit_size - 1) / f._unit_size : 0;
  u64 units = 0;
  for (const range& r : f._ranges) {
    u64 first = r._index;
    u64 end = first + r._num;
    if (stored_units != 0) {
      if (first >= stored_units) continue;
      if (end > stored_units) end = stored_units;
    }
    units += end - first;
  }
  u64 bytes = units * f._unit_size;
  if (f._file_size != 0 && bytes > f._file_size) bytes = f._file_size;
  return bytes;
}

u64 file_info_cfg_save_count(void) { return g_saves.load(std::memory_order_relaxed); }
