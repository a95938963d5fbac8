// The P2SP task: creation, start and stop, the status refresh and the questions other modules
// ask of it.
#include "p2sp_download/p2sp_task.h"

#include <array>
#include <cstring>
#include <string>

#include "common/base_codec.h"
#include "common/mempool.h"
#include "common/ob_settings.h"
#include "common/ob_string.h"
#include "common/url.h"
#include "interface/ob_fs.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "p2sp_download/p2sp_hooks.h"
#include "reporter/reporter_sources.h"

namespace {

// Creates, starts, refreshes, stops and deletes P2SP downloads, each held in a slab record that
// embeds its data manager, connect manager and dispatcher. A creation request is checked, turned
// into one of five kinds and tested against running tasks through the g_tm callbacks before a
// record is taken and set up. While the task runs, pt_update_task_info pulls status and figures
// from the managers and decides when it has failed. Teardown is asynchronous: the data manager
// closes its file first, and only the closing event gives the record back to the slab.
s32 no_task(const u8*) { return 0; }
s32 no_task_by_url(const char*) { return 0; }
void no_signal(void) {}
void no_refresh(void) {}

constexpr pt_task_manager_ops kDefaultTm = {no_task, no_task_by_url, no_task, no_signal, no_refresh};
pt_task_manager_ops g_tm = kDefaultTm;

slab* g_task_slab = nullptr;

constexpr char kBrevandScheme[] = "brevand://";

u32 now_s() {
  u32 t = 0;
  ob_time(&t);
  return t;
}

u32 setting_or(const char* key, u32 fallback) {
  // The lookup's result is not checked: v starts as the fallback, and that is the answer unless
  // the lookup writes over it.
  u32 v = fallback;
  settings_get_int_item(key, &v);
  return v;
}

bool id_valid(const u8* id) {
  // An id of twenty zero bytes counts as absent, just like a null pointer. The zeroed cid and gcid
  // buffers in pt_create_task rely on this.
  static constexpr std::array<u8, 20> kZero{};
  return id != nullptr && std::memcmp(id, kZero.data(), 20) != 0;
}

data_manager* dm_of(download_task* task) { return &pt_of(task)->_data_manager; }

// A text given with its length, as a terminated string; false when the length runs past the
// text's end (a NUL inside it).
bool text_of(const char* p, u32 len, std::string* out) {
  // A null pointer with length 0 is a valid empty text, so an optional field may be left out; a
  // null pointer with a length is refused.
  if (p == nullptr) {
    out->clear();
    return len == 0;
  }
  out->assign(p, len);
  // For five bytes "ab", NUL, "cd", strlen gives 2, not 5, so the answer is false. The string has
  // been filled all the same.
  return std::strlen(out->c_str()) == len;
}

// Sets the cookie on the origin resource when it is one of the form "Cookie: ...".
void set_origin_cookie(resource* origin, const p2sp_create_para* para);

int add_origin(p2sp_task* pt, const std::string& url, const std::string& ref,
               const p2sp_create_para* para) {
  resource* origin = nullptr;
  int ret = cm_add_origin_server_resource(&pt->_task._connect_manager, -1, url.c_str(),
                                          static_cast<u32>(url.size()), ref.c_str(),
                                          static_cast<u32>(ref.size()), &origin);
  // The data manager is told of the origin only once the connect manager has made it, so it is not
  // handed a resource whose creation failed.
  if (ret != SUCCESS) return ret;
  set_origin_cookie(origin, para);
  return dm_set_origin_resource(&pt->_data_manager, origin);
}

std::string join_path(const std::string& dir, const std::string& name) {
  std::string path = dir;
  // Both "/a" and "/a/" joined with "b" give "/a/b"; an empty directory gives "/b".
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path + name;
}

}  // namespace

// The HTTP resource's cookie setter lives with the HTTP resource.
#include "http_data_pipe/http_resource.h"

namespace {
// A cookie that does not fit is dropped without an error, and creation goes on. The prefix test is
// case-sensitive, so "cookie: a=b" is ignored. The resource type must be tested before the cast,
// which is only valid for an HTTP resource.
void set_origin_cookie(resource* origin, const p2sp_create_para* para) {
  if (origin == nullptr || para->_cookie == nullptr || para->_cookie_len == 0) return;
  std::string cookie;
  if (!text_of(para->_cookie, para->_cookie_len, &cookie)) return;
  if (cookie.rfind("Cookie:", 0) != 0) return;
  if (get_resource_type(origin) == HTTP_RESOURCE) {
    http_resource_set_cookies(reinterpret_cast<http_resource*>(origin), cookie.c_str(),
                              static_cast<u32>(cookie.size()));
  }
}
}  // namespace

void pt_set_task_manager_ops(const pt_task_manager_ops* ops) {
  // Starting from the defaults means that a partly filled table is fine: an entry left null keeps
  // its do-nothing function, and callers can use g_tm without null checks. Passing null restores
  // the defaults.
  g_tm = kDefaultTm;
  if (ops == nullptr) return;
  if (ops->tm_is_task_exist) g_tm.tm_is_task_exist = ops->tm_is_task_exist;
  if (ops->tm_is_task_exist_by_url) g_tm.tm_is_task_exist_by_url = ops->tm_is_task_exist_by_url;
  if (ops->tm_is_task_exist_by_cid) g_tm.tm_is_task_exist_by_cid = ops->tm_is_task_exist_by_cid;
  if (ops->tm_signal_sevent_handle) g_tm.tm_signal_sevent_handle = ops->tm_signal_sevent_handle;
  if (ops->tm_refresh_boards) g_tm.tm_refresh_boards = ops->tm_refresh_boards;
}

int init_p2sp_task_module(void) {
  const int ret = init_download_task_module();
  if (ret != SUCCESS) return ret;
  // The report source and the hooks are installed only after the base module is up, so a failure
  // there leaves nothing of this module registered.
  reporter_set_p2sp_source(pt_report_values);
  pt_install_hooks();
  return mpool_create_slab_once(&g_task_slab, sizeof(p2sp_task), 5);
}

int uninit_p2sp_task_module(void) {
  // The report source is withdrawn before the slab goes, because pt_report_values reads records
  // that live in it.
  reporter_set_p2sp_source(nullptr);
  pt_remove_hooks();
  return mpool_destroy_slab_once(&g_task_slab);
}

/* ---- creation ---- */

int pt_check_if_old_file_exist(const char* directory, const char* name) {
  // For "a.zip" this looks at "a.zip", "a.zip.bv" and "a.zip.bv.cfg". A finished file is an error
  // and nothing is touched; both working files give 1, meaning the download can be continued. One
  // working file without the other is deleted and the answer is 0, so this check can change the
  // disk.
  const std::string path = join_path(directory, name);
  if (ob_file_exist(path.c_str())) return PT_ERR_FILE_EXISTS;
  const std::string tmp = path + ".bv";
  const std::string cfg = path + ".bv.cfg";
  const bool has_tmp = ob_file_exist(tmp.c_str()) != 0;
  const bool has_cfg = ob_file_exist(cfg.c_str()) != 0;
  if (has_tmp && has_cfg) return 1;
  if (has_tmp) ob_delete_file(tmp.c_str());
  if (has_cfg) ob_delete_file(cfg.c_str());
  return 0;
}

namespace {
bool url_ok(const p2sp_create_para* para) {
  std::string url;
  // Both limits are strict: a length equal to PT_MAX_URL_LEN is refused. The referrer is judged by
  // its length alone, so it may be empty.
  return para->_url != nullptr && para->_url_len > 0 && para->_url_len < PT_MAX_URL_LEN &&
         text_of(para->_url, para->_url_len, &url) && para->_ref_url_len < PT_MAX_URL_LEN;
}
}  // namespace

// Checks the request and may change *kind, so the caller must go on with the kind it gets back.
// The old-file check runs only when a name is given, since the working files are found by name.
int pt_check_if_para_vaild(const p2sp_create_para* para, u32* kind) {
  std::string dir;
  if (para->_file_path == nullptr || para->_file_path_len < 1 ||
      para->_file_path_len > PT_MAX_DIR_LEN ||
      !text_of(para->_file_path, para->_file_path_len, &dir)) {
    return PT_ERR_INVALID_DIR;
  }
  const bool has_name = para->_file_name != nullptr && para->_file_name_len > 0;
  bool continue_old = false;  // both old files exist for kind 1 (or a kind 4 made kind 3)
  if (has_name) {
    std::string name;
    if (!text_of(para->_file_name, para->_file_name_len, &name) ||
        para->_file_name_len > PT_MAX_NAME_LEN || !ob_is_file_name_valid(name.c_str())) {
      return PT_ERR_INVALID_FILE_NAME;
    }
    // A directory without a final slash will get one in pt_create_task, so it must be at least one
    // character below the limit.
    if (dir.back() != '/' && dir.size() >= PT_MAX_DIR_LEN) return PT_ERR_INVALID_DIR;
    const int old = pt_check_if_old_file_exist(dir.c_str(), name.c_str());
    if (old == PT_ERR_FILE_EXISTS) return old;
    if (old == 1) {
      if (*kind == PT_CONTINUE_BY_URL) {
        if (!url_ok(para)) return PT_ERR_INVALID_URL;
        continue_old = true;
      } else if (*kind == PT_BY_TCID_SIZE_GCID) {
        *kind = PT_CONTINUE_BY_TCID;
        continue_old = true;
      }
    } else if (*kind == PT_CONTINUE_BY_URL || *kind == PT_CONTINUE_BY_TCID) {
      // A continuation needs both working files; with none, or only one, there is nothing to
      // resume.
      return PT_ERR_NO_OLD_FILE;
    }
  }
  if (!continue_old) {
    switch (*kind) {
      case PT_NEW_BY_URL:
        if (!url_ok(para)) return PT_ERR_INVALID_URL;
        return SUCCESS;  // a URL task may leave the name to the server
      case PT_BY_TCID:
      case PT_BY_TCID_SIZE_GCID:
        if (!id_valid(para->_tcid)) return PT_ERR_INVALID_TCID;
        break;
      case PT_CONTINUE_BY_URL:
      case PT_CONTINUE_BY_TCID:
        break;
      default:
        return PT_ERR_INVALID_ARGUMENT;
    }
  }
  // Only a new URL task may come without a name, and it has returned above. For the other kinds a
  // missing name is an error, even if the rest is valid.
  return has_name ? static_cast<int>(SUCCESS) : static_cast<int>(PT_ERR_INVALID_FILE_NAME);
}

namespace {

// kind is a local copy, so the check can rewrite it before it is passed on. *out is cleared first,
// but a failed call can still leave a task there: pt_create_task sets it when the file has yet to
// close. Callers must look at both the result and *out.
int create_by(const p2sp_create_para* para, u32 kind, download_task** out) {
  if (para == nullptr || out == nullptr) return PT_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  int ret = pt_check_if_para_vaild(para, &kind);
  if (ret != SUCCESS) return ret;
  return pt_create_task(para, kind, out);
}

// "brevand://" + Base64 of two marker characters, the URL and two more: the URL.
int decode_brevand(std::string* url) {
  std::string text = url->substr(sizeof(kBrevandScheme) - 1);
  if (!text.empty() && text.back() == '/') text.pop_back();
  u8 decoded[PT_MAX_URL_LEN];
  u32 count = 0;
  if (ob_base64_decode(text.c_str(), decoded, sizeof(decoded) - 1, &count) != SUCCESS) {
    return PT_ERR_INVALID_URL;
  }
  u32 n = count > 0 ? count - 1 : 0;
  // Strip the zero bytes the decoder leaves from padding before measuring.
  while (n > 0 && decoded[n - 1] == 0) --n;
  // Two bytes are cut from each end, so at least five are needed for a URL of one character. With
  // n = 20, the URL is the 16 bytes from index 2 to 17.
  if (n <= 4) return PT_ERR_INVALID_URL;
  url->assign(reinterpret_cast<const char*>(decoded) + 2, n - 4);
  // A zero byte inside the decoded text would cut the URL short for the C string calls later on,
  // so it is refused.
  if (std::strlen(url->c_str()) != url->size()) return PT_ERR_INVALID_URL;
  return SUCCESS;
}

}  // namespace

int pt_create_new_task_by_url(const p2sp_create_para* para, download_task** out) {
  return create_by(para, PT_NEW_BY_URL, out);
}
int pt_create_continue_task_by_url(const p2sp_create_para* para, download_task** out) {
  return create_by(para, PT_CONTINUE_BY_URL, out);
}
int pt_create_new_task_by_tcid(const p2sp_create_para* para, download_task** out) {
  return create_by(para, PT_BY_TCID, out);
}
int pt_create_continue_task_by_tcid(const p2sp_create_para* para, download_task** out) {
  return create_by(para, PT_CONTINUE_BY_TCID, out);
}
int pt_create_task_by_tcid_file_size_gcid(const p2sp_create_para* para, download_task** out) {
  return create_by(para, PT_BY_TCID_SIZE_GCID, out);
}

// Builds the parts in order of need. The connect manager gets only the address of the data
// manager, which is initialised after it; the dispatcher comes third because it takes its info
// from the data manager and a pointer to the connect manager.
int pt_init_task(download_task* task) {
  p2sp_task* pt = pt_of(task);
  int ret = cm_init_connect_manager(&task->_connect_manager, &pt->_data_manager,
                                    dm_abandon_resource);
  if (ret != SUCCESS) return ret;
  ret = dm_init_data_manager(&pt->_data_manager, task);
  if (ret != SUCCESS) {
    cm_uninit_connect_manager(&task->_connect_manager);
    return ret;
  }
  pt->_dm_inited = 1;
  dispatcher_data_info info{};
  dm_get_dispatcher_data_info(&pt->_data_manager, &info);
  ret = ds_init_dispatcher(&task->_dispatcher, &info, &task->_connect_manager);
  if (ret != SUCCESS) {
    cm_uninit_connect_manager(&task->_connect_manager);
    return ret;
  }
  init_task(task, P2SP_TASK_TYPE);
  std::memset(&task->_res_query_report_para, 0, sizeof(task->_res_query_report_para));
  return SUCCESS;
}

namespace {

// Takes a continued download's resume file and its origin (creation kinds 1 and 3).
int open_old(p2sp_task* pt, const std::string& dir, const std::string& name) {
  const std::string cfg = join_path(dir, name) + ".bv.cfg";
  return dm_open_old_file(&pt->_data_manager, cfg.c_str());
}

// Fills a fresh record according to its kind. It returns at the first error without undoing
// anything, since pt_create_task tears the whole record down. cid is null when the request had
// none, while gcid is a buffer that may be all zeros and so goes through id_valid.
int setup_kind(p2sp_task* pt, u32 kind, const p2sp_create_para* para, const std::string& dir,
               const std::string& name, const std::string& url, const u8* cid, const u8* gcid,
               u64 size) {
  data_manager* dm = &pt->_data_manager;
  const char* user_name = name.empty() ? nullptr : name.c_str();
  std::string ref;
  text_of(para->_ref_url, para->_ref_url_len, &ref);
  int ret;
  switch (kind) {
    case PT_NEW_BY_URL:
      ret = dm_set_file_info(dm, user_name, dir.c_str(), url.c_str(), ref.c_str());
      if (ret != SUCCESS) return ret;
      ret = add_origin(pt, url, ref, para);
      if (ret != SUCCESS) return ret;
      // This takes effect only because pt_create_task stores the creation kind before calling
      // setup_kind: pt_set_origin_mode ignores tasks of other kinds.
      return pt_set_origin_mode(&pt->_task, 1);
    case PT_CONTINUE_BY_URL: {
      ret = dm_set_file_info(dm, user_name, dir.c_str(), url.c_str(), ref.c_str());
      if (ret != SUCCESS) return ret;
      ret = open_old(pt, dir, name);
      if (ret != SUCCESS) return ret;
      u8 stored[20];
      // The ids in the resume file are known only once it is open, so this is the first chance to
      // see that another task is already fetching the same content, perhaps from another URL.
      if (dm_get_cid(dm, stored) && id_valid(stored) && g_tm.tm_is_task_exist_by_cid(stored)) {
        return PT_ERR_TASK_EXISTS;
      }
      if (dm_get_shub_gcid(dm, stored) && id_valid(stored) && g_tm.tm_is_task_exist(stored)) {
        return PT_ERR_TASK_EXISTS;
      }
      char* stored_url = nullptr;
      if (dm_get_origin_url(dm, &stored_url) && stored_url != nullptr && stored_url[0] != '\0' &&
          std::strcmp(stored_url, PT_PLACEHOLDER_URL) != 0) {
        std::string chosen = stored_url;
        std::string chosen_ref;
        char* stored_ref = nullptr;
        if (dm_get_origin_ref_url(dm, &stored_ref) && stored_ref != nullptr) {
          chosen_ref = stored_ref;
        }
        // The stored URL normally wins over the one in the request. For a LAN address that
        // differs, ignoring case, the new URL and its referrer are used instead.
        if (pt->_is_lan_url && ob_stricmp(url.c_str(), stored_url) != 0) {
          chosen = url;
          chosen_ref = ref;
        }
        if (g_tm.tm_is_task_exist_by_url(chosen.c_str())) return PT_ERR_TASK_EXISTS;
        ret = dm_set_origin_url_info(dm, chosen.c_str(), chosen_ref.c_str());
        if (ret != SUCCESS) return ret;
        return add_origin(pt, chosen, chosen_ref, para);
      }
      // The cid is read again because the gcid lookup above used the same buffer.
      if (!dm_get_cid(dm, stored) || !id_valid(stored)) return PT_ERR_NO_ORIGIN_NOR_CID;
      pt->_is_cid_ok = 1;
      // With no origin URL left, the task goes on by its cid alone. Recording the new kind keeps
      // pt_is_task_exist_by_url from matching it.
      pt->_task_created_type = PT_CONTINUE_BY_TCID;
      return SUCCESS;
    }
    case PT_CONTINUE_BY_TCID: {
      ret = dm_set_file_info(dm, user_name, dir.c_str(), PT_PLACEHOLDER_URL, "");
      if (ret != SUCCESS) return ret;
      ret = open_old(pt, dir, name);
      if (ret != SUCCESS) return ret;
      u8 stored[20];
      if (!dm_get_cid(dm, stored) || !id_valid(stored)) return PT_ERR_BAD_STORED_CID;
      if (g_tm.tm_is_task_exist_by_cid(stored)) return PT_ERR_TASK_EXISTS;
      // The resume file must belong to the content asked for; otherwise old data of one file would
      // be continued as another.
      if (cid == nullptr || std::memcmp(stored, cid, 20) != 0) return PT_ERR_BAD_STORED_CID;
      pt->_is_cid_ok = 1;
      u8 stored_gcid[20];
      // A gcid from the resume file takes precedence, and the caller's is used only when none is
      // stored. With neither, _is_gcid_ok stays 0 and the task still goes ahead.
      if (dm_get_shub_gcid(dm, stored_gcid) && id_valid(stored_gcid)) {
        if (g_tm.tm_is_task_exist(stored_gcid)) return PT_ERR_TASK_EXISTS;
        pt->_is_gcid_ok = 1;
      } else if (id_valid(gcid)) {
        ret = dm_set_gcid(dm, gcid);
        if (ret != SUCCESS) return ret;
        pt->_is_gcid_ok = 1;
      }
      return SUCCESS;
    }
    case PT_BY_TCID:
    case PT_BY_TCID_SIZE_GCID:
      // Both kinds are recorded as PT_BY_TCID; from here on they differ only in whether a gcid and
      // a size were given.
      pt->_task_created_type = PT_BY_TCID;
      ret = dm_set_file_info(dm, user_name, dir.c_str(), PT_PLACEHOLDER_URL, "");
      if (ret != SUCCESS) return ret;
      ret = dm_set_cid(dm, cid);
      if (ret != SUCCESS) return ret;
      pt->_is_cid_ok = 1;
      if (id_valid(gcid)) {
        ret = dm_set_gcid(dm, gcid);
        if (ret != SUCCESS) return ret;
        pt->_is_gcid_ok = 1;
      }
      // Zero stands for an unknown size and is not passed to the data manager.
      if (size != 0) return dm_set_file_size(dm, size);
      return SUCCESS;
    default:
      return PT_ERR_INVALID_ARGUMENT;
  }
}

}  // namespace

// Works in two stages: first it settles the kind, ids, name and URL on the stack and refuses
// duplicates, then it takes a record and sets it up. Errors in the first stage can simply return;
// those after the record is taken need cleanup.
int pt_create_task(const p2sp_create_para* para, u32 kind, download_task** out) {
  std::string dir;
  // The results of text_of are ignored here because pt_check_if_para_vaild has already tested the
  // directory, the name and, for the URL kinds, the URL. A direct caller must run that check
  // first.
  text_of(para->_file_path, para->_file_path_len, &dir);
  if (dir.empty() || dir.back() != '/') {
    if (dir.size() >= PT_MAX_DIR_LEN) return PT_ERR_INVALID_DIR;
    dir.push_back('/');
  }
  std::string name;
  text_of(para->_file_name, para->_file_name_len, &name);
  std::string url;
  u8 cid[20] = {};
  u8 gcid[20] = {};
  bool has_cid = id_valid(para->_tcid);
  if (has_cid) std::memcpy(cid, para->_tcid, 20);
  if (id_valid(para->_gcid)) std::memcpy(gcid, para->_gcid, 20);
  u64 size = para->_file_size;
  u32 cdn_query = 0;
  u32 is_lan = 0;
  switch (kind) {
    case PT_BY_TCID_SIZE_GCID:
      if (id_valid(gcid) && g_tm.tm_is_task_exist(gcid)) return PT_ERR_TASK_EXISTS;
      cdn_query = 1;
      break;
    case PT_BY_TCID:
    case PT_CONTINUE_BY_TCID:
      break;
    case PT_NEW_BY_URL:
    case PT_CONTINUE_BY_URL: {
      text_of(para->_url, para->_url_len, &url);
      // Unwrapped before anything else looks at the URL, so the parser and the duplicate check
      // below see the real address.
      if (url.rfind(kBrevandScheme, 0) == 0) {
        const int ret = decode_brevand(&url);
        if (ret != SUCCESS) return ret;
      }
      char vod_name[PT_NAME_BUF] = {};
      u8 vcid[20];
      u8 vgcid[20];
      u64 vsize = 0;
      if (ob_parse_pomoro_vod_url(url.c_str(), 0, vcid, vgcid, &vsize, vod_name) == SUCCESS) {
        std::memcpy(cid, vcid, 20);
        std::memcpy(gcid, vgcid, 20);
        has_cid = true;
        // A URL that carries its own ids is handled as a task by cid. A new one also takes its
        // size from the URL, and its name if the caller gave none; a continued one must have a
        // name, since that is how its resume file is found.
        if (kind == PT_NEW_BY_URL) {
          kind = PT_BY_TCID_SIZE_GCID;
          size = vsize;
          if (name.empty()) name = vod_name;
        } else {
          if (name.empty()) return PT_ERR_INVALID_FILE_NAME;
          kind = PT_CONTINUE_BY_TCID;
        }
        cdn_query = 1;
      } else {
        // Only a plain URL is compared by address; one that carried ids is compared by cid further
        // down.
        if (g_tm.tm_is_task_exist_by_url(url.c_str())) return PT_ERR_TASK_EXISTS;
        is_lan = ob_check_if_in_nat_url(url.c_str()) == 1 ? 1 : 0;
      }
      break;
    }
    default:
      return PT_ERR_INVALID_ARGUMENT;
  }
  // kind may have changed in the switch, so this test also covers URL requests that became cid
  // tasks.
  if ((kind == PT_BY_TCID || kind == PT_CONTINUE_BY_TCID || kind == PT_BY_TCID_SIZE_GCID) &&
      g_tm.tm_is_task_exist_by_cid(cid)) {
    return PT_ERR_TASK_EXISTS;
  }

  void* item = nullptr;
  int ret = mpool_get_slip(g_task_slab, &item);
  if (ret != SUCCESS) return ret;
  auto* pt = static_cast<p2sp_task*>(item);
  // A slab record may hold an earlier task's data. Zeroing it gives flags such as _dm_inited,
  // _is_cid_ok and _report_level their starting value.
  std::memset(pt, 0, sizeof(*pt));
  ret = pt_init_task(&pt->_task);
  if (ret != SUCCESS) {
    mpool_free_slip(g_task_slab, pt);
    return ret;
  }
  // Both fields must be set before setup_kind, which reads _is_lan_url and may replace the
  // creation kind.
  pt->_task_created_type = kind;
  pt->_is_lan_url = is_lan;
  ret = setup_kind(pt, kind, para, dir, name, url, has_cid ? cid : nullptr, gcid, size);
  if (ret != SUCCESS) {
    // The connect manager and dispatcher are shut down before the data manager, whose closing
    // event frees the record that holds them.
    cm_uninit_connect_manager(&pt->_task._connect_manager);
    ds_unit_dispatcher(&pt->_task._dispatcher);
    if (pt->_dm_inited) {
      // The data manager closes its file and then calls the closing event, which frees the
      // record; the caller defers its answer until then.
      dm_unit_data_manager(&pt->_data_manager);
      *out = &pt->_task;
    } else {
      mpool_free_slip(g_task_slab, pt);
    }
    return ret;
  }
  pt->_is_cdn_query = cdn_query;
  pt->_task._task_type = P2SP_TASK_TYPE;
  *out = &pt->_task;
  return SUCCESS;
}

/* ---- life ---- */

int pt_start_task(download_task* task) {
  if (task == nullptr) return PT_ERR_INVALID_ARGUMENT;
  if (task->_task_status != TASK_S_IDLE) return PT_ERR_ALREADY_STARTED;
  task->_start_time = now_s();
  data_manager* dm = dm_of(task);
  const u64 size = dm_get_file_size(dm);
  // A file already complete, say 1000 of 1000 bytes, needs no dispatcher and no queries; the next
  // refresh picks up its status. A size of 0 is unknown and counts as incomplete.
  if (size == 0 || dm_get_download_data_size(dm) != size) {
    int ret = ds_start_dispatcher(&task->_dispatcher);
    if (ret != SUCCESS) return ret;
    ret = pt_start_query(task);
    if (ret != SUCCESS) {
      // The dispatcher is stopped again so that a failed start leaves nothing running. The status
      // is set to running only after both steps succeed.
      ds_stop_dispatcher(&task->_dispatcher);
      return ret;
    }
  }
  task->_task_status = TASK_S_RUNNING;
  return SUCCESS;
}

int pt_stop_task(download_task* task) {
  if (task == nullptr) return PT_ERR_INVALID_ARGUMENT;
  if (task->_task_status == TASK_S_STOPPED) return PT_ERR_NOT_RUNNING;
  pt_send_stop_report(task);
  pt_stop_query(task);
  ds_stop_dispatcher(&task->_dispatcher);
  // Must come before the status becomes TASK_S_STOPPED, because the result reports are chosen by
  // whether the task succeeded or failed.
  pt_send_result_reports(task);
  task->_task_status = TASK_S_STOPPED;
  return SUCCESS;
}

// The answer is PT_ERR_DEFERRED because the record is still in use while the data manager closes
// its file. It is freed in pt_notify_file_closing_result_event, so the caller must not treat the
// task as gone yet.
int pt_delete_task(download_task* task) {
  if (task == nullptr) return PT_ERR_INVALID_ARGUMENT;
  p2sp_task* pt = pt_of(task);
  pt_stop_query(task);
  delete_task(task);
  dm_unit_data_manager(&pt->_data_manager);
  return PT_ERR_DEFERRED;
}

// Builds one number that says why a task stalled, from what is known about its sources and the
// network. pt_update_task_info puts it in place of the plain PT_ERR_STALLED.
u32 pt_get_detail_err_code(download_task* task) {
  p2sp_task* pt = pt_of(task);
  connect_manager* cm = &task->_connect_manager;
  u32 flags = pt->_report_flags | PT_RF_COMPUTED;
  u32 encap = 0;
  settings_get_int_item("p2p.http_encap_state", &encap);
  if (encap == 2) flags |= PT_RF_HTTP_ENCAP;
  const u32 servers = list_size(&cm->_idle_server_res_list) +
                      list_size(&cm->_using_server_res_list) +
                      list_size(&cm->_candidate_server_res_list) +
                      list_size(&cm->_retry_server_res_list) +
                      list_size(&cm->_discard_server_res_list);
  const u32 peers = list_size(&cm->_idle_peer_res_list) + list_size(&cm->_using_peer_res_list) +
                    list_size(&cm->_candidate_peer_res_list) +
                    list_size(&cm->_retry_peer_res_list) +
                    list_size(&cm->_discard_peer_res_list);
  if (cm->_origin_res != nullptr) {
    // The low 16 bits are given over to the origin's error code: an error of 404 puts 0x0194
    // there, while the high half is kept. The source flags are added afterwards, so this step does
    // not wipe them.
    flags = (flags & 0xFFFF0000u) | (cm->_origin_res->_err_code & 0xFFFFu);
    // With an origin present, one server resource is not enough to set the flag; without one, a
    // single server is.
    if (servers > 1) flags |= PT_RF_SERVER_RES;
  } else if (servers > 0) {
    flags |= PT_RF_SERVER_RES;
  }
  u32 nubisk[3] = {};
  if (cm_get_nubisk_info(cm, -1, nubisk) == SUCCESS && nubisk[1] != 0) flags |= PT_RF_NUBISK_RES;
  if (peers > 0) flags |= PT_RF_PEER_RES;
  u32 net_bits = 0;
  const u32 net = ob_get_net_type();
  switch (net) {
    case 65537: net_bits = 0x50000; break;
    case 65538: net_bits = 0x60000; break;
    case 131073: net_bits = 0x90000; break;
    case 131074: net_bits = 0xA0000; break;
    default:
      if (net & 0x40000) {
        // The low bits are tested in order and the first match wins: 0x40003 gives 0xD0000, and
        // 0x40000 alone gives 0xC0000. These codes use bits 16 to 19, clear of the origin's error
        // below them.
        net_bits = (net & 1) ? 0xD0000 : (net & 2) ? 0xE0000 : (net & 4) ? 0xF0000 : 0xC0000;
      }
      break;
  }
  u32 code = net_bits | flags;
  if (net_bits == 0 && flags == 0) code = PT_ERR_STALLED;
  pt->_report_flags = code;
  return code;
}

u32 pt_running_queries(download_task* task) {
  // A bit is set only while that query is waiting for its answer, so 0 means that none of the four
  // can still bring sources.
  const p2sp_task* pt = pt_of(task);
  u32 running = 0;
  if (pt->_res_query_shub_state == RES_QUERY_REQING) running |= PT_QUERY_SHUB;
  if (pt->_res_query_phub_state == RES_QUERY_REQING) running |= PT_QUERY_PHUB;
  if (pt->_res_query_tracker_state == RES_QUERY_REQING) running |= PT_QUERY_TRACKER;
  if (pt->_res_query_cdn_state == RES_QUERY_REQING) running |= PT_QUERY_CDN;
  return running;
}

s32 pt_nothing_left_to_try(download_task* task) {
  if (pt_running_queries(task) != 0) return FALSE;  // an answer may still bring sources
  return cm_is_all_res_failed(&task->_connect_manager) ? TRUE : FALSE;
}

// Answers 1 for on, 0 for off and -1 for leave as it is. With the default limits of 10240 and
// 20480, a speed of 8000 gives 1; a speed of 30000 with 5000 from the CDN leaves 25000 and gives
// 0. A speed of 15000 gives -1, and this gap keeps the mode from flipping back and forth.
s32 pt_wanted_cdn_mode(u32 speed, u32 cdn_speed) {
  s32 enable = 1;
  settings_get_bool_item("system.enable_cdn_mode", &enable);
  if (!enable) return 0;
  const u32 on_below = setting_or("system.enable_cdn_speed", 10) * 1024;
  const u32 off_above = setting_or("system.disable_cdn_speed", 20) * 1024;
  // The speeds are unsigned, so a CDN figure above the total must give 0 rather than wrap round to
  // a huge number.
  const u32 without_cdn = speed > cdn_speed ? speed - cdn_speed : 0;
  if (speed < on_below) return 1;
  if (without_cdn > off_above) return 0;
  return -1;
}

// The order matters: the status and sizes are refreshed first, then the stall checks use them,
// then a failure code is refined, and last the downloaded size is adjusted. Tasks in other states
// are refused, so a finished result is not overwritten.
int pt_update_task_info(download_task* task) {
  if (task == nullptr) return PT_ERR_INVALID_ARGUMENT;
  if (task->_task_status != TASK_S_RUNNING && task->_task_status != TASK_S_VOD) {
    return PT_ERR_NOT_RUNNING;
  }
  p2sp_task* pt = pt_of(task);
  data_manager* dm = &pt->_data_manager;
  connect_manager* cm = &task->_connect_manager;
  const s32 status = dm_get_status_code(dm);
  switch (status) {
    case DM_STATUS_SUCCESS: task->_task_status = TASK_S_SUCCESS; task->_failed_code = 0; break;
    case 150: task->_task_status = TASK_S_VOD; task->_failed_code = 0; break;
    case DM_STATUS_RUNNING: task->_task_status = TASK_S_RUNNING; task->_failed_code = 0; break;
    default:
      task->_task_status = TASK_S_FAILED;
      task->_failed_code = static_cast<u32>(status);
      break;
  }
  task->_percent = dm_get_file_percent(dm);
  task->_file_size = dm_get_file_size(dm);
  task->_downloaded_data_size = dm_get_download_data_size(dm);
  task->_written_data_size = dm_get_writed_data_size(dm);
  task->_upload_speed = cm_get_upload_speed(cm);
  if (task->_task_status == TASK_S_RUNNING) {
    const bool all_written =
        task->_file_size != 0 && task->_written_data_size >= task->_file_size;
    // Two cases are not a stall even if no data is arriving: data has come but the file creation
    // has no result yet, or everything is written and the final status is still due.
    if ((task->_file_create_status == 0 && task->_downloaded_data_size > 0) || all_written) {
      cm_set_not_idle_status(cm, -1);
    } else if (cm_is_idle_status(cm, -1) &&
               (task->_written_data_size < task->_file_size || task->_file_size == 0)) {
      dt_failure_exit(task, PT_ERR_STALLED);
    } else if (pt_nothing_left_to_try(task) &&
               (task->_downloaded_data_size < task->_file_size || task->_file_size == 0)) {
      // Every source failed for good and none can still come: waiting out the idle rounds
      // would only delay the answer.
      const resource* origin = cm->_origin_res;
      const u32 code = origin != nullptr && origin->_err_code != 0
                           ? origin->_err_code
                           : static_cast<u32>(PT_ERR_STALLED);
      dt_failure_exit(task, code);
    }
  }
  dt_update_task_info(task);
  if (task->_task_status == TASK_S_RUNNING) {
    const s32 mode = pt_wanted_cdn_mode(task->_speed, cm_get_cdn_speed(cm));
    if (mode >= 0) pt_set_cdn_mode(task, static_cast<u32>(mode));
  }
  if (task->_task_status == TASK_S_SUCCESS || task->_task_status == TASK_S_FAILED) {
    std::memset(pt->_report_value, 0, sizeof(pt->_report_value));
    if (task->_peer_speed != 0) pt->_report_level = 1;
    // The plain stall code is replaced by the detailed one here, while the connect manager's
    // resource lists can still be counted.
    if (task->_failed_code == PT_ERR_STALLED) task->_failed_code = pt_get_detail_err_code(task);
  }
  if ((task->_task_status == TASK_S_RUNNING || task->_task_status == TASK_S_VOD) &&
      task->_file_size != 0 && task->_downloaded_data_size >= task->_file_size) {
    const bool done = (task->_written_data_size >= task->_file_size &&
                       task->_task_status == TASK_S_VOD) ||
                      dm_check_pomoro_lan_file_finished(dm);
    // Until the file is really finished, one byte is held back so that the task does not look
    // complete: with 1000 of 1000 bytes downloaded but only 900 written, it shows 999. In the
    // running state only the data manager's own check lifts this; the written size counts for
    // TASK_S_VOD alone.
    task->_downloaded_data_size = done ? task->_file_size : task->_file_size - 1;
  }
  return SUCCESS;
}

/* ---- queries of other modules ---- */

int pt_get_task_file_name(download_task* task, char* buffer, u32* length) {
  if (task == nullptr || buffer == nullptr || length == nullptr) return PT_ERR_INVALID_ARGUMENT;
  char* name = nullptr;
  if (!dm_get_filnal_file_name(dm_of(task), &name)) name = nullptr;
  return dt_give_file_name(name, dm_of(task)->_file_info._has_postfix, buffer, length);
}

int pt_get_task_tcid(download_task* task, u8* out) {
  if (task == nullptr || out == nullptr) return PT_ERR_INVALID_ARGUMENT;
  return dm_get_cid(dm_of(task), out) ? static_cast<int>(SUCCESS)
                                      : static_cast<int>(PT_ERR_INVALID_TCID);
}

s32 pt_is_task_exist_by_gcid(download_task* task, const u8* gcid) {
  u8 own[20];
  // Once _is_gcid_ok is set the stored gcid is compared, otherwise the one calculated from the
  // data. own is read only when the lookup succeeded.
  const bool has = pt_of(task)->_is_gcid_ok ? dm_get_shub_gcid(dm_of(task), own)
                                            : dm_get_calc_gcid(dm_of(task), own);
  return has && gcid != nullptr && std::memcmp(own, gcid, 20) == 0 ? TRUE : FALSE;
}

s32 pt_is_task_exist_by_url(download_task* task, const char* url) {
  p2sp_task* pt = pt_of(task);
  // Tasks made by cid hold a placeholder as their URL, so they are left out of the comparison.
  if (pt->_task_created_type != PT_NEW_BY_URL && pt->_task_created_type != PT_CONTINUE_BY_URL) {
    return FALSE;
  }
  char* origin = nullptr;
  return url != nullptr && dm_get_origin_url(dm_of(task), &origin) && origin != nullptr &&
                 ob_stricmp(origin, url) == 0
             ? TRUE
             : FALSE;
}

s32 pt_is_task_exist_by_cid(download_task* task, const u8* cid) {
  u8 own[20];
  return pt_of(task)->_is_cid_ok && cid != nullptr && dm_get_cid(dm_of(task), own) &&
                 std::memcmp(own, cid, 20) == 0
             ? TRUE
             : FALSE;
}

int pt_set_origin_mode(download_task* task, u32 mode) {
  if (task == nullptr) return PT_ERR_INVALID_ARGUMENT;
  if (pt_of(task)->_task_created_type != PT_NEW_BY_URL) return SUCCESS;
  const u32 was = cm_get_origin_mode(&task->_connect_manager);
  cm_set_origin_mode(&task->_connect_manager, mode);
  // Leaving origin-only mode is what starts the resource queries. Setting the same mode again, or
  // switching it on, starts nothing.
  if (was && !mode) return pt_start_query(task);
  return SUCCESS;
}

int pt_set_cdn_mode(download_task* task, u32 mode) {
  return cm_set_cdn_mode(&task->_connect_manager, -1, mode);
}

s32 pt_is_shub_ok(download_task* task) {
  if (task == nullptr) return TRUE;
  p2sp_task* pt = pt_of(task);
  // The comparison relies on the order of the query states: those from RES_QUERY_SUCCESS upwards
  // count as settled. A null task is also reported as ok.
  return pt->_is_shub_found || pt->_res_query_shub_state >= RES_QUERY_SUCCESS ? TRUE : FALSE;
}

int pt_get_file_size_after_data(download_task* task) {
  if (task == nullptr) return PT_ERR_INVALID_ARGUMENT;
  pt_of(task)->_is_size_from_data = 1;
  return SUCCESS;
}

int pt_notify_file_creating_result_event(download_task* task, s32 ok) {
  if (task == nullptr) return PT_ERR_INVALID_ARGUMENT;
  // Exactly 1 means created; other values are stored as 2. That keeps 0 distinct, which
  // pt_update_task_info reads as no result yet.
  task->_file_create_status = ok == 1 ? 1 : 2;
  return SUCCESS;
}

int pt_notify_file_closing_result_event(download_task* task) {
  if (task == nullptr) return PT_ERR_INVALID_ARGUMENT;
  // The end of a record's life, reached after pt_delete_task or a failed creation. The task
  // pointer is invalid from here on, so the signal that wakes the waiting side comes after it and
  // takes no argument.
  mpool_free_slip(g_task_slab, pt_of(task));
  g_tm.tm_signal_sevent_handle();
  return SUCCESS;
}

int pt_notify_status_settled(download_task* task) {
  if (task == nullptr) return PT_ERR_INVALID_ARGUMENT;
  g_tm.tm_refresh_boards();
  return SUCCESS;
}

s32 pt_get_excellent_filename(download_task* task, char* buffer, u32 length) {
  if (task == nullptr || buffer == nullptr) return FALSE;
  return cm_get_excellent_filename(&task->_connect_manager, buffer, length);
}

int pt_set_origin_download_mode(download_task* task, resource* origin) {
  if (task == nullptr) return PT_ERR_INVALID_ARGUMENT;
  return cm_set_origin_download_mode(&task->_connect_manager, origin);
}
