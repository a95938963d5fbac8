// The desktop profile (see engine_profile.h).
#include "build/engine_profile.h"

#include <iterator>

#include "common/ob_settings.h"

namespace {

// The pool's largest buffer and the units a pipe takes per receive go together (a take larger
// than the largest buffer is cut to it); 64 units of 16 KiB make 1 MiB receives and writes.
constexpr engine_profile_item kDesktop[] = {
    {"data_buffer.max_block", "64"},
    {"data_buffer.max_alloc_buffer_size", "16777216"},
    {"data_buffer.max_cache_buffer_size", "8388608"},
    {"data_receiver.max_flush_unit_num", "256"},
    {"http_data_pipe.receive_ranges_number", "64"},
    {"ftp_data_pipe.receive_ranges_number", "64"},
    {"file_manager.max_merge_range_num", "64"},
    {"connect_manager.max_pipe_num_each_server", "6"},
};

}  // namespace

const engine_profile_item* engine_desktop_profile(u32* count) {
  if (count != nullptr) *count = static_cast<u32>(std::size(kDesktop));
  return kDesktop;
}

int engine_seed_desktop_profile(void) {
  for (const engine_profile_item& item : kDesktop) {
    const int ret = settings_set_str_item(item.key, item.value);
    if (ret != 0) return ret;
  }
  return 0;
}
