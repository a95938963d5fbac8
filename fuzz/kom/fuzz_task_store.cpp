// The task store's open, load, part readers and check over arbitrary store images: the input's
// first 80 bytes are the header, the rest the records from offset 262,220 on. No crash, no read
// outside a buffer, and a load that ends at damage leaves a store whose check passes.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "interface/ob_fs.h"
#include "kom/download_manager/dt_task_store.h"
#include "kom/em_common/em_common.h"

namespace {

constexpr size_t k_max_input = 64 * 1024;

// Map nodes stay where they are when others are inserted, so a task pointer handed out through
// kMap remains good while later records are loaded.
std::map<u32, dt_task> g_loaded;

const dt_store_task_map kMap = {
    [] { return static_cast<u32>(g_loaded.size()); },
    [](u32 id) -> dt_task* {
      auto it = g_loaded.find(id);
      return it == g_loaded.end() ? nullptr : &it->second;
    },
    nullptr,
    [] { return 1; },
};

// The inner function runs once per process, and the process id in the name keeps fuzzers running
// side by side out of each other's files. An unset or empty TMPDIR means /tmp.
const std::string& work_dir() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string d = std::string(base && *base ? base : "/tmp") + "/fuzz_task_store." + std::to_string(getpid());
    ob_mkdir(d.c_str());
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > k_max_input) return 0;
  const std::string& dir = work_dir();
  em_set_system_path(dir.c_str(), static_cast<u32>(dir.size()));
  const std::string store = dir + "/" DT_TASK_STORE_FILE_NAME;
  // Files left by the previous input would otherwise take part in this run, and a crash could not
  // be repeated from its input alone.
  for (const char* suffix : {"", ".bak", ".old", ".tmp"}) unlink((store + suffix).c_str());
  std::string image(reinterpret_cast<const char*>(data), size < DT_STORE_HEADER_SIZE ? size : DT_STORE_HEADER_SIZE);
  if (size > DT_STORE_HEADER_SIZE) {
    // Zeros fill the gap between header and records: a 100-byte input becomes 80 header bytes,
    // zeros up to 262,220, then 20 record bytes. An input of 80 bytes or fewer stays a bare,
    // perhaps cut, header.
    image.resize(DT_STORE_RECORDS_START, '\0');
    image.append(reinterpret_cast<const char*>(data) + DT_STORE_HEADER_SIZE, size - DT_STORE_HEADER_SIZE);
  }
  FILE* f = fopen(store.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(image.data(), 1, image.size(), f);
  fclose(f);

  dt_store_test_reset();
  dt_store_set_task_map(&kMap);
  g_loaded.clear();
  // Opening must succeed whatever the image holds, so a refusal counts as a failure.
  if (dt_create_task_file() != 0) abort();
  for (int n = 0; n < 10000; ++n) {
    dt_task* t = dt_get_task_from_file();
    if (t == nullptr) break;
    auto earlier = g_loaded.find(t->_info._task_id);
    const dt_task later = *t;
    // When an id comes twice, the earlier record is disabled in the file before the later one
    // takes its place in the map, so one task per id remains.
    if (earlier != g_loaded.end()) dt_disable_task_in_file(&earlier->second);
    g_loaded[later._info._task_id] = later;
    dt_get_task_file_path_from_file(&later);
    dt_get_task_file_name_from_file(&later);
    dt_get_task_url_from_file(&later);
    dt_get_task_ref_url_from_file(&later);
    dt_get_task_tcid_from_file(&later);
    dt_get_task_seed_file_from_file(&later);
    dt_get_task_bt_sub_file_from_file(&later, 0);
    dt_release_task_bt_need_dl_file_index_array(dt_get_task_bt_need_dl_file_index_array(&later));
    static char user[DT_MAX_BODY_LEN];
    u32 user_len = 0;
    // The length comes from the record, so it is checked against the buffer before the reader
    // fills it.
    if (later._info._user_data_len <= sizeof user) dt_get_p2sp_task_user_data_from_file(&later, user, &user_len);
  }
  // The expected count is that of distinct ids, so a repeated id counts once.
  if (dt_check_task_file(static_cast<u32>(g_loaded.size())) != 0) abort();
  u32 counter = 0;
  dt_get_total_task_num_from_file(&counter);
  dt_get_running_tasks_from_file();
  dt_store_test_reset();
  dt_store_set_task_map(nullptr);
  return 0;
}
