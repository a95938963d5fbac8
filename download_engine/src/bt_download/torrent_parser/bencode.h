/* The bencode codec: the one reader and writer of bencoded data in the engine (torrent files,
 * tracker answers, extension-protocol and metadata messages, DHT messages).
 *
 * Reading. A bc_parser reads values at its position from a caller's window: either the bytes
 * handed over at creation (a memory parse) or a torrent file streamed through the window
 * (bc_parser_init_file_para). While it streams it can hash the bytes of the "info" value (the
 * info hash), leave the "pieces" string unstored, and hand every file-entry dictionary met inside
 * a list to a handler instead of keeping it, so a torrent of any size is read through a window of
 * a few hundred bytes. Tokens (an integer's text, a string's length prefix) must fit in the
 * window; string bodies are streamed in chunks and may be far longer.
 *
 * Limits of outside input: a string longer than the bytes that remain (in the buffer or in the
 * file) and containers nested deeper than BC_MAX_DEPTH are refused with 15362 before anything is
 * allocated for them.
 *
 * Values. Every value starts with a bc_obj head (its type and its three operations) and comes
 * from its kind's slab (init_bc_slabs). A parsed tree belongs to the caller of bc_parser_str and
 * is freed whole through the root's free operation (bc_obj_uninit). A dictionary owns its keys
 * (bc_str) and values, a list its members. Values keep a pointer to their parser, which they use
 * after the parse only to reach the info hash.
 *
 * Writing. The root's write operation (bc_obj_to_str) writes the encoding into a buffer of the
 * given room; a dictionary writes its pairs in key byte order. A write that would pass the room
 * stops with 1424 and reports the bytes written before it.
 *
 * Failures: a failed parse frees what it built and leaves *out null; the parser must still be
 * destroyed by its creator. Allocation failures are passed on (1025).
 *
 * Threads: engine thread only; the slabs are process-wide, made by the torrent parser's module
 * start. */
#ifndef BT_DOWNLOAD_TORRENT_PARSER_BENCODE_H
#define BT_DOWNLOAD_TORRENT_PARSER_BENCODE_H

#include "common/list.h"
#include "common/map.h"
#include "common/ob_define.h"
#include "interface/ob_fs.h"

#define BENCODE_ERRORS(X)                                                                  \
  X(BT_ERR_NO_SEED_FILE, 15361, "the torrent file does not exist")                         \
  X(BT_ERR_BAD_BENCODE, 15362,                                                             \
    "malformed bencode: an unexpected byte, a missing ':' or 'e', a value running past the " \
    "data, a non-string key, nesting too deep, or an empty file")                          \
  X(BT_ERR_SEED_TOO_LARGE, 15363, "the torrent file is 4 GiB or larger")                   \
  X(BT_ERR_WINDOW_REFILL, 15367,                                                           \
    "the read window could not be refilled: a seek or read error, or a token larger "      \
    "than the window")                                                                     \
  X(BT_ERR_WINDOW_TOO_SMALL, 15407, "a read window smaller than 16 bytes")

enum bencode_error {
  BENCODE_ERRORS(NB_ERROR_ENUM)
};

/* The smallest window, and the bytes made available before each value when the file has them. */
#define BC_MIN_WINDOW 16
#define BC_TOKEN_AHEAD 15
/* Containers nested deeper than this are refused. */
#define BC_MAX_DEPTH 256

enum bc_type { BC_INT_TYPE = 0, BC_STR_TYPE = 1, BC_LIST_TYPE = 2, BC_DICT_TYPE = 3 };

struct bc_parser;
struct bc_obj;
struct bc_dict;

typedef int (*bc_parse_fun)(struct bc_obj* self);
/* Writes the encoding into buffer (room bytes); *out_length: the bytes written. */
typedef int (*bc_write_fun)(struct bc_obj* self, char* buffer, u32 room, u32* out_length);
typedef int (*bc_free_fun)(struct bc_obj* self);
/* Called for each file-entry dictionary (one holding "length") met inside a list; the parser
 * frees the dictionary after the call. A non-zero answer ends the parse with it. */
typedef int (*bc_file_dict_handler)(void* user_data, void* argument, struct bc_dict* dict);

struct bc_obj {
  u32 _type; /* bc_type */
  bc_parse_fun _parse;
  bc_write_fun _write;
  bc_free_fun _free;
  struct bc_parser* _parser; /* null for values built in code */
};

struct bc_int {
  struct bc_obj _head;
  u64 _value;
  u32 _encoded_length; /* parsed: its text from 'i' to 'e'; built: digits + 2 */
};

struct bc_str {
  struct bc_obj _head;
  char* _value; /* owned, NUL added; null when the parser was told not to keep the bytes */
  u32 _length;
  u32 _encoded_length; /* digits of the length + 1 + length */
};

struct bc_list {
  struct bc_obj _head;
  struct list _list; /* of owned bc_obj* */
};

struct bc_dict {
  struct bc_obj _head;
  struct map _map; /* owned bc_str* key to owned bc_obj*, in key byte order */
  u32 _has_length; /* 1 when it holds the key "length" (a torrent file entry) */
};

struct bc_parser {
  char* _buffer;      /* the window; the caller's */
  u32 _capacity;      /* its size, at least BC_MIN_WINDOW */
  u32 _loaded_end;    /* stream offset just past the last byte loaded */
  u32 _consumed;      /* stream offset of the next byte to read */
  u32 _position;      /* index of that byte inside the window */
  ob_file _file;      /* OB_INVALID_FILE for a memory parse */
  u32 _file_size;
  u32 _file_offset;   /* where the next read of the file starts */
  struct sha1_context* _sha1; /* null unless hashing is on */
  u32 _in_info;       /* 1 while the value of the key "info" is read (its bytes are hashed) */
  u32 _info_hashed;   /* 1 once an "info" value was hashed: later ones are not */
  u32 _length_count;  /* keys "length" met in the whole parse */
  u32 _pre_parser;    /* 1: file-entry dictionaries in lists are dropped even without a handler */
  u32 _keep_piece_hash; /* 0: the bytes of the "pieces" string are not stored */
  bc_file_dict_handler _file_dict_handler;
  void* _handler_argument;
  void* _handler_user_data;
  u32 _skip_storing;  /* 1 while such a "pieces" string is read */
  u32 _depth;         /* containers open at the position */
};

/* The four value slabs (each made only when absent); a failure destroys all. */
int init_bc_slabs(void);
int uninit_bc_slabs(void);

/* A parser over buffer (capacity bytes, the first `present` of them holding data). 15407 when
 * the capacity is below 16, 1624 for a null out or more bytes present than the capacity. */
int bc_parser_create(char* buffer, u32 capacity, u32 present, struct bc_parser** out);
/* Streams the file at path through the window: 15361 when it does not exist, the open and size
 * errors, 15362 when it is empty, 15363 when it is 4 GiB or larger. The file is closed by
 * bc_parser_destory on every path. */
int bc_parser_init_file_para(struct bc_parser* parser, const char* path);
/* Hashes the "info" value from now on. */
int bc_parser_init_sha1_para(struct bc_parser* parser);
int bc_parser_set_pre_parser(struct bc_parser* parser, u32 flag);
int bc_parser_piece_hash_set(struct bc_parser* parser, u32 keep);
int bc_parser_set_file_dict_handler(struct bc_parser* parser, bc_file_dict_handler handler,
                                    void* user_data, void* argument);
/* One complete value at the position into *out (the caller's). */
int bc_parser_str(struct bc_parser* parser, struct bc_obj** out);
/* The SHA-1 of the "info" value read (1624 when hashing is off). */
int bc_parser_get_info_hash(struct bc_parser* parser, u8 info_hash[20]);
/* The bytes the values parsed so far occupy. */
int bc_parser_get_used_str_len(struct bc_parser* parser, u32* out_length);
/* Closes the file, frees the hash state and the parser; null is accepted. */
int bc_parser_destory(struct bc_parser* parser);

u32 bc_get_type(const struct bc_obj* value);
/* The root's operations: write the encoding, free the value and everything it owns (null is
 * accepted). */
int bc_obj_to_str(struct bc_obj* value, char* buffer, u32 room, u32* out_length);
int bc_obj_uninit(struct bc_obj* value);

/* Values built in code. */
int bc_int_create_with_value(u64 value, struct bc_int** out);
/* Copies the bytes and adds a NUL. */
int bc_str_create_with_value(const char* bytes, u32 length, struct bc_str** out);
int bc_dict_create(struct bc_dict** out);
/* Inserts the pair under a key made from the text; 1274 when the key is there. The value is
 * owned by the dictionary once this answers 0, else it stays the caller's. */
int bc_dict_set_value(struct bc_dict* dict, const char* key, struct bc_obj* value);
/* The value under key, or null; 1624 for a null dictionary. */
int bc_dict_get_value(struct bc_dict* dict, const char* key, struct bc_obj** out);
/* Frees a dictionary with its keys and values. */
int bc_dict_uninit(struct bc_dict* dict);

/* Typed views of a value: null unless it is of that kind. */
struct bc_int* bc_as_int(struct bc_obj* value);
struct bc_str* bc_as_str(struct bc_obj* value);
struct bc_list* bc_as_list(struct bc_obj* value);
struct bc_dict* bc_as_dict(struct bc_obj* value);

#endif
