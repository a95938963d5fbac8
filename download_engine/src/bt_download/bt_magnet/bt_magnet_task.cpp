// The magnet task: peers from the trackers and the DHT, the metadata connect manager, the
// .torrent writer and its check.
#include "bt_download/bt_magnet/bt_magnet_task.h"

#include <cstring>
#include <new>

#include "asyn_frame/msg.h"
#include "bt_download/torrent_parser/bencode.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/mempool.h"
#include "connect_manager/connect_manager_interface.h"
#include "res_query/res_query_bt_tracker.h"
#include "res_query/res_query_interface.h"

namespace {

// Runs a magnet link from peer search to a checked .torrent. Creation starts a one-second timer
// that has the connect manager open pipes, then the tracker announces and the DHT query, whose
// failure does not stop the task. Once a collector's metadata matches the info hash,
// bmt_notify_torrent_ok wraps the bytes into a .torrent, parses it back and sets the status that
// callers poll. Timers and queries carry the task's raw pointer, so bmt_stop must end them before
// the task is freed.
constexpr u32 kCopyChunk = 16384;
constexpr u32 kAnnounceRoom = 16384;
constexpr u32 kHeadRoom = 16377;
constexpr u32 kSecondMs = 1000;
constexpr u32 kTrackerRetryMs = 120000;
constexpr u32 kSeedSwitchMode = 5;
constexpr u32 kQueryRunning = 1;
constexpr u32 kQueryStopped = 4;
constexpr u32 kCancelDht = 7;

std::string seed_path(const bt_magnet_task* task) {
  return std::string(task->_data_manager._data_path, task->_data_manager._data_path_len) + task->_seed_name;
}

// "d8:announce<len>:<every URL followed by ;>4:info": the bencoded dictionary without its "e".
int torrent_head(const bt_magnet_task* task, std::string* head) {
  std::string announce;
  // Every URL gets a semicolon, the last one too: two URLs of 10 characters give 22 bytes and the
  // prefix "8:announce22:".
  for (const std::string& url : task->_tracker_urls) announce += url + ";";
  if (announce.size() > kAnnounceRoom) return OB_ERR_BUFFER_SHORT;
  bc_dict* dict = nullptr;
  int ret = bc_dict_create(&dict);
  if (ret != SUCCESS) return ret;
  bc_str* text = nullptr;
  ret = bc_str_create_with_value(announce.data(), static_cast<u32>(announce.size()), &text);
  if (ret == SUCCESS) {
    ret = bc_dict_set_value(dict, "announce", &text->_head);
    // Only a text that the dictionary did not accept is released here; an accepted one goes with
    // the dictionary.
    if (ret != SUCCESS) bc_obj_uninit(&text->_head);
  }
  std::string buffer(kHeadRoom, '\0');
  u32 len = 0;
  if (ret == SUCCESS) ret = bc_obj_to_str(&dict->_head, buffer.data(), kHeadRoom, &len);
  bc_dict_uninit(dict);
  if (ret != SUCCESS) return ret;
  if (len == 0 || buffer[len - 1] != 'e') return -1;
  // Dropping the closing "e" keeps the dictionary open for a second key. "info" sorts after
  // "announce", as bencoding requires of dictionary keys.
  buffer.resize(len - 1);
  *head = buffer + "4:info";
  return SUCCESS;
}

int write_all(ob_file file, const char* data, u32 size, u64 at) {
  u32 written = 0;
  const s32 ret = ob_pwrite(file, data, size, at, &written);
  if (ret != SUCCESS) return ret;
  // A short write without an error code still counts as a failure.
  return written == size ? static_cast<int>(SUCCESS) : -1;
}

// The head, the piece file's bytes and "e" into the open target.
int copy_into(ob_file target, const std::string& head, const char* piece_file) {
  int ret = write_all(target, head.data(), static_cast<u32>(head.size()), 0);
  if (ret != SUCCESS) return ret;
  ob_file source = OB_INVALID_FILE;
  ret = ob_open_ex(piece_file, OB_OPEN_RDONLY, &source);
  if (ret != SUCCESS) return ret;
  // The metadata follows the head byte for byte; re-encoding it could change the SHA-1 and so the
  // info hash.
  u64 at = head.size();
  char chunk[kCopyChunk];
  for (;;) {
    u32 got = 0;
    ret = ob_read(source, chunk, kCopyChunk, &got);
    // Zero bytes read with success is the end of the file; ret then still holds SUCCESS for the
    // test after the loop.
    if (ret != SUCCESS || got == 0) break;
    ret = write_all(target, chunk, got, at);
    if (ret != SUCCESS) break;
    at += got;
  }
  ob_close_ex(source);
  if (ret != SUCCESS) return ret;
  // Closes the outer dictionary, right behind the last metadata byte.
  return write_all(target, "e", 1, at);
}

void on_second(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  auto* task = reinterpret_cast<bt_magnet_task*>(info->user_data);
  // The cancel code is tested before the task is read, because bm_destory_task may have freed it
  // by then. The id test drops messages of a timer that is no longer the current one.
  if (errcode == MSG_ERR_CANCELLED || task == nullptr || task->_second_timer_id != msgid) return;
  if (task->_connect_manager != nullptr && task->_status == BM_FETCHING) cm_create_pipes(task->_connect_manager);
}

int announce(bt_magnet_task* task) {
  // A query still under way is left alone, so a retry does not announce twice.
  if (res_query_bt_tracker_exist(task) == 1) return SUCCESS;
  u32 taken = 0;
  for (const std::string& url : task->_tracker_urls) {
    if (res_query_bt_tracker(task, bmt_tracker_callback, url.c_str(), task->_info_hash) == SUCCESS) ++taken;
  }
  // One accepted URL is enough to count as running; refused ones are skipped.
  task->_tracker_state = taken != 0 ? kQueryRunning : kQueryStopped;
  return SUCCESS;
}

void on_tracker_retry(msg_info* info, s32 errcode, s16, u32, u32 msgid) {
  auto* task = reinterpret_cast<bt_magnet_task*>(info->user_data);
  if (errcode == MSG_ERR_CANCELLED || task == nullptr || task->_tracker_timer_id != msgid) return;
  // Cleared before announcing, since bmt_tracker_callback arms a new timer only while this id is
  // 0.
  task->_tracker_timer_id = 0;
  if (task->_status == BM_FETCHING) announce(task);
}

void cancel(u32* id) {
  if (*id != 0) cancel_timer(*id);
  *id = 0;
}

}  // namespace

int bmt_create_task(bt_magnet_task** out, const u8 info_hash[20], const char* const* tracker_urls, u32 tracker_count,
                    const char* data_path, const char* seed_name) {
  if (out == nullptr || info_hash == nullptr || data_path == nullptr || seed_name == nullptr || seed_name[0] == '\0' ||
      (tracker_count != 0 && tracker_urls == nullptr)) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  // The parentheses zero the plain members: status starts as BM_FETCHING, and timer ids and the
  // connect manager start empty, which the cleanup relies on.
  auto* task = new (std::nothrow) bt_magnet_task();
  if (task == nullptr) return OB_ERR_NO_MEMORY;
  task->_kind = BT_MAGNET_REQUESTER_KIND;
  std::memcpy(task->_info_hash, info_hash, sizeof task->_info_hash);
  int ret = SUCCESS;
  try {
    for (u32 i = 0; i < tracker_count; ++i) task->_tracker_urls.emplace_back(tracker_urls[i]);
    task->_seed_name = seed_name;
  } catch (const std::bad_alloc&) {
    ret = OB_ERR_NO_MEMORY;
  }
  if (ret == SUCCESS) {
    ret = bt_magnet_data_manager_init(&task->_data_manager, task, data_path, static_cast<u32>(std::strlen(data_path)));
  }
  if (ret != SUCCESS) {
    // A plain delete is enough, as no timer, query, collector map or connect manager exists yet.
    delete task;
    return ret;
  }
  void* block = nullptr;
  ret = ob_malloc(sizeof(connect_manager), &block);
  if (ret == SUCCESS) {
    // Built in place in pool memory, so bmt_stop calls the destructor itself and then ob_free.
    task->_connect_manager = new (block) connect_manager{};
    ret = cm_init_bt_magnet_connect_manager(task->_connect_manager, &task->_data_manager);
    if (ret != SUCCESS) {
      ob_free(block);
      // Left null so that the cleanup below does not uninitialise a manager that failed to start.
      task->_connect_manager = nullptr;
    }
  }
  if (ret == SUCCESS) {
    ret = start_timer(on_second, MSG_REPEAT_FOREVER, kSecondMs, 0, reinterpret_cast<uintptr_t>(task),
                      &task->_second_timer_id);
  }
  if (ret != SUCCESS) {
    // Undoes whatever has been set up, since each step of bmt_stop checks what exists.
    bm_destory_task(task);
    return ret;
  }
  announce(task);
  task->_dht_state = res_query_dht(task, task->_info_hash) == SUCCESS ? kQueryRunning : kQueryStopped;
  *out = task;
  return SUCCESS;
}

int bm_get_task_status(bt_magnet_task* task, u32* out) {
  if (task == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = task->_status;
  return SUCCESS;
}

int bm_get_seed_full_path(bt_magnet_task* task, char* out, u32 room) {
  if (task == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const std::string path = seed_path(task);  // the directory ends in "/"
  if (task->_data_manager._data_path_len + 1 > room || path.size() + 1 > room) return -1;
  // The extra byte is the terminator, which the size test has already counted.
  std::memcpy(out, path.c_str(), path.size() + 1);
  return SUCCESS;
}

int bm_get_data_path(bt_magnet_task* task, char* out, u32 room) {
  if (task == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const u32 len = task->_data_manager._data_path_len;
  if (len + 1 > room) return -1;
  std::memcpy(out, task->_data_manager._data_path, len + 1);
  return SUCCESS;
}

int bmt_add_bt_resource(bt_magnet_task* task, u32 ip, u16 port) {
  if (task == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // After bmt_stop there is no connect manager; a late peer is dropped and reported as success.
  if (task->_connect_manager == nullptr) return SUCCESS;
  return cm_add_bt_resource(task->_connect_manager, ip, port, task->_info_hash);
}

int bmt_tracker_callback(void* owner, s32 result) {
  auto* task = static_cast<bt_magnet_task*>(owner);
  if (task == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (result == SUCCESS && task->_connect_manager != nullptr) cm_create_pipes(task->_connect_manager);
  // Runs after failed and successful announces alike. The id test keeps one retry pending however
  // many trackers end, 120000 ms or two minutes ahead.
  if (task->_tracker_timer_id == 0 && task->_status == BM_FETCHING) {
    start_timer(on_tracker_retry, 1, kTrackerRetryMs, 0, reinterpret_cast<uintptr_t>(task), &task->_tracker_timer_id);
  }
  return SUCCESS;
}

int bmt_generate_torrent_file(bt_magnet_task* task, const char* piece_file) {
  const std::string target = seed_path(task);
  // An existing .torrent is kept as it is, and the caller's verification decides whether it
  // belongs to this hash.
  if (ob_file_exist(target.c_str()) == 1) {
    ob_delete_file(piece_file);
    return SUCCESS;
  }
  std::string head;
  int ret = torrent_head(task, &head);
  if (ret != SUCCESS) return ret;
  ob_file file = OB_INVALID_FILE;
  ret = ob_open_ex(target.c_str(), OB_OPEN_RDWR_CREATE, &file);
  if (ret != SUCCESS) return ret;
  ret = copy_into(file, head, piece_file);
  ob_close_ex(file);
  // A part-written .torrent would pass for a finished one at the next attempt.
  if (ret != SUCCESS) ob_delete_file(target.c_str());
  // The piece file goes whether or not the copy succeeded; its bytes are not used again.
  ob_delete_file(piece_file);
  return ret;
}

s32 bmt_verify_is_torrent_ok(bt_magnet_task* task, const char* seed_name) {
  if (task == nullptr || seed_name == nullptr) return 0;
  const std::string path = std::string(task->_data_manager._data_path, task->_data_manager._data_path_len) + seed_name;
  tp_seed_info* info = nullptr;
  if (tp_get_seed_info(path.c_str(), kSeedSwitchMode, &info) != SUCCESS || info == nullptr) return 0;
  // Compared before the release, because the parsed record holds the hash. A file that does not
  // parse counts as not matching.
  const bool same = std::memcmp(info->_info_hash, task->_info_hash, sizeof task->_info_hash) == 0;
  tp_release_seed_info(info);
  return same ? 1 : 0;
}

int bmt_notify_torrent_ok(bt_magnet_task* task, const char* piece_file) {
  if (task == nullptr || piece_file == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const int ret = bmt_generate_torrent_file(task, piece_file);
  if (ret != SUCCESS) {
    // The metadata was right and could not be stored: fetching it again would end the same way.
    task->_status = BM_FAILED;
    // Success keeps the pipe from being failed for a local storage error; the failure shows in the
    // status alone.
    return SUCCESS;
  }
  if (bmt_verify_is_torrent_ok(task, task->_seed_name.c_str()) == 1) task->_status = BM_TORRENT_OK;
  return SUCCESS;
}

int bmt_stop(bt_magnet_task* task) {
  if (task == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Queries are cancelled before the retry timer because their callback can arm it. Every step
  // checks its own state, so stopping twice does no harm.
  if (res_query_bt_tracker_exist(task) == 1) bt_tracker_cancel_query(task);
  task->_tracker_state = kQueryStopped;
  cancel(&task->_tracker_timer_id);
  if (task->_dht_state == kQueryRunning) {
    res_query_cancel(task, kCancelDht);
    task->_dht_state = kQueryStopped;
  }
  cancel(&task->_second_timer_id);
  if (task->_connect_manager != nullptr) {
    // The connect manager was given a pointer to the data manager, so it is taken down while that
    // one is still intact.
    cm_uninit_bt_magnet_connect_manager(task->_connect_manager);
    task->_connect_manager->~connect_manager();
    ob_free(task->_connect_manager);
    task->_connect_manager = nullptr;
  }
  return SUCCESS;
}

int bm_destory_task(bt_magnet_task* task) {
  if (task == nullptr) return SUCCESS;
  bmt_stop(task);
  task->_tracker_urls.clear();
  // Comes after the stop and before the delete: removing the piece files needs the info hash
  // stored in the task.
  bt_magnet_data_manager_uninit(&task->_data_manager);
  delete task;
  return SUCCESS;
}
