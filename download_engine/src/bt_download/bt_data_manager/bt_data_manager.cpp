// The BitTorrent data manager (see bt_data_manager.h).
#include "bt_download/bt_data_manager/bt_data_manager.h"

#include <array>
#include <cstring>

#include "data_manager/data_buffer.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_info.h"

namespace {

// One table for the whole process, shared by all managers. The calls pass bdm->_task along, which
// is how the receiver tells the tasks apart. While the table is empty, hook() turns each notice
// into a plain SUCCESS.
bdm_task_hooks g_hooks{};

bt_data_manager* of(void* owner) { return static_cast<bt_data_manager*>(owner); }

// The manager between set-up and tear-down, else null (late notices of closing files).
bt_data_manager* live(void* owner) {
  // Reading _live means the manager's memory must still exist when a late callback arrives. The
  // test guards against a manager that has been torn down, not against one that has been freed.
  bt_data_manager* bdm = of(owner);
  return bdm != nullptr && bdm->_live != 0 ? bdm : nullptr;
}

// Calls a task hook if it is set. A null entry counts as SUCCESS, so callers need no test of their
// own and a partly filled table is acceptable. Arguments are passed by value, pointers included.
template <typename Fn, typename... Args>
s32 hook(Fn fn, Args... args) {
  return fn != nullptr ? fn(args...) : SUCCESS;
}

range_list* recv_list(bt_data_manager* bdm) { return &bdm->_range_download_info._recv_range_list; }
range_list* need_list(bt_data_manager* bdm) { return &bdm->_range_download_info._need_download_range_list; }

// Takes the address of the pointer and skips null, so error paths can call it whether or not
// somebody else has already taken the buffer and cleared the pointer.
void free_buffer(char** buffer, u32 length) {
  if (buffer != nullptr && *buffer != nullptr) dm_free_buffer_to_data_buffer(length, buffer);
}

// Two numberings are in use. A file range counts units from the start of its own file, while a
// padding range counts them across the whole task. The received and needed lists, the piece
// checker, the range manager and the correct manager all work on padding ranges, so whatever a
// file reports passes through here first.
int file_to_padding(bt_data_manager* bdm, u32 file_index, const range* file_range, range* padded) {
  return brs_file_range_to_padding_range(&bdm->_range_switch, file_index, file_range, padded);
}

// ---- the sub-file forwards (the piece checker's and the readers' reads) ----

bt_file_manager* files_of(void* dm) { return &of(dm)->_bt_file_manager; }

// These forwards go through of() and not live(), so dm must be a non-null manager whose memory
// still exists. The file index and range are in the file's own numbering and are passed on
// unchanged.
s32 fwd_is_range_can_read(void* dm, u32 f) { return bfm_range_is_can_read(files_of(dm), f); }
s32 fwd_is_cached(void* dm, u32 f, const range* r) { return bfm_range_is_cached(files_of(dm), f, r); }
int fwd_cache_data(void* dm, u32 f, const range* r, list* out) {
  return bfm_get_sub_file_cache_data(files_of(dm), f, r, out);
}
s32 fwd_is_on_disk(void* dm, u32 f, const range* r) { return bfm_range_is_write(files_of(dm), f, r); }
int fwd_read(void* dm, u32 f, range_data_buffer* node, pipe_read_data_callback callback, void* user) {
  return bfm_read_data_buffer(files_of(dm), f, node, callback, user);
}

// Answers 1 only when the whole range is marked as received; a partly received range gives 0, as
// does a manager that is not live.
s32 padding_range_is_resv(void* dm, const range* padded) {
  bt_data_manager* bdm = live(dm);
  return bdm != nullptr && range_list_is_include(recv_list(bdm), padded) ? 1 : 0;
}

// Declared ahead because the checker's table below needs their addresses, while their bodies
// depend on helpers that come later.
int notify_tmp_range_write_ok(void* dm, const range* padded);
int checker_notify_check_finished(void* dm, u32 piece, const range* covering, s32 result);

// Filled by position, so the order must match the struct. Several entries share a signature,
// fwd_is_cached and fwd_is_on_disk for example, and swapping those would still compile.
constexpr bt_checker_dm_ops kCheckerOps{fwd_is_cached,
                                        fwd_cache_data,
                                        fwd_is_on_disk,
                                        fwd_read,
                                        padding_range_is_resv,
                                        notify_tmp_range_write_ok,
                                        checker_notify_check_finished};

constexpr bt_reader_ops kReaderOps{fwd_is_range_can_read, fwd_is_cached, fwd_cache_data, fwd_is_on_disk, fwd_read};

// ---- received data ----

// Records a stored range (received, and delivered by res), hands it to its file and tells the
// piece checker when the file or the tmp file took it (tmp: the checker's put answer).
void store_range(bt_data_manager* bdm, u32 file_index, const range* padded, const range* file_range, char** buffer,
                 u32 data_length, u32 buffer_length, resource* res, int tmp) {
  // Marked as received before the put and taken back if the file refuses, so a callback that runs
  // during the put already sees the range as received and does not ask for it again.
  range_list_add_range(recv_list(bdm), padded, nullptr, nullptr);
  // The record of who delivered the range is what check_range_failure later uses to place blame.
  // Data without a resource leaves no record, so it can't be blamed on anyone.
  if (res != nullptr) put_range_record(&bdm->_range_manager, res, padded);
  const int stored =
      bfm_put_data(&bdm->_bt_file_manager, file_index, file_range, buffer, data_length, buffer_length, res);
  // On success the buffer belongs to the file manager; on refusal it is still ours and is freed
  // here. FILE_INFO_ALREADY_RECEIVED keeps the received mark because the file holds that data
  // already. Any other refusal removes the mark, so the range shows up as missing again in
  // bdm_get_uncomplete_range.
  if (stored != SUCCESS) {
    free_buffer(buffer, buffer_length);
    if (stored != FILE_INFO_ALREADY_RECEIVED) range_list_delete_range(recv_list(bdm), padded, nullptr, nullptr);
  }
  // Either copy is enough for a piece check. If the file refused but the tmp file took the data,
  // the checker is still told and the delivery record stays, since a failed check may need it. The
  // record is dropped only when neither place took the data and the file did not have it already.
  if (stored == SUCCESS || tmp == SUCCESS) {
    bt_checker_recv_range(&bdm->_piece_checker, padded);
  } else if (stored != FILE_INFO_ALREADY_RECEIVED) {
    range_manager_erase_range(&bdm->_range_manager, padded, nullptr);
  }
  // A check waiting for the disk or for a buffer is tried again with each unit that comes in:
  // the pipes take every buffer that a write frees, and a check left to its 3 s timer would
  // find the pool spent again and again.
  if (live(bdm) != nullptr && bt_checker_is_waiting(&bdm->_piece_checker) != 0) {
    bt_checker_on_timer(&bdm->_piece_checker);
  }
}

// ---- checks ----

// Gives writers the blame for a failed range, invalidates it where it was stored and asks for
// it again.
int check_range_failure(bt_data_manager* bdm, const range* r, bool from_checker) {
  // Collects the resources recorded for this range. With several writers the whole list goes to
  // the correct manager; with exactly one, the code below first makes sure that it delivered all
  // of the range.
  list writers;
  list_init(&writers);
  get_res_from_range(&bdm->_range_manager, r, &writers);
  if (list_size(&writers) == 1) {
    auto* only = static_cast<resource*>(list_begin(&writers)->_data);
    u32 file_index = 0;
    range file_range{};
    // Bad bytes are charged to the file's statistics only for failures that come from a file's own
    // block checks, and only when a single writer is known. The amount is a whole number of units,
    // even where the file's last unit is shorter.
    if (!from_checker &&
        brs_padding_range_to_sub_file_range(&bdm->_range_switch, r, &file_index, &file_range) == SUCCESS) {
      bfm_handle_err_data_report(&bdm->_bt_file_manager, file_index, only, r->_num * get_data_unit_size());
    }
    // A writer that delivered only part of the range is not blamed.
    if (!range_is_all_from_res(&bdm->_range_manager, only, r)) list_clear(&writers);
  }
  // The correct manager keeps the failure history and its answer decides what follows.
  // CORRECT_ORIGIN_ONLY ends here with a new task status: the received marks and writer records
  // stay as they are and nothing is requested again. CORRECT_GIVE_UP still goes through the loop
  // below, with an extra step for each file.
  const int code = correct_manager_add_error_block(&bdm->_correct_manager, r, &writers);
  list_clear(&writers);
  if (code == CORRECT_ORIGIN_ONLY) {
    bdm->_status_code = BDM_STATUS_ORIGIN_ONLY;
    return SUCCESS;
  }
  list parts;
  list_init(&parts);
  // A piece may straddle several files, so the failed range is split into one part per file and
  // each part is invalidated separately. A part that can't be translated into its file's numbering
  // is skipped without stopping the others.
  if (brs_get_padding_range_file_index_list(&bdm->_range_switch, r, &parts) == SUCCESS) {
    for (list_node* n = list_begin(&parts); n != list_end(&parts); n = n->_next) {
      const auto* part = static_cast<const sub_file_padding_range_info*>(n->_data);
      const range padded{part->_padding_range_index, part->_padding_range_num};
      const u32 f = part->_file_index;
      // Files with the hub's block hashes are judged by their block checks alone.
      if (from_checker && bfm_bcid_is_valid(&bdm->_bt_file_manager, f) != 0) continue;
      range file_range{};
      if (brs_padding_range_to_file_range(&bdm->_range_switch, f, &padded, &file_range) != SUCCESS) continue;
      // A file whose own block check failed raised the failure itself, so only a failure from the
      // piece checker has to be passed to the file for it to drop the data.
      if (from_checker) bfm_notify_delete_range_data(&bdm->_bt_file_manager, f, &file_range);
      // Removing the received mark is what makes the units missing again, since missing units are
      // worked out as needed minus received.
      range_list_delete_range(recv_list(bdm), &padded, nullptr, nullptr);
      // After giving up, the file is asked to accept the range without further checks. If it
      // answers 0, the file is marked as failed with BFM_ERR_TOO_MANY_CHECK_FAILURES.
      if (code == CORRECT_GIVE_UP && bfm_add_no_need_check_range(&bdm->_bt_file_manager, f, &file_range) == 0) {
        bfm_set_bt_sub_file_err_code(&bdm->_bt_file_manager, f, BFM_ERR_TOO_MANY_CHECK_FAILURES);
      }
      // Asked for again only where a selected file wants it (an unselected neighbour's units
      // of a straddling piece come back through the piece checker's tmp need list).
      if (bfm_get_sub_file(&bdm->_bt_file_manager, f) != nullptr) {
        range_list_add_range(need_list(bdm), &padded, nullptr, nullptr);
      }
    }
    brs_release_padding_range_file_index_list(&parts);
  }
  // The old delivery records go last, after blame has been settled. Left in place, they would mix
  // the earlier writers with those of the next attempt.
  range_manager_erase_range(&bdm->_range_manager, r, nullptr);
  return SUCCESS;
}

// Common end of both kinds of check. from_checker is true for a piece check and false for a file's
// block check. On success the error block and the delivery records are erased, because nobody
// needs blaming for good data; the received marks stay untouched.
int padding_range_check_finished(bt_data_manager* bdm, const range* r, bool ok, bool from_checker) {
  if (!ok) return check_range_failure(bdm, r, from_checker);
  correct_manager_erase_error_block(&bdm->_correct_manager, r);
  return range_manager_erase_range(&bdm->_range_manager, r, nullptr);
}

int checker_notify_check_finished(void* dm, u32 piece, const range* covering, s32 result) {
  bt_data_manager* bdm = live(dm);
  if (bdm == nullptr || covering == nullptr) return SUCCESS;
  // The old bit is read before it is overwritten, so the task hears of a piece only when its bit
  // goes from 0 to 1. A repeated success is not announced twice, and a failure clears the bit, so
  // a later success is announced again.
  const int before = bitmap_at(&bdm->_piece_bitmap, piece);
  bitmap_set(&bdm->_piece_bitmap, piece, result != 0 ? 1 : 0);
  padding_range_check_finished(bdm, covering, result != 0, true);
  if (before == 0 && result != 0) hook(g_hooks.notify_have_piece, bdm->_task, piece);
  return SUCCESS;
}

// ---- the tmp copy ----

void start_read_tmp_file_range(bt_data_manager* bdm);

// Second half of the copy loop: start_read_tmp_file_range reads one unit from the tmp file, this
// puts it into its own file and then starts the next read. The loop ends when the list is empty,
// no buffer is to be had or a read fails.
void read_tmp_file_call_back(void* user, range_data_buffer* node, s32 result, u32 read_length) {
  bt_data_manager* bdm = live(user);
  // The read outlived the manager's set-up, so only the buffer is released. The lists have been
  // cleared by then and must not be filled again.
  if (bdm == nullptr) {
    free_buffer(&node->_data_ptr, node->_buffer_length);
    return;
  }
  // Cleared before any return below; otherwise a failed read would block the copying for good. The
  // range is copied out as a local value because the node is reused for the next unit.
  bdm->_tmp_copy_busy = 0;
  const range unit = node->_range;
  // The unit stays in _tmp_copy_list, which is why bdm_on_time can try it again. No new read is
  // started from here, so a persistent failure costs one attempt per tick and not an endless loop.
  if (result != SUCCESS || read_length == 0) {
    // Tried again on the next tick; until then the unit is not counted as received.
    range_list_delete_range(recv_list(bdm), &unit, nullptr, nullptr);
    free_buffer(&node->_data_ptr, node->_buffer_length);
    return;
  }
  range_list_delete_range(&bdm->_tmp_copy_list, &unit, nullptr, nullptr);
  u32 file_index = 0;
  range file_range{};
  if (brs_padding_range_to_sub_file_range(&bdm->_range_switch, &unit, &file_index, &file_range) == SUCCESS) {
    u64 size = 0;
    brs_get_file_size(&bdm->_range_switch, file_index, &size);
    const u64 at = get_data_pos_from_index(file_range._index);
    // The last unit of a file may be short. If a unit were 16 KB and the file 40 KB, unit 2 would
    // start at 32 KB with 8 KB left, so 8 KB are stored. A start at or beyond the end gives 0
    // instead of wrapping below zero.
    const u64 left = size > at ? size - at : 0;
    const u32 length = static_cast<u32>(left < get_data_unit_size() ? left : get_data_unit_size());
    // A refusal leaves the buffer here (freed below). Once the file holds the unit it counts as
    // received again (a failed read took the mark away).
    const int stored = bfm_put_data(&bdm->_bt_file_manager, file_index, &file_range, &node->_data_ptr, length,
                                    node->_buffer_length, nullptr);
    if (stored == SUCCESS || stored == FILE_INFO_ALREADY_RECEIVED) {
      range_list_add_range(recv_list(bdm), &unit, nullptr, nullptr);
    }
    bt_checker_recv_range(&bdm->_piece_checker, &unit);
  }
  free_buffer(&node->_data_ptr, node->_buffer_length);
  start_read_tmp_file_range(bdm);
}

// Starts copying the first unit of _tmp_copy_list. Only one read runs at a time, because the
// manager owns a single _tmp_copy_node and a second read would overwrite it. Every early return
// leaves the list alone, so a later call picks up the same unit.
void start_read_tmp_file_range(bt_data_manager* bdm) {
  if (bdm->_tmp_copy_busy != 0 || bdm->_tmp_copy_list._head_node == nullptr) return;
  u32 length = get_data_unit_size();
  char* buffer = nullptr;
  if (dm_get_buffer_from_data_buffer(&length, &buffer) != SUCCESS || buffer == nullptr) return;
  // The allocator may change the length it was asked for. A buffer of another size is handed back
  // with the length it really has, not the one requested.
  if (length != get_data_unit_size()) {
    dm_free_buffer_to_data_buffer(length, &buffer);
    return;
  }
  range_data_buffer* node = &bdm->_tmp_copy_node;
  // The list may hold long ranges, but one buffer holds one unit, so only the first unit is read.
  // The callback removes just that unit: a range of units 5 to 8 becomes 6 to 8 after the first
  // copy.
  node->_range = range{bdm->_tmp_copy_list._head_node->_range._index, 1};
  node->_data_length = 0;
  node->_buffer_length = length;
  node->_data_ptr = buffer;
  // If the read can't be started, no callback will release the buffer, so it is freed here.
  if (bt_checker_read_tmp_file(&bdm->_piece_checker, node, read_tmp_file_call_back, bdm) != SUCCESS) {
    free_buffer(&node->_data_ptr, length);
    return;
  }
  // Set only once the read is under way, so a failed start doesn't block the next try. This relies
  // on the callback running after the call has returned, since the callback is what clears the
  // flag.
  bdm->_tmp_copy_busy = 1;
}

int notify_tmp_range_write_ok(void* dm, const range* padded) {
  bt_data_manager* bdm = live(dm);
  if (bdm == nullptr || padded == nullptr) return SUCCESS;
  // Only units that the files don't yet count as received are queued. Ranges tied to an error
  // block are left out too, so suspect data isn't copied from the tmp file into a file.
  if (range_list_is_include(recv_list(bdm), padded) != 0) return SUCCESS;
  if (correct_manager_is_relate_error_block(&bdm->_correct_manager, padded) != 0) return SUCCESS;
  // Queued only; the read starts with the next tick or when a running copy finishes. The units are
  // not marked as received here: the read callback does that once the file has taken them.
  return range_list_add_range(&bdm->_tmp_copy_list, padded, nullptr, nullptr);
}

// ---- what the sub-file manager tells ----

int notify_add_file_range(void* owner, u32 file_index, const range* file_range) {
  bt_data_manager* bdm = live(owner);
  range padded{};
  if (bdm == nullptr || file_to_padding(bdm, file_index, file_range, &padded) != SUCCESS) return SUCCESS;
  // The pipes are told after the list has grown, so a task that recalculates their ranges inside
  // the hook already sees the new units.
  const int ret = range_list_add_range(need_list(bdm), &padded, nullptr, nullptr);
  hook(g_hooks.update_pipe_can_download_range, bdm->_task);
  return ret;
}

int notify_delete_file_range(void* owner, u32 file_index, const range* file_range) {
  bt_data_manager* bdm = live(owner);
  range padded{};
  if (bdm == nullptr || file_to_padding(bdm, file_index, file_range, &padded) != SUCCESS) return SUCCESS;
  return range_list_delete_range(need_list(bdm), &padded, nullptr, nullptr);
}

// Brings the shared lists in line with a file that starts. Data the file already holds is marked
// as received and offered to the checker, and data that only the tmp file holds is queued for
// copying.
int notify_start_file(void* owner, u32 file_index, range_list* received) {
  bt_data_manager* bdm = live(owner);
  if (bdm == nullptr) return SUCCESS;
  // The file is registered first, so that the ranges reported below reach a checker that already
  // knows it has to check this file.
  bt_checker_add_need_check_file(&bdm->_piece_checker, file_index);
  if (received != nullptr) {
    for (range_list_node* n = received->_head_node; n != nullptr; n = n->_next_node) {
      range padded{};
      if (file_to_padding(bdm, file_index, &n->_range, &padded) != SUCCESS) continue;
      range_list_add_range(recv_list(bdm), &padded, nullptr, nullptr);
      bt_checker_recv_range(&bdm->_piece_checker, &padded);
    }
  }
  range whole{};
  // An empty file has no units and thus nothing to find in the tmp file. For the others, the tmp
  // file's valid ranges are cut down to this file's units, so that neighbours' units are not
  // queued for files that may not be running.
  if (brs_get_padding_range_from_file_index(&bdm->_range_switch, file_index, &whole) == SUCCESS && whole._num != 0) {
    range_list valid;
    range_list_init(&valid);
    bt_checker_get_tmp_file_valid_range(&bdm->_piece_checker, &valid);
    range_list file_list;
    range_list_init(&file_list);
    range_list_add_range(&file_list, &whole, nullptr, nullptr);
    get_range_list_overlap_list(&valid, &file_list, &valid);
    range_list_add_range_list(&bdm->_tmp_copy_list, &valid);
    // Marked as received before they are copied, so the dispatcher doesn't download what the tmp
    // file can supply. A failed read takes the mark away again.
    range_list_add_range_list(recv_list(bdm), &valid);
    range_list_clear(&file_list);
    range_list_clear(&valid);
  }
  start_read_tmp_file_range(bdm);
  return SUCCESS;
}

int notify_stop_file(void* owner, u32 file_index) {
  bt_data_manager* bdm = live(owner);
  if (bdm == nullptr) return SUCCESS;
  // Received units that no file needs are forgotten, so they count as missing if a file asks for
  // them later. With units 0 to 9 received and 5 to 20 needed, 5 to 9 remain. The stopping file's
  // own units are then removed from both lists.
  get_range_list_overlap_list(recv_list(bdm), need_list(bdm), recv_list(bdm));
  range whole{};
  if (brs_get_padding_range_from_file_index(&bdm->_range_switch, file_index, &whole) == SUCCESS) {
    range_list_delete_range(need_list(bdm), &whole, nullptr, nullptr);
    range_list_delete_range(recv_list(bdm), &whole, nullptr, nullptr);
    bt_checker_erase_need_check_range(&bdm->_piece_checker, &whole);
  }
  u32 first = 0;
  u32 last = 0;
  if (brs_get_inner_piece_range_from_file_index(&bdm->_range_switch, file_index, &first, &last) == SUCCESS) {
    // Clears the bits of the file's inner pieces only. check_if_download_success uses the wider
    // piece range, so the bits of pieces outside the inner range keep their state here.
    for (u32 piece = first; piece <= last; ++piece) bitmap_set(&bdm->_piece_bitmap, piece, 0);
  }
  // Static storage keeps the pointer valid after this function returns, in case the hook holds on
  // to it.
  static constexpr std::array<u32, BT_REPORT_PARA_COUNT> kZeroRecord{};
  hook(g_hooks.report_stop_file, bdm->_task, file_index, kZeroRecord.data(), 0u);
  return SUCCESS;
}

int query_hub_for_single_file(void* owner, u32 file_index) {
  bt_data_manager* bdm = live(owner);
  return bdm != nullptr ? hook(g_hooks.query_hub_for_single_file, bdm->_task, file_index) : SUCCESS;
}

int notify_sub_file_range_check_finished(void* owner, u32 file_index, const range* file_range, s32 ok) {
  bt_data_manager* bdm = live(owner);
  range padded{};
  if (bdm == nullptr || file_to_padding(bdm, file_index, file_range, &padded) != SUCCESS) return SUCCESS;
  // Passing false marks this as a block check, so a failure is charged to the file's statistics
  // and the file isn't told to delete its own range.
  return padding_range_check_finished(bdm, &padded, ok != 0, false);
}

int check_if_download_success(void* owner, u32 file_index) {
  bt_data_manager* bdm = live(owner);
  if (bdm == nullptr) return SUCCESS;
  u32 first = 0;
  u32 last = 0;
  if (brs_get_piece_range_from_file_index(&bdm->_range_switch, file_index, &first, &last) != SUCCESS) {
    return SUCCESS;
  }
  // All pieces touching the file must have passed, including those shared with neighbours. Once
  // they have, the file's error code is set to 0; until then nothing changes.
  if (bitmap_range_is_all_set(&bdm->_piece_bitmap, first, last) == 0) return SUCCESS;
  return bfm_set_bt_sub_file_err_code(&bdm->_bt_file_manager, file_index, 0);
}

int notify_task_download_success(void* owner) {
  if (bt_data_manager* bdm = live(owner)) bdm->_status_code = BDM_STATUS_SUCCESS;
  return SUCCESS;
}

int notify_download_failed(void* owner, s32 code) {
  if (bt_data_manager* bdm = live(owner)) bdm->_status_code = static_cast<u32>(code);
  return SUCCESS;
}

int notify_report_task_success(void* owner) {
  bt_data_manager* bdm = live(owner);
  return bdm != nullptr ? hook(g_hooks.notify_report_task_success, bdm->_task) : SUCCESS;
}

int notify_del_tmp_file(void* owner) {
  bt_data_manager* bdm = live(owner);
  return bdm != nullptr ? bt_checker_del_tmp_file(&bdm->_piece_checker) : SUCCESS;
}

int report_single_file(void* owner, u32 file_index, s32 success) {
  bt_data_manager* bdm = live(owner);
  return bdm != nullptr ? hook(g_hooks.report_single_file, bdm->_task, file_index, success) : SUCCESS;
}

// Tear-down is over: the readers go (without their completions) and the task may free itself.
int notify_task_stop_success(void* owner) {
  // Uses of() and not live(), because this notice may arrive after bdm_uninit_struct has cleared
  // _live, and live() would swallow it. The readers are released before the hook, since the
  // manager may no longer exist once the hook has run.
  bt_data_manager* bdm = of(owner);
  if (bdm == nullptr) return SUCCESS;
  bprm_uninit_list(&bdm->_pipe_readers);
  return hook(g_hooks.notify_file_closing_result_event, bdm->_task);
}

// Filled by position like the other tables. The add and delete entries have the same type, so the
// compiler would not notice if they were swapped.
constexpr bfm_data_manager_ops kFileOps{
    notify_add_file_range,      notify_delete_file_range,     notify_start_file,
    notify_stop_file,           query_hub_for_single_file,    notify_sub_file_range_check_finished,
    check_if_download_success,  notify_task_download_success, notify_download_failed,
    notify_report_task_success, notify_del_tmp_file,          report_single_file,
    notify_task_stop_success};

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

// The table is copied, so the caller's struct may go away afterwards. Null resets every hook to
// empty.
void bdm_set_task_hooks(const bdm_task_hooks* hooks) { g_hooks = hooks != nullptr ? *hooks : bdm_task_hooks{}; }

// Starts the lower modules in order and installs the callback tables last, once everything they
// lead to is ready. Any failure runs the full bdm_uninit_module, so the uninit calls must cope
// with modules that never started.
int bdm_init_module(void) {
  int ret = brs_init_module();
  if (ret == SUCCESS) ret = init_file_info_slabs();
  if (ret == SUCCESS) ret = bfm_init_module();
  if (ret != SUCCESS) {
    bdm_uninit_module();
    return ret;
  }
  bfm_set_data_manager_ops(&kFileOps);
  bt_checker_set_dm_ops(&kCheckerOps);
  bpr_set_reader_ops(&kReaderOps);
  return SUCCESS;
}

int bdm_uninit_module(void) {
  // The callback tables are withdrawn before the modules are shut down, and the modules then go in
  // the reverse of their start order.
  bpr_set_reader_ops(nullptr);
  bt_checker_set_dm_ops(nullptr);
  bfm_set_data_manager_ops(nullptr);
  bfm_uninit_module();
  uninit_file_info_slabs();
  brs_uninit_module();
  return SUCCESS;
}

int bdm_init_struct(bt_data_manager* bdm, download_task* task, torrent_parser* torrent, const u32* selected,
                    u32 selected_count, const char* data_path, u32 data_path_len) {
  if (bdm == nullptr || torrent == nullptr || data_path == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Also sets _live to 0, so callbacks that arrive during the early steps are ignored. The struct
  // must not hold a running manager, as its lists and buffers would be lost here.
  std::memset(bdm, 0, sizeof(*bdm));
  bdm->_task = task;
  bdm->_torrent = torrent;
  // 0 is a valid file index, so "no file" needs its own value after the memset.
  bdm->_vod_file_index = -1;
  range_list_init(&bdm->_tmp_copy_list);
  range_list_init(recv_list(bdm));
  range_list_init(need_list(bdm));
  int ret = bitmap_init_with_bit_count(&bdm->_piece_bitmap, tp_get_piece_num(torrent));
  // A plain return is enough here: the lists are still empty and nothing else has been set up.
  // Later failures have more to undo.
  if (ret != SUCCESS) return ret;
  bdm->_status_code = BDM_STATUS_RUNNING;

  u8* info_hash = nullptr;
  tp_get_file_info_hash(torrent, &info_hash);
  // Forty hex digits for the 20 hash bytes, four characters for ".tmp" and the closing zero make
  // 45. A byte 0xA7 becomes "A7". Without a hash, all the digits are '0'.
  char tmp_name[45] = {};
  for (u32 i = 0; i < 20; ++i) {
    const u8 b = info_hash != nullptr ? info_hash[i] : 0;
    tmp_name[2 * i] = kHex[b >> 4];
    tmp_name[2 * i + 1] = kHex[b & 0x0F];
  }
  std::memcpy(tmp_name + 40, ".tmp", 5);

  u8* hashes = nullptr;
  u32 hash_length = 0;
  tp_get_piece_hash(torrent, &hashes, &hash_length);
  ret = brs_init_struct(&bdm->_range_switch, torrent, selected, selected_count);
  if (ret != SUCCESS) {
    bitmap_uninit(&bdm->_piece_bitmap);
    return ret;
  }
  init_correct_manager(&bdm->_correct_manager);
  init_range_manager(&bdm->_range_manager);

  // The tmp file lies beside the files: in the torrent's directory when it has one.
  ret = SUCCESS;
  // The path must be shorter than BFM_DATA_PATH_ROOM. As the directory buffer is twice that size,
  // the path and the added slash fit without another test.
  if (data_path_len >= BFM_DATA_PATH_ROOM) ret = FILE_INFO_TOO_LONG;
  char directory[BFM_DATA_PATH_ROOM * 2] = {};
  if (ret == SUCCESS) {
    std::memcpy(directory, data_path, data_path_len);
    u32 at = data_path_len;
    // The test for an empty path comes first so that directory[at - 1] is never read at index -1.
    if (at == 0 || directory[at - 1] != '/') directory[at++] = '/';
    char* title = nullptr;
    if (tp_has_dir(torrent) != 0 && tp_get_seed_title_name(torrent, &title) == SUCCESS && title != nullptr) {
      const size_t n = std::strlen(title);
      // Leaves room for the title, its slash and the closing zero, which comes from the zeroed
      // array. A title that doesn't fit fails the set-up; a torrent without a directory or title
      // just uses the data path.
      if (at + n + 1 < sizeof(directory)) {
        std::memcpy(directory + at, title, n);
        at += static_cast<u32>(n);
        directory[at++] = '/';
      } else {
        ret = FILE_INFO_TOO_LONG;
      }
    }
  }
  if (ret == SUCCESS) {
    ret =
        bt_init_piece_checker(&bdm->_piece_checker, bdm, &bdm->_range_switch, hashes, hash_length, directory, tmp_name);
  }
  if (ret == SUCCESS) {
    bdm->_live = 1;  // the sub-file manager may call in from here on
    ret = bfm_init_struct(&bdm->_bt_file_manager, bdm, torrent, selected, selected_count, data_path, data_path_len);
    if (ret != SUCCESS) {
      bdm->_live = 0;
      // The checker was set up just before and is not part of the common clean-up below, so it has
      // to be undone here.
      bt_uninit_piece_checker(&bdm->_piece_checker);
    }
  }
  if (ret == SUCCESS) ret = bprm_init_list(&bdm->_pipe_readers, bdm, &bdm->_range_switch);
  if (ret != SUCCESS) {
    unit_range_manager(&bdm->_range_manager);
    unit_correct_manager(&bdm->_correct_manager);
    range_list_clear(recv_list(bdm));
    range_list_clear(need_list(bdm));
    range_list_clear(&bdm->_tmp_copy_list);
    brs_uninit_struct(&bdm->_range_switch);
    bitmap_uninit(&bdm->_piece_bitmap);
    bdm->_status_code = 0;
    return ret;
  }
  return SUCCESS;
}

int bdm_uninit_struct(bt_data_manager* bdm) {
  // A second tear-down, or one after a failed start that left _live at 0, is refused here instead
  // of releasing the members twice.
  if (bdm == nullptr || bdm->_live == 0) return OB_ERR_INVALID_ARGUMENT;
  bdm->_status_code = BDM_STATUS_STOPPED;
  // The files stop first, while the lists and the switch they report into still stand.
  bfm_uninit_struct(&bdm->_bt_file_manager);
  bdm->_live = 0;
  // From here on live() answers null, so late notices do no harm to the lists being cleared. The
  // pipe readers are left standing: they are released in notify_task_stop_success, once the files
  // have finished closing.
  bt_uninit_piece_checker(&bdm->_piece_checker);
  range_list_clear(recv_list(bdm));
  range_list_clear(need_list(bdm));
  unit_range_manager(&bdm->_range_manager);
  unit_correct_manager(&bdm->_correct_manager);
  brs_uninit_struct(&bdm->_range_switch);
  range_list_clear(&bdm->_tmp_copy_list);
  bdm->_tmp_copy_busy = 0;
  bitmap_uninit(&bdm->_piece_bitmap);
  return SUCCESS;
}

int bdm_on_time(bt_data_manager* bdm) {
  if (bdm == nullptr || bdm->_live == 0) return SUCCESS;
  bfm_handle_file_err_code(&bdm->_bt_file_manager);
  // Tested again because handling the error codes may have led to the manager being torn down, and
  // the calls below need its lists.
  if (bdm->_live == 0) return SUCCESS;
  start_read_tmp_file_range(bdm);
  // Dispatching comes after the file errors have been handled and a waiting tmp copy has had its
  // chance to go on.
  return bfm_dispatch_common_file(&bdm->_bt_file_manager);
}

u32 bdm_get_status_code(bt_data_manager* bdm) { return bdm != nullptr ? bdm->_status_code : 0; }

// ---- the dispatcher data interface ----

int bdm_get_dispatcher_data_info(bt_data_manager* bdm, dispatcher_data_info* out) {
  // The table carries the manager itself as its last member, which comes back as the owner
  // argument of each function. It is a plain set of pointers, so it must not be used after the
  // manager's memory is gone.
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = dispatcher_data_info{bdm_dispatcher_get_file_size, bdm_is_only_using_origin_res,
                              bdm_is_origin_resource,       bdm_get_priority_range,
                              bdm_get_uncomplete_range,     bdm_get_error_range_block_list,
                              bdm_dispatcher_ds_is_vod_mod, bdm};
  return SUCCESS;
}

u64 bdm_dispatcher_get_file_size(void* bdm) { return bdm_get_file_size(of(bdm)); }

s32 bdm_is_only_using_origin_res(void* /*bdm*/) { return 0; }

s32 bdm_is_origin_resource(void* /*bdm*/, resource* /*res*/) { return 0; }

s32 bdm_get_priority_range(void* owner, range_list* out) {
  bt_data_manager* bdm = live(owner);
  if (bdm == nullptr || out == nullptr) return SUCCESS;
  range_list* priority = &bdm->_correct_manager._prority_range_list;
  if (priority->_head_node == nullptr) return SUCCESS;
  // The caller gets a copy without the units already received; the correct manager's own list
  // isn't trimmed. Only when nothing is left is that list cleared, and 1 is returned to signal
  // that the priority work is done.
  range_list_cp_range_list(priority, out);
  range_list_delete_range_list(out, recv_list(bdm));
  if (out->_head_node != nullptr) return SUCCESS;
  correct_manager_clear_prority_range_list(&bdm->_correct_manager);
  return 1;
}

s32 bdm_get_uncomplete_range(void* owner, range_list* out) {
  bt_data_manager* bdm = live(owner);
  if (bdm == nullptr || out == nullptr || bdm->_range_switch._total_size == 0) return SUCCESS;
  // Received units stay in the needed list, so what is missing is always the difference. With 0 to
  // 9 needed and 0 to 3 received, 4 to 9 is handed out.
  range_list_cp_range_list(need_list(bdm), out);
  int ret = range_list_delete_range_list(out, recv_list(bdm));
  bool moved_on = false;
  // When nothing is missing, a large file may open its next stretch. An answer of 1 means the
  // needed list may have changed, so the difference is worked out again from the start.
  if (out->_head_node == nullptr && bfm_update_big_file_downloading_range(&bdm->_bt_file_manager) == 1) {
    range_list_cp_range_list(need_list(bdm), out);
    ret = range_list_delete_range_list(out, recv_list(bdm));
    moved_on = true;
  }
  range_list tmp_need;
  range_list_init(&tmp_need);
  bt_checker_get_need_download_range(&bdm->_piece_checker, &tmp_need);
  // The tmp file's needs are added last, after the subtraction, so they are handed out even where
  // the received list covers them. They also don't stop a large file from moving on, as they are
  // not in the list when it is tested for being empty.
  range_list_add_range_list(out, &tmp_need);
  range_list_clear(&tmp_need);
  // 1 tells the dispatcher that a new chunk came out: it shares it among its pipes at once
  // rather than leaving it to the one pipe that asked until its next cycle.
  return ret == SUCCESS && moved_on ? 1 : ret;
}

s32 bdm_get_error_range_block_list(void* owner, list** out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  bt_data_manager* bdm = live(owner);
  // Hands out the correct manager's own list, not a copy. The caller must not free it, and it
  // changes with later check results. An empty list is reported as null.
  if (bdm != nullptr && list_size(&bdm->_correct_manager._error_block_list) != 0) {
    *out = &bdm->_correct_manager._error_block_list;
  }
  return SUCCESS;
}

s32 bdm_dispatcher_ds_is_vod_mod(void* owner) { return bdm_is_vod_mode(of(owner)); }

// ---- the pipe function tables' targets ----

int bdm_get_data_buffer(bt_data_manager* bdm, char** buffer, u32* length) {
  // When the pool is spent, the files are asked to flush so that buffers come free. The error is
  // still returned, so the caller gets no buffer this time and has to ask again later.
  const int ret = dm_get_buffer_from_data_buffer(length, buffer);
  if ((ret == OB_ERR_NO_MEMORY || ret == DATA_BUFFER_ALLOC_FULL) && live(bdm) != nullptr) {
    bfm_notify_flush_data(&bdm->_bt_file_manager);
  }
  return ret;
}

int bdm_free_data_buffer(bt_data_manager* /*bdm*/, char** buffer, u32 length) {
  return dm_free_buffer_to_data_buffer(length, buffer);
}

int bdm_bt_pipe_put_data(bt_data_manager* bdm, const range* r, char** buffer, u32 data_length, u32 buffer_length,
                         resource* res) {
  u32 file_index = 0;
  range file_range{};
  // The pipe gives up its buffer whatever happens. Data that can't be placed is freed and still
  // answered with SUCCESS, so the pipe must neither reuse the buffer nor take SUCCESS as proof
  // that the data was stored.
  if (live(bdm) == nullptr || r == nullptr || buffer == nullptr || *buffer == nullptr ||
      brs_padding_range_to_sub_file_range(&bdm->_range_switch, r, &file_index, &file_range) != SUCCESS) {
    free_buffer(buffer, buffer_length);
    return SUCCESS;
  }
  // The checker goes first, while the buffer is certain to be here; store_range then gives it to
  // the file or frees it. Its answer is passed on, as it decides whether a refused file still
  // leads to a piece check.
  const int tmp = bt_checker_put_data(&bdm->_piece_checker, r, *buffer, data_length, buffer_length);
  store_range(bdm, file_index, r, &file_range, buffer, data_length, buffer_length, res, tmp);
  return SUCCESS;
}

// Same path as bdm_bt_pipe_put_data, but the range arrives in the file's own numbering and is
// translated to a padding range for the checker and the lists. The buffer is taken over here as
// well, on every path.
int bdm_speedup_pipe_put_data(bt_data_manager* bdm, u32 file_index, const range* r, char** buffer, u32 data_length,
                              u32 buffer_length, resource* res) {
  range padded{};
  u64 size = 0;
  if (live(bdm) == nullptr || r == nullptr || buffer == nullptr || *buffer == nullptr ||
      file_to_padding(bdm, file_index, r, &padded) != SUCCESS) {
    free_buffer(buffer, buffer_length);
    return SUCCESS;
  }
  const int ret = brs_get_file_size(&bdm->_range_switch, file_index, &size);
  if (ret != SUCCESS) {
    free_buffer(buffer, buffer_length);
    return ret;
  }
  // Whole units, or data that ends at the file's end.
  const u64 unit = get_data_unit_size();
  // With a unit of 16 bytes and a file of 40, 8 bytes at unit 2 are not whole, but 32 + 8 reaches
  // the end, so they are kept. The same 8 bytes at unit 1 end at 24 and are dropped, because the
  // unit would be marked as received with a gap in it. The 64-bit sums keep large files from
  // overflowing.
  const bool whole = static_cast<u64>(data_length) == static_cast<u64>(r->_num) * unit;
  const bool to_end = static_cast<u64>(r->_index) * unit + data_length == size;
  if (r->_num == 0 || (!whole && !to_end)) {
    free_buffer(buffer, buffer_length);
    return SUCCESS;
  }
  const int tmp = bt_checker_put_data(&bdm->_piece_checker, &padded, *buffer, data_length, buffer_length);
  store_range(bdm, file_index, &padded, r, buffer, data_length, buffer_length, res, tmp);
  return SUCCESS;
}

int bdm_asyn_read_data_buffer(bt_data_manager* bdm, range_data_buffer* buffer, pipe_read_data_callback callback,
                              void* user_data, u32 file_index) {
  // With -1 the callback is never called, so the caller keeps its buffer and must not wait for a
  // completion.
  if (live(bdm) == nullptr) return -1;
  return bfm_read_data_buffer(&bdm->_bt_file_manager, file_index, buffer, callback, user_data);
}

int bdm_notify_dispatch_data_finish(bt_data_manager* bdm, data_pipe* pipe) {
  if (live(bdm) != nullptr) hook(g_hooks.dispatch_at_pipe, bdm->_task, pipe);
  return SUCCESS;
}

u64 bdm_get_file_size(bt_data_manager* bdm) { return live(bdm) != nullptr ? bdm->_range_switch._total_size : 0; }

u64 bdm_get_sub_file_size(bt_data_manager* bdm, u32 file_index) {
  u64 size = 0;
  if (live(bdm) != nullptr) brs_get_file_size(&bdm->_range_switch, file_index, &size);
  return size;
}

int bdm_set_sub_file_size(bt_data_manager* bdm, u32 file_index, u64 size) {
  // Sizes are fixed by the torrent, so a size learned elsewhere is only compared and never stored.
  // Without a live manager the known size is 0, and any other value is refused.
  if (size != bdm_get_sub_file_size(bdm, file_index)) return DM_ERR_BAD_FILE_SIZE;
  return SUCCESS;
}

s32 bdm_get_sub_file_type(bt_data_manager* bdm, u32 file_index) {
  return live(bdm) != nullptr ? bfm_get_sub_file_type(&bdm->_bt_file_manager, file_index) : 0;
}

range_list* bdm_get_check_range_list(bt_data_manager* bdm, u32 file_index) {
  return live(bdm) != nullptr ? bfm_get_checked_range_list(&bdm->_bt_file_manager, file_index) : nullptr;
}

// ---- connect manager and peer-wire pipes ----

bt_range_switch* bdm_get_range_switch(bt_data_manager* bdm) {
  return live(bdm) != nullptr ? &bdm->_range_switch : nullptr;
}

s32 bdm_can_abandon_resource(void* owner, resource* res) {
  bt_data_manager* bdm = live(owner);
  if (bdm != nullptr && res != nullptr) {
    // Both managers keep pointers to resources, in the error blocks and in the delivery records.
    // They are removed before the caller is allowed to drop the resource, or a later failed check
    // would blame one that no longer exists.
    correct_manager_erase_abandon_res(&bdm->_correct_manager, res);
    range_manager_erase_resource(&bdm->_range_manager, res);
  }
  return 1;
}

s32 bdm_range_is_in_need_range(bt_data_manager* bdm, const range* r) {
  // Tests for relevance and not for full inclusion, unlike the tests on the received list.
  // Received units still count as needed here, because the needed list is not reduced when data
  // arrives.
  return live(bdm) != nullptr && range_list_is_relevant(need_list(bdm), r) != 0 ? 1 : 0;
}

u32 bdm_get_total_piece_num(bt_data_manager* bdm) {
  return live(bdm) != nullptr ? brs_get_piece_num(&bdm->_range_switch) : 0;
}

u32 bdm_get_piece_size(bt_data_manager* bdm) {
  return live(bdm) != nullptr ? brs_get_piece_size(&bdm->_range_switch) : 0;
}

bitmap* bdm_get_complete_bitmap(bt_data_manager* bdm) { return live(bdm) != nullptr ? &bdm->_piece_bitmap : nullptr; }

const u8* bdm_get_info_hash(bt_data_manager* bdm) {
  // Needs only the torrent and not a live manager, so it still answers after tear-down as long as
  // the torrent exists. The pointer is the one the torrent hands out; the caller must not free it.
  if (bdm == nullptr || bdm->_torrent == nullptr) return nullptr;
  u8* info_hash = nullptr;
  tp_get_file_info_hash(bdm->_torrent, &info_hash);
  return info_hash;
}

s32 bdm_is_piece_ok(bt_data_manager* bdm, u32 piece) {
  return live(bdm) != nullptr && bitmap_at(&bdm->_piece_bitmap, piece) == 1 ? 1 : 0;
}

int bdm_bt_pipe_read_data_buffer(bt_data_manager* bdm, bt_range* r, char* buffer, u32 length,
                                 bt_pipe_read_callback callback, void* pipe) {
  if (live(bdm) == nullptr) return -1;
  return bpr_read_block(&bdm->_pipe_readers, r, buffer, length, callback, pipe);
}

int bdm_bt_pipe_clear_read_data_buffer(bt_data_manager* bdm, void* pipe) {
  // There is no live() test because the readers outlast bdm_uninit_struct. A pipe that closes in
  // between must still be able to withdraw its reads, or a completion could reach a pipe that is
  // gone.
  if (bdm == nullptr) return SUCCESS;
  return bpr_clear_pipe(&bdm->_pipe_readers, pipe);
}

// ---- the task's and the reporter's look-ups ----

namespace {

bt_file_manager* files(bt_data_manager* bdm) { return live(bdm) != nullptr ? &bdm->_bt_file_manager : nullptr; }

// The sub-file manager's answer, or the fallback without a live manager.
template <typename R, typename Fn, typename... Args>
R forward(bt_data_manager* bdm, R fallback, Fn fn, Args... args) {
  // The look-ups below share this guard. The result type is named at each call, so the fallback
  // and the answer are cast to the same type. Most fall back to 0; the setters and
  // bdm_get_file_status use an error code, so that a missing manager can't be mistaken for a good
  // result.
  bt_file_manager* m = files(bdm);
  return m != nullptr ? static_cast<R>(fn(m, args...)) : fallback;
}

// Lets bdm_get_report_para return a full array of zeros in place of null, so a reporter can index
// it without a test.
constexpr u64 kNoReport[BT_REPORT_PARA_COUNT] = {};

void zero(u64* counter) {
  if (counter != nullptr) *counter = 0;
}

}  // namespace

int bdm_set_cid(bt_data_manager* bdm, u32 file_index, const u8* cid) {
  return forward<int>(bdm, OB_ERR_INVALID_ARGUMENT, bfm_set_cid, file_index, cid);
}

s32 bdm_get_cid(bt_data_manager* bdm, u32 file_index, u8* cid) {
  return forward<s32>(bdm, 0, bfm_get_cid, file_index, cid);
}

s32 bdm_get_bcids(bt_data_manager* bdm, u32 file_index, u32* count, u8** bcids) {
  return forward<s32>(bdm, 0, bfm_get_bcids, file_index, count, bcids);
}

int bdm_set_gcid(bt_data_manager* bdm, u32 file_index, const u8* gcid) {
  return forward<int>(bdm, OB_ERR_INVALID_ARGUMENT, bfm_set_gcid, file_index, gcid);
}

s32 bdm_get_shub_gcid(bt_data_manager* bdm, u32 file_index, u8* gcid) {
  return forward<s32>(bdm, 0, bfm_get_shub_gcid, file_index, gcid);
}

s32 bdm_get_calc_gcid(bt_data_manager* bdm, u32 file_index, u8* gcid) {
  return forward<s32>(bdm, 0, bfm_get_calc_gcid, file_index, gcid);
}

s32 bdm_bcid_is_valid(bt_data_manager* bdm, u32 file_index) {
  return forward<s32>(bdm, 0, bfm_bcid_is_valid, file_index);
}

s32 bdm_get_file_status(bt_data_manager* bdm, u32 file_index) {
  return forward<s32>(bdm, BT_ERR_FILE_INDEX, bfm_get_file_status, file_index);
}

s32 bdm_get_file_err_code(bt_data_manager* bdm, u32 file_index) {
  return forward<s32>(bdm, 0, bfm_get_file_err_code, file_index);
}

u32 bdm_get_total_file_percent(bt_data_manager* bdm) { return forward<u32>(bdm, 0, bfm_get_total_file_percent); }

u32 bdm_get_sub_file_percent(bt_data_manager* bdm, u32 file_index) {
  return forward<u32>(bdm, 0, bfm_get_sub_file_percent, file_index);
}

u32 bdm_get_file_download_time(bt_data_manager* bdm, u32 file_index) {
  return forward<u32>(bdm, 0, bfm_get_downloading_time, file_index);
}

u64 bdm_get_total_file_download_data_size(bt_data_manager* bdm) {
  return forward<u64>(bdm, 0, bfm_get_total_file_download_data_size);
}

u64 bdm_get_sub_file_download_data_size(bt_data_manager* bdm, u32 file_index) {
  return forward<u64>(bdm, 0, bfm_get_sub_file_download_data_size, file_index);
}

u64 bdm_get_total_file_writed_data_size(bt_data_manager* bdm) {
  return forward<u64>(bdm, 0, bfm_get_total_file_writed_data_size);
}

u64 bdm_get_sub_file_writed_data_size(bt_data_manager* bdm, u32 file_index) {
  return forward<u64>(bdm, 0, bfm_get_sub_file_writed_data_size, file_index);
}

s32 bdm_is_file_info_opening(bt_data_manager* bdm, u32 file_index) {
  return forward<s32>(bdm, 0, bfm_is_file_info_opening, file_index);
}

u32 bdm_get_file_block_size(bt_data_manager* bdm, u32 file_index) {
  return forward<u32>(bdm, 0, bfm_get_sub_file_block_size, file_index);
}

int bdm_notify_start_speedup_sub_file(bt_data_manager* bdm, u32 file_index) {
  return forward<int>(bdm, BT_ERR_FILE_INDEX, bfm_notify_create_speedup_file_info, file_index);
}

int bdm_notify_stop_speedup_sub_file(bt_data_manager* bdm, u32 file_index) {
  if (files(bdm) != nullptr) bfm_notify_delete_speedup_file_info(files(bdm), file_index);
  return SUCCESS;
}

int bdm_get_dl_bytes(bt_data_manager* bdm, u64* server_bytes, u64* peer_bytes, u64* cdn_bytes) {
  if (files(bdm) != nullptr) return bfm_get_dl_size(files(bdm), server_bytes, peer_bytes, cdn_bytes);
  // The counters are set to 0 when there is no live manager, so the caller never reads values it
  // left uninitialised. Null counters are skipped.
  zero(server_bytes);
  zero(peer_bytes);
  zero(cdn_bytes);
  return SUCCESS;
}

int bdm_get_sub_file_dl_bytes(bt_data_manager* bdm, u32 file_index, u64* server_bytes, u64* peer_bytes, u64* cdn_bytes,
                              u64* cloud_bytes) {
  if (files(bdm) != nullptr) {
    return bfm_get_sub_file_dl_size(files(bdm), file_index, server_bytes, peer_bytes, cdn_bytes, cloud_bytes);
  }
  zero(server_bytes);
  zero(peer_bytes);
  zero(cdn_bytes);
  zero(cloud_bytes);
  return SUCCESS;
}

s32 bdm_is_waited_success_close_file(bt_data_manager* bdm, u32 file_index) {
  return forward<int>(bdm, 0, bfm_is_waited_success_close_file, file_index);
}

const u64* bdm_get_report_para(bt_data_manager* bdm, u32 file_index) {
  const u64* report = files(bdm) != nullptr ? bfm_get_report_para(files(bdm), file_index) : nullptr;
  return report != nullptr ? report : kNoReport;
}

int bdm_set_hub_return_info(bt_data_manager* bdm, u32 file_index, u32 block_size, const u8* bcids, u32 bcid_num,
                            u64 size) {
  if (files(bdm) == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const int ret = bfm_set_hub_return_info(files(bdm), file_index, block_size, bcids, bcid_num, size);
  // Refused block data leaves the file to the piece checks.
  if (ret != SUCCESS || bfm_bcid_is_valid(files(bdm), file_index) == 0) return ret;
  range whole{};
  if (brs_get_padding_range_from_file_index(&bdm->_range_switch, file_index, &whole) == SUCCESS) {
    bt_checker_erase_need_check_range(&bdm->_piece_checker, &whole);
  }
  return SUCCESS;
}

s32 bdm_shub_no_result(bt_data_manager* /*bdm*/, u32 /*file_index*/) { return 0; }

s32 bdm_is_vod_mode(bt_data_manager* bdm) { return bdm != nullptr ? static_cast<s32>(bdm->_is_vod_mode) : 0; }

s32 bdm_get_vod_file_index(bt_data_manager* bdm) { return bdm != nullptr ? bdm->_vod_file_index : -1; }

int bdm_get_data_path(bt_data_manager* bdm, char** path, u32* length) {
  // The path stays in the file manager's own storage. The caller gets a pointer into it, valid
  // only as long as the manager, and should go by the returned length.
  if (files(bdm) == nullptr || path == nullptr || length == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *path = bdm->_bt_file_manager._data_path;
  *length = bdm->_bt_file_manager._data_path_len;
  return SUCCESS;
}

download_task* bdm_get_task_ptr(bt_data_manager* bdm) { return bdm != nullptr ? bdm->_task : nullptr; }
