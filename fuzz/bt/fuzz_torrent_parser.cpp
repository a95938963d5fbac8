// Fuzzes the torrent parser on any bytes as a .torrent file (in memory) through the 1,024-byte
// window: the task's two passes and the seed information. Whatever parses must give sane
// records: offsets end to end, every named entry's path below the title, a hash list of 20 bytes
// per piece.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/list.h"
#include "common/map.h"
#include "common/ob_settings.h"
#include "common/set.h"
#include "fuzz/support/fuzz_memfile.h"

namespace {

bool setup() {
  settings_initialize();
  list_alloctor_init();
  set_alloctor_init();
  map_alloctor_init();
  init_tp_module();
  return true;
}

// An entry with a null name passes unchecked; a named one must have a path pointer, though that
// path may be empty.
void check_entry(const torrent_file_info& e, const char* title, u32 title_len) {
  if (e._file_name == nullptr) return;
  if (e._file_path == nullptr || std::strlen(e._file_name) != e._file_name_len) __builtin_trap();
  if (std::strchr(e._file_name, '/') != nullptr || e._file_name_len == 0) __builtin_trap();
  // The length test comes first so that the compare and the index at title_len stay inside the
  // path. With the title "abc", "abc/sub/" passes, while "abc" and "abcd/" trap.
  if (e._file_path_len != 0 &&
      (e._file_path_len <= title_len || std::memcmp(e._file_path, title, title_len) != 0 ||
       e._file_path[title_len] != '/' || std::strstr(e._file_path, "/../") != nullptr)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs the setup once, on the first input; later inputs in the process
  // reuse it.
  static const bool ready = setup();
  (void)ready;
  if (size < 1 || size > 200000) return 0;
  // The first byte only picks the mode (200 gives 2); the torrent starts at the second and may be
  // empty.
  const u32 mode = data[0] % 6;
  const FuzzMemFile file("fuzz_torrent", data + 1, size - 1);
  if (!file.ok()) return 0;
  const char* path = file.path();

  char title[TP_TITLE_ROOM];
  u32 title_len = sizeof(title), encoding = 0, count = 0;
  if (tp_pre_parser_seed(path, mode, &encoding, &count, title, &title_len) == 0) {
    torrent_parser* tp = nullptr;
    if (tp_create(&tp, mode, nullptr) == 0) {
      // The title and encoding found by the first pass must be set before the second pass parses.
      tp_set_exist_seed_title_name(tp, title, title_len);
      tp_force_set_seed_encoding(tp, encoding);
      if (tp_task_parse_seed(tp, path) == 0) {
        // Sizes 10, 0 and 5 need offsets 0, 10 and 10, and a total of 15.
        u64 offset = 0;
        for (u32 i = 0; i < tp_get_seed_file_num(tp); ++i) {
          torrent_file_info* e = nullptr;
          if (tp_get_file_info(tp, i, &e) != 0 || e->_file_offset != offset) __builtin_trap();
          check_entry(*e, tp->_title_name, tp->_title_name_len);
          offset += e->_file_size;
        }
        if (offset != tp_get_file_total_size(tp)) __builtin_trap();
        // Widened before multiplying, so the product cannot wrap at 32 bits.
        if (static_cast<u64>(tp_get_piece_num(tp)) * 20 != tp->_piece_hash_len) __builtin_trap();
      }
    }
    tp_destroy(tp);
  }
  tp_seed_info* info = nullptr;
  // Runs even when the passes above refused the bytes.
  if (tp_get_seed_info(path, mode, &info) == 0) {
    for (u32 i = 0; i < info->_file_num; ++i) {
      check_entry(info->_file_info_array[i], info->_title_name, info->_title_name_len);
    }
  }
  tp_release_seed_info(info);
  return 0;
}
