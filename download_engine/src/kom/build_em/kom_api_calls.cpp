// The posted calls of the service API: the prologue, the argument checks and the call record
// of each; the handlers live with the modules that own the state they touch.
#include <cstring>

#include "common/ob_string.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "kom/build_em/kom_api.h"
#include "kom/build_em/kom_api_internal.h"
#include "kom/download_manager/download_task_interface.h"
#include "kom/download_manager/mini_task_interface.h"
#include "kom/member/member_client.h"
#include "kom/nubisk/nb_client.h"
#include "kom/em_common/kom_call_para.h"
#include "kom/em_torrent_parser/em_torrent_parser.h"
#include "kom/scheduler/em_http_report.h"
#include "kom/scheduler/em_scheduler.h"
#include "kom/tree_manager/tree_manager.h"
#include "kom/vod_task/vod_task.h"

namespace {

// 511 characters plus the terminator make the 512-byte buffer of checked_directory, so raising
// this limit also enlarges that stack array.
constexpr u32 kMaxPathLen = 511;
// The border is inclusive and compared as unsigned: kom_get_task_info sends 0xA0000000 to the
// local task handler and 0xA0000001 to the streaming one.
constexpr u32 kVodFirstId = 0xA0000001u;
constexpr u32 kMinReportLen = 36;
constexpr u32 kMinHttpUrlLen = 9;
constexpr u32 kMaxSeedPathLen = 1015;
constexpr u32 kMinPageUrlLen = 9;
// Calls that act on a node itself start at this id, while calls that take a parent refuse just 0,
// so 1 is accepted as a parent but not as the node to delete, move or read.
constexpr u32 kFirstNodeId = 2;

constexpr int kBadArgument = KOM_ERR_INVALID_ARGUMENT;

/* The prologue followed by the call's own checks (ok false: 1624). */
int checked(bool ok) {
  // The state of the service outranks the arguments: with a critical error set, a null argument
  // still answers the critical error. The caller has already evaluated ok by then, even when the
  // service is not loaded, so that expression must guard its own pointers with a null test placed
  // before each use.
  int ret = kom_prologue();
  if (ret != 0) return ret;
  return ok ? 0 : kBadArgument;
}

/* For the calls that test their arguments before the critical error word. */
int checked_first(bool ok) {
  // Three steps whose order is part of the API: not loaded gives -1, then a bad argument gives
  // 1624, and the prologue with its critical error comes last. With a critical error set, a null
  // request answers 1624 here but the critical error through checked.
  if (!kom_is_loaded()) return -1;
  if (!ok) return kBadArgument;
  return kom_prologue();
}

/* A directory argument: length 1 to 511 and an existing directory. */
int checked_directory(const char* path, u32 length) {
  // A length of 512 is refused here, which is what keeps the copy below within its buffer.
  int ret = checked(path && length > 0 && length <= kMaxPathLen);
  if (ret != 0) return ret;
  // The caller's text need not be terminated at length, so the existence test works on a
  // terminated copy.
  char dir[kMaxPathLen + 1];
  u32 n = 0;
  // Stops at the length or at an earlier terminator, whichever comes first: "/data" given with
  // length 20 yields n = 5. The length is tested before path[n] is read, so nothing beyond the
  // stated length is touched.
  while (n < length && path[n] != '\0') {
    dir[n] = path[n];
    ++n;
  }
  // n is at most 511, the last index of the buffer.
  dir[n] = '\0';
  // Catches a text that begins with its terminator although the length is not 0; the length test
  // above lets that through.
  if (n == 0) return kBadArgument;
  // A well-formed path to a missing directory gets its own code, so the caller can tell it from a
  // malformed argument. The copy ends here: the callers post the original pointer and length.
  return ob_dir_exist(dir) ? 0 : KOM_ERR_BAD_PATH;
}

/* Clears the caller's array over *count entries (when both are given). */
template <class T>
void clear_array(T* ids, const u32* count) {
  // Has to run before the call is posted, because *count is the array's room on entry and the
  // handler overwrites it with its own count. The size follows the element type: 10 entries are 40
  // bytes for u32 ids and 80 for the u64 ids of cloud tasks.
  if (ids && count && *count > 0) std::memset(ids, 0, sizeof(T) * *count);
}

// Tree ids are negative, so 0 and positive values are refused before anything is posted.
bool tree_ok(s32 tree_id) { return tree_id < 0; }

// The record lives on this stack frame and the handler gets its address. That works because
// kom_call comes back after the handler has answered; the same holds for the other records passed
// to kom_call.
int post_s32(em_handler handler, s32 value) {
  kom_s32_para para{};
  para._value = value;
  return kom_call(handler, &para);
}

// Passes the pointer and the length as given, without copying or measuring the text, so the text
// must stay unchanged until the call returns.
int post_text(em_handler handler, const char* text, u32 length) {
  kom_text_para para{};
  para._text = text;
  para._length = length;
  return kom_call(handler, &para);
}

// The request's type is lost in the const void*, so the compiler cannot notice a request paired
// with the wrong handler. Each caller has to match the two by hand. The handler writes the new
// handle or action id through id.
int post_request(em_handler handler, const void* request, u32* id) {
  kom_request_para para{};
  para._request = request;
  para._id = id;
  return kom_call(handler, &para);
}

// For handlers without arguments: the record is nothing but the zeroed head that a posted call
// carries.
int post_none(em_handler handler) {
  struct {
    em_post_para _head;
  } para{};
  return kom_call(handler, &para);
}

}  // namespace

// ---- service ----

int kom_init_network(s32 iap_id) {
  int ret = checked(true);
  if (ret != 0) return ret;
  // A refusal by the handler, such as a network that is already up, returns at once and skips the
  // wait below.
  ret = post_s32(em_init_network, iap_id);
  if (ret != 0) return ret;
  // At most 11 sleeps of 10 ms, 110 ms in all, plus the time of the status calls, each of which is
  // a posted call of its own. The loop ends early on 2 (up) and also on 0, which stands for down
  // or a failed query.
  for (int i = 0; i < 11 && kom_get_network_status() == 1; ++i) ob_sleep(10);
  // Success means that the start was accepted, not that the network is up; the caller has to ask
  // kom_get_network_status for that.
  return 0;
}

int kom_get_network_status(void) {
  // Errors cannot be told from a network that is down, since the return value has room for the
  // state alone. A caller that needs the reason must use a call that answers a code.
  if (checked(true) != 0) return 0;
  s32 status = 0;
  kom_s32_out_para para{};
  para._value = &status;
  if (kom_call(em_get_network_status, &para) != 0) return 0;
  return status;
}

int kom_set_default_encoding_mode(s32 mode) {
  // The mode's range is not tested on this side. As the post does not wait, the answer tells
  // whether the call was posted and nothing about what the handler made of the value.
  int ret = checked(true);
  if (ret != 0) return ret;
  kom_s32_para para{};
  para._value = mode;
  return kom_call_unlocked(em_set_default_encoding_mode, &para);
}

int kom_set_download_path(const char* path, u32 length) {
  // The directory test runs on the caller's thread, so a slow file system delays the caller and
  // not the service thread.
  int ret = checked_directory(path, length);
  return ret != 0 ? ret : post_text(em_set_download_path, path, length);
}

int kom_set_task_state_changed_callback(t_kom_task_state_callback callback) {
  int ret = checked(callback != nullptr);
  if (ret != 0) return ret;
  kom_set_task_state_callback_para para{};
  para._callback = callback;
  return kom_call(em_set_task_state_changed_callback, &para);
}

int kom_set_vod_cache_path(const char* path, u32 length) {
  // Same test as for the download path, but the text goes to a handler of the task manager (dt_)
  // instead of the general service (em_).
  int ret = checked_directory(path, length);
  return ret != 0 ? ret : post_text(dt_set_vod_cache_path, path, length);
}

int kom_set_download_limit_speed(s32 speed) {
  // 0 is the one value refused here; -1, meaning no limit, passes along with other negative
  // values.
  int ret = checked(speed != 0);
  if (ret != 0) return ret;
  kom_s32_para para{};
  para._value = speed;
  return kom_call_unlocked(em_set_download_limit_speed, &para);
}

int kom_set_task_auto_start(s32 flag) {
  int ret = checked(true);
  return ret != 0 ? ret : post_s32(em_set_task_auto_start, flag);
}

int kom_set_ui_version(const char* version, s32 product, s32 partner_id) {
  // The null test must stay first, since version[0] is read in the same expression.
  int ret = checked(version && version[0] != '\0');
  if (ret != 0) return ret;
  kom_set_ui_version_para para{};
  para._version = version;
  para._product = product;
  para._partner_id = partner_id;
  return kom_call(em_set_ui_version, &para);
}

int kom_http_report(const char* query, u32 length) {
  // Just the lower bound is tested here: 35 is refused, 36 is posted, and the upper bound is left
  // to the handler. The length is not compared with the text's real length.
  int ret = checked(query && length >= kMinReportLen);
  return ret != 0 ? ret : post_text(em_http_report, query, length);
}

// ---- local tasks ----

int kom_create_task(const t_kom_create_task* para, u32* task_id) {
  // A null pointer is reported as 1624 even while a critical error is set, unlike in the other
  // local task calls, which use checked.
  int ret = checked_first(para && task_id);
  if (ret != 0) return ret;
  kom_create_task_para call{};
  call._para = para;
  call._task_id = task_id;
  call._wait = 1;
  return kom_call(dt_create_task, &call);
}

int kom_resume_task(u32 task_id) {
  int ret = checked(task_id != 0);
  if (ret != 0) return ret;
  kom_task_id_para para{};
  para._task_id = task_id;
  para._wait = 1;
  return kom_call(dt_start_task, &para);
}

int kom_pause_task(u32 task_id) {
  int ret = checked(task_id != 0);
  if (ret != 0) return ret;
  kom_task_id_para para{};
  para._task_id = task_id;
  para._wait = 1;
  return kom_call(dt_stop_task, &para);
}

int kom_destroy_task(u32 task_id, s32 delete_file) {
  int ret = checked(task_id != 0);
  if (ret != 0) return ret;
  kom_destroy_task_para para{};
  para._task_id = task_id;
  para._delete_file = delete_file;
  para._wait = 1;
  return kom_call(dt_destroy_task, &para);
}

int kom_get_task_info(u32 task_id, t_kom_task_info* info) {
  int ret = checked(task_id != 0 && info);
  if (ret != 0) return ret;
  // Cleared after the checks and before the post: a call refused by the checks leaves the caller's
  // record untouched, while one that fails later finds it zeroed, apart from what the handler
  // wrote.
  std::memset(info, 0, sizeof *info);
  kom_get_task_info_para para{};
  para._task_id = task_id;
  para._info = info;
  para._wait = 1;
  // Ids from 0xA0000001 name the engine's streaming tasks, never a local task.
  em_handler handler =
      task_id >= kVodFirstId ? vod_get_task_info : dt_get_task_info;
  return kom_call(handler, &para);
}

const char* kom_get_task_tcid(u32 task_id) {
  // 40 hex digits and the terminator. One buffer per thread keeps callers on different threads
  // from overwriting each other's answer; the service thread fills it through the pointer in the
  // record while this thread waits.
  thread_local char tcid[41];
  // Runs before the checks, so even a failed call empties the text an earlier answer of this
  // thread still points to. Callers that need the old value must copy it first.
  std::memset(tcid, 0, sizeof tcid);
  if (checked(task_id != 0) != 0) return nullptr;
  kom_get_task_tcid_para para{};
  para._task_id = task_id;
  para._tcid = tcid;
  para._wait = 1;
  if (kom_call(dt_get_task_tcid, &para) != 0) return nullptr;
  // A handler that succeeds but leaves the text empty is answered as null, so callers have one
  // case to test.
  return tcid[0] != '\0' ? tcid : nullptr;
}

int kom_get_task_user_data(u32 task_id, void* buffer, u32* length) {
  // The length pointer is required but the buffer is not: a null buffer is the way to ask for the
  // size needed.
  int ret = checked(task_id != 0 && length);
  if (ret != 0) return ret;
  // *length is still the buffer's size at this point; after the call it holds the data's length,
  // so a caller reusing the variable must set it again.
  if (buffer && *length > 0) std::memset(buffer, 0, *length);
  kom_get_task_user_data_para para{};
  para._task_id = task_id;
  para._buffer = buffer;
  para._length = length;
  para._wait = 1;
  return kom_call(dt_get_task_user_data, &para);
}

int kom_get_local_task_id_by_state(t_kom_task_state state, u32* ids, u32* count) {
  int ret = checked(count != nullptr);
  if (ret != 0) return ret;
  // A null ids array is skipped here and passed on, which is how a caller asks for the count
  // alone.
  clear_array(ids, count);
  kom_get_task_id_by_state_para para{};
  para._state = state;
  para._ids = ids;
  para._count = count;
  para._wait = 1;
  return kom_call(dt_get_task_id_by_state, &para);
}

int kom_get_all_task_ids(u32* ids, u32* count) {
  int ret = checked(count != nullptr);
  if (ret != 0) return ret;
  clear_array(ids, count);
  kom_get_all_task_ids_para para{};
  para._ids = ids;
  para._count = count;
  para._wait = 1;
  return kom_call(dt_get_all_task_ids, &para);
}

u64 kom_get_all_task_need_space(void) {
  // 0 stands both for a failure and for tasks that need no more space, so it is no proof that the
  // call succeeded.
  if (checked(true) != 0) return 0;
  u64 space = 0;
  kom_need_space_para para{};
  para._space = &space;
  para._wait = 1;
  if (kom_call(dt_get_all_task_need_space, &para) != 0) return 0;
  return space;
}

int kom_add_server_resource(u32 task_id, const t_kom_server_resource* resource) {
  // The task id is not tested here, so an id of 0 reaches the handler instead of being answered
  // with 1624.
  int ret = checked(resource != nullptr);
  if (ret != 0) return ret;
  kom_add_server_resource_para para{};
  para._task_id = task_id;
  para._resource = resource;
  para._wait = 1;
  return kom_call(em_add_server_resource, &para);
}

// ---- trees ----

int kom_open_tree(const char* path, s32 flag, s32* tree_id) {
  int ret = checked(path && path[0] != '\0' && tree_id);
  if (ret != 0) return ret;
  kom_open_tree_para para{};
  para._path = path;
  para._flag = flag;
  para._tree_id = tree_id;
  return kom_call(trm_open_tree, &para);
}

int kom_destroy_tree(const char* path) {
  int ret = checked(path && path[0] != '\0');
  // This call takes no length from its caller, so the record carries 0 and the handler must go by
  // the text itself.
  return ret != 0 ? ret : post_text(trm_destroy_tree, path, 0);
}

int kom_create_node(s32 tree_id, u32 parent_id, const char* name, u32 name_len, const void* data,
                    u32 data_len, u32* node_id) {
  // Name and data are not tested, so a node may be asked for without either. The lengths go along
  // as given and must match their buffers.
  int ret = checked(tree_ok(tree_id) && parent_id != 0 && node_id);
  if (ret != 0) return ret;
  kom_create_node_para para{};
  para._tree_id = tree_id;
  para._parent_id = parent_id;
  para._name = name;
  para._name_len = name_len;
  para._data = data;
  para._data_len = data_len;
  para._node_id = node_id;
  return kom_call(trm_create_node, &para);
}

int kom_delete_node(s32 tree_id, u32 node_id) {
  // Besides ids 0 and 1, the tree's own id read as unsigned is refused, because it names the root:
  // for tree -3 that is 0xFFFFFFFD. Without this test the value would pass as an ordinary large
  // node id.
  int ret = checked(tree_ok(tree_id) && node_id >= kFirstNodeId &&
                    node_id != static_cast<u32>(tree_id));
  if (ret != 0) return ret;
  kom_node_para para{};
  para._tree_id = tree_id;
  para._node_id = node_id;
  return kom_call(trm_delete_node, &para);
}

const char* kom_get_node_name(s32 tree_id, u32 node_id) {
  // The record carries the buffer's address without a size, so the handler's longest name and
  // TRM_MAX_NAME_LEN must agree. As with the content id, the buffer belongs to the calling thread.
  thread_local char name[TRM_MAX_NAME_LEN + 1];
  std::memset(name, 0, sizeof name);
  // Unlike deleting or moving up, reading a name does not exclude the tree's own id.
  if (checked(tree_ok(tree_id) && node_id >= kFirstNodeId) != 0) return nullptr;
  kom_get_node_name_para para{};
  para._tree_id = tree_id;
  para._node_id = node_id;
  para._name = name;
  if (kom_call(trm_get_name, &para) != 0) return nullptr;
  return name[0] != '\0' ? name : nullptr;
}

int kom_get_node_data(s32 tree_id, u32 node_id, void* buffer, u32* length) {
  int ret = checked(tree_ok(tree_id) && node_id >= kFirstNodeId && length);
  if (ret != 0) return ret;
  // As in kom_get_task_user_data, this relies on *length being the room on entry, and a null
  // buffer is left to the handler to answer with the size needed.
  if (buffer && *length > 0) std::memset(buffer, 0, *length);
  kom_get_node_data_para para{};
  para._tree_id = tree_id;
  para._node_id = node_id;
  para._buffer = buffer;
  para._length = length;
  return kom_call(trm_get_data, &para);
}

int kom_set_node_parent(s32 tree_id, u32 node_id, u32 parent_id) {
  // A node cannot become its own parent. This covers the direct case alone; a new parent inside
  // the node's own subtree is not recognised here.
  int ret = checked(tree_ok(tree_id) && node_id >= kFirstNodeId && parent_id != 0 &&
                    parent_id != node_id);
  if (ret != 0) return ret;
  kom_set_node_parent_para para{};
  para._tree_id = tree_id;
  para._node_id = node_id;
  para._parent_id = parent_id;
  return kom_call(trm_set_parent, &para);
}

int kom_node_move_up(s32 tree_id, u32 node_id, s32 steps) {
  // Applies the same root test as kom_delete_node and refuses a move by 0 places.
  int ret = checked(tree_ok(tree_id) && node_id >= kFirstNodeId &&
                    node_id != static_cast<u32>(tree_id) && steps != 0);
  if (ret != 0) return ret;
  kom_node_move_up_para para{};
  para._tree_id = tree_id;
  para._node_id = node_id;
  para._steps = steps;
  return kom_call(trm_move_up, &para);
}

int kom_get_node_children(s32 tree_id, u32 parent_id, u32* ids, u32* count) {
  // The parent may be 1 or the tree's own id, as just 0 is refused.
  int ret = checked(tree_ok(tree_id) && parent_id != 0 && count);
  if (ret != 0) return ret;
  clear_array(ids, count);
  kom_get_node_children_para para{};
  para._tree_id = tree_id;
  para._parent_id = parent_id;
  para._ids = ids;
  para._count = count;
  return kom_call(trm_get_children, &para);
}

u32 kom_find_first_node(s32 tree_id, u32 parent_id, const char* name, u32 name_len,
                        const void* data, u32 data_len) {
  // A key counts when both its pointer and its length are set, and one of the two is enough: a
  // name with length 0 and no data is refused, and the function answers 0.
  bool has_key = (name && name_len > 0) || (data && data_len > 0);
  if (checked(tree_ok(tree_id) && parent_id != 0 && has_key) != 0) return 0;
  // The handler writes into this local through the record; the value is handed on after a success,
  // so a partly done search never leaks an id.
  u32 node_id = 0;
  kom_find_first_node_para para{};
  para._tree_id = tree_id;
  para._parent_id = parent_id;
  para._name = name;
  para._name_len = name_len;
  para._data = data;
  para._data_len = data_len;
  para._node_id = &node_id;
  if (kom_call(trm_find_first_node, &para) != 0) return 0;
  return node_id;
}

u32 kom_find_first_node_by_name(s32 tree_id, u32 parent_id, const char* name, u32 name_len) {
  // The empty data key leaves the name as the sole criterion; the sibling below does the reverse.
  return kom_find_first_node(tree_id, parent_id, name, name_len, nullptr, 0);
}

u32 kom_find_first_node_by_data(s32 tree_id, u32 parent_id, const void* data, u32 data_len) {
  return kom_find_first_node(tree_id, parent_id, nullptr, 0, data, data_len);
}

// ---- torrents, links and HTTP ----

int kom_get_torrent_seed_info(const char* path, s32 encoding_mode, t_kom_seed_info** info) {
  // The order matters: the null and empty tests come before ob_strlen reads the path. 1015
  // characters are accepted, 1016 are not.
  bool ok = path && path[0] != '\0' && ob_strlen(path) <= kMaxSeedPathLen && info;
  int ret = checked(ok);
  if (ret != 0) return ret;
  // A missing file answers 1624, not the 102438 used for directories, so the code alone does not
  // tell a bad argument from an absent file. The file is looked up after the prologue, so an
  // unloaded service causes no disk access.
  if (!ob_file_exist(path)) return kBadArgument;
  kom_get_seed_info_para para{};
  para._path = path;
  para._encoding_mode = encoding_mode;
  para._info = info;
  return kom_call(em_get_torrent_seed_info, &para);
}

int kom_release_torrent_seed_info(t_kom_seed_info* info) {
  // The record is given back on the service thread, not here, so this needs a loaded service:
  // after kom_uninit the call answers -1 and releases nothing.
  int ret = checked(info != nullptr);
  if (ret != 0) return ret;
  kom_release_seed_info_para para{};
  para._info = info;
  return kom_call(em_release_torrent_seed_info, &para);
}

int kom_extract_ed2k_url(const char* url, t_kom_ed2k_url_info* info) {
  int ret = checked(url && info);
  if (ret != 0) return ret;
  std::memset(info, 0, sizeof *info);
  kom_extract_ed2k_url_para para{};
  para._url = url;
  para._info = info;
  return kom_call(em_extract_ed2k_url, &para);
}

int kom_http_get(const t_kom_http_get_para* request, u32* handle) {
  // The request's fields are read before the loaded test, so the request must be valid even when
  // the service is not running. The URL length is taken from the request, not measured.
  bool ok = request && request->_url && request->_url_len >= kMinHttpUrlLen && request->_callback &&
            handle;
  int ret = checked_first(ok);
  return ret != 0 ? ret : post_request(em_http_get, request, handle);
}

int kom_http_post(const t_kom_http_post_para* request, u32* handle) {
  bool ok = request && request->_url && request->_url_len >= kMinHttpUrlLen && request->_callback &&
            handle;
  int ret = checked_first(ok);
  return ret != 0 ? ret : post_request(em_http_post, request, handle);
}

int kom_http_get_file(const t_kom_http_get_file_para* request, u32* handle) {
  // Adds the destination to the test used by the other HTTP calls: directory and file name count
  // as given when their lengths are above 0.
  bool ok = request && request->_url && request->_url_len >= kMinHttpUrlLen && request->_callback &&
            request->_file_path_len > 0 && request->_file_name_len > 0 && handle;
  int ret = checked_first(ok);
  return ret != 0 ? ret : post_request(em_http_get_file, request, handle);
}

// ---- cloud tasks ----

int kom_nubisk_set_user_info(u64 user_id, const char* name, const char* new_no, s32 vip_level,
                             const char* session_id) {
  // Just the user id is tested; the texts are passed on as given, null included.
  int ret = checked_first(user_id != 0);
  if (ret != 0) return ret;
  kom_nubisk_set_user_info_para para{};
  para._user_id = user_id;
  para._name = name;
  para._new_no = new_no;
  para._vip_level = vip_level;
  para._session_id = session_id;
  return kom_call(nubisk_set_user_info, &para);
}

int kom_nubisk_get_task_list(const t_enb_task_list_req* request, u32* action_id) {
  int ret = checked_first(request && action_id);
  return ret != 0 ? ret : post_request(nubisk_get_task_list, request, action_id);
}

int kom_nubisk_get_task_ids_by_state(s32 state, u64* ids, u32* count) {
  int ret = checked_first(count != nullptr);
  if (ret != 0) return ret;
  clear_array(ids, count);
  kom_nubisk_ids_by_state_para para{};
  para._state = state;
  para._ids = ids;
  para._count = count;
  return kom_call(nubisk_get_task_ids_by_state, &para);
}

int kom_nubisk_get_task_info(u64 task_id, t_enb_task_info* info) {
  // Unlike kom_get_task_info, this does not clear *info, so after a failure the caller must not
  // take its contents for an answer.
  int ret = checked_first(task_id != 0 && info);
  if (ret != 0) return ret;
  kom_nubisk_get_task_info_para para{};
  para._task_id = task_id;
  para._info = info;
  return kom_call(nubisk_get_task_info, &para);
}

int kom_nubisk_get_bt_task_file_list(const t_enb_bt_file_list_req* request, u32* action_id) {
  int ret = checked_first(request && action_id);
  return ret != 0 ? ret
                  : post_request(nubisk_get_bt_task_file_list, request, action_id);
}

int kom_nubisk_get_bt_sub_file_ids_by_state(u64 task_id, s32 state, u64* ids, u32* count) {
  int ret = checked_first(task_id != 0 && count);
  if (ret != 0) return ret;
  clear_array(ids, count);
  // The same record type serves kom_nubisk_get_task_ids_by_state, where _task_id keeps the 0 from
  // the braces; here it selects the task whose files are listed.
  kom_nubisk_ids_by_state_para para{};
  para._task_id = task_id;
  para._state = state;
  para._ids = ids;
  para._count = count;
  return kom_call(nubisk_get_bt_sub_file_ids, &para);
}

int kom_nubisk_get_bt_sub_file_info(u64 task_id, u64 file_id, t_enb_file_info* info) {
  // A file id of 0 is let through; the task id is the one that must be non-zero.
  int ret = checked_first(task_id != 0 && info);
  if (ret != 0) return ret;
  kom_nubisk_get_sub_file_info_para para{};
  para._task_id = task_id;
  para._file_id = file_id;
  para._info = info;
  return kom_call(nubisk_get_bt_sub_file_info, &para);
}

int kom_nubisk_get_screenshot(const t_enb_screenshot_req* request, u32* action_id) {
  // The count, the id list and the directory are needed together: a count without a list would
  // leave the handler reading through null.
  bool ok = request && request->_gcid_num != 0 && request->_gcids && request->_file_path &&
            action_id;
  int ret = checked_first(ok);
  return ret != 0 ? ret : post_request(nubisk_get_screenshot, request, action_id);
}

int kom_nubisk_get_vod_url(const t_enb_vod_url_req* request, u32* action_id) {
  int ret = checked_first(request && action_id);
  return ret != 0 ? ret : post_request(nubisk_get_vod_url, request, action_id);
}

int kom_nubisk_create_task(const t_enb_create_task_req* request, u32* action_id) {
  int ret = checked_first(request && action_id);
  return ret != 0 ? ret : post_request(nubisk_create_task, request, action_id);
}

int kom_nubisk_create_bt_task(const t_enb_create_bt_task_req* request, u32* action_id) {
  int ret = checked_first(request && action_id);
  return ret != 0 ? ret : post_request(nubisk_create_bt_task, request, action_id);
}

int kom_nubisk_delete_task(u64 task_id, s32 task_type, t_enb_delete_task_callback callback,
                           u32* action_id) {
  // The callback is required, since the outcome of the action is delivered through it; action_id
  // is where the handler puts the number of the action.
  int ret = checked_first(task_id != 0 && callback && action_id);
  if (ret != 0) return ret;
  kom_nubisk_delete_task_para para{};
  para._task_id = task_id;
  para._task_type = task_type;
  para._callback = callback;
  para._action_id = action_id;
  return kom_call(nubisk_delete_task, &para);
}

int kom_nubisk_delay_task(u64 task_id, s32 task_type, t_enb_delay_task_callback callback,
                          u32* action_id) {
  int ret = checked_first(task_id != 0 && callback && action_id);
  if (ret != 0) return ret;
  kom_nubisk_delay_task_para para{};
  para._task_id = task_id;
  para._task_type = task_type;
  para._callback = callback;
  para._action_id = action_id;
  return kom_call(nubisk_delay_task, &para);
}

int kom_nubisk_get_task_id_by_eigenvalue(const t_enb_eigenvalue_key* key, u64* task_id) {
  int ret = checked_first(key && task_id);
  if (ret != 0) return ret;
  kom_nubisk_eigenvalue_para para{};
  para._key = key;
  para._task_id = task_id;
  return kom_call(nubisk_get_task_id_by_eigenvalue, &para);
}

int kom_nubisk_set_jumpkey(const char* jumpkey, u32 length) {
  int ret = checked_first(jumpkey && length != 0);
  return ret != 0 ? ret : post_text(nubisk_set_jumpkey, jumpkey, length);
}

int kom_nubisk_get_space(u64* total, u64* available) {
  // Both results are required; a caller interested in one of them still has to supply the other.
  int ret = checked_first(total && available);
  if (ret != 0) return ret;
  kom_nubisk_get_space_para para{};
  para._total = total;
  para._available = available;
  return kom_call(nubisk_get_space, &para);
}

const char* kom_nubisk_get_cookie(void) {
  // Room for 1023 characters and the terminator. The record gives the handler no size, so a longer
  // cookie text needs this array and the handler's limit changed together.
  thread_local char cookie[1024];
  std::memset(cookie, 0, sizeof cookie);
  if (checked_first(true) != 0) return nullptr;
  kom_nubisk_get_cookie_para para{};
  para._cookie = cookie;
  if (kom_call(nubisk_get_cookie, &para) != 0) return nullptr;
  return cookie[0] != '\0' ? cookie : nullptr;
}

int kom_nubisk_logout(void) {
  int ret = checked_first(true);
  return ret != 0 ? ret : post_none(nubisk_logout);
}

int kom_nubisk_get_downloadable_url_from_webpage(const char* page_url, s32 user_data,
                                                 t_enb_page_scan_callback callback,
                                                 u32* action_id) {
  // The null test guards ob_strlen; an address of 8 characters is refused, one of 9 is posted.
  int ret = checked_first(page_url && ob_strlen(page_url) >= kMinPageUrlLen && action_id);
  if (ret != 0) return ret;
  kom_nubisk_page_scan_para para{};
  para._page_url = page_url;
  para._user_data = user_data;
  para._callback = callback;
  para._action_id = action_id;
  return kom_call(nubisk_get_downloadable_url_from_webpage, &para);
}

int kom_nubisk_get_downloadable_url_ids(const char* page_url, u32* ids, u32* count) {
  // Uses the same address test as the scan, so an address refused there is refused here as well.
  int ret = checked_first(page_url && ob_strlen(page_url) >= kMinPageUrlLen && count);
  if (ret != 0) return ret;
  clear_array(ids, count);
  kom_nubisk_url_ids_para para{};
  para._page_url = page_url;
  para._ids = ids;
  para._count = count;
  return kom_call(nubisk_get_downloadable_url_ids, &para);
}

int kom_nubisk_get_downloadable_url_info(u32 url_id, t_enb_downloadable_url* info) {
  int ret = checked_first(url_id != 0 && info);
  if (ret != 0) return ret;
  kom_nubisk_url_info_para para{};
  para._url_id = url_id;
  para._info = info;
  return kom_call(nubisk_get_downloadable_url_info, &para);
}

// ---- account ----

int kom_member_set_callback_func(t_kom_member_callback callback) {
  int ret = checked_first(callback != nullptr);
  if (ret != 0) return ret;
  kom_member_set_callback_para para{};
  para._callback = callback;
  return kom_call(member_set_callback, &para);
}

int kom_member_login(const char* user, const char* password) {
  // Null texts are refused but empty ones are posted. A 0 from this function does not mean that
  // the user is logged in.
  int ret = checked_first(user && password);
  if (ret != 0) return ret;
  kom_member_login_para para{};
  para._user = user;
  para._password = password;
  para._third = 0;
  return kom_call(member_login, &para);
}

int kom_member_logout(void) {
  int ret = checked(true);
  return ret != 0 ? ret : post_none(member_logout);
}

int kom_member_get_info(tagKOM_MEMBER_INFO* info) {
  int ret = checked(info != nullptr);
  if (ret != 0) return ret;
  kom_member_get_info_para para{};
  para._info = info;
  return kom_call(member_get_info, &para);
}
