/* The correct manager: the blocks of a file that failed their hash check, how often each
 * failed, which resources delivered them and which to blame, and the ranges to fetch first.
 *
 * Recording a failure answers what the data manager does next:
 *   -1  several writers, first failure: fetch again, nobody blamed
 *   -2  fetch again (a single writer was blamed, unless it is the origin)
 *   -3  trust only the origin for this block
 *   -4  the block failed more than "correct_manager.max_correct_times" (5) times: give it up
 * A resource blamed "correct_manager.peer_max_correct_num" (4) times for a peer, or
 * "correct_manager.server_max_correct_num" (5) times for other kinds, is marked failed (state 2).
 *
 * Ownership: the correct manager is embedded in the data manager and owns its failed-block
 * records (from the failed-block slab) and their writer lists; it only points at resources.
 * A failed allocation answers 1025 and records nothing. Engine thread only. */
#ifndef DATA_MANAGER_CORRECT_MANAGER_H
#define DATA_MANAGER_CORRECT_MANAGER_H

#include "common/list.h"
#include "common/ob_define.h"
#include "common/range.h"

struct resource;

enum error_block_state {
  ERROR_BLOCK_MULTI_WRITERS = 0, /* several writers */
  ERROR_BLOCK_ONE_WRITER = 1,    /* one writer blamed, or none known */
  ERROR_BLOCK_ESCALATED = 2      /* the origin, or a single writer failing again and again */
};

enum correct_manager_answer {
  CORRECT_REFETCH_UNBLAMED = -1,
  CORRECT_REFETCH = -2,
  CORRECT_ORIGIN_ONLY = -3,
  CORRECT_GIVE_UP = -4
};

/* A failed block. */
struct error_block {
  struct range _range;
  u32 _error_count; /* failures; 1 at the first */
  u32 _state;       /* error_block_state */
  struct list _res_list; /* writer resources, each at most once */
};

struct correct_manager {
  struct list _error_block_list; /* error_block*, ascending first unit; must stay first */
  struct range_list _prority_range_list;
  struct resource* _origin_res;
};

#define CORRECT_MANAGER_DEFAULT_SERVER_MAX_CORRECT_NUM 5
#define CORRECT_MANAGER_DEFAULT_PEER_MAX_CORRECT_NUM 4
#define CORRECT_MANAGER_DEFAULT_MAX_CORRECT_TIMES 5
#define CORRECT_MANAGER_DEFAULT_ERROR_BLOCK_NUM 5

/* Reads "correct_manager.min_alloc_error_block_num" and creates the slab (0 when it exists). */
int init_error_block_slab(void);
int destroy_error_block_slab(void);
/* Reads the three correct_manager limits (defaults 5, 4, 5). */
int get_correct_manager_cfg_parameter(void);

int init_correct_manager(struct correct_manager* cm);
/* Frees every failed block, empties the priority ranges, forgets the origin. */
int unit_correct_manager(struct correct_manager* cm);
int clear_error_block_list(struct correct_manager* cm);
int correct_manager_clear_res_list(struct list* res_list);

int correct_manager_set_origin_res(struct correct_manager* cm, struct resource* origin);
int correct_manager_add_prority_range_list(struct correct_manager* cm,
                                           const struct range_list* ranges);
int correct_manager_clear_prority_range_list(struct correct_manager* cm);

/* Records a failed block delivered by writers (a list of resource*; empty when a single
 * writer did not deliver the whole block). Answers -1 to -4 (above), 0, or 1025. */
int correct_manager_add_error_block(struct correct_manager* cm, const struct range* block,
                                    struct list* writers);
/* Raises the resource's error count and marks it failed at its kind's limit. */
int correct_manager_inc_res_error_times(struct resource* res);
/* Appends each writer not yet in the list. */
int correct_manager_add_res_list(struct list* res_list, struct list* writers);
/* Drops the failed block with exactly this range (it passed a later check). */
int correct_manager_erase_error_block(struct correct_manager* cm, const struct range* block);
/* Every failed block wholly inside r is given up: its next failure answers -4. */
int set_cannot_correct_error_block(struct correct_manager* cm, const struct range* r);
int set_cannot_correct_error_block_list(struct correct_manager* cm,
                                        const struct range_list* ranges);
/* Adds every failed block's range to the list. */
int get_error_block_range_list(struct correct_manager* cm, struct range_list* ranges);
/* Removes the resource from every failed block's writer list. */
int correct_manager_erase_abandon_res(struct correct_manager* cm, struct resource* res);
/* 1 when a failed block overlaps r. */
s32 correct_manager_is_relate_error_block(struct correct_manager* cm, const struct range* r);

#endif
