/*
 * Parses bencoded data, such as a torrent seed, from a memory block or through a sliding window
 * over a file, into a tree of integers, strings, lists and dictionaries. read_value looks at the
 * next byte and dispatches; lists and dictionaries call it again for their members, and bytes are
 * taken only through consume, which also feeds the SHA-1 of the "info" value. The value slabs must
 * exist before a parse and outlast the values. Create a parser, set its file, digest and options,
 * call em_bc_parser_str, then free the returned tree with em_bc_value_free; destroying the parser
 * does not free it.
 */
#include "kom/em_torrent_parser/em_bencode.h"

#include <cstring>
#include <new>

#include "bt_download/torrent_parser/bencode.h"
#include "common/mempool.h"
#include "kom/em_common/kom_define.h"

namespace {

constexpr s32 kBad = BT_ERR_BAD_BENCODE;
constexpr s32 kBadArgument = KOM_ERR_INVALID_ARGUMENT;

// One slab per value type, shared by all parsers. While a slab is null, make_value fails and the
// parse ends with OB_ERR_NO_MEMORY.
slab* g_int_slab = nullptr;
slab* g_str_slab = nullptr;
slab* g_list_slab = nullptr;
slab* g_dict_slab = nullptr;

// Constructs the value in place inside a slab slip, so it must be released through drop with the
// same slab, not with delete or ob_free.
template <class T>
T* make_value(slab* pool, em_bc_parser* parser, u32 type) {
  void* item = nullptr;
  if (pool == nullptr || mpool_get_slip(pool, &item) != SUCCESS || item == nullptr) return nullptr;
  T* value = new (item) T{};
  value->_head._type = type;
  value->_head._parser = parser;
  return value;
}

// The destructor must run before the slip goes back, because lists and dictionaries hold
// containers with memory of their own.
template <class T>
void drop(slab* pool, T* value) {
  value->~T();
  mpool_free_slip(pool, value);
}

// ---- the buffer ----

u32 unread(const em_bc_parser* p) { return static_cast<u32>(p->_filled_offset - p->_consumed); }

// Moves the unread bytes to the front and fills the rest from the file, when fewer than `need`
// are buffered and the file has more.
s32 try_to_update_buffer(em_bc_parser* p, u32 need) {
  // `need` is a wish, not a guarantee: a memory source, an exhausted file or a buffer smaller than
  // `need` still gives SUCCESS with fewer bytes, so callers check unread themselves. The buffered
  // unread bytes are those from _pos on, and their count is always _filled_offset - _consumed.
  if (p->_file < 0 || unread(p) >= need || p->_filled_offset >= p->_file_size) return SUCCESS;
  const u32 left = unread(p);
  std::memmove(p->_buffer, p->_buffer + p->_pos, left);
  p->_pos = 0;
  u32 room = p->_buffer_size - left;
  const u64 in_file = p->_file_size - p->_filled_offset;
  // Limits the read to what the file still has. With 10 bytes left over and 500 still in the file,
  // at most 500 are read in behind those 10.
  if (room > in_file) room = static_cast<u32>(in_file);
  u32 got = 0;
  while (room > 0) {
    u32 n = 0;
    if (ob_pread(p->_file, p->_buffer + left + got, room, p->_filled_offset, &n) != SUCCESS ||
        n == 0) {
      return BT_ERR_WINDOW_REFILL;
    }
    got += n;
    room -= n;
    // Advanced after each partial read, as it is also the file position of the next one; a later
    // failure thus leaves the counters matching the buffer.
    p->_filled_offset += n;
  }
  return SUCCESS;
}

// Bytes left in the source from the read position on.
u64 left_in_source(const em_bc_parser* p) {
  // A file counts up to its full size, though only part of it is buffered; a memory source ends
  // where the filled bytes end.
  const u64 end = p->_file >= 0 ? p->_file_size : p->_filled_offset;
  return end - p->_consumed;
}

// Everything that moves the read position while parsing must pass here, or the digest would miss
// bytes. The caller guarantees that n bytes are buffered.
void consume(em_bc_parser* p, u32 n) {
  if (p->_hashing && p->_sha1 != nullptr) {
    sha1_update(p->_sha1, reinterpret_cast<const u8*>(p->_buffer + p->_pos), n);
  }
  p->_pos += n;
  p->_consumed += n;
}

s32 peek(em_bc_parser* p, char* c) {
  // Callers refill first, so an empty buffer here means the source ended in the middle of a value.
  if (unread(p) == 0) return kBad;
  *c = p->_buffer[p->_pos];
  return SUCCESS;
}

// ---- values ----

s32 read_value(em_bc_parser* p, em_bc_value** out);

// The whole number up to its "e" must already be buffered, since there is no refill here. For
// "i42e" text is 4, covering both the "i" and the "e", and the loop reads the two digits between
// them. "ie" and "i-5e" are accepted and stored as 0.
s32 read_int(em_bc_parser* p, em_bc_value** out) {
  const char* start = p->_buffer + p->_pos;
  const u32 n = unread(p);
  const void* end = std::memchr(start, 'e', n);
  if (end == nullptr) return kBad;
  const u32 text = static_cast<u32>(static_cast<const char*>(end) - start) + 1;
  // Unsigned digits only: a sign or any other character leaves 0.
  u64 value = 0;
  bool digits = text > 2;
  for (u32 i = 1; i + 1 < text; ++i) {
    if (start[i] < '0' || start[i] > '9') {
      digits = false;
      break;
    }
    value = value * 10 + static_cast<u64>(start[i] - '0');
  }
  em_bc_int* v = make_value<em_bc_int>(g_int_slab, p, EM_BC_INT);
  if (v == nullptr) return OB_ERR_NO_MEMORY;
  v->_value = digits ? value : 0;
  consume(p, text);
  *out = &v->_head;
  return SUCCESS;
}

// Reads "<length>:<bytes>", for instance "5:hello". The prefix with its colon must be buffered
// already, while the contents may be longer than the buffer and are taken in pieces.
s32 read_str(em_bc_parser* p, em_bc_str** out) {
  const char* start = p->_buffer + p->_pos;
  const void* colon = std::memchr(start, ':', unread(p));
  if (colon == nullptr) return kBad;
  const u32 digits = static_cast<u32>(static_cast<const char*>(colon) - start);
  u64 length = 0;
  for (u32 i = 0; i < digits; ++i) {
    if (start[i] < '0' || start[i] > '9') return kBadArgument;
    length = length * 10 + static_cast<u64>(start[i] - '0');
    // Checked at each digit, so the 64-bit product cannot overflow however long the prefix is, and
    // the length fits the 32-bit _len.
    if (length >= 0x100000000ull) return kBad;
  }
  if (digits == 0) return kBad;
  // Nothing is allocated for a length that the source cannot hold.
  if (length > left_in_source(p) - digits - 1) return kBad;
  // The check above has let through only contents that fit: "5:hello" has 7 bytes left, less 1
  // digit and the colon makes 5, whereas "6:hello" is refused.
  em_bc_str* v = make_value<em_bc_str>(g_str_slab, p, EM_BC_STR);
  if (v == nullptr) return OB_ERR_NO_MEMORY;
  v->_len = static_cast<u32>(length);
  consume(p, digits + 1);
  char* copy = nullptr;
  // When contents are skipped, _str stays null but _len is still set, and the bytes are still
  // consumed so that the digest covers them.
  if (!p->_skip_contents) {
    void* block = nullptr;
    if (ob_malloc(v->_len + 1, &block) != SUCCESS) {
      drop(g_str_slab, v);
      return OB_ERR_NO_MEMORY;
    }
    copy = static_cast<char*>(block);
    copy[v->_len] = '\0';
  }
  u32 done = 0;
  while (done < v->_len) {
    s32 ret = try_to_update_buffer(p, v->_len - done);
    u32 piece = unread(p);
    // The length was checked against the source, but a refill can still fail, so the partial copy
    // and the value are released here.
    if (ret != SUCCESS || piece == 0) {
      if (copy != nullptr) ob_free(copy);
      drop(g_str_slab, v);
      return ret != SUCCESS ? ret : kBad;
    }
    if (piece > v->_len - done) piece = v->_len - done;
    if (copy != nullptr) std::memcpy(copy + done, p->_buffer + p->_pos, piece);
    consume(p, piece);
    done += piece;
  }
  v->_str = copy;
  *out = v;
  return SUCCESS;
}

// The next byte inside a list or dictionary; *ended when it is the closing "e" (then consumed).
s32 next_in_container(em_bc_parser* p, char* c, bool* ended) {
  s32 ret = try_to_update_buffer(p, EM_BC_AHEAD);
  if (ret == SUCCESS) ret = peek(p, c);
  if (ret != SUCCESS) return ret;
  *ended = *c == 'e';
  // The closing "e" goes through consume as well, because the one that ends the "info" dictionary
  // belongs to its hash.
  if (*ended) consume(p, 1);
  return SUCCESS;
}

// On failure the list is freed together with the items gathered so far, and *out stays null.
s32 read_list(em_bc_parser* p, em_bc_value** out) {
  em_bc_list* v = make_value<em_bc_list>(g_list_slab, p, EM_BC_LIST);
  if (v == nullptr) return OB_ERR_NO_MEMORY;
  consume(p, 1);
  s32 ret = SUCCESS;
  for (;;) {
    char c = 0;
    bool ended = false;
    ret = next_in_container(p, &c, &ended);
    if (ret != SUCCESS) break;
    if (ended) {
      *out = &v->_head;
      return SUCCESS;
    }
    em_bc_value* item = nullptr;
    ret = read_value(p, &item);
    if (ret != SUCCESS) break;
    em_bc_dict* dict = em_bc_as_dict(item);
    // A dictionary with a "length" key directly inside a list is a file entry. It is handed to the
    // handler, or just dropped in pre-parse mode, and not stored, so a long file list does not
    // build up in memory.
    if (dict != nullptr && dict->_has_length && (p->_handler != nullptr || p->_pre_parse)) {
      if (p->_handler != nullptr) ret = p->_handler(p->_handler_first, p->_handler_second, dict);
      // Freed whether or not the handler succeeded; the handler must therefore copy what it wants
      // to keep.
      em_bc_value_free(item);
      if (ret != SUCCESS) break;
      continue;
    }
    v->_items.push_back(item);
  }
  em_bc_value_free(&v->_head);
  return ret;
}

// Reads the value of a key with the reader's flags for that key.
s32 read_dict_value(em_bc_parser* p, std::string_view key, em_bc_value** out) {
  // Both flags are saved and put back, so they cover just this value and whatever is nested in it.
  // In "d4:infod6:lengthi5eee" the hashed bytes are "d6:lengthi5ee", without the key and without
  // the outer "e".
  const u32 hashing = p->_hashing, skip = p->_skip_contents;
  if (key == "info") p->_hashing = 1;
  if (key == "pieces" && !p->_keep_pieces) p->_skip_contents = 1;
  const s32 ret = read_value(p, out);
  p->_hashing = hashing;
  p->_skip_contents = skip;
  return ret;
}

s32 read_dict(em_bc_parser* p, em_bc_value** out) {
  em_bc_dict* v = make_value<em_bc_dict>(g_dict_slab, p, EM_BC_DICT);
  if (v == nullptr) return OB_ERR_NO_MEMORY;
  consume(p, 1);
  s32 ret = SUCCESS;
  for (;;) {
    char c = 0;
    bool ended = false;
    ret = next_in_container(p, &c, &ended);
    if (ret != SUCCESS) break;
    if (ended) {
      *out = &v->_head;
      return SUCCESS;
    }
    if (c < '0' || c > '9') {
      ret = kBad;  // keys are strings
      break;
    }
    em_bc_str* key = nullptr;
    // Keys are stored even inside a skipped value: they are never "pieces" contents.
    const u32 skip = p->_skip_contents;
    // With skipping left on, the key's _str would be null and the name built from it below would
    // have no text to compare.
    p->_skip_contents = 0;
    ret = read_str(p, &key);
    p->_skip_contents = skip;
    if (ret != SUCCESS) break;
    const std::string_view name(key->_str, key->_len);
    if (name == "length") {
      // Counted as soon as the key is read, at any depth and also for a repeated key.
      ++p->_length_count;
      v->_has_length = 1;
    }
    ret = try_to_update_buffer(p, EM_BC_AHEAD);
    em_bc_value* value = nullptr;
    if (ret == SUCCESS) ret = read_dict_value(p, name, &value);
    if (ret != SUCCESS) {
      // The pair is not in the dictionary yet, so freeing the dictionary below would not reach
      // this key.
      em_bc_value_free(&key->_head);
      break;
    }
    // A key already present keeps its first value.
    if (!v->_pairs.emplace(name, std::make_pair(key, value)).second) {
      em_bc_value_free(&key->_head);
      em_bc_value_free(value);
    }
  }
  em_bc_value_free(&v->_head);
  return ret;
}

s32 read_value(em_bc_parser* p, em_bc_value** out) {
  *out = nullptr;
  s32 ret = try_to_update_buffer(p, EM_BC_AHEAD);
  char c = 0;
  if (ret == SUCCESS) ret = peek(p, &c);
  if (ret != SUCCESS) return ret;
  if (c == 'i') return read_int(p, out);
  if (c >= '0' && c <= '9') {
    em_bc_str* s = nullptr;
    ret = read_str(p, &s);
    if (ret == SUCCESS) *out = &s->_head;
    return ret;
  }
  if (c != 'l' && c != 'd') return kBad;
  // Limits the recursion of the parser, and with it that of em_bc_value_free, which descends the
  // same tree.
  if (p->_depth >= EM_BC_MAX_DEPTH) return kBad;
  ++p->_depth;
  ret = c == 'l' ? read_list(p, out) : read_dict(p, out);
  --p->_depth;
  return ret;
}

}  // namespace

// Call before any parse. If one slab cannot be created, the ones made before it are destroyed
// again.
s32 em_init_bc_slabs(void) {
  const struct {
    slab** slot;
    u32 size;
  } pools[] = {{&g_int_slab, sizeof(em_bc_int)},
               {&g_str_slab, sizeof(em_bc_str)},
               {&g_list_slab, sizeof(em_bc_list)},
               {&g_dict_slab, sizeof(em_bc_dict)}};
  for (const auto& pool : pools) {
    const s32 ret = mpool_create_slab_once(pool.slot, pool.size, 64);
    if (ret != SUCCESS) {
      em_uninit_bc_slabs();
      return ret;
    }
  }
  return SUCCESS;
}

// Free the values first: they live in the slabs' memory, and em_bc_value_free needs the slab
// pointers.
s32 em_uninit_bc_slabs(void) {
  for (slab** slot : {&g_int_slab, &g_str_slab, &g_list_slab, &g_dict_slab}) {
    mpool_destroy_slab_once(slot);
  }
  return SUCCESS;
}

// The buffer stays the caller's and must outlive the parser's use of it. For a memory source,
// `filled` is the length of the document; for a file the count is reset when the file is set.
s32 em_bc_parser_create(char* buffer, u32 size, u32 filled, em_bc_parser** out) {
  if (out == nullptr || buffer == nullptr || filled > size) return kBadArgument;
  *out = nullptr;
  if (size < EM_BC_MIN_BUFFER) return BT_ERR_WINDOW_TOO_SMALL;
  void* block = nullptr;
  const s32 ret = ob_malloc(sizeof(em_bc_parser), &block);
  if (ret != SUCCESS) return ret;
  em_bc_parser* p = static_cast<em_bc_parser*>(block);
  *p = em_bc_parser{};
  p->_buffer = buffer;
  p->_buffer_size = size;
  p->_filled_offset = filled;
  // -1 marks a memory source, for which no refill is tried.
  p->_file = -1;
  p->_keep_pieces = 1;
  *out = p;
  return SUCCESS;
}

s32 em_bc_parser_init_file_para(em_bc_parser* parser, const char* path) {
  if (parser == nullptr || path == nullptr) return kBadArgument;
  if (!ob_file_exist(path)) return BT_ERR_NO_SEED_FILE;
  u64 size = 0;
  u32 modified = 0;
  s32 ret = ob_get_file_size_and_modified_time(path, &size, &modified);
  if (ret != SUCCESS) return ret;
  if (size == 0) return kBad;
  if (size >= 0x100000000ull) return BT_ERR_SEED_TOO_LARGE;
  ob_file file = -1;
  ret = ob_open_ex(path, OB_OPEN_RDONLY, &file);
  if (ret != SUCCESS) return ret;
  // The earlier file is closed only once the new one is open, so a failure up to here leaves the
  // parser as it was.
  if (parser->_file >= 0) ob_close_ex(parser->_file);
  parser->_file = file;
  parser->_file_size = size;
  // Discards whatever the buffer held; the first refill then reads from the start of the file.
  parser->_filled_offset = 0;
  parser->_consumed = 0;
  parser->_pos = 0;
  return SUCCESS;
}

s32 em_bc_parser_init_sha1_para(em_bc_parser* parser) {
  if (parser == nullptr) return kBadArgument;
  // A repeated call keeps the running digest. The context must exist before parsing starts, since
  // bytes consumed without it are not hashed.
  if (parser->_sha1 != nullptr) return SUCCESS;
  void* block = nullptr;
  const s32 ret = ob_malloc(sizeof(sha1_context), &block);
  if (ret != SUCCESS) return ret;
  parser->_sha1 = static_cast<sha1_context*>(block);
  sha1_initialize(parser->_sha1);
  return SUCCESS;
}

s32 em_bc_parser_set_pre_parser(em_bc_parser* parser, u32 on) {
  if (parser == nullptr) return kBadArgument;
  parser->_pre_parse = on ? 1 : 0;
  return SUCCESS;
}

s32 em_bc_parser_piece_hash_set(em_bc_parser* parser, u32 keep) {
  if (parser == nullptr) return kBadArgument;
  parser->_keep_pieces = keep ? 1 : 0;
  return SUCCESS;
}

s32 em_bc_parser_set_file_dict_handler(em_bc_parser* parser, em_bc_file_dict_handler handler,
                                       void* first, void* second) {
  // A handler takes effect even when pre-parse mode is off; its two pointers are passed back
  // unchanged.
  if (parser == nullptr) return kBadArgument;
  parser->_handler = handler;
  parser->_handler_first = first;
  parser->_handler_second = second;
  return SUCCESS;
}

s32 em_bc_parser_destory(em_bc_parser* parser) {
  if (parser == nullptr) return SUCCESS;
  if (parser->_file >= 0) ob_close_ex(parser->_file);
  if (parser->_sha1 != nullptr) ob_free(parser->_sha1);
  ob_free(parser);
  return SUCCESS;
}

s32 em_bc_parser_str(em_bc_parser* parser, em_bc_value** out) {
  if (parser == nullptr || out == nullptr) return kBadArgument;
  // Reads one value from the current position and ignores what follows it, so a second call
  // continues with the next value.
  parser->_depth = 0;
  return read_value(parser, out);
}

s32 em_bc_parser_get_info_hash(em_bc_parser* parser, u8 out[20]) {
  if (parser == nullptr || parser->_sha1 == nullptr || out == nullptr) return kBadArgument;
  // Call after the parse, as this finishes the digest. A document without an "info" key gives the
  // SHA-1 of zero bytes, still with SUCCESS.
  sha1_finish(parser->_sha1, out);
  return SUCCESS;
}

// A missing key is not an error: it gives SUCCESS and a null value, which the em_bc_as_ functions
// accept. The value found still belongs to the dictionary and must not be freed separately.
s32 em_bc_dict_get_value(em_bc_dict* dict, const char* key, em_bc_value** out) {
  if (dict == nullptr || key == nullptr || out == nullptr) return kBadArgument;
  const auto found = dict->_pairs.find(std::string_view(key));
  *out = found == dict->_pairs.end() ? nullptr : found->second.second;
  return SUCCESS;
}

// Frees the value with everything below it. The casts rely on _head being the first member of each
// value type.
void em_bc_value_free(em_bc_value* value) {
  if (value == nullptr) return;
  switch (value->_type) {
    case EM_BC_INT:
      drop(g_int_slab, reinterpret_cast<em_bc_int*>(value));
      break;
    case EM_BC_STR: {
      em_bc_str* s = reinterpret_cast<em_bc_str*>(value);
      if (s->_str != nullptr) ob_free(s->_str);
      drop(g_str_slab, s);
      break;
    }
    case EM_BC_LIST: {
      em_bc_list* l = reinterpret_cast<em_bc_list*>(value);
      for (em_bc_value* item : l->_items) em_bc_value_free(item);
      drop(g_list_slab, l);
      break;
    }
    case EM_BC_DICT: {
      em_bc_dict* d = reinterpret_cast<em_bc_dict*>(value);
      for (auto& entry : d->_pairs) {
        em_bc_value_free(entry.second.second);
        em_bc_value_free(&entry.second.first->_head);
      }
      d->_pairs.clear();
      drop(g_dict_slab, d);
      break;
    }
    default:
      break;
  }
}

// This and the three casts below return null for a null value or another type, so one null check
// after a lookup covers both a missing key and a wrong type.
em_bc_int* em_bc_as_int(em_bc_value* value) {
  return value != nullptr && value->_type == EM_BC_INT ? reinterpret_cast<em_bc_int*>(value)
                                                       : nullptr;
}
em_bc_str* em_bc_as_str(em_bc_value* value) {
  return value != nullptr && value->_type == EM_BC_STR ? reinterpret_cast<em_bc_str*>(value)
                                                       : nullptr;
}
em_bc_list* em_bc_as_list(em_bc_value* value) {
  return value != nullptr && value->_type == EM_BC_LIST ? reinterpret_cast<em_bc_list*>(value)
                                                        : nullptr;
}
em_bc_dict* em_bc_as_dict(em_bc_value* value) {
  return value != nullptr && value->_type == EM_BC_DICT ? reinterpret_cast<em_bc_dict*>(value)
                                                        : nullptr;
}
