// The engine API's calls that need no engine thread: removing a download's files and taking an
// eD2k link apart.
#include <algorithm>
#include <cstring>

#include "build/engine_api.h"
#include "build/engine_api_internal.h"
#include "common/mempool.h"
#include "emule/emule_utility.h"
#include "interface/ob_fs.h"
#include "interface/ob_task.h"

namespace {

constexpr u32 kPathBuffer = 1024;
constexpr u32 kMaxDirLen = 511;
constexpr u32 kMaxNameLen = 503;
// The suffixes of an unfinished download: the temporary file, its resume file, and the resume
// file's replacement that an interrupted save leaves behind.
constexpr const char* kSuffixes[] = {".bv", ".cfg", ".tmp"};
constexpr u32 kSuffixRoom = 12;  // ".bv.cfg.tmp" and the terminator

// The worker deletes the finished file, or else the unfinished download's files, and frees the
// path it was given.
void* remove_files_proc(void* arg) {
  ob_pthread_detach();
  ob_ignore_signal();
  char* path = static_cast<char*>(arg);
  if (ob_delete_file(path) != SUCCESS) {
    for (const char* suffix : kSuffixes) {
      std::strcat(path, suffix);
      ob_delete_file(path);
    }
  }
  ob_free(path);
  return nullptr;
}

// Copies at most size - 1 characters of a text held in a buffer of source_size bytes; the
// destination was cleared.
void copy_text(char* out, size_t size, const char* text, size_t source_size) {
  std::memcpy(out, text, std::min(strnlen(text, source_size), size - 1));
}

}  // namespace

int ko_remove_tmp_file(const char* file_path, const char* file_name) {
  if (file_path == nullptr || strnlen(file_path, kMaxDirLen + 1) > kMaxDirLen ||
      ob_dir_exist(file_path) != 1) {
    return KO_ERR_INVALID_ARGUMENT;
  }
  if (file_name == nullptr || strnlen(file_name, kMaxNameLen + 1) > kMaxNameLen ||
      ob_is_file_name_valid(file_name) != 1) {
    return KO_ERR_INVALID_ARGUMENT;
  }
  char joined[kPathBuffer];
  const u32 dir_len = static_cast<u32>(std::strlen(file_path));
  const bool has_slash = dir_len != 0 && file_path[dir_len - 1] == '/';
  std::memcpy(joined, file_path, dir_len);
  u32 len = dir_len;
  if (!has_slash) joined[len++] = '/';
  const u32 name_len = static_cast<u32>(std::strlen(file_name));
  std::memcpy(joined + len, file_name, name_len);
  len += name_len;
  joined[len] = '\0';

  void* block = nullptr;
  int ret = ob_malloc(len + kSuffixRoom, &block);
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  std::memcpy(block, joined, len + 1);
  ob_task_handle handle;
  ret = ob_create_task(remove_files_proc, 0, block, &handle);
  if (ret != SUCCESS) {
    ob_free(block);
    return OB_PASS_UP(ret);
  }
  return SUCCESS;
}

int ko_extract_ed2k_url(const char* ed2k, struct t_kom_ed2k_url_info* info) {
  if (info == nullptr) return KO_ERR_INVALID_ARGUMENT;
  std::memset(info, 0, sizeof(*info));
  emule_ed2k_link_info link;
  int ret = emule_extract_ed2k_link(ed2k, &link);
  if (ret != SUCCESS) return ret;
  copy_text(info->_file_name, sizeof(info->_file_name), link._file_name, sizeof(link._file_name));
  info->_file_size = link._file_size;
  std::memcpy(info->_file_id, link._file_hash, sizeof(info->_file_id));
  std::memcpy(info->_aich_hash, link._aich_hash, sizeof(info->_aich_hash));
  copy_text(info->_sources, sizeof(info->_sources), link._source_url, sizeof(link._source_url));
  emule_ed2k_link_info_free(&link);
  return SUCCESS;
}
