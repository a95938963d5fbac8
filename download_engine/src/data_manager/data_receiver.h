/* Received data held in memory: range data buffers, sorted buffer lists and the data receiver
 * of a file.
 *
 * A range data buffer is one pool buffer (data_buffer.h) with the units it holds. A buffer list
 * is a `list` of range data buffers in ascending order of first unit. The data receiver keeps,
 * for one file, the units received and accepted (whether still cached or already written), the
 * units cached in memory and not yet handed to the file manager, and the list of the cached
 * buffers.
 *
 * Ownership: a list owns the range data buffers it holds and, through them, their pool buffers;
 * each operation says what it frees. A receiver owns its cached buffers until
 * data_receiver_cp_buffer moves them to the caller's list. Failures: an add answers 1025 when
 * no node can be had and leaves the list or receiver as it was (the caller keeps the buffer).
 * The nodes come from the range-data-buffer slab, created at the data manager module's start.
 * Engine thread only. */
#ifndef DATA_MANAGER_DATA_RECEIVER_H
#define DATA_MANAGER_DATA_RECEIVER_H

#include "common/list.h"
#include "common/ob_define.h"
#include "common/range.h"

struct range_data_buffer {
  struct range _range;
  u32 _data_length;   /* bytes of data */
  u32 _buffer_length; /* bytes of the buffer (its pool size) */
  char* _data_ptr;
};

struct data_receiver {
  struct range_list _total_receive_range; /* received and accepted */
  struct range_list _cur_cache_range;     /* in memory, not yet handed to the file manager */
  struct list _buffer_list;               /* the cached buffers */
};

#define DATA_RECEIVER_DEFAULT_MAX_FLUSH_UNIT_NUM 128
#define DATA_RECEIVER_DEFAULT_RANGE_DATA_BUFFER_NUM 128

/* Reads "data_receiver.min_alloc_range_data_buffer_num" and "data_receiver.max_flush_unit_num"
 * and creates the slab (0 and nothing done when it exists). */
int init_range_data_buffer_slab(void);
int destroy_range_data_buffer_slab(void);
/* A node, not cleared. 1025 when none. */
int alloc_range_data_buffer_node(struct range_data_buffer** out);
/* The node only, not its buffer. */
int free_range_data_buffer_node(struct range_data_buffer* node);

int buffer_list_init(struct list* buffer_list);
/* A new node inserted before the first node with a larger first unit (after equal ones). */
int buffer_list_add(struct list* buffer_list, const struct range* r, char* buffer,
                    u32 data_length, u32 buffer_length);
/* Inserts every node of another sorted list before the first node whose first unit is not
 * smaller. The other list still holds its list nodes (not the range data buffers, which now
 * belong to buffer_list): its owner empties it with list_clear. On failure nothing moved. */
int buffer_list_splice(struct list* buffer_list, struct list* other);
/* Removes every node that overlaps r: its range goes into removed (when given), its buffer back
 * to the pool, the node is freed. */
int buffer_list_delete(struct list* buffer_list, const struct range* r,
                       struct range_list* removed);
/* Every buffer back to the pool, every node freed. */
int drop_buffer_list(struct list* buffer_list);
/* Every node freed, not the buffers. */
int drop_buffer_list_without_buffer(struct list* buffer_list);
/* The node's buffer back to the pool (the node stays). */
int drop_buffer_from_range_buffer(struct range_data_buffer* node);

int data_receiver_init(struct data_receiver* receiver);
/* Teardown: cached buffers back to the pool, lists emptied. */
int data_receiver_unit(struct data_receiver* receiver);
/* The buffer joins the list; its units join the received and cached units. */
int data_receiver_add_buffer(struct data_receiver* receiver, const struct range* r, char* buffer,
                             u32 data_length, u32 buffer_length);
/* Removes the cached buffers that overlap r; their units leave the received and cached units. */
int data_receiver_del_buffer(struct data_receiver* receiver, const struct range* r);
/* Moves every cached buffer to the list, in order, and empties the cached units. */
int data_receiver_cp_buffer(struct data_receiver* receiver, struct list* buffer_list);
/* Removes r from the received units (an empty range does nothing). */
int data_receiver_erase_range(struct data_receiver* receiver, const struct range* r);
/* Every cached buffer whose units are not wholly received goes back to the pool. */
int data_receiver_syn_data_buffer(struct data_receiver* receiver);
/* 1 when the received units hold the whole of r. */
s32 data_receiver_range_is_recv(struct data_receiver* receiver, const struct range* r);
/* Pushes onto out the cached range data buffers that overlap r; they stay the receiver's.
 * -1 on a null argument. */
int data_receiver_get_releate_data_buffer(struct data_receiver* receiver, const struct range* r,
                                          struct list* out);

/* Add / delete every buffer's range, each search starting where the previous one ended. */
int range_list_add_buffer_range_list(struct range_list* ranges, struct list* buffer_list);
int range_list_erase_buffer_range_list(struct range_list* ranges, struct list* buffer_list);

/* Cached units that make the file write whole blocks ("data_receiver.max_flush_unit_num"). */
u32 get_max_flush_unit_num(void);

#endif
