// The bencode reader and writer: values from per-kind slabs, parsed through a window that can
// stream a file, and written back in key byte order.
#include "bt_download/torrent_parser/bencode.h"

#include <cstring>

#include "common/mempool.h"
#include "common/ob_string.h"
#include "common/ob_utility.h"
#include "common/sha1.h"

namespace {

constexpr u32 kSlabRoom = 50;
constexpr u64 kFourGiB = 1ull << 32;  // strings and files this long are refused

// One slab per kind, as the records differ in size. init_bc_slabs has to fill these pointers
// before any value is parsed or created.
slab* g_bc_int_slab = nullptr;
slab* g_bc_str_slab = nullptr;
slab* g_bc_list_slab = nullptr;
slab* g_bc_dict_slab = nullptr;

// ---- the window ----

u32 bc_available(const bc_parser* p) { return p->_loaded_end - p->_consumed; }
// _consumed and _loaded_end are offsets in the stream, while _position is an offset in the buffer.
// The byte at stream offset _consumed lies at _buffer[_position], and each step has to keep the
// two in line.
const char* bc_cursor(const bc_parser* p) { return p->_buffer + p->_position; }

// Moves the unread bytes to the start of the window and fills the rest from the file.
int bc_parser_file_handler(bc_parser* p) {
  if (p->_loaded_end >= p->_file_size) return SUCCESS;  // the file has nothing more
  const u32 unread = bc_available(p);
  // A window full of unread bytes has no space to load into, so the caller's token can't be
  // completed.
  if (unread >= p->_capacity) return BT_ERR_WINDOW_REFILL;
  if (p->_file_offset != p->_loaded_end) {
    if (ob_setfilepos(p->_file, p->_loaded_end) != SUCCESS) return BT_ERR_WINDOW_REFILL;
    p->_file_offset = p->_loaded_end;
  }
  // The two ranges may overlap, hence memmove. Only _position goes back to 0; _consumed stays,
  // because the place in the stream hasn't changed. A pointer taken from bc_cursor before a refill
  // is stale after it.
  if (unread > 0 && p->_position > 0) std::memmove(p->_buffer, p->_buffer + p->_position, unread);
  p->_position = 0;
  u32 want = p->_capacity - unread;
  // Clipped to the size measured when the file was opened. With a capacity of 100, 10 unread
  // bytes, _loaded_end 500 and _file_size 550, want drops from 90 to 50 and _loaded_end ends at
  // 550.
  if (want > p->_file_size - p->_loaded_end) want = p->_file_size - p->_loaded_end;
  u32 got = 0;
  while (got < want) {
    u32 n = 0;
    if (ob_read(p->_file, p->_buffer + unread + got, want - got, &n) != SUCCESS) {
      return BT_ERR_WINDOW_REFILL;
    }
    if (n == 0) break;  // the file shrank: the parse runs out of data and says so
    got += n;
  }
  p->_loaded_end += got;
  p->_file_offset += got;
  return SUCCESS;
}

// Makes at least `need` bytes available when the file has them; without a file nothing happens.
int bc_parser_try_to_update_buffer(bc_parser* p, u32 need) {
  // Guards the unsigned subtraction in bc_available, which would wrap to a huge count.
  if (p->_loaded_end < p->_consumed) return BT_ERR_BAD_BENCODE;
  // Succeeding doesn't promise `need` bytes: near the end of the data fewer may be there, so
  // callers check bc_available again.
  if (bc_available(p) >= need || p->_file == OB_INVALID_FILE) return SUCCESS;
  return bc_parser_file_handler(p);
}

// Steps over n available bytes, hashing them while the "info" value is read.
void bc_consume(bc_parser* p, u32 n) {
  // Hashing has to come before the position moves. The parse functions step forward only through
  // here, so each byte of the "info" value enters the hash once and in source order, even when the
  // value spans several windows.
  if (p->_in_info && p->_sha1 != nullptr) {
    sha1_update(p->_sha1, reinterpret_cast<const u8*>(bc_cursor(p)), n);
  }
  p->_position += n;
  p->_consumed += n;
}

// The next byte, refilling an empty window; 15362 when the data has ended.
int bc_peek(bc_parser* p, char* out) {
  const int ret = bc_parser_try_to_update_buffer(p, 1);
  if (ret != SUCCESS) return ret;
  if (bc_available(p) == 0) return BT_ERR_BAD_BENCODE;
  *out = *bc_cursor(p);
  return SUCCESS;
}

// The offset from the position of the token's terminator, searched from `from` within the
// available bytes; once more after filling the window when a file has further bytes. A token
// that a full window cannot hold is 15367, one that the data leaves unterminated 15362.
int bc_find_terminator(bc_parser* p, char terminator, u32 from, u32* out) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const u32 avail = bc_available(p);
    if (avail > from) {
      const void* hit = std::memchr(bc_cursor(p) + from, terminator, avail - from);
      // The result is relative to the position, not to the buffer, so it stays right after a
      // refill has moved the unread bytes to the front.
      if (hit != nullptr) {
        *out = static_cast<u32>(static_cast<const char*>(hit) - bc_cursor(p));
        return SUCCESS;
      }
    }
    if (attempt == 0) {
      // Asking for the full capacity forces a refill unless the window is already full; the token
      // may then use all of the window.
      const int ret = bc_parser_try_to_update_buffer(p, p->_capacity);
      if (ret != SUCCESS) return ret;
    }
  }
  return bc_available(p) >= p->_capacity ? BT_ERR_WINDOW_REFILL : BT_ERR_BAD_BENCODE;
}

// Bytes of the stream after the position, in the buffer or in the file.
u32 bc_bytes_left(const bc_parser* p) {
  // For a file the limit is its size, not the loaded part, so a string longer than the window is
  // still accepted.
  const u32 end = p->_file != OB_INVALID_FILE ? p->_file_size : p->_loaded_end;
  return end > p->_consumed ? end - p->_consumed : 0;
}

// ---- values ----

int bc_int_from_str(bc_obj* self);
// Declared ahead because kKinds points at these functions, while the container parsers come back
// through bc_parser_str, which creates values from that same table.
int bc_str_from_str(bc_obj* self);
int bc_list_from_str(bc_obj* self);
int bc_dict_from_str(bc_obj* self);
int bc_int_to_str(bc_obj* self, char* buffer, u32 room, u32* out_length);
int bc_str_to_str(bc_obj* self, char* buffer, u32 room, u32* out_length);
int bc_list_to_str(bc_obj* self, char* buffer, u32 room, u32* out_length);
int bc_dict_to_str(bc_obj* self, char* buffer, u32 room, u32* out_length);
int bc_int_uninit(bc_obj* self);
int bc_str_uninit(bc_obj* self);
int bc_list_uninit(bc_obj* self);
int bc_dict_free(bc_obj* self);

struct bc_kind {
  // The address of the slab pointer, not the pointer itself: the table is constant, and the slabs
  // are created later by init_bc_slabs.
  slab** _slab;
  // Has to match the record size the slab was created with, since bc_obj_create clears this many
  // bytes of a slip.
  u32 _size;
  bc_parse_fun _parse;
  bc_write_fun _write;
  bc_free_fun _free;
};

// Indexed directly by bc_type, so the rows have to stay in the order of that enum's values.
const bc_kind kKinds[] = {
    {&g_bc_int_slab, sizeof(bc_int), bc_int_from_str, bc_int_to_str, bc_int_uninit},
    {&g_bc_str_slab, sizeof(bc_str), bc_str_from_str, bc_str_to_str, bc_str_uninit},
    {&g_bc_list_slab, sizeof(bc_list), bc_list_from_str, bc_list_to_str, bc_list_uninit},
    {&g_bc_dict_slab, sizeof(bc_dict), bc_dict_from_str, bc_dict_to_str, bc_dict_free},
};

s32 bc_map_compare_fun(void* first, void* second) {
  // Compares the key text alone, which is why bc_dict_get_value can search with a probe that has
  // nothing but _value set. Keys therefore need a non-null _value.
  return ob_strcmp(static_cast<bc_str*>(first)->_value, static_cast<bc_str*>(second)->_value);
}

// A zeroed record of the kind with its head set (containers initialised).
int bc_obj_create(bc_type type, bc_parser* parser, bc_obj** out) {
  const bc_kind& kind = kKinds[type];
  void* item = nullptr;
  const int ret = mpool_get_slip(*kind._slab, &item);
  if (ret != SUCCESS) return ret;
  // Parsing may fail at any point and the record is then freed as it stands, so its pointers have
  // to start as null.
  std::memset(item, 0, kind._size);
  bc_obj* obj = static_cast<bc_obj*>(item);
  obj->_type = type;
  obj->_parse = kind._parse;
  obj->_write = kind._write;
  obj->_free = kind._free;
  obj->_parser = parser;
  // Containers are set up before parsing, so _free can walk one that failed before its first
  // member.
  if (type == BC_LIST_TYPE) list_init(&reinterpret_cast<bc_list*>(obj)->_list);
  if (type == BC_DICT_TYPE) map_init(&reinterpret_cast<bc_dict*>(obj)->_map, bc_map_compare_fun);
  *out = obj;
  return SUCCESS;
}

int bc_int_from_str(bc_obj* self) {
  bc_parser* p = self->_parser;
  // bc_parser_str has already tried to load ahead, so fewer than 2 bytes here means that the data
  // ends.
  if (bc_available(p) < 2 || *bc_cursor(p) != 'i') return BT_ERR_BAD_BENCODE;
  u32 end = 0;
  // For "i42e" the search starts behind the 'i' and gives end = 3: the digits are end - 1 = 2
  // bytes long and the encoded length is end + 1 = 4.
  const int ret = bc_find_terminator(p, 'e', 1, &end);
  if (ret != SUCCESS) return ret;
  bc_int* value = reinterpret_cast<bc_int*>(self);
  // Text that is empty or not all digits (a sign included) reads as 0.
  if (ob_str_to_u64(bc_cursor(p) + 1, end - 1, &value->_value) != SUCCESS) value->_value = 0;
  // This is the length in the source, which can differ from what bc_int_to_str writes: "i-5e"
  // counts 4 but is written back as "i0e".
  value->_encoded_length = end + 1;
  bc_consume(p, end + 1);
  return SUCCESS;
}

int bc_str_from_str(bc_obj* self) {
  bc_parser* p = self->_parser;
  u32 colon = 0;
  // For "4:spam" colon is 1 and length is 4. Two bytes are consumed for the prefix, then four for
  // the text, and the encoded length is 1 + 1 + 4 = 6.
  int ret = bc_find_terminator(p, ':', 0, &colon);
  if (ret != SUCCESS) return ret;
  u64 length = 0;
  ret = ob_str_to_u64(bc_cursor(p), colon, &length);
  if (ret != SUCCESS) return ret;
  if (length >= kFourGiB) return BT_ERR_BAD_BENCODE;
  bc_consume(p, colon + 1);
  // The length is outside input: it is held against what the data still has before a byte is
  // allocated for it.
  if (length > bc_bytes_left(p)) return BT_ERR_BAD_BENCODE;
  bc_str* str = reinterpret_cast<bc_str*>(self);
  // Neither the cast nor total + 1 below can overflow: the length is at most what a 32-bit stream
  // has left after the digits and the colon.
  const u32 total = static_cast<u32>(length);
  // While _skip_storing is set, _value stays null but the loop below still consumes the bytes, so
  // the hash and the recorded length are those of the full string.
  if (!p->_skip_storing) {
    void* block = nullptr;
    // An empty string gets a one-byte block too, so after a successful parse a null _value means
    // that the bytes weren't kept.
    ret = ob_malloc(total + 1, &block);
    if (ret != SUCCESS) return ret;
    // Stored in the record at once: if a later step fails, bc_parser_str frees the value and this
    // block goes with it.
    str->_value = static_cast<char*>(block);
  }
  // The window may end right after the colon or inside the bytes: each empty window is
  // refilled before the copy goes on.
  u32 copied = 0;
  while (copied < total) {
    ret = bc_parser_try_to_update_buffer(p, 1);
    if (ret != SUCCESS) return ret;
    const u32 avail = bc_available(p);
    if (avail == 0) return BT_ERR_BAD_BENCODE;
    const u32 chunk = total - copied < avail ? total - copied : avail;
    if (str->_value != nullptr) std::memcpy(str->_value + copied, bc_cursor(p), chunk);
    bc_consume(p, chunk);
    copied += chunk;
  }
  if (str->_value != nullptr) str->_value[total] = '\0';
  str->_length = total;
  str->_encoded_length = ob_digit_bit_count(total) + 1 + total;
  return SUCCESS;
}

// Steps into a container that begins with `opener`, counting the depth.
int bc_open_container(bc_parser* p, char opener) {
  if (bc_available(p) < 2 || *bc_cursor(p) != opener) return BT_ERR_BAD_BENCODE;
  // Nested containers recurse through bc_parser_str, so this limit bounds the use of the call
  // stack by the input.
  if (p->_depth >= BC_MAX_DEPTH) return BT_ERR_BAD_BENCODE;
  // Counted only once both checks have passed. A caller whose open failed therefore returns
  // without bc_close_container, and one whose open succeeded has to reach it on every path.
  ++p->_depth;
  bc_consume(p, 1);
  return SUCCESS;
}

int bc_close_container(bc_parser* p, int ret) {
  --p->_depth;
  // bc_peek has just seen this byte, so it is available. For the "info" dictionary it is still
  // hashed, as _in_info is cleared only after bc_parser_str returns.
  if (ret == SUCCESS) bc_consume(p, 1);  // the 'e' that ended the loop
  return ret;
}

int bc_list_from_str(bc_obj* self) {
  bc_parser* p = self->_parser;
  int ret = bc_open_container(p, 'l');
  if (ret != SUCCESS) return ret;
  bc_list* list = reinterpret_cast<bc_list*>(self);
  for (;;) {
    char next = 0;
    ret = bc_peek(p, &next);
    if (ret != SUCCESS || next == 'e') break;
    bc_obj* value = nullptr;
    ret = bc_parser_str(p, &value);
    if (ret != SUCCESS) break;
    bc_dict* entry = bc_as_dict(value);
    // A dictionary with a "length" key that sits in a list is taken for a file record. With a
    // handler or the pre-parser flag set it isn't kept, which saves memory for torrents of many
    // files but also leaves it out of the resulting tree and of what that tree writes.
    if (entry != nullptr && entry->_has_length &&
        (p->_file_dict_handler != nullptr || p->_pre_parser)) {
      if (p->_file_dict_handler != nullptr) {
        ret = p->_file_dict_handler(p->_handler_user_data, p->_handler_argument, entry);
      }
      // The record is freed whether or not the handler succeeded, so the handler only borrows it
      // for the call and must copy what it wants to keep.
      value->_free(value);
      if (ret != SUCCESS) break;
      continue;
    }
    // From a successful push on, the list owns the value and bc_list_uninit frees it; before that,
    // each failing path frees it here.
    ret = list_push(&list->_list, value);
    if (ret != SUCCESS) {
      value->_free(value);
      break;
    }
  }
  return bc_close_container(p, ret);
}

int bc_dict_read_pair(bc_parser* p, bc_dict* dict) {
  bc_obj* key_obj = nullptr;
  int ret = bc_parser_str(p, &key_obj);
  if (ret != SUCCESS) return ret;
  bc_str* key = bc_as_str(key_obj);
  // Any bencode value can stand where the key is expected, but only a string is accepted.
  if (key == nullptr) {
    key_obj->_free(key_obj);
    return BT_ERR_BAD_BENCODE;
  }
  // Only the first "info" value met outside another is hashed, so that a key of that name
  // inside it (or a second one) cannot end or disturb the hash.
  const bool hashes = !p->_in_info && !p->_info_hashed && ob_strcmp(key->_value, "info") == 0;
  // This holds for a "pieces" key at any depth, not just inside "info".
  const bool skips = !p->_keep_piece_hash && ob_strcmp(key->_value, "pieces") == 0;
  // Set after the key has been consumed and cleared once the value has been read, so the hash
  // covers exactly the value, from its 'd' to its closing 'e' when it is a dictionary, and not the
  // text "4:info".
  if (hashes) p->_in_info = 1;
  if (skips) p->_skip_storing = 1;
  bc_obj* value = nullptr;
  ret = bc_parser_str(p, &value);
  // Cleared before the result is looked at, so a failed parse leaves the flag down as well.
  if (skips) p->_skip_storing = 0;
  if (hashes) {
    p->_in_info = 0;
    p->_info_hashed = 1;
  }
  if (ret != SUCCESS) {
    key_obj->_free(key_obj);
    return ret;
  }
  // Set whatever the type of the value and even for a repeated key. bc_list_from_str reads
  // _has_length to recognise a file record.
  if (ob_strcmp(key->_value, "length") == 0) {
    ++p->_length_count;
    dict->_has_length = 1;
  }
  void* present = nullptr;
  // The look-up yields the stored value, and no pair is stored with a null value, so null means
  // that the key is new.
  map_find_node(&dict->_map, key, &present);
  if (present != nullptr) {  // a repeated key: the first pair stays
    key_obj->_free(key_obj);
    value->_free(value);
    return SUCCESS;
  }
  const pair entry{key, value};
  ret = map_insert_node(&dict->_map, &entry);
  // The dictionary owns neither object after a failed insert, so both are released here and the
  // error ends the parse.
  if (ret != SUCCESS) {
    key_obj->_free(key_obj);
    value->_free(value);
  }
  return ret;
}

int bc_dict_from_str(bc_obj* self) {
  bc_parser* p = self->_parser;
  int ret = bc_open_container(p, 'd');
  if (ret != SUCCESS) return ret;
  for (;;) {
    char next = 0;
    ret = bc_peek(p, &next);
    if (ret != SUCCESS || next == 'e') break;
    // Pairs are accepted in any key order and the map sorts them. Writing an unsorted dictionary
    // back can therefore give other bytes than were read, which is why the info hash is taken from
    // the source bytes.
    ret = bc_dict_read_pair(p, reinterpret_cast<bc_dict*>(self));
    if (ret != SUCCESS) break;
  }
  return bc_close_container(p, ret);
}

// ---- writing ----

// Appends n bytes at *at when they fit in the room left.
int bc_put(char* buffer, u32 room, u32* at, const char* bytes, u32 n) {
  // Relies on *at being no greater than room, or the subtraction would wrap. Nothing is written
  // when the bytes don't fit.
  if (n > room - *at) return OB_ERR_BUFFER_SHORT;
  // An empty string may have a null pointer, which memcpy must not be given even for 0 bytes.
  if (n > 0) std::memcpy(buffer + *at, bytes, n);
  *at += n;
  return SUCCESS;
}

int bc_int_to_str(bc_obj* self, char* buffer, u32 room, u32* out_length) {
  // The largest 64-bit number has 20 digits, which leaves space for the terminator.
  char digits[24];
  ob_u64_to_str(reinterpret_cast<bc_int*>(self)->_value, digits, sizeof(digits));
  const u32 n = ob_strlen(digits);
  *out_length = 0;
  // The whole text is checked up front, so the results of the three bc_put calls can be ignored.
  // For 42, n is 2 and 4 bytes are needed.
  if (n + 2 > room) return OB_ERR_BUFFER_SHORT;
  u32 at = 0;
  bc_put(buffer, room, &at, "i", 1);
  bc_put(buffer, room, &at, digits, n);
  bc_put(buffer, room, &at, "e", 1);
  *out_length = at;
  return SUCCESS;
}

int bc_str_to_str(bc_obj* self, char* buffer, u32 room, u32* out_length) {
  const bc_str* str = reinterpret_cast<bc_str*>(self);
  *out_length = 0;
  if (str->_value == nullptr && str->_length > 0) return OB_ERR_INVALID_ARGUMENT;  // not kept
  char digits[12];
  ob_u32_to_str(str->_length, digits, sizeof(digits));
  const u32 n = ob_strlen(digits);
  // Added in 64 bits, since a length close to 4 GiB plus its prefix would wrap in 32.
  if (static_cast<u64>(n) + 1 + str->_length > room) return OB_ERR_BUFFER_SHORT;
  u32 at = 0;
  bc_put(buffer, room, &at, digits, n);
  bc_put(buffer, room, &at, ":", 1);
  bc_put(buffer, room, &at, str->_value, str->_length);
  *out_length = at;
  return SUCCESS;
}

// Writes a member after the bytes already written; *at grows by what it wrote.
int bc_put_member(bc_obj* member, char* buffer, u32 room, u32* at) {
  u32 n = 0;
  // The member sees only the remaining room and starts its own count at 0. On failure a number or
  // string reports 0 bytes, while a container reports the part it had written, so *at always ends
  // at the last byte accepted.
  const int ret = member->_write(member, buffer + *at, room - *at, &n);
  *at += n;
  return ret;
}

int bc_list_to_str(bc_obj* self, char* buffer, u32 room, u32* out_length) {
  list* members = &reinterpret_cast<bc_list*>(self)->_list;
  u32 at = 0;
  int ret = bc_put(buffer, room, &at, "l", 1);
  // The first failure ends the loop. "spam" and 42 make "l4:spami42ee", 12 bytes; with room for 8,
  // the opener and the string take 7, the number needs 4 more, and the call ends short with
  // *out_length = 7.
  for (list_node* n = list_begin(members); ret == SUCCESS && n != list_end(members); n = n->_next) {
    ret = bc_put_member(static_cast<bc_obj*>(n->_data), buffer, room, &at);
  }
  if (ret == SUCCESS) ret = bc_put(buffer, room, &at, "e", 1);
  *out_length = at;
  return ret;
}

int bc_dict_to_str(bc_obj* self, char* buffer, u32 room, u32* out_length) {
  map* pairs = &reinterpret_cast<bc_dict*>(self)->_map;
  u32 at = 0;
  int ret = bc_put(buffer, room, &at, "d", 1);
  // Walking from map_begin by successor gives the pairs in the order of bc_map_compare_fun,
  // whatever order they were added in.
  for (set_node* n = map_begin(pairs); ret == SUCCESS && n != map_end(pairs);
       n = successor(pairs, n)) {
    const pair* entry = map_node_pair(n);
    ret = bc_put_member(static_cast<bc_obj*>(entry->_key), buffer, room, &at);
    if (ret == SUCCESS) ret = bc_put_member(static_cast<bc_obj*>(entry->_value), buffer, room, &at);
  }
  if (ret == SUCCESS) ret = bc_put(buffer, room, &at, "e", 1);
  *out_length = at;
  return ret;
}

// ---- freeing ----

int bc_int_uninit(bc_obj* self) { return mpool_free_slip(g_bc_int_slab, self); }

int bc_str_uninit(bc_obj* self) {
  // _value is null for a string that was skipped or whose parse failed early.
  ob_free(reinterpret_cast<bc_str*>(self)->_value);
  return mpool_free_slip(g_bc_str_slab, self);
}

int bc_list_uninit(bc_obj* self) {
  list* members = &reinterpret_cast<bc_list*>(self)->_list;
  void* member = nullptr;
  while (list_pop(members, &member) == SUCCESS && member != nullptr) {
    // The list owns its members, and each is released through its own _free, so nested containers
    // are taken down recursively.
    bc_obj_uninit(static_cast<bc_obj*>(member));
  }
  return mpool_free_slip(g_bc_list_slab, self);
}

int bc_dict_free(bc_obj* self) {
  map* pairs = &reinterpret_cast<bc_dict*>(self)->_map;
  while (map_size(pairs) > 0) {
    set_node* first = map_begin(pairs);
    // The pair is copied out first because erasing removes the node that holds it. Key and value
    // are freed only after that, so the map at no time has a node that points to a freed key.
    const pair entry = *map_node_pair(first);
    map_erase_iterator(pairs, first);
    bc_obj_uninit(static_cast<bc_obj*>(entry._key));
    bc_obj_uninit(static_cast<bc_obj*>(entry._value));
  }
  return mpool_free_slip(g_bc_dict_slab, self);
}

int init_bc_int_slabs() {
  return mpool_create_slab_once(&g_bc_int_slab, sizeof(bc_int), kSlabRoom);
}
int init_bc_str_slabs() {
  return mpool_create_slab_once(&g_bc_str_slab, sizeof(bc_str), kSlabRoom);
}
int init_bc_list_slabs() {
  return mpool_create_slab_once(&g_bc_list_slab, sizeof(bc_list), kSlabRoom);
}
int init_bc_dict_slabs() {
  return mpool_create_slab_once(&g_bc_dict_slab, sizeof(bc_dict), kSlabRoom);
}

}  // namespace

// ---- slabs ----

int init_bc_slabs(void) {
  int (*const steps[])(void) = {init_bc_int_slabs, init_bc_str_slabs, init_bc_list_slabs,
                                init_bc_dict_slabs};
  for (auto step : steps) {
    const int ret = step();
    if (ret != SUCCESS) {
      // A failed step undoes the earlier ones, so a caller sees either all four slabs or an error.
      uninit_bc_slabs();
      return ret;
    }
  }
  return SUCCESS;
}

// Every value has to be freed before this, because the _free functions return their records to
// these slabs.
int uninit_bc_slabs(void) {
  mpool_destroy_slab_once(&g_bc_dict_slab);
  mpool_destroy_slab_once(&g_bc_list_slab);
  mpool_destroy_slab_once(&g_bc_str_slab);
  mpool_destroy_slab_once(&g_bc_int_slab);
  return SUCCESS;
}

// ---- the parser ----

int bc_parser_create(char* buffer, u32 capacity, u32 present, bc_parser** out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (capacity < BC_MIN_WINDOW) return BT_ERR_WINDOW_TOO_SMALL;
  if (present > capacity) return OB_ERR_INVALID_ARGUMENT;
  void* block = nullptr;
  const int ret = ob_malloc(sizeof(bc_parser), &block);
  if (ret != SUCCESS) return ret;
  bc_parser* p = static_cast<bc_parser*>(block);
  // Zeroing puts the parser at offset 0 with no hash, no handler and no open container.
  std::memset(p, 0, sizeof(*p));
  p->_buffer = buffer;
  p->_capacity = capacity;
  p->_loaded_end = present;
  // Set by hand rather than left to the zeroing, as the refill and close paths compare with this
  // constant.
  p->_file = OB_INVALID_FILE;
  p->_keep_piece_hash = 1;
  *out = p;
  return SUCCESS;
}

int bc_parser_init_file_para(bc_parser* parser, const char* path) {
  if (parser == nullptr || path == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Tested before the old file is closed, so a missing path leaves the parser as it was.
  if (!ob_file_exist(path)) return BT_ERR_NO_SEED_FILE;
  if (parser->_file != OB_INVALID_FILE) ob_close_ex(parser->_file);
  parser->_file = OB_INVALID_FILE;
  ob_file file = OB_INVALID_FILE;
  int ret = ob_open_ex(path, OB_OPEN_RDONLY, &file);
  if (ret != SUCCESS) return ret;
  parser->_file = file;  // recorded first: bc_parser_destory closes it on every path
  // The stream starts at the file's first byte; whatever the window held does not count.
  parser->_loaded_end = 0;
  parser->_consumed = 0;
  parser->_position = 0;
  parser->_file_offset = 0;
  u64 size = 0;
  ret = ob_filesize(file, &size);
  if (ret != SUCCESS) return ret;
  if (size == 0) return BT_ERR_BAD_BENCODE;
  // Stream offsets and _file_size are 32 bits wide, so a larger file couldn't be addressed.
  if (size >= kFourGiB) return BT_ERR_SEED_TOO_LARGE;
  parser->_file_size = static_cast<u32>(size);
  return SUCCESS;
}

// Call this before parsing, since bytes already consumed can't be hashed later. Calling it again
// reuses the context and lets the next "info" value be hashed afresh.
int bc_parser_init_sha1_para(bc_parser* parser) {
  if (parser == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (parser->_sha1 == nullptr) {
    void* block = nullptr;
    const int ret = ob_malloc(sizeof(sha1_context), &block);
    if (ret != SUCCESS) return ret;
    parser->_sha1 = static_cast<sha1_context*>(block);
  }
  sha1_initialize(parser->_sha1);
  parser->_in_info = 0;
  parser->_info_hashed = 0;
  return SUCCESS;
}

// With the flag set and no handler, bc_list_from_str drops file records as soon as it has parsed
// them.
int bc_parser_set_pre_parser(bc_parser* parser, u32 flag) {
  if (parser == nullptr) return OB_ERR_INVALID_ARGUMENT;
  parser->_pre_parser = flag;
  return SUCCESS;
}

int bc_parser_piece_hash_set(bc_parser* parser, u32 keep) {
  if (parser == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // With 0, "pieces" strings keep their length but not their bytes, and bc_str_to_str then refuses
  // to write them.
  parser->_keep_piece_hash = keep;
  return SUCCESS;
}

int bc_parser_set_file_dict_handler(bc_parser* parser, bc_file_dict_handler handler,
                                    void* user_data, void* argument) {
  if (parser == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // The handler is called during bc_parser_str, once for each file record in a list; an error it
  // returns stops the parse and is passed on to the caller.
  parser->_file_dict_handler = handler;
  parser->_handler_user_data = user_data;
  parser->_handler_argument = argument;
  return SUCCESS;
}

// Reads exactly one value and leaves what follows it unread; the container parsers call it for
// each member. On success the caller owns *out and releases it with bc_obj_uninit.
int bc_parser_str(bc_parser* parser, bc_obj** out) {
  if (parser == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // Loads ahead when fewer than BC_TOKEN_AHEAD bytes are unread, so the parse functions can look
  // at their first bytes directly.
  int ret = bc_parser_try_to_update_buffer(parser, BC_TOKEN_AHEAD);
  if (ret != SUCCESS) return ret;
  // A null buffer is caught here, not in bc_parser_create. The position reaches the capacity when
  // a full buffer has been used up, and reading the cursor would then go past its end.
  if (parser->_buffer == nullptr || parser->_position >= parser->_capacity ||
      bc_available(parser) == 0) {
    return BT_ERR_BAD_BENCODE;
  }
  const char first = *bc_cursor(parser);
  bc_type type;
  if (first == 'd') {
    type = BC_DICT_TYPE;
  } else if (first == 'l') {
    type = BC_LIST_TYPE;
  } else if (first == 'i') {
    type = BC_INT_TYPE;
  } else if (first >= '0' && first <= '9') {
    type = BC_STR_TYPE;
  } else {
    return BT_ERR_BAD_BENCODE;
  }
  // Leaving a "pieces" string unstored never reaches into a container under that key.
  if (type != BC_STR_TYPE) parser->_skip_storing = 0;
  bc_obj* value = nullptr;
  ret = bc_obj_create(type, parser, &value);
  if (ret != SUCCESS) return ret;
  ret = value->_parse(value);
  if (ret != SUCCESS) {
    // Releases the partly built value with all members added so far. The bytes it consumed aren't
    // given back, so the parser can't retry from the same place.
    value->_free(value);
    return ret;
  }
  *out = value;
  return SUCCESS;
}

int bc_parser_get_info_hash(bc_parser* parser, u8 info_hash[20]) {
  if (parser == nullptr || info_hash == nullptr || parser->_sha1 == nullptr) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  // Finishing closes the SHA-1 context, so call this once, after the parse;
  // bc_parser_init_sha1_para starts a new one.
  sha1_finish(parser->_sha1, info_hash);
  return SUCCESS;
}

int bc_parser_get_used_str_len(bc_parser* parser, u32* out_length) {
  if (parser == nullptr || out_length == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out_length = parser->_consumed;
  return SUCCESS;
}

// Parsed values aren't freed here and may outlive the parser, because only the parse functions use
// their _parser pointer.
int bc_parser_destory(bc_parser* parser) {
  if (parser == nullptr) return SUCCESS;
  if (parser->_file != OB_INVALID_FILE) ob_close_ex(parser->_file);
  ob_free(parser->_sha1);
  ob_free(parser);
  return SUCCESS;
}

// ---- values ----

u32 bc_get_type(const bc_obj* value) { return value->_type; }

int bc_obj_to_str(bc_obj* value, char* buffer, u32 room, u32* out_length) {
  // A null buffer is let through with a room of 0, which ends in OB_ERR_BUFFER_SHORT.
  if (value == nullptr || out_length == nullptr || (buffer == nullptr && room > 0)) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  return value->_write(value, buffer, room, out_length);
}

int bc_obj_uninit(bc_obj* value) {
  if (value == nullptr) return SUCCESS;
  return value->_free(value);
}

int bc_int_create_with_value(u64 value, bc_int** out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  bc_obj* obj = nullptr;
  const int ret = bc_obj_create(BC_INT_TYPE, nullptr, &obj);
  if (ret != SUCCESS) return ret;
  bc_int* number = reinterpret_cast<bc_int*>(obj);
  number->_value = value;
  // The digits plus 'i' and 'e': 42 gives 2 + 2 = 4.
  number->_encoded_length = ob_digit_bit_count(value) + 2;
  *out = number;
  return SUCCESS;
}

int bc_str_create_with_value(const char* bytes, u32 length, bc_str** out) {
  if (out == nullptr || (bytes == nullptr && length > 0)) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  bc_obj* obj = nullptr;
  int ret = bc_obj_create(BC_STR_TYPE, nullptr, &obj);
  if (ret != SUCCESS) return ret;
  bc_str* str = reinterpret_cast<bc_str*>(obj);
  void* block = nullptr;
  ret = ob_malloc(length + 1, &block);
  if (ret != SUCCESS) {
    // _value is still null here, so this returns just the record.
    obj->_free(obj);
    return ret;
  }
  str->_value = static_cast<char*>(block);
  // The bytes are copied by length and may contain NULs; the terminator added behind them isn't
  // counted in _length.
  if (length > 0) std::memcpy(str->_value, bytes, length);
  str->_value[length] = '\0';
  str->_length = length;
  str->_encoded_length = ob_digit_bit_count(length) + 1 + length;
  *out = str;
  return SUCCESS;
}

int bc_dict_create(bc_dict** out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bc_obj* obj = nullptr;
  const int ret = bc_obj_create(BC_DICT_TYPE, nullptr, &obj);
  *out = reinterpret_cast<bc_dict*>(obj);
  return ret;
}

// On success the dictionary owns the value and frees it. On failure only the key made here is
// released, and the value stays with the caller.
int bc_dict_set_value(bc_dict* dict, const char* key, bc_obj* value) {
  if (dict == nullptr || key == nullptr || value == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bc_str* key_str = nullptr;
  int ret = bc_str_create_with_value(key, ob_strlen(key), &key_str);
  if (ret != SUCCESS) return ret;
  const pair entry{key_str, value};
  ret = map_insert_node(&dict->_map, &entry);
  if (ret != SUCCESS) bc_obj_uninit(&key_str->_head);
  return ret;
}

int bc_dict_get_value(bc_dict* dict, const char* key, bc_obj** out) {
  if (dict == nullptr || key == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  bc_str probe{};  // borrows the text for the look-up
  probe._value = const_cast<char*>(key);
  void* found = nullptr;
  // A missing key isn't an error: the call returns SUCCESS with *out null, so callers have to test
  // the pointer. A value that is found still belongs to the dictionary.
  map_find_node(&dict->_map, &probe, &found);
  *out = static_cast<bc_obj*>(found);
  return SUCCESS;
}

int bc_dict_uninit(bc_dict* dict) {
  return dict == nullptr ? SUCCESS : bc_obj_uninit(&dict->_head);
}

// Null goes in and comes out as null, so the result of bc_dict_get_value can be passed straight in
// and one test covers both a missing key and a wrong type. The cast relies on each record
// beginning with its bc_obj head.
bc_int* bc_as_int(bc_obj* value) {
  return value != nullptr && value->_type == BC_INT_TYPE ? reinterpret_cast<bc_int*>(value)
                                                         : nullptr;
}
bc_str* bc_as_str(bc_obj* value) {
  return value != nullptr && value->_type == BC_STR_TYPE ? reinterpret_cast<bc_str*>(value)
                                                         : nullptr;
}
bc_list* bc_as_list(bc_obj* value) {
  return value != nullptr && value->_type == BC_LIST_TYPE ? reinterpret_cast<bc_list*>(value)
                                                          : nullptr;
}
bc_dict* bc_as_dict(bc_obj* value) {
  return value != nullptr && value->_type == BC_DICT_TYPE ? reinterpret_cast<bc_dict*>(value)
                                                          : nullptr;
}
