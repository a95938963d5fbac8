// The P2SP data manager (see data_manager.h).
#include "data_manager/data_manager.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/list.h"
#include "common/ob_string.h"
#include "common/url.h"
#include "connect_manager/resource.h"
#include "data_manager/cid_checker.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_receiver.h"
#include "data_manager/dm_pipe_table.h"
#include "data_manager/dm_task_hooks.h"
#include "data_manager/resume_file.h"
#include "interface/ob_fs.h"
#include "p2p_data_pipe/p2p_data_pipe.h"

namespace {

// The longest resume file path that is worked with. dm_open_old_file refuses a longer one, and
// dm_delete_tmp_file skips the stray removal for it but still deletes the resume file and the
// temporary file.
constexpr size_t kMaxCfgPath = 1016;
// The p2p_get_from value whose bytes dm_put_data adds to the nubisk counter as well as to the peer
// counter.
constexpr u32 kNubiskPeerOrigin = 7;

data_manager* dm_of(void* p) { return static_cast<data_manager*>(p); }
file_info* fi_of(data_manager* dm) { return &dm->_file_info; }

// True from dm_unit_data_manager on. From then dm_put_data drops whatever still arrives, and a
// finishing close leaves the status as it is.
bool stopped(const data_manager* dm) { return dm->_status_code == DM_STATUS_STOPPED; }

// 0 stands for a size that is not known yet, so callers must handle it apart from a real count.
u32 total_units(data_manager* dm) {
  const u64 size = file_info_get_filesize(fi_of(dm));
  return size == 0 ? 0 : compute_unit_num(size);
}

// Takes two lengths on purpose: buffer_length is the buffer's full size, which the pool needs to
// find its class, while counted is the number of data bytes added to the overlap statistics. The
// free clears the caller's pointer, so the buffer cannot be used again by mistake.
void free_as_overlap(data_manager* dm, char** buffer, u32 buffer_length, u32 counted) {
  if (buffer != nullptr && *buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, buffer);
  file_info_add_overloap_date(fi_of(dm), counted);
}

// The CID ranges of the current size; priority ranges while the CID is unknown.
void compute_cid_ranges(data_manager* dm, bool make_priority) {
  // The ranges depend on the file size, so those of an earlier size must go before the new ones
  // are computed.
  range_list_clear(&dm->_cid_range_list);
  compute_3part_range_list(file_info_get_filesize(fi_of(dm)), &dm->_cid_range_list);
  if (make_priority && !file_info_cid_is_valid(fi_of(dm))) {
    correct_manager_add_prority_range_list(&dm->_correct_manager, &dm->_cid_range_list);
  }
}

// Sets the flag that makes dm_put_data discard data of other resources, then tells the task, so
// that it can change its downloading to match. Nothing received so far is touched here; callers
// that distrust it clear it themselves.
void switch_to_origin(data_manager* dm) {
  dm->_only_use_origin = 1;
  dm_get_task_hooks()->pt_set_origin_download_mode(dm->_task, dm->_origin_res);
}

// Callback for dm_decide_filename, handed over in a file_name_source; owner is the data manager
// that was put there with it.
s32 task_excellent_name(void* owner, char* name) {
  data_manager* dm = dm_of(owner);
  return dm_get_task_hooks()->pt_get_excellent_filename(dm->_task, name);
}

// The units of the block that the resource delivered.
u32 units_from(range_manager* rm, resource* res, const range* block) {
  range_list from;
  range_list_init(&from);
  get_range_from_res(rm, res, &from);
  range_list only;
  range_list_init(&only);
  range_list_add_range(&only, block, nullptr, nullptr);
  range_list_adjust(&only, &from);
  // A resource without any recorded units yields 0 directly, so the result does not hang on how an
  // empty list cuts the block.
  const u32 units = from._node_size == 0 ? 0 : range_list_get_total_num(&only);
  range_list_clear(&only);
  range_list_clear(&from);
  return units;
}

// Keeps the origin's data alone: the received list becomes what the origin delivered, the
// written list what of it is on disk, the checked list is emptied, other buffers are freed.
void keep_only_origin_data(data_manager* dm) {
  file_info* fi = fi_of(dm);
  range_list origin_units;
  range_list_init(&origin_units);
  // Without an origin resource the list stays empty, and the copy below then leaves nothing marked
  // as received.
  if (dm->_origin_res != nullptr) get_range_from_res(&dm->_range_manager, dm->_origin_res, &origin_units);
  // Must come before file_info_asyn_all_recv_data, which cuts the written list down by this
  // received list.
  range_list_cp_range_list(&origin_units, &fi->_receiver._total_receive_range);
  // What the origin delivered may still sit in memory: the written list keeps only the units
  // that are both written and the origin's (file_info_asyn_all_recv_data intersects).
  file_info_asyn_all_recv_data(fi);
  range_list_clear(&origin_units);
  // While the size is unknown the range spans the largest unit count, so that no record escapes
  // the erase.
  const range whole{0, total_units(dm) != 0 ? total_units(dm) : 0xFFFFFFFFu};
  range_manager_erase_range(&dm->_range_manager, &whole, dm->_origin_res);
}

// Tells a read failure and a memory shortage apart from a real CID verdict, for which the caller
// supplies the status. The difference matters: DM_STATUS_NO_MEMORY_CID is tried again by
// dm_handle_extra_things, while the others end the download.
s32 status_of_cid_error(s32 error, s32 otherwise) {
  if (error == FILE_INFO_CID_READ_FAILED) return DM_STATUS_CID_READ_FAILED;
  if (error == FILE_INFO_CID_NO_MEMORY) return DM_STATUS_NO_MEMORY_CID;
  return otherwise;
}

// More than four characters are required because dm_open_old_file cuts the last four, the ".cfg",
// to get the data file's path: "a.cfg" has five and leaves "a", while ".cfg" alone would leave an
// empty path.
bool cfg_path_is_ok(const char* path) { return path != nullptr && std::strlen(path) > 4 && std::strlen(path) <= kMaxCfgPath; }

}  // namespace

// ---- module ----

int init_data_manager_module(void) {
  // Each step runs only if the ones before it succeeded, and the first error is what the caller
  // gets. A failure at any step runs the whole teardown, so the teardown functions must cope with
  // parts that were not set up.
  int ret = get_correct_manager_cfg_parameter();
  if (ret == SUCCESS) ret = init_range_data_buffer_slab();
  if (ret == SUCCESS) ret = init_error_block_slab();
  if (ret == SUCCESS) ret = dm_data_buffer_init();
  if (ret == SUCCESS) ret = file_info_adjust_max_read_length();
  if (ret == SUCCESS) ret = build_common_pipe_function_table();
  if (ret != SUCCESS) uninit_data_manager_module();
  return ret;
}

// Undoes the set-up in reverse order, so the buffer pool goes before the slabs that were created
// ahead of it.
int uninit_data_manager_module(void) {
  clear_common_pipe_function_table();
  dm_data_buffer_unint();
  destroy_error_block_slab();
  destroy_range_data_buffer_slab();
  return SUCCESS;
}

// ---- life ----

int dm_init_data_manager(data_manager* dm, download_task* task) {
  // The file info comes first because its set-up is the one step whose failure is passed on; on
  // failure the other fields are left untouched. It also receives dm as the owner, which the
  // callbacks registered next cast back to a data_manager.
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  int ret = init_file_info(fi_of(dm), dm);
  if (ret != SUCCESS) return ret;
  file_info_register_callbacks(fi_of(dm), dm_notify_file_create_result, dm_notify_file_close_result,
                               dm_notify_file_block_check_result, dm_notify_file_result, dm_get_buffer_list_from_cache);
  init_correct_manager(&dm->_correct_manager);
  init_range_manager(&dm->_range_manager);
  range_list_init(&dm->_cid_range_list);
  dm->_origin_res = nullptr;
  dm->_status_code = DM_STATUS_RUNNING;
  dm->_only_use_origin = 0;
  dm->_hub_answered = 0;
  dm->_is_finishing = 0;
  dm->_is_closing = 0;
  std::memset(dm->_file_suffix, 0, sizeof dm->_file_suffix);
  dm->_is_vod_mode = 0;
  std::memset(dm->_vod_state, 0, sizeof dm->_vod_state);
  dm->_server_dl_bytes = dm->_peer_dl_bytes = dm->_cdn_dl_bytes = dm->_nubisk_dl_bytes = 0;
  dm->_task = task;
  dm->_no_missing_count = 0;
  return SUCCESS;
}

// Starts the teardown but does not end it. The file closes first, and
// data_manager_notify_file_close_info then releases the file info and tells the task, so dm must
// stay alive until that closing event.
int dm_unit_data_manager(data_manager* dm) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  unit_correct_manager(&dm->_correct_manager);
  unit_range_manager(&dm->_range_manager);
  // Set up again as an empty manager because dm can still be called until the file is closed, for
  // example through dm_abandon_resource.
  init_range_manager(&dm->_range_manager);
  range_list_clear(&dm->_cid_range_list);
  dm->_only_use_origin = 1;
  dm->_hub_answered = 0;
  std::memset(dm->_file_suffix, 0, sizeof dm->_file_suffix);
  // The file info's own _is_closing flag is read here, not the one of dm that is set next. Either
  // flag means that a close is already running and its result is still to come.
  const bool close_under_way = dm->_is_finishing != 0 || fi_of(dm)->_is_closing != 0;
  // Both fields are set before a close is requested, because the close result handler reads them
  // to decide that this close ends the manager.
  dm->_is_closing = 1;
  dm->_status_code = DM_STATUS_STOPPED;
  // A second close is not requested when one is running: the result of the running one finds
  // _is_closing set and completes the teardown.
  if (!close_under_way) file_info_close_tmp_file(fi_of(dm));
  return SUCCESS;
}

int dm_set_file_info(data_manager* dm, const char* user_name, const char* directory, const char* origin_url,
                     const char* ref_url) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  int ret = file_info_set_user_name(fi_of(dm), user_name, directory);
  if (ret == SUCCESS) ret = file_info_set_origin_url(fi_of(dm), origin_url, ref_url);
  return ret;
}

int dm_set_origin_url_info(data_manager* dm, const char* origin_url, const char* ref_url) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return file_info_set_origin_url(fi_of(dm), origin_url, ref_url);
}

s32 dm_get_origin_url(data_manager* dm, char** out) { return dm != nullptr ? file_info_get_origin_url(fi_of(dm), out) : FALSE; }

s32 dm_get_origin_ref_url(data_manager* dm, char** out) {
  return dm != nullptr ? file_info_get_origin_ref_url(fi_of(dm), out) : FALSE;
}

// Resumes an earlier download if both the resume file and the data file exist and the resume file
// loads. Any other outcome answers DM_ERR_NO_OLD_FILE, which the caller can take as a fresh start.
int dm_open_old_file(data_manager* dm, const char* cfg_path) {
  if (dm == nullptr || !cfg_path_is_ok(cfg_path)) return DM_ERR_NO_OLD_FILE;
  // The data file has the resume file's path without ".cfg": "/d/movie.cfg" belongs to "/d/movie".
  const std::string tmp(cfg_path, std::strlen(cfg_path) - 4);
  // A save that a crash cut short leaves its ".tmp"; the resume file itself is whole.
  resume_file_remove_stray(cfg_path);
  // Without its resume file nobody can tell which units of the data file are valid, so the data
  // file is deleted.
  if (!ob_file_exist(cfg_path)) {
    if (ob_file_exist(tmp.c_str())) ob_delete_file(tmp.c_str());
    return DM_ERR_NO_OLD_FILE;
  }
  if (!ob_file_exist(tmp.c_str())) return DM_ERR_NO_OLD_FILE;
  // The loader answers 1 for success here, not SUCCESS.
  if (file_info_load_from_cfg_file(fi_of(dm), cfg_path) == 1) {
    // The size came with the resume file: the CID ranges follow it, or every CID part would
    // count as written and the CID be read from parts not yet on disk. They are not made
    // priority ranges: the download goes on from where it stood.
    if (file_info_get_filesize(fi_of(dm)) != 0) compute_cid_ranges(dm, false);
    return SUCCESS;
  }
  // A resume file that does not load makes the data file worthless too, so both go and the next
  // attempt starts clean of them.
  ob_delete_file(cfg_path);
  ob_delete_file(tmp.c_str());
  return DM_ERR_NO_OLD_FILE;
}

int dm_delete_tmp_file(data_manager* dm) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  file_info* fi = fi_of(dm);
  // Path and name are joined without a separator, so _file_path has to end with its slash.
  const std::string cfg = std::string(fi->_file_path) + fi->_file_name + ".cfg";
  if (cfg.size() <= kMaxCfgPath) resume_file_remove_stray(cfg.c_str());
  file_info_delete_cfg_file(fi);
  return file_info_delete_tmp_file(fi_of(dm));
}

// The origin is kept in two places that must agree: here for the comparisons in dm_put_data and
// the dispatcher interface, and in the correct manager for its handling of failed blocks.
int dm_set_origin_resource(data_manager* dm, resource* origin) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  dm->_origin_res = origin;
  return correct_manager_set_origin_res(&dm->_correct_manager, origin);
}

s32 dm_only_use_origin(data_manager* dm) { return dm != nullptr ? static_cast<s32>(dm->_only_use_origin) : FALSE; }

// Decides the name on the first call and returns that same name afterwards, since a name that is
// already set is not decided again. Answers 1 with the name, or 0 when there is none.
s32 dm_decide_and_get_file_name(data_manager* dm, char** name) {
  if (dm == nullptr) return 0;
  file_info* fi = fi_of(dm);
  if (fi->_file_name[0] == '\0') {
    const file_name_source source{task_excellent_name, dm, dm->_file_suffix};
    if (dm_decide_filename(fi, &source) != SUCCESS) return 0;
  }
  return file_info_get_file_name(fi, name) ? 1 : 0;
}

s32 dm_get_filnal_file_name(data_manager* dm, char** name) {
  return dm != nullptr ? file_info_get_file_name(fi_of(dm), name) : FALSE;
}

int dm_set_file_suffix(data_manager* dm, const char* suffix) {
  if (dm == nullptr || suffix == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Copies a fixed number of bytes whatever the text's length, so suffix must point to at least
  // DM_FILE_SUFFIX_SIZE readable bytes. The last byte is then overwritten with the terminator,
  // which cuts a longer suffix.
  std::memcpy(dm->_file_suffix, suffix, DM_FILE_SUFFIX_SIZE);
  dm->_file_suffix[DM_FILE_SUFFIX_SIZE - 1] = '\0';
  return SUCCESS;
}

const char* dm_get_file_suffix(data_manager* dm) { return dm != nullptr ? dm->_file_suffix : nullptr; }

// Answers 0 when no suffix is known, 1 for a binary file type and 2 for any other.
s32 dm_get_file_type(data_manager* dm) {
  if (dm == nullptr || dm->_file_suffix[0] == '\0') return 0;
  char text[DM_FILE_SUFFIX_SIZE + 1];
  // The type check is given the suffix with its dot, so "mp4" is looked up as ".mp4".
  std::snprintf(text, sizeof text, ".%.15s", dm->_file_suffix);
  return ob_is_binary_file(text, nullptr) ? 1 : 2;
}

// Handles three cases: a first size is stored and opens the file to splitting, the same size again
// changes nothing, and a different size discards all data and hashes and goes on with the origin
// alone.
int dm_set_file_size(data_manager* dm, u64 size) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (size == 0) return DM_ERR_BAD_FILE_SIZE;
  // A size that arrives after the download has ended, or while the file is closing, is ignored and
  // still answered with success.
  if (dm->_status_code != DM_STATUS_RUNNING || dm->_is_closing || dm->_is_finishing) return SUCCESS;
  file_info* fi = fi_of(dm);
  const u64 known = file_info_get_filesize(fi);
  if (known == 0) {
    // A very small first size is refused until the hub has answered; after that, any size other
    // than 0 is accepted.
    if (size < DM_SMALLEST_FIRST_SIZE && !dm->_hub_answered) return DM_ERR_FIRST_SIZE_TOO_SMALL;
    const int ret = file_info_set_filesize(fi, size);
    if (ret != SUCCESS) return ret;
    compute_cid_ranges(dm, true);
    // The file can be split between pipes now, not only at the next two-second cycle.
    dm_get_task_hooks()->dt_dispatch_soon(dm->_task);
    return SUCCESS;
  }
  if (known == size) return SUCCESS;
  // Such a drop from a large file to a tiny size is refused before anything is changed, so the
  // data received so far survives it.
  if (size < DM_SMALLEST_FIRST_SIZE && known > DM_LARGE_FILE_SIZE) return DM_ERR_SHRINK_TOO_SMALL;
  // The server changed its mind: nothing received so far can be trusted.
  int ret = file_info_set_filesize(fi, size);
  if (ret != SUCCESS) return ret;
  // The hashes, the received data, the failed blocks and the priority ranges all describe the file
  // of the old size. Keeping any of them would check the new data against the wrong file.
  file_info_invalid_bcid(fi);
  file_info_invalid_cid(fi);
  file_info_invalid_gcid(fi);
  file_info_clear_all_recv_data(fi);
  clear_error_block_list(&dm->_correct_manager);
  correct_manager_clear_prority_range_list(&dm->_correct_manager);
  switch_to_origin(dm);
  // The file on disk follows the new size, and the resume file is saved at once; otherwise a
  // restart would load the old size with the old ranges.
  if (file_info_has_tmp_file(fi)) {
    file_info_filesize_change(fi, size);
    file_info_save_to_cfg_file(fi);
  }
  // Has to follow the clearing of the priority ranges above, which would otherwise wipe the new
  // ones.
  compute_cid_ranges(dm, true);
  return SUCCESS;
}

u64 dm_get_file_size(data_manager* dm) { return dm != nullptr ? file_info_get_filesize(fi_of(dm)) : 0; }

u32 dm_get_block_size(data_manager* dm) {
  return dm != nullptr && file_info_get_filesize(fi_of(dm)) != 0 ? file_info_get_blocksize(fi_of(dm)) : 0;
}

u32 dm_get_file_percent(data_manager* dm) { return dm != nullptr ? file_info_get_file_percent(fi_of(dm)) : 0; }

u64 dm_get_download_data_size(data_manager* dm) { return dm != nullptr ? file_info_get_download_data_size(fi_of(dm)) : 0; }

u64 dm_get_writed_data_size(data_manager* dm) { return dm != nullptr ? file_info_get_writed_data_size(fi_of(dm)) : 0; }

// Hides the two memory shortages that dm_handle_extra_things will retry, so that the task does not
// take a passing shortage for the end of the download.
s32 dm_get_status_code(data_manager* dm) {
  if (dm == nullptr) return 0;
  if (dm->_status_code == DM_STATUS_NO_MEMORY_CHECK || dm->_status_code == DM_STATUS_NO_MEMORY_CID) return DM_STATUS_RUNNING;
  return dm->_status_code;
}

// Meant to be called repeatedly: it saves the resume file when due and retries work that had
// stopped for lack of memory.
int dm_handle_extra_things(data_manager* dm) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  file_info_save_cfg_when_due(fi_of(dm));
  if (dm->_status_code == DM_STATUS_NO_MEMORY_CID) {
    // Reset before the retry, because the retry may set the same status again and a later reset
    // would lose it.
    dm->_status_code = DM_STATUS_RUNNING;
    return data_manager_notify_success(dm);
  }
  if (dm->_status_code == DM_STATUS_NO_MEMORY_CHECK) {
    dm->_status_code = DM_STATUS_RUNNING;
    start_check_blocks(fi_of(dm));
  }
  return SUCCESS;
}

int dm_set_cid(data_manager* dm, const u8* cid) {
  return dm != nullptr && cid != nullptr ? file_info_set_cid(fi_of(dm), cid) : OB_ERR_INVALID_ARGUMENT;
}

int dm_set_gcid(data_manager* dm, const u8* gcid) {
  return dm != nullptr && gcid != nullptr ? file_info_set_gcid(fi_of(dm), gcid) : OB_ERR_INVALID_ARGUMENT;
}

int dm_set_hub_return_info(data_manager* dm, u32 hub_value, const u8* bcids, u32 bcid_num, u32 block_size, u64 size) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Set before the size is checked, since even a useless answer ends the waiting that makes
  // dm_set_file_size refuse small first sizes.
  dm->_hub_answered = 1;
  if (size == 0) return DM_ERR_BAD_FILE_SIZE;
  file_info* fi = fi_of(dm);
  const u64 known = file_info_get_filesize(fi);
  // The hub describes a file of another size, so its hashes cannot serve this one. Unlike a size
  // change in dm_set_file_size, the known size and the received data stay; the download just goes
  // on from the origin alone.
  if (known != 0 && known != size) {
    dm->_only_use_origin = 1;
    file_info_invalid_cid(fi);
    file_info_invalid_gcid(fi);
    switch_to_origin(dm);
    return DM_ERR_BAD_FILE_SIZE;
  }
  if (known == 0) {
    const int ret = file_info_set_filesize(fi, size);
    if (ret != SUCCESS) return ret;
    compute_cid_ranges(dm, false);
  }
  // Outside VOD mode the ranges queued to get the CID early lose their priority now that the hub
  // has answered with a usable size.
  if (!dm->_is_vod_mode) correct_manager_clear_prority_range_list(&dm->_correct_manager);
  const int ret = file_info_set_hub_return_info(fi, size, hub_value, bcids, bcid_num, block_size);
  if (ret == OB_ERR_NO_MEMORY) {
    // Unlike the other two memory statuses, this one is neither hidden by dm_get_status_code nor
    // retried by dm_handle_extra_things.
    dm->_status_code = DM_STATUS_NO_MEMORY_BCID;
    return OB_ERR_NO_MEMORY;
  }
  return ret;
}

int dm_set_hub_answered(data_manager* dm) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  dm->_hub_answered = 1;
  return SUCCESS;
}

int dm_shub_no_result(data_manager* dm) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  dm->_hub_answered = 1;
  // The hub knows no CID for this file, so it has to be computed from the data; its ranges are
  // therefore fetched first, if the size is known.
  if (file_info_get_filesize(fi_of(dm)) != 0) compute_cid_ranges(dm, true);
  return SUCCESS;
}

// Prefers the CID already held, and otherwise computes it from the file, which needs all of its
// ranges on disk. Answers 1 with the CID in out, or 0.
s32 dm_get_cid(data_manager* dm, u8* out) {
  if (dm == nullptr || out == nullptr) return 0;
  file_info* fi = fi_of(dm);
  if (file_info_get_shub_cid(fi, out)) return 1;
  // The size test has to come first: without a size the range list is empty, and an empty list
  // would count as written.
  if (file_info_get_filesize(fi) == 0 || !file_info_rangelist_is_write(fi, &dm->_cid_range_list)) return 0;
  s32 error = 0;
  // The error detail is dropped: here a failed read or a memory shortage just means that there is
  // no CID yet, and the status stays as it was.
  if (!get_file_3_part_cid(fi, out, &error)) return 0;
  file_info_set_cid(fi, out);
  return 1;
}

s32 dm_get_shub_gcid(data_manager* dm, u8* out) { return dm != nullptr ? file_info_get_shub_gcid(fi_of(dm), out) : 0; }

s32 dm_get_calc_gcid(data_manager* dm, u8* out) { return dm != nullptr ? get_file_gcid(fi_of(dm), out) : 0; }

s32 dm_bcid_is_valid(data_manager* dm) { return dm != nullptr ? file_info_bcid_valid(fi_of(dm)) : FALSE; }

s32 dm_get_bcids(data_manager* dm, u32* count, u8** bcids) {
  // Cleared up front so that an answer of 0 leaves no stale count or pointer with the caller.
  if (count != nullptr) *count = 0;
  if (bcids != nullptr) *bcids = nullptr;
  if (dm == nullptr) return 0;
  file_info* fi = fi_of(dm);
  // Block hashes are usable either when they are valid as a set or when every block has been
  // checked.
  if (!file_info_bcid_valid(fi) && !file_info_is_all_checked(fi)) return 0;
  if (count != nullptr) *count = file_info_get_bcid_num(fi);
  if (bcids != nullptr) *bcids = file_info_get_bcid_buffer(fi);
  return 1;
}

// ---- data ----

int dm_put_data(data_manager* dm, const range* r, char** buffer, u32 data_length, u32 buffer_length, resource* res) {
  if (dm == nullptr || r == nullptr || buffer == nullptr) return OB_ERR_INVALID_ARGUMENT;
  file_info* fi = fi_of(dm);
  // From here on the buffer is dealt with on every path: it is stored, or given back to the pool
  // and counted as overlap, even when an error is returned. The caller must not free it again.
  if (stopped(dm)) {
    free_as_overlap(dm, buffer, buffer_length, data_length);
    return SUCCESS;
  }
  range at = *r;
  u32 length = data_length;
  const u64 size = file_info_get_filesize(fi);
  const u32 u = get_data_unit_size();
  // Cuts data that does not fill its range down to whole units, except at the end of the file.
  // With 16384-byte units, 20000 bytes for units 10 and 11 become one unit of 16384 bytes in
  // mid-file, but stay whole if the file ends at 163840 + 20000 = 183840.
  if (size != 0 && static_cast<u64>(length) != static_cast<u64>(at._num) * u) {
    const u64 start = static_cast<u64>(at._index) * u;
    if (start + length < size) {
      at._num = length / u;
      length = at._num * u;
    }
    // Drops what is left with nothing, such as 10000 bytes in mid-file, which hold no whole unit,
    // and data that would run past the end of the file.
    if (length == 0 || at._index == 0xFFFFFFFFu || start + length > size) {
      free_as_overlap(dm, buffer, buffer_length, length);
      return SUCCESS;
    }
  }
  // The origin-only test is made on arrival too, because pipes of other resources may still
  // deliver after the switch.
  if ((dm->_only_use_origin && res != dm->_origin_res) || file_info_range_is_recv(fi, &at)) {
    free_as_overlap(dm, buffer, buffer_length, length);
    return SUCCESS;
  }
  // Data for a download without a temporary file yet needs the name settled first, since the file
  // is created under it.
  if (!file_info_has_tmp_file(fi)) {
    char* name = nullptr;
    dm_decide_and_get_file_name(dm, &name);
  }
  // Notes which resource delivered these units. If the block later fails its check,
  // dm_blame_block_writers finds the writers through this record.
  put_range_record(&dm->_range_manager, res, &at);
  const int ret = file_info_put_safe_data(fi, &at, buffer, length, buffer_length);
  if (ret != SUCCESS) {
    free_as_overlap(dm, buffer, buffer_length, length);
    return ret;
  }
  // Data without a resource is stored like any other but credited to nobody.
  if (res == nullptr) return SUCCESS;
  res->_new_units += at._num;  // progress: the connect manager starts the resource's tries afresh
  file_info_handle_valid_data_report(fi, res, data_length);
  const u32 kind = get_resource_type(res);
  if (kind == HTTP_RESOURCE || kind == FTP_RESOURCE) {
    dm->_server_dl_bytes += data_length;
    // The nubisk count is a part of the server or peer count, not a fourth source, so adding up
    // all four counters would count those bytes twice.
    if (kind == HTTP_RESOURCE && dm_get_task_hooks()->http_resource_is_nubisk(res)) dm->_nubisk_dl_bytes += data_length;
  } else if (kind == P2P_RESOURCE) {
    if (p2p_is_cdn_resource(res)) {
      dm->_cdn_dl_bytes += data_length;
    } else {
      dm->_peer_dl_bytes += data_length;
      if (p2p_get_from(res) == kNubiskPeerOrigin) dm->_nubisk_dl_bytes += data_length;
    }
  }
  return SUCCESS;
}

int dm_get_data_buffer(data_manager* dm, u32* length, char** buffer) {
  const int ret = dm_get_buffer_from_data_buffer(length, buffer);
  // A dry pool: the cached buffers go to the disk at once, unless buffers of the file are on
  // their way there already (their return wakes the pipes that wait for room; forcing every
  // failed take would break the writes into single units).
  if ((ret == OB_ERR_NO_MEMORY || ret == DATA_BUFFER_ALLOC_FULL) && dm != nullptr &&
      !file_info_data_on_the_way(fi_of(dm))) {
    file_info_flush_data_to_file(fi_of(dm), 1);
  }
  // The failure is returned even after a flush, since the buffers come back later; the pipe has to
  // wait for room and ask again.
  return ret;
}

int dm_free_data_buffer(data_manager* /*dm*/, char** buffer, u32 length) { return dm_free_buffer_to_data_buffer(length, buffer); }

int dm_asyn_read_data_buffer(data_manager* dm, range_data_buffer* buffer, pipe_read_data_callback callback, void* user) {
  // Without a temporary file there is nothing to read, and the callback is not called.
  if (dm == nullptr || !file_info_has_tmp_file(fi_of(dm))) return -1;
  return file_info_asyn_read_data_buffer(fi_of(dm), buffer, callback, user);
}

range_list* dm_get_checked_range_list(data_manager* dm) { return dm != nullptr ? file_info_get_checked_range_list(fi_of(dm)) : nullptr; }

int dm_notify_dispatch_data_finish(data_manager* dm, data_pipe* pipe) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return dm_get_task_hooks()->dt_dispatch_at_pipe(dm->_task, pipe);
}

// Subtracts the received units from the whole file: with 100 units and units 0 to 39 received, out
// holds units 40 to 99. While the size is unknown out is left as it was, so callers should pass in
// an initialised list.
int dm_get_uncomplete_range(data_manager* dm, range_list* out) {
  if (dm == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const u32 units = total_units(dm);
  if (units == 0) return SUCCESS;
  range_list_clear(out);
  const range whole{0, units};
  range_list_add_range(out, &whole, nullptr, nullptr);
  range_list_delete_range_list(out, file_info_get_recved_range_list(fi_of(dm)));
  if (out->_node_size == 0) ++dm->_no_missing_count;
  return SUCCESS;
}

// Fills out with the priority units still missing. The answer is 1 only on the call that finds
// them all received and clears the list; it is 0 while some are missing, and also when there were
// none, in which case out is not touched.
int dm_get_priority_range(data_manager* dm, range_list* out) {
  if (dm == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  range_list* priority = &dm->_correct_manager._prority_range_list;
  if (priority->_node_size == 0) return 0;
  range_list_cp_range_list(priority, out);
  range_list_delete_range_list(out, file_info_get_recved_range_list(fi_of(dm)));
  if (out->_node_size != 0) return 0;
  correct_manager_clear_prority_range_list(&dm->_correct_manager);
  return 1;
}

// Gives the dispatcher a table of functions together with dm, which it passes back as their first
// argument. The entries are filled by position, so their order must match the fields of
// dispatcher_data_info.
int dm_get_dispatcher_data_info(data_manager* dm, dispatcher_data_info* out) {
  if (dm == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = dispatcher_data_info{dm_ds_intereface_get_file_size,
                              dm_ds_intereface_is_only_using_origin_res,
                              dm_ds_intereface_is_origin_resource,
                              dm_ds_intereface_get_priority_range,
                              dm_ds_intereface_get_uncomplete_range,
                              dm_ds_intereface_get_error_range_block_list,
                              dm_ds_is_vod_mod,
                              dm};
  return SUCCESS;
}

// Removes the resource from both the error block records and the delivery records, so that a later
// block failure cannot blame it.
s32 dm_abandon_resource(void* owner, resource* res) {
  data_manager* dm = dm_of(owner);
  if (dm == nullptr) return 1;
  correct_manager_erase_abandon_res(&dm->_correct_manager, res);
  range_manager_erase_resource(&dm->_range_manager, res);
  return 1;
}

// Null outputs are skipped, so a caller can ask for just the counters it needs.
int dm_get_dl_bytes(data_manager* dm, u64* server_bytes, u64* peer_bytes, u64* cdn_bytes, u64* nubisk_bytes) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (server_bytes != nullptr) *server_bytes = dm->_server_dl_bytes;
  if (peer_bytes != nullptr) *peer_bytes = dm->_peer_dl_bytes;
  if (cdn_bytes != nullptr) *cdn_bytes = dm->_cdn_dl_bytes;
  if (nubisk_bytes != nullptr) *nubisk_bytes = dm->_nubisk_dl_bytes;
  return SUCCESS;
}

u64* dm_get_report_para(data_manager* dm) { return dm != nullptr ? file_info_get_report_para(fi_of(dm)) : nullptr; }

s32 dm_is_vod_mode(data_manager* dm) { return dm != nullptr ? static_cast<s32>(dm->_is_vod_mode) : 0; }

s32 dm_check_pomoro_lan_file_finished(data_manager* dm) {
  if (dm == nullptr) return 0;
  file_info* fi = fi_of(dm);
  // Files with a block index variant answer 1 without a look at the disk.
  if (fi->_block_index_variant != 0) return 1;
  std::string name = fi->_file_name;
  // Builds the path of the ".bv.cfg" file from the name without its temporary suffix and the
  // directory without trailing slashes: "/d/" and "a.mkv" give "/d/a.mkv.bv.cfg". The answer is 0
  // while that file exists and 1 once it does not.
  const size_t bv = name.find(FILE_INFO_TMP_SUFFIX);
  if (bv != std::string::npos) name.resize(bv);
  std::string dir = fi->_file_path;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  const std::string path = dir + "/" + name + ".bv.cfg";
  return ob_file_exist(path.c_str()) ? 0 : 1;
}

download_task* dm_get_task_ptr(data_manager* dm) { return dm != nullptr ? dm->_task : nullptr; }

// ---- the dispatcher data interface ----

u64 dm_ds_intereface_get_file_size(void* dm) { return dm_get_file_size(dm_of(dm)); }

s32 dm_ds_intereface_is_only_using_origin_res(void* dm) { return dm_only_use_origin(dm_of(dm)); }

s32 dm_ds_intereface_is_origin_resource(void* dm, resource* res) {
  // The test for a set origin keeps a null res from matching when there is no origin.
  return dm != nullptr && dm_of(dm)->_origin_res != nullptr && dm_of(dm)->_origin_res == res ? 1 : 0;
}

s32 dm_ds_intereface_get_priority_range(void* dm, range_list* out) { return dm_get_priority_range(dm_of(dm), out); }

s32 dm_ds_intereface_get_uncomplete_range(void* dm, range_list* out) { return dm_get_uncomplete_range(dm_of(dm), out); }

s32 dm_ds_intereface_get_error_range_block_list(void* dm, list** out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (dm == nullptr) return SUCCESS;
  list* blocks = &dm_of(dm)->_correct_manager._error_block_list;
  // Hands out the live list of the correct manager, not a copy, and leaves null when no block has
  // failed. The caller must not free it.
  if (list_size(blocks) != 0) *out = blocks;
  return SUCCESS;
}

s32 dm_ds_is_vod_mod(void* /*dm*/) { return 0; }

// ---- the file_info callbacks ----

namespace {

// A status that ends the download (success or a failure) reaches the task at once, so that its
// board does not wait for the next one-second refresh.
bool settled(s32 status) {
  return status != DM_STATUS_RUNNING && status != DM_STATUS_STOPPED &&
         status != DM_STATUS_NO_MEMORY_CHECK && status != DM_STATUS_NO_MEMORY_CID;
}
// Put on the stack before the status can change, it compares the status on leaving the function
// and so covers every return path. It reads dm in its destructor, so dm must outlive it.
struct settle_watch {
  data_manager* dm;
  s32 before;
  explicit settle_watch(data_manager* d) : dm(d), before(d->_status_code) {}
  ~settle_watch() {
    if (dm->_status_code != before && settled(dm->_status_code))
      dm_get_task_hooks()->pt_notify_status_settled(dm->_task);
  }
};

}  // namespace

// On failure the file layer's result itself becomes the status, and the task hears of the failed
// creation before the watch reports the settled status.
s32 dm_notify_file_create_result(void* owner, file_info* /*fi*/, s32 result) {
  data_manager* dm = dm_of(owner);
  settle_watch watch(dm);
  if (result == SUCCESS) {
    dm_get_task_hooks()->pt_notify_file_creating_result_event(dm->_task, 1);
    return SUCCESS;
  }
  dm_get_task_hooks()->pt_notify_file_creating_result_event(dm->_task, 0);
  dm->_status_code = result;
  return DM_ERR_CREATE_FAILED;
}

s32 dm_notify_file_close_result(void* owner, file_info* /*fi*/, s32 result) {
  data_manager* dm = dm_of(owner);
  // A close that ends a deletion frees the task in its closing event: nothing to tell then.
  if (dm->_is_closing) return data_manager_notify_file_close_info(dm, result);
  settle_watch watch(dm);
  return data_manager_notify_file_close_info(dm, result);
}

s32 dm_notify_file_block_check_result(void* owner, file_info* /*fi*/, const range* block, s32 ok) {
  data_manager* dm = dm_of(owner);
  // Once the manager is closing, the outcome of a check no longer matters, and neither blame nor
  // correction is started.
  if (dm->_is_closing || block == nullptr) return SUCCESS;
  settle_watch watch(dm);
  if (!ok) return dm_check_block_failure(dm, block);
  // A block that passed needs no correction any more, so its failure entry and the delivery
  // records kept for blaming are dropped.
  correct_manager_erase_error_block(&dm->_correct_manager, block);
  range_manager_erase_range(&dm->_range_manager, block, dm->_origin_res);
  return SUCCESS;
}

// Success here means that the data is complete, not that the download has succeeded: the hashes
// are still to be checked and the file closed and renamed.
s32 dm_notify_file_result(void* owner, file_info* /*fi*/, s32 result) {
  data_manager* dm = dm_of(owner);
  settle_watch watch(dm);
  if (result == SUCCESS) return data_manager_notify_success(dm);
  dm->_status_code = result;
  return SUCCESS;
}

s32 dm_get_buffer_list_from_cache(void* /*owner*/, file_info* /*fi*/, list* /*out*/) { return SUCCESS; }

// Leaves in writers the resources to hold responsible: all of them when several shared the block,
// the single one when it delivered the whole block, and none when a single one delivered just a
// part.
int dm_blame_block_writers(range_manager* rm, file_info* fi, const range* block, list* writers) {
  if (rm == nullptr || fi == nullptr || block == nullptr || writers == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const int ret = get_res_from_range(rm, block, writers);
  if (ret != SUCCESS) return ret;
  if (list_size(writers) == 1) {
    resource* only = static_cast<resource*>(list_begin(writers)->_data);
    // The report counts just the units this resource delivered: 5 units of a block make 5 * 16384
    // = 81920 bytes. It is made even if the resource then escapes the blame below.
    file_info_handle_err_data_report(fi, only, units_from(rm, only, block) * get_data_unit_size());
    // A writer that delivered only part of the block is not blamed.
    if (!range_is_all_from_res(rm, only, block)) list_clear(writers);
  }
  return SUCCESS;
}

// Gathers the writers of the failed block, lets the correct manager choose the remedy and carries
// it out. A change of status made here is reported by the settle_watch of
// dm_notify_file_block_check_result.
int dm_check_block_failure(data_manager* dm, const range* block) {
  file_info* fi = fi_of(dm);
  list writers;
  list_init(&writers);
  dm_blame_block_writers(&dm->_range_manager, fi, block, &writers);
  const int answer = correct_manager_add_error_block(&dm->_correct_manager, block, &writers);
  list_clear(&writers);
  switch (answer) {
    case CORRECT_ORIGIN_ONLY:
      file_info_invalid_bcid(fi);
      file_info_invalid_cid(fi);
      file_info_invalid_gcid(fi);
      // Must run before keep_only_origin_data, which rebuilds the received list from the delivery
      // records: with this block's records gone, even the origin's units of it count as missing
      // and are fetched again.
      if (!file_info_range_is_write(fi, block)) range_manager_erase_range(&dm->_range_manager, block, nullptr);
      keep_only_origin_data(dm);
      clear_error_block_list(&dm->_correct_manager);
      correct_manager_clear_prority_range_list(&dm->_correct_manager);
      switch_to_origin(dm);
      break;
    case CORRECT_GIVE_UP:
      // A block that cannot be corrected is accepted unchecked if the file info allows it;
      // otherwise the download ends with a failure.
      if (file_info_add_no_need_check_range(fi, block)) {
        range_manager_erase_range(&dm->_range_manager, block, nullptr);
      } else {
        dm->_status_code = DM_STATUS_CANNOT_CORRECT;
      }
      break;
    default:
      // The old writers are forgotten, so that if the block fails again the blame falls on those
      // who delivered it the next time.
      range_manager_erase_range(&dm->_range_manager, block, nullptr);
      break;
  }
  return SUCCESS;
}

int data_manager_notify_success(data_manager* dm) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  file_info* fi = fi_of(dm);
  // Each check stops the success at its first failure: the status tells the task why, and the
  // temporary file and its resume file stay for a later attempt.
  u8 id[RESUME_FILE_CID_LENGTH];
  s32 error = 0;
  // A known CID is compared with the file, and an unknown one is computed and stored. A memory
  // shortage in either case sets a status that makes dm_handle_extra_things call this function
  // again from the top.
  if (file_info_cid_is_valid(fi)) {
    if (!file_info_check_cid(fi, &error)) {
      dm->_status_code = status_of_cid_error(error, DM_STATUS_CID_MISMATCH);
      return SUCCESS;
    }
  } else if (get_file_3_part_cid(fi, id, &error)) {
    file_info_set_cid(fi, id);
  } else {
    dm->_status_code = status_of_cid_error(error, DM_STATUS_CID_NOT_COMPUTED);
    return SUCCESS;
  }
  // The GCID is treated the same way, but a failure here is final, as no status for a retry is
  // set.
  if (file_info_gcid_is_valid(fi)) {
    if (!file_info_check_gcid(fi)) {
      dm->_status_code = DM_STATUS_GCID_MISMATCH;
      return SUCCESS;
    }
  } else if (get_file_gcid(fi, id)) {
    file_info_set_gcid(fi, id);
  } else {
    dm->_status_code = DM_STATUS_GCID_NOT_COMPUTED;
    return SUCCESS;
  }
  // Read before _is_finishing is set below, which would otherwise make every first success look
  // like a close under way.
  const bool close_under_way = dm->_is_closing != 0 || dm->_is_finishing != 0;
  // Tells the close result handler to give the file its final name; the download does not count as
  // successful until that is done.
  dm->_is_finishing = 1;
  if (!close_under_way) file_info_close_tmp_file(fi);
  return SUCCESS;
}

int data_manager_notify_file_close_info(data_manager* dm, s32 result) {
  if (dm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  file_info* fi = fi_of(dm);
  // Finishing and closing are handled one after the other because both can be set: when the
  // manager is shut down during a finishing close, the file still gets its final name, and then
  // the teardown follows.
  if (dm->_is_finishing) {
    s32 finished = SUCCESS;
    // A file with a block index variant keeps both its name and its resume file, which is merely
    // closed.
    if (fi->_block_index_variant != 0) {
      file_info_close_cfg_file(fi);
    } else {
      // Only a file that took its final name loses its resume file.
      finished = file_info_change_bv_name(fi);
      // If the renaming fails, the resume file stays, and the failure becomes the status below.
      if (finished == SUCCESS) {
        file_info_delete_cfg_file(fi);
        file_info_decide_finish_filename(fi);
      }
    }
    dm->_is_finishing = 0;
    // A manager that was stopped in the meantime keeps its stopped status, whatever came of the
    // finishing.
    if (!stopped(dm)) {
      if (finished != SUCCESS) {
        dm->_status_code = finished;
      } else if (fi->_block_index_variant != 0) {
        fi->_complete_at_load = 1;
      } else {
        dm->_status_code = DM_STATUS_SUCCESS;
      }
    }
  }
  // The usual answer after a finishing close, where the manager lives on; it tells the file info
  // that no teardown took place.
  if (!dm->_is_closing) return DM_ERR_CLOSE_NOT_STOPPING;
  // The file info is released before the task is told, because the task may be freed inside that
  // event. Nothing of dm may be used after the hook returns.
  unit_file_info(fi);
  dm->_is_closing = 0;
  dm_get_task_hooks()->pt_notify_file_closing_result_event(dm->_task, result);
  return SUCCESS;
}
