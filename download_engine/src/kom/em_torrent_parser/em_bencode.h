/* The service's bencode reader: reads torrent (seed) files for the seed parser.
 *
 * A reader streams a file (or reads a memory buffer) through the caller's buffer and builds a
 * value tree. On the way it can hash the raw bytes of the "info" value (the info hash), leave the
 * bytes of "pieces" unstored, count the "length" keys, and hand every dictionary with a "length"
 * key met inside a list (a file entry) to a callback, which frees it afterwards, so memory grows
 * with the keys outside the file list only.
 *
 * Outside input is bounded: a string longer than the bytes that remain is refused with 15362
 * before anything is allocated, and so are containers nested deeper than EM_BC_MAX_DEPTH.
 *
 * Values come from four slabs (em_init_bc_slabs, made by the seed parser's module start). A tree
 * belongs to the caller of em_bc_parser_str and is freed whole with em_bc_value_free; a failed
 * read frees what it built and leaves *out null.
 *
 * Threads: the service thread; a reader is made, used and destroyed within one call. */
#ifndef KOM_EM_TORRENT_PARSER_EM_BENCODE_H
#define KOM_EM_TORRENT_PARSER_EM_BENCODE_H

#include <map>
#include <string_view>
#include <vector>

#include "common/ob_define.h"
#include "common/sha1.h"
#include "interface/ob_fs.h"

/* The smallest buffer, the bytes made available before each value when the source has them,
 * and the deepest nesting read. */
#define EM_BC_MIN_BUFFER 16
#define EM_BC_AHEAD 15
#define EM_BC_MAX_DEPTH 256

enum em_bc_type { EM_BC_INT = 0, EM_BC_STR = 1, EM_BC_LIST = 2, EM_BC_DICT = 3 };

struct em_bc_parser;
struct em_bc_value;
struct em_bc_dict;

/* Called for each file-entry dictionary of a list, with the two arguments given; the reader
 * frees the dictionary after the call. A non-zero answer ends the read with it. */
typedef s32 (*em_bc_file_dict_handler)(void* first, void* second, em_bc_dict* dict);

struct em_bc_value {
  u32 _type; /* em_bc_type */
  em_bc_parser* _parser;
};

struct em_bc_int {
  em_bc_value _head;
  u64 _value;
};

struct em_bc_str {
  em_bc_value _head;
  char* _str; /* heap copy with a NUL; null when the contents were skipped */
  u32 _len;
};

struct em_bc_list {
  em_bc_value _head;
  std::vector<em_bc_value*> _items; /* owned */
};

struct em_bc_dict {
  em_bc_value _head;
  std::map<std::string_view, std::pair<em_bc_str*, em_bc_value*>> _pairs; /* owned; key bytes */
  u32 _has_length;
};

struct em_bc_parser {
  char* _buffer;
  u32 _buffer_size;
  u64 _filled_offset; /* the source offset up to which the buffer holds bytes */
  u64 _consumed;      /* bytes consumed from the source */
  u32 _pos;           /* the read position in the buffer */
  ob_file _file;      /* -1 for a memory buffer */
  u64 _file_size;
  sha1_context* _sha1;
  u32 _hashing;
  u32 _length_count;
  u32 _pre_parse;
  u32 _keep_pieces;
  em_bc_file_dict_handler _handler;
  void* _handler_first;
  void* _handler_second;
  u32 _skip_contents;
  u32 _depth;
};

s32 em_init_bc_slabs(void);
s32 em_uninit_bc_slabs(void);

/* A reader over buffer (size bytes, the first `filled` of them holding the data of a memory
 * read). 15407 below 16 bytes, 1624 for a null buffer or out, or more filled than size. */
s32 em_bc_parser_create(char* buffer, u32 size, u32 filled, em_bc_parser** out);
/* Reads the file at path instead: 15361 when it does not exist, 15362 when empty, 15363 at
 * 4 GiB or more, an open failure's code. */
s32 em_bc_parser_init_file_para(em_bc_parser* parser, const char* path);
s32 em_bc_parser_init_sha1_para(em_bc_parser* parser);
s32 em_bc_parser_set_pre_parser(em_bc_parser* parser, u32 on);
s32 em_bc_parser_piece_hash_set(em_bc_parser* parser, u32 keep);
s32 em_bc_parser_set_file_dict_handler(em_bc_parser* parser, em_bc_file_dict_handler handler,
                                       void* first, void* second);
/* Closes the file, frees the hash state and the reader; null is accepted. */
s32 em_bc_parser_destory(em_bc_parser* parser);

/* The next value at the read position. */
s32 em_bc_parser_str(em_bc_parser* parser, em_bc_value** out);
/* The SHA-1 of the "info" bytes read; 1624 without a hash context. */
s32 em_bc_parser_get_info_hash(em_bc_parser* parser, u8 out[20]);

/* 0 with *out null when the key is absent; 1624 for a null dictionary. */
s32 em_bc_dict_get_value(em_bc_dict* dict, const char* key, em_bc_value** out);
/* Frees the value and everything in it; null is accepted. */
void em_bc_value_free(em_bc_value* value);

/* Typed views: null unless the value is of that type. */
em_bc_int* em_bc_as_int(em_bc_value* value);
em_bc_str* em_bc_as_str(em_bc_value* value);
em_bc_list* em_bc_as_list(em_bc_value* value);
em_bc_dict* em_bc_as_dict(em_bc_value* value);

#endif
