/*
 * Routes the service's engine calls through a table of function pointers, which em_set_engine can
 * replace as a whole. The table is looked up on each em_engine() call, so a replacement counts
 * from the next lookup, while a pointer fetched earlier still leads to the old table.
 */
#include "kom/em_common/em_engine.h"

#include <atomic>

#include "common/ob_settings.h"

namespace {

// Entries are matched to the fields of em_engine_ops by position, so both orders must change
// together.
constexpr em_engine_ops kRealEngine = {
    ko_init,
    ko_uninit,
    ko_check_running,
    ko_check_critical_error,
    ko_get_version,
    ko_create_new_task_by_url,
    ko_create_continue_task_by_url,
    ko_create_new_task_by_tcid,
    ko_create_continue_task_by_tcid,
    ko_create_task_by_tcid_file_size_gcid,
    ko_create_bt_task,
    ko_create_emule_task,
    ko_set_task_no_disk,
    ko_start_task,
    ko_stop_task,
    ko_delete_task,
    ko_get_task_info,
    ko_get_task_file_name,
    ko_get_task_tcid,
    ko_add_task_resource,
    ko_get_bt_file_info,
    ko_set_max_tasks,
    ko_set_limit_speed,
    ko_set_max_task_connection,
    ko_set_seed_switch_type,
    ko_set_system_path,
    ko_set_download_record_file_path,
    ko_vod_set_buffer_time,
    ko_vod_set_vod_buffer_size,
    ko_reporter_set_version,
    ko_reporter_new_install,
    ko_http_get,
    ko_http_post,
    ko_http_close,
    ko_extract_ed2k_url,
    ko_remove_tmp_file,
    settings_set_str_item,
    settings_set_int_item,
};

std::atomic<const em_engine_ops*> g_engine{nullptr};

}  // namespace

const em_engine_ops* em_engine(void) {
  const em_engine_ops* ops = g_engine.load(std::memory_order_acquire);
  return ops ? ops : &kRealEngine;
}

const em_engine_ops* em_real_engine(void) { return &kRealEngine; }

// Null brings the real engine back. The table is not copied and must outlive its use.
void em_set_engine(const em_engine_ops* ops) { g_engine.store(ops, std::memory_order_release); }
