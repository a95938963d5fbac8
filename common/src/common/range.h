/* Ranges and range lists: runs of whole data units of a file, and sorted sets of such runs.
 *
 * A download is addressed in data units of one fixed size U ("range.data_unit_size", 16384 by
 * default, read once by init_range_module). Unit i covers bytes i*U .. (i+1)*U - 1; unit
 * arithmetic is unsigned 32-bit, byte positions and lengths unsigned 64-bit.
 *
 * A range_list is a doubly linked list of range_list_node records, kept sorted by index with
 * every num above 0, no two nodes overlapping, and (after any add) no node ending exactly where
 * the next begins. Callers may walk the nodes (_head_node, _next_node) but change them only
 * through these functions.
 *
 * Hints: add and delete take a hint node where the walk starts (null: a search of the tree) and
 * give back a node from which a search for any later range may start. Passing that node as the
 * hint for the next range of a sorted sequence makes a batch one pass over both lists. A hint
 * lying a few nodes either side of the range's place is walked from; one farther away costs a
 * search of the tree, as no hint does.
 *
 * Threads: none inside. A list belongs to one record and is used on that record's thread (the
 * engine thread for every engine list). init/uninit_range_module run on the engine thread at
 * start and stop.
 *
 * Ownership: nodes come from the module's range-node slab and are freed by erase, clear and the
 * operations that drop units; a list's owner clears it before discarding it. Records given by
 * alloc_range_list come from the range-list slab, uninitialised; free_range_list returns the
 * record only (clear it first).
 *
 * Failures: an add, or a delete that must split a node, needs one new node; when none can be had
 * it answers 1025 and leaves the list as it was. Batch operations stop at the first failure,
 * leaving the ranges done so far. A null or empty range is never an error: it changes nothing,
 * and the tests answer 0 for it. Add and delete refuse a range whose end (index + num) does not
 * fit in 32 bits with 1624, changing nothing.
 */
#ifndef COMMON_RANGE_H
#define COMMON_RANGE_H

#include "common/ob_define.h"

struct range {
  u32 _index; /* the first unit */
  u32 _num;   /* the number of units; 0 is an empty range */
};

struct range_list_node {
  struct range _range;
  struct range_list_node* _next_node;
  struct range_list_node* _prev_node;
  /* the list's search tree */
  struct range_list_node* _tree_parent;
  struct range_list_node* _tree_left;
  struct range_list_node* _tree_right;
};

struct range_list {
  u32 _node_size;
  u32 _unit_num; /* the units its nodes hold, kept by every edit */
  struct range_list_node* _head_node;
  struct range_list_node* _tail_node;
  struct range_list_node* _tree_root;
};

#define RANGE_DEFAULT_DATA_UNIT_SIZE 16384u

/* Module: reads "range.data_unit_size" (16384), "range.min_range_node_num" (1024) and
 * "range.min_range_list_num" (128), then creates the two slabs (each only when absent). A unit
 * size of 0 is refused with 1624 and the module stays down. The first failure is returned. */
int init_range_module(void);
int uninit_range_module(void);

int alloc_range_list(struct range_list** out);
int free_range_list(struct range_list* list);

/* U; before init_range_module it is the default 16384. */
u32 get_data_unit_size(void);
/* Units that a length spans, rounded up. */
u32 compute_unit_num(u64 bytes);
/* Byte position of a unit: index * U. */
u64 get_data_pos_from_index(u32 index);
/* num * U; when file_size is not 0 and the range reaches past it, file_size - index * U. */
u64 range_to_length(const struct range* r, u64 file_size);
/* Every unit that the bytes pos .. pos+len-1 touch; {0, 0} for a position at or past the file
 * size; a span reaching past the file size is cut there. Answers 0. */
int pos_length_to_range(struct range* out, u64 pos, u64 len, u64 file_size);
/* The units wholly inside the bytes, where a span ending at the file size counts the file's
 * partial last unit. Answers 0. */
int pos_length_to_range2(struct range* out, u64 pos, u64 len, u64 file_size);
/* 1 when the two ranges share a unit. */
int range_is_overlap(const struct range* a, const struct range* b);

int range_list_init(struct range_list* list);
int range_list_clear(struct range_list* list);
u32 range_list_size(const struct range_list* list);
/* Unlinks and frees one node of the list. */
int range_list_erase(struct range_list* list, struct range_list_node* node);

/* Merges r into the list; *out (when given) = the node that now holds it (null for an empty r). */
int range_list_add_range(struct range_list* list, const struct range* r,
                         struct range_list_node* hint, struct range_list_node** out);
/* Batches over a sorted source list, one pass each. Deleting a list from itself empties it. */
int range_list_add_range_list(struct range_list* list, const struct range_list* source);
/* Removes r's units; *out (when given) = a hint for any later range (may be null). */
int range_list_delete_range(struct range_list* list, const struct range* r,
                            struct range_list_node* hint, struct range_list_node** out);
int range_list_delete_range_list(struct range_list* list, const struct range_list* source);
/* Clears dest, then adds every range of source (nothing when they are one list). */
int range_list_cp_range_list(const struct range_list* source, struct range_list* dest);
/* Cuts the list in place to its intersection with limit; nothing changes when either is empty.
 * On 1025 the list is a valid list between the old one and the intersection. */
int range_list_adjust(struct range_list* list, const struct range_list* limit);
/* Clears out and fills it with a intersected with b; -1 when any of the three is null. out may
 * be a or b itself. */
int get_range_list_overlap_list(const struct range_list* a, const struct range_list* b,
                                struct range_list* out);

/* *result = r intersected with the first node that shares a unit with it, else {0, 0}. */
int range_list_get_first_overlap_range(struct range* result, const struct range_list* list,
                                       const struct range* r);
/* 1 when any node shares a unit with r. */
int range_list_is_relevant(const struct range_list* list, const struct range* r);
/* About r's first unit: 2 when no node holds it, 1 when the node that holds it ends at or before
 * r's end, 0 when that node reaches past r's end (and 0 for a null or empty r). */
int range_list_is_head_relevant(const struct range_list* list, const struct range* r);
/* 1 when one node contains the whole of r. */
int range_list_is_include(const struct range_list* list, const struct range* r);
/* 1 when every range of sub is included in list (1 for an empty sub). Both forms answer alike
 * in one walk over the two sorted lists. */
int range_list_is_contained(const struct range_list* list, const struct range_list* sub);
int range_list_is_contained2(const struct range_list* list, const struct range_list* sub);
/* Sum of num over every node (kept by the edits: no walk). */
u32 range_list_get_total_num(const struct range_list* list);

int range_list_get_head_node(const struct range_list* list, struct range_list_node** out);
int range_list_get_tail_node(const struct range_list* list, struct range_list_node** out);
int range_list_get_next_node(const struct range_list* list, struct range_list_node* node,
                             struct range_list_node** out);
/* *out = the node with the largest num (the first of equals); answers that num, 0 when empty. */
u32 range_list_get_max_node(const struct range_list* list, struct range_list_node** out);
/* *out = a node picked with ob_rand; answers its num; null and 0 for an empty list. */
u32 range_list_get_rand_node(const struct range_list* list, struct range_list_node** out);
/* *out = the first node whose index is not below index, or null. */
int range_list_get_lasted_node(const struct range_list* list, u32 index,
                               struct range_list_node** out);
/* Does nothing. */
int out_put_range_list(const struct range_list* list);

#endif
