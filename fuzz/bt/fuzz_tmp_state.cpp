// Fuzzes the tmp file's state reader: any bytes as the ".cfg" beside a data file. Either the
// state is refused and the tmp file is empty, or it is loaded and written back byte for byte.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "bt_download/bt_data_manager/bt_tmp_file.h"
#include "common/list.h"
#include "common/map.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "common/set.h"
#include "interface/ob_fs.h"

namespace {

std::string g_dir;
const char kName[] = "0123456789ABCDEF0123456789ABCDEF01234567.tmp";

bool setup() {
  settings_initialize();
  list_alloctor_init();
  set_alloctor_init();
  map_alloctor_init();
  init_range_module();
  char pattern[] = "/tmp/fuzz_tmp_state.XXXXXX";
  if (mkdtemp(pattern) == nullptr) __builtin_trap();
  g_dir = std::string(pattern) + "/";
  ob_file fd = OB_INVALID_FILE;
  if (ob_open_ex((g_dir + kName).c_str(), OB_OPEN_RDWR_CREATE, &fd) != 0) __builtin_trap();
  ob_close_ex(fd);
  return true;
}

bool write_all(const std::string& path, const uint8_t* data, size_t size) {
  ob_delete_file(path.c_str());
  ob_file fd = OB_INVALID_FILE;
  if (ob_open_ex(path.c_str(), OB_OPEN_RDWR_CREATE, &fd) != 0) return false;
  u32 written = 0;
  const bool ok = size == 0 || (ob_pwrite_nosync(fd, reinterpret_cast<const char*>(data), static_cast<u32>(size), 0,
                                                 &written) == 0 &&
                                written == size);
  ob_close_ex(fd);
  return ok;
}

std::string read_all(const std::string& path) {
  std::string out;
  ob_file fd = OB_INVALID_FILE;
  if (ob_open_ex(path.c_str(), OB_OPEN_RDONLY, &fd) != 0) return out;
  u64 size = 0;
  ob_filesize(fd, &size);
  out.resize(static_cast<size_t>(size));
  u32 got = 0;
  if (size != 0) ob_pread(fd, out.data(), static_cast<u32>(size), 0, &got);
  ob_close_ex(fd);
  out.resize(got);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setup();
  (void)ready;
  if (size > 65536) return 0;
  const std::string state = g_dir + kName + ".cfg";
  if (!write_all(state, data, size)) return 0;
  bt_tmp_file tmp{};
  if (bt_init_tmp_file(&tmp, g_dir.c_str(), kName) != 0) __builtin_trap();
  const bool loaded = bt_tmp_file_block_count(&tmp) != 0 || range_list_size(&tmp._tmp_ranges) != 0 ||
                      range_list_size(&tmp._valid_ranges) != 0;
  if (!loaded) {
    if (range_list_size(&tmp._tmp_ranges) != 0 || range_list_size(&tmp._valid_ranges) != 0) __builtin_trap();
  } else {
    // Written back from offset 0 over the same file: the bytes must come out as they went in.
    if (bt_tmp_file_save_to_cfg_file(&tmp) != 0) __builtin_trap();
    const std::string back = read_all(state);
    if (back.size() != size || back.compare(0, size, std::string(reinterpret_cast<const char*>(data), size)) != 0) {
      __builtin_trap();
    }
    // Every valid unit has its block.
    for (const range_list_node* n = tmp._valid_ranges._head_node; n != nullptr; n = n->_next_node) {
      for (u32 u = n->_range._index; u < n->_range._index + n->_range._num; ++u) {
        if (bt_tmp_file_block_of(&tmp, u) < 0 || bt_tmp_file_block_of(&tmp, u) >= bt_tmp_file_block_count(&tmp)) {
          __builtin_trap();
        }
      }
    }
  }
  bt_uninit_tmp_file(&tmp);
  return 0;
}
