// The torrent parser: two passes through the bencode window, names by the switch-mode table.
#include "bt_download/torrent_parser/torrent_parser.h"

#include <cstdint>
#include <cstring>

#include "common/mempool.h"
#include "common/ob_iconv.h"
#include "common/ob_settings.h"
#include "common/ob_utility.h"

namespace {

// Shared by every parser in the process: tp_create and new_file_info take items from the two
// slabs, and init_tp_module makes the slabs, so it has to succeed first. The two numbers below are
// the defaults that later tp_create and tp_pass::open calls read.
slab* g_tp_slab = nullptr;
slab* g_tp_file_slab = nullptr;
u32 g_tp_default_mode = 1;
u32 g_tp_window_len = TP_SEED_READ_DEFAULT;

// Carries the index in the pointer value itself, so nothing is allocated for a key and nothing may
// dereference it. Index 0 becomes a null pointer and is still a valid key.
void* index_key(u32 index) { return reinterpret_cast<void*>(static_cast<uintptr_t>(index)); }

// A null dictionary, a missing key and, through the typed helpers below, a value of the wrong kind
// all come back as null. Callers therefore test once, and a key of the wrong type counts as
// absent.
bc_obj* dict_value(bc_dict* dict, const char* key) {
  bc_obj* value = nullptr;
  if (dict != nullptr) bc_dict_get_value(dict, key, &value);
  return value;
}
bc_str* dict_str(bc_dict* dict, const char* key) { return bc_as_str(dict_value(dict, key)); }
bc_int* dict_int(bc_dict* dict, const char* key) { return bc_as_int(dict_value(dict, key)); }
bc_list* dict_list(bc_dict* dict, const char* key) { return bc_as_list(dict_value(dict, key)); }

// An exact, case-sensitive match on length and bytes. The length test comes before memcmp, so no
// byte past the string is compared.
bool str_is(const bc_str* s, const char* text) {
  const size_t n = std::strlen(text);
  return s != nullptr && s->_value != nullptr && s->_length == n &&
         std::memcmp(s->_value, text, n) == 0;
}

// A copy of the bytes with a NUL, from the heap.
int dup_bytes(const char* bytes, u32 length, char** out) {
  // The result belongs to the caller, to be released with ob_free. *out is written on success
  // alone, so a caller's null stays null after a failure.
  void* block = nullptr;
  const int ret = ob_malloc(length + 1, &block);
  if (ret != SUCCESS) return ret;
  if (length != 0) std::memcpy(block, bytes, length);
  static_cast<char*>(block)[length] = '\0';
  *out = static_cast<char*>(block);
  return SUCCESS;
}

// A name that becomes one element of a path below the data directory.
int check_path_element(const char* text, u32 length) {
  // Callers pass the converted text, because that is what ends up in the path. Empty names, "."
  // and "..", and separators of either kind are refused with 15362, so one element can't climb out
  // of its directory or add a level. A name such as "..." passes.
  if (length == 0) return BT_ERR_BAD_BENCODE;
  if ((length == 1 && text[0] == '.') || (length == 2 && text[0] == '.' && text[1] == '.')) {
    return BT_ERR_BAD_BENCODE;
  }
  for (u32 i = 0; i < length; ++i) {
    if (text[i] == '/' || text[i] == '\\' || text[i] == '\0') return BT_ERR_BAD_BENCODE;
  }
  return SUCCESS;
}

// A range test: it works as long as the conversion codes are numbered between these two ends and
// no other error is. convert_path uses it to decide whether the plain list may be tried.
bool is_conversion_error(int ret) { return ret >= BT_ERR_GBK_TO_UTF8 && ret <= BT_ERR_BIG5_TO_UTF8; }

int convert_str(const bc_str* s, u32 source, u32 target, char* out, u32 room, u32* length) {
  // A string whose bytes the parser did not store has a length but no value, and it is refused
  // here as malformed. The caller has already checked that s itself is not null.
  if (s->_value == nullptr) return BT_ERR_BAD_BENCODE;
  return tp_get_encoding_str(s->_value, s->_length, source, target, out, room, length);
}

// One text by the switch-mode table: `plain` in the seed encoding, `utf8` its ".utf-8" twin.
int convert_by_mode(const torrent_parser* tp, const bc_str* plain, const bc_str* utf8, char* out,
                    u32 room, u32* length) {
  switch (tp->_switch_mode) {
    // Mode 0 keeps the seed's own bytes: source and target are equal, so tp_get_encoding_str
    // copies instead of converting.
    case 0:
      if (plain == nullptr) return BT_ERR_BAD_BENCODE;
      return convert_str(plain, tp->_seed_encoding, tp->_seed_encoding, out, room, length);
    // Mode 4 accepts the ".utf-8" twin alone. There is no fallback to the plain text, and its
    // absence has its own code.
    case 4:
      if (utf8 == nullptr) return BT_ERR_NO_UTF8_NAME;
      return convert_str(utf8, TP_ENCODING_UTF8, TP_ENCODING_UTF8, out, room, length);
    default: {
      // Modes 1, 2 and 3 give the target encodings 0, 1 and 2. The subtraction relies on tp_create
      // having replaced the default mode by a real one.
      const u32 target = tp->_switch_mode - 1;
      // Any failure of the twin, not just a conversion error, leads to the plain text, which
      // overwrites whatever the first try left in out.
      if (utf8 != nullptr && convert_str(utf8, TP_ENCODING_UTF8, target, out, room, length) == 0) {
        return SUCCESS;
      }
      if (plain == nullptr) return BT_ERR_BAD_BENCODE;
      return convert_str(plain, tp->_seed_encoding, target, out, room, length);
    }
  }
}

// Decides the encoding of the plain texts, so it must run before a title is converted. An
// "encoding" string wins over "codepage". One with a spelling not listed here leaves
// _seed_encoding as it was, for example as tp_force_set_seed_encoding set it.
int tp_set_encoding_mode(torrent_parser* tp, bc_dict* root) {
  bc_str* encoding = dict_str(root, "encoding");
  if (encoding != nullptr) {
    if (str_is(encoding, "GBK")) {
      tp->_seed_encoding = TP_ENCODING_GBK;
    } else if (str_is(encoding, "UTF-8") || str_is(encoding, "UTF8") ||
               str_is(encoding, "utf-8") || str_is(encoding, "utf8")) {
      tp->_seed_encoding = TP_ENCODING_UTF8;
    } else if (str_is(encoding, "Big5")) {
      tp->_seed_encoding = TP_ENCODING_BIG5;
    }
    return SUCCESS;
  }
  // Without an "encoding" string, the codepage 950 selects Big5, and any other number or no number
  // selects GBK. This replaces an encoding set earlier.
  bc_int* codepage = dict_int(root, "codepage");
  tp->_seed_encoding =
      codepage != nullptr && codepage->_value == 950 ? TP_ENCODING_BIG5 : TP_ENCODING_GBK;
  return SUCCESS;
}

bool tracker_known(torrent_parser* tp, const char* url, u32 length, list_node* until) {
  for (list_node* n = list_begin(&tp->_tracker_url_list); n != until; n = n->_next) {
    const char* known = static_cast<const char*>(n->_data);
    if (std::strlen(known) == length && std::memcmp(known, url, length) == 0) return true;
  }
  return false;
}

int add_tracker(torrent_parser* tp, const char* url, u32 length) {
  char* copy = nullptr;
  int ret = dup_bytes(url, length, &copy);
  if (ret == SUCCESS) ret = list_push(&tp->_tracker_url_list, copy);
  // The list takes the copy only when the push succeeds, so a refused copy is still owned here.
  if (ret != SUCCESS) ob_free(copy);
  return ret;
}

// Trackers from "announce" come first, in their order and without a duplicate check. Those of
// "announce-list" follow, each added unless the list already holds it, so an address given under
// both keys appears once. The tiers are flattened into one list.
int tp_set_tracker_url(torrent_parser* tp, bc_dict* root) {
  bc_str* announce = dict_str(root, "announce");
  if (announce != nullptr && announce->_value != nullptr) {
    const char* text = announce->_value;
    u32 at = 0;
    // "a;b" gives two trackers. "a;b;;c" gives a and b: at the second ';' end equals at, and the
    // loop ends before c. A trailing ';' adds nothing, because at then equals the length.
    while (at < announce->_length) {
      const void* semi = std::memchr(text + at, ';', announce->_length - at);
      const u32 end = semi == nullptr ? announce->_length
                                      : static_cast<u32>(static_cast<const char*>(semi) - text);
      if (end == at) break;  // the split stops at the first empty piece
      const int ret = add_tracker(tp, text + at, end - at);
      if (ret != SUCCESS) return ret;
      at = end + 1;
    }
  }
  bc_list* tiers = dict_list(root, "announce-list");
  if (tiers == nullptr) return SUCCESS;
  for (list_node* t = list_begin(&tiers->_list); t != list_end(&tiers->_list); t = t->_next) {
    bc_list* tier = bc_as_list(static_cast<bc_obj*>(t->_data));
    // Items of the wrong kind and empty addresses are passed over, so one bad item does not cost
    // the torrent its other trackers.
    if (tier == nullptr) continue;
    for (list_node* u = list_begin(&tier->_list); u != list_end(&tier->_list); u = u->_next) {
      bc_str* url = bc_as_str(static_cast<bc_obj*>(u->_data));
      if (url == nullptr || url->_value == nullptr || url->_length == 0) continue;
      if (tracker_known(tp, url->_value, url->_length, list_end(&tp->_tracker_url_list))) continue;
      const int ret = add_tracker(tp, url->_value, url->_length);
      if (ret != SUCCESS) return ret;
    }
  }
  return SUCCESS;
}

// Each usable item is a list of exactly two values, a host string and a port integer. An item of
// another shape is skipped without an error, while an allocation or list failure ends the parse.
int tp_set_nodes(torrent_parser* tp, bc_dict* root) {
  bc_list* nodes = dict_list(root, "nodes");
  if (nodes == nullptr) return SUCCESS;
  for (list_node* n = list_begin(&nodes->_list); n != list_end(&nodes->_list); n = n->_next) {
    bc_list* pair = bc_as_list(static_cast<bc_obj*>(n->_data));
    if (pair == nullptr || list_size(&pair->_list) != 2) continue;
    bc_str* host = bc_as_str(static_cast<bc_obj*>(list_begin(&pair->_list)->_data));
    bc_int* port = bc_as_int(static_cast<bc_obj*>(list_begin(&pair->_list)->_next->_data));
    u32 ip = 0;
    // The strlen comparison rejects a host with a NUL inside. Otherwise ob_inet_aton, which is
    // given no length, would see just the part before it.
    if (host == nullptr || port == nullptr || host->_value == nullptr ||
        std::strlen(host->_value) != host->_length || ob_inet_aton(host->_value, &ip) != SUCCESS) {
      continue;  // host names are skipped
    }
    void* block = nullptr;
    int ret = ob_malloc(sizeof(tp_dht_node), &block);
    if (ret != SUCCESS) return ret;
    auto* node = static_cast<tp_dht_node*>(block);
    node->_ip = ip;
    node->_port = static_cast<u16>(port->_value & 0xFFFF);
    node->_unused[0] = node->_unused[1] = 0;
    ret = list_push(&tp->_dht_node_list, node);
    if (ret != SUCCESS) {
      ob_free(node);
      return ret;
    }
  }
  return SUCCESS;
}

// Converts "name" by the switch mode, checks it as a path element and stores it in the parser.
// _seed_encoding must be settled before, since the plain name is read in it.
int tp_set_seed_title_name(torrent_parser* tp, bc_dict* info) {
  char title[TP_TITLE_ROOM];
  u32 length = 0;
  int ret = convert_by_mode(tp, dict_str(info, "name"), dict_str(info, "name.utf-8"), title,
                            sizeof(title), &length);
  if (ret == SUCCESS) ret = check_path_element(title, length);
  if (ret != SUCCESS) return ret;
  return tp_set_exist_seed_title_name(tp, title, length);
}

// Releases an entry with its two strings. It must not be used once the strings have moved
// elsewhere: tp_2_gui_dict_handler then returns the slab item alone.
void free_file_info(torrent_file_info* entry) {
  if (entry == nullptr) return;
  ob_free(entry->_file_name);
  ob_free(entry->_file_path);
  mpool_free_slip(g_tp_file_slab, entry);
}

int new_file_info(torrent_file_info** out) {
  void* item = nullptr;
  const int ret = mpool_get_slip(g_tp_file_slab, &item);
  if (ret != SUCCESS) return ret;
  // The zeroes matter twice: free_file_info can release a half-built entry, and a name or path
  // that stays null marks a file that is not wanted.
  std::memset(item, 0, sizeof(torrent_file_info));
  *out = static_cast<torrent_file_info*>(item);
  return SUCCESS;
}

// Without a set every file is wanted. The set holds index_key values, so it is searched by the
// number and not by a name.
bool is_wanted(torrent_parser* tp, u32 index) {
  if (tp->_wanted_files == nullptr) return true;
  set_node* node = nullptr;
  set_find_iterator(tp->_wanted_files, index_key(index), &node);
  return node != set_end(tp->_wanted_files);
}

// Directories (each followed by "/") and the name of one path list.
int convert_path_list(bc_list* elements, u32 source, u32 target,
                      char* dirs, u32* dirs_len, char* name, u32* name_len) {
  // Each element but the last is a directory. ["a", "b", "c.txt"] gives dirs "a/b/" with length 4
  // and the name "c.txt"; a single element gives an empty dirs. An empty list has no name and is
  // refused.
  const u32 count = list_size(&elements->_list);
  if (count == 0) return BT_ERR_BAD_BENCODE;
  u32 used = 0;
  u32 i = 0;
  for (list_node* n = list_begin(&elements->_list); n != list_end(&elements->_list);
       n = n->_next, ++i) {
    bc_str* element = bc_as_str(static_cast<bc_obj*>(n->_data));
    if (element == nullptr) return BT_ERR_BAD_BENCODE;
    if (i + 1 == count) {
      int ret = convert_str(element, source, target, name, TP_NAME_ROOM, name_len);
      if (ret == SUCCESS) ret = check_path_element(name, *name_len);
      if (ret != SUCCESS) return ret;
      break;
    }
    char part[TP_DIR_ROOM];
    u32 length = 0;
    int ret = convert_str(element, source, target, part, sizeof(part), &length);
    if (ret == SUCCESS) ret = check_path_element(part, length);
    if (ret != SUCCESS) return ret;
    // Room is needed for the part, its "/" and the final NUL. After the append used is at most
    // TP_DIR_ROOM - 1, so the NUL written after the loop still fits.
    if (used + length + 1 >= TP_DIR_ROOM) return OB_ERR_BUFFER_SHORT;
    std::memcpy(dirs + used, part, length);
    used += length;
    dirs[used++] = '/';
  }
  dirs[used] = '\0';
  *dirs_len = used;
  return SUCCESS;
}

// Applies the switch mode to the whole path list and never mixes elements of "path" and
// "path.utf-8". It follows the same table as convert_by_mode but is stricter about when the plain
// list may stand in.
int convert_path(const torrent_parser* tp, bc_dict* dict, char* dirs, u32* dirs_len, char* name,
                 u32* name_len) {
  bc_list* plain = dict_list(dict, "path");
  bc_list* utf8 = dict_list(dict, "path.utf-8");
  switch (tp->_switch_mode) {
    case 0:
      if (plain == nullptr) return BT_ERR_BAD_BENCODE;
      return convert_path_list(plain, tp->_seed_encoding, tp->_seed_encoding, dirs, dirs_len,
                               name, name_len);
    case 4:
      if (utf8 == nullptr) return BT_ERR_NO_UTF8_NAME;
      return convert_path_list(utf8, TP_ENCODING_UTF8, TP_ENCODING_UTF8, dirs, dirs_len, name,
                               name_len);
    default: {
      const u32 target = tp->_switch_mode - 1;
      if (utf8 != nullptr) {
        const int ret =
            convert_path_list(utf8, TP_ENCODING_UTF8, target, dirs, dirs_len, name, name_len);
        // Success and errors such as a bad element or a path that is too long are final. A
        // conversion error alone sends the path to the plain list, and convert_path_list then
        // starts again at the beginning of both buffers.
        if (!is_conversion_error(ret)) return ret;
      }
      if (plain == nullptr) return BT_ERR_BAD_BENCODE;
      return convert_path_list(plain, tp->_seed_encoding, target, dirs, dirs_len, name,
                               name_len);
    }
  }
}

// Name and path of a wanted entry: path = title "/" directories.
int set_entry_names(torrent_parser* tp, bc_dict* dict, torrent_file_info* entry) {
  // File entries are handled while the info dictionary is still being read, and there "files"
  // sorts before "name". The title must therefore have been stored before the parse began; with an
  // empty title this check fails with 15362.
  int ret = check_path_element(tp->_title_name, tp->_title_name_len);
  if (ret != SUCCESS) return ret;
  char dirs[TP_DIR_ROOM];
  char name[TP_NAME_ROOM];
  u32 dirs_len = 0;
  u32 name_len = 0;
  ret = convert_path(tp, dict, dirs, &dirs_len, name, &name_len);
  if (ret != SUCCESS) return ret;
  ret = dup_bytes(name, name_len, &entry->_file_name);
  if (ret != SUCCESS) return ret;
  // From here on the name belongs to the entry. If a later step fails, the caller's free_file_info
  // releases it.
  entry->_file_name_len = name_len;
  // With the title "T" and dirs "a/b/" the path is "T/a/b/" and path_len is 1 + 1 + 4 = 6. A file
  // directly under the title gets "T/", so a path built here ends in a slash and the name can be
  // appended as it is.
  const u32 path_len = tp->_title_name_len + 1 + dirs_len;
  void* block = nullptr;
  ret = ob_malloc(path_len + 1, &block);
  if (ret != SUCCESS) return ret;
  char* path = static_cast<char*>(block);
  std::memcpy(path, tp->_title_name, tp->_title_name_len);
  path[tp->_title_name_len] = '/';
  std::memcpy(path + tp->_title_name_len + 1, dirs, dirs_len);
  path[path_len] = '\0';
  entry->_file_path = path;
  entry->_file_path_len = path_len;
  return SUCCESS;
}

// Offset and size of the next entry; the running offset, total and count grow.
int place_entry(torrent_parser* tp, u64 size, torrent_file_info* entry) {
  // Tested before anything changes, so a refused entry leaves the totals as they were. The offset
  // and the total grow by the same sizes, which makes one overflow test enough for both. Sizes 100
  // and 50 give the offsets 0 and 100 and the total 150.
  if (size > UINT64_MAX - tp->_file_total_size || tp->_file_num == UINT32_MAX) {
    return BT_ERR_BAD_BENCODE;
  }
  entry->_file_offset = tp->_file_offset;
  entry->_file_size = size;
  tp->_file_offset += size;
  tp->_file_total_size += size;
  ++tp->_file_num;
  return SUCCESS;
}

// Builds one entry from a "files" dictionary and hands it to the caller, who must store or free
// it. The dictionary is freed by the parser after the handler returns, so the entry keeps copies
// and no pointers into it.
int tp_get_file_dict_info(torrent_parser* tp, bc_dict* dict, torrent_file_info** out) {
  bc_int* length = dict_int(dict, "length");
  // Checked for unwanted files too, so a malformed entry ends the parse whether or not its file is
  // selected.
  if (length == nullptr || dict_list(dict, "path") == nullptr) return BT_ERR_BAD_BENCODE;
  if (tp->_switch_mode == 4 && dict_list(dict, "path.utf-8") == nullptr) return BT_ERR_NO_UTF8_NAME;
  torrent_file_info* entry = nullptr;
  int ret = new_file_info(&entry);
  if (ret != SUCCESS) return ret;
  // The index is the number of entries placed so far; place_entry raises that count below.
  entry->_file_index = tp->_file_num;
  // An unwanted file gets no name or path but is still placed. Leaving it out would shift the
  // offset and the index of each file after it.
  if (is_wanted(tp, entry->_file_index)) ret = set_entry_names(tp, dict, entry);
  if (ret == SUCCESS) ret = place_entry(tp, length->_value, entry);
  if (ret != SUCCESS) {
    free_file_info(entry);
    return ret;
  }
  *out = entry;
  return SUCCESS;
}

// Takes the entry over in either case: the map holds it on success and it is freed on failure.
// Callers must not touch it after an error.
int insert_entry(torrent_parser* tp, torrent_file_info* entry) {
  pair p{index_key(entry->_file_index), entry};
  const int ret = map_insert_node(&tp->_file_info_map, &p);
  if (ret != SUCCESS) free_file_info(entry);
  return ret;
}

// The handler of a full parse: entries stay in the parser's map, where the getters find them. The
// code it returns, when not zero, becomes the result of the parse.
int tp_task_dict_handler(void* user_data, void* /*argument*/, bc_dict* dict) {
  auto* tp = static_cast<torrent_parser*>(user_data);
  torrent_file_info* entry = nullptr;
  const int ret = tp_get_file_dict_info(tp, dict, &entry);
  if (ret != SUCCESS) return ret;
  return insert_entry(tp, entry);
}

// Moves the entry's fields into the seed information's record of its index.
int tp_2_gui_dict_handler(void* user_data, void* argument, bc_dict* dict) {
  auto* tp = static_cast<torrent_parser*>(user_data);
  auto* info = static_cast<tp_seed_info*>(argument);
  torrent_file_info* entry = nullptr;
  const int ret = tp_get_file_dict_info(tp, dict, &entry);
  if (ret != SUCCESS) return ret;
  // The array was sized from the count of the first pass. An entry past it means the two passes
  // disagree, and storing it would write beyond the array. With a count of 0 there is no array,
  // and this test refuses each entry.
  if (entry->_file_index >= info->_file_num) {
    free_file_info(entry);
    return BT_ERR_BAD_BENCODE;
  }
  info->_file_info_array[entry->_file_index] = *entry;
  // The two strings now belong to the array record, so the slab item goes back without
  // free_file_info, which would free them.
  mpool_free_slip(g_tp_file_slab, entry);
  return SUCCESS;
}

int tp_make_single_entry(torrent_parser* tp, u64 size) {
  // Entries of a "files" list were already placed while the dictionary was being read, so a count
  // above 0 here shows that both forms are present.
  if (tp->_file_num != 0) return BT_ERR_BAD_BENCODE;  // "length" beside "files"
  torrent_file_info* entry = nullptr;
  int ret = new_file_info(&entry);
  if (ret != SUCCESS) return ret;
  entry->_file_index = 0;
  if (is_wanted(tp, 0)) {
    // A single file carries the title as its name and has an empty path, not a null one: null
    // would read as "not wanted".
    ret = dup_bytes(tp->_title_name, tp->_title_name_len, &entry->_file_name);
    if (ret == SUCCESS) {
      entry->_file_name_len = tp->_title_name_len;
      ret = dup_bytes("", 0, &entry->_file_path);
    }
  }
  tp->_file_offset = 0;
  tp->_file_total_size = 0;
  if (ret == SUCCESS) ret = place_entry(tp, size, entry);
  if (ret != SUCCESS) {
    free_file_info(entry);
    return ret;
  }
  tp->_has_dir = 0;
  return insert_entry(tp, entry);
}

// Runs after the root is complete and fills the parser with copies, since the tree is freed when
// the pass ends. The encoding has to come before the title, and a single file's entry needs the
// title stored before it is made. On an error the fields already set stay until tp_destroy.
int tp_set_seed_info(torrent_parser* tp, bc_dict* root, bc_parser* parser) {
  bc_dict* info = bc_as_dict(dict_value(root, "info"));
  if (info == nullptr) return BT_ERR_BAD_BENCODE;
  int ret = tp_set_encoding_mode(tp, root);
  if (ret == SUCCESS) ret = tp_set_tracker_url(tp, root);
  if (ret == SUCCESS) ret = tp_set_nodes(tp, root);
  if (ret == SUCCESS) ret = tp_set_seed_title_name(tp, info);
  // The parse must have had hashing switched on, as tp_parse_seed does; otherwise this answers
  // 1624 and the parse fails.
  if (ret == SUCCESS) ret = bc_parser_get_info_hash(parser, tp->_info_hash);
  if (ret != SUCCESS) return ret;
  bc_int* piece_length = dict_int(info, "piece length");
  // The piece length is divided by below and kept in 32 bits, so both 0 and anything above
  // UINT32_MAX are refused before the cast.
  if (piece_length == nullptr || piece_length->_value == 0 || piece_length->_value > UINT32_MAX) {
    return BT_ERR_BAD_BENCODE;
  }
  tp->_piece_length = static_cast<u32>(piece_length->_value);
  bc_str* pieces = dict_str(info, "pieces");
  if (tp->_keep_piece_hash != 0) {
    if (pieces == nullptr || pieces->_value == nullptr) return BT_ERR_BAD_BENCODE;
    void* block = nullptr;
    ret = ob_malloc(pieces->_length, &block);
    if (ret != SUCCESS) return ret;
    if (pieces->_length != 0) std::memcpy(block, pieces->_value, pieces->_length);
    tp->_piece_hash = static_cast<u8*>(block);
    tp->_piece_hash_len = pieces->_length;
  }
  // Only a single-file torrent has "length" directly in info. For a "files" list the handler has
  // already built the entries and the total.
  bc_int* length = dict_int(info, "length");
  if (length != nullptr) {
    ret = tp_make_single_entry(tp, length->_value);
    if (ret != SUCCESS) return ret;
  }
  // Rounds up: 150 bytes in pieces of 64 make 2 full pieces and 1 for the remaining 22 bytes, so
  // 3. With hashes kept, "pieces" must then be exactly 60 bytes long.
  const u64 piece_num =
      tp->_file_total_size / tp->_piece_length + (tp->_file_total_size % tp->_piece_length != 0);
  // tp_get_piece_num returns this count as a u32, so a torrent with more pieces than that can
  // count is refused here.
  if (piece_num > UINT32_MAX) return BT_ERR_BAD_BENCODE;
  // Every piece's 20 bytes are read at index * 20 later: the list must hold them all.
  if (tp->_keep_piece_hash != 0 && static_cast<u64>(tp->_piece_hash_len) != piece_num * 20) {
    return BT_ERR_BAD_BENCODE;
  }
  return SUCCESS;
}

// Window and parser over the file; *root the parsed dictionary.
struct tp_pass {
  char* _window = nullptr;
  bc_parser* _parser = nullptr;
  bc_obj* _root = nullptr;
  // The destructor clears up after an early return too, with null members for whatever was not
  // made. The order counts: values point to their parser and the parser uses the window, so the
  // tree goes first and the window last.
  ~tp_pass() {
    bc_obj_uninit(_root);
    bc_parser_destory(_parser);
    ob_free(_window);
  }
  int open(const char* path) {
    // init_tp_module takes the window size from the settings without a check, so a size that is
    // too small is caught here, before the allocation.
    if (g_tp_window_len < BC_MIN_WINDOW) return BT_ERR_WINDOW_TOO_SMALL;
    void* block = nullptr;
    int ret = ob_malloc(g_tp_window_len, &block);
    if (ret != SUCCESS) return ret;
    _window = static_cast<char*>(block);
    // No bytes are present yet: the parser fills the window from the file once
    // bc_parser_init_file_para has opened it.
    ret = bc_parser_create(_window, g_tp_window_len, 0, &_parser);
    if (ret == SUCCESS) ret = bc_parser_init_file_para(_parser, path);
    return ret;
  }
  int parse(bc_dict** out) {
    const int ret = bc_parser_str(_parser, &_root);
    if (ret != SUCCESS) return ret;
    *out = bc_as_dict(_root);
    // A root of another kind is refused, but _root still owns it and the destructor frees it.
    return *out == nullptr ? static_cast<int>(BT_ERR_BAD_BENCODE) : SUCCESS;
  }
};

// The second pass, which builds the entries. Hashing, the handler and the choice about "pieces"
// must be set before parse, because they act while the bytes go by. tp travels as the handler's
// user_data. Tree, parser and window are gone on return, so what remains is what was copied into
// tp or the argument.
int tp_parse_seed(torrent_parser* tp, const char* path, bc_file_dict_handler handler,
                  void* argument) {
  tp_pass pass;
  int ret = pass.open(path);
  if (ret == SUCCESS) ret = bc_parser_init_sha1_para(pass._parser);
  if (ret == SUCCESS) ret = bc_parser_set_file_dict_handler(pass._parser, handler, tp, argument);
  if (ret == SUCCESS && tp->_keep_piece_hash == 0) ret = bc_parser_piece_hash_set(pass._parser, 0);
  if (ret != SUCCESS) return ret;
  tp->_seed_file_size = pass._parser->_file_size;
  bc_dict* root = nullptr;
  ret = pass.parse(&root);
  if (ret == SUCCESS) ret = tp_set_seed_info(tp, root, pass._parser);
  return ret;
}

torrent_file_info* find_entry(torrent_parser* tp, u32 index) {
  // Covers a null parser as well. An index in range can still give null: tp_2_gui_dict_handler
  // counts its entries but does not put them into the map.
  if (tp == nullptr || index >= tp->_file_num) return nullptr;
  void* value = nullptr;
  map_find_node(&tp->_file_info_map, index_key(index), &value);
  return static_cast<torrent_file_info*>(value);
}

// The entry of a wanted file, or the code that says why there is none.
int named_entry(torrent_parser* tp, u32 index, torrent_file_info** out) {
  torrent_file_info* entry = find_entry(tp, index);
  if (entry == nullptr) return BT_ERR_FILE_INDEX;
  if (entry->_file_name == nullptr || entry->_file_path == nullptr) return BT_ERR_FILE_NOT_WANTED;
  *out = entry;
  return SUCCESS;
}

}  // namespace

s32 file_info_map_compare_fun(void* first, void* second) {
  // Compares the numbers inside the keys and not what they point to. Subtraction would not do: the
  // difference between 3000000000 and 0 does not fit in an s32.
  const u32 a = static_cast<u32>(reinterpret_cast<uintptr_t>(first));
  const u32 b = static_cast<u32>(reinterpret_cast<uintptr_t>(second));
  return a < b ? -1 : (a > b ? 1 : 0);
}

int init_tp_module(void) {
  // The slabs are made only when absent. When a step fails both are destroyed again, so a failed
  // start leaves none of them behind.
  int ret = mpool_create_slab_once(&g_tp_slab, sizeof(torrent_parser), 2);
  if (ret == SUCCESS) ret = mpool_create_slab_once(&g_tp_file_slab, sizeof(torrent_file_info), 64);
  if (ret == SUCCESS) ret = init_bc_slabs();
  if (ret != SUCCESS) {
    mpool_destroy_slab_once(&g_tp_file_slab);
    mpool_destroy_slab_once(&g_tp_slab);
    return ret;
  }
  u32 mode = 1;
  settings_get_int_item("bt.encoding_switch_mode", &mode);
  // An out-of-range setting falls back to 1. The value that stands for "default" can pass this
  // test, and tp_create deals with it.
  g_tp_default_mode = mode > TP_MAX_SWITCH_MODE ? 1 : mode;
  u32 window = TP_SEED_READ_DEFAULT;
  settings_get_int_item("bt.seed_read_max_len", &window);
  g_tp_window_len = window;
  return SUCCESS;
}

// Parsers and file entries live in these slabs, so they have to be destroyed before this is
// called.
int uninit_tp_module(void) {
  uninit_bc_slabs();
  mpool_destroy_slab_once(&g_tp_file_slab);
  mpool_destroy_slab_once(&g_tp_slab);
  return SUCCESS;
}

int tp_set_default_switch_mode(u32 mode) {
  // The new default applies to parsers created later, since tp_create copies the mode into each
  // one. A refused mode changes neither the default nor the setting.
  if (mode > TP_MAX_SWITCH_MODE) return BT_ERR_SWITCH_MODE;
  g_tp_default_mode = mode;
  settings_set_int_item("bt.encoding_switch_mode", static_cast<s32>(mode));
  return SUCCESS;
}

int tp_get_encoding_str(const char* text, u32 length, u32 source, u32 target, char* out,
                        u32 room, u32* out_length) {
  // A room of 0 must be stopped here: room - 1 below would wrap round to the largest u32.
  if (room == 0 || out == nullptr || out_length == nullptr) return BT_ERR_BAD_BENCODE;
  if (source == target || length == 0) {
    // Without a conversion, text that is too long is cut to room - 1 bytes and the call still
    // answers 0: 10 bytes into a room of 8 give 7 and a NUL. Converted text that does not fit is
    // refused instead.
    const u32 n = length < room - 1 ? length : room - 1;
    if (n != 0) std::memcpy(out, text, n);
    out[n] = '\0';
    *out_length = n;
    return SUCCESS;
  }
  // n goes in as the room and comes back as the bytes written. The pairs GBK to Big5 and Big5 to
  // GBK have no converter here and return their own codes at once.
  u32 n = room;
  int failure = SUCCESS;
  if (source == TP_ENCODING_GBK && target == TP_ENCODING_UTF8) {
    n = room - 1;  // copies of valid text come without a terminator
    if (ob_any_format_to_utf8(text, length, out, &n) != 0) failure = BT_ERR_GBK_TO_UTF8;
  } else if (source == TP_ENCODING_GBK) {
    return BT_ERR_GBK_TO_BIG5;
  } else if (source == TP_ENCODING_UTF8 && target == TP_ENCODING_GBK) {
    if (ob_utf8_2_gbk(text, length, out, &n) != 0) failure = BT_ERR_UTF8_TO_GBK;
  } else if (source == TP_ENCODING_UTF8) {
    if (ob_utf8_2_big5(text, length, out, &n) != 0) failure = BT_ERR_UTF8_TO_BIG5;
  } else if (target == TP_ENCODING_GBK) {
    return BT_ERR_BIG5_TO_GBK;
  } else {
    if (ob_big5_2_utf8(text, length, out, &n) != 0) failure = BT_ERR_BIG5_TO_UTF8;
  }
  // A result that fills the whole room leaves no place for the NUL at out[n], so it is refused. On
  // this path out becomes an empty string and *out_length is left alone.
  if (failure != SUCCESS || n >= room) {
    out[0] = '\0';
    return failure != SUCCESS ? failure : BT_ERR_BAD_BENCODE;
  }
  out[n] = '\0';
  *out_length = n;
  return SUCCESS;
}

// The first pass finds what the second needs beforehand: the file count, the encoding and the
// title. It neither hashes nor stores "pieces", and file entries are dropped as they are read, so
// memory use does not grow with the number of files.
int tp_pre_parser_seed(const char* path, u32 mode, u32* seed_encoding, u32* file_num,
                       char* title, u32* title_len) {
  if (mode > TP_MAX_SWITCH_MODE) return BT_ERR_SWITCH_MODE;
  tp_pass pass;
  int ret = pass.open(path);
  if (ret == SUCCESS) ret = bc_parser_set_pre_parser(pass._parser, 1);
  if (ret == SUCCESS) ret = bc_parser_piece_hash_set(pass._parser, 0);
  bc_dict* root = nullptr;
  if (ret == SUCCESS) ret = pass.parse(&root);
  if (ret != SUCCESS) return ret;
  // A "files" list has one "length" per entry and a single-file torrent has one in info, so the
  // number of these keys serves as the file count.
  if (file_num != nullptr) *file_num = pass._parser->_length_count;
  bc_dict* info = bc_as_dict(dict_value(root, "info"));
  if (info == nullptr) return SUCCESS;
  torrent_parser* tp = nullptr;
  // A temporary parser, used for its mode and its title buffer. It also turns the default mode
  // into a real one.
  ret = tp_create(&tp, mode, nullptr);
  if (ret == SUCCESS) ret = tp_set_encoding_mode(tp, root);
  if (ret == SUCCESS) ret = tp_set_seed_title_name(tp, info);
  if (ret == SUCCESS) {
    if (seed_encoding != nullptr) *seed_encoding = tp->_seed_encoding;
    if (title_len != nullptr) {
      // *title_len is the room on entry and the title's length on return, also when the room was
      // too small. The NUL is not counted in that length, so a title of 5 bytes needs a room of at
      // least 6.
      if (title == nullptr || tp->_title_name_len >= *title_len) {
        ret = OB_ERR_BUFFER_SHORT;
      } else {
        std::memcpy(title, tp->_title_name, tp->_title_name_len);
        title[tp->_title_name_len] = '\0';
      }
      *title_len = tp->_title_name_len;
    }
  }
  tp_destroy(tp);
  return ret;
}

int tp_create(torrent_parser** out, u32 mode, set* wanted) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (mode > TP_MAX_SWITCH_MODE) return BT_ERR_SWITCH_MODE;
  // The default is looked up once, here, so the conversion code meets only the modes 0 to 4.
  if (mode == TP_DEFAULT_SWITCH_MODE) mode = g_tp_default_mode;
  if (mode == TP_DEFAULT_SWITCH_MODE) mode = 1;  // a default of 5 behaves like 1
  void* item = nullptr;
  const int ret = mpool_get_slip(g_tp_slab, &item);
  if (ret != SUCCESS) return ret;
  std::memset(item, 0, sizeof(torrent_parser));
  auto* tp = static_cast<torrent_parser*>(item);
  map_init(&tp->_file_info_map, file_info_map_compare_fun);
  list_init(&tp->_tracker_url_list);
  list_init(&tp->_dht_node_list);
  tp->_switch_mode = mode;
  // The set is borrowed: tp_destroy does not free it, and it must stay alive until the parse is
  // over.
  tp->_wanted_files = wanted;
  // Piece hashes are kept unless the field is cleared before the parse, as tp_get_seed_info does.
  // _has_dir starts at 1 and is cleared when a single-file entry is made.
  tp->_keep_piece_hash = 1;
  tp->_has_dir = 1;
  *out = tp;
  return SUCCESS;
}

// Called before a parse, this supplies the title from which the paths of list entries are built;
// afterwards tp_set_seed_title_name calls it with the title from the file. A longer title is cut
// at TP_TITLE_ROOM. One that fills the room has no NUL, so go by _title_name_len.
int tp_set_exist_seed_title_name(torrent_parser* torrent, const char* title, u32 length) {
  if (torrent == nullptr || (title == nullptr && length != 0)) return OB_ERR_INVALID_ARGUMENT;
  const u32 n = length < TP_TITLE_ROOM ? length : TP_TITLE_ROOM;
  if (n != 0) std::memcpy(torrent->_title_name, title, n);
  if (n < TP_TITLE_ROOM) torrent->_title_name[n] = '\0';
  torrent->_title_name_len = n;
  return SUCCESS;
}

// Has to come before the parse to matter: plain file names in a list are converted before the
// root's "encoding" can be looked up. tp_set_encoding_mode may replace the value later.
int tp_force_set_seed_encoding(torrent_parser* torrent, u32 encoding) {
  if (torrent == nullptr || encoding > TP_ENCODING_BIG5) return OB_ERR_INVALID_ARGUMENT;
  torrent->_seed_encoding = encoding;
  return SUCCESS;
}

// For a torrent with a "files" list, set the title and, if plain names are used, the encoding
// first. Use a parser for one parse: counts, offsets and lists are not reset here. After a failure
// it still has to go to tp_destroy.
int tp_task_parse_seed(torrent_parser* torrent, const char* path) {
  if (torrent == nullptr || path == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return tp_parse_seed(torrent, path, tp_task_dict_handler, nullptr);
}

int tp_destroy(torrent_parser* torrent) {
  if (torrent == nullptr) return SUCCESS;
  void* item = nullptr;
  while (list_pop(&torrent->_tracker_url_list, &item) == SUCCESS && item != nullptr) ob_free(item);
  while (list_pop(&torrent->_dht_node_list, &item) == SUCCESS && item != nullptr) ob_free(item);
  map* files = &torrent->_file_info_map;
  // The entries are freed by hand while the map can still be walked; map_clear follows and removes
  // the nodes. The next node is found from the node itself, so freeing its value first does no
  // harm.
  for (set_node* n = map_begin(files); n != map_end(files); n = successor(files, n)) {
    free_file_info(static_cast<torrent_file_info*>(map_node_pair(n)->_value));
  }
  map_clear(files);
  ob_free(torrent->_piece_hash);
  return mpool_free_slip(g_tp_slab, torrent);
}

int tp_release_seed_info(tp_seed_info* info) {
  if (info == nullptr) return SUCCESS;
  if (info->_file_info_array != nullptr) {
    // Goes through all records, including ones the second pass never reached. That works because
    // the array was zeroed when it was made, which leaves their strings null.
    for (u32 i = 0; i < info->_file_num; ++i) {
      ob_free(info->_file_info_array[i]._file_name);
      ob_free(info->_file_info_array[i]._file_path);
    }
    ob_free(info->_file_info_array);
  }
  return ob_free(info);
}

// Reads the file twice, because paths begin with the title and the title comes after the file list
// in the info dictionary. The first pass gives the count, encoding and title; the second fills one
// record per file. *out stays null on failure, and the result is released with
// tp_release_seed_info.
int tp_get_seed_info(const char* path, u32 mode, tp_seed_info** out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  char title[TP_DIR_ROOM];
  u32 title_len = sizeof(title);
  u32 encoding = TP_ENCODING_GBK;
  u32 file_num = 0;
  int ret = tp_pre_parser_seed(path, mode, &encoding, &file_num, title, &title_len);
  if (ret != SUCCESS) return ret;
  void* block = nullptr;
  ret = ob_malloc(sizeof(tp_seed_info), &block);
  if (ret != SUCCESS) return ret;
  std::memset(block, 0, sizeof(tp_seed_info));
  auto* info = static_cast<tp_seed_info*>(block);
  info->_file_num = file_num;
  if (file_num != 0) {
    const u64 bytes = static_cast<u64>(file_num) * sizeof(torrent_file_info);
    // ob_malloc takes a 32-bit size, so the product is formed in 64 bits and refused when it is
    // larger. A plain cast would give an array too small for the count.
    ret = bytes > UINT32_MAX ? OB_ERR_NO_MEMORY : ob_malloc(static_cast<u32>(bytes), &block);
    if (ret == SUCCESS) {
      std::memset(block, 0, static_cast<size_t>(bytes));
      info->_file_info_array = static_cast<torrent_file_info*>(block);
    }
  }
  torrent_parser* tp = nullptr;
  if (ret == SUCCESS) ret = tp_create(&tp, mode, nullptr);
  if (ret == SUCCESS) {
    // These must be in place before tp_parse_seed, whose handler uses both for the first file
    // entry.
    tp_set_exist_seed_title_name(tp, title, title_len);
    tp->_seed_encoding = encoding;
    tp->_keep_piece_hash = 0;
    ret = tp_parse_seed(tp, path, tp_2_gui_dict_handler, info);
  }
  if (ret == SUCCESS) {
    info->_seed_encoding = tp->_seed_encoding;
    info->_file_total_size = tp->_file_total_size;
    std::memcpy(info->_title_name, tp->_title_name, sizeof(info->_title_name));
    info->_title_name_len = tp->_title_name_len;
    std::memcpy(info->_info_hash, tp->_info_hash, sizeof(info->_info_hash));
    // A single-file torrent calls no handler; its entry was put into the parser's map by
    // tp_make_single_entry and is moved from there. With a list of one file the map is empty,
    // find_entry gives null and the record is already filled.
    torrent_file_info* single = tp->_file_num == 1 ? find_entry(tp, 0) : nullptr;
    if (single != nullptr && info->_file_num >= 1) {
      torrent_file_info& first = info->_file_info_array[0];
      ob_free(first._file_name);
      ob_free(first._file_path);
      first = *single;
      // Both places point to the same strings after the copy. Without these nulls tp_destroy would
      // free strings that the record still uses.
      single->_file_name = nullptr;  // moved into the seed information
      single->_file_path = nullptr;
    }
  }
  tp_destroy(tp);
  if (ret != SUCCESS) {
    tp_release_seed_info(info);
    return ret;
  }
  *out = info;
  return SUCCESS;
}

int tp_get_seed_title_name(torrent_parser* torrent, char** title) {
  // The pointer leads into the parser and is good until tp_destroy. The caller must not free it.
  if (torrent == nullptr || title == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *title = torrent->_title_name;
  return SUCCESS;
}

u32 tp_get_seed_file_num(torrent_parser* torrent) {
  return torrent == nullptr ? 0 : torrent->_file_num;
}

int tp_get_file_info(torrent_parser* torrent, u32 file_index, torrent_file_info** out) {
  torrent_file_info* entry = find_entry(torrent, file_index);
  if (entry == nullptr) return BT_ERR_FILE_INDEX;
  // The entry is handed out even when the answer is BT_ERR_FILE_NOT_WANTED, so its size and offset
  // can be read. In that case do not rely on its name or path.
  if (out != nullptr) *out = entry;
  if (entry->_file_name == nullptr || entry->_file_path == nullptr) return BT_ERR_FILE_NOT_WANTED;
  return SUCCESS;
}

int tp_get_file_path_and_name(torrent_parser* torrent, u32 file_index, char* path,
                              u32* path_room, char* name, u32* name_room) {
  torrent_file_info* entry = nullptr;
  const int ret = named_entry(torrent, file_index, &entry);
  if (ret != SUCCESS) return ret;
  if (path_room == nullptr || name_room == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // If either buffer is missing or too small, nothing is copied and both rooms are set to the
  // sizes needed, NUL included. For "T/a/" and "b.txt" that is 5 and 6; on success the same call
  // reports 4 and 5, the lengths without the NUL.
  if (path == nullptr || name == nullptr || entry->_file_path_len >= *path_room ||
      entry->_file_name_len >= *name_room) {
    *path_room = entry->_file_path_len + 1;
    *name_room = entry->_file_name_len + 1;
    return OB_ERR_BUFFER_SHORT;
  }
  std::memcpy(path, entry->_file_path, entry->_file_path_len + 1);
  std::memcpy(name, entry->_file_name, entry->_file_name_len + 1);
  *path_room = entry->_file_path_len;
  *name_room = entry->_file_name_len;
  return SUCCESS;
}

int tp_get_file_name(torrent_parser* torrent, u32 file_index, char* name, u32* room) {
  torrent_file_info* entry = nullptr;
  const int ret = named_entry(torrent, file_index, &entry);
  if (ret != SUCCESS) return ret;
  if (room == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // A length equal to the room is too long, since the NUL needs a byte. Here *room is not changed
  // on failure, so the caller does not learn the size needed.
  if (name == nullptr || entry->_file_name_len >= *room) return OB_ERR_BUFFER_SHORT;
  std::memcpy(name, entry->_file_name, entry->_file_name_len + 1);
  *room = entry->_file_name_len;
  return SUCCESS;
}

int tp_get_file_info_detail(torrent_parser* torrent, u32 file_index, char* buffer, u32* room,
                            u64* size) {
  torrent_file_info* entry = nullptr;
  const int ret = named_entry(torrent, file_index, &entry);
  if (ret != SUCCESS) return ret;
  if (room == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Added in 64 bits so that the sum can't wrap. "T/a/" and "b.txt" join to 9 bytes and need a
  // room of at least 10. No separator is inserted: a path that is not empty already ends in one.
  const u64 joined = static_cast<u64>(entry->_file_path_len) + entry->_file_name_len;
  if (buffer == nullptr || joined >= *room) return OB_ERR_BUFFER_SHORT;
  std::memcpy(buffer, entry->_file_path, entry->_file_path_len);
  std::memcpy(buffer + entry->_file_path_len, entry->_file_name, entry->_file_name_len + 1);
  *room = static_cast<u32>(joined);
  if (size != nullptr) *size = entry->_file_size;
  return SUCCESS;
}

int tp_get_sub_file_size(torrent_parser* torrent, u32 file_index, u64* size) {
  // Uses find_entry and not named_entry, so the size of an unwanted file can be asked for as well.
  torrent_file_info* entry = find_entry(torrent, file_index);
  if (entry == nullptr) return BT_ERR_FILE_INDEX;
  if (size != nullptr) *size = entry->_file_size;
  return SUCCESS;
}

u64 tp_get_file_total_size(torrent_parser* torrent) {
  return torrent == nullptr ? 0 : torrent->_file_total_size;
}

u32 tp_get_piece_size(torrent_parser* torrent) {
  return torrent == nullptr ? 0 : torrent->_piece_length;
}

u32 tp_get_piece_num(torrent_parser* torrent) {
  // Before a parse has set the piece length the count is 0, which also avoids a division by zero.
  // After a successful parse the cast loses nothing, because tp_set_seed_info refused larger
  // counts.
  if (torrent == nullptr || torrent->_piece_length == 0) return 0;
  const u64 total = torrent->_file_total_size;
  return static_cast<u32>(total / torrent->_piece_length + (total % torrent->_piece_length != 0));
}

int tp_get_piece_hash(torrent_parser* torrent, u8** hashes, u32* length) {
  // Lends the parser's own array, valid until tp_destroy. It is null with length 0 when the hashes
  // were not kept.
  if (torrent == nullptr || hashes == nullptr || length == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *hashes = torrent->_piece_hash;
  *length = torrent->_piece_hash_len;
  return SUCCESS;
}

int tp_get_file_info_hash(torrent_parser* torrent, u8** info_hash) {
  // Points at the 20 bytes inside the parser. They hold the hash once a parse has succeeded, and
  // zeroes before one has started.
  if (torrent == nullptr || info_hash == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *info_hash = torrent->_info_hash;
  return SUCCESS;
}

int tp_get_tracker_url(torrent_parser* torrent, list** urls) {
  // Lends the parser's list and its strings. tp_destroy frees both, so a caller that needs them
  // longer has to copy them.
  if (torrent == nullptr || urls == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *urls = &torrent->_tracker_url_list;
  return SUCCESS;
}

int tp_get_dht_node_list(torrent_parser* torrent, list** nodes) {
  if (torrent == nullptr || nodes == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *nodes = &torrent->_dht_node_list;
  return SUCCESS;
}

// Starts at 1 and becomes 0 when a single-file entry is made, so it is meaningful only after the
// parse.
u32 tp_has_dir(torrent_parser* torrent) { return torrent == nullptr ? 0 : torrent->_has_dir; }
