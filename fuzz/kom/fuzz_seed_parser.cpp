// Fuzzes the service's seed parser on any bytes as a seed file (in memory), in the mode the first
// byte picks: no crash, no read outside a buffer, and whatever parses gives sane records (texts
// terminated where their lengths say, offsets end to end, the sizes adding up to the total).
#include <cstdint>

#include "fuzz/support/fuzz_memfile.h"
#include "kom/em_torrent_parser/em_torrent_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = em_init_tp_module() == 0;
  if (!ready || size < 1 || size > 200000) return 0;
  const s32 mode = data[0] % 7;
  const FuzzMemFile file("fuzz_seed", data + 1, size - 1);
  if (!file.ok()) return 0;
  const char* path = file.path();
  t_kom_seed_info* info = nullptr;
  if (em_tp_get_seed_info(path, mode, &info) == 0) {
    if (info->_title_len >= sizeof info->_title || info->_title[info->_title_len] != '\0') {
      __builtin_trap();
    }
    u64 offset = 0;
    for (u32 i = 0; i < info->_file_num; ++i) {
      const t_kom_seed_file& f = info->_files[i];
      if (f._file_index != i || f._file_offset != offset) __builtin_trap();
      if (f._file_name == nullptr || f._file_path == nullptr) __builtin_trap();
      if (f._file_path[f._file_path_len] != '\0' || f._file_name[f._file_name_len] != '\0') {
        __builtin_trap();
      }
      offset += f._file_size;
    }
    if (info->_file_num > 0 && offset != info->_total_size) __builtin_trap();
    em_tp_release_seed_info(info);
  } else if (info != nullptr) {
    __builtin_trap();
  }
  return 0;
}
