/* The range manager: which resource delivered which units of a file, so that a block that
 * fails its check can be traced to its writers.
 *
 * A map from resource (compared as an address) to the range list of the units it delivered.
 * Ownership: embedded in the data manager; it owns the map entries and the lists (taken from
 * the range module's list slab) and only points at resources. Failures: 1025 when no entry,
 * list or range node can be had; the map is left as it was. Engine thread only. */
#ifndef DATA_MANAGER_RANGE_MANAGER_H
#define DATA_MANAGER_RANGE_MANAGER_H

#include "common/list.h"
#include "common/map.h"
#include "common/ob_define.h"
#include "common/range.h"

struct resource;

struct range_manager {
  struct map _res_range_map; /* resource* -> range_list* */
};

/* Orders resources by address. */
s32 range_map_compare(void* first, void* second);

int init_range_manager(struct range_manager* rm);
/* Frees every list and entry. */
int unit_range_manager(struct range_manager* rm);
/* Adds r to the resource's units, creating its entry on first use. */
int put_range_record(struct range_manager* rm, struct resource* res, const struct range* r);
/* Pushes onto out every resource whose units overlap r, in address order. */
int get_res_from_range(struct range_manager* rm, const struct range* r, struct list* out);
/* 1 when the resource delivered the whole of r; 0 for an empty r or an unknown resource. */
s32 range_is_all_from_res(struct range_manager* rm, struct resource* res, const struct range* r);
/* Adds the resource's units to ranges. */
int get_range_from_res(struct range_manager* rm, struct resource* res, struct range_list* ranges);
int range_manager_erase_resource(struct range_manager* rm, struct resource* res);
/* Removes r from every resource's units except kept's (null: none kept); entries left empty are
 * dropped. */
int range_manager_erase_range(struct range_manager* rm, const struct range* r,
                              struct resource* kept);
/* Does nothing. */
int out_put_res_list(struct list* res_list);

#endif
