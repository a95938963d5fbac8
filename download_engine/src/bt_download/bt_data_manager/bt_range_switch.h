/* The BitTorrent range switch: the arithmetic between a task's padded unit space and the
 * torrent's byte stream.
 *
 * A BitTorrent task downloads one byte stream (the torrent's files end to end, cut into pieces)
 * but writes each selected file as an engine file of its own, and the engine counts in data units
 * (get_data_unit_size). In the padded space every file starts on a unit boundary and its last
 * unit is padded; every range the BitTorrent modules exchange with the engine core is a range of
 * that space. The switch converts between padding ranges, BT ranges (bytes of the stream), file
 * ranges (units of one file), exact file ranges (bytes of one file) and piece indexes.
 *
 * Look-ups are binary searches over the file table; all arithmetic is 64-bit; only list items are
 * allocated, from two pools made by brs_init_module. Conversions answer 0 or an error code and
 * write their outputs only on success unless said. Engine thread only. */
#ifndef BT_DOWNLOAD_BT_DATA_MANAGER_BT_RANGE_SWITCH_H
#define BT_DOWNLOAD_BT_DATA_MANAGER_BT_RANGE_SWITCH_H

#include "bt_download/torrent_parser/torrent_parser.h"
#include "common/list.h"
#include "common/range.h"
#include "connect_manager/pipe_function_table.h"

#define BRS_ERRORS(X)                                                                     \
  X(BT_ERR_NO_FILES, 15377, "the torrent has no files")                                   \
  X(BT_ERR_RANGE_SWITCH, 15378, "a range that the range switch cannot map")               \
  X(BT_ERR_NO_WHOLE_UNIT, 15387, "the byte range holds no whole data unit")               \
  X(BT_ERR_RANGE_PAST_END, 15388, "the byte range runs past the end of the torrent")      \
  X(BT_ERR_NO_PIECE_IN_FILE, 15401, "the file is empty or holds no whole piece")

enum brs_error {
  BRS_ERRORS(NB_ERROR_ENUM)
};

/* struct bt_range, a range of the torrent's byte stream (without the padding of the unit
 * space) or an exact byte range of one file, is the peer-wire pipes' range space:
 * connect_manager/pipe_function_table.h. */

struct bt_range_switch_file {
  u32 _file_index;
  u64 _file_offset;          /* first byte in the stream */
  u64 _file_size;
  u32 _padding_start_index;  /* first unit in the padded space */
  u32 _padding_bytes;        /* unused bytes of the last unit */
  u32 _padding_unit_num;     /* units, 0 for an empty file */
  u32 _is_selected;
};

struct bt_range_switch {
  struct bt_range_switch_file* _file_array; /* owned (ob_malloc), one per file in torrent order */
  u32 _file_num;
  u32 _piece_size;
  u32 _last_piece_size;
  u32 _piece_num;
  u64 _total_size;
  u32 _unit_size; /* the data unit size when the table was built */
};

/* One file's part of a BT range to read. */
struct read_range_info {
  u32 _file_index;
  u32 _padding_exact_range_len; /* span bytes: units × unit size, or up to the file's end */
  u32 _first_unit;              /* relative to the file */
  u32 _unit_num;
  u64 _file_pos;                /* byte position in the file */
  u64 _length;
  u32 _is_unselected;           /* its data can only come from the tmp file */
};

struct sub_file_padding_range_info {
  u32 _file_index;
  u32 _padding_range_index; /* first unit, padded space */
  u32 _padding_range_num;
};

int brs_init_module(void);
int brs_uninit_module(void);

/* Builds the table: 15378 for a piece size or unit size of 0 (or a torrent too large for 32-bit
 * units), 15377 without files, or the parser's error for a file record (15408 is accepted). */
int brs_init_struct(struct bt_range_switch* range_switch, struct torrent_parser* torrent,
                    const u32* selected, u32 selected_count);
int brs_uninit_struct(struct bt_range_switch* range_switch);

/* 15378 for an empty table or a range past the padded space. */
int brs_padding_range_to_bt_range(struct bt_range_switch* range_switch,
                                  const struct range* padded, struct bt_range* out);
/* The units wholly inside: 15387 (none; *padded's count zeroed when the range ends before its
 * first whole unit), 15388 past the end, 15378 empty table. */
int brs_bt_range_to_padding_range(struct bt_range_switch* range_switch,
                                  const struct bt_range* in, struct range* padded);
/* Every unit the range touches: 15387 for length 0, 15388 past the end, 15378 empty table. */
int brs_bt_range_to_extra_padding_range(struct bt_range_switch* range_switch,
                                        const struct bt_range* in, struct range* padded);
/* 15378 for an index not below the piece count. */
int brs_piece_to_extra_padding_range(struct bt_range_switch* range_switch, u32 piece_index,
                                     struct range* padded);
int brs_range_to_extra_piece(struct bt_range_switch* range_switch, const struct range* padded,
                             u32* first_piece, u32* last_piece);
/* 15378 when the range starts before the file (and for a null switch). */
int brs_padding_range_to_file_range(struct bt_range_switch* range_switch, u32 file_index,
                                    const struct range* padded, struct range* file_range);
/* With a null switch the range is copied (no file starts past unit 0). */
int brs_file_range_to_padding_range(struct bt_range_switch* range_switch, u32 file_index,
                                    const struct range* file_range, struct range* padded);
/* Only when the range lies in one file; 15378 otherwise. */
int brs_padding_range_to_sub_file_range(struct bt_range_switch* range_switch,
                                        const struct range* padded, u32* file_index,
                                        struct range* file_range);
/* One sub_file_padding_range_info per file the range passes (empty files give count 0); on
 * failure the list is released. */
int brs_get_padding_range_file_index_list(struct bt_range_switch* range_switch,
                                          const struct range* padded, struct list* items);
int brs_release_padding_range_file_index_list(struct list* items);
/* One read_range_info per non-empty file the range touches, in file order. */
int brs_bt_range_to_read_range_info_list(struct bt_range_switch* range_switch,
                                         const struct bt_range* in, struct list* items);
int brs_release_read_range_info_list(struct list* items);
int brs_release_read_range_info(struct read_range_info* item);
void read_range_info_free_wrap(void* item);
int brs_get_padding_range_from_file_index(struct bt_range_switch* range_switch, u32 file_index,
                                          struct range* padded);
int brs_get_piece_range_from_file_index(struct bt_range_switch* range_switch, u32 file_index,
                                        u32* first_piece, u32* last_piece);
int brs_get_inner_piece_range_from_file_index(struct bt_range_switch* range_switch,
                                              u32 file_index, u32* first_piece,
                                              u32* last_piece);
int brs_sub_file_exact_range_to_bt_range(struct bt_range_switch* range_switch, u32 file_index,
                                         const struct bt_range* exact, struct bt_range* out);
u32 brs_get_piece_num(struct bt_range_switch* range_switch);
u32 brs_get_piece_size(struct bt_range_switch* range_switch);
/* 15364 for an index not below the file count. */
int brs_get_file_size(struct bt_range_switch* range_switch, u32 file_index, u64* size);

#endif
