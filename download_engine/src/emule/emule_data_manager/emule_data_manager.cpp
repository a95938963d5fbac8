// The eMule data manager. See emule_data_manager.h.
#include "emule/emule_data_manager/emule_data_manager.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/mempool.h"
#include "connect_manager/resource.h"
#include "data_manager/cid_checker.h"
#include "data_manager/data_buffer.h"
#include "data_manager/dm_task_hooks.h"
#include "data_manager/resume_file.h"
#include "interface/ob_fs.h"
#include "p2p_data_pipe/p2p_data_pipe.h"

namespace {

// 64 MiB, or 67,108,864 bytes. resume_file_matches checks it before it sizes its buffer, which
// also keeps the later narrowing of the length to u32 exact.
constexpr u64 kMaxResumeFile = 64ull << 20;
// Values of p2p_get_from that count_bytes tells apart: 2 and 3 go to the CDN counter alone, 7 is
// counted as peer and as cloud bytes, and the rest as peer bytes only.
constexpr u32 kCdnOriginA = 2;
constexpr u32 kCdnOriginB = 3;
constexpr u32 kCloudOrigin = 7;

// ---- the task seam ----

s32 default_running(download_task*) { return 1; }
void default_created(download_task*, s32, s32) {}
void default_failed(download_task*, s32) {}
void default_task_event(download_task*) {}
s32 default_deletes_files(download_task*) { return 0; }

// What applies until a task layer installs its own hooks: data is accepted as if the task were
// running, events go nowhere, and unfinished files are kept when the manager closes.
constexpr emule_dm_task_hooks kDefaultHooks = {default_running,    default_created,    default_failed,
                                               default_task_event, default_task_event, default_task_event,
                                               default_deletes_files};
emule_dm_task_hooks g_hooks = kDefaultHooks;
const emule_checker_io* g_checker_io = nullptr;

emule_data_manager* edm_of(void* p) { return static_cast<emule_data_manager*>(p); }
file_info* fi_of(emule_data_manager* edm) { return &edm->_file_info; }

// The name need not be terminated, so the check goes by length. A slash would lead out of the
// download directory, and an embedded zero byte would cut the path short once it is passed on as a
// C string.
bool name_is_usable(const char* name, u32 length) {
  if (name == nullptr || length == 0) return false;
  const std::string_view n(name, length);
  if (n.find('/') != std::string_view::npos || n.find('\0') != std::string_view::npos) return false;
  return n != "." && n != "..";
}

// The resume file belongs to this download: it names the unfinished file and the link's size.
bool resume_file_matches(const std::string& cfg, const std::string& bv_name, u64 size) {
  ob_file fd = OB_INVALID_FILE;
  if (ob_open_ex(cfg.c_str(), OB_OPEN_RDONLY, &fd) != SUCCESS) return false;
  u64 length = 0;
  std::vector<char> data;
  // The length is tested before anything is allocated, so an empty or oversized file is turned
  // away unread. A short read also counts as no match.
  bool ok = ob_filesize(fd, &length) == SUCCESS && length != 0 && length <= kMaxResumeFile;
  if (ok) {
    data.resize(length);
    u32 got = 0;
    ok = ob_read(fd, data.data(), static_cast<u32>(length), &got) == SUCCESS && got == length;
  }
  ob_close_ex(fd);
  resume_file_fields f;
  if (!ok || resume_file_parse(data.data(), static_cast<u32>(data.size()), &f, nullptr) != SUCCESS) return false;
  return f._file_size == size && f._name == bv_name && f._block_index_flag == 0;
}

// Names and size of the file record: the unfinished file is name + ".bv" in the directory.
int setup_file_record(emule_data_manager* edm, const std::string& name, const char* directory, u64 size) {
  // Needs _file_info unused or already released, since it starts with init_file_info. Whatever it
  // returns, the caller has to release the record with unit_file_info.
  file_info* fi = fi_of(edm);
  int ret = init_file_info(fi, edm);
  if (ret != SUCCESS) return ret;
  file_info_set_bcid_enable(fi, 0);
  ret = file_info_set_user_name(fi, name.c_str(), directory);
  if (ret == SUCCESS) ret = file_info_set_final_file_name(fi, (name + FILE_INFO_TMP_SUFFIX).c_str());
  if (ret == SUCCESS) ret = file_info_set_bv_flag(fi);
  if (ret == SUCCESS) ret = file_info_set_filesize(fi, size);
  return ret;
}

u32 part_count(const emule_data_manager* edm) { return emule_get_part_count(edm->_file_size); }

bool part_verified(emule_data_manager* edm, u32 part) { return bitmap_emule_at(&edm->_part_bitmap, part) == 1; }

// ---- the checker's owner ----

void on_check_result(void* owner, u32 part, s32 ok) { emule_notify_check_part_hash_result(edm_of(owner), part, ok); }
s32 is_verified(void* owner, u32 part) { return part_verified(edm_of(owner), part) ? 1 : 0; }
s32 is_received(void* owner, const range* r) { return file_info_range_is_recv(fi_of(edm_of(owner)), r); }
s32 is_checked(void* owner, const range* r) { return file_info_range_is_check(fi_of(edm_of(owner)), r); }

// The checker reaches the manager only through this table. The owner it passes back is the edm
// given to emule_create_part_checker.
constexpr emule_checker_owner_ops kCheckerOps = {on_check_result, is_verified, is_received, is_checked};

// Bits of the parts wholly inside the checked units (after a resume).
void mark_checked_parts(emule_data_manager* edm) {
  const range_list* checked = file_info_get_checked_range_list(fi_of(edm));
  for (const range_list_node* n = checked->_head_node; n != nullptr; n = n->_next_node) {
    u32 first = 0;
    u32 count = 0;
    // A checked range that covers only a piece of a part yields no index for it, so that part
    // keeps its bit at 0 and still has to be verified. The bitmap must have been sized before this
    // runs.
    emule_range_to_include_part_index(edm->_file_size, &n->_range, &first, &count);
    for (u32 p = first; p < first + count; ++p) bitmap_emule_set(&edm->_part_bitmap, p, 1);
  }
}

// Call it only when no temporary file is open, because a later close callback would find the
// record gone. The checker goes first, as it holds pointers to the manager and its file record;
// the block itself goes last, since the other members live inside it. No field of edm may be read
// afterwards.
void free_everything(emule_data_manager* edm) {
  emule_close_part_checker(&edm->_checker);
  unit_range_manager(&edm->_range_manager);
  unit_correct_manager(&edm->_correct_manager);
  bitmap_uninit(&edm->_part_bitmap);
  unit_file_info(fi_of(edm));
  range_list_clear(&edm->_priority_list);
  range_list_clear(&edm->_recved_list);
  range_list_clear(&edm->_needed_window);
  ob_free(edm);
}

// Builds the resume file's path from the file record, so it has to run before free_everything
// clears that record.
void delete_files(emule_data_manager* edm) {
  file_info* fi = fi_of(edm);
  const std::string cfg = std::string(fi->_file_path) + fi->_file_name + ".cfg";
  resume_file_remove_stray(cfg.c_str());
  file_info_delete_cfg_file(fi);
  file_info_delete_tmp_file(fi);
}

// Cloud bytes are a subset of the peer or server bytes, so adding up all five counters counts them
// twice. For example, 1000 bytes from a P2P resource with origin 7 add 1000 to the peer counter
// and 1000 to the cloud counter; with origin 2 they add 1000 to CDN only.
void count_bytes(emule_data_manager* edm, resource* res, u32 length) {
  u64* c = edm->_dl_bytes;
  switch (get_resource_type(res)) {
    case P2P_RESOURCE: {
      const u32 from = p2p_get_from(res);
      if (from == kCdnOriginA || from == kCdnOriginB) {
        c[EMULE_DL_CDN] += length;
      } else {
        c[EMULE_DL_PEER] += length;
        if (from == kCloudOrigin) c[EMULE_DL_CLOUD] += length;
      }
      break;
    }
    case HTTP_RESOURCE:
      c[EMULE_DL_SERVER] += length;
      if (dm_get_task_hooks()->http_resource_is_nubisk(res)) c[EMULE_DL_CLOUD] += length;
      break;
    case FTP_RESOURCE:
      c[EMULE_DL_SERVER] += length;
      break;
    case EMULE_RESOURCE_TYPE:
      c[EMULE_DL_EMULE] += length;
      break;
    default:
      break;
  }
}

// Reached from a good check result, and from part_failed_now for a part that was given up on. The
// run is widened by at most one verified neighbour on each side. With part 4 verified and part 6
// not, verifying part 5 gives first 4 and count 2; the unit shared by 5 and 6 waits until part 6
// is verified, when part 5 is the neighbour that brings it in.
void part_verified_now(emule_data_manager* edm, u32 part) {
  file_info* fi = fi_of(edm);
  bitmap_emule_set(&edm->_part_bitmap, part, 1);
  u32 first = part;
  u32 count = 1;
  if (part > 0 && part_verified(edm, part - 1)) {
    first = part - 1;
    ++count;
  }
  if (part + 1 < part_count(edm) && part_verified(edm, part + 1)) ++count;
  // A unit shared with a neighbour becomes checked only once both parts are verified.
  const range run = emule_part_to_include_range(edm->_file_size, first, count);
  // The run can be empty when a part has no unit wholly to itself and its neighbours are still
  // unverified; there is then nothing to mark.
  if (run._num != 0) file_info_add_check_done_range(fi, &run);
  range_manager_erase_range(&edm->_range_manager, &run, nullptr);
  // Every unit the part touches, shared ones included: the same range that part_failed_now
  // registers as an error block, so an earlier failure of this part is cleared by it.
  const range units = emule_part_index_to_range(edm->_file_size, part);
  correct_manager_erase_error_block(&edm->_correct_manager, &units);
  file_info_has_block_need_check(fi);
}

// Given up on a part that keeps failing: allowed for media files, up to a third of the file.
bool give_up_checking(emule_data_manager* edm, const range& units) {
  file_info* fi = fi_of(edm);
  if (!file_is_media_file(fi)) return false;
  const u32 total = compute_unit_num(edm->_file_size);
  // The limit is tried on a copy that already includes the new units, so a refusal leaves the
  // record's list as it was.
  range_list with;
  range_list_init(&with);
  range_list_cp_range_list(&fi->_no_need_check_range, &with);
  range_list_add_range(&with, &units, nullptr, nullptr);
  // With 900 units in the file and 240 given up, 60 more make 300 * 3 = 900, which is allowed; 61
  // more make 903, which is refused. The cast keeps the product from overflowing 32 bits.
  const bool allowed = static_cast<u64>(range_list_get_total_num(&with)) * 3 <= total;
  range_list_clear(&with);
  if (allowed) range_list_add_range(&fi->_no_need_check_range, &units, nullptr, nullptr);
  return allowed;
}

// Takes the part's units back out of the received state and puts them in the needed window, so the
// next emule_get_uncomplete_range offers them again. The correct manager then decides from the
// writers of the bad data whether to go on, to stop checking the part, or to fail the task.
void part_failed_now(emule_data_manager* edm, u32 part) {
  file_info* fi = fi_of(edm);
  const range units = emule_part_index_to_range(edm->_file_size, part);
  // A part given up on earlier is taken as it comes.
  if (range_list_is_include(&fi->_no_need_check_range, &units)) {
    part_verified_now(edm, part);
    return;
  }
  // A verified neighbour that shares a unit with the part gets that unit fetched again: it is
  // checked again once the unit is back, so the new bytes on its side are verified too.
  for (u32 n : {part - 1, part + 1}) {
    // For part 0, part - 1 wraps to 4294967295, which this bound rejects along with the index past
    // the last part.
    if (n >= part_count(edm) || !part_verified(edm, n)) continue;
    const range theirs = emule_part_index_to_range(edm->_file_size, n);
    if (range_is_overlap(&theirs, &units)) bitmap_emule_set(&edm->_part_bitmap, n, 0);
  }
  file_info_delete_range(fi, &units);
  // Both lists have to change together with the file record. Units left out of the needed window
  // would not be requested again, because _window_pos does not move back.
  range_list_delete_range(&edm->_recved_list, &units, nullptr, nullptr);
  range_list_add_range(&edm->_needed_window, &units, nullptr, nullptr);
  list writers;
  list_init(&writers);
  // Has to come before the range records are erased at the end, since they are what tells which
  // resources wrote these units.
  dm_blame_block_writers(&edm->_range_manager, fi, &units, &writers);
  const int answer = correct_manager_add_error_block(&edm->_correct_manager, &units, &writers);
  list_clear(&writers);
  if (answer == CORRECT_ORIGIN_ONLY) return;
  // When giving up is allowed, the units are now in _no_need_check_range but have already been
  // dropped. They are fetched once more, and if the check fails again the test at the top accepts
  // them.
  if (answer == CORRECT_GIVE_UP && !give_up_checking(edm, units)) {
    g_hooks.task_failed(edm->_task, EMULE_DM_CANNOT_CORRECT);
    return;
  }
  // The old writers are forgotten, so that the next failure is blamed on those who deliver the
  // units anew.
  range_manager_erase_range(&edm->_range_manager, &units, nullptr);
}

}  // namespace

// The hooks are shared by every manager. Each call starts again from the defaults, so a null
// member means the default and not the hook installed before; a null table restores all the
// defaults.
void emule_dm_set_task_hooks(const emule_dm_task_hooks* hooks) {
  g_hooks = kDefaultHooks;
  if (hooks == nullptr) return;
  if (hooks->is_task_running) g_hooks.is_task_running = hooks->is_task_running;
  if (hooks->file_created) g_hooks.file_created = hooks->file_created;
  if (hooks->task_failed) g_hooks.task_failed = hooks->task_failed;
  if (hooks->file_complete) g_hooks.file_complete = hooks->file_complete;
  if (hooks->task_succeeded) g_hooks.task_succeeded = hooks->task_succeeded;
  if (hooks->task_closed) g_hooks.task_closed = hooks->task_closed;
  if (hooks->deletes_files) g_hooks.deletes_files = hooks->deletes_files;
}

// Only the pointer is kept, so the table must stay valid. It is read when a manager is created, so
// install it before that.
void emule_dm_set_checker_io(const emule_checker_io* io) { g_checker_io = io; }

// ---- life ----

int emule_create_data_manager(emule_data_manager** out, const emule_dm_file* file, const char* directory,
                              download_task* task) {
  // Creation sets up the file record, looks on disk for a finished file or a pair to resume from,
  // and then sizes the part bitmap, creates the checker and offers it the link's hashes. *out is
  // null on any failure past this check, and is set only once everything has succeeded.
  if (out == nullptr || file == nullptr || directory == nullptr || directory[0] == '\0' ||
      file->_file_hash == nullptr || file->_file_size == 0) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  if (!name_is_usable(file->_name, file->_name_length)) return EMULE_ERR_LINK;
  const std::string name(file->_name, file->_name_length);
  const u64 size = file->_file_size;
  void* block = nullptr;
  int ret = ob_malloc(sizeof(emule_data_manager), &block);
  if (ret != SUCCESS) return ret;
  // Zeroing gives the flags, byte counters and _window_pos their starting values, and leaves the
  // checker's pointers null until it is created.
  std::memset(block, 0, sizeof(emule_data_manager));
  auto* edm = static_cast<emule_data_manager*>(block);
  range_list_init(&edm->_priority_list);
  range_list_init(&edm->_recved_list);
  range_list_init(&edm->_needed_window);
  bitmap_init(&edm->_part_bitmap);
  init_range_manager(&edm->_range_manager);
  init_correct_manager(&edm->_correct_manager);
  edm->_task = task;
  edm->_file_size = size;
  std::memcpy(edm->_file_hash, file->_file_hash, EMULE_HASH_SIZE);
  ret = setup_file_record(edm, name, directory, size);
  if (ret != SUCCESS) {
    unit_file_info(fi_of(edm));
    unit_range_manager(&edm->_range_manager);
    unit_correct_manager(&edm->_correct_manager);
    ob_free(edm);
    return ret;
  }
  file_info* fi = fi_of(edm);
  const std::string final_path = std::string(fi->_file_path) + name;
  const std::string bv_path = final_path + FILE_INFO_TMP_SUFFIX;
  const std::string cfg_path = bv_path + ".cfg";
  u64 present = 0;
  u32 modified = 0;
  // A file under the final name counts as complete only when its size equals the link's: with a
  // link of 5000 bytes, one of 4999 falls through to the resume test. No hash is computed here.
  if (ob_file_exist(final_path.c_str()) == 1 &&
      ob_get_file_size_and_modified_time(final_path.c_str(), &present, &modified) == SUCCESS && present == size) {
    edm->_is_complete = 1;
  } else if (ob_file_exist(bv_path.c_str()) == 1 && ob_file_exist(cfg_path.c_str()) == 1) {
    resume_file_remove_stray(cfg_path.c_str());
    // The comparison runs first, so that file_info_load_from_cfg_file, which may open the
    // unfinished file, sees only a resume file with the right name and size.
    const bool loaded = resume_file_matches(cfg_path, name + FILE_INFO_TMP_SUFFIX, size) &&
                        file_info_load_from_cfg_file(fi, cfg_path.c_str()) == 1;
    if (!loaded) {
      // Not this download's, or damaged: start afresh.
      unit_file_info(fi);
      ob_delete_file(cfg_path.c_str());
      ob_delete_file(bv_path.c_str());
      setup_file_record(edm, name, directory, size);
    } else {
      // The first window is cut right after the load, so units that the resume brought back are
      // left out of it. A fresh download gets its first window later, from
      // emule_get_uncomplete_range.
      range_list_cp_range_list(file_info_get_recved_range_list(fi), &edm->_recved_list);
      emule_date_manager_adjust_uncomplete_range(edm);
    }
  }
  ret = bitmap_init_with_bit_count(&edm->_part_bitmap, emule_get_part_hash_count(size));
  if (ret == SUCCESS) {
    // Depends on the sized bitmap and on the checked ranges from the resume, so it stands between
    // the two and the checker, which asks is_verified.
    mark_checked_parts(edm);
    // The record's results arrive only through these callbacks: the file result starts the
    // closing, and the close result renames the file and, for a closing manager, frees everything.
    file_info_register_callbacks(fi, emule_notify_file_create_result, emule_notify_file_close_result,
                                 emule_notify_file_block_check_result, emule_notify_file_result, nullptr);
    ret = emule_create_part_checker(&edm->_checker, edm, &kCheckerOps, g_checker_io, fi, size, edm->_file_hash);
  }
  if (ret == SUCCESS) ret = emule_set_part_hash(edm, file->_part_hash, file->_part_hash_len);
  if (ret == EMULE_PART_HASH_REFUSED) ret = SUCCESS;  // a later offer may be the right one
  if (ret == SUCCESS) ret = emule_set_aich_hash(edm, file->_aich_hash, file->_aich_hash_len);
  if (ret != SUCCESS) {
    if (file_info_has_tmp_file(fi)) {
      // The resume opened the file: free the record once it is closed.
      edm->_is_closing = 1;
      file_info_close_tmp_file(fi);
    } else {
      free_everything(edm);
    }
    return ret;
  }
  *out = edm;
  // Comes last because the results return through on_check_result, which needs the bitmap, the
  // lists and the checker in place. It lets parts that were received before the resume, but not
  // yet verified, be checked.
  emule_checker_init_check_range(&edm->_checker, file_info_get_recved_range_list(fi));
  return SUCCESS;
}

// With SUCCESS the manager is already freed and task_closed is not called. With
// EMULE_DM_CLOSE_DEFERRED it is freed when the file has closed, and task_closed then tells the
// task. In both cases the caller must not use edm again.
int emule_close_data_manager(emule_data_manager* edm) {
  if (edm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  file_info* fi = fi_of(edm);
  if (file_info_has_tmp_file(fi)) {
    // A close for the success may be under way already; its completion frees the record.
    const bool under_way = fi->_is_closing != 0 || fi->_close_posted != 0 || fi->_close_after_hash != 0;
    // Set before the flush and the close, so that results arriving meanwhile are ignored and
    // emule_write_data drops further data.
    edm->_is_closing = 1;
    if (!under_way) {
      // What is still in memory goes to the disk first, so that a resume keeps every part
      // verified so far (the file record drops the cache of a large file at its close).
      file_info_flush_data_to_file(fi, TRUE);
      // The close callback frees edm, so nothing after this call may read it.
      file_info_close_tmp_file(fi);
    }
    return EMULE_DM_CLOSE_DEFERRED;
  }
  // Files of a successful download are never removed here, whatever the hook would answer.
  if (!edm->_success && g_hooks.deletes_files(edm->_task)) delete_files(edm);
  free_everything(edm);
  return SUCCESS;
}

int emule_set_part_hash(emule_data_manager* edm, const u8* hashes, u32 length) {
  if (edm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // The answer can be EMULE_PART_HASH_REFUSED, which creation does not treat as a failure: the
  // download goes on and another set can be offered.
  return emule_checker_set_part_hash(&edm->_checker, hashes, length);
}

int emule_set_aich_hash(emule_data_manager* edm, const u8* hash, u32 length) {
  if (edm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return emule_checker_set_aich_hash(&edm->_checker, hash, length);
}

s32 emule_is_part_hash_valid(emule_data_manager* edm) {
  return edm != nullptr ? emule_checker_has_part_hash(&edm->_checker) : 0;
}

s32 emule_is_aich_hash_valid(emule_data_manager* edm) {
  return edm != nullptr && edm->_checker._aich_hash != nullptr ? 1 : 0;
}

// Both ids are copied and become valid together under one flag, which emule_get_gcid and
// emule_get_shub_cid test; neither can be set alone.
int emule_set_hub_info(emule_data_manager* edm, const u8* cid, const u8* gcid) {
  if (edm == nullptr || cid == nullptr || gcid == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::memcpy(edm->_cid, cid, EMULE_HUB_ID_SIZE);
  std::memcpy(edm->_gcid, gcid, EMULE_HUB_ID_SIZE);
  edm->_hub_info_valid = 1;
  return SUCCESS;
}

// Tells what creation found on the disk. A download that finishes later sets _success and leaves
// this at 0.
s32 emule_is_complete(emule_data_manager* edm) { return edm != nullptr ? static_cast<s32>(edm->_is_complete) : 0; }

s32 emule_part_is_verified(emule_data_manager* edm, u32 part) {
  return edm != nullptr && part_verified(edm, part) ? 1 : 0;
}

range_list* emule_get_recved_range_list(emule_data_manager* edm) {
  return edm != nullptr ? file_info_get_recved_range_list(fi_of(edm)) : nullptr;
}

// ---- data ----

int emule_write_data(emule_data_manager* edm, const range* r, char** buffer, u32 data_length, u32 buffer_length,
                     resource* res) {
  // Past this check the buffer is no longer the caller's: it is either kept by the file record or
  // freed here. The answer is SUCCESS even for data that is dropped, such as data that comes after
  // the task has stopped.
  if (buffer == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (edm == nullptr || r == nullptr || *buffer == nullptr || edm->_is_closing ||
      !g_hooks.is_task_running(edm->_task)) {
    if (*buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, buffer);
    return SUCCESS;
  }
  file_info* fi = fi_of(edm);
  // The units the record takes: a partial last unit counts only where the data ends the file.
  range taken{};
  pos_length_to_range2(&taken, get_data_pos_from_index(r->_index), data_length, edm->_file_size);
  const int ret = file_info_put_data(fi, r, buffer, data_length, buffer_length);
  if (ret != SUCCESS) {
    // Refused data is added to the overlap count and changes neither the window, the range records
    // nor the source counters.
    file_info_add_overloap_date(fi, data_length);
    // The file record may have taken the buffer before it failed, in which case the pointer is
    // null and must not be freed again.
    if (*buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, buffer);
    return SUCCESS;
  }
  range_list_delete_range(&edm->_needed_window, &taken, nullptr, nullptr);
  range_list_add_range(&edm->_recved_list, &taken, nullptr, nullptr);
  if (res != nullptr) {
    // The writer is recorded before the checker hears of the range: if the check of a part
    // completed by it fails, part_failed_now needs this record to find whom to blame.
    put_range_record(&edm->_range_manager, res, &taken);
    res->_new_units += taken._num;  // progress: the connect manager starts the resource's tries afresh
  }
  emule_checker_recv_range(&edm->_checker, &taken);
  if (res != nullptr) {
    file_info_handle_valid_data_report(fi, res, data_length);
    // Counts the bytes as delivered, which can be more than the units in taken when the data ends
    // inside a unit.
    count_bytes(edm, res, data_length);
  }
  return SUCCESS;
}

int emule_read_data(emule_data_manager* edm, range_data_buffer* buffer, pipe_read_data_callback callback,
                    void* user) {
  if (edm == nullptr) return -1;
  return file_info_read_data(fi_of(edm), buffer, callback, user);
}

// Cuts the next stretch of the file into the needed window. A file of two and a half windows gives
// two full ones and a half one; once _window_pos has reached the end, the call succeeds and adds
// nothing.
int emule_date_manager_adjust_uncomplete_range(emule_data_manager* edm) {
  if (edm == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (edm->_window_pos >= edm->_file_size) return SUCCESS;
  const u64 length = std::min<u64>(EMULE_WINDOW_BYTES, edm->_file_size - edm->_window_pos);
  range window{};
  pos_length_to_range(&window, edm->_window_pos, length, edm->_file_size);
  range_list fresh;
  range_list_init(&fresh);
  range_list_add_range(&fresh, &window, nullptr, nullptr);
  // Units received but still in memory are not asked for again either.
  range_list_delete_range_list(&fresh, file_info_get_recved_range_list(fi_of(edm)));
  // Added to what the window still holds, so failed parts waiting there are kept.
  range_list_add_range_list(&edm->_needed_window, &fresh);
  range_list_clear(&fresh);
  // Advances even if every unit of the stretch was already received. That is what lets the loop in
  // emule_get_uncomplete_range pass over finished stretches.
  edm->_window_pos += length;
  return SUCCESS;
}

int emule_set_dispatch_interface(emule_data_manager* edm, dispatcher_data_info* out) {
  // The table carries edm as a plain pointer that is handed to each function, so the dispatcher
  // must stop using it before the manager is freed.
  if (edm == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = dispatcher_data_info{[](void* p) { return emule_get_file_size(edm_of(p)); },
                              emule_is_only_using_origin_res,
                              emule_is_origin_resource,
                              emule_get_priority_range,
                              emule_get_uncomplete_range,
                              emule_get_error_range_block_list,
                              emule_is_vod_mod,
                              edm};
  return SUCCESS;
}

// ---- the dispatcher data interface ----

u64 emule_get_file_size(emule_data_manager* edm) { return edm != nullptr ? edm->_file_size : 0; }

s32 emule_is_only_using_origin_res(void*) { return 0; }

s32 emule_is_origin_resource(void*, resource*) { return 0; }

s32 emule_get_priority_range(void* p, range_list* out) {
  if (p == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  emule_data_manager* edm = edm_of(p);
  range_list_cp_range_list(&edm->_priority_list, out);
  // Received ranges are taken out of the caller's list only; _priority_list itself keeps them.
  range_list_delete_range_list(out, file_info_get_recved_range_list(fi_of(edm)));
  return 0;
}

s32 emule_get_uncomplete_range(void* p, range_list* out) {
  if (p == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  emule_data_manager* edm = edm_of(p);
  // A window whose ranges have all arrived gives way to the next one.
  while (edm->_needed_window._node_size == 0 && edm->_window_pos < edm->_file_size) {
    // Each turn moves _window_pos forward, so the loop ends at a window with something missing or
    // at the end of the file. An empty answer thus means that nothing is left to request for now;
    // a part that fails its check later fills the window again.
    emule_date_manager_adjust_uncomplete_range(edm);
  }
  return range_list_cp_range_list(&edm->_needed_window, out);
}

s32 emule_get_error_range_block_list(void* p, list** out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (p == nullptr) return SUCCESS;
  // The caller gets the correct manager's own list, not a copy, and a null pointer in place of an
  // empty list.
  list* blocks = &edm_of(p)->_correct_manager._error_block_list;
  if (list_size(blocks) != 0) *out = blocks;
  return SUCCESS;
}

s32 emule_is_vod_mod(void*) { return 0; }

// ---- getters ----

int emule_get_file_id(emule_data_manager* edm, u8* file_id) {
  if (edm == nullptr || file_id == nullptr) return -1;
  std::memcpy(file_id, edm->_file_hash, EMULE_HASH_SIZE);
  return SUCCESS;
}

s32 emule_get_shub_cid(emule_data_manager* edm, u8* cid) {
  // A null argument gives an error code and not 0, so callers have to compare the answer with 1;
  // emule_get_gcid answers 0 in the same case.
  if (edm == nullptr || cid == nullptr) return OB_ERR_BUFFER_TOO_SMALL;
  if (!edm->_hub_info_valid) return 0;
  std::memcpy(cid, edm->_cid, EMULE_HUB_ID_SIZE);
  return 1;
}

s32 emule_get_gcid(emule_data_manager* edm, u8* gcid) {
  if (edm == nullptr || gcid == nullptr || !edm->_hub_info_valid) return 0;
  std::memcpy(gcid, edm->_gcid, EMULE_HUB_ID_SIZE);
  return 1;
}

s32 emule_get_cid(emule_data_manager* edm, u8* cid) {
  if (edm == nullptr || cid == nullptr || edm->_file_size == 0) return 0;
  file_info* fi = fi_of(edm);
  // The three samples are read from the disk: only once they are written.
  range_list samples;
  range_list_init(&samples);
  compute_3part_range_list(edm->_file_size, &samples);
  const bool written = file_info_rangelist_is_write(fi, &samples) != 0;
  range_list_clear(&samples);
  s32 error = 0;
  // A failed read is answered like samples that are not written yet, with 0, and the error code is
  // dropped. The caller can ask again later.
  if (!written || !get_file_3_part_cid(fi, cid, &error)) return 0;
  file_info_set_cid(fi, cid);
  return 1;
}

s32 emule_get_calc_gcid(emule_data_manager*, u8*) { return 0; }

int emule_get_aich_hash(emule_data_manager* edm, u8** hash, u32* length) {
  // Points into the checker's own memory, so the caller must not free it or keep it past the
  // manager's life. Without a manager it gets null and length 0.
  if (hash != nullptr) *hash = edm != nullptr ? edm->_checker._aich_hash : nullptr;
  if (length != nullptr) *length = edm != nullptr ? edm->_checker._aich_hash_len : 0;
  return SUCCESS;
}

int emule_get_part_hash(emule_data_manager* edm, u8** hashes, u32* length) {
  if (hashes != nullptr) *hashes = edm != nullptr ? edm->_checker._part_hash : nullptr;
  if (length != nullptr) *length = edm != nullptr ? edm->_checker._part_hash_len : 0;
  return SUCCESS;
}

u32 emule_get_block_size(emule_data_manager* edm) {
  return edm != nullptr ? file_info_get_blocksize(fi_of(edm)) : 0;
}

s32 emule_get_bcids(emule_data_manager*, u32* count, u8** bcids) {
  if (count != nullptr) *count = 0;
  if (bcids != nullptr) *bcids = nullptr;
  return 0;
}

int emule_get_dl_bytes(emule_data_manager* edm, u64* server_bytes, u64* peer_bytes, u64* emule_bytes,
                       u64* cdn_bytes, u64* cloud_bytes) {
  // The order has to match the EMULE_DL_ indices that count_bytes writes with; otherwise the
  // counters reach the wrong outs.
  u64* const outs[EMULE_DL_COUNTERS] = {server_bytes, peer_bytes, emule_bytes, cdn_bytes, cloud_bytes};
  for (int i = 0; i < EMULE_DL_COUNTERS; ++i) {
    if (outs[i] != nullptr) *outs[i] = edm != nullptr ? edm->_dl_bytes[i] : 0;
  }
  return SUCCESS;
}

const u64* emule_get_report_para(emule_data_manager* edm) {
  // Static, so that the pointer returned for a null manager stays valid after the call.
  static constexpr u64 kNothing[EMULE_REPORT_PARA_COUNT] = {};
  return edm != nullptr ? file_info_get_report_para(fi_of(edm)) : kNothing;
}

download_task* emule_get_task_ptr(emule_data_manager* edm) { return edm != nullptr ? edm->_task : nullptr; }

// ---- the file record's callbacks ----

s32 emule_notify_file_create_result(void* owner, file_info*, s32 result) {
  emule_data_manager* edm = edm_of(owner);
  if (edm->_is_closing) return SUCCESS;
  if (result != SUCCESS) {
    // The 2 and the 1 below are the values of the task's _file_create_status: creation failed, and
    // created. A failure is reported twice, first as the file's state and then as the end of the
    // task.
    g_hooks.file_created(edm->_task, 2, result);
    g_hooks.task_failed(edm->_task, result);
    return SUCCESS;
  }
  g_hooks.file_created(edm->_task, 1, SUCCESS);
  return SUCCESS;
}

s32 emule_notify_file_close_result(void* owner, file_info* fi, s32) {
  emule_data_manager* edm = edm_of(owner);
  if (edm->_success) {
    // The rename comes first, and the resume file goes only once it has succeeded. After a failed
    // rename, both files are still there for creation to resume from.
    const int renamed = file_info_change_bv_name(fi);
    if (renamed == SUCCESS) {
      file_info_delete_cfg_file(fi);
      file_info_decide_finish_filename(fi);
      g_hooks.task_succeeded(edm->_task);
    } else {
      edm->_success = 0;  // the unfinished file and its resume file stay
      g_hooks.task_failed(edm->_task, renamed);
    }
  }
  if (!edm->_is_closing) return SUCCESS;
  // Read before free_everything, because edm is gone by the time task_closed is called.
  download_task* task = edm->_task;
  if (!edm->_success && g_hooks.deletes_files(task)) delete_files(edm);
  free_everything(edm);
  g_hooks.task_closed(task);
  return SUCCESS;
}

// Parts are judged by the part checker through on_check_result, so the record's own block results
// change nothing here.
s32 emule_notify_file_block_check_result(void*, file_info*, const range*, s32) { return SUCCESS; }

s32 emule_notify_file_result(void* owner, file_info* fi, s32 result) {
  emule_data_manager* edm = edm_of(owner);
  if (edm->_is_closing) return SUCCESS;
  if (result != SUCCESS) {
    g_hooks.task_failed(edm->_task, result);
    return SUCCESS;
  }
  g_hooks.file_complete(edm->_task);
  // Must be set before the close is asked for: the close callback reads it to tell a finished
  // download, which it renames, from an unfinished one.
  edm->_success = 1;
  file_info_close_tmp_file(fi);
  return SUCCESS;
}

void emule_notify_check_part_hash_result(emule_data_manager* edm, u32 part, s32 ok) {
  // A result that arrives after closing has begun is dropped, so that it neither requests units
  // again nor fails a task that is going away.
  if (edm == nullptr || edm->_is_closing) return;
  if (ok) {
    part_verified_now(edm, part);
  } else {
    part_failed_now(edm, part);
  }
}
