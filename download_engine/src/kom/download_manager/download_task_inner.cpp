/*
 * Turns a creation request into a task record and registers it in the task file, the id map, the
 * content-key and file-name indexes and the order list. dt_create_task_impl drives this:
 * dt_init_task_info derives the content key, refuses a duplicate and has fill_p2sp or fill_bt fill
 * a full record, which then gets its id and is registered step by step. The record enters the
 * cache before it is filled, so every failure after that has to release it through
 * dt_uninit_task_info. dt_check_urgent_task_para runs related checks without making a record, and
 * the renaming functions at the end keep the file-name index in step with the name.
 */
#include "kom/download_manager/download_task_inner.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/ob_utility.h"
#include "common/url.h"
#include "interface/ob_fs.h"
#include "interface/ob_os.h"
#include "kom/download_manager/download_task_data.h"
#include "kom/download_manager/dt_task_data.h"
#include "kom/download_manager/dt_task_store.h"
#include "kom/em_common/em_link.h"
#include "kom/em_torrent_parser/em_torrent_parser.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "kom/scheduler/em_scheduler.h"
#include "kom/settings/em_settings.h"

namespace {

constexpr u32 kMinUrlLen = 9;
constexpr u32 kMaxGivenPath = 511;
constexpr u32 kMaxGivenName = 503;
constexpr s32 kFileMissing = 6162;
// The default selection casts indexes to u16, so a larger one would wrap to another file's number;
// 0xFFFF is left out as well.
constexpr u32 kMaxFileIndex = 0xFFFE;
constexpr u64 kSmallFile = 5120;

// The length is an upper bound: the copy ends at the first zero byte, so "abc" given with length 4
// and its terminator yields three characters. Null and a leading zero byte both yield an empty
// string, which is why callers test the result and not just the length they were given.
std::string text_of(const char* text, u32 length) {
  if (text == nullptr) return {};
  return std::string(text, strnlen(text, length));
}

bool url_scheme_ok(const std::string& url) {
  static const char* const kWeb[] = {"http://", "ftp://", "https://", "HTTP://", "FTP://", "HTTPS://"};
  static const char* const kOther[] = {"ed2k://", "ED2K://", "brevand://", "BREVAND://"};
  if (url.size() < kMinUrlLen) return false;
  for (const char* s : kWeb)
    if (url.compare(0, std::strlen(s), s) == 0) {
      url_object object;
      return ob_url_to_object(url.c_str(), static_cast<u32>(url.size()), &object) == 0;
    }
  for (const char* s : kOther)
    if (url.compare(0, std::strlen(s), s) == 0) return true;
  return false;
}

// Looks at no more than 40 characters, so shorter text is refused before conversion and whatever
// follows the fortieth is not examined. The output must hold 20 bytes.
s32 cid_of(const char* text, u8* out) {
  if (text == nullptr || strnlen(text, 40) < 40) return -1;
  return ob_string_to_cid(text, out) < 0 ? -1 : 0;
}

std::string download_path() {
  // The "./" put in beforehand is the answer when the call leaves the buffer untouched.
  char buffer[256] = "./";
  em_get_download_path_imp(buffer);
  return buffer;
}

/* Another task holds the key, or the file (or its ".bv") is in the directory. */
bool name_clashes(const std::string& path, const std::string& name, bool check_files) {
  // The key covers directory and name together, so the same name in two directories does not
  // clash. Asking the index first also catches a task whose file is not on disk yet.
  const u32 key = dt_generate_file_name_eigenvalue(path.data(), static_cast<u32>(path.size()), name.data(),
                                                   static_cast<u32>(name.size()));
  if (dt_is_file_exist(key) == 1) return true;
  return check_files && dt_is_final_file_exist(path, name);
}

/* The directory of a creation: the given one (it must exist unless no-disk) or the download
 * path. */
s32 take_path(const t_kom_create_task* para, std::string* path) {
  if (para->_path != nullptr) {
    if (para->_path_len == 0 || para->_path_len > kMaxGivenPath) return KOM_ERR_BAD_PATH;
    *path = text_of(para->_path, para->_path_len);
    if (path->empty() || (para->_no_disk == 0 && ob_dir_exist(path->c_str()) == 0)) return KOM_ERR_BAD_PATH;
  } else {
    *path = download_path();
  }
  // Applies to the download path too, which has passed none of the checks above.
  return path->size() > DT_MAX_TEXT_LEN ? KOM_ERR_BAD_PATH : 0;
}

/* The caller's user data as a container of one item. */
s32 take_user_data(const t_kom_create_task* para, dt_task* task) {
  if (para->_user_data == nullptr || para->_user_data_len == 0) return 0;
  dt_task_parts& p = *task->_parts;
  p._user_data = dt_make_user_data_container(static_cast<const char*>(para->_user_data), para->_user_data_len);
  // An empty container is the sign that it could not be built. The flag is set only after this
  // test, so a flagged record holds data.
  if (p._user_data.empty()) return KOM_ERR_INVALID_ARGUMENT;
  task->_info._flags |= DT_FLAG_USER_DATA;
  // Counts the container's bytes, not the caller's _user_data_len.
  task->_info._user_data_len = static_cast<u32>(p._user_data.size());
  return 0;
}

/* Steps 4 to 8 of a P2SP creation, on the record already in the cache. */
s32 fill_p2sp(const t_kom_create_task* para, const std::string& url, dt_task* task) {
  dt_task_info& i = task->_info;
  dt_task_parts& p = *task->_parts;
  const u32 type = para->_type;
  const bool no_disk = para->_no_disk != 0;
  // The path comes first because the clash test, the file-name key and the disk check all use it.
  // An error return leaves the record partly filled; dt_init_task_info releases it.
  s32 ret = take_path(para, &p._path);
  if (ret != 0) return ret;
  // The name.
  if (para->_name != nullptr) {
    if (para->_name_len == 0 || para->_name_len > kMaxGivenName) return KOM_ERR_BAD_NAME;
    p._name = text_of(para->_name, para->_name_len);
    if (p._name.empty() || p._name.size() > DT_MAX_TEXT_LEN) return KOM_ERR_BAD_NAME;
    // For an existing-file task the file has to be on disk, as dt_generate_eigenvalue has already
    // required, so only the index is asked. A clash on a given name is an error, while a derived
    // name is corrected further down.
    if (name_clashes(p._path, p._name, type != KOM_TASK_TYPE_FILE)) return KOM_ERR_FILE_NAME_CLASH;
    i._flags |= DT_FLAG_NAME_FIXED;
  } else {
    if (type == KOM_TASK_TYPE_URL || type == KOM_TASK_TYPE_ED2K || type == KOM_TASK_TYPE_URL_TCID) {
      const char* name = em_get_file_name_from_url(url.c_str(), static_cast<u32>(url.size()));
      if (name == nullptr || name[0] == '\0') return KOM_ERR_BAD_URL;
      p._name = name;
    } else if (type == KOM_TASK_TYPE_TCID || type == KOM_TASK_TYPE_TCID_GCID) {
      // This is the same id that serves as the task's key, and cid_of has already required 40
      // characters of it. An existing-file task has nothing to derive a name from and ends in the
      // error below.
      const char* text = type == KOM_TASK_TYPE_TCID ? para->_tcid : para->_gcid;
      p._name = text_of(text, 40);
    } else {
      return KOM_ERR_BAD_NAME;
    }
    if (p._name.size() > DT_MAX_TEXT_LEN) p._name.resize(DT_MAX_TEXT_LEN);
    const std::string path = p._path;
    // name_clashes is passed as the test for a taken name, with files on disk counted, because a
    // derived name may be changed where a given one may not.
    ret = dt_correct_file_name(&p._name, [&](const std::string& n) { return name_clashes(path, n, true); });
    if (ret != 0) return ret;
  }
  // Must follow the correction, or the key would stand for a name the task does not use. It is
  // entered in the index later, once the task has an id.
  i._file_name_key = dt_generate_file_name_eigenvalue(p._path.data(), static_cast<u32>(p._path.size()),
                                                      p._name.data(), static_cast<u32>(p._name.size()));
  ret = take_user_data(para, task);
  if (ret != 0) return ret;
  // The link and the content id.
  if (type == KOM_TASK_TYPE_URL || type == KOM_TASK_TYPE_ED2K || type == KOM_TASK_TYPE_URL_TCID) {
    // Matters most for KOM_TASK_TYPE_URL_TCID, whose link dt_generate_eigenvalue copies without
    // checking.
    if (url.empty() || url.size() > DT_MAX_URL_LEN) return KOM_ERR_BAD_URL;
    p._url = url;
    // Changes only the stored link: the key and any derived name were taken from the link before
    // this step.
    em_url_down_case(p._url.data());
    // Without a given size, the link itself may carry one. Only the size is kept; the ids and the
    // name parsed with it are dropped.
    if (type == KOM_TASK_TYPE_URL && para->_file_size == 0) {
      u8 cid[20];
      u8 gcid[20];
      u64 size = 0;
      char name[512];
      if (ob_parse_pomoro_vod_url(p._url.c_str(), 0, cid, gcid, &size, name) == 0) i._file_size = size;
    }
    const std::string ref = text_of(para->_ref_url, para->_ref_url_len);
    // An overlong referrer is left out without failing the creation, unlike an overlong link.
    if (!ref.empty() && ref.size() <= DT_MAX_URL_LEN) {
      p._ref_url = ref;
      i._flags |= DT_FLAG_REF_URL;
    }
  } else if (type == KOM_TASK_TYPE_TCID_GCID) {
    // The key of this type is the gcid, so the tcid needs its own field and flag.
    if (cid_of(para->_tcid, p._tcid) != 0) return KOM_ERR_BAD_CID;
    i._flags |= DT_FLAG_TCID;
    if (para->_file_size == 0) return KOM_ERR_NO_SIZE;
  }
  // The size and the room for it.
  if (para->_file_size != 0) i._file_size = para->_file_size;
  // The size is passed divided by 1024 and rounded down, so 5000 bytes go in as 4. An unknown
  // size, a no-disk task and an existing file skip the check.
  if (i._file_size != 0 && !no_disk && type != KOM_TASK_TYPE_FILE &&
      ob_check_enough_free_disk(p._path.c_str(), i._file_size / 1024) != 0)
    return OB_ERR_NO_DISK_SPACE;
  return 0;
}


/* A parsed seed, released on every way out. */
struct seed_holder {
  // Pointers taken from here, such as the info hash, are valid only while the holder lives.
  t_kom_seed_info* info = nullptr;
  ~seed_holder() { em_tp_release_seed_info(info); }
};

/* The seed file path: 1 to 1015 characters of an existing file. */
s32 check_seed_path(const t_kom_create_task* para, std::string* seed) {
  if (para->_seed_path == nullptr || para->_seed_path_len == 0 || para->_seed_path_len > DT_MAX_SEED_PATH)
    return KOM_ERR_BAD_SEED_PATH;
  *seed = text_of(para->_seed_path, para->_seed_path_len);
  if (seed->empty() || ob_file_exist(seed->c_str()) != 1) return KOM_ERR_BAD_SEED_PATH;
  return 0;
}

/* The seed of the parameters read in the setting's mode. */
s32 parse_seed(const t_kom_create_task* para, std::string* seed, seed_holder* parsed) {
  const s32 ret = check_seed_path(para, seed);
  return ret != 0 ? ret : em_tp_get_seed_info(seed->c_str(), dt_seed_encoding_mode(), &parsed->info);
}

/* A new task of the type with an empty full record, entered in the record cache. */
s32 new_full_record(u32 type, std::unique_ptr<dt_task>* out) {
  auto task = std::make_unique<dt_task>();
  task->_parts = new dt_task_parts;
  // The type shares _flags with the flag bits and this is a plain assignment, so it has to come
  // before any flag is added.
  task->_info._flags = static_cast<u16>(type & DT_FLAG_TYPE_MASK) | DT_FLAG_FULL;
  const s32 ret = dt_add_task_info_to_cache(task.get());
  // The unique_ptr frees the task but not its parts, so they are deleted by hand here. Once the
  // cache has accepted the record, it must be released with dt_uninit_task_info instead.
  if (ret != 0) {
    delete task->_parts;
    return ret;
  }
  *out = std::move(task);
  return 0;
}

/* The selection: the given indexes checked and sorted, or the default one. */
s32 select_files(const t_kom_create_task* para, const t_kom_seed_info* info, std::vector<u16>* out) {
  if (para->_file_indexes == nullptr) return dt_get_all_bt_file_index(info, out);
  // A null list asks for the default selection, but a list with a count of zero is an error.
  if (para->_file_index_num == 0) return BT_ERR_FILE_INDEX;
  return dt_check_and_sort_bt_file_index(para->_file_indexes, para->_file_index_num, info->_file_num, out);
}

/* Steps 4 to 10 of a BitTorrent creation, on the record already in the cache. */
s32 fill_bt(const t_kom_create_task* para, const std::string& seed, const t_kom_seed_info* info, dt_task* task) {
  dt_task_info& i = task->_info;
  dt_task_parts& p = *task->_parts;
  s32 ret = take_path(para, &p._path);
  if (ret != 0) return ret;
  // The name is the torrent's title; it must fit the record's one-byte length.
  p._name.assign(info->_title, strnlen(info->_title, std::min<u32>(info->_title_len, sizeof info->_title)));
  // An overlong title is refused, where fill_p2sp cuts a derived name to fit.
  if (p._name.size() > DT_MAX_TEXT_LEN) return KOM_ERR_BAD_NAME;
  i._flags |= DT_FLAG_ENGINE_NAME | DT_FLAG_NAME_FIXED;
  i._bt_file_count = info->_file_num;
  ret = take_user_data(para, task);
  if (ret != 0) return ret;
  p._seed_path = seed;
  ret = select_files(para, info, &p._indexes);
  if (ret != 0) return ret;
  u64 total = 0;
  // Files are matched by their _file_index, not by their position in the array. The task's size is
  // the sum of the selected files alone: picking files of 700 and 300 bytes gives 1000, whatever
  // else the torrent holds.
  for (u16 index : p._indexes) {
    dt_bt_sub_file sub{};
    sub._file_index = index;
    for (u32 k = 0; k < info->_file_num; ++k)
      if (info->_files[k]._file_index == index) sub._file_size = info->_files[k]._file_size;
    total += sub._file_size;
    p._sub_files.push_back(sub);
  }
  i._file_size = total;
  return 0;
}

}  // namespace

s32 dt_init_bt_task_info(const t_kom_create_task* para, dt_task** out, u32* existing_id) {
  std::string seed;
  seed_holder parsed;
  s32 ret = parse_seed(para, &seed, &parsed);
  if (ret != 0) return ret;
  const u8* eigenvalue = parsed.info->_info_hash;
  // Tested before a record is made, so a duplicate leaves nothing to undo.
  if (dt_is_task_exist(KOM_TASK_TYPE_BT, eigenvalue, existing_id) == 1) return KOM_ERR_TASK_EXIST;
  std::unique_ptr<dt_task> task;
  ret = new_full_record(KOM_TASK_TYPE_BT, &task);
  if (ret != 0) return ret;
  ret = fill_bt(para, seed, parsed.info, task.get());
  if (ret != 0) {
    dt_uninit_task_info(task.release());
    return ret;
  }
  std::memcpy(task->_info._eigenvalue, eigenvalue, 20);
  *out = task.release();
  return 0;
}

s32 dt_seed_encoding_mode(void) {
  s32 mode = 2;
  // Set again because a failed read might have changed the variable.
  if (em_settings_get_int_item("system.encoding_mode", &mode) != 0) mode = 2;
  return mode;
}

s32 dt_get_all_bt_file_index(const t_kom_seed_info* info, std::vector<u16>* out) {
  out->clear();
  if (info == nullptr || info->_file_num == 0) return KOM_ERR_BAD_FILE_SELECTION;
  static constexpr char kPadding[] = "_____padding_file";
  for (u32 k = 0; k < info->_file_num && out->size() < 0xFFFF; ++k) {
    const t_kom_seed_file& f = info->_files[k];
    const bool padding = f._file_name != nullptr && std::strncmp(f._file_name, kPadding, sizeof kPadding - 1) == 0;
    // The limit is exclusive: a file of 5120 bytes is left out and one of 5121 is taken. A torrent
    // with nothing but small or padding files therefore ends in KOM_ERR_BAD_FILE_SELECTION, and
    // its files can only be chosen by explicit indexes.
    if (f._file_size > kSmallFile && !padding && f._file_index <= kMaxFileIndex)
      out->push_back(static_cast<u16>(f._file_index));
  }
  return out->empty() ? KOM_ERR_BAD_FILE_SELECTION : 0;
}

// "/a" and "/a/" joined with "b" both give "/a/b".
std::string dt_join_path(const std::string& path, const std::string& name) {
  if (!path.empty() && path.back() == '/') return path + name;
  return path + "/" + name;
}

bool dt_is_final_file_exist(const std::string& path, const std::string& name) {
  const std::string file = dt_join_path(path, name);
  return ob_file_exist(file.c_str()) == 1 || ob_file_exist((file + ".bv").c_str()) == 1;
}

// The key is what makes two tasks of a type the same: the link for URL and ED2K, the tcid or gcid
// for content-id types, directory and name for an existing file. Two KOM_TASK_TYPE_URL_TCID
// requests with different links but one tcid are thus duplicates. The url output is filled only
// for the types that carry a link.
s32 dt_generate_eigenvalue(const t_kom_create_task* para, std::string* url, u8* eigenvalue) {
  switch (para->_type) {
    case KOM_TASK_TYPE_URL:
    // One character more than the limit is kept, so that an overlong link still fails the later
    // length check and does not pass as a shortened one.
    case KOM_TASK_TYPE_ED2K: {
      *url = text_of(para->_url, para->_url_len > DT_MAX_URL_LEN ? DT_MAX_URL_LEN + 1 : para->_url_len);
      em_replace_7c(url->data());
      // The replacement works in place on the buffer, so the string's size has to be brought back
      // to where the text now ends.
      url->resize(std::strlen(url->c_str()));
      if (!url_scheme_ok(*url)) return KOM_ERR_BAD_URL;
      return dt_get_url_eigenvalue(url->c_str(), static_cast<u32>(url->size()), eigenvalue);
    }
    case KOM_TASK_TYPE_TCID:
    case KOM_TASK_TYPE_URL_TCID:
      *url = text_of(para->_url, para->_url_len > DT_MAX_URL_LEN ? DT_MAX_URL_LEN + 1 : para->_url_len);
      return cid_of(para->_tcid, eigenvalue) == 0 ? 0 : KOM_ERR_NO_EIGENVALUE;
    case KOM_TASK_TYPE_TCID_GCID:
      return cid_of(para->_gcid, eigenvalue) == 0 ? 0 : KOM_ERR_NO_EIGENVALUE;
    case KOM_TASK_TYPE_FILE: {
      // Uses the same fallback as take_path, so the key describes the directory that the record
      // will hold.
      const std::string path = para->_path != nullptr ? text_of(para->_path, para->_path_len) : download_path();
      const std::string name = text_of(para->_name, para->_name_len);
      if (name.empty() || ob_file_exist(dt_join_path(path, name).c_str()) != 1) return kFileMissing;
      dt_get_file_eigenvalue(path.data(), static_cast<u32>(path.size()), name.data(), static_cast<u32>(name.size()),
                             eigenvalue);
      return 0;
    }
    default:
      return KOM_ERR_BAD_TASK_TYPE;
  }
}

s32 dt_init_task_info(const t_kom_create_task* para, dt_task** out, u32* existing_id) {
  *out = nullptr;
  if (para->_path != nullptr && para->_path_len > DT_MAX_TEXT_LEN) return KOM_ERR_BAD_PATH;
  if (para->_name != nullptr && para->_name_len > DT_MAX_TEXT_LEN) return KOM_ERR_BAD_NAME;
  if (para->_type == KOM_TASK_TYPE_BT) {
    s32 ret = dt_init_bt_task_info(para, out, existing_id);
    if (ret == 0 && para->_no_disk != 0) (*out)->_info._flags |= DT_FLAG_NO_DISK;
    return ret;
  }
  u8 eigenvalue[20] = {};
  std::string url;
  s32 ret = dt_generate_eigenvalue(para, &url, eigenvalue);
  if (ret != 0) return ret;
  // existing_id receives the id of the task that holds the key, which dt_create_task_impl hands to
  // its caller.
  if (dt_is_task_exist(para->_type, eigenvalue, existing_id) == 1) return KOM_ERR_TASK_EXIST;
  std::unique_ptr<dt_task> task;
  ret = new_full_record(para->_type, &task);
  if (ret != 0) return ret;
  ret = fill_p2sp(para, url, task.get());
  if (ret != 0) {
    // release() gives up ownership first, since dt_uninit_task_info frees the record and the
    // unique_ptr would free it again.
    dt_uninit_task_info(task.release());
    return ret;
  }
  if (para->_no_disk != 0) task->_info._flags |= DT_FLAG_NO_DISK;
  std::memcpy(task->_info._eigenvalue, eigenvalue, sizeof eigenvalue);
  *out = task.release();
  return 0;
}

void dt_uninit_task_info(dt_task* task) { dt_free_task(task); }

// A nonzero *id on entry is used as the new task's id; zero asks for a fresh one. With
// KOM_ERR_TASK_EXIST it returns the existing task's id, and on other errors *id keeps its value.
s32 dt_create_task_impl(const t_kom_create_task* para, u32* id) {
  dt_task* task = nullptr;
  u32 existing = 0;
  s32 ret = dt_init_task_info(para, &task, &existing);
  if (ret == KOM_ERR_TASK_EXIST) {
    *id = existing;
    return ret;
  }
  if (ret != 0) return ret;
  const bool given_id = *id != 0;
  task->_info._task_id = given_id ? *id : dt_create_task_id();
  dt_task_info& i = task->_info;
  // Such a task has nothing to download: it starts as finished, ignores _create_paused and stays
  // out of the order list.
  const bool existing_file = dt_task_type(i) == KOM_TASK_TYPE_FILE;
  const u32 state = existing_file ? KOM_TASK_SUCCESS
                    : para->_create_paused != 0 ? KOM_TASK_PAUSED
                                                : KOM_TASK_WAITING;
  u32 now = 0;
  ob_time(&now);
  // The first record already holds the state and times; the setters below mark them told.
  dt_set_task_state(&i, state);
  if (existing_file) i._start_time = i._finish_time = now;
  // Each step runs only when the ones before it succeeded. A refused key takes the task out of the
  // map again; a failure at the order list comes after the keys were entered, so
  // dt_remove_task_keys is called there.
  ret = dt_add_task_to_file(task);
  if (ret == 0) ret = dt_add_task_to_map(task);
  if (ret == 0) {
    ret = dt_add_task_eigenvalue(dt_task_type(i), i._eigenvalue, i._task_id);
    if (ret != 0) dt_remove_task_from_map(task);
  }
  // fill_bt computes no file-name key, so BitTorrent tasks enter none here.
  if (ret == 0 && i._file_name_key != 0) dt_add_file_name_eigenvalue(i._file_name_key, i._task_id);
  if (ret == 0 && !existing_file) {
    ret = dt_add_task_to_order_list(task);
    if (ret != 0) dt_remove_task_keys(task);
  }
  if (ret == 0) {
    if (existing_file) {
      dt_set_task_start_time(task, now);
      dt_set_task_finish_time(task, now);
    }
    dt_set_task_state(task, state);
  }
  if (ret != 0) {
    // A nonzero offset means the record reached the task file. It has to be disabled while the
    // task still exists, before dt_uninit_task_info frees it.
    if (task->_offset != 0) dt_disable_task_in_file(task);
    // Only an id drawn from the counter is given back; a caller's id never advanced it.
    if (!given_id) dt_decrease_task_id();
    dt_uninit_task_info(task);
    return ret;
  }
  if (given_id) dt_save_total_task_num();
  *id = i._task_id;
  return 0;
}

// Checks the request only: it does not look for a duplicate task, a name clash or free disk space.
s32 dt_check_urgent_task_para(const t_kom_create_task* para) {
  const u32 type = para->_type;
  std::string url;
  if (type == KOM_TASK_TYPE_BT) {
    std::string seed;
    seed_holder parsed;
    s32 ret = parse_seed(para, &seed, &parsed);
    if (ret != 0) return ret;
    if (parsed.info->_file_num == 0 || parsed.info->_total_size == 0) return KOM_ERR_BAD_SEED_PATH;
    // Only a given selection is checked; the default one is not worked out here.
    if (para->_file_indexes != nullptr) {
      std::vector<u16> selected;
      ret = select_files(para, parsed.info, &selected);
      if (ret != 0) return ret;
    }
  } else {
    // The key is computed for the checks on the way to it and then dropped.
    u8 eigenvalue[20];
    s32 ret = dt_generate_eigenvalue(para, &url, eigenvalue);
    if (ret != 0) return ret;
  }
  if ((type == KOM_TASK_TYPE_URL || type == KOM_TASK_TYPE_ED2K || type == KOM_TASK_TYPE_URL_TCID) &&
      (url.empty() || url.size() > DT_MAX_URL_LEN))
    return KOM_ERR_BAD_URL;
  if (type == KOM_TASK_TYPE_TCID_GCID) {
    u8 cid[20];
    if (cid_of(para->_tcid, cid) != 0) return KOM_ERR_BAD_CID;
    if (para->_file_size == 0) return KOM_ERR_NO_SIZE;
  }
  if (para->_path != nullptr) {
    const std::string path = text_of(para->_path, para->_path_len);
    // The directory must exist even for a no-disk request, which take_path would let through.
    if (path.empty() || path.size() > DT_MAX_TEXT_LEN || ob_dir_exist(path.c_str()) == 0) return KOM_ERR_BAD_PATH;
  }
  if (para->_name != nullptr) {
    const std::string name = text_of(para->_name, para->_name_len);
    if (name.empty() || name.size() > DT_MAX_TEXT_LEN) return KOM_ERR_BAD_NAME;
  } else if (type == KOM_TASK_TYPE_FILE) {
    return KOM_ERR_BAD_NAME;
  }
  return 0;
}

s32 dt_move_file_name_key(dt_task* task, const std::string& path, const std::string& name) {
  dt_task_info& i = task->_info;
  const u32 key = dt_generate_file_name_eigenvalue(path.data(), static_cast<u32>(path.size()), name.data(),
                                                   static_cast<u32>(name.size()));
  const u32 owner = dt_get_file_name_owner(key);
  // An owner of 0 means the key is free, and the task's own key is no clash. Returning before any
  // change leaves index and record as they were.
  if (owner != 0 && owner != i._task_id) return KOM_ERR_FILE_NAME_CLASH;
  // The old entry is removed only while it still names this task. If task 7 holds a key that the
  // index gives to task 9, removing it would free task 9's name.
  if (i._file_name_key != 0 && dt_get_file_name_owner(i._file_name_key) == i._task_id)
    dt_remove_file_name_eigenvalue(i._file_name_key);
  i._file_name_key = key;
  dt_add_file_name_eigenvalue(key, i._task_id);
  return 0;
}

s32 dt_set_task_name(dt_task* task, const char* name, u32 length) {
  std::string current;
  dt_get_task_file_name(task, &current);
  const std::string wanted = text_of(name, length);
  // Setting the current name again succeeds at once, without touching the index or the file.
  if (wanted == current) return 0;
  if (length > DT_MAX_TEXT_LEN || wanted.empty()) return KOM_ERR_BAD_NAME;
  std::string path;
  if (!dt_get_task_file_path(task, &path)) return KOM_ERR_BAD_PATH;
  // Moved before the record changes, so a clash leaves the old name in place everywhere.
  s32 ret = dt_move_file_name_key(task, path, wanted);
  if (ret != 0) return ret;
  dt_task_info& i = task->_info;
  // Only a full record keeps the name in memory; for others the task file alone is updated.
  if ((i._flags & DT_FLAG_FULL) != 0 && task->_parts != nullptr) {
    task->_parts->_name = wanted;
    i._flags |= DT_FLAG_NAME_FIXED;
  }
  // Dropped so that a later lookup cannot return the old name from the cache.
  dt_remove_file_name_from_cache(i._task_id);
  return dt_is_bt(i) ? dt_save_bt_task_name_to_file(task, wanted.data(), static_cast<u32>(wanted.size()))
                     : dt_save_p2sp_task_name_to_file(task, wanted.data(), static_cast<u32>(wanted.size()));
}
