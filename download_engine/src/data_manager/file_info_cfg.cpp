// The resume-file calls of file information, as far as this build has them: the byte layout
// and its reader and writer come with the resume-file module. Until then a save only counts
// itself, and nothing is ever resumed.
#include <atomic>

#include "data_manager/file_info.h"
#include "interface/ob_fs.h"

namespace {
std::atomic<u64> g_saves{0};
}  // namespace

int file_info_open_cfg_file(file_info* fi) { return fi != nullptr ? SUCCESS : OB_ERR_INVALID_ARGUMENT; }

int file_info_close_cfg_file(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (fi->_cfg_file > 0) ob_close_ex(fi->_cfg_file);
  fi->_cfg_file = 0;
  return SUCCESS;
}

s32 file_info_save_to_cfg_file(file_info* fi) {
  if (fi == nullptr) return 0;
  g_saves.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

s32 file_info_load_from_cfg_file(file_info* /*fi*/, const char* /*path*/) { return 0; }

u64 file_info_get_downsize_from_cfg_file(const char* /*path*/) { return 0; }

u64 file_info_cfg_save_count(void) { return g_saves.load(std::memory_order_relaxed); }
