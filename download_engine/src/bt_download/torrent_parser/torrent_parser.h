/* The torrent parser: reads a .torrent file into a torrent_parser record for a BitTorrent task
 * and answers the engine's questions about it (title, files with their names, paths, offsets and
 * sizes, total size, piece length and hashes, info hash, trackers, DHT nodes), and makes a
 * self-contained seed-information record for the magnet task.
 *
 * The file is never loaded whole: the bencode codec streams it through a window of
 * "bt.seed_read_max_len" bytes (default 1,024), hands each file entry over as soon as it is read
 * and hashes the "info" value on the way. A task parses twice: tp_pre_parser_seed finds the seed
 * encoding, the file count and the title (keys are sorted, so "files" comes before "name" and
 * every path starts with the title), then tp_task_parse_seed reads everything.
 *
 * Names are converted into the code page of the record's switch mode (0 keeps the bytes, 1 GBK,
 * 2 UTF-8, 3 Big5, 4 UTF-8 from the ".utf-8" keys only, 5 the module default). A title or a path
 * element that is empty, "." or "..", or holds '/', '\' or NUL after conversion refuses the whole
 * torrent with 15362, so no path built from a torrent leaves the data directory. With piece
 * hashes kept, "pieces" must hold exactly 20 bytes per piece; a piece length of 0 is refused.
 *
 * Engine thread only; init_tp_module and uninit_tp_module are called by the BitTorrent module's
 * start and end. Every failure frees what the call built; the caller destroys a record that
 * tp_create gave. */
#ifndef BT_DOWNLOAD_TORRENT_PARSER_TORRENT_PARSER_H
#define BT_DOWNLOAD_TORRENT_PARSER_TORRENT_PARSER_H

#include "bt_download/torrent_parser/bencode.h"
#include "common/list.h"
#include "common/map.h"
#include "common/set.h"

#define TORRENT_PARSER_ERRORS(X)                                                          \
  X(BT_ERR_FILE_INDEX, 15364, "no such file in the torrent (or a file index repeats)")    \
  X(BT_ERR_SWITCH_MODE, 15368, "a text-encoding mode outside 0 to 5")                     \
  X(BT_ERR_GBK_TO_UTF8, 15369, "a GBK name could not be converted to UTF-8")              \
  X(BT_ERR_GBK_TO_BIG5, 15370, "GBK names cannot be converted to Big5")                   \
  X(BT_ERR_UTF8_TO_GBK, 15371, "a UTF-8 name could not be converted to GBK")              \
  X(BT_ERR_UTF8_TO_BIG5, 15372, "a UTF-8 name could not be converted to Big5")            \
  X(BT_ERR_BIG5_TO_GBK, 15373, "Big5 names cannot be converted to GBK")                   \
  X(BT_ERR_BIG5_TO_UTF8, 15374, "a Big5 name could not be converted to UTF-8")            \
  X(BT_ERR_NO_UTF8_NAME, 15375, "the torrent has no UTF-8 name (\"name.utf-8\" or \"path.utf-8\")") \
  X(BT_ERR_FILE_NOT_WANTED, 15408, "the file is not among the selected files (no name or path)")

enum torrent_parser_error {
  TORRENT_PARSER_ERRORS(NB_ERROR_ENUM)
};

#define TP_MAX_SWITCH_MODE 5
#define TP_DEFAULT_SWITCH_MODE 5
#define TP_TITLE_ROOM 504
#define TP_DIR_ROOM 512
#define TP_NAME_ROOM 504
#define TP_SEED_READ_DEFAULT 1024

/* Seed encodings (the code page of a torrent's texts). */
enum tp_encoding { TP_ENCODING_GBK = 0, TP_ENCODING_UTF8 = 1, TP_ENCODING_BIG5 = 2 };

/* One file entry of a torrent. Name and path are null when the file is not wanted. */
struct torrent_file_info {
  u32 _file_index;
  char* _file_name; /* owned, NUL-terminated; the last element of the entry's path list */
  u32 _file_name_len;
  char* _file_path; /* owned, NUL-terminated: title "/" then each directory and "/"; "" when single */
  u32 _file_path_len;
  u64 _file_offset; /* in the torrent's byte stream */
  u64 _file_size;
};

/* A DHT node of the torrent's "nodes". */
struct tp_dht_node {
  u32 _ip;   /* IPv4, network byte order */
  u16 _port;
  u8 _unused[2];
};

struct torrent_parser {
  char _title_name[TP_TITLE_ROOM];
  u32 _title_name_len;
  u64 _file_total_size;
  u32 _file_num;
  u64 _seed_file_size;
  u8 _info_hash[20];
  struct map _file_info_map; /* file index (as a pointer-sized integer) to torrent_file_info* */
  u32 _seed_encoding;        /* tp_encoding */
  u32 _switch_mode;          /* 0 to 4 */
  u32 _piece_length;
  u8* _piece_hash; /* owned copy of "pieces" when kept */
  u32 _piece_hash_len;
  struct list _tracker_url_list; /* owned NUL-terminated char* */
  struct set* _wanted_files;     /* borrowed; file indexes as pointer-sized integers, or null */
  u64 _file_offset;              /* running offset of the next entry */
  u32 _keep_piece_hash;          /* 1 after tp_create */
  u32 _has_dir;                  /* 1 after tp_create; 0 for a single-file torrent */
  struct list _dht_node_list;    /* owned tp_dht_node* */
};

/* The seed information of a torrent (ob_malloc; tp_release_seed_info frees it). */
struct tp_seed_info {
  char _title_name[TP_TITLE_ROOM];
  u32 _title_name_len;
  u64 _file_total_size;
  u32 _file_num;
  u32 _seed_encoding;
  u8 _info_hash[20];
  struct torrent_file_info* _file_info_array; /* _file_num records by file index */
};

/* The comparator of file indexes held as pointer-sized integers (the files map, wanted sets). */
s32 file_info_map_compare_fun(void* first, void* second);

int init_tp_module(void);
int uninit_tp_module(void);

/* The first pass: seed encoding, the count of "length" keys and the title (*title_len: in, the
 * buffer's room; out, the title's length; 1424 when the title and its NUL do not fit). A torrent
 * without "info" succeeds with nothing filled in. */
int tp_pre_parser_seed(const char* path, u32 mode, u32* seed_encoding, u32* file_num,
                       char* title, u32* title_len);
/* A zeroed record; 15368 for a mode above 5 (5: the module default). wanted: borrowed. */
int tp_create(struct torrent_parser** out, u32 mode, struct set* wanted);
int tp_set_exist_seed_title_name(struct torrent_parser* torrent, const char* title, u32 length);
int tp_force_set_seed_encoding(struct torrent_parser* torrent, u32 encoding);
/* The full pass: every file entry goes into the files map. */
int tp_task_parse_seed(struct torrent_parser* torrent, const char* path);
/* Frees the record and all it owns; null is accepted. */
int tp_destroy(struct torrent_parser* torrent);

int tp_get_seed_info(const char* path, u32 mode, struct tp_seed_info** out);
int tp_release_seed_info(struct tp_seed_info* info);

/* Modes 0 to 5, else 15368; also stored as "bt.encoding_switch_mode". */
int tp_set_default_switch_mode(u32 mode);

/* Converts text (length bytes) from one seed encoding to another into out (room bytes, NUL
 * added): 15362 for a room of 0, 15369 to 15374 as the pair refuses or fails. */
int tp_get_encoding_str(const char* text, u32 length, u32 source, u32 target, char* out,
                        u32 room, u32* out_length);

int tp_get_seed_title_name(struct torrent_parser* torrent, char** title);
u32 tp_get_seed_file_num(struct torrent_parser* torrent);
/* 15364 when the index is out of range; 15408 (with *out written) when the file is not wanted. */
int tp_get_file_info(struct torrent_parser* torrent, u32 file_index,
                     struct torrent_file_info** out);
/* Copies path and name with their NULs; *path_room and *name_room become their lengths. When
 * either does not fit both become the sizes needed (length + 1) and the answer is 1424. */
int tp_get_file_path_and_name(struct torrent_parser* torrent, u32 file_index, char* path,
                              u32* path_room, char* name, u32* name_room);
int tp_get_file_name(struct torrent_parser* torrent, u32 file_index, char* name, u32* room);
/* Path and name joined, and the size. */
int tp_get_file_info_detail(struct torrent_parser* torrent, u32 file_index, char* buffer,
                            u32* room, u64* size);
int tp_get_sub_file_size(struct torrent_parser* torrent, u32 file_index, u64* size);
u64 tp_get_file_total_size(struct torrent_parser* torrent);
u32 tp_get_piece_size(struct torrent_parser* torrent);
u32 tp_get_piece_num(struct torrent_parser* torrent);
int tp_get_piece_hash(struct torrent_parser* torrent, u8** hashes, u32* length);
int tp_get_file_info_hash(struct torrent_parser* torrent, u8** info_hash);
int tp_get_tracker_url(struct torrent_parser* torrent, struct list** urls);
int tp_get_dht_node_list(struct torrent_parser* torrent, struct list** nodes);
u32 tp_has_dir(struct torrent_parser* torrent);

#endif
