/*
 * Builds a t_kom_seed_info with heap-held file records from a torrent file. em_tp_get_seed_info
 * runs pre_parse, sizes the record array from its count, then runs parse, whose reader calls
 * add_file for each file entry. One seed_parse carries the state across both passes: add_file
 * relies on the title and code page left by the first pass, because the second sets them again
 * only after its whole read. Seed texts pass through em_tp_get_encoding_str, by way of choose_text
 * or add_file's own path builder. em_init_tp_module must have succeeded before the first parse.
 */
#include "kom/em_torrent_parser/em_torrent_parser.h"

#include <cstring>
#include <string_view>

#include "bt_download/torrent_parser/bencode.h"
#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/mempool.h"
#include "common/ob_iconv.h"
#include "kom/em_common/em_post.h"
#include "kom/em_common/kom_call_para.h"
#include "kom/em_torrent_parser/em_bencode.h"

namespace {

constexpr s32 kBad = BT_ERR_BAD_BENCODE;

// Only em_tp_get_seed_info looks at this flag; the conversion, the default mode setter and the
// release do not.
bool g_started = false;
s32 g_default_mode = 1;

// The call's working record.
struct seed_parse {
  char _title[EM_TP_NAME_ROOM];
  u32 _title_len;
  u32 _encoding;  // the seed's code page
  u32 _mode;      // 0 to 4
  u64 _total_size;
  u64 _offset;     // running offset of the next file
  u32 _index;      // running index of the next file
  // Null when the first pass counted no "length" keys. em_tp_get_seed_info owns the array until it
  // hands it over in the answer.
  t_kom_seed_file* _files;
  u32 _room;       // records in _files
};

// The code page a mode asks for (modes 1 to 3).
u32 target_page(u32 mode) { return mode == 1 ? EM_TP_GBK : mode == 2 ? EM_TP_UTF8 : EM_TP_BIG5; }

// Step 1: the seed's code page from "encoding", else "codepage".
u32 seed_encoding(em_bc_dict* root) {
  em_bc_value* v = nullptr;
  em_bc_dict_get_value(root, "encoding", &v);
  if (v != nullptr) {
    em_bc_str* s = em_bc_as_str(v);
    // An "encoding" that is present but not a string settles on GBK; "codepage" is consulted only
    // when "encoding" is absent.
    if (s == nullptr || s->_str == nullptr) return EM_TP_GBK;
    const std::string_view text(s->_str, s->_len);
    // The match is exact, case included: "utf-8" gives UTF-8, while "Utf-8" ends up as GBK.
    if (text == "UTF-8" || text == "UTF8" || text == "utf-8" || text == "utf8") return EM_TP_UTF8;
    if (text == "Big5") return EM_TP_BIG5;
    return EM_TP_GBK;
  }
  em_bc_dict_get_value(root, "codepage", &v);
  em_bc_int* page = em_bc_as_int(v);
  // 950 is the Windows code page number of Big5. A missing key, a non-integer or another number
  // gives GBK.
  return page != nullptr && page->_value == 950 ? EM_TP_BIG5 : EM_TP_GBK;
}

// Refuses a string whose contents the reader skipped before its null pointer gets any further.
s32 convert(const em_bc_str* s, u32 from, u32 to, char* buffer, u32 size, u32* out_len) {
  if (s->_str == nullptr) return kBad;
  return em_tp_get_encoding_str(s->_str, s->_len, from, to, buffer, size, out_len);
}

// A text chosen as the title and path elements are: mode 0 the plain key as stored, mode 4 the
// ".utf-8" key as stored, modes 1 to 3 the ".utf-8" key converted, else the plain key from the
// seed's code page. get(key) answers the string under the key (null when absent), missing the
// code for a plain key that is not there.
template <class Get>
s32 choose_text(const seed_parse& w, Get get, const char* plain, const char* utf8, char* buffer,
                u32 size, u32* out_len) {
  // These two modes have no fallback: a missing or ill-typed key ends the choice with an error.
  // The equal pages 0 and 0 make the conversion a plain copy.
  if (w._mode == 0 || w._mode == 4) {
    em_bc_str* s = nullptr;
    const s32 ret = get(w._mode == 0 ? plain : utf8, &s);
    if (ret != SUCCESS) return ret;
    if (s == nullptr) return w._mode == 0 ? kBad : BT_ERR_NO_UTF8_NAME;
    return convert(s, 0, 0, buffer, size, out_len);
  }
  const u32 to = target_page(w._mode);
  em_bc_str* s = nullptr;
  s32 ret = get(utf8, &s);
  // Whatever goes wrong with the ".utf-8" key (absent, not a string, not convertible) only leads
  // on to the plain key, whose own result then decides.
  if (ret == SUCCESS && s != nullptr &&
      convert(s, EM_TP_UTF8, to, buffer, size, out_len) == SUCCESS) {
    return SUCCESS;
  }
  ret = get(plain, &s);
  if (ret != SUCCESS) return ret;
  if (s == nullptr) return kBad;
  return convert(s, w._encoding, to, buffer, size, out_len);
}

// Step 3: the title from the "info" dictionary.
s32 set_title(seed_parse* w, em_bc_dict* info) {
  auto get = [info](const char* key, em_bc_str** out) -> s32 {
    em_bc_value* v = nullptr;
    em_bc_dict_get_value(info, key, &v);
    *out = em_bc_as_str(v);
    // Keeps two cases apart for choose_text: an absent key is a success with a null string, a key
    // holding another type is an error.
    return v != nullptr && *out == nullptr ? kBad : SUCCESS;
  };
  // The title is at most 503 bytes plus its terminator, which add_file's path buffer counts on.
  return choose_text(*w, get, "name", "name.utf-8", w->_title, sizeof w->_title, &w->_title_len);
}

// The copy belongs to the record it is stored in and is released by free_files. *out is written
// only on success, so a zeroed record keeps its null pointer after a failure.
s32 heap_copy(const char* text, u32 length, char** out) {
  void* block = nullptr;
  const s32 ret = ob_malloc(length + 1, &block);
  if (ret != SUCCESS) return ret;
  char* copy = static_cast<char*>(block);
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  *out = copy;
  return SUCCESS;
}

// Step 4: one file entry into the record of the running index.
s32 add_file(void* first, void* /*second*/, em_bc_dict* dict) {
  // The seed_parse that parse registered together with this handler.
  seed_parse* w = static_cast<seed_parse*>(first);
  em_bc_value* length_value = nullptr;
  em_bc_dict_get_value(dict, "length", &length_value);
  em_bc_int* length = em_bc_as_int(length_value);
  if (length == nullptr) return kBad;
  em_bc_value* path_value = nullptr;
  em_bc_dict_get_value(dict, "path", &path_value);
  // The plain "path" list is required in every mode, even in mode 4, which then takes its text
  // from "path.utf-8" alone.
  if (em_bc_as_list(path_value) == nullptr) return kBad;
  em_bc_value* utf8_value = nullptr;
  em_bc_dict_get_value(dict, "path.utf-8", &utf8_value);
  if (w->_mode == 4 && utf8_value == nullptr) return BT_ERR_NO_UTF8_NAME;
  // An index past the records the first pass allowed for: the seed changed between the passes.
  if (w->_index >= w->_room) return kBad;

  // Each path list is tried whole: its directory part and name.
  char dir[EM_TP_DIR_ROOM];
  char name[EM_TP_NAME_ROOM];
  u32 dir_len = 0, name_len = 0;
  // Fills dir with every element but the last, each followed by a slash, and name with the last.
  // For the elements "a", "b", "c.txt" dir becomes "a/b/" (dir_len 4) and name "c.txt"; a single
  // element leaves dir empty. Resetting dir_len lets a second attempt start over after a failed
  // one.
  auto build = [&](em_bc_value* list_value, u32 from, u32 to, bool as_stored) -> s32 {
    em_bc_list* list = em_bc_as_list(list_value);
    if (list == nullptr || list->_items.empty()) return kBad;
    dir_len = 0;
    for (size_t i = 0; i < list->_items.size(); ++i) {
      em_bc_str* part = em_bc_as_str(list->_items[i]);
      if (part == nullptr) return kBad;
      const bool last = i + 1 == list->_items.size();
      char piece[EM_TP_DIR_ROOM];
      u32 n = 0;
      char* into = last ? name : piece;
      const u32 room = last ? sizeof name : sizeof piece;
      const s32 ret = as_stored ? convert(part, 0, 0, into, room, &n)
                                : convert(part, from, to, into, room, &n);
      if (ret != SUCCESS) return ret;
      if (last) {
        name_len = n;
        break;
      }
      // Keeps dir_len at 511 or less. With an empty dir an element of 510 bytes fits with its
      // slash, one of 511 does not. As a plain copy is cut at 511 bytes, an overlong directory
      // element fails here instead of being shortened.
      if (dir_len + n + 1 >= sizeof dir) return OB_ERR_BUFFER_SHORT;
      std::memcpy(dir + dir_len, piece, n);
      dir_len += n;
      dir[dir_len++] = '/';
    }
    return SUCCESS;
  };
  s32 ret = SUCCESS;
  if (w->_mode == 0) {
    ret = build(path_value, 0, 0, true);
  } else if (w->_mode == 4) {
    ret = build(utf8_value, 0, 0, true);
  } else {
    const u32 to = target_page(w->_mode);
    ret = utf8_value != nullptr ? build(utf8_value, EM_TP_UTF8, to, false) : kBad;
    // A directory part that is too long is final; other failures of the ".utf-8" list, its absence
    // included, give the plain list a try from the seed's code page.
    if (ret != SUCCESS && ret != OB_ERR_BUFFER_SHORT) {
      ret = build(path_value, w->_encoding, to, false);
    }
  }
  if (ret != SUCCESS) return ret;

  t_kom_seed_file& file = w->_files[w->_index];
  // Large enough for the longest case: 503 title bytes, one slash and 511 directory bytes make
  // 1015 of the 1017. With the title "T" and dir "a/b/" the path is "T/a/b/", 6 bytes; the file
  // name is not part of it.
  char path[EM_TP_NAME_ROOM + 1 + EM_TP_DIR_ROOM];
  std::memcpy(path, w->_title, w->_title_len);
  path[w->_title_len] = '/';
  std::memcpy(path + w->_title_len + 1, dir, dir_len);
  const u32 path_len = w->_title_len + 1 + dir_len;
  // If the second copy fails, the first stays in a record that _index has not counted yet.
  // em_tp_get_seed_info therefore frees by _room on failure, not by _index.
  ret = heap_copy(name, name_len, &file._file_name);
  if (ret == SUCCESS) ret = heap_copy(path, path_len, &file._file_path);
  if (ret != SUCCESS) return ret;
  file._file_index = w->_index;
  file._file_name_len = name_len;
  file._file_path_len = path_len;
  file._file_offset = w->_offset;
  file._file_size = length->_value;
  // Offsets follow the order of the entries: files of 100 and 50 bytes get offsets 0 and 100 and
  // leave 150 here.
  w->_offset += length->_value;
  w->_total_size += length->_value;
  ++w->_index;
  return SUCCESS;
}

// One pass over the file: the root, which must be a dictionary whose "info" is one.
s32 read_seed(em_bc_parser* reader, const char* path, em_bc_value** root, em_bc_dict** info) {
  // On failure *root may already hold a tree, for example one without an "info" dictionary; the
  // caller's reader_scope frees it.
  s32 ret = em_bc_parser_init_file_para(reader, path);
  if (ret == SUCCESS) ret = em_bc_parser_str(reader, root);
  if (ret != SUCCESS) return ret;
  em_bc_dict* top = em_bc_as_dict(*root);
  em_bc_value* info_value = nullptr;
  if (top != nullptr) em_bc_dict_get_value(top, "info", &info_value);
  *info = em_bc_as_dict(info_value);
  return *info != nullptr ? SUCCESS : kBad;
}

// Ties the buffer, the reader and the tree to one pass, so that each early return cleans up. The
// tree is freed before the reader because its values point back to it; both calls accept null, so
// a scope that got only halfway is fine. Strings of the tree must be copied out before the scope
// ends.
struct reader_scope {
  char buffer[EM_TP_READ_BUFFER];
  em_bc_parser* reader = nullptr;
  em_bc_value* root = nullptr;
  s32 make() { return em_bc_parser_create(buffer, sizeof buffer, 0, &reader); }
  ~reader_scope() {
    em_bc_value_free(root);
    em_bc_parser_destory(reader);
  }
};

// The first pass: code page, title and the count of "length" keys.
s32 pre_parse(seed_parse* w, const char* path, u32* length_keys) {
  reader_scope r;
  s32 ret = r.make();
  if (ret == SUCCESS) ret = em_bc_parser_set_pre_parser(r.reader, 1);
  if (ret == SUCCESS) ret = em_bc_parser_piece_hash_set(r.reader, 0);
  em_bc_dict* info = nullptr;
  if (ret == SUCCESS) ret = read_seed(r.reader, path, &r.root, &info);
  if (ret != SUCCESS) return ret;
  w->_encoding = seed_encoding(em_bc_as_dict(r.root));
  *length_keys = r.reader->_length_count;
  // The title has to be known before the second pass: bencoded dictionaries keep their keys
  // sorted, so "files" is read before "name".
  return set_title(w, info);
}

// The main pass: file records, the info hash, the piece length and a single file.
s32 parse(seed_parse* w, const char* path, u8 info_hash[20], bool* single) {
  reader_scope r;
  s32 ret = r.make();
  // Hash state, piece skipping and the handler are all set before read_seed, since hashing and
  // file entries happen while the bytes stream through.
  if (ret == SUCCESS) ret = em_bc_parser_init_sha1_para(r.reader);
  if (ret == SUCCESS) ret = em_bc_parser_piece_hash_set(r.reader, 0);
  if (ret == SUCCESS) ret = em_bc_parser_set_file_dict_handler(r.reader, add_file, w, nullptr);
  em_bc_dict* info = nullptr;
  if (ret == SUCCESS) ret = read_seed(r.reader, path, &r.root, &info);
  if (ret != SUCCESS) return ret;
  w->_encoding = seed_encoding(em_bc_as_dict(r.root));
  ret = set_title(w, info);
  if (ret != SUCCESS) return ret;
  em_bc_parser_get_info_hash(r.reader, info_hash);
  em_bc_value* piece_length = nullptr;
  em_bc_dict_get_value(info, "piece length", &piece_length);
  if (em_bc_as_int(piece_length) == nullptr) return kBad;
  em_bc_value* length_value = nullptr;
  em_bc_dict_get_value(info, "length", &length_value);
  *single = false;
  // Records made from a file list take precedence: a "length" directly in "info" describes a
  // single file only when add_file stored nothing.
  if (length_value == nullptr || w->_index != 0) return SUCCESS;
  em_bc_int* length = em_bc_as_int(length_value);
  if (length == nullptr || w->_room == 0) return kBad;
  t_kom_seed_file& file = w->_files[0];
  ret = heap_copy(w->_title, w->_title_len, &file._file_name);
  // A single file has no directory part, so its path is an allocated empty string and
  // _file_path_len keeps the zero of the cleared array.
  if (ret == SUCCESS) ret = heap_copy("", 0, &file._file_path);
  if (ret != SUCCESS) return ret;
  file._file_index = 0;
  file._file_name_len = w->_title_len;
  file._file_offset = 0;
  file._file_size = length->_value;
  w->_total_size = length->_value;
  w->_index = 1;
  *single = true;
  return SUCCESS;
}

// Checks each pointer because records may be unfilled or half filled; this needs the array to have
// been zeroed when it was allocated.
void free_files(t_kom_seed_file* files, u32 count) {
  if (files == nullptr) return;
  for (u32 i = 0; i < count; ++i) {
    if (files[i]._file_name != nullptr) ob_free(files[i]._file_name);
    if (files[i]._file_path != nullptr) ob_free(files[i]._file_path);
  }
  ob_free(files);
}

}  // namespace

s32 em_init_tp_module(void) {
  const s32 ret = em_init_bc_slabs();
  if (ret != SUCCESS) return ret;
  // Each start resets the default, so a mode set earlier has to be set again.
  g_default_mode = 1;
  g_started = true;
  return SUCCESS;
}

s32 em_uninit_tp_module(void) {
  // Cleared before the slabs go, so later parses are refused instead of asking for values from
  // them.
  g_started = false;
  return em_uninit_bc_slabs();
}

s32 em_tp_set_default_switch_mode(s32 mode) {
  if (mode < 0 || mode > EM_TP_DEFAULT_MODE) return BT_ERR_SWITCH_MODE;
  g_default_mode = mode;
  return SUCCESS;
}

s32 em_tp_get_encoding_str(const char* text, u32 length, u32 from, u32 to, char* buffer,
                           u32 size, u32* out_len) {
  if (text == nullptr || buffer == nullptr || size == 0 || out_len == nullptr) {
    return KOM_ERR_INVALID_ARGUMENT;
  }
  *out_len = 0;
  buffer[0] = '\0';
  // The copy is cut without an error: 600 bytes into a 504-byte buffer give 503 and the
  // terminator. Empty text comes this way for any pair of pages, even an unsupported one.
  if (from == to || length == 0) {
    const u32 n = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    *out_len = n;
    return SUCCESS;
  }
  // n goes in as the room and comes back as the length written. The GBK to UTF-8 call is given
  // size - 1, the others the full size.
  u32 n = size - 1;
  s32 ret = 0;
  s32 failed = 0;
  if (from == EM_TP_GBK && to == EM_TP_UTF8) {
    ret = ob_any_format_to_utf8(text, length, buffer, &n);
    failed = BT_ERR_GBK_TO_UTF8;
  } else if (from == EM_TP_UTF8 && to == EM_TP_GBK) {
    n = size;
    ret = ob_utf8_2_gbk(text, length, buffer, &n);
    failed = BT_ERR_UTF8_TO_GBK;
  } else if (from == EM_TP_UTF8 && to == EM_TP_BIG5) {
    n = size;
    ret = ob_utf8_2_big5(text, length, buffer, &n);
    failed = BT_ERR_UTF8_TO_BIG5;
  } else if (from == EM_TP_BIG5 && to == EM_TP_UTF8) {
    n = size;
    ret = ob_big5_2_utf8(text, length, buffer, &n);
    failed = BT_ERR_BIG5_TO_UTF8;
  } else {
    return from == EM_TP_GBK ? BT_ERR_GBK_TO_BIG5 : BT_ERR_BIG5_TO_GBK;
  }
  // A result that fills the whole buffer leaves no place for the terminator and counts as failed:
  // with size 504, 503 bytes pass and 504 do not. The converter's own code is replaced by the code
  // of the page pair.
  if (ret != 0 || n >= size) {
    buffer[0] = '\0';
    return failed;
  }
  buffer[n] = '\0';
  *out_len = n;
  return SUCCESS;
}

s32 em_tp_get_seed_info(const char* path, s32 mode, t_kom_seed_info** out) {
  if (out == nullptr || path == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!g_started) return BT_ERR_WINDOW_TOO_SMALL;
  if (mode < 0 || mode > EM_TP_DEFAULT_MODE) return BT_ERR_SWITCH_MODE;
  seed_parse w{};
  w._mode = static_cast<u32>(mode == EM_TP_DEFAULT_MODE ? g_default_mode : mode);
  if (w._mode == EM_TP_DEFAULT_MODE) w._mode = 1;  // a default of 5 stands for the start's
  u32 length_keys = 0;
  s32 ret = pre_parse(&w, path, &length_keys);
  if (ret != SUCCESS) return ret;
  void* block = nullptr;
  // The array is zeroed so that free_files can tell unfilled records by their null pointers.
  // Without "length" keys it stays null with _room 0, and both add_file and the single-file branch
  // then refuse to store.
  if (length_keys != 0) {
    ret = ob_malloc(length_keys * static_cast<u32>(sizeof(t_kom_seed_file)), &block);
    if (ret != SUCCESS) return ret;
    std::memset(block, 0, length_keys * sizeof(t_kom_seed_file));
  }
  w._files = static_cast<t_kom_seed_file*>(block);
  w._room = length_keys;
  u8 hash[20] = {};
  bool single = false;
  ret = parse(&w, path, hash, &single);
  if (ret == SUCCESS) ret = ob_malloc(sizeof(t_kom_seed_info), &block);
  // Also reached when the allocation of the answer fails after a good parse; the records are then
  // still owned here.
  if (ret != SUCCESS) {
    free_files(w._files, w._room);
    return ret;
  }
  t_kom_seed_info* info = static_cast<t_kom_seed_info*>(block);
  std::memset(info, 0, sizeof *info);
  std::memcpy(info->_title, w._title, w._title_len + 1);
  info->_title_len = w._title_len;
  info->_total_size = w._total_size;
  info->_file_num = w._index;  // the records filled, whatever the "length" keys counted
  info->_encoding = w._encoding;
  std::memcpy(info->_info_hash, hash, sizeof hash);
  info->_files = w._files;
  *out = info;
  return SUCCESS;
}

s32 em_tp_release_seed_info(t_kom_seed_info* info) {
  if (info == nullptr) return SUCCESS;
  // _file_num is enough here: after a successful parse the records beyond it were never filled,
  // and the array itself is freed whole.
  free_files(info->_files, info->_file_num);
  ob_free(info);
  return SUCCESS;
}

s32 em_get_torrent_seed_info(void* para) {
  auto* p = static_cast<kom_get_seed_info_para*>(para);
  // The parse runs while the arguments are evaluated, so its result is complete before
  // em_post_answer is called.
  return em_post_answer(&p->_head, em_tp_get_seed_info(p->_path, p->_encoding_mode, p->_info));
}

s32 em_release_torrent_seed_info(void* para) {
  auto* p = static_cast<kom_release_seed_info_para*>(para);
  return em_post_answer(&p->_head, em_tp_release_seed_info(p->_info));
}
